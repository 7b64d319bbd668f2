#pragma once

// Starts programs without waiting for them.

#include "platform/Status.h"

#include <QString>
#include <QStringList>

namespace pellora::platform {

class ProcessLauncher {
public:
    virtual ~ProcessLauncher() = default;

    // Starts `program` (a path; never through a shell) with `arguments`, standard input the
    // null device, and standard output, standard error, environment and working directory of
    // this process. Returns at once; the started process is never waited for, and finished
    // ones are reaped. A program that cannot be started gives a failure with the system's own
    // error text.
    virtual Status launch(const QString& program, const QStringList& arguments) = 0;
};

}  // namespace pellora::platform
