"""Recovery of an i.MX module through its boot ROM's serial download mode
(wfsim's i.MX ROM on a pseudo-terminal and on the virtual HID bus): the live
loader is placed and started, appears on the virtual USB bus, answers the
fingerprint (option 39) and takes the firmware stage of the upgrade
protocol. imx_uart, Debian's independent client, loads and starts an image
on the same simulated UART ROM. A ROM whose line floods after its first
answer ends the run within seconds, its memory flat."""

import json
import os
import shutil
import struct
import subprocess
import unittest

import hostile_ports
import wfharness

IDENTIFIER = [0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00]
FINGERPRINT_LINE = "[ 11223344 55667788 99AABBCC DDEEFF00 ]"
SERIAL = "40F5849A"


def live_loader(size=32768):
    """A loader image for 0x20000000 with its image vector table at 0x400 (the default start)."""
    image = bytearray(os.urandom(size))
    image[0x400:0x420] = struct.pack(">BHB", 0xD1, 0x20, 0x41) + struct.pack(
        "<7I", 0x20002001, 0, 0, 0x20000420, 0x20000400, 0, 0)
    image[0x420:0x42C] = struct.pack("<3I", 0x20000000, size, 0)
    return bytes(image)


class ImxRecovery(wfharness.Scenario):
    def setUp(self):
        super().setUp()
        self.socket = os.path.join(self.scratch, "bus.sock")
        self.image_record = os.path.join(self.scratch, "image.txt")
        self.store = os.path.join(self.scratch, "store")
        self.firmware = {0x60000000: os.urandom(3000), 0x60010000: os.urandom(1500)}
        self.bird = self.make_bird(os.path.join(self.scratch, "recovery.bird"), 1300)

    def make_bird(self, path, build, loader_size=32768):
        blocks = [{"type": "info", "build": build, "version": "2.12.0", "serial": SERIAL, "model": "HubFour"},
                  {"type": "loader", "address": 0x20000000, "data": {"hex": live_loader(loader_size).hex()}}]
        for address, data in self.firmware.items():
            blocks.append({"type": "firmware", "address": address, "data": {"hex": data.hex()}})
        description = path + ".json"
        with open(description, "w") as f:
            json.dump({"blocks": blocks}, f)
        subprocess.run([wfharness.binary("birdtool"), "pack", description, path], check=True, capture_output=True)
        return path

    def rom(self, transport, **fields):
        entry = {"type": "imx", "name": "imx0", "transport": transport, "identifier": IDENTIFIER,
                 "loader": {"upgrade": {"image": self.image_record}}}
        entry.update(fields)
        return wfharness.RomSimulator(self, [entry], {"virtual_bus": {"socket": self.socket}})

    def port(self, sim, transport):
        return sim.paths["imx0"] if transport == "serial" else "USB"

    def run_updater(self, *args, url="http://127.0.0.1:9/cgi/u"):
        env = self.env(WRENFIELD_VIRTUAL_BUS=self.socket)
        return self.updater("-i", self.store, "-u", url, *args, env=env)

    def recorded_firmware(self):
        written = {}
        with open(self.image_record) as f:
            for line in f:
                kind, address, data = line.split()
                if kind == "firmware":
                    written[int(address, 16)] = bytes.fromhex(data)
        return written

    def assert_firmware_recorded(self):
        written = self.recorded_firmware()
        for address, data in self.firmware.items():
            got = b"".join(written.get(address + offset, b"") for offset in sorted(
                a - address for a in written if address <= a < address + len(data)))
            self.assertEqual(got, data, hex(address))

    def mirror(self):
        root = os.path.join(self.scratch, "mirror")
        models = wfharness.mirror_layout(root, [SERIAL, "DEADDEAD"])
        self.make_bird(os.path.join(models, "1300.bird"), 1300)
        with open(os.path.join(root, "recovery"), "w") as f:
            f.write(" ".join(f"{w:08X}" for w in IDENTIFIER) + f" {SERIAL}\n")
        return self.start_mirror(root)

    @unittest.skipUnless(shutil.which("imx_uart"), "imx_uart is not installed")
    def test_imx_uart_loads_verifies_and_starts_an_image(self):
        sim = self.rom("serial")
        image = os.path.join(self.scratch, "loader.imx")
        with open(image, "wb") as f:
            f.write(live_loader())
        conf = os.path.join(self.scratch, "imxrt.conf")
        with open(conf, "w") as f:
            f.write("imxrt\nhid,1024,0x20000000,0x20000000,1M,0x20200000,0x40000\n")
        run = subprocess.run(["imx_uart", "-v", "-n", sim.paths["imx0"], conf, image], capture_output=True, text=True,
                             timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr[-2000:])
        self.assertIn("succeeded (security 0x56787856, status 0x88888888)", run.stdout)
        self.assertIn("Verify success", run.stdout)
        self.assertIn("jumping to 0x20000400", run.stdout)
        log = sim.log(until="attached 24FF:0004 serial DEADDEAD")
        self.assertIn("association", log)
        self.assertIn("jump to 0x20000400", log)
        self.assertIn("attached 24FF:0004 serial DEADDEAD", log)

    def test_fingerprint_through_the_live_loader(self):
        url = self.mirror()
        for transport in ("hid", "serial"):
            with self.subTest(transport=transport):
                sim = self.rom(transport)
                run = self.run_updater("-N", "-s", self.port(sim, transport), url=url)
                self.assertEqual(run.status, 0, run.out + run.err)
                self.assertIn(FINGERPRINT_LINE + "\n", run.out)
                self.assertIn("set system option 11", sim.log())  # the live loader was reset
                sim.stop()

    def test_fingerprint_with_a_file_needs_a_serial_number(self):
        sim = self.rom("hid")
        run = self.run_updater("-N", "-s", "USB", "-f", self.bird)
        self.assertEqual(run.status, 1)
        self.assertIn("Add serial number or remove the bird filename to use a default recovery image.", run.err)
        self.assertNotIn("write file", sim.log())

    def test_fingerprint_with_a_file_and_a_serial_number(self):
        sim = self.rom("hid")
        run = self.run_updater("-N", "-s", "USB", "-d", SERIAL, "-f", self.bird)
        self.assertEqual(run.status, 0, run.out + run.err)
        self.assertIn(FINGERPRINT_LINE + "\n", run.out)
        self.assertIn("write file", sim.log())

    def test_recovery_loads_the_live_loader_then_the_firmware(self):
        for transport in ("hid", "serial"):
            with self.subTest(transport=transport):
                sim = self.rom(transport)
                run = self.run_updater("-U", "-t", "RECOVER", "-s", self.port(sim, transport), "-d", SERIAL,
                                       "-f", self.bird)
                self.assertEqual(run.status, 0, run.out + run.err)
                self.assertRegex(run.out, r"Update time: \d+\.\d{4} sec")
                self.assert_firmware_recorded()
                sim.stop()
                os.remove(self.image_record)

    def test_a_paced_line_carries_the_loader_before_the_reply_is_awaited(self):
        # 8 KiB take 0.7 s on a 115200-baud line, far beyond the 100 ms the
        # reply is given: the wait must start once the data has crossed.
        bird = self.make_bird(os.path.join(self.scratch, "paced.bird"), 1300, loader_size=8192)
        sim = self.rom("serial", paced=True)
        run = self.run_updater("-U", "-t", "RECOVER", "-s", sim.paths["imx0"], "-d", SERIAL, "-f", bird)
        self.assertEqual(run.status, 0, run.out + run.err)
        self.assert_firmware_recorded()

    def test_recovery_with_the_server_naming_module_and_build(self):
        url = self.mirror()
        sim = self.rom("hid")
        run = self.run_updater("-U", "-t", "RECOVER", "-s", "USB", url=url)
        self.assertEqual(run.status, 0, run.out + run.err)
        self.assert_firmware_recorded()

    def test_rom_faults_end_in_exit_1(self):
        causes = {"silent": "No valid response from the boot ROM on {port}",
                  "stray_byte": "No valid response from the boot ROM on {port}",
                  "bad_completion": "The boot ROM on {port} did not complete the live loader's transfer"}
        for fault, cause in causes.items():
            for transport in ("hid", "serial"):
                with self.subTest(fault=fault, transport=transport):
                    sim = self.rom(transport, **{fault: True})
                    port = self.port(sim, transport)
                    run = self.run_updater("-X", "0x10000", "-U", "-t", "RECOVER", "-s", port,
                                           "-d", SERIAL, "-f", self.bird)
                    self.assertEqual(run.status, 1, run.out + run.err)
                    self.assertIn(cause.format(port=port) + "\n", run.err)
                    self.assertIn("Error loading liveloader.", run.err)
                    self.assertIn("Could not get Device Identifier", run.err)
                    self.assertNotIn("live loader started", sim.log())
                    sim.stop()

    def test_a_rom_that_floods_after_its_first_answer_ends_the_run(self):
        for transport in ("hid", "serial"):
            with self.subTest(transport=transport):
                sim = self.rom(transport, flood=True)
                port = self.port(sim, transport)
                run = hostile_ports.run_measured(
                    [wfharness.binary("updater"), "-i", self.store, "-u", "http://127.0.0.1:9/cgi/u", "-U", "-t",
                     "RECOVER", "-s", port, "-d", SERIAL, "-f", self.bird],
                    self.env(WRENFIELD_VIRTUAL_BUS=self.socket))
                self.assertEqual(run.status, 1, run.out + run.err)
                self.assertIn(f"No valid response from the boot ROM on {port}\n", run.err)
                self.assertIn("flooding after the first command", sim.log())
                self.assertLess(run.seconds, 30)
                self.assertLess(run.peak_mb, 100)
                sim.stop()


if __name__ == "__main__":
    wfharness.main()
