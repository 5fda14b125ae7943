#!/usr/bin/env python3
"""A wallet whose own unconfirmed payments fill the mempool: one cluster of 501 of its transactions (each joining
two others' outputs), 260 clusters of two beside it (together past 500 transactions) and confirmed coins. The node
prices every cluster it can copy on its own, so sends that confirmed coins fund and sends that need the small
clusters' coins succeed, each paying the asked fee rate together with its unconfirmed ancestors; the large cluster's
coins are left out of what the wallet may add, a send naming one of them is refused with that coin named, and a
send only those coins could fund says where the funds are."""

import json
import re

from framework.rpc import PathClient
from framework.test_framework import main
from framework.wallet_rpc import WalletRpcTestCase, units

BUILD_RATE = 2      # base units a virtual byte: the wallet's own payments, cheap
SEND_RATE = 25      # the rate every checked send asks for, so that each must pay for its ancestors
JOINED_ROOTS = 251  # 251 roots and the 250 joins between them: 501 transactions in one cluster
SMALL_CLUSTERS = 260
CONFIRMED = 80
UNPRICED = ("Unable to price the unconfirmed ancestors of pre-selected input COutPoint({}, {}): their cluster is "
            "too large")


def amount_text(value):
    """An amount in base units as the wallet writes it in its messages: at least two decimals."""
    text = f"{value // 100_000_000}.{value % 100_000_000:08d}"
    while text[-1] == "0" and text[-3] != ".":
        text = text[:-1]
    return text


