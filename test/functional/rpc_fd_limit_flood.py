#!/usr/bin/env python3
"""-rpcmaxconnections beyond what the descriptor limit allows. Under a limit of 2,048 descriptors (set in the test
before the daemon starts), at -rpcmaxconnections=5000 and at the default, the start-up warning says how many
connections the server keeps, and under 10,000 silent sockets from 4 processes, reopened as soon as the server closes
one, honest calls on fresh connections are answered as without the limit: the server closes connections to make room
before it runs out of descriptors, instead of leaving every newcomer waiting in the listen queue for an accept that
fails. The debug log holds at most one line a minute about accepts that failed, and no line of the daemon is
suppressed as excessive logging."""

import os
import sys
import time

from framework.rpc import basic_auth, read_cookie
from framework.test_framework import OrrindelTestCase, main
from framework.util import raise_fd_limit
from rpc_connect_floods import DEFAULT_CAP, assert_served, flood_calls, floods

FD_LIMIT = 2048
# Descriptors the rest of the daemon keeps, one newcomer beyond the cap, and the connections closed in one pass of the
# server's loop before they are freed.
RESERVED = 1024 + 1 + 64
KEEPS_LINE = ("Only {} file descriptors are available, {} are wanted for -rpcmaxconnections={}; the HTTP server keeps "
              "at most {} connections")
# What the daemon logs of accepts that failed: libevent's own line, and the server's line naming the limit.
ACCEPT_LINES = ("Error from accept() call", "could not accept a connection")


class RPCFdLimitFloodTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        raise_fd_limit(self, 20000)

    def start_limited(self, args):
        node = self.add_node(args)
        wrapper = os.path.join(self.tmpdir, "fd-limited-orrindeld")
        with open(wrapper, "w") as f:
            f.write(f"#!{sys.executable}\n"
                    "import os, resource, sys\n"
                    f"resource.setrlimit(resource.RLIMIT_NOFILE, ({FD_LIMIT}, {FD_LIMIT}))\n"
                    f"os.execv({node.binary!r}, [{node.binary!r}] + sys.argv[1:])\n")
        os.chmod(wrapper, 0o700)
        binary, node.binary = node.binary, wrapper
        try:
            node.start()
        finally:
            node.binary = binary
        node.wait_started()
        return node, basic_auth(*read_cookie(node))

    def test_a_cap_beyond_the_descriptors(self):
        for cap in (5000, None):
            with self.subTest(cap=cap or "default"):
                node, auth = self.start_limited([f"-rpcmaxconnections={cap}"] if cap else [])
                wanted = cap or DEFAULT_CAP
                kept = FD_LIMIT - RESERVED
                logged = len(node.read_debug_log())
                started = time.monotonic()
                figures = flood_calls(node, auth, floods(node.rpc_port, "silent"))
                minutes = int((time.monotonic() - started) // 60) + 1
                print(figures.line(f"silent flood under {FD_LIMIT} descriptors at -rpcmaxconnections={wanted}"))
                log = node.read_debug_log()[logged:]
                accept_lines = [line for line in log.splitlines() if any(text in line for text in ACCEPT_LINES)]
                print(f"{len(accept_lines)} lines about failed accepts in the debug log")
                assert_served(self, figures, kept)
                self.assertLessEqual(len(accept_lines), minutes, accept_lines[:3])
                self.assertFalse("Excessive logging detected" in log)
                keeps = KEEPS_LINE.format(FD_LIMIT, wanted + RESERVED, wanted, kept)
                self.assertTrue(keeps in node.read_debug_log(), f"no start-up line {keeps!r}")
                node.stop()


if __name__ == "__main__":
    main()
