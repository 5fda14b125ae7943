#!/usr/bin/env python3
"""A payment the mempool refuses as a replacement, and a payment built on it, as the wallet counts them live and as a
copy of the same wallet file counts them once loaded (the load reads the mempool anew):

- R spends the wallet's confirmed coin c at 0.5 sat/vB with a lock time far ahead: the wallet keeps it for a later
  broadcast;
- T1 spends c again at 20 sat/vB and enters the mempool, which would refuse R as a replacement of it; T1 is made by
  the wallet itself, or by a second wallet holding the same keys, which the first one then sees through the mempool;
- a new payment on c at 0.5 sat/vB, which could not replace T1 either, is refused when it is built and stores
  nothing;
- J spends R's change and a second confirmed coin c2.

After every step, and after a block confirms T1, the live wallet's balances and coins are the loaded copy's: R and
J spend nothing while T1 stands in the mempool, c2 among what is theirs."""

from framework.rpc import PathClient
from framework.test_framework import main
from framework.util import wait_until
from framework.wallet_rpc import WalletRpcTestCase, rebuilt_copy


class WalletRefusedReplacementTest(WalletRpcTestCase):
    @staticmethod
    def counted(rpc, wallet):
        """What the step compares: balances and every coin, once the wallet has handled the node's events."""
        rpc.call("syncwithvalidationinterfacequeue")
        return {"getbalances": wallet.call("getbalances"),
                "listunspent": sorted(wallet.call("listunspent", 0), key=lambda c: (c["txid"], c["vout"]))}

    def assert_live_is_loaded(self, rpc, name, step):
        live = PathClient(rpc, f"/wallet/{name}")
        with rebuilt_copy(rpc, name, self.tmpdir) as copy:
            self.assertEqual(self.counted(rpc, live), self.counted(rpc, copy), step)

    def test_live_counts_equal_a_load_at_every_step(self):
        _, rpc, a = self.funded_node()
        for variant in ("T1 from the wallet", "T1 from a second wallet"):
            with self.subTest(variant):
                name = "own" if variant == "T1 from the wallet" else "shared"
                rpc.call("createwallet", name)
                w = PathClient(rpc, f"/wallet/{name}")
                c_address, c2_address = w.call("getnewaddress"), w.call("getnewaddress")
                a.call("sendmany", "", {c_address: 1, c2_address: 0.5})
                block = rpc.call("generatetoaddress", 1, a.call("getnewaddress"))[0]
                wait_until(lambda: w.call("getwalletinfo")["lastprocessedblock"]["hash"] == block, timeout=60,
                           what="the funding block")
                coins = {u["address"]: {"txid": u["txid"], "vout": u["vout"]} for u in w.call("listunspent")}
                c, c2 = coins[c_address], coins[c2_address]
                sender = w
                if name == "shared":
                    rpc.call("createwallet", "twin", False, True)
                    sender = PathClient(rpc, "/wallet/twin")
                    descriptors = w.call("listdescriptors", True)["descriptors"]
                    imported = sender.call("importdescriptors", [
                        {"desc": d["desc"], "timestamp": 0, "active": d["active"], "internal": d["internal"],
                         **({"range": d["range"]} if "range" in d else {})} for d in descriptors])
                    self.assertTrue(all(i["success"] for i in imported), imported)
                to = a.call("getnewaddress")

                def pay(wallet, spent, amount, fee_rate, **options):
                    return wallet.call("send", {to: amount}, None, "unset", fee_rate,
                                       {"inputs": spent, "add_inputs": False, **options})

                held = pay(w, [c], 0.5, 0.5, locktime=rpc.call("getblockcount") + 100)
                self.assertEqual(held["warnings"],
                                 ["Transaction was not broadcast yet and is being retried: non-final"])
                r = held["txid"]
                self.assertNotIn(r, rpc.call("getrawmempool"))
                self.assert_live_is_loaded(rpc, name, "R")

                t1 = pay(sender, [c], 0.5, 20)["txid"]
                self.assertIn(t1, rpc.call("getrawmempool"))
                wait_until(lambda: t1 in [t["txid"] for t in w.call("listtransactions", "*", 100)], timeout=60,
                           what="T1 in the wallet")
                self.assert_live_is_loaded(rpc, name, "T1")

                count = w.call("getwalletinfo")["txcount"]
                code, message = self.rpc_error(w, "send", {to: 0.5}, None, "unset", 0.5,
                                               {"inputs": [c], "add_inputs": False})
                self.assertEqual((code, message), (-4, "Unable to find UTXO for external input"))
                self.assertEqual(w.call("getwalletinfo")["txcount"], count)
                self.assert_live_is_loaded(rpc, name, "refused replacement")

                [r_change] = [{"txid": r, "vout": o["n"]} for o in rpc.call("decoderawtransaction",
                              w.call("gettransaction", r)["hex"])["vout"] if o["scriptPubKey"]["address"] != to]
                j = pay(w, [r_change, c2], 0.6, 20)["txid"]
                self.assertNotIn(j, rpc.call("getrawmempool"))
                self.assert_live_is_loaded(rpc, name, "J")
                # c2 stays the wallet's to spend while T1 stands.
                self.assertIn((c2["txid"], c2["vout"]),
                              [(u["txid"], u["vout"]) for u in w.call("listunspent", 0)])

                block = rpc.call("generatetoaddress", 1, a.call("getnewaddress"))[0]
                wait_until(lambda: w.call("getwalletinfo")["lastprocessedblock"]["hash"] == block, timeout=60,
                           what="the block confirming T1")
                self.assertEqual(w.call("gettransaction", t1)["confirmations"], 1)
                self.assert_live_is_loaded(rpc, name, "T1 confirmed")


if __name__ == "__main__":
    main()
