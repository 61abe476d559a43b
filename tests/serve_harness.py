"""The time-stamp server as the whole-binary tests drive it: a `serve` run on
a free loopback port whose standard error is collected line by line, and a
client's raw HTTP/1.1 connection for what curl will not send.

    server = Server(["--tsa-key", key, "--tsa-cert", chain])
    server.port                  # read from its first line
    server.access(2)             # the first two access-log lines, waited for
    server.stop()                # SIGTERM (SIGINT under Wine): its status and every line

Every wait is bounded by WAIT seconds; a server that does not start or stop
in time is killed, never left running.
"""
import re
import signal
import socket
import subprocess
import threading
import time
from dataclasses import dataclass

from harness import on_windows_runner, start

# The longest any step may take, Wine's start included.
WAIT = 60

# Wine ends a process on SIGTERM without telling the program; SIGINT reaches
# it as Ctrl+C, the event a Windows console program stops on.
STOP_SIGNAL = signal.SIGINT if on_windows_runner() else signal.SIGTERM

QUERY_TYPE = b"application/timestamp-query"

# time, peer, method, path, status, serial, body bytes, microseconds
ACCESS_LINE = re.compile(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})Z (127\.0\.0\.1:\d+) (\S+) (\S+) (\d{3}) (\S+) "
                         r"(\d+) (\d+)\n")


@dataclass
class Access:
    time: str
    peer: str
    method: str
    path: str
    status: int
    serial: str
    bytes: int
    microseconds: int


def parse_access(line):
    """An access-log line's fields, or None when the line is not one."""
    m = ACCESS_LINE.fullmatch(line)
    if m is None:
        return None
    time_, peer, method, path, status, serial, size, took = m.groups()
    return Access(time_, peer, method, path, int(status), serial, int(size), int(took))


class Server:
    """One `serve` run listening on 127.0.0.1, any free port."""

    def __init__(self, args, env_extra=None):
        self.proc = start(["serve", "--listen", "127.0.0.1:0", *args], env_extra=env_extra, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = []  # standard error, raw lines
        self._changed = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.status = None
        try:
            # Its first lines: the clock check's, when there is one, then
            # where it listens.
            listening = re.compile(rb"serve: listening on http://127\.0\.0\.1:(\d+)/ as .*\n")
            started = lambda: next((m for m in map(listening.fullmatch, self.lines[:2]) if m), None)
            self._wait(lambda: started() or len(self.lines) >= 2 or self.proc.poll() is not None, "listening line")
            m = started()
            if m is None:
                raise AssertionError(f"serve did not start: {b''.join(self.lines)!r}")
            self.port = int(m.group(1))
        except BaseException:
            self.kill()
            raise

    def _read(self):
        for line in self.proc.stderr:
            with self._changed:
                self.lines.append(line)
                self._changed.notify_all()
        with self._changed:
            self._changed.notify_all()

    def _wait(self, ready, what):
        with self._changed:
            if not self._changed.wait_for(ready, timeout=WAIT):
                raise AssertionError(f"serve gave no {what} within {WAIT} s: {b''.join(self.lines)!r}")
        return self.lines

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/"

    def access(self, count):
        """The first `count` access-log lines (text), waited for: a request's
        line is written once its answer is."""
        def lines():
            return [line for line in self.lines[1:] if not line.startswith(b"serve: ")]
        self._wait(lambda: len(lines()) >= count or self.proc.poll() is not None, f"{count} access lines")
        return [line.decode("ascii", "backslashreplace") for line in lines()[:count]]

    def access_of(self, peer):
        """The access-log lines of one client's connection, once there is one."""
        def entries():
            return [e for e in map(parse_access, (l.decode("ascii", "replace") for l in self.lines[1:]))
                    if e and e.peer == peer]
        self._wait(lambda: entries() or self.proc.poll() is not None, f"access line of {peer}")
        return entries()

    def stop(self):
        """Asks it to stop as an operator would; its status and every line of
        standard error. Killed when it does not stop in time."""
        if self.status is None:
            self.proc.send_signal(STOP_SIGNAL)
            try:
                self.status = self.proc.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                self.kill()
                raise AssertionError(f"serve did not stop within {WAIT} s")
            self._reader.join(WAIT)
            self.out = self.proc.stdout.read()
            self.proc.stdout.close()
            self.proc.stderr.close()
        return self.status, self.lines

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.status = self.proc.wait()
        self._reader.join(WAIT)
        for stream in (self.proc.stdout, self.proc.stderr):
            stream.close()


def http(method, path, body=None, content_type=QUERY_TYPE, headers=b""):
    """A request's bytes: `path` and `headers` as bytes, sent as they are;
    with a body, its type and length."""
    head = method.encode() + b" " + path + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers
    if body is None:
        return head + b"\r\n"
    return head + b"Content-Type: %s\r\nContent-Length: %d\r\n\r\n" % (content_type, len(body)) + body


@dataclass
class Answer:
    status: int
    headers: dict  # names in lower case
    body: bytes


class Connection:
    """A client's connection to the server, reading whole answers."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        self.buffer = b""

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.sock.close()

    @property
    def peer(self):
        """This end's address as the server's log shows it."""
        host, port = self.sock.getsockname()[:2]
        return f"{host}:{port}"

    def send(self, data):
        self.sock.sendall(data)

    def _more(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError(f"the server closed the connection; unread: {self.buffer!r}")
        self.buffer += chunk

    def answer(self, bodiless=False):
        """The next answer; `bodiless` for one to HEAD, whose Content-Length
        is the GET's."""
        while b"\r\n\r\n" not in self.buffer:
            self._more()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        status_line, *fields = head.decode("latin-1").split("\r\n")
        headers = {}
        for field in fields:
            name, _, value = field.partition(":")
            name = name.strip().lower()
            if name in headers:
                raise AssertionError(f"{name} twice in the answer: {head!r}")
            headers[name] = value.strip()
        length = 0 if bodiless else int(headers.get("content-length", "0"))
        while len(self.buffer) < length:
            self._more()
        body, self.buffer = self.buffer[:length], self.buffer[length:]
        return Answer(int(status_line.split(" ")[1]), headers, body)

    def exchange(self, data):
        self.send(data)
        return self.answer(bodiless=data.startswith(b"HEAD "))

    def closed_by_server(self, within=WAIT):
        """Whether the server closes the connection within `within` seconds
        with nothing more sent."""
        self.sock.settimeout(within)
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False
        finally:
            self.sock.settimeout(WAIT)


class SlowClient(threading.Thread):
    """Sends a request line that never ends, one byte every `pace` seconds,
    until the server answers or closes the connection (or WAIT passes)."""

    def __init__(self, port, pace=0.3):
        super().__init__(daemon=True)
        self.conn = Connection(port)
        self.peer = self.conn.peer
        self.pace = pace
        self.sent = 0
        self.reply = b""  # what the server sent
        self.cut = False  # the server closed the connection
        self.started_sending = threading.Event()

    def run(self):
        data = b"GET /" + b"a" * 100000
        deadline = time.monotonic() + WAIT
        self.conn.sock.settimeout(self.pace)
        try:
            while time.monotonic() < deadline:
                if not self.reply:
                    self.conn.send(data[self.sent:self.sent + 1])
                    self.sent += 1
                    self.started_sending.set()
                try:
                    chunk = self.conn.sock.recv(65536)
                except socket.timeout:
                    continue
                if not chunk:
                    self.cut = True
                    return
                self.reply += chunk
        except OSError:  # reset or broken pipe: cut as well
            self.cut = True
        finally:
            self.started_sending.set()
            self.conn.sock.close()
