"""A chain of 310 blocks in small block files (-fastprune), mined by a node with two wallets that pay each other, so
that the last blocks hold transactions with witnesses; what that node reached (the reference: its tip, the hash of
its UTXO set, each wallet's balances, coins and transactions); and what the tests of damaged files need: where each
block, each transaction's witness and each block's undo data lie in the files, read through the blocks directory's
key, one byte of them flipped in place, and copies of the stopped node's data directory to damage.

The source node stays the intact peer: started listening on 127.0.0.1, it holds every block a damaged copy lacks.
Every node here runs with -checkblockindex=1."""

import contextlib
import http.client
import os
import re
import struct

from .rpc import PathClient
from .test_framework import OrrindelTestCase
from .util import (copy_stopped_datadir, flip_byte, locate_block_headers, plain_block_files, unreadable_block_text,
                   wait_until)

BLOCKS = 310
WALLETS = ("alice", "bob")
RECORD_HEADER = 12  # the network's magic and the record's length before each block or undo record in a file
CHECKSUM = 32       # the hash after each undo record
INTERNAL = "internal error"
CORRUPTED = "Rescan failed. Potentially corrupted data files."
LOAD_FAILED = "Failed to rescan the wallet during initialization"
NODE_ARGS = ["-fastprune", "-checkblockindex=1", "-fallbackfee=0.0002"]


def wallet_state(wallet):
    """What the reference compares of a wallet: its balances, its coins and its transactions, each with the block
    that confirms it."""
    coins = sorted((c["txid"], c["vout"], c["amount"], c["confirmations"]) for c in wallet.call("listunspent", 0))
    txs = sorted((t["txid"], t["category"], t["amount"], t.get("vout"), t.get("blockhash"), t["confirmations"])
                 for t in wallet.call("listtransactions", "*", 10000))
    return wallet.call("getbalances")["mine"], coins, txs


def chain_state(rpc):
    """The chain's tip and the hash of its UTXO set."""
    info = rpc.call("gettxoutsetinfo", "muhash")
    return rpc.call("getbestblockhash"), info["height"], info["muhash"]


