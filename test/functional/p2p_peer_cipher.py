#!/usr/bin/env python3
"""The test peer's transport cipher without a daemon: ElligatorSwift decoding and inversion against the
published vectors, the shared secret and the frames of the published packet vectors (keyed by each row's
derived keys, as the node's own cipher test does, since our salt changes every key derived from the secret),
our key schedule against the values the node's cipher test holds, and both frame layouts end to end.

Run as: python3 p2p_peer_cipher.py [--orrindeld <ignored>] [unittest options]."""

import argparse
import csv
import os
import socket
import struct
import sys
import threading
import unittest

from framework.p2p import (DECOY_FLAG, EXPANSION, MORE_FLAG, V3_EXPANSION, FSChaCha20Poly1305, V2Cipher, V2Peer,
                           aead_decrypt, aead_encrypt, decode_message_type, ellswift_create, ellswift_decode,
                           ellswift_ecdh_xonly, encode_message_frames, encode_message_type, hkdf_sha256_32, msg_ping,
                           msg_pong, msg_verack, msg_version, poly1305, v2_shared_secret, xswiftec, xswiftec_inv)

DATA = os.environ.get("ORRINDEL_TEST_DATA") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data")


def rows(name):
    with open(os.path.join(DATA, name), newline="") as f:
        return list(csv.DictReader(f))


# The key schedule from the first packet vector's shared secret on the main network (magic fce11ec1), as the
# node's cipher test has it.
SCHEDULE_SECRET = "c6992a117f5edbea70c3f511d32d26b9798be4b81a62eaee1a5acaa8459a3592"
MAIN_MAGIC = bytes.fromhex("fce11ec1")
SCHEDULE = {
    "initiator_L": "0bb275707431ca022d14df6fba559a6d57085878cb76e8bf5cbfa2531181029a",
    "initiator_P": "f41aae1d0a24fa2c104eed3170b6f629a46668e87eb77b91bc556884a55e2c99",
    "responder_L": "dce05dc637834668564604e4fe5c7a4daa3578686d0eb0b07ff5f5c49458c10d",
    "responder_P": "666cb6c5fd35f5854b0536ca5bfcdd6297f0328551044db159efe8bb3997ef1d",
    "garbage_terminators": "16dc1d70a06d7547577328c0320a62301253aff73432db500d6fb594f44af62e",
    "session_id": "11bf298fd96a630da21f115935c9ed82dcadb49c99319128d00613eefc090ae6",
}


class EllSwiftTest(unittest.TestCase):
    def test_decode_vectors(self):
        vectors = rows("bip-0324-ellswift_decode_test_vectors.csv")
        self.assertEqual(len(vectors), 76)
        for row in vectors:
            with self.subTest(comment=row["comment"]):
                self.assertEqual(ellswift_decode(bytes.fromhex(row["ellswift"])).to_bytes(32, "big").hex(), row["x"])

    def test_inverse_vectors(self):
        vectors = rows("bip-0324-xswiftec_inv_test_vectors.csv")
        self.assertEqual(len(vectors), 32)
        for row in vectors:
            u, x = int(row["u"], 16), int(row["x"], 16)
            for case in range(8):
                with self.subTest(comment=row["comment"], case=case):
                    t = xswiftec_inv(x, u, case)
                    self.assertEqual("" if t is None else t.to_bytes(32, "big").hex(), row[f"case{case}_t"])
                    if t is not None:
                        self.assertEqual(xswiftec(u, t), x)

    def test_created_keys_agree(self):
        a, b = 0x1234567, 0xABCDEF0123
        ell_a, ell_b = ellswift_create(a), ellswift_create(b)
        self.assertEqual(ellswift_ecdh_xonly(ell_b, a), ellswift_ecdh_xonly(ell_a, b))
        self.assertEqual(v2_shared_secret(a, ell_a, ell_b, True), v2_shared_secret(b, ell_b, ell_a, False))


