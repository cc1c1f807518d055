"""Fleet updates: eight TCP/IP modules updated one `updater -U` after
another against one `updater -U -d S1,...,S8 --jobs 8`, and four modules
behind one router likewise (`--jobs 4`), on the same wfsim in the same run.

fleet_speedup = the eight single runs' time / the fleet run's time, the
median of three pairs; fleet_router_speedup the same for the router."""

import json
import os
import resource
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import wfbench  # noqa: E402

SERIALS = ["40F5849%X" % i for i in range(8)]
ROUTER = "D272031D"
IMAGE_SIZE = 16 * 1024
PAIRS = 3
NO_SERVER = "http://127.0.0.1:9/cgi/u"  # -f needs none
CPU_SECONDS = 0.0  # of the last run


def module(serial, address=6, tcp=True):
    description = {"serial": serial, "model": "HubFour", "address": address, "version": "2.11.2", "build": 1234,
                   "system": {"45": 0x80000000}, "upgrade": {"block_size": 512, "image": os.devnull}}
    if tcp:
        description["transports"] = [{"type": "tcp", "address": "127.0.0.1",
                                      "discovery": {"interface": "198.51.100.1"}}]
    return description


def make_bird(scratch):
    path = os.path.join(scratch, "fleet.bird")
    description = {"blocks": [
        {"type": "info", "build": 1240, "version": "2.12.0", "serial": "00000000", "model": "HubFour"},
        {"type": "loader", "address": "0x20000000", "data": {"size": 256, "pattern": "A5"}},
        # Each module gets its own serial number patched in.
        {"type": "serial", "serial_address": 0x100, "descriptor_address": 0x200},
        {"type": "firmware", "address": 0, "data": {"hex": os.urandom(IMAGE_SIZE).hex()}}]}
    with open(path + ".json", "w") as out:
        json.dump(description, out)
    subprocess.run([wfbench.binary("birdtool"), "pack", path + ".json", path], check=True, capture_output=True)
    return path


def updater_seconds(store, *args):
    """Wall-clock seconds of one run; the processor time it took is added to CPU_SECONDS."""
    global CPU_SECONDS
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    run = subprocess.run([wfbench.binary("updater"), "-i", store, "-u", NO_SERVER, "-U", *args],
                         capture_output=True, text=True, timeout=600)
    seconds = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    CPU_SECONDS = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
    if run.returncode != 0:
        sys.exit("fleet.py: the update failed (%s):\n%s%s" % (" ".join(args), run.stdout, run.stderr))
    return seconds


def pairs(store, bird, serials, extra, settle):
    """(one after another, all at once) seconds, PAIRS times."""
    measured = []
    for _ in range(PAIRS):
        alone = 0.0
        for serial in serials:
            alone += updater_seconds(store, "-d", serial, "-f", bird, *extra)
            settle()
        together = updater_seconds(store, "-d", ",".join(serials), "-f", bird, "--jobs", str(len(serials)), *extra)
        cpu = CPU_SECONDS
        settle()
        measured.append((alone, together, cpu))
    return sorted(measured, key=lambda pair: pair[0] / pair[1])[len(measured) // 2]


def main():
    with tempfile.TemporaryDirectory() as scratch:
        bird = make_bird(scratch)
        store = os.path.join(scratch, "store")
        with wfbench.simulator(scratch, {"modules": [module(s) for s in SERIALS]}) as sim:
            addresses = sim.all_tcp
            alone, together, cpu = pairs(store, bird, SERIALS, [], lambda: wfbench.await_return(addresses))
        print("fleet_one_by_one_s: %.2f s" % alone)
        print("fleet_at_once_s: %.2f s" % together)
        # The updater's own processor time in the fleet run (the simulator's apart): what its waits cost.
        print("fleet_at_once_cpu_s: %.2f s" % cpu)
        print("fleet_speedup: %.2f x (target >= 3)" % (alone / together))
        router = {"serial": ROUTER, "model": "RouterI2C", "address": 4, "version": "2.0.0", "build": 1,
                  "transports": module(ROUTER)["transports"],
                  "submodules": [module(s, address=8 + 2 * i, tcp=False) for i, s in enumerate(SERIALS[:4])]}
        with wfbench.simulator(scratch, {"modules": [router]}, name="router"):
            alone, together, _ = pairs(store, bird, SERIALS[:4], ["-r", ROUTER], lambda: None)
        print("fleet_router_speedup: %.2f x (four modules behind one router)" % (alone / together))


if __name__ == "__main__":
    main()