class DamagedChainTestCase(OrrindelTestCase):
    """Builds the chain once per test (setUp): self.source, self.hashes (by height), self.reference, self.where
    (height -> (blk file name, offset of the block in it)) and self.undo_where (height -> (rev file name, offset of
    the undo record's data, its size))."""

    def setUp(self):
        super().setUp()
        self.skip_unless_wallet()
        source = self.add_node(NODE_ARGS)
        source.start()
        rpc = self.rpc_of(source)
        for name in WALLETS:
            rpc.call("createwallet", name, False, False, None, False, True, True)
        alice, bob = (PathClient(rpc, f"/wallet/{name}") for name in WALLETS)
        rpc.call("generatetoaddress", 101, alice.call("getnewaddress"))
        # Payments both ways, mined as they go: the wallets' histories span the chain, and every block from 290 on
        # holds some.
        while rpc.call("getblockcount") < BLOCKS:
            height = rpc.call("getblockcount")
            if height >= 290 or height % 20 == 0:
                alice.call("sendtoaddress", bob.call("getnewaddress"), 1.5)
                if bob.call("getbalances")["mine"]["trusted"] > 1:
                    bob.call("sendtoaddress", alice.call("getnewaddress"), 0.25)
            rpc.call("generatetoaddress", 1 if height >= 280 else min(10 - height % 10, 280 - height),
                     (alice if height % 2 else bob).call("getnewaddress"))
        self.assertEqual(rpc.call("getblockcount"), BLOCKS)
        self.hashes = [rpc.call("getblockhash", h) for h in range(BLOCKS + 1)]
        self.raw = {h: bytes.fromhex(rpc.call("getblock", self.hashes[h], 0)) for h in range(BLOCKS - 20, BLOCKS + 1)}
        self.txs = {h: rpc.call("getblock", self.hashes[h], 2)["tx"] for h in range(BLOCKS - 20, BLOCKS + 1)}
        headers = [bytes.fromhex(rpc.call("getblockheader", h, False)) for h in self.hashes]
        self.reference = self.state_of(rpc)
        rpc.close()
        self.assertEqual(source.stop(), 0)
        self.source = source
        self.locate(source, headers)

    # --- the files ---------------------------------------------------------------------------------------------

    def blocks_dir(self, node):
        return os.path.join(node.chain_dir, "blocks")

    def plain_files(self, node, prefix):
        """Each file of the blocks directory whose name starts with prefix, read through the directory's key."""
        return plain_block_files(self.blocks_dir(node), prefix)

    def locate(self, node, headers):
        self.where = dict(enumerate(locate_block_headers(self.blocks_dir(node), headers)))
        # An undo file holds the undo records of its block file's blocks (genesis has none), in the order they were
        # connected: by height, on a chain mined in order.
        undos = self.plain_files(node, "rev")
        self.undo_where = {}
        for rev_name, data in undos.items():
            blk_name = "blk" + rev_name[3:]
            heights = sorted(h for h, (name, _) in self.where.items() if name == blk_name and h > 0)
            offset = 0
            for height in heights:
                (size,) = struct.unpack_from("<Q", data, offset + 4)
                self.undo_where[height] = (rev_name, offset + RECORD_HEADER, size)
                offset += RECORD_HEADER + size + CHECKSUM
            # Past the last record the file holds only the zeros of its allocation, never written through the key.
            with open(os.path.join(self.blocks_dir(node), rev_name), "rb") as f:
                f.seek(offset)
                self.assertEqual(f.read().strip(b"\0"), b"", rev_name)

    def witness_offset(self, height):
        """Where, in the block at height, the middle byte of the first witness element of its last transaction
        lies."""
        tx = self.txs[height][-1]
        self.assertNotEqual(tx["vin"][0].get("txinwitness"), None, f"block {height}'s last transaction")
        element = bytes.fromhex(tx["vin"][0]["txinwitness"][0])
        tx_at = self.raw[height].find(bytes.fromhex(tx["hex"]))
        self.assertGreater(tx_at, 0)
        at = self.raw[height].find(element, tx_at)
        self.assertGreater(at, tx_at)
        return at + len(element) // 2

    def coinbase_amount_at(self, node, height, coinbase):
        """Where, in its block file, the amount of the first output of the block's coinbase lies (file name,
        offset): its script follows those 8 bytes and the byte of its length."""
        name, block_at = self.where[height]
        plain = self.plain_files(node, name)[name]
        tx_at = plain.find(bytes.fromhex(coinbase["hex"]), block_at)
        self.assertGreater(tx_at, block_at)
        script = bytes.fromhex(coinbase["vout"][0]["scriptPubKey"]["hex"])
        script_at = plain.find(bytes([len(script)]) + script, tx_at)
        self.assertGreater(script_at, tx_at)
        return name, script_at - 8

    def damage_coinbase_amount(self, node, height, coinbase):
        """One bit of the amount the block's coinbase pays flipped: the block's header, and with it its hash, stays
        intact, and its transactions no longer match the header's commitment. Answers the block file's path."""
        name, amount_at = self.coinbase_amount_at(node, height, coinbase)
        flip_byte(os.path.join(self.blocks_dir(node), name), amount_at + 5, 0x01)
        return os.path.join(self.blocks_dir(node), name)

    def flip(self, node, name, offset):
        """Flips every bit of the byte at offset of the blocks directory's file name; answers the byte's old and
        new values as stored."""
        return flip_byte(os.path.join(self.blocks_dir(node), name), offset)

    def damage_witness(self, node, height):
        """One byte flipped in a transaction's witness in the block at height: its header, and with it its hash,
        stays intact."""
        name, block_at = self.where[height]
        self.flip(node, name, block_at + self.witness_offset(height))
        self.assertEqual(self.plain_files(node, name)[name][block_at:block_at + 80], self.raw[height][:80])
        return os.path.join(self.blocks_dir(node), name)

    def damage_undo(self, node, height):
        """One byte flipped in the undo data of the block at height, in the script of its last spent coin (the
        record still reads, and its checksum no longer matches); (the rev file's path, the record's position)."""
        name, at, size = self.undo_where[height]
        self.flip(node, name, at + size - 2)
        return os.path.join(self.blocks_dir(node), name), at

    # --- nodes ---------------------------------------------------------------------------------------------------

    def rest(self, node, path):
        """A GET of path on the node's REST interface, on a connection of its own: (status, body bytes)."""
        connection = http.client.HTTPConnection("127.0.0.1", node.rpc_port, timeout=60)
        try:
            connection.request("GET", path)
            reply = connection.getresponse()
            return reply.status, reply.read()
        finally:
            connection.close()

    def copy(self, name, source=None, extra_args=()):
        """A stopped copy of the source node's data directory (or another's), as a new node with its own ports."""
        datadir = os.path.join(self.tmpdir, name)
        copy_stopped_datadir((source or self.source).datadir, datadir)
        return self.add_node([*NODE_ARGS, *extra_args], datadir=datadir)

    def state_of(self, rpc):
        wallets = tuple(wallet_state(PathClient(rpc, f"/wallet/{name}")) for name in WALLETS)
        return chain_state(rpc), wallets

    def settled_state_of(self, rpc, tip):
        """state_of, once both wallets have processed the block tip."""
        for name in WALLETS:
            wallet = PathClient(rpc, f"/wallet/{name}")
            wait_until(lambda: wallet.call("getwalletinfo")["lastprocessedblock"]["hash"] == tip,
                       timeout=120, what=f"wallet {name} at the tip")
        return self.state_of(rpc)

    def refused_with(self, node, args, text):
        """A start that ends with exit status 1 and exactly text on standard error; the log of that start."""
        since = len(node.read_debug_log())
        status, _, err = node.run_once(list(args), timeout=120)
        self.assertEqual((status, err), (1, text))
        self.assertNotIn(INTERNAL, err)
        return node.read_debug_log()[since:]

    def stopped_with(self, node, text):
        """The running node stops by itself with exit status 1 and text on standard error."""
        wait_until(lambda: node.process.poll() is not None, timeout=120, what="the node's own stop")
        err = node.read_stderr()
        self.assertEqual(node.stop(), 1, err)
        self.assertEqual(err, text)

    def start_source(self):
        """The intact node, as the peer on 127.0.0.1."""
        since = len(self.source.read_debug_log())
        self.source.start(["-debug=net"])
        self.rpc_of(self.source, since=since).close()

    def run_to_reference(self, node, args=(), peer=False, wait_for=None, reference=None):
        """Starts the node (connected to the source when peer is True, or to the node peer), waits for the line
        wait_for of this start when given, until it reaches the reference tip with no invalid tip; checks the chain
        and the wallets against the reference, and stops it. reference: (tip hash, state_of) of another chain than
        the source's. Answers the log of the start."""
        tip, state = reference or (self.hashes[BLOCKS], self.reference)
        since = len(node.read_debug_log())
        peer_node = self.source if peer is True else peer
        connect = [f"-connect=127.0.0.1:{peer_node.p2p_port}"] if peer_node else []
        node.start([*args, *connect])
        rpc = self.rpc_of(node, since=since)
        if wait_for:
            node.wait_for_log(wait_for, since=since, timeout=300)
        wait_until(lambda: rpc.call("getbestblockhash") == tip, timeout=300, what="the reference tip")
        node.wait_for_log("initload thread exit", since=since, timeout=300)
        tips = rpc.call("getchaintips")
        self.assertEqual([t for t in tips if t["status"] == "invalid"], [])
        self.assertEqual(self.settled_state_of(rpc, tip), state)
        rpc.close()
        self.assertEqual(node.stop(), 0)
        return node.read_debug_log()[since:]

    @contextlib.contextmanager
    def running(self, node):
        """The node started, and its client; stopped in order afterwards."""
        rpc = self.start_rpc(node)
        yield rpc
        rpc.close()
        self.assertEqual(node.stop(), 0)

    def block_text(self, node, height):
        """What the node says of the block at height when it does not read back from its block file, without
        "Error: " and the line's end."""
        path = os.path.join(self.blocks_dir(node), self.where[height][0])
        return unreadable_block_text(self.hashes[height], height, path)[len("Error: "):-1]

    def failed_rescan(self, node, text, kept_below):
        """Starts the node, has alice's rescanblockchain 0 fail with the text after the rescan's own, and answers
        the node's client: the wallets hold what they held, and alice's best block stays just below the height
        kept_below."""
        since = len(node.read_debug_log())
        rpc = self.start_rpc(node)
        alice = PathClient(rpc, "/wallet/alice")
        self.assert_rpc_error(-1, f"{CORRUPTED} {text}", "rescanblockchain", 0, rpc=alice)
        self.assertEqual(self.state_of(rpc), self.reference)
        kept = re.findall(r"\[alice\] Best block kept below height (\d+) for the rest of this run",
                          node.read_debug_log()[since:])
        self.assertEqual(kept, [str(kept_below)])
        return rpc

    def way_out(self, node, reference=None, met=None):
        """-reindex with the intact node as the peer: the chain and both wallets as the intact node holds them
        (reference: its tip and state when it has grown); answers the log of that start, which holds the line met
        when given (what the reindex said of the copy it met)."""
        self.start_source()
        log = self.run_to_reference(node, ["-reindex"], peer=True, reference=reference)
        self.assertEqual(self.source.stop(), 0)
        if met:
            self.assertIn(met, log)
        return log

    def two_plain_starts(self, node, args=(), reference=None):
        """The next two starts with no rebuild option both run at the reference tip with everything equal."""
        for _ in range(2):
            log = self.run_to_reference(node, args, reference=reference)
            self.assertNotIn("Wiping LevelDB", log)
