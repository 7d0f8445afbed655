"""Reading a plugin never disturbs what the device plays, through the real
binary with a JACK server, in process and sandboxed. While JACK records the
engine's output, the front end reads an insert's state 30 times a second
("session.getInsertState", as a front end polls meters) and saves the project
in a loop between the reads. The recording must be exactly what the session
plays undisturbed:
- an effect over a sawtooth clip whose every sample says where in the clip it
  lies (the raw gain at 0.25, a gain of 0.5; and another framework's plugin,
  DPF's ZamComp when zam-plugins are installed, its "Makeup" at 6 dB): each
  recorded sample is the clip's sample that follows the one before, at the
  effect's gain, so a block passed through unprocessed (the clip at full
  level) or one missing shows;
- an instrument (the test synth, with the JUCE test gain at unity after it) playing
  short notes with rests between: every note sounds from its first sample to
  its last and every rest is silent, so a note-on or note-off lost with a
  block, or a block of a note passed through, shows.
The server runs synchronously, so a late block delays the graph rather than
losing a cycle: what is checked is the audio itself, never the time taken. The
recorder holds the whole take in memory, so it loses no sample however late
the machine runs it, and it reports the cycles that came more than a second
after the one before. A device's stream does not survive such a gap, and to
the engine a processing thread held up that long looks as if blocks had
stopped coming (a read then hands changes over itself); what the engine played
in such a cycle is the machine's doing and is not held against it (an
instrument: the note that spans it)."""

import math
import os
import time
import unittest

import test_plugins as tp
from audio_fixtures import audio_clip, write_project, write_wav
from jack_server import JackServer

RATE = 44100
PERIOD = 256  # the server's cycle
SECONDS = 8  # recorded
CLIP = (SECONDS + 12) * RATE  # longer than the recording and the time it takes to start
TEETH = 1000  # the sawtooth's samples are (k % TEETH + 1) / 2048: exact in floats, never 0
NOTE_EVERY = RATE // 4  # a note starts every quarter of a second (the first after one period)
NOTE_LENGTH = RATE // 8
NOTE_PITCH = 81  # 880 Hz: a period of about 50 samples, so each window of 64 holds a peak
WINDOW = 64
MODES = {"in process": "0", "sandboxed": None}
POLLS_PER_SECOND = 30
# The effects, each over the sawtooth: its plugin, its settings, the gain they
# give (the plugin's definition) and how near that each sample must be (a
# fraction of the sample; the raw gain's halving is exact in floats).
MAKEUP = 0.2
EFFECTS = {"raw gain": (tp.RAW_NAME, {"0": 0.25}, 0.5, 0.0),
           "ZamComp": (tp.ZAM_COMP, {"8": MAKEUP}, 10 ** (tp.ZAM_MAKEUP_DB * MAKEUP / 20), 1e-5)}


def engine_ports(server):
    """The engine's JACK output ports, in channel order."""
    outs = [p for p in server.ports() if ":out_" in p and not p.startswith("system:")]
    return sorted(outs, key=lambda p: int(p.rsplit("_", 1)[1]))


def first_sound(channels):
    """The first sample at which every channel has sounded: where the playback starts in the recording."""
    return max(next(i for i, v in enumerate(ch) if v != 0.0) for ch in channels)


