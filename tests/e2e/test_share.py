"""End to end: wfshare shares a module simulated on the virtual USB bus, and
client processes (share_client, an aShare client of the library) use it at
the same time: each gets its own replies, byte strings reach the module whole,
force-route never passes, requests nobody answers cost only their sender, one
client's flood of frames starves neither another's stream nor discovery,
discovery finds the server, and clients outlive one another but not the server.
Serving the network, wfshare admits only the networks allowed and, with CURVE,
only the clients whose keys it knows: anyone else gets nothing."""

import os
import re
import signal
import socket
import subprocess
import time

import wfharness

SERIAL = "40F5849A"
# How long wfshare waits for the module's answer to a request.
REPLY_WAIT_MS = 4000
# How long a client may wait behind another's requests that nobody answers: the one at the module, plus
# room for a loaded machine; never the next, nor all of them.
UNANSWERED_WINDOW_MS = REPLY_WAIT_MS * 3 // 2


def config(socket):
    return ('{"virtual_bus": {"socket": "%s"}, "modules": [{"serial": "%s", "model": "HubFour", "address": 6,'
            ' "build": 1234, "echo_command": 126, "heartbeat": {"interval_ms": 500},'
            ' "transports": [{"type": "usb"}]}]}' % (socket, SERIAL))


