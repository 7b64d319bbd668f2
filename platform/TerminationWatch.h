#pragma once

// The system's requests to end the program (a stop by the service manager, Ctrl-C), delivered
// on the run loop for as long as the watch is held.

namespace pellora::platform {

class TerminationWatch {
public:
    // The requests act as they did before the watch.
    virtual ~TerminationWatch() = default;

    // False when the requests could not be watched; they then act as before.
    virtual bool isActive() const = 0;
};

}  // namespace pellora::platform
