"""Standard time-stamp tokens: replies that `openssl ts` reads and checks, the
authority's certificate checked at start, the requests refused as RFC 3161
says, and verify of this program's tokens and of tokens openssl issued."""
import base64
import hashlib
import os
import re
import sqlite3
import stat
import subprocess
import tempfile
import unittest

import json
from concurrent.futures import ThreadPoolExecutor

from harness import FROZEN, FROZEN_EPOCH, FolderTest, on_windows_runner, run, sql, without_key_warnings
from pki import Pki, openssl
from reports import verification_failed

DOCUMENT = b"signed contract\r\n\x00\xff"
DEFAULT_POLICY = "2.25.129167993064819074192276996118876307177"

_pki_folder = None
PKI = None
KEY = CHAIN = None
# An authority whose certificate was valid at the frozen time too (the
# certificate of KEY and CHAIN is issued now).
OLD_KEY = OLD_CHAIN = None


def setUpModule():
    global _pki_folder, PKI, KEY, CHAIN, OLD_KEY, OLD_CHAIN
    _pki_folder = tempfile.TemporaryDirectory()
    PKI = Pki(_pki_folder.name)
    KEY, CHAIN = PKI.tsa(name="authority")
    OLD_KEY, OLD_CHAIN = PKI.tsa(name="long-standing", when="2025-06-01 00:00:00", days=3650, intermediate=False)


def tearDownModule():
    _pki_folder.cleanup()


def subject_of(chain):
    """The authority's name as verify prints it, read by openssl."""
    line = openssl("x509", "-in", chain, "-noout", "-subject", "-nameopt", "oneline,-space_eq,-esc_msb,utf8",
                   cwd=_pki_folder.name)
    return line.decode().strip().removeprefix("subject=")


def ts_text(reply):
    """`openssl ts -reply -text` of a reply file."""
    return openssl("ts", "-reply", "-in", reply, "-text", cwd=os.path.dirname(reply)).decode()


def serial_of(reply, token=False):
    """The serial number of a reply (or of a bare token), as openssl reads it."""
    args = ["ts", "-reply", "-in", reply, "-text"] + (["-token_in"] if token else [])
    text = openssl(*args, cwd=os.path.dirname(reply)).decode()
    return int(re.search(r"Serial number: (0x[0-9A-F]+)", text).group(1), 16)


def flip_last_byte(store):
    """Changes the last byte of the first standard token, inside its signature."""
    with sqlite3.connect(store) as db:
        (der,) = db.execute("SELECT der FROM standard_tokens ORDER BY serial LIMIT 1").fetchone()
        db.execute("UPDATE standard_tokens SET der = ? WHERE serial = 100001", (der[:-1] + bytes([der[-1] ^ 1]),))
    db.close()


def tool_call(id, name, arguments):
    return json.dumps({"jsonrpc": "2.0", "id": id, "method": "tools/call",
                       "params": {"name": name, "arguments": arguments}}).encode() + b"\n"


def answers(out):
    """The bridge's answers by id, after its ready line."""
    lines = out.decode().splitlines()
    return {a["id"]: a for a in map(json.loads, lines[1:])}


def certificates_in(reply):
    """The subjects of the certificates a reply's token carries."""
    folder = os.path.dirname(reply)
    token = reply + ".token"
    openssl("ts", "-reply", "-in", reply, "-token_out", "-out", token, cwd=folder)
    printed = openssl("pkcs7", "-inform", "DER", "-in", token, "-print_certs", "-noout", cwd=folder).decode()
    return re.findall(r"^subject=(.*)$", printed, re.M)


# How `openssl ts -reply -text` names each failure.
FAILURE_TEXTS = {
    "badAlg": "unrecognized or unsupported algorithm identifier",
    "unacceptedPolicy": "the requested TSA policy is not supported by the TSA",
    "unacceptedExtension": "the requested extension is not supported by the TSA",
    "badDataFormat": "the data submitted has the wrong format",
}


def der(tag, body):
    """One DER element (lengths up to 65535)."""
    n = len(body)
    length = bytes([n]) if n < 0x80 else (bytes([0x81, n]) if n < 0x100 else bytes([0x82, n >> 8, n & 0xff]))
    return bytes([tag]) + length + body


def with_extensions(query):
    """A request as openssl wrote it, with an extension added: the same
    SEQUENCE and one [0] element more, holding one harmless extension."""
    assert query[0] == 0x30
    header = 2 if query[1] < 0x80 else 2 + (query[1] & 0x7f)
    body = query[header:]
    extension = der(0x30, der(0x06, bytes([0x2a, 0x03, 0x04, 0x05])) + der(0x04, b"\x05\x00"))
    return der(0x30, body + der(0xa0, extension))


