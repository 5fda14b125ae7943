#!/usr/bin/env python3
"""The raw-transaction commands end to end on a regtest node: getrawtransaction from the mempool, from named blocks
(the active chain, a stale branch whose block was stored but never connected, a block known by its header only) and
through the transaction index, decodescript and decoderawtransaction, createrawtransaction with its default sequences and
with outputs that consensus never mines, signrawtransactionwithkey with the mini wallet's key, combinerawtransaction
of key-hash and single-key ML-DSA copies, and getmempoolstats with and without "-statsenable". Every node checks each
result against its documented shape ("-rpcdoccheck=1")."""

from framework.test_framework import OrrindelTestCase, main
from framework.wallet import (COIN, MiniWallet, TxIn, TxOut, Transaction, base58check, compressed_pubkey, hash160,
                              header_length, point_mul, segwit_v0_address, wif)

WALLET_HINT = ". Use gettransaction for wallet transactions."
NO_MEMPOOL_TX = ("No such mempool transaction. Use -txindex or provide a block hash to enable blockchain transaction "
                 "queries" + WALLET_HINT)
GENESIS_COINBASE = "The genesis block coinbase is not considered an ordinary transaction and cannot be retrieved"
BLOCK_FIELDS = ["blockhash", "confirmations", "time", "blocktime"]

# Base58Check version bytes of the test networks: key hash addresses and private keys; the main network's keys.
REGTEST_PKH_PREFIX = 95
MAIN_WIF_PREFIX = 164


def uncompressed_pubkey(secret):
    x, y = point_mul(secret)
    return b"\x04" + x.to_bytes(32, "big") + y.to_bytes(32, "big")


def push(data):
    assert len(data) < 0x4c
    return bytes([len(data)]) + data


def mldsa_single_script(program):
    """The single-key ML-DSA-44 output: <32-byte key id> OP_1 OP_1 OP_CHECKMODERNSIG."""
    return push(program) + b"\x51\x51\xbb"


class RawTransactionTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.node, self.rpc = self.start_node_with_rpc(["-rpcdoccheck=1"])
        self.wallet = MiniWallet(self.rpc)
        self.wallet.mine(6)
        self.rpc.call("generatetoaddress", 100, self.wallet.address)
        self.coins = self.wallet.mature_coins(107)
        self.assertEqual(len(self.coins), 6)

    def decode(self, hex_text):
        return self.rpc.call("decoderawtransaction", hex_text)

    def create(self, coin, outputs, *args):
        return self.rpc.call("createrawtransaction", [{"txid": coin.txid, "vout": coin.index}], outputs, *args)

    # ---- getrawtransaction ----------------------------------------------------------------------------------

    def test_getrawtransaction_mempool_and_active_chain(self):
        tx = self.wallet.spend([self.coins[0]])
        txid = self.rpc.call("sendrawtransaction", tx.hex())
        plain = self.rpc.call("getrawtransaction", txid, 1)
        self.assertEqual(list(plain), ["txid", "hash", "version", "size", "vsize", "weight", "locktime", "vin",
                                       "vout", "hex"])
        self.assertEqual((plain["txid"], plain["hex"]), (txid, tx.hex()))
        for verbosity, expected in [(True, plain), (2, plain), (7, plain), (0, tx.hex()), (False, tx.hex()),
                                    (-1, tx.hex())]:
            self.assertEqual(self.rpc.call("getrawtransaction", txid, verbosity), expected, verbosity)
        self.assertEqual(self.rpc.call("getrawtransaction", txid), tx.hex())

        [block_hash] = self.wallet.mine(1, [tx])
        self.assert_rpc_error(-5, NO_MEMPOOL_TX, "getrawtransaction", txid, 1)
        in_block = self.rpc.call("getrawtransaction", txid, 1, block_hash)
        self.assertEqual(list(in_block), ["in_active_chain"] + list(plain) + BLOCK_FIELDS)
        self.assertTrue(in_block["in_active_chain"])
        self.assertEqual((in_block["blockhash"], in_block["confirmations"]), (block_hash, 1))
        self.assertEqual(in_block["time"], in_block["blocktime"])
        self.assertEqual(self.rpc.call("getrawtransaction", txid, 0, block_hash), tx.hex())

        detailed = self.rpc.call("getrawtransaction", txid, 2, block_hash)
        self.assertEqual(detailed["fee"], 0.0001)
        prevout = detailed["vin"][0]["prevout"]
        self.assertEqual((prevout["generated"], prevout["height"], prevout["value"]),
                         (True, self.coins[0].height, self.coins[0].value / COIN))
        self.assertEqual((prevout["scriptPubKey"]["hex"], prevout["scriptPubKey"]["address"]),
                         (self.wallet.script.hex(), self.wallet.address))

        # A block on top adds a confirmation; a coinbase has no spent outputs to show.
        self.wallet.mine(1)
        self.assertEqual(self.rpc.call("getrawtransaction", txid, 1, block_hash)["confirmations"], 2)
        coinbase = self.rpc.call("getblock", block_hash)["tx"][0]
        self.assertEqual(self.rpc.call("getrawtransaction", coinbase, 2, block_hash),
                         self.rpc.call("getrawtransaction", coinbase, 1, block_hash))

    def test_getrawtransaction_refusals(self):
        genesis = self.rpc.call("getblock", self.rpc.call("getblockhash", 0))
        merkle_root = genesis["merkleroot"]
        self.assertTrue(merkle_root.startswith("9d18c1a3") and merkle_root.endswith("c504"), merkle_root)
        self.assert_rpc_error(-5, GENESIS_COINBASE, "getrawtransaction", merkle_root)
        self.assert_rpc_error(-5, GENESIS_COINBASE, "getrawtransaction", merkle_root, 1, genesis["hash"])

        tip = self.rpc.call("getbestblockhash")
        absent = "ab" * 32
        self.assert_rpc_error(-5, NO_MEMPOOL_TX, "getrawtransaction", absent)
        self.assert_rpc_error(-5, "No such transaction found in the provided block" + WALLET_HINT,
                              "getrawtransaction", absent, 1, tip)
        self.assert_rpc_error(-5, "Block hash not found", "getrawtransaction", absent, 1, "cd" * 32)
        self.assert_rpc_error(-8, "parameter 1 must be of length 64 (not 3, for 'abc')", "getrawtransaction", "abc")
        self.assert_rpc_error(-8, "parameter 3 must be hexadecimal string (not '" + "x" * 64 + "')",
                              "getrawtransaction", absent, 1, "x" * 64)

        # A block known by its header alone has no data to search.
        reply, header, _ = self.wallet.build_block()
        self.assertIsNone(self.rpc.call("submitheader", reply["hex"][:2 * header_length(header)]))
        self.assert_rpc_error(-1, "Block not available", "getrawtransaction", absent, 1, reply["hash"])
        self.assertEqual(self.rpc.call("getblockcount"), 106)

    def test_getrawtransaction_stale_branch(self):
        """Two blocks on the same tip: the first submitted is connected, the second stored with its data but never
        connected, so it has no undo data."""
        tx = self.wallet.spend([self.coins[0]])
        active, _, _ = self.wallet.build_block()
        stale, _, _ = self.wallet.build_block([tx])
        self.assertIsNone(self.rpc.call("submitblock", active["hex"]))
        self.rpc.call("submitblock", stale["hex"])
        self.assertEqual(self.rpc.call("getbestblockhash"), active["hash"])
        self.assertIn({"height": 107, "hash": stale["hash"], "branchlen": 1, "status": "valid-headers"},
                      self.rpc.call("getchaintips"))

        plain = self.rpc.call("getrawtransaction", tx.txid(), 1, stale["hash"])
        self.assertFalse(plain["in_active_chain"])
        self.assertEqual((plain["blockhash"], plain["confirmations"]), (stale["hash"], 0))
        self.assertNotIn("time", plain)
        self.assertNotIn("blocktime", plain)
        # Without undo data the detailed form is the plain one: no fee, no spent outputs, no error.
        self.assertEqual(self.rpc.call("getrawtransaction", tx.txid(), 2, stale["hash"]), plain)

    def test_getrawtransaction_with_txindex(self):
        """With the transaction index a confirmed transaction is found without naming its block."""
        node, rpc = self.start_node_with_rpc(["-rpcdoccheck=1", "-txindex"])
        wallet = MiniWallet(rpc)
        wallet.mine(101)
        coin = [c for c in wallet.mature_coins(102) if c.coinbase][0]
        tx = wallet.spend([coin])
        txid = rpc.call("sendrawtransaction", tx.hex())
        self.assertNotIn("blockhash", rpc.call("getrawtransaction", txid, 1))
        [block_hash] = wallet.mine(1, [tx])
        found = rpc.call("getrawtransaction", txid, 1)
        self.assertNotIn("in_active_chain", found)
        self.assertEqual((found["blockhash"], found["confirmations"], found["hex"]), (block_hash, 1, tx.hex()))
        self.assertEqual(rpc.call("getrawtransaction", txid, 2)["fee"], 0.0001)
        coinbase = rpc.call("getblock", block_hash)["tx"][0]
        self.assertEqual(rpc.call("getrawtransaction", coinbase, 2), rpc.call("getrawtransaction", coinbase, 1))
        self.assert_rpc_error(-5, "No such mempool or blockchain transaction" + WALLET_HINT, "getrawtransaction",
                              "ab" * 32, rpc=rpc)
        genesis_root = rpc.call("getblock", rpc.call("getblockhash", 0))["merkleroot"]
        self.assert_rpc_error(-5, GENESIS_COINBASE, "getrawtransaction", genesis_root, rpc=rpc)

    # ---- decoding -------------------------------------------------------------------------------------------

    def test_decodescript(self):
        key = compressed_pubkey(3)
        long_key = uncompressed_pubkey(3)
        policy = b"\x51" + push(b"\x22" * 32) + b"\x51\x51\x51\xbc"
        # script, type, has "p2sh", has "segwit"
        for script, kind, p2sh, segwit in [
                (b"", "nonstandard", True, True),
                (b"\x6a\x00", "nulldata", False, False),
                (mldsa_single_script(b"\x11" * 32), "checkmodernsig", False, False),
                (policy, "checkmodernpolicy", False, False),
                (b"\x61" * 10000, "nonstandard", True, True),
                (b"\x61" * 10001, "nonstandard", False, False),
                (push(long_key) + b"\xac", "pubkey", True, False),
                (push(key) + b"\xac", "pubkey", True, True),
                (b"\x00\x14" + hash160(key), "witness_v0_keyhash", True, False),
                (b"\xa9\x14" + hash160(key) + b"\x87", "scripthash", False, False),
                (b"\x51" + push(key) + push(compressed_pubkey(4)) + b"\x52\xae", "multisig", True, True),
                (b"\x51" + push(key) + push(long_key) + b"\x52\xae", "multisig", True, False),
                (b"\x51\xba", "nonstandard", False, False),
                (b"\x51\xbb", "nonstandard", False, False)]:
            decoded = self.rpc.call("decodescript", script.hex())
            label = (script[:8].hex(), len(script))
            self.assertEqual(decoded["type"], kind, label)
            self.assertEqual(("p2sh" in decoded, "segwit" in decoded), (p2sh, segwit), label)
        empty = self.rpc.call("decodescript", "")
        self.assertEqual(empty["asm"], "")
        self.assertEqual(list(empty["segwit"]), ["asm", "desc", "hex", "address", "type", "p2sh-segwit"])
        self.assertEqual(empty["segwit"]["type"], "witness_v0_scripthash")
        # A compressed key is wrapped as its own key hash.
        self.assertEqual(self.rpc.call("decodescript", (push(key) + b"\xac").hex())["segwit"]["address"],
                         segwit_v0_address(hash160(key)))
        self.assertIn("address", self.rpc.call("decodescript", mldsa_single_script(b"\x11" * 32).hex()))
        self.assert_rpc_error(-8, "argument must be hexadecimal string (not 'abc')", "decodescript", "abc")

    def test_decoderawtransaction(self):
        tx = self.wallet.spend([self.coins[0]])
        decoded = self.decode(tx.hex())
        self.assertEqual(list(decoded), ["txid", "hash", "version", "size", "vsize", "weight", "locktime", "vin",
                                         "vout"])
        self.assertEqual(decoded["txid"], tx.txid())
        self.assertEqual(self.rpc.call("decoderawtransaction", tx.hex(), True), decoded)
        for bad, iswitness in [("0", None), ("", None), (tx.hex()[:-2], None), (tx.hex(), False)]:
            args = [bad] if iswitness is None else [bad, iswitness]
            self.assert_rpc_error(-22, "TX decode failed", "decoderawtransaction", *args)
        self.assertEqual(self.rpc.call("help").count("decoderawtransaction"), 1)

    # ---- creation and key signing ---------------------------------------------------------------------------

    def test_createrawtransaction_sequences(self):
        coin = self.coins[0]
        outputs = [{self.wallet.address: 1}]
        for args, sequence, locktime in [((), 4294967293, 0), ((0, False), 4294967295, 0),
                                         ((1, False), 4294967294, 1), ((1, True), 4294967293, 1)]:
            decoded = self.decode(self.create(coin, outputs, *args))
            self.assertEqual((decoded["vin"][0]["sequence"], decoded["locktime"]), (sequence, locktime), args)
        final_input = [{"txid": coin.txid, "vout": 0, "sequence": 4294967295}]
        self.assert_rpc_error(-8, "Invalid parameter combination: Sequence number(s) contradict replaceable option",
                              "createrawtransaction", final_input, outputs, 0, True)
        self.assertEqual(self.decode(self.rpc.call("createrawtransaction", final_input, outputs))["vin"][0]["sequence"],
                         4294967295)

    def test_unpayable_outputs_are_built_and_refused_at_submission(self):
        coin = self.coins[0]
        legacy = base58check(bytes([REGTEST_PKH_PREFIX]) + hash160(compressed_pubkey(5)))
        unsigned = self.create(coin, [{legacy: (coin.value - 20_000) / COIN}, {"data": "00"}])
        self.assertEqual([o["scriptPubKey"]["type"] for o in self.decode(unsigned)["vout"]], ["pubkeyhash", "nulldata"])
        self.assertEqual(self.decode(unsigned)["vout"][0]["scriptPubKey"]["address"], legacy)
        signed = self.rpc.call("signrawtransactionwithkey", unsigned, [wif(self.wallet.secret)])
        self.assertTrue(signed["complete"])
        self.assert_rpc_error(-26, "bad-txns-vout-script", "sendrawtransaction", signed["hex"])
        [verdict] = self.rpc.call("testmempoolaccept", [signed["hex"]])
        self.assertEqual((verdict["allowed"], verdict["reject-reason"]), (False, "bad-txns-vout-script"))
        self.assertEqual(self.rpc.call("getrawmempool"), [])

        # The two payable kinds: a key hash and an ML-DSA key.
        mldsa = self.rpc.call("decodescript", mldsa_single_script(b"\x33" * 32).hex())["address"]
        built = self.decode(self.create(coin, [{self.wallet.address: 1}, {mldsa: 2}]))
        self.assertEqual([o["scriptPubKey"]["type"] for o in built["vout"]], ["witness_v0_keyhash", "checkmodernsig"])

    def test_signrawtransactionwithkey(self):
        coin = self.coins[0]
        unsigned = self.create(coin, [{self.wallet.address: (coin.value - 15_000) / COIN}])
        signed = self.rpc.call("signrawtransactionwithkey", unsigned, [wif(self.wallet.secret)], None, "ALL|UNIFIED")
        self.assertEqual(list(signed), ["hex", "complete", "fee", "feerate"])
        self.assertTrue(signed["complete"])
        self.assertEqual(signed["fee"], 0.00015)
        self.assertTrue(self.decode(signed["hex"])["vin"][0]["txinwitness"][0].endswith("21"))
        self.assertEqual(self.rpc.call("sendrawtransaction", signed["hex"]), self.decode(unsigned)["txid"])

        # The default type signs as the chain requires too; its coin is now spent in the mempool but still seen.
        again = self.rpc.call("signrawtransactionwithkey", unsigned, [wif(self.wallet.secret)])
        self.assertEqual(again["hex"], signed["hex"])

        unknown = self.rpc.call("createrawtransaction", [{"txid": "ef" * 32, "vout": 1}], [{self.wallet.address: 1}])
        result = self.rpc.call("signrawtransactionwithkey", unknown, [wif(self.wallet.secret)])
        self.assertEqual(list(result), ["hex", "complete", "errors"])
        self.assertFalse(result["complete"])
        self.assertEqual([(e["txid"], e["vout"], e["error"]) for e in result["errors"]],
                         [("ef" * 32, 1, "Input not found or already spent")])
        # The client may name the spent output itself.
        prevtx = {"txid": "ef" * 32, "vout": 1, "scriptPubKey": self.wallet.script.hex(), "amount": 2}
        given = self.rpc.call("signrawtransactionwithkey", unknown, [wif(self.wallet.secret)], [prevtx])
        self.assertTrue(given["complete"])
        self.assertEqual(given["fee"], 1.0)

        self.assert_rpc_error(-5, "Invalid private key", "signrawtransactionwithkey", unsigned,
                              [wif(self.wallet.secret, MAIN_WIF_PREFIX)])
        self.assert_rpc_error(-8, "'DEFAULT|UNIFIED' is not a valid sighash parameter.", "signrawtransactionwithkey",
                              unsigned, [wif(self.wallet.secret)], None, "DEFAULT|UNIFIED")
        self.assert_rpc_error(-22, "TX decode failed. Make sure the tx has at least one input.",
                              "signrawtransactionwithkey", "0", [])

    # ---- combination ----------------------------------------------------------------------------------------

    def test_combinerawtransaction(self):
        coin = self.coins[0]
        unsigned = self.create(coin, [{self.wallet.address: (coin.value - 15_000) / COIN}])
        signed = self.rpc.call("signrawtransactionwithkey", unsigned, [wif(self.wallet.secret)])["hex"]
        self.assertEqual(self.rpc.call("combinerawtransaction", [unsigned, signed]), signed)
        self.assertEqual(self.rpc.call("combinerawtransaction", [signed, unsigned]), signed)
        self.assert_rpc_error(-22, "Missing transactions", "combinerawtransaction", [])
        self.assert_rpc_error(-22, "TX decode failed for tx 1. Make sure the tx has at least one input.",
                              "combinerawtransaction", [signed, "zz"])
        orphan = self.rpc.call("createrawtransaction", [{"txid": "ef" * 32, "vout": 0}], [{self.wallet.address: 1}])
        self.assert_rpc_error(-25, "Input not found or already spent", "combinerawtransaction", [orphan])

    def test_combine_single_key_mldsa_takes_first_whole_witness(self):
        """The single-key path checks no signature: copies whose witness has one or three elements are passed over
        and the first with two wins, from an output the mempool holds."""
        script = mldsa_single_script(b"\x44" * 32)
        funding = self.wallet.spend([self.coins[0]], outputs=[(script, self.coins[0].value - 20_000)])
        self.rpc.call("sendrawtransaction", funding.hex())

        def copy(witness):
            return Transaction(2, [TxIn(funding.txid_bytes(), 0, witness=witness)],
                               [TxOut(self.coins[0].value - 40_000, self.wallet.script)]).hex()

        first, second = [b"\x01" * 3, b"\x02" * 4], [b"\x03", b"\x04"]
        copies = [copy([b"\x05"]), copy([b"\x06", b"\x07", b"\x08"]), copy(first), copy(second)]
        combined = self.rpc.call("combinerawtransaction", copies)
        self.assertEqual(combined, copy(first))
        # Without any whole witness the input keeps the first copy's.
        self.assertEqual(self.rpc.call("combinerawtransaction", copies[:2]), copies[0])

    # ---- mempool statistics ---------------------------------------------------------------------------------

    def test_getmempoolstats(self):
        self.assertEqual(self.rpc.call("getmempoolstats"), {"time_from": 0, "time_to": 0, "samples": []})
        listing = self.rpc.call("help")
        self.assertIn("== Stats ==\ngetmempoolstats", listing)
        self.assertIn("== Rawtransactions ==\nanalyzepsbt", listing)

        node, rpc = self.start_node_with_rpc(["-rpcdoccheck=1", "-statsenable=1"])
        wallet = MiniWallet(rpc)
        wallet.mine(1)
        rpc.call("generatetoaddress", 100, wallet.address)
        [coin] = wallet.mature_coins(102)
        # Samples are at least three seconds apart: the clock moves on past the blocks' samples.
        rpc.call("setmocktime", rpc.call("getblock", rpc.call("getbestblockhash"))["time"] + 3600)
        rpc.call("sendrawtransaction", wallet.spend([coin]).hex())
        stats = rpc.call("getmempoolstats")
        delta, count, usage, min_fee = stats["samples"][-1]
        self.assertEqual(count, 1)
        self.assertGreater(usage, 0)
        self.assertGreaterEqual(min_fee, 0)
        self.assertEqual(stats["time_to"], stats["time_from"] + delta - stats["samples"][0][0])


if __name__ == "__main__":
    main()
