#!/usr/bin/env python3
"""A block whose copy in the node's block file was damaged in a transaction's witness: one byte flipped, the header
intact, so that the record still reads back under the block's hash. The copy is checked against the commitments of
its header wherever the node reads it back. A start's check of the last blocks, at any level, and a disconnection
(invalidateblock) end the start, or stop the node, with exit status 1 and the text that names the block, its height
and its file and the rebuild that mends it; a chain state rebuild that connects the copy forgets it, logs it with
its block, height and file, and fetches the block again from a peer instead of recording it invalid for good.

Every way out is followed from its own copy of the data directory, with the intact node connected on 127.0.0.1 as
the peer: each ends at the peer's tip with no invalid tip and both wallets equal to the reference, and so do the
next two plain starts."""

from framework.damaged_chain import BLOCKS, DamagedChainTestCase
from framework.rpc import RPCError
from framework.test_framework import main
from framework.util import unreadable_block_text


class DamagedWitnessTest(DamagedChainTestCase):
    def damaged_line(self, height, path):
        return (f"Block {self.hashes[height]} at height {height} in {path} does not match its header's commitments "
                "(bad-witness-merkle-match")

    def test_every_way_out(self):
        # (case, the damaged block's height, the options of the start that meets it, what that start does)
        cases = [
            ("plain start", BLOCKS, [], "refused"),
            ("every block at level 4", BLOCKS, ["-checkblocks=0", "-checklevel=4"], "refused"),
            ("level 0", BLOCKS, ["-checklevel=0"], "refused"),
            ("plain start, damage below the tip", BLOCKS - 5, [], "refused"),
            # A start that asks for a reindex on a failed load runs the one the text names, by itself.
            ("-reindex=auto", BLOCKS - 5, ["-reindex=auto"], "reindexed"),
            ("chain state rebuild", BLOCKS, ["-reindex-chainstate"], "forgotten"),
            ("chain state rebuild, damage below the tip", BLOCKS - 5, ["-reindex-chainstate"], "forgotten"),
            ("invalidateblock on a running node", BLOCKS, [], "disconnected"),
        ]
        self.start_source()
        for name, height, args, outcome in cases:
            with self.subTest(case=name):
                node = self.copy(name.replace(" ", "_").replace(",", "").replace("=", "_"))
                block_hash = self.hashes[height]
                if outcome == "disconnected":
                    # The byte changes under a node that runs at the tip: disconnecting the block reads it.
                    since = len(node.read_debug_log())
                    node.start()
                    rpc = self.rpc_of(node, since=since)
                    self.assertEqual(rpc.call("getbestblockhash"), self.hashes[BLOCKS])
                    path = self.damage_witness(node, height)
                    try:
                        rpc.call("invalidateblock", block_hash)
                    except (RPCError, OSError):
                        pass  # the node stops while it answers
                    self.stopped_with(node, unreadable_block_text(block_hash, height, path))
                    self.assertIn(self.damaged_line(height, path), node.read_debug_log()[since:])
                    self.assertNotIn("ConnectBlock", node.read_debug_log()[since:])
                else:
                    path = self.damage_witness(node, height)
                if outcome == "refused":
                    log = self.refused_with(node, args, unreadable_block_text(block_hash, height, path))
                    self.assertIn(self.damaged_line(height, path), log)
                if outcome == "reindexed":
                    log = self.run_to_reference(node, args, peer=True)
                    self.assertIn(self.damaged_line(height, path), log)
                    self.assertIn("Automatically running a reindex.", log)
                    self.assertIn("AcceptBlock: bad-witness-merkle-match", log)
                elif outcome in ("refused", "disconnected"):
                    # The way out printed: the block index rebuilt from the files leaves the damaged copy aside
                    # (it does not match its header), and the peer brings the block.
                    log = self.run_to_reference(node, ["-reindex"], peer=True)
                    self.assertIn("AcceptBlock: bad-witness-merkle-match", log)
                else:
                    # Connected from the files: the copy is forgotten and the block comes again from the peer; it is
                    # never recorded invalid, and the blocks above it that the files hold are connected from them.
                    log = self.run_to_reference(node, args, peer=True, wait_for=(
                        f"ConnectTip: the stored copy of block {block_hash} at height {height} is damaged: it is "
                        "forgotten and downloaded again"))
                    self.assertIn(self.damaged_line(height, path), log)
                    self.assertNotIn("mandatory-script-verify-flag-failed", log)
                    self.assertNotIn("InvalidChainFound", log)
                self.two_plain_starts(node)


if __name__ == "__main__":
    main()
