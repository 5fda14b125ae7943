#!/usr/bin/env python3
# ctest COST: 125
"""A stop always ends. During floods of RPC connections from processes of their own, a `stop` call and a SIGTERM
each make the daemon exit, with status 0, within 10 s, in every one of 20 runs of each. The floods: a fresh
connection for every call, some asking to close after their answer, some not; calls one after another on kept-alive
connections; two calls pipelined on a connection, never read, the second waiting unread in its socket while the
first is served and after its connection was let go; long polls, held, some with a call pipelined behind them;
requests without credentials pipelined and never read.

A reply that completes a connection which is to close, sent as the socket first reports that it can take more, left
the freed connection's write timeout in the server's loop: the loop later spun for ever in its timers holding its
lock, so that the stop, waiting for that lock to remove the listening sockets, never ended (or the stop itself
looped for ever freeing the loop)."""

import http.client
import json
import multiprocessing
import os
import signal
import socket
import time

from framework.rpc import RPCClient, RPCError, basic_auth, read_cookie
from framework.test_framework import OrrindelTestCase, main
from framework.util import raise_fd_limit

RUNS = int(os.environ.get("RPC_STOP_DURING_FLOODS_RUNS", "20"))
EXIT_LIMIT = 10.0
# How long the floods run before the stop, and how long a flooding process lives at most.
FLOOD_SECONDS = 2.0
FLOOD_LIFETIME = 60.0
# Connections a flooding process holds open at most; long polls each long-poll kind holds (together fewer than the
# workers, so that the stop call is served).
HELD = 200
LONG_POLLS = 4
KINDS = ["fresh_close", "fresh_close", "fresh", "kept", "pipelined", "held_pipelined", "long_poll",
         "uncredentialed"]


def post(auth, method, params=(), close=False):
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": list(params)}).encode()
    connection = "Connection: close\r\n" if close else ""
    return (f"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: {auth}\r\nContent-Type: application/json\r\n"
            f"{connection}Content-Length: {len(body)}\r\n\r\n").encode() + body


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=5)


def flood(kind, port, user, password, stop_at):
    """One flooding process: runs its kind of client until stop_at, or until the daemon is gone."""
    auth = basic_auth(user, password)
    refused = 0
    held = []
    while time.monotonic() < stop_at and refused < 50:
        try:
            if kind in ("fresh", "fresh_close"):
                sock = connect(port)
                sock.sendall(post(auth, "getrawmempool", close=kind == "fresh_close"))
                sock.recv(1 << 16)
                sock.close()
            elif kind == "kept":
                client = RPCClient(port, user, password, timeout=5)
                try:
                    while time.monotonic() < stop_at:
                        client.call("getrawmempool")
                finally:
                    client.close()
            elif kind == "pipelined":
                sock = connect(port)
                sock.sendall(post(auth, "getrawmempool") + post(auth, "getrawmempool"))
                held.append(sock)
            elif kind in ("held_pipelined", "long_poll"):
                if len(held) >= LONG_POLLS:
                    time.sleep(0.1)
                    continue
                sock = connect(port)
                behind = post(auth, "getrawmempool") if kind == "held_pipelined" else b""
                sock.sendall(post(auth, "waitfornewblock", [60000]) + behind)
                held.append(sock)
            elif kind == "uncredentialed":
                sock = connect(port)
                sock.setblocking(False)
                try:
                    sock.send(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" * 2000)
                except BlockingIOError:
                    pass
                held.append(sock)
            refused = 0
            if len(held) > HELD:
                held.pop(0).close()
        except ConnectionRefusedError:
            refused += 1
            time.sleep(0.01)
        except (OSError, RPCError, ValueError, http.client.HTTPException):
            time.sleep(0.01)
    for sock in held:
        sock.close()


class RPCStopDuringFloodsTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        raise_fd_limit(self, 8192)

    def stop_during_floods(self, how):
        """Starts a node, floods it, stops it by `how` ("stop" or "SIGTERM"); (seconds from the stop to the exit,
        exit status), the seconds None when it did not exit within twice the limit."""
        node = self.add_node()
        node.start()
        node.wait_started()
        user, password = read_cookie(node)
        stop_at = time.monotonic() + FLOOD_LIFETIME
        context = multiprocessing.get_context("fork")
        floods = [context.Process(target=flood, args=(kind, node.rpc_port, user, password, stop_at), daemon=True)
                  for kind in KINDS]
        for process in floods:
            process.start()
        try:
            time.sleep(FLOOD_SECONDS)
            if how == "stop":
                # The call may find the work queue full: it is sent again until it is answered, and the time
                # counts from the answer.
                deadline = time.monotonic() + 30
                while node.process.poll() is None and time.monotonic() < deadline:
                    client = RPCClient(node.rpc_port, user, password, timeout=EXIT_LIMIT)
                    try:
                        self.assertEqual(client.call("stop"), "Orrindel stopping")
                        break
                    except (OSError, RPCError, ValueError, http.client.HTTPException):
                        time.sleep(0.05)
                    finally:
                        client.close()
            else:
                node.process.send_signal(signal.SIGTERM)
            start = time.monotonic()
            while node.process.poll() is None and time.monotonic() - start < 2 * EXIT_LIMIT:
                time.sleep(0.02)
            elapsed = time.monotonic() - start
            status = node.process.poll()
        finally:
            for process in floods:
                process.kill()
                process.join()
        node.kill()
        return (elapsed if status is not None else None), status

    def test_stop_and_sigterm_during_floods(self):
        outcomes = {"stop": [], "SIGTERM": []}
        for run in range(RUNS):
            for how, seen in outcomes.items():
                elapsed, status = self.stop_during_floods(how)
                print(f"run {run} {how}: " + (f"exit {status} after {elapsed:.2f} s" if elapsed is not None
                                               else f"still running after {2 * EXIT_LIMIT:.0f} s"), flush=True)
                seen.append((elapsed, status))
        for how, seen in outcomes.items():
            ended = [e for e, status in seen if e is not None and e < EXIT_LIMIT and status == 0]
            self.assertEqual(len(ended), RUNS, f"{how}: {seen}")


if __name__ == "__main__":
    main()
