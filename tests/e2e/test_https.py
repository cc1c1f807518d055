"""An https update server is verified: the updater talks to it only when its
certificate is trusted (the system's, or a bundle named by SSL_CERT_FILE or
CURL_CA_BUNDLE) and names the host that was asked for."""

import http.server
import os
import ssl
import subprocess
import threading

import wfharness

SERIAL = "40F5849A"


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"ok\n1234;2.11.2\n" if "op=builds" in self.path else b"ok\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class HttpsServer(wfharness.Scenario):
    def certificate(self, name, subject_alt_name):
        """A self-signed certificate and its key; returns their paths."""
        cert = os.path.join(self.scratch, name + ".pem")
        key = os.path.join(self.scratch, name + ".key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-keyout", key, "-out", cert, "-subj", "/CN=" + name,
                        "-addext", "subjectAltName=" + subject_alt_name],
                       check=True, capture_output=True)
        return cert, key

    def serve(self, cert, key):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        return f"https://127.0.0.1:{server.server_address[1]}/cgi/u"

    def list_builds(self, url, **extra):
        env = self.env()
        for variable in ("SSL_CERT_FILE", "CURL_CA_BUNDLE"):
            env.pop(variable, None)
        env.update(extra)
        return self.updater("-i", self.scratch, "-u", url, "-B", "-d", SERIAL, env=env)

    def test_only_a_trusted_certificate_for_the_host_is_accepted(self):
        right = self.certificate("local", "IP:127.0.0.1")
        wrong_host = self.certificate("elsewhere", "DNS:update.example")
        good_url = self.serve(*right)
        wrong_url = self.serve(*wrong_host)
        refused = [
            ("self-signed, not trusted", good_url, {}),
            ("trusted, but for another host", wrong_url, {"SSL_CERT_FILE": wrong_host[0]}),
            ("a bundle that does not hold it", good_url, {"CURL_CA_BUNDLE": wrong_host[0]}),
        ]
        for name, url, env in refused:
            with self.subTest(name):
                run = self.list_builds(url, **env)
                self.assertEqual(run.err, f"Server request failed for {url}\n")
                self.assertEqual(run.out.splitlines()[1:], [f"No builds found for device [{SERIAL}]"])
        for variable in ("SSL_CERT_FILE", "CURL_CA_BUNDLE"):
            with self.subTest(variable):
                run = self.list_builds(good_url, **{variable: right[0]})
                self.assertEqual((run.status, run.err), (0, ""))
                self.assertIn("1234           \t2.11.2         ", run.out.splitlines())


if __name__ == "__main__":
    wfharness.main()
