"""What the stand-ins for the desktop's bus services share: the bus, the name, the commands
on standard input, and the end on SIGTERM or when standard input closes."""

import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib


def serve(usage, service, make_object, command, ready):
    """Puts make_object(bus) on the bus named by the one argument, under the name `service`,
    calls ready() once the name is held, and passes each line of standard input to
    command(obj, line) until standard input closes or SIGTERM comes. Returns the exit status;
    without the one argument, prints `usage` and returns 2."""
    if len(sys.argv) != 2:
        sys.stderr.write(usage)
        return 2
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(sys.argv[1])
    obj = make_object(bus)
    name = dbus.service.BusName(service, bus)
    loop = GLib.MainLoop()

    def read(source, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        command(obj, line)
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, read)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    ready()
    loop.run()
    del name
    return 0
