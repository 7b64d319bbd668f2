#!/usr/bin/python3
"""The tray's icon and menu as a panel and a screen reader meet them, beside a running
pellora-server that has run scripts: pellora-tray under Xvfb, with a stand-in desktop tray
(a StatusNotifierWatcher with a host) on a private session bus with the accessibility bus.

A panel reads the icon's tooltip (the listener's and the link's state) and its menu over the
bus (com.canonical.dbusmenu, as Qt exports it): Stop listener, Open settings, Open scripts
folder, the recent runs (one that ended before the tray started, one that ends while it
runs) and Hide icon; a recent run clicked opens the settings window. A panel that asks the
icon to show its menu itself gets the tray's own menu on the screen, which the accessibility
tree holds with the same entries; Open scripts folder pressed there opens the folder.

What the tray opens are stand-ins that write down that they were started: the settings
program beside a link to the tray's program, and xdg-open first on the PATH.

    tray_menu.py TRAY SERVER FAKE_CORVANE FAKE_WATCHER

Exits 0 when it holds, 1 when not, 77 (skipped) without Xvfb, dbus-daemon or python3-pyatspi."""

import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys

# The pane scripts' helpers; no compiled copy of them is left in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pane"))
from pane_desktop import find_application, start_xvfb, walk  # noqa: E402
from window_follows_service import (Failed, ServerLog, Session, Window, fake_corvane,  # noqa: E402
                                    listening_port, log, read_text, send_command,
                                    start_session_bus, wait_until, write_script, write_settings)

SKIP = 77
TOOLTIP = "Listener: running, commands are accepted\nCorvane link: signed in"


