#!/usr/bin/env python3
"""A block that must come again from a peer, over the damaged-file tests' chain of 310 blocks.

A stored copy found damaged while the block is connected, on a quiet chain where nothing is mined: reconsiderblock
meets the copy, forgets it, and the block is fetched back from the connected peer within seconds, although the
peer's last common block lay above the forgotten block and the peer announces nothing new.

A peer that answers with a mutated copy of a block it was asked for: a scripted peer, the fresh node's only one by
-connect (a manual peer, spared its misbehaviour), serves every block but one whole and that one with a changed byte.
The node asks it for that block once, not again and again (thousands of times a second, with a warning line each);
it asks it again only once the block download timeout passed (with the clock moved by setmocktime), and logs the
misbehaviour and its sparing once; a healthy peer added then is asked at once, and the node reaches the tip."""

import multiprocessing
import queue
import struct
import time

from framework.damaged_chain import BLOCKS, NODE_ARGS, DamagedChainTestCase
from framework.p2p import PeerListener, msg_block, msg_ping, requested_blocks, serve_as_block_peer
from framework.readme import doc_text, table_row
from framework.test_framework import main
from framework.util import wait_until

MUTATED_HEIGHT = 50
QUIET_HEIGHT = 300
# The block download timeout of a node downloading from one peer: the target spacing, 12 minutes.
DOWNLOAD_TIMEOUT = 720


