"""Many runs on one store at once, and runs killed at any moment: serials
stay unique and consecutive, the ledger stays one unbroken chain, and
whatever a run printed is in the store."""
import random
import re
import subprocess
import time
import unittest

import oracle
from harness import StoreTest, on_windows_runner, run, run_together, sql, start, without_key_warnings
from reports import chain_intact

WORKERS = 4
RUNS_AT_ONCE = 1000
# Under Wine a run costs about 0.1 s instead of 2 ms: 1,000 runs at once take
# about 30 s (timestamp) and 45 s (audit-log) there, but 300 kill rounds
# took 94 s, so the Windows run kills in fewer rounds.
KILL_ROUNDS = 120 if on_windows_runner() else 300

TOKEN = re.compile(rb" Serial Number: (\d+)\n Timestamp Epoch: (\d+)\n Authority: .*\n Token Signature: ([0-9a-f]{64})\n")
ENTRY = re.compile(rb" Sequence: (\d+)\n Account: (.*)\n.*\n Current Hash: ([0-9a-f]{64})\n")
APPROVED = re.compile(rb"\[MULTI-SIG GOVERNANCE\] Approved by (\S+)\n (?:Proposal pending|Quorum Reached)")


class ManyRunsTest(StoreTest):
    """What many runs left in the store, read back."""

    def audit_verify(self):
        """The chain's line; the log, every run's records in it, must be intact too."""
        r = run(["--store", self.store, "audit-verify"])
        self.assertEqual(r.status, 0, r.out)
        chain, log = r.text.splitlines(keepends=True)
        self.assertTrue(log.startswith("Log intact: "), log)
        return chain

    def stored_tokens(self):
        return {int(serial): (int(epoch), signature) for serial, epoch, signature in
                sql(self.store, "SELECT serial, epoch, signature FROM tokens")}

    def stored_ledger(self):
        return {int(sequence): hash for sequence, hash in sql(self.store, "SELECT sequence, hash FROM ledger")}


class RunsAtOnce(ManyRunsTest):
    def test_timestamps_at_once_get_distinct_consecutive_serials(self):
        payloads = [f"document {i}".encode() for i in range(RUNS_AT_ONCE)]
        runs = run_together([["--store", self.store, "timestamp", "-p", p.decode()] for p in payloads], WORKERS)
        printed = {}
        for payload, r in zip(payloads, runs):
            self.assertEqual((r.status, without_key_warnings(r.err)), (0, b""), (r.out, r.err))
            serial, epoch, signature = TOKEN.search(r.out).groups()
            self.assertNotIn(int(serial), printed)
            # Each run's token is for its own payload.
            self.assertEqual(signature.decode(), oracle.token_signature(payload, int(serial), int(epoch)))
            printed[int(serial)] = (int(epoch), signature.decode())
        self.assertEqual(sorted(printed), list(range(100001, 100001 + RUNS_AT_ONCE)))
        self.assertEqual(self.stored_tokens(), printed)

    def test_audit_logs_at_once_make_one_unbroken_chain(self):
        accounts = [f"ACC_{i}" for i in range(RUNS_AT_ONCE)]
        runs = run_together([["--store", self.store, "audit-log", "-a", a, "--amount", str(i)]
                             for i, a in enumerate(accounts)], WORKERS)
        printed = {}
        for account, r in zip(accounts, runs):
            self.assertEqual((r.status, without_key_warnings(r.err)), (0, b""), (r.out, r.err))
            sequence, printed_account, digest = ENTRY.search(r.out).groups()
            self.assertEqual(printed_account.decode(), account)
            self.assertNotIn(int(sequence), printed)
            printed[int(sequence)] = digest.decode()
        self.assertEqual(sorted(printed), list(range(1, RUNS_AT_ONCE + 1)))
        self.assertEqual(self.stored_ledger(), printed)
        self.assertEqual(self.audit_verify(), chain_intact(RUNS_AT_ONCE, printed[RUNS_AT_ONCE]))


