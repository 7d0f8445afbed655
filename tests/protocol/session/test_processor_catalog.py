"""session.getProcessorCatalog through the engine binary: the 23 built-in
processor types in catalogue order, each with its parameter table."""

import json
import struct
import unittest

from quenlar_client import Engine

# type -> [(name, min, max, default)], in catalogue order and table order,
# written out from the published parameter table.
CATALOGUE = [
    ("gain", [("gainDb", -60, 24, 0)]),
    ("utility", [("gainDb", -60, 24, 0), ("invertPhase", 0, 1, 0), ("mono", 0, 1, 0)]),
    ("eq", [("lowGainDb", -24, 24, 0), ("lowFreq", 20, 1000, 120), ("midGainDb", -24, 24, 0),
            ("midFreq", 100, 10000, 1000), ("midQ", 0.2, 8, 0.9), ("highGainDb", -24, 24, 0),
            ("highFreq", 1000, 20000, 8000)]),
    ("compressor", [("thresholdDb", -60, 0, -18), ("ratio", 1, 20, 4), ("attackMs", 0.1, 200, 10),
                    ("releaseMs", 5, 2000, 120), ("makeupDb", 0, 24, 0)]),
    ("gate", [("thresholdDb", -80, 0, -50), ("attackMs", 0.1, 100, 1), ("releaseMs", 5, 2000, 100)]),
    ("limiter", [("ceilingDb", -30, 0, -0.3), ("releaseMs", 10, 1000, 80)]),
    ("saturator", [("driveDb", 0, 36, 6), ("mix", 0, 1, 1)]),
    ("delay", [("timeMs", 1, 2000, 350), ("feedback", 0, 0.95, 0.35), ("mix", 0, 1, 0.3)]),
    ("reverb", [("roomSize", 0, 1, 0.5), ("damping", 0, 1, 0.4), ("mix", 0, 1, 0.25)]),
    ("chorus", [("rateHz", 0.05, 8, 0.8), ("depthMs", 0.5, 15, 5), ("mix", 0, 1, 0.5)]),
    ("phaser", [("rateHz", 0.05, 8, 0.4), ("depth", 0, 1, 0.7), ("feedback", 0, 0.9, 0.2), ("mix", 0, 1, 0.5)]),
    ("filter", [("mode", 0, 2, 0), ("cutoffHz", 20, 20000, 1000), ("resonance", 0.5, 10, 0.7)]),
    ("tremolo", [("rateHz", 0.1, 20, 5), ("depth", 0, 1, 0.5), ("stereoPhaseDeg", 0, 180, 0)]),
    ("bitcrusher", [("bits", 2, 16, 8), ("downsample", 1, 50, 1), ("mix", 0, 1, 1)]),
    ("widener", [("width", 0, 2, 1.2), ("bassMonoHz", 0, 500, 0)]),
    ("loudness_meter", []),
    ("synth", [("gainDb", -24, 6, -6), ("attackMs", 1, 200, 5), ("releaseMs", 5, 2000, 80)]),
    ("keys", [("gainDb", -24, 6, -6), ("brightness", 0.2, 4, 1.6), ("decayMs", 100, 4000, 1200),
              ("releaseMs", 5, 2000, 150)]),
    ("bass", [("gainDb", -24, 6, -6), ("cutoffHz", 100, 8000, 900), ("resonance", 0.5, 8, 1.2),
              ("envDecayMs", 30, 2000, 300), ("sub", 0, 1, 0.5), ("square", 0, 1, 0)]),
    ("pluck", [("gainDb", -24, 6, -6), ("damp", 0.9, 0.999, 0.995), ("brightness", 500, 12000, 4000)]),
    ("pad", [("gainDb", -24, 6, -8), ("attackMs", 1, 4000, 800), ("releaseMs", 10, 8000, 1200),
             ("cutoffHz", 200, 12000, 1800), ("detune", 0, 0.02, 0.007)]),
    ("drumkit", [("gainDb", -24, 6, -6), ("tune", -12, 12, 0), ("decay", 0.5, 2, 1)]),
    ("latency", [("samples", 0, 8192, 0)]),
]


def single(x):
    """The single-precision number nearest to x, widened back to a double."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


def raw_result(engine, method, params=None):
    """The result of one request exactly as the engine wrote it."""
    rid = engine.send(method, params)
    while True:
        raw = engine.read_raw().decode("utf-8")
        message = json.loads(raw)
        if message.get("kind") == "res" and message.get("id") == rid:
            break
    prefix = '{"id":"%s","kind":"res","ok":true,"result":' % rid
    suffix = ',"v":1}'
    assert raw.startswith(prefix) and raw.endswith(suffix), raw
    return raw[len(prefix):-len(suffix)]


class ProcessorCatalog(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.engine = Engine()

    @classmethod
    def tearDownClass(cls):
        cls.engine.close()

    def test_lists_the_23_types_in_order_with_every_parameter(self):
        catalog = self.engine.result("session.getProcessorCatalog")
        self.assertIsInstance(catalog, list)
        self.assertEqual([entry["type"] for entry in catalog], [t for t, _ in CATALOGUE])
        total = 0
        for entry, (type_name, params) in zip(catalog, CATALOGUE):
            with self.subTest(type=type_name):
                self.assertEqual(sorted(entry), ["params", "type"])
                self.assertEqual([p["name"] for p in entry["params"]], [p[0] for p in params])
                for got, (name, lo, hi, default) in zip(entry["params"], params):
                    self.assertEqual(sorted(got), ["default", "max", "min", "name"])
                    for key, value in (("min", lo), ("max", hi), ("default", default)):
                        # Written as JSON floating-point numbers, the single-precision values widened.
                        self.assertIsInstance(got[key], float, (name, key))
                        self.assertEqual(got[key], single(value), (name, key))
                total += len(entry["params"])
        self.assertEqual(total, 72)

    def test_values_are_printed_as_widened_single_precision_numbers(self):
        text = raw_result(self.engine, "session.getProcessorCatalog")
        self.assertTrue(text.startswith(
            '[{"params":[{"default":0.0,"max":24.0,"min":-60.0,"name":"gainDb"}],"type":"gain"},'), text[:120])
        self.assertIn('{"default":-0.30000001192092896,"max":0.0,"min":-30.0,"name":"ceilingDb"}', text)
        self.assertIn('{"params":[],"type":"loudness_meter"}', text)
        self.assertIn('{"default":0.007000000216066837,"max":0.019999999552965164,"min":0.0,"name":"detune"}',
                      text)

    def test_parameters_sent_with_the_request_are_ignored(self):
        plain = raw_result(self.engine, "session.getProcessorCatalog")
        for params in ({}, {"type": "gain"}, {"anything": [1, 2, 3]}):
            with self.subTest(params=params):
                self.assertEqual(raw_result(self.engine, "session.getProcessorCatalog", params), plain)


if __name__ == "__main__":
    unittest.main()
