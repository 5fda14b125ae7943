#!/usr/bin/env python3
"""Loading and restoring on a full wallet directory (-walletdir on a small tmpfs of the test's own; the test skips
unless it may mount one): a load that has to write (the first load's cache upgrade, the catch-up of a wallet that
missed a payment) answers that the file could not be written and that nothing in it was lost, never that it is
corrupted; a restore answers that the backup could not be copied, with the system's reason, and leaves nothing
behind. Once space is freed every wallet loads and restores whole, with its balance and labels, and the daemon kept
serving throughout; every wallet's trusted balance is the sum of its safe coins. A full disk under the settings file
makes the startup setting of loadwallet, createwallet and unloadwallet answer its warning with the system's reason,
until a later call writes it."""

import json
import os

from framework.rpc import PathClient
from framework.small_fs import SmallFilesystem, fill_wallet_fs
from framework.test_framework import main
from framework.util import wait_until
from framework.wallet_rpc import WalletRpcTestCase

NOT_WRITTEN = ("Wallet loading failed. Error loading {}: the wallet file could not be written (is the disk full?); "
               "nothing in it was lost")
NOT_COPIED = "Error: could not copy the backup into {}: No space left on device"
NOT_ADDED = "Wallet load on startup setting could not be updated, so wallet may not be loaded next node startup."
NOT_REMOVED = ("Wallet load on startup setting could not be updated, so wallet may still be loaded next node "
               "startup.")


class WalletFullDiskLoadTest(WalletRpcTestCase):
    def state(self, wallet):
        """Balances, coins and labels, after checking that the trusted balance is the sum of the safe coins."""
        balances, unspent = self.assert_trusted_is_safe_coins(wallet)
        return {"balances": balances, "coins": sorted((c["txid"], c["vout"]) for c in unspent),
                "labels": wallet.call("listlabels")}

    def test_loads_and_restores_on_a_full_disk(self):
        with SmallFilesystem(os.path.join(self.tmpdir, "wallets"), size_mb=8) as fs:
            node, rpc, funder = self.small_fs_funded_node(fs)
            # "fresh" was never loaded again since its creation; "behind" was, and misses a payment while unloaded.
            wallets = {name: PathClient(rpc, f"/wallet/{name}") for name in ("fresh", "behind")}
            for name, w in wallets.items():
                rpc.call("createwallet", name)
                funder.call("sendtoaddress", w.call("getnewaddress", "paid"), 1)
            block = rpc.call("generatetoaddress", 1, funder.call("getnewaddress"))[0]
            for w in wallets.values():
                wait_until(lambda w=w: w.call("getwalletinfo")["lastprocessedblock"]["hash"] == block, timeout=60,
                           what="the payment's block in the wallet")
            backup = os.path.join(self.tmpdir, "fresh.bak")
            wallets["fresh"].call("backupwallet", backup)
            rpc.call("unloadwallet", "behind")
            rpc.call("loadwallet", "behind")
            behind_address = wallets["behind"].call("getnewaddress", "missed")
            before = {name: self.state(w) for name, w in wallets.items()}
            for name in wallets:
                rpc.call("unloadwallet", name)
            funder.call("sendtoaddress", behind_address, 2)
            rpc.call("generatetoaddress", 1, funder.call("getnewaddress"))
            # The funder lives on the same disk: it stores the block before the disk fills (getwalletinfo waits for
            # it), as a wallet that cannot store a block stops the node.
            funder.call("getwalletinfo")

            fill_wallet_fs(fs)
            answers = {name: self.rpc_error(rpc, "loadwallet", name) for name in wallets}
            answers["restore"] = self.rpc_error(rpc, "restorewallet", "restored", backup)
            print(f"on the full disk: {answers}")
            for name in wallets:
                path = os.path.join(fs.path, name, "wallet.dat")
                self.assertEqual(answers[name], (-4, NOT_WRITTEN.format(path)), name)
            self.assertEqual(answers["restore"], (-4, NOT_COPIED.format(os.path.join(fs.path, "restored"))))
            self.assertFalse(os.path.exists(os.path.join(fs.path, "restored")))
            self.assertEqual(rpc.call("listwallets"), ["funder"])
            self.assertIsInstance(rpc.call("uptime"), int)

            fs.release()
            for name in wallets:
                self.assertEqual(rpc.call("loadwallet", name), {"name": name})
            self.assertEqual(rpc.call("restorewallet", "restored", backup), {"name": "restored"})
            restored = PathClient(rpc, "/wallet/restored")
            self.assertEqual(self.state(wallets["fresh"]), before["fresh"])
            self.assertEqual(self.state(restored), before["fresh"])
            # The catch-up found the payment it missed.
            after = self.state(wallets["behind"])
            self.assertEqual(after["labels"], before["behind"]["labels"])
            self.assertEqual(round(float(after["balances"]["trusted"]), 8),
                             round(float(before["behind"]["balances"]["trusted"]) + 2, 8))
            self.state(funder)
            self.assertIsInstance(rpc.call("uptime"), int)
            node.stop()

    def test_the_startup_setting_on_a_full_disk_is_tried_again_until_written(self):
        """settings.json on a small filesystem of its own (-settings), filled: loadwallet, createwallet and
        unloadwallet with load_on_startup answer the warning with the system's reason, and each later call that
        needs the change tries the write again, as the setting in memory stays as the file holds it; once there is
        room the next call writes it, and a restart loads exactly the wallets the file lists."""
        with SmallFilesystem(os.path.join(self.tmpdir, "settings"), size_mb=1) as fs:
            settings = os.path.join(fs.path, "settings.json")
            node = self.add_node([f"-settings={settings}"])
            node.start()
            rpc = self.rpc_of(node)
            rpc.call("createwallet", "w")
            rpc.call("createwallet", "kept", False, False, None, False, True, True)
            rpc.call("unloadwallet", "w")
            listed = self.listed(settings)
            self.assertEqual(listed, ["kept"])

            fs.fill()
            full = " No space left on device (is the disk full?)"
            self.assertEqual(rpc.call("loadwallet", "w", True), {"name": "w", "warnings": [NOT_ADDED + full]})
            self.assertEqual(rpc.call("unloadwallet", "w", True), {"warnings": [NOT_ADDED + full]})
            self.assertEqual(rpc.call("createwallet", "new", False, False, None, False, True, True),
                             {"name": "new", "warnings": [NOT_ADDED + full]})
            self.assertEqual(rpc.call("unloadwallet", "kept", False), {"warnings": [NOT_REMOVED + full]})
            # Nothing to write: "w" is not listed.
            self.assertEqual(rpc.call("loadwallet", "w", False), {"name": "w"})
            self.assertEqual(self.listed(settings), listed)
            self.assertEqual([n for n in os.listdir(fs.path) if n.startswith("settings.json")], ["settings.json"])

            fs.release()
            self.assertEqual(rpc.call("unloadwallet", "w", True), {})
            self.assertEqual(self.listed(settings), ["kept", "w"])
            self.assertEqual(node.stop(), 0)
            since = len(node.read_debug_log())
            node.start()
            rpc = self.rpc_of(node, since=since)
            self.assertEqual(sorted(rpc.call("listwallets")), ["kept", "w"])
            self.assertEqual(node.stop(), 0)

    def listed(self, settings):
        with open(settings, encoding="utf-8") as f:
            return json.load(f).get("wallet")


if __name__ == "__main__":
    main()
