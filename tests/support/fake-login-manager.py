#!/usr/bin/python3
"""Plays the login manager (org.freedesktop.login1) on a private bus, for tests and benchmarks.

Usage: fake-login-manager.py BUS_ADDRESS

Inhibit(what, who, why, mode) hands out one end of a pipe as the lock; the lock lasts until every
copy of that end is closed. Commands on standard input, one a line:
  sleep   emits PrepareForSleep(true), then reports each delay lock as it is released
  wake    emits PrepareForSleep(false)
Every event is reported on standard output, one line each, with CLOCK_MONOTONIC seconds in
front: "T ready", "T inhibit sleep WHO delay", "T sleep signalled", "T lock released",
"T wake signalled".
"""

import os
import sys
import time

import dbus
import dbus.service
from gi.repository import GLib

# The shared module sits beside this script; no compiled copy is left in the source tree.
sys.dont_write_bytecode = True
from fake_bus_service import serve  # noqa: E402

SERVICE = "org.freedesktop.login1"
PATH = "/org/freedesktop/login1"
INTERFACE = "org.freedesktop.login1.Manager"


def say(text):
    print("%.6f %s" % (time.monotonic(), text), flush=True)


class Manager(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.locks = []  # read ends of the pipes of the locks still held

    @dbus.service.method(INTERFACE, in_signature="ssss", out_signature="h")
    def Inhibit(self, what, who, why, mode):
        read_end, write_end = os.pipe()
        lock = dbus.types.UnixFd(write_end)  # holds its own copy
        os.close(write_end)
        self.locks.append(read_end)
        GLib.io_add_watch(read_end, GLib.PRIORITY_DEFAULT, GLib.IO_HUP | GLib.IO_IN | GLib.IO_ERR,
                          self.lock_ended)
        say("inhibit %s %s %s" % (what, who, mode))
        return lock

    def lock_ended(self, read_end, condition):
        self.locks.remove(read_end)
        os.close(read_end)
        say("lock released")
        return False

    @dbus.service.signal(INTERFACE, signature="b")
    def PrepareForSleep(self, start):
        pass


def command(manager, line):
    word = line.strip()
    if word == "sleep":
        manager.PrepareForSleep(True)
        say("sleep signalled")
    elif word == "wake":
        manager.PrepareForSleep(False)
        say("wake signalled")


if __name__ == "__main__":
    sys.exit(serve(__doc__, SERVICE, Manager, command, lambda: say("ready")))
