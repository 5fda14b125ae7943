#!/usr/bin/env python3
"""getblockstats end to end: a block with two mini-wallet spends of known fees, checked against the block as
getblock shows it (sizes, weights, outputs and the coins spent); the selection and its byte order; a coinbase-only
block and the genesis block; the hash-or-height errors; the node keeps serving after each bad request."""

from framework.rpc import node_rpc
from framework.test_framework import OrrindelTestCase, main
from framework.wallet import COIN, MiniWallet

ALL_STATS = ["avgfee", "avgfeerate", "avgtxsize", "blockhash", "feerate_percentiles", "height", "ins", "maxfee",
             "maxfeerate", "maxtxsize", "medianfee", "mediantime", "mediantxsize", "minfee", "minfeerate",
             "mintxsize", "outs", "subsidy", "swtotal_size", "swtotal_weight", "swtxs", "time", "total_out",
             "total_size", "total_weight", "totalfee", "txs", "utxo_increase", "utxo_size_inc",
             "utxo_increase_actual", "utxo_size_inc_actual"]


def compact_size_length(n):
    return 1 if n < 0xFD else 3 if n <= 0xFFFF else 5 if n <= 0xFFFFFFFF else 9


def entry_size(script_hex):
    """What one output adds to the unspent-output set in the statistics."""
    length = len(script_hex) // 2
    return 8 + compact_size_length(length) + length + 41


def spendable(script_hex):
    return not script_hex.startswith("6a") and len(script_hex) // 2 <= 10_000


class BlockStatsTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.node = self.add_node(["-rpcdoccheck=1"])
        self.node.start()
        self.node.wait_started()
        self.rpc = node_rpc(self.node)
        self.addCleanup(self.rpc.close)
        self.wallet = MiniWallet(self.rpc)

    def test_block_statistics(self):
        self.wallet.mine(110)
        coins = [c for c in self.wallet.mature_coins(111) if c.coinbase][:2]
        spends = [self.wallet.spend([coins[0]], fee=1000), self.wallet.spend([coins[1]], fee=3000)]
        block_hash = self.wallet.mine(1, spends)[0]
        height = 111

        stats = self.rpc.call("getblockstats", height)
        self.assertEqual(list(stats), ALL_STATS)
        self.assertEqual(self.rpc.call("getblockstats", block_hash), stats)
        self.assertEqual(self.rpc.call("getblockstats", height, None), stats)
        self.assertEqual(self.rpc.call("getblockstats", height, []), stats)
        self.assertEqual((stats["height"], stats["blockhash"]), (height, block_hash))
        self.assertEqual((stats["txs"], stats["ins"], stats["totalfee"]), (3, 2, 4000))
        self.assertEqual((stats["minfee"], stats["maxfee"], stats["medianfee"], stats["avgfee"]),
                         (1000, 3000, 2000, 2000))
        self.assertEqual(stats["subsidy"], 5000000000 >> (height // 160))
        self.assertEqual(stats["utxo_increase"], stats["outs"] - stats["ins"])

        # Every figure against the block as the node shows it, spent coins included.
        block = self.rpc.call("getblock", block_hash, 3)
        self.assertEqual((stats["time"], stats["mediantime"]), (block["time"], block["mediantime"]))
        txs = block["tx"][1:]
        weights = [t["weight"] for t in txs]
        sizes = [t["size"] for t in txs]
        fees = [round(t["fee"] * COIN) for t in txs]
        rates = [fee * 4 // weight for fee, weight in zip(fees, weights)]
        self.assertEqual(fees, [1000, 3000])
        self.assertEqual(stats["total_weight"], sum(weights))
        self.assertEqual(stats["total_size"], sum(sizes))
        self.assertEqual((stats["swtxs"], stats["swtotal_size"], stats["swtotal_weight"]), (2, sum(sizes), sum(weights)))
        self.assertEqual((stats["mintxsize"], stats["maxtxsize"], stats["mediantxsize"], stats["avgtxsize"]),
                         (min(sizes), max(sizes), sum(sizes) // 2, sum(sizes) // 2))
        self.assertEqual((stats["minfeerate"], stats["maxfeerate"]), (min(rates), max(rates)))
        self.assertEqual(stats["avgfeerate"], 4000 * 4 // sum(weights))
        self.assertEqual(stats["total_out"], sum(round(o["value"] * COIN) for t in txs for o in t["vout"]))
        outputs = [o["scriptPubKey"]["hex"] for t in block["tx"] for o in t["vout"]]
        spent = [i["prevout"]["scriptPubKey"]["hex"] for t in txs for i in t["vin"]]
        self.assertEqual(stats["outs"], len(outputs))
        self.assertTrue(any(not spendable(s) for s in outputs))  # the witness commitment
        self.assertEqual(stats["utxo_size_inc"], sum(map(entry_size, outputs)) - sum(map(entry_size, spent)))
        self.assertEqual(stats["utxo_size_inc_actual"],
                         sum(entry_size(s) for s in outputs if spendable(s)) - sum(map(entry_size, spent)))
        self.assertEqual(stats["utxo_increase_actual"], sum(map(spendable, outputs)) - len(spent))

        # A selection answers in byte order, a repeated name once.
        selected = self.rpc.call("getblockstats", height, ["minfeerate", "avgfeerate", "minfeerate"])
        self.assertEqual(list(selected.items()), [("avgfeerate", stats["avgfeerate"]),
                                                  ("minfeerate", stats["minfeerate"])])
        self.assert_rpc_error(-8, "Invalid selected statistic 'foo'", "getblockstats", height, ["height", "foo"])
        self.assert_rpc_error(-3, "JSON value of type number is not of expected type string", "getblockstats",
                              height, ["height", 5])

        # A block of its coinbase alone.
        empty = self.rpc.call("getblockstats", 105)
        for key in ("avgfee", "avgfeerate", "avgtxsize", "minfee", "minfeerate", "mintxsize", "medianfee",
                    "mediantxsize", "ins", "totalfee", "total_weight", "swtxs"):
            self.assertEqual(empty[key], 0, key)
        self.assertEqual(empty["feerate_percentiles"], [0, 0, 0, 0, 0])
        self.assertEqual((empty["txs"], empty["utxo_increase"]), (1, empty["outs"]))

        # The genesis outputs never become spendable entries.
        genesis = self.rpc.call("getblockstats", 0)
        self.assertEqual((genesis["utxo_increase_actual"], genesis["utxo_size_inc_actual"]), (0, 0))
        self.assertEqual(genesis["utxo_increase"], genesis["outs"])
        self.assertGreater(genesis["utxo_size_inc"], 0)

        self.assert_rpc_error(-8, f"Target block height {height + 1} after current tip {height}", "getblockstats",
                              height + 1)
        self.assert_rpc_error(-8, "Target block height -1 is negative", "getblockstats", -1)
        self.assert_rpc_error(-5, "Block not found", "getblockstats", "ab" * 32)
        self.assert_rpc_error(-8, "hash_or_height must be of length 64 (not 3, for 'abc')", "getblockstats", "abc")
        self.assertEqual(self.rpc.call("getblockcount"), height)


if __name__ == "__main__":
    main()
