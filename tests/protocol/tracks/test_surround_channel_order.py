"""The same 3-, 5-, 6- and 8-channel recordings as WAV, FLAC and Ogg Vorbis,
through the real engine, play the same channels: a stereo track the front left
and right (WAV's and FLAC's first two channels), a mono track the mean of all,
in a render and in a stem alike. Ogg Vorbis stores its channels in an order of
its own (3: L C R; 5.1: L C R BL BR LFE; ...), which ffmpeg's encoder writes
and its decoder reads back in WAV's order; the engine must read it so too.

Each channel of the recording is a tone of its own frequency, so the amplitude
of each frequency in a track's output says which channels it plays."""

import math
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from audio_fixtures import float_channels, read_audio_file, run, sine, write_wav  # noqa: E402
from quenlar_client import Engine  # noqa: E402

RATE = 44100
SEGMENT = RATE // 2          # each clip is half a second long
WINDOW = (4410, 4410 + 8820)  # 0.2 s inside a clip, clear of the lossy codec's edges
AMPLITUDE = 0.3
# A tone per channel in WAV's order; the LFE channel (3) low, as Vorbis keeps
# only the low band of an LFE channel. All whole cycles in the window (5 Hz steps).
FREQUENCIES = [200, 300, 400, 60, 500, 600, 700, 800]
# The engine's decode and ffmpeg's of one file differ by float rounding; the
# tones' estimates by far less than this.
TOLERANCE = 0.005


def amplitude(samples, frequency, start, stop):
    """The amplitude of the tone `frequency` in samples[start:stop] (whole cycles)."""
    s = c = 0.0
    for n in range(start, stop):
        angle = 2 * math.pi * frequency * n / RATE
        s += samples[n] * math.sin(angle)
        c += samples[n] * math.cos(angle)
    return 2 * math.hypot(s, c) / (stop - start)


def tones(samples, channels, offset):
    """The amplitude of each channel's tone in samples, in the window of the clip at `offset`."""
    return [amplitude(samples, FREQUENCIES[k], offset + WINDOW[0], offset + WINDOW[1]) for k in range(channels)]


class SurroundChannelOrderTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-surround-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def recordings(self, channels):
        """{format: path} of one recording of `channels` channels (a tone each, in WAV's order)."""
        wav = os.path.join(self.dir, "rec-%d.wav" % channels)
        write_wav(wav, RATE, [sine(FREQUENCIES[k], RATE, SEGMENT, AMPLITUDE) for k in range(channels)],
                  float32=False)
        paths = {"wav": wav}
        for label, codec in (("flac", "flac"), ("ogg", "libvorbis")):
            paths[label] = os.path.join(self.dir, "rec-%d.%s" % (channels, label))
            run("ffmpeg", "-v", "error", "-y", "-i", wav, "-c:a", codec, paths[label])
        return paths

    def ffmpeg_tones(self, path, channels):
        """The tones of each channel of ffmpeg's decode of `path`, each channel checked to hold
        its own tone (the lossy codec moves its amplitude, an LFE channel's most) and no other."""
        decoded = path + ".ffmpeg.wav"
        run("ffmpeg", "-v", "error", "-y", "-i", path, "-c:a", "pcm_f32le", decoded)
        found = [tones(samples, channels, 0) for samples in float_channels(self, decoded)]
        self.assertEqual(len(found), channels)
        for k, got in enumerate(found):
            self.assertGreater(got[k], 0.8 * AMPLITUDE, "ffmpeg's channel %d of %s" % (k, path))
            self.assertLess(max(got[j] for j in range(channels) if j != k), 0.03 * AMPLITUDE,
                            "ffmpeg's channel %d of %s holds another tone" % (k, path))
        return found

    def play(self, e, path, label):
        """A stereo track with the clip at 0 and a mono track with it at SEGMENT: the render of
        both and the stem of each."""
        e.result("session.clear")
        stereo = e.result("session.addTrack", {"name": "stereo", "channels": 2})["trackId"]
        mono = e.result("session.addTrack", {"name": "mono", "channels": 1})["trackId"]
        for track, start in ((stereo, 0), (mono, SEGMENT)):
            added = e.result("session.addClip", {"trackId": track, "filePath": path, "timelineStartSample": start},
                             timeout=120)
            self.assertEqual(added["assetSampleRate"], float(RATE))
        render = os.path.join(self.dir, "render-%s.wav" % label)
        e.result("render.offline", {"outPath": render, "startSample": 0, "lengthSamples": 2 * SEGMENT}, timeout=120)
        stems = os.path.join(self.dir, "stems-%s" % label)
        reply = e.result("render.exportStems", {"outDir": stems, "format": "wav", "bitDepth": 32,
                                                "lengthSamples": 2 * SEGMENT}, timeout=120)
        files = {stem["trackId"]: stem["outPath"] for stem in reply["stems"]}
        return (read_audio_file(render)["channels"], read_audio_file(files[stereo])["channels"],
                read_audio_file(files[mono])["channels"])

    def test_every_format_plays_the_same_speakers(self):
        with Engine(env={"QUENLAR_CACHE_DIR": os.path.join(self.dir, "cache")}) as e:
            for channels in (3, 5, 6, 8):
                for label, path in self.recordings(channels).items():
                    # A stereo track plays front left and right as ffmpeg decodes them; a mono
                    # track every channel, each at 1/n.
                    reference = self.ffmpeg_tones(path, channels)
                    want_left, want_right = reference[0], reference[1]
                    want_mono = [reference[k][k] / channels for k in range(channels)]
                    render, stereo_stem, mono_stem = self.play(e, path, "%d-%s" % (channels, label))
                    for where, stereo_out, mono_out in (("render", render, render), ("stem", stereo_stem, mono_stem)):
                        for side, samples, want_stereo in (("left", 0, want_left), ("right", 1, want_right)):
                            with self.subTest(channels=channels, format=label, output=where, side=side):
                                got = tones(stereo_out[samples], channels, 0)
                                for k in range(channels):
                                    self.assertAlmostEqual(got[k], want_stereo[k], delta=TOLERANCE,
                                                           msg="stereo track, tone of channel %d" % k)
                                got = tones(mono_out[samples], channels, SEGMENT)
                                for k in range(channels):
                                    self.assertAlmostEqual(got[k], want_mono[k], delta=TOLERANCE,
                                                           msg="mono track, tone of channel %d" % k)
            self.assertEqual(e.close(), 0)


if __name__ == "__main__":
    unittest.main()
