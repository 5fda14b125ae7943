#!/usr/bin/env python3
"""Rescans that overlap a reorganisation, end to end. A wallet transaction T is confirmed in block A at position 1
while a competing block B at the same height holds it at position 2; one client flips the tip (invalidateblock and
reconsiderblock of whatever is the tip) while two clients loop a rescan starting below the fork: rescanblockchain,
then importdescriptors with timestamp 0 into a watch-only wallet. The daemon stays up, no answer speaks of corrupted
data (a scan cut short by the flips says so in its own words), and once the tip settles each wallet holds T in the
active block that contains it and its trusted balance is the sum of its unspent outputs. On a pruning node, a
rescanblockchain from 0 that has blocks pruned under it answers that reason."""

import re
import threading
import time

from framework.rpc import PathClient, RPCError, node_rpc
from framework.test_framework import OrrindelTestCase, main
from framework.tip_flips import Loop, assert_settled, competing_blocks, flip_tip

OVERLAP_SECONDS = 30
REORG_STOP = re.compile(r"Rescan stopped at height (\d+): block ([0-9a-f]{64}) left the active chain during the "
                        r"scan; run it again")
PRUNED_STOP = re.compile(r"Rescan failed at height (\d+): block data not available \(pruned\)")
BUSY = "Wallet is currently rescanning. Abort existing rescan or wait."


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
        """Wallet "a" pays itself T; blocks A and B holding it (see competing_blocks)."""
        self.assertEqual(self.rpc.call("createwallet", "a"), {"name": "a"})
        return competing_blocks(self, self.rpc, self.wallet("a"))

    def overlap(self, rescan_steps, forks):
        """Two clients loop each of rescan_steps while another flips the tip, for OVERLAP_SECONDS; then the tip
        settles on one of the forks. The error messages of each step's clients."""
        flipper = Loop(self, self.node, flip_tip)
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
        assert_settled(self, self.rpc, a, txid)
        assert_settled(self, self.rpc, w, txid)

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

        # The scan reads thousands of blocks a second: the prune must follow its start within milliseconds, and
        # while the prune holds cs_main the scan cannot look up its next block.
        offset = self.node.debug_log_size()
        scanner = threading.Thread(target=rescan, daemon=True)
        scanner.start()
        self.node.wait_for_log_after(offset, "Rescan started from block")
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
