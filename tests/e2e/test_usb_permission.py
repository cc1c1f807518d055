"""A USB module that this user may not open, as a device node without the udev
rule is (the virtual bus refuses the open): `updater -D` and `updater -U` say
so and name the rule, the group and the command that reloads the rules. With
access nothing of it is said."""

import os

import wfharness
from test_wfsim import Sim

SERIAL = "5A3C0001"
ADVICE = ["found but not opened: permission denied", "60-wrenfield.rules", "group plugdev",
          "sudo udevadm control --reload-rules && sudo udevadm trigger"]


class UsbPermission(wfharness.Scenario):
    def test_a_module_denied_is_reported_with_what_gives_access(self):
        socket_path = self.scratch + "/vbus.sock"
        sim = Sim(self, {"virtual_bus": {"socket": socket_path}, "modules": [
            {"serial": SERIAL, "model": "HubFour", "address": 2, "version": "2.12.0", "build": 1240,
             "transports": [{"type": "usb"}]}]})
        env = self.env(WRENFIELD_VIRTUAL_BUS=socket_path)
        bird = os.path.join(self.scratch, "1300.bird")
        wfharness.make_bird(bird, 1300, "2.13.0", serial=SERIAL)
        discover = ("-D", "-t", "USB", "-i", self.scratch)
        update = ("-U", "-t", "USB", "-d", SERIAL, "-f", bird, "-i", self.scratch)

        allowed = self.updater(*discover, env=env)
        self.assertEqual(allowed.status, 0, allowed.err)
        self.assertIn(SERIAL, allowed.out)
        self.assertNotIn("permission", allowed.out + allowed.err)

        self.assertEqual(sim.command("usb deny %s on" % SERIAL), [])
        cases = [
            # command, exit status, what else it says
            (discover, 0, []),
            (update, 1, ["Failed to connect to module [%s]" % SERIAL]),
        ]
        for args, status, said in cases:
            with self.subTest(command=args[0]):
                run = self.updater(*args, env=env)
                self.assertEqual(run.status, status, run.out + run.err)
                self.assertNotIn(SERIAL + "  ", run.out)
                for text in said + ADVICE:
                    self.assertIn(text, run.err)


if __name__ == "__main__":
    wfharness.main()
