"""Recovery of an LPC17xx module through its boot ROM (wfsim's ISP ROM on a
pseudo-terminal): -N reads the fingerprint, -U -t RECOVER programs the flash
with the image descrambled by that fingerprint, from a given file or with the
module and build that the update server (wfmirror) names for the
fingerprint. The ROM's fault switches end every run in exit 1 with the flow's
message, never in exit 0 with a wrong flash; a port that keeps sending ends
the run within seconds, its memory flat."""

import json
import os
import re
import subprocess
import time

import hostile_ports
import wfharness

WORDS = [0x12345678, 0x9ABCDEF0, 0x0F1E2D3C, 0x4B5A6978]
FINGERPRINT_LINE = "[ 12345678 9ABCDEF0 0F1E2D3C 4B5A6978 ]"
SERIAL = "40F5849A"
FLASH_SIZE = 0x80000


def scramble(plain, words):
    """The bird file's firmware scrambling, keyed by the processor's fingerprint."""
    stream = b"".join(w.to_bytes(4, "big") for w in words)
    out = bytearray()
    previous = 0
    for i, byte in enumerate(plain):
        out.append(byte ^ stream[i % 16] ^ previous)
        previous = byte
    return bytes(out)


class LpcRecovery(wfharness.Scenario):
    def setUp(self):
        super().setUp()
        self.flash_path = os.path.join(self.scratch, "flash.bin")
        self.store = os.path.join(self.scratch, "store")
        # Two blocks, the second in a 32 KiB sector and ending off a 256-byte boundary;
        # a block with a 4-byte payload ends the transfer, so the one after it is never written.
        self.blocks = {0x0: os.urandom(5000), 0x18000: os.urandom(9001)}
        self.bird = self.make_bird(os.path.join(self.scratch, "recovery.bird"), 1300)

    def make_bird(self, path, build):
        blocks = [{"type": "info", "build": build, "version": "2.12.0", "serial": SERIAL, "model": "HubFour"}]
        for address, plain in self.blocks.items():
            blocks.append({"type": "firmware", "address": address, "data": {"hex": scramble(plain, WORDS).hex()}})
        blocks.append({"type": "firmware", "address": 0x40000, "data": {"hex": "00000000"}})
        blocks.append({"type": "firmware", "address": 0x50000, "data": {"hex": "11" * 512}})
        description = path + ".json"
        with open(description, "w") as f:
            json.dump({"blocks": blocks}, f)
        subprocess.run([wfharness.binary("birdtool"), "pack", description, path], check=True, capture_output=True)
        return path

    def rom(self, **fields):
        entry = {"type": "lpc17xx", "name": "lpc0", "flash_file": self.flash_path, "serial_words": WORDS}
        entry.update(fields)
        return wfharness.RomSimulator(self, [entry])

    def run_updater(self, *args, url="http://127.0.0.1:9/cgi/u"):
        return self.updater("-i", self.store, "-u", url, *args)

    def flash(self, sim):
        self.assertEqual(sim.stop(), 0)
        with open(self.flash_path, "rb") as f:
            return f.read()

    def expected_flash(self):
        image = bytearray(b"\xff" * FLASH_SIZE)
        for address, plain in self.blocks.items():
            image[address:address + len(plain)] = plain
        return bytes(image)

    def assert_recovered(self, run, sim):
        self.assertEqual(run.status, 0, run.out + run.err)
        # The blocks programmed are counted: the 4-byte block ends the image.
        self.assertIn("Transferring firmware block 2 of 2, 9001 bytes", run.out)
        self.assertIn("Transferred 2 blocks, 14001 total bytes", run.out)
        self.assertIn("Rebooting Device", run.out)
        self.assertRegex(run.out, r"Update time: \d+\.\d{4} sec")
        flash = self.flash(sim)
        self.assertEqual(flash, self.expected_flash())
        self.assertIn("go 0 T", sim.log())

    def test_fingerprint_is_printed(self):
        sim = self.rom()
        run = self.run_updater("-N", "-s", sim.paths["lpc0"])
        self.assertEqual(run.status, 0, run.err)
        self.assertIn(FINGERPRINT_LINE + "\n", run.out)
        self.assertNotIn("command U", sim.log())  # nothing but the identity was asked

    def test_fingerprint_needs_a_port(self):
        run = self.run_updater("-N")
        self.assertEqual(run.status, 1)
        self.assertIn("Must specify the serial port used for connecting", run.err)

    def test_recovery_from_a_file_without_a_server(self):
        sim = self.rom()
        run = self.run_updater("-U", "-t", "RECOVER", "-s", sim.paths["lpc0"], "-f", self.bird)
        self.assert_recovered(run, sim)

    def test_recovery_with_the_server_naming_module_and_build(self):
        root = os.path.join(self.scratch, "mirror")
        self.make_bird(os.path.join(wfharness.mirror_layout(root, [SERIAL]), "1300.bird"), 1300)
        with open(os.path.join(root, "recovery"), "w") as f:
            f.write(" ".join(f"{w:08X}" for w in WORDS) + f" {SERIAL}\n")
        url = self.start_mirror(root)
        sim = self.rom()
        run = self.run_updater("-U", "-t", "RECOVER", "-s", sim.paths["lpc0"], url=url)
        self.assert_recovered(run, sim)
        self.assertTrue(os.path.exists(os.path.join(self.store, "updater", SERIAL, "1300.bird")))

    def test_sectors_beyond_the_image_are_erased_unless_blank_already(self):
        # The image reaches sector 17 (0x18000-0x1FFFF). A stale image that ends
        # there leaves sectors 18-29 blank; one stale word more does not.
        for old_bytes, last_erased in ((None, "29"), (0x20000, "17"), (0x20004, "29")):
            with self.subTest(old_bytes=old_bytes):
                sim = self.rom(**({} if old_bytes is None else {"old_bytes": old_bytes}))
                run = self.run_updater("-U", "-t", "RECOVER", "-s", sim.paths["lpc0"], "-f", self.bird)
                self.assert_recovered(run, sim)
                self.assertEqual(re.findall(r"command E 0 (\d+)", sim.log()), [last_erased])

    def test_the_rom_asking_to_resend_gets_the_data_again(self):
        sim = self.rom(resend=2)
        run = self.run_updater("-U", "-t", "RECOVER", "-s", sim.paths["lpc0"], "-f", self.bird)
        self.assert_recovered(run, sim)
        self.assertEqual(sim.log().count("RESEND (fault switch)"), 2)

    def test_another_rate_is_set_in_the_rom_before_the_port(self):
        sim = self.rom()
        run = self.run_updater("-U", "-t", "RECOVER", "-s", sim.paths["lpc0"], "-f", self.bird, "-o", "57600")
        self.assert_recovered(run, sim)
        self.assertIn("baud rate now 57600", sim.log())

    def test_a_silent_port_fails_within_a_bounded_time(self):
        sim = self.rom(silent=True)
        started = time.monotonic()
        run = self.run_updater("-N", "-s", sim.paths["lpc0"])
        self.assertLess(time.monotonic() - started, 20)
        self.assertEqual(run.status, 1)
        self.assertIn("Got no response from chip", run.err)
        run = self.run_updater("-U", "-t", "RECOVER", "-s", sim.paths["lpc0"], "-f", self.bird)
        self.assertEqual(run.status, 1)
        self.assertIn("Could not get Device Identifier", run.err)
        # Nothing answered: no advice about a recovery image for a ROM that is not there.
        self.assertIn(f"No valid response from the boot ROM on {sim.paths['lpc0']}\n", run.err)
        self.assertNotIn("Add serial number", run.err)

    def test_rom_faults_end_in_exit_1(self):
        cases = [
            # (fault switches, where the run stops, the line that says so)
            ({"resend": 3}, "-U", "Write() exceeded retries"),
            ({"corrupt_echo": True}, "-N", "Got no response from chip"),
            ({"corrupt_echo": True}, "-U", "Could not get Device Identifier"),
            ({"refuse": "A 1"}, "-U", "Recovery Error transfering data to device ==> [2, aErrParam]"),
            # A result code whose last digit is 0 is no success: COMPARE_ERROR on the copy.
            ({"refuse": "C 0 268439552 4096", "refuse_code": 10}, "-U", "Transfer to flash failed"),
        ]
        for fields, command, message in cases:
            with self.subTest(fields=fields, command=command):
                sim = self.rom(**fields)
                args = ["-N"] if command == "-N" else ["-U", "-t", "RECOVER", "-f", self.bird]
                run = self.run_updater("-X", "0x5100", *args, "-s", sim.paths["lpc0"])
                self.assertEqual(run.status, 1, run.out + run.err)
                self.assertIn(message, run.err)
                self.assertNotIn("go 0 T", sim.log())
                self.assertNotIn("Rebooting Device", run.out)
                sim.stop()

    def test_rom_refusals_say_why_in_one_line(self):
        port_line = "The boot ROM on {port} "
        cases = [
            # (fault switches, the one line on standard error after "The boot ROM on PORT ")
            ({"resend": 3}, "asked three times for the data again to take 4096 bytes into RAM at 0x10001000: "
                            "the line corrupts it; try a lower baud rate (-o)"),
            ({"refuse": "U 23130", "refuse_code": 16}, "refused to unlock its flash: INVALID_CODE (result code 16)"),
            ({"refuse": "P 0 29"}, "refused to prepare sectors 0 to 29: PARAM_ERROR (result code 12)"),
            ({"refuse": "E 0 29", "refuse_code": 9},
             "refused to erase sectors 0 to 29: SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION (result code 9)"),
            ({"refuse": "C 98304 268439552 4096", "refuse_code": 10},
             "refused to copy 4096 bytes to flash at 0x00018000: COMPARE_ERROR (result code 10)"),
        ]
        for fields, reason in cases:
            with self.subTest(fields=fields):
                sim = self.rom(**fields)
                port = sim.paths["lpc0"]
                run = self.run_updater("-U", "-t", "RECOVER", "-f", self.bird, "-s", port)
                self.assertEqual(run.status, 1, run.out + run.err)
                self.assertEqual(run.err.splitlines(), [port_line.format(port=port) + reason])
                self.assertNotIn("Update time", run.out)
                self.assertNotIn("go 0 T", sim.log())
                sim.stop()

    def test_a_port_that_keeps_sending_ends_the_run(self):
        def flooding_rom(after):
            sim = self.rom(flood_after=after)
            return sim.paths["lpc0"], sim.stop

        def random_peer():
            peer = hostile_ports.RandomPeer()
            return peer.path, peer.close

        recover = ["-U", "-t", "RECOVER", "-f", self.bird]
        cases = [
            # (the peer, the command): 0x55 without pause after the part's identity or the autobaud,
            # or random bytes from the start.
            ("0x55 after N", lambda: flooding_rom("N"), recover),
            ("0x55 after ?", lambda: flooding_rom("?"), ["-N"]),
            ("random bytes", random_peer, ["-N"]),
            ("random bytes", random_peer, recover),
        ]
        for name, peer, command in cases:
            with self.subTest(peer=name, command=command[0]):
                port, close = peer()
                run = hostile_ports.run_measured(
                    [wfharness.binary("updater"), "-i", self.store, "-u", "http://127.0.0.1:9/cgi/u", *command,
                     "-s", port], self.env())
                close()
                self.assertEqual(run.status, 1, run.out + run.err)
                self.assertIn(f"No valid response from the boot ROM on {port}\n", run.err)
                self.assertLess(run.seconds, 30)
                self.assertLess(run.peak_mb, 100)


if __name__ == "__main__":
    wfharness.main()
