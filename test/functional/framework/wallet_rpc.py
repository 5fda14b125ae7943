"""What the end-to-end tests of the wallet's spending commands share: amounts in the smallest unit, a node whose
wallet "a" holds one mature coinbase, and RPC clients that close at the end of the test."""

from .rpc import PathClient, node_rpc
from .test_framework import OrrindelTestCase

FALLBACK_FEE = "-fallbackfee=0.0002"


def units(amount):
    """A JSON amount (eight decimals) in the smallest unit."""
    return round(amount * 100_000_000)


class WalletRpcTestCase(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.skip_unless_wallet()

    def start(self, node, since=0):
        """A client of the started node once it is ready, closed at the test's end."""
        node.wait_started(since=since)
        rpc = node_rpc(node)
        self.addCleanup(rpc.close)
        return rpc

    def funded_node(self):
        """One node with wallet "a" holding one mature coinbase; (node, rpc, client of "a")."""
        node = self.add_node(["-rpcdoccheck=1", FALLBACK_FEE, "-listen=1", "-debug=net"])
        node.start()
        rpc = self.start(node)
        self.assertEqual(rpc.call("createwallet", "a"), {"name": "a"})
        a = PathClient(rpc, "/wallet/a")
        rpc.call("generatetoaddress", 101, a.call("getnewaddress"))
        return node, rpc, a
