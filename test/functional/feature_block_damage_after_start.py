#!/usr/bin/env python3
"""Damage in a block file that the node meets only after its start has answered: a header byte changed in a block
that the start's check does not look at, met by the import of a -reindex-chainstate, or by the catch-up of a new
-txindex. Under -daemonwait the waiting parent has answered 0 by then; the node stops by itself, and its debug.log
holds the damaged-block text once for each time the block is met, never quoted a second time by the failure it
causes. Each later start meets the block again: in the foreground it exits 1 with the text on standard error, which
the log again holds once."""

import os

from framework.test_framework import OrrindelTestCase, main
from framework.util import copy_stopped_datadir, flip_byte, unreadable_block_text, wait_until

BLOCKS = 310
RECORD_HEADER = 12  # the network's magic and the block's length before each block in a block file


class BlockDamageAfterStartTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.source = self.mined_chain(BLOCKS)
        self.hashes = self.source.hashes

    def copy(self, name):
        datadir = os.path.join(self.tmpdir, name)
        copy_stopped_datadir(self.source.datadir, datadir)
        return self.add_node(["-checkblockindex=1"], datadir=datadir)

    def flip_header_byte(self, node, height):
        """One bit of the block's previous-block hash changed in place; the block file's path."""
        blocks_dir = os.path.join(node.chain_dir, "blocks")
        name, offset = self.source.where[height]
        self.assertGreater(offset, RECORD_HEADER)
        path = os.path.join(blocks_dir, name)
        flip_byte(path, offset + 20, 0x01)
        return path

    def synced_from_source(self, node, args):
        """Started connected to the source node on 127.0.0.1, the node reaches the whole chain and runs on."""
        self.synced_from(node, self.source, self.hashes[BLOCKS], args)

    def count_in_log(self, node, since, text):
        return node.read_debug_log()[since:].count(text)

    def test_damage_met_after_the_detached_start_answered(self):
        # (what meets the block, its height, the start's options)
        cases = [
            ("the import of a chain state rebuild", 50, ["-reindex-chainstate"]),
            ("the catch-up of a new transaction index", 100, ["-txindex"]),
        ]
        for name, height, args in cases:
            with self.subTest(case=name):
                node = self.copy(name.replace(" ", "_"))
                path = self.flip_header_byte(node, height)
                text = unreadable_block_text(self.hashes[height], height, path)
                core = text[len("Error: "):-1]
                since = len(node.read_debug_log())
                status, _, err = node.run_once(["-daemonwait"] + args, timeout=120)
                wait_until(lambda: "Shutdown: done" in node.read_debug_log()[since:], timeout=120,
                           what="the detached node's own stop")
                wait_until(lambda: not os.path.exists(node.pid_file_path), timeout=30, what="the pid file gone")
                log = node.read_debug_log()[since:]
                if status == 0:
                    # The start had answered before the block was met: nothing tells the waiting parent, the node
                    # stops by itself later, and only its log says why.
                    self.assertEqual(err, "")
                    self.assertLess(log.index("init message: Done loading"), log.index(core))
                else:
                    # Met while the parent still waited (the two run at once): it prints the text.
                    self.assertEqual(status, 1, err)
                    self.assertEqual(err.count(core), 1, err)
                self.assertEqual(log.count(core), 1, log[log.index(core) - 2000:])
                self.assertNotIn("Failed to connect best block", log)
                self.assertNotIn("internal error", log)

                # Every later start meets it again: in the foreground the exit status and standard error say so,
                # and the log holds the text once.
                for _ in range(2):
                    since = len(node.read_debug_log())
                    status, _, err = node.run_once(args, timeout=120)
                    self.assertEqual(status, 1, err)
                    self.assertEqual(err.count(core), 1, err)
                    self.assertIn(text, err)
                    self.assertEqual(self.count_in_log(node, since, core), 1)
                    self.assertNotIn("Failed to connect best block", node.read_debug_log()[since:])

                # The way out printed: the chain up to the damage from the files, the rest from a peer.
                since = len(node.read_debug_log())
                node.start(["-reindex"] + args)
                rpc = self.rpc_of(node, since=since)
                node.wait_for_log("Reindexing finished", since=since, timeout=120)
                wait_until(lambda: rpc.call("getblockcount") == height - 1, timeout=120,
                           what="the chain below the damage")
                rpc.close()
                self.assertEqual(node.stop(), 0)
                self.synced_from_source(node, args)


if __name__ == "__main__":
    main()
