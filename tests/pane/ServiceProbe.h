#pragma once

// What the pane's tests against a running pellora-server share: taking on the service's home
// and bus, and asking the running listener which scripts folder its next command runs from.

#include "tests/support/ProgramRun.h"

#include <QProcessEnvironment>
#include <QString>

namespace pellora::testing {

// This process reads the keyring, the settings and the bus as the service does: same home,
// same bus.
void adoptEnvironment(const QProcessEnvironment& environment);

// Puts "probe.scpt" into `folder`: a script that writes the folder it ran from into $HOME.
void writeFolderProbe(const QString& folder);

// Sends "probe.scpt" to the listener of `server` and returns the folder the probe ran from,
// or a text that says what went wrong.
QString folderTheProbeRanIn(const ProgramRun& server, const QString& home);

}  // namespace pellora::testing
