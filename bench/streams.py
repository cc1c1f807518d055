"""Stream figures: samples per second delivered to a callback from a wfsim
module streaming as fast as TCP loopback carries, the samples lost on the way
(sent by the module minus delivered to the callback) and the median age of a
sample when its callback runs, beside the pooled packet rate of the link
engine to the same simulator in the same run."""

import json
import os
import subprocess
import sys
import tempfile
import time

STREAM_SECONDS = 5

CONFIG = {"modules": [{"serial": "40F5849A", "model": "IOModule", "address": 6, "echo_command": 0x7E,
                       "transports": [{"type": "tcp", "address": "127.0.0.1"}],
                       "streams": {"rate": "max", "values": [
                           {"command": 3, "option": 12, "bits": 16, "value": 0},
                           {"command": 3, "option": 27, "bits": 32, "value": 0},
                           {"command": 3, "option": 31, "subindex": 1, "bits": 8, "value": 0}]}}]}


def command(sim, line):
    sim.stdin.write(line + "\n")
    sim.stdin.flush()
    answer = []
    for reply in sim.stdout:
        reply = reply.strip()
        answer.append(reply)
        if reply == "ok" or reply.startswith("error"):
            return answer
    sys.exit("streams.py: wfsim ended")


def main():
    bin_dir = os.environ["WF_BIN_DIR"]
    with tempfile.TemporaryDirectory() as scratch:
        config = os.path.join(scratch, "sim.json")
        with open(config, "w") as out:
            json.dump(CONFIG, out)
        sim = subprocess.Popen([os.path.join(bin_dir, "wfsim"), config], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            where = None
            for line in sim.stdout:
                words = line.split()
                if words and words[0] == "tcp":
                    where = words[2]
                if line.strip() == "ready":
                    break
            if where is None:
                sys.exit("streams.py: wfsim offered no TCP transport")
            pooled = subprocess.run([os.path.join(bin_dir, "bench_link_rtt"), where, "pooled"],
                                    stdout=subprocess.PIPE, text=True, timeout=300, check=True)
            sys.stdout.write(pooled.stdout)

            bench = subprocess.Popen([os.path.join(bin_dir, "bench_streams"), where], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
            if bench.stdout.readline().strip() != "subscribed":
                sys.exit("streams.py: bench_streams did not subscribe")
            time.sleep(STREAM_SECONDS)
            command(sim, "stream rate 0")
            sent = 0
            for line in command(sim, "streams"):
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
        finally:
            sim.stdin.close()
            sim.terminate()
            sim.wait(timeout=30)


if __name__ == "__main__":
    main()
