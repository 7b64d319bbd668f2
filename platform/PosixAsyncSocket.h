#pragma once

// The asynchronous socket facility on non-blocking POSIX sockets, watched by QSocketNotifier on
// the Qt event loop of the current thread; its time limits run on the given RunLoop.

#include "platform/AsyncSocket.h"

namespace pellora::platform {

class RunLoop;

class PosixAsyncSocketFactory final : public AsyncSocketFactory {
public:
    explicit PosixAsyncSocketFactory(RunLoop& runLoop) : runLoop_(runLoop) {}

    std::unique_ptr<AsyncSocket> createSocket(AsyncSocketDelegate& delegate) override;

    // How long a listening socket stops accepting after running out of descriptors.
    static constexpr double kAcceptRetrySeconds = 0.1;
    // Pending connections the kernel keeps for us (it caps this at net.core.somaxconn).
    static constexpr int kListenBacklog = 4096;

private:
    RunLoop& runLoop_;
};

}  // namespace pellora::platform
