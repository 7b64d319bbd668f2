#!/usr/bin/python3
"""The settings window as a screen reader meets it (AT-SPI, Xvfb), beside a running
pellora-server, in the states users meet most:

  killed-service   the service ends by SIGKILL: "Service not running" within 2 s, Start usable
  stored-port      a hand-edited port 99999: marker and reason at load, the service's refusal
                   in an alert, and closing asks first and writes nothing
  port-in-use      another program holds the listener's port: the listener shown starting
  key-refused      the Corvane never accepts the key: the link says so
  runs             the Runs tab, used as a screen reader does, without an unlock: a long
                   script sent to the listener shows with its name and process, Stop ends
                   it, and "Run now…" runs a script of the folder with the arguments given

Everything runs in a temporary home: a private session bus (with only the accessibility bus
to activate), Xvfb, and, for the lock, a private system bus with polkitd, which authorizes
root without asking (the runs need no lock, and no system bus). In every state, each message shown is an alert announced as it appears,
and each field's description carries its reason.

    window_follows_service.py SCENARIO PREFERENCES SERVER FAKE_CORVANE POLICY_FILE

Exits 0 when it holds, 1 when not, 77 (skipped) without Xvfb or python3-pyatspi, or without
root where the lock is used."""

import importlib.util
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

# The shared helpers sit beside this script; no compiled copy is left in the source tree.
sys.dont_write_bytecode = True
from pane_desktop import find_application, start_xvfb, walk  # noqa: E402

SKIP = 77
ACTIONS = "/usr/share/polkit-1/actions"
PORT_REASON = "Enter a port number from 0 to 65535."
# The scenarios that use the window without its lock.
LOCKLESS = ("runs",)


class Failed(Exception):
    pass


def log(text):
    print(text, flush=True)


def wait_until(condition, seconds, what, pump=None):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if pump is not None:
            pump()
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise Failed("timed out waiting for " + what)


