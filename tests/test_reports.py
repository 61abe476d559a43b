"""The reports and the demonstration, byte for byte, under a frozen clock."""
import os
import resource
import signal
import sys
import tempfile
import subprocess
import unittest

import oracle
from harness import FROZEN_EPOCH as T, command, base_env, on_windows_runner, run
from reports import (audit_report, bundle_report, demo_report, proposal_report, sign_report, status_report,
                     timestamp_report)


def first_audit_report(account, amount):
    """The report of a new ledger's first entry."""
    digest = oracle.audit_hash(1, b"RtgsTransfer", account.encode(), amount, T, oracle.GENESIS)
    return audit_report(1, account, amount, digest)


REPORTS = [
    (["sign"], sign_report(b"COMMERCIAL_SERVICE_LEVEL_AGREEMENT")),
    (["sign", "--document="], sign_report(b"")),
    (["sign", "-d", "Vertrag \u00fcber \u20b9 5"], sign_report("Vertrag \u00fcber \u20b9 5".encode())),
    (["timestamp"], timestamp_report(b"ELECTRONIC_RECORDS_BSA_SECTION_63")),
    (["timestamp", "-p", "x"], timestamp_report(b"x")),
    (["bundle"], bundle_report(b"COURT_AFFIDAVIT_EVIDENCE_RECORD")),
    (["bundle", "--payload=evidence"], bundle_report(b"evidence")),
    (["multisig-propose", "--id", "P1", "--title", "T"], proposal_report("P1", "T", 100000000, "ACC_TREASURY_ESCROW")),
    (["multisig-propose", "-iP1", "-t=T", "--amount", "0", "--dest="], proposal_report("P1", "T", 0, "")),
    (["multisig-propose", "-i", "P", "-t", "T", "-a", "+7", "-d", "D"], proposal_report("P", "T", 7, "D")),
    (["multisig-propose", "-i", "P", "-t", "T", "-a", "18446744073709551615"],
     proposal_report("P", "T", 18446744073709551615, "ACC_TREASURY_ESCROW")),
    (["audit-log", "--account", "A1"], first_audit_report("A1", 25000000)),
    (["audit-log", "-a", "\u0915\u0916\u093e\u0924\u093e", "--amount", "5"], first_audit_report("\u0915\u0916\u093e\u0924\u093e", 5)),
    (["status"], status_report()),
    (["demo"], demo_report()),
    ([], demo_report()),
]


class Reports(unittest.TestCase):
    def test_every_report_byte_for_byte(self):
        for args, expected in REPORTS:
            with self.subTest(args=args):
                r = run(args, frozen=True)
                self.assertEqual((r.status, r.err), (0, b""))
                self.assertEqual(r.out, expected.encode("utf-8"))

    def test_fixed_banner_lines_are_66_characters(self):
        lines = run(["status"], frozen=True).text.splitlines()
        fixed = [line for line in lines if not line.startswith((" Notary Public Key", " Merkle Audit Root"))]
        self.assertEqual(len(fixed), 8, lines)
        rules = [line for line in run(["demo"], frozen=True).text.splitlines() if line[:1] in ("=", "-")]
        self.assertEqual(len(rules), 4)
        for line in fixed + rules:
            self.assertEqual(len(line), 66, line)

    def test_multisig_approve_never_finds_a_proposal(self):
        for officer in ("Director_A", "Nobody"):
            with self.subTest(officer=officer):
                r = run(["multisig-approve", "--id", "PROP_INFRA_50CR", "--officer", officer])
                self.assertEqual((r.status, r.out, r.err),
                                 (1, b"", b"Error: Proposal not found: PROP_INFRA_50CR\n"))

    def test_seal_changes_with_the_second_but_digest_does_not(self):
        a = run(["sign", "-d", "x"], frozen=True).text.splitlines()
        b = run(["sign", "-d", "x"], env_extra={}).text.splitlines()
        self.assertEqual(a[1], b[1])
        self.assertNotEqual(a[4], b[4])


class Settings(unittest.TestCase):
    SECRETS = {"TESSALINE_NOTARY_ROOT_LABEL": "ZQXNOTARYSECRET_7731",
               "TESSALINE_TSA_ROOT_LABEL": "ZQXTSASECRET_4412"}

    def test_labels_change_keys_and_never_reach_any_output(self):
        runs = [["status"], ["sign"], ["timestamp"], ["bundle"], ["demo"],
                ["multisig-propose", "-i", "P", "-t", "T"], ["multisig-approve", "-i", "P", "-o", "O"],
                ["audit-log", "-a", "A"], ["sign", "--bogus"], ["--help"], ["mcp"], ["sign", "--json"],
                ["verify", "--record", "-", "-d", "COMMERCIAL_SERVICE_LEVEL_AGREEMENT"]]
        record = run(["sign", "--json"], labels=self.SECRETS).out
        requests = (b'{"id":1,"method":"notary/sign"}\n{"id":2,"method":"initialize"}\n'
                    b'{"id":3,"method":"tools/call","params":{"name":"notary_timestamp"}}\n')
        for args in runs:
            with self.subTest(args=args):
                stdin = record if args[0] == "verify" else requests if args[0] == "mcp" else b""
                r = run(args, labels=self.SECRETS, stdin=stdin)
                for secret in self.SECRETS.values():
                    self.assertNotIn(secret.encode(), r.out + r.err)
        status = run(["status"], labels=self.SECRETS).text
        self.assertIn(oracle.notary_public_hex(self.SECRETS["TESSALINE_NOTARY_ROOT_LABEL"].encode()), status)
        stamped = run(["timestamp", "-p", "x"], frozen=True, labels=self.SECRETS).text
        self.assertIn(oracle.token_signature(b"x", 100001, T, self.SECRETS["TESSALINE_TSA_ROOT_LABEL"].encode()),
                      stamped)

    def test_set_but_empty_label_is_refused(self):
        for variable in self.SECRETS:
            with self.subTest(variable=variable):
                r = run(["sign"], labels={variable: ""})
                self.assertEqual((r.status, r.out, r.err), (1, b"", f"Error: {variable} is set but empty\n".encode()))


