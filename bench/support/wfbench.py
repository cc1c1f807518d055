"""What the benchmarks share: the project's programs and a wfsim started from
a configuration, stopped when the benchmark is done with it."""

import contextlib
import json
import os
import socket
import subprocess
import sys
import time

BIN_DIR = os.environ.get("WF_BIN_DIR", "")
ADDRESS_QUERY = bytes([0xAD, 0x00])  # "answer with your address"


def binary(name):
    return os.path.join(BIN_DIR, name)


class Simulator:
    """A running wfsim: `proc` (its control channel on stdin/stdout), `tcp`
    (the address:port of its first TCP transport, if any), `all_tcp` (every
    one) and `ptys` (the terminal of each named pseudo-terminal it offers)."""

    def __init__(self, proc):
        self.proc = proc
        self.tcp = None
        self.all_tcp = []
        self.ptys = {}
        for line in proc.stdout:
            words = line.split()
            if words[:1] == ["tcp"]:
                self.all_tcp.append(words[2])
                self.tcp = self.tcp or words[2]
            if words[:1] == ["pty"]:
                self.ptys[words[1]] = words[2]
            if words == ["ready"]:
                return
        sys.exit("wfsim ended before it was ready")

    def command(self, line):
        """Sends one control command; returns its answer lines up to "ok" or "error"."""
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = []
        for reply in self.proc.stdout:
            answer.append(reply.strip())
            if answer[-1] == "ok" or answer[-1].startswith("error"):
                return answer
        sys.exit("wfsim ended")


@contextlib.contextmanager
def simulator(scratch, config, name="sim", log=os.devnull):
    """Runs wfsim on `config` (written to SCRATCH/NAME.json) for a with-block."""
    path = os.path.join(scratch, name + ".json")
    with open(path, "w") as out:
        json.dump(config, out)
    proc = subprocess.Popen([binary("wfsim"), path, "--log", log], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        yield Simulator(proc)
    finally:
        proc.stdin.close()  # end of commands; quit by signal
        proc.terminate()
        proc.wait(timeout=30)


def await_return(addresses, seconds=20):
    """Waits (bounded) until every module at `addresses` (host:port), rebooted
    at the end of an update, answers again, so that the next update finds it."""
    deadline = time.monotonic() + seconds
    for address in addresses:
        host, port = address.rsplit(":", 1)
        while True:
            # While it is away a module still lets a connection in but closes
            # it at once: only an answer to an address query tells it is back.
            try:
                with socket.create_connection((host, int(port)), timeout=1) as connection:
                    connection.sendall(ADDRESS_QUERY)
                    if len(connection.recv(2)) > 0:
                        break
            except OSError:
                pass
            if time.monotonic() > deadline:
                sys.exit("a module did not come back after its reboot")
            time.sleep(0.02)
