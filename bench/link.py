"""Link engine figures: round trip through the engine against a bare TCP
ping-pong, CPU of an idle link, pooled throughput; all against wfsim over TCP
loopback (inside the private namespace)."""

import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import wfbench  # noqa: E402

CONFIG = {"modules": [{"serial": "40F5849A", "model": "HubFour", "address": 6, "version": "2.11.2",
                       "build": 1234, "echo_command": 0x7E,
                       "heartbeat": {"interval_ms": 1000, "values": [0, 1]},
                       "transports": [{"type": "tcp", "address": "127.0.0.1"}]}]}


def main():
    with tempfile.TemporaryDirectory() as scratch, wfbench.simulator(scratch, CONFIG) as sim:
        if sim.tcp is None:
            sys.exit("link.py: wfsim offered no TCP transport")
        result = subprocess.run([wfbench.binary("bench_link_rtt"), sim.tcp], stdout=subprocess.PIPE,
                                text=True, timeout=600, check=True)
        sys.stdout.write(result.stdout)


if __name__ == "__main__":
    main()
