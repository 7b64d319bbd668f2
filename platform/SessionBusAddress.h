#pragma once

// Where the user's session bus is, found without ever autolaunching one.

#include <QString>

#include <optional>

namespace pellora::platform {

// DBUS_SESSION_BUS_ADDRESS when it is set, else $XDG_RUNTIME_DIR/bus when that socket exists,
// else nothing. An "autolaunch:" address counts as nothing: autolaunching needs an X11 display
// and would start a bus nobody else uses.
std::optional<QString> sessionBusAddress();

}  // namespace pellora::platform
