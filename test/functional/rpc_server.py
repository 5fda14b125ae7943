#!/usr/bin/env python3
"""JSON-RPC over HTTP end to end: replies byte for byte in both dialects and in batches, methods, credentials
(cookie, rpcuser/rpcpassword, rpcauth from share/rpcauth/rpcauth.py, wallet restriction), whitelists, the
control commands, the body limit, and "stop"."""

import json
import os
import re
import socket
import stat
import subprocess
import threading
import time

from framework.rpc import RPCClient, basic_auth, node_rpc, rpcauth_line
from framework.test_framework import OrrindelTestCase, main

SRC_ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def read_until(sock, marker):
    """What the server sent until marker came, or until it closed the connection."""
    reply = b""
    while marker not in reply:
        data = sock.recv(4096)
        if not data:
            break
        reply += data
    return reply


def oversized_body_status(port, auth, length):
    """The status of a POST announcing a body of length bytes; the server may answer before the body is sent."""
    with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
        sock.sendall(f"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: {auth}\r\n"
                     f"Content-Length: {length}\r\n\r\n".encode())
        try:
            chunk = b" " * 65536
            for _ in range(0, length, len(chunk)):
                sock.sendall(chunk)
        except (BrokenPipeError, ConnectionResetError):
            pass
        reply = read_until(sock, b"\r\n")
    return int(reply.split(b" ")[1])


