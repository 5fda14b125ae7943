#!/usr/bin/env python3
# ctest COST: 130
"""The REST replies' budget counts what replies hold, and judges a reader by what it takes, whatever its window. The
block asked for has a JSON view of about 3 MB (one transaction of OUTPUTS outputs); every attacker runs in a process
of its own. Cases, one node each:

- "shared readers": 12 clients read the block's JSON at 300 KB/s each, again and again, while an honest client reads
  it at 150 KB/s: the honest fetch is whole, never reset, and chaininfo calls are answered meanwhile. The JSON is one
  body shared by every reply, counted once.
- "unshared readers": the same with the block's .hex, a body of its own for each reply, enough readers to spend the
  budget: no honest fetch is reset within its first two seconds of body, and chaininfo and JSON-RPC calls are answered.
- "never-read flood 60/s" and "200/s": one process asks the block's JSON on fresh connections at that rate and reads
  nothing: an honest fast reader gets the block whole within 3 s in 9 of 10 tries. The replies it floods with share
  one body, and each holds its client's send queue, which the system fills with megabytes: those of clients that take
  none are closed for the honest reader, however many there are.
- "never-read flood over 1,000 connections": the send queues of the server's side stay within the budget and one
  reply, where they would take gigabytes, and the daemon's resident memory grows by no more than the budget and one
  reply (release build). A server that counts a reply joining the shared body as nothing until its queue is seen
  admits a burst of them beyond the budget, and its queues take 75 MB to gigabytes; one that lets a reply given the
  room of one closed count the queue it holds at first, below what its next send fills, goes past the budget in
  each burst of such closes.
- "never-read flood of 3,000 connections": the same beyond the connection cap, where connections are closed to make
  room for newcomers: the queues of those closed with a reply unacknowledged are freed with them. A server that
  closes them as it closes any other leaves the system sending those queues on, counted by nobody: over 100 MB.

A server that charges each reply its body whole, and forgets a reply once the system's queue took it whole, fails
the never-read cases (the queues reach gigabytes, or the honest reader waits behind seconds of attacker requests);
one that judges a reader by what it took beyond its first window resets the honest 150 KB/s reader."""

import os
import select
import socket
import threading
import time

from framework.rpc import RPCClient, read_cookie
from framework.test_framework import OrrindelTestCase, main
from framework.util import built_with_sanitizer, raise_fd_limit, rss_mb
from framework.wallet import MiniWallet
from rpc_idle_and_unread_clients import fetch_whole, send_queue_mb
from rpc_slow_rest_readers import (NeverReadingAsker, SlowRestReader, connect_nonblocking, rest_call, send_request,
                                   status_of)
from rpc_uncredentialed_pipelines import AttackProcess

# Outputs of the block's one large transaction: its JSON is about 3 MB.
OUTPUTS = 8000
BUDGET_MB = 64 * 1.048576  # 64 MiB in MB, as send_queue_mb counts
CALL_TIMEOUT = 60.0


class PacedReaders(SlowRestReader):
    """Keeps `count` connections that each ask for `path` and read the reply at `rate` bytes a second, and ask again
    on a fresh connection once it is whole or the server closed it. Run by AttackProcess."""

    def __init__(self, port, count, path, rate):
        super().__init__(port, count, path)
        self.rate = rate
        self.request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode()
        self.requests_by_kind = [self.request]

    def open_one(self, _kind=None):
        # The system's default receive buffer; [bytes read, when the request was sent] third.
        sock = connect_nonblocking(self.port)
        self.sockets[sock.fileno()] = [sock, False, [0, time.monotonic()]]
        self.poller.register(sock.fileno(), select.POLLOUT)
        self.opened += 1

    def step(self, stop):
        for fd, events in self.poller.poll(10):
            entry = self.sockets.get(fd)
            if entry and events & select.POLLOUT and not entry[1]:
                send_request(self, fd, entry, 0)
                entry[2][1] = time.monotonic()
        now = time.monotonic()
        for fd in list(self.sockets):
            sock, sent, progress = self.sockets[fd]
            allowed = int(self.rate * (now - progress[1])) - progress[0]
            if not sent or allowed <= 0:
                continue
            data = self.read_some(fd, sock, min(allowed, 1 << 16), stop)
            if data:
                progress[0] += len(data)


