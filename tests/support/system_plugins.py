"""The machine's own VST3 folders hidden from an engine, for tests that
expect a scan to find just the plugins they installed (a scan also searches
the folders every user shares)."""

import os

SYSTEM_VST3_FOLDERS = ["/usr/lib/vst3", "/usr/local/lib/vst3"]


def hiding_system_plugins():
    """A command prefix that execs the engine in a mount namespace of its own,
    in which each of the machine's VST3 folders that holds anything is an
    empty folder; () when none holds anything."""
    full = [folder for folder in SYSTEM_VST3_FOLDERS if os.path.isdir(folder) and os.listdir(folder)]
    if not full:
        return ()
    mounts = " && ".join(f"mount -t tmpfs -o size=64k,mode=0755 none {folder}" for folder in full)
    # Another user than root maps itself to root in a user namespace of its own first.
    user = () if os.geteuid() == 0 else ("--map-root-user",)
    return ("unshare", "--mount", "--propagation", "private", *user, "sh", "-c", mounts + ' && exec "$@"', "sh")
