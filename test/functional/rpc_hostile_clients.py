#!/usr/bin/env python3
"""Clients without credentials against the RPC port: many clients looping on a wrong password lock no honest user
out and fill no log; bodies announced without credentials are refused unread, so they cost the daemon no memory;
connections that trickle a request byte by byte are closed once -rpcservertimeout has passed since their first
byte."""

import os
import selectors
import socket
import threading
import time

from framework.rpc import RPCClient, basic_auth, read_cookie
from framework.test_framework import OrrindelTestCase, main
from framework.util import raise_fd_limit, rss_mb, wait_until

SERVER_TIMEOUT = 3
HONEST_LIMIT = 2.0
# Seconds the wrong-password clients run; a few show the behaviour in CI, a longer run can be asked for.
ATTACK_SECONDS = float(os.environ.get("RPC_HOSTILE_ATTACK_SECONDS", "5"))
WRONG_AUTH = basic_auth("__cookie__", "wrong")


def post_head(auth, length):
    auth_line = f"Authorization: {auth}\r\n" if auth else ""
    return (f"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n{auth_line}Content-Type: application/json\r\n"
            f"Content-Length: {length}\r\n\r\n").encode()


def read_status(sock, timeout):
    """The status of the reply on sock, read until the server closes; None when it does not within the timeout."""
    sock.settimeout(timeout)
    reply = b""
    try:
        while True:
            data = sock.recv(4096)
            if not data:
                break
            reply += data
    except (socket.timeout, ConnectionResetError):
        pass
    if not reply.startswith(b"HTTP/1.1 "):
        return None
    return int(reply.split(b" ")[1]), reply


class RPCHostileClientsTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        # Hundreds of sockets at once, here and in the daemon, which inherits the limit.
        raise_fd_limit(self, 4096)

    def honest_call(self, node):
        """Seconds one call on a fresh connection takes; it must succeed."""
        start = time.monotonic()
        client = RPCClient(node.rpc_port, *read_cookie(node), timeout=30)
        try:
            self.assertEqual(client.call("getblockcount"), 0)
        finally:
            client.close()
        return time.monotonic() - start

    def test_hostile_clients(self):
        node = self.add_node([f"-rpcservertimeout={SERVER_TIMEOUT}"])
        node.start()
        node.wait_started()
        self.honest_call(node)
        self.wrong_passwords_lock_no_one_out(node)
        self.announced_bodies_are_refused_unread(node)
        self.trickling_connections_are_closed(node)

    def wrong_passwords_lock_no_one_out(self, node):
        sources = [f"127.0.0.{i}" for i in range(1, 5)]
        stop = threading.Event()
        refused = []
        failures = []
        body = b'{"method":"getblockcount"}'

        def attack(source):
            count = 0
            while not stop.is_set():
                try:
                    with socket.create_connection(("127.0.0.1", node.rpc_port), timeout=30,
                                                  source_address=(source, 0)) as sock:
                        sock.sendall(post_head(WRONG_AUTH, len(body)) + body)
                        status = read_status(sock, 30)
                except OSError as e:
                    failures.append(repr(e))
                    continue
                if status is None or status[0] != 401:
                    failures.append(repr(status))
                count += 1
            refused.append(count)

        threads = [threading.Thread(target=attack, args=(sources[i % len(sources)],)) for i in range(200)]
        for thread in threads:
            thread.start()
        latencies = []
        try:
            end = time.monotonic() + ATTACK_SECONDS
            while time.monotonic() < end:
                latencies.append(self.honest_call(node))
                time.sleep(0.2)
        finally:
            stop.set()
            for thread in threads:
                thread.join()
        print(f"wrong-password attempts refused: {sum(refused)}; honest calls: {len(latencies)}, "
              f"slowest {max(latencies):.3f} s, mean {sum(latencies) / len(latencies):.3f} s")
        self.assertEqual(failures, [])
        # Each refusal costs its client the 250 ms pause: the clients kept at it, at least two attempts a second each.
        self.assertGreater(sum(refused), len(threads) * ATTACK_SECONDS / 2)
        self.assertLess(max(latencies), HONEST_LIMIT)
        log = node.read_debug_log()
        for source in sources:
            self.assertEqual(log.count(f"ThreadRPCServer incorrect password attempt from {source}:"), 1, source)

    def announced_bodies_are_refused_unread(self, node):
        pid = node.process.pid
        before = rss_mb(pid)
        body = b" " * (8_000_000 - 1)
        sockets = []
        try:
            for i in range(250):
                sock = socket.create_connection(("127.0.0.1", node.rpc_port), timeout=30)
                sockets.append(sock)
                # Half without credentials, half with wrong ones; all but the last byte of the body, as far as the
                # connection takes it without blocking, and then nothing more.
                sock.sendall(post_head(None if i % 2 else WRONG_AUTH, 8_000_000))
                sock.setblocking(False)
                try:
                    sock.send(body)
                except BlockingIOError:
                    pass
            latency = self.honest_call(node)
            grown = rss_mb(pid) - before
            statuses = [read_status(sock, 10) for sock in sockets]
            grown = max(grown, rss_mb(pid) - before)
        finally:
            for sock in sockets:
                sock.close()
        print(f"250 stalled 8 MB bodies: resident memory grew by {grown:.1f} MB; honest call {latency:.3f} s")
        self.assertEqual([s and s[0] for s in statuses], [401] * 250)
        for status in statuses:
            self.assertIn(b'\r\nWWW-Authenticate: Basic realm="jsonrpc"\r\n', status[1])
        self.assertLess(grown, 100)
        self.assertLess(latency, HONEST_LIMIT)

    def trickling_connections_are_closed(self, node):
        head = post_head(WRONG_AUTH, 2)
        selector = selectors.DefaultSelector()
        opened = {}
        closed = {}
        sockets = []
        try:
            for _ in range(500):
                sock = socket.create_connection(("127.0.0.1", node.rpc_port), timeout=30)
                sock.setblocking(False)
                sockets.append(sock)
                selector.register(sock, selectors.EVENT_READ)
            sent = 0
            latency = None
            deadline = time.monotonic() + SERVER_TIMEOUT + 10
            while len(closed) < len(sockets) and time.monotonic() < deadline:
                # One more byte of the head on every open connection, once a second.
                for sock in sockets:
                    if sock in closed:
                        continue
                    opened.setdefault(sock, time.monotonic())
                    try:
                        sock.send(head[sent:sent + 1])
                    except OSError:
                        pass
                sent += 1
                if latency is None and sent == 2:
                    latency = self.honest_call(node)
                tick = time.monotonic() + 1
                while time.monotonic() < tick and len(closed) < len(sockets):
                    for key, _ in selector.select(timeout=max(tick - time.monotonic(), 0)):
                        sock = key.fileobj
                        try:
                            data = sock.recv(4096)
                        except ConnectionResetError:
                            data = b""
                        except BlockingIOError:
                            continue
                        if not data:
                            closed[sock] = time.monotonic()
                            selector.unregister(sock)
        finally:
            selector.close()
            for sock in sockets:
                sock.close()
        self.assertLess(sent, len(head))
        self.assertEqual(len(closed), 500)
        lifetimes = [closed[sock] - opened[sock] for sock in sockets]
        print(f"500 trickling connections closed after {min(lifetimes):.2f} to {max(lifetimes):.2f} s; "
              f"honest call {latency:.3f} s")
        self.assertGreater(min(lifetimes), SERVER_TIMEOUT - 0.5)
        self.assertLess(max(lifetimes), SERVER_TIMEOUT + 3)
        self.assertLess(latency, HONEST_LIMIT)
        wait_until(lambda: self.honest_call(node) < HONEST_LIMIT, what="an honest call after the trickle")


if __name__ == "__main__":
    main()
