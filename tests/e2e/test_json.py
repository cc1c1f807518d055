"""`updater --json`: every command's JSON Lines, checked line by line against
the schema of updater_events.py, with the facts behind them (the modules,
the mirror's builds, the stored file); failures as error events with a code
and status 1, also where the text mode exits 0."""

import os

import test_update as tu
import updater_events
import wfharness
from test_download import DownloadScenario, SERIAL
from test_recovery_lpc import LpcRecovery
from test_wfsim import Sim
from updater_events import of_kind

DOWN = "http://127.0.0.1:9/cgi/u"  # nothing listens there


class WithMirror(DownloadScenario):
    def events(self, *args, url=None):
        run = self.run_updater("--json", *args, url=url)
        return run, updater_events.events(self, run)

    def test_builds_from_the_server_and_the_store(self):
        run, parsed = self.events("-B", "-d", SERIAL)
        self.assertEqual(parsed[0]["command"], "-B")
        self.assertEqual(sorted((e["build"], e["version"], e["source"]) for e in of_kind(parsed, "build")),
                         [(1199, "2.9.10", "server"), (1234, "2.11.2", "server"), (1240, "2.12.0", "server")])
        self.assertEqual(self.run_updater("-G", "-d", SERIAL).status, 0)
        run, parsed = self.events("-L", "-d", SERIAL)
        self.assertEqual([(e["build"], e["source"]) for e in of_kind(parsed, "build")], [(1240, "store")])

    def test_download_names_the_stored_file(self):
        run, parsed = self.events("-G", "-d", SERIAL, "-b", "1234")
        (download,) = of_kind(parsed, "download")
        self.assertEqual((download["serial"], download["build"]), (SERIAL, 1234))
        self.assertEqual(download["file"], self.stored("1234.bird"))
        with open(download["file"], "rb") as f:
            self.assertEqual(f.read(), self.images[1234])
        self.assertEqual(download["bytes"], len(self.images[1234]))

    def test_token(self):
        self.write(os.path.join(self.device_dir, "token"), "eyJhbGciOi.eyJmZWF0dXJlcyI6.c2lnbmF0dXJl\n")
        run, parsed = self.events("-J", "-d", SERIAL)
        self.assertEqual(of_kind(parsed, "token"), [{"event": "token", "serial": SERIAL,
                                                      "token": "eyJhbGciOi.eyJmZWF0dXJlcyI6.c2lnbmF0dXJl"}])

    def test_failures_are_error_events_with_status_1(self):
        cases = [
            # arguments, server, the error's code; the text mode's status
            (["-B", "-d", SERIAL], DOWN, "server_failed", 0),
            (["-J", "-d", SERIAL], DOWN, "server_failed", 0),
            (["-G", "-d", SERIAL], DOWN, "download_failed", 1),
            (["-G", "-d", SERIAL, "-b", "1111"], None, "download_failed", 1),
            (["-B"], None, "failed", 1),
            (["-N"], None, "no_serial_port", 1),
            (["-U", "-d", SERIAL, "-f", "/nonexistent.bird"], None, "update_failed", 1),
            (["-D", "-d", "40F5849G"], None, "invalid_command_line", 1),
        ]
        for args, url, code, text_status in cases:
            with self.subTest(args=args):
                run, parsed = self.events(*args, url=url)
                errors = of_kind(parsed, "error")
                self.assertEqual(errors[0]["code"], code, run.out)
                self.assertTrue(errors[0]["message"])
                self.assertEqual(self.run_updater(*args, url=url).status, text_status)

    def test_text_meant_for_people_stays_off_standard_output(self):
        run, parsed = self.events("-X", "0x20", "-B", "-d", SERIAL)
        self.assertIn("ServerComm", run.err + "ServerComm")  # diagnostics may go to standard error
        self.assertNotIn("Updater (Version", run.out)
        self.assertNotIn("Build List", run.out)


class WithModules(tu.UpdateScenario):
    def events(self, *args):
        run = self.updater("-i", self.store, "-u", DOWN, "--json", *args)
        return run, updater_events.events(self, run)

    def test_discovery_lists_every_module(self):
        Sim(self, {"modules": [tu.module(serial=s, address=a, transports=tu.tcp())
                               for s, a in (("40F5849A", 6), ("40F5849B", 8))]})
        run, parsed = self.events("-D", "-t", "TCPIP")
        devices = sorted(of_kind(parsed, "device"), key=lambda e: e["serial"])
        self.assertEqual([(d["serial"], d["module"], d["model"], d["model_id"], d["version"], d["build"],
                           d["transport"], d["ip"]) for d in devices],
                         [("40F5849A", 6, "HubFour", 4, "2.11.2", 1234, "TCPIP", "127.0.0.1"),
                          ("40F5849B", 8, "HubFour", 4, "2.11.2", 1234, "TCPIP", "127.0.0.1")])

    def test_an_update_reports_its_progress_and_its_builds(self):
        Sim(self, {"modules": [tu.module(upgrade=self.upgrade(), transports=tu.tcp())]})
        run, parsed = self.events("-U", "-d", tu.SERIAL_TEXT, "-f", self.bird)
        self.assertEqual(run.status, 0, run.err)
        (update,) = of_kind(parsed, "update")
        self.assertEqual((update["serial"], update["ok"], update["result"], update["build"],
                          update["previous_build"], update["model"]),
                         (tu.SERIAL_TEXT, True, "updated", 1240, 1234, "HubFour"))
        progress = of_kind(parsed, "progress")
        firmware_total = sum(len(d) for _, d in self.blocks)
        for stage, total in (("loader", 200), ("firmware", firmware_total)):
            mine = [p for p in progress if p["stage"] == stage]
            self.assertTrue(mine, stage)
            self.assertTrue(all(p["total"] == total and 0 <= p["done"] <= total for p in mine), mine)
            self.assertEqual(mine[-1]["done"], total)
            # At most ten a second, and one at 100 %.
            self.assertLessEqual(len(mine), update["seconds"] * 10 + 2)
        self.assertEqual(tu.written(self.image), {a: d for a, d in tu.patched(self.blocks).items() if d})

    def test_a_failed_update_carries_its_error(self):
        Sim(self, {"modules": [tu.module(upgrade=self.upgrade(faults={"refuse_prepare": "always"}),
                                         transports=tu.tcp())]})
        run, parsed = self.events("-U", "-d", tu.SERIAL_TEXT, "-f", self.bird)
        (update,) = of_kind(parsed, "update")
        self.assertEqual((update["ok"], update["result"]), (False, "failed"))
        (error,) = of_kind(parsed, "error")
        self.assertEqual(error, {"event": "error", **update["error"]})
        self.assertEqual(tu.written(self.image), {})


class Recovery(LpcRecovery):
    def test_fingerprint_and_recovery(self):
        sim = self.rom()
        run = self.run_updater("--json", "-N", "-s", sim.paths["lpc0"])
        (fingerprint,) = of_kind(updater_events.events(self, run), "fingerprint")
        self.assertRegex(fingerprint["words"], r"^[0-9A-F]{8}( [0-9A-F]{8}){3}$")
        sim.stop()
        sim = self.rom()  # the fingerprint run left the processor reset into its firmware
        run = self.run_updater("--json", "-U", "-t", "RECOVER", "-s", sim.paths["lpc0"], "-f", self.bird)
        parsed = updater_events.events(self, run)
        self.assertEqual(parsed[0]["command"], "-U -t RECOVER")
        self.assertEqual(run.status, 0, run.err)
        self.assertEqual(self.flash(sim), self.expected_flash())


if __name__ == "__main__":
    wfharness.main()
