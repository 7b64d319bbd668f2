#pragma once

// The asynchronous socket facility on non-blocking POSIX sockets, watched by QSocketNotifier on
// the Qt event loop of the current thread; the pause after running out of descriptors runs on
// the given RunLoop.

#include "platform/AsyncSocket.h"

#include <chrono>

#include <memory>

namespace pellora::platform {

class RunLoop;
struct ReadBuffer;

class PosixAsyncSocketFactory final : public AsyncSocketFactory {
public:
    explicit PosixAsyncSocketFactory(RunLoop& runLoop);
    ~PosixAsyncSocketFactory() override;

    std::unique_ptr<AsyncSocket> createSocket(AsyncSocketDelegate& delegate) override;

    // How long a listening socket stops accepting after running out of descriptors.
    static constexpr std::chrono::milliseconds kAcceptRetry{100};
    // Pending connections the kernel keeps for us (it caps this at net.core.somaxconn).
    static constexpr int kListenBacklog = 4096;

private:
    RunLoop& runLoop_;
    std::shared_ptr<ReadBuffer> readBuffer_;
};

}  // namespace pellora::platform
