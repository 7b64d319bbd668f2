#!/usr/bin/python3
"""Reads the settings window's accessibility tree as a screen reader does (AT-SPI) and checks
that every field is named by its own label, that the two status icons and the Runs tab's two
lists have names of their own, and that every button has a name.

    accessibility_tree.py PELLORA_PREFERENCES LANGUAGE

Needs a session bus (DBUS_SESSION_BUS_ADDRESS), Xvfb and python3-pyatspi; exits 77 (skipped)
without them."""

import os
import shutil
import subprocess
import sys
import tempfile
import time

# The shared helpers sit beside this script; no compiled copy is left in the source tree.
sys.dont_write_bytecode = True
from pane_desktop import find_application, start_xvfb, walk  # noqa: E402

SKIP = 77

# The names a screen reader must say for the fields, by language.
EXPECTED_FIELDS = {
    "en": ["Listener port:", "Scripts folder:", "Address:", "Port:", "Gateway key:"],
    "de": ["Empfangsport:", "Skriptordner:", "Adresse:", "Port:", "Gateway-Schlüssel:"],
}
EXPECTED_ICONS = {
    "en": ["Listener status", "Corvane link status"],
    "de": ["Status des Befehlsempfangs", "Status der Corvane-Verbindung"],
}


def labelled_by(pyatspi, node):
    labels = []
    for relation in node.getRelationSet():
        if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY:
            labels += [relation.getTarget(i).name for i in range(relation.getNTargets())]
    return labels

EXPECTED_LISTS = {
    "en": ["Runs going on", "Last runs"],
    "de": ["Laufende Skripte", "Letzte Läufe"],
}


def main():
    program, language = sys.argv[1], sys.argv[2]
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS") or shutil.which("Xvfb") is None:
        print("no session bus or no Xvfb")
        return SKIP
    try:
        import pyatspi
    except ImportError:
        print("python3-pyatspi is not installed")
        return SKIP

    home = tempfile.mkdtemp(prefix="pellora-a11y-")
    runtime = os.path.join(home, "runtime")
    os.mkdir(runtime, 0o700)
    xvfb, display = start_xvfb()
    environment = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb",
                       QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1",
                       LANGUAGE=language, LANG="C.UTF-8", HOME=home,
                       XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_RUNTIME_DIR=runtime,
                       # No system bus: the lock is not asked in this test.
                       DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + os.path.join(home, "no-bus"))
    # libxkbcommon-x11, which the X11 platform loads, reads past a string's end in a way that
    # AddressSanitizer's strict string checks report; the rest of its checks stay on.
    if "ASAN_OPTIONS" in environment:
        environment["ASAN_OPTIONS"] += ":strict_string_checks=0"
    host_errors = open(os.path.join(home, "host-stderr"), "w+")
    host = subprocess.Popen([program], env=environment, stdout=subprocess.DEVNULL,
                            stderr=host_errors)
    try:
        application = find_application(pyatspi, host.pid, 30)
        if application is None:
            print("pellora-preferences did not appear in the accessibility tree")
            host_errors.seek(0)
            print(host_errors.read()[-4000:])
            return 1
        # The window's widgets are exported once it is shown.
        deadline = time.monotonic() + 15
        fields = []
        while time.monotonic() < deadline:
            nodes = list(walk(application))
            fields = [n for n in nodes if n.getRoleName() in ("text", "password text")]
            if len(fields) >= 5:
                break
            time.sleep(0.3)
        failures = []
        names = [field.name for field in fields]
        print("fields:", names)
        if sorted(names) != sorted(EXPECTED_FIELDS[language]):
            failures.append("fields are named %s, expected %s" % (names, EXPECTED_FIELDS[language]))
        for field in fields:
            labels = labelled_by(pyatspi, field)
            if field.name not in labels:
                failures.append("%s is not labelled by its label: %s" % (field.name, labels))
        # Each symbol's name says its row and its state: "Listener status: problem".
        icons = [n.name.split(": ")[0] for n in nodes
                 if n.name.split(": ")[0] in EXPECTED_ICONS[language] and ": " in n.name]
        print("status icons:", icons)
        if sorted(icons) != sorted(EXPECTED_ICONS[language]):
            failures.append("status icons are named %s" % icons)
        lists = [n.name for n in nodes if n.getRoleName() in ("tree", "tree table", "table")]
        print("lists:", lists)
        if lists != EXPECTED_LISTS[language]:
            failures.append("the lists are named %s" % lists)
        if any(not n.name for n in nodes if n.getRoleName() == "push button"):
            failures.append("a button has no name")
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
