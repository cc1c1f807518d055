"""`updater -U` against simulated modules: the loader and firmware stages
over TCP/IP, over the virtual USB bus (the loader coming back under
0xDEADDEAD) and through a router reached over either; the image the
simulator wrote compared with the bird file; the fault switches of the
simulated upgrade service; the model check; Ctrl-C in the middle."""

import json
import os
import pty
import re
import signal
import subprocess
import threading
import time

import wfharness
from test_wfsim import Sim

SERIAL = 0x40F5849A
SERIAL_TEXT = "%08X" % SERIAL
ROUTER_TEXT = "D272031D"
VERSION_LINE = "Updater (Version: 2.11.2 Apr 29 2025)"
SERIAL_WORD_AT = 0x100
DESCRIPTOR_AT = 0x200
LOADER_AT = 0x20000000
UPDATE_TIME = r"Update time: \d+\.\d{4} sec"
POOLED = 0x80000000


def read(path):
    if not os.path.exists(path):
        return ""
    with open(path) as f:
        return f.read()


def firmware_blocks(size=3000):
    """Firmware images by address: one with the serial-number places, one a
    multiple of 26 bytes long, one with no bytes at all."""
    first = bytearray(os.urandom(size))
    first[DESCRIPTOR_AT:DESCRIPTOR_AT + 16] = "FFFFFFFF".encode("utf-16-le")
    return [(0, bytes(first)), (0x8000, os.urandom(52)), (0x9000, b"")]


def make_bird(path, blocks, model="HubFour", build=1240, loader=None):
    description = {"blocks": [
        {"type": "info", "build": build, "version": "2.12.0", "serial": "00000000", "model": model},
        {"type": "loader", "address": LOADER_AT, "data": {"hex": (loader or os.urandom(200)).hex()}},
        {"type": "serial", "serial_address": SERIAL_WORD_AT, "descriptor_address": DESCRIPTOR_AT},
    ] + [{"type": "firmware", "address": address, "data": {"hex": data.hex()}} for address, data in blocks]}
    with open(path + ".json", "w") as out:
        json.dump(description, out)
    subprocess.run([wfharness.binary("birdtool"), "pack", path + ".json", path], check=True, capture_output=True)
    return description


def patched(blocks, serial=SERIAL):
    """The firmware as the module must hold it: the serial number in the word
    (little-endian) and in the USB descriptor text."""
    image = {}
    for address, data in blocks:
        data = bytearray(data)
        if address <= SERIAL_WORD_AT < address + len(data):
            data[SERIAL_WORD_AT - address:SERIAL_WORD_AT - address + 4] = serial.to_bytes(4, "little")
        if address <= DESCRIPTOR_AT < address + len(data):
            data[DESCRIPTOR_AT - address:DESCRIPTOR_AT - address + 16] = ("%08X" % serial).encode("utf-16-le")
        image[address] = bytes(data)
    return image


def written(path, kind="firmware"):
    """The simulator's image record, the portions of one kind joined per
    contiguous run: {start address: bytes}."""
    runs = {}
    if not os.path.exists(path):
        return runs
    with open(path) as record:
        for line in record:
            what, address, data = (line.split() + [""])[:3]
            if what != kind:
                continue
            address = int(address, 16)
            for start, run in runs.items():
                if start + len(run) == address:
                    runs[start] = run + bytes.fromhex(data)
                    break
            else:
                runs[address] = bytes.fromhex(data)
    return runs


def module(serial=SERIAL_TEXT, address=6, upgrade=None, transports=None, **extra):
    description = {"serial": serial, "model": "HubFour", "address": address, "version": "2.11.2", "build": 1234,
                   "upgrade": upgrade or {}}
    if transports is not None:
        description["transports"] = transports
    description.update(extra)
    return description


def tcp(interface="198.51.100.1"):
    return [{"type": "tcp", "address": "127.0.0.1", "discovery": {"interface": interface}}]


