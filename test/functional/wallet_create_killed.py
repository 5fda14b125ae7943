#!/usr/bin/env python3
"""Wallet creations killed (kill -9) at a range of moments, with and without a passphrase: after the restart each
name loads as the wallet the call asked for (its keys, encrypted when a passphrase was given) or answers that its
file holds no keys or descriptors and that nothing was changed, never an abort of the daemon and never a wallet of
another kind; where it answers so, createwallet of the name takes the file over. A file that holds flags but no
key manager is refused the same way, and createwallet then says how to free the name; a new wallet without private
keys loads again as it was made."""

import os
import signal
import sqlite3
import time

from framework.rpc import PathClient, RPCError
from framework.test_framework import OrrindelTestCase, main
from framework.wallet_rpc import trusted_and_safe
from wallet_rescan import BackgroundCall

PASSPHRASE = "killed creation"
# Creations started this far apart (seconds), all cut by one kill: each is caught at another step.
STAGGER = 0.012
CREATIONS = 8
PAUSE_AFTER_MARK = "-test=pause_create_after_mark"
PAUSED_AFTER_MARK = "Test: the creation pauses after its creation mark until the node stops or the process is killed"
# Moments of the kill after the first creation was sent, each a run of its own.
KILL_AFTER = {None: [0.02, 0.06, 0.15], PASSPHRASE: [0.05, 0.25, 0.8]}


def compact_size_prefixed(text):
    data = text.encode()
    return bytes([len(data)]) + data


def marked_as_wallet(path):
    """Whether the file's header names it a database of this network's wallets (its application id is set)."""
    with open(path, "rb") as f:
        header = f.read(100)
    return len(header) == 100 and header.startswith(b"SQLite format 3\0") and header[68:72] != bytes(4)


def unfinished_error(path):
    return (-4, f"Wallet loading failed. Error loading {path}: the file holds no keys or descriptors (the wallet was "
                "not completely created, or its key records are gone); nothing in it was changed")


class WalletCreateKilledTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.skip_unless_wallet()
        self.walletdir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(self.walletdir, mode=0o700)
        self.args = [f"-walletdir={self.walletdir}", "-rpcthreads=16", "-rpcworkqueue=64"]
        self.node = self.add_node()
        self.node.start(self.args)
        self.rpc = self.rpc_of(self.node)

    def restart(self, sig, extra=()):
        self.rpc.close()
        self.node.stop(sig=sig)
        since = len(self.node.read_debug_log())
        self.node.start(self.args + list(extra))
        self.rpc = self.rpc_of(self.node, since=since)

    def wallet_file(self, name):
        return os.path.join(self.walletdir, name, "wallet.dat")

    def assert_serving_and_balanced(self):
        self.assertGreaterEqual(self.rpc.call("getblockcount"), 0)
        for name in self.rpc.call("listwallets"):
            client = PathClient(self.rpc, f"/wallet/{name}")
            trusted, safe = trusted_and_safe(client)
            self.assertEqual(trusted, safe, name)

    def assert_as_asked(self, name, passphrase):
        """The loaded wallet is the one createwallet was asked for: private keys, active descriptors, not blank,
        encrypted and locked exactly when a passphrase was given."""
        client = PathClient(self.rpc, f"/wallet/{name}")
        info = client.call("getwalletinfo")
        self.assertTrue(info["private_keys_enabled"], name)
        self.assertTrue(info["descriptors"], name)
        self.assertFalse(info.get("blank", False), name)
        self.assertEqual("unlocked_until" in info, passphrase is not None, name)
        if passphrase is not None:
            self.assertEqual(info["unlocked_until"], 0, name)
        active = [d for d in client.call("listdescriptors")["descriptors"] if d["active"]]
        self.assertGreaterEqual(len(active), 2, name)
        # A locked wallet hands out addresses of the types whose keys need no unlock.
        self.assertTrue(client.call("getnewaddress", "", "bech32"))

    def create(self, name, passphrase):
        params = [name, False, False, passphrase] if passphrase is not None else [name]
        return self.rpc.call("createwallet", *params)

    def outcome_after_kill(self, name, passphrase):
        """Loads the wallet of a creation the kill cut (creating it again where the load refuses it), checks that it
        is the one asked for, and says what the kill had left."""
        path = os.path.join(self.walletdir, name)
        try:
            self.rpc.call("loadwallet", name)
            outcome = "whole"
        except RPCError as error:
            if not os.path.exists(self.wallet_file(name)):
                outcome = "absent"
                self.assertEqual(error.error["code"], -18, error.error)
            elif not marked_as_wallet(self.wallet_file(name)):
                # Killed before the database had marked its file as a wallet's: no wallet file yet.
                outcome = "unrecognized"
                self.assertEqual((error.error["code"], error.error["message"]),
                                 (-18, "Wallet file verification failed. Failed to load database path "
                                       f"'{path}'. Data is not in recognized format."))
            else:
                outcome = "refused"
                self.assertEqual((error.error["code"], error.error["message"]),
                                 unfinished_error(self.wallet_file(name)))
            self.assertGreaterEqual(self.rpc.call("getblockcount"), 0)
            # Nothing of the interrupted creation can be lost: the name is free for it.
            self.assertEqual(self.create(name, passphrase)["name"], name)
        self.assertTrue(os.path.isdir(path))
        self.assert_as_asked(name, passphrase)
        return outcome

    def test_a_kill_during_createwallet_leaves_the_wallet_or_a_file_no_load_sets_up(self):
        outcomes = {}
        # A creation killed while a test pause holds it just after its creation mark, on any machine.
        for passphrase in KILL_AFTER:
            name = f"{'p' if passphrase else 'n'}held"
            self.restart(signal.SIGTERM, [PAUSE_AFTER_MARK])
            params = [name, False, False, passphrase] if passphrase is not None else [name]
            call = BackgroundCall(self, self.node, "/", "createwallet", *params)
            self.node.wait_for_log(f"[{name}] {PAUSED_AFTER_MARK}", since=call.log_start, timeout=120)
            self.restart(signal.SIGKILL)
            call.rpc.close()
            self.assertEqual(self.outcome_after_kill(name, passphrase), "refused")
        for passphrase, delays in KILL_AFTER.items():
            for run, delay in enumerate(delays):
                names = [f"{'p' if passphrase else 'n'}{run}_{i}" for i in range(CREATIONS)]
                calls = []
                started = time.monotonic()
                for name in names:
                    params = [name, False, False, passphrase] if passphrase is not None else [name]
                    calls.append(BackgroundCall(self, self.node, "/", "createwallet", *params))
                    time.sleep(STAGGER)
                time.sleep(max(0.0, started + delay - time.monotonic()))
                self.restart(signal.SIGKILL)

                for name in names:
                    kind = (passphrase is not None, self.outcome_after_kill(name, passphrase))
                    outcomes[kind] = outcomes.get(kind, 0) + 1
                self.assert_serving_and_balanced()
                for call in calls:
                    call.rpc.close()
        # The runs cut creations at other steps too, as a machine's speed gives them.
        print(f"outcomes (passphrase given, load after the kill): {sorted(outcomes.items())}")

        # Every wallet loads again as it was after a clean restart.
        wallets = sorted(self.rpc.call("listwallets"))
        self.restart(signal.SIGTERM)
        for name in wallets:
            self.rpc.call("loadwallet", name)
            self.assert_as_asked(name, PASSPHRASE if name.startswith("p") else None)
        self.assert_serving_and_balanced()

    def test_a_file_without_key_managers_is_refused_and_its_name_explained(self):
        self.rpc.call("createwallet", "keyless")
        self.rpc.call("createwallet", "stub")
        self.rpc.call("unloadwallet", "keyless")
        self.rpc.call("unloadwallet", "stub")
        descriptor_types = [compact_size_prefixed(t) for t in ("walletdescriptor", "walletdescriptorcache",
                                                               "walletdescriptorkey", "walletdescriptorckey",
                                                               "walletdescriptorlhcache", "walletdescriptormldsacache",
                                                               "activeexternalspk",
                                                               "activeinternalspk")]
        kept_by_stub = [compact_size_prefixed(t) for t in ("version", "minversion", "flags")]
        for name, drop in [("keyless", lambda key: any(key.startswith(t) for t in descriptor_types)),
                           ("stub", lambda key: not any(key == t for t in kept_by_stub))]:
            with sqlite3.connect(self.wallet_file(name)) as db:
                for (key,) in db.execute("SELECT key FROM main").fetchall():
                    if drop(key):
                        db.execute("DELETE FROM main WHERE key = ?", (key,))
        with sqlite3.connect(self.wallet_file("stub")) as db:
            self.assertEqual(sorted(key for (key,) in db.execute("SELECT key FROM main")), sorted(kept_by_stub))

        for name in ("keyless", "stub"):
            with open(self.wallet_file(name), "rb") as f:
                before = f.read()
            with self.assertRaises(RPCError) as ctx:
                self.rpc.call("loadwallet", name)
            self.assertEqual((ctx.exception.error["code"], ctx.exception.error["message"]),
                             unfinished_error(self.wallet_file(name)))
            with open(self.wallet_file(name), "rb") as f:
                self.assertEqual(f.read(), before, name)
            self.assertNotIn(name, self.rpc.call("listwallets"))
            path = os.path.join(self.walletdir, name)
            with self.assertRaises(RPCError) as ctx:
                self.rpc.call("createwallet", name)
            self.assertEqual((ctx.exception.error["code"], ctx.exception.error["message"]),
                             (-4, f"Wallet file verification failed. Failed to create database path '{path}'. "
                                  "Database already exists. It holds a wallet or the rest of one, which a creation "
                                  "does not replace: load it with loadwallet, or move or delete "
                                  f"{path} to free the name."))
            # Freed as the answer says, the name takes a new wallet.
            os.rename(path, path + ".old")
            self.assertEqual(self.rpc.call("createwallet", name), {"name": name})
            self.assert_as_asked(name, None)
        self.assert_serving_and_balanced()

    def test_a_new_wallet_without_private_keys_loads_again(self):
        for name, params in [("watch", [True]), ("watch_blank", [True, True]), ("blank", [False, True])]:
            self.rpc.call("createwallet", name, *params)
            before = PathClient(self.rpc, f"/wallet/{name}").call("getwalletinfo")
            self.rpc.call("unloadwallet", name)
            self.assertEqual(self.rpc.call("loadwallet", name)["name"], name)
            after = PathClient(self.rpc, f"/wallet/{name}").call("getwalletinfo")
            for key in ("private_keys_enabled", "descriptors", "blank", "keypoolsize"):
                self.assertEqual(after.get(key), before.get(key), (name, key))
        self.restart(signal.SIGTERM)
        for name in ("watch", "watch_blank", "blank"):
            self.rpc.call("loadwallet", name)
        self.assert_serving_and_balanced()


if __name__ == "__main__":
    main()
