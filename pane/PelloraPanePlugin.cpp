/*
 * Gives the preferences host the pane's title and, on each call of createPane, a new pane owned by
 * the caller.
 */
#include "pane/PelloraPanePlugin.h"

#include "pane/Brisel_PelloraPref.h"

namespace pellora::pane {

QString PelloraPanePlugin::paneTitle() const {
    return QStringLiteral("Brisel Pellora");
}

std::unique_ptr<panehost::PreferencePane> PelloraPanePlugin::createPane(
    const panehost::PaneFacilities& facilities) {
    return std::make_unique<Brisel_PelloraPref>(facilities);
}

}  // namespace pellora::pane
