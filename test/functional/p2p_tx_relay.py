#!/usr/bin/env python3
"""Transactions from a peer in a running node: a spend the test peer sends is accepted into the mempool; a child
sent before its parent is stored as an orphan and both are in the mempool once the parent arrives; a spend with an
altered signature is not accepted and its sender stays connected and served. Across three daemons (B -connect A,
C -connect B) a spend sent to A reaches B and C, an orphan and its parent reach all three, and sendrawtransaction on
C reaches A; the three stay on one tip."""

from framework.p2p import connect_peer, msg_ping
from framework.rpc import node_rpc
from framework.test_framework import OrrindelTestCase, main
from framework.util import wait_until
from framework.wallet import MiniWallet


def msg_tx(tx):
    return "tx", tx.serialize(with_witness=True)


class TxRelayTest(OrrindelTestCase):
    DEBUG = ["-debug=net", "-debug=mempool", "-debug=mempoolrej", "-debug=txpackages"]

    def start_node(self, extra=()):
        node = self.add_node()
        node.start(["-listen=1"] + self.DEBUG + list(extra))
        node.wait_started()
        return node, node_rpc(node)

    def start_mining_node(self):
        node, rpc = self.start_node()
        wallet = MiniWallet(rpc)
        self.block_hashes = wallet.mine(105)  # blocks timed now: the node leaves initial sync
        return node, rpc, wallet

    def in_mempool(self, rpc, txids):
        pool = set(rpc.call("getrawmempool"))
        return all(t in pool for t in txids)

    def assert_served(self, peer):
        """The connection is still open and answered: a ping gets its pong."""
        peer.send(msg_ping(0x1234))
        while True:
            msg_type, payload = peer.recv_message()
            if msg_type == "pong":
                self.assertEqual(payload, (0x1234).to_bytes(8, "little"))
                return

    def test_spends_orphans_and_bad_signatures_from_a_peer(self):
        node, rpc, wallet = self.start_mining_node()
        peer = connect_peer(node)
        coins = wallet.mature_coins(106)

        spend = wallet.spend([coins[0]])
        peer.send(msg_tx(spend))
        wait_until(lambda: self.in_mempool(rpc, [spend.txid()]), timeout=30)

        parent = wallet.spend([coins[1]])
        child = wallet.spend([wallet.output_coin(parent)])
        peer.send(msg_tx(child))
        node.wait_for_log(f"stored orphan tx {child.txid()}")
        self.assertFalse(self.in_mempool(rpc, [child.txid()]))
        peer.send(msg_tx(parent))
        wait_until(lambda: self.in_mempool(rpc, [parent.txid(), child.txid()]), timeout=30)

        bad = wallet.spend([coins[2]])
        signature = bytearray(bad.inputs[0].witness[0])
        signature[10] ^= 0x01
        bad.inputs[0].witness[0] = bytes(signature)
        peer.send(msg_tx(bad))
        node.wait_for_log(f"{bad.txid()} (wtxid=")
        node.wait_for_log("was not accepted")
        self.assertFalse(self.in_mempool(rpc, [bad.txid()]))
        self.assert_served(peer)
        peer.sock.close()

    def test_relay_across_three_daemons(self):
        a, rpc_a, wallet = self.start_mining_node()
        b, rpc_b = self.start_node([f"-connect=127.0.0.1:{a.p2p_port}"])
        c, rpc_c = self.start_node([f"-connect=127.0.0.1:{b.p2p_port}"])
        rpcs = [rpc_a, rpc_b, rpc_c]
        # The chain reaches B and C as blocks submitted to each, so the test does not wait on block download.
        for h in self.block_hashes:
            block = rpc_a.call("getblock", h, 0)
            for rpc in rpcs[1:]:
                rpc.call("submitblock", block)
        b.wait_for_log("New manual ")  # B's -connect connection to A has completed its handshake
        c.wait_for_log("New manual ")
        peer = connect_peer(a)
        coins = wallet.mature_coins(106)

        spend = wallet.spend([coins[0]])
        peer.send(msg_tx(spend))
        for rpc in rpcs:
            wait_until(lambda: self.in_mempool(rpc, [spend.txid()]), timeout=90, what="the spend in every mempool")

        parent = wallet.spend([coins[1]])
        child = wallet.spend([wallet.output_coin(parent)])
        peer.send(msg_tx(child))
        a.wait_for_log(f"stored orphan tx {child.txid()}")
        peer.send(msg_tx(parent))
        for rpc in rpcs:
            wait_until(lambda: self.in_mempool(rpc, [parent.txid(), child.txid()]), timeout=90,
                       what="the parent and the child in every mempool")

        # A broadcast from C goes out to B, its -connect peer, and on to A.
        broadcast = wallet.spend([coins[2]])
        self.assertEqual(rpc_c.call("sendrawtransaction", broadcast.hex()), broadcast.txid())
        for rpc in rpcs:
            wait_until(lambda: self.in_mempool(rpc, [broadcast.txid()]), timeout=90, what="the broadcast everywhere")

        tips = {rpc.call("getbestblockhash") for rpc in rpcs}
        self.assertEqual(len(tips), 1)
        self.assert_served(peer)
        peer.sock.close()


if __name__ == "__main__":
    main()
