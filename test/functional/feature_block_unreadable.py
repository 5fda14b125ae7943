#!/usr/bin/env python3
"""A block of the node's own chain that no longer reads back from its block file (a header byte flipped, the file
cut short or gone). Where the node must read it (connecting it in a chain state rebuild or after one, disconnecting
it for invalidateblock, verifying it at start, an index's sync) the node stops, or the start ends, with exit status
1 and a message that names the block, its height and its file and the rebuild that mends it, on every later start
too; nothing calls it an internal error. A -reindex-chainstate over files that lost blocks is refused before
anything is wiped, naming the file that lacks them, unless -blocksdir named the directory. Each way out printed is
followed: -reindex keeps the chain up to the damage and a peer on 127.0.0.1 brings the rest; removing the block
index and the chain state and syncing from that peer brings the whole chain. A peer's getdata and a REST request of
the damaged block get the answers of a read that failed (the peer disconnected, REST's "not found"), never the
changed bytes, and the node runs on."""

import http.client
import os
import shutil

from framework.p2p import INV_BLOCK, closed_by_peer, connect_peer, msg_getdata
from framework.test_framework import OrrindelTestCase, main
from framework.util import (copy_stopped_datadir, flip_byte, lacking_blocks_text, unreadable_block_text, wait_until,
                             wrong_blocks_dir_text)

BLOCKS = 410
DAMAGED = 263
INTERNAL = "internal error"


