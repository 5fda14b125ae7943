#!/usr/bin/env python3
"""Imports and rescans whose scan cannot write (-walletdir on a small tmpfs of the test's own; the test skips unless
it may mount one): a blank wallet importing the six descriptors of a wallet that 300 coinbases paid, a wallet without
private keys watching one of its addresses, and a rescanblockchain of a wallet that imported the descriptors without
a scan, each with a little space left in the wallet directory. The scan stops at the first block it cannot record:
importdescriptors answers its reply array with each request failed with the stop's height, the other two answer
-4 with the same text (rescanblockchain's naming no descriptor), the wallet stays loaded holding every block below
that height and none after it, and the daemon keeps serving. Once space is freed, the next load (after
unloadwallet, or after a restart) scans the rest: every wallet then holds what the wallet it copies holds, and its
trusted balance is the sum of its safe coins."""

import os
import re
import time

from framework.rpc import PathClient
from framework.small_fs import SmallFilesystem, fill_wallet_fs
from framework.test_framework import main
from framework.wallet import MiniWallet
from framework.wallet_rpc import FALLBACK_FEE, WalletRpcTestCase

STOPPED = ("Rescan stopped at block {}: the wallet file could not be written (is the disk full?). The descriptor is "
           "imported; once there is room, the wallet scans the rest of the chain at its next load.")
# rescanblockchain imports nothing.
RESCAN_STOPPED = ("Rescan stopped at block {}: the wallet file could not be written (is the disk full?). Once there is "
                  "room, the wallet scans the rest of the chain at its next load.")

# Bytes left free in the wallet directory for each scan: enough to store the imported descriptors, too little for
# the records the scan finds (each payment about 8 KiB). Then how the wallet gets room and is loaded again.
CASES = [
    ("importdescriptors", 1 << 20, "reload"),
    ("importdescriptors", 2 << 20, "restart"),
    ("importaddress", 512 << 10, "restart"),
    ("rescanblockchain", 1 << 20, "reload"),
]


