#!/usr/bin/env python3
"""Every answer about a wallet's coins and balances against the walk over every record, over a table of wallets:
coins confirmed, immature and maturing across blocks and a disconnection, unconfirmed and trusted or not through
their parents, locked, spent in the mempool, abandoned, conflicted, replaced, reorganised away and back,
watch-only, avoid-reuse with a reused address, several descriptors, a key bought in by a refill after its payment
and a first label on an address already paid. The node runs with -walletcheckcoins: each listing and balance is
also worked out over every record and a difference fails the call. Each answer must also come in the coin order
(ascending txid as stored, outputs by index, within each output type) and be the same after a restart."""

from framework.rpc import PathClient, node_rpc
from framework.test_framework import OrrindelTestCase, main

ARGS = ["-walletcheckcoins=1", "-rpcdoccheck=1"]


def coin_key(entry):
    """The coin order: the stored txid bytes (the shown hex reversed), then the output index."""
    return bytes.fromhex(entry["txid"])[::-1], entry["vout"]


def type_of(entry):
    """The output type a coin is listed under, as the shape of its script shows it: the wallets of the test hold
    one kind of script per output type."""
    script = entry["scriptPubKey"]
    return len(script), script[:4]


class WalletCoinRecordsTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.skip_unless_wallet()
        self.node, self.rpc = self.start_node_with_rpc(ARGS)
        self.wallets = []

    def wallet(self, name, **options):
        self.assertEqual(self.rpc.call("createwallet", name, *self.create_params(options)), {"name": name})
        self.wallets.append(name)
        return PathClient(self.rpc, f"/wallet/{name}")

    @staticmethod
    def create_params(options):
        return [options.get("disable_private_keys", False), options.get("blank", False), None,
                options.get("avoid_reuse", False)]

    def mine(self, count=1, address=None):
        return self.rpc.call("generatetoaddress", count, address or self.miner_address)

    def answers(self, name):
        """Every answer about the wallet's coins and balances that the kept records serve."""
        w = PathClient(self.rpc, f"/wallet/{name}")
        info = w.call("getwalletinfo")
        out = {}
        out["listunspent"] = w.call("listunspent")
        out["listunspent 0"] = everything = w.call("listunspent", 0)
        out["listunspent 0 2"] = w.call("listunspent", 0, 2)
        out["listunspent 2"] = w.call("listunspent", 2)
        out["safe only"] = w.call("listunspent", 0, 9999999, [], False)
        addresses = sorted({e["address"] for e in everything if "address" in e})[:2]
        if addresses:
            out["by address"] = w.call("listunspent", 0, 9999999, addresses)
        amounts = sorted(e["amount"] for e in everything)
        options = [{"maximumCount": 1}, {"maximumCount": 3}, {"include_immature_coinbase": True},
                   {"include_immature_coinbase": True, "maximumCount": 2}]
        if amounts:
            options += [{"minimumSumAmount": amounts[-1]}, {"minimumSumAmount": round(sum(amounts) / 2, 8)},
                        {"minimumAmount": amounts[len(amounts) // 2]},
                        {"maximumAmount": amounts[len(amounts) // 2]}]
        for option in options:
            out[f"options {sorted(option.items())}"] = w.call("listunspent", 0, 9999999, [], True, option)
        out["getbalances"] = w.call("getbalances")
        # The ledger balance of "*" stays a walk over every record.
        out["getbalance"] = [w.call("getbalance"), w.call("getbalance", "*", 0, True, False),
                             w.call("getbalance", "*", 3, True, False)]
        if info.get("avoid_reuse"):
            out["getbalance reused"] = w.call("getbalance", None, None, None, False)
        out["listlockunspent"] = w.call("listlockunspent")
        for key, listing in out.items():
            if not key.startswith(("listunspent", "safe", "by address", "options")):
                continue
            for before, after in zip(listing, listing[1:]):
                if type_of(before) == type_of(after):
                    self.assertLess(coin_key(before), coin_key(after), f"{name}: {key}")
        return out

    def check_all(self, what):
        """Each wallet's answers (the node checks them against the walk over every record)."""
        return {name: self.answers(name) for name in self.wallets}

    def restart(self):
        self.rpc.close()
        self.node.stop()
        since = len(self.node.read_debug_log())
        self.node.start(ARGS)
        self.rpc = self.rpc_of(self.node, since=since)
        for name in self.wallets:
            self.assertEqual(self.rpc.call("loadwallet", name)["name"], name)

    def test_a_table_of_wallets_against_the_walk_over_every_record(self):
        miner = self.wallet("miner")
        self.miner_address = miner.call("getnewaddress", "", "bech32")
        self.mine(110)

        # h: a history wallet. Payments from outside, own payments with change, a locked coin, a spend in the
        # mempool, a replaced and abandoned spend, a conflicted one and a coinbase of its own.
        h = self.wallet("h")
        paid = [h.call("getnewaddress") for _ in range(4)]
        for i, address in enumerate(paid):
            miner.call("sendtoaddress", address, 1 + i)
        self.check_all("untrusted payments in the mempool")
        self.mine()
        for _ in range(3):
            h.call("sendtoaddress", h.call("getnewaddress"), 0.5)
        self.check_all("own payments in the mempool, trusted through their parents")
        coin = h.call("listunspent")[0]
        # Persistent: the lock is the same after the restart.
        self.assertTrue(h.call("lockunspent", False, [{"txid": coin["txid"], "vout": coin["vout"]}], True))
        spend = h.call("sendtoaddress", self.miner_address, 0.25, "", "", False, True)
        self.check_all("a locked coin and a spend in the mempool")
        bumped = h.call("bumpfee", spend)["txid"]
        self.assertTrue(h.call("abandontransaction", spend) is None)
        self.check_all("a replaced spend, abandoned")
        self.mine()
        # The bump confirmed: a second bump of an unconfirmed spend, mined, leaves its original conflicted.
        spend = h.call("sendtoaddress", self.miner_address, 0.3, "", "", False, True)
        h.call("bumpfee", spend)
        self.mine()
        self.assertLess(h.call("gettransaction", spend)["confirmations"], 0)
        self.assertGreater(h.call("gettransaction", bumped)["confirmations"], 0)
        h_coinbase = h.call("getnewaddress")
        self.mine(2, h_coinbase)
        self.check_all("a conflicted spend and immature coinbases")

        # A payment to a change address gets its first label afterwards.
        change = h.call("getrawchangeaddress")
        miner.call("sendtoaddress", change, 2)
        self.mine()
        self.check_all("a paid change address")
        self.assertIsNone(h.call("setlabel", change, "now a receive"))
        self.check_all("its first label")

        # Watch-only: h's receive descriptors without their keys, scanned from the start (those that expand without
        # private keys).
        watch = self.wallet("watch", disable_private_keys=True)
        public = [d for d in h.call("listdescriptors")["descriptors"] if not d["internal"]]
        imported = watch.call("importdescriptors", [{"desc": d["desc"], "timestamp": 0, "active": False,
                                                     "range": d.get("range", [0, 100])} for d in public])
        self.assertTrue(any(r["success"] for r in imported), imported)

        # Avoid-reuse: an address paid twice and spent from once.
        reuse = self.wallet("reuse", avoid_reuse=True)
        reused = reuse.call("getnewaddress")
        miner.call("sendtoaddress", reused, 3)
        miner.call("sendtoaddress", reused, 4)
        self.mine()
        reuse.call("sendtoaddress", self.miner_address, 1)
        self.mine()
        self.check_all("a reused address")

        # Several descriptors: coins of each output type.
        multi = self.wallet("multi")
        for kind in ["bech32", "legacy", "p2sh-segwit", "bech32m", "mldsa87", "mldsa44"]:
            try:
                address = multi.call("getnewaddress", "", kind)
            except Exception:  # a type this chain does not offer
                continue
            miner.call("sendtoaddress", address, 1.5)
        self.mine()
        self.check_all("several descriptors")

        # A key bought in by a refill: paid before the wallet knows it is its own.
        top = self.wallet("top")
        [receive] = [d for d in top.call("listdescriptors")["descriptors"]
                     if d["desc"].startswith("wpkh(") and not d["internal"]]
        end = receive["range"][1]
        [later] = self.rpc.call("deriveaddresses", receive["desc"], [end + 2, end + 2])
        # The payment is recorded for its output to a known address.
        miner.call("sendmany", "", {top.call("getnewaddress"): 1, later: 5})
        self.mine()
        self.assertEqual(top.call("getbalances")["mine"]["trusted"], 1)
        self.assertIsNone(top.call("keypoolrefill", end + 10))
        self.assertEqual(top.call("getbalances")["mine"]["trusted"], 6)
        self.check_all("a refill that made a paid script ours")

        # Maturing across blocks, and the last blocks taken away (their transactions back in the mempool) and
        # back.
        self.mine(97)
        self.check_all("h's first coinbase one block from maturity")
        self.mine(1)
        tip = self.rpc.call("getbestblockhash")
        self.check_all("h's first coinbase mature")
        miner.call("sendtoaddress", h.call("getnewaddress"), 1)
        h.call("sendtoaddress", reuse.call("getnewaddress"), 0.5)
        self.mine(1)
        taken = self.rpc.call("getblockhash", self.rpc.call("getblockcount") - 1)
        self.assertIsNone(self.rpc.call("invalidateblock", taken))
        self.check_all("two blocks taken away")
        self.assertIsNone(self.rpc.call("reconsiderblock", taken))
        self.assertNotEqual(self.rpc.call("getbestblockhash"), tip)
        before = self.check_all("the blocks back")

        self.restart()
        after = self.check_all("after a restart")
        for name in self.wallets:
            for key in before[name]:
                self.assertEqual(after[name][key], before[name][key], f"{name}: {key}")


if __name__ == "__main__":
    main()
