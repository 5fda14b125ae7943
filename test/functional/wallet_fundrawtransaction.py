#!/usr/bin/env python3
"""Funding a client-built transaction with fundrawtransaction, every reply checked against its documented shape:
the wallet's inputs and change added to a createrawtransaction result for the other daemon's address, the outputs
that "lockUnspents" locks, the change placed last on request, the options given as named parameters; and the
refusals with their exact texts, after each of which the wallet's balance, coins and locks are unchanged."""

import json

from framework.test_framework import main
from framework.util import wait_until
from framework.wallet_rpc import FALLBACK_FEE, WalletRpcTestCase, units, wallet_state


class WalletFundRawTransactionTest(WalletRpcTestCase):
    def test_funding_adds_wallet_inputs_and_change_and_locks_on_request(self):
        node_a, rpc_a, a = self.funded_node()
        node_b = self.start_connected_node(node_a, extra_args=["-rpcdoccheck=1", FALLBACK_FEE])
        rpc_b = self.start(node_b)
        wait_until(lambda: rpc_b.call("getblockcount") == 101, timeout=60, what="B at A's tip")
        self.assertEqual(rpc_b.call("createwallet", "b"), {"name": "b"})
        address = rpc_b.call("getnewaddress", "", "bech32")
        coins = {(c["txid"], c["vout"]): c for c in a.call("listunspent")}
        before = wallet_state(a)

        raw = rpc_a.call("createrawtransaction", [], {address: 1})
        reply = a.call("fundrawtransaction", raw)
        self.assertEqual(list(reply), ["hex", "fee", "changepos"])
        self.assertGreater(units(reply["fee"]), 0)
        decoded = rpc_a.call("decoderawtransaction", reply["hex"])
        self.assertEqual(len(decoded["vout"]), 2)
        change = reply["changepos"]
        self.assertIn(change, (0, 1))
        paid = decoded["vout"][1 - change]
        self.assertEqual(units(paid["value"]), units(1))
        self.assertEqual(paid["scriptPubKey"]["address"], address)
        spent = [(i["txid"], i["vout"]) for i in decoded["vin"]]
        self.assertTrue(spent)
        for outpoint in spent:
            self.assertIn(outpoint, coins)
        value_in = sum(units(coins[o]["amount"]) for o in spent)
        value_out = sum(units(o["value"]) for o in decoded["vout"])
        self.assertEqual(value_in - value_out, units(reply["fee"]))
        # Nothing stored, broadcast or locked.
        self.assertEqual(wallet_state(a), before)
        self.assertEqual(rpc_a.call("getrawmempool"), [])

        locked = a.call("fundrawtransaction", raw, {"lockUnspents": True, "changePosition": 1})
        self.assertEqual(locked["changepos"], 1)
        decoded = rpc_a.call("decoderawtransaction", locked["hex"])
        self.assertEqual(decoded["vout"][0]["scriptPubKey"]["address"], address)
        self.assertEqual(len(decoded["vout"]), 2)
        spent = sorted((i["txid"], i["vout"]) for i in decoded["vin"])
        self.assertEqual(sorted((c["txid"], c["vout"]) for c in a.call("listlockunspent")), spent)
        # With its only coins locked, the wallet has nothing left to fund with.
        self.assert_rpc_error(-4, "Insufficient funds", "fundrawtransaction", raw, rpc=a)
        self.assertTrue(a.call("lockunspent", True))
        self.assertEqual(wallet_state(a), before)

    def test_options_as_named_parameters_and_the_old_bool_form(self):
        _, rpc, a = self.funded_node()
        address = a.call("getnewaddress", "", "bech32")
        raw = rpc.call("createrawtransaction", [], {address: 2})
        request = {"jsonrpc": "2.0", "id": 1, "method": "fundrawtransaction",
                   "params": {"hexstring": raw, "lockUnspents": True, "changePosition": 0}}
        reply = json.loads(rpc.raw(json.dumps(request), path="/wallet/a").body)
        self.assertNotIn("error", reply, reply)
        self.assertEqual(reply["result"]["changepos"], 0)
        self.assertEqual(len(a.call("listlockunspent")), 1)
        self.assertTrue(a.call("lockunspent", True))
        # true is the old spelling of {"includeWatching": true}; false of the default in this wallet.
        for old in (True, False):
            funded = a.call("fundrawtransaction", raw, old)
            self.assertEqual(list(funded), ["hex", "fee", "changepos"])
        self.assert_rpc_error(-3, "JSON value of type string is not of expected type object", "fundrawtransaction",
                              raw, "includeWatching", rpc=a)

    def test_refusals_leave_the_wallet_unchanged(self):
        _, rpc, a = self.funded_node()
        address = a.call("getnewaddress", "", "bech32")
        raw = rpc.call("createrawtransaction", [], {address: 1})
        # A second mature coin, so that one lock beforehand (unchanged is then more than empty) leaves one to fund.
        rpc.call("generatetoaddress", 1, address)
        coin = a.call("listunspent")[0]
        second = rpc.call("createrawtransaction", [], {address: 0.5})
        a.call("fundrawtransaction", second, {"lockUnspents": True})
        before = wallet_state(a)
        self.assertEqual(len(before[2]), 1)

        too_light = ("Invalid parameter, weight cannot be less than 165 (41 bytes (size of outpoint + sequence + "
                     "empty scriptSig) * 4 (witness scaling factor)) + 1 (empty witness)")
        weight = {"txid": coin["txid"], "vout": coin["vout"], "weight": 164}
        for code, message, params in [
            (-8, "TX must have at least one output", (rpc.call("createrawtransaction", [], {}),)),
            (-22, "TX decode failed", ("zz",)),
            (-4, "Insufficient funds", (rpc.call("createrawtransaction", [], {address: 1000}),
                                        {"lockUnspents": True})),
            (-3, "Unexpected key foo", (raw, {"foo": 1, "lockUnspents": True})),
            (-5, "Unknown change type 'legacy'", (raw, {"change_type": "legacy", "lockUnspents": True})),
            (-8, too_light, (raw, {"input_weights": [weight], "lockUnspents": True})),
            (-8, "Cannot specify both fee_rate (token/vB) and feeRate (COIN/kvB)",
             (raw, {"feeRate": 0.0001, "fee_rate": 10})),
            (-8, "Cannot specify both conf_target and feeRate. Please provide either a confirmation target in blocks "
                 "for automatic fee estimation, or an explicit fee rate.",
             (raw, {"feeRate": 0.0001, "conf_target": 2})),
            (-8, "changePosition out of bounds", (raw, {"changePosition": 2, "lockUnspents": True})),
            (-5, "Change address must be a valid vellnor address", (raw, {"changeAddress": "nowhere"})),
            (-8, "Invalid parameter 'subtract fee from output', position too large: 1",
             (raw, {"subtractFeeFromOutputs": [1]})),
        ]:
            self.assert_rpc_error(code, message, "fundrawtransaction", *params, rpc=a)
            self.assertEqual(wallet_state(a), before, message)

    def test_the_old_fee_rate_is_per_kilo_vbyte(self):
        _, rpc, a = self.funded_node()
        address = a.call("getnewaddress", "", "bech32")
        raw = rpc.call("createrawtransaction", [], {address: 1})
        # The same coin funds each, so only the rate tells them apart.
        old = units(a.call("fundrawtransaction", raw, {"feeRate": 0.0001})["fee"])
        new = units(a.call("fundrawtransaction", raw, {"fee_rate": 10})["fee"])
        self.assertGreater(old, 0)
        self.assertEqual(old, new)
        tripled = units(a.call("fundrawtransaction", raw, {"feeRate": 0.0003})["fee"])
        self.assertLessEqual(abs(tripled - 3 * old), 3)

    def test_help_names_the_arguments_and_the_reply(self):
        _, rpc = self.start_node_with_rpc(["-rpcdoccheck=1"])
        text = rpc.call("help", "fundrawtransaction")
        self.assertTrue(text.startswith('fundrawtransaction "hexstring" ( options iswitness )\n'),
                        text.splitlines()[0])
        self.assertIn("If the transaction has no inputs, they will be automatically selected to meet its out value.",
                      text)
        for member in ("add_inputs", "changePosition", "lockUnspents", "feeRate", "subtractFeeFromOutputs",
                       "input_weights", "max_tx_weight", "segwit_inputs_only", "conf_target", "solving_data"):
            self.assertIn(f"\n{member} ", text)
        self.assertIn("The position of the added change output, or -1", text)


if __name__ == "__main__":
    main()
