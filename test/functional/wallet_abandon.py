#!/usr/bin/env python3
"""Abandoning wallet transactions end to end, every reply checked against its documented shape (-rpcdoccheck=1). A
node with -walletbroadcast=0 keeps what the wallet commits out of its mempool: abandoning such a transaction marks it
and its wallet child abandoned and makes their inputs spendable again; a transaction in the mempool or in a block,
and an id the wallet does not hold, are refused with their exact texts and change nothing."""

from framework.rpc import PathClient, RPCError
from framework.test_framework import OrrindelTestCase, main

NOT_ELIGIBLE = (-5, "Transaction not eligible for abandonment")
UNKNOWN = (-5, "Invalid or non-wallet transaction id")


class WalletAbandonTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.skip_unless_wallet()
        self.node, self.rpc, self.a = self.start_funded_wallet_node(["-walletbroadcast=0", "-rpcdoccheck=1"])

    def abandoned(self, txid):
        return [entry["abandoned"] for entry in self.a.call("gettransaction", txid)["details"]
                if entry["category"] == "send"]

    def change_output(self, txid, paid_address):
        decoded = self.a.call("gettransaction", txid, False, True)["decoded"]
        return next(out["n"] for out in decoded["vout"] if out["scriptPubKey"].get("address") != paid_address)

    def test_an_unbroadcast_transaction_and_its_child_are_abandoned(self):
        a = self.a
        self.rpc.call("createwallet", "b")
        b = PathClient(self.rpc, "/wallet/b")
        before = a.call("getbalance")
        address = b.call("getnewaddress")
        parent = a.call("sendtoaddress", address, 10)
        self.assertNotIn(parent, self.rpc.call("getrawmempool"))
        # The child spends the parent's change, so it descends from it inside the wallet.
        change = {"txid": parent, "vout": self.change_output(parent, address)}
        child = a.call("send", [{address: 1}], None, "unset", None, {"inputs": [change], "add_inputs": False})["txid"]
        self.assertLess(a.call("getbalance"), before - 10)

        # Refusals change nothing.
        self.assert_rpc_error(*UNKNOWN, "abandontransaction", "00" * 32, rpc=a)
        # b never saw the unbroadcast payment.
        self.assert_rpc_error(*UNKNOWN, "abandontransaction", parent, rpc=b)
        with self.assertRaises(RPCError) as ctx:
            a.call("abandontransaction", "abc")
        self.assertEqual(ctx.exception.error["code"], -8)
        self.assertEqual(self.abandoned(parent), [False])

        self.assertIsNone(a.call("abandontransaction", parent))
        self.assertEqual(self.abandoned(parent), [True])
        self.assertEqual(self.abandoned(child), [True])
        self.assertEqual(a.call("getbalance"), before)
        # Again: nothing left to change.
        self.assertIsNone(a.call("abandontransaction", parent))
        self.assertEqual(a.call("getbalance"), before)

        # The coins the abandoned parent spent pay again.
        spent_again = a.call("sendtoaddress", address, before - 1, "", "", False)
        self.assertEqual(a.call("gettransaction", spent_again)["details"][0]["abandoned"], False)

    def test_transactions_in_the_mempool_or_a_block_are_not_eligible(self):
        a = self.a
        txid = a.call("sendtoaddress", a.call("getnewaddress"), 1)
        self.rpc.call("sendrawtransaction", a.call("gettransaction", txid)["hex"])
        self.assertIn(txid, self.rpc.call("getrawmempool"))
        self.assert_rpc_error(*NOT_ELIGIBLE, "abandontransaction", txid, rpc=a)

        self.rpc.call("generatetoaddress", 1, a.call("getnewaddress"))
        self.assert_rpc_error(*NOT_ELIGIBLE, "abandontransaction", txid, rpc=a)
        self.assertEqual(a.call("gettransaction", txid)["confirmations"], 1)
        self.assertEqual(self.abandoned(txid), [False] * len(self.abandoned(txid)))


if __name__ == "__main__":
    main()
