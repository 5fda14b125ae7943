#!/usr/bin/env python3
"""The README and its pages under doc/ against the daemon. The pages: every page under doc/ is linked from the README,
every link between them leads to a file and a heading that exist, and no paragraph of the README holds more than 250
words. The guide's commands, taken from the README's first sections, run as written (the release build's paths and
the example data directory and ports replaced by the test's own): the make commands as make prints them, the daemons
they start, the curl calls against those daemons, and the log each daemon leaves at the path named, ending with the
lines shown. Then the statements about running and reaching the daemon: the data directory that must exist, the
configuration file and its network sections (with the refusal the README shows), the first curl call and what wrong
credentials get, the help examples' port, -rpcwhitelist and the cookie's user (on the page of the RPC server's
limits), the REST block filters and fee estimates, a bad -zmqpub address, SIGHUP, and the last lines of the log at
shutdown. The wallet section has a test of its own (readme_wallet.py)."""

import json
import os
import re
import shlex
import signal
import subprocess
import urllib.error
import urllib.request

from framework.node import NO_PORT_MAPPING
from framework.readme import (README, ROOT, anchors, code_lines, doc_pages, doc_section, flat, links, paragraphs,
                              parse_curl, readme_text, resolve, section)
from framework.rpc import RPCClient, RPCError, basic_auth, rpcauth_line
from framework.test_framework import OrrindelTestCase, main
from framework.util import free_port, wait_until
from framework.wallet import MiniWallet

# The README's own example directory, replaced by one of the test's.
EXAMPLE_DATADIR = "/tmp/orrindel"
DEFAULT_COOKIE = '"${XDG_DATA_HOME:-$HOME/.local/share}/Orrindel/regtest/.cookie"'
# The longest paragraph the README may hold: a guide read from the top, its reference on pages of their own.
MAX_PARAGRAPH_WORDS = 250
# The sections of the guide, from the top: those whose commands this test runs, and those another test runs.
GUIDE_RUN_HERE = ["Build and test", "Run the daemon", "Talk to the daemon over JSON-RPC", "Read the chain over REST",
                  "ZeroMQ notifications"]
GUIDE_RUN_ELSEWHERE = {"Configuration file": "test_data_directory_and_configuration_file",
                       "Use the wallet": "readme_wallet.py"}
# The first section after the guide: the test build's own programs, which the test suite itself runs.
AFTER_GUIDE = "Tests of the test build"
RELEASE_DAEMON = "build/release/src/orrindeld"
# The README's ports: regtest's JSON-RPC default, and the example's ZeroMQ port.
EXAMPLE_RPC_PORT = "25443"
EXAMPLE_ZMQ_PORT = "28332"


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


