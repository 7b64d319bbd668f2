#pragma once

// Tells the service manager that started this program how it is doing, the way it asks its
// services to: when it is ready to serve, a line saying what it is doing, and that it stops.

#include <QString>

namespace pellora::platform {

class ServiceNotifier {
public:
    virtual ~ServiceNotifier() = default;
    // The program has read its settings and made its start-up decisions; `status` says what it
    // does now.
    virtual void ready(const QString& status) = 0;
    // A new line for the service manager to show beside the program, e.g. in its status.
    virtual void status(const QString& status) = 0;
    // The program has begun to end.
    virtual void stopping() = 0;
};

}  // namespace pellora::platform
