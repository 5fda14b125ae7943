"""What the end-to-end tests of the wallet's spending commands share: amounts in the smallest unit, a node whose
wallet "a" holds one mature coinbase, and RPC clients that close at the end of the test."""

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
        return self.rpc_of(node, since)

    def funded_node(self):
        """One node with wallet "a" holding one mature coinbase; (node, rpc, client of "a")."""
        return self.start_funded_wallet_node(["-rpcdoccheck=1", FALLBACK_FEE, "-listen=1", "-debug=net"])
