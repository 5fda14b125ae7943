#!/usr/bin/env python3
"""A wallet whose scan meets a record that is not the block, over a chain spread over many small block files
(-fastprune), below the blocks a start verifies: the block file zeroed as a crash leaves it, a byte of the block's
stored header changed, or a byte of its record's network magic. rescanblockchain 0 fails with the text that names
the block, its height, its file and -reindex, as for a damaged copy, and keeps alice's best block just below the
first such block. Every later load meets it again: loadwallet (-4) and a start that loads alice (exit status 1) each
name the first such block after the load's own text; the node runs on meanwhile. The way out the text names,
-reindex with the intact node as the peer, ends with the chain and both wallets as the intact node holds them, and
the next two plain starts run with them."""

import os

from framework.damaged_chain import BLOCKS, LOAD_FAILED, RECORD_HEADER, DamagedChainTestCase
from framework.test_framework import main

TARGET = 50  # its coinbase pays alice; far below the blocks a start verifies


class WalletNotTheBlockTest(DamagedChainTestCase):
    def zero_file(self, node, height):
        """Every stored byte of the block file holding the block at height set to zero, its length kept; the
        heights of the blocks it held."""
        name, _ = self.where[height]
        path = os.path.join(self.blocks_dir(node), name)
        size = os.path.getsize(path)
        with open(path, "r+b") as f:
            f.write(bytes(size))
        return sorted(h for h, (n, _) in self.where.items() if n == name)

    def flip_in_record(self, offset):
        """A damage that flips the byte at offset from the start of the block's header (negative: in the record's
        header before it); the heights it touches."""
        def damage(node, height):
            name, block_at = self.where[height]
            self.flip(node, name, block_at + offset)
            return [height]
        return damage

    def test_each_kind_of_record_that_is_not_the_block_is_named_until_the_way_out(self):
        damages = {
            "a zeroed block file": self.zero_file,
            # A byte of the merkle root: the header no longer hashes to the block's hash.
            "a changed header byte": self.flip_in_record(40),
            # The first byte of the record's network magic, before its length and the header.
            "a changed magic byte": self.flip_in_record(-RECORD_HEADER),
        }
        for damage, apply in damages.items():
            with self.subTest(damage=damage):
                node = self.copy(damage.replace(" ", "_"))
                heights = apply(node, TARGET)
                # The files after it hold the blocks a start verifies.
                self.assertLess(max(heights), BLOCKS - 10)
                first, last = heights[0], heights[-1]
                # The rescan names the last block it could not read, and the loads the first.
                rpc = self.failed_rescan(node, self.block_text(node, last), kept_below=first)
                load_text = f"{LOAD_FAILED}: {self.block_text(node, first)}"
                self.assertEqual(rpc.call("unloadwallet", "alice"), {})
                for _ in range(2):
                    self.assert_rpc_error(-4, f"Wallet loading failed. {load_text}", "loadwallet", "alice", rpc=rpc)
                # The node runs on, at its tip.
                self.assertEqual(rpc.call("getbestblockhash"), self.hashes[BLOCKS])
                self.assertEqual(rpc.call("listwallets"), ["bob"])
                rpc.close()
                self.assertEqual(node.stop(), 0)
                for _ in range(2):
                    self.refused_with(node, [], f"Error: {load_text}\n")
                self.way_out(node)
                self.two_plain_starts(node)


if __name__ == "__main__":
    main()
