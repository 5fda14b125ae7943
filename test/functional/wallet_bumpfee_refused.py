#!/usr/bin/env python3
"""Fee bumps the node refuses, and bumps it takes only later:

- the rate case: T spends the output of its unconfirmed 1 sat/vB parent P and pays for P; a replacement that must
  add an input pays less per virtual byte of its own than T does, however its total compares. And a prioritised T:
  the node counts T's fee higher than the wallet does. Both with bumpfee and psbtbumpfee: -4 "Unable to create
  transaction. " with the reason, nothing stored (balances, coins, records, no "replaced_by_txid"), and T bumps at
  a rate the node takes (once the prioritisation is taken off);
- the confirmed case: the block holding T connected at the node (generateblock), then a bump at once, before the
  wallet has heard of the block: -4, the mined text or the spent-input text, and nothing stored;
- a bump the mempool refuses for its minimum fee while T stays in the mempool: stored, answered "being retried",
  and submitted by the resubmission when due (mock time), replacing T;
- a reorganisation that brings T back while its bump is stored: the running wallet submits the bump, as its next
  load does, so that the mempool holds the same transaction before and after an unload and load."""

import threading

from framework.rpc import PathClient, RPCError, node_rpc
from framework.test_framework import main
from framework.util import wait_until
from framework.wallet import MiniWallet, TxOut
from framework.wallet_rpc import WalletRpcTestCase, units, wallet_state

UNABLE = "Unable to create transaction. "
RETRIED = "Transaction was not broadcast yet and is being retried: "
MINED = "Transaction has been mined, or is conflicted with a mined transaction"
BECH32 = ["-addresstype=bech32", "-changetype=bech32"]
RACE_ROUNDS = 8


