#!/usr/bin/env python3
# ctest COST: 50
"""Files and directories of a node that are there and that the node cannot open (a data directory restored or
copied by another user, a chmod, too few descriptors) are never damage: each made unreadable with chmod 000 under a
node that file modes stop (framework.unprivileged) — one block file, every block and undo file, the chain state,
the block index, the key file, a block file past what the block index records (blocks a kill left unrecorded, which
the start takes in), an optional index's database (-txindex; -blockfilterindex when pruned) — ends a plain start,
-reindex-chainstate, -reindex, -reindex=auto and -checkblocks=0 with exit status 1 and "Cannot open <path>: <the
system's reason>", unpruned and pruned. No rebuild is offered or run, nothing is wiped or deleted (every block, undo
and key file byte-equal, the wallets' files too, no rebuild's mark, the pruned node's block files all there), and
with the mode mended a plain start reaches the tip with the same block index, UTXO set and wallets. A lowered
open-file limit reaches the databases the same way."""

import errno
import glob
import os
import shutil

from framework.damaged_chain import chain_state, wallet_state
from framework.readme import doc_section, doc_text, table_row
from framework.rpc import PathClient
from framework.test_framework import OrrindelTestCase, main
from framework.unprivileged import Unprivileged
from framework.util import copy_stopped_datadir, digest_block_files, tree_digest, wait_until

BLOCKS = 1000      # six block files under -fastprune
PRUNE_HEIGHT = 500  # the pruned node keeps four of them
ONE_FILE = "blk00003.dat"
AHEAD = 600         # blocks past the block index's records: two more block files
PAST_RECORDS = "a block file past the block index's records"
AN_INDEX = "an optional index's database"
WAYS = ([], ["-reindex-chainstate"], ["-reindex"], ["-reindex=auto"], ["-checkblocks=0"])
MARK = "rebuild_in_progress"
PRUNE_REFUSAL = "Error: Prune mode is incompatible with -reindex-chainstate. Use full -reindex instead."


