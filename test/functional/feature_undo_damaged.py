#!/usr/bin/env python3
"""Undo data damaged in place: one byte flipped in the undo record of block 305 of 310. The start's check of the
last blocks finds it and the start ends with exit status 1 and the text that names the block, its height and its
undo file and the one rebuild that writes undo data anew, -reindex; no text offers -reindex-chainstate, which keeps
the undo data it finds recorded, so that a chain state rebuild given unasked leaves the damage for the next start
to find. (The text of a node that pruned, which downloads the chain again, is checked by the unit tests: a chain of
310 blocks keeps every block file, as a node keeps its last 288 blocks.)

The indexes that read undo data as they catch up (-coinstatsindex, -blockfilterindex) stop the node with the same
text when they reach damaged undo data further down the chain.

Every way out is followed from its own copy of the data directory: each ends at tip 310 with both wallets equal to
the reference, and so do the next two plain starts."""

from framework.damaged_chain import BLOCKS, DamagedChainTestCase
from framework.readme import doc_text, table_row
from framework.test_framework import main
from framework.util import damaged_undo_text

DAMAGED = BLOCKS - 5
INDEX_DAMAGED = 121  # holds payments (its undo data spent coins); far below the blocks a start checks


class DamagedUndoTest(DamagedChainTestCase):
    def test_every_way_out(self):
        # The page on damaged files gives the text, and says what a chain state rebuild does not mend.
        row = table_row(doc_text("damaged-files.md"), "The node prints", "The undo data of block")
        self.assertEqual(row["The node prints"],
                         '"Error: The undo data of block <hash> at height <height> in <rev file> is damaged. Restart '
                         'with -reindex to rebuild it from the block files." (on a node that has pruned: "Restart with '
                         '-reindex to download the chain again.")')
        self.assertIn("Restart with `-reindex`. `-reindex-chainstate` does not mend undo data", row["What to do"])
        # (case, the options of the starts that meet the damage)
        cases = [
            ("plain start", []),
            ("level 2", ["-checklevel=2"]),
            ("every block at level 4", ["-checkblocks=0", "-checklevel=4"]),
            ("after a chain state rebuild given unasked", ["-reindex-chainstate"]),
        ]
        for name, args in cases:
            with self.subTest(case=name):
                self.follow_every_way_out(name, args)
        # A start that asks for a reindex on a failed load runs the one the text names, by itself.
        with self.subTest(case="-reindex=auto"):
            node = self.copy("reindex_auto")
            self.damage_undo(node, DAMAGED)
            log = self.run_to_reference(node, ["-reindex=auto"])
            self.assertIn("Automatically running a reindex.", log)
            self.assertIn(f"found bad undo data at {DAMAGED}", log)
            self.two_plain_starts(node)
        # Undo data below what the start checks, reached by the indexes that read them as they catch up: the node
        # stops with the same text, not as if the index's database could not be written.
        for index in ("-coinstatsindex", "-blockfilterindex"):
            with self.subTest(case=f"{index} catching up"):
                node = self.copy(f"index_{index[1:]}")
                path, _ = self.damage_undo(node, INDEX_DAMAGED)
                text = damaged_undo_text(self.hashes[INDEX_DAMAGED], INDEX_DAMAGED, path)
                log = self.refused_with(node, [index], text)
                self.assertNotIn("fatal internal error", log)
                self.run_to_reference(node, ["-reindex", index])
                self.two_plain_starts(node)

    def follow_every_way_out(self, name, args):
        node = self.copy(name.replace(" ", "_"))
        path, at = self.damage_undo(node, DAMAGED)
        text = damaged_undo_text(self.hashes[DAMAGED], DAMAGED, path)
        if "-reindex-chainstate" in args:
            # The rebuild runs (it reads no undo data), and keeps the damaged record.
            self.run_to_reference(node, args)
            args = []
        number = int(path[-9:-4])
        log = self.refused_with(node, args, text)
        self.assertIn(f"ReadBlockUndo: Checksum mismatch at FlatFilePos(nFile={number}, nPos={at})", log)
        self.assertIn(f"found bad undo data at {DAMAGED}", log)
        self.assertNotIn("-reindex-chainstate", text)
        # The way out printed.
        self.run_to_reference(node, ["-reindex"])
        self.two_plain_starts(node)


if __name__ == "__main__":
    main()
