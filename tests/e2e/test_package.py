"""The device-access library as another program sees it: installed into a
scratch prefix, only its public headers are there and each compiles on its
own; every program of examples/ builds against the installed copy through
find_package (shared and static) and through pkg-config; and the identity
example, run against the installed wfsim over TCP, reads the module's serial
number, model and version through the system entity."""

import concurrent.futures
import glob
import os
import shlex
import signal
import subprocess

import wfharness
from test_wfsim import Sim

BUILD_DIR = os.environ.get("WF_BUILD_DIR", os.path.join(wfharness.BIN_DIR, ".."))
CXX = os.environ.get("WF_CXX", "c++")
# A sanitizer build's library needs the same runtime in every program that links it.
SANITIZE = shlex.split(os.environ.get("WF_SANITIZE_FLAGS", ""))
EXAMPLES = os.path.join(wfharness.SOURCE_DIR, "examples")
PROGRAMS = sorted(os.path.splitext(os.path.basename(p))[0] for p in glob.glob(os.path.join(EXAMPLES, "*.cpp")))

# Internals of the library that must never reach an installed copy.
PRIVATE_HEADERS = ["cpp/LinkState.h", "cpp/ueiReply.h", "common/discovery_run.h", "common/vbus_client.h",
                   "common/vbus_protocol.h", "common/wfusb_driver.h", "common/usb_backend.h",
                   "common/hid_backend.h", "common/unix_descriptor.h"]


