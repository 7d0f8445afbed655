"""docs/protocol.md names every error code and every session-state key a front end meets.

Codes: a broad set of requests, valid and not (every request of the reference test, each again
with every parameter dropped, or given values of other JSON types or out of range, and with no
parameters at all), and envelopes that are not requests; every code answered, and every code of a
reply's warnings, must be one the error-code table lists and one the method's row (or its table's
"Errors:" line) names. An envelope's refusal must be quoted in its code's row of the table. Every
code of the engine's own table (bridge/ErrorCodes.h) must be in the reference's table, and every
key of a successful reply must be named by its method's row.

Keys: every session state answered during all that, and a session holding one of every kind of
object (a clip whose file is gone among them), is walked object by object; each object's keys
must be exactly those the reference's "Session state" table lists for its kind."""

import os
import re
import shutil
import struct
import tempfile
import unittest

from protocol_reference import KEY, QUOTED, Reference, codes_in, message_pattern, top_level
from quenlar_client import Engine, encode_frame
from test_protocol_reference import CASES, RATE, SKIPPED, Fixture

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
ENGINE_CODES = os.path.join(ROOT, "bridge", "ErrorCodes.h")
CODE = re.compile(r'"(QNL-[A-Z]+-\d{4})"')
FRAME_LIMIT = 64 * 1024 * 1024

# Not sent again with other parameters: they end the engine, or empty the shared session; or they
# list the machine's audio devices, which with no JACK server running can stall inside the JACK
# client library on a loaded machine (the audio tests cover their refusals with a server).
NOT_VARIED = {"engine.shutdown", "session.clear", "audio.getDevices", "audio.configure"}
# Not sent at all: even once, with no JACK server running, a device scan stalled for minutes inside
# the JACK client library on a loaded machine (the audio tests send them with a server).
NO_SERVER_STALLS = {"audio.getDevices", "audio.configure"}

# Where each kind of object sits in the session state: (kind, path of keys from the top; "[]"
# stands for every element of an array). The kinds are the first cells of the reference's table.
STATE_OBJECTS = [
    ("metadata", ("metadata",)),
    ("tempo point", ("metadata", "tempoMap", "[]")),
    ("track", ("tracks", "[]")),
    ("send", ("tracks", "[]", "sends", "[]")),
    ("send", ("buses", "[]", "sends", "[]")),
    ("track insert", ("tracks", "[]", "inserts", "[]")),
    ("take lane", ("tracks", "[]", "takeLanes", "[]")),
    ("clip", ("tracks", "[]", "clips", "[]")),
    ("clip", ("tracks", "[]", "takeLanes", "[]", "clips", "[]")),
    ("note", ("tracks", "[]", "clips", "[]", "notes", "[]")),
    ("note", ("tracks", "[]", "takeLanes", "[]", "clips", "[]", "notes", "[]")),
    ("controller event", ("tracks", "[]", "clips", "[]", "ccs", "[]")),
    ("controller event", ("tracks", "[]", "takeLanes", "[]", "clips", "[]", "ccs", "[]")),
    ("bus", ("buses", "[]")),
    ("bus insert", ("buses", "[]", "inserts", "[]")),
    ("master insert", ("masterInserts", "[]")),
    ("automation lane", ("automationLanes", "[]")),
    ("automation point", ("automationLanes", "[]", "points", "[]")),
    ("marker", ("markers", "[]")),
    ("output path", ("outputPaths", "[]")),
    ("input path", ("inputPaths", "[]")),
]


def state_table(reference):
    """The "Session state" table: kind -> the keys its "keys" cell names ({} when there is none)."""
    parts = reference.text.split("### Session state", 1)
    if len(parts) < 2:
        return {}
    kinds = {}
    for line in parts[1].split("\n#", 1)[0].splitlines():
        if not line.startswith("| ") or line.startswith("| object") or line.startswith("|---"):
            continue
        kind, keys = [c.strip() for c in line.strip().strip("|").split(" | ")][:2]
        kinds[kind] = set(KEY.findall(keys))
    return kinds


def objects_at(value, path):
    if not path:
        yield value
        return
    head, rest = path[0], path[1:]
    if head == "[]":
        for element in value if isinstance(value, list) else []:
            yield from objects_at(element, rest)
    elif isinstance(value, dict) and head in value:
        yield from objects_at(value[head], rest)


def added_label(before, after):
    """The label of the undo entry a request added between two undo lists (the oldest entry
    drops off a full list), or None."""
    if after and after != before and after[:-1] in (before, before[1:]):
        return after[-1]
    return None


