"""The udev rule shipped with the tool: it lets the plugdev group and the user
at the machine's seat (the uaccess tag, which takes effect only from a file
numbered below 73) open the modules and the i.MX boot ROM's HID device, with
the IDs the code looks for."""

import glob
import os
import re
import unittest

SOURCE_DIR = os.environ.get("WF_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


def source_constant(path, name):
    with open(os.path.join(SOURCE_DIR, path)) as file:
        return "%04x" % int(re.search(name + r"\s*=\s*(0x[0-9A-Fa-f]+)", file.read()).group(1), 16)


class UdevRule(unittest.TestCase):
    def test_rule_gives_access_to_what_the_tool_opens(self):
        rules = glob.glob(os.path.join(SOURCE_DIR, "udev", "*.rules"))
        self.assertEqual(len(rules), 1, rules)
        self.assertLess(int(os.path.basename(rules[0]).split("-")[0]), 73)
        with open(rules[0]) as file:
            lines = [line for line in file.read().splitlines() if line and not line.startswith("#")]
        for line in lines:
            with self.subTest(rule=line):
                self.assertIn('GROUP="plugdev"', line)
                self.assertIn('TAG+="uaccess"', line)

        vendor = source_constant("src/common/wfusb_driver.h", "WFUSB_VENDOR_ID")
        imx_vendor = source_constant("src/updater/Recovery.cpp", "kImxVendor")
        imx_product = source_constant("src/updater/Recovery.cpp", "kImxProduct")
        wanted = [
            # device node kind, the match that must appear in one rule
            ("module", r'SUBSYSTEM=="usb".*ATTR\{idVendor\}=="%s"' % vendor),
            ("i.MX over libusb", r'SUBSYSTEM=="usb".*ATTR\{idVendor\}=="%s".*ATTR\{idProduct\}=="%s"'
             % (imx_vendor, imx_product)),
            ("i.MX over hidraw", r'KERNEL=="hidraw\*".*ATTRS\{idVendor\}=="%s".*ATTRS\{idProduct\}=="%s"'
             % (imx_vendor, imx_product)),
        ]
        for kind, pattern in wanted:
            with self.subTest(kind=kind):
                self.assertTrue(any(re.search(pattern, line) for line in lines), pattern)


if __name__ == "__main__":
    unittest.main()
