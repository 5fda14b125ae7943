#!/usr/bin/env python3
"""dumptxoutset on a full disk answers -1 "Disk space is too low to write the UTXO snapshot" and the node runs on:
with a full data directory (the flush the dump starts with would fail), and with a full filesystem under the dump's
own file; where that filesystem has bytes but no file entry left, the answer that the file could not be opened ends
with the system's reason and "(is the disk full?)". No failure of the command leaves its .incomplete file behind, the
refused rollback of a pruned node included."""

import os

from framework.small_fs import SmallFilesystem
from framework.test_framework import OrrindelTestCase, main
from framework.wallet import MiniWallet

LOW = "Disk space is too low to write the UTXO snapshot"
PRUNED = "Could not roll back to requested height since necessary block data is already pruned."
NO_ENTRY = "Couldn't open file {}.incomplete for writing: No space left on device (is the disk full?)"


class UtxoSnapshotFullDiskTest(OrrindelTestCase):
    def assert_left_nothing(self, path):
        self.assertFalse(os.path.exists(path), path)
        self.assertFalse(os.path.exists(path + ".incomplete"), path + ".incomplete")

    def assert_running(self, node, rpc, height):
        self.assertIsNone(node.process.poll())
        self.assertEqual(rpc.call("getblockcount"), height)

    def test_full_data_directory_and_full_file_system(self):
        with SmallFilesystem(os.path.join(self.tmpdir, "data"), size_mb=200) as fs, \
                SmallFilesystem(os.path.join(self.tmpdir, "out"), size_mb=8, inodes=64) as out:
            node = self.add_node(datadir=fs.path)
            node.start()
            rpc = self.rpc_of(node)
            rpc.call("generatetoaddress", 20, MiniWallet(rpc).address)
            net_dir = os.path.join(fs.path, "regtest")

            # The data directory full: refused before the flush, which would have stopped the node.
            fs.fill()
            self.assert_rpc_error(-1, LOW, "dumptxoutset", "utxo.dat", "latest", rpc=rpc)
            self.assert_left_nothing(os.path.join(net_dir, "utxo.dat"))
            self.assert_running(node, rpc, 20)
            fs.release()

            # Room for the flush, none for the file.
            out.fill()
            target = os.path.join(out.path, "utxo.dat")
            self.assert_rpc_error(-1, LOW, "dumptxoutset", target, "latest", rpc=rpc)
            self.assert_left_nothing(target)
            self.assert_running(node, rpc, 20)
            out.release()

            # Bytes for the file, no file entry.
            out.use_up_inodes()
            self.assert_rpc_error(-8, NO_ENTRY.format(target), "dumptxoutset", target, "latest", rpc=rpc)
            self.assert_left_nothing(target)
            self.assert_running(node, rpc, 20)
            out.release()

            # Space back: the same dump succeeds.
            self.assertEqual(rpc.call("dumptxoutset", target, "latest")["base_height"], 20)
            self.assertFalse(os.path.exists(target + ".incomplete"))
            self.assertEqual(node.stop(), 0)

    def test_refused_rollback_of_a_pruned_node(self):
        with SmallFilesystem(os.path.join(self.tmpdir, "data"), size_mb=200) as fs:
            node = self.add_node(["-prune=1", "-fastprune"], datadir=fs.path)
            node.start()
            rpc = self.rpc_of(node)
            rpc.call("generatetoaddress", 600, MiniWallet(rpc).address)
            self.assertGreater(rpc.call("pruneblockchain", 300), 10)
            net_dir = os.path.join(fs.path, "regtest")
            for full in (False, True):
                with self.subTest(full_disk=full):
                    if full:
                        fs.fill()
                    self.assert_rpc_error(-1, PRUNED, "dumptxoutset", "utxo.dat", None, {"rollback": 10}, rpc=rpc)
                    self.assert_left_nothing(os.path.join(net_dir, "utxo.dat"))
                    self.assert_running(node, rpc, 600)
            fs.release()
            self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    main()
