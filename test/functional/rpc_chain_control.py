#!/usr/bin/env python3
"""The chain control commands end to end, and the chain state queries on a branched chain: invalidateblock and
reconsiderblock of the tip and of a deeper block, preciousblock between two tips of equal work, a reorganisation
onto a longer branch that a second daemon mined, verifychain at several levels and depths, and
setscriptthreadsenabled on a node with script threads and on one started with -par=1."""

from framework.rpc import node_rpc
from framework.test_framework import OrrindelTestCase, main
from framework.wallet import MiniWallet

NO_THREADS = "Script verification threads are disabled (single core machine or -par=<-<numcores>)"


class ChainControlTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.node = self.add_node(["-rpcdoccheck=1"])
        self.other = self.add_node(["-rpcdoccheck=1"])
        for node in (self.node, self.other):
            node.start()
        for node in (self.node, self.other):
            node.wait_started()
        self.rpc = node_rpc(self.node)
        self.addCleanup(self.rpc.close)
        self.other_rpc = node_rpc(self.other)
        self.addCleanup(self.other_rpc.close)
        self.wallet = MiniWallet(self.rpc)

    def tips(self):
        """{hash: (height, branchlen, status)} of getchaintips, checking its order (highest first)."""
        tips = self.rpc.call("getchaintips")
        heights = [t["height"] for t in tips]
        self.assertEqual(heights, sorted(heights, reverse=True))
        return {t["hash"]: (t["height"], t["branchlen"], t["status"]) for t in tips}

    def test_control_commands_on_a_branched_chain(self):
        self.wallet.mine(101)
        coin = [c for c in self.wallet.mature_coins(102) if c.coinbase][0]
        spend = self.wallet.spend([coin])
        tip = self.wallet.mine(1, [spend])[0]
        parent = self.rpc.call("getblockhash", 101)
        self.check_invalidate_and_reconsider(tip, parent, spend)
        self.check_branches(tip)
        self.check_chain_state_agrees()
        self.check_verifychain()
        self.check_script_threads()

    def check_invalidate_and_reconsider(self, tip, parent, spend):
        self.assertIsNone(self.rpc.call("invalidateblock", tip))
        self.assertEqual(self.rpc.call("getbestblockhash"), parent)
        self.assertEqual(self.tips(), {tip: (102, 1, "invalid"), parent: (101, 0, "active")})
        # The block's spend went back to the mempool.
        self.assertEqual(self.rpc.call("getrawmempool"), [spend.txid()])
        self.assertIsNone(self.rpc.call("reconsiderblock", tip))
        self.assertEqual(self.rpc.call("getbestblockhash"), tip)
        self.assertEqual(self.tips(), {tip: (102, 0, "active")})
        self.assertEqual(self.rpc.call("getrawmempool"), [])

        # Reconsidering a descendant lifts the mark of the invalidated ancestor too.
        deep = self.rpc.call("getblockhash", 100)
        self.assertIsNone(self.rpc.call("invalidateblock", deep))
        self.assertEqual(self.rpc.call("getblockcount"), 99)
        self.assertIsNone(self.rpc.call("reconsiderblock", tip))
        self.assertEqual(self.rpc.call("getbestblockhash"), tip)

        self.assert_rpc_error(-8, "Cannot invalidate the genesis block", "invalidateblock",
                              self.rpc.call("getblockhash", 0))
        self.assertEqual(self.rpc.call("getbestblockhash"), tip)
        for command in ("invalidateblock", "reconsiderblock", "preciousblock"):
            self.assert_rpc_error(-5, "Block not found", command, "00" * 32)
            self.assert_rpc_error(-8, f"blockhash must be of length 64 (not 63, for '{'a' * 63}')", command, "a" * 63)
        self.assertEqual(self.rpc.call("getblockcount"), 102)

    def check_branches(self, tip):
        # The second daemon takes the whole chain, then both mine one block of equal work on it.
        for height in range(1, 103):
            block = self.rpc.call("getblock", self.rpc.call("getblockhash", height), 0)
            self.assertIsNone(self.other_rpc.call("submitblock", block))
        self.assertEqual(self.other_rpc.call("getbestblockhash"), tip)
        other_wallet = MiniWallet(self.other_rpc, secret=2)
        ours = self.wallet.mine(1)[0]
        theirs = other_wallet.mine(1)[0]
        self.rpc.call("submitblock", self.other_rpc.call("getblock", theirs, 0))
        self.assertEqual(self.rpc.call("getbestblockhash"), ours)  # the first seen keeps the tie
        self.assertEqual(self.tips(), {ours: (103, 0, "active"), theirs: (103, 1, "valid-headers")})

        self.assertIsNone(self.rpc.call("preciousblock", theirs))
        self.assertEqual(self.rpc.call("getbestblockhash"), theirs)
        self.assertEqual(self.tips(), {theirs: (103, 0, "active"), ours: (103, 1, "valid-fork")})
        self.assertIsNone(self.rpc.call("preciousblock", ours))
        self.assertEqual(self.rpc.call("getbestblockhash"), ours)
        self.assertEqual(self.tips(), {ours: (103, 0, "active"), theirs: (103, 1, "valid-fork")})
        # A block with less work than the tip changes nothing.
        self.assertIsNone(self.rpc.call("preciousblock", tip))
        self.assertEqual(self.rpc.call("getbestblockhash"), ours)

        # Their branch grows by a block known here only by its header, then by the block itself.
        longer = other_wallet.mine(1)[0]
        longer_block = self.other_rpc.call("getblock", longer, 0)
        self.assertIsNone(self.rpc.call("submitheader", self.other_rpc.call("getblockheader", longer, False)))
        self.assertEqual(self.tips(), {longer: (104, 2, "headers-only"), ours: (103, 0, "active")})
        self.assertEqual(self.rpc.call("getblockchaininfo")["headers"], 104)
        self.assertIsNone(self.rpc.call("submitblock", longer_block))
        self.assertEqual(self.rpc.call("getbestblockhash"), longer)
        self.assertEqual(self.tips(), {longer: (104, 0, "active"), ours: (103, 1, "valid-fork")})

    def check_chain_state_agrees(self):
        info = self.rpc.call("getblockchaininfo")
        self.assertEqual(info["blocks"], self.rpc.call("getblockcount"))
        self.assertEqual(info["bestblockhash"], self.rpc.call("getbestblockhash"))
        self.assertEqual(info["headers"], info["blocks"])
        self.assertEqual(info["flexcap"], 2400000)
        self.assertEqual(info["difficulty"], self.rpc.call("getdifficulty"))
        chainstates = self.rpc.call("getchainstates")
        self.assertEqual(chainstates["headers"], info["headers"])
        self.assertEqual([(c["blocks"], c["bestblockhash"], c["validated"]) for c in chainstates["chainstates"]],
                         [(info["blocks"], info["bestblockhash"], True)])

    def check_verifychain(self):
        tip = self.rpc.call("getbestblockhash")
        for params in ((), (9,), (4, 0), (3, 0), (-1,), (0, 1)):
            self.assertIs(self.rpc.call("verifychain", *params), True, params)
        self.assert_rpc_error(-1, "JSON integer out of range", "verifychain", 2 ** 31)
        self.assertEqual(self.rpc.call("getbestblockhash"), tip)
        help_text = self.rpc.call("help", "verifychain")
        self.assertIn('1. checklevel    (numeric, optional, default=3, range=0-4) How thorough the block '
                      'verification is:\n', help_text)
        self.assertIn("- level 4 tries to reconnect the blocks\n", help_text)
        self.assertIn("2. nblocks       (numeric, optional, default=6, 0=all) The number of blocks to check.",
                      help_text)

    def check_script_threads(self):
        self.assertTrue(self.rpc.call("scriptthreadsinfo")["enabled"])
        self.assertIsNone(self.rpc.call("setscriptthreadsenabled", False))
        self.assertEqual(self.rpc.call("scriptthreadsinfo"), {"enabled": False, "num_script_check_threads": 1})
        self.assertIsNone(self.rpc.call("setscriptthreadsenabled", False))
        # Blocks still connect with every check on the validating thread.
        self.wallet.mine(1)
        self.assertIsNone(self.rpc.call("setscriptthreadsenabled", True))
        self.assertTrue(self.rpc.call("scriptthreadsinfo")["enabled"])

        single = self.add_node(["-par=1"])
        single.start()
        single.wait_started()
        single_rpc = node_rpc(single)
        self.addCleanup(single_rpc.close)
        self.assert_rpc_error(-1, NO_THREADS, "setscriptthreadsenabled", True, rpc=single_rpc)
        self.assertIsNone(single_rpc.call("setscriptthreadsenabled", False))
        self.assertEqual(single_rpc.call("scriptthreadsinfo"), {"enabled": False, "num_script_check_threads": 1})
        self.assertEqual(single_rpc.call("getblockcount"), 0)


if __name__ == "__main__":
    main()
