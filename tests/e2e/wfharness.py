"""Shared helpers for the end-to-end scenarios: find the programs, give each
run a private HOME, start servers and simulators in the background.

Every scenario runs inside the private network namespace (CTest starts it
through scripts/netns-run); require_private_namespace() refuses to go on
anywhere else."""

import fcntl
import json
import os
import pty
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

BIN_DIR = os.environ.get("WF_BIN_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build", "bin"))
SOURCE_DIR = os.environ.get("WF_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


def binary(name):
    return os.path.join(BIN_DIR, name)


def make_bird(path, build, version, model="HubFour", serial="40F5849A", image=b"\x00" * 64):
    """Writes a bird file (made by birdtool) with an information block naming
    the build and version, and a firmware block of `image`; returns its bytes."""
    description = {
        "blocks": [
            {"type": "info", "build": build, "version": version, "serial": serial, "model": model},
            {"type": "firmware", "address": 0, "data": {"hex": image.hex()}},
        ]
    }
    desc = path + ".json"
    with open(desc, "w") as f:
        json.dump(description, f)
    subprocess.run([binary("birdtool"), "pack", desc, path], check=True, capture_output=True)
    os.remove(desc)
    with open(path, "rb") as f:
        return f.read()


def mirror_layout(root, serials, model="HubFour"):
    """Lays out an update mirror's directory under `root` for modules of one
    model: a device folder naming the model for each serial number, and the
    model's build folder, which it returns for the bird files."""
    for serial in serials:
        device = os.path.join(root, "devices", serial)
        os.makedirs(device, exist_ok=True)
        with open(os.path.join(device, "model"), "w") as f:
            f.write(model + "\n")
    models = os.path.join(root, "models", model)
    os.makedirs(models, exist_ok=True)
    return models


def read_terminal(terminal, screen):
    """Appends what a pseudo-terminal's program writes to `screen` until the program's end closes."""
    while True:
        try:
            chunk = os.read(terminal, 4096)
        except OSError:  # the other end closed
            return
        if not chunk:
            return
        screen.append(chunk)


def run_on_terminal(args, env, background, columns=None):
    """Runs a program of the build with standard output on a pseudo-terminal (`columns` wide when
    given; the process goes on `background` for the test's clean-up); returns (exit status, what
    the terminal received, standard error)."""
    terminal, tty_end = pty.openpty()
    if columns is not None:
        fcntl.ioctl(tty_end, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    proc = subprocess.Popen([binary(args[0]), *args[1:]], stdout=tty_end, stderr=subprocess.PIPE,
                            text=True, env=env)
    os.close(tty_end)
    background.append(proc)
    screen = []
    reader = threading.Thread(target=read_terminal, args=(terminal, screen))
    reader.start()
    err = proc.communicate(timeout=120)[1]
    reader.join(timeout=30)
    os.close(terminal)
    return proc.returncode, b"".join(screen).decode(), err


def wait_for_log(path, pattern, timeout=30):
    """Reads a simulator's log until `pattern` (a regular expression) is in it:
    the simulator writes events after the program under test may have ended.
    Returns the log as last read, so the caller's assertion shows it."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            with open(path) as f:
                text = f.read()
        except FileNotFoundError:
            text = ""
        if re.search(pattern, text) or time.monotonic() > deadline:
            return text
        time.sleep(0.05)


def require_private_namespace():
    """Network-capable programs may only run in the harness's namespace."""
    links = subprocess.run(["ip", "-o", "link", "show"], capture_output=True, text=True, check=True).stdout
    names = sorted(re.sub(r"@.*", "", line.split(": ")[1]) for line in links.splitlines() if ": " in line)
    if names not in (["lo"], ["lo", "wf0", "wf1"]):
        sys.exit("refusing to run outside the private network namespace (use scripts/netns-run)")


class Run:
    def __init__(self, completed):
        self.status = completed.returncode
        self.out = completed.stdout
        self.err = completed.stderr


class Scenario(unittest.TestCase):
    """A test case with its own HOME and scratch directory."""

    def setUp(self):
        require_private_namespace()
        self.scratch = tempfile.mkdtemp(prefix="wfe2e.")
        self.home = os.path.join(self.scratch, "home")
        os.makedirs(self.home)
        self.background = []

    def tearDown(self):
        for proc in self.background:
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        shutil.rmtree(self.scratch, ignore_errors=True)

    def env(self, **extra):
        env = dict(os.environ)
        env["HOME"] = self.home
        env.update(extra)
        return env

    def run_program(self, name, *args, timeout=120, env=None):
        completed = subprocess.run([binary(name), *args], capture_output=True, text=True,
                                   timeout=timeout, env=env or self.env())
        return Run(completed)

    def updater(self, *args, **kwargs):
        return self.run_program("updater", *args, **kwargs)

    def start(self, name, *args, ready=None, timeout=20, env=None):
        """Starts a program in the background. With `ready`, a regular
        expression, waits for a line of its standard output that matches and
        returns (process, match)."""
        proc = subprocess.Popen([binary(name), *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, env=env or self.env())
        self.background.append(proc)
        if ready is None:
            return proc, None
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = proc.stdout.readline()
            if not line:
                break
            match = re.search(ready, line)
            if match:
                return proc, match
        self.fail(f"{name} did not become ready (wanted {ready!r})")

    def start_mirror(self, root, *args):
        """Starts wfmirror serving `root` on a loopback port; returns the
        update server URL that reaches it."""
        _, match = self.start("wfmirror", "--root", root, "--listen", "127.0.0.1:0", *args,
                              ready=r"^listening 127\.0\.0\.1:(\d+)$")
        return "http://127.0.0.1:%s/cgi/u" % match.group(1)


def main():
    require_private_namespace()
    unittest.main(verbosity=2)


class RomSimulator:
    """wfsim serving boot ROMs described by `roms` (the configuration's
    "roms" list) on pseudo-terminals. `paths` maps each ROM's name to its
    terminal. stop() ends the simulator, which records the flash it keeps."""

    def __init__(self, scenario, roms, extra=None):
        import json
        config = {"roms": roms}
        config.update(extra or {})
        self.config_path = os.path.join(scenario.scratch, f"roms{len(scenario.background)}.json")
        self.log_path = self.config_path + ".log"
        with open(self.config_path, "w") as f:
            json.dump(config, f)
        self.proc = subprocess.Popen([binary("wfsim"), self.config_path, "--log", self.log_path],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        scenario.background.append(self.proc)
        self.paths = {}
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            words = line.split()
            if words[:1] == ["pty"]:
                self.paths[words[1]] = words[2]
            if words == ["ready"]:
                return
        scenario.fail("wfsim did not become ready: " + self.proc.stderr.read())

    def stop(self):
        """Ends the simulator and waits for it: the flash files are written then."""
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=20)
        return self.proc.returncode

    def log(self, until=None):
        """The log; with `until`, once that pattern is in it (see wait_for_log)."""
        if until:
            return wait_for_log(self.log_path, until)
        with open(self.log_path) as f:
            return f.read()
