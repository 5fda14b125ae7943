#!/usr/bin/env python3
"""Import rescans cut short, end to end: a "stop" sent while "importdescriptors" rescans makes the call answer that
the shutdown interrupted the scan, at which height, and the wallet scans the rest when it is next loaded, so that
after the restart it holds the same transactions and balance as the wallet it imported from; the same for a
"rescanblockchain" stopped or killed, while one that "abortrescan" stopped keeps what it found; an "abortrescan"
answered true after the import reserved the wallet but before its scan started (while the import derives a range
of 4,000 keys) ends that scan before its first block, from height 0 and from a later height, and the import answers
"Rescan aborted by user.". A stop during the catch-up of a load fails that load, and the next load goes on from
where the scan got."""

import re
import time

from framework.rpc import RPCError, node_rpc
from framework.test_framework import main
from framework.util import wait_until
from framework.wallet import MiniWallet
from framework.wallet_rpc import restore_requests
from wallet_rescan import BackgroundCall, WalletDirTestCase

# Blocks each paying the funded wallet: enough for the import's rescan to last seconds on the sanitizer build.
CHAIN_BLOCKS = 400
# The watch-only wallet's chain, long enough for its rescan to last seconds on a release build, and the first block
# of the rescans that a stop or a kill cuts short.
LONG_CHAIN_BLOCKS = 700
RESCAN_FROM = 164
INTERRUPTED = re.compile(r"Rescan interrupted by shutdown at height (\d+); the wallet scans the rest when it is next "
                         r"loaded")
ABORTED_BY_USER = (-1, "Rescan aborted by user.")
DERIVED_RANGE = [0, 3999]
# Seconds between the two halves of the chain of the abort test, far more than the import's rescan window (7200 s).
TIME_GAP = 100_000


