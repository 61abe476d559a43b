"""The time-stamp server under load: wrk against a server keeping tokens in a
file (no error, every token kept once, the serials consecutive, memory flat),
clients stamping while the server is killed (every reply they got is in the
store) or stopped (every answer begun is finished, the program ends with
status 0), two servers on one PostgreSQL database sharing its serials, and
the socket settings that keep answers and new connections from waiting.

The server runs on loopback with port 0 and says its port on its first line
of standard error. The PostgreSQL cases run against the private server
scripts/pg-test-cluster starts for the run; without one they are skipped."""
import ctypes
import http.client
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from harness import FolderTest, PROGRAM, on_windows_runner, sql, start
from pki import Pki, openssl
from test_store_postgres import NO_SERVER, PASSWORD, SERVER, drop_database, location, new_database, psql

FIRST_SERIAL = 100001
READY = re.compile(rb"serve: listening on http://127\.0\.0\.1:(\d+)/ as ")
# Under Wine a program starts, and answers, many times slower.
STARTUP_SECONDS = 60 if on_windows_runner() else 15
CLIENTS = 6
# How long clients stamp before the server is killed or stopped, at most.
STAMPING_SECONDS = 2.5
WANTED_REPLIES = 150
# Wine ends a Windows program on SIGTERM without telling it (status 143): its
# console handler hears only Ctrl+C, which Wine makes of SIGINT.
WINE_SIGTERM = "Wine ends the program on SIGTERM without a console event; SIGINT (Ctrl+C) is what it passes on"
# How a test stops the server when the signal is not what it is about.
STOP = signal.SIGINT if on_windows_runner() else signal.SIGTERM

_pki_folder = None
ROOT = KEY = CHAIN = QUERY = None


def setUpModule():
    global _pki_folder, ROOT, KEY, CHAIN, QUERY
    _pki_folder = tempfile.TemporaryDirectory()
    pki = Pki(_pki_folder.name)
    ROOT = pki.root
    KEY, CHAIN = pki.tsa(name="authority")
    document = os.path.join(_pki_folder.name, "document")
    with open(document, "wb") as f:
        f.write(b"stamped under load\n")
    QUERY = os.path.join(_pki_folder.name, "request.tsq")
    openssl("ts", "-query", "-data", document, "-sha256", "-cert", "-out", QUERY, cwd=_pki_folder.name)


def tearDownModule():
    _pki_folder.cleanup()


def query_der():
    with open(QUERY, "rb") as f:
        return f.read()


# --- DER, as much as it takes to find a reply's token and the token's serial.

def element(data, at):
    """(tag, start of contents, end) of the DER element at `at`."""
    tag, length = data[at], data[at + 1]
    at += 2
    if length & 0x80:
        count = length & 0x7F
        length = int.from_bytes(data[at:at + count], "big")
        at += count
    if at + length > len(data):
        raise ValueError("an element runs past the end")
    return tag, at, at + length


def elements(data, start, end):
    """The elements from `start` to `end`: (tag, where it starts, its contents' start, end)."""
    out = []
    while start < end:
        tag, inner, stop = element(data, start)
        out.append((tag, start, inner, stop))
        start = stop
    return out


def granted(reply):
    """The serial and the token (DER) of a TimeStampResp that grants one;
    ValueError for anything else: cut short, refused, not DER."""
    tag, start, end = element(reply, 0)
    if tag != 0x30 or end != len(reply):
        raise ValueError("not one DER SEQUENCE")
    parts = elements(reply, start, end)
    status_info = elements(reply, parts[0][2], parts[0][3])
    status = int.from_bytes(reply[status_info[0][2]:status_info[0][3]], "big")
    if status not in (0, 1) or len(parts) != 2:
        raise ValueError(f"status {status}: no token")
    token = reply[parts[1][1]:parts[1][3]]
    # ContentInfo { OID, [0] SignedData { version, digests, encapContentInfo { OID, [0] OCTET STRING TSTInfo } } }
    content = elements(token, *element(token, 0)[1:])
    signed = elements(token, *element(token, content[1][2])[1:])
    encapsulated = elements(token, signed[2][2], signed[2][3])
    _, inner, stop = element(token, encapsulated[1][2])
    tst_info = elements(token, *element(token, inner)[1:])
    serial = int.from_bytes(token[tst_info[3][2]:tst_info[3][3]], "big")
    return serial, token


