"""Recovery through the boot ROMs against the serial line's physical limit,
both simulators paced at 115200 baud (10 bits per character each way), with
NXP's Debian-packaged clients on the same image and simulator in the same run.

- lpc_recovery_ratio: `updater -U -t RECOVER` of a 64 KiB image on the LPC
  ROM of a module whose stale firmware was as large (sectors 0-15; the rest of
  the flash is blank), as the limit (every character of the run's exchanges
  at the line rate, plus the ROM's own erase and programming time) divided by
  the time taken; lpc21isp programs the same image on the same simulator;
  lpc_vs_lpc21isp is updater time / lpc21isp time.
- The same with stale bytes in the whole flash (..._whole_flash_stale): the
  updater then erases all 30 sectors, lpc21isp the 16 it writes, leaving the
  stale bytes above the image in place.
- imx_serial_ratio: the i.MX serial loader stage (a 32 KiB live loader, from
  the first status request to the jump, as the ROM's log times it) as the
  limit of its characters divided by the time taken; imx_uart loads the same
  image the same way."""

import json
import os
import re
import struct
import subprocess
import tempfile
import time

BIN_DIR = os.environ["WF_BIN_DIR"]
BAUD = 115200
CHAR_S = 10.0 / BAUD
WORDS = [0x12345678, 0x9ABCDEF0, 0x0F1E2D3C, 0x4B5A6978]
IMAGE_BYTES = 64 * 1024
LOADER_BYTES = 32 * 1024
ERASE_S_PER_SECTOR = 0.100
IMAGE_SECTORS = 16  # 64 KiB in the 4 KB sectors
PROGRAM_S_PER_256 = 0.001
STAGE = 0x10001000


def binary(name):
    return os.path.join(BIN_DIR, name)


class Rom:
    def __init__(self, scratch, entry, extra=None):
        config = {"roms": [entry]}
        config.update(extra or {})
        self.path = os.path.join(scratch, entry["name"] + ".json")
        self.log = self.path + ".log"
        with open(self.path, "w") as f:
            json.dump(config, f)
        self.proc = subprocess.Popen([binary("wfsim"), self.path, "--log", self.log], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.tty = None
        for line in self.proc.stdout:
            words = line.split()
            if words[:1] == ["pty"]:
                self.tty = words[2]
            if words == ["ready"]:
                break

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=20)

    def notes(self):
        with open(self.log) as f:
            return [(int(line.split()[0]), line) for line in f]


def scramble(plain):
    stream = b"".join(w.to_bytes(4, "big") for w in WORDS)
    out, previous = bytearray(), 0
    for i, byte in enumerate(plain):
        out.append(byte ^ stream[i % 16] ^ previous)
        previous = byte
    return bytes(out)


