"""The store's transparency log seen from outside: checkpoints and proofs
checked by an independent checker (Go's sumdb note and tlog packages) against
leaves and trees rebuilt here from the records alone, the log's tree checked
after edits made behind the program's back, verify --proof, and store-copy
keeping the tree."""
import base64
import hashlib
import json
import os
import sqlite3
import struct
import subprocess
import unittest

import go_checker
from harness import PROGRAM, StoreTest, run, sql, without_key_warnings

ORIGIN = "example.com/notary-log"

# Tree sizes around the powers of two, where the tree's shape changes.
SIZES = (1, 2, 3, 4, 5, 7, 8, 9, 16, 17)

# How each kind of record is logged, as the store's leaf layout documents it:
# the kind's name, the table and column holding its leaf index, and its
# fields in order, each a text ("t": 32-bit length then bytes; "b" the same
# for bytes kept as a blob) or a number ("n": 64-bit), all big-endian.
LAYOUT = (
    ("token", "tokens", "leaf", "serial n, epoch n, payload_hash t, authority t, signature t"),
    ("standard-token", "standard_tokens", "leaf", "serial n, gen_time_ms n, der b"),
    ("seal", "seals", "leaf", "seal_id t, document_hash t, signature_hex t, signer_identity t, signed_at n"),
    ("proposal", "proposals", "leaf",
     "id t, title t, destination t, amount n, required_approvals n, total_signers n"),
    ("approval", "approvals", "leaf", "proposal_id t, officer t, approval_digest t, approved_at n"),
    ("execution", "proposals", "executed_leaf", "id t"),
    ("ledger", "ledger", "leaf",
     "sequence n, event t, account t, amount n, timestamp n, previous_hash t, hash t"),
)
FIELDS = {kind: [f.split() for f in fields.split(", ")] for kind, _, _, fields in LAYOUT}
# The kinds of the records the program prints with --json.
JSON_KINDS = {"seal": "seal", "timestamp_token": "token"}


def leaf_bytes(kind, values):
    """A record's leaf, from its fields by name (a JSON record's members or a row's columns)."""
    out = kind.encode() + b"\n"
    for name, form in FIELDS[kind]:
        value = values[name]
        if form == "n":
            out += struct.pack(">Q", value)
        else:
            data = value.encode() if isinstance(value, str) else bytes(value)
            out += struct.pack(">I", len(data)) + data
    return out


def record_leaf(record):
    return leaf_bytes(JSON_KINDS[record["kind"]], record)


def leaf_hash(leaf):
    return hashlib.sha256(b"\0" + leaf).digest()


def node_hash(left, right):
    return hashlib.sha256(b"\1" + left + right).digest()


def tree_hash(hashes):
    """The RFC 9162 root of the leaf hashes."""
    if not hashes:
        return hashlib.sha256(b"").digest()
    if len(hashes) == 1:
        return hashes[0]
    split = 1 << ((len(hashes) - 1).bit_length() - 1)
    return node_hash(tree_hash(hashes[:split]), tree_hash(hashes[split:]))


def store_leaves(path):
    """Every leaf the rows of a store make, by leaf index (None where no row holds one)."""
    leaves = {}
    db = sqlite3.connect(path)
    try:
        db.row_factory = sqlite3.Row
        for kind, table, column, _ in LAYOUT:
            for row in db.execute(f"SELECT * FROM {table} WHERE {column} IS NOT NULL"):
                leaves[row[column]] = leaf_bytes(kind, row)
    finally:
        db.close()
    return [leaves.get(i) for i in range(max(leaves, default=-1) + 1)]


def rewrite_tree(path):
    """Recomputes the kept tree (every complete subtree's hash and the size)
    from the rows, as someone rewriting history would."""
    hashes = [leaf_hash(leaf) for leaf in store_leaves(path)]
    db = sqlite3.connect(path)
    try:
        db.execute("DELETE FROM log_hashes")
        level, layer = 0, hashes
        while layer:
            db.executemany("INSERT INTO log_hashes (level, idx, hash) VALUES (?, ?, ?)",
                           [(level, i, h) for i, h in enumerate(layer)])
            layer = [node_hash(layer[i], layer[i + 1]) for i in range(0, len(layer) - 1, 2)]
            level += 1
        db.execute("UPDATE log_state SET size = ?", (len(hashes),))
        db.commit()
    finally:
        db.close()


