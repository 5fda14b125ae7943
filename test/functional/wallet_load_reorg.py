#!/usr/bin/env python3
"""Wallets loaded while the tip changes, end to end. A wallet transaction T is confirmed in block A at position 1
while a competing block B at the same height holds it at position 2; one client flips the tip between them
(invalidateblock and reconsiderblock of whatever is the tip) while another loops unloadwallet and loadwallet of the
wallet holding T, or restorewallet of that wallet's backup under new names. The chain events still queued when a
wallet attaches must not be applied over the state its catch-up gave it: the daemon stays up, every load answers,
and once the tip settles every wallet holds T in the active block that contains it and its trusted balance is the
sum of its safe unspent outputs."""

import os
import time

from framework.rpc import PathClient
from framework.test_framework import OrrindelTestCase, main
from framework.tip_flips import Loop, assert_settled, competing_blocks, flip_tip

OVERLAP_SECONDS = 20
#: Restored wallets kept loaded at once: each one follows the flips from its restore on, the older ones are unloaded.
RESTORED_KEPT = 4


class WalletLoadReorgTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.skip_unless_wallet()
        self.node = self.add_node()
        self.node.start()
        self.rpc = self.rpc_of(self.node)
        self.assertEqual(self.rpc.call("createwallet", "a"), {"name": "a"})
        self.txid, _, self.block_a, self.block_b = competing_blocks(self, self.rpc, self.wallet("a"))

    def wallet(self, name):
        return PathClient(self.rpc, f"/wallet/{name}")

    def overlap(self, step):
        """The step loops beside the tip flips for OVERLAP_SECONDS; then the tip settles on one of the blocks. The
        step's loop, stopped."""
        flipper = Loop(self, self.node, flip_tip)
        loader = Loop(self, self.node, step)
        time.sleep(OVERLAP_SECONDS)
        for loop in (flipper, loader):
            loop.stop()
        status = self.node.process.poll()
        self.assertIsNone(status, f"the daemon exited with {status} after {loader.calls} steps: "
                                  f"{self.node.read_stderr()[-1500:]}")
        for loop in (flipper, loader):
            self.assertIsNone(loop.failure, "a client lost the daemon")
        self.assertGreater(flipper.calls, 2)
        self.assertGreater(loader.calls, 2)
        self.assertEqual(flipper.errors, [])
        self.assertEqual(loader.errors, [])
        for block in (self.block_a, self.block_b):
            self.rpc.call("reconsiderblock", block)
        self.assertIn(self.rpc.call("getbestblockhash"), (self.block_a, self.block_b))
        return loader

    def test_unload_and_load(self):
        def reload(rpc):
            rpc.call("unloadwallet", "a")
            self.assertEqual(rpc.call("loadwallet", "a"), {"name": "a"})

        self.overlap(reload)
        self.assertEqual(self.rpc.call("listwallets"), ["a"])
        assert_settled(self, self.rpc, self.wallet("a"), self.txid)

    def test_restore_under_new_names(self):
        backup = os.path.join(self.tmpdir, "a.backup")
        self.assertIsNone(self.wallet("a").call("backupwallet", backup))
        restored = []

        def restore(rpc):
            name = f"r{len(restored)}"
            self.assertEqual(rpc.call("restorewallet", name, backup), {"name": name})
            restored.append(name)
            if len(restored) > RESTORED_KEPT:
                rpc.call("unloadwallet", restored[-RESTORED_KEPT - 1])

        self.overlap(restore)
        kept = restored[-RESTORED_KEPT:]
        self.assertEqual(sorted(self.rpc.call("listwallets")), sorted(["a"] + kept))
        for name in ["a"] + kept:
            assert_settled(self, self.rpc, self.wallet(name), self.txid)


if __name__ == "__main__":
    main()