class Authority(FolderTest):
    """A folder with the document and an authority's settings."""

    def setUp(self):
        super().setUp()
        self.document = self.path("contract.pdf", DOCUMENT)

    def query(self, name="request.tsq", digest="sha256", cert=True, data=None, policy=None):
        path = self.path(name)
        args = ["ts", "-query", "-data", data or self.document, "-" + digest, "-out", path]
        if cert:
            args.append("-cert")
        if policy:
            args += ["-tspolicy", policy]
        openssl(*args, cwd=self.dir.name)
        return path

    def issue(self, *args, key=None, chain=None, **options):
        return run(["timestamp", *args, "--tsa-key", key or KEY, "--tsa-cert", chain or CHAIN], **options)

    def reply_to(self, query, name="reply.tsr", **options):
        reply = self.path(name)
        r = self.issue("--query", query, "-o", reply, **options)
        self.assertEqual((r.status, r.out, without_key_warnings(r.err)), (0, b"", b""))
        return reply

    def openssl_verify(self, reply, *how):
        """Whether `openssl ts -verify` accepts the reply, checked `how`."""
        proc = subprocess.run(["openssl", "ts", "-verify", "-in", reply, *how, "-CAfile", PKI.root,
                               "-untrusted", CHAIN], capture_output=True, cwd=self.dir.name)
        return proc.returncode == 0 and proc.stdout == b"Verification: OK\n"


