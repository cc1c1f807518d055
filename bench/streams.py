"""Stream figures: samples per second delivered to a callback from a wfsim
module streaming as fast as TCP loopback carries, the samples lost on the way
(sent by the module minus delivered to the callback) and the median age of a
sample when its callback runs, beside the pooled packet rate of the link
engine to the same simulator in the same run."""

import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import wfbench  # noqa: E402

STREAM_SECONDS = 5

CONFIG = {"modules": [{"serial": "40F5849A", "model": "IOModule", "address": 6, "echo_command": 0x7E,
                       "transports": [{"type": "tcp", "address": "127.0.0.1"}],
                       "streams": {"rate": "max", "values": [
                           {"command": 3, "option": 12, "bits": 16, "value": 0},
                           {"command": 3, "option": 27, "bits": 32, "value": 0},
                           {"command": 3, "option": 31, "subindex": 1, "bits": 8, "value": 0}]}}]}


def main():
    with tempfile.TemporaryDirectory() as scratch, wfbench.simulator(scratch, CONFIG) as sim:
        if sim.tcp is None:
            sys.exit("streams.py: wfsim offered no TCP transport")
        pooled = subprocess.run([wfbench.binary("bench_link_rtt"), sim.tcp, "pooled"],
                                stdout=subprocess.PIPE, text=True, timeout=300, check=True)
        sys.stdout.write(pooled.stdout)

        bench = subprocess.Popen([wfbench.binary("bench_streams"), sim.tcp], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)
        if bench.stdout.readline().strip() != "subscribed":
            sys.exit("streams.py: bench_streams did not subscribe")
        time.sleep(STREAM_SECONDS)
        sim.command("stream rate 0")
        sent = 0
        for line in sim.command("streams"):
            for word in line.split():
                if word.startswith("sent="):
                    sent = int(word[5:])
        out, _ = bench.communicate("stopped\n", timeout=120)
        delivered = 0
        for line in out.splitlines():
            if line.startswith("delivered:"):
                delivered = int(line.split()[1])
            else:
                print(line)
        print(f"stream_samples_sent: {sent} samples")
        print(f"stream_drops: {sent - delivered} samples")


if __name__ == "__main__":
    main()
