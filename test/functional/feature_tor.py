#!/usr/bin/env python3
"""Tor control end to end, against a scripted control port on 127.0.0.1 and a fake "tor" program: password
authentication, the onion service with its cached key (mode 0600, never logged), the key sent on the next start,
a Tor started through -torexecute that the node authenticates to with SAFECOOKIE and ends at shutdown, and a Tor
that never opens its control port, which neither hangs shutdown nor survives it."""

import base64
import hashlib
import hmac
import os
import socket
import stat
import threading
import time

from framework.test_framework import OrrindelTestCase, main
from framework.rpc import node_rpc
from framework.util import free_port, process_alive, wait_until

SERVER_KEY = b"Tor safe cookie authentication server-to-controller hash"
CLIENT_KEY = b"Tor safe cookie authentication controller-to-server hash"
REGTEST_PORT = 25444


def onion_service_id(pubkey):
    """The 56-character v3 onion name of a 32-byte key."""
    checksum = hashlib.sha3_256(b".onion checksum" + pubkey + b"\x03").digest()[:2]
    return base64.b32encode(pubkey + checksum + b"\x03").decode().lower()


class FakeTorControl:
    """A control port that answers one connection at a time as Tor would, recording every line it receives.

    methods: the AUTH METHODS offered; password: the one HASHEDPASSWORD accepts; cookie_dir: where the cookie
    file of SAFECOOKIE is written."""

    def __init__(self, methods="HASHEDPASSWORD", password=None, cookie_dir=None):
        self.methods = methods
        self.password = password
        self.cookie = os.urandom(32)
        self.cookie_path = None
        if cookie_dir is not None:
            self.cookie_path = os.path.join(cookie_dir, "control_auth_cookie")
            with open(self.cookie_path, "wb") as f:
                f.write(self.cookie)
        self.service_id = onion_service_id(os.urandom(32))
        self.private_key = "ED25519-V3:" + base64.b64encode(os.urandom(64)).decode()
        self.lines = []
        self.lock = threading.Lock()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.stopping = False
        self.thread = threading.Thread(target=self._accept_loop, daemon=True)
        self.thread.start()

    def close(self):
        self.stopping = True
        self.listener.close()

    def received(self):
        with self.lock:
            return list(self.lines)

    def _accept_loop(self):
        while not self.stopping:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            self._answer(conn)
        except OSError:
            pass  # the node went away

    def _answer(self, conn):
        client_nonce = server_nonce = b""
        with conn, conn.makefile("rb") as reader:
            for raw in reader:
                line = raw.rstrip(b"\r\n").decode("latin-1")
                with self.lock:
                    self.lines.append(line)
                word, _, rest = line.partition(" ")
                if line == "PROTOCOLINFO 1":
                    auth = f"250-AUTH METHODS={self.methods}"
                    if self.cookie_path:
                        auth += f' COOKIEFILE="{self.cookie_path}"'
                    reply = f'250-PROTOCOLINFO 1\r\n{auth}\r\n250-VERSION Tor="0.4.8.10"\r\n250 OK\r\n'
                elif word == "AUTHCHALLENGE":
                    client_nonce = bytes.fromhex(rest.split(" ")[1])
                    server_nonce = os.urandom(32)
                    server_hash = hmac.new(SERVER_KEY, self.cookie + client_nonce + server_nonce, "sha256").hexdigest()
                    reply = f"250 AUTHCHALLENGE SERVERHASH={server_hash} SERVERNONCE={server_nonce.hex()}\r\n"
                elif word == "AUTHENTICATE":
                    expected = {f'"{self.password}"'} if self.password is not None else set()
                    if "NULL" in self.methods.split(","):
                        expected.add("")
                    if server_nonce:
                        expected.add(hmac.new(CLIENT_KEY, self.cookie + client_nonce + server_nonce, "sha256").hexdigest())
                    reply = "250 OK\r\n" if rest in expected else "515 Authentication failed\r\n"
                elif word == "ADD_ONION":
                    reply = f"250-ServiceID={self.service_id}\r\n250-PrivateKey={self.private_key}\r\n250 OK\r\n"
                elif line == "GETINFO net/listeners/socks":
                    reply = '250-net/listeners/socks="127.0.0.1:9050"\r\n250 OK\r\n'
                else:
                    reply = "250 OK\r\n"
                conn.sendall(reply.encode("latin-1"))


