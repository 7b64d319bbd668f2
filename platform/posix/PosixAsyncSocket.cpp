/*
 * Creates listening sockets that all receive the factory's run loop and the same read buffer,
 * which is passed as a shared pointer so that it need not die with the factory.
 */
#include "platform/posix/PosixAsyncSocket.h"

#include "platform/posix/PosixConnection.h"
#include "platform/posix/PosixListeningSocket.h"

namespace pellora::platform {

PosixAsyncSocketFactory::PosixAsyncSocketFactory(RunLoop& runLoop)
    : runLoop_(runLoop), readBuffer_(std::make_shared<ReadBuffer>()) {}

PosixAsyncSocketFactory::~PosixAsyncSocketFactory() = default;

std::unique_ptr<AsyncSocket> PosixAsyncSocketFactory::createSocket(AsyncSocketDelegate& delegate) {
    return std::make_unique<PosixListeningSocket>(runLoop_, delegate, readBuffer_);
}

}  // namespace pellora::platform
