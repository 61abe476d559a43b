"""The evidence store on a PostgreSQL server, seen from outside: the same
behaviour as a store in a file (the same checks, run on a server's database),
many clients at once, TLS, a server that goes away and comes back, lost
serialisation conflicts, and store-copy between a file and a server.

Runs against the private server scripts/pg-test-cluster starts for the run
(TESSALINE_TEST_POSTGRES and its companions); without one every test is
skipped and says so. Every stream of every run is checked for the password
the location carries."""
import json
import os
import shlex
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse
from concurrent.futures import ThreadPoolExecutor

import oracle
from harness import FROZEN_EPOCH as T, StoreTest, bridge_line, on_windows_runner, run, start, without_key_warnings
from reports import (approval_report, audit_report, chain_broken, chain_intact, proposal_report, proposal_status,
                     status_report, timestamp_report, unauthorized_signer, verification_failed)
from serials_and_times import SerialsAndTimes

SERVER = os.environ.get("TESSALINE_TEST_POSTGRES", "")
ADMIN = os.environ.get("TESSALINE_TEST_POSTGRES_ADMIN", "")
CLUSTER = os.environ.get("TESSALINE_TEST_POSTGRES_DIR", "")
PG_CTL = shlex.split(os.environ.get("TESSALINE_TEST_PG_CTL", ""))
_server = urllib.parse.urlsplit(SERVER)
PASSWORD = (_server.password or "").encode()
NO_SERVER = "SKIPPED: no PostgreSQL test server; run the tests through scripts/pg-test-cluster"
if not SERVER:
    print(NO_SERVER, file=sys.stderr)

_databases = iter(range(1_000_000))


def psql(database, sql):
    """Runs SQL on a database as the server's superuser, as someone editing
    it by hand would; the rows it printed, each a list of fields."""
    proc = subprocess.run(["psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", f"{ADMIN}&dbname={database}", "-c", sql],
                          capture_output=True, check=True)
    return [line.split("|") for line in proc.stdout.decode().splitlines()]


def new_database():
    name = f"t_{os.getpid()}_{next(_databases)}"
    psql("postgres", f"CREATE DATABASE {name} OWNER notary")
    return name


