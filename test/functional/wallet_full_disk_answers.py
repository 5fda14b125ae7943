#!/usr/bin/env python3
"""The answers of wallet calls that a full wallet directory fails (-walletdir on a small tmpfs of the test's own; the
test skips unless it may mount one), at each level measured: no byte free, 8 and 16 KiB free, and bytes free but no
file entry left. Each names the full disk, never the library's words or a bare failure: loadwallet, createwallet
(with and without a passphrase; also at each count of free file entries too few for its files), importdescriptors,
importaddress, keypoolrefill, backupwallet onto the full filesystem, and sendtoaddress, sendmany, send, sendall and
bumpfee whose transaction, or the change address it needs (stored first), cannot be stored (nothing then reaches the
mempool); walletcreatefundedpsbt says that no PSBT was made. getnewaddress and getrawchangeaddress, setlabel and a
persistent lockunspent give their own texts. On a read-only remount, which is no lack of space, loadwallet and
backupwallet give the system's reason. Where the imported descriptor fits and the scan's first write does not,
importdescriptors says the scan stopped and that the descriptor is imported, and it is. The node keeps serving
throughout, and once there is room every call succeeds."""

import os
import subprocess

from framework.rpc import PathClient, RPCError
from framework.small_fs import SmallFilesystem, fill_wallet_fs
from framework.test_framework import main
from framework.util import wait_until
from framework.wallet_rpc import WalletRpcTestCase

FILE_FULL = "the wallet file could not be written (is the disk full?)"
CREATE_FULL = "Error: could not write the new wallet file (is the disk full?)"
KEYPOOL_FULL = "Error refreshing keypool. The wallet file could not be written (is the disk full?)"
SEND_FULL = (-4, "Error: the wallet file could not be written (is the disk full?); the transaction was not sent")
PSBT_FULL = (-4, "Error: the wallet file could not be written (is the disk full?); no PSBT was made")
INDEX_FULL = (-12, "Error: Unable to write the next address index to the wallet file")
LABEL_FULL = (-4, "Error: could not write the address book entry")
LOCK_FULL = (-4, "Locking coin failed")
BACKUP_FULL = "Error: Wallet backup failed! The copy could not be written beside {} (is the disk full?)"
LOAD_NO_ENTRY = ("Wallet file verification failed. SQLiteDatabase: Failed to open database in directory '{}': no file can be "
                 "created there (is the disk full?)")
LOAD_READ_ONLY = ("Wallet file verification failed. SQLiteDatabase: Failed to open database in directory '{}': directory is not "
                  "writable: Read-only file system")
BACKUP_READ_ONLY = "Error: Wallet backup failed! {}: Read-only file system"
IMPORTED_RESCAN_STOPPED = ("Rescan stopped at block {}: the wallet file could not be written (is the disk full?). The "
                           "descriptor is imported; once there is room, the wallet scans the rest of the chain at its "
                           "next load.")
LEVELS_KIB = (0, 8, 16)
# Calls whose writes are small enough to fit at a level: there they may succeed (whether they do depends on the free
# pages the failed calls before them left in the wallet file).
MAY_SUCCEED = {("importaddress", 16), ("importdescriptors", 16), ("walletcreatefundedpsbt", 16), ("getnewaddress", 16),
               ("getrawchangeaddress", 16), ("setlabel", 16), ("lockunspent", 16)}


