#!/usr/bin/env python3
"""The mempool's state end to end: the summary of getmempoolinfo with its fee histogram, the spender lookup, the
run-time size limit, saving the mempool and importing it again across a restart, and the orphan listing.

Transactions enter the mempool through submitpackage; the orphan listing shows a transaction the test peer sent
before its parent, with that peer as its sender."""

import json
import os
import time

from framework.p2p import connect_peer
from framework.rpc import RPCError, node_rpc
from framework.test_framework import OrrindelTestCase, main
from framework.util import wait_until
from framework.wallet import MiniWallet, hash256

SUMMARY_KEYS = ["loaded", "size", "bytes", "usage", "total_fee", "maxmempool", "mempoolminfee", "minrelaytxfee",
                "incrementalrelayfee", "dustrelayfee", "dustrelayfeefloor", "dustdynamic", "unbroadcastcount",
                "fullrbf", "rbf_policy", "truc_policy"]
DEFAULT_BOUNDS = [1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 17, 20, 25, 30, 40, 50, 60, 70, 80, 100, 120, 140, 170, 200,
                  250, 300, 400, 500, 600, 700, 800, 1000, 1200, 1400, 1700, 2000, 2500, 3000, 4000, 5000, 6000, 7000,
                  8000, 10000]
INT64_MAX = 9223372036854775807
IMPORT_FAILED = "Unable to import mempool file, see debug log for details."


def vsize(tx):
    weight = 3 * len(tx.serialize(with_witness=False)) + len(tx.serialize())
    return (weight + 3) // 4


