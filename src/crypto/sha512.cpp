#include <crypto/sha512.h>

#include <crypto/block_buffer.h>
#include <crypto/common.h>
#include <crypto/sha512_kernels.h>
#include <crypto/sha512_rounds.h>

#include <cstring>
#include <utility>

namespace sha512 {
namespace {

constexpr uint64_t IV[8] = {
    0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
    0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179,
};

/** Round I with its schedule step: only the 16 words the coming rounds read are kept. */
template <size_t I>
CRYPTO_ALWAYS_INLINE void ScheduleAndRound(uint64_t* s, uint64_t* w)
{
    if constexpr (I >= 16) {
        w[I & 15] += SmallSigma1(w[(I - 2) & 15]) + w[(I - 7) & 15] + SmallSigma0(w[(I - 15) & 15]);
    }
    Round<I>(s, K[I] + w[I & 15]);
}

template <size_t... I>
CRYPTO_ALWAYS_INLINE void Rounds(uint64_t* s, uint64_t* w, std::index_sequence<I...>)
{
    (ScheduleAndRound<I>(s, w), ...);
}

TransformFn Choose()
{
#if defined(__x86_64__)
    if (Avx2Usable()) return TransformAvx2;
#endif
    return TransformGeneric;
}

} // namespace

void TransformGeneric(uint64_t* state, const unsigned char* chunk, size_t blocks)
{
    for (; blocks > 0; --blocks, chunk += 128) {
        uint64_t w[16];
        for (int j = 0; j < 16; ++j) w[j] = ReadBE64(chunk + 8 * j);
        uint64_t s[8];
        std::memcpy(s, state, sizeof(s));
        Rounds(s, w, std::make_index_sequence<80>());
        for (int j = 0; j < 8; ++j) state[j] += s[j];
    }
}

TransformFn SelectedTransform()
{
    // Chosen once, on first use, from what the processor and the operating system support.
    static const TransformFn chosen = Choose();
    return chosen;
}

} // namespace sha512

CSHA512::CSHA512() : m_bytes(0)
{
    std::memcpy(m_state, sha512::IV, sizeof(m_state));
}

CSHA512& CSHA512::Write(const unsigned char* data, size_t len)
{
    static const sha512::TransformFn transform = sha512::SelectedTransform();
    AbsorbBytes<128>(m_buffer, m_bytes, data, len,
                     [this](const unsigned char* blocks, size_t count) { transform(m_state, blocks, count); });
    return *this;
}

void CSHA512::Finalize(unsigned char hash[OUTPUT_SIZE])
{
    // The padding and the length are laid out in place behind the pending bytes instead of being written through
    // Write: a short message (a key, a seed) then costs one compression and no copying beyond its own bytes.
    static const sha512::TransformFn transform = sha512::SelectedTransform();
    size_t pending = m_bytes % 128;
    m_buffer[pending++] = 0x80;
    if (pending > 112) {
        // No room left for the 16 length bytes: they go into a further block of their own.
        std::memset(m_buffer + pending, 0, 128 - pending);
        transform(m_state, m_buffer, 1);
        pending = 0;
    }
    std::memset(m_buffer + pending, 0, 120 - pending);
    WriteBE64(m_buffer + 120, m_bytes << 3);
    transform(m_state, m_buffer, 1);
    for (int j = 0; j < 8; ++j) WriteBE64(hash + 8 * j, m_state[j]);
}

CSHA512& CSHA512::Reset()
{
    std::memcpy(m_state, sha512::IV, sizeof(m_state));
    m_bytes = 0;
    return *this;
}