# --- The server, and clients that stamp on it.

def descendants(pid):
    """`pid` and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(parent, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        found.append(todo.pop())
        todo += children.get(found[-1], [])
    return found


def resident_kib(pid):
    """The resident memory of the process that runs the program: the one
    started, or under Wine the process below it whose command line names the
    executable (Wine's preloader running it)."""
    name = os.path.basename(PROGRAM).encode()
    for candidate in descendants(pid):
        with open(f"/proc/{candidate}/cmdline", "rb") as f:
            if name in f.read():
                with open(f"/proc/{candidate}/status") as f:
                    return int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1))
    raise AssertionError(f"no process below {pid} runs {name!r}")


class Server:
    """One `serve` run on loopback, its standard error collected as it comes.
    Killed at the test's end if it is still running."""

    def __init__(self, test, store=None, options=()):
        args = ["serve", "--listen", "127.0.0.1:0", "--tsa-key", KEY, "--tsa-cert", CHAIN, *options]
        if store:
            args += ["--store", store]
        self.test = test
        self.proc = start(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        test.addCleanup(self.kill)
        self.lines = []
        self.first_line = threading.Event()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        if not self.first_line.wait(STARTUP_SECONDS):
            self.kill()
            test.fail(f"the server did not say where it listens within {STARTUP_SECONDS} s")
        ready = READY.match(self.lines[0]) if self.lines else None
        if ready is None:
            self.kill()
            test.fail(f"the server did not start: {b''.join(self.lines)!r}")
        self.port = int(ready.group(1))

    def _read(self):
        for line in self.proc.stderr:
            self.lines.append(line)
            self.first_line.set()
        self.first_line.set()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=30)
        self.reader.join(timeout=30)
        self.proc.stderr.close()

    def stop(self, how=STOP):
        """Signals the server and waits for it: its status and standard error."""
        self.proc.send_signal(how)
        try:
            status = self.proc.wait(timeout=STARTUP_SECONDS)
        except subprocess.TimeoutExpired:
            self.kill()
            self.test.fail(f"the server did not stop on {signal.Signals(how).name}")
        self.reader.join(timeout=30)
        err = b"".join(self.lines)
        self.test.assertNotIn(PASSWORD or b"\0no password\0", err, "the password was printed")
        return status, err

    def get(self, path):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            connection.request("GET", path)
            response = connection.getresponse()
            return response.status, response.read()
        finally:
            connection.close()

    def tokens_issued(self):
        """The count of tokens granted, once every other connection ended: a
        client that went away leaves its request answered on the server."""
        give_up = time.monotonic() + STARTUP_SECONDS
        while True:
            status, body = self.get("/metrics")
            self.test.assertEqual(status, 200)
            if re.search(rb"^tessaline_connections_open 1$", body, re.M) or time.monotonic() > give_up:
                return int(re.search(rb"^tessaline_tokens_issued_total (\d+)$", body, re.M).group(1))
            time.sleep(0.1)

    def logged_serials(self):
        """The serials of the answers the access log tells of."""
        return [int(m.group(1)) for m in re.finditer(rb"^\S+Z \S+ POST / 200 (\d+) ", b"".join(self.lines), re.M)]


def read_response(sock, pending):
    """One HTTP response from the socket: (status line, headers, body, bytes
    read past it) when it came whole, or (None, the bytes that came) when the
    connection ended first."""
    data = pending
    while b"\r\n\r\n" not in data:
        chunk = receive(sock)
        if not chunk:
            return None, data
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    status_line, *header_lines = head.split(b"\r\n")
    headers = {}
    for line in header_lines:
        name, value = line.split(b":", 1)
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get(b"content-length", b"0"))
    while len(rest) < length:
        chunk = receive(sock)
        if not chunk:
            return None, data
        data += chunk
        rest += chunk
    return (status_line, headers, rest[:length]), rest[length:]


def receive(sock):
    try:
        return sock.recv(65536)
    except ConnectionResetError:
        return b""


