#!/usr/bin/env python3
"""New addresses, labels and the key pool over JSON-RPC as a user would: the address types handed out, the labels
and purposes of the address book (also after a restart), the refusals with their exact texts, each leaving the
address book as it was, and the key pool commands on new, blank and encrypted wallets. Every reply is also checked
against the command's documented result, and after every bad input the node is checked to keep serving."""

import os

from framework.rpc import RPCClient, RPCError
from framework.test_framework import OrrindelTestCase, main
from rpc_server import rpcauth_line

LABEL_REFUSED = (-11, "Invalid label name")
NO_KEYS = (-4, "Error: This wallet has no available keys")
BAD_PURPOSE = (-8, "Invalid 'purpose' argument, must be a known purpose string, typically 'send', or 'receive'.")
LOCKED = (-13, "Error: Please enter the wallet passphrase with walletpassphrase first.")
LEGACY_ONLY = (-4, "Only legacy wallets are supported by this command")


class WalletAddressesTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.skip_unless_wallet()
        self.walletdir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(self.walletdir, mode=0o700, exist_ok=True)
        self.admin_line, self.admin_password = rpcauth_line("admin")
        self.node = self.add_node()
        self.node.wallet_args = [f"-walletdir={self.walletdir}", f"-rpcauth={self.admin_line}", "-rpcdoccheck=1"]
        self.start()

    def start(self, extra_args=()):
        since = len(self.node.read_debug_log()) if os.path.exists(self.node.debug_log_path) else 0
        self.node.start(self.node.wallet_args + list(extra_args))
        self.node.wait_started(since=since)
        self.rpc = RPCClient(self.node.rpc_port, "admin", self.admin_password)
        self.addCleanup(self.rpc.close)

    def call(self, wallet, method, *params):
        return self.rpc.call(method, *params, path=f"/wallet/{wallet}")

    def assert_error(self, expected, wallet, method, *params):
        with self.assertRaises(RPCError) as ctx:
            self.call(wallet, method, *params)
        error = ctx.exception.error
        self.assertEqual((error["code"], error["message"]), expected, (wallet, method, params))
        self.assertIsInstance(self.rpc.call("uptime"), int)

    def address_book(self, wallet):
        """Every label with its addresses and their purposes."""
        return {label: self.call(wallet, "getaddressesbylabel", label) for label in self.call(wallet, "listlabels")}

    def script_kind(self, address):
        """The kind of the address's output script: a 32-byte program followed by the ML-DSA version and type
        (OP_1 OP_2 for ML-DSA-87, OP_1 OP_1 for ML-DSA-44) and the check opcode, or a version 0 key hash."""
        script = self.rpc.call("validateaddress", address)["scriptPubKey"]
        if len(script) == 72 and script.startswith("20"):
            return {"5152bb": "mldsa87", "5151bb": "mldsa44"}.get(script[66:], script)
        if len(script) == 44 and script.startswith("0014"):
            return "p2wpkh"
        return script

    def test_new_addresses_by_type(self):
        self.rpc.call("createwallet", "w")
        default = self.call("w", "getnewaddress")
        self.assertEqual(self.script_kind(default), "mldsa87")
        typed = {name: self.call("w", "getnewaddress", "", name) for name in ("mldsa87", "mldsa44", "bech32", "segwit")}
        self.assertEqual({name: self.script_kind(address) for name, address in typed.items()},
                         {"mldsa87": "mldsa87", "mldsa44": "mldsa44", "bech32": "p2wpkh", "segwit": "p2wpkh"})
        addresses = [default, *typed.values()]
        self.assertEqual(len(set(addresses)), len(addresses))
        self.assertEqual(self.call("w", "getaddressesbylabel", ""), {a: {"purpose": "receive"} for a in addresses})

        # Change addresses follow the address type, are new each time and never labelled.
        change = [self.call("w", "getrawchangeaddress"), self.call("w", "getrawchangeaddress"),
                  self.call("w", "getrawchangeaddress", "mldsa44")]
        self.assertEqual([self.script_kind(address) for address in change], ["mldsa87", "mldsa87", "mldsa44"])
        self.assertEqual(len(set(change + addresses)), len(change + addresses))
        self.assertEqual(self.call("w", "listlabels"), [""])
        self.assertEqual(set(self.call("w", "getaddressesbylabel", "")), set(addresses))

        book = self.address_book("w")
        for name in ("legacy", "p2sh-segwit", "bech32m", "MLDSA87"):
            self.assert_error((-5, f"Unknown address type '{name}'"), "w", "getnewaddress", "", name)
            self.assert_error((-5, f"Unknown address type '{name}'"), "w", "getrawchangeaddress", name)
        # The label is checked before the type.
        self.assert_error(LABEL_REFUSED, "w", "getnewaddress", "*", "legacy")
        self.assertEqual(self.address_book("w"), book)

    def test_change_type_option(self):
        self.node.stop()
        self.start(["-changetype=bech32"])
        self.rpc.call("createwallet", "w")
        self.assertEqual(self.script_kind(self.call("w", "getrawchangeaddress")), "p2wpkh")
        self.assertEqual(self.script_kind(self.call("w", "getnewaddress")), "mldsa87")

    def test_labels(self):
        self.rpc.call("createwallet", "w")
        self.rpc.call("createwallet", "other")
        mine = self.call("w", "getnewaddress", "first")
        foreign = self.call("other", "getnewaddress")
        self.assertIsNone(self.call("w", "setlabel", mine, "tabby"))
        self.assertEqual(self.call("w", "getaddressesbylabel", "tabby"), {mine: {"purpose": "receive"}})
        self.assertIsNone(self.call("w", "setlabel", foreign, "payee"))
        self.assertEqual(self.call("w", "getaddressesbylabel", "payee"), {foreign: {"purpose": "send"}})
        # The old label is gone once no address carries it.
        self.assertEqual(self.call("w", "listlabels"), ["payee", "tabby"])
        self.assertEqual(self.call("w", "listlabels", ""), self.call("w", "listlabels"))
        self.assertEqual(self.call("w", "listlabels", "receive"), ["tabby"])
        self.assertEqual(self.call("w", "listlabels", "send"), ["payee"])
        self.assertEqual(self.call("w", "listlabels", "refund"), [])
        # A second label on the same address replaces the first; the purpose follows ownership again.
        self.call("w", "setlabel", foreign, "tabby")
        self.assertEqual(self.call("w", "getaddressesbylabel", "tabby"),
                         {mine: {"purpose": "receive"}, foreign: {"purpose": "send"}})
        self.assertEqual(self.call("w", "listlabels"), ["tabby"])

        book = self.address_book("w")
        not_an_address = (-5, "Invalid Vellnor address")
        self.assert_error(not_an_address, "w", "setlabel", "x", "tabby")
        # The address is checked before the label.
        self.assert_error(not_an_address, "w", "setlabel", "x", "*")
        self.assert_error(LABEL_REFUSED, "w", "setlabel", mine, "*")
        for purpose in ("Receive", "change"):
            self.assert_error(BAD_PURPOSE, "w", "listlabels", purpose)
        self.assert_error((-11, "No addresses with label nobody"), "w", "getaddressesbylabel", "nobody")
        self.assert_error(LABEL_REFUSED, "w", "getaddressesbylabel", "*")
        self.assertEqual(self.address_book("w"), book)

        self.node.stop()
        self.start(["-wallet=w"])
        self.assertEqual(self.rpc.call("listwallets"), ["w"])
        self.assertEqual(self.address_book("w"), book)

    def test_key_pool(self):
        self.rpc.call("createwallet", "w")
        self.assertIsNone(self.call("w", "keypoolrefill"))
        self.assertIsNone(self.call("w", "keypoolrefill", 0))
        self.assertIsNone(self.call("w", "keypoolrefill", 1001))
        book = self.address_book("w")
        self.assert_error((-8, "Invalid parameter, expected valid size."), "w", "keypoolrefill", -1)
        self.assert_error(LEGACY_ONLY, "w", "newkeypool")
        self.assertEqual(self.address_book("w"), book)

        self.rpc.call("createwallet", "blank", False, True)
        self.assert_error(NO_KEYS, "blank", "getnewaddress")
        self.assert_error(NO_KEYS, "blank", "getrawchangeaddress")
        self.assertIsNone(self.call("blank", "keypoolrefill", 0))
        self.assert_error((-4, "Error refreshing keypool."), "blank", "keypoolrefill", 1)
        self.assertEqual(self.call("blank", "listlabels"), [])

        self.rpc.call("createwallet", "enc", False, False, "secret")
        # The negative size is refused before the lock is looked at.
        self.assert_error((-8, "Invalid parameter, expected valid size."), "enc", "keypoolrefill", -1)
        self.assert_error(LOCKED, "enc", "keypoolrefill")
        self.assert_error(LOCKED, "enc", "keypoolrefill", 1001)
        # A locked wallet cannot derive the ML-DSA keys of a new address; the key manager's reason is passed on.
        self.assert_error((-12, "Error: Wallet locked. Unlock with walletpassphrase to derive more Dilithium "
                                "addresses."), "enc", "getnewaddress")


if __name__ == "__main__":
    main()
