"""Link sharing: the round trip of one request and its reply through the link
server (client process -> broker -> USB link -> simulated module and back)
against the direct USB link's round trip to the same module, in alternating
blocks of one run (wfsim on the virtual USB bus, inside the private namespace)."""

import json
import os
import statistics
import subprocess
import sys
import tempfile

SERIAL = "40F5849A"
BLOCKS = 3


def main():
    bin_dir = os.environ["WF_BIN_DIR"]
    with tempfile.TemporaryDirectory() as scratch:
        socket = os.path.join(scratch, "vbus.sock")
        config = os.path.join(scratch, "sim.json")
        with open(config, "w") as out:
            json.dump({"virtual_bus": {"socket": socket},
                       "modules": [{"serial": SERIAL, "model": "HubFour", "address": 6, "echo_command": 0x7E,
                                    "heartbeat": {"interval_ms": 1000}, "transports": [{"type": "usb"}]}]}, out)
        env = dict(os.environ, WRENFIELD_VIRTUAL_BUS=socket)
        sim = subprocess.Popen([os.path.join(bin_dir, "wfsim"), config, "--log", os.devnull],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            for line in sim.stdout:
                if line.strip() == "ready":
                    break
            bench = os.path.join(bin_dir, "bench_share_rtt")
            direct, shared = [], []
            for _ in range(BLOCKS):
                direct.append(float(subprocess.run([bench, "direct", SERIAL], env=env, stdout=subprocess.PIPE,
                                                   text=True, timeout=300, check=True).stdout))
                server = subprocess.Popen([os.path.join(bin_dir, "wfshare"), SERIAL, "--local-only"], env=env,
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
        finally:
            sim.stdin.close()
            sim.terminate()
            sim.wait(timeout=30)


if __name__ == "__main__":
    main()
