#!/usr/bin/env python3
"""A rescan's hold through a rebuilding start, end to end. Two wallets restored with a timestamp of now over a chain
whose every payment to them is 30 days older look for their payments with "rescanblockchain 0": one is killed, one
stopped by "stop", before the scan reaches them. Each kind of start then loads both at start-up: a plain one, a
-reindex-chainstate, a -reindex, and a -reindex that turns pruning on (-prune=550 -fastprune; the chain was built
with small block files and no pruning, and is pruned above the hold after the rebuild). A rebuild loads the wallets
while the node's chain is below their hold, and its blocks are older than their birth time: every payment is still
found, at that start and at the next plain one, with -checkblockindex=1, and the holds are gone. So it is when a
rebuild is killed before it reaches the held block (while its import waits) or after (the wallets' block handler
paused past block 144, where it stores its best block), then started plainly: that start goes on with the rebuild,
scans in full only from the block after the one the wallets' file names, and finds every payment, and so does the
start after it."""

import os
import re
import shutil
import time

from framework.rpc import PathClient, RPCError
from framework.test_framework import main
from framework.util import copy_stopped_datadir, wait_until
from framework.wallet_rpc import restore_requests
from wallet_rescan import PAUSE, PAUSED_AT_1, BackgroundCall, WalletDirTestCase
from wallet_rescan_hold import hold_marks

# The clock of the old blocks lies this far back: far below a birth time of now less the margins.
OLD = 30 * 24 * 3600
# Old blocks, each paying the reference wallet: enough for the first small block files (-fastprune) to lie below the
# 288 blocks that pruning keeps.
OLD_BLOCKS = 560
# Blocks of now that end the chain: enough for the median time of the tip's last 11 blocks, which an import's "now"
# stands for, to be of now too.
RECENT = 6
TIP = OLD_BLOCKS + RECENT
INTERRUPTED = "Rescan interrupted by shutdown at height 1; the wallet scans the rest when it is next loaded"
IMPORT_LATE = "Test: the block import begins 3 seconds late"
SYNC_PAUSED = "Test: the wallet's block handler pauses before block 145"
HELD = ("killed", "stopped")
REACHED = re.compile(r"\[(\w+)\] The node's chain reached block (\w+), which the scan's hold names: every block from "
                     r"height (\d+) on is scanned")
BASE = ["-fastprune", "-checkblockindex=1"]
PRUNE = ["-prune=550"]


class Case:
    """A node on copies of the held node's data and wallet directories."""

    def __init__(self, node, walletdir):
        self.node = node
        self.walletdir = walletdir

    def args(self, extra, wallets=HELD):
        return [f"-walletdir={self.walletdir}", "-rpcdoccheck=1", *BASE, *[f"-wallet={name}" for name in wallets],
                *extra]


