#!/usr/bin/env python3
"""Searching outputs without a wallet, end to end: scantxoutset over a set of more than 8,192 coins (one scan at a
time, with "status" and "abort" from other clients while a long expansion runs; clients in processes of their own
asking "status" and "abort" never make a start of it or of scanblocks fail), getdescriptoractivity over chosen blocks
and the mempool, and getblockfrompeer fetching a block a pruning node deleted back from its peer."""

import os
import subprocess
import sys
import threading
import time

from framework.rpc import RPCError, node_rpc, read_cookie
from framework.test_framework import OrrindelTestCase, main
from framework.util import wait_until
from framework.blockfilter import encode_filter, filter_elements, filter_header
from framework.wallet import COIN, MiniWallet, base58check, with_descriptor_checksum

FAN_OUT = 2_000  # outputs per fan-out transaction; five of them make the set larger than 8,192 coins
# The master key of the first BIP 32 test vector, as a regtest extended public key.
CHAIN_CODE = bytes.fromhex("873dff81c02f525623fd1fe5167eac3a55a049de3d314bb42ee227ffed37d508")
MASTER_PUBKEY = bytes.fromhex("0339a36013301597daef41fbe593a02cc513d0b55527ec2df1050e2e8ff49c85c2")




REGTEST_XPUB = base58check(bytes.fromhex("0435fc1e") + b"\0" * 9 + CHAIN_CODE + MASTER_PUBKEY)


# A client of its own that asks "status" and "abort" of one scan command over and over until its time is up, and
# prints how many calls it made.
LOOKER = """
import sys, time
sys.path.insert(0, sys.argv[1])
from framework.rpc import RPCClient
port, user, password, command, seconds = int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5], float(sys.argv[6])
rpc = RPCClient(port, user, password)
end, calls = time.monotonic() + seconds, 0
while time.monotonic() < end:
    rpc.call(command, "status")
    rpc.call(command, "abort")
    calls += 2
print(calls, flush=True)
"""


def stop_looker(looker):
    """Ends a looker that is still running (the test failed before it was done) and reaps it."""
    looker.kill()
    looker.communicate()


def sats(amount):
    return round(amount * COIN)


class ScanTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.node, self.rpc = self.start_node_with_rpc(["-rpcdoccheck=1", "-debug=net"])
        self.wallet = MiniWallet(self.rpc)
        self.other = MiniWallet(self.rpc, secret=2)
        self.third = MiniWallet(self.rpc, secret=3)

    def fund(self):
        """Mature coins, five fan-outs to a script nobody scans for, and payments to the other two wallets; the
        block holding the payments and the payment transaction."""
        self.wallet.mine(105)
        coins = [c for c in self.wallet.mature_coins(106) if c.coinbase]
        filler = b"\x00\x14" + bytes(range(20))
        fan_outs = [self.wallet.spend([c], outputs=[(filler, (c.value - 100_000) // FAN_OUT)] * FAN_OUT)
                    for c in coins[:5]]
        pay = self.wallet.spend([coins[5]], outputs=[(self.other.script, 3 * COIN), (self.third.script, COIN),
                                                     (self.other.script, 2 * COIN)])
        block = self.wallet.mine(1, fan_outs + [pay])[0]
        return block, pay

    def test_scantxoutset(self):
        block, pay = self.fund()
        height = self.rpc.call("getblockcount")
        self.assertIsNone(self.rpc.call("scantxoutset", "status"))
        self.assertFalse(self.rpc.call("scantxoutset", "abort"))
        objects = [f"addr({self.other.address})", f"raw({self.third.script.hex()})",
                   {"desc": f"raw({self.other.script.hex()})"}]
        result = self.rpc.call("scantxoutset", "start", objects)
        self.assertTrue(result["success"])
        self.assertGreater(result["txouts"], 5 * FAN_OUT)
        self.assertEqual((result["height"], result["bestblock"]), (height, self.rpc.call("getbestblockhash")))
        expected = sorted([(pay.txid_bytes(), n) for n in range(3)])
        self.assertEqual([(bytes.fromhex(u["txid"])[::-1], u["vout"]) for u in result["unspents"]], expected)
        for u in result["unspents"]:
            self.assertEqual((u["height"], u["blockhash"], u["confirmations"], u["coinbase"]),
                             (height, block, 1, False))
            self.assertEqual(u["scriptPubKey"], pay.outputs[u["vout"]].script.hex())
            self.assertEqual(sats(u["amount"]), pay.outputs[u["vout"]].value)
        # The script both of the other wallet's objects yield is listed once, under the descriptor of the first.
        descs = {u["vout"]: u["desc"] for u in result["unspents"]}
        self.assertEqual(descs[0], with_descriptor_checksum(f"addr({self.other.address})"))
        self.assertEqual(descs[2], descs[0])
        self.assertEqual(descs[1], with_descriptor_checksum(f"addr({self.third.address})"))
        self.assertEqual(sats(result["total_amount"]), 6 * COIN)

        none = self.rpc.call("scantxoutset", "start", [f"raw(0014{'ee' * 20})"])
        self.assertEqual((none["unspents"], none["total_amount"]), ([], 0))

        self.assert_rpc_error(-8, "Invalid action 'Start'", "scantxoutset", "Start", objects)
        self.assert_rpc_error(-1, "scanobjects argument is required for the start action", "scantxoutset", "start")
        self.assertIsNone(self.rpc.call("scantxoutset", "status"))

    def test_one_scan_at_a_time(self):
        self.fund()
        # 200,000 positions to expand: the slot is held long before any coin is read.
        ranged = {"desc": with_descriptor_checksum(f"wpkh({REGTEST_XPUB}/*)"), "range": 200_000}
        outcome = {}

        def scan():
            rpc = node_rpc(self.node)
            rpc.timeout = 600
            try:
                outcome["result"] = rpc.call("scantxoutset", "start", [ranged])
            except Exception as e:  # noqa: BLE001 - reported through the assertion below
                outcome["error"] = e
            finally:
                rpc.close()

        thread = threading.Thread(target=scan)
        thread.start()
        try:
            # A start that ended at once (refused, say) is reported as such, not as a scan that never began.
            wait_until(lambda: self.rpc.call("scantxoutset", "status") is not None or not thread.is_alive(),
                       timeout=60, what="scan started")
            self.assertNotIn("error", outcome)
            self.assertEqual(self.rpc.call("scantxoutset", "status"), {"progress": 0})
            self.assert_rpc_error(-8, "Scan already in progress, use action \"abort\" or \"status\"", "scantxoutset",
                                  "start", [f"addr({self.other.address})"])
            self.assertTrue(self.rpc.call("scantxoutset", "abort"))
        finally:
            thread.join(600)
        self.assertNotIn("error", outcome)
        self.assertFalse(outcome["result"]["success"])
        self.assertIsNone(self.rpc.call("scantxoutset", "status"))
        # The slot is free again and a new scan starts from the beginning.
        self.assertTrue(self.rpc.call("scantxoutset", "start", [f"addr({self.other.address})"])["success"])

    def test_looking_at_the_slot_never_refuses_a_start(self):
        """Other clients asking "status" and "abort" all the time never make a start fail as if a scan ran: only a
        scan holds the slot. (They may abort the start they meet; that is what abort is for.)"""
        node, rpc = self.start_node_with_rpc(["-blockfilterindex"])
        wallet, other = MiniWallet(rpc), MiniWallet(rpc, secret=2)
        wallet.mine(3)
        wait_until(lambda: rpc.call("getindexinfo")["basic block filter index"]["synced"], what="index synced")
        user, password = read_cookie(node)
        framework_dir = os.path.dirname(os.path.abspath(__file__))
        objects = [f"addr({other.address})"]
        for command in ("scanblocks", "scantxoutset"):
            lookers = [subprocess.Popen([sys.executable, "-c", LOOKER, framework_dir, str(node.rpc_port), user,
                                         password, command, "12"], stdout=subprocess.PIPE, text=True)
                       for _ in range(3)]
            for looker in lookers:
                self.addCleanup(stop_looker, looker)
            refused, starts = [], 0
            end = time.monotonic() + 8
            while time.monotonic() < end:
                try:
                    rpc.call(command, "start", objects)
                except RPCError as e:
                    refused.append(e.error["message"])
                starts += 1
            calls = [int(looker.communicate(timeout=60)[0]) for looker in lookers]
            self.assertEqual(refused, [], f"{command}: {len(refused)} of {starts} starts refused beside {calls} calls")
            self.assertIsNone(rpc.call(command, "status"))

    def test_getdescriptoractivity(self):
        receive_block, pay = self.fund()
        height = self.rpc.call("getblockcount")
        coin = MiniWallet.output_coin(pay, 0, height)
        # The other wallet spends its first payment back to itself: a spend and a receive in one transaction.
        respend = self.other.spend([coin])
        spend_block = self.wallet.mine(1, [respend])[0]
        # And its second payment while unconfirmed.
        pending = self.other.spend([MiniWallet.output_coin(pay, 2, height)])
        self.rpc.call("sendrawtransaction", pending.hex())

        objects = [f"addr({self.other.address})"]
        reply = self.rpc.call("getdescriptoractivity", [spend_block, receive_block, spend_block], objects)
        events = [(e["type"], e.get("height"), e.get("txid", e.get("spend_txid"))) for e in reply["activity"]]
        self.assertEqual(events, [
            ("receive", height, pay.txid()), ("receive", height, pay.txid()),
            ("spend", height + 1, respend.txid()), ("receive", height + 1, respend.txid()),
            ("spend", None, pending.txid()), ("receive", None, pending.txid())])
        first = reply["activity"][2]
        self.assertEqual((first["blockhash"], first["spend_vin"], first["prevout_txid"], first["prevout_vout"],
                          sats(first["amount"])), (spend_block, 0, pay.txid(), 0, 3 * COIN))
        self.assertEqual(first["prevout_spk"]["hex"], self.other.script.hex())
        self.assertNotIn("blockhash", reply["activity"][4])
        self.assertEqual(self.rpc.call("getdescriptoractivity", [], objects, False), {"activity": []})
        self.assertEqual(self.rpc.call("getdescriptoractivity", [receive_block], [], False), {"activity": []})

        self.assert_rpc_error(-5, "Block not found", "getdescriptoractivity", ["11" * 32], objects)
        self.rpc.call("invalidateblock", spend_block)
        self.wallet.mine(1)
        self.assert_rpc_error(-8, "Block is not in main chain", "getdescriptoractivity", [spend_block], objects)

    def block_filter_of(self, rpc, block_hash):
        """The basic filter of a block and its header, computed here from getblock's transactions and spent outputs."""
        block = rpc.call("getblock", block_hash, 3)
        created = [bytes.fromhex(o["scriptPubKey"]["hex"]) for tx in block["tx"] for o in tx["vout"]]
        spent = [bytes.fromhex(i["prevout"]["scriptPubKey"]["hex"]) for tx in block["tx"] for i in tx["vin"]
                 if "prevout" in i]
        encoded = encode_filter(bytes.fromhex(block_hash)[::-1], filter_elements(created, spent))
        prev = rpc.call("getblockfilter", block["previousblockhash"])["header"]
        return encoded.hex(), filter_header(encoded, bytes.fromhex(prev)[::-1])[::-1].hex()

    def test_block_filters(self):
        node, rpc = self.start_node_with_rpc(["-rpcdoccheck=1", "-blockfilterindex"])
        wallet, other = MiniWallet(rpc), MiniWallet(rpc, secret=2)
        wallet.mine(105)
        coin = [c for c in wallet.mature_coins(106) if c.coinbase][0]
        pay = wallet.spend([coin], outputs=[(other.script, COIN)])
        paid = wallet.mine(1, [pay])[0]
        back = other.spend([MiniWallet.output_coin(pay, 0, 106)])
        spent = wallet.mine(1, [back])[0]
        wallet.mine(3)
        wait_until(lambda: rpc.call("getindexinfo")["basic block filter index"]["synced"], what="index synced")
        for block_hash in (paid, spent):
            encoded, header = self.block_filter_of(rpc, block_hash)
            self.assertEqual(rpc.call("getblockfilter", block_hash), {"filter": encoded, "header": header})
            self.assertEqual(rpc.call("getblockfilter", block_hash, "basic")["filter"], encoded)
        self.assert_rpc_error(-5, "Unknown filtertype", "getblockfilter", paid, "advanced", rpc=rpc)
        self.assert_rpc_error(-1, "Index is not enabled for filtertype v0", "getblockfilter", paid, "v0", rpc=rpc)
        self.assert_rpc_error(-5, "Block not found", "getblockfilter", "11" * 32, rpc=rpc)
        # A block stored on a side branch and never connected has no filter.
        coin = [c for c in wallet.mature_coins(rpc.call("getblockcount") + 1) if c.coinbase][-1]
        side, _, _ = wallet.build_block([wallet.spend([coin])])
        wallet.mine(1)
        rpc.call("submitblock", side["hex"])
        self.assertNotEqual(rpc.call("getbestblockhash"), side["hash"])
        self.assert_rpc_error(-5, "Filter not found. Block was not connected to active chain.", "getblockfilter",
                              side["hash"], rpc=rpc)

        # scanblocks finds the two blocks that pay or spend the other wallet's script.
        objects = [f"addr({other.address})"]
        result = rpc.call("scanblocks", "start", objects)
        self.assertEqual((result["from_height"], result["to_height"], result["completed"]),
                         (0, rpc.call("getblockcount"), True))
        self.assertEqual(sorted(result["relevant_blocks"]), sorted([paid, spent]))
        strict = rpc.call("scanblocks", "start", objects, 0, None, "basic", {"filter_false_positives": True})
        self.assertEqual(sorted(strict["relevant_blocks"]), sorted([paid, spent]))
        one = rpc.call("scanblocks", "start", objects, 106, 106)
        self.assertEqual((one["from_height"], one["to_height"], one["relevant_blocks"], one["completed"]),
                         (106, 106, [paid], True))
        self.assertEqual(rpc.call("scanblocks", "start", [], 0)["relevant_blocks"], [])
        self.assertIsNone(rpc.call("scanblocks", "status"))
        self.assertFalse(rpc.call("scanblocks", "abort"))
        self.assert_rpc_error(-1, "Invalid start_height", "scanblocks", "start", objects, 1000, rpc=rpc)
        self.assert_rpc_error(-1, "Invalid stop_height", "scanblocks", "start", objects, 50, 40, rpc=rpc)
        self.assert_rpc_error(-8, "Invalid action 'Start'", "scanblocks", "Start", objects, rpc=rpc)
        # Without the index of the type.
        self.assert_rpc_error(-1, "Index is not enabled for filtertype basic", "scanblocks", "start", objects,
                              rpc=self.rpc)
        self.assert_rpc_error(-1, "Index is not enabled for filtertype basic", "getblockfilter", paid, rpc=self.rpc)

    def test_getblockfrompeer(self):
        # The full node mines the chain; the pruning node syncs it, prunes, and fetches a lost block back.
        full, frpc = self.start_node_with_rpc(["-debug=net"])
        miner = MiniWallet(frpc)
        first = miner.mine(1)[0]
        while frpc.call("getblockcount") < 700:
            frpc.call("generatetoaddress", 100, miner.address)
        pruning = self.start_connected_node(full, extra_args=["-prune=1", "-fastprune"])
        prpc = node_rpc(pruning)
        self.addCleanup(prpc.close)
        height = frpc.call("getblockcount")
        wait_until(lambda: prpc.call("getblockcount") == height, timeout=120, what="pruning node synced")
        self.assertGreater(prpc.call("pruneblockchain", 400), 1)
        self.assert_rpc_error(-1, "Block not available (pruned data)", "getblock", first, rpc=prpc)

        peer_id = prpc.call("getpeerinfo")[0]["id"]
        self.assert_rpc_error(-1, "Peer does not exist", "getblockfrompeer", first, 99, rpc=prpc)
        self.assertEqual(prpc.call("getblockfrompeer", first, peer_id), {})
        wait_until(lambda: self.fetched(prpc, first), timeout=60, what="block fetched")
        self.assertEqual(prpc.call("getblock", first, 0), frpc.call("getblock", first, 0))
        self.assert_rpc_error(-1, "Block already downloaded", "getblockfrompeer", first, peer_id, rpc=prpc)
        self.assert_rpc_error(-1, "Block already downloaded", "getblockfrompeer", first, 99, rpc=prpc)

    @staticmethod
    def fetched(rpc, block_hash):
        try:
            rpc.call("getblock", block_hash, 0)
            return True
        except Exception:  # noqa: BLE001 - still pruned
            return False


if __name__ == "__main__":
    main()
