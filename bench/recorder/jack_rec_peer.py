#!/usr/bin/env python3
"""jack_rec recording the channels of the recorder benchmark (bench/recorder/
RecorderBench.cpp): 32 capture channels of a dummy JACK server at 48 kHz in
256-frame periods, written as one 32-bit float file, for the given seconds.
Prints jack_rec's CPU (user + system, from the kernel's accounting of the ended
process, all its threads) per channel as a percentage of one core.

Usage: bench/recorder/jack_rec_peer.py [seconds]   (default 300)
"""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))

from jack_server import JackServer  # noqa: E402

CHANNELS = 32


def main():
    seconds = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    work = tempfile.mkdtemp(prefix="quenlar-jack-rec-", dir=os.environ.get("QUENLAR_BENCH_DIR"))
    try:
        with JackServer(outputs=2, inputs=CHANNELS, rate=48000, period=256) as server:
            ports = ["system:capture_%d" % (i + 1) for i in range(CHANNELS)]
            path = os.path.join(work, "rec.wav")
            proc = subprocess.Popen(["jack_rec", "-f", path, "-d", str(seconds), "-b", "32"] + ports,
                                    env=server.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            _, status, usage = os.wait4(proc.pid, 0)
            proc.returncode = os.waitstatus_to_exitcode(status)
            size = os.path.getsize(path) if os.path.exists(path) else 0
        cpu = usage.ru_utime + usage.ru_stime
        print("jack_rec: %d channels, %d s, exit %d, file %d bytes" % (CHANNELS, seconds, proc.returncode, size))
        print("jack_rec cpu: %.3f s total, %.4f %% of a core per channel" % (cpu, 100.0 * cpu / seconds / CHANNELS))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
