"""A legacy (non-descriptor) SQLite wallet file written by the tests themselves, since the daemon only creates
descriptor wallets: the table and header fields the daemon checks, a "minversion" record of the latest version, an
HD chain whose seed is the one private key of the file, and that key's "key" record. By default no "flags" record,
so no descriptor flag. Keys are small fixed secrets, so a test can name them, their public keys and their addresses."""

import os
import sqlite3
import struct

from framework.wallet import (base58check, compact_size, compressed_pubkey, hash160, hash256, point_mul,
                              segwit_v0_address, REGTEST_WIF_PREFIX)

# The regtest network's message-start bytes, which the file's header carries as its application id.
REGTEST_MESSAGE_START = bytes([0xfc, 0xe7, 0x1e, 0xc7])
LATEST_VERSION = 169900
SEED_SECRET = 0x5EED


def _string(text):
    data = text.encode()
    return compact_size(len(data)) + data


def _bytes(data):
    return compact_size(len(data)) + data


def uncompressed_pubkey(secret):
    x, y = point_mul(secret)
    return b"\x04" + x.to_bytes(32, "big") + y.to_bytes(32, "big")


def private_key_der(secret):
    """The shortest form the key reader takes: the sequence header, the version 1 and the 32-byte secret."""
    body = b"\x02\x01\x01\x04\x20" + secret.to_bytes(32, "big")
    return b"\x30\x81" + bytes([len(body)]) + body


class LegacyWalletFile:
    def __init__(self, path, seed_secret=SEED_SECRET, version=LATEST_VERSION, flags=None):
        """version is the "minversion" record's; flags, when given, is written as the "flags" record."""
        self.path = path
        self.seed_secret = seed_secret
        self.version = version
        self.flags = flags

    def records(self):
        seed_pub = compressed_pubkey(self.seed_secret)
        der = private_key_der(self.seed_secret)
        # HD chain version 2 (split into external and internal chains): counters 0, the seed's key id.
        chain = struct.pack("<iI", 2, 0) + hash160(seed_pub) + struct.pack("<I", 0)
        records = [
            (_string("minversion"), struct.pack("<i", self.version)),
            (_string("hdchain"), chain),
            (_string("key") + _bytes(seed_pub), _bytes(der) + hash256(seed_pub + der)),
        ]
        if self.flags is not None:
            records.append((_string("flags"), struct.pack("<Q", self.flags)))
        return records

    def write(self):
        os.makedirs(self.path, mode=0o700, exist_ok=True)
        file_path = os.path.join(self.path, "wallet.dat")
        db = sqlite3.connect(file_path)
        try:
            db.execute("CREATE TABLE main(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL)")
            db.execute(f"PRAGMA application_id = {int.from_bytes(REGTEST_MESSAGE_START, 'big', signed=True)}")
            db.execute("PRAGMA user_version = 0")
            db.executemany("INSERT INTO main(key, value) VALUES (?, ?)", self.records())
            db.commit()
        finally:
            db.close()
        os.chmod(file_path, 0o600)

    def seed_wif(self, compressed=True):
        payload = bytes([REGTEST_WIF_PREFIX]) + self.seed_secret.to_bytes(32, "big")
        return base58check(payload + (b"\x01" if compressed else b""))

    def other_wif(self):
        return base58check(bytes([REGTEST_WIF_PREFIX]) + (self.seed_secret + 1).to_bytes(32, "big") + b"\x01")

    def seed_address(self):
        """The key-hash witness address of the seed key, which the wallet holds."""
        return segwit_v0_address(hash160(compressed_pubkey(self.seed_secret)))

    @staticmethod
    def pubkey_hex(secret, compressed=True):
        """The public key of a small secret the wallet does not hold."""
        return (compressed_pubkey(secret) if compressed else uncompressed_pubkey(secret)).hex()
