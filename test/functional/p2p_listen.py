#!/usr/bin/env python3
"""Listening and inbound admission in a running node: it binds the "-bind" address and says so, a second node on the
same address fails to start with the bind error, the test peer completes the encrypted handshake and gets "pong" for
"ping", hostile openings are dropped with the node's reasons, and a client that sends one byte and stalls holds up
neither other peers nor RPC."""

import socket
import struct
import time

from framework.p2p import REGTEST_MAGIC, connect_peer, msg_ping, msg_version, V2Peer
from framework.rpc import node_rpc
from framework.test_framework import OrrindelTestCase, main

# The first 16 bytes of a plaintext version message on regtest: the network magic and the padded command.
V1_VERSION_PREFIX = REGTEST_MAGIC + b"version" + bytes(5)


def closed_by_peer(sock, timeout=30.0):
    """True when the other end closes the connection (reset included) within timeout seconds; bytes are read and
    dropped meanwhile."""
    sock.settimeout(timeout)
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            if not sock.recv(4096):
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False
    return False


class ListenTest(OrrindelTestCase):
    def start_listening_node(self):
        node = self.add_node()
        self.port = node.p2p_port
        node.start(["-listen=1", f"-bind=127.0.0.1:{self.port}", "-debug=net"])
        node.wait_started()
        rpc = node_rpc(node)
        self.addCleanup(rpc.close)
        return node, rpc

    def test_bind_and_a_second_node_on_the_same_address(self):
        node, _ = self.start_listening_node()
        self.assertIn(f"Bound to 127.0.0.1:{self.port}", node.read_debug_log())
        other = self.add_node()
        status, _, err = other.run_once(["-listen=1", f"-bind=127.0.0.1:{self.port}"])
        self.assertEqual(status, 1)
        self.assertIn(f"Error: Unable to bind to 127.0.0.1:{self.port} on this computer. Orrindel is probably already "
                      "running.\n", err)
        self.assertIn("Error: Failed to listen on any port. Use -listen=0 if you want this.\n", err)

    def test_the_framework_node_listens_on_loopback_only(self):
        node = self.add_node()
        node.start()
        node.wait_started()
        log = node.read_debug_log()
        self.assertIn(f"Bound to 127.0.0.1:{node.p2p_port}\n", log)
        self.assertEqual(log.count("Bound to "), 1)
        peer = connect_peer(node)
        peer.sock.close()
        self.assertEqual(node.stop(), 0)

    def test_handshake_then_pong_for_ping(self):
        node, _ = self.start_listening_node()
        peer = connect_peer(node)
        self.assertEqual([t for t, _ in peer.handshake_messages][0], "version")
        node.wait_for_log("New inbound v3 peer connected")
        peer.send(msg_ping(0x0123456789abcdef))
        self.assertEqual(peer.recv_until("pong"), struct.pack("<Q", 0x0123456789abcdef))
        node.wait_for_log(f"connection from 127.0.0.1:{peer.sock.getsockname()[1]} accepted")
        peer.sock.close()

    def test_hostile_openings_are_dropped_with_their_reasons(self):
        node, rpc = self.start_listening_node()
        # A plaintext version header: refused once its 16-byte prefix is in.
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as sock:
            sock.sendall(V1_VERSION_PREFIX)
            self.assertTrue(closed_by_peer(sock))
        node.wait_for_log("V1 transport is not offered, peer=")

        # An obsolete version after a sound encrypted handshake.
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as sock:
            peer = V2Peer(sock, initiating=True)
            peer.handshake()
            peer.send(msg_version(version=31799))
            self.assertTrue(closed_by_peer(sock))
        node.wait_for_log("peer using obsolete version 31799, disconnecting peer=")

        # A message before the version: ignored, the handshake then goes on.
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as sock:
            peer = V2Peer(sock, initiating=True)
            peer.handshake()
            peer.send(msg_ping(7))
            node.wait_for_log("non-version message before version handshake. Message \"ping\" from peer=")
            peer.send(msg_version())
            self.assertEqual(peer.recv_message()[0], "version")
        rpc.call("uptime")  # still serving

    def test_a_stalled_client_holds_up_no_one(self):
        node, rpc = self.start_listening_node()
        stalled = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        self.addCleanup(stalled.close)
        # The first byte of a plaintext header, then nothing: the node waits for the rest of the prefix.
        stalled.sendall(V1_VERSION_PREFIX[:1])
        node.wait_for_log(f"connection from 127.0.0.1:{stalled.getsockname()[1]} accepted")
        started = time.monotonic()
        peer = connect_peer(node, timeout=10)
        peer.send(msg_ping(42))
        self.assertEqual(peer.recv_until("pong"), struct.pack("<Q", 42))
        self.assertLess(time.monotonic() - started, 10)
        for _ in range(3):
            rpc.call("uptime")
        # The stalled connection is still open: nothing was decided about it, and nothing waited for it.
        stalled.settimeout(0.5)
        with self.assertRaises(socket.timeout):
            stalled.recv(1)
        peer.sock.close()


if __name__ == "__main__":
    main()
