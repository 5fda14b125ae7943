#!/usr/bin/env python3
"""What a wallet tells about itself and its addresses, checked as a user would: getwalletinfo of a new, a mined-to, a
paid and an encrypted wallet; getaddressinfo of the wallet's own and of foreign addresses; listaddressgroupings;
simulaterawtransaction with the balance change of raw transactions and its refusals (undecodable hex, an outpoint
spent twice, inputs the node does not know, output values outside the money range). Two daemons over P2P with SQLite wallets; the mini wallet pays a bech32 address of the second. Every
reply is checked against the command's documented result, and the node keeps serving after every refusal."""

import os

from framework.rpc import RPCClient, RPCError, node_rpc
from framework.test_framework import OrrindelTestCase, main
from framework.util import wait_until
from framework.wallet import MiniWallet, Transaction, TxIn, TxOut

COIN = 100_000_000
MAX_MONEY = 21_000_000 * COIN
OUT_OF_RANGE = "Transaction output value out of range"
SPENT_TWICE = "Transaction(s) are spending the same output more than once"
MISSING_INPUTS = "One or more transaction inputs are missing or have been spent already"
# getwalletinfo's members in the order the reply carries them; the optional ones may be left out.
WALLETINFO_ORDER = ["walletname", "walletversion", "format", "balance", "unconfirmed_balance", "immature_balance",
                    "txcount", "keypoololdest", "keypoolsize", "hdseedid", "keypoolsize_hd_internal",
                    "unlocked_until", "compaction_pending", "mintxfee", "paytxfee", "private_keys_enabled",
                    "avoid_reuse", "scanning", "descriptors", "external_signer", "blank", "birthtime",
                    "lastprocessedblock"]
FOREIGN_SCRIPT = b"\x00\x14" + bytes(range(20))


def raw_tx(outputs, inputs=((b"\x11" * 32, 0),)):
    """Unsigned transaction hex: inputs of (txid bytes, index), outputs of (script, value)."""
    return Transaction(2, [TxIn(txid, n) for txid, n in inputs], [TxOut(v, s) for s, v in outputs]).hex()


class WalletAddressInfoTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.skip_unless_wallet()

    def start_wallet_node(self, extra=(), node=None):
        """A node (new, or the given one restarted) with its own -walletdir; (node, rpc)."""
        since = 0
        if node is None:
            node = self.add_node()
            walletdir = os.path.join(node.datadir, "wallets")
            os.makedirs(walletdir, mode=0o700, exist_ok=True)
            node.wallet_args = [f"-walletdir={walletdir}", "-rpcdoccheck=1", "-listen=1", "-debug=net"]
        else:
            since = len(node.read_debug_log())
        node.start(node.wallet_args + list(extra))
        node.wait_started(since=since)
        rpc = node_rpc(node)
        self.addCleanup(rpc.close)
        return node, rpc

    def assert_error(self, rpc, code, message, method, *params, path="/"):
        with self.assertRaises(RPCError) as ctx:
            rpc.call(method, *params, path=path)
        self.assertEqual((ctx.exception.error["code"], ctx.exception.error["message"]), (code, message),
                         (method, params))
        self.assertIsInstance(rpc.call("uptime"), int)

    def check_wallet_info_shape(self, info):
        self.assertEqual(list(info), [k for k in WALLETINFO_ORDER if k in info])
        for key in ("walletname", "walletversion", "format", "balance", "txcount", "keypoolsize", "mintxfee",
                    "paytxfee", "private_keys_enabled", "avoid_reuse", "scanning", "descriptors", "external_signer",
                    "blank", "lastprocessedblock"):
            self.assertIn(key, info)

    def test_a_new_wallet_its_address_mined_coins_and_a_restart(self):
        # The pool sizes below are the daemon's own default, not the tests' smaller one.
        self.node_base_args = []
        node, rpc = self.start_wallet_node()
        rpc.call("createwallet", "w")
        info = rpc.call("getwalletinfo")
        self.check_wallet_info_shape(info)
        self.assertEqual((info["walletname"], info["format"], info["descriptors"], info["keypoolsize"],
                          info["keypoolsize_hd_internal"], info["scanning"], info["txcount"]),
                         ("w", "sqlite", True, 3000, 3000, False, 0))
        for absent in ("unlocked_until", "keypoololdest", "hdseedid"):
            self.assertNotIn(absent, info)
        self.assertEqual(info["lastprocessedblock"], {"hash": rpc.call("getbestblockhash"), "height": 0})
        self.assertIn("sqlite", rpc.call("help", "getwalletinfo"))
        self.assertIn("bdb_ro", rpc.call("help", "getwalletinfo"))

        # A valid address the wallet does not know, and text that is no address.
        foreign = MiniWallet(rpc).address
        about = rpc.call("getaddressinfo", foreign)
        self.assertEqual({k: about[k] for k in ("address", "ismine", "isactive", "iswatchonly", "solvable",
                                                  "ischange", "isscript", "iswitness", "witness_version",
                                                  "labels", "use_txids")},
                         {"address": foreign, "ismine": False, "isactive": False, "iswatchonly": False,
                          "solvable": False, "ischange": False, "isscript": False, "iswitness": True,
                          "witness_version": 0, "labels": [], "use_txids": []})
        self.assertNotIn("desc", about)
        self.assertNotIn("parent_desc", about)
        typo = foreign[:-1] + ("q" if foreign[-1] != "q" else "p")
        decoder_text = rpc.call("validateaddress", typo)["error"]
        self.assertTrue(decoder_text)
        self.assert_error(rpc, -5, decoder_text, "getaddressinfo", typo)

        address = rpc.call("getnewaddress")
        about = rpc.call("getaddressinfo", address)
        self.assertEqual({k: about[k] for k in ("ismine", "isactive", "isscript", "iswitness", "ischange",
                                                  "labels", "use_txids")},
                         {"ismine": True, "isactive": True, "isscript": True, "iswitness": True, "ischange": False,
                          "labels": [""], "use_txids": []})
        for absent in ("witness_version", "witness_program", "pubkey", "embedded"):
            self.assertNotIn(absent, about)
        self.assertTrue(about["parent_desc"].startswith("mldsa87("), about["parent_desc"])
        self.assertIn("desc", about)

        hashes = rpc.call("generatetoaddress", 101, address)
        expected = {"balance": 50.0, "immature_balance": 5000.0, "unconfirmed_balance": 0.0, "txcount": 101,
                    "lastprocessedblock": {"hash": hashes[-1], "height": 101}}
        groupings = [[[address, 50.0, ""]]]
        rpc.call("getwalletinfo")  # waits until the wallet has seen the blocks
        about_mined = rpc.call("getaddressinfo", address)
        self.assertEqual(len(about_mined["use_txids"]), 101)
        self.assertEqual(len(set(about_mined["use_txids"])), 101)

        def check_mined(rpc):
            info = rpc.call("getwalletinfo")
            self.check_wallet_info_shape(info)
            self.assertEqual({k: info[k] for k in expected}, expected)
            self.assertEqual(rpc.call("listaddressgroupings"), groupings)
            self.assertEqual(sorted(rpc.call("getaddressinfo", address)["use_txids"]),
                             sorted(about_mined["use_txids"]))

        check_mined(rpc)
        node.stop()
        node, rpc = self.start_wallet_node(["-wallet=w"], node=node)
        check_mined(rpc)

        # The balance change of raw transactions: paying the wallet counts, the list is applied in order.
        script = bytes.fromhex(about["scriptPubKey"])
        mature = bytes.fromhex(rpc.call("getblock", hashes[0])["tx"][0])[::-1]
        self.assertEqual(rpc.call("simulaterawtransaction", []), {"balance_change": 0.0})
        spend_mine = Transaction(2, [TxIn(mature, 0)], [TxOut(10 * COIN, FOREIGN_SCRIPT),
                                                         TxOut(39 * COIN, script)])
        self.assertEqual(rpc.call("simulaterawtransaction", [spend_mine.hex()]), {"balance_change": -11.0})
        child = Transaction(2, [TxIn(spend_mine.txid_bytes(), 1)], [TxOut(38 * COIN, FOREIGN_SCRIPT)])
        self.assertEqual(rpc.call("simulaterawtransaction", [spend_mine.hex(), child.hex()]),
                         {"balance_change": -50.0})
        self.assert_error(rpc, -8, SPENT_TWICE, "simulaterawtransaction", [spend_mine.hex(), spend_mine.hex()])
        self.assert_error(rpc, -8, MISSING_INPUTS, "simulaterawtransaction", [child.hex(), spend_mine.hex()])

    def test_raw_transaction_refusals(self):
        _, rpc = self.start_wallet_node()
        rpc.call("createwallet", "w")
        self.assert_error(rpc, -22, "Transaction hex string decoding failure.", "simulaterawtransaction", ["zz"])
        # A coin the node knows (immature does not matter here), spent twice within one transaction or by two.
        miner = MiniWallet(rpc)
        miner.mine(1)
        coin = (miner.coins[0].txid_bytes, miner.coins[0].index)
        once = raw_tx([(FOREIGN_SCRIPT, 1)], inputs=(coin,))
        self.assertEqual(rpc.call("simulaterawtransaction", [once]), {"balance_change": 0.0})
        self.assert_error(rpc, -8, SPENT_TWICE, "simulaterawtransaction", [raw_tx([(FOREIGN_SCRIPT, 1)],
                                                                                  inputs=(coin, coin))])
        self.assert_error(rpc, -8, SPENT_TWICE, "simulaterawtransaction", [once, once])
        self.assert_error(rpc, -8, MISSING_INPUTS, "simulaterawtransaction", [raw_tx([(FOREIGN_SCRIPT, 1)])])
        # Output values from untrusted hex: each within the money range, and so their total.
        for outputs in ([(FOREIGN_SCRIPT, MAX_MONEY + 1)], [(FOREIGN_SCRIPT, -1)],
                        [(FOREIGN_SCRIPT, MAX_MONEY), (FOREIGN_SCRIPT, 1)], [(FOREIGN_SCRIPT, 2**63 - 1)]):
            self.assert_error(rpc, -8, OUT_OF_RANGE, "simulaterawtransaction", [raw_tx(outputs)])
        self.assert_error(rpc, -3, "Unexpected key bogus", "simulaterawtransaction", [], {"bogus": True})

    def test_an_encrypted_wallet_reports_its_lock(self):
        _, rpc = self.start_wallet_node()
        rpc.call("createwallet", "plain")
        rpc.call("createwallet", "locked", False, False, "secret passphrase")
        self.assertEqual(rpc.call("getwalletinfo", path="/wallet/locked")["unlocked_until"], 0)
        self.assertNotIn("unlocked_until", rpc.call("getwalletinfo", path="/wallet/plain"))
        self.assert_error(rpc, -19, "Multiple wallets are loaded. Please select which wallet to use by requesting "
                          "the RPC through the /wallet/<walletname> URI path.", "getwalletinfo")

    def test_a_payment_from_the_other_daemon(self):
        miner_node, miner_rpc = self.start_wallet_node()
        miner = MiniWallet(miner_rpc)
        miner.mine(101)
        node = self.start_connected_node(miner_node, extra_args=["-rpcdoccheck=1"])
        rpc = node_rpc(node)
        self.addCleanup(rpc.close)
        wait_until(lambda: rpc.call("getblockcount") == 101, timeout=60, what="the payee at the miner's tip")
        rpc.call("createwallet", "payee")
        address = rpc.call("getnewaddress", "", "bech32")
        about = rpc.call("getaddressinfo", address)
        self.assertEqual((about["ismine"], about["isscript"], about["iswitness"], about["witness_version"]),
                         (True, False, True, 0))
        self.assertIn("pubkey", about)
        script = bytes.fromhex(about["scriptPubKey"])

        coin = miner.mature_coins(102)[0]
        payment = miner.spend([coin], [(script, COIN), (miner.script, coin.value - COIN - 10_000)])
        self.assertEqual(rpc.call("simulaterawtransaction", [payment.hex()]), {"balance_change": 1.0})
        miner.mine(1, [payment])
        wait_until(lambda: rpc.call("getwalletinfo")["txcount"] == 1 and
                   rpc.call("getwalletinfo")["lastprocessedblock"]["height"] == 102, timeout=60,
                   what="the payment in the payee's wallet")
        info = rpc.call("getwalletinfo")
        self.assertEqual((info["txcount"], info["balance"], info["unconfirmed_balance"]), (1, 1.0, 0.0))
        self.assertEqual(rpc.call("getaddressinfo", address)["use_txids"], [payment.txid()])
        self.assertEqual(rpc.call("listaddressgroupings"), [[[address, 1.0, ""]]])


if __name__ == "__main__":
    main()
