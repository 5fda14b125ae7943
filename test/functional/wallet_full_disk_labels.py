#!/usr/bin/env python3
"""Labels written on a full wallet directory (-walletdir on a small tmpfs of the test's own; the test skips unless it
may mount one): getnewaddress with a label, importprivkey, importpubkey and importaddress with one, and importwallet
of a dump with labels either answer success with the label in the file, or -4 "Error: could not write the address
book entry" (getnewaddress then hands out no address) with memory as the file; importwallet may also answer its
"Error adding some keys/scripts to wallet" or "Error: the wallet file could not be written (is the disk full?);
nothing was imported." with nothing of it kept, and a single import its "Error adding ... to
wallet" for a key or script not written. After space is freed and the wallets are loaded
again, every label is as the wallet listed it before. A migration on the full disk never answers an empty message,
and the wallet is still the legacy one. The daemon keeps running throughout."""

import os

from framework.legacy_wallet import LegacyWalletFile
from framework.rpc import PathClient, RPCError
from framework.small_fs import SmallFilesystem
from framework.test_framework import main
from framework.util import file_bytes
from framework.wallet_rpc import WalletRpcTestCase

LABEL_NOT_WRITTEN = (-4, "Error: could not write the address book entry")
INDEX_NOT_WRITTEN = (-12, "Error: Unable to write the next address index to the wallet file")
IMPORTWALLET_FAILED = (-4, "Error adding some keys/scripts to wallet")
# The best block it holds below its scan, with the mark that says so, did not fit: it imports nothing.
IMPORTWALLET_NOT_HELD = (-4, "Error: the wallet file could not be written (is the disk full?); nothing was imported.")
MIGRATION_FAILED = (-4, "Error: Migration failed; the wallet is unchanged (is the disk full?)")
# Other secrets of the legacy fixture's range, for keys and watched addresses it does not hold.
PUBKEY_SECRET = 0x51F3
WATCHED_SECRET = 0x51F4
DUMPED_SECRETS = (0x51F5, 0x51F6, 0x51F7)


def labels_of(wallet):
    """Every label with its addresses: what must be the same in memory and, after a load, in the file."""
    return {label: sorted(wallet.call("getaddressesbylabel", label)) for label in wallet.call("listlabels")}


