"""Compact block filters as the test peer checks them, written from BIP 158 alone (standard library only).

A filter is the Golomb-coded set of a block's scripts: SipHash-2-4 of each script, keyed with the first 16 bytes of
the block hash, mapped onto [0, N * M), sorted, and written as Golomb-Rice codes of the differences after the
CompactSize of N. `python3 -m framework.blockfilter` (from test/functional) checks the encoder against published
SipHash values and hand-made encodings.
"""

import struct

from .wallet import compact_size, hash256

BASIC_FILTER_P = 19
BASIC_FILTER_M = 784931
FILTER_TYPES = {"basic": 0, "v0": 2}

_MASK64 = (1 << 64) - 1


def _rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & _MASK64


def siphash24(k0, k1, data):
    """SipHash-2-4 of the bytes under the two 64-bit keys, as an integer."""
    v0 = k0 ^ 0x736F6D6570736575
    v1 = k1 ^ 0x646F72616E646F6D
    v2 = k0 ^ 0x6C7967656E657261
    v3 = k1 ^ 0x7465646279746573

    def rounds(n):
        nonlocal v0, v1, v2, v3
        for _ in range(n):
            v0 = (v0 + v1) & _MASK64
            v1 = _rotl(v1, 13) ^ v0
            v0 = _rotl(v0, 32)
            v2 = (v2 + v3) & _MASK64
            v3 = _rotl(v3, 16) ^ v2
            v0 = (v0 + v3) & _MASK64
            v3 = _rotl(v3, 21) ^ v0
            v2 = (v2 + v1) & _MASK64
            v1 = _rotl(v1, 17) ^ v2
            v2 = _rotl(v2, 32)

    tail_len = len(data) % 8
    for i in range(0, len(data) - tail_len, 8):
        (m,) = struct.unpack_from("<Q", data, i)
        v3 ^= m
        rounds(2)
        v0 ^= m
    last = ((len(data) & 0xFF) << 56) | int.from_bytes(data[len(data) - tail_len:], "little")
    v3 ^= last
    rounds(2)
    v0 ^= last
    v2 ^= 0xFF
    rounds(4)
    return v0 ^ v1 ^ v2 ^ v3


def filter_elements(created_scripts, spent_scripts, v0_only=False):
    """The distinct scripts of a block's filter: created outputs that are not empty and do not begin with OP_RETURN,
    spent outputs that are not empty; with v0_only, witness version-0 programs of 20 or 32 bytes alone."""
    def admitted(script):
        if not script:
            return False
        if v0_only:
            return len(script) in (22, 34) and script[0] == 0 and script[1] == len(script) - 2
        return True

    elements = {bytes(s) for s in created_scripts if admitted(s) and s[0] != 0x6A}
    elements |= {bytes(s) for s in spent_scripts if admitted(s)}
    return elements


def encode_filter(block_hash, elements, p=BASIC_FILTER_P, m=BASIC_FILTER_M):
    """The encoded filter of the elements for the block whose hash is given as its 32 stored bytes (the reverse of
    the hex shown by RPC)."""
    assert len(block_hash) == 32
    k0, k1 = struct.unpack_from("<QQ", block_hash)
    elements = set(elements)
    n = len(elements)
    f = n * m
    values = sorted((siphash24(k0, k1, e) * f) >> 64 for e in elements)
    acc = 0  # the bits written so far, most significant first
    nbits = 0
    last = 0
    for v in values:
        delta = v - last
        last = v
        q = delta >> p
        acc = (acc << (q + 1)) | (((1 << q) - 1) << 1)
        acc = (acc << p) | (delta & ((1 << p) - 1))
        nbits += q + 1 + p
    pad = -nbits % 8
    body = (acc << pad).to_bytes((nbits + pad) // 8, "big") if nbits else b""
    return compact_size(n) + body


def filter_hash(encoded):
    return hash256(encoded)


def filter_header(encoded, prev_header=bytes(32)):
    """The filter header of a block after the previous block's (32 zero bytes before the genesis block)."""
    return hash256(filter_hash(encoded) + prev_header)


def serialized_filter(filter_type, block_hash, encoded):
    """The byte form of one block's filter: type, block hash, then the encoded filter with its length."""
    return bytes([filter_type]) + block_hash + compact_size(len(encoded)) + encoded


def _self_check():
    key = bytes(range(16))
    k0, k1 = struct.unpack("<QQ", key)
    assert siphash24(k0, k1, b"") == 0x726FDB47DD0E0E31
    assert siphash24(k0, k1, bytes(range(15))) == 0xA129CA6149BE45E5
    assert siphash24(k0, k1, bytes(range(8))) == 0x93F5F5799A932462

    block_hash = bytes(range(32))
    assert encode_filter(block_hash, []) == b"\x00"
    assert filter_header(b"\x00") == hash256(hash256(b"\x00") + bytes(32))
    # One element: its value v in [0, M) is written as q ones, a zero and 19 bits.
    script = bytes.fromhex("0014" + "11" * 20)
    v = (siphash24(*struct.unpack_from("<QQ", block_hash), script) * BASIC_FILTER_M) >> 64
    bits = "1" * (v >> 19) + "0" + format(v & 0x7FFFF, "019b")
    bits += "0" * (-len(bits) % 8)
    assert encode_filter(block_hash, [script]) == b"\x01" + int(bits, 2).to_bytes(len(bits) // 8, "big")
    assert encode_filter(block_hash, [bytes([i, 1]) for i in range(253)])[:3] == b"\xfd\xfd\x00"

    p2wsh = bytes.fromhex("0020" + "22" * 32)
    taproot = bytes.fromhex("5120" + "33" * 32)
    # The node's unit tests hold the same bytes, hash and header.
    three = encode_filter(block_hash, [script, p2wsh, taproot])
    assert three.hex() == "03bb95c3f935c7519c"
    assert filter_hash(three)[::-1].hex() == "a6274b17e6ac53b9d361933eb02a303116db4c29074363b7f53b05770c80804f"
    assert filter_header(three)[::-1].hex() == "cef02624a346bf898bd0b6d79958ed5d8661dea289de751d156b663492d0e159"
    op_return = bytes.fromhex("6a04deadbeef")
    created = [script, p2wsh, taproot, b"", op_return]
    assert filter_elements(created, [op_return, b""]) == {script, p2wsh, taproot, op_return}
    assert filter_elements(created, [op_return], v0_only=True) == {script, p2wsh}
    assert serialized_filter(0, block_hash, b"\x00") == b"\x00" + block_hash + b"\x01\x00"


if __name__ == "__main__":
    _self_check()
    print("blockfilter self-check passed")
