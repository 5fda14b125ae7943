#!/usr/bin/env python3
"""External-signer wallets end to end, with the stand-in signer (test/wallet/mock_signer.py) as "-signer": a device
that lists mldsa87, mldsa and wpkh descriptors of its account key, as a device supporting these types does, gives a
wallet that survives unloadwallet, loadwallet and a restart with load_on_startup and hands out bech32 addresses after
each; a failed signer createwallet (no "-signer", no device, a device error, a bad descriptor) answers -4 with the
reason and leaves nothing on disk, so that the name can be used again, and so does a device that lists only ML-DSA
descriptors or none; a PSBT whose inputs carry only their witness UTXOs is signed by the device, for a receive coin
and a change coin alike, on a fresh wallet and after each of five reloads; a PSBT of none of the wallet's coins is
answered without running the device, and a device refusing an input of the wallet answers -25."""

import json
import os

from framework.rpc import PathClient, RPCError
from framework.test_framework import main
from framework.util import wait_until
from framework.wallet_rpc import DEVICE_FINGERPRINT, StandInSigner, WalletRpcTestCase

CREATION_FAILED = "Wallet creation failed. "
NO_USABLE_DESCRIPTOR = "The signer offers no descriptor this wallet can use"


def create_signer_wallet(rpc, name, load_on_startup=None):
    """createwallet of an external-signer wallet (private keys disabled, blank, descriptors)."""
    return rpc.call("createwallet", name, True, True, "", False, True, load_on_startup, True)


