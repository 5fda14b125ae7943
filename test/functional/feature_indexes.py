#!/usr/bin/env python3
"""The transaction and coin statistics indexes end to end: a node that catches its indexes up with an existing
chain, stopped by SIGTERM and by kill -9 while they sync, resumes and ends synced at the tip; gettxoutsetinfo's
MuHash agrees with and without the index, answers for past blocks with "block_info" only with the index, and the
index rebuilt from scratch gives the same statistics at every height; an index that needs pruned block data stops
start-up with the option that turns it off."""

import os
import shutil
import signal

from framework.rpc import node_rpc
from framework.test_framework import OrrindelTestCase, main
from framework.util import wait_until
from framework.wallet import MiniWallet

NO_MAPPING = ["-natpmp=0", "-upnp=0"]
INDEXES = ["-txindex", "-coinstatsindex"]
SYNC_LINE = "Syncing coinstatsindex with block chain from height"


def without_disk_size(stats):
    """The statistics of a walk but the database's size estimate, which compactions change."""
    return {k: v for k, v in stats.items() if k != "disk_size"}


class IndexesTest(OrrindelTestCase):
    def start(self, node, extra_args=(), since=0):
        node.start(NO_MAPPING + list(extra_args))
        node.wait_started(since=since)
        rpc = node_rpc(node)
        self.addCleanup(rpc.close)
        return rpc

    def build_chain(self, rpc, length):
        """Mature coinbases, two blocks with spends, then plain blocks up to length."""
        wallet = MiniWallet(rpc)
        wallet.mine(101)
        for _ in range(2):
            spend = wallet.spend(wallet.mature_coins(rpc.call("getblockcount") + 1)[:2])
            wallet.mine(1, [spend])
        rpc.call("generatetoaddress", length - rpc.call("getblockcount"), wallet.address)

    def wait_synced(self, rpc, height):
        def synced():
            info = rpc.call("getindexinfo")
            return all(info.get(name) == {"synced": True, "best_block_height": height}
                       for name in ("txindex", "coinstatsindex"))
        wait_until(synced, timeout=240, what="indexes synced")

    def stats_by_height(self, rpc, heights):
        return {h: rpc.call("gettxoutsetinfo", "muhash", h) for h in heights}

    def test_stops_mid_sync_then_queries(self):
        node = self.add_node()
        rpc = self.start(node)
        self.build_chain(rpc, 1200)
        tip = rpc.call("getblockcount")
        walk = rpc.call("gettxoutsetinfo", "muhash")
        rpc.close()
        node.stop()

        # SIGTERM while the indexes catch up: the sync thread commits and ends; shutdown completes.
        for sig in (signal.SIGTERM, signal.SIGKILL):
            since = len(node.read_debug_log())
            node.start(NO_MAPPING + INDEXES)
            node.wait_for_log(SYNC_LINE, since=since)
            status = node.stop(sig=sig)
            self.assertEqual(status, 0 if sig == signal.SIGTERM else -signal.SIGKILL)
        log = node.read_debug_log()
        self.assertIn("Shutdown: done", log)

        since = len(log)
        rpc = self.start(node, INDEXES, since=since)
        self.wait_synced(rpc, tip)
        self.assertEqual(rpc.call("getindexinfo", "txindex"), {"txindex": {"synced": True, "best_block_height": tip}})
        self.assertEqual(rpc.call("getindexinfo", "basic block filter index"), {})

        # The same set, walked and read from the index.
        indexed = rpc.call("gettxoutsetinfo", "muhash")
        for key in ("height", "bestblock", "txouts", "bogosize", "muhash", "total_amount"):
            self.assertEqual(indexed[key], walk[key], key)
        self.assertNotIn("transactions", indexed)
        self.assertEqual(without_disk_size(rpc.call("gettxoutsetinfo", "muhash", None, False)),
                         without_disk_size(walk))
        self.assertIn("transactions", rpc.call("gettxoutsetinfo"))

        at3 = rpc.call("gettxoutsetinfo", "muhash", 3)
        self.assertEqual(at3["height"], 3)
        self.assertEqual(at3["block_info"], {
            "prevout_spent": 0, "coinbase": 50, "new_outputs_ex_coinbase": 0, "unspendable": 0,
            "unspendables": {"genesis_block": 0, "bip30": 0, "scripts": 0, "unclaimed_rewards": 0}})
        self.assertEqual(rpc.call("gettxoutsetinfo", "none", rpc.call("getblockhash", 3)),
                         {k: v for k, v in at3.items() if k != "muhash"})
        genesis = rpc.call("gettxoutsetinfo", "muhash", 0)
        self.assertEqual(genesis["total_unspendable_amount"], 50)
        self.assertEqual(genesis["block_info"]["unspendables"]["genesis_block"], 50)
        # A block with a spend: what it spent, and the fee its coinbase left unclaimed.
        spent = rpc.call("gettxoutsetinfo", "muhash", 102)["block_info"]
        self.assertEqual(spent["prevout_spent"], 100)
        self.assertEqual(spent["unspendables"]["unclaimed_rewards"], 0.0001)
        self.assertEqual(spent["unspendable"], 0.0001)

        for args, code, message in [
                (["hash_serialized_3", 3], -8, "hash_serialized_3 hash type cannot be queried for a specific block"),
                (["muhash", 3, False], -8, "Cannot set use_index to false when querying for a specific block"),
                (["muhash", -1], -8, "Target block height -1 is negative"),
                (["muhash", tip + 1], -8, f"Target block height {tip + 1} after current tip {tip}"),
                (["muhash", "00" * 32], -5, "Block not found"),
                (["sha256"], -8, "'sha256' is not a valid hash_type")]:
            self.assert_rpc_error(code, message, "gettxoutsetinfo", *args, rpc=rpc)

        # Rebuilt from nothing, the index holds the same statistics at every height.
        heights = list(range(0, tip + 1, 97)) + [101, 102, 103, tip]
        before = self.stats_by_height(rpc, heights)
        rpc.close()
        node.stop()
        shutil.rmtree(os.path.join(node.chain_dir, "indexes"))
        rpc = self.start(node, INDEXES, since=len(node.read_debug_log()))
        self.wait_synced(rpc, tip)
        self.assertEqual(self.stats_by_height(rpc, heights), before)

        # Without the index a past block cannot be asked for; the node keeps serving.
        rpc.close()
        node.stop()
        rpc = self.start(node, since=len(node.read_debug_log()))
        self.assertEqual(rpc.call("getindexinfo"), {})
        self.assert_rpc_error(-8, "Querying specific block heights requires coinstatsindex", "gettxoutsetinfo",
                              "muhash", 3, rpc=rpc)
        self.assertEqual(without_disk_size(rpc.call("gettxoutsetinfo", "muhash")), without_disk_size(walk))

    def test_index_needing_pruned_data_stops_startup(self):
        node = self.add_node()
        rpc = self.start(node, ["-prune=1", "-fastprune"])
        self.build_chain(rpc, 700)
        self.assertGreater(rpc.call("pruneblockchain", 300), 0)
        rpc.close()
        node.stop()

        node.start(NO_MAPPING + ["-prune=1", "-fastprune", "-coinstatsindex"])
        status = node.process.wait(timeout=120)
        node.stop()
        self.assertEqual(status, 1)
        self.assertIn('Error: Index "coinstatsindex" needs block data that has been pruned.\nRestart with -reindex '
                      'to rebuild (re-downloading the entire blockchain), or set -coinstatsindex=0 to disable.',
                      node.read_stderr())


if __name__ == "__main__":
    main()
