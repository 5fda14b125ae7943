#!/usr/bin/env python3
"""Address relay end to end. The node dials a listening test peer (-connect), whose answer to the node's "getaddr"
carries 20 routable IPv4 and IPv6 addresses in one "addr" and one "addrv2"; an inbound test peer's "getaddr" gets
23 percent of them (4), a repeated one nothing; the address book survives a restart ("Loaded 20 addresses from
peers.dat"); an "addr" of 1,001 entries disconnects the inbound peer (local, so not discouraged) while the manual
peer stays served."""

import time

from framework.p2p import (NODE_BLAKE2B, NODE_NETWORK, NODE_WITNESS, PeerListener, connect_peer, msg_addr, msg_addrv2,
                           msg_getaddr, msg_ping, msg_verack, msg_version, parse_addr)
from framework.rpc import node_rpc
from framework.test_framework import OrrindelTestCase, main

PEER_SERVICES = NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B


def routable_addresses(now):
    """Ten IPv4 and ten IPv6 addresses, each in a group of its own, seen now."""
    ipv4 = [f"{31 + i}.{i + 1}.7.1" for i in range(10)]
    ipv6 = [f"2a01:{i + 1:x}00::1" for i in range(10)]
    return [(now, NODE_NETWORK | NODE_WITNESS, ip, 8333) for ip in ipv4 + ipv6]


def recv_until(peer, wanted, answer_pings=True):
    """Reads messages until one of type `wanted` comes; answers pings on the way. Returns its payload."""
    while True:
        msg_type, payload = peer.recv_message()
        if msg_type == "ping" and answer_pings:
            peer.send_message("pong", payload)
        if msg_type == wanted:
            return payload


def served(peer, nonce):
    """The node answers a ping on this connection."""
    peer.send(msg_ping(nonce))
    return recv_until(peer, "pong") == nonce.to_bytes(8, "little")


class AddrRelayTest(OrrindelTestCase):
    def test_addresses_from_a_manual_peer_reach_an_inbound_peer_and_the_address_file(self):
        with PeerListener() as listener:
            node = self.add_node()
            # -connect turns listening off unless it is asked for.
            args = ["-test=addrman", f"-connect=127.0.0.1:{listener.port}", "-listen=1", "-debug=net"]
            node.start(args)
            node.wait_started()
            manual = listener.accept()
            recv_until(manual, "version")
            manual.send(msg_version(services=PEER_SERVICES))
            manual.send(msg_verack())
            recv_until(manual, "getaddr")

            book = routable_addresses(int(time.time()))
            manual.send(msg_addr(book[:5] + book[10:15]))
            manual.send(msg_addrv2(book[5:10] + book[15:]))
            node.wait_for_log("Received addr: 10 addresses (10 processed, 0 rate-limited) from peer=0")
            self.assertTrue(served(manual, 1))
            log = node.read_debug_log()
            self.assertEqual(log.count("Received addr: 10 addresses (10 processed, 0 rate-limited) from peer=0"), 2)

            inbound = connect_peer(node, timeout=60.0, version=msg_version(services=PEER_SERVICES))
            inbound.send(msg_getaddr())
            answer = parse_addr("addr", recv_until(inbound, "addr"))
            self.assertEqual(len(answer), 4)
            known = {(ip, port) for _, _, ip, port in book}
            self.assertTrue({(ip, port) for _, _, ip, port in answer} <= known)

            inbound.send(msg_getaddr())
            node.wait_for_log('Ignoring repeated "getaddr". peer=1')
            inbound.send(msg_ping(2))
            while True:  # nothing but the pong: no second answer
                msg_type, payload = inbound.recv_message()
                self.assertNotIn(msg_type, ("addr", "addrv2"))
                if msg_type == "pong":
                    break

            too_many = [(int(time.time()), NODE_NETWORK, f"41.{i // 250}.{i % 250}.1", 8333) for i in range(1001)]
            inbound.send(msg_addr(too_many))
            node.wait_for_log("Misbehaving: peer=1: addr message size = 1001")
            node.wait_for_log("Warning: disconnecting but not discouraging local peer 1!")
            with self.assertRaises((ConnectionError, OSError)):
                while True:
                    inbound.recv_message()
            self.assertTrue(served(manual, 3))
            inbound.sock.close()
            manual.sock.close()

            node_rpc(node).call("stop")
            self.assertEqual(node.process.wait(timeout=60), 0)
            node.stop()
            since = len(node.read_debug_log())
            node.start(args)
            node.wait_for_log("Loaded 20 addresses from peers.dat", since=since)


if __name__ == "__main__":
    main()
