#!/usr/bin/env python3
"""A block below the blocks a start verifies whose stored copy was damaged in its coinbase (one byte of an output's
amount or script flipped, the header intact, so that the record still reads back under the block's hash). Every
reader of a stored block checks the copy against its header's commitments before it uses it, and none of them takes
the damaged copy for the block:

- the indexes' catch-up stops the node with exit status 1 and the text that names the block, its height, its file
  and -reindex, before it records anything of the block; after that -reindex, with the intact node as the peer, the
  indexes answer as the intact node's do;
- rescanblockchain fails with that text after "Rescan failed. Potentially corrupted data files.", the wallet's
  balances stay as they were, and its best block is kept below the damaged block;
- getblock at every verbosity, getblockstats, gettxoutproof, getrawtransaction with the block's hash and REST
  answer their error for a block that does not read back, with the text, and never the damaged bytes;
- getrawtransaction through a transaction index built before a witness byte of the block was damaged (the txid
  unchanged) answers the same error, and never the damaged transaction;
- a peer that asks for the block is disconnected ("Cannot load block from disk"), never sent it, and a fresh node
  with the intact node as its other peer gets the whole chain.

The damaged node is never stopped by any of these but the index, forgets nothing, records nothing invalid, and logs
the damaged copy once a run. A block whose record claims more bytes than the block has (its length field changed)
is answered by the raw readers with the block's own bytes."""

import os
import re
import struct

from framework.damaged_chain import BLOCKS, NODE_ARGS, DamagedChainTestCase
from framework.rpc import PathClient, RPCError
from framework.test_framework import main
from framework.util import flip_byte, unreadable_block_text, wait_until

INDEXES = ["-txindex", "-blockfilterindex", "-coinstatsindex"]
DAMAGED = 50  # its coinbase pays alice; far below the blocks a start verifies
WITNESS_DAMAGED = BLOCKS - 10  # its last transaction has a witness; below the blocks a start verifies
LONG = 60     # its record's length field made longer
CORRUPTED = "Rescan failed. Potentially corrupted data files."


