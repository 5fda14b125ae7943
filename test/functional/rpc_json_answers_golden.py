#!/usr/bin/env python3
"""The JSON answers that carry transactions, byte for byte against answers recorded before they were written as text.

A node with a fixed clock (setmocktime) and fixed keys builds the same chain, pool and wallet on every run: coinbases
to a key of its own, transactions signed by the node with that key (signrawtransactionwithkey signs
deterministically) paying a descriptor wallet "w" of two imported single-key descriptors (one labelled with a quote,
a backslash, a control character and a non-ASCII letter), a spend of the wallet's own coin signed by the wallet, a
block of several of them mined with generateblock and an unconfirmed chain left in the pool. Then the replies (the
whole HTTP body) of getblock at every verbosity for a table of blocks (genesis, a coinbase-only block and the two blocks
of payments), getrawtransaction at every verbosity (by block hash, through the transaction index and from the pool),
decoderawtransaction, getrawmempool, gettransaction with its decoded form, listunspent and listtransactions under
several arguments, and REST's transaction, block and pool contents in JSON, are compared with
test/data/json_answers_golden.json.

The golden file was written by the main branch's binary before these answers were written as text (one recording,
ORRINDEL_RECORD_GOLDEN=1 with --orrindeld naming that binary): a comparison with answers recorded from the old tree
writer, not with a second path of the same binary, so the text writer cannot drift together with what checks it."""

import json
import os

from framework.rpc import PathClient
from framework.test_framework import OrrindelTestCase, main
from framework.wallet import (COIN, Transaction, TxIn, TxOut, compressed_pubkey, hash160, segwit_v0_address, wif,
                              with_descriptor_checksum)

DATA = os.environ.get("ORRINDEL_TEST_DATA") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data")
GOLDEN = os.path.join(DATA, "json_answers_golden.json")

# The clock: a day after the genesis block, then later steps of it.
MOCKTIME_AFTER_GENESIS = 86_400
MINER_SECRET = 0x51
WALLET_SECRETS = (0x61, 0x62)
LABEL = 'first "quoted" \\ \x01 caf\u00e9'
FEE = 30_000


def split_top_array(text):
    """The raw texts of the elements of the JSON array that text starts with, and the rest of text."""
    assert text[0] == "["
    elements, depth, start, i, in_string = [], 0, 1, 0, False
    while True:
        c = text[i]
        if in_string:
            if c == "\\":
                i += 1
            elif c == '"':
                in_string = False
        elif c == '"':
            in_string = True
        elif c in "[{":
            depth += 1
        elif c in "]}":
            depth -= 1
            if depth == 0:
                if i > start:
                    elements.append(text[start:i])
                return elements, text[i + 1:]
        elif c == "," and depth == 1:
            elements.append(text[start:i])
            start = i + 1
        i += 1


def sorted_result_array(body):
    """The body with the elements of its "result" array in sorted order, each element's bytes as they came: the
    wallet lists its coins in the order of a salted hash table."""
    head, _, tail = body.partition('"result":')
    elements, rest = split_top_array(tail)
    return head + '"result":[' + ",".join(sorted(elements)) + "]" + rest


def p2wpkh(secret):
    return b"\x00\x14" + hash160(compressed_pubkey(secret))


def address_of(secret):
    return segwit_v0_address(hash160(compressed_pubkey(secret)))


class JsonAnswersGoldenTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.skip_unless_wallet()
        self.node, self.rpc = self.start_node_with_rpc(["-rest=1", "-txindex=1"])
        genesis_time = self.rpc.call("getblockheader", self.rpc.call("getblockhash", 0))["time"]
        self.mocktime = genesis_time + MOCKTIME_AFTER_GENESIS
        self.rpc.call("setmocktime", self.mocktime)
        self.key = wif(MINER_SECRET)
        self.script = p2wpkh(MINER_SECRET)
        self.address = address_of(MINER_SECRET)

    def call_body(self, method, *params, path="/"):
        request = json.dumps({"jsonrpc": "2.0", "id": 7, "method": method, "params": list(params)})
        reply = self.rpc.raw(request, path=path)
        self.assertEqual(reply.status, 200, reply.body[:300])
        return reply.body.decode()

    def rest_body(self, path):
        reply = self.rpc.raw(method="GET", path=path, auth=False)
        self.assertEqual(reply.status, 200, (path, reply.body[:300]))
        return reply.body.decode()

    def sign_and_send(self, inputs, outputs):
        """inputs: [(txid, vout, value)] of the miner's key; outputs: [(script, value)]. The txid."""
        tx = Transaction(2, [TxIn(bytes.fromhex(t)[::-1], v) for t, v, _ in inputs],
                         [TxOut(value, script) for script, value in outputs])
        signed = self.rpc.call("signrawtransactionwithkey", tx.hex(), [self.key],
                               [{"txid": t, "vout": v, "scriptPubKey": self.script.hex(),
                                 "amount": f"{a / COIN:.8f}"} for t, v, a in inputs])
        self.assertTrue(signed["complete"], signed)
        return self.rpc.call("sendrawtransaction", signed["hex"])

    def coinbase(self, block_hash):
        txid = self.rpc.call("getblock", block_hash, 1)["tx"][0]
        return txid, round(float(self.rpc.call("gettxout", txid, 0)["value"]) * COIN)

    def build(self):
        """The chain, pool and wallet; the names of the blocks and transactions the answers are asked about."""
        rpc = self.rpc
        self.assertEqual(rpc.call("createwallet", "w", False, True), {"name": "w"})
        w = PathClient(rpc, "/wallet/w")
        descs = [{"desc": with_descriptor_checksum(f"wpkh({wif(s)})"), "timestamp": "now"} for s in WALLET_SECRETS]
        descs[0]["label"] = LABEL
        self.assertTrue(all(r["success"] for r in w.call("importdescriptors", descs)))
        own = [p2wpkh(s) for s in WALLET_SECRETS]
        others = [b"\x00\x14" + hash160(bytes([n])) for n in range(12)]

        mined = rpc.call("generatetoaddress", 4, self.address)
        rpc.call("generatetoaddress", 100, address_of(0x99))
        coinbases = [self.coinbase(h) for h in mined]
        (a, va), (b, vb), (c, vc), (d, vd) = coinbases

        change1 = va - 375_000_000 - sum(1_000_000 + n for n in range(len(others))) - FEE
        tx1 = self.sign_and_send([(a, 0, va)], [(own[0], 150_000_000), (own[1], 225_000_000)]
                                 + [(s, 1_000_000 + n) for n, s in enumerate(others)]
                                 + [(self.script, change1)])
        tx2 = self.sign_and_send([(b, 0, vb)], [(own[0], 100_000_000)] * 3 + [(self.script, vb - 300_000_000 - FEE)])
        rpc.call("setmocktime", self.mocktime + 600)
        block_x = rpc.call("generatetoaddress", 1, self.address)[0]

        rpc.call("setmocktime", self.mocktime + 1200)
        # Two coinbases in one transaction; the wallet spends a coin of its own, signed by itself.
        tx3 = self.sign_and_send([(c, 0, vc), (d, 0, vd)],
                                 [(own[1], 50_000_000), (self.script, vc + vd - 50_000_000 - FEE)])
        raw = rpc.call("createrawtransaction", [{"txid": tx2, "vout": 1}],
                       [{address_of(0x77): "0.4"}, {address_of(WALLET_SECRETS[0]): "0.5999"}])
        signed = w.call("signrawtransactionwithwallet", raw)
        self.assertTrue(signed["complete"], signed)
        tx4 = rpc.call("sendrawtransaction", signed["hex"])
        block_y = rpc.call("generateblock", self.address, [tx3, tx4])["hash"]

        rpc.call("setmocktime", self.mocktime + 1800)
        # An unconfirmed chain in the pool: a payment to the wallet and its child.
        change = 1 + len(others) + 1
        change5 = change1 - FEE - 70_000_000
        tx5 = self.sign_and_send([(tx1, change, change1)], [(own[1], 70_000_000), (self.script, change5)])
        tx6 = self.sign_and_send([(tx5, 1, change5)], [(own[0], 10_000_000), (self.script, change5 - FEE - 10_000_000)])
        rpc.call("syncwithvalidationinterfacequeue")
        genesis = rpc.call("getblockhash", 0)
        return w, {"genesis": genesis, "first": mined[0], "x": block_x, "y": block_y}, \
            {"tx1": (tx1, block_x), "tx2": (tx2, block_x), "tx3": (tx3, block_y), "tx4": (tx4, block_y),
             "coinbase_x": (rpc.call("getblock", block_x, 1)["tx"][0], block_x), "tx5": (tx5, None),
             "tx6": (tx6, None)}

    def answers(self):
        w, blocks, txs = self.build()
        out = {}
        for name, block in blocks.items():
            for verbosity in range(4):
                out[f"getblock {name} {verbosity}"] = self.call_body("getblock", block, verbosity)
            out[f"rest block {name}"] = self.rest_body(f"/rest/block/{block}.json")
            out[f"rest block notxdetails {name}"] = self.rest_body(f"/rest/block/notxdetails/{block}.json")
        for name, (txid, block) in txs.items():
            for verbosity in range(3):
                out[f"getrawtransaction {name} {verbosity}"] = self.call_body("getrawtransaction", txid, verbosity)
                if block:
                    out[f"getrawtransaction {name} {verbosity} in block"] = self.call_body(
                        "getrawtransaction", txid, verbosity, block)
            out[f"rest tx {name}"] = self.rest_body(f"/rest/tx/{txid}.json")
            out[f"decoderawtransaction {name}"] = self.call_body(
                "decoderawtransaction", self.rpc.call("getrawtransaction", txid, 0))
        out["getrawmempool verbose"] = self.call_body("getrawmempool", True)
        out["getrawmempool"] = self.call_body("getrawmempool", False)
        out["rest mempool contents"] = self.rest_body("/rest/mempool/contents.json")
        out["rest mempool contents sequence"] = self.rest_body(
            "/rest/mempool/contents.json?verbose=false&mempool_sequence=true")
        wallet = "/wallet/w"
        out["listunspent"] = sorted_result_array(self.call_body("listunspent", path=wallet))
        out["listunspent unconfirmed"] = sorted_result_array(self.call_body("listunspent", 0, path=wallet))
        out["listunspent one address"] = sorted_result_array(
            self.call_body("listunspent", 0, 9999999, [address_of(WALLET_SECRETS[0])], path=wallet))
        out["listtransactions"] = self.call_body("listtransactions", path=wallet)
        out["listtransactions all"] = self.call_body("listtransactions", "*", 100, 0, True, path=wallet)
        out["listtransactions page"] = self.call_body("listtransactions", "*", 3, 2, path=wallet)
        out["listtransactions label"] = self.call_body("listtransactions", LABEL, path=wallet)
        for name in ("tx1", "tx4", "tx6"):
            out[f"gettransaction {name}"] = self.call_body("gettransaction", txs[name][0], True, True, path=wallet)
        return out

    def test_answers_match_the_recorded_ones(self):
        answers = self.answers()
        if os.environ.get("ORRINDEL_RECORD_GOLDEN") == "1":
            with open(GOLDEN, "w", encoding="utf-8") as f:
                json.dump(answers, f, indent=0, sort_keys=True, ensure_ascii=True)
                f.write("\n")
            return
        with open(GOLDEN, encoding="utf-8") as f:
            golden = json.load(f)
        self.assertEqual(sorted(answers), sorted(golden))
        for name in sorted(answers):
            self.assertEqual(answers[name], golden[name], name)


if __name__ == "__main__":
    main()
