"""The time-stamp server from outside: replies that curl fetches and `openssl
ts` checks, tokens kept in the store, its other resources and access log,
HTTP as raw sockets send it (refusals, keep-alive, pipelining, slow and idle
clients, bounded connections), a stop with a request in flight, Authenticode
signing with osslsigncode against it, and the errors that stop it at start."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
from datetime import datetime, timedelta, timezone

from harness import FolderTest, on_windows_runner, run, sql
from pki import Pki, openssl
from serve_harness import STOP_SIGNAL, WAIT, Connection, Server, SlowClient, http, parse_access

_pki_folder = None
PKI = None
KEY = CHAIN = None


def setUpModule():
    global _pki_folder, PKI, KEY, CHAIN
    _pki_folder = tempfile.TemporaryDirectory()
    PKI = Pki(_pki_folder.name)
    KEY, CHAIN = PKI.tsa(name="server")


def tearDownModule():
    _pki_folder.cleanup()


def read(path):
    with open(path, "rb") as f:
        return f.read()


# How `openssl ts -reply -text` names the failures the server answers with.
OPENSSL_FAILURE = {
    "badDataFormat": "the data submitted has the wrong format",
    "unacceptedPolicy": "the requested TSA policy is not supported by the TSA",
}


class ServeTest(FolderTest):
    """A folder with documents and their requests, and servers that are
    stopped (status 0, "serve: stopped") or killed at the test's end."""

    def serve(self, *options, store=None):
        args = ["--tsa-key", KEY, "--tsa-cert", CHAIN, *options] + (["--store", store] if store else [])
        server = Server(args)
        self.addCleanup(self.stopped, server)
        return server

    def stopped(self, server):
        """Stops the server, as the operator would; its whole standard error."""
        try:
            status, lines = server.stop()
        finally:
            server.kill()
        self.assertEqual((status, lines[-1], server.out), (0, b"serve: stopped\n", b""), b"".join(lines))
        return lines

    def query(self, name, document=b"a contract\n", policy=None):
        """`openssl ts -query` of a new document: the request file."""
        data = self.path(name + ".txt", document + name.encode())
        args = ["ts", "-query", "-data", data, "-sha256", "-cert", "-out", self.path(name + ".tsq")]
        if policy:
            args += ["-tspolicy", policy]
        openssl(*args, cwd=self.dir.name)
        return self.path(name + ".tsq")

    def curl(self, server, query, reply):
        """POSTs the request file with curl: the reply's content type (the
        reply written to `reply`)."""
        proc = subprocess.run(["curl", "--silent", "--show-error", "--fail", "--max-time", str(WAIT),
                               "--data-binary", "@" + query, "-H", "Content-Type: application/timestamp-query",
                               "-o", reply, "--write-out", "%{content_type}", server.url],
                              capture_output=True)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        return proc.stdout.decode()

    def get(self, server, resource):
        proc = subprocess.run(["curl", "--silent", "--show-error", "--fail", "--max-time", str(WAIT),
                               server.url + resource], capture_output=True)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        return proc.stdout

    def verified(self, query, reply):
        """Whether `openssl ts -verify` accepts the reply for the request and
        for the document, with the root alone as the trust anchor."""
        data = query[:-len(".tsq")] + ".txt"
        return all(subprocess.run(["openssl", "ts", "-verify", *how, "-in", reply, "-CAfile", PKI.root],
                                  capture_output=True).stdout == b"Verification: OK\n"
                   for how in (["-queryfile", query], ["-data", data]))

    def reply_text(self, body):
        """`openssl ts -reply -text` of a reply's bytes."""
        path = self.path(f"reply-{len(os.listdir(self.dir.name))}.tsr", body)
        return openssl("ts", "-reply", "-in", path, "-text", cwd=self.dir.name).decode()

    def serial_of(self, reply_text):
        """The decimal serial of a granted reply, as openssl reads it."""
        return str(int(re.search(r"Serial number: (0x[0-9A-F]+)", reply_text).group(1), 16))


def metrics(text):
    """Prometheus text as {"name{labels}": value}."""
    return {name: float(value) for name, value in
            (line.rsplit(" ", 1) for line in text.decode().splitlines() if line and not line.startswith("#"))}


