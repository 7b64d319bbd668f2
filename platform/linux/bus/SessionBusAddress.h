#pragma once

// Where the user's session bus is, found without ever autolaunching one.

#include <QString>

#include <optional>

namespace pellora::platform {

// DBUS_SESSION_BUS_ADDRESS when it is set, else $XDG_RUNTIME_DIR/bus when that socket exists,
// else nothing. An "autolaunch:" address counts as nothing: autolaunching needs an X11 display
// and would start a bus nobody else uses.
std::optional<QString> sessionBusAddress();

// True when no other Unix user (root aside) can connect to the bus at `address`, whatever the
// bus's own policy says: every entry is a socket path (unix:path=) that the file system keeps
// from everyone else, because the socket itself, or a folder on the way to it, belongs to
// this process's user and grants nobody else access (as $XDG_RUNTIME_DIR does). False for
// anything that cannot be shown so: abstract sockets, TCP, paths others may reach.
bool onlyOwnUserCanConnect(const QString& address);

}  // namespace pellora::platform