class WalletSignerTest(WalletRpcTestCase):
    def start_signer_node(self, with_signer=True):
        """A node run with the stand-in as "-signer" (or without "-signer"); (node, rpc, signer)."""
        self.signer = StandInSigner(self.tmpdir)
        self.node = self.add_node([self.signer.arg()] if with_signer else [])
        self.node.start()
        self.rpc = self.rpc_of(self.node)
        return self.node, self.rpc, self.signer

    def restart(self):
        since = len(self.node.read_debug_log())
        self.node.stop()
        self.node.start()
        self.rpc = self.rpc_of(self.node, since)

    @property
    def walletdir(self):
        return os.path.join(self.node.chain_dir, "wallets")

    def account_xpub(self):
        """The extended public key of a new wallet "donor", used as the device's account key."""
        self.rpc.call("createwallet", "donor")
        return PathClient(self.rpc, "/wallet/donor").call("gethdkeys")[0]["xpub"]

    def device_address(self, xpub, index):
        """The bech32 address at index of the device's receiving wpkh branch."""
        desc = f"wpkh([{DEVICE_FINGERPRINT}]{xpub}/0/*)"
        desc += "#" + self.rpc.call("getdescriptorinfo", desc)["checksum"]
        return self.rpc.call("deriveaddresses", desc, [index, index])[0]

    def test_device_with_ml_dsa_descriptors_loads_again(self):
        _, rpc, signer = self.start_signer_node()
        xpub = self.account_xpub()
        signer.answer_account(xpub)
        self.assertEqual(create_signer_wallet(rpc, "device", load_on_startup=True)["name"], "device")
        device = PathClient(rpc, "/wallet/device")
        self.assertEqual(device.call("getnewaddress", "", "bech32"), self.device_address(xpub, 0))

        rpc.call("unloadwallet", "device")
        rpc.call("loadwallet", "device")
        self.assertEqual(device.call("getnewaddress", "", "bech32"), self.device_address(xpub, 1))

        self.restart()
        device = PathClient(self.rpc, "/wallet/device")
        self.assertIn("device", self.rpc.call("listwallets"))
        self.assertEqual(device.call("getnewaddress", "", "bech32"), self.device_address(xpub, 2))

        # Only the wpkh descriptors were installed; the ML-DSA ones were named in the log and left out.
        self.assertEqual(sorted(d["desc"].split("#")[0] for d in device.call("listdescriptors")["descriptors"]),
                         [f"wpkh([{DEVICE_FINGERPRINT}]{xpub}/{branch}/*)" for branch in (0, 1)])
        log = self.node.read_debug_log()
        for kind in ("mldsa87", "mldsa"):
            for branch in (0, 1):
                self.assertIn(f"Not using the signer's descriptor {kind}([{DEVICE_FINGERPRINT}]{xpub}/{branch}/*)#",
                              log)

    def assert_creation_fails(self, name, message):
        """A signer createwallet of name fails with -4 and message and leaves nothing in the wallet directory."""
        self.assert_rpc_error(-4, CREATION_FAILED + message, "createwallet", name, True, True, "", False, True,
                              None, True)
        self.assertFalse(os.path.lexists(os.path.join(self.walletdir, name)), name)
        self.assertNotIn(name, self.rpc.call("listwallets"))

    def test_signer_createwallet_without_signer_leaves_nothing(self):
        _, rpc, _ = self.start_signer_node(with_signer=False)
        self.assert_creation_fails("device", "restart orrindeld with -signer=<cmd>")
        # The name is free: a normal wallet of it is made, and it is an ordinary wallet with keys.
        self.assertEqual(rpc.call("createwallet", "device"), {"name": "device"})
        info = rpc.call("getwalletinfo", path="/wallet/device")
        self.assertEqual((info["external_signer"], info["private_keys_enabled"]), (False, True))

    def test_failed_signer_createwallet_leaves_nothing(self):
        _, rpc, signer = self.start_signer_node()
        xpub = self.account_xpub()
        device = {"enumerate": {"reply": [{"fingerprint": DEVICE_FINGERPRINT, "model": "stand-in"}]}}
        bad = "wpkh(nonsense/0/*)"
        with self.assertRaises(RPCError) as ctx:
            rpc.call("getdescriptorinfo", bad)
        parse_error = ctx.exception.error["message"]
        for name, answers, message in [
                ("none", {"enumerate": {"reply": []}}, "No external signers found"),
                ("refused", dict(device, getdescriptors={"reply": {"error": "Device is locked"}}),
                 "SetupDescriptorScriptPubKeyMans: Signer returned error: Device is locked"),
                ("bad", dict(device, getdescriptors={"receive": [bad], "internal": []}),
                 f'SetupDescriptorScriptPubKeyMans: Invalid descriptor "{bad}" ({parse_error})'),
                ("unanswered", dict(device, getdescriptors={"reply": ["not", "an", "object"]}),
                 "SetupDescriptorScriptPubKeyMans: Unexpected result"),
                # Descriptors the wallet cannot watch, or none at all: no wallet without a single address.
                ("mldsa", dict(device, getdescriptors={
                    "receive": [f"{kind}([{DEVICE_FINGERPRINT}]{xpub}/0/*)" for kind in ("mldsa87", "mldsa")],
                    "internal": [f"{kind}([{DEVICE_FINGERPRINT}]{xpub}/1/*)" for kind in ("mldsa87", "mldsa")]}),
                 NO_USABLE_DESCRIPTOR),
                ("empty", dict(device, getdescriptors={"receive": [], "internal": []}), NO_USABLE_DESCRIPTOR)]:
            signer.write(answers)
            self.assert_creation_fails(name, message)
            # With the device answering, the same name makes the signer wallet.
            signer.answer_account(xpub)
            self.assertEqual(create_signer_wallet(rpc, name)["name"], name)
            self.assertTrue(PathClient(rpc, f"/wallet/{name}").call("getnewaddress", "", "bech32"))

        # A name that is an absolute path: what the call made there goes too, parent directories included.
        signer.write({"enumerate": {"reply": []}})
        outside = os.path.join(self.tmpdir, "outside", "device")
        self.assert_rpc_error(-4, CREATION_FAILED + "No external signers found", "createwallet", outside, True, True,
                              "", False, True, None, True)
        self.assertFalse(os.path.lexists(os.path.join(self.tmpdir, "outside")))
        # A directory that was there stays, with what it held.
        kept = os.path.join(self.walletdir, "kept")
        os.makedirs(kept, mode=0o700)
        with open(os.path.join(kept, "notes.txt"), "w", encoding="utf-8") as f:
            f.write("mine")
        self.assert_rpc_error(-4, CREATION_FAILED + "No external signers found", "createwallet", "kept", True, True,
                              "", False, True, None, True)
        self.assertEqual(os.listdir(kept), ["notes.txt"])
        self.assertIsInstance(rpc.call("uptime"), int)

    def test_psbt_with_only_witness_utxos_is_signed_by_the_device(self):
        rpc, a, donor, signer, device_desc = self.funded_signer_node()
        self.rpc = rpc
        device = self.funded_device_wallet(rpc, a, signer, device_desc)
        [coin] = device.call("listunspent")
        # A PSBT made outside the wallet: its input carries its witness UTXO and nothing else.
        psbt = rpc.call("createpsbt", [{"txid": coin["txid"], "vout": coin["vout"]}],
                        [{a.call("getnewaddress"): 1.999}])
        psbt = rpc.call("utxoupdatepsbt", psbt)
        [given] = rpc.call("decodepsbt", psbt)["inputs"]
        self.assertEqual(sorted(given), ["witness_utxo"])

        with open(signer.signed_file, "w", encoding="utf-8") as f:
            f.write(donor.call("walletprocesspsbt", psbt, True, "ALL", True, False)["psbt"])
        record_dir = os.path.join(self.tmpdir, "requests")
        os.makedirs(record_dir)
        with open(signer.config, encoding="utf-8") as f:
            answers = json.load(f)
        signer.write(dict(answers, record_dir=record_dir))
        processed = device.call("walletprocesspsbt", psbt)
        self.assertTrue(processed["complete"], processed)
        self.assertTrue(rpc.call("testmempoolaccept", [processed["hex"]])[0]["allowed"])
        # The device was asked with the key origin of its key, by which it finds the input it signs for.
        with open(os.path.join(record_dir, "signtx.stdin"), encoding="ascii") as f:
            request = f.read()
        self.assertTrue(request.startswith("signtx "), request)
        [asked] = rpc.call("decodepsbt", request[len("signtx "):])["inputs"]
        self.assertEqual([d["master_fingerprint"] for d in asked["bip32_derivs"]], [DEVICE_FINGERPRINT])

    def test_receive_and_change_coins_sign_fresh_and_after_reloads(self):
        rpc, a, donor, signer, device_desc = self.funded_signer_node()
        self.rpc = rpc
        # The donor signs for the device's change branch as well.
        [keys] = donor.call("gethdkeys", {"private": True})
        private = f"wpkh([{DEVICE_FINGERPRINT}]{keys['xprv']}/1/*)"
        private += "#" + rpc.call("getdescriptorinfo", private)["checksum"]
        self.assertTrue(donor.call("importdescriptors",
                                   [{"desc": private, "timestamp": "now", "range": [0, 5]}])[0]["success"])
        device = self.funded_device_wallet(rpc, a, signer, device_desc)
        _, paid = self.device_signed_payment(device, donor, signer, [{a.call("getnewaddress"): 0.5}])
        self.assertTrue(paid["complete"], paid)
        rpc.call("sendrawtransaction", paid["hex"])
        # The payment spent the receive coin: another one comes beside its change.
        a.call("sendtoaddress", device.call("getnewaddress", "", "bech32"), 1)
        block = rpc.call("generatetoaddress", 1, a.call("getnewaddress"))[0]
        wait_until(lambda: device.call("getwalletinfo")["lastprocessedblock"]["hash"] == block, timeout=60,
                   what="the payment's block in the device wallet")
        coins = {}
        for coin in device.call("listunspent"):
            info = device.call("getaddressinfo", coin["address"])
            coins["change" if info["ischange"] else "receive"] = coin
        self.assertEqual(sorted(coins), ["change", "receive"])

        record_dir = os.path.join(self.tmpdir, "requests")
        os.makedirs(record_dir)
        with open(signer.config, encoding="utf-8") as f:
            answers = json.load(f)
        signer.write(dict(answers, record_dir=record_dir))
        request_file = os.path.join(record_dir, "signtx.stdin")
        for reloads in range(6):
            if reloads:
                rpc.call("unloadwallet", "device")
                rpc.call("loadwallet", "device")
            for kind, coin in sorted(coins.items()):
                # A PSBT made outside the wallet: its input carries its witness UTXO and nothing else.
                psbt = rpc.call("createpsbt", [{"txid": coin["txid"], "vout": coin["vout"]}],
                                [{a.call("getnewaddress"): round(float(coin["amount"]) - 0.001, 8)}])
                psbt = rpc.call("utxoupdatepsbt", psbt)
                with open(signer.signed_file, "w", encoding="utf-8") as f:
                    f.write(donor.call("walletprocesspsbt", psbt, True, "ALL", True, False)["psbt"])
                if os.path.exists(request_file):
                    os.remove(request_file)
                processed = device.call("walletprocesspsbt", psbt)
                self.assertTrue(processed["complete"], (kind, reloads, processed))
                self.assertTrue(rpc.call("testmempoolaccept", [processed["hex"]])[0]["allowed"], (kind, reloads))
                # The device was asked with the key origin of the input, whichever branch pays it.
                with open(request_file, encoding="ascii") as f:
                    [asked] = rpc.call("decodepsbt", f.read()[len("signtx "):])["inputs"]
                [origin] = asked["bip32_derivs"]
                self.assertEqual(origin["master_fingerprint"], DEVICE_FINGERPRINT, (kind, reloads))
                self.assertEqual(origin["path"].split("/")[-2], "1" if kind == "change" else "0", (kind, reloads))

        # A PSBT that spends nothing of the device wallet: success, unsigned, without running the device at all.
        [other] = [c for c in a.call("listunspent") if c["spendable"]][:1]
        foreign = rpc.call("utxoupdatepsbt", rpc.call("createpsbt", [{"txid": other["txid"], "vout": other["vout"]}],
                                                       [{a.call("getnewaddress"): 1}]))
        for name in os.listdir(record_dir):
            os.remove(os.path.join(record_dir, name))
        signer.write({"enumerate": {"reply": []}, "record_dir": record_dir})
        self.assertFalse(device.call("walletprocesspsbt", foreign)["complete"])
        self.assertEqual(os.listdir(record_dir), [])
        # A refusal by the device of an input the wallet owns is still the signer's failure.
        coin = coins["change"]
        psbt = rpc.call("utxoupdatepsbt", rpc.call("createpsbt", [{"txid": coin["txid"], "vout": coin["vout"]}],
                                                    [{a.call("getnewaddress"): 0.1}]))
        signer.answer([device_desc], {"reply": {"error": "User refused"}})
        self.assert_rpc_error(-25, "External signer failed to sign", "walletprocesspsbt", psbt, rpc=device)
        self.assertIsInstance(rpc.call("uptime"), int)


if __name__ == "__main__":
    main()
