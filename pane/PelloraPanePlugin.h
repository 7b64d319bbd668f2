#pragma once

// The plugin entry through which the preferences host finds and creates the Pellora pane.

#include "panehost/PreferencePane.h"

#include <QObject>

namespace pellora::pane {

class PelloraPanePlugin final : public QObject, public panehost::PreferencePanePlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID PelloraPreferencePanePlugin_iid FILE "pellora-pane.json")
    Q_INTERFACES(pellora::panehost::PreferencePanePlugin)

public:
    QString paneTitle() const override;
    std::unique_ptr<panehost::PreferencePane> createPane(
        const panehost::PaneFacilities& facilities) override;
};

}  // namespace pellora::pane
