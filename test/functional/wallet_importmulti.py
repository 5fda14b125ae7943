#!/usr/bin/env python3
"""A batch of legacy imports with "importmulti", end to end with every reply checked against its documented shape
(-rpcdoccheck=1), on legacy wallets written as fixture files (the daemon makes only descriptor wallets): the one
rescan finds a payment made before the import as watch-only, and without the rescan it stays unseen; each request
answers in its own result, in order; a call refused as a whole writes nothing; a locked wallet takes watch-only
requests but never a private key; and on a pruned node the requests the rescan could not cover turn into failures.
No private key of a request reaches the log (every category on)."""

import json
import os
import re

from framework.legacy_wallet import LegacyWalletFile
from framework.rpc import PathClient, RPCError
from framework.test_framework import OrrindelTestCase, main
from framework.wallet import (MiniWallet, base58check, compressed_pubkey, hash160, segwit_v0_address,
                              with_descriptor_checksum, wif)

LEGACY_ONLY = (-4, "Only legacy wallets are supported by this command")
LOCKED = (-13, "Error: Please enter the wallet passphrase with walletpassphrase first.")
REGTEST_PKH_PREFIX = 95
REGTEST_P2SH_PREFIX = 197
ALL_KEYS = ("All private keys are provided, outputs will be considered spendable. If this is intentional, do not "
            "specify the watchonly flag.")
MISSING_KEYS = ("Some private keys are missing, outputs will be considered watchonly. If this is intentional, "
                "specify the watchonly flag.")
UNRECOGNIZED = ("Importing as non-solvable: unrecognized script. If this is intentional, don't provide any keys, "
                "pubkeys, witnessscript, or redeemscript.")
RESCAN_FAILED = re.compile(
    r"Rescan failed for key with creation timestamp (-?\d+)\. There was an error reading a block from time (\d+), "
    r"which is after or within 7200 seconds of key creation, and could contain transactions pertaining to the key\. "
    r"As a result, transactions and coins using this key may not appear in the wallet\. This error could be caused "
    r"by pruning or data corruption \(see orrindeld log for details\) and could be dealt with by downloading and "
    r"rescanning the relevant blocks \(see -reindex option and rescanblockchain RPC\)\.")

WATCHED = 0x77
KEYED = 0x78
PUBKEY_ONLY = 0x79


def key_address(secret):
    return segwit_v0_address(hash160(compressed_pubkey(secret)))


def legacy_address(secret):
    return base58check(bytes([REGTEST_PKH_PREFIX]) + hash160(compressed_pubkey(secret)))


def by_address(address, timestamp=0, **extra):
    return dict({"scriptPubKey": {"address": address}, "timestamp": timestamp}, **extra)


class WalletImportMultiTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.skip_unless_wallet()
        self.walletdir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(self.walletdir, mode=0o700)

    def start(self, extra_args=()):
        self.node = self.add_node()
        self.node.start([f"-walletdir={self.walletdir}", "-rpcdoccheck=1", "-debug=1"] + list(extra_args))
        self.rpc = self.rpc_of(self.node)

    def wallet(self, name):
        return PathClient(self.rpc, f"/wallet/{name}")

    def legacy_wallet(self, name, **fixture_args):
        fixture = LegacyWalletFile(os.path.join(self.walletdir, name), **fixture_args)
        fixture.write()
        self.rpc.call("loadwallet", name)
        return fixture, self.wallet(name)

    def assert_error(self, expected, client, *params):
        with self.assertRaises(RPCError) as ctx:
            client.call("importmulti", *params)
        error = ctx.exception.error
        self.assertEqual((error["code"], error["message"]), expected, params)

    def named_call(self, path, method, params):
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params})
        reply = self.rpc.raw(body, path=path)
        self.assertEqual(reply.status, 200, reply.body)
        return json.loads(reply.body)["result"]

    def assert_no_secret_logged(self, *secrets):
        log = self.node.read_debug_log()
        for secret in secrets:
            self.assertNotIn(wif(secret), log)
            self.assertNotIn(secret.to_bytes(32, "big").hex(), log)

    def watchonly_trusted(self, client):
        return client.call("getbalances").get("watchonly", {}).get("trusted", 0)

    def test_the_rescan_finds_an_earlier_payment_as_watchonly_and_without_it_the_payment_stays_unseen(self):
        self.start()
        self.rpc.call("createwallet", "miner")
        miner = self.wallet("miner")
        self.rpc.call("generatetoaddress", 101, miner.call("getnewaddress", "", "bech32"))
        address = key_address(WATCHED)
        miner.call("sendtoaddress", address, 2)
        self.rpc.call("generatetoaddress", 1, miner.call("getnewaddress", "", "bech32"))

        _, scan = self.legacy_wallet("scan")
        self.assertNotIn("watchonly", scan.call("getbalances"))
        self.assertEqual(scan.call("importmulti", [by_address(address)]), [{"success": True}])
        self.assertEqual(self.watchonly_trusted(scan), 2)
        info = scan.call("getaddressinfo", address)
        # Creation time 0 is stored as 1: the key store reads 0 as "no time known".
        self.assertEqual((info["ismine"], info["iswatchonly"], info.get("timestamp")), (False, True, 1))

        # "rescan" as an options object and as a named argument of its own.
        for name, call in [
                ("positional", lambda w: w.call("importmulti", [by_address(address)], {"rescan": False})),
                ("named", lambda w: self.named_call(f"/wallet/{name}", "importmulti",
                                                    {"requests": [by_address(address)], "rescan": False}))]:
            with self.subTest(name=name):
                _, client = self.legacy_wallet(name)
                self.assertEqual(call(client), [{"success": True}])
                self.assertTrue(client.call("getaddressinfo", address)["iswatchonly"])
                self.assertEqual(self.watchonly_trusted(client), 0)
        self.assert_error((-3, "JSON value of type string is not of expected type bool"), scan,
                          [by_address(address)], {"rescan": "no"})

    def test_each_request_answers_in_its_own_result_in_order(self):
        self.start()
        fixture, legacy = self.legacy_wallet("legacy")
        self.rpc.call("createwallet", "modern")
        mldsa = self.wallet("modern").call("getnewaddress")
        self.assertEqual(self.wallet("modern").call("getaddressinfo", mldsa)["ismine"], True)

        inner_p2sh = "a914" + hash160(b"inner").hex() + "87"
        nested = base58check(bytes([REGTEST_P2SH_PREFIX]) + hash160(bytes.fromhex(inner_p2sh)))
        owned_script = "76a914" + hash160(compressed_pubkey(fixture.seed_secret)).hex() + "88ac"
        tr_desc = with_descriptor_checksum(f"tr({compressed_pubkey(KEYED).hex()})")
        requests = [
            by_address(key_address(KEYED), keys=[wif(KEYED)], watchonly=True),
            by_address(legacy_address(PUBKEY_ONLY), pubkeys=[compressed_pubkey(PUBKEY_ONLY).hex()]),
            by_address(nested, redeemscript=inner_p2sh),
            by_address(key_address(WATCHED), internal=True, label="x"),
            by_address(key_address(WATCHED), redeemscript=5),
            {"scriptPubKey": owned_script, "timestamp": 0},
            {"desc": tr_desc, "timestamp": 0},
            by_address(mldsa, keys=[wif(KEYED + 1)]),
        ]
        self.assertEqual(legacy.call("importmulti", requests), [
            {"success": True, "warnings": [ALL_KEYS]},
            {"success": True, "warnings": [MISSING_KEYS]},
            {"success": False, "error": {"code": -5, "message": "Trying to nest P2SH inside another P2SH"}},
            {"success": False, "error": {"code": -8, "message": "Internal addresses should not have a label"}},
            {"success": False, "error": {"code": -1, "message": "Missing required fields"}},
            {"success": False, "error": {
                "code": -4,
                "message": f"The wallet already contains the private key for this address or script (\"{owned_script}\")"}},
            {"success": False, "error": {"code": -5,
                                         "message": "Bech32m descriptors cannot be imported into legacy wallets"}},
            {"success": True, "warnings": [UNRECOGNIZED]},
        ])
        keyed = legacy.call("getaddressinfo", key_address(KEYED))
        self.assertEqual((keyed["ismine"], keyed["solvable"]), (True, True))
        pub_only = legacy.call("getaddressinfo", legacy_address(PUBKEY_ONLY))
        self.assertEqual((pub_only["iswatchonly"], pub_only["solvable"]), (True, True))
        self.assertFalse(legacy.call("getaddressinfo", nested)["iswatchonly"])
        self.assertFalse(legacy.call("getaddressinfo", key_address(WATCHED))["iswatchonly"])
        # The ML-DSA output is watched, but its key went nowhere: nothing in the legacy store can solve it.
        watched = legacy.call("getaddressinfo", mldsa)
        self.assertEqual((watched["ismine"], watched["iswatchonly"], watched["solvable"]), (False, True, False))
        self.assert_no_secret_logged(KEYED, KEYED + 1)

    def test_a_call_refused_as_a_whole_writes_nothing(self):
        self.start()
        _, legacy = self.legacy_wallet("legacy")
        self.legacy_wallet("locked", master_key=True)
        self.rpc.call("createwallet", "modern")
        first = by_address(key_address(WATCHED), watchonly=True)
        for expected, name, requests in [
                ((-3, "Missing required timestamp field for key"), "legacy",
                 [first, {"scriptPubKey": {"address": key_address(KEYED)}}]),
                ((-3, "Missing required timestamp field for key"), "legacy", [first, "no object"]),
                ((-3, "Expected number or \"now\" timestamp value for key. got type string"), "legacy",
                 [first, by_address(key_address(KEYED), "NOW")]),
                ((-3, "Expected number or \"now\" timestamp value for key. got type bool"), "legacy",
                 [first, by_address(key_address(KEYED), True)]),
                ((-1, "JSON integer out of range"), "legacy", [first, by_address(key_address(KEYED), 2**64)]),
                # One request that may need a key is enough to need the passphrase.
                (LOCKED, "locked", [first, by_address(key_address(KEYED))]),
                (LOCKED, "locked", [first, by_address(key_address(KEYED), watchonly=False)]),
                ((-3, "JSON value of type string is not of expected type bool"), "locked",
                 [first, by_address(key_address(KEYED), watchonly="yes")]),
                (LEGACY_ONLY, "modern", [first]),
        ]:
            with self.subTest(expected=expected, requests=requests):
                self.assert_error(expected, self.wallet(name), requests)
                if name != "modern":
                    self.assertFalse(self.wallet(name).call("getaddressinfo", key_address(WATCHED))["iswatchonly"])
        self.assertEqual(legacy.call("importmulti", []), [])
        self.assertEqual(self.wallet("locked").call("importmulti", []), [])

    def test_a_locked_wallet_watches_but_never_takes_a_private_key(self):
        self.start()
        _, locked = self.legacy_wallet("locked", master_key=True)
        self.assertEqual(locked.call("importmulti", [by_address(key_address(WATCHED), "now", watchonly=True)]),
                         [{"success": True}])
        self.assertTrue(locked.call("getaddressinfo", key_address(WATCHED))["iswatchonly"])

        # Every request says watch-only, so the call gets past the passphrase check, but the key store refuses the
        # key: the request fails, and the secret is written nowhere.
        reply = locked.call("importmulti", [by_address(key_address(KEYED), "now", keys=[wif(KEYED)], watchonly=True)])
        self.assertEqual(reply, [{"success": False, "error": {"code": -4, "message": "Error adding key to wallet"},
                                  "warnings": [ALL_KEYS]}])
        self.assertFalse(locked.call("getaddressinfo", key_address(KEYED))["ismine"])
        self.rpc.call("unloadwallet", "locked")
        secret = KEYED.to_bytes(32, "big")
        for entry in os.listdir(os.path.join(self.walletdir, "locked")):
            with open(os.path.join(self.walletdir, "locked", entry), "rb") as f:
                self.assertNotIn(secret, f.read(), entry)
        self.assert_no_secret_logged(KEYED)

    def test_requests_the_rescan_could_not_cover_turn_into_failures_on_a_pruned_node(self):
        self.start(["-prune=1", "-fastprune"])
        miner = MiniWallet(self.rpc)
        self.rpc.call("generatetoaddress", 10, miner.address)
        # Loaded while every block is there: a wallet with no block seen yet cannot load on pruned data.
        _, legacy = self.legacy_wallet("legacy")
        while self.rpc.call("getblockcount") < 700:
            self.rpc.call("generatetoaddress", 100, miner.address)
        self.assertGreater(self.rpc.call("pruneblockchain", 300), 0)
        tip_time = self.rpc.call("getblockheader", self.rpc.call("getbestblockhash"))["time"]

        late = tip_time + 100_000
        reply = legacy.call("importmulti", [
            by_address(key_address(WATCHED), pubkeys=[compressed_pubkey(WATCHED).hex()]),
            by_address(key_address(KEYED), late),
            by_address("nowhere"),
            by_address(key_address(PUBKEY_ONLY), -5),
        ])
        self.assertEqual(len(reply), 4)
        failed_times = []
        for index, timestamp in [(0, 0), (3, -5)]:
            # The warnings of a request that succeeded are gone with its success.
            self.assertEqual(list(reply[index]), ["success", "error"])
            self.assertFalse(reply[index]["success"])
            self.assertEqual(reply[index]["error"]["code"], -1)
            match = RESCAN_FAILED.fullmatch(reply[index]["error"]["message"])
            self.assertIsNotNone(match, reply[index]["error"]["message"])
            self.assertEqual(int(match.group(1)), timestamp)
            failed_times.append(int(match.group(2)))
        self.assertEqual(failed_times[0], failed_times[1])
        self.assertLessEqual(failed_times[0], tip_time)
        # Created after the unreadable blocks, and refused anyway: both keep their results.
        self.assertEqual(reply[1], {"success": True})
        self.assertEqual(reply[2], {"success": False, "error": {"code": -5, "message": "Invalid address \"nowhere\""}})
        # The imports themselves stay.
        self.assertTrue(legacy.call("getaddressinfo", key_address(WATCHED))["iswatchonly"])


if __name__ == "__main__":
    main()
