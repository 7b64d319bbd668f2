#!/usr/bin/python3
"""The settings window as the desktop matches it to its menu entry: under Xvfb, the real host
program's window has the X11 class that the desktop file names (StartupWMClass) and an icon of
its own (_NET_WM_ICON), and the desktop file names the icon the package installs.

    window_identity.py PELLORA_PREFERENCES DESKTOP_FILE ICON_FILE

Needs a session bus (DBUS_SESSION_BUS_ADDRESS), Xvfb, xprop and xwininfo; exits 77 (skipped)
without them."""

import configparser
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

# The shared helpers sit beside this script; no compiled copy is left in the source tree.
sys.dont_write_bytecode = True
from pane_desktop import start_xvfb  # noqa: E402

SKIP = 77


def x_property(display, window, name):
    return subprocess.run(["xprop", "-display", display, "-id", window, name],
                          capture_output=True, text=True).stdout


def window_of(display, pid, deadline):
    """The top-level window that process `pid` put up, or None."""
    while time.monotonic() < deadline:
        tree = subprocess.run(["xwininfo", "-display", display, "-root", "-children"],
                              capture_output=True, text=True).stdout
        for window in re.findall(r"^\s+(0x[0-9a-f]+)", tree, re.MULTILINE):
            owner = re.search(r"= (\d+)$", x_property(display, window, "_NET_WM_PID").strip())
            if owner and int(owner.group(1)) == pid and "WM_NAME(" in x_property(
                    display, window, "WM_NAME"):
                return window
        time.sleep(0.2)
    return None


def main():
    program, desktop_file, icon_file = sys.argv[1:4]
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS") or any(
            shutil.which(tool) is None for tool in ("Xvfb", "xprop", "xwininfo")):
        print("no session bus, or no Xvfb, xprop or xwininfo")
        return SKIP
    entry = configparser.ConfigParser(interpolation=None)
    entry.optionxform = str
    entry.read(desktop_file)
    section = entry["Desktop Entry"]
    failures = []
    icon_name = os.path.splitext(os.path.basename(icon_file))[0]
    desktop_id = os.path.splitext(os.path.basename(desktop_file))[0]
    if section.get("Icon") != icon_name:
        failures.append("the desktop file names the icon %r, the package installs %r"
                        % (section.get("Icon"), icon_name))
    if icon_name != desktop_id:
        failures.append("the icon %r is not named as the desktop file %r" % (icon_name, desktop_id))

    home = tempfile.mkdtemp(prefix="pellora-window-")
    runtime = os.path.join(home, "runtime")
    os.mkdir(runtime, 0o700)
    xvfb, display = start_xvfb()
    environment = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb", LANG="C.UTF-8",
                       HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                       XDG_RUNTIME_DIR=runtime,
                       # An icon theme without the installed icon: the window has its own.
                       XDG_DATA_DIRS=os.path.join(home, "share"),
                       DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + os.path.join(home, "no-bus"))
    if "ASAN_OPTIONS" in environment:
        environment["ASAN_OPTIONS"] += ":strict_string_checks=0"
    host_errors = open(os.path.join(home, "host-stderr"), "w+")
    host = subprocess.Popen([program], env=environment, stdout=subprocess.DEVNULL,
                            stderr=host_errors)
    try:
        window = window_of(display, host.pid, time.monotonic() + 30)
        if window is None:
            host_errors.seek(0)
            print(host_errors.read()[-4000:])
            failures.append("pellora-preferences showed no window")
        else:
            wm_class = re.findall(r'"([^"]*)"', x_property(display, window, "WM_CLASS"))
            print("WM_CLASS:", wm_class)
            if wm_class != [section.get("StartupWMClass")] * 2:
                failures.append("the window's class %s is not StartupWMClass %r of the desktop "
                                "file" % (wm_class, section.get("StartupWMClass")))
            icon = x_property(display, window, "_NET_WM_ICON")
            sizes = re.findall(r"Icon \((\d+) x (\d+)\)", icon)
            print("_NET_WM_ICON sizes:", sizes)
            if not sizes:
                failures.append("the window has no icon: %s" % icon.strip()[:200])
        for failure in failures:
            print("FAIL:", failure)
        return 1 if failures else 0
    finally:
        host.terminate()
        try:
            host.wait(10)
        except subprocess.TimeoutExpired:
            host.kill()
            host.wait()
        xvfb.terminate()
        xvfb.wait()
        host_errors.close()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