class Client(threading.Thread):
    """Stamps the query again and again over kept-alive connections, until
    told to stop or refused a connection. Keeps every whole response, the
    bytes of any response cut short, and what else went wrong."""

    def __init__(self, port, enough):
        super().__init__(daemon=True)
        self.port = port
        self.enough = enough
        self.responses = []
        self.cut = []
        self.faults = []
        self.refused = False
        self.sock = None
        body = query_der()
        self.request = (b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/timestamp-query\r\n"
                        b"Content-Length: %d\r\n\r\n" % len(body)) + body

    def run(self):
        give_up = time.monotonic() + 60
        while not self.enough.is_set() and time.monotonic() < give_up:
            try:
                sock = self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=30)
            except ConnectionRefusedError:
                self.refused = True
                return
            except OSError as e:
                self.faults.append(f"connecting: {e}")
                return
            with sock:
                pending = b""
                while not self.enough.is_set():
                    try:
                        sock.sendall(self.request)
                    except OSError:
                        break  # closed before the request went out
                    try:
                        response, pending = read_response(sock, pending)
                    except socket.timeout:
                        self.faults.append("no answer within 30 s")
                        return
                    if response is None:
                        if pending:
                            self.cut.append(pending)
                        break
                    self.responses.append(response)
                    if response[1].get(b"connection", b"").lower() == b"close":
                        break


def stamping(port_list, wanted=WANTED_REPLIES, seconds=STAMPING_SECONDS, clients=CLIENTS):
    """Clients started on the ports in turn, and the event that stops them;
    returns once they have `wanted` responses between them or `seconds` passed."""
    enough = threading.Event()
    crowd = [Client(port_list[i % len(port_list)], enough) for i in range(clients)]
    for client in crowd:
        client.start()
    until = time.monotonic() + seconds
    while time.monotonic() < until and sum(len(c.responses) for c in crowd) < wanted:
        time.sleep(0.05)
    return crowd, enough


def finished(crowd, enough=None):
    if enough is not None:
        enough.set()
    for client in crowd:
        client.join(timeout=90)
        if client.is_alive():
            raise AssertionError("a client is still waiting for an answer")


def finished_after_kill(crowd):
    """Waits for the clients of a killed server. Under Wine a connection of
    the killed program may stay open, held by Wine's server process (no
    answer will come on it): it is closed here, and its client's wait is not
    held against the program."""
    if on_windows_runner():
        for client in crowd:
            client.join(timeout=10)
            if client.is_alive() and client.sock is not None:
                client.sock.shutdown(socket.SHUT_RDWR)
        for client in crowd:
            client.join(timeout=60)
            client.faults = [f for f in client.faults if f != "no answer within 30 s"]
    finished(crowd)


class LoadTest(FolderTest):
    """A server with an authority, on a store the test names."""

    def assert_kill_loses_no_reply(self, store):
        """Clients stamp while the server is killed: every token one of them
        received is in the store."""
        server = Server(self, store)
        crowd, _ = stamping([server.port])
        server.proc.kill()
        server.proc.wait(timeout=30)
        finished_after_kill(crowd)
        tokens = self.granted_tokens(crowd)
        self.assertTrue(tokens, "no client got a reply before the kill")
        self.assertEqual([f for c in crowd for f in c.faults], [])
        self.assert_kept(tokens, store)

    def stored(self, store):
        """serial -> token DER of every standard token in the store."""
        if store.startswith("postgresql://"):
            rows = psql(self.db, "SELECT serial, encode(der, 'hex') FROM standard_tokens ORDER BY serial")
        else:
            rows = sql(store, "SELECT serial, hex(der) FROM standard_tokens ORDER BY serial")
        return {int(serial): bytes.fromhex(der) for serial, der in rows}

    def granted_tokens(self, crowd):
        """serial -> token of every whole response the clients got: each a
        200 with a timestamp-reply granting a token."""
        tokens = {}
        for client in crowd:
            for status_line, headers, body in client.responses:
                self.assertEqual((status_line, headers.get(b"content-type")),
                                 (b"HTTP/1.1 200 OK", b"application/timestamp-reply"))
                serial, token = granted(body)
                self.assertFalse(serial in tokens, f"serial {serial} in two replies")
                tokens[serial] = token
        return tokens

    def assert_kept(self, tokens, store):
        """Every token a client got is in the store as it was sent, and the
        store's serials run from the first without a gap."""
        kept = self.stored(store)
        self.assertEqual(sorted(kept), list(range(FIRST_SERIAL, FIRST_SERIAL + len(kept))))
        missing = sorted(serial for serial, token in tokens.items() if kept.get(serial) != token)
        self.assertEqual(missing, [], "replies whose tokens the store does not hold")
        return kept

    def openssl_checks(self, token):
        path = self.path("token.der", token)
        proc = subprocess.run(["openssl", "ts", "-verify", "-token_in", "-in", path, "-queryfile", QUERY,
                               "-CAfile", ROOT, "-untrusted", CHAIN], capture_output=True)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)


