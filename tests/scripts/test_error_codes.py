"""The --json error codes are a contract: every code the updater can write
is documented in the README's table and in the manual page, and neither
lists a code the updater never writes."""

import os
import re
import unittest

SOURCE_DIR = os.environ.get("WF_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))

# A code is a snake_case string literal given where failures are reported.
CODE_SITES = [
    re.compile(r'failure\(\s*"([a-z_]+)"'),
    re.compile(r'failure\(\s*err == aErrInvalidOption \? "([a-z_]+)" : "([a-z_]+)"'),
    re.compile(r'command_done\([^;]*?"([a-z_]+)"'),
    re.compile(r'events\.error\(\s*(?:[^;]*?\? )?"([a-z_]+)"'),
    re.compile(r'\? "([a-z_]+_failed)"\s*:\s*"([a-z_]+_failed)"'),
    re.compile(r':\s*\(install \? "([a-z_]+)" : "([a-z_]+)"\)'),
]


def read(*parts):
    with open(os.path.join(SOURCE_DIR, *parts)) as file:
        return file.read()


def written_codes():
    codes = set()
    for folder in ("src/app", "src/updater"):
        for name in os.listdir(os.path.join(SOURCE_DIR, folder)):
            if not name.endswith(".cpp"):
                continue
            text = read(folder, name)
            for site in CODE_SITES:
                for match in site.finditer(text):
                    codes.update(group for group in match.groups() if group)
    return codes


class ErrorCodes(unittest.TestCase):
    def test_every_code_is_documented_and_every_documented_code_exists(self):
        written = written_codes()
        self.assertIn("module_lost", written)  # the scan finds what it must
        readme = set(re.findall(r"^\| `([a-z_]+)` \|", read("README.md"), re.M))
        page = read("man", "updater.1.in")
        listed = page[page.index("The error codes of"):page.index(".SH ENVIRONMENT")]
        manual = set(re.findall(r"^\.B ([a-z_]+)$", listed, re.M))
        self.assertEqual(sorted(written - readme), [], "codes missing from the README's table")
        self.assertEqual(sorted(readme - written), [], "README codes the updater never writes")
        self.assertEqual(sorted(written - manual), [], "codes missing from the manual page")
        self.assertEqual(sorted(manual - written), [], "manual page codes the updater never writes")


if __name__ == "__main__":
    unittest.main()
