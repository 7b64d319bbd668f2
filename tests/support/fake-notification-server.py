#!/usr/bin/python3
"""Plays the desktop's notification server (org.freedesktop.Notifications) on a private bus.

Usage: fake-notification-server.py BUS_ADDRESS

Notify hands out ids from 1 up; a notice that names one of the notices shown in replaces_id
takes its place and keeps its id. Every call is reported on standard output as one JSON object
a line: {"call": "Notify", "id": ..., "replaces": ..., "app": ..., "icon": ..., "summary": ...,
"body": ..., "actions": [...], "hints": {...}} and {"call": "CloseNotification", "id": ...},
after {"call": "ready"}. Commands on standard input, one a line:
  invoke ID KEY   emits ActionInvoked(ID, KEY), as a click on the notice's action KEY
  dismiss ID      emits NotificationClosed(ID, 2), as the user closing it
  hang            leaves every later Notify unanswered until "answer"
  answer          answers the Notify calls left waiting, in order
"""

import json
import sys

import dbus
import dbus.service

# The shared module sits beside this script; no compiled copy is left in the source tree.
sys.dont_write_bytecode = True
from fake_bus_service import serve  # noqa: E402

SERVICE = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
INTERFACE = SERVICE


def say(event):
    print(json.dumps(event), flush=True)


def plain(value):
    if isinstance(value, (dbus.Byte, dbus.Int32, dbus.UInt32, dbus.Int64, dbus.UInt64, int)):
        return int(value)
    if isinstance(value, dbus.Boolean):
        return bool(value)
    return str(value)


class Server(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.next_id = 1
        self.shown = set()
        self.hanging = False
        self.waiting = []  # (reply, id) of the calls left unanswered

    @dbus.service.method(INTERFACE, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["actions", "body"]

    @dbus.service.method(INTERFACE, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ["fake-notification-server", "tests", "1", "1.2"]

    @dbus.service.method(INTERFACE, in_signature="susssasa{sv}i", out_signature="u",
                         async_callbacks=("reply", "error"))
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout, reply, error):
        if replaces in self.shown:
            notice_id = int(replaces)
        else:
            notice_id = self.next_id
            self.next_id += 1
        self.shown.add(notice_id)
        say({"call": "Notify", "id": notice_id, "replaces": int(replaces), "app": str(app),
             "icon": str(icon), "summary": str(summary), "body": str(body),
             "actions": [str(a) for a in actions],
             "hints": {str(k): plain(v) for k, v in hints.items()}, "timeout": int(timeout)})
        if self.hanging:
            self.waiting.append((reply, notice_id))
        else:
            reply(dbus.UInt32(notice_id))

    @dbus.service.method(INTERFACE, in_signature="u", out_signature="")
    def CloseNotification(self, notice_id):
        say({"call": "CloseNotification", "id": int(notice_id)})
        if notice_id in self.shown:
            self.shown.discard(notice_id)
            self.NotificationClosed(notice_id, dbus.UInt32(3))

    @dbus.service.signal(INTERFACE, signature="uu")
    def NotificationClosed(self, notice_id, reason):
        pass

    @dbus.service.signal(INTERFACE, signature="us")
    def ActionInvoked(self, notice_id, key):
        pass


def command(server, line):
    words = line.split()
    if words[:1] == ["invoke"] and len(words) == 3:
        server.ActionInvoked(dbus.UInt32(int(words[1])), words[2])
    elif words[:1] == ["dismiss"] and len(words) == 2:
        server.shown.discard(int(words[1]))
        server.NotificationClosed(dbus.UInt32(int(words[1])), dbus.UInt32(2))
    elif words == ["hang"]:
        server.hanging = True
    elif words == ["answer"]:
        server.hanging = False
        for reply, notice_id in server.waiting:
            reply(dbus.UInt32(notice_id))
        server.waiting = []
    say({"call": "command", "words": words})


if __name__ == "__main__":
    sys.exit(serve(__doc__, SERVICE, Server, command, lambda: say({"call": "ready"})))