class GuideRunner:
    """Runs the guide's command lines one after another, as a reader would in one shell: a daemon line starts that
    daemon (stopping the one before), and a curl line goes to the daemon that runs. The release build's daemon is
    the test's binary, the example data directory one of the test's, the default data directory one under the test's
    own XDG_DATA_HOME, and each daemon gets ports of its own and stays on 127.0.0.1."""

    def __init__(self, case, shown_log_end):
        self.case = case
        self.binary = case.add_node().binary
        self.example_datadir = os.path.join(case.tmpdir, "example")
        self.xdg = os.path.join(case.tmpdir, "xdg")
        os.makedirs(self.xdg)
        # A reader's shell, not a make recipe's: when the suite itself runs under `make test`, the make variables it
        # inherits would turn on make's directory lines and hand the inner make the outer one's job server.
        self.env = {k: v for k, v in os.environ.items() if k not in ("MAKELEVEL", "MAKEFLAGS", "MFLAGS")}
        self.env["XDG_DATA_HOME"] = self.xdg
        self.shown_log_end = shown_log_end
        self.zmq_port = str(free_port())
        self.process = None
        self.started = 0

    def ours(self, text):
        return (text.replace(EXAMPLE_DATADIR, self.example_datadir).replace(EXAMPLE_ZMQ_PORT, self.zmq_port)
                .replace(RELEASE_DAEMON, self.binary))

    def shell(self, line, what):
        done = subprocess.run(["bash", "-c", line], cwd=ROOT, env=self.env, capture_output=True, text=True,
                              timeout=120, stdin=subprocess.DEVNULL)
        self.case.assertEqual(done.returncode, 0, f"{what}: {line!r}: {done.stderr!r}")
        return done.stdout

    def run(self, line):
        words = shlex.split(line, comments=True)
        if line in self.shown_log_end:
            return  # what the log ends with: checked at each stop
        if words[0] == "make":
            self.make(words, line)
        elif words[0] == "mkdir":
            self.shell(self.ours(line), "mkdir")
        elif words[0] == RELEASE_DAEMON and ({"-help", "-version"} & set(words)):
            out = self.shell(self.ours(line), "a run that prints and exits")
            self.case.assertIn("Orrindel daemon version v", out, line)
        elif words[0] == RELEASE_DAEMON:
            self.start(words)
        elif words[0] == "curl":
            self.curl(line)
        else:
            raise AssertionError(f"a command of the guide this test does not run: {line!r}")

    def make(self, words, line):
        # What make would run, in the repository the README is in; the targets' own builds are the suite's.
        done = subprocess.run(["make", "-n", *words[1:]], cwd=ROOT, env=self.env, capture_output=True, text=True,
                              timeout=60, stdin=subprocess.DEVNULL)
        self.case.assertEqual(done.returncode, 0, f"{line!r}: {done.stderr!r}")
        if words[1] == "run":
            # The daemon that `make run` starts, with the options it passes and ARGS after them, is started as is.
            daemon = done.stdout.rstrip("\n").split("\n")[-1]
            self.case.assertTrue(daemon.startswith(f"{RELEASE_DAEMON} -regtest "), daemon)
            self.start(shlex.split(daemon))
        elif words[1:] == ["test"]:
            # CI runs exactly the README's test command.
            with open(os.path.join(ROOT, ".ci", "run")) as f:
                self.case.assertEqual(f.read().rstrip("\n").split("\n")[-1], line)
        else:
            raise AssertionError(f"a make command of the guide this test does not run: {line!r}")

    def start(self, words):
        self.stop()
        args = [self.ours(word) for word in words[1:]]
        given = [a for a in args if a.startswith("-datadir=")]
        self.datadir = given[-1].split("=", 1)[1] if given else os.path.join(self.xdg, "Orrindel")
        self.rpc_port = free_port()
        p2p_port = free_port()
        extra = [f"-port={p2p_port}", f"-rpcport={self.rpc_port}", "-connect=0"]
        extra += [a for a in ("-listenonion=0", "-discover=0", *NO_PORT_MAPPING) if a not in args]
        if not any(a.startswith("-bind=") for a in args):
            extra.append(f"-bind=127.0.0.1:{p2p_port}")
        self.started += 1
        out = open(os.path.join(self.case.tmpdir, f"guide.{self.started}.out"), "w")
        self.case.addCleanup(out.close)
        # The log is debug.log in the network's data directory, as the section says; an earlier command's daemon
        # may have written the same file.
        self.log = os.path.join(self.datadir, "regtest", "debug.log")
        self.log_since = os.path.getsize(self.log) if os.path.exists(self.log) else 0
        self.process = subprocess.Popen([self.binary, *args, *extra], cwd=ROOT, env=self.env,
                                        stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        process = self.process
        self.case.addCleanup(lambda: process.poll() is None and process.kill())
        wait_until(lambda: self.done_loading() or process.poll() is not None, timeout=120,
                   what=f"the start of {words}")
        self.case.assertIsNone(process.poll(), f"{words} exited")

    def done_loading(self):
        try:
            with open(self.log, encoding="utf-8", errors="replace") as f:
                f.seek(self.log_since)
                return "init message: Done loading" in f.read()
        except FileNotFoundError:
            return False

    def curl(self, line):
        if self.process is None:
            # The section's calls go to a daemon with the default data directory, as the README starts it.
            self.start([RELEASE_DAEMON, "-regtest"])
        reply = json.loads(self.shell(self.ours(line).replace(f":{EXAMPLE_RPC_PORT}/", f":{self.rpc_port}/"),
                                      "a curl call"))
        if "/rest/" in line:
            self.case.assertEqual(reply["chain"], "regtest", line)
        else:
            self.case.assertNotIn("error", reply, line)
            self.case.assertIn("result", reply, line)

    def stop(self):
        """Stops the daemon that runs, as Ctrl-C or SIGTERM does: status 0, and the log ends with the lines shown."""
        if self.process is None:
            return
        self.process.send_signal(signal.SIGTERM)
        self.case.assertEqual(self.process.wait(timeout=120), 0)
        self.process = None
        with open(self.log, encoding="utf-8", errors="replace") as f:
            last = [line.split(" ", 1)[1] for line in f.read().rstrip("\n").split("\n")[-2:]]
        self.case.assertEqual(last, self.shown_log_end)


class ReadmeFactsTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.text = readme_text()

    def test_pages_are_linked_and_paragraphs_short(self):
        # Every page under doc/ is linked from the README, by a relative link that leads to it.
        linked = {os.path.relpath(resolve(README, target)[0], os.path.join(ROOT, "doc"))
                  for target in links(self.text)}
        self.assertEqual(sorted(set(doc_pages()) - linked), [], "pages under doc/ that the README does not link")
        # Every link of the README and of the pages leads to a file that exists, and to a heading of it when it
        # names one.
        for page in [README] + [os.path.join(ROOT, "doc", name) for name in doc_pages()]:
            with open(page, encoding="utf-8") as f:
                text = f.read()
            for target in links(text):
                with self.subTest(page=os.path.relpath(page, ROOT), link=target):
                    file, fragment = resolve(page, target)
                    self.assertTrue(os.path.isfile(file), file)
                    if fragment is not None:
                        with open(file, encoding="utf-8") as f:
                            self.assertIn(fragment, anchors(f.read()))
        # The README reads from the top: no paragraph of it over the bound.
        long = [(len(p.split()), p[:80]) for p in paragraphs(self.text) if len(p.split()) > MAX_PARAGRAPH_WORDS]
        self.assertEqual(long, [])

    def test_guide_commands_run_as_written(self):
        # The guide is the README's sections from the top up to the test build's own; each of its sections has its
        # commands run, here or by the test named.
        titles = re.findall(r"^## (.+)$", self.text, re.M)
        guide = titles[:titles.index(AFTER_GUIDE)]
        self.assertEqual(sorted(guide), sorted(GUIDE_RUN_HERE + list(GUIDE_RUN_ELSEWHERE)))
        run = code_lines(section("Run the daemon", self.text))
        shown_log_end = run[run.index("Shutdown: done"):run.index("Shutdown: done") + 2]
        self.assertIn(f"`{EXAMPLE_DATADIR}/regtest/debug.log` here", flat(section("Run the daemon", self.text)))
        runner = GuideRunner(self, shown_log_end)
        for title in GUIDE_RUN_HERE:
            lines = code_lines(section(title, self.text))
            self.assertTrue(lines, title)
            for line in lines:
                with self.subTest(section=title, line=line):
                    runner.run(line)
            runner.stop()
        # The default data directory, the example one and every command's daemon were reached.
        self.assertTrue(os.path.isdir(os.path.join(runner.xdg, "Orrindel", "regtest")))
        self.assertTrue(os.path.isdir(os.path.join(runner.example_datadir, "regtest")))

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
        whitelist_text = flat(doc_section("rpc-limits.md", "Which users may call what"))
        rest_text = flat(section("Read the chain over REST", self.text))
        zmq_text = flat(section("ZeroMQ notifications", self.text))
        run_text = flat(section("Run the daemon", self.text))

        # A user with a whitelist: the cookie's user, which has none, may call nothing.
        line, password = rpcauth_line("alice")
        allowed = "getblockcount,help,getzmqnotifications"
        args = ["-rest", f"-rpcauth={line}", f"-rpcwhitelist=alice:{allowed}",
                f"-zmqpubhashblock=tcp://127.0.0.1:{free_port()}", "-zmqpubrawtx=foo"]
        self.assertIn("-rpcwhitelist=<user>:<command>,<command>...", whitelist_text)
        node = self.add_node()
        node.start(args)
        node.wait_started()
        alice = self.rpc_client(node, "alice", password)
        cookie = self.cookie_client(node)
        with self.assertRaises(RPCError) as ctx:
            cookie.call("getblockcount")
        self.assertEqual((ctx.exception.status, ctx.exception.error), (403, ""))
        self.assertIn("a user without one may call nothing (HTTP status 403), and that includes the cookie's user, "
                      "unless `-rpcwhitelistdefault=0` is given", whitelist_text)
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
