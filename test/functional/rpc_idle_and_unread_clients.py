#!/usr/bin/env python3
# ctest COST: 110
"""Clients that hold connections without using them, against the RPC and REST port: 1,100 connections that connect
and say nothing, or ask once on keep-alive and then say nothing, lock no honest user out at -rpcmaxconnections; REST
clients that ask for large replies, pipelined, and never read them hold no more than a bounded share of the daemon's
memory, are answered 503 once that share is spent (or closed for another's request once they held a reply a while),
and are still closed once they took none of a reply for ten server timeouts (the tests' switch leaves out the five
minutes at least that the server waits otherwise). So do 900 such clients whose receive
windows are 1 KiB, each second's resident memory and the kernel's send queues sampled, the unread reply bytes as the
refusals log them; meanwhile an honest REST request (of a path whose replies are charged) is served or refused each
second, never held behind theirs.

RPC_HOSTILE_FULL=1 runs the first REST case at the size of the report (900 connections instead of 300)."""

import os
import re
import selectors
import socket
import time

from framework.rpc import RPCClient, RPCError, read_cookie
from framework.test_framework import OrrindelTestCase, main
from framework.util import Repeating, built_with_sanitizer, raise_fd_limit, rss_mb
from framework.wallet import MiniWallet

HONEST_LIMIT = 2.0
# An honest call that gets no answer in this time counts as unanswered.
HONEST_TIMEOUT = 10
# On a loaded machine the scheduler now and then holds the daemon's loop or the caller for seconds, so one honest call
# in ten may take longer than HONEST_LIMIT; a server whose honest calls wait for the unread replies (a worker or the
# loop held by them) slows most of them, and one that leaves them unanswered fails them all.
HONEST_SHARE = 0.9
FULL = os.environ.get("RPC_HOSTILE_FULL", "") == "1"
IDLE_CONNECTIONS = 1100
REST_CONNECTIONS = 900 if FULL else 300
HEADERS = 2000
SERVER_TIMEOUT = 3
# A reply whose client takes none of it is closed after this many server timeouts.
UNTAKEN_TIMEOUTS = 10
BUSY_BODY = b"Too many unread replies; retry later"
BOUND_MB = 64
SMALL_WINDOW_CONNECTIONS = 900
# What the sanitizer build adds to a reply's memory, and keeps of what was freed, beyond the release build's.
SANITIZER_EXTRA_MB = 100