class WalletFullDiskAnswersTest(WalletRpcTestCase):
    def answer(self, client, method, *params):
        try:
            client.call(method, *params)
            return "success"
        except RPCError as e:
            return (e.error["code"], e.error["message"])

    def wait_wallet_at_tip(self, wallet):
        tip = self.rpc.call("getbestblockhash")
        wait_until(lambda: wallet.call("getwalletinfo")["lastprocessedblock"]["hash"] == tip, timeout=60,
                   what="the tip in the wallet")

    def descriptor(self, text):
        return text + "#" + self.rpc.call("getdescriptorinfo", text)["checksum"]

    def test_full_wallet_directory_answers_name_the_disk(self):
        with SmallFilesystem(os.path.join(self.tmpdir, "wallets"), size_mb=8) as fs:
            node, self.rpc, w = self.small_fs_funded_node(fs, "w")
            self.rpc.call("createwallet", "donor")
            donor = PathClient(self.rpc, "/wallet/donor")
            [keys] = donor.call("gethdkeys", {"private": True})
            outside = donor.call("getnewaddress")
            self.rpc.call("createwallet", "watch", True)
            watch = PathClient(self.rpc, "/wallet/watch")
            # More mature coins, and an unconfirmed payment of its own to bump.
            self.rpc.call("generatetoaddress", 5, outside)
            self.wait_wallet_at_tip(w)
            to_bump = w.call("sendtoaddress", outside, 1)
            balance = w.call("getbalances")["mine"]
            mempool = sorted(self.rpc.call("getrawmempool"))
            backup = os.path.join(fs.path, "w.bak")

            # An address for each level's setlabel, and the coin its lockunspent locks.
            unlabelled = [w.call("getnewaddress") for _ in LEVELS_KIB]
            coin = {k: w.call("listunspent")[0][k] for k in ("txid", "vout")}
            answers = {}
            for n, leave_kib in enumerate(LEVELS_KIB):
                single = self.descriptor(f"wpkh({keys['xprv']}/9/{n})")
                watched = donor.call("getnewaddress")
                calls = [
                    ("keypoolrefill", w, "keypoolrefill", 3000),
                    ("importdescriptors", w, "importdescriptors", [{"desc": single, "timestamp": "now"}]),
                    ("importaddress", watch, "importaddress", watched, "", False),
                    ("backupwallet", w, "backupwallet", backup),
                    ("createwallet", self.rpc, "createwallet", f"plain{leave_kib}"),
                    ("createwallet encrypted", self.rpc, "createwallet", f"enc{leave_kib}", False, False, "pw"),
                    ("sendtoaddress", w, "sendtoaddress", outside, 1),
                    ("sendmany", w, "sendmany", "", {outside: 1}),
                    ("send", w, "send", {outside: 1}),
                    ("sendall", w, "sendall", [outside], None, "unset", None, {"inputs": [{k: c[k] for k in ("txid", "vout")}
                                                            for c in w.call("listunspent")[:1]]}),
                    ("bumpfee", w, "bumpfee", to_bump),
                    ("walletcreatefundedpsbt", w, "walletcreatefundedpsbt", [], [{outside: 1}]),
                    ("getnewaddress", w, "getnewaddress"),
                    ("getrawchangeaddress", w, "getrawchangeaddress"),
                    ("setlabel", w, "setlabel", unlabelled[n], "named"),
                    ("lockunspent", w, "lockunspent", False, [coin], True),
                ]
                for what, client, method, *params in calls:
                    # Every wallet has stored what the node announced (the donor is paid by the bumped payment and
                    # the blocks): a chain event that a wallet cannot store stops the node, which is not this call.
                    self.rpc.call("syncwithvalidationinterfacequeue")
                    fill_wallet_fs(fs, leave_bytes=leave_kib * 1024)
                    if method == "importdescriptors":
                        [reply] = client.call(method, *params)
                        answer = (reply["error"]["code"], reply["error"]["message"]) if not reply["success"] \
                            else "success"
                    else:
                        answer = self.answer(client, method, *params)
                    answers[(what, leave_kib)] = answer
                    print(f"{what} at {leave_kib} KiB: {answer}")
                    self.assertIsInstance(self.rpc.call("uptime"), int)
                    fs.release()
                    expected = {
                        "keypoolrefill": (-4, KEYPOOL_FULL),
                        "importdescriptors": (-4, f"Could not add descriptor '{single}': {FILE_FULL}"),
                        "importaddress": (-4, f"Could not add descriptor '{self.descriptor(f'addr({watched})')}': "
                                              f"{FILE_FULL}"),
                        "backupwallet": (-4, BACKUP_FULL.format(backup)),
                        "createwallet": (-4, CREATE_FULL),
                        "createwallet encrypted": {(-4, CREATE_FULL), (-16, CREATE_FULL)},
                        "walletcreatefundedpsbt": PSBT_FULL,
                        # The index is stored first, then the address book entry: either write may be the one
                        # that finds no room.
                        "getnewaddress": {INDEX_FULL, LABEL_FULL},
                        "getrawchangeaddress": INDEX_FULL,
                        "setlabel": LABEL_FULL,
                        "lockunspent": LOCK_FULL,
                    }.get(what, SEND_FULL)
                    if answer == "success" and (what, leave_kib) in MAY_SUCCEED:
                        pass
                    elif method == "importdescriptors" and (what, leave_kib) in MAY_SUCCEED and \
                            answer[1].startswith("Rescan stopped"):
                        # The descriptor fitted and the scan's first write did not: it says so, and the descriptor
                        # is there.
                        height = answer[1].split()[4].rstrip(":")
                        self.assertEqual(answer, (-4, IMPORTED_RESCAN_STOPPED.format(height)), (what, leave_kib))
                        public = self.rpc.call("getdescriptorinfo", params[0][0]["desc"])["descriptor"]
                        self.assertIn(public, [d["desc"] for d in client.call("listdescriptors")["descriptors"]])
                    elif isinstance(expected, set):
                        self.assertIn(answer, expected, (what, leave_kib))
                    else:
                        self.assertEqual(answer, expected, (what, leave_kib))
                    if what == "lockunspent" and answer != "success":
                        self.assertEqual(w.call("listlockunspent"), [], leave_kib)
                    self.assertEqual(sorted(self.rpc.call("getrawmempool")), mempool, (what, leave_kib))
                    self.assertEqual(w.call("getbalances")["mine"], balance, (what, leave_kib))
                    self.assertEqual([n for n in os.listdir(fs.path) if "backup-in-progress" in n], [])
            self.assertEqual(sorted(self.rpc.call("listwallets")), ["donor", "w", "watch"])

            # No file entry left, bytes free: a load, a creation and a backup there.
            with SmallFilesystem(os.path.join(fs.path, "few"), size_mb=4, inodes=64) as few:
                self.rpc.call("createwallet", "few/x")
                self.rpc.call("unloadwallet", "few/x")
                few_backup = os.path.join(few.path, "w.bak")
                few.use_up_inodes()
                self.assertGreater(few.free_bytes(), 1 << 20)
                self.assertEqual(self.answer(self.rpc, "loadwallet", "few/x"),
                                 (-4, LOAD_NO_ENTRY.format(os.path.join(few.path, "x"))))
                self.assertEqual(self.answer(self.rpc, "createwallet", "few/y"), (-4, CREATE_FULL))
                self.assertEqual(self.answer(w, "backupwallet", few_backup), (-4, BACKUP_FULL.format(few_backup)))
                # A creation makes a directory, the file and its journal: with fewer entries free than it needs, at
                # each count, it answers the full disk and leaves the name free.
                made = {}
                for free in range(4):
                    few.release()
                    few.use_up_inodes(leave=free)
                    self.assertEqual(few.free_inodes(), free)
                    answer = self.answer(self.rpc, "createwallet", f"few/c{free}")
                    print(f"createwallet with {free} free entries: {answer}")
                    made[free] = answer == "success"
                    if not made[free]:
                        self.assertEqual(answer, (-4, CREATE_FULL), free)
                        self.assertFalse(os.path.exists(os.path.join(few.path, f"c{free}")), free)
                        self.assertNotIn(f"few/c{free}", self.rpc.call("listwallets"))
                self.assertEqual([free for free, ok in made.items() if not ok], [0, 1, 2])
                for free, ok in made.items():
                    if ok:
                        self.rpc.call("unloadwallet", f"few/c{free}")
                few.release()

                # Read-only: no lack of space, the system's reason.
                subprocess.run(["mount", "-o", "remount,ro", few.path], check=True)
                self.assertEqual(self.answer(self.rpc, "loadwallet", "few/x"),
                                 (-4, LOAD_READ_ONLY.format(os.path.join(few.path, "x"))))
                self.assertEqual(self.answer(w, "backupwallet", few_backup), (-4, BACKUP_READ_ONLY.format(few_backup)))
                subprocess.run(["mount", "-o", "remount,rw", few.path], check=True)
                self.assertEqual(self.rpc.call("loadwallet", "few/x"), {"name": "few/x"})
                self.assertIsNone(w.call("backupwallet", few_backup))
                self.rpc.call("unloadwallet", "few/x")
            # With room, the same calls succeed; a coin locked where the lock fitted is free again.
            self.assertTrue(w.call("lockunspent", True))
            w.call("keypoolrefill", 3000)
            self.assertIsNone(w.call("backupwallet", backup))
            w.call("sendtoaddress", outside, 1)
            self.assert_trusted_is_safe_coins(w)
            w.call("bumpfee", to_bump)
            node.stop()


if __name__ == "__main__":
    main()
