"""wfmirror under load: requests per second and the 99th-percentile latency
of build lists (op=builds) and 4 MiB bird files (op=bird) for 64 clients at
once on loopback, measured alone and again while 500 slow-loris connections
are open. mirror_slowloris_p99_ratio is the p99 under slow loris over the p99
without, for the worse of the two queries (target <= 2)."""

import json
import os
import re
import statistics
import subprocess
import sys
import tempfile

BIN_DIR = os.environ["WF_BIN_DIR"]
SOURCE_DIR = os.environ.get("WF_SOURCE_DIR", os.path.join(os.path.dirname(__file__), ".."))
HOSTILE = os.path.join(SOURCE_DIR, "tests", "e2e", "hostile_clients.py")
SERIAL = "40F5849A"
CLIENTS = 64
SLOWLORIS = 500
SLOWLORIS_PACE = 2  # seconds between the bytes of each slow connection
SECONDS = 4
ROUNDS = 3
IMAGE_BYTES = 4 * 1024 * 1024
QUERIES = {
    "builds": f"/cgi/u?op=builds&sn={SERIAL}&",
    "bird": f"/cgi/u?bld=1240&fw=HubFour&no_cal=false&op=bird&sn={SERIAL}&",
}


def make_mirror(scratch):
    root = os.path.join(scratch, "mirror")
    models = os.path.join(root, "models", "HubFour")
    os.makedirs(models)
    os.makedirs(os.path.join(root, "devices", SERIAL))
    with open(os.path.join(root, "devices", SERIAL, "model"), "w") as f:
        f.write("HubFour\n")
    with open(os.path.join(scratch, "image.bin"), "wb") as f:
        f.write(os.urandom(IMAGE_BYTES))  # does not compress: 4 MiB on disk, more on the wire
    for build in range(1230, 1241):
        description = os.path.join(scratch, f"{build}.json")
        with open(description, "w") as f:
            json.dump({"blocks": [
                {"type": "info", "build": build, "version": f"2.11.{build - 1230}", "serial": SERIAL,
                 "model": "HubFour"},
                {"type": "firmware", "address": 0, "data": {"file": "image.bin"}},
            ]}, f)
        subprocess.run([os.path.join(BIN_DIR, "birdtool"), "pack", description,
                        os.path.join(models, f"{build}.bird")], check=True, stdout=subprocess.DEVNULL)
    return root


def load(port, target):
    out = subprocess.run([os.path.join(BIN_DIR, "bench_mirror_load"), str(port), target, str(CLIENTS),
                          str(SECONDS)], capture_output=True, text=True, check=True).stdout
    figures = dict(line.split() for line in out.splitlines())
    return int(figures["answers"]), float(figures["p99_ms"])


def main():
    with tempfile.TemporaryDirectory(prefix="wfbench.") as scratch:
        root = make_mirror(scratch)
        server = subprocess.Popen([os.path.join(BIN_DIR, "wfmirror"), "--root", root, "--listen", "127.0.0.1:0",
                                   "--log", os.devnull], stdout=subprocess.PIPE, text=True)
        try:
            port = int(re.search(r"listening 127\.0\.0\.1:(\d+)", server.stdout.readline()).group(1))
            results = {}
            # Alone and under slow loris in turn, so that load on the machine
            # from elsewhere hits both alike.
            for _ in range(ROUNDS):
                for name, target in QUERIES.items():
                    for slowloris in (False, True):
                        attacker = None
                        if slowloris:
                            attacker = subprocess.Popen([sys.executable, HOSTILE, "slowloris", str(port),
                                                         str(SLOWLORIS), str(SLOWLORIS_PACE)], stdout=subprocess.PIPE, text=True)
                            assert attacker.stdout.readline() == "ready\n"
                        answers, p99 = load(port, target)
                        if attacker:
                            attacker.terminate()
                            attacker.communicate(timeout=30)
                        results.setdefault((name, slowloris), []).append((answers, p99))
        finally:
            server.terminate()
            server.wait(timeout=10)
    worst = 0.0
    for name in QUERIES:
        p99s = {}
        for slowloris in (False, True):
            rounds = results[(name, slowloris)]
            answers = sum(count for count, _ in rounds)
            p99 = statistics.median(p99 for _, p99 in rounds)
            p99s[slowloris] = p99
            suffix = f"{name}_slowloris" if slowloris else name
            print(f"mirror_rps_{suffix}: {answers / (SECONDS * ROUNDS):.0f} req/s")
            print(f"mirror_p99_ms_{suffix}: {p99:.2f} ms (median of {ROUNDS} rounds)")
        ratio = p99s[True] / p99s[False]
        worst = max(worst, ratio)
        print(f"mirror_slowloris_p99_ratio_{name}: {ratio:.2f}")
    print(f"mirror_slowloris_p99_ratio: {worst:.2f} (target <= 2)")


if __name__ == "__main__":
    main()
