#!/usr/bin/env python3
"""Slow REST readers hold the replies' budget only while nobody needs it. 30 connections without credentials, each
with a 4 KiB receive buffer, ask for a large block (/rest/block/<hash>.json, about 3 MB) and read 16 bytes every
5 s, from processes of their own; each reopens as soon as the server closes it. Together they
hold more than the 64 MiB that unread REST replies may take. Meanwhile honest REST calls (/rest/chaininfo.json on a
fresh connection every 0.2 s) are answered, a request that finds the budget spent closing the reader that took least
of its reply: at the default -rpcmaxconnections and at 50, 90 % of them within 2 s, the wait for a worker included,
and an honest reader of the same block gets it whole. A server that refuses every REST request while the budget is
spent answers most of them 503, the honest reader of the block too.

The goals hold for the release build; the sanitizer build, several times slower to build each reply, on a loaded
machine gets a margin: 80 % within 5 s."""

import os
import select
import socket
import threading
import time

from framework.rpc import RPCClient, read_cookie
from framework.test_framework import OrrindelTestCase, main
from framework.util import raise_fd_limit
from framework.wallet import MiniWallet
from rpc_idle_and_unread_clients import built_with_sanitizer, fetch_whole
from rpc_uncredentialed_pipelines import AttackProcess

READERS = 30
PROCESSES = 3
RECEIVE_BUFFER = 4096
READ_BYTES = 16
READ_EVERY = 5.0
# Outputs of the block's one large transaction: its JSON is about 3.2 MB, and what the system's buffers do not take
# of 30 such replies is well beyond the budget.
OUTPUTS = 8500
HONEST_SECONDS = float(os.environ.get("RPC_SLOW_REST_SECONDS", "20"))
HONEST_EVERY = 0.2
WITHIN = 2.0
SHARE_WITHIN = 0.9
SANITIZER_WITHIN = 5.0
SANITIZER_SHARE = 0.8
CALL_TIMEOUT = 30.0


class SlowRestReader:
    """Keeps `count` connections that each ask for `path` and read READ_BYTES of the reply every READ_EVERY
    seconds; one the server closes is reopened at once. Run by AttackProcess."""

    def __init__(self, port, count, path):
        self.port = port
        self.count = count
        self.request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
        self.requests_by_kind = [self.request]
        self.poller = select.poll()
        self.sockets = {}  # fd -> [socket, connected]
        self.next_read = time.monotonic() + READ_EVERY
        self.opened = 0
        self.piped = 0
        self.closed_by_server = 0

    def open_one(self, _kind=None):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)
        sock.setblocking(False)
        sock.connect_ex(("127.0.0.1", self.port))
        self.sockets[sock.fileno()] = [sock, False]
        self.poller.register(sock.fileno(), select.POLLOUT | select.POLLRDHUP)
        self.opened += 1

    def reopen(self, fd, stop):
        sock = self.sockets.pop(fd)[0]
        self.poller.unregister(fd)
        sock.close()
        if not stop.is_set():
            self.open_one()

    def step(self, stop):
        for fd, events in self.poller.poll(50):
            if fd not in self.sockets:
                continue
            entry = self.sockets[fd]
            if events & (select.POLLRDHUP | select.POLLHUP | select.POLLERR):
                self.closed_by_server += 1
                self.reopen(fd, stop)
            elif events & select.POLLOUT and not entry[1]:
                try:
                    entry[0].send(self.request)
                except OSError:
                    pass
                entry[1] = True
                self.poller.modify(fd, select.POLLRDHUP)
                self.piped += 1
        if time.monotonic() < self.next_read:
            return
        self.next_read = time.monotonic() + READ_EVERY
        for fd in list(self.sockets):
            sock, connected = self.sockets[fd]
            if not connected:
                continue
            try:
                data = sock.recv(READ_BYTES)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                self.closed_by_server += 1
                self.reopen(fd, stop)

    def close(self):
        for sock, _ in self.sockets.values():
            sock.close()
        self.sockets = {}


