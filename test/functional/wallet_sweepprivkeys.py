#!/usr/bin/env python3
""""sweepprivkeys" end to end, every reply checked against its documented shape (-rpcdoccheck=1) and every log
category on (-debug=1): the coinbases, a mined fan-out and an unconfirmed output of the mini wallet's key, all
spent in outpoint order to one new labelled address of the wallet, which holds the value after a block; the same
key twice spends each coin once; an uncompressed key finds nothing on a chain that pays only witness key hashes;
and every refusal with its exact code and text, after which the wallet has no new address-book entry and its
descriptors hand out the same next address as before; a node started with -disablewallet answers that no wallet
is loaded. No private-key text ever reaches the debug log."""

from framework.rpc import PathClient, RPCError
from framework.test_framework import OrrindelTestCase, main
from framework.wallet import COIN, REGTEST_WIF_PREFIX, MiniWallet, base58check, wif
from framework.util import wait_until
from framework.wallet_rpc import FALLBACK_FEE, units

SWEPT_SECRET = 0x5EED
OTHER_SECRET = 0x07
TINY_SECRET = 0x71
YOUNG_SECRET = 0x9A
NO_VALUE = (-6, "No value to sweep")


def uncompressed_wif(secret):
    """The private-key text of the uncompressed form of the key."""
    return base58check(bytes([REGTEST_WIF_PREFIX]) + secret.to_bytes(32, "big"))


def stored_order(outpoint):
    """Inputs are spent in outpoint order: the id's bytes as stored (the reverse of its hex), then the index."""
    txid, vout = outpoint
    return bytes.fromhex(txid)[::-1], vout


class WalletSweepPrivKeysTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.skip_unless_wallet()
        self.node = self.add_node()
        self.node.start(["-rpcdoccheck=1", "-debug=1", FALLBACK_FEE])
        self.rpc = self.rpc_of(self.node)
        self.assertEqual(self.rpc.call("createwallet", "a"), {"name": "a"})
        self.a = PathClient(self.rpc, "/wallet/a")
        self.swept = MiniWallet(self.rpc, SWEPT_SECRET)
        self.other = MiniWallet(self.rpc, OTHER_SECRET)
        self.wifs = {wif(SWEPT_SECRET), uncompressed_wif(SWEPT_SECRET)}

    def tearDown(self):
        log = self.node.read_debug_log()
        for text in self.wifs:
            self.assertNotIn(text, log)
        super().tearDown()

    def fund_swept_key(self):
        """Three coinbases of the swept key 100 blocks deep, the first fanned out into four mined outputs, and an
        output in the mempool; the outpoints and values of all the key's coins."""
        coins = {}
        self.swept.mine(3)
        self.other.mine(101)
        for coin in self.swept.coins:
            coins[(coin.txid, coin.index)] = coin.value
        first = self.swept.coins[0]
        fan_out = self.swept.spend([first], [(self.swept.script, first.value // 4 - 10_000 * (n == 0))
                                             for n in range(4)])
        del coins[(first.txid, first.index)]
        self.other.mine(1, [fan_out])
        for n, out in enumerate(fan_out.outputs):
            coins[(fan_out.txid(), n)] = out.value

        source = self.other.mature_coins(self.height() + 1)[0]
        unconfirmed = self.other.spend([source], [(self.swept.script, 5 * COIN),
                                                  (self.other.script, source.value - 5 * COIN - 10_000)])
        self.rpc.call("sendrawtransaction", unconfirmed.hex())
        self.unconfirmed = unconfirmed
        coins[(unconfirmed.txid(), 0)] = 5 * COIN
        return coins

    def height(self):
        return self.rpc.call("getblockcount")

    def decoded(self, txid):
        return self.rpc.call("getrawtransaction", txid, True)

    def test_sweep_spends_every_coin_of_the_key_to_one_labelled_address(self):
        coins = self.fund_swept_key()
        balance = units(self.a.call("getbalance"))

        txid = self.a.call("sweepprivkeys", {"privkeys": [wif(SWEPT_SECRET)], "label": "swept"})
        self.assertIn(txid, self.rpc.call("getrawmempool"))
        tx = self.decoded(txid)
        self.assertEqual([(i["txid"], i["vout"]) for i in tx["vin"]], sorted(coins, key=stored_order))
        self.assertEqual(len(tx["vout"]), 1)
        address = tx["vout"][0]["scriptPubKey"]["address"]
        value = units(tx["vout"][0]["value"])
        fee = units(self.rpc.call("getmempoolentry", txid)["fees"]["base"])
        self.assertGreater(fee, 0)
        self.assertEqual(value + fee, sum(coins.values()))
        self.assertEqual(self.a.call("getaddressesbylabel", "swept"), {address: {"purpose": "receive"}})
        self.assertTrue(self.a.call("getaddressinfo", address)["ismine"])

        # The blocks of the mini wallet hold only the transactions they are given.
        self.other.mine(1, [self.unconfirmed, self.rpc.call("getrawtransaction", txid)])
        wait_until(lambda: self.a.call("gettransaction", txid)["confirmations"] == 1, what="the sweep in a block")
        self.assertEqual(units(self.a.call("getreceivedbyaddress", address)), value)
        self.assertEqual(units(self.a.call("getbalance")), balance + value)

    def test_a_key_given_twice_spends_each_coin_once_and_an_uncompressed_key_finds_nothing(self):
        coins = self.fund_swept_key()
        self.assert_rpc_error(*NO_VALUE, "sweepprivkeys", {"privkeys": [uncompressed_wif(SWEPT_SECRET)]}, rpc=self.a)
        txid = self.a.call("sweepprivkeys", {"privkeys": [wif(SWEPT_SECRET), wif(SWEPT_SECRET)]})
        self.assertEqual([(i["txid"], i["vout"]) for i in self.decoded(txid)["vin"]], sorted(coins, key=stored_order))
        # Without a label the address is still the wallet's receiving one, under the empty label.
        address = self.decoded(txid)["vout"][0]["scriptPubKey"]["address"]
        self.assertEqual(self.a.call("getaddressesbylabel", ""), {address: {"purpose": "receive"}})

    def unchanged_after(self, error, options, client=None):
        """The sweep fails with exactly this error and leaves the address book and the next addresses as they
        were."""
        before = (self.a.call("listlabels"), self.a.call("listdescriptors")["descriptors"])
        self.assert_rpc_error(*error, "sweepprivkeys", options, rpc=client or self.a)
        self.assertEqual((self.a.call("listlabels"), self.a.call("listdescriptors")["descriptors"]), before)

    def test_refusals_leave_no_label_and_return_the_address(self):
        self.fund_swept_key()
        key = wif(SWEPT_SECRET)
        # A coin far smaller than the fee of its spend.
        tiny = MiniWallet(self.rpc, TINY_SECRET)
        self.wifs.add(wif(TINY_SECRET))
        source = self.other.mature_coins(self.height() + 1)[1]
        dust_pay = self.other.spend([source], [(tiny.script, 1_000), (self.other.script, source.value - 11_000)])
        self.rpc.call("sendrawtransaction", dust_pay.hex())
        # A coinbase one block deep.
        young = MiniWallet(self.rpc, YOUNG_SECRET)
        self.wifs.add(wif(YOUNG_SECRET))
        young.mine(1)
        self.other.mine(1)

        for error, options in [
            ((-5, "Invalid private key encoding"), {"privkeys": ["not-a-key"]}),
            ((-5, "Invalid private key encoding"), {"privkeys": [key, key[:-1] + ("1" if key[-1] != "1" else "2")]}),
            ((-11, "Invalid label name"), {"privkeys": [key], "label": "*"}),
            ((-8, "Unrecognised option 'foo'"), {"privkeys": [key], "label": "fine", "foo": 1}),
            (NO_VALUE, {"privkeys": []}),
            (NO_VALUE, {"label": "nothing"}),
            ((-26, "Swept value would be dust"), {"privkeys": [wif(TINY_SECRET)], "label": "tiny"}),
            ((-3, "JSON value of type string is not of expected type array"), {"privkeys": key}),
        ]:
            with self.subTest(options=list(options)):
                self.unchanged_after(error, options)

        # The broadcast's refusal arrives with its own text, after the label was written: the label goes again.
        before = (self.a.call("listlabels"), self.a.call("listdescriptors")["descriptors"])
        with self.assertRaises(RPCError) as ctx:
            self.a.call("sweepprivkeys", {"privkeys": [key, wif(YOUNG_SECRET)], "label": "young"})
        self.assertEqual(ctx.exception.error["code"], -26)
        self.assertTrue(ctx.exception.error["message"].startswith("bad-txns-premature-spend-of-coinbase"),
                        ctx.exception.error["message"])
        self.assertNotIn(wif(YOUNG_SECRET), ctx.exception.error["message"])
        self.assertEqual((self.a.call("listlabels"), self.a.call("listdescriptors")["descriptors"]), before)

        # Nothing that failed spent anything: the swept key's coins still sweep, with a fee, to the next address.
        txid = self.a.call("sweepprivkeys", {"privkeys": [key], "label": "after"})
        self.assertEqual(len(self.a.call("getaddressesbylabel", "after")), 1)
        self.assertGreater(units(self.rpc.call("getmempoolentry", txid)["fees"]["base"]), 0)

    def test_help_and_members_as_named_parameters(self):
        lines = self.rpc.call("help", "sweepprivkeys").split("\n")
        self.assertTrue(lines[0].startswith('sweepprivkeys {"privkeys":'), lines[0])
        self.assertEqual(lines[1:3], ["", "Sends vellnors controlled by private key to specified destinations."])
        self.fund_swept_key()
        reply = self.rpc.raw(
            '{"jsonrpc": "2.0", "id": 1, "method": "sweepprivkeys", "params": {"privkeys": ["%s"], "label": "named"}}'
            % wif(SWEPT_SECRET), path="/wallet/a")
        self.assertEqual(reply.status, 200, reply.body)
        self.assertEqual(len(self.a.call("getaddressesbylabel", "named")), 1)

    def test_two_wallets_need_a_wallet_path(self):
        self.fund_swept_key()
        self.rpc.call("createwallet", "b")
        b = PathClient(self.rpc, "/wallet/b")
        before = [(w.call("listlabels"), w.call("listdescriptors")["descriptors"]) for w in (self.a, b)]
        self.assert_rpc_error(-19, "Multiple wallets are loaded. Please select which wallet to use by requesting the "
                              "RPC through the /wallet/<walletname> URI path.",
                              "sweepprivkeys", {"privkeys": [wif(SWEPT_SECRET)]}, rpc=self.rpc)
        self.assertEqual([(w.call("listlabels"), w.call("listdescriptors")["descriptors"]) for w in (self.a, b)],
                         before)
        # The named wallet gets the sweep.
        txid = b.call("sweepprivkeys", {"privkeys": [wif(SWEPT_SECRET)], "label": "to b"})
        address = self.decoded(txid)["vout"][0]["scriptPubKey"]["address"]
        self.assertTrue(b.call("getaddressinfo", address)["ismine"])
        self.assertEqual(self.a.call("listlabels"), [])

    def test_a_node_without_the_wallet_answers_that_no_wallet_is_loaded(self):
        # The command belongs to the node's table: it is there, but with "-disablewallet" there is no wallet to
        # sweep into, which is the client's answer, not an internal fault.
        _, rpc = self.start_node_with_rpc(["-disablewallet", "-rpcdoccheck=1"])
        self.assertTrue(rpc.call("help", "sweepprivkeys").startswith('sweepprivkeys {"privkeys":'))
        self.assert_rpc_error(-18, "Requested wallet does not exist or is not loaded", "sweepprivkeys",
                              {"privkeys": [wif(SWEPT_SECRET)]}, rpc=rpc)
        self.assert_rpc_error(-18, "Requested wallet does not exist or is not loaded", "sweepprivkeys",
                              {"privkeys": []}, rpc=rpc)
        self.assertEqual(rpc.call("getblockcount"), 0)


if __name__ == "__main__":
    main()
