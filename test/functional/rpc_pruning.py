#!/usr/bin/env python3
"""Pruning by hand and prune locks end to end, on pruning nodes with small block files (-prune=1 -fastprune: manual
pruning only, prune-after height 100) and on a node that does not prune: the refusals of pruneblockchain and its
clamp near the tip (also on a chain shorter than the blocks always kept), pruning by height and by time, what a
pruned block still answers; setprunelock's set and delete paths and argument errors, a lock keeping blocks through
pruning, and which locks outlive a crash and a restart."""

import signal

from framework.rpc import RPCError, node_rpc
from framework.test_framework import OrrindelTestCase, main
from framework.wallet import MiniWallet

CLAMP_LOG = "Attempt to prune blocks close to the tip.  Retaining the minimum number of blocks."
PRUNED = "Block not available (pruned data)"


class PruningTest(OrrindelTestCase):
    def start(self, node):
        """Starts the node and waits for this start's "Done loading" (a restart finds the last one in the log)."""
        before = len(node.read_debug_log())
        node.start()
        node.wait_started(since=before)
        rpc = node_rpc(node)
        self.addCleanup(rpc.close)
        return rpc

    def assert_rpc_error(self, rpc, code, message, method, *params):
        with self.assertRaises(RPCError) as ctx:
            rpc.call(method, *params)
        self.assertEqual((ctx.exception.error["code"], ctx.exception.error["message"]), (code, message),
                         (method, params))

    def generate_to(self, rpc, height):
        address = MiniWallet(rpc).address
        while rpc.call("getblockcount") < height:
            rpc.call("generatetoaddress", min(100, height - rpc.call("getblockcount")), address)

    def test_a_node_that_does_not_prune(self):
        rpc = self.start(self.add_node(["-rpcdoccheck=1"]))
        self.generate_to(rpc, 5)
        self.assert_rpc_error(rpc, -1, "Cannot prune blocks because node is not in prune mode.", "pruneblockchain", 1)
        self.assert_rpc_error(rpc, -1, "Cannot prune blocks because node is not in prune mode.", "pruneblockchain", -1)
        # Locks work all the same.
        self.assertEqual(rpc.call("setprunelock", "x", {"desc": "x", "height": 5}), {"success": True})
        self.assertEqual(rpc.call("listprunelocks"),
                         {"prune_locks": [{"id": "x", "desc": "x", "height": [5], "temporary": False}]})
        self.assertEqual(rpc.call("setprunelock", "x", {"desc": "x"}), {"success": True})
        self.assertEqual(rpc.call("listprunelocks"), {"prune_locks": []})

    def test_pruning_by_hand(self):
        node = self.add_node(["-rpcdoccheck=1", "-prune=1", "-fastprune", "-debug=rpc"])
        rpc = self.start(node)
        self.generate_to(rpc, 50)
        self.assert_rpc_error(rpc, -1, "Blockchain is too short for pruning.", "pruneblockchain", 10)

        # Below the 288 blocks always kept the clamp goes to height 0, which prunes nothing.
        self.generate_to(rpc, 150)
        self.assertNotIn(CLAMP_LOG, node.read_debug_log())
        self.assertEqual(rpc.call("pruneblockchain", 120), -1)
        node.wait_for_log(CLAMP_LOG)
        self.assertEqual(rpc.call("getblockchaininfo")["pruneheight"], 0)
        self.assertTrue(rpc.call("getblock", rpc.call("getblockhash", 1)))

        self.generate_to(rpc, 700)
        self.assert_rpc_error(rpc, -8, "Negative block height.", "pruneblockchain", -1)
        self.assert_rpc_error(rpc, -8, "Blockchain is shorter than the attempted prune height.", "pruneblockchain", 800)
        # Up to 1000000000 the argument is a height; above, a time.
        self.assert_rpc_error(rpc, -8, "Blockchain is shorter than the attempted prune height.", "pruneblockchain",
                              1000000000)
        self.assertEqual(rpc.call("pruneblockchain", 1000000001), -1)  # older than genesis: height 0
        self.assert_rpc_error(rpc, -8, "Could not find block with at least the specified timestamp.",
                              "pruneblockchain", 2**31 - 1)
        self.assertEqual(rpc.call("getblockchaininfo")["pruneheight"], 0)

        pruned_to = rpc.call("pruneblockchain", 300)
        self.assertEqual(pruned_to, rpc.call("getblockchaininfo")["pruneheight"] - 1)
        self.assertGreaterEqual(pruned_to, 10)
        self.assertLessEqual(pruned_to, 300)
        hash10 = rpc.call("getblockhash", 10)
        self.assert_rpc_error(rpc, -1, PRUNED, "getblock", hash10)
        self.assert_rpc_error(rpc, -1, PRUNED, "getblockstats", 10)
        self.assertEqual(rpc.call("getblockheader", hash10)["height"], 10)
        # Blocks above the prune height are all there.
        self.assertEqual(rpc.call("getblockstats", pruned_to + 1, ["height"]), {"height": pruned_to + 1})
        self.assertEqual(rpc.call("pruneblockchain", 0), 0)
        self.assertEqual(rpc.call("getblockchaininfo")["pruneheight"], pruned_to + 1)

    def test_prune_locks(self):
        node = self.add_node(["-rpcdoccheck=1", "-prune=1", "-fastprune"])
        rpc = self.start(node)
        keep = {"id": "keep", "desc": "keep", "height": [0, 200], "temporary": False}
        self.assertEqual(rpc.call("setprunelock", "keep", {"desc": "keep", "height": [0, 200], "sync": True,
                                                           "temporary": False}), {"success": True})
        self.assertEqual(rpc.call("setprunelock", "loose", {"desc": "not stored", "height": [0, 5]}),
                         {"success": True})
        self.assertEqual(rpc.call("setprunelock", "x", {"desc": "x", "height": 5}), {"success": True})
        locks = {lock["id"]: lock for lock in rpc.call("listprunelocks")["prune_locks"]}
        self.assertEqual(locks, {"keep": keep,
                                 "loose": {"id": "loose", "desc": "not stored", "height": [0, 5], "temporary": False},
                                 "x": {"id": "x", "desc": "x", "height": [5], "temporary": False}})
        self.assertEqual(rpc.call("setprunelock", "x", {"desc": "x"}), {"success": True})
        self.assertEqual(rpc.call("setprunelock", "x", {"desc": "x", "height": None}), {"success": False})

        self.assert_rpc_error(rpc, -8, 'id "*" only makes sense when deleting', "setprunelock", "*",
                              {"desc": "all", "height": 3})
        self.assert_rpc_error(rpc, -3, "Unexpected key bogus", "setprunelock", "y", {"desc": "y", "bogus": 1})
        self.assert_rpc_error(rpc, -3, "Unexpected key bogus", "setprunelock", "y", {"bogus": 1})
        self.assert_rpc_error(rpc, -3, "Invalid start height", "setprunelock", "y", {"desc": "y", "height": [None, 3]})
        self.assert_rpc_error(rpc, -3, "Invalid start height", "setprunelock", "y", {"desc": "y", "height": ["1"]})
        self.assert_rpc_error(rpc, -3, "Invalid end height", "setprunelock", "y", {"desc": "y", "height": [1, "2"]})
        self.assert_rpc_error(rpc, -1, "JSON integer out of range", "setprunelock", "y", {"desc": "y", "height": -1})
        self.assert_rpc_error(rpc, -3, "JSON value of type null is not of expected type string", "setprunelock", "y",
                              {"height": [1, 2]})
        self.assert_rpc_error(rpc, -3, "JSON value of type number for field desc is not of expected type string",
                              "setprunelock", "y", {"desc": 5})
        self.assertEqual(sorted(lock["id"] for lock in rpc.call("listprunelocks")["prune_locks"]), ["keep", "loose"])

        # A crash loses the lock that was never stored; the synced one is read back.
        node.stop(sig=signal.SIGKILL)
        rpc.close()
        rpc = self.start(node)
        self.assertEqual(rpc.call("listprunelocks"), {"prune_locks": [keep]})

        # The lock keeps its blocks through pruning (the same chain pruned to 300 without a lock loses block 10).
        self.generate_to(rpc, 700)
        rpc.call("pruneblockchain", 400)
        for height in (0, 10, 200):
            self.assertEqual(rpc.call("getblockstats", height, ["height"]), {"height": height})

        # It also outlives a clean restart; "*" then deletes every lock.
        self.assertEqual(node.stop(), 0)
        rpc.close()
        rpc = self.start(node)
        self.assertEqual(rpc.call("listprunelocks"), {"prune_locks": [keep]})
        self.assertEqual(rpc.call("setprunelock", "*", {"desc": ""}), {"success": True})
        self.assertEqual(rpc.call("listprunelocks"), {"prune_locks": []})
        self.assertEqual(rpc.call("setprunelock", "*", {"desc": ""}), {"success": True})


if __name__ == "__main__":
    main()
