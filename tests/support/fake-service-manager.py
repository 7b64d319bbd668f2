#!/usr/bin/python3
"""Plays systemd's user manager (org.freedesktop.systemd1) on a private bus, as far as its
environment goes: the Environment property, and SetEnvironment and UnsetEnvironment, which
change it as systemctl --user set-environment and unset-environment do.

Usage: fake-service-manager.py BUS_ADDRESS ENTRY...

The ENTRYs ("NAME=value") are the environment at the start. Prints "ready" once it holds its
name, and ends when its standard input closes.
"""

import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

SERVICE = "org.freedesktop.systemd1"
PATH = "/org/freedesktop/systemd1"
INTERFACE = "org.freedesktop.systemd1.Manager"
PROPERTIES = "org.freedesktop.DBus.Properties"


class Manager(dbus.service.Object):
    def __init__(self, bus, entries):
        super().__init__(bus, PATH)
        self.entries = list(entries)

    def names(self, assignments):
        return {entry.split("=", 1)[0] for entry in assignments}

    @dbus.service.method(INTERFACE, in_signature="as")
    def SetEnvironment(self, assignments):
        replaced = self.names(assignments)
        self.entries = [e for e in self.entries if e.split("=", 1)[0] not in replaced]
        self.entries += [str(a) for a in assignments]

    @dbus.service.method(INTERFACE, in_signature="as")
    def UnsetEnvironment(self, names):
        self.entries = [e for e in self.entries if e.split("=", 1)[0] not in set(names)]

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if interface != INTERFACE or name != "Environment":
            raise dbus.exceptions.DBusException("no such property",
                                                name="org.freedesktop.DBus.Error.UnknownProperty")
        return dbus.Array(self.entries, signature="s", variant_level=1)


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(sys.argv[1])
    manager = Manager(bus, sys.argv[2:])
    bus.request_name(SERVICE)
    loop = GLib.MainLoop()
    GLib.io_add_watch(sys.stdin.fileno(), GLib.PRIORITY_DEFAULT, GLib.IO_HUP | GLib.IO_IN,
                      lambda *_: loop.quit() or False)
    print("ready", flush=True)
    loop.run()
    del manager


if __name__ == "__main__":
    main()