class ReadsDuringPlaybackTest(tp.PluginHomeTest):
    VARIANTS = [tp.RAW, tp.SYNTH, tp.GAIN]
    ZAM = [tp.ZAM_COMP] if tp.zam_installed(tp.ZAM_COMP) else []

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.saw = os.path.join(cls.home, "saw.wav")
        write_wav(cls.saw, RATE, [[(k % TEETH + 1) / 2048 for k in range(CLIP)]], float32=True)

    def play_while_reading(self, sandbox, setup):
        """Records the engine's output while the insert that setup(engine) made
        and returned the id of is read and the project saved; returns the channels."""
        # The server ends with its recording: a test holds one of the few a machine runs at a time.
        with JackServer(outputs=2, sync=True, period=PERIOD) as server, \
                self.plugin_engine(QUENLAR_PLUGIN_ASYNC_LOAD="0", QUENLAR_PLUGIN_SANDBOX=sandbox,
                                   **server.engine_env()) as e:
            insert = setup(e)
            self.assertFalse(e.result("session.getInsertState", {"insertId": insert}).get("missing", False))
            # On a loaded machine the JACK server can take long to let a client in.
            e.result("audio.start", timeout=180)
            take = server.take(engine_ports(server)[:2], SECONDS)
            e.result("transport.play")
            saved = os.path.join(self.home, "saved.qnl")
            reads = saves = 0
            next_read = time.monotonic()
            while take.running():
                if time.monotonic() >= next_read:
                    e.result("session.getInsertState", {"insertId": insert}, timeout=60)
                    reads += 1
                    next_read += 1.0 / POLLS_PER_SECOND
                else:
                    e.result("session.save", {"path": saved}, timeout=60)
                    saves += 1
            channels = take.finish()
            e.result("transport.stop")
            e.result("audio.stop")
        # What was recorded is all the engine played: the server passed over no cycle.
        self.assertEqual(take.skipped, 0)
        unfinite = [(side, i) for side, channel in enumerate(channels) for i, v in enumerate(channel)
                    if not math.isfinite(v)]
        self.assertEqual(unfinite[:5], [], "%d samples are not finite" % len(unfinite))
        # The reads and saves went on all along the recording.
        self.assertGreaterEqual(reads, POLLS_PER_SECOND * SECONDS // 2)
        self.assertGreater(saves, SECONDS)
        self.take = take
        return channels

    def held_up(self, start, end):
        """Whether a cycle that came more than a second after the one before began in [start, end) of the
        last recording, or began before start and reached it."""
        return any(at < end and start < at + PERIOD for at, _ in self.take.stalls)

    def server_said(self):
        """What the server did during the last recording, for a failure's message."""
        return ("; the server reported %d cycles late, the longest %.3f s from the one before, %d after a second"
                % (self.take.xruns, self.take.longest, len(self.take.stalls)))

    def saw_through(self, plugin, params):
        """A set-up: the sawtooth clip through insert "g" of `plugin` at `params`."""
        def load(e):
            path = os.path.join(self.home, "project.qnl")
            write_project(path, [{"id": "t", "clips": [audio_clip("c", self.saw, 0, CLIP)],
                                  "inserts": [{"id": "g", "type": self.plugin(plugin), "params": params}]}])
            e.result("session.load", {"path": path})
            return "g"
        return load

    def test_an_effect_plays_every_block_while_it_is_read(self):
        for effect, (plugin, params, gain, near) in EFFECTS.items():
            for mode, sandbox in MODES.items():
                with self.subTest(effect=effect, mode=mode):
                    if plugin not in self.plugins:
                        self.skipTest("zam-plugins not installed")
                    channels = self.play_while_reading(sandbox, self.saw_through(plugin, params))
                    # Past the play's fade-in, the phase of the saw is read from one sample.
                    start = first_sound(channels) + 1024
                    self.assertLess(start, RATE * SECONDS // 2, "the recording holds too little of the playback")
                    phase = round(channels[0][start] / gain * 2048) - 1
                    wrong = []
                    for side, channel in enumerate(channels):
                        for i in range(start, len(channel)):
                            expected = ((phase + i - start) % TEETH + 1) / 2048 * gain
                            if not abs(channel[i] - expected) <= near * expected and not self.held_up(i, i + 1):
                                wrong.append((side, i, channel[i], expected))
                    self.assertEqual(wrong[:5], [], "%d samples differ from the clip at the effect's gain%s"
                                     % (len(wrong), self.server_said()))

    def test_an_instrument_plays_every_note_while_it_is_read(self):
        notes = [{"startSample": k * NOTE_EVERY, "lengthSamples": NOTE_LENGTH, "pitch": NOTE_PITCH, "velocity": 127}
                 for k in range(1, CLIP // NOTE_EVERY)]

        def add_synth(e):
            track = e.result("session.addTrack", {"name": "synth", "instrument": self.plugin(tp.SYNTH),
                                                  "midiClip": {"timelineStartSample": 0, "lengthSamples": CLIP,
                                                               "notes": notes}})
            return e.result("session.addInsert", {"ownerId": track["trackId"], "type": self.plugin(tp.GAIN)})["insertId"]

        for mode, sandbox in MODES.items():
            with self.subTest(mode):
                channels = self.play_while_reading(sandbox, add_synth)
                # A note's first sample is sin(0) = 0: the first sound is its second.
                first = first_sound(channels) - 1
                faults = []
                for side, channel in enumerate(channels):
                    for on in range(first, len(channel) - NOTE_EVERY, NOTE_EVERY):
                        if self.held_up(on, on + NOTE_EVERY + 1):
                            continue
                        off = on + NOTE_LENGTH
                        for w in range(on + 1, off - WINDOW, WINDOW):
                            if max(abs(v) for v in channel[w:w + WINDOW]) < 0.01:
                                faults.append((side, "silent in the note at", on, w))
                                break
                        if any(v != 0.0 for v in channel[off:on + NOTE_EVERY + 1]):
                            faults.append((side, "sound in the rest after the note at", on))
                self.assertEqual(faults[:5], [], "%d notes or rests are wrong%s"
                                 % (len(faults), self.server_said()))


if __name__ == "__main__":
    unittest.main()
