#!/usr/bin/env python3
"""The README's statements about running and reaching the daemon, against the daemon: the data directory that must
exist, the configuration file and its network sections (with the refusal the README shows), the first curl call
and what wrong credentials get, the help examples' port, -rpcwhitelist and the cookie's user, the REST block filters
and fee estimates, a bad -zmqpub address, SIGHUP, and the last lines of the log at shutdown. The wallet section has a
test of its own (readme_wallet.py)."""

import json
import os
import re
import signal
import subprocess
import urllib.error
import urllib.request

from framework.node import NO_PORT_MAPPING
from framework.readme import README, code_lines, parse_curl, readme_text, section
from framework.rpc import RPCClient, RPCError, basic_auth, rpcauth_line
from framework.test_framework import OrrindelTestCase, main
from framework.util import free_port, wait_until
from framework.wallet import MiniWallet

# The README's own example directory, replaced by one of the test's.
EXAMPLE_DATADIR = "/tmp/orrindel"
DEFAULT_COOKIE = '"${XDG_DATA_HOME:-$HOME/.local/share}/Orrindel/regtest/.cookie"'


def flat(text):
    """The text with every run of white space made one space, as quoted prose reads across line breaks."""
    return " ".join(text.split())


def http_status(url, body=None, auth=None):
    """(status, body) of one request; the body of an error reply too."""
    request = urllib.request.Request(url, data=body, method="POST" if body is not None else "GET")
    if auth:
        request.add_header("Authorization", auth)
    try:
        with urllib.request.urlopen(request, timeout=60) as reply:
            return reply.status, reply.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


class ReadmeFactsTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.text = readme_text()

    def test_data_directory_and_configuration_file(self):
        run = section("Run the daemon", self.text)
        # The examples make the directory first: start-up refuses one that does not exist, as quoted.
        lines = code_lines(run)
        for i, line in enumerate(lines):
            if f"-datadir={EXAMPLE_DATADIR}" in line:
                self.assertIn(f"mkdir -p {EXAMPLE_DATADIR}", lines[:i], line)
        # `make run` keeps the regtest node to this machine with the options the section names.
        with open(os.path.join(os.path.dirname(README), "Makefile")) as f:
            makefile = f.read()
        local_only = re.search(r"^RUN_LOCAL_ONLY = (.*)$", makefile, re.M).group(1)
        self.assertEqual(local_only, "-natpmp=0 -upnp=0 -listenonion=0 -discover=0 -bind=127.0.0.1")
        self.assertIn("$(RELEASE_DIR)/src/orrindeld -regtest $(RUN_LOCAL_ONLY) $(ARGS)", makefile)
        self.assertIn(f"`make run` passes `{local_only}`", flat(run))
        node = self.add_node()
        missing = os.path.join(self.tmpdir, "missing")
        status, _, err = node.run_once([f"-datadir={missing}"], with_base_args=False)
        self.assertEqual(status, 1)
        quoted = f'"Error: Specified data directory "{EXAMPLE_DATADIR}" does not exist."'
        self.assertIn(quoted, flat(run))
        self.assertEqual(err, quoted[1:-1].replace(EXAMPLE_DATADIR, missing) + "\n")

        # The section's file, as written, is read from the data directory itself; its network options outside
        # the network's section stop start-up with the message shown.
        config = section("Configuration file", self.text)
        blocks = code_lines(config)
        example, refusal = blocks[:-1], blocks[-1]
        self.assertIn("[regtest]", example)
        datadir = os.path.join(self.tmpdir, "outside_section")
        os.makedirs(datadir)
        with open(os.path.join(datadir, "orrindel.conf"), "w") as f:
            f.write("\n".join(line for line in example if line != "[regtest]") + "\n")
        status, _, err = node.run_once([f"-datadir={datadir}"], with_base_args=False)
        self.assertEqual(status, 1)
        self.assertEqual(err.rstrip("\n"), refusal)

        # In its section the option counts: the daemon serves on the example's port (the test's own port, free on
        # this machine, in its place; the file through -conf this time). The framework's command line names a port
        # of its own, so this run has only the data directory and the file.
        # The example's port is none of regtest's own: 25444, the peers' default, would leave the node without its
        # P2P listener, as the section says.
        self.assertIn("rpcport=25453", example)
        status, help_text, _ = node.run_once(["-help"], with_base_args=False)
        self.assertEqual(status, 0)
        p2p_default = re.search(r"-port=<port>\s+.*?regtest: (\d+)\)", flat(help_text)).group(1)
        rpc_default = re.search(r"-rpcport=<port>\s+.*?regtest: (\d+)\)", flat(help_text)).group(1)
        self.assertEqual((rpc_default, p2p_default), ("25443", "25444"))
        self.assertIn("regtest's own ports are 25443 for JSON-RPC and 25444 for peers", flat(config))
        port = free_port()
        conf = os.path.join(self.tmpdir, "example.conf")
        with open(conf, "w") as f:
            f.write("\n".join(line.replace("rpcport=25453", f"rpcport={port}") for line in example) + "\n")
        datadir = os.path.join(self.tmpdir, "in_section")
        os.makedirs(datadir)
        process = subprocess.Popen([node.binary, f"-datadir={datadir}", f"-conf={conf}", "-listen=0", "-connect=0",
                                    "-listenonion=0", "-discover=0", *NO_PORT_MAPPING],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        cookie = os.path.join(datadir, "regtest", ".cookie")
        wait_until(lambda: os.path.exists(cookie), what="the cookie")
        with open(cookie) as f:
            user, _, password = f.read().partition(":")
        client = RPCClient(port, user, password)
        self.addCleanup(client.close)
        wait_until(lambda: self.answers(client), what="the RPC server on the file's port")
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(timeout=60), 0)

        # Each option the section names as one network's only stops start-up when given outside its section, with
        # the refusal shown; the list is the daemon's whole list.
        listed = re.search(r"the options (.*?) count only in that network's section", flat(config)).group(1)
        options = re.findall(r"`([a-z]+)`", listed)
        self.assertEqual(options, ["addnode", "bind", "connect", "port", "rpcbind", "rpcport", "wallet", "walletdir"])
        for option in options:
            with self.subTest(option=option):
                datadir = os.path.join(self.tmpdir, f"outside_{option}")
                os.makedirs(datadir)
                with open(os.path.join(datadir, "orrindel.conf"), "w") as f:
                    f.write(f"regtest=1\n{option}=127.0.0.1\n")
                status, _, err = node.run_once([f"-datadir={datadir}"], with_base_args=False)
                self.assertEqual(status, 1)
                self.assertEqual(err.rstrip("\n"), refusal.replace("-rpcport", f"-{option}"))

    def test_rpc_rest_zmq_and_signals(self):
        rpc_text = flat(section("Talk to the daemon over JSON-RPC", self.text))
        rest_text = flat(section("Read the chain over REST", self.text))
        zmq_text = flat(section("ZeroMQ notifications", self.text))
        run_text = flat(section("Run the daemon", self.text))

        # A user with a whitelist: the cookie's user, which has none, may call nothing.
        line, password = rpcauth_line("alice")
        allowed = "getblockcount,help,getzmqnotifications"
        args = ["-rest", f"-rpcauth={line}", f"-rpcwhitelist=alice:{allowed}",
                f"-zmqpubhashblock=tcp://127.0.0.1:{free_port()}", "-zmqpubrawtx=foo"]
        self.assertIn("-rpcwhitelist=<user>:<command>,<command>...", rpc_text)
        node = self.add_node()
        node.start(args)
        node.wait_started()
        alice = self.rpc_client(node, "alice", password)
        cookie = self.cookie_client(node)
        with self.assertRaises(RPCError) as ctx:
            cookie.call("getblockcount")
        self.assertEqual((ctx.exception.status, ctx.exception.error), (403, ""))
        self.assertIn("a user without one may call nothing (HTTP status 403), and that includes the cookie's user, "
                      "unless `-rpcwhitelistdefault=0` is given", rpc_text)
        with self.assertRaises(RPCError) as ctx:
            alice.call("uptime")
        self.assertEqual(ctx.exception.status, 403)
        self.assertEqual(alice.call("getblockcount"), 0)

        # The help examples: a client that is not built beside the daemon, and the main network's port as the
        # section names it.
        self.assertIn("name a command-line client that is not part of this build, and the main network's port",
                      rpc_text)
        self.assertIn("the main network's 53332", rpc_text)
        help_text = alice.call("help", "getblockcount")
        self.assertIn("http://127.0.0.1:53332/", help_text)
        client = re.search(r"\n> (\S+) getblockcount", help_text).group(1)
        self.assertNotEqual(client, "curl")
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(node.binary), client)))

        # A bad -zmqpub address: no notifier at all, and the log line as quoted.
        self.assertEqual(alice.call("getzmqnotifications"), [])
        quoted = ("ZMQ notifier for -zmqpubrawtx=foo could not start: Failed to bind address: Invalid argument; no "
                  "ZMQ notifications")
        self.assertIn(f'"{quoted}"', zmq_text)
        self.assertIn(f"[warning] {quoted}\n", node.read_debug_log())

        # REST: no block filters without the index, no fee estimate on a chain without history, as quoted.
        base = f"http://127.0.0.1:{node.rpc_port}"
        genesis = json.loads(http_status(f"{base}/rest/chaininfo.json")[1])["bestblockhash"]
        for path, status, quoted in [
                (f"/rest/blockfilter/basic/{genesis}.json", 400, "Index is not enabled for filtertype basic"),
                (f"/rest/blockfilterheaders/basic/1/{genesis}.json", 400, "Index is not enabled for filtertype basic"),
                ("/rest/fee/economical/6.json", 503, "Insufficient data or no feerate found")]:
            with self.subTest(path=path):
                self.assertEqual(http_status(base + path), (status, (quoted + "\r\n").encode()))
                self.assertIn(f'status {status}, "{quoted}"', rest_text)
        self.assertIn("`/rest/fee/<mode>/<target>.json`", rest_text)

        # SIGHUP reopens the log and the daemon serves on.
        os.rename(node.debug_log_path, node.debug_log_path + ".1")
        node.process.send_signal(signal.SIGHUP)
        reopened = "SIGHUP received, reopening the debug log"
        self.assertIn(f'"{reopened}"', run_text)
        node.wait_for_log(reopened)
        self.assertEqual(alice.call("getblockcount"), 0)
        node.stop()

        # Without a whitelist for the cookie's user but with -rpcwhitelistdefault=0 it calls anything; the first
        # curl call of the section (which rpc_server.py runs through curl) works with this node's cookie, and wrong
        # credentials get 401 with an empty body.
        since = len(node.read_debug_log())
        node.start(args + ["-rpcwhitelistdefault=0"])
        node.wait_started(since=since)
        first = next(line for line in code_lines(section("Talk to the daemon over JSON-RPC", self.text))
                     if line.startswith("curl "))
        self.assertIn(DEFAULT_COOKIE, first)
        with open(os.path.join(node.chain_dir, ".cookie")) as f:
            credentials = f.read()
        user, body, headers, url, flags = parse_curl(first.replace(f'"$(cat {DEFAULT_COOKIE})"', credentials))
        self.assertIn("--fail-with-body", flags)
        self.assertEqual(url, "http://127.0.0.1:25443/")
        url = f"http://127.0.0.1:{node.rpc_port}/"
        status, reply = http_status(url, body.encode(), basic_auth(*user.split(":", 1)))
        self.assertEqual(status, 200)
        self.assertIsInstance(json.loads(reply)["result"], int)
        self.assertEqual(http_status(url, body.encode(), basic_auth("__cookie__", "wrong")), (401, b""))
        self.assertIn("Wrong credentials get HTTP status 401 with an empty body", rpc_text)
        # The cookie of a data directory of one's own: <datadir>/regtest/.cookie.
        self.assertIn(f"`{EXAMPLE_DATADIR}/regtest/.cookie`", rpc_text)
        self.assertEqual(os.path.dirname(os.path.dirname(os.path.join(node.chain_dir, ".cookie"))), node.datadir)

        # SIGTERM stops it; the log ends with the lines the README shows, after their time stamps.
        self.assertEqual(node.stop(signal.SIGTERM), 0)
        last = [line.split(" ", 1)[1] for line in node.read_debug_log().rstrip("\n").split("\n")[-2:]]
        shown = code_lines(section("Run the daemon", self.text))
        self.assertEqual(last, shown[shown.index(last[0]):shown.index(last[0]) + 2])

    def test_rest_transaction_and_the_transaction_index(self):
        # Without -txindex REST finds a transaction of the mempool but not a confirmed one, with the status and text
        # quoted; with the index the confirmed one is found too.
        rest_text = flat(section("Read the chain over REST", self.text))
        self.assertIn('once confirmed only with the transaction index, `-txindex` (without it: status 404, "<txid> '
                      'not found")', rest_text)
        node, rpc = self.start_node_with_rpc(["-rest"])
        wallet = MiniWallet(rpc)
        wallet.mine(101)
        confirmed = wallet.coins[0].txid
        spend = wallet.spend([wallet.mature_coins(102)[0]])
        pending = rpc.call("sendrawtransaction", spend.serialize().hex())
        base = f"http://127.0.0.1:{node.rpc_port}/rest/tx"
        status, body = http_status(f"{base}/{pending}.json")
        self.assertEqual((status, json.loads(body)["txid"]), (200, pending))
        self.assertEqual(http_status(f"{base}/{confirmed}.json"), (404, f"{confirmed} not found\r\n".encode()))
        since = len(node.read_debug_log())
        node.stop()
        node.start(["-rest", "-txindex"])
        rpc = self.rpc_of(node, since)
        wait_until(lambda: rpc.call("getindexinfo", "txindex")["txindex"]["synced"], what="the transaction index")
        status, body = http_status(f"{base}/{confirmed}.json")
        self.assertEqual((status, json.loads(body)["txid"]), (200, confirmed))
        node.stop()

    def test_the_test_build_paths(self):
        # The paths the section names are those of the build the tests run (under ctest, the subscriber's too).
        text = section("Tests of the test build", self.text)
        daemon = self.add_node().binary
        build = os.path.dirname(os.path.dirname(daemon))
        self.assertEqual(os.path.relpath(daemon, build), os.path.join("src", "orrindeld"))
        self.assertIn("--orrindeld build/test/src/orrindeld", text)
        zmq_sub = os.environ.get("ORRINDEL_ZMQ_SUB")
        if zmq_sub:
            self.assertEqual(os.path.relpath(os.path.abspath(zmq_sub), build), os.path.join("test", "zmq_sub"))
        self.assertIn("ORRINDEL_ZMQ_SUB=build/test/test/zmq_sub", text)

    def cookie_client(self, node):
        with open(os.path.join(node.chain_dir, ".cookie")) as f:
            user, _, password = f.read().partition(":")
        return self.rpc_client(node, user, password)

    @staticmethod
    def answers(client):
        try:
            return client.call("getblockcount") == 0
        except (OSError, RPCError):
            return False


if __name__ == "__main__":
    main()
