#!/usr/bin/env python3
"""A -reindex-chainstate killed at its chain state wipe or inside it, on a node with two wallets: a start with -prune
is refused as -reindex-chainstate -prune is, and the full -reindex that the refusal names, with -prune=550, runs as a
pruned reindex that also does the wipes the chain state rebuild's mark names. Each case from its own copy: the
reindex runs through, is killed at each wipe of its own (the block index before and inside its wipe, the chain state
before and inside its wipe) and then resumed by a start with -prune=550 only, or is stopped, by -stopatheight
midway through the chain and by a stop as it begins. Every start runs with -checkblockindex=1; each ends at the
tip, pruned, with both wallets as they were, and the start after it wipes and reindexes nothing."""

import os
import shutil
import signal
import unittest

from feature_reindex_killed import (BLOCKS, check_wipe_states, dangling_current, db_state, kill_at_wipe, rpc_at_tip,
                                   start_rebuilding_nothing)
from framework.readme import doc_text, table_row
from framework.rpc import PathClient
from framework.test_framework import OrrindelTestCase, main
from framework.wallet import MiniWallet

MARK = "rebuild_in_progress"
PRUNE = "-prune=550"
CHECKS = ["-checkblockindex=1"]
PRUNE_REFUSAL = "Error: Prune mode is incompatible with -reindex-chainstate. Use full -reindex instead.\n"
WITHIN_REINDEX = ("Resuming an interrupted -reindex-chainstate (rebuild_in_progress names it) within this -reindex: "
                  "every wipe it makes is done again")
RESUMED_REINDEX = "Resuming an interrupted -reindex (rebuild_in_progress names it): every wipe it makes is done again"
CHAINSTATE_MARK = "rebuild reindex-chainstate\nwipe snapshot chainstate\nwipe chain state\n"
# The pruned reindex's mark, with the wipes of the chain state rebuild it took in.
REINDEX_MARK = ("rebuild reindex\nwipe block index\nwipe snapshot chainstate\nwipe chain state\n"
                "remove files unusable when pruned\n")
STOP_HEIGHT = 60


def mark_text(node):
    path = os.path.join(node.chain_dir, MARK)
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return f.read()


class ReindexOverChainstateMarkTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        try:
            self.skip_unless_wallet()
            self.wallets = ["a", "b"]
        except unittest.SkipTest:
            # The rebuild's options are the fault here; without the wallet only the chain is compared.
            self.wallets = []

    def wallet_chain(self):
        """A stopped node whose wallets "a" and "b" sent each other coins over BLOCKS blocks; (its data directory,
        tip hash, wallets' state)."""
        node = self.add_node()
        node.start()
        rpc = self.rpc_of(node)
        other = MiniWallet(None).address
        if self.wallets:
            for name in self.wallets:
                rpc.call("createwallet", name)
            a, b = (PathClient(rpc, f"/wallet/{name}") for name in self.wallets)
            rpc.call("generatetoaddress", 101, a.call("getnewaddress"))
            for amount in (1, 2, 3):
                a.call("sendtoaddress", b.call("getnewaddress"), amount)
                rpc.call("generatetoaddress", 1, other)
            b.call("sendtoaddress", a.call("getnewaddress"), 0.5)
        rpc.call("generatetoaddress", BLOCKS - rpc.call("getblockcount"), other)
        tip = rpc.call("getbestblockhash")
        state = self.wallet_state(rpc)
        rpc.close()
        self.assertEqual(node.stop(), 0)
        return node.datadir, tip, state

    def wallet_state(self, rpc):
        state = {}
        for name in self.wallets:
            w = PathClient(rpc, f"/wallet/{name}")
            txs = sorted((t["txid"], t["category"], str(t["amount"]), t.get("vout"), t.get("blockheight"))
                         for t in w.call("listtransactions", "*", 1000))
            coins = sorted((u["txid"], u["vout"], str(u["amount"])) for u in w.call("listunspent"))
            state[name] = (w.call("getbalances")["mine"], txs, coins)
        return state

    def test_pruned_reindex_over_an_interrupted_chainstate_rebuild(self):
        # The page on damaged files gives the refusal, over the file of an interrupted -reindex-chainstate, with
        # its way out.
        row = table_row(doc_text("damaged-files.md"), "The node prints", f'"{PRUNE_REFUSAL.strip()}"')
        self.assertIn("`-prune=550` alone over the file of an interrupted `-reindex-chainstate`",
                      row["What happened"])
        self.assertIn("Restart with `-reindex -prune=550`", row["What to do"])
        source, tip, wallets = self.wallet_chain()
        wallet_args = [f"-wallet={name}" for name in self.wallets]

        # (case, where the chain state rebuild is killed, how the reindex ends: None when it runs through, a wipe's
        # pause where it is killed with the states of the directories there, "stopatheight" or "stop")
        cases = [
            ("the reindex runs through", "pause_wipe_chainstate", None, {}),
            ("the reindex runs through a chain state killed inside its wipe", "pause_in_wipe_chainstate", None, {}),
            ("the reindex killed at its block index wipe", "pause_wipe_chainstate", "pause_wipe_blockindex",
             {"chainstate": "untouched"}),
            ("the reindex killed inside its block index wipe", "pause_wipe_chainstate", "pause_in_wipe_blockindex",
             {"blocks/index": "dangling", "chainstate": "untouched"}),
            ("the reindex killed at its chain state wipe", "pause_wipe_chainstate", "pause_wipe_chainstate",
             {"blocks/index": "changed", "chainstate": "untouched"}),
            ("the reindex killed inside its chain state wipe", "pause_wipe_chainstate", "pause_in_wipe_chainstate",
             {"blocks/index": "changed", "chainstate": "dangling"}),
            ("the reindex stopped midway by -stopatheight", "pause_wipe_chainstate", "stopatheight", {}),
            ("the reindex stopped as it begins", "pause_in_wipe_chainstate", "stop", {}),
        ]
        for name, chainstate_pause, reindex_end, states in cases:
            case_dir = os.path.join(self.tmpdir, f"case{len(self.nodes)}")
            shutil.copytree(source, case_dir)
            node = self.add_node(wallet_args, datadir=case_dir)

            # The chain state rebuild, killed at its wipe: its mark names it.
            kill_at_wipe(node, ["-reindex-chainstate"], chainstate_pause, os.path.join(node.chain_dir, "chainstate"),
                         node.debug_log_size())
            self.assertEqual(mark_text(node), CHAINSTATE_MARK, name)
            if chainstate_pause.startswith("pause_in_"):
                self.assertTrue(dangling_current(os.path.join(node.chain_dir, "chainstate")), name)

            # -prune alone resumes the chain state rebuild, and meets its refusal; the mark stays as it was.
            status, _, err = node.run_once(CHECKS + [PRUNE])
            self.assertEqual((status, err), (1, PRUNE_REFUSAL), name)
            self.assertEqual(mark_text(node), CHAINSTATE_MARK, name)

            # The full -reindex that the refusal names, with -prune.
            reindex_args = CHECKS + ["-reindex", PRUNE]
            offset = node.debug_log_size()
            log_offset = len(node.read_debug_log())
            resume_line = None
            if reindex_end is None:
                node.start(reindex_args)
            elif reindex_end.startswith("pause_"):
                before = {d: db_state(os.path.join(node.chain_dir, d)) for d in states}
                wiped = "blocks/index" if reindex_end.endswith("blockindex") else "chainstate"
                kill_at_wipe(node, reindex_args, reindex_end, os.path.join(node.chain_dir, wiped), offset)
                check_wipe_states(self, name, node, before, states)
                self.assertIn(WITHIN_REINDEX, node.read_debug_log()[log_offset:], name)
                # Its mark is the pruned reindex's, with every wipe of the chain state rebuild's.
                self.assertEqual(mark_text(node), REINDEX_MARK, name)
                resume_line = RESUMED_REINDEX
            elif reindex_end == "stopatheight":
                status, _, err = node.run_once(reindex_args + [f"-stopatheight={STOP_HEIGHT}"], timeout=180)
                self.assertEqual(status, 0, f"{name}: {err!r}")
                log = node.read_debug_log()[log_offset:]
                self.assertIn(WITHIN_REINDEX, log, name)
                self.assertIn(f"height={STOP_HEIGHT} ", log, name)
                self.assertNotIn(f"height={STOP_HEIGHT + 2} ", log, name)
                # Every wipe was done: the rest is the reindex's, from its reindexing marker.
                self.assertIsNone(mark_text(node), name)
            else:
                node.start(reindex_args)
                node.wait_for_log_after(offset, WITHIN_REINDEX, timeout=60)
                self.assertEqual(node.stop(sig=signal.SIGTERM), 0, name)
                self.assertIn("Shutdown: done", node.read_debug_log()[log_offset:], name)
                # A stop before the first wipe leaves the data directory as it was; one before the last leaves the
                # reindex's mark, which the next start finishes; one after it, the reindexing marker.
                self.assertIn(mark_text(node), (CHAINSTATE_MARK, REINDEX_MARK, None), name)
                if mark_text(node) == REINDEX_MARK:
                    resume_line = RESUMED_REINDEX

            # The start after it has only -prune, as a service manager's would; after a stop that came before the
            # reindex's first wipe, that start is refused again, and the -reindex is asked for again.
            if reindex_end is not None:
                log_offset = len(node.read_debug_log())
                if mark_text(node) == CHAINSTATE_MARK:
                    status, _, err = node.run_once(CHECKS + [PRUNE])
                    self.assertEqual((status, err), (1, PRUNE_REFUSAL), name)
                    log_offset = len(node.read_debug_log())
                    node.start(reindex_args)
                    resume_line = WITHIN_REINDEX
                else:
                    node.start(CHECKS + [PRUNE])
            rpc = rpc_at_tip(self, node, log_offset, tip, name)
            self.assertTrue(rpc.call("getblockchaininfo")["pruned"], name)
            self.assertEqual(self.wallet_state(rpc), wallets, name)
            log = node.read_debug_log()[log_offset:]
            if resume_line:
                self.assertIn(resume_line, log, name)
            self.assertEqual([line for line in log.splitlines() if "[error]" in line], [], name)
            self.assertIsNone(mark_text(node), name)
            rpc.close()
            self.assertEqual(node.stop(), 0, name)

            # The rebuild is over: the next start neither wipes nor reindexes.
            start_rebuilding_nothing(self, node, CHECKS + [PRUNE], tip, name,
                                     check=lambda rpc: self.assertEqual(self.wallet_state(rpc), wallets, name))


if __name__ == "__main__":
    main()
