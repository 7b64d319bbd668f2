#pragma once

// How Pellora's programs are named on the desktop.

#include <QString>

namespace pellora::desktop {

// The name the desktop shows for the programs' notices.
inline const QString kAppName = QStringLiteral("Pellora");
// The settings window's desktop file, without ".desktop".
inline const QString kSettingsDesktopEntry = QStringLiteral("de.brisel.pellora.preferences");
// The settings window's program, installed beside the other programs.
inline const QString kSettingsProgram = QStringLiteral("pellora-preferences");

}  // namespace pellora::desktop
