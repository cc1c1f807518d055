"""The Ansible collection quorvant.wrenfield (contrib/ansible) driven by the
real ansible-playbook: two inventory hosts, both this machine over the local
connection, each with its own simulated modules, store and results. The
playbook fetches the latest build from wfmirror and installs it; the
simulators' image records show what reached each module."""

import json
import os
import re
import shutil
import subprocess

import wfharness
from test_update import firmware_blocks, make_bird, module, patched, read, tcp, written
from test_wfsim import Sim

BUILD = 1240
HOSTS = {"bench_a": ["40F58A01", "40F58A02"], "bench_b": ["40F58B01", "40F58B02"]}

# Both hosts are this one machine, where two updaters' TCP/IP discoveries at
# once take each other's replies (modules answer on one fixed port): the
# hosts take turns (one fork). Within one updater they take turns by themselves.
PLAYBOOK = """
- hosts: benches
  gather_facts: false
  tasks:
    - block:
        - name: Install the latest firmware
          quorvant.wrenfield.wrenfield_firmware:
            serial: "{{ wrenfield_serials }}"
            download: true
            jobs: 2
            transport: TCP
            store_dir: "{{ wrenfield_store }}"
            server_url: "{{ wrenfield_server }}"
            updater_path: "{{ updater }}"
          register: firmware
      always:
        - name: Keep the firmware result for the test
          ansible.builtin.copy:
            content: "{{ firmware | to_json }}"
            dest: "{{ report_dir }}/{{ inventory_hostname }}.firmware.json"
          check_mode: false
          changed_when: false
    - name: Read the modules back
      quorvant.wrenfield.wrenfield_facts:
        transport: TCP
        store_dir: "{{ wrenfield_store }}"
        updater_path: "{{ updater }}"
    - name: Keep the facts for the test
      ansible.builtin.copy:
        content: "{{ ansible_facts.wrenfield_modules | to_json }}"
        dest: "{{ report_dir }}/{{ inventory_hostname }}.facts.json"
      check_mode: false
      changed_when: false
"""

RECAP = re.compile(r"^(\S+)\s+: ok=\d+\s+changed=(\d+)\s+unreachable=\d+\s+failed=(\d+)", re.M)


class AnsibleScenario(wfharness.Scenario):
    def setUp(self):
        super().setUp()
        self.playbook_program = shutil.which("ansible-playbook")
        self.assertIsNotNone(self.playbook_program, "ansible-playbook is missing: scripts/deps installs ansible-core")
        self.blocks = firmware_blocks()
        mirror = os.path.join(self.scratch, "mirror")
        models = wfharness.mirror_layout(mirror, sum(HOSTS.values(), []))
        make_bird(os.path.join(models, "%d.bird" % BUILD), self.blocks, build=BUILD)
        self.server = self.start_mirror(mirror)
        self.reports = os.path.join(self.scratch, "reports")
        os.makedirs(self.reports)
        collections = os.path.join(self.scratch, "collections", "ansible_collections", "quorvant")
        os.makedirs(collections)
        os.symlink(os.path.abspath(os.path.join(wfharness.SOURCE_DIR, "contrib", "ansible")),
                   os.path.join(collections, "wrenfield"))

    def store(self, host):
        return os.path.join(self.scratch, host + ".store")

    def image(self, serial):
        return os.path.join(self.scratch, serial + ".image")

    def start_benches(self, faulted=()):
        """One simulator per host with that host's modules; the serials in
        `faulted` refuse every PREPARE, so their updates fail."""
        for serials in HOSTS.values():
            modules = []
            for number, serial in enumerate(serials):
                upgrade = {"image": self.image(serial), "block_size": 512,
                           "after": {"build": BUILD, "version": "2.12.0"}}
                if serial in faulted:
                    upgrade["faults"] = {"refuse_prepare": "always"}
                modules.append(module(serial, address=6 + 2 * number, upgrade=upgrade, transports=tcp()))
            Sim(self, {"modules": modules})

    def playbook(self, *options):
        """Runs the playbook over both hosts; returns (exit status, output,
        {host: (changed, failed)} from the recap)."""
        host_vars = {
            host: {"ansible_connection": "local", "ansible_python_interpreter": "{{ ansible_playbook_python }}",
                   "wrenfield_serials": serials, "wrenfield_store": self.store(host)}
            for host, serials in HOSTS.items()}
        inventory = {"benches": {"hosts": host_vars, "vars": {
            "wrenfield_server": self.server, "updater": wfharness.binary("updater"), "report_dir": self.reports}}}
        inventory_path = os.path.join(self.scratch, "inventory.json")
        playbook_path = os.path.join(self.scratch, "playbook.yml")
        with open(inventory_path, "w") as f:
            json.dump(inventory, f)
        with open(playbook_path, "w") as f:
            f.write(PLAYBOOK)
        for report in os.listdir(self.reports):
            os.remove(os.path.join(self.reports, report))
        env = self.env(
            ANSIBLE_COLLECTIONS_PATH=os.path.join(self.scratch, "collections"),
            ANSIBLE_COLLECTIONS_SCAN_SYS_PATH="false",
            ANSIBLE_LOCAL_TEMP=os.path.join(self.scratch, "ansible-local"),
            ANSIBLE_REMOTE_TEMP=os.path.join(self.scratch, "ansible-remote"),
            ANSIBLE_RETRY_FILES_ENABLED="false",
            ANSIBLE_FORKS="1",
            ANSIBLE_NOCOLOR="1")
        completed = subprocess.run([self.playbook_program, "-i", inventory_path, playbook_path, *options],
                                   capture_output=True, text=True, timeout=400, env=env, cwd=self.scratch)
        output = completed.stdout + completed.stderr
        recap = {host: (int(changed), int(failed)) for host, changed, failed in RECAP.findall(completed.stdout)}
        self.assertEqual(sorted(recap), sorted(HOSTS), output)
        return completed.returncode, output, recap

    def report(self, host, kind="firmware"):
        with open(os.path.join(self.reports, "%s.%s.json" % (host, kind))) as f:
            return json.load(f)

    def results(self, host):
        """{serial: (result, previous build, build)} of a host's firmware task."""
        return {m["serial"]: (m["result"], m["previous_build"], m["build"]) for m in self.report(host)["modules"]}

    def records(self):
        """Every module's image record as the simulator wrote it ("" when nothing was)."""
        return {serial: read(self.image(serial)) for serial in sum(HOSTS.values(), [])}

    def assert_installed(self, serial):
        self.assertEqual(written(self.image(serial)),
                         {a: d for a, d in patched(self.blocks, int(serial, 16)).items() if d}, serial)


