#!/usr/bin/env python3
"""Imports killed (kill -9) while they rescan: a blank wallet importing the descriptors of a funded one from the
first block on ("importdescriptors"), and a wallet without private keys watching the funded wallet's address from
the first block on ("importaddress"). After the restart, the load scans what the import's scan had not reached: the
wallet holds every transaction and the balance of the wallet it imported from, and still does after a second,
clean restart; its trusted balance equals the sum of listunspent's safe coins."""

import os
import signal

from framework.rpc import PathClient
from framework.test_framework import OrrindelTestCase, main
from framework.util import wait_until
from framework.wallet_rpc import restore_requests, trusted_and_safe
from wallet_rescan import PAUSE, BackgroundCall

# Blocks each paying the funded wallet's one address.
CHAIN_BLOCKS = 400


class WalletImportKilledTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.skip_unless_wallet()
        self.walletdir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(self.walletdir, mode=0o700)
        self.args = [f"-walletdir={self.walletdir}"]
        self.node = self.add_node()
        # The import's scan holds before block 1 until the kill, however fast the machine; the restarts scan freely.
        self.node.start(self.args + [PAUSE])
        self.rpc = self.rpc_of(self.node)

    def wallet(self, name):
        return PathClient(self.rpc, f"/wallet/{name}")

    def restart(self, sig, wallets):
        self.rpc.close()
        self.node.stop(sig=sig)
        since = len(self.node.read_debug_log())
        self.node.start(self.args)
        self.rpc = self.rpc_of(self.node, since=since)
        for name in wallets:
            self.rpc.call("loadwallet", name)

    def state(self, name):
        """A wallet's transactions (watched ones included) and balances."""
        client = self.wallet(name)
        txids = sorted({entry["txid"] for entry in client.call("listtransactions", "*", 100_000, 0, True)})
        balances = client.call("getbalances")
        return {"txids": txids, "balances": balances["mine"]}

    def assert_balanced(self):
        for name in self.rpc.call("listwallets"):
            client = self.wallet(name)
            trusted, safe = trusted_and_safe(client)
            self.assertEqual(trusted, safe, name)

    def funded(self):
        """The funded wallet's state and its one address, on a chain of CHAIN_BLOCKS blocks paying it."""
        self.rpc.call("createwallet", "funded")
        address = self.wallet("funded").call("getnewaddress")
        for _ in range(0, CHAIN_BLOCKS, 100):
            self.rpc.call("generatetoaddress", 100, address)
        expected = self.state("funded")
        self.assertEqual(len(expected["txids"]), CHAIN_BLOCKS)
        return expected, address

    def kill_during_scan(self, name, method, *params):
        """Sends the import and kills the node while its scan is held before block 1."""
        offset = self.node.debug_log_size()
        call = BackgroundCall(self, self.node, f"/wallet/{name}", method, *params)
        self.node.wait_for_log_after(offset, f"[{name}] Test: the scan pauses before block 1 until the node stops or "
                                             "the process is killed")
        self.assertIsNot(self.wallet(name).call("getwalletinfo")["scanning"], False, "the scan ended before the kill")
        self.restart(signal.SIGKILL, ["funded", name])
        with self.assertRaises(Exception):
            call.result()

    def caught_up(self, name):
        """The node may replay its chain from the block files after a kill; the wallet follows it to the end."""
        def at_tip():
            best = self.rpc.call("getblockchaininfo")
            at = self.wallet(name).call("getwalletinfo")["lastprocessedblock"]
            return best["blocks"] == CHAIN_BLOCKS and at["hash"] == best["bestblockhash"]
        wait_until(at_tip, timeout=90, what="the wallet at the node's tip")

    def assert_whole_after_restarts(self, name, expected):
        # The load after the kill scanned the rest; a clean restart keeps it all.
        for restart in ("after the kill", "after a clean restart"):
            self.caught_up(name)
            with self.subTest(restart=restart):
                after = self.state(name)
                self.assertEqual(len(after["txids"]), CHAIN_BLOCKS)
                self.assertEqual(after, expected)
                self.assert_balanced()
            if restart == "after the kill":
                self.restart(signal.SIGTERM, ["funded", name])

    def test_a_kill_during_the_rescan_of_importdescriptors(self):
        expected, _ = self.funded()
        self.rpc.call("createwallet", "copy", False, True)
        requests = restore_requests(self.wallet("funded"), 0)
        self.kill_during_scan("copy", "importdescriptors", requests)
        self.assert_whole_after_restarts("copy", expected)

    def test_a_kill_during_the_rescan_of_importaddress(self):
        expected, address = self.funded()
        self.rpc.call("createwallet", "watch", True, True)
        self.kill_during_scan("watch", "importaddress", address, "funds")
        self.assert_whole_after_restarts("watch", expected)


if __name__ == "__main__":
    main()
