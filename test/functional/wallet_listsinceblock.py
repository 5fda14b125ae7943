#!/usr/bin/env python3
"""Following a wallet's history with listsinceblock, every reply checked against its documented shape: a payment
from one daemon's wallet to the other's, listed since the block before it on both sides and, since the tip, only
while unconfirmed; "lastblock" by target confirmations; the payment's block invalidated on the receiving daemon,
which puts the payment in "removed" and, back in the mempool, in "transactions", and reconsidered again; coinbases of
a detached branch listed newest block first as orphans; the refusals with their exact texts; and a detached block
whose data is gone from a stopped node's block files."""

import os

from framework.test_framework import main
from framework.wallet_rpc import WalletRpcTestCase, units
from framework.util import wait_until


def of_tx(entries, txid):
    return [entry for entry in entries if entry["txid"] == txid]


class WalletListSinceBlockTest(WalletRpcTestCase):
    def mining_node(self, extra_args=()):
        """One node whose wallet holds 101 blocks' coinbases; (node, rpc), rpc reaching the wallet too."""
        node, rpc, _ = self.funded_node(extra_args)
        return node, rpc

    def test_a_payment_is_listed_since_earlier_blocks_and_moves_to_removed_when_its_block_is_detached(self):
        node_a, rpc_a, a = self.funded_node()
        before = rpc_a.call("getbestblockhash")
        _, rpc_b = self.connected_wallet_node(node_a, rpc_a)
        address = rpc_b.call("getnewaddress", "", "bech32")
        txid = a.call("sendtoaddress", address, 1.5)
        [block] = rpc_a.call("generatetoaddress", 1, a.call("getnewaddress"))
        self.wait_wallet_at(rpc_b, block)

        # Since the block before the payment: B sees it received, A sent, both in the payment's block.
        since = rpc_b.call("listsinceblock", before)
        self.assertEqual(list(since), ["transactions", "removed", "lastblock"])
        [received] = of_tx(since["transactions"], txid)
        self.assertEqual((received["category"], units(received["amount"]), received["address"]),
                         ("receive", units(1.5), address))
        self.assertEqual((received["confirmations"], received["blockhash"]), (1, block))
        self.assertEqual(since["removed"], [])
        self.assertEqual(since["lastblock"], block)
        [sent] = [entry for entry in of_tx(a.call("listsinceblock", before)["transactions"], txid)
                  if entry["category"] == "send"]
        self.assertEqual((units(sent["amount"]), sent["address"]), (-units(1.5), address))
        self.assertLess(sent["fee"], 0)
        # An empty hash is no hash: everything is listed.
        self.assertEqual(len(of_tx(rpc_b.call("listsinceblock", "")["transactions"], txid)), 1)

        # Since the tip, only what is unconfirmed.
        pending = a.call("sendtoaddress", address, 0.25)
        wait_until(lambda: pending in rpc_b.call("getrawmempool"), timeout=60, what="the pending payment at B")
        wait_until(lambda: rpc_b.call("listsinceblock", block)["transactions"] != [], timeout=60,
                   what="the pending payment in B's wallet")
        at_tip = rpc_b.call("listsinceblock", block)
        self.assertEqual([entry["txid"] for entry in at_tip["transactions"]], [pending])
        self.assertEqual(at_tip["transactions"][0]["confirmations"], 0)

        # "lastblock" counts back from the wallet's tip; past the genesis block it stays there.
        for target, expected in ((1, block), (2, before), (102, rpc_b.call("getblockhash", 1)),
                                 (103, rpc_b.call("getblockhash", 0)), (1000, rpc_b.call("getblockhash", 0))):
            self.assertEqual(rpc_b.call("listsinceblock", before, target)["lastblock"], expected, target)

        # B detaches the payment's block: the payment is removed, back in B's mempool and unconfirmed again.
        rpc_b.call("invalidateblock", block)
        self.wait_wallet_at(rpc_b, before, "the detached block gone from B's wallet")
        wait_until(lambda: txid in rpc_b.call("getrawmempool"), timeout=60, what="the payment back in the mempool")
        since = rpc_b.call("listsinceblock", block)
        [removed] = of_tx(since["removed"], txid)
        self.assertEqual((removed["category"], units(removed["amount"])), ("receive", units(1.5)))
        [again] = of_tx(since["transactions"], txid)
        self.assertEqual((again["confirmations"], again["in_mempool"]), (0, True))
        self.assertNotIn("blockhash", again)
        self.assertEqual(since["lastblock"], before)
        self.assertNotIn("removed", rpc_b.call("listsinceblock", block, 1, None, False))

        # Reconsidered, the block is active again and nothing is removed since it.
        rpc_b.call("reconsiderblock", block)
        self.wait_wallet_at(rpc_b, block, "the block again in B's wallet")
        since = rpc_b.call("listsinceblock", block)
        self.assertEqual(since["removed"], [])
        self.assertEqual(of_tx(since["transactions"], txid), [])

    def test_a_detached_branch_lists_its_coinbases_newest_block_first_as_orphans(self):
        _, rpc = self.mining_node()
        fork = rpc.call("getbestblockhash")
        stale = rpc.call("generatetoaddress", 2, rpc.call("getnewaddress"))
        coinbases = [rpc.call("getblock", hash_)["tx"][0] for hash_ in stale]
        rpc.call("invalidateblock", stale[0])
        replacement = rpc.call("generatetoaddress", 1, rpc.call("getnewaddress"))[0]

        since = rpc.call("listsinceblock", stale[1])
        self.assertEqual([entry["txid"] for entry in since["removed"]], coinbases[::-1])
        self.assertEqual({entry["category"] for entry in since["removed"]}, {"orphan"})
        # The active side's block above the fork point is new to the client.
        self.assertIn(rpc.call("getblock", replacement)["tx"][0], [entry["txid"] for entry in since["transactions"]])
        self.assertEqual(rpc.call("listsinceblock", fork)["removed"], [])

    def test_refusals(self):
        _, rpc = self.mining_node()
        tip = rpc.call("getbestblockhash")
        unknown = "ab" * 32
        for code, message, params in (
                (-5, "Block not found", [unknown]),
                (-8, f"blockhash must be of length 64 (not 63, for '{unknown[:63]}')", [unknown[:63]]),
                (-8, "Invalid parameter", [tip, 0]),
                (-8, "Invalid parameter", [None, -1]),
                (-11, "Invalid label name", [None, 1, None, True, False, "*"]),
        ):
            self.assert_rpc_error(code, message, "listsinceblock", *params, rpc=rpc)

    def test_a_detached_block_missing_from_disk_fails_the_removed_list_only(self):
        node, rpc = self.mining_node(["-fastprune"])
        stale = rpc.call("generatetoaddress", 1, rpc.call("getnewaddress"))[0]
        rpc.call("invalidateblock", stale)
        blocks_dir = os.path.join(node.chain_dir, "blocks")
        # Enough blocks on the active side that the tip's blocks are in later files than the detached one.
        while not os.path.exists(os.path.join(blocks_dir, "blk00002.dat")):
            rpc.call("generatetoaddress", 50, rpc.call("getnewaddress"))
        node.stop()
        # The file stays, as the node's start-up requires, but its data is gone.
        with open(os.path.join(blocks_dir, "blk00000.dat"), "r+b") as f:
            f.truncate(0)
        since = len(node.read_debug_log())
        node.start(["-wallet=a"])
        rpc = self.rpc_of(node, since)
        self.assert_rpc_error(-32603, "Can't read block from disk", "listsinceblock", stale, rpc=rpc)
        reply = rpc.call("listsinceblock", stale, 1, None, False)
        self.assertNotIn("removed", reply)
        self.assertEqual(reply["lastblock"], rpc.call("getbestblockhash"))


if __name__ == "__main__":
    main()
