#!/usr/bin/env python3
"""The refusals over block files that do not hold the recorded chain, for a node that never named a blocks directory
(no -blocksdir): no text asks to check -blocksdir. A block the check reads back that does not read although its file
holds its record's bytes (the tip's file replaced by zeros of its size, as a crash can leave it; a header or magic
byte changed in place) makes its file "damaged" in the list of files that lack blocks, beside "missing" and "shorter
than recorded"; a blocks directory that holds none of the recorded files says so and names the way out. With
-blocksdir given, the texts that ask to check it stay. Each way out printed is followed to its end: -reindex keeps
the chain up to the damage and a peer on 127.0.0.1 brings the rest; removing the block index and the chain state and
syncing from that peer brings the whole chain."""

import os
import shutil

from framework.test_framework import OrrindelTestCase, main
from framework.util import copy_stopped_datadir, flip_byte, lacking_blocks_text, wrong_blocks_dir_text

BLOCKS = 410
RECORD_HEADER = 12  # the network's magic and the block's length before each block in a block file
# The chain check reads back the tip and eight blocks spread below it: block 1 is always among them.
LOOKED_AT = 1
INTERNAL = "internal error"


def lacking_text(node, what):
    return lacking_blocks_text(node.blocks_dir, node.chain_dir, what)


def wrong_dir_text(node):
    return wrong_blocks_dir_text(node.blocks_dir, node.chain_dir)


def none_held_text(node, given):
    index, chainstate = index_and_chainstate(node)
    if given:
        return (f"Error: The blocks directory {node.blocks_dir} holds none of the block files that the block index "
                f"in {index} records; check -blocksdir. To download the chain again instead, remove {index} and "
                f"{chainstate}.\n")
    return (f"Error: The blocks directory {node.blocks_dir} holds none of the block files that the block index in "
            f"{index} records. To download the chain again, remove {index} and {chainstate}.\n")


def index_and_chainstate(node):
    return os.path.join(node.chain_dir, "blocks", "index"), os.path.join(node.chain_dir, "chainstate")


