"""Serial ports that are no boot ROM, and runs measured against them.

RandomPeer is a pseudo-terminal whose far end sends random bytes without
pause for as long as it lives (a wrong port, a console in a loop) and swallows
whatever the host writes. run_measured runs a program to its end and reports
its wall time and the peak of its resident memory, so a scenario can tell a
run that is bounded from one that grows with what the peer sends."""

import os
import pty
import select
import signal
import subprocess
import tempfile
import threading
import time
import tty

import wfharness


class RandomPeer:
    def __init__(self):
        self.master, self.slave = pty.openpty()
        tty.setraw(self.slave)
        os.set_blocking(self.master, False)
        self.path = os.ttyname(self.slave)
        self.sent = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        chunk = os.urandom(4096)
        while not self._stop.is_set():
            readable, writable, _ = select.select([self.master], [self.master], [], 0.1)
            try:
                if readable:
                    os.read(self.master, 4096)
                if writable:
                    self.sent += os.write(self.master, chunk)
                    chunk = os.urandom(4096)
            except (BlockingIOError, OSError):
                time.sleep(0.001)

    def close(self):
        self._stop.set()
        self._thread.join(timeout=10)
        os.close(self.master)
        os.close(self.slave)


class MeasuredRun(wfharness.Run):
    def __init__(self, status, out, err, seconds, peak_mb):
        self.status = status
        self.out = out
        self.err = err
        self.seconds = seconds
        self.peak_mb = peak_mb


def run_measured(args, env, limit=120):
    """Runs `args` to its end (killed after `limit` seconds, so a run that
    never ends fails the scenario instead of hanging it) and returns its
    status, output, wall time and peak resident memory in MB."""
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        started = time.monotonic()
        proc = subprocess.Popen(args, stdout=out, stderr=err, text=True, env=env)
        while True:
            pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
            if pid == proc.pid:
                break
            if time.monotonic() - started > limit:
                os.kill(proc.pid, signal.SIGKILL)
            time.sleep(0.05)
        proc.returncode = os.waitstatus_to_exitcode(status)
        seconds = time.monotonic() - started
        out.seek(0)
        err.seek(0)
        return MeasuredRun(proc.returncode, out.read(), err.read(), seconds, usage.ru_maxrss / 1024)
