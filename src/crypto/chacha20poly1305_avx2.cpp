// The AEAD in one pass on processors with AVX2: the ChaCha20 rounds of a batch of eight blocks wait on their own
// chain of vector results (two cycles each on some processors), which leaves the integer units idle; the Poly1305
// of the batch before runs on them between the double rounds. The target pragma covers only this unit's own code,
// which runs only after the kernel selection has seen AVX2 and BMI2.

#if defined(__x86_64__) && defined(__SIZEOF_INT128__)

#include <crypto/chacha20poly1305_kernels.h>

#include <crypto/chacha20_kernels.h>
#include <crypto/cleanse.h>
#include <crypto/common.h>
#include <crypto/poly1305_kernels.h>

#include <algorithm>
#include <cassert>
#include <cstring>

#pragma GCC push_options
#pragma GCC target("avx2,bmi2")

#include <crypto/chacha20_avx2_rounds.h>

namespace aead {
namespace {

constexpr size_t SEAL_BATCH = 512; // eight ChaCha20 blocks

/** `size` bytes of the message plain1 || plain2 from byte `off` on: in place when they lie in one part, else
 *  gathered into `scratch`, zero after the message's end. */
const unsigned char* MessageBytes(std::span<const std::byte> plain1, std::span<const std::byte> plain2, size_t off,
                                  size_t size, unsigned char* scratch)
{
    const auto* p1 = reinterpret_cast<const unsigned char*>(plain1.data());
    const auto* p2 = reinterpret_cast<const unsigned char*>(plain2.data());
    if (off + size <= plain1.size()) return p1 + off;
    if (off >= plain1.size() && off - plain1.size() + size <= plain2.size()) return p2 + (off - plain1.size());
    std::memset(scratch, 0, size);
    size_t filled = 0;
    if (off < plain1.size()) {
        filled = std::min(size, plain1.size() - off);
        std::memcpy(scratch, p1 + off, filled);
    }
    const size_t from2 = off + filled - plain1.size();
    if (from2 < plain2.size()) {
        std::memcpy(scratch + filled, p2 + from2, std::min(size - filled, plain2.size() - from2));
    }
    return scratch;
}

/** The ChaCha20 state words of the stream kernels (key, counter, nonce) at block 0 of `nonce`. */
void SetBlockZero(const uint32_t* key, ChaCha20Nonce nonce, uint32_t* input)
{
    std::copy(key, key + 8, input);
    input[8] = 0;
    input[9] = nonce.first;
    input[10] = static_cast<uint32_t>(nonce.second);
    input[11] = static_cast<uint32_t>(nonce.second >> 32);
}

/** The sink of a batch: keystream XOR message, stored to the ciphertext. */
struct XorStore {
    const unsigned char* src;
    unsigned char* dst;
    CRYPTO_ALWAYS_INLINE void operator()(size_t off, __m256i v) const
    {
        v = _mm256_xor_si256(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + off)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + off), v);
    }
};

/** The sink that keeps the first 32 bytes of keystream, the one-time Poly1305 key. */
struct KeepPolyKey {
    unsigned char* key;
    CRYPTO_ALWAYS_INLINE void operator()(size_t off, __m256i v) const
    {
        if (off == 0) _mm256_storeu_si256(reinterpret_cast<__m256i*>(key), v);
    }
};

/** Between the rounds of a batch: Poly1305 over the 32 blocks of the batch before (none for the first), one or two
 *  blocks after each of the twenty rounds, so that the two kinds of work stay side by side in the processor's
 *  window. */
struct AuthenticateBetween {
    poly1305::Radix64Acc& acc;
    const unsigned char* prev;
    CRYPTO_ALWAYS_INLINE void operator()(int i) const
    {
        if (!prev) return;
        const int first = 8 * i / 5, end = 8 * (i + 1) / 5;
        for (int k = first; k < end; ++k) poly1305::Radix64StepBmi2(acc, prev + 16 * k);
    }
};

/** Poly1305 over `len` bytes padded with zeros to whole blocks. */
void AuthenticatePadded(poly1305::Radix64Acc& acc, const unsigned char* m, size_t len)
{
    poly1305::Radix64Acc a = acc; // a local copy stays in registers
    for (; len >= 16; len -= 16, m += 16) poly1305::Radix64StepBmi2(a, m);
    if (len) {
        unsigned char block[16] = {};
        std::memcpy(block, m, len);
        poly1305::Radix64StepBmi2(a, block);
    }
    acc = a;
}

} // namespace

void SealAvx2(const uint32_t* key, ChaCha20Nonce nonce, std::span<const std::byte> plain1,
              std::span<const std::byte> plain2, std::span<const std::byte> aad, std::span<std::byte> cipher)
{
    const size_t len = plain1.size() + plain2.size();
    assert(cipher.size() == len + 16);
    assert((len >> 37) == 0);
    auto* out = reinterpret_cast<unsigned char*>(cipher.data());
    uint32_t input[12];
    SetBlockZero(key, nonce, input);

    alignas(32) unsigned char poly_key[32];
    chacha20::Avx2Rows<1>(input, KeepPolyKey{poly_key});
    input[8] = 1;
    uint64_t st[poly1305::STATE_WORDS];
    poly1305::KERNEL_RADIX64.init(st, poly_key);
    poly1305::Radix64Acc acc = poly1305::Radix64Load(st);
    AuthenticatePadded(acc, reinterpret_cast<const unsigned char*>(aad.data()), aad.size());

    alignas(32) unsigned char scratch[SEAL_BATCH];
    const unsigned char* prev = nullptr;
    size_t off = 0;
    for (; off + SEAL_BATCH <= len; off += SEAL_BATCH) {
        const unsigned char* src = MessageBytes(plain1, plain2, off, SEAL_BATCH, scratch);
        chacha20::Avx2Way8(input, XorStore{src, out + off}, AuthenticateBetween{acc, prev});
        input[8] += 8;
        prev = out + off;
    }
    if (prev) AuthenticatePadded(acc, prev, SEAL_BATCH);
    if (off < len) {
        // The last partial batch, by the stream kernel: it runs past the message's end, so its bytes are gathered
        // into the scratch buffer (zero after the end), encrypted there and copied out.
        const size_t rem = len - off;
        MessageBytes(plain1, plain2, off, SEAL_BATCH, scratch);
        chacha20::CryptAvx2(input, scratch, scratch, (rem + 63) / 64);
        std::memcpy(out + off, scratch, rem);
        AuthenticatePadded(acc, scratch, rem);
    }
    unsigned char lengths[16];
    WriteLE64(lengths, aad.size());
    WriteLE64(lengths + 8, len);
    poly1305::Radix64StepBmi2(acc, lengths);
    poly1305::Radix64Store(acc, st);
    poly1305::KERNEL_RADIX64.finish(st, out + len);

    CleanseMemory(input, sizeof(input));
    CleanseMemory(poly_key, sizeof(poly_key));
    CleanseMemory(scratch, sizeof(scratch));
    CleanseMemory(st, sizeof(st));
    CleanseMemory(&acc, sizeof(acc));
}

} // namespace aead

#pragma GCC pop_options

#endif