def drop_database(name):
    psql("postgres", f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")


def location(database, server=SERVER):
    """The store in a database, over TCP with TLS checked and the password in the URI."""
    return f"{server}&dbname={database}"


def printed(database):
    """The location as the program prints it: no password, no settings."""
    return f"postgresql://{_server.username}@{_server.hostname}:{_server.port}/{database}"


def contents(database):
    """Everything a store holds, as one text, to compare before and after."""
    return psql(database, "SELECT (SELECT json_agg(t ORDER BY serial) FROM tokens t),"
                          " (SELECT json_agg(s ORDER BY added) FROM seals s),"
                          " (SELECT json_agg(p ORDER BY added) FROM proposals p),"
                          " (SELECT json_agg(a ORDER BY added) FROM approvals a),"
                          " (SELECT json_agg(l ORDER BY sequence) FROM ledger l)")


def pg_ctl(*args):
    subprocess.run(PG_CTL + list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


@unittest.skipUnless(SERVER, NO_SERVER)
class ServerTest(StoreTest):
    """A new database for each test; runs on it under the frozen clock, each
    checked for the password."""

    def setUp(self):
        super().setUp()
        self.db = self.database()
        self.store = location(self.db)

    def database(self):
        name = new_database()
        self.addCleanup(drop_database, name)
        return name

    def no_password(self, *streams):
        for stream in streams:
            self.assertNotIn(PASSWORD, stream or b"", "the password was printed")

    def checked(self, r):
        self.no_password(r.out, r.err)
        return r

    def run_checked(self, args, **options):
        return self.checked(run(args, **options))


class SameBehaviourAsAFile(ServerTest):
    def test_board_workflow_over_five_runs_and_refusals_that_change_nothing(self):
        self.assertEqual(self.ok("multisig-propose", "-i", "P-7", "-t", "Buy land", "-a", "5000"),
                         proposal_report("P-7", "Buy land", 5000))
        for officer, executed in (("Director_A", False), ("Director_D", False)):
            self.assertEqual(self.ok("multisig-approve", "-i", "P-7", "-o", officer), approval_report(officer, executed))
        before = contents(self.db)
        for args, message in [
            (["multisig-propose", "-i", "P-7", "-t", "Other title"], "Proposal already exists: P-7"),
            (["multisig-approve", "-i", "Q", "-o", "Director_B"], "Proposal not found: Q"),
            (["multisig-approve", "-i", "P-7", "-o", "Director_A"], "Signer Director_A has already approved this proposal"),
            (["multisig-approve", "-i", "P-7", "-o", "Director_F"], unauthorized_signer("Director_F")),
            (["multisig-status", "-i", "Q"], "Proposal not found: Q"),
        ]:
            with self.subTest(args=args):
                self.fails(args, message)
        self.assertEqual(contents(self.db), before, "a refused command changed the store")
        self.assertEqual(self.ok("multisig-approve", "-i", "P-7", "-o", "Director_C"), approval_report("Director_C", True))
        self.assertEqual(self.ok("multisig-status", "-i", "P-7"),
                         proposal_status("P-7", "Buy land", 5000, ["Director_A", "Director_D", "Director_C"]))

    def test_serials_and_ledger_continue_across_runs(self):
        self.assertEqual(self.ok("timestamp", "-p", "a"), timestamp_report(b"a", 100001))
        self.ok("sign", "-d", "no token here")
        self.assertIn(" TSA Serial: 100002\n", self.ok("bundle", "-p", "b"))
        self.assertEqual(json.loads(self.ok("timestamp", "--json", "-p", "c"))["serial"], 100003)
        self.assertEqual(psql(self.db, "SELECT serial, payload_hash FROM tokens ORDER BY serial"),
                         [[str(s), oracle.hexsha(p)] for s, p in ((100001, b"a"), (100002, b"b"), (100003, b"c"))])
        # The largest amount and a non-ASCII account come back from the server bit for bit.
        previous = oracle.GENESIS
        for sequence, (account, amount) in enumerate([("ACC_1", 10), ("\u0916\u093e\u0924\u093e-9", 2**64 - 1)], 1):
            digest = oracle.audit_hash(sequence, b"RtgsTransfer", account.encode(), amount, T, previous)
            self.assertEqual(self.ok("audit-log", "-a", account, "--amount", str(amount)),
                             audit_report(sequence, account, amount, digest))
            previous = digest
        self.assertEqual(self.ok("status"), status_report(previous))
        self.assertEqual(self.ok("audit-verify").splitlines(keepends=True)[0], chain_intact(2, previous))

    @unittest.skipIf(on_windows_runner(), "a Unix socket")
    def test_the_unix_socket_reaches_the_same_store(self):
        self.ok("timestamp", "-p", "over TCP")
        socket = f"postgresql://notary@/{self.db}?host={urllib.parse.quote(CLUSTER, safe='')}&port={_server.port}"
        self.assertEqual(self.ok("timestamp", "-p", "s", store=socket), timestamp_report(b"s", 100002))

    def test_records_verify_only_against_the_store_that_kept_them_unedited(self):
        other = location(self.database())
        for command in ("sign", "timestamp", "bundle"):
            with self.subTest(command=command):
                self.assertEqual(self.verify(self.record(command, "mine", self.store), "mine"), (0, "Verification: OK\n"))
                self.assertEqual(self.verify(self.record(command, "theirs", other), "theirs"),
                                 (3, verification_failed("not issued by this store")))
        seal_id = oracle.seal(b"s", T)[2]
        cases = [
            ("sign", "UPDATE seals SET signed_at = signed_at + 1", f"the stored seal {seal_id} fails its signature check"),
            ("sign", "UPDATE seals SET signer_identity = 'Someone Else'", f"the stored seal {seal_id} fails its signature check"),
            ("timestamp", "UPDATE tokens SET epoch = epoch - 60", "the stored token 100001 fails its signature check"),
            ("timestamp", "UPDATE tokens SET authority = 'Another TSA'", "the stored token 100001 fails its signature check"),
            ("timestamp", "UPDATE tokens SET serial = 100009", "not issued by this store"),
        ]
        for command, edit, reason in cases:
            with self.subTest(edit=edit):
                db = self.database()
                text = {"sign": "s", "timestamp": "t"}[command]
                record = self.record(command, text, location(db))
                psql(db, edit)
                self.assertEqual(self.verify(record, text, location(db)), (3, verification_failed(reason)))

    def test_edited_ledger_and_approvals_are_found_and_never_built_upon(self):
        for i in range(3):
            self.ok("audit-log", "-a", f"ACC_{i}", "--amount", str(100 * i))
        psql(self.db, "UPDATE ledger SET amount = 101 WHERE sequence = 3")
        r = self.on_store("audit-verify")
        self.assertEqual((r.status, r.text),
                         (3, chain_broken(3, "hash does not match the entry's contents") +
                          "Log BROKEN at leaf 2: the ledger entry 3 differs from what was logged\n"))
        self.fails(["audit-log", "-a", "ACC_9"], f"store '{printed(self.db)}': ledger entry 3 does not match its hash; "
                                                  "audit-verify shows where the chain breaks")
        self.ok("multisig-propose", "-i", "P", "-t", "T")
        self.ok("multisig-approve", "-i", "P", "-o", "Director_B")
        psql(self.db, "UPDATE approvals SET approval_digest = upper(approval_digest)")
        self.fails(["multisig-status", "-i", "P"],
                   f"store '{printed(self.db)}': the approval of Director_B on proposal P does not match its digest")

    def test_databases_that_are_not_a_store_or_cannot_be_reached_are_refused(self):
        other, newer = self.database(), self.database()
        psql(other, "CREATE TABLE ledger (x int)")
        self.ok("timestamp", "-p", "x", store=location(newer))
        psql(newer, "UPDATE evidence_store SET version = 4")
        port = _server.port
        wrong_password = SERVER.replace(f":{PASSWORD.decode()}@", ":not-the-password@")
        cases = [
            (location(other), f"store '{printed(other)}': a database of another program, not an evidence store"),
            (location(newer), f"store '{printed(newer)}': made by a newer version of this program "
                              "(store version 4; this version knows up to 3)"),
            (location("no_such_database"), f"store '{printed('no_such_database')}': connection to server at "
                                           f"\"127.0.0.1\", port {port} failed: FATAL:  database \"no_such_database\" "
                                           "does not exist"),
            (location(self.db, wrong_password), f"store '{printed(self.db)}': connection to server at \"127.0.0.1\", "
                                                f"port {port} failed: FATAL:  password authentication failed for user "
                                                "\"notary\""),
            (location(self.db, SERVER.replace("sslmode=verify-full", "sslmode=disable")),
             f"store '{printed(self.db)}': connection to server at \"127.0.0.1\", port {port} failed: FATAL:  "
             f"no pg_hba.conf entry for host \"127.0.0.1\", user \"notary\", database \"{self.db}\", no encryption"),
        ]
        for store, message in cases:
            with self.subTest(message=message):
                self.fails(["timestamp", "-p", "x"], message, store=store)
        self.assertEqual(psql(other, "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), [["1"]])

    def test_commands_that_only_read_make_no_store(self):
        empty = self.database()
        for args in (["status"], ["audit-verify"], ["multisig-status", "-i", "P"],
                     ["store-copy", "--from", location(empty), "--to", self.path("x.db")]):
            with self.subTest(args=args):
                store = None if args[0] == "store-copy" else location(empty)
                r = self.run_checked(args if store is None else ["--store", store, *args], frozen=True)
                self.assertEqual((r.status, r.out, r.err.decode()), (1, b"", f"Error: store '{printed(empty)}': no store "
                                                                         "here yet (a command that keeps records makes one)\n"))
        self.assertEqual(psql(empty, "SELECT count(*) FROM pg_tables WHERE schemaname NOT IN ('pg_catalog', "
                                     "'information_schema')"), [["0"]])

    def test_every_user_of_a_database_shares_its_one_store(self):
        # A user with a schema of its own name would otherwise find (or make)
        # a second store there, and the serials would start again.
        self.ok("timestamp", "-p", "x")
        clerk, password = f"clerk_{self.db}", "clerk-pw"
        psql(self.db, f"CREATE ROLE {clerk} LOGIN PASSWORD '{password}'; CREATE SCHEMA AUTHORIZATION {clerk};"
                      f"GRANT USAGE, CREATE ON SCHEMA public TO {clerk};")
        self.addCleanup(psql, "postgres", f"DROP ROLE IF EXISTS {clerk}")
        self.addCleanup(psql, self.db, f"DROP OWNED BY {clerk}")
        as_clerk = location(self.db, SERVER.replace(f"notary:{PASSWORD.decode()}@", f"{clerk}:{password}@"))
        # Without rights on the tables the store is still seen as ours.
        self.fails(["timestamp", "-p", "x"], f"store '{printed(self.db).replace('notary@', clerk + '@')}': permission denied "
                                  "for table evidence_store", store=as_clerk)
        psql(self.db, f"GRANT SELECT, INSERT, UPDATE ON ALL TABLES IN SCHEMA public TO {clerk}")
        self.assertIn(" Serial Number: 100002\n", self.ok("timestamp", "-p", "x", store=as_clerk))
        self.assertEqual(psql(self.db, f"SELECT count(*) FROM pg_tables WHERE schemaname = '{clerk}'"), [["0"]])

    def test_a_user_first_opening_a_store_another_user_made_finds_that_one_store(self):
        # Both users have a schema of their own name, first on their search
        # path: each would otherwise make and find a store of its own there.
        for maker in ("notary", "clerk"):
            with self.subTest(maker=maker):
                db = self.database()
                clerk, password = f"clerk_{db}", "clerk-pw"
                psql(db, f"CREATE ROLE {clerk} LOGIN PASSWORD '{password}'; CREATE SCHEMA AUTHORIZATION {clerk};"
                         "CREATE SCHEMA AUTHORIZATION notary;"
                         f"GRANT USAGE, CREATE ON SCHEMA public TO {clerk};"
                         f"ALTER DEFAULT PRIVILEGES FOR ROLE notary IN SCHEMA public"
                         f" GRANT SELECT, INSERT, UPDATE ON TABLES TO {clerk};"
                         f"ALTER DEFAULT PRIVILEGES FOR ROLE {clerk} IN SCHEMA public"
                         f" GRANT SELECT, INSERT, UPDATE ON TABLES TO notary;")
                self.addCleanup(psql, "postgres", f"DROP ROLE IF EXISTS {clerk}")
                self.addCleanup(psql, db, f"DROP OWNED BY {clerk}")
                users = {"notary": location(db), "clerk": location(db, SERVER.replace(
                    f"notary:{PASSWORD.decode()}@", f"{clerk}:{password}@"))}
                other = "clerk" if maker == "notary" else "notary"
                for serial, user in enumerate((maker, other, maker, other), 100001):
                    self.assertIn(f" Serial Number: {serial}\n", self.ok("timestamp", "-p", user, store=users[user]),
                                  user)
                self.assertEqual(psql(db, "SELECT DISTINCT schemaname FROM pg_tables WHERE tablename = 'tokens'"),
                                 [["public"]])


class Tls(ServerTest):
    def test_certificate_checked_against_the_test_authority_and_refused_against_another(self):
        self.assertIn("sslmode=verify-full", self.store)
        self.assertEqual(self.ok("timestamp", "-p", "x"), timestamp_report(b"x", 100001))
        wrong = self.store.replace("/ca.crt", "/wrong-ca.crt")
        self.fails(["timestamp", "-p", "x"], f"store '{printed(self.db)}': connection to server at \"127.0.0.1\", port "
                                  f"{_server.port} failed: SSL error: certificate verify failed", store=wrong)
        # A host name the certificate does not name.
        other_name = self.store.replace("@127.0.0.1:", "@127.0.0.2:")
        r = self.on_store("timestamp", "-p", "x", store=other_name)
        self.assertEqual((r.status, r.out), (1, b""))
        self.assertIn(b"failed: ", r.err)


class ManyClients(ServerTest):
    def test_four_processes_of_250_timestamps_take_1000_consecutive_serials(self):
        self.ok("timestamp", "-p", "x")  # the store exists before the crowd arrives
        with ThreadPoolExecutor(4) as pool:
            runs = list(pool.map(lambda i: self.on_store("timestamp", "--json", "-p", f"p{i}", frozen=False),
                                 range(1000)))
        self.assertEqual([(r.status, r.out, r.err) for r in runs if r.status != 0], [])
        printed_tokens = [json.loads(r.out) for r in runs]
        self.assertEqual(sorted(t["serial"] for t in printed_tokens), list(range(100002, 101002)))
        stored = {int(s): sig for s, sig in psql(self.db, "SELECT serial, signature FROM tokens")}
        self.assertEqual(stored, {100001: stored[100001], **{t["serial"]: t["signature"] for t in printed_tokens}})

    def test_four_processes_of_250_audit_logs_make_one_unbroken_chain(self):
        with ThreadPoolExecutor(4) as pool:
            runs = list(pool.map(lambda i: self.on_store("audit-log", "-a", f"ACC_{i}", frozen=False), range(1000)))
        self.assertEqual([(r.status, r.out, r.err) for r in runs if r.status != 0], [])
        sequences = sorted(int(r.text.split(" Sequence: ")[1].split("\n")[0]) for r in runs)
        self.assertEqual(sequences, list(range(1, 1001)))
        self.assertTrue(self.ok("audit-verify").startswith("Audit chain intact: 1000 entries, root "))

    def test_two_bridges_at_once_with_interleaved_requests(self):
        bridges = [start(["--store", self.store, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE) for _ in range(2)]
        for bridge in bridges:
            self.addCleanup(bridge.wait)
            self.addCleanup(bridge.stderr.close)
            self.addCleanup(bridge.stdout.close)
            self.addCleanup(bridge.stdin.close)
            self.no_password(bridge.stdout.readline())
        tokens = []
        for i in range(40):
            bridge = bridges[i % 2] if i < 20 else bridges[(i // 3) % 2]
            method = "sign" if i % 7 == 3 else "timestamp"
            bridge.stdin.write(bridge_line(i, method, f"text {i}"))
            bridge.stdin.flush()
            line = bridge.stdout.readline()
            self.no_password(line)
            answer = json.loads(line)
            self.assertEqual(answer["id"], i)
            if method == "timestamp":
                tokens.append(answer["result"]["serial"])
        self.assertEqual(tokens, list(range(100001, 100001 + len(tokens))))
        for bridge in bridges:
            bridge.stdin.close()
            self.assertEqual(bridge.wait(timeout=60), 0)
            self.no_password(bridge.stderr.read())
        self.assertEqual(psql(self.db, "SELECT count(*), min(serial), max(serial) FROM tokens"),
                         [[str(len(tokens)), "100001", str(100000 + len(tokens))]])
        self.assertEqual(psql(self.db, "SELECT count(*) FROM seals"), [[str(40 - len(tokens))]])


def restart_after(seconds, down):
    """Stops the server at once (as a crash would), keeps it down for `down`
    seconds, starts it again; in a thread, started after `seconds`."""
    def cycle():
        time.sleep(seconds)
        pg_ctl("stop", "-m", "immediate")
        time.sleep(down)
        pg_ctl("start", "-w", "-t", "60")
    thread = threading.Thread(target=cycle)
    thread.start()
    return thread


class ServerGoesAway(ServerTest):
    def test_stopped_mid_stream_every_printed_token_is_kept_and_no_serial_twice(self):
        self.ok("timestamp", "-p", "x")
        outage = restart_after(1.0, 1.5)
        runs, stop_at = [], time.monotonic() + 6
        with ThreadPoolExecutor(2) as pool:
            while time.monotonic() < stop_at or outage.is_alive():
                runs += pool.map(lambda i: self.on_store("timestamp", "--json", "-p", f"p{i}", frozen=False),
                                 range(len(runs), len(runs) + 4))
        outage.join()
        printed_tokens = [json.loads(r.out) for r in runs if r.status == 0]
        refused = [r for r in runs if r.status != 0]
        self.assertTrue(refused, "no run met the stopped server")
        for r in refused:
            self.assertEqual((r.status, r.out), (1, b""))
            self.assertTrue(r.err.startswith(f"Error: store '{printed(self.db)}': ".encode()), r.err)
        stored = {int(row[0]): row[1:] for row in
                  psql(self.db, "SELECT serial, epoch, payload_hash, signature FROM tokens")}
        for token in printed_tokens:
            self.assertEqual(stored.get(token["serial"]), [str(token["epoch"]), token["payload_hash"], token["signature"]])
        serials = [t["serial"] for t in printed_tokens]
        self.assertEqual(len(serials), len(set(serials)))
        self.assertEqual(sorted(stored), list(range(100001, 100001 + len(stored))))

    @unittest.skipIf(on_windows_runner(), "killing a process under Wine leaves Wine's own processes running")
    def test_clients_killed_at_random_moments_leave_every_printed_record_and_one_chain(self):
        import random
        self.ok("audit-log", "-a", "first")
        printed_tokens, rng = [], random.Random(7)
        for i in range(150):
            command = [["timestamp", "--json", "-p", f"p{i}"], ["audit-log", "-a", f"A{i}"]][i % 2]
            proc = start(["--store", self.store, *command], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            time.sleep(rng.uniform(0, 0.03))
            proc.kill()
            out, err = proc.communicate()
            self.no_password(out, err)
            if i % 2 == 0 and proc.returncode == 0:
                printed_tokens.append(json.loads(out))
        stored = {int(s): sig for s, sig in psql(self.db, "SELECT serial, signature FROM tokens")}
        for token in printed_tokens:
            self.assertEqual(stored.get(token["serial"]), token["signature"])
        self.assertEqual(sorted(stored), list(range(100001, 100001 + len(stored))))
        self.assertTrue(self.ok("audit-verify").startswith("Audit chain intact: "))

    def test_bridge_answers_unavailable_while_the_server_is_down_and_goes_on_after(self):
        bridge = start(["--store", self.store, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE)
        self.addCleanup(bridge.wait)
        self.addCleanup(bridge.stderr.close)
        self.addCleanup(bridge.stdout.close)
        self.addCleanup(bridge.stdin.close)
        bridge.stdout.readline()

        def ask(i, method="timestamp"):
            bridge.stdin.write(bridge_line(i, method, f"text {i}"))
            bridge.stdin.flush()
            line = bridge.stdout.readline()
            self.no_password(line)
            return json.loads(line)

        self.assertEqual(ask(1)["result"]["serial"], 100001)
        pg_ctl("stop", "-m", "immediate")
        try:
            for i, method in ((2, "timestamp"), (3, "sign"), (4, "timestamp tool")):
                answer = ask(i, method)
                self.assertEqual(answer["error"]["code"], -32603, answer)
                self.assertTrue(answer["error"]["message"].startswith(
                    f"Internal error: store unavailable: store '{printed(self.db)}': "), answer)
        finally:
            pg_ctl("start", "-w", "-t", "60")
        self.assertEqual(ask(5)["result"]["serial"], 100002)
        self.assertIn("signature_hex", ask(6, "sign")["result"])
        bridge.stdin.close()
        self.assertEqual(bridge.wait(timeout=60), 0)
        self.no_password(bridge.stderr.read())
        self.assertEqual(psql(self.db, "SELECT serial FROM tokens ORDER BY serial"), [["100001"], ["100002"]])
        self.assertEqual(psql(self.db, "SELECT count(*) FROM seals"), [["1"]])


class LostConflicts(ServerTest):
    def refuse_next_inserts(self, count, first=1):
        """Makes token inserts number `first` to `count` from now lose a
        serialisation conflict, as a server running every transaction
        serialisably may."""
        psql(self.db, f"""
            CREATE SEQUENCE IF NOT EXISTS conflicts;
            ALTER SEQUENCE conflicts RESTART;
            GRANT ALL ON SEQUENCE conflicts TO notary;
            CREATE OR REPLACE FUNCTION conflict() RETURNS trigger LANGUAGE plpgsql AS $$
            DECLARE
              n bigint := nextval('conflicts');
            BEGIN
              IF n BETWEEN {first} AND {count} THEN
                RAISE EXCEPTION USING ERRCODE = '40001', MESSAGE = 'could not serialize access due to concurrent update';
              END IF;
              RETURN NEW;
            END $$;
            CREATE OR REPLACE TRIGGER conflict BEFORE INSERT ON tokens FOR EACH ROW EXECUTE FUNCTION conflict();""")

    def test_a_command_is_run_again_after_a_lost_conflict_and_gives_up_after_five_attempts(self):
        # The clock runs: the program waits a little before each new attempt.
        self.ok("sign", "-d", "x")
        self.refuse_next_inserts(4)
        token = json.loads(self.ok("timestamp", "--json", "-p", "x", frozen=False))
        self.assertEqual((token["serial"], token["signature"]),
                         (100001, oracle.token_signature(b"x", 100001, token["epoch"])))
        self.refuse_next_inserts(5)
        r = self.on_store("timestamp", "-p", "y", frozen=False)
        self.assertEqual((r.status, r.out, r.err.decode()),
                         (1, b"", f"Error: store '{printed(self.db)}': could not serialize access due to concurrent "
                                  "update; gave up after 5 attempts, each lost a serialisation conflict\n"))
        self.assertEqual(psql(self.db, "SELECT serial FROM tokens"), [["100001"]])

    def test_bridge_withdraws_every_answer_of_a_batch_whose_transaction_was_lost(self):
        self.ok("sign", "-d", "x")
        self.refuse_next_inserts(2, first=2)
        batch = b"".join(bridge_line(i, "timestamp", f"p{i}") for i in range(3))
        r = self.on_store("mcp", stdin=batch + b'{"jsonrpc":"2.0","id":"p","method":"ping"}\n')
        self.assertEqual((r.status, without_key_warnings(r.err)), (0, b""))
        answers = [json.loads(line) for line in r.out.splitlines()[1:]]
        refusal = (f"Internal error: store '{printed(self.db)}': could not serialize access due to concurrent update")
        self.assertEqual([a.get("error") for a in answers],
                         [{"code": -32603, "message": refusal}] * 3 + [None])
        self.assertEqual([a["id"] for a in answers], [0, 1, 2, "p"])
        self.assertEqual(psql(self.db, "SELECT count(*) FROM tokens"), [["0"]])
        token = json.loads(self.on_store("mcp", stdin=bridge_line(9, "timestamp", "after")).out.splitlines()[1])
        self.assertEqual(token["result"]["serial"], 100001)

    def test_bridge_answers_a_refused_write_with_its_reason_and_goes_on(self):
        self.ok("timestamp", "-p", "x")
        psql(self.db, "REVOKE INSERT ON seals FROM notary")
        batch = bridge_line(0, "timestamp", "a") + bridge_line(1, "sign", "b") + bridge_line(2, "timestamp", "c")
        r = self.on_store("mcp", stdin=batch)
        self.assertEqual((r.status, without_key_warnings(r.err)), (0, b""))
        answers = [json.loads(line) for line in r.out.splitlines()[1:]]
        refusal = f"Internal error: store '{printed(self.db)}': permission denied for table seals"
        # The batch's transaction ended at the refusal: the token before it is
        # not kept either, and is not answered as if it were.
        self.assertEqual([a.get("error") for a in answers], [{"code": -32603, "message": refusal}] * 3)
        self.assertEqual(psql(self.db, "SELECT serial FROM tokens"), [["100001"]])
        psql(self.db, "GRANT INSERT ON seals TO notary")
        token = json.loads(self.on_store("mcp", stdin=bridge_line(9, "timestamp", "after")).out.splitlines()[1])
        self.assertEqual(token["result"]["serial"], 100002)


class StoreCopy(ServerTest):
    def fill(self, store):
        """Records of every kind; the printed tokens and the ledger's root."""
        tokens = [self.ok("timestamp", "--json", "-p", f"t{i}", store=store) for i in range(3)]
        self.ok("sign", "-d", "s", store=store)
        self.ok("bundle", "-p", "b", store=store)
        self.ok("multisig-propose", "-i", "P", "-t", "T", store=store)
        for officer in ("Director_A", "Director_B", "Director_C"):
            self.ok("multisig-approve", "-i", "P", "-o", officer, store=store)
        self.ok("multisig-propose", "-i", "Q", "-t", "Pending", store=store)
        self.ok("multisig-approve", "-i", "Q", "-o", "Director_E", store=store)
        for i in range(4):
            self.ok("audit-log", "-a", f"ACC_{i}", store=store)
        return tokens, self.ok("audit-verify", store=store)

    def copy(self, source, target):
        return self.run_checked(["store-copy", "--from", source, "--to", target], frozen=True)

    def test_a_file_store_moves_to_the_server_and_back_unchanged(self):
        sqlite = self.path("first.db")
        tokens, chain = self.fill(sqlite)
        r = self.copy(sqlite, self.store)
        counts = "4 tokens, 2 seals, 2 proposals with 4 approvals, 4 ledger entries"
        self.assertEqual((r.status, r.text, r.err), (0, f"Copied from '{sqlite}' to '{printed(self.db)}': {counts}\n", b""))
        back = self.path("back.db")
        r = self.copy(self.store, back)
        self.assertEqual((r.status, r.text, r.err), (0, f"Copied from '{printed(self.db)}' to '{back}': {counts}\n", b""))
        for store in (self.store, back):
            with self.subTest(store=store):
                self.assertEqual(self.ok("audit-verify", store=store), chain)
                self.assertEqual(self.ok("multisig-status", "-i", "Q", store=store),
                                 proposal_status("Q", "Pending", 100000000, ["Director_E"]))
                self.assertIn(" Status: EXECUTED\n", self.ok("multisig-status", "-i", "P", store=store))
                record = self.path("t1.json", tokens[1].encode())
                self.assertEqual(self.on_store("verify", "--record", record, "-d", "t1", store=store).text,
                                 "Verification: OK\n")
                self.assertIn(" Serial Number: 100005\n", self.ok("timestamp", "-p", "x", store=store))

    def test_a_tampered_source_or_a_target_holding_records_is_refused_and_nothing_is_copied(self):
        sqlite = self.path("source.db")
        self.fill(sqlite)
        self.fill(self.store)
        empty_file = self.path("empty.db")
        cases = [
            ("file", "UPDATE tokens SET epoch = epoch + 1 WHERE serial = 100002",
             "the stored token 100002 fails its signature check"),
            ("server", "UPDATE seals SET signed_at = 7 WHERE document_hash = '" + oracle.hexsha(b"s") + "'",
             "the stored seal " + oracle.seal(b"s", T)[2] + " fails its signature check"),
            ("server", "UPDATE ledger SET account = 'X' WHERE sequence = 2",
             "the audit chain is broken at entry 2: hash does not match the entry's contents"),
            ("file", "UPDATE approvals SET officer = 'Director_D' WHERE officer = 'Director_B'",
             "the approval of Director_D on proposal P does not match its digest"),
            ("server", "UPDATE proposals SET executed = false WHERE id = 'P'",
             "proposal P was edited: it is marked pending with 3 approvals"),
            ("file", "UPDATE proposals SET required_approvals = 1 WHERE id = 'Q'",
             "proposal Q was edited: its threshold is not the board's"),
        ]
        for source, edit, fault in cases:
            with self.subTest(edit=edit):
                if source == "file":
                    origin = self.path(f"edited-{len(os.listdir(self.dir.name))}.db")
                    self.fill(origin)
                    subprocess.run(["sqlite3", origin, edit], check=True)
                    target, named = location(self.database()), origin
                else:
                    db = self.database()
                    origin = location(db)
                    self.fill(origin)
                    psql(db, edit)
                    target, named = empty_file, printed(db)
                r = self.copy(origin, target)
                self.assertEqual((r.status, r.out, r.err.decode()),
                                 (1, b"", f"Error: store '{named}': {fault}; nothing was copied\n"))
                self.assertIn(" Serial Number: 100001\n", self.ok("timestamp", "-p", "x", store=target), "the target was written")
                if target == empty_file:
                    os.remove(empty_file)
        for source, target, named in ((sqlite, self.store, printed(self.db)), (self.store, sqlite, sqlite)):
            with self.subTest(target=named):
                r = self.copy(source, target)
                self.assertEqual((r.status, r.out, r.err.decode()), (1, b"", f"Error: store '{named}': already holds "
                                                                         "records; store-copy fills only an empty store\n"))


class SerialsAndTimesOnAServer(SerialsAndTimes, ServerTest):
    # As version 1 made it: no standard tokens, no token counter, no log.
    DOWNGRADE = ("DROP TABLE standard_tokens, token_counter, log_state, log_hashes, log_checkpoints;" +
                 "".join(f" ALTER TABLE {table} DROP COLUMN leaf;"
                         for table in ("tokens", "seals", "proposals", "approvals", "ledger")) +
                 " ALTER TABLE proposals DROP COLUMN executed_leaf; UPDATE evidence_store SET version = 1")
    VERSION = "SELECT version FROM evidence_store"

    def fresh_store(self):
        self.db = self.database()
        self.store = location(self.db)
        return self.store

    def edit(self, statements):
        psql(self.db, statements)

    def rows(self, query):
        return psql(self.db, query)

    def contents(self):
        return contents(self.db) + psql(self.db, "SELECT last_serial, newest_serial, newest_time_ms FROM token_counter")

    def printed_name(self, store):
        return printed(store.rsplit("dbname=", 1)[1])


if __name__ == "__main__":
    unittest.main()
