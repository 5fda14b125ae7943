#!/usr/bin/env python3
"""Migrating a legacy wallet file with "migratewallet": the old Berkeley-format file written by the tests' own
fixture becomes a descriptor wallet of the same name that still owns the fixture's address, beside a private,
byte-for-byte backup of the old file; descriptor wallets, unknown names, mismatched names and wallet-restricted
callers are refused without touching any file. Replies are checked against their documented shape
(-rpcdoccheck=1); after every refusal the node keeps serving."""

import os
import signal

from framework.legacy_wallet import SEED_SECRET, LegacyWalletFile
from framework.rpc import PathClient, node_rpc
from framework.test_framework import OrrindelTestCase, main
from framework.util import file_bytes, file_mode

ALREADY_DESCRIPTOR = "Error: This wallet is already a descriptor wallet"
LEGACY_IN_SQLITE = ("Error: This wallet is a legacy wallet in an SQLite file; migration reads only the legacy file "
                    "format")
RESTRICTED = "Method not available for wallet-restricted RPC users"
DECRYPTION_FAILED = "Error: Wallet decryption failed, the wallet passphrase was not provided or was incorrect."
ZERO_BYTE_FAILED = ("Error: Wallet decryption failed, the wallet passphrase entered was incorrect. The passphrase "
                    "contains a null character (ie - a zero byte). If this passphrase was set with an older version "
                    "of this software, please try again with only the characters up to \N{EM DASH} but not including "
                    "\N{EM DASH} the first null character.")


class WalletMigrationTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.skip_unless_wallet()
        self.node, clients = self.start_wallet_node_with_users({"admin": None, "walt": "legacy"})
        self.rpc, self.walt = clients["admin"], clients["walt"]

    def rpc_for(self, name):
        return PathClient(self.rpc, f"/wallet/{name}")

    def legacy_file(self, name="legacy"):
        """Writes the fixture as an old Berkeley file readable by everyone; the fixture and the file's bytes."""
        fixture = LegacyWalletFile(os.path.join(self.walletdir, name))
        path = fixture.write_berkeley(mode=0o644)
        return fixture, file_bytes(path)

    def wallet_files(self):
        return sorted(os.path.relpath(os.path.join(d, f), self.walletdir)
                      for d, _, files in os.walk(self.walletdir) for f in files)

    def assert_serving(self):
        self.assertIsInstance(self.rpc.call("listwallets"), list)

    def test_a_legacy_file_becomes_a_descriptor_wallet_that_owns_its_address(self):
        fixture, original = self.legacy_file()
        result = self.rpc.call("migratewallet", "legacy")

        # Only a key and its seed: no watched or solvable-only script, so no further wallet.
        self.assertEqual(sorted(result), ["backup_path", "wallet_name"])
        self.assertEqual(result["wallet_name"], "legacy")
        backup = result["backup_path"]
        self.assertEqual(os.path.dirname(backup), os.path.join(self.walletdir, "legacy"))
        self.assertRegex(os.path.basename(backup), r"^legacy_\d+\.legacy\.bak$")
        self.assertEqual(file_bytes(backup), original)
        # The old file was readable by others; its copy, holding the same keys, is not.
        self.assertEqual(file_mode(backup), 0o600)
        self.assertEqual(file_mode(os.path.join(self.walletdir, "legacy", "wallet.dat")), 0o600)

        self.assertIn("legacy", self.rpc.call("listwallets"))
        wallet = self.rpc_for("legacy")
        self.assertTrue(wallet.call("getwalletinfo")["descriptors"])
        self.assertTrue(wallet.call("getaddressinfo", fixture.seed_address())["ismine"])

        # Migrated once, the wallet is refused, loaded (named through its endpoint) or not.
        self.assert_rpc_error(-4, ALREADY_DESCRIPTOR, "migratewallet", "legacy")
        self.assert_rpc_error(-4, ALREADY_DESCRIPTOR, "migratewallet", rpc=wallet)
        self.rpc.call("unloadwallet", "legacy")
        self.assert_rpc_error(-4, ALREADY_DESCRIPTOR, "migratewallet", "legacy")
        self.assert_serving()

    def test_watched_scripts_go_to_a_watchonly_wallet(self):
        watched_secret = 0x7A7C4
        fixture = LegacyWalletFile(os.path.join(self.walletdir, "legacy"), watched=[watched_secret])
        fixture.write_berkeley()
        result = self.rpc.call("migratewallet", "legacy")
        self.assertEqual(sorted(result), ["backup_path", "wallet_name", "watchonly_name"])
        self.assertEqual((result["wallet_name"], result["watchonly_name"]), ("legacy", "legacy_watchonly"))
        self.assertEqual(sorted(self.rpc.call("listwallets")), ["legacy", "legacy_watchonly"])

        watched = fixture.key_address(watched_secret)
        watchonly = self.rpc_for("legacy_watchonly")
        self.assertTrue(watchonly.call("getwalletinfo")["descriptors"])
        self.assertFalse(watchonly.call("getwalletinfo")["private_keys_enabled"])
        self.assertTrue(watchonly.call("getaddressinfo", watched)["ismine"])
        main_wallet = self.rpc_for("legacy")
        self.assertFalse(main_wallet.call("getaddressinfo", watched)["ismine"])
        self.assertTrue(main_wallet.call("getaddressinfo", fixture.seed_address())["ismine"])

        # Both load again as what the migration made of them: the load's key checks take each as it is.
        for name, address in (("legacy", fixture.seed_address()), ("legacy_watchonly", watched)):
            with self.subTest(name=name):
                self.rpc.call("unloadwallet", name)
                self.assertEqual(self.rpc.call("loadwallet", name)["name"], name)
                self.assertTrue(self.rpc_for(name).call("getaddressinfo", address)["ismine"])
        self.assert_serving()

    def test_an_encrypted_wallet_needs_its_passphrase(self):
        fixture = LegacyWalletFile(os.path.join(self.walletdir, "enc"), master_key=True)
        original = file_bytes(fixture.write_berkeley())
        for passphrase in [(), ("wrong",), ("",)]:
            self.assert_rpc_error(-4, DECRYPTION_FAILED, "migratewallet", "enc", *passphrase)
        # The passphrase reaches the migration whole, its zero byte included.
        self.assert_rpc_error(-4, ZERO_BYTE_FAILED, "migratewallet", "enc", "wro\0ng")
        self.assertEqual(file_bytes(os.path.join(self.walletdir, "enc", "wallet.dat")), original)
        # No attempt left a backup, a further copy of the keys, behind.
        self.assertEqual(self.wallet_files(), ["enc/wallet.dat"])
        self.assertEqual(self.rpc.call("listwallets"), [])
        self.assert_serving()

    def test_descriptor_wallets_and_unknown_names_are_refused(self):
        self.assertEqual(self.rpc.call("createwallet", "d")["name"], "d")
        self.assert_rpc_error(-4, ALREADY_DESCRIPTOR, "migratewallet", "d")
        self.rpc.call("unloadwallet", "d")
        self.assert_rpc_error(-4, ALREADY_DESCRIPTOR, "migratewallet", "d")
        self.assert_rpc_error(-4, "Error: Wallet does not exist", "migratewallet", "nowhere")
        self.assert_rpc_error(-8, "Either the RPC endpoint wallet or the wallet name parameter must be provided",
                              "migratewallet")
        self.assertEqual(self.wallet_files(), ["d/wallet.dat"])
        self.assertEqual(self.rpc.call("listwallets"), [])
        self.assert_serving()

    def test_a_legacy_wallet_in_an_sqlite_file_is_refused_and_stays_loaded(self):
        fixture = LegacyWalletFile(os.path.join(self.walletdir, "lsql"))
        fixture.write()
        self.assertEqual(self.rpc.call("loadwallet", "lsql")["name"], "lsql")
        self.assert_rpc_error(-4, LEGACY_IN_SQLITE, "migratewallet", "lsql")
        self.assert_rpc_error(-4, LEGACY_IN_SQLITE, "migratewallet", rpc=self.rpc_for("lsql"))
        self.assertEqual(self.rpc.call("listwallets"), ["lsql"])
        self.assertFalse(self.rpc_for("lsql").call("getwalletinfo")["descriptors"])
        # Refused before anything was made: no backup.
        self.assertEqual([f for f in self.wallet_files() if f.endswith(".bak")], [])
        self.assert_serving()

    def test_an_unloaded_legacy_wallet_in_an_sqlite_file_is_told_from_a_descriptor_wallet(self):
        # Told apart by the file's flags record, or its absence, without a load: nothing is loaded or written.
        cases = [("noflags", None), ("flags", 1 << 1), ("blankdesc", (1 << 34) | (1 << 35))]
        expected = {"noflags": LEGACY_IN_SQLITE, "flags": LEGACY_IN_SQLITE, "blankdesc": ALREADY_DESCRIPTOR}
        for name, flags in cases:
            LegacyWalletFile(os.path.join(self.walletdir, name), flags=flags).write()
        originals = {name: file_bytes(os.path.join(self.walletdir, name, "wallet.dat")) for name, _ in cases}
        for name, _ in cases:
            with self.subTest(name=name):
                self.assert_rpc_error(-4, expected[name], "migratewallet", name)
                self.assertEqual(file_bytes(os.path.join(self.walletdir, name, "wallet.dat")), originals[name])
        self.assertEqual(self.rpc.call("listwallets"), [])
        self.assertEqual(self.wallet_files(), sorted(f"{name}/wallet.dat" for name, _ in cases))
        # The legacy one still loads as it did, and is refused loaded as well.
        self.assertEqual(self.rpc.call("loadwallet", "noflags")["name"], "noflags")
        self.assert_rpc_error(-4, LEGACY_IN_SQLITE, "migratewallet", "noflags")
        self.assert_serving()

    def test_a_migration_killed_between_its_file_moves_is_recovered_at_restart_with_every_key(self):
        node = self.add_node()
        walletdir = os.path.join(self.tmpdir, "crash_wallets")
        os.makedirs(walletdir, mode=0o700)
        fixture = LegacyWalletFile(os.path.join(walletdir, "crash"))
        legacy = fixture.write_berkeley()
        original = file_bytes(legacy)
        args = [f"-walletdir={walletdir}"]
        # The process ends where no timing can reach: the legacy file moved aside, the new one not yet in place.
        node.start(args, env={"ORRINDEL_TEST_KILL_BETWEEN_STORAGE_MOVES": "1"})
        node.wait_started()
        rpc = node_rpc(node)
        with self.assertRaises((ConnectionError, OSError)):
            rpc.call("migratewallet", "crash")
        rpc.close()
        self.assertEqual(node.process.wait(timeout=60), -signal.SIGKILL)
        node.kill()
        self.assertFalse(os.path.exists(legacy))
        left = [d for d in os.listdir(os.path.join(walletdir, "crash")) if d.startswith(".migrating-")]
        self.assertEqual(len(left), 1)

        # Leftovers of the earlier layout, the legacy file alone as ".migrating-<n>/legacy.dat": of a wallet's own
        # directory, and of a plain file in the wallet directory, whose name that layout did not keep.
        earlier = {}
        for name, seed, staging in (("old", SEED_SECRET + 1, os.path.join(walletdir, "old", ".migrating-5")),
                                    ("recovered-6.dat", SEED_SECRET + 2, os.path.join(walletdir, ".migrating-6"))):
            other = LegacyWalletFile(os.path.join(self.tmpdir, "made", name), seed_secret=seed)
            os.makedirs(staging, mode=0o700)
            os.rename(other.write_berkeley(), os.path.join(staging, "legacy.dat"))
            earlier[name] = (other, file_bytes(os.path.join(staging, "legacy.dat")))

        since = len(node.read_debug_log())
        node.start(args)
        node.wait_started(since=since)
        self.addCleanup(node.stop)
        log = node.read_debug_log()[since:]
        self.assertIn(f"Recovered the legacy wallet file {legacy} from the interrupted storage move in "
                      f"{os.path.join(walletdir, 'crash', left[0])}", log)
        old_file = os.path.join(walletdir, "old", "wallet.dat")
        recovered = os.path.join(walletdir, "recovered-6.dat")
        self.assertIn(f"Recovered the legacy wallet file {old_file} from the interrupted storage move in "
                      f"{os.path.join(walletdir, 'old', '.migrating-5')}", log)
        self.assertIn(f"Recovered a legacy wallet file from the interrupted storage move in "
                      f"{os.path.join(walletdir, '.migrating-6')} as {recovered}: its wallet name was not kept", log)
        self.assertEqual(file_bytes(old_file), earlier["old"][1])
        self.assertEqual(file_bytes(recovered), earlier["recovered-6.dat"][1])
        self.assertFalse([f for f in os.listdir(walletdir) if f.startswith(".")])
        self.assertEqual(os.listdir(os.path.join(walletdir, "old")), ["wallet.dat"])
        self.assertEqual(file_bytes(legacy), original)
        self.assertEqual([f for f in os.listdir(os.path.join(walletdir, "crash")) if f.startswith(".")], [])

        rpc = node_rpc(node)
        self.addCleanup(rpc.close)
        self.assertEqual(rpc.call("migratewallet", "crash")["wallet_name"], "crash")
        wallet = PathClient(rpc, "/wallet/crash")
        self.assertTrue(wallet.call("getaddressinfo", fixture.seed_address())["ismine"])
        self.assertTrue(wallet.call("getwalletinfo")["private_keys_enabled"])
        self.assertEqual(sorted(f for f in os.listdir(os.path.join(walletdir, "crash")) if f.startswith(".")), [])
        # Each recovered leftover is the wallet it was, with its keys.
        for name, (other, _) in earlier.items():
            with self.subTest(name=name):
                self.assertEqual(rpc.call("migratewallet", name)["wallet_name"], name)
                self.assertTrue(PathClient(rpc, f"/wallet/{name}").call("getaddressinfo",
                                                                        other.seed_address())["ismine"])

    def test_refusals_before_the_migration_touch_nothing(self):
        _, original = self.legacy_file()
        before = self.wallet_files()
        # A caller limited to one wallet may not unload and replace wallets, not even its own.
        self.assert_rpc_error(-32601, RESTRICTED, "migratewallet", "legacy", rpc=self.walt)
        self.assert_rpc_error(-32601, RESTRICTED, "migratewallet", rpc=self.walt)
        self.assert_rpc_error(-8, "The RPC endpoint wallet and the wallet name parameter specify different wallets",
                              "migratewallet", "legacy", rpc=self.rpc_for("other"))
        self.assertEqual(self.wallet_files(), before)
        self.assertEqual(file_bytes(os.path.join(self.walletdir, "legacy", "wallet.dat")), original)
        self.assert_serving()

        # The same file still migrates for an unrestricted caller, here through the wallet's endpoint.
        result = self.rpc_for("legacy").call("migratewallet", "legacy")
        self.assertEqual(result["wallet_name"], "legacy")


if __name__ == "__main__":
    main()