class WalletRescanCutShortTest(WalletDirTestCase):
    def setUp(self):
        super().setUp()
        self.node.start(self.args)
        self.rpc = self.rpc_of(self.node)

    def cut_scan(self, scan, cut, wallet):
        """Ends the scan that the background call runs in the wallet by cut ("abortrescan", "stop" or "kill"); the
        call's reply: ("result", ...), ("error", (code, message)), or ("gone", ...) when the daemon answered nothing."""
        if cut == "abortrescan":
            self.assertIs(wallet.call("abortrescan"), True)
        elif cut == "stop":
            self.rpc.call("stop")
        else:
            self.node.kill()
        try:
            return ("result", scan.result())
        except RPCError as error:
            return ("error", (error.error["code"], error.error["message"]))
        except Exception as error:  # the killed daemon answers nothing
            return ("gone", repr(error))

    def watch_only_wallet(self, name):
        """A new watch-only wallet name that watches, from height 0, an address nobody holds a key of; its client,
        the address and the descriptor watched."""
        self.rpc.call("createwallet", name, True)
        client = self.wallet(name)
        address = MiniWallet(None).address
        watched = f"addr({address})"
        watched += "#" + self.rpc.call("getdescriptorinfo", watched)["checksum"]
        self.assertEqual(client.call("importdescriptors", [{"desc": watched, "timestamp": 0}]), [{"success": True}])
        return client, address, watched

    def funded_wallet(self):
        """A wallet "funded" that the coinbases of CHAIN_BLOCKS blocks paid; its client and what it holds."""
        self.rpc.call("createwallet", "funded")
        funded = self.wallet("funded")
        address = funded.call("getnewaddress")
        for _ in range(0, CHAIN_BLOCKS, 100):
            self.rpc.call("generatetoaddress", 100, address)
        expected = self.state(funded)
        self.assertEqual(len(expected["txids"]), CHAIN_BLOCKS)
        return funded, expected

    def test_a_stop_during_the_rescan_is_answered_and_the_next_load_scans_the_rest(self):
        funded, expected = self.funded_wallet()

        # A blank wallet takes every private descriptor of the funded one, from the first block on.
        self.rpc.call("createwallet", "copy", False, True)
        requests = restore_requests(funded, 0)
        imported = BackgroundCall(self, self.node, "/wallet/copy", "importdescriptors", requests)
        self.node.wait_for_log("Rescan started from block", since=imported.log_start)
        # Some way into the scan, which lasts seconds.
        time.sleep(0.2)
        self.assertIsNot(self.wallet("copy").call("getwalletinfo")["scanning"], False,
                         "the scan ended before the stop")
        self.rpc.call("stop")
        try:
            reply = ("result", imported.result())
        except RPCError as error:
            reply = ("error", error.error)
        self.node.stop()

        log_length = len(self.node.read_debug_log())
        self.node.start(self.args)
        self.rpc = self.rpc_of(self.node, since=log_length)
        for name in ("funded", "copy"):
            self.rpc.call("loadwallet", name)
        after_restart = self.state(self.wallet("copy"))

        summary = {"transactions": len(after_restart["txids"]), "balances": after_restart["balances"]}
        self.assertEqual(summary, {"transactions": CHAIN_BLOCKS, "balances": expected["balances"]})
        self.assertEqual(after_restart, expected)
        # The answer names the first height the scan did not reach; the log of the stopped scan says the same.
        self.assertEqual(reply[0], "error", reply)
        self.assertEqual(reply[1]["code"], -1, reply)
        match = INTERRUPTED.fullmatch(reply[1]["message"])
        self.assertIsNotNone(match, reply)
        height = int(match.group(1))
        self.assertTrue(0 <= height <= CHAIN_BLOCKS, height)
        self.assertIn(f"Rescan interrupted by shutdown request at block {height}.", self.node.read_debug_log())

    def test_a_rescanblockchain_cut_short_leaves_the_next_load_to_scan_the_rest_unless_aborted(self):
        """A wallet that lost the records of its 400 coinbases (removeprunedfunds) rescans the chain; a stop or a
        kill during the scan leaves the next load to scan what the scan had not reached, and an abortrescan ends
        that: the wallet keeps what the scan found up to the height its log names, and no more."""
        funded, expected = self.funded_wallet()
        heights = {entry["txid"]: entry["blockheight"] for entry in funded.call("listtransactions", "*", 100_000)}
        aborted_at = re.compile(r"Rescan aborted at block (\d+)\.")
        for cut in ("stop", "kill", "abortrescan"):
            with self.subTest(cut=cut):
                for txid in self.state(funded)["txids"]:
                    funded.call("removeprunedfunds", txid)
                self.assertEqual(self.state(funded)["txids"], [])
                scan = BackgroundCall(self, self.node, "/wallet/funded", "rescanblockchain")
                self.node.wait_for_log("Rescan started from block", since=scan.log_start)
                # Some way into the scan, which lasts seconds.
                time.sleep(0.2)
                self.assertIsNot(funded.call("getwalletinfo")["scanning"], False, "the scan ended before the cut")
                reply = self.cut_scan(scan, cut, funded)
                if cut != "abortrescan":
                    if cut == "stop":
                        self.assertEqual(self.node.stop(), 0)
                    since = len(self.node.read_debug_log())
                    self.node.start(self.args)
                    self.rpc = self.rpc_of(self.node, since=since)
                    self.rpc.call("loadwallet", "funded")
                    funded = self.wallet("funded")
                    after_restart = self.state(funded)
                    self.assertEqual(len(after_restart["txids"]), CHAIN_BLOCKS)
                    self.assertEqual(after_restart, expected)
                    if cut == "stop":
                        self.assertEqual(reply[0], "error", reply)
                        self.assertEqual(reply[1][0], -1, reply)
                        self.assertIsNotNone(INTERRUPTED.fullmatch(reply[1][1]), reply)
                    else:
                        self.assertEqual(reply[0], "gone", reply)
                else:
                    self.assertEqual(reply, ("error", (-1, "Rescan aborted.")))
                    found = aborted_at.search(self.node.read_debug_log()[scan.log_start:])
                    self.assertIsNotNone(found, "no abort in the log")
                    reached = int(found.group(1))
                    self.assertTrue(0 < reached < CHAIN_BLOCKS, reached)
                    kept = sorted(txid for txid, height in heights.items() if height < reached)
                    self.assertEqual(self.state(funded)["txids"], kept)
                    # Once the abort ended the hold, the next load scans nothing of what the scan left.
                    self.rpc.call("unloadwallet", "funded")
                    self.rpc.call("loadwallet", "funded")
                    self.assertEqual(self.state(funded)["txids"], kept)
                    funded.call("rescanblockchain", reached)
                    self.assertEqual(self.state(funded), expected)

    def test_a_rescanblockchain_stopped_or_killed_goes_on_from_where_it_got(self):
        """A watch-only wallet paid by every block of a chain of LONG_CHAIN_BLOCKS loses its records from RESCAN_FROM
        on and rescans from there; a stop or a kill some way into the scan: the next load scans from the
        last block the stopped scan reached (the height its answer names, less one), and after a kill from the last
        progress the scan saved (the block below its first one when it saved none). The wallet then holds every
        record again, and its balance is what scantxoutset finds. With the node's checks of its block index on."""
        self.node.stop()
        self.args.append("-checkblockindex=1")
        since = len(self.node.read_debug_log())
        self.node.start(self.args)
        self.rpc = self.rpc_of(self.node, since=since)
        watch, address, watched = self.watch_only_wallet("watch")
        self.rpc.call("generatetoaddress", LONG_CHAIN_BLOCKS, address)
        expected = self.state(watch)
        self.assertEqual(len(expected["txids"]), LONG_CHAIN_BLOCKS)
        found = self.rpc.call("scantxoutset", "start", [watched])["total_amount"]
        heights = {entry["txid"]: entry["blockheight"] for entry in watch.call("listtransactions", "*", 100_000)}
        saved = re.compile(r"Saving scan progress (\d+)\.")
        loaded_from = re.compile(r"\[watch\] Rescanning last \d+ blocks \(from block (\d+)\)")
        for cut in ("stop", "kill"):
            with self.subTest(cut=cut):
                # The records from RESCAN_FROM on are gone, as if their blocks had never been scanned: the scan
                # writes one for each block, and lasts.
                for txid, height in heights.items():
                    if height >= RESCAN_FROM:
                        watch.call("removeprunedfunds", txid)
                left = watch.call("getwalletinfo")["txcount"]
                self.assertEqual(left, RESCAN_FROM - 1)  # the blocks from 1 on pay it
                scan = BackgroundCall(self, self.node, "/wallet/watch", "rescanblockchain", RESCAN_FROM)
                # Some way into the scan, well before its end: it has found the records of 20 blocks again.
                wait_until(lambda: watch.call("getwalletinfo")["txcount"] >= left + 20 or not scan.thread.is_alive(),
                           timeout=120, interval=0.002, what="the scan under way")
                self.assertTrue(scan.thread.is_alive(), "the scan ended before the cut")
                reply = self.cut_scan(scan, cut, watch)
                cut_log = self.node.read_debug_log()[scan.log_start:]
                if cut == "stop":
                    self.assertEqual(self.node.stop(), 0)
                    self.assertEqual(reply[0], "error", reply)
                    match = INTERRUPTED.fullmatch(reply[1][1])
                    self.assertIsNotNone(match, reply)
                    reached = int(match.group(1)) - 1
                    self.assertGreater(reached, RESCAN_FROM)
                else:
                    self.assertEqual(reply[0], "gone", reply)
                    progress = saved.findall(cut_log)
                    reached = int(progress[-1]) if progress else RESCAN_FROM - 1
                since = len(self.node.read_debug_log())
                self.node.start(self.args)
                self.rpc = self.rpc_of(self.node, since=since)
                self.rpc.call("loadwallet", "watch")
                starts = loaded_from.findall(self.node.read_debug_log()[since:])
                self.assertEqual([int(height) for height in starts], [reached])
                watch = self.wallet("watch")
                self.assertEqual(self.state(watch), expected)
                balances = watch.call("getbalances")["mine"]
                self.assertEqual(round(float(balances["trusted"]) + float(balances["immature"]), 8),
                                 round(float(found), 8))

    def test_a_stop_during_a_loads_catch_up_is_answered_and_the_next_load_goes_on(self):
        """A watch-only wallet unloaded while LONG_CHAIN_BLOCKS blocks paid it catches up as it loads; a stop some
        way into that scan fails the load with its own answer, and the next load scans from the block the stopped
        scan reached, ending with every record."""
        _, address, _ = self.watch_only_wallet("late")
        self.rpc.call("unloadwallet", "late")
        self.rpc.call("generatetoaddress", LONG_CHAIN_BLOCKS, address)

        load = BackgroundCall(self, self.node, "/", "loadwallet", "late")
        self.node.wait_for_log("[late] Rescanning last", since=load.log_start)
        # Some way into the scan, which lasts seconds.
        time.sleep(0.2)
        self.rpc.call("stop")
        with self.assertRaises(RPCError) as ctx:
            load.result()
        self.assertEqual((ctx.exception.error["code"], ctx.exception.error["message"]),
                         (-4, "Wallet loading failed. Failed to rescan the wallet during initialization"))
        self.assertEqual(self.node.stop(), 0)
        stopped = re.search(r"Rescan interrupted by shutdown request at block (\d+)\.",
                            self.node.read_debug_log()[load.log_start:])
        self.assertIsNotNone(stopped, "the scan ended before the stop")
        reached = int(stopped.group(1)) - 1
        self.assertGreater(reached, 0)

        since = len(self.node.read_debug_log())
        self.node.start(self.args)
        self.rpc = self.rpc_of(self.node, since=since)
        self.assertEqual(self.rpc.call("loadwallet", "late"), {"name": "late"})
        starts = re.findall(r"\[late\] Rescanning last \d+ blocks \(from block (\d+)\)",
                            self.node.read_debug_log()[since:])
        self.assertEqual([int(height) for height in starts], [reached])
        self.assertEqual(self.wallet("late").call("getwalletinfo")["txcount"], LONG_CHAIN_BLOCKS)

    def test_an_abort_answered_before_the_scan_starts_ends_it_at_its_first_block(self):
        # Two halves of a chain far apart in time: a creation time in the second half starts the scan there.
        start_time = int(time.time())
        self.rpc.call("setmocktime", start_time)
        self.rpc.call("createwallet", "keys")
        keys = self.wallet("keys")
        self.rpc.call("generatetoaddress", 50, keys.call("getnewaddress", "", "bech32"))
        self.rpc.call("setmocktime", start_time + TIME_GAP)
        self.rpc.call("generatetoaddress", 50, keys.call("getnewaddress", "", "bech32"))
        second_half = next(height for height in range(101)
                           if self.rpc.call("getblockheader", self.rpc.call("getblockhash", height))["time"]
                           >= start_time + TIME_GAP - 7200)
        self.assertEqual(second_half, 51)
        ranged = next(d["desc"] for d in keys.call("listdescriptors", True)["descriptors"]
                      if d["active"] and not d["internal"] and d["desc"].startswith("wpkh("))

        self.rpc.call("createwallet", "importer", False, True)
        importer = self.wallet("importer")
        aborter = node_rpc(self.node)
        self.addCleanup(aborter.close)
        for timestamp, first_height in [(0, 0), (start_time + TIME_GAP, second_half)]:
            with self.subTest(first_height=first_height):
                imported = BackgroundCall(self, self.node, "/wallet/importer", "importdescriptors",
                                          [{"desc": ranged, "timestamp": timestamp, "range": DERIVED_RANGE}])
                # abortrescan answers true once the import holds the reservation; the derivation of the range
                # keeps its scan from starting for a while yet.
                wait_until(lambda: (aborter.call("abortrescan", path="/wallet/importer")
                                    or not imported.thread.is_alive()),
                           timeout=60, interval=0.005, what="an abort answered true")
                self.assertTrue(imported.thread.is_alive(), "the import ended before an abort was answered true")
                self.assertNotIn("Rescan started from block", self.node.read_debug_log()[imported.log_start:],
                                 "the abort was answered only after the scan had started")
                with self.assertRaises(RPCError) as ctx:
                    imported.result()
                self.assertEqual((ctx.exception.error["code"], ctx.exception.error["message"]), ABORTED_BY_USER)
                self.assertIn(f"Rescan aborted at block {first_height}.",
                              self.node.read_debug_log()[imported.log_start:])
                self.assertIs(importer.call("abortrescan"), False)

        # The keys stay imported, and the abort does not reach the next scan.
        self.assertEqual(importer.call("importdescriptors", [{"desc": ranged, "timestamp": 0,
                                                              "range": DERIVED_RANGE}]),
                         [{"success": True}])
        self.assertEqual(self.state(importer), self.state(keys))


if __name__ == "__main__":
    main()
