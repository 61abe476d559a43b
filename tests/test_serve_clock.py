"""The time-stamp server's clock check against a real NTP server (Debian's
chronyd on loopback): trusted, it issues; moved away with libfaketime by more
than the tokens' accuracy, it refuses with timeNotAvailable, /health says so
with 503 and the log says why; moved back, it issues again."""
import json
import os
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

import harness
from harness import FolderTest, run
from ntp_server import NtpServer, NtpServerUnavailable
from serve_harness import WAIT, Server

TSA_SUBJECT = "CN=Clock TSA"


def libfaketime():
    return harness._libfaketime()


def faked(offset_file):
    """The environment that moves the server's clock by what the file says
    ("+30s", "+0s"), read again at each look at the clock."""
    return {"LD_PRELOAD": libfaketime(), "FAKETIME_TIMESTAMP_FILE": offset_file, "FAKETIME_NO_CACHE": "1",
            # The wall clock alone: timed waits are measured on the monotonic
            # clock, which a moved offset would otherwise send back 30 s.
            "DONT_FAKE_MONOTONIC": "1",
            # Wine would rebuild its prefix if file times were faked too.
            "NO_FAKE_STAT": "1"}


def get(server, resource):
    try:
        with urllib.request.urlopen(server.url + resource, timeout=WAIT) as answer:
            return answer.status, answer.read()
    except urllib.error.HTTPError as refused:
        return refused.code, refused.read()


class ClockCheck(FolderTest):
    @classmethod
    def setUpClass(cls):
        if libfaketime() is None:
            raise unittest.SkipTest("libfaketime is not installed (scripts/setup --test)")
        try:
            cls.ntp = NtpServer().__enter__()
        except NtpServerUnavailable as missing:
            raise unittest.SkipTest(f"no NTP server to check against: {missing}")

    @classmethod
    def tearDownClass(cls):
        cls.ntp.__exit__(None, None, None)

    def setUp(self):
        super().setUp()
        made = run(["keygen", "--out", self.path("tsa.key"), "--self-signed", TSA_SUBJECT])
        self.assertEqual(made.status, 0, made.err)
        os.chmod(self.path("tsa.key"), 0o600)
        self.offset = self.path("offset")
        self.move_clock("+0s")
        self.document = self.path("document.txt")
        with open(self.document, "wb") as f:
            f.write(b"minutes of the meeting\n")
        query = subprocess.run(["openssl", "ts", "-query", "-data", self.document, "-sha256", "-cert"],
                               capture_output=True, check=True)
        self.query = query.stdout

    def move_clock(self, offset):
        with open(self.offset, "w") as f:
            f.write(offset + "\n")

    def serve(self, *options):
        server = Server(["--tsa-key", self.path("tsa.key"), "--tsa-cert", self.path("tsa.key.crt"),
                         "--ntp", self.ntp.address, *options], env_extra=faked(self.offset))
        self.addCleanup(server.kill)
        return server

    def stamp(self, server):
        """The reply's status text as openssl prints it."""
        request = urllib.request.Request(server.url, data=self.query,
                                         headers={"Content-Type": "application/timestamp-query"})
        with urllib.request.urlopen(request, timeout=WAIT) as answer:
            self.assertEqual(answer.status, 200)
            reply = answer.read()
        with tempfile.NamedTemporaryFile(dir=self.dir.name, delete=False) as f:
            f.write(reply)
        text = subprocess.run(["openssl", "ts", "-reply", "-in", f.name, "-text"], capture_output=True, text=True)
        return text.stdout

    def clock_lines(self, server):
        return [line.decode() for line in server.lines if line.startswith(b"serve: clock check: ")]

    def wait_for(self, server, what):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if any(what in line for line in self.clock_lines(server)):
                return
            time.sleep(0.1)
        self.fail(f"the log never said {what!r}: {self.clock_lines(server)}")

    def test_a_clock_in_time_issues_and_health_says_it_was_checked(self):
        server = self.serve()
        self.assertRegex(self.clock_lines(server)[0],
                         r"^serve: clock check: clock is \d+ ms (ahead of|behind) 127\.0\.0\.1:\d+, within the "
                         r"1000 ms the tokens state\n$")
        self.assertIn("Status: Granted.", self.stamp(server))
        status, body = get(server, "health")
        self.assertEqual(status, 200)
        health = json.loads(body)
        self.assertTrue(health["serving"])
        self.assertEqual(health["clock"]["checked"], True)
        self.assertEqual(health["clock"]["trusted"], True)
        self.assertLessEqual(abs(health["clock"]["offset_ms"]), 1000)
        self.assertEqual(health["clock"]["server"], self.ntp.address)
        self.assertEqual(server.stop()[0], 0)

    def test_a_clock_off_refuses_until_it_is_back(self):
        self.move_clock("+30s")
        server = self.serve("--ntp-interval", "1")
        self.assertRegex(self.clock_lines(server)[0],
                         r"clock is (29\d{3}|30\d{3}) ms ahead of 127\.0\.0\.1:\d+, more than the 1000 ms the tokens state; "
                         r"refusing with timeNotAvailable until it holds\n$")
        refused = self.stamp(server)
        self.assertIn("Status: Rejected.", refused)
        self.assertIn("the TSA's time source is not available", refused)
        status, body = get(server, "health")
        self.assertEqual(status, 503)
        health = json.loads(body)
        self.assertEqual((health["serving"], health["clock"]["trusted"]), (False, False))
        self.assertLess(health["clock"]["offset_ms"], -29000)
        _, metrics = get(server, "metrics")
        self.assertIn(b"\ntessaline_clock_trusted 0\n", metrics)
        self.assertIn(b'tessaline_requests_refused_total{failure="timeNotAvailable"} 1\n', metrics)

        self.move_clock("+0s")
        self.wait_for(server, "; issuing again")
        self.assertIn("Status: Granted.", self.stamp(server))
        self.assertEqual(get(server, "health")[0], 200)
        self.move_clock("-30s")
        self.wait_for(server, "behind 127.0.0.1")
        self.assertIn("Status: Rejected.", self.stamp(server))
        self.assertEqual(server.stop()[0], 0)

    def test_no_answer_from_the_ntp_server_refuses(self):
        # A port nothing answers on: a closed UDP port on loopback.
        server = Server(["--tsa-key", self.path("tsa.key"), "--tsa-cert", self.path("tsa.key.crt"),
                         "--ntp", "127.0.0.1:9"])
        self.addCleanup(server.kill)
        self.assertIn("no NTP server answered", self.clock_lines(server)[0])
        self.assertIn("Status: Rejected.", self.stamp(server))
        self.assertEqual(server.stop()[0], 0)

    def test_a_bad_server_list_is_refused_at_start(self):
        for bad, says in [("", "--ntp is empty"), ("127.0.0.1:99999", "'127.0.0.1:99999'")]:
            with self.subTest(bad=bad):
                result = run(["serve", "--listen", "127.0.0.1:0", "--tsa-key", self.path("tsa.key"),
                              "--tsa-cert", self.path("tsa.key.crt"), "--ntp", bad])
                self.assertEqual(result.status, 1)
                self.assertIn(says, result.err.decode())


if __name__ == "__main__":
    unittest.main()
