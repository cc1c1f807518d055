"""A bird file that `birdtool verify` refuses never reaches a module, however
the updater came by it: given with -f, taken from the store, downloaded, or
chosen for a recovery. Each damaged file ends the run with exit 1 and the
reason on standard error before the module (or the boot ROM) is touched."""

import json
import os
import subprocess

import wfharness
from test_update import SERIAL_TEXT, UpdateScenario, module, tcp, written
from test_wfsim import Sim


def pack(path, description):
    with open(path + ".json", "w") as out:
        json.dump(description, out)
    subprocess.run([wfharness.binary("birdtool"), "pack", path + ".json", path], check=True, capture_output=True)


def damage(path, change):
    with open(path, "rb") as f:
        data = bytearray(f.read())
    with open(path, "wb") as f:
        f.write(change(data))


class DamagedBirdFiles(UpdateScenario):
    def damaged(self, name, description_change=None, byte_change=None):
        """A copy of the good release, damaged in its description or its bytes."""
        path = os.path.join(self.scratch, name + ".bird")
        pack(path, dict(self.description, **(description_change or {})))
        if byte_change:
            damage(path, byte_change)
        return path

    def assert_refused(self, run, path, reason):
        self.assertEqual(run.status, 1, run.out + run.err)
        self.assertIn("Bird file %s failed verification: %s\n" % (path, reason), run.err)
        self.assertEqual(written(self.image), {})
        self.assertEqual(written(self.image, "loader"), {})
        self.assertNotIn("LATEST_TRANSFER", self.attributes())

    def test_a_damaged_file_given_is_refused_before_the_module_is_touched(self):
        Sim(self, {"modules": [module(upgrade=self.upgrade(), transports=tcp())]})
        cases = [
            ("wrong checksum word", {"checksum": 1}, None, "checksum mismatch"),
            ("block count mismatch", {"declared_blocks": 9}, None, "block count mismatch"),
            ("invalid header", None, lambda d: d[:5] + b"\x00" + d[6:], "invalid header"),
            ("truncated", None, lambda d: d[: len(d) // 2], "does not load"),
        ]
        for name, description_change, byte_change, reason in cases:
            with self.subTest(name):
                path = self.damaged(name.replace(" ", "_"), description_change, byte_change)
                self.assertEqual(self.run_program("birdtool", "verify", path).status, 1)
                self.assert_refused(self.run_update("-f", path), path, reason)
        # The module was there all along: the good file installs.
        self.assert_updated(self.run_update("-f", self.bird))

    def test_a_damaged_file_in_the_store_is_refused(self):
        Sim(self, {"modules": [module(upgrade=self.upgrade(), transports=tcp())]})
        device = os.path.join(self.store, "updater", SERIAL_TEXT)
        os.makedirs(device)
        stored = os.path.join(device, "1240.bird")
        pack(stored, dict(self.description, checksum=1))
        with open(os.path.join(device, ".settings"), "w") as f:
            f.write("LATEST_DOWNLOAD=1240.bird\n")
        run = self.run_update()
        self.assertIn("Updating with the Latest Download", run.out)
        self.assert_refused(run, stored, "checksum mismatch")

    def test_a_damaged_download_is_not_stored(self):
        root = os.path.join(self.scratch, "mirror")
        pack(os.path.join(wfharness.mirror_layout(root, [SERIAL_TEXT]), "1240.bird"), dict(self.description, checksum=1))
        run = self.updater("-i", self.store, "-u", self.start_mirror(root), "-G", "-d",
                           SERIAL_TEXT, "-b", "1240")
        self.assertEqual(run.status, 1, run.out + run.err)
        self.assertIn("Downloaded build 1240 is not a valid bird file\n", run.err)
        self.assertFalse(os.path.exists(os.path.join(self.store, "updater", SERIAL_TEXT, "1240.bird")))


class DamagedRecoveryFile(wfharness.Scenario):
    def test_an_lpc_recovery_from_a_damaged_file_never_unlocks_the_flash(self):
        path = os.path.join(self.scratch, "recovery.bird")
        # Whole, this file would be recovered: it has no serial-number block.
        wfharness.make_bird(path, 1300, "2.12.0", image=os.urandom(2000))
        damage(path, lambda d: d[:5] + b"\x00" + d[6:])
        sim = wfharness.RomSimulator(self, [{"type": "lpc17xx", "name": "lpc0",
                                             "flash_file": os.path.join(self.scratch, "flash.bin"),
                                             "serial_words": [1, 2, 3, 4]}])
        run = self.updater("-i", os.path.join(self.scratch, "store"), "-u", "http://127.0.0.1:9/cgi/u", "-U", "-t",
                           "RECOVER", "-s", sim.paths["lpc0"], "-f", path)
        self.assertEqual(run.status, 1, run.out + run.err)
        self.assertIn("Bird file %s failed verification: invalid header\n" % path, run.err)
        self.assertNotIn("command U", sim.log())


if __name__ == "__main__":
    wfharness.main()
