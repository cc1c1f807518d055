"""Link sharing: the round trip of one request and its reply through the link
server (client process -> broker -> USB link -> simulated module and back)
against the direct USB link's round trip to the same module, in alternating
blocks of one run (wfsim on the virtual USB bus, inside the private namespace).
What sharing adds to the direct round trip is weighed against ZeroMQ's own
round trip (a bare DEALER -> ROUTER echo between two processes over TCP
loopback), measured in the same blocks: share_overhead_ratio."""

import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import wfbench  # noqa: E402

SERIAL = "40F5849A"
# Within one run a single block's ratio strays between about 0.9 and 1.9 on a
# machine of two processors, where three processes' threads wait for them in
# turn: the more alternating blocks, the less one block's luck moves the medians.
BLOCKS = 21


def zmq_echo_us():
    """One block of bare ZeroMQ round trips between two processes."""
    bench = wfbench.binary("bench_zmq_echo")
    server = subprocess.Popen([bench, "serve"], stdout=subprocess.PIPE, text=True)
    try:
        words = server.stdout.readline().split()
        if len(words) != 2 or words[0] != "echo":
            sys.exit("share.py: the echo server did not start")
        return float(subprocess.run([bench, "ping", words[1]], stdout=subprocess.PIPE, text=True, timeout=300,
                                    check=True).stdout)
    finally:
        server.terminate()
        server.wait(timeout=30)


def main():
    with tempfile.TemporaryDirectory() as scratch:
        socket = os.path.join(scratch, "vbus.sock")
        config = {"virtual_bus": {"socket": socket},
                  "modules": [{"serial": SERIAL, "model": "HubFour", "address": 6, "echo_command": 0x7E,
                               "heartbeat": {"interval_ms": 1000}, "transports": [{"type": "usb"}]}]}
        env = dict(os.environ, WRENFIELD_VIRTUAL_BUS=socket)
        with wfbench.simulator(scratch, config):
            bench = wfbench.binary("bench_share_rtt")
            direct, shared, echo = [], [], []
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
                echo.append(zmq_echo_us())
            direct_us, shared_us, echo_us = (statistics.median(direct), statistics.median(shared),
                                             statistics.median(echo))
            print("share_rtt_us: %.1f us" % shared_us)
            print("share_direct_rtt_us: %.1f us" % direct_us)
            print("share_zmq_echo_rtt_us: %.1f us" % echo_us)
            print("share_rtt_ratio: %.2f x" % (shared_us / direct_us))
            print("share_overhead_ratio: %.2f x" % ((shared_us - direct_us) / echo_us))


if __name__ == "__main__":
    main()
