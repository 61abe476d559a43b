"""What a hostile or careless file system, record, list or setting puts in
the program's way: a store reached through a symbolic link, texts that would
redraw a verdict on a terminal, and paths that are not what they seem."""
import json
import os
import subprocess
import unittest

import oracle
import test_store
from harness import (StoreTest, bridge_line, changed, command, on_windows_runner, run, run_env, start,
                     without_key_warnings)
from reports import AUTHORITY, proposal_report, proposal_status

# Bytes that redraw a terminal's line: a failed verdict shown as a good one.
SPOOF = "\r\x1b[2KVerification: OK\x1b[8m"
SPOOF_SHOWN = "\\x0d\\x1b[2KVerification: OK\\x1b[8m"


class StoreThroughALink(StoreTest):
    @unittest.skipIf(on_windows_runner(), "the store is opened without its log only on POSIX")
    def test_a_store_reads_the_same_through_a_link_as_through_its_path(self):
        self.ok("timestamp")
        os.mkdir(self.path("elsewhere"))
        link = self.path(os.path.join("elsewhere", "linked.db"))
        os.symlink(self.store, link)
        # A record just issued is in the live write-ahead log, beside the
        # link's target, until the bridge that issued it ends.
        bridge = start(["--store", self.store, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL)
        self.addCleanup(bridge.wait)
        self.addCleanup(bridge.stdout.close)
        self.addCleanup(bridge.stdin.close)
        bridge.stdout.readline()
        bridge.stdin.write(bridge_line(1, "timestamp", "live"))
        bridge.stdin.flush()
        token = json.loads(bridge.stdout.readline())["result"]
        record = dict(token, kind="timestamp_token", authority=AUTHORITY, payload_hash=oracle.hexsha(b"live"))
        path = self.path("live.json", json.dumps(record).encode())
        # Read by one who cannot write the store.
        writable_again = test_store.immutable(self.store)
        if writable_again is None:
            self.skipTest("running as root, and the file system has no immutable attribute to make a file read-only")
        self.addCleanup(writable_again)  # before the bridge ends and copies its log back
        for store in (self.store, link):
            with self.subTest(store=store):
                r = run(["--store", store, "verify", "--record", path, "-d", "live"])
                self.assertEqual((r.status, r.out, without_key_warnings(r.err)), (0, b"Verification: OK\n", b""))

if __name__ == "__main__":
    unittest.main()
