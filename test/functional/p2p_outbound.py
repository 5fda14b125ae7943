#!/usr/bin/env python3
"""Outbound connections of a daemon on 127.0.0.1: -connect opens a manual connection over the encrypted transport to
a listening test peer and tries the destination again once the peer left."""

import socket

from framework.p2p import V2Peer, msg_verack, msg_version
from framework.test_framework import OrrindelTestCase, main

# NODE_NETWORK, the witness service, P2P_V3 and NODE_BLAKE2B: what a current full node announces.
FULL_NODE_SERVICES = 1 | 8 | (1 << 14) | (1 << 28)


class OutboundTest(OrrindelTestCase):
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


if __name__ == "__main__":
    main()