def expected_lines(bird_path, blocks, loader_length=204, retries=()):
    """Standard output of a successful update from a file; `retries` lists
    the (block number, retry) lines shown."""
    lines = [VERSION_LINE, "Updating from Birdfile: " + bird_path, "Transferring loader to device",
             "Transferring loader block 1 of 1, %d bytes" % loader_length,
             "Transferred 1 blocks, %d total bytes" % loader_length, "Starting Load on Device"]
    for number, (address, data) in enumerate(blocks, 1):
        tries = [r for b, r in retries if b == number]
        for retry in [0] + tries:
            lines.append("Transferring firmware block %d of %d, %d bytes" % (number, len(blocks), len(data) + 4))
            if retry:
                lines.append("  Retry %d" % retry)
    lines.append("Transferred %d blocks, %d total bytes" % (len(blocks), sum(len(d) + 4 for _, d in blocks)))
    return lines


class UpdateScenario(wfharness.Scenario):
    def setUp(self):
        super().setUp()
        self.store = os.path.join(self.scratch, "store")
        self.image = os.path.join(self.scratch, "image.txt")
        self.bird = os.path.join(self.scratch, "1240.bird")
        self.blocks = firmware_blocks()
        self.description = make_bird(self.bird, self.blocks)

    def upgrade(self, **settings):
        settings.setdefault("image", self.image)
        settings.setdefault("block_size", 512)
        settings.setdefault("after", {"build": 1240, "version": "2.12.0"})
        return settings

    def run_update(self, *args, env=None):
        # No update server is needed with -f; an unused loopback port stands for it.
        return self.updater("-i", self.store, "-u", "http://127.0.0.1:9/cgi/u", "-U", "-d", SERIAL_TEXT, *args,
                            env=env)

    def attributes(self, serial=SERIAL_TEXT):
        path = os.path.join(self.store, "updater", serial, ".settings")
        if not os.path.exists(path):
            return {}
        with open(path) as f:
            return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line and not line.startswith("#"))

    def assert_updated(self, run, retries=()):
        self.assertEqual(run.status, 0, run.out + run.err)
        lines = run.out.splitlines()
        self.assertEqual(lines[:-1], expected_lines(self.bird, self.blocks, retries=retries), run.err)
        self.assertRegex(lines[-1], UPDATE_TIME)
        self.assertEqual(written(self.image), {a: d for a, d in patched(self.blocks).items() if d})
        loader = bytes.fromhex(self.description["blocks"][1]["data"]["hex"])
        self.assertEqual(written(self.image, "loader"), {LOADER_AT: loader})
        attributes = self.attributes()
        self.assertEqual(attributes.get("LATEST_TRANSFER"), self.bird)
        self.assertRegex(attributes.get("LAST_TRANSFER_DATE", ""), r"^[A-Z][a-z]{2} [A-Z][a-z]{2} [ \d]\d ")

    def assert_failed_untouched(self, run):
        self.assertEqual(run.status, 1, run.out + run.err)
        self.assertNotIn("Update time", run.out)
        self.assertNotIn("LATEST_TRANSFER", self.attributes())


