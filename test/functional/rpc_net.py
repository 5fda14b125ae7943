#!/usr/bin/env python3
"""The network commands end to end on one node: the help listing of the network table, the network status and
the switch, the ban list as one table (kept across a restart in the ban list file, expired after its time), the
address manager commands and the refusals of the peer commands without a peer."""

import json
import os
import time

from framework.rpc import node_rpc
from framework.test_framework import OrrindelTestCase, main
from framework.util import wait_until

NETWORK_HELP_LINES = sorted([
    "addnode \"node\" \"command\" ( v2transport \"connection_type\" )",
    "getaddednodeinfo ( \"node\" )", "clearbanned", "disconnectnode ( \"address\" nodeid )", "getaddrmaninfo", "getconnectioncount",
    "getnettotals", "getnetworkinfo", "getnodeaddresses ( count \"network\" )", "getpeerinfo", "listbanned",
    "ping", "setban \"subnet\" \"command\" ( bantime absolute )", "setnetworkactive state",
])
UNBAN_FAILED = "Error: Unban failed. Requested address/subnet was not previously manually banned."


class NetRPCTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.node, self.rpc = self.start_node_with_rpc()

    def restart(self):
        self.rpc.call("stop")
        self.node.stop()
        since = len(self.node.read_debug_log())
        self.node.start()
        self.node.wait_started(since=since)
        self.rpc.close()
        self.rpc = node_rpc(self.node)
        self.addCleanup(self.rpc.close)

    def test_help_listing_and_status(self):
        listing = self.rpc.call("help")
        section = listing.split("== Network ==\n")[1].split("\n\n")[0].split("\n")
        self.assertEqual(section, NETWORK_HELP_LINES)
        for hidden in ("addconnection", "addpeeraddress", "sendmsgtopeer", "getrawaddrman"):
            self.assertNotIn(hidden, listing)
            self.assertTrue(self.rpc.call("help", hidden).startswith(hidden))

        info = self.rpc.call("getnetworkinfo")
        self.assertEqual(list(info), ["version", "subversion", "protocolversion", "localservices",
                                      "localservicesnames", "localrelay", "timeoffset", "networkactive",
                                      "connections", "connections_in", "connections_out", "networks", "relayfee",
                                      "incrementalfee", "localaddresses", "warnings"])
        self.assertEqual((info["version"], info["protocolversion"]), (290601, 70016))
        services = int(info["localservices"], 16)
        self.assertEqual(len(info["localservices"]), 16)
        self.assertTrue(services & (1 << 14))
        self.assertFalse(services & (1 << 11))
        self.assertIn("P2P_V3", info["localservicesnames"])
        self.assertNotIn("P2P_V2", info["localservicesnames"])
        self.assertEqual([n["name"] for n in info["networks"]], ["ipv4", "ipv6", "onion", "i2p", "cjdns"])
        self.assertEqual((info["connections"], info["timeoffset"], info["warnings"]), (0, 0, []))
        self.assertEqual(self.rpc.call("getconnectioncount"), 0)
        self.assertEqual(self.rpc.call("getpeerinfo"), [])
        self.assertIsNone(self.rpc.call("ping"))

        totals = self.rpc.call("getnettotals")
        self.assertLessEqual(abs(totals["timemillis"] - time.time() * 1000), 60_000)
        self.assertEqual(totals["uploadtarget"]["timeframe"], 86400)

        self.assertFalse(self.rpc.call("setnetworkactive", False))
        self.assertFalse(self.rpc.call("getnetworkinfo")["networkactive"])
        self.assertTrue(self.rpc.call("setnetworkactive", True))

        self.assert_rpc_error(-32602, "Only one of address and nodeid should be provided.", "disconnectnode")
        self.assert_rpc_error(-29, "Node not found in connected nodes", "disconnectnode", "", 5)
        self.assert_rpc_error(-8, "Invalid subnet", "disconnectnode", "1.2.3.4/99")
        self.assert_rpc_error(-1, "Error: Could not send message to peer", "sendmsgtopeer", 0, "ping", "")
        self.assert_rpc_error(-8, "Error: msg_type too long, max length is 12", "sendmsgtopeer", 0, "a" * 13, "")
        for size in (-1, 64000001):
            self.assert_rpc_error(-8, "Error: msg_size out of range", "sendmsgtopeer", 0, "ping", "", size)

    def test_ban_list(self):
        rpc = self.rpc
        rpc.call("setban", "192.168.0.6", "add")
        bans = rpc.call("listbanned")
        self.assertEqual([(b["address"], b["ban_duration"]) for b in bans], [("192.168.0.6/32", 86400)])
        self.assert_rpc_error(-23, "Error: IP/Subnet already banned", "setban", "192.168.0.6", "add")
        rpc.call("setban", "10.0.0.0/24", "add", 3600)
        self.assert_rpc_error(-23, "Error: IP/Subnet already banned", "setban", "10.0.0.7", "add")
        rpc.call("setban", "10.0.0.7/32", "add")
        self.assert_rpc_error(-30, UNBAN_FAILED, "setban", "10.0.0.8", "remove")
        self.assert_rpc_error(-30, "Error: Invalid IP/Subnet", "setban", "localhost", "add")
        for absolute in (3600, 0):
            self.assert_rpc_error(-8, "Error: Absolute timestamp is in the past", "setban", "10.9.9.9", "add",
                                  absolute, True)
        help_text = rpc.call("help", "setban")
        self.assert_rpc_error(-1, help_text, "setban", "192.168.0.6", "ADD")
        # A ban end beyond the expiry clock is refused and leaves the list as it was ("time_remaining" counts down
        # while the test runs).
        def stored_bans():
            return [{k: v for k, v in b.items() if k != "time_remaining"} for b in rpc.call("listbanned")]
        before = stored_bans()
        for bantime, absolute in ((9223372036854775807, False), (9223372036854775807, True), (9223372037, True)):
            self.assert_rpc_error(-8, "Error: Ban time out of range", "setban", "10.8.8.8", "add", bantime, absolute)
        self.assertEqual(stored_bans(), before)
        self.assertEqual([b["address"] for b in before], ["10.0.0.0/24", "10.0.0.7/32", "192.168.0.6/32"])

        # A one-second ban holds for its second and is gone at its end, on the node's clock (a loaded machine may
        # let more than a second pass between two calls).
        now = int(time.time())
        rpc.call("setmocktime", now)
        rpc.call("setban", "10.5.5.5", "add", 1)
        short = [b for b in rpc.call("listbanned") if b["address"] == "10.5.5.5/32"]
        self.assertEqual(short, [{"address": "10.5.5.5/32", "ban_created": now, "banned_until": now + 1,
                                  "ban_duration": 1, "time_remaining": 1}])
        rpc.call("setmocktime", now + 1)
        self.assertEqual([b["address"] for b in rpc.call("listbanned")], [b["address"] for b in before])
        rpc.call("setmocktime", 0)

        # The ban list file holds the bans, and the bans survive a restart.
        self.restart()
        with open(os.path.join(self.node.chain_dir, "banlist.json")) as f:
            stored = json.load(f)
        self.assertEqual([b["address"] for b in stored["banned_nets"]],
                         ["10.0.0.0/24", "10.0.0.7/32", "192.168.0.6/32"])
        self.assertEqual([b["address"] for b in self.rpc.call("listbanned")],
                         ["10.0.0.0/24", "10.0.0.7/32", "192.168.0.6/32"])
        self.rpc.call("setban", "192.168.0.6/32", "remove")
        self.assertIsNone(self.rpc.call("clearbanned"))
        self.assertEqual(self.rpc.call("listbanned"), [])

    def test_address_manager(self):
        rpc = self.rpc
        self.assertEqual(rpc.call("addpeeraddress", "1.2.3.4", 8333), {"success": True})
        self.assertEqual(rpc.call("addpeeraddress", "127.0.0.1", 8333),
                         {"error": "failed-adding-to-new", "success": False})
        self.assertEqual(rpc.call("addpeeraddress", "seed.example.org", 8333), {"success": False})
        self.assertEqual(rpc.call("addpeeraddress", "5.6.7.8", 8333, True), {"success": True})
        info = rpc.call("getaddrmaninfo")
        self.assertEqual(list(info), ["ipv4", "ipv6", "onion", "i2p", "cjdns", "all_networks"])
        self.assertEqual(info["all_networks"], {"new": 1, "tried": 1, "total": 2})
        raw = rpc.call("getrawaddrman")
        self.assertEqual(list(raw), ["new", "tried"])
        for table, max_bucket in (("new", 1023), ("tried", 255)):
            self.assertEqual(len(raw[table]), 1)
            for key, entry in raw[table].items():
                bucket, position = (int(part) for part in key.split("/"))
                self.assertLessEqual(bucket, max_bucket)
                self.assertLessEqual(position, 63)
                self.assertEqual(entry["services"], 0x10000009)
        addresses = rpc.call("getnodeaddresses", 0)
        self.assertEqual(sorted(a["address"] for a in addresses), ["1.2.3.4", "5.6.7.8"])
        self.assertEqual(rpc.call("getnodeaddresses", 0, "tor"), [])
        self.assert_rpc_error(-8, "Network not recognized: internal", "getnodeaddresses", 1, "internal")
        self.assert_rpc_error(-8, "Address count out of range", "getnodeaddresses", -1)
        # A banned address is no longer handed out.
        rpc.call("setban", "1.2.3.4", "add")
        self.assertEqual([a["address"] for a in rpc.call("getnodeaddresses", 0)], ["5.6.7.8"])
        self.assertEqual(rpc.call("getblockcount"), 0)  # the node serves on


if __name__ == "__main__":
    main()
