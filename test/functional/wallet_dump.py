#!/usr/bin/env python3
"""The legacy key dump commands over JSON-RPC on legacy SQLite wallets that the test writes itself (the daemon
cannot create one): dumpwallet writes an owner-only file (under a wide umask) with the master key, escaped labels
and redeem scripts, and refuses an existing path leaving it untouched; importwallet brings the keys and labels
into another legacy wallet and rescans its coins back; dumpprivkey and dumpmasterprivkey reveal the same keys and
refuse addresses without a key, unknown keys and descriptor wallets. Replies are checked against their documented
shape (-rpcdoccheck=1); after every refusal the node keeps serving."""

import os

from framework.legacy_wallet import LegacyWalletFile
from framework.rpc import PathClient
from framework.test_framework import OrrindelTestCase, main
from framework.util import file_bytes, file_mode

LEGACY_ONLY = "Only legacy wallets are supported by this command"


class WalletDumpTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.skip_unless_wallet()
        self.node, clients = self.start_wallet_node_with_users({"admin": None, "walt": "src"})
        self.rpc, self.walt = clients["admin"], clients["walt"]
        self.dumps = os.path.join(self.tmpdir, "dumps")
        os.makedirs(self.dumps)

    def legacy(self, name, seed_secret):
        LegacyWalletFile(os.path.join(self.walletdir, name), seed_secret=seed_secret).write()
        self.rpc.call("loadwallet", name)
        return PathClient(self.rpc, f"/wallet/{name}")

    def assert_wallet_error(self, wallet, code, message, method, *params):
        self.assert_rpc_error(code, message, method, *params, rpc=wallet)
        self.assertIsInstance(self.rpc.call("uptime"), int)

    def test_dump_import_and_reveal(self):
        src = self.legacy("src", 0x5EED)
        labelled = src.call("getnewaddress", "a b%", "bech32")
        pool_address = src.call("getnewaddress", "", "bech32")
        src.call("addmultisigaddress", 1, [LegacyWalletFile.pubkey_hex(7)], "", "bech32")
        # Coins to a dumped key that the importing wallet must find by its rescan.
        self.rpc.call("generatetoaddress", 1, labelled)
        self.rpc.call("generatetoaddress", 100, LegacyWalletFile.key_address(9))

        path = os.path.join(self.dumps, "d.txt")
        self.assertEqual(src.call("dumpwallet", path), {"filename": path})
        self.assertEqual(file_mode(path), 0o600)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        lines = text.split("\n")
        self.assertTrue(lines[0].startswith("# Wallet dump created by Orrindel "), lines[0])
        self.assertEqual(lines[5], "# extended private masterkey: " + src.call("dumpmasterprivkey"))
        self.assertEqual(lines[6], "")
        self.assertIn(" label=a%20b%25 ", text)
        self.assertIn(f" # addr={labelled}\n", text)
        self.assertRegex(text, r"\n(00)?[0-9a-f]+ [0-9TZ:-]+ script=1 # addr=\w+\n")
        self.assertTrue(text.endswith("\n\n# End of dump\n"))

        before = file_bytes(path)
        self.assert_wallet_error(src, -8, f"{path} already exists. If you are sure this is what you want, move it "
                                          "out of the way first", "dumpwallet", path)
        self.assertEqual(file_bytes(path), before)
        self.assert_rpc_error(-32601, "Method not available for wallet-restricted RPC users", "dumpwallet",
                              os.path.join(self.dumps, "walt.txt"), rpc=self.walt)
        self.assertFalse(os.path.exists(os.path.join(self.dumps, "walt.txt")))

        dst = self.legacy("dst", 0xD57)
        self.assert_wallet_error(dst, -8, "Cannot open wallet dump file", "importwallet",
                                 os.path.join(self.dumps, "missing.txt"))
        self.assertIsNone(dst.call("importwallet", path))
        for address in (labelled, pool_address):
            self.assertEqual(dst.call("dumpprivkey", address), src.call("dumpprivkey", address))
        self.assertIn("a b%", dst.call("listlabels"))
        self.assertEqual(dst.call("getbalances")["mine"]["trusted"], src.call("getbalances")["mine"]["trusted"])
        self.assertGreater(dst.call("getbalances")["mine"]["trusted"], 0)
        # Every key is held already: a second import is no error.
        self.assertIsNone(dst.call("importwallet", path))

        # dumpprivkey tells an address without a key, and a key the wallet lacks, from a bad address.
        self.rpc.call("createwallet", "desc")
        desc = PathClient(self.rpc, "/wallet/desc")
        mldsa = desc.call("getnewaddress", "", "mldsa87")
        self.assert_wallet_error(src, -3, "Address does not refer to a key", "dumpprivkey", mldsa)
        unknown = LegacyWalletFile.key_address(9)
        self.assert_wallet_error(src, -4, f"Private key for address {unknown} is not known", "dumpprivkey", unknown)
        self.assert_wallet_error(src, -5, "Invalid Vellnor address", "dumpprivkey", "xyz")
        for method, params in (("dumpprivkey", [mldsa]), ("dumpmasterprivkey", []),
                               ("dumpwallet", [os.path.join(self.dumps, "desc.txt")]), ("importwallet", [path])):
            self.assert_wallet_error(desc, -4, LEGACY_ONLY, method, *params)
        self.assertFalse(os.path.exists(os.path.join(self.dumps, "desc.txt")))


if __name__ == "__main__":
    main()
