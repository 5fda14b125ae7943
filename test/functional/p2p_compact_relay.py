#!/usr/bin/env python3
"""Compact block relay across three daemons (B -connect A, C -connect B): with a spend in every mempool, a block
that A mines with it reaches B and C as a compact block rebuilt from their mempools with no transaction requested;
after the first block B takes A as a high-bandwidth peer, so A announces later blocks as header-and-ids."""

import re

from framework.p2p import connect_peer
from framework.test_framework import OrrindelTestCase, main
from framework.util import wait_until
from framework.wallet import MiniWallet

RECONSTRUCTED = re.compile(r"Successfully reconstructed block (\w+) with \d+ txn prefilled, (\d+) txn from mempool "
                           r"\(incl at least \d+ from extra pool\) and (\d+) txn requested")


def msg_tx(tx):
    return "tx", tx.serialize(with_witness=True)


class CompactRelayTest(OrrindelTestCase):
    DEBUG = ["-debug=net", "-debug=cmpctblock", "-debug=mempool"]

    def start_node(self, extra=()):
        return self.start_node_with_rpc(["-listen=1"] + self.DEBUG + list(extra))

    def reconstructed(self, node, block_hash, since):
        for m in RECONSTRUCTED.finditer(node.read_debug_log()[since:]):
            if m.group(1) == block_hash:
                return int(m.group(2)), int(m.group(3))
        return None

    def test_blocks_travel_as_compact_blocks(self):
        a, rpc_a = self.start_node()
        wallet = MiniWallet(rpc_a)
        hashes = wallet.mine(105)  # blocks timed now: the nodes leave initial sync
        b, rpc_b = self.start_node([f"-connect=127.0.0.1:{a.p2p_port}"])
        c, rpc_c = self.start_node([f"-connect=127.0.0.1:{b.p2p_port}"])
        rpcs = [rpc_a, rpc_b, rpc_c]
        for h in hashes:
            block = rpc_a.call("getblock", h, 0)
            for rpc in rpcs[1:]:
                rpc.call("submitblock", block)
        b.wait_for_log("New manual ")
        c.wait_for_log("New manual ")

        peer = connect_peer(a)
        spend = wallet.spend([wallet.mature_coins(106)[0]])
        peer.send(msg_tx(spend))
        for rpc in rpcs:
            wait_until(lambda: spend.txid() in rpc.call("getrawmempool"), timeout=90, what="the spend everywhere")

        marks = [len(n.read_debug_log()) for n in (a, b, c)]
        (first,) = wallet.mine(1, transactions=[spend])
        for rpc in rpcs:
            wait_until(lambda: rpc.call("getbestblockhash") == first, timeout=90, what="the new tip everywhere")
        for node, since in ((b, marks[1]), (c, marks[2])):
            wait_until(lambda: self.reconstructed(node, first, since) is not None, timeout=30,
                       what="the compact block rebuilt")
            from_mempool, requested = self.reconstructed(node, first, since)
            self.assertEqual((from_mempool, requested), (1, 0))

        # B asked A for high-bandwidth announcements after A's valid block: the next one goes out as header-and-ids
        # before A has even connected it for others.
        since = len(a.read_debug_log())
        (second,) = wallet.mine(1)
        for rpc in rpcs:
            wait_until(lambda: rpc.call("getbestblockhash") == second, timeout=90, what="the second tip everywhere")
        a.wait_for_log(f"sending header-and-ids {second}", since=since, timeout=30)
        peer.sock.close()


if __name__ == "__main__":
    main()