class Replies(Authority):
    def test_openssl_accepts_replies_for_each_digest_with_and_without_certificates(self):
        for digest in ("sha256", "sha384", "sha512"):
            for cert in (True, False):
                with self.subTest(digest=digest, cert=cert):
                    query = self.query(f"{digest}-{cert}.tsq", digest=digest, cert=cert)
                    reply = self.reply_to(query, f"{digest}-{cert}.tsr")
                    imprint = hashlib.new(digest, DOCUMENT).hexdigest()
                    for how in (["-queryfile", query], ["-data", self.document], ["-digest", imprint]):
                        self.assertTrue(self.openssl_verify(reply, *how), (digest, cert, how))
                    text = ts_text(reply)
                    self.assertEqual("Certificate required: yes" in openssl(
                        "ts", "-query", "-in", query, "-text", cwd=self.dir.name).decode(), cert)
                    # Certificates are in the token exactly when the request asked: the
                    # authority's and its intermediate.
                    self.assertEqual(len(certificates_in(reply)), 2 if cert else 0)
                    self.assertIn("Status: Granted.", text)

    def test_the_token_holds_what_the_request_and_the_settings_say(self):
        query = self.query()
        reply = self.reply_to(query, env_extra={"TESSALINE_TSA_ACCURACY_MS": "250"})
        text = ts_text(reply)
        nonce = re.search(r"Nonce: (0x[0-9A-F]+)", openssl("ts", "-query", "-in", query, "-text",
                                                           cwd=self.dir.name).decode()).group(1)
        self.assertIn("Version: 1\n", text)
        self.assertIn(f"Policy OID: {DEFAULT_POLICY}\n", text)
        self.assertIn(f"Nonce: {nonce}\n", text)
        self.assertIn("Accuracy: unspecified seconds, 0xFA millis, unspecified micros", text)
        self.assertIn("Ordering: no\n", text)
        self.assertIn("TSA: DirName:/O=Tessaline Test/CN=Test TSA", text)
        # Milliseconds, written as DER writes fractions: without trailing zeros.
        self.assertRegex(text, r"Time stamp: \w{3} [ \d]\d \d\d:\d\d:\d\d(\.\d{0,2}[1-9])? \d{4} GMT")
        # The signed attributes name the authority's certificate by its SHA-256.
        token = openssl("ts", "-reply", "-in", reply, "-token_out", "-out", "token.der", cwd=self.dir.name)
        del token
        cms = openssl("cms", "-cmsout", "-inform", "DER", "-in", "token.der", "-print", cwd=self.dir.name).decode()
        self.assertIn("id-smime-aa-signingCertificateV2", cms)

    def test_a_changed_document_another_nonce_and_another_root_fail(self):
        query = self.query()
        reply = self.reply_to(query)
        changed = self.path("changed.pdf", DOCUMENT + b" ")
        other_query = self.query("other.tsq")
        self.assertFalse(self.openssl_verify(reply, "-data", changed))
        self.assertFalse(self.openssl_verify(reply, "-queryfile", other_query))
        proc = subprocess.run(["openssl", "ts", "-verify", "-in", reply, "-queryfile", query, "-CAfile",
                               PKI.other_root(), "-untrusted", CHAIN], capture_output=True, cwd=self.dir.name)
        self.assertNotEqual(proc.returncode, 0)

    def test_refused_requests_get_a_rejection_reply_and_status_1(self):
        garbage = self.path("garbage.tsq", b"\x30\x03\x02\x01")
        trailing = self.path("trailing.tsq", open(self.query("t.tsq"), "rb").read() + b"\x00")
        extended = self.path("extended.tsq", with_extensions(open(self.query("e.tsq"), "rb").read()))
        cases = [
            ("sha1", self.query("sha1.tsq", digest="sha1"), "badAlg"),
            ("md5", self.query("md5.tsq", digest="md5"), "badAlg"),
            ("another policy", self.query("policy.tsq", policy="1.2.3.4"), "unacceptedPolicy"),
            ("extensions", extended, "unacceptedExtension"),
            ("garbage", garbage, "badDataFormat"),
            ("trailing bytes", trailing, "badDataFormat"),
        ]
        for name, query, failure in cases:
            with self.subTest(name):
                reply = self.path(name + ".tsr")
                r = self.issue("--query", query, "-o", reply)
                self.assertEqual((r.status, r.out), (1, b""), name)
                self.assertRegex(r.err.decode(), rf"^Error: the request was refused \({failure}\): .+; "
                                                 rf"the rejection is in '{re.escape(reply)}'\n$")
                text = ts_text(reply)
                self.assertIn("Status: Rejected.", text)
                self.assertIn(f"Failure info: {FAILURE_TEXTS[failure]}\n", text)

    def test_a_request_made_from_a_file_or_a_text_checks_with_openssl_alone(self):
        reply = self.path("contract.tsr")
        r = self.issue("--file", self.document, "--rfc3161", "-o", reply)
        self.assertEqual((r.status, r.out, without_key_warnings(r.err)), (0, b"", b""))
        proc = subprocess.run(["openssl", "ts", "-verify", "-in", reply, "-data", self.document, "-CAfile", PKI.root],
                              capture_output=True, cwd=self.dir.name)
        self.assertEqual((proc.returncode, proc.stdout), (0, b"Verification: OK\n"), proc.stderr)
        self.assertRegex(ts_text(reply), r"Nonce: 0x[0-9A-F]{2,}")
        text_reply = self.path("text.tsr")
        self.assertEqual(self.issue("-p", "a payload", "--rfc3161", "-o", text_reply).status, 0)
        self.assertTrue(self.openssl_verify(text_reply, "-digest", hashlib.sha256(b"a payload").hexdigest()))

    def test_keygen_makes_a_request_for_a_ca_and_a_test_certificate_that_works_at_once(self):
        key = self.path("tsa.key")
        r = run(["keygen", "--out", key, "--csr", "C=DE, O=Example, CN=Example TSA", "--self-signed", "CN=Try Me"])
        self.assertEqual(r.status, 0, r.err)
        self.assertTrue(r.text.endswith(f"Certificate request: {key}.csr\nTest-only certificate: {key}.crt\n"), r.text)
        request = openssl("req", "-in", key + ".csr", "-noout", "-text", "-verify", cwd=self.dir.name).decode()
        self.assertIn("Subject: C = DE, O = Example, CN = Example TSA", request)
        self.assertRegex(request, r"X509v3 Extended Key Usage: critical\n\s+Time Stamping\n")
        # A throwaway authority signs the request as a real one would, and the program takes the result.
        signed = self.path("tsa.pem")
        extensions = self.path("ext.cnf", b"[v3]\nextendedKeyUsage=critical,timeStamping\n")
        openssl("x509", "-req", "-in", key + ".csr", "-CA", PKI.root, "-CAkey", PKI.root_key, "-CAcreateserial",
                "-days", "30", "-extfile", extensions, "-extensions", "v3", "-out", signed, cwd=self.dir.name)
        for chain, root in ((signed, PKI.root), (key + ".crt", key + ".crt")):
            reply = self.path(os.path.basename(chain) + ".tsr")
            made = self.issue("--file", self.document, "--rfc3161", "-o", reply, key=key, chain=chain)
            self.assertEqual(made.status, 0, made.err)
            proc = subprocess.run(["openssl", "ts", "-verify", "-in", reply, "-data", self.document, "-CAfile", root],
                                  capture_output=True)
            self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn("(test only, self-signed)", subject_of(key + ".crt"))
        again = run(["keygen", "--out", key, "--self-signed", "CN=x"])
        self.assertEqual((again.status, again.err.decode()),
                         (1, f"Error: '{key}' already exists: keygen never replaces a key\n"))

    def test_without_a_store_serials_are_random_and_at_least_64_bits(self):
        serials = set()
        for i in range(3):
            reply = self.reply_to(self.query(f"{i}.tsq"), f"{i}.tsr")
            serials.add(int(re.search(r"Serial number: (0x[0-9A-F]+)", ts_text(reply)).group(1), 16))
        self.assertEqual(len(serials), 3)
        self.assertTrue(all(s >= 2 ** 63 or s.bit_length() > 60 for s in serials), serials)


