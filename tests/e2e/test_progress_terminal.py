"""What a terminal shows of the long jobs (-U's loader and firmware stages,
-G's download, an LPC recovery): one line redrawn in place with the stage,
bytes done of the total, the rate, the time left and a bar, drawn at 100 %
when a stage ends and wiped before the next line, so that once the job is
done the screen reads exactly as a pipe's output."""

import os
import re

import test_recovery_lpc as lpc
import test_update as tu
import wfharness
from test_download import DownloadScenario
from test_wfsim import Sim

LINE = re.compile(r"(loader|firmware|download|recovery)\s+([\d.]+ [KMG]?B) of ([\d.]+ [KMG]?B)  "
                  r"(?:[\d.]+ [KM]B/s|--\.- KB/s)  (?:\d+:\d\d(?::\d\d)?|--:--) left  \[=*> *\] \( *(\d+)% \) ")


def render(raw):
    """The lines a terminal ends up showing for what was written to it."""
    lines, line, column = [], [], 0
    for token in re.findall(r"\x1b\[2K|\r|\n|[^\r\n\x1b]", raw):
        if token == "\r":
            column = 0
        elif token == "\n":
            lines.append("".join(line).rstrip())
            line, column = [], 0
        elif token == "\x1b[2K":
            line = [" "] * len(line)
        else:
            if column < len(line):
                line[column] = token
            else:
                line.append(token)
            column += 1
    if "".join(line).strip():
        lines.append("".join(line).rstrip())
    return lines


def on_terminal(scenario, args, columns):
    """Runs the updater with standard output on a pseudo-terminal `columns`
    wide; returns (exit status, what the terminal received, standard error)."""
    return wfharness.run_on_terminal(["updater", *args], scenario.env(), scenario.background, columns)


class TerminalChecks:
    def assert_drawn(self, raw, stage, columns):
        """The stage's line was drawn, fitted to the terminal, and its last
        state is the whole stage at 100 %."""
        drawn = [m for m in LINE.finditer(raw) if m.group(1) == stage]
        self.assertTrue(drawn, raw)
        widths = [len(line) for line in re.split(r"\r\x1b\[2K|\r", raw) if LINE.match(line)]
        self.assertLessEqual(max(widths), min(columns - 1, 88))
        last = drawn[-1]
        self.assertEqual((last.group(2), last.group(4)), (last.group(3), "100"), last.group(0))
        return drawn


class UpdateOnATerminal(tu.UpdateScenario, TerminalChecks):
    def test_loader_and_firmware_lines_leave_the_pipes_lines_behind(self):
        self.blocks = tu.firmware_blocks(size=60000)
        self.description = tu.make_bird(self.bird, self.blocks)
        Sim(self, {"modules": [tu.module(upgrade=self.upgrade(), transports=tu.tcp())]})
        status, raw, err = on_terminal(self, ["-i", self.store, "-u", "http://127.0.0.1:9/cgi/u", "-U", "-d",
                                              tu.SERIAL_TEXT, "-f", self.bird], 80)
        self.assertEqual(status, 0, err)
        self.assert_drawn(raw, "loader", 80)
        firmware = self.assert_drawn(raw, "firmware", 80)
        self.assertGreater(len(firmware), 1, "the firmware line is redrawn as the bytes go")
        screen = render(raw)
        self.assertEqual(screen[:-1], tu.expected_lines(self.bird, self.blocks), raw)
        self.assertRegex(screen[-1], "^" + tu.UPDATE_TIME + "$")


class DownloadOnATerminal(DownloadScenario, TerminalChecks):
    def test_the_download_line_leaves_the_pipes_lines_behind(self):
        piped = self.updater("-i", os.path.join(self.scratch, "piped"), "-u", self.url, "-G", "-d", "40F5849A")
        self.assertEqual(piped.status, 0, piped.err)
        status, raw, err = on_terminal(self, ["-i", self.store, "-u", self.url, "-G", "-d", "40F5849A"], 100)
        self.assertEqual(status, 0, err)
        self.assert_drawn(raw, "download", 100)
        self.assertEqual(render(raw), piped.out.splitlines())


class LpcRecoveryOnATerminal(wfharness.Scenario, TerminalChecks):
    make_bird = lpc.LpcRecovery.make_bird
    rom = lpc.LpcRecovery.rom

    def test_the_recovery_line_leaves_the_pipes_lines_behind(self):
        self.flash_path = os.path.join(self.scratch, "flash.bin")
        self.blocks = {0x0: os.urandom(5000), 0x18000: os.urandom(9001)}
        bird = self.make_bird(os.path.join(self.scratch, "recovery.bird"), 1300)
        sim = self.rom()
        status, raw, err = on_terminal(self, ["-i", os.path.join(self.scratch, "store"), "-u",
                                              "http://127.0.0.1:9/cgi/u", "-U", "-t", "RECOVER", "-s",
                                              sim.paths["lpc0"], "-f", bird], 80)
        self.assertEqual(status, 0, err)
        self.assert_drawn(raw, "recovery", 80)
        screen = render(raw)
        self.assertEqual(screen[-3:-1], ["Transferred 2 blocks, 14001 total bytes", "Rebooting Device"], raw)
        self.assertRegex(screen[-1], "^" + tu.UPDATE_TIME + "$")


if __name__ == "__main__":
    wfharness.main()