class Watcher:
    """The stand-in tray, driven one command at a time."""

    def __init__(self, session, program, bus):
        self.process = session.start([sys.executable, program, bus], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.expect("ready")

    def expect(self, *events):
        while True:
            line = self.process.stdout.readline()
            if not line:
                raise Failed("the stand-in tray ended")
            event = json.loads(line)
            if event["event"] in events:
                return event
            if event["event"] == "error":
                raise Failed("the stand-in tray: " + event["message"])

    def ask(self, command, *answers):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        return self.expect(*answers, "no-item")

    def tooltip(self):
        item = self.ask("item", "item")
        # (icon name, pictures, title, text): Qt puts the whole tooltip into the title.
        return item["properties"]["ToolTip"][2] if "properties" in item else None

    def menu(self):
        return self.ask("menu", "menu").get("items", [])


def without_mnemonic(label):
    return label.replace("__", "\0").replace("_", "").replace("\0", "_")


def run(tray_program, server, corvane_program, watcher_program):
    session = Session()
    try:
        display = start_xvfb(session.start)[1]
        bus = start_session_bus(session, display)
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = bus
        import pyatspi
        from gi.repository import GLib

        home = session.home
        scripts = os.path.join(home, "Scripts")
        os.mkdir(scripts)
        write_script(scripts, "fails.scpt", "#!/bin/sh\necho 'no such lamp' >&2\nexit 3\n")
        write_script(scripts, "lights.scpt", "#!/bin/sh\nexit 0\n")
        # The stand-ins for what the tray opens.
        stand_ins = os.path.join(home, "bin")
        os.mkdir(stand_ins)
        write_script(stand_ins, "xdg-open", '#!/bin/sh\necho "$@" >> "$HOME/opened"\n')
        tray_folder = os.path.join(home, "tray")
        os.mkdir(tray_folder)
        tray = os.path.join(tray_folder, "pellora-tray")
        try:
            os.link(tray_program, tray)
        except OSError:
            shutil.copy2(tray_program, tray)
        write_script(tray_folder, "pellora-preferences",
                     '#!/bin/sh\necho started "$@" >> "$HOME/settings-window"\n')

        base = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=session.runtime,
                    XDG_CONFIG_HOME=os.path.join(home, ".config"),
                    XDG_DATA_HOME=os.path.join(home, ".local/share"),
                    XDG_STATE_HOME=os.path.join(home, ".local/state"),
                    DBUS_SESSION_BUS_ADDRESS=bus,
                    DBUS_SYSTEM_BUS_ADDRESS=f"unix:path={session.runtime}/no-system-bus",
                    LANG="C.UTF-8", PATH=stand_ins + ":" + os.environ.get("PATH", ""))
        base.pop("LANGUAGE", None)
        base.pop("DISPLAY", None)
        write_settings(home, {"BPL_Port": 0, "BPL_RunAtStart": True,
                              "BPL_ScriptsLocation": scripts, "BCV_Host": "127.0.0.1",
                              "BCV_Port": fake_corvane(session, corvane_program, [])})
        service = session.start([server], env=base, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        service_log = ServerLog(service)
        service_log.wait_for("Setting new server status: started.", 20)
        service_log.wait_for("Setting new CV status: authenticated.", 20)
        port = listening_port(service.pid)

        # A run that ended before the tray started.
        send_command(port, "fails.scpt")
        state = os.path.join(home, ".local/state/pellora")
        wait_until(lambda: os.path.isdir(state) and any(
            "fails.scpt" in read_text(os.path.join(state, name)) for name in os.listdir(state)),
            10, "the failed run in the recent runs file")

        watcher = Watcher(session, watcher_program, bus)
        tray_environment = dict(base, DISPLAY=display, QT_QPA_PLATFORM="xcb",
                                QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1")
        if "ASAN_OPTIONS" in tray_environment:
            # libxkbcommon-x11 reads past a string's end in a way that AddressSanitizer's
            # strict string checks report; the rest of its checks stay on.
            tray_environment["ASAN_OPTIONS"] += ":strict_string_checks=0"
            tray_environment["LSAN_OPTIONS"] = (
                "suppressions=" + os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                               "lsan.supp") + ":print_suppressions=0")
        tray_errors = open(os.path.join(home, "tray-stderr"), "w+")
        tray_process = session.start([tray], env=tray_environment, stdout=subprocess.DEVNULL,
                                     stderr=tray_errors)
        watcher.expect("registered")

        failures = []
        # What a panel shows when the pointer rests on the icon: both states.
        wait_until(lambda: watcher.tooltip() == TOOLTIP, 15,
                   "the tooltip with the listener and the link")
        log(f"tooltip: {TOOLTIP!r}")

        def menu_with(entry):
            """The menu's labels once one of them is `entry`."""
            labels = [without_mnemonic(item["label"]) for item in watcher.menu()]
            return labels if any(entry.fullmatch(label) for label in labels) else None
        failed_run = re.compile(r"fails\.scpt at .+: failed with status 3")
        menu = wait_until(lambda: menu_with(failed_run), 10, "the earlier run in the menu")
        log(f"menu over the bus: {menu}")
        if menu[:3] != ["Stop listener", "Open settings", "Open scripts folder"] or \
                menu[-1] != "Hide icon":
            failures.append(f"the menu reads {menu}")

        # A run that ends now comes first.
        send_command(port, "lights.scpt")
        ended = re.compile(r"lights\.scpt at .+: succeeded")
        menu = wait_until(lambda: menu_with(ended), 10, "the new run in the menu")
        runs = [entry for entry in menu if failed_run.fullmatch(entry) or ended.fullmatch(entry)]
        if len(runs) != 2 or not ended.fullmatch(runs[0]):
            failures.append(f"the recent runs read {runs}, newest not first")
        items = {without_mnemonic(item["label"]): item for item in watcher.menu()}
        if not items[runs[-1]]["enabled"]:
            failures.append("a recent run cannot be chosen")

        # A recent run chosen opens the settings window, which tells more of it.
        if watcher.ask("click " + runs[-1], "clicked", "no-such-item")["event"] != "clicked":
            raise Failed(f"no menu item {runs[-1]!r}")
        settings_window = os.path.join(home, "settings-window")
        wait_until(lambda: read_text(settings_window), 10, "the settings window to be opened")

        # The menu on the screen, through the accessibility tree. A menu that pops up is no
        # child of its application there: a screen reader meets it by its entries, as the
        # keys move the focus through them.
        context = GLib.MainContext.default()

        def pump():
            while context.iteration(False):
                pass
        focused = []

        def on_focus(event):
            try:
                if event.detail1 == 1 and event.source.getRoleName() == "menu item" and \
                        event.source.get_process_id() == tray_process.pid:
                    focused.append(event.source)
            except Exception:  # gone while it was read
                pass
        pyatspi.Registry.registerEventListener(on_focus, "object:state-changed:focused")
        watcher.ask("context-menu 200 200", "asked")
        # A program without windows joins the tree with its first one, the menu.
        application = find_application(pyatspi, tray_process.pid, 30)
        if application is None:
            raise Failed("timed out waiting for pellora-tray in the accessibility tree")
        window = Window(pyatspi, application)

        def focus_moved():
            pyatspi.Registry.generateKeyboardEvent(0xff54, None, pyatspi.KEY_SYM)  # Down
            try:
                return wait_until(lambda: focused[-1] if focused else None, 0.5, "", pump)
            except Failed:
                return None
        first = wait_until(focus_moved, 10, "the focus in the tray's menu on the screen")
        popup = first.parent
        log(f"the focus went to {first.name!r} in a {popup.getRoleName()}")
        entries = [n for n in walk(popup) if n.getRoleName() == "menu item"]
        names = [n.name for n in entries]
        log(f"menu on the screen: {names}")
        over_the_bus = [entry for entry in menu if entry]
        if [n for n in names if n] != over_the_bus:
            failures.append(f"the menu on the screen {names} is not the one over the bus "
                            f"{over_the_bus}")
        folder = next((n for n in entries if n.name == "Open scripts folder"), None)
        if folder is None:
            raise Failed("no Open scripts folder on the screen")
        window.press(folder)
        opened = os.path.join(home, "opened")
        wait_until(lambda: read_text(opened), 10, "the scripts folder to be opened")
        if read_text(opened) != f"file://{scripts}\n":
            failures.append(f"what was opened: {read_text(opened)!r}")
        if tray_process.poll() is not None:
            failures.append(f"the tray ended with {tray_process.returncode}")

        for failure in failures:
            log("FAIL: " + failure)
        if failures:
            tray_errors.seek(0)
            log(tray_errors.read()[-3000:])
        return 1 if failures else 0
    except Failed as failure:
        log("FAIL: " + str(failure))
        if "window" in locals():
            for node in walk(window.application):
                log(f"  {node.getRoleName()!r} {node.name!r}")
        if "service_log" in locals():
            service_log.read()
            log("\n".join(service_log.lines[-40:]))
        if "tray_errors" in locals():
            tray_errors.seek(0)
            log(tray_errors.read()[-3000:])
        return 1
    finally:
        session.close()


def main():
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    if shutil.which("Xvfb") is None or shutil.which("dbus-daemon") is None:
        log("skipped: Xvfb or dbus-daemon is not installed")
        return SKIP
    # Not imported here: it joins the session bus of the moment, and the run makes its own.
    if importlib.util.find_spec("pyatspi") is None:
        log("skipped: python3-pyatspi is not installed")
        return SKIP
    return run(*sys.argv[1:5])


if __name__ == "__main__":
    sys.exit(main())
