#!/usr/bin/env python3
"""The administrator lock opened as a real non-root administrator does it.

A test user in the sudo group with a known password clicks the lock (lock-probe, run as that
user); pkttyagent, the terminal's authentication agent, runs for that process in a
pseudo-terminal; the password is typed there; the lock opens.

polkit's setuid helper (polkit-agent-helper-1), which checks the password, ignores
DBUS_SYSTEM_BUS_ADDRESS, as setuid programs must, and reports to polkitd on the standard
system bus socket /run/dbus/system_bus_socket. So the run happens in a private mount namespace
in which /run/dbus is a temporary folder holding a private system bus with polkitd: nothing of
the machine's own bus is seen or touched. Needs root (a user is added and removed again).

Usage: unlock_with_agent.py LOCK_PROBE POLICY_FILE     exit 0 pass, 1 fail, 77 skipped
"""

import os
import pty
import pwd
import re
import secrets
import select
import shutil
import subprocess
import sys
import tempfile
import termios
import time

SKIP = 77
ACTIONS = "/usr/share/polkit-1/actions"


def log(text):
    print(text, flush=True)


def private_system_bus_config(folder):
    """The machine's system bus configuration without what only the real bus does."""
    with open("/usr/share/dbus-1/system.conf", encoding="utf-8") as source:
        config = source.read()
    for pattern in (r"<user>[^<]*</user>", r"<fork\s*/>", r"<standard_system_servicedirs\s*/>",
                    r"<servicehelper>[^<]*</servicehelper>", r"<pidfile>[^<]*</pidfile>",
                    r"<syslog\s*/>", r"<include [^>]*>[^<]*</include>",
                    r"<includedir>/etc[^<]*</includedir>"):
        config = re.sub(pattern, "", config)
    config = re.sub(r"<listen>[^<]*</listen>",
                    "<listen>unix:path=/run/dbus/system_bus_socket</listen>", config)
    config = config.replace("<includedir>system.d</includedir>",
                            "<includedir>/usr/share/dbus-1/system.d</includedir>")
    path = os.path.join(folder, "system.conf")
    with open(path, "w", encoding="utf-8") as target:
        target.write(config)
    return path


def read_until(fd, needle, seconds):
    """What the pseudo-terminal shows until `needle` appears, at most `seconds`."""
    seen = b""
    deadline = time.monotonic() + seconds
    while needle not in seen and time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
    return seen


