#!/usr/bin/env python3
"""The README's "Use the wallet" section, run as written: its commands, taken from the section's code blocks, go in
order to a fresh regtest node, each as the curl call it is (credentials, body, headers, endpoint), and each must
succeed. The section's own scheme is followed: its first block sets shell variables (replaced here by the node's
cookie, port and a backup path of the test's own) and a helper; `NAME=$(curl ... | result)` keeps the result in
NAME, which later commands splice in as '"$NAME"'. Then the facts the section and its "Not supported" list state:
the default address type, bob's payment, the restored copy, the plain endpoint's answer with several wallets loaded,
a locked wallet's refusal of ML-DSA addresses, and that a restart loads only a wallet loaded with load_on_startup
true, until it is unloaded with load_on_startup false (the wallet page's list of wallets loaded at start)."""

import base64
import json
import os
import re
import urllib.error
import urllib.request

from framework.readme import code_lines, doc_section, expand, flat, parse_curl, section
from framework.rpc import PathClient, RPCError, read_cookie
from framework.test_framework import OrrindelTestCase, main

SECTION = "Use the wallet"
ASSIGNED = re.compile(r"^([A-Z_][A-Z0-9_]*)=\$\((curl .*) \| result\)$")
SETTING = re.compile(r"^([A-Z_][A-Z0-9_]*)=(.*)$")
HELPER = "result() {"
LOCKED = "Error: Wallet locked. Unlock with walletpassphrase to derive more Dilithium addresses."
# What the plain endpoint answers with several wallets loaded, as the section quotes it.
MULTIPLE_WALLETS = ("Multiple wallets are loaded. Please select which wallet to use by requesting the RPC through the "
                    "/wallet/<walletname> URI path.")


def run_curl(command):
    """The reply of the call, which must succeed: HTTP 200 and no error."""
    user, body, headers, url, _ = parse_curl(command)
    json.loads(body)  # the body as the shell passes it is JSON
    request = urllib.request.Request(url, data=body.encode(), method="POST", headers=dict(headers))
    request.add_header("Authorization", "Basic " + base64.b64encode(user.encode()).decode())
    try:
        with urllib.request.urlopen(request, timeout=120) as response:
            status, reply = response.status, json.loads(response.read())
    except urllib.error.HTTPError as e:
        raise AssertionError(f"{command!r}: HTTP {e.code}: {e.read()!r}") from None
    if status != 200 or reply.get("error") is not None:
        raise AssertionError(f"{command!r}: HTTP {status}: {reply!r}")
    return reply