def copy_store(source, target):
    """The store at `source` written over `target`, by SQLite: a plain copy of
    the file would leave out what is still in its write-ahead log."""
    with sqlite3.connect(source) as a, sqlite3.connect(target) as b:
        a.backup(b)
    a.close()
    b.close()


def b64(data):
    return base64.b64encode(data).decode()


class LogTest(StoreTest):
    """A store grown record by record, the log key that signs its checkpoints
    (self.key, verifier self.vkey) and the Go checker (self.go) when built."""

    def setUp(self):
        super().setUp()
        self.key = self.path("log.key")
        r = run(["keygen", "--out", self.key, "--log", ORIGIN])
        self.assertEqual((r.status, r.err), (0, b""))
        out = r.text
        self.vkey = self.key + ".pub"
        with open(self.vkey) as f:
            self.assertEqual(out, f"Log key written to {self.key}\nVerifier key written to {self.vkey}\n"
                                  f"Verifier key: {f.read().strip()}\n")
        self.records = []

    def grow(self, size):
        """Adds seals and tokens, one after the other, until the log has `size` leaves."""
        while len(self.records) < size:
            n = len(self.records)
            command, option = (("sign", "-d"), ("timestamp", "-p"))[n % 2]
            record = self.ok(command, "--json", option, f"document {n}")
            self.records.append((self.path(f"record-{n}.json", record.encode()), record))

    def record_json(self, index):
        return json.loads(self.records[index][1])

    def checkpoint(self, name):
        """A new checkpoint of the log as it is, kept in the file `name`."""
        return self.path(name, self.ok("checkpoint", "--log-key", self.key).encode())

    def go(self, *args):
        """The Go checker's report, which must succeed."""
        done = subprocess.run([self.checker, *args], capture_output=True, text=True)
        self.assertEqual((done.returncode, done.stderr), (0, ""), args)
        return done.stdout

    def need_go(self):
        build = os.environ.get("TESSALINE_GO_BUILD_DIR") or os.path.join(os.path.dirname(PROGRAM), "tlogcheck-build")
        self.checker, reason = go_checker.build_tlogcheck(build)
        if self.checker is None:
            self.skipTest(reason)

    def oracle_root(self, size):
        return tree_hash([leaf_hash(record_leaf(self.record_json(i))) for i in range(size)])

    def audit(self, *args, store=None):
        r = self.on_store("audit-verify", *args, store=store)
        self.assertEqual(without_key_warnings(r.err), b"", args)
        return r.status, r.text.splitlines()[1:]


