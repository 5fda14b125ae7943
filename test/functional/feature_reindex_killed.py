#!/usr/bin/env python3
"""A -reindex or -reindex-chainstate killed with kill -9 while it wipes its databases: at the wipe of the block
index (just after "Wiping LevelDB in …/blocks/index" is logged), inside it (the manifest gone, CURRENT naming it),
at the wipe of the chain state and inside it, and, for -reindex -txindex, at the wipe of the transaction index. Each
case checks the directories show that wipe state, then starts the node with no rebuild option, as a service manager
would: the start finishes the rebuild on its own, with -checkblockindex=1, to the same tip and height (and a
transaction index that serves) and logging no error (a database that a kill left half-wiped is not opened before
its wipe), and the start after it rebuilds nothing; a start with -prune over an interrupted -reindex-chainstate is
refused as -reindex-chainstate -prune is (feature_reindex_over_chainstate_mark.py follows the -reindex it names).
One more case is a data directory that a node keeping no mark of its rebuild left: the block index wiped and marked
for reindexing, the chain state not yet wiped."""

import errno
import os
import shutil

from framework.readme import doc_section
from framework.test_framework import OrrindelTestCase, main
from framework.util import TestFailure, wait_until

BLOCKS = 120
MARK = "rebuild_in_progress"
RESUME_LINE = "Resuming an interrupted {} "


def db_state(path):
    """What shows whether a LevelDB directory was touched: its files with their sizes, and what CURRENT names."""
    if not os.path.isdir(path):
        return None
    files = sorted((name, os.path.getsize(os.path.join(path, name))) for name in os.listdir(path))
    current = None
    if any(name == "CURRENT" for name, _ in files):
        with open(os.path.join(path, "CURRENT")) as f:
            current = f.read().strip()
    return files, current


def dangling_current(path):
    """True when CURRENT names a manifest that is not there: what a kill inside a wipe leaves."""
    state = db_state(path)
    return state is not None and state[1] is not None and state[1] not in [name for name, _ in state[0]]


def kill_at_wipe(node, args, pause, wiped_dir, offset):
    """Starts the node with the test-only pause at a wipe of wiped_dir and kills it once the pause is logged after
    offset (of the debug log): for a pause before a wipe, before its first file is removed; for one inside, with its
    manifest removed."""
    node.start(args + [f"-test={pause}"])
    node.wait_for_log_after(offset, f"Wiping LevelDB in {wiped_dir}", timeout=120)
    where = "with its manifest removed" if pause.startswith("pause_in_") else "before its first file is removed"
    node.wait_for_log_after(offset, f"Test: the wipe of {wiped_dir} pauses {where}", timeout=30)
    node.kill()


def check_wipe_states(test, name, node, before, states):
    """Each database directory of states is in its state after the kill: "untouched" or "changed" against before,
    or "dangling" (its CURRENT names a manifest that is gone)."""
    for d, state in states.items():
        now = db_state(os.path.join(node.chain_dir, d))
        reached = {"untouched": now == before[d], "changed": now != before[d],
                   "dangling": dangling_current(os.path.join(node.chain_dir, d))}[state]
        test.assertTrue(reached, f"{name}: {d} is not {state} after the kill: {now}")


def rpc_at_tip(test, node, since, tip, name):
    """An RPC client of the started node once it has reached the tip at height BLOCKS; a start that ends first
    fails the case with its stderr."""
    try:
        rpc = test.rpc_of(node, since=since)
    except TestFailure as e:
        raise AssertionError(f"{name}: the start did not start: {node.read_stderr()!r}") from e
    wait_until(lambda: rpc.call("getbestblockhash") == tip, timeout=180, what=f"{name}: the tip")
    test.assertEqual(rpc.call("getblockcount"), BLOCKS, name)
    return rpc


def start_rebuilding_nothing(test, node, args, tip, name, check=None):
    """The start after a rebuild that has ended: at the tip, wiping and reindexing nothing; check(rpc) runs before
    the stop."""
    offset = len(node.read_debug_log())
    node.start(args)
    rpc = test.rpc_of(node, since=offset)
    test.assertEqual(rpc.call("getbestblockhash"), tip, name)
    if check:
        check(rpc)
    log = node.read_debug_log()[offset:]
    test.assertNotIn("Wiping LevelDB", log, name)
    test.assertNotIn("Reindexing block file", log, name)
    rpc.close()
    test.assertEqual(node.stop(), 0, name)


