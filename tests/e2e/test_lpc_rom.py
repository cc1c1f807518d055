"""wfsim's LPC17xx boot ROM checked against the ISP clients Debian packages:
lpc21isp and lpcprog (lpctools) program a 64 KiB image into the simulated
flash and read the part's identity, so the simulator answers as NXP's ROM
does rather than as this project reads the protocol."""

import os
import shutil
import subprocess
import unittest

import wfharness

LPC1768 = 0x26013F37
LPC1764 = 0x26011922  # lpcprog's parts file knows this LPC17xx (64 KiB, uniform 4 KiB sectors)
SERIAL_WORDS = [305419896, 2596069104, 253635900, 1264216440]


def vector_sum_is_zero(flash):
    words = [int.from_bytes(flash[i:i + 4], "little") for i in range(0, 32, 4)]
    return sum(words) % (1 << 32) == 0


class LpcRomWithDebianClients(wfharness.Scenario):
    def setUp(self):
        super().setUp()
        self.image = os.urandom(65536)
        self.image_path = os.path.join(self.scratch, "image.bin")
        with open(self.image_path, "wb") as f:
            f.write(self.image)
        self.flash_path = os.path.join(self.scratch, "flash.bin")

    def rom(self, **fields):
        entry = {"type": "lpc17xx", "name": "lpc0", "flash_file": self.flash_path}
        entry.update(fields)
        return wfharness.RomSimulator(self, [entry])

    def client(self, *args):
        return subprocess.run(list(args), capture_output=True, text=True, timeout=120)

    def flash(self, sim):
        self.assertEqual(sim.stop(), 0)
        with open(self.flash_path, "rb") as f:
            return f.read()

    def check_programmed(self, flash):
        # The clients write the image's checksum into vector 7 (bytes 28-31).
        self.assertEqual(flash[:28], self.image[:28])
        self.assertEqual(flash[32:65536], self.image[32:])
        self.assertTrue(vector_sum_is_zero(flash))

    @unittest.skipUnless(shutil.which("lpc21isp"), "lpc21isp is not installed")
    def test_lpc21isp_programs_the_flash_and_reads_the_part(self):
        sim = self.rom()
        run = self.client("lpc21isp", "-bin", "-debug3", self.image_path, sim.paths["lpc0"], "115200", "14746")
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn("LPC1768", run.stdout)
        self.assertIn("Download Finished", run.stdout)
        flash = self.flash(sim)
        self.check_programmed(flash)
        # lpc21isp erases only the sectors it writes: the stale image above stays.
        self.assertNotEqual(flash[65536:], b"\xff" * (len(flash) - 65536))
        self.assertIn("go 0 T", sim.log())

    @unittest.skipUnless(shutil.which("lpcprog"), "lpcprog is not installed")
    def test_lpcprog_programs_the_flash_and_reads_the_part(self):
        sim = self.rom(part_id=LPC1764, serial_words=SERIAL_WORDS)
        run = self.client("lpcprog", "-d", sim.paths["lpc0"], "-c", "id")
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn("Part ID is 0x26011922", run.stdout)
        self.assertIn("UID: 0x12345678 - 0x9abcdef0 - 0x0f1e2d3c - 0x4b5a6978", run.stdout)
        self.assertIn("Boot code version is 4.1", run.stdout)
        self.assertEqual(sim.stop(), 0)

        sim = self.rom(part_id=LPC1764)
        run = self.client("lpcprog", "-d", sim.paths["lpc0"], "-c", "flash", self.image_path)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertNotIn("error", run.stdout.lower())
        self.check_programmed(self.flash(sim))

    @unittest.skipUnless(shutil.which("lpcprog"), "lpcprog is not installed")
    def test_lpcprog_blank_erases_the_part_flash(self):
        sim = self.rom(part_id=LPC1764)
        run = self.client("lpcprog", "-d", sim.paths["lpc0"], "-c", "blank")
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        flash = self.flash(sim)
        self.assertEqual(flash[:65536], b"\xff" * 65536)
        self.assertNotEqual(flash[65536:], b"\xff" * (len(flash) - 65536))

if __name__ == "__main__":
    wfharness.main()