class Proofs(LogTest):
    def test_checkpoints_and_inclusion_proofs_check_with_go(self):
        self.need_go()
        for size in SIZES:
            self.grow(size)
            checkpoint = self.checkpoint(f"checkpoint-{size}")
            self.assertEqual(self.go("checkpoint", "@" + self.vkey, checkpoint),
                             f"{ORIGIN} {size} {self.oracle_root(size).hex()}\n")
            for index in sorted({0, size // 2, size - 1}):
                with self.subTest(size=size, index=index):
                    proof = self.path("proof", self.ok("prove", "-r", self.records[index][0]).encode())
                    leaf = self.path("leaf", record_leaf(self.record_json(index)))
                    self.assertEqual(self.go("proof", "@" + self.vkey, proof, leaf), f"ok {index} {size}\n")

    def test_consistency_proofs_check_with_go(self):
        self.need_go()
        kept = []
        for size in SIZES:
            self.grow(size)
            newest = self.checkpoint(f"checkpoint-{size}")
            kept.append((size, newest))
            for old_size, old in kept:
                with self.subTest(old=old_size, new=size):
                    proof = self.ok("prove", "--since", old)
                    self.assertTrue(proof.startswith(f"tessaline-notary/consistency-proof@v1\nold {old_size}\n"
                                                     f"new {size}\n"), proof)
                    proof = self.path("proof", proof.encode())
                    self.assertEqual(self.go("consistency", "@" + self.vkey, old, newest, proof),
                                     f"ok {old_size} {size}\n")
                    self.assertEqual(self.audit("--since", old, "--log-key", self.vkey),
                                     (0, [f"Log intact: {size} leaves, root {b64(self.oracle_root(size))}",
                                          f"Log extends the checkpoint of {old_size} leaves"]))


class History(LogTest):
    def test_a_shortened_or_rewritten_log_does_not_extend_an_older_checkpoint(self):
        self.grow(5)
        old = self.checkpoint("old")
        older_store = self.path("older.db")
        copy_store(self.store, older_store)
        self.grow(9)
        new = self.checkpoint("new")
        pristine = self.path("pristine.db")
        copy_store(self.store, pristine)
        intact9 = f"Log intact: 9 leaves, root {b64(self.oracle_root(9))}"

        def truncate_to_7(path):
            sql(path, "DELETE FROM seals WHERE leaf >= 7; DELETE FROM tokens WHERE leaf >= 7;"
                      " DELETE FROM log_hashes WHERE ((idx + 1) << level) > 7; UPDATE log_state SET size = 7;")

        def edit(path):
            sql(path, "UPDATE seals SET signer_identity = 'Somebody else' WHERE leaf = 2")

        def edit_and_rewrite(path):
            edit(path)
            rewrite_tree(path)

        truncated = ("Log BROKEN since the checkpoint of 9 leaves: the log has {} leaves, fewer than the 9 of the old"
                     " checkpoint: it was truncated")
        cases = [
            ("older store copied back", lambda p: copy_store(older_store, p), new,
             [f"Log intact: 5 leaves, root {b64(self.oracle_root(5))}", truncated.format(5)]),
            # The store's own newest checkpoint (of 9 leaves) shows it too.
            ("newest rows and hashes deleted", truncate_to_7, new,
             ["Log BROKEN at leaf 7: the log has fewer leaves than its kept checkpoint of 9", truncated.format(7)]),
            ("a row edited, nothing recomputed", edit, old,
             ["Log BROKEN at leaf 2: the seal '{}' differs from what was logged".format(self.record_json(2)["seal_id"]),
              "Log extends the checkpoint of 5 leaves"]),
        ]
        for name, change, since, expected in cases:
            with self.subTest(name):
                copy_store(pristine, self.store)
                self.assertEqual(self.audit("--since", since, "--log-key", self.vkey),
                                 (0, [intact9, self.extends(since)]))
                change(self.store)
                self.assertEqual(self.audit("--since", since, "--log-key", self.vkey), (3, expected))

        # History rewritten with the tree recomputed to match: whole in its
        # rows and hashes, but no longer the tree the store's own newest
        # checkpoint nor the older one signed.
        copy_store(pristine, self.store)
        edit_and_rewrite(self.store)
        status, lines = self.audit("--since", old, "--log-key", self.vkey)
        self.assertEqual((status, lines), (3, [
            "Log BROKEN at leaf 9: the tree no longer makes the root of its kept checkpoint of 9 leaves",
            "Log BROKEN since the checkpoint of 5 leaves: the log's first 5 leaves no longer make the old "
            "checkpoint's root: history was rewritten"]))
        # A checkpoint is never signed over it.
        r = run(["--store", self.store, "checkpoint", "--log-key", self.key])
        self.assertEqual((r.status, r.out), (1, b""))
        self.assertIn(b"the log no longer extends its checkpoint of 9 leaves", r.err)

    def extends(self, checkpoint):
        with open(checkpoint) as f:
            return f"Log extends the checkpoint of {f.read().splitlines()[1]} leaves"


class Tampering(LogTest):
    def setUp(self):
        super().setUp()
        # Leaves 0-3: seal, token, seal, token; 4: the proposal; 5-7: its
        # approvals; 8: its execution; 9: a ledger entry.
        self.grow(4)
        self.ok("multisig-propose", "-i", "P", "-t", "Buy land", "-a", "5000")
        for officer in ("Director_A", "Director_B", "Director_C"):
            self.ok("multisig-approve", "-i", "P", "-o", officer)
        self.ok("audit-log", "-a", "ACC_1", "--amount", "700")
        self.root = b64(tree_hash([leaf_hash(leaf) for leaf in store_leaves(self.store)]))

    def test_the_tree_is_rebuilt_from_every_kind_of_row(self):
        leaves = store_leaves(self.store)
        self.assertEqual([leaf.split(b"\n")[0] for leaf in leaves],
                         [b"seal", b"token", b"seal", b"token", b"proposal", b"approval", b"approval",
                          b"approval", b"execution", b"ledger"])
        self.assertEqual(self.audit(), (0, [f"Log intact: 10 leaves, root {self.root}"]))

    def test_edits_behind_the_programs_back_break_the_log_at_their_leaf(self):
        seal0, seal2 = self.record_json(0)["seal_id"], self.record_json(2)["seal_id"]
        token = ("INSERT INTO tokens SELECT {serial}, epoch, 'ab' || substr(payload_hash, 3), authority, signature,"
                 " {leaf} FROM tokens WHERE leaf = 1")

        def rewritten(change):
            return lambda path: (sql(path, change), rewrite_tree(path))

        hash_of = "UPDATE log_hashes SET hash = zeroblob(32) WHERE level = {} AND idx = {}"
        cases = [
            ("seal edited", "UPDATE seals SET signer_identity = 'Somebody else' WHERE leaf = 2",
             f"2: the seal '{seal2}' differs from what was logged"),
            ("token edited", "UPDATE tokens SET epoch = epoch + 1 WHERE leaf = 3",
             "3: the token serial 100002 differs from what was logged"),
            ("proposal edited", "UPDATE proposals SET amount = 5001",
             "4: the proposal 'P' differs from what was logged"),
            ("approval edited", "UPDATE approvals SET approved_at = approved_at + 1 WHERE leaf = 6",
             "6: the approval of proposal 'P' by 'Director_B' differs from what was logged"),
            ("execution undone", "UPDATE proposals SET executed = 0, executed_leaf = NULL",
             "8: no record holds it: a row was deleted"),
            ("ledger entry edited", "DROP TRIGGER ledger_extends_tip; UPDATE ledger SET account = 'ACC_2'",
             "9: the ledger entry 1 differs from what was logged"),
            ("token deleted", "DELETE FROM tokens WHERE leaf = 3", "3: no record holds it: a row was deleted"),
            ("seal inserted",
             "INSERT INTO seals SELECT 'NOTARY-X', document_hash, 'ff', signer_identity, signed_at, NULL"
             " FROM seals WHERE leaf = 0",
             "10: the seal 'NOTARY-X' is in no leaf: it was added behind the program's back"),
            ("token inserted past the end", token.format(serial=100009, leaf=10),
             "10: the token serial 100009 claims leaf 10, beyond the log's 10 leaves"),
            ("token inserted at a seal's leaf", token.format(serial=100009, leaf=2), "2: "),
            ("seals reordered", "UPDATE seals SET leaf = 100 WHERE leaf = 0; UPDATE seals SET leaf = 0 WHERE leaf = 2;"
                                " UPDATE seals SET leaf = 2 WHERE leaf = 100",
             f"0: the seal '{seal2}' differs from what was logged"),
            ("serial reused for another token",
             "DELETE FROM tokens WHERE leaf = 3; " + token.format(serial=100002, leaf=3),
             "3: the token serial 100002 differs from what was logged"),
            # With the tree recomputed to match the rows, the serials' order still tells.
            ("serial reused, tree recomputed", rewritten("UPDATE tokens SET serial = 100000 WHERE leaf = 3"),
             "3: token serial 100000 is logged after serial 100001: a serial was reused or rows were reordered"),
            ("tokens reordered, tree recomputed",
             rewritten("UPDATE tokens SET leaf = 100 WHERE leaf = 1; UPDATE tokens SET leaf = 1 WHERE leaf = 3;"
                       " UPDATE tokens SET leaf = 3 WHERE leaf = 100"),
             "3: token serial 100001 is logged after serial 100002: a serial was reused or rows were reordered"),
            # The leaf whose kept hash no longer matches its row, not the first leaf of a subtree it spoils.
            ("kept leaf hash changed", hash_of.format(0, 5), "5: "),
            ("kept subtree hash changed", hash_of.format(2, 1),
             "4: the tree's hash at level 2, index 1 is not the one its leaves make"),
            ("log size cut", "UPDATE log_state SET size = 9",
             "9: the ledger entry 1 claims leaf 9, beyond the log's 9 leaves"),
        ]
        pristine = self.path("pristine.db")
        copy_store(self.store, pristine)
        for name, change, expected in cases:
            with self.subTest(name):
                copy_store(pristine, self.store)
                change(self.store) if callable(change) else sql(self.store, change)
                status, lines = self.audit()
                self.assertEqual((status, len(lines)), (3, 1), lines)
                self.assertTrue(lines[0].startswith("Log BROKEN at leaf " + expected), lines)


class VerifyProof(LogTest):
    def test_verify_checks_the_proof_with_the_log_key_alone(self):
        self.grow(3)
        other_key = self.path("other.key")
        self.assertEqual(run(["keygen", "--out", other_key, "--log", ORIGIN]).status, 0)
        self.checkpoint("checkpoint")
        proofs = [self.path(f"proof-{i}", self.ok("prove", "-r", self.records[i][0]).encode()) for i in (1, 2)]
        with open(proofs[0]) as f:
            lines = f.read().split("\n")
        lines[2] = b64(bytes(32))  # the first hash of the path
        edited = self.path("edited", "\n".join(lines).encode())
        signed_by_other = self.path("other-proof",
                                    self.ok("prove", "-r", self.records[1][0], "--log-key", other_key).encode())
        ok = f"Verification: OK\nIn the log: leaf 1 of 3, checkpoint of {ORIGIN}\n"
        failed = "Verification: FAILED\n"
        not_in_log = failed + "the record is not in the log at leaf {}: "
        not_signed = failed + f"the proof's checkpoint: the note is not signed by {ORIGIN}"
        cases = [
            ("proof of the record", "document 1", proofs[0], self.vkey, 0, ok),
            ("another document", "document 2", proofs[0], self.vkey, 3, failed + "the document's SHA-256 "),
            ("proof of another record", "document 1", proofs[1], self.vkey, 3, not_in_log.format(2)),
            ("a hash of the proof changed", "document 1", edited, self.vkey, 3, not_in_log.format(1)),
            ("checked with another log's key", "document 1", proofs[0], other_key + ".pub", 3, not_signed),
            ("checkpoint signed by another key", "document 1", signed_by_other, self.vkey, 3, not_signed),
        ]
        for name, document, proof, vkey, status, report in cases:
            with self.subTest(name):
                # No store: the proof and the key are all verify needs.
                r = run(["verify", "-r", self.records[1][0], "-d", document, "--proof", proof, "--log-key", vkey])
                self.assertEqual(r.status, status, r.text)
                self.assertTrue(r.text.startswith(report), r.text)
        r = run(["verify", "-r", self.records[1][0], "-d", "document 1", "--proof", proofs[0]])
        self.assertEqual((r.status, r.out, without_key_warnings(r.err)),
                         (1, b"", b"Error: --proof needs the log's verifier key: give --log-key\n"))


class StoreCopy(LogTest):
    def test_the_copy_keeps_the_tree_and_a_tampered_source_is_refused(self):
        self.need_go()
        self.grow(6)
        old = self.checkpoint("old")
        proof = self.path("proof", self.ok("prove", "-r", self.records[3][0]).encode())
        copy = self.path("copy.db")
        r = run(["store-copy", "--from", self.store, "--to", copy])
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(self.audit(store=copy), self.audit())
        self.assertEqual(self.audit(store=copy), (0, [f"Log intact: 6 leaves, root {b64(self.oracle_root(6))}"]))
        # The copy's own checkpoint: the old proof leads to its root, and it extends the old checkpoint.
        copied = self.path("copied", self.ok("checkpoint", "--log-key", self.key, store=copy).encode())
        with open(proof) as f:
            head, _ = f.read().split("\n\n", 1)
        with open(copied) as f:
            self.path("old-proof-copy", (head + "\n\n" + f.read()).encode())
        self.assertEqual(self.go("proof", "@" + self.vkey, self.path("old-proof-copy"),
                                 self.path("leaf", record_leaf(self.record_json(3)))), "ok 3 6\n")
        consistency = self.path("consistency", self.ok("prove", "--since", old, store=copy).encode())
        self.assertEqual(self.go("consistency", "@" + self.vkey, old, copied, consistency), "ok 6 6\n")

        tampered, refused = self.path("tampered.db"), self.path("refused.db")
        copy_store(self.store, tampered)
        # A row deleted passes every record's own check: only the log shows it.
        sql(tampered, "DELETE FROM tokens WHERE leaf = 1")
        r = run(["store-copy", "--from", tampered, "--to", refused])
        self.assertEqual((r.status, r.out), (1, b""))
        self.assertIn(b"its log is broken at leaf 1: no record holds it", r.err)
        if os.path.exists(refused):
            self.assertEqual(sql(refused, "SELECT count(*) FROM seals; SELECT count(*) FROM tokens;"
                                          " SELECT size FROM log_state"), [["0"], ["0"], ["0"]])


if __name__ == "__main__":
    unittest.main()
