"""Serials and times a store can be trusted with, checked the same way on a
store file and on a server: a deleted token row never frees its serial, a
clock set back issues and keeps nothing, a version 1 store is upgraded, and
store-copy carries the last serial and the newest time over, into a store
that holds no record of any kind.

Mixed into a StoreTest whose class says how to reach its kind of store
(fresh_store, edit, rows, contents, printed_name, DOWNGRADE, VERSION)."""
import os

from harness import run
from pki import Pki
from reports import verification_failed

# 90 s before the frozen time of every clock-dependent test.
EARLIER = "2025-12-31 23:58:30"


class SerialsAndTimes:
    def behind(self, args, message):
        """Checks a run at EARLIER that must fail with `Error: message`, keeping nothing."""
        before = self.contents()
        r = self.on_store(*args, frozen=EARLIER)
        self.assertEqual((r.status, r.out, r.err.decode()), (1, b"", f"Error: {message}\n"), args)
        self.assertEqual(self.contents(), before, "a refused run changed the store")

    def copy(self, source, target):
        return self.checked(run(["store-copy", "--from", source, "--to", target], frozen=True))

    def test_a_deleted_newest_token_row_never_frees_its_serial(self):
        cases = [  # what issues after the deletion, and the line of its report naming the serial
            (["timestamp", "-p", "next"], " Serial Number: 100003\n"),
            (["bundle", "-p", "next"], " TSA Serial: 100003\n"),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                self.fresh_store()
                self.ok("timestamp", "-p", "a")
                record = self.record("timestamp", "b", self.store)
                self.edit("DELETE FROM tokens WHERE serial = 100002")
                self.assertIn(line, self.ok(*args))
                self.assertEqual(self.verify(record, "b"), (3, verification_failed("not issued by this store")))
                self.assertEqual(self.rows("SELECT serial FROM tokens ORDER BY serial"), [["100001"], ["100003"]])

    def test_a_clock_set_back_issues_and_keeps_nothing_and_the_right_time_continues(self):
        cases = [  # the run, the newest record it is behind, the next run's line at the right time
            (["timestamp", "-p", "x"], "token (serial 100001)", " Serial Number: 100002\n"),
            (["bundle", "-p", "x"], "token (serial 100001)", " TSA Serial: 100002\n"),
            (["audit-log", "-a", "ACC"], "entry (sequence 1)", " Sequence: 2\n"),
        ]
        for args, newest, line in cases:
            with self.subTest(args=args):
                self.fresh_store()
                self.ok(*args)
                self.behind(args, f"the clock is 90 s behind the newest {newest}")
                self.assertIn(line, self.ok(*args))

    def test_each_kind_is_held_back_by_its_own_newest_record_only(self):
        self.fresh_store()
        self.ok("audit-log", "-a", "ACC")
        self.assertIn(" Serial Number: 100001\n", self.ok("timestamp", "-p", "x", frozen=EARLIER))
        self.ok("sign", "-d", "a seal carries no serial", frozen=EARLIER)
        self.behind(["audit-log", "-a", "ACC"], "the clock is 90 s behind the newest entry (sequence 1)")
        self.assertIn(" TSA Serial: 100002\n", self.ok("bundle", "-p", "x"))
        self.behind(["timestamp", "-p", "x"], "the clock is 90 s behind the newest token (serial 100002)")

    def test_a_version_1_store_is_upgraded_and_continues_from_its_largest_serial(self):
        self.fresh_store()
        self.ok("timestamp", "-p", "a")
        self.ok("timestamp", "-p", "b")
        self.ok("audit-log", "-a", "ACC")
        # As version 1 made it: without the token counter nor standard tokens.
        self.edit(self.DOWNGRADE)
        self.assertEqual(self.rows(self.VERSION), [["1"]])
        # Opening upgrades it; the run set back keeps no token.
        r = self.on_store("timestamp", "-p", "x", frozen=EARLIER)
        self.assertEqual((r.status, r.out, r.err.decode()),
                         (1, b"", "Error: the clock is 90 s behind the newest token (serial 100002)\n"))
        self.assertEqual(self.rows(self.VERSION), [["3"]])
        self.assertEqual(self.rows("SELECT serial FROM tokens ORDER BY serial"), [["100001"], ["100002"]])
        self.assertIn(" Serial Number: 100003\n", self.ok("timestamp", "-p", "x"))
        self.assertIn(" Sequence: 2\n", self.ok("audit-log", "-a", "ACC"))

    def test_store_copy_carries_the_last_serial_and_the_newest_time(self):
        source = self.fresh_store()
        self.ok("timestamp", "-p", "a")
        self.ok("timestamp", "-p", "b")
        # Serials the source issued beyond its rows are never issued again.
        self.edit("UPDATE token_counter SET last_serial = 100007")
        target = self.fresh_store()
        r = self.copy(source, target)
        self.assertEqual((r.status, r.err), (0, b""))
        self.assertTrue(r.text.endswith(": 2 tokens, 0 seals, 0 proposals with 0 approvals, 0 ledger entries\n"), r.text)
        self.behind(["timestamp", "-p", "x"], "the clock is 90 s behind the newest token (serial 100002)")
        self.assertIn(" Serial Number: 100008\n", self.ok("timestamp", "-p", "x"))

    def test_store_copy_refuses_a_source_whose_token_row_was_deleted(self):
        source = self.fresh_store()
        self.ok("timestamp", "-p", "a")
        self.ok("timestamp", "-p", "b")
        self.edit("DELETE FROM tokens WHERE serial = 100002")
        target = self.fresh_store()
        r = self.copy(source, target)
        self.assertEqual((r.status, r.out, r.err.decode()),
                         (1, b"", f"Error: store '{self.printed_name(source)}': its log is broken at leaf 1: no record "
                                  "holds it: a row was deleted; nothing was copied\n"))

    def test_store_copy_refuses_a_source_whose_counter_is_below_a_serial_it_holds(self):
        source = self.fresh_store()
        self.ok("timestamp", "-p", "a")
        self.ok("timestamp", "-p", "b")
        self.edit("UPDATE token_counter SET last_serial = 100001")
        target = self.fresh_store()
        r = self.copy(source, target)
        self.assertEqual((r.status, r.out, r.err.decode()),
                         (1, b"", f"Error: store '{self.printed_name(source)}': its last serial issued (100001) is below "
                                  "its token 100002; the store was damaged; nothing was copied\n"))
        self.assertIn(" Serial Number: 100001\n", self.ok("timestamp", "-p", "x"), "the target was written")

    def test_store_copy_refuses_a_target_holding_records_of_only_one_kind(self):
        source = self.fresh_store()
        self.ok("timestamp", "-p", "a")
        self.ok("audit-log", "-a", "ACC")
        folder = self.path("pki")
        os.mkdir(folder)
        key, chain = Pki(folder).tsa()
        tables = ("tokens", "seals", "proposals", "ledger", "standard_tokens")
        cases = [  # the table of the one kind of record, the run that makes one
            ("seals", ["sign", "-d", "s"]),
            ("tokens", ["timestamp", "-p", "t"]),
            ("proposals", ["multisig-propose", "-i", "P", "-t", "T"]),
            ("ledger", ["audit-log", "-a", "ACC"]),
            ("standard_tokens", ["timestamp", "-p", "r", "--rfc3161", "-o", os.path.join(folder, "reply.tsr"),
                                 "--tsa-key", key, "--tsa-cert", chain]),
        ]
        for table, args in cases:
            with self.subTest(table=table):
                target = self.fresh_store()
                # Now, not at the frozen time: the authority's certificate is new.
                self.ok(*args, frozen=False)
                self.assertEqual([self.rows(f"SELECT count(*) FROM {t}") for t in tables],
                                 [[["1" if t == table else "0"]] for t in tables])
                before = self.contents()
                r = self.copy(source, target)
                self.assertEqual((r.status, r.out, r.err.decode()),
                                 (1, b"", f"Error: store '{self.printed_name(target)}': already holds records; "
                                          "store-copy fills only an empty store\n"))
                self.assertEqual(self.contents(), before, "the target was written")
