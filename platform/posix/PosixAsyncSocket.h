#pragma once

// The asynchronous socket facility on non-blocking POSIX sockets, watched by QSocketNotifier on
// the Qt event loop of the current thread; its time limits run on the given RunLoop.

#include "platform/AsyncSocket.h"

#include <chrono>

#include <memory>

namespace pellora::platform {

class RunLoop;
struct HeldBytes;

class PosixAsyncSocketFactory final : public AsyncSocketFactory {
public:
    // Unfinished lines of all connections of this factory hold at most `heldBytesLimit`
    // bytes; a read that takes them over it closes the connection holding the most, with
    // socket_error::kHeldBytesLimit.
    explicit PosixAsyncSocketFactory(RunLoop& runLoop,
                                     qsizetype heldBytesLimit = kDefaultHeldBytesLimit);
    ~PosixAsyncSocketFactory() override;

    std::unique_ptr<AsyncSocket> createSocket(AsyncSocketDelegate& delegate) override;

    // How long a listening socket stops accepting after running out of descriptors.
    static constexpr std::chrono::milliseconds kAcceptRetry{100};
    // Pending connections the kernel keeps for us (it caps this at net.core.somaxconn).
    static constexpr int kListenBacklog = 4096;
    // Sixteen lines of the longest length the command listener admits, while the commands
    // that are actually sent (a script name and a few arguments) hold a few dozen bytes
    // each: thousands of peers with a line under way fit easily.
    static constexpr qsizetype kDefaultHeldBytesLimit = 16 * 1024 * 1024;

private:
    RunLoop& runLoop_;
    std::shared_ptr<HeldBytes> held_;
};

}  // namespace pellora::platform
