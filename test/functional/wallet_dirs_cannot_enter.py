#!/usr/bin/env python3
# ctest COST: 60
"""Wallet directories that the node cannot enter (mode 000, under a node run without the rights that bypass file
modes): a wallet's own directory, the wallets directory, and a -walletdir whose parent cannot be searched (made so
while the node runs for the calls at run time). A start that loads the wallet (its name in settings.json) exits 1
with "Error: " and the reason, loadwallet, createwallet, restorewallet and migratewallet answer -4 with it; no exception report is
logged, nothing is made, copied or removed in what could not be looked into, and with the mode mended the wallet
loads with its balance. A backup in a directory that cannot be searched is not taken for a missing one either.

- a wallet's own directory: "Failed to load database path '<dir>': cannot open <dir>/wallet.dat: <reason>";
- the wallets directory: "Failed to access database path '<dir>': <reason>", not "Invalid -wallet path";
- a -walletdir under a parent that cannot be searched: at start "Cannot open <-walletdir>: <reason>", not "does not
  exist"; at run time as the wallets directory."""

import errno
import os
import shutil

from framework.readme import doc_text, table_row
from framework.rpc import PathClient
from framework.test_framework import OrrindelTestCase, main
from framework.unprivileged import Unprivileged
from framework.util import tree_digest

DENIED = os.strerror(errno.EACCES)
VERIFY_FAILED = "Wallet file verification failed."
OWN_DIR = "the wallet's own directory"
WALLETS_DIR = "the wallets directory"
WALLETDIR_PARENT = "a -walletdir's parent"


class WalletDirsCannotEnterTest(OrrindelTestCase):
    maxDiff = None

    def setUp(self):
        super().setUp()
        self.skip_unless_wallet()

    def prepare(self, case):
        """A stopped node whose wallet "m" (loaded at start through settings.json) holds mined coins, and a backup of
        it; the node, the wallet directory, the directory the case makes unenterable, the wallet's balance and the
        backup."""
        runner = Unprivileged(self)
        node = self.add_node()
        if case == WALLETDIR_PARENT:
            parent = os.path.join(self.tmpdir, f"parent{node.index}")
            walletdir = os.path.realpath(os.path.join(parent, "wd"))
            os.makedirs(walletdir)
            runner.own(parent)
            node.extra_args.append(f"-walletdir={walletdir}")
            closed = parent
        else:
            walletdir = os.path.join(node.chain_dir, "wallets")
            closed = os.path.join(walletdir, "m") if case == OWN_DIR else walletdir
        runner.run(node)
        node.start()
        rpc = self.rpc_of(node)
        self.assertEqual(rpc.call("createwallet", "m", False, False, "", False, True, True)["name"], "m")
        wallet = PathClient(rpc, "/wallet/m")
        rpc.call("generatetoaddress", 101, wallet.call("getnewaddress"))
        balance = wallet.call("getbalances")["mine"]
        backup = os.path.join(node.datadir, "m.bak")
        self.assertIsNone(wallet.call("backupwallet", backup))
        rpc.close()
        self.assertEqual(node.stop(), 0)
        return node, walletdir, closed, balance, backup

    def texts(self, case, walletdir):
        """What a start prints, and what loadwallet, createwallet and restorewallet answer."""
        path = os.path.join(walletdir, "m")
        if case == OWN_DIR:
            reason = f"Failed to load database path '{path}': cannot open {os.path.join(path, 'wallet.dat')}: {DENIED}"
        else:
            reason = f"Failed to access database path '{path}': {DENIED}"
        start = f"Cannot open {walletdir}: {DENIED}" if case == WALLETDIR_PARENT else reason
        return f"Error: {start}\n", f"{VERIFY_FAILED} {reason}", reason

    def test_each_directory_at_start_and_at_run_time(self):
        # The wallet's page gives each answer, and the mending of the directory as the way out.
        page = doc_text("wallet-full-disk-and-scans.md")
        for cause, way_out in (("when the wallet's own directory cannot be entered", "`chown -R`"),
                               ("when the wallets directory (or a directory above `-walletdir`) cannot be searched",
                                "mend the directory's owner or mode"),
                               ("whose `-walletdir` lies under a directory it cannot search", "Mend the mode")):
            self.assertIn(way_out, table_row(page, "Command", cause)["What then"])
        for case in (OWN_DIR, WALLETS_DIR, WALLETDIR_PARENT):
            with self.subTest(case=case):
                node, walletdir, closed, balance, backup = self.prepare(case)
                start_text, load_text, restore_text = self.texts(case, walletdir)
                stored = tree_digest(walletdir)

                os.chmod(closed, 0)
                status, _, err = node.run_once(timeout=120)
                self.assertEqual((status, err), (1, start_text))
                self.assertNotIn("EXCEPTION", node.read_debug_log())
                os.chmod(closed, 0o700)
                self.assertEqual(tree_digest(walletdir), stored)

                # Mended, the start loads it; made unenterable again while the node runs, every call says why.
                since = len(node.read_debug_log())
                node.start()
                rpc = self.rpc_of(node, since=since)
                self.assertEqual(PathClient(rpc, "/wallet/m").call("getbalances")["mine"], balance)
                self.assertEqual(rpc.call("unloadwallet", "m"), {})
                stored = tree_digest(walletdir)
                os.chmod(closed, 0)
                for _ in range(2):
                    self.assert_rpc_error(-4, load_text, "loadwallet", "m", rpc=rpc)
                    self.assert_rpc_error(-4, load_text, "createwallet", "m", rpc=rpc)
                    self.assert_rpc_error(-4, restore_text, "restorewallet", "m", backup, rpc=rpc)
                    self.assert_rpc_error(-4, restore_text, "migratewallet", "m", rpc=rpc)
                self.assertEqual(rpc.call("listwallets"), [])
                os.chmod(closed, 0o700)
                self.assertEqual(tree_digest(walletdir), stored)
                self.assertEqual(rpc.call("loadwallet", "m")["name"], "m")
                self.assertEqual(PathClient(rpc, "/wallet/m").call("getbalances")["mine"], balance)
                self.assertNotIn("EXCEPTION", node.read_debug_log())
                rpc.close()
                self.assertEqual(node.stop(), 0)

    def test_a_backup_in_a_directory_that_cannot_be_searched(self):
        node, walletdir, _, balance, backup = self.prepare(OWN_DIR)
        closed = os.path.join(node.datadir, "closed")
        os.mkdir(closed, 0o700)
        hidden = os.path.join(closed, "m.bak")
        shutil.copy(backup, hidden)
        os.chmod(closed, 0)
        since = len(node.read_debug_log())
        node.start()
        rpc = self.rpc_of(node, since=since)
        before = tree_digest(walletdir)
        # Not taken for a missing backup, nor a raw exception: the reason, with nothing made for the wallet.
        self.assert_rpc_error(-4, f"Error: could not copy the backup into {os.path.join(walletdir, 'copy')}: {DENIED}",
                              "restorewallet", "copy", hidden, rpc=rpc)
        self.assertFalse(os.path.exists(os.path.join(walletdir, "copy")))
        self.assertEqual(tree_digest(walletdir), before)
        os.chmod(closed, 0o755)
        os.chmod(hidden, 0o644)
        self.assertEqual(rpc.call("restorewallet", "copy", hidden)["name"], "copy")
        self.assertEqual(PathClient(rpc, "/wallet/copy").call("getbalances")["mine"], balance)
        rpc.close()
        self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    main()