class Tokens(ServeTest):
    """curl sends openssl's requests; openssl checks the replies."""

    def issue(self, server, count):
        """Requests `count` tokens: the serials of the replies, each checked."""
        serials = []
        for i in range(count):
            query = self.query(f"q{i}")
            reply = self.path(f"q{i}.tsr")
            self.assertEqual(self.curl(server, query, reply), "application/timestamp-reply")
            self.assertTrue(self.verified(query, reply), i)
            text = self.reply_text(read(reply))
            self.assertIn("Status: Granted.", text)
            serials.append(self.serial_of(text))
        return serials

    def test_replies_verify_with_and_without_a_store_whose_serials_they_carry(self):
        for kept in (False, True):
            with self.subTest(store=kept):
                store = self.path(f"kept-{kept}.db") if kept else None
                server = self.serve(store=store)
                self.assertEqual(json.loads(self.get(server, "health"))["newest_serial"], None)
                serials = self.issue(server, 3)
                self.assertEqual(json.loads(self.get(server, "health")),
                                 {"serving": True, "keeping": True, "newest_serial": serials[-1],
                                  "clock": {"checked": False}})
                self.stopped(server)
                if kept:
                    first = int(serials[0])
                    self.assertEqual(serials, [str(first + i) for i in range(3)])
                    self.assertEqual(sql(store, "SELECT serial FROM standard_tokens ORDER BY serial"),
                                     [[s] for s in serials])
                else:
                    # Random serials of 64 bits or more, none twice.
                    self.assertEqual(len(set(serials)), 3)
                    self.assertTrue(all(int(s) >= 2 ** 63 for s in serials), serials)

    def test_certchain_is_the_chain_and_metrics_count_what_was_answered(self):
        server = self.serve()
        self.assertEqual(self.get(server, "certchain"), read(CHAIN))
        self.issue(server, 2)
        with Connection(server.port) as conn:
            self.assertEqual(conn.exchange(http("GET", b"/nope")).status, 404)
        with Connection(server.port) as conn:
            conn.exchange(http("POST", b"/", b"not a request"))
        server.access(5)  # each counted once its line is written
        counts = metrics(self.get(server, "metrics"))
        self.assertEqual((counts["tessaline_tokens_issued_total"],
                          counts['tessaline_requests_refused_total{failure="badDataFormat"}'],
                          counts['tessaline_http_requests_total{status="200"}'],
                          counts['tessaline_http_requests_total{status="404"}']),
                         (2, 1, 4, 1))


class AccessLog(ServeTest):
    # Bytes of a request's path, and the path as the log shows it: printable
    # ASCII but '%' and '"', everything else as %XX.
    ODD_PATHS = [
        (b"/\x01\x1b[2J\x7f", "/%01%1B[2J%7F"),
        (b"/caf\xc3\xa9/%41", "/caf%C3%A9/%2541"),
        (b'/"quoted"\x08', "/%22quoted%22%08"),
    ]

    def test_one_printable_line_per_request_with_its_fields(self):
        server = self.serve()
        before = datetime.now(timezone.utc) - timedelta(seconds=1)
        query = read(self.query("logged"))
        expected = []  # (peer, method, path, status, serial or "-", bytes) of each request, in order
        with Connection(server.port) as conn:
            for _ in range(2):
                answer = conn.exchange(http("POST", b"/", query))
                expected.append((conn.peer, "POST", "/", 200, self.serial_of(self.reply_text(answer.body)),
                                 len(answer.body)))
            answer = conn.exchange(http("GET", b"/health"))
            expected.append((conn.peer, "GET", "/health", 200, "-", len(answer.body)))
        for raw, shown in self.ODD_PATHS:
            with Connection(server.port) as conn:
                answer = conn.exchange(http("GET", raw))
                expected.append((conn.peer, "GET", shown, 404, "-", len(answer.body)))
        lines = server.access(len(expected))
        after = datetime.now(timezone.utc) + timedelta(seconds=1)
        self.stopped(server)
        logged = []
        for line in lines:
            self.assertRegex(line, r"^[\x20-\x7e]*\n$")
            entry = parse_access(line)
            self.assertIsNotNone(entry, line)
            logged.append((entry.peer, entry.method, entry.path, entry.status, entry.serial, entry.bytes))
            when = datetime.strptime(entry.time, "%Y-%m-%dT%H:%M:%S.%f").replace(tzinfo=timezone.utc)
            self.assertTrue(before <= when <= after, line)
        # A line is written once its answer is sent: lines of different
        # connections may come in another order than their answers.
        self.assertEqual(sorted(logged), sorted(expected))
        self.assertEqual(len(server.lines), len(expected) + 2, b"".join(server.lines))


