"""The built-in instruments at the right pitch, through a real device: six
instrument tracks play one note each, one after the other, into a private dummy
JACK server; jack_rec records the engine's output, and each note's stretch is
measured with a Hann-windowed DFT that looks for the strongest component within
four semitones of the expected frequency."""

import cmath
import math
import threading
import time
import unittest

from jack_server import JackServer
from quenlar_client import Engine

RATE = 44100


def sec(s):
    return int(round(s * RATE))


def midi_hz(note):
    return 440.0 * 2 ** ((note - 69) / 12)


# The pluck's string loop is floor(rate / f) samples long and its averaging
# filter adds half a sample: it sounds at rate / (P - 0.5).
PLUCK_60 = RATE / (RATE // midi_hz(60) - 0.5)

# instrument, note, note start and end (s), analysed stretch (s), components that
# must be there (Hz), frequencies that must stay quiet (Hz).
PLAN = [
    ("synth", 69, (0.0, 0.5), (0.10, 0.45), [440.0], [220.0]),
    ("keys", 64, (0.7, 1.2), (0.75, 1.15), [midi_hz(64)], [midi_hz(64) / 2]),
    # The bass's sine sub sounds an octave below the note.
    ("bass", 45, (1.4, 2.0), (1.50, 1.95), [110.0, 55.0], [27.5]),
    ("pluck", 60, (2.2, 2.8), (2.22, 2.60), [PLUCK_60], [PLUCK_60 / 2]),
    # Note 72 is a plain tone of the drum kit: 400 Hz plus 60 Hz per semitone above C.
    ("drumkit", 72, (3.0, 3.3), (3.00, 3.20), [400.0], [200.0]),
    # The pad's 800 ms attack: measured late in the note.
    ("pad", 57, (3.5, 5.0), (4.30, 4.95), [220.0], [110.0]),
]
END = 5.2


def amplitude(x, f):
    """Amplitude of the component at f Hz in x (Hann window, one DFT bin by Goertzel)."""
    n = len(x)
    w = 2 * math.pi * f / RATE
    coeff = 2 * math.cos(w)
    s1 = s2 = 0.0
    for k, v in enumerate(x):
        s0 = v * (0.5 - 0.5 * math.cos(2 * math.pi * k / (n - 1))) + coeff * s1 - s2
        s2, s1 = s1, s0
    return 2 * abs(s1 - cmath.exp(-1j * w) * s2) / (n / 2)


def strongest_near(x, f):
    """(frequency, amplitude) of the strongest component within four semitones of f."""
    def best(lo, hi, step):
        grid, g = [], lo
        while g <= hi:
            grid.append(g)
            g *= 1 + step
        return max(((g, amplitude(x, g)) for g in grid), key=lambda p: p[1])

    coarse, _ = best(f * 2 ** (-4 / 12), f * 2 ** (4 / 12), 0.004)
    return best(coarse * 0.995, coarse * 1.005, 0.0004)


class InstrumentPitchTest(unittest.TestCase):
    def test_each_instrument_sounds_its_note(self):
        server = JackServer(outputs=2, sync=True)
        self.addCleanup(server.stop)
        e = Engine(env=server.engine_env(QUENLAR_TEST_MODE="1"))
        self.addCleanup(e.close)
        for instrument, note, (on, off), _, _, _ in PLAN:
            e.result("session.addTrack", {"instrument": instrument, "midiClip": {
                "timelineStartSample": 0, "lengthSamples": sec(END),
                "notes": [{"startSample": sec(on), "lengthSamples": sec(off - on), "pitch": note, "velocity": 110}]}})
        e.result("audio.start")
        ports = sorted((p for p in server.ports() if ":out_" in p and not p.startswith("system:")),
                       key=lambda p: int(p.rsplit("_", 1)[1]))[:1]

        recording = {}
        recorder = threading.Thread(target=lambda: recording.update(take=server.record(ports, END + 1.5)))
        recorder.start()
        for _ in range(200):
            if any(not c.startswith("system:") for c in server.connections().get(ports[0], [])):
                break
            time.sleep(0.05)
        e.result("transport.play")
        recorder.join()
        # Stopping the device also reads the meter events queued meanwhile, so that
        # the engine is never left blocked on a full pipe.
        e.result("audio.stop")
        (left,) = recording["take"]

        # The synth's note starts the timeline: its first sample is a sine at phase 0,
        # so the first one that is not 0 is the second of the playback.
        start = next(k for k, v in enumerate(left) if v != 0.0) - 1
        self.assertGreater(start, 0, "the recorder started after the playback")
        self.assertGreaterEqual(len(left), start + sec(END))
        for instrument, note, _, (a, b), present, quiet in PLAN:
            with self.subTest(instrument=instrument, note=note):
                x = left[start + sec(a):start + sec(b)]
                level = max(abs(v) for v in x)
                self.assertGreater(level, 0.01)
                # A note a semitone off is found about 6 % away; an octave too high leaves
                # almost nothing near f; an octave too low sounds at a quiet frequency.
                for f in present:
                    found, amp = strongest_near(x, f)
                    self.assertLess(abs(found / f - 1), 0.004, "%s: %.2f Hz, not %.2f Hz" % (instrument, found, f))
                    self.assertGreater(amp, 0.05 * level)
                for f in quiet:
                    self.assertLess(amplitude(x, f), 0.05 * level, "%s sounds at %.2f Hz" % (instrument, f))


if __name__ == "__main__":
    unittest.main()
