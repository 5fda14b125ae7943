"""A legacy (non-descriptor) wallet file written by the tests themselves, since the daemon only creates descriptor
wallets: as SQLite (the table and header fields the daemon checks) or in the old Berkeley format that migration
reads. Its records: a "minversion" record of the latest version, an empty best-block locator, an HD chain whose
seed is the one private key of the file, and that key's "key" record. By default no "flags" record, so no
descriptor flag. Keys are small fixed secrets, so a test can name them, their public keys and their addresses."""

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
    def __init__(self, path, seed_secret=SEED_SECRET, version=LATEST_VERSION, flags=None, watched=(),
                 master_key=False):
        """version is the "minversion" record's; flags, when given, is written as the "flags" record; watched are
        secrets the wallet does not hold whose key-hash witness scripts it watches. master_key adds a master-key
        record that no passphrase opens: the wallet counts as encrypted, and every unlock fails."""
        self.path = path
        self.seed_secret = seed_secret
        self.version = version
        self.flags = flags
        self.watched = tuple(watched)
        self.master_key = master_key

    def records(self):
        seed_pub = compressed_pubkey(self.seed_secret)
        der = private_key_der(self.seed_secret)
        # HD chain version 2 (split into external and internal chains): counters 0, the seed's key id.
        chain = struct.pack("<iI", 2, 0) + hash160(seed_pub) + struct.pack("<I", 0)
        records = [
            (_string("minversion"), struct.pack("<i", self.version)),
            (_string("hdchain"), chain),
            (_string("key") + _bytes(seed_pub), _bytes(der) + hash256(seed_pub + der)),
            # The empty locator of a wallet that has seen no block yet (a version, then no hashes).
            (_string("bestblock_nomerkle"), struct.pack("<i", self.version) + compact_size(0)),
        ]
        if self.flags is not None:
            records.append((_string("flags"), struct.pack("<Q", self.flags)))
        if self.master_key:
            # Encrypted key bytes of no key, a salt, derivation method 0 and its iteration count, no parameters.
            value = _bytes(bytes(range(48))) + _bytes(b"saltsalt") + struct.pack("<II", 0, 25000) + _bytes(b"")
            records.append((_string("mkey") + struct.pack("<I", 1), value))
        for secret in self.watched:
            script = b"\x00\x14" + hash160(compressed_pubkey(secret))
            records.append((_string("watchs") + _bytes(script), b"1"))
        return records

    def write_berkeley(self, mode=0o600):
        """The same records in the old Berkeley format, the form the migration reads; mode is the file's."""
        os.makedirs(self.path, mode=0o700, exist_ok=True)
        file_path = os.path.join(self.path, "wallet.dat")
        with open(file_path, "wb") as f:
            f.write(berkeley_file(self.records()))
        os.chmod(file_path, mode)
        return file_path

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
        return self.key_address(self.seed_secret)

    @staticmethod
    def key_address(secret):
        """The key-hash witness address of any small secret's key (a watched one, say)."""
        return segwit_v0_address(hash160(compressed_pubkey(secret)))

    @staticmethod
    def pubkey_hex(secret, compressed=True):
        """The public key of a small secret the wallet does not hold."""
        return (compressed_pubkey(secret) if compressed else uncompressed_pubkey(secret)).hex()


# The Berkeley B-tree layout of the old wallet files, enough for one small sub-database: version 9, 4096-byte
# little-endian pages, every page carrying the log position (0, 1) of a cleanly closed file.
BDB_PAGE_SIZE = 4096
BDB_BTREE_MAGIC = 0x00053162
BDB_HEADER_SIZE = 26
BDB_LEAF_PAGE = 5
BDB_META_PAGE = 9
BDB_SUBDATABASES = 0x20
BDB_KEYDATA = 1


def _bdb_meta_page(page_no, root, last):
    page = bytearray(BDB_PAGE_SIZE)
    struct.pack_into("<IIIIII", page, 0, 0, 1, page_no, BDB_BTREE_MAGIC, 9, BDB_PAGE_SIZE)
    page[25] = BDB_META_PAGE
    struct.pack_into("<I", page, 32, last)
    struct.pack_into("<I", page, 48, BDB_SUBDATABASES)
    struct.pack_into("<I", page, 88, root)
    return page


def _bdb_leaf_page(page_no, items):
    """A leaf holding the items (keys and values alternating) from the page end down, the index after the header."""
    page = bytearray(BDB_PAGE_SIZE)
    at = BDB_PAGE_SIZE
    offsets = []
    for data in items:
        at -= 3 + len(data)
        offsets.append(at)
        struct.pack_into("<HB", page, at, len(data), BDB_KEYDATA)
        page[at + 3:at + 3 + len(data)] = data
    if at < BDB_HEADER_SIZE + 2 * len(items):
        raise ValueError("records do not fit one leaf page")
    struct.pack_into("<IIIIIHHBB", page, 0, 0, 1, page_no, 0, 0, len(items), at, 1, BDB_LEAF_PAGE)
    for i, offset in enumerate(offsets):
        struct.pack_into("<H", page, BDB_HEADER_SIZE + 2 * i, offset)
    return page


def berkeley_file(records):
    """The bytes of a file whose sub-database "main" holds the records (key, value) on one leaf: the outer meta
    page, the outer root naming the sub-database's meta page, that meta page, and the leaf."""
    last = 3
    items = [data for record in sorted(records) for data in record]
    pages = [
        _bdb_meta_page(0, root=1, last=last),
        _bdb_leaf_page(1, [b"main", (2).to_bytes(4, "big")]),
        _bdb_meta_page(2, root=3, last=last),
        _bdb_leaf_page(3, items),
    ]
    return b"".join(pages)
