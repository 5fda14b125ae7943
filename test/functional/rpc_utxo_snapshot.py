#!/usr/bin/env python3
"""The unspent-output set commands end to end: gettxoutsetinfo with each hash type, dumptxoutset at the tip (binary
file, text columns, a named pipe) and rolled back to a past height, and loadtxoutset of good and bad files, over 120
blocks with test-wallet spends; a second daemon supplies a competing branch and loads the dumps after it was given
the headers."""

import json
import os
import re
import threading

from framework.rpc import RPCError, node_rpc
from framework.test_framework import OrrindelTestCase, main
from framework.wallet import MiniWallet

REGTEST_MAGIC = "fce71ec7"
FAN_OUT = 2000
TEXT_COLUMNS = "txid,vout,value,coinbase,height,scriptPubKey"
MAGIC_REFUSAL = ("Unable to parse metadata: Invalid UTXO set snapshot magic bytes. Please check if this is indeed a "
                 "snapshot file or if you are using an outdated snapshot format.: iostream error")


def read_varint(data, pos):
    """The base-128 integer of the coins records (each continued byte adds one)."""
    n = 0
    while True:
        byte = data[pos]
        pos += 1
        n = (n << 7) | (byte & 0x7F)
        if byte & 0x80:
            n += 1
        else:
            return n, pos


def read_compact_size(data, pos):
    first = data[pos]
    if first < 253:
        return first, pos + 1
    width = {253: 2, 254: 4, 255: 8}[first]
    return int.from_bytes(data[pos + 1:pos + 1 + width], "little"), pos + 1 + width


def parse_snapshot(data):
    """(metadata fields, [(txid hex, vout)]) of a binary snapshot; every byte must be accounted for."""
    meta = {"magic": data[0:5].hex(), "version": data[5:7].hex(), "network": data[7:11].hex(),
            "base": data[11:43][::-1].hex(), "count": int.from_bytes(data[43:51], "little")}
    pos = 51
    outpoints = []
    while pos < len(data):
        txid = data[pos:pos + 32][::-1].hex()
        pos += 32
        n, pos = read_compact_size(data, pos)
        for _ in range(n):
            vout, pos = read_compact_size(data, pos)
            _code, pos = read_varint(data, pos)
            _amount, pos = read_varint(data, pos)
            size, pos = read_varint(data, pos)
            pos += {0: 20, 1: 20, 2: 32, 3: 32, 4: 32, 5: 32}.get(size, size - 6)
            outpoints.append((txid, vout))
    assert pos == len(data), (pos, len(data))
    return meta, outpoints


class UTXOSnapshotTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.node = self.add_node(["-rpcdoccheck=1"])
        self.loader = self.add_node(["-rpcdoccheck=1"])
        for node in (self.node, self.loader):
            node.start()
        for node in (self.node, self.loader):
            node.wait_started()
        self.rpc = node_rpc(self.node)
        self.addCleanup(self.rpc.close)
        self.loader_rpc = node_rpc(self.loader)
        self.addCleanup(self.loader_rpc.close)
        self.wallet = MiniWallet(self.rpc)

    def assert_rpc_error(self, code, message, method, *params, rpc=None, contains=False):
        with self.assertRaises(RPCError) as ctx:
            (rpc or self.rpc).call(method, *params)
        error = ctx.exception.error
        self.assertEqual(error["code"], code, error)
        if contains:
            self.assertIn(message, error["message"])
        else:
            self.assertEqual(error["message"], message)

    def call_named(self, method, **params):
        reply = json.loads(self.rpc.raw(json.dumps({"jsonrpc": "2.0", "id": 1, "method": method,
                                                    "params": params})).body)
        if "error" in reply:
            raise RPCError(reply["error"], 200)
        return reply["result"]

    def chain_path(self, name):
        return os.path.join(self.node.chain_dir, name)

    def test_unspent_output_set_commands(self):
        self.wallet.mine(100)
        at_100 = self.rpc.call("gettxoutsetinfo")
        hash_100 = self.rpc.call("getblockhash", 100)
        # The first spend fans out into enough outputs that a text dump of the set outgrows a pipe's buffer.
        coin = [c for c in self.wallet.mature_coins(101) if c.coinbase][0]
        share = (coin.value - 100_000) // FAN_OUT
        self.wallet.mine(1, [self.wallet.spend([coin], outputs=[(self.wallet.script, share)] * FAN_OUT)])
        for height in range(102, 121):
            coin = [c for c in self.wallet.mature_coins(height) if c.coinbase][0]
            self.wallet.mine(1, [self.wallet.spend([coin])])
        self.assertEqual(self.rpc.call("getblockcount"), 120)
        tip = self.rpc.call("getbestblockhash")

        info = self.check_gettxoutsetinfo(tip, at_100)
        self.check_latest_dump(tip, info)
        self.check_text_dumps(tip, info)
        self.check_fifo_dump()
        self.check_rollback_dump(tip, hash_100, at_100)
        self.check_failed_rollback_restores_the_chain(tip)
        self.check_load()
        self.assertEqual(self.rpc.call("getbestblockhash"), tip)

    def check_gettxoutsetinfo(self, tip, at_100):
        info = self.rpc.call("gettxoutsetinfo")
        self.assertEqual(list(info), ["height", "bestblock", "txouts", "bogosize", "hash_serialized_3",
                                      "transactions", "disk_size", "total_amount"])
        self.assertEqual((info["height"], info["bestblock"]), (120, tip))
        self.assertGreater(info["txouts"], at_100["txouts"])
        self.assertLessEqual(info["transactions"], info["txouts"])
        self.assertIsInstance(info["disk_size"], int)  # the database's estimate: 0 while it sits in its log
        self.assertNotEqual(info["hash_serialized_3"], at_100["hash_serialized_3"])
        # The walk is deterministic: asking again gives the same statistics.
        self.assertEqual(self.rpc.call("gettxoutsetinfo", "hash_serialized_3"), info)

        muhash = self.rpc.call("gettxoutsetinfo", "muhash")
        self.assertEqual(list(muhash), ["height", "bestblock", "txouts", "bogosize", "muhash", "transactions",
                                        "disk_size", "total_amount"])
        self.assertEqual(muhash["txouts"], info["txouts"])
        none = self.call_named("gettxoutsetinfo", hash_type="none", use_index=False)
        self.assertNotIn("hash_serialized_3", none)
        self.assertNotIn("muhash", none)
        self.assertEqual(none["total_amount"], info["total_amount"])

        self.assert_rpc_error(-8, "'sha256' is not a valid hash_type", "gettxoutsetinfo", "sha256")
        for target in (5, tip):
            self.assert_rpc_error(-8, "Querying specific block heights requires coinstatsindex",
                                  "gettxoutsetinfo", "none", target)
        return info

    def check_latest_dump(self, tip, info):
        reply = self.rpc.call("dumptxoutset", "utxo.dat", "latest")
        path = self.chain_path("utxo.dat")
        self.assertEqual(list(reply), ["coins_written", "base_hash", "base_height", "path", "txoutset_hash",
                                       "nchaintx"])
        self.assertEqual(reply["path"], path)
        self.assertEqual((reply["base_hash"], reply["base_height"]), (tip, 120))
        self.assertEqual(reply["coins_written"], info["txouts"])
        self.assertEqual(reply["txoutset_hash"], info["hash_serialized_3"])
        self.assertEqual(reply["nchaintx"], self.rpc.call("getchaintxstats")["txcount"])
        self.assertFalse(os.path.exists(path + ".incomplete"))

        with open(path, "rb") as f:
            data = f.read()
        meta, outpoints = parse_snapshot(data)
        self.assertEqual(meta, {"magic": "7574786fff", "version": "0200", "network": REGTEST_MAGIC, "base": tip,
                                "count": info["txouts"]})
        self.assertEqual(len(outpoints), info["txouts"])
        self.assertEqual(len(set(outpoints)), len(outpoints))
        groups = [txid for n, (txid, _) in enumerate(outpoints) if n == 0 or outpoints[n - 1][0] != txid]
        self.assertEqual(len(groups), len(set(groups)))  # each transaction in one group
        self.assertEqual(len(groups), info["transactions"])
        dumped = set(outpoints)
        for coin in self.wallet.coins:
            self.assertIn((coin.txid, coin.index), dumped)

        self.assert_rpc_error(-8, path + " already exists. If you are sure this is what you want, move it out of "
                              "the way first", "dumptxoutset", "utxo.dat", "latest")
        self.assertFalse(os.path.exists(path + ".incomplete"))
        for params in ((), ("",)):
            self.assert_rpc_error(-8, 'Invalid snapshot type "" specified. Please specify "rollback" or "latest"',
                                  "dumptxoutset", "other.dat", *params)
        self.assert_rpc_error(-8, 'Invalid snapshot type "latest" specified with rollback option',
                              "dumptxoutset", "other.dat", "latest", {"rollback": 100})
        self.assert_rpc_error(-1, "snapshot_heights.size() > 0", "dumptxoutset", "other.dat", "rollback",
                              contains=True)
        self.assert_rpc_error(-8, "Target block height 121 after current tip 120", "dumptxoutset", "other.dat",
                              "", {"rollback": 121})
        self.assert_rpc_error(-1, self.rpc.call("help", "dumptxoutset"), "dumptxoutset", "other.dat", "latest",
                              None, ",")
        self.assertFalse(os.path.exists(self.chain_path("other.dat.incomplete")))

    def check_text_dumps(self, tip, info):
        reply = self.rpc.call("dumptxoutset", "pairs.txt", ["txid", "vout"], False, ":")
        with open(self.chain_path("pairs.txt")) as f:
            pairs = f.read().splitlines()
        self.assertEqual(len(pairs), info["txouts"])
        self.assertEqual(reply["coins_written"], info["txouts"])
        self.assertTrue(all(re.fullmatch("[0-9a-f]{64}:[0-9]+", line) for line in pairs), pairs[:3])
        coin = self.wallet.coins[0]
        self.assertIn(f"{coin.txid}:{coin.index}", pairs)
        # The named form writes the same file.
        self.call_named("dumptxoutset", path="named.txt", type="latest", format=["txid", "vout"],
                        show_header=False, separator=":")
        with open(self.chain_path("named.txt")) as f:
            self.assertEqual(f.read().splitlines(), pairs)

        self.rpc.call("dumptxoutset", "all.txt", [])
        with open(self.chain_path("all.txt")) as f:
            lines = f.read().splitlines()
        self.assertEqual(lines[0], f"#(blockhash {tip} ) {TEXT_COLUMNS}")
        self.assertEqual(len(lines), info["txouts"] + 1)
        rows = {tuple(line.split(",")[:2]): line.split(",") for line in lines[1:]}
        row = rows[(coin.txid, str(coin.index))]
        self.assertEqual(row[2:5], [str(coin.value), "1" if coin.coinbase else "0", str(coin.height)])
        self.assertEqual(row[5], self.wallet.script.hex())

        self.assert_rpc_error(-8, "unable to find item 'x'", "dumptxoutset", "bad.txt", ["txid", "x"])
        self.assertFalse(os.path.exists(self.chain_path("bad.txt")))
        self.assertFalse(os.path.exists(self.chain_path("bad.txt.incomplete")))
        self.assert_rpc_error(-3, "JSON value of type number is not of expected type string", "dumptxoutset",
                              "bad.txt", [5])

    def check_fifo_dump(self):
        fifo = self.chain_path("pipe.dat")
        os.mkfifo(fifo)
        received = []

        def read_all():
            with open(fifo, "rb") as f:
                received.append(f.read())

        reader = threading.Thread(target=read_all)
        reader.start()
        try:
            reply = self.rpc.call("dumptxoutset", fifo, "latest")
        finally:
            if reader.is_alive():
                # Unblock a reader still waiting for a writer before the test fails.
                with open(fifo, "wb"):
                    pass
            reader.join(30)
        self.assertEqual(reply["path"], fifo)
        with open(self.chain_path("utxo.dat"), "rb") as f:
            self.assertEqual(received, [f.read()])
        self.assertFalse(os.path.exists(fifo + ".incomplete"))

    def check_rollback_dump(self, tip, hash_100, at_100):
        # A block of a competing branch is known but not active: no rollback can reach it.
        other_wallet = MiniWallet(self.loader_rpc, secret=2)
        side = other_wallet.mine(1)[0]
        self.assertEqual(self.rpc.call("submitblock", self.loader_rpc.call("getblock", side, 0)), "inconclusive")
        tips_before = self.rpc.call("getchaintips")
        self.assert_rpc_error(-8, f"Block {side} is not on the active chain: only a block of the active chain can be "
                              "rolled back to", "dumptxoutset", "side.dat", "", {"rollback": side})
        self.assertFalse(os.path.exists(self.chain_path("side.dat.incomplete")))
        self.assertEqual(self.rpc.call("getchaintips"), tips_before)

        reply = self.call_named("dumptxoutset", path="rollback.dat", rollback=100)
        self.assertEqual((reply["base_height"], reply["base_hash"]), (100, hash_100))
        self.assertEqual(reply["txoutset_hash"], at_100["hash_serialized_3"])
        self.assertEqual(reply["coins_written"], at_100["txouts"])
        with open(self.chain_path("rollback.dat"), "rb") as f:
            meta, outpoints = parse_snapshot(f.read())
        self.assertEqual((meta["base"], meta["count"], len(outpoints)), (hash_100, at_100["txouts"], at_100["txouts"]))
        # The chain is back at its tip, with nothing left marked invalid.
        self.assertEqual(self.rpc.call("getbestblockhash"), tip)
        self.assertEqual(self.rpc.call("getchaintips"), tips_before)
        log = self.node.read_debug_log()
        successor = self.rpc.call("getblockhash", 101)
        self.assertIn(f'restore the chain with "reconsiderblock {successor}"', log)
        self.assertIn(f"dumptxoutset: reconsidered block {successor}", log)
        # The network was off while the chain was rolled back, and on again after it came back.
        suspended = log.index("SetNetworkActive: false")
        self.assertLess(suspended, log.index(f'restore the chain with "reconsiderblock {successor}"'))
        self.assertLess(log.index(f"dumptxoutset: reconsidered block {successor}"),
                        log.index("SetNetworkActive: true", suspended))
        # By hash, the rollback to the tip itself is a dump of the tip.
        self.assertEqual(self.call_named("dumptxoutset", path="tip.dat", rollback=tip)["base_hash"], tip)

    def check_failed_rollback_restores_the_chain(self, tip):
        """A reader that goes away makes the write fail after the rollback: the chain still returns to its tip."""
        fifo = self.chain_path("closed.pipe")
        os.mkfifo(fifo)
        reader = threading.Thread(target=lambda: os.close(os.open(fifo, os.O_RDONLY)))
        reader.start()
        tips_before = self.rpc.call("getchaintips")
        try:
            with self.assertRaises(RPCError) as ctx:
                self.rpc.call("dumptxoutset", fifo, None, {"format": [], "rollback": 110})
        finally:
            reader.join(30)
        self.assertEqual(ctx.exception.error["code"], -1, ctx.exception.error)
        self.assertIn("write failed", ctx.exception.error["message"])
        self.assertEqual(self.rpc.call("getbestblockhash"), tip)
        self.assertEqual(self.rpc.call("getchaintips"), tips_before)
        self.assertIn(f"dumptxoutset: reconsidered block {self.rpc.call('getblockhash', 111)}",
                      self.node.read_debug_log())

    def check_load(self):
        for height in range(1, 121):
            block_hash = self.rpc.call("getblockhash", height)
            self.assertIsNone(self.loader_rpc.call("submitheader", self.rpc.call("getblockheader", block_hash, False)))
        missing = os.path.join(self.loader.chain_dir, "missing.dat")
        self.assert_rpc_error(-8, f"Couldn't open file {missing} for reading.", "loadtxoutset", "missing.dat",
                              rpc=self.loader_rpc)
        self.assert_rpc_error(-22, MAGIC_REFUSAL, "loadtxoutset", self.chain_path("all.txt"), rpc=self.loader_rpc)
        self.assert_rpc_error(-32603, "assumeutxo block hash in snapshot metadata not recognized", "loadtxoutset",
                              self.chain_path("utxo.dat"), rpc=self.loader_rpc, contains=True)
        # The refused loads changed nothing; the node keeps serving.
        chainstates = self.loader_rpc.call("getchainstates")["chainstates"]
        self.assertEqual(len(chainstates), 1)
        self.assertEqual(self.loader_rpc.call("getblockcount"), 1)


if __name__ == "__main__":
    main()
