#!/usr/bin/env python3
"""A filling disk, once for only the data directory and once for only -blocksdir, each on a small filesystem of the
test's own: below 200 MiB free the node warns (log and getblockchaininfo); below the 50 MiB reserve it refuses new
blocks (generatetoaddress -1 "Disk space is too low!", submitblock "disk-space-low") but still writes what it
accepted, so that a stop exits 0 and the low-space guard exits 1 with "Error: Disk space is too low!", and each
restart after space is freed is at the last acknowledged tip without -reindex. On a full data directory or blocks
directory the start fails naming it, and a savemempool on a full data directory (no byte or no file entry left)
answers that the disk is full and leaves no side file."""

import os
import signal

from framework.small_fs import SmallFilesystem
from framework.test_framework import OrrindelTestCase, main
from framework.util import wait_until
from framework.wallet import MiniWallet

MIB = 1 << 20
# Below the warning's 200 MiB, above the 100 MiB a start needs: blocks are still stored, with the warning.
WARNING_FREE = 150 * MIB
# Below the reserve: enough for the block index, the coins and the log, not for a new block.
FULL_FREE = 20 * MIB
MEMPOOL_NOT_DUMPED = "Unable to dump mempool to disk: No space left on device (is the disk full?)"


class DiskSpaceTest(OrrindelTestCase):
    def check_filling_disk(self, fs, node, args, low_dir):
        """The node's files that fill up lie in low_dir, on fs; the node is stopped."""
        fs.fill(leave_bytes=WARNING_FREE)
        rpc = self.start_rpc(node, args)
        address = MiniWallet(rpc).address
        acknowledged = rpc.call("generatetoaddress", 3, address)[-1]
        warnings = [w for w in rpc.call("getblockchaininfo")["warnings"] if w.startswith("Disk space for ")]
        self.assertEqual(len(warnings), 1, warnings)
        self.assertTrue(warnings[0].startswith(f'Disk space for "{low_dir}') and warnings[0].endswith(" MB free"),
                        warnings)
        free_mb = int(warnings[0].rsplit(" is low: ", 1)[1].split()[0])
        self.assertTrue(50 < free_mb <= WARNING_FREE // 1000000, warnings)
        # Logged when raised; the warning itself follows the free space.
        self.assertIn(warnings[0].split(" is low: ")[0] + " is low: ", node.read_debug_log())
        self.assertIn(warnings[0], rpc.call("getnetworkinfo")["warnings"])

        fs.fill(leave_bytes=FULL_FREE)
        self.assert_rpc_error(-1, "Disk space is too low!", "generatetoaddress", 1, address, rpc=rpc)
        block = rpc.call("generateblock", address, [], False)["hex"]
        self.assertEqual(rpc.call("submitblock", block), "disk-space-low")
        self.assertEqual(rpc.call("getbestblockhash"), acknowledged)
        self.assertEqual(node.stop(), 0)

        fs.release()
        rpc = self.start_rpc(node, args)
        self.assertEqual(rpc.call("getbestblockhash"), acknowledged)
        # The refused block was not marked invalid: offered again with room to store it, it is taken.
        self.assertIsNone(rpc.call("submitblock", block))
        acknowledged = rpc.call("getbestblockhash")
        self.assertEqual(rpc.call("getblockcount"), 4)
        self.assertEqual([w for w in rpc.call("getblockchaininfo")["warnings"] if w.startswith("Disk space for ")],
                         [])

        # The low-space guard, run at once through the scheduler's mock time.
        fs.fill(leave_bytes=FULL_FREE)
        rpc.call("mockscheduler", 300)
        wait_until(lambda: node.process.poll() is not None, timeout=60, what="the guard's shutdown")
        self.assertEqual(node.stop(), 1)
        self.assertIn("Error: Disk space is too low!\n", node.read_stderr())
        fs.release()
        rpc = self.start_rpc(node, args)
        self.assertEqual(rpc.call("getbestblockhash"), acknowledged)
        return rpc

    def test_full_data_directory(self):
        # Only the data directory (block index, coins, settings) is full: the block files lie elsewhere.
        blocks_dir = os.path.join(self.tmpdir, "blocks")
        os.makedirs(blocks_dir)
        with SmallFilesystem(os.path.join(self.tmpdir, "small"), size_mb=260, inodes=2000) as fs:
            node = self.add_node([f"-blocksdir={blocks_dir}"], datadir=fs.path)
            net_dir = os.path.join(fs.path, "regtest")
            os.makedirs(net_dir, exist_ok=True)
            fs.fill(leave_bytes=FULL_FREE)
            status, _, err = node.run_once()
            self.assertEqual(status, 1)
            self.assertIn(f'Error: Disk space is low for "{net_dir}"', err)
            self.assertNotIn("Error: Error:", err)
            self.assertFalse(os.path.exists(os.path.join(net_dir, "settings.json")))
            fs.release()

            rpc = self.check_filling_disk(fs, node, [], fs.path)
            # No byte left, and bytes but no file entry: the answer names the full disk.
            for full in (fs.fill, fs.use_up_inodes):
                with self.subTest(full=full.__name__):
                    full()
                    try:
                        self.assert_rpc_error(-1, MEMPOOL_NOT_DUMPED, "savemempool", rpc=rpc)
                        for name in ("mempool.dat.new", "mempool-dranq.dat.new"):
                            self.assertFalse(os.path.exists(os.path.join(net_dir, name)), name)
                    finally:
                        fs.release()
            self.assertEqual(rpc.call("savemempool"), {"filename": os.path.join(net_dir, "mempool.dat")})
            node.kill()

    def test_full_blocks_directory(self):
        with SmallFilesystem(os.path.join(self.tmpdir, "small"), size_mb=220) as fs:
            node = self.add_node()
            # A first start on a full blocks directory names it before the genesis block is written.
            fs.fill(leave_bytes=FULL_FREE)
            status, _, err = node.run_once([f"-blocksdir={fs.path}"])
            self.assertEqual(status, 1)
            self.assertIn(f'Error: Disk space is low for "{os.path.join(fs.path, "regtest", "blocks")}"', err)
            self.assertNotIn("Error: Error:", err)
            fs.release()
            # A fresh chain on a network that assumes no size: the start already demanded the margin, so there is
            # no line about the block files; the low-space warning is raised at once, before any block.
            fs.fill(leave_bytes=WARNING_FREE)
            rpc = self.start_rpc(node, [f"-blocksdir={fs.path}"])
            self.assertNotIn("may not accommodate the block files", node.read_stderr())
            warnings = [w for w in rpc.call("getblockchaininfo")["warnings"] if w.startswith("Disk space for ")]
            self.assertEqual(len(warnings), 1, warnings)
            self.assertEqual(node.stop(), 0)
            fs.release()
            self.check_filling_disk(fs, node, [f"-blocksdir={fs.path}"], fs.path)
            self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    main()
