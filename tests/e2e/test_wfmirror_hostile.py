"""wfmirror exposed to a network: floods, endless bodies, slow and idle
clients, many downloads at once. Throughout, the server's memory stays within
100 MB of what it holds idle and a well-behaved client is answered within a
second; a stop signal ends it within a second whatever the clients do."""

import base64
import hashlib
import http.client
import os
import resource
import signal
import socket
import subprocess
import sys
import threading
import time

import wfharness

SERIAL = "40F5849A"
HOSTILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hostile_clients.py")
MEMORY_MARGIN_KB = 100 * 1024
ANSWER_SECONDS = 1.0
ATTACK_SECONDS = 3.0
DOWNLOAD_BYTES = 20 * 1000 * 1000
DOWNLOADS = 64


def raise_descriptor_limit():
    """Room for thousands of sockets in the scenario, the attacker and the
    server, which all inherit it."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class Hostile(wfharness.Scenario):
    def setUp(self):
        super().setUp()
        raise_descriptor_limit()
        self.root = os.path.join(self.scratch, "mirror")
        os.makedirs(os.path.join(self.root, "models", "HubFour"))
        os.makedirs(os.path.join(self.root, "devices", SERIAL))
        with open(os.path.join(self.root, "devices", SERIAL, "model"), "w") as f:
            f.write("HubFour\n")
        self.log = os.path.join(self.scratch, "requests.log")
        self.attackers = []

    def tearDown(self):
        for attacker in self.attackers:
            if attacker.poll() is None:
                attacker.kill()
                attacker.wait()
        super().tearDown()

    def serve(self, *limits):
        # The sanitizer's quarantine would hold freed memory as if in use.
        env = self.env(ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=16")
        self.server, match = self.start("wfmirror", "--root", self.root, "--listen", "127.0.0.1:0",
                                        "--log", self.log, *limits, ready=r"^listening 127\.0\.0\.1:(\d+)$",
                                        env=env)
        self.port = int(match.group(1))
        self.assert_answered()
        self.idle_kb = self.rss_kb()

    def rss_kb(self):
        with open(f"/proc/{self.server.pid}/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))

    def get(self, query, timeout):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            connection.request("GET", f"/cgi/u?{query}")
            answer = connection.getresponse()
            return answer.status, answer.read()
        finally:
            connection.close()

    def assert_answered(self):
        """A well-behaved request, which must be answered within the second."""
        asked = time.monotonic()
        self.assertEqual(self.get("op=hi&rv=2&", timeout=ANSWER_SECONDS), (200, b"ok\n"))
        self.assertLess(time.monotonic() - asked, ANSWER_SECONDS)

    def attack(self, kind, count):
        attacker = subprocess.Popen([sys.executable, HOSTILE, kind, str(self.port), str(count)],
                                    stdout=subprocess.PIPE, text=True)
        self.attackers.append(attacker)
        self.assertEqual(attacker.stdout.readline(), "ready\n")
        return attacker

    def end_attack(self, attacker):
        """How many of the attacker's connections the server ended."""
        attacker.terminate()
        out, _ = attacker.communicate(timeout=30)
        return int(out.split()[-1])

    def hold_out(self, seconds, during=lambda: None):
        """Asks again and again for `seconds` while watching the server's
        memory; `during` runs between requests. The peak above idle, in KB."""
        peak = 0
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.assert_answered()
            peak = max(peak, self.rss_kb() - self.idle_kb)
            during()
            time.sleep(0.05)  # pacing of the well-behaved client, not a wait for an event
        return peak

    def logged(self):
        with open(self.log) as f:
            return f.read()

    @staticmethod
    def read_answer(sock):
        """One whole answer (headers and its Content-Length of body), however
        the server's segments arrive, so nothing of it is left to read."""
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = sock.recv(4096)
            if not chunk:
                return answer
            answer += chunk
        head, _, body = answer.partition(b"\r\n\r\n")
        length = next((int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                       if line.lower().startswith(b"content-length:")), 0)
        while len(body) < length:
            chunk = sock.recv(4096)
            if not chunk:
                break
            body += chunk
        return head + b"\r\n\r\n" + body

    @staticmethod
    def closed_by_server(sock):
        try:
            return sock.recv(1, socket.MSG_DONTWAIT | socket.MSG_PEEK) == b""
        except BlockingIOError:
            return False
        except OSError:
            return True