class ReadmeWalletTest(OrrindelTestCase):
    def test_wallet_section_runs_as_written(self):
        self.skip_unless_wallet()
        text = section(SECTION)
        commands = code_lines(text)
        node, rpc = self.start_node_with_rpc()
        user, password = read_cookie(node)
        backup = os.path.join(self.tmpdir, "alice-backup.dat")
        ours = {"COOKIE": f"{user}:{password}", "RPC": f"http://127.0.0.1:{node.rpc_port}", "BACKUP": backup}
        variables = {}
        replies = {}
        curl_calls = 0
        for command in commands:
            if command.startswith(HELPER):
                continue
            assigned = ASSIGNED.match(command)
            setting = SETTING.match(command) if not assigned else None
            if setting:
                name = setting.group(1)
                self.assertIn(name, ours, f"a set-up variable this test cannot supply: {command!r}")
                variables[name] = ours[name]
                continue
            call = assigned.group(2) if assigned else command
            reply = run_curl(expand(call, variables))
            curl_calls += 1
            method = json.loads(parse_curl(expand(call, variables))[1])["method"]
            replies.setdefault(method, []).append(reply["result"])
            if assigned:
                self.assertIsInstance(reply["result"], str, command)
                variables[assigned.group(1)] = reply["result"]
        self.assertEqual(set(ours) - set(variables), set(), "the set-up block sets every variable")
        for method in ("createwallet", "getnewaddress", "generatetoaddress", "getbalances", "sendtoaddress",
                       "encryptwallet", "walletpassphrase", "backupwallet", "restorewallet"):
            self.assertIn(method, replies, method)

        # The facts the text states.
        alice, bob, restored = (PathClient(rpc, f"/wallet/{n}") for n in ("alice", "bob", "alice2"))
        self.assertEqual(sorted(rpc.call("listwallets")), ["alice", "alice2", "bob"])
        # The default type is ML-DSA-87; "bech32" gives a segregated-witness key hash.
        self.assertTrue(alice.call("getaddressinfo", variables["ALICE"])["parent_desc"].startswith("mldsa87("))
        self.assertTrue(alice.call("getaddressinfo", variables["ALICE_BECH32"])["parent_desc"].startswith("wpkh("))
        self.assertEqual(bob.call("getbalances")["mine"]["trusted"], 10)
        self.assertEqual(bob.call("gettransaction", variables["TXID"])["confirmations"], 1)
        self.assertEqual(restored.call("getbalances"), alice.call("getbalances"))
        self.assertTrue(os.path.exists(backup))
        # With several wallets loaded the plain endpoint names none, in the words the section quotes.
        with self.assertRaises(RPCError) as ctx:
            rpc.call("getbalances")
        self.assertEqual((ctx.exception.error["code"], ctx.exception.error["message"]), (-19, MULTIPLE_WALLETS))
        self.assertIn(f'error -19 "{MULTIPLE_WALLETS}"', " ".join(text.split()))

        # "Not supported": locked, no ML-DSA address of either type, a bech32 one still.
        alice.call("walletlock")
        for address_type in ([], ["", "mldsa87"], ["", "mldsa44"]):
            with self.assertRaises(RPCError) as ctx:
                alice.call("getnewaddress", *address_type)
            self.assertEqual(ctx.exception.error["message"], LOCKED)
        self.assertEqual(rpc.call("validateaddress", alice.call("getnewaddress", "", "bech32"))["witness_version"], 0)

        # "Not supported": a wallet without private keys takes no ranged public ML-DSA descriptor and hands out no
        # ML-DSA address.
        self.assertEqual(rpc.call("createwallet", "watch", True, True), {"name": "watch"})
        watch = PathClient(rpc, "/wallet/watch")
        public = alice.call("getaddressinfo", variables["ALICE"])["parent_desc"]
        imported = watch.call("importdescriptors", [{"desc": public, "active": True, "timestamp": "now",
                                                     "range": [0, 10]}])
        self.assertEqual(imported[0]["error"]["message"],
                         "Cannot expand descriptor. Probably because of hardened derivations without private keys "
                         "provided")
        for address_type in ([], ["", "mldsa44"]):
            with self.assertRaises(RPCError) as ctx:
                watch.call("getnewaddress", *address_type)
            self.assertEqual(ctx.exception.error["code"], -4)
        self.assertEqual(rpc.call("getblockcount"), 102)

        # A restart loads none of them; one loaded with load_on_startup true comes back at every start, and one
        # unloaded with load_on_startup false no longer does (the wallet page's list of wallets loaded at start).
        rpc = self.restart(node)
        self.assertEqual(rpc.call("listwallets"), [])
        self.assertEqual(rpc.call("loadwallet", "alice", True)["name"], "alice")
        rpc = self.restart(node)
        self.assertEqual(rpc.call("listwallets"), ["alice"])
        page = flat(doc_section("wallet-full-disk-and-scans.md", "The list of wallets loaded at start"))
        self.assertIn("`createwallet`, `loadwallet` and `unloadwallet` given `load_on_startup` add the wallet to the "
                      "list of wallets in settings.json that every start loads (true) or remove it from that list "
                      "(false)", page)
        self.assertEqual(rpc.call("unloadwallet", "alice", False), {})
        rpc = self.restart(node)
        self.assertEqual(rpc.call("listwallets"), [])

    def restart(self, node):
        """The node stopped and started again; a client of the new run."""
        since = len(node.read_debug_log())
        node.stop()
        node.start()
        return self.rpc_of(node, since)


if __name__ == "__main__":
    main()