class WalletUnpricedCoinsTest(WalletRpcTestCase):
    def batch(self, rpc, path, calls):
        """Runs the calls as one JSON-RPC batch, in order; their results, each call required to succeed."""
        body = json.dumps([{"jsonrpc": "2.0", "id": i, "method": m, "params": list(p)}
                           for i, (m, *p) in enumerate(calls)])
        reply = rpc.raw(body, path=path)
        self.assertEqual(reply.status, 200, reply.body[:400])
        answers = sorted(json.loads(reply.body), key=lambda a: a["id"])
        for answer in answers:
            self.assertNotIn("error", answer, calls[answer["id"]])
        return [a["result"] for a in answers]

    def send_named(self, outputs, inputs):
        """A send call spending exactly the inputs, at the build rate."""
        return ("send", outputs, None, "unset", BUILD_RATE,
                {"inputs": [{"txid": t, "vout": n} for t, n in inputs], "add_inputs": False})

    def output_to(self, rpc, txid, address):
        tx = rpc.call("getrawtransaction", txid, True)
        return next(o["n"] for o in tx["vout"] if o["scriptPubKey"].get("address") == address)

    def assert_pays_rate_with_ancestors(self, rpc, txid):
        entry = rpc.call("getmempoolentry", txid)
        self.assertGreater(entry["ancestorcount"], 1, "the send spends unconfirmed coins")
        self.assertGreaterEqual(units(entry["fees"]["ancestor"]), SEND_RATE * entry["ancestorsize"], entry)

    def test_each_cluster_is_priced_on_its_own(self):
        # Limits raised so that a send may spend coins of many small clusters at once.
        node, rpc, a = self.start_funded_wallet_node(["-addresstype=bech32", "-changetype=bech32",
                                                      "-unsafesqlitesync=1", "-limitancestorcount=2000",
                                                      "-limitdescendantcount=2000", "-limitancestorsize=1000",
                                                      "-limitdescendantsize=1000"])
        path = "/wallet/a"
        rpc.call("generatetoaddress", 20, a.call("getnewaddress"))
        self.assertEqual(rpc.call("createwallet", "outside"), {"name": "outside"})
        outside = PathClient(rpc, "/wallet/outside").call("getnewaddress", "", "bech32")

        # Confirmed coins: one per root of either kind, and the confirmed coins the sends may use.
        count = JOINED_ROOTS + SMALL_CLUSTERS + CONFIRMED
        addresses = self.batch(rpc, path, [("getnewaddress",)] * count)
        a.call("sendmany", "", {addr: 0.5 for addr in addresses}, None, "", [], None, None, "unset", 10)
        rpc.call("generatetoaddress", 1, outside)
        coins = {c["address"]: (c["txid"], c["vout"]) for c in a.call("listunspent") if c["address"] in addresses}
        root_coins = [coins[addr] for addr in addresses[:JOINED_ROOTS]]
        small_coins = [coins[addr] for addr in addresses[JOINED_ROOTS:JOINED_ROOTS + SMALL_CLUSTERS]]

        # Every root pays 0.2 to a new address of the wallet and keeps the rest as change: two coins each.
        payees = self.batch(rpc, path, [("getnewaddress",)] * (JOINED_ROOTS + 2 * SMALL_CLUSTERS))
        roots = self.batch(rpc, path, [self.send_named({payees[i]: 0.2}, [coin])
                                       for i, coin in enumerate(root_coins + small_coins)])
        root_txids = [r["txid"] for r in roots]
        paid = [(txid, self.output_to(rpc, txid, payees[i])) for i, txid in enumerate(root_txids)]
        change = [(txid, 1 - n) for txid, n in paid]

        # The small clusters: a child spending each small root's payment, two transactions a cluster.
        small = range(JOINED_ROOTS, JOINED_ROOTS + SMALL_CLUSTERS)
        self.batch(rpc, path, [self.send_named({payees[JOINED_ROOTS + SMALL_CLUSTERS + k]: 0.1}, [paid[i]])
                               for k, i in enumerate(small)])
        # The large cluster: join i spends root i's change and root i+1's payment.
        joins = self.batch(rpc, path, [self.send_named({outside: 0.1}, [change[i], paid[i + 1]])
                                       for i in range(JOINED_ROOTS - 1)])
        join_txids = [j["txid"] for j in joins]
        large = set(root_txids[:JOINED_ROOTS]) | set(join_txids)
        self.assertEqual(len(large), 501)
        self.assertEqual(len(rpc.call("getrawmempool")), 501 + 2 * SMALL_CLUSTERS)
        large_coins = [(c["txid"], c["vout"]) for c in a.call("listunspent", 0) if c["txid"] in large]
        large_value = sum(units(c["amount"]) for c in a.call("listunspent", 0) if c["txid"] in large)
        self.assertEqual(len(large_coins), 2 + len(join_txids))
        confirmed = next((c["txid"], c["vout"]) for c in a.call("listunspent", 1)
                         if c["address"] in addresses[-CONFIRMED:])

        def named(outpoints):
            return [{"txid": t, "vout": n} for t, n in outpoints]

        def refusal(outpoint):
            return UNPRICED.format(outpoint[0][:10], outpoint[1])

        large_coin = large_coins[len(large_coins) // 2]
        raw_naming = rpc.call("createrawtransaction", named([confirmed, large_coin]), {outside: 0.3})
        def assert_names_one_of(error, outpoints):
            self.assertEqual(error[0], -4, error)
            pattern = re.escape(UNPRICED).replace(r"\{\}", "{}").format("([0-9a-f]{10})", "([0-9]+)")
            match = re.fullmatch(pattern, error[1])
            self.assertIsNotNone(match, error)
            self.assertIn((match.group(1), int(match.group(2))), {(t[:10], n) for t, n in outpoints}, error)

        large_coin = large_coins[len(large_coins) // 2]
        raw_naming = rpc.call("createrawtransaction", named([confirmed, large_coin]), {outside: 0.3})
        refused = [
            ("send naming a coin of the large cluster beside a confirmed one",
             "send", ({outside: 0.3}, None, "unset", SEND_RATE, {"inputs": named([confirmed, large_coin])}),
             refusal(large_coin)),
            ("walletcreatefundedpsbt naming it", "walletcreatefundedpsbt",
             (named([large_coin, confirmed]), {outside: 0.3}, 0, {"fee_rate": SEND_RATE}), refusal(large_coin)),
            ("fundrawtransaction of a transaction spending it", "fundrawtransaction",
             (raw_naming, {"fee_rate": SEND_RATE}), refusal(large_coin)),
            ("sendall naming it", "sendall",
             ([outside], None, "unset", SEND_RATE, {"inputs": named([confirmed, large_coin])}), refusal(large_coin)),
            # The join's own inputs are coins of the large cluster.
            ("bumpfee of a join", "bumpfee", (join_txids[100], {"fee_rate": SEND_RATE}), [change[100], paid[101]]),
            ("psbtbumpfee of a join", "psbtbumpfee", (join_txids[100], {"fee_rate": SEND_RATE}),
             [change[100], paid[101]]),
            # Without send_max no coin may stay behind: the sweep names the first it cannot price.
            ("sendall of everything", "sendall", ([outside], None, "unset", SEND_RATE), large_coins),
        ]
        for what, method, params, message in refused:
            with self.subTest(what):
                error = self.rpc_error(a, method, *params)
                if isinstance(message, list):
                    assert_names_one_of(error, message)
                else:
                    self.assertEqual(error, (-4, message))

        def beyond_confirmed():
            """An amount that the confirmed coins left do not cover."""
            return amount_text(sum(units(c["amount"]) for c in a.call("listunspent", 1)) + units(5))

        sent = [
            ("sendtoaddress that confirmed coins fund", "sendtoaddress",
             lambda: (outside, 1.0, "", "", False, True, None, "unset", False, SEND_RATE), False),
            ("sendtoaddress that needs the small clusters' coins", "sendtoaddress",
             lambda: (outside, beyond_confirmed(), "", "", False, True, None, "unset", False, SEND_RATE), True),
            ("send that needs them", "send",
             lambda: ({outside: beyond_confirmed()}, None, "unset", SEND_RATE), True),
            ("fundrawtransaction that needs them", "fundrawtransaction",
             lambda: (rpc.call("createrawtransaction", [], {outside: beyond_confirmed()}), {"fee_rate": SEND_RATE}),
             True),
        ]
        for what, method, params, unconfirmed in sent:
            with self.subTest(what):
                reply = a.call(method, *params())
                if method == "fundrawtransaction":
                    signed = a.call("signrawtransactionwithwallet", reply["hex"])
                    self.assertTrue(signed["complete"])
                    txid = rpc.call("sendrawtransaction", signed["hex"])
                else:
                    txid = reply if method == "sendtoaddress" else reply["txid"]
                spent = {i["txid"] for i in rpc.call("getrawtransaction", txid, True)["vin"]}
                self.assertFalse(spent & large, "no coin of the large cluster is spent")
                if unconfirmed:
                    self.assert_pays_rate_with_ancestors(rpc, txid)
                else:
                    entry = rpc.call("getmempoolentry", txid)
                    self.assertGreaterEqual(units(entry["fees"]["base"]), SEND_RATE * entry["vsize"])

        # send_max leaves the coins it cannot price behind, and sweeps the rest.
        with self.subTest("sendall with send_max"):
            reply = a.call("sendall", [outside], None, "unset", SEND_RATE, {"send_max": True})
            self.assertTrue(reply["complete"])
            spent = {i["txid"] for i in rpc.call("getrawtransaction", reply["txid"], True)["vin"]}
            self.assertFalse(spent & large)
            self.assert_pays_rate_with_ancestors(rpc, reply["txid"])
            left = a.call("listunspent", 0)
            self.assertEqual(sorted((c["txid"], c["vout"]) for c in left), sorted(large_coins))

        # Only the large cluster's coins are left: a send they alone could fund says where the funds are.
        with self.subTest("a send only the left-out coins could fund"):
            message = ("Insufficient funds (" + amount_text(large_value) + " is in unconfirmed coins whose "
                       "ancestors cannot be priced: their cluster is too large; it can be spent once they confirm)")
            self.assert_rpc_error(-6, message, "sendtoaddress", outside, 1.0, "", "", False, True, None, "unset",
                                  False, SEND_RATE, rpc=a)
            self.assert_rpc_error(-4, message, "fundrawtransaction",
                                  rpc.call("createrawtransaction", [], {outside: 1.0}), {"fee_rate": SEND_RATE},
                                  rpc=a)
            # More than they hold stays plain.
            self.assert_rpc_error(-6, "Insufficient funds", "sendtoaddress", outside,
                                  amount_text(large_value + units(1)), "", "", False, True, None, "unset", False,
                                  SEND_RATE, rpc=a)

        # Once they confirm they are spent like any coin.
        rpc.call("generatetoaddress", 1, outside)
        txid = a.call("sendtoaddress", outside, 1.0, "", "", False, True, None, "unset", False, SEND_RATE)
        self.assertIn(txid, rpc.call("getrawmempool"))
        self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    main()
