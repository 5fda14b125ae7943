#!/usr/bin/env python3
"""The PSBT commands end to end on a regtest node with the transaction index: coins mined to wpkh() and mldsa()
descriptors of a known extended private key go through createpsbt, utxoupdatepsbt, descriptorprocesspsbt,
finalizepsbt and sendrawtransaction into a block; decodepsbt of hand-made PSBTs and of the published vectors;
converttopsbt, combinepsbt, joinpsbts, analyzepsbt and their refusals; the previous-transaction checks of the
update step on its three sources; a final witness that does not verify leaves descriptorprocesspsbt incomplete. Every result is checked against its documented shape ("-rpcdoccheck=1")."""

import base64
import os
import re

from framework.rpc import RPCError
from framework.test_framework import OrrindelTestCase, main
from framework.wallet import (COIN, MiniWallet, Transaction, TxIn, TxOut, base58check, compact_size, hash160,
                              read_compact_size, sha256, with_descriptor_checksum)

DATA = os.environ.get("ORRINDEL_TEST_DATA") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data")

# The version bytes of an extended private key on the test networks.
TEST_EXT_SECRET_PREFIX = bytes.fromhex("0435fce4")
EMPTY_PSBT = "cHNidP8BAAoCAAAAAAAAAAAAAA=="
FEE = 100_000


def master_key_text(seed):
    """A depth-0 extended private key whose chain code and key come from seed."""
    chain_code, key = sha256(b"chain" + seed), sha256(b"key" + seed)
    return base58check(TEST_EXT_SECRET_PREFIX + b"\x00" * 9 + chain_code + b"\x00" + key)


def amount(units):
    return units / COIN


def psbt_with_input_record(psbt_text, record):
    """The PSBT of one input with record (key-value bytes) put into its empty input map."""
    raw = base64.b64decode(psbt_text)
    pos = 5
    while raw[pos] != 0:  # global records: key, then value, each length-prefixed
        for _ in range(2):
            length, pos = read_compact_size(raw, pos)
            pos += length
    pos += 1
    assert raw[pos] == 0, "the input map must be empty"
    return base64.b64encode(raw[:pos] + record + raw[pos:]).decode()


def witness_utxo_record(value, script):
    body = value.to_bytes(8, "little") + compact_size(len(script)) + script
    return b"\x01\x01" + compact_size(len(body)) + body


class PsbtTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.node, self.rpc = self.start_node_with_rpc(["-rpcdoccheck=1", "-txindex=1"])
        self.wallet = MiniWallet(self.rpc)
        self.xprv = master_key_text(b"psbt")
        self.wpkh = with_descriptor_checksum(f"wpkh({self.xprv}/0/*)")
        self.mldsa = with_descriptor_checksum(f"mldsa({self.xprv}/1/*)")
        self.coinbases = {}
        for name, text in (("wpkh", f"wpkh({self.xprv}/0/3)"), ("mldsa", f"mldsa({self.xprv}/1/4)")):
            [block] = self.rpc.call("generatetodescriptor", 1, with_descriptor_checksum(text))
            self.coinbases[name] = self.rpc.call("getblock", block)["tx"][0]
        self.wallet.mine(2)
        self.rpc.call("generatetoaddress", 100, self.wallet.address)
        self.coins = self.wallet.mature_coins(104)

    def paid_output(self, txid):
        """(vout, value in units) of the largest output of a confirmed transaction."""
        vout = self.rpc.call("getrawtransaction", txid, 1)["vout"]
        best = max(vout, key=lambda o: o["value"])
        return best["n"], round(best["value"] * COIN)

    def spend_psbt(self, name, address=None):
        txid = self.coinbases[name]
        n, value = self.paid_output(txid)
        return self.rpc.call("createpsbt", [{"txid": txid, "vout": n}],
                             [{address or self.wallet.address: amount(value - FEE)}])

    # ---- the whole cycle --------------------------------------------------------------------------------

    def test_descriptor_spends_are_signed_finalized_and_mined(self):
        sent = []
        # Key hash: signed but not finalized, then finalized separately.
        change = self.rpc.call("deriveaddresses", self.wpkh, [5, 5])[0]
        psbt = self.rpc.call("utxoupdatepsbt", self.spend_psbt("wpkh", change), [self.wpkh])
        updated = self.rpc.call("decodepsbt", psbt)["inputs"][0]
        self.assertEqual(updated["non_witness_utxo"]["txid"], self.coinbases["wpkh"])
        self.assertEqual([d["path"] for d in updated["bip32_derivs"]], ["m/0/3"])
        self.assertNotIn("partial_signatures", updated)
        processed = self.rpc.call("descriptorprocesspsbt", psbt, [self.wpkh], {"finalize": False})
        # Left unfinalized, yet complete: every signature is there, so the transaction extracts, as the finalizer's
        # answer for the same PSBT says below.
        self.assertTrue(processed["complete"])
        decoded = self.rpc.call("decodepsbt", processed["psbt"])
        self.assertEqual([d["path"] for d in decoded["outputs"][0]["bip32_derivs"]], ["m/0/5"])
        signed = decoded["inputs"][0]
        self.assertEqual(len(signed["partial_signatures"]), 1)
        self.assertEqual(self.rpc.call("analyzepsbt", processed["psbt"])["next"], "finalizer")
        final = self.rpc.call("finalizepsbt", processed["psbt"])
        self.assertTrue(final["complete"])
        self.assertEqual(final["hex"], processed["hex"])
        kept = self.rpc.call("finalizepsbt", processed["psbt"], False)
        self.assertEqual(list(kept), ["psbt", "complete"])
        self.assertIn("final_scriptwitness", self.rpc.call("decodepsbt", kept["psbt"])["inputs"][0])
        sent.append(self.rpc.call("sendrawtransaction", final["hex"]))

        # ML-DSA: signed and finalized in one step, with the unified hash named explicitly.
        psbt = self.rpc.call("utxoupdatepsbt", self.spend_psbt("mldsa"), [self.mldsa])
        # An ML-DSA spend has no partial form: even unfinalized its signed input is final.
        self.assertTrue(self.rpc.call("descriptorprocesspsbt", psbt, [self.mldsa], {"finalize": False})["complete"])
        processed = self.rpc.call("descriptorprocesspsbt", psbt, [self.mldsa], "ALL|UNIFIED")
        self.assertTrue(processed["complete"])
        final = self.rpc.call("finalizepsbt", processed["psbt"])
        self.assertEqual(final, {"hex": processed["hex"], "complete": True})
        self.assertEqual(self.rpc.call("analyzepsbt", processed["psbt"])["next"], "extractor")
        sent.append(self.rpc.call("sendrawtransaction", processed["hex"]))

        [block] = self.rpc.call("generatetoaddress", 1, self.wallet.address)
        mined = self.rpc.call("getblock", block)["tx"]
        for txid in sent:
            self.assertIn(txid, mined)

    # ---- decodepsbt -------------------------------------------------------------------------------------

    def test_decodepsbt_fields_and_refusals(self):
        empty = self.rpc.call("decodepsbt", EMPTY_PSBT)
        self.assertEqual((empty["tx"]["version"], empty["tx"]["vin"]), (2, []))
        self.assertEqual({k: empty[k] for k in ("global_xpubs", "psbt_version", "proprietary", "unknown", "inputs",
                                                  "outputs", "fee")},
                         {"global_xpubs": [], "psbt_version": 0, "proprietary": [], "unknown": {}, "inputs": [],
                          "outputs": [], "fee": 0.0})

        coin = self.coins[0]
        bare = self.rpc.call("createpsbt", [{"txid": coin.txid, "vout": coin.index}], [{"data": "00"}])
        decoded = self.rpc.call("decodepsbt", bare)
        self.assertEqual((decoded["inputs"], decoded["outputs"]), ([{}], [{}]))
        self.assertNotIn("fee", decoded)

        # Both UTXO kinds: the witness one is shown first, the full transaction's output is the amount counted.
        full = self.rpc.call("utxoupdatepsbt", bare)
        with_both = psbt_with_input_record(bare, witness_utxo_record(1, self.wallet.script))
        with_both = self.rpc.call("combinepsbt", [with_both, full])
        decoded = self.rpc.call("decodepsbt", with_both)
        self.assertEqual(list(decoded["inputs"][0]), ["witness_utxo", "non_witness_utxo"])
        self.assertEqual(decoded["fee"], amount(coin.value))

        over_max = psbt_with_input_record(bare, witness_utxo_record(21_000_001 * COIN, self.wallet.script))
        decoded = self.rpc.call("decodepsbt", over_max)
        self.assertEqual(decoded["inputs"][0]["witness_utxo"]["amount"], 21_000_001.0)
        self.assertNotIn("fee", decoded)

        no_name = psbt_with_input_record(bare, b"\x01\x03\x04" + (0).to_bytes(4, "little"))
        self.assertEqual(self.rpc.call("decodepsbt", no_name)["inputs"][0]["sighash"], "")

        self.assert_rpc_error(-22, "TX decode failed Invalid PSBT magic bytes", "decodepsbt", "AAAAAAAA")
        self.assert_rpc_error(-22, "TX decode failed DataStream::read(): end of data", "decodepsbt", "AAAA")
        self.assert_rpc_error(-22, "TX decode failed invalid base64", "decodepsbt", "not base64!")
        help_text = self.rpc.call("help", "decodepsbt")
        for word in ("checkmodernsig", "checkmodernpolicy", "The value in COIN"):
            self.assertIn(word, help_text)

    def test_decodepsbt_of_the_published_vectors(self):
        with open(os.path.join(DATA, "bip-0174-test-vectors.txt"), encoding="utf-8") as f:
            text = f.read()
        invalid_part, valid_part = text.split("The following are valid PSBTs:")
        pattern = re.compile(r"\*\* Base64 String: <pre>([^<]*)</pre>")
        invalid, valid = pattern.findall(invalid_part), pattern.findall(valid_part)
        self.assertTrue(invalid and valid)
        for psbt in invalid:
            with self.assertRaises(RPCError) as ctx:
                self.rpc.call("decodepsbt", psbt)
            error = ctx.exception.error
            self.assertEqual(error["code"], -22, psbt)
            self.assertRegex(error["message"], r"^TX decode failed \S", psbt)
        paths = set()
        for psbt in valid:
            decoded = self.rpc.call("decodepsbt", psbt)
            self.assertEqual(decoded["psbt_version"], 0)
            for record in decoded["inputs"] + decoded["outputs"]:
                paths.update(d["path"] for d in record.get("bip32_derivs", []))
        self.assertIn("m/0h/0h/0h", paths)
        self.assertIn("m/0h/0h/4h", paths)

    # ---- creation ---------------------------------------------------------------------------------------

    def test_createpsbt_and_converttopsbt(self):
        coin = self.coins[0]
        args = ([{"txid": coin.txid, "vout": coin.index}], [{self.wallet.address: 1}], 7, False)
        raw = self.rpc.call("createrawtransaction", *args)
        psbt = self.rpc.call("createpsbt", *args)
        self.assertEqual(self.rpc.call("converttopsbt", raw), psbt)
        self.assertEqual(self.rpc.call("decodepsbt", psbt)["tx"]["locktime"], 7)

        signed = self.wallet.spend([coin]).hex()
        self.assert_rpc_error(-22, "Inputs must not have scriptSigs and scriptWitnesses", "converttopsbt", signed)
        stripped = self.rpc.call("decodepsbt", self.rpc.call("converttopsbt", signed, True))
        self.assertNotIn("txinwitness", stripped["tx"]["vin"][0])
        self.assert_rpc_error(-22, "TX decode failed", "converttopsbt", signed, False, False)
        self.assert_rpc_error(-22, "TX decode failed", "converttopsbt", "zz")

    # ---- combination, joining, finalisation --------------------------------------------------------------

    def test_combine_join_and_finalize(self):
        self.assert_rpc_error(-8, "Parameter 'txs' cannot be empty", "combinepsbt", [])
        a = self.psbt_of(Transaction(1, [TxIn(self.coins[0].txid_bytes, 0)], [TxOut(1000, b"\x51")], 0))
        b = self.psbt_of(Transaction(2, [TxIn(self.coins[1].txid_bytes, 0)], [TxOut(2000, b"\x52")], 500))
        self.assertEqual(self.rpc.call("combinepsbt", [a]), a)
        self.assert_rpc_error(-8, "PSBTs not compatible (different transactions)", "combinepsbt", [a, b])
        for txs in ([], [a]):
            self.assert_rpc_error(-8, "At least two PSBTs are required to join PSBTs.", "joinpsbts", txs)
        self.assert_rpc_error(-8, f"Input {self.coins[0].txid}:0 exists in multiple PSBTs", "joinpsbts", [a, a])
        self.assert_rpc_error(-22, "TX decode failed invalid base64", "joinpsbts", [a, a, "?"])
        joined = self.rpc.call("decodepsbt", self.rpc.call("joinpsbts", [a, b]))["tx"]
        self.assertEqual((joined["version"], joined["locktime"]), (2, 0))

        # Every input keeps its own record (here its full previous transaction) wherever the shuffle puts it.
        prevs = [Transaction(2, [TxIn(bytes([n]) * 32, 0)], [TxOut(5000, b"\x51"), TxOut(6000, b"\x51")])
                 for n in range(1, 7)]
        halves = []
        for part in (prevs[:3], prevs[3:]):
            unsigned = Transaction(2, [TxIn(p.txid_bytes(), 1) for p in part], [TxOut(10 + i, b"\x51") for i in
                                                                                 range(3)])
            halves.append(self.rpc.call("utxoupdatepsbt", self.psbt_of(unsigned), [], [p.hex() for p in part]))
        input_orders, output_orders = set(), set()
        for _ in range(20):
            decoded = self.rpc.call("decodepsbt", self.rpc.call("joinpsbts", halves))
            order = tuple(v["txid"] for v in decoded["tx"]["vin"])
            for vin, record in zip(decoded["tx"]["vin"], decoded["inputs"]):
                self.assertEqual(record["non_witness_utxo"]["txid"], vin["txid"])
            input_orders.add(order)
            output_orders.add(tuple(v["value"] for v in decoded["tx"]["vout"]))
            self.assertEqual(sorted(order), sorted(p.txid() for p in prevs))
        self.assertGreater(len(input_orders), 1)
        self.assertGreater(len(output_orders), 1)

        unsigned = self.rpc.call("finalizepsbt", a)
        self.assertEqual(unsigned, {"psbt": a, "complete": False})
        self.assertEqual(self.rpc.call("finalizepsbt", a, False), unsigned)

    def psbt_of(self, tx):
        return self.rpc.call("converttopsbt", tx.hex())

    # ---- the update step --------------------------------------------------------------------------------

    def test_update_refusals_and_sources(self):
        index_tx = self.coinbases["wpkh"]
        prev = Transaction(2, [TxIn(b"\x01" * 32, 0)], [TxOut(5000, b"\x51")])
        mempool_tx = self.wallet.spend([self.coins[0]])
        mempool_txid = self.rpc.call("sendrawtransaction", mempool_tx.hex())

        def spending(txid, vout):
            return self.rpc.call("createpsbt", [{"txid": txid, "vout": vout}], [{"data": "00"}])

        self.assert_rpc_error(-22, f"Duplicate txids in prev_txs {prev.txid()}", "utxoupdatepsbt", EMPTY_PSBT, [],
                              [prev.hex(), prev.hex()])
        for txid, prevtxs in ((prev.txid(), [prev.hex()]), (index_tx, []), (mempool_txid, [])):
            self.assert_rpc_error(-22, f"Previous tx has too few outputs for PSBT input {txid}", "utxoupdatepsbt",
                                  spending(txid, 7), [], prevtxs)
        self.assert_rpc_error(-22, f"Previous tx has too few outputs for PSBT input {prev.txid()}",
                              "descriptorprocesspsbt", spending(prev.txid(), 3), [], {"prevtxs": [prev.hex()]})

        # A mempool parent is found through the mempool, a confirmed one through the index.
        for txid in (mempool_txid, index_tx):
            updated = self.rpc.call("decodepsbt", self.rpc.call("utxoupdatepsbt", spending(txid, 0)))
            self.assertEqual(updated["inputs"][0]["non_witness_utxo"]["txid"], txid)

    def test_descriptorprocesspsbt_options(self):
        psbt = self.rpc.call("utxoupdatepsbt", self.spend_psbt("wpkh"))
        self.assert_rpc_error(-3, "Unexpected key x", "descriptorprocesspsbt", psbt, [self.wpkh], {"x": 1})
        self.assert_rpc_error(-8, "'DEFAULT|UNIFIED' is not a valid sighash parameter.", "descriptorprocesspsbt",
                              psbt, [self.wpkh], "DEFAULT|UNIFIED")
        error = self.assert_rpc_error_code(-1, "descriptorprocesspsbt", psbt, [self.wpkh], {}, True)
        self.assertTrue(error["message"].startswith("descriptorprocesspsbt "))

        with_paths = self.rpc.call("descriptorprocesspsbt", psbt, [self.wpkh], None, True, False)
        self.assertIn("bip32_derivs", self.rpc.call("decodepsbt", with_paths["psbt"])["inputs"][0])
        plain = self.rpc.call("descriptorprocesspsbt", psbt, [self.wpkh], None, False, False)
        decoded = self.rpc.call("decodepsbt", plain["psbt"])["inputs"][0]
        self.assertNotIn("bip32_derivs", decoded)
        self.assertEqual(decoded["sighash"], "ALL|UNIFIED")
        self.assertNotIn("final_scriptwitness", decoded)
        self.assertEqual((plain["complete"], plain["hex"]),
                         (True, self.rpc.call("finalizepsbt", plain["psbt"])["hex"]))
        self.assertEqual(self.rpc.call("descriptorprocesspsbt", EMPTY_PSBT, []),
                         {"psbt": EMPTY_PSBT, "complete": True, "hex": "02000000000000000000"})

    def test_a_final_witness_that_does_not_verify_is_not_complete(self):
        # A client may send any final fields: an input final in form whose witness fails the script makes no
        # transaction, and the answer says so instead of failing inside.
        witness = [b"\x30" + b"\x01" * 70 + b"\x01", b"\x02" + b"\x11" * 32]
        value = compact_size(len(witness)) + b"".join(compact_size(len(item)) + item for item in witness)
        psbt = psbt_with_input_record(self.spend_psbt("wpkh"), b"\x01\x08" + compact_size(len(value)) + value)
        self.assertEqual(self.rpc.call("decodepsbt", psbt)["inputs"][0]["final_scriptwitness"],
                         [item.hex() for item in witness])
        for options in (None, {"finalize": False}):
            with self.subTest(options=options):
                processed = self.rpc.call("descriptorprocesspsbt", psbt, [self.wpkh], options)
                self.assertEqual(list(processed), ["psbt", "complete"])
                self.assertFalse(processed["complete"])
                # The same verdict as the finalizer's, on the PSBT as the update left it (its previous output filled
                # in from the index, the final witness kept).
                self.assertFalse(self.rpc.call("finalizepsbt", processed["psbt"])["complete"])
                updated = self.rpc.call("decodepsbt", processed["psbt"])["inputs"][0]
                self.assertEqual(updated["non_witness_utxo"]["txid"], self.coinbases["wpkh"])
                self.assertEqual(updated["final_scriptwitness"], [item.hex() for item in witness])
        self.assertEqual(self.rpc.call("getblockcount"), 104)

    def assert_rpc_error_code(self, code, method, *params):
        with self.assertRaises(RPCError) as ctx:
            self.rpc.call(method, *params)
        self.assertEqual(ctx.exception.error["code"], code)
        return ctx.exception.error

    # ---- analysis ---------------------------------------------------------------------------------------

    def test_analyzepsbt_roles(self):
        bare = self.spend_psbt("wpkh")
        analysis = self.rpc.call("analyzepsbt", bare)
        self.assertEqual(analysis, {"inputs": [{"has_utxo": False, "is_final": False, "next": "updater"}],
                                    "next": "updater"})

        # With its output and key path known the input only lacks the signature of that key.
        updated = self.rpc.call("utxoupdatepsbt", bare, [self.wpkh])
        pubkey = self.rpc.call("decodepsbt", updated)["inputs"][0]["bip32_derivs"][0]["pubkey"]
        analysis = self.rpc.call("analyzepsbt", updated)
        self.assertEqual(analysis["inputs"], [{"has_utxo": True, "is_final": False, "next": "signer",
                                               "missing": {"signatures": [hash160(bytes.fromhex(pubkey)).hex()]}}])
        self.assertEqual((analysis["next"], analysis["fee"]), ("signer", amount(FEE)))

        invalid = psbt_with_input_record(self.rpc.call("createpsbt", [{"txid": self.coins[0].txid, "vout": 0}],
                                                       [{"data": "00"}]),
                                         witness_utxo_record(21_000_001 * COIN, self.wallet.script))
        self.assertEqual(self.rpc.call("analyzepsbt", invalid),
                         {"next": "creator", "error": "PSBT is not valid. Input 0 has invalid value"})
        self.assert_rpc_error(-22, "TX decode failed invalid base64", "analyzepsbt", "?")


if __name__ == "__main__":
    main()
