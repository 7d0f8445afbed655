"""Figures of a running process from /proc/<pid>/status."""


def status_bytes(pid, key):
    """A memory line of the process's status ("VmRSS", "VmHWM", ...), in bytes."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no %s for %d" % (key, pid))
