"""wfmirror, the local update server: its answers from a firmware directory,
and its refusals of what the updater never sends."""

import base64
import http.client
import os
import re
import socket
import struct
import urllib.error
import urllib.request
import zlib

import wfharness

SERIAL = "40F5849A"


class Mirror(wfharness.Scenario):
    def setUp(self):
        super().setUp()
        root = os.path.join(self.scratch, "mirror")
        self.files = {
            "models/HubFour/1234.bird": b"model build 1234",
            "models/HubFour/1240.bird": b"model build 1240",
            "models/HubFour/firmware": b"hub-four-fw\n",
            f"devices/{SERIAL}/model": b"HubFour\n",
            f"devices/{SERIAL}/1240.bird": b"this device's own 1240",
            f"devices/{SERIAL}/token": b"aa.bb.cc\n",
            "devices/0000ABCD/model": b"HubFour\n",
            "devices/0000ABCD/current": b"1234\n",
            "recovery": b"# words and serial\n00000001 00000002 00000003 0000000A 0000abcd\n",
        }
        for name, data in self.files.items():
            path = os.path.join(root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        self.root = root
        self.log = os.path.join(self.scratch, "requests.log")
        self.server, match = self.start("wfmirror", "--root", root, "--listen", "127.0.0.1:0", "--log", self.log,
                                        ready=r"^listening 127\.0\.0\.1:(\d+)$")
        self.port = int(match.group(1))
        self.url = f"http://127.0.0.1:{self.port}/cgi/u"

    def get(self, query):
        try:
            with urllib.request.urlopen(f"{self.url}?{query}", timeout=30) as answer:
                return answer.status, answer.read().decode()
        except urllib.error.HTTPError as error:
            return error.code, error.read().decode()

    def test_answers(self):
        cases = [
            ("op=hi&rv=2&", "ok\n"),
            (f"op=qu&sn={SERIAL}&", "ok\n1240\nhub-four-fw\n"),
            ("op=qu&sn=0000ABCD&", "ok\n1234\nhub-four-fw\n"),
            (f"op=builds&sn={SERIAL}&", "ok\n1234;\n1240;\n"),
            (f"json=false&op=ent_jwt&sn={SERIAL}&", "ok\naa.bb.cc\n"),
            ("brief=true&fp=00000001%2000000002%2000000003%200000000a&op=fix&", "ok\n0000ABCD\n1234\n"),
        ]
        for query, body in cases:
            self.assertEqual(self.get(query), (200, body), query)

    def test_bird_answer_is_the_file_in_base64_with_the_device_file_first(self):
        for build, name in (("1234", "models/HubFour/1234.bird"), ("1240", f"devices/{SERIAL}/1240.bird")):
            status, body = self.get(f"bld={build}&fw=hub-four-fw&no_cal=false&op=bird&sn={SERIAL}&")
            self.assertEqual(status, 200)
            lines = body.split("\n")
            self.assertEqual(lines[0], "ok")
            self.assertEqual(base64.b64decode(lines[1], validate=True), self.files[name])

    def test_refusals(self):
        cases = [
            ("op=xx&sn=40F5849A", 400, "unknown operation xx"),
            ("sn=40F5849A", 400, "missing parameter op"),
            ("op=qu", 400, "missing parameter sn"),
            ("op=qu&sn=40F5849", 400, "malformed parameter sn"),
            ("op=qu&sn=40F5849AB", 400, "malformed parameter sn"),
            ("op=qu&sn=../../..", 400, "malformed parameter sn"),
            ("op=qu&sn=40F5849A&sn=0000ABCD", 400, "parameter sn given more than once"),
            ("op=qu&sn=40F5849A&sn=40F5849A", 400, "parameter sn given more than once"),
            ("op=qu&op=qu&sn=40F5849A", 400, "parameter op given more than once"),
            ("op=qu&sn=%4", 400, "malformed query"),
            ("op=qu&sn=%zz", 400, "malformed query"),
            ("op=qu&sn=40F5849A%00", 400, "malformed query"),
            ("op=qu&sn=40F5849A&bld=1", 400, "unexpected parameter bld"),
            ("bld=12x&fw=hub-four-fw&no_cal=false&op=bird&sn=40F5849A", 400, "malformed parameter bld"),
            ("bld=1234&fw=hub-four-fw&no_cal=maybe&op=bird&sn=40F5849A", 400, "malformed parameter no_cal"),
            ("brief=true&fp=1%202%203%204&op=fix", 400, "malformed parameter fp"),
            ("op=qu&sn=12345678", 404, "unknown device 12345678"),
            ("bld=1250&fw=hub-four-fw&no_cal=false&op=bird&sn=40F5849A", 404, "no build 1250 for this device"),
            ("bld=1234&fw=other&no_cal=false&op=bird&sn=40F5849A", 404, "unknown firmware identifier other"),
            ("json=false&op=ent_jwt&sn=0000ABCD", 404, "no token for this device"),
            ("brief=true&fp=00000001%2000000002%2000000003%2000000004&op=fix", 404, "unknown fingerprint"),
        ]
        for query, status, why in cases:
            self.assertEqual(self.get(query), (status, f"error: {why}\n"), query)
        self.url = self.url.replace("/cgi/u", "/cgi/x")
        self.assertEqual(self.get("op=hi&rv=2&"), (404, "error: no such path\n"))

    def raw(self, request):
        """Sends `request` bytes as they are; the status line and the headers
        of the answer, and whether the server then closed the connection."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as sock:
            sock.sendall(request)
            answer = b""
            while chunk := sock.recv(65536):
                answer += chunk
        head = answer.split(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")
        return head[0], head[1:]

    def test_http_refusals(self):
        query = "/cgi/u?op=hi&rv=2&"
        cases = [
            ("POST", f"POST {query} HTTP/1.1\r\nHost: m\r\nContent-Length: 3\r\n\r\nabc", "405 Method Not Allowed"),
            ("HEAD", f"HEAD {query} HTTP/1.1\r\nHost: m\r\n\r\n", "405 Method Not Allowed"),
            ("GET with a body", f"GET {query} HTTP/1.1\r\nHost: m\r\nContent-Length: 3\r\n\r\nabc", "413 "),
            ("GET with a chunked body", f"GET {query} HTTP/1.1\r\nHost: m\r\nTransfer-Encoding: chunked\r\n\r\n"
             "3\r\nabc\r\n0\r\n\r\n", "413 "),
            ("request line too long", f"GET {query}{'x' * 9000} HTTP/1.1\r\nHost: m\r\n\r\n", "414 "),
            ("too many header lines", f"GET {query} HTTP/1.1\r\nHost: m\r\n" + "X-A: b\r\n" * 64 + "\r\n", "431 "),
            ("header lines too long", f"GET {query} HTTP/1.1\r\nHost: m\r\nX-A: {'b' * 17000}\r\n\r\n", "431 "),
        ]
        for name, request, status in cases:
            with self.subTest(name):
                status_line, headers = self.raw(request.encode())
                self.assertTrue(status_line.startswith("HTTP/1.1 " + status), status_line)
                self.assertIn("Connection: close", headers)
                self.assertEqual("Allow: GET" in headers, status.startswith("405"))
        # Just inside the limits, the query decides.
        status_line, _ = self.raw(f"GET {query}&{'x' * 8000} HTTP/1.1\r\nHost: m\r\nConnection: close\r\n"
                                  "\r\n".encode())
        self.assertEqual(status_line, "HTTP/1.1 400 Bad Request")
        status_line, _ = self.raw(f"GET {query} HTTP/1.1\r\nHost: m\r\nConnection: close\r\n".encode() +
                                  b"X-B: c\r\n" * 62 + b"\r\n")
        self.assertEqual(status_line, "HTTP/1.1 200 OK")

    def test_each_request_is_logged_with_its_outcome(self):
        self.get("op=hi&rv=2&")
        self.get("op=xx")
        self.raw(b"GET /cgi/u?op=hi&rv=2&\xc3\\ HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n")
        stamp = r"wfmirror: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ 127\.0\.0\.1 GET "
        with open(self.log) as f:
            lines = f.read().splitlines()
        self.assertEqual(len(lines), 3, lines)
        self.assertRegex(lines[0], "^" + stamp + r"/cgi/u\?op=hi&rv=2& -> 200 \(3 bytes, \d+\.\d ms\)$")
        self.assertRegex(lines[1], "^" + stamp + r"/cgi/u\?op=xx -> 400 \(28 bytes, \d+\.\d ms\)$")
        self.assertRegex(lines[2], "^" + stamp + r"/cgi/u\?op=hi&rv=2&\\xC3\\x5C -> 400 ")

    def test_versions_come_from_information_blocks_and_a_bomb_is_skipped(self):
        def bird(body):
            return b"bird\x01\x01" + body

        def info(build, version):
            return b"\x04" + struct.pack(">I", 64) + b"".join(
                text.encode().ljust(16) for text in (build, version, "0000BEEF", "NetIO"))

        # A body that would inflate to 64 MB of zeros before its information block.
        bomb = zlib.compressobj(9)
        parts = [bomb.compress(struct.pack(">I", 2) + b"\x01" + struct.pack(">I", 64 << 20))]
        zeros = bytes(1 << 20)
        parts += [bomb.compress(zeros) for _ in range(64)]
        parts += [bomb.compress(info("3", "6.6.6") + b"\x00\x00\x00\x00"), bomb.flush()]
        files = {
            "1": bird(zlib.compress(struct.pack(">I", 1) + info("1", "1.2.3") + b"\x00\x00\x00\x00")),
            "2": b"not a bird file",
            "3": bird(b"".join(parts)),
        }
        os.makedirs(os.path.join(self.root, "models", "NetIO"))
        os.makedirs(os.path.join(self.root, "devices", "0000BEEF"))
        with open(os.path.join(self.root, "devices", "0000BEEF", "model"), "w") as f:
            f.write("NetIO\n")
        for build, data in files.items():
            with open(os.path.join(self.root, "models", "NetIO", f"{build}.bird"), "wb") as f:
                f.write(data)
        for _ in range(2):  # the second answer comes from the cache
            self.assertEqual(self.get("op=builds&sn=0000BEEF&"), (200, "ok\n1;1.2.3\n2;\n3;\n"))
        self.server.terminate()
        self.server.wait(timeout=10)
        notes = self.server.stderr.read()
        models = os.path.join(self.root, "models", "NetIO")
        self.assertEqual(notes.count(f"wfmirror: {models}/2.bird is not a readable bird file; "
                                     "listed without a version\n"), 1)
        self.assertEqual(notes.count(f"wfmirror: {models}/3.bird inflates past eight times its size before its "
                                     "information block; skipped, listed without a version\n"), 1)

    def test_help(self):
        run = self.run_program("wfmirror", "--help", timeout=30)
        self.assertEqual((run.status, run.err), (0, ""))
        self.assertTrue(run.out.startswith("usage: wfmirror"))
        for option in ("--max-request-line", "--max-headers", "--max-header-bytes", "--request-timeout",
                       "--idle-timeout", "--max-connections", "--max-per-address", "--threads"):
            self.assertIn(option, run.out)

    def test_bad_command_lines(self):
        for args in ([], ["--root"], ["--root", self.scratch, "--listen", "127.0.0.1"],
                     ["--root", self.scratch, "--listen", "127.0.0.1:99999"], ["--root", self.scratch, "--x", "1"],
                     ["--root", self.scratch, "--max-headers", "0"], ["--root", self.scratch, "--threads", "many"],
                     ["--root", self.scratch, "--idle-timeout", "-1"]):
            run = self.run_program("wfmirror", *args, timeout=30)
            self.assertEqual(run.status, 2, args)
            self.assertIn("usage: wfmirror", run.err)
        run = self.run_program("wfmirror", "--root", os.path.join(self.scratch, "missing"), timeout=30)
        self.assertEqual((run.status, run.err), (1, f"wfmirror: {self.scratch}/missing is not a directory\n"))


if __name__ == "__main__":
    wfharness.main()
