#!/usr/bin/env python3
"""The node's own files come first among its file descriptors. Under a hard limit of 1,024 descriptors with
-maxconnections=0 and -rpcservertimeout=600, the RPC server's share (some 730 connections, which the start-up warning
names) held by idle connections without credentials from a process of their own (but for two), reopened as soon
as the server closes one, and then 140 wallets created: each is created, the server giving back connections for it,
and blocks mined afterwards are written (the node does not stop). With the limit then lowered at run time below what the
wallets hold and sixteen more, a wallet's creation is refused with error -4 naming "Too many open files" and
`ulimit -n`, while the next block still opens its files; with the limit back, the creation succeeds. With no
descriptor left at all, a block mined at once takes connections back for its files and is written.

The start-up warning's advice, followed once, gives the server every connection it was asked for: under 1,024
descriptors at the defaults it names the open-file limit that does (no -maxconnections can), and at
-rpcmaxconnections=700 a -maxconnections that does."""

import re
import resource

from framework.rpc import RPCError, node_rpc
from framework.test_framework import OrrindelTestCase, main
from framework.util import raise_fd_limit, wait_until
from framework.wallet import MiniWallet
from rpc_connect_floods import Flood
from rpc_fd_limit_flood import KEEPS_LINE, open_fds
from rpc_uncredentialed_pipelines import AttackProcess

HARD_LIMIT = 1024
# The report's 135 filled what the idle connections left; a few more leave nothing for the next block unless the
# server gives some back.
WALLETS = 140
BLOCKS = 20
# Beyond what the node holds when the limit is lowered at run time: fewer than a wallet and the sixteen kept free.
LOWERED_SPARE = 10
ADVICE = re.compile(r"connections\. (?:Lower -maxconnections to (\d+), or raise|To keep them all, raise) the "
                    r"process's open-file limit to (\d+) \(ulimit -n \2\)")


class RPCFdLimitNodeFilesTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        raise_fd_limit(self, 20000)

    def start_limited(self, args, limit):
        node = self.add_node(args)
        node.start_with_fd_limit(limit)
        node.wait_started()
        return node

    def start_with_the_share_held(self):
        """A node under HARD_LIMIT at -maxconnections=0 and -rpcservertimeout=600, a client of it, and a process of
        its own holding the server's share of idle connections (started: stop it) but the client's and one more, so
        that nothing is closed to make room for them; the descriptors the node held before those."""
        node = self.start_limited(["-maxconnections=0", "-rpcservertimeout=600"], HARD_LIMIT)
        keeps = KEEPS_LINE.search(node.read_debug_log())
        self.assertIsNotNone(keeps, "no start-up line")
        print(keeps.group(0))
        share = int(keeps.group(4))
        rpc = node_rpc(node)
        self.addCleanup(rpc.close)
        rpc.call("getblockcount")
        pid = node.process.pid
        before = open_fds(pid)
        idle = AttackProcess(Flood(node.rpc_port, "silent", share - 2))
        idle.start()
        self.addCleanup(idle.stop)
        wait_until(lambda: open_fds(pid) >= before + share - 2, timeout=120, what="the idle connections held")
        return node, rpc, idle, before

    def test_idle_connections_and_wallets_leave_the_node_its_files(self):
        self.skip_unless_wallet()
        node, rpc, idle, before = self.start_with_the_share_held()
        pid = node.process.pid
        try:
            held = open_fds(pid)
            for i in range(WALLETS):
                self.assertEqual(rpc.call("createwallet", f"w{i}"), {"name": f"w{i}"}, f"wallet {i}")
            print(f"{held - before} idle connections, then {WALLETS} wallets: {open_fds(pid)} descriptors open of "
                  f"{HARD_LIMIT}")
            address = MiniWallet(None).address
            for _ in range(BLOCKS):
                rpc.call("generatetoaddress", 1, address)
        finally:
            idle.stop()
        self.assertEqual(rpc.call("getblockcount"), BLOCKS)
        log = node.read_debug_log()
        self.assertIn("The node's own files needed file descriptors: the HTTP server closed", log)
        self.assertNotIn("A fatal internal error occurred", log)

        # A limit lowered beside the wallets: refused, with what to do; the node's own next block still written.
        open_now = open_fds(pid)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (open_now + LOWERED_SPARE, HARD_LIMIT))
        with self.assertRaises(RPCError) as refused:
            rpc.call("createwallet", "refused")
        error = refused.exception.error
        print(f"under a limit of {open_now + LOWERED_SPARE}: {error}")
        self.assertEqual(error["code"], -4)
        self.assertIn("Too many open files", error["message"])
        self.assertIn("ulimit -n", error["message"])
        rpc.call("generatetoaddress", 1, address)
        self.assertEqual(rpc.call("getblockcount"), BLOCKS + 1)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (HARD_LIMIT, HARD_LIMIT))
        self.assertEqual(rpc.call("createwallet", "refused"), {"name": "refused"})
        self.assertNotIn("A fatal internal error occurred", node.read_debug_log())
        self.assertEqual(node.stop(), 0)

    def test_a_block_that_finds_no_descriptor_takes_connections_back(self):
        node, rpc, idle, _ = self.start_with_the_share_held()
        pid = node.process.pid
        address = MiniWallet(None).address
        rpc.call("generatetoaddress", 1, address)
        try:
            # Nothing left to open with, and the next block at once, before the server's next count of what is free.
            open_now = open_fds(pid)
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (open_now, HARD_LIMIT))
            rpc.call("generatetoaddress", 1, address)
            self.assertEqual(rpc.call("getblockcount"), 2)
        finally:
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (HARD_LIMIT, HARD_LIMIT))
            idle.stop()
        log = node.read_debug_log()
        print(f"a block under a limit of {open_now}: {open_fds(pid)} descriptors open after it")
        # Closed for the block's files, or by the count of what is free that came first.
        self.assertTrue("The node's own files needed file descriptors" in log or
                        "file descriptors are free, fewer than the 16 kept for the node's own files" in log)
        self.assertNotIn("A fatal internal error occurred", log)
        self.assertEqual(node.stop(), 0)

    def test_the_warnings_advice_followed_once_gives_every_connection(self):
        for args, names_peers in (([], False), (["-rpcmaxconnections=700"], True)):
            with self.subTest(args=args):
                node = self.start_limited(args, HARD_LIMIT)
                stderr = node.read_stderr()
                keeps = KEEPS_LINE.search(stderr)
                self.assertIsNotNone(keeps, stderr)
                advice = ADVICE.search(stderr)
                self.assertIsNotNone(advice, stderr)
                print(stderr.strip())
                self.assertEqual(node.stop(), 0)
                peers, limit = advice.group(1), int(advice.group(2))
                self.assertEqual(peers is not None, names_peers)
                if peers is not None:
                    self.assertGreaterEqual(int(peers), 8)
                    followed = self.start_limited(args + [f"-maxconnections={peers}"], HARD_LIMIT)
                else:
                    self.assertIn(f"set -rpcmaxconnections={keeps.group(4)} to keep these without this warning",
                                  stderr)
                    followed = self.start_limited(args, limit)
                # Every connection asked for is kept: the start has nothing to warn of.
                self.assertIsNone(KEEPS_LINE.search(followed.read_debug_log()), followed.read_stderr())
                self.assertEqual(followed.stop(), 0)


if __name__ == "__main__":
    main()
