#!/usr/bin/env python3
"""Fee bumps against the mempool's chain limits, with the node's own testmempoolaccept as the judge:

- a replacement the mempool would refuse once signed: three unconfirmed payments in a row, the last without change,
  under a low ancestor size limit (7,000 vB); a bump of the last must add an ML-DSA-87 coin, which puts the chain
  past the limit. bumpfee is refused and stores nothing, marks nothing replaced and leaves the coin unspent, live
  and after a reload; psbtbumpfee hands out nothing the mempool would refuse. Once a block holds the first two
  payments, the bump is made.
- a bump at the descendant limit: 25 unconfirmed payments in a row (the default limits), the last at 2 sat/vB. The
  replacement takes the last one's place, which the mempool allows for: bumpfee and psbtbumpfee make it, and the
  bumped one enters the mempool. A spend of the last one's change, which would be a 26th, is still refused."""

from framework.rpc import PathClient, RPCError
from framework.test_framework import main
from framework.util import wait_until
from framework.wallet_rpc import WalletRpcTestCase, wallet_state

UNABLE = "Unable to create transaction. "
LONG_CHAIN_TEXT = ("Unconfirmed UTXOs are available, but spending them creates a chain of transactions that will be "
                   "rejected by the mempool")


class WalletBumpFeeChainLimitsTest(WalletRpcTestCase):
    def wallet(self, rpc, a, name, amounts):
        """A new wallet paid each amount by a in one transaction of a block it has processed; its client."""
        rpc.call("createwallet", name)
        wallet = PathClient(rpc, f"/wallet/{name}")
        a.call("sendmany", "", {wallet.call("getnewaddress"): amount for amount in amounts})
        block = rpc.call("generatetoaddress", 1, a.call("getnewaddress"))[0]
        wait_until(lambda: wallet.call("getwalletinfo")["lastprocessedblock"]["hash"] == block, timeout=60,
                   what=f"the block in wallet {name}")
        return wallet

    def judged(self, rpc, signed_hex):
        """testmempoolaccept's verdict on a signed transaction: True, or its reject reason."""
        [verdict] = rpc.call("testmempoolaccept", [signed_hex])
        return True if verdict["allowed"] else verdict["reject-reason"]

    @staticmethod
    def own_output(wallet, txid):
        """The one output of the wallet's transaction that the wallet holds."""
        [coin] = [c for c in wallet.call("listunspent", 0) if c["txid"] == txid]
        return {"txid": coin["txid"], "vout": coin["vout"]}

    @staticmethod
    def payment(wallet, to, amount, spent, fee_rate=None):
        """A payment of amount to the address from the one coin named, the change back to the wallet; its txid."""
        options = {"inputs": [spent], "add_inputs": False}
        return wallet.call("send", {to: amount}, None, "unset", fee_rate, options)["txid"]

    def test_a_bump_the_mempool_would_refuse_is_not_committed(self):
        node, rpc, a = self.funded_node(["-limitancestorsize=7"])
        g = self.wallet(rpc, a, "g", [1, 3])
        [w, x] = sorted(g.call("listunspent"), key=lambda c: c["amount"])
        x_outpoint = (x["txid"], x["vout"])
        to = a.call("getnewaddress")
        p1 = self.payment(g, to, 0.1, {"txid": w["txid"], "vout": w["vout"]})
        p2 = self.payment(g, to, 0.1, self.own_output(g, p1))
        p3 = g.call("sendall", [to], None, "unset", None, {"inputs": [self.own_output(g, p2)]})["txid"]
        entry = rpc.call("getmempoolentry", p3)
        self.assertEqual(entry["ancestorcount"], 3)
        self.assertLess(entry["ancestorsize"], 7000)
        before = wallet_state(g)
        mempool = sorted(rpc.call("getrawmempool"))

        with self.subTest("bumpfee is refused and changes nothing"):
            self.assertEqual(self.rpc_error(g, "bumpfee", p3), (-4, UNABLE + LONG_CHAIN_TEXT))
            self.assertEqual(wallet_state(g), before)
            self.assertEqual(sorted(rpc.call("getrawmempool")), mempool)
            self.assertNotIn("replaced_by_txid", g.call("gettransaction", p3))
            self.assertIn(x_outpoint, [(c["txid"], c["vout"]) for c in g.call("listunspent")])
            rpc.call("unloadwallet", "g")
            rpc.call("loadwallet", "g")
            self.assertEqual(wallet_state(g), before)

        with self.subTest("psbtbumpfee hands out nothing the mempool refuses"):
            self.assertEqual(self.rpc_error(g, "psbtbumpfee", p3), (-4, UNABLE + LONG_CHAIN_TEXT))
            self.assertEqual(wallet_state(g), before)

        with self.subTest("with the first two mined the bump is made"):
            rpc.call("generateblock", a.call("getnewaddress"), [p1, p2])
            wait_until(lambda: g.call("gettransaction", p2)["confirmations"] == 1, timeout=60,
                       what="the block in wallet g")
            bumped = g.call("bumpfee", p3)
            self.assertEqual(bumped["errors"], [])
            self.assertIn(bumped["txid"], rpc.call("getrawmempool"))
            self.assertNotIn(p3, rpc.call("getrawmempool"))
            spent = {(i["txid"], i["vout"]) for i in g.call("gettransaction", bumped["txid"], False, True)
                     ["decoded"]["vin"]}
            self.assertIn(x_outpoint, spent)

    def test_a_bump_at_the_descendant_limit_takes_the_last_ones_place(self):
        _, rpc, a = self.funded_node()
        t = self.wallet(rpc, a, "t", [10])
        to = a.call("getnewaddress")
        chain = []
        for i in range(25):
            [coin] = t.call("listunspent", 0)
            chain.append(self.payment(t, to, 0.01, {"txid": coin["txid"], "vout": coin["vout"]},
                                      fee_rate=2 if i == 24 else None))
        tail = chain[-1]
        self.assertEqual(rpc.call("getmempoolentry", tail)["ancestorcount"], 25)
        self.assertEqual(rpc.call("getmempoolentry", chain[0])["descendantcount"], 25)
        tail_change = self.own_output(t, tail)

        with self.subTest("a spend of the last one's change is still refused"):
            before = wallet_state(t)
            self.assertEqual(self.rpc_error(t, "send", {to: 0.01}, None, "unset", None,
                                            {"inputs": [tail_change], "add_inputs": False}),
                             (-4, "possibly too many unconfirmed ancestors [limit: 25]"))
            raw = rpc.call("createrawtransaction", [tail_change], {to: 0.01, t.call("getrawchangeaddress"):
                           round(float(t.call("listunspent", 0)[0]["amount"]) - 0.011, 8)})
            self.assertEqual(self.judged(rpc, t.call("signrawtransactionwithwallet", raw)["hex"]),
                             "too-long-mempool-chain")
            self.assertEqual(wallet_state(t), before)

        with self.subTest("psbtbumpfee makes a replacement the mempool takes"):
            bumped = t.call("psbtbumpfee", tail, {"fee_rate": 10})
            signed = t.call("walletprocesspsbt", bumped["psbt"])
            self.assertTrue(signed["complete"])
            self.assertEqual(self.judged(rpc, signed["hex"]), True)

        with self.subTest("bumpfee makes it and the replacement enters the mempool"):
            bumped = t.call("bumpfee", tail, {"fee_rate": 10})
            self.assertEqual(bumped["errors"], [])
            mempool = rpc.call("getrawmempool")
            self.assertIn(bumped["txid"], mempool)
            self.assertNotIn(tail, mempool)
            self.assertEqual(t.call("gettransaction", tail)["replaced_by_txid"], bumped["txid"])


if __name__ == "__main__":
    main()
