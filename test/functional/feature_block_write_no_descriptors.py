#!/usr/bin/env python3
"""A running node left without a file descriptor (the soft limit of the running process lowered with prlimit below
every descriptor it could free, its clients and its peer connected before) that must write, flush or cut a block or
undo file: a block it mined, a peer's block, gettxoutsetinfo's flush, a disconnection, and the stop's flush after
new blocks. Each stops the node with exit status 1 and "Cannot open <file>: Too many open files (24)" for the block
or undo file, never an I/O error nor an internal error, and the files are not damaged: a restart with room comes back
at the tip it had, with the same UTXO set, and takes the peer's block again."""

import os

from framework.rpc import RPCError
from framework.test_framework import OrrindelTestCase, main
from framework.util import descriptor_limit, wait_until
from framework.wallet import MiniWallet

BLOCKS = 20
NO_DESCRIPTORS = f"{os.strerror(24)} (24)"
# Below it only the standard streams' numbers: no open succeeds, also once the node's sockets close at its stop.
NO_DESCRIPTOR_LIMIT = 3


class BlockWriteNoDescriptorsTest(OrrindelTestCase):
    def chain_state(self, rpc):
        info = rpc.call("gettxoutsetinfo", "muhash")
        return rpc.call("getbestblockhash"), info["height"], info["muhash"]

    def cannot_open(self, node, name):
        return f"Error: Cannot open {os.path.join(node.chain_dir, 'blocks', name)}: {NO_DESCRIPTORS}"

    def check_stop(self, node, first):
        """The node stopped by itself, first naming the file first; every line of standard error is such a line."""
        wait_until(lambda: node.process.poll() is not None, timeout=120, what="the node's own stop")
        err = node.read_stderr()
        self.assertEqual(node.stop(), 1, err)
        lines = err.splitlines()
        self.assertEqual(lines[0], self.cannot_open(node, first), err)
        for line in lines:
            self.assertIn(line, [self.cannot_open(node, name) for name in ("blk00000.dat", "rev00000.dat")], err)
        log = node.read_debug_log()
        self.assertNotIn("I/O error", log)
        self.assertNotIn("internal error", log)

    def check_restart(self, node, state, peer=None):
        """A start with room (and the block index checked) comes back at state: (tip, height, UTXO set hash); with
        peer, it then takes the peer's tip."""
        args = ["-checkblockindex=1"] + ([f"-connect=127.0.0.1:{peer.p2p_port}"] if peer else [])
        rpc = self.start_rpc(node, args)
        if peer:
            tip = peer.rpc.call("getbestblockhash")
            wait_until(lambda: rpc.call("getbestblockhash") == tip, timeout=120, what="the peer's tip")
        else:
            self.assertEqual(self.chain_state(rpc), state)
        self.assertEqual([t for t in rpc.call("getchaintips") if t["status"] == "invalid"], [])
        rpc.close()
        self.assertEqual(node.stop(), 0)

    def node_at_work(self, extra_args=()):
        """A node that mined BLOCKS blocks, running with a client connected; (node, client, chain_state)."""
        node, _ = self.mined_node(BLOCKS)
        since = len(node.read_debug_log())
        # The leak check of the sanitizer build reads /proc at the exit, which a process without a descriptor left
        # cannot open.
        node.start(list(extra_args), env={"ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                                                 "detect_leaks=0"]))})
        rpc = self.rpc_of(node, since=since)
        return node, rpc, self.chain_state(rpc)

    def test_a_block_it_mines(self):
        node, rpc, state = self.node_at_work()
        with descriptor_limit(node.process.pid, NO_DESCRIPTOR_LIMIT):
            with self.assertRaises(RPCError):
                rpc.call("generatetoaddress", 1, MiniWallet(None).address)
            self.check_stop(node, "blk00000.dat")
        self.check_restart(node, state)

    def test_a_peers_block(self):
        node, rpc, state = self.node_at_work(["-debug=net"])
        peer = self.start_connected_node(node)
        peer.rpc = self.rpc_of(peer)
        wait_until(lambda: peer.rpc.call("getblockcount") == BLOCKS, timeout=60, what="the peer's sync")
        with descriptor_limit(node.process.pid, NO_DESCRIPTOR_LIMIT):
            peer.rpc.call("generatetoaddress", 1, MiniWallet(None).address)
            self.check_stop(node, "blk00000.dat")
        self.check_restart(node, state, peer=peer)

    def test_gettxoutsetinfos_flush(self):
        node, rpc, state = self.node_at_work()
        with descriptor_limit(node.process.pid, NO_DESCRIPTOR_LIMIT):
            # The failed flush stops the node; the call's walk of the coins on disk runs meanwhile. Which ends first
            # is the machine's timing, and either answer is true.
            try:
                reply = rpc.call("gettxoutsetinfo", "muhash")
            except RPCError as error:
                # The stop interrupted the walk.
                self.assertEqual((error.error["code"], error.error["message"]), (-9, "Shutting down"))
            else:
                # The walk ended first: it describes the coins on disk, which the failed flush left as they were.
                self.assertEqual((reply["bestblock"], reply["height"], reply["muhash"]), state)
            self.check_stop(node, "blk00000.dat")
        self.check_restart(node, state)

    def test_a_disconnection(self):
        node, rpc, state = self.node_at_work()
        block = rpc.call("getblockhash", BLOCKS - 2)
        with descriptor_limit(node.process.pid, NO_DESCRIPTOR_LIMIT):
            with self.assertRaises(RPCError) as raised:
                rpc.call("invalidateblock", block)
            self.assertEqual((raised.exception.error["code"], raised.exception.error["message"]),
                             (-20, self.cannot_open(node, "blk00000.dat").removeprefix("Error: ")))
            self.check_stop(node, "blk00000.dat")
        self.check_restart(node, state)

    def test_the_stops_flush(self):
        node, rpc, _ = self.node_at_work()
        rpc.call("generatetoaddress", 2, MiniWallet(None).address)
        state = self.chain_state(rpc)
        with descriptor_limit(node.process.pid, NO_DESCRIPTOR_LIMIT):
            rpc.call("stop")
            self.check_stop(node, "blk00000.dat")
        self.check_restart(node, state)


if __name__ == "__main__":
    main()
