#!/usr/bin/env python3
"""Passphrase encryption end to end: encrypting a funded wallet, unlocking it for a while (the relock timer is the
HTTP server's real timer), locking it, changing the passphrase across a restart, the refusals with their exact
texts, and no passphrase in the debug log even with -debug=rpc. Message signing needs the unlocked keys: it shows
the lock state, and what it signs with a segregated-witness key-hash, an ML-DSA-44 and an ML-DSA-87 address of the
wallet verifies. Replies are checked against their documented shape (-rpcdoccheck=1); after every bad input the node
keeps serving."""

import hashlib
import hmac
import os
import sqlite3
import struct
import time

from framework.rpc import RPCClient, RPCError
from framework.test_framework import OrrindelTestCase, main
from framework.util import wait_until
from framework.wallet import (P, _point_add, compact_size, compressed_pubkey, hash160, point_mul, read_compact_size,
                              segwit_v0_address)
from rpc_server import rpcauth_line

ENCRYPTED = ("wallet encrypted; The keypool has been flushed and a new HD seed was generated. You need to make a new "
             "backup with the backupwallet RPC.")
UNLOCK_NEEDED = "Error: Please enter the wallet passphrase with walletpassphrase first."
INCORRECT = "Error: The wallet passphrase entered was incorrect."
INCORRECT_ZERO = ("Error: The wallet passphrase entered is incorrect. It contains a null character (ie - a zero byte). "
                  "If the passphrase was set with an older version of this software, please try again with only the "
                  "characters up to — but not including — the first null character. If this is successful, please "
                  "set a new passphrase to avoid this issue in the future.")
OLD_INCORRECT_ZERO = ("Error: The old wallet passphrase entered is incorrect. It contains a null character (ie - a zero "
                      "byte). If the old passphrase was set with an older version of this software, please try again "
                      "with only the characters up to — but not including — the first null character.")
# Distinctive enough that finding one in the log cannot be a coincidence.
PASSPHRASE = "tulip-orbit-4471-passphrase"
NEW_PASSPHRASE = "marble-canyon-9203-passphrase"
DESCRIPTOR_KEY = compact_size(len(b"walletdescriptor")) + b"walletdescriptor"
CACHE_KEY = compact_size(len(b"walletdescriptorcache")) + b"walletdescriptorcache"


def wpkh_addresses(wallet_file):
    """The first receive address of each segregated-witness key-hash descriptor of the wallet, by descriptor id, from
    the key cached with it (its hardened path cannot be derived from the public descriptor text)."""
    with sqlite3.connect(f"file:{wallet_file}?mode=ro", uri=True) as db:
        rows = db.execute("SELECT key, value FROM main").fetchall()
    ids = []
    for key, value in rows:
        if key.startswith(DESCRIPTOR_KEY):
            length, pos = read_compact_size(value, 0)
            if value[pos:pos + length].startswith(b"wpkh(") and b"/0/*" in value[pos:pos + length]:
                ids.append(key[len(DESCRIPTOR_KEY):])
    return {desc_id: first_address(rows, desc_id) for desc_id in ids}


def first_address(rows, desc_id):
    # "walletdescriptorcache" + id + position 0 -> the extended public key the wildcard's path starts from.
    value = next(v for k, v in rows if k == CACHE_KEY + desc_id + struct.pack("<I", 0))
    depth, chain_code, pubkey = value[-74], value[-65:-33], value[-33:]
    # Account level (three hardened steps) or already the receive branch below it; then child 0.
    for _ in range(5 - depth):
        chain_code, pubkey = child_pubkey(chain_code, pubkey, 0)
    return segwit_v0_address(hash160(pubkey))


