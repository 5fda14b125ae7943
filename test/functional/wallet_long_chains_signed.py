#!/usr/bin/env python3
"""Coin choices whose mempool chains fit only at the size the transaction has once signed, with the node's own
testmempoolaccept as the judge, every call made ten times with one outcome. A node with a low ancestor size limit
(3,000 vB) and wallet "h" holding:

- X, a confirmed coin of 3 to an ML-DSA-87 address (about 1,850 vB to spend);
- the ends of a short unconfirmed chain: t1 (about 155 vB) spends a confirmed key-hash coin into a, 0.001 to a
  key-hash address, and an ML-DSA-87 output that t2 (about 1,930 vB) spends into c, 9.998.

A payment of 3.0005 is made only from X and a: c alone, or with anything, adds an ML-DSA-87 signature to 2,000 vB of
ancestors. Every way of funding it makes that choice; once X is spent, no choice fits and the payment is refused with
the long-chain text, nothing stored."""

import json

from framework.rpc import PathClient, RPCError
from framework.test_framework import main
from framework.util import wait_until
from framework.wallet_rpc import WalletRpcTestCase, wallet_state

LONG_CHAIN_TEXT = ("Unconfirmed UTXOs are available, but spending them creates a chain of transactions that will be "
                   "rejected by the mempool")
CALLS = 10
PAYMENT = 3.0005
FEE_RATE = 2