class Playbook(AnsibleScenario):
    def test_check_then_install_then_nothing_left_to_do(self):
        self.start_benches()
        # Check mode downloads nothing: the dry run weighs the mirror's build by its number.
        status, output, recap = self.playbook("--check")
        self.assertEqual((status, recap), (0, {"bench_a": (1, 0), "bench_b": (1, 0)}), output)
        for host, serials in HOSTS.items():
            self.assertEqual(self.results(host), {s: ("would_update", 1234, BUILD) for s in serials}, output)
        self.assertEqual(self.records(), {s: "" for s in sum(HOSTS.values(), [])})
        for host in HOSTS:
            stored = os.path.join(self.store(host), "updater")
            self.assertEqual([f for _, _, files in os.walk(stored) for f in files if f.endswith(".bird")], [])

        status, output, recap = self.playbook()
        self.assertEqual((status, recap), (0, {"bench_a": (1, 0), "bench_b": (1, 0)}), output)
        for host, serials in HOSTS.items():
            self.assertEqual(self.results(host), {s: ("updated", 1234, BUILD) for s in serials}, output)
            for serial in serials:
                self.assert_installed(serial)
            facts = {m["serial"]: m["build"] for m in self.report(host, "facts")}
            self.assertEqual({s: facts.get(s) for s in serials}, {s: BUILD for s in serials}, output)
        installed = self.records()

        for options in ((), ("--check",)):
            with self.subTest(options=options):
                status, output, recap = self.playbook(*options)
                self.assertEqual((status, recap), (0, {"bench_a": (0, 0), "bench_b": (0, 0)}), output)
                for host, serials in HOSTS.items():
                    self.assertEqual(self.results(host), {s: ("current", BUILD, BUILD) for s in serials}, output)
                self.assertEqual(self.records(), installed)

    def test_a_faulted_module_fails_only_its_own_hosts_task(self):
        faulted = HOSTS["bench_b"][1]
        self.start_benches(faulted=[faulted])
        status, output, recap = self.playbook()
        self.assertNotEqual(status, 0, output)
        # A failed task is counted as failed only, whatever it changed.
        self.assertEqual(recap, {"bench_a": (1, 0), "bench_b": (0, 1)}, output)

        self.assertEqual(self.results("bench_a"), {s: ("updated", 1234, BUILD) for s in HOSTS["bench_a"]}, output)
        for serial in HOSTS["bench_a"] + HOSTS["bench_b"][:1]:
            self.assert_installed(serial)
        self.assertEqual(written(self.image(faulted)), {})

        failed = self.report("bench_b")
        self.assertTrue(failed["failed"] and failed["changed"], failed)
        self.assertEqual(failed["rc"], 3, failed)
        self.assertIn(faulted, failed["msg"])
        by_serial = {m["serial"]: m for m in failed["modules"]}
        self.assertEqual(by_serial[HOSTS["bench_b"][0]]["result"], "updated", failed)
        self.assertEqual(by_serial[faulted]["result"], "failed", failed)
        self.assertRegex(by_serial[faulted]["error"]["code"], r"^[a-z0-9_]+$", failed)
        self.assertTrue(by_serial[faulted]["error"]["message"], failed)


if __name__ == "__main__":
    wfharness.main()
