"""A real NTP server for the whole-binary tests of the server's clock check:
Debian's chronyd on 127.0.0.1 at a free high port, serving the machine's own
clock (stratum 8, as a local reference) and never changing it.

    with NtpServer() as ntp:
        run(["serve", "--ntp", ntp.address, ...], frozen="...")  # our clock faked
        ntp.query()  # (offset_s, delay_s) of the caller's clock, as a probe

chronyd is started without the caller's LD_PRELOAD and FAKETIME, so that
a test faking the program's clock never fakes the server's. Starting waits
until chronyd answers an SNTP query; leaving stops it. Raises
NtpServerUnavailable when chronyd is missing or never answers (the tests
then skip, saying so).

    python3 tests/ntp_server.py     # checks itself: starts one, asks it once
"""
import os
import pwd
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time

# Seconds from 1900 (NTP's epoch) to 1970.
NTP_EPOCH_OFFSET = 2208988800
# The environment a faked clock comes through; chronyd gets none of it.
FAKING_VARIABLES = ("LD_PRELOAD", "FAKETIME", "FAKETIME_NO_CACHE", "FAKETIME_DONT_FAKE_MONOTONIC", "NO_FAKE_STAT")


class NtpServerUnavailable(Exception):
    pass


def _ntp_time(seconds):
    whole = int(seconds)
    return ((whole + NTP_EPOCH_OFFSET) % (1 << 32)) << 32 | int((seconds - whole) * (1 << 32))


def _seconds(ntp):
    return (ntp >> 32) - NTP_EPOCH_OFFSET + (ntp & 0xFFFFFFFF) / (1 << 32)


def query(host, port, timeout=1.0):
    """One SNTP exchange from this process's clock: (offset_s, delay_s),
    the offset being how far the server is ahead of us. Raises OSError (or
    socket.timeout) when nothing usable answers."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.connect((host, port))
        t1 = time.time()
        # Random bits below the microsecond, so that the echo proves the answer ours.
        transmit = _ntp_time(t1) ^ int.from_bytes(os.urandom(1), "big")
        s.send(bytes([0x23]) + bytes(39) + struct.pack("!Q", transmit))
        deadline = time.monotonic() + timeout
        while True:
            s.settimeout(max(deadline - time.monotonic(), 0.001))
            answer = s.recv(512)
            t4 = time.time()
            if len(answer) < 48 or answer[0] & 7 != 4 or struct.unpack("!Q", answer[24:32])[0] != transmit:
                continue
            leap, stratum = answer[0] >> 6, answer[1]
            if leap == 3 or not 1 <= stratum <= 15:
                raise OSError(f"NTP server {host}:{port} is not synchronised (leap {leap}, stratum {stratum})")
            t2 = _seconds(struct.unpack("!Q", answer[32:40])[0])
            t3 = _seconds(struct.unpack("!Q", answer[40:48])[0])
            return ((t2 - t1) + (t3 - t4)) / 2, (t4 - t1) - (t3 - t2)


def _free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# scripts/setup --test unpacks Debian's chrony here, without making it the
# machine's time service.
UNPACKED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "deps", "chrony", "usr", "sbin",
                        "chronyd")


def chronyd_path():
    if os.access(UNPACKED, os.X_OK):
        return UNPACKED
    return shutil.which("chronyd") or next(
        (p for p in ("/usr/sbin/chronyd", "/sbin/chronyd") if os.access(p, os.X_OK)), None)


class NtpServer:
    """chronyd on 127.0.0.1 for the life of a `with` block; `address` is
    its "127.0.0.1:PORT", as --ntp takes it."""

    host = "127.0.0.1"

    def __init__(self, start_timeout=15.0):
        self.start_timeout = start_timeout
        self.port = None
        self._process = None
        self._folder = None

    @property
    def address(self):
        return f"{self.host}:{self.port}"

    def query(self, timeout=1.0):
        return query(self.host, self.port, timeout)

    def __enter__(self):
        chronyd = chronyd_path()
        if chronyd is None:
            raise NtpServerUnavailable("no chronyd (Debian's chrony package; scripts/setup --test installs it)")
        self._folder = tempfile.mkdtemp(prefix="tessaline-ntp-")
        problem = ""
        # A port found free may be taken before chronyd binds it: then again.
        for _ in range(3):
            problem = self._start(chronyd, _free_udp_port())
            if not problem:
                return self
        shutil.rmtree(self._folder, ignore_errors=True)
        raise NtpServerUnavailable(problem)

    def __exit__(self, *_):
        self._stop()
        shutil.rmtree(self._folder, ignore_errors=True)
        return False

    def _start(self, chronyd, port):
        """Starts chronyd on the port and waits until it answers; "" or why not."""
        self.port = port
        conf = os.path.join(self._folder, "chrony.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(f"port {port}\n"
                    f"bindaddress {self.host}\n"
                    "local stratum 8\n"   # serves its clock as a reference of its own
                    f"allow {self.host}\n"
                    "cmdport 0\n"         # no control socket, nothing of the machine's chronyc
                    f"pidfile {os.path.join(self._folder, 'chronyd.pid')}\n")
        # -x: never touches the system's clock; -d: in the foreground, its log
        # on standard error. It keeps the user it is started as: root keeps
        # root (so it can write in this folder), anyone else is allowed to run
        # it (-U) as themselves.
        user = ["-u", "root"] if os.geteuid() == 0 else ["-U", "-u", _user_name()]
        env = {k: v for k, v in os.environ.items() if k not in FAKING_VARIABLES}
        self._log = open(os.path.join(self._folder, "chronyd.log"), "w+b")
        self._process = subprocess.Popen([chronyd, "-x", "-d", *user, "-f", conf], env=env,
                                         stdin=subprocess.DEVNULL, stdout=self._log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + self.start_timeout
        last = "it never answered"
        while time.monotonic() < deadline:
            if self._process.poll() is not None:
                last = f"it ended with status {self._process.returncode}"
                break
            try:
                self.query(timeout=0.2)
                return ""
            except OSError as e:
                last = f"it did not answer ({e})"
            time.sleep(0.05)
        self._stop()
        return f"chronyd on {self.address} could not be started: {last}; its log: {self._log_text()!r}"

    def _log_text(self):
        self._log.seek(0)
        return self._log.read().decode("utf-8", "replace").strip()

    def _stop(self):
        if self._process is not None:
            if self._process.poll() is None:
                self._process.send_signal(signal.SIGTERM)
                try:
                    self._process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    self._process.kill()
                    self._process.wait()
            self._process = None
        if getattr(self, "_log", None) is not None:
            self._log.close()
            self._log = None


def _user_name():
    return pwd.getpwuid(os.geteuid()).pw_name


if __name__ == "__main__":
    with NtpServer() as server:
        offset, delay = server.query()
        print(f"chronyd on {server.address} answers: it is {offset * 1000:+.1f} ms ahead of this process's "
              f"clock (round trip {delay * 1000:.1f} ms)")
        # Unfaked, the probe and the server read the same clock.
        assert abs(offset) < 0.5 or "FAKETIME" in os.environ, offset
    try:
        server.query(timeout=0.5)
    except OSError:
        print("stopped: it no longer answers")
    else:
        raise AssertionError("chronyd still answers after the block")
