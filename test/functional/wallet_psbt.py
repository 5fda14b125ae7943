#!/usr/bin/env python3
"""The wallet's PSBT commands and its raw-transaction signer over two daemons, every reply checked against its
documented shape: a funded PSBT signed, finalised and broadcast to pay the other daemon's wallet; a funded raw
transaction signed with its fee; the two argument forms of walletprocesspsbt; an external-signer wallet whose
stand-in device answers with the signatures; and the refusals with their exact texts, a locked wallet among them."""

from framework.rpc import RPCError
from framework.test_framework import main
from framework.wallet_rpc import WalletRpcTestCase, units

PASSPHRASE = "correct horse"


class WalletPsbtTest(WalletRpcTestCase):
    def test_funded_psbt_processed_and_broadcast_pays_the_other_wallet(self):
        node_a, rpc_a, a = self.funded_node()
        _, rpc_b = self.connected_wallet_node(node_a, rpc_a)
        b = rpc_b  # its only wallet
        address = b.call("getnewaddress", "", "bech32")
        mempool_before = rpc_a.call("getrawmempool")

        funded = a.call("walletcreatefundedpsbt", [], {address: 1})
        self.assertEqual(list(funded), ["psbt", "fee", "changepos"])
        self.assertGreater(units(funded["fee"]), 0)
        decoded = rpc_a.call("decodepsbt", funded["psbt"])
        # Without a lock time given, the tip height keeps miners from rewriting recent blocks for the fee.
        self.assertGreater(decoded["tx"]["locktime"], 0)
        self.assertEqual(len(decoded["tx"]["vout"]), 2)
        self.assertIn(funded["changepos"], (0, 1))
        paid = decoded["tx"]["vout"][1 - funded["changepos"]]
        self.assertEqual((paid["scriptPubKey"]["address"], units(paid["value"])), (address, units(1)))
        # Filled but never signed: the wallet's inputs carry their spent outputs and key origins, no signature.
        for entry in decoded["inputs"]:
            self.assertTrue("witness_utxo" in entry or "non_witness_utxo" in entry)
            self.assertNotIn("final_scriptwitness", entry)
        self.assertEqual(rpc_a.call("getrawmempool"), mempool_before)

        processed = a.call("walletprocesspsbt", funded["psbt"])
        self.assertEqual(list(processed), ["psbt", "complete", "hex"])
        self.assertTrue(processed["complete"])
        txid = rpc_a.call("sendrawtransaction", processed["hex"])
        block = rpc_a.call("generatetoaddress", 1, a.call("getnewaddress"))[0]
        self.wait_wallet_at(rpc_b, block)
        self.assertEqual(units(b.call("getbalance")), units(1))
        self.assertEqual(b.call("gettransaction", txid)["confirmations"], 1)

    def test_psbt_options_lock_time_derivations_and_subtracted_fee(self):
        _, rpc, a = self.funded_node()
        address = a.call("getnewaddress", "", "bech32")
        # A key-hash coin: its key has a derivation path to show or leave out.
        txid = a.call("sendtoaddress", address, 3)
        rpc.call("generatetoaddress", 1, a.call("getnewaddress"))
        [coin] = [c for c in a.call("listunspent") if c["txid"] == txid and c["address"] == address]
        with_paths = rpc.call("decodepsbt", a.call("walletcreatefundedpsbt", [{"txid": txid, "vout": coin["vout"]}],
                                                   {address: 1})["psbt"])
        self.assertIn("bip32_derivs", with_paths["inputs"][0])
        # An object of outputs, an explicit lock time 0, no derivation paths, the fee taken from the output.
        funded = a.call("walletcreatefundedpsbt", [{"txid": coin["txid"], "vout": coin["vout"]}],
                        {address: coin["amount"]}, 0, {"subtractFeeFromOutputs": [0]}, False)
        self.assertEqual(funded["changepos"], -1)
        decoded = rpc.call("decodepsbt", funded["psbt"])
        self.assertEqual(decoded["tx"]["locktime"], 0)
        self.assertEqual([(i["txid"], i["vout"]) for i in decoded["tx"]["vin"]], [(coin["txid"], coin["vout"])])
        self.assertEqual(units(decoded["tx"]["vout"][0]["value"]), units(coin["amount"]) - units(funded["fee"]))
        for entry in decoded["inputs"] + decoded["outputs"]:
            self.assertNotIn("bip32_derivs", entry)
        # Given inputs are all there is to spend unless "add_inputs" says otherwise.
        self.assert_rpc_error(-4, "The preselected coins total amount does not cover the transaction target. Please "
                                  "allow other inputs to be automatically selected or include more coins manually",
                              "walletcreatefundedpsbt",
                              [{"txid": coin["txid"], "vout": coin["vout"]}], [{address: 1000}], rpc=a)
        self.assert_rpc_error(-8, "Input weights should be specified in inputs rather than in options.",
                              "walletcreatefundedpsbt", [], {address: 1}, None, {"input_weights": []}, rpc=a)

    def test_both_argument_forms_of_processing_agree(self):
        _, rpc, a = self.funded_node()
        address = a.call("getnewaddress", "", "bech32")
        psbt = a.call("walletcreatefundedpsbt", [], {address: 1})["psbt"]
        positional = a.call("walletprocesspsbt", psbt, False, "ALL", True, False)
        named = a.call("walletprocesspsbt", psbt, {"sign": False, "sighashtype": "ALL", "finalize": False})
        self.assertEqual(positional, named)
        self.assertEqual(list(positional), ["psbt", "complete"])
        self.assertFalse(positional["complete"])
        # Signed without finalising, the signatures still complete it: the network transaction comes along.
        signed = a.call("walletprocesspsbt", psbt, {"finalize": False})
        self.assertEqual(list(signed), ["psbt", "complete", "hex"])
        self.assertTrue(signed["complete"])
        self.assertTrue(rpc.call("testmempoolaccept", [signed["hex"]])[0]["allowed"])
        with self.assertRaises(RPCError) as ctx:
            a.call("walletprocesspsbt", psbt, {"sign": False}, "ALL")
        self.assertIn("walletprocesspsbt", ctx.exception.error["message"])

    def test_processing_refusals(self):
        _, rpc, a = self.funded_node()
        address = a.call("getnewaddress", "", "bech32")
        psbt = a.call("walletcreatefundedpsbt", [], {address: 1})["psbt"]
        for code, message, params in [
            (-22, "TX decode failed invalid base64", ("!!",)),
            (-8, "'all' is not a valid sighash parameter.", (psbt, {"sighashtype": "all"})),
            (-8, "'all' is not a valid sighash parameter.", (psbt, True, "all")),
            (-3, "Unexpected key signs", (psbt, {"signs": True})),
            (-3, "JSON value of type number for field sighashtype is not of expected type string",
             (psbt, {"sighashtype": 1})),
        ]:
            self.assert_rpc_error(code, message, "walletprocesspsbt", *params, rpc=a)

    def test_a_locked_wallet_updates_but_does_not_sign(self):
        _, rpc, a = self.funded_node()
        address = a.call("getnewaddress", "", "bech32")
        psbt = a.call("walletcreatefundedpsbt", [], {address: 1})["psbt"]
        raw = rpc.call("createrawtransaction", [], {address: 1})
        funded_hex = a.call("fundrawtransaction", raw)["hex"]
        a.call("encryptwallet", PASSPHRASE)
        unlock_needed = "Error: Please enter the wallet passphrase with walletpassphrase first."
        self.assert_rpc_error(-13, unlock_needed, "walletprocesspsbt", psbt, rpc=a)
        self.assert_rpc_error(-13, unlock_needed, "walletprocesspsbt", psbt, {"finalize": False}, rpc=a)
        self.assert_rpc_error(-13, unlock_needed, "signrawtransactionwithwallet", funded_hex, rpc=a)
        for updated in (a.call("walletprocesspsbt", psbt, False), a.call("walletprocesspsbt", psbt, {"sign": False})):
            self.assertFalse(updated["complete"])
            self.assertNotIn("hex", updated)
        a.call("walletpassphrase", PASSPHRASE, 60)
        self.assertTrue(a.call("walletprocesspsbt", psbt)["complete"])

    def test_funded_raw_transaction_signed_with_its_fee(self):
        _, rpc, a = self.funded_node()
        address = a.call("getnewaddress", "", "bech32")
        raw = rpc.call("createrawtransaction", [], {address: 1})
        funded = a.call("fundrawtransaction", raw)
        signed = a.call("signrawtransactionwithwallet", funded["hex"])
        self.assertEqual(list(signed), ["hex", "complete", "fee", "feerate"])
        self.assertTrue(signed["complete"])
        self.assertEqual(units(signed["fee"]), units(funded["fee"]))
        vsize = rpc.call("decoderawtransaction", signed["hex"])["vsize"]
        self.assertEqual(units(signed["feerate"]), units(funded["fee"]) * 1000 // vsize)
        self.assertEqual(rpc.call("testmempoolaccept", [signed["hex"]])[0]["allowed"], True)
        # Every name of the sighash table, matched exactly.
        self.assertTrue(a.call("signrawtransactionwithwallet", funded["hex"], None,
                               "ALL|ANYONECANPAY|UNIFIED")["complete"])
        self.assert_rpc_error(-8, "'all' is not a valid sighash parameter.", "signrawtransactionwithwallet",
                              funded["hex"], None, "all", rpc=a)
        self.assert_rpc_error(-22, "TX decode failed. Make sure the tx has at least one input.",
                              "signrawtransactionwithwallet", "00", rpc=a)

    def test_unknown_inputs_and_prevtxs_without_amount(self):
        _, rpc, a = self.funded_node()
        address = a.call("getnewaddress", "", "bech32")
        script = a.call("getaddressinfo", address)["scriptPubKey"]
        unknown = "ab" * 32
        raw = rpc.call("createrawtransaction", [{"txid": unknown, "vout": 3}], {address: 1})
        signed = a.call("signrawtransactionwithwallet", raw)
        self.assertEqual(list(signed), ["hex", "complete", "errors"])
        self.assertFalse(signed["complete"])
        self.assertEqual(len(signed["errors"]), 1)
        error = signed["errors"][0]
        self.assertEqual((error["txid"], error["vout"], error["error"]),
                         (unknown, 3, "Input not found or already spent"))
        self.assertEqual((error["scriptSig"], error["witness"]), ("", []))
        with self.assertRaises(RPCError) as ctx:
            a.call("signrawtransactionwithwallet", raw, [{"txid": unknown, "vout": 3, "scriptPubKey": script}])
        self.assertEqual(ctx.exception.error["code"], -3)
        self.assertTrue(ctx.exception.error["message"].startswith(
            "Missing amount for CTxOut(nValue=21000000.00000000, "), ctx.exception.error["message"])
        # With its amount the client's output is signed for: the wallet holds the key of its script.
        given = a.call("signrawtransactionwithwallet", raw,
                       [{"txid": unknown, "vout": 3, "scriptPubKey": script, "amount": 2}])
        self.assertEqual(list(given), ["hex", "complete", "fee", "feerate"])
        self.assertTrue(given["complete"])
        self.assertEqual(units(given["fee"]), units(1))

    def test_external_signer_wallet_gets_the_devices_signatures(self):
        # The device's keys are those of another wallet here, which stands in for the device's signing.
        rpc, a, donor, signer, device_desc = self.funded_signer_node()
        device = self.funded_device_wallet(rpc, a, signer, device_desc)
        unsigned, processed = self.device_signed_payment(device, donor, signer, {a.call("getnewaddress"): 1})
        self.assertTrue(processed["complete"], processed)
        self.assertEqual(rpc.call("testmempoolaccept", [processed["hex"]])[0]["allowed"], True)
        # The stand-in signs under the legacy rules, which the device's key manager reports.
        self.assertTrue(processed["warnings"])
        self.assertEqual(set(processed["warnings"]), {"External signer cannot produce an opt-in signature. Signing "
                                                      "under the legacy rules, so this transaction carries no replay "
                                                      "protection."})
        # A refusal of the device is an error of the command, with the PSBT left as it was.
        signer.answer([device_desc], {"reply": {"error": "User refused"}})
        with self.assertRaises(RPCError) as ctx:
            device.call("walletprocesspsbt", unsigned)
        self.assertEqual(ctx.exception.error["code"], -25)


if __name__ == "__main__":
    main()
