"""What the pane scripts share: the X server they show the window on, and the window's
accessibility tree (AT-SPI) as a screen reader reads it. The caller hands in pyatspi: importing
it joins the session bus of the moment, and a script may make its own bus first."""

import os
import subprocess
import time


def start_xvfb(start=subprocess.Popen):
    """Starts Xvfb on a display of its own choosing through `start`, which takes Popen's
    arguments; returns the process and the display's name."""
    read_end, write_end = os.pipe()
    xvfb = start(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24",
                  "-nolisten", "tcp"], pass_fds=[write_end], stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as display:
        return xvfb, ":" + display.readline().strip()


def find_application(pyatspi, pid, seconds):
    """The application of process `pid` (other programs on the same bus may show windows too),
    or None when it has not appeared within `seconds`."""
    deadline = time.monotonic() + seconds
    while True:
        desktop = pyatspi.Registry.getDesktop(0)
        for index in range(desktop.childCount):
            application = desktop.getChildAtIndex(index)
            if application is not None and application.get_process_id() == pid:
                return application
        if time.monotonic() >= deadline:
            return None
        time.sleep(0.05)


def walk(node, depth=0):
    """Every node under `node`. A node that went away while it was read (a dialog closing) is
    left out, as is everything under it."""
    if node is None or depth > 40:
        return
    try:
        node.getRoleName()
        count = node.childCount
    except Exception:  # the accessibility library reports a vanished object as a GLib error
        return
    yield node
    for index in range(count):
        try:
            child = node.getChildAtIndex(index)
        except Exception:
            continue
        yield from walk(child, depth + 1)