def twice(key_and_chain):
    """The same key with its chain file holding the intermediate twice."""
    key, chain = key_and_chain
    with open(chain, "rb") as f:
        pems = f.read()
    intermediate = pems[pems.index(b"-----END CERTIFICATE-----") + len(b"-----END CERTIFICATE-----\n"):]
    with open(chain, "ab") as f:
        f.write(intermediate)
    return key, chain


class Identity(Authority):
    """The authority's key and certificate, refused at start for what RFC 3161 and openssl would refuse."""

    def test_accepted_key_kinds_make_tokens_openssl_checks(self):
        for algorithm in ("p256", "p384", "rsa2048"):
            with self.subTest(algorithm):
                key, chain = PKI.tsa(algorithm)
                reply = self.path(algorithm + ".tsr")
                r = self.issue("--query", self.query(algorithm + ".tsq"), "-o", reply, key=key, chain=chain)
                self.assertEqual((r.status, without_key_warnings(r.err)), (0, b""), algorithm)
                proc = subprocess.run(["openssl", "ts", "-verify", "-in", reply, "-data", self.document, "-CAfile",
                                       PKI.root, "-untrusted", chain], capture_output=True)
                self.assertEqual(proc.returncode, 0, proc.stderr)

    def test_refused_certificates_and_keys_name_the_file_and_issue_nothing(self):
        other_key = PKI.key("someone-else")
        cases = [
            ("not the key's certificate", PKI.tsa(key=other_key), "cert", "is not the key's"),
            ("no extended key usage", PKI.tsa(eku=None), "cert", "timeStamping"),
            ("purpose not critical", PKI.tsa(eku="timeStamping"), "cert", "critical"),
            ("another purpose too", PKI.tsa(eku="critical,timeStamping,codeSigning"), "cert", "only"),
            ("expired", PKI.tsa(when="2020-01-01 00:00:00", days=30), "cert", "expired"),
            ("a certificate twice", twice(PKI.tsa()), "cert", "holds its certificate 3 twice"),
            ("RSA 1024", PKI.tsa("rsa1024"), "key", "RSA"),
            ("Ed25519", PKI.tsa("ed25519"), "key", "ED25519"),
        ]
        query = self.query()
        for name, (key, chain), which, words in cases:
            with self.subTest(name):
                reply = self.path(name + ".tsr")
                r = self.issue("--query", query, "-o", reply, key=key, chain=chain)
                err = r.err.decode()
                self.assertEqual((r.status, r.out), (1, b""), name)
                self.assertTrue(err.startswith("Error: time-stamping " + ("certificate '" + chain if which == "cert"
                                                                          else "key '" + key)), err)
                self.assertIn(words, err)
                self.assertFalse(os.path.exists(reply), name)

    def test_a_certificate_not_valid_yet_is_refused(self):
        r = self.issue("--query", self.query(), "-o", self.path("r.tsr"), frozen=True)
        self.assertEqual((r.status, r.out), (1, b""))
        self.assertRegex(r.err.decode(), rf"^Error: time-stamping certificate '{re.escape(CHAIN)}' is not valid yet: "
                                         r"it is valid from \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\n$")
        # The authority's own certificate valid then, its intermediate not yet.
        key, chain = PKI.tsa(when="2025-06-01 00:00:00", days=3650)
        r = self.issue("--query", self.query(), "-o", self.path("i.tsr"), key=key, chain=chain, frozen=True)
        self.assertEqual((r.status, r.out), (1, b""))
        self.assertRegex(r.err.decode(), rf"^Error: time-stamping certificate '{re.escape(chain)}' is not valid yet: "
                                         r"its certificate 2 \(O=Tessaline Test, CN=Test Issuing CA\) is valid from ")

    @unittest.skipIf(on_windows_runner(), "file modes are POSIX")
    def test_a_key_file_open_to_others_is_refused(self):
        key = self.path("open.key", open(KEY, "rb").read(), mode=0o644)
        r = self.issue("--query", self.query(), "-o", self.path("r.tsr"), key=key)
        self.assertEqual((r.status, r.err.decode()), (1, f"Error: time-stamping key '{key}' is readable by others\n"))

    def test_one_file_without_the_other_and_standard_forms_without_an_authority(self):
        query = self.query()
        cases = [
            (["timestamp", "--query", query, "-o", self.path("a"), "--tsa-key", KEY],
             "a time-stamping key needs its certificate: give --tsa-cert or TESSALINE_TSA_CERT"),
            (["timestamp", "--query", query, "-o", self.path("b"), "--tsa-cert", CHAIN],
             "a time-stamping certificate needs its key: give --tsa-key or TESSALINE_TSA_KEY"),
            (["timestamp", "--query", query, "-o", self.path("c")],
             "standard tokens need the authority's key and certificate: give --tsa-key and --tsa-cert "
             "(or TESSALINE_TSA_KEY and TESSALINE_TSA_CERT)"),
        ]
        for args, message in cases:
            r = run(args)
            self.assertEqual((r.status, r.out, r.err.decode()), (1, b"", f"Error: {message}\n"), args)

    def test_described_tokens_are_unchanged_by_the_authority_settings(self):
        plain = run(["timestamp", "--json", "-p", "x"], frozen=True)
        with_authority = run(["timestamp", "--json", "-p", "x", "--tsa-key", KEY, "--tsa-cert", CHAIN],
                             frozen=True, env_extra={"TESSALINE_TSA_POLICY": "1.2.3"})
        # Frozen at a time the certificate is not valid: the described token needs none of it.
        self.assertEqual((plain.status, plain.out), (0, with_authority.out))