class ReindexKilledTest(OrrindelTestCase):
    def chain_node(self, extra_args):
        """A node that mined BLOCKS blocks with extra_args and stopped; (its data directory, tip hash)."""
        node, tip = self.mined_node(BLOCKS, extra_args)
        if "-txindex" in extra_args:
            # Stopped once the index reached the tip, so that its database holds the chain.
            offset = len(node.read_debug_log())
            node.start()
            rpc = self.rpc_of(node, since=offset)
            wait_until(lambda: rpc.call("getindexinfo").get("txindex", {}).get("synced"), what="txindex synced")
            rpc.close()
            self.assertEqual(node.stop(), 0)
        return node.datadir, tip

    def test_killed_rebuild_resumes_at_a_plain_start(self):
        # The file the page on damaged files names is the one the rebuild writes and the plain start removes.
        self.assertIn(f"`{MARK}`", doc_section("damaged-files.md", "A rebuild that a kill cut short"))
        datadir, tip = self.chain_node([])
        txindex_datadir, txindex_tip = self.chain_node(["-txindex"])
        txindex_tx = None

        # (case, node options, rebuild options, pause, the directory whose wipe it is about, the state it checks)
        # States: "untouched" means the directory still shows what it held before the rebuild started (the block
        # index is opened before its wipe, so only a wipe's kill shows in it).
        cases = [
            ("-reindex at the block index wipe", [], ["-reindex"], "pause_wipe_blockindex", "blocks/index",
             {"chainstate": "untouched"}),
            ("-reindex inside the block index wipe", [], ["-reindex"], "pause_in_wipe_blockindex", "blocks/index",
             {"chainstate": "untouched", "blocks/index": "dangling"}),
            ("-reindex at the chain state wipe", [], ["-reindex"], "pause_wipe_chainstate", "chainstate",
             {"chainstate": "untouched", "blocks/index": "changed"}),
            ("-reindex-chainstate at the chain state wipe", [], ["-reindex-chainstate"], "pause_wipe_chainstate",
             "chainstate", {"chainstate": "untouched"}),
            ("-reindex-chainstate inside the chain state wipe", [], ["-reindex-chainstate"],
             "pause_in_wipe_chainstate", "chainstate", {"chainstate": "dangling"}),
            ("-reindex -txindex at the index wipe", ["-txindex"], ["-reindex"], "pause_wipe_txindex",
             "indexes/txindex", {"chainstate": "changed", "blocks/index": "changed", "indexes/txindex": "untouched"}),
            ("a reindex of a node that kept no mark, killed before its chain state wipe", [], ["-reindex"],
             "pause_wipe_chainstate", "chainstate", {"chainstate": "untouched", "blocks/index": "changed"}),
        ]
        for name, node_args, rebuild_args, pause, wiped, states in cases:
            source, expected_tip = (txindex_datadir, txindex_tip) if "-txindex" in node_args else (datadir, tip)
            case_dir = os.path.join(self.tmpdir, f"case{len(self.nodes)}")
            shutil.copytree(source, case_dir)
            node = self.add_node(node_args, datadir=case_dir)
            before = {d: db_state(os.path.join(node.chain_dir, d)) for d in states}

            kill_at_wipe(node, rebuild_args, pause, os.path.join(node.chain_dir, wiped), node.debug_log_size())
            check_wipe_states(self, name, node, before, states)
            no_mark = name.startswith("a reindex of a node that kept no mark")
            if no_mark:
                os.remove(os.path.join(node.chain_dir, MARK))
            if rebuild_args == ["-reindex-chainstate"]:
                # A start that resumes the rebuild runs its refusals, whatever its own options; the mark stays.
                status, _, err = node.run_once(["-prune=550"])
                self.assertEqual(status, 1, name)
                self.assertIn("Error: Prune mode is incompatible with -reindex-chainstate. Use full -reindex instead.",
                              err, name)
                self.assertTrue(os.path.exists(os.path.join(node.chain_dir, MARK)), name)

            # The plain start, with the node's own options and its consistency check on.
            offset = len(node.read_debug_log())
            node.start(["-checkblockindex=1"])
            rpc = rpc_at_tip(self, node, offset, expected_tip, name)
            log = node.read_debug_log()[offset:]
            if no_mark:
                self.assertNotIn("Resuming an interrupted", log, name)
                self.assertIn("The chain state's best block", log, name)
            else:
                self.assertIn(RESUME_LINE.format(rebuild_args[0]), log, name)
                # The wipe is done again without the database it wipes being opened first: nothing to report.
                self.assertEqual([line for line in log.splitlines() if "[error]" in line or "does not read" in line],
                                 [], name)
            self.assertFalse(os.path.exists(os.path.join(node.chain_dir, MARK)), name)
            if "-txindex" in node_args:
                wait_until(lambda: rpc.call("getindexinfo")["txindex"] == {"synced": True,
                                                                             "best_block_height": BLOCKS},
                           timeout=120, what=f"{name}: txindex synced")
                if txindex_tx is None:
                    txindex_tx = rpc.call("getblock", rpc.call("getblockhash", 50))["tx"][0]
                self.assertEqual(rpc.call("getrawtransaction", txindex_tx, True)["txid"], txindex_tx, name)
            rpc.close()
            self.assertEqual(node.stop(), 0, name)

            # The rebuild is over: the next start neither wipes nor reindexes.
            start_rebuilding_nothing(self, node, ["-checkblockindex=1"], expected_tip, name)

    def test_mark_that_does_not_read_names_what_it_is(self):
        datadir, tip = self.chain_node([])
        # (case, what takes the mark's place, the text before the way out)
        cases = [
            ("a directory", os.mkdir, "{} is not the mark of a rebuild"),
            ("a link to itself", lambda path: os.symlink(path, path),
             "Cannot read {}: " + os.strerror(errno.ELOOP)),
        ]
        for name, place, text in cases:
            with self.subTest(case=name):
                case_dir = os.path.join(self.tmpdir, f"case{len(self.nodes)}")
                shutil.copytree(datadir, case_dir)
                node = self.add_node([], datadir=case_dir)
                mark = os.path.join(node.chain_dir, MARK)
                place(mark)
                status, _, err = node.run_once(["-checkblockindex=1"], timeout=120)
                self.assertEqual((status, err),
                                 (1, f"Error: {text.format(mark)}. Remove it and restart with -reindex.\n"))
                # The way out printed.
                if os.path.isdir(mark) and not os.path.islink(mark):
                    os.rmdir(mark)
                else:
                    os.remove(mark)
                offset = len(node.read_debug_log())
                node.start(["-checkblockindex=1", "-reindex"])
                rpc = rpc_at_tip(self, node, offset, tip, name)
                rpc.close()
                self.assertEqual(node.stop(), 0, name)
                for _ in range(2):
                    start_rebuilding_nothing(self, node, ["-checkblockindex=1"], tip, name)


if __name__ == "__main__":
    main()
