"""The sanitizer run, with every exemption it has, still reports faults planted in a program of the
engine's own, and does not report a call into an object laid out as another framework's plugin lays
out its objects. It runs the planted faults under the run's own options (those scripts/run-sanitizers.sh
exports, else the same suppression files), with the reports sent to a folder of the test's."""
import glob
import os
import subprocess
import tempfile
import unittest

CANARY = os.environ.get("QUENLAR_SANITIZER_CANARY", "")
MODE = os.environ.get("QUENLAR_SANITIZE_MODE", "address")
SUPPRESSIONS = os.environ.get("QUENLAR_SUPPRESSIONS_DIR", "")

# What each option variable holds when the run did not set it: the suppressions the run uses.
DEFAULT_OPTIONS = {
    "ASAN_OPTIONS": "detect_leaks=1:abort_on_error=0",
    "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1",
    "LSAN_OPTIONS": f"suppressions={SUPPRESSIONS}/lsan-suppressions.txt",
    "TSAN_OPTIONS": f"suppressions={SUPPRESSIONS}/tsan-suppressions.txt",
}


def options_into(folder):
    """The run's sanitizer options with every report written under folder instead."""
    env = dict(os.environ)
    for name, default in DEFAULT_OPTIONS.items():
        kept = [o for o in env.get(name, default).split(":") if o and not o.startswith("log_path=")]
        env[name] = ":".join(kept + [f"log_path={folder}/report"])
    return env


def run_canary(mode):
    """Runs one planted fault; returns its exit code and every report it left, joined."""
    with tempfile.TemporaryDirectory() as folder:
        done = subprocess.run([CANARY, mode], env=options_into(folder), capture_output=True, timeout=120)
        reports = ""
        for path in sorted(glob.glob(os.path.join(folder, "report*"))):
            with open(path, errors="replace") as f:
                reports += f.read()
        return done.returncode, reports + done.stderr.decode(errors="replace")


@unittest.skipUnless(CANARY, "built only in sanitizer builds")
class PlantedFaults(unittest.TestCase):
    def test_faults_of_the_engines_own_code_are_reported(self):
        cases = {
            "address": [
                ("leak", "ERROR: LeakSanitizer: detected memory leaks"),
                ("vptr", "runtime error: member call on address"),
                ("overflow", "runtime error: signed integer overflow"),
            ],
            "thread": [("race", "WARNING: ThreadSanitizer: data race")],
        }[MODE]
        for mode, expected in cases:
            with self.subTest(mode=mode):
                code, reports = run_canary(mode)
                self.assertIn(expected, reports)
                self.assertIn("SanitizerCanary.cpp", reports)
                self.assertNotEqual(code, 0)

    @unittest.skipUnless(MODE == "address", "the vptr check runs in the address build")
    def test_a_call_into_a_plugin_interface_is_not_reported(self):
        code, reports = run_canary("plugin-call")
        self.assertEqual(reports, "")
        self.assertEqual(code, 0)


if __name__ == "__main__":
    unittest.main()