class WalletLongChainsSignedTest(WalletRpcTestCase):
    def named(self, wallet, method, **params):
        """The call with named parameters: its result, or (code, message)."""
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params})
        answer = json.loads(wallet.rpc.raw(body, path=wallet.path).body)
        if answer.get("error"):
            return answer["error"]["code"], answer["error"]["message"]
        return answer["result"]

    def judged(self, rpc, signed_hex):
        """testmempoolaccept's verdict on a signed transaction: True, or its reject reason with its text."""
        [verdict] = rpc.call("testmempoolaccept", [signed_hex])
        return True if verdict["allowed"] else (verdict["reject-reason"], verdict.get("reject-details"))

    @staticmethod
    def inputs(rpc, hex_tx):
        return sorted((i["txid"], i["vout"]) for i in rpc.call("decoderawtransaction", hex_tx)["vin"])

    def fixture(self, rpc, a):
        """Wallet "h" as the module says; (its client, {name: outpoint} of X, a and c)."""
        rpc.call("createwallet", "h")
        h = PathClient(rpc, "/wallet/h")
        x_address = h.call("getnewaddress")
        key_hash_address = h.call("getnewaddress", "", "bech32")
        # One payment: a chain of two of the funder's own spends would break the limit itself. Handed to the node
        # by hand, as the wallets broadcast nothing.
        funding = a.call("sendmany", "", {x_address: 3, key_hash_address: 10})
        rpc.call("sendrawtransaction", a.call("gettransaction", funding)["hex"])
        block = rpc.call("generatetoaddress", 1, a.call("getnewaddress"))[0]
        wait_until(lambda: h.call("getwalletinfo")["lastprocessedblock"]["hash"] == block, timeout=60,
                   what="the funding block in wallet h")
        coins = {c["address"]: {"txid": c["txid"], "vout": c["vout"]} for c in h.call("listunspent")}

        def sent(spent, outputs):
            raw = rpc.call("createrawtransaction", [spent], outputs)
            return rpc.call("sendrawtransaction", h.call("signrawtransactionwithwallet", raw)["hex"])

        a_address, m_address = h.call("getnewaddress", "", "bech32"), h.call("getnewaddress")
        t1 = sent(coins[key_hash_address], {a_address: 0.001, m_address: 9.9989})
        t1_outputs = rpc.call("getrawtransaction", t1, True)["vout"]
        [a_vout] = [o["n"] for o in t1_outputs if o["scriptPubKey"]["address"] == a_address]
        [m_vout] = [o["n"] for o in t1_outputs if o["scriptPubKey"]["address"] == m_address]
        c_address = h.call("getnewaddress")
        t2 = sent({"txid": t1, "vout": m_vout}, {c_address: 9.998, a.call("getnewaddress"): 0.0001})
        [c_vout] = [o["n"] for o in rpc.call("getrawtransaction", t2, True)["vout"]
                    if o["scriptPubKey"]["address"] == c_address]
        wait_until(lambda: len(h.call("listunspent", 0)) == 3, timeout=60, what="the chain in wallet h")
        sizes = [rpc.call("getmempoolentry", t)["vsize"] for t in (t1, t2)]
        self.assertLess(sizes[0], 200)
        self.assertGreater(sizes[1], 1800)
        return h, {"X": coins[x_address], "a": {"txid": t1, "vout": a_vout}, "c": {"txid": t2, "vout": c_vout}}

    def signed_hex(self, h, method, answer):
        """The signed transaction of a funding call's answer."""
        if method == "walletcreatefundedpsbt":
            return h.call("walletprocesspsbt", answer["psbt"])["hex"]
        if method == "fundrawtransaction":
            return h.call("signrawtransactionwithwallet", answer["hex"])["hex"]
        if method == "sendtoaddress":
            return h.call("gettransaction", answer)["hex"]
        return answer["hex"]

    def outcomes(self, rpc, h, method, to):
        """The payment made CALLS times through the method: each outcome, the inputs of a transaction the node
        accepts or the call's (code, message). A funded transaction the node refuses fails the test; a committed
        one (sendtoaddress on this node, which broadcasts nothing) is abandoned after it is judged."""
        outputs = {to: PAYMENT}
        seen = []
        for _ in range(CALLS):
            if method == "send":
                answer = self.named(h, "send", outputs=outputs, fee_rate=FEE_RATE, options={"add_to_wallet": False})
            elif method == "sendtoaddress":
                answer = self.named(h, "sendtoaddress", address=to, amount=PAYMENT, fee_rate=FEE_RATE)
            elif method == "fundrawtransaction":
                raw = rpc.call("createrawtransaction", [], outputs)
                answer = self.named(h, "fundrawtransaction", hexstring=raw, options={"fee_rate": FEE_RATE})
            else:
                answer = self.named(h, "walletcreatefundedpsbt", inputs=[], outputs=outputs,
                                    options={"fee_rate": FEE_RATE})
            if isinstance(answer, tuple):
                seen.append(answer)
                continue
            hex_tx = self.signed_hex(h, method, answer)
            self.assertEqual(self.judged(rpc, hex_tx), True, method)
            seen.append(self.inputs(rpc, hex_tx))
            if method == "sendtoaddress":
                h.call("abandontransaction", answer)
        return seen

    def test_choices_are_judged_at_their_signed_size(self):
        # The wallet broadcasts nothing, so that sendtoaddress may commit every call and give its coins back.
        _, rpc, a = self.funded_node(["-limitancestorsize=3", "-walletbroadcast=0"])
        h, coins = self.fixture(rpc, a)
        to = a.call("getnewaddress")
        outpoint = {name: (c["txid"], c["vout"]) for name, c in coins.items()}

        # The node's verdicts: c alone breaks the limit once signed, X and a do not.
        amounts = {"X": 3, "a": 0.001, "c": 9.998}

        def spend_hex(names):
            change = round(sum(amounts[n] for n in names) - PAYMENT - 0.0001, 8)
            raw = rpc.call("createrawtransaction", [coins[n] for n in names],
                           {to: PAYMENT, h.call("getrawchangeaddress"): change})
            return h.call("signrawtransactionwithwallet", raw)["hex"]

        self.assertEqual(self.judged(rpc, spend_hex(["X", "a"])), True)
        self.assertEqual(self.judged(rpc, spend_hex(["c"]))[0], "too-long-mempool-chain")

        with self.subTest("every funding makes the one choice that fits"):
            made = sorted([outpoint["X"], outpoint["a"]])
            for method in ("send", "sendtoaddress", "fundrawtransaction", "walletcreatefundedpsbt"):
                self.assertEqual(self.outcomes(rpc, h, method, to), [made] * CALLS, method)

        with self.subTest("with X spent no choice fits"):
            raw = rpc.call("createrawtransaction", [coins["X"]], {to: 2.999})
            rpc.call("sendrawtransaction", h.call("signrawtransactionwithwallet", raw)["hex"])
            wait_until(lambda: len(h.call("listunspent", 0)) == 2, timeout=60, what="X spent in wallet h")
            before = wallet_state(h)
            mempool = sorted(rpc.call("getrawmempool"))
            for method, code in (("send", -4), ("sendtoaddress", -6)):
                self.assertEqual(self.outcomes(rpc, h, method, to), [(code, LONG_CHAIN_TEXT)] * CALLS, method)
            self.assertEqual(wallet_state(h), before)
            self.assertEqual(sorted(rpc.call("getrawmempool")), mempool)


if __name__ == "__main__":
    main()
