"""wfsim's upgrade service driven with raw packets over TCP, byte for byte as
the modules' upgrade protocol lays them out: INIT, PREPARE, DATA, SUM, WRITE,
LOAD and REBOOT, the image record and the configuration checks."""

import json
import os
import time

import wfharness
from test_wfsim import TIMEOUT, Sim, module

ADDRESS = 6


def packet(*data):
    return [ADDRESS, len(data), *data]


class UpgradeService(wfharness.Scenario):
    def setUp(self):
        super().setUp()
        self.image = os.path.join(self.scratch, "image.txt")
        upgrade = {"load_base": "0x20001000", "block_size": 300, "image": self.image,
                   "after": {"build": 1240, "version": "2.12.0"}}
        self.sim = Sim(self, {"modules": [module(upgrade=upgrade)]})
        self.host = self.sim.connect()

    def exchange(self, *data, reply_length):
        self.host.send(packet(0x5F, *data))
        return self.host.receive(2 + reply_length)

    def test_a_firmware_portion_goes_through_the_loader_into_the_image(self):
        self.assertEqual(self.exchange(0x00, reply_length=6), packet(0x5F, 0x00, 0x20, 0x00, 0x10, 0x00))
        # A loader block: prepared, filled, summed; kept when LOAD starts the loader.
        self.assertEqual(self.exchange(0x03, 0, 0x20, 0, 0, 0, reply_length=5), packet(0x5F, 7, 0, 0x01, 0x2C))
        self.assertEqual(self.exchange(0x01, 1, 2, 3, reply_length=3), packet(0x5F, 1, 3))
        self.assertEqual(self.exchange(0x04, reply_length=7), packet(0x5F, 7, 0, 0, 0, 0, 6))
        self.assertEqual(self.exchange(0x02, reply_length=2), packet(0x5F, 2))
        # Firmware: 26 bytes 0xFF and 4 bytes 0x01 at 0x8000, summed since PREPARE, then written.
        self.assertEqual(self.exchange(0x03, 1, 0, 0, 0x80, 0, reply_length=5), packet(0x5F, 7, 0, 0x01, 0x2C))
        self.assertEqual(self.exchange(0x01, *[0xFF] * 26, reply_length=3), packet(0x5F, 1, 26))
        self.assertEqual(self.exchange(0x01, 1, 1, 1, 1, reply_length=3), packet(0x5F, 1, 4))
        self.assertEqual(self.exchange(0x04, reply_length=7), packet(0x5F, 7, 0, 0, 0, 0x19, 0xEA))
        self.assertEqual(self.exchange(0x05, 0, 29, reply_length=3), packet(0x5F, 7, 1))  # not the count taken
        self.assertEqual(self.exchange(0x05, 0, 30, reply_length=3), packet(0x5F, 7, 0))
        # The sum starts again after a write.
        self.assertEqual(self.exchange(0x04, reply_length=7), packet(0x5F, 7, 0, 0, 0, 0, 0))
        with open(self.image) as record:
            self.assertEqual(record.read().splitlines(), ["loader 0x20000000 010203",
                                                          "firmware 0x00008000 " + "FF" * 26 + "01" * 4])
        # REBOOT: no answer, the connection goes, and the new build is reported.
        self.host.send(packet(0x5F, 0x06))
        self.assertTrue(self.host.closed())
        self.sim.logged("upgrade reboot into build 1240")

    def test_bytes_behind_a_reboot_leave_with_the_link(self):
        # A packet in the same write as REBOOT finds no connection to come in
        # on: it is lost, and the module comes back whole.
        self.host.send(packet(0x5F, 0x06) + packet(0x5F, 0x00))
        self.assertTrue(self.host.closed())
        self.sim.logged("upgrade reboot into build 1240")
        deadline = time.monotonic() + TIMEOUT
        answer = []
        while not answer and time.monotonic() < deadline:
            try:
                self.host = self.sim.connect()
                self.host.send(packet(0x5F, 0x00))
                answer = self.host.receive(8)
            except ConnectionError:  # refused while the module is away
                time.sleep(0.05)
        self.assertEqual(answer, packet(0x5F, 0x00, 0x20, 0x00, 0x10, 0x00))
        self.assertEqual(self.sim.stats()["answered"], "2")  # REBOOT and the INIT after the return

    def test_writes_before_the_loader_runs_are_refused(self):
        self.assertEqual(self.exchange(0x03, 0, 0, 0, 0, 0, reply_length=5), packet(0x5F, 7, 0, 0x01, 0x2C))
        self.assertEqual(self.exchange(0x01, 9, reply_length=3), packet(0x5F, 1, 1))
        self.assertEqual(self.exchange(0x05, 0, 1, reply_length=3), packet(0x5F, 7, 1))
        self.assertFalse(os.path.exists(self.image))


class GoneSwitches(wfharness.Scenario):
    def test_a_module_gone_at_a_request_answers_nothing_and_never_comes_back(self):
        # switch, the requests before the one it strikes at (with their reply lengths), that request
        prepare = (0x03, 0, 0x20, 0, 0, 0)
        cases = [
            ("gone_at_init", [], (0x00,)),
            ("gone_at_load", [((0x00,), 6)], (0x02,)),
            # The switches of the transfer wait for the firmware stage: the loader's PREPARE is answered.
            ("gone_at_prepare", [(prepare, 5), ((0x02,), 2)], prepare),
            ("gone_at_sum", [((0x02,), 2), (prepare, 5)], (0x04,)),
        ]
        for fault, before, request in cases:
            with self.subTest(fault=fault):
                sim = Sim(self, {"modules": [module(upgrade={"faults": {fault: "once"}})]})
                host = sim.connect()
                for data, length in before:
                    host.send(packet(0x5F, *data))
                    self.assertEqual(len(host.receive(2 + length)), 2 + length, data)
                host.send(packet(0x5F, *request))
                self.assertTrue(host.closed())
                sim.logged("upgrade fault " + fault)
                # Every later connection is closed at once.
                self.assertTrue(sim.connect().closed())
                sim.proc.terminate()
                sim.proc.wait(timeout=TIMEOUT)


class UpgradeConfiguration(wfharness.Scenario):
    def test_bad_upgrade_descriptions_are_refused(self):
        cases = [
            ({"faults": {"melt": "once"}}, "no such fault switch"),
            ({"faults": {"wrong_sum": "twice"}}, "wrong_sum"),
            ({"block_size": 65536}, "block_size"),
            ({"load": "explode"}, "load"),
            ({"loader_serial": "12345678"}, "loader_serial"),
            ({"after": {"version": "1.2"}}, "after.version"),
        ]
        for upgrade, word in cases:
            path = os.path.join(self.scratch, "bad.json")
            with open(path, "w") as out:
                json.dump({"modules": [module(upgrade=upgrade)]}, out)
            run = self.run_program("wfsim", path)
            self.assertEqual(run.status, 2, upgrade)
            self.assertIn(word, run.err)


if __name__ == "__main__":
    wfharness.main()