class PrimitivesTest(unittest.TestCase):
    def test_rfc8439_poly1305_and_aead(self):
        # RFC 8439 sections 2.5.2 and 2.8.2.
        key = bytes.fromhex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b")
        self.assertEqual(poly1305(key, b"Cryptographic Forum Research Group").hex(), "a8061dc1305136c6c22b8baf0c0127a9")
        key = bytes(range(0x80, 0xA0))
        nonce = bytes.fromhex("070000004041424344454647")
        aad = bytes.fromhex("50515253c0c1c2c3c4c5c6c7")
        text = (b"Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
                b"sunscreen would be it.")
        sealed = aead_encrypt(key, nonce, aad, text)
        self.assertEqual(sealed[:16].hex(), "d31a8d34648e60db7b86afbc53ef7ec2")
        self.assertEqual(sealed[-16:].hex(), "1ae10b594f09e26a7e902ecbd0600691")
        self.assertEqual(aead_decrypt(key, nonce, aad, sealed), text)
        self.assertIsNone(aead_decrypt(key, nonce, aad + b"x", sealed))

    def test_hkdf_rfc5869_first_block(self):
        # RFC 5869 test case 1, the first 32 bytes of its output.
        okm = hkdf_sha256_32(bytes([0x0B] * 22), bytes(range(13)), bytes(range(0xF0, 0xFA)))
        self.assertEqual(okm.hex(), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf")

    def test_rekeyed_aead_refuses_a_skipped_packet(self):
        sender, receiver = FSChaCha20Poly1305(bytes(32), 4), FSChaCha20Poly1305(bytes(32), 4)
        for i in range(5):
            self.assertEqual(receiver.decrypt(b"", sender.encrypt(b"", bytes([i]))), bytes([i]))
        sender.encrypt(b"", b"lost")
        self.assertIsNone(receiver.decrypt(b"", sender.encrypt(b"", b"next")))


class PacketVectorTest(unittest.TestCase):
    def test_packet_vectors(self):
        vectors = rows("bip-0324-packet_encoding_test_vectors.csv")
        self.assertEqual(len(vectors), 7)
        for row in vectors:
            with self.subTest(idx=row["in_idx"]):
                secret = int(row["in_priv_ours"], 16)
                ours, theirs = bytes.fromhex(row["in_ellswift_ours"]), bytes.fromhex(row["in_ellswift_theirs"])
                initiating = row["in_initiating"] == "1"
                self.assertEqual(ellswift_decode(ours).to_bytes(32, "big").hex(), row["mid_x_ours"])
                self.assertEqual(ellswift_decode(theirs).to_bytes(32, "big").hex(), row["mid_x_theirs"])
                self.assertEqual(ellswift_ecdh_xonly(theirs, secret).hex(), row["mid_x_shared"])
                self.assertEqual(v2_shared_secret(secret, ours, theirs, initiating).hex(), row["mid_shared_secret"])

                keys = [bytes.fromhex(row[k]) for k in
                        ("mid_initiator_l", "mid_initiator_p", "mid_responder_l", "mid_responder_p")]
                sender, receiver = V2Cipher(initiating), V2Cipher(not initiating)
                sender.initialize_from_keys(*keys)
                receiver.initialize_from_keys(*keys)
                for i in range(int(row["in_idx"])):
                    frame = sender.encrypt(bytes(i % 5))
                    self.assertEqual(receiver.decrypt_length(frame[:3]), i % 5)
                    self.assertEqual(receiver.decrypt(frame[3:]), (bytes(i % 5), False))
                contents = bytes.fromhex(row["in_contents"]) * int(row["in_multiply"])
                aad, ignore = bytes.fromhex(row["in_aad"]), row["in_ignore"] == "1"
                frame = sender.encrypt(contents, aad, ignore)
                if row["out_ciphertext"]:
                    self.assertEqual(frame.hex(), row["out_ciphertext"])
                else:
                    self.assertTrue(frame.hex().endswith(row["out_ciphertext_endswith"]))
                if len(contents) < 100000:  # the two multi-megabyte rows are checked by their ciphertext only
                    self.assertEqual(receiver.decrypt_length(frame[:3]), len(contents))
                    self.assertEqual(receiver.decrypt(frame[3:], aad), (contents, ignore))


class FrameCipherTest(unittest.TestCase):
    def test_key_schedule(self):
        for initiator in (True, False):
            with self.subTest(initiator=initiator):
                cipher = V2Cipher(initiator)
                cipher.initialize_from_secret(bytes.fromhex(SCHEDULE_SECRET), MAIN_MAGIC)
                self.assertEqual(cipher.session_id.hex(), SCHEDULE["session_id"])
                first, second = SCHEDULE["garbage_terminators"][:32], SCHEDULE["garbage_terminators"][32:]
                self.assertEqual(cipher.send_terminator.hex(), first if initiator else second)
                self.assertEqual(cipher.recv_terminator.hex(), second if initiator else first)
                other = V2Cipher(not initiator)
                other.initialize_from_keys(*[bytes.fromhex(SCHEDULE[k]) for k in
                                             ("initiator_L", "initiator_P", "responder_L", "responder_P")])
                frame = cipher.encrypt(b"\x5a" * 40)
                self.assertEqual(other.decrypt_length(frame[:3]), 40)
                self.assertEqual(other.decrypt(frame[3:]), (b"\x5a" * 40, False))

    def test_both_layouts_interleave_on_one_stream(self):
        a, b = V2Cipher(True), V2Cipher(False)
        secret = os.urandom(32)
        a.initialize_from_secret(secret, MAIN_MAGIC)
        b.initialize_from_secret(secret, MAIN_MAGIC)
        self.assertEqual(a.send_terminator, b.recv_terminator)
        for i in range(300):  # past a rekeying
            if i % 2:
                frame = a.encrypt_v3(b"m" * i, ignore=i % 3 == 0, more=i % 5 == 0)
                self.assertEqual(len(frame), i + V3_EXPANSION)
                self.assertEqual(b.decrypt_length_v3(frame[:8]), i)
                self.assertEqual(b.decrypt_v3(frame[8:]), (b"m" * i, i % 3 == 0, i % 5 == 0))
            else:
                frame = a.encrypt(b"s" * i, ignore=i % 4 == 0)
                self.assertEqual(len(frame), i + EXPANSION)
                self.assertEqual(b.decrypt_length(frame[:3]), i)
                self.assertEqual(b.decrypt(frame[3:]), (b"s" * i, i % 4 == 0))

    def test_v3_reserved_bits_and_forgeries_are_refused(self):
        a, b = V2Cipher(True), V2Cipher(False)
        a.initialize_from_keys(*[bytes([k]) * 32 for k in range(4)])
        b.initialize_from_keys(*[bytes([k]) * 32 for k in range(4)])
        # A header with bit 0 set, sealed the standard way, is an authentic frame the V3 layout refuses.
        length = a._send_l.crypt((3).to_bytes(8, "little"))
        sealed = a._send_p.encrypt(b"", bytes([DECOY_FLAG | MORE_FLAG | 1]) + b"abc")
        self.assertEqual(b.decrypt_length_v3(length), 3)
        self.assertIsNone(b.decrypt_v3(sealed))
        frame = bytearray(a.encrypt_v3(b"xyz"))
        frame[-1] ^= 1
        b.decrypt_length_v3(bytes(frame[:8]))
        self.assertIsNone(b.decrypt_v3(bytes(frame[8:])))


class PeerTest(unittest.TestCase):
    def pair(self, **responder_args):
        a, b = socket.socketpair()
        self.addCleanup(a.close)
        self.addCleanup(b.close)
        for s in (a, b):
            s.settimeout(30)
        initiator, responder = V2Peer(a, True), V2Peer(b, False, **responder_args)
        done = []
        t = threading.Thread(target=lambda: (responder.handshake(), done.append(True)))
        t.start()
        initiator.handshake()
        t.join()
        self.assertEqual(done, [True])
        return initiator, responder

    def test_handshake_then_ping_pong(self):
        initiator, responder = self.pair(garbage=os.urandom(4095))
        self.assertEqual(initiator.peer_version, b"\x03")
        self.assertEqual(responder.peer_version, b"\x03")
        self.assertEqual(initiator.cipher.session_id, responder.cipher.session_id)
        initiator.send(msg_ping(0x0102030405060708))
        msg_type, payload = responder.recv_message()
        self.assertEqual((msg_type, payload), ("ping", struct.pack("<Q", 0x0102030405060708)))
        responder.send(msg_pong(struct.unpack("<Q", payload)[0]))
        self.assertEqual(initiator.recv_message(), msg_pong(0x0102030405060708))

    def test_version_and_verack_and_long_messages(self):
        initiator, responder = self.pair()
        version = msg_version(nonce=7, start_height=5, timestamp=1700000000)
        self.assertEqual(len(version[1]), 46 + 26 + 8 + 1 + len(b"/orrindel-test-peer:0.1/") + 4 + 1)
        self.assertEqual(struct.unpack("<iQq", version[1][:20]), (70016, 0, 1700000000))
        initiator.send(version)
        initiator.send(msg_verack())
        self.assertEqual(responder.recv_message(), version)
        self.assertEqual(responder.recv_message(), ("verack", b""))
        # A message cut into several frames comes back whole.
        big = os.urandom(5000)
        initiator.send_raw(encode_message_frames(initiator.cipher, "tx", big, max_frame=1024))
        self.assertEqual(responder.recv_message(), ("tx", big))

    def test_message_types(self):
        self.assertEqual(encode_message_type("ping"), bytes([18]))
        self.assertEqual(encode_message_type("addrv2"), bytes([28]))
        self.assertEqual(encode_message_type("version"), b"\x00version\x00\x00\x00\x00\x00")
        self.assertEqual(decode_message_type(b"\x00version\x00\x00\x00\x00\x00rest"), ("version", b"rest"))
        self.assertEqual(decode_message_type(bytes([30]) + b"x"), ("", b"x"))  # reserved ids mean the empty type
        self.assertIsNone(decode_message_type(bytes([33])))
        self.assertIsNone(decode_message_type(b"\x00ver\x00ion\x00\x00\x00\x00\x00"))  # text after the end
        self.assertIsNone(decode_message_type(b"\x00version"))  # cut short


if __name__ == "__main__":
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--orrindeld")
    _, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
