#!/usr/bin/env python3
"""REST end to end over http.client on 127.0.0.1: a node started with -rest serves blocks, headers, heights,
transactions, coins, spent outputs, the chain summary, deployments, the mempool and fee estimates, each compared with
what JSON-RPC says of the same data, and answers refusals with their exact status and text while it keeps serving. A
header known without its block (submitheader), a pruned block (-prune=1 -fastprune), truncated undo data, a
confirmed transaction with and without the transaction index (-txindex), a node without -rest and one without a fee
estimator (-blocksonly) are covered too. A HEAD of a block's JSON answers its GET's status, type and length with no
body, after the GET's checks, and builds the JSON once per chain tip however many HEADs ask."""

import http.client
import json
import os
import struct

from framework.test_framework import OrrindelTestCase, main
from framework.wallet import MiniWallet, compact_size, header_length


class RestClient:
    def __init__(self, node):
        self.port = node.rpc_port

    def request(self, path, body=None, method=None):
        """(status, content type, body bytes) of one request on a fresh connection."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            connection.request(method or ("POST" if body is not None else "GET"), path, body=body)
            reply = connection.getresponse()
            return reply.status, reply.getheader("Content-Type"), reply.read()
        finally:
            connection.close()

    def head(self, path):
        """(status, content type, Content-Length, body bytes) of one HEAD on a fresh connection."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            connection.request("HEAD", path)
            reply = connection.getresponse()
            length = reply.getheader("Content-Length")
            # http.client reads no body for a HEAD: what follows is read off the socket itself.
            connection.sock.settimeout(0.05)
            try:
                rest = connection.sock.recv(1 << 16)
            except OSError:
                rest = b""
            return reply.status, reply.getheader("Content-Type"), int(length) if length else None, rest
        finally:
            connection.close()

    def json(self, path):
        status, kind, body = self.request(path)
        assert (status, kind) == (200, "application/json"), (path, status, body)
        assert body.endswith(b"\n")
        return json.loads(body)

    def ok(self, path, body=None):
        status, _, data = self.request(path, body)
        assert status == 200, (path, status, data)
        return data