def scripted_peer(listener, blocks, headers, mutated_height, events, commands):
    """The peer's own process: takes the node's connection, serves headers and blocks (the block at mutated_height
    with its last byte changed, which changes its last transaction and so breaks its header's merkle root), answers
    pings, and reports each block asked for as ("getdata", height, time). A command ("barrier", n) is answered with
    ("barrier", n, time) after two ping round trips, when the node has sent what its pass after the command sent."""
    wire_hashes = {block_hash: height for height, block_hash in enumerate(blocks["wire_hashes"])}
    peer = listener.accept(timeout=120)
    first_pings, second_pings = set(), set()  # the barriers waiting for their first and their second pong

    def on_command(command):
        kind, n = command
        assert kind == "barrier"
        first_pings.add(2 * n)
        peer.send(msg_ping(2 * n))

    def on_message(msg_type, payload):
        if msg_type == "pong":
            (nonce,) = struct.unpack("<Q", payload)
            if nonce in first_pings:
                first_pings.remove(nonce)
                second_pings.add(nonce + 1)
                peer.send(msg_ping(nonce + 1))
            elif nonce in second_pings:
                second_pings.remove(nonce)
                events.put(("barrier", nonce // 2, time.time()))
        elif msg_type == "getdata":
            for height in requested_blocks(payload, wire_hashes):
                events.put(("getdata", height, time.time()))
                raw = blocks["raw"][height]
                if height == mutated_height:
                    raw = raw[:-1] + bytes([raw[-1] ^ 0xFF])
                peer.send(msg_block(raw))

    serve_as_block_peer(peer, headers, wire_hashes, commands, on_command, on_message)


class BlockFetchedAgainTest(DamagedChainTestCase):
    def test_a_forgotten_copy_and_a_mutated_copy(self):
        self.start_source()
        source = self.rpc_of(self.source)

        with self.subTest(case="a damaged copy met by reconsiderblock on a quiet chain"):
            node = self.copy("quiet")
            rpc = self.start_rpc(node, [f"-connect=127.0.0.1:{self.source.p2p_port}", "-debug=net"])
            # The peer's best block is known (its headers answer the locator from the tip's parent).
            wait_until(lambda: [p["synced_headers"] for p in rpc.call("getpeerinfo")] == [BLOCKS], timeout=60,
                       what="the peer's headers")
            block_hash = self.hashes[QUIET_HEIGHT]
            rpc.call("invalidateblock", block_hash)
            self.assertEqual(rpc.call("getblockcount"), QUIET_HEIGHT - 1)
            self.damage_witness(node, QUIET_HEIGHT)
            since = len(node.read_debug_log())
            # The damaged copy is not the block: nothing is invalid, and the call answers as it always does.
            self.assertIsNone(rpc.call("reconsiderblock", block_hash))
            node.wait_for_log(f"ConnectTip: the stored copy of block {block_hash} at height {QUIET_HEIGHT} is "
                              "damaged: it is forgotten and downloaded again", since=since)
            wait_until(lambda: rpc.call("getbestblockhash") == self.hashes[BLOCKS], timeout=10,
                       what="the forgotten block fetched back")
            self.assertEqual(source.call("getblockcount"), BLOCKS)  # nothing was mined meanwhile
            self.assertEqual([t for t in rpc.call("getchaintips") if t["status"] == "invalid"], [])
            rpc.close()
            self.assertEqual(node.stop(), 0)

        with self.subTest(case="a manual peer answering with a mutated copy"):
            blocks = {"raw": [bytes.fromhex(source.call("getblock", h, 0)) for h in self.hashes],
                      "wire_hashes": [bytes.fromhex(h)[::-1] for h in self.hashes]}
            headers = [bytes.fromhex(source.call("getblockheader", h, False)) for h in self.hashes]
            context = multiprocessing.get_context("fork")
            events, commands = context.Queue(), context.Queue()
            with PeerListener() as listener:
                peer = context.Process(target=scripted_peer, daemon=True,
                                       args=(listener, blocks, headers, MUTATED_HEIGHT, events, commands))
                peer.start()
                self.addCleanup(peer.join)
                self.addCleanup(peer.kill)
            asked = []  # (height, time) of each block asked of the scripted peer

            def drain(kind=None):
                while True:
                    try:
                        event = events.get(timeout=0.05 if kind else 0)
                    except queue.Empty:
                        return None
                    if event[0] == "getdata":
                        asked.append(event[1:])
                    if event[0] == kind:
                        return event

            def asked_for(height):
                drain()
                return [at for h, at in asked if h == height]

            def barrier(n):
                """Returns once the node's message handler has passed over the peer twice since the call."""
                commands.put(("barrier", n))
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline:
                    event = drain("barrier")
                    if event:
                        self.assertEqual(event[1], n)
                        return event[2]
                self.fail(f"no answer to barrier {n}")

            fresh = self.add_node([*NODE_ARGS, f"-connect=127.0.0.1:{listener.port}", "-debug=net"])
            fresh.start()
            rpc = self.rpc_of(fresh)
            # Every block is asked for once: those above the mutated one are stored, waiting for it.
            wait_until(lambda: drain() or {h for h, _ in asked} == set(range(1, BLOCKS + 1)), timeout=120,
                       what="every block asked of the scripted peer")
            barrier(1)
            first = asked_for(MUTATED_HEIGHT)
            self.assertEqual(len(first), 1, "the mutated block is asked for again at once")
            self.assertEqual(sorted(h for h, _ in asked), list(range(1, BLOCKS + 1)))
            self.assertEqual(rpc.call("getblockcount"), MUTATED_HEIGHT - 1)
            after_first = barrier(2)

            def lines(text):
                return fresh.read_debug_log().count(text)

            told = {"Received mutated block from peer=": 1, "Misbehaving: peer=0: mutated block": 1,
                    "Not punishing manually connected peer 0!": 1}
            self.assertEqual({text: lines(text) for text in told}, told)
            table_row(doc_text("damaged-files.md"), "The node prints", '"Not punishing manually connected peer <id>!"')

            # Just before the block download timeout after the copy came, it is still not asked again; just after
            # it, it is, once. The repeat is not logged again.
            rpc.call("setmocktime", int(first[0]) + DOWNLOAD_TIMEOUT - 30)
            barrier(3)
            self.assertEqual(len(asked_for(MUTATED_HEIGHT)), 1)
            rpc.call("setmocktime", int(after_first) + DOWNLOAD_TIMEOUT + 30)
            wait_until(lambda: len(asked_for(MUTATED_HEIGHT)) == 2, timeout=30,
                       what="the block asked again after the timeout")
            barrier(4)
            self.assertEqual(len(asked_for(MUTATED_HEIGHT)), 2)
            self.assertEqual({text: lines(text) for text in told}, told)
            self.assertEqual(rpc.call("getblockcount"), MUTATED_HEIGHT - 1)

            # A healthy peer is asked at once (the clock stands still: no timeout can pass), and the node reaches
            # the tip; the scripted peer is not asked again.
            rpc.call("addnode", f"127.0.0.1:{self.source.p2p_port}", "onetry")
            wait_until(lambda: rpc.call("getbestblockhash") == self.hashes[BLOCKS], timeout=60,
                       what="the tip, with the block from the healthy peer")
            barrier(5)
            self.assertEqual(len(asked_for(MUTATED_HEIGHT)), 2)
            self.assertEqual(len(asked), BLOCKS + 1)
            self.assertEqual([t for t in rpc.call("getchaintips") if t["status"] == "invalid"], [])
            rpc.close()
            self.assertEqual(fresh.stop(), 0)


if __name__ == "__main__":
    main()
