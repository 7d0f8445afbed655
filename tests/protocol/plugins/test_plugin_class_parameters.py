"""A plugin class's parameter roles are read once and kept with it in the
plugin database, through the real binary, in process and sandboxed: the
first load of a class the database keeps none for reads them and keeps them,
a scan keeps what loads kept, and every later load, in another engine process
too, is given them and makes no second instance of the class to read them.
What is kept is what a load reads; a list whose plugin file changed since it
was read is read again.

The JUCE-built test plugins count their instances (a "<Variant>.made.count"
file in the control folder gets a line for each one made)."""

import json
import os
import shutil
import unittest

import test_plugins as tp
from audio_fixtures import write_project

MODES = {"in process": "0", "sandboxed": None}
SCAN_TIMEOUT = 120
BAD_PARAM = "QNL-BRIDGE-0004"
ROLES = "QuenlarTestRoles"
PROGRAMS, MAPPED, METERS, MIDI_ONLY = "QuenlarRawPrograms", "QuenlarRawMidiMapped", "QuenlarRawMeters", "QuenlarRawMidiOnly"
RESET_ON_ACTIVATE, MONO_SHAPER = "QuenlarRawResetOnActivate", "QuenlarRawMonoShaper"
ZAM = [name for name in ("ZamComp", "ZamEQ2") if tp.zam_installed(name)]

# What each plugin defines, as (name, role) in its order (role None for a
# setting; hidden parameters and those there only to carry a MIDI controller
# are never listed), or by key where JUCE's VST3 wrapper adds parameters.
DEFINED_BY_NAME = {
    PROGRAMS: [("Gain", None), ("Program", "program")],
    MAPPED: [("Gain", None)],
    METERS: [("Gain", None), ("Level", "readOnly"), ("Peak", "readOnly"), ("Gain", "readOnly"), ("Trim", None),
             ("Trim", None)],
}
# The gain, its meter, the wrapper's bypass and program change; the synth's level and bypass.
DEFINED_BY_KEY = {
    ROLES: {"0": None, "1": "readOnly", "2": None, "3": "program"},
    tp.SYNTH: {"0": None, "1": None},
}


