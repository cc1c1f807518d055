"""wfmirror and symbolic links in its directory: a link that stays inside
--root is followed; one that leads out of it is as if the file were missing,
so no answer ever carries a byte of a file outside the mirror."""

import base64
import os
import urllib.error
import urllib.request

import wfharness

SERIAL = "40F5849A"
FINGERPRINT = "fp=00000001%2000000002%2000000003%2000000004"


class Links(wfharness.Scenario):
    def setUp(self):
        super().setUp()
        self.root = os.path.join(self.scratch, "mirror")
        outside = os.path.join(self.scratch, "outside")
        os.makedirs(outside)
        # What lies outside the mirror: every byte of it must stay there.
        secret_bird = wfharness.make_bird(os.path.join(outside, "secret.bird"), "1250", "9.9.9",
                                          image=b"s3cret firmware")
        self.write(outside, {
            "token": b"s3.cr.et\n",
            "model-name": b"HubFour\n",
            "current": b"7777\n",
            "firmware": b"s3cret-fw\n",
            "recovery": f"00000001 00000002 00000003 00000004 {SERIAL}\n".encode(),
            "device/model": b"HubFour\n",
            "device/token": b"s3.cr.et\n",
            "model/1260.bird": b"s3cret model build",
            "model/firmware": b"s3cret-fw\n",
        })
        self.secrets = [b"s3", b"7777", b"HubFour\n", base64.b64encode(secret_bird),
                        base64.b64encode(b"s3cret model build")]
        self.write(self.root, {
            "models/HubFour/1234.bird": b"model build 1234",
            "models/HubFour/1240.bird": b"model build 1240",
            "models/HubFour/firmware": b"hub-four-fw\n",
            "models/Other/1300.bird": b"other model's 1300",
            f"devices/{SERIAL}/model": b"HubFour\n",
            "devices/0000000A/model": b"HubFour\n",
            "devices/0000000C/model": b"Evil\n",
            "devices/0000000F/model": b"HubFour\n",
        })
        for serial in ("0000000D", "0000000E"):
            os.makedirs(os.path.join(self.root, "devices", serial))
        links = {
            # Out of the root, by absolute and by relative paths.
            "models/HubFour/1250.bird": os.path.join(outside, "secret.bird"),
            "devices/0000000A/token": "../../../outside/token",
            "devices/0000000B": os.path.join(outside, "device"),
            "models/Evil": "../../outside/model",
            "devices/0000000D/model": os.path.join(outside, "model-name"),
            "devices/0000000E/current": "../../../outside/current",
            "devices/0000000F/firmware": os.path.join(outside, "firmware"),
            "recovery": "../outside/recovery",
            # Within the root: an organisation may share files this way.
            "models/HubFour/1300.bird": "../Other/1300.bird",
            "devices/00000010": SERIAL,
        }
        for name, target in links.items():
            os.symlink(target, os.path.join(self.root, name))
        self.server, match = self.start("wfmirror", "--root", self.root, "--listen", "127.0.0.1:0",
                                        ready=r"^listening 127\.0\.0\.1:(\d+)$")
        self.url = f"http://127.0.0.1:{match.group(1)}/cgi/u"

    @staticmethod
    def write(directory, files):
        for name, data in files.items():
            path = os.path.join(directory, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)

    def get(self, query):
        try:
            with urllib.request.urlopen(f"{self.url}?{query}", timeout=30) as answer:
                return answer.status, answer.read()
        except urllib.error.HTTPError as error:
            return error.code, error.read()

    def test_a_link_out_of_the_root_is_missing(self):
        cases = [
            ("bird file", f"bld=1250&fw=hub-four-fw&no_cal=false&op=bird&sn={SERIAL}",
             404, "error: no build 1250 for this device\n"),
            ("build list", f"op=builds&sn={SERIAL}", 200, "ok\n1234;\n1240;\n1300;\n"),
            ("token", "json=false&op=ent_jwt&sn=0000000A", 404, "error: no token for this device\n"),
            ("device directory", "json=false&op=ent_jwt&sn=0000000B", 404, "error: unknown device 0000000B\n"),
            ("device directory's builds", "op=builds&sn=0000000B", 404, "error: unknown device 0000000B\n"),
            ("model directory", "op=qu&sn=0000000C", 404, "error: no builds for this device\n"),
            ("model directory's bird", "bld=1260&fw=Evil&no_cal=false&op=bird&sn=0000000C",
             404, "error: no build 1260 for this device\n"),
            ("model file", "op=qu&sn=0000000D", 404, "error: no builds for this device\n"),
            ("current file", "op=qu&sn=0000000E", 404, "error: no builds for this device\n"),
            ("firmware file", "op=qu&sn=0000000F", 200, "ok\n1300\nhub-four-fw\n"),
            ("recovery file", f"brief=true&{FINGERPRINT}&op=fix", 404, "error: unknown fingerprint\n"),
        ]
        for name, query, status, body in cases:
            with self.subTest(name):
                answer = self.get(query)
                self.assertEqual(answer, (status, body.encode()))
                for secret in self.secrets:
                    self.assertNotIn(secret, answer[1])

    def test_a_link_within_the_root_is_followed(self):
        status, body = self.get(f"bld=1300&fw=hub-four-fw&no_cal=false&op=bird&sn={SERIAL}")
        self.assertEqual((status, base64.b64decode(body.split(b"\n")[1])), (200, b"other model's 1300"))
        self.assertEqual(self.get("op=qu&sn=00000010"), (200, b"ok\n1300\nhub-four-fw\n"))


if __name__ == "__main__":
    wfharness.main()
