#!/usr/bin/env python3
"""A wallet's live answers against the same wallet rebuilt from its file, after each event of a table: the
avoid_reuse flag switched off and on over used, reused and abandoned coins; one and two blocks disconnected over a
coinbase spent at 101 confirmations by sendall (lock time 0, kept in the mempool after one block and dropped after
two, and lock time at the tip's height, dropped after one); a payment in the mempool and mined whose output to an
address beyond the keys derived so far comes before, then after, its output to the wallet's next address. The
answers: listunspent with every field, getbalances, getbalance "*" at three depths and getbalance, whether a send of
the whole trusted balance (sendall, and a payment with the fee subtracted, both built but not committed) succeeds and
which inputs it spends, and for the last table getaddressinfo of the paid addresses and the next getnewaddress. The
rebuilt wallet is a copy restored from a backup taken just before (the live wallet keeps running). Each table ends
with a committed sendtoaddress of the whole trusted balance from a rebuilt copy and from the live wallet, and with
the live wallet's answers after unloadwallet and loadwallet. The nodes run with -walletcheckcoins, and at the end of
each test every wallet's trusted balance with its reused coins is the sum of its safe coins."""

from framework.rpc import PathClient
from framework.test_framework import OrrindelTestCase, main
from framework.wallet_rpc import (FALLBACK_FEE, assert_trusted_counts_safe_coins, rebuilt_answers, rebuilt_copy,
                                  wallet_answers, whole_trusted_balance_sent)

# What the wallets commit stays out of the mempool until the test sends it: a spend can be abandoned, and a payment
# a rebuilt copy makes reaches no other wallet.
ARGS = ["-walletcheckcoins=1", "-rpcdoccheck=1", FALLBACK_FEE, "-walletbroadcast=0"]


class WalletRebuiltAnswersTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.skip_unless_wallet()

    def start(self):
        self.node, self.rpc = self.start_node_with_rpc(ARGS)
        self.assertEqual(self.rpc.call("createwallet", "miner"), {"name": "miner"})
        self.miner = PathClient(self.rpc, "/wallet/miner")
        self.outside = self.miner.call("getnewaddress")
        self.addCleanup(self.check_every_wallet)
        self.mine(101)

    def check_every_wallet(self):
        """At the end of each test: the node serves, and every wallet's trusted balance with its reused coins is
        the sum of its safe coins."""
        for name in self.rpc.call("listwallets"):
            assert_trusted_counts_safe_coins(self, PathClient(self.rpc, f"/wallet/{name}"))

    def mine(self, count=1, address=None):
        return self.rpc.call("generatetoaddress", count, address or self.outside)

    def create(self, name, avoid_reuse=False):
        self.assertEqual(self.rpc.call("createwallet", name, False, False, None, avoid_reuse), {"name": name})
        return PathClient(self.rpc, f"/wallet/{name}")

    def broadcast(self, wallet, txid):
        """A transaction the wallet committed, sent to the node."""
        self.rpc.call("sendrawtransaction", wallet.call("gettransaction", txid)["hex"])
        return txid

    def pay(self, address, amount):
        return self.broadcast(self.miner, self.miner.call("sendtoaddress", address, amount))

    def compare(self, name, what, **extra):
        """The live wallet's answers equal those of the wallet rebuilt from a backup of it."""
        live, rebuilt = rebuilt_answers(self.rpc, name, self.outside, self.tmpdir, **extra)
        for key in live:
            self.assertEqual(live[key], rebuilt[key], f"{name} {what}: {key}")
        return live

    def compare_reloaded(self, name, **extra):
        """The live wallet after unloadwallet and loadwallet gives the answers it gave before."""
        # The next address is compared through the descriptors' next indexes: handing it out would move them.
        extra = dict(extra, new_address=False)
        before = wallet_answers(self.rpc, PathClient(self.rpc, f"/wallet/{name}"), self.outside, **extra)
        self.rpc.call("unloadwallet", name)
        self.assertEqual(self.rpc.call("loadwallet", name)["name"], name)
        after = wallet_answers(self.rpc, PathClient(self.rpc, f"/wallet/{name}"), self.outside, **extra)
        for key in before:
            self.assertEqual(before[key], after[key], f"{name} reloaded: {key}")

    def run_table(self, name, events, **extra):
        for what, event in events:
            event()
            self.compare(name, what, **extra)
        # A payment of the whole trusted balance, committed, changes the wallet: once, after the last event.
        with rebuilt_copy(self.rpc, name, self.tmpdir) as copy:
            rebuilt = whole_trusted_balance_sent(copy, self.outside)
        self.assertEqual(whole_trusted_balance_sent(PathClient(self.rpc, f"/wallet/{name}"), self.outside), rebuilt,
                         f"{name}: the whole trusted balance sent")
        self.compare_reloaded(name, **extra)

    def test_the_avoid_reuse_flag_switched_over_used_reused_and_abandoned_coins(self):
        self.start()
        r = self.create("r", avoid_reuse=True)
        x = r.call("getnewaddress")
        y = r.call("getnewaddress")
        pay = self.pay
        held = {}  # the spend from y that is abandoned

        def spend_from_x():
            [coin] = r.call("listunspent")
            self.broadcast(r, r.call("send", {self.outside: 0.5}, None, "unset", None,
                                     {"inputs": [coin], "add_inputs": False})["txid"])
            self.mine()

        def spend_from_y_unsent():
            [coin] = [c for c in r.call("listunspent") if c["address"] == y]
            held["spend"] = r.call("send", {self.outside: 10}, None, "unset", None,
                                   {"inputs": [coin], "add_inputs": False})["txid"]
            self.assertNotIn(held["spend"], self.rpc.call("getrawmempool"))

        def spend_freed_coin():
            # The ledger of getbalance "*" counts an abandoned spend until a block conflicts it.
            [coin] = [c for c in r.call("listunspent") if c["address"] == y and c["amount"] == 100]
            self.broadcast(r, r.call("send", {self.outside: 20}, None, "unset", None,
                                     {"inputs": [coin], "add_inputs": False})["txid"])
            self.mine()
            self.assertLess(r.call("gettransaction", held["spend"])["confirmations"], 0)

        def flag(value):
            self.assertEqual(r.call("setwalletflag", "avoid_reuse", value)["flag_state"], value)

        self.run_table("r", [
            ("paid at x", lambda: (pay(x, 1.0), self.mine())),
            ("spent from x", spend_from_x),
            ("x paid again", lambda: (pay(x, 2.0), self.mine())),
            ("the flag off", lambda: flag(False)),
            ("a block with the flag off", self.mine),
            ("the flag on", lambda: flag(True)),
            ("x paid a third time", lambda: (pay(x, 3.0), self.mine())),
            ("paid at y", lambda: (pay(y, 100), self.mine())),
            ("an unsent spend from y", spend_from_y_unsent),
            ("the spend abandoned", lambda: r.call("abandontransaction", held["spend"])),
            ("the flag off over the abandoned spend", lambda: flag(False)),
            ("y paid again with the flag off", lambda: (pay(y, 50), self.mine())),
            ("the flag on over the abandoned spend", lambda: flag(True)),
            ("y paid a third time", lambda: (pay(y, 5), self.mine())),
            ("the coin the abandoned spend freed spent again", spend_freed_coin),
        ])

    def test_a_spent_coinbase_made_immature_again_by_a_disconnection(self):
        self.start()
        c = self.create("c")
        for locktime, blocks, kept in [(0, 1, True), (0, 2, False), (None, 1, False)]:
            with self.subTest(locktime=locktime, blocks=blocks):
                self.mine(1, c.call("getnewaddress"))
                self.mine(100)
                tip = self.rpc.call("getblockcount")
                # The coinbase has 101 confirmations: sendall spends it, with the tip's height as lock time when
                # none is given.
                spend = self.broadcast(c, c.call("sendall", [self.outside], None, "unset", None,
                                                 {"locktime": tip if locktime is None else locktime})["txid"])
                self.compare("c", f"the coinbase spent at lock time {tip if locktime is None else locktime}")
                taken = self.rpc.call("getblockhash", tip - blocks + 1)

                def disconnect():
                    self.rpc.call("invalidateblock", taken)
                    self.assertEqual(spend in self.rpc.call("getrawmempool"), kept)

                self.run_table("c", [
                    (f"{blocks} blocks disconnected", disconnect),
                    ("the blocks back", lambda: self.rpc.call("reconsiderblock", taken)),
                    ("a block over them", self.mine),
                ])
                self.assertEqual(self.rpc.call("getblockcount"), tip + 1)

    def test_a_payment_to_an_address_its_own_top_up_brings_into_range(self):
        self.start()
        for far_first in [True, False]:
            with self.subTest(far_first=far_first):
                name = f"far_first_{far_first}"
                f = self.create(name)
                [receive] = [d for d in f.call("listdescriptors")["descriptors"]
                             if d["desc"].startswith("wpkh(") and not d["internal"]]
                nxt, end = receive["next_index"], receive["range"][1]
                [near] = self.rpc.call("deriveaddresses", receive["desc"], [nxt, nxt])
                # Beyond the keys derived so far: the top-up that the near output's payment starts derives it.
                [far] = self.rpc.call("deriveaddresses", receive["desc"], [end + 1, end + 1])
                self.assertFalse(f.call("getaddressinfo", far)["ismine"])
                outputs = [{far: 1}, {near: 2}] if far_first else [{near: 2}, {far: 1}]

                def pay():
                    # The outputs in this order, the change last.
                    raw = self.miner.call("fundrawtransaction", self.rpc.call("createrawtransaction", [], outputs),
                                          {"change_position": 2})["hex"]
                    signed = self.miner.call("signrawtransactionwithwallet", raw)["hex"]
                    txid = self.rpc.call("sendrawtransaction", signed)
                    outs = self.rpc.call("getrawtransaction", txid, True)["vout"]
                    self.assertEqual([o["scriptPubKey"].get("address") for o in outs[:2]],
                                     [far, near] if far_first else [near, far])

                extra = {"addresses": [near, far], "new_address": True}
                self.run_table(name, [
                    ("the payment in the mempool", pay),
                    ("the payment mined", self.mine),
                ], **extra)


if __name__ == "__main__":
    main()
