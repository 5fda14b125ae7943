#!/usr/bin/env python3
"""The wallet's unspent outputs and output locks over JSON-RPC on a real wallet file: a mature coinbase listed with
its flags and descriptors, an unconfirmed payment from outside with its mempool ancestry, locks kept across a restart
only when persistent, unlock-all clearing both kinds, and the refusals with their exact texts (each leaving the locks
as they were, and the node serving)."""

import hashlib
import hmac
import os
import sqlite3

from framework.rpc import node_rpc
from framework.test_framework import OrrindelTestCase, main
from framework.wallet import (P, MiniWallet, _point_add, hash160, point_mul, read_compact_size,
                              segwit_v0_address)


def first_receive_address(path):
    """The wallet's first external bech32 address, read from its database file (no command yet hands out a new
    address): the key cached at index 0 of its "wpkh(.../0/*)" descriptor."""
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        rows = [(bytes(k), bytes(v)) for k, v in db.execute("SELECT key, value FROM main").fetchall()]
    finally:
        db.close()

    def record_prefix(name):
        return bytes([len(name)]) + name.encode()

    descriptor_id = None
    for key, value in rows:
        prefix = record_prefix("walletdescriptor")
        if key.startswith(prefix) and len(key) == len(prefix) + 32:
            length, pos = read_compact_size(value, 0)
            text = value[pos:pos + length].decode()
            if text.startswith("wpkh(") and "/0/*" in text:
                descriptor_id = key[-32:]
    assert descriptor_id is not None, "no external bech32 descriptor in the wallet"
    # The wallet caches the extended key of ".../0", the parent of every index; index 0 is one public derivation
    # away.
    cache_key = record_prefix("walletdescriptorcache") + descriptor_id + (0).to_bytes(4, "little")
    for key, value in rows:
        if key == cache_key:
            length, pos = read_compact_size(value, 0)
            xpub = value[pos:pos + length]
            chain_code, pubkey = xpub[9:41], xpub[41:74]
            return segwit_v0_address(hash160(child_pubkey(chain_code, pubkey, 0)[1]))
    raise AssertionError("no cached extended key")