class MempoolStateTest(OrrindelTestCase):
    def start_node(self, extra_args=None):
        self.node.start(extra_args)
        self.node.wait_started()
        self.rpc = node_rpc(self.node)
        self.addCleanup(self.rpc.close)

    def setUp(self):
        super().setUp()
        self.node = self.add_node(["-limitdescendantsize=101"])
        self.start_node()
        self.wallet = MiniWallet(self.rpc)
        self.wallet.mine(6)
        self.rpc.call("generatetoaddress", 100, self.wallet.address)
        self.coins = self.wallet.mature_coins(107)

    def submit(self, *txs):
        """Puts the transactions into the mempool (and announces them to peers, of which there are none)."""
        self.assertEqual(self.rpc.call("submitpackage", [tx.hex() for tx in txs])["package_msg"], "success")
        pool = self.rpc.call("getrawmempool")
        for tx in txs:
            self.assertIn(tx.txid(), pool)

    def call_named(self, method, params):
        reply = self.rpc.raw(json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params}))
        answer = json.loads(reply.body)
        if answer.get("error"):
            raise RPCError(answer["error"], reply.status)
        return answer["result"]

    def parent_and_child(self, coin, parent_rate, child_rate):
        """A parent paying parent_rate tokens/vB and its child paying child_rate, both exactly."""
        parent = self.wallet.spend([coin])
        parent = self.wallet.spend([coin], fee=parent_rate * vsize(parent))
        child = self.wallet.spend([self.wallet.output_coin(parent, 0)])
        child = self.wallet.spend([self.wallet.output_coin(parent, 0)], fee=child_rate * vsize(child))
        return parent, child

    def test_summary_and_histogram(self):
        info = self.rpc.call("getmempoolinfo")
        self.assertEqual(list(info), SUMMARY_KEYS)
        self.assertEqual((info["loaded"], info["size"], info["bytes"], info["total_fee"]), (True, 0, 0, 0))
        self.assertEqual(info["dustdynamic"], "off")
        self.assertEqual(list(self.rpc.call("getmempoolinfo", False)), SUMMARY_KEYS)

        for bad, message in [([], "Invalid number of parameters"), ([5, 5], "Strictly increasing values are expected"),
                             ([3, 1], "Strictly increasing values are expected"),
                             ([-1], "Non-negative values are expected")]:
            self.assert_rpc_error(-8, message, "getmempoolinfo", bad)
        self.assert_rpc_error(-1, "JSON integer out of range", "getmempoolinfo", [1.5])

        # Each lands by the better of its own rate and its package's: the parent at 50, the child at 2.
        parent, child = self.parent_and_child(self.coins[0], 50, 2)
        self.submit(parent, child)
        info = self.rpc.call("getmempoolinfo", True)
        self.assertEqual(list(info), SUMMARY_KEYS + ["fee_histogram"])
        histogram = info["fee_histogram"]
        self.assertEqual(list(histogram), [str(b) for b in DEFAULT_BOUNDS] + ["total_fees"])
        self.assertEqual(histogram["10000"]["to_feerate"], INT64_MAX)
        self.assertEqual(histogram["1"]["to_feerate"], 2)
        self.assertEqual(histogram["50"]["count"], 1)
        self.assertEqual(histogram["50"]["sizes"], vsize(parent))
        self.assertEqual(histogram["2"]["count"], 1)
        self.assertEqual(histogram["total_fees"], 50 * vsize(parent) + 2 * vsize(child))
        self.assertEqual(sum(g["count"] for k, g in histogram.items() if k != "total_fees"), 2)
        self.assertEqual(info["size"], 2)
        # The alias reaches the same argument by name.
        named = self.call_named("getmempoolinfo", {"with_fee_histogram": [0]})
        self.assertEqual(list(named["fee_histogram"]), ["0", "total_fees"])
        self.assertEqual(named["fee_histogram"]["0"]["count"], 2)

    def test_spending_lookup(self):
        tx = self.wallet.spend([self.coins[0]])
        self.submit(tx)
        spent = {"txid": self.coins[0].txid, "vout": self.coins[0].index}
        unspent = {"txid": tx.txid(), "vout": 0}
        self.assertEqual(self.rpc.call("gettxspendingprevout", [spent, unspent, spent]),
                         [dict(spent, spendingtxid=tx.txid()), unspent, dict(spent, spendingtxid=tx.txid())])
        self.assert_rpc_error(-8, "Invalid parameter, outputs are missing", "gettxspendingprevout", [])
        self.assert_rpc_error(-8, "Invalid parameter, vout cannot be negative", "gettxspendingprevout",
                              [{"txid": tx.txid(), "vout": -1}])
        self.assert_rpc_error(-3, "Unexpected key foo", "gettxspendingprevout",
                              [dict(unspent, foo=1)])
        self.assert_rpc_error(-3, "Missing vout", "gettxspendingprevout", [{"txid": tx.txid()}])
        self.assert_rpc_error(-3, "JSON value of type string for field vout is not of expected type number",
                              "gettxspendingprevout", [{"txid": tx.txid(), "vout": "3"}])
        self.assert_rpc_error(-8, f"txid must be of length 64 (not 3, for 'abc')", "gettxspendingprevout",
                              [{"txid": "abc", "vout": 0}])
        self.assertEqual(self.rpc.call("getblockcount"), 106)  # still serving

    def test_size_limit(self):
        self.assert_rpc_error(-8, "MaxMempool size 4 is too small", "maxmempool", 4)
        self.assertEqual(self.rpc.call("getmempoolinfo")["maxmempool"], 300_000_000)
        self.assertIsNone(self.rpc.call("maxmempool", 5))
        self.assertEqual(self.rpc.call("getmempoolinfo")["maxmempool"], 5_000_000)
        self.submit(self.wallet.spend([self.coins[0]]))
        self.assertIsNone(self.rpc.call("maxmempool", 50))
        info = self.rpc.call("getmempoolinfo")
        self.assertEqual(info["maxmempool"], 50_000_000)
        self.assertLessEqual(info["usage"], 50_000_000)
        self.assertEqual(info["size"], 1)

    def test_save_and_import(self):
        txs = [self.wallet.spend([coin]) for coin in self.coins[:3]]
        for tx in txs:
            self.submit(tx)
        path = os.path.join(self.node.chain_dir, "mempool.dat")
        self.assertEqual(self.rpc.call("savemempool"), {"filename": path})
        self.assertTrue(os.path.isfile(path))
        # A priority delta goes to the companion file beside it.
        dranq = os.path.join(self.node.chain_dir, "mempool-dranq.dat")
        self.assertFalse(os.path.exists(dranq))
        self.assertTrue(self.rpc.call("prioritisetransaction", txs[0].txid(), 1.5, 0))
        self.assertEqual(self.rpc.call("savemempool"), {"filename": path})
        self.assertTrue(os.path.isfile(dranq))
        # Everything in the file is already there.
        self.assertEqual(self.rpc.call("importmempool", path), {})
        self.assertEqual(self.rpc.call("getmempoolinfo")["size"], 3)
        self.assertIn("Imported mempool transactions from file: 0 succeeded, 0 failed, 0 expired, 3 already there",
                      self.node.read_debug_log())
        for missing in [os.path.join(self.tmpdir, "nothing.dat"), ""]:
            self.assert_rpc_error(-1, IMPORT_FAILED, "importmempool", missing)

        saved = os.path.join(self.tmpdir, "saved.dat")
        os.replace(path, saved)
        self.assertEqual(self.node.stop(), 0)
        os.remove(self.node.debug_log_path)
        # Two hours on, with a one-hour expiry: the file's own entry times have expired, the import's time has not.
        self.start_node(["-persistmempool=0", "-mempoolexpiry=1", f"-mocktime={int(time.time()) + 7200}"])
        self.assertEqual(self.rpc.call("getrawmempool"), [])
        self.assertEqual(self.call_named("importmempool", {"filepath": saved, "use_current_time": False,
                                                           "apply_unbroadcast_set": True}), {})
        self.assertEqual(self.rpc.call("getrawmempool"), [])
        self.assertIn("0 succeeded, 0 failed, 3 expired, 0 already there", self.node.read_debug_log())
        self.assertEqual(self.rpc.call("importmempool", saved), {})
        self.assertEqual(sorted(self.rpc.call("getrawmempool")), sorted(tx.txid() for tx in txs))

        # Two days on the tip is too old: the node is back in initial download and refuses before reading the file.
        self.assertEqual(self.node.stop(), 0)
        os.remove(self.node.debug_log_path)
        self.start_node(["-persistmempool=0", f"-mocktime={int(time.time()) + 2 * 86400}"])
        self.assert_rpc_error(-10, "Can only import the mempool after the block download and sync is done.",
                              "importmempool", saved)
        self.assertEqual(self.rpc.call("getrawmempool"), [])

    def test_orphan_listing_without_peers(self):
        # No peer has sent an unconnectable transaction: every verbosity lists nothing.
        for args in [[], [0], [1], [2]]:
            self.assertEqual(self.rpc.call("getorphantxs", *args), [])
        self.assertIn("getorphantxs ( verbosity )", self.rpc.call("help", "getorphantxs"))

    def test_orphan_listing_with_an_orphan_from_a_peer(self):
        peer = connect_peer(self.node)
        self.addCleanup(peer.sock.close)
        [info] = self.rpc.call("getpeerinfo")
        parent = self.wallet.spend([self.coins[0]])
        child = self.wallet.spend([self.wallet.output_coin(parent)])
        peer.send(("tx", child.serialize(with_witness=True)))
        wait_until(lambda: self.rpc.call("getorphantxs") != [], what="orphan stored")

        self.assertEqual(self.rpc.call("getorphantxs"), [child.txid()])
        [entry] = self.rpc.call("getorphantxs", 1)
        self.assertEqual(list(entry), ["txid", "wtxid", "bytes", "vsize", "weight", "entry", "expiration", "from"])
        self.assertEqual((entry["txid"], entry["wtxid"]), (child.txid(), hash256(child.serialize())[::-1].hex()))
        self.assertEqual(entry["bytes"], len(child.serialize()))
        self.assertEqual(entry["vsize"], vsize(child))
        self.assertEqual(entry["weight"], 3 * len(child.serialize(with_witness=False)) + len(child.serialize()))
        self.assertEqual(entry["expiration"] - entry["entry"], 1200)
        self.assertEqual(entry["from"], [info["id"]])
        [detailed] = self.rpc.call("getorphantxs", 2)
        self.assertEqual(detailed, dict(entry, hex=child.hex()))
        self.assert_rpc_error(-8, "Invalid verbosity value 3", "getorphantxs", 3)

        # The parent arrives: the orphan leaves the listing for the mempool.
        peer.send(("tx", parent.serialize(with_witness=True)))
        wait_until(lambda: child.txid() in self.rpc.call("getrawmempool"), what="orphan accepted")
        self.assertEqual(self.rpc.call("getorphantxs"), [])

    def test_help_lists_the_mempool_commands_but_not_the_hidden_ones(self):
        listing = self.rpc.call("help")
        names = {line.split(" ")[0] for line in listing.split("\n") if line and not line.startswith("==")}
        mempool = {"sendrawtransaction", "testmempoolaccept", "getmempoolancestors", "getmempooldescendants",
                   "getmempoolentry", "gettxspendingprevout", "getmempoolinfo", "getrawmempool", "importmempool",
                   "savemempool", "maxmempool", "submitpackage", "listmempooltransactions"}
        self.assertEqual(len(mempool), 13)
        self.assertLessEqual(mempool, names)
        for hidden in ("getorphantxs", "estimaterawfee"):
            self.assertNotIn(hidden, names)
        self.assertIn("\n== Util ==\ncreatemultisig nrequired [\"key\",...] ( options )\n"
                      "deriveaddresses \"descriptor\" ( range options )\n"
                      "estimatesmartfee conf_target ( \"estimate_mode\" )\n"
                      "getdescriptorinfo \"descriptor\"\n"
                      "getindexinfo ( \"index_name\" )\nsavefeeestimates\n"
                      "signmessagewithprivkey \"privkey\" \"message\"\n"
                      "validateaddress \"address\"\n"
                      "verifymessage \"address\" \"signature\" \"message\"\n\n", listing)
        self.assertTrue(self.rpc.call("help", "estimaterawfee").startswith("estimaterawfee conf_target ( threshold )"))
        # The options of importmempool are named parameters too; the histogram argument has its alias.
        conversions = self.rpc.call("help", "dump_all_command_conversions")
        self.assertEqual([row for row in conversions if row[0] in ("importmempool", "getmempoolinfo")],
                         [["getmempoolinfo", 0, "fee_histogram", False],
                          ["getmempoolinfo", 0, "with_fee_histogram", False],
                          ["importmempool", 0, "filepath", True], ["importmempool", 1, "options", False],
                          ["importmempool", 1, "use_current_time", False],
                          ["importmempool", 1, "apply_fee_delta_priority", False],
                          ["importmempool", 1, "apply_unbroadcast_set", False]])
        self.assertTrue(self.rpc.call("help", "getmempoolinfo").startswith(
            "getmempoolinfo ( [fee_rate,...] )\n\nReturns details on the active state of the TX memory pool."))


if __name__ == "__main__":
    main()
