#!/usr/bin/env python3
"""The network commands between two daemons on 127.0.0.1: a connection tried once by "addnode" shows on both sides
in "getpeerinfo" and "getconnectioncount", a message queued by "sendmsgtopeer" reaches the peer, the added-node
list and its refusals, an inbound "onetry" refused before any connection work, "addconnection", a ban that
disconnects the peer, and "setnetworkactive" false dropping the peers."""

import re

from framework.rpc import node_rpc
from framework.test_framework import OrrindelTestCase, main
from framework.util import wait_until

SERVICE_NAMES = {0: "NETWORK", 2: "BLOOM", 3: "WITNESS", 6: "COMPACT_FILTERS", 10: "NETWORK_LIMITED", 11: "P2P_V2",
                 12: "UTREEXO", 13: "UTREEXO_ARCHIVE", 14: "P2P_V3", 24: "UTREEXO_TMP?", 26: "REPLACE_BY_FEE?",
                 27: "REDUCED_DATA?", 28: "BLAKE2B?", 29: "MALICIOUS?"}


class NetPeersTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.target = self.add_node(["-debug=net"])
        self.target.start()
        self.target.wait_started()
        self.target_rpc = node_rpc(self.target)
        self.addCleanup(self.target_rpc.close)
        self.opener = self.add_node(["-listen=0", "-debug=net"])
        self.opener.start()
        self.opener.wait_started()
        self.rpc = node_rpc(self.opener)
        self.addCleanup(self.rpc.close)
        self.dest = f"127.0.0.1:{self.target.p2p_port}"

    def connect_once(self):
        self.assertIsNone(self.rpc.call("addnode", self.dest, "onetry"))
        wait_until(lambda: self.handshaken(self.rpc) and self.handshaken(self.target_rpc), timeout=60,
                   what="the v3 handshake on both sides")

    @staticmethod
    def handshaken(rpc):
        peers = rpc.call("getpeerinfo")
        return len(peers) == 1 and peers[0]["transport_protocol_type"] == "v3" and peers[0]["version"] != 0

    def test_onetry_peer_on_both_sides(self):
        self.connect_once()
        for rpc, conn_type in ((self.rpc, "manual"), (self.target_rpc, "inbound")):
            self.assertEqual(rpc.call("getconnectioncount"), 1)
            peer = rpc.call("getpeerinfo")[0]
            self.assertEqual(len(peer), len(set(peer)))
            self.assertEqual(peer["connection_type"], conn_type)
            self.assertRegex(peer["session_id"], r"^[0-9a-f]{64}$")
            self.assertRegex(peer["services"], r"^[0-9a-f]{16}$")
            bits = [bit for bit in range(64) if int(peer["services"], 16) >> bit & 1]
            self.assertEqual(peer["servicesnames"], [SERVICE_NAMES.get(bit, f"UNKNOWN[2^{bit}]") for bit in bits])
            self.assertIn("version", peer["bytesrecv_per_msg"])
            self.assertNotIn(0, peer["bytesrecv_per_msg"].values())
        names = self.rpc.call("getnetworkinfo")["localservicesnames"]
        self.assertIn("P2P_V3", names)
        self.assertNotIn("P2P_V2", names)
        # A onetry connection does not enter the added-node list.
        self.assertEqual(self.rpc.call("getaddednodeinfo"), [])

        # A "ping" body queued on one side is counted on the other.
        peer_id = self.rpc.call("getpeerinfo")[0]["id"]
        before = self.target_rpc.call("getpeerinfo")[0]["bytesrecv_per_msg"].get("ping", 0)
        self.assertEqual(self.rpc.call("sendmsgtopeer", peer_id, "ping", "00" * 8), {})
        wait_until(lambda: self.target_rpc.call("getpeerinfo")[0]["bytesrecv_per_msg"].get("ping", 0) > before,
                   timeout=30, what="the ping at the peer")

        # Switching the network off drops the peers and reports false.
        self.assertFalse(self.rpc.call("setnetworkactive", False))
        wait_until(lambda: self.rpc.call("getconnectioncount") == 0, timeout=30, what="the peers dropped")
        self.assertTrue(self.rpc.call("setnetworkactive", True))

    def test_added_nodes_and_refusals(self):
        rpc = self.rpc
        help_text = rpc.call("help", "addnode")
        manual_only = 'connection_type != manual is only supported for the "onetry" command for now'
        for params, error in [
            ((self.dest, "add", False), (-8, "Error: v1 transport is not offered")),
            ((self.dest, "remove", False), (-8, "Error: v1 transport is not offered")),
            ((self.dest, "add", True, "feeler"), (-8, manual_only)),
            ((self.dest, "onetry", True, "Manual"), (-8, "Unknown connection type Manual")),
            ((self.dest, "onetry", "inbound"), (-8, "Error: cannot open an inbound connection")),
            ((self.dest, "onetry", True, "inbound"), (-8, "Error: cannot open an inbound connection")),
            ((self.dest, "remove", "manual"), (-1, help_text)),
            ((self.dest, "remove", True, "manual"), (-1, help_text)),
            ((self.dest, "Add"), (-1, help_text)),
            ((self.dest, "remove"), (-24, "Error: Node could not be removed. It has not been added previously.")),
        ]:
            self.assert_rpc_error(*error, "addnode", *params)
        self.assertEqual(rpc.call("getconnectioncount"), 0)  # the inbound onetry reached no connection code
        self.assert_rpc_error(-24, "Error: Node has not been added.", "getaddednodeinfo", self.dest)

        self.assertIsNone(rpc.call("addnode", self.dest, "add"))
        self.assert_rpc_error(-23, "Error: Node already added", "addnode", self.dest, "add")
        wait_until(lambda: rpc.call("getaddednodeinfo", self.dest)[0]["connected"], timeout=60,
                   what="the added node connected")
        info = rpc.call("getaddednodeinfo", self.dest)
        self.assertEqual(info, [{"addednode": self.dest, "connected": True,
                                 "addresses": [{"address": self.dest, "connected": "outbound"}]}])
        self.assertIsNone(rpc.call("addnode", self.dest, "remove"))
        self.assertEqual(rpc.call("getaddednodeinfo"), [])

    def test_disconnect_ban_and_addconnection(self):
        self.connect_once()
        peer_id = self.rpc.call("getpeerinfo")[0]["id"]
        self.assertIsNone(self.rpc.call("disconnectnode", "", peer_id))
        wait_until(lambda: self.rpc.call("getconnectioncount") == 0, timeout=30, what="the disconnection")
        wait_until(lambda: self.target_rpc.call("getconnectioncount") == 0, timeout=30, what="the peer gone")

        self.connect_once()
        # The target bans the opener's address: the peer is disconnected.
        self.assertIsNone(self.target_rpc.call("setban", "127.0.0.1", "add"))
        wait_until(lambda: self.target_rpc.call("getconnectioncount") == 0, timeout=30, what="the banned peer gone")
        self.assertEqual(self.target_rpc.call("getblockcount"), 0)

        # The type is trimmed; the reply names the address as given.
        reply = self.rpc.call("addconnection", self.dest, " feeler\n", True)
        self.assertEqual(reply, {"address": self.dest, "connection_type": "feeler"})
        help_text = self.rpc.call("help", "addconnection")
        self.assert_rpc_error(-8, help_text, "addconnection", self.dest, "manual", True)
        self.assert_rpc_error(-8, "Error: v1 transport is not offered", "addconnection", self.dest, "feeler", False)

    def test_addconnection_when_full(self):
        node = self.add_node(["-listen=0", "-maxconnections=0"])
        node.start()
        node.wait_started()
        rpc = node_rpc(node)
        self.addCleanup(rpc.close)
        for conn_type in ("outbound-full-relay", "block-relay-only", "addr-fetch", "feeler"):
            self.assert_rpc_error(-34, "Error: Already at capacity for specified connection type.", "addconnection",
                                  self.dest, conn_type, True, rpc=rpc)


if __name__ == "__main__":
    main()
