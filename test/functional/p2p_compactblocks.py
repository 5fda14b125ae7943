#!/usr/bin/env python3
"""Compact blocks and filter requests from the test peer: a compact block whose prefilled index points past its
transactions, a "blocktxn" with one transaction too many, and a compact block whose header's nonce breaks its proof
of work each cost the peer its connection with the node's reason, while the node goes on serving; a "getcfilters"
of type 0 to a node that offers no filters disconnects the peer. The valid headers come from generateblock (not
submitted) on a second, unconnected node that holds the same chain."""

import os
import re
import struct

from framework.p2p import closed_by_peer, compact_size, connect_peer
from framework.rpc import node_rpc
from framework.test_framework import OrrindelTestCase, main
from framework.util import wait_until
from framework.wallet import MiniWallet, read_compact_size


class CompactBlocksTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.node, self.rpc = self.start_node_with_rpc(["-debug=net", "-debug=cmpctblock"])
        self.builder = self.add_node()
        self.builder.start(["-listen=0"])
        self.builder.wait_started()
        self.builder_rpc = node_rpc(self.builder)
        self.addCleanup(self.builder_rpc.close)
        # A recent tip on both nodes, so that the node reconstructs compact blocks on it.
        block_hash = MiniWallet(self.rpc).mine(1)[0]
        self.assertIsNone(self.builder_rpc.call("submitblock", self.rpc.call("getblock", block_hash, 0)))
        self.base_height = self.rpc.call("getblockcount")
        self.seed = 10

    def next_block(self):
        """A solved block on the common tip that neither node stores: (header, transactions)."""
        self.seed += 1
        _, header, txs = MiniWallet(self.builder_rpc, secret=self.seed).build_block()
        return header, txs

    @staticmethod
    def compact(header, txs, prefilled_index=0, fake_short_ids=0):
        """A "cmpctblock" payload with the coinbase prefilled at prefilled_index and short ids that match nothing."""
        payload = header + os.urandom(8) + compact_size(fake_short_ids)
        payload += b"".join(bytes([0xee, 0xee, 0xee, 0xee, 0xee, i]) for i in range(fake_short_ids))
        payload += compact_size(1) + compact_size(prefilled_index) + txs[0].serialize(with_witness=True)
        return payload

    def assert_punished(self, peer, reason, header, txs):
        self.node.wait_for_log(f": {reason}\n")
        self.assertRegex(self.node.read_debug_log(), rf"Misbehaving: peer=\d+: {re.escape(reason)}\n")
        self.assertTrue(closed_by_peer(peer.sock))
        peer.sock.close()
        self.assert_still_relaying(header, txs)

    def assert_still_relaying(self, header, txs):
        """A new peer's sound compact block of the same block is rebuilt and extends the chain by one. (A broken
        nonce that still met the target was a valid sibling, connected already: then the height is reached too.)"""
        peer = connect_peer(self.node)
        peer.send_message("cmpctblock", self.compact(header, txs))
        wait_until(lambda: self.rpc.call("getblockcount") == self.base_height + 1, timeout=30,
                   what="the block connected")
        self.assertFalse(closed_by_peer(peer.sock, timeout=1))
        peer.sock.close()

    def assert_still_serving(self):
        self.assertGreaterEqual(self.rpc.call("getblockcount"), 1)
        peer = connect_peer(self.node)
        peer.sock.close()

    def test_prefilled_index_past_the_end_is_an_invalid_compact_block(self):
        header, txs = self.next_block()
        peer = connect_peer(self.node)
        peer.send_message("cmpctblock", self.compact(header, txs, prefilled_index=1))
        self.assert_punished(peer, "invalid compact block", header, txs)

    def test_one_transaction_too_many_in_blocktxn(self):
        header, txs = self.next_block()
        peer = connect_peer(self.node)
        peer.send_message("cmpctblock", self.compact(header, txs, fake_short_ids=1))
        while True:
            msg_type, payload = peer.recv_message()
            if msg_type == "getblocktxn":
                break
        block_hash = payload[:32]
        count, pos = read_compact_size(payload, 32)
        self.assertEqual((count, payload[pos:]), (1, b"\x01"))
        coinbase = txs[0].serialize(with_witness=True)
        peer.send_message("blocktxn", block_hash + compact_size(2) + coinbase + coinbase)
        self.assert_punished(peer, "invalid compact block/non-matching block transactions", header, txs)

    def test_broken_nonce_is_a_header_with_invalid_proof_of_work(self):
        header, txs = self.next_block()
        # Regtest targets are easy: a changed nonce may still meet one. Try nonces until the node reports a failure.
        for step in range(1, 40):
            broken = bytearray(header)
            struct.pack_into("<I", broken, 76, (struct.unpack_from("<I", header, 76)[0] + step) & 0xFFFFFFFF)
            since = len(self.node.read_debug_log())
            peer = connect_peer(self.node)
            peer.send_message("cmpctblock", self.compact(bytes(broken), txs))
            closed = closed_by_peer(peer.sock, timeout=5)
            peer.sock.close()
            if closed:
                self.assertIn(": header with invalid proof of work\n", self.node.read_debug_log()[since:])
                self.assert_still_relaying(header, txs)
                return
        self.fail("no broken nonce among 39")

    def test_getcfilters_of_type_0_without_filters_disconnects(self):
        peer = connect_peer(self.node)
        genesis = bytes.fromhex(self.rpc.call("getblockhash", 0))[::-1]
        peer.send_message("getcfilters", bytes([0]) + struct.pack("<I", 0) + genesis)
        self.node.wait_for_log("peer requested unsupported block filter type: 0, disconnecting peer=")
        self.assertTrue(closed_by_peer(peer.sock))
        peer.sock.close()
        self.assert_still_serving()


if __name__ == "__main__":
    main()
