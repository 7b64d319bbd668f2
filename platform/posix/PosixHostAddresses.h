#pragma once

#include "platform/HostAddresses.h"

namespace pellora::platform {

// Asks the system for its interfaces' addresses at each question (getifaddrs): a question
// comes only when a person edits an address.
class PosixHostAddresses final : public HostAddresses {
public:
    bool isOwnAddress(const QString& address) override;
};

}  // namespace pellora::platform