class BlocksdirNotGivenTest(OrrindelTestCase):
    def source(self, args):
        """A stopped node of BLOCKS blocks, to copy and to sync from: its block hashes, sizes and places in the files."""
        node = self.mined_chain(BLOCKS, args)
        node.fastprune = "-fastprune" in args
        return node

    def copy(self, source, name, blocks_dir_given):
        """A stopped copy of a source node's data directory; with blocks_dir_given its block files lie in a directory
        of their own that -blocksdir names."""
        datadir = os.path.join(self.tmpdir, name)
        copy_stopped_datadir(source.datadir, datadir)
        args = ["-checkblockindex=1"] + (["-fastprune"] if source.fastprune else [])
        node = self.add_node(args, datadir=datadir)
        node.blocks_dir = os.path.join(node.chain_dir, "blocks")
        if blocks_dir_given:
            # The block files and their key moved; the block index stays in the data directory.
            given = os.path.join(self.tmpdir, name + "_blocksdir")
            moved = os.path.join(given, "regtest", "blocks")
            os.makedirs(moved)
            for entry in os.listdir(node.blocks_dir):
                if entry != "index":
                    shutil.move(os.path.join(node.blocks_dir, entry), moved)
            node.extra_args.append(f"-blocksdir={given}")
            node.blocks_dir = moved
        node.source = source
        return node

    # --- damage done in place --------------------------------------------------------------------------------------

    def zero_file(self, node, height):
        """The file of the block replaced by zeros of its size; its name."""
        name = node.source.where[height][0]
        path = os.path.join(node.blocks_dir, name)
        size = os.path.getsize(path)
        with open(path, "wb") as f:
            f.write(bytes(size))
        self.assertEqual(os.path.getsize(path), size)
        return name

    def flip(self, node, height, offset_in_record):
        """One bit changed at the offset from the start of the block's header (negative: in its record header)."""
        name, offset = node.source.where[height]
        with open(os.path.join(node.source.blocks_dir, name), "rb") as f:
            f.seek(offset + offset_in_record)
            original = f.read(1)[0]
        self.assertEqual(flip_byte(os.path.join(node.blocks_dir, name), offset + offset_in_record, 0x01),
                         (original, original ^ 0x01))
        return name

    def cut(self, node, name):
        """The block file cut to half its size; the lowest height it no longer holds whole."""
        path = os.path.join(node.blocks_dir, name)
        size = os.path.getsize(path) // 2
        os.truncate(path, size)
        return min(h for h, (n, offset) in enumerate(node.source.where)
                   if n == name and offset + node.source.sizes[h] > size)

    # --- starts ----------------------------------------------------------------------------------------------------

    def refused_with(self, node, args, text):
        """The start exits 1 with the text, changing nothing."""
        since = len(node.read_debug_log())
        status, _, err = node.run_once(list(args), timeout=120)
        self.assertEqual(status, 1, err)
        self.assertIn(text, err)
        self.assertNotIn(INTERNAL, err)
        if not any(a.startswith("-blocksdir") for a in node.extra_args):
            self.assertNotIn("check -blocksdir", err)
        self.assertNotIn("Wiping LevelDB", node.read_debug_log()[since:])

    def reindexed_height(self, node):
        since = len(node.read_debug_log())
        node.start(["-reindex"])
        rpc = self.rpc_of(node, since=since)
        node.wait_for_log("Reindexing finished", since=since, timeout=120)
        node.wait_for_log("initload thread exit", since=since, timeout=120)
        height = rpc.call("getblockcount")
        rpc.close()
        self.assertEqual(node.stop(), 0)
        return height

    def synced_from_source(self, node):
        """Started connected to its source node on 127.0.0.1, the node reaches the whole chain."""
        self.synced_from(node, node.source, node.source.hashes[BLOCKS])

    def follow_reindex(self, node, first_lost):
        self.assertEqual(self.reindexed_height(node), first_lost - 1)
        self.synced_from_source(node)

    def follow_removal(self, node):
        index, chainstate = index_and_chainstate(node)
        shutil.rmtree(index)
        shutil.rmtree(chainstate)
        self.synced_from_source(node)

    # --- the cases -------------------------------------------------------------------------------------------------

    def test_block_files_that_do_not_hold_the_recorded_blocks(self):
        many = self.source(["-fastprune"])
        files = sorted({name for name, _ in many.where})
        self.assertGreaterEqual(len(files), 3)
        last = many.where[BLOCKS][0]
        looked_at_file = many.where[LOOKED_AT][0]
        self.assertNotEqual(looked_at_file, last)

        def zeroed_tip(n):
            self.zero_file(n, BLOCKS)
            return min(h for h, (name, _) in enumerate(many.where) if name == last)

        def header_flipped(n):
            self.flip(n, LOOKED_AT, 20)
            return LOOKED_AT

        def magic_flipped(n):
            self.flip(n, LOOKED_AT, -RECORD_HEADER)
            return LOOKED_AT

        def cut_and_zeroed(n):
            first_lost = self.cut(n, looked_at_file)
            zeroed_tip(n)
            return first_lost

        # (name, damage giving the first height lost, what the list says without -blocksdir)
        cases = [
            ("the tip's file zeroed", zeroed_tip, f"{last} is damaged"),
            ("a header byte changed", header_flipped, f"{looked_at_file} is damaged"),
            ("a magic byte changed", magic_flipped, f"{looked_at_file} is damaged"),
            ("one file cut, the tip's zeroed", cut_and_zeroed,
             f"{looked_at_file} is shorter than recorded, and 1 more files are missing, short or damaged"),
        ]
        for name, damage, what in cases:
            for given in (False, True):
                with self.subTest(case=name, blocksdir=given):
                    node = self.copy(many, f"{name}_{given}".replace(" ", "_").replace("'", ""), given)
                    first_lost = damage(node)
                    self.refused_with(node, ["-reindex-chainstate"],
                                      wrong_dir_text(node) if given else lacking_text(node, what))
                    if given:
                        continue
                    # Every way out the text names, each from its own copy.
                    if name == "the tip's file zeroed":
                        # The plain start verifies the tip: it names the block and its file.
                        self.refused_with(node, [], f"Error: Block {many.hashes[BLOCKS]} at height {BLOCKS} could "
                                                    f"not be read from {os.path.join(node.blocks_dir, last)}: the "
                                                    "block file is damaged or was changed. Restart with -reindex")
                    removal = self.copy(many, f"{name}_removal".replace(" ", "_").replace("'", ""), False)
                    damage(removal)
                    self.refused_with(removal, ["-reindex-chainstate"], lacking_text(removal, what))
                    self.follow_reindex(node, first_lost)
                    self.follow_removal(removal)

    def test_a_one_file_chain_whose_file_went_or_was_zeroed(self):
        one = self.source([])
        self.assertEqual({name for name, _ in one.where}, {"blk00000.dat"})

        def deleted(n):
            os.remove(os.path.join(n.blocks_dir, "blk00000.dat"))
            self.assertTrue(os.path.exists(os.path.join(n.blocks_dir, "rev00000.dat")))

        # (name, damage, the starts refused, their text, whether -reindex is a way out the text names)
        cases = [
            ("deleted", deleted, ([], ["-reindex"], ["-reindex-chainstate"]), none_held_text, False),
            # None of the blocks looked at reads back: the failed plain start offers no rebuild either.
            ("zeroed", lambda n: self.zero_file(n, BLOCKS), ([], ["-reindex-chainstate"]),
             lambda n, given: wrong_dir_text(n) if given else lacking_text(n, "blk00000.dat is damaged"), True),
        ]
        for name, damage, starts, text, reindex_named in cases:
            for given in (False, True):
                with self.subTest(case=name, blocksdir=given):
                    node = self.copy(one, f"{name}_{given}", given)
                    damage(node)
                    for args in starts:
                        self.refused_with(node, args, text(node, given))
                    if given:
                        continue
                    if reindex_named:
                        reindexed = self.copy(one, f"{name}_reindexed", False)
                        damage(reindexed)
                        self.refused_with(reindexed, [], text(reindexed, False))
                        self.follow_reindex(reindexed, first_lost=1)
                    # A new chain state and block index, the chain from a peer.
                    self.follow_removal(node)


if __name__ == "__main__":
    main()
