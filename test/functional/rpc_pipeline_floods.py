#!/usr/bin/env python3
"""Connections without credentials that pipeline requests and never read, reopened as soon as the server closes one,
leave honest callers served. From 4 processes, 4,000 such connections (GET /, GET /wallet/x, an unknown path, a
wrong password) at the default -rpcmaxconnections: every one the server takes has answers to write that its client
never reads, so each pass of the server's loop has a thousand busy connections to serve. While they run, a caller
asks getblockcount on a fresh connection every 0.1 s: most calls are answered within 2 s, none goes unanswered for
long. The server bounds the time it spends taking connections from its queue in a pass rather than their number, so
that its queue drains faster than the attackers refill it however long a pass over their connections takes, and
requests are served in between. The goals (release build): 90 % of the calls within 2 s and none of 8 s; a server
that takes 16 connections a pass answers none within 2 s, and one that takes two leaves most unanswered. On a loaded
machine the daemon's event loop runs a fraction of the time, and every call waits that much longer whatever the
server does: the calls' time is counted in what the loop ran meanwhile (its thread's CPU time), which is the work the
server made a call wait for, the machine's other work left out. The sanitizer build takes about a tenth of a
millisecond for each connection it takes and closes: it gets a margin, 80 % of the calls within 5 s of the loop's time.

RPC_FLOOD_SECONDS sets how long the flood runs (default 10 s)."""

import time

from framework.rpc import basic_auth, read_cookie
from framework.test_framework import OrrindelTestCase, main
from framework.util import built_with_sanitizer, raise_fd_limit
from rpc_connect_floods import DEFAULT_CAP, FD_MARGIN, PROCESSES, SHARE_UNANSWERED, flood_calls, fresh_call
from rpc_uncredentialed_pipelines import PIPELINE_BYTES, WRONG_AUTH, AttackProcess, PipelineAttacker

PIPELINED = 4000
# Of the calls, the share answered while the daemon's event loop ran less than these seconds: the release build's and
# the sanitizer build's.
LOOP_WITHIN = {False: (0.9, 2.0), True: (0.8, 5.0)}
BODY = b'{"method":"getblockcount"}'
KINDS = [
    b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
    b"GET /wallet/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
    b"GET /nosuch HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
    (f"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: {WRONG_AUTH}\r\nContent-Length: {len(BODY)}\r\n\r\n"
     ).encode() + BODY,
]


def pipeline_floods(port, total=PIPELINED, processes=PROCESSES):
    """Each process keeps its share of `total` connections, each pipelining one kind (in turn) about a megabyte
    deep, and reopens at once each one the server closes."""
    every_kind = [kind * (PIPELINE_BYTES // len(kind)) for kind in KINDS]
    return [AttackProcess(PipelineAttacker(port, total // processes, every_kind, reopen=True))
            for _ in range(processes)]


class RPCPipelineFloodsTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        # 4,000 sockets here, as many in the daemon's queue and its connections.
        raise_fd_limit(self, 20000)

    def test_reopened_pipelines_at_the_default_cap(self):
        node = self.add_node()
        node.start()
        node.wait_started()
        auth = basic_auth(*read_cookie(node))
        figures = flood_calls(node, auth, pipeline_floods(node.rpc_port))
        print(figures.line(f"{PIPELINED} reopened pipelines at the default cap"))
        share, within = LOOP_WITHIN[built_with_sanitizer(node.process.pid)]
        self.assertLessEqual(figures.unanswered, SHARE_UNANSWERED, figures.wrongs[:5])
        self.assertGreaterEqual(figures.share_within_loop(within), share,
                                f"the share of calls within {within} s of the event loop's time")
        self.assertLess(figures.most_fds, DEFAULT_CAP + FD_MARGIN)
        time.sleep(2)
        self.assertIsNone(fresh_call(node.rpc_port, auth).wrong)


if __name__ == "__main__":
    main()
