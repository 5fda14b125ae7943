#!/usr/bin/env python3
"""A payment naming a coin the wallet knows is spent, and a record whose input a block spends elsewhere:

- `send`, `fundrawtransaction` and `walletcreatefundedpsbt` naming a coin that a confirmed payment of the wallet
  spent are refused with -4 "Unable to find UTXO for external input" and store nothing; so are they naming a coin
  that a payment of the wallet in the mempool spends, at a fee that does not replace it; at a fee that does, the
  payment is made and replaces it. The node keeps serving;
- a payment stored but not taken (its lock time ahead), whose coin a block then spends in another payment, has
  negative confirmations as soon as the wallet has the block, and is not submitted again at later blocks;
- such a record that the file holds unconfirmed (as a build that stored it after the block, or that did not
  conflict it, left it) has negative confirmations once the wallet is loaded, written so for the next start, and is
  neither submitted nor tried at later blocks."""

import os
import sqlite3
import struct

from framework.rpc import PathClient
from framework.test_framework import main
from framework.util import wait_until
from framework.wallet_rpc import WalletRpcTestCase, wallet_state

GONE = "Unable to find UTXO for external input"


def compact_size_prefixed(data):
    return bytes([len(data)]) + data


def tx_record_key(txid):
    return compact_size_prefixed(b"tx") + bytes.fromhex(txid)[::-1]


def stored_state(value, block_hash):
    """The (block, index) pair of a stored record's state, found by the block it should name: the block hash, the
    empty merkle branch of old records, then the index."""
    block = bytes.fromhex(block_hash)[::-1]
    at = value.find(block + b"\x00")
    if at < 0:
        return None
    return at, struct.unpack_from("<i", value, at + 33)[0]


