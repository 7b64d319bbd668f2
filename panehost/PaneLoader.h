#pragma once

// Finds the settings panes installed as plugins.

#include "panehost/PaneHostExport.h"

#include <QString>
#include <QStringList>

#include <vector>

namespace pellora::platform {
class Log;
}

namespace pellora::panehost {

class PreferencePanePlugin;

struct FoundPane {
    QString file;
    PreferencePanePlugin* plugin;  // owned by the plugin loader; lives as long as the process
};

// The folder that holds the installed panes, relative to the host program's own folder, so
// that an installed host and one in the build tree each find their own panes.
PELLORA_PANEHOST_EXPORT QString installedPaneFolder();

// Every plugin in `folders` (in that order, files sorted by name) that implements
// PreferencePanePlugin. Files that fail to load are logged and skipped.
PELLORA_PANEHOST_EXPORT std::vector<FoundPane> findPanes(const QStringList& folders,
                                                         platform::Log& log);

}  // namespace pellora::panehost
