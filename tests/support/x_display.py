"""A private X server for tests that open windows, and what X says of a window."""

import os
import re
import select
import subprocess

SCREEN = (1600, 900)


# Private servers take displays from :64 up. Display :0 stays clear: a JUCE
# program started without DISPLAY connects to ":0.0", so the plugin hosts of
# every test running beside would join a private server there and end when
# that server stops.
DISPLAYS = range(64, 128)


def _try_xvfb(number):
    """An Xvfb on display `number`, or None when it cannot take that display."""
    read_end, write_end = os.pipe()
    proc = subprocess.Popen(["Xvfb", ":%d" % number, "-displayfd", str(write_end), "-nolisten", "tcp", "-screen",
                             "0", "%dx%dx24" % SCREEN], pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    os.close(write_end)
    written = b""
    try:
        while not written.endswith(b"\n"):
            ready, _, _ = select.select([read_end], [], [], 20)
            chunk = os.read(read_end, 16) if ready else b""
            if not chunk:
                proc.kill()
                proc.wait()
                return None
            written += chunk
    finally:
        os.close(read_end)
    return proc


def start_xvfb():
    """A private X server; returns (process, display name). Stopped by the caller, by pid."""
    for number in DISPLAYS:
        proc = _try_xvfb(number)
        if proc is not None:
            return proc, ":%d" % number
    raise RuntimeError("Xvfb did not start")


def stop_xvfb(proc):
    """Stops a server of start_xvfb's: asked to end, then killed should it still
    be closing down after a while (a loaded machine can hold it that long)."""
    proc.terminate()
    try:
        proc.wait(30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def viewable_windows(display, name):
    """(x, y, width, height) of each viewable top-level window titled `name`."""
    tree = subprocess.run(["xwininfo", "-display", display, "-root", "-children"], check=True,
                          capture_output=True, text=True).stdout
    found = []
    for window_id in re.findall(r'^\s+(0x[0-9a-f]+) "%s"' % re.escape(name), tree, re.M):
        info = subprocess.run(["xwininfo", "-display", display, "-id", window_id], check=True,
                              capture_output=True, text=True).stdout
        if "Map State: IsViewable" not in info:
            continue
        field = lambda key: int(re.search(r"%s:\s+(-?\d+)" % key, info).group(1))
        found.append((field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"),
                      field("Height")))
    return found
