#!/usr/bin/env python3
"""Block queries end to end: getblock at every verbosity, getblockhash, getblockheader, gettxout, getchaintxstats
and the block-file diagnostics, over a chain mined to the test wallet with one spend of known fee, and a side
branch (blocks and a lone header) that a second daemon mined and handed over with submitblock and submitheader."""

import struct

from framework.rpc import node_rpc
from framework.test_framework import OrrindelTestCase, main
from framework.wallet import COIN, MiniWallet, header_length, with_descriptor_checksum

SPEND_FEE = 12_345
ZERO_HASH = "00" * 32
HEADER_KEYS = ["hash", "confirmations", "height", "version", "versionHex", "merkleroot", "time", "mediantime",
               "nonce", "bits", "target", "difficulty", "chainwork", "nTx", "txcount", "header_version", "nonce2",
               "nonce3", "extranonce", "time_offset", "header_flags", "xor_key_mask_clear_bits", "xor_key", "mm_rhs"]


class GetBlockTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.node = self.add_node()
        self.other = self.add_node()
        for node in (self.node, self.other):
            node.start()
        for node in (self.node, self.other):
            node.wait_started()
        self.rpc = node_rpc(self.node)
        self.addCleanup(self.rpc.close)
        self.other_rpc = node_rpc(self.other)
        self.addCleanup(self.other_rpc.close)
        self.wallet = MiniWallet(self.rpc)

    def test_block_queries(self):
        self.wallet.mine(110)
        coin = [c for c in self.wallet.mature_coins(111) if c.coinbase][0]
        spend = self.wallet.spend([coin], fee=SPEND_FEE)
        reply, _, _ = self.wallet.build_block([spend])
        self.assertIsNone(self.rpc.call("submitblock", reply["hex"]))
        stored = reply["hex"]
        tip_hash = reply["hash"]
        height = 111
        self.assertEqual(self.rpc.call("getblockcount"), height)
        self.check_getblock(tip_hash, stored, height, coin)
        self.check_hash_and_header(tip_hash, height)
        side_hashes, header_only = self.make_side_branch()
        self.check_side_branch(side_hashes, header_only)
        self.check_gettxout(coin, spend, height)
        self.check_chaintxstats(height, side_hashes[0])
        self.check_file_diagnostics(height, len(side_hashes))
        # Nothing asked above moved the chain or stopped the daemon.
        self.assertEqual(self.rpc.call("getbestblockhash"), tip_hash)

    def check_getblock(self, tip_hash, stored, height, coin):
        raw = bytes.fromhex(stored)
        self.assertTrue(raw[3] & 0x80)
        self.assertEqual(header_length(raw), 166)
        self.assertEqual(self.rpc.call("getblock", tip_hash, 0), stored)
        self.assertEqual(self.rpc.call("getblock", tip_hash, False), stored)
        self.assertEqual(self.rpc.call("getblock", tip_hash, -7), stored)
        one = self.rpc.call("getblock", tip_hash)
        self.assertEqual(self.rpc.call("getblock", tip_hash, True), one)
        self.assertEqual(self.rpc.call("getblock", tip_hash, 1), one)
        self.assertEqual(list(one), HEADER_KEYS + ["previousblockhash", "strippedsize", "size", "weight", "tx"])
        self.assertEqual(one["weight"], one["size"] + 3 * one["strippedsize"])
        self.assertEqual(one["size"], len(raw))
        self.assertLess(one["strippedsize"], one["size"])  # the spend carries a witness
        self.assertEqual((one["confirmations"], one["height"], one["nTx"], one["txcount"]), (1, height, 2, 2))
        self.assertEqual(one["header_version"], 2)
        self.assertLess(one["version"], 1 << 31)

        two = self.rpc.call("getblock", tip_hash, 2)
        coinbase, tx = two["tx"]
        self.assertEqual([t["txid"] for t in two["tx"]], one["tx"])
        self.assertNotIn("fee", coinbase)
        self.assertEqual(round(tx["fee"] * COIN), SPEND_FEE)
        self.assertTrue(all("hex" in t for t in two["tx"]))
        self.assertNotIn("prevout", tx["vin"][0])
        script_hex = self.wallet.script.hex()
        outputs = [o["scriptPubKey"] for t in two["tx"] for o in t["vout"] if o["scriptPubKey"]["hex"] == script_hex]
        self.assertTrue(outputs)
        self.assertTrue(all(o["address"] == self.wallet.address for o in outputs))
        wallet_desc = with_descriptor_checksum(f"addr({self.wallet.address})")
        self.assertTrue(all(o["desc"] == wallet_desc for o in outputs))
        self.assertTrue(all("desc" in o["scriptPubKey"] for t in two["tx"] for o in t["vout"]))

        three = self.rpc.call("getblock", tip_hash, 3)
        for verbosity in (4, 100):
            self.assertEqual(self.rpc.call("getblock", tip_hash, verbosity), three)
        self.assertEqual(list(three)[:-1], list(one)[:-1])
        self.assertNotIn("prevout", three["tx"][0]["vin"][0])
        prevout = three["tx"][1]["vin"][0]["prevout"]
        self.assertEqual((prevout["generated"], prevout["height"], round(prevout["value"] * COIN)),
                         (True, coin.height, coin.value))
        self.assertEqual((prevout["scriptPubKey"]["hex"], prevout["scriptPubKey"]["address"],
                          prevout["scriptPubKey"]["desc"]), (script_hex, self.wallet.address, wallet_desc))

        genesis_hash = self.rpc.call("getblockhash", 0)
        genesis = self.rpc.call("getblock", genesis_hash, 3)
        self.assertNotIn("previousblockhash", genesis)
        self.assertEqual(genesis["nextblockhash"], self.rpc.call("getblockhash", 1))
        self.assertEqual(genesis["confirmations"], height + 1)
        for t in genesis["tx"]:
            self.assertNotIn("fee", t)
            self.assertTrue(all("prevout" not in i for i in t["vin"]))

        self.assert_rpc_error(-5, "Block not found", "getblock", "ab" * 32)
        self.assert_rpc_error(-8, f"blockhash must be of length 64 (not 63, for '{'a' * 63}')", "getblock", "a" * 63)
        self.assert_rpc_error(-8, f"blockhash must be hexadecimal string (not '{'z' * 64}')", "getblock", "z" * 64)
        self.assert_rpc_error(-1, "JSON integer out of range", "getblock", tip_hash, 1.5)

    def check_hash_and_header(self, tip_hash, height):
        self.assertEqual(self.rpc.call("getblockhash", height), tip_hash)
        self.assert_rpc_error(-8, "Block height out of range", "getblockhash", -1)
        self.assert_rpc_error(-8, "Block height out of range", "getblockhash", height + 1)
        self.assert_rpc_error(-1, "JSON integer out of range", "getblockhash", 1.5)
        header = self.rpc.call("getblockheader", tip_hash)
        block = self.rpc.call("getblock", tip_hash)
        self.assertEqual(list(header), HEADER_KEYS + ["previousblockhash"])
        self.assertEqual(header, {k: v for k, v in block.items() if k in header})
        header_hex = self.rpc.call("getblockheader", tip_hash, False)
        self.assertEqual(header_hex, self.rpc.call("getblock", tip_hash, 0)[:332])
        self.check_header_hex(header_hex, header)
        self.assert_rpc_error(-5, "Block not found", "getblockheader", "ab" * 32)
        self.assert_rpc_error(-8, f"hash must be of length 64 (not 63, for '{'a' * 63}')", "getblockheader", "a" * 63)

    def check_header_hex(self, header_hex, header):
        raw = bytes.fromhex(header_hex)
        self.assertEqual(len(raw), 166)
        version, = struct.unpack_from("<I", raw, 0)
        self.assertTrue(version & (1 << 31))
        self.assertEqual(version & 0x7FFFFFFF, header["version"])
        self.assertEqual(raw[4:36][::-1].hex(), header.get("previousblockhash", ZERO_HASH))
        self.assertEqual(raw[36:68][::-1].hex(), header["merkleroot"])
        wire_time, bits, nonce = struct.unpack_from("<III", raw, 68)
        offset = header["time_offset"] if header["header_flags"] & 4 else 0
        self.assertEqual(wire_time, (header["time"] - offset) % (1 << 32))
        self.assertEqual(("%08x" % bits, nonce), (header["bits"], header["nonce"]))
        self.assertEqual((raw[80:84].hex(), raw[84:88].hex(), raw[88:104].hex()),
                         (header["nonce2"], header["nonce3"], header["extranonce"]))
        self.assertEqual(struct.unpack_from("<I", raw, 104)[0], header["time_offset"])
        self.assertEqual((raw[112], raw[113], raw[114:130].hex()),
                         (header["header_flags"], header["xor_key_mask_clear_bits"], header["xor_key"]))
        self.assertEqual(struct.unpack_from("<i", raw, 130)[0], header["height"])
        self.assertEqual(raw[134:166].hex(), header["mm_rhs"])

    def make_side_branch(self):
        """Two blocks and one lone header of the second daemon's own chain, handed to the first daemon."""
        other_wallet = MiniWallet(self.other_rpc, secret=2)
        hashes = other_wallet.mine(3)
        blocks = [self.other_rpc.call("getblock", h, 0) for h in hashes]
        for block in blocks[:2]:
            # Stored but not connected: less work than the active chain.
            self.assertEqual(self.rpc.call("submitblock", block), "inconclusive")
        self.assertIsNone(self.rpc.call("submitheader", blocks[2][:332]))
        return hashes[:2], hashes[2]

    def check_side_branch(self, side_hashes, header_only):
        for block_hash in side_hashes:
            block = self.rpc.call("getblock", block_hash, 3)
            self.assertEqual(block["confirmations"], -1)
            self.assertNotIn("nextblockhash", block)
            for t in block["tx"]:
                self.assertNotIn("fee", t)
                self.assertTrue(all("prevout" not in i for i in t["vin"]))
            self.assertEqual(self.rpc.call("getblock", block_hash, 0),
                             self.other_rpc.call("getblock", block_hash, 0))
        self.assert_rpc_error(-1, "Block not available (not fully downloaded)", "getblock", header_only)
        header = self.rpc.call("getblockheader", header_only)
        self.assertEqual((header["nTx"], header["txcount"], header["confirmations"]), (0, 1, -1))
        header_hex = self.rpc.call("getblockheader", header_only, False)
        self.assertEqual(header_hex, self.other_rpc.call("getblock", header_only, 0)[:332])
        self.check_header_hex(header_hex, header)

    def check_gettxout(self, coin, spend, height):
        self.assertIsNone(self.rpc.call("gettxout", coin.txid, coin.index))
        other = [c for c in self.wallet.mature_coins(height + 1) if c.coinbase and c.txid != coin.txid][0]
        out = self.rpc.call("gettxout", other.txid, other.index)
        self.assertEqual(list(out), ["bestblock", "confirmations", "value", "scriptPubKey", "coinbase"])
        self.assertEqual(out["bestblock"], self.rpc.call("getbestblockhash"))
        self.assertEqual((out["confirmations"], out["coinbase"]), (height - other.height + 1, True))
        self.assertEqual(round(out["value"] * COIN), other.value)
        self.assertEqual((out["scriptPubKey"]["hex"], out["scriptPubKey"]["address"]),
                         (self.wallet.script.hex(), self.wallet.address))
        self.assertEqual(self.rpc.call("gettxout", other.txid, other.index, False), out)
        fresh = self.rpc.call("gettxout", spend.txid(), 0)
        self.assertEqual((fresh["confirmations"], fresh["coinbase"]), (1, False))
        self.assertIsNone(self.rpc.call("gettxout", spend.txid(), 1))
        self.assertIsNone(self.rpc.call("gettxout", "ab" * 32, 0))
        self.assert_rpc_error(-8, f"txid must be of length 64 (not 3, for 'abc')", "gettxout", "abc", 0)
        self.assert_rpc_error(-1, "JSON integer out of range", "gettxout", spend.txid(), -1)

    def check_chaintxstats(self, height, side_hash):
        stats = self.rpc.call("getchaintxstats")
        self.assertEqual(stats["window_final_block_height"], height)
        self.assertEqual(stats["window_block_count"], height - 1)
        self.assertEqual(stats["txcount"], height + 2)  # a coinbase per block and the spend
        self.assertEqual(stats["window_tx_count"], height - 1 + 1)
        self.assertAlmostEqual(stats["txrate"], stats["window_tx_count"] / stats["window_interval"])
        empty = self.rpc.call("getchaintxstats", 0)
        self.assertEqual(list(empty), ["time", "txcount", "window_final_block_hash", "window_final_block_height",
                                       "window_block_count"])
        self.assertEqual(empty["window_block_count"], 0)
        message = "Invalid block count: should be between 0 and the block's height - 1"
        self.assert_rpc_error(-8, message, "getchaintxstats", height)
        self.assert_rpc_error(-8, message, "getchaintxstats", -1)
        self.assert_rpc_error(-8, "Block is not in main chain", "getchaintxstats", None, side_hash)
        self.assert_rpc_error(-5, "Block not found", "getchaintxstats", None, "ab" * 32)
        at_two = self.rpc.call("getchaintxstats", None, self.rpc.call("getblockhash", 2))
        self.assertEqual((at_two["window_block_count"], at_two["window_tx_count"]), (1, 1))

    def check_file_diagnostics(self, height, side_blocks):
        info = self.rpc.call("getblockfileinfo", 0)
        self.assertEqual(list(info), ["blocks_num", "lowest_block", "highest_block", "data_size", "undo_size"])
        self.assertEqual(info["blocks_num"], height + 1 + side_blocks)
        self.assertEqual((info["lowest_block"], info["highest_block"]), (0, height))
        self.assertGreater(info["data_size"], 0)
        self.assertGreater(info["undo_size"], 0)
        self.assert_rpc_error(-8, "Invalid block number", "getblockfileinfo", -1)
        self.assert_rpc_error(-8, "block file not found", "getblockfileinfo", 99)
        tip_hash = self.rpc.call("getbestblockhash")
        self.assertEqual(len(self.rpc.call("getblocklocations", tip_hash, 0)), 1)
        locations = self.rpc.call("getblocklocations", tip_hash, 1000)
        self.assertEqual(len(locations), height + 1)
        self.assertEqual(locations[-1]["prev"], ZERO_HASH)
        self.assertNotIn("undo", locations[-1])
        self.assertIn("undo", locations[0])
        self.assertEqual(locations[0]["prev"], self.rpc.call("getblockhash", height - 1))
        self.assertEqual(list(locations[0]), ["file", "data", "undo", "prev"])
        self.assert_rpc_error(-5, "Block not found", "getblocklocations", "ab" * 32, 1)
        self.assert_rpc_error(-1, "JSON integer out of range", "getblocklocations", tip_hash, -1)


if __name__ == "__main__":
    main()
