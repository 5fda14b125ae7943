#!/usr/bin/env python3
"""Backing a wallet up with "backupwallet" and bringing the copy back with "restorewallet": the backup is a private
SQLite file holding the wallet's records, the restored wallet has them all, and the refusals keep every existing
file as it was (the database files of loaded wallets included) and leave nothing behind. Replies are checked against
their documented shape (-rpcdoccheck=1); after every bad input the node keeps serving."""

import os
import sqlite3
import stat

from framework.rpc import RPCClient, RPCError
from framework.test_framework import OrrindelTestCase, main
from rpc_server import rpcauth_line

BACKUP_FAILED = "Error: Wallet backup failed!"
RESTRICTED = "Method not available for wallet-restricted RPC users"


def records(path):
    """Every key/value record of a wallet database, read without touching the file."""
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
        return sorted(db.execute("SELECT key, value FROM main").fetchall())


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class WalletBackupTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.skip_unless_wallet()
        self.walletdir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(self.walletdir, mode=0o700)
        self.backups = os.path.join(self.tmpdir, "backups")
        os.makedirs(self.backups)
        admin_line, admin_password = rpcauth_line("admin")
        walt_line, walt_password = rpcauth_line("walt", "wpw")
        self.node = self.add_node()
        # A wide umask shows that the files' modes do not come from it.
        old_umask = os.umask(0o022)
        self.addCleanup(os.umask, old_umask)
        self.node.start([f"-walletdir={self.walletdir}", f"-rpcauth={admin_line}", f"-rpcauth={walt_line}:w",
                         "-rpcdoccheck=1"])
        self.node.wait_started()
        self.rpc = self.client("admin", admin_password)
        self.walt = self.client("walt", walt_password)
        self.assertEqual(self.rpc.call("createwallet", "w")["name"], "w")

    def client(self, user, password):
        client = RPCClient(self.node.rpc_port, user, password)
        self.addCleanup(client.close)
        return client

    def rpc_for(self, name):
        """A client whose calls go to the wallet endpoint of name."""
        rpc = self.rpc

        class Endpoint:
            def call(self, method, *params):
                return rpc.call(method, *params, path=f"/wallet/{name}")
        return Endpoint()

    def assert_serving(self):
        self.assertEqual(self.rpc.call("listwallets"), ["w"])

    def test_a_backup_is_a_private_copy_that_restores_as_a_new_wallet(self):
        backup = os.path.join(self.backups, "w.bak")
        self.assertIsNone(self.rpc.call("backupwallet", backup, path="/wallet/w"))
        self.assertEqual(mode_of(backup), 0o600)
        original = os.path.join(self.walletdir, "w", "wallet.dat")
        saved = records(backup)
        self.assertEqual(saved, records(original))
        self.assertTrue(any(key.startswith(b"\x10walletdescriptor") for key, _ in saved))

        self.assertEqual(self.rpc.call("restorewallet", "r", backup), {"name": "r"})
        restored = os.path.join(self.walletdir, "r", "wallet.dat")
        self.assertEqual(mode_of(restored), 0o600)
        self.assertEqual(mode_of(os.path.join(self.walletdir, "r")), 0o700)
        self.assertEqual(sorted(self.rpc.call("listwallets")), ["r", "w"])
        # Same keys and descriptors; only records the load itself rewrites may differ.
        descriptors = [r for r in saved if r[0].startswith(b"\x10walletdescriptor")]
        self.assertEqual([r for r in records(restored) if r[0].startswith(b"\x10walletdescriptor")], descriptors)

        # A second restore under the same name touches nothing.
        before = records(restored)
        self.assert_rpc_error(-36, f"Failed to restore wallet. Database file exists in '{restored}'.",
                              "restorewallet", "r", backup)
        self.assertEqual(records(restored), before)

        # An existing backup is replaced by the current wallet.
        self.assertIsNone(self.rpc.call("backupwallet", backup, path="/wallet/r"))
        self.assertEqual(records(backup), records(restored))
        self.assertEqual(mode_of(backup), 0o600)

    def test_backup_refuses_loaded_databases_and_files_it_cannot_write(self):
        original = os.path.join(self.walletdir, "w", "wallet.dat")
        self.rpc.call("createwallet", "other")
        other = os.path.join(self.walletdir, "other", "wallet.dat")
        other_before = records(other)
        # The wallet's own file, reached directly or through another spelling, and another loaded wallet's file.
        for dest in (original, os.path.join(self.walletdir, "w", ".", "wallet.dat"), other):
            self.assert_rpc_error(-4, BACKUP_FAILED, "backupwallet", dest, rpc=self.rpc_for("w"))
        self.assertEqual(records(other), other_before)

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
        error = self.assert_rpc_error_prefix(-4, "Wallet loading failed.", "restorewallet", "r2", junk)
        self.assertFalse(os.path.exists(os.path.join(self.walletdir, "r2")), error)

        # A directory that was there before stays; only the copied file goes.
        os.makedirs(os.path.join(self.walletdir, "r3"))
        self.assert_rpc_error_prefix(-4, "Wallet loading failed.", "restorewallet", "r3", junk)
        self.assertEqual(os.listdir(os.path.join(self.walletdir, "r3")), [])

        with open(os.path.join(self.walletdir, "plain"), "wb") as f:
            f.write(b"x")
        backup = os.path.join(self.backups, "w.bak")
        self.rpc.call("backupwallet", backup, path="/wallet/w")
        self.assert_rpc_error(-36, f"Failed to restore wallet. Database file exists '{self.walletdir}/plain'.",
                              "restorewallet", "plain", backup)
        self.assert_serving()

    def assert_rpc_error_prefix(self, code, prefix, method, *params):
        with self.assertRaises(RPCError) as ctx:
            self.rpc.call(method, *params)
        error = ctx.exception.error
        self.assertEqual(error["code"], code, error)
        self.assertTrue(error["message"].startswith(prefix), error)
        return error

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
