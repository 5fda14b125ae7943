#!/usr/bin/env python3
"""Block sync between daemons: a chain mined on one node of two work kinds reaches a node connected to it and a
third connected to that one; two nodes that mined apart meet on the one with more work; a restarted node catches
up. A bad peer (oversized headers, a legacy header, a broken link, a broken nonce, a mutated block) is dropped
while the honest nodes stay synced and keep serving. A valid block nobody asked for is stored only when it could
lead to a better chain: one that extends the tip is connected; one with less work than the tip, or too far ahead of
it, is not stored."""

import os
import socket
import struct
import time

from framework.p2p import (V2Peer, msg_block, msg_headers, msg_ping, msg_verack, msg_version)
from framework.rpc import RPCError, node_rpc
from framework.test_framework import OrrindelTestCase, main
from framework.util import wait_until
from framework.wallet import MiniWallet, header_length, parse_block

MAX_HEADERS = 2000


class BlockSyncTest(OrrindelTestCase):
    def start(self, node, extra=()):
        since = len(node.read_debug_log()) if os.path.exists(node.debug_log_path) else 0
        node.start(["-debug=net", *extra])
        node.wait_started(since=since)
        rpc = node_rpc(node)
        self.addCleanup(rpc.close)
        return rpc

    def wait_same_tip(self, rpcs, timeout=120):
        def same():
            tips = {r.call("getbestblockhash") for r in rpcs}
            return len(tips) == 1
        wait_until(same, timeout=timeout)
        return rpcs[0].call("getbestblockhash")

    def test_three_nodes_sync_reorganise_and_catch_up(self):
        a, b, c = self.add_node(), self.add_node(), self.add_node()
        rpc_a = self.start(a)
        wallet = MiniWallet(rpc_a)
        rpc_a.call("generatetoaddress", 100, wallet.address, -1, "blake2b")
        rpc_a.call("generatetoaddress", 100, wallet.address, -1, "sha256d")
        rpc_b = self.start(b, [f"-connect=127.0.0.1:{a.p2p_port}"])
        rpc_c = self.start(c, [f"-connect=127.0.0.1:{b.p2p_port}"])
        tip = self.wait_same_tip([rpc_a, rpc_b, rpc_c])
        self.assertEqual(rpc_c.call("getblockcount"), 200)
        self.assertEqual(tip, rpc_a.call("getbestblockhash"))

        # A and B mine apart (C is stopped), then B connects again: A reorganises to B's longer branch.
        c.stop()
        b.stop()
        rpc_a.call("generatetoaddress", 5, wallet.address)
        rpc_b = self.start(b, ["-connect=0"])
        rpc_b.call("generatetoaddress", 7, wallet.address, -1, "sha256d")
        b_tip = rpc_b.call("getbestblockhash")
        b.stop()
        rpc_b = self.start(b, [f"-connect=127.0.0.1:{a.p2p_port}"])
        wait_until(lambda: rpc_a.call("getbestblockhash") == b_tip, timeout=120)
        self.assertEqual(rpc_a.call("getblockcount"), 207)

        # A restarted C catches up through B.
        rpc_c = self.start(c, [f"-connect=127.0.0.1:{b.p2p_port}"])
        wait_until(lambda: rpc_c.call("getbestblockhash") == b_tip, timeout=120)

    def connect_peer(self, node):
        sock = socket.create_connection(("127.0.0.1", node.p2p_port), timeout=30)
        peer = V2Peer(sock, initiating=True)
        peer.handshake()
        peer.send(msg_version(services=(1 << 0) | (1 << 3)))
        while True:
            msg_type, _ = peer.recv_message()
            if msg_type == "verack":
                break
        peer.send(msg_verack())
        return peer

    def broken_nonce(self, rpc, header):
        """The header with the first later nonce that misses its target, as the unconnected node judges it."""
        broken = bytearray(header)
        for _ in range(256):
            nonce = struct.unpack_from("<I", broken, 76)[0]
            struct.pack_into("<I", broken, 76, (nonce + 1) & 0xffffffff)
            try:
                rpc.call("submitheader", bytes(broken).hex())
            except RPCError as e:
                if e.error["message"] == "high-hash":
                    return bytes(broken)
        self.fail("no nonce misses the target")

    def expect_dropped(self, peer):
        deadline = time.time() + 60
        while time.time() < deadline:
            try:
                peer.recv_message()
            except (ConnectionError, OSError):
                return
        self.fail("the bad peer was not disconnected")

    def test_bad_peers_are_dropped_and_the_honest_nodes_stay_synced(self):
        a, b = self.add_node(), self.add_node()
        rpc_a = self.start(a)
        wallet = MiniWallet(rpc_a)
        rpc_a.call("generatetoaddress", 3, wallet.address)
        rpc_b = self.start(b, [f"-connect=127.0.0.1:{a.p2p_port}"])
        self.wait_same_tip([rpc_a, rpc_b])

        # Valid headers and blocks from a node that is not connected: altered copies are the bad input.
        c = self.add_node()
        rpc_c = self.start(c, ["-connect=0"])
        for h in range(1, 4):
            block = rpc_a.call("getblock", rpc_a.call("getblockhash", h), 0)
            self.assertIsNone(rpc_c.call("submitblock", block))
        spare = [bytes.fromhex(MiniWallet(rpc_c).build_block()[0]["hex"])]
        header = spare[0][:header_length(spare[0])]

        cases = [
            ("oversized", msg_headers([header] * (MAX_HEADERS + 1)), "headers message size = 2001"),
            ("legacy", msg_headers([bytes(header[:3]) + bytes([header[3] & 0x7f]) + header[4:80]]),
             "bad-header-version"),
            ("broken link", msg_headers([header, header]), "non-continuous headers sequence"),
        ]
        cases.append(("broken nonce", msg_headers([self.broken_nonce(rpc_c, header)]),
                      "header with invalid proof of work"))
        header_only, txs = parse_block(spare[0])
        body = spare[0][len(header_only) + 1:]  # one transaction: its count is one byte
        # A second copy of the coinbase: the block no longer matches its merkle root.
        mutated = header_only + bytes([len(txs) + 1]) + body + body
        cases.append(("mutated block", msg_block(mutated), "mutated block"))

        for name, message, reason in cases:
            with self.subTest(name):
                peer = self.connect_peer(a)
                peer.send(message)
                self.expect_dropped(peer)
                peer.sock.close()
                a.wait_for_log(f": {reason}\n", timeout=60)
        # The honest nodes still serve and stay synced.
        rpc_a.call("generatetoaddress", 1, wallet.address)
        self.wait_same_tip([rpc_a, rpc_b])

    def sync_with_ping(self, peer, nonce):
        """Returns once the node has handled everything the peer sent before: it answers messages in order."""
        peer.send(msg_ping(nonce))
        while True:
            msg_type, payload = peer.recv_message()
            if msg_type == "pong" and struct.unpack("<Q", payload)[0] == nonce:
                return

    def test_unrequested_blocks_are_stored_only_under_accept_block_rules(self):
        a = self.add_node()
        rpc_a = self.start(a)
        wallet = MiniWallet(rpc_a)
        rpc_a.call("generatetoaddress", 4, wallet.address, -1, "blake2b")

        # C is not connected: it builds the valid blocks that the test peer then sends to A unasked.
        c = self.add_node()
        rpc_c = self.start(c, ["-connect=0"])
        # Another key than A's wallet: C's blocks differ from A's even when mined on the same parent in the same second.
        wallet_c = MiniWallet(rpc_c, secret=2)

        def copy_to_c(heights):
            for h in heights:
                block = rpc_a.call("getblock", rpc_a.call("getblockhash", h), 0)
                self.assertIsNone(rpc_c.call("submitblock", block))

        copy_to_c(range(1, 3))
        # On A's block 2: height 3, below A's tip at 4, so less work than the tip.
        low_work_reply = wallet_c.build_block()[0]
        low_work = bytes.fromhex(low_work_reply["hex"])
        copy_to_c(range(3, 5))
        extending_reply = wallet_c.build_block()[0]
        extending = bytes.fromhex(extending_reply["hex"])
        self.assertIsNone(rpc_c.call("submitblock", extending_reply["hex"]))
        # 290 blocks on top: once A knows their headers, the top two lie 289 and 290 blocks past its tip of 5, the
        # one at 288 past it is the farthest that may be stored.
        far = rpc_c.call("generatetoaddress", 290, wallet_c.address, -1, "blake2b")
        far_blocks = [bytes.fromhex(rpc_c.call("getblock", h, 0)) for h in far]

        def stored(block_hash_hex):
            try:
                rpc_a.call("getblock", block_hash_hex, 0)
                return True
            except RPCError as e:
                self.assertEqual(e.error["message"], "Block not available (not fully downloaded)")
                return False

        peer = self.connect_peer(a)
        nonce = 1

        peer.send(msg_block(extending))
        self.sync_with_ping(peer, nonce)
        self.assertEqual(rpc_a.call("getbestblockhash"), extending_reply["hash"])

        nonce += 1
        peer.send(msg_block(low_work))
        self.sync_with_ping(peer, nonce)
        # Its header is indexed (it passed the header checks), its data is not.
        self.assertEqual(rpc_a.call("getblockheader", low_work_reply["hash"])["height"], 3)
        self.assertFalse(stored(low_work_reply["hash"]))
        self.assertEqual(rpc_a.call("getbestblockhash"), extending_reply["hash"])

        # The headers of the far chain, then three of its blocks that were never requested: A asks this peer for
        # the first blocks after its tip only.
        nonce += 1
        peer.send(msg_headers([b[:header_length(b)] for b in far_blocks]))
        self.sync_with_ping(peer, nonce)
        self.assertEqual(rpc_a.call("getblockheader", far[-1])["height"], 295)
        for index, expect_stored in ((287, True), (288, False), (289, False)):
            with self.subTest(ahead=index + 1):
                nonce += 1
                peer.send(msg_block(far_blocks[index]))
                self.sync_with_ping(peer, nonce)
                self.assertEqual(stored(far[index]), expect_stored)
        self.assertEqual(rpc_a.call("getbestblockhash"), extending_reply["hash"])

        # The node keeps serving: the rest of the chain reaches it and it connects up to the far tip.
        for block in far_blocks:
            nonce += 1
            peer.send(msg_block(block))
        self.sync_with_ping(peer, nonce + 1)
        wait_until(lambda: rpc_a.call("getbestblockhash") == far[-1], timeout=120)
        peer.sock.close()


if __name__ == "__main__":
    main()
