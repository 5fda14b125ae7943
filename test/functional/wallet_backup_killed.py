#!/usr/bin/env python3
"""backupwallet killed (kill -9) at a range of moments, into a new path, onto an older backup and through a symbolic
link to one: after the restart the path holds what was there before, whole, or the complete backup, never a file cut
short; restorewallet from it gives a wallet with the labels of one or the other, a new backup to the path succeeds
and leaves no file of the killed one behind, and the link stays a link. A backup onto an empty file or a database cut
short replaces it; one onto the wallet's own database file or journal (also through a link) or onto a file that is
no database is refused with "Error: Wallet backup failed!" and leaves it as it was. Every wallet's trusted balance is
the sum of its safe coins."""

import hashlib
import os
import shutil
import signal
import time

from framework.rpc import PathClient
from framework.test_framework import main
from framework.wallet_rpc import WalletRpcTestCase
from wallet_rescan import BackgroundCall

# Moments of the kill after the backup was sent (seconds): the copy of the wallet's file takes some milliseconds.
KILL_AFTER = (0.0, 0.0005, 0.001, 0.0015, 0.002, 0.0025, 0.003, 0.004, 0.006, 0.009, 0.014, 0.021, 0.034)
DESTINATIONS = ("new", "older", "link")
BACKUP_FAILED = (-4, "Error: Wallet backup failed!")


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class WalletBackupKilledTest(WalletRpcTestCase):
    def restart(self, sig):
        self.rpc.close()
        self.node.stop(sig=sig)
        since = len(self.node.read_debug_log())
        self.node.start(self.args)
        self.rpc = self.rpc_of(self.node, since=since)
        self.rpc.call("loadwallet", "w")
        self.w = PathClient(self.rpc, "/wallet/w")

    def restored_labels(self, name, path):
        """The labels of the wallet restored from path under name, which is unloaded again."""
        self.assertEqual(self.rpc.call("restorewallet", name, path)["name"], name)
        restored = PathClient(self.rpc, f"/wallet/{name}")
        self.assert_trusted_is_safe_coins(restored)
        labels = restored.call("listlabels")
        self.rpc.call("unloadwallet", name)
        return labels

    def test_a_kill_during_backupwallet_leaves_the_old_file_or_the_whole_backup(self):
        self.walletdir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(self.walletdir, mode=0o700)
        self.args = [f"-walletdir={self.walletdir}"]
        self.node = self.add_node()
        self.node.start(self.args)
        self.rpc = self.rpc_of(self.node)
        self.rpc.call("createwallet", "w")
        self.w = PathClient(self.rpc, "/wallet/w")
        self.rpc.call("generatetoaddress", 101, self.w.call("getnewaddress", "mined"))
        # A file of some megabytes, whose copy takes some milliseconds.
        self.w.call("keypoolrefill", 1500)
        backups = os.path.join(self.tmpdir, "backups")
        os.makedirs(backups)
        older = os.path.join(self.tmpdir, "older.bak")
        self.w.call("backupwallet", older)
        old_labels = self.restored_labels("older", older)
        self.w.call("setlabel", self.w.call("getnewaddress"), "after the older backup")
        new_labels = self.w.call("listlabels")
        self.assertNotEqual(old_labels, new_labels)
        print(f"wallet file: {os.path.getsize(os.path.join(self.walletdir, 'w', 'wallet.dat'))} bytes")

        outcomes = {}
        for run, delay in enumerate(KILL_AFTER):
            kind = DESTINATIONS[run % len(DESTINATIONS)]
            dest = os.path.join(backups, f"{kind}{run}.bak")
            target = dest
            if kind == "link":
                target = os.path.join(backups, f"target{run}.bak")
                shutil.copyfile(older, target)
                os.symlink(os.path.basename(target), dest)
            elif kind == "older":
                shutil.copyfile(older, dest)
            call = BackgroundCall(self, self.node, "/wallet/w", "backupwallet", dest)
            time.sleep(delay)
            self.restart(signal.SIGKILL)
            call.rpc.close()
            if any(".backup-in-progress" in n for n in os.listdir(backups)):
                outcomes["copy cut short beside it"] = outcomes.get("copy cut short beside it", 0) + 1

            if not os.path.exists(target):
                self.assertEqual(kind, "new", run)
                outcome = "nothing"
            else:
                labels = self.restored_labels(f"killed{run}", dest)
                self.assertIn(labels, [new_labels] if kind == "new" else [old_labels, new_labels], run)
                outcome = "backup" if labels == new_labels else "older"
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
            self.assertEqual(os.path.islink(dest), kind == "link", run)

            self.assertIsNone(self.w.call("backupwallet", dest))
            self.assertEqual(os.path.islink(dest), kind == "link", run)
            self.assertEqual(sorted(n for n in os.listdir(backups) if n.startswith((f"{kind}{run}.", f"target{run}."))),
                             [f"{kind}{run}.bak"] + ([f"target{run}.bak"] if kind == "link" else []), run)
            self.assertEqual(os.stat(target).st_mode & 0o777, 0o600, run)
            self.assertEqual(self.restored_labels(f"again{run}", dest), new_labels, run)
        print(f"after the kill the path held: {sorted(outcomes.items())}")

        # An empty file, and a database cut short (as a copy killed in place would leave it), are replaced.
        empty = os.path.join(backups, "empty.bak")
        open(empty, "w").close()
        cut = os.path.join(backups, "cut.bak")
        with open(older, "rb") as source, open(cut, "wb") as f:
            f.write(source.read(os.path.getsize(older) // 2))
        for dest in (empty, cut):
            self.assertIsNone(self.w.call("backupwallet", dest))
            self.assertEqual(self.restored_labels("from_" + os.path.basename(dest)[:-4], dest), new_labels)

        # The wallet's own files, directly or through a link, and a file that is no database stay as they were.
        own = os.path.join(self.walletdir, "w", "wallet.dat")
        link_to_own = os.path.join(backups, "own.bak")
        os.symlink(own, link_to_own)
        text = os.path.join(backups, "notes.txt")
        with open(text, "w") as f:
            f.write("not a wallet\n")
        for dest in (own, own + "-journal", link_to_own, text):
            before = os.stat(dest).st_ino if os.path.exists(dest) else None
            content = digest(text)
            self.assertEqual(self.rpc_error(self.w, "backupwallet", dest), BACKUP_FAILED, dest)
            self.assertEqual(os.stat(dest).st_ino if os.path.exists(dest) else None, before, dest)
            self.assertEqual(digest(text), content, dest)
            self.assertFalse([n for n in os.listdir(os.path.dirname(os.path.realpath(dest))) if "in-progress" in n])
        self.assertTrue(os.path.islink(link_to_own))
        self.rpc.call("unloadwallet", "w")
        self.rpc.call("loadwallet", "w")
        self.assertEqual(self.w.call("listlabels"), new_labels)
        self.assert_trusted_is_safe_coins(self.w)
        self.rpc.close()
        self.assertEqual(self.node.stop(), 0)


if __name__ == "__main__":
    main()
