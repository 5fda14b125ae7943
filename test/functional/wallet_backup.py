#!/usr/bin/env python3
"""Backing a wallet up with "backupwallet" and bringing the copy back with "restorewallet": the backup is a private
SQLite file holding the wallet's records, the restored wallet has them all, and the refusals keep every existing
file as it was (the database files of loaded wallets included) and leave nothing behind, a source that is no
regular file (a FIFO, a device) included. Replies are checked against their documented shape (-rpcdoccheck=1); after
every bad input the node keeps serving."""

import os
import sqlite3
import time

from framework.rpc import PathClient
from framework.test_framework import OrrindelTestCase, main
from framework.util import file_bytes, file_mode

BACKUP_FAILED = "Error: Wallet backup failed!"
RESTRICTED = "Method not available for wallet-restricted RPC users"


def descriptors(path):
    """The descriptor records of a wallet database (not loaded: a loaded wallet locks its file), sorted."""
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
        rows = db.execute("SELECT key, value FROM main").fetchall()
    return sorted(row for row in rows if row[0].startswith(b"\x10walletdescriptor"))


class WalletBackupTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.skip_unless_wallet()
        self.backups = os.path.join(self.tmpdir, "backups")
        os.makedirs(self.backups)
        self.node, clients = self.start_wallet_node_with_users({"admin": None, "walt": "w"})
        self.rpc, self.walt = clients["admin"], clients["walt"]
        self.assertEqual(self.rpc.call("createwallet", "w")["name"], "w")

    def rpc_for(self, name):
        return PathClient(self.rpc, f"/wallet/{name}")

    def assert_serving(self):
        self.assertEqual(self.rpc.call("listwallets"), ["w"])

    def test_a_backup_is_a_private_copy_that_restores_as_a_new_wallet(self):
        backup = os.path.join(self.backups, "w.bak")
        self.assertIsNone(self.rpc.call("backupwallet", backup, path="/wallet/w"))
        self.assertEqual(file_mode(backup), 0o600)
        saved = descriptors(backup)
        self.assertTrue(saved)

        self.assertEqual(self.rpc.call("restorewallet", "r", backup), {"name": "r"})
        restored = os.path.join(self.walletdir, "r", "wallet.dat")
        self.assertEqual(file_mode(restored), 0o600)
        self.assertEqual(file_mode(os.path.join(self.walletdir, "r")), 0o700)
        self.assertEqual(sorted(self.rpc.call("listwallets")), ["r", "w"])
        # A loaded wallet keeps its file to itself: both are read once unloaded. Same keys and descriptors.
        self.rpc.call("unloadwallet", "r")
        self.rpc.call("unloadwallet", "w")
        self.assertEqual(descriptors(restored), saved)
        self.assertEqual(descriptors(os.path.join(self.walletdir, "w", "wallet.dat")), saved)

        # A second restore under the same name touches nothing.
        with open(restored, "rb") as f:
            before = f.read()
        self.assert_rpc_error(-36, f"Failed to restore wallet. Database file exists in '{restored}'.",
                              "restorewallet", "r", backup)
        with open(restored, "rb") as f:
            self.assertEqual(f.read(), before)

        # An existing backup is replaced by the backed-up wallet's content, and made owner-only first even when
        # everyone could read it: it receives every private key.
        os.chmod(backup, 0o644)
        self.rpc.call("createwallet", "other")
        self.assertIsNone(self.rpc.call("backupwallet", backup, path="/wallet/other"))
        self.assertEqual(file_mode(backup), 0o600)
        replaced = descriptors(backup)
        self.assertTrue(replaced)
        self.assertFalse(set(replaced) & set(saved))

    def test_backup_refuses_loaded_databases_and_files_it_cannot_write(self):
        original = os.path.join(self.walletdir, "w", "wallet.dat")
        self.rpc.call("createwallet", "other")
        other = os.path.join(self.walletdir, "other", "wallet.dat")
        other_before = file_bytes(other)
        # The wallet's own file, reached directly or through another spelling, and another loaded wallet's file.
        for dest in (original, os.path.join(self.walletdir, "w", ".", "wallet.dat"), other):
            self.assert_rpc_error(-4, BACKUP_FAILED, "backupwallet", dest, rpc=self.rpc_for("w"))
        self.assertEqual(file_bytes(other), other_before)

        not_a_database = os.path.join(self.backups, "notes.txt")
        with open(not_a_database, "wb") as f:
            f.write(b"my notes\n" * 100)
        for dest in (self.backups, os.path.join(self.backups, "missing", "w.bak"), not_a_database):
            self.assert_rpc_error(-4, BACKUP_FAILED, "backupwallet", dest, rpc=self.rpc_for("w"))
        with open(not_a_database, "rb") as f:
            self.assertEqual(f.read(), b"my notes\n" * 100)
        self.assertFalse(os.path.exists(os.path.join(self.backups, "missing")))
        self.assertIsNone(self.rpc.call("backupwallet", os.path.join(self.backups, "ok.bak"), path="/wallet/w"))
        self.rpc.call("unloadwallet", "other")
        self.assert_serving()

    def test_restore_refusals_leave_nothing_behind(self):
        missing = os.path.join(self.backups, "none.bak")
        self.assert_rpc_error(-8, "Backup file does not exist", "restorewallet", "r1", missing)
        self.assertFalse(os.path.exists(os.path.join(self.walletdir, "r1")))

        junk = os.path.join(self.backups, "junk.bak")
        with open(junk, "wb") as f:
            f.write(b"not a wallet " * 1000)
        for name in ("r2", "r3"):
            if name == "r3":
                # A directory that was there before stays; only the copied file goes.
                os.makedirs(os.path.join(self.walletdir, name))
            self.assert_rpc_error(-18, f"Wallet file verification failed. Failed to load database path "
                                       f"'{self.walletdir}/{name}'. Data is not in recognized format.",
                                  "restorewallet", name, junk)
        self.assertFalse(os.path.exists(os.path.join(self.walletdir, "r2")))
        self.assertEqual(os.listdir(os.path.join(self.walletdir, "r3")), [])

        with open(os.path.join(self.walletdir, "plain"), "wb") as f:
            f.write(b"x")
        backup = os.path.join(self.backups, "w.bak")
        self.rpc.call("backupwallet", backup, path="/wallet/w")
        self.assert_rpc_error(-36, f"Failed to restore wallet. Database file exists '{self.walletdir}/plain'.",
                              "restorewallet", "plain", backup)
        self.assert_serving()

        # A FIFO would hold the call, and shutdown after it, until something writes to it; /dev/zero never ends.
        fifo = os.path.join(self.backups, "backup.fifo")
        os.mkfifo(fifo)
        before = sorted(os.listdir(self.walletdir))
        for source in (fifo, "/dev/zero"):
            with self.subTest(source=source):
                start = time.monotonic()
                self.assert_rpc_error(-8, f"Backup file '{source}' is not a regular file", "restorewallet", "r4",
                                      source)
                self.assertLess(time.monotonic() - start, 2)
                self.assertEqual(sorted(os.listdir(self.walletdir)), before)
        self.assert_serving()
        start = time.monotonic()
        self.assertEqual(self.node.stop(), 0)
        self.assertLess(time.monotonic() - start, 5)

    def test_a_wallet_restricted_user_may_neither_back_up_nor_restore(self):
        backup = os.path.join(self.backups, "w.bak")
        self.assert_rpc_error(-32601, RESTRICTED, "backupwallet", backup, rpc=self.walt)
        self.assertFalse(os.path.exists(backup))
        self.rpc.call("backupwallet", backup, path="/wallet/w")
        self.assert_rpc_error(-32601, RESTRICTED, "restorewallet", "r", backup, rpc=self.walt)
        self.assertFalse(os.path.exists(os.path.join(self.walletdir, "r")))
        self.assert_serving()


if __name__ == "__main__":
    main()
