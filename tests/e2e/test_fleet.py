"""Fleet runs: `updater -U -d LIST|all --jobs N` on eight TCP/IP modules and
on four behind one router, each module's image compared with the file; one
faulted module failing alone (status 3); --skip-current and --dry-run
leaving modules untouched; Ctrl-C stopping every module; the text a pipe
receives; and the same runs read as --json events."""

import os
import signal
import subprocess
import time

import test_update as tu
import updater_events
import wfharness
from test_wfsim import Sim
from updater_events import of_kind

SERIALS = ["40F5849%X" % i for i in range(8)]
ROUTER = "D272031D"


class Fleet(tu.UpdateScenario):
    def image_of(self, serial):
        return os.path.join(self.scratch, serial + ".img")

    def fleet_module(self, serial, address=6, build=1234, faults=None, behind_router=False):
        upgrade = self.upgrade(image=self.image_of(serial))
        if faults:
            upgrade["faults"] = faults
        description = tu.module(serial=serial, address=address, upgrade=upgrade,
                                transports=None if behind_router else tu.tcp())
        description["build"] = build
        return description

    def run_fleet(self, *args, serials=SERIALS):
        return self.updater("-i", self.store, "-u", "http://127.0.0.1:9/cgi/u", "-U", "-d", ",".join(serials),
                            "-f", self.bird, *args, timeout=300)

    def assert_image(self, serial):
        self.assertEqual(tu.written(self.image_of(serial)),
                         {a: d for a, d in tu.patched(self.blocks, int(serial, 16)).items() if d}, serial)
        self.assertEqual(self.attributes(serial).get("LATEST_TRANSFER"), self.bird)

    def assert_not_updated(self, serial):
        self.assertEqual(tu.written(self.image_of(serial)), {}, serial)
        self.assertNotIn("LATEST_TRANSFER", self.attributes(serial))

    def assert_untouched(self, serial):
        self.assert_not_updated(serial)
        self.assertEqual(tu.written(self.image_of(serial), "loader"), {}, serial)

    def summary(self, run):
        """The summary table's rows by serial number."""
        lines = run.out.splitlines()
        start = next(i for i, line in enumerate(lines) if line.startswith("Serial "))
        return {line.split()[0]: line.split()[1:] for line in lines[start + 1:]}


