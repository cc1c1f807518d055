"""What the benchmarks share: the project's programs and a wfsim started from
a configuration, stopped when the benchmark is done with it."""

import contextlib
import json
import os
import subprocess
import sys

BIN_DIR = os.environ.get("WF_BIN_DIR", "")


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
