#!/usr/bin/env python3
"""Balances and received amounts of a wallet over JSON-RPC, every reply checked against its documented shape: the
trusted and immature parts after mining to the wallet, the block the figures were made on, a payment from outside
counted once confirmed, the "used" part of an avoid-reuse wallet, and the refusals with their exact texts, after each
of which the balances are unchanged and the node keeps serving."""

from framework.rpc import PathClient
from framework.test_framework import OrrindelTestCase, main
from framework.util import wait_until
from framework.wallet import MiniWallet, hash160, segwit_v0_address

MAIN_HRP = "gvxr"


def units(amount):
    """A JSON amount (eight decimals) in the smallest unit."""
    return round(amount * 100_000_000)


class WalletBalanceTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.skip_unless_wallet()
        self.node, self.rpc = self.start_node_with_rpc(["-rpcdoccheck=1"])

    def wcall(self, wallet, method, *params):
        return self.rpc.call(method, *params, path=f"/wallet/{wallet}")

    def assert_wallet_error(self, wallet, code, message, method, *params):
        self.assert_rpc_error(code, message, method, *params, rpc=PathClient(self.rpc, f"/wallet/{wallet}"))

    def coinbase_value(self, height):
        block = self.rpc.call("getblock", self.rpc.call("getblockhash", height), 2)
        return units(block["tx"][0]["vout"][0]["value"])

    def test_mined_and_received_funds(self):
        self.assertEqual(self.rpc.call("createwallet", "w"), {"name": "w"})
        address = self.wcall("w", "getnewaddress", "", "bech32")
        self.rpc.call("generatetoaddress", 101, address)

        # Only the first coinbase has matured; the other hundred are immature.
        first = self.coinbase_value(1)
        immature = sum(self.coinbase_value(h) for h in range(2, 102))
        self.assertEqual(units(self.wcall("w", "getbalance")), first)
        balances = self.wcall("w", "getbalances")
        self.assertEqual(list(balances), ["mine", "lastprocessedblock"])
        self.assertEqual(list(balances["mine"]), ["trusted", "untrusted_pending", "immature"])
        self.assertEqual(units(balances["mine"]["trusted"]), first)
        self.assertEqual(units(balances["mine"]["untrusted_pending"]), 0)
        self.assertEqual(units(balances["mine"]["immature"]), immature)
        self.assertEqual(balances["lastprocessedblock"],
                         {"hash": self.rpc.call("getbestblockhash"), "height": 101})
        self.assertEqual(units(self.wcall("w", "getunconfirmedbalance")), 0)
        # The coinbases count as received once mature, or all of them with include_immature_coinbase.
        self.assertEqual(units(self.wcall("w", "getreceivedbyaddress", address)), first)
        self.assertEqual(units(self.wcall("w", "getreceivedbyaddress", address, 1, True)), first + immature)
        self.assertEqual(units(self.wcall("w", "getreceivedbylabel", "")), first)

        # A payment from outside: pending while in the mempool, received once in a block.
        mini = MiniWallet(self.rpc)
        mini.mine(101)
        target = self.wcall("w", "getnewaddress", "", "bech32")
        coin = mini.mature_coins(102 + 101)[0]
        paid = coin.value - 10_000
        script = bytes.fromhex(self.rpc.call("validateaddress", target)["scriptPubKey"])
        tx = mini.spend([coin], outputs=[(script, paid)])
        self.rpc.call("sendrawtransaction", tx.hex())
        self.assertEqual(units(self.wcall("w", "getreceivedbyaddress", target)), 0)
        self.assertEqual(units(self.wcall("w", "getreceivedbyaddress", target, 0)), paid)
        self.assertEqual(units(self.wcall("w", "getunconfirmedbalance")), paid)
        self.assertEqual(units(self.wcall("w", "getbalances")["mine"]["untrusted_pending"]), paid)
        mini.mine(1, [tx])
        self.assertEqual(units(self.wcall("w", "getreceivedbyaddress", target)), paid)
        self.assertEqual(units(self.wcall("w", "getbalances")["mine"]["untrusted_pending"]), 0)

    def test_refusals_change_nothing(self):
        self.assertEqual(self.rpc.call("createwallet", "w"), {"name": "w"})
        mini = MiniWallet(self.rpc)
        mini.mine(3)
        before = self.wcall("w", "getbalances")
        self.assertEqual(before, {"mine": {"trusted": 0, "untrusted_pending": 0, "immature": 0},
                                  "lastprocessedblock": {"hash": self.rpc.call("getbestblockhash"), "height": 3}})
        other_network = segwit_v0_address(hash160(b"elsewhere"), hrp=MAIN_HRP)
        refusals = [
            (-32, 'dummy first argument must be excluded or set to "*".', "getbalance", "x"),
            (-8, 'getbalance minconf option is only currently supported if dummy is set to "*"', "getbalance",
             None, 6),
            (-4, 'wallet does not have the "avoid reuse" feature enabled', "getbalance", None, None, None, True),
            (-4, "Address not found in wallet", "getreceivedbyaddress", mini.address),
            (-5, "Invalid Vellnor address", "getreceivedbyaddress", other_network),
            (-4, "Label not found in wallet", "getreceivedbylabel", "nobody"),
            (-11, "Invalid label name", "getreceivedbylabel", "*"),
        ]
        for code, message, method, *params in refusals:
            self.assert_wallet_error("w", code, message, method, *params)
            self.assertEqual(self.wcall("w", "getbalances"), before, method)
            self.assertIsInstance(self.rpc.call("uptime"), int)

    def test_a_refill_that_makes_a_paid_script_ours_counts_its_coins(self):
        self.assertEqual(self.rpc.call("createwallet", "w"), {"name": "w"})
        [receive] = [d for d in self.wcall("w", "listdescriptors")["descriptors"]
                     if d["desc"].startswith("wpkh(") and not d["internal"]]
        # An address just past the look-ahead: the wallet learns it is its own only from the refill below.
        end = receive["range"][1]
        [later] = self.rpc.call("deriveaddresses", receive["desc"], [end + 2, end + 2])
        known = self.wcall("w", "getnewaddress", "", "bech32")
        mini = MiniWallet(self.rpc)
        mini.mine(101)
        [coin] = mini.mature_coins(102)[:1]
        to_known, to_later = 1_000_000, coin.value // 2
        scripts = [bytes.fromhex(self.rpc.call("validateaddress", a)["scriptPubKey"]) for a in (known, later)]
        tx = mini.spend([coin], outputs=[(scripts[0], to_known), (scripts[1], to_later),
                                         (mini.script, coin.value - to_known - to_later - 10_000)])
        [block] = mini.mine(1, [tx])
        wait_until(lambda: self.wcall("w", "getbalances")["lastprocessedblock"]["hash"] == block, timeout=60,
                   what="the block in the wallet")
        self.assertEqual(units(self.wcall("w", "getbalances")["mine"]["trusted"]), to_known)

        self.assertIsNone(self.wcall("w", "keypoolrefill", end + 10))
        unspent = sum(units(c["amount"]) for c in self.wcall("w", "listunspent"))
        self.assertEqual(unspent, to_known + to_later)
        self.assertEqual(units(self.wcall("w", "getbalances")["mine"]["trusted"]), unspent)
        self.assertEqual(units(self.wcall("w", "getwalletinfo")["balance"]), unspent)
        self.assertEqual(units(self.wcall("w", "getbalance")), unspent)

    def test_avoid_reuse_wallet_reports_used(self):
        self.assertEqual(self.rpc.call("createwallet", "r", False, False, None, True), {"name": "r"})
        balances = self.wcall("r", "getbalances")
        self.assertEqual(balances["mine"], {"trusted": 0, "untrusted_pending": 0, "immature": 0, "used": 0})
        # On such a wallet "*" must be asked for without leaving reused coins out.
        self.assert_wallet_error("r", -8, 'getbalance avoid_reuse flag is not supported if dummy is set to "*"',
                                 "getbalance", "*")
        self.assertEqual(self.wcall("r", "getbalance", "*", 0, None, False), 0)


if __name__ == "__main__":
    main()
