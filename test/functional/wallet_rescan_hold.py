#!/usr/bin/env python3
"""A rescan's hold against the wallet's birth time, end to end. A wallet restored with a timestamp that lies after
its payments (importdescriptors with "now") looks for them with "rescanblockchain 0"; a stop or a kill before the
scan has reached them leaves the next load to scan from where the scan's hold stands, though every block below it
is older than the wallet's birth time: the next load logs "from block 0" and the wallet then holds the balance of
the wallet it was restored from. So does a kill or a stop during that load's own scan (the stopped load answers
that it failed to rescan), and once a load has scanned to the end the file's best block is no hold any more. A wallet that holds no scan's hold and
was unloaded while blocks older than its birth time were mined still starts its load's scan at the first block of
its birth time less 2 hours, and finds what it was paid there."""

import os
import re
import sqlite3
import time

from framework.rpc import RPCError
from framework.test_framework import main
from framework.wallet_rpc import restore_requests
from wallet_rescan import PAUSE, PAUSED_AT_1, BackgroundCall, WalletDirTestCase

# The clock of the old blocks lies this far back: far below a birth time of now less the scans' 2 hours.
OLD = 30 * 24 * 3600
INTERRUPTED = "Rescan interrupted by shutdown at height 1; the wallet scans the rest when it is next loaded"
LOAD_STOPPED = (-4, "Wallet loading failed. Failed to rescan the wallet during initialization")
LOADED_FROM = re.compile(r"\[(\w+)\] Rescanning last \d+ blocks \(from block (\d+)\)")
TIMESTAMP_WINDOW = 7200
# Blocks of now that end the chain: enough for the median time of the tip's last 11 blocks, which an import's "now"
# stands for, to be of now too.
RECENT = 6


def hold_marks(wallet_dir):
    """The records that mark the wallet file's best block as a scan's hold."""
    with sqlite3.connect(f"file:{os.path.join(wallet_dir, 'wallet.dat')}?mode=ro", uri=True) as db:
        return db.execute("SELECT value FROM main WHERE key = ?", (b"\x08scanhold",)).fetchall()


class WalletRescanHoldTest(WalletDirTestCase):
    def start(self, *extra):
        """Starts the node; the length of its log before this start."""
        since = len(self.node.read_debug_log())
        self.node.start(self.args + list(extra))
        self.rpc = self.rpc_of(self.node, since=since)
        return since

    def loads_from(self, since):
        """The first block of each load's scan in the log since the offset, by wallet."""
        return {name: int(height) for name, height in LOADED_FROM.findall(self.node.read_debug_log()[since:])}

    def paused_scan(self, method, *params, path="/"):
        """The call run in the background, once its scan pauses before block 1."""
        call = BackgroundCall(self, self.node, path, method, *params)
        self.node.wait_for_log(PAUSED_AT_1, since=call.log_start)
        return call

    def test_a_hold_is_the_next_loads_start_whatever_the_birth_time_and_no_hold_keeps_the_cut(self):
        now = int(time.time())
        self.start(PAUSE)
        # The reference wallet, made 30 days back and paid by every block of then.
        self.rpc.call("setmocktime", now - OLD)
        self.rpc.call("createwallet", "reference")
        paid = self.wallet("reference").call("getnewaddress")
        self.rpc.call("generatetoaddress", 101, paid)
        # A wallet made now holds no hold; while it is unloaded, blocks of 30 days back are mined, then those of now
        # pay it.
        self.rpc.call("setmocktime", now)
        self.rpc.call("createwallet", "nohold")
        nohold_address = self.wallet("nohold").call("getnewaddress")
        self.rpc.call("unloadwallet", "nohold")
        self.rpc.call("setmocktime", now - OLD + 3600)
        self.rpc.call("generatetoaddress", 5, paid)
        self.rpc.call("setmocktime", now)
        self.rpc.call("generatetoaddress", RECENT, nohold_address)

        # Restores of the reference wallet whose timestamp lies after all its payments.
        requests = restore_requests(self.wallet("reference"), "now")
        for name in ("stopped", "killed"):
            self.rpc.call("createwallet", name, False, True)
            self.assertTrue(all(r["success"] for r in self.wallet(name).call("importdescriptors", requests)))
            self.assertEqual(self.state(self.wallet(name))["txids"], [])
        expected = self.state(self.wallet("reference"))
        self.assertEqual(len(expected["txids"]), 106)

        # Killed before the scan's second block, and killed again during the next load's own scan, which starts
        # from the hold.
        self.paused_scan("rescanblockchain", 0, path="/wallet/killed")
        self.node.kill()
        since = self.start(PAUSE)
        self.paused_scan("loadwallet", "killed")
        self.assertEqual(self.loads_from(since), {"killed": 0})
        self.node.kill()

        # Stopped by "stop" at the same place: the answer says the next load scans the rest. A stop during that
        # load's own scan leaves the load after it to go on from the hold in turn.
        self.start(PAUSE)
        self.rpc.call("loadwallet", "stopped")
        scan = self.paused_scan("rescanblockchain", 0, path="/wallet/stopped")
        self.rpc.call("stop")
        with self.assertRaises(RPCError) as ctx:
            scan.result()
        self.assertEqual((ctx.exception.error["code"], ctx.exception.error["message"]), (-1, INTERRUPTED))
        self.assertEqual(self.node.stop(), 0)
        self.assertEqual(len(hold_marks(os.path.join(self.walletdir, "stopped"))), 1)
        since = self.start(PAUSE)
        load = self.paused_scan("loadwallet", "stopped")
        self.assertEqual(self.loads_from(since), {"stopped": 0})
        self.rpc.call("stop")
        with self.assertRaises(RPCError) as ctx:
            load.result()
        self.assertEqual((ctx.exception.error["code"], ctx.exception.error["message"]), LOAD_STOPPED)
        self.assertEqual(self.node.stop(), 0)

        since = self.start()
        for name in ("reference", "stopped", "killed", "nohold"):
            self.rpc.call("loadwallet", name)
        birth = min(d["timestamp"] for d in self.wallet("nohold").call("listdescriptors")["descriptors"])
        first_of_birth = next(height for height in range(self.rpc.call("getblockcount") + 1)
                              if self.rpc.call("getblockheader", self.rpc.call("getblockhash", height))["time"]
                              >= birth - TIMESTAMP_WINDOW)
        self.assertEqual(first_of_birth, 107)
        loads_from = self.loads_from(since)
        self.assertEqual({name: loads_from.get(name) for name in ("stopped", "killed", "nohold")},
                         {"stopped": 0, "killed": 0, "nohold": first_of_birth})
        for name in ("stopped", "killed"):
            with self.subTest(wallet=name):
                self.assertEqual(self.state(self.wallet(name)), expected)
        nohold = self.state(self.wallet("nohold"))
        self.assertEqual(len(nohold["txids"]), RECENT)
        found = self.rpc.call("scantxoutset", "start", [f"addr({nohold_address})"])["total_amount"]
        self.assertEqual(nohold["balances"]["immature"], found)

        # A load whose scan read to the end drops the mark: the file's best block is no hold any more.
        self.rpc.call("unloadwallet", "stopped")
        self.assertEqual(hold_marks(os.path.join(self.walletdir, "stopped")), [])


if __name__ == "__main__":
    main()
