"""Every method of the protocol's routing table reaches an operation: none is
answered "Unknown method"."""

import unittest

from quenlar_client import Engine

SINGLE = [
    "session.clear", "session.addTrack", "session.addClip", "session.getState", "session.getRevision",
    "session.save", "session.load", "session.setAutosave", "transport.play", "transport.stop",
    "transport.locate", "transport.setLoop", "transport.getState", "render.offline", "render.export",
    "render.exportStems", "edit.undo", "edit.redo", "edit.getHistory", "session.setTrackArmed",
    "transport.record", "transport.setSoloMode", "transport.setLowLatencyMonitor", "transport.setMetronome",
    "transport.setAutomationWrite", "transport.setAutomationMode", "session.exportMidi", "analysis.run",
    "analysis.history", "analysis.release", "analysis.compare", "plugins.scan", "plugins.list",
    "plugins.openEditor", "plugins.closeEditor", "plugins.testCrashSandbox", "session.getProcessorCatalog",
    "session.getClipPeaks", "session.getRecordingState", "session.probeAudioFiles", "session.getInsertMeter",
    "session.applyBatch", "session.freezeTrack", "session.unfreezeTrack",
]
EDIT = """removeTrack moveTrack removeClip moveClip splitClip trimClip duplicateClip setClipFades setClipGain
setClipMuted setClipStretch reverseClip healClips crossfadeClips setTrackMixer addBus removeBus setBusMixer setSend
removeSend setOutputPathName setInputPathName setMaster addInsert copyInsert removeInsert setInsertBypass
setInsertParam setInsertKeySource getInsertState setInsertState addAutomationLane removeAutomationLane
setAutomationLaneEnabled setAutomationPoint setAutomationPoints removeAutomationPoint setTempo setTempoPoint
removeTempoPoint setFrameRate setMetadata setVideo setStartTimecode setSampleRate addMarker updateMarker
removeMarker rangeDelete shiftClips consolidateRange addTakeLane setActiveTakeLane renameTakeLane removeTakeLane
promoteTake compTakes""".split()
MIDI = """addMidiClip addNote updateNote removeNote getClipNotes addNotes updateNotes removeNotes transformNotes
quantizeClip setTrackInstrument setInstrumentParam getInstrumentState addCc removeCc setTrackMidiOut""".split()
RHYTHM = """detectTransients separateAtTransients detectTempo detectKey chromaWindows extractGroove applyGroove
stripSilence conformRange""".split()
AUDIO = ["audio.getDevices", "audio.getState", "audio.configure", "audio.start", "audio.stop",
         "audio.setTestTone", "audio.setInputMonitor", "audio.testPump"]
DEVICE_FAMILIES = ["midiin.getDevices", "midiin.open", "midiin.close", "midiin.note", "midiin.testInject",
                   "midiin.", "midiout.getDevices", "midiout.open", "midiout.close", "midiout."]


class Routing(unittest.TestCase):
    def test_table_sizes(self):
        self.assertEqual((len(EDIT), len(MIDI), len(RHYTHM)), (57, 16, 9))

    def test_every_method_is_routed(self):
        methods = (["engine.hello", "engine.ping", "engine.echo"] + AUDIO + SINGLE +
                   ["session." + n for n in EDIT + MIDI + RHYTHM] + DEVICE_FAMILIES)
        with Engine() as e:
            for method in methods:
                with self.subTest(method=method):
                    r = e.request(method, {})
                    if not r["ok"]:
                        self.assertFalse(r["error"]["message"].startswith("Unknown method"), r["error"])
                        self.assertTrue(r["error"]["recoverable"])
            self.assertEqual(e.result("engine.ping", {"nonce": "end"})["nonce"], "end")


if __name__ == "__main__":
    unittest.main()
