#!/usr/bin/env python3
"""Wallet flags, versions, HD keys, default descriptors, the external signer's address display and multisig
addresses over JSON-RPC, as a user would: setwalletflag and upgradewallet with their refusals; gethdkeys of a new, a
blank and a signer wallet; createwalletdescriptor of types the wallet has or cannot parse and with a key the wallet
only watches; walletdisplayaddress answered by a stand-in signer that echoes, refuses, echoes another address, echoes
nothing or hangs (other commands on the wallet must still be answered meanwhile); sethdseed and addmultisigaddress
on a legacy SQLite wallet that the test writes itself, the daemon being unable to create one. After every refusal the
node is checked to keep serving."""

import json
import os
import sys
import threading
import time

from framework.legacy_wallet import LegacyWalletFile
from framework.rpc import RPCClient, RPCError
from framework.test_framework import OrrindelTestCase, main
from framework.util import wait_until
from rpc_server import rpcauth_line

MOCK_SIGNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "wallet", "mock_signer.py")
AVOID_REUSE_CAVEAT = ("You need to rescan the blockchain in order to correctly mark used destinations in the past. "
                      "Until this is done, some destinations may be considered unused, even if the opposite is the "
                      "case.")
LEGACY_ONLY = (-4, "Only legacy wallets are supported by this command")
ONE_DEVICE = [{"fingerprint": "0a0b0c0d", "model": "stand-in"}]


class WalletHDKeysFlagsTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.skip_unless_wallet()
        self.walletdir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(self.walletdir, mode=0o700, exist_ok=True)
        self.signer_config = os.path.join(self.tmpdir, "signer.json")
        self.write_signer({})
        self.admin_line, self.admin_password = rpcauth_line("admin")
        self.node = self.add_node()
        signer = f"{sys.executable} {os.path.abspath(MOCK_SIGNER)} --config {self.signer_config}"
        self.node.start([f"-walletdir={self.walletdir}", f"-rpcauth={self.admin_line}", "-rpcdoccheck=1",
                         f"-signer={signer}"])
        self.node.wait_started()
        self.rpc = self.client()

    def client(self):
        rpc = RPCClient(self.node.rpc_port, "admin", self.admin_password)
        self.addCleanup(rpc.close)
        return rpc

    def call(self, wallet, method, *params, rpc=None):
        return (rpc or self.rpc).call(method, *params, path=f"/wallet/{wallet}")

    def call_named(self, wallet, method, params):
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params})
        reply = json.loads(self.rpc.raw(body, path=f"/wallet/{wallet}").body)
        if "error" in reply:
            raise RPCError(reply["error"], 200)
        return reply["result"]

    def assert_error(self, expected, wallet, method, *params):
        with self.assertRaises(RPCError) as ctx:
            self.call(wallet, method, *params)
        error = ctx.exception.error
        self.assertEqual((error["code"], error["message"]), expected, (wallet, method, params))
        self.assertIsInstance(self.rpc.call("uptime"), int)

    def write_signer(self, display, descriptors=()):
        """The stand-in's answers: one device, the descriptors it gives, and its reply to "displayaddress"."""
        config = {"record_dir": self.tmpdir, "enumerate": {"reply": ONE_DEVICE}, "displayaddress": display,
                  "getdescriptors": {"receive": [d + "/0/*)" for d in descriptors],
                                     "internal": [d + "/1/*)" for d in descriptors]}}
        with open(self.signer_config + ".tmp", "w", encoding="utf-8") as f:
            json.dump(config, f)
        os.replace(self.signer_config + ".tmp", self.signer_config)

    def signer_wallet(self):
        """A watch-only wallet of the stand-in device, whose descriptors are wpkh of another wallet's key, and that
        key's text."""
        self.rpc.call("createwallet", "donor")
        xpub = self.call("donor", "gethdkeys")[0]["xpub"]
        self.write_signer({}, [f"wpkh({xpub}"])
        self.rpc.call("createwallet", "signer", True, True, "", False, True, False, True)
        return xpub

    def test_setwalletflag(self):
        self.rpc.call("createwallet", "w")
        self.assertEqual(self.call("w", "setwalletflag", "avoid_reuse"),
                         {"flag_name": "avoid_reuse", "flag_state": True, "warnings": AVOID_REUSE_CAVEAT})
        self.assertTrue(self.call("w", "getwalletinfo")["avoid_reuse"])
        for expected, params in [
                ((-8, "Wallet flag is already set to true: avoid_reuse"), ("avoid_reuse",)),
                ((-8, "Unknown wallet flag: AVOID_REUSE"), ("AVOID_REUSE",)),
                ((-8, "Wallet flag is immutable: blank"), ("blank",)),
                ((-8, "Wallet flag is immutable: descriptor_wallet"), ("descriptor_wallet", False)),
                ((-4, "This flag can only be set on a watch-only descriptor wallet"), ("external_signer", False)),
                ((-4, "This flag can only be set on a watch-only descriptor wallet"), ("external_signer", True))]:
            self.assert_error(expected, "w", "setwalletflag", *params)
        # Switching off carries no warning, and a second switch-off is refused with the state asked for.
        self.assertEqual(self.call("w", "setwalletflag", "avoid_reuse", False),
                         {"flag_name": "avoid_reuse", "flag_state": False})
        self.assert_error((-8, "Wallet flag is already set to false: avoid_reuse"), "w", "setwalletflag",
                          "avoid_reuse", False)
        self.assertFalse(self.call("w", "getwalletinfo")["avoid_reuse"])

        # The flag survives a reload: it was written, not just set in memory.
        self.call("w", "setwalletflag", "avoid_reuse")
        self.rpc.call("unloadwallet", "w")
        self.rpc.call("loadwallet", "w")
        self.assertTrue(self.call("w", "getwalletinfo")["avoid_reuse"])

    def test_upgradewallet(self):
        self.rpc.call("createwallet", "w")
        self.assertEqual(self.call("w", "upgradewallet"),
                         {"wallet_name": "w", "previous_version": 169900, "current_version": 169900,
                          "result": "Already at latest version. Wallet version unchanged."})
        self.assertEqual(self.call("w", "upgradewallet", 169900)["result"],
                         "Already at latest version. Wallet version unchanged.")
        self.assertEqual(self.call("w", "upgradewallet", 139900),
                         {"wallet_name": "w", "previous_version": 169900, "current_version": 169900,
                          "error": "Cannot downgrade wallet from version 169900 to version 139900. Wallet version "
                                   "unchanged."})
        self.rpc.call("createwallet", "locked", False, False, "a passphrase")
        self.assert_error((-13, "Error: Please enter the wallet passphrase with walletpassphrase first."), "locked",
                          "upgradewallet")

    def test_gethdkeys(self):
        self.rpc.call("createwallet", "w")
        keys = self.call("w", "gethdkeys")
        self.assertEqual(len(keys), 1)
        self.assertEqual(list(keys[0]), ["xpub", "has_private", "descriptors"])
        self.assertTrue(keys[0]["has_private"])
        descriptors = keys[0]["descriptors"]
        self.assertEqual(len(descriptors), 6)
        self.assertTrue(all(d["active"] for d in descriptors))
        texts = [d["desc"] for d in descriptors]
        self.assertEqual(texts, sorted(texts))
        self.assertEqual(sorted(t.split("(")[0] for t in texts), ["mldsa", "mldsa", "mldsa87", "mldsa87", "wpkh",
                                                                    "wpkh"])
        # The public form names the key by its origin: one fingerprint for all six.
        self.assertEqual(len({t.split("(")[1].split("/")[0] for t in texts}), 1, texts)

        private = self.call("w", "gethdkeys", {"private": True})
        self.assertEqual(list(private[0]), ["xpub", "has_private", "xprv", "descriptors"])
        self.assertEqual(private[0]["xpub"], keys[0]["xpub"])
        self.assertEqual(self.call_named("w", "gethdkeys", {"active_only": True, "private": True}), private)

        self.rpc.call("createwallet", "blank", False, True)
        self.assertEqual(self.call("blank", "gethdkeys"), [])

        xpub = self.signer_wallet()
        signer_keys = self.call("signer", "gethdkeys", {"private": True})
        self.assertEqual([(k["xpub"], k["has_private"], "xprv" in k) for k in signer_keys], [(xpub, False, False)])
        self.assertEqual(len(signer_keys[0]["descriptors"]), 2)

    def test_createwalletdescriptor(self):
        self.rpc.call("createwallet", "w")
        for kind in ("mldsa87", "mldsa44", "bech32", "segwit"):
            self.assert_error((-4, "Descriptor already exists"), "w", "createwalletdescriptor", kind)
            self.assert_error((-4, "Descriptor already exists"), "w", "createwalletdescriptor", kind,
                              {"internal": True})
        for kind in ("bech32m", "legacy", "MLDSA87"):
            self.assert_error((-5, f"Unknown address type '{kind}'"), "w", "createwalletdescriptor", kind)
        self.rpc.call("createwallet", "blank", False, True)
        self.assert_error((-5, "Unable to determine which HD key to use from active descriptors. Please specify with "
                               "'hdkey'"), "blank", "createwalletdescriptor", "bech32")
        self.assert_error((-5, "Unable to parse HD key. Please provide a valid xpub"), "blank",
                          "createwalletdescriptor", "bech32", {"hdkey": "not a key"})

        xpub = self.signer_wallet()
        self.assert_error((-5, f"Private key for {xpub} is not known"), "signer", "createwalletdescriptor", "mldsa87",
                          {"hdkey": xpub})
        self.assertEqual(len(self.call("signer", "gethdkeys")[0]["descriptors"]), 2)

    def test_walletdisplayaddress(self):
        self.signer_wallet()
        address = self.call("signer", "getnewaddress", "", "bech32")
        other = self.call("signer", "getnewaddress", "", "bech32")

        self.write_signer({"reply": {"address": address}})
        self.assertEqual(self.call("signer", "walletdisplayaddress", address), {"address": address})
        for reply, message in [
                ({"error": "the user said no", "address": address}, "Signer returned error: the user said no"),
                ({"address": other}, f"Signer echoed unexpected address {other}"),
                ({}, "Signer did not echo address")]:
            self.write_signer({"reply": reply})
            self.assert_error((-1, message), "signer", "walletdisplayaddress", address)

        ordinary = self.call("donor", "getnewaddress")
        self.assert_error((-1, "There is no ScriptPubKeyManager for this address"), "donor", "walletdisplayaddress",
                          ordinary)
        self.assert_error((-1, "There is no ScriptPubKeyManager for this address"), "signer",
                          "walletdisplayaddress", ordinary)
        self.assert_error((-5, "Invalid address"), "signer", "walletdisplayaddress", "x")

        # A device that waits for its user holds only its own request: the wallet keeps answering meanwhile.
        wake = os.path.join(self.tmpdir, "wake")
        self.write_signer({"reply": {"address": address}, "sleep": 120, "wake_file": wake})
        answers = {}
        waiting = self.client()

        def display():
            answers["display"] = self.call("signer", "walletdisplayaddress", address, rpc=waiting)

        shown = os.path.join(self.tmpdir, "displayaddress.args")
        os.remove(shown)
        thread = threading.Thread(target=display)
        thread.start()
        try:
            # The stand-in records its run before it starts waiting: from then on the request is in the device.
            wait_until(lambda: os.path.exists(shown), timeout=30)
            started = time.monotonic()
            self.assertEqual(self.call("signer", "getwalletinfo")["walletname"], "signer")
            self.assertNotEqual(self.call("signer", "getnewaddress", "", "bech32"), address)
            self.assertLess(time.monotonic() - started, 10)
            self.assertNotIn("display", answers)
        finally:
            with open(wake, "w", encoding="utf-8"):
                pass
            thread.join(60)
        self.assertEqual(answers["display"], {"address": address})

    def test_legacy_only_commands_on_descriptor_wallets(self):
        self.rpc.call("createwallet", "w")
        key = "02" + "11" * 32
        self.assert_error(LEGACY_ONLY, "w", "sethdseed")
        self.assert_error(LEGACY_ONLY, "w", "addmultisigaddress", 1, [key])
        self.assert_error((-4, "gethdkeys is not available for non-descriptor wallets"), *self.legacy_wallet(),
                          "gethdkeys")

    def legacy_wallet(self, name="legacy", **fixture_args):
        """Writes and loads the legacy fixture; returns its name (as a one-element tuple, for assert_error)."""
        fixture = LegacyWalletFile(os.path.join(self.walletdir, name), **fixture_args)
        fixture.write()
        self.fixture = fixture
        self.rpc.call("loadwallet", name)
        return (name,)

    def test_sethdseed(self):
        self.legacy_wallet()
        fixture = self.fixture
        self.assert_error((-5, "Already have this key (either as an HD seed or as a loose private key)"), "legacy",
                          "sethdseed", True, fixture.seed_wif(compressed=True))
        self.assert_error((-5, "Already have this key (either as an HD seed or as a loose private key)"), "legacy",
                          "sethdseed", True, fixture.seed_wif(compressed=False))
        self.assert_error((-5, "Invalid private key"), "legacy", "sethdseed", True, "not a key")
        self.assertIsNone(self.call("legacy", "sethdseed", True, fixture.other_wif()))
        # The new seed is now held: giving it again is refused.
        self.assert_error((-5, "Already have this key (either as an HD seed or as a loose private key)"), "legacy",
                          "sethdseed", True, fixture.other_wif())
        self.assertIsNone(self.call("legacy", "sethdseed"))

        # The seed given was written: after a reload it is still known.
        self.rpc.call("unloadwallet", "legacy")
        self.rpc.call("loadwallet", "legacy")
        self.assert_error((-5, "Already have this key (either as an HD seed or as a loose private key)"), "legacy",
                          "sethdseed", False, fixture.other_wif())

        self.legacy_wallet("watching", flags=1 << 32)
        self.assert_error((-4, "Cannot set a HD seed to a wallet with private keys disabled"), "watching", "sethdseed")
        self.legacy_wallet("old", version=60000)
        self.assert_error((-4, "Cannot set an HD seed on a non-HD wallet. Use the upgradewallet RPC in order to "
                               "upgrade a non-HD wallet to HD"), "old", "sethdseed")

    def test_addmultisigaddress(self):
        self.legacy_wallet()
        fixture = self.fixture
        keys = [fixture.pubkey_hex(1), fixture.pubkey_hex(2)]
        self.assert_error((-8, "not enough keys supplied (got 2 keys, but need at least 3 to redeem)"), "legacy",
                          "addmultisigaddress", 3, keys, {"address_type": "bech32"})
        self.assert_error((-8, "a multisignature address must require at least one key to redeem"), "legacy",
                          "addmultisigaddress", 0, keys, {"address_type": "bech32"})
        self.assert_error((-1, "AddAndGetDestinationForScript: not a script-wrap output type"), "legacy",
                          "addmultisigaddress", 2, keys)
        uncompressed = fixture.pubkey_hex(3, compressed=False)
        self.assert_error((-1, f"Compressed key required for BIP67: {uncompressed}"), "legacy",
                          "addmultisigaddress", 1, [keys[0], uncompressed], {"sort": True, "address_type": "bech32"})
        self.assert_error((-1, "address_type provided in both options and 4th parameter"), "legacy",
                          "addmultisigaddress", 1, keys, {"address_type": "bech32"}, "bech32")
        self.assert_error((-5, "Unknown address type 'legacy'"), "legacy", "addmultisigaddress", 1, keys,
                          {"address_type": "legacy"})
        self.assert_error((-3, "Unexpected key color"), "legacy", "addmultisigaddress", 1, keys, {"color": "red"})
        many = [fixture.pubkey_hex(10 + i) for i in range(21)]
        self.assert_error((-8, "Number of keys involved in the multisignature address creation > 20\nReduce the "
                               "number"), "legacy", "addmultisigaddress", 1, many, {"address_type": "bech32"})
        # 16 keys make a 547-byte script: the witness address could be built, the legacy store cannot keep it.
        self.assert_error((-4, "Unsupported multisig script size for legacy wallet. Upgrade to descriptors to "
                               "overcome this limitation for p2sh-segwit or bech32 scripts"), "legacy",
                          "addmultisigaddress", 1, many[:16], {"address_type": "bech32"})
        self.assertEqual(self.call("legacy", "listlabels"), [])

        forward = self.call("legacy", "addmultisigaddress", 2, keys, {"sort": True, "address_type": "bech32",
                                                                      "label": "pair"})
        backward = self.call("legacy", "addmultisigaddress", 2, keys[::-1], {"sort": True, "address_type": "bech32",
                                                                             "label": "pair"})
        self.assertEqual(list(forward), ["address", "redeemScript", "descriptor"])
        self.assertEqual(forward, backward)
        unsorted = self.call("legacy", "addmultisigaddress", 2, keys[::-1], {"address_type": "bech32"})
        self.assertNotEqual(unsorted["address"], forward["address"])
        self.assertEqual(self.call("legacy", "getaddressesbylabel", "pair"), {forward["address"]: {"purpose": "send"}})

        # The wallet's own address stands for its key; an uncompressed key makes a script-hash address and says so.
        own = self.call("legacy", "addmultisigaddress", 1, [fixture.seed_address(), keys[0]], "own", "bech32")
        self.assertNotIn("warnings", own)
        downgraded = self.call("legacy", "addmultisigaddress", 1, [keys[0], uncompressed], {"address_type": "bech32"})
        self.assertEqual(downgraded["warnings"], ["Unable to make chosen address type, please ensure no uncompressed "
                                                  "public keys are present."])
        self.assertTrue(downgraded["descriptor"].startswith("sh(multi("), downgraded)


if __name__ == "__main__":
    main()
