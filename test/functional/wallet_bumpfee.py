#!/usr/bin/env python3
"""Fee bumping over two daemons, every reply checked against its documented shape: a payment to the other daemon's
wallet replaced by one with a higher fee, the two records linked, and only the replacement paid once mined; an
original that does not signal replaceability, refused unless the caller waives the check; the unsigned PSBT form,
which changes nothing until it is signed and sent elsewhere; a wallet without private keys, a locked wallet and an
external-signer wallet whose device signs nothing; and the refusals with their exact texts, after each of which
balance, coins, locks and record count are unchanged."""

import json

from framework.rpc import PathClient, RPCError
from framework.test_framework import main
from framework.util import wait_until
from framework.wallet_rpc import WalletRpcTestCase, units, wallet_state

PASSPHRASE = "correct horse"
SIGNALS_REPLACEMENT = 0xfffffffd
FINAL_BUT_LOCKTIME = 0xfffffffe
BUMP_KEYS = ["txid", "origfee", "fee", "errors"]
PSBT_BUMP_KEYS = ["psbt", "origfee", "fee", "errors"]


def units_to_amount(value):
    """An amount in the smallest unit as the JSON amount text."""
    return f"{value // 100_000_000}.{value % 100_000_000:08d}"


class WalletBumpFeeTest(WalletRpcTestCase):
    def sequences(self, rpc, wallet, txid):
        tx = rpc.call("decoderawtransaction", wallet.call("gettransaction", txid)["hex"])
        return {i["sequence"] for i in tx["vin"]}

    def spent_outpoints(self, rpc, hex_tx):
        return sorted((i["txid"], i["vout"]) for i in rpc.call("decoderawtransaction", hex_tx)["vin"])

    def test_bumped_payment_replaces_the_original_and_only_it_is_paid(self):
        node_a, rpc_a, a = self.funded_node()
        _, rpc_b = self.connected_wallet_node(node_a, rpc_a)
        address = rpc_b.call("getnewaddress", "", "bech32")
        old = a.call("sendtoaddress", address, 1)
        wait_until(lambda: old in rpc_b.call("getrawmempool"), timeout=60, what="the payment relayed to B")
        old_hex = a.call("gettransaction", old)["hex"]

        bumped = a.call("bumpfee", old)
        self.assertEqual(list(bumped), BUMP_KEYS)
        self.assertEqual(bumped["errors"], [])
        new = bumped["txid"]
        self.assertNotEqual(new, old)
        self.assertGreater(units(bumped["fee"]), units(bumped["origfee"]))
        self.assertEqual(units(bumped["origfee"]), -units(a.call("gettransaction", old)["fee"]))
        self.assertEqual(units(bumped["fee"]), units(rpc_a.call("getmempoolentry", new)["fees"]["base"]))
        # Every old input is spent again, and the replacement signals replaceability in turn.
        new_hex = a.call("gettransaction", new)["hex"]
        self.assertTrue(set(self.spent_outpoints(rpc_a, old_hex)) <= set(self.spent_outpoints(rpc_a, new_hex)))
        self.assertEqual(self.sequences(rpc_a, a, new), {SIGNALS_REPLACEMENT})
        self.assertEqual(a.call("gettransaction", old)["replaced_by_txid"], new)
        self.assertEqual(a.call("gettransaction", new)["replaces_txid"], old)
        self.assertNotIn(old, rpc_a.call("getrawmempool"))
        # The old one was already replaced: a second bump of it is refused and changes nothing.
        before = wallet_state(a)
        self.assert_rpc_error(-4, f"Cannot bump transaction {old} which was already bumped by transaction {new}",
                              "bumpfee", old, rpc=a)
        self.assertEqual(wallet_state(a), before)

        wait_until(lambda: new in rpc_b.call("getrawmempool"), timeout=60, what="the replacement relayed to B")
        block = rpc_a.call("generatetoaddress", 1, a.call("getnewaddress"))[0]
        self.wait_wallet_at(rpc_b, block)
        self.assertEqual(units(rpc_b.call("getbalance")), units(1))
        self.assertEqual([c["txid"] for c in rpc_b.call("listunspent")], [new])
        self.assertEqual(rpc_b.call("gettransaction", new)["confirmations"], 1)
        self.assertLess(rpc_b.call("gettransaction", old)["confirmations"], 0)

        # Mined, the replacement cannot be bumped either, nor the original a block now conflicts.
        self.wait_wallet_at(rpc_a, block)
        before = wallet_state(a)
        for method in ("bumpfee", "psbtbumpfee"):
            for txid in (new, old):
                self.assert_rpc_error(-4, "Transaction has been mined, or is conflicted with a mined transaction",
                                      method, txid, rpc=a)
        self.assertEqual(wallet_state(a), before)

    def test_original_without_the_replacement_signal(self):
        _, rpc, a = self.funded_node()
        address = a.call("getnewaddress", "", "bech32")
        # address, amount, comment, comment_to, subtractfeefromamount, replaceable
        old = a.call("sendtoaddress", address, 1, "", "", False, False)
        self.assertEqual(self.sequences(rpc, a, old), {FINAL_BUT_LOCKTIME})
        before = wallet_state(a)
        for options in ([], [{"require_replacable": True}], [{"replaceable": True}]):
            for method in ("bumpfee", "psbtbumpfee"):
                self.assert_rpc_error(-4, "Transaction is not BIP 125 replaceable", method, old, *options, rpc=a)
        self.assertEqual(wallet_state(a), before)

        # Waived, the node still takes the replacement (it follows the full-replacement policy), and the
        # replacement keeps out of the opt-in signal as asked.
        bumped = a.call("bumpfee", old, {"require_replacable": False, "replaceable": False})
        self.assertEqual(list(bumped), BUMP_KEYS)
        self.assertEqual(bumped["errors"], [])
        self.assertEqual(self.sequences(rpc, a, bumped["txid"]), {FINAL_BUT_LOCKTIME})
        self.assertEqual(a.call("gettransaction", old)["replaced_by_txid"], bumped["txid"])
        self.assertIn(bumped["txid"], rpc.call("getrawmempool"))

    def test_psbt_form_commits_nothing_until_signed(self):
        _, rpc, a = self.funded_node()
        address = a.call("getnewaddress", "", "bech32")
        old = a.call("sendtoaddress", address, 1)
        old_hex = a.call("gettransaction", old)["hex"]
        before, mempool_before = wallet_state(a), rpc.call("getrawmempool")

        # The old name of the target is still read, and an explicit rate is honoured.
        bumped = a.call("psbtbumpfee", old, {"confTarget": 2})
        self.assertEqual(list(bumped), PSBT_BUMP_KEYS)
        self.assertEqual(bumped["errors"], [])
        self.assertGreater(units(bumped["fee"]), units(bumped["origfee"]))
        decoded = rpc.call("decodepsbt", bumped["psbt"])
        self.assertTrue(set(self.spent_outpoints(rpc, old_hex)) <=
                        {(i["txid"], i["vout"]) for i in decoded["tx"]["vin"]})
        self.assertEqual(units(decoded["fee"]), units(bumped["fee"]))
        for entry in decoded["inputs"]:
            self.assertTrue("witness_utxo" in entry or "non_witness_utxo" in entry)
            self.assertNotIn("final_scriptwitness", entry)
            self.assertNotIn("partial_signatures", entry)
        self.assertEqual(wallet_state(a), before)
        self.assertEqual(rpc.call("getrawmempool"), mempool_before)
        self.assertNotIn("replaced_by_txid", a.call("gettransaction", old))

        # Signed by the wallet and sent by hand it is a valid replacement of the original.
        processed = a.call("walletprocesspsbt", bumped["psbt"])
        self.assertTrue(processed["complete"])
        new = rpc.call("sendrawtransaction", processed["hex"])
        self.assertEqual(rpc.call("getrawmempool"), [new])

        # The options may also be named arguments of the call.
        reply = rpc.raw(json.dumps({"jsonrpc": "2.0", "id": 1, "method": "psbtbumpfee",
                                    "params": {"txid": new, "fee_rate": 50}}), path="/wallet/a")
        at_rate = json.loads(reply.body)["result"]
        self.assertEqual(list(at_rate), PSBT_BUMP_KEYS)
        vsize = rpc.call("decoderawtransaction", processed["hex"])["vsize"]
        self.assertGreaterEqual(units(at_rate["fee"]), 50 * vsize)

    def test_refusals_with_their_texts_change_nothing(self):
        _, rpc, a = self.funded_node()
        address = a.call("getnewaddress", "", "bech32")
        old = a.call("sendtoaddress", address, 1)
        outputs = len(rpc.call("decoderawtransaction", a.call("gettransaction", old)["hex"])["vout"])
        before = wallet_state(a)
        for code, message, params in [
            (-5, "Invalid or non-wallet transaction id", ("ab" * 32,)),
            (-8, "txid must be of length 64 (not 3, for 'abc')", ("abc",)),
            (-8, "confTarget and conf_target options should not both be set. Use conf_target (confTarget is "
                 "deprecated).", (old, {"confTarget": 1, "conf_target": 1})),
            (-8, "Invalid parameter, output argument cannot be an empty array", (old, {"outputs": []})),
            (-8, "Invalid parameter, output argument cannot be an empty array", (old, {"outputs": {}})),
            (-3, "Unexpected key confirm_target", (old, {"confirm_target": 1})),
            (-3, "JSON value of type string for field confTarget is not of expected type number",
             (old, {"confTarget": "1"})),
            (-8, "Cannot specify both conf_target and fee_rate. Please provide either a confirmation target in "
                 "blocks for automatic fee estimation, or an explicit fee rate.",
             (old, {"conf_target": 1, "fee_rate": 10})),
            (-8, "The options 'outputs' and 'original_change_index' are incompatible. You can only either specify "
                 "a new set of outputs, or designate a change output to be recycled.",
             (old, {"outputs": [{address: 1}], "original_change_index": 0})),
            (-8, "Change position is out of range", (old, {"original_change_index": outputs})),
            (-1, "JSON integer out of range", (old, {"original_change_index": -1})),
        ]:
            for method in ("bumpfee", "psbtbumpfee"):
                self.assert_rpc_error(code, message, method, *params, rpc=a)
        # A member given as null counts as given: those that need a value fail, the fee arguments read as unset.
        for key in ("replaceable", "require_replacable", "original_change_index"):
            error = self.assert_rpc_error_code(-3, a, "bumpfee", old, {key: None})
            self.assertIn("null", error["message"])
        self.assertEqual(wallet_state(a), before)
        self.assertNotIn("replaced_by_txid", a.call("gettransaction", old))
        bumped = a.call("bumpfee", old, {"conf_target": None, "estimate_mode": None, "fee_rate": None,
                                         "outputs": None})
        self.assertEqual(bumped["errors"], [])

    def assert_rpc_error_code(self, code, wallet, method, *params):
        """The call fails with this code; the error."""
        with self.assertRaises(RPCError) as ctx:
            wallet.call(method, *params)
        self.assertEqual(ctx.exception.error["code"], code, ctx.exception.error)
        return ctx.exception.error

    def outputs_of(self, rpc, wallet, txid):
        """(script hex, amount in units) of every output, in order."""
        tx = rpc.call("decoderawtransaction", wallet.call("gettransaction", txid)["hex"])
        return [(o["scriptPubKey"]["hex"], units(o["value"])) for o in tx["vout"]]

    def test_new_outputs_and_recycled_change(self):
        _, rpc, a = self.funded_node()
        address, other = a.call("getnewaddress", "", "bech32"), a.call("getnewaddress", "", "bech32")
        script = a.call("getaddressinfo", address)["scriptPubKey"]
        other_script = a.call("getaddressinfo", other)["scriptPubKey"]

        # The payment output named as the change: it pays the higher fee, the old change stays as it was.
        old = a.call("sendtoaddress", address, 1)
        old_outputs = self.outputs_of(rpc, a, old)
        [payment] = [i for i, (s, _) in enumerate(old_outputs) if s == script]
        [change] = [o for i, o in enumerate(old_outputs) if i != payment]
        bumped = a.call("bumpfee", old, {"original_change_index": payment})
        new_outputs = self.outputs_of(rpc, a, bumped["txid"])
        raise_by = units(bumped["fee"]) - units(bumped["origfee"])
        self.assertGreater(raise_by, 0)
        self.assertEqual(sorted(new_outputs), sorted([change, (script, units(1) - raise_by)]))

        # New outputs stand in for the old ones; the wallet's change pays the fee.
        bumped = a.call("bumpfee", bumped["txid"], {"outputs": [{other: 2}]})
        new_outputs = self.outputs_of(rpc, a, bumped["txid"])
        self.assertIn((other_script, units(2)), new_outputs)
        self.assertNotIn(script, [s for s, _ in new_outputs])
        self.assertEqual(len(new_outputs), 2)

    def test_only_the_psbt_form_bumps_a_transaction_with_foreign_inputs(self):
        _, rpc, a = self.funded_node()
        rpc.call("createwallet", "c")
        c = PathClient(rpc, "/wallet/c")
        a.call("sendtoaddress", c.call("getnewaddress", "", "bech32"), 5)
        rpc.call("generatetoaddress", 1, a.call("getnewaddress"))
        [coin_a] = a.call("listunspent")[:1]
        [coin_c] = c.call("listunspent")
        # One input of each wallet, each wallet's change back to it; A's change pays the higher fee.
        outputs = {c.call("getrawchangeaddress"): units_to_amount(units(coin_c["amount"]) - 10_000),
                   a.call("getrawchangeaddress"): units_to_amount(units(coin_a["amount"]) - 10_000)}
        raw = rpc.call("createrawtransaction", [{"txid": coin_a["txid"], "vout": coin_a["vout"]},
                                                {"txid": coin_c["txid"], "vout": coin_c["vout"]}], outputs, 0, True)
        signed = c.call("signrawtransactionwithwallet", a.call("signrawtransactionwithwallet", raw)["hex"])
        self.assertTrue(signed["complete"], signed)
        old = rpc.call("sendrawtransaction", signed["hex"])
        before = wallet_state(a)
        self.assert_rpc_error(-4, "Transaction contains inputs that don't belong to this wallet", "bumpfee", old,
                              rpc=a)
        self.assertEqual(wallet_state(a), before)

        bumped = a.call("psbtbumpfee", old)
        self.assertGreater(units(bumped["fee"]), units(bumped["origfee"]))
        # Each wallet signs its own input, and the result replaces the original.
        processed = c.call("walletprocesspsbt", a.call("walletprocesspsbt", bumped["psbt"])["psbt"])
        self.assertTrue(processed["complete"], processed)
        new = rpc.call("sendrawtransaction", processed["hex"])
        self.assertEqual(rpc.call("getrawmempool"), [new])

    def test_wallet_without_private_keys_must_use_the_psbt_form(self):
        _, rpc, a = self.funded_node()
        rpc.call("createwallet", "watch", True)
        watch = PathClient(rpc, "/wallet/watch")
        before = wallet_state(watch)
        # Refused before the txid is even read.
        self.assert_rpc_error(-4, "bumpfee is not available with wallets that have private keys disabled. Use "
                                  "psbtbumpfee instead.", "bumpfee", "abc", rpc=watch)
        self.assert_rpc_error(-8, "txid must be of length 64 (not 3, for 'abc')", "psbtbumpfee", "abc", rpc=watch)
        self.assert_rpc_error(-5, "Invalid or non-wallet transaction id", "psbtbumpfee", "ab" * 32, rpc=watch)
        self.assertEqual(wallet_state(watch), before)

    def test_locked_wallet_is_refused_after_the_replaceability_check(self):
        _, rpc, a = self.funded_node()
        address = a.call("getnewaddress", "", "bech32")
        # The replaceable one second: it may spend the change of the first, which then has a descendant.
        final = a.call("sendtoaddress", address, 1, "", "", False, False)
        replaceable = a.call("sendtoaddress", address, 1)
        a.call("encryptwallet", PASSPHRASE)
        before = wallet_state(a)
        unlock_needed = "Error: Please enter the wallet passphrase with walletpassphrase first."
        for method in ("bumpfee", "psbtbumpfee"):
            self.assert_rpc_error(-13, unlock_needed, method, replaceable, rpc=a)
            self.assert_rpc_error(-4, "Transaction is not BIP 125 replaceable", method, final, rpc=a)
        self.assertEqual(wallet_state(a), before)
        a.call("walletpassphrase", PASSPHRASE, 60)
        self.assertEqual(a.call("bumpfee", replaceable)["errors"], [])

    def test_external_signer_that_signs_nothing(self):
        rpc, a, donor, signer, device_desc = self.funded_signer_node()
        device = self.funded_device_wallet(rpc, a, signer, device_desc)
        # The device's own replaceable payment, signed through the stand-in.
        _, processed = self.device_signed_payment(device, donor, signer, {a.call("getnewaddress"): 1})
        self.assertTrue(processed["complete"], processed)
        old = rpc.call("sendrawtransaction", processed["hex"])
        wait_until(lambda: old in [t["txid"] for t in device.call("listtransactions")], timeout=60,
                   what="the payment in the device wallet")

        # Now the device answers without a signed transaction.
        signer.answer([device_desc], {})
        before = wallet_state(device)
        self.assert_rpc_error(-4, "Transaction incomplete. Try psbtbumpfee instead.", "bumpfee", old, rpc=device)
        self.assertEqual(wallet_state(device), before)
        self.assertNotIn("replaced_by_txid", device.call("gettransaction", old))
        self.assertEqual(list(device.call("psbtbumpfee", old)), PSBT_BUMP_KEYS)


if __name__ == "__main__":
    main()
