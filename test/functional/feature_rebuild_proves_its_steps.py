#!/usr/bin/env python3
# ctest COST: 60
"""A rebuild over files the node can read but not lock or write (a restore or copy made by root leaves them
root-owned, mode 0644; a directory root-owned, mode 0755), under a node run without the rights that bypass file
modes (framework.unprivileged): every file inside chainstate/, every file of an enabled index's database
(-coinstatsindex), every block and undo file, the last block file only, the filter index's fltr files, and the chain
state's directory, each x {-reindex, -reindex-chainstate, -reindex=auto over a damaged block index, a start that
resumes a rebuild's mark}, unpruned and pruned. Each start either refuses with "Error: Cannot open <path>" or "Error:
Cannot write in <dir>" before any wipe (no "Wiping" or "Removing" line, the mark as it was, every block file
byte-equal, the databases unchanged), or finishes whole. With the owner mended, a plain start is at the tip with the
same UTXO set and connects no block again; unpruned, the mark's and the automatic rows' mended starts finish the
rebuild they resume to the same tip and UTXO set. A pruned -reindex-chainstate keeps its refusal of the option.
An index that a mark names and the start no longer keeps is wiped by the resumed rebuild, and proved as well. A
pruned reindex whose removal of a file is refused after the proof stops naming the blocks directory, and resumes."""

import glob
import os

from framework.damaged_chain import chain_state
from framework.test_framework import OrrindelTestCase, main
from framework.unprivileged import Unprivileged
from framework.util import copy_stopped_datadir, digest_block_files, tree_digest, wait_until

UNPRUNED_BLOCKS = 300   # two block files under -fastprune
PRUNED_BLOCKS = 1000    # six block files; the pruned node keeps four of them
PRUNE_HEIGHT = 500
INDEXES = ["-blockfilterindex=basic", "-coinstatsindex"]
MARK = "rebuild_in_progress"
PRUNE_REFUSAL = "Error: Prune mode is incompatible with -reindex-chainstate. Use full -reindex instead."
CHAINSTATE_FILES = "every file inside chainstate/"
INDEX_FILES = "every file of an index's database"
BLOCK_FILES = "every block and undo file"
LAST_FILE = "the last block file only"
FILTER_FILES = "the filter index's fltr files"
DATABASE_DIR = "a database directory the node may not write in"


