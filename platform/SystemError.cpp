#include "platform/SystemError.h"

#include <cstring>

namespace pellora::platform {

QString systemErrorText(int errorNumber) {
    char buffer[256];
    // The GNU strerror_r returns the text, which need not be in `buffer`.
    return QString::fromLocal8Bit(strerror_r(errorNumber, buffer, sizeof buffer));
}

}  // namespace pellora::platform
