#pragma once

#include <QString>

namespace pellora::platform {

// The system's own text for an errno value, e.g. "No such file or directory".
QString systemErrorText(int errorNumber);

}  // namespace pellora::platform