class WalletSendSpentInputTest(WalletRpcTestCase):
    def mine_and_wait(self, rpc, a, w, blocks=1):
        tip = rpc.call("generatetoaddress", blocks, a.call("getnewaddress"))[-1]
        wait_until(lambda: w.call("getwalletinfo")["lastprocessedblock"]["hash"] == tip, timeout=60,
                   what="the block in the wallet")
        return tip

    def coins(self, rpc, a, w, count):
        """count confirmed coins of 1 each of the wallet, as inputs."""
        a.call("sendmany", "", {w.call("getnewaddress"): 1 for _ in range(count)})
        self.mine_and_wait(rpc, a, w)
        return [{"txid": c["txid"], "vout": c["vout"]} for c in w.call("listunspent") if c["amount"] == 1]

    @staticmethod
    def pay(w, to, coin, fee_rate, **options):
        return w.call("send", {to: 0.5}, None, "unset", fee_rate, {"inputs": [coin], "add_inputs": False, **options})

    def payments(self, w, to, coin, fee_rate):
        """Each funding command naming the coin at the fee rate, as (name, call)."""
        fee = {"fee_rate": fee_rate}
        return [
            ("send", lambda: self.pay(w, to, coin, fee_rate)),
            ("fundrawtransaction", lambda: w.call(
                "fundrawtransaction", w.call("createrawtransaction", [coin], {to: 0.5}), {"add_inputs": False, **fee})),
            ("walletcreatefundedpsbt", lambda: w.call(
                "walletcreatefundedpsbt", [coin], {to: 0.5}, 0, {"add_inputs": False, **fee})),
        ]

    def assert_refused(self, rpc, w, call):
        before = wallet_state(w)
        count = w.call("getwalletinfo")["txcount"]
        mempool = sorted(rpc.call("getrawmempool"))
        with self.assertRaises(Exception) as ctx:
            call()
        error = getattr(ctx.exception, "error", None)
        self.assertIsInstance(error, dict, ctx.exception)
        self.assertEqual((error["code"], error["message"]), (-4, GONE))
        self.assertEqual(wallet_state(w), before)
        self.assertEqual(w.call("getwalletinfo")["txcount"], count)
        self.assertEqual(sorted(rpc.call("getrawmempool")), mempool)
        # The node keeps serving.
        self.assertEqual(rpc.call("getblockcount"), rpc.call("getblockchaininfo")["blocks"])

    def test_a_named_coin_the_wallet_spent_is_refused(self):
        _, rpc, a = self.funded_node()
        rpc.call("createwallet", "w")
        w = PathClient(rpc, "/wallet/w")
        to = a.call("getnewaddress")
        confirmed, pooled = self.coins(rpc, a, w, 2)

        self.pay(w, to, confirmed, 2)
        self.mine_and_wait(rpc, a, w)
        for name, call in self.payments(w, to, confirmed, 5):
            with self.subTest(spender="confirmed", command=name):
                self.assert_refused(rpc, w, call)

        t = self.pay(w, to, pooled, 2)["txid"]
        self.assertIn(t, rpc.call("getrawmempool"))
        for name, call in self.payments(w, to, pooled, 2):
            with self.subTest(spender="mempool, same fee", command=name):
                self.assert_refused(rpc, w, call)
        # At a fee that replaces T, each command builds on the coin; send's payment, made last, replaces T.
        for name, call in reversed(self.payments(w, to, pooled, 50)):
            with self.subTest(spender="mempool, replacing fee", command=name):
                answer = call()
                if name == "send":
                    self.assertTrue(answer["complete"])
                    self.assertNotIn("warnings", answer)
                    self.assertIn(answer["txid"], rpc.call("getrawmempool"))
                    self.assertNotIn(t, rpc.call("getrawmempool"))
                else:
                    self.assertIn("hex" if name == "fundrawtransaction" else "psbt", answer)
        self.assertEqual(w.call("getwalletinfo")["walletname"], "w")

    def stored_payment_and_a_block_spending_its_coin(self):
        """A node whose wallet w stored payment r, held back by its lock time, and then made another payment of
        r's coin that a block confirmed; (node, rpc, client of "a", client of w, r, the other, the block)."""
        node, rpc, a = self.funded_node()
        rpc.call("createwallet", "w")
        w = PathClient(rpc, "/wallet/w")
        to = a.call("getnewaddress")
        [coin] = self.coins(rpc, a, w, 1)
        height = rpc.call("getblockcount")
        r = self.pay(w, to, coin, 2, locktime=height + 20)
        self.assertEqual(r["warnings"], ["Transaction was not broadcast yet and is being retried: non-final"])
        r = r["txid"]
        self.assertEqual(w.call("gettransaction", r)["confirmations"], 0)

        # Another payment of the same coin, which the mempool takes, and the block that confirms it.
        other = self.pay(w, to, coin, 5)["txid"]
        self.assertIn(other, rpc.call("getrawmempool"))
        block = self.mine_and_wait(rpc, a, w)
        self.assertEqual(w.call("gettransaction", other)["confirmations"], 1)
        self.assertEqual(w.call("gettransaction", r)["confirmations"], -1)
        return node, rpc, a, w, r, other, block

    def test_a_stored_payment_whose_coin_a_block_spends_is_conflicted_at_once(self):
        node, rpc, a, w, r, _, _ = self.stored_payment_and_a_block_spending_its_coin()
        log_start = len(node.read_debug_log())
        self.mine_and_wait(rpc, a, w, blocks=2)
        self.assertEqual(w.call("gettransaction", r)["confirmations"], -3)
        self.assertNotIn(f"Submitting wtx {r}", node.read_debug_log()[log_start:])
        # The same after an unload and load.
        rpc.call("unloadwallet", "w")
        rpc.call("loadwallet", "w")
        self.mine_and_wait(rpc, a, w)
        self.assertEqual(w.call("gettransaction", r)["confirmations"], -4)
        self.assertNotIn(f"Submitting wtx {r}", node.read_debug_log()[log_start:])

    def test_a_stored_unconfirmed_record_whose_coin_a_block_spent_is_conflicted_at_load(self):
        node, rpc, a, w, r, other, block = self.stored_payment_and_a_block_spending_its_coin()

        # The file as a build that did not conflict r leaves it: r stored with no block, other confirmed in block.
        rpc.call("unloadwallet", "w")
        path = os.path.join(node.chain_dir, "wallets", "w", "wallet.dat")
        with sqlite3.connect(path) as db:
            [(value,)] = db.execute("SELECT value FROM main WHERE key = ?", (tx_record_key(r),)).fetchall()
            at, index = stored_state(value, block)
            self.assertEqual(index, -1)
            value = value[:at] + bytes(33) + struct.pack("<i", 0) + value[at + 37:]
            db.execute("UPDATE main SET value = ? WHERE key = ?", (value, tx_record_key(r)))
        db.close()

        log_start = len(node.read_debug_log())
        rpc.call("loadwallet", "w")
        self.assertEqual(w.call("gettransaction", r)["confirmations"], -1)
        self.assertEqual(w.call("gettransaction", other)["confirmations"], 1)
        self.mine_and_wait(rpc, a, w, blocks=2)
        self.assertEqual(w.call("gettransaction", r)["confirmations"], -3)
        log = node.read_debug_log()[log_start:]
        self.assertNotIn(f"Submitting wtx {r}", log)
        self.assertNotIn(f"ResubmitAtTip: {r} not taken yet", log)

        # Written so: after a restart the record is conflicted by the same block, and still not submitted.
        rpc.close()
        node.stop()
        with sqlite3.connect(path) as db:
            [(value,)] = db.execute("SELECT value FROM main WHERE key = ?", (tx_record_key(r),)).fetchall()
        db.close()
        self.assertEqual(stored_state(value, block)[1], -1)
        log_start = len(node.read_debug_log())
        node.start()
        rpc = self.rpc_of(node, since=log_start)
        w = PathClient(rpc, "/wallet/w")
        for name in {"a", "w"} - set(rpc.call("listwallets")):
            rpc.call("loadwallet", name)
        self.mine_and_wait(rpc, PathClient(rpc, "/wallet/a"), w)
        self.assertEqual(w.call("gettransaction", r)["confirmations"], -4)
        log = node.read_debug_log()[log_start:]
        self.assertNotIn(f"Submitting wtx {r}", log)
        self.assertNotIn(f"ResubmitAtTip: {r} not taken yet", log)


if __name__ == "__main__":
    main()
