#!/usr/bin/env python3
"""The fee rate a wallet pays when a spend names neither a rate nor a target, set over JSON-RPC with settxfee
(COIN/kvB, refusals thrown) and setfeerate (token/vB, refusals answered), every reply checked against its documented
shape: each command sees the rate the other set, getwalletinfo reports it, a zero unsets it whatever its JSON kind,
and a reloaded wallet starts again from -paytxfee."""

from framework.rpc import PathClient
from framework.test_framework import OrrindelTestCase, main


def units(amount):
    """A JSON amount (eight decimals) in the smallest unit."""
    return round(amount * 100_000_000)


class WalletFeeRateTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.skip_unless_wallet()
        self.node, self.rpc = self.start_node_with_rpc(
            ["-rpcdoccheck=1", "-minrelaytxfee=0.00001", "-paytxfee=0.00004", "-maxtxfee=0.0005"])
        self.assertEqual(self.rpc.call("createwallet", "w"), {"name": "w"})
        self.wallet = PathClient(self.rpc, "/wallet/w")

    def pay_rate(self):
        """The wallet's pay rate in base units per kvB, as getwalletinfo reports it."""
        return units(self.wallet.call("getwalletinfo")["paytxfee"])

    def test_both_commands_share_the_rate(self):
        self.assertEqual(self.pay_rate(), 4000)
        self.assertIs(self.wallet.call("settxfee", 0.00002), True)
        self.assertEqual(self.pay_rate(), 2000)

        reply = self.wallet.call("setfeerate", 0.5)
        self.assertEqual(reply, {
            "wallet_name": "w",
            "fee_rate": 2.0,
            "error": "The requested fee rate of 0.500 token/vB cannot be less than the minimum relay fee rate of "
                     "1.000 token/vB. The current setting of 2.000 token/vB for this wallet remains unchanged.",
        })
        self.assertEqual(self.pay_rate(), 2000)

        reply = self.wallet.call("setfeerate", 3.1415)
        self.assertEqual(list(reply), ["wallet_name", "fee_rate", "result"])
        self.assertEqual(reply["fee_rate"], 3.141)
        self.assertEqual(reply["result"],
                         "Fee rate for transactions with this wallet successfully set to 3.141 token/vB")
        self.assertEqual(self.pay_rate(), 3141)

        reply = self.wallet.call("setfeerate", 50.001)
        self.assertEqual(reply["error"],
                         "The requested fee rate of 50.001 token/vB cannot be greater than the wallet max fee rate of "
                         "50.000 token/vB. The current setting of 3.141 token/vB for this wallet remains unchanged.")
        self.assertEqual(reply["fee_rate"], 3.141)

    def test_refusals_leave_the_rate(self):
        self.assertIs(self.wallet.call("settxfee", "0.00003"), True)
        for args, code, message in [
            (("settxfee", 0.000005), -8, "txfee cannot be less than min relay tx fee (0.00001000 COIN/kvB)"),
            (("settxfee", 0.00050001), -8, "txfee cannot be more than wallet max tx fee (0.00050000 COIN/kvB)"),
            (("settxfee", -1), -3, "Amount out of range"),
            (("setfeerate", 0.0009), -3, "Invalid amount"),
            (("setfeerate", "0.0009"), -3, "Invalid amount"),
            (("setfeerate", "abc"), -3, "Invalid amount"),
        ]:
            self.assert_rpc_error(code, message, *args, rpc=self.wallet)
            self.assertEqual(self.pay_rate(), 3000, args)
        # Exactly at a bound is accepted.
        self.assertIs(self.wallet.call("settxfee", 0.0005), True)
        self.assertEqual(self.pay_rate(), 50000)

    def test_zero_unsets_whatever_its_kind(self):
        unset = ("Fee rate for transactions with this wallet successfully unset. By default, automatic fee "
                 "selection will be used.")
        for zero in ["0", "0.000", 0, 0.0]:
            self.assertEqual(self.wallet.call("setfeerate", 7.75)["fee_rate"], 7.75)
            self.assertEqual(self.wallet.call("setfeerate", zero),
                             {"wallet_name": "w", "fee_rate": 0.0, "result": unset}, zero)
            self.assertEqual(self.pay_rate(), 0, zero)
        # An unset rate is named so in a refusal.
        self.assertEqual(self.wallet.call("setfeerate", 0.25)["error"],
                         "The requested fee rate of 0.250 token/vB cannot be less than the minimum relay fee rate of "
                         "1.000 token/vB. The current setting of 0 (unset) for this wallet remains unchanged.")
        self.assertIs(self.wallet.call("settxfee", 0.00002), True)
        self.assertIs(self.wallet.call("settxfee", "0"), True)
        self.assertEqual(self.pay_rate(), 0)

    def test_a_reloaded_wallet_starts_from_the_option(self):
        self.assertEqual(self.wallet.call("setfeerate", 12)["fee_rate"], 12.0)
        self.assertEqual(self.pay_rate(), 12000)
        self.rpc.call("unloadwallet", "w")
        self.rpc.call("loadwallet", "w")
        self.assertEqual(self.pay_rate(), 4000)


if __name__ == "__main__":
    main()
