#!/usr/bin/env python3
"""A fee bump keeps the lock time its sender set. A payment made with `send` and an explicit lock time (its inputs'
sequences below the final one, so that the lock time binds) is bumped with bumpfee and with psbtbumpfee:

- the replacement's nLockTime is the original's, for a lock time far below the tip (below any the wallet draws
  itself), at the tip, and two blocks ahead of it;
- a replacement of a payment whose lock time is ahead is stored and answered with its txid and the warning the send
  gave, "... being retried: non-final", and no block holds it before the lock time's height is reached; once it is,
  the running wallet sends it and the next block confirms it."""

from framework.rpc import PathClient
from framework.test_framework import main
from framework.util import wait_until
from framework.wallet_rpc import WalletRpcTestCase

NON_FINAL = "Transaction was not broadcast yet and is being retried: non-final"


class WalletBumpFeeLockTimeTest(WalletRpcTestCase):
    @staticmethod
    def mine_and_wait(rpc, a, w):
        tip = rpc.call("generatetoaddress", 1, a.call("getnewaddress"))[0]
        wait_until(lambda: w.call("getwalletinfo")["lastprocessedblock"]["hash"] == tip, timeout=60,
                   what="the block in the wallet")

    @staticmethod
    def locked_payment(w, to, lock_time):
        """A payment of 0.1 to `to` at 2 sat/vB with the given lock time: (its txid, send's answer)."""
        answer = w.call("send", {to: 0.1}, None, "unset", 2, {"locktime": lock_time})
        return answer["txid"], answer

    @staticmethod
    def lock_time_of(rpc, w, txid):
        return rpc.call("decoderawtransaction", w.call("gettransaction", txid)["hex"])["locktime"]

    def bumped(self, rpc, w, method, txid):
        """The replacement of txid by the method: (its lock time, its txid or None, its hex, the errors)."""
        answer = w.call(method, txid, {"fee_rate": 10})
        if method == "bumpfee":
            new = answer["txid"]
            return self.lock_time_of(rpc, w, new), new, w.call("gettransaction", new)["hex"], answer["errors"]
        signed = w.call("walletprocesspsbt", answer["psbt"])
        self.assertTrue(signed["complete"])
        decoded = rpc.call("decoderawtransaction", signed["hex"])
        return decoded["locktime"], None, signed["hex"], answer["errors"]

    def test_the_replacement_keeps_the_lock_time(self):
        _, rpc, a = self.funded_node()
        rpc.call("generatetoaddress", 150, a.call("getnewaddress"))
        rpc.call("createwallet", "w")
        w = PathClient(rpc, "/wallet/w")
        # A coin of its own for each payment: no row waits for another's change.
        a.call("sendmany", "", {w.call("getnewaddress"): 2 for _ in range(6)})
        to = a.call("getnewaddress")
        self.mine_and_wait(rpc, a, w)
        for ahead in (-150, 0, 2):
            for method in ("bumpfee", "psbtbumpfee"):
                with self.subTest(ahead=ahead, method=method):
                    height = rpc.call("getblockcount")
                    lock_time = height + ahead
                    t, sent = self.locked_payment(w, to, lock_time)
                    raw = rpc.call("decoderawtransaction", w.call("gettransaction", t)["hex"])
                    self.assertEqual(raw["locktime"], lock_time)
                    self.assertTrue(all(i["sequence"] < 0xffffffff for i in raw["vin"]))
                    if ahead > 0:
                        self.assertEqual(sent.get("warnings"), [NON_FINAL])
                        self.assertNotIn(t, rpc.call("getrawmempool"))
                    else:
                        self.assertIn(t, rpc.call("getrawmempool"))

                    new_lock_time, new, new_hex, errors = self.bumped(rpc, w, method, t)
                    self.assertEqual(new_lock_time, lock_time)
                    if ahead <= 0:
                        self.assertEqual(errors, [])
                        if new is None:
                            new = rpc.call("sendrawtransaction", new_hex)
                        self.assertIn(new, rpc.call("getrawmempool"))
                        self.assertNotIn(t, rpc.call("getrawmempool"))
                        self.mine_and_wait(rpc, a, w)
                        self.assertEqual(w.call("gettransaction", new)["confirmations"], 1)
                        continue

                    if new is not None:
                        # Stored and retried, as the send answered the original.
                        self.assertEqual(errors, [NON_FINAL])
                        self.assertEqual(w.call("gettransaction", t)["replaced_by_txid"], new)
                        self.assertEqual(w.call("gettransaction", new)["replaces_txid"], t)
                    else:
                        self.assertEqual(errors, [])
                        [verdict] = rpc.call("testmempoolaccept", [new_hex])
                        self.assertFalse(verdict["allowed"])
                        self.assertEqual(verdict["reject-reason"], "non-final")
                    # Blocks up to the lock time's height: neither the payment nor its replacement goes in; the
                    # next block is the first that may hold them.
                    while rpc.call("getblockcount") < lock_time:
                        self.mine_and_wait(rpc, a, w)
                        self.assertEqual(w.call("gettransaction", t)["confirmations"], 0)
                        if new is not None:
                            self.assertEqual(w.call("gettransaction", new)["confirmations"], 0)
                        if rpc.call("getblockcount") < lock_time:
                            self.assertNotIn(t, rpc.call("getrawmempool"))
                            self.assertNotIn(new, rpc.call("getrawmempool"))
                    if new is None:
                        new = rpc.call("sendrawtransaction", new_hex)
                    wait_until(lambda: new in rpc.call("getrawmempool"), timeout=60,
                               what="the replacement in the mempool at its lock time")
                    self.mine_and_wait(rpc, a, w)
                    self.assertEqual(w.call("gettransaction", new)["confirmations"], 1)
                    self.assertGreater(w.call("gettransaction", new)["blockheight"], lock_time)
                    self.assertLess(w.call("gettransaction", t)["confirmations"], 0)


if __name__ == "__main__":
    main()
