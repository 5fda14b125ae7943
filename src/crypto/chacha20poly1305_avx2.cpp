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

/** Poly1305 over `len` bytes padded with zeros to whole blocks. Takes and returns the accumulator by value: one whose
 *  address is taken lives in memory, and the step's assembly then stores and reloads it on every block. */
poly1305::Radix64Acc AuthenticatePadded(poly1305::Radix64Acc a, const unsigned char* m, size_t len)
{
    poly1305::Radix64RunBmi2(a, m, len / 16);
    m += len & ~size_t{15};
    len %= 16;
    if (len) {
        unsigned char block[16] = {};
        std::memcpy(block, m, len);
        poly1305::Radix64StepBmi2(a, block);
    }
    return a;
}

/** The authenticator of the one-time key in the first eight words of keystream block 0: r clamped; `pad` gets s. */
CRYPTO_ALWAYS_INLINE poly1305::Radix64Acc KeyedAcc(const uint32_t* block0, uint64_t* pad)
{
    const uint64_t k0 = block0[0] | uint64_t{block0[1]} << 32, k1 = block0[2] | uint64_t{block0[3]} << 32;
    const uint64_t r0 = k0 & 0x0ffffffc0fffffffULL, r1 = k1 & 0x0ffffffc0ffffffcULL;
    pad[0] = block0[4] | uint64_t{block0[5]} << 32;
    pad[1] = block0[6] | uint64_t{block0[7]} << 32;
    return {0, 0, 0, r0, r1, r1 + (r1 >> 2)};
}

/** The tag of h (fully reduced) plus the pad s. */
void WriteTag(uint64_t h0, uint64_t h1, uint64_t h2, const uint64_t* pad, unsigned char* tag)
{
    uint64_t st[poly1305::STATE_WORDS] = {};
    st[2] = h0;
    st[3] = h1;
    st[4] = h2;
    st[5] = pad[0];
    st[6] = pad[1];
    poly1305::KERNEL_RADIX64.finish(st, tag);
    CleanseMemory(st, sizeof(st));
}

/** What a short opening keeps in memory, wiped at once when it ends: the ciphertext gathered with the padding and
 *  lengths for the tag, the plaintext it opens to, and the state words of block 0 and of the message's blocks. */
struct ShortOpen {
    alignas(32) unsigned char sealed[SHORT_MESSAGE_AVX2 + 64];
    alignas(32) unsigned char opened[SHORT_MESSAGE_AVX2 + 64];
    uint32_t input0[12], input1[12];
    uint64_t pad[2];
    ~ShortOpen() { CleanseMemory(this, sizeof(*this)); }
};

/** After the ciphertext of `len` bytes at m: zeros to its last whole 16-byte block, then the lengths block. Returns the
 *  number of 16-byte blocks Poly1305 takes from m. */
size_t PadForTag(unsigned char* m, size_t len, size_t aad_len)
{
    const size_t padded = (len + 15) & ~size_t{15};
    std::memset(m + len, 0, padded - len);
    WriteLE64(m + padded, aad_len);
    WriteLE64(m + padded + 8, len);
    return padded / 16 + 1;
}

/** Runs the AVX2 rows for `blocks` blocks (1 to 4) from the counter in `input` on, with `between` after each double
 *  round. */
