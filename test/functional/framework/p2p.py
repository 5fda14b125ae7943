"""The encrypted peer transport, from the test side: ElligatorSwift keys and the x-only ECDH, the HKDF key
schedule, ChaCha20 and Poly1305 with their forward-secure wrappers, and the frame cipher of one connection
for both frame layouts (3-byte length, and the V3 layout with an 8-byte length and a flag for further frames
of the same message). Standard library only; speed is not a goal."""

import hashlib
import hmac
import os
import queue
import select
import socket
import struct
import time

from .wallet import G, N, P, compact_size, point_mul, read_compact_size

# --- secp256k1 field helpers -------------------------------------------------------------------------------------


def _inv(a):
    return pow(a, P - 2, P)


def _sqrt(a):
    """A square root mod P, or None; P = 3 mod 4."""
    r = pow(a, (P + 1) // 4, P)
    return r if r * r % P == a % P else None


def _is_valid_x(x):
    return _sqrt((x * x * x + 7) % P) is not None


MINUS_3_SQRT = _sqrt(P - 3)

# --- ElligatorSwift ------------------------------------------------------------------------------------------------


def xswiftec(u, t):
    """The x coordinate that the field elements u, t encode."""
    u %= P
    t %= P
    if u == 0:
        u = 1
    if t == 0:
        t = 1
    if (u * u * u + t * t + 7) % P == 0:
        t = 2 * t % P
    X = (u * u * u + 7 - t * t) * _inv(2 * t) % P
    Y = (X + t) * _inv(MINUS_3_SQRT * u) % P
    for x in ((u + 4 * Y * Y) % P, (-X * _inv(Y) - u) * _inv(2) % P, (X * _inv(Y) - u) * _inv(2) % P):
        if _is_valid_x(x):
            return x
    raise AssertionError("xswiftec found no valid x")  # cannot happen for field elements


def xswiftec_inv(x, u, case):
    """A t with xswiftec(u, t) == x for one of the 8 cases, or None."""
    x %= P
    u %= P
    if case & 2 == 0:
        if _is_valid_x((-x - u) % P):
            return None
        v = x
        s = -(u * u * u + 7) * _inv(u * u + u * v + v * v) % P
    else:
        s = (x - u) % P
        if s == 0:
            return None
        r = _sqrt(-s * (4 * (u * u * u + 7) + 3 * s * u * u) % P)
        if r is None:
            return None
        if case & 1 and r == 0:
            return None
        v = (r * _inv(s) - u) * _inv(2) % P
    w = _sqrt(s)
    if w is None:
        return None
    if case & 4:
        w = -w % P
    if case & 1:
        return w * (u * (MINUS_3_SQRT + 1) * _inv(2) + v) % P
    return w * (u * (MINUS_3_SQRT - 1) * _inv(2) - v) % P


def ellswift_decode(encoding):
    """The x coordinate of a 64-byte encoding."""
    assert len(encoding) == 64
    return xswiftec(int.from_bytes(encoding[:32], "big"), int.from_bytes(encoding[32:], "big"))


def ellswift_encode_x(x, rand=os.urandom):
    """A random 64-byte encoding of the x coordinate."""
    while True:
        u = int.from_bytes(rand(32), "big") % P
        if u == 0:
            continue
        case = rand(1)[0] & 7
        t = xswiftec_inv(x, u, case)
        if t is not None:
            return u.to_bytes(32, "big") + t.to_bytes(32, "big")


def ellswift_create(secret, rand=os.urandom):
    """The encoding of secret * G."""
    assert 0 < secret < N
    return ellswift_encode_x(point_mul(secret, G)[0], rand)


def ellswift_ecdh_xonly(their_encoding, secret):
    """The x coordinate of secret times the point the peer's encoding stands for."""
    x = ellswift_decode(their_encoding)
    y = _sqrt((x * x * x + 7) % P)
    return point_mul(secret, (x, y))[0].to_bytes(32, "big")


def _tagged_hash(tag, data):
    t = hashlib.sha256(tag.encode()).digest()
    return hashlib.sha256(t + t + data).digest()


def v2_shared_secret(secret, our_encoding, their_encoding, initiating):
    """The transport's shared secret: the tagged hash of both encodings (initiator's first) and the x-only ECDH."""
    x = ellswift_ecdh_xonly(their_encoding, secret)
    a, b = (our_encoding, their_encoding) if initiating else (their_encoding, our_encoding)
    return _tagged_hash("bip324_ellswift_xonly_ecdh", a + b + x)


# --- HKDF-SHA256 (RFC 5869) ----------------------------------------------------------------------------------------


def hkdf_sha256_32(ikm, salt, info):
    """One 32-byte output block: the extract and the first expand step."""
    prk = hmac.new(salt, ikm, hashlib.sha256).digest()
    return hmac.new(prk, info + b"\x01", hashlib.sha256).digest()


# --- ChaCha20 (RFC 8439) and Poly1305 -------------------------------------------------------------------------------

_MASK32 = 0xFFFFFFFF


def _chacha20_block(key, nonce12, counter):
    """One 64-byte ChaCha20 block: the key, a 32-bit block counter and a 96-bit nonce. The rounds work on
    locals, unrolled: the multi-megabyte packet vectors take this many times."""
    M = _MASK32
    s = (0x61707865, 0x3320646E, 0x79622D32, 0x6B206574) + struct.unpack("<8I", key) + \
        (counter & M,) + struct.unpack("<3I", nonce12)
    x0, x1, x2, x3, x4, x5, x6, x7, x8, x9, x10, x11, x12, x13, x14, x15 = s
    for _ in range(10):
        x0 = (x0 + x4) & M; x12 ^= x0; x12 = ((x12 << 16) | (x12 >> 16)) & M
        x8 = (x8 + x12) & M; x4 ^= x8; x4 = ((x4 << 12) | (x4 >> 20)) & M
        x0 = (x0 + x4) & M; x12 ^= x0; x12 = ((x12 << 8) | (x12 >> 24)) & M
        x8 = (x8 + x12) & M; x4 ^= x8; x4 = ((x4 << 7) | (x4 >> 25)) & M
        x1 = (x1 + x5) & M; x13 ^= x1; x13 = ((x13 << 16) | (x13 >> 16)) & M
        x9 = (x9 + x13) & M; x5 ^= x9; x5 = ((x5 << 12) | (x5 >> 20)) & M
        x1 = (x1 + x5) & M; x13 ^= x1; x13 = ((x13 << 8) | (x13 >> 24)) & M
        x9 = (x9 + x13) & M; x5 ^= x9; x5 = ((x5 << 7) | (x5 >> 25)) & M
        x2 = (x2 + x6) & M; x14 ^= x2; x14 = ((x14 << 16) | (x14 >> 16)) & M
        x10 = (x10 + x14) & M; x6 ^= x10; x6 = ((x6 << 12) | (x6 >> 20)) & M
        x2 = (x2 + x6) & M; x14 ^= x2; x14 = ((x14 << 8) | (x14 >> 24)) & M
        x10 = (x10 + x14) & M; x6 ^= x10; x6 = ((x6 << 7) | (x6 >> 25)) & M
        x3 = (x3 + x7) & M; x15 ^= x3; x15 = ((x15 << 16) | (x15 >> 16)) & M
        x11 = (x11 + x15) & M; x7 ^= x11; x7 = ((x7 << 12) | (x7 >> 20)) & M
        x3 = (x3 + x7) & M; x15 ^= x3; x15 = ((x15 << 8) | (x15 >> 24)) & M
        x11 = (x11 + x15) & M; x7 ^= x11; x7 = ((x7 << 7) | (x7 >> 25)) & M
        x0 = (x0 + x5) & M; x15 ^= x0; x15 = ((x15 << 16) | (x15 >> 16)) & M
        x10 = (x10 + x15) & M; x5 ^= x10; x5 = ((x5 << 12) | (x5 >> 20)) & M
        x0 = (x0 + x5) & M; x15 ^= x0; x15 = ((x15 << 8) | (x15 >> 24)) & M
        x10 = (x10 + x15) & M; x5 ^= x10; x5 = ((x5 << 7) | (x5 >> 25)) & M
        x1 = (x1 + x6) & M; x12 ^= x1; x12 = ((x12 << 16) | (x12 >> 16)) & M
        x11 = (x11 + x12) & M; x6 ^= x11; x6 = ((x6 << 12) | (x6 >> 20)) & M
        x1 = (x1 + x6) & M; x12 ^= x1; x12 = ((x12 << 8) | (x12 >> 24)) & M
        x11 = (x11 + x12) & M; x6 ^= x11; x6 = ((x6 << 7) | (x6 >> 25)) & M
        x2 = (x2 + x7) & M; x13 ^= x2; x13 = ((x13 << 16) | (x13 >> 16)) & M
        x8 = (x8 + x13) & M; x7 ^= x8; x7 = ((x7 << 12) | (x7 >> 20)) & M
        x2 = (x2 + x7) & M; x13 ^= x2; x13 = ((x13 << 8) | (x13 >> 24)) & M
        x8 = (x8 + x13) & M; x7 ^= x8; x7 = ((x7 << 7) | (x7 >> 25)) & M
        x3 = (x3 + x4) & M; x14 ^= x3; x14 = ((x14 << 16) | (x14 >> 16)) & M
        x9 = (x9 + x14) & M; x4 ^= x9; x4 = ((x4 << 12) | (x4 >> 20)) & M
        x3 = (x3 + x4) & M; x14 ^= x3; x14 = ((x14 << 8) | (x14 >> 24)) & M
        x9 = (x9 + x14) & M; x4 ^= x9; x4 = ((x4 << 7) | (x4 >> 25)) & M
    out = (x0, x1, x2, x3, x4, x5, x6, x7, x8, x9, x10, x11, x12, x13, x14, x15)
    return struct.pack("<16I", *[(out[i] + s[i]) & M for i in range(16)])


def _nonce(first, second):
    """The 96-bit nonce of a (32-bit, 64-bit) pair, little-endian."""
    return struct.pack("<IQ", first, second)


def chacha20_keystream(key, nonce12, counter, length):
    out = bytearray()
    while len(out) < length:
        out += _chacha20_block(key, nonce12, counter)
        counter += 1
    return bytes(out[:length])


def _xor(data, stream):
    return (int.from_bytes(data, "little") ^ int.from_bytes(stream[:len(data)], "little")).to_bytes(len(data), "little")


def poly1305(key, msg):
    r = int.from_bytes(key[:16], "little") & 0x0FFFFFFC0FFFFFFC0FFFFFFC0FFFFFFF
    s = int.from_bytes(key[16:], "little")
    p = (1 << 130) - 5
    acc = 0
    for i in range(0, len(msg), 16):
        block = msg[i:i + 16]
        acc = (acc + int.from_bytes(block + b"\x01", "little")) * r % p
    return ((acc + s) & ((1 << 128) - 1)).to_bytes(16, "little")


def _pad16(data):
    return b"\x00" * (-len(data) % 16)


def aead_encrypt(key, nonce12, aad, plaintext):
    """ChaCha20-Poly1305 (RFC 8439): the ciphertext followed by the 16-byte tag."""
    ct = _xor(plaintext, chacha20_keystream(key, nonce12, 1, len(plaintext)))
    otk = _chacha20_block(key, nonce12, 0)[:32]
    mac = poly1305(otk, aad + _pad16(aad) + ct + _pad16(ct) + struct.pack("<QQ", len(aad), len(ct)))
    return ct + mac


def aead_decrypt(key, nonce12, aad, ciphertext):
    """The plaintext, or None when the tag does not verify."""
    if len(ciphertext) < 16:
        return None
    ct, tag = ciphertext[:-16], ciphertext[-16:]
    otk = _chacha20_block(key, nonce12, 0)[:32]
    mac = poly1305(otk, aad + _pad16(aad) + ct + _pad16(ct) + struct.pack("<QQ", len(aad), len(ct)))
    if not hmac.compare_digest(mac, tag):
        return None
    return _xor(ct, chacha20_keystream(key, nonce12, 1, len(ct)))


REKEY_INTERVAL = 224


class FSChaCha20:
    """A ChaCha20 stream cut into chunks (the length fields); after every REKEY_INTERVAL chunks the key is
    replaced by the next 32 bytes of the stream and the stream restarts under the next nonce."""

    def __init__(self, key, rekey_interval=REKEY_INTERVAL):
        self._key = bytes(key)
        self._interval = rekey_interval
        self._chunks = 0
        self._rekeys = 0
        self._buffer = b""
        self._block = 0

    def _stream(self, n):
        while len(self._buffer) < n:
            self._buffer += _chacha20_block(self._key, _nonce(0, self._rekeys), self._block)
            self._block += 1
        out, self._buffer = self._buffer[:n], self._buffer[n:]
        return out

    def crypt(self, chunk):
        out = _xor(chunk, self._stream(len(chunk)))
        self._chunks += 1
        if self._chunks == self._interval:
            self._key = self._stream(32)
            self._chunks = 0
            self._rekeys += 1
            self._buffer = b""
            self._block = 0
        return out


class FSChaCha20Poly1305:
    """ChaCha20-Poly1305 with a nonce per packet; after every REKEY_INTERVAL packets the key is replaced by
    32 bytes of keystream under the nonce (0xffffffff, rekey counter)."""

    def __init__(self, key, rekey_interval=REKEY_INTERVAL):
        self._key = bytes(key)
        self._interval = rekey_interval
        self._packets = 0
        self._rekeys = 0

    def _advance(self):
        self._packets += 1
        if self._packets == self._interval:
            self._key = chacha20_keystream(self._key, _nonce(0xFFFFFFFF, self._rekeys), 1, 32)
            self._packets = 0
            self._rekeys += 1

    def encrypt(self, aad, plaintext):
        out = aead_encrypt(self._key, _nonce(self._packets, self._rekeys), aad, plaintext)
        self._advance()
        return out

    def decrypt(self, aad, ciphertext):
        out = aead_decrypt(self._key, _nonce(self._packets, self._rekeys), aad, ciphertext)
        self._advance()
        return out


# --- The frame cipher of one connection ----------------------------------------------------------------------------

# The key schedule's salt is this text followed by the network's 4-byte magic.
V2_SALT_PREFIX = b"vellnor_v2_shared_secret"
LENGTH_LEN = 3
V3_LENGTH_LEN = 8
HEADER_LEN = 1
TAG_LEN = 16
EXPANSION = LENGTH_LEN + HEADER_LEN + TAG_LEN
V3_EXPANSION = V3_LENGTH_LEN + HEADER_LEN + TAG_LEN
DECOY_FLAG = 0x80
MORE_FLAG = 0x40
TERMINATOR_LEN = 16
MAX_CONTENTS_LEN = 0xFFFFFF


class V2Cipher:
    """Keys, terminators and session id of one connection, and its frames of both layouts. Every frame of
    either layout advances the same two streams of its direction."""

    def __init__(self, initiator):
        self.initiator = initiator
        self.session_id = None
        self.send_terminator = None
        self.recv_terminator = None

    def initialize_from_secret(self, shared_secret, magic):
        salt = V2_SALT_PREFIX + bytes(magic)
        keys = {info: hkdf_sha256_32(shared_secret, salt, info.encode())
                for info in ("initiator_L", "initiator_P", "responder_L", "responder_P", "garbage_terminators",
                             "session_id")}
        self.initialize_from_keys(keys["initiator_L"], keys["initiator_P"], keys["responder_L"], keys["responder_P"])
        self.session_id = keys["session_id"]
        first, second = keys["garbage_terminators"][:16], keys["garbage_terminators"][16:]
        self.send_terminator, self.recv_terminator = (first, second) if self.initiator else (second, first)

    def initialize_from_keys(self, initiator_l, initiator_p, responder_l, responder_p):
        ours_l, ours_p, theirs_l, theirs_p = (initiator_l, initiator_p, responder_l, responder_p) if self.initiator \
            else (responder_l, responder_p, initiator_l, initiator_p)
        self._send_l, self._send_p = FSChaCha20(ours_l), FSChaCha20Poly1305(ours_p)
        self._recv_l, self._recv_p = FSChaCha20(theirs_l), FSChaCha20Poly1305(theirs_p)

    # Standard layout: 3-byte little-endian length, header (bit 7: decoy), contents, tag.
    def encrypt(self, contents, aad=b"", ignore=False):
        assert len(contents) <= MAX_CONTENTS_LEN
        length = self._send_l.crypt(len(contents).to_bytes(LENGTH_LEN, "little"))
        return length + self._send_p.encrypt(aad, bytes([DECOY_FLAG if ignore else 0]) + contents)

    def decrypt_length(self, length_bytes):
        return int.from_bytes(self._recv_l.crypt(length_bytes), "little")

    def decrypt(self, rest, aad=b""):
        """(contents, ignore) of a frame without its length field, or None when the tag fails."""
        plain = self._recv_p.decrypt(aad, rest)
        if plain is None:
            return None
        return plain[1:], bool(plain[0] & DECOY_FLAG)

    # V3 layout: 8-byte little-endian length, header (bit 7: decoy, bit 6: more frames follow), contents, tag.
    def encrypt_v3(self, contents, aad=b"", ignore=False, more=False):
        assert len(contents) <= MAX_CONTENTS_LEN
        length = self._send_l.crypt(len(contents).to_bytes(V3_LENGTH_LEN, "little"))
        header = (DECOY_FLAG if ignore else 0) | (MORE_FLAG if more else 0)
        return length + self._send_p.encrypt(aad, bytes([header]) + contents)

    def encrypt_length_v3(self, length):
        """Only the length field of a V3 frame, for any length (also one no frame may have): what a peer that
        announces a frame sends first. Uses up the length cipher's next field like a whole frame would."""
        return self._send_l.crypt(length.to_bytes(V3_LENGTH_LEN, "little"))

    def decrypt_length_v3(self, length_bytes):
        return int.from_bytes(self._recv_l.crypt(length_bytes), "little")

    def decrypt_v3(self, rest, aad=b""):
        """(contents, ignore, more), or None when the tag fails or a reserved header bit is set."""
        plain = self._recv_p.decrypt(aad, rest)
        if plain is None or plain[0] & ~(DECOY_FLAG | MORE_FLAG) & 0xFF:
            return None
        return plain[1:], bool(plain[0] & DECOY_FLAG), bool(plain[0] & MORE_FLAG)


# --- Messages, the handshake and the peer ------------------------------------------------------------------------

REGTEST_MAGIC = bytes.fromhex("fce71ec7")
PROTOCOL_VERSION = 70016
V3_VERSION_BYTE = 0x03
MAX_GARBAGE_LEN = 4095
MESSAGE_TYPE_SIZE = 12
# Message types by short id; 0 introduces the long form (a zero byte and 12 bytes of padded text).
SHORT_IDS = ["", "addr", "block", "blocktxn", "cmpctblock", "feefilter", "filteradd", "filterclear", "filterload",
             "getblocks", "getblocktxn", "getdata", "getheaders", "headers", "inv", "mempool", "merkleblock",
             "notfound", "ping", "pong", "sendcmpct", "tx", "getcfilters", "cfilter", "getcfheaders", "cfheaders",
             "getcfcheckpt", "cfcheckpt", "addrv2"]
_SHORT_ID_OF = {name: i for i, name in enumerate(SHORT_IDS) if name}


def _legacy_address(services, ip16, port):
    return struct.pack("<Q", services) + ip16 + struct.pack(">H", port)


IPV4_LOOPBACK16 = bytes(10) + b"\xff\xff" + bytes([127, 0, 0, 1])


def msg_version(version=PROTOCOL_VERSION, services=0, timestamp=None, addr_recv=(IPV4_LOOPBACK16, 0), nonce=None,
                user_agent=b"/orrindel-test-peer:0.1/", start_height=0, relay=True):
    """("version", payload) with every optional group."""
    import time
    timestamp = int(time.time()) if timestamp is None else timestamp
    nonce = int.from_bytes(os.urandom(8), "little") if nonce is None else nonce
    payload = struct.pack("<iQq", version, services, timestamp)
    payload += _legacy_address(0, addr_recv[0], addr_recv[1])
    payload += _legacy_address(services, bytes(16), 0) + struct.pack("<Q", nonce)
    payload += compact_size(len(user_agent)) + user_agent + struct.pack("<i", start_height) + bytes([1 if relay else 0])
    return "version", payload


def msg_verack():
    return "verack", b""


def msg_ping(nonce):
    return "ping", struct.pack("<Q", nonce)


def msg_pong(nonce):
    return "pong", struct.pack("<Q", nonce)


def msg_headers(headers):
    """("headers", payload) from serialized block headers (80 or 166 bytes each); each travels as a block
    without transactions."""
    return "headers", compact_size(len(headers)) + b"".join(h + b"\x00" for h in headers)


def msg_block(block_bytes):
    """("block", payload) from a serialized block (as getblock with verbosity 0 or generateblock give it)."""
    return "block", block_bytes


INV_BLOCK = 2
INV_WITNESS_BLOCK = 0x40000002


def _inv_list(entries):
    return compact_size(len(entries)) + b"".join(struct.pack("<I", t) + h for t, h in entries)


def msg_inv(entries):
    """("inv", payload) from (type, 32-byte hash in wire order) pairs."""
    return "inv", _inv_list(entries)


def msg_getdata(entries):
    """("getdata", payload) from (type, 32-byte hash in wire order) pairs."""
    return "getdata", _inv_list(entries)


def msg_getheaders(locator, stop=bytes(32)):
    """("getheaders", payload) from locator hashes in wire order, newest first."""
    return "getheaders", struct.pack("<i", PROTOCOL_VERSION) + compact_size(len(locator)) + b"".join(locator) + stop


def msg_getcfilters(filter_type, start_height, stop_hash):
    """("getcfilters", payload): the filters of the blocks from start_height up to stop_hash (32 bytes, wire order)."""
    return "getcfilters", bytes([filter_type]) + struct.pack("<I", start_height) + stop_hash


def msg_getcfheaders(filter_type, start_height, stop_hash):
    """("getcfheaders", payload): the filter hashes of the same range and the header before it."""
    return "getcfheaders", bytes([filter_type]) + struct.pack("<I", start_height) + stop_hash


def msg_getcfcheckpt(filter_type, stop_hash):
    """("getcfcheckpt", payload): the filter headers at every 1000th height up to stop_hash."""
    return "getcfcheckpt", bytes([filter_type]) + stop_hash


def _hash_list(payload, pos):
    count, pos = read_compact_size(payload, pos)
    hashes = [payload[pos + 32 * i:pos + 32 * (i + 1)] for i in range(count)]
    assert pos + 32 * count == len(payload), "trailing bytes"
    return hashes


def parse_cfilter(payload):
    """(filter type, block hash, encoded filter) of a "cfilter" payload."""
    length, pos = read_compact_size(payload, 33)
    assert pos + length == len(payload), "trailing bytes"
    return payload[0], payload[1:33], payload[pos:]


def parse_cfheaders(payload):
    """(filter type, stop hash, previous filter header, filter hashes) of a "cfheaders" payload."""
    return payload[0], payload[1:33], payload[33:65], _hash_list(payload, 65)


def parse_cfcheckpt(payload):
    """(filter type, stop hash, filter headers) of a "cfcheckpt" payload."""
    return payload[0], payload[1:33], _hash_list(payload, 33)


def encode_message_type(msg_type):
    """The type prefix of a message's first frame."""
    if msg_type in _SHORT_ID_OF:
        return bytes([_SHORT_ID_OF[msg_type]])
    raw = msg_type.encode()
    assert len(raw) <= MESSAGE_TYPE_SIZE
    return b"\x00" + raw + bytes(MESSAGE_TYPE_SIZE - len(raw))


def decode_message_type(contents):
    """(type, rest) or None for an unknown short id or a malformed long form."""
    if not contents:
        return None
    if contents[0] != 0:
        if contents[0] >= 33:
            return None
        return (SHORT_IDS[contents[0]] if contents[0] < len(SHORT_IDS) else ""), contents[1:]
    if len(contents) < 1 + MESSAGE_TYPE_SIZE:
        return None
    text = contents[1:1 + MESSAGE_TYPE_SIZE]
    name = text.split(b"\x00", 1)[0]
    if any(c < 0x20 or c > 0x7F for c in name) or any(text[len(name):]):
        return None
    return name.decode(), contents[1 + MESSAGE_TYPE_SIZE:]


def encode_message_frames(cipher, msg_type, payload, max_frame=MAX_CONTENTS_LEN):
    """The V3 frames of one message: the first carries the type and the 8-byte total payload length."""
    prefix = encode_message_type(msg_type) + struct.pack("<Q", len(payload))
    first = min(max_frame - len(prefix), len(payload))
    out = [cipher.encrypt_v3(prefix + payload[:first], more=first < len(payload))]
    pos = first
    while pos < len(payload):
        n = min(max_frame, len(payload) - pos)
        out.append(cipher.encrypt_v3(payload[pos:pos + n], more=pos + n < len(payload)))
        pos += n
    return b"".join(out)


class V2Peer:
    """One end of an encrypted connection on a blocking socket: the key and garbage, the terminator and the
    version packet, then messages in V3 frames. Raises on anything the other end gets wrong."""

    def __init__(self, sock, initiating, magic=REGTEST_MAGIC, garbage=None, secret=None):
        self.sock = sock
        self.initiating = initiating
        self.magic = magic
        self.secret = secret or (int.from_bytes(os.urandom(32), "big") % (N - 1) + 1)
        self.garbage = os.urandom(int.from_bytes(os.urandom(2), "little") % 64) if garbage is None else garbage
        assert len(self.garbage) <= MAX_GARBAGE_LEN
        self.our_key = ellswift_create(self.secret)
        self.cipher = V2Cipher(initiating)

    def recv_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise ConnectionError(f"connection closed after {len(data)} of {n} bytes")
            data += chunk
        return data

    def handshake(self):
        """Both halves of the handshake; returns when the peer's version packet is in."""
        self.sock.sendall(self.our_key + self.garbage)
        their_key = self.recv_exact(64)
        self.cipher.initialize_from_secret(v2_shared_secret(self.secret, self.our_key, their_key, self.initiating),
                                           self.magic)
        self.sock.sendall(self.cipher.send_terminator + self.cipher.encrypt(bytes([V3_VERSION_BYTE]), self.garbage))
        received = b""
        while not received.endswith(self.cipher.recv_terminator):
            if len(received) >= MAX_GARBAGE_LEN + TERMINATOR_LEN:
                raise ConnectionError("missing garbage terminator")
            received += self.recv_exact(1)
        aad = received[:-TERMINATOR_LEN]
        while True:  # decoys may precede the version packet; only the first packet carries the garbage
            length = self.cipher.decrypt_length(self.recv_exact(LENGTH_LEN))
            result = self.cipher.decrypt(self.recv_exact(length + HEADER_LEN + TAG_LEN), aad)
            if result is None:
                raise ConnectionError("version packet decryption failure")
            aad = b""
            contents, ignore = result
            if not ignore:
                self.peer_version = contents
                return

    def send_raw(self, data):
        self.sock.sendall(data)

    def send_message(self, msg_type, payload=b""):
        self.sock.sendall(encode_message_frames(self.cipher, msg_type, payload))

    def send(self, message):
        """A (type, payload) pair from the builders."""
        self.send_message(*message)

    def recv_message(self):
        """(type, payload) of the next message; decoy frames are skipped."""
        msg_type, payload, total = None, b"", None
        while True:
            length = self.cipher.decrypt_length_v3(self.recv_exact(V3_LENGTH_LEN))
            if length > MAX_CONTENTS_LEN:
                raise ConnectionError(f"frame too large ({length} bytes)")
            result = self.cipher.decrypt_v3(self.recv_exact(length + HEADER_LEN + TAG_LEN))
            if result is None:
                raise ConnectionError("frame decryption failure")
            contents, ignore, more = result
            if ignore:
                continue
            if msg_type is None:
                decoded = decode_message_type(contents)
                if decoded is None or len(decoded[1]) < 8:
                    raise ConnectionError("invalid first frame")
                msg_type, rest = decoded
                total, contents = struct.unpack("<Q", rest[:8])[0], rest[8:]
            payload += contents
            if len(payload) > total or (more and len(payload) == total) or (not more and len(payload) < total):
                raise ConnectionError("frames do not add up to the total payload")
            if not more:
                return msg_type, payload

    def recv_until(self, msg_type):
        """The payload of the next message of msg_type; the messages before it are dropped."""
        while True:
            got_type, payload = self.recv_message()
            if got_type == msg_type:
                return payload


def connect_peer(node, timeout=30.0, version=None):
    """A V2Peer on a new connection to the node's P2P port on 127.0.0.1 that has completed the whole inbound
    handshake: key and garbage both ways, the version packets, our "version" (version, else msg_version()) and the
    node's "version" and "verack", then our "verack". Every read of the socket waits at most timeout seconds. The
    messages the node sent before its verack are in peer.handshake_messages as (type, payload) pairs; the node's
    version payload is peer.node_version."""
    sock = socket.create_connection(("127.0.0.1", node.p2p_port), timeout=timeout)
    try:
        peer = V2Peer(sock, initiating=True)
        peer.handshake()
        peer.send(version or msg_version())
        peer.handshake_messages = []
        while True:
            msg_type, payload = peer.recv_message()
            peer.handshake_messages.append((msg_type, payload))
            if msg_type == "version":
                peer.node_version = payload
            if msg_type == "verack":
                break
        peer.send(msg_verack())
        return peer
    except BaseException:
        sock.close()
        raise


# --- Address messages ----------------------------------------------------------------------------------------------

NODE_NETWORK = 1
NODE_WITNESS = 8
NODE_BLAKE2B = 1 << 28
BIP155_IPV4 = 1
BIP155_IPV6 = 2


def _address_bytes(ip_text):
    """(BIP155 network id, raw bytes) of an IPv4 or IPv6 address text."""
    import ipaddress
    ip = ipaddress.ip_address(ip_text)
    return (BIP155_IPV4 if ip.version == 4 else BIP155_IPV6), ip.packed


def msg_addr(entries):
    """("addr", payload) of (time, services, ip text, port) entries, IPv4 and IPv6 in the 16-byte legacy form."""
    payload = compact_size(len(entries))
    for time_, services, ip_text, port in entries:
        net, raw = _address_bytes(ip_text)
        ip16 = bytes(10) + b"\xff\xff" + raw if net == BIP155_IPV4 else raw
        payload += struct.pack("<I", time_) + _legacy_address(services, ip16, port)
    return "addr", payload


def msg_addrv2(entries):
    """("addrv2", payload) of (time, services, ip text, port) entries in the BIP155 form."""
    payload = compact_size(len(entries))
    for time_, services, ip_text, port in entries:
        net, raw = _address_bytes(ip_text)
        payload += struct.pack("<I", time_) + compact_size(services) + bytes([net]) + compact_size(len(raw)) + raw
        payload += struct.pack(">H", port)
    return "addrv2", payload


def msg_getaddr():
    return "getaddr", b""


def parse_addr(msg_type, payload):
    """The (time, services, ip text, port) entries of an "addr" or "addrv2" payload of IPv4 and IPv6 addresses."""
    import ipaddress
    from .wallet import read_compact_size
    count, pos = read_compact_size(payload, 0)
    entries = []
    for _ in range(count):
        (time_,) = struct.unpack_from("<I", payload, pos)
        pos += 4
        if msg_type == "addrv2":
            services, pos = read_compact_size(payload, pos)
            net = payload[pos]
            length, pos = read_compact_size(payload, pos + 1)
            raw = payload[pos:pos + length]
            pos += length
            ip = ipaddress.ip_address(raw) if net in (BIP155_IPV4, BIP155_IPV6) else None
        else:
            (services,) = struct.unpack_from("<Q", payload, pos)
            ip = ipaddress.ip_address(payload[pos + 8:pos + 24])
            pos += 24
            if ip.ipv4_mapped:
                ip = ip.ipv4_mapped
        (port,) = struct.unpack_from(">H", payload, pos)
        pos += 2
        entries.append((time_, services, str(ip) if ip else None, port))
    return entries


# --- Listening ---------------------------------------------------------------------------------------------------

def poll_message(peer, timeout=0.05):
    """The next message from the node on peer's connection as (msg_type, payload), or None when none came within
    timeout; once the node has gone, closes the socket and raises ConnectionError."""
    if not select.select([peer.sock], [], [], timeout)[0]:
        return None
    try:
        return peer.recv_message()
    except (ConnectionError, OSError) as e:
        peer.sock.close()
        raise ConnectionError("the node closed the connection") from e


def answer_as_block_peer(peer, msg_type, payload, headers, wire_hashes):
    """What a scripted peer serving a chain answers alike, for one message from the node: "version" with its own
    version (a full node's services, at the chain's height) and "verack", "ping" with "pong", and "getheaders" with
    up to 2,000 of headers (raw, by height) after the best block of the locator that wire_hashes (wire-order hash to
    height) knows. True when the message was one of those."""
    if msg_type == "version":
        peer.send(msg_version(services=NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B, start_height=len(headers) - 1))
        peer.send(msg_verack())
    elif msg_type == "ping":
        peer.send(msg_pong(struct.unpack("<Q", payload)[0]))
    elif msg_type == "getheaders":
        count, pos = read_compact_size(payload, 4)
        locator = [payload[pos + 32 * i:pos + 32 * (i + 1)] for i in range(count)]
        start = max((wire_hashes[h] for h in locator if h in wire_hashes), default=0) + 1
        peer.send(msg_headers(headers[start:start + 2000]))
    else:
        return False
    return True


def serve_as_block_peer(peer, headers, wire_hashes, commands, on_command, on_message):
    """Runs a scripted peer serving a chain until the node goes: each command taken from the queue commands goes to
    on_command(command), each message from the node that answer_as_block_peer does not answer to
    on_message(msg_type, payload)."""
    while True:
        try:
            on_command(commands.get_nowait())
        except queue.Empty:
            pass
        try:
            message = poll_message(peer)
        except ConnectionError:
            return
        if message is not None and not answer_as_block_peer(peer, *message, headers, wire_hashes):
            on_message(*message)


def requested_blocks(payload, wire_hashes):
    """The heights of the blocks a "getdata" asks for, among those wire_hashes (wire-order hash to height) knows."""
    count, pos = read_compact_size(payload, 0)
    heights = []
    for i in range(count):
        kind, block_hash = struct.unpack_from("<I32s", payload, pos + 36 * i)
        if kind in (INV_BLOCK, INV_WITNESS_BLOCK) and block_hash in wire_hashes:
            heights.append(wire_hashes[block_hash])
    return heights


class PeerListener:
    """A socket on 127.0.0.1 that a node dials (for example with -connect=127.0.0.1:<port>). accept() takes one
    connection and runs the responding half of the encrypted handshake; the node then sends its "version" first.
    Use as a context manager, or close() it."""

    def __init__(self, port=0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]

    def accept(self, timeout=60.0):
        """The V2Peer of the next connection, past the handshake; raises socket.timeout when none comes."""
        self.sock.settimeout(timeout)
        conn, _ = self.sock.accept()
        conn.settimeout(timeout)
        peer = V2Peer(conn, initiating=False)
        peer.handshake()
        return peer

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def closed_by_peer(sock, timeout=30.0):
    """True when the other end closes the connection (reset included) within timeout seconds; bytes are read and
    dropped meanwhile."""
    sock.settimeout(timeout)
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            if not sock.recv(4096):
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False
    return False
