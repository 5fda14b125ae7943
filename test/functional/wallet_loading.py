#!/usr/bin/env python3
"""The wallets of start-up and shutdown: the "-walletdir" checks, "-wallet" values that are missing or corrupt, damaged
files and FIFOs that answer at once with their cause, a node without the wallet, wallets listed for start-up in
settings.json (an unload that meets a load of the same name, and the retries of a write of it that failed), and
stopping with several wallets loaded."""

import json
import os
import re
import sqlite3
import threading
import time

from framework.rpc import RPCError, node_rpc
from framework.test_framework import OrrindelTestCase, main
from framework.util import wait_until


class WalletLoadingTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.skip_unless_wallet()

    def walletdir_of(self, node):
        path = os.path.join(node.datadir, "wallets")
        os.makedirs(path, exist_ok=True)
        return path

    def settings_of(self, node):
        with open(os.path.join(node.chain_dir, "settings.json"), encoding="utf-8") as f:
            return json.load(f)

    def walletdir_node(self, *extra_args):
        """A new node with a -walletdir of its own, started with extra_args and ready; the node, the arguments its
        restarts take, and an RPC client of it."""
        node = self.add_node()
        args = [f"-walletdir={self.walletdir_of(node)}"]
        node.start(args + list(extra_args))
        node.wait_started()
        rpc = node_rpc(node)
        self.addCleanup(rpc.close)
        return node, args, rpc

    def restart(self, node, args):
        since = len(node.read_debug_log())
        self.assertEqual(node.stop(), 0)
        node.start(args)
        node.wait_started(since=since)
        rpc = node_rpc(node)
        self.addCleanup(rpc.close)
        return rpc

    def test_a_relative_walletdir_is_refused_even_when_it_exists(self):
        node = self.add_node()
        absolute = self.walletdir_of(node)
        relative = os.path.relpath(absolute, os.getcwd())
        self.assertFalse(os.path.isabs(relative))
        status, _, err = node.run_once([f"-walletdir={relative}"])
        self.assertEqual(status, 1)
        self.assertEqual(err, f'Error: Specified -walletdir "{relative}" is a relative path\n')

        status, _, err = node.run_once([f"-walletdir={absolute}/none"])
        self.assertEqual(status, 1)
        self.assertEqual(err, f'Error: Specified -walletdir "{absolute}/none" does not exist\n')

    def test_a_missing_wallet_is_skipped_and_a_corrupt_one_ends_startup_untouched(self):
        node = self.add_node()
        walletdir = self.walletdir_of(node)
        node.start([f"-walletdir={walletdir}", "-wallet=nope"])
        node.wait_started()
        log = node.read_debug_log()
        self.assertIn("Skipping -wallet path that doesn't exist. Failed to load database path "
                      f"'{walletdir}/nope'. Path does not exist.", log)
        rpc = node_rpc(node)
        self.addCleanup(rpc.close)
        self.assertEqual(rpc.call("listwallets"), [])
        self.assertEqual(node.stop(), 0)

        os.makedirs(os.path.join(walletdir, "bad"))
        corrupt = os.path.join(walletdir, "bad", "wallet.dat")
        junk = b"not a wallet " * 1000
        with open(corrupt, "wb") as f:
            f.write(junk)
        status, _, err = node.run_once([f"-walletdir={walletdir}", "-wallet=bad"])
        self.assertEqual(status, 1)
        self.assertEqual(err, f"Error: Failed to load database path '{walletdir}/bad'. Data is not in recognized "
                              "format.\n")
        with open(corrupt, "rb") as f:
            self.assertEqual(f.read(), junk)

    def test_damaged_files_and_fifos_answer_at_once_with_their_cause(self):
        node = self.add_node()
        walletdir = self.walletdir_of(node)
        args = [f"-walletdir={walletdir}"]
        node.start(args)
        node.wait_started()
        rpc = node_rpc(node)
        self.addCleanup(rpc.close)

        # An encrypted wallet whose master key record is gone: its keys could never be decrypted again.
        rpc.call("createwallet", "enc", False, False, "secret")
        rpc.call("createwallet", "trunc")
        rpc.call("unloadwallet", "enc")
        rpc.call("unloadwallet", "trunc")
        enc_file = os.path.join(walletdir, "enc", "wallet.dat")
        with sqlite3.connect(enc_file) as db:
            self.assertEqual(db.execute("DELETE FROM main WHERE substr(key, 1, 5) = ?", (b"\x04mkey",)).rowcount, 1)
        db.close()
        self.assert_rpc_error(-4, f"Wallet loading failed. Error loading {enc_file}: Wallet corrupted (encrypted "
                                  "keys without a master key)", "loadwallet", "enc", rpc=rpc)
        self.assertIn("[enc] Wallet load failed: encrypted keys without a master key", node.read_debug_log())

        # A truncated file says so, not that another program holds it.
        trunc_file = os.path.join(walletdir, "trunc", "wallet.dat")
        os.truncate(trunc_file, 8192)
        self.assert_rpc_error(-4, "Wallet file verification failed. Failed to open the wallet database: database "
                                  "disk image is malformed", "loadwallet", "trunc", rpc=rpc)

        # FIFOs where wallet data would be: reading one would wait for a writer forever.
        os.makedirs(os.path.join(walletdir, "fifo"))
        os.mkfifo(os.path.join(walletdir, "fifo", "wallet.dat"))
        os.mkfifo(os.path.join(walletdir, "bare.dat"))
        start = time.monotonic()
        listed = sorted(w["name"] for w in rpc.call("listwalletdir")["wallets"])
        self.assertLess(time.monotonic() - start, 2)
        self.assertEqual(listed, ["enc", "trunc"])
        start = time.monotonic()
        self.assert_rpc_error(-18, f"Wallet file verification failed. Failed to load database path "
                                   f"'{os.path.join(walletdir, 'fifo')}'. Data is not in recognized format.",
                              "loadwallet", "fifo", rpc=rpc)
        self.assertLess(time.monotonic() - start, 2)
        # A bare FIFO is no name of a wallet: refused by the name check, as at once.
        start = time.monotonic()
        error = self.assert_rpc_error(-4, f"Wallet file verification failed. Invalid -wallet path 'bare.dat'. "
                                          "-wallet path should point to a directory where wallet.dat and "
                                          "database/log.?????????? files can be stored, a location where such a "
                                          "directory could be created, or (for backwards compatibility) the name "
                                          f"of an existing data file in -walletdir (\"{walletdir}\")",
                                      "loadwallet", "bare.dat", rpc=rpc)
        self.assertLess(time.monotonic() - start, 2, error)
        self.assertEqual(rpc.call("listwallets"), [])
        self.assertEqual(node.stop(), 0)

        # Named for start-up, the FIFO ends it at once with the same cause.
        status, _, err = node.run_once(args + ["-wallet=fifo"], timeout=30)
        self.assertEqual(status, 1)
        self.assertEqual(err, f"Error: Failed to load database path '{walletdir}/fifo'. Data is not in recognized "
                              "format.\n")

    def test_a_wallet_that_lost_its_keys_or_holds_an_unreadable_record_says_why(self):
        node = self.add_node()
        walletdir = self.walletdir_of(node)
        node.start([f"-walletdir={walletdir}"])
        node.wait_started()
        rpc = node_rpc(node)
        self.addCleanup(rpc.close)
        # name -> createwallet arguments (disable_private_keys, blank, passphrase)
        wallets = {"plain": (False, False, ""), "enc": (False, False, "secret"), "blank": (False, True, ""),
                   "watch": (True, False, ""), "nokeys": (False, False, ""), "encnokeys": (False, False, "secret"),
                   "badmkey": (False, False, "secret")}
        active = {}
        for name, args in wallets.items():
            rpc.call("createwallet", name, *args)
            listed = rpc.call("listdescriptors", path=f"/wallet/{name}")["descriptors"]
            active[name] = {d["desc"] for d in listed if d["active"]}
            rpc.call("unloadwallet", name)

        def damage(name, statement, *params):
            with sqlite3.connect(os.path.join(walletdir, name, "wallet.dat")) as db:
                self.assertGreater(db.execute(statement, params).rowcount, 0)
            db.close()

        key_records = "DELETE FROM main WHERE substr(key, 1, 20) = ? OR substr(key, 1, 21) = ?"
        damage("nokeys", key_records, b"\x13walletdescriptorkey", b"\x14walletdescriptorckey")
        damage("encnokeys", key_records, b"\x13walletdescriptorkey", b"\x14walletdescriptorckey")
        damage("badmkey", "UPDATE main SET value = ? WHERE substr(key, 1, 5) = ?", os.urandom(16), b"\x04mkey")

        since = len(node.read_debug_log())
        keyless = r"the active descriptor (\S+) has no key record of its keys"
        for name, reason in (("nokeys", keyless), ("encnokeys", keyless),
                             # Random bytes mostly end too soon; a few start with a malformed length.
                             ("badmkey", r'"mkey" record: .*(end of data|non-canonical ReadCompactSize\(\)|'
                                         r'ReadCompactSize\(\): size too large)')):
            with self.subTest(name=name):
                path = os.path.join(walletdir, name, "wallet.dat")
                with self.assertRaises(RPCError) as ctx:
                    rpc.call("loadwallet", name)
                error = ctx.exception.error
                self.assertEqual(error["code"], -4)
                self.assertRegex(error["message"], rf"^Wallet loading failed\. Error loading {path}: Wallet "
                                                   rf"corrupted \({reason}\)$")
                self.assertRegex(node.read_debug_log()[since:], rf"\[{name}\] Wallet load failed: {reason}\n")
                # Named in its public form, as the wallet listed it.
                if reason == keyless:
                    self.assertIn(re.search(keyless, error["message"]).group(1), active[name])
        self.assertEqual(rpc.call("listwallets"), [])

        # The intact ones load as they are; signer and migrated wallets load in their own tests.
        for name in ("plain", "enc", "blank", "watch"):
            self.assertEqual(rpc.call("loadwallet", name)["name"], name)
        self.assertEqual(sorted(rpc.call("listwallets")), ["blank", "enc", "plain", "watch"])

    def test_without_the_wallet_no_wallet_command_exists(self):
        _, rpc = self.start_node_with_rpc(["-disablewallet"])
        self.assert_rpc_error(-32601, "Method not found", "listwallets", rpc=rpc)
        self.assertEqual(rpc.call("getblockcount"), 0)

    def test_load_on_startup_decides_what_the_next_start_loads(self):
        node, args, rpc = self.walletdir_node()
        self.assertEqual(rpc.call("createwallet", "w1", False, False, None, False, True, True), {"name": "w1"})
        self.assertEqual(self.settings_of(node).get("wallet"), ["w1"])

        rpc = self.restart(node, args)
        self.assertEqual(rpc.call("listwallets"), ["w1"])
        self.assertEqual(rpc.call("unloadwallet", "w1", False), {})
        self.assertNotIn("w1", self.settings_of(node).get("wallet", []))

        rpc = self.restart(node, args)
        self.assertEqual(rpc.call("listwallets"), [])

    def test_an_unload_that_meets_a_load_of_its_name_waits_for_it(self):
        """loadwallet w true is paused, by the test option, between the wallet's registration and its write of the
        setting; unloadwallet w false comes in there. Both answer success, and w ends unloaded and unlisted: the
        next start does not load it."""
        node, args, rpc = self.walletdir_node("-test=pause_load_before_startup_setting")
        rpc.call("createwallet", "w")
        rpc.call("unloadwallet", "w")
        self.assertNotIn("w", self.settings_of(node).get("wallet", []))

        answers = {}

        def load():
            client = node_rpc(node)
            try:
                answers["load"] = client.call("loadwallet", "w", True)
            except Exception as error:  # handed to the test's thread
                answers["load"] = error
            finally:
                client.close()
        loader = threading.Thread(target=load, daemon=True)
        loader.start()
        self.addCleanup(loader.join, 60)
        wait_until(lambda: rpc.call("listwallets") == ["w"], what="the load's registration of w")
        self.assertEqual(rpc.call("unloadwallet", "w", False), {})
        loader.join(60)
        self.assertEqual(answers["load"], {"name": "w"})
        self.assertEqual(rpc.call("listwallets"), [])
        self.assertNotIn("w", self.settings_of(node).get("wallet", []))
        self.assertIn("Test pause: the load of wallet w goes on", node.read_debug_log())

        rpc = self.restart(node, args)
        self.assertEqual(rpc.call("listwallets"), [])

    def test_a_failed_startup_setting_write_is_retried_the_documented_way(self):
        """A directory where settings.json's temporary copy goes fails every write of it. loadwallet w true and
        unloadwallet w false do what they were asked and warn; the same call again is refused as it is (-35, -18)
        and writes nothing. Once the file can be written, unloadwallet w then loadwallet w true adds w, and
        loadwallet w false then unloadwallet w removes it; each start loads what the file lists."""
        node, args, rpc = self.walletdir_node()
        rpc.call("createwallet", "w")
        rpc.call("unloadwallet", "w")
        temp = os.path.join(node.chain_dir, "settings.json.tmp")
        reason = " Is a directory"
        not_added = "Wallet load on startup setting could not be updated, so wallet may not be loaded next node startup."
        not_removed = ("Wallet load on startup setting could not be updated, so wallet may still be loaded next node "
                       "startup.")

        os.mkdir(temp)
        self.assertEqual(rpc.call("loadwallet", "w", True), {"name": "w", "warnings": [not_added + reason]})
        self.assert_rpc_error(-35, 'Wallet "w" is already loaded.', "loadwallet", "w", True, rpc=rpc)
        self.assertNotIn("w", self.settings_of(node).get("wallet", []))
        os.rmdir(temp)
        self.assertEqual(rpc.call("unloadwallet", "w"), {})
        self.assertEqual(rpc.call("loadwallet", "w", True), {"name": "w"})
        self.assertEqual(self.settings_of(node).get("wallet"), ["w"])
        rpc = self.restart(node, args)
        self.assertEqual(rpc.call("listwallets"), ["w"])

        os.mkdir(temp)
        self.assertEqual(rpc.call("unloadwallet", "w", False), {"warnings": [not_removed + reason]})
        self.assert_rpc_error(-18, "Requested wallet does not exist or is not loaded", "unloadwallet", "w", False,
                              rpc=rpc)
        self.assertEqual(self.settings_of(node).get("wallet"), ["w"])
        os.rmdir(temp)
        self.assertEqual(rpc.call("loadwallet", "w", False), {"name": "w"})
        self.assertEqual(rpc.call("unloadwallet", "w"), {})
        self.assertNotIn("w", self.settings_of(node).get("wallet", []))
        rpc = self.restart(node, args)
        self.assertEqual(rpc.call("listwallets"), [])

    def test_stopping_unloads_the_last_loaded_first_and_finishes(self):
        node, _, rpc = self.walletdir_node()
        for name in ("A", "B", "C"):
            self.assertEqual(rpc.call("createwallet", name), {"name": name})
        since = len(node.read_debug_log())
        self.assertEqual(node.stop(), 0)
        log = node.read_debug_log()[since:]
        released = [log.find(f"Releasing wallet {name}..") for name in ("C", "B", "A")]
        self.assertTrue(all(position >= 0 for position in released), log)
        self.assertEqual(released, sorted(released), log)
        self.assertGreater(log.find("Shutdown: done"), released[-1], log[-2000:])


if __name__ == "__main__":
    main()