class RestTest(OrrindelTestCase):
    def start_rest_node(self, extra_args=()):
        node, rpc = self.start_node_with_rpc(["-rest", *extra_args])
        return node, rpc, RestClient(node)

    def assert_refused(self, rest, path, status, message, body=None):
        got = rest.request(path, body)
        self.assertEqual(got, (status, "text/plain", (message + "\r\n").encode()), path)

    def test_a_node_without_rest_serves_none_of_it(self):
        node, rpc = self.start_node_with_rpc()
        rest = RestClient(node)
        self.assertEqual(rest.request("/rest/chaininfo.json")[0], 404)
        self.assertEqual(rpc.call("getblockcount"), 0)

    def test_blocks_headers_and_heights(self):
        node, rpc, rest = self.start_rest_node()
        wallet = MiniWallet(rpc)
        hashes = wallet.mine(5)
        tip = hashes[-1]

        raw = bytes.fromhex(rpc.call("getblock", tip, 0))
        self.assertEqual(rest.request(f"/rest/block/{tip}.bin"), (200, "application/octet-stream", raw))
        self.assertEqual(rest.ok(f"/rest/block/{tip}.hex"), raw.hex().encode() + b"\n")
        detailed = rest.json(f"/rest/block/{tip}.json")
        self.assertEqual([t["txid"] for t in detailed["tx"]], rpc.call("getblock", tip)["tx"])
        self.assertEqual(rest.json(f"/rest/block/notxdetails/{tip}.json")["tx"], rpc.call("getblock", tip)["tx"])
        self.assert_refused(rest, f"/rest/block/{tip}", 404, "output format not found (available: .bin, .hex, .json)")
        self.assert_refused(rest, f"/rest/block/{tip}.JSON", 400, f"Invalid hash: {tip}.JSON")
        self.assert_refused(rest, f"/rest/block/{'0' * 64}.bin", 404, f"{'0' * 64} not found")

        # A header known without its block.
        reply, header, _ = wallet.build_block()
        self.assertIsNone(rpc.call("submitheader", header.hex()))
        self.assert_refused(rest, f"/rest/block/{reply['hash']}.bin", 404,
                            f"{reply['hash']} not available (not fully downloaded)")

        first = hashes[0]
        expected = b"".join(bytes.fromhex(rpc.call("getblockheader", h, False)) for h in hashes[:3])
        self.assertEqual(rest.ok(f"/rest/headers/{first}.bin?count=3"), expected)
        self.assertEqual(rest.ok(f"/rest/headers/3/{first}.hex"), expected.hex().encode() + b"\n")
        self.assertEqual([h["hash"] for h in rest.json(f"/rest/headers/{first}.json?count=3")], hashes[:3])
        for count, echoed in (("0", "0"), ("2001", "2001"), ("%2B3", "+3")):
            self.assert_refused(rest, f"/rest/headers/{first}.bin?count={count}", 400,
                                f"Header count is invalid or out of acceptable range (1-2000): {echoed}")

        self.assertEqual(rest.ok("/rest/blockhashbyheight/5.hex"), tip.encode() + b"\n")
        self.assertEqual(rest.ok("/rest/blockhashbyheight/5.bin"), bytes.fromhex(tip)[::-1])
        self.assertEqual(rest.json("/rest/blockhashbyheight/5.json"), {"blockhash": tip})
        self.assert_refused(rest, "/rest/blockhashbyheight/-1.json", 400, "Invalid height: -1")
        self.assert_refused(rest, "/rest/blockhashbyheight/6.json", 404, "Block height out of range")

        chain = rest.json("/rest/chaininfo.json")
        self.assertEqual((chain["blocks"], chain["bestblockhash"]), (5, tip))
        self.assertEqual(chain, rest.json("/rest/chaininfo/anything.json"))
        self.assertEqual(rest.json("/rest/deploymentinfo.json"), rpc.call("getdeploymentinfo"))
        self.assertEqual(rest.json(f"/rest/deploymentinfo/{first}.json"), rpc.call("getdeploymentinfo", first))
        self.assert_refused(rest, f"/rest/deploymentinfo/{'1' * 64}.json", 400, "Block not found")
        self.assert_refused(rest, "/rest/chaininfo.bin", 404, "output format not found (available: json)")

        genesis = rpc.call("getblockhash", 0)
        self.assertEqual(rest.ok(f"/rest/spenttxouts/{genesis}.bin"), b"\x01\x00")
        self.assertEqual(rest.json(f"/rest/spenttxouts/{genesis}.json"), [[]])

        self.assert_refused(rest, f"/rest/blockfilter/foo/{tip}.bin", 400, "Unknown filtertype foo")
        self.assert_refused(rest, f"/rest/blockfilter/basic/{tip}.bin", 400,
                            "Index is not enabled for filtertype basic")
        self.assert_refused(rest, f"/rest/blockfilterheaders/basic/{tip}.bin", 400,
                            "Index is not enabled for filtertype basic")

    def test_transactions_coins_mempool_and_fees(self):
        node, rpc, rest = self.start_rest_node()
        wallet = MiniWallet(rpc)
        wallet.mine(1)
        rpc.call("generatetoaddress", 100, wallet.address)
        coin = wallet.mature_coins(102)[0]
        spend = wallet.spend([coin])
        txid = rpc.call("sendrawtransaction", spend.hex())

        self.assertEqual(rest.ok(f"/rest/tx/{txid}.bin"), spend.serialize())
        self.assertEqual(rest.ok(f"/rest/tx/{txid}.hex"), spend.hex().encode() + b"\n")
        self.assertEqual(rest.json(f"/rest/tx/{txid}.json")["txid"], txid)
        self.assert_refused(rest, f"/rest/tx/{coin.txid}.bin", 404, f"{coin.txid} not found")

        spent = f"/{coin.txid}-{coin.index}"
        created = f"/{txid}-0"
        plain = rest.json(f"/rest/getutxos{spent}{created}.json")
        self.assertEqual((plain["chainHeight"], plain["bitmap"]), (101, "10"))
        self.assertEqual(plain["utxos"][0]["value"] * 100_000_000, coin.value)
        self.assertEqual(plain["utxos"][0]["scriptPubKey"]["hex"], wallet.script.hex())
        checked = rest.json(f"/rest/getutxos/checkmempool{spent}{created}.json")
        self.assertEqual(checked["bitmap"], "01")
        self.assertEqual(len(rest.json(f"/rest/getutxos/checkmempool{spent}.json")["bitmap"]), 1)

        # The binary body: the mempool flag, the count, then the outpoints.
        body = b"\x00" + compact_size(2) + bytes.fromhex(coin.txid)[::-1] + struct.pack("<I", coin.index) + \
            bytes.fromhex(txid)[::-1] + struct.pack("<I", 0)
        reply = rest.ok("/rest/getutxos.bin", body)
        height, tip_hash = struct.unpack_from("<i32s", reply)
        self.assertEqual((height, tip_hash[::-1].hex()), (101, rpc.call("getbestblockhash")))
        self.assertEqual(reply[36:38], b"\x01\x01")  # one bitmap byte: the first outpoint found
        self.assertEqual(rest.ok("/rest/getutxos.hex", body.hex().encode()), reply.hex().encode() + b"\n")
        self.assert_refused(rest, "/rest/getutxos" + spent * 16 + ".json", 400,
                            "Error: max outpoints exceeded (max: 15, tried: 16)")
        self.assert_refused(rest, f"/rest/getutxos{spent}.bin", 400,
                            "Combination of URI scheme inputs and raw post data is not allowed", body)
        self.assert_refused(rest, "/rest/getutxos.hex", 400, "Parse error", b"not hex")
        self.assert_refused(rest, "/rest/getutxos.bin", 400, "Parse error", body[:-1])

        self.assertEqual(rest.json("/rest/mempool/contents.json?verbose=false"), [txid])
        self.assertEqual(list(rest.json("/rest/mempool/contents.json")), [txid])
        sequenced = rest.json("/rest/mempool/contents.json?verbose=false&mempool_sequence=true")
        self.assertEqual(sequenced["txids"], [txid])
        self.assertEqual(rest.json("/rest/mempool/info.json")["size"], 1)
        histogram = rest.json("/rest/mempool/info/with_fee_histogram.json")["fee_histogram"]
        self.assertEqual([k for k in histogram if k != "total_fees"][:3], ["1", "2", "3"])
        self.assertEqual(len(histogram) - 1, 45)
        self.assertEqual(len(rest.json("/rest/mempool/transactions/contents.json")["txs"]), 1)
        self.assert_refused(rest, "/rest/mempool/contents.json?mempool_sequence=true", 400,
                            "Verbose results cannot contain mempool sequence values. (hint: set \"verbose=false\")")
        self.assert_refused(rest, "/rest/mempool/info.bin", 404, "output format not found (available: json)")
        self.assert_refused(rest, "/rest/mempool/transactions/info.json?sequence_start=x", 400, "Parse error")

        self.assert_refused(rest, "/rest/fee/economical/2.json", 503, "Insufficient data or no feerate found")
        self.assert_refused(rest, "/rest/fee/ECONOMICAL/0.json", 400,
                            "Invalid confirmation target, must be in between 1 - 1008")
        self.assert_refused(rest, "/rest/fee/cheap/2.json", 400, "cheap must be one of <unset|economical|conservative>")
        self.assert_refused(rest, "/rest/fee/economical/2/3.json", 400, "Path must be /rest/fee/<MODE>/<TARGET>.json")

        # Once mined the transaction is out of the mempool and needs the transaction index.
        block = wallet.mine(1, [spend])[0]
        self.assertEqual(rest.json("/rest/mempool/contents.json?verbose=false"), [])
        self.assert_refused(rest, f"/rest/tx/{txid}.hex", 404, f"{txid} not found")
        spent_outputs = rest.ok(f"/rest/spenttxouts/{block}.bin")
        self.assertEqual(spent_outputs, b"\x02\x00\x01" + struct.pack("<q", coin.value) +
                         compact_size(len(wallet.script)) + wallet.script)

    def test_confirmed_transactions_need_the_transaction_index(self):
        node, rpc, rest = self.start_rest_node(["-txindex"])
        wallet = MiniWallet(rpc)
        block = wallet.mine(1)[0]
        coinbase = rpc.call("getblock", block)["tx"][0]
        # Asked right after the block was connected: the endpoint waits for the index to catch up.
        reply = rest.json(f"/rest/tx/{coinbase}.json")
        self.assertEqual((reply["txid"], reply["blockhash"]), (coinbase, block))
        self.assertEqual(rest.ok(f"/rest/tx/{coinbase}.hex"),
                         rpc.call("getrawtransaction", coinbase).encode() + b"\n")

    def test_truncated_undo_data_fails_the_detailed_block_only(self):
        node, rpc, rest = self.start_rest_node()
        wallet = MiniWallet(rpc)
        wallet.mine(1)
        rpc.call("generatetoaddress", 100, wallet.address)
        spend = wallet.spend([wallet.mature_coins(102)[0]])
        block = wallet.mine(1, [spend])[0]
        # The block's undo record is the last one written: cut the file inside it.
        location = rpc.call("getblocklocations", block, 1)[0]
        rev = os.path.join(node.chain_dir, "blocks", f"rev{location['file']:05d}.dat")
        with open(rev, "r+b") as f:
            f.truncate(location["undo"] + 4)
        self.assert_refused(rest, f"/rest/block/{block}.json", 500,
                            "Undo data expected but can't be read. This could be due to disk corruption or a conflict "
                            "with a pruning event.")
        self.assert_refused(rest, f"/rest/spenttxouts/{block}.bin", 404, f"{block} undo not available")
        self.assertEqual(rest.ok(f"/rest/block/{block}.bin"), bytes.fromhex(rpc.call("getblock", block, 0)))
        self.assertEqual(rpc.call("getblockcount"), 102)

    def test_pruned_blocks(self):
        node, rpc, rest = self.start_rest_node(["-prune=1", "-fastprune"])
        wallet = MiniWallet(rpc)
        first = wallet.mine(1)[0]
        while rpc.call("getblockcount") < 700:
            rpc.call("generatetoaddress", 100, wallet.address)
        # Its JSON's length, once asked by HEAD, is kept at this tip: the prune does not move the tip.
        self.assertEqual(rest.head(f"/rest/block/{first}.json")[0], 200)
        self.assertGreater(rpc.call("pruneblockchain", 400), 1)
        self.assert_refused(rest, f"/rest/block/{first}.bin", 404, f"{first} not available (pruned data)")
        for path in (f"/rest/block/{first}.json", f"/rest/block/notxdetails/{first}.json"):
            status, kind, body = rest.request(path)
            self.assertEqual((status, kind, body), (404, "text/plain", f"{first} not available (pruned data)\r\n".encode()))
            self.assertEqual(rest.head(path), (status, kind, len(body), b""), path)
        self.assert_refused(rest, f"/rest/spenttxouts/{first}.bin", 404, f"{first} undo not available")
        header = rest.ok(f"/rest/headers/{first}.bin?count=1")
        self.assertEqual(header, bytes.fromhex(rpc.call("getblockheader", first, False)))
        self.assertEqual(len(header), header_length(header))

    def test_heads_of_a_blocks_json_build_it_once_per_tip(self):
        node, rpc, rest = self.start_rest_node(["-debug=http"])
        wallet = MiniWallet(rpc)
        block = wallet.mine(1)[0]
        built = "REST built the JSON of block " + block
        path = f"/rest/block/{block}.json"
        for round_ in range(2):
            log_before = node.read_debug_log().count(built)
            heads = [rest.head(path) for _ in range(50)]
            status, kind, body = rest.request(path)
            self.assertEqual((status, kind), (200, "application/json"))
            # Each answers as the GET, without a byte of the body; the length kept serves them all.
            self.assertEqual(set(heads), {(200, "application/json", len(body), b"")}, round_)
            # One build for the fifty, one for the GET, whose body no reply held.
            self.assertEqual(node.read_debug_log().count(built) - log_before, 2, round_)
            # A new tip gives the block a new view (its confirmations): the length kept for the old one is not used.
            wallet.mine(1)
        # Unknown and malformed blocks are refused as the GET refuses them.
        for bad in ("00" * 32, "xyz"):
            status, kind, body = rest.request(f"/rest/block/{bad}.json")
            self.assertEqual(rest.head(f"/rest/block/{bad}.json"), (status, kind, len(body), b""), bad)
        self.assertEqual(rest.json("/rest/chaininfo.json")["blocks"], 3)

    def test_a_node_without_fee_estimator(self):
        node, rpc, rest = self.start_rest_node(["-blocksonly"])
        self.assert_refused(rest, "/rest/fee/economical/2.json", 404, "Fee estimation disabled")
        self.assertEqual(rest.json("/rest/chaininfo.json")["blocks"], 0)


if __name__ == "__main__":
    main()
