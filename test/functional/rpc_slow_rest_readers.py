#!/usr/bin/env python3
# ctest COST: 100
"""REST clients that hold large replies without reading them get no more of the replies' budget than honest ones,
however often they ask again. The block asked for is a large one (/rest/block/<hash>.json, about 6.9 MB). Two
attacks, from processes of their own, each at the default -rpcmaxconnections and at 50:

- 30 slow readers, each with a 4 KiB receive buffer, reading 16 bytes of its reply every 5 s, and reopening at once
  when the server closes it or, as it reads, answered anything but 200. Together they would hold several times the
  64 MiB that unread REST replies may take.
- One process asking for the block 20 times a second on fresh connections and reading nothing.

Meanwhile honest REST calls (/rest/chaininfo.json on a fresh connection every 0.2 s) are answered 200, at least 90 %
within 2 s, the wait for a worker included: a reply small by its path is neither charged to the budget nor kept
waiting behind large builds. An honest reader of the block that reads at full speed gets it whole in at least 9 of 10
tries: the connections of replies whose clients take less than 500 B/s may be closed for it however young their replies
are, whatever they asked before. Against the never-reading process at cap 50 no honest REST call is refused for the budget. Ten honest
fast readers of the block at once each get it whole, at once or on one retry 1 s after a 503.

A server that charges every REST request, and spares replies younger than two seconds whoever holds them, answers
most of the honest calls 503 under either attack, the honest reader of the block too.

The goals hold for the release build; the sanitizer build, several times slower to build each reply, on a loaded
machine gets a margin: 80 % within 5 s, and the block whole in 7 of 10 tries."""

import os
import select
import socket
import threading
import time

from framework.rpc import RPCClient, read_cookie
from framework.test_framework import OrrindelTestCase, main
from framework.util import built_with_sanitizer, raise_fd_limit
from framework.wallet import MiniWallet
from rpc_idle_and_unread_clients import BUSY_BODY, fetch_whole
from rpc_uncredentialed_pipelines import AttackProcess

READERS = 30
PROCESSES = 3
RECEIVE_BUFFER = 4096
READ_BYTES = 16
READ_EVERY = 5.0
ASKS_PER_SECOND = 20
# Outputs of the block's one large transaction: its JSON is about 6.9 MB, and what the system's buffers do not take
# of 30 such replies is several times the budget.
OUTPUTS = 18500
HONEST_SECONDS = float(os.environ.get("RPC_SLOW_REST_SECONDS", "20"))
HONEST_EVERY = 0.2
FAST_TRIES = 10
WITHIN = 2.0
SHARE_WITHIN = 0.9
FAST_WHOLE = 9
SANITIZER_WITHIN = 5.0
SANITIZER_SHARE = 0.8
SANITIZER_FAST_WHOLE = 7
CALL_TIMEOUT = 60.0
AT_ONCE = 10
RETRY_AFTER = 1.0


def status_of(reply):
    """The status of a reply's first bytes; None when there are none."""
    return int(reply.split(b" ")[1]) if reply.startswith(b"HTTP/1.1 ") else None


