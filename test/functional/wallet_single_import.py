#!/usr/bin/env python3
"""One key, public key or address at a time: "importprivkey", "importpubkey" and "importaddress" end to end, every
reply checked against its documented shape (-rpcdoccheck=1). A legacy wallet (a fixture file, since the daemon
makes only descriptor wallets) finds a payment to an imported key or address only through the rescan; a watch-only
descriptor wallet gets the address as an "addr()" descriptor; the refusals answer with their exact codes and texts."""

import os

from framework.legacy_wallet import LegacyWalletFile, SEED_SECRET
from framework.rpc import PathClient, RPCError
from framework.test_framework import OrrindelTestCase, main
from framework.wallet import compressed_pubkey, hash160, segwit_v0_address

LEGACY_ONLY = (-4, "Only legacy wallets are supported by this command")
IMPORTED_SECRET = SEED_SECRET + 1  # the fixture's other_wif()
WATCHED_SECRET = 0x77


class WalletSingleImportTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.skip_unless_wallet()
        self.walletdir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(self.walletdir, mode=0o700)
        # Every log category on: no secret may reach the log through any of them.
        self.node = self.add_node()
        self.node.start([f"-walletdir={self.walletdir}", "-rpcdoccheck=1", "-debug=1"])
        self.rpc = self.rpc_of(self.node)

    def wallet(self, name):
        return PathClient(self.rpc, f"/wallet/{name}")

    def assert_error(self, expected, client, method, *params):
        with self.assertRaises(RPCError) as ctx:
            client.call(method, *params)
        error = ctx.exception.error
        self.assertEqual((error["code"], error["message"]), expected, (method, params))

    def legacy_wallet(self, name="legacy"):
        fixture = LegacyWalletFile(os.path.join(self.walletdir, name))
        fixture.write()
        self.rpc.call("loadwallet", name)
        return fixture, self.wallet(name)

    def funded_miner(self):
        self.rpc.call("createwallet", "miner")
        miner = self.wallet("miner")
        self.rpc.call("generatetoaddress", 101, miner.call("getnewaddress", "", "bech32"))
        return miner

    def pay(self, miner, address, amount):
        miner.call("sendtoaddress", address, amount)
        self.rpc.call("generatetoaddress", 1, miner.call("getnewaddress", "", "bech32"))

    def test_an_imported_key_finds_its_payment_through_the_rescan(self):
        miner = self.funded_miner()
        address = LegacyWalletFile.key_address(IMPORTED_SECRET)
        self.pay(miner, address, 3)
        fixture, legacy = self.legacy_wallet()

        # Without the rescan the key is held, but the payment already in the chain is not seen.
        self.assertIsNone(legacy.call("importprivkey", fixture.other_wif(), "", False))
        self.assertTrue(legacy.call("getaddressinfo", address)["ismine"])
        self.assertEqual(legacy.call("getbalance"), 0)
        self.assertEqual(legacy.call("getaddressesbylabel", "")[address], {"purpose": "receive"})

        # The same key again is no error: a label given relabels every destination, and the rescan finds the coin.
        self.assertIsNone(legacy.call("importprivkey", fixture.other_wif(), "l", True))
        self.assertEqual(legacy.call("getbalance"), 3)
        self.assertEqual(legacy.call("getaddressesbylabel", "l"), {address: {"purpose": "receive"}})
        self.assert_error((-11, "No addresses with label "), legacy, "getaddressesbylabel", "")
        # Without a label argument an address that has one keeps it.
        self.assertIsNone(legacy.call("importprivkey", fixture.other_wif()))
        self.assertEqual(legacy.call("getaddressinfo", address)["labels"], ["l"])
        self.assertNotIn(fixture.other_wif(), self.node.read_debug_log())

    def test_importprivkey_refusals(self):
        fixture, legacy = self.legacy_wallet()
        locked = LegacyWalletFile(os.path.join(self.walletdir, "locked"), master_key=True)
        locked.write()
        self.rpc.call("loadwallet", "locked")
        self.rpc.call("createwallet", "w")
        self.rpc.call("createwallet", "wo", True)
        for expected, client, params in [
                ((-13, "Error: Please enter the wallet passphrase with walletpassphrase first."),
                 self.wallet("locked"), (fixture.other_wif(),)),
                ((-5, "Invalid private key encoding"), legacy, ("nokey",)),
                ((-11, "Invalid label name"), legacy, (fixture.other_wif(), "*")),
                (LEGACY_ONLY, self.wallet("w"), (fixture.other_wif(),)),
                # Tested before the legacy test: a watch-only descriptor wallet hears of its disabled keys.
                ((-4, "Cannot import private keys to a wallet with private keys disabled"), self.wallet("wo"),
                 (fixture.other_wif(),)),
        ]:
            with self.subTest(expected=expected):
                self.assert_error(expected, client, "importprivkey", *params)
        self.assertFalse(legacy.call("getaddressinfo", LegacyWalletFile.key_address(IMPORTED_SECRET))["ismine"])
        self.assertNotIn(fixture.other_wif(), self.node.read_debug_log())

    def test_a_watched_address_gains_a_watchonly_balance_on_a_legacy_wallet(self):
        miner = self.funded_miner()
        address = LegacyWalletFile.key_address(WATCHED_SECRET)
        self.pay(miner, address, 2)
        _, legacy = self.legacy_wallet()
        self.assertNotIn("watchonly", legacy.call("getbalances"))

        self.assertIsNone(legacy.call("importaddress", address, "watched"))
        balances = legacy.call("getbalances")
        self.assertEqual(balances["watchonly"]["trusted"], 2)
        self.assertEqual(balances["mine"]["trusted"], 0)
        info = legacy.call("getaddressinfo", address)
        self.assertEqual((info["ismine"], info["iswatchonly"], info["labels"]), (False, True, ["watched"]))

    def test_importpubkey_watches_the_key_solvably(self):
        _, legacy = self.legacy_wallet()
        pubkey = LegacyWalletFile.pubkey_hex(WATCHED_SECRET)
        self.assertIsNone(legacy.call("importpubkey", pubkey, "pk", False))
        address = segwit_v0_address(hash160(compressed_pubkey(WATCHED_SECRET)))
        info = legacy.call("getaddressinfo", address)
        self.assertEqual((info["iswatchonly"], info["solvable"], info["labels"]), (True, True, ["pk"]))
        self.assertEqual(legacy.call("getaddressesbylabel", "pk"), {address: {"purpose": "receive"}})

        for text, tail in [("11" * 32, "\" must have a length of either 33 or 65 bytes"),
                           ("zz" * 33, "\" must be a hex string"),
                           ("05" + "11" * 32, "\" must be cryptographically valid.")]:
            with self.subTest(text=text):
                self.assert_error((-5, f"Pubkey \"{text}{tail}"), legacy, "importpubkey", text, "", False)
        self.rpc.call("createwallet", "w")
        self.assert_error(LEGACY_ONLY, self.wallet("w"), "importpubkey", pubkey, "", False)

    def test_importaddress_on_descriptor_wallets(self):
        self.rpc.call("createwallet", "wo", True)
        self.rpc.call("createwallet", "w")
        wo = self.wallet("wo")
        address = LegacyWalletFile.key_address(WATCHED_SECRET)
        script = "51"  # a bare OP_TRUE output script
        self.assertIsNone(wo.call("importaddress", address, "watched", False))
        self.assertIsNone(wo.call("importaddress", script, "", False))
        listed = [d["desc"] for d in wo.call("listdescriptors")["descriptors"]]
        for text in [f"addr({address})", f"raw({script})"]:
            checksum = self.rpc.call("getdescriptorinfo", text)["checksum"]
            self.assertIn(f"{text}#{checksum}", listed)
        self.assertEqual(wo.call("getaddressinfo", address)["labels"], ["watched"])

        for expected, client, params in [
                ((-4, "Cannot import address in wallet with private keys enabled. Create wallet with no private keys "
                      "to watch specific addresses/scripts"), self.wallet("w"), (address,)),
                ((-5, "Invalid Vellnor address or script"), wo, ("xyz", "", False)),
                ((-5, "Invalid Vellnor address or script"), wo, ("515", "", False)),
                ((-5, "Cannot use the p2sh flag with an address - use a script instead"), wo,
                 (address, "", False, True)),
                ((-4, "P2SH import feature disabled for descriptors' wallet. Use 'importdescriptors' to specify "
                      "inner P2SH function"), wo, (script, "", False, True)),
        ]:
            with self.subTest(params=params):
                self.assert_error(expected, client, "importaddress", *params)

    def test_a_legacy_script_import_with_p2sh_watches_both(self):
        _, legacy = self.legacy_wallet()
        script = "51"
        self.assertIsNone(legacy.call("importaddress", script, "s", False, True))
        p2sh = self.rpc.call("decodescript", script)["p2sh"]
        self.assertEqual(legacy.call("getaddressinfo", p2sh)["labels"], ["s"])
        self.assertTrue(legacy.call("getaddressinfo", p2sh)["iswatchonly"])


if __name__ == "__main__":
    main()
