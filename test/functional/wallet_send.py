#!/usr/bin/env python3
"""Paying from the wallet with sendtoaddress and sendmany, every reply checked against its documented shape: a
payment from one daemon's wallet to the other's, pending once relayed and confirmed by a block, unchanged after
both restart; a sendmany whose fee one recipient pays, with the verbose reply; and the refusals with their exact
texts, after each of which the wallet's balance, coins and transactions are unchanged.

The send command: a payment committed, relayed and confirmed; a transaction handed back as a PSBT and hex without
being stored, which the node decodes to the same txid; its refusals, each leaving balance, coins and locks
unchanged; and two sends racing for the same coin, of which only one may be committed."""

import re
import threading

from framework.rpc import PathClient, RPCError, node_rpc
from framework.test_framework import main
from framework.util import wait_until
from framework.wallet import hash160, segwit_v0_address
from framework.wallet_rpc import FALLBACK_FEE, WalletRpcTestCase, units, wallet_state

MAIN_HRP = "gvxr"
LONG_CHAIN = ("Unconfirmed UTXOs are available, but spending them creates a chain of transactions that will be rejected "
              "by the mempool")


class WalletSendTest(WalletRpcTestCase):
    def restart(self, node, wallet):
        node.stop()
        since = len(node.read_debug_log())
        node.start([f"-wallet={wallet}"])
        return self.start(node, since)

    def wait_received(self, wallet, address, amount):
        """The wallet learns of mempool transactions in the background: waits until it counts the amount."""
        wait_until(lambda: units(wallet.call("getreceivedbyaddress", address, 0)) == units(amount), timeout=60,
                   what=f"{amount} received by {address}")

    def test_a_payment_to_the_other_daemon_is_pending_then_confirmed_and_survives_a_restart(self):
        node_a, rpc_a, a = self.funded_node()
        coinbase = rpc_a.call("getblock", rpc_a.call("getblockhash", 1), 2)["tx"][0]["vout"][0]["value"]
        self.assertEqual(units(a.call("getbalance")), units(coinbase))

        node_b = self.start_connected_node(node_a, extra_args=["-rpcdoccheck=1", FALLBACK_FEE])
        rpc_b = self.start(node_b)
        wait_until(lambda: rpc_b.call("getblockcount") == 101, timeout=60, what="B at A's tip")
        self.assertEqual(rpc_b.call("createwallet", "b"), {"name": "b"})
        address = rpc_b.call("getnewaddress", "", "bech32")

        txid = a.call("sendtoaddress", address, 1.5)
        self.assertRegex(txid, r"^[0-9a-f]{64}$")
        wait_until(lambda: units(rpc_b.call("getbalances")["mine"]["untrusted_pending"]) == units(1.5),
                   timeout=60, what="the payment relayed to B")
        self.assertEqual(units(rpc_b.call("getbalance")), 0)

        rpc_a.call("generatetoaddress", 1, a.call("getnewaddress"))
        wait_until(lambda: rpc_b.call("getbalances")["lastprocessedblock"]["height"] == 102, timeout=60,
                   what="the block in B's wallet")
        self.assertEqual(units(rpc_b.call("getbalance")), units(1.5))
        self.assertEqual(units(rpc_b.call("getbalances")["mine"]["untrusted_pending"]), 0)
        self.assertEqual(units(rpc_b.call("getreceivedbyaddress", address)), units(1.5))
        a_balances = a.call("getbalances")
        self.assertEqual(a_balances["lastprocessedblock"]["height"], 102)

        rpc_b = self.restart(node_b, "b")
        rpc_a = self.restart(node_a, "a")
        a = PathClient(rpc_a, "/wallet/a")
        self.assertEqual(a.call("getbalances"), a_balances)
        self.assertEqual(units(rpc_b.call("getbalance")), units(1.5))
        self.assertEqual(units(rpc_b.call("getreceivedbyaddress", address)), units(1.5))

    def test_sendmany_with_the_fee_from_one_recipient(self):
        _, rpc, a = self.funded_node()
        self.assertEqual(rpc.call("createwallet", "b"), {"name": "b"})
        b = PathClient(rpc, "/wallet/b")
        b1, b2 = b.call("getnewaddress", "", "bech32"), b.call("getnewaddress", "", "bech32")
        before = units(a.call("getbalance"))

        reply = a.call("sendmany", "", {b1: 0.1, b2: 0.2}, 1, "", [b1], None, None, None, None, True)
        self.assertEqual(list(reply), ["txid", "fee_reason"])
        self.assertRegex(reply["txid"], r"^[0-9a-f]{64}$")
        self.assertEqual(reply["fee_reason"], "Fallback fee")

        # The sender gives exactly the amounts; the first recipient bears the whole fee.
        self.assertEqual(before - units(a.call("getbalance")), units(0.3))
        self.wait_received(b, b2, 0.2)
        fee = units(0.1) - units(b.call("getreceivedbyaddress", b1, 0))
        entry = rpc.call("getmempoolentry", reply["txid"])
        self.assertEqual(fee, units(entry["fees"]["base"]))
        # The fallback rate of 20 token/vB, to the vbyte.
        self.assertEqual(fee, 20 * entry["vsize"])

        # A plain reply is the txid alone; minconf is read by no one.
        txid = a.call("sendmany", "", {b2: 0.05}, 99)
        self.assertRegex(txid, r"^[0-9a-f]{64}$")
        self.wait_received(b, b2, 0.25)

    def test_refusals_leave_the_wallet_unchanged(self):
        _, rpc, a = self.funded_node()
        rpc.call("createwallet", "watch", True)
        address = a.call("getnewaddress", "", "bech32")
        other = a.call("getnewaddress", "", "bech32")
        foreign = segwit_v0_address(hash160(b"elsewhere"), hrp=MAIN_HRP)

        def state():
            info = a.call("getwalletinfo")
            return (a.call("getbalances"), sorted((c["txid"], c["vout"]) for c in a.call("listunspent", 0)),
                    info["txcount"])

        before = state()
        both = ("Cannot specify both conf_target and fee_rate. Please provide either a confirmation target in blocks "
                "for automatic fee estimation, or an explicit fee rate.")
        modes = 'Invalid estimate_mode parameter, must be one of: "unset", "economical", "conservative"'
        for code, message, method, params in [
            (-5, "Invalid Vellnor address: " + foreign, "sendtoaddress", (foreign, 0.1)),
            (-6, "Transaction amount too small", "sendtoaddress", (address, 0)),
            (-6, "Insufficient funds", "sendtoaddress", (address, 51)),
            (-6, "Insufficient funds", "sendmany", ("", {address: 30, other: 21})),
            (-8, both, "sendtoaddress", (address, 0.1, None, None, False, None, 6, None, None, 1)),
            (-3, "Invalid amount", "sendtoaddress", (address, 0.1, None, None, False, None, None, None, None, 0.0001)),
            (-8, modes, "sendtoaddress", (address, 0.1, None, None, False, None, None, "fast")),
            (-8, modes, "sendmany", ("", {address: 0.1}, None, None, None, None, None, "fast")),
            (-8, 'Dummy value must be set to ""', "sendmany", ("x", {address: 0.1})),
            (-8, f"Invalid parameter 'subtract fee from output', destination {other} not found in tx outputs",
             "sendmany", ("", {address: 0.1}, None, None, [other])),
            (-8, "Invalid parameter, duplicated address: " + address.upper(), "sendmany",
             ("", {address: 0.1, address.upper(): 0.2})),
            # "data" is read as a data output, which the chain refuses.
            (-6, "Error: Output cannot be paid on this network (only P2WPKH and ML-DSA scripts)", "sendtoaddress",
             ("data", "00ff")),
        ]:
            self.assert_rpc_error(code, message, method, *params, rpc=a)
            self.assertEqual(state(), before, (method, params))

        watch = PathClient(rpc, "/wallet/watch")
        disabled = "Error: Private keys are disabled for this wallet"
        self.assert_rpc_error(-4, disabled, "sendtoaddress", address, 0.1, rpc=watch)
        self.assert_rpc_error(-4, disabled, "sendmany", "", {address: 0.1}, rpc=watch)
        # Argument checks come first.
        self.assert_rpc_error(-8, 'Dummy value must be set to ""', "sendmany", "x", {address: 0.1}, rpc=watch)
        self.assertEqual(state(), before)

    def test_avoid_reuse_leaves_the_coins_of_a_used_address(self):
        _, rpc, a = self.funded_node()
        self.assertEqual(rpc.call("createwallet", "r", False, False, None, True), {"name": "r"})
        r = PathClient(rpc, "/wallet/r")
        used = r.call("getnewaddress", "", "bech32")
        back = a.call("getnewaddress", "", "bech32")
        a.call("sendtoaddress", used, 1)
        rpc.call("generatetoaddress", 1, back)
        r.call("sendtoaddress", back, 0.5)
        a.call("sendtoaddress", used, 2)
        rpc.call("generatetoaddress", 1, back)
        # Only the change of the first spend is clean; the 2 paid to the used address waits.
        self.assert_rpc_error(-6, "Insufficient funds", "sendtoaddress", back, 1.5, rpc=r)
        self.assert_rpc_error(-6, "Insufficient funds", "sendtoaddress", back, 1.5, None, None, False, None, None,
                              None, True, rpc=r)
        txid = r.call("sendtoaddress", back, 1.5, None, None, False, None, None, None, False)
        self.assertRegex(txid, r"^[0-9a-f]{64}$")
        # A wallet without the flag has nothing to avoid, and says so when asked to.
        self.assert_rpc_error(-4, 'wallet does not have the "avoid reuse" feature enabled', "sendtoaddress", used,
                              0.1, None, None, False, None, None, None, True, rpc=a)

    def test_help_names_the_arguments_and_both_replies(self):
        _, rpc = self.start_node_with_rpc(["-rpcdoccheck=1"])
        text = rpc.call("help", "sendtoaddress")
        self.assertTrue(text.startswith('sendtoaddress "address" amount ( "comment" "comment_to" subtractfeefromamount '
                                        'replaceable conf_target "estimate_mode" avoid_reuse fee_rate verbose )\n'),
                        text.splitlines()[0])
        self.assertIn("\nSend an amount to a given address.\n", text)
        self.assertIn("Requires wallet passphrase to be set with walletpassphrase call if wallet is encrypted.", text)
        self.assertIn("Result (if verbose is not set or set to false):", text)
        self.assertIn("Result (if verbose is set to true):", text)
        self.assertIn("economical mode is used if the transaction is replaceable;", text)
        text = rpc.call("help", "sendmany")
        self.assertTrue(text.startswith('sendmany ( "" ) {"address":amount,...} ( minconf "comment" ["address",...] '
                                        'replaceable conf_target "estimate_mode" fee_rate verbose )\n'),
                        text.splitlines()[0])
        self.assertIn("The transaction id for the send. Only 1 transaction is created regardless of", text)
        # The examples pay two distinct addresses this network accepts.
        examples = text[text.index("Examples:"):]
        shown = set(re.findall(r'\\"(\w+)\\":0\.0[12]', examples))
        self.assertEqual(len(shown), 2, examples)
        for address in shown:
            self.assertTrue(rpc.call("validateaddress", address)["isvalid"], address)
        text = rpc.call("help", "send")
        self.assertTrue(text.startswith('send [{"address":amount,...},{"data":"hex"},...] ( conf_target '
                                        '"estimate_mode" fee_rate options )\n'), text.splitlines()[0])
        self.assertIn("\nEXPERIMENTAL warning: this call may be changed in future releases.\n\nSend a transaction.\n",
                      text)

    def test_a_send_is_committed_relayed_and_confirmed(self):
        node_a, rpc_a, a = self.funded_node()
        node_b = self.start_connected_node(node_a, extra_args=["-rpcdoccheck=1", FALLBACK_FEE])
        rpc_b = self.start(node_b)
        wait_until(lambda: rpc_b.call("getblockcount") == 101, timeout=60, what="B at A's tip")
        self.assertEqual(rpc_b.call("createwallet", "b"), {"name": "b"})
        address = rpc_b.call("getnewaddress", "", "bech32")
        before = units(a.call("getbalance"))

        result = a.call("send", [{address: 1}])
        self.assertEqual(list(result), ["txid", "complete"])
        self.assertIs(result["complete"], True)
        self.assertRegex(result["txid"], r"^[0-9a-f]{64}$")
        wait_until(lambda: result["txid"] in rpc_b.call("getrawmempool"), timeout=60, what="the send relayed to B")

        rpc_a.call("generatetoaddress", 1, a.call("getnewaddress"))
        wait_until(lambda: rpc_b.call("getbalances")["lastprocessedblock"]["height"] == 102, timeout=60,
                   what="the block in B's wallet")
        self.assertEqual(units(rpc_b.call("getbalance")), units(1))
        # A pays the 1 and a small fee; the change is A's again, beside the coinbase that matured with the block.
        matured = rpc_a.call("getblock", rpc_a.call("getblockhash", 2), 2)["tx"][0]["vout"][0]["value"]
        fee = before - units(1) - (units(a.call("getbalance")) - units(matured))
        self.assertGreater(fee, 0)
        self.assertLess(fee, units(0.001))

    def test_a_psbt_or_a_send_not_added_is_handed_back_and_not_stored(self):
        _, rpc, a = self.funded_node()
        self.assertEqual(rpc.call("createwallet", "b"), {"name": "b"})
        address = PathClient(rpc, "/wallet/b").call("getnewaddress", "", "bech32")
        before = wallet_state(a)
        for options in ({"psbt": True}, {"add_to_wallet": False}):
            result = a.call("send", {address: 1}, None, None, None, options)
            self.assertEqual(list(result), ["psbt", "txid", "hex", "complete"], options)
            self.assertIs(result["complete"], True)
            decoded = rpc.call("decoderawtransaction", result["hex"])
            self.assertEqual(decoded["txid"], result["txid"], options)
            self.assertIn(address, [out["scriptPubKey"].get("address") for out in decoded["vout"]])
            self.assertEqual(rpc.call("decodepsbt", result["psbt"])["tx"]["txid"], result["txid"], options)
            self.assertNotIn(result["txid"], rpc.call("getrawmempool"), options)
            self.assertEqual(wallet_state(a), before, options)

    def test_send_refusals_leave_balance_coins_and_locks_unchanged(self):
        _, rpc, a = self.funded_node()
        self.assertEqual(rpc.call("createwallet", "b"), {"name": "b"})
        address = PathClient(rpc, "/wallet/b").call("getnewaddress", "", "bech32")
        # A lock taken before stays, and the refusals lock nothing more.
        coin = a.call("listunspent")[0]
        self.assertIs(a.call("lockunspent", False, [{"txid": coin["txid"], "vout": coin["vout"]}]), True)
        before = wallet_state(a)
        for code, message, params in [
            (-8, "Use fee_rate (token/vB) instead of feeRate", ({address: 1}, None, None, None, {"feeRate": 0.0001})),
            (-8, "Input weights should be specified in inputs rather than in options.",
             ({address: 1}, None, None, None, {"input_weights": [], "lock_unspents": True})),
            (-8, "Invalid parameter, locktime out of range",
             ({address: 1}, None, None, None, {"locktime": 4294967296})),
            (-8, "Invalid parameter, duplicated address: " + address, ([{address: 1}, {address: 2}],)),
            (-3, "Unexpected key foo", ({address: 1}, None, None, None, {"foo": 1})),
            (-5, "Unknown change type 'legacy'", ({address: 1}, None, None, None, {"change_type": "legacy"})),
            (-4, "Insufficient funds", ({address: 1}, None, None, None, {"lock_unspents": True})),
        ]:
            self.assert_rpc_error(code, message, "send", *params, rpc=a)
            self.assertEqual(wallet_state(a), before, (message, params))
        self.assertEqual(a.call("listlockunspent"), [{"txid": coin["txid"], "vout": coin["vout"]}])

    def test_two_sends_racing_for_the_same_coin_commit_only_one(self):
        node, rpc, a = self.funded_node()
        self.assertEqual(rpc.call("createwallet", "b"), {"name": "b"})
        address = PathClient(rpc, "/wallet/b").call("getnewaddress", "", "bech32")
        amount = units(a.call("getbalance")) * 6 // 10 / 100_000_000
        start = threading.Barrier(2)
        outcomes = [None, None]

        def racer(i):
            client = node_rpc(node)
            try:
                start.wait()
                outcomes[i] = ("txid", client.call("send", {address: amount}, path="/wallet/a")["txid"])
            except RPCError as e:
                outcomes[i] = ("error", (e.error["code"], e.error["message"]))
            finally:
                client.close()

        threads = [threading.Thread(target=racer, args=(i,)) for i in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=120)
        kinds = sorted(kind for kind, _ in outcomes)
        self.assertEqual(kinds, ["error", "txid"], outcomes)
        self.assertIn(("error", (-4, "Insufficient funds")), outcomes)
        txid = next(value for kind, value in outcomes if kind == "txid")
        self.assertEqual(rpc.call("getrawmempool"), [txid])

    def long_chain_refusals(self, rpc, h, amount):
        """Each send of amount to a new address of h, and a funding of it, with its refusal (code, message); none of
        them is committed."""
        def new():
            return h.call("getnewaddress")
        raw = rpc.call("createrawtransaction", [], {new(): amount})
        answers = []
        for method, params in [("sendtoaddress", (new(), amount)), ("sendmany", ("", {new(): amount})),
                               ("send", ({new(): amount},)), ("fundrawtransaction", (raw,))]:
            answers.append((method, self.rpc_error(h, method, *params)))
        return answers

    def self_paying_wallet(self, payments):
        """A node with wallet "h" paid each amount of payments in its own coin, in one block it has processed;
        (rpc, client of "h", client of the funding wallet "a")."""
        _, rpc, a = self.funded_node()
        rpc.call("createwallet", "h")
        h = PathClient(rpc, "/wallet/h")
        for amount in payments:
            a.call("sendtoaddress", h.call("getnewaddress"), amount)
        self.mine_into(rpc, h, a)
        return rpc, h, a

    def mine_into(self, rpc, h, a):
        """A block paying a, once wallet h has processed it."""
        block = rpc.call("generatetoaddress", 1, a.call("getnewaddress"))[0]
        self.wait_wallet_at(h, block, "the block in wallet h")

    def test_a_send_past_the_mempool_chain_limit_names_the_long_chain(self):
        rpc, h, a = self.self_paying_wallet([20])
        # Each payment to itself spends the last one's change: 25 transactions, the mempool's chain limit.
        for _ in range(25):
            h.call("sendtoaddress", h.call("getnewaddress"), 0.001)
        self.assertEqual(len(rpc.call("getrawmempool")), 25)
        self.assertGreater(h.call("getbalances")["mine"]["trusted"], 19.98)
        before = wallet_state(h)
        # Every coin is in that chain; the payment is far below what they hold, and below their input fees together.
        for method, error in self.long_chain_refusals(rpc, h, 0.001):
            self.assertEqual(error, (-6 if method in ("sendtoaddress", "sendmany") else -4, LONG_CHAIN), method)
        self.assertEqual(self.rpc_error(h, "sendtoaddress", h.call("getnewaddress"), 19), (-6, LONG_CHAIN))
        # More than the wallet holds is still plainly short.
        self.assertEqual(self.rpc_error(h, "sendtoaddress", h.call("getnewaddress"), 21), (-6, "Insufficient funds"))
        self.assertEqual(wallet_state(h), before)
        # Once the chain is confirmed the same payment goes.
        self.mine_into(rpc, h, a)
        self.assertRegex(h.call("sendtoaddress", h.call("getnewaddress"), 0.001), r"^[0-9a-f]{64}$")

    def test_coins_of_two_chains_too_long_together_are_not_spent_together(self):
        rpc, h, _ = self.self_paying_wallet([10, 10])
        ends = [(c["txid"], c["vout"]) for c in h.call("listunspent")]
        self.assertEqual(len(ends), 2)

        def extend(i, count):
            """count more transactions at the end of chain i, each moving its whole coin to a new address."""
            for _ in range(count):
                txid, vout = ends[i]
                sent = h.call("sendall", [h.call("getnewaddress")], None, "unset", None,
                              {"inputs": [{"txid": txid, "vout": vout}]})
                ends[i] = (sent["txid"], 0)

        def fund(amount):
            raw = rpc.call("createrawtransaction", [], {h.call("getnewaddress"): amount})
            return h.call("fundrawtransaction", raw)

        # Two chains of 12: a spend of both coins has 25 ancestors, itself included, as many as the mempool takes.
        extend(0, 12)
        extend(1, 12)
        self.assertEqual([rpc.call("getmempoolentry", txid)["ancestorcount"] for txid, _ in ends], [12, 12])
        self.assertEqual(len(rpc.call("decoderawtransaction", fund(15)["hex"])["vin"]), 2)
        # One more on the second: each coin alone is still spendable, the two together no longer.
        extend(1, 1)
        before = wallet_state(h)
        for method, error in self.long_chain_refusals(rpc, h, 15):
            self.assertEqual(error, (-6 if method in ("sendtoaddress", "sendmany") else -4, LONG_CHAIN), method)
        self.assertEqual(self.rpc_error(h, "sendtoaddress", h.call("getnewaddress"), 21), (-6, "Insufficient funds"))
        self.assertEqual(wallet_state(h), before)
        # What one coin covers is paid from it alone, whichever the searches drew first.
        for _ in range(10):
            funded = rpc.call("decoderawtransaction", fund(1)["hex"])
            self.assertEqual(len(funded["vin"]), 1)
        txid = h.call("sendtoaddress", h.call("getnewaddress"), 1)
        self.assertIn(txid, rpc.call("getrawmempool"))


if __name__ == "__main__":
    main()
