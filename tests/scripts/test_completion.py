"""The bash completion, run by bash itself: the script is sourced, COMP_WORDS
and COMP_CWORD are set as bash sets them, the function that `complete`
registered for the program is called, and COMPREPLY is compared. The store's
serial numbers and builds come from a store made here (the default one under
HOME, another chosen with -i); the option lists are held against the programs'
option parsers."""

import glob
import os
import subprocess
import tempfile
import unittest

import test_manpages

SOURCE_DIR = test_manpages.SOURCE_DIR
SCRIPT = os.path.join(SOURCE_DIR, "completion", "wrenfield.bash")

COMPLETE = r"""
source "$0"
function=$(complete -p "$1" | sed -E 's/.* -F ([^ ]+) .*/\1/')
shift
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
COMP_LINE="$*"
"$function"
[ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}"
"""


class Completion(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        root = cls.scratch.name
        cls.home = os.path.join(root, "home")
        cls.other = os.path.join(root, "other")
        cls.work = os.path.join(root, "work")
        files = [
            "home/.quorvant/updater/40F5849A/99528558.bird",
            "home/.quorvant/updater/40F5849A/100.bird",
            "home/.quorvant/updater/40F5849A/.settings",
            "home/.quorvant/updater/2181F0EE/.settings",
            "home/.quorvant/updater/notes.txt",
            "home/.quorvant/updater/history/log",
            "other/updater/D272031D/7.bird",
            "work/new firmware.bird",
            "work/readme.txt",
            "work/release/3.bird",
            "work/pack.json",
        ]
        for name in files:
            path = os.path.join(root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            open(path, "w").close()

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def complete(self, program, *words):
        run = subprocess.run(["bash", "--norc", "--noprofile", "-c", COMPLETE, SCRIPT, program, program, *words],
                             capture_output=True, text=True, cwd=self.work, timeout=30,
                             env={"HOME": self.home, "PATH": os.environ["PATH"]})
        self.assertEqual(run.stderr, "")
        return sorted(run.stdout.splitlines())

    def test_values(self):
        serial_devices = sorted(d for pattern in ("/dev/ttyUSB*", "/dev/ttyACM*", "/dev/ttyS*", "/dev/ttyAMA*",
                                                  "/dev/serial/by-id/*") for d in glob.glob(pattern))
        cases = [
            # the word being completed is the last
            ("updater", ["-d", ""], ["2181F0EE", "40F5849A", "all"]),
            ("updater", ["-U", "-d", "40"], ["40F5849A"]),
            ("updater", ["-i", self.other, "-d", ""], ["D272031D", "all"]),
            ("updater", ["-r", ""], ["2181F0EE", "40F5849A"]),
            ("updater", ["-d", "40F5849A", "-b", ""], ["100", "99528558"]),
            ("updater", ["-d", "0x40f5849a", "-b", "9"], ["99528558"]),
            ("updater", ["-i", self.other, "-d", "D272031D", "-b", ""], ["7"]),
            ("updater", ["-d", "2181F0EE", "-b", ""], []),
            ("updater", ["-b", ""], []),
            ("updater", ["-t", ""], ["RECOVER", "TCP", "USB"]),
            ("updater", ["-t", "R"], ["RECOVER"]),
            ("updater", ["-f", ""], ["new firmware.bird", "release"]),
            ("updater", ["-f", "release/"], ["release/3.bird"]),
            ("updater", ["-s", ""], serial_devices),
            ("updater", ["--s"], ["--skip-current"]),
            ("updater", ["-u", ""], []),
            ("wfmirror", ["--root", ""], ["release"]),
            ("wfmirror", ["--max-h"], ["--max-header-bytes", "--max-headers"]),
            ("wfshare", [""], []),
            ("wfshare", ["--"], ["--keygen"]),
            ("wfshare", ["40F5849A", ""], ["--allow", "--curve", "--interface", "--keygen", "--local-only"]),
            ("wfshare", ["40F5849A", "--curve", ""], ["release"]),
            ("birdtool", [""], ["dump", "info", "pack", "verify"]),
            ("birdtool", ["-"], ["-v"]),
            ("birdtool", ["-v", "v"], ["verify"]),
            ("birdtool", ["verify", ""], ["new firmware.bird", "release"]),
            ("birdtool", ["pack", ""], ["pack.json", "release"]),
        ]
        for program, words, expected in cases:
            with self.subTest(program=program, words=words):
                self.assertEqual(self.complete(program, *words), sorted(expected))

    def test_options_are_those_the_programs_accept(self):
        # the words before the hyphen that asks for a program's options
        before = {"updater": [], "wfmirror": [], "wfshare": ["40F5849A"], "birdtool": []}
        sources = {program: source for program, _, _, source in test_manpages.PROGRAMS}
        for program, words in before.items():
            with self.subTest(program=program):
                self.assertEqual(set(self.complete(program, *words, "-")),
                                 test_manpages.parser_options(sources[program]))

if __name__ == "__main__":
    unittest.main()