class UnreadableBlockTest(OrrindelTestCase):
    # --- the chain and its block files ---------------------------------------------------------------------------

    def setUp(self):
        super().setUp()
        node = self.mined_chain(BLOCKS, ["-fastprune"])
        self.source = node
        self.hashes, self.sizes, self.where = node.hashes, node.sizes, node.where
        self.files = sorted(n for n in os.listdir(node.blocks_dir) if n.startswith("blk"))
        self.assertGreaterEqual(len(self.files), 3)
        self.assertEqual(self.where[DAMAGED][0], self.files[1])
        self.assertEqual(self.where[BLOCKS][0], self.files[-1])

    def copy(self, name, extra_args=()):
        """A stopped copy of the source node's data directory, as a new node with its own ports."""
        datadir = os.path.join(self.tmpdir, name)
        copy_stopped_datadir(self.source.datadir, datadir)
        node = self.add_node(["-fastprune", *extra_args], datadir=datadir)
        node.blocks_dir = os.path.join(node.chain_dir, "blocks")
        return node

    def block_file(self, node, height):
        return os.path.join(node.blocks_dir, self.where[height][0])

    def flip_header_byte(self, node, height):
        """One bit of the block's previous-block hash changed in place: the block reads back with another hash."""
        name, offset = self.where[height]
        flip_byte(os.path.join(node.blocks_dir, name), offset + 20, 0x01)

    def cut(self, node, name):
        """The block file cut to half its size; the lowest height it no longer holds whole."""
        path = os.path.join(node.blocks_dir, name)
        size = os.path.getsize(path) // 2
        os.truncate(path, size)
        return min(h for h, (n, offset) in enumerate(self.where) if n == name and offset + self.sizes[h] > size)

    # --- starts ----------------------------------------------------------------------------------------------------

    def start(self, node, args=()):
        since = len(node.read_debug_log())
        node.start(list(args))
        rpc = self.rpc_of(node, since=since)
        node.wait_for_log("initload thread exit", since=since, timeout=120)
        return rpc

    def stopped_with(self, node, text):
        """The running node stops by itself with exit status 1 and text on standard error, no internal error."""
        wait_until(lambda: node.process.poll() is not None, timeout=60, what="the node's own stop")
        err = node.read_stderr()
        self.assertEqual(node.stop(), 1, err)
        self.assertIn(text, err)
        self.assertNotIn(INTERNAL, err)

    def refused_with(self, node, args, text, wiped=None):
        since = len(node.read_debug_log())
        status, _, err = node.run_once(list(args), timeout=120)
        self.assertEqual(status, 1, err)
        self.assertIn(text, err)
        self.assertNotIn(INTERNAL, err)
        if wiped is not None:
            self.assertEqual("Wiping LevelDB" in node.read_debug_log()[since:], wiped)

    def chain_after_reindex(self, node):
        since = len(node.read_debug_log())
        rpc = self.start(node, ["-reindex"])
        node.wait_for_log("Reindexing finished", since=since)
        height = rpc.call("getblockcount")
        rpc.close()
        self.assertEqual(node.stop(), 0)
        return height

    def synced_from_source(self, node):
        """Starts the node connected to the source node on 127.0.0.1: it reaches the whole chain."""
        self.synced_from(node, self.source, self.hashes[BLOCKS], source_args=["-debug=net"])

    # --- a block that reads back with another hash -----------------------------------------------------------------

    def test_block_read_back_with_another_hash(self):
        # Each way the node must read the block: the start that does so, or the call of a running node.
        ways = [
            ("chain state rebuild", ["-reindex-chainstate"], None),
            ("verify at start", ["-checkblocks=200"], None),
            ("index sync", ["-txindex"], None),
            ("disconnect", [], "invalidateblock"),
        ]
        for name, args, call in ways:
            with self.subTest(way=name):
                node = self.copy(name.replace(" ", "_"))
                self.flip_header_byte(node, DAMAGED)
                text = unreadable_block_text(self.hashes[DAMAGED], DAMAGED, self.block_file(node, DAMAGED))
                if call is None:
                    self.refused_with(node, args, text)
                else:
                    rpc = self.start(node, args)
                    self.assertEqual(rpc.call("getblockcount"), BLOCKS)
                    try:
                        rpc.call(call, self.hashes[DAMAGED])
                    except Exception:
                        pass  # the node stops while it answers
                    self.stopped_with(node, text)
                if name == "chain state rebuild":
                    # The chain state stopped below the block: every later start meets it and says the same, a
                    # second rebuild too.
                    self.refused_with(node, [], text)
                    self.refused_with(node, ["-reindex-chainstate"], text)
                    # The way out printed: the chain up to the damage, the rest from a peer.
                    self.assertEqual(self.chain_after_reindex(node), DAMAGED - 1)
                    self.synced_from_source(node)

    def test_damaged_block_served_to_peers_and_rest(self):
        node = self.copy("served", ["-rest", "-debug=net"])
        self.flip_header_byte(node, DAMAGED)
        rpc = self.start(node)
        # Nothing reads the block on a plain start.
        self.assertEqual(rpc.call("getbestblockhash"), self.hashes[BLOCKS])
        since = len(node.read_debug_log())
        peer = connect_peer(node)
        try:
            peer.send(msg_getdata([(INV_BLOCK, bytes.fromhex(self.hashes[DAMAGED])[::-1])]))
            self.assertTrue(closed_by_peer(peer.sock))
        finally:
            peer.sock.close()
        node.wait_for_log("Cannot load block from disk", since=since)
        connection = http.client.HTTPConnection("127.0.0.1", node.rpc_port, timeout=60)
        try:
            connection.request("GET", f"/rest/block/{self.hashes[DAMAGED]}.bin")
            reply = connection.getresponse()
            status, body = reply.status, reply.read()
        finally:
            connection.close()
        # Not the block: its bytes are not sent.
        self.assertEqual((status, body), (404, f"{self.hashes[DAMAGED]} not found\r\n".encode()))
        self.assertEqual(rpc.call("getblockcount"), BLOCKS)
        self.assertEqual(rpc.call("getbestblockhash"), self.hashes[BLOCKS])
        rpc.close()
        self.assertEqual(node.stop(), 0)

    # --- block files cut short or gone -----------------------------------------------------------------------------

    def test_block_files_cut_or_missing(self):
        middle, last = self.files[1], self.files[-1]

        def lacking_text(node, what):
            return lacking_blocks_text(node.blocks_dir, node.chain_dir, what)

        def wrong_dir_text(node):
            return wrong_blocks_dir_text(node.blocks_dir, node.chain_dir)

        def cut_to(n, name, size):
            os.truncate(os.path.join(n.blocks_dir, name), size)

        def all_lost(n):
            os.remove(os.path.join(n.blocks_dir, self.files[0]))
            for name in self.files[1:]:
                cut_to(n, name, 100)

        def tip_unreadable(n):
            return unreadable_block_text(self.hashes[BLOCKS], BLOCKS, self.block_file(n, BLOCKS))

        # (name, damage, options, what a chain state rebuild says, what a plain start says: None when it runs, the
        # blocks lost lying below those it verifies)
        cases = [
            ("cut", lambda n: self.cut(n, middle), [],
             lambda n: lacking_text(n, f"{middle} is shorter than recorded"), None),
            ("emptied", lambda n: cut_to(n, middle, 0), [],
             lambda n: lacking_text(n, f"{middle} is shorter than recorded"), None),
            ("two cut", lambda n: (self.cut(n, middle), self.cut(n, last)), [],
             lambda n: lacking_text(n, f"{middle} is shorter than recorded, and 1 more files are missing, short or "
                                       "damaged"),
             tip_unreadable),
            # Every block looked at lost, one file gone: the plain start's load fails and is refused the same way.
            ("all lost", all_lost, [],
             lambda n: lacking_text(n, f"{self.files[0]} is missing, and {len(self.files) - 1} more files are "
                                       "missing, short or damaged"),
             lambda n: lacking_text(n, f"{self.files[0]} is missing, and {len(self.files) - 1} more files are "
                                       "missing, short or damaged")),
            # A file gone fails the load of the block index: its hint names the rebuild.
            ("missing", lambda n: os.remove(os.path.join(n.blocks_dir, middle)), [],
             lambda n: "Error: Error loading block database.\nPlease restart with -reindex to recover.\n",
             lambda n: "Error: Error loading block database.\nPlease restart with -reindex to recover.\n"),
            ("cut under -blocksdir", lambda n: self.cut(n, middle), None, wrong_dir_text, None),
        ]
        for name, damage, args, rebuild_text, plain_text in cases:
            with self.subTest(case=name):
                node = self.copy(name.replace(" ", "_"))
                damage(node)
                if args is None:
                    args = [f"-blocksdir={node.datadir}"]
                # The chain state rebuild would stop at the first block lost: refused, nothing wiped.
                self.refused_with(node, args + ["-reindex-chainstate"], rebuild_text(node), wiped=False)
                if plain_text is None:
                    rpc = self.start(node, args)
                    self.assertEqual(rpc.call("getbestblockhash"), self.hashes[BLOCKS])
                    rpc.close()
                    self.assertEqual(node.stop(), 0)
                else:
                    self.refused_with(node, args, plain_text(node), wiped=False)

        # Following each way out of the cut file's refusal, and the plain start that verifies a cut tip.
        node = self.copy("reindexed")
        first_lost = self.cut(node, middle)
        self.refused_with(node, ["-reindex-chainstate"], lacking_text(node, f"{middle} is shorter than recorded"))
        self.assertEqual(self.chain_after_reindex(node), first_lost - 1)
        self.synced_from_source(node)

        node = self.copy("removed")
        self.cut(node, middle)
        self.refused_with(node, ["-reindex-chainstate"], lacking_text(node, f"{middle} is shorter than recorded"))
        shutil.rmtree(os.path.join(node.chain_dir, "blocks", "index"))
        shutil.rmtree(os.path.join(node.chain_dir, "chainstate"))
        self.synced_from_source(node)

        node = self.copy("tip_cut")
        first_lost = self.cut(node, last)
        text = unreadable_block_text(self.hashes[BLOCKS], BLOCKS, self.block_file(node, BLOCKS))
        self.refused_with(node, [], text)
        self.refused_with(node, [], text)
        self.assertEqual(self.chain_after_reindex(node), first_lost - 1)
        self.synced_from_source(node)


if __name__ == "__main__":
    main()
