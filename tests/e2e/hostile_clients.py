"""Clients a server on a network meets: header floods, endless bodies, slow
lorises, idle sockets. Run as a program so that the attack has its own
process and the scenario that measures the server is not slowed by it:

    python3 hostile_clients.py KIND PORT COUNT [PACE]

KIND is one of the names in ATTACKS; COUNT is how many connections it holds;
a slow loris sends one byte on each every PACE seconds (default 0.25).
The attackers come from loopback addresses 127.0.1.1 and up (at most
PER_ADDRESS connections from each), so a well-behaved client on 127.0.0.1 is not
caught by a per-address limit. Prints "ready" once the attack is under way
and, on SIGTERM, "closed N": how many of its connections the server ended."""

import os
import signal
import socket
import sys
import threading
import time

PER_ADDRESS = 50
HOST = "127.0.0.1"


def source_address(index):
    """The loopback address of the attacker's `index`th connection."""
    return f"127.0.{1 + index // PER_ADDRESS // 250}.{1 + index // PER_ADDRESS % 250}"


def connect(port, index, timeout=5):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    sock.bind((source_address(index), 0))
    sock.connect((HOST, port))
    return sock


class Attack:
    def __init__(self, port, count, pace):
        self.port = port
        self.count = count
        self.pace = pace
        self.stopped = threading.Event()
        self.closed = 0
        self.lock = threading.Lock()

    def count_closed(self):
        with self.lock:
            self.closed += 1

    def pound(self, index, payload):
        """Sends `payload()`'s chunks down one connection after another, as fast
        as the server takes them, until stopped."""
        while not self.stopped.is_set():
            try:
                with connect(self.port, index) as sock:
                    for chunk in payload():
                        if self.stopped.is_set():
                            return
                        sock.sendall(chunk)
            except OSError:
                self.count_closed()

    def run_threads(self, target):
        threads = [threading.Thread(target=target, args=(i,), daemon=True) for i in range(self.count)]
        for thread in threads:
            thread.start()
        print("ready", flush=True)
        self.stopped.wait()

    def header_flood(self):
        lines = b"X-Flood: 0123456789\r\n" * 200

        def payload():
            yield b"GET /cgi/u?op=hi&rv=2& HTTP/1.1\r\nHost: mirror\r\n"
            while True:
                yield lines

        self.run_threads(lambda i: self.pound(i, payload))

    def large_body(self):
        zeros = bytes(64 * 1024)

        def payload(method):
            yield (f"{method} /cgi/u?op=hi&rv=2& HTTP/1.1\r\nHost: mirror\r\n"
                   "Content-Length: 2147483648\r\n\r\n").encode()
            while True:
                yield zeros

        self.run_threads(lambda i: self.pound(i, lambda: payload("POST" if i % 2 == 0 else "GET")))

    def hold(self, trickle):
        """Opens the connections and keeps them; with `trickle`, sends one byte
        of a request that never ends on each, round after round."""
        sockets = {}
        for i in range(self.count):
            try:
                sockets[i] = connect(self.port, i)
                sockets[i].setblocking(False)
            except OSError:
                self.count_closed()
        print("ready", flush=True)
        request = b"GET /cgi/u?op=hi&rv=2& HTTP/1.1\r\nHost: mirror\r\n" + b"X-Slow: 1\r\n" * 100000
        position = 0
        while not self.stopped.wait(self.pace):
            for i, sock in list(sockets.items()):
                try:
                    if trickle:
                        sock.send(request[position:position + 1])
                    elif sock.recv(1) == b"":
                        raise ConnectionError
                except BlockingIOError:
                    pass
                except OSError:
                    sock.close()
                    del sockets[i]
                    self.count_closed()
            position += 1
        for sock in sockets.values():
            sock.close()

    def slowloris(self):
        self.hold(trickle=True)

    def idle(self):
        self.hold(trickle=False)


ATTACKS = {"header_flood": Attack.header_flood, "large_body": Attack.large_body,
           "slowloris": Attack.slowloris, "idle": Attack.idle}


def main():
    kind, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    attack = Attack(port, count, float(sys.argv[4]) if len(sys.argv) > 4 else 0.25)
    signal.signal(signal.SIGTERM, lambda *_: attack.stopped.set())
    ATTACKS[kind](attack)
    print(f"closed {attack.closed}", flush=True)
    os._exit(0)  # threads blocked in a send do not hold the exit up


if __name__ == "__main__":
    main()