class Protocol(ServeTest):
    """What raw HTTP gets: one answer and whether the connection stays open."""

    def cases(self):
        """(name, bytes sent, status, closed after, header that must be there
        or None, failure the reply states or None)."""
        query = read(self.query("protocol"))
        policy = read(self.query("policy", policy="1.2.3.4"))
        chunked = b"%x\r\n" % len(query) + query + b"\r\n0\r\n\r\n"
        typed = b"Content-Type: application/timestamp-query\r\n"
        return [
            ("GET /", http("GET", b"/"), 405, True, ("allow", "POST"), None),
            ("PUT /", http("PUT", b"/", query), 405, True, ("allow", "POST"), None),
            ("POST /health", http("POST", b"/health", query), 405, True, ("allow", "GET, HEAD"), None),
            ("GET /nope", http("GET", b"/nope"), 404, True, None, None),
            ("text/plain", http("POST", b"/", query, content_type=b"text/plain"), 415, True, None, None),
            ("chunked", http("POST", b"/", headers=typed + b"Transfer-Encoding: chunked\r\n") + chunked,
             411, True, None, None),
            # Where the body ends is in doubt.
            ("chunked with a length", http("POST", b"/", headers=typed + b"Transfer-Encoding: chunked\r\n"
                                           b"Content-Length: %d\r\n" % len(chunked)) + chunked, 400, True, None, None),
            ("two lengths", http("POST", b"/", headers=typed + b"Content-Length: 5\r\nContent-Length: 7\r\n") +
             b"hello", 400, True, None, None),
            # Only the headers are sent: the answer comes without the body,
            # and before any "100 Continue" to a client waiting for one.
            ("100 MB", http("POST", b"/", headers=typed + b"Content-Length: 100000000\r\n"), 413, True, None, None),
            ("100 MB, waiting", http("POST", b"/", headers=typed + b"Content-Length: 100000000\r\n"
                                     b"Expect: 100-continue\r\n"), 413, True, None, None),
            ("garbage", b"\x16\x03\x01\x02\x00 hello\r\n\r\n", 400, True, None, None),
            ("not a TimeStampReq", http("POST", b"/", b"0\x03\x02\x01\x01"), 200, False, None, "badDataFormat"),
            ("another policy", http("POST", b"/", policy), 200, False, None, "unacceptedPolicy"),
            ("granted", http("POST", b"/", query), 200, False, ("content-type", "application/timestamp-reply"),
             None),
            ("HEAD /health", http("HEAD", b"/health"), 200, False, None, None),
        ]

    def test_each_request_gets_its_status_and_the_connection_is_kept_or_closed(self):
        server = self.serve()
        logged = []  # the statuses the log must show, in order
        for name, data, status, closed, header, failure in self.cases():
            logged += [status] if closed else [status, 200]
            with self.subTest(name), Connection(server.port) as conn:
                answer = conn.exchange(data)
                self.assertEqual(answer.status, status)
                if header:
                    self.assertEqual(answer.headers.get(header[0]), header[1])
                if status == 200 and data.startswith(b"POST"):
                    text = self.reply_text(answer.body)
                    self.assertEqual("Status: Rejected." in text, failure is not None, text)
                    if failure:
                        self.assertIn("Failure info: " + OPENSSL_FAILURE[failure] + "\n", text)
                if closed:
                    self.assertEqual(answer.headers.get("connection"), "close")
                    self.assertTrue(conn.closed_by_server())
                else:
                    # Kept alive: a second request on it is answered.
                    self.assertEqual(conn.exchange(http("GET", b"/health")).status, 200)
        self.assertEqual(sorted(parse_access(line).status for line in server.access(len(logged))), sorted(logged))

    def test_requests_on_one_connection_are_answered_in_order_one_after_another_or_in_one_write(self):
        server = self.serve()
        queries = [self.query(f"q{i}") for i in range(4)]
        with Connection(server.port) as conn:
            answers = [conn.exchange(http("POST", b"/", read(q))) for q in queries[:2]]
            conn.send(b"".join(http("POST", b"/", read(q)) for q in queries[2:]))
            answers += [conn.answer(), conn.answer()]
        for i, (query, answer) in enumerate(zip(queries, answers)):
            reply = self.path(f"q{i}.tsr", answer.body)
            self.assertEqual(answer.status, 200)
            self.assertTrue(self.verified(query, reply), i)
        # One connection: one peer in every line.
        self.assertEqual(len({entry.peer for entry in map(parse_access, server.access(4))}), 1)


