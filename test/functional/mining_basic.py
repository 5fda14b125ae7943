#!/usr/bin/env python3
"""Mining end to end: generatetoaddress with each work kind, generateblock with and without submitting,
submitblock and submitheader, the refusals of the generation commands, and the test wallet's own spends (coinbase
maturity, chains, packages and double spends in blocks it builds)."""

import json

from framework.rpc import RPCError
from framework.test_framework import OrrindelTestCase, main
from framework.wallet import (MiniWallet, Transaction, TxIn, TxOut, header_length, parse_block, unified_digest,
                              with_descriptor_checksum)

PAYABLE_REFUSAL = "Error: Output cannot be paid on this network (only P2WPKH and ML-DSA scripts)"
P2PKH_ADDRESS = "fQna6UCypCszqVSDYdkbtmGiv2vAYP9zmo"


class MiningTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.node, self.rpc = self.start_node_with_rpc()
        self.wallet = MiniWallet(self.rpc)

    def assert_rpc_error(self, code, message, method, *params, prefix=False):
        with self.assertRaises(RPCError) as ctx:
            self.rpc.call(method, *params)
        error = ctx.exception.error
        self.assertEqual(error["code"], code, error)
        if prefix:
            self.assertTrue(error["message"].startswith(message), error)
        else:
            self.assertEqual(error["message"], message)
        return error["message"]

    def test_generation_commands(self):
        self.assertEqual(self.wallet.address, "gvxrrt1qw508d6qejxtdg4y5r3zarvary0c5xw7kt2jm9u")
        self.assertEqual(self.wallet.tip()[1], 0)
        for height, kind in enumerate(["blake2b", "sha256d", "fp8gym", "poseidon2"], start=1):
            hashes = self.rpc.call("generatetoaddress", 1, self.wallet.address, 1000000, kind)
            self.assertEqual(len(hashes), 1, kind)
            self.assertEqual(self.wallet.tip(), (hashes[0], height), kind)
        self.assertEqual(len(self.rpc.call("generatetoaddress", 2, self.wallet.address)), 2)
        tip = self.wallet.tip()
        self.assertEqual(tip[1], 6)

        for kind in ["Blake2b", "sha256", ""]:
            self.assert_rpc_error(-8, "work_kind must be blake2b, sha256d, fp8gym, or poseidon2",
                                  "generatetoaddress", 1, self.wallet.address, 1000000, kind)
        self.assert_rpc_error(-5, "Error: Invalid address", "generatetoaddress", 1, "notanaddress")
        self.assert_rpc_error(-5, PAYABLE_REFUSAL, "generatetoaddress", 1, P2PKH_ADDRESS)
        self.assert_rpc_error(-5, PAYABLE_REFUSAL, "generateblock", P2PKH_ADDRESS, [])
        self.assert_rpc_error(-5, "Error: Invalid address or descriptor", "generateblock", "nonsense", [])
        self.assertEqual(self.rpc.call("generatetoaddress", 0, self.wallet.address), [])
        self.assertEqual(self.rpc.call("generatetoaddress", -3, self.wallet.address), [])
        self.assertEqual(self.rpc.call("generatetoaddress", 1, self.wallet.address, 0), [])
        message = self.assert_rpc_error(-32601, "generate\n", "generate", prefix=True)
        self.assertIn("has been replaced by the -generate cli option", message)
        conversions = self.rpc.call("help", "dump_all_command_conversions")
        self.assertEqual([row for row in conversions if row[0] in ("generateblock", "generatetoaddress",
                                                                   "submitblock", "submitheader", "generate")],
                         [["generateblock", 0, "output", True], ["generateblock", 1, "transactions", False],
                          ["generateblock", 2, "submit", False], ["generatetoaddress", 0, "nblocks", False],
                          ["generatetoaddress", 1, "address", True], ["generatetoaddress", 2, "maxtries", False],
                          ["generatetoaddress", 3, "work_kind", True], ["submitblock", 0, "hexdata", True],
                          ["submitblock", 1, "dummy", True], ["submitheader", 0, "hexdata", True]])
        overview = self.rpc.call("help")
        mining = overview.split("== Mining ==\n")[1].split("\n\n")[0].split("\n")
        self.assertEqual([line.split(" ")[0] for line in mining],
                         ["getblocktemplate", "getmininginfo", "getnetworkhashps", "getprioritisedtransactions",
                          "prioritisetransaction", "submitblock", "submitheader"])
        self.assertNotIn("generate", overview)
        self.assertEqual(self.rpc.call("help", "generatetoaddress").split("\n")[0],
                         'generatetoaddress nblocks "address" ( maxtries "work_kind" )')
        # Named parameters reach their positions.
        reply = json.loads(self.rpc.raw(json.dumps({
            "jsonrpc": "2.0", "id": 1, "method": "generatetoaddress",
            "params": {"address": self.wallet.address, "nblocks": 1, "work_kind": "sha256d"}})).body)
        self.assertEqual(len(reply["result"]), 1, reply)
        tip = self.wallet.tip()
        self.assertEqual(tip, (reply["result"][0], 7))

        # No refusal moved the chain, and the node still serves.
        self.assertEqual(self.wallet.tip(), tip)

    def test_descriptor_outputs(self):
        key = self.wallet.pubkey.hex()
        paying = [f"addr({self.wallet.address})", with_descriptor_checksum(f"addr({self.wallet.address})"),
                  f"wpkh({key})", with_descriptor_checksum(f"wpkh({key})"),
                  f"combo({key})"]  # combo's third script is the witness key hash
        tip = self.wallet.tip()
        for desc in paying:
            reply = self.rpc.call("generateblock", desc, [], False)
            _, txs = parse_block(bytes.fromhex(reply["hex"]))
            self.assertEqual(txs[0].outputs[0].script, self.wallet.script, desc)
        self.assertEqual(self.wallet.tip(), tip)

        for height, desc in enumerate(paying[:4], start=tip[1] + 1):
            hashes = self.rpc.call("generatetodescriptor", 1, desc)
            self.assertEqual(self.wallet.tip(), (hashes[0], height), desc)
        tip = self.wallet.tip()

        wpkh = f"wpkh({key})"
        good = with_descriptor_checksum(wpkh)
        bad_checksum = good[:-1] + ("q" if good[-1] != "q" else "p")
        self.assert_rpc_error(-5, PAYABLE_REFUSAL, "generatetodescriptor", 1, "raw(51)")
        self.assert_rpc_error(-5, PAYABLE_REFUSAL, "generateblock", f"pkh({key})", [])
        self.assert_rpc_error(-5, PAYABLE_REFUSAL, "generatetodescriptor", 1, f"pkh({key})")
        message = self.assert_rpc_error(-5, "", "generatetodescriptor", 1, bad_checksum, prefix=True)
        self.assertIn("checksum", message.lower())
        message = self.assert_rpc_error(-5, "", "generatetodescriptor", 1, "nonsense", prefix=True)
        self.assertNotEqual(message, "")
        self.assert_rpc_error(-5, "Error: Invalid address or descriptor", "generateblock", "nonsense", [])
        self.assertEqual(self.wallet.tip(), tip)

    def test_block_submission(self):
        self.wallet.mine(2)
        tip = self.wallet.tip()
        reply, header, txs = self.wallet.build_block()
        self.assertEqual(sorted(reply), ["hash", "hex"])
        self.assertEqual(len(txs), 1)
        self.assertEqual(txs[0].outputs[0].script, self.wallet.script)
        self.assertEqual(self.wallet.tip(), tip)  # submit false leaves the chain alone

        header_hex = reply["hex"][:2 * header_length(bytes.fromhex(reply["hex"]))]
        self.assertIsNone(self.rpc.call("submitheader", header_hex))
        self.assertIsNone(self.rpc.call("submitblock", reply["hex"]))
        self.assertEqual(self.rpc.call("submitblock", reply["hex"]), "duplicate")
        self.assertEqual(self.wallet.tip(), (reply["hash"], tip[1] + 1))
        self.assertIsNone(self.rpc.call("submitheader", header_hex))  # known and valid

        # A block whose work misses its (much harder) target is answered with the reject reason, not an error.
        bad, _, _ = self.wallet.build_block()
        bad_bits = bad["hex"][:144] + "ffff0f1d" + bad["hex"][152:]
        self.assertEqual(self.rpc.call("submitblock", bad_bits), "high-hash")
        self.assert_rpc_error(-22, "Block decode failed", "submitblock", "zz")
        self.assert_rpc_error(-22, "Block decode failed", "submitblock", reply["hex"][:-2])
        self.assert_rpc_error(-22, "Block header decode failed", "submitheader", "zz")
        fresh, _, _ = self.wallet.build_block()
        fresh_header = fresh["hex"][:2 * 166]
        self.assert_rpc_error(-25, "high-hash", "submitheader", fresh_header[:144] + "ffff0f1d" + fresh_header[152:])
        legacy = fresh_header[:6] + "%02x" % (int(fresh_header[6:8], 16) & 0x7F) + fresh_header[8:160]
        self.assert_rpc_error(-25, "bad-version-blake2b", "submitheader", legacy)
        orphan = header_hex[:8] + "11" * 32 + header_hex[72:]
        self.assert_rpc_error(-25, "Must submit previous header (" + "11" * 32 + ") first", "submitheader", orphan)

        submitted = self.rpc.call("generateblock", self.wallet.address, [])
        self.assertEqual(sorted(submitted), ["hash"])
        self.assertEqual(self.wallet.tip(), (submitted["hash"], tip[1] + 2))
        missing = "ab" * 32
        self.assert_rpc_error(-5, f"Transaction {missing} not in mempool.", "generateblock", self.wallet.address,
                              [missing])
        self.assert_rpc_error(-22, "Transaction decode failed for 00. Make sure the tx has at least one input.",
                              "generateblock", self.wallet.address, ["00"])
        self.assertEqual(self.wallet.tip(), (submitted["hash"], tip[1] + 2))

    def test_wallet_digest_vector(self):
        # The same fixed transaction and digests as the node's unit test of its unified digest.
        key_hash_script = bytes.fromhex("0014751e76e8199196d454941c45d1b3a323f1433bd6")
        tx = Transaction(2, [TxIn(bytes(range(32)), 1, 0xFFFFFFFD), TxIn(bytes(0xFF - i for i in range(32)), 0)],
                         [TxOut(4_999_990_000, key_hash_script), TxOut(1000, b"\x00\x14" + b"\x42" * 20)])
        spent = [TxOut(5_000_000_000, key_hash_script), TxOut(2500, key_hash_script)]
        self.assertEqual(unified_digest(tx, 0, spent).hex(),
                         "6b29eef086a717d554b6433ad657e9e077ffe9e919053c1f89a07f5e55a0fefa")
        self.assertEqual(unified_digest(tx, 1, spent).hex(),
                         "d86a0235641ea9db622333ef3964adba88ae92876f84eaccd6a29f748539079b")
        self.assertEqual(tx.txid(), "681fa02ddb9dd31c0a7422c1f12987e6b87dfd40ea0da4b22c22a7ac3c2d6c0d")
        self.assertEqual(self.wallet.script, key_hash_script)

    def test_wallet_spends(self):
        self.wallet.mine(1)
        first = self.wallet.coins[0]
        self.assertEqual(first.height, 1)
        self.assertEqual(first.value, 50 * 100_000_000)
        self.wallet.mine(98)
        self.assertEqual(self.wallet.tip()[1], 99)
        early = self.wallet.spend([first])
        self.assert_rpc_error(-25, "TestBlockValidity failed: bad-txns-premature-spend-of-coinbase", "generateblock",
                              self.wallet.address, [early.hex()], prefix=True)
        self.wallet.mine(1)
        self.wallet.mine(1, transactions=[early])  # 100 blocks above the coinbase
        self.assertEqual(self.wallet.tip()[1], 101)
        self.assertFalse(any(c.txid == first.txid for c in self.wallet.coins))

        # A chain of three in one block.
        coin = self.wallet.output_coin(early, 0, 101)
        chain = self.wallet.chain(coin, 3)
        self.wallet.mine(1, transactions=chain)
        self.assertTrue(any(c.txid == chain[2].txid() for c in self.wallet.coins))

        # A child before its parent, and a double spend, are refused by block validation.
        coin = [c for c in self.wallet.mature_coins(103) if c.coinbase][0]
        parent, child = self.wallet.chain(coin, 2)
        tip = self.wallet.tip()
        self.assert_rpc_error(-25, "TestBlockValidity failed: ", "generateblock", self.wallet.address,
                              [child.hex(), parent.hex()], prefix=True)
        twin = self.wallet.spend([coin], fee=20_000)
        self.assert_rpc_error(-25, "TestBlockValidity failed: ", "generateblock", self.wallet.address,
                              [parent.hex(), twin.hex()], prefix=True)
        self.assertEqual(self.wallet.tip(), tip)
        # Parent and child together are a valid block; its coinbase, made before they were added, claims only the
        # subsidy.
        reply, _, txs = self.wallet.build_block([parent, child])
        self.assertEqual([tx.txid() for tx in txs[1:]], [parent.txid(), child.txid()])
        self.assertEqual(txs[0].outputs[0].value, 50 * 100_000_000)
        self.assertEqual(self.wallet.tip(), tip)
        self.assertIsNone(self.rpc.call("submitblock", reply["hex"]))
        self.assertEqual(self.rpc.call("submitblock", reply["hex"]), "duplicate")
        self.assertEqual(self.wallet.tip(), (reply["hash"], tip[1] + 1))


if __name__ == "__main__":
    main()
