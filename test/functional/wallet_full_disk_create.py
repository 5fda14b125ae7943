#!/usr/bin/env python3
"""Creations and restores on a nearly full wallet directory (-walletdir on a small tmpfs of the test's own; the test
skips unless it may mount one): createwallet with and without a passphrase, and restorewallet, with a few KiB to a
few hundred KiB free. Each either succeeds or answers a creation's or a restore's failure (-4, or -16 where the
encryption failed) that says the file could not be written or copied, never a bare -1; a failed one leaves the name
free, so that once space is freed the same name is created or restored without a restart. A restore into a
directory where nothing can be made (no inode left) answers -4 with the system's reason. Every wallet made then is
the one asked for, and its trusted balance is the sum of its safe coins."""

import os

from framework.rpc import PathClient, RPCError
from framework.small_fs import SmallFilesystem, fill_wallet_fs
from framework.test_framework import main
from framework.wallet_rpc import WalletRpcTestCase

PASSPHRASE = "full disk creation"
NOT_WRITTEN = "Error: could not write the new wallet file (is the disk full?)"
CREATE_FAILED = {(-4, NOT_WRITTEN), (-4, "Wallet creation failed. " + NOT_WRITTEN), (-16, NOT_WRITTEN)}
NOT_COPIED = "Error: could not copy the backup into {}: No space left on device"
LOAD_NOT_WRITTEN = ("Wallet loading failed. Error loading {}: the wallet file could not be written (is the disk "
                    "full?); nothing in it was lost")
LEVELS_KIB = (0, 8, 16, 32, 64, 128, 256, 512)


class WalletFullDiskCreateTest(WalletRpcTestCase):
    def create(self, name, passphrase):
        params = [name, False, False, passphrase] if passphrase else [name]
        return self.rpc.call("createwallet", *params)

    def assert_as_asked(self, name, passphrase):
        """The wallet is loaded, has keys, is encrypted and locked exactly when a passphrase was given (and then
        unlocks with it), and hands out addresses."""
        client = PathClient(self.rpc, f"/wallet/{name}")
        info = client.call("getwalletinfo")
        self.assertFalse(info.get("blank", False), name)
        self.assertEqual("unlocked_until" in info, passphrase is not None, name)
        if passphrase:
            self.assertEqual(info["unlocked_until"], 0, name)
            client.call("walletpassphrase", passphrase, 60)
            client.call("walletlock")
        self.assertGreaterEqual(len([d for d in client.call("listdescriptors")["descriptors"] if d["active"]]), 2)
        # A locked wallet hands out addresses of the types whose keys need no unlock.
        self.assertTrue(client.call("getnewaddress", "", "bech32"))
        self.assert_trusted_is_safe_coins(client)

    def test_creations_and_restores_on_a_nearly_full_disk(self):
        with SmallFilesystem(os.path.join(self.tmpdir, "wallets"), size_mb=16) as fs:
            node, self.rpc, funder = self.small_fs_funded_node(fs)
            backup = os.path.join(self.tmpdir, "funder.bak")
            funder.call("backupwallet", backup)
            outcomes = {}
            failed = []
            for leave_kib in LEVELS_KIB:
                for kind, passphrase in (("plain", None), ("encrypted", PASSPHRASE), ("restore", None)):
                    name = f"{kind}{leave_kib}"
                    fill_wallet_fs(fs, leave_bytes=leave_kib * 1024)
                    try:
                        if kind == "restore":
                            self.rpc.call("restorewallet", name, backup)
                        else:
                            self.create(name, passphrase)
                        outcome = "made"
                    except RPCError as e:
                        answer = (e.error["code"], e.error["message"])
                        print(f"{name}: {answer}")
                        if kind == "restore":
                            path = os.path.join(fs.path, name)
                            self.assertIn(answer, {(-4, NOT_COPIED.format(path)),
                                                   (-4, LOAD_NOT_WRITTEN.format(os.path.join(path, "wallet.dat")))},
                                          name)
                        else:
                            self.assertIn(answer, CREATE_FAILED, name)
                        self.assertNotIn(name, self.rpc.call("listwallets"), name)
                        outcome = "failed"
                        failed.append((name, kind, passphrase))
                    outcomes[(kind, outcome)] = outcomes.get((kind, outcome), 0) + 1
                    self.assertIsInstance(self.rpc.call("uptime"), int)
                    fs.release()
            print(f"outcomes: {sorted(outcomes.items())}")
            for kind in ("plain", "encrypted", "restore"):
                self.assertIn((kind, "failed"), outcomes, kind)

            # With room again, each name that failed is free for the same call, without a restart.
            for name, kind, passphrase in failed:
                if kind == "restore":
                    self.assertEqual(self.rpc.call("restorewallet", name, backup)["name"], name)
                else:
                    self.assertEqual(self.create(name, passphrase)["name"], name)
            for name in self.rpc.call("listwallets"):
                kind = name.rstrip("0123456789")
                if kind in ("plain", "encrypted"):
                    self.assert_as_asked(name, PASSPHRASE if kind == "encrypted" else None)
                else:
                    self.assert_trusted_is_safe_coins(PathClient(self.rpc, f"/wallet/{name}"))

            # A directory where not even the wallet's directory can be made.
            with SmallFilesystem(os.path.join(fs.path, "noinodes"), size_mb=1, inodes=8) as tiny:
                fillers = []
                while True:
                    path = os.path.join(tiny.path, f"f{len(fillers)}")
                    try:
                        open(path, "w").close()
                    except OSError:
                        break
                    fillers.append(path)
                    self.assertLess(len(fillers), 100)
                path = os.path.join(tiny.path, "r")
                self.assertEqual(self.rpc_error(self.rpc, "restorewallet", "noinodes/r", backup),
                                 (-4, NOT_COPIED.format(path)))
                self.assertFalse(os.path.exists(path))
                for filler in fillers:
                    os.remove(filler)
                self.assertEqual(self.rpc.call("restorewallet", "noinodes/r", backup)["name"], "noinodes/r")
                self.assert_trusted_is_safe_coins(PathClient(self.rpc, "/wallet/noinodes%2Fr"))
                self.rpc.call("unloadwallet", "noinodes/r")
            self.assertIsInstance(self.rpc.call("uptime"), int)
            node.stop()


if __name__ == "__main__":
    main()
