"""Attestations: records that anyone can check with the public key alone,
with this program, with its build for the other platform, or with the
openssl command as the README shows."""
import hashlib
import json
import os
import re
import stat
import subprocess
import sys
import time
import unittest

import oracle
from harness import PEER, DocumentTest, changed, on_windows_runner, run, tampered, without_key_warnings
from reports import verification_failed

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOCUMENT = b"contract text\r\n\x00\xff"
NOT_CHECKED = "not checked without --public-key"
EXPLICIT_CURVE = ("has explicit curve parameters, not the named curve P-256 (openssl pkey -ec_param_enc named_curve "
                  "rewrites it)")


def openssl(*args, stdin=b""):
    return subprocess.run(["openssl", *args], input=stdin, capture_output=True, check=True).stdout


def key_id_of(public_key_path):
    der = openssl("pkey", "-pubin", "-in", public_key_path, "-outform", "DER")
    return hashlib.sha256(der).hexdigest()[:16]


def leaves(record, path=()):
    """The path of every member that is not an object."""
    for name, value in record.items():
        if isinstance(value, dict):
            yield from leaves(value, path + (name,))
        else:
            yield path + (name,)


class Attestations(DocumentTest):
    def setUp(self):
        super().setUp()
        self.document = self.path("contract.pdf", DOCUMENT)
        self.key = self.path("notary-key")
        r = run(["keygen", "--out", self.key])
        self.assertEqual((r.status, r.err), (0, b""))
        self.key_id = key_id_of(self.key + ".pub")

    def record(self, command, *extra, env=None, program=None):
        r = run([command, "--json", "--file", self.document, *extra], env_extra=env, program=program)
        self.assertEqual((r.status, without_key_warnings(r.err)), (0, b""))
        return json.loads(r.out)

    def verify_attested(self, record, public_key=None, program=None):
        return self.verify(record, "--public-key", public_key or self.key + ".pub", program=program)

    def assert_attested_ok(self, r, key_id=None):
        self.assertEqual((r.status, r.out.decode(), r.err),
                         (0, f"Verification: OK (attested by key {key_id or self.key_id})\n", b""))

    def test_keygen_writes_a_pair_that_openssl_reads_and_never_replaces_one(self):
        r = run(["keygen", "--out", self.path("second")])
        self.assertEqual(r.status, 0)
        second = self.path("second")
        self.assertEqual(r.out.decode(), f"Private key: {second}\nPublic key: {second}.pub\n"
                                         f"Key id: {key_id_of(second + '.pub')}\n")
        with open(second, "rb") as f:
            private = f.read()
        self.assertTrue(private.startswith(b"-----BEGIN PRIVATE KEY-----\n"))
        self.assertEqual(openssl("pkey", "-in", second, "-pubout"), open(second + ".pub", "rb").read())
        self.assertIn(b"ASN1 OID: prime256v1", openssl("pkey", "-in", second, "-noout", "-text"))
        if not on_windows_runner():
            self.assertEqual(stat.S_IMODE(os.stat(second).st_mode), 0o600)

        again = run(["keygen", "--out", second])
        self.assertEqual((again.status, again.out, again.err.decode()),
                         (1, b"", f"Error: '{second}' already exists: keygen never replaces a key\n"))
        self.assertEqual(open(second, "rb").read(), private)
        taken = self.path("taken.pub", b"someone's file")
        half = self.path("taken")
        r = run(["keygen", "--out", half])
        self.assertEqual((r.status, r.err.decode()),
                         (1, f"Error: '{taken}' already exists: keygen never replaces a key\n"))
        self.assertFalse(os.path.exists(half))
        self.assertEqual(open(taken, "rb").read(), b"someone's file")

    def test_every_record_made_carries_an_attestation_that_verifies(self):
        by_option = [self.record(c, "--signing-key", self.key) for c in ("sign", "timestamp", "bundle")]
        by_variable = [self.record(c, env={"TESSALINE_NOTARY_SIGNING_KEY": self.key}) for c in ("sign", "bundle")]
        store = self.path("evidence.db")
        kept = [self.record(c, "--store", store, "--signing-key", self.key) for c in ("sign", "bundle")]
        for record in by_option + by_variable + kept:
            with self.subTest(kind=record["kind"]):
                self.assertEqual(record["attestation"]["algorithm"], "ecdsa-p256-sha256")
                self.assertEqual(record["attestation"]["key_id"], self.key_id)
                self.assert_attested_ok(self.verify_attested(record))
                r = self.verify(record)
                self.assertEqual((r.status, r.out.decode()),
                                 (0, f"Verification: OK\nAttested by key {self.key_id}: {NOT_CHECKED}\n"))
        for record in kept:
            self.assert_attested_ok(self.verify(record, "--public-key", self.key + ".pub", "--store", store))
        plain = self.record("sign")
        self.assertNotIn("attestation", plain)
        r = self.verify_attested(plain)
        self.assertEqual((r.status, r.out), (3, b"Verification: FAILED\nrecord has no attestation\n"))

    def test_the_bridges_tools_answer_attested_records_and_its_methods_stay_as_they_were(self):
        requests = [
            {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
             "params": {"name": "notary_sign", "arguments": {"document": "contract text"}}},
            {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
             "params": {"name": "notary_timestamp", "arguments": {"payload": "contract text"}}},
            {"jsonrpc": "2.0", "id": 3, "method": "notary/sign", "params": {"document": "abc"}},
        ]
        r = run(["mcp", "--signing-key", self.key], frozen=True,
                stdin="".join(json.dumps(q) + "\n" for q in requests).encode())
        self.assertEqual((r.status, without_key_warnings(r.err)), (0, b""))
        answers = [json.loads(line) for line in r.out.decode().splitlines()[1:]]
        for answer in answers[:2]:
            record = answer["result"]["structuredContent"]
            self.assertEqual(record["attestation"]["key_id"], self.key_id)
            self.assert_attested_ok(self.verify(record, "--public-key", self.key + ".pub",
                                                document=self.path("text", b"contract text")))
        digest, signature, seal_id = oracle.seal(b"abc", 1767225600)
        self.assertEqual(answers[2]["result"], {"document_hash": digest, "seal_id": seal_id,
                                                "signature_hex": signature})

    def test_a_key_made_by_openssl_genpkey_attests(self):
        key = self.path("openssl-key")
        subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-out", key], check=True, capture_output=True)
        os.chmod(key, 0o600)
        public = self.path("openssl-key.pub", openssl("pkey", "-in", key, "-pubout"))
        record = self.record("timestamp", "--signing-key", key)
        self.assertEqual(record["attestation"]["key_id"], key_id_of(public))
        self.assert_attested_ok(self.verify_attested(record, public), key_id_of(public))
        r = self.verify_attested(record)
        self.assertEqual((r.status, r.out.decode()),
                         (3, verification_failed(f"attested by a different key ({key_id_of(public)})")))

    def test_every_member_changed_in_turn_fails_with_its_reason(self):
        def expected(path, value):
            name = path[-1]
            if path == ("attestation", "key_id"):
                return 3, f"attested by a different key ({value})"
            if name in ("document_hash", "payload_hash"):
                return 3, "document digest differs"
            if name == "format":
                return 1, f"member '{'.'.join(path)}' must be 1"
            if path == ("kind",):
                return 1, "member 'kind' must be \"seal\", \"timestamp_token\" or \"evidence_bundle\""
            if path == ("attestation", "algorithm"):
                return 1, "member 'attestation.algorithm' must be \"ecdsa-p256-sha256\""
            # Records are read strictly: a bundle says it is compliant, and its
            # parts name their own kinds.
            if path == ("bsa_63_compliant",):
                return 1, "member 'bsa_63_compliant' must be true"
            if path == ("notary_signature", "kind"):
                return 1, "member 'notary_signature.kind' must be \"seal\""
            if path == ("timestamp_token", "kind"):
                return 1, "member 'timestamp_token.kind' must be \"timestamp_token\""
            return 3, "attestation does not match"

        for command in ("sign", "timestamp", "bundle"):
            record = self.record(command, "--signing-key", self.key)
            self.assert_attested_ok(self.verify_attested(record))
            for path in leaves(record):
                value = record
                for key in path:
                    value = value[key]
                with self.subTest(command=command, member=".".join(path)):
                    status, reason = expected(path, tampered(value))
                    r = self.verify_attested(changed(record, path, tampered(value)))
                    if status == 3:
                        self.assertEqual((r.status, r.out.decode()), (3, verification_failed(reason)))
                    else:
                        self.assertEqual((r.status, r.out), (1, b""))
                        self.assertTrue(r.err.decode().endswith(f"': {reason}\n"), r.err)
            # A member no record has is refused outright, beside the others or in the attestation.
            for path, name in ((["note"], "note"), (["attestation", "note"], "attestation.note")):
                for public_key in (["--public-key", self.key + ".pub"], []):
                    with self.subTest(command=command, added=name, public_key=public_key):
                        r = self.verify(changed(record, path, "x"), *public_key)
                        self.assertEqual((r.status, r.out), (1, b""))
                        self.assertTrue(r.err.endswith(f"': member '{name}' is not a member of this kind of "
                                                       "record\n".encode()), r.err)
            r = self.verify_attested({k: v for k, v in record.items() if k != "format"})
            self.assertEqual((r.status, r.out), (3, b"Verification: FAILED\nattestation does not match\n"))

    def test_other_labels_fail_naming_the_key_while_the_attestation_still_holds(self):
        labels = {"TESSALINE_NOTARY_ROOT_LABEL": "OTHER", "TESSALINE_TSA_ROOT_LABEL": "OTHER"}
        record = self.record("bundle", "--signing-key", self.key)
        r = self.verify(record, labels=labels)
        self.assertEqual((r.status, r.out.decode()),
                         (3, verification_failed(f"made under a different notary key ({oracle.notary_key_id()})")
                             + f"Attested by key {self.key_id}: {NOT_CHECKED}\n"))
        r = self.verify(record, "--public-key", self.key + ".pub", labels=labels)
        self.assert_attested_ok(r)

    def test_signing_key_files_that_cannot_serve_are_refused_with_why(self):
        p256 = self.path("p256", openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"))
        pem = open(p256, "rb").read()
        lines = pem.split(b"\n")
        explicit = openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                           "-pkeyopt", "ec_param_enc:explicit")
        cases = [
            ("empty", b"", "is not a PEM file"),
            ("text", b"my signing key\n", "is not a PEM file"),
            ("public key", open(self.key + ".pub", "rb").read(), "is a public key, not a private key"),
            ("SEC1 key", openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout"),
             "is a PEM 'EC PRIVATE KEY', not a 'PRIVATE KEY' (unencrypted PKCS#8)"),
            ("encrypted key", openssl("pkcs8", "-topk8", "-in", p256, "-passout", "pass:secret"),
             "is a PEM 'ENCRYPTED PRIVATE KEY', not a 'PRIVATE KEY' (unencrypted PKCS#8)"),
            ("P-384 key", openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"),
             "is not an ECDSA P-256 key"),
            ("Ed25519 key", openssl("genpkey", "-algorithm", "ed25519"), "is not an ECDSA P-256 key"),
            ("P-256 spelt out", explicit, EXPLICIT_CURVE),
            ("cut short", b"\n".join(lines[:2] + lines[-2:]), "is damaged: its contents are not a key"),
            ("no end line", b"\n".join(lines[:-2]) + b"\n", "is damaged: its contents are not a key"),
            ("not base64", pem.replace(lines[1][10:11], b"*", 1), "is damaged: its contents are not a key"),
        ]
        for name, content, reason in cases:
            with self.subTest(file=name):
                key = self.path("bad-key", content, mode=0o600)
                r = run(["sign", "--json", "--signing-key", key])
                self.assertEqual((r.status, r.out, r.err.decode()), (1, b"", f"Error: signing key '{key}' {reason}\n"))
        missing = self.path("missing")
        r = run(["timestamp", "--signing-key", missing])
        self.assertEqual((r.status, r.out), (1, b""))
        self.assertTrue(r.err.decode().startswith(f"Error: cannot read signing key '{missing}': "), r.err)
        # Only the commands that make records take the key; others refuse it unread.
        r = run(["status", "--signing-key", missing])
        self.assertEqual((r.status, r.out), (2, b""))
        self.assertTrue(r.err.decode().startswith("error: unexpected argument '--signing-key' found\n"), r.err)
        r = run(["verify", "-r", self.path("r.json", b"{}"), "-d", "x", "--public-key", self.key])
        self.assertEqual((r.status, r.err.decode()),
                         (1, f"Error: public key '{self.key}' is a private key, not a public key\n"))
        spelt_out = self.path("explicit.pub", openssl("pkey", "-pubout", stdin=explicit))
        r = run(["verify", "-r", self.path("r.json", b"{}"), "-d", "x", "--public-key", spelt_out])
        self.assertEqual((r.status, r.err.decode()), (1, f"Error: public key '{spelt_out}' {EXPLICIT_CURVE}\n"))

    def test_a_signing_key_others_may_read_or_write_is_refused_on_posix(self):
        for mode in (0o644, 0o640, 0o604, 0o620, 0o602):
            with self.subTest(mode=oct(mode)):
                os.chmod(self.key, mode)
                r = run(["bundle", "--json", "--signing-key", self.key])
                if on_windows_runner():  # Windows keeps no such bits: the key serves
                    self.assertEqual((r.status, without_key_warnings(r.err)), (0, b""))
                else:
                    self.assertEqual((r.status, r.out, r.err.decode()),
                                     (1, b"", f"Error: signing key '{self.key}' is readable by others\n"))

    def test_a_public_key_given_as_signing_key_is_told_so_whatever_its_mode(self):
        public = self.key + ".pub"
        for mode in (0o644, 0o600):
            with self.subTest(mode=oct(mode)):
                os.chmod(public, mode)
                r = run(["sign", "--json", "--signing-key", public])
                self.assertEqual((r.status, r.out, r.err.decode()),
                                 (1, b"", f"Error: signing key '{public}' is a public key, not a private key\n"))

    def test_a_keyring_checks_each_record_with_the_key_it_names(self):
        new_key = self.path("new-key")
        self.assertEqual(run(["keygen", "--out", new_key]).status, 0)
        new_id = key_id_of(new_key + ".pub")
        ring = self.path("keyring.pub", b"# retired 2026\n" + open(self.key + ".pub", "rb").read() +
                         b"# current\n" + open(new_key + ".pub", "rb").read())
        old_record = self.record("sign", "--signing-key", self.key)
        new_record = self.record("bundle", "--signing-key", new_key)
        self.assert_attested_ok(self.verify_attested(old_record, ring))
        self.assert_attested_ok(self.verify_attested(new_record, ring), new_id)
        # Neither key of the ring: said so; one key alone keeps its words.
        stranger = self.path("stranger")
        self.assertEqual(run(["keygen", "--out", stranger]).status, 0)
        foreign = self.record("timestamp", "--signing-key", stranger)
        stranger_id = key_id_of(stranger + ".pub")
        r = self.verify_attested(foreign, ring)
        self.assertEqual((r.status, r.out.decode()),
                         (3, verification_failed(f"attested by key {stranger_id}, which is none of the 2 keys "
                                                 "given")))
        r = self.verify_attested(foreign, new_key + ".pub")
        self.assertEqual((r.status, r.out.decode()),
                         (3, verification_failed(f"attested by a different key ({stranger_id})")))
        # The JSON verdict names the key that checked.
        r = self.verify(new_record, "--public-key", ring, "--json")
        token = new_record["timestamp_token"]
        self.assertEqual((r.status, json.loads(r.out)),
                         (0, {"record": self.path("record.json"), "document": self.document, "verified": True,
                              "kind": "evidence_bundle", "seal_id": new_record["notary_signature"]["seal_id"],
                              "serial": str(token["serial"]), "attested_by": new_id,
                              "time": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(token["epoch"]))}))
        # Every block of a keyring must be a public key.
        for added, reason in ((open(self.key, "rb").read(), "is a private key, not a public key"),
                              (b"-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0C\n-----END PUBLIC KEY-----\n",
                               "is damaged: its contents are not a key")):
            with self.subTest(reason=reason):
                bad_ring = self.path("bad-ring.pub", open(ring, "rb").read() + added)
                r = self.verify_attested(old_record, bad_ring)
                self.assertEqual((r.status, r.out, r.err.decode()),
                                 (1, b"", f"Error: public key '{bad_ring}' (block 3) {reason}\n"))

    def test_records_check_alike_on_both_platforms(self):
        if not PEER or not os.path.exists(PEER):
            sys.stderr.write(f"\nSKIPPED: no program for the other platform (--peer '{PEER}'); "
                             "the Windows run checks both directions\n")
            self.skipTest("no peer program for the other platform")
        peer_key = self.path("peer-key")
        self.assertEqual(run(["keygen", "--out", peer_key], program=PEER).status, 0)
        os.chmod(peer_key, 0o600)
        for command in ("sign", "timestamp", "bundle"):
            with self.subTest(made_by="this program", command=command):
                record = self.record(command, "--signing-key", self.key)
                self.assert_attested_ok(self.verify_attested(record, program=PEER))
            with self.subTest(made_by="the peer", command=command):
                record = self.record(command, "--signing-key", peer_key, program=PEER)
                self.assert_attested_ok(self.verify_attested(record, peer_key + ".pub"), key_id_of(peer_key + ".pub"))

    def test_the_readme_openssl_lines_check_a_real_record(self):
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        found = re.search(r"<!-- tests/test_attest.py runs the lines of the next block on a record -->\n"
                          r"```sh\n(.*?)```", readme, re.S)
        self.assertIsNotNone(found, "the README's openssl block is missing")
        lines = found.group(1)
        record = self.record("sign", "--signing-key", self.key)
        variables = {name: str(value) for name, value in record.items() if name != "attestation"}
        variables["attestation_signature"] = record["attestation"]["signature"]

        def check(values):
            return subprocess.run(["sh", "-e", "-c", lines], cwd=self.dir.name, capture_output=True,
                                  env=dict(os.environ, **values))

        r = check(variables)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout.decode().splitlines()
        self.assertEqual(out[0][:16], self.key_id)
        self.assertEqual(out[1].split(" ")[0], hashlib.sha256(DOCUMENT).hexdigest())
        self.assertEqual(out[1].split(" ")[0], record["document_hash"])
        self.assertEqual(out[2], "Verified OK")
        for name in ("signed_at", "signer_identity", "notary_key_id"):
            with self.subTest(changed=name):
                r = check(dict(variables, **{name: tampered(variables[name])}))
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(b"Verification failure", r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
