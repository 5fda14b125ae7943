#include <crypto/aes.h>

#include <crypto/cleanse.h>
#include <crypto/common.h>

#include <cstring>

// The 16-byte state is held bit-sliced: slice b has bit b of byte i at bit position i, and byte i is
// row i % 4 of column i / 4 (the FIPS 197 input order). Every step is a fixed sequence of shifts,
// ANDs and XORs on the slices, so nothing indexes a table or branches on the key or the data.

namespace {

using Slices = AesSlicedBlock;

/** Transposes a matrix of 8x8 bits: bit j of byte i goes to bit i of byte j. */
uint64_t Transpose8x8(uint64_t x)
{
    uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AA;
    x ^= t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCC;
    x ^= t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0;
    x ^= t ^ (t << 28);
    return x;
}

void Load(Slices& s, const unsigned char* in)
{
    const uint64_t lo = Transpose8x8(ReadLE64(in)), hi = Transpose8x8(ReadLE64(in + 8));
    for (int b = 0; b < 8; ++b) s.slice[b] = static_cast<uint16_t>(((lo >> (8 * b)) & 0xFF) | ((hi >> (8 * b)) & 0xFF) << 8);
}

void Store(unsigned char* out, const Slices& s)
{
    uint64_t lo = 0, hi = 0;
    for (int b = 0; b < 8; ++b) {
        lo |= uint64_t{static_cast<uint8_t>(s.slice[b])} << (8 * b);
        hi |= uint64_t{static_cast<uint8_t>(s.slice[b] >> 8)} << (8 * b);
    }
    WriteLE64(out, Transpose8x8(lo));
    WriteLE64(out + 8, Transpose8x8(hi));
}

// SubBytes as a fixed circuit: the inverse in GF(2^8) is taken in an isomorphic tower of fields,
// GF(2^8) = GF(2^4)[Y]/(Y^2 + Y + L), GF(2^4) = GF(2^2)[Z]/(Z^2 + Z + W), GF(2^2) = GF(2)[W]/(W^2 + W + 1),
// with L = ZW. There an inversion costs three GF(2^4) products and one GF(2^4) inversion, which in
// turn cost GF(2^2) products of three ANDs each: 36 ANDs in all instead of the hundreds of x^254.
// The changes of basis into and out of the tower are 8x8 bit matrices, with the affine map of the
// S-box (or the inverse of it) folded into them. A tower element's bit k is the coefficient of
// 1, W, Z, ZW, Y, YW, YZ, YZW for k = 0 to 7; the matrices were derived with W = 0xbc, Z = 0x5c,
// Y = 0xf2 in the AES field, and the tests check the circuit against the definition for every byte.

/** Row i: which input slices are XORed into output slice i; then bit i of `invert` complements it. */
struct BitMatrix {
    uint8_t rows[8];
    uint8_t invert;
};

constexpr BitMatrix AES_TO_TOWER = {{0x73, 0x38, 0x42, 0xc8, 0x70, 0x0c, 0xde, 0xa0}, 0};
/** Tower to the AES field, then the forward affine map and its constant 0x63. */
constexpr BitMatrix TOWER_TO_SBOX = {{0xeb, 0x65, 0x39, 0x2b, 0x4f, 0x34, 0x30, 0xec}, 0x63};
/** The inverse affine map (with its constant), then AES field to tower. */
constexpr BitMatrix INV_SBOX_TO_TOWER = {{0x1a, 0xfb, 0x60, 0x5e, 0xf7, 0xb7, 0xcf, 0xc6}, 0x61};
constexpr BitMatrix TOWER_TO_AES = {{0xe1, 0xf0, 0xc6, 0xe6, 0x7e, 0x9a, 0xf4, 0x1a}, 0};

/** The rows are compile-time constants, so the tests on them fold away: only XORs of slices remain. */
CRYPTO_ALWAYS_INLINE void ApplyRows(const uint8_t* rows, int count, uint8_t invert, const uint16_t* in, uint16_t* out)
{
#pragma GCC unroll 8
    for (int i = 0; i < count; ++i) {
        uint16_t x = (invert >> i) & 1 ? 0xFFFF : 0;
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) {
            if ((rows[i] >> j) & 1) x ^= in[j];
        }
        out[i] = x;
    }
}

CRYPTO_ALWAYS_INLINE void Apply(const BitMatrix& m, const uint16_t* in, uint16_t* out) { ApplyRows(m.rows, 8, m.invert, in, out); }

