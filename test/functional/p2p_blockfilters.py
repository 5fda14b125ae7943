#!/usr/bin/env python3
"""Compact block filters end to end: a node that builds its basic and v0 filter indexes over an existing chain with
blocks of every work kind, stopped while they sync, resumes and ends synced; a test peer's "getcfilters",
"getcfheaders" and "getcfcheckpt" are answered with what an independent encoder computes from the blocks; indexes
rebuilt from nothing serve the same headers; an unknown filter type stops start-up."""

import os
import shutil
import signal

from framework.blockfilter import filter_elements, encode_filter, filter_hash, filter_header
from framework.p2p import (connect_peer, msg_getcfcheckpt, msg_getcfheaders, msg_getcfilters, parse_cfcheckpt,
                           parse_cfheaders, parse_cfilter)
from framework.rpc import node_rpc
from framework.test_framework import OrrindelTestCase, main
from framework.util import wait_until
from framework.wallet import MiniWallet

FILTER_ARGS = ["-blockfilterindex=1", "-blockfilterindex=v0", "-peerblockfilters"]
INDEX_NAMES = ("basic block filter index", "v0 block filter index")
KINDS = ["blake2b", "sha256d", "fp8gym", "poseidon2"]
NODE_COMPACT_FILTERS = 1 << 6
CHAIN_LENGTH = 1010
BASIC = 0


def wire(hash_hex):
    return bytes.fromhex(hash_hex)[::-1]


