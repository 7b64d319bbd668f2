#pragma once

#include <cstdint>

namespace pellora::testing {

// A TCP port that nothing listens on now, for a service a test starts. It lies below the
// kernel's ephemeral range, so that the many client connections of tests running in parallel
// can never take it between this check and the service's bind.
uint16_t freePort();

}  // namespace pellora::testing
