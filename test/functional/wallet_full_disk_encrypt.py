#!/usr/bin/env python3
"""encryptwallet on a full wallet directory (-walletdir on a small tmpfs of the test's own; the test skips unless it
may mount one), at several levels of free space: whatever the answer, once space is freed, the node restarted and
each wallet unloaded and loaded again, following that answer leads to an encrypted, locked wallet whose active
descriptors share no key with the ones it had before the encryption (their seed was written in the clear). A wallet
whose compaction alone failed says so in getwalletinfo until a load or an unlock with room compacts it. An unlock on
a full disk whose cache upgrade cannot be written leaves the wallet locked and answers the write error. After each
step the daemon keeps serving and every wallet's trusted balance is the sum of its safe coins."""

import os
import re

from framework.rpc import PathClient, RPCError
from framework.small_fs import SmallFilesystem, fill_wallet_fs
from framework.test_framework import main
from framework.util import wait_until
from framework.wallet_rpc import WalletRpcTestCase

PASSPHRASE = "pw-4471"
ENCRYPTED = ("wallet encrypted; The keypool has been flushed and a new HD seed was generated. You need to make a new "
             "backup with the backupwallet RPC.")
NOT_ENCRYPTED = ("Error: Failed to encrypt the wallet: it could not be written (is the disk full?). It is unchanged "
                 "and unencrypted; retry once there is free space.")
NOT_COMPACTED = ("Error: The wallet is encrypted with new keys, but compacting its file failed (is the disk full?): "
                 "earlier plain key bytes may remain in its free pages. The compaction is retried at each load and "
                 "walletpassphrase until it succeeds. Make a new backup with the backupwallet RPC.")
UNLOCK_NOT_WRITTEN = (-4, "Error: Unlocking the wallet failed: it could not be written (is the disk full?). It "
                          "stays locked.")
# Free bytes left on the wallet directory's filesystem for each encryption. From about 144 to 224 KiB the encryption
# fits and the compaction (a copy of the file in its journal) does not.
LEVELS_KIB = (0, 8, 32, 128, 160, 192)


def descriptor_keys(wallet):
    """The master fingerprints and extended keys of the wallet's active descriptors."""
    keys = set()
    for d in wallet.call("listdescriptors")["descriptors"]:
        if d["active"]:
            keys.update(re.findall(r"\[([0-9a-f]{8})/", d["desc"]))
            keys.update(re.findall(r"\]([^/)]+)/", d["desc"]))
    return keys


