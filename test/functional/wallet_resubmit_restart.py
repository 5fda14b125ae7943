#!/usr/bin/env python3
"""A wallet's unconfirmed payment comes back after a kill. The payment spends a coinbase that matured in blocks the
node had from its peer but had not flushed; after savemempool and SIGKILL, with those blocks lost from the block
file as a power cut loses what had not reached the disk, the node starts on its older stored tip, where the mempool
file's entry and the wallet's own resubmission are both refused (the summary line says why). Once the node has
caught up from its peer, the wallet resubmits the payment with relay, with no block mined meanwhile: it is in the
node's mempool within seconds, in the peer's once relayed (the relay's own timers bound that wait), and the trusted
balance is what it was before the kill."""

import os
import re

from framework.relay import SENDER_DIALLED, tx_relay_within
from framework.rpc import PathClient
from framework.test_framework import OrrindelTestCase, main
from framework.util import wait_until
from framework.wallet import MiniWallet

# The wallet resubmits on the notification of the tip that ends the catch-up, once the notifications of the blocks
# before it are handled: seconds on a loaded machine. The scheduled resubmission comes 12 hours after the start at
# the soonest.
RESUBMITTED_WITHIN = 30


class WalletResubmitRestartTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.skip_unless_wallet()

    def test_payment_resubmitted_once_caught_up(self):
        peer = self.add_node(["-debug=net"])
        peer.start()
        peer_rpc = self.rpc_of(peer)
        node = self.start_connected_node(peer)
        rpc = self.rpc_of(node)
        self.assertEqual(rpc.call("createwallet", "a", False, False, "", False, True, True)["name"], "a")
        a = PathClient(rpc, "/wallet/a")

        # The wallet's one coinbase, stored: the flush writes the block index and the coins up to it.
        [coinbase_block] = rpc.call("generatetoaddress", 1, a.call("getnewaddress"))
        wait_until(lambda: peer_rpc.call("getbestblockhash") == coinbase_block, timeout=30,
                   what="the peer to have the block")
        rpc.call("gettxoutsetinfo")
        stored_height = rpc.call("getblockcount")
        # The peer mines the blocks that let it mature. A block from a peer waits for the node's periodic flush.
        peer_rpc.call("generatetoaddress", 100, MiniWallet(peer_rpc).address)
        tip = peer_rpc.call("getbestblockhash")
        wait_until(lambda: a.call("getwalletinfo")["lastprocessedblock"]["hash"] == tip, timeout=60,
                   what="the wallet to have the peer's blocks")

        # The payment, kept from the peer: only the node's mempool and its file hold it.
        rpc.call("setnetworkactive", False)
        wait_until(lambda: rpc.call("getconnectioncount") == 0, timeout=30, what="the peer to be gone")
        txid = a.call("sendtoaddress", MiniWallet(rpc, secret=2).address, 7)
        self.assertIn(txid, rpc.call("getrawmempool"))
        self.assertNotIn(txid, peer_rpc.call("getrawmempool"))
        trusted = a.call("getbalances")["mine"]["trusted"]
        self.assertGreater(trusted, 0)
        rpc.call("savemempool")
        node.kill()
        # The blocks from the peer were stored past what the block index records: a start would take them in. A
        # power cut loses them instead.
        self.cut_block_file(node, records=stored_height + 1)

        since = len(node.read_debug_log())
        node.start()
        node.wait_started(since=since)
        rpc = self.rpc_of(node, since=since)
        a = PathClient(rpc, "/wallet/a")
        log = node.read_debug_log()[since:]
        self.assertTrue(re.search(f"Loaded best chain: hashBestChain=[0-9a-f]{{64}} height={stored_height} ", log),
                        "the restart is not on the stored tip")
        # The payment is refused there: its lock time (anti-fee-sniping) or its coinbase input lies above that tip.
        node.wait_for_log("Imported mempool transactions from file: 0 succeeded, 1 failed", since=since)
        summary = re.search(r"Imported mempool transactions from file: 0 succeeded, 1 failed, .*; refused: (.*)\n",
                            node.read_debug_log()[since:])
        self.assertIsNotNone(summary)
        self.assertIn(summary.group(1), ("non-final 1", "bad-txns-premature-spend-of-coinbase 1"))

        wait_until(lambda: rpc.call("getbestblockhash") == tip, timeout=60, what="the node to catch up")
        wait_until(lambda: txid in rpc.call("getrawmempool"), timeout=RESUBMITTED_WITHIN,
                   what="the payment in the node's mempool")
        # From here on the wait is the relay's: the node dialled its peer.
        wait_until(lambda: txid in peer_rpc.call("getrawmempool"), timeout=tx_relay_within(SENDER_DIALLED),
                   what="the payment in the peer's mempool")
        self.assertEqual((rpc.call("getbestblockhash"), peer_rpc.call("getbestblockhash")), (tip, tip))
        self.assertEqual(a.call("getbalances")["mine"]["trusted"], trusted)

    def cut_block_file(self, node, records):
        """Cuts the node's first block file after its first `records` block records (read through the blocks
        directory's key)."""
        blocks = os.path.join(node.chain_dir, "blocks")
        with open(os.path.join(blocks, "xor.dat"), "rb") as f:
            key = f.read()
        path = os.path.join(blocks, "blk00000.dat")
        with open(path, "rb") as f:
            data = f.read()
        offset = 0
        for _ in range(records):
            head = bytes(b ^ key[(offset + i) % 8] for i, b in enumerate(data[offset:offset + 12]))
            offset += 12 + int.from_bytes(head[4:], "little")
        self.assertLess(offset, len(data.rstrip(b"\0")), "no block stored past the records kept")
        os.truncate(path, offset)


if __name__ == "__main__":
    main()