/** GF(2^2) element c0 + c1 W, sixteen at a time. */
struct G4 {
    uint16_t c0, c1;
};
CRYPTO_ALWAYS_INLINE G4 operator^(G4 a, G4 b) { return {static_cast<uint16_t>(a.c0 ^ b.c0), static_cast<uint16_t>(a.c1 ^ b.c1)}; }
CRYPTO_ALWAYS_INLINE G4 Mul(G4 a, G4 b)
{
    const uint16_t hh = a.c1 & b.c1, ll = a.c0 & b.c0, mm = (a.c0 ^ a.c1) & (b.c0 ^ b.c1);
    return {static_cast<uint16_t>(ll ^ hh), static_cast<uint16_t>(mm ^ ll)};
}
CRYPTO_ALWAYS_INLINE G4 MulW(G4 a) { return {a.c1, static_cast<uint16_t>(a.c0 ^ a.c1)}; }
/** Squaring, which in GF(2^2) is also the inverse. */
CRYPTO_ALWAYS_INLINE G4 Square(G4 a) { return {static_cast<uint16_t>(a.c0 ^ a.c1), a.c1}; }

/** GF(2^4) element l + h Z. */
struct G16 {
    G4 l, h;
};
CRYPTO_ALWAYS_INLINE G16 operator^(G16 a, G16 b) { return {a.l ^ b.l, a.h ^ b.h}; }
CRYPTO_ALWAYS_INLINE G16 Mul(G16 a, G16 b)
{
    const G4 hh = Mul(a.h, b.h), ll = Mul(a.l, b.l), mm = Mul(a.l ^ a.h, b.l ^ b.h);
    return {MulW(hh) ^ ll, mm ^ ll};
}
/** (h Z + l)^-1 = (h Z + h + l) / (h^2 W + h l + l^2); 0 for 0. */
CRYPTO_ALWAYS_INLINE G16 Invert(G16 a)
{
    const G4 d_inv = Square(MulW(Square(a.h)) ^ Mul(a.h, a.l) ^ Square(a.l));
    return {Mul(a.l ^ a.h, d_inv), Mul(a.h, d_inv)};
}

/** L h^2 + l^2 of a GF(2^8) element h Y + l (a linear map of its eight slices). */
constexpr uint8_t NORM_SQUARES[4] = {0x4b, 0xc6, 0xec, 0x98};

/** The multiplicative inverse (0 for 0) of sixteen tower-field elements:
 *  (h Y + l)^-1 = (h Y + h + l) / (h^2 L + h l + l^2). */
CRYPTO_ALWAYS_INLINE void InvertInTower(uint16_t* t)
{
    const G16 l = {{t[0], t[1]}, {t[2], t[3]}}, h = {{t[4], t[5]}, {t[6], t[7]}};
    uint16_t sq[4];
    ApplyRows(NORM_SQUARES, 4, 0, t, sq);
    const G16 d_inv = Invert(G16{{sq[0], sq[1]}, {sq[2], sq[3]}} ^ Mul(h, l));
    const G16 new_l = Mul(l ^ h, d_inv), new_h = Mul(h, d_inv);
    const uint16_t out[8] = {new_l.l.c0, new_l.l.c1, new_l.h.c0, new_l.h.c1, new_h.l.c0, new_h.l.c1, new_h.h.c0, new_h.h.c1};
    std::memcpy(t, out, sizeof(out));
}

void SubBytes(Slices& s)
{
    uint16_t t[8];
    Apply(AES_TO_TOWER, s.slice, t);
    InvertInTower(t);
    Apply(TOWER_TO_SBOX, t, s.slice);
}

void InvSubBytes(Slices& s)
{
    uint16_t t[8];
    Apply(INV_SBOX_TO_TOWER, s.slice, t);
    InvertInTower(t);
    Apply(TOWER_TO_AES, t, s.slice);
}

/** Row r (bits r, r + 4, r + 8, r + 12) turns left by r columns, that is right by 4r bit positions
 *  (left for the inverse). */
template <bool INVERSE>
uint16_t ShiftSlice(uint16_t x)
{
    uint16_t out = x & 0x1111;
    for (int r = 1; r < 4; ++r) {
        const int n = INVERSE ? 16 - 4 * r : 4 * r;
        const uint16_t turned = static_cast<uint16_t>((x >> n) | (x << (16 - n)));
        out |= turned & static_cast<uint16_t>(0x1111 << r);
    }
    return out;
}

template <bool INVERSE>
void ShiftRows(Slices& s)
{
    for (auto& v : s.slice) v = ShiftSlice<INVERSE>(v);
}

/** Each byte replaced by the byte k rows further down its column (cyclically). */
uint16_t RowsUp(uint16_t x, int k)
{
    const uint16_t down = static_cast<uint16_t>(0xF >> k) * 0x1111;
    return static_cast<uint16_t>(((x >> k) & down) | ((x << (4 - k)) & ~down));
}