class RebuildProvesItsStepsTest(OrrindelTestCase):
    maxDiff = None

    def setUp(self):
        super().setUp()
        self.runner = Unprivileged(self)

    # --- the chains and their copies -------------------------------------------------------------------------------

    def prepare(self, pruned):
        """A stopped node with both indexes caught up; pruned: below PRUNE_HEIGHT. (node, its chain state)."""
        self.args = ["-fastprune", "-checkblockindex=1"] + INDEXES + (["-prune=1"] if pruned else [])
        source = self.add_node(self.args)
        rpc = self.start_rpc(source)
        self._mine(rpc, PRUNED_BLOCKS if pruned else UNPRUNED_BLOCKS)
        wait_until(lambda: all(i["synced"] for i in rpc.call("getindexinfo").values()), timeout=120,
                   what="the indexes' catch-up")
        if pruned:
            rpc.call("pruneblockchain", PRUNE_HEIGHT)
        expected = chain_state(rpc)
        rpc.close()
        self.assertEqual(source.stop(), 0)
        source.blocks_dir = os.path.join(source.chain_dir, "blocks")
        return source, expected

    def copy(self, source, name):
        datadir = os.path.join(self.tmpdir, name)
        copy_stopped_datadir(source.datadir, datadir)
        self.runner.own(datadir)
        node = self.add_node(self.args, datadir=datadir)
        self.runner.apply(node)
        node.blocks_dir = os.path.join(node.chain_dir, "blocks")
        return node

    def kept(self, node, damaged_index=False):
        """What no refused start may change: the block and undo files, the databases' files (the block index's
        but for one damaged on purpose, which a start's failed open may add a log to), the data directory's names
        and the mark's bytes."""
        databases = {d: tree_digest(os.path.join(node.chain_dir, d)) for d in ("chainstate", "indexes")}
        if not damaged_index:
            databases["index"] = tree_digest(os.path.join(node.blocks_dir, "index"))
        names = sorted(n for n in os.listdir(node.chain_dir) if not n.startswith(".") and n != "debug.log")
        mark = os.path.join(node.chain_dir, MARK)
        mark_bytes = open(mark, "rb").read() if os.path.exists(mark) else None
        return digest_block_files(node.blocks_dir), databases, names, mark_bytes

    # --- the targets ---------------------------------------------------------------------------------------------

    def targets(self, node):
        """Each target's (files, directories) given to root, and the start of the text that names it."""
        blocks = node.blocks_dir
        chainstate = os.path.join(node.chain_dir, "chainstate")
        index = os.path.join(node.chain_dir, "indexes", "coinstats", "db")
        filters = os.path.join(node.chain_dir, "indexes", "blockfilter", "basic")
        block_files = sorted(glob.glob(os.path.join(blocks, "blk*.dat")))
        undo_files = sorted(glob.glob(os.path.join(blocks, "rev*.dat")))
        fltr = sorted(glob.glob(os.path.join(filters, "fltr*.dat")))
        self.assertTrue(fltr)
        return {
            CHAINSTATE_FILES: (glob.glob(os.path.join(chainstate, "*")), [],
                               f"Cannot open {os.path.join(chainstate, 'LOCK')}"),
            INDEX_FILES: (glob.glob(os.path.join(index, "*")), [], f"Cannot open {os.path.join(index, 'LOCK')}"),
            BLOCK_FILES: (block_files + undo_files, [], f"Cannot open {block_files[0]}: "),
            LAST_FILE: ([block_files[-1]], [], f"Cannot open {block_files[-1]}: "),
            FILTER_FILES: (fltr, [], f"Cannot open {fltr[0]}: "),
            DATABASE_DIR: ([], [chainstate], f"Cannot write in {chainstate}: "),
        }

    def give_to_root(self, files, dirs):
        """Files 0644 and directories 0755 of root; for a test not run as root, the modes that refuse its writes."""
        for path in files + dirs:
            if self.runner.uid is not None:
                os.chown(path, 0, 0)
                os.chmod(path, 0o755 if path in dirs else 0o644)
            else:
                os.chmod(path, 0o555 if path in dirs else 0o444)

    def mend(self, files, dirs):
        for path in files + dirs:
            if self.runner.uid is not None:
                os.chown(path, self.runner.uid, self.runner.gid)
            os.chmod(path, 0o755 if path in dirs else 0o644)

    # --- the starts ----------------------------------------------------------------------------------------------

    def refused_or_whole(self, node, way, named, kept, pruned, expected, damaged_index=False):
        """One start of the row: refused before anything is touched, or finished whole. True when refused."""
        since = len(node.read_debug_log())
        node.start(way)
        wait_until(lambda: node.process.poll() is not None or
                   "init message: Done loading" in node.read_debug_log()[since:], timeout=300, what="the start's end")
        if node.process.poll() is None:
            # It runs: the rebuild did not meet the target, and finishes whole.
            rpc = self.rpc_of(node, since=since)
            wait_until(lambda: chain_state(rpc) == expected, timeout=300, what="the rebuilt chain")
            rpc.close()
            self.assertEqual(node.stop(), 0)
            self.assertNotIn("Cannot open", node.read_stderr())
            return False
        status = node.stop()
        err = node.read_stderr()
        self.assertEqual(status, 1, err)
        if pruned and way == ["-reindex-chainstate"]:
            self.assertEqual(err, PRUNE_REFUSAL + "\n")
        else:
            self.assertTrue(err.startswith(f"Error: {named}"), (named, err))
            self.assertNotIn("internal error", err)
        log = node.read_debug_log()[since:]
        self.assertNotIn("Wiping LevelDB", log)
        self.assertNotIn("Removing unusable", log)
        self.assertEqual(self.kept(node, damaged_index), kept)
        return True

    def plain_start_at_tip(self, node, expected):
        """With the owner mended: at the tip with the same UTXO set, wiping nothing and connecting no block."""
        since = len(node.read_debug_log())
        rpc = self.start_rpc(node)
        self.assertEqual(chain_state(rpc), expected)
        rpc.close()
        self.assertEqual(node.stop(), 0)
        log = node.read_debug_log()[since:]
        self.assertNotIn("Wiping LevelDB", log)
        self.assertNotIn("UpdateTip: new best", log)

    def finishes_resumed(self, node, way, expected):
        """The mended start that finishes the rebuild the row left to resume, to the same tip and UTXO set."""
        rpc = self.start_rpc(node, way)
        wait_until(lambda: chain_state(rpc) == expected, timeout=300, what="the resumed rebuild's tip")
        rpc.close()
        self.assertEqual(node.stop(), 0)
        self.assertFalse(os.path.exists(os.path.join(node.chain_dir, MARK)))
        self.plain_start_at_tip(node, expected)

    def table(self, pruned):
        source, expected = self.prepare(pruned)
        tag = "pruned" if pruned else "unpruned"
        mark_text = "rebuild reindex\nwipe block index\nwipe snapshot chainstate\nwipe chain state\n" + "".join(
            f"wipe index {name}\n" for name in ("blockfilterindex=basic", "coinstatsindex")) + (
            "remove files unusable when pruned\n" if pruned else "")
        for target in self.targets(source):
            row = target.replace(" ", "_").replace("'", "").replace("/", "")
            with self.subTest(target=target, pruned=pruned):
                # The rebuilds asked for, from one copy: a refused start changes nothing.
                node = self.copy(source, f"{tag}_{row}")
                files, dirs, named = self.targets(node)[target]
                self.give_to_root(files, dirs)
                kept = self.kept(node)
                for way in (["-reindex"], ["-reindex-chainstate"]):
                    with self.subTest(way=way):
                        if not self.refused_or_whole(node, way, named, kept, pruned, expected):
                            kept = self.kept(node)
                self.mend(files, dirs)
                self.plain_start_at_tip(node, expected)

                # A start that resumes a rebuild's mark, as a kill just after the mark leaves it.
                node = self.copy(source, f"{tag}_{row}_mark")
                with open(os.path.join(node.chain_dir, MARK), "w") as f:
                    f.write(mark_text)
                self.runner.own(os.path.join(node.chain_dir, MARK))
                files, dirs, named = self.targets(node)[target]
                self.give_to_root(files, dirs)
                self.assertTrue(self.refused_or_whole(node, [], named, self.kept(node), pruned, expected))
                self.mend(files, dirs)
                if not pruned:  # a pruned reindex needs a peer for the blocks it pruned
                    self.finishes_resumed(node, [], expected)

                # -reindex=auto over a block index whose records do not read.
                node = self.copy(source, f"{tag}_{row}_auto")
                for path in glob.glob(os.path.join(node.blocks_dir, "index", "*")):
                    if os.path.basename(path) != "LOCK":
                        with open(path, "wb") as f:
                            f.write(b"\xde\xad" * 64)
                files, dirs, named = self.targets(node)[target]
                self.give_to_root(files, dirs)
                self.assertTrue(self.refused_or_whole(node, ["-reindex=auto"], named,
                                                      self.kept(node, damaged_index=True), pruned, expected,
                                                      damaged_index=True))
                self.mend(files, dirs)
                if not pruned:
                    self.finishes_resumed(node, ["-reindex=auto"], expected)

    def test_an_index_a_mark_names_that_the_start_does_not_keep(self):
        """A mark left by a chain state rebuild with -txindex, resumed by a start without it: the rebuild wipes that
        index too, and proves it may before the chain state's wipe."""
        self.args = ["-fastprune", "-checkblockindex=1"]
        source = self.add_node(self.args + ["-txindex"])
        rpc = self.start_rpc(source)
        self._mine(rpc, 150)
        wait_until(lambda: rpc.call("getindexinfo")["txindex"]["synced"], timeout=120, what="the txindex")
        expected = chain_state(rpc)
        rpc.close()
        self.assertEqual(source.stop(), 0)
        source.blocks_dir = os.path.join(source.chain_dir, "blocks")
        node = self.copy(source, "not_kept")
        with open(os.path.join(node.chain_dir, MARK), "w") as f:
            f.write("rebuild reindex-chainstate\nwipe snapshot chainstate\nwipe chain state\nwipe index txindex\n")
        self.runner.own(os.path.join(node.chain_dir, MARK))
        txindex = os.path.join(node.chain_dir, "indexes", "txindex")
        files = glob.glob(os.path.join(txindex, "*"))
        self.give_to_root(files, [])
        self.assertTrue(self.refused_or_whole(node, [], f"Cannot open {os.path.join(txindex, 'LOCK')}",
                                              self.kept(node), False, expected))
        self.mend(files, [])
        since = len(node.read_debug_log())
        self.finishes_resumed(node, [], expected)
        self.assertIn("Wiping the txindex that the interrupted rebuild wipes", node.read_debug_log()[since:])

    def test_a_refused_removal_of_a_pruned_file_stops_the_reindex(self):
        """A removal that the proof could not foresee (a blocks directory of root's, world-writable and sticky, over
        an undo file of root's, which the node may write but not remove): the pruned -reindex stops with "Cannot
        write in <blocks dir>" and the log names the file, the mark kept; with the owner mended the next start
        resumes the reindex and removes the file."""
        if self.runner.uid is None:
            self.skipTest("only root gives files to root")
        source, _ = self.prepare(pruned=True)
        node = self.copy(source, "refused_removal")
        undo = sorted(glob.glob(os.path.join(node.blocks_dir, "rev*.dat")))[-1]
        os.chown(node.blocks_dir, 0, 0)
        os.chmod(node.blocks_dir, 0o1777)
        os.chown(undo, 0, 0)
        os.chmod(undo, 0o666)
        since = len(node.read_debug_log())
        status, _, err = node.run_once(["-reindex"], timeout=120)
        self.assertEqual(status, 1, err)
        self.assertTrue(err.startswith(f"Error: Cannot write in {node.blocks_dir}: "), err)
        self.assertIn(f"Cannot remove {undo}: ", node.read_debug_log()[since:])
        self.assertTrue(os.path.exists(os.path.join(node.chain_dir, MARK)))
        self.assertTrue(os.path.exists(undo))

        os.chown(node.blocks_dir, self.runner.uid, self.runner.gid)
        os.chmod(node.blocks_dir, 0o755)
        os.chown(undo, self.runner.uid, self.runner.gid)
        since = len(node.read_debug_log())
        node.start()
        # Its pruned blocks come from peers, which this test has none of: the resumed removal is what it checks.
        wait_until(lambda: "Reindexing finished" in node.read_debug_log()[since:] or node.process.poll() is not None,
                   timeout=300, what="the resumed reindex")
        self.assertEqual(node.stop(), 0)
        log = node.read_debug_log()[since:]
        self.assertIn("Resuming an interrupted -reindex", log)
        self.assertIn("Removing unusable", log)
        self.assertFalse(os.path.exists(undo))
        self.assertFalse(os.path.exists(os.path.join(node.chain_dir, MARK)))

    def test_unpruned(self):
        self.table(pruned=False)

    def test_pruned(self):
        self.table(pruned=True)


if __name__ == "__main__":
    main()