def paced_fetch(port, path, rate):
    """An honest client reading `path` at `rate` bytes a second: (status, body bytes read, whether the reply was
    whole, the error that ended it or None, seconds from the first body byte to its end)."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=CALL_TIMEOUT)
    try:
        sock.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = sock.recv(4096)
            if not chunk:
                return status_of(head), 0, False, "closed in the head", 0.0
            head += chunk
        head, _, body = head.partition(b"\r\n\r\n")
        read = len(body)
        began = time.monotonic()
        error = None
        while True:
            allowed = int(rate * (time.monotonic() - began)) - read
            if allowed <= 0:
                time.sleep(0.01)
                continue
            try:
                chunk = sock.recv(min(allowed, 1 << 16))
            except OSError as e:
                error = repr(e)
                break
            if not chunk:
                break
            read += len(chunk)
        length = next((int(line.split(b":")[1]) for line in head.split(b"\r\n")
                       if line.lower().startswith(b"content-length:")), None)
        return status_of(head), read, length == read, error, time.monotonic() - began
    finally:
        sock.close()


class RestReplyBudgetTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        raise_fd_limit(self, 4096)

    def start_with_block(self):
        """A node with -rest and a block whose JSON is about 3 MB: the node, its RPC client, the block's hash and its
        JSON reply's body."""
        node = self.add_node(["-rest"])
        node.start()
        node.wait_started()
        rpc = RPCClient(node.rpc_port, *read_cookie(node), timeout=300)
        self.addCleanup(rpc.close)
        wallet = MiniWallet(rpc)
        wallet.mine(101)
        coin = wallet.mature_coins(102)[0]
        tx = wallet.spend([coin], outputs=[(wallet.script, (coin.value - 200_000) // OUTPUTS)] * OUTPUTS)
        reply, _, _ = wallet.build_block([tx])
        self.assertIsNone(rpc.call("submitblock", reply["hex"]))
        whole = fetch_whole(node.rpc_port, f"/rest/block/{reply['hash']}.json")
        self.assertEqual(status_of(whole), 200, whole[:100])
        return node, rpc, reply["hash"], whole.partition(b"\r\n\r\n")[2]

    def run_attack(self, attackers, until_piped, work):
        """Starts the attackers, waits until they sent `until_piped` requests, runs work(), and stops them."""
        for attacker in attackers:
            attacker.start()
        try:
            deadline = time.monotonic() + 60
            while sum(a.piped for a in attackers) < until_piped and time.monotonic() < deadline:
                time.sleep(0.1)
            return work()
        finally:
            for attacker in attackers:
                attacker.stop()

    def test_readers_and_never_reading_floods(self):
        # (name, what the attackers ask, how, the honest client's part)
        cases = [
            ("shared readers", "json", ("paced", 12, 300_000), "paced"),
            ("unshared readers", "hex", ("paced", 120, 300_000), "paced"),
            ("never-read flood 60/s", "json", ("flood", 60, None), "fast"),
            ("never-read flood 200/s", "json", ("flood", 200, None), "fast"),
            ("never-read flood over 1,000 connections", "json", ("flood", 500, 1000), "memory"),
            ("never-read flood of 3,000 connections", "json", ("flood", 500, 3000), "memory"),
        ]
        for name, form, (kind, amount, most), honest in cases:
            with self.subTest(case=name):
                node, rpc, block, body = self.start_with_block()
                path = f"/rest/block/{block}.{form}"
                port = node.rpc_port
                if kind == "paced":
                    per = (amount + 3) // 4
                    attackers = [AttackProcess(PacedReaders(port, per, path, most)) for _ in range(4)]
                    until = amount
                else:
                    attackers = [AttackProcess(NeverReadingAsker(port, path, amount, most))]
                    until = most or amount
                sanitizer = built_with_sanitizer(node.process.pid)
                if honest == "paced":
                    self.run_attack(attackers, until, lambda: self.honest_paced_reader(node, rpc, path, form))
                elif honest == "fast":
                    self.run_attack(attackers, until, lambda: self.honest_fast_reader(node, path, body, sanitizer))
                else:
                    self.run_attack(attackers, until, lambda: self.bounded_memory(node, attackers, len(body),
                                                                                 sanitizer))
                # With the attackers gone, REST answers at once.
                self.assertEqual(rest_call(port, "/rest/chaininfo.json")[1], 200)
                node.stop()

    def honest_paced_reader(self, node, rpc, path, form):
        """An honest client reading at 150 KB/s beside the readers, chaininfo and JSON-RPC calls meanwhile."""
        time.sleep(3)
        calls = []
        done = threading.Event()

        def call_meanwhile():
            while not done.is_set():
                calls.append(rest_call(node.rpc_port, "/rest/chaininfo.json")[:2])
                calls.append((0, 200 if rpc.call("getblockcount") == 102 else "wrong count"))
                time.sleep(0.5)

        caller = threading.Thread(target=call_meanwhile)
        caller.start()
        fetches = []
        try:
            start = time.monotonic()
            # The JSON whole takes some 20 s at 150 KB/s; each hex reply about 4 s.
            while time.monotonic() < start + 20 or not fetches:
                fetches.append(paced_fetch(node.rpc_port, path, 150_000))
        finally:
            done.set()
            caller.join()
        print(f"{form} readers: honest fetches {[(s, n, w, e, round(t, 1)) for s, n, w, e, t in fetches]}; "
              f"{len(calls)} calls meanwhile, {[c for c in calls if c[1] != 200]} not answered 200")
        self.assertTrue(all(status == 200 for _, status in calls), calls)
        if form == "json":
            self.assertTrue(all(status == 200 and whole and error is None for status, _, whole, error, _ in fetches),
                            fetches)
        else:
            # A reply of its own is ranked with the others once it held its room for two seconds.
            for status, _, whole, error, since in fetches:
                if status == 200 and not whole:
                    self.assertGreaterEqual(since, 2.0, fetches)
            self.assertTrue(any(status == 200 for status, _, _, _, _ in fetches), fetches)

    def honest_fast_reader(self, node, path, body, sanitizer):
        """An honest client reading the block at full speed, 10 times: whole within 3 s in 9 of them."""
        time.sleep(3)
        within, share = (3.0, 9) if not sanitizer else (5.0, 8)
        tries = []
        for _ in range(10):
            seconds, status, got = rest_call(node.rpc_port, path)
            tries.append((round(seconds, 2), status, got == body))
            time.sleep(0.5)
        print(f"honest fast reader: {tries}")
        self.assertGreaterEqual(sum(1 for s, status, whole in tries if status == 200 and whole and s < within), share,
                                tries)

    def bounded_memory(self, node, attackers, reply_bytes, sanitizer):
        """The send queues, and the daemon's memory beyond what it held before, within the budget and one reply."""
        resident_before = rss_mb(node.process.pid)
        time.sleep(5)
        queued = []
        resident = []
        for _ in range(10):
            queued.append(send_queue_mb(node.rpc_port))
            resident.append(rss_mb(node.process.pid) - resident_before)
            time.sleep(0.5)
        bound_mb = BUDGET_MB + reply_bytes / 1e6
        bound_mib = 64 + reply_bytes / (1 << 20)
        print(f"never-read flood over {sum(a.opened for a in attackers)} connections "
              f"({sum(a.closed_by_server for a in attackers)} closed by the server): send queues "
              f"{max(queued):.1f} MB at most (bound {bound_mb:.1f}), resident memory {max(resident):.1f} MiB more at "
              f"most (bound {bound_mib:.1f})")
        self.assertLessEqual(max(queued), bound_mb)
        if not sanitizer:
            self.assertLessEqual(max(resident), bound_mib)


if __name__ == "__main__":
    main()
