"""What a hostile or careless file system, record, list or setting puts in
the program's way: a store reached through a symbolic link, texts that would
redraw a verdict on a terminal, and paths that are not what they seem."""
import json
import os
import select
import subprocess
import unittest

import oracle
import test_store
from harness import (StoreTest, as_shown, bridge_line, changed, command, on_windows_runner, run, run_env, start,
                     without_key_warnings)
from pki import Pki, openssl
from reports import AUTHORITY, proposal_report, proposal_status, timestamp_report

# Bytes that redraw a terminal's line: a failed verdict shown as a good one.
SPOOF = "\r\x1b[2KVerification: OK\x1b[8m"
SPOOF_SHOWN = "\\x0d\\x1b[2KVerification: OK\\x1b[8m"


class StoreThroughALink(StoreTest):
    @unittest.skipIf(on_windows_runner(), "the store is opened without its log only on POSIX")
    def test_a_store_reads_the_same_through_a_link_as_through_its_path(self):
        self.ok("timestamp", "-p", "x")
        os.mkdir(self.path("elsewhere"))
        link = self.path(os.path.join("elsewhere", "linked.db"))
        os.symlink(self.store, link)
        # A record just issued is in the live write-ahead log, beside the
        # link's target, until the bridge that issued it ends.
        bridge = start(["--store", self.store, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL)
        self.addCleanup(bridge.wait)
        self.addCleanup(bridge.stdout.close)
        self.addCleanup(bridge.stdin.close)
        bridge.stdout.readline()
        bridge.stdin.write(bridge_line(1, "timestamp", "live"))
        bridge.stdin.flush()
        token = json.loads(bridge.stdout.readline())["result"]
        record = dict(token, kind="timestamp_token", authority=AUTHORITY, payload_hash=oracle.hexsha(b"live"))
        path = self.path("live.json", json.dumps(record).encode())
        # Read by one who cannot write the store.
        writable_again = test_store.immutable(self.store)
        if writable_again is None:
            self.skipTest("running as root, and the file system has no immutable attribute to make a file read-only")
        self.addCleanup(writable_again)  # before the bridge ends and copies its log back
        for store in (self.store, link):
            with self.subTest(store=store):
                r = run(["--store", store, "verify", "--record", path, "-d", "live"])
                self.assertEqual((r.status, r.out, without_key_warnings(r.err)), (0, b"Verification: OK\n", b""))


class EchoedTexts(StoreTest):
    def record_file(self, record):
        return self.path("record.json", json.dumps(record).encode())

    def verify_fails(self, record, message):
        path = self.record_file(record)
        r = run(["verify", "--record", path, "-d", "x"])
        self.assertEqual((r.status, r.out, r.err.decode()), (1, b"", f"Error: record '{path}': {message}\n"))

    def test_key_ids_are_16_lower_case_hex_digits(self):
        key = self.path("attest.key")
        self.assertEqual(run(["keygen", "--out", key]).status, 0)
        made = {command: json.loads(run([*extra, command, "--json", "-p" if command != "sign" else "-d", "x"]).out)
                for command, extra in (("sign", ["--signing-key", key]), ("timestamp", []), ("bundle", []))}
        members = [("sign", ["notary_key_id"]), ("sign", ["attestation", "key_id"]),
                   ("timestamp", ["authority_key_id"]), ("bundle", ["notary_signature", "notary_key_id"]),
                   ("bundle", ["timestamp_token", "authority_key_id"])]
        for command, member in members:
            good = made[command]
            for part in member[:-1]:
                good = good[part]
            good = good[member[-1]]
            for value in (SPOOF, good.upper(), good[:-1], good + "0", good + " ", ""):
                with self.subTest(member=member, value=value):
                    self.verify_fails(changed(made[command], member, value),
                                      f"member '{'.'.join(member)}' must be 16 lower-case hex digits")

    def test_member_names_and_proposal_texts_are_shown_with_control_characters_escaped(self):
        seal = json.loads(run(["sign", "--json", "-d", "x"]).out)
        self.verify_fails(dict(seal, **{SPOOF: 1}), f"member '{SPOOF_SHOWN}' is not a member of this kind of record")
        self.assertEqual(self.ok("multisig-propose", "-i", "P", "-t", "Q3" + SPOOF),
                         proposal_report("P", "Q3" + SPOOF_SHOWN, 100000000))
        self.assertEqual(self.ok("multisig-status", "-i", "P"), proposal_status("P", "Q3" + SPOOF_SHOWN, 100000000, []))

    @unittest.skipIf(on_windows_runner(), "Windows file names hold no control characters")
    def test_document_names_from_a_list_are_shown_with_control_characters_escaped(self):
        name = "doc" + SPOOF.replace("\r", "") + ".txt"
        document = self.path(name, b"x")
        self.assertEqual(run(["sign", "--file", document, "-o", self.path("r.json")]).status, 0)
        listing = self.path("list", f"r.json {name}\n".encode())
        r = run(["verify", "--check", listing])
        self.assertEqual((r.status, r.out.decode()), (0, "doc" + SPOOF_SHOWN.replace("\\x0d", "") + ".txt: OK\n"))
        # A record that cannot be read is named in the reason, escaped too.
        listing = self.path("list2", f"gone\x1b]0;title\x07\x1b[2J.json {name}\n".encode())
        r = run(["verify", "--check", listing])
        missing = os.path.join(self.dir.name, "gone\\x1b]0;title\\x07\\x1b[2J.json")
        self.assertEqual((r.status, r.out.decode()),
                         (1, f"doc{SPOOF_SHOWN.replace(chr(92) + 'x0d', '')}.txt: FAILED (cannot read '{missing}': "
                             "No such file or directory (os error 2))\n"))


class CheckLists(StoreTest):
    def test_a_line_holding_nul_is_an_error_naming_the_line(self):
        self.path("doc.txt", b"x")
        self.assertEqual(run(["sign", "--file", self.path("doc.txt"), "-o", self.path("r.json")]).status, 0)
        for line in (b"r.json doc.txt\0.evil", b"r.json\0.evil doc.txt", b"r.json doc.txt\0"):
            with self.subTest(line=line):
                listing = self.path("list", b"r.json doc.txt\n" + line + b"\n")
                r = run(["verify", "--check", listing])
                self.assertEqual((r.status, r.out, without_key_warnings(r.err).decode()),
                                 (1, b"doc.txt: OK\n",
                                  f"Error: list '{listing}' line 2: holds a NUL byte, which no path can hold\n"))


# Locations that carry a password, and how an error may show each.
CREDENTIALS = [
    ("postgresql://notary:SECRET@db.example/evidence", "postgresql:…"),
    ("notary:SECRET@db.example/evidence", "…"),
    ("postgresql ://notary:SECRET@db.example/evidence", "postgresql:…"),
    ("postgresql=//notary:SECRET@db.example/evidence", "postgresql:…"),
    ("postgresql;//notary:SECRET@db.example/evidence", "postgresql:…"),
    ("postgresql.//notary:SECRET@db.example/evidence", "postgresql:…"),
]


class Credentials(StoreTest):
    def test_a_location_given_for_a_file_is_shown_only_as_its_scheme(self):
        self.path("doc.txt", b"x")
        record = self.path("r.json", run(["sign", "--json", "-d", "x"]).out)
        for value, shown in CREDENTIALS:
            for args in (["--signing-key", value, "sign"], ["verify", "-r", value, "-d", "x"],
                         ["verify", "--check", value], ["sign", "--file", value], ["sign", "-o", value],
                         ["keygen", "--out", value], ["verify", "-r", record, "--file", value]):
                with self.subTest(args=args):
                    r = run(args)
                    self.assertEqual((r.status, r.out), (1, b""))
                    self.assertNotIn(b"SECRET", r.err)
                    self.assertIn(f"'{shown}'".encode(), r.err)

    def test_what_is_no_store_location_is_refused_and_makes_no_file(self):
        crlf = self.store + "\r"
        cases = [(value, f"store '{shown}': not a location of a store: a server's starts with postgresql:// or "
                         "postgres://, and a file's path does not start like a URI")
                 for value, shown in CREDENTIALS[1:]]
        cases += [("host=db.example user=notary password=SECRET dbname=evidence",
                   "store '…': a connection string is not a location of a store; give the server's as a "
                   "postgresql:// URI"),
                  (crlf, f"store '{self.store}\\x0d': holds a control character (a CR left by CRLF line ends?); "
                         "a store's location never does")]
        for location, message in cases:
            for how in ("option", "environment"):
                with self.subTest(location=location, how=how):
                    # Run in the test's folder, where a file would be made.
                    args, env = ["timestamp", "-p", "x"], {"TESSALINE_NOTARY_STORE": location}
                    if how == "option":
                        args, env = ["--store", location, "timestamp", "-p", "x"], {}
                    r = subprocess.run(command(args), cwd=self.dir.name, env=run_env(env_extra=env),
                                       capture_output=True, timeout=120)
                    self.assertEqual((r.returncode, r.stdout, without_key_warnings(r.stderr).decode()),
                                     (1, b"", f"Error: {message}\n"))
        self.assertEqual(os.listdir(self.dir.name), [])

    def test_store_copy_refuses_a_store_in_memory(self):
        self.ok("timestamp", "-p", "x")
        r = run(["store-copy", "--from", self.store, "--to", ":memory:"])
        self.assertEqual((r.status, r.out, r.err), (1, b"", b"Error: store ':memory:': a store is a file; give its path\n"))


@unittest.skipIf(on_windows_runner(), "file owners and modes are POSIX")
class PlantedStoreFiles(StoreTest):
    def test_files_of_another_user_or_writable_by_others_are_refused(self):
        self.ok("audit-log", "-a", "ACC")
        whose = {"": "", "-wal": "its write-ahead log '{path}' ", "-shm": "its shared-memory file '{path}' "}
        changes = [(0o666, None, "is writable by others"), (0o620, None, "is writable by others")]
        if os.geteuid() == 0:
            changes.append((0o600, 65534, "is owned by another user"))
        for suffix, prefix in whose.items():
            path = self.store + suffix
            self.assertTrue(os.path.exists(path), path)
            for mode, owner, reason in changes:
                with self.subTest(file=suffix, mode=oct(mode), owner=owner):
                    os.chmod(path, mode)
                    if owner is not None:
                        os.chown(path, owner, -1)
                    before = {name: os.stat(self.store + name).st_mtime_ns for name in whose}
                    for args in (["status"], ["audit-log", "-a", "ACC"]):
                        self.fails(args, f"store '{self.store}': {prefix.format(path=path)}{reason}")
                    self.assertEqual({name: os.stat(self.store + name).st_mtime_ns for name in whose}, before)
                    os.chown(path, os.geteuid(), -1)
                    os.chmod(path, 0o600)
        if os.geteuid() != 0:
            self.skipTest("files of another user can be made only as root")

    def test_a_planted_link_beside_the_store_is_refused(self):
        self.ok("audit-log", "-a", "ACC")
        os.remove(self.store + "-shm")
        os.symlink(self.path("elsewhere"), self.store + "-shm")
        self.fails(["status"], f"store '{self.store}': its shared-memory file '{self.store}-shm' is not a regular file")
        self.assertFalse(os.path.exists(self.path("elsewhere")))

    def test_new_log_and_shared_memory_files_are_owner_only(self):
        self.ok("audit-log", "-a", "ACC")
        os.chmod(self.store, 0o640)
        for suffix in ("-wal", "-shm"):
            os.remove(self.store + suffix)
        self.ok("audit-log", "-a", "ACC")
        self.assertEqual({suffix: os.stat(self.store + suffix).st_mode & 0o777 for suffix in ("-wal", "-shm")},
                         {"-wal": 0o600, "-shm": 0o600})


class FilesThatAreNotFiles(StoreTest):
    def not_files(self):
        """Paths that are no regular file, each with the reason it is refused."""
        folder = self.path("folder")
        os.mkdir(folder)
        if on_windows_runner():
            return [(folder, "is a folder"), ("NUL", "is not a regular file")]
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        return [(folder, "is a folder"), (fifo, "is not a regular file"), ("/dev/zero", "is not a regular file")]

    def test_keys_records_and_lists_that_are_no_files_are_refused_unread(self):
        key = self.path("attest.key")
        self.assertEqual(run(["keygen", "--out", key]).status, 0)
        record = self.path("r.json", run(["sign", "--json", "-d", "x"]).out)
        for path, reason in self.not_files():
            listing = self.path("list", f"{path} doc.txt\n".encode())
            cases = [(["--signing-key", path, "sign"], f"cannot read signing key '{path}': {reason}"),
                     (["verify", "-r", record, "-d", "x", "--public-key", path],
                      f"cannot read public key '{path}': {reason}"),
                     (["verify", "-r", path, "-d", "x"], f"cannot read '{path}': {reason}"),
                     (["verify", "--check", path], f"cannot read '{path}': {reason}")]
            for args, message in cases:
                with self.subTest(args=args):
                    r = run(args, timeout=20)
                    self.assertEqual((r.status, r.out, without_key_warnings(r.err).decode()),
                                     (1, b"", f"Error: {message}\n"))
            # A list's line fails, as when its record is missing.
            with self.subTest(listed=path):
                r = run(["verify", "--check", listing], timeout=20)
                self.assertEqual((r.status, r.out.decode(), without_key_warnings(r.err)),
                                 (1, f"doc.txt: FAILED (cannot read '{os.path.join(self.dir.name, path)}': {reason})\n",
                                  b"verify: 1 of 1 lines could not be read\n"))
        # Standard input is still read.
        r = run(["verify", "-r", "-", "-d", "x"], stdin=open(record, "rb").read())
        self.assertEqual((r.status, r.out), (0, b"Verification: OK\n"))

    def test_output_onto_what_is_no_regular_file_is_refused_before_anything_is_issued(self):
        cases = [(path, reason) for path, reason in self.not_files() if path not in ("NUL", "/dev/zero")]
        if not on_windows_runner():
            target = self.path("target.json", b"kept\n")
            link = self.path("link.json")
            os.symlink(target, link)
            cases.append((link, "is a symbolic link"))
        for path, reason in cases:
            with self.subTest(path=path):
                r = self.on_store("timestamp", "-p", "x", "-o", path, "--force", timeout=20)
                self.assertEqual((r.status, r.out, without_key_warnings(r.err).decode()),
                                 (1, b"", f"Error: --output '{path}' {reason}; --force replaces only a regular file\n"))
        if not on_windows_runner():
            self.assertEqual(open(target, "rb").read(), b"kept\n")
        self.assertIn(" Serial Number: 100001\n", self.ok("timestamp", "-p", "x"))  # nothing was issued before


    def test_output_never_replaces_a_file_the_run_reads_or_keeps(self):
        key = self.path("attest.key")
        self.assertEqual(run(["keygen", "--out", key]).status, 0)
        self.assertIn(" Serial Number: 100001\n", self.ok("timestamp", "-p", "first"))
        authority = Pki(self.dir.name)
        tsa_key, chain = authority.tsa()
        query = self.path("q.tsq")
        openssl("ts", "-query", "-digest", "ab" * 32, "-sha256", "-cert", "-out", query, cwd=self.dir.name)
        tsa = ["--tsa-key", tsa_key, "--tsa-cert", chain]
        cases = [(["timestamp", "-p", "x"], self.store),
                 (["sign", "-d", "x", "--signing-key", key], key),
                 (["timestamp", "-p", "x", "--rfc3161", *tsa], tsa_key),
                 (["timestamp", "-p", "x", "--rfc3161", *tsa], chain),
                 (["timestamp", "--query", query, *tsa], query)]
        if os.path.exists(self.store + "-wal"):
            cases.append((["sign", "-d", "x"], self.store + "-wal"))
        for args, kept in cases:
            with self.subTest(args=args, kept=kept):
                before = open(kept, "rb").read()
                r = self.on_store(*args, "-o", kept, "--force", frozen=False)  # the certificate is valid now
                self.assertEqual((r.status, r.out, without_key_warnings(r.err).decode()),
                                 (1, b"", f"Error: --output '{kept}' is '{kept}', which this run reads or keeps\n"))
                self.assertEqual(open(kept, "rb").read(), before)
        self.assertIn(" Serial Number: 100002\n", self.ok("timestamp", "-p", "x"))  # nothing was issued before


class SizeCaps(StoreTest):
    def test_key_files_over_64_kib_are_refused_unread(self):
        for size in (64 * 1024 + 1, 1 << 24):
            key = self.path("big.key", b"-" * size, mode=0o600)
            for args, what in ((["--signing-key", key, "sign"], "signing key"),
                               (["verify", "-r", "-", "-d", "x", "--public-key", key], "public key")):
                with self.subTest(size=size, what=what):
                    r = run(args, stdin=run(["sign", "--json", "-d", "x"]).out)
                    self.assertEqual((r.status, r.out, r.err.decode()),
                                     (1, b"", f"Error: {what} '{key}' is larger than 64 KiB; key files are a few "
                                              "hundred bytes\n"))
        # 64 KiB itself is read, and found to be no key.
        key = self.path("edge.key", b"-" * (64 * 1024), mode=0o600)
        r = run(["--signing-key", key, "sign"])
        self.assertEqual(r.status, 1)
        self.assertNotIn(b"larger than", r.err)

    def test_list_lines_over_64_kib_are_an_error_naming_the_line(self):
        self.path("doc.txt", b"x")
        self.assertEqual(run(["sign", "--file", self.path("doc.txt"), "-o", self.path("r.json")]).status, 0)
        for long_line in (b"r.json " + b"d" * (64 * 1024), b"r" * (1 << 22)):
            with self.subTest(length=len(long_line)):
                listing = self.path("list", b"r.json doc.txt\n" + long_line + b"\nr.json doc.txt\n")
                r = run(["verify", "--check", listing])
                self.assertEqual((r.status, r.out, without_key_warnings(r.err).decode()),
                                 (1, b"doc.txt: OK\n", f"Error: list '{listing}' line 2: longer than 64 KiB; a line "
                                                      "names a record and a document\n"))

    def test_a_list_is_checked_as_it_streams(self):
        self.path("doc.txt", b"x")
        record = self.path("r.json")
        self.assertEqual(run(["sign", "--file", self.path("doc.txt"), "-o", record]).status, 0)
        checker = start(["verify", "--check", "-"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                        stderr=subprocess.DEVNULL)
        self.addCleanup(checker.wait)
        self.addCleanup(checker.stdout.close)
        self.addCleanup(checker.stdin.close)
        for _ in range(2):
            checker.stdin.write(f"{record} {self.path('doc.txt')}\n".encode())
            checker.stdin.flush()
            # Answered while the list is still open.
            ready, _, _ = select.select([checker.stdout], [], [], 60)
            self.assertTrue(ready, "no verdict before the list ended")
            self.assertEqual(checker.stdout.readline(), f"{self.path('doc.txt')}: OK\n".encode())
        checker.stdin.write(b"- doc.txt\n")
        checker.stdin.close()
        self.assertEqual(checker.wait(timeout=60), 1)


class PlaceholderTexts(StoreTest):
    def test_with_a_store_a_document_must_be_given(self):
        for command, option, value in (("timestamp", "--payload", "PAYLOAD"), ("sign", "--document", "DOCUMENT"),
                                       ("bundle", "--payload", "PAYLOAD")):
            usage = (f"error: with a store, a record is kept only of a document given: give {option} <{value}> or "
                     f"--file <PATH>\n\n" + as_shown(f"Usage: tessaline-notary {command} [OPTIONS]") +
                     "\n\nFor more information, try '--help'.\n")
            for args, env in (([command, "--store", self.store], None), ([command], {"TESSALINE_NOTARY_STORE": self.store}),
                              ([command, "--json", "--store", self.store], None)):
                with self.subTest(args=args, env=env):
                    r = run(args, env_extra=env)
                    self.assertEqual((r.status, r.out, r.err.decode()), (2, b"", usage))
        self.assertFalse(os.path.exists(self.store))
        # A document given as text or as a file is kept.
        self.assertIn(" Serial Number: 100001\n", self.ok("timestamp", "-p", "given"))
        self.assertIn("[DIGITAL NOTARY]", self.ok("sign", "--file", self.path("doc.txt", b"x")))
        # Without a store the described default stays.
        r = run(["timestamp"], frozen=True)
        self.assertEqual((r.status, r.text), (0, timestamp_report(b"ELECTRONIC_RECORDS_BSA_SECTION_63")))


class ServerCertificates(StoreTest):
    def test_a_server_off_this_machine_without_verify_full_draws_a_warning(self):
        warning = ("warning: the server of store 'postgresql://notary@db.example.invalid/evidence' is not on this "
                   "machine and its certificate is not checked (sslmode=verify-full checks it)\n")
        cases = [("postgresql://notary:PW@db.example.invalid/evidence", True),
                 ("postgresql://notary:PW@db.example.invalid/evidence?sslmode=require", True),
                 ("postgresql://notary:PW@db.example.invalid/evidence?sslmode=verify-full", False),
                 ("postgresql://notary:PW@127.0.0.1:1/evidence?connect_timeout=2", False)]
        for location, warned in cases:
            with self.subTest(location=location):
                # No such server: the command fails, after the warning.
                r = run(["--store", location, "status"])
                lines = r.err.decode().splitlines(keepends=True)
                self.assertEqual((r.status, r.out, lines[0] == warning, len(lines)), (1, b"", warned, 2 if warned else 1))
                self.assertTrue(lines[-1].startswith("Error: store 'postgresql://notary@"), lines)
                self.assertNotIn("PW", r.err.decode())


if __name__ == "__main__":
    unittest.main()
