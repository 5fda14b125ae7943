#!/usr/bin/env python3
"""The memory of a wallet unloaded goes back to the system, end to end: ten "unloadwallet" and "loadwallet" cycles of
a wallet of a few thousand records leave the daemon's resident memory after the tenth load within one wallet's size
(the rise of the first load) of where the first load left it, and after each unload the memory falls back to within
half a wallet's size of where it stood before the first load. Without that, each load made on another RPC worker
thread fills that thread's allocator arena anew and the memory of the loads before stays with theirs.

The figures are the glibc allocator's: the test skips under the sanitizer build, whose allocator keeps freed memory
by design, and on other C libraries."""

import os

from framework.rpc import PathClient
from framework.test_framework import OrrindelTestCase, main
from framework.util import built_with_sanitizer, rss_mb, wait_until

# Coinbase records of the wallet: each block pays it.
RECORDS = 3000
CYCLES = 10


def on_glibc():
    try:
        return bool(os.confstr("CS_GNU_LIBC_VERSION"))
    except (ValueError, OSError):
        return False


class WalletReloadMemoryTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.skip_unless_wallet()
        if not on_glibc():
            self.skipTest("the figures are those of the glibc allocator")

    def test_reload_cycles_leave_memory_within_one_wallets_size_of_the_first_load(self):
        node, rpc = self.start_node_with_rpc()
        if built_with_sanitizer(node.process.pid):
            self.skipTest("the sanitizer build's allocator keeps freed memory")
        rpc.call("createwallet", "big")
        address = PathClient(rpc, "/wallet/big").call("getnewaddress")
        for _ in range(RECORDS // 500):
            rpc.call("generatetoaddress", 500, address)
        self.assertEqual(PathClient(rpc, "/wallet/big").call("getwalletinfo")["txcount"], RECORDS)
        rpc.call("unloadwallet", "big")
        rpc.close()
        self.assertEqual(node.stop(), 0)

        # A fresh process: what it holds before the first load is the base.
        rpc = self.start_rpc(node)
        pid = node.process.pid
        base = rss_mb(pid)
        loaded = []
        for cycle in range(CYCLES):
            rpc.call("loadwallet", "big")
            loaded.append(rss_mb(pid))
            wallet_size = loaded[0] - base
            self.assertGreater(wallet_size, 0)
            rpc.call("unloadwallet", "big")
            wait_until(lambda: rss_mb(pid) <= base + wallet_size / 2, timeout=60,
                       what=f"the memory of unload {cycle + 1} given back (loaded {loaded[-1]:.1f} MiB, base "
                            f"{base:.1f} MiB, now {rss_mb(pid):.1f} MiB)")
        self.assertLessEqual(loaded[-1] - loaded[0], wallet_size,
                             f"resident MiB after each load: {[round(x, 1) for x in loaded]}, before: {base:.1f}")


if __name__ == "__main__":
    main()
