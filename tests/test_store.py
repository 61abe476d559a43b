"""The evidence store seen from outside: state that outlives a run (board
proposals, serials, the audit ledger), records checked against the store that
issued them, edits made behind the program's back, stores it refuses, and the
bridge keeping what it answers."""
import errno
import json
import os
import re
import subprocess
import time
import unittest

import oracle
from harness import FROZEN_EPOCH as T, StoreTest, bridge_line, on_windows_runner, run, sql, start, without_key_warnings
from reports import (AUTHORITY, approval_report, audit_report, chain_broken, chain_intact, proposal_report,
                     proposal_status, status_report, timestamp_report, unauthorized_signer,
                     verification_failed)
from serials_and_times import SerialsAndTimes


def first_line(text):
    """The first line of a report, with its line end: audit-verify's chain line."""
    return text.splitlines(keepends=True)[0]


def file_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class BoardAcrossRuns(StoreTest):
    def test_proposal_is_approved_and_executed_over_five_runs(self):
        self.assertEqual(self.ok("multisig-propose", "-i", "P-7", "-t", "Buy land", "-a", "5000"),
                         proposal_report("P-7", "Buy land", 5000))
        self.assertEqual(self.ok("multisig-approve", "-i", "P-7", "-o", "Director_A"),
                         approval_report("Director_A", False))
        self.assertEqual(self.ok("multisig-approve", "-i", "P-7", "-o", "Director_D"),
                         approval_report("Director_D", False))
        self.assertEqual(self.ok("multisig-status", "-i", "P-7"),
                         proposal_status("P-7", "Buy land", 5000, ["Director_A", "Director_D"]))
        self.assertEqual(self.ok("multisig-approve", "-i", "P-7", "-o", "Director_C"),
                         approval_report("Director_C", True))
        self.assertEqual(self.ok("multisig-status", "-i", "P-7"),
                         proposal_status("P-7", "Buy land", 5000, ["Director_A", "Director_D", "Director_C"]))

    def test_refusals_across_runs_change_nothing(self):
        self.ok("multisig-propose", "-i", "P", "-t", "T", "-d", "ACC_9")
        self.ok("multisig-approve", "-i", "P", "-o", "Director_A")
        before = file_bytes(self.store)
        cases = [
            (["multisig-propose", "-i", "P", "-t", "Other title"], "Proposal already exists: P"),
            (["multisig-approve", "-i", "Q", "-o", "Director_B"], "Proposal not found: Q"),
            (["multisig-approve", "-i", "p", "-o", "Director_B"], "Proposal not found: p"),
            (["multisig-approve", "-i", "P", "-o", "Director_A"], "Signer Director_A has already approved this proposal"),
            (["multisig-approve", "-i", "P", "-o", "Director_F"], unauthorized_signer("Director_F")),
            (["multisig-approve", "-i", "P", "-o", "director_b"], unauthorized_signer("director_b")),
            (["multisig-status", "-i", "Q"], "Proposal not found: Q"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.fails(args, message)
        self.assertEqual(file_bytes(self.store), before, "a refused command changed the store")
        self.assertEqual(self.ok("multisig-status", "-i", "P"),
                         proposal_status("P", "T", 100000000, ["Director_A"], dest="ACC_9"))


class ContinuityAcrossRuns(StoreTest):
    def test_serials_continue_across_runs_and_commands(self):
        self.assertEqual(self.ok("timestamp", "-p", "a"), timestamp_report(b"a", 100001))
        self.ok("sign", "-d", "no token here")
        self.assertIn(" TSA Serial: 100002\n", self.ok("bundle", "-p", "b"))
        record = json.loads(self.ok("timestamp", "--json", "-p", "c"))
        self.assertEqual(record["serial"], 100003)
        self.assertEqual(record["signature"], oracle.token_signature(b"c", 100003, T))
        self.assertEqual(run(["timestamp", "--store", self.store, "-p", "d"], frozen=True).text,
                         timestamp_report(b"d", 100004))
        stored = sql(self.store, "SELECT serial, payload_hash FROM tokens ORDER BY serial")
        self.assertEqual(stored, [[str(s), oracle.hexsha(p)] for s, p in
                                  ((100001, b"a"), (100002, b"b"), (100003, b"c"), (100004, b"d"))])

    def test_ledger_continues_its_chain_across_runs(self):
        # Commands that only read make no store at a path where there is none.
        self.fails(["audit-verify"], f"store '{self.store}': {NO_STORE_YET}")
        self.assertFalse(os.path.exists(self.store))
        self.ok("multisig-propose", "-i", "P0", "-t", "makes the store")
        self.assertEqual(first_line(self.ok("audit-verify")), chain_intact(0, oracle.GENESIS))
        self.assertEqual(self.ok("status"), status_report(oracle.GENESIS))
        # The largest amount and a non-ASCII account come back from the store bit for bit.
        entries = [("ACC_1", 10), ("\u0916\u093e\u0924\u093e-9", 18446744073709551615), ("ACC_1", 0)]
        previous = oracle.GENESIS
        for sequence, (account, amount) in enumerate(entries, 1):
            digest = oracle.audit_hash(sequence, b"RtgsTransfer", account.encode(), amount, T, previous)
            self.assertEqual(self.ok("audit-log", "-a", account, "--amount", str(amount)),
                             audit_report(sequence, account, amount, digest))
            previous = digest
        self.assertEqual(self.ok("status"), status_report(previous))
        self.assertEqual(first_line(self.ok("audit-verify")), chain_intact(3, previous))
        # The default amount, on a fourth run.
        digest = oracle.audit_hash(4, b"RtgsTransfer", b"ACC_2", 25000000, T, previous)
        self.assertEqual(self.ok("audit-log", "-a", "ACC_2"), audit_report(4, "ACC_2", 25000000, digest))


class Issuance(StoreTest):
    """verify with a store: the record must be one the store issued."""

    def test_records_of_this_store_verify_and_others_do_not(self):
        other = self.path("other.db")
        for command in ("sign", "timestamp", "bundle"):
            with self.subTest(command=command):
                self.assertEqual(self.verify(self.record(command, "mine", self.store), "mine"),
                                 (0, "Verification: OK\n"))
                # Another store's record (a token of the same serial, for
                # another document), and one made without a store.
                for text, store in (("theirs", other), ("unkept", None)):
                    self.assertEqual(self.verify(self.record(command, text, store), text),
                                     (3, verification_failed("not issued by this store")))

    def test_edited_stored_records_fail_their_signature_check(self):
        seal_id, bundle_seal_id = oracle.seal(b"s", T)[2], oracle.seal(b"b", T)[2]
        cases = [
            ("sign", "UPDATE seals SET signed_at = signed_at + 1", f"the stored seal {seal_id} fails its signature check"),
            ("sign", "UPDATE seals SET document_hash = upper(document_hash)",
             f"the stored seal {seal_id} fails its signature check"),
            ("sign", "UPDATE seals SET signer_identity = 'Someone Else'",
             f"the stored seal {seal_id} fails its signature check"),
            ("sign", "UPDATE seals SET seal_id = 'NOTARY-00000000-00000000'", "not issued by this store"),
            ("timestamp", "UPDATE tokens SET epoch = epoch - 60", "the stored token 100001 fails its signature check"),
            ("timestamp", "UPDATE tokens SET signature = replace(signature, substr(signature, 1, 1), 'x')",
             "the stored token 100001 fails its signature check"),
            ("timestamp", "UPDATE tokens SET payload_hash = '" + oracle.hexsha(b"t!") + "'",
             "the stored token 100001 fails its signature check"),
            ("timestamp", "UPDATE tokens SET authority = 'Another TSA'", "the stored token 100001 fails its signature check"),
            ("timestamp", "UPDATE tokens SET serial = 100009", "not issued by this store"),
            ("bundle", "UPDATE tokens SET epoch = epoch + 1", "the stored token 100001 fails its signature check"),
            ("bundle", "UPDATE seals SET signed_at = 0", f"the stored seal {bundle_seal_id} fails its signature check"),
        ]
        for number, (command, edit, reason) in enumerate(cases):
            with self.subTest(edit=edit, command=command):
                store = self.path(f"edited-{number}.db")
                text = {"sign": "s", "timestamp": "t", "bundle": "b"}[command]
                record = self.record(command, text, store)
                self.assertEqual(self.verify(record, text, store), (0, "Verification: OK\n"))
                sql(store, edit)
                self.assertEqual(self.verify(record, text, store), (3, verification_failed(reason)))


class EditedBehindTheProgram(StoreTest):
    def ledger(self, entries):
        for i in range(entries):
            self.ok("audit-log", "-a", f"ACC_{i}", "--amount", str(100 * i))

    def test_edited_ledger_entry_breaks_the_chain_there(self):
        entry2 = oracle.audit_hash(2, b"RtgsTransfer", b"ACC_1", 100,
                                   T, oracle.audit_hash(1, b"RtgsTransfer", b"ACC_0", 0, T, oracle.GENESIS))
        # Each edit breaks the chain at its entry and the log at that entry's leaf.
        cases = [
            ("UPDATE ledger SET amount = 101 WHERE sequence = 2", 2, "hash does not match the entry's contents", 1),
            ("UPDATE ledger SET account = 'ACC_X' WHERE sequence = 2", 2, "hash does not match the entry's contents", 1),
            ("UPDATE ledger SET timestamp = timestamp + 1 WHERE sequence = 3", 3,
             "hash does not match the entry's contents", 2),
            ("UPDATE ledger SET hash = upper(hash) WHERE sequence = 2", 2, "hash does not match the entry's contents", 1),
            ("UPDATE ledger SET event = 'KycVerified' WHERE sequence = 2", 2,
             "hash does not match the entry's contents", 1),
            ("UPDATE ledger SET event = 'Bogus' WHERE sequence = 2", 2, "unknown event 'Bogus'", 1),
            ("UPDATE ledger SET previous_hash = '" + "1" * 64 + "' WHERE sequence = 1", 1,
             "previous hash is not the genesis hash", 0),
            ("UPDATE ledger SET previous_hash = '" + "1" * 64 + "' WHERE sequence = 3", 3,
             "previous hash differs from the hash of entry 2", 2),
            # Removing an entry, hash and all, leaves the next one out of place
            # and its leaf held by no record.
            ("DELETE FROM ledger WHERE sequence = 2", 3, "sequence is 3, expected 2", 1),
        ]
        self.ledger(3)
        self.assertEqual(sql(self.store, "SELECT hash FROM ledger WHERE sequence = 2"), [[entry2]])
        pristine = file_bytes(self.store)
        for number, (edit, sequence, fault, leaf) in enumerate(cases):
            with self.subTest(edit=edit):
                store = self.path(f"ledger-{number}.db", pristine)
                sql(store, edit)
                r = self.on_store("audit-verify", store=store)
                chain, log = r.text.splitlines(keepends=True)
                self.assertEqual((r.status, chain), (3, chain_broken(sequence, fault)))
                self.assertTrue(log.startswith(f"Log BROKEN at leaf {leaf}: "), log)

    def test_ledger_is_never_extended_from_an_edited_tip(self):
        self.ledger(2)
        sql(self.store, "UPDATE ledger SET amount = amount + 1 WHERE sequence = 2")
        before = file_bytes(self.store)
        self.fails(["audit-log", "-a", "ACC_9"], f"store '{self.store}': ledger entry 2 does not match its hash; "
                                                 "audit-verify shows where the chain breaks")
        self.assertEqual(file_bytes(self.store), before)
        r = self.on_store("audit-verify")
        self.assertEqual((r.status, r.text.splitlines(keepends=True)[0]),
                         (3, chain_broken(2, "hash does not match the entry's contents")))

    def test_edited_approval_is_named_and_nothing_is_added(self):
        cases = [
            ("UPDATE approvals SET approval_digest = upper(approval_digest) WHERE officer = 'Director_B'", "Director_B"),
            ("UPDATE approvals SET officer = 'Director_E' WHERE officer = 'Director_B'", "Director_E"),
            # The digest covers the amount: a proposal's amount changed shows at its first approval.
            ("UPDATE proposals SET amount = amount * 10", "Director_A"),
        ]
        self.ok("multisig-propose", "-i", "P", "-t", "T")
        self.ok("multisig-approve", "-i", "P", "-o", "Director_A")
        self.ok("multisig-approve", "-i", "P", "-o", "Director_B")
        pristine = file_bytes(self.store)
        for edit, officer in cases:
            with self.subTest(edit=edit):
                store = self.path(f"board-{officer}.db", pristine)
                sql(store, edit)
                edited = file_bytes(store)
                message = f"store '{store}': the approval of {officer} on proposal P does not match its digest"
                self.fails(["multisig-approve", "-i", "P", "-o", "Director_C"], message, store=store)
                self.fails(["multisig-status", "-i", "P"], message, store=store)
                self.assertEqual(file_bytes(store), edited)


def immutable(path):
    """Makes a file read-only for this test, and writable again at its end: by
    its permissions, or for root, whom permissions do not stop, by the
    file system's immutable attribute. None when neither is possible."""
    if on_windows_runner() or os.geteuid() != 0:
        os.chmod(path, 0o444)
        return lambda: os.chmod(path, 0o600)
    if subprocess.run(["chattr", "+i", path], capture_output=True).returncode != 0:
        return None
    return lambda: subprocess.run(["chattr", "-i", path], check=True)


NO_STORE_YET = "no store here yet (a command that keeps records makes one)"


class RefusedStores(StoreTest):
    def test_what_is_not_a_store_is_refused_and_left_as_it_was(self):
        newer = self.path("newer.db")
        self.ok("timestamp", "-p", "x", store=newer)
        sql(newer, "PRAGMA user_version = 4")
        folder = self.path("folder.db")
        os.mkdir(folder)
        other = self.path("other.db")
        sql(other, "CREATE TABLE notes (x); INSERT INTO notes VALUES (1);")
        missing = self.path(os.path.join("no", "such", "evidence.db"))
        cases = [
            (folder, "is a folder, not a store file"),
            (self.path("words.db", b"no database here\n"), "file is not a database"),
            (self.path("half.db", b"SQLite format 3\x00" + b"\x00" * 84), "file is not a database"),
            (other, "an SQLite database of another program, not an evidence store"),
            (newer, "made by a newer version of this program (store version 4; this version knows up to 3)"),
            (missing, f"folder '{os.path.dirname(missing)}' does not exist"),
        ]
        for path, reason in cases:
            before = file_bytes(path) if os.path.isfile(path) else None
            for args in (["timestamp", "-p", "x"], ["status"], ["audit-verify"], ["multisig-status", "-i", "P"]):
                with self.subTest(path=os.path.basename(path), args=args):
                    if path == missing and args[0] != "timestamp":
                        reason = NO_STORE_YET  # a command that only reads makes no store
                    self.fails(args, f"store '{path}': {reason}", store=path)
                    self.assertEqual(file_bytes(path) if os.path.isfile(path) else None, before)
        self.assertFalse(os.path.exists(self.path("no")), "a missing folder was created")

    def test_read_only_store_is_read_but_never_written(self):
        self.ok("audit-log", "-a", "ACC")
        self.ok("multisig-propose", "-i", "P", "-t", "T")
        record = self.path("token.json", self.ok("timestamp", "--json", "-p", "x").encode())
        root = sql(self.store, "SELECT hash FROM ledger")[0][0]
        writable_again = immutable(self.store)
        if writable_again is None:
            self.skipTest("running as root, and the file system has no immutable attribute to make a file read-only")
        self.addCleanup(writable_again)
        before = file_bytes(self.store)
        self.assertEqual(self.ok("status"), status_report(root))
        self.assertEqual(first_line(self.ok("audit-verify")), chain_intact(1, root))
        self.assertEqual(self.ok("multisig-status", "-i", "P"), proposal_status("P", "T", 100000000, []))
        self.assertEqual(self.on_store("verify", "--record", record, "-d", "x").out, b"Verification: OK\n")
        refusal = f"store '{self.store}': cannot be written: the file is read-only"
        for args in (["timestamp", "-p", "x"], ["sign", "-d", "x"], ["bundle", "-p", "x"], ["audit-log", "-a", "ACC"],
                     ["multisig-propose", "-i", "Q", "-t", "T"], ["multisig-approve", "-i", "P", "-o", "Director_A"]):
            with self.subTest(args=args):
                self.fails(args, refusal)
        # The bridge answers such a request with an error and goes on.
        bridge = self.on_store("mcp", stdin=b'{"id":1,"method":"notary/timestamp"}\n{"id":2,"method":"ping"}\n')
        self.assertEqual([json.loads(line) for line in bridge.out.splitlines()[1:]],
                         [{"error": {"code": -32603, "message": f"Internal error: {refusal}"}, "id": 1, "jsonrpc": "2.0"},
                          {"id": 2, "jsonrpc": "2.0", "result": {}}])
        self.assertEqual(file_bytes(self.store), before)
        # Made writable again, it is written again.
        writable_again()
        self.assertIn(" Serial Number: 100002\n", self.ok("timestamp", "-p", "x"))

    @unittest.skipIf(on_windows_runner(), "file modes are POSIX")
    def test_new_store_is_private_to_its_owner(self):
        old = os.umask(0)
        try:
            self.ok("timestamp", "-p", "x")
        finally:
            os.umask(old)
        self.assertEqual(os.stat(self.store).st_mode & 0o777, 0o600)

    def test_busy_store_is_waited_for_then_refused_and_readers_never_wait(self):
        self.ok("audit-log", "-a", "ACC")
        token = self.record("timestamp", "x", self.store)
        # What the commands that only read print of the kept state.
        readers = [(["status"], self.ok("status")), (["audit-verify"], self.ok("audit-verify")),
                   (["verify", "--record", token, "-d", "x"], "Verification: OK\n")]
        # Another program holds the store with writes not yet committed. An
        # exclusive lock keeps readers out of a store without a write-ahead
        # log; with one, they read the kept state meanwhile.
        holder = subprocess.Popen(["sqlite3", "-batch", self.store], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.stdin.close)
        holder.stdin.write(b"BEGIN EXCLUSIVE;\nDELETE FROM tokens;\nDELETE FROM ledger;\nSELECT 'held';\n")
        holder.stdin.flush()
        self.assertEqual(holder.stdout.readline(), b"held\n")
        for args, report in readers:
            with self.subTest(args=args):
                self.assertEqual(self.ok(*args), report)
        self.fails(["timestamp", "-p", "x"], f"store '{self.store}' is busy")
        # A writer that finds the store held waits for it: freed a moment
        # after the writer started (about when it reaches the lock; later
        # under Wine, whose start is slower), the store is written.
        writer = start(["--store", self.store, "timestamp", "-p", "y"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        time.sleep(3 if on_windows_runner() else 0.5)
        holder.stdin.write(b"ROLLBACK;\n")
        holder.stdin.flush()
        out, err = writer.communicate(timeout=60)
        self.assertEqual((writer.returncode, without_key_warnings(err)), (0, b""), out)
        self.assertIn(b" Serial Number: 100002\n", out)
        self.assertIn(" Serial Number: 100003\n", self.ok("timestamp", "-p", "x", frozen=False))


class WhatIsNotAStoreFile(StoreTest):
    def test_pipes_devices_other_names_empty_files_and_memory_are_refused(self):
        cases = [(":memory:", "store ':memory:': a store is a file; give its path")]
        if not on_windows_runner():
            fifo = self.path("fifo.db")
            os.mkfifo(fifo)
            self.ok("timestamp", "-p", "x")
            linked = self.path("linked.db")
            os.link(self.store, linked)
            cases += [(fifo, f"store '{fifo}': is not a regular file"),
                      ("/dev/null", "store '/dev/null': is not a regular file"),
                      (linked, f"store '{linked}': has other names (hard links); keep a store under one name")]
        for store, message in cases:
            for args in (["timestamp", "-p", "x"], ["status"]):
                with self.subTest(store=store, args=args):
                    self.fails(args, message, store=store)
        self.assertFalse(os.path.exists("/dev/null-journal"))
        empty = self.path("empty.db", b"")
        self.fails(["status"], f"store '{empty}': {NO_STORE_YET}", store=empty)
        self.assertEqual(file_bytes(empty), b"")  # a command that only reads made nothing of it

    def test_rows_the_board_does_not_allow_are_refused(self):
        self.ok("multisig-propose", "-i", "P", "-t", "T", "-a", "100")
        self.ok("multisig-approve", "-i", "P", "-o", "Director_A")
        pristine = file_bytes(self.store)
        mallory = oracle.hexsha(b"P" + b"Mallory" + (100).to_bytes(8, "little"))
        cases = [
            (f"INSERT INTO approvals (proposal_id, officer, approval_digest, approved_at) VALUES ('P', 'Mallory', '{mallory}', 1)",
             "Mallory is not a director"),
            ("UPDATE proposals SET executed = 1", "it is marked executed with 1 approvals"),
            ("UPDATE proposals SET required_approvals = 1", "its threshold is not the board's"),
        ]
        for number, (edit, fault) in enumerate(cases):
            with self.subTest(edit=edit):
                store = self.path(f"board-{number}.db", pristine)
                sql(store, edit)
                message = f"store '{store}': proposal P was edited: {fault}"
                self.fails(["multisig-approve", "-i", "P", "-o", "Director_B"], message, store=store)
                self.fails(["multisig-status", "-i", "P"], message, store=store)

    def test_a_serial_beyond_the_range_is_a_damaged_store(self):
        self.ok("timestamp", "-p", "x")
        sql(self.store, "PRAGMA ignore_check_constraints = 1; UPDATE token_counter SET last_serial = -1")
        self.fails(["timestamp", "-p", "x"], "the store's last serial (18446744073709551615) is beyond what a store holds; "
                                  "the store was damaged")


class StoreSettings(StoreTest):
    def test_option_anywhere_environment_and_which_wins(self):
        env_store = self.path("env.db")
        env = {"TESSALINE_NOTARY_STORE": env_store}
        runs = [
            (["--store", self.store, "timestamp"], None, self.store),
            (["timestamp", "--store", self.store], None, self.store),
            (["timestamp", f"--store={self.store}"], None, self.store),
            (["timestamp"], env, env_store),
            (["timestamp", "--store", self.store], env, self.store),
            (["--store", self.store, "timestamp"], {"TESSALINE_NOTARY_STORE": ""}, self.store),
        ]
        serials = {self.store: 100000, env_store: 100000}
        for args, env_extra, used in runs:
            with self.subTest(args=args, env=env_extra):
                r = run(args + ["-p", "s"], frozen=True, env_extra=env_extra)
                serials[used] += 1
                self.assertEqual((r.status, r.text), (0, timestamp_report(b"s", serials[used])))
        self.assertEqual(sql(env_store, "SELECT count(*) FROM tokens"), [["1"]])

    def test_empty_or_repeated_store_settings_are_refused(self):
        repeated = "error: the argument '--store <PATH>' cannot be used multiple times\n"
        cases = [
            (["--store=", "timestamp"], None, 1, "Error: --store is empty\n"),
            (["timestamp", "--store", ""], None, 1, "Error: --store is empty\n"),
            (["timestamp"], {"TESSALINE_NOTARY_STORE": ""}, 1, "Error: TESSALINE_NOTARY_STORE is set but empty\n"),
            (["--store", self.store, "--store", self.store, "status"], None, 2, repeated),
            (["--store", self.store, "status", "--store", self.path("b.db")], None, 2, repeated),
        ]
        for args, env_extra, status, message in cases:
            with self.subTest(args=args, env=env_extra):
                r = run(args, env_extra=env_extra)
                self.assertEqual((r.status, r.out), (status, b""))
                self.assertTrue(r.err.decode().startswith(message), r.err)
        self.assertFalse(os.path.exists(self.store))

    def test_demonstration_help_and_usage_errors_never_touch_a_store(self):
        plain = run(["demo"], frozen=True)
        folder = self.path("a-folder")
        os.mkdir(folder)
        self.assertEqual(run(["demo"], frozen=True, env_extra={"TESSALINE_NOTARY_STORE": folder}), plain)
        # The demonstration takes no store: given one, it refuses it as any unknown option.
        for args, status in ((["--store", self.store, "timestamp", "--help"], 0),
                             (["--store", self.store, "timestamp", "-x"], 2),
                             (["--store", self.store, "demo"], 2), (["demo", "--store", self.store], 2)):
            self.assertEqual(run(args).status, status, args)
        self.assertFalse(os.path.exists(self.store))


class BridgeWithStore(StoreTest):
    def test_pipelined_session_keeps_every_record_and_continues_the_serials(self):
        self.ok("timestamp", "-p", "before 1")
        self.ok("timestamp", "-p", "before 2")
        # Read at once, so answered in one batch, with requests that issue nothing among them.
        session = [("timestamp", f"p{i}") for i in range(40)]
        session[5], session[9], session[12] = ("sign", "d5"), ("timestamp tool", "p9"), ("sign tool", "d12")
        lines = b"".join(bridge_line(i, method, text) for i, (method, text) in enumerate(session))
        lines += b'{not json\n{"jsonrpc":"2.0","id":"x","method":"ping"}\n'
        r = self.on_store("mcp", stdin=lines)
        self.assertEqual((r.status, without_key_warnings(r.err)), (0, b""))
        answers = [json.loads(line) for line in r.out.decode().splitlines()[1:]]
        self.assertEqual([a.get("error", {}).get("code") for a in answers[-2:]], [-32700, None])
        self.assertEqual(len(answers), len(session) + 2)

        expected_tokens, expected_seals, serial = [], [], 100003
        for (method, text), answer in zip(session, answers):
            result = answer["result"].get("structuredContent", answer["result"])
            if method.startswith("sign"):
                expected_seals.append(list(oracle.seal(text.encode(), T)))
                self.assertEqual(result["signature_hex"], expected_seals[-1][1])
            else:
                signature = oracle.token_signature(text.encode(), serial, T)
                self.assertEqual((result["serial"], result["signature"]), (serial, signature))
                expected_tokens.append([str(serial), str(T), oracle.hexsha(text.encode()), AUTHORITY, signature])
                serial += 1
        stored = sql(self.store, "SELECT serial, epoch, payload_hash, authority, signature FROM tokens "
                                 "WHERE serial > 100002 ORDER BY serial")
        self.assertEqual(stored, expected_tokens)
        self.assertEqual(sql(self.store, "SELECT document_hash, signature_hex, seal_id FROM seals ORDER BY rowid"),
                         expected_seals)
        self.assertEqual(self.ok("timestamp", "-p", "after"), timestamp_report(b"after", serial))

    def test_each_answer_is_kept_before_it_is_written(self):
        bridge = start(["--store", self.store, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL)
        self.addCleanup(bridge.wait)
        self.addCleanup(bridge.stdout.close)
        self.addCleanup(bridge.stdin.close)
        bridge.stdout.readline()
        for i, payload in enumerate(("first", "second")):
            bridge.stdin.write(bridge_line(i, "timestamp", payload))
            bridge.stdin.flush()
            token = json.loads(bridge.stdout.readline())["result"]
            # The bridge is still running and waiting for its next line.
            record = dict(token, kind="timestamp_token", authority=AUTHORITY, payload_hash=oracle.hexsha(payload.encode()))
            path = self.path("live.json", json.dumps(record).encode())
            r = run(["--store", self.store, "verify", "--record", path, "-d", payload])
            self.assertEqual((r.status, r.out), (0, b"Verification: OK\n"))
            # A run between two requests takes the next serial; the bridge continues after it.
            between = run(["--store", self.store, "timestamp", "--json", "-p", "between"])
            self.assertEqual(json.loads(between.out)["serial"], token["serial"] + 1)
        self.assertEqual(token["serial"], 100003)

    def test_a_full_disk_never_lets_an_answer_announce_a_record_that_was_not_kept(self):
        disk = self.small_disk()
        store = os.path.join(disk, "evidence.db")
        self.ok("timestamp", "-p", "before", store=store)
        filler = fill(disk)
        # More records than the disk's last free bytes hold, read in one batch.
        session = [("timestamp", f"p{i}") for i in range(600)]
        session[100::150] = [("sign tool", f"d{i}") for i in range(4)]
        r = self.on_store("mcp", store=store, stdin=b"".join(bridge_line(i, method, text)
                                                             for i, (method, text) in enumerate(session)))
        answers = [json.loads(line) for line in r.out.decode().splitlines()[1:]]
        os.remove(filler)
        tokens = {int(serial): signature for serial, signature in sql(store, "SELECT serial, signature FROM tokens")}
        seals = {seal_id for seal_id, in sql(store, "SELECT seal_id FROM seals")}
        self.assertLess(len(tokens) + len(seals), len(session) + 1, "the disk did not fill")
        announced = 0
        for answer in answers:
            result = answer.get("result", {})
            record = result.get("structuredContent", result)
            if "serial" in record:
                self.assertEqual(tokens.get(record["serial"]), record["signature"], answer)
            if "seal_id" in record:
                self.assertIn(record["seal_id"], seals, answer)
            announced += "result" in answer
        # The bridge says that records were lost: it fails, or answers their requests with errors.
        self.assertTrue(r.status == 1 or announced < len(session), (r.status, announced, r.err))
        if r.status == 0:
            self.assertEqual(len(answers), len(session))
            self.assertEqual(without_key_warnings(r.err), b"")
        else:
            self.assertRegex(without_key_warnings(r.err).decode(), f"^Error: store '{re.escape(store)}': .*\n$")
        # Nothing kept was damaged, and the serials go on after the last one kept.
        self.assertEqual(sql(store, "PRAGMA integrity_check"), [["ok"]])
        self.assertIn(f" Serial Number: {max(tokens) + 1}\n", self.ok("timestamp", "-p", "after", store=store))

    def small_disk(self):
        """A folder on a file system of its own, 512 KiB large, for this test."""
        disk = self.path("disk")
        os.mkdir(disk)
        if not hasattr(os, "geteuid") or os.geteuid() != 0:
            self.skipTest("mounting a small file system to fill takes root")
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k,mode=0700", "tmpfs", disk],
                                 capture_output=True)
        if mounted.returncode != 0:
            self.skipTest(f"cannot mount a small file system to fill: {mounted.stderr.decode().strip()}")
        self.addCleanup(subprocess.run, ["umount", disk], check=True)
        return disk


def fill(folder):
    """Fills the file system of `folder` with one file, whose path it returns."""
    path = os.path.join(folder, "filler")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT)
    try:
        while True:
            os.write(fd, bytes(4096))
    except OSError as e:
        if e.errno != errno.ENOSPC:
            raise
    finally:
        os.close(fd)
    return path


class SerialsAndTimesOnAFile(SerialsAndTimes, StoreTest):
    # As version 1 made it: no standard tokens, no token counter, no log.
    DOWNGRADE = ("DROP TABLE standard_tokens; DROP TABLE token_counter; DROP TABLE log_state; DROP TABLE log_hashes;"
                 " DROP TABLE log_checkpoints;" +
                 "".join(f" DROP INDEX {table}_by_leaf; ALTER TABLE {table} DROP COLUMN leaf;"
                         for table in ("tokens", "seals", "proposals", "approvals", "ledger")) +
                 " DROP INDEX proposals_by_executed_leaf; ALTER TABLE proposals DROP COLUMN executed_leaf;"
                 " PRAGMA user_version = 1")
    VERSION = "PRAGMA user_version"
    stores = 0

    def fresh_store(self):
        self.stores += 1
        self.store = self.path(f"store-{self.stores}.db")
        return self.store

    def edit(self, statements):
        sql(self.store, statements)

    def rows(self, query):
        return sql(self.store, query)

    def contents(self):
        return file_bytes(self.store)

    def printed_name(self, store):
        return store

    def test_a_read_only_version_1_store_is_read_and_left_as_it_was(self):
        self.fresh_store()
        self.ok("audit-log", "-a", "ACC")
        record = self.record("timestamp", "x", self.store)
        self.edit(self.DOWNGRADE)
        writable_again = immutable(self.store)
        if writable_again is None:
            self.skipTest("running as root, and the file system has no immutable attribute to make a file read-only")
        self.addCleanup(writable_again)
        before = file_bytes(self.store)
        self.assertTrue(self.ok("audit-verify").startswith("Audit chain intact: 1 entries, root "))
        self.assertTrue(self.ok("audit-verify").endswith("\nLog: none kept yet (the store was made by an older version; "
                                                         "open it once where it can be written to add its log)\n"))
        self.assertEqual(self.on_store("verify", "--record", record, "-d", "x").out, b"Verification: OK\n")
        copy = self.path("copy.db")
        r = self.copy(self.store, copy)
        self.assertEqual((r.status, r.err), (0, b""))
        self.fails(["timestamp", "-p", "x"], f"store '{self.store}': cannot be written: the file is read-only")
        self.assertEqual(file_bytes(self.store), before)
        self.assertEqual(sql(copy, "SELECT last_serial, newest_serial, newest_time_ms FROM token_counter"),
                         [["100001", "100001", str(T * 1000)]])


if __name__ == "__main__":
    unittest.main()
