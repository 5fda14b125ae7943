#!/usr/bin/env python3
"""The running wallet sends again what its records say the node lacks, however they came to lack it, with no
reload: a payment refused first as not yet final and then for a chain too long, once a block shortens the chain; a
payment a block of another branch conflicted, once an invalidation takes that block away and the node does not take
the block's own transaction back; a stored fee bump whose original an invalidation brings back to the mempool,
without a new block. Each time the mempool and the balances then equal those of the same wallet unloaded and loaded
again."""

from framework.rpc import PathClient
from framework.test_framework import main
from framework.util import wait_until
from framework.wallet import MiniWallet
from framework.wallet_rpc import WalletRpcTestCase

# A chain of this many unconfirmed transactions is as long as the mempool lets one be.
CHAIN_LIMIT = 25


class WalletResubmitStatesTest(WalletRpcTestCase):
    def reload_agrees(self, rpc, wallet, name):
        """The live wallet's balances and the mempool equal those after an unload and load of the wallet."""
        rpc.call("syncwithvalidationinterfacequeue")
        live = (wallet.call("getbalances"), sorted(rpc.call("getrawmempool")))
        rpc.call("unloadwallet", name)
        rpc.call("loadwallet", name)
        rpc.call("syncwithvalidationinterfacequeue")
        self.assertEqual((wallet.call("getbalances"), sorted(rpc.call("getrawmempool"))), live)

    def one_coin_wallet(self):
        """A funded node whose wallet "c" holds one confirmed coin of 10; (node, rpc, client of "c", an address of
        no wallet)."""
        node, rpc, a = self.funded_node()
        outside = MiniWallet(rpc).address
        rpc.call("createwallet", "c")
        c = PathClient(rpc, "/wallet/c")
        a.call("sendtoaddress", c.call("getnewaddress"), 10)
        rpc.call("generatetoaddress", 1, outside)
        return node, rpc, c, outside

    def test_a_payment_refused_for_two_reasons_goes_in_once_a_block_shortens_its_chain(self):
        node, rpc, c, outside = self.one_coin_wallet()

        # c has one coin: each payment spends the change of the one before.
        parents = [c.call("sendtoaddress", outside, 0.01) for _ in range(CHAIN_LIMIT)]
        [block] = rpc.call("generatetoaddress", 1, outside)
        self.assertEqual(set(rpc.call("getblock", block)["tx"][1:]), set(parents))
        height = rpc.call("getblockcount")
        sent = c.call("send", {outside: 0.01}, None, "unset", None, {"locktime": height + 1})
        self.assertTrue(sent["complete"], sent)
        txid = sent["txid"]
        self.assertNotIn(txid, rpc.call("getrawmempool"))

        # The block goes: the parents are back, the payment still early.
        rpc.call("invalidateblock", block)
        rpc.call("syncwithvalidationinterfacequeue")
        self.assertTrue(set(parents) <= set(rpc.call("getrawmempool")))
        # Blocks without the parents: at the second the payment is final, its chain too long.
        rpc.call("generateblock", outside, [])
        rpc.call("generateblock", outside, [])
        rpc.call("syncwithvalidationinterfacequeue")
        raw = c.call("gettransaction", txid)["hex"]
        [verdict] = rpc.call("testmempoolaccept", [raw])
        self.assertEqual(verdict["reject-reason"], "too-long-mempool-chain", verdict)
        # More tips, each refusing it for the same reason.
        for _ in range(3):
            rpc.call("generateblock", outside, [])
        rpc.call("syncwithvalidationinterfacequeue")

        # A block confirms the parents: the next tip takes the payment. Each refusal was logged once, and the
        # submission only at the commit and at the first tip that tried it: not at every tip after.
        rpc.call("generatetoaddress", 1, outside)
        wait_until(lambda: txid in rpc.call("getrawmempool"), timeout=30, what="the payment in the mempool")
        log = node.read_debug_log()
        self.assertEqual(log.count(f"ResubmitAtTip: {txid} not taken yet, non-final"), 1)
        self.assertEqual(log.count(f"ResubmitAtTip: {txid} not taken yet, too-long-mempool-chain"), 1)
        self.assertEqual(log.count(f"Submitting wtx {txid} to mempool for relay"), 2)
        self.assertEqual(log.count(f"ResubmitAtTip: {txid} taken, after refusals at earlier tips"), 1)
        self.reload_agrees(rpc, c, "c")

    def test_a_payment_a_departed_block_had_conflicted_goes_in_at_the_invalidation(self):
        node, rpc, c, outside = self.one_coin_wallet()
        [coin] = c.call("listunspent")
        outpoint = {"txid": coin["txid"], "vout": coin["vout"]}

        # Another branch's block, made first, spends the coin in a transaction with a dust output: valid in a block,
        # not taken by a mempool, so it is not taken back when its block leaves.
        dust = MiniWallet(rpc, secret=2).address
        other = c.call("signrawtransactionwithwallet", rpc.call(
            "createrawtransaction", [outpoint],
            {outside: round(coin["amount"] - 0.001, 8), dust: 0.0000001}))["hex"]
        [verdict] = rpc.call("testmempoolaccept", [other])
        self.assertEqual(verdict["reject-reason"], "dust-nonanchor", verdict)
        branch = rpc.call("generateblock", outside, [other], False)

        height = rpc.call("getblockcount")
        txid = c.call("send", {outside: 1}, None, "unset", None,
                      {"inputs": [outpoint], "locktime": height})["txid"]
        self.assertIn(txid, rpc.call("getrawmempool"))

        # The switch to the branch removes the payment; the branch's block then leaves again.
        self.assertIsNone(rpc.call("submitblock", branch["hex"]))
        rpc.call("syncwithvalidationinterfacequeue")
        self.assertLess(c.call("gettransaction", txid)["confirmations"], 0)
        self.assertNotIn(txid, rpc.call("getrawmempool"))
        rpc.call("invalidateblock", branch["hash"])
        wait_until(lambda: txid in rpc.call("getrawmempool"), timeout=5, what="the payment in the mempool")

        rpc.call("generatetoaddress", 2, outside)
        rpc.call("syncwithvalidationinterfacequeue")
        self.assertEqual(c.call("gettransaction", txid)["confirmations"], 2)
        self.reload_agrees(rpc, c, "c")

    def test_a_stored_bump_goes_in_when_an_invalidation_brings_its_original_back(self):
        node, rpc, a = self.funded_node()
        outside = MiniWallet(rpc).address
        t1 = a.call("sendtoaddress", outside, 1)
        [b1] = rpc.call("generatetoaddress", 1, outside)
        rpc.call("invalidateblock", b1)
        rpc.call("syncwithvalidationinterfacequeue")
        self.assertIn(t1, rpc.call("getrawmempool"))
        t1b = a.call("bumpfee", t1)["txid"]
        self.assertEqual(rpc.call("getrawmempool"), [t1b])
        rpc.call("reconsiderblock", b1)
        rpc.call("syncwithvalidationinterfacequeue")
        self.assertEqual(a.call("gettransaction", t1)["confirmations"], 1)

        # T1 comes back at its old fee; the bump takes its place with no block.
        height = rpc.call("getblockcount")
        rpc.call("invalidateblock", b1)
        wait_until(lambda: rpc.call("getrawmempool") == [t1b], timeout=5, what="the bump alone in the mempool")
        self.assertEqual(rpc.call("getblockcount"), height - 1)
        self.reload_agrees(rpc, a, "a")
        self.assertEqual(rpc.call("getrawmempool"), [t1b])


if __name__ == "__main__":
    main()