class WalletRescanHoldRebuildTest(WalletDirTestCase):
    def wallet(self, rpc, name):
        return PathClient(rpc, f"/wallet/{name}")

    def paused_scan(self, method, *params, path="/"):
        """The call run in the background, once its scan pauses before block 1."""
        call = BackgroundCall(self, self.node, path, method, *params)
        self.node.wait_for_log(PAUSED_AT_1, since=call.log_start)
        return call

    def build_held_wallets(self):
        """The test's node with the reference wallet's chain and the two restored wallets' holds, stopped; what the
        reference wallet holds."""
        since = len(self.node.read_debug_log())
        self.node.start(self.args + BASE + [PAUSE])
        rpc = self.rpc_of(self.node, since=since)
        now = int(time.time())
        rpc.call("setmocktime", now - OLD)
        rpc.call("createwallet", "reference")
        reference = self.wallet(rpc, "reference")
        paid = reference.call("getnewaddress")
        rpc.call("generatetoaddress", OLD_BLOCKS, paid)
        rpc.call("setmocktime", now)
        rpc.call("generatetoaddress", RECENT, paid)
        expected = self.state(reference)
        self.assertEqual(len(expected["txids"]), TIP)

        # The restores find only the payments of their birth time.
        requests = restore_requests(reference, "now")
        for name in HELD:
            rpc.call("createwallet", name, False, True)
            self.assertTrue(all(r["success"] for r in self.wallet(rpc, name).call("importdescriptors", requests)))
            self.assertEqual(len(self.state(self.wallet(rpc, name))["txids"]), RECENT)
        rpc.call("unloadwallet", "stopped")

        # Killed before the scan's second block.
        self.paused_scan("rescanblockchain", 0, path="/wallet/killed")
        self.node.kill()
        # Stopped there by "stop": the answer says the next load scans the rest.
        since = len(self.node.read_debug_log())
        self.node.start(self.args + BASE + [PAUSE])
        rpc = self.rpc_of(self.node, since=since)
        rpc.call("loadwallet", "stopped")
        scan = self.paused_scan("rescanblockchain", 0, path="/wallet/stopped")
        rpc.call("stop")
        with self.assertRaises(RPCError) as ctx:
            scan.result()
        self.assertEqual((ctx.exception.error["code"], ctx.exception.error["message"]), (-1, INTERRUPTED))
        self.assertEqual(self.node.stop(), 0)
        for name in HELD:
            self.assertEqual(len(hold_marks(os.path.join(self.walletdir, name))), 1, name)
        return expected

    def case(self, name):
        datadir = os.path.join(self.tmpdir, name)
        copy_stopped_datadir(self.node.datadir, datadir)
        walletdir = os.path.join(self.tmpdir, f"{name}-wallets")
        shutil.copytree(self.walletdir, walletdir)
        return Case(self.add_node(datadir=datadir), walletdir)

    def start(self, case, extra):
        """The case's node started with the held wallets loaded at start-up; its RPC client once it serves."""
        since = len(case.node.read_debug_log())
        case.node.start(case.args(extra))
        return self.rpc_of(case.node, since=since)

    def wait_synced(self, rpc):
        """Until the node's chain is back at the tip and both held wallets have processed it."""
        def synced():
            if rpc.call("getblockcount") != TIP:
                return False
            return all(self.wallet(rpc, name).call("getwalletinfo")["lastprocessedblock"]["height"] == TIP
                       for name in HELD)
        wait_until(synced, timeout=300, what="the rebuilt chain and the wallets at its tip")

    def assert_every_payment(self, rpc, expected, when):
        for name in HELD:
            with self.subTest(wallet=name, when=when):
                self.assertEqual(self.state(self.wallet(rpc, name)), expected)

    def test_every_kind_of_start_finds_every_payment_of_a_cut_scan(self):
        expected = self.build_held_wallets()
        starts = [
            ("plain", [], []),
            ("reindex-chainstate", ["-reindex-chainstate"], []),
            ("reindex", ["-reindex"], []),
            ("reindex-prune", ["-reindex"] + PRUNE, PRUNE),
        ]
        for label, args, later_args in starts:
            with self.subTest(start=label):
                case = self.case(label)
                rpc = self.start(case, args)
                self.wait_synced(rpc)
                self.assert_every_payment(rpc, expected, "the start")
                if later_args == PRUNE:
                    rpc.call("pruneblockchain", TIP)
                    self.assertGreater(rpc.call("getblockchaininfo")["pruneheight"], 1)
                self.assertEqual(case.node.stop(), 0)
                rpc = self.start(case, later_args)
                self.wait_synced(rpc)
                self.assert_every_payment(rpc, expected, "the next start")
                self.assertEqual(case.node.stop(), 0)
                # The holds ended once the wallets reached the blocks of their birth time.
                for name in HELD:
                    self.assertEqual(hold_marks(os.path.join(case.walletdir, name)), [], name)

    def test_a_rebuild_killed_before_or_after_the_held_block_finds_every_payment_at_the_next_starts(self):
        expected = self.build_held_wallets()
        kills = [
            # The wallets wait for the chain to reach the held block: the import has not begun. The start after the
            # kill goes on with the rebuild; the killed wallet's hold lies below the genesis block, reached at once.
            ("before the held block", ["-reindex", "-test=late_block_import"], IMPORT_LATE, [], {"stopped": 1}),
            # The wallets scanned every block from the held block to 144 and stored where they got: the start after
            # the kill, which goes on with the rebuild, scans from block 145 on, the blocks up to it left to the
            # birth time's rule (but for the blocks that hold the wallets' records).
            ("after the held block", ["-reindex-chainstate", "-test=pause_wallet_block_sync"], SYNC_PAUSED, [],
             {"killed": 145, "stopped": 145}),
            # The same, the rebuild first taken on to block 100 by a start without the wallets: the start after it
            # loads them while the node's chain is below the held block, and its catch-up waits for it.
            ("after the held block, then loaded below it", ["-reindex-chainstate", "-test=pause_wallet_block_sync"],
             SYNC_PAUSED, ["-stopatheight=100"], {"killed": 145, "stopped": 145}),
        ]
        for label, args, line, between, reached in kills:
            with self.subTest(killed=label):
                case = self.case(re.sub(r"\W+", "_", label))
                since = case.node.debug_log_size()
                case.node.start(case.args(args))
                case.node.wait_for_log_after(since, line, timeout=120)
                case.node.kill()
                if between:
                    case.node.start(case.args(between, wallets=()))
                    wait_until(lambda: case.node.process.poll() is not None, timeout=120, what="the stop at height")
                    self.assertEqual(case.node.stop(), 0)
                for when in ("the start after the kill", "the start after that"):
                    since = len(case.node.read_debug_log())
                    rpc = self.start(case, [])
                    self.wait_synced(rpc)
                    self.assert_every_payment(rpc, expected, when)
                    if when == "the start after the kill":
                        found = {name: (block, int(height))
                                 for name, block, height in REACHED.findall(case.node.read_debug_log()[since:])}
                        self.assertEqual(found, {name: (rpc.call("getblockhash", height - 1), height)
                                                 for name, height in reached.items()})
                    self.assertEqual(case.node.stop(), 0)


if __name__ == "__main__":
    main()
