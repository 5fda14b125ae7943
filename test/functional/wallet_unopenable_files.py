#!/usr/bin/env python3
"""A wallet's files that the node cannot open (mode 000, under a node run without the rights that bypass file
modes), named as such with the system's reason, never as damage or an unrecognized format, and left as they were:

- loadwallet of a wallet whose file is of mode 000 answers -4 "... cannot open <file>: <reason>", and so does a
  start that loads it (exit status 1); with the mode mended, the wallet loads and holds what it held.
- backupwallet to a destination in a directory of mode 000 answers -4 "Error: Wallet backup failed! <destination>:
  <reason>"; refusals that are no failure of the system (the loaded wallet's own file, a directory) keep the bare
  text; with the mode mended, the backup is made and restores.
- rescanblockchain over a block file of mode 000 (made so while the node runs) keeps its text followed by "cannot
  open <file>: <reason>", and so does the load that meets the file again: no block is called damaged, no -reindex is
  named; with the mode mended, the wallet loads and scans it."""

import errno
import os

from framework.rpc import PathClient
from framework.test_framework import OrrindelTestCase, main
from framework.unprivileged import Unprivileged
from framework.util import file_bytes, wait_until

DENIED = os.strerror(errno.EACCES)
CORRUPTED = "Rescan failed. Potentially corrupted data files."
LOAD_FAILED = "Wallet loading failed. Failed to rescan the wallet during initialization"
BACKUP_FAILED = "Error: Wallet backup failed!"


class WalletUnopenableFilesTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.skip_unless_wallet()

    def unprivileged_node(self, extra_args=()):
        """A node with wallet "w" that its mined blocks pay, run without the rights that bypass file modes; the
        node, its client, the wallet's client and how to hand a path over to the node's user."""
        node = self.add_node(list(extra_args))
        run = Unprivileged(self)
        run.run(node)
        node.start()
        rpc = self.rpc_of(node)
        rpc.call("createwallet", "w")
        wallet = PathClient(rpc, "/wallet/w")
        return node, rpc, wallet, run

    def held(self, wallet):
        return wallet.call("getbalances"), wallet.call("listtransactions", "*", 1000)

    def test_loadwallet_names_a_wallet_file_it_cannot_open(self):
        node, rpc, wallet, _ = self.unprivileged_node()
        rpc.call("generatetoaddress", 3, wallet.call("getnewaddress"))
        held = self.held(wallet)
        self.assertEqual(rpc.call("unloadwallet", "w"), {})
        wallet_dir = os.path.join(node.chain_dir, "wallets", "w")
        wallet_file = os.path.join(wallet_dir, "wallet.dat")
        stored = file_bytes(wallet_file)
        os.chmod(wallet_file, 0)
        text = f"Failed to load database path '{wallet_dir}': cannot open {wallet_file}: {DENIED}"
        for _ in range(2):
            self.assert_rpc_error(-4, f"Wallet file verification failed. {text}", "loadwallet", "w", rpc=rpc)
        self.assertEqual(rpc.call("listwallets"), [])
        rpc.close()
        self.assertEqual(node.stop(), 0)
        status, _, err = node.run_once(["-wallet=w"], timeout=120)
        self.assertEqual((status, err), (1, f"Error: {text}\n"))
        self.assertEqual(file_bytes(wallet_file), stored)

        os.chmod(wallet_file, 0o600)
        since = len(node.read_debug_log())
        node.start(["-wallet=w"])
        rpc = self.rpc_of(node, since=since)
        self.assertEqual(self.held(PathClient(rpc, "/wallet/w")), held)
        rpc.close()
        self.assertEqual(node.stop(), 0)

    def test_backupwallet_names_a_destination_it_cannot_open(self):
        node, rpc, wallet, run = self.unprivileged_node()
        rpc.call("generatetoaddress", 3, wallet.call("getnewaddress"))
        held = self.held(wallet)
        closed = os.path.join(node.datadir, "closed")
        os.mkdir(closed)
        run.own(closed)
        os.chmod(closed, 0)
        destination = os.path.join(closed, "w.bak")
        for _ in range(2):
            self.assert_rpc_error(-4, f"{BACKUP_FAILED} {destination}: {DENIED}", "backupwallet", destination,
                                  rpc=wallet)
        # Refusals, not failures of the system, say no more.
        wallet_file = os.path.join(node.chain_dir, "wallets", "w", "wallet.dat")
        for refused in (wallet_file, node.datadir):
            with self.subTest(destination=refused):
                self.assert_rpc_error(-4, BACKUP_FAILED, "backupwallet", refused, rpc=wallet)

        os.chmod(closed, 0o700)
        self.assertEqual(os.listdir(closed), [])
        self.assertIsNone(wallet.call("backupwallet", destination))
        self.assertEqual(rpc.call("restorewallet", "copy", destination), {"name": "copy"})
        copy = PathClient(rpc, "/wallet/copy")
        wait_until(lambda: copy.call("getwalletinfo")["lastprocessedblock"]["height"] == 3, what="the copy's scan")
        self.assertEqual(self.held(copy), held)
        rpc.close()
        self.assertEqual(node.stop(), 0)

    def test_a_scan_over_a_block_file_it_cannot_open_names_the_file(self):
        # Small block files: the first holds the first blocks that pay the wallet, the next one the rest.
        node, rpc, wallet, _ = self.unprivileged_node(["-fastprune"])
        rpc.call("generatetoaddress", 305, wallet.call("getnewaddress"))
        held = self.held(wallet)
        blocks = os.path.join(node.chain_dir, "blocks")
        self.assertIn("blk00001.dat", os.listdir(blocks))
        first_file = os.path.join(blocks, "blk00000.dat")
        stored = file_bytes(first_file)
        os.chmod(first_file, 0)
        reason = f"cannot open {first_file}: {DENIED} ({errno.EACCES})"
        self.assert_rpc_error(-1, f"{CORRUPTED}: {reason}", "rescanblockchain", 0, rpc=wallet)
        self.assertEqual(rpc.call("unloadwallet", "w"), {})
        for _ in range(2):
            self.assert_rpc_error(-4, f"{LOAD_FAILED}: {reason}", "loadwallet", "w", rpc=rpc)
        self.assertNotIn("-reindex", node.read_debug_log())
        self.assertEqual(rpc.call("getblockcount"), 305)

        os.chmod(first_file, 0o600)
        self.assertEqual(file_bytes(first_file), stored)
        self.assertEqual(rpc.call("loadwallet", "w"), {"name": "w"})
        self.assertEqual(wallet.call("rescanblockchain", 0), {"start_height": 0, "stop_height": 305})
        self.assertEqual(self.held(wallet), held)
        rpc.close()
        self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    main()
