#!/usr/bin/env python3
"""Sweeping a wallet with sendall, every reply checked against its documented shape: the whole balance to another
daemon's wallet, which gains it less the fee; a payment of a fixed amount beside a recipient taking the rest;
three recipients sharing the remainder, the first one taking the odd units; exactly the given inputs; and the
refusals with their exact texts, after each of which balance, coins and locks are unchanged."""

from framework.rpc import PathClient
from framework.test_framework import main
from framework.util import wait_until
from framework.wallet_rpc import WalletRpcTestCase, units


class WalletSendAllTest(WalletRpcTestCase):
    @staticmethod
    def state(wallet):
        """What a refused sweep must leave alone."""
        return (wallet.call("getbalances"),
                sorted((c["txid"], c["vout"], c["amount"]) for c in wallet.call("listunspent", 0)),
                sorted((c["txid"], c["vout"]) for c in wallet.call("listlockunspent")),
                wallet.call("getwalletinfo")["txcount"])

    def decoded_outputs(self, rpc, hex_tx):
        """(address, amount in units) of every output, in order."""
        return [(out["scriptPubKey"].get("address"), units(out["value"]))
                for out in rpc.call("decoderawtransaction", hex_tx)["vout"]]

    def test_sendall_empties_the_wallet_into_the_other_daemon(self):
        node_a, rpc_a, a = self.funded_node()
        _, rpc_b = self.connected_wallet_node(node_a, rpc_a)
        address = rpc_b.call("getnewaddress", "", "bech32")
        total = units(a.call("getbalance"))
        self.assertGreater(total, 0)

        result = a.call("sendall", [address])
        self.assertEqual(list(result), ["txid", "complete"])
        self.assertIs(result["complete"], True)
        self.assertEqual(units(a.call("getbalance")), 0)
        self.assertEqual(a.call("listunspent"), [])
        entry = rpc_a.call("getmempoolentry", result["txid"])
        fee = units(entry["fees"]["base"])
        self.assertGreater(fee, 0)
        wait_until(lambda: result["txid"] in rpc_b.call("getrawmempool"), timeout=60, what="the sweep relayed to B")

        rpc_a.call("generatetoaddress", 1, address)
        wait_until(lambda: rpc_b.call("getbalances")["lastprocessedblock"]["height"] == 102, timeout=60,
                   what="the block in B's wallet")
        self.assertEqual(units(rpc_b.call("getreceivedbyaddress", address)), total - fee)
        # One input per coin, no change output.
        tx = rpc_b.call("gettransaction", result["txid"])
        self.assertEqual(self.decoded_outputs(rpc_b, tx["hex"]), [(address, total - fee)])

    def test_amounts_and_shares(self):
        node, rpc, a = self.funded_node()
        rpc.call("createwallet", "b")
        b = PathClient(rpc, "/wallet/b")
        paid, rest = b.call("getnewaddress", "", "bech32"), b.call("getnewaddress", "", "bech32")
        total = units(a.call("getbalance"))

        # Not added to the wallet: the transaction is only inspected, the coins stay for the next sweep.
        result = a.call("sendall", [{paid: 1}, rest], None, None, None, {"add_to_wallet": False})
        self.assertEqual(list(result), ["psbt", "txid", "hex", "complete"])
        outputs = self.decoded_outputs(rpc, result["hex"])
        self.assertEqual([address for address, _ in outputs], [paid, rest])
        self.assertEqual(outputs[0][1], units(1))
        fee = total - sum(value for _, value in outputs)
        self.assertGreater(fee, 0)
        self.assertLess(fee, units(0.001))
        self.assertEqual(units(a.call("getbalance")), total)

        # Three shares of the remainder; pick a fee rate that leaves units to spare after the division.
        shares = [b.call("getnewaddress", "", "bech32") for _ in range(3)]
        for rate in (1, 1.1, 1.3, 2, 2.7):
            result = a.call("sendall", shares, None, None, rate, {"add_to_wallet": False})
            outputs = self.decoded_outputs(rpc, result["hex"])
            remainder = sum(value for _, value in outputs)
            if remainder % 3:
                break
        self.assertEqual([address for address, _ in outputs], shares)
        self.assertNotEqual(remainder % 3, 0)
        self.assertEqual([value for _, value in outputs],
                         [remainder // 3 + remainder % 3, remainder // 3, remainder // 3])

        # Committed: the recipients get what the wallet had less the fee.
        result = a.call("sendall", [{paid: 1}, rest])
        self.assertIs(result["complete"], True)
        self.assertEqual(units(a.call("getbalance")), 0)
        fee = units(rpc.call("getmempoolentry", result["txid"])["fees"]["base"])
        wait_until(lambda: units(b.call("getbalances")["mine"]["untrusted_pending"]) == total - fee, timeout=60,
                   what="the sweep in wallet b")
        self.assertEqual(units(b.call("getreceivedbyaddress", paid, 0)), units(1))
        self.assertEqual(units(b.call("getreceivedbyaddress", rest, 0)), total - fee - units(1))

    def test_given_inputs_and_locks(self):
        _, rpc, a = self.funded_node()
        rpc.call("createwallet", "b")
        b = PathClient(rpc, "/wallet/b")
        address = b.call("getnewaddress", "", "bech32")
        coin = a.call("listunspent")[0]
        outpoint = {"txid": coin["txid"], "vout": coin["vout"]}
        result = a.call("sendall", [address], None, None, None,
                        {"inputs": [outpoint], "add_to_wallet": False, "lock_unspents": True})
        decoded = rpc.call("decoderawtransaction", result["hex"])
        self.assertEqual([(i["txid"], i["vout"]) for i in decoded["vin"]], [(coin["txid"], coin["vout"])])
        # The lock lives in memory and outlasts a sweep that stored nothing.
        self.assertEqual(a.call("listlockunspent"), [outpoint])
        self.assert_rpc_error(-6, "Total value of UTXO pool too low to pay for transaction. Try using lower feerate "
                              "or excluding uneconomic UTXOs with 'send_max' option.", "sendall", [address], rpc=a)

    def test_refusals_leave_the_wallet_unchanged(self):
        _, rpc, a = self.funded_node()
        rpc.call("createwallet", "b")
        b = PathClient(rpc, "/wallet/b")
        address = b.call("getnewaddress", "", "bech32")
        other = b.call("getnewaddress", "", "bech32")
        coin = a.call("listunspent")[0]
        outpoint = {"txid": coin["txid"], "vout": coin["vout"]}
        foreign = {"txid": "11" * 32, "vout": 0}
        before = self.state(a)
        too_low = ("Total value of UTXO pool too low to pay for transaction. Try using lower feerate or excluding "
                   "uneconomic UTXOs with 'send_max' option.")
        for code, message, params in [
            (-8, "Must provide at least one address without a specified amount", ([{address: 1}],)),
            # The amount-only check comes before any address is read.
            (-8, "Must provide at least one address without a specified amount", ([{"nonsense": 1}],)),
            (-8, "Cannot combine send_max with specific inputs.",
             ([address], None, None, None, {"inputs": [outpoint], "send_max": True, "lock_unspents": True})),
            (-8, "Cannot combine send_max with specific inputs.",
             ([address], None, None, None, {"inputs": [outpoint], "send_max": False})),
            (-8, "Cannot combine minconf or maxconf with specific inputs.",
             ([address], None, None, None, {"inputs": [outpoint], "minconf": 0})),
            (-6, too_low, ([address], None, None, None, {"inputs": [], "lock_unspents": True})),
            (-8, "Input not found. UTXO (%s:0) is not part of wallet." % foreign["txid"],
             ([address], None, None, None, {"inputs": [foreign]})),
            (-8, "Invalid minconf (minconf cannot be negative): -1", ([address], None, None, None, {"minconf": -1})),
            (-8, "maxconf can't be lower than minconf: -1 < 0", ([address], None, None, None, {"maxconf": -1})),
            (-8, "Invalid parameter, duplicated address: " + address, ([address, {address: 1}],)),
            (-6, "Assigned more value to outputs than available funds.", ([{other: 1000}, address],)),
            (-8, "Specified output amount to %s is below dust threshold." % other, ([{other: 0.00000001}, address],)),
            (-8, "Use fee_rate (token/vB) instead of feeRate", ([address], None, None, None, {"feeRate": 1})),
        ]:
            with self.subTest(message=message, params=params):
                self.assert_rpc_error(code, message, "sendall", *params, rpc=a)
                self.assertEqual(self.state(a), before)

    def test_a_rate_below_the_chains_minimum_commits_nothing(self):
        _, rpc, a = self.funded_node()
        rpc.call("createwallet", "b")
        address = PathClient(rpc, "/wallet/b").call("getnewaddress", "", "bech32")
        coin = a.call("listunspent")[0]
        outpoint = {"txid": coin["txid"], "vout": coin["vout"]}
        before = self.state(a)
        for options in [{}, {"inputs": [outpoint]}]:
            with self.subTest(options=options):
                # At 1 token/vB the fee is the size the sweep estimates: the chain takes a twelfth of it.
                probe = a.call("sendall", [address], None, None, 1, dict(options, add_to_wallet=False))
                decoded = rpc.call("decoderawtransaction", probe["hex"])
                spent = sum(units(c["amount"]) for c in a.call("listunspent")
                            if (c["txid"], c["vout"]) in {(i["txid"], i["vout"]) for i in decoded["vin"]})
                vsize = spent - sum(units(out["value"]) for out in decoded["vout"])
                for rate in [0, 0.01]:
                    self.assert_rpc_error(-4, "The chain has a minimum fee of 1 token per 12 vB, totaling %d tokens "
                                          "for your transaction." % (vsize // 12),
                                          "sendall", [address], None, None, rate, options, rpc=a)
                    self.assertEqual(self.state(a), before)
        self.assertEqual(rpc.call("getrawmempool"), [])

    def test_without_fallback_fee_an_estimate_is_required(self):
        # -mintxfee of 1 token/vB.
        _, _, a = self.funded_node(["-fallbackfee=0", "-mintxfee=0.00001"])
        address = a.call("getnewaddress", "", "bech32")
        before = self.state(a)
        self.assert_rpc_error(-8, "Fee rate (0.999 token/vB) is lower than the minimum fee rate setting "
                              "(1.000 token/vB)", "sendall", [address], None, None, 0.999, rpc=a)
        self.assertEqual(self.state(a), before)
        self.assert_rpc_error(-4, "Fee estimation failed. Fallbackfee is disabled. Wait a few blocks or enable "
                              "-fallbackfee.", "sendall", [address], rpc=a)
        self.assertEqual(self.state(a), before)
        # An explicit rate needs no estimate.
        self.assertIs(a.call("sendall", [address], None, None, 2)["complete"], True)

    def test_help_shows_the_recipient_forms(self):
        _, rpc = self.start_node_with_rpc(["-rpcdoccheck=1"])
        text = rpc.call("help", "sendall")
        self.assertTrue(text.startswith('sendall ["address",{"address":amount,...},...] ( conf_target '
                                        '"estimate_mode" fee_rate options )\n'), text.splitlines()[0])
        self.assertIn("EXPERIMENTAL warning: this call may be changed in future releases.", text)
        self.assertIn("Spend the value of all (or specific) confirmed UTXOs and unconfirmed change in the wallet to "
                      "one or more recipients.", text)


if __name__ == "__main__":
    main()