class BlockFiltersTest(OrrindelTestCase):
    def start(self, node, extra_args=(), since=0):
        node.start(list(extra_args))
        node.wait_started(since=since)
        rpc = node_rpc(node)
        self.addCleanup(rpc.close)
        return rpc

    def build_chain(self, rpc):
        """Mature coinbases, then a block of each work kind holding a spend with a payment to another key (the
        witness commitment is the OP_RETURN output the filters leave out), then blocks of the kinds in turn up to
        CHAIN_LENGTH."""
        wallet = MiniWallet(rpc)
        wallet.mine(100 + len(KINDS))
        coins = wallet.mature_coins(rpc.call("getblockcount") + 1)
        for n, kind in enumerate(KINDS):
            coin = coins[n]
            outputs = [(b"\x00\x14" + bytes([n + 1]) * 20, 10_000_000),
                       (wallet.script, coin.value - 10_000_000 - 10_000)]
            rpc.call("sendrawtransaction", wallet.spend([coin], outputs).hex())
            rpc.call("generatetoaddress", 1, wallet.address, 1000000, kind)
        while rpc.call("getblockcount") < CHAIN_LENGTH:
            kind = KINDS[rpc.call("getblockcount") % len(KINDS)]
            rpc.call("generatetoaddress", min(50, CHAIN_LENGTH - rpc.call("getblockcount")), wallet.address,
                     1000000, kind)

    def expected_filters(self, rpc):
        """Per height: (block hash in wire order, basic filter, v0 filter), as the encoder builds them."""
        result = []
        for height in range(rpc.call("getblockcount") + 1):
            block = rpc.call("getblock", rpc.call("getblockhash", height), 3)
            created = [bytes.fromhex(out["scriptPubKey"]["hex"]) for tx in block["tx"] for out in tx["vout"]]
            spent = [bytes.fromhex(i["prevout"]["scriptPubKey"]["hex"]) for tx in block["tx"] for i in tx["vin"]
                     if "prevout" in i]
            block_hash = wire(block["hash"])
            result.append((block_hash, encode_filter(block_hash, filter_elements(created, spent)),
                           encode_filter(block_hash, filter_elements(created, spent, v0_only=True))))
        return result

    def wait_synced(self, rpc, height):
        def synced():
            info = rpc.call("getindexinfo")
            return all(info.get(name) == {"synced": True, "best_block_height": height} for name in INDEX_NAMES)
        wait_until(synced, timeout=240, what="filter indexes synced")

    def served_headers(self, node, tip_hash):
        """The checkpoints and the whole header chain the node serves a peer, up to the tip."""
        peer = connect_peer(node)
        try:
            peer.send(msg_getcfcheckpt(BASIC, tip_hash))
            _, stop, checkpoints = parse_cfcheckpt(peer.recv_until("cfcheckpt"))
            self.assertEqual(stop, tip_hash)
            peer.send(msg_getcfheaders(BASIC, 0, tip_hash))
            _, stop, prev, hashes = parse_cfheaders(peer.recv_until("cfheaders"))
            self.assertEqual((stop, prev), (tip_hash, bytes(32)))
            return checkpoints, hashes
        finally:
            peer.sock.close()

    def test_filters_served_to_peers_match_the_encoder(self):
        node = self.add_node()
        rpc = self.start(node)
        self.build_chain(rpc)
        tip = rpc.call("getblockcount")
        tip_hash = wire(rpc.call("getblockhash", tip))
        expected = self.expected_filters(rpc)
        rpc.close()
        node.stop()

        # Stopped while the indexes catch up, the node resumes from what they committed.
        since = len(node.read_debug_log())
        node.start(FILTER_ARGS)
        node.wait_for_log("Syncing basic block filter index with block chain from height", since=since)
        self.assertEqual(node.stop(sig=signal.SIGTERM), 0)
        rpc = self.start(node, FILTER_ARGS, since=len(node.read_debug_log()))
        self.wait_synced(rpc, tip)
        self.assertEqual(rpc.call("getindexinfo", "v0 block filter index"),
                         {"v0 block filter index": {"synced": True, "best_block_height": tip}})

        peer = connect_peer(node)
        self.addCleanup(peer.sock.close)
        services = int.from_bytes(peer.node_version[4:12], "little")
        self.assertTrue(services & NODE_COMPACT_FILTERS)

        # Every filter, in two requests (at most 1000 each), as the encoder builds it from the block.
        served = []
        for start, stop in ((0, 999), (1000, tip)):
            peer.send(msg_getcfilters(BASIC, start, expected[stop][0]))
            for _ in range(start, stop + 1):
                served.append(parse_cfilter(peer.recv_until("cfilter")))
        self.assertEqual(len(served), tip + 1)
        for height, (filter_type, block_hash, encoded) in enumerate(served):
            self.assertEqual((filter_type, block_hash, encoded), (BASIC, expected[height][0], expected[height][1]),
                             f"height {height}")
        # The blocks with spends carry the spent script and the payment's beside the coinbase's.
        self.assertGreater(len(expected[105][1]), len(expected[1][1]))

        headers = []
        prev = bytes(32)
        for _, basic, _ in expected:
            prev = filter_header(basic, prev)
            headers.append(prev)
        peer.send(msg_getcfheaders(BASIC, 1, expected[500][0]))
        _, stop, prev_header, hashes = parse_cfheaders(peer.recv_until("cfheaders"))
        self.assertEqual((stop, prev_header), (expected[500][0], headers[0]))
        self.assertEqual(hashes, [filter_hash(basic) for _, basic, _ in expected[1:501]])

        peer.send(msg_getcfcheckpt(BASIC, tip_hash))
        filter_type, stop, checkpoints = parse_cfcheckpt(peer.recv_until("cfcheckpt"))
        self.assertEqual((filter_type, stop, checkpoints), (BASIC, tip_hash, [headers[1000]]))

        # The peer service offers the basic filter only; the node keeps answering afterwards.
        before = self.served_headers(node, tip_hash)
        self.assertEqual(before, ([headers[1000]], [filter_hash(basic) for _, basic, _ in expected[:2000]]))

        # Rebuilt from nothing, the indexes serve the same headers.
        rpc.close()
        node.stop()
        shutil.rmtree(os.path.join(node.chain_dir, "indexes", "blockfilter"))
        rpc = self.start(node, FILTER_ARGS, since=len(node.read_debug_log()))
        self.wait_synced(rpc, tip)
        self.assertEqual(self.served_headers(node, tip_hash), before)
        self.assertTrue(os.path.isfile(os.path.join(node.chain_dir, "indexes", "blockfilter", "v0", "fltr00000.dat")))

    def test_unknown_filter_type_stops_startup(self):
        node = self.add_node()
        status, _, err = node.run_once(["-blockfilterindex=foo"])
        self.assertEqual(status, 1)
        self.assertEqual(err, "Error: Unknown -blockfilterindex value foo.\n")


if __name__ == "__main__":
    main()
