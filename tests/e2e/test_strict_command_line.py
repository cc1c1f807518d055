"""A command that writes to a module or the store takes its command line
whole: with the store holding a downloaded build and an upgrade-capable
module at hand, a mistyped option, a stray word, an option without its value
or an unknown transport ends the run before anything is done, where skipping
it would install firmware the user did not choose."""

import os

import wfharness
from test_update import SERIAL_TEXT, VERSION_LINE, UpdateScenario, firmware_blocks, make_bird, module, tcp, written
from test_wfsim import Sim

STORED_BUILD = 1234


class StrictCommandLine(UpdateScenario):
    def setUp(self):
        super().setUp()
        mirror = os.path.join(self.scratch, "mirror")
        models = wfharness.mirror_layout(mirror, [SERIAL_TEXT])
        for build in (STORED_BUILD, 1240):
            make_bird(os.path.join(models, "%d.bird" % build), firmware_blocks(), build=build)
        self.url = self.start_mirror(mirror)
        self.device = os.path.join(self.store, "updater", SERIAL_TEXT)
        run = self.updater("-i", self.store, "-u", self.url, "-G", "-d", SERIAL_TEXT, "-b", str(STORED_BUILD))
        self.assertEqual(run.status, 0, run.out + run.err)
        Sim(self, {"modules": [module(upgrade=self.upgrade(), transports=tcp())]})

    def store_contents(self):
        contents = {}
        for name in sorted(os.listdir(self.device)):
            with open(os.path.join(self.device, name), "rb") as f:
                contents[name] = f.read()
        return contents

    def test_what_the_command_line_cannot_read_stops_the_run(self):
        cases = [
            # Each of these once installed the stored build, or downloaded and installed the newest.
            (["-U", "-d", SERIAL_TEXT, "-F", "my.bird"], "Unknown option [-F]\nUnexpected argument [my.bird]"),
            (["-U", "-d", SERIAL_TEXT, "-b", "-1"], "Option -b needs a value\nUnknown option [-1]"),
            (["-U", "-d", SERIAL_TEXT, "-t", "USBX"],
             "Invalid transport type:[USBX]\nMust be one of the following: USB, TCPIP, RECOVER"),
            (["-G", "-U", "-d", SERIAL_TEXT, "1240"], "Unexpected argument [1240]"),
        ]
        before = self.store_contents()
        for args, errors in cases:
            with self.subTest(args=args):
                run = self.updater("-i", self.store, "-u", self.url, *args)
                self.assertEqual(run.status, 1, run.out + run.err)
                self.assertEqual(run.out.splitlines()[0], VERSION_LINE)
                self.assertNotIn("Update time", run.out)
                self.assertTrue(run.err.startswith(errors + "\n\nApplication Usage:\n"), run.err)
                self.assertEqual(written(self.image, "loader"), {})
                self.assertEqual(self.store_contents(), before)


if __name__ == "__main__":
    wfharness.main()