class DamagedBlockReadersTest(DamagedChainTestCase):

    def indexes_synced(self, rpc):
        info = rpc.call("getindexinfo")
        return len(info) == 3 and all(i == {"synced": True, "best_block_height": BLOCKS} for i in info.values())

    def index_answers(self, rpc, coinbase_txid):
        return (rpc.call("getblockfilter", self.hashes[DAMAGED]), rpc.call("gettxoutsetinfo", "muhash"),
                rpc.call("getrawtransaction", coinbase_txid))

    def assert_error(self, call, code, message):
        with self.assertRaises(RPCError) as raised:
            call()
        self.assertEqual((raised.exception.error["code"], raised.exception.error["message"]), (code, message))

    def test_every_reader_of_a_damaged_copy(self):
        # Copies taken before the intact node builds its indexes.
        indexed = self.copy("indexed")
        served = self.copy("served", extra_args=["-rest", "-debug=net"])

        # The intact node, with the indexes, is the reference and the healthy peer.
        since = len(self.source.read_debug_log())
        self.source.start(["-debug=net", *INDEXES])
        source_rpc = self.rpc_of(self.source, since=since)
        wait_until(lambda: self.indexes_synced(source_rpc), timeout=120, what="the intact node's indexes")
        coinbase = source_rpc.call("getblock", self.hashes[DAMAGED], 2)["tx"][0]
        clean_answers = self.index_answers(source_rpc, coinbase["txid"])
        long_hex = source_rpc.call("getblock", self.hashes[LONG], 0)

        # indexed: a byte of the coinbase's output script; served: a byte of its amount, which pays alice, and the
        # length field of another block's record made larger.
        name, amount_at = self.coinbase_amount_at(indexed, DAMAGED, coinbase)
        script_bytes = len(coinbase["vout"][0]["scriptPubKey"]["hex"]) // 2
        self.flip(indexed, name, amount_at + 8 + 1 + script_bytes // 2)
        self.damage_coinbase_amount(served, DAMAGED, coinbase)
        long_name, long_at = self.where[LONG]
        (length,) = struct.unpack_from("<Q", self.plain_files(served, long_name)[long_name], long_at - 8)
        self.assertEqual(length, len(long_hex) // 2)
        bit = next(b for b in range(8, 16) if not length >> b & 1)  # set, it makes the length 2**bit larger
        long_path = os.path.join(self.blocks_dir(served), long_name)
        self.assertGreater(os.path.getsize(long_path), long_at + length + (1 << bit))
        flip_byte(long_path, long_at - 8 + bit // 8, 1 << bit % 8)

        def texts(node):
            path = os.path.join(self.blocks_dir(node), name)
            text = unreadable_block_text(self.hashes[DAMAGED], DAMAGED, path)
            return (text, text[len("Error: "):-1],
                    f"Block {self.hashes[DAMAGED]} at height {DAMAGED} in {path} does not match its header's")

        _, message, damaged_line = texts(served)
        block_hash = self.hashes[DAMAGED]

        with self.subTest(reader="RPC and REST"):
            since = len(served.read_debug_log())
            served.start()
            rpc = self.rpc_of(served, since=since)
            for verbosity in range(4):
                self.assert_error(lambda: rpc.call("getblock", block_hash, verbosity), -1, message)
            self.assert_error(lambda: rpc.call("getblockstats", block_hash), -1, message)
            self.assert_error(lambda: rpc.call("gettxoutproof", [coinbase["txid"]], block_hash), -32603, message)
            self.assert_error(lambda: rpc.call("getrawtransaction", coinbase["txid"], 0, block_hash), -1, message)
            for rest_path in (f"/rest/block/{block_hash}.bin", f"/rest/block/{block_hash}.hex",
                              f"/rest/block/{block_hash}.json", f"/rest/block/notxdetails/{block_hash}.json"):
                self.assertEqual(self.rest(served, rest_path), (404, f"{message}\r\n".encode()), rest_path)
            # A record longer than its block: the block's own bytes, and none of the next record's.
            self.assertEqual(rpc.call("getblock", self.hashes[LONG], 0), long_hex)
            self.assertEqual(self.rest(served, f"/rest/block/{self.hashes[LONG]}.bin"), (200, bytes.fromhex(long_hex)))
            self.assertEqual(self.rest(served, f"/rest/block/{self.hashes[LONG]}.hex"),
                             (200, f"{long_hex}\n".encode()))
            self.assertEqual(rpc.call("getbestblockhash"), self.hashes[BLOCKS])
            self.assertEqual([t for t in rpc.call("getchaintips") if t["status"] != "active"], [])

        with self.subTest(reader="a peer"):
            # A fresh node whose only peer is the damaged one stops below the block, disconnected at each request;
            # given the intact node too, it gets the whole chain.
            fresh = self.add_node(NODE_ARGS)
            since_served = len(served.read_debug_log())
            fresh.start([f"-connect=127.0.0.1:{served.p2p_port}"])
            fresh_rpc = self.rpc_of(fresh)
            # The blocks below it arrive, the damaged one never: each request of it ends the connection.
            wait_until(lambda: fresh_rpc.call("getblockcount") == DAMAGED - 1 and
                       served.read_debug_log()[since_served:].count("Cannot load block from disk") >= 2,
                       timeout=60, what="the blocks below the damaged one, and two requests of it")
            fresh_rpc.call("addnode", f"127.0.0.1:{self.source.p2p_port}", "onetry")
            wait_until(lambda: fresh_rpc.call("getbestblockhash") == self.hashes[BLOCKS], timeout=120,
                       what="the fresh node at the tip")
            fresh_rpc.close()
            self.assertEqual(fresh.stop(), 0)

        with self.subTest(reader="a wallet's scan"):
            alice = PathClient(rpc, "/wallet/alice")
            self.assert_error(lambda: alice.call("rescanblockchain", 0), -1, f"{CORRUPTED} {message}")
            self.assertEqual(self.state_of(rpc), self.reference)
            log = served.read_debug_log()[since:]
            # Nothing from the damaged block on counts as scanned: the next load scans it.
            kept = re.search(r"\[alice\] Best block kept below height (\d+) for the rest of this run", log)
            self.assertIsNotNone(kept)
            self.assertLessEqual(int(kept.group(1)), DAMAGED)
            # Met by every reader above, the damaged copy was logged once.
            self.assertEqual(log.count(damaged_line), 1)
            self.assertNotIn("ConnectTip", log)
            rpc.close()
            self.assertEqual(served.stop(), 0)
            # The way out the text names; the wallet then scans the block the damage hid.
            log = self.run_to_reference(served, ["-reindex"], peer=True)
            self.assertIn("AcceptBlock: bad-txnmrklroot", log)

        with self.subTest(reader="the indexes"):
            text, _, line = texts(indexed)
            # Nothing of the block recorded: the next start meets it again.
            for _ in range(2):
                self.assertIn(line, self.refused_with(indexed, INDEXES, text))
            since = len(indexed.read_debug_log())
            indexed.start(["-reindex", *INDEXES, f"-connect=127.0.0.1:{self.source.p2p_port}"])
            rpc = self.rpc_of(indexed, since=since)
            wait_until(lambda: self.indexes_synced(rpc), timeout=300, what="the indexes rebuilt")
            self.assertEqual(self.index_answers(rpc, coinbase["txid"]), clean_answers)
            self.assertEqual(self.state_of(rpc), self.reference)
            rpc.close()
            self.assertEqual(indexed.stop(), 0)

        with self.subTest(reader="the transaction index"):
            witness_tx = self.txs[WITNESS_DAMAGED][-1]["txid"]
            source_rpc.close()
            self.assertEqual(self.source.stop(), 0)
            looked_up = self.copy("looked_up")
            path = self.damage_witness(looked_up, WITNESS_DAMAGED)
            message = unreadable_block_text(self.hashes[WITNESS_DAMAGED], WITNESS_DAMAGED, path)[len("Error: "):-1]
            since = len(looked_up.read_debug_log())
            looked_up.start(["-txindex"])
            rpc = self.rpc_of(looked_up, since=since)
            wait_until(lambda: rpc.call("getindexinfo")["txindex"]["synced"], timeout=60, what="the synced index")
            for verbosity in (0, 1):
                self.assert_error(lambda: rpc.call("getrawtransaction", witness_tx, verbosity), -1, message)
            # A transaction of a sound block is still answered through the index.
            other = self.txs[WITNESS_DAMAGED - 1][-1]["txid"]
            self.assertEqual(rpc.call("getrawtransaction", other), self.txs[WITNESS_DAMAGED - 1][-1]["hex"])
            rpc.close()
            self.assertEqual(looked_up.stop(), 0)


if __name__ == "__main__":
    main()
