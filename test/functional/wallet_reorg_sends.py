#!/usr/bin/env python3
"""Payments made while the node reorganises: one client invalidates a block up to four below the tip, now and then
mines a block on the lower tip, and reconsiders the invalidated block, round after round, while two others pay with
sendtoaddress and send. A payment may be built while the wallet has yet to hear that the tip went back (its lock
time is then past what the node takes), may spend what the shorter chain lacks, may be dropped from the mempool by
the reorganisation, may be mined in the lower tip's block that the reconsidered branch then replaces, or refused on
the way back for a chain too long. Once every invalidated block is reconsidered and two blocks are mined, every
payment answered with a txid is in a block or in the mempool, and the live wallet's balances are those of the same
wallet unloaded and loaded again."""

import time

from framework.rpc import PathClient
from framework.test_framework import main
from framework.tip_flips import Loop
from framework.wallet import MiniWallet
from framework.wallet_rpc import WalletRpcTestCase

ROUNDS = 60


class WalletReorgSendsTest(WalletRpcTestCase):
    def test_every_answered_payment_is_sent_once_the_tip_stays(self):
        node, rpc, a = self.funded_node()
        outside = MiniWallet(rpc).address
        rpc.call("generatetoaddress", 20, a.call("getnewaddress"))
        answered = []

        def pay_with(method):
            def step(loop_rpc):
                wallet = PathClient(loop_rpc, "/wallet/a")
                if method == "sendtoaddress":
                    answered.append(wallet.call("sendtoaddress", outside, 0.01))
                else:
                    answered.append(wallet.call("send", {outside: 0.01})["txid"])
            return step

        payers = [Loop(self, node, pay_with("sendtoaddress")), Loop(self, node, pay_with("send"))]
        try:
            for n in range(ROUNDS):
                if n % 5 == 0:
                    rpc.call("generatetoaddress", 1, outside)
                depth = n % 5
                gone = rpc.call("getblockhash", rpc.call("getblockcount") - depth)
                # Payments are made at the tip, while it is gone and once it is back.
                time.sleep(0.05)
                rpc.call("invalidateblock", gone)
                if depth > 0 and n % 2 == 0:
                    # A block of the lower tip's own, with what the mempool holds: the longer branch, reconsidered,
                    # takes its place.
                    rpc.call("generatetoaddress", 1, outside)
                time.sleep(0.05)
                rpc.call("reconsiderblock", gone)
        finally:
            for payer in payers:
                payer.stop()
        for payer in payers:
            self.assertIsNone(payer.failure)
        self.assertGreater(len(answered), 0)

        rpc.call("generatetoaddress", 2, outside)
        rpc.call("syncwithvalidationinterfacequeue")
        mempool = set(rpc.call("getrawmempool"))
        lost = [txid for txid in answered
                if txid not in mempool and a.call("gettransaction", txid)["confirmations"] < 1]
        self.assertEqual(lost, [], f"{len(lost)} of {len(answered)} payments neither mined nor in the mempool")
        live = a.call("getbalances")
        rpc.call("unloadwallet", "a")
        rpc.call("loadwallet", "a")
        rpc.call("syncwithvalidationinterfacequeue")
        self.assertEqual(a.call("getbalances"), live)


if __name__ == "__main__":
    main()
