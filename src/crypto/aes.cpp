#include <crypto/aes.h>

#include <crypto/cleanse.h>

#include <cstring>

// The 16-byte state is held bit-sliced: slice b has bit b of byte i at bit position i, and byte i is
// row i % 4 of column i / 4 (the FIPS 197 input order). Every step is a fixed sequence of shifts,
// ANDs and XORs on the slices, so nothing indexes a table or branches on the key or the data.

namespace {

using Slices = AesSlicedBlock;

void Load(Slices& s, const unsigned char* in)
{
    for (int b = 0; b < 8; ++b) {
        uint16_t v = 0;
        for (int i = 0; i < 16; ++i) v |= static_cast<uint16_t>(((in[i] >> b) & 1) << i);
        s.slice[b] = v;
    }
}

void Store(unsigned char* out, const Slices& s)
{
    for (int i = 0; i < 16; ++i) {
        unsigned v = 0;
        for (int b = 0; b < 8; ++b) v |= ((s.slice[b] >> i) & 1u) << b;
        out[i] = static_cast<unsigned char>(v);
    }
}

/** Product in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1, for all 16 bytes at once. */
Slices Multiply(const Slices& a, const Slices& b)
{
    uint16_t p[15] = {};
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 8; ++j) p[i + j] ^= a.slice[i] & b.slice[j];
    }
    for (int k = 14; k >= 8; --k) {
        p[k - 8] ^= p[k];
        p[k - 7] ^= p[k];
        p[k - 5] ^= p[k];
        p[k - 4] ^= p[k];
    }
    Slices r;
    std::memcpy(r.slice, p, sizeof(r.slice));
    return r;
}

/** x^254, the multiplicative inverse (0 for 0), by a fixed addition chain. */
Slices Invert(const Slices& x)
{
    const Slices x2 = Multiply(x, x);
    const Slices x3 = Multiply(x2, x);
    const Slices x6 = Multiply(x3, x3);
    const Slices x7 = Multiply(x6, x);
    const Slices x14 = Multiply(x7, x7);
    const Slices x15 = Multiply(x14, x);
    const Slices x30 = Multiply(x15, x15);
    const Slices x31 = Multiply(x30, x);
    const Slices x62 = Multiply(x31, x31);
    const Slices x63 = Multiply(x62, x);
    const Slices x126 = Multiply(x63, x63);
    const Slices x127 = Multiply(x126, x);
    return Multiply(x127, x127);
}

uint16_t Constant(int bit_set) { return bit_set ? 0xFFFF : 0; }

void SubBytes(Slices& s)
{
    const Slices inv = Invert(s);
    for (int i = 0; i < 8; ++i) {
        s.slice[i] = inv.slice[i] ^ inv.slice[(i + 4) % 8] ^ inv.slice[(i + 5) % 8] ^ inv.slice[(i + 6) % 8] ^
                     inv.slice[(i + 7) % 8] ^ Constant((0x63 >> i) & 1);
    }
}

void InvSubBytes(Slices& s)
{
    Slices t;
    for (int i = 0; i < 8; ++i) {
        t.slice[i] = s.slice[(i + 2) % 8] ^ s.slice[(i + 5) % 8] ^ s.slice[(i + 7) % 8] ^ Constant((0x05 >> i) & 1);
    }
    s = Invert(t);
}

/** Bit position p = 4 * column + row takes the bit of (column + shift(row)) mod 4, same row. */
template <bool INVERSE>
uint16_t ShiftSlice(uint16_t x)
{
    uint16_t out = 0;
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            const int from = 4 * ((c + (INVERSE ? 4 - r : r)) % 4) + r;
            out |= static_cast<uint16_t>(((x >> from) & 1) << (4 * c + r));
        }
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
