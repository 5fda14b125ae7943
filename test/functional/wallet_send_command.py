#!/usr/bin/env python3
"""The send command between two daemons, every reply checked against its documented shape: a payment committed,
relayed and confirmed; a transaction handed back as a PSBT and hex without being stored, which the node decodes to
the same txid; the refusals with their exact texts, each leaving balance, coins and locks unchanged; and two sends
racing for the same coin, of which only one may be committed."""

import threading

from framework.rpc import PathClient, RPCError, node_rpc
from framework.test_framework import OrrindelTestCase, main
from framework.util import wait_until

FALLBACK_FEE = "-fallbackfee=0.0002"


def units(amount):
    """A JSON amount (eight decimals) in the smallest unit."""
    return round(amount * 100_000_000)


class WalletSendCommandTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.skip_unless_wallet()

    def start(self, node):
        node.wait_started()
        rpc = node_rpc(node)
        self.addCleanup(rpc.close)
        return rpc

    def funded_node(self, extra_args=()):
        """One node with wallet "a" holding one mature coinbase; (node, rpc, client of "a")."""
        node = self.add_node(["-rpcdoccheck=1", FALLBACK_FEE, "-listen=1", "-debug=net"] + list(extra_args))
        node.start()
        rpc = self.start(node)
        self.assertEqual(rpc.call("createwallet", "a"), {"name": "a"})
        a = PathClient(rpc, "/wallet/a")
        rpc.call("generatetoaddress", 101, a.call("getnewaddress"))
        return node, rpc, a

    @staticmethod
    def state(wallet):
        """What a send that stores nothing must leave alone."""
        return (wallet.call("getbalances"),
                sorted((c["txid"], c["vout"], c["amount"]) for c in wallet.call("listunspent", 0)),
                sorted((c["txid"], c["vout"]) for c in wallet.call("listlockunspent")))

    def test_a_send_is_committed_relayed_and_confirmed(self):
        node_a, rpc_a, a = self.funded_node()
        node_b = self.start_connected_node(node_a, extra_args=["-rpcdoccheck=1", FALLBACK_FEE])
        rpc_b = self.start(node_b)
        wait_until(lambda: rpc_b.call("getblockcount") == 101, timeout=60, what="B at A's tip")
        self.assertEqual(rpc_b.call("createwallet", "b"), {"name": "b"})
        address = rpc_b.call("getnewaddress", "", "bech32")
        before = units(a.call("getbalance"))

        result = a.call("send", [{address: 1}])
        self.assertEqual(list(result), ["txid", "complete"])
        self.assertIs(result["complete"], True)
        self.assertRegex(result["txid"], r"^[0-9a-f]{64}$")
        wait_until(lambda: result["txid"] in rpc_b.call("getrawmempool"), timeout=60, what="the send relayed to B")

        rpc_a.call("generatetoaddress", 1, a.call("getnewaddress"))
        wait_until(lambda: rpc_b.call("getbalances")["lastprocessedblock"]["height"] == 102, timeout=60,
                   what="the block in B's wallet")
        self.assertEqual(units(rpc_b.call("getbalance")), units(1))
        # A pays the 1 and a small fee; the change is A's again, beside the coinbase that matured with the block.
        matured = rpc_a.call("getblock", rpc_a.call("getblockhash", 2), 2)["tx"][0]["vout"][0]["value"]
        fee = before - units(1) - (units(a.call("getbalance")) - units(matured))
        self.assertGreater(fee, 0)
        self.assertLess(fee, units(0.001))

    def test_a_psbt_or_a_send_not_added_is_handed_back_and_not_stored(self):
        _, rpc, a = self.funded_node()
        self.assertEqual(rpc.call("createwallet", "b"), {"name": "b"})
        address = PathClient(rpc, "/wallet/b").call("getnewaddress", "", "bech32")
        before = self.state(a)
        for options in ({"psbt": True}, {"add_to_wallet": False}):
            result = a.call("send", {address: 1}, None, None, None, options)
            self.assertEqual(list(result), ["psbt", "txid", "hex", "complete"], options)
            self.assertIs(result["complete"], True)
            decoded = rpc.call("decoderawtransaction", result["hex"])
            self.assertEqual(decoded["txid"], result["txid"], options)
            self.assertIn(address, [out["scriptPubKey"].get("address") for out in decoded["vout"]])
            self.assertEqual(rpc.call("decodepsbt", result["psbt"])["tx"]["txid"], result["txid"], options)
            self.assertNotIn(result["txid"], rpc.call("getrawmempool"), options)
            self.assertEqual(self.state(a), before, options)

    def test_refusals_leave_balance_coins_and_locks_unchanged(self):
        _, rpc, a = self.funded_node()
        self.assertEqual(rpc.call("createwallet", "b"), {"name": "b"})
        address = PathClient(rpc, "/wallet/b").call("getnewaddress", "", "bech32")
        # A lock taken before stays, and the refusals lock nothing more.
        coin = a.call("listunspent")[0]
        self.assertIs(a.call("lockunspent", False, [{"txid": coin["txid"], "vout": coin["vout"]}]), True)
        before = self.state(a)
        for code, message, params in [
            (-8, "Use fee_rate (token/vB) instead of feeRate", ({address: 1}, None, None, None, {"feeRate": 0.0001})),
            (-8, "Input weights should be specified in inputs rather than in options.",
             ({address: 1}, None, None, None, {"input_weights": [], "lock_unspents": True})),
            (-8, "Invalid parameter, locktime out of range",
             ({address: 1}, None, None, None, {"locktime": 4294967296})),
            (-8, "Invalid parameter, duplicated address: " + address, ([{address: 1}, {address: 2}],)),
            (-3, "Unexpected key foo", ({address: 1}, None, None, None, {"foo": 1})),
            (-5, "Unknown change type 'legacy'", ({address: 1}, None, None, None, {"change_type": "legacy"})),
            (-4, "Insufficient funds", ({address: 1}, None, None, None, {"lock_unspents": True})),
        ]:
            self.assert_rpc_error(code, message, "send", *params, rpc=a)
            self.assertEqual(self.state(a), before, (message, params))
        self.assertEqual(a.call("listlockunspent"), [{"txid": coin["txid"], "vout": coin["vout"]}])

    def test_two_sends_racing_for_the_same_coin_commit_only_one(self):
        node, rpc, a = self.funded_node(["-rpcthreads=4"])
        self.assertEqual(rpc.call("createwallet", "b"), {"name": "b"})
        address = PathClient(rpc, "/wallet/b").call("getnewaddress", "", "bech32")
        amount = units(a.call("getbalance")) * 6 // 10 / 100_000_000
        start = threading.Barrier(2)
        outcomes = [None, None]

        def racer(i):
            client = node_rpc(node)
            try:
                start.wait()
                outcomes[i] = ("txid", client.call("send", {address: amount}, path="/wallet/a")["txid"])
            except RPCError as e:
                outcomes[i] = ("error", (e.error["code"], e.error["message"]))
            finally:
                client.close()

        threads = [threading.Thread(target=racer, args=(i,)) for i in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=120)
        kinds = sorted(kind for kind, _ in outcomes)
        self.assertEqual(kinds, ["error", "txid"], outcomes)
        self.assertIn(("error", (-4, "Insufficient funds")), outcomes)
        txid = next(value for kind, value in outcomes if kind == "txid")
        self.assertEqual(rpc.call("getrawmempool"), [txid])


if __name__ == "__main__":
    main()
