"""Runs the program under test and captures its bytes; what the test
classes share (a fresh folder, runs on a store, records changed member by
member, requests to the bridge).

The program comes from --program (or TESSALINE_PROGRAM); a runner such as
"wine" may be put in front of it with --runner (or TESSALINE_RUNNER), so the
same tests drive the Linux binary and the Windows executable. The program
built for the other platform, when there is one to run directly, comes from
--peer (or TESSALINE_PEER_PROGRAM).
"""
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

PROGRAM = os.environ.get("TESSALINE_PROGRAM", "")
RUNNER = shlex.split(os.environ.get("TESSALINE_RUNNER", ""))
PEER = os.environ.get("TESSALINE_PEER_PROGRAM", "")

# 2026-01-01T00:00:00Z, the frozen time of every clock-dependent test.
FROZEN = "2026-01-01 00:00:00"
FROZEN_EPOCH = 1767225600

LABEL_VARIABLES = ("TESSALINE_NOTARY_ROOT_LABEL", "TESSALINE_TSA_ROOT_LABEL")


def as_shown(text):
    """Help or usage text with the program's name as the usage line shows it:
    the last component of the path it was started by, ".exe" and all."""
    return text.replace("Usage: tessaline-notary", "Usage: " + os.path.basename(PROGRAM))


def on_windows_runner():
    return bool(RUNNER) or PROGRAM.endswith(".exe")


@dataclass
class Run:
    status: int
    out: bytes
    err: bytes

    @property
    def text(self):
        return self.out.decode("utf-8")


def base_env(labels=None):
    env = {k: v for k, v in os.environ.items() if k not in LABEL_VARIABLES}
    if labels:
        env.update(labels)
    return env


def _libfaketime():
    """libfaketime itself: preloaded directly, not through the faketime
    wrapper, whose named semaphores outlive a killed run and make a later
    run with the same process number fail."""
    for folder in ("/usr/lib/x86_64-linux-gnu/faketime", "/usr/lib/faketime", "/usr/local/lib/faketime"):
        path = os.path.join(folder, "libfaketime.so.1")
        if os.path.exists(path):
            return path
    return None


def command(args, frozen=False):
    """The command line of a run; `frozen` stands the clock still at FROZEN,
    or at the time it gives ("YYYY-MM-DD HH:MM:SS", UTC)."""
    cmd = RUNNER + [PROGRAM] + list(args)
    if frozen:
        at = FROZEN if frozen is True else frozen
        library = _libfaketime()
        if library is None:
            cmd = ["faketime", "-f", at] + cmd  # -f: frozen, not starting at the time
        else:
            # An absolute FAKETIME without "@" stands still at that time.
            cmd = ["env", "LD_PRELOAD=" + library, "FAKETIME=" + at] + cmd
    return cmd


def run_env(frozen=False, labels=None, env_extra=None):
    env = base_env(labels)
    env["TZ"] = "UTC"
    if frozen:
        # Wine would rebuild its prefix if file times were faked too.
        env["NO_FAKE_STAT"] = "1"
    if env_extra:
        env.update(env_extra)
    return env


def run(args, frozen=False, labels=None, stdin=b"", env_extra=None, stdout=None, timeout=120, program=None):
    """Runs the program under test, or with `program` another one as it is."""
    for attempt in (1, 2):
        proc = subprocess.run(
            [program, *args] if program else command(args, frozen),
            input=stdin,
            stdout=subprocess.PIPE if stdout is None else stdout,
            stderr=subprocess.PIPE,
            env=run_env(frozen, labels, env_extra),
            timeout=timeout,
        )
        if attempt == 2 or not _lost_to_the_emulator(proc, program):
            break
        sys.stderr.write(f"harness: Wine ended {args!r} with status 1 and wrote nothing; running it once more\n")
    return Run(proc.returncode, proc.stdout or b"", proc.stderr)


def _lost_to_the_emulator(proc, program):
    """Whether a run under Wine ended as Wine ends a process it could not
    run (status 1 and no byte written), which happens rarely and at random
    late in a long session. The program itself never ends with status 1
    without saying why on standard error."""
    return bool(RUNNER) and program is None and proc.returncode == 1 and not proc.stdout and not proc.stderr


def start(args, labels=None, env_extra=None, **popen):
    """The program started and left running (a Popen), for tests that talk to
    it or kill it. Never under faketime, which would stand between the test
    and the program's process."""
    return subprocess.Popen(command(args), env=run_env(False, labels, env_extra), **popen)