def write_fake_tor(path, body):
    """A "tor" program: a shell script that records its pid and arguments next to itself, then runs body."""
    record = os.path.dirname(path)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n"
                f"echo $$ > '{record}/tor.pid'\n"
                f"for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > '{record}/tor.args'\n"
                # The file the configuration names for the control port.
                "portfile=$(sed -n 's/^ControlPortWriteToFile //p' \"$2\")\n"
                f"{body}\n")
    os.chmod(path, 0o755)


class TorControlTest(OrrindelTestCase):
    def tor_args(self, port, *extra):
        return ["-listenonion=1", f"-torcontrol=127.0.0.1:{port}", "-debug=tor", *extra]

    def test_password_onion_service_and_cached_key(self):
        fake = FakeTorControl(methods="HASHEDPASSWORD", password="secret")
        self.addCleanup(fake.close)
        node = self.add_node()
        node.start(self.tor_args(fake.port, "-torpassword=secret"))
        node.wait_for_log("Got tor service ID")
        add_onion = f"ADD_ONION NEW:ED25519-V3 PoWDefensesEnabled=1 Port={REGTEST_PORT},127.0.0.1:{node.p2p_port + 1}"
        wait_until(lambda: add_onion in fake.received(), timeout=10, what="ADD_ONION")
        lines = fake.received()
        self.assertEqual(lines[:2], ["PROTOCOLINFO 1", 'AUTHENTICATE "secret"'])
        self.assertIn("GETINFO net/listeners/socks", lines)

        key_file = os.path.join(node.chain_dir, "onion_v3_private_key")
        wait_until(lambda: os.path.exists(key_file), timeout=10, what="the key file")
        self.assertEqual(stat.S_IMODE(os.stat(key_file).st_mode), 0o600)
        with open(key_file) as f:
            self.assertEqual(f.read(), fake.private_key)
        log = node.read_debug_log()
        self.assertIn(f"Got tor service ID {fake.service_id}, advertising service {fake.service_id}.onion:{REGTEST_PORT}",
                      log)
        self.assertIn("Configuring onion proxy for 127.0.0.1:9050", log)
        self.assertNotIn(fake.private_key.split(":")[1], log)

        started = time.monotonic()
        rpc = node_rpc(node)
        rpc.call("stop")
        rpc.close()
        self.assertEqual(node.stop(), 0)
        self.assertLess(time.monotonic() - started, 15)
        self.assertIn("tor: Thread interrupt", node.read_debug_log())

        # The next start recreates the same service from the cached key.
        before = len(fake.received())
        node.start(self.tor_args(fake.port, "-torpassword=secret"))
        cached = f"ADD_ONION {fake.private_key} PoWDefensesEnabled=1 Port={REGTEST_PORT},127.0.0.1:{node.p2p_port + 1}"
        wait_until(lambda: cached in fake.received()[before:], timeout=30, what="ADD_ONION with the cached key")
        self.assertEqual(node.stop(), 0)

    def test_password_with_a_line_feed_is_refused(self):
        fake = FakeTorControl(methods="HASHEDPASSWORD", password="secret")
        self.addCleanup(fake.close)
        node = self.add_node()
        node.start(self.tor_args(fake.port, "-torpassword=sec\nret"))
        node.wait_for_log("tor: -torpassword must not contain control characters")
        self.assertEqual(fake.received(), ["PROTOCOLINFO 1"])
        rpc = node_rpc(node)
        self.addCleanup(rpc.close)
        rpc.call("uptime")  # still serving
        self.assertEqual(node.stop(), 0)

    def test_onion_target_follows_the_bind_options(self):
        fake = FakeTorControl(methods="NULL")
        self.addCleanup(fake.close)
        node = self.add_node()
        first, second, common = free_port(), free_port(), free_port()
        cases = [
            # A plain -bind serves both, with the warning; the second onion bind is left unused, with its warning.
            # (That an "any" onion bind delivers to the loopback address is a unit test of the torcontrol suite: a
            # test node never listens on an any-address.)
            ([f"-bind=127.0.0.1:{common}"], f"127.0.0.1:{common}",
             f"You are using a common listening port (127.0.0.1:{common}) for both Tor and local connections."),
            ([f"-bind=127.0.0.1:{first}=onion", f"-bind=127.0.0.1:{second}=onion"], f"127.0.0.1:{first}",
             f"More than one onion bind address is provided. Using 127.0.0.1:{first} for the automatically created "
             "Tor onion service."),
        ]
        for binds, target, warning in cases:
            with self.subTest(binds=binds):
                before = len(fake.received())
                node.start(self.tor_args(fake.port, *binds))
                try:
                    wait_until(lambda: any(l.startswith("ADD_ONION ") for l in fake.received()[before:]), timeout=30,
                               what="ADD_ONION")
                    add_onion = [l for l in fake.received()[before:] if l.startswith("ADD_ONION ")][0]
                    self.assertTrue(add_onion.endswith(f" Port={REGTEST_PORT},{target}"), add_onion)
                    if warning:
                        self.assertIn(warning, node.read_debug_log())
                finally:
                    self.assertEqual(node.stop(), 0)

    def test_launched_tor_with_safecookie_is_ended_at_shutdown(self):
        tor_dir = os.path.join(self.tmpdir, "faketor")
        os.makedirs(tor_dir)
        fake = FakeTorControl(methods="COOKIE,SAFECOOKIE", cookie_dir=tor_dir)
        self.addCleanup(fake.close)
        program = os.path.join(tor_dir, "tor")
        write_fake_tor(program, f'echo "PORT=127.0.0.1:{fake.port}" > "$portfile"\nexec sleep 600')
        node = self.add_node()
        closed_port = free_port()
        node.start(self.tor_args(closed_port, f"-torexecute={program}"))
        node.wait_for_log("Got tor service ID")
        wait_until(lambda: any(l.startswith("ADD_ONION ") for l in fake.received()), timeout=10, what="ADD_ONION")
        lines = fake.received()
        self.assertEqual(lines[0], "PROTOCOLINFO 1")
        self.assertRegex(lines[1], r"^AUTHCHALLENGE SAFECOOKIE [0-9a-f]{64}$")
        self.assertRegex(lines[2], r"^AUTHENTICATE [0-9a-f]{64}$")
        self.assertIn("TAKEOWNERSHIP", lines)
        self.assertNotIn("GETINFO net/listeners/socks", lines)

        config = os.path.join(node.chain_dir, "tor", "generated_config")
        with open(os.path.join(tor_dir, "tor.args")) as f:
            self.assertEqual(f.read(), f"[-f]\n[{config}]\n")
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(node.chain_dir, "tor")).st_mode), 0o700)
        with open(os.path.join(tor_dir, "tor.pid")) as f:
            tor_pid = int(f.read())
        self.assertTrue(process_alive(tor_pid))

        self.assertEqual(node.stop(), 0)
        self.assertFalse(process_alive(tor_pid))

    def test_torexecute_zero_never_launches(self):
        node = self.add_node()
        closed = free_port()
        node.start(self.tor_args(closed, "-torexecute=0"))
        node.wait_for_log(f"Not connected to Tor control port 127.0.0.1:{closed}, retrying in 1.00 s")
        self.assertNotIn("trying to launch", node.read_debug_log())
        self.assertFalse(os.path.exists(os.path.join(node.chain_dir, "tor")))
        self.assertEqual(node.stop(), 0)

    def test_tor_that_never_opens_its_port_does_not_hold_shutdown(self):
        tor_dir = os.path.join(self.tmpdir, "hangingtor")
        os.makedirs(tor_dir)
        program = os.path.join(tor_dir, "tor")
        # Ignores SIGTERM as a stuck process might: only SIGKILL ends it.
        write_fake_tor(program, "trap '' TERM\nwhile :; do sleep 1; done")
        node = self.add_node()
        node.start(self.tor_args(free_port(), f"-torexecute={program}"))
        node.wait_for_log("trying to launch via")
        wait_until(lambda: os.path.exists(os.path.join(tor_dir, "tor.pid")), timeout=10, what="the fake tor")
        with open(os.path.join(tor_dir, "tor.pid")) as f:
            tor_pid = int(f.read())
        started = time.monotonic()
        self.assertEqual(node.stop(), 0)
        self.assertLess(time.monotonic() - started, 20)
        self.assertFalse(process_alive(tor_pid))
        self.assertIn("tor: Tor launch interrupted", node.read_debug_log())


if __name__ == "__main__":
    main()
