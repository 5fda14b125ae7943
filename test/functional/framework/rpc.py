"""A JSON-RPC client for a TestNode: HTTP Basic credentials (the node's cookie by default), one keep-alive
connection to 127.0.0.1, and raw access to status, headers and body bytes for byte-exact checks."""

import base64
import http.client
import json
import os
import subprocess
import sys
import time


# The tool that makes "-rpcauth" lines, from the source tree.
RPCAUTH = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..", "share", "rpcauth", "rpcauth.py"))


def rpcauth_line(user, password=None):
    """The "-rpcauth" value the tool makes for the user, and the password (a random one without password)."""
    args = [sys.executable, RPCAUTH, user] + ([password] if password is not None else [])
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout.splitlines()
    assert out[0] == "String to be appended to orrindel.conf:", out
    assert out[1].startswith("rpcauth="), out
    assert out[2] == "Your password:", out
    return out[1][len("rpcauth="):], out[3]


class RPCError(Exception):
    def __init__(self, error, status):
        super().__init__(f"{error} (HTTP {status})")
        self.error = error
        self.status = status


class RawReply:
    def __init__(self, status, headers, body, elapsed, local_port):
        self.status = status
        self.headers = headers  # list of (name, value)
        self.body = body        # bytes
        self.elapsed = elapsed  # seconds from send to the end of the reply
        self.local_port = local_port

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None


def read_http_head(sock):
    """(status, headers by lower-case name, the bytes read beyond the head) of the next reply's head on a raw socket;
    raises ConnectionError when the server closes before the head is whole."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError(f"closed before a reply's head, after {data!r}")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        headers.setdefault(name.strip().lower().decode(), value.strip().decode())
    return int(lines[0].split(b" ")[1]), headers, rest


def read_http_reply(sock):
    """(status, headers, body, the bytes read beyond the body) of the next reply on a raw socket, its body read by its
    Content-Length; raises ConnectionError when the server closes before the reply is whole."""
    status, headers, body = read_http_head(sock)
    length = int(headers.get("content-length", "0"))
    while len(body) < length:
        chunk = sock.recv(1 << 20)
        if not chunk:
            raise ConnectionError(f"closed within a body of {length} bytes, after {len(body)}")
        body += chunk
    return status, headers, body[:length], body[length:]


def read_cookie(node):
    """(user, password) from the node's cookie file."""
    with open(os.path.join(node.chain_dir, ".cookie")) as f:
        user, _, password = f.read().partition(":")
    return user, password


def basic_auth(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


class RPCClient:
    def __init__(self, port, user=None, password=None, host="127.0.0.1", timeout=60.0):
        self.host = host
        self.port = port
        self.auth = basic_auth(user, password) if user is not None else None
        self.timeout = timeout
        self.conn = None
        self._next_id = 0

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None

    def raw(self, body=b"", method="POST", path="/", auth=True, headers=None):
        """Sends one request and returns the RawReply; auth False sends no Authorization header, a text sends it."""
        if isinstance(body, str):
            body = body.encode()
        if self.conn is None:
            self.conn = http.client.HTTPConnection(self.host, self.port, timeout=self.timeout)
        all_headers = {"Content-Type": "application/json"}
        if auth is True and self.auth is not None:
            all_headers["Authorization"] = self.auth
        elif isinstance(auth, str):
            all_headers["Authorization"] = auth
        all_headers.update(headers or {})
        start = time.monotonic()
        # A kept-alive connection may have been closed by the server's idle timeout (-rpcservertimeout) while the
        # test waited on something else; such a request never reached the server, so it is sent once more on a
        # new connection. A fresh connection that fails is a real failure.
        reused = self.conn.sock is not None
        try:
            try:
                reply, data, local_port = self._exchange(method, path, body, all_headers)
            except (BrokenPipeError, ConnectionResetError, http.client.RemoteDisconnected):
                if not reused:
                    raise
                self.close()
                self.conn = http.client.HTTPConnection(self.host, self.port, timeout=self.timeout)
                start = time.monotonic()
                reply, data, local_port = self._exchange(method, path, body, all_headers)
        except Exception:
            self.close()
            raise
        elapsed = time.monotonic() - start
        result = RawReply(reply.status, reply.getheaders(), data, elapsed, local_port)
        if reply.will_close:
            self.close()
        return result

    def _exchange(self, method, path, body, headers):
        self.conn.request(method, path, body=body, headers=headers)
        if self.conn.sock is None:
            raise ConnectionError("connection closed before the reply")
        local_port = self.conn.sock.getsockname()[1]
        reply = self.conn.getresponse()
        return reply, reply.read(), local_port

    def call(self, method, *params, path="/"):
        """Runs one JSON-RPC 2.0 call and returns its result; raises RPCError with the error object."""
        self._next_id += 1
        request = {"jsonrpc": "2.0", "id": self._next_id, "method": method, "params": list(params)}
        reply = self.raw(json.dumps(request), path=path)
        if reply.status != 200:
            raise RPCError(reply.body.decode(errors="replace"), reply.status)
        answer = json.loads(reply.body)
        if "error" in answer:
            raise RPCError(answer["error"], reply.status)
        return answer["result"]


def node_rpc(node, user=None, password=None):
    """A client of the node; without a user, the credentials of its cookie."""
    if user is None:
        user, password = read_cookie(node)
    return RPCClient(node.rpc_port, user, password)


class PathClient:
    """An RPC client that sends every call to one endpoint path (a wallet's "/wallet/<name>", for instance)."""

    def __init__(self, rpc, path):
        self.rpc = rpc
        self.path = path

    def call(self, method, *params):
        return self.rpc.call(method, *params, path=self.path)