class SlowAndIdleClients(ServeTest):
    def assert_cut(self, client, server):
        """The slow client was answered 408 and cut off, and its request logged."""
        client.join(WAIT)
        self.assertTrue(client.reply.startswith(b"HTTP/1.1 408 ") and client.cut,
                        f"after {client.sent} bytes: {client.reply!r}, {'' if client.cut else 'not '}closed")
        self.assertEqual([(entry.method, entry.path, entry.status, entry.serial, entry.bytes)
                          for entry in server.access_of(client.peer)],
                         [("-", "-", 408, "-", 0)])

    def test_a_slow_request_is_cut_off_while_others_are_answered(self):
        server = self.serve("--timeout", "2")
        slow = SlowClient(server.port)
        slow.start()
        slow.started_sending.wait(WAIT)
        with Connection(server.port) as conn:
            self.assertEqual(conn.exchange(http("GET", b"/health")).status, 200)
        self.assertTrue(slow.is_alive(), "the slow client was cut before another was answered")
        self.assert_cut(slow, server)
        with Connection(server.port) as conn:
            self.assertEqual(conn.exchange(http("GET", b"/health")).status, 200)

    def test_an_idle_connection_is_closed_after_the_idle_timeout(self):
        server = self.serve("--idle-timeout", "1")
        with Connection(server.port) as conn:
            answer = conn.exchange(http("GET", b"/health"))
            self.assertEqual((answer.status, answer.headers.get("connection")), (200, None))
            self.assertTrue(answer.headers.get("keep-alive", "").startswith("timeout=1,"), answer.headers)
            # Well before the default of 15 s.
            self.assertTrue(conn.closed_by_server(within=10))

    def test_a_new_connection_that_says_nothing_is_closed_after_the_header_timeout(self):
        # Not kept alive yet: the long idle timeout is not its to hold a worker for.
        server = self.serve("--timeout", "1", "--idle-timeout", "3600")
        with Connection(server.port) as conn:
            self.assertTrue(conn.closed_by_server(within=10))
        with Connection(server.port) as conn:
            self.assertEqual(conn.exchange(http("GET", b"/health")).status, 200)

    def test_a_client_past_the_connections_served_waits_for_one_to_end(self):
        server = self.serve("--connections", "2", "--timeout", "2")
        slow = [SlowClient(server.port) for _ in range(2)]
        for client in slow:
            client.start()
            client.started_sending.wait(WAIT)
        with Connection(server.port) as conn:
            self.assertEqual(conn.exchange(http("GET", b"/health")).status, 200)
            third = conn.peer
        for client in slow:
            self.assert_cut(client, server)
        # The third was served by a worker one of the slow clients freed.
        peers = [parse_access(line).peer for line in server.access(3)]
        self.assertLess(min(peers.index(client.peer) for client in slow), peers.index(third), peers)
        with Connection(server.port) as conn:
            self.assertEqual(conn.exchange(http("GET", b"/health")).status, 200)