class OverTcp(UpdateScenario):
    def sim(self, **settings):
        return Sim(self, {"modules": [module(upgrade=self.upgrade(**settings), transports=tcp())]})

    def test_raw_packets_then_the_new_build_is_listed(self):
        sim = self.sim(uei_bytes=False, load="restart")
        self.assert_updated(self.run_update("-f", self.bird))
        self.assertIn("upgrade reboot into build 1240", read(sim.log))
        listing = self.updater("-i", self.store, "-D", "-t", "TCPIP")
        self.assertIn("    40F5849A  06       00      HubFour        2.12.0 (1240) [127.0.0.1]", listing.out)

    def test_byte_strings_and_pooled_packets(self):
        sim = Sim(self, {"modules": [module(upgrade=self.upgrade(), transports=tcp(), system={"45": POOLED})]})
        self.assert_updated(self.run_update("-f", self.bird, "-X", "0x400"))
        firmware_stage = read(sim.log).split("upgrade loader started")[1]
        # Each portion went as one byte string (24 bytes a packet), none as DATA.
        self.assertNotRegex(firmware_stage, r"rx address=0x06 length=\d+ data=5F 01 ")
        self.assertEqual(len(re.findall(r"rx address=0x06 length=\d+ data=5F 8A 20 ", firmware_stage)),
                         5 * 22 + 19 + 3)

    def test_fault_switches(self):
        cases = [
            # switch, transfer options, retried blocks or None for a failure
            ("wrong_sum", ["-m", "0"], [(1, 1)]),
            ("short_count", ["-m", "0"], []),
            # A reply that comes after its time-out must not answer a later request.
            ("late_reply", ["-m", "0"], [(1, 1)]),
            ("drop_mid_block", ["-m", "0"], [(1, 1)]),
            ("silent_load", [], []),
            ("wrong_sum", [], [(1, 1)]),
            ("refuse_prepare", [], None),
            ("refuse_write", [], [(1, 1)]),
        ]
        for fault, options, retries in cases:
            with self.subTest(fault=fault, options=options):
                for leftover in (self.image, os.path.join(self.store, "updater", SERIAL_TEXT, ".settings")):
                    if os.path.exists(leftover):
                        os.remove(leftover)
                sim = self.sim(faults={fault: "once"})
                try:
                    run = self.run_update("-f", self.bird, *options)
                    self.assertIn("upgrade fault " + fault, read(sim.log))
                    if retries is None:
                        self.assert_failed_untouched(run)
                    else:
                        self.assert_updated(run, retries=retries)
                finally:
                    # The next case's module must be the only one discovery finds.
                    sim.proc.terminate()
                    sim.proc.wait(timeout=10)

    def test_a_flood_of_packets_nobody_asked_for_costs_no_reply(self):
        sim = self.sim(uei_bytes=False, load="restart")
        # A neighbour at address 8 talks out of turn: 50 packets every ms,
        # far more than the link's queue holds over the update.
        sim.command("flood 1" + " 08021701" * 50)
        run = self.run_update("-f", self.bird, "-m", "0", "-X", "0x100")
        self.assert_updated(run)
        self.assertRegex(run.err, r"NETWORK: [1-9]\d* packets nobody waited for were dropped during the firmware stage")

    def test_a_fault_that_never_clears_fails_after_five_tries(self):
        self.sim(faults={"wrong_sum": "always"})
        run = self.run_update("-f", self.bird, "-m", "0")
        self.assert_failed_untouched(run)
        self.assertEqual(run.out.count("Transferring firmware block 1 of 3"), 5)
        self.assertIn("  Retry 4", run.out)

    def test_a_module_that_ignores_reboot_is_reported(self):
        self.sim(faults={"ignore_reboot": "once"})
        run = self.run_update("-f", self.bird)
        self.assert_failed_untouched(run)
        self.assertIn("The module did not reboot: its link was still up 15 seconds after REBOOT", run.err)
        self.assertEqual(written(self.image), {a: d for a, d in patched(self.blocks).items() if d})

    def test_a_device_must_be_named(self):
        run = self.updater("-i", self.store, "-U", "-f", self.bird)
        self.assertEqual((run.status, run.err), (1, "Must specify the specific device to be updated\n"))

    def test_a_bird_file_without_firmware_is_refused_even_with_override(self):
        empty = os.path.join(self.scratch, "empty.bird")
        make_bird(empty, [])
        self.sim()
        run = self.run_update("-f", empty, "-OVERRIDE")
        self.assert_failed_untouched(run)
        self.assertEqual(run.err, "Bird file %s holds no firmware\n" % empty)
        self.assertEqual(written(self.image, "loader"), {})

    def test_a_block_size_of_zero_is_refused(self):
        self.sim(block_size=0)
        self.assert_failed_untouched(self.run_update("-f", self.bird))
        self.assertEqual(written(self.image), {})

    def test_model_mismatch_is_refused_unless_overridden(self):
        self.description = make_bird(self.bird, self.blocks, model="SwitchDual")
        self.sim()
        run = self.run_update("-f", self.bird)
        self.assert_failed_untouched(run)
        self.assertEqual(run.err.splitlines(), [
            "Connected device model and Bird file model do not match [HubFour] (0)", "Birdfile failed validation"])
        self.assertEqual(written(self.image, "loader"), {})
        self.assert_updated(self.run_update("-f", self.bird, "-OVERRIDE"))

    def test_ctrl_c_leaves_the_store_and_the_module_in_its_loader(self):
        self.blocks = firmware_blocks(size=120000)  # long enough to be interrupted half-way
        self.description = make_bird(self.bird, self.blocks)
        sim = self.sim(uei_bytes=False)
        # Standard output is a terminal, so the progress bar is drawn.
        terminal, tty_end = pty.openpty()
        proc = subprocess.Popen([wfharness.binary("updater"), "-i", self.store, "-U", "-d", SERIAL_TEXT, "-f",
                                 self.bird, "-m", "0"], stdout=tty_end, stderr=subprocess.PIPE, text=True,
                                env=self.env())
        os.close(tty_end)
        self.background.append(proc)
        screen = []
        reader = threading.Thread(target=wfharness.read_terminal, args=(terminal, screen))
        reader.start()
        deadline = time.monotonic() + 30
        while "firmware 0x" not in read(self.image):
            self.assertLess(time.monotonic(), deadline, "no firmware portion was written")
            time.sleep(0.02)
        proc.send_signal(signal.SIGINT)
        err = proc.communicate(timeout=30)[1]
        reader.join(timeout=30)
        os.close(terminal)
        self.assertEqual(proc.returncode, 1, err)
        self.assertIn("Update interrupted: the module stays in its loader and can be updated again", err)
        # The bar is wiped before the next line: the terminal is left clean.
        self.assertRegex(b"".join(screen).decode(), r"\[=*> *\] \( *\d+% \) \r {88}\rTransferred 0 blocks")
        self.assertNotIn("LATEST_TRANSFER", self.attributes())
        self.assertNotIn("upgrade reboot", read(sim.log))
        # The module waits in its loader: a second run completes the update.
        self.assert_updated(self.run_update("-f", self.bird))


