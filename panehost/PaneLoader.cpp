/*
 * Locates the pane folder from the running program's directory and loads plugins from given
 * folders. Each candidate passes a file name check, a load and an interface cast, and one that
 * fails is left out without stopping the search.
 */
#include "panehost/PaneLoader.h"

#include "panehost/PreferencePane.h"
#include "platform/Log.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibrary>
#include <QPluginLoader>

namespace pellora::panehost {

QString installedPaneFolder() {
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QLatin1Char('/') +
                           QStringLiteral(PELLORA_PANES_RELATIVE_DIR));
}

std::vector<FoundPane> findPanes(const QStringList& folders, platform::Log& log) {
    std::vector<FoundPane> found;
    for (const QString& folder : folders) {
        const QDir dir(folder);
        const QStringList files = dir.entryList(QDir::Files, QDir::Name);
        for (const QString& name : files) {
            const QString path = dir.absoluteFilePath(name);
            // Judged by the file name's suffix alone, so other files are passed over without a log
            // entry.
            if (!QLibrary::isLibrary(path)) {
                continue;
            }
            QPluginLoader loader(path);
            // The instance outlives this local loader, whose destructor does not unload the
            // plugin; without that the stored pointers would dangle.
            QObject* instance = loader.instance();
            if (instance == nullptr) {
                log.write(QStringLiteral("Cannot load the settings pane %1: %2")
                              .arg(path, loader.errorString()));
                continue;
            }
            auto* plugin = qobject_cast<PreferencePanePlugin*>(instance);
            if (plugin == nullptr) {
                log.write(QStringLiteral("%1 is not a settings pane of this host.").arg(path));
                continue;
            }
            found.push_back({path, plugin});
        }
    }
    return found;
}

}  // namespace pellora::panehost
