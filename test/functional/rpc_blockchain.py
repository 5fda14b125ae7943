#!/usr/bin/env python3
"""The blockchain commands end to end on a fresh regtest node (only the genesis block): chain status, chain tips and
chainstates, prune locks, script threads and the validation-queue sync; the help listing; a bad parameter count; the
stall warning through the node's clock; the prune members in prune mode. Every node here checks each result against
its documented shape ("-rpcdoccheck=1")."""

import json

from framework.rpc import RPCError, node_rpc
from framework.test_framework import OrrindelTestCase, main

# The regtest genesis block (src/kernel/chainparams.cpp).
GENESIS_HASH = "3587e6c551b2a93f2d8e3481413caacdef30b1bae8a6e6da0cb2b36415f1e2d3"
GENESIS_TIME = 1789600819

COMMANDS = ["getblockchaininfo", "getbestblockhash", "getblockcount", "getchaintips", "getdifficulty",
            "listprunelocks", "scriptthreadsinfo", "getchainstates", "syncwithvalidationinterfacequeue"]


class RPCBlockchainTest(OrrindelTestCase):
    def start_node(self, extra_args=None, tip_age=60):
        """A node whose clock stands tip_age seconds after the genesis block."""
        node = self.add_node(["-rpcdoccheck=1", f"-mocktime={GENESIS_TIME + tip_age}"] + list(extra_args or []))
        node.start()
        node.wait_started()
        rpc = node_rpc(node)
        self.addCleanup(rpc.close)
        return node, rpc

    def test_a_fresh_node(self):
        node, rpc = self.start_node()
        self.assertNotIn("Running without the other RPC command tables", node.read_debug_log())
        self.assertNotIn("Running without RPC commands", node.read_debug_log())

        self.assertEqual(rpc.call("getblockcount"), 0)
        self.assertEqual(rpc.call("getbestblockhash"), GENESIS_HASH)
        self.assertEqual(rpc.call("getdifficulty"), 4.656542373906925e-10)

        info = rpc.call("getblockchaininfo")
        self.assertEqual(list(info), ["chain", "blocks", "flexcap", "headers", "bestblockhash", "bits", "target",
                                      "difficulty", "time", "mediantime", "verificationprogress",
                                      "initialblockdownload", "chainwork", "size_on_disk", "pruned", "warnings"])
        self.assertEqual(info["chain"], "regtest")
        self.assertEqual(info["blocks"], 0)
        self.assertEqual(info["headers"], 0)
        self.assertEqual(info["flexcap"], 2400000)
        self.assertEqual(info["bestblockhash"], GENESIS_HASH)
        self.assertEqual(info["bits"], "207fffff")
        self.assertEqual(info["target"], "7fffff" + "0" * 58)
        self.assertEqual(info["time"], GENESIS_TIME)
        self.assertEqual(info["mediantime"], GENESIS_TIME)
        self.assertFalse(info["pruned"])
        self.assertGreater(info["size_on_disk"], 0)
        self.assertEqual(info["warnings"], [])

        self.assertEqual(rpc.call("getchaintips"),
                         [{"height": 0, "hash": GENESIS_HASH, "branchlen": 0, "status": "active"}])
        chainstates = rpc.call("getchainstates")
        self.assertEqual(chainstates["headers"], 0)
        self.assertEqual(len(chainstates["chainstates"]), 1)
        self.assertEqual(chainstates["chainstates"][0]["bestblockhash"], GENESIS_HASH)
        self.assertTrue(chainstates["chainstates"][0]["validated"])
        self.assertNotIn("snapshot_blockhash", chainstates["chainstates"][0])
        self.assertEqual(rpc.call("listprunelocks"), {"prune_locks": []})
        threads = rpc.call("scriptthreadsinfo")
        self.assertEqual(sorted(threads), ["enabled", "num_script_check_threads"])
        self.assertEqual(threads["enabled"], threads["num_script_check_threads"] > 1)
        self.assertIsNone(rpc.call("syncwithvalidationinterfacequeue"))

        # The exact reply bytes of the simplest command.
        reply = rpc.raw('{"method":"getblockcount","id":7}')
        self.assertEqual((reply.status, reply.body), (200, b'{"result":0,"error":null,"id":7}\n'))

    def test_help_and_bad_parameters(self):
        node, rpc = self.start_node()
        listing = rpc.call("help")
        # The category's lines in alphabetical order, whichever table registered them.
        blockchain_lines = sorted([
            "dumptxoutset \"path\" ( \"type\" {\"format\":[\"txid\",\"vout\",\"value\",\"coinbase\",\"height\","
            "\"scriptPubKey\",...],\"rollback\":n,\"show_header\":bool,\"separator\":\"str\",...} )",
            "getbestblockhash", "getblock \"blockhash\" ( verbosity )", "getblockchaininfo", "getblockcount",
            "getblockhash height", "getblockheader \"blockhash\" ( verbose )", "getblockstats hash_or_height ( stats )",
            "getchainstates", "getchaintips", "getchaintxstats ( nblocks \"blockhash\" )",
            "getdeploymentinfo ( \"blockhash\" )", "getdifficulty",
            "getmempoolancestors \"txid\" ( verbose )", "getmempooldescendants \"txid\" ( verbose )",
            "getmempoolentry \"txid\"", "getmempoolinfo ( [fee_rate,...] )",
            "getrawmempool ( verbose mempool_sequence )", "gettxout \"txid\" n ( include_mempool )",
            "gettxoutproof [\"txid\",...] ( \"blockhash\" options )", "verifytxoutproof \"proof\" ( options )",
            "getblockfrompeer \"blockhash\" peer_id", "scantxoutset \"action\" ( [scanobjects,...] )",
            "getdescriptoractivity [\"blockhash\",...] [scanobjects,...] ( include_mempool )",
            "getblockfilter \"blockhash\" ( \"filtertype\" )",
            "scanblocks \"action\" ( [scanobjects,...] start_height stop_height \"filtertype\" options )",
            "gettxspendingprevout [{\"txid\":\"hex\",\"vout\":n},...]", "importmempool \"filepath\" ( options )",
            "maxmempool megabytes", "savemempool", "gettxoutsetinfo ( \"hash_type\" hash_or_height use_index )",
            "listprunelocks", "loadtxoutset \"path\"", "preciousblock \"blockhash\"", "pruneblockchain height",
            "scriptthreadsinfo", "setprunelock \"id\" {\"desc\":\"str\",\"height\":n or [n,n],\"sync\":bool,\"temporary\":bool}",
            "setscriptthreadsenabled state", "verifychain ( checklevel nblocks )",
            "waitforblock \"blockhash\" ( timeout )", "waitforblockheight height ( timeout )",
            "waitfornewblock ( timeout \"current_tip\" )",
        ])
        self.assertTrue(listing.startswith(
            "== Blockchain ==\n" + "\n".join(blockchain_lines) + "\n\n== Control ==\n"), listing)
        for hidden in ("syncwithvalidationinterfacequeue", "getblockfileinfo", "getblocklocations", "invalidateblock",
                       "reconsiderblock"):
            self.assertNotIn(hidden, listing)
        self.assertTrue(rpc.call("help", "syncwithvalidationinterfacequeue").startswith(
            "syncwithvalidationinterfacequeue\n\nWaits for the validation interface queue to catch up"))
        self.assertTrue(rpc.call("help", "reconsiderblock").startswith(
            "reconsiderblock \"blockhash\"\n\nRemoves invalidity status of a block"))

        for command in COMMANDS:
            help_text = rpc.call("help", command)
            with self.assertRaises(RPCError) as ctx:
                rpc.call(command, 5)
            self.assertEqual(ctx.exception.error, {"code": -1, "message": help_text}, command)
        # Named parameters the command does not have.
        reply = rpc.raw('{"jsonrpc":"2.0","method":"getblockcount","params":{"height":1},"id":1}')
        self.assertEqual(json.loads(reply.body)["error"], {"code": -8, "message": "Unknown named parameter height"})
        # The node keeps serving.
        self.assertEqual(rpc.call("getblockcount"), 0)

    def test_every_command_passes_its_result_check(self):
        node, rpc = self.start_node(["-deprecatedrpc=warnings"])
        for command in COMMANDS:
            rpc.call(command)  # a mismatch would be an error reply
        self.assertEqual(rpc.call("getblockchaininfo")["warnings"], "")
        self.assertIn('"warnings" : "str"', rpc.call("help", "getblockchaininfo"))

    def test_a_stalled_tip_is_warned_about(self):
        node, rpc = self.start_node(tip_age=2161)
        self.assertEqual(rpc.call("getblockchaininfo")["warnings"],
                         ["Orrindel node: tip has stood still for 36 minutes"])
        node.wait_for_log("Orrindel node: tip has stood still for 36 minutes")

    def test_prune_members(self):
        for prune, members in (("550", {"pruned": True, "pruneheight": 0, "automatic_pruning": True,
                                        "prune_target_size": 550 * 1024 * 1024}),
                               ("1", {"pruned": True, "pruneheight": 0, "automatic_pruning": False})):
            node, rpc = self.start_node([f"-prune={prune}"])
            info = rpc.call("getblockchaininfo")
            self.assertEqual({key: info[key] for key in info
                              if key in ("pruned", "pruneheight", "automatic_pruning", "prune_target_size")},
                             members)
            self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    main()