def is_state(result):
    return isinstance(result, dict) and isinstance(result.get("tracks"), list) and "metadata" in result


# A missing or mistyped parameter's refusal names it (the reference's parameter types), whatever
# else the row quotes for BRIDGE-0004.
PARAMETER_MESSAGE = r"[A-Za-z.]+ requires [A-Za-z]+: .+\."
# Reply members whose keys are names the front end, the project or a plugin chose: (method or
# "*", path).
FREE_KEYS = {("*", "automationModes"), ("engine.echo", "payload"), ("session.applyBatch", "bound"),
             ("session.getInsertState", "params"), ("session.getInstrumentState", "params")}

ODD_VALUES = ("x", -1, 0.5, True, None, [], {}, [None], {"a": None})
PATH_KEYS = {"path", "filePath", "outPath", "outDir", "takeDir", "dbPath"}


def row_params(reference, method):
    """The parameter names a method's row gives (every backticked name of its params cell)."""
    line = reference.rows[method]["line"]
    return set(KEY.findall(re.split(r"\s\|\s", line.strip().strip("|"))[1]))


def variants(params):
    """The params with each member dropped, or given values of other JSON types or out of range."""
    out = [{}]
    for key, value in params.items():
        if isinstance(value, bool):
            others = ["yes", 1]
        elif isinstance(value, (int, float)):
            others = ["1", -1, 0.5, None]
        elif isinstance(value, str):
            others = [7, "", "no-such-id"]
        elif isinstance(value, list):
            others = ["x", [], [None, 3]]
        elif isinstance(value, dict):
            others = ["x", {}, {k: "x" for k in value}]
        else:
            others = ["x", 0]
        out.append({k: v for k, v in params.items() if k != key})
        out.extend(dict(params, **{key: other}) for other in others)
    return out


class ReferenceNamesTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.ref = Reference()
        cls.table_codes = codes_in(cls.ref.text.split("### Error codes", 1)[1].split("###", 1)[0])
        cls.kinds = state_table(cls.ref)
        cls.dir = tempfile.mkdtemp(prefix="qnl-names-")
        home = os.path.join(cls.dir, "home")
        os.mkdir(home)
        common = {"HOME": home, "QUENLAR_CACHE_DIR": os.path.join(cls.dir, "cache"), "QUENLAR_PLUGIN_DB": None}
        # Relative paths among the odd values land in the work folder.
        work = os.path.join(cls.dir, "work")
        os.mkdir(work)
        cls.main = Engine(env=dict(common, QUENLAR_TEST_MODE="1",
                                   QUENLAR_TEST_MIDI_LOG=os.path.join(cls.dir, "midi.log")), cwd=work)
        cls.plain = Engine(env=dict(common, QUENLAR_TEST_MODE=None), cwd=work)
        cls.fixture = Fixture(cls.main, work)
        cls.errors = []   # (method, code, message)
        cls.states = []   # every session state answered
        cls.replies = []  # (method, the top-level keys of a successful object answer)
        cls.results = []  # (method, a successful answer's result without the session state's keys)
        cls.undo = []     # (method, params, ok, the undo label the request added, or None)
        cls.path_errors = []  # (method, path key, "folder" or "FIFO", the code of the refusal)
        cls.warnings = []  # (method, code, message) of the warnings of successful answers
        cls._drive()

    @classmethod
    def tearDownClass(cls):
        cls.main.close()
        cls.plain.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def _ask(cls, engine, method, params):
        # A scan probes only the plugin files its name filter leaves; every plugin of the machine
        # would make each scan long.
        if method == "plugins.scan" and params.get("nameFilter", "") == "":
            params = dict(params, nameFilter="no-such-plugin")
        before = engine.result("edit.getHistory")["undo"]
        try:
            answer = engine.request(method, params, timeout=120)
        except (EOFError, TimeoutError) as e:
            raise AssertionError("%s %r: no answer (%s); exit code %r; log:\n%s" % (
                method, params, e, engine.proc.poll(), "".join(engine._stderr[-20:]))) from None
        if method not in ("edit.undo", "edit.redo"):
            cls.undo.append((method, params, answer["ok"],
                             added_label(before, engine.result("edit.getHistory")["undo"])))
        if answer["ok"]:
            result = answer["result"]
            if is_state(result):
                result = {k: v for k, v in result.items() if k not in cls.ref.state_keys}
            cls.results.append((method, result))
            if isinstance(answer["result"], dict):
                cls.replies.append((method, frozenset(answer["result"])))
                for warning in answer["result"].get("warnings", []):
                    cls.warnings.append((method, warning["code"], warning["message"]))
            if is_state(answer["result"]):
                cls.states.append(answer["result"])
        else:
            cls.errors.append((method, answer["error"]["code"], answer["error"]["message"]))
        return answer

    @classmethod
    def _drive(cls):
        f = cls.fixture
        for method, params, _, options in CASES:
            if method in NO_SERVER_STALLS:
                continue
            engine = cls.plain if options.get("engine") == "plain" else cls.main
            given = params(f) if callable(params) else params
            cls._ask(engine, method, given)
            if method in NOT_VARIED:
                continue
            for varied in variants(given):
                cls._ask(engine, method, varied)
            # Each case starts from an empty session (the rate stays): renders stay short.
            cls.main.result("session.clear")
        # Every parameter the reference's row names, given each JSON type, beside the params of
        # the method's first successful case.
        fifo = f.path("fifo")
        os.mkfifo(fifo)
        bases = {}
        for method, params, code, options in CASES:
            if code is None and not options.get("engine") and method not in bases:
                bases[method] = params
        for method in cls.ref.methods():
            if method in NOT_VARIED or method in SKIPPED:
                continue
            params = bases.get(method, {})
            base = params(f) if callable(params) else dict(params)
            for key in row_params(cls.ref, method) | {"unknownKey"}:
                odds = ODD_VALUES
                if key in PATH_KEYS:
                    # A folder, a path under a folder that is not there, a FIFO.
                    odds += (f.dir, os.path.join(f.dir, "none", "x"), fifo)
                for odd in odds:
                    answer = cls._ask(cls.main, method, dict(base, **{key: odd}))
                    kind = {f.dir: "folder", fifo: "FIFO"}.get(odd) if isinstance(odd, str) else None
                    if kind and not answer["ok"]:
                        cls.path_errors.append((method, key, kind, answer["error"]["code"]))
            cls.main.result("session.clear")
        cls._record()
        cls.main.result("session.clear")
        cls._refusals()
        cls.main.result("session.clear")
        cls._rich_session()

    @classmethod
    def _refusals(cls):
        """Refusals of values of the right type that the rows quote a message for."""
        e, f = cls.main, cls.fixture
        track, clip = f.clip_on()
        midi, _ = f.note()
        insert = f.insert(track)
        bus = f.bus()
        for method, params in [
                ("session.removeTempoPoint", {"sample": 0}),
                ("session.removeTempoPoint", {"sample": 5}),
                ("session.removeNotes", {"clipId": midi, "pitchLow": 100}),
                ("session.setInsertKeySource", {"insertId": insert, "keySource": bus}),
                ("session.addInsert", {"ownerId": track, "type": "gain", "keySource": bus}),
                ("session.setMetadata", {"tags": [1]}),
                ("analysis.compare", {"a": {"trackIds": [track]}}),
                ("session.conformRange", {"trackId": track, "startSample": 0, "endSample": 100, "gridSamples": 0}),
                ("session.extractGroove", {"clipId": midi, "gridSamples": 0}),
                ("session.quantizeClip", {"clipId": midi, "gridSamples": 0}),
                ("session.setVideo", {"path": f.path("v.mp4"), "startSample": -1}),
                ("session.setStartTimecode", {"frame": -1}),
                ("session.moveClip", {"clipId": clip, "timelineStartSample": -10}),
                ("session.setClipStretch", {"clipId": clip, "stretch": 9}),
                ("session.compTakes", {"trackId": track, "segments": [], "shape": "x"}),
                ("transport.setMetronome", {"sound": "gong"}),
                ("midiin.open", {"identifier": ""}),
                ("midiout.open", {"identifier": ""})]:
            answer = cls._ask(e, method, params)
            assert not answer["ok"], (method, params, answer)

    @classmethod
    def _record(cls):
        """A recording of an armed audio track and an armed instrument, then an overdub of the
        instrument's clip: the replies of a recording and the live state while it runs."""
        e, f = cls.main, cls.fixture
        synth = f.track(instrument="synth")
        audio = f.track()
        e.result("session.setTrackArmed", {"trackId": synth, "armed": True})
        e.result("session.setTrackArmed", {"trackId": audio, "armed": True, "inputChannel": 0})
        takes = f.path("takes")
        os.makedirs(takes, exist_ok=True)
        for mode in ("new", "overdub"):
            cls._ask(e, "transport.record", {"takeDir": takes, "punchInSample": 0, "midiMode": mode})
            e.result("audio.testPump", {"blocks": 2, "blockSize": 512})
            cls._ask(e, "midiin.testInject", {"events": [{"pitch": 60}, {"pitch": 64}, {"cc": True, "pitch": 7}]})
            e.result("audio.testPump", {"blocks": 2, "blockSize": 512})
            cls._ask(e, "midiin.testInject", {"events": [{"pitch": 60, "noteOn": False}]})
            live = cls._ask(e, "session.getRecordingState", {"buckets": 8})["result"]
            assert live["takes"] and live["midi"] and live["midi"][0]["notes"], live
            e.result("audio.testPump", {"blocks": 1, "blockSize": 512})
            stopped = cls._ask(e, "transport.stop", {})["result"]
            assert stopped["recordedTakes"] and stopped["recordedMidi"], stopped

    @classmethod
    def _rich_session(cls):
        """One of every kind of object, then saved and loaded again with one clip's file gone."""
        e, f = cls.main, cls.fixture
        track = f.track(instrument="synth")
        clip, _ = f.note()
        e.result("session.addCc", {"clipId": clip, "timeSamples": 5, "controller": 7, "value": 64})
        gone = f.path("gone.wav")
        shutil.copyfile(f.wav, gone)
        audio_track = f.track()
        e.result("session.addClip", {"trackId": audio_track, "filePath": gone, "timelineStartSample": 0})
        f.take_lanes()
        bus = f.bus()
        e.result("session.setSend", {"trackId": track, "busId": bus, "gain": 0.5})
        e.result("session.setSend", {"trackId": bus, "busId": f.bus(), "gain": 0.5})
        f.insert(track)
        f.insert(bus)
        f.insert("master")
        f.lane_with_point()
        f.marker()
        e.result("session.setOutputPathName", {"base": 2, "name": "Phones"})
        e.result("session.setInputPathName", {"channel": 1, "name": "Mic"})
        e.result("session.setTempoPoint", {"sample": RATE, "bpm": 90})
        e.result("session.setMetadata", {"tags": ["a"]})
        cls.states.append(e.result("session.getState"))
        saved = f.saved()
        os.remove(gone)
        cls.loaded = cls._ask(e, "session.load", {"path": saved})
        cls.states.append(e.result("session.getState"))

    @classmethod
    def _envelope_errors(cls):
        """(description, ok, error) of the answers to payloads that are not requests."""
        cases = [
            ("not JSON", b"{"),
            ("an array", b"[1]"),
            ("empty", b""),
            ("no v", b'{"id":"a","kind":"req","method":"engine.ping"}'),
            ("v 2", b'{"v":2,"id":"a","kind":"req","method":"engine.ping"}'),
            ("v 1.0", b'{"v":1.0,"id":"a","kind":"req","method":"engine.ping"}'),
            ("v \"1\"", b'{"v":"1","id":"a","kind":"req","method":"engine.ping"}'),
            ("empty id", b'{"v":1,"id":"","kind":"req","method":"engine.ping"}'),
            ("kind res", b'{"v":1,"id":"a","kind":"res","method":"engine.ping"}'),
            ("no method", b'{"v":1,"id":"a","kind":"req"}'),
            ("params null", b'{"v":1,"id":"a","kind":"req","method":"engine.ping","params":null}'),
            ("params array", b'{"v":1,"id":"a","kind":"req","method":"engine.ping","params":[]}'),
            ("nested 600 deep", b'{"v":1,"id":"a","kind":"req","method":"engine.echo","params":{"x":'
             + b"[" * 600 + b"]" * 600 + b"}}"),
        ]
        out = []
        with Engine() as e:
            for name, payload in cases:
                e.write(encode_frame(payload))
                answer = e.response()
                out.append((name, answer["ok"], answer.get("error", {})))
        # A frame over the limit is answered, and the engine then exits.
        with Engine() as e:
            e.write(struct.pack(">I", FRAME_LIMIT + 1))
            answer = e.response()
            out.append(("over the frame limit", answer["ok"], answer.get("error", {})))
            exit_code = e.wait()
        out.append(("exit code", exit_code == 2, {}))
        return out

    def test_every_code_of_the_engine_is_in_the_reference_table(self):
        with open(ENGINE_CODES, encoding="utf-8") as f:
            engine_codes = set(CODE.findall(f.read()))
        self.assertGreater(len(engine_codes), 20)
        self.assertEqual(sorted(engine_codes - self.table_codes), [])
        self.assertEqual(sorted(self.table_codes - engine_codes), [])

    def test_every_code_answered_is_named_for_its_method(self):
        self.assertGreater(len(self.errors), 500)
        unnamed = set()
        for method, code, message in self.errors:
            if code not in self.table_codes or code not in self.ref.codes(method):
                unnamed.add((method, code, message))
        self.assertEqual(sorted(unnamed), [], "codes the reference does not name for their method:\n%s"
                         % "\n".join(map(repr, sorted(unnamed))))

    def test_every_code_of_a_warning_is_named_in_its_row(self):
        self.assertTrue([w for w in self.warnings if w[0] == "session.load"])
        unnamed = {(method, code, message) for method, code, message in self.warnings
                   if code not in self.table_codes or code not in codes_in(self.ref.rows[method]["line"])}
        self.assertEqual(sorted(unnamed), [])

    def test_every_key_of_a_reply_is_named_in_its_row(self):
        self.assertGreater(len(self.replies), 500)
        unnamed = set()
        for method, keys in self.replies:
            row = self.ref.rows[method]
            # Any key the result cell names, at any depth, and those of the objects it stands for.
            named = set(KEY.findall(row["result"])) | self.ref.result_keys(method)
            unnamed |= {(method, key) for key in keys - named}
        self.assertEqual(sorted(unnamed), [], "reply keys the reference does not name:\n%s"
                         % "\n".join(map(repr, sorted(unnamed))))

    def test_every_message_of_a_code_a_row_quotes_messages_for_is_quoted(self):
        # Where a method's row quotes messages after a code, every answer of that code is one of
        # them (or one the code's row of the error-code table quotes for any method).
        checked, wrong = 0, set()
        for method, code, message in self.errors + self.warnings:
            quoted = self.ref.code_messages(method).get(code)
            if not quoted:
                continue
            general = [message_pattern(q) for q in QUOTED.findall(self.ref.code_row(code)) if len(q.split()) >= 3]
            if code == "QNL-BRIDGE-0004":
                general.append(PARAMETER_MESSAGE)
            checked += 1
            if not any(re.fullmatch(p, message, re.S) for p in quoted + general):
                wrong.add((method, code, message))
        self.assertGreater(checked, 100)
        self.assertEqual(sorted(wrong), [], "messages the rows do not quote for their code:\n%s"
                         % "\n".join(map(repr, sorted(wrong))))

    def test_a_path_that_is_a_folder_or_fifo_gets_the_code_its_row_gives_for_that(self):
        # Where a row says which code a folder or a FIFO (or a path that is "not a regular file")
        # gets, a refusal of one has that code.
        words = {"folder": ("folder", "not a regular file"), "FIFO": ("FIFO", "not a regular file")}
        checked, wrong = 0, set()
        for method, key, kind, code in self.path_errors:
            segments = self.ref.code_segments(method)
            expected = {c for c, texts in segments.items() if any(w in t for t in texts for w in words[kind])}
            if expected:
                checked += 1
                if code not in expected:
                    wrong.add((method, key, kind, code, "/".join(sorted(expected))))
        self.assertGreater(checked, 5)
        self.assertEqual(sorted(wrong), [], "(method, key, path, code sent, code the row gives):\n%s"
                         % "\n".join(map(repr, sorted(wrong))))

    def test_every_nested_key_of_a_reply_is_named_where_its_row_gives_its_parent(self):
        transport = self.ref.text.split("Every transport method answers the transport state:", 1)[1]
        transport = transport.split("\n\n", 1)[0]
        unnamed, checked = set(), 0

        def walk(method, value, group, path):
            nonlocal checked
            if isinstance(value, list):
                for element in value:
                    walk(method, element, group, path + "[]")
                return
            if not isinstance(value, dict) or not value:
                return
            if (method, path) in FREE_KEYS or ("*", path) in FREE_KEYS:
                return
            # "(as for "<method>")": the keys that method's result gives under the same name.
            same = re.search(r'as for "([a-z]+\.[A-Za-z]+)"', group or "")
            if same and not KEY.findall(group):
                group = self.ref.nested(self.ref.rows[same.group(1)]["result"], path.split(".")[-1].rstrip("[]"))
            if group is None:
                unnamed.add((method, path, "no keys given: " + ", ".join(sorted(value))))
                return
            named = set(KEY.findall(group))
            for other in re.findall(r'the "([a-z]+\.[A-Za-z]+)" object', group):
                named |= set(KEY.findall(top_level(self.ref.rows[other]["result"])))
            for key, inner in value.items():
                checked += 1
                if key not in named:
                    unnamed.add((method, path, key))
                elif isinstance(inner, (dict, list)):
                    walk(method, inner, self.ref.nested(group, key), path + "." + key)

        for method, result in self.results:
            text = self.ref.rows[method]["result"]
            for other in re.findall(r'the "([a-z]+\.[A-Za-z]+)" object', text):
                text += " " + self.ref.rows[other]["result"]
            if "transport state" in self.ref.rows[method]["result"]:
                text += " " + transport
            if isinstance(result, list):
                walk(method, result, self.ref.rows[method]["result"], "")
                continue
            for key, value in result.items():
                if isinstance(value, (dict, list)):
                    walk(method, value, self.ref.nested(text, key), key)
        self.assertGreater(checked, 200)
        self.assertEqual(sorted(unnamed), [], "nested reply keys the rows do not name under their parent:\n%s"
                         % "\n".join(map(repr, sorted(unnamed))))

    def test_every_undo_entry_is_labelled_as_its_row_says(self):
        wrong, labelled = set(), 0
        for method, params, ok, label in self.undo:
            labels = list(self.ref.labels(method) or [])
            line = self.ref.rows[method]["line"]
            if method == "session.applyBatch":
                default = re.search(r'`label` string, the undo entry\'s label \(default "([^"]*)"\)', line)
                labels.append(params["label"] if isinstance(params.get("label"), str) else default and default.group(1))
            if label is not None:
                labelled += 1
                if label not in labels:
                    wrong.add((method, "added", label))
            elif ok and labels and params.get("transient") is not True and "no undo entry" not in line:
                wrong.add((method, "added none", "/".join(map(str, labels))))
        self.assertGreater(labelled, 100)
        self.assertEqual(sorted(wrong), [], "undo entries against the rows' labels:\n%s"
                         % "\n".join(map(repr, sorted(wrong))))

    def test_every_refused_envelope_is_quoted_in_its_codes_row(self):
        for name, ok, error in self._envelope_errors():
            with self.subTest(envelope=name):
                if name == "exit code":
                    self.assertTrue(ok, "the engine did not exit with code 2 after an oversized frame")
                    continue
                self.assertFalse(ok)
                code = error["code"]
                # Only an oversized frame ends the conversation.
                self.assertEqual(error["recoverable"], code != "QNL-BRIDGE-0005")
                self.assertIn(code, self.table_codes)
                # Quoted as it stands (a message may hold quotation marks of its own).
                row = self.ref.code_row(code)
                self.assertIn('"%s"' % error["message"], row)

    def test_every_state_key_is_listed_for_its_object(self):
        self.assertGreater(len(self.states), 100)
        documented_top = set(self.ref.state_keys)
        table_top = self.kinds.get("session state", set())
        self.assertEqual(sorted(documented_top ^ table_top), [], "the two lists of top-level keys differ")
        top = self.states[-1]
        self.assertEqual(sorted(set(top) ^ table_top), [], "top-level keys of session.getState")
        seen = set()
        unlisted, absent = set(), set()
        for state in self.states:
            for kind, path in STATE_OBJECTS:
                listed = self.kinds.get(kind, set())
                for obj in objects_at(state, path):
                    seen.add(kind)
                    unlisted |= {(kind, key) for key in set(obj) - listed}
                    absent |= {(kind, key) for key in listed - set(obj)}
        self.assertEqual(sorted(unlisted), [], "keys the engine answers that the reference does not list")
        self.assertEqual(sorted(absent), [], "keys the reference lists that the engine does not answer")
        # Every kind of object was met (the walk above is not vacuous), and the table has no other kind.
        self.assertEqual(sorted({kind for kind, _ in STATE_OBJECTS} - seen), [])
        self.assertEqual(sorted(set(self.kinds) - {kind for kind, _ in STATE_OBJECTS} - {"session state"}), [])

    def test_a_clip_whose_file_is_gone_is_flagged_in_the_state(self):
        self.assertTrue(self.loaded["ok"], self.loaded.get("error"))
        warned = {w["clipId"] for w in self.loaded["result"]["warnings"]}
        self.assertEqual(len(warned), 1)
        clips = [c for t in self.states[-1]["tracks"] for c in t["clips"]]
        self.assertEqual({c["id"] for c in clips if c["missingAsset"]}, warned)
        self.assertIn("missingAsset", self.kinds.get("clip", set()))


if __name__ == "__main__":
    unittest.main()