def honest_rest_call(port, path):
    """(seconds, status or the error) of one REST call on a fresh connection, read whole."""
    start = time.monotonic()
    try:
        sock = socket.create_connection(("127.0.0.1", port), timeout=CALL_TIMEOUT)
        try:
            sock.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
            whole = b""
            while chunk := sock.recv(1 << 16):
                whole += chunk
        finally:
            sock.close()
        return time.monotonic() - start, int(whole.split(b" ")[1]) if whole else "no reply"
    except OSError as e:
        return time.monotonic() - start, repr(e)


class RPCSlowRestReadersTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        raise_fd_limit(self, 4096)

    def large_block(self, node):
        """Mines a block whose REST JSON is about 3.2 MB: one transaction paying OUTPUTS outputs. Its path."""
        rpc = RPCClient(node.rpc_port, *read_cookie(node), timeout=300)
        self.addCleanup(rpc.close)
        wallet = MiniWallet(rpc)
        wallet.mine(101)
        coin = wallet.mature_coins(102)[0]
        value = (coin.value - 100_000) // OUTPUTS
        tx = wallet.spend([coin], outputs=[(wallet.script, value)] * OUTPUTS)
        # Submitted as built: the wallet's record of so many outputs of its own is not needed.
        reply, _, _ = wallet.build_block([tx])
        self.assertIsNone(rpc.call("submitblock", reply["hex"]))
        return f"/rest/block/{reply['hash']}.json"

    def test_slow_rest_readers(self):
        for cap in (None, 50):
            with self.subTest(cap=cap or "default"):
                node = self.add_node(["-rest"] + ([f"-rpcmaxconnections={cap}"] if cap else []))
                node.start()
                node.wait_started()
                self.slow_readers(node, cap)
                node.stop()

    def slow_readers(self, node, cap):
        path = self.large_block(node)
        whole = fetch_whole(node.rpc_port, path)
        self.assertTrue(whole.startswith(b"HTTP/1.1 200"), whole[:100])
        block_size = len(whole)
        sanitizer = built_with_sanitizer(node.process.pid)
        attackers = [AttackProcess(SlowRestReader(node.rpc_port, READERS // PROCESSES, path))
                     for _ in range(PROCESSES)]
        calls = []
        fast_reads = []
        threads = []

        def call():
            calls.append(honest_rest_call(node.rpc_port, "/rest/chaininfo.json"))

        def read_block():
            start = time.monotonic()
            got = fetch_whole(node.rpc_port, path)
            fast_reads.append((time.monotonic() - start, got[:12], len(got)))

        for attacker in attackers:
            attacker.start()
        try:
            # The readers hold their replies, more than the budget, before the honest calls begin.
            deadline = time.monotonic() + 60
            while sum(a.piped for a in attackers) < READERS and time.monotonic() < deadline:
                time.sleep(0.1)
            time.sleep(READ_EVERY)
            start = time.monotonic()
            turn = 0
            while time.monotonic() < start + HONEST_SECONDS:
                threads.append(threading.Thread(target=read_block if turn % 25 == 12 else call))
                threads[-1].start()
                turn += 1
                time.sleep(HONEST_EVERY)
            for thread in threads:
                thread.join()
        finally:
            for attacker in attackers:
                attacker.stop()
        within = WITHIN if not sanitizer else SANITIZER_WITHIN
        share = SHARE_WITHIN if not sanitizer else SANITIZER_SHARE
        answered = sum(1 for seconds, status in calls if status == 200 and seconds < within)
        refused = sum(1 for _, status in calls if status == 503)
        slowest = max(seconds for seconds, _ in calls)
        print(f"cap {cap or 'default'} ({'sanitizer' if sanitizer else 'release'} build): {READERS} slow readers of a "
              f"{block_size / 1e6:.2f} MB block, {sum(a.opened for a in attackers)} connections opened, "
              f"{sum(a.closed_by_server for a in attackers)} closed by the server; honest REST calls: {len(calls)}, "
              f"{answered} answered within {within} s, {refused} refused, slowest {slowest:.2f} s; fast readers of "
              f"the block: {[(round(s, 2), head, size) for s, head, size in fast_reads]}")
        self.assertGreaterEqual(answered, share * len(calls))
        for _, head, size in fast_reads:
            self.assertEqual((head, size), (b"HTTP/1.1 200", block_size))
        # With the readers gone, REST answers at once.
        self.assertEqual(honest_rest_call(node.rpc_port, "/rest/chaininfo.json")[1], 200)


if __name__ == "__main__":
    main()
