"""What the end-to-end tests of the wallet's commands share: amounts in the smallest unit, a listening node whose
wallet "a" holds the coinbases of its first 101 blocks, a second node connected to it with a wallet of its own, both
checking every reply against its documented shape, and RPC clients that close at the end of the test."""

from .test_framework import OrrindelTestCase
from .util import wait_until

FALLBACK_FEE = "-fallbackfee=0.0002"


def units(amount):
    """A JSON amount (eight decimals) in the smallest unit."""
    return round(amount * 100_000_000)


def wallet_state(wallet):
    """What a refused or held-back command must leave alone: balances, coins, locks and the record count."""
    return (wallet.call("getbalances"),
            sorted((c["txid"], c["vout"], c["amount"]) for c in wallet.call("listunspent", 0)),
            sorted((c["txid"], c["vout"]) for c in wallet.call("listlockunspent")),
            wallet.call("getwalletinfo")["txcount"])


class WalletRpcTestCase(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.skip_unless_wallet()

    def start(self, node, since=0):
        """A client of the started node once it is ready, closed at the test's end."""
        return self.rpc_of(node, since)

    def funded_node(self, extra_args=()):
        """A listening node whose wallet "a" holds the coinbases of 101 blocks; (node, rpc, client of "a")."""
        return self.start_funded_wallet_node(["-rpcdoccheck=1", FALLBACK_FEE, "-listen=1", "-debug=net"] +
                                             list(extra_args))

    def connected_wallet_node(self, target, target_rpc, wallet="b"):
        """A node connected to target (served by target_rpc), at its tip, with one empty wallet; (node, rpc)."""
        node = self.start_connected_node(target, extra_args=["-rpcdoccheck=1", FALLBACK_FEE])
        rpc = self.rpc_of(node)
        tip = target_rpc.call("getbestblockhash")
        wait_until(lambda: rpc.call("getbestblockhash") == tip, timeout=60, what="the new node at the tip")
        rpc.call("createwallet", wallet)
        return node, rpc

    def wait_wallet_at(self, rpc, block, what="the block in the wallet"):
        """Waits until the only wallet of the node behind rpc has processed the block."""
        wait_until(lambda: rpc.call("getwalletinfo")["lastprocessedblock"]["hash"] == block, timeout=60, what=what)
