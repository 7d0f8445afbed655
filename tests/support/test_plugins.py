"""The project's VST3 test plugins for protocol tests: a private HOME whose
~/.vst3 holds only the chosen test bundles, and a plugin database that lists
them (made by probing them in process with make_test_plugin_db)."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from audio_fixtures import write_wav
from quenlar_client import Engine, built_file, child_pids

# Variants that load and run (the others crash, hang, exit or print at load).
GAIN = "QuenlarTestGain"
SYNTH = "QuenlarTestSynth"
DELAY = "QuenlarTestDelay"
SURROUND = "QuenlarTestSurround"
NO_EDITOR = "QuenlarTestNoEditor"
NOISY = "QuenlarTestNoisy"
# A mono-only gain (one input, one output), and one input with two outputs
# (left: the gained input; right: half of it).
MONO_GAIN = "QuenlarTestMonoGain"
MONO_TO_STEREO = "QuenlarTestMonoToStereo"
# The delay with a latency of 46 s at 44.1 kHz, which it reports.
LONG_DELAY = "QuenlarTestLongDelay"
LONG_DELAY_SAMPLES = 2_028_600
# A mono-only delay of 64 samples that reports them as its latency.
MONO_DELAY = "QuenlarTestMonoDelay"
# The sine instrument with a single output channel.
MONO_SYNTH = "QuenlarTestMonoSynth"
# The plugin built on the VST3 interfaces alone (RawGainPlugin.cpp): its bundle,
# and the name its factory lists (in UTF-16 only).
RAW = "QuenlarRawGain"
RAW_NAME = "Quenlar Rå Gain"
# The raw plugin's copy whose parameter sets its latency (normalized value x
# RAW_LOOKAHEAD_MAX samples, rounded), delaying its audio by it at unity gain,
# and which announces each change to the host.
RAW_LOOKAHEAD = "QuenlarRawLookahead"
RAW_LOOKAHEAD_NAME = "Quenlar Rå Lookahead"
RAW_LOOKAHEAD_MAX = 1000
# Debian's zam-plugins, built on another framework (DPF): the folder of their
# VST3 bundles (QUENLAR_TEST_ZAM_DIR may name another). ZamComp is a mono
# compressor; its "Makeup" (key "8") is a gain of 0 to 30 dB, linear in its
# normalised value, and at its defaults (threshold 0 dB, knee 0 dB) it leaves
# a signal below full scale alone.
ZAM_DIR = os.environ.get("QUENLAR_TEST_ZAM_DIR", "/usr/lib/vst3")
ZAM_COMP = "ZamComp"
ZAM_MAKEUP_DB = 30.0
# Variants that fail while probed or loaded.
CRASH_ON_PROBE = "QuenlarTestCrashOnProbe"
HANG_ON_PROBE = "QuenlarTestHangOnProbe"
SILENT_EXIT = "QuenlarTestSilentExit"
# Calls exit(0) (with the C library's exit hooks) when probed; SILENT_EXIT calls _exit(0).
EXIT_ON_PROBE = "QuenlarTestExitOnProbe"

# The directory that QUENLAR_TEST_PLUGIN_CONTROL names holds "<stage>.<action>"
# or "<Variant>.<stage>.<action>" files: stage "load", "prepare" or "block",
# action "crash" (abort) or "stall" (wait while the file exists).
CONTROL_ENV = "QUENLAR_TEST_PLUGIN_CONTROL"


# What the raw gain writes into a silent block: a marker, then these fields in
# order, each divided by its scale.
REPORT_MARKER = -1.0
REPORT_FIELDS = ["tempo", "quarters", "playing", "samples", "barStart", "numerator", "denominator", "recording",
                 "looping", "loopStart", "loopEnd"]
REPORT_SCALES = [1000, 1000, 1, 16777216, 1000, 100, 100, 1, 1, 1000, 1000]


def context_reports(channel, offset=0):
    """The raw gain's reports in a channel: {field: value} with "at", the
    sample (plus `offset`) its block starts at."""
    found = []
    for i, x in enumerate(channel[:len(channel) - len(REPORT_FIELDS)]):
        if x == REPORT_MARKER:
            values = [channel[i + 1 + k] * REPORT_SCALES[k] for k in range(len(REPORT_FIELDS))]
            found.append(dict(zip(REPORT_FIELDS, values), at=i + offset))
    return found


def plugin_dir():
    return built_file("QUENLAR_TEST_PLUGIN_DIR", "test_plugins")


def install(home, variants, folder=None):
    """Links the variants' bundles (from `folder`, else the built test plugins) into
    home/.vst3; returns their paths there."""
    vst3 = os.path.join(home, ".vst3")
    os.makedirs(vst3, exist_ok=True)
    paths = []
    for variant in variants:
        path = os.path.join(vst3, variant + ".vst3")
        if not os.path.lexists(path):
            os.symlink(os.path.join(folder or plugin_dir(), variant + ".vst3"), path)
        paths.append(path)
    return paths


def zam_installed(*names):
    """Whether the named zam-plugins are installed."""
    return all(os.path.isdir(os.path.join(ZAM_DIR, name + ".vst3")) for name in names)


def needs_zam(*names):
    """Skips a test class or test unless the named zam-plugins are installed."""
    return unittest.skipUnless(zam_installed(*names), "zam-plugins not installed")


def make_database(db_path, bundles):
    """Writes a plugin database listing the plugins of `bundles`; returns
    {plugin name: description} of what it lists."""
    tool = built_file("QUENLAR_MAKE_TEST_PLUGIN_DB", "tests", "plugins", "make_test_plugin_db")
    subprocess.run([tool, db_path] + list(bundles), check=True, stdout=subprocess.DEVNULL)
    with open(db_path, "rb") as f:
        return {p["name"]: p for p in json.loads(f.read())["plugins"]}


# JUCE's memory-block base64 alphabet: 6 bits a character, least significant first.
MEMORY_BLOCK_ALPHABET = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"


def memory_block_text(data):
    """`data` in the text form a plugin state is written in (its byte count, a point, the bits):
    every three bytes, least significant first, give four characters; the last group as many as
    its bits need."""
    chars = []
    for start in range(0, len(data), 3):
        group = data[start:start + 3]
        bits = int.from_bytes(group, "little")
        chars.extend(MEMORY_BLOCK_ALPHABET[(bits >> (6 * i)) & 63] for i in range((len(group) * 8 + 5) // 6))
    return "%d.%s" % (len(data), "".join(chars))


def memory_block_bytes(text):
    """The bytes of a text in the form memory_block_text writes."""
    count, chars = text.split(".", 1)
    bits = 0
    for i, ch in enumerate(chars):
        bits |= MEMORY_BLOCK_ALPHABET.index(ch) << (6 * i)
    return bits.to_bytes((6 * len(chars) + 7) // 8, "little")[:int(count)]


def empty_plugin_state():
    """A plugin state that sets nothing: JUCE's binary XML form ("VC2!", the text's length with
    its NUL, the text) of an empty VST3 state, in the text form states are written in."""
    xml = b'<?xml version="1.0" encoding="UTF-8"?>\n<VST3PluginState/>\0'
    return memory_block_text(b"VC2!" + len(xml).to_bytes(4, "little") + xml)

class PluginHomeTest(unittest.TestCase):
    """Tests sharing a private HOME that holds the VARIANTS' bundles, a database
    listing them (cls.db; cls.plugins by name) and a control folder (cls.control)
    that every test leaves empty. Every test starts from the database as made
    here, whatever a scan in an earlier test wrote to it. ZAM names zam-plugins
    to hold and list as well (see needs_zam)."""
    VARIANTS = []
    ZAM = []

    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="qnl-%s-" % cls.__name__)
        cls.db = os.path.join(cls.home, "plugins.json")
        cls.plugins = make_database(cls.db, install(cls.home, cls.VARIANTS) + install(cls.home, cls.ZAM, ZAM_DIR))
        cls.made_db = cls.db + ".made"
        shutil.copyfile(cls.db, cls.made_db)
        cls.control = os.path.join(cls.home, "control")
        os.makedirs(cls.control)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.home, True)

    def setUp(self):
        shutil.copyfile(self.made_db, self.db)

    def tearDown(self):
        for name in os.listdir(self.control):
            os.remove(os.path.join(self.control, name))

    def plugin(self, name):
        """The insert or instrument type of a test plugin."""
        return "plugin:" + self.plugins[name]["identifier"]

    def plugin_engine(self, **env):
        """An engine in test mode that knows the database; env adds to or (None) removes settings."""
        base = {"QUENLAR_TEST_MODE": "1", "HOME": self.home, "QUENLAR_PLUGIN_DB": self.db,
                "QUENLAR_CACHE_DIR": os.path.join(self.home, "cache"), CONTROL_ENV: self.control}
        base.update(env)
        return Engine(env=base)

    def insert_state(self, e, insert_id="g"):
        return e.result("session.getInsertState", {"insertId": insert_id})

    def heard_peak(self, e):
        """The output peak of the session played from its start (test pump, no device)."""
        e.result("transport.locate", {"positionSamples": 0})
        e.result("transport.play")
        try:
            return max(e.result("audio.testPump", {"blocks": 8})["channelPeaks"])
        finally:
            e.result("transport.stop")

    def save_and_load_fresh(self, e, sandbox):
        """Saves the session and loads it into a new engine of the test's
        engine(sandbox), which is returned (entered, left at the test's end)."""
        path = os.path.join(self.home, "saved.qnl")
        e.result("session.save", {"path": path})
        fresh = self.engine(sandbox).__enter__()
        self.addCleanup(fresh.__exit__, None, None, None)
        self.assertEqual(fresh.result("session.load", {"path": path})["tracks"][0]["inserts"][0]["missing"], False)
        return fresh

    def fresh_dir(self, name="work"):
        """An empty folder `name` in the private HOME, emptied first if an earlier test left it."""
        path = os.path.join(self.home, name)
        shutil.rmtree(path, True)
        os.makedirs(path)
        return path


def offline_host(pid):
    """Whether the plugin host was started for offline work ("--offline" among its arguments).
    A host caught in its exec shows its new name a moment before its arguments: an empty
    argument list is read again (a zombie's stays empty)."""
    deadline = time.monotonic() + 2
    try:
        while True:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                args = f.read()
            if args or ended(pid) or time.monotonic() > deadline:
                return b"--offline" in args.split(b"\0")
            time.sleep(0.002)
    except OSError:
        return False


def host_pids(engine, kind="live"):
    """The plugin host processes the engine started (its children of that name)
    that still run: those of live instances ("live"), those started for offline
    work, warm or readied ahead of renders ("offline"), or both ("all"). A host
    that has ended (one the engine is shutting down, not yet reaped) is none of
    them: its arguments are gone, so it cannot be told apart."""
    pids = []
    for pid in child_pids(engine.proc.pid):
        try:
            with open("/proc/%d/comm" % pid) as f:
                if f.read().strip().startswith("quenlar-plugin") and (
                        kind == "all" or offline_host(pid) == (kind == "offline")) and not ended(pid):
                    pids.append(pid)
        except OSError:
            pass
    return pids


def ended(pid):
    """Whether the process is gone or only a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def stop(pid, limit=10.0):
    """Stops the process (one of the test's own, by pid) and returns once every
    one of its threads has stopped (a SIGSTOP reaches the threads one after the
    other); fails after `limit` seconds, or at once when the process has ended."""
    os.kill(pid, signal.SIGSTOP)
    deadline = time.monotonic() + limit
    while True:
        states = []
        try:
            tasks = os.listdir("/proc/%d/task" % pid)
        except OSError:
            tasks = []
        for task in tasks:
            try:
                with open("/proc/%d/task/%s/stat" % (pid, task)) as f:
                    states.append(f.read().rsplit(")", 1)[1].split()[0])
            except OSError:
                pass
        if not states or ended(pid):
            raise AssertionError("process %d ended before it stopped" % pid)
        if all(state in "Tt" for state in states):
            return
        if time.monotonic() > deadline:
            raise AssertionError("process %d did not stop" % pid)
        time.sleep(0.005)


def kill_ended(pids, limit=10.0):
    """Kills the processes (the test's own, by pid) and returns once each has
    ended; fails after `limit` seconds."""
    for pid in pids:
        os.kill(pid, signal.SIGKILL)
    deadline = time.monotonic() + limit
    while not all(ended(pid) for pid in pids):
        if time.monotonic() > deadline:
            raise AssertionError("processes %r did not end" % (pids,))
        time.sleep(0.01)


class DcHomeTest(PluginHomeTest):
    """A PluginHomeTest whose HOME also holds cls.dc: a mono float WAV of DC_LEVEL at
    DC_RATE for DC_FRAMES frames, for tests that read a plugin's gain off a steady level."""
    DC_RATE = 44100
    DC_LEVEL = 0.5
    DC_FRAMES = 44100 * 60

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.dc = os.path.join(cls.home, "dc.wav")
        write_wav(cls.dc, cls.DC_RATE, [[cls.DC_LEVEL] * cls.DC_FRAMES], float32=True)

    def meters(self, e, count):
        """The master's output peak in each of the next `count` "audio.meters" events."""
        e.events = [m for m in e.events if m.get("event") != "audio.meters"]
        return [max(e.wait_event("audio.meters", 60)["data"]["outPeak"]) for _ in range(count)]