def run_together(arg_lists, workers, **options):
    """Runs the program once per argument list, `workers` runs at a time;
    their Runs in the order of the lists."""
    with ThreadPoolExecutor(workers) as pool:
        return list(pool.map(lambda args: run(args, **options), arg_lists))


_KEY_WARNING = re.compile(rb"warning: this (?:record|check) used the built-in development key[^\n]*\n")


def without_key_warnings(err):
    """Standard error without the warnings that a record was made or checked
    with a development key, for tests about something else."""
    return _KEY_WARNING.sub(b"", err)


def sql(path, statements):
    """Runs SQL on a store with the sqlite3 shell, as someone editing it by
    hand would (waiting up to 5 s for a writer); the rows it printed, each a
    list of fields."""
    proc = subprocess.run(["sqlite3", "-batch", "-cmd", ".timeout 5000", path, statements],
                          capture_output=True, check=True)
    return [line.split("|") for line in proc.stdout.decode().splitlines()]


def bridge_line(id, method, text):
    """A request line: ("sign" | "timestamp", by the method or as a tool) for text."""
    names = {"sign": ("notary/sign", "notary_sign", "document"), "timestamp": ("notary/timestamp", "notary_timestamp", "payload")}
    plain, tool, argument = names[method.split(" ")[0]]
    if method.endswith(" tool"):
        request = {"jsonrpc": "2.0", "id": id, "method": "tools/call", "params": {"name": tool, "arguments": {argument: text}}}
    else:
        request = {"jsonrpc": "2.0", "id": id, "method": plain, "params": {argument: text}}
    return json.dumps(request).encode() + b"\n"


def changed(record, path, value):
    """A copy of a record (parsed JSON) with the member at `path`, a list of names, set to `value`."""
    copy = json.loads(json.dumps(record))
    target = copy
    for key in path[:-1]:
        target = target[key]
    target[path[-1]] = value
    return copy


def tampered(value):
    """A member's value changed as little as its kind allows: a flag turned, a
    number one more, a text's first character replaced."""
    if isinstance(value, bool):
        return not value
    if isinstance(value, int):
        return value + 1
    return ("0" if value[0] != "0" else "1") + value[1:]


class FolderTest(unittest.TestCase):
    """A fresh folder for each test, removed at its end."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name, content=None, mode=None):
        """The path of `name` in the folder; the file written with `content`, and given `mode`, when they are given."""
        p = os.path.join(self.dir.name, name)
        if content is not None:
            with open(p, "wb") as f:
                f.write(content)
        if mode is not None:
            os.chmod(p, mode)
        return p


class DocumentTest(FolderTest):
    """Records checked with verify against self.document, a file the subclass's setUp writes."""

    def verify(self, record, *extra, document=None, text=None, labels=None, program=None):
        """verify of `record`, kept as record.json, against the file `document`
        (self.document unless given) or the document `text`, with `extra`
        arguments."""
        path = self.path("record.json", json.dumps(record).encode())
        against = ("--document", text) if text is not None else ("--file", document or self.document)
        return run(["verify", "--record", path, *against, *extra], labels=labels, program=program)


class StoreTest(FolderTest):
    """Runs on a store, self.store (a file in the folder unless the subclass's
    setUp names another), under the frozen clock."""

    def setUp(self):
        super().setUp()
        self.store = self.path("evidence.db")

    def checked(self, r):
        """A run's result, once it passed what every run of the test must (nothing here)."""
        return r

    def on_store(self, *args, store=None, frozen=True, **options):
        return self.checked(run(["--store", store or self.store, *args], frozen=frozen, **options))

    def ok(self, *args, **options):
        """The report of a run that must succeed."""
        r = self.on_store(*args, **options)
        self.assertEqual((r.status, without_key_warnings(r.err).decode()), (0, ""), args)
        return r.text

    def fails(self, args, message, store=None):
        """Checks a run that must fail with `Error: message`."""
        r = self.on_store(*args, store=store)
        self.assertEqual((r.status, r.out, r.err.decode()), (1, b"", f"Error: {message}\n"), args)

    def record(self, command, text, store):
        """The file of the JSON record `command` makes of `text` on `store`, or with no store when it is None."""
        option = "-d" if command == "sign" else "-p"
        args = [command, "--json", option, text]
        r = self.checked(run(["--store", store, *args] if store else args, frozen=True))
        self.assertEqual(r.status, 0, r.err)
        return self.path(f"{command}-{text}-{len(os.listdir(self.dir.name))}.json", r.out)

    def verify(self, record, text, store=None):
        """verify of a record file against the document `text`, on the store: its status and report."""
        r = self.on_store("verify", "--record", record, "-d", text, store=store)
        return r.status, r.text
