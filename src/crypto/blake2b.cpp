/*
 * Computes unkeyed BLAKE2b digests, one message at a time or four side by side. A single hash runs
 * Blake2bInit, then Blake2bUpdate, then one Blake2bFinal on a local state, which records at its
 * start whether its compressions use the portable or the AVX2 kernel. The four-message functions
 * choose per call between a vector kernel and four sequential hashes. An atomic permission mask
 * shared by all calls limits the kernels without changing the digests.
 */
#include <crypto/blake2b.h>

#include <crypto/blake2b_kernels.h>
#include <crypto/cleanse.h>
#include <crypto/common.h>

#include <atomic>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace {

using blake2b_detail::SIGMA;
constexpr const uint64_t (&BLAKE2B_IV)[8] = blake2b_detail::IV;

constexpr size_t BLOCKBYTES = 128;
constexpr size_t OUTBYTES = 64;

/** The 64-byte parameter block of RFC 7693 section 2.5 (only the fields this unit sets). */
struct Blake2bParamBlock {
    uint8_t digest_length;
    uint8_t key_length;
    uint8_t fanout;
    uint8_t depth;
    uint8_t rest[60];
};
static_assert(sizeof(Blake2bParamBlock) == 64);

struct Blake2bState {
    uint64_t h[8];
    uint64_t t[2]; // byte counter, low word first
    uint64_t f[2]; // finalisation flags
    unsigned char buf[BLOCKBYTES];
    size_t buflen;
    size_t outlen;
    bool last_node;
    bool avx2; // compress with the AVX2 kernel
};

/** The kernels SelectBlake2bImplementation permits (all until it is called). */
std::atomic<unsigned> g_permitted{BLAKE2B_ACCEL_ALL};

/** Whether the AVX2 kernels are both permitted and supported by the processor. */
bool UseAvx2()
{
#if defined(__x86_64__)
    // Processor support is looked up once, while the permission mask is read on every call, so a
    // later SelectBlake2bImplementation takes effect for new hashes.
    static const bool have_avx2{__builtin_cpu_supports("avx2") != 0};
    return have_avx2 && (g_permitted.load(std::memory_order_relaxed) & BLAKE2B_ACCEL_AVX2) != 0;
#else
    return false;
#endif
}

template <size_t R, size_t I>
CRYPTO_ALWAYS_INLINE void G(uint64_t* v, const uint64_t* m, int a, int b, int c, int d)
{
    v[a] = v[a] + v[b] + m[SIGMA[R][2 * I]];
    v[d] = RotR64(v[d] ^ v[a], 32);
    v[c] = v[c] + v[d];
    v[b] = RotR64(v[b] ^ v[c], 24);
    v[a] = v[a] + v[b] + m[SIGMA[R][2 * I + 1]];
    v[d] = RotR64(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = RotR64(v[b] ^ v[c], 63);
}

// The first four calls mix the columns of the 4x4 state, the last four its diagonals. Within each
// group no word of v is touched twice, but the diagonals need the finished columns.
template <size_t R>
CRYPTO_ALWAYS_INLINE void Round(uint64_t* v, const uint64_t* m)
{
    G<R, 0>(v, m, 0, 4, 8, 12);
    G<R, 1>(v, m, 1, 5, 9, 13);
    G<R, 2>(v, m, 2, 6, 10, 14);
    G<R, 3>(v, m, 3, 7, 11, 15);
    G<R, 4>(v, m, 0, 5, 10, 15);
    G<R, 5>(v, m, 1, 6, 11, 12);
    G<R, 6>(v, m, 2, 7, 8, 13);
    G<R, 7>(v, m, 3, 4, 9, 14);
}

template <size_t... R>
CRYPTO_ALWAYS_INLINE void Rounds(uint64_t* v, const uint64_t* m, std::index_sequence<R...>)
{
    (Round<R>(v, m), ...);
}

/** The compression function F of RFC 7693 on one 128-byte block, portable form. */
void Blake2bCompressPortable(Blake2bState& s, const unsigned char* block)
{
    uint64_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = ReadLE64(block + 8 * i);
    uint64_t v[16];
    for (int i = 0; i < 8; ++i) {
        v[i] = s.h[i];
        v[i + 8] = BLAKE2B_IV[i];
    }
    v[12] ^= s.t[0];
    v[13] ^= s.t[1];
    v[14] ^= s.f[0];
    v[15] ^= s.f[1];
    Rounds(v, m, std::make_index_sequence<12>());
    for (int i = 0; i < 8; ++i) s.h[i] ^= v[i] ^ v[i + 8];
}

void Blake2bCompress(Blake2bState& s, const unsigned char* block)
{
#if defined(__x86_64__)
    if (s.avx2) {
        blake2b_detail::CompressAvx2(s.h, block, s.t, s.f);
        return;
    }
#endif
    Blake2bCompressPortable(s, block);
}

// A low word that ends up below inc has wrapped: from 2^64-1, adding 128 leaves 127, so the high
// word gets the carry.
void IncrementCounter(Blake2bState& s, uint64_t inc)
{
    s.t[0] += inc;
    s.t[1] += (s.t[0] < inc);
}

void Blake2bInitParam(Blake2bState& s, const Blake2bParamBlock& p)
{
    std::memset(&s, 0, sizeof(s));
    unsigned char bytes[64];
    std::memcpy(bytes, &p, 64);
    for (int i = 0; i < 8; ++i) s.h[i] = BLAKE2B_IV[i] ^ ReadLE64(bytes + 8 * i);
    s.outlen = p.digest_length;
    s.avx2 = UseAvx2();
}

int Blake2bInit(Blake2bState& s, size_t outlen)
{
    // The range check must precede the narrowing to uint8_t, which would turn 320 into a
    // valid-looking 64.
    if (outlen == 0 || outlen > OUTBYTES) return -1;
    Blake2bParamBlock p{};
    p.digest_length = static_cast<uint8_t>(outlen);
    p.key_length = 0;
    p.fanout = 1;
    p.depth = 1;
    // With outlen 32 the block starts with the bytes 32, 0, 1, 1, read as the little-endian word
    // 0x01010020. Only h[0] then differs from the IV, as the rest of the block is zero.
    Blake2bInitParam(s, p);
    return 0;
}

/** Keeps the last block buffered, so Final always compresses a block with the last-block flag set. */
void Blake2bUpdate(Blake2bState& s, const unsigned char* in, size_t inlen)
{
    if (inlen == 0) return;
    const size_t left = s.buflen;
    const size_t fill = BLOCKBYTES - left;
    // Strictly greater, so input that exactly fills the buffer waits there. From an empty state,
    // 300 bytes compress two blocks and leave 44 buffered; 256 bytes compress one and leave a full
    // 128.
    if (inlen > fill) {
        s.buflen = 0;
        std::memcpy(s.buf + left, in, fill);
        IncrementCounter(s, BLOCKBYTES);
        Blake2bCompress(s, s.buf);
        in += fill;
        inlen -= fill;
        while (inlen > BLOCKBYTES) {
            IncrementCounter(s, BLOCKBYTES);
            Blake2bCompress(s, in);
            in += BLOCKBYTES;
            inlen -= BLOCKBYTES;
        }
    }
    std::memcpy(s.buf + s.buflen, in, inlen);
    s.buflen += inlen;
}

int Blake2bFinal(Blake2bState& s, unsigned char* out, size_t outlen)
{
    if (out == nullptr || outlen < s.outlen) return -1;
    // A set flag means this state was already finalised; a second call fails instead of
    // compressing again.
    if (s.f[0] != 0) return -1;
    IncrementCounter(s, s.buflen);
    s.f[0] = ~uint64_t{0};
    if (s.last_node) s.f[1] = ~uint64_t{0};
    // The zero padding is not counted: the counter was raised by buflen alone, so a 300-byte
    // message ends at 300, not 384.
    std::memset(s.buf + s.buflen, 0, BLOCKBYTES - s.buflen);
    Blake2bCompress(s, s.buf);
    unsigned char buffer[OUTBYTES];
    for (int i = 0; i < 8; ++i) WriteLE64(buffer + 8 * i, s.h[i]);
    std::memcpy(out, buffer, s.outlen);
    CleanseMemory(buffer, sizeof(buffer));
    return 0;
}

} // namespace

