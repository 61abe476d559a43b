"""Seals and tokens kept after the run: files, standard input, JSON records
and verify."""
import datetime
import hashlib
import json
import os
import pty
import select
import subprocess
import unittest

import oracle
import test_store
from harness import (FROZEN_EPOCH as T, DocumentTest, FolderTest, base_env, changed, command, on_windows_runner, run,
                     tampered, without_key_warnings)
from reports import key_warning, verification_failed

BINARY = bytes(range(256)) + b"\r\n\x00\r\n" * 1000 + b"\x1a end"
OTHER_LABELS = {"TESSALINE_NOTARY_ROOT_LABEL": "OTHER_NOTARY_LABEL", "TESSALINE_TSA_ROOT_LABEL": "OTHER_TSA_LABEL"}
DEV_WARNING = b"warning: this check used the built-in development key"
RECORD_WARNING = b"warning: this record used the built-in development key"


def utc(epoch):
    """A time as verify's JSON verdicts give it."""
    return datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
NOTARY, TSA = "TESSALINE_NOTARY_ROOT_LABEL", "TESSALINE_TSA_ROOT_LABEL"


class Evidence(DocumentTest):
    def setUp(self):
        super().setUp()
        self.document = self.path("contract.bin", BINARY)

    def record(self, command, *extra):
        r = run([command, "--json", "--file", self.document, *extra], frozen=True)
        self.assertEqual(r.status, 0)
        self.assertTrue(r.err.startswith(RECORD_WARNING) and r.err.count(b"\n") == 1, r.err)
        self.assertTrue(r.out.endswith(b"\n") and r.out.count(b"\n") == 1)
        return json.loads(r.out)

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
        r = self.verify(text_seal, text="caf\u00e9")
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
                self.assertEqual((r.status, r.out.decode()), (3, verification_failed(other_reason)))

    def test_single_changes_fail_with_their_reason(self):
        seal, token, bundle = self.record("sign"), self.record("timestamp"), self.record("bundle")
        cases = [
            (changed(seal, ["signed_at"], T + 1), "seal does not match"),
            (changed(seal, ["signer_identity"], "Someone Else"), "seal does not match"),
            (changed(seal, ["signature_hex"], tampered(seal["signature_hex"])), "seal does not match"),
            (changed(seal, ["seal_id"], "NOTARY-00000000-00000000"), "seal does not match"),
            (changed(seal, ["document_hash"], tampered(seal["document_hash"])), "document digest differs"),
            (changed(seal, ["document_hash"], seal["document_hash"].upper()), "document digest differs"),
            (changed(token, ["serial"], 100002), "token signature does not match"),
            (changed(token, ["epoch"], T - 1), "token signature does not match"),
            (changed(token, ["signature"], ""), "token signature does not match"),
            (changed(token, ["authority"], "Some Other TSA"), "authority differs"),
            (changed(token, ["payload_hash"], tampered(token["payload_hash"])), "document digest differs"),
            (changed(bundle, ["notary_signature", "signed_at"], T + 5), "seal does not match"),
            (changed(bundle, ["timestamp_token", "serial"], 7), "token signature does not match"),
            (changed(bundle, ["timestamp_token", "authority"], "X"), "authority differs"),
            (changed(seal, ["notary_key_id"], "0123456789abcdef"), "made under a different notary key (0123456789abcdef)"),
            (changed(token, ["authority_key_id"], "0000000000000000"), "made under a different authority key (0000000000000000)"),
            (changed(bundle, ["notary_signature", "notary_key_id"], "fedcba9876543210"), "made under a different notary key (fedcba9876543210)"),
            (changed(bundle, ["timestamp_token", "authority_key_id"], "ffffffffffffffff"), "made under a different authority key (ffffffffffffffff)"),
        ]
        for record, reason in cases:
            with self.subTest(reason=reason, record=record):
                r = self.verify(record)
                self.assertEqual((r.status, r.out.decode()), (3, verification_failed(reason)))
        other = self.path("other.bin", BINARY + b"!")
        for record in (seal, token, bundle):
            r = self.verify(record, document=other)
            self.assertEqual((r.status, r.out), (3, b"Verification: FAILED\ndocument digest differs\n"))

    def test_other_root_labels_fail_naming_the_key_and_show_no_warning(self):
        notary = f"made under a different notary key ({oracle.notary_key_id()})"
        authority = f"made under a different authority key ({oracle.authority_key_id()})"
        for command, reason in (("sign", notary), ("timestamp", authority), ("bundle", notary)):
            with self.subTest(command=command):
                r = self.verify(self.record(command), labels=OTHER_LABELS)
                self.assertEqual((r.status, r.out.decode(), r.err), (3, verification_failed(reason), b""))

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
            (b'{"signature_hex":"00",' + json.dumps(seal)[1:].encode(), ": member 'signature_hex' is given twice"),
            (json.dumps(dict(seal, comment="trust me")).encode(),
             ": member 'comment' is not a member of this kind of record"),
            (json.dumps(dict(seal, format=2)).encode(), ": member 'format' must be 1"),
        ]
        for content, message in cases:
            with self.subTest(message=message):
                path = self.path("bad.json", content)
                r = run(["verify", "--record", path, "--file", self.document])
                self.assertEqual((r.status, r.out), (1, b""))
                self.assertEqual(r.err.decode(), f"Error: record '{path}'{'' if message.startswith(':') else ' '}{message}\n")

    def test_development_key_warnings_name_the_labels_left_at_their_default(self):
        # A seal uses the notary's label, a token the authority's, a bundle both:
        # making a record (--json) and checking it warn about exactly those.
        real = "a real secret"
        cases = [("sign", {NOTARY: real}, ()), ("sign", {TSA: real}, (NOTARY,)),
                 ("timestamp", {TSA: real}, ()), ("timestamp", {NOTARY: real}, (TSA,)),
                 ("bundle", {NOTARY: real}, (TSA,)), ("bundle", {TSA: real}, (NOTARY,)),
                 ("bundle", {}, (NOTARY, TSA)), ("bundle", {NOTARY: real, TSA: real}, ())]
        for command, labels, defaults in cases:
            with self.subTest(command=command, labels=labels):
                made = run([command, "--json", "--file", self.document], labels=labels)
                self.assertEqual(made.err, key_warning("record", *defaults) if defaults else b"")
                r = self.verify(json.loads(made.out), labels=labels)
                self.assertEqual((r.status, r.out), (0, b"Verification: OK\n"))
                self.assertEqual(r.err, key_warning("check", *defaults) if defaults else b"")
        for command in ("sign", "timestamp", "bundle"):
            r = run([command, "--file", self.document])  # the plain report is not kept evidence
            self.assertEqual((r.status, r.err), (0, b""))

    def test_output_writes_the_record_and_never_replaces_one_unasked(self):
        out = self.path("kept.json")
        r = run(["bundle", "--file", self.document, "-o", out], frozen=True)
        self.assertEqual((r.status, r.out), (0, b""))
        with open(out, "rb") as f:
            kept = f.read()
        self.assertEqual(json.loads(kept), self.record("bundle"))
        again = run(["sign", "--file", self.document, "--output", out])
        self.assertEqual((again.status, again.out), (1, b""))
        self.assertTrue(again.err.endswith(f"Error: record file '{out}' already exists; --force replaces it\n"
                                           .encode()), again.err)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), kept)
        forced = run(["sign", "--file", self.document, "--output", out, "--force"])
        self.assertEqual(forced.status, 0)
        self.assertEqual(self.verify_file(out).out, b"Verification: OK\n")
        missing = os.path.join(self.dir.name, "no", "such", "folder.json")
        r = run(["timestamp", "--file", self.path("absent"), "-o", out + "2"])
        self.assertEqual(r.status, 1)
        self.assertFalse(os.path.exists(out + "2"))  # nothing left behind by a failed run
        r = run(["timestamp", "-o", missing])
        self.assertEqual(r.status, 1)
        self.assertIn(f"Error: cannot write '{missing}': ".encode(), r.err)

    def test_output_never_overwrites_the_document_and_never_loses_a_record(self):
        with open(self.document, "rb") as f:
            document = f.read()
        r = run(["sign", "--file", self.document, "-o", self.document, "--force"])
        self.assertEqual((r.status, r.out), (1, b""))
        self.assertTrue(r.err.endswith(f"Error: --output '{self.document}' is the document itself\n".encode()))
        with open(self.document, "rb") as f:
            self.assertEqual(f.read(), document)
        if os.path.exists("/dev/full") and not on_windows_runner():
            # A device is no file to replace: refused before anything is issued.
            r = run(["sign", "--file", self.document, "-o", "/dev/full", "--force"])
            self.assertEqual((r.status, without_key_warnings(r.err)),
                             (1, b"Error: --output '/dev/full' is not a regular file; --force replaces only a "
                                 b"regular file\n"))
        if on_windows_runner():
            self.skipTest("Wine, run as root here, writes a file whatever its read-only attribute")
        unwritable = self.path("unwritable.json", b"kept\n")
        writable_again = test_store.immutable(unwritable)
        if writable_again is None:
            self.skipTest("running as root, and the file system has no immutable attribute to make a file unwritable")
        self.addCleanup(writable_again)
        r = run(["sign", "--file", self.document, "-o", unwritable, "--force"])
        self.assertEqual(r.status, 1)
        lines = without_key_warnings(r.err).split(b"\n")
        self.assertEqual(json.loads(lines[0])["document_hash"], hashlib.sha256(document).hexdigest())
        self.assertTrue(lines[1].startswith(f"Error: cannot write '{unwritable}': ".encode()), r.err)
        self.assertTrue(lines[1].endswith(b"; the record is the line above, on standard error"), r.err)
        with open(unwritable, "rb") as f:
            self.assertEqual(f.read(), b"kept\n")  # only a file the run made is removed

    def test_a_run_that_fails_before_issuing_leaves_the_file_it_was_to_replace_as_it_was(self):
        out = self.path("kept.json", b"the record kept last week\r\n\x00\xff")
        store = self.path("evidence.db")
        self.assertEqual(run(["--store", store, "timestamp", "-p", "x"], frozen=True).status, 0)
        garbage = self.path("garbage.pem", b"-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n",
                            mode=0o600)
        shared = self.path("shared.pem", b"", mode=0o644)  # refused as others may read it, or as no key
        cases = [  # the run, its options to run(), what its error says
            (["sign", "--file", self.path("absent.bin")], {}, "absent.bin"),
            (["--store", store, "timestamp", "-p", "x"], {"frozen": "2025-12-31 23:58:30"},
             "the clock is 90 s behind the newest token (serial 100001)"),
            (["bundle", "--file", self.document, "--signing-key", garbage], {}, "garbage.pem"),
            (["timestamp", "--file", self.document, "--rfc3161", "--tsa-key", garbage, "--tsa-cert", garbage], {},
             "garbage.pem"),
            (["timestamp", "--file", self.document, "--rfc3161", "--tsa-key", shared, "--tsa-cert", garbage], {},
             "shared.pem"),
            (["sign", "--file", self.document], {"labels": {"TESSALINE_NOTARY_ROOT_LABEL": ""}},
             "TESSALINE_NOTARY_ROOT_LABEL is set but empty"),
        ]
        for args, options, why in cases:
            with self.subTest(args=args):
                r = run([*args, "-o", out, "--force"], **options)
                self.assertEqual((r.status, r.out), (1, b""), r.err)
                self.assertIn(why, without_key_warnings(r.err).decode())
                self.assertTrue(without_key_warnings(r.err).startswith(b"Error: "), r.err)
                self.assertEqual(test_store.file_bytes(out), b"the record kept last week\r\n\x00\xff")

    def test_records_with_a_byte_order_mark_or_in_utf16_verify(self):
        line = json.dumps(self.record("bundle"))
        for name, encoded in (("bom8", b"\xef\xbb\xbf" + line.encode()), ("utf16le", line.encode("utf-16")),
                              ("utf16be", b"\xfe\xff" + (line + "\r\n").encode("utf-16-be"))):
            with self.subTest(encoding=name):
                r = self.verify_file(self.path(name + ".json", encoded))
                self.assertEqual((r.status, r.out), (0, b"Verification: OK\n"))
        r = self.verify_file(self.path("odd.json", b"\xff\xfe{"))
        self.assertEqual(r.status, 1)
        self.assertIn(b"starts as UTF-16 but is not UTF-16", r.err)

    def test_check_many_at_once_like_sha256sum(self):
        other = self.path("other.bin", b"another document")
        folder = self.path("kept")
        os.mkdir(folder)
        for name, document in (("a.json", self.document), ("b.json", other)):
            self.assertEqual(run(["bundle", "--file", document, "-o", os.path.join(folder, name)]).status, 0)
        listing = self.path("list", f"kept/a.json  {os.path.basename(self.document)}\n# a comment\n\n"
                                    f"kept/b.json other.bin\r\nkept/b.json {os.path.basename(self.document)}\n".encode())
        doc = os.path.basename(self.document)
        # The document checked against a second record is shown with it.
        cases = [
            ([], 3, f"{doc}: OK\nother.bin: OK\n{doc} (record kept/b.json): FAILED (document digest differs)\n"),
            (["--quiet"], 3, f"{doc} (record kept/b.json): FAILED (document digest differs)\n"),
        ]
        for extra, status, out in cases:
            with self.subTest(extra=extra):
                r = run(["verify", "--check", listing, *extra])
                self.assertEqual((r.status, r.out.decode()), (status, out))
                self.assertTrue(without_key_warnings(r.err) == b"verify: 1 of 3 records did not match\n", r.err)
        r = run(["verify", "--check", "-", "--json"], stdin=f"{listing[:-4]}kept/a.json {self.document}\n".encode())
        kept = json.load(open(os.path.join(folder, "a.json")))
        self.assertEqual((r.status, json.loads(r.out)),
                         (0, {"document": self.document, "record": f"{listing[:-4]}kept/a.json", "verified": True,
                              "kind": "evidence_bundle", "seal_id": kept["notary_signature"]["seal_id"],
                              "serial": str(kept["timestamp_token"]["serial"]),
                              "time": utc(kept["timestamp_token"]["epoch"])}))
        bad = self.path("bad", b"kept/a.json\n")
        r = run(["verify", "--check", bad])
        self.assertEqual((r.status, r.out), (1, b""))
        self.assertTrue(r.err.endswith(f"Error: list '{bad}' line 1: expected '<record path> <document path>'\n".encode()))

    def test_check_goes_on_past_lines_that_cannot_be_read_and_ends_with_status_1(self):
        os.mkdir(self.path("kept"))
        good = self.path("kept/good.json", run(["sign", "--file", self.document, "--json"]).out)
        self.path("kept/not-json.json", b"not a record\n")
        doc = os.path.basename(self.document)
        lines = [(f"kept/nothing.json third.bin", f"cannot read '{self.path('kept/nothing.json')}': "),
                 (f"kept/good.json missing.bin", f"cannot read '{self.path('missing.bin')}': "),
                 (f"kept/not-json.json other.bin", f"record '{self.path('kept/not-json.json')}' is not JSON: "),
                 (f"kept/good.json {doc}", None)]
        listing = self.path("list", "".join(line + "\n" for line, _ in lines).encode())
        for extra in ([], ["--quiet"], ["--json"]):
            with self.subTest(extra=extra):
                r = run(["verify", "--check", listing, *extra])
                out = r.out.decode().splitlines()
                self.assertEqual(r.status, 1)
                self.assertEqual(without_key_warnings(r.err), b"verify: 3 of 4 lines could not be read\n")
                shown = [(line, reason) for line, reason in lines if reason or extra != ["--quiet"]]
                self.assertEqual(len(out), len(shown), out)
                for got, (line, reason) in zip(out, shown):
                    record, document = line.split(" ")
                    if extra == ["--json"]:
                        verdict = json.loads(got)
                        self.assertEqual((verdict["record"], verdict["document"], verdict["verified"]),
                                         (record, document, reason is None))
                        self.assertTrue(reason is None or verdict["reason"].startswith(reason), verdict)
                    elif reason is None:
                        self.assertEqual(got, f"{document}: OK")
                    else:
                        self.assertTrue(got.startswith(f"{document}: FAILED ({reason}") and got.endswith(")"), got)
        # A line that fails verification as well: still 1, both counted.
        listing = self.path("list", f"kept/good.json other.bin\nkept/nothing.json {doc}\n".encode())
        self.path("other.bin", b"another document")
        r = run(["verify", "--check", listing])
        self.assertEqual((r.status, without_key_warnings(r.err)),
                         (1, b"verify: 1 of 2 records did not match\nverify: 1 of 2 lines could not be read\n"))
        self.assertTrue(os.path.exists(good))

    def test_check_with_json_ends_with_status_3_when_a_line_failed(self):
        other = self.path("other.bin", b"another document")
        record = self.path("r.json", run(["timestamp", "--file", self.document, "--json"]).out)
        for lines, status in ((["r.json contract.bin"], 0), (["r.json contract.bin", "r.json other.bin"], 3),
                              (["r.json other.bin", "r.json contract.bin"], 3)):
            with self.subTest(lines=lines):
                listing = self.path("list", "".join(line + "\n" for line in lines).encode())
                r = run(["verify", "--check", listing, "--json"])
                self.assertEqual((r.status, [json.loads(line)["verified"] for line in r.out.splitlines()]),
                                 (status, ["other" not in line for line in lines]))
        self.assertTrue(os.path.exists(record) and os.path.exists(other))

    def test_absolute_paths_in_a_list_are_taken_as_given(self):
        os.mkdir(self.path("lists"))
        record = self.path("r.json", run(["sign", "--file", self.document, "--json"]).out)
        # Relative to the list, these would name lists/<path>, which does not exist.
        listing = self.path("lists/list", f"{record} {self.document}\n".encode())
        r = run(["verify", "--check", listing])
        self.assertEqual((r.status, r.out.decode()), (0, f"{self.document}: OK\n"))

    def verify_file(self, path):
        return run(["verify", "--record", path, "--file", self.document])

    def test_record_and_document_cannot_both_come_from_standard_input(self):
        record = run(["sign", "--json", "-d", ""]).out
        r = run(["verify", "--record", "-", "--file", "-"], stdin=record)
        self.assertEqual((r.status, r.out, r.err),
                         (1, b"", b"Error: --record and --file cannot both read standard input\n"))

    def test_unreadable_files_are_errors(self):
        missing = self.path("missing")
        cases = [(["sign", "--file", missing], missing), (["bundle", "--json", "--file", missing], missing),
                 (["verify", "--record", missing, "-d", "x"], missing), (["sign", "--file", self.dir.name], self.dir.name)]
        for args, path in cases:
            with self.subTest(args=args):
                r = run(args)
                self.assertEqual((r.status, r.out), (1, b""))
                self.assertTrue(r.err.startswith(f"Error: cannot read '{path}': ".encode()), r.err)

