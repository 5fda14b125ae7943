#!/usr/bin/env python3
"""A node whose chain of 600 blocks lies in three small block files (-fastprune), started with -blocksdir naming an
empty directory: the plain start, and the rebuilds that would wipe its block index or chain state (-reindex,
-reindex=auto, -reindex-chainstate), are refused naming the blocks directory, and nothing is written or wiped.
Back on its own blocks directory the node has its whole chain at once, mines on top of it, and a reindex finds every
block. The same with a block index that no longer reads. The refusal's way out (remove the block index and the
chain state) starts a new chain in the empty directory; a new node reindexes on an empty directory; a node missing
only some of its block files still gets the rebuild hint; block files and bytes beyond what the index records are
no reason to refuse."""

import glob
import os
import shutil

from framework.test_framework import OrrindelTestCase, main
from framework.util import digest_block_files, wait_until
from framework.wallet import MiniWallet

BLOCKS = 600
# The block index does not load, or a block file of the chain is missing: only a rebuild of the index mends it.
REBUILD_HINT = ".\nPlease restart with -reindex to recover."
WAYS = ([], ["-reindex"], ["-reindex=auto"], ["-reindex-chainstate"])


def refusal(blocks_dir, chain_dir):
    index = os.path.join(chain_dir, "blocks", "index")
    chainstate = os.path.join(chain_dir, "chainstate")
    return (f"Error: The blocks directory {blocks_dir} holds none of the block files that the block index in {index} "
            f"records; check -blocksdir. To download the chain again instead, remove {index} and {chainstate}.\n")


