"""The base of every end-to-end test: a unittest case that owns a temporary directory and the nodes started in it,
and stops every node when the test ends, passed or failed.

Run a test file as: python3 <test>.py --orrindeld <path to the built binary> [unittest options]."""

import argparse
import os
import shutil
import sys
import tempfile
import unittest

from .node import OtherNetworkNode, TestNode
from .rpc import PathClient, RPCClient, RPCError, node_rpc, rpcauth_line

ORRINDELD = os.environ.get("ORRINDELD", "")

# Keys a wallet of a test derives ahead on each descriptor. The daemon's default of 1000 costs seconds a wallet in
# the sanitizer build and no test needs so many; a test that does names its own -keypool, which comes later and wins.
TEST_KEYPOOL = 100

# The nodes of every wallet test run with -walletcheckcoins: each coin listing and balance is then also worked out
# over every record without the cached amounts, and a difference fails the call, so a stale kept or cached amount
# fails the suite. ORRINDEL_TEST_WALLETCHECKCOINS=0 runs them as users do, without the check.
WALLET_CHECK_COINS = os.environ.get("ORRINDEL_TEST_WALLETCHECKCOINS", "1") != "0"

# Whether the binary has the wallet: the same answer for every test of a run, so its -help runs once.
_wallet_built = None


