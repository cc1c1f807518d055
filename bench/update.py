"""Update throughput: a 256 KiB image into wfsim over TCP loopback, on the
raw path (one acknowledged 26-byte packet per round trip, -m 0) and on the
byte-string path with pooled packets, each against the link's own bound
measured in the same run by bench_link_rtt (link_rtt_us, link_pooled_pps).
The speed of a virtual machine drifts from one second to the next, so each
update run is paired with the bound measured just before it, and the figures
are those of the median pair of five. link_rtt_us is a median; the update
rates are whole-stage averages, so they also carry the stalls that the
median leaves out."""

import json
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import wfbench  # noqa: E402

SERIAL = "40F5849A"
IMAGE_SIZE = 256 * 1024
BLOCK_SIZE = 4096
PAYLOAD = 26
PAIRS = 5


def module(image):
    return {"serial": SERIAL, "model": "HubFour", "address": 6, "version": "2.11.2", "build": 1234,
            "echo_command": 0x7E, "heartbeat": {"interval_ms": 1000, "values": [0, 1]},
            "system": {"45": 0x80000000},
            "upgrade": {"block_size": BLOCK_SIZE, "image": image},
            "transports": [{"type": "tcp", "address": "127.0.0.1", "discovery": {"interface": "198.51.100.1"}}]}


def make_bird(bin_dir, scratch, size):
    path = os.path.join(scratch, "bench%d.bird" % size)
    description = {"blocks": [
        {"type": "info", "build": 1240, "version": "2.12.0", "serial": SERIAL, "model": "HubFour"},
        {"type": "loader", "address": "0x20000000", "data": {"size": 256, "pattern": "A5"}},
        {"type": "firmware", "address": 0, "data": {"hex": os.urandom(size).hex()}}]}
    with open(path + ".json", "w") as out:
        json.dump(description, out)
    subprocess.run([os.path.join(bin_dir, "birdtool"), "pack", path + ".json", path], check=True,
                   capture_output=True)
    return path


def firmware_seconds(bin_dir, scratch, bird, *options):
    """The firmware stage alone, from the line that announces the block to the
    line that reports it transferred (the tool writes its output unbuffered)."""
    proc = subprocess.Popen([os.path.join(bin_dir, "updater"), "-i", scratch, "-u", "http://127.0.0.1:9/cgi/u",
                             "-U", "-d", SERIAL, "-f", bird, *options], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    start = end = None
    for line in proc.stdout:
        if line.startswith("Transferring firmware block 1 of 1"):
            start = time.monotonic()
        elif line.startswith("Transferred 1 blocks") and start is not None:
            end = time.monotonic()
    err = proc.stderr.read()
    if proc.wait(timeout=600) != 0 or start is None or end is None:
        sys.exit("update.py: the update failed:\n" + err)
    return end - start


def update_rate(bin_dir, scratch, bird, tcp, *options):
    seconds = firmware_seconds(bin_dir, scratch, bird, *options)
    wfbench.await_return([tcp])
    return IMAGE_SIZE / seconds


def link_figures(tcp, mode):
    out = subprocess.run([wfbench.binary("bench_link_rtt"), tcp, mode], stdout=subprocess.PIPE, text=True,
                         timeout=600, check=True).stdout
    return {name: float(value) for name, value in re.findall(r"^(\w+): ([\d.]+)", out, re.M)}


def median_pair(pairs):
    """The pair (rate, link figures, bound) whose rate over its bound is the median."""
    return sorted(pairs, key=lambda pair: pair[0] / pair[2])[len(pairs) // 2]


def main():
    bin_dir = os.environ["WF_BIN_DIR"]
    raw_pairs, uei_pairs = [], []
    with tempfile.TemporaryDirectory() as scratch:
        with wfbench.simulator(scratch, {"modules": [module(os.devnull)]}) as sim:
            if sim.tcp is None:
                sys.exit("update.py: wfsim offered no TCP transport")
            bird = make_bird(bin_dir, scratch, IMAGE_SIZE)
            for _ in range(PAIRS):
                link = link_figures(sim.tcp, "rtt")
                bound = PAYLOAD / (link["link_rtt_us"] / 1e6)
                raw_pairs.append((update_rate(bin_dir, scratch, bird, sim.tcp, "-m", "0"), link, bound))
            for _ in range(PAIRS):
                bound = link_figures(sim.tcp, "pooled")["link_pooled_pps"] * PAYLOAD
                uei_pairs.append((update_rate(bin_dir, scratch, bird, sim.tcp, "-m", "1"), None, bound))
    raw, link, raw_bound = median_pair(raw_pairs)
    uei, _, uei_bound = median_pair(uei_pairs)
    print("update_link_rtt_us: %.1f us" % link["link_rtt_us"])
    print("update_raw_bytes_per_s: %.0f B/s" % raw)
    print("update_raw_packet_us: %.1f us" % (PAYLOAD / raw * 1e6))
    print("update_raw_ratio: %.2f x (target >= 0.9; the five pairs: %s)" %
          (raw / raw_bound, " ".join("%.2f" % (rate / bound) for rate, _, bound in raw_pairs)))
    # The same against the mean round trip, which carries the machine's stalls as the update does.
    print("update_link_rtt_mean_us: %.1f us" % link["link_rtt_mean_us"])
    print("update_raw_ratio_to_mean_rtt: %.2f x" % (raw * link["link_rtt_mean_us"] / 1e6 / PAYLOAD))
    print("update_uei_bytes_per_s: %.0f B/s" % uei)
    print("update_uei_ratio: %.2f x (target >= 0.7)" % (uei / uei_bound))


if __name__ == "__main__":
    main()
