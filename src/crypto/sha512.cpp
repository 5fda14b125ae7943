#include <crypto/sha512.h>

#include <crypto/block_buffer.h>
#include <crypto/common.h>

#include <cstring>
#include <utility>

namespace {

constexpr uint64_t K512[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

constexpr uint64_t IV512[8] = {
    0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
    0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179,
};

/** Round I; a..h sit at rotating positions of s so that the unrolled rounds move nothing. */
template <size_t I>
CRYPTO_ALWAYS_INLINE void Round(uint64_t* s, uint64_t* w)
{
    if constexpr (I >= 16) {
        const uint64_t w15 = w[(I - 15) & 15], w2 = w[(I - 2) & 15];
        w[I & 15] += (RotR64(w2, 19) ^ RotR64(w2, 61) ^ (w2 >> 6)) + w[(I - 7) & 15] +
                     (RotR64(w15, 1) ^ RotR64(w15, 8) ^ (w15 >> 7));
    }
    uint64_t& a = s[(8 - I) & 7];
    uint64_t& b = s[(9 - I) & 7];
    uint64_t& c = s[(10 - I) & 7];
    uint64_t& d = s[(11 - I) & 7];
    uint64_t& e = s[(12 - I) & 7];
    uint64_t& f = s[(13 - I) & 7];
    uint64_t& g = s[(14 - I) & 7];
    uint64_t& h = s[(15 - I) & 7];
    const uint64_t t1 = h + (RotR64(e, 14) ^ RotR64(e, 18) ^ RotR64(e, 41)) + (g ^ (e & (f ^ g))) + K512[I] + w[I & 15];
    const uint64_t t2 = (RotR64(a, 28) ^ RotR64(a, 34) ^ RotR64(a, 39)) + ((a & b) | (c & (a | b)));
    d += t1;
    h = t1 + t2;
}

template <size_t... I>
CRYPTO_ALWAYS_INLINE void Rounds(uint64_t* s, uint64_t* w, std::index_sequence<I...>)
{
    (Round<I>(s, w), ...);
}

void Transform(uint64_t* state, const unsigned char* chunk)
{
    uint64_t w[16];
    for (int j = 0; j < 16; ++j) w[j] = ReadBE64(chunk + 8 * j);
    uint64_t s[8];
    std::memcpy(s, state, sizeof(s));
    Rounds(s, w, std::make_index_sequence<80>());
    for (int j = 0; j < 8; ++j) state[j] += s[j];
}

} // namespace

CSHA512::CSHA512() : m_bytes(0)
{
    std::memcpy(m_state, IV512, sizeof(m_state));
}

CSHA512& CSHA512::Write(const unsigned char* data, size_t len)
{
    AbsorbBytes<128>(m_buffer, m_bytes, data, len, [this](const unsigned char* blocks, size_t count) {
        for (; count > 0; --count, blocks += 128) Transform(m_state, blocks);
    });
    return *this;
}

void CSHA512::Finalize(unsigned char hash[OUTPUT_SIZE])
{
    static const unsigned char pad[128] = {0x80};
    unsigned char length[16] = {};
    WriteBE64(length + 8, m_bytes << 3);
    Write(pad, PaddingLength<128, 16>(m_bytes));
    Write(length, 16);
    for (int j = 0; j < 8; ++j) WriteBE64(hash + 8 * j, m_state[j]);
}

CSHA512& CSHA512::Reset()
{
    std::memcpy(m_state, IV512, sizeof(m_state));
    m_bytes = 0;
    return *this;
}