class RunsKilled(ManyRunsTest):
    PROPOSALS = tuple(f"P{i}" for i in range(12))
    DIRECTORS = ("Director_A", "Director_B", "Director_C", "Director_D", "Director_E")

    def random_run(self, rng):
        kind = rng.choice(("timestamp", "audit-log", "multisig-approve"))
        if kind == "timestamp":
            return kind, None, ["timestamp", "-p", str(rng.random())]
        if kind == "audit-log":
            return kind, None, ["audit-log", "-a", f"ACC_{rng.randrange(100)}", "--amount", str(rng.randrange(10**6))]
        proposal = rng.choice(self.PROPOSALS)
        return kind, proposal, ["multisig-approve", "-i", proposal, "-o", rng.choice(self.DIRECTORS)]

    def lifetime(self):
        """Seconds one run takes here, start to end."""
        began = time.monotonic()
        for _ in range(3):
            run(["--store", self.store, "audit-log", "-a", "ACC_WARM"])
        return (time.monotonic() - began) / 3

    def kill_round(self, rng, span):
        """Two runs at once, each killed at its own random moment (or ended
        by then); what each printed and how it ended."""
        runs = [self.random_run(rng) for _ in range(2)]
        procs = [start(["--store", self.store, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE) for _, _, args in runs]
        began = time.monotonic()
        for when, proc in sorted(((rng.uniform(0, span), p) for p in procs), key=lambda pair: pair[0]):
            time.sleep(max(0.0, began + when - time.monotonic()))
            if proc.poll() is None:
                proc.kill()
        ended = []
        for run_, proc in zip(runs, procs):
            out, err = proc.communicate()
            ended.append((run_, proc.returncode, out, err))
        return ended

    def test_runs_killed_at_any_moment_lose_nothing_they_printed(self):
        for proposal in self.PROPOSALS:
            self.assertEqual(run(["--store", self.store, "multisig-propose", "-i", proposal, "-t", "T"]).status, 0)
        span = 1.5 * self.lifetime()
        rng = random.Random(20260101)
        tokens, entries, approvals, killed = {}, {}, set(), 0
        for _ in range(KILL_ROUNDS):
            for (kind, proposal, args), status, out, err in self.kill_round(rng, span):
                killed += status == -9
                if status not in (0, -9):
                    # Only a director's second approval may be refused.
                    self.assertRegex(err, rb"^Error: Signer Director_\w has already approved this proposal\n$", (args, status, out))
                for serial, epoch, signature in TOKEN.findall(out):
                    self.assertNotIn(int(serial), tokens, "two runs printed one serial")
                    tokens[int(serial)] = (int(epoch), signature.decode())
                for sequence, _, digest in ENTRY.findall(out):
                    self.assertNotIn(int(sequence), entries, "two runs printed one sequence")
                    entries[int(sequence)] = digest.decode()
                approvals.update((proposal, officer.decode()) for officer in APPROVED.findall(out))
        self.assertGreater(killed, KILL_ROUNDS // 4, "too few runs were killed before they ended")

        self.assertEqual(sql(self.store, "PRAGMA integrity_check"), [["ok"]])
        stored_tokens = self.stored_tokens()
        self.assertEqual(sorted(stored_tokens), list(range(100001, 100001 + len(stored_tokens))))
        self.assertLessEqual(tokens.items(), stored_tokens.items())
        stored_ledger = self.stored_ledger()
        self.assertLessEqual(entries.items(), stored_ledger.items())
        self.assertEqual(self.audit_verify(), chain_intact(len(stored_ledger), stored_ledger[len(stored_ledger)]))
        stored_approvals = {tuple(row) for row in sql(self.store, "SELECT proposal_id, officer FROM approvals")}
        self.assertLessEqual(approvals, stored_approvals)
        # An approval and the execution it brings are kept together or not at all.
        executed = {id for id, in sql(self.store, "SELECT id FROM proposals WHERE executed = 1")}
        self.assertEqual(executed, {p for p in self.PROPOSALS if sum(a[0] == p for a in stored_approvals) >= 3})
        for proposal in self.PROPOSALS:
            self.assertEqual(run(["--store", self.store, "multisig-status", "-i", proposal]).status, 0)


if __name__ == "__main__":
    unittest.main()