class FromTheStore(UpdateScenario):
    """The build comes from the store, as -G put it there from wfmirror."""

    def setUp(self):
        super().setUp()
        models = wfharness.mirror_layout(os.path.join(self.scratch, "mirror"), [SERIAL_TEXT])
        self.releases = {}
        for build in (1234, 1240):
            blocks = firmware_blocks(size=1000 + build % 7)
            description = make_bird(os.path.join(models, "%d.bird" % build), blocks, build=build)
            self.releases[build] = (blocks, description)
        self.url = self.start_mirror(os.path.join(self.scratch, "mirror"))
        Sim(self, {"modules": [module(upgrade=self.upgrade(), transports=tcp())]})

    def test_get_then_update_installs_exactly_the_build_stored(self):
        run = self.updater("-i", self.store, "-u", self.url, "-G", "-U", "-d", SERIAL_TEXT, "-b", "1234")
        self.assertEqual(run.status, 0, run.out + run.err)
        self.assertIn("Updating firmware with build: 1234", run.out.splitlines())
        self.assertEqual(written(self.image), {a: d for a, d in patched(self.releases[1234][0]).items() if d})
        attributes = self.attributes()
        self.assertEqual((attributes["LATEST_DOWNLOAD"], attributes["LATEST_TRANSFER"]), ("1234.bird", "1234.bird"))

    def test_the_latest_download_when_the_newest_build_is_not_stored(self):
        self.assertEqual(self.updater("-i", self.store, "-u", self.url, "-G", "-d", SERIAL_TEXT, "-b", "1234").status, 0)
        run = self.updater("-i", self.store, "-u", self.url, "-U", "-d", SERIAL_TEXT)
        self.assertEqual(run.status, 0, run.out + run.err)
        self.assertEqual(run.out.splitlines()[1:4], [
            "New firmware is available.  Updater will proceed if valid firmware is found locally.",
            "Updating with the Latest Download", "Updating firmware with build: 1234"])
        self.assertEqual(self.attributes()["LATEST_TRANSFER"], "1234.bird")

    def test_a_device_never_downloaded_for_has_no_build(self):
        run = self.updater("-i", self.store, "-u", self.url, "-U", "-d", SERIAL_TEXT)
        self.assertEqual(run.status, 1)
        self.assertIn("New firmware is available.  Updater will proceed if valid firmware is found locally.",
                      run.out)
        self.assertEqual(run.err, "Could not find valid build for this device.\n")
        self.assertEqual(written(self.image, "loader"), {})