def fetch_whole(port, path, timeout=30):
    """One REST reply read whole, as an honest client does."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
        whole = b""
        while chunk := sock.recv(1 << 20):
            whole += chunk
    return whole


def send_queue_mb(port):
    """The bytes the kernel holds in the send queues of the server's side of connections to port, in MB. The system
    lists the sockets a piece at a time, and where sockets come and go meanwhile it lists some twice: each connection
    counts once."""
    queues = {}
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == port:
                queues[fields[1], fields[2]] = int(fields[4].split(":")[0], 16)
    return sum(queues.values()) / 1e6


def unread_clients(port, count, window, request, sockets):
    """Opens count connections whose receive buffer is window bytes, each sending the request three times,
    pipelined, and never reading; appends them to sockets."""
    for _ in range(count):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, window)
        sock.settimeout(30)
        sock.connect(("127.0.0.1", port))
        sock.sendall(request * 3)
        sockets.append(sock)


def daemon_sockets(pid):
    """The number of sockets the process holds open."""
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:"):
                count += 1
        except OSError:
            pass
    return count


class ReplyStream:
    """The replies read from one connection: their statuses, and the bodies of the small ones."""

    def __init__(self):
        self.head = b""
        self.skip = 0
        self.body = None
        self.replies = []  # (status, body or None when large)

    def feed(self, data):
        while data:
            if self.skip:
                taken = data[:self.skip]
                if self.body is not None:
                    self.body += taken
                self.skip -= len(taken)
                data = data[len(taken):]
                if not self.skip:
                    self.replies[-1] = (self.replies[-1][0], self.body)
                continue
            self.head += data
            data = b""
            end = self.head.find(b"\r\n\r\n")
            if end < 0:
                return
            head, data = self.head[:end], self.head[end + 4:]
            self.head = b""
            status = int(head.split(b" ")[1])
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            self.body = b"" if length < 4096 else None
            self.replies.append((status, self.body))
            self.skip = length
            if not length:
                self.replies[-1] = (status, b"")


def drain_until_closed(sockets, deadline):
    """Reads every socket until the server closes it or the deadline passes: its replies, and whether it closed."""
    streams = {sock: ReplyStream() for sock in sockets}
    closed = set()
    selector = selectors.DefaultSelector()
    for sock in sockets:
        sock.setblocking(False)
        selector.register(sock, selectors.EVENT_READ)
    try:
        while len(closed) < len(sockets) and time.monotonic() < deadline:
            for key, _ in selector.select(timeout=max(deadline - time.monotonic(), 0)):
                sock = key.fileobj
                try:
                    data = sock.recv(1 << 20)
                except BlockingIOError:
                    continue
                except ConnectionResetError:
                    data = b""
                if data:
                    streams[sock].feed(data)
                    continue
                selector.unregister(sock)
                closed.add(sock)
    finally:
        selector.close()
    return [(streams[sock].replies, sock in closed) for sock in sockets]


class RPCIdleAndUnreadClientsTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        # Over two thousand sockets at once, here and in the daemon, which inherits the limit.
        raise_fd_limit(self, 8192)

    def honest_call(self, node, expected_height, timeout=HONEST_TIMEOUT):
        """Seconds one call on a fresh connection takes (the timeout when it gets no answer in time)."""
        start = time.monotonic()
        client = RPCClient(node.rpc_port, *read_cookie(node), timeout=timeout)
        try:
            self.assertEqual(client.call("getblockcount"), expected_height)
        except (socket.timeout, TimeoutError, ConnectionError, RPCError) as e:
            print(f"honest call failed after {time.monotonic() - start:.2f} s: {e!r}")
            return float(timeout)
        finally:
            client.close()
        return time.monotonic() - start

    def assert_honest_calls_served(self, latencies):
        """Every honest call answered, nearly all within HONEST_LIMIT (see HONEST_SHARE)."""
        self.assertLess(max(latencies), HONEST_TIMEOUT, "an honest call went unanswered")
        within = sum(1 for seconds in latencies if seconds < HONEST_LIMIT)
        self.assertGreaterEqual(within, HONEST_SHARE * len(latencies),
                                f"honest calls within {HONEST_LIMIT} s: {within} of {len(latencies)}")

    def test_idle_connections_lock_no_one_out(self):
        node = self.add_node(["-rest"])
        node.start()
        node.wait_started()
        self.honest_call(node, 0)
        pid = node.process.pid
        before = rss_mb(pid)
        request = b"GET /rest/chaininfo.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        attackers = []

        def connect(keep_alive_request):
            sock = socket.create_connection(("127.0.0.1", node.rpc_port), timeout=10)
            if keep_alive_request:
                sock.sendall(request)
            sock.setblocking(False)
            attackers.append(sock)

        def reconnect_closed():
            """Replaces every attacker connection the server closed, as an attacker would."""
            closed = []
            for sock in attackers:
                try:
                    while sock.recv(65536):
                        pass
                    closed.append(sock)
                except BlockingIOError:
                    pass
                except OSError:
                    closed.append(sock)
            for sock in closed:
                attackers.remove(sock)
                sock.close()
                connect(False)
            return len(closed)

        latencies = []
        replaced = 0
        try:
            # Half say nothing at all; half ask once on a kept-alive connection and then say nothing.
            for i in range(IDLE_CONNECTIONS):
                connect(i % 2 == 1)
            time.sleep(1)
            replaced += reconnect_closed()
            for _ in range(9):
                latencies.append(self.honest_call(node, 0))
                replaced += reconnect_closed()
            peak = rss_mb(pid)
            open_count = len(attackers)
        finally:
            for sock in attackers:
                sock.close()
        print(f"{IDLE_CONNECTIONS} idle connections held open ({replaced} replaced after the server closed them); "
              f"honest calls: {', '.join(f'{t:.3f}' for t in latencies)} s; resident memory {before:.1f} -> "
              f"{peak:.1f} MB")
        self.assertEqual(open_count, IDLE_CONNECTIONS)
        self.assertLess(max(latencies), HONEST_LIMIT)
        self.assertIn("closing a connection without an authenticated request in progress", node.read_debug_log())
        self.assertLess(self.honest_call(node, 0), HONEST_LIMIT)

    def start_rest_node(self):
        """A node serving REST with a chain of HEADERS blocks: the node, its RPC client and the path of a large
        reply, read once whole as an honest REST client does."""
        node = self.add_node(["-rest", f"-rpcservertimeout={SERVER_TIMEOUT}", "-test=untaken_by_timeouts"])
        # The sanitizer build would keep freed replies in its quarantine, which resident memory then shows; the
        # release build ignores the setting. The release build's allocator keeps what each thread freed in that
        # thread's arena, and a thread that finds its arena locked opens another: on a loaded machine, where a thread
        # is often held from its core while it holds one, every worker ends with an arena of its own, and 900
        # small-window clients grew the daemon by up to 260 MB, against 110 to 140 MB with two arenas, which the
        # sanitizer build ignores.
        asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS", ""), "quarantine_size_mb=0",
                                      "thread_local_quarantine_size_kb=0"]))
        node.start(env={"ASAN_OPTIONS": asan, "MALLOC_ARENA_MAX": "2"})
        node.wait_started()
        rpc = RPCClient(node.rpc_port, *read_cookie(node), timeout=120)
        self.addCleanup(rpc.close)
        address = MiniWallet(rpc).address
        for _ in range(HEADERS // 500):
            rpc.call("generatetoaddress", 500, address)
        genesis = rpc.call("getblockhash", 0)
        path = f"/rest/headers/{HEADERS}/{genesis}.json"
        whole = fetch_whole(node.rpc_port, path)
        self.assertTrue(whole.startswith(b"HTTP/1.1 200"), whole[:100])
        return node, rpc, path, len(whole)

    def test_unread_rest_replies_are_bounded(self):
        node, rpc, path, reply_size = self.start_rest_node()
        pid = node.process.pid
        before = rss_mb(pid)

        request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
        sockets = []
        latencies = []
        peak = before
        idle_sockets = daemon_sockets(pid)
        try:
            start = time.monotonic()
            unread_clients(node.rpc_port, REST_CONNECTIONS, 4096, request, sockets)
            # The memory, and honest calls, until the server has closed every connection it could not write to:
            # nothing is read until then.
            while (daemon_sockets(pid) > idle_sockets and
                   time.monotonic() < start + (2 * UNTAKEN_TIMEOUTS + 4) * SERVER_TIMEOUT + 10):
                peak = max(peak, rss_mb(pid))
                latencies.append(self.honest_call(node, HEADERS))
                peak = max(peak, rss_mb(pid))
                time.sleep(0.2)
            all_closed_after = time.monotonic() - start
            # What is read now is what the system had taken of the replies before the server closed.
            received = drain_until_closed(sockets, time.monotonic() + 20)
        finally:
            for sock in sockets:
                sock.close()
        time.sleep(1)
        after = rss_mb(pid)
        statuses = [status for replies, _ in received for status, _ in replies]
        busy = [body for replies, _ in received for status, body in replies if status == 503]
        print(f"{REST_CONNECTIONS} connections x 3 pipelined {reply_size / 1e6:.2f} MB REST replies, never read: "
              f"resident memory {before:.1f} MB before, {peak:.1f} MB peak, {after:.1f} MB after; replies received "
              f"{statuses.count(200)} x 200, {len(busy)} x 503; every connection closed by the server after "
              f"{all_closed_after:.1f} s; honest calls: {len(latencies)}, slowest {max(latencies):.3f} s, "
              f"mean {sum(latencies) / len(latencies):.3f} s")
        self.assertLess(peak - before, 200)
        self.assert_honest_calls_served(latencies)
        self.assertEqual([closed for _, closed in received], [True] * REST_CONNECTIONS)
        # The untaken time counts from the last bytes the kernel took of a reply, and the kernel takes them until
        # the client's window and the send queue are full, which on a loaded machine comes late (a system short of
        # socket memory takes a little more now and then); and a reply pipelined behind a refused one begins once
        # that one left: closed well within twice the untaken time.
        self.assertLess(all_closed_after, 2 * UNTAKEN_TIMEOUTS * SERVER_TIMEOUT + 10)
        # How many are refused depends on how fast replies are built (the sanitizer build may never reach the bound);
        # a refusal is always this one, never a full work queue.
        self.assertLessEqual(set(busy), {BUSY_BODY})
        # Once the unread replies are gone, a REST request is served again.
        self.assertEqual(rpc.call("getblockcount"), HEADERS)
        whole = fetch_whole(node.rpc_port, path)
        self.assertTrue(whole.startswith(b"HTTP/1.1 200"), whole[:100])

    def test_small_window_rest_clients_hold_at_most_the_bound(self):
        node, rpc, path, reply_size = self.start_rest_node()
        pid = node.process.pid
        sanitizer = built_with_sanitizer(pid)
        before = rss_mb(pid)
        request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
        rejection = re.compile(rb"Request rejected because (\d+) bytes of replies wait")
        sockets = []
        samples = []  # (second, resident MB, kernel send queues MB)
        rest_latencies = []
        latencies = []
        idle_sockets = daemon_sockets(pid)
        log_offset = node.debug_log_size()
        # A small reply, but of a path whose replies are charged to the budget: its request waits its turn to be built
        # behind those the budget admitted.
        charged = path.replace(f"/{HEADERS}/", "/1/")
        start = time.monotonic()

        def sample():
            samples.append((time.monotonic() - start, rss_mb(pid), send_queue_mb(node.rpc_port)))

        def rest_call():
            """An honest REST request of a charged path: served (with the room of a reply whose client takes none of
            it), or refused while the bound is spent; the seconds to its answer (HONEST_TIMEOUT: none in time)."""
            sent = time.monotonic()
            try:
                whole = fetch_whole(node.rpc_port, charged, HONEST_TIMEOUT)
            except TimeoutError as e:
                print(f"an honest REST request sent at {sent - start:.1f} s got no reply: {e!r}")
                rest_latencies.append(float(HONEST_TIMEOUT))
                return
            served = whole.startswith(b"HTTP/1.1 200")
            if not served and not (whole.startswith(b"HTTP/1.1 503") and whole.endswith(BUSY_BODY)):
                raise AssertionError(f"an honest REST request sent at {sent - start:.1f} s: {whole[:100]!r}")
            rest_latencies.append(time.monotonic() - sent)

        # Each second: the memory and the kernel's send queues, an honest REST request and an honest JSON-RPC call,
        # each on its own so that one waiting holds up none of the others.
        with Repeating(sample, 1) as sampling, Repeating(rest_call, 1) as rest_calling, \
                Repeating(lambda: latencies.append(self.honest_call(node, HEADERS)), 1) as calling:
            try:
                unread_clients(node.rpc_port, SMALL_WINDOW_CONNECTIONS, 1024, request, sockets)
                # Nothing is read until the server closed every connection it could not write to.
                while (daemon_sockets(pid) > idle_sockets + 1 and
                       time.monotonic() < start + (2 * UNTAKEN_TIMEOUTS + 4) * SERVER_TIMEOUT + 10):
                    time.sleep(0.2)
            except BaseException:
                for sock in sockets:
                    sock.close()
                raise
        try:
            received = drain_until_closed(sockets, time.monotonic() + 20)
        finally:
            for sock in sockets:
                sock.close()
        for second, resident, queued in samples:
            print(f"  {second:5.1f} s: resident {resident:7.1f} MB, kernel send queues {queued:.1f} MB")
        # What the budget held, as every refusal on arrival logged it.
        with open(node.debug_log_path, "rb") as f:
            f.seek(log_offset)
            unread_figures = [int(figure) / 1e6 for figure in rejection.findall(f.read())]
        print(f"  refusals logged: {len(unread_figures)}, unread replies at most "
              f"{max(unread_figures, default=0):.1f} MB")
        peak = max(resident for _, resident, _ in samples)
        statuses = [status for replies, _ in received for status, _ in replies]
        print(f"{SMALL_WINDOW_CONNECTIONS} connections with 1 KiB receive windows x 3 pipelined "
              f"{reply_size / 1e6:.2f} MB REST replies, never read ({'sanitizer' if sanitizer else 'release'} "
              f"build): resident {before:.1f} MB before, {peak:.1f} MB peak; replies received "
              f"{statuses.count(200)} x 200, {statuses.count(503)} x 503; honest REST requests: "
              f"{len(rest_latencies)}, slowest {max(rest_latencies, default=0):.3f} s; honest calls: "
              f"{len(latencies)}, slowest {max(latencies, default=0):.3f} s")
        # Every sample and honest request was made and answered: a sampler that stopped would judge nothing.
        self.assertEqual("; ".join(sampling.errors + rest_calling.errors + calling.errors), "")
        # The requests beyond the bound were refused, and the unread replies held to it plus one reply; the daemon's
        # growth is that and the connections' and builds' own, within 200 MB (more for the sanitizer build's own
        # bookkeeping of each allocation).
        self.assertTrue(unread_figures, "no request was refused for the unread replies")
        self.assertLessEqual(max(unread_figures), BOUND_MB * 1.048576 + reply_size / 1e6)
        self.assertLess(peak - before, 200 + (SANITIZER_EXTRA_MB if sanitizer else 0))
        # An honest REST request waits behind no more than the budget admitted: a server that admits the whole burst
        # while nothing of it is built yet holds it behind hundreds of large builds, for tens of seconds.
        self.assert_honest_calls_served(rest_latencies)
        self.assert_honest_calls_served(latencies)
        self.assertEqual([closed for _, closed in received], [True] * SMALL_WINDOW_CONNECTIONS)
        # With the clients gone, REST answers again.
        whole = fetch_whole(node.rpc_port, path)
        self.assertTrue(whole.startswith(b"HTTP/1.1 200"), whole[:100])
        self.assertEqual(rpc.call("getblockcount"), HEADERS)


if __name__ == "__main__":
    main()