class WalletFullDiskEncryptTest(WalletRpcTestCase):
    def test_encryption_on_a_full_disk_can_always_be_finished(self):
        with SmallFilesystem(os.path.join(self.tmpdir, "wallets"), size_mb=8) as fs:
            node, rpc, funder = self.small_fs_funded_node(fs)
            names = [f"e{kib}" for kib in LEVELS_KIB]
            wallets = {}
            for name in names:
                rpc.call("createwallet", name)
                wallets[name] = PathClient(rpc, f"/wallet/{name}")
                funder.call("sendtoaddress", wallets[name].call("getnewaddress"), 1)
            block = rpc.call("generatetoaddress", 1, funder.call("getnewaddress"))[0]
            # Every wallet of the disk, the funder's too, stores the block before the disk fills: a wallet that
            # cannot store a block stops the node.
            for w in list(wallets.values()) + [funder]:
                wait_until(lambda w=w: w.call("getwalletinfo")["lastprocessedblock"]["hash"] == block, timeout=60,
                           what="the payment's block in the wallet")
            before = {name: descriptor_keys(w) for name, w in wallets.items()}

            answers = {}
            seen = {}
            for kib, name in zip(LEVELS_KIB, names):
                w = wallets[name]
                fs.fill(leave_bytes=kib * 1024)
                try:
                    answers[name] = w.call("encryptwallet", PASSPHRASE)
                except RPCError as e:
                    answers[name] = (e.error["code"], e.error["message"])
                info = w.call("getwalletinfo")
                seen[name] = (info.get("unlocked_until"), info.get("compaction_pending"),
                              bool(descriptor_keys(w) & before[name]))
                self.assert_trusted_is_safe_coins(w)
                self.assertIsInstance(rpc.call("uptime"), int)
                fs.release()
            print(f"encryptwallet at {LEVELS_KIB} KiB free: {answers}")
            for name in names:
                # Either nothing changed, or the wallet is encrypted, locked, with new keys, and says whether its
                # file is compacted.
                if answers[name] == (-16, NOT_ENCRYPTED):
                    self.assertEqual(seen[name], (None, None, True), name)
                else:
                    self.assertIn(answers[name], (ENCRYPTED, (-16, NOT_COMPACTED)), name)
                    self.assertEqual(seen[name], (0, answers[name] != ENCRYPTED, False), name)

            # A wallet encrypted with room, never unlocked since.
            rpc.call("createwallet", "u")
            self.assertEqual(PathClient(rpc, "/wallet/u").call("encryptwallet", PASSPHRASE), ENCRYPTED)

            # Space freed: the node restarted, each wallet loaded, unloaded and loaded again.
            since = len(node.read_debug_log())
            node.stop()
            node.start()
            rpc = self.rpc_of(node, since)
            rpc.call("loadwallet", "funder")
            funder = PathClient(rpc, "/wallet/funder")
            pay_to = funder.call("getnewaddress")
            for name in names + ["u"]:
                rpc.call("loadwallet", name)
                rpc.call("unloadwallet", name)
                rpc.call("loadwallet", name)
            # The first unlock writes a one-time upgrade: on a full disk the unlock fails, and the wallet stays
            # locked.
            u = PathClient(rpc, "/wallet/u")
            segwit_address = u.call("getnewaddress", "", "bech32")
            fill_wallet_fs(fs)
            self.assertEqual(self.rpc_error(u, "walletpassphrase", PASSPHRASE, 60), UNLOCK_NOT_WRITTEN)
            self.assertEqual(u.call("getwalletinfo")["unlocked_until"], 0)
            self.assertEqual(self.rpc_error(u, "signmessage", segwit_address, "m")[0], -13)
            fs.release()
            u.call("walletpassphrase", PASSPHRASE, 60)
            u.call("signmessage", segwit_address, "m")
            u.call("walletlock")
            wallets = {name: PathClient(rpc, f"/wallet/{name}") for name in names}

            # Nothing of the wallet fits on a disk without a byte free; with a little more, all but the compaction.
            self.assertEqual(answers["e0"], (-16, NOT_ENCRYPTED))
            self.assertIn((-16, NOT_COMPACTED), answers.values())
            for name, w in wallets.items():
                if answers[name] == (-16, NOT_ENCRYPTED):
                    self.assertNotIn("unlocked_until", w.call("getwalletinfo"), name)
                    self.assertEqual(w.call("encryptwallet", PASSPHRASE), ENCRYPTED, name)
                # A load with room has compacted the file.
                self.assertFalse(w.call("getwalletinfo")["compaction_pending"], name)
                self.assertEqual(self.rpc_error(w, "walletpassphrase", "wrong", 60)[0], -14, name)
                w.call("walletpassphrase", PASSPHRASE, 60)
                after = descriptor_keys(w)
                self.assertEqual(len(after), 4, (name, after))
                self.assertFalse(after & before[name], name)
                # New addresses come from the new seed, and the coins of before are spendable.
                address = w.call("getnewaddress")
                self.assertFalse(set(re.findall(r"\[([0-9a-f]{8})/", w.call("getaddressinfo", address)["desc"]))
                                 & before[name], name)
                w.call("sendtoaddress", pay_to, 0.5)
                w.call("walletlock")
            rpc.call("generatetoaddress", 1, pay_to)
            for w in list(wallets.values()) + [funder]:
                self.assert_trusted_is_safe_coins(w)
            self.assertIsInstance(rpc.call("uptime"), int)
            node.stop()


if __name__ == "__main__":
    main()