class OverUsb(UpdateScenario):
    def usb_update(self, loader_serial, *options):
        bus = os.path.join(self.scratch, "bus.sock")
        sim = Sim(self, {"virtual_bus": {"socket": bus, "restart_ms": 200},
                         "modules": [module(upgrade=self.upgrade(load="restart", loader_serial=loader_serial),
                                            transports=[{"type": "usb"}], system={"45": POOLED})]})
        self.assert_updated(self.run_update("-f", self.bird, *options, env=self.env(WRENFIELD_VIRTUAL_BUS=bus)))
        # The module comes back on the bus after the updater has ended.
        return wfharness.wait_for_log(sim.log, r"upgrade reboot into build 1240[\s\S]*attached 24FF:0004 serial 40F5849A")

    def test_loader_returns_under_deaddead(self):
        log = self.usb_update("deaddead")
        self.assertRegex(log, r"upgrade loader started[\s\S]*vbus note detached[\s\S]*"
                              r"attached 24FF:0004 serial DEADDEAD[\s\S]*upgrade reboot into build 1240[\s\S]*"
                              r"vbus note detached[\s\S]*attached 24FF:0004 serial 40F5849A")

    def test_loader_returns_under_its_own_serial_number_on_the_raw_path(self):
        log = self.usb_update("own", "-m", "0")
        self.assertNotIn("DEADDEAD", log)
        self.assertIn("upgrade reboot into build 1240", log)


class ThroughRouter(UpdateScenario):
    def router(self, transports):
        sub = module(address=8, upgrade=self.upgrade())
        return {"serial": ROUTER_TEXT, "model": "RouterI2C", "address": 4, "version": "2.0.0", "build": 1,
                "transports": transports, "submodules": [sub]}

    def test_router_over_tcp(self):
        sim = Sim(self, {"modules": [self.router(tcp())]})
        self.assert_updated(self.run_update("-f", self.bird, "-r", ROUTER_TEXT))
        self.assertIn("upgrade reboot into build 1240", read(sim.log))

    def test_router_over_usb(self):
        bus = os.path.join(self.scratch, "bus.sock")
        Sim(self, {"virtual_bus": {"socket": bus}, "modules": [self.router([{"type": "usb"}])]})
        self.assert_updated(self.run_update("-f", self.bird, "-r", ROUTER_TEXT,
                                            env=self.env(WRENFIELD_VIRTUAL_BUS=bus)))

    def test_a_module_missing_behind_the_router(self):
        Sim(self, {"modules": [self.router(tcp())]})
        run = self.updater("-i", self.store, "-U", "-d", "12345678", "-f", self.bird, "-r", ROUTER_TEXT)
        self.assertEqual(run.status, 1)
        self.assertIn("Module address required for indirect firmware update, could not find serial number "
                      "[0x12345678] on network", run.err)


if __name__ == "__main__":
    wfharness.main()
