#!/usr/bin/env python3
"""A damaged copy of the genesis block (one bit of its coinbase changed in blk00000.dat: its header, and with it its
hash, intact). A plain start does not read it and runs. What reads it names blk00000.dat and -reindex: getblock, an
index catching up from the first block, and -reindex-chainstate, which ends with the text (never a signal or a hang).
The -reindex it names works as printed, with -checkblockindex on or off: it stores the genesis block anew from the
chain's parameters, takes the rest of the chain from the block files and reaches the tip with the same UTXO set, with
no peer; the next plain start runs there."""

import os

from framework.test_framework import OrrindelTestCase, main
from framework.util import copy_stopped_datadir, flip_byte, unreadable_block_text, wait_until

BLOCKS = 30


class GenesisDamagedTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        source = self.mined_chain(BLOCKS)
        rpc = self.start_rpc(source)
        self.reference = self.chain_state(rpc)
        rpc.close()
        self.assertEqual(source.stop(), 0)
        # The last byte of the genesis block is its coinbase's: the header no longer commits to the transactions.
        name, at = source.where[0]
        self.assertEqual(name, "blk00000.dat")
        flip_byte(os.path.join(source.blocks_dir, name), at + source.sizes[0] - 1, 0x01)
        self.source = source

    @staticmethod
    def chain_state(rpc):
        info = rpc.call("gettxoutsetinfo", "muhash")
        return rpc.call("getbestblockhash"), info["height"], info["muhash"]

    def copy(self, name):
        """A stopped copy of the damaged data directory, as a new node; (node, the text its reads of genesis give)."""
        datadir = os.path.join(self.tmpdir, name)
        copy_stopped_datadir(self.source.datadir, datadir)
        node = self.add_node(["-checkblockindex=1"], datadir=datadir)
        path = os.path.join(node.chain_dir, "blocks", "blk00000.dat")
        return node, unreadable_block_text(self.source.hashes[0], 0, path)

    def reaches_the_tip(self, node, args=()):
        """A start with args reaches the reference tip with the same UTXO set, and stops; its log."""
        since = len(node.read_debug_log())
        rpc = self.start_rpc(node, list(args))
        tip = self.reference[0]
        wait_until(lambda: rpc.call("getbestblockhash") == tip, timeout=300, what="the tip")
        self.assertEqual(self.chain_state(rpc), self.reference)
        self.assertEqual(rpc.call("getblock", self.source.hashes[0])["height"], 0)
        self.assertEqual([t for t in rpc.call("getchaintips") if t["status"] != "active"], [])
        rpc.close()
        self.assertEqual(node.stop(), 0)
        return node.read_debug_log()[since:]

    def test_a_plain_start_runs_and_getblock_names_the_file(self):
        node, text = self.copy("plain")
        rpc = self.start_rpc(node)
        self.assertEqual(self.chain_state(rpc), self.reference)
        self.assert_rpc_error(-1, text.removeprefix("Error: ").rstrip("\n"), "getblock", self.source.hashes[0],
                              rpc=rpc)
        self.assertEqual(rpc.call("getblock", self.source.hashes[1])["height"], 1)
        rpc.close()
        self.assertEqual(node.stop(), 0)

    def test_the_reindex_stores_it_anew(self):
        for check in ("1", "0"):
            with self.subTest(checkblockindex=check):
                node, _ = self.copy(f"reindex{check}")
                log = self.reaches_the_tip(node, ["-reindex", f"-checkblockindex={check}"])
                self.assertIn("The genesis block's copy in the block files did not check out; stored it anew", log)
                self.assertIn("Reindexing finished", log)
                self.reaches_the_tip(node)

    def test_what_reads_it_names_the_reindex_that_mends_it(self):
        # (the start that meets it, the options it keeps)
        for start, kept in ((["-reindex-chainstate"], []), (["-txindex"], ["-txindex"])):
            with self.subTest(start=start):
                node, text = self.copy(start[0].strip("-"))
                status, _, err = node.run_once(start, timeout=300)
                self.assertEqual((status, err), (1, text))
                # Followed as printed.
                self.reaches_the_tip(node, ["-reindex", *kept])
                self.reaches_the_tip(node, kept)


if __name__ == "__main__":
    main()