Slices Rotate(const Slices& s, int k)
{
    Slices r;
    for (int i = 0; i < 8; ++i) r.slice[i] = RowsUp(s.slice[i], k);
    return r;
}

/** Multiplication by x in GF(2^8). */
Slices Times2(const Slices& s)
{
    Slices r;
    const uint16_t top = s.slice[7];
    r.slice[0] = top;
    for (int i = 1; i < 8; ++i) r.slice[i] = s.slice[i - 1];
    r.slice[1] ^= top;
    r.slice[3] ^= top;
    r.slice[4] ^= top;
    return r;
}

Slices Xor(const Slices& a, const Slices& b)
{
    Slices r;
    for (int i = 0; i < 8; ++i) r.slice[i] = a.slice[i] ^ b.slice[i];
    return r;
}

// out_r = 2 a_r + 3 a_{r+1} + a_{r+2} + a_{r+3} = 2 (a_r + a_{r+1}) + a_{r+1} + a_{r+2} + a_{r+3}
void MixColumns(Slices& s)
{
    const Slices s1 = Rotate(s, 1), s2 = Rotate(s, 2), s3 = Rotate(s, 3);
    s = Xor(Xor(Times2(Xor(s, s1)), s1), Xor(s2, s3));
}

// The inverse matrix is the forward one times (5 0 4 0 / 0 5 0 4 / 4 0 5 0 / 0 4 0 5).
void InvMixColumns(Slices& s)
{
    s = Xor(s, Times2(Times2(Xor(s, Rotate(s, 2)))));
    MixColumns(s);
}

void AddRoundKey(Slices& s, const Slices& k)
{
    s = Xor(s, k);
}

/** SubWord of FIPS 197 on a 4-byte word, through the same sliced S-box. */
void SubWord(unsigned char* w)
{
    unsigned char block[16] = {};
    std::memcpy(block, w, 4);
    Slices s;
    Load(s, block);
    SubBytes(s);
    Store(block, s);
    std::memcpy(w, block, 4);
    CleanseMemory(block, sizeof(block));
    CleanseMemory(&s, sizeof(s));
}

} // namespace

void AesExpandKey(AesSlicedBlock* round_keys, const unsigned char* key, int nk, int nr)
{
    const int words = 4 * (nr + 1);
    unsigned char w[4 * 60];
    std::memcpy(w, key, 4 * nk);
    unsigned char rcon = 1;
    for (int i = nk; i < words; ++i) {
        unsigned char temp[4];
        std::memcpy(temp, w + 4 * (i - 1), 4);
        if (i % nk == 0) {
            const unsigned char t0 = temp[0];
            temp[0] = temp[1];
            temp[1] = temp[2];
            temp[2] = temp[3];
            temp[3] = t0;
            SubWord(temp);
            temp[0] ^= rcon;
            rcon = static_cast<unsigned char>((rcon << 1) ^ ((rcon >> 7) * 0x1b));
        } else if (nk > 6 && i % nk == 4) {
            SubWord(temp);
        }
        for (int j = 0; j < 4; ++j) w[4 * i + j] = w[4 * (i - nk) + j] ^ temp[j];
        CleanseMemory(temp, sizeof(temp));
    }
    for (int r = 0; r <= nr; ++r) Load(round_keys[r], w + 16 * r);
    CleanseMemory(w, sizeof(w));
}

void AesEncryptBlocks(const AesSlicedBlock* round_keys, int nr, unsigned char* out, const unsigned char* in, size_t blocks)
{
    for (; blocks > 0; --blocks, in += 16, out += 16) {
        Slices s;
        Load(s, in);
        AddRoundKey(s, round_keys[0]);
        for (int round = 1; round < nr; ++round) {
            SubBytes(s);
            ShiftRows<false>(s);
            MixColumns(s);
            AddRoundKey(s, round_keys[round]);
        }
        SubBytes(s);
        ShiftRows<false>(s);
        AddRoundKey(s, round_keys[nr]);
        Store(out, s);
        CleanseMemory(&s, sizeof(s));
    }
}

void AesDecryptBlocks(const AesSlicedBlock* round_keys, int nr, unsigned char* out, const unsigned char* in, size_t blocks)
{
    for (; blocks > 0; --blocks, in += 16, out += 16) {
        Slices s;
        Load(s, in);
        AddRoundKey(s, round_keys[nr]);
        for (int round = nr - 1; round >= 1; --round) {
            ShiftRows<true>(s);
            InvSubBytes(s);
            AddRoundKey(s, round_keys[round]);
            InvMixColumns(s);
        }
        ShiftRows<true>(s);
        InvSubBytes(s);
        AddRoundKey(s, round_keys[0]);
        Store(out, s);
        CleanseMemory(&s, sizeof(s));
    }
}

