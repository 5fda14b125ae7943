#!/usr/bin/env python3
"""Outbound connections on 127.0.0.1: -connect reaches a listening test peer and tries again once it left; between
two daemons -connect and -addnode open a manual connection over the encrypted transport, the link survives ping
rounds, and -capturemessages writes the sent messages (or, with a capture directory that cannot be made, logs one
error and goes on)."""

import os
import socket
import time

from framework.p2p import V2Peer, msg_verack, msg_version
from framework.rpc import node_rpc
from framework.test_framework import OrrindelTestCase, main

# NODE_NETWORK, the witness service, P2P_V3 and NODE_BLAKE2B: what a current full node announces.
FULL_NODE_SERVICES = 1 | 8 | (1 << 14) | (1 << 28)


class OutboundTest(OrrindelTestCase):
    def start_listener(self):
        node = self.add_node(["-listen=1", "-debug=net"])
        node.start([f"-bind=127.0.0.1:{node.p2p_port}"])
        node.wait_started()
        return node

    def rpc_of(self, node):
        rpc = node_rpc(node)
        self.addCleanup(rpc.close)
        return rpc

    def test_connect_reaches_a_test_peer_and_retries_after_it_left(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(4)
            listener.settimeout(60)
            port = listener.getsockname()[1]
            node = self.add_node([f"-connect=127.0.0.1:{port}", "-listen=0", "-debug=net"])
            node.start()
            conn, _ = listener.accept()
            with conn:
                conn.settimeout(60)
                peer = V2Peer(conn, initiating=False)
                peer.handshake()
                self.assertEqual(peer.recv_message()[0], "version")
                peer.send(msg_version(services=FULL_NODE_SERVICES))
                peer.send(msg_verack())
                node.wait_for_log("New manual v3 peer connected: version: 70016, blocks=0, peer=0")
            log = node.read_debug_log()
            self.assertIn(f"trying v3 connection 127.0.0.1:{port} lastseen=0.0hrs", log)
            self.assertIn("DNS seeding disabled", log)
            # The peer closed the connection: the -connect destination is tried again.
            since = len(log)
            again, _ = listener.accept()
            again.close()
            node.wait_for_log(f"trying v3 connection 127.0.0.1:{port}", since=since)

    def test_connect_opens_a_manual_v3_connection_that_survives_pings(self):
        a = self.start_listener()
        b = self.start_connected_node(a, "connect", ["-capturemessages"])
        port = a.p2p_port
        b_log = b.read_debug_log()
        self.assertIn(f"trying v3 connection 127.0.0.1:{port}", b_log)
        self.assertIn("New manual v3 peer connected: version: 70016, blocks=0, peer=0", b_log)
        a_log = a.read_debug_log()
        self.assertRegex(a_log, r"connection from \S+ accepted")
        self.assertIn("New inbound v3 peer connected", a_log)
        # -connect leaves no room for automatic connections: no seeds are consulted.
        self.assertNotIn("Loading addresses from DNS seed", b_log)
        self.assertIn("DNS seeding disabled", b_log)

        # Two ping intervals pass on both nodes; the link stays up and pings are answered.
        a_rpc, b_rpc = self.rpc_of(a), self.rpc_of(b)
        start = int(time.time())
        for step in (1, 2):
            since_a, since_b = len(a.read_debug_log()), len(b.read_debug_log())
            mock = start + step * 130
            a_rpc.call("setmocktime", mock)
            b_rpc.call("setmocktime", mock)
            b.wait_for_log("sending ping (8 bytes) peer=0", since=since_b)
            a.wait_for_log("sending pong (8 bytes) peer=0", since=since_a)
        for log in (a.read_debug_log(), b.read_debug_log()):
            self.assertNotIn("disconnecting peer=0", log)
        self.assertEqual(b.read_debug_log().count("New manual v3 peer connected"), 1)

        # Every sent message went to the peer's capture file, the version message first.
        sent = os.path.join(b.chain_dir, "message_capture", f"127.0.0.1_{port}", "msgs_sent.dat")
        with open(sent, "rb") as f:
            data = f.read()
        self.assertGreater(len(data), 24)
        self.assertEqual(data[8:20], b"version".ljust(12, b"\0"))
        self.assertLessEqual(24 + int.from_bytes(data[20:24], "little"), len(data))

    def test_addnode_connects_too(self):
        a = self.start_listener()
        b = self.start_connected_node(a, "addnode")
        self.assertIn(f"trying v3 connection 127.0.0.1:{a.p2p_port}", b.read_debug_log())

    def test_capture_directory_that_cannot_be_made(self):
        a = self.start_listener()
        datadir = os.path.join(self.tmpdir, "blocked")
        os.makedirs(os.path.join(datadir, "regtest"))
        with open(os.path.join(datadir, "regtest", "message_capture"), "w") as f:
            f.write("not a directory")
        b = self.start_connected_node(a, "connect", ["-capturemessages"], datadir=datadir)
        b.wait_for_log("Message capture failed, capture switched off")
        self.assertEqual(b.read_debug_log().count("Message capture failed"), 1)
        # The node goes on serving.
        self.assertIsInstance(self.rpc_of(b).call("getblockcount"), int)


if __name__ == "__main__":
    main()
