#!/usr/bin/env python3
"""Writes of a passphrase change and of a load that fail on a full wallet directory (-walletdir on a small tmpfs of
the test's own; the test skips unless it may mount one). walletpassphrasechange, with the wallet locked and with it
unlocked: it answers that the new passphrase could not be written, the old one stays valid, and the wallet is as
locked as it was (it signs only when it was unlocked, with its relock time unchanged). A wallet that missed a payment
to an address beyond those it handed out, loaded with a few KiB free: the load either succeeds or answers that the
file could not be written and nothing was lost, and a failed load leaves nothing attached to the chain: a payment
to that wallet entering the mempool afterwards leaves the node running and the wallet unlisted. With room again
every wallet loads with its payments; the paying wallet lives outside the small directory; every wallet's trusted
balance is the sum of its safe coins."""

import os
import urllib.parse

from framework.rpc import PathClient, RPCError
from framework.small_fs import SmallFilesystem, fill_wallet_fs
from framework.test_framework import main
from framework.util import wait_until
from framework.wallet_rpc import FALLBACK_FEE, WalletRpcTestCase

NOT_CHANGED = (-4, "Error: the new passphrase could not be written (is the disk full?); the old one stays valid and "
                   "the wallet is as locked as it was.")
LOCKED = (-13, "Error: Please enter the wallet passphrase with walletpassphrase first.")
NOT_WRITTEN = ("Wallet loading failed. Error loading {}: the wallet file could not be written (is the disk full?); "
               "nothing in it was lost")
# Free space from none to enough, in steps finer than the span in which a top-up's writes fit and its commit does
# not: the load then fails at that commit.
LEVELS_KIB = tuple(range(0, 129, 4))


class WalletFullDiskPassphraseTest(WalletRpcTestCase):
    def client(self, name):
        return PathClient(self.rpc, "/wallet/" + urllib.parse.quote(name, safe=""))

    def test_passphrase_change_and_load_on_a_full_disk(self):
        with SmallFilesystem(os.path.join(self.tmpdir, "wallets"), size_mb=16) as fs:
            self.node = self.add_node([f"-walletdir={fs.path}", FALLBACK_FEE])
            self.node.start()
            self.rpc = self.rpc_of(self.node)
            funder_name = os.path.join(self.tmpdir, "funder")
            self.rpc.call("createwallet", funder_name)
            funder = self.client(funder_name)
            self.rpc.call("generatetoaddress", 110, funder.call("getnewaddress"))

            # The passphrase change.
            self.rpc.call("createwallet", "e", False, False, "old")
            e = self.client("e")
            address = e.call("getnewaddress", "", "bech32")
            for unlocked in (False, True):
                if unlocked:
                    e.call("walletpassphrase", "old", 600)
                until = e.call("getwalletinfo")["unlocked_until"]
                fill_wallet_fs(fs)
                self.assertEqual(self.rpc_error(e, "walletpassphrasechange", "old", "new"), NOT_CHANGED, unlocked)
                self.assertEqual(e.call("getwalletinfo")["unlocked_until"], until, unlocked)
                if unlocked:
                    self.assertTrue(e.call("signmessage", address, "still unlocked"))
                else:
                    self.assertEqual(self.rpc_error(e, "signmessage", address, "locked"), LOCKED)
                fs.release()
            e.call("walletlock")
            with self.assertRaises(RPCError):
                e.call("walletpassphrase", "new", 60)
            e.call("walletpassphrase", "old", 60)
            e.call("walletpassphrasechange", "old", "new")
            e.call("walletlock")
            e.call("walletpassphrase", "new", 60)
            e.call("walletlock")

            # The loads.
            outcomes = {}
            for leave_kib in LEVELS_KIB:
                name = f"m{leave_kib}"
                self.rpc.call("createwallet", name)
                m = self.client(name)
                receive = next(d["desc"] for d in m.call("listdescriptors", True)["descriptors"]
                               if d["active"] and not d["internal"] and d["desc"].startswith("mldsa("))
                beyond, later = self.rpc.call("deriveaddresses", receive, [95, 96])
                self.rpc.call("unloadwallet", name)
                funder.call("sendtoaddress", beyond, 1)
                self.rpc.call("generatetoaddress", 1, funder.call("getnewaddress"))

                fill_wallet_fs(fs, leave_bytes=leave_kib * 1024)
                log_start = len(self.node.read_debug_log())
                try:
                    self.rpc.call("loadwallet", name)
                    outcome = "loaded"
                except RPCError as error:
                    answer = (error.error["code"], error.error["message"])
                    at_commit = "Error during descriptors keypool top up" in self.node.read_debug_log()[log_start:]
                    print(f"{name}: {answer}; at the top-up's commit: {at_commit}")
                    self.assertEqual(answer, (-4, NOT_WRITTEN.format(os.path.join(fs.path, name, "wallet.dat"))))
                    outcome = "failed at the top-up's commit" if at_commit else "failed"
                    self.assertNotIn(name, self.rpc.call("listwallets"))
                    # Nothing of the failed load hears of this payment: the node stays up.
                    txid = funder.call("sendtoaddress", later, 1)
                    wait_until(lambda: txid in self.rpc.call("getrawmempool"), timeout=30, what="the payment")
                    funder.call("getwalletinfo")
                    self.assertIsInstance(self.rpc.call("uptime"), int)
                    self.assertNotIn(name, self.rpc.call("listwallets"))
                outcomes[outcome] = outcomes.get(outcome, 0) + 1
                fs.release()
                if outcome != "loaded":
                    self.rpc.call("loadwallet", name)
                self.rpc.call("generatetoaddress", 1, funder.call("getnewaddress"))
                m.call("getwalletinfo")
                paid = 1 if outcome == "loaded" else 2
                balances, _ = self.assert_trusted_is_safe_coins(m)
                self.assertEqual(float(balances["trusted"]), paid, name)
                self.rpc.call("unloadwallet", name)
            print(f"outcomes: {sorted(outcomes.items())}")
            self.assertIn("failed at the top-up's commit", outcomes)
            self.assert_trusted_is_safe_coins(funder)
            self.rpc.close()
            self.assertEqual(self.node.stop(), 0)


if __name__ == "__main__":
    main()