class OrrindelTestCase(unittest.TestCase):
    def setUp(self):
        if not ORRINDELD or not os.access(ORRINDELD, os.X_OK):
            self.fail(f"orrindeld binary not found: {ORRINDELD!r} (pass --orrindeld)")
        self.tmpdir = tempfile.mkdtemp(prefix="orrindel_func_")
        self.nodes = []
        # Arguments every node of the test gets before its own; only wallet options, once the wallet is known built.
        self.node_base_args = []
        self.addCleanup(self._cleanup)

    def _cleanup(self):
        for node in self.nodes:
            node.kill()
        keep = os.environ.get("ORRINDEL_KEEP_TMPDIR")
        if keep:
            sys.stderr.write(f"keeping {self.tmpdir}\n")
        else:
            shutil.rmtree(self.tmpdir, ignore_errors=True)

    def add_node(self, extra_args=None, datadir=None):
        index = len(self.nodes)
        node = TestNode(ORRINDELD, datadir or os.path.join(self.tmpdir, f"node{index}"),
                        self.node_base_args + list(extra_args or []), index)
        self.nodes.append(node)
        return node

    def skip_unless_wallet(self):
        """Skips the test when the daemon was built without the wallet (see wallet_built)."""
        if not self.wallet_built():
            self.skipTest("built without the wallet")

    def wallet_built(self):
        """Whether the daemon was built with the wallet (its -help lists -disablewallet, asked once a run); when it
        was, the nodes added after it get the tests' keypool size (and -walletcheckcoins, see WALLET_CHECK_COINS).
        The help run gets the node's own data directory: without one it writes the settings file of the default data
        directory, which every other test running at the same time shares."""
        global _wallet_built
        # The node stays added either way: tests count on their own nodes' places after it.
        help_node = self.add_node()
        if _wallet_built is None:
            status, help_text, err = help_node.run_once(["-help"])
            self.assertEqual(status, 0, err)
            _wallet_built = "  -disablewallet\n" in help_text
        if _wallet_built:
            self.node_base_args = [f"-keypool={TEST_KEYPOOL}"] + (["-walletcheckcoins=1"] if WALLET_CHECK_COINS else [])
        return _wallet_built

    def start_node_with_rpc(self, extra_args=()):
        """A new node started with extra_args and ready, and an RPC client of it closed at the test's end."""
        node = self.add_node()
        node.start(list(extra_args))
        node.wait_started()
        rpc = node_rpc(node)
        self.addCleanup(rpc.close)
        return node, rpc

    def start_rpc(self, node, extra_args=()):
        """Starts a stopped node with extra_args; an RPC client of it once its log since this start says it is ready,
        closed at the test's end."""
        since = len(node.read_debug_log())
        node.start(list(extra_args))
        return self.rpc_of(node, since=since)

    def synced_from(self, node, source, tip, args=(), source_args=()):
        """Starts source, then node connected to it alone on 127.0.0.1, until node reaches tip; stops both."""
        from .util import wait_until
        self.start_rpc(source, source_args).close()
        rpc = self.start_rpc(node, [f"-connect=127.0.0.1:{source.p2p_port}", *args])
        wait_until(lambda: rpc.call("getbestblockhash") == tip, timeout=120, what="the whole chain")
        rpc.close()
        self.assertEqual(node.stop(), 0)
        self.assertEqual(source.stop(), 0)

    def rpc_of(self, node, since=0):
        """An RPC client of a started node, once its log after line since says it is ready; closed at the test's
        end."""
        node.wait_started(since=since)
        rpc = node_rpc(node)
        self.addCleanup(rpc.close)
        return rpc

    def mined_node(self, blocks, extra_args=()):
        """A new node (extra_args kept for its later starts) that mined blocks blocks to the mini wallet's address
        and stopped; (node, tip hash)."""
        node = self.add_node(list(extra_args))
        node.start()
        rpc = self.rpc_of(node)
        self._mine(rpc, blocks)
        tip = rpc.call("getbestblockhash")
        rpc.close()
        self.assertEqual(node.stop(), 0)
        return node, tip

    @staticmethod
    def _mine(rpc, blocks):
        from .wallet import MiniWallet
        # In calls of at most 500 blocks: each answers well within the client's timeout on a loaded machine.
        for done in range(0, blocks, 500):
            rpc.call("generatetoaddress", min(500, blocks - done), MiniWallet(None).address)

    def mined_chain(self, blocks, extra_args=()):
        """mined_node, with what its chain's block files hold: the node's hashes and sizes (by height), its blocks_dir,
        and where (by height, the block file's name and the offset of the block's header in it)."""
        from .util import locate_block_headers
        node = self.add_node(list(extra_args))
        node.start()
        rpc = self.rpc_of(node)
        self._mine(rpc, blocks)
        node.hashes = [rpc.call("getblockhash", h) for h in range(blocks + 1)]
        headers = [bytes.fromhex(rpc.call("getblockheader", h, False)) for h in node.hashes]
        node.sizes = [rpc.call("getblock", h)["size"] for h in node.hashes]
        rpc.close()
        self.assertEqual(node.stop(), 0)
        node.blocks_dir = os.path.join(node.chain_dir, "blocks")
        node.where = locate_block_headers(node.blocks_dir, headers)
        return node

    def start_funded_wallet_node(self, extra_args=()):
        """A new node with wallet "a" holding the 101 coinbases of the first blocks, the first of them mature;
        (node, rpc, client of "a")."""
        node = self.add_node(list(extra_args))
        node.start()
        rpc = self.rpc_of(node)
        self.assertEqual(rpc.call("createwallet", "a"), {"name": "a"})
        a = PathClient(rpc, "/wallet/a")
        rpc.call("generatetoaddress", 101, a.call("getnewaddress"))
        return node, rpc, a

    def rpc_client(self, node, user, password):
        """An RPC client of the node with these credentials, closed at the test's end."""
        client = RPCClient(node.rpc_port, user, password)
        self.addCleanup(client.close)
        return client

    def start_wallet_node_with_users(self, users, extra_args=()):
        """A node whose wallets live in a new self.walletdir, started with -rpcdoccheck=1 (every reply is checked
        against its documented shape) and an "-rpcauth" line for each user (name -> its wallet restriction, None for
        none) under a wide umask, so that the modes of its files are seen to be its own. The node, and a client of
        each user by name."""
        self.walletdir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(self.walletdir, mode=0o700)
        node = self.add_node()
        old_umask = os.umask(0o022)
        self.addCleanup(os.umask, old_umask)
        args = [f"-walletdir={self.walletdir}", "-rpcdoccheck=1"]
        passwords = {}
        for user, restriction in users.items():
            line, passwords[user] = rpcauth_line(user)
            args.append(f"-rpcauth={line}" + ("" if restriction is None else f":{restriction}"))
        node.start(args + list(extra_args))
        node.wait_started()
        return node, {user: self.rpc_client(node, user, password) for user, password in passwords.items()}

    def assert_rpc_error(self, code, message, method, *params, rpc=None):
        """The call (through rpc, else the test's self.rpc) fails with exactly this code and message; the error."""
        with self.assertRaises(RPCError) as ctx:
            (rpc or self.rpc).call(method, *params)
        error = ctx.exception.error
        self.assertEqual((error["code"], error["message"]), (code, message), (method, params))
        return error

    def start_connected_node(self, target, via="connect", extra_args=None, timeout=60.0, datadir=None):
        """Starts a new node that connects to target, a running node listening on 127.0.0.1 at its p2p_port and
        started with -debug=net (inbound connections are logged only then). via="connect" uses -connect, which also
        turns automatic outbound connections off; via="addnode" uses -addnode. The new node does not listen. Waits
        until the new node logged "New manual v3 peer connected" and the target "New inbound v3 peer connected"
        (both after the call started) and returns the new node. datadir: a prepared data directory."""
        if via not in ("connect", "addnode"):
            raise ValueError(f"via must be 'connect' or 'addnode', not {via!r}")
        since = len(target.read_debug_log())
        node = self.add_node([f"-{via}=127.0.0.1:{target.p2p_port}", "-listen=0", "-debug=net"] + list(extra_args or []),
                             datadir=datadir)
        node.start()
        node.wait_for_log("New manual v3 peer connected", timeout=timeout)
        target.wait_for_log("New inbound v3 peer connected", timeout=timeout, since=since)
        return node

    def start_other_network_node(self, network):
        """Starts a node on another network (see OtherNetworkNode); returns it and its RPC client."""
        node = OtherNetworkNode(ORRINDELD, os.path.join(self.tmpdir, network or "main"), len(self.nodes), network)
        self.nodes.append(node)
        node.start()
        node.wait_started()
        rpc = node_rpc(node)
        self.addCleanup(rpc.close)
        return node, rpc


def main():
    global ORRINDELD
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--orrindeld", default=ORRINDELD)
    known, rest = parser.parse_known_args()
    ORRINDELD = os.path.abspath(known.orrindeld) if known.orrindeld else ""
    unittest.main(module="__main__", argv=[sys.argv[0]] + rest, verbosity=2)