class Verify(Authority):
    def setUp(self):
        super().setUp()
        self.query_file = self.query()
        self.reply = self.reply_to(self.query_file)
        text = ts_text(self.reply)
        self.serial = int(re.search(r"Serial number: (0x[0-9A-F]+)", text).group(1), 16)

    def verify(self, *args):
        return run(["verify", *args])

    def test_this_programs_token_checks_with_the_roots_alone(self):
        for against, stdin in ((["--file", self.document], b""), (["--file", "-"], DOCUMENT)):
            r = run(["verify", "--record", self.reply, *against, "--tsa-ca", PKI.root], stdin=stdin)
            self.assertEqual(r.status, 0, r.err)
            self.assertRegex(r.text, rf"^Verification: OK \(serial {self.serial}, "
                                     rf"\d{{4}}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{{3}})?Z, "
                                     rf"{re.escape(subject_of(CHAIN))}\)\n$")
        r = self.verify("--record", self.reply, "--file", self.document, "--tsa-ca", PKI.root,
                        "--query", self.query_file)
        self.assertEqual(r.status, 0, r.err)

    def test_each_failure_has_its_one_reason(self):
        # A token whose certificate lacks the purpose cannot be made with openssl
        # either; the library's own tests sign one directly.
        changed = self.path("changed.pdf", DOCUMENT + b"!")
        with open(self.reply, "rb") as f:
            reply = bytearray(f.read())
        reply[-5] ^= 1  # inside the signature, at the end of the token
        tampered = self.path("tampered.tsr", bytes(reply))
        cases = [
            ("changed document", self.reply, ["--file", changed, "--tsa-ca", PKI.root], "message imprint differs"),
            ("tampered signature", tampered, ["--file", self.document, "--tsa-ca", PKI.root],
             "signature does not match"),
            ("another root", self.reply, ["--file", self.document, "--tsa-ca", PKI.other_root()],
             "certificate not trusted: unable to get local issuer certificate"),
            ("another query's nonce", self.reply,
             ["--file", self.document, "--tsa-ca", PKI.root, "--query", self.query("other.tsq")], "nonce differs"),
        ]
        for name, record, args, reason in cases:
            with self.subTest(name):
                r = self.verify("--record", record, *args)
                self.assertEqual((r.status, r.text, r.err), (3, verification_failed(reason), b""), name)

    def test_tokens_openssl_issued_check_too(self):
        reply = PKI.openssl_reply(self.query_file, KEY, CHAIN, self.path("openssl.tsr"))
        r = self.verify("--record", reply, "--file", self.document, "--tsa-ca", PKI.root)
        self.assertEqual(r.status, 0, r.err)
        self.assertTrue(r.text.startswith("Verification: OK (serial "), r.text)

    def test_a_standard_token_needs_roots_and_garbage_is_named(self):
        r = self.verify("--record", self.reply, "--file", self.document)
        self.assertEqual((r.status, r.err.decode()),
                         (1, f"Error: '{self.reply}' is a standard time-stamp token: give the roots it "
                             f"must chain to with --tsa-ca\n"))
        junk = self.path("junk.tsr", b"\x30\x82\x01\x00garbage")
        r = self.verify("--record", junk, "--file", self.document, "--tsa-ca", PKI.root)
        self.assertEqual(r.status, 1)
        self.assertTrue(r.err.decode().startswith(f"Error: '{junk}' is not a time-stamp "), r.err)
        for roots in (junk, self.document):
            r = self.verify("--record", self.reply, "--file", self.document, "--tsa-ca", roots)
            self.assertEqual((r.status, r.err.decode()),
                             (1, f"Error: roots '{roots}' hold no PEM certificate ('-----BEGIN CERTIFICATE-----')\n"))

    def test_a_token_without_certificates_checks_with_the_chain_given_apart(self):
        reply = self.reply_to(self.query("bare.tsq", cert=False), "bare.tsr")
        alone = self.verify("--record", reply, "--file", self.document, "--tsa-ca", PKI.root)
        self.assertEqual((alone.status, alone.text), (3, verification_failed(
            "the signer's certificate is neither in the token nor among the certificates given")))
        chained = self.verify("--record", reply, "--file", self.document, "--tsa-ca", PKI.root, "--tsa-chain", CHAIN)
        self.assertEqual(chained.status, 0, chained.text)

    def test_a_bundles_standard_token_is_checked_with_the_roots(self):
        made = run(["bundle", "--file", self.document, "--json", "--tsa-key", KEY, "--tsa-cert", CHAIN])
        self.assertEqual(made.status, 0, made.err)
        bundle = json.loads(made.out)
        token = bytearray(base64.b64decode(bundle["standard_token"]))
        token[-3] ^= 1
        broken = dict(bundle, standard_token=base64.b64encode(bytes(token)).decode())
        cases = [
            (bundle, ["--tsa-ca", PKI.root], 0, "Verification: OK\n"),
            (bundle, [], 0, "Verification: OK\nStandard token: not checked without --tsa-ca\n"),
            (bundle, ["--tsa-ca", PKI.other_root()], 3,
             verification_failed("standard token: certificate not trusted: unable to get local issuer certificate")),
            (broken, ["--tsa-ca", PKI.root], 3, verification_failed("standard token: signature does not match")),
        ]
        for number, (record, args, status, report) in enumerate(cases):
            with self.subTest(args=args, number=number):
                path = self.path(f"bundle-{number}.json", json.dumps(record).encode())
                r = self.verify("--record", path, "--file", self.document, *args)
                self.assertEqual((r.status, r.text), (status, report))

    def test_check_lists_take_standard_tokens(self):
        other = self.path("other.pdf", b"another document")
        listing = self.path("list.txt", f"{self.reply}  {self.document}\n{self.reply}  {other}\n".encode())
        r = self.verify("--check", listing, "--tsa-ca", PKI.root)
        self.assertEqual((r.status, r.text),
                         (3, f"{self.document}: OK\n{other}: FAILED (message imprint differs)\n"))
        # Without the roots a standard token cannot be checked: its line fails, the next is checked.
        seal = self.path("seal.json", run(["sign", "--json", "--file", self.document]).out)
        listing = self.path("mixed.txt", f"{self.reply}  {self.document}\n{seal}  {self.document}\n".encode())
        r = self.verify("--check", listing)
        self.assertEqual((r.status, r.text),
                         (1, f"{self.document}: FAILED ('{self.reply}' is a standard time-stamp token: give the roots "
                             f"it must chain to with --tsa-ca)\n{self.document} (record {seal}): OK\n"))