class Session:
    """The processes of one run, ended in reverse order, each by its own id."""

    def __init__(self):
        self.home = tempfile.mkdtemp(prefix="pellora-window-")
        self.runtime = os.path.join(self.home, "runtime")
        os.mkdir(self.runtime, 0o700)
        self.processes = []
        self.cleanups = []

    def start(self, command, **kwargs):
        process = subprocess.Popen(command, **kwargs)
        self.processes.append(process)
        return process

    def close(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        for cleanup in reversed(self.cleanups):
            cleanup()
        shutil.rmtree(self.home, ignore_errors=True)


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat", encoding="utf-8") as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
                if int(fields[1]) == pid:
                    found.append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    return found


def start_session_bus(session, display):
    """A session bus that can activate the accessibility bus and nothing else."""
    services = os.path.join(session.home, "dbus-services")
    os.mkdir(services)
    shutil.copy("/usr/share/dbus-1/services/org.a11y.Bus.service", services)
    config = os.path.join(session.home, "session.conf")
    with open(config, "w", encoding="utf-8") as out:
        out.write(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={session.runtime}/bus</listen>
  <auth>EXTERNAL</auth>
  <servicedir>{services}</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
""")
    bus = session.start(["dbus-daemon", "--config-file", config, "--nofork", "--print-address"],
                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                        env=dict(os.environ, DISPLAY=display))
    address = bus.stdout.readline().decode().strip()
    if not address:
        raise Failed("the session bus did not start")

    # What the bus activated (the accessibility bus and its registry) ends with this run.
    def end_activated():
        for child in children_of(bus.pid):
            for grandchild in children_of(child):
                os.kill(grandchild, signal.SIGTERM)
            os.kill(child, signal.SIGTERM)
    session.cleanups.append(end_activated)
    return address


def start_system_bus(session, policy):
    """A private system bus with polkitd and the lock's action, for as long as the run."""
    with open("/usr/share/dbus-1/system.conf", encoding="utf-8") as source:
        config = source.read()
    for pattern in (r"<user>[^<]*</user>", r"<fork\s*/>", r"<standard_system_servicedirs\s*/>",
                    r"<servicehelper>[^<]*</servicehelper>", r"<pidfile>[^<]*</pidfile>",
                    r"<syslog\s*/>", r"<include [^>]*>[^<]*</include>",
                    r"<includedir>/etc[^<]*</includedir>"):
        config = re.sub(pattern, "", config)
    folder = os.path.join(session.home, "system-bus")
    os.mkdir(folder, 0o755)
    os.chmod(session.home, 0o755)  # polkitd drops to its own user and must reach the socket
    config = re.sub(r"<listen>[^<]*</listen>",
                    f"<listen>unix:path={folder}/socket</listen>", config)
    config = config.replace("<includedir>system.d</includedir>",
                            "<includedir>/usr/share/dbus-1/system.d</includedir>")
    path = os.path.join(folder, "system.conf")
    with open(path, "w", encoding="utf-8") as out:
        out.write(config)
    bus = session.start(["dbus-daemon", "--config-file", path, "--nofork", "--print-address"],
                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    address = bus.stdout.readline().decode().strip()
    action = os.path.join(ACTIONS, f"pellora-test-window-{os.getpid()}.policy")
    shutil.copyfile(policy, action)
    session.cleanups.append(lambda: os.path.exists(action) and os.remove(action))
    environment = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address)
    session.start(["/usr/lib/polkit-1/polkitd", "--no-debug"], env=environment,
                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    asked = ["dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
             "string:org.freedesktop.PolicyKit1"]
    wait_until(lambda: "boolean true" in subprocess.run(
        asked, env=environment, capture_output=True, text=True).stdout, 10, "polkitd")
    return address


class ServerLog:
    """The service's log lines, read as they come."""

    def __init__(self, process):
        self.process = process
        self.lines = []
        os.set_blocking(process.stderr.fileno(), False)
        self.pending = b""

    def read(self):
        try:
            chunk = self.process.stderr.read()
        except (BlockingIOError, ValueError):
            chunk = None
        if chunk:
            self.pending += chunk
            *complete, self.pending = self.pending.split(b"\n")
            self.lines += [line.decode(errors="replace") for line in complete]

    def wait_for(self, text, seconds):
        def seen():
            self.read()
            return any(text in line for line in self.lines)
        wait_until(seen, seconds, f"the service to log {text!r}")


class Window:
    """pellora-preferences as the accessibility tree shows it."""

    def __init__(self, pyatspi, application):
        self.pyatspi = pyatspi
        self.application = application
        self.announced = []  # names of alerts whose showing began, in order

    def nodes(self):
        return list(walk(self.application))

    def showing(self, node):
        return node.getState().contains(self.pyatspi.STATE_SHOWING)

    def matching(self, test):
        found = []
        for node in self.nodes():
            try:
                if test(node):
                    found.append(node)
            except Exception:  # gone while it was read
                pass
        return found

    def find(self, role, name=None, showing=True):
        found = self.matching(lambda n: n.getRoleName() == role and (
            name is None or n.name == name) and (not showing or self.showing(n)))
        return found[0] if found else None

    def labels(self):
        return [n.name for n in self.matching(
            lambda n: n.getRoleName() == "label" and self.showing(n))]

    def alerts(self):
        return self.matching(lambda n: n.getRoleName() == "alert" and self.showing(n))

    def press(self, node):
        """What a screen reader does to activate the control: its first action."""
        node.queryAction().doAction(0)

    def click(self, node):
        """A click of the mouse in the middle of the control, through the X server."""
        x, y, width, height = node.queryComponent().getExtents(self.pyatspi.DESKTOP_COORDS)
        self.pyatspi.Registry.generateMouseEvent(x + width // 2, y + height // 2, "b1c")

    def check_messages(self):
        """Each message shown is an alert named by its text, and was announced."""
        problems = []
        for alert in self.alerts():
            try:
                texts = [n.name for n in walk(alert) if n.getRoleName() == "label" and n.name]
            except Exception:  # closed while it was read
                continue
            if not alert.name or alert.name not in texts:
                problems.append(f"the alert {alert.name!r} does not say its text {texts}")
            if alert.name not in self.announced:
                problems.append(f"the alert {alert.name!r} was not announced")
        return problems


def write_settings(home, settings):
    folder = os.path.join(home, ".config")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "de.brisel.pellora.prefpane.json")
    with open(path, "w", encoding="utf-8") as out:
        json.dump(settings, out)
    os.chmod(path, 0o600)
    return path


def listening_port(pid):
    """The TCP port a process listens on, from its sockets and the kernel's table."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table, encoding="utf-8") as rows:
            for row in rows.readlines()[1:]:
                fields = row.split()
                if fields[3] == "0A" and fields[9] in inodes:  # 0A: listening
                    return int(fields[1].rsplit(":", 1)[1], 16)
    return 0


def send_command(port, line):
    """One command line to the listener, as the Corvane sends it: the connection stays open
    until the service closes it, so that the service can still see whose it is."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as client:
        client.sendall(line.encode() + b"\n")
        client.shutdown(socket.SHUT_WR)
        while client.recv(4096):
            pass


def process_alive(pid):
    """Whether `pid` runs; a zombie, whose parent has not yet waited for it, has ended."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def write_script(folder, name, body):
    path = os.path.join(folder, name)
    with open(path, "w", encoding="utf-8") as out:
        out.write(body)
    os.chmod(path, 0o700)
    return path


def read_text(path):
    try:
        with open(path, encoding="utf-8") as source:
            return source.read()
    except OSError:
        return ""


def table_rows(table):
    """The rows of a list as a screen reader reads them: its table's cells, row by row."""
    try:
        cells = table.queryTable()
        return [[cells.getAccessibleAt(row, column).name for column in range(cells.nColumns)]
                for row in range(cells.nRows)]
    except Exception:  # the list changed while it was read
        return []


def do_named_action(node, name):
    actions = node.queryAction()
    for index in range(actions.nActions):
        if actions.getName(index) == name:
            actions.doAction(index)
            return True
    return False


def unnamed_controls(window):
    """The controls shown that a screen reader could not name."""
    return [f"a {node.getRoleName()} has no accessible name" for node in window.matching(
        lambda n: n.getRoleName() in ("push button", "tree", "combo box", "text", "page tab",
                                      "dialog", "check box") and
        window.showing(n) and not n.name)]


def check_runs_tab(window, pump, scripts, home, port):
    """The Runs tab through the accessibility tree, with the lock closed throughout. Returns
    what did not hold."""
    pyatspi = window.pyatspi
    failures = []
    tab = wait_until(lambda: window.find("page tab", "Runs", showing=False), 10, "the Runs tab",
                     pump)
    window.press(tab)
    running = wait_until(lambda: window.find("tree", "Runs going on"), 10,
                         "the list of the runs going on", pump)
    recent = wait_until(lambda: window.find("tree", "Last runs"), 10,
                        "the list of the last runs", pump)
    long_path = write_script(scripts, "long.scpt",
                             '#!/bin/sh\necho $$ > "$HOME/long-pid"\nexec sleep 300\n')
    write_script(scripts, "marker.scpt", '#!/bin/sh\nprintf \'%s\\n\' "$@" > "$HOME/marker"\n')

    send_command(port, "long.scpt")
    pid_file = os.path.join(home, "long-pid")
    wait_until(lambda: read_text(pid_file).endswith("\n"), 10, "the long script to start")
    pid = int(read_text(pid_file))

    def long_row():
        for index, row in enumerate(table_rows(running)):
            if row and row[0] == long_path:
                return (index, row)
        return None
    index, row = wait_until(long_row, 10, "the long script in the list of runs going on", pump)
    log(f"going on: {row}")
    if str(pid) not in row:
        failures.append(f"the run's row {row} does not give its process {pid}")

    stop = window.find("push button", "Stop")
    if stop is None:
        raise Failed("no Stop button")
    failures += unnamed_controls(window)
    if stop.getState().contains(pyatspi.STATE_SENSITIVE):
        failures.append("Stop is usable while no run is chosen")
    # Chosen as a screen reader chooses a row: the action of its cell.
    if not do_named_action(running.queryTable().getAccessibleAt(index, 0), "Toggle"):
        raise Failed("the run's cell offers no action to choose it")
    wait_until(lambda: stop.getState().contains(pyatspi.STATE_SENSITIVE), 5,
               "Stop to become usable for the chosen run", pump)
    window.press(stop)
    wait_until(lambda: not process_alive(pid), 10, "the stopped script's process to end")
    wait_until(lambda: long_row() is None, 10, "the stopped run to leave the list", pump)

    def recent_row(path):
        for row in table_rows(recent):
            if len(row) > 2 and row[1] == path:
                return row
        return None
    stopped = wait_until(lambda: recent_row(long_path), 10, "the stopped run in the last runs",
                         pump)
    log(f"last run: {stopped}")
    if not stopped[2].startswith("Stopped on request: "):
        failures.append(f"the stopped run's result is {stopped[2]!r}")

    # Run now: a script of the folder, with arguments, one of them quoted.
    run_now = window.find("push button", "Run now…")
    if run_now is None:
        raise Failed("no Run now… button")
    window.press(run_now)
    wait_until(lambda: window.find("dialog", "Run a Script Now"), 10,
               "the Run now dialog", pump)
    script_text = wait_until(lambda: window.find("text", "Script"), 10, "the script's field",
                             pump)
    script_box = script_text.parent
    offered = [n.name for n in walk(script_box) if n.getRoleName() == "list item"]
    if script_box.getRoleName() != "combo box" or offered != ["long.scpt", "marker.scpt"]:
        failures.append(f"the dialog offers {offered}, not the folder's scripts")
    arguments = window.find("text", "Arguments:")
    if arguments is None:
        raise Failed("no field for the arguments")
    script_text.queryEditableText().setTextContents("marker.scpt")
    arguments.queryEditableText().setTextContents('on "living room"')
    run_button = wait_until(lambda: window.find("push button", "Run"), 5, "the Run button", pump)
    failures += unnamed_controls(window)
    window.press(run_button)
    marker = os.path.join(home, "marker")
    wait_until(lambda: read_text(marker).endswith("\n"), 10, "the chosen script to run")
    if read_text(marker) != "on\nliving room\n":
        failures.append(f"the script ran with {read_text(marker)!r}")
    marker_path = os.path.join(scripts, "marker.scpt")
    ran = wait_until(lambda: recent_row(marker_path), 10, "the run in the last runs", pump)
    if ran[2] != "Succeeded":
        failures.append(f"the run's result is {ran[2]!r}")
    if window.find("dialog", "Run a Script Now") is not None:
        failures.append("the dialog stayed open after the run")
    return failures


def fake_corvane(session, program, arguments):
    corvane = session.start([program, "--listen", "127.0.0.1:0"] + arguments,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    first = corvane.stdout.readline().decode().split()
    if len(first) != 3 or first[0] != "listening":
        raise Failed(f"fake-corvane did not start: {first}")
    return int(first[2])


def run(scenario, preferences, server, corvane_program, policy):
    session = Session()
    held_port = None
    try:
        # The display first: the accessibility registry, which the bus starts, sends the
        # keys and clicks of a test through it.
        display = start_xvfb(session.start)[1]
        bus = start_session_bus(session, display)
        system_bus = start_system_bus(session, policy) if scenario not in LOCKLESS else \
            f"unix:path={session.runtime}/no-system-bus"
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = bus
        import pyatspi
        from gi.repository import GLib

        base = dict(os.environ, HOME=session.home, XDG_RUNTIME_DIR=session.runtime,
                    XDG_CONFIG_HOME=os.path.join(session.home, ".config"),
                    XDG_DATA_HOME=os.path.join(session.home, ".local/share"),
                    XDG_STATE_HOME=os.path.join(session.home, ".local/state"),
                    DBUS_SESSION_BUS_ADDRESS=bus, DBUS_SYSTEM_BUS_ADDRESS=system_bus,
                    LANGUAGE="en", LANG="C.UTF-8")
        base.pop("DISPLAY", None)
        settings = {"BPL_Port": 0, "BPL_RunAtStart": True, "BPL_ScriptsLocation": session.home,
                    "BCV_Host": "127.0.0.1", "BCV_Port": 9}
        expect_alert = None
        if scenario == "killed-service":
            settings["BCV_Port"] = fake_corvane(session, corvane_program, [])
            ready = "Setting new CV status: authenticated."
        elif scenario == "stored-port":
            settings["BPL_Port"] = 99999
            ready = "Setting new server status: stopped."
            expect_alert = ("The listener could not start. The listener port 99999 is not a TCP "
                            "port: ports go from 0 to 65535.")
        elif scenario == "port-in-use":
            held_port = socket.socket()
            held_port.bind(("0.0.0.0", 0))
            held_port.listen(1)
            settings["BPL_Port"] = held_port.getsockname()[1]
            # The service waits at starting and tries again; it does not stop.
            ready = f"Port {settings['BPL_Port']} is held by another program"
        elif scenario == "key-refused":
            settings["BCV_Port"] = fake_corvane(session, corvane_program, ["--auth", "refuse"])
            ready = "Setting new CV status: unauthenticated."
        elif scenario == "runs":
            scripts = os.path.join(session.home, "Scripts")
            os.mkdir(scripts)
            settings["BPL_ScriptsLocation"] = scripts
            ready = "Setting new server status: started."
        else:
            raise Failed(f"no scenario {scenario}")
        settings_file = write_settings(session.home, settings)

        service = session.start([server], env=base, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        service_log = ServerLog(service)
        service_log.wait_for(ready, 20)
        with open(settings_file, "rb") as stored:
            settings_before = stored.read()

        window_environment = dict(base, DISPLAY=display, QT_QPA_PLATFORM="xcb",
                                  QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1")
        # libxkbcommon-x11 reads past a string's end in a way that AddressSanitizer's strict
        # string checks report; the rest of its checks stay on.
        if "ASAN_OPTIONS" in window_environment:
            window_environment["ASAN_OPTIONS"] += ":strict_string_checks=0"
        window_errors = open(os.path.join(session.home, "window-stderr"), "w+")
        # What a screen reader hears: the alerts that begin to show, or change their text while
        # shown. Listened to before the window starts, so that nothing goes unheard.
        announced = []

        def on_showing(event):
            if event.detail1 == 1 and event.source is not None and \
                    event.source.getRoleName() == "alert":
                announced.append(event.source.name)

        def on_name(event):
            if event.source is not None and event.source.getRoleName() == "alert":
                announced.append(event.source.name)

        pyatspi.Registry.registerEventListener(on_showing, "object:state-changed:showing")
        pyatspi.Registry.registerEventListener(on_name, "object:property-change:accessible-name")
        context = GLib.MainContext.default()

        def pump():
            while context.iteration(False):
                pass

        host = session.start([preferences], env=window_environment, stdout=subprocess.DEVNULL,
                             stderr=window_errors)
        application = find_application(pyatspi, host.pid, 30)
        if application is None:
            raise Failed("timed out waiting for pellora-preferences in the accessibility tree")
        window = Window(pyatspi, application)
        window.announced = announced

        def label_showing(text, seconds=15):
            wait_until(lambda: text in window.labels(), seconds, f"the label {text!r}", pump)

        failures = []
        if scenario == "killed-service":
            label_showing("Listener is running")
            label_showing("Signed in at the Corvane")
            # A toggle that is on while locked.
            lock = wait_until(lambda: window.find("check box", "Administrator lock") or
                              window.find("toggle button", "Administrator lock"), 10, "the lock",
                              pump)
            if not lock.getState().contains(pyatspi.STATE_CHECKED):
                failures.append("the lock does not say that it is locked")
            window.press(lock)
            label_showing("Click the lock to prevent further changes.")
            if lock.getState().contains(pyatspi.STATE_CHECKED):
                failures.append("the open lock still says it is locked")
            killed = time.monotonic()
            os.kill(service.pid, signal.SIGKILL)
            label_showing("Service not running", 5)
            seen = time.monotonic() - killed
            log(f"'Service not running' {seen:.2f} s after SIGKILL")
            if seen > 2.0:
                failures.append(f"the end of the service was shown after {seen:.2f} s")
            start = window.find("push button", "Start")
            if start is None or not start.getState().contains(pyatspi.STATE_SENSITIVE):
                failures.append("Start is not usable after the service went")
            else:
                # The window asks the service manager, which has no user instance here; its
                # refusal is an alert with a Retry.
                window.press(start)
                wait_until(lambda: any(a.name.startswith("The Pellora service could not be "
                                                         "started:") for a in window.alerts()),
                           20, "the service manager's refusal", pump)
                if window.find("push button", "Retry") is None:
                    failures.append("no Retry beside the refusal")
        elif scenario == "port-in-use":
            label_showing("Listener is starting…")
        elif scenario == "runs":
            failures += check_runs_tab(window, pump, scripts, session.home,
                                       listening_port(service.pid))
        elif scenario == "key-refused":
            label_showing("Connected, but the Corvane does not accept the gateway key", 20)
            icon = window.find("label", "Corvane link status: warning") or \
                window.find("image", "Corvane link status: warning")
            if icon is None:
                failures.append("the link's symbol does not say warning")
        else:
            wait_until(lambda: any(a.name == expect_alert for a in window.alerts()), 15,
                       f"the alert {expect_alert!r}", pump)

        if scenario == "stored-port":
            field = wait_until(lambda: window.find("text", "Listener port:"), 10,
                               "the listener port field", pump)
            if field.description != PORT_REASON:
                failures.append(f"the port field's description is {field.description!r}")
            if PORT_REASON not in window.labels():
                failures.append("the reason is not shown under the field")
            # Escape closes: the window asks first, and writes nothing.
            window.click(field)
            wait_until(lambda: field.getState().contains(pyatspi.STATE_FOCUSED), 5,
                       "the field to take the focus", pump)
            pyatspi.Registry.generateKeyboardEvent(0xff1b, None, pyatspi.KEY_SYM)

            def asking():
                for alert in window.alerts():
                    if any(n.name == "Go Back" for n in walk(alert)):
                        return alert
                return None
            dialog = wait_until(asking, 10, "the dialog that asks before closing", pump)
            said = " ".join(n.name for n in walk(dialog) if n.getRoleName() == "label")
            if "not valid" not in said or PORT_REASON not in said:
                failures.append(f"the dialog says {said!r}")
            go_back = window.find("push button", "Go Back")
            if window.find("push button", "Discard Changes") is None or go_back is None:
                failures.append("the dialog does not offer to go back or discard")
            else:
                window.press(go_back)
                wait_until(lambda: window.find("push button", "Go Back") is None, 10,
                           "the dialog to close", pump)
            if host.poll() is not None:
                failures.append("the window closed with an invalid entry")
            with open(settings_file, "rb") as stored:
                if stored.read() != settings_before:
                    failures.append("the settings file was written")
            log(f"closing asked: {said!r}")

        # A field's description is the reason (or the note) shown under it, nothing else; a
        # path's tooltip, its whole value, may stand for it.
        shown = window.labels()
        for node in window.matching(
                lambda n: n.getRoleName() in ("text", "password text") and window.showing(n) and
                n.description and n.description not in shown and
                n.description != n.queryText().getText(0, -1)):
            failures.append(f"{node.name} is described by {node.description!r}, which is not "
                            "shown")
        pump()
        failures += window.check_messages()
        log("alerts: " + repr([a.name for a in window.alerts()]))
        log("announced: " + repr(window.announced))
        for failure in failures:
            log("FAIL: " + failure)
        if failures:
            window_errors.seek(0)
            log(window_errors.read()[-3000:])
        return 1 if failures else 0
    except Failed as failure:
        log("FAIL: " + str(failure))
        # What the tree held, for the reader of the failure.
        if "window" in locals():
            for node in window.nodes():
                log(f"  {node.getRoleName()!r} {node.name!r} {node.description!r}")
        return 1
    finally:
        if held_port is not None:
            held_port.close()
        session.close()


def main():
    if len(sys.argv) != 6:
        print(__doc__, file=sys.stderr)
        return 2
    uses_lock = sys.argv[1] not in LOCKLESS
    if uses_lock and os.geteuid() != 0:
        log("skipped: the lock's polkit action is put in place for the run, which needs root")
        return SKIP
    if shutil.which("Xvfb") is None or shutil.which("dbus-daemon") is None or \
            (uses_lock and not os.path.exists("/usr/lib/polkit-1/polkitd")):
        log("skipped: Xvfb, dbus-daemon or polkitd is not installed")
        return SKIP
    # Not imported here: it joins the session bus of the moment, and the run makes its own.
    if importlib.util.find_spec("pyatspi") is None:
        log("skipped: python3-pyatspi is not installed")
        return SKIP
    return run(*sys.argv[1:6])


if __name__ == "__main__":
    sys.exit(main())
