"""The store survives crashes and concurrent runs: `updater -G` killed with
SIGKILL at many points of a large, slowly served download leaves every bird
file and attribute file either as it was or complete and new, leaves no
temporary file that a later run trips over, and the next -G and -L work.
Several -G of one device at once lose no attribute key."""

import base64
import http.server
import os
import random
import re
import signal
import subprocess
import threading
import time

import wfharness

SERIAL = "40F5849A"
BUILD = 100
CHUNK = 32 * 1024
TEMPORARY = re.compile(r"^\..+\.\d+\.\d+\.tmp$")


class PacedServer:
    """The update server's answers; the bird file's answer goes out in
    pieces, each counted, with a pause between them."""

    def __init__(self):
        self.images = {}  # build -> (bird bytes, version)
        self.pause = 0.0
        self.sent = 0  # pieces of bird answers sent so far
        self.changed = threading.Condition()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                build = re.search(r"bld=(\d+)", self.path)
                if "op=qu" in self.path:
                    body = f"ok\n{BUILD}\nHubFour\n".encode()
                elif "op=builds" in self.path:
                    body = "ok\n" + "".join(f"{b};{v}\n" for b, (_, v) in sorted(outer.images.items()))
                    body = body.encode()
                elif "op=bird" in self.path and build and int(build.group(1)) in outer.images:
                    image = outer.images[int(build.group(1))][0]
                    body = b"ok\n" + base64.b64encode(image) + b"\n"
                else:
                    body = b"ok\n"
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                paced = "op=bird" in self.path
                try:
                    for start in range(0, len(body), CHUNK):
                        self.wfile.write(body[start:start + CHUNK])
                        self.wfile.flush()
                        if paced:
                            with outer.changed:
                                outer.sent += 1
                                outer.changed.notify_all()
                            time.sleep(outer.pause)
                except (BrokenPipeError, ConnectionResetError):
                    pass

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/cgi/u"

    def await_pieces(self, count, timeout=60):
        with self.changed:
            return self.changed.wait_for(lambda: self.sent >= count, timeout)

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class StoreCrash(wfharness.Scenario):
    def setUp(self):
        super().setUp()
        self.server = PacedServer()
        self.addCleanup(self.server.close)
        self.store = os.path.join(self.scratch, "store")
        self.device = os.path.join(self.store, "updater", SERIAL)
        random.seed(12)
        # Incompressible images, so the answers are large: about 1.3 MB of text.
        self.old = wfharness.make_bird(os.path.join(self.scratch, "old.bird"), BUILD, "1.0.0",
                                       image=random.randbytes(1_000_000))
        self.new = wfharness.make_bird(os.path.join(self.scratch, "new.bird"), BUILD, "2.0.0",
                                       image=random.randbytes(1_000_000))

    def get(self, build=BUILD):
        return subprocess.Popen([wfharness.binary("updater"), "-i", self.store, "-u", self.server.url, "-G",
                                 "-d", SERIAL, "-b", str(build)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, env=self.env())

    def finish(self, process):
        out, err = process.communicate(timeout=120)
        return process.returncode, out, err

    def attributes(self):
        with open(os.path.join(self.device, ".settings")) as f:
            return dict(line.split("=", 1) for line in f.read().splitlines())

    def bird(self, build=BUILD):
        with open(os.path.join(self.device, f"{build}.bird"), "rb") as f:
            return f.read()

    def check_store(self, what):
        names = set(os.listdir(self.device))
        leftovers = {n for n in names if TEMPORARY.match(n)}
        self.assertEqual(names - leftovers, {".settings", f"{BUILD}.bird"}, what)
        self.assertIn(self.bird(), (self.old, self.new), what + ": the bird file is neither old nor new")
        attributes = self.attributes()
        self.assertEqual(attributes.get("KEEP"), "me", what)
        self.assertEqual(attributes.get("LATEST_DOWNLOAD"), f"{BUILD}.bird", what)
        self.assertIn("CREATED_TIME", attributes, what)
        listing = self.updater("-i", self.store, "-L", "-d", SERIAL)
        self.assertEqual(listing.status, 0, what)
        version = "2.0.0" if self.bird() == self.new else "1.0.0"
        self.assertIn(f"{BUILD}            \t{version}          ", listing.out.splitlines(), what)

    def test_a_download_killed_anywhere_leaves_old_or_new_files(self):
        self.server.images = {BUILD: (self.old, "1.0.0")}
        status, _, err = self.finish(self.get())
        self.assertEqual(status, 0, err)
        with open(os.path.join(self.device, ".settings"), "a") as f:
            f.write("KEEP=me\n")
        self.server.images = {BUILD: (self.new, "2.0.0")}
        pieces = -(-(len(base64.b64encode(self.new)) + 4) // CHUNK)

        # Kill points: after each few pieces of the answer, and at random
        # moments once it is all sent (decoding, checking, writing, saving).
        self.server.pause = 0.01
        points = [("piece", k) for k in range(1, pieces + 1, max(1, pieces // 15))]
        points += [("after", random.uniform(0, 0.08)) for _ in range(15)]
        for kind, where in points:
            what = f"killed at {kind} {where}"
            with open(os.path.join(self.device, f"{BUILD}.bird"), "wb") as f:
                f.write(self.old)  # each kill starts from the old build
            self.server.pause = 0.01 if kind == "piece" else 0.0
            base = self.server.sent
            process = self.get()
            if kind == "piece":
                self.assertTrue(self.server.await_pieces(base + where), what)
            else:
                self.assertTrue(self.server.await_pieces(base + pieces), what)
                time.sleep(where)
            process.send_signal(signal.SIGKILL)
            process.communicate(timeout=60)
            self.check_store(what)

        # The next run completes; nothing temporary is left behind it.
        self.server.pause = 0.0
        status, _, err = self.finish(self.get())
        self.assertEqual(status, 0, err)
        self.check_store("after the last run")
        self.assertEqual(self.bird(), self.new)
        self.assertEqual([n for n in os.listdir(self.device) if TEMPORARY.match(n)], [])

    def test_downloads_of_one_device_at_once_lose_no_key(self):
        self.server.images = {b: (self.new if b % 2 else self.old, "2.0.0" if b % 2 else "1.0.0")
                              for b in (100, 101, 102)}
        status, _, err = self.finish(self.get(100))
        self.assertEqual(status, 0, err)
        with open(os.path.join(self.device, ".settings"), "a") as f:
            f.write("KEEP=me\n")
        for round_ in range(4):
            runs = [self.get(b) for b in (100, 101, 102)]
            for process in runs:
                status, _, err = self.finish(process)
                self.assertEqual(status, 0, f"round {round_}: {err}")
            attributes = self.attributes()
            self.assertEqual(attributes.get("KEEP"), "me", f"round {round_}")
            for key in ("CREATED_TIME", "UPDATED_TIME", "LAST_DOWNLOAD_DATE"):
                self.assertIn(key, attributes, f"round {round_}")
            self.assertIn(attributes.get("LATEST_DOWNLOAD"), ("100.bird", "101.bird", "102.bird"))
            for build in (100, 101, 102):
                self.assertEqual(self.bird(build), self.server.images[build][0], f"round {round_}")
            self.assertEqual(sorted(os.listdir(self.device)), [".settings", "100.bird", "101.bird", "102.bird"])


if __name__ == "__main__":
    wfharness.main()
