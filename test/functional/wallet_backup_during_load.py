#!/usr/bin/env python3
"""backupwallet of wallet "big" onto the file of wallet "x" at moments around one load of x: before the load, at
the same moment as it (round after round, each from its own client), and once x is loaded. Whatever the moment, the
load never fails; a backup that answered success came before the load, which then opens the copy (x holds big's
labels), and one that met the load under way or done answers -4 "Error: Wallet backup failed!", logs a warning
naming x's file, and leaves x's file as it was (x holds its own labels). The node keeps serving.

The same backup beside a restorewallet of x from a copy of x's own file, round after round: either the backup
landed first, and the restore finds a file there and restores nothing (x's file is big's copy), or the backup met
the restore under way or done, answers -4 and the restored x holds its own labels."""

import os
import shutil
import threading

from framework.rpc import PathClient, RPCError, node_rpc
from framework.test_framework import main
from framework.wallet_rpc import WalletRpcTestCase

# ctest COST: 150
ROUNDS = 20
BACKUP_FAILED = {"code": -4, "message": "Error: Wallet backup failed!"}


class WalletBackupDuringLoadTest(WalletRpcTestCase):
    def labelled_wallet(self, rpc, name):
        """A wallet of some megabytes (its load and its copy take some milliseconds) with one label, its name."""
        rpc.call("createwallet", name)
        w = PathClient(rpc, f"/wallet/{name}")
        w.call("keypoolrefill", 1000)
        w.call("setlabel", w.call("getnewaddress"), name)

    def setUp(self):
        super().setUp()
        self.walletdir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(self.walletdir, mode=0o700)
        self.node = self.add_node()
        self.node.start([f"-walletdir={self.walletdir}"])
        self.rpc = self.rpc_of(self.node)
        self.labelled_wallet(self.rpc, "big")
        self.labelled_wallet(self.rpc, "x")
        self.rpc.call("unloadwallet", "x")
        self.x_file = os.path.join(self.walletdir, "x", "wallet.dat")
        self.x_saved = os.path.join(self.tmpdir, "x.saved")
        shutil.copyfile(self.x_file, self.x_saved)

    def put_x_back(self):
        """x unloaded with its own file again."""
        if "x" in self.rpc.call("listwallets"):
            self.rpc.call("unloadwallet", "x")
        shutil.copyfile(self.x_saved, self.x_file)

    def x_labels(self):
        return PathClient(self.rpc, "/wallet/x").call("listlabels")

    def backup_onto_x(self, client):
        try:
            client.call("backupwallet", self.x_file, path="/wallet/big")
            return "done"
        except RPCError as e:
            self.assertEqual(e.error, BACKUP_FAILED)
            return "refused"

    def at_once(self, clients, calls):
        """Runs each call (a function of its client) from its own client at the same moment; their answers."""
        ready = threading.Barrier(len(calls))
        answers = [None] * len(calls)

        def run(n):
            ready.wait()
            try:
                answers[n] = calls[n](clients[n])
            except RPCError as e:
                answers[n] = e.error

        threads = [threading.Thread(target=run, args=(n,), daemon=True) for n in range(len(calls))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(120)
            self.assertFalse(thread.is_alive(), "a call did not end")
        return answers

    def test_a_backup_never_replaces_the_file_of_a_restore_under_way(self):
        clients = [node_rpc(self.node) for _ in range(2)]
        for client in clients:
            self.addCleanup(client.close)
        for n in range(ROUNDS):
            with self.subTest(round=n):
                if "x" in self.rpc.call("listwallets"):
                    self.rpc.call("unloadwallet", "x")
                # The directory stays, so that the backup has a place to write its copy.
                os.remove(self.x_file)
                log_start = len(self.node.read_debug_log())
                restored, backup = self.at_once(clients, [
                    lambda client: client.call("restorewallet", "x", self.x_saved),
                    self.backup_onto_x,
                ])
                if isinstance(restored, dict) and restored.get("name") == "x":
                    self.assertEqual(backup, "refused")
                    self.assertEqual(self.x_labels(), ["x"])
                    self.assertIn(f"Unable to back up into {self.x_file}: it is a file of the wallet database "
                                  f"{self.x_file}", self.node.read_debug_log()[log_start:])
                else:
                    self.assertEqual(backup, "done")
                    self.assertEqual(restored["message"],
                                     f"Failed to restore wallet. Database file exists in '{self.x_file}'.")
                    self.assertNotIn("x", self.rpc.call("listwallets"))
                    self.rpc.call("loadwallet", "x")
                    self.assertEqual(self.x_labels(), ["big"])
        self.assertEqual(sorted(self.rpc.call("listwallets")), ["big", "x"])

    def test_a_backup_never_replaces_the_file_of_a_load_under_way(self):
        # Before the load: x is neither loaded nor being loaded, and the backup replaces its file.
        self.assertEqual(self.backup_onto_x(self.rpc), "done")
        self.rpc.call("loadwallet", "x")
        self.assertEqual(self.x_labels(), ["big"])

        # At the same moment as the load.
        clients = [node_rpc(self.node) for _ in range(2)]
        for client in clients:
            self.addCleanup(client.close)
        for n in range(ROUNDS):
            with self.subTest(round=n):
                self.put_x_back()
                log_start = len(self.node.read_debug_log())
                loaded, backup = self.at_once(clients, [
                    lambda client: client.call("loadwallet", "x"),
                    self.backup_onto_x,
                ])
                self.assertEqual(loaded.get("name"), "x", loaded)
                if backup == "done":
                    self.assertEqual(self.x_labels(), ["big"])
                else:
                    self.assertEqual(self.x_labels(), ["x"])
                    log = self.node.read_debug_log()[log_start:]
                    self.assertIn(f"Unable to back up into {self.x_file}: it is a file of the wallet database "
                                  f"{self.x_file}", log)

        # Once x is loaded.
        self.put_x_back()
        self.rpc.call("loadwallet", "x")
        self.assertEqual(self.backup_onto_x(self.rpc), "refused")
        self.assertEqual(self.x_labels(), ["x"])
        self.assertEqual(sorted(self.rpc.call("listwallets")), ["big", "x"])


if __name__ == "__main__":
    main()
