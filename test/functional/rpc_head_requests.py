#!/usr/bin/env python3
"""HEAD requests and the head's size, on the RPC and REST port. A HEAD is answered as its GET would be, with the
GET's Content-Length and no body: on a kept-alive connection the GET that follows it is answered whole, where a
server that sends the body after the head has the client read that body as its next reply. So for REST paths
(chain info, a run of headers in hex, a block in JSON and in hex) and for "/", whose GET is refused with 405 and a
text. A request head of 8,192 bytes, its line ends included, is answered; one of 8,200 is refused by the server's
own 400 reply, as is one that reaches the limit with the line ends sent before it."""

import socket

from framework.rpc import RPCClient, read_cookie, read_http_head, read_http_reply
from framework.test_framework import OrrindelTestCase, main
from framework.wallet import MiniWallet

HEADERS = 300
MAX_HEAD = 8192
REFUSAL_400 = b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"


def read_reply(sock):
    """(status, headers, body) of the next reply on sock; nothing may follow it."""
    status, headers, body, beyond = read_http_reply(sock)
    if beyond:
        raise AssertionError(f"{len(beyond)} bytes beyond the body")
    return status, headers, body


def request(method, path, extra=b""):
    return f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n".encode() + extra + b"\r\n"


def read_to_end(sock):
    data = b""
    try:
        while chunk := sock.recv(65536):
            data += chunk
    except ConnectionResetError:
        pass
    return data


class RPCHeadRequestsTest(OrrindelTestCase):
    def test_head_requests_and_head_size(self):
        node = self.add_node(["-rest"])
        node.start()
        node.wait_started()
        rpc = RPCClient(node.rpc_port, *read_cookie(node))
        self.addCleanup(rpc.close)
        MiniWallet(rpc).mine(HEADERS)
        genesis = rpc.call("getblockhash", 0)
        tip = rpc.call("getbestblockhash")

        # (path, the GET's status)
        for path, status in (("/rest/chaininfo.json", 200), (f"/rest/headers/{HEADERS}/{genesis}.hex", 200),
                             (f"/rest/block/{tip}.json", 200), (f"/rest/block/{tip}.hex", 200), ("/", 405)):
            with self.subTest(path=path):
                sock = socket.create_connection(("127.0.0.1", node.rpc_port), timeout=30)
                try:
                    sock.sendall(request("HEAD", path))
                    head_status, head_headers, beyond = read_http_head(sock)
                    # Nothing follows the head: the GET sent now is the next thing answered, whole.
                    self.assertEqual(beyond, b"")
                    sock.sendall(request("GET", path))
                    get_status, get_headers, body = read_reply(sock)
                finally:
                    sock.close()
                self.assertEqual((head_status, get_status), (status, status))
                self.assertGreater(len(body), 0)
                self.assertEqual(int(head_headers["content-length"]), len(body))
                self.assertEqual(head_headers.get("content-type"), get_headers.get("content-type"))
                if path == "/":
                    self.assertEqual(body, b"JSONRPC server handles only POST requests")

        # A head of the most bytes it may take is answered, one longer refused by the server's own reply; line ends
        # before a request line count toward it.
        def head_of(size):
            """A GET of chain info whose head, its line ends included, is size bytes."""
            start = b"GET /rest/chaininfo.json HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: "
            return start + b"a" * (size - len(start) - 4) + b"\r\n\r\n"

        for name, sent, answered in (("8,192 bytes", head_of(MAX_HEAD), True),
                                     ("8,193 bytes", head_of(MAX_HEAD + 1), False),
                                     ("8,200 bytes", head_of(MAX_HEAD + 8), False),
                                     ("a CRLF and 8,190 bytes", b"\r\n" + head_of(MAX_HEAD - 2), True),
                                     ("a CRLF and 8,192 bytes", b"\r\n" + head_of(MAX_HEAD), False)):
            with self.subTest(head=name):
                sock = socket.create_connection(("127.0.0.1", node.rpc_port), timeout=30)
                try:
                    sock.sendall(sent)
                    if answered:
                        status, _, body = read_reply(sock)
                        self.assertEqual(status, 200)
                        self.assertIn(b'"chain":"regtest"', body)
                    else:
                        self.assertEqual(read_to_end(sock), REFUSAL_400)
                finally:
                    sock.close()
        # The node serves on.
        self.assertEqual(rpc.call("getblockcount"), HEADERS)


if __name__ == "__main__":
    main()