class ClassParametersTest(tp.PluginHomeTest):
    VARIANTS = [tp.GAIN, tp.SYNTH, tp.MONO_GAIN, ROLES, tp.RAW, PROGRAMS, MAPPED, METERS, MIDI_ONLY,
                RESET_ON_ACTIVATE, MONO_SHAPER]
    ZAM = ZAM

    def engine(self, sandbox):
        # No host readied for offline work: its instance, made in the
        # background, is not the load's.
        return self.plugin_engine(QUENLAR_PLUGIN_ASYNC_LOAD="0", QUENLAR_PLUGIN_SANDBOX=sandbox,
                                  QUENLAR_PLUGIN_HOST_WARM="0")

    def database(self):
        with open(self.db, "rb") as f:
            return json.loads(f.read())

    def kept(self):
        """{identifier: stored entry} of the database's class parameters."""
        return {entry["identifier"]: entry for entry in self.database().get("classParameters", [])}

    def identifiers(self):
        """{bundle name: identifier} of the plugins the database lists."""
        return {os.path.basename(p["fileOrIdentifier"])[:-len(".vst3")]: p["identifier"]
                for p in self.database()["plugins"]}

    def scan(self, sandbox):
        with self.engine(sandbox) as e:
            e.result("plugins.scan", {"dbPath": self.db, "nameFilter": os.path.join(self.home, ".vst3"),
                                      "fullRescan": True},
                     timeout=SCAN_TIMEOUT)

    def load(self, e, variants):
        """Loads a project with an insert of each variant on a track of its own;
        returns {variant: what a request may address of it}: the keys of its
        settings and of its read-only parameters."""
        identifiers = self.identifiers()
        path = os.path.join(self.home, "class-parameters.qnl")
        write_project(path, [{"id": "t%d" % i, "inserts": [{"id": "g%d" % i, "type": "plugin:" + identifiers[v]}]}
                             for i, v in enumerate(variants)])
        tracks = e.result("session.load", {"path": path})["tracks"]
        self.assertEqual([t["inserts"][0]["missing"] for t in tracks], [False] * len(variants))
        addressed = {}
        for i, variant in enumerate(variants):
            state = self.insert_state(e, "g%d" % i)
            addressed[variant] = (sorted(state["params"]), sorted(state.get("readOnlyParams", {})))
        return addressed

    def count_instances(self, variants):
        for variant in variants:
            open(os.path.join(self.control, variant + ".made.count"), "w").close()

    def instances(self, variants):
        counts = {}
        for variant in variants:
            with open(os.path.join(self.control, variant + ".made.count")) as f:
                counts[variant] = len(f.read().split())
        return counts

    def test_the_roles_kept_are_the_roles_a_load_reads(self):
        every = self.VARIANTS + self.ZAM
        for mode, sandbox in MODES.items():
            with self.subTest(mode):
                # Read fresh: the plugins loaded from a database an older build wrote.
                shutil.copyfile(self.made_db, self.db)
                with self.engine(sandbox) as e:
                    read_fresh = self.load(e, every)
                read = {i: entry["parameters"] for i, entry in self.kept().items()}
                identifiers = self.identifiers()
                self.assertEqual(sorted(read), sorted(identifiers[v] for v in every))

                # Given the kept roles, a load addresses what the one that read them did.
                with self.engine(sandbox) as e:
                    self.assertEqual(self.load(e, every), read_fresh)
                self.assertEqual({i: entry["parameters"] for i, entry in self.kept().items()}, read)

                for variant, defined in DEFINED_BY_NAME.items():
                    self.assertEqual([(p["name"], p.get("role")) for p in read[identifiers[variant]]], defined,
                                     variant)
                for variant, defined in DEFINED_BY_KEY.items():
                    self.assertEqual({p["key"]: p.get("role") for p in read[identifiers[variant]]}, defined,
                                     variant)

    def test_a_load_makes_no_second_instance_once_the_roles_are_kept(self):
        # One instance a plugin; the mono gain runs as a pair, one instance a side.
        loaded = [tp.GAIN, tp.SYNTH, tp.MONO_GAIN]
        made = {tp.GAIN: 1, tp.SYNTH: 1, tp.MONO_GAIN: 2}
        for mode, sandbox in MODES.items():
            for kept_by in ("a load in another engine", "a load, then a scan"):
                with self.subTest(mode=mode, kept_by=kept_by):
                    shutil.copyfile(self.made_db, self.db)
                    with self.engine(sandbox) as e:
                        self.load(e, loaded)
                    if kept_by == "a load, then a scan":
                        # A full rescan writes the file anew and keeps what the load kept.
                        self.scan(sandbox)
                    self.count_instances(loaded)
                    with self.engine(sandbox) as e:
                        self.load(e, loaded)
                    self.assertEqual(self.instances(loaded), made)

    def test_roles_kept_for_a_plugin_file_as_it_was_are_not_used_once_it_changed(self):
        # The gain's list kept with its meter's role on the gain: given while the
        # file is as it was read, and read again (and kept anew) once it is not.
        for mode, sandbox in MODES.items():
            shutil.copyfile(self.made_db, self.db)
            with self.engine(sandbox) as e:
                self.load(e, [tp.GAIN])
            gain = self.identifiers()[tp.GAIN]
            true_entry = self.kept()[gain]
            changes = [("as it was", {}), ("another size", {"size": true_entry["size"] + 1}),
                       ("another modification time", {"mtime": true_entry["mtime"] - 1000}),
                       ("another binary", {"source": true_entry["source"] + ".old"})]
            for case, change in changes:
                with self.subTest(mode=mode, file=case):
                    database = self.database()
                    entry = next(e for e in database["classParameters"] if e["identifier"] == gain)
                    entry["parameters"] = [dict(p, role="readOnly") if p["key"] == "0" else p
                                           for p in true_entry["parameters"]]
                    entry.update(change)
                    with open(self.db, "w") as f:
                        json.dump(database, f)
                    self.count_instances([tp.GAIN])
                    with self.engine(sandbox) as e:
                        self.load(e, [tp.GAIN])
                        reply = e.request("session.setInsertParam", {"insertId": "g0", "name": "0", "value": 0.25})
                    if not change:
                        self.assertEqual(reply["error"]["code"], BAD_PARAM)
                        self.assertIn("read-only", reply["error"]["message"])
                        self.assertEqual(self.instances([tp.GAIN]), {tp.GAIN: 1})
                    else:
                        self.assertTrue(reply["ok"], reply)
                        self.assertEqual(self.kept()[gain], true_entry)
                        self.assertEqual(self.instances([tp.GAIN]), {tp.GAIN: 2})


if __name__ == "__main__":
    unittest.main()