def child_pubkey(chain_code, pubkey, index):
    """(chain code, compressed key) of the unhardened child of an extended public key."""
    digest = hmac.new(chain_code, pubkey + index.to_bytes(4, "big"), hashlib.sha512).digest()
    x = int.from_bytes(pubkey[1:], "big")
    y = pow((x * x * x + 7) % P, (P + 1) // 4, P)
    if y & 1 != pubkey[0] & 1:
        y = P - y
    point = _point_add(point_mul(int.from_bytes(digest[:32], "big")), (x, y))
    return digest[32:], bytes([2 + (point[1] & 1)]) + point[0].to_bytes(32, "big")


class UnspentTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.skip_unless_wallet()
        self.walletdir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(self.walletdir, mode=0o700, exist_ok=True)
        self.node = self.add_node()
        self.args = [f"-walletdir={self.walletdir}", "-rpcdoccheck=1"]
        self.start()

    def start(self):
        since = len(self.node.read_debug_log()) if os.path.exists(self.node.debug_log_path) else 0
        self.node.start(self.args)
        self.node.wait_started(since=since)
        self.rpc = node_rpc(self.node)
        self.addCleanup(self.rpc.close)

    def restart(self):
        self.rpc.close()
        self.node.stop()
        self.start()
        self.rpc.call("loadwallet", "w")

    def new_wallet_address(self):
        self.rpc.call("createwallet", "w")
        self.rpc.call("unloadwallet", "w")
        address = first_receive_address(os.path.join(self.walletdir, "w", "wallet.dat"))
        self.rpc.call("loadwallet", "w")
        return address

    def outpoints(self, entries):
        return sorted((e["txid"], e["vout"]) for e in entries)

    def test_listing_locks_and_refusals(self):
        address = self.new_wallet_address()
        hashes = self.rpc.call("generatetoaddress", 101, address)
        coinbase = self.rpc.call("getblock", hashes[0])["tx"][0]

        listed = self.rpc.call("listunspent")
        self.assertEqual(len(listed), 1)
        entry = listed[0]
        self.assertEqual((entry["txid"], entry["vout"], entry["address"]), (coinbase, 0, address))
        self.assertTrue(entry["spendable"] and entry["solvable"] and entry["safe"])
        self.assertEqual(entry["confirmations"], 101)
        self.assertTrue(entry["parent_descs"] and entry["desc"])
        self.assertNotIn("ancestorcount", entry)
        self.assertEqual(list(entry)[:2], ["txid", "vout"])
        self.assertEqual(list(entry)[-1], "safe")
        # Immature coinbases join only when asked for.
        self.assertEqual(len(self.rpc.call("listunspent", 1, 9999999, [], True,
                                           {"include_immature_coinbase": True})), 101)
        self.assertEqual(len(self.rpc.call("listunspent", 1, 9999999, [], True,
                                           {"include_immature_coinbase": True, "maximumCount": 1})), 1)
        self.assertEqual(self.rpc.call("listunspent", 200, 300), [])

        # An unconfirmed payment from outside carries its mempool ancestry, the fees in base units.
        mini = MiniWallet(self.rpc)
        mini.mine(101)
        script = bytes.fromhex(self.rpc.call("validateaddress", address)["scriptPubKey"])
        coin = mini.mature_coins(self.rpc.call("getblockcount") + 1)[0]
        fee = 10_000
        payment = mini.spend([coin], [(script, 1_000_000), (mini.script, coin.value - 1_000_000 - fee)])
        self.rpc.call("sendrawtransaction", payment.hex())
        unconfirmed = [e for e in self.rpc.call("listunspent", 0) if e["confirmations"] == 0]
        self.assertEqual(len(unconfirmed), 1)
        self.assertEqual(unconfirmed[0]["txid"], payment.txid())
        self.assertEqual(unconfirmed[0]["ancestorcount"], 1)
        self.assertIsInstance(unconfirmed[0]["ancestorfees"], int)
        self.assertEqual(unconfirmed[0]["ancestorfees"], fee)
        self.assertFalse(unconfirmed[0]["safe"])
        self.assertNotIn(payment.txid(), [e["txid"] for e in self.rpc.call("listunspent", 0, 9999999, [], False)])
        mini.mine(1, [payment])

        # Locks: one persistent, one in memory only.
        all_coins = self.outpoints(self.rpc.call("listunspent"))
        persistent, memory = all_coins[0], all_coins[1]
        as_obj = lambda o: {"txid": o[0], "vout": o[1]}
        self.assertTrue(self.rpc.call("lockunspent", False, [as_obj(persistent)], True))
        self.assertTrue(self.rpc.call("lockunspent", False, [as_obj(memory)]))
        self.assertEqual(self.outpoints(self.rpc.call("listlockunspent")), sorted([persistent, memory]))
        self.assertNotIn(persistent, self.outpoints(self.rpc.call("listunspent")))

        # Each refusal leaves the locks as they were.
        locks = self.rpc.call("listlockunspent")
        other_network = segwit_v0_address(bytes(20), hrp="gvxr")
        unknown = {"txid": "ab" * 32, "vout": 0}
        fresh = as_obj(all_coins[2])
        refusals = [
            (-8, f"Invalid parameter, duplicated address: {address}", "listunspent", 1, 9999999,
             [address, address]),
            (-5, f"Invalid Vellnor address: {other_network}", "listunspent", 1, 9999999, [other_network]),
            (-3, "Unexpected key foo", "listunspent", 1, 9999999, [], True, {"foo": 1}),
            (-3, "Amount out of range", "listunspent", 1, 9999999, [], True, {"minimumAmount": -1}),
            (-8, "Invalid parameter, unknown transaction", "lockunspent", False, [unknown]),
            (-8, "Invalid parameter, vout cannot be negative", "lockunspent", False,
             [{"txid": "ab" * 32, "vout": -1}]),
            (-8, "Invalid parameter, output already locked", "lockunspent", False, [as_obj(memory)]),
            (-8, "Invalid parameter, expected locked output", "lockunspent", True, [fresh]),
            # The first two elements are valid; the third fails, and nothing is applied.
            (-8, "Invalid parameter, vout index out of bounds", "lockunspent", False,
             [fresh, as_obj(all_coins[3]), {"txid": fresh["txid"], "vout": 99}]),
            (-3, "Missing vout", "lockunspent", False, [fresh, {"txid": fresh["txid"]}], True),
        ]
        for code, message, method, *params in refusals:
            self.assert_rpc_error(code, message, method, *params)
            self.assertEqual(self.rpc.call("listlockunspent"), locks, message)
        self.assertEqual(len(self.rpc.call("listunspent", 1, 9999999, [], True, {"minimumAmount": "0.005"})),
                         len(all_coins) - 2)

        # Across a restart only the persistent lock remains.
        self.restart()
        self.assertEqual(self.outpoints(self.rpc.call("listlockunspent")), [persistent])
        self.assertNotIn(persistent, self.outpoints(self.rpc.call("listunspent")))

        # Unlock-all clears both kinds, in memory and on file.
        self.assertTrue(self.rpc.call("lockunspent", False, [as_obj(memory)]))
        self.assertTrue(self.rpc.call("lockunspent", True))
        self.assertEqual(self.rpc.call("listlockunspent"), [])
        self.restart()
        self.assertEqual(self.rpc.call("listlockunspent"), [])
        self.assertEqual(self.outpoints(self.rpc.call("listunspent")), all_coins)


if __name__ == "__main__":
    main()