@unittest.skipIf(on_windows_runner(), "Wine's console is not the terminal the test opens")
class ProgressLine(FolderTest):
    """A large file shows one progress line, redrawn in place, on a terminal only."""

    def setUp(self):
        super().setUp()
        self.big = self.path("big.bin")
        with open(self.big, "wb") as f:
            f.truncate(300 << 20)  # sparse: read at memory speed

    def stderr_on_terminal(self, args):
        main, secondary = pty.openpty()
        try:
            labels = {NOTARY: "a real secret", TSA: "another"}  # no development-key warning
            proc = subprocess.run(command(args), stdout=subprocess.PIPE, stderr=secondary, env=base_env(labels),
                                  timeout=120)
            os.close(secondary)
            seen = b""
            while select.select([main], [], [], 0.2)[0]:
                try:
                    chunk = os.read(main, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                seen += chunk
            return proc, seen
        finally:
            os.close(main)

    def test_drawn_on_a_terminal_and_cleared(self):
        proc, seen = self.stderr_on_terminal(["sign", "--json", "--file", self.big])
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(json.loads(proc.stdout)["document_hash"],
                         hashlib.sha256(b"\0" * (300 << 20)).hexdigest())
        self.assertIn(b"Sealing: ", seen)
        self.assertIn(b" of 300.0 MiB (", seen)
        self.assertNotIn(b"\n", seen)  # redrawn in place with carriage returns
        self.assertTrue(seen.endswith(b"\r"), seen[-80:])

    def test_quiet_and_pipes_show_nothing(self):
        _, seen = self.stderr_on_terminal(["sign", "--quiet", "--file", self.big])
        self.assertEqual(seen, b"")
        r = run(["sign", "--file", self.big])
        self.assertEqual((r.status, r.err), (0, b""))


if __name__ == "__main__":
    unittest.main()