template <typename Sink, typename Between>
CRYPTO_ALWAYS_INLINE void ShortRows(const uint32_t* input, size_t blocks, Sink&& sink, Between&& between)
{
    if (blocks <= 2) {
        chacha20::Avx2Rows<1>(input, sink, between);
    } else {
        chacha20::Avx2Rows<2>(input, sink, between);
    }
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
    acc = AuthenticatePadded(acc, reinterpret_cast<const unsigned char*>(aad.data()), aad.size());

    alignas(32) unsigned char scratch[SEAL_BATCH];
    const unsigned char* prev = nullptr;
    size_t off = 0;
    for (; off + SEAL_BATCH <= len; off += SEAL_BATCH) {
        const unsigned char* src = MessageBytes(plain1, plain2, off, SEAL_BATCH, scratch);
        chacha20::Avx2Way8(input, XorStore{src, out + off}, AuthenticateBetween{acc, prev});
        input[8] += 8;
        prev = out + off;
    }
    if (prev) acc = AuthenticatePadded(acc, prev, SEAL_BATCH);
    if (off < len) {
        // The last partial batch, by the stream kernel: it runs past the message's end, so its bytes are gathered
        // into the scratch buffer (zero after the end), encrypted there and copied out.
        const size_t rem = len - off;
        MessageBytes(plain1, plain2, off, SEAL_BATCH, scratch);
        chacha20::CryptAvx2(input, scratch, scratch, (rem + 63) / 64);
        std::memcpy(out + off, scratch, rem);
        acc = AuthenticatePadded(acc, scratch, rem);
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

bool OpenShortAvx2(const uint32_t* key, ChaCha20Nonce nonce, std::span<const std::byte> cipher,
                   std::span<const std::byte> aad, std::span<std::byte> plain1, std::span<std::byte> plain2)
{
    assert(cipher.size() >= 17 && cipher.size() <= SHORT_MESSAGE_AVX2 + 16);
    const size_t len = cipher.size() - 16;
    assert(plain1.size() + plain2.size() == len);
    ShortOpen st;
    SetBlockZero(key, nonce, st.input0);
    std::copy(st.input0, st.input0 + 12, st.input1);
    st.input1[8] = 1;
    const size_t blocks = (len + 63) / 64;
    std::memcpy(st.sealed, cipher.data(), len);
    const size_t tag_blocks = PadForTag(st.sealed, len, aad.size());
    const size_t row_bytes = 128 * ((blocks + 1) / 2); // the rows read this much
    if (row_bytes > 16 * tag_blocks) std::memset(st.sealed + 16 * tag_blocks, 0, row_bytes - 16 * tag_blocks);

    // The ciphertext is known from the start: block 0 goes to integer registers, two double rounds for each of the
    // rows' (a shorter chain), so that the tag can run on the integer units while the rows still make the keystream,
    // a fifth of it after each of their last five double rounds.
    chacha20::ScalarBlock block0(st.input0, 0);
    poly1305::Radix64Acc acc{};
    const bool tag_beside_rows = aad.empty(); // a call among the rows would spill their registers
    ShortRows(st.input1, blocks, XorStore{st.sealed, st.opened}, [&](int i) __attribute__((always_inline)) {
        if (i < 5) {
            block0(0);
            block0(0);
            return;
        }
        if (i == 5) {
            block0.Finish(st.input0, 0);
            acc = KeyedAcc(block0.x, st.pad);
        }
        if (!tag_beside_rows) return;
        const size_t from = tag_blocks * static_cast<size_t>(i - 5) / 5, to = tag_blocks * static_cast<size_t>(i - 4) / 5;
        for (size_t j = from; j < to; ++j) poly1305::Radix64StepBmi2(acc, st.sealed + 16 * j);
    });
    CleanseMemory(block0.x, sizeof(block0.x));
    if (!tag_beside_rows) {
        acc = AuthenticatePadded(acc, reinterpret_cast<const unsigned char*>(aad.data()), aad.size());
        acc = AuthenticatePadded(acc, st.sealed, 16 * tag_blocks);
    }
    unsigned char tag[16];
    WriteTag(acc.h0, acc.h1, acc.h2, st.pad, tag);
    const bool ok = TagsEqual(std::as_bytes(std::span(tag)), cipher.last(16));
    if (ok) {
        // An empty part may have no memory at all.
        if (!plain1.empty()) std::memcpy(plain1.data(), st.opened, plain1.size());
        if (!plain2.empty()) std::memcpy(plain2.data(), st.opened + plain1.size(), plain2.size());
    }
    return ok;
}

} // namespace aead

#pragma GCC pop_options

#endif