class OverTcp(Fleet):
    def test_eight_modules_at_once_each_get_their_image(self):
        Sim(self, {"modules": [self.fleet_module(s) for s in SERIALS]})
        run = self.run_fleet("--jobs", "8")
        self.assertEqual(run.status, 0, run.out + run.err)
        for serial in SERIALS:
            self.assert_image(serial)
        rows = self.summary(run)
        self.assertEqual(sorted(rows), SERIALS)
        for serial, row in rows.items():
            self.assertEqual(row[:5], ["HubFour", "1234", "->", "1240", "updated"], row)
        # On a pipe each module has one line per stage, in order (its model
        # once known), and the table follows them.
        table = run.out.index("\nSerial ")
        for serial in SERIALS:
            stages = [line.split()[-1] if "%" not in line else line.split()[-4]
                      for line in run.out[:table].splitlines() if line.startswith(serial + "  ")]
            self.assertEqual(stages, ["connecting", "loader", "firmware", "updated"], run.out)

    def test_a_terminal_gets_one_status_line_per_module_redrawn_in_place(self):
        Sim(self, {"modules": [self.fleet_module(s) for s in SERIALS[:3]]})
        status, text, err = wfharness.run_on_terminal(
            ["updater", "-i", self.store, "-u", "http://127.0.0.1:9/cgi/u", "-U", "-d", ",".join(SERIALS[:3]),
             "-f", self.bird], self.env(), self.background)
        self.assertEqual(status, 0, err)
        # The block of three lines is drawn again from its top, each line cleared first.
        self.assertIn("\x1b[3A", text)
        self.assertRegex(text, r"\r\x1b\[2K40F58490  \S*\s+firmware\s+\d+%")
        table = text[text.rindex("Serial "):].splitlines()
        self.assertEqual([line.split()[0] for line in table[1:] if line.strip()], SERIALS[:3])

    def test_one_faulted_module_fails_alone(self):
        faulted = SERIALS[2]
        Sim(self, {"modules": [self.fleet_module(s, faults={"refuse_prepare": "always"} if s == faulted else None)
                               for s in SERIALS[:4]]})
        run = self.run_fleet("--jobs", "4", serials=SERIALS[:4])
        self.assertEqual(run.status, 3, run.out + run.err)
        self.assert_not_updated(faulted)
        for serial in SERIALS[:4]:
            if serial != faulted:
                self.assert_image(serial)
        self.assertEqual(self.summary(run)[faulted][4], "failed")
        self.assertIn(faulted + ": ", run.err)

    def test_json_events_of_a_fleet(self):
        faulted = SERIALS[1]
        Sim(self, {"modules": [self.fleet_module(s, faults={"refuse_prepare": "always"} if s == faulted else None)
                               for s in SERIALS[:3]]})
        run = self.updater("-i", self.store, "-u", "http://127.0.0.1:9/cgi/u", "--json", "-U", "-d", "all", "-t",
                           "TCPIP", "-f", self.bird, timeout=300)
        parsed = updater_events.events(self, run)
        self.assertEqual(run.status, 3)
        updates = {e["serial"]: e for e in of_kind(parsed, "update")}
        self.assertEqual(sorted(updates), SERIALS[:3])
        self.assertEqual(updates[faulted]["result"], "failed")
        self.assertTrue(updates[faulted]["error"]["message"])
        for serial in (SERIALS[0], SERIALS[2]):
            self.assertEqual((updates[serial]["result"], updates[serial]["previous_build"], updates[serial]["build"]),
                             ("updated", 1234, 1240))
            self.assertTrue(any(p["serial"] == serial and p["stage"] == "firmware" and p["done"] == p["total"]
                                for p in of_kind(parsed, "progress")))
        self.assertEqual(of_kind(parsed, "error"), [])

    def test_current_modules_are_left_alone_when_asked(self):
        current = SERIALS[:2]
        Sim(self, {"modules": [self.fleet_module(s, build=1240 if s in current else 1234) for s in SERIALS[:4]]})
        dry = self.updater("-i", self.store, "-u", "http://127.0.0.1:9/cgi/u", "--json", "--dry-run", "-U", "-d",
                           ",".join(SERIALS[:4]), "-f", self.bird, timeout=300)
        results = {e["serial"]: e["result"] for e in of_kind(updater_events.events(self, dry), "update")}
        self.assertEqual(dry.status, 0, dry.err)
        self.assertEqual(results, {s: "current" if s in current else "would_update" for s in SERIALS[:4]})
        for serial in SERIALS[:4]:
            self.assert_untouched(serial)
        run = self.run_fleet("--skip-current", serials=SERIALS[:4])
        self.assertEqual(run.status, 0, run.out + run.err)
        rows = self.summary(run)
        for serial in SERIALS[:4]:
            if serial in current:
                self.assertEqual(rows[serial][1:5], ["1240", "->", "1240", "current"])
                self.assert_untouched(serial)
            else:
                self.assert_image(serial)

    def test_ctrl_c_stops_every_module(self):
        self.blocks = tu.firmware_blocks(size=120000)
        self.description = tu.make_bird(self.bird, self.blocks)
        Sim(self, {"modules": [self.fleet_module(s) for s in SERIALS[:3]]})
        proc = subprocess.Popen([wfharness.binary("updater"), "-i", self.store, "-u", "http://127.0.0.1:9/cgi/u",
                                 "--json", "-U", "-d", ",".join(SERIALS[:3]), "-f", self.bird, "-m", "0", "--jobs",
                                 "2"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=self.env())
        self.background.append(proc)
        deadline = time.monotonic() + 60
        while not any("firmware 0x" in tu.read(self.image_of(s)) for s in SERIALS[:3]):
            self.assertLess(time.monotonic(), deadline, "no firmware portion was written")
            time.sleep(0.02)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
        run = wfharness.Run(subprocess.CompletedProcess(proc.args, proc.returncode, out, err))
        parsed = updater_events.events(self, run)
        updates = {e["serial"]: e for e in of_kind(parsed, "update")}
        # Every module is reported; none finished, the third was never started.
        self.assertEqual(sorted(updates), SERIALS[:3])
        self.assertTrue(all(not e["ok"] for e in updates.values()), out)
        self.assertEqual(run.status, 1)
        self.assert_untouched(SERIALS[2])
        for serial in SERIALS[:3]:
            self.assertNotIn("LATEST_TRANSFER", self.attributes(serial))


class FromTheMirror(Fleet):
    def test_a_dry_run_of_a_download_weighs_the_servers_build_and_stores_nothing(self):
        root = os.path.join(self.scratch, "mirror")
        tu.make_bird(os.path.join(wfharness.mirror_layout(root, SERIALS[:2]), "1240.bird"), self.blocks)
        url = self.start_mirror(root)
        Sim(self, {"modules": [self.fleet_module(SERIALS[0], build=1240), self.fleet_module(SERIALS[1])]})
        run = self.updater("-i", self.store, "-u", url, "--json",
                           "--dry-run", "-G", "-U", "-d", ",".join(SERIALS[:2]), timeout=300)
        parsed = updater_events.events(self, run)
        self.assertEqual(run.status, 0, run.err)
        self.assertEqual({e["serial"]: (e["result"], e["build"]) for e in of_kind(parsed, "update")},
                         {SERIALS[0]: ("current", 1240), SERIALS[1]: ("would_update", 1240)})
        self.assertEqual(of_kind(parsed, "download"), [])
        for serial in SERIALS[:2]:
            self.assert_untouched(serial)
            stored = os.path.join(self.store, "updater", serial)
            self.assertEqual([n for n in os.listdir(stored) if n.endswith(".bird")] if os.path.isdir(stored) else [],
                             [])


class ThroughRouter(Fleet):
    def test_four_modules_behind_one_router(self):
        subs = [self.fleet_module(s, address=8 + 2 * i, behind_router=True) for i, s in enumerate(SERIALS[:4])]
        Sim(self, {"modules": [{"serial": ROUTER, "model": "RouterI2C", "address": 4, "version": "2.0.0", "build": 1,
                                "transports": tu.tcp(), "submodules": subs}]})
        run = self.updater("-i", self.store, "-u", "http://127.0.0.1:9/cgi/u", "-U", "-d", "all", "-r", ROUTER,
                           "-f", self.bird, "--jobs", "4", timeout=300)
        self.assertEqual(run.status, 0, run.out + run.err)
        self.assertEqual(sorted(self.summary(run)), SERIALS[:4])
        for serial in SERIALS[:4]:
            self.assert_image(serial)


if __name__ == "__main__":
    wfharness.main()
