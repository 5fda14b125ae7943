#!/usr/bin/env python3
"""Coin choices over long unconfirmed chains, with the node's own testmempoolaccept as the judge, every call made ten
times with one outcome (default limits: 25 ancestors). One node holds the chains of the whole file, built by
self-payments in the mempool without a block:

- wallet "h": four confirmed coins extended into chains whose ends have 24, 13, 6 and 5 ancestors. A payment that
  only the three short ends make together is made from them, whatever the random searches draw; one that none of
  the wallet's choices makes within the limits is refused with the long-chain text;
- inputs named with add_inputs join the chain check of the coins added to them, for send, fundrawtransaction and
  walletcreatefundedpsbt: a coin that does not fit with them is passed over for one that does, none fitting gives
  the long-chain text, and named coins that alone break the limits keep the mempool's own answer;
- wallet "s": two chains of 13, each end spendable alone but not both together. sendall of both is refused in every
  output form and stores nothing; with -walletrejectlongchains=0 it is built, and broadcast only later, as before.

A node of its own with a low ancestor size limit: a spend whose chain fits without its signatures but not with them
is refused by send (no choice of coins fits: the long-chain text) and sendall (the mempool's text) in every output
form, nothing stored or locked."""

from framework.rpc import PathClient, RPCError
from framework.test_framework import main
from framework.util import wait_until
from framework.wallet_rpc import WalletRpcTestCase, wallet_state

LONG_CHAIN = (-4, "Unconfirmed UTXOs are available, but spending them creates a chain of transactions that will be "
                  "rejected by the mempool")
TOO_MANY_ANCESTORS = (-4, "possibly too many unconfirmed ancestors [limit: 25]")
CALLS = 10


