#!/usr/bin/env python3
"""A start whose block import thread runs late: no block is asked for before the import is under way and then
dropped, so the node reaches its peer's tip once the import ends.

The start hands the import to a thread and goes on to start the network. On a loaded machine that thread may run
only after a peer's headers came in: blocks asked for then came back while the import was under way, were dropped
("Unexpected block message") while still counted as asked for, and the node sat at its tip until the block download
timeout (12 minutes).

Here a node that has a tip restarts with its thread made late on purpose (-test=late_block_import, 3 seconds) and an
import that lasts seconds (-loadblock of a large file that holds no block). The node's only peer is a scripted one
(-connect) in a process of its own; it holds back the blocks asked for until the import is under way, sends them
then, and answers every later request at once. The node must reach the peer's tip within a minute of the import's
end, and nothing may have been asked for before that end."""

import multiprocessing
import os
import queue
import time

from framework.p2p import PeerListener, msg_block, requested_blocks, serve_as_block_peer
from framework.test_framework import OrrindelTestCase, main
from framework.util import wait_until
from framework.wallet import MiniWallet

BLOCKS = 20
# Sparse: no disk taken. Scanning it takes seconds, long enough for the held blocks to arrive during the import.
IMPORT_FILE_BYTES = 2 << 30
# Far below the block download timeout a stalled request waits for.
CAUGHT_UP_WITHIN = 60


def holding_peer(listener, raw_blocks, headers, events, commands):
    """The peer's own process: takes the node's connection and serves headers at once. Blocks asked for are held
    until the command "release", then sent; after it every request is answered at once. Reports ("getdata", heights)
    for each request and ("released", count) for the command; answers pings."""
    wire_hashes = {bytes.fromhex(h)[::-1]: height for height, h in enumerate(headers["hashes"])}
    peer = listener.accept(timeout=120)
    held = []  # None once released

    def on_command(command):
        nonlocal held
        assert command == "release"
        for height in held:
            peer.send(msg_block(raw_blocks[height]))
        events.put(("released", len(held)))
        held = None

    def on_message(msg_type, payload):
        if msg_type != "getdata":
            return
        heights = requested_blocks(payload, wire_hashes)
        events.put(("getdata", heights))
        if held is not None:
            held.extend(heights)
        else:
            for height in heights:
                peer.send(msg_block(raw_blocks[height]))

    serve_as_block_peer(peer, headers["raw"], wire_hashes, commands, on_command, on_message)


class BlocksBeforeImportTest(OrrindelTestCase):
    def test_a_late_import_thread_drops_no_block_it_asked_for(self):
        source = self.add_node()
        source.start()
        source.wait_started()
        rpc = self.rpc_of(source)
        rpc.call("generatetoaddress", BLOCKS, MiniWallet(rpc).address)
        hashes = [rpc.call("getblockhash", h) for h in range(BLOCKS + 1)]
        raw_blocks = [bytes.fromhex(rpc.call("getblock", h, 0)) for h in hashes]
        headers = {"hashes": hashes, "raw": [bytes.fromhex(rpc.call("getblockheader", h, False)) for h in hashes]}
        rpc.close()
        self.assertEqual(source.stop(), 0)

        # A node with a tip of its own (the genesis block) starts its network without waiting for the import.
        node = self.add_node()
        node.start()
        node.wait_started()
        self.assertEqual(node.stop(), 0)
        # No block in it: the import scans it for the network's magic bytes, a few seconds.
        empty = os.path.join(self.tmpdir, "no-blocks.dat")
        with open(empty, "wb") as f:
            f.truncate(IMPORT_FILE_BYTES)

        context = multiprocessing.get_context("fork")
        events, commands = context.Queue(), context.Queue()
        with PeerListener() as listener:
            peer = context.Process(target=holding_peer, daemon=True,
                                   args=(listener, raw_blocks, headers, events, commands))
            peer.start()
            self.addCleanup(peer.join)
            self.addCleanup(peer.kill)
        since = len(node.read_debug_log())
        node.start([f"-connect=127.0.0.1:{listener.port}", "-test=late_block_import", f"-loadblock={empty}",
                    "-debug=net"])
        node.wait_for_log("Test: the block import begins 3 seconds late", since=since)
        node.wait_for_log(f"Importing blocks file {empty}", since=since)

        # The import is under way: whatever was asked for before it comes now.
        commands.put("release")
        asked_before_import_end, released = [], None
        deadline = time.monotonic() + 60
        while released is None and time.monotonic() < deadline:
            try:
                event = events.get(timeout=0.1)
            except queue.Empty:
                continue
            if event[0] == "getdata":
                asked_before_import_end.extend(event[1])
            else:
                released = event[1]
        self.assertIsNotNone(released, "the peer did not answer the release")
        if released:
            # Blocks asked for before the import was under way arrive during it (what a late thread made happen).
            wait_until(lambda: node.read_debug_log()[since:].count("received: block") >= released, timeout=30,
                       what="the held blocks received")
        node.wait_for_log("Loaded 0 blocks from external file", since=since)

        rpc = self.rpc_of(node, since=since)
        wait_until(lambda: rpc.call("getbestblockhash") == hashes[-1], timeout=CAUGHT_UP_WITHIN,
                   what="the peer's tip")
        self.assertEqual(asked_before_import_end, [], "blocks were asked for before the import ended")
        self.assertEqual(released, 0)
        self.assertNotIn("Unexpected block message", node.read_debug_log()[since:])
        rpc.close()
        self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    main()