class Share(wfharness.Scenario):
    def setUp(self):
        super().setUp()
        socket = os.path.join(self.scratch, "vbus.sock")
        path = os.path.join(self.scratch, "sim.json")
        with open(path, "w") as out:
            out.write(config(socket))
        self.sim_log = os.path.join(self.scratch, "sim.log")
        self.sim = subprocess.Popen([wfharness.binary("wfsim"), path, "--log", self.sim_log], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, text=True, env=self.env())
        self.background.append(self.sim)
        self.wait_line(self.sim, "^ready")
        self.bus_env = self.env(WRENFIELD_VIRTUAL_BUS=socket)

    def sim_command(self, line):
        self.sim.stdin.write(line + "\n")
        self.sim.stdin.flush()
        return self.wait_line(self.sim, "^(ok|error)")

    def share(self, *options):
        self.server, match = self.start("wfshare", SERIAL, *options, env=self.bus_env,
                                        ready=r"^sharing %s (\S+):(\d+)" % SERIAL)
        return "%s:%s" % (match.group(1), match.group(2))

    def client(self, target, *action, options=()):
        return subprocess.Popen([wfharness.binary("share_client"), *options, target, *action], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=self.env())

    def raw(self, where, tag, source=None, keys=None):
        """A bare ZeroMQ client's echo request (tagged), from `source` when given."""
        options = ("--from", source) if source else ()
        if keys:
            options += ("--key", keys[0], "--server-key", keys[1])
        return self.finish(self.client(where, "raw", str(tag), options=options))

    def module_heard(self, tag):
        """Whether the module received the raw client's echo request of `tag`."""
        with open(self.sim_log) as log:
            return any(" rx address=" in line and line.split("data=")[1].startswith("7E %02X 5A" % tag)
                       for line in log)

    def force_routes(self):
        """The module's record of force-route values (wfsim stats)."""
        self.sim.stdin.write("stats\n")
        self.sim.stdin.flush()
        line = self.wait_line(self.sim, "^stats ")
        self.wait_line(self.sim, "^ok")
        return line.split("forceroutes=")[1].strip()

    def wait_heard(self, frame):
        """Waits until the module has received `frame` (hex, as sent by frames)."""
        data = " ".join(frame[i:i + 2] for i in range(4, len(frame), 2))
        pattern = r" rx address=0x%s length=\d+ data=%s" % (frame[:2], data)
        self.assertRegex(wfharness.wait_for_log(self.sim_log, pattern), pattern)

    def frames(self, where, ms, *frames):
        """A bare client that sends these frames (hex) and collects what comes back within `ms`."""
        proc = self.client(where, "frames", str(ms), *frames)
        return proc

    def replies(self, proc):
        out = self.finish(proc)
        self.assertIn("frames done", out)
        return re.findall(r"^frame (\S+)$", out, re.M)

    def stop_server(self):
        self.server.send_signal(signal.SIGINT)
        _, err = self.server.communicate(timeout=15)
        self.assertEqual(self.server.returncode, 0, err)
        return err

    def keygen(self, path):
        run = subprocess.run([wfharness.binary("wfshare"), "--keygen", path], capture_output=True, text=True,
                             env=self.env(), timeout=30)
        self.assertEqual(run.returncode, 0, run.stderr)
        return run.stdout.strip()

    def finish(self, proc, timeout=60):
        out, err = proc.communicate(timeout=timeout)
        return out + err

    def wait_line(self, proc, pattern, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = proc.stdout.readline()
            if not line:
                break
            if re.search(pattern, line):
                return line
        self.fail("no line matching %r" % pattern)

    def test_two_client_processes_each_get_only_their_own_replies(self):
        where = self.share("--local-only")
        self.assertTrue(where.startswith("127.0.0.1:"))
        clients = [self.client(where, "echo", "300", str(tag)) for tag in (1, 2)]
        for proc in clients:
            self.assertIn("echo ok 300", self.finish(proc))

    def test_local_only_listens_on_loopback_only(self):
        self.share("--local-only")
        sockets = subprocess.run(["ss", "-Htlunp"], capture_output=True, text=True, check=True).stdout
        mine = [line.split()[4] for line in sockets.splitlines() if "pid=%d," % self.server.pid in line]
        self.assertTrue(mine)
        for local in mine:
            self.assertRegex(local, r"^(127\.0\.0\.1|224\.0\.0\.7):\d+$")

    def test_a_byte_string_interleaved_with_another_client_reaches_the_module_whole(self):
        where = self.share("--local-only")
        busy = self.client(where, "echo", "400", "3")
        self.wait_line(busy, "echo started")
        writer = self.client(where, "bytes", "60", "80")
        self.assertIn("bytes replies=1", self.finish(writer))
        self.assertIn("echo ok 400", self.finish(busy))
        with open(self.sim_log) as log:
            received = [line.split("data=")[1] for line in log if " rx address=" in line]
        first = next(i for i, data in enumerate(received) if data.startswith("03 A0 20 61"))
        self.assertTrue(received[first + 1].startswith("03 A0 20 79"), received[first:first + 3])
        self.assertTrue(received[first + 2].startswith("03 A0 20 77"), received[first:first + 3])

    def test_force_route_from_a_client_is_neither_forwarded_nor_answered(self):
        where = self.share("--local-only")
        self.assertIn("no reply", self.finish(self.client(where, "forceroute")))
        self.assertIn("echo ok 5", self.finish(self.client(where, "echo", "5", "4")))
        with open(self.sim_log) as log:
            self.assertNotIn("force-route 0", log.read().split("note force-route 1")[-1])

    def test_a_force_route_hidden_in_a_frame_for_address_zero_never_reaches_the_module(self):
        where = self.share("--local-only")
        before = self.force_routes()
        # Address 0, length 4: a force-route inside the data; then an odd address; then a request.
        proc = self.frames(where, 3000, "000400AF0100", "07027EB1", "06027EB4")
        self.assertEqual(self.replies(proc), ["06027EB4"])
        self.assertEqual(self.force_routes(), before)

    def test_late_replies_still_reach_the_client_that_asked(self):
        where = self.share("--local-only")
        self.assertIn("ok", self.sim_command("delay 2500"))
        serial = self.frames(where, 15000, "0603034920")  # the system entity's serial number
        self.wait_line(serial, "^sent")
        # The second asks once the first request has reached the module, so its reply is still due.
        wfharness.wait_for_log(self.sim_log, r" rx address=.*data=03 49 20")
        model = self.frames(where, 15000, "0603034820")  # the model
        serial_replies, model_replies = self.replies(serial), self.replies(model)
        self.assertEqual(len(serial_replies), 1, serial_replies)
        self.assertEqual(len(model_replies), 1, model_replies)
        # Address, length, command 3, then the option each asked for.
        self.assertEqual(serial_replies[0][4:8], "0309", serial_replies)
        self.assertEqual(model_replies[0][4:8], "0308", model_replies)

    def test_a_byte_string_longer_than_the_server_holds_is_dropped_whole(self):
        where = self.share("--local-only")
        count = 300
        # Full byte-string packets of the module's name, the more-follows bit on all but the last.
        run = ["061C03A020" + "78" * 24 + "%02X" % ((0x80 if i + 1 < count else 0) | (i & 0x7F)) for i in range(count)]
        self.assertEqual(self.replies(self.frames(where, 3000, *run, "06027EC1")), ["06027EC1"])
        with open(self.sim_log) as log:
            received = [line.split("data=")[1] for line in log if " rx address=" in line]
        self.assertFalse([data for data in received if data.startswith("03 A0 20")])

    def test_a_client_sending_a_message_far_beyond_a_packet_is_cut_off_and_the_others_are_served(self):
        where = self.share("--local-only")
        flood = self.frames(where, 2000, "06027EC1" + "00" * 4000)
        self.assertEqual(self.replies(flood), [])
        self.assertIn("echo ok 5", self.finish(self.client(where, "echo", "5", "13")))

    def test_requests_nobody_answers_cost_their_sender_only(self):
        where = self.share("--local-only")
        # The module swallows its answer to one request; no module has address 0x40, so each of ten
        # requests for it waits out the server's reply wait.
        for fault, unanswered in (("drop 1", ["06027EEE"]), (None, ["40027E%02X" % tag for tag in range(10)])):
            with self.subTest(requests=len(unanswered)):
                if fault:
                    self.assertIn("ok", self.sim_command(fault))
                ignored = self.frames(where, UNANSWERED_WINDOW_MS, *unanswered)
                self.wait_line(ignored, "^sent")
                # The next client asks once the first request waits at the module, the others behind it.
                self.wait_heard(unanswered[0])
                answered = self.frames(where, UNANSWERED_WINDOW_MS, "0603034920")  # the serial number
                self.assertEqual([reply[4:8] for reply in self.replies(answered)], ["0309"])
                self.assertEqual(self.replies(ignored), [])

    def test_stream_batches_reach_the_subscribed_clients_only(self):
        where = self.share("--local-only")
        subscribers = [self.client(where, "streams", "2", "20000") for _ in range(2)]
        bystander = self.client(where, "samples", "4000")
        for proc in subscribers + [bystander]:
            self.wait_line(proc, "^ready")
        # Two samples from the module, then the heartbeat that sends the batch on.
        self.assertIn("ok", self.sim_command("inject 06 07 03 01 40 00 00 00 05 06 07 03 01 40 00 00 00 06"))
        self.assertIn("ok", self.sim_command("heartbeat 0"))
        for proc in subscribers:
            self.assertIn("samples 2", self.finish(proc))
        self.assertIn("samples 0", self.finish(bystander))

    def test_a_client_flooding_the_server_starves_neither_streams_nor_discovery(self):
        # Serving the network: the server answers discovery beacons itself.
        where = self.share("--interface", "198.51.100.1")
        subscriber = self.client(where, "streams", "2", "30000")
        self.wait_line(subscriber, "^ready")
        flood = "06027EF1"  # an echo request: valid, and cheap for the module too
        flooder = self.client(where, "flood", flood)
        self.background.append(flooder)
        self.wait_line(flooder, "^flooding")
        self.wait_heard(flood)
        finder = self.client("find:%s:198.51.100.1" % SERIAL, "echo", "3", "14")
        self.assertIn("ok", self.sim_command("inject 06 07 03 01 40 00 00 00 05 06 07 03 01 40 00 00 00 06"))
        self.assertIn("ok", self.sim_command("heartbeat 0"))
        self.assertIn("samples 2", self.finish(subscriber))
        out = self.finish(finder)
        self.assertIn("found %s %s" % (SERIAL, where), out)
        self.assertIn("echo ok 3", out)
        # All the while the flood went on.
        self.assertIsNone(flooder.poll())
        flooder.terminate()
        self.assertRegex(self.finish(flooder), r"flood \d+")

    def test_one_clients_unsubscribe_ends_only_its_own_stream(self):
        where = self.share("--local-only")
        staying = self.client(where, "streams", "2", "20000")
        self.wait_line(staying, "^ready")
        # Another client subscribes to the same key and unsubscribes again.
        self.assertIn("unsubscribed", self.finish(self.client(where, "unsubscribe")))
        with open(self.sim_log) as log:
            self.assertFalse([line for line in log if " rx address=" in line and "data=5D 82" in line],
                             "the module is told to stop only when nobody holds the stream")
        self.assertIn("ok", self.sim_command("inject 06 07 03 01 40 00 00 00 05 06 07 03 01 40 00 00 00 06"))
        self.assertIn("ok", self.sim_command("heartbeat 0"))
        self.assertIn("samples 2", self.finish(staying))

    def test_discovery_finds_the_local_server_by_multicast(self):
        self.share("--local-only")
        out = self.finish(self.client("find:%s" % SERIAL, "echo", "3", "6"))
        self.assertIn("found %s 127.0.0.1:" % SERIAL, out)
        self.assertIn("model=4", out)
        self.assertIn("echo ok 3", out)

    def test_discovery_finds_the_server_by_beacon_on_the_veth_interface(self):
        where = self.share("--interface", "198.51.100.1")
        self.assertTrue(where.startswith("198.51.100.1:"), where)
        out = self.finish(self.client("find:%s:198.51.100.1" % SERIAL, "echo", "3", "7"))
        self.assertIn("found %s %s" % (SERIAL, where), out)
        self.assertIn("echo ok 3", out)
        # Serving the network, it listens on that interface only.
        port = int(where.split(":")[1])
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=5).close()

    def test_a_client_outside_the_allowed_networks_gets_nothing_and_is_reported_once(self):
        where = self.share("--interface", "198.51.100.1", "--allow", "198.51.100.2/32")
        self.assertIn("raw reply", self.raw(where, 0x21, source="198.51.100.2"))
        # From the serving address itself and from loopback: not in the list.
        for tag, source in ((0x22, "198.51.100.1"), (0x23, "198.51.100.1"), (0x24, "127.0.0.1")):
            self.assertIn("raw no reply", self.raw(where, tag, source=source))
            self.assertFalse(self.module_heard(tag), source)
        self.assertTrue(self.module_heard(0x21))
        err = self.stop_server()
        self.assertEqual(err.count("refused 198.51.100.1: address not allowed"), 1, err)
        self.assertEqual(err.count("refused 127.0.0.1: address not allowed"), 1, err)

    def test_serving_the_network_admits_the_interfaces_subnet_by_default(self):
        where = self.share("--interface", "198.51.100.1")
        self.assertIn("raw reply", self.raw(where, 0x31, source="198.51.100.2"))
        self.assertIn("echo ok 3", self.finish(self.client(where, "echo", "3", "11")))
        self.assertIn("raw no reply", self.raw(where, 0x32, source="127.0.0.1"))
        self.assertFalse(self.module_heard(0x32))

    def test_with_curve_only_clients_with_a_known_key_are_served(self):
        keys = os.path.join(self.scratch, "keys")
        os.makedirs(os.path.join(keys, "clients"))
        self.keygen(os.path.join(keys, "server.key"))
        known = os.path.join(keys, "clients", "known.key")
        self.keygen(known)
        stranger = os.path.join(self.scratch, "stranger.key")
        self.assertRegex(self.keygen(stranger), r"^\S{40}$")
        self.assertEqual(os.stat(stranger + "_secret").st_mode & 0o077, 0)
        server_key = os.path.join(keys, "server.key")
        where = self.share("--interface", "198.51.100.1", "--curve", keys)
        self.assertIn("raw reply", self.raw(where, 0x41, keys=(known, server_key)))
        self.assertIn("raw no reply", self.raw(where, 0x42, keys=(stranger, server_key)))
        self.assertIn("raw no reply", self.raw(where, 0x43))
        for tag in (0x42, 0x43):
            self.assertFalse(self.module_heard(tag))
        # A client of the library names its key files in its aShareConfig.
        out = self.finish(self.client(where, "module", options=("--key", known, "--server-key", server_key)))
        self.assertIn("module connect=0 build=1234 address=6 result=0", out)
        self.assertIn("echo ok 5", self.finish(self.client(where, "echo", "5", "12",
                                                           options=("--key", known, "--server-key", server_key))))
        self.assertIn("refused 198.51.100.1: unknown key", self.stop_server())

    def test_access_options_are_checked_before_anything_is_opened(self):
        for options in (["--allow", "198.51.100.0/33"], ["--allow", "somewhere"], ["--curve"],
                        ["--keygen"]):
            run = subprocess.run([wfharness.binary("wfshare"), SERIAL, *options], capture_output=True, text=True,
                                 env=self.bus_env, timeout=30)
            self.assertEqual(run.returncode, 2, options)
        run = subprocess.run([wfharness.binary("wfshare"), SERIAL, "--curve", self.scratch], capture_output=True,
                             text=True, env=self.bus_env, timeout=30)
        self.assertEqual(run.returncode, 1)
        self.assertIn("server.key", run.stderr)
        path = os.path.join(self.scratch, "taken.key")
        self.keygen(path)
        run = subprocess.run([wfharness.binary("wfshare"), "--keygen", path], capture_output=True, text=True,
                             env=self.env(), timeout=30)
        self.assertEqual(run.returncode, 1)

    def test_a_module_connects_over_ashare_through_the_object_layer(self):
        where = self.share("--local-only")
        self.assertIn("module connect=0 build=1234 address=6 result=0", self.finish(self.client(where, "module")))

    def test_a_client_killed_mid_exchange_leaves_the_server_serving_the_others(self):
        where = self.share("--local-only")
        victim = self.client(where, "echo", "100000", "8")
        self.wait_line(victim, "echo started")
        survivor = self.client(where, "echo", "300", "9")
        self.wait_line(survivor, "echo started")
        victim.send_signal(signal.SIGKILL)
        victim.wait(timeout=10)
        self.assertIn("echo ok 300", self.finish(survivor))
        self.assertIn("echo ok 20", self.finish(self.client(where, "echo", "20", "10")))

    def test_stopping_wfshare_ends_its_clients_links_in_bounded_time(self):
        where = self.share("--local-only")
        watchers = [self.client(where, "watch") for _ in range(2)]
        for proc in watchers:
            self.wait_line(proc, "watching")
        self.server.send_signal(signal.SIGINT)
        self.assertEqual(self.server.wait(timeout=15), 0)
        for proc in watchers:
            out = self.finish(proc, timeout=30)
            status = re.search(r"status (\d+) after (\d+) ms", out)
            self.assertIsNotNone(status, out)
            self.assertNotEqual(status.group(1), "2", out)
            self.assertLess(int(status.group(2)), 15000, out)
        # The module is free again once the server has gone.
        self.share("--local-only")

    def test_an_interrupt_that_czmq_caught_reaches_the_process(self):
        where = self.share("--local-only")
        proc = self.client(where, "interrupt")
        self.wait_line(proc, "ready")
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.wait(timeout=10), -signal.SIGINT)


if __name__ == "__main__":
    wfharness.main()
