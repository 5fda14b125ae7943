#!/usr/bin/env python3
"""The fee commands end to end: estimatesmartfee and estimaterawfee on a fresh node and after the estimator has
seen a block of tracked spends, their argument errors, and savefeeestimates writing "fee_estimates.dat".

Without peers, transactions reach the estimator only by entering the mempool one by one: they are put into the
mempool through submitpackage (which the estimator does not track), written to "mempool.dat" at shutdown and
accepted one by one when the next start loads that file."""

import os
import shutil

from framework.rpc import node_rpc
from framework.test_framework import OrrindelTestCase, main
from framework.util import wait_until
from framework.wallet import MiniWallet

BAD_TARGET = "Invalid conf_target, must be between 1 and 1008"
BAD_MODE = 'Invalid estimate_mode parameter, must be one of: "unset", "economical", "conservative"'
NO_DATA = "Insufficient data or no feerate found"
NO_DATA_THRESHOLD = "Insufficient data or no feerate found which meets threshold"


class FeeRPCTest(OrrindelTestCase):
    def start_node(self, extra_args=None):
        self.node.start(extra_args)
        self.node.wait_started()
        self.rpc = node_rpc(self.node)
        self.addCleanup(self.rpc.close)

    def restart_node(self):
        self.rpc.close()
        self.assertEqual(self.node.stop(), 0)
        os.remove(self.node.debug_log_path)
        self.start_node()

    def setUp(self):
        super().setUp()
        self.node = self.add_node()
        self.start_node()

    def test_fresh_node_and_argument_errors(self):
        self.assertEqual(self.rpc.call("estimatesmartfee", 1), {"errors": [NO_DATA], "blocks": 0})
        self.assertEqual(self.rpc.call("estimatesmartfee", 1008, "CONSERVATIVE"), {"errors": [NO_DATA], "blocks": 0})
        for target in (0, 1009):
            self.assert_rpc_error(-8, BAD_TARGET, "estimatesmartfee", target)
            self.assert_rpc_error(-8, BAD_TARGET, "estimaterawfee", target)
        self.assert_rpc_error(-1, "JSON integer out of range", "estimatesmartfee", 2.5)
        for mode in ("x", ""):
            self.assert_rpc_error(-8, BAD_MODE, "estimatesmartfee", 2, mode)

        for target, horizons in ((12, ["short", "medium", "long"]), (13, ["medium", "long"]), (48, ["medium", "long"]),
                                 (49, ["long"]), (1008, ["long"])):
            raw = self.rpc.call("estimaterawfee", target)
            self.assertEqual(list(raw), horizons, target)
        short = self.rpc.call("estimaterawfee", 1)["short"]
        self.assertEqual(list(short), ["decay", "scale", "fail", "errors"])
        self.assertEqual(short["errors"], [NO_DATA_THRESHOLD])
        self.assertEqual(list(short["fail"]), ["startrange", "endrange", "withintarget", "totalconfirmed", "inmempool",
                                              "leftmempool"])
        self.assertEqual(short["scale"], 1)
        for threshold in (-0.01, 1.01):
            self.assert_rpc_error(-8, "Invalid threshold", "estimaterawfee", 6, threshold)
        for threshold in (0, 1):
            self.assertIn("long", self.rpc.call("estimaterawfee", 6, threshold))
        self.assertEqual(self.rpc.call("getblockcount"), 0)  # still serving

    def test_save_estimates(self):
        path = os.path.join(self.node.chain_dir, "fee_estimates.dat")
        if os.path.exists(path):
            os.remove(path)
        self.assertIsNone(self.rpc.call("savefeeestimates"))
        self.assertTrue(os.path.isfile(path))
        os.remove(path)
        os.mkdir(path)
        self.assert_rpc_error(-1, "Unable to dump fee estimates to disk", "savefeeestimates")
        os.rmdir(path)
        self.assertIsNone(self.rpc.call("savefeeestimates"))
        self.assertTrue(os.path.isfile(path))

    def test_estimates_learned_from_a_block(self):
        wallet = MiniWallet(self.rpc)
        wallet.mine(30)
        self.rpc.call("generatetoaddress", 100, wallet.address)
        coins = wallet.mature_coins(131)
        self.assertEqual(len(coins), 30)
        for coin in coins:
            reply = self.rpc.call("submitpackage", [wallet.spend([coin], fee=20_000).hex()])
            self.assertEqual(reply["package_msg"], "success")
        self.assertEqual(len(self.rpc.call("getrawmempool")), 30)
        self.restart_node()
        wait_until(lambda: self.rpc.call("getmempoolinfo")["loaded"], what="the mempool load")
        self.assertEqual(len(self.rpc.call("getrawmempool")), 30)
        # The block confirms them all; the estimator answers for targets up to half the blocks it has seen since.
        self.rpc.call("generatetoaddress", 10, wallet.address)
        self.assertEqual(self.rpc.call("getrawmempool"), [])

        estimate = self.rpc.call("estimatesmartfee", 1)
        self.assertEqual(list(estimate), ["feerate", "blocks"])
        self.assertGreaterEqual(estimate["blocks"], 2)
        self.assertEqual(estimate["feerate"], 0.00181818)  # 20,000 tokens on each 110 vB
        raw = self.rpc.call("estimaterawfee", 1)
        self.assertEqual(list(raw["short"])[:4], ["feerate", "decay", "scale", "pass"])
        # 30 confirmations, decayed by 0.962 per block since.
        self.assertEqual(raw["short"]["pass"]["withintarget"], round(30 * 0.962 ** 9, 2))


if __name__ == "__main__":
    main()