int blake2b_nokey(void* out, size_t outlen, const void* in, size_t inlen)
{
    if (out == nullptr || (in == nullptr && inlen > 0)) return -1;
    Blake2bState s;
    if (Blake2bInit(s, outlen) < 0) return -1;
    // A null in of length 0 is fine: the update returns before touching the pointer, and
    // Blake2bFinal compresses one zero block with counter 0.
    Blake2bUpdate(s, static_cast<const unsigned char*>(in), inlen);
    return Blake2bFinal(s, static_cast<unsigned char*>(out), outlen);
}

void Blake2b512OneBlockX4(const unsigned char* const in[4], size_t inlen, unsigned char* const out[4])
{
    assert(inlen >= 1 && inlen <= BLAKE2B_ONE_BLOCK_BYTES);
#if defined(__x86_64__)
    if (UseAvx2()) {
        blake2b_detail::OneBlockX4Avx2(in, inlen, out);
        return;
    }
#endif
    for (size_t i = 0; i < 4; ++i) assert(0 == blake2b_nokey(out[i], OUTBYTES, in[i], inlen));
}

void Blake2bMessagesX4(const unsigned char* const in[4], size_t inlen, size_t outlen, unsigned char* const out[4])
{
    assert(outlen >= 1 && outlen <= OUTBYTES);
#if defined(__x86_64__)
    if (UseAvx2()) {
        blake2b_detail::MessagesX4Avx2(in, inlen, outlen, out);
        return;
    }
#endif
    for (size_t i = 0; i < 4; ++i) assert(0 == blake2b_nokey(out[i], outlen, in[i], inlen));
}

void Blake2bHeadedMessagesX4(const unsigned char* head, size_t head_len, const unsigned char* const body[4],
                             size_t body_len, size_t outlen, unsigned char* const out[4])
{
    assert(outlen >= 1 && outlen <= OUTBYTES && head_len <= BLOCKBYTES);
#if defined(__x86_64__)
    if (UseAvx2()) {
        blake2b_detail::HeadedMessagesX4Avx2(head, head_len, body, body_len, outlen, out);
        return;
    }
#endif
    for (size_t i = 0; i < 4; ++i) {
        Blake2bState s;
        assert(0 == Blake2bInit(s, outlen));
        Blake2bUpdate(s, head, head_len);
        // Buffering carries over between updates, so head followed by body hashes like one joined
        // message. A 128-byte head stays in buf until body bytes or Blake2bFinal arrive.
        Blake2bUpdate(s, body[i], body_len);
        assert(0 == Blake2bFinal(s, out[i], outlen));
    }
}

std::string SelectBlake2bImplementation(unsigned permitted)
{
    g_permitted.store(permitted, std::memory_order_relaxed);
    return UseAvx2() ? "avx2" : "standard";
}