class WalletFullDiskLabelsTest(WalletRpcTestCase):
    maxDiff = None

    def outcome(self, client, method, *params):
        """None on success, else the (code, message) of the error."""
        try:
            client.call(method, *params)
            return None
        except RPCError as e:
            return e.error["code"], e.error["message"]

    def test_labels_on_a_full_disk_are_in_the_file_or_refused(self):
        with SmallFilesystem(os.path.join(self.tmpdir, "wallets"), size_mb=8) as fs:
            node = self.add_node([f"-walletdir={fs.path}"])
            node.start()
            rpc = self.rpc_of(node)
            rpc.call("createwallet", "w")
            w = PathClient(rpc, "/wallet/w")
            w.call("getnewaddress", "before")
            # A legacy wallet for the single imports and importwallet, and a dump with labels from another one.
            legacy_fixture = LegacyWalletFile(os.path.join(fs.path, "legacy"))
            legacy_fixture.write()
            rpc.call("loadwallet", "legacy")
            legacy = PathClient(rpc, "/wallet/legacy")
            LegacyWalletFile(os.path.join(fs.path, "donor"), seed_secret=0x51F0).write()
            rpc.call("loadwallet", "donor")
            donor = PathClient(rpc, "/wallet/donor")
            for n, secret in enumerate(DUMPED_SECRETS):
                wif = LegacyWalletFile(None, seed_secret=secret - 1).other_wif()
                donor.call("importprivkey", wif, f"dumped{n}", False)
            dump = os.path.join(self.tmpdir, "donor.dump")
            donor.call("dumpwallet", dump)
            rpc.call("unloadwallet", "donor")
            # A Berkeley file to migrate, outside the full disk's reach until the fill.
            LegacyWalletFile(os.path.join(fs.path, "old")).write_berkeley()
            old_bytes = file_bytes(os.path.join(fs.path, "old", "wallet.dat"))

            # The journal stays allocated: the index update of a new address fits in it, a new record may not.
            fs.fill()
            answers = []
            for n in range(8):
                try:
                    address = w.call("getnewaddress", f"label{n}")
                    answers.append(None)
                    # An address handed out has its label, in memory now and in the file after the reload.
                    self.assertEqual(w.call("getaddressinfo", address)["labels"], [f"label{n}"])
                except RPCError as e:
                    answers.append((e.error["code"], e.error["message"]))
                    self.assertIn(answers[-1], (LABEL_NOT_WRITTEN, INDEX_NOT_WRITTEN))
                    self.assertNotIn(f"label{n}", w.call("listlabels"))
            print(f"getnewaddress on the full disk: {answers}")
            single = {
                "importprivkey": self.outcome(legacy, "importprivkey", legacy_fixture.other_wif(), "pk", False),
                "importpubkey": self.outcome(legacy, "importpubkey", LegacyWalletFile.pubkey_hex(PUBKEY_SECRET),
                                             "pub", False),
                "importaddress": self.outcome(legacy, "importaddress", LegacyWalletFile.key_address(WATCHED_SECRET),
                                              "watched", False),
            }
            print(f"single imports on the full disk: {single}")
            not_added = {"importprivkey": (-4, "Error adding key to wallet")}
            for method, answer in single.items():
                self.assertIn(answer, (None, LABEL_NOT_WRITTEN,
                                       not_added.get(method, (-4, "Error adding address to wallet"))), method)
            imported = self.outcome(legacy, "importwallet", dump)
            print(f"importwallet on the full disk: {imported}")
            self.assertIn(imported, (None, LABEL_NOT_WRITTEN, IMPORTWALLET_FAILED, IMPORTWALLET_NOT_HELD))
            if imported is not None:
                for n in range(len(DUMPED_SECRETS)):
                    self.assertNotIn(f"dumped{n}", legacy.call("listlabels"))
            migrated = self.outcome(rpc, "migratewallet", "old")
            print(f"migratewallet on the full disk: {migrated}")
            self.assertIsNotNone(migrated)
            self.assertEqual(migrated[0], -4)
            self.assertNotEqual(migrated[1], "")
            self.assertIsInstance(rpc.call("uptime"), int)
            in_memory = {"w": labels_of(w), "legacy": labels_of(legacy)}

            fs.release()
            for name in ("w", "legacy"):
                rpc.call("unloadwallet", name)
                rpc.call("loadwallet", name)
            self.assertEqual({"w": labels_of(w), "legacy": labels_of(legacy)}, in_memory)
            # The migration left the legacy file as it was; with room it migrates.
            self.assertEqual(file_bytes(os.path.join(fs.path, "old", "wallet.dat")), old_bytes)
            # Writes failing at each step of the migration, from little free up to plenty: never an empty answer,
            # and a failed migration leaves the legacy file as it was.
            answers = []
            for leave_kib in (16, 32, 48, 64, 96, 128, 192, 256, 512, 1024, 4096):
                fs.fill(leave_bytes=leave_kib * 1024)
                answer = self.outcome(rpc, "migratewallet", "old")
                fs.release()
                answers.append(answer)
                if answer is None:
                    break
                self.assertEqual(answer[0], -4, leave_kib)
                self.assertNotEqual(answer[1], "", leave_kib)
                self.assertEqual(file_bytes(os.path.join(fs.path, "old", "wallet.dat")), old_bytes, leave_kib)
            print(f"migratewallet from little free space up: {answers}")
            self.assertIsNone(answers[-1])
            self.assertTrue(PathClient(rpc, "/wallet/old").call("getwalletinfo")["descriptors"])
            # With room, every label write of the refused calls goes through.
            self.assertEqual(w.call("getaddressinfo", w.call("getnewaddress", "later"))["labels"], ["later"])
            self.assertIsNone(legacy.call("importaddress", LegacyWalletFile.key_address(WATCHED_SECRET), "watched",
                                          False))
            self.assertIn("watched", legacy.call("listlabels"))
            node.stop()


if __name__ == "__main__":
    main()
