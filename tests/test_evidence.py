"""Seals and tokens kept after the run: files, standard input, JSON records
and verify."""
import hashlib
import json
import os
import tempfile
import unittest

import oracle
from harness import FROZEN_EPOCH as T, run

BINARY = bytes(range(256)) + b"\r\n\x00\r\n" * 1000 + b"\x1a end"
OTHER_LABELS = {"TESSALINE_NOTARY_ROOT_LABEL": "OTHER_NOTARY_LABEL", "TESSALINE_TSA_ROOT_LABEL": "OTHER_TSA_LABEL"}
DEV_WARNING = b"warning: this check used the built-in development key"


class Evidence(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.document = self.path("contract.bin", BINARY)

    def path(self, name, content):
        p = os.path.join(self.dir.name, name)
        with open(p, "wb") as f:
            f.write(content)
        return p

    def record(self, command, *extra):
        r = run([command, "--json", "--file", self.document, *extra], frozen=True)
        self.assertEqual((r.status, r.err), (0, b""))
        self.assertTrue(r.out.endswith(b"\n") and r.out.count(b"\n") == 1)
        return json.loads(r.out)

    def verify(self, record, *document, labels=None):
        path = self.path("record.json", json.dumps(record).encode())
        return run(["verify", "--record", path, *(document or ("--file", self.document))], labels=labels)

    def test_file_and_stdin_are_hashed_as_stored(self):
        digest = hashlib.sha256(BINARY).hexdigest()
        by_file = run(["sign", "--file", self.document], frozen=True)
        by_stdin = run(["sign", "--file", "-"], frozen=True, stdin=BINARY)
        expected = oracle.seal(BINARY, T)
        for r in (by_file, by_stdin):
            self.assertEqual(r.status, 0)
            self.assertIn(f" Document SHA-256: {digest}\n".encode(), r.out)
            self.assertIn(f" Signature Hex: {expected[1]}\n".encode(), r.out)
        stamped = run(["timestamp", "--file", self.document], frozen=True)
        self.assertIn(oracle.token_signature(BINARY, 100001, T).encode(), stamped.out)

    def test_json_records_have_every_field_in_byte_order(self):
        seal = self.record("sign")
        digest, signature, seal_id = oracle.seal(BINARY, T)
        self.assertEqual(seal, {"document_hash": digest, "format": 1, "kind": "seal",
                                "notary_key_id": oracle.notary_key_id(), "seal_id": seal_id,
                                "signature_hex": signature, "signed_at": T,
                                "signer_identity": "Kestrilon Chief Digital Notary Officer"})
        token = self.record("timestamp")
        self.assertEqual(token, {"authority": "Kestrilon Tessaline Legal TSA Node",
                                 "authority_key_id": oracle.authority_key_id(), "epoch": T, "format": 1,
                                 "kind": "timestamp_token", "payload_hash": digest, "serial": 100001,
                                 "signature": oracle.token_signature(BINARY, 100001, T)})
        bundle = self.record("bundle")
        self.assertEqual(bundle, {"bsa_63_compliant": True, "format": 1, "kind": "evidence_bundle",
                                  "notary_signature": seal, "timestamp_token": token})
        raw = run(["sign", "--json", "-d", "x"]).out
        self.assertEqual(raw, json.dumps(json.loads(raw), sort_keys=True, separators=(",", ":")).encode() + b"\n")

    def test_records_verify_ok(self):
        for command in ("sign", "timestamp", "bundle"):
            with self.subTest(command=command):
                r = self.verify(self.record(command))
                self.assertEqual((r.status, r.out), (0, b"Verification: OK\n"))
                self.assertTrue(r.err.startswith(DEV_WARNING) and r.err.count(b"\n") == 1, r.err)
        text_seal = json.loads(run(["sign", "--json", "-d", "caf\u00e9"]).out)
        r = self.verify(text_seal, "--document", "caf\u00e9")
        self.assertEqual((r.status, r.out), (0, b"Verification: OK\n"))
        r = run(["verify", "--record", "-", "--file", self.document], stdin=json.dumps(self.record("sign")).encode())
        self.assertEqual((r.status, r.out), (0, b"Verification: OK\n"))

    def test_records_made_before_format_and_key_ids_still_verify(self):
        def as_made_before(record):
            old = {k: v for k, v in record.items() if k not in ("format", "notary_key_id", "authority_key_id")}
            for part in ("notary_signature", "timestamp_token"):
                if part in old:
                    old[part] = as_made_before(old[part])
            return old

        for command, other_reason in (("sign", "seal does not match"),
                                      ("timestamp", "token signature does not match"),
                                      ("bundle", "seal does not match")):
            with self.subTest(command=command):
                old = as_made_before(self.record(command))
                self.assertNotIn("format", json.dumps(old))
                self.assertEqual(self.verify(old).out, b"Verification: OK\n")
                r = self.verify(old, labels=OTHER_LABELS)
                self.assertEqual((r.status, r.out.decode()), (3, f"Verification: FAILED\n{other_reason}\n"))

    def test_single_changes_fail_with_their_reason(self):
        seal, token, bundle = self.record("sign"), self.record("timestamp"), self.record("bundle")

        def changed(record, path, value):
            copy = json.loads(json.dumps(record))
            target = copy
            for key in path[:-1]:
                target = target[key]
            target[path[-1]] = value
            return copy

        flipped = lambda hexdigits: ("0" if hexdigits[0] != "0" else "1") + hexdigits[1:]
        cases = [
            (changed(seal, ["signed_at"], T + 1), "seal does not match"),
            (changed(seal, ["signer_identity"], "Someone Else"), "seal does not match"),
            (changed(seal, ["signature_hex"], flipped(seal["signature_hex"])), "seal does not match"),
            (changed(seal, ["seal_id"], "NOTARY-00000000-00000000"), "seal does not match"),
            (changed(seal, ["document_hash"], flipped(seal["document_hash"])), "document digest differs"),
            (changed(seal, ["document_hash"], seal["document_hash"].upper()), "document digest differs"),
            (changed(token, ["serial"], 100002), "token signature does not match"),
            (changed(token, ["epoch"], T - 1), "token signature does not match"),
            (changed(token, ["signature"], ""), "token signature does not match"),
            (changed(token, ["authority"], "Some Other TSA"), "authority differs"),
            (changed(token, ["payload_hash"], flipped(token["payload_hash"])), "document digest differs"),
            (changed(bundle, ["notary_signature", "signed_at"], T + 5), "seal does not match"),
            (changed(bundle, ["timestamp_token", "serial"], 7), "token signature does not match"),
            (changed(bundle, ["timestamp_token", "authority"], "X"), "authority differs"),
            (changed(seal, ["notary_key_id"], "0123abcd"), "made under a different notary key (0123abcd)"),
            (changed(token, ["authority_key_id"], "0000"), "made under a different authority key (0000)"),
            (changed(bundle, ["notary_signature", "notary_key_id"], "x"), "made under a different notary key (x)"),
            (changed(bundle, ["timestamp_token", "authority_key_id"], "y"), "made under a different authority key (y)"),
        ]
        for record, reason in cases:
            with self.subTest(reason=reason, record=record):
                r = self.verify(record)
                self.assertEqual((r.status, r.out.decode()), (3, f"Verification: FAILED\n{reason}\n"))
        other = self.path("other.bin", BINARY + b"!")
        for record in (seal, token, bundle):
            r = self.verify(record, "--file", other)
            self.assertEqual((r.status, r.out), (3, b"Verification: FAILED\ndocument digest differs\n"))

    def test_other_root_labels_fail_naming_the_key_and_show_no_warning(self):
        notary = f"made under a different notary key ({oracle.notary_key_id()})"
        authority = f"made under a different authority key ({oracle.authority_key_id()})"
        for command, reason in (("sign", notary), ("timestamp", authority), ("bundle", notary)):
            with self.subTest(command=command):
                r = self.verify(self.record(command), labels=OTHER_LABELS)
                self.assertEqual((r.status, r.out.decode(), r.err), (3, f"Verification: FAILED\n{reason}\n", b""))

    def test_malformed_records_are_errors_naming_file_and_member(self):
        seal = self.record("sign")
        without_signed_at = {k: v for k, v in seal.items() if k != "signed_at"}
        bundle = self.record("bundle")
        del bundle["timestamp_token"]["serial"]
        cases = [
            (b"not json", "is not JSON: expected ident at line 1 column 2"),
            (b"[1]", "is not a JSON object"),
            (json.dumps(without_signed_at).encode(), ": member 'signed_at' is missing"),
            (json.dumps(dict(seal, signed_at="1")).encode(), ": member 'signed_at' must be an unsigned integer"),
            (json.dumps(dict(seal, signed_at=-1)).encode(), ": member 'signed_at' must be an unsigned integer"),
            (json.dumps(dict(seal, kind="receipt")).encode(),
             ": member 'kind' must be \"seal\", \"timestamp_token\" or \"evidence_bundle\""),
            (json.dumps(bundle).encode(), ": member 'timestamp_token.serial' is missing"),
            (json.dumps(dict(seal, format=2)).encode(), ": member 'format' must be 1"),
        ]
        for content, message in cases:
            with self.subTest(message=message):
                path = self.path("bad.json", content)
                r = run(["verify", "--record", path, "--file", self.document])
                self.assertEqual((r.status, r.out), (1, b""))
                self.assertEqual(r.err.decode(), f"Error: record '{path}'{'' if message.startswith(':') else ' '}{message}\n")

    def test_one_development_label_is_enough_for_the_warning(self):
        # Each kind of record is checked under the labels its engines use:
        # a seal under the notary's, a token under the authority's, a bundle under both.
        cases = [("sign", "TESSALINE_NOTARY_ROOT_LABEL", False), ("sign", "TESSALINE_TSA_ROOT_LABEL", True),
                 ("timestamp", "TESSALINE_TSA_ROOT_LABEL", False), ("timestamp", "TESSALINE_NOTARY_ROOT_LABEL", True),
                 ("bundle", "TESSALINE_NOTARY_ROOT_LABEL", True), ("bundle", "TESSALINE_TSA_ROOT_LABEL", True)]
        for command, variable, warned in cases:
            with self.subTest(command=command, only=variable):
                labels = {variable: "a real secret"}
                record = json.loads(run([command, "--json", "--file", self.document], labels=labels).out)
                r = self.verify(record, labels=labels)
                self.assertEqual((r.status, r.out), (0, b"Verification: OK\n"))
                self.assertEqual(r.err.startswith(DEV_WARNING), warned, r.err)

    def test_record_and_document_cannot_both_come_from_standard_input(self):
        record = run(["sign", "--json", "-d", ""]).out
        r = run(["verify", "--record", "-", "--file", "-"], stdin=record)
        self.assertEqual((r.status, r.out, r.err),
                         (1, b"", b"Error: --record and --file cannot both read standard input\n"))

    def test_unreadable_files_are_errors(self):
        missing = os.path.join(self.dir.name, "missing")
        cases = [(["sign", "--file", missing], missing), (["bundle", "--json", "--file", missing], missing),
                 (["verify", "--record", missing, "-d", "x"], missing), (["sign", "--file", self.dir.name], self.dir.name)]
        for args, path in cases:
            with self.subTest(args=args):
                r = run(args)
                self.assertEqual((r.status, r.out), (1, b""))
                self.assertTrue(r.err.startswith(f"Error: cannot read '{path}': ".encode()), r.err)

if __name__ == "__main__":
    unittest.main()
