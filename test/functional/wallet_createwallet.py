#!/usr/bin/env python3
"""Creating, listing, loading and unloading wallets over JSON-RPC as a user would: the replies (checked against
their documented shape), the refusals with their exact texts (and that a refused creation leaves nothing on disk),
the start-up list in settings.json, the "/wallet/<name>" endpoint, and callers whose -rpcauth entry restricts them to
one wallet or to none. After every bad input the node is checked to keep serving."""

import json
import os
import stat

from framework.rpc import RPCClient, RPCError
from framework.test_framework import OrrindelTestCase, main
from rpc_server import rpcauth_line

NOT_LOADED = "Requested wallet does not exist or is not loaded"
RESTRICTED = "Wallet usage is restricted."
LEGACY = "Legacy wallets are not supported. Create a descriptor wallet."
PASSPHRASE_NO_KEYS = ("Passphrase provided but private keys are disabled. A passphrase is only used to encrypt "
                      "private keys, so cannot be used for wallets with private keys disabled.")
SIGNER_KEYS = "Private keys must be disabled when using an external signer"
EMPTY_PASSPHRASE = "Empty string given as passphrase, wallet will not be encrypted."


class CreateWalletTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.skip_unless_wallet()

    def start_wallet_node(self, extra_args=(), node=None):
        """A node (new, or the given one restarted) with its own -walletdir and an unrestricted user "admin"."""
        since = 0
        if node is not None:
            since = len(node.read_debug_log())
        else:
            self.walletdir = os.path.join(self.tmpdir, "wallets")
            os.makedirs(self.walletdir, mode=0o700, exist_ok=True)
            self.admin_line, self.admin_password = rpcauth_line("admin")
            node = self.add_node()
            # Every reply is also checked against the command's documented result.
            node.wallet_args = [f"-walletdir={self.walletdir}", f"-rpcauth={self.admin_line}",
                                "-rpcdoccheck=1"] + list(extra_args)
        node.start(node.wallet_args)
        node.wait_started(since=since)
        self.rpc = self.client(node, "admin", self.admin_password)
        return node

    def client(self, node, user, password):
        client = RPCClient(node.rpc_port, user, password)
        self.addCleanup(client.close)
        return client

    def named(self, method, path="/", rpc=None, **params):
        """One call with named parameters; the result, or RPCError."""
        reply = (rpc or self.rpc).raw(json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params}),
                                      path=path)
        answer = json.loads(reply.body)
        if "error" in answer:
            raise RPCError(answer["error"], reply.status)
        return answer["result"]

    def assert_named_error(self, code, message, method, path="/", rpc=None, **params):
        with self.assertRaises(RPCError) as ctx:
            self.named(method, path=path, rpc=rpc, **params)
        self.assertEqual((ctx.exception.error["code"], ctx.exception.error["message"]), (code, message),
                         (method, path, params))

    def assert_serving(self, rpc=None):
        self.assertIsInstance((rpc or self.rpc).call("uptime"), int)

    def settings(self, node):
        with open(os.path.join(node.chain_dir, "settings.json"), encoding="utf8") as f:
            return json.load(f)

    def test_create_list_unload_and_load_as_a_new_user(self):
        self.start_wallet_node()
        self.assertEqual(self.rpc.call("listwallets"), [])
        for command in ("listwallets", "listwalletdir", "loadwallet", "unloadwallet", "createwallet"):
            self.assertTrue(self.rpc.call("help", command).startswith(command), command)
        self.assertEqual(self.rpc.call("createwallet", "w1"), {"name": "w1"})
        self.assertEqual(self.rpc.call("listwallets"), ["w1"])
        self.assertIn({"name": "w1"}, self.rpc.call("listwalletdir")["wallets"])

        # The wallet's directory and file are its owner's alone, whatever the umask.
        wallet_dir = os.path.join(self.walletdir, "w1")
        self.assertEqual(stat.S_IMODE(os.stat(wallet_dir).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(wallet_dir, "wallet.dat")).st_mode), 0o600)

        self.assertEqual(self.rpc.call("unloadwallet", "w1"), {})
        self.assertEqual(self.rpc.call("listwallets"), [])
        # Unloaded, it is still in the directory.
        self.assertEqual(self.rpc.call("listwalletdir"), {"wallets": [{"name": "w1"}]})
        self.assertEqual(self.rpc.call("loadwallet", "w1"), {"name": "w1"})
        self.assert_rpc_error(-35, 'Wallet "w1" is already loaded.', "loadwallet", "w1")
        self.assertEqual(self.rpc.call("listwallets"), ["w1"])
        nope = os.path.join(self.walletdir, "nope")
        self.assert_rpc_error(-18, f"Wallet file verification failed. Failed to load database path '{nope}'. "
                              "Path does not exist.", "loadwallet", "nope")
        self.assertFalse(os.path.exists(os.path.join(self.walletdir, "nope")))
        self.assert_rpc_error(-18, NOT_LOADED, "unloadwallet", "nope")
        self.assertEqual(self.rpc.call("listwallets"), ["w1"])
        self.assert_serving()

    def test_refused_creations_leave_nothing_behind(self):
        self.start_wallet_node()
        refusals = [
            (LEGACY, {"descriptors": False}),
            # The legacy refusal wins whatever the other arguments ask for.
            (LEGACY, {"descriptors": False, "disable_private_keys": True, "passphrase": "pw"}),
            (PASSPHRASE_NO_KEYS, {"disable_private_keys": True, "passphrase": "secret"}),
            (SIGNER_KEYS, {"external_signer": True}),
        ]
        for i, (message, params) in enumerate(refusals):
            name = f"refused{i}"
            self.assert_named_error(-4, message, "createwallet", wallet_name=name, **params)
            self.assertFalse(os.path.exists(os.path.join(self.walletdir, name)), params)
            self.assertEqual(self.rpc.call("listwallets"), [])
            self.assert_serving()
        self.assertEqual(self.rpc.call("listwalletdir"), {"wallets": []})
        # A type error in an earlier argument is reported before the legacy refusal.
        self.assert_named_error(-3, 'Wrong type passed:\n{\n    "Position 3 (blank)": "JSON value of type string is '
                                'not of expected type bool"\n}', "createwallet", wallet_name="typed", blank="yes",
                                descriptors=False)
        self.assertFalse(os.path.exists(os.path.join(self.walletdir, "typed")))
        self.assert_serving()

    def test_passphrases(self):
        self.start_wallet_node()
        self.assertEqual(self.named("createwallet", wallet_name="open", passphrase=""),
                         {"name": "open", "warnings": [EMPTY_PASSPHRASE]})
        # A result without warnings has no "warnings" member at all.
        self.assertEqual(self.named("createwallet", wallet_name="locked", passphrase="secret"), {"name": "locked"})
        self.assertEqual(self.named("createwallet", wallet_name="watch", disable_private_keys=True, blank=True,
                                    avoid_reuse=True), {"name": "watch"})
        self.assertEqual(self.rpc.call("listwallets"), ["open", "locked", "watch"])
        # An existing wallet is not created again.
        existing = os.path.join(self.walletdir, "open")
        self.assert_rpc_error(-4, f"Wallet file verification failed. Failed to create database path '{existing}'. "
                              "Database already exists. It holds a wallet or the rest of one, which a creation does "
                              f"not replace: load it with loadwallet, or move or delete {existing} to free the name.",
                              "createwallet", "open")
        self.assertEqual(self.rpc.call("listwallets"), ["open", "locked", "watch"])
        self.assert_serving()

    def test_load_on_startup_setting(self):
        node = self.start_wallet_node()
        self.assertEqual(self.named("createwallet", wallet_name="w1", load_on_startup=True), {"name": "w1"})
        self.assertEqual(self.settings(node).get("wallet"), ["w1"])
        self.assertEqual(self.rpc.call("createwallet", "w2"), {"name": "w2"})
        self.assertEqual(self.settings(node).get("wallet"), ["w1"])

        self.rpc.close()
        self.assertEqual(node.stop(), 0)
        self.start_wallet_node(node=node)
        self.assertEqual(self.rpc.call("listwallets"), ["w1"])

        # Omitted changes nothing, false removes, true adds; for unload as for load.
        self.assertEqual(self.rpc.call("unloadwallet", "w1"), {})
        self.assertEqual(self.settings(node).get("wallet"), ["w1"])
        self.assertEqual(self.named("loadwallet", filename="w1", load_on_startup=False), {"name": "w1"})
        self.assertEqual(self.settings(node).get("wallet"), [])
        self.assertEqual(self.named("loadwallet", filename="w2", load_on_startup=True), {"name": "w2"})
        self.assertEqual(self.settings(node).get("wallet"), ["w2"])
        self.assertEqual(self.named("unloadwallet", wallet_name="w2", load_on_startup=False), {})
        self.assertEqual(self.settings(node).get("wallet"), [])
        self.assertEqual(self.named("unloadwallet", wallet_name="w1", load_on_startup=None), {})
        self.assertEqual(self.settings(node).get("wallet"), [])
        self.assert_serving()

    def test_endpoint_names_the_wallet(self):
        self.start_wallet_node()
        for name in ("my wallet", "a", "b"):
            self.assertEqual(self.rpc.call("createwallet", name), {"name": name})
        self.assert_named_error(-8, "The RPC endpoint wallet and the wallet name parameter specify different wallets",
                                "unloadwallet", path="/wallet/a", wallet_name="b")
        self.assert_rpc_error(-8, "Either the RPC endpoint wallet or the wallet name parameter must be provided",
                              "unloadwallet")
        self.assert_named_error(-18, NOT_LOADED, "unloadwallet", path="/wallet/c")
        self.assertEqual(self.rpc.call("listwallets"), ["my wallet", "a", "b"])
        self.assert_serving()

        # The listing commands ignore the endpoint.
        self.assertEqual(self.rpc.call("listwallets", path="/wallet/a"), ["my wallet", "a", "b"])
        self.assertEqual(self.rpc.call("unloadwallet", path="/wallet/my%20wallet"), {})
        self.assertEqual(self.rpc.call("listwallets"), ["a", "b"])
        self.assertEqual(self.named("unloadwallet", path="/wallet/a", wallet_name="a"), {})
        self.assertEqual(self.rpc.call("listwallets"), ["b"])

    def test_restricted_callers(self):
        one_line, _ = rpcauth_line("walt", "wpw")
        none_line, _ = rpcauth_line("nobody", "npw")
        node = self.start_wallet_node([f"-rpcauth={one_line}:w1", f"-rpcauth={none_line}:-"])
        walt = self.client(node, "walt", "wpw")
        nobody = self.client(node, "nobody", "npw")
        self.assertEqual(self.rpc.call("createwallet", "w2"), {"name": "w2"})

        # Restricted to w1: only w1 can be created, loaded or unloaded, and other wallets look absent.
        self.assert_rpc_error(-4, RESTRICTED, "createwallet", "w3", rpc=walt)
        for near in ("W1", "w1 ", " w1"):
            self.assert_rpc_error(-4, RESTRICTED, "createwallet", near, rpc=walt)
        self.assertFalse(os.path.exists(os.path.join(self.walletdir, "w3")))
        self.assert_rpc_error(-18, RESTRICTED, "loadwallet", "w2", rpc=walt)
        self.assert_rpc_error(-18, NOT_LOADED, "unloadwallet", "w2", rpc=walt)
        self.assert_named_error(-18, NOT_LOADED, "unloadwallet", path="/wallet/w2", rpc=walt)
        self.assertEqual(walt.call("createwallet", "w1"), {"name": "w1"})
        self.assertEqual(walt.call("listwallets"), ["w2", "w1"])
        self.assertEqual(walt.call("unloadwallet", "w1"), {})
        self.assertEqual(walt.call("loadwallet", "w1"), {"name": "w1"})
        self.assert_serving(walt)

        # Restricted to no wallet: nothing can be created, loaded or unloaded, but the lists are complete.
        self.assert_rpc_error(-4, RESTRICTED, "createwallet", "w4", rpc=nobody)
        self.assert_rpc_error(-4, RESTRICTED, "createwallet", "-", rpc=nobody)
        self.assert_rpc_error(-18, NOT_LOADED, "unloadwallet", "w1", rpc=nobody)
        self.assert_rpc_error(-18, NOT_LOADED, "unloadwallet", "-", rpc=nobody)
        self.assertEqual(self.rpc.call("unloadwallet", "w2"), {})
        self.assert_rpc_error(-18, RESTRICTED, "loadwallet", "w2", rpc=nobody)
        self.assertEqual(nobody.call("listwallets"), ["w1"])
        self.assertIn({"name": "w2"}, nobody.call("listwalletdir")["wallets"])
        self.assert_serving(nobody)
        self.assertEqual(self.rpc.call("listwallets"), ["w1"])


if __name__ == "__main__":
    main()