class RPCServerTest(OrrindelTestCase):
    def start_node(self, extra_args=None):
        node = self.add_node(extra_args)
        node.start()
        node.wait_started()
        return node

    def test_replies_methods_and_control_commands(self):
        node = self.start_node()
        cookie = os.path.join(node.chain_dir, ".cookie")
        self.assertEqual(stat.S_IMODE(os.stat(cookie).st_mode), 0o600)
        rpc = node_rpc(node)
        self.addCleanup(rpc.close)

        def post(body):
            reply = rpc.raw(body)
            return reply.status, reply.body.decode()

        status, body = post('{"method":"uptime"}')
        self.assertEqual(status, 200)
        self.assertRegex(body, r'^\{"result":\d+,"error":null\}\n$')
        self.assertEqual(post('{"jsonrpc":"2.0","method":"uptime"}'), (204, ""))
        self.assertEqual(post("[]"), (200, "[]\n"))
        self.assertEqual(post('[{"jsonrpc":"2.0","method":"uptime"},{"jsonrpc":"2.0","method":"nosuch"}]'), (204, ""))
        status, body = post('[{"jsonrpc":"2.0","method":"uptime"},{"jsonrpc":"2.0","id":3,"method":"uptime"}]')
        self.assertEqual(status, 200)
        self.assertRegex(body, r'^\[\{"jsonrpc":"2.0","result":\d+,"id":3\}\]\n$')
        self.assertEqual(post('{"method":"nosuch","id":1}'),
                         (404, '{"result":null,"error":{"code":-32601,"message":"Method not found"},"id":1}\n'))
        self.assertEqual(post('{"jsonrpc":"2.0","method":"nosuch","id":1}'),
                         (200, '{"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":1}\n'))
        self.assertEqual(post('{"id":1}'),
                         (400, '{"result":null,"error":{"code":-32600,"message":"Missing method"},"id":1}\n'))
        self.assertEqual(post('{"method":"uptime","params":"x"}'),
                         (400, '{"result":null,"error":{"code":-32600,"message":"Params must be an array or object"}}\n'))
        self.assertEqual(post("nonsense"),
                         (500, '{"result":null,"error":{"code":-32700,"message":"Parse error"},"id":null}\n'))
        self.assertEqual(post("5"),
                         (500, '{"result":null,"error":{"code":-32700,"message":"Top-level object parse error"},'
                               '"id":null}\n'))
        self.assertEqual(post("[" * 513 + "]" * 513),
                         (500, '{"result":null,"error":{"code":-32700,"message":"Parse error"},"id":null}\n'))
        # A malformed batch element is answered with a fresh id and dialect, also after a notification.
        self.assertEqual(post('[{"jsonrpc":"2.0","method":"uptime"},5]'),
                         (200, '[{"result":null,"error":{"code":-32600,"message":"Invalid Request object"},'
                               '"id":null}]\n'))
        # Named parameters reach the command as positions.
        status, body = post('{"method":"help","params":{"command":"nosuch"},"id":0}')
        self.assertEqual((status, json.loads(body)["result"]), (200, "help: unknown command: nosuch"))

        reply = rpc.raw(method="GET")
        self.assertEqual((reply.status, reply.body), (405, b"JSONRPC server handles only POST requests"))
        reply = rpc.raw(method="DELETE")
        self.assertEqual((reply.status, reply.body), (405, b""))
        reply = rpc.raw('{"method":"uptime"}', auth=False)
        self.assertEqual(reply.status, 401)
        self.assertEqual(reply.header("WWW-Authenticate"), 'Basic realm="jsonrpc"')
        self.assertLess(reply.elapsed, 0.25)
        reply = rpc.raw('{"method":"uptime"}', auth=basic_auth("__cookie__", "wrong"))
        self.assertEqual(reply.status, 401)
        self.assertEqual(reply.header("WWW-Authenticate"), 'Basic realm="jsonrpc"')
        self.assertGreaterEqual(reply.elapsed, 0.25)
        node.wait_for_log(f"ThreadRPCServer incorrect password attempt from 127.0.0.1:{reply.local_port}")
        # The wallet endpoint is the same JSON-RPC handler in a wallet build, and no path at all without it.
        reply = rpc.raw('{"method":"uptime"}', path="/wallet/w1")
        with_wallet = "  -disablewallet\n" in node.run_once(["-help"], with_base_args=False)[1]
        self.assertEqual(reply.status, 200 if with_wallet else 404)

        # The body limit follows the block-weight cap of the regtest chain loaded at start-up.
        self.assertEqual(oversized_body_status(node.rpc_port, rpc.auth, 11888713), 413)
        self.assertEqual(post('{"method":"uptime"}')[0], 200)

        help_text = rpc.call("help")
        self.assertIn("\n== Control ==\ngetgeneralinfo\ngetmemoryinfo ( \"mode\" )\ngetrpcinfo\n", help_text)
        for name in ("getrpcinfo", "getrpcwhitelist", "help", "stop", "uptime"):
            self.assertIn(name, help_text)
        self.assertEqual(rpc.call("help", "nosuch"), "help: unknown command: nosuch")
        # The control commands' rows; the command files' own rows are checked by their tests.
        conversions = rpc.call("help", "dump_all_command_conversions")
        self.assertEqual([row for row in conversions if row[0] in ("getrpcinfo", "getrpcwhitelist", "help", "stop",
                                                                   "uptime")],
                         [["help", 0, "command", True], ["stop", 0, "wait", False]])
        self.assertTrue(rpc.call("help", "uptime").startswith("uptime\n\nReturns the total uptime of the server."))
        info = rpc.call("getrpcinfo")
        self.assertEqual([c["method"] for c in info["active_commands"]], ["getrpcinfo"])
        self.assertEqual(info["logpath"], node.debug_log_path)
        self.assertEqual(rpc.call("getrpcwhitelist")["wallets"], {})

        self.assertEqual(rpc.call("stop"), "Orrindel stopping")
        node.process.wait(timeout=60)
        self.assertEqual(node.stop(), 0)
        self.assertFalse(os.path.exists(cookie))

    def test_refused_logins_arriving_together_each_wait_the_delay(self):
        # Sixty wrong passwords arrive in one pass of the server's loop: the last one read must wait as long as the
        # first, neither shortened by what the pass took before it nor by a coarse clock's tick.
        node = self.start_node()
        request = (f"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: {basic_auth('__cookie__', 'wrong')}\r\n"
                   "Content-Length: 2\r\n\r\n{}").encode()
        shortest = None
        for _ in range(5):
            socks = [socket.create_connection(("127.0.0.1", node.rpc_port), timeout=60) for _ in range(60)]
            start = threading.Barrier(len(socks))
            waited = [None] * len(socks)

            def refused(i):
                sock = socks[i]
                start.wait()
                sent = time.monotonic()
                sock.sendall(request)
                head = read_until(sock, b"\r\n\r\n")
                waited[i] = (time.monotonic() - sent, head.split(b" ")[1] if head else b"")

            threads = [threading.Thread(target=refused, args=(i,)) for i in range(len(socks))]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            for sock in socks:
                sock.close()
            self.assertEqual({status for _, status in waited}, {b"401"})
            least = min(elapsed for elapsed, _ in waited)
            shortest = least if shortest is None else min(shortest, least)
        self.assertGreaterEqual(shortest, 0.25)
        rpc = node_rpc(node)
        self.addCleanup(rpc.close)
        self.assertGreaterEqual(rpc.call("uptime"), 0)

    def test_stop_wait_is_capped(self):
        node = self.start_node()
        rpc = node_rpc(node)
        self.addCleanup(rpc.close)
        reply = rpc.raw('{"method":"stop","params":[1000],"id":1}')
        self.assertEqual(reply.body, b'{"result":"Orrindel stopping","error":null,"id":1}\n')
        self.assertGreaterEqual(reply.elapsed, 1.0)
        self.assertEqual(node.process.wait(timeout=60), 0)
        node.stop()

        # A wait of weeks would hold the shutdown, which joins the worker: it is cut to 10 seconds.
        node = self.start_node()
        rpc = node_rpc(node)
        self.addCleanup(rpc.close)
        reply = rpc.raw('{"method":"stop","params":[2000000000],"id":1}')
        self.assertEqual(reply.status, 200)
        self.assertGreaterEqual(reply.elapsed, 10.0)
        self.assertLess(reply.elapsed, 30.0)
        self.assertEqual(node.process.wait(timeout=60), 0)
        node.stop()

    def test_readme_cookie_curl_call(self):
        with open(os.path.join(SRC_ROOT, "README.md")) as f:
            readme = f.read()
        match = re.search(r"\n    (curl --fail-with-body --user .*?http://127\.0\.0\.1:25443/)\n",
                          readme.replace("\\\n", ""), re.S)
        self.assertIsNotNone(match, "the README's curl call")
        xdg = os.path.join(self.tmpdir, "xdg")
        node = self.add_node(datadir=os.path.join(xdg, "Orrindel"))
        node.start()
        node.wait_started()
        command = match.group(1).replace("25443", str(node.rpc_port))
        out = subprocess.run(["bash", "-c", command + " -s"], check=True, capture_output=True, text=True,
                             env=dict(os.environ, XDG_DATA_HOME=xdg)).stdout
        self.assertRegex(out, r'^\{"jsonrpc":"2.0","result":\d+,"id":1\}\n$')
        self.assertEqual(node.stop(), 0)

    def test_rpcuser_and_rpcauth(self):
        line, password = rpcauth_line("alice")
        wline, wpassword = rpcauth_line("walt", "wpw")
        self.assertEqual(wpassword, "wpw")
        uline, _ = rpcauth_line("ursula", "upw")
        uuser, _, urest = uline.partition(":")
        usalt, _, udigest = urest.partition("$")
        node = self.start_node(["-rpcuser=bob", "-rpcpassword=bobpw", f"-rpcauth={line}",
                                f"-rpcauth={uuser}:{usalt}${udigest.upper()}", f"-rpcauth={wline}:w"])
        self.assertFalse(os.path.exists(os.path.join(node.chain_dir, ".cookie")))
        clients = {name: RPCClient(node.rpc_port, name, pw) for name, pw in
                   (("bob", "bobpw"), ("alice", password), ("ursula", "upw"), ("walt", "wpw"))}
        for client in clients.values():
            self.addCleanup(client.close)
        self.assertIsInstance(clients["bob"].call("uptime"), int)
        self.assertIsInstance(clients["alice"].call("uptime"), int)
        self.assertEqual(clients["ursula"].raw('{"method":"uptime"}').status, 401)
        wrong = RPCClient(node.rpc_port, "alice", password.upper())
        self.addCleanup(wrong.close)
        self.assertEqual(wrong.raw('{"method":"uptime"}').status, 401)
        self.assertEqual(clients["walt"].call("getrpcwhitelist")["wallets"], {"w": None})
        self.assertEqual(clients["alice"].call("getrpcwhitelist")["wallets"], {})
        self.assertEqual(node.stop(), 0)

    def test_cookie_permissions(self):
        node = self.start_node(["-rpccookieperms=group"])
        cookie = os.path.join(node.chain_dir, ".cookie")
        self.assertEqual(stat.S_IMODE(os.stat(cookie).st_mode), 0o640)
        rpc = node_rpc(node)
        self.addCleanup(rpc.close)
        self.assertIsInstance(rpc.call("uptime"), int)
        self.assertEqual(node.stop(), 0)
        self.assertFalse(os.path.exists(cookie))
        status, _, _ = node.run_once(["-rpccookieperms=everyone"])
        self.assertEqual(status, 1)
        self.assertIn("Invalid -rpccookieperms=everyone; must be one of 'owner', 'group', or 'all'.",
                      node.read_debug_log())

    def test_bad_rpcauth_stops_start_up(self):
        node = self.add_node()
        status, _, err = node.run_once(["-rpcauth=bad"])
        self.assertEqual(status, 1)
        self.assertIn("Unable to start HTTP server. See debug log for details.", err)
        self.assertIn("Invalid -rpcauth argument.", node.read_debug_log())

    def test_whitelist(self):
        line, password = rpcauth_line("carol")
        node = self.start_node(["-rpcuser=bob", "-rpcpassword=bobpw", f"-rpcauth={line}",
                                "-rpcwhitelist=bob:uptime,getrpcwhitelist"])
        bob = RPCClient(node.rpc_port, "bob", "bobpw")
        carol = RPCClient(node.rpc_port, "carol", password)
        self.addCleanup(bob.close)
        self.addCleanup(carol.close)
        self.assertIsInstance(bob.call("uptime"), int)
        self.assertEqual(sorted(bob.call("getrpcwhitelist")["methods"]), ["getrpcwhitelist", "uptime"])
        self.assertEqual(bob.raw('{"method":"help"}').status, 403)
        # One forbidden method stops the whole batch before anything runs, "stop" included.
        reply = bob.raw('[{"method":"uptime","id":1},{"method":"stop","id":2},{"method":"help","id":3}]')
        self.assertEqual((reply.status, reply.body), (403, b""))
        self.assertIsNone(node.process.poll())
        self.assertEqual(len(json.loads(bob.raw('[{"method":"uptime","id":1}]').body)), 1)
        # Any whitelist makes the default empty: every other user may call nothing.
        self.assertEqual(carol.raw('{"method":"uptime"}').status, 403)
        self.assertEqual(carol.raw("[]").status, 403)
        self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    main()
