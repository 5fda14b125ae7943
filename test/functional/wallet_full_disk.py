#!/usr/bin/env python3
"""Wallet writes on a full wallet directory (-walletdir on a small tmpfs of the test's own; the test skips unless it
may mount one): encryptwallet, keypoolrefill 2000, getnewaddress, a send and an import with a label each answer
their error and change nothing, in memory or on disk, and the daemon keeps running; once space is freed the wallet
loads again unencrypted, with all its keys and the same balance. Then, with the free space growing from nothing,
keypoolrefill and encryptwallet are tried at each step: whatever write fails first, the daemon keeps running and
encryptwallet either succeeds or answers -16 with the wallet unencrypted, or encrypted and locked with its file's
compaction still owed."""

import os

from framework.rpc import PathClient, RPCError
from framework.small_fs import SmallFilesystem, fill_wallet_fs
from framework.test_framework import main
from framework.wallet_rpc import WalletRpcTestCase

ENCRYPT_FAILED = ("Error: Failed to encrypt the wallet: it could not be written (is the disk full?). It is unchanged "
                  "and unencrypted; retry once there is free space.")
ENCRYPTED_INCOMPLETE = ("Error: The wallet is encrypted with new keys, but compacting its file failed (is the disk "
                        "full?): earlier plain key bytes may remain in its free pages. The compaction is retried at "
                        "each load and walletpassphrase until it succeeds. Make a new backup with the backupwallet "
                        "RPC.")
UNLOCK_NOT_WRITTEN = (-4, "Error: Unlocking the wallet failed: it could not be written (is the disk full?). It "
                          "stays locked.")
KEYPOOL_NOT_WRITTEN = (-4, "Error refreshing keypool. The wallet file could not be written (is the disk full?)")
ENCRYPTED = ("wallet encrypted; The keypool has been flushed and a new HD seed was generated. You need to make a new "
             "backup with the backupwallet RPC.")


class WalletFullDiskTest(WalletRpcTestCase):
    def state(self, wallet):
        """What a full disk must not change: encryption, every private descriptor, labels and the balance, whose
        trusted part is the sum of the unspent coins."""
        info = wallet.call("getwalletinfo")
        descriptors = sorted(d["desc"] for d in wallet.call("listdescriptors", True)["descriptors"])
        unspent = wallet.call("listunspent", 0)
        trusted = wallet.call("getbalances")["mine"]["trusted"]
        self.assertEqual(round(sum(float(c["amount"]) for c in unspent), 8), round(float(trusted), 8))
        return {"encrypted": "unlocked_until" in info, "descriptors": descriptors, "labels": wallet.call("listlabels"),
                "trusted": trusted, "coins": len(unspent)}

    def test_wallet_writes_on_a_full_disk(self):
        with SmallFilesystem(os.path.join(self.tmpdir, "wallets"), size_mb=8) as fs:
            node, rpc, w = self.small_fs_funded_node(fs, "w")
            w.call("setlabel", w.call("getnewaddress"), "before")
            before = self.state(w)
            self.assertFalse(before["encrypted"])
            target = w.call("getnewaddress")
            # A key of another wallet, to import with a label.
            rpc.call("createwallet", "donor")
            [keys] = PathClient(rpc, "/wallet/donor").call("gethdkeys", {"private": True})
            single = f"wpkh({keys['xprv']}/7/0)"
            single += "#" + rpc.call("getdescriptorinfo", single)["checksum"]
            import_request = [{"desc": single, "timestamp": "now", "label": "imported"}]

            fill_wallet_fs(fs)
            self.assertEqual(self.rpc_error(w, "encryptwallet", "pw"), (-16, ENCRYPT_FAILED))
            fill_wallet_fs(fs)
            self.assertEqual(self.rpc_error(w, "keypoolrefill", 2000), KEYPOOL_NOT_WRITTEN)
            fill_wallet_fs(fs)
            self.assertEqual(self.rpc_error(w, "getnewaddress"),
                             (-12, "Error: Unable to write the next address index to the wallet file"))
            fill_wallet_fs(fs)
            # The change address is stored first: its write is the one the full disk fails.
            self.assertEqual(self.rpc_error(w, "sendtoaddress", target, 1),
                             (-4, "Error: the wallet file could not be written (is the disk full?); the transaction "
                                  "was not sent"))
            fill_wallet_fs(fs)
            [imported] = w.call("importdescriptors", import_request)
            self.assertFalse(imported["success"], imported)
            self.assertEqual(imported["error"]["code"], -4, imported)
            self.assertTrue(imported["error"]["message"].startswith("Could not add descriptor '"), imported)
            self.assertEqual(self.state(w), before)
            self.assertIsInstance(rpc.call("uptime"), int)

            fs.release()
            rpc.call("unloadwallet", "w")
            rpc.call("loadwallet", "w")
            self.assertEqual(self.state(w), before)
            # Every key is there and signs; the import is one the wallet takes once there is room.
            w.call("sendtoaddress", target, 1)
            [imported] = w.call("importdescriptors", import_request)
            self.assertTrue(imported["success"], imported)

            # Writes failing from nothing free up to plenty: at whatever point they start failing, nothing aborts.
            encrypted = False
            for leave_kib in (0, 4, 16, 64, 256, 1024, 4096):
                fill_wallet_fs(fs, leave_bytes=leave_kib * 1024)
                unlocked = not encrypted
                if encrypted:
                    # The first unlock writes a one-time upgrade: when it cannot, the wallet stays locked.
                    try:
                        w.call("walletpassphrase", "pw", 60)
                        unlocked = True
                    except RPCError as e:
                        self.assertEqual((e.error["code"], e.error["message"]), UNLOCK_NOT_WRITTEN, leave_kib)
                        self.assertEqual(w.call("getwalletinfo")["unlocked_until"], 0, leave_kib)
                if unlocked:
                    try:
                        w.call("keypoolrefill", 2000)
                    except RPCError as e:
                        self.assertEqual((e.error["code"], e.error["message"]), KEYPOOL_NOT_WRITTEN)
                if not encrypted:
                    try:
                        self.assertEqual(w.call("encryptwallet", "pw"), ENCRYPTED)
                        encrypted = True
                    except RPCError as e:
                        self.assertEqual(e.error["code"], -16, leave_kib)
                        self.assertIn(e.error["message"], (ENCRYPT_FAILED, ENCRYPTED_INCOMPLETE), leave_kib)
                        encrypted = e.error["message"] == ENCRYPTED_INCOMPLETE
                    self.assertEqual("unlocked_until" in w.call("getwalletinfo"), encrypted, leave_kib)
                self.assertIsInstance(rpc.call("uptime"), int)
                fs.release()
            self.assertTrue(encrypted)
            rpc.call("unloadwallet", "w")
            rpc.call("loadwallet", "w")
            w.call("walletpassphrase", "pw", 60)
            self.assertTrue(self.state(w)["encrypted"])
            w.call("sendtoaddress", target, 1)
            node.stop()


if __name__ == "__main__":
    main()
