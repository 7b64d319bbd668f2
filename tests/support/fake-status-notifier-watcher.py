#!/usr/bin/python3
"""Plays a desktop's tray (org.kde.StatusNotifierWatcher, with a host) on a private bus.

Usage: fake-status-notifier-watcher.py BUS_ADDRESS

Items register with RegisterStatusNotifierItem; each registration is reported on standard
output as one JSON object a line, {"event": "registered", "service": ..., "path": ...}, after
{"event": "ready"}; an item whose bus name goes away is reported as "unregistered".
Commands on standard input, one a line:
  item                  reports the latest item's properties: {"event": "item", "properties": {...}}
  menu                  reports the latest item's menu: {"event": "menu", "items": [...]}, each
                        item with its "id", "label", "enabled", "visible" and "type"
  click LABEL           sends "clicked" to the menu item of that label (its mnemonic's "_" left out)
                        and reports {"event": "clicked", "id": ...}, or {"event": "no-such-item"}
  context-menu X Y      asks the latest item to show its own menu at X, Y, as a panel does when
                        the item's menu is not exported, and reports {"event": "asked"}
"""

import json
import sys

import dbus
import dbus.service

# The shared module sits beside this script; no compiled copy is left in the source tree.
sys.dont_write_bytecode = True
from fake_bus_service import serve  # noqa: E402

SERVICE = "org.kde.StatusNotifierWatcher"
PATH = "/StatusNotifierWatcher"
INTERFACE = "org.kde.StatusNotifierWatcher"
ITEM_INTERFACE = "org.kde.StatusNotifierItem"
MENU_INTERFACE = "com.canonical.dbusmenu"
PROPERTIES = "org.freedesktop.DBus.Properties"


INTROSPECTION = """<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="v" direction="out"/></method>
    <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
  </interface>
</node>
"""


def say(event):
    print(json.dumps(event), flush=True)


def plain(value):
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.UInt16, dbus.Int32, dbus.UInt32,
                          dbus.Int64, dbus.UInt64)):
        return int(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath, dbus.Signature)):
        return str(value)
    if isinstance(value, dbus.Array) and value.signature == "y":
        return len(value)  # bytes of a picture: their number is enough
    if isinstance(value, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Dictionary):
        return {str(k): plain(v) for k, v in value.items()}
    return value


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.bus = bus
        self.items = []  # (service, path)

    @dbus.service.method(INTERFACE, in_signature="s", out_signature="",
                         sender_keyword="sender")
    def RegisterStatusNotifierItem(self, name, sender=None):
        # An item names its bus name, or its object path on the sender's connection.
        if name.startswith("/"):
            service, path = sender, name
        else:
            service, path = name, "/StatusNotifierItem"
        self.items.append((service, path))
        self.bus.watch_name_owner(service, lambda owner, s=service: self.owner_changed(s, owner))
        say({"event": "registered", "service": str(service), "path": str(path)})
        self.StatusNotifierItemRegistered(service)

    def owner_changed(self, service, owner):
        if owner == "" and any(s == service for s, _ in self.items):
            self.items = [(s, p) for s, p in self.items if s != service]
            say({"event": "unregistered", "service": str(service)})
            self.StatusNotifierItemUnregistered(service)

    @dbus.service.method(INTERFACE, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, name):
        pass

    @dbus.service.signal(INTERFACE, signature="s")
    def StatusNotifierItemRegistered(self, name):
        pass

    @dbus.service.signal(INTERFACE, signature="s")
    def StatusNotifierItemUnregistered(self, name):
        pass

    @dbus.service.signal(INTERFACE, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    def properties(self):
        return {"RegisteredStatusNotifierItems":
                dbus.Array(["%s%s" % item for item in self.items], signature="s"),
                "IsStatusNotifierHostRegistered": dbus.Boolean(True),
                "ProtocolVersion": dbus.Int32(0)}

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.properties()[name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties()

    # Written out by hand: Qt reads the properties from here before it asks for them.
    @dbus.service.method("org.freedesktop.DBus.Introspectable", in_signature="",
                         out_signature="s")
    def Introspect(self):
        return INTROSPECTION

    def latest(self):
        service, path = self.items[-1]
        return self.bus.get_object(service, path)

    def report_item(self):
        if not self.items:
            say({"event": "no-item"})
            return
        values = self.latest().GetAll(ITEM_INTERFACE, dbus_interface=PROPERTIES)
        say({"event": "item", "properties": plain(values)})

    def menu_object(self):
        menu_path = self.latest().Get(ITEM_INTERFACE, "Menu", dbus_interface=PROPERTIES)
        return self.bus.get_object(self.items[-1][0], menu_path)

    def menu_items(self):
        revision, layout = self.menu_object().GetLayout(0, -1, [], dbus_interface=MENU_INTERFACE)
        found = []

        def walk(node):
            item_id, properties, children = node
            if item_id != 0:
                found.append({"id": int(item_id),
                              "label": str(properties.get("label", "")),
                              "enabled": bool(properties.get("enabled", True)),
                              "visible": bool(properties.get("visible", True)),
                              "type": str(properties.get("type", "standard"))})
            for child in children:
                walk(child)

        walk(layout)
        return found

    def report_menu(self):
        if not self.items:
            say({"event": "no-item"})
            return
        say({"event": "menu", "items": self.menu_items()})

    def click(self, label):
        for item in self.menu_items() if self.items else []:
            # The menu marks a mnemonic with "_" and writes a plain "_" twice.
            if item["label"].replace("__", "\0").replace("_", "").replace("\0", "_") == label:
                self.menu_object().Event(item["id"], "clicked", dbus.Int32(0, variant_level=1),
                                         dbus.UInt32(0), dbus_interface=MENU_INTERFACE)
                say({"event": "clicked", "id": item["id"]})
                return
        say({"event": "no-such-item", "label": label})

    def context_menu(self, x, y):
        if not self.items:
            say({"event": "no-item"})
            return
        self.latest().ContextMenu(dbus.Int32(x), dbus.Int32(y), dbus_interface=ITEM_INTERFACE)
        say({"event": "asked"})


def command(watcher, line):
    words = line.strip().split(" ", 1)
    try:
        if words[0] == "item":
            watcher.report_item()
        elif words[0] == "menu":
            watcher.report_menu()
        elif words[0] == "click" and len(words) == 2:
            watcher.click(words[1])
        elif words[0] == "context-menu" and len(words) == 2:
            watcher.context_menu(*(int(w) for w in words[1].split()))
    except dbus.DBusException as error:
        say({"event": "error", "message": str(error)})


if __name__ == "__main__":
    sys.exit(serve(__doc__, SERVICE, Watcher, command, lambda: say({"event": "ready"})))
