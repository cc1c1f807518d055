"""Link sharing: the round trip of one request and its reply through the link
server (client process -> broker -> USB link -> simulated module and back)
against the direct USB link's round trip to the same module, in alternating
blocks of one run (wfsim on the virtual USB bus, inside the private namespace)."""

import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import wfbench  # noqa: E402

SERIAL = "40F5849A"
BLOCKS = 3


def main():
    with tempfile.TemporaryDirectory() as scratch:
        socket = os.path.join(scratch, "vbus.sock")
        config = {"virtual_bus": {"socket": socket},
                  "modules": [{"serial": SERIAL, "model": "HubFour", "address": 6, "echo_command": 0x7E,
                               "heartbeat": {"interval_ms": 1000}, "transports": [{"type": "usb"}]}]}
        env = dict(os.environ, WRENFIELD_VIRTUAL_BUS=socket)
        with wfbench.simulator(scratch, config):
            bench = wfbench.binary("bench_share_rtt")
            direct, shared = [], []
            for _ in range(BLOCKS):
                direct.append(float(subprocess.run([bench, "direct", SERIAL], env=env, stdout=subprocess.PIPE,
                                                   text=True, timeout=300, check=True).stdout))
                server = subprocess.Popen([wfbench.binary("wfshare"), SERIAL, "--local-only"], env=env,
                                          stdout=subprocess.PIPE, text=True)
                try:
                    words = server.stdout.readline().split()
                    if len(words) != 3 or words[0] != "sharing":
                        sys.exit("share.py: wfshare did not start")
                    shared.append(float(subprocess.run([bench, "shared", words[2]], stdout=subprocess.PIPE,
                                                       text=True, timeout=300, check=True).stdout))
                finally:
                    server.terminate()
                    server.wait(timeout=30)
            direct_us, shared_us = statistics.median(direct), statistics.median(shared)
            print("share_rtt_us: %.1f us" % shared_us)
            print("share_direct_rtt_us: %.1f us" % direct_us)
            print("share_rtt_ratio: %.2f x" % (shared_us / direct_us))


if __name__ == "__main__":
    main()
