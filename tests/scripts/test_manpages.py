"""The manual pages against the programs: every page renders without a
warning, as built and as `cmake --install` places it, and its OPTIONS name
exactly the options the program accepts, as its usage text lists them and as
its option parser spells them, so that an option added without its
documentation (or documentation left behind by a removed option) fails here."""

import os
import re
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.environ.get("WF_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD_DIR = os.environ.get("WF_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))
BIN_DIR = os.environ.get("WF_BIN_DIR", os.path.join(BUILD_DIR, "bin"))
NETNS_RUN = os.path.join(SOURCE_DIR, "scripts", "netns-run")

# program, its page, the arguments that print its whole usage text, the file
# whose option parser names every option it accepts
PROGRAMS = [
    ("updater", "updater.1", ["-X", "0", "--help"], "src/app/CommandLine.cpp"),
    ("wfmirror", "wfmirror.8", ["--help"], "tools/wfmirror/Options.cpp"),
    ("wfshare", "wfshare.1", ["--help"], "tools/wfshare/main.cpp"),
    ("birdtool", "birdtool.1", ["--help"], "tools/birdtool/main.cpp"),
    ("wfsim", "wfsim.1", ["--help"], "tools/wfsim/main.cpp"),
]

OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z][\w-]*)")


def page_path(page):
    return os.path.join(BUILD_DIR, "man", page)


def usage_text(program, arguments):
    # The programs may discover or listen; they run only in a namespace of their own.
    run = subprocess.run([NETNS_RUN, "--isolated", os.path.join(BIN_DIR, program)] + arguments,
                         capture_output=True, text=True, timeout=60)
    return run.stdout + run.stderr


def parser_options(source):
    with open(os.path.join(SOURCE_DIR, source)) as file:
        return set(re.findall(r'"(--?[A-Za-z][\w-]*)"', file.read()))


def usage_options(text, accepted):
    """The options a usage text names; "-Hh" stands for -H and -h."""
    found = set()
    for word in OPTION.findall(text):
        bundle = ["-" + letter for letter in word[1:]]
        if word not in accepted and not word.startswith("--") and all(b in accepted for b in bundle):
            found.update(bundle)
        else:
            found.add(word)
    return found


def page_options(page):
    """The options the OPTIONS section of a page describes: the tag lines of
    its .TP (and .TQ) paragraphs."""
    with open(page_path(page)) as file:
        lines = file.read().splitlines()
    start = lines.index(".SH OPTIONS")
    end = next(i for i in range(start + 1, len(lines)) if lines[i].startswith(".SH "))
    found = set()
    for previous, line in zip(lines[start:end], lines[start + 1:end]):
        if previous in (".TP", ".TQ"):
            plain = re.sub(r"\\f[BIRP]", "", line.replace("\\-", "-"))
            found.update(OPTION.findall(plain))
    return found


class ManualPages(unittest.TestCase):
    def test_every_page_renders_without_a_warning(self):
        for program, page, _, _ in PROGRAMS:
            with self.subTest(page=page):
                run = subprocess.run(["groff", "-man", "-ww", "-z", page_path(page)],
                                     capture_output=True, text=True, timeout=60)
                self.assertEqual((run.returncode, run.stderr), (0, ""))

    def test_options_match_the_program(self):
        for program, page, arguments, source in PROGRAMS:
            with self.subTest(program=program):
                accepted = parser_options(source)
                listed = usage_options(usage_text(program, arguments), accepted)
                documented = page_options(page)
                self.assertTrue(accepted, "no options found in " + source)
                self.assertEqual(listed - documented, set(), "listed by the usage text, missing from the page")
                self.assertEqual(accepted - documented, set(), "accepted, missing from the page")
                self.assertEqual(documented - accepted - listed, set(), "in the page, not accepted")

    def test_install_puts_every_page_where_man_finds_it(self):
        with tempfile.TemporaryDirectory() as prefix:
            subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix], check=True, capture_output=True,
                           timeout=120)
            for program, page, _, _ in PROGRAMS:
                with self.subTest(page=page):
                    installed = os.path.join(prefix, "share", "man", "man" + page[-1], page)
                    run = subprocess.run(["man", "--warnings", "-l", installed], capture_output=True, text=True,
                                         timeout=60, env=dict(os.environ, MANPAGER="cat", MANWIDTH="80"))
                    self.assertEqual((run.returncode, run.stderr), (0, ""))
                    self.assertRegex(run.stdout, r"NAME\n\s+%s - " % program)
            completions = os.path.join(prefix, "share", "bash-completion", "completions")
            self.assertEqual(sorted(os.listdir(completions)), ["birdtool", "updater", "wfmirror", "wfshare"])


if __name__ == "__main__":
    unittest.main()
