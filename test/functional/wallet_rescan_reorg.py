#!/usr/bin/env python3
"""Rescans that overlap a reorganisation, end to end. A wallet transaction T is confirmed in block A at position 1
while a competing block B at the same height holds it at position 2; one client flips the tip (invalidateblock and
reconsiderblock of whatever is the tip) while two clients loop a rescan starting below the fork: rescanblockchain,
then importdescriptors with timestamp 0 into a watch-only wallet. The daemon stays up, no answer speaks of corrupted
data (a scan cut short by the flips says so in its own words), and once the tip settles each wallet holds T in the
active block that contains it and its trusted balance is the sum of its unspent outputs. On a pruning node, a
rescanblockchain from 0 that has blocks pruned under it answers that reason."""

import os
import re
import threading
import time

from framework.rpc import PathClient, RPCError, node_rpc
from framework.test_framework import OrrindelTestCase, main
from framework.util import wait_until
from framework.wallet import MiniWallet

OVERLAP_SECONDS = 30
REORG_STOP = re.compile(r"Rescan stopped at height (\d+): block ([0-9a-f]{64}) left the active chain during the "
                        r"scan; run it again")
PRUNED_STOP = re.compile(r"Rescan failed at height (\d+): block data not available \(pruned\)")
BUSY = "Wallet is currently rescanning. Abort existing rescan or wait."


class Loop:
    """Runs step(rpc) on a thread of its own, over a connection of its own, until told to stop. The messages of
    the RPC errors it met are kept; any other failure (the daemon gone) ends the loop and is kept too."""

    def __init__(self, test, node, step):
        self.rpc = node_rpc(node)
        test.addCleanup(self.rpc.close)
        self.step = step
        self.errors = []
        self.calls = 0
        self.failure = None
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping.is_set():
            try:
                self.step(self.rpc)
                self.calls += 1
            except RPCError as error:
                self.calls += 1
                self.errors.append(error.error["message"] if isinstance(error.error, dict) else str(error.error))
            except Exception as error:  # the connection failed: the daemon is gone
                self.failure = error
                return

    def stop(self):
        self.stopping.set()
        self.thread.join(120)


class WalletRescanReorgTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.skip_unless_wallet()

    def start(self, extra_args=()):
        self.node = self.add_node()
        self.node.start(list(extra_args))
        self.rpc = self.rpc_of(self.node)

    def wallet(self, name):
        return PathClient(self.rpc, f"/wallet/{name}")

    def competing_blocks(self):
        """Wallet "a" pays itself T; blocks A ([coinbase, T]) and B ([coinbase, X, T]) on the same parent, A first
        and so active. (T's txid, parent height, A's hash, B's hash)."""
        mini = MiniWallet(self.rpc)
        mini.mine(1)
        self.assertEqual(self.rpc.call("createwallet", "a"), {"name": "a"})
        a = self.wallet("a")
        self.rpc.call("generatetoaddress", 101, a.call("getnewaddress"))
        txid = a.call("sendtoaddress", a.call("getnewaddress"), 3)
        coin = mini.mature_coins(self.rpc.call("getblockcount") + 1)[0]
        other = mini.spend([coin])
        parent_height = self.rpc.call("getblockcount")
        payout = a.call("getnewaddress")
        block_a = self.rpc.call("generateblock", payout, [txid], False)
        block_b = self.rpc.call("generateblock", payout, [other.hex(), txid], False)
        self.assertIsNone(self.rpc.call("submitblock", block_a["hex"]))
        # Stored but not made active: the first of two equal chains stays.
        self.assertEqual(self.rpc.call("submitblock", block_b["hex"]), "inconclusive")
        self.assertEqual(self.rpc.call("getbestblockhash"), block_a["hash"])
        self.assertEqual(self.rpc.call("getblock", block_b["hash"])["tx"][2], txid)
        return txid, parent_height, block_a["hash"], block_b["hash"]

    def overlap(self, rescan_steps, forks):
        """Two clients loop each of rescan_steps while another flips the tip, for OVERLAP_SECONDS; then the tip
        settles on one of the forks. The error messages of each step's clients."""
        def flip(rpc):
            tip = rpc.call("getbestblockhash")
            rpc.call("invalidateblock", tip)
            rpc.call("reconsiderblock", tip)

        flipper = Loop(self, self.node, flip)
        scanners = [[Loop(self, self.node, step), Loop(self, self.node, step)] for step in rescan_steps]
        time.sleep(OVERLAP_SECONDS)
        loops = [flipper] + [loop for pair in scanners for loop in pair]
        for loop in loops:
            loop.stop()
        for loop in loops:
            self.assertIsNone(loop.failure, "a client lost the daemon")
        self.assertIsNone(self.node.process.poll(), "the daemon exited")
        self.assertGreater(flipper.calls, 2)
        for fork in forks:
            self.rpc.call("reconsiderblock", fork)
        self.assertIn(self.rpc.call("getbestblockhash"), forks)
        errors = []
        for pair in scanners:
            self.assertGreater(pair[0].calls + pair[1].calls, 2)
            errors.append(pair[0].errors + pair[1].errors)
        return errors

    def assert_settled(self, wallet, txid):
        """The wallet has caught up with the settled tip: T's block is the active block holding it, and trusted
        equals the sum of listunspent."""
        tip = self.rpc.call("getbestblockhash")
        wait_until(lambda: wallet.call("getwalletinfo")["lastprocessedblock"]["hash"] == tip, timeout=30,
                   what="the wallet to reach the tip")
        record = wallet.call("gettransaction", txid, True)
        self.assertEqual(record["confirmations"], 1, record)
        self.assertEqual(record["blockhash"], tip)
        block = self.rpc.call("getblock", tip)
        self.assertEqual(block["tx"].index(txid), record["blockindex"])
        balances = wallet.call("getbalances")["mine"]
        unspent = wallet.call("listunspent", 0)
        self.assertAlmostEqual(balances["trusted"], sum(u["amount"] for u in unspent), places=8)

    def test_overlapping_rescans_and_imports(self):
        self.start()
        txid, parent_height, block_a, block_b = self.competing_blocks()
        a = self.wallet("a")
        # Beside them the rescan of an import: a watch-only wallet of T's recipient, imported from time 0.
        recipient = [d["address"] for d in a.call("gettransaction", txid)["details"] if d["category"] == "receive"][0]
        self.rpc.call("createwallet", "w", True, True)
        w = self.wallet("w")
        checksum = self.rpc.call("getdescriptorinfo", f"addr({recipient})")["checksum"]
        request = [{"desc": f"addr({recipient})#{checksum}", "timestamp": 0}]

        def import_step(rpc):
            for result in rpc.call("importdescriptors", request, path="/wallet/w"):
                if not result["success"]:
                    raise RPCError(result["error"], 200)

        def rescan_step(rpc):
            rpc.call("rescanblockchain", parent_height, path="/wallet/a")

        rescan_errors, import_errors = self.overlap((rescan_step, import_step), (block_a, block_b))
        for message in rescan_errors + import_errors:
            self.assertNotIn("corrupted", message.lower())
            self.assertTrue(message == BUSY or REORG_STOP.fullmatch(message), message)
            match = REORG_STOP.fullmatch(message)
            if match:
                self.assertIn(match.group(2), (block_a, block_b))
                self.assertEqual(int(match.group(1)), parent_height + 1)
        self.assert_settled(a, txid)
        self.assert_settled(w, txid)

    def test_pruned_under_the_scan(self):
        self.start(["-prune=1", "-fastprune"])
        self.assertEqual(self.rpc.call("createwallet", "a"), {"name": "a"})
        a = self.wallet("a")
        address = a.call("getnewaddress")
        for _ in range(7):
            self.rpc.call("generatetoaddress", 100, address)
        height = self.rpc.call("getblockcount")
        outcome = {}

        def rescan():
            rpc = node_rpc(self.node)
            try:
                outcome["result"] = rpc.call("rescanblockchain", 0, path="/wallet/a")
            except RPCError as error:
                outcome["error"] = error.error
            finally:
                rpc.close()

        since = len(self.node.read_debug_log())
        scanner = threading.Thread(target=rescan, daemon=True)
        scanner.start()
        self.node.wait_for_log("Rescan started from block", since=since)
        self.assertGreater(self.rpc.call("pruneblockchain", height - 300), 0)
        scanner.join(120)
        self.assertIn("error", outcome, "the scan ran past the pruned blocks before they went")
        self.assertEqual(outcome["error"]["code"], -1)
        match = PRUNED_STOP.fullmatch(outcome["error"]["message"])
        self.assertIsNotNone(match, outcome["error"]["message"])
        self.assertLessEqual(int(match.group(1)), height - 300)
        # The node serves on, and a scan of what is left succeeds.
        pruned = self.rpc.call("getblockchaininfo")["pruneheight"]
        self.assertEqual(a.call("rescanblockchain", pruned + 1)["stop_height"], height)


if __name__ == "__main__":
    main()
