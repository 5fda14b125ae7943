#!/usr/bin/env python3
"""Rescanning the chain for a wallet end to end, every reply checked against its documented shape (-rpcdoccheck=1):
"rescanblockchain" finds a transaction the wallet had forgotten only when its block is in the range, refuses bad
heights and a pruned range with their exact texts, and "abortrescan" stops long scans from a second connection: the
scan of "rescanblockchain" and those of "importdescriptors" and of "importprivkey" (a legacy wallet fixture), whose
imports stay. While a rescan holds an unlocked wallet, a relock that falls due neither stalls other requests nor
locks the wallet mid-scan; the wallet is locked once the scan is over. The long scans are held before their first
block by the node's test pause, so that what they are asked mid-scan does not race their end on a fast machine or
their start on a slow one."""

import os
import threading
import time

from framework.legacy_wallet import LegacyWalletFile, SEED_SECRET
from framework.rpc import PathClient, RPCError, node_rpc
from framework.test_framework import OrrindelTestCase, main
from framework.util import wait_until
from framework.wallet import with_descriptor_checksum

BUSY = (-4, "Wallet is currently rescanning. Abort existing rescan or wait.")
LOCK_REFUSED = (-4, "Error: the wallet is currently being used to rescan the blockchain for related transactions. "
                    "Please call `abortrescan` before locking the wallet.")
UNLOCK_NEEDED = (-13, "Error: Please enter the wallet passphrase with walletpassphrase first.")
ABORTED_BY_USER = (-1, "Rescan aborted by user.")
PRUNED = (-1, "Can't rescan beyond pruned data. Use RPC call getblockchaininfo to determine your pruned height.")
PASSPHRASE = "lantern-quarry-5820"
# The key of the legacy fixture's other_wif(): every block of the chain pays it, so that an import's scan has work.
IMPORTED_SECRET = SEED_SECRET + 1
CHAIN_BLOCKS = 200
# A scan from the genesis block waits before block 1 until it is aborted or the node stops.
PAUSE = "-test=pause_rescan"
PAUSED_AT_1 = "Test: the scan pauses before block 1 until the node stops or the process is killed"
# Seconds a request may take while a scan runs. The scan is held until it is aborted, so a request held up until
# the scan ends would never be answered in time: the bound needs no tightness, only to outlast a loaded machine.
PROMPT = 30.0


class BackgroundCall:
    """One RPC call on a connection of its own, run on a thread; result() waits for it and returns its reply or
    raises its error."""

    def __init__(self, test, node, path, method, *params):
        self.log_start = len(node.read_debug_log())
        self.rpc = node_rpc(node)
        test.addCleanup(self.rpc.close)
        self.outcome = None
        self.thread = threading.Thread(target=self._run, args=(path, method, params), daemon=True)
        self.thread.start()

    def _run(self, path, method, params):
        try:
            self.outcome = ("result", self.rpc.call(method, *params, path=path))
        except Exception as error:  # handed to the test's thread
            self.outcome = ("error", error)

    def result(self, timeout=120):
        self.thread.join(timeout)
        if self.thread.is_alive():
            raise AssertionError("the background call did not end")
        kind, value = self.outcome
        if kind == "error":
            raise value
        return value


class WalletDirTestCase(OrrindelTestCase):
    """For the tests of scans cut short: a node, added but not started, whose wallets live in a directory of the
    test's own (self.args names it) and which checks every reply against its documented shape."""

    def setUp(self):
        super().setUp()
        self.skip_unless_wallet()
        self.walletdir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(self.walletdir, mode=0o700)
        self.args = [f"-walletdir={self.walletdir}", "-rpcdoccheck=1"]
        self.node = self.add_node()

    def wallet(self, name):
        return PathClient(self.rpc, f"/wallet/{name}")

    def state(self, client):
        """What a wallet holds: its transactions and its balances."""
        txids = sorted({entry["txid"] for entry in client.call("listtransactions", "*", 100_000)})
        return {"txids": txids, "balances": client.call("getbalances")["mine"]}


class WalletRescanTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.skip_unless_wallet()

    def start(self, extra_args=()):
        self.walletdir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(self.walletdir, mode=0o700, exist_ok=True)
        self.node = self.add_node()
        self.run_node(extra_args)

    def restart(self, extra_args=()):
        self.node.stop()
        self.run_node(extra_args)

    def run_node(self, extra_args):
        since = len(self.node.read_debug_log())
        self.node.start([f"-walletdir={self.walletdir}", "-rpcdoccheck=1", *extra_args])
        self.rpc = self.rpc_of(self.node, since=since)

    def wallet(self, name):
        return PathClient(self.rpc, f"/wallet/{name}")

    def assert_background_error(self, expected, call):
        with self.assertRaises(RPCError) as ctx:
            call.result()
        self.assertEqual((ctx.exception.error["code"], ctx.exception.error["message"]), expected)

    def wait_until_scanning(self, client, call):
        """Until the call's scan is held before block 1: an abort sent before the scan starts would be cleared by
        that start."""
        self.node.wait_for_log(PAUSED_AT_1, since=call.log_start)
        self.assertIsNot(client.call("getwalletinfo")["scanning"], False)

    def abort(self, client, call):
        """abortrescan of the running scan: true once, false the second time; the scan then stops."""
        self.assertIs(client.call("abortrescan"), True)
        self.assertIs(client.call("abortrescan"), False)
        call.thread.join(60)
        self.assertFalse(call.thread.is_alive())
        self.assertIs(client.call("getwalletinfo")["scanning"], False)

    def test_rescanblockchain_finds_a_forgotten_transaction_in_its_range(self):
        self.start()
        self.rpc.call("createwallet", "a")
        a = self.wallet("a")
        miner = a.call("getnewaddress")
        self.rpc.call("generatetoaddress", 101, miner)
        self.rpc.call("createwallet", "b")
        b = self.wallet("b")
        txid = a.call("sendtoaddress", b.call("getnewaddress"), 2)
        self.rpc.call("generatetoaddress", 1, miner)
        self.rpc.call("generatetoaddress", 3, miner)
        paid_height, tip = 102, 105
        # Waits until b has seen every block: a removal racing the block's arrival would be undone by it.
        self.assertEqual(b.call("gettransaction", txid)["blockheight"], paid_height)

        # Nothing to abort: false, and the next scan runs to its end.
        self.assertIs(b.call("abortrescan"), False)

        # Forgotten, the payment comes back only from a range holding its block.
        self.assertIsNone(b.call("removeprunedfunds", txid))
        for start, stop, balance in [(0, paid_height - 1, 0), (paid_height + 1, tip, 0),
                                     (paid_height, paid_height, 2)]:
            with self.subTest(start=start, stop=stop):
                self.assertEqual(b.call("rescanblockchain", start, stop),
                                 {"start_height": start, "stop_height": stop})
                self.assertEqual(b.call("getbalance"), balance)
        self.assertIsNone(b.call("removeprunedfunds", txid))
        self.assertEqual(b.call("rescanblockchain"), {"start_height": 0, "stop_height": tip})
        self.assertEqual(b.call("gettransaction", txid)["blockheight"], paid_height)
        self.assertEqual(b.call("rescanblockchain", tip), {"start_height": tip, "stop_height": tip})
        self.assertEqual(b.call("rescanblockchain", None, None), {"start_height": 0, "stop_height": tip})

        for params, message in [((tip + 1,), "Invalid start_height"), ((-1,), "Invalid start_height"),
                                ((0, tip + 1), "Invalid stop_height"), ((0, -1), "Invalid stop_height"),
                                ((3, 2), "stop_height must be greater than start_height")]:
            with self.subTest(params=params):
                self.assert_rpc_error(-8, message, "rescanblockchain", *params, rpc=b)
        # A height beyond 32 bits is no height at all.
        with self.assertRaises(RPCError):
            b.call("rescanblockchain", 2**31)

        # An encrypted wallet scans only while unlocked.
        self.assertTrue(b.call("encryptwallet", PASSPHRASE).startswith("wallet encrypted"))
        self.assert_rpc_error(*UNLOCK_NEEDED, "rescanblockchain", rpc=b)
        self.assertIsNone(b.call("walletpassphrase", PASSPHRASE, 60))
        self.assertEqual(b.call("rescanblockchain", paid_height), {"start_height": paid_height, "stop_height": tip})

    def test_a_pruned_range_is_refused(self):
        self.start(["-prune=1", "-fastprune"])
        self.rpc.call("createwallet", "a")
        a = self.wallet("a")
        address = a.call("getnewaddress")
        while self.rpc.call("getblockcount") < 700:
            self.rpc.call("generatetoaddress", 100, address)
        self.assertGreater(self.rpc.call("pruneblockchain", 400), 1)
        prune_height = self.rpc.call("getblockchaininfo")["pruneheight"]
        self.assert_rpc_error(*PRUNED, "rescanblockchain", rpc=a)
        self.assert_rpc_error(*PRUNED, "rescanblockchain", prune_height - 1, prune_height + 10, rpc=a)
        # Above the pruned blocks the data is all there.
        self.assertEqual(a.call("rescanblockchain", prune_height + 1, prune_height + 2),
                         {"start_height": prune_height + 1, "stop_height": prune_height + 2})

    def test_long_rescans_are_aborted_from_another_connection(self):
        self.start()
        fixture = LegacyWalletFile(os.path.join(self.walletdir, "legacy"))
        paid = LegacyWalletFile.key_address(IMPORTED_SECRET)
        self.rpc.call("generatetoaddress", CHAIN_BLOCKS, paid)
        self.rpc.call("createwallet", "e")
        # The fixture's first load scans from the genesis block, which the pause would hold: it is loaded, and so
        # up to the tip, before the node runs with the pause.
        fixture.write()
        self.rpc.call("loadwallet", "legacy")
        self.restart([PAUSE])
        for name in ("e", "legacy"):
            self.rpc.call("loadwallet", name)

        # importdescriptors: the descriptor is kept though its scan was stopped.
        e = self.wallet("e")
        descriptor = with_descriptor_checksum(f"wpkh({fixture.other_wif()})")
        imported = BackgroundCall(self, self.node, "/wallet/e", "importdescriptors",
                                  [{"desc": descriptor, "timestamp": 0}])
        self.wait_until_scanning(e, imported)
        self.abort(e, imported)
        self.assert_background_error(ABORTED_BY_USER, imported)
        self.assertIn(descriptor, [d["desc"] for d in e.call("listdescriptors", True)["descriptors"]])
        self.assertTrue(e.call("getaddressinfo", paid)["ismine"])

        # importprivkey on a legacy wallet: the key is kept.
        legacy = self.wallet("legacy")
        imported = BackgroundCall(self, self.node, "/wallet/legacy", "importprivkey", fixture.other_wif())
        self.wait_until_scanning(legacy, imported)
        self.abort(legacy, imported)
        self.assert_background_error(ABORTED_BY_USER, imported)
        self.assertTrue(legacy.call("getaddressinfo", paid)["ismine"])

        # rescanblockchain of an unlocked wallet whose relock falls due during the scan.
        self.assertTrue(e.call("encryptwallet", PASSPHRASE).startswith("wallet encrypted"))
        sign_with = e.call("getnewaddress", "", "bech32")
        self.assertIsNone(e.call("walletpassphrase", PASSPHRASE, 1))
        relock_due = time.monotonic() + 1
        # From the genesis block: held until aborted, however long the relock takes to fall due.
        scan = BackgroundCall(self, self.node, "/wallet/e", "rescanblockchain")
        self.wait_until_scanning(e, scan)
        # Refused at once, not queued behind the running scan.
        self.assert_rpc_error(*BUSY, "rescanblockchain", rpc=e)
        self.assert_rpc_error(*BUSY, "importdescriptors", [{"desc": descriptor, "timestamp": 0}], rpc=e)
        self.assert_rpc_error(*LOCK_REFUSED, "walletlock", rpc=e)

        time.sleep(max(0.0, relock_due + 0.5 - time.monotonic()))
        for client, method in [(self.rpc, "uptime"), (e, "getwalletinfo"), (self.rpc, "getblockcount")]:
            started = time.monotonic()
            client.call(method)
            self.assertLess(time.monotonic() - started, PROMPT, method)
        info = e.call("getwalletinfo")
        self.assertIsNot(info["scanning"], False, "the scan ended before the relock fell due")
        # Still unlocked: the keys sign mid-scan.
        self.assertNotEqual(info["unlocked_until"], 0)
        self.assertTrue(e.call("signmessage", sign_with, "mid-scan"))

        self.abort(e, scan)
        self.assert_background_error((-1, "Rescan aborted."), scan)
        # The relock that fell due takes effect now that the scan let go.
        wait_until(lambda: e.call("getwalletinfo")["unlocked_until"] == 0, timeout=30, what="the relock")
        self.assert_rpc_error(*UNLOCK_NEEDED, "signmessage", sign_with, "after", rpc=e)
        self.assertIs(e.call("abortrescan"), False)

        # A scan left to run ends with the range it covered.
        self.assertIsNone(e.call("walletpassphrase", PASSPHRASE, 60))
        tip = self.rpc.call("getblockcount")
        self.assertEqual(e.call("rescanblockchain", tip - 5), {"start_height": tip - 5, "stop_height": tip})


if __name__ == "__main__":
    main()
