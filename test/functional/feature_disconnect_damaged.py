#!/usr/bin/env python3
"""A block whose copy or undo data is damaged, met while the node disconnects it: block 300 of 310, the fork point's
child, met by a reorganisation onto a peer's longer fork from block 299, or by invalidateblock of block 300. The
blocks above it are disconnected as usual; at block 300 the node stops with exit status 1 and the text that names
the block, its height, its blk or rev file and -reindex, on standard error and once in debug.log, with no abort
under -checkblockindex; invalidateblock first answers -20 with that text. The chain state and the block index are
written at block 300 before the text is given, so the first start after the stop, or after a kill once the text is
out, names the damage. The way out printed, -reindex with the intact peer, ends at the peer's tip with both wallets
equal to a clean copy's, and so do the next two plain starts. With the file mended instead, the blocks disconnected
have kept what the disconnection gave them: the reorganisation resumes at the start, and reconsiderblock undoes the
invalidation."""

import os

from framework.damaged_chain import BLOCKS, DamagedChainTestCase
from framework.rpc import RPCError
from framework.test_framework import main
from framework.util import damaged_undo_text, unreadable_block_text, wait_until
from framework.wallet import MiniWallet

DAMAGED = BLOCKS - 10


class DamagedDisconnectionTest(DamagedChainTestCase):
    def setUp(self):
        super().setUp()
        self.start_source()
        # The peer with the longer fork: it left block 300 and mined the same transactions, each at its own height,
        # in blocks of its own, and one block more. A clean copy that follows it is what the damaged copies reach.
        self.fork = self.copy("fork")
        rpc = self.start_rpc(self.fork, ["-debug=net"])
        rpc.call("invalidateblock", self.hashes[DAMAGED])
        payee = MiniWallet(None).address
        for height in range(DAMAGED, BLOCKS + 1):
            rpc.call("generateblock", payee, [tx["hex"] for tx in self.txs[height][1:]])
        fork_tip = rpc.call("generateblock", payee, [])["hash"]
        # Without the mark the fork keeps the old chain as a shorter branch, and does not take a node that
        # announces it for a peer of an invalid chain.
        rpc.call("reconsiderblock", self.hashes[DAMAGED])
        self.assertEqual(rpc.call("getbestblockhash"), fork_tip)
        rpc.close()
        clean = self.copy("clean")
        rpc = self.start_rpc(clean, [f"-connect=127.0.0.1:{self.fork.p2p_port}"])
        wait_until(lambda: rpc.call("getbestblockhash") == fork_tip, timeout=30, what="the fork's tip")
        self.fork_reference = (fork_tip, self.settled_state_of(rpc, fork_tip))
        rpc.close()
        self.assertEqual(clean.stop(), 0)

    def test_damage_met_by_a_disconnection(self):
        # (what is damaged, what disconnects it, how the run that meets it ends)
        cases = [
            (damage, action, end)
            for damage in ("block", "undo data")
            for action in ("reorganisation", "invalidateblock")
            for end in ("its own stop", "a kill once the text is out")
        ]
        for damage, action, end in cases:
            with self.subTest(damage=damage, action=action, end=end):
                node = self.copy(f"{damage}_{action}_{end}".replace(" ", "_"))
                name = (self.where if damage == "block" else self.undo_where)[DAMAGED][0]
                with open(os.path.join(self.blocks_dir(node), name), "rb") as f:
                    intact = f.read()
                if damage == "block":
                    path = self.damage_witness(node, DAMAGED)
                    text = unreadable_block_text(self.hashes[DAMAGED], DAMAGED, path)
                else:
                    path, _ = self.damage_undo(node, DAMAGED)
                    text = damaged_undo_text(self.hashes[DAMAGED], DAMAGED, path)
                core = text[len("Error: "):-1]
                since, offset = len(node.read_debug_log()), node.debug_log_size()
                if action == "reorganisation":
                    peer = self.fork
                    node.start([f"-connect=127.0.0.1:{self.fork.p2p_port}"])
                    if end == "its own stop":
                        self.stopped_with(node, text)
                    else:
                        node.wait_for_log_after(offset, core, timeout=120)
                        node.kill()
                else:
                    peer = self.source
                    rpc = self.start_rpc(node)
                    with self.assertRaises(RPCError) as ctx:
                        rpc.call("invalidateblock", self.hashes[DAMAGED])
                    self.assertEqual((ctx.exception.error["code"], ctx.exception.error["message"]), (-20, core))
                    if end == "its own stop":
                        self.stopped_with(node, text)
                    else:
                        node.kill()
                log = node.read_debug_log()[since:]
                self.assertEqual(log.count(core), 1, log[-3000:])
                self.assertNotIn("Assertion", log)
                self.assertNotIn("Failed to disconnect block", log)
                # The blocks above the damaged one were disconnected, and the state written at it: the first start
                # after names the damage, after a kill too.
                self.assertIn(f"UpdateTip: new best={self.hashes[DAMAGED]} height={DAMAGED}", log)
                self.refused_with(node, [], text)
                if end != "its own stop":
                    # The file mended (from a backup, say): the blocks disconnected kept what the disconnection gave
                    # them, written with the stop. After a reorganisation nothing: the start resumes it. After
                    # invalidateblock their marks: reconsiderblock of the block named brings them back.
                    with open(os.path.join(self.blocks_dir(node), name), "wb") as f:
                        f.write(intact)
                    self.resumed_after_mending(node, action)
                    continue
                # The way out printed, with the intact peer.
                reference = self.fork_reference if peer is self.fork else None
                self.run_to_reference(node, ["-reindex"], peer=peer, reference=reference)
                self.two_plain_starts(node, reference=reference)

    def resumed_after_mending(self, node, action):
        since = len(node.read_debug_log())
        rpc = self.start_rpc(node)
        if action == "reorganisation":
            tip, state = self.fork_reference
        else:
            tip, state = self.hashes[BLOCKS], self.reference
            self.assertEqual(rpc.call("getbestblockhash"), self.hashes[DAMAGED])
            self.assertIn({"height": BLOCKS, "hash": tip, "branchlen": BLOCKS - DAMAGED, "status": "invalid"},
                          rpc.call("getchaintips"))
            rpc.call("reconsiderblock", self.hashes[DAMAGED])
        wait_until(lambda: rpc.call("getbestblockhash") == tip, timeout=120, what="the tip")
        node.wait_for_log("initload thread exit", since=since, timeout=120)
        self.assertEqual(self.settled_state_of(rpc, tip), state)
        rpc.close()
        self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    main()