class WalletLongChainsTest(WalletRpcTestCase):
    def wallet(self, rpc, a, name, amounts):
        """A new wallet paid each amount by a in one block it has processed; its client."""
        rpc.call("createwallet", name)
        wallet = PathClient(rpc, f"/wallet/{name}")
        for amount in amounts:
            a.call("sendtoaddress", wallet.call("getnewaddress"), amount)
        block = rpc.call("generatetoaddress", 1, a.call("getnewaddress"))[0]
        wait_until(lambda: wallet.call("getwalletinfo")["lastprocessedblock"]["hash"] == block, timeout=60,
                   what=f"the block in wallet {name}")
        return wallet

    @staticmethod
    def chain_end(wallet, coin, length):
        """The coin moved whole to a new address of the wallet, length times in a row: the last one's outpoint."""
        end = {"txid": coin["txid"], "vout": coin["vout"]}
        for _ in range(length):
            sent = wallet.call("sendall", [wallet.call("getnewaddress")], None, "unset", None, {"inputs": [end]})
            end = {"txid": sent["txid"], "vout": 0}
        return end

    def chains(self, rpc, wallet, lengths):
        """Each confirmed coin of the wallet, largest first, extended into a chain of the given length; the ends."""
        coins = sorted(wallet.call("listunspent"), key=lambda c: -c["amount"])
        self.assertEqual(len(coins), len(lengths))
        ends = [self.chain_end(wallet, coin, length) for coin, length in zip(coins, lengths)]
        self.assertEqual([rpc.call("getmempoolentry", end["txid"])["ancestorcount"] for end in ends], lengths)
        return ends

    def judged(self, rpc, signed_hex):
        """testmempoolaccept's verdict on a signed transaction: True, or its reject reason."""
        [verdict] = rpc.call("testmempoolaccept", [signed_hex])
        return True if verdict["allowed"] else verdict["reject-reason"]

    @staticmethod
    def signed_spend(rpc, wallet, ends, to):
        """The hex of the wallet's signed spend of the ends to the address, less a fee of 0.001."""
        values = {(c["txid"], c["vout"]): c["amount"] for c in wallet.call("listunspent", 0)}
        total = sum(values[(end["txid"], end["vout"])] for end in ends)
        raw = rpc.call("createrawtransaction", ends, {to: round(float(total) - 0.001, 8)})
        return wallet.call("signrawtransactionwithwallet", raw)["hex"]

    @staticmethod
    def inputs(rpc, hex_tx):
        return sorted((i["txid"], i["vout"]) for i in rpc.call("decoderawtransaction", hex_tx)["vin"])

    def outcomes(self, rpc, wallet, method, *params):
        """The call made CALLS times: each outcome, the set of inputs of a transaction the node accepts or the
        call's (code, message); a funded transaction the node refuses fails the test."""
        seen = []
        for _ in range(CALLS):
            try:
                answer = wallet.call(method, *params)
            except RPCError as e:
                seen.append((e.error["code"], e.error["message"]))
                continue
            if method == "walletcreatefundedpsbt":
                hex_tx = wallet.call("walletprocesspsbt", answer["psbt"])["hex"]
            elif method == "fundrawtransaction":
                hex_tx = wallet.call("signrawtransactionwithwallet", answer["hex"])["hex"]
            else:
                hex_tx = answer["hex"]
            self.assertEqual(self.judged(rpc, hex_tx), True, (method, params))
            seen.append(self.inputs(rpc, hex_tx))
        return seen

    def funding_outcomes(self, rpc, h, named, amount):
        """For send, fundrawtransaction and walletcreatefundedpsbt of amount to a new address of h with the named
        inputs (other inputs allowed): the outcomes by method."""
        outputs = {h.call("getnewaddress"): amount}
        raw = rpc.call("createrawtransaction", named, outputs)
        return {
            "send": self.outcomes(rpc, h, "send", outputs, None, "unset", None,
                                  {"inputs": named, "add_inputs": True, "add_to_wallet": False}),
            "fundrawtransaction": self.outcomes(rpc, h, "fundrawtransaction", raw, {"add_inputs": True}),
            "walletcreatefundedpsbt": self.outcomes(rpc, h, "walletcreatefundedpsbt", named, outputs, 0,
                                                    {"add_inputs": True}),
        }

    def test_coin_choices_over_long_unconfirmed_chains(self):
        node, rpc, a = self.funded_node()
        h = self.wallet(rpc, a, "h", [10, 5, 5, 5])
        s = self.wallet(rpc, a, "s", [3, 3])
        long_end, end13, end6, end5 = self.chains(rpc, h, [24, 13, 6, 5])
        s_ends = self.chains(rpc, s, [13, 13])
        short_ends = sorted((e["txid"], e["vout"]) for e in (end13, end6, end5))
        h_before = wallet_state(h)

        with self.subTest("the three short ends make what no choice with the long one makes"):
            # With the long end every choice breaks the limit (24 ancestors and 5 more are 30 with the spend).
            outputs = {h.call("getnewaddress"): 14.5}
            raw = rpc.call("createrawtransaction", [], outputs)
            self.assertEqual(self.outcomes(rpc, h, "fundrawtransaction", raw), [short_ends] * CALLS)
            self.assertEqual(self.outcomes(rpc, h, "send", outputs, None, "unset", None, {"add_to_wallet": False}),
                             [short_ends] * CALLS)
            # 15 and more needs the long end with another coin: refused, as the node refuses that spend.
            raw = rpc.call("createrawtransaction", [], {h.call("getnewaddress"): 15.5})
            self.assertEqual(self.outcomes(rpc, h, "fundrawtransaction", raw), [LONG_CHAIN] * CALLS)
            self.assertEqual(wallet_state(h), h_before)

        with self.subTest("named inputs join the chain check of the coins added to them"):
            # The 5-ancestor end and 7 more: the long end alone would cover the rest but breaks the limit with it;
            # the 13- and 6-ancestor ends fit with it (a spend of 25).
            named = [end5]
            made = sorted((e["txid"], e["vout"]) for e in (end5, end13, end6))
            for method, seen in self.funding_outcomes(rpc, h, named, 12).items():
                self.assertEqual(seen, [made] * CALLS, method)
            # The 13-ancestor end and 11 more: only the long end adds that much, and it does not fit with it.
            for method, seen in self.funding_outcomes(rpc, h, [end13], 16).items():
                self.assertEqual(seen, [LONG_CHAIN] * CALLS, method)
            # Named coins that alone break the limits keep the mempool's answer.
            for method, seen in self.funding_outcomes(rpc, h, [long_end, end13], 17).items():
                self.assertEqual(seen, [TOO_MANY_ANCESTORS] * CALLS, method)
            self.assertEqual(wallet_state(h), h_before)

        with self.subTest("sendtoaddress commits the fitting choice"):
            txid = h.call("sendtoaddress", h.call("getnewaddress"), 14.5)
            self.assertIn(txid, rpc.call("getrawmempool"))
            self.assertEqual(self.inputs(rpc, h.call("gettransaction", txid)["hex"]), short_ends)

        # Each end of s alone fits, both together do not.
        sweep_to = s.call("getnewaddress")
        self.assertEqual([self.judged(rpc, self.signed_spend(rpc, s, [end], sweep_to)) for end in s_ends],
                         [True, True])
        self.assertEqual(self.judged(rpc, self.signed_spend(rpc, s, s_ends, sweep_to)), "too-long-mempool-chain")
        s_before = wallet_state(s)
        mempool = sorted(rpc.call("getrawmempool"))

        with self.subTest("sendall is refused in every form and stores nothing"):
            for options in ({}, {"add_to_wallet": False}, {"psbt": True}):
                seen = [self.rpc_error(s, "sendall", [sweep_to], None, "unset", None, options) for _ in range(CALLS)]
                self.assertEqual(seen, [TOO_MANY_ANCESTORS] * CALLS, options)
            self.assertEqual(wallet_state(s), s_before)
            self.assertEqual(sorted(rpc.call("getrawmempool")), mempool)

        with self.subTest("without -walletrejectlongchains sendall builds what the node refuses"):
            node.stop()
            since = len(node.read_debug_log())
            node.start(["-walletrejectlongchains=0", "-wallet=s"])
            rpc = self.start(node, since)
            s = PathClient(rpc, "/wallet/s")
            wait_until(lambda: sorted(rpc.call("getrawmempool")) == mempool, timeout=60, what="the mempool reloaded")
            built = s.call("sendall", [sweep_to], None, "unset", None, {"add_to_wallet": False})
            self.assertEqual(self.judged(rpc, built["hex"]), "too-long-mempool-chain")
            sent = s.call("sendall", [sweep_to])
            self.assertEqual(sent["warnings"],
                             ["Transaction was not broadcast yet and is being retried: too-long-mempool-chain, too "
                              "many unconfirmed ancestors [limit: 25]"])
            self.assertNotIn(sent["txid"], rpc.call("getrawmempool"))

    def test_signatures_count_in_the_chain_sizes(self):
        # Each self-payment below is 1,903 vB: three of them and a spend of the last fit in 7,000 vB only without
        # the spend's signature.
        _, rpc, a = self.funded_node(["-limitancestorsize=7"])
        z = self.wallet(rpc, a, "z", [3])
        [end] = self.chains(rpc, z, [3])
        self.assertEqual(rpc.call("getmempoolentry", end["txid"])["ancestorsize"], 3 * 1903)
        to = z.call("getnewaddress")
        self.assertEqual(self.judged(rpc, self.signed_spend(rpc, z, [end], to)), "too-long-mempool-chain")
        before = wallet_state(z)
        mempool = sorted(rpc.call("getrawmempool"))
        too_large = (-4, "possibly exceeds ancestor size limit [limit: 7000]")
        for options in ({"lock_unspents": True}, {"add_to_wallet": False}, {"psbt": True}):
            with self.subTest(options=options):
                self.assertEqual(self.rpc_error(z, "sendall", [to], None, "unset", None, options), too_large)
                # send chooses its coins: the only choice breaks the limit once signed, so none fits.
                self.assertEqual(self.rpc_error(z, "send", {to: 1}, None, "unset", None, options), LONG_CHAIN)
                self.assertEqual(z.call("listlockunspent"), [])
        self.assertEqual(wallet_state(z), before)
        self.assertEqual(sorted(rpc.call("getrawmempool")), mempool)


if __name__ == "__main__":
    main()
