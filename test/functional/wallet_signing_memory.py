#!/usr/bin/env python3
"""Signing from ever new addresses on an unencrypted wallet, which never locks: the locked memory that getmemoryinfo
reports grows while the first 1,000 addresses of a key manager are signed from, and no further after them, however
many more follow; an address whose signing data was dropped meanwhile still signs."""

import os
import sys
from decimal import Decimal

from framework.rpc import PathClient
from framework.test_framework import main
from framework.wallet_rpc import WalletRpcTestCase

# Addresses signed from; ORRINDEL_SIGNING_MEMORY_ADDRESSES=3000 for the long run by hand.
ADDRESSES = int(os.environ.get("ORRINDEL_SIGNING_MEMORY_ADDRESSES", "1500"))
# The indexes a key manager keeps the signing data of.
KEPT = 1000
# Inputs per signed transaction, each from an address of its own.
PER_TX = 25
COIN = Decimal("0.01")
FEE = Decimal("0.001")


class WalletSigningMemoryTest(WalletRpcTestCase):
    def test_locked_memory_stays_within_the_bound(self):
        self.assertGreater(ADDRESSES, KEPT + 200)
        node = self.add_node()
        node.start()
        rpc = self.rpc_of(node)
        rpc.call("createwallet", "miner")
        miner = PathClient(rpc, "/wallet/miner")
        rpc.call("generatetoaddress", 110, miner.call("getnewaddress", "", "bech32"))
        rpc.call("createwallet", "w")
        w = PathClient(rpc, "/wallet/w")
        payee = miner.call("getnewaddress", "", "bech32")
        addresses = [w.call("getnewaddress", "", "bech32") for _ in range(ADDRESSES)]
        for start in range(0, ADDRESSES, 500):
            miner.call("sendmany", "", {a: float(COIN) for a in addresses[start:start + 500]})
        rpc.call("generatetoaddress", 1, miner.call("getnewaddress", "", "bech32"))
        coins = {c["address"]: c for c in w.call("listunspent")}
        self.assertEqual(len(coins), ADDRESSES)

        def sign_from(batch):
            inputs = [{"txid": coins[a]["txid"], "vout": coins[a]["vout"]} for a in batch]
            raw = rpc.call("createrawtransaction", inputs, {payee: float(COIN * len(batch) - FEE)})
            signed = w.call("signrawtransactionwithwallet", raw)
            self.assertTrue(signed["complete"], signed.get("errors"))

        def locked_used():
            return rpc.call("getmemoryinfo")["locked"]["used"]

        before = locked_used()
        figures = []
        for start in range(0, ADDRESSES, PER_TX):
            sign_from(addresses[start:start + PER_TX])
            figures.append((min(start + PER_TX, ADDRESSES), locked_used()))
        at_bound = next(used for signed, used in figures if signed >= KEPT)
        end = figures[-1][1]
        print(f"locked bytes in use: {before} before, {at_bound} after {KEPT} addresses, {end} after {ADDRESSES}",
              file=sys.stderr)
        # The signing data of the first addresses holds locked memory ...
        self.assertGreater(at_bound, before)
        # ... and past the bound every new address's data takes the place of the oldest: at most a few entries'
        # worth of slack, where each further address held its own before.
        per_address = (at_bound - before) / KEPT
        for signed, used in figures:
            if signed >= KEPT:
                self.assertLessEqual(used, at_bound + 8 * per_address, (signed, used, figures[-5:]))
        # The first address, long dropped from the kept data, signs again.
        sign_from(addresses[:1])
        self.assertIsInstance(rpc.call("uptime"), int)
        node.stop()


if __name__ == "__main__":
    main()
