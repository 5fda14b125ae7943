"""A mini wallet for end-to-end tests, independent of the node's own code: secp256k1 keys, ECDSA signatures with
RFC 6979 nonces and low S, the unified signature digest (tag "UnifiedSighash", hash type 0x21, signature version 1,
an empty script code, every spent amount and script), key-hash (P2WPKH) outputs with Bech32 addresses, and the
transaction and block forms it reads and writes.

It mines to itself (generateblock with submit false, the coinbase read from the block's hex, then submitblock),
keeps the coins it owns with their heights, and builds signed spends, chains, parent-child packages and double
spends. It pays only key-hash outputs."""

import hashlib
import hmac
import struct

# --- hashes ----------------------------------------------------------------------------------------------------


def sha256(data):
    return hashlib.sha256(data).digest()


def hash256(data):
    return sha256(sha256(data))


def _ripemd160_pure(data):
    """RIPEMD-160 for Pythons whose hashlib lacks it."""
    def rol(x, n):
        return ((x << n) | (x >> (32 - n))) & 0xFFFFFFFF

    r1 = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 7, 4, 13, 1, 10, 6, 15, 3, 12, 0, 9, 5, 2, 14, 11, 8,
          3, 10, 14, 4, 9, 15, 8, 1, 2, 7, 0, 6, 13, 11, 5, 12, 1, 9, 11, 10, 0, 8, 12, 4, 13, 3, 7, 15, 14, 5, 6, 2,
          4, 0, 5, 9, 7, 12, 2, 10, 14, 1, 3, 8, 11, 6, 15, 13]
    r2 = [5, 14, 7, 0, 9, 2, 11, 4, 13, 6, 15, 8, 1, 10, 3, 12, 6, 11, 3, 7, 0, 13, 5, 10, 14, 15, 8, 12, 4, 9, 1, 2,
          15, 5, 1, 3, 7, 14, 6, 9, 11, 8, 12, 2, 10, 0, 4, 13, 8, 6, 4, 1, 3, 11, 15, 0, 5, 12, 2, 13, 9, 7, 10, 14,
          12, 15, 10, 4, 1, 5, 8, 7, 6, 2, 13, 14, 0, 3, 9, 11]
    s1 = [11, 14, 15, 12, 5, 8, 7, 9, 11, 13, 14, 15, 6, 7, 9, 8, 7, 6, 8, 13, 11, 9, 7, 15, 7, 12, 15, 9, 11, 7, 13, 12,
          11, 13, 6, 7, 14, 9, 13, 15, 14, 8, 13, 6, 5, 12, 7, 5, 11, 12, 14, 15, 14, 15, 9, 8, 9, 14, 5, 6, 8, 6, 5, 12,
          9, 15, 5, 11, 6, 8, 13, 12, 5, 12, 13, 14, 11, 8, 5, 6]
    s2 = [8, 9, 9, 11, 13, 15, 15, 5, 7, 7, 8, 11, 14, 14, 12, 6, 9, 13, 15, 7, 12, 8, 9, 11, 7, 7, 12, 7, 6, 15, 13, 11,
          9, 7, 15, 11, 8, 6, 6, 14, 12, 13, 5, 14, 13, 13, 7, 5, 15, 5, 8, 11, 14, 14, 6, 14, 6, 9, 12, 9, 12, 5, 15, 8,
          8, 5, 12, 9, 12, 5, 14, 6, 8, 13, 6, 5, 15, 13, 11, 11]
    k1 = [0x00000000, 0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xA953FD4E]
    k2 = [0x50A28BE6, 0x5C4DD124, 0x6D703EF3, 0x7A6D76E9, 0x00000000]

    def f(j, x, y, z):
        if j < 16:
            return x ^ y ^ z
        if j < 32:
            return (x & y) | (~x & z)
        if j < 48:
            return (x | ~y) ^ z
        if j < 64:
            return (x & z) | (y & ~z)
        return x ^ (y | ~z)

    h = [0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0]
    msg = data + b"\x80" + b"\x00" * ((55 - len(data)) % 64) + struct.pack("<Q", 8 * len(data))
    for off in range(0, len(msg), 64):
        x = struct.unpack("<16I", msg[off:off + 64])
        al, bl, cl, dl, el = h
        ar, br, cr, dr, er = h
        for j in range(80):
            t = (rol((al + (f(j, bl, cl, dl) & 0xFFFFFFFF) + x[r1[j]] + k1[j // 16]) & 0xFFFFFFFF, s1[j]) + el) & 0xFFFFFFFF
            al, el, dl, cl, bl = el, dl, rol(cl, 10), bl, t
            t = (rol((ar + (f(79 - j, br, cr, dr) & 0xFFFFFFFF) + x[r2[j]] + k2[j // 16]) & 0xFFFFFFFF, s2[j]) + er) & 0xFFFFFFFF
            ar, er, dr, cr, br = er, dr, rol(cr, 10), br, t
        t = (h[1] + cl + dr) & 0xFFFFFFFF
        h[1] = (h[2] + dl + er) & 0xFFFFFFFF
        h[2] = (h[3] + el + ar) & 0xFFFFFFFF
        h[3] = (h[4] + al + br) & 0xFFFFFFFF
        h[4] = (h[0] + bl + cr) & 0xFFFFFFFF
        h[0] = t
    return struct.pack("<5I", *h)


def ripemd160(data):
    try:
        return hashlib.new("ripemd160", data).digest()
    except ValueError:
        return _ripemd160_pure(data)


def hash160(data):
    return ripemd160(sha256(data))


def tagged_hash_prefix(tag):
    t = sha256(tag.encode())
    return t + t


# --- secp256k1 ---------------------------------------------------------------------------------------------------

P = 2**256 - 2**32 - 977
N = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141
G = (0x79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798,
     0x483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8)


def _point_add(a, b):
    if a is None:
        return b
    if b is None:
        return a
    if a[0] == b[0] and (a[1] + b[1]) % P == 0:
        return None
    if a == b:
        lam = 3 * a[0] * a[0] * pow(2 * a[1], P - 2, P) % P
    else:
        lam = (b[1] - a[1]) * pow(b[0] - a[0], P - 2, P) % P
    x = (lam * lam - a[0] - b[0]) % P
    return x, (lam * (a[0] - x) - a[1]) % P


def point_mul(k, point=G):
    result = None
    addend = point
    while k:
        if k & 1:
            result = _point_add(result, addend)
        addend = _point_add(addend, addend)
        k >>= 1
    return result


def compressed_pubkey(secret):
    x, y = point_mul(secret)
    return bytes([2 + (y & 1)]) + x.to_bytes(32, "big")


def rfc6979_nonce(secret, digest):
    """The deterministic nonce of RFC 6979 with HMAC-SHA256 for a 32-byte digest."""
    x = secret.to_bytes(32, "big")
    h = (int.from_bytes(digest, "big") % N).to_bytes(32, "big")
    v = b"\x01" * 32
    k = b"\x00" * 32
    k = hmac.new(k, v + b"\x00" + x + h, hashlib.sha256).digest()
    v = hmac.new(k, v, hashlib.sha256).digest()
    k = hmac.new(k, v + b"\x01" + x + h, hashlib.sha256).digest()
    v = hmac.new(k, v, hashlib.sha256).digest()
    while True:
        v = hmac.new(k, v, hashlib.sha256).digest()
        candidate = int.from_bytes(v, "big")
        if 1 <= candidate < N:
            return candidate
        k = hmac.new(k, v + b"\x00", hashlib.sha256).digest()
        v = hmac.new(k, v, hashlib.sha256).digest()


def _der_int(value):
    b = value.to_bytes(32, "big").lstrip(b"\x00") or b"\x00"
    if b[0] & 0x80:
        b = b"\x00" + b
    return b"\x02" + bytes([len(b)]) + b


def ecdsa_sign(secret, digest):
    """A strict DER signature with low S of the 32-byte digest."""
    z = int.from_bytes(digest, "big") % N
    k = rfc6979_nonce(secret, digest)
    r = point_mul(k)[0] % N
    s = pow(k, N - 2, N) * (z + r * secret) % N
    if s > N // 2:
        s = N - s
    body = _der_int(r) + _der_int(s)
    return b"\x30" + bytes([len(body)]) + body


# --- Bech32 addresses --------------------------------------------------------------------------------------------

BECH32_CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l"
HRP = "gvxrrt"


def _bech32_polymod(values):
    gen = [0x3B6A57B2, 0x26508E6D, 0x1EA119FA, 0x3D4233DD, 0x2A1462B3]
    chk = 1
    for v in values:
        top = chk >> 25
        chk = (chk & 0x1FFFFFF) << 5 ^ v
        for i in range(5):
            chk ^= gen[i] if (top >> i) & 1 else 0
    return chk


def _convert_bits(data, frombits, tobits):
    acc = bits = 0
    out = []
    for value in data:
        acc = (acc << frombits) | value
        bits += frombits
        while bits >= tobits:
            bits -= tobits
            out.append((acc >> bits) & ((1 << tobits) - 1))
    if bits:
        out.append((acc << (tobits - bits)) & ((1 << tobits) - 1))
    return out


def segwit_v0_address(program, hrp=HRP):
    data = [0] + _convert_bits(program, 8, 5)
    expanded = [ord(c) >> 5 for c in hrp] + [0] + [ord(c) & 31 for c in hrp]
    polymod = _bech32_polymod(expanded + data + [0] * 6) ^ 1
    checksum = [(polymod >> 5 * (5 - i)) & 31 for i in range(6)]
    return hrp + "1" + "".join(BECH32_CHARSET[d] for d in data + checksum)


# --- transactions ------------------------------------------------------------------------------------------------


def compact_size(n):
    if n < 0xFD:
        return bytes([n])
    if n <= 0xFFFF:
        return b"\xfd" + struct.pack("<H", n)
    if n <= 0xFFFFFFFF:
        return b"\xfe" + struct.pack("<I", n)
    return b"\xff" + struct.pack("<Q", n)


B58_ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def base58check(payload):
    data = payload + hash256(payload)[:4]
    n = int.from_bytes(data, "big")
    text = ""
    while n:
        n, r = divmod(n, 58)
        text = B58_ALPHABET[r] + text
    return "1" * (len(data) - len(data.lstrip(b"\x00"))) + text


def read_compact_size(data, pos):
    first = data[pos]
    if first < 0xFD:
        return first, pos + 1
    size = {0xFD: 2, 0xFE: 4, 0xFF: 8}[first]
    return int.from_bytes(data[pos + 1:pos + 1 + size], "little"), pos + 1 + size


class TxOut:
    def __init__(self, value, script):
        self.value = value
        self.script = script

    def serialize(self):
        return struct.pack("<q", self.value) + compact_size(len(self.script)) + self.script


class TxIn:
    def __init__(self, txid, index, sequence=0xFFFFFFFF, script_sig=b"", witness=None):
        self.txid = txid  # 32 bytes in stored order
        self.index = index
        self.sequence = sequence
        self.script_sig = script_sig
        self.witness = witness or []

    def prevout(self):
        return self.txid + struct.pack("<I", self.index)


class Transaction:
    def __init__(self, version=2, inputs=None, outputs=None, lock_time=0):
        self.version = version
        self.inputs = inputs or []
        self.outputs = outputs or []
        self.lock_time = lock_time

    def serialize(self, with_witness=True):
        with_witness = with_witness and any(i.witness for i in self.inputs)
        out = struct.pack("<I", self.version)
        if with_witness:
            out += b"\x00\x01"
        out += compact_size(len(self.inputs))
        for i in self.inputs:
            out += i.prevout() + compact_size(len(i.script_sig)) + i.script_sig + struct.pack("<I", i.sequence)
        out += compact_size(len(self.outputs))
        for o in self.outputs:
            out += o.serialize()
        if with_witness:
            for i in self.inputs:
                out += compact_size(len(i.witness))
                for item in i.witness:
                    out += compact_size(len(item)) + item
        return out + struct.pack("<I", self.lock_time)

    def txid_bytes(self):
        return hash256(self.serialize(with_witness=False))

    def txid(self):
        """The txid as the node writes it: the double SHA-256, last byte first."""
        return self.txid_bytes()[::-1].hex()

    def hex(self):
        return self.serialize().hex()

    @classmethod
    def parse(cls, data, pos=0):
        """(transaction, position after it) from bytes in either form."""
        tx = cls()
        tx.version = struct.unpack_from("<I", data, pos)[0]
        pos += 4
        with_witness = data[pos] == 0 and data[pos + 1] != 0
        if with_witness:
            pos += 2
        count, pos = read_compact_size(data, pos)
        for _ in range(count):
            txid, index = data[pos:pos + 32], struct.unpack_from("<I", data, pos + 32)[0]
            length, pos = read_compact_size(data, pos + 36)
            script = data[pos:pos + length]
            pos += length
            tx.inputs.append(TxIn(txid, index, struct.unpack_from("<I", data, pos)[0], script))
            pos += 4
        count, pos = read_compact_size(data, pos)
        for _ in range(count):
            value = struct.unpack_from("<q", data, pos)[0]
            length, pos = read_compact_size(data, pos + 8)
            tx.outputs.append(TxOut(value, data[pos:pos + length]))
            pos += length
        if with_witness:
            for i in tx.inputs:
                items, pos = read_compact_size(data, pos)
                for _ in range(items):
                    length, pos = read_compact_size(data, pos)
                    i.witness.append(data[pos:pos + length])
                    pos += length
        tx.lock_time = struct.unpack_from("<I", data, pos)[0]
        return tx, pos + 4


SIGHASH_ALL_UNIFIED = 0x21
SIGVERSION_WITNESS_V0 = 1


def unified_digest(tx, index, spent, hash_type=SIGHASH_ALL_UNIFIED):
    """The unified digest of input index of tx, spent the list of TxOut it spends; ALL only (no ANYONECANPAY),
    signature version 1, the empty script code."""
    assert hash_type & 0x20 and not hash_type & 0x80 and hash_type & 0x1F not in (2, 3)
    prevouts = sha256(b"".join(i.prevout() for i in tx.inputs))
    amounts = sha256(b"".join(struct.pack("<q", o.value) for o in spent))
    scripts = sha256(b"".join(compact_size(len(o.script)) + o.script for o in spent))
    sequences = sha256(b"".join(struct.pack("<I", i.sequence) for i in tx.inputs))
    outputs = sha256(b"".join(o.serialize() for o in tx.outputs))
    message = (b"\x00" + bytes([hash_type & 0xFF]) + struct.pack("<II", tx.version, tx.lock_time) + b"\x00" +
               prevouts + amounts + scripts + sequences + outputs + bytes([SIGVERSION_WITNESS_V0]) +
               struct.pack("<I", index) + b"\x00")
    return sha256(tagged_hash_prefix("UnifiedSighash") + message)


# --- blocks ------------------------------------------------------------------------------------------------------


def header_length(block):
    """166 bytes for a version-2 header (bit 31 of the version word), else 80."""
    return 166 if block[3] & 0x80 else 80


def parse_block(data):
    """(header bytes, list of transactions)."""
    pos = header_length(data)
    header = data[:pos]
    count, pos = read_compact_size(data, pos)
    txs = []
    for _ in range(count):
        tx, pos = Transaction.parse(data, pos)
        txs.append(tx)
    assert pos == len(data), "trailing bytes after the block"
    return header, txs


def header_prev_hash(header):
    return header[4:36][::-1].hex()


def header_height(header):
    """The committed height of a version-2 header."""
    return struct.unpack_from("<i", header, 130)[0]


# --- the wallet --------------------------------------------------------------------------------------------------

COIN = 100_000_000
COINBASE_MATURITY = 100


class Coin:
    def __init__(self, txid_bytes, index, value, height, coinbase):
        self.txid_bytes = txid_bytes
        self.index = index
        self.value = value
        self.height = height  # None while unconfirmed
        self.coinbase = coinbase

    @property
    def txid(self):
        return self.txid_bytes[::-1].hex()


class MiniWallet:
    """One key; the coins paid to its key-hash output. rpc is a framework.rpc.RPCClient."""

    def __init__(self, rpc, secret=1):
        self.rpc = rpc
        self.secret = secret
        self.pubkey = compressed_pubkey(secret)
        self.key_hash = hash160(self.pubkey)
        self.script = b"\x00\x14" + self.key_hash
        self.address = segwit_v0_address(self.key_hash)
        self.coins = []

    # Chain state through the mining commands.

    def build_block(self, transactions=()):
        """A solved block on the tip paying this wallet, not submitted: (generateblock's reply, header,
        transactions)."""
        reply = self.rpc.call("generateblock", self.address, [t if isinstance(t, str) else t.hex()
                                                              for t in transactions], False)
        header, txs = parse_block(bytes.fromhex(reply["hex"]))
        return reply, header, txs

    def tip(self):
        """(hash, height) of the active tip, read off a block built on it."""
        _, header, _ = self.build_block()
        return header_prev_hash(header), header_height(header) - 1

    def mine(self, count=1, transactions=()):
        """Mines count blocks to itself (the first with the given transactions) and records the coinbases and the
        confirmed outputs it owns. The block hashes."""
        hashes = []
        for n in range(count):
            reply, header, txs = self.build_block(transactions if n == 0 else ())
            result = self.rpc.call("submitblock", reply["hex"])
            assert result is None, result
            height = header_height(header)
            for i, tx in enumerate(txs):
                self._record(tx, height, coinbase=i == 0)
            hashes.append(reply["hash"])
        return hashes

    def _record(self, tx, height, coinbase=False):
        spent = {(i.txid, i.index) for i in tx.inputs}
        self.coins = [c for c in self.coins if (c.txid_bytes, c.index) not in spent]
        for n, out in enumerate(tx.outputs):
            if out.script == self.script:
                self.coins.append(Coin(tx.txid_bytes(), n, out.value, height, coinbase))

    def mature_coins(self, next_height):
        return [c for c in self.coins if c.height is not None and
                (not c.coinbase or next_height - c.height >= COINBASE_MATURITY)]

    # Spends.

    def sign(self, tx, spent):
        for n, txin in enumerate(tx.inputs):
            digest = unified_digest(tx, n, spent)
            txin.witness = [ecdsa_sign(self.secret, digest) + bytes([SIGHASH_ALL_UNIFIED]), self.pubkey]
        return tx

    def spend(self, coins, outputs=None, fee=10_000, sequence=0xFFFFFFFF, lock_time=0):
        """A signed transaction spending coins (Coin records) to outputs (list of (script, value)), by default one
        output of everything but the fee back to this wallet. The coins are not marked spent."""
        total = sum(c.value for c in coins)
        if outputs is None:
            outputs = [(self.script, total - fee)]
        tx = Transaction(2, [TxIn(c.txid_bytes, c.index, sequence) for c in coins],
                         [TxOut(value, script) for script, value in outputs], lock_time)
        return self.sign(tx, [TxOut(c.value, self.script) for c in coins])

    @staticmethod
    def output_coin(tx, index=0, height=None):
        """The Coin of an output of a transaction built here."""
        return Coin(tx.txid_bytes(), index, tx.outputs[index].value, height, False)

    def chain(self, coin, length, fee=10_000):
        """length transactions, each spending output 0 of the one before, the first spending coin."""
        txs = []
        for _ in range(length):
            tx = self.spend([coin], fee=fee)
            txs.append(tx)
            coin = self.output_coin(tx)
        return txs


# --- descriptor checksums ---------------------------------------------------------------------------------------

DESCRIPTOR_INPUT_CHARSET = ("0123456789()[],'/*abcdefgh@:$%{}IJKLMNOPQRSTUVWXYZ&+-.;<=>?!^_|~"
                            "ijklmnopqrstuvwxyzABCDEFGH`#\"\\ ")
DESCRIPTOR_CHECKSUM_CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l"
_DESCRIPTOR_GENERATORS = (0xf5dee51989, 0xa9fdca3312, 0x1bab10e32d, 0x3706b1677a, 0x644d626ffd)


def _descriptor_polymod(c, value):
    top = c >> 35
    c = ((c & 0x7ffffffff) << 5) ^ value
    for bit, generator in enumerate(_DESCRIPTOR_GENERATORS):
        if (top >> bit) & 1:
            c ^= generator
    return c


def descriptor_checksum(text):
    """The eight checksum characters of descriptor text (which must hold only printable ASCII)."""
    c, cls, count = 1, 0, 0
    for ch in text:
        pos = DESCRIPTOR_INPUT_CHARSET.index(ch)
        c = _descriptor_polymod(c, pos & 31)
        cls = cls * 3 + (pos >> 5)
        count += 1
        if count == 3:
            c, cls, count = _descriptor_polymod(c, cls), 0, 0
    if count:
        c = _descriptor_polymod(c, cls)
    for _ in range(8):
        c = _descriptor_polymod(c, 0)
    c ^= 1
    return "".join(DESCRIPTOR_CHECKSUM_CHARSET[(c >> (5 * (7 - j))) & 31] for j in range(8))


def with_descriptor_checksum(text):
    return text + "#" + descriptor_checksum(text)