def connect_nonblocking(port, receive_buffer=None):
    """A socket connecting to the node's port without waiting: one that stops accepting holds it in its backlog."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if receive_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.setblocking(False)
    sock.connect_ex(("127.0.0.1", port))
    return sock


def send_request(asker, fd, entry, then_watch):
    """Sends `asker`'s request on the connection of `fd` that became writable (`entry`: [socket, sent, ...]), marks
    it sent and counts it, and watches it for `then_watch` from then on."""
    try:
        entry[0].send(asker.request)
    except OSError:
        pass
    entry[1] = True
    asker.poller.modify(fd, then_watch)
    asker.piped += 1


class SlowRestReader:
    """Keeps `count` connections that each ask for `path` and read READ_BYTES of the reply every READ_EVERY
    seconds; one the server closes is reopened at once, and so is one whose reply, as far as it was read, is not a
    200. Run by AttackProcess."""

    def __init__(self, port, count, path):
        self.port = port
        self.count = count
        self.request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
        self.requests_by_kind = [self.request]
        self.poller = select.poll()
        self.sockets = {}  # fd -> [socket, sent, what was read of the status line]
        self.next_read = time.monotonic() + READ_EVERY
        self.opened = 0
        self.piped = 0
        self.closed_by_server = 0

    def open_one(self, _kind=None):
        sock = connect_nonblocking(self.port, RECEIVE_BUFFER)
        self.sockets[sock.fileno()] = [sock, False, b""]
        self.poller.register(sock.fileno(), select.POLLOUT | select.POLLRDHUP)
        self.opened += 1

    def reopen(self, fd, stop):
        sock = self.sockets.pop(fd)[0]
        self.poller.unregister(fd)
        sock.close()
        if not stop.is_set():
            self.open_one()

    def read_some(self, fd, sock, most, stop):
        """Up to `most` bytes of the reply on `fd` without waiting: b"" when none wait, None when the server closed
        the connection (which is then reopened)."""
        try:
            data = sock.recv(most, socket.MSG_DONTWAIT)
        except BlockingIOError:
            return b""
        except OSError:
            data = b""
        if not data:
            self.closed_by_server += 1
            self.reopen(fd, stop)
            return None
        return data

    def step(self, stop):
        for fd, events in self.poller.poll(50):
            if fd not in self.sockets:
                continue
            entry = self.sockets[fd]
            if events & (select.POLLRDHUP | select.POLLHUP | select.POLLERR):
                self.closed_by_server += 1
                self.reopen(fd, stop)
            elif events & select.POLLOUT and not entry[1]:
                send_request(self, fd, entry, select.POLLRDHUP)
        if time.monotonic() < self.next_read:
            return
        self.next_read = time.monotonic() + READ_EVERY
        for fd in list(self.sockets):
            sock, sent, head = self.sockets[fd]
            if not sent:
                continue
            data = self.read_some(fd, sock, READ_BYTES, stop)
            if not data:
                continue
            if len(head) < 12:
                head = self.sockets[fd][2] = head + data
                if len(head) >= 12 and status_of(head) != 200:
                    self.reopen(fd, stop)

    def close(self):
        for sock, _, _ in self.sockets.values():
            sock.close()
        self.sockets = {}


class NeverReadingAsker:
    """Asks for `path` `rate` times a second, each time on a fresh connection, and reads nothing, opening at most
    `most` connections in all (None: no bound); a connection the server closes is closed. Run by AttackProcess."""

    def __init__(self, port, path, rate=ASKS_PER_SECOND, most=None):
        self.port = port
        self.count = 0
        self.rate = rate
        self.most = most
        self.request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
        self.requests_by_kind = [self.request]
        self.poller = select.poll()
        self.sockets = {}  # fd -> [socket, sent]
        self.next_ask = time.monotonic()
        self.opened = 0
        self.piped = 0
        self.closed_by_server = 0

    def open_one(self, _kind=None):
        sock = connect_nonblocking(self.port)
        self.sockets[sock.fileno()] = [sock, False]
        self.poller.register(sock.fileno(), select.POLLOUT | select.POLLRDHUP)
        self.opened += 1

    def step(self, stop):
        now = time.monotonic()
        while now >= self.next_ask and (self.most is None or self.opened < self.most):
            self.next_ask = max(self.next_ask + 1 / self.rate, now - 1)
            self.open_one()
        for fd, events in self.poller.poll(10):
            if fd not in self.sockets:
                continue
            sock, sent = self.sockets[fd]
            if events & (select.POLLRDHUP | select.POLLHUP | select.POLLERR):
                self.closed_by_server += 1
                self.poller.unregister(fd)
                del self.sockets[fd]
                sock.close()
            elif events & select.POLLOUT and not sent:
                send_request(self, fd, self.sockets[fd], select.POLLRDHUP)

    def close(self):
        for sock, _ in self.sockets.values():
            sock.close()
        self.sockets = {}


def rest_call(port, path):
    """(seconds, status or the error, body) of one REST call on a fresh connection, read whole."""
    start = time.monotonic()
    try:
        sock = socket.create_connection(("127.0.0.1", port), timeout=CALL_TIMEOUT)
        try:
            sock.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
            chunks = []
            while chunk := sock.recv(1 << 20):
                chunks.append(chunk)
        finally:
            sock.close()
        whole = b"".join(chunks)
        return time.monotonic() - start, status_of(whole) or "no reply", whole.partition(b"\r\n\r\n")[2]
    except OSError as e:
        return time.monotonic() - start, repr(e), b""


def cpu_seconds(pid):
    """The user and system time the process has used."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class RPCSlowRestReadersTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        raise_fd_limit(self, 4096)

    def large_block(self, node):
        """Mines a block whose REST JSON is about 6.9 MB: one transaction paying OUTPUTS outputs. Its path and its
        reply, read whole."""
        rpc = RPCClient(node.rpc_port, *read_cookie(node), timeout=300)
        self.addCleanup(rpc.close)
        wallet = MiniWallet(rpc)
        wallet.mine(101)
        coin = wallet.mature_coins(102)[0]
        value = (coin.value - 200_000) // OUTPUTS
        tx = wallet.spend([coin], outputs=[(wallet.script, value)] * OUTPUTS)
        # Submitted as built: the wallet's record of so many outputs of its own is not needed.
        reply, _, _ = wallet.build_block([tx])
        self.assertIsNone(rpc.call("submitblock", reply["hex"]))
        path = f"/rest/block/{reply['hash']}.json"
        whole = fetch_whole(node.rpc_port, path)
        self.assertEqual(status_of(whole), 200, whole[:100])
        return path, whole

    def start_rest_node(self, cap):
        node = self.add_node(["-rest"] + ([f"-rpcmaxconnections={cap}"] if cap else []))
        node.start()
        node.wait_started()
        return node

    def test_rest_replies_against_clients_that_ask_again(self):
        for attack in ("slow readers", "never-reading asker"):
            for cap in (None, 50):
                with self.subTest(attack=attack, cap=cap or "default"):
                    node = self.start_rest_node(cap)
                    self.honest_calls_under(node, attack, cap)
                    node.stop()

    def honest_calls_under(self, node, attack, cap):
        path, whole = self.large_block(node)
        sanitizer = built_with_sanitizer(node.process.pid)
        if attack == "slow readers":
            attackers = [AttackProcess(SlowRestReader(node.rpc_port, READERS // PROCESSES, path))
                         for _ in range(PROCESSES)]
        else:
            attackers = [AttackProcess(NeverReadingAsker(node.rpc_port, path))]
        calls = []
        fast_reads = []
        threads = []

        def call():
            calls.append(rest_call(node.rpc_port, "/rest/chaininfo.json"))

        def read_block():
            fast_reads.append(rest_call(node.rpc_port, path))

        for attacker in attackers:
            attacker.start()
        try:
            # The attackers hold their replies, the whole budget, before the honest calls begin.
            deadline = time.monotonic() + 60
            while sum(a.piped for a in attackers) < READERS and time.monotonic() < deadline:
                time.sleep(0.1)
            time.sleep(READ_EVERY)
            cpu_before = cpu_seconds(node.process.pid)
            start = time.monotonic()
            turn = 0
            fast_every = int(HONEST_SECONDS / HONEST_EVERY / FAST_TRIES)
            while time.monotonic() < start + HONEST_SECONDS:
                fast = turn % fast_every == fast_every // 2
                threads.append(threading.Thread(target=read_block if fast else call))
                threads[-1].start()
                turn += 1
                time.sleep(HONEST_EVERY)
            for thread in threads:
                thread.join()
            cores = (cpu_seconds(node.process.pid) - cpu_before) / (time.monotonic() - start)
        finally:
            for attacker in attackers:
                attacker.stop()
        within = WITHIN if not sanitizer else SANITIZER_WITHIN
        share = SHARE_WITHIN if not sanitizer else SANITIZER_SHARE
        fast_whole = FAST_WHOLE if not sanitizer else SANITIZER_FAST_WHOLE
        answered = sum(1 for seconds, status, _ in calls if status == 200 and seconds < within)
        refused = sum(1 for _, status, body in calls + fast_reads if status == 503 and body == BUSY_BODY)
        whole_reads = sum(1 for _, status, body in fast_reads if status == 200 and body == whole.partition(b"\r\n\r\n")[2])
        slowest = max(seconds for seconds, _, _ in calls)
        print(f"{attack}, cap {cap or 'default'} ({'sanitizer' if sanitizer else 'release'} build), a "
              f"{len(whole) / 1e6:.2f} MB block: {sum(a.opened for a in attackers)} connections opened, "
              f"{sum(a.closed_by_server for a in attackers)} closed by the server; daemon CPU {cores:.2f} cores; "
              f"honest REST calls: {len(calls)}, {answered} answered within {within} s, {refused} refused for the "
              f"budget (fast readers' included), slowest {slowest:.2f} s; fast readers of the block: {whole_reads} of "
              f"{len(fast_reads)} whole {[(round(s, 2), status) for s, status, _ in fast_reads]}")
        self.assertGreaterEqual(answered, share * len(calls))
        self.assertGreaterEqual(len(fast_reads), FAST_TRIES)
        self.assertGreaterEqual(whole_reads, fast_whole * len(fast_reads) / FAST_TRIES)
        if attack == "never-reading asker" and cap == 50:
            self.assertEqual(refused, 0)
        # With the attackers gone, REST answers at once.
        self.assertEqual(rest_call(node.rpc_port, "/rest/chaininfo.json")[1], 200)

    def test_ten_fast_readers_of_one_block_at_once(self):
        node = self.start_rest_node(None)
        path, whole = self.large_block(node)
        results = [None] * AT_ONCE

        def read(i):
            first = rest_call(node.rpc_port, path)
            if first[1] != 503:
                results[i] = (first[1], first[2], False)
                return
            self.assertEqual(first[2], BUSY_BODY)
            time.sleep(RETRY_AFTER)
            second = rest_call(node.rpc_port, path)
            results[i] = (second[1], second[2], True)

        threads = [threading.Thread(target=read, args=(i,)) for i in range(AT_ONCE)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        print(f"{AT_ONCE} fast readers of a {len(whole) / 1e6:.2f} MB block at once: "
              f"{[(status, 'retried' if retried else 'at once') for status, _, retried in results]}")
        body = whole.partition(b"\r\n\r\n")[2]
        self.assertEqual([(status, got == body) for status, got, _ in results], [(200, True)] * AT_ONCE)


if __name__ == "__main__":
    main()
