#!/usr/bin/env python3
"""A node whose -blocksdir names a copy of another node's blocks directory (another chain, its own key file): the
plain start, -reindex=auto and -reindex-chainstate are refused, naming both directories, with nothing wiped or
written, and the refusal offers -reindex alone (without -blocksdir, naming the files that lack the recorded blocks). Each way out it names, followed as printed: the right blocks
directory brings the whole chain back at once; an explicit -reindex there indexes the other chain (the operator's
choice), after which the node's own directory is refused the same way until an explicit -reindex there brings its
chain back; removing the block index and the chain state starts the node. A pruned node started without -prune is
told to use -reindex alone, and that hint works."""

import os
import shutil

from framework.test_framework import OrrindelTestCase, main
from framework.util import digest_block_files, lacking_blocks_text, wait_until, wrong_blocks_dir_text
from framework.wallet import MiniWallet, hash160, segwit_v0_address

OURS = 250
THEIRS = 450
# Both ways of a rebuild and the plain start that a failed load would answer with a rebuild hint.
WAYS = ([], ["-reindex=auto"], ["-reindex-chainstate"])
CHAINSTATE_HINT = "-reindex-chainstate to recover"
UNPRUNED = ("You need to rebuild the database using -reindex to go back to unpruned mode.  This will redownload "
            "the entire blockchain.\nPlease restart with -reindex to recover.\n")


def refusal(blocks_dir, chain_dir, lacking=None):
    """The refusal naming the blocks directory; with lacking (the node's own directory, no -blocksdir given), the
    one naming the files that lack the recorded blocks, which asks to check no option the node was not given."""
    if lacking:
        return lacking_blocks_text(blocks_dir, chain_dir, lacking)
    return wrong_blocks_dir_text(blocks_dir, chain_dir)


class ForeignBlocksdirTest(OrrindelTestCase):
    def chain_of(self, node, extra_args=()):
        rpc = self.start_rpc(node, extra_args)
        chain = (rpc.call("getblockcount"), rpc.call("getbestblockhash"))
        rpc.close()
        self.assertEqual(node.stop(), 0)
        return chain

    def reindexed_chain(self, node, extra_args, height):
        """The chain after a -reindex with extra_args, once it has reached height."""
        since = len(node.read_debug_log())
        rpc = self.start_rpc(node, ["-reindex"] + list(extra_args))
        node.wait_for_log("Reindexing finished", since=since)
        wait_until(lambda: rpc.call("getblockcount") >= height, timeout=60, what=f"the reindexed chain at {height}")
        chain = (rpc.call("getblockcount"), rpc.call("getbestblockhash"))
        rpc.close()
        self.assertEqual(node.stop(), 0)
        return chain

    def assert_refused(self, node, args, blocks_dir, untouched_dirs, lacking=None):
        digests = [digest_block_files(d) for d in untouched_dirs]
        for way in WAYS:
            with self.subTest(way=way):
                since = len(node.read_debug_log())
                status, _, err = node.run_once(args + way, timeout=30)
                self.assertEqual(status, 1, err)
                self.assertIn(refusal(blocks_dir, node.chain_dir, lacking), err)
                self.assertNotIn(CHAINSTATE_HINT, err)
                log = node.read_debug_log()[since:]
                self.assertNotIn("Wiping LevelDB", log)
                self.assertNotIn("Automatically running a reindex", log)
        self.assertEqual([digest_block_files(d) for d in untouched_dirs], digests)

    def test_another_nodes_blocks_directory(self):
        node, tip = self.mined_node(OURS, ["-fastprune"])
        own = os.path.join(node.chain_dir, "blocks")
        # The other node mines to another address: no block of its chain is one of ours.
        other_node = self.add_node(["-fastprune"])
        other_node.start()
        rpc = self.rpc_of(other_node)
        rpc.call("generatetoaddress", THEIRS, segwit_v0_address(hash160(b"the other node")))
        theirs = (THEIRS, rpc.call("getbestblockhash"))
        rpc.close()
        self.assertEqual(other_node.stop(), 0)
        copy = os.path.join(self.tmpdir, "copy")
        shutil.copytree(os.path.join(other_node.chain_dir, "blocks"), os.path.join(copy, "regtest", "blocks"),
                        ignore=shutil.ignore_patterns("index"))
        foreign = os.path.join(copy, "regtest", "blocks")
        self.assertGreaterEqual(len(digest_block_files(foreign)), len(digest_block_files(own)))

        self.assert_refused(node, [f"-blocksdir={copy}"], foreign, [own, foreign])
        # "check -blocksdir": the right directory holds the whole chain.
        self.assertEqual(self.chain_of(node), (OURS, tip))

        # "restart with -reindex", taken on the other directory: the operator's choice, the other chain.
        self.assertEqual(self.reindexed_chain(node, [f"-blocksdir={copy}"], THEIRS), theirs)
        # Back on its own directory the index records the other chain: refused, nothing wiped, and the explicit
        # -reindex that the refusal names brings the node's own chain back. No -blocksdir is given: the refusal
        # names the files that lack the recorded blocks, the first (full in both directories, with other bytes)
        # damaged, each other file of the other chain short or missing here.
        recorded_files = len([name for name in digest_block_files(foreign) if name.startswith("blk")])
        self.assert_refused(node, [], own, [own],
                            lacking=f"blk00000.dat is damaged, and {recorded_files - 1} more files are missing, short "
                                    "or damaged")
        self.assertEqual(self.reindexed_chain(node, [], OURS), (OURS, tip))
        self.assertEqual(self.chain_of(node), (OURS, tip))

        # "to download the chain again, remove <index> and <chainstate>": the node starts over that directory.
        status, _, err = node.run_once([f"-blocksdir={copy}"], timeout=30)
        self.assertIn(refusal(foreign, node.chain_dir), err)
        shutil.rmtree(os.path.join(node.chain_dir, "blocks", "index"))
        shutil.rmtree(os.path.join(node.chain_dir, "chainstate"))
        rpc = self.start_rpc(node, [f"-blocksdir={copy}"])
        self.assertIn(rpc.call("getblockcount"), (0, THEIRS))
        rpc.close()
        self.assertEqual(node.stop(), 0)

    def test_pruned_node_started_without_prune(self):
        node = self.add_node(["-fastprune"])
        rpc = self.start_rpc(node, ["-prune=1"])
        # Past the 288 blocks always kept by more than the first block files hold.
        rpc.call("generatetoaddress", 700, MiniWallet(None).address)
        self.assertGreater(rpc.call("pruneblockchain", 300), 0)
        rpc.close()
        self.assertEqual(node.stop(), 0)
        # Neither a plain start nor the chain state rebuild it must not suggest gets past the refusal; the hint it
        # prints names the rebuild that works.
        for way in ([], ["-reindex-chainstate"]):
            with self.subTest(way=way):
                since = len(node.read_debug_log())
                status, _, err = node.run_once(way, timeout=30)
                self.assertEqual(status, 1, err)
                self.assertIn(UNPRUNED, err)
                self.assertNotIn(CHAINSTATE_HINT, err)
                self.assertNotIn("Wiping LevelDB", node.read_debug_log()[since:])
        since = len(node.read_debug_log())
        rpc = self.start_rpc(node, ["-reindex"])
        node.wait_for_log("Reindexing finished", since=since)
        self.assertFalse(rpc.call("getblockchaininfo")["pruned"])
        rpc.close()
        self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    main()