class Wrk(LoadTest):
    def wrk(self, port, seconds):
        """wrk POSTing the query for `seconds` on 32 connections; how many
        responses it counted. Socket errors and answers other than 2xx fail."""
        script = self.path("post.lua", b"""
local f = assert(io.open(os.getenv("TESSALINE_QUERY"), "rb"))
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/timestamp-query"
""")
        proc = subprocess.run(["wrk", "-t2", "-c32", f"-d{seconds}s", "--timeout", "30s", "-s", script,
                               f"http://127.0.0.1:{port}/"], capture_output=True, text=True, timeout=seconds + 60,
                              env={**os.environ, "TESSALINE_QUERY": QUERY})
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertNotIn("Socket errors", proc.stdout)
        self.assertNotIn("Non-2xx", proc.stdout)
        return int(re.search(r"(\d+) requests in ", proc.stdout).group(1))

    def test_wrk_on_a_file_store_every_token_kept_once_in_order_and_memory_flat(self):
        store = self.path("evidence.db")
        server = Server(self, store)
        counted = self.wrk(server.port, 2)
        warm = resident_kib(server.proc.pid)
        counted += self.wrk(server.port, 4)
        after = resident_kib(server.proc.pid)
        sys.stderr.write(f"\n  serve under wrk: {counted} responses; resident {warm} KiB after 2 s, "
                         f"{after} KiB after 4 s more ({(after - warm) * 100 / warm:+.1f}%)\n")
        issued = server.tokens_issued()
        # wrk stops counting at its deadline; answers then on their way still count on the server.
        self.assertGreaterEqual(issued, counted)
        status, _ = server.stop()
        self.assertEqual(status, 0)
        kept = self.assert_kept({}, store)
        self.assertEqual(len(kept), issued)
        self.assertEqual(sorted(server.logged_serials()), sorted(kept))
        self.openssl_checks(kept[max(kept)])
        self.assertLess(after, warm * 1.2, "resident memory grew by a fifth or more")


class StoppedUnderLoad(LoadTest):
    def test_killed_every_reply_a_client_got_is_in_the_file(self):
        self.assert_kill_loses_no_reply(self.path("evidence.db"))

    def test_stopped_every_answer_begun_is_finished_and_kept(self):
        cases = [(signal.SIGTERM, "evidence.db"), (signal.SIGINT, "evidence.db"), (signal.SIGINT, None)]
        for how, store_name in cases:
            with self.subTest(signal=how.name, store=store_name):
                if how == signal.SIGTERM and on_windows_runner():
                    self.skipTest(WINE_SIGTERM)
                store = self.path(f"{how.name}-{store_name}") if store_name else None
                server = Server(self, store)
                crowd, _ = stamping([server.port])
                status, err = server.stop(how)
                finished(crowd)
                self.assertEqual(status, 0, err[-2000:])
                self.assertTrue(err.endswith(b"serve: stopped\n"), err[-2000:])
                # Every connection ended between answers: none cut one short.
                self.assertEqual([bytes(c[:200]) for client in crowd for c in client.cut], [])
                self.assertEqual([f for c in crowd for f in c.faults], [])
                self.assertTrue(all(c.refused for c in crowd), "a client went on stamping after the stop")
                tokens = self.granted_tokens(crowd)
                self.assertTrue(tokens, "no client got a reply before the stop")
                self.assertEqual(sorted(server.logged_serials()), sorted(tokens) if not store else
                                 sorted(self.stored(store)))
                if store:
                    self.assert_kept(tokens, store)
                self.openssl_checks(tokens[max(tokens)])


