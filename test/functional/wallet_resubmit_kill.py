#!/usr/bin/env python3
"""A payment the wallet answered survives a SIGKILL that lost the chainstate of the last blocks. The node starts on
its last flushed tip and connects the lost blocks again after the wallet loaded; the wallet's coinbases in those
blocks are not given up at load, so neither is the payment that spends one: after the restart the payment is not
abandoned, is back in the node's own mempool (no peer, no mempool file) and the trusted balance is what it was.
The same holds for two chained payments, and for a wallet loaded over RPC while the node is still connecting the
lost blocks."""

import sys
import time

from framework.rpc import PathClient, RPCError
from framework.test_framework import OrrindelTestCase, main
from framework.util import wait_until
from framework.wallet import MiniWallet

BACK_WITHIN = 30
BLOCKS_BEFORE_THE_COIN = 2000


class WalletResubmitKillTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.skip_unless_wallet()

    def start_wallet_node(self, on_startup=True):
        node = self.add_node()
        node.start()
        rpc = self.rpc_of(node)
        self.assertEqual(rpc.call("createwallet", "w", False, False, "", False, True, on_startup)["name"], "w")
        return node, rpc, PathClient(rpc, "/wallet/w")

    def restart(self, node):
        since = len(node.read_debug_log())
        node.kill()
        node.start()
        rpc = self.rpc_of(node, since=since)
        return rpc, PathClient(rpc, "/wallet/w")

    def assert_not_abandoned(self, w, txids):
        for txid in txids:
            details = w.call("gettransaction", txid)["details"]
            self.assertEqual([d["abandoned"] for d in details], [False] * len(details), f"{txid} abandoned")

    def assert_payments_back(self, rpc, w, txids, trusted):
        self.assert_not_abandoned(w, txids)
        wait_until(lambda: set(txids) <= set(rpc.call("getrawmempool")), timeout=BACK_WITHIN,
                   what="the payments in the node's mempool")
        self.assert_not_abandoned(w, txids)
        wait_until(lambda: w.call("getbalances")["mine"]["trusted"] == trusted, timeout=BACK_WITHIN,
                   what=f"the trusted balance to be {trusted} again")

    def test_payments_after_kill(self):
        for chained in (False, True):
            with self.subTest(chained=chained):
                node, rpc, w = self.start_wallet_node()
                rpc.call("generatetoaddress", 101, w.call("getnewaddress"))
                rpc.call("generatetoaddress", 5, w.call("getnewaddress"))
                outside = MiniWallet(rpc, secret=2).address
                txids = [w.call("sendtoaddress", outside, 1)]
                if chained:
                    # The second payment spends the first one's change: every other coin is locked for it.
                    change = [u for u in w.call("listunspent", 0) if u["txid"] != txids[0]]
                    self.assertTrue(w.call("lockunspent", False, [{"txid": u["txid"], "vout": u["vout"]}
                                                                  for u in change]))
                    txids.append(w.call("sendtoaddress", outside, 1))
                    self.assertIn(txids[0], [i["txid"] for i in rpc.call("getrawtransaction", txids[1], True)["vin"]])
                self.assertTrue(set(txids) <= set(rpc.call("getrawmempool")))
                trusted = w.call("getbalances")["mine"]["trusted"]

                rpc, w = self.restart(node)
                self.assert_payments_back(rpc, w, txids, trusted)
                node.kill()

    def test_wallet_loaded_while_the_lost_blocks_connect(self):
        node, rpc, w = self.start_wallet_node(on_startup=False)
        # Many blocks before the wallet's coin, so that its block is connected again well after the start.
        outside = MiniWallet(rpc, secret=2).address
        for _ in range(BLOCKS_BEFORE_THE_COIN // 250):
            rpc.call("generatetoaddress", 250, outside)
        rpc.call("generatetoaddress", 1, w.call("getnewaddress"))
        coin_height = rpc.call("getblockcount")
        rpc.call("generatetoaddress", 100, outside)
        tip = rpc.call("getbestblockhash")
        # The subsidy has halved many times by this height: half the coin.
        txid = w.call("sendtoaddress", outside, round(w.call("getbalances")["mine"]["trusted"] / 2, 8))
        self.assertIn(txid, rpc.call("getrawmempool"))
        trusted = w.call("getbalances")["mine"]["trusted"]

        since = len(node.read_debug_log())
        node.kill()
        node.start()
        deadline = time.monotonic() + 60
        while True:
            try:
                rpc = self.rpc_of(node, since=since)
                loaded = rpc.call("loadwallet", "w")
                break
            except RPCError as e:
                # Still warming up: the call comes again at once.
                if e.error["code"] != -28 or time.monotonic() > deadline:
                    raise
        self.assertEqual(loaded["name"], "w")
        # Read after the load answered, so on a busy machine the node may have reached the coin's block by then even
        # though the load met fewer blocks: the payment must come back either way, and the run says which it saw.
        height_at_load = rpc.call("getblockcount")
        if height_at_load >= coin_height:
            sys.stderr.write(f"note: the node was at height {height_at_load} (the coin's block is {coin_height}) "
                             "when the load answered; this run may not have loaded the wallet inside the window\n")
        w = PathClient(rpc, "/wallet/w")
        wait_until(lambda: rpc.call("getbestblockhash") == tip, timeout=60, what="the node to connect its blocks")
        self.assert_payments_back(rpc, w, [txid], trusted)


if __name__ == "__main__":
    main()
