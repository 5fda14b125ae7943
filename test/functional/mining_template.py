#!/usr/bin/env python3
"""Block templates end to end: getblocktemplate's answer, its errors and long poll (also when a stop cuts it), proposal
mode and submission of the block it describes, getmininginfo, getnetworkhashps, the prioritisation commands and the
mining help."""

import threading
import time

from framework.rpc import RPCError, node_rpc
from framework.test_framework import OrrindelTestCase, main
from framework.util import wait_until
from framework.wallet import MiniWallet

RULES = {"rules": ["segwit", "blake2b"]}


class MiningTemplateTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.node, self.rpc = self.start_node_with_rpc()
        self.wallet = MiniWallet(self.rpc)

    def test_template_errors_info_and_help(self):
        self.assertEqual(self.rpc.call("getnetworkhashps"), 0)
        info = self.rpc.call("getmininginfo")
        self.assertNotIn("currentblockweight", info)
        self.assertLess(list(info).index("next"), len(info))
        self.assertEqual(info["warnings"], [])
        self.rpc.call("generatetoaddress", 3, self.wallet.address)
        self.assertGreater(self.rpc.call("getnetworkhashps"), 0)
        self.assert_rpc_error(-8, "Invalid nblocks. Must be a positive number or -1.", "getnetworkhashps", 0)
        self.assert_rpc_error(-8, "Block does not exist at specified height", "getnetworkhashps", 1, 4)

        gbt = self.rpc.call("getblocktemplate", RULES)
        self.assertEqual(gbt["capabilities"], ["proposal", "work_kind"])
        self.assertEqual(gbt["rules"][:6], ["csv", "!segwit", "!blake2b", "!sha256d", "!fp8gym", "!poseidon2"])
        self.assertEqual(gbt["rules"][-1], "reduced_data")
        self.assertGreaterEqual(gbt["version"], 2147483648)
        self.assertEqual((gbt["sigoplimit"], gbt["sizelimit"], gbt["weightlimit"]), (48000, 2400000, 2400000))
        self.assertEqual(gbt["noncerange"], "00000000ffffffff")
        self.assertEqual(gbt["coinbaseaux"], {})
        self.assertTrue(gbt["longpollid"].startswith(gbt["previousblockhash"]))
        self.assertEqual(gbt["work_kind"], "blake2b")
        self.assertEqual(self.rpc.call("getblocktemplate", {"rules": ["segwit", "blake2b"],
                                                            "work_kind": "sha256d"})["work_kind"], "sha256d")
        info = self.rpc.call("getmininginfo")
        self.assertIn("currentblockweight", info)
        self.assertIn("currentblocktx", info)
        self.assertNotIn("currentblocksize", info)

        self.assert_rpc_error(-8, "Support for 'blake2b' rule requires explicit client support",
                              "getblocktemplate", {"rules": ["segwit"]})
        self.assert_rpc_error(-8, "getblocktemplate must be called with the segwit rule set "
                              "(call with {\"rules\": [\"segwit\"]})", "getblocktemplate", {"rules": ["blake2b"]})
        self.assert_rpc_error(-8, "work_kind must be blake2b, sha256d, fp8gym, or poseidon2", "getblocktemplate",
                              dict(RULES, work_kind="BLAKE2B"))
        self.assert_rpc_error(-8, "Specified blockmaxweight (87841638446236) exceeds consensus maximum block weight",
                              "getblocktemplate", dict(RULES, blockmaxweight=87841638446236))
        self.assert_rpc_error(-8, "Specified blockreservedweight (1999) is lower than minimum safety value of (2000)",
                              "getblocktemplate", dict(RULES, blockreservedweight=1999))
        self.assert_rpc_error(-8, "Invalid mode", "getblocktemplate", dict(RULES, mode="x"))
        short = gbt["longpollid"][:63]
        self.assert_rpc_error(-8, f"longpollid must be of length 64 (not 63, for '{short}')", "getblocktemplate",
                              dict(RULES, longpollid=short))
        self.assertEqual(self.rpc.call("getblockcount"), 3)  # still serving

        self.assert_rpc_error(-1, "JSON integer out of range", "prioritisetransaction", "aa" * 32, 0, 1.5)
        self.assertTrue(self.rpc.call("prioritisetransaction", "aa" * 32, 0, 1000))
        self.assertEqual(self.rpc.call("getprioritisedtransactions"),
                         {"aa" * 32: {"fee_delta": 1000, "in_mempool": False, "priority_delta": 0}})
        self.assertTrue(self.rpc.call("prioritisetransaction", "aa" * 32, 0, -1000))
        self.assertEqual(self.rpc.call("getprioritisedtransactions"), {})

        overview = self.rpc.call("help")
        mining = overview.split("== Mining ==")[1].split("==")[0].split()
        names = [word for word in mining if word.islower() and word.isalpha()]
        for name in ["getblocktemplate", "getmininginfo", "getnetworkhashps", "getprioritisedtransactions",
                     "prioritisetransaction", "submitblock", "submitheader"]:
            self.assertIn(name, names)
        self.assertNotIn("generatetoaddress", overview)
        self.assertIn("work_kind", self.rpc.call("help", "generatetoaddress"))

    def test_main_network_template_needs_peers(self):
        _, rpc = self.start_other_network_node("")
        with self.assertRaises(RPCError) as ctx:
            rpc.call("getblocktemplate", RULES)
        self.assertEqual(ctx.exception.error, {"code": -9, "message": "Orrindel is not connected!"})
        self.assertEqual(rpc.call("getblockcount"), 0)

    def test_template_over_pool_spends(self):
        self.wallet.mine(101)
        coins = self.wallet.mature_coins(102)
        subsidy = self.rpc.call("getblocktemplate", RULES)["coinbasevalue"]
        parent, child = self.wallet.chain(coins[0], 2, fee=20_000)
        single = self.wallet.spend([coins[1]], fee=15_000)
        for package in ([parent, child], [single]):
            reply = self.rpc.call("submitpackage", [tx.hex() for tx in package])
            self.assertEqual(reply["package_msg"], "success")

        # A template is kept for 5 s while only the pool changes: a later clock sees the new spends.
        self.rpc.call("setmocktime", int(time.time()) + 10)
        gbt = self.rpc.call("getblocktemplate", RULES)
        entries = gbt["transactions"]
        self.assertEqual(sorted(e["txid"] for e in entries), sorted(tx.txid() for tx in (parent, child, single)))
        position = {e["txid"]: n + 1 for n, e in enumerate(entries)}  # "depends" counts from 1
        for n, entry in enumerate(entries):
            for index in entry["depends"]:
                self.assertLess(index, n + 1)
        child_entry = next(e for e in entries if e["txid"] == child.txid())
        self.assertEqual(child_entry["depends"], [position[parent.txid()]])
        self.assertEqual(sum(e["fee"] for e in entries), 55_000)
        self.assertEqual(gbt["coinbasevalue"], subsidy + 55_000)

        block = self.rpc.call("generateblock", self.wallet.address, [e["data"] for e in entries], False)
        self.assertIsNone(self.rpc.call("getblocktemplate", {"mode": "proposal", "data": block["hex"]}))
        self.assertIsNone(self.rpc.call("submitblock", block["hex"]))
        self.assertEqual(self.rpc.call("getbestblockhash"), block["hash"])
        self.assertEqual(self.rpc.call("getrawmempool"), [])

    def test_template_block_is_valid_and_long_poll_returns_on_new_tip(self):
        self.rpc.call("generatetoaddress", 2, self.wallet.address)
        gbt = self.rpc.call("getblocktemplate", RULES)
        block = self.rpc.call("generateblock", self.wallet.address, [tx["data"] for tx in gbt["transactions"]], False)
        self.assertIsNone(self.rpc.call("getblocktemplate", {"mode": "proposal", "data": block["hex"]}))
        self.assertIsNone(self.rpc.call("submitblock", block["hex"]))
        self.assertEqual(self.rpc.call("getbestblockhash"), block["hash"])
        self.assertEqual(self.rpc.call("getblocktemplate", {"mode": "proposal", "data": block["hex"]}), "duplicate")

        gbt = self.rpc.call("getblocktemplate", RULES)
        answer = {}
        poller = node_rpc(self.node)
        self.addCleanup(poller.close)

        def poll():
            answer["gbt"] = poller.call("getblocktemplate", dict(RULES, longpollid=gbt["longpollid"]))

        thread = threading.Thread(target=poll)
        thread.start()
        new_tip = self.rpc.call("generatetoaddress", 1, self.wallet.address)[0]
        thread.join(timeout=30)
        self.assertFalse(thread.is_alive())
        self.assertEqual(answer["gbt"]["previousblockhash"], new_tip)

    def test_long_poll_cut_by_stop_answers_shutting_down(self):
        # A stale cache makes the call after the wait build a template, which a stopping node does not; a fresh one
        # would be answered as it stands. Either way the stop cut the poll, and the caller is told so.
        for cache in ("stale", "fresh"):
            with self.subTest(cache=cache):
                node, rpc = self.start_node_with_rpc()
                wallet = MiniWallet(rpc)
                wallet.mine(101)
                now = int(time.time())
                rpc.call("setmocktime", now)
                gbt = rpc.call("getblocktemplate", RULES)
                if cache == "stale":
                    coin = wallet.mature_coins(102)[0]
                    rpc.call("sendrawtransaction", wallet.spend([coin]).hex())
                    rpc.call("setmocktime", now + 6)
                answer = {}
                poller = node_rpc(node)
                self.addCleanup(poller.close)

                def poll():
                    try:
                        answer["reply"] = poller.call("getblocktemplate", dict(RULES, longpollid=gbt["longpollid"]))
                    except RPCError as e:
                        answer["error"] = e.error

                thread = threading.Thread(target=poll)
                thread.start()
                # The poll's first wait lasts 60 s: it is still waiting when the stop comes.
                wait_until(lambda: "getblocktemplate" in [c["method"] for c in
                                                          rpc.call("getrpcinfo")["active_commands"]],
                           what="the long poll running")
                rpc.call("stop")
                thread.join(timeout=30)
                self.assertFalse(thread.is_alive())
                self.assertEqual(answer, {"error": {"code": -9, "message": "Shutting down"}})
                self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    main()