def relog_standard_tokens(store):
    """Rewrites the log's hashes of a store holding only standard tokens from
    their rows, as the store lays their leaves out."""
    import hashlib
    import sqlite3
    with sqlite3.connect(store) as db:
        rows = db.execute("SELECT serial, gen_time_ms, der FROM standard_tokens ORDER BY leaf").fetchall()
        level = [hashlib.sha256(b"\x00standard-token\n" + serial.to_bytes(8, "big") + (time % 2**64).to_bytes(8, "big") +
                                len(der).to_bytes(4, "big") + der).digest() for serial, time, der in rows]
        db.execute("DELETE FROM log_hashes")
        height = 0
        while level:
            db.executemany("INSERT INTO log_hashes (level, idx, hash) VALUES (?, ?, ?)",
                           [(height, i, h) for i, h in enumerate(level)])
            level = [hashlib.sha256(b"\x01" + level[i] + level[i + 1]).digest() for i in range(0, len(level) - 1, 2)]
            height += 1


class OnAStore(Authority):
    """Standard tokens share the store's one sequence of serials with the described ones."""

    def setUp(self):
        super().setUp()
        self.store = self.path("evidence.db")

    def on_store(self, *args, frozen=False, store=None, key=None, chain=None, **options):
        return run(["--store", store or self.store, *args, "--tsa-key", key or KEY, "--tsa-cert", chain or CHAIN],
                   frozen=frozen, **options)

    def standard(self, name, text, **options):
        """A standard token of `text` made on the store: its reply file."""
        reply = self.path(name)
        r = self.on_store("timestamp", "-p", text, "--rfc3161", "-o", reply, **options)
        self.assertEqual((r.status, without_key_warnings(r.err)), (0, b""))
        return reply

    def test_one_sequence_for_both_kinds_kept_whole_and_checked_against_the_store(self):
        described = json.loads(self.on_store("timestamp", "-p", "a", "--json").out)
        first = self.standard("b.tsr", "b")
        bundle = json.loads(self.on_store("bundle", "-p", "c", "--json").out)
        second = self.standard("d.tsr", "d")
        token = self.path("bundle-token.der", base64.b64decode(bundle["standard_token"]))
        self.assertEqual((described["serial"], serial_of(first), bundle["timestamp_token"]["serial"],
                          serial_of(token, token=True), serial_of(second)),
                         (100001, 100002, 100003, 100004, 100005))
        proc = subprocess.run(["openssl", "ts", "-verify", "-token_in", "-in", token, "-digest",
                               hashlib.sha256(b"c").hexdigest(), "-CAfile", PKI.root, "-untrusted", CHAIN],
                              capture_output=True)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        stored = sql(self.store, "SELECT serial, length(der) FROM standard_tokens ORDER BY serial")
        self.assertEqual([row[0] for row in stored], ["100002", "100004", "100005"])

        ok = run(["verify", "--store", self.store, "-r", first, "-d", "b", "--tsa-ca", PKI.root])
        self.assertEqual((ok.status, ok.text.startswith("Verification: OK (serial 100002, ")), (0, True), ok.text)
        elsewhere = self.path("other.db")
        self.assertEqual(self.on_store("timestamp", "-p", "z", store=elsewhere).status, 0)
        other = run(["verify", "--store", elsewhere, "-r", first, "-d", "b", "--tsa-ca", PKI.root])
        self.assertEqual((other.status, other.text), (3, verification_failed("not issued by this store")))

    def test_a_deleted_newest_row_never_frees_its_serial(self):
        self.standard("a.tsr", "a")
        self.standard("b.tsr", "b")
        sql(self.store, "DELETE FROM standard_tokens WHERE serial = 100002")
        self.assertEqual(serial_of(self.standard("c.tsr", "c")), 100003)
        described = json.loads(self.on_store("timestamp", "-p", "d", "--json").out)
        self.assertEqual(described["serial"], 100004)

    def test_a_clock_set_back_is_refused_and_a_refused_request_spends_no_serial(self):
        self.standard("now.tsr", "now", key=OLD_KEY, chain=OLD_CHAIN)
        behind = self.path("behind.tsr")
        r = self.on_store("timestamp", "-p", "x", "--rfc3161", "-o", behind, frozen=True, key=OLD_KEY, chain=OLD_CHAIN)
        self.assertEqual(r.status, 1)
        self.assertRegex(r.err.decode(), r"^Error: the clock is \d+ s behind the newest token \(serial 100001\)\n$")
        self.assertFalse(os.path.exists(behind))
        calls = (tool_call(1, "notary_timestamp", {"payload": "x"})
                 + tool_call(2, "notary_timestamp_rfc3161", {"payload": "y"}))
        bridge = self.on_store("mcp", stdin=calls, frozen=True, key=OLD_KEY, chain=OLD_CHAIN)
        for answer in answers(bridge.out).values():
            self.assertEqual(answer["error"]["code"], -32603, answer)
            self.assertRegex(answer["error"]["message"], r"the clock is \d+ s behind the newest token \(serial 100001\)")
        refused = self.path("refused.tsr")
        r = self.on_store("timestamp", "--query", self.query(digest="sha1"), "-o", refused)
        self.assertEqual(r.status, 1)
        self.assertEqual(serial_of(self.standard("next.tsr", "next")), 100002)

    def test_store_copy_carries_standard_tokens_and_refuses_an_edited_one(self):
        reply = self.standard("a.tsr", "a")
        self.standard("b.tsr", "b")
        pristine = open(self.store, "rb").read()
        copy = self.path("copy.db")
        r = run(["store-copy", "--from", self.store, "--to", copy])
        self.assertEqual(r.status, 0, r.err)
        ok = run(["verify", "--store", copy, "-r", reply, "-d", "a", "--tsa-ca", PKI.root])
        self.assertEqual(ok.status, 0, ok.text)
        edits = [
            ("UPDATE standard_tokens SET gen_time_ms = gen_time_ms + 1 WHERE serial = 100002", "states another time"),
            ("UPDATE standard_tokens SET serial = 100009 WHERE serial = 100002", "states serial 100002"),
            (flip_last_byte, "is not signed by the certificate it carries"),
            ("UPDATE standard_tokens SET der = x'3000' WHERE serial = 100001", "is not a time-stamp token"),
        ]
        for number, (edit, fault) in enumerate(edits):
            with self.subTest(edit=edit):
                source = self.path(f"edited-{number}.db", pristine)
                if callable(edit):
                    edit(source)
                else:
                    sql(source, edit)
                # The log rewritten to match, as a writer of the file could:
                # the token's own checks must still refuse it.
                relog_standard_tokens(source)
                target = self.path(f"target-{number}.db")
                r = run(["store-copy", "--from", source, "--to", target])
                self.assertEqual(r.status, 1, r.err)
                self.assertIn(fault, r.err.decode())
                self.assertTrue(r.err.decode().endswith("; nothing was copied\n"), r.err)

    def test_four_bridges_of_250_standard_tokens_take_1000_consecutive_serials(self):
        def bridge(worker):
            lines = b"".join(tool_call(i, "notary_timestamp_rfc3161", {"payload": f"w{worker}-{i}"})
                             for i in range(250))
            r = self.on_store("mcp", stdin=lines, timeout=600)
            self.assertEqual(r.status, 0, r.err)
            return [(f"w{worker}-{i}", a["result"]["structuredContent"]) for i, a in sorted(answers(r.out).items())]

        with ThreadPoolExecutor(4) as pool:
            tokens = [token for worker in pool.map(bridge, range(4)) for token in worker]
        self.assertEqual(sorted(int(t["serial"]) for _, t in tokens), list(range(100001, 101001)))
        # Every one checks with openssl against its own payload.
        chain_args = ["-CAfile", PKI.root, "-untrusted", CHAIN]
        for number, (payload, token) in enumerate(tokens):
            path = self.path(f"{number}.der", base64.b64decode(token["token"]))
            proc = subprocess.run(["openssl", "ts", "-verify", "-token_in", "-in", path, "-digest",
                                   hashlib.sha256(payload.encode()).hexdigest(), *chain_args], capture_output=True)
            self.assertEqual(proc.returncode, 0, (payload, proc.stderr))
        self.assertEqual(sql(self.store, "SELECT count(*) FROM standard_tokens"), [["1000"]])