class WrongBlocksdirTest(OrrindelTestCase):
    def chain_node(self):
        """A stopped node with BLOCKS blocks in several block files; (node, its blocks directory, tip hash)."""
        node, tip = self.mined_node(BLOCKS, ["-fastprune"])
        blocks_dir = os.path.join(node.chain_dir, "blocks")
        self.assertGreaterEqual(len(glob.glob(os.path.join(blocks_dir, "blk*.dat"))), 3)
        return node, blocks_dir, tip

    def assert_refused(self, node, args, wrong_blocks_dir, own_blocks_dir):
        """Each way of starting with these arguments is refused naming the wrong directory, and changes nothing."""
        own_files = digest_block_files(own_blocks_dir)
        for way in WAYS:
            with self.subTest(way=way):
                since = len(node.read_debug_log())
                status, _, err = node.run_once(args + way, timeout=30)
                self.assertEqual(status, 1, err)
                self.assertIn(refusal(wrong_blocks_dir, node.chain_dir), err)
                self.assertNotIn("Please restart", err)
                log = node.read_debug_log()[since:]
                self.assertNotIn("Wiping LevelDB", log)
                self.assertNotIn("Automatically running a reindex", log)
                written = os.listdir(wrong_blocks_dir) if os.path.isdir(wrong_blocks_dir) else []
                self.assertEqual([name for name in written if not name.startswith(".")], [])
        self.assertEqual(digest_block_files(own_blocks_dir), own_files)

    def assert_chain_whole(self, node, tip, height):
        """Mines three blocks on the node's chain at tip and height; a reindex then finds every block."""
        rpc = self.start_rpc(node)
        self.assertEqual((rpc.call("getblockcount"), rpc.call("getbestblockhash")), (height, tip))
        rpc.call("generatetoaddress", 3, MiniWallet(None).address)
        tip = rpc.call("getbestblockhash")
        rpc.close()
        self.assertEqual(node.stop(), 0)
        since = len(node.read_debug_log())
        rpc = self.start_rpc(node, ["-reindex"])
        node.wait_for_log("Reindexing finished", since=since)
        wait_until(lambda: rpc.call("getblockcount") == height + 3, timeout=60, what="the reindexed chain")
        self.assertEqual(rpc.call("getbestblockhash"), tip)
        rpc.close()
        self.assertEqual(node.stop(), 0)

    def test_wrong_blocksdir_then_the_hint(self):
        node, own, tip = self.chain_node()
        other = os.path.join(self.tmpdir, "other")
        os.makedirs(other)
        self.assert_refused(node, [f"-blocksdir={other}"], os.path.join(other, "regtest", "blocks"), own)
        self.assert_chain_whole(node, tip, BLOCKS)

    def test_unreadable_block_index(self):
        node, own, tip = self.chain_node()
        index = os.path.join(node.chain_dir, "blocks", "index")
        for path in glob.glob(os.path.join(index, "*")):
            if os.path.basename(path) != "LOCK":
                with open(path, "wb") as f:
                    f.write(b"\xde\xad" * 64)
        other = os.path.join(self.tmpdir, "other")
        os.makedirs(other)
        self.assert_refused(node, [f"-blocksdir={other}"], os.path.join(other, "regtest", "blocks"), own)
        # On its own blocks directory the rebuild the node asks for recovers the chain from the block files.
        status, _, err = node.run_once()
        self.assertEqual(status, 1, err)
        self.assertIn(REBUILD_HINT, err)
        since = len(node.read_debug_log())
        rpc = self.start_rpc(node, ["-reindex"])
        node.wait_for_log("Reindexing finished", since=since)
        wait_until(lambda: rpc.call("getblockcount") == BLOCKS, timeout=60, what="the reindexed chain")
        rpc.close()
        self.assertEqual(node.stop(), 0)
        self.assert_chain_whole(node, tip, BLOCKS)

    def test_way_out_and_new_nodes(self):
        node, own, _ = self.chain_node()
        other = os.path.join(self.tmpdir, "other")
        os.makedirs(other)
        wrong = os.path.join(other, "regtest", "blocks")
        status, _, err = node.run_once([f"-blocksdir={other}", "-reindex"])
        self.assertIn(refusal(wrong, node.chain_dir), err)
        # The refusal's way out: without a block index and a chain state the node starts a new chain there.
        own_files = digest_block_files(own)
        shutil.rmtree(os.path.join(node.chain_dir, "blocks", "index"))
        shutil.rmtree(os.path.join(node.chain_dir, "chainstate"))
        rpc = self.start_rpc(node, [f"-blocksdir={other}"])
        self.assertEqual(rpc.call("getblockcount"), 0)
        rpc.call("generatetoaddress", 2, MiniWallet(None).address)
        rpc.close()
        self.assertEqual(node.stop(), 0)
        self.assertTrue(os.path.exists(os.path.join(wrong, "xor.dat")))
        self.assertIn("blk00000.dat", digest_block_files(wrong))
        self.assertEqual(digest_block_files(own), own_files)

        # A new node with -reindex, on an empty blocks directory and on none at all.
        for blocksdir in (os.path.join(self.tmpdir, "empty"), None):
            with self.subTest(blocksdir=blocksdir):
                new = self.add_node()
                args = ["-reindex"]
                if blocksdir:
                    os.makedirs(blocksdir)
                    args.append(f"-blocksdir={blocksdir}")
                since = len(new.read_debug_log())
                rpc = self.start_rpc(new, args)
                new.wait_for_log("Reindexing finished", since=since)
                rpc.call("generatetoaddress", 1, MiniWallet(None).address)
                self.assertEqual(rpc.call("getblockcount"), 1)
                rpc.close()
                self.assertEqual(new.stop(), 0)

    def test_some_block_files_missing_or_more_than_recorded(self):
        node, own, tip = self.chain_node()
        last = sorted(glob.glob(os.path.join(own, "blk*.dat")))[-1]
        aside = os.path.join(self.tmpdir, "aside")
        shutil.move(last, aside)
        status, _, err = node.run_once()
        self.assertEqual(status, 1, err)
        self.assertIn(REBUILD_HINT, err)
        self.assertNotIn("holds none of the block files", err)
        shutil.move(aside, last)
        # Bytes past the recorded end of the last file and a block file the index does not know, as a crash leaves
        # them: the node starts, and its next blocks go where the index says.
        with open(last, "ab") as f:
            f.write(os.urandom(4096))
        number = len(glob.glob(os.path.join(own, "blk*.dat")))
        shutil.copy(os.path.join(own, "blk00000.dat"), os.path.join(own, f"blk{number:05d}.dat"))
        self.assert_chain_whole(node, tip, BLOCKS)


if __name__ == "__main__":
    main()