class InstalledPackage(wfharness.Scenario):
    def setUp(self):
        super().setUp()
        self.prefix = os.path.join(self.scratch, "prefix")
        self.command(["cmake", "--install", BUILD_DIR, "--prefix", self.prefix])
        self.include = os.path.join(self.prefix, "include", "wrenfield")
        (pc,) = glob.glob(os.path.join(self.prefix, "lib*", "**", "pkgconfig", "wrenfield.pc"), recursive=True)
        self.pkgconfig_dir = os.path.dirname(pc)
        self.libdir = os.path.dirname(self.pkgconfig_dir)

    def command(self, args, **kwargs):
        run = subprocess.run(args, capture_output=True, text=True, timeout=600, **kwargs)
        self.assertEqual(run.returncode, 0, f"{shlex.join(args)}\n{run.stdout}\n{run.stderr}")
        return run.stdout

    def pkg_config(self, *args):
        env = self.env(PKG_CONFIG_PATH=self.pkgconfig_dir)
        return shlex.split(self.command(["pkg-config", *args, "wrenfield"], env=env))

    def build_examples(self):
        """Every example three ways; {program: [paths]}."""
        built = {name: [] for name in PROGRAMS}
        flags = " ".join(SANITIZE)
        for form, static in (("shared", "OFF"), ("static", "ON")):
            tree = os.path.join(self.scratch, "examples-" + form)
            self.command(["cmake", "-S", EXAMPLES, "-B", tree, f"-DCMAKE_PREFIX_PATH={self.prefix}",
                          f"-DWRENFIELD_STATIC={static}", f"-DCMAKE_CXX_COMPILER={CXX}",
                          f"-DCMAKE_CXX_FLAGS={flags}", f"-DCMAKE_EXE_LINKER_FLAGS={flags}"])
            self.command(["cmake", "--build", tree, "-j2"])
            for name in PROGRAMS:
                built[name].append(os.path.join(tree, name))
        cflags, libs = self.pkg_config("--cflags"), self.pkg_config("--libs")
        for name in PROGRAMS:
            out = os.path.join(self.scratch, name + "-pkgconfig")
            self.command([CXX, "-std=c++20", "-Wall", "-Wextra", "-Werror", *SANITIZE, *cflags,
                          os.path.join(EXAMPLES, name + ".cpp"), "-o", out, *libs])
            built[name].append(out)
        return built

    def test_only_public_headers_are_installed_and_each_stands_alone(self):
        headers = sorted(os.path.relpath(h, self.include)
                         for h in glob.glob(os.path.join(self.include, "**", "*.h"), recursive=True))
        self.assertIn("cpp/Module.h", headers)
        for private in PRIVATE_HEADERS:
            self.assertNotIn(private, headers)

        def compile_alone(header):
            # Nothing but the installed tree on the include path.
            source = f'#include "{header}"\n'
            run = subprocess.run([CXX, "-std=c++20", "-fsyntax-only", "-Wall", "-Wextra", "-Werror",
                                  *self.pkg_config("--cflags"), "-x", "c++", "-"],
                                 input=source, capture_output=True, text=True, timeout=300)
            return header, run.returncode, run.stderr

        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            for header, status, errors in pool.map(compile_alone, headers):
                self.assertEqual(status, 0, f"{header} does not compile on its own:\n{errors}")

    def test_examples_build_both_ways_and_work_a_module_over_tcp(self):
        self.assertIn("module_identity", PROGRAMS)
        built = self.build_examples()
        slots = os.path.join(self.scratch, "slots.txt")
        sim = Sim(self, {"modules": [{
            "serial": "40F5849A", "model": "RouterI2C", "address": 6, "version": "2.11.2", "build": 1234,
            "transports": [{"type": "tcp", "address": "127.0.0.1", "discovery": {"interface": "198.51.100.1"}}],
            "store": {"file": slots, "slots": [{"store": 0, "slot": 1, "capacity": 64, "contents": "old"}]},
            "factory": [{"index": 2, "capacity": 60}],
            "streams": {"rate": 50, "values": [{"command": 3, "option": 4, "bits": 8, "value": 127}]}}]},
                  program=os.path.join(self.prefix, "bin", "wfsim"))
        (kind, serial, endpoint), = sim.transports
        self.assertEqual((kind, serial), ("tcp", "40F5849A"))
        address, port = endpoint.rsplit(":", 1)
        env = self.env(LD_LIBRARY_PATH=self.libdir)
        for program in built["module_identity"]:
            with self.subTest(program=program):
                run = subprocess.run([program, address, port], capture_output=True, text=True, timeout=60,
                                     env=env)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(run.stdout.splitlines(),
                                 ["serial number: 40F5849A", "model: RouterI2C (12)", "version: 2.11.2"])

        def example(name, *args):
            run = subprocess.run([built[name][0], "tcp", "40F5849A", *args], capture_output=True, text=True,
                                 timeout=120, env=env)
            self.assertEqual(run.returncode, 0, f"{name} {args}: {run.stderr}")
            return run.stdout.splitlines()

        # A store slot written and read back through the installed library.
        written, read = os.path.join(self.scratch, "in.bin"), os.path.join(self.scratch, "out.bin")
        with open(written, "wb") as f:
            f.write(b"settings v2")
        self.assertEqual(example("store_slot", "write", "0", "1", written), [f"wrote 11 bytes from {written} into slot 0:1"])
        self.assertEqual(example("store_slot", "read", "0", "1", read), [f"read 11 bytes of slot 0:1 into {read}"])
        with open(read, "rb") as f:
            self.assertEqual(f.read(), b"settings v2")

        # Factory data of an area other than the first, whose end request carries no index.
        calibration = bytes(range(40, 70))
        with open(written, "wb") as f:
            f.write(calibration)
        lines = example("factory_data", "2", written)
        self.assertEqual(lines[:2], ["wrote 30 bytes", "factory data 2 of 40F5849A: 30 bytes"])
        self.assertEqual(bytes.fromhex(" ".join(lines[2:])), calibration)

        # Stream samples reach the callback until the program is told to stop.
        streaming = subprocess.Popen([built["stream_samples"][0], "tcp", "40F5849A"], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=env)
        try:
            self.assertEqual(streaming.stdout.readline().strip(), "streaming from 40F5849A; Ctrl-C ends")
            self.assertRegex(streaming.stdout.readline(), r"^option  4 subindex 0:        127  at \d+ us$")
            streaming.send_signal(signal.SIGINT)
            out, err = streaming.communicate(timeout=60)
        finally:
            if streaming.poll() is None:
                streaming.kill()
                streaming.wait()
        self.assertEqual(streaming.returncode, 0, err)
        self.assertEqual(out.splitlines()[-1], "stopped")

if __name__ == "__main__":
    wfharness.main()
