#!/usr/bin/env python3
"""Dropping a confirmed payment with "removeprunedfunds" and bringing it back with "importprunedfunds" and its
"gettxoutproof" proof, end to end with every reply checked against its documented shape (-rpcdoccheck=1): the
payment comes back confirmed in its block, a second import leaves one transaction, and a proof that does not carry
the transaction or a txid the wallet lacks are refused with their exact texts. A self-payment imported again counts
the coin it spends spent at once: the balances equal listunspent's sum and those of the wallet loaded again."""

from framework.rpc import PathClient, node_rpc
from framework.test_framework import OrrindelTestCase, main
from framework.wallet_rpc import units


def unspent(wallet):
    """The wallet's listunspent, in the order of the outpoints."""
    return sorted(wallet.call("listunspent"), key=lambda coin: (coin["txid"], coin["vout"]))


def unspent_sum(wallet):
    return sum(units(coin["amount"]) for coin in wallet.call("listunspent"))


class WalletPrunedFundsTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.skip_unless_wallet()
        node = self.add_node()
        node.start(["-rpcdoccheck=1"])
        node.wait_started()
        self.rpc = node_rpc(node)
        self.addCleanup(self.rpc.close)
        self.w = PathClient(self.rpc, "/wallet/w")

    def test_a_removed_payment_comes_back_confirmed_in_its_block(self):
        self.rpc.call("createwallet", "miner")
        self.rpc.call("createwallet", "w")
        miner = PathClient(self.rpc, "/wallet/miner")
        self.rpc.call("generatetoaddress", 101, miner.call("getnewaddress", "", "bech32"))
        address = self.w.call("getnewaddress", "", "bech32")
        txid = miner.call("sendtoaddress", address, 1)
        block = self.rpc.call("generatetoaddress", 1, miner.call("getnewaddress", "", "bech32"))[0]
        raw = self.rpc.call("getrawtransaction", txid, 0, block)
        proof = self.rpc.call("gettxoutproof", [txid])

        def coins():
            return [(u["txid"], u["confirmations"]) for u in self.w.call("listunspent")]

        self.assertEqual(coins(), [(txid, 1)])
        self.assertIsNone(self.w.call("removeprunedfunds", txid))
        self.assertEqual(coins(), [])
        self.assertEqual(self.w.call("getbalance"), 0)

        for _ in range(2):
            self.assertIsNone(self.w.call("importprunedfunds", raw, proof))
            self.assertEqual(coins(), [(txid, 1)])
        self.assertEqual(self.w.call("getbalance"), 1)

        coinbase = self.rpc.call("getblock", block, 2)["tx"][0]
        self.assert_rpc_error(-5, "Transaction given doesn't exist in proof", "importprunedfunds", coinbase["hex"],
                              proof, rpc=self.w)
        self.assert_rpc_error(-8, "proof must be hexadecimal string (not 'zz')", "importprunedfunds", raw, "zz",
                              rpc=self.w)
        self.assert_rpc_error(-22, "TX decode failed. Make sure the tx has at least one input.", "importprunedfunds",
                              "00", proof, rpc=self.w)
        # A header changed outside its merkle root names no block the node knows; the version is its first byte.
        altered = format(int(proof[:2], 16) ^ 1, "02x") + proof[2:]
        self.assert_rpc_error(-5, "Block not found in chain", "importprunedfunds", raw, altered, rpc=self.w)
        self.rpc.call("createwallet", "other")
        self.assert_rpc_error(-5, "No addresses in wallet correspond to included transaction", "importprunedfunds",
                              raw, proof, rpc=PathClient(self.rpc, "/wallet/other"))
        self.assertEqual(PathClient(self.rpc, "/wallet/other").call("listunspent"), [])
        unknown = "5d1e04c7a93f6b2e8d0c71a4f9e36b58c2d7e0a1b4f69c3e8a5d2b07c1f4e963"
        self.assert_rpc_error(-4, f"Transaction {unknown} does not belong to this wallet", "removeprunedfunds",
                              unknown, rpc=self.w)
        self.assert_rpc_error(-8, f"txid must be of length 64 (not 63, for '{unknown[1:]}')", "removeprunedfunds",
                              unknown[1:], rpc=self.w)
        self.assertEqual(coins(), [(txid, 1)])

    def test_a_spend_imported_again_counts_the_coin_it_spends_spent(self):
        """A confirmed self-payment that spends a coin of 30 is removed, the balance looked at, and imported again
        with its proof: the balances are those of before, the sum of listunspent, and those the wallet gives after a
        reload; for a self-payment left unspent, one whose output a later payment spent, and in a wallet with
        avoid_reuse, where the coin's address counts as used."""
        self.rpc.call("createwallet", "miner")
        miner = PathClient(self.rpc, "/wallet/miner")
        self.rpc.call("generatetoaddress", 101, miner.call("getnewaddress"))
        for case in ("unspent", "spent later", "avoid_reuse"):
            with self.subTest(case=case):
                name = case.replace(" ", "_")
                self.rpc.call("createwallet", name, False, False, "", case == "avoid_reuse")
                w = PathClient(self.rpc, f"/wallet/{name}")
                miner.call("sendtoaddress", w.call("getnewaddress"), 30)
                self.rpc.call("generatetoaddress", 1, miner.call("getnewaddress"))
                txid = w.call("sendtoaddress", w.call("getnewaddress"), 30, "", "", True)
                block = self.rpc.call("generatetoaddress", 1, miner.call("getnewaddress"))[0]
                raw = self.rpc.call("getrawtransaction", txid, 0, block)
                proof = self.rpc.call("gettxoutproof", [txid])
                if case == "spent later":
                    w.call("send", {miner.call("getnewaddress"): 10})
                    self.rpc.call("generatetoaddress", 1, miner.call("getnewaddress"))
                before = w.call("getbalances")["mine"]

                w.call("removeprunedfunds", txid)
                # Looked at: the coin of 30 counts unspent again ("used" where its address was spent from), and
                # its amounts are cached so.
                removed = w.call("getbalances")["mine"]
                self.assertEqual(units(removed["trusted"] + removed.get("used", 0)), unspent_sum(w))
                self.assertIn(30, [coin["amount"] for coin in w.call("listunspent")])
                w.call("importprunedfunds", raw, proof)
                balances = w.call("getbalances")["mine"]
                self.assertEqual(balances, before)
                self.assertEqual(units(balances["trusted"] + balances.get("used", 0)), unspent_sum(w))
                self.assertEqual(w.call("getbalance"), balances["trusted"])
                coins = unspent(w)
                self.rpc.call("unloadwallet", name)
                self.rpc.call("loadwallet", name)
                self.assertEqual(w.call("getbalances")["mine"], before)
                self.assertEqual(unspent(w), coins)


if __name__ == "__main__":
    main()
