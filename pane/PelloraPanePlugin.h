#pragma once

// The plugin entry through which the preferences host finds and creates the Pellora pane.

#include "platform/gui/PreferencePane.h"

#include <QObject>

namespace pellora::pane {

class PelloraPanePlugin final : public QObject, public platform::gui::PreferencePanePlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID PelloraPreferencePanePlugin_iid FILE "pellora-pane.json")
    Q_INTERFACES(pellora::platform::gui::PreferencePanePlugin)

public:
    QString paneTitle() const override;
    std::unique_ptr<platform::gui::PreferencePane> createPane(
        const platform::gui::PaneFacilities& facilities) override;
};

}  // namespace pellora::pane