class Stopping(ServeTest):
    def listener_closed(self, server):
        """Waits until connecting to the server is refused: it stopped listening."""
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", server.port), timeout=WAIT).close()
            except (ConnectionRefusedError, ConnectionResetError):  # reset: closed with ours queued
                return True
            time.sleep(0.1)
        return False

    def test_a_stop_signal_lets_the_request_in_flight_be_answered(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                if sig != STOP_SIGNAL and on_windows_runner():
                    self.skipTest("Wine ends a process on SIGTERM itself, telling the program nothing; "
                                  "Windows has no SIGTERM, and Ctrl+C (SIGINT here) is checked")
                server = self.serve()
                query = self.query("in-flight")
                request = http("POST", b"/", read(query))
                with Connection(server.port) as conn:
                    conn.send(request[:30])
                    server.proc.send_signal(sig)
                    self.assertTrue(self.listener_closed(server))
                    answer = conn.exchange(request[30:])
                    self.assertEqual((answer.status, answer.headers.get("connection")), (200, "close"))
                    self.assertTrue(self.verified(query, self.path("in-flight.tsr", answer.body)))
                self.stopped(server)

    def test_a_stop_signal_stops_the_server_whatever_the_traffic(self):
        server = self.serve()
        stop = threading.Event()

        def connect_again_and_again():
            while not stop.is_set():
                try:
                    socket.create_connection(("127.0.0.1", server.port), timeout=WAIT).close()
                except OSError:
                    pass
                time.sleep(0.02)

        traffic = threading.Thread(target=connect_again_and_again, daemon=True)
        traffic.start()
        try:
            self.stopped(server)
        finally:
            stop.set()
            traffic.join(WAIT)


class Authenticode(ServeTest):
    """A Windows program signed by osslsigncode with a token from the server."""

    def setUp(self):
        super().setUp()
        missing = [tool for tool in ("osslsigncode", "x86_64-w64-mingw32-gcc") if shutil.which(tool) is None]
        if missing:
            self.skipTest(f"{' and '.join(missing)} not installed (scripts/setup --test installs them)")

    def code_signer(self):
        """A code-signing CA and a signer it certified: (ca.pem, signer.pem, signer.key)."""
        folder = self.dir.name
        ca_key, ca, key = self.path("code-ca.key"), self.path("code-ca.pem"), self.path("signer.key")
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", ca_key,
                "-subj", "/CN=Test Code Signing CA", "-days", "30", "-out", ca,
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign", cwd=folder)
        openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
                "-subj", "/CN=Test Code Signer", "-out", self.path("signer.csr"), cwd=folder)
        self.path("signer.ext", b"basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                b"extendedKeyUsage=codeSigning\n")
        openssl("x509", "-req", "-in", self.path("signer.csr"), "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
                "-days", "30", "-extfile", self.path("signer.ext"), "-out", self.path("signer.pem"), cwd=folder)
        return ca, self.path("signer.pem"), key

    def test_a_signed_program_verifies_with_the_authoritys_root_and_not_with_another(self):
        program = self.path("a.exe")
        self.path("a.c", b"#include <stdio.h>\nint main(void) { puts(\"signed\"); return 0; }\n")
        subprocess.run(["x86_64-w64-mingw32-gcc", "-o", program, self.path("a.c")], check=True)
        ca, signer, key = self.code_signer()
        server = self.serve()
        signed = self.path("signed.exe")
        sign = subprocess.run(["osslsigncode", "sign", "-certs", signer, "-key", key, "-ts", server.url,
                               "-in", program, "-out", signed], capture_output=True, timeout=WAIT)
        self.assertEqual(sign.returncode, 0, sign.stdout + sign.stderr)
        (entry,) = map(parse_access, server.access(1))
        self.assertEqual((entry.method, entry.path, entry.status), ("POST", "/", 200))
        # The token the server logged is the one in the signature.
        serial = int(entry.serial)
        body = serial.to_bytes(serial.bit_length() // 8 + 1, "big")
        self.assertIn(bytes([2, len(body)]) + body, read(signed))

        def verify(tsa_ca):
            proc = subprocess.run(["osslsigncode", "verify", "-CAfile", ca, "-TSA-CAfile", tsa_ca, "-in", signed],
                                  capture_output=True, timeout=WAIT)
            return proc.returncode, proc.stdout.decode()

        status, report = verify(PKI.root)
        self.assertEqual(status, 0, report)
        for line in ("The signature is timestamped: ", "Timestamp Server Signature verification: ok\n",
                     "Signature verification: ok\n"):
            self.assertIn(line, report)
        # osslsigncode 2.5 ends with status 0 either way; its report tells.
        _, report = verify(PKI.other_root())
        self.assertIn("Timestamp Server Signature verification: failed\n", report)


class Start(ServeTest):
    """Errors that stop the server before it listens: status 1 and one line."""

    def refused(self, args, message):
        r = run(["serve", *args], timeout=WAIT)
        self.assertEqual((r.status, r.out, r.err.decode()), (1, b"", f"Error: {message}\n"), args)

    def test_a_missing_authority_or_a_bad_address_is_named(self):
        authority = ["--tsa-key", KEY, "--tsa-cert", CHAIN]
        cases = [
            ([], "standard tokens need the authority's key and certificate: give --tsa-key and --tsa-cert "
                 "(or TESSALINE_TSA_KEY and TESSALINE_TSA_CERT)"),
            (["--tsa-key", KEY], "a time-stamping key needs its certificate: give --tsa-cert or TESSALINE_TSA_CERT"),
            (["--tsa-cert", CHAIN], "a time-stamping certificate needs its key: give --tsa-key or TESSALINE_TSA_KEY"),
            (["--listen", "0.0.0.0", *authority], "'0.0.0.0' is not ADDR:PORT: no port"),
            (["--listen", "1.2.3.4.5:80", *authority],
             "'1.2.3.4.5:80' is not ADDR:PORT: not an IPv4 address (an IPv6 one is written in brackets)"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.refused(args, message)

    def test_a_port_in_use_is_refused_whoever_holds_it(self):
        holder = socket.socket()
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        self.addCleanup(holder.close)
        server = self.serve()
        for port in (holder.getsockname()[1], server.port):
            with self.subTest(port=port):
                r = run(["serve", "--listen", f"127.0.0.1:{port}", "--tsa-key", KEY, "--tsa-cert", CHAIN],
                        timeout=WAIT)
                self.assertEqual(r.status, 1, r.err)
                self.assertTrue(r.err.decode().startswith(f"Error: cannot listen on 127.0.0.1:{port}: "), r.err)


if __name__ == "__main__":
    unittest.main()
