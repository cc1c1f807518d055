"""A store that others can write to: what sits under the names of attribute
and bird files is never waited on, never wiped and never listed as a build.
-L, -G and -U answer promptly, report what they cannot read and leave it as
it was."""

import os
import stat

import wfharness

SERIAL = "40F5849A"


class HostileStore(wfharness.Scenario):
    def setUp(self):
        super().setUp()
        root = os.path.join(self.scratch, "mirror")
        models = wfharness.mirror_layout(root, [SERIAL])
        self.image = wfharness.make_bird(os.path.join(models, "1234.bird"), 1234, "2.11.2")
        self.url = self.start_mirror(root)
        self.store = os.path.join(self.scratch, "store")
        self.device = os.path.join(self.store, "updater", SERIAL)
        os.makedirs(self.device)

    def run_updater(self, *args):
        return self.updater("-i", self.store, "-u", self.url, "-d", SERIAL, *args, timeout=30)

    def test_attribute_files_that_cannot_be_read(self):
        settings = os.path.join(self.device, ".settings")
        cases = [
            ("a FIFO", lambda: os.mkfifo(settings), lambda: stat.S_ISFIFO(os.lstat(settings).st_mode)),
            ("a link to an endless device", lambda: os.symlink("/dev/zero", settings),
             lambda: os.readlink(settings) == "/dev/zero"),
            ("a directory", lambda: os.mkdir(settings), lambda: os.path.isdir(settings)),
        ]
        for name, make, unchanged in cases:
            with self.subTest(name):
                make()
                listing = self.run_updater("-L")
                self.assertEqual(listing.status, 0, listing.err)
                self.assertEqual(listing.out.splitlines()[1:], [f"No builds found for device [{SERIAL}]"])
                for command in ("-G", "-U"):
                    run = self.run_updater(command)
                    self.assertEqual(run.status, 1, command)
                    self.assertEqual(run.err, f"Cannot read attribute file {settings}\n", command)
                self.assertTrue(unchanged(), "the attribute file was replaced")
                self.assertFalse(os.path.exists(os.path.join(self.device, "1234.bird")))
                if os.path.isdir(settings) and not os.path.islink(settings):
                    os.rmdir(settings)
                else:
                    os.remove(settings)

    def test_only_regular_build_files_are_listed(self):
        self.assertEqual(self.run_updater("-G").status, 0)
        os.mkfifo(os.path.join(self.device, "66.bird"))
        os.mkdir(os.path.join(self.device, "99.bird"))
        os.symlink(os.path.join(self.device, "1234.bird"), os.path.join(self.device, "55.bird"))
        os.symlink("/dev/zero", os.path.join(self.device, "44.bird"))
        with open(os.path.join(self.device, "notes.bird.txt"), "w") as f:
            f.write("x")
        listing = self.run_updater("-L")
        self.assertEqual(listing.status, 0, listing.err)
        self.assertEqual(listing.out.splitlines()[1:], [
            f"Build List for device [{SERIAL}]:",
            "",
            "Build          \tVersion        ",
            "1234           \t2.11.2         ",
        ])


if __name__ == "__main__":
    wfharness.main()
