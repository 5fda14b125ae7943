#!/usr/bin/env python3
"""The wallet's history as gettransaction and listtransactions show it, every reply checked against its documented
shape: a payment from one daemon's wallet to the other's, pending and then confirmed, from both sides; the paging of
the sender's history and its refusals; and the categories of its coinbases as they mature and when their block is
invalidated."""

from framework.test_framework import OrrindelTestCase, main
from framework.util import wait_until

FALLBACK_FEE = "-fallbackfee=0.0002"
RECORD_KEYS = ["confirmations", "blockhash", "blockheight", "blockindex", "blocktime", "txid", "wtxid",
               "walletconflicts", "mempoolconflicts", "time", "timereceived", "bip125-replaceable"]
PENDING_KEYS = ["confirmations", "trusted", "in_mempool", "txid", "wtxid", "walletconflicts", "mempoolconflicts",
                "time", "timereceived", "bip125-replaceable"]


def units(amount):
    """A JSON amount (eight decimals) in the smallest unit."""
    return round(amount * 100_000_000)


class WalletHistoryTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.skip_unless_wallet()

    def funded_node(self):
        return self.start_funded_wallet_node(["-rpcdoccheck=1", FALLBACK_FEE, "-listen=1", "-debug=net"])

    def test_a_payment_from_both_sides_then_the_senders_history(self):
        node_a, rpc_a, a = self.funded_node()
        node_b = self.start_connected_node(node_a, extra_args=["-rpcdoccheck=1", FALLBACK_FEE])
        rpc_b = self.rpc_of(node_b)
        wait_until(lambda: rpc_b.call("getblockcount") == 101, timeout=60, what="B at A's tip")
        self.assertEqual(rpc_b.call("createwallet", "b"), {"name": "b"})
        address = rpc_b.call("getnewaddress", "", "bech32")

        txid = a.call("sendtoaddress", address, 1.5, "c", "shop")
        pending = a.call("gettransaction", txid)
        # The wallet's own unconfirmed spend, in the mempool and replaceable under the default -walletrbf.
        self.assertEqual(list(pending)[2:2 + len(PENDING_KEYS)], PENDING_KEYS)
        self.assertEqual(pending["confirmations"], 0)
        self.assertIs(pending["trusted"], True)
        self.assertIs(pending["in_mempool"], True)
        self.assertEqual(pending["bip125-replaceable"], "yes")

        wait_until(lambda: txid in rpc_b.call("getrawmempool"), timeout=60, what="the payment relayed to B")
        block = rpc_a.call("generatetoaddress", 1, a.call("getnewaddress"))[0]
        wait_until(lambda: rpc_b.call("getbalances")["lastprocessedblock"]["height"] == 102, timeout=60,
                   what="the block in B's wallet")

        received = rpc_b.call("gettransaction", txid)
        self.assertEqual(list(received), ["amount"] + RECORD_KEYS + ["details", "hex", "lastprocessedblock"])
        self.assertEqual(units(received["amount"]), units(1.5))
        self.assertEqual(received["confirmations"], 1)
        self.assertEqual((received["blockhash"], received["blockheight"]), (block, 102))
        self.assertEqual(received["bip125-replaceable"], "no")
        self.assertEqual(received["lastprocessedblock"], {"hash": block, "height": 102})
        [detail] = received["details"]
        self.assertEqual(list(detail), ["address", "parent_descs", "category", "amount", "label", "vout", "abandoned"])
        self.assertEqual((detail["address"], detail["category"], units(detail["amount"]), detail["label"],
                          detail["abandoned"]), (address, "receive", units(1.5), "", False))
        self.assertEqual(len(detail["parent_descs"]), 1)
        decoded = rpc_b.call("gettransaction", txid, None, True)["decoded"]
        self.assertEqual(decoded["vout"][detail["vout"]]["scriptPubKey"]["address"], address)

        sent = a.call("gettransaction", txid)
        self.assertEqual(list(sent), ["amount", "fee"] + RECORD_KEYS + ["comment", "to", "details", "hex",
                                                                      "lastprocessedblock"])
        self.assertEqual(units(sent["amount"]), -units(1.5))
        self.assertLess(sent["fee"], 0)
        self.assertEqual((sent["comment"], sent["to"]), ("c", "shop"))
        self.assertEqual(sent["hex"], received["hex"])
        [send] = sent["details"]
        self.assertEqual((send["category"], send["address"], units(send["amount"]), send["vout"], send["fee"]),
                         ("send", address, -units(1.5), detail["vout"], sent["fee"]))

        verbose = a.call("gettransaction", txid, None, True)
        self.assertEqual(list(verbose)[-3:], ["hex", "decoded", "lastprocessedblock"])
        self.assertEqual(verbose["decoded"]["txid"], txid)
        self.assertNotIn("hex", verbose["decoded"])
        self.assert_rpc_error(-5, "Invalid or non-wallet transaction id", "gettransaction", "ab" * 32, rpc=a)
        # Known to A's node, but a coinbase of A's, not B's.
        coinbase = rpc_a.call("getblock", block)["tx"][0]
        self.assert_rpc_error(-5, "Invalid or non-wallet transaction id", "gettransaction", coinbase, rpc=rpc_b)

        # A's newest entries, oldest first: the payment, then the coinbase of the block that confirmed it, which the
        # wallet learnt of last.
        listed = a.call("listtransactions")
        self.assertEqual(len(listed), 10)
        self.assertEqual([(e["txid"], e["category"]) for e in listed[-2:]], [(txid, "send"), (coinbase, "immature")])
        # The long form of a sent entry: the record between "fee" and "abandoned".
        keys = list(listed[-2])
        self.assertEqual(keys[keys.index("fee") + 1:], RECORD_KEYS + ["comment", "to", "abandoned"])
        self.assertEqual(a.call("listtransactions", "*", 2, 1), listed[-3:-1])
        self.assertEqual(a.call("listtransactions", "*", 0), [])
        self.assertEqual(a.call("listtransactions", None, 1000, 103), [])
        self.assertEqual(len(a.call("listtransactions", "*", 1000)), 103)
        # B's only entry.
        self.assertEqual([(e["txid"], e["category"]) for e in rpc_b.call("listtransactions", "*")],
                         [(txid, "receive")])
        for code, message, params in [
            (-8, 'Label argument must be a valid label name or "*".', ("",)),
            (-8, "Negative count", ("*", -1)),
            (-8, "Negative from", ("*", 1, -1)),
            (-8, "Negative count", ("*", -1, -1)),
        ]:
            self.assert_rpc_error(code, message, "listtransactions", *params, rpc=a)

    def test_coinbase_categories_follow_maturity_and_the_blocks_fate(self):
        _, rpc, a = self.funded_node()
        rpc.call("generatetoaddress", 1, a.call("getnewaddress"))

        def categories():
            return {e["blockheight"] if "blockheight" in e else e["txid"]: e["category"]
                    for e in a.call("listtransactions", "*", 1000)}

        # 102 blocks: the coinbases of heights 1 and 2 have 102 and 101 confirmations, that of 3 has 100.
        seen = categories()
        self.assertEqual(len(seen), 102)
        self.assertEqual([seen[h] for h in (1, 2, 3, 102)], ["generate", "generate", "immature", "immature"])
        self.assertEqual(sum(1 for c in seen.values() if c == "generate"), 2)

        tip = rpc.call("getbestblockhash")
        tip_coinbase = rpc.call("getblock", tip)["tx"][0]
        rpc.call("invalidateblock", tip)
        wait_until(lambda: a.call("getbalances")["lastprocessedblock"]["height"] == 101, timeout=60,
                   what="the wallet back at 101")
        orphan = a.call("gettransaction", tip_coinbase)
        self.assertEqual(orphan["confirmations"], 0)
        self.assertIs(orphan["generated"], True)
        self.assertEqual(orphan["details"][0]["category"], "orphan")
        self.assertEqual(units(orphan["amount"]), 0)
        seen = categories()
        self.assertEqual(seen[tip_coinbase], "orphan")
        self.assertEqual([seen[h] for h in (1, 2)], ["generate", "immature"])

        rpc.call("reconsiderblock", tip)
        wait_until(lambda: a.call("getbalances")["lastprocessedblock"]["height"] == 102, timeout=60,
                   what="the wallet back at 102")
        self.assertEqual(a.call("gettransaction", tip_coinbase)["details"][0]["category"], "immature")

    def test_help_of_both_commands(self):
        _, rpc = self.start_node_with_rpc(["-rpcdoccheck=1"])
        text = rpc.call("help", "gettransaction")
        self.assertTrue(text.startswith('gettransaction "txid" ( include_watchonly verbose )\n'),
                        text.splitlines()[0])
        self.assertIn("\nGet detailed information about in-wallet transaction <txid>\n", text)
        text = rpc.call("help", "listtransactions")
        self.assertTrue(text.startswith('listtransactions ( "label" count skip include_watchonly )\n'),
                        text.splitlines()[0])
        self.assertIn('"orphan"                Orphaned coinbase transactions received.', text)


if __name__ == "__main__":
    main()