class WalletBumpFeeRefusedTest(WalletRpcTestCase):
    def bech32_wallet(self, rpc, a, name, amounts):
        """A new wallet paid each amount by a, to addresses of its own, in one transaction of a block it has
        processed; its client and its coins by amount order."""
        rpc.call("createwallet", name)
        w = PathClient(rpc, f"/wallet/{name}")
        a.call("sendmany", "", {w.call("getnewaddress"): amount for amount in amounts})
        self.mine_and_wait(rpc, a, w)
        coins = sorted(w.call("listunspent"), key=lambda c: c["amount"])
        return w, [{"txid": c["txid"], "vout": c["vout"]} for c in coins]

    @staticmethod
    def mine_and_wait(rpc, a, *wallets, blocks=1):
        tip = rpc.call("generatetoaddress", blocks, a.call("getnewaddress"))[-1]
        for w in wallets:
            wait_until(lambda: w.call("getwalletinfo")["lastprocessedblock"]["hash"] == tip, timeout=60,
                       what="the block in the wallet")

    @staticmethod
    def pay(w, outputs, fee_rate, inputs, **options):
        return w.call("send", outputs, None, "unset", fee_rate,
                      {"inputs": inputs, "add_inputs": False, **options})["txid"]

    @staticmethod
    def own_rate(rpc, txid):
        """The transaction's own fee rate in the mempool, in sat/vB."""
        entry = rpc.call("getmempoolentry", txid)
        return units(entry["fees"]["base"]) / entry["vsize"]

    def child_paying_for_parent(self, rpc, a, name):
        """The rate case's wallet: P pays 1 sat/vB, T spends P's output to a with no change at 50 sat/vB, paying for
        P; a second confirmed coin waits for the bump to add it. (wallet, T's txid)."""
        w, [_, c1] = self.bech32_wallet(rpc, a, name, [1, 2])
        own = w.call("getnewaddress")
        p = self.pay(w, {own: 0.5}, 1, [c1])
        [p_out] = [o["n"] for o in rpc.call("getrawtransaction", p, True)["vout"]
                   if o["scriptPubKey"]["address"] == own]
        t = self.pay(w, {a.call("getnewaddress"): 0.5}, 50, [{"txid": p, "vout": p_out}],
                     subtract_fee_from_outputs=[0])
        self.assertEqual(len(rpc.call("getrawtransaction", t, True)["vout"]), 1)
        return w, t

    def prioritised(self, rpc, a, name):
        """A plain payment T at 2 sat/vB that the node counts 0.01 higher. (wallet, T's txid)."""
        w, [c0, _] = self.bech32_wallet(rpc, a, name, [1, 2])
        t = self.pay(w, {a.call("getnewaddress"): 0.1}, 2, [c0])
        self.assertTrue(rpc.call("prioritisetransaction", t, 0, 1_000_000))
        return w, t

    def test_bumps_the_node_refuses_store_nothing_and_t_bumps_later(self):
        _, rpc, a = self.funded_node(BECH32)
        cases = [
            # (case, setup, refused rate, the reason's start, what makes the node take a bump, rate taken)
            ("rate", self.child_paying_for_parent, 51, UNABLE + "New fee rate", None, 200),
            ("prioritised", self.prioritised, 10, UNABLE + "insufficient fee, rejecting replacement",
             lambda t: rpc.call("prioritisetransaction", t, 0, -1_000_000), 10),
        ]
        for n, (case, setup, rate, reason, take_off, later_rate) in enumerate(cases):
            for method in ("bumpfee", "psbtbumpfee"):
                with self.subTest(case=case, method=method):
                    w, t = setup(rpc, a, f"{case}-{method}")
                    before = wallet_state(w)
                    mempool = sorted(rpc.call("getrawmempool"))
                    code, message = self.rpc_error(w, method, t, {"fee_rate": rate})
                    self.assertEqual(code, -4, message)
                    self.assertTrue(message.startswith(reason), message)
                    self.assertEqual(wallet_state(w), before)
                    self.assertEqual(sorted(rpc.call("getrawmempool")), mempool)
                    self.assertNotIn("replaced_by_txid", w.call("gettransaction", t))
                    if take_off:
                        take_off(t)
                    bumped = w.call(method, t, {"fee_rate": later_rate})
                    self.assertEqual(bumped["errors"], [])
                    if method == "bumpfee":
                        new = bumped["txid"]
                    else:
                        signed = w.call("walletprocesspsbt", bumped["psbt"])
                        new = rpc.call("sendrawtransaction", signed["hex"])
                    self.assertIn(new, rpc.call("getrawmempool"))
                    self.assertNotIn(t, rpc.call("getrawmempool"))

    def test_a_bump_beside_the_block_that_confirms_t_is_refused_or_made_before_it(self):
        node, rpc, a = self.funded_node(BECH32)
        miner = node_rpc(node)
        self.addCleanup(miner.close)
        to = a.call("getnewaddress")
        for method in ("bumpfee", "psbtbumpfee"):
            w, coins = self.bech32_wallet(rpc, a, method, [1] * RACE_ROUNDS)
            for n, coin in enumerate(coins):
                with self.subTest(method=method, round=n):
                    t = self.pay(w, {to: 0.1}, 2, [coin])
                    t_hex = w.call("gettransaction", t)["hex"]
                    count = w.call("getwalletinfo")["txcount"]
                    # The block is connected at the node while the bump runs, before the wallet hears of it.
                    block = threading.Thread(target=lambda: miner.call("generateblock", to, [t_hex]))
                    block.start()
                    try:
                        answer = w.call(method, t, {"fee_rate": 20})
                    except RPCError as e:
                        answer = e.error
                    block.join()
                    rpc.call("syncwithvalidationinterfacequeue")
                    self.assertEqual(w.call("gettransaction", t)["confirmations"], 1)
                    if "code" in answer:
                        self.assertEqual(answer["code"], -4, answer)
                        self.assertTrue(answer["message"] == MINED or answer["message"].startswith(UNABLE), answer)
                        self.assertNotIn("replaced_by_txid", w.call("gettransaction", t))
                        self.assertEqual(w.call("getwalletinfo")["txcount"], count)
                    else:
                        # Made before the block: the node took it, and the block then conflicted it.
                        self.assertEqual(answer["errors"], [])

    @staticmethod
    def empty_block(rpc, a, w):
        """A block without transactions (T stays unconfirmed), once w has processed it."""
        tip = rpc.call("generateblock", a.call("getnewaddress"), [])["hash"]
        wait_until(lambda: w.call("getwalletinfo")["lastprocessedblock"]["hash"] == tip, timeout=60,
                   what="the empty block in the wallet")

    def fill_mempool(self, rpc, mini, fee_rate, count):
        """count transactions of about 90 kvB each from the mini wallet's coins at fee_rate sat/vB, each output paying
        a script of its own."""
        coins = mini.mature_coins(rpc.call("getblockcount") + 1)[:count]
        self.assertEqual(len(coins), count)
        for n, coin in enumerate(coins):
            outputs = [(b"\x00\x14" + n.to_bytes(4, "big") + k.to_bytes(16, "big"), 1_000) for k in range(3000)]
            tx = mini.spend([coin], outputs + [(mini.script, 0)])
            vsize = (3 * len(tx.serialize(with_witness=False)) + len(tx.serialize()) + 3) // 4
            outputs.append((mini.script, coin.value - 1_000 * 3000 - fee_rate * vsize))
            rpc.call("sendrawtransaction", mini.spend([coin], outputs).hex())

    def test_a_bump_refused_for_the_mempool_minimum_fee_is_retried_when_due(self):
        # The descendant size limit decides how small the mempool may be made.
        _, rpc, a = self.funded_node(BECH32 + ["-limitdescendantsize=101"])
        mini = MiniWallet(rpc)
        mini.mine(60)
        self.mine_and_wait(rpc, a, a, blocks=100)
        w, [c0, _] = self.bech32_wallet(rpc, a, "w", [1, 2])
        t = self.pay(w, {a.call("getnewaddress"): 0.1}, 2, [c0])
        # T, prioritised, is kept while the mempool is trimmed down from fillers at 20 sat/vB: the pool's minimum
        # then stands above what a bump at T's rate and the wallet's increment pays.
        self.assertTrue(rpc.call("prioritisetransaction", t, 0, 10_000_000))
        self.fill_mempool(rpc, mini, 20, 60)
        rpc.call("maxmempool", 5)
        self.assertIn(t, rpc.call("getrawmempool"))
        self.assertTrue(rpc.call("prioritisetransaction", t, 0, -10_000_000))
        self.assertGreater(units(rpc.call("getmempoolinfo")["mempoolminfee"]) / 1000, 10)

        # A wallet paying a fixed rate takes no account of the pool's minimum for the rate it picks for the bump.
        w.call("settxfee", 0.00001)
        bumped = w.call("bumpfee", t)
        self.assertEqual(len(bumped["errors"]), 1, bumped)
        self.assertTrue(bumped["errors"][0].startswith(RETRIED + "mempool min fee not met"), bumped)
        b = bumped["txid"]
        self.assertNotIn(b, rpc.call("getrawmempool"))
        self.assertEqual(w.call("gettransaction", t)["replaced_by_txid"], b)

        # The pool's minimum decays from the first block after the trim; three days on it is gone. Another empty
        # block then counts for the resubmission's age rule, and the resubmission is due.
        self.empty_block(rpc, a, w)
        now = rpc.call("getblockheader", rpc.call("getbestblockhash"))["time"]
        rpc.call("setmocktime", now + 3 * 86400)
        info = rpc.call("getmempoolinfo")
        self.assertEqual(info["mempoolminfee"], info["minrelaytxfee"])
        self.empty_block(rpc, a, w)
        rpc.call("mockscheduler", 60)
        wait_until(lambda: b in rpc.call("getrawmempool"), timeout=60, what="the bump in the mempool")
        self.assertNotIn(t, rpc.call("getrawmempool"))

    def test_a_reorganisation_that_brings_t_back_sends_its_stored_bump(self):
        _, rpc, a = self.funded_node(BECH32)
        w, [c0, _] = self.bech32_wallet(rpc, a, "w", [1, 2])
        t = self.pay(w, {a.call("getnewaddress"): 0.1}, 2, [c0])
        t_hex = w.call("gettransaction", t)["hex"]
        bumped = w.call("bumpfee", t)
        self.assertEqual(bumped["errors"], [])
        b = bumped["txid"]
        # Another miner had T: its block conflicts the bump, which leaves the mempool.
        block = rpc.call("generateblock", a.call("getnewaddress"), [t_hex])["hash"]
        wait_until(lambda: w.call("getwalletinfo")["lastprocessedblock"]["hash"] == block, timeout=60,
                   what="T's block in the wallet")
        self.assertEqual(rpc.call("getrawmempool"), [])
        # A one-block reorganisation: T's block gives way to an empty one, and T is back in the mempool.
        rpc.call("invalidateblock", block)
        rpc.call("generateblock", a.call("getnewaddress"), [])
        rpc.call("syncwithvalidationinterfacequeue")
        live = sorted(rpc.call("getrawmempool"))
        self.assertEqual(live, [b])
        rpc.call("unloadwallet", "w")
        rpc.call("loadwallet", "w")
        rpc.call("syncwithvalidationinterfacequeue")
        self.assertEqual(sorted(rpc.call("getrawmempool")), live)


if __name__ == "__main__":
    main()