def socket_option(pid, local_port, peer_port, level, option):
    """An option of the socket of a process's TCP connection from
    `local_port` to `peer_port` on 127.0.0.1, read through a copy of the
    socket taken from the process (pidfd_getfd, Linux 5.6 or later)."""
    inode = None
    with open("/proc/net/tcp") as f:
        for row in f.readlines()[1:]:
            fields = row.split()
            if fields[1] == f"0100007F:{local_port:04X}" and fields[2] == f"0100007F:{peer_port:04X}":
                inode = fields[9]
    if inode is None:
        raise AssertionError(f"no connection from port {local_port} to {peer_port}")
    libc = ctypes.CDLL(None, use_errno=True)
    # Under Wine the socket is held by Wine's server process, not below the program.
    everyone = [int(entry) for entry in os.listdir("/proc") if entry.isdigit()]
    for candidate in descendants(pid) + everyone:
        try:
            fds = os.listdir(f"/proc/{candidate}/fd")
        except OSError:
            continue
        for fd in fds:
            try:
                if os.readlink(f"/proc/{candidate}/fd/{fd}") != f"socket:[{inode}]":
                    continue
            except OSError:
                continue
            pidfd = libc.syscall(434, candidate, 0)  # pidfd_open
            if pidfd < 0:
                raise OSError(ctypes.get_errno(), "pidfd_open")
            try:
                copy = libc.syscall(438, pidfd, int(fd), 0)  # pidfd_getfd
                if copy < 0:
                    raise OSError(ctypes.get_errno(), "pidfd_getfd")
            finally:
                os.close(pidfd)
            with socket.socket(fileno=copy) as sock:
                return sock.getsockopt(level, option)
    raise AssertionError(f"no process holds the connection from port {local_port}")


class Connections(LoadTest):
    def test_answers_go_out_without_waiting_for_the_clients_acknowledgement(self):
        # An answer is written in two parts: with Nagle's algorithm on, the
        # second waits for the client to acknowledge the first, which a client
        # delays up to 40 ms, on every request of a kept-alive connection.
        server = Server(self)
        with socket.create_connection(("127.0.0.1", server.port), timeout=30) as sock:
            body = query_der()
            sock.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/timestamp-query\r\n"
                         b"Content-Length: %d\r\n\r\n" % len(body) + body)
            response, _ = read_response(sock, b"")
            self.assertEqual(response[0], b"HTTP/1.1 200 OK")
            no_delay = socket_option(server.proc.pid, server.port, sock.getsockname()[1], socket.IPPROTO_TCP,
                                     socket.TCP_NODELAY)
        self.assertNotEqual(no_delay, 0, "Nagle's algorithm is on for the server's connections")
        self.assertEqual(server.stop()[0], 0)

    def test_the_listener_queues_a_burst_of_new_connections(self):
        # A connection the system's queue has no room for is dropped, and its
        # client tries again only after a second or more: a burst of clients
        # reconnecting at once must find room.
        connections = 128
        server = Server(self, options=["--connections", str(connections)])
        listing = subprocess.run(["ss", "-Hltn", f"sport = :{server.port}"], capture_output=True, text=True,
                                 check=True).stdout.split()
        with open("/proc/sys/net/core/somaxconn") as f:
            allowed = int(f.read())
        self.assertEqual(listing[0], "LISTEN", listing)
        self.assertGreaterEqual(int(listing[2]), min(connections, allowed), "the listen queue's length")
        self.assertEqual(server.stop()[0], 0)


@unittest.skipUnless(SERVER, NO_SERVER)
class OnPostgres(LoadTest):
    def setUp(self):
        super().setUp()
        self.db = new_database()
        self.addCleanup(drop_database, self.db)
        self.store = location(self.db)

    def test_killed_every_reply_a_client_got_is_in_the_database(self):
        self.assert_kill_loses_no_reply(self.store)

    def test_two_servers_on_one_database_share_its_serials(self):
        first = Server(self, self.store)
        second = Server(self, self.store)
        crowd, enough = stamping([first.port, second.port], wanted=2 * WANTED_REPLIES)
        finished(crowd, enough)
        issued = first.tokens_issued() + second.tokens_issued()
        for server in (first, second):
            status, err = server.stop()
            self.assertEqual(status, 0, err[-2000:])
        self.assertEqual([f for c in crowd for f in c.faults] + [c for client in crowd for c in client.cut], [])
        tokens = self.granted_tokens(crowd)
        self.assertTrue(all(c.responses for c in crowd), "a client got no reply")
        kept = self.assert_kept(tokens, self.store)
        self.assertEqual(len(kept), issued)
        logged = first.logged_serials() + second.logged_serials()
        self.assertEqual(sorted(logged), sorted(kept))
        self.assertEqual(set(tokens), set(kept))


if __name__ == "__main__":
    unittest.main()
