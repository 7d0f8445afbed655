"""docs/protocol.md against the engine: for every method of the reference, a
request that succeeds answers every result key its row names, and each
request that fails answers a code its row (or its table's "Errors:" line)
names, the code the error-code table gives for that kind of error. Methods
that need a device, a plugin or a recording are covered by their refusals
only, or listed with the reason they are skipped."""

import os
import re
import shutil
import tempfile
import unittest

from audio_fixtures import sine, write_wav
from protocol_reference import KEY, Reference, codes_in, top_level
from quenlar_client import Engine

RATE = 48000
MISSING = "no-such-id"

# Methods with no request in CASES, and why.
SKIPPED = {
    "engine.shutdown": "ends the engine; the process tests cover it",
    "audio.start": "needs an audio device (the device tests start a dummy JACK server)",
    "plugins.openEditor": "needs a loaded plugin with an editor and a display",
    "plugins.testCrashSandbox": "needs a sandboxed plugin; only its refusals run here",
}


class Fixture:
    """The objects the cases name, made through the engine itself."""

    def __init__(self, engine, folder):
        self.e = engine
        self.dir = folder
        self.wav = os.path.join(folder, "tone.wav")
        # One second: sound, a quarter second of silence, sound (strip silence and transients find work).
        tone = sine(440, RATE, RATE)
        for n in range(RATE // 2, RATE // 2 + RATE // 4):
            tone[n] = 0.0
        write_wav(self.wav, RATE, [tone, tone], False)
        self.e.result("session.setSampleRate", {"rate": RATE})

    def path(self, name):
        return os.path.join(self.dir, name)

    def track(self, **params):
        return self.e.result("session.addTrack", params)["trackId"]

    def clip(self, track=None, start=0):
        track = track or self.track()
        return self.e.result("session.addClip", {"trackId": track, "filePath": self.wav,
                                                 "timelineStartSample": start})["clipId"]

    def clicks(self):
        """An audio clip of clicks every half second (120 bpm): enough onsets for a tempo."""
        path = self.path("clicks.wav")
        if not os.path.exists(path):
            samples = [0.0] * (4 * RATE)
            for beat in range(8):
                for n in range(64):
                    samples[beat * RATE // 2 + n] = 0.9 * (1 - n / 64)
            write_wav(path, RATE, [samples], False)
        return self.e.result("session.addClip", {"trackId": self.track(), "filePath": path,
                                                 "timelineStartSample": 0})["clipId"]

    def clip_on(self):
        track = self.track()
        return track, self.clip(track)

    def bus(self):
        return self.e.result("session.addBus", {})["busId"]

    def insert(self, owner=None):
        return self.e.result("session.addInsert", {"ownerId": owner or self.track(), "type": "gain"})["insertId"]

    def lane(self):
        return self.e.result("session.addAutomationLane", {"ownerId": self.track(), "param": "gain"})["laneId"]

    def lane_with_point(self):
        lane = self.lane()
        self.e.result("session.setAutomationPoint", {"laneId": lane, "timeSample": 100, "value": 0.5})
        return lane

    def marker(self):
        return self.e.result("session.addMarker", {"positionSamples": 10})["markerId"]

    def midi_clip(self, track=None):
        track = track or self.track(instrument="synth")
        return self.e.result("session.addMidiClip", {"trackId": track, "timelineStartSample": 0,
                                                     "lengthSamples": RATE})["clipId"]

    def note(self):
        clip = self.midi_clip()
        note = self.e.result("session.addNote", {"clipId": clip, "startSample": 0, "lengthSamples": 1000,
                                                 "pitch": 60})["noteId"]
        return clip, note

    def notes(self):
        clip = self.midi_clip()
        self.e.result("session.addNotes", {"clipId": clip, "notes": [
            {"startSample": 100 + 6000 * i, "lengthSamples": 3000, "pitch": 60 + i, "velocity": 90}
            for i in range(8)]})
        return clip

    def cc(self):
        clip = self.midi_clip()
        return clip, self.e.result("session.addCc", {"clipId": clip, "timeSamples": 5, "controller": 7,
                                                     "value": 64})["ccId"]

    def split(self):
        clip = self.clip()
        cut = self.e.result("session.splitClip", {"clipId": clip, "atSample": RATE // 4})
        return cut["leftClipId"], cut["rightClipId"]

    def take_lanes(self):
        """A track whose first lane holds a clip and is parked, with an empty second lane active."""
        track, _ = self.clip_on()
        first = self.e.result("session.getState")
        first = next(t for t in first["tracks"] if t["id"] == track)
        parked = self.e.result("session.addTakeLane", {"trackId": track})["laneId"]
        state = self.e.result("session.getState")
        lanes = next(t for t in state["tracks"] if t["id"] == track)["takeLanes"]
        old = next(l["id"] for l in lanes if l["id"] != parked)
        return track, old, parked

    def saved(self):
        path = self.path("saved.qnl")
        self.e.result("session.save", {"path": path})
        return path

    def undone(self):
        self.e.result("session.addMarker", {"positionSamples": 1})
        self.e.result("edit.undo")
        return {}


def ok(method, params=None, **options):
    return (method, params or {}, None, options)


def refused(method, params, code, **options):
    return (method, params, code, options)


B4, S1, S6 = "QNL-BRIDGE-0004", "QNL-SESSION-0001", "QNL-SESSION-0006"
F1, F3 = "QNL-FILE-0001", "QNL-FILE-0003"

# (method, params (a function of the fixture, or a dict), expected error code or None for success, options).
# Options: engine="plain" runs it on an engine outside the test mode with an empty session.
CASES = [
    ok("engine.hello", {"protocolVersions": [1]}),
    refused("engine.hello", {}, B4), refused("engine.hello", {"protocolVersions": [99]}, "QNL-BRIDGE-0003"),
    ok("engine.ping", {"nonce": "n"}), refused("engine.ping", {}, B4),
    ok("engine.echo", {"a": 1}),

    ok("audio.getDevices"), ok("audio.getState"), ok("audio.stop"),
    ok("audio.configure", {}),
    refused("audio.configure", {"outputChannel": 3}, "QNL-AUDIO-0003"),
    ok("audio.setTestTone", {"enabled": False}), refused("audio.setTestTone", {}, "QNL-AUDIO-0003"),
    ok("audio.setInputMonitor", {"enabled": False}), refused("audio.setInputMonitor", {}, "QNL-AUDIO-0003"),
    ok("audio.testPump", {"blocks": 2}),
    refused("audio.testPump", {"channels": 3}, "QNL-AUDIO-0003"),
    refused("audio.testPump", {}, "QNL-BRIDGE-0002", engine="plain", quoted=True),

    ok("session.getState"), ok("session.getRevision"), ok("session.getProcessorCatalog"),
    ok("session.addTrack", {"name": "t", "channels": 1}),
    refused("session.addTrack", {"channels": 3}, B4),
    refused("session.addTrack", {"instrument": "plugin:none"}, "QNL-PLUGIN-0002"),
    ok("session.addClip", lambda f: {"trackId": f.track(), "filePath": f.wav, "timelineStartSample": 0}),
    refused("session.addClip", {}, B4),
    refused("session.addClip", {"trackId": MISSING, "filePath": "x.wav", "timelineStartSample": 0}, S1),
    refused("session.addClip", lambda f: {"trackId": f.track(), "filePath": f.path("none.wav"),
                                          "timelineStartSample": 0}, F1),
    refused("session.addClip", lambda f: {"trackId": f.track(), "filePath": f.saved(),
                                          "timelineStartSample": 0}, "QNL-FILE-0002"),
    ok("session.probeAudioFiles", lambda f: {"filePaths": [f.wav]}),
    refused("session.probeAudioFiles", {}, B4),
    ok("session.getClipPeaks", lambda f: {"clipId": f.clip()}),
    refused("session.getClipPeaks", {}, B4), refused("session.getClipPeaks", {"clipId": MISSING}, S1),
    ok("session.getInsertMeter", lambda f: {"insertId": f.insert()}),
    refused("session.getInsertMeter", {}, B4), refused("session.getInsertMeter", {"insertId": MISSING}, S1),
    ok("session.getRecordingState"),
    ok("session.save", lambda f: {"path": f.path("a.qnl")}),
    refused("session.save", {}, B4), refused("session.save", lambda f: {"path": f.dir}, F3, quoted=True),
    ok("session.load", lambda f: {"path": f.saved()}),
    refused("session.load", {}, B4), refused("session.load", lambda f: {"path": f.path("none.qnl")}, F1, quoted=True),
    refused("session.load", lambda f: {"path": f.wav}, "QNL-SESSION-0003"),
    ok("session.setAutosave", {"enabled": False}),
    refused("session.setAutosave", {"enabled": True, "path": ""}, B4, quoted=True),
    refused("session.setAutosave", lambda f: {"enabled": True, "path": f.dir}, F3, quoted=True),
    ok("session.applyBatch", {"ops": [{"method": "session.addTrack", "params": {}, "as": "t"}]}),
    refused("session.applyBatch", {"ops": []}, B4),

    # Tracks, mixer, buses, sends, paths.
    ok("session.removeTrack", lambda f: {"trackId": f.track()}),
    refused("session.removeTrack", {}, B4), refused("session.removeTrack", {"trackId": MISSING}, S1),
    ok("session.moveTrack", lambda f: {"trackId": f.track(), "toIndex": 0}),
    ok("session.setTrackArmed", lambda f: {"trackId": f.track(), "armed": False}),
    ok("session.setTrackMixer", lambda f: {"trackId": f.track(), "gain": 9, "pan": -3, "output": ""}),
    refused("session.setTrackMixer", {}, B4),
    refused("session.setTrackMixer", lambda f: {"trackId": f.track(), "channels": 3}, B4),
    refused("session.setTrackMixer", lambda f: {"trackId": f.track(), "name": ""}, B4),
    refused("session.setTrackMixer", lambda f: {"trackId": f.track(), "output": "hw:3"}, B4),
    refused("session.setTrackMixer", lambda f: {"trackId": f.track(), "output": "master"}, S1, quoted=True),
    ok("session.addBus", lambda f: {"inserts": [{"type": "gain"}], "sends": [{"trackId": f.track(), "gain": 1}]}),
    refused("session.addBus", {"channels": 3}, B4),
    ok("session.removeBus", lambda f: {"busId": f.bus()}),
    refused("session.removeBus", {"busId": MISSING}, S1),
    ok("session.setBusMixer", lambda f: {"busId": f.bus(), "gain": 7.5, "output": ""}),
    refused("session.setBusMixer", lambda f: {"busId": f.bus(), "name": ""}, B4),
    refused("session.setBusMixer", lambda f: (lambda b: {"busId": b, "output": b})(f.bus()), S6),
    ok("session.setMaster", {"gain": 5}), refused("session.setMaster", {}, B4),
    ok("session.setSend", lambda f: {"trackId": f.track(), "busId": f.bus(), "gain": 0.5}),
    refused("session.setSend", lambda f: {"trackId": f.track(), "busId": MISSING, "gain": 0.5}, S1),
    refused("session.setSend", lambda f: (lambda b: {"trackId": b, "busId": b, "gain": 1})(f.bus()), S6),
    ok("session.removeSend", lambda f: {"trackId": f.track(), "busId": f.bus()}),
    ok("session.setOutputPathName", {"base": 2, "name": "Phones"}),
    refused("session.setOutputPathName", {"base": 3, "name": "Odd"}, B4),
    ok("session.setInputPathName", {"channel": 1, "name": "Mic"}),
    refused("session.setInputPathName", {"channel": 64, "name": "x"}, B4),

    # Inserts and automation.
    ok("session.addInsert", lambda f: {"ownerId": f.track(), "type": "gain"}),
    refused("session.addInsert", {}, B4), refused("session.addInsert", {"ownerId": MISSING, "type": "gain"}, S1),
    ok("session.copyInsert", lambda f: {"insertId": f.insert(), "ownerId": f.track()}),
    ok("session.removeInsert", lambda f: {"insertId": f.insert()}),
    ok("session.setInsertBypass", lambda f: {"insertId": f.insert(), "bypassed": True}),
    ok("session.setInsertParam", lambda f: {"insertId": f.insert(), "name": "gainDb", "value": -6}),
    ok("session.setInsertKeySource", lambda f: {"insertId": f.insert(), "keySource": ""}),
    ok("session.getInsertState", lambda f: {"insertId": f.insert()}),
    refused("session.getInsertState", {"insertId": MISSING}, S1),
    refused("session.setInsertState", {"insertId": MISSING, "stateBlob": ""}, S1),
    ok("session.addAutomationLane", lambda f: {"ownerId": f.track(), "param": "pan"}),
    refused("session.addAutomationLane", lambda f: (lambda t: f.e.result(
        "session.addAutomationLane", {"ownerId": t, "param": "gain"}) and {"ownerId": t, "param": "gain"})(
        f.track()), S6),
    ok("session.removeAutomationLane", lambda f: {"laneId": f.lane()}),
    ok("session.setAutomationLaneEnabled", lambda f: {"laneId": f.lane(), "enabled": False}),
    ok("session.setAutomationPoint", lambda f: {"laneId": f.lane(), "timeSample": 0, "value": 1}),
    ok("session.setAutomationPoints", lambda f: {"laneId": f.lane(), "points": [{"timeSample": 0, "value": 1}]}),
    ok("session.removeAutomationPoint", lambda f: {"laneId": f.lane_with_point(), "timeSample": 100}),
    refused("session.removeAutomationPoint", {"laneId": MISSING, "timeSample": 0}, S1),

    # Clips, ranges, takes.
    ok("session.removeClip", lambda f: {"clipId": f.clip()}),
    refused("session.removeClip", {"clipId": MISSING}, S1),
    ok("session.moveClip", lambda f: {"clipId": f.clip(), "timelineStartSample": 10}),
    ok("session.splitClip", lambda f: {"clipId": f.clip(), "atSample": 1000}),
    refused("session.splitClip", lambda f: {"clipId": f.clip(), "atSample": 10 * RATE}, S6),
    ok("session.trimClip", lambda f: {"clipId": f.clip(), "edge": "end", "toSample": 1000}),
    ok("session.duplicateClip", lambda f: {"clipId": f.clip()}),
    ok("session.setClipGain", lambda f: {"clipId": f.clip(), "gain": 2}),
    ok("session.setClipMuted", lambda f: {"clipId": f.clip(), "muted": True}),
    ok("session.setClipFades", lambda f: {"clipId": f.clip(), "fadeInSamples": 10}),
    ok("session.healClips", lambda f: {"clipId": f.split()[0]}),
    ok("session.crossfadeClips", lambda f: {"clipId": f.split()[0], "lengthSamples": 100}),
    ok("session.setClipStretch", lambda f: {"clipId": f.clip(), "stretch": 1.0}),
    ok("session.reverseClip", lambda f: {"clipId": f.clip(), "outDir": f.dir}),
    refused("session.reverseClip", lambda f: {"clipId": f.clip(), "outDir": f.wav}, F3),
    ok("session.rangeDelete", {"startSample": 10 * RATE, "endSample": 11 * RATE}),
    ok("session.shiftClips", {"fromSample": 20 * RATE, "deltaSamples": 10}),
    ok("session.consolidateRange", lambda f: {"trackId": f.clip_on()[0], "startSample": 0, "endSample": 1000,
                                              "outDir": f.dir}),
    ok("session.addTakeLane", lambda f: {"trackId": f.track()}),
    ok("session.setActiveTakeLane", lambda f: (lambda t: {"trackId": t[0], "laneId": t[1]})(f.take_lanes())),
    ok("session.renameTakeLane", lambda f: (lambda t: {"trackId": t[0], "laneId": t[1], "name": "A"})(
        f.take_lanes())),
    refused("session.renameTakeLane", lambda f: (lambda t: {"trackId": t[0], "laneId": t[1], "name": ""})(
        f.take_lanes()), B4),
    ok("session.removeTakeLane", lambda f: (lambda t: {"trackId": t[0], "laneId": t[2]})(f.take_lanes())),
    ok("session.promoteTake", lambda f: (lambda t: {"trackId": t[0], "laneId": t[1], "startSample": 0,
                                                    "endSample": 1000})(f.take_lanes())),
    refused("session.promoteTake", lambda f: (lambda t: {"trackId": t[0], "laneId": t[1]})(f.take_lanes()), B4, quoted=True),
    ok("session.compTakes", lambda f: (lambda t: {"trackId": t[0], "segments": [
        {"laneId": t[1], "startSample": 0, "endSample": 1000}]})(f.take_lanes())),
    refused("session.compTakes", lambda f: (lambda t: {"trackId": t[0], "segments": [
        {"laneId": t[2], "startSample": 0, "endSample": 1000}]})(f.take_lanes()), S6, quoted=True),

    # Project settings, tempo map, markers.
    ok("session.setSampleRate", {"rate": RATE}), refused("session.setSampleRate", {"rate": 1234}, S6, quoted=True),
    ok("session.setTempo", {"bpm": 120}), refused("session.setTempo", {"bpm": 401}, S6, quoted=True),
    refused("session.setTempo", {}, B4),
    ok("session.setTempoPoint", {"sample": RATE, "bpm": 100}), refused("session.setTempoPoint",
                                                                       {"sample": 0, "bpm": 10}, S6, quoted=True),
    ok("session.removeTempoPoint", {"sample": RATE}),
    ok("session.setFrameRate", {"frameRate": "25"}), refused("session.setFrameRate", {"frameRate": "26"}, S6),
    ok("session.setStartTimecode", {"frame": 0}),
    ok("session.setMetadata", {"genre": "Jazz"}), refused("session.setMetadata", {}, B4),
    ok("session.setVideo", {"path": ""}),
    ok("session.addMarker", {"positionSamples": 0}),
    ok("session.updateMarker", lambda f: {"markerId": f.marker(), "name": "B"}),
    refused("session.updateMarker", {"markerId": MISSING}, S1),
    ok("session.removeMarker", lambda f: {"markerId": f.marker()}),

    # MIDI.
    ok("session.addMidiClip", lambda f: {"trackId": f.track(), "timelineStartSample": 0, "lengthSamples": 100}),
    refused("session.addMidiClip", {"trackId": MISSING, "timelineStartSample": 0, "lengthSamples": 100}, S1),
    ok("session.addNote", lambda f: {"clipId": f.midi_clip(), "startSample": 0, "lengthSamples": 10, "pitch": 60}),
    ok("session.updateNote", lambda f: (lambda c: {"clipId": c[0], "noteId": c[1], "pitch": 61})(f.note())),
    ok("session.removeNote", lambda f: (lambda c: {"clipId": c[0], "noteId": c[1]})(f.note())),
    ok("session.addNotes", lambda f: {"clipId": f.midi_clip(), "notes": [
        {"startSample": 0, "lengthSamples": 10, "pitch": 60, "velocity": 90}]}),
    ok("session.updateNotes", lambda f: (lambda c: {"clipId": c[0], "notes": [{"noteId": c[1], "pitch": 62}]})(
        f.note())),
    ok("session.removeNotes", lambda f: {"clipId": f.note()[0]}),
    ok("session.getClipNotes", lambda f: {"clipId": f.note()[0]}),
    ok("session.transformNotes", lambda f: {"clipId": f.note()[0], "op": "transpose", "semitones": 2}),
    ok("session.quantizeClip", lambda f: {"clipId": f.note()[0], "gridSamples": 100}),
    ok("session.addCc", lambda f: {"clipId": f.midi_clip(), "timeSamples": 0, "controller": 1, "value": 2}),
    ok("session.removeCc", lambda f: (lambda c: {"clipId": c[0], "ccId": c[1]})(f.cc())),
    ok("session.setTrackInstrument", lambda f: {"trackId": f.track(), "instrument": "keys"}),
    refused("session.setTrackInstrument", lambda f: {"trackId": f.track(), "instrument": "plugin:none"},
            "QNL-PLUGIN-0002"),
    ok("session.setInstrumentParam", lambda f: {"trackId": f.track(instrument="synth"), "name": "gainDb",
                                                "value": -3}),
    ok("session.getInstrumentState", lambda f: {"trackId": f.track(instrument="synth")}),
    ok("session.setTrackMidiOut", lambda f: {"trackId": f.track(), "enabled": True}),
    ok("session.exportMidi", lambda f: (f.note(), {"outPath": f.path("out.mid")})[1]),
    refused("session.exportMidi", lambda f: (f.note(), {"outPath": f.dir})[1], F3),

    # Rhythm tools.
    ok("session.detectTransients", lambda f: {"clipId": f.clip()}),
    refused("session.detectTransients", lambda f: {"clipId": f.midi_clip()}, S6),
    ok("session.separateAtTransients", lambda f: {"clipId": f.clip()}),
    ok("session.detectKey", lambda f: {"clipId": f.notes()}),
    ok("session.chromaWindows", lambda f: {"clipId": f.clip(), "boundaries": [0, 1000]}),
    ok("session.extractGroove", lambda f: {"clipId": f.notes(), "gridSamples": 6000}),
    ok("session.detectTempo", lambda f: {"clipId": f.clicks()}),
    refused("session.detectTempo", lambda f: {"clipId": f.midi_clip()}, S6),
    ok("session.applyGroove", lambda f: {"clipId": f.notes(), "gridSamples": 6000, "grooveOffsets": [0, 100]}),
    ok("session.stripSilence", lambda f: {"clipId": f.clip(), "threshold": -1, "fadeMs": -1}),
    refused("session.stripSilence", {}, B4), refused("session.stripSilence", {"clipId": MISSING}, S1),
    ok("session.conformRange", lambda f: {"trackId": f.clip_on()[0], "startSample": 0, "endSample": RATE,
                                          "gridSamples": 1000}),
    refused("session.conformRange", lambda f: {"trackId": f.track(), "startSample": 0, "endSample": 1,
                                               "gridSamples": 0}, S6),

    # Freeze.
    ok("session.freezeTrack", lambda f: {"trackId": f.clip_on()[0], "outDir": f.dir}),
    refused("session.freezeTrack", {}, B4),
    refused("session.unfreezeTrack", lambda f: {"trackId": f.track()}, S6),

    # Transport.
    ok("transport.getState"), ok("transport.play"), ok("transport.stop"),
    ok("transport.locate", {"positionSamples": 0}), refused("transport.locate", {}, B4),
    ok("transport.setLoop", {"enabled": False, "startSample": 0, "endSample": 0}),
    refused("transport.record", {}, B4),
    refused("transport.record", lambda f: {"takeDir": f.dir}, S6, engine="plain"),
    ok("transport.setSoloMode", {"mode": "sip"}), refused("transport.setSoloMode", {"mode": "x"}, S6),
    ok("transport.setLowLatencyMonitor", {"enabled": False}),
    ok("transport.setMetronome", {"enabled": False}), refused("transport.setMetronome", {}, B4),
    ok("transport.setAutomationWrite", {"enabled": False}),
    ok("transport.setAutomationMode", lambda f: {"ownerId": f.track(), "mode": "write"}),
    refused("transport.setAutomationMode", {"ownerId": MISSING, "mode": "write"}, S1),

    # Render and analysis (the session holds clips by now).
    ok("render.offline", lambda f: {"outPath": f.path("off.wav"), "startSample": 0, "lengthSamples": 4800}),
    refused("render.offline", lambda f: {"outPath": f.dir, "startSample": 0, "lengthSamples": 4800}, F3),
    ok("render.export", lambda f: {"outPath": f.path("mix.wav"), "lengthSamples": 4800}),
    refused("render.export", lambda f: {"outPath": f.path("mix.wav"), "format": "ogg"}, S6),
    ok("render.exportStems", lambda f: {"outDir": f.path("stems"), "lengthSamples": 4800,
                                        "trackIds": [f.clip_on()[0]]}),
    refused("render.exportStems", lambda f: {"outDir": f.path("stems2"), "trackIds": []}, S6, engine="plain"),
    ok("analysis.run", {"lengthSamples": 4800}),
    refused("analysis.run", {"trackIds": [MISSING]}, S1),
    ok("analysis.compare", lambda f: {"a": {"trackIds": [f.clip_on()[0]]}, "b": {"trackIds": [f.clip_on()[0]]},
                                      "lengthSamples": 4800}),
    ok("analysis.history"), ok("analysis.release"),

    # History.
    ok("edit.getHistory"), ok("edit.undo"), ok("edit.redo", lambda f: f.undone()),
    refused("edit.undo", {}, "QNL-SESSION-0004", engine="plain", quoted=True),
    refused("edit.redo", {}, "QNL-SESSION-0005", engine="plain", quoted=True),

    # MIDI devices (the test backend).
    ok("midiin.getDevices"), ok("midiin.open", {"identifier": "test-in"}), ok("midiin.close"),
    refused("midiin.open", {"identifier": "test-in-broken"}, "QNL-AUDIO-0003", quoted=True),
    refused("midiout.open", {"identifier": "test-out-broken"}, "QNL-AUDIO-0003", quoted=True),
    ok("midiin.note", {"pitch": 60}), refused("midiin.note", {"pitch": 128}, B4),
    ok("midiin.testInject", {"events": []}), refused("midiin.testInject", {}, B4),
    refused("midiin.testInject", {"events": []}, "QNL-BRIDGE-0002", engine="plain", quoted=True),
    ok("midiout.getDevices"), ok("midiout.open", {"identifier": "test-out"}), ok("midiout.close"),

    # Plugins (no plugin installed: an empty private home).
    ok("plugins.scan", lambda f: {"dbPath": f.path("plugins.json")}),
    ok("plugins.list"),
    refused("plugins.openEditor", {}, B4), refused("plugins.openEditor", {"insertId": MISSING}, S1),
    ok("plugins.closeEditor", lambda f: {"insertId": f.insert()}),
    refused("plugins.closeEditor", {}, B4),
    refused("plugins.testCrashSandbox", {"insertId": MISSING}, "QNL-BRIDGE-0002", engine="plain", quoted=True),
    refused("plugins.testCrashSandbox", {}, B4),
    refused("plugins.testCrashSandbox", {"insertId": MISSING}, S1),

    # Clear last: it empties the session the cases above share.
    ok("session.clear"),
]


class ProtocolReferenceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ref = Reference()
        cls.dir = tempfile.mkdtemp(prefix="qnl-reference-")
        home = os.path.join(cls.dir, "home")
        os.mkdir(home)
        common = {"HOME": home, "QUENLAR_CACHE_DIR": os.path.join(cls.dir, "cache"), "QUENLAR_PLUGIN_DB": None}
        cls.main = Engine(env=dict(common, QUENLAR_TEST_MODE="1",
                                   QUENLAR_TEST_MIDI_LOG=os.path.join(cls.dir, "midi.log")))
        cls.plain = Engine(env=dict(common, QUENLAR_TEST_MODE=None))
        work = os.path.join(cls.dir, "work")
        os.mkdir(work)
        cls.fixture = Fixture(cls.main, work)

    @classmethod
    def tearDownClass(cls):
        cls.main.close()
        cls.plain.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_every_method_of_the_reference_is_exercised_or_skipped_with_a_reason(self):
        covered = {method for method, _, _, _ in CASES}
        self.assertEqual(sorted(set(self.ref.methods()) - covered - set(SKIPPED)), [])
        self.assertEqual(sorted((covered | set(SKIPPED)) - set(self.ref.methods())), [])
        # The test-only methods are those the reference marks so.
        self.assertEqual(sorted(m for m in self.ref.methods() if self.ref.rows[m]["test"]),
                         ["audio.testPump", "midiin.testInject", "plugins.testCrashSandbox"])

    def test_answers_carry_the_documented_keys_and_errors_the_documented_codes(self):
        kinds = codes_in(self.ref.text.split("### Error codes", 1)[1].split("###", 1)[0])
        for method, params, code, options in CASES:
            engine = self.plain if options.get("engine") == "plain" else self.main
            with self.subTest(method=method, expected=code or "ok"):
                given = params(self.fixture) if callable(params) else params
                answer = engine.request(method, given, timeout=120)
                if code is None:
                    self.assertTrue(answer["ok"], answer.get("error"))
                    result = answer["result"]
                    if isinstance(result, dict):
                        self.assertEqual(sorted(self.ref.result_keys(method) - set(result)), [])
                    else:
                        self.assertEqual(self.ref.result_keys(method), set())
                else:
                    self.assertFalse(answer["ok"], "succeeded where %s was expected" % code)
                    sent = answer["error"]["code"]
                    self.assertIn(code, kinds)
                    # The reference names the code for this method, and the engine sends it.
                    self.assertIn(code, self.ref.codes(method))
                    self.assertEqual(sent, code, answer["error"]["message"])
                    if options.get("quoted"):
                        # The message is one the reference quotes for this method or code.
                        patterns = self.ref.messages(method, code)
                        self.assertTrue([p for p in patterns if re.fullmatch(p, answer["error"]["message"])],
                                        (answer["error"]["message"], patterns))

    def test_a_request_before_the_hello_is_refused_as_the_reference_says(self):
        hello_first = self.ref.text.split("**Hello first.**", 1)[1].split("\n\n", 1)[0].replace("\n", " ")
        code = sorted(codes_in(hello_first.replace('"QNL-', '')))
        documented = re.search(r'\("([^"]+)"\)', hello_first).group(1)
        with Engine(hello=False) as e:
            for method in ("engine.ping", "session.getState", "no.such"):
                with self.subTest(method=method):
                    error = e.error(method, {})
                    self.assertEqual([error["code"]], code)
                    self.assertEqual(error["message"], documented.replace("<method>", method))

    def test_progress_events_carry_their_documented_keys(self):
        events = {}
        for line in self.ref.text.split("### Events", 1)[1].split("\n## ", 1)[0].splitlines():
            if line.startswith('| "'):
                name, data, _ = [c.strip() for c in line.strip().strip("|").split(" | ")]
                events[name.strip('"')] = data
        always = {name: set(KEY.findall(top_level(data))) for name, data in events.items()}
        e, f = self.main, self.fixture
        track = f.clip_on()[0]
        e.events.clear()
        e.result("render.export", {"outPath": f.path("progress.wav"), "lengthSamples": 4800}, timeout=120)
        e.result("render.exportStems", {"outDir": f.path("progress-stems"), "lengthSamples": 4800,
                                        "trackIds": [track]}, timeout=120)
        e.result("plugins.scan", {"dbPath": f.path("scan.json")}, timeout=120)
        seen = {}
        for event in e.events:
            seen.setdefault(event["event"], []).append(event["data"])
        for name in ("render.progress", "plugins.scanProgress"):
            with self.subTest(event=name):
                self.assertTrue(seen.get(name))
                for data in seen[name]:
                    self.assertEqual(sorted(always[name] - set(data)), [])
        # Stem keys come with the stems' progress only; the scan names a file only while probing it.
        stems = [d for d in seen["render.progress"] if "stemIndex" in d]
        self.assertTrue(stems)
        self.assertTrue(all("stemCount" in d for d in stems))
        self.assertTrue([d for d in seen["render.progress"] if "stemIndex" not in d and "stemCount" not in d])
        self.assertTrue(all(d["phase"] != "probe" for d in seen["plugins.scanProgress"] if "name" not in d))


if __name__ == "__main__":
    unittest.main()