class Attacks(Hostile):
    def test_the_server_holds_under_each_attack(self):
        cases = [
            # kind, connections, limits, what the log shows of it
            ("header_flood", 8, [], ["-> - (0 bytes, "]),
            ("large_body", 4, [], [" POST /cgi/u?op=hi&rv=2& -> 405 (", " GET /cgi/u?op=hi&rv=2& -> 413 ("]),
            ("slowloris", 500, ["--request-timeout", "2"], ["-> 408 (0 bytes, "]),
            ("idle", 2000, [], []),
        ]
        for kind, count, limits, traces in cases:
            with self.subTest(kind=kind):
                self.serve(*limits)
                attacker = self.attack(kind, count)
                peak = self.hold_out(ATTACK_SECONDS)
                closed = self.end_attack(attacker)
                self.assertLess(peak, MEMORY_MARGIN_KB)
                # Idle connections are kept until the idle time-out; every
                # other attack has its connections ended.
                self.assertEqual(closed > 0, bool(traces))
                for trace in traces:
                    self.assertIn(trace, self.logged())
                self.server.terminate()
                self.assertEqual(self.server.wait(timeout=10), 0)

    def test_one_address_gets_no_more_than_its_share(self):
        self.serve("--max-per-address", "8")
        sockets = []
        for _ in range(20):
            sock = socket.socket()
            sock.settimeout(5)
            sock.bind(("127.0.0.9", 0))
            sock.connect(("127.0.0.1", self.port))
            sockets.append(sock)
        answered = 0
        for sock in sockets:
            try:
                sock.sendall(b"GET /cgi/u?op=hi&rv=2& HTTP/1.1\r\nHost: mirror\r\n\r\n")
                answered += sock.recv(4096).startswith(b"HTTP/1.1 200 ")
            except OSError:
                pass
            sock.close()
        self.assertEqual(answered, 8)
        self.assert_answered()

    def test_late_and_silent_connections_are_closed(self):
        self.serve("--request-timeout", "1", "--idle-timeout", "2")

        def connection(first_bytes):
            opened = time.monotonic()  # the server's deadline starts after this
            sock = socket.create_connection(("127.0.0.1", self.port), timeout=10)
            sock.sendall(first_bytes)
            return sock, opened

        trickling, started = connection(b"GET /cgi/u?op=hi&rv=2& HTTP/1.1\r\n")
        silent, _ = connection(b"")
        kept_alive, _ = connection(b"GET /cgi/u?op=hi&rv=2& HTTP/1.1\r\nHost: mirror\r\n\r\n")
        self.assertTrue(self.read_answer(kept_alive).startswith(b"HTTP/1.1 200 "))
        # A header line every quarter second keeps the connection busy, but
        # the request is never whole: it ends at the deadline.
        while not self.closed_by_server(trickling):
            self.assertLess(time.monotonic() - started, 5, "a trickling request outlived its deadline")
            try:
                trickling.sendall(b"X-Slow: 1\r\n")
            except OSError:
                break
            time.sleep(0.25)  # the slow client's pace
        self.assertGreaterEqual(time.monotonic() - started, 1.0)
        # Silence ends a fresh connection and one between requests alike.
        for sock in (silent, kept_alive):
            self.assertEqual(sock.recv(4096), b"")
        self.assert_answered()


class Downloads(Hostile):
    def test_many_downloads_at_once_are_whole_and_cost_little(self):
        image = os.urandom(DOWNLOAD_BYTES)
        with open(os.path.join(self.root, "models", "HubFour", "1234.bird"), "wb") as f:
            f.write(image)
        expected = hashlib.sha256(b"ok\n" + base64.b64encode(image) + b"\n").hexdigest()
        del image
        self.serve()
        digests = []
        lock = threading.Lock()

        def download():
            connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
            connection.request("GET", f"/cgi/u?bld=1234&fw=HubFour&no_cal=false&op=bird&sn={SERIAL}&")
            answer = connection.getresponse()
            digest = hashlib.sha256()
            while chunk := answer.read(256 * 1024):
                digest.update(chunk)
            connection.close()
            with lock:
                digests.append((answer.status, digest.hexdigest()))

        threads = [threading.Thread(target=download) for _ in range(DOWNLOADS)]
        for thread in threads:
            thread.start()
        peak = 0
        while any(thread.is_alive() for thread in threads):
            peak = max(peak, self.rss_kb() - self.idle_kb)
            time.sleep(0.05)  # sampling period of the memory watch
        self.assertEqual(digests, [(200, expected)] * DOWNLOADS)
        self.assertLess(peak, MEMORY_MARGIN_KB)
        self.assert_answered()


class Stop(Hostile):
    def test_a_stop_signal_ends_the_server_within_a_second_during_a_flood(self):
        with open(os.path.join(self.root, "models", "HubFour", "1234.bird"), "wb") as f:
            f.write(os.urandom(DOWNLOAD_BYTES))
        for signal_number in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signal_number):
                self.serve()
                for kind, count in (("header_flood", 4), ("large_body", 2), ("slowloris", 200), ("idle", 200)):
                    self.attack(kind, count)
                # Downloads that are under way when the signal comes.
                readers = []
                for _ in range(4):
                    sock = socket.create_connection(("127.0.0.1", self.port), timeout=10)
                    sock.sendall(f"GET /cgi/u?bld=1234&fw=HubFour&no_cal=false&op=bird&sn={SERIAL}& HTTP/1.1\r\n"
                                 "Host: mirror\r\n\r\n".encode())
                    self.assertTrue(sock.recv(4096).startswith(b"HTTP/1.1 200 "))
                    readers.append(sock)
                self.server.send_signal(signal_number)
                status = self.server.wait(timeout=1)
                self.assertEqual(status, 0, self.server.stderr.read())
                for sock in readers:
                    sock.close()
                for attacker in self.attackers:
                    self.end_attack(attacker)
                self.attackers.clear()


if __name__ == "__main__":
    wfharness.main()
