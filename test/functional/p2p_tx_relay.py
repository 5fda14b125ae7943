#!/usr/bin/env python3
"""Transactions from a peer in a running node: a spend the test peer sends is accepted into the mempool; a child
sent before its parent is stored as an orphan and both are in the mempool once the parent arrives; a spend with an
altered signature is not accepted and its sender stays connected and served."""

from framework.p2p import connect_peer, msg_ping
from framework.rpc import node_rpc
from framework.test_framework import OrrindelTestCase, main
from framework.util import wait_until
from framework.wallet import MiniWallet


def msg_tx(tx):
    return "tx", tx.serialize(with_witness=True)


class TxRelayTest(OrrindelTestCase):
    def start_node(self):
        node = self.add_node()
        node.start(["-listen=1", "-debug=net", "-debug=mempool", "-debug=mempoolrej", "-debug=txpackages"])
        node.wait_started()
        rpc = node_rpc(node)
        wallet = MiniWallet(rpc)
        wallet.mine(105)  # blocks timed now: the node leaves initial sync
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
        node, rpc, wallet = self.start_node()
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


if __name__ == "__main__":
    main()