class Bridge(Authority):
    def test_the_tool_is_offered_only_with_an_authority_and_its_tokens_check(self):
        listing = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/list"}).encode() + b"\n"
        call = tool_call(2, "notary_timestamp_rfc3161", {"payload": "minutes of the meeting"})
        bundle = tool_call(3, "notary_bundle", {"document": "minutes of the meeting"})
        plain = answers(run(["mcp"], stdin=listing + call).out)
        self.assertNotIn("notary_timestamp_rfc3161", [t["name"] for t in plain[1]["result"]["tools"]])
        self.assertEqual(plain[2]["error"]["code"], -32602)

        r = run(["mcp", "--tsa-key", KEY, "--tsa-cert", CHAIN], stdin=listing + call + bundle)
        self.assertEqual(r.status, 0, r.err)
        got = answers(r.out)
        self.assertIn("notary_timestamp_rfc3161", [t["name"] for t in got[1]["result"]["tools"]])
        token = got[2]["result"]["structuredContent"]
        self.assertEqual(token["kind"], "rfc3161_token")
        self.assertRegex(token["gen_time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        der = self.path("token.der", base64.b64decode(token["token"]))
        self.assertEqual(serial_of(der, token=True), int(token["serial"]))
        digest = hashlib.sha256(b"minutes of the meeting").hexdigest()
        for path in (der, self.path("bundle.der", base64.b64decode(
                got[3]["result"]["structuredContent"]["standard_token"]))):
            proc = subprocess.run(["openssl", "ts", "-verify", "-token_in", "-in", path, "-digest", digest,
                                   "-CAfile", PKI.root, "-untrusted", CHAIN], capture_output=True)
            self.assertEqual(proc.returncode, 0, proc.stderr)


if __name__ == "__main__":
    unittest.main()
