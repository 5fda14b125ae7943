#!/usr/bin/env python3
"""Transaction-out proofs end to end: gettxoutproof and verifytxoutproof in the plain form and the witness form, over
blocks of mini-wallet spends (every mined block carries a witness commitment). The proofs are read and checked here
by an independent merkle check (double SHA-256 over txids and wtxids, the witness commitment), and a forged witness
tree over inner nodes is refused. Argument errors, spent transactions, pruned blocks and unknown markers are
answered with their exact errors while the node keeps serving."""

import os
import struct
import threading
import time

from framework.rpc import RPCError, node_rpc
from framework.test_framework import OrrindelTestCase, main
from framework.wallet import MiniWallet, compact_size, hash256, header_length, read_compact_size, Transaction

COMMITMENT_PREFIX = bytes.fromhex("6a24aa21a9ed")


def merkle_root(leaves):
    """The merkle root of 32-byte leaves (internal byte order), the last one paired with itself on odd levels."""
    level = list(leaves)
    while len(level) > 1:
        if len(level) % 2:
            level.append(level[-1])
        level = [hash256(level[i] + level[i + 1]) for i in range(0, len(level), 2)]
    return level[0]


def read_tree(data, pos):
    """(count, hashes, flag bits, position after) of a serialized partial merkle tree."""
    count = struct.unpack_from("<I", data, pos)[0]
    n, pos = read_compact_size(data, pos + 4)
    hashes = [data[pos + 32 * i:pos + 32 * (i + 1)] for i in range(n)]
    pos += 32 * n
    m, pos = read_compact_size(data, pos)
    bits = [(data[pos + i // 8] >> (i % 8)) & 1 for i in range(8 * m)]
    return count, hashes, bits, pos + m


def tree_bytes(count, hashes, bits):
    packed = bytearray((len(bits) + 7) // 8)
    for i, bit in enumerate(bits):
        packed[i // 8] |= bit << (i % 8)
    return struct.pack("<I", count) + compact_size(len(hashes)) + b"".join(hashes) + compact_size(len(packed)) + \
        bytes(packed)


def extract(count, hashes, bits):
    """(root, [(position, hash)]) of a partial merkle tree, walked depth first."""
    height = 0
    while (count + (1 << height) - 1) >> height > 1:
        height += 1
    state = {"bit": 0, "hash": 0}
    matches = []

    def width(h):
        return (count + (1 << h) - 1) >> h

    def walk(h, pos):
        flag = bits[state["bit"]]
        state["bit"] += 1
        if h == 0 or not flag:
            value = hashes[state["hash"]]
            state["hash"] += 1
            if h == 0 and flag:
                matches.append((pos, value))
            return value
        left = walk(h - 1, pos * 2)
        right = walk(h - 1, pos * 2 + 1) if pos * 2 + 1 < width(h - 1) else left
        return hash256(left + right)

    return walk(height, 0), matches


class TxOutProofTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.node, self.rpc = self.start_node_with_rpc(["-rpcdoccheck=1"])
        self.wallet = MiniWallet(self.rpc)

    def mine_spends(self, count):
        """A block holding count spends of mature coins; (block hash, its transactions as parsed)."""
        height = self.rpc.call("getblockcount") + 1
        coins = [c for c in self.wallet.mature_coins(height) if c.coinbase][:count]
        spends = [self.wallet.spend([c]) for c in coins]
        block_hash = self.wallet.mine(1, spends)[0]
        block = bytes.fromhex(self.rpc.call("getblock", block_hash, 0))
        pos = header_length(block)
        n, pos = read_compact_size(block, pos)
        txs = []
        for _ in range(n):
            tx, pos = Transaction.parse(block, pos)
            txs.append(tx)
        return block_hash, txs

    def assert_proves_nothing(self, proof, options, empty):
        try:
            self.assertEqual(self.rpc.call("verifytxoutproof", proof, options), empty)
        except RPCError as e:
            self.assertEqual(e.error["code"], -1)

    def check_plain_proof(self, proof_hex, block_hash, txs, wanted):
        proof = bytes.fromhex(proof_hex)
        count, hashes, bits, end = read_tree(proof, header_length(proof))
        self.assertEqual(end, len(proof))
        self.assertEqual(count, len(txs))
        root, matches = extract(count, hashes, bits)
        self.assertEqual(root[::-1].hex(), self.rpc.call("getblockheader", block_hash)["merkleroot"])
        self.assertEqual(root, merkle_root([t.txid_bytes() for t in txs]))
        self.assertEqual([h[::-1].hex() for _, h in matches], [t.txid() for t in txs if t.txid() in wanted])

    def test_plain_proofs(self):
        self.wallet.mine(105)
        block_hash, txs = self.mine_spends(3)
        coinbase, spend = txs[0].txid(), txs[1].txid()
        for wanted in ([spend], [coinbase], [txs[3].txid(), spend]):
            proof = self.rpc.call("gettxoutproof", wanted)
            self.assertEqual(proof, self.rpc.call("gettxoutproof", wanted, block_hash))
            self.check_plain_proof(proof, block_hash, txs, wanted)
            self.assertEqual(self.rpc.call("verifytxoutproof", proof), [t.txid() for t in txs if t.txid() in wanted])

        # Argument errors, each answered exactly.
        self.assert_rpc_error(-8, "Parameter 'txids' cannot be empty", "gettxoutproof", [])
        self.assert_rpc_error(-8, "Invalid parameter, duplicated txid: " + spend.upper(), "gettxoutproof",
                              [spend, spend.upper()])
        self.assert_rpc_error(-5, "Block not found", "gettxoutproof", [spend], "11" * 32)
        self.assert_rpc_error(-8, "proof must be hexadecimal string (not 'zz')", "verifytxoutproof", "zz")
        proof = self.rpc.call("gettxoutproof", [spend])
        self.assert_rpc_error(-1, "DataStream::read(): end of data", "verifytxoutproof", proof[:-2])

        # A changed merkle root proves nothing, without any chain test.
        tampered = bytearray.fromhex(proof)
        tampered[-3] ^= 1
        self.assertEqual(self.rpc.call("verifytxoutproof", tampered.hex()), [])

        # A transaction whose outputs are all spent is found only through the block named.
        next_block, next_txs = self.mine_spends(0)
        child = self.wallet.spend([MiniWallet.output_coin(txs[1], 0, None)])
        self.wallet.mine(1, [child])
        self.assert_rpc_error(-5, "Transaction not yet in block", "gettxoutproof", [spend])
        self.check_plain_proof(self.rpc.call("gettxoutproof", [spend], block_hash), block_hash, txs, [spend])
        # Txids of two blocks: one block cannot prove both.
        self.assert_rpc_error(-5, "Not all transactions found in specified or retrieved block", "gettxoutproof",
                              [coinbase, next_txs[0].txid()])
        self.assert_rpc_error(-5, "Not all transactions found in specified or retrieved block", "gettxoutproof",
                              [next_txs[0].txid()], block_hash)

        # A proof of a block that left the active chain is refused; the tip itself has one confirmation.
        witness = self.rpc.call("gettxoutproof", [txs[2].txid()], block_hash, {"prove_witness": True})
        tip = self.rpc.call("getbestblockhash")
        tip_proof = self.rpc.call("gettxoutproof", [self.rpc.call("getblock", tip)["tx"][0]], tip,
                                  {"prove_witness": True})
        self.assertEqual(self.rpc.call("verifytxoutproof", tip_proof["proof"], {"verify_witness": True})
                         ["confirmations"], 1)
        self.rpc.call("invalidateblock", block_hash)
        self.assert_rpc_error(-5, "Block not found in chain", "verifytxoutproof", proof)
        self.assert_rpc_error(-5, "Block not found in chain", "verifytxoutproof", witness["proof"],
                              {"verify_witness": True})
        self.rpc.call("reconsiderblock", block_hash)
        self.assertEqual(self.rpc.call("verifytxoutproof", proof), [spend])

    def test_witness_proofs(self):
        self.wallet.mine(105)
        block_hash, txs = self.mine_spends(3)
        height = self.rpc.call("getblockcount")
        block = self.rpc.call("getblock", block_hash, 2)
        wtxids = {t["txid"]: t["hash"] for t in block["tx"]}
        wanted = [txs[0].txid(), txs[2].txid()]
        reply = self.rpc.call("gettxoutproof", wanted, None, {"prove_witness": True})
        self.assertEqual(reply["proven"], {
            "blockhash": block_hash, "blockheight": height,
            "tx": [{"txid": t.txid(), "wtxid": wtxids[t.txid()], "blockindex": i}
                   for i, t in enumerate(txs) if t.txid() in wanted]})
        verified = self.rpc.call("verifytxoutproof", reply["proof"], {"verify_witness": True})
        self.assertEqual(verified, {
            "blockheight": height, "confirmations": 1, "blockhash": block_hash,
            "tx": [{"wtxid": txs[0].txid(), "blockindex": 0}, {"wtxid": wtxids[txs[2].txid()], "blockindex": 2}]})
        self.assertEqual(list(verified), ["blockheight", "confirmations", "blockhash", "tx"])

        # The independent check: the txid tree proves the coinbase, the wtxid tree the requested wtxids, and the
        # coinbase's commitment binds the wtxid root.
        proof = bytes.fromhex(reply["proof"])
        self.assertEqual(struct.unpack_from("<i", proof, 0)[0], -2)
        pos = 4 + header_length(proof[4:])
        count, hashes, bits, pos = read_tree(proof, pos)
        root, matches = extract(count, hashes, bits)
        self.assertEqual(root, merkle_root([t.txid_bytes() for t in txs]))
        self.assertEqual([p for p, _ in matches], [0])
        gentx, pos = Transaction.parse(proof, pos)
        self.assertEqual(gentx.txid(), txs[0].txid())
        witness_tree_at = pos
        wcount, whashes, wbits, pos = read_tree(proof, pos)
        self.assertEqual(pos, len(proof))
        wleaves = [bytes(32)] + [bytes.fromhex(wtxids[t.txid()])[::-1] for t in txs[1:]]
        wroot, wmatches = extract(wcount, whashes, wbits)
        self.assertEqual(wroot, merkle_root(wleaves))
        self.assertEqual(wmatches, [(0, bytes(32)), (2, wleaves[2])])
        commitment = [o.script for o in gentx.outputs if o.script[:6] == COMMITMENT_PREFIX][-1]
        self.assertEqual(commitment[6:38], hash256(wroot + gentx.inputs[0].witness[0]))

        # Reading a witness proof as a plain one (or the reverse) proves nothing: a read error or the empty reply.
        self.assert_proves_nothing(reply["proof"], None, [])
        self.assert_proves_nothing(self.rpc.call("gettxoutproof", wanted), {"verify_witness": True}, {})

        # A witness tree over the two inner nodes of this four-transaction block has the witness root as its root
        # and passes the commitment, but it spans two "transactions", not four: an inner hash would be shown as a
        # wtxid at an invented position. It proves nothing.
        inner = [hash256(wleaves[0] + wleaves[1]), hash256(wleaves[2] + wleaves[3])]
        forged = proof[:witness_tree_at] + tree_bytes(2, inner, [1, 0, 1])
        self.assertEqual(self.rpc.call("verifytxoutproof", forged.hex(), {"verify_witness": True}), {})

        # A marker this format never writes is a read error; the node keeps serving.
        unknown = struct.pack("<i", -3) + proof[4:]
        self.assert_rpc_error(-1, "unknown merkle proof marker", "verifytxoutproof", unknown.hex(),
                              {"verify_witness": True})
        self.assertEqual(self.rpc.call("getblockcount"), height)

    def test_transaction_index(self):
        """With the transaction index a transaction whose outputs are all spent is found; a block a reorganisation
        abandoned is not proven unless named."""
        node, rpc = self.start_node_with_rpc(["-txindex"])
        wallet = MiniWallet(rpc)
        wallet.mine(101)
        coin = [c for c in wallet.mature_coins(102) if c.coinbase][0]
        tx = wallet.spend([coin])
        [block_hash] = wallet.mine(1, [tx])
        wallet.mine(1, [wallet.spend([MiniWallet.output_coin(tx, 0, None)])])
        proof = rpc.call("gettxoutproof", [tx.txid()])
        self.assertEqual(rpc.call("verifytxoutproof", proof), [tx.txid()])

        rpc.call("invalidateblock", block_hash)
        self.assert_rpc_error(-5, "Transaction not yet in block", "gettxoutproof", [tx.txid()], rpc=rpc)
        stale = rpc.call("gettxoutproof", [tx.txid()], block_hash)
        self.assert_rpc_error(-5, "Block not found in chain", "verifytxoutproof", stale, rpc=rpc)

    def test_unknown_txids_leave_the_node_serving(self):
        """A search of the coins for many txids the node never saw takes the chain's lock one txid at a time: other
        commands are answered while it runs."""
        self.rpc.call("generatetoaddress", 300, self.wallet.address)
        unknown = [os.urandom(32).hex() for _ in range(200)]
        searcher = node_rpc(self.node)
        self.addCleanup(searcher.close)
        outcome = {}

        def search():
            try:
                searcher.call("gettxoutproof", unknown)
            except RPCError as e:
                outcome["error"] = e.error

        thread = threading.Thread(target=search)
        thread.start()
        waits = []
        while True:
            start = time.monotonic()
            self.assertEqual(self.rpc.call("getblockcount"), 300)
            waits.append(time.monotonic() - start)
            if not thread.is_alive():
                break
        thread.join()
        self.assertEqual(outcome["error"], {"code": -5, "message": "Transaction not yet in block"})
        self.assertLess(max(waits), 0.25, waits)

    def test_pruned_block(self):
        node, rpc = self.start_node_with_rpc(["-prune=1", "-fastprune"])
        wallet = MiniWallet(rpc)
        first = wallet.mine(1)[0]
        coinbase = rpc.call("getblock", first)["tx"][0]
        while rpc.call("getblockcount") < 700:
            rpc.call("generatetoaddress", 100, wallet.address)
        self.assertGreater(rpc.call("pruneblockchain", 400), 1)
        self.assert_rpc_error(-1, "Block not available (pruned data)", "gettxoutproof", [coinbase], first, rpc=rpc)
        self.assert_rpc_error(-1, "Block not available (pruned data)", "gettxoutproof", [coinbase], rpc=rpc)


if __name__ == "__main__":
    main()