def child_pubkey(chain_code, pubkey, index):
    """The non-hardened child of an extended public key: its chain code and compressed key."""
    digest = hmac.new(chain_code, pubkey + struct.pack(">I", index), hashlib.sha512).digest()
    x = int.from_bytes(pubkey[1:], "big")
    y = pow((x * x * x + 7) % P, (P + 1) // 4, P)
    if y & 1 != pubkey[0] & 1:
        y = P - y
    cx, cy = _point_add(point_mul(int.from_bytes(digest[:32], "big")), (x, y))
    return digest[32:], bytes([2 + (cy & 1)]) + cx.to_bytes(32, "big")


class WalletEncryptionTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.skip_unless_wallet()
        self.walletdir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(self.walletdir, mode=0o700)
        self.admin_line, self.admin_password = rpcauth_line("admin")
        self.node = self.add_node()
        self.start()

    def start(self, since=0):
        self.node.start([f"-walletdir={self.walletdir}", f"-rpcauth={self.admin_line}", "-rpcdoccheck=1",
                         "-debug=rpc"])
        self.node.wait_started(since=since)
        self.rpc = RPCClient(self.node.rpc_port, "admin", self.admin_password)
        self.addCleanup(self.rpc.close)

    def restart(self):
        since = len(self.node.read_debug_log())
        self.rpc.close()
        self.assertEqual(self.node.stop(), 0)
        self.start(since)

    def address(self, name, seen=None):
        """The wallet's first receive address, read from its file while it is unloaded. seen: descriptor ids that
        are no longer active (encryption replaces the descriptors), updated with the current ones."""
        seen = set() if seen is None else seen
        self.rpc.call("unloadwallet", name)
        current = {k: v for k, v in wpkh_addresses(os.path.join(self.walletdir, name, "wallet.dat")).items()
                   if k not in seen}
        self.assertEqual(self.rpc.call("loadwallet", name)["name"], name)
        self.assertEqual(len(current), 1, current)
        seen.update(current)
        return next(iter(current.values()))

    def is_locked(self):
        """The wallet's lock state as a client sees it: a locked wallet refuses to sign before reading the address."""
        try:
            self.rpc.call("signmessage", "x", "m")
        except RPCError as e:
            code = e.error["code"]
            self.assertIn(code, (-13, -5), e.error)
            return code == -13
        self.fail("signmessage signed with an invalid address")

    def test_encrypt_unlock_lock_and_change_the_passphrase(self):
        self.rpc.call("createwallet", "w")
        seen = set()
        funded = self.address("w", seen)
        self.rpc.call("generatetoaddress", 3, funded)
        for command, params in (("walletpassphrase", (PASSPHRASE, 60)), ("walletlock", ()),
                                ("walletpassphrasechange", (PASSPHRASE, NEW_PASSPHRASE))):
            self.assert_rpc_error(-15, f"Error: running with an unencrypted wallet, but {command} was called.",
                                  command, *params)
        self.assert_rpc_error(-8, "passphrase cannot be empty", "encryptwallet", "")
        self.assertEqual(self.rpc.call("encryptwallet", PASSPHRASE), ENCRYPTED)
        self.assert_rpc_error(-15, "Error: running with an encrypted wallet, but encryptwallet was called.",
                              "encryptwallet", "other")
        address = self.address("w", seen)
        self.assertNotEqual(address, funded)
        self.assertTrue(self.is_locked())
        self.assert_rpc_error(-13, UNLOCK_NEEDED, "signmessage", address, "m")

        self.assert_rpc_error(-14, INCORRECT, "walletpassphrase", "bad", 60)
        self.assert_rpc_error(-14, INCORRECT_ZERO, "walletpassphrase", PASSPHRASE + "\0", 60)
        self.assert_rpc_error(-8, "Timeout cannot be negative.", "walletpassphrase", "", -1)
        self.assert_rpc_error(-8, "Timeout cannot be negative.", "walletpassphrase", "bad", -1)
        self.assert_rpc_error(-8, "passphrase cannot be empty", "walletpassphrase", "", 60)
        self.assert_rpc_error(-1, "JSON integer out of range", "walletpassphrase", PASSPHRASE, 60.5)
        self.assertTrue(self.is_locked())

        self.assertIsNone(self.rpc.call("walletpassphrase", PASSPHRASE, 60))
        self.assertFalse(self.is_locked())
        signature = self.rpc.call("signmessage", address, "hello")
        self.assertTrue(self.rpc.call("verifymessage", address, signature, "hello"))
        # A wrong passphrase while unlocked leaves the unlock in place.
        self.assert_rpc_error(-14, INCORRECT, "walletpassphrase", "bad", 1)
        self.assertFalse(self.is_locked())
        self.assertIsNone(self.rpc.call("walletlock"))
        self.assertTrue(self.is_locked())
        self.assertIsNone(self.rpc.call("walletlock"))

        # The longest unlock is granted (cut to its maximum) and a shorter one replaces it.
        self.assertIsNone(self.rpc.call("walletpassphrase", PASSPHRASE, 100000001))
        self.assertFalse(self.is_locked())
        started = time.monotonic()
        self.assertIsNone(self.rpc.call("walletpassphrase", PASSPHRASE, 1))
        wait_until(self.is_locked, timeout=10, what="the relock timer")
        self.assertLess(time.monotonic() - started, 10)
        self.assertIsNone(self.rpc.call("walletpassphrase", PASSPHRASE, 0))
        wait_until(self.is_locked, timeout=10, what="the zero-second relock")

        self.assert_rpc_error(-14, INCORRECT, "walletpassphrasechange", "bad", NEW_PASSPHRASE)
        self.assert_rpc_error(-14, OLD_INCORRECT_ZERO, "walletpassphrasechange", "bad\0", NEW_PASSPHRASE)
        self.assert_rpc_error(-8, "passphrase cannot be empty", "walletpassphrasechange", PASSPHRASE, "")
        self.assertIsNone(self.rpc.call("walletpassphrasechange", PASSPHRASE, NEW_PASSPHRASE))
        self.assertTrue(self.is_locked())

        self.restart()
        self.assertEqual(self.rpc.call("loadwallet", "w")["name"], "w")
        self.assert_rpc_error(-14, INCORRECT, "walletpassphrase", PASSPHRASE, 60)
        self.assertIsNone(self.rpc.call("walletpassphrase", NEW_PASSPHRASE, 60))
        self.assertFalse(self.is_locked())
        self.rpc.call("walletlock")

        log = self.node.read_debug_log()
        self.assertIn("walletpassphrase", log)
        for secret in (PASSPHRASE, NEW_PASSPHRASE):
            self.assertNotIn(secret, log)

    def test_signing_refusals(self):
        self.rpc.call("createwallet", "w")
        owned = self.address("w")
        unowned = segwit_v0_address(hash160(compressed_pubkey(7)))
        self.assert_rpc_error(-5, "Invalid address", "signmessage", "x", "m")
        self.assert_rpc_error(-5, "Invalid address", "signmessage", "", "m")
        self.assert_rpc_error(-4, "Private key not available", "signmessage", unowned, "m")
        # An empty message is a message like any other.
        signature = self.rpc.call("signmessage", owned, "")
        self.assertTrue(self.rpc.call("verifymessage", owned, signature, ""))

    def test_signed_messages_of_every_receiving_type_verify(self):
        self.rpc.call("createwallet", "w")
        for address_type in ("bech32", "mldsa44", "mldsa87", None):
            with self.subTest(address_type=address_type):
                # No type: the default one, ML-DSA-87.
                address = self.rpc.call("getnewaddress", *(("", address_type) if address_type else ()))
                signature = self.rpc.call("signmessage", address, "a message")
                self.assertTrue(self.rpc.call("verifymessage", address, signature, "a message"))
                self.assertFalse(self.rpc.call("verifymessage", address, signature, "a message!"))

    def test_a_wallet_without_private_keys_has_nothing_to_encrypt(self):
        self.rpc.call("createwallet", "w", True)
        self.assert_rpc_error(-16, "Error: wallet does not contain private keys, nothing to encrypt.",
                              "encryptwallet", PASSPHRASE)
        self.assertEqual(self.rpc.call("listwallets"), ["w"])


if __name__ == "__main__":
    main()
