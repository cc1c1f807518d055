"""scripts/deps against stand-in dpkg-query, apt-get and sudo on the PATH:
it installs exactly what is missing, says so, stays silent and offline when
nothing is, and fails loudly with apt's message when apt fails."""

import os
import stat
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.environ.get("WF_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
DEPS = os.path.join(SOURCE_DIR, "scripts", "deps")

# The stand-ins read the installed set from $FAKE_INSTALLED and journal their
# calls to $FAKE_JOURNAL. dpkg-query behaves as Debian's does: it prints the
# packages it knows and exits 1 when any is unknown.
DPKG_QUERY = r"""#!/bin/bash
shift 2   # -W -f=FORMAT
status=0
for p in "$@"; do
  if grep -qx -- "$p" "$FAKE_INSTALLED"; then
    echo "$p install ok installed"
  else
    echo "dpkg-query: no packages found matching $p" >&2; status=1
  fi
done
exit $status
"""
APT_GET = r"""#!/bin/bash
echo "apt-get $*" >> "$FAKE_JOURNAL"
if [ "$1" = install ] && [ -n "${FAKE_APT_FAIL:-}" ]; then
  echo "E: Unable to locate package $FAKE_APT_FAIL"; exit 100
fi
exit 0
"""
ID = r"""#!/bin/bash
echo "${FAKE_UID:-0}"
"""
SUDO = r"""#!/bin/bash
echo "sudo $1" >> "$FAKE_JOURNAL"
exec "$@"
"""


def required_packages():
    with open(DEPS) as script:
        text = script.read()
    body = text[text.index("packages=(") + len("packages=("):text.index("\n)")]
    return [word for line in body.splitlines() if not line.strip().startswith("#")
            for word in line.split()]


class DepsScript(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.bin = os.path.join(self.dir.name, "bin")
        os.mkdir(self.bin)
        for name, body in [("dpkg-query", DPKG_QUERY), ("apt-get", APT_GET), ("id", ID), ("sudo", SUDO)]:
            path = os.path.join(self.bin, name)
            with open(path, "w") as out:
                out.write(body)
            os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
        self.installed = os.path.join(self.dir.name, "installed")
        self.journal = os.path.join(self.dir.name, "journal")
        open(self.journal, "w").close()

    def tearDown(self):
        self.dir.cleanup()

    def run_deps(self, installed, **env):
        with open(self.installed, "w") as out:
            out.write("".join(p + "\n" for p in installed))
        environment = dict(os.environ, PATH=self.bin + ":/usr/bin:/bin",
                           FAKE_INSTALLED=self.installed, FAKE_JOURNAL=self.journal, **env)
        run = subprocess.run(["bash", DEPS], env=environment, capture_output=True, text=True, timeout=60)
        with open(self.journal) as journal:
            calls = journal.read().splitlines()
        return run, calls

    def test_complete_machine_is_left_alone(self):
        run, calls = self.run_deps(required_packages())
        self.assertEqual((run.returncode, run.stdout, run.stderr, calls), (0, "", "", []))

    def test_missing_packages_are_named_and_installed(self):
        everything = required_packages()
        cases = {
            "nothing installed": [],
            "two missing": [p for p in everything if p not in ("cmake", "socat")],
        }
        for name, installed in cases.items():
            with self.subTest(name):
                open(self.journal, "w").close()
                run, calls = self.run_deps(installed)
                missing = [p for p in everything if p not in installed]
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertIn("installing " + " ".join(missing), run.stderr)
                self.assertEqual(calls[0], "apt-get update -q")
                self.assertTrue(calls[1].startswith("apt-get install -y"), calls)
                self.assertEqual(calls[1].split()[-len(missing):], missing)

    def test_apt_failure_is_loud(self):
        run, _ = self.run_deps([], FAKE_APT_FAIL="lpctools")
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("E: Unable to locate package lpctools", run.stderr)
        self.assertIn("could not install", run.stderr)

    def test_non_root_goes_through_sudo(self):
        run, calls = self.run_deps(required_packages()[1:], FAKE_UID="1000")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(calls[:2], ["sudo apt-get", "apt-get update -q"])


if __name__ == "__main__":
    unittest.main()