Aes256BlockEncryptor::Aes256BlockEncryptor(const unsigned char key[AES256_KEYSIZE])
{
    AesExpandKey(m_round_keys, key, 8, 14);
}

Aes256BlockEncryptor::~Aes256BlockEncryptor()
{
    CleanseMemory(m_round_keys, sizeof(m_round_keys));
}

void Aes256BlockEncryptor::Encrypt(unsigned char out[AES_BLOCKSIZE], const unsigned char in[AES_BLOCKSIZE]) const
{
    AesEncryptBlocks(m_round_keys, 14, out, in, 1);
}

Aes256BlockDecryptor::Aes256BlockDecryptor(const unsigned char key[AES256_KEYSIZE])
{
    AesExpandKey(m_round_keys, key, 8, 14);
}

Aes256BlockDecryptor::~Aes256BlockDecryptor()
{
    CleanseMemory(m_round_keys, sizeof(m_round_keys));
}

void Aes256BlockDecryptor::Decrypt(unsigned char out[AES_BLOCKSIZE], const unsigned char in[AES_BLOCKSIZE]) const
{
    AesDecryptBlocks(m_round_keys, 14, out, in, 1);
}

Aes256CbcEncryptor::Aes256CbcEncryptor(const unsigned char key[AES256_KEYSIZE], const unsigned char iv_in[AES_BLOCKSIZE],
                                       bool pad_in)
    : m_enc(key), m_pad(pad_in)
{
    std::memcpy(m_iv, iv_in, AES_BLOCKSIZE);
}

Aes256CbcEncryptor::~Aes256CbcEncryptor()
{
    CleanseMemory(m_iv, sizeof(m_iv));
}

int Aes256CbcEncryptor::Encrypt(const unsigned char* data, int size, unsigned char* out) const
{
    if (!data || !out || size <= 0) return 0;
    if (!m_pad && size % AES_BLOCKSIZE != 0) return 0;
    unsigned char chain[AES_BLOCKSIZE];
    std::memcpy(chain, m_iv, AES_BLOCKSIZE);
    int written = 0;
    for (; size - written >= AES_BLOCKSIZE; written += AES_BLOCKSIZE) {
        for (int i = 0; i < AES_BLOCKSIZE; ++i) chain[i] ^= data[written + i];
        m_enc.Encrypt(out + written, chain);
        std::memcpy(chain, out + written, AES_BLOCKSIZE);
    }
    if (m_pad) {
        const int r = size - written;
        const unsigned char fill = static_cast<unsigned char>(AES_BLOCKSIZE - r);
        for (int i = 0; i < r; ++i) chain[i] ^= data[written + i];
        for (int i = r; i < AES_BLOCKSIZE; ++i) chain[i] ^= fill;
        m_enc.Encrypt(out + written, chain);
        written += AES_BLOCKSIZE;
    }
    CleanseMemory(chain, sizeof(chain));
    return written;
}

Aes256CbcDecryptor::Aes256CbcDecryptor(const unsigned char key[AES256_KEYSIZE], const unsigned char iv_in[AES_BLOCKSIZE],
                                       bool pad_in)
    : m_dec(key), m_pad(pad_in)
{
    std::memcpy(m_iv, iv_in, AES_BLOCKSIZE);
}

Aes256CbcDecryptor::~Aes256CbcDecryptor()
{
    CleanseMemory(m_iv, sizeof(m_iv));
}

int Aes256CbcDecryptor::Decrypt(const unsigned char* data, int size, unsigned char* out) const
{
    if (!data || !out || size <= 0 || size % AES_BLOCKSIZE != 0) return 0;
    const unsigned char* prev = m_iv;
    for (int pos = 0; pos < size; pos += AES_BLOCKSIZE) {
        m_dec.Decrypt(out + pos, data + pos);
        for (int i = 0; i < AES_BLOCKSIZE; ++i) out[pos + i] ^= prev[i];
        prev = data + pos;
    }
    if (!m_pad) return size;

    // Check the padding without branching on the bytes: n must be 1..16 and the last n bytes equal n.
    const unsigned char* last = out + size - AES_BLOCKSIZE;
    const unsigned n = last[AES_BLOCKSIZE - 1];
    unsigned bad = ((n - 1) >> 8) | ((16 - n) >> 8); // n == 0 or n > 16
    for (unsigned i = 0; i < AES_BLOCKSIZE; ++i) {
        const unsigned in_padding = 1 & ~(((i + n) - AES_BLOCKSIZE) >> 31); // 1 when i >= 16 - n
        bad |= (last[i] ^ n) * in_padding;
    }
    return bad ? 0 : size - static_cast<int>(n);
}
