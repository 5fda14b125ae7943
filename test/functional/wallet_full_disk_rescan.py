#!/usr/bin/env python3
"""rescanblockchain with little or no room in the wallet directory (-walletdir on a small tmpfs of the test's own,
its journals truncated; the test skips unless it may mount one): a wallet that 300 payments reached lost their
records to removeprunedfunds, and rescanblockchain is asked to find them again with 0 to 64 KiB free. Whatever it
answers, its promise is kept: a success holds all 300 at once; "nothing was scanned" leaves the wallet as it was,
also after a reload and a restart with room; a stop at a block holds what lies below it and, once there is room,
after an unload and load and again after a restart, all 300 and their 60.0. No other answer is given, and the daemon
keeps serving."""

import os
import re

from framework.rpc import PathClient, RPCError
from framework.small_fs import SmallFilesystem, fill_wallet_fs
from framework.test_framework import main
from framework.wallet import MiniWallet
from framework.wallet_rpc import FALLBACK_FEE, WalletRpcTestCase

NOTHING_SCANNED = (-4, "Error: the wallet file could not be written (is the disk full?); nothing was scanned.")
STOPPED = re.compile(r"Rescan stopped at block (\d+): the wallet file could not be written \(is the disk full\?\)\. "
                     r"Once there is room, the wallet scans the rest of the chain at its next load\.")
PAYMENTS = 300
# Bytes left free in the wallet directory: from none to room for the whole scan.
LEVELS = [0, 2 << 10, 4 << 10, 8 << 10, 12 << 10, 16 << 10, 24 << 10, 32 << 10, 48 << 10, 64 << 10]


class WalletFullDiskRescanTest(WalletRpcTestCase):
    def history(self):
        """The wallet's transactions by block height and its balances; its trusted balance is the sum of its safe
        coins."""
        heights = sorted((entry["blockheight"], entry["txid"])
                         for entry in self.w.call("listtransactions", "*", 100_000, 0, True))
        balances, _ = self.assert_trusted_is_safe_coins(self.w)
        return {"heights": heights, "balances": balances}

    def restart(self):
        self.rpc.close()
        self.assertEqual(self.node.stop(), 0)
        since = len(self.node.read_debug_log())
        self.node.start(self.args)
        self.rpc = self.rpc_of(self.node, since=since)
        self.rpc.call("loadwallet", "w")
        self.w = PathClient(self.rpc, "/wallet/w")

    def reload(self):
        self.rpc.call("unloadwallet", "w")
        self.rpc.call("loadwallet", "w")

    def pay_the_wallet(self):
        """300 payments of 0.2 to the wallet, 20 in each block; the funder is unloaded afterwards, so that only the
        wallet under test writes to the small filesystem."""
        self.rpc.call("createwallet", "funder")
        funder = PathClient(self.rpc, "/wallet/funder")
        self.rpc.call("generatetoaddress", 110, funder.call("getnewaddress"))
        self.rpc.call("createwallet", "w")
        self.w = PathClient(self.rpc, "/wallet/w")
        address = self.w.call("getnewaddress")
        for i in range(PAYMENTS):
            if i % 30 == 0:
                address = self.w.call("getnewaddress")
            funder.call("sendtoaddress", address, 0.2)
            if i % 20 == 19:
                self.rpc.call("generatetoaddress", 1, MiniWallet(None).address)
        self.rpc.call("generatetoaddress", 1, MiniWallet(None).address)
        self.rpc.call("unloadwallet", "funder")

    def answer(self):
        try:
            return ("result", self.w.call("rescanblockchain"))
        except RPCError as error:
            self.assertIsInstance(error.error, dict, error)
            return ("error", (error.error["code"], error.error["message"]))

    def test_each_answer_keeps_its_promise(self):
        with SmallFilesystem(os.path.join(self.tmpdir, "wallets"), size_mb=64) as fs:
            self.args = [f"-walletdir={fs.path}", FALLBACK_FEE]
            self.node = self.add_node()
            self.node.start(self.args)
            self.rpc = self.rpc_of(self.node)
            self.pay_the_wallet()
            whole = self.history()
            self.assertEqual(len(whole["heights"]), PAYMENTS)
            self.assertEqual(float(whole["balances"]["trusted"]), 60.0)
            txids = [txid for _, txid in whole["heights"]]

            seen = set()
            for leave in LEVELS:
                if len(self.history()["heights"]) != PAYMENTS:
                    self.w.call("rescanblockchain")
                self.assertEqual(self.history(), whole, leave)
                for txid in txids:
                    self.w.call("removeprunedfunds", txid)
                lost = self.history()
                self.assertEqual((lost["heights"], float(lost["balances"]["trusted"])), ([], 0.0), leave)

                fill_wallet_fs(fs, leave_bytes=leave)
                kind, answer = self.answer()
                print(f"{leave} bytes free: {kind} {answer}")
                stopped = STOPPED.fullmatch(answer[1]) if kind == "error" else None
                self.assertTrue(kind == "result" or answer == NOTHING_SCANNED or (answer[0] == -4 and stopped),
                                (leave, answer))
                self.assertIn("w", self.rpc.call("listwallets"), leave)
                held = self.history()
                if kind == "result":
                    seen.add("success")
                    self.assertEqual(answer["start_height"], 0, leave)
                    self.assertEqual(held, whole, leave)
                elif answer == NOTHING_SCANNED:
                    seen.add("nothing scanned")
                    self.assertEqual(held, lost, leave)
                else:
                    seen.add("stopped")
                    stop = int(stopped.group(1))
                    # Every block below the stop, part of the stop's block at most, nothing after it.
                    self.assertEqual([entry for entry in held["heights"] if entry[0] < stop],
                                     [entry for entry in whole["heights"] if entry[0] < stop], leave)
                    self.assertTrue(all(height <= stop for height, _ in held["heights"]), leave)
                self.assertIsInstance(self.rpc.call("uptime"), int)

                fs.release()
                # A block after the answer does not count the blocks not scanned as scanned.
                self.rpc.call("generatetoaddress", 1, MiniWallet(None).address)
                promised = lost if answer == NOTHING_SCANNED else whole
                self.reload()
                self.assertEqual(self.history(), promised, (leave, "reload"))
                self.restart()
                self.assertEqual(self.history(), promised, (leave, "restart"))

            # The levels reach every answer: the hold not stored, the scan stopped, and the scan done.
            self.assertEqual(seen, {"success", "nothing scanned", "stopped"})
            self.rpc.close()
            self.assertEqual(self.node.stop(), 0)


if __name__ == "__main__":
    main()
