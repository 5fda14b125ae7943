#!/usr/bin/env python3
"""The mempool commands end to end: the argument, decoding and burn checks of sendrawtransaction, testmempoolaccept
over single transactions and packages, submitpackage, and the entry objects, listings and relation queries of a
chain of three. Relay to other nodes is p2p_tx_relay.py's."""

from framework.test_framework import OrrindelTestCase, main
from framework.wallet import COIN, MiniWallet, hash256

BURN = "Unspendable output exceeds maximum configured by user (maxburnamount)"
RANGE = "Array must contain between 1 and 25 transactions."
TOPOLOGY = "package topology disallowed. not child-with-parents or parents depend on each other."


class MempoolRPCTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.node, self.rpc = self.start_node_with_rpc()
        self.wallet = MiniWallet(self.rpc)
        self.wallet.mine(8)
        self.rpc.call("generatetoaddress", 100, self.wallet.address)
        self.coins = self.wallet.mature_coins(109)
        self.assertEqual(len(self.coins), 8)

    def pool(self):
        return sorted(self.rpc.call("getrawmempool"))

    def test_sendrawtransaction_checks(self):
        tx = self.wallet.spend([self.coins[0]])
        for args, code, message in [
                ([1], -8, "Fee rates larger than or equal to 1 COIN/kvB are not accepted"),
                (["1.0"], -8, "Fee rates larger than or equal to 1 COIN/kvB are not accepted"),
                ([0.000000001], -3, "Invalid amount"),
                (["0.000000001"], -3, "Invalid amount"),
                ([-1], -3, "Amount out of range"),
                ([True], -3, "Amount is not a number or string")]:
            self.assert_rpc_error(code, message, "sendrawtransaction", tx.hex(), *args)
        for bad in ["zz", "0", tx.hex() + "00"]:
            self.assert_rpc_error(-22, "TX decode failed. Make sure the tx has at least one input.",
                                  "sendrawtransaction", bad)
        burn = self.wallet.spend([self.coins[1]], outputs=[(self.wallet.script, 49 * COIN), (b"\x6a", 1)])
        self.assert_rpc_error(-25, BURN, "sendrawtransaction", burn.hex())
        # Past the burn check the transaction reaches acceptance, which refuses the bare data output, and a
        # transaction that passes is broadcast through the peer manager.
        self.assert_rpc_error(-26, "bad-txns-vout-script", "sendrawtransaction", burn.hex(), None, 0.00000001)
        self.assertEqual(self.rpc.call("sendrawtransaction", tx.hex(), ["max-fee-exceeded"]), tx.txid())
        self.assertEqual(self.pool(), [tx.txid()])
        self.assertIn("doc/policy/packages.md", self.rpc.call("help", "submitpackage"))

    def test_testmempoolaccept(self):
        tx = self.wallet.spend([self.coins[0]])
        [result] = self.rpc.call("testmempoolaccept", [tx.hex()])
        self.assertEqual(list(result), ["txid", "wtxid", "usage", "allowed", "vsize", "fees"])
        self.assertEqual(result["txid"], tx.txid())
        self.assertTrue(result["allowed"])
        self.assertEqual(result["fees"]["base"], 0.0001)
        self.assertEqual(list(result["fees"]), ["base", "effective-feerate", "effective-includes"])

        self.assert_rpc_error(-8, RANGE, "testmempoolaccept", [])
        self.assert_rpc_error(-8, RANGE, "testmempoolaccept", [tx.hex()] * 26)
        self.assert_rpc_error(-22, "TX decode failed: beef Make sure the tx has at least one input.",
                              "testmempoolaccept", [tx.hex(), tx.hex(), "beef"])

        orphan = self.wallet.spend([self.wallet.output_coin(tx, 0)])
        orphan.inputs[0].index = 5
        [missing] = self.rpc.call("testmempoolaccept", [self.wallet.sign(orphan, [tx.outputs[0]]).hex()])
        self.assertEqual((missing["allowed"], missing["reject-reason"]), (False, "missing-inputs"))
        self.assertNotIn("reject-details", missing)

        data = self.wallet.spend([self.coins[1]], outputs=[(self.wallet.script, 49 * COIN), (b"\x6a", 0)])
        [refused] = self.rpc.call("testmempoolaccept", [data.hex()])
        self.assertEqual((refused["allowed"], refused["reject-reason"]), (False, "bad-txns-vout-script"))

        # About 1 COIN/kvB: over the default cap, and the child after it is not judged.
        pricey = self.wallet.spend([self.coins[2]], fee=COIN // 10)
        child = self.wallet.spend([self.wallet.output_coin(pricey, 0)])
        capped = self.rpc.call("testmempoolaccept", [pricey.hex(), child.hex()])
        self.assertEqual(capped[0]["reject-reason"], "max-fee-exceeded")
        self.assertEqual(list(capped[1]), ["txid", "wtxid", "usage"])
        self.assertTrue(all(r["allowed"] for r in self.rpc.call("testmempoolaccept", [pricey.hex(), child.hex()], 0)))
        [ignored] = self.rpc.call("testmempoolaccept", [pricey.hex()], None, ["max-fee-exceeded"])
        self.assertTrue(ignored["allowed"])
        self.assertEqual(self.pool(), [])

    def test_submitpackage(self):
        parent = self.wallet.spend([self.coins[0]])
        child = self.wallet.spend([self.wallet.output_coin(parent, 0)], fee=50_000)
        other = self.wallet.spend([self.coins[1]])
        self.assert_rpc_error(-25, TOPOLOGY, "submitpackage", [parent.hex(), other.hex()])
        burn = self.wallet.spend([self.coins[2]], outputs=[(self.wallet.script, 49 * COIN), (b"\x6a", 1)])
        self.assert_rpc_error(-25, BURN, "submitpackage", [other.hex(), burn.hex()])
        self.assert_rpc_error(-8, RANGE, "submitpackage", [])
        self.assertEqual(self.pool(), [])

        # Accepted and broadcast.
        self.assertEqual(self.rpc.call("submitpackage", [parent.hex(), child.hex()])["package_msg"], "success")
        self.assertEqual(self.pool(), sorted([parent.txid(), child.txid()]))
        # A double spend paying no more than what is in the pool is refused by acceptance and broadcasts nothing.
        twin = self.wallet.spend([self.coins[0]], fee=5_000)
        reply = self.rpc.call("submitpackage", [twin.hex()])
        self.assertNotEqual(reply["package_msg"], "success")
        self.assertIn("error", reply["tx-results"][self.wtxid(twin)])
        self.assertEqual(reply["replaced-transactions"], [])
        self.assertEqual(self.pool(), sorted([parent.txid(), child.txid()]))

    @staticmethod
    def wtxid(tx):
        return hash256(tx.serialize())[::-1].hex()

    def test_entries_and_relations(self):
        # A <- B <- C; B spends both outputs of A.
        value = self.coins[0].value
        a = self.wallet.spend([self.coins[0]], outputs=[(self.wallet.script, value // 2),
                                                         (self.wallet.script, value // 2 - 10_000)])
        b = self.wallet.spend([self.wallet.output_coin(a, 0), self.wallet.output_coin(a, 1)])
        c = self.wallet.spend([self.wallet.output_coin(b, 0)])
        start = self.rpc.call("getrawmempool", False, True)["mempool_sequence"]
        for package in ([a.hex(), b.hex()], [c.hex()]):
            self.assertEqual(self.rpc.call("submitpackage", package)["package_msg"], "success")
        self.assertEqual(self.pool(), sorted([a.txid(), b.txid(), c.txid()]))

        entry = self.rpc.call("getmempoolentry", b.txid())
        self.assertEqual(list(entry), ["vsize", "weight", "time", "height", "startingpriority", "currentpriority",
                                       "descendantcount", "descendantsize", "ancestorcount", "ancestorsize", "wtxid",
                                       "hash", "fees", "depends", "spentby", "bip125-replaceable", "unbroadcast"])
        self.assertEqual(entry["hash"], entry["wtxid"])
        self.assertEqual(entry["wtxid"], self.wtxid(b))
        self.assertEqual(entry["depends"], [a.txid()])
        self.assertEqual(entry["spentby"], [c.txid()])
        self.assertEqual((entry["ancestorcount"], entry["descendantcount"]), (2, 2))

        def uint256_order(txids):
            return sorted(txids, key=lambda t: bytes.fromhex(t)[::-1])
        self.assertEqual(self.rpc.call("getmempoolancestors", c.txid()), uint256_order([a.txid(), b.txid()]))
        self.assertEqual(self.rpc.call("getmempooldescendants", a.txid()), uint256_order([b.txid(), c.txid()]))
        self.assertEqual(self.rpc.call("getmempoolancestors", c.txid(), True)[b.txid()], entry)
        self.assertEqual(self.rpc.call("getmempooldescendants", c.txid()), [])
        self.assertEqual(self.rpc.call("getrawmempool", True)[b.txid()], entry)

        self.assert_rpc_error(-5, "Transaction not in mempool", "getmempoolentry", self.coins[1].txid)
        self.assert_rpc_error(-5, "Transaction not in mempool", "getmempoolancestors", self.wtxid(c))
        short = b.txid()[1:]
        self.assert_rpc_error(-8, f"parameter 1 must be of length 64 (not 63, for '{short}')", "getmempoolentry",
                              short)
        self.assert_rpc_error(-8, "Verbose results cannot contain mempool sequence values.", "getrawmempool", True,
                              True)

        # Polling: each entry's sequence is at or above the counter before it entered.
        listing = self.rpc.call("listmempooltransactions")
        self.assertEqual(list(listing), ["mempool_sequence", "txs"])
        self.assertEqual(sorted(t["txid"] for t in listing["txs"]), self.pool())
        by_txid = {t["txid"]: t["entry_sequence"] for t in listing["txs"]}
        self.assertGreaterEqual(min(by_txid.values()), start)
        since_c = self.rpc.call("listmempooltransactions", by_txid[c.txid()], True)
        self.assertEqual([t["txid"] for t in since_c["txs"]], [c.txid()])
        self.assertEqual(list(since_c["txs"][0])[:2], ["entry_sequence", "txid"])
        self.assertNotIn("hex", since_c["txs"][0])
        after = self.rpc.call("listmempooltransactions", listing["mempool_sequence"] + 1)
        self.assertEqual(after, {"mempool_sequence": listing["mempool_sequence"], "txs": []})
        self.assertEqual(self.rpc.call("getrawmempool", False, True)["txids"], self.rpc.call("getrawmempool"))


if __name__ == "__main__":
    main()