class FilesCannotOpenTest(OrrindelTestCase):
    maxDiff = None

    def setUp(self):
        super().setUp()
        self.runner = Unprivileged(self)
        self.with_wallet = self.wallet_built()

    # --- the prepared chain and its copies -------------------------------------------------------------------------

    def prepare(self, pruned):
        """A stopped node of BLOCKS blocks whose wallet "w" (when built) holds the first coinbases, with an optional
        index built as it mined (self.index_option: -txindex; when pruned the basic block filter index, since the
        transaction index may not run there; its database's directory under indexes/: self.index_database), which
        only the starts of the index's row use; pruned: with -prune=1, pruned below PRUNE_HEIGHT. (node, what a start
        must find)."""
        self.args = ["-fastprune", "-checkblockindex=1"] + (["-prune=1"] if pruned else [])
        self.index_option, self.index_database = (
            ("-blockfilterindex=basic", os.path.join("blockfilter", "basic", "db")) if pruned
            else ("-txindex", "txindex"))
        source = self.add_node(self.args)
        source.start([self.index_option])
        rpc = self.rpc_of(source)
        if self.with_wallet:
            rpc.call("createwallet", "w", False, False, "", False, True, True)
            rpc.call("generatetoaddress", 110, PathClient(rpc, "/wallet/w").call("getnewaddress"))
        self._mine(rpc, BLOCKS - rpc.call("getblockcount"))
        wait_until(lambda: all(i["synced"] for i in rpc.call("getindexinfo").values()), timeout=120,
                   what="the index's catch-up")
        if pruned:
            rpc.call("pruneblockchain", PRUNE_HEIGHT)
        expected = self.state(rpc)
        rpc.close()
        self.assertEqual(source.stop(), 0)
        source.blocks_dir = os.path.join(source.chain_dir, "blocks")
        return source, expected

    def state(self, rpc):
        """The tip, the UTXO set, the block index's view of the chain and the wallet."""
        tips = sorted((t["hash"], t["height"], t["status"]) for t in rpc.call("getchaintips"))
        wallet = wallet_state(PathClient(rpc, "/wallet/w")) if self.with_wallet else None
        return chain_state(rpc), tips, rpc.call("getblockchaininfo")["headers"], wallet

    def copy(self, source, name, open_files=None, extra_args=()):
        """A copy of the source's data directory, owned by the user the node runs as; extra_args: given to its every
        start."""
        datadir = os.path.join(self.tmpdir, name)
        copy_stopped_datadir(source.datadir, datadir)
        self.runner.own(datadir)
        node = self.add_node(self.args + list(extra_args), datadir=datadir)
        self.runner.apply(node, open_files=open_files)
        node.blocks_dir = os.path.join(node.chain_dir, "blocks")
        return node

    def past_records(self, source):
        """The source's block index, chain state and wallets beside block files that hold AHEAD blocks more, as a
        kill before the block index's write leaves them: (node, what a start must find once it took them in, the
        first block file the index records nothing of)."""
        ahead = self.copy(source, "ahead")
        rpc = self.start_rpc(ahead)
        self._mine(rpc, AHEAD)
        rpc.call("syncwithvalidationinterfacequeue")
        expected = self.state(rpc)
        rpc.close()
        self.assertEqual(ahead.stop(), 0)
        node = self.copy(source, "past_records_source")
        for path in glob.glob(os.path.join(ahead.blocks_dir, "blk*.dat")) + glob.glob(os.path.join(ahead.blocks_dir,
                                                                                                 "rev*.dat")):
            shutil.copy2(path, node.blocks_dir)
        recorded = {os.path.basename(p) for p in glob.glob(os.path.join(source.blocks_dir, "blk*.dat"))}
        past = sorted(n for n in os.listdir(node.blocks_dir) if n.startswith("blk") and n not in recorded)
        self.assertGreaterEqual(len(past), 1, past)
        return node, expected, past[0]

    def kept(self, node):
        """What no failed start may change: the block, undo and key files, the wallets' files, the data
        directory's names (a mark among them)."""
        with open(os.path.join(node.blocks_dir, "xor.dat"), "rb") as f:
            key = f.read()
        wallets = tree_digest(os.path.join(node.chain_dir, "wallets"))
        names = sorted(n for n in os.listdir(node.chain_dir) if not n.startswith(".") and n != "debug.log")
        return digest_block_files(node.blocks_dir), key, wallets, names

    # --- the table -----------------------------------------------------------------------------------------------

    def targets(self, node):
        """Each thing made unreadable: its paths, and the path the start names."""
        blocks = node.blocks_dir
        files = sorted(glob.glob(os.path.join(blocks, "blk*.dat")))
        files += sorted(glob.glob(os.path.join(blocks, "rev*.dat")))
        chainstate = os.path.join(node.chain_dir, "chainstate")
        past = os.path.join(blocks, self.past_file)
        index = os.path.join(node.chain_dir, "indexes", self.index_database)
        return {
            "one block file": ([os.path.join(blocks, ONE_FILE)], os.path.join(blocks, ONE_FILE) + ":"),
            "every block and undo file": (files, files[0] + ":"),
            "the chain state": ([chainstate], chainstate),
            "the block index": ([os.path.join(blocks, "index")], os.path.join(blocks, "index")),
            "the key file": ([os.path.join(blocks, "xor.dat")], os.path.join(blocks, "xor.dat") + ":"),
            PAST_RECORDS: ([past], past + ":"),
            AN_INDEX: ([index], index),
        }

    def refused_as_unopened(self, node, way, named, kept, pruned):
        since = len(node.read_debug_log())
        status, _, err = node.run_once(way, timeout=120)
        self.assertEqual(status, 1, err)
        if pruned and way == ["-reindex-chainstate"]:
            # The option's own refusal comes first, before any file.
            self.assertEqual(err, PRUNE_REFUSAL + "\n")
        else:
            self.assertIn(f"Error: Cannot open {named}", err)
            for offer in ("-reindex", "Please restart", "Restore", "remove", "internal error"):
                self.assertNotIn(offer, err)
        log = node.read_debug_log()[since:]
        self.assertNotIn("Wiping LevelDB", log)
        self.assertNotIn("Automatically running a reindex", log)
        self.assertEqual(self.kept(node), kept)
        self.assertFalse(os.path.exists(os.path.join(node.chain_dir, MARK)))

    def mended_start(self, node, expected):
        """A plain start once the modes are back: at the tip, with the same chain, UTXO set and wallet (the blocks
        past the block index's records taken in first)."""
        since = len(node.read_debug_log())
        rpc = self.start_rpc(node)
        wait_until(lambda: rpc.call("getbestblockhash") == expected[0][0], timeout=120, what="the tip")
        rpc.call("syncwithvalidationinterfacequeue")
        self.assertEqual(self.state(rpc), expected)
        rpc.close()
        self.assertEqual(node.stop(), 0)
        log = node.read_debug_log()[since:]
        self.assertNotIn("Wiping LevelDB", log)
        self.assertNotIn("Resuming an interrupted", log)

    def table(self, pruned):
        # The page on damaged files gives each text and, as the way out, the mending of the cause alone.
        page = doc_text("damaged-files.md")
        for shown in ('"Error: Cannot open <blk file>', '"Error: Cannot open <chainstate>',
                      '"Error: Cannot open <dir>/xor.dat'):
            row = table_row(page, "The node prints", shown)
            self.assertIn("Mend what the reason names", row["What to do"])
            self.assertNotIn("-reindex", row["What to do"])
        row = table_row(doc_section("damaged-files.md", "Blocks stored past the block index"), "The log says",
                        '"Error: Cannot open <blk file>: <the system\'s reason>"')
        self.assertIn("Mend what the reason names", row["What to do"])
        source, expected = self.prepare(pruned)
        if pruned:
            blocks = sorted(n for n in os.listdir(source.blocks_dir) if n.startswith("blk"))
            self.assertNotIn("blk00000.dat", blocks)
            self.assertIn(ONE_FILE, blocks)
        # The rows whose data directory is not the prepared one: (its source, what a start finds, the options of its
        # every start).
        past_source, past_expected, self.past_file = self.past_records(source)
        sources = {PAST_RECORDS: (past_source, past_expected, []), AN_INDEX: (source, expected, [self.index_option])}
        for target in self.targets(source):
            with self.subTest(target=target):
                target_source, target_expected, extra_args = sources.get(target, (source, expected, []))
                blocks_before = sorted(n for n in os.listdir(target_source.blocks_dir) if n.startswith("blk"))
                node = self.copy(target_source, target.replace(" ", "_").replace("'", ""), extra_args=extra_args)
                paths, named = self.targets(node)[target]
                kept = self.kept(node)
                modes = {p: os.stat(p).st_mode & 0o7777 for p in paths}
                for p in paths:
                    os.chmod(p, 0)
                for way in WAYS:
                    with self.subTest(way=way):
                        self.refused_as_unopened(node, way, named, kept, pruned)
                for p, mode in modes.items():
                    os.chmod(p, mode)
                self.mended_start(node, target_expected)
                self.assertEqual(sorted(n for n in os.listdir(node.blocks_dir) if n.startswith("blk")), blocks_before)

    def test_unpruned(self):
        self.table(pruned=False)

    def test_pruned(self):
        self.table(pruned=True)

    # --- a removed block index beside a first block file that cannot be opened --------------------------------------

    def test_removed_block_index_beside_a_first_file_that_cannot_be_opened(self):
        """A removed block index is answered with a way out that depends on whether the first block file holds the
        chain; one that cannot be opened is not gone: the start names it, and offers no download of the chain. With
        the mode mended, the removed index's own text and way out follow."""
        source, expected = self.prepare(pruned=False)
        node = self.copy(source, "removed_index")
        index = os.path.join(node.blocks_dir, "index")
        shutil.rmtree(index)
        first = os.path.join(node.blocks_dir, "blk00000.dat")
        kept = self.kept(node)
        mode = os.stat(first).st_mode & 0o7777
        os.chmod(first, 0)
        for way in ([], ["-reindex=auto"], ["-reindex"]):
            with self.subTest(way=way):
                since = len(node.read_debug_log())
                status, _, err = node.run_once(way, timeout=120)
                self.assertEqual((status, err), (1, f"Error: Cannot open {first}: {os.strerror(errno.EACCES)} "
                                                    f"({errno.EACCES})\n"))
                self.assertNotIn("Wiping LevelDB", node.read_debug_log()[since:])
                self.assertEqual(self.kept(node), kept)
        os.chmod(first, mode)
        status, _, err = node.run_once([], timeout=120)
        self.assertEqual((status, err), (1, f"Error: The block index in {index} is missing. Restart with "
                                            "-reindex-chainstate or -reindex to rebuild it from the block files.\n"))
        rpc = self.start_rpc(node, ["-reindex"])
        wait_until(lambda: rpc.call("getbestblockhash") == expected[0][0], timeout=300, what="the reindexed tip")
        rpc.call("syncwithvalidationinterfacequeue")
        self.assertEqual(self.state(rpc), expected)
        rpc.close()
        self.assertEqual(node.stop(), 0)

    # --- too few descriptors ---------------------------------------------------------------------------------------

    def test_too_few_descriptors(self):
        """For each way: from a limit too low for the node to start at all, up, until a start gets past the
        databases. Every start in between that ends over a database names it and "Too many open files" and changes
        nothing; both databases are met. With room, the next start is whole (a rebuild that got past its checks and
        met the limit later goes on)."""
        source, expected = self.prepare(pruned=False)
        met = set()
        for way in WAYS:
            with self.subTest(way=way):
                node = self.copy(source, "fds" + "".join(way).replace("-", "_").replace("=", "_"))
                databases = {os.path.join(node.chain_dir, "chainstate"): "chain state",
                             os.path.join(node.chain_dir, "blocks", "index"): "block index"}
                kept = self.kept(node)
                rows = 0
                for limit in range(10, 64):
                    self.runner.apply(node, open_files=limit)
                    since = len(node.read_debug_log())
                    node.start(way)
                    wait_until(lambda: node.process.poll() is not None or
                               "init message: Done loading" in node.read_debug_log()[since:], timeout=120,
                               what="the start's end")
                    status = node.stop()
                    err = node.read_stderr()
                    log = node.read_debug_log()[since:]
                    named = [name for path, name in databases.items() if f"Error: Cannot open {path}" in err]
                    if status != 0 and not named and not rows:
                        continue  # too few for what comes before the databases (the HTTP server, say)
                    if status == 0 or not named or "Wiping LevelDB" in log:
                        break  # past the databases' opens, or a rebuild past its checks
                    self.assertEqual(status, 1, err)
                    self.assertIn("Too many open files", err)
                    self.assertNotIn("Please restart", err)
                    self.assertNotIn("Automatically running a reindex", log)
                    self.assertEqual(self.kept(node), kept)
                    self.assertFalse(os.path.exists(os.path.join(node.chain_dir, MARK)))
                    met.update(named)
                    rows += 1
                self.assertGreater(rows, 0)
                self.runner.apply(node)
                if "Wiping LevelDB" in log:
                    # The rebuild asked for got past its checks: the start with room finishes it.
                    rpc = self.start_rpc(node)
                    wait_until(lambda: self.state(rpc) == expected, timeout=120, what="the rebuilt chain")
                    rpc.close()
                    self.assertEqual(node.stop(), 0)
                else:
                    self.mended_start(node, expected)
        self.assertEqual(met, {"chain state", "block index"})


if __name__ == "__main__":
    main()