def uu_line_chars(n):
    return 1 + 4 * ((n + 2) // 3) + 2


def lpc_limit_s(image):
    """Every character the recovery's exchanges must move, at the line rate,
    plus the ROM's erase and programming time, on a flash blank above the
    image's sectors."""
    chars = 0
    # Fingerprint: synchronisation (the ROM echoes), then the serial number.
    chars += 1 + 14 + 14 + 14 + 4 + 7 + 7 + 4
    chars += 3 + 3 + 3 + sum(len(str(w)) + 2 for w in WORDS)
    # Unlock, blank check above the image, prepare, erase of the image's sectors (echoed), echo off.
    for command in ("U 23130\r\n", f"I {IMAGE_SECTORS} 29\r\n", "P 0 29\r\n", f"E 0 {IMAGE_SECTORS - 1}\r\n",
                    "A 0\r\n"):
        chars += 2 * len(command) + 3
    program_s = 0.0
    for offset in range(0, len(image), 4096):
        chunk = image[offset:offset + 4096]
        chars += len(f"W {STAGE} {len(chunk)}\r\n") + 3
        for block in range(0, len(chunk), 900):
            part = chunk[block:block + 900]
            chars += sum(uu_line_chars(min(45, len(part) - i)) for i in range(0, len(part), 45))
            chars += len(f"{sum(part)}\r\n") + 4
        first, last = offset // 4096, (offset + len(chunk) - 1) // 4096
        chars += len(f"P {first} {last}\r\n") + 3
        chars += len(f"C {offset} {STAGE} 4096\r\n") + 3
        program_s += 4096 / 256 * PROGRAM_S_PER_256
    chars += len("A 1\r\n") + 3 + 2 * len("G 0 T\r\n")
    return chars * CHAR_S + IMAGE_SECTORS * ERASE_S_PER_SECTOR + program_s


def timed(argv):
    start = time.perf_counter()
    run = subprocess.run(argv, capture_output=True, text=True)
    return time.perf_counter() - start, run


def lpc(scratch):
    plain = os.urandom(IMAGE_BYTES)
    with open(os.path.join(scratch, "image.bin"), "wb") as f:
        f.write(plain)
    description = os.path.join(scratch, "lpc.json.desc")
    with open(description, "w") as f:
        json.dump({"blocks": [
            {"type": "info", "build": 1300, "version": "2.12.0", "serial": "40F5849A", "model": "HubFour"},
            {"type": "firmware", "address": 0, "data": {"hex": scramble(plain).hex()}}]}, f)
    bird = os.path.join(scratch, "lpc.bird")
    subprocess.run([binary("birdtool"), "pack", description, bird], check=True, capture_output=True)

    def both(entry):
        rom = Rom(scratch, entry)
        updater_s, run = timed([binary("updater"), "-i", os.path.join(scratch, "store"), "-u",
                                "http://127.0.0.1:9/cgi/u", "-U", "-t", "RECOVER", "-s", rom.tty, "-f", bird])
        rom.stop()
        if run.returncode != 0:
            raise SystemExit("updater recovery failed: " + run.stdout + run.stderr)
        rom = Rom(scratch, entry)
        lpc21isp_s, run = timed(["lpc21isp", "-bin", os.path.join(scratch, "image.bin"), rom.tty, str(BAUD),
                                 "14746"])
        rom.stop()
        if run.returncode != 0:
            raise SystemExit("lpc21isp failed: " + run.stdout[-2000:])
        return updater_s, lpc21isp_s

    entry = {"type": "lpc17xx", "name": "lpc0", "paced": True, "serial_words": WORDS}
    updater_s, lpc21isp_s = both(dict(entry, old_bytes=IMAGE_BYTES))
    limit = lpc_limit_s(plain)
    print(f"lpc_line_limit: {limit:.3f} s")
    print(f"lpc_recovery_time: {updater_s:.3f} s")
    print(f"lpc_recovery_ratio: {limit / updater_s:.3f} (target >= 0.95)")
    print(f"lpc21isp_time: {lpc21isp_s:.3f} s")
    print(f"lpc_vs_lpc21isp: {updater_s / lpc21isp_s:.3f} (target < 1)")
    updater_s, lpc21isp_s = both(entry)
    print(f"lpc_recovery_time_whole_flash_stale: {updater_s:.3f} s")
    print(f"lpc21isp_time_whole_flash_stale: {lpc21isp_s:.3f} s")
    print(f"lpc_vs_lpc21isp_whole_flash_stale: {updater_s / lpc21isp_s:.3f}")


def live_loader():
    image = bytearray(os.urandom(LOADER_BYTES))
    image[0x400:0x420] = struct.pack(">BHB", 0xD1, 0x20, 0x41) + struct.pack(
        "<7I", 0x20002001, 0, 0, 0x20000420, 0x20000400, 0, 0)
    image[0x420:0x42C] = struct.pack("<3I", 0x20000000, LOADER_BYTES, 0)
    return bytes(image)


def stage_s(rom):
    """From the first status request to the jump, as the ROM saw them."""
    notes = rom.notes()
    start = next(t for t, line in notes if "error status" in line)
    jump = next(t for t, line in notes if "jump to" in line)
    return (jump - start) / 1000.0


def imx(scratch):
    loader = live_loader()
    image = os.path.join(scratch, "loader.imx")
    with open(image, "wb") as f:
        f.write(loader)
    description = os.path.join(scratch, "imx.json.desc")
    with open(description, "w") as f:
        json.dump({"blocks": [
            {"type": "info", "build": 1300, "version": "2.12.0", "serial": "40F5849A", "model": "HubFour"},
            {"type": "loader", "address": 0x20000000, "data": {"hex": loader.hex()}}]}, f)
    bird = os.path.join(scratch, "imx.bird")
    subprocess.run([binary("birdtool"), "pack", description, bird], check=True, capture_output=True)
    socket = os.path.join(scratch, "bus.sock")
    entry = {"type": "imx", "name": "imx0", "paced": True}

    rom = Rom(scratch, entry, {"virtual_bus": {"socket": socket}})
    env = dict(os.environ, WRENFIELD_VIRTUAL_BUS=socket)
    subprocess.run([binary("updater"), "-i", os.path.join(scratch, "store"), "-u", "http://127.0.0.1:9/cgi/u",
                    "-U", "-t", "RECOVER", "-s", rom.tty, "-d", "40F5849A", "-f", bird],
                   capture_output=True, text=True, env=env)
    rom.stop()
    updater_stage = stage_s(rom)

    rom = Rom(scratch, entry, {"virtual_bus": {"socket": socket}})
    conf = os.path.join(scratch, "imxrt.conf")
    with open(conf, "w") as f:
        f.write("imxrt\nhid,1024,0x20000000,0x20000000,1M,0x20200000,0x40000\n")
    subprocess.run(["imx_uart", "-n", "-N", rom.tty, conf, image], capture_output=True, text=True, timeout=120)
    rom.stop()
    imx_uart_stage = stage_s(rom)

    # Status request's reply, write-file command, the data, its reply, the jump command.
    limit = (8 + 16 + LOADER_BYTES + 8 + 16) * CHAR_S
    print(f"imx_line_limit: {limit:.3f} s")
    print(f"imx_serial_stage: {updater_stage:.3f} s")
    print(f"imx_serial_ratio: {limit / updater_stage:.3f} (target >= 0.97)")
    print(f"imx_uart_stage: {imx_uart_stage:.3f} s")
    print(f"imx_uart_ratio: {limit / imx_uart_stage:.3f}")


def main():
    with tempfile.TemporaryDirectory(prefix="wfbench.") as scratch:
        lpc(scratch)
        imx(scratch)


if __name__ == "__main__":
    main()