class FailedOutput(unittest.TestCase):
    def assert_abnormal(self, status):
        # SIGABRT on POSIX; the fast-fail interrupt under Wine.
        self.assertNotIn(status, (0, 1, 2))

    @unittest.skipIf(not os.path.exists("/dev/full"), "needs /dev/full")
    def test_stdout_on_dev_full(self):
        with open("/dev/full", "wb") as full:
            r = run(["status"], stdout=full)
        self.assert_abnormal(r.status)
        self.assertIn(b"failed printing to stdout: ", r.err)

    def test_stdout_closed(self):
        proc = subprocess.run(command(["sign"]), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              env=base_env(), pass_fds=(), close_fds=True,
                              preexec_fn=lambda: os.close(1))
        self.assert_abnormal(proc.returncode)
        self.assertIn(b"failed printing to stdout: ", proc.stderr)


def linux_only(reason):
    return unittest.skipIf(on_windows_runner() or not sys.platform.startswith("linux"), reason)


class FatalEnds(unittest.TestCase):
    """Fatal ends are abnormal terminations, never an exit status the program gives."""

    @linux_only("address-space limits are a Linux facility")
    @unittest.skipIf("ASAN_OPTIONS" in os.environ, "AddressSanitizer reserves more address space than any limit here")
    def test_running_out_of_memory_is_never_a_status(self):
        # A line over 1 MiB makes the bridge grow its buffer; under each limit
        # it either answers in full or stops with "Error: out of memory".
        line = b'{"id":1,"method":"notary/sign","params":{"document":"' + b"x" * (3 << 20) + b'"}}\n'
        stopped = 0
        for tenths in range(60, 180, 5):
            limit = tenths * (1 << 20) // 10
            proc = subprocess.run(command(["mcp"]), input=line, capture_output=True, env=base_env(),
                                  preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))
            if proc.returncode in (127, -signal.SIGSEGV) and not proc.stdout and not proc.stderr.startswith(b"Error"):
                continue  # too little for the system to load and start the program at all
            with self.subTest(limit=limit):
                if proc.returncode == 0:
                    self.assertEqual(proc.stdout.count(b"\n"), 2)
                    continue
                stopped += 1
                self.assertNotIn(proc.returncode, (0, 1, 2, 3))
                self.assertEqual(proc.stderr, b"Error: out of memory\n")
        self.assertGreater(stopped, 0, "no limit was tight enough to run out")

    def test_a_record_file_larger_than_a_mebibyte_is_refused_unread(self):
        with tempfile.TemporaryDirectory() as folder:
            big = os.path.join(folder, "big.json")
            with open(big, "wb") as f:
                f.write(b" " * ((1 << 20) + 1))
            r = run(["verify", "--record", big, "-d", "x"])
            self.assertEqual((r.status, r.out), (1, b""))
            self.assertEqual(r.err.decode(), f"Error: record '{big}' is larger than 1 MiB; "
                                             "records are a few hundred bytes\n")
            # A device, which would never end, is no record at all.
            if os.path.exists("/dev/zero") and not on_windows_runner():
                r = run(["verify", "--record", "/dev/zero", "-d", "x"])
                self.assertEqual((r.status, r.out, r.err), (1, b"", b"Error: cannot read '/dev/zero': is not a regular file\n"))

    @linux_only("core files and the dumpable flag are Linux's")
    def test_no_core_file_holds_a_root_label(self):
        secret = "core-file-canary-3f9a1c"
        with tempfile.TemporaryDirectory() as folder:
            def with_cores():
                resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
                os.close(1)  # the report cannot be written: an abnormal end
            # The same end in a process that may dump shows whether this
            # machine writes core files where the test can see them.
            subprocess.run(["sh", "-c", "kill -ABRT $$"], cwd=folder, preexec_fn=with_cores)
            if not os.listdir(folder):
                self.skipTest("this machine writes no core file into the working folder")
            for name in os.listdir(folder):
                os.remove(os.path.join(folder, name))
            env = base_env({"TESSALINE_NOTARY_ROOT_LABEL": secret, "TESSALINE_TSA_ROOT_LABEL": secret})
            proc = subprocess.run(command(["demo"]), cwd=folder, env=env, stderr=subprocess.PIPE,
                                  preexec_fn=with_cores)
            self.assertNotIn(proc.returncode, (0, 1, 2, 3))
            for name in os.listdir(folder):
                with open(os.path.join(folder, name), "rb") as f:
                    self.assertNotIn(secret.encode(), f.read(), name)


if __name__ == "__main__":
    unittest.main()