class WalletFullDiskImportTest(WalletRpcTestCase):
    def wallet(self, name):
        return PathClient(self.rpc, f"/wallet/{name}")

    def history(self, name):
        """The wallet's transactions by block height, and its balances; its trusted balance is the sum of its safe
        coins."""
        client = self.wallet(name)
        heights = sorted((entry["blockheight"], entry["txid"])
                         for entry in client.call("listtransactions", "*", 100_000, 0, True))
        balances, _ = self.assert_trusted_is_safe_coins(client)
        return {"heights": heights, "balances": balances}

    def restart(self, wallets):
        self.rpc.close()
        self.assertEqual(self.node.stop(), 0)
        since = len(self.node.read_debug_log())
        self.node.start(self.args)
        self.rpc = self.rpc_of(self.node, since=since)
        for name in wallets:
            self.rpc.call("loadwallet", name)

    def payments(self):
        """The source wallet paid 300 times, 150 of them to one address, in blocks more than two hours older than
        the tip; the source's descriptors as import requests, and that address."""
        self.rpc.call("createwallet", "funder")
        funder = self.wallet("funder")
        self.rpc.call("createwallet", "source")
        source = self.wallet("source")
        self.rpc.call("setmocktime", int(time.time()) - 3 * 3600)
        self.rpc.call("generatetoaddress", 110, funder.call("getnewaddress"))
        watched = source.call("getnewaddress")
        address = watched
        for i in range(300):
            if i >= 150 and i % 15 == 0:
                address = source.call("getnewaddress")
            funder.call("sendtoaddress", address, 0.2)
            if i % 20 == 19:
                self.rpc.call("generatetoaddress", 1, funder.call("getnewaddress"))
        # Blocks of the present on top: an import timestamped "now" scans only these.
        self.rpc.call("setmocktime", 0)
        self.rpc.call("generatetoaddress", 11, funder.call("getnewaddress"))
        descriptors = source.call("listdescriptors", True)["descriptors"]
        self.assertEqual(len(descriptors), 6)
        requests = [{"desc": d["desc"], "timestamp": 0, "active": d["active"], "internal": d["internal"],
                     "range": d["range"], "next_index": d["next"]} for d in descriptors]
        return requests, watched

    def test_scans_that_cannot_write(self):
        with SmallFilesystem(os.path.join(self.tmpdir, "wallets"), size_mb=64) as fs:
            self.args = [f"-walletdir={fs.path}", FALLBACK_FEE]
            self.node = self.add_node()
            self.node.start(self.args)
            self.rpc = self.rpc_of(self.node)
            requests, watched = self.payments()
            # What each wallet must hold in the end: the source's history, or that of the watched address alone.
            self.rpc.call("createwallet", "watching", True)
            self.wallet("watching").call("importaddress", watched)
            expected = {"descriptors": self.history("source"), "address": self.history("watching")}
            self.assertEqual(len(expected["descriptors"]["heights"]), 300)
            self.assertEqual(len(expected["address"]["heights"]), 150)
            kinds = {"source": "descriptors", "watching": "address"}

            for method, leave, recovery in CASES:
                name = f"{method}_{leave}"
                case = (method, leave)
                if method == "importaddress":
                    self.rpc.call("createwallet", name, True)
                else:
                    self.rpc.call("createwallet", name, False, True)
                client = self.wallet(name)
                if method == "rescanblockchain":
                    now = [dict(request, timestamp="now") for request in requests]
                    self.assertTrue(all(r["success"] for r in client.call("importdescriptors", now)), case)
                    self.assertEqual(client.call("getwalletinfo")["txcount"], 0, case)

                fill_wallet_fs(fs, leave_bytes=leave)
                if method == "importdescriptors":
                    reply = client.call("importdescriptors", requests)
                    error = reply[0].get("error", {})
                    self.assertEqual(reply, [{"success": False, "error": error}] * len(requests), case)
                    error = (error["code"], error["message"])
                else:
                    params = (watched, "", True) if method == "importaddress" else ()
                    error = self.rpc_error(client, method, *params)
                print(f"{case}: {error}")
                self.assertEqual(error[0], -4, case)
                found = re.match(r"Rescan stopped at block (\d+):", error[1])
                self.assertIsNotNone(found, case)
                stop = int(found.group(1))
                self.assertEqual(error[1], (RESCAN_STOPPED if method == "rescanblockchain" else STOPPED).format(stop),
                                 case)
                # The wallet stays loaded with every block below the stop, part of the stop's block at most, and
                # nothing after it.
                self.assertIn(name, self.rpc.call("listwallets"), case)
                kind = "address" if method == "importaddress" else "descriptors"
                kinds[name] = kind
                held = self.history(name)["heights"]
                self.assertEqual([entry for entry in held if entry[0] < stop],
                                 [entry for entry in expected[kind]["heights"] if entry[0] < stop], case)
                self.assertLess(len(held), len(expected[kind]["heights"]), case)
                self.assertTrue(all(height <= stop for height, _ in held), case)
                self.assertIsInstance(self.rpc.call("uptime"), int)

                fs.release()
                # A block after the stop does not count the missing ones as scanned.
                self.rpc.call("generatetoaddress", 1, MiniWallet(None).address)
                if recovery == "reload":
                    self.rpc.call("unloadwallet", name)
                    self.rpc.call("loadwallet", name)
                else:
                    self.restart(["funder", *kinds])
                self.assertEqual(self.history(name), expected[kind], case)

            # A clean restart keeps every wallet whole.
            self.restart(["funder", *kinds])
            for name, kind in kinds.items():
                self.assertEqual(self.history(name), expected[kind], name)
            self.history("funder")
            self.rpc.close()
            self.assertEqual(self.node.stop(), 0)


if __name__ == "__main__":
    main()
