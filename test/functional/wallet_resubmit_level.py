#!/usr/bin/env python3
"""A restarted node level with its peer relays the wallet's unconfirmed payment without waiting for a block. The
payment spends an old coin and was made while the node had no peer, so the peer does not hold it; the node stops
cleanly (or is killed after its chainstate was written) and starts again on the same tip as its peer, where no tip
update comes. Once connected, the peer has the payment within 60 s and no block was mined."""

from framework.rpc import PathClient
from framework.test_framework import OrrindelTestCase, main
from framework.util import wait_until
from framework.wallet import MiniWallet

RELAYED_WITHIN = 60


class WalletResubmitLevelTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.skip_unless_wallet()

    def run_case(self, killed):
        peer = self.add_node(["-debug=net"])
        peer.start()
        peer_rpc = self.rpc_of(peer)
        node = self.add_node(["-debug=net"])
        node.start()
        rpc = self.rpc_of(node)
        self.assertEqual(rpc.call("createwallet", "a", False, False, "", False, True, True)["name"], "a")
        a = PathClient(rpc, "/wallet/a")
        rpc.call("generatetoaddress", 101, a.call("getnewaddress"))

        # The peer takes the node's blocks, then the two part.
        rpc.call("addnode", f"127.0.0.1:{peer.p2p_port}", "onetry")
        tip = rpc.call("getbestblockhash")
        wait_until(lambda: peer_rpc.call("getbestblockhash") == tip, timeout=60, what="the peer to have the blocks")
        rpc.call("setnetworkactive", False)
        wait_until(lambda: rpc.call("getconnectioncount") == 0 and peer_rpc.call("getconnectioncount") == 0,
                   timeout=30, what="the two to part")

        txid = a.call("sendtoaddress", MiniWallet(rpc, secret=2).address, 3)
        self.assertIn(txid, rpc.call("getrawmempool"))
        if killed:
            rpc.call("gettxoutsetinfo")  # writes the chainstate: the restart is on the same tip
            node.kill()
        else:
            node.stop()
        self.assertNotIn(txid, peer_rpc.call("getrawmempool"))
        height = peer_rpc.call("getblockcount")

        since = len(node.read_debug_log())
        node.start([f"-connect=127.0.0.1:{peer.p2p_port}"])
        rpc = self.rpc_of(node, since=since)
        node.wait_for_log("New manual v3 peer connected", since=since)
        wait_until(lambda: txid in peer_rpc.call("getrawmempool"), timeout=RELAYED_WITHIN,
                   what="the payment in the peer's mempool")
        self.assertEqual((rpc.call("getblockcount"), peer_rpc.call("getblockcount")), (height, height))
        self.assertEqual(rpc.call("getbestblockhash"), tip)

    def test_clean_stop(self):
        self.run_case(killed=False)

    def test_kill_after_flush(self):
        self.run_case(killed=True)


if __name__ == "__main__":
    main()