def wait_for_echo_off(fd, seconds):
    """True once the agent has turned the terminal's echo off, at most `seconds`.

    The agent shows its prompt first and then turns echo off with TCSAFLUSH, which throws away
    whatever was typed in between; so the password waits for the echo to go. The master end
    reads the terminal's own settings."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not termios.tcgetattr(fd)[3] & termios.ECHO:
            return True
        time.sleep(0.02)
    return False


def as_user(account):
    return ["setpriv", f"--reuid={account.pw_uid}", f"--regid={account.pw_gid}", "--init-groups"]


def run_inside(probe, policy, user, password):
    """In the private mount namespace: bus, polkitd, the probe and the agent."""
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    bus_folder = tempfile.mkdtemp(prefix="pellora-system-bus-")
    os.chmod(bus_folder, 0o755)  # polkitd drops to its own user and must reach the socket
    os.makedirs("/run/dbus", exist_ok=True)
    subprocess.run(["mount", "--bind", bus_folder, "/run/dbus"], check=True)
    config = private_system_bus_config(bus_folder)
    bus = subprocess.Popen(["dbus-daemon", "--config-file", config, "--nofork", "--print-address"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    address = bus.stdout.readline().decode().strip()
    environment = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address, QT_QPA_PLATFORM="offscreen",
                       HOME="/nonexistent")
    environment.pop("XDG_RUNTIME_DIR", None)
    action = os.path.join(ACTIONS, f"pellora-test-agent-{os.getpid()}.policy")
    polkit = probe_process = agent = None
    account = pwd.getpwnam(user)
    try:
        polkit = subprocess.Popen(["/usr/lib/polkit-1/polkitd", "--no-debug"], env=environment,
                                  stdout=subprocess.DEVNULL)
        shutil.copyfile(policy, action)
        name_up = ["dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus",
                   "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                   "string:org.freedesktop.PolicyKit1"]
        for _ in range(100):
            answer = subprocess.run(name_up, env=environment, capture_output=True, text=True)
            if "boolean true" in answer.stdout:
                break
            time.sleep(0.1)
        else:
            log("polkitd did not come up")
            return 1

        probe_process = subprocess.Popen(as_user(account) + [probe, "--wait-for-line"],
                                         env=environment, stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE)
        first = probe_process.stdout.readline().decode().split()
        if len(first) != 2 or first[0] != "pid":
            log(f"lock-probe did not start: {first}")
            return 1
        # pkttyagent closes the notify descriptor once polkitd has its registration.
        registered, notify = os.pipe()
        os.set_inheritable(notify, True)
        agent, terminal = pty.fork()
        if agent == 0:
            os.close(registered)
            os.execvpe("setpriv", as_user(account) + [
                "pkttyagent", "--process", first[1], "--notify-fd", str(notify)], environment)
        os.close(notify)
        ready, _, _ = select.select([registered], [], [], 10)
        if not ready or os.read(registered, 1) != b"":
            log("pkttyagent did not register")
            return 1

        probe_process.stdin.write(b"click\n")
        probe_process.stdin.flush()
        prompt = read_until(terminal, b"Password:", 15)
        if b"Password:" not in prompt:
            log(f"pkttyagent asked no password: {prompt!r}")
            return 1
        if not wait_for_echo_off(terminal, 15):
            log("pkttyagent never turned the echo off to read the password")
            return 1
        os.write(terminal, password.encode() + b"\n")
        shown = probe_process.communicate(timeout=30)[0].decode()
        log(f"the lock shows:\n{shown}")
        if "state unlocked" not in shown or not re.search(r"^problem $", shown, re.M):
            log("the lock did not open")
            return 1
        log("the lock opened after the administrator typed the password")
        return 0
    finally:
        for process in (probe_process, polkit, bus):
            if process is not None and process.poll() is None:
                process.terminate()
                process.wait(timeout=10)
        if agent:
            try:
                os.kill(agent, 15)
                os.waitpid(agent, 0)
            except (ProcessLookupError, ChildProcessError):
                pass
        if os.path.exists(action):
            os.remove(action)
        subprocess.run(["umount", "/run/dbus"], check=False)
        shutil.rmtree(bus_folder, ignore_errors=True)


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--inside":
        # The password comes through the environment, not the command line that others see.
        return run_inside(*sys.argv[2:5], os.environ.pop("PELLORA_TEST_PASSWORD"))
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    probe, policy = sys.argv[1:3]
    if os.geteuid() != 0:
        log("skipped: a test user and a private mount namespace need root")
        return SKIP
    for tool in ("unshare", "useradd", "userdel", "chpasswd", "pkttyagent", "setpriv",
                 "dbus-daemon", "dbus-send", "/usr/lib/polkit-1/polkitd"):
        if shutil.which(tool) is None:
            log(f"skipped: {tool} is not installed")
            return SKIP
    user = f"pellora-t{os.getpid()}"
    password = "Pw-" + secrets.token_hex(8)
    subprocess.run(["useradd", "--no-create-home", "--no-user-group", "--groups", "sudo",
                    "--shell", "/usr/sbin/nologin", user], check=True)
    try:
        subprocess.run(["chpasswd"], input=f"{user}:{password}\n", text=True, check=True)
        inside = subprocess.run(["unshare", "--mount", sys.executable, os.path.abspath(__file__),
                                 "--inside", probe, policy, user],
                                env=dict(os.environ, PELLORA_TEST_PASSWORD=password), timeout=120)
        return inside.returncode
    finally:
        subprocess.run(["userdel", user], check=False)


if __name__ == "__main__":
    sys.exit(main())
