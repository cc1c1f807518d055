"""`updater -U` against modules that restart or go away: after LOAD and
after REBOOT the module must come back within a bounded wait (a quick reboot
is a success, one that never comes back a failure that records nothing), and
every failure says on standard error, in one line, what the module did."""

import os
import time

import wfharness
from test_update import SERIAL_TEXT, UPDATE_TIME, UpdateScenario, module, patched, tcp, written
from test_wfsim import Sim

# Far above the 20 s a module is given to come back, far below the 91 s an
# unbounded wait took: a ceiling, not a measure.
CEILING_S = 60
STOPPED = r"The module stopped answering during %s \[\d+, [^\]]+\]"


class Restarts(UpdateScenario):
    def sim(self, transport, upgrade, **extra):
        if transport == "tcp":
            return Sim(self, {"modules": [module(upgrade=upgrade, transports=tcp(), **extra)]}), None
        bus = os.path.join(self.scratch, "bus%d.sock" % len(self.background))
        # The bus's restart delay is how long a device that left it stays away.
        config = {"virtual_bus": {"socket": bus, "restart_ms": upgrade.get("restart_ms", 300)},
                  "modules": [module(upgrade=upgrade, transports=[{"type": "usb"}], **extra)]}
        return Sim(self, config), self.env(WRENFIELD_VIRTUAL_BUS=bus)

    def settings_path(self):
        return os.path.join(self.store, "updater", SERIAL_TEXT, ".settings")

    def attempt(self, transport, upgrade, extra=None, options=()):
        """One update against a fresh simulator; returns (run, seconds, log)."""
        for leftover in (self.image, self.settings_path()):
            if os.path.exists(leftover):
                os.remove(leftover)
        sim, env = self.sim(transport, self.upgrade(**upgrade), **(extra or {}))
        try:
            start = time.monotonic()
            run = self.run_update("-f", self.bird, *options, env=env)
            elapsed = time.monotonic() - start
            with open(sim.log) as log:
                return run, elapsed, log.read()
        finally:
            # The next case's module must be the only one discovery finds.
            sim.proc.terminate()
            sim.proc.wait(timeout=10)

    def test_failures_are_bounded_say_why_and_record_nothing(self):
        whole = {a: d for a, d in patched(self.blocks).items() if d}
        cases = [
            # transport, upgrade settings, module fields, the one line on standard error, firmware written
            ("tcp", {"faults": {"gone_at_load": "once"}}, {}, "The module did not come back after LOAD", {}),
            ("tcp", {"load": "restart", "faults": {"gone_at_load": "once"}}, {},
             "The module did not come back after LOAD", {}),
            ("usb", {"load": "restart", "faults": {"gone_at_load": "once"}}, {},
             "The module did not come back after LOAD", {}),
            ("tcp", {"faults": {"no_return": "once"}}, {}, "The module did not come back after REBOOT", whole),
            ("usb", {"load": "restart", "faults": {"no_return": "once"}}, {},
             "The module did not come back after REBOOT", whole),
            ("tcp", {"faults": {"gone_at_init": "once"}}, {}, STOPPED % r"the start of the update \(INIT\)", {}),
            ("tcp", {"faults": {"gone_at_prepare": "once"}}, {}, STOPPED % "firmware block 1 of 3", {}),
            ("tcp", {"faults": {"gone_at_data": "once"}}, {}, STOPPED % "firmware block 1 of 3", {}),
            ("tcp", {"faults": {"gone_at_sum": "once"}}, {}, STOPPED % "firmware block 1 of 3", {}),
            ("tcp", {"faults": {"refuse_prepare": "always"}}, {},
             r"The module did not accept firmware block 1 of 3 \[29, [^\]]+\]", {}),
            # The module cannot tell its serial number: nothing is known about the file.
            ("tcp", {}, {"system": {"9": None}},
             r"The module gave no valid answer when asked for its serial number \[\d+, [^\]]+\]", {}),
        ]
        for transport, upgrade, extra, line, firmware in cases:
            with self.subTest(transport=transport, upgrade=upgrade, extra=extra):
                run, elapsed, log = self.attempt(transport, upgrade, extra)
                self.assertEqual(run.status, 1, run.out + run.err)
                # The one line a person reads; diagnostics the transfer always writes may stand before it.
                lines = run.err.splitlines()
                self.assertRegex(lines[-1] if lines else "", "^%s$" % line)
                self.assertEqual([l for l in lines[:-1] if not l.startswith("NETWORK: ")], [], run.err)
                self.assertLess(elapsed, CEILING_S)
                self.assertNotIn("Update time", run.out)
                self.assertFalse(os.path.exists(self.settings_path()), "nothing is recorded")
                self.assertEqual(written(self.image), firmware)
                for fault in upgrade.get("faults", {}):
                    self.assertIn("upgrade fault " + fault, log)
                if "LOAD" in line:
                    # Nothing claims to go to a module that has gone.
                    self.assertNotIn("Transferring firmware block", run.out)

    def test_a_module_back_within_moments_of_reboot_is_updated(self):
        # Back at once or 50 ms after REBOOT: before or while the link notices that it left.
        for transport, upgrade in [("tcp", {"restart_ms": 0}), ("tcp", {"restart_ms": 50}),
                                   ("tcp", {"load": "restart", "restart_ms": 0}),
                                   ("usb", {"load": "restart", "restart_ms": 50})]:
            for round in range(2):
                with self.subTest(transport=transport, upgrade=upgrade, round=round):
                    run, elapsed, log = self.attempt(transport, upgrade)
                    self.assertEqual(run.status, 0, run.out + run.err)
                    self.assertEqual(run.err, "")
                    self.assertRegex(run.out.splitlines()[-1], UPDATE_TIME)
                    self.assertLess(elapsed, CEILING_S)
                    self.assertIn("upgrade reboot into build 1240", log)
                    self.assertEqual(written(self.image), {a: d for a, d in patched(self.blocks).items() if d})
                    self.assertEqual(self.attributes().get("LATEST_TRANSFER"), self.bird)


if __name__ == "__main__":
    wfharness.main()
