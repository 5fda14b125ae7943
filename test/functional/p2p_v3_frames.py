#!/usr/bin/env python3
"""The size limits of V3 frames from a peer: a frame of 16,777,215 bytes (the most a frame may hold) is read whole and
its contents handled (a decoy skipped, a message judged by its type's limit), a length field that says 16,777,216
ends the connection at once, and a message whose first frame declares more than its type may carry is refused at
that frame. The node keeps serving the other peers and RPC."""

import struct

from framework.p2p import (MAX_CONTENTS_LEN, closed_by_peer, connect_peer, encode_message_type, msg_ping)
from framework.test_framework import OrrindelTestCase, main


class V3FrameLimitTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.node, self.rpc = self.start_node_with_rpc(["-debug=net"])

    def connect(self, timeout=30.0):
        peer = connect_peer(self.node, timeout=timeout)
        self.addCleanup(peer.sock.close)
        # The newest peer is this one.
        peer.id = max(info["id"] for info in self.rpc.call("getpeerinfo"))
        return peer

    def assert_pong(self, peer, nonce):
        peer.send(msg_ping(nonce))
        self.assertEqual(peer.recv_until("pong"), struct.pack("<Q", nonce))

    def test_the_largest_frame_is_read_and_a_longer_one_ends_the_connection(self):
        self.assertEqual(MAX_CONTENTS_LEN, 16_777_215)
        # Encrypting 16 MiB takes the test peer a while; the node waits for the rest of a frame without a deadline.
        peer = self.connect(timeout=300)
        # A decoy frame: read whole and skipped, and the message after it is answered.
        peer.send_raw(peer.cipher.encrypt_v3(bytes(MAX_CONTENTS_LEN), ignore=True))
        self.assert_pong(peer, 0x0102030405060708)
        self.assertNotIn("frame too large", self.node.read_debug_log())

        other = self.connect()
        other.send_raw(other.cipher.encrypt_length_v3(MAX_CONTENTS_LEN + 1))
        self.assertTrue(closed_by_peer(other.sock))
        self.node.wait_for_log(f"V3 transport error: frame too large (16777216 bytes), peer={other.id}\n")
        # The first peer is still served, and so is RPC.
        self.assert_pong(peer, 9)
        self.assertEqual(self.rpc.call("getconnectioncount"), 1)

    def test_a_message_over_its_types_limit_is_refused_at_its_first_frame(self):
        peer = self.connect()
        # A "tx" may carry 4,000,000 bytes; this first frame announces one byte more and carries only a little.
        first = encode_message_type("tx") + struct.pack("<Q", 4_000_001) + bytes(100)
        peer.send_raw(peer.cipher.encrypt_v3(first, more=True))
        self.assertTrue(closed_by_peer(peer.sock))
        self.node.wait_for_log(f"V3 transport error: tx total_payload too large (4000001), peer={peer.id}\n")

        # A first frame of the largest size is read whole, and then its message is judged by the same rule.
        peer = self.connect(timeout=300)
        total = MAX_CONTENTS_LEN - 9  # after the short type id and the total
        first = encode_message_type("tx") + struct.pack("<Q", total)
        peer.send_raw(peer.cipher.encrypt_v3(first + bytes(total)))
        self.assertTrue(closed_by_peer(peer.sock))
        self.node.wait_for_log(f"V3 transport error: tx total_payload too large ({total}), peer={peer.id}\n")
        self.assertNotIn("frame too large", self.node.read_debug_log())
        self.assert_pong(self.connect(), 3)


if __name__ == "__main__":
    main()
