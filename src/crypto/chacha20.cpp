/*
 * Generates ChaCha20 keystream and XORs it into data, through a kernel reached by a global
 * function pointer. ChaCha20BlockStream holds the key, counter and nonce words and works in whole
 * blocks. ChaCha20Stream adds a one-block buffer so that calls of any length continue one
 * keystream. ForwardSecureChaCha20 buffers too, and replaces its key from its own keystream after
 * a set number of Crypt calls. Setting a key returns the position to zero, so a Seek belongs after
 * it.
 */
#include <crypto/chacha20.h>

#include <crypto/chacha20_kernels.h>
#include <crypto/cleanse.h>
#include <crypto/common.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <string>

namespace {

// Updates its four arguments in place and expands to several statements, naming each argument
// repeatedly, so it is given plain local variables.
#define QUARTERROUND(a, b, c, d) \
    a += b; d = RotL32(d ^ a, 16); \
    c += d; b = RotL32(b ^ c, 12); \
    a += b; d = RotL32(d ^ a, 8);  \
    c += d; b = RotL32(b ^ c, 7);

/** chacha20::CryptGeneric with the XOR decided at compile time. */
template <bool XOR>
void Generate(uint32_t* input, const unsigned char* in, unsigned char* out, size_t blocks)
{
    // Leaves before the shared column work; the counter in input stays as it was.
    if (blocks == 0) return;
    const uint32_t j0 = 0x61707865, j1 = 0x3320646e, j2 = 0x79622d32, j3 = 0x6b206574;
    // The caller's twelve words are the key (0 to 7), the block counter (8) and the nonce (9 to
    // 11). The four constants above complete the sixteen-word state.
    const uint32_t j4 = input[0], j5 = input[1], j6 = input[2], j7 = input[3];
    const uint32_t j8 = input[4], j9 = input[5], j10 = input[6], j11 = input[7];
    uint32_t j12 = input[8], j13 = input[9];
    const uint32_t j14 = input[10], j15 = input[11];

    // The first column round of columns 2 and 3 sees neither the counter nor the first nonce word,
    // so it is the same for every block.
    uint32_t p2 = j2, p6 = j6, p10 = j10, p14 = j14;
    uint32_t p3 = j3, p7 = j7, p11 = j11, p15 = j15;
    QUARTERROUND(p2, p6, p10, p14);
    QUARTERROUND(p3, p7, p11, p15);

    for (; blocks > 0; --blocks) {
        uint32_t x0 = j0, x1 = j1, x4 = j4, x5 = j5, x8 = j8, x9 = j9, x12 = j12, x13 = j13;
        uint32_t x2 = p2, x3 = p3, x6 = p6, x7 = p7, x10 = p10, x11 = p11, x14 = p14, x15 = p15;
        // Finishes the first double round: the two columns that depend on j12 and j13, then all
        // four diagonals. The loop below adds nine more, for twenty rounds in total.
        QUARTERROUND(x0, x4, x8, x12);
        QUARTERROUND(x1, x5, x9, x13);
        QUARTERROUND(x0, x5, x10, x15);
        QUARTERROUND(x1, x6, x11, x12);
        QUARTERROUND(x2, x7, x8, x13);
        QUARTERROUND(x3, x4, x9, x14);
        for (int i = 0; i < 9; ++i) {
            QUARTERROUND(x0, x4, x8, x12);
            QUARTERROUND(x1, x5, x9, x13);
            QUARTERROUND(x2, x6, x10, x14);
            QUARTERROUND(x3, x7, x11, x15);
            QUARTERROUND(x0, x5, x10, x15);
            QUARTERROUND(x1, x6, x11, x12);
            QUARTERROUND(x2, x7, x8, x13);
            QUARTERROUND(x3, x4, x9, x14);
        }
        // The sums use the original j words, not the precomputed p words: x2 started from p2, yet
        // j2 is what must be added.
        const uint32_t words[16] = {x0 + j0,  x1 + j1,  x2 + j2,   x3 + j3,   x4 + j4,   x5 + j5,   x6 + j6,   x7 + j7,
                                    x8 + j8,  x9 + j9,  x10 + j10, x11 + j11, x12 + j12, x13 + j13, x14 + j14, x15 + j15};
        for (int i = 0; i < 16; ++i) {
            if constexpr (XOR) {
                // Each input word is read before the output word at the same offset is written, so
                // in and out may be the same buffer.
                WriteLE32(out + 4 * i, words[i] ^ ReadLE32(in + 4 * i));
            } else {
                WriteLE32(out + 4 * i, words[i]);
            }
        }
        if (++j12 == 0) ++j13; // the counter carries into the first nonce word
        if constexpr (XOR) in += 64;
        out += 64;
    }
    // Storing the counter back lets the next call continue with the following block.
    input[8] = j12;
    input[9] = j13;
}

#undef QUARTERROUND

const unsigned char* Bytes(std::span<const std::byte> s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* Bytes(std::span<std::byte> s) { return reinterpret_cast<unsigned char*>(s.data()); }

} // namespace

// A null in asks for bare keystream. The test is made once here, so the block loop carries no
// branch for it.
void chacha20::CryptGeneric(uint32_t* input, const unsigned char* in, unsigned char* out, size_t blocks)
{
    if (in) {
        Generate<true>(input, in, out, blocks);
    } else {
        Generate<false>(input, nullptr, out, blocks);
    }
}

// Applies keystream that has already been generated, with the same meaning of a null in as
// CryptGeneric.
void chacha20::TakeKeystream(const unsigned char* keystream, const unsigned char* in, unsigned char* out, size_t blocks)
{
    const size_t n = 64 * blocks;
    if (in) {
        XorBytes(out, in, keystream, n);
    } else {
        std::memcpy(out, keystream, n);
    }
}

// Starts at the portable kernel, so streams work before any selection. It is a plain pointer, so
// change it only while no other thread is using a stream.
chacha20::CryptFn g_chacha20_crypt = chacha20::CryptGeneric;

std::string SelectChaCha20Implementation(unsigned permitted)
{
    // Resetting first lets a later call with fewer permission bits fall back to a narrower kernel.
    g_chacha20_crypt = chacha20::CryptGeneric;
    std::string desc = "standard";
#if defined(__x86_64__) && defined(__GNUC__)
    // The compiler's checks cover both the instruction sets and the operating system's saving of the
    // vector register state.
    if ((permitted & CHACHA20_ACCEL_SSSE3) && __builtin_cpu_supports("ssse3")) {
        g_chacha20_crypt = chacha20::CryptSsse3;
        desc = "ssse3(4way)";
        // The checks are nested, so a wider kernel needs the narrower ones permitted and supported
        // too: the AVX2 bit without the SSSE3 bit selects the portable code.
        if ((permitted & CHACHA20_ACCEL_AVX2) && __builtin_cpu_supports("avx2")) {
            g_chacha20_crypt = chacha20::CryptAvx2;
            desc = "avx2(8way);ssse3(4way)";
            if ((permitted & CHACHA20_ACCEL_AVX512) && __builtin_cpu_supports("avx512f")) {
                g_chacha20_crypt = chacha20::CryptAvx512;
                desc = "avx512(16way);avx2(8way);ssse3(4way)";
            }
        }
    }
#else
    (void)permitted;
#endif
    return desc;
}

ChaCha20BlockStream::ChaCha20BlockStream(std::span<const std::byte> key) noexcept
{
    SetKey(key);
}

ChaCha20BlockStream::~ChaCha20BlockStream()
{
    CleanseMemory(m_input, sizeof(m_input));
}

// Also zeroes the counter and nonce, so output after a new key begins at block 0 of the all-zero
// nonce unless Seek follows.
void ChaCha20BlockStream::SetKey(std::span<const std::byte> key) noexcept
{
    assert(key.size() == KEYLEN);
    for (int i = 0; i < 8; ++i) m_input[i] = ReadLE32(Bytes(key) + 4 * i);
    m_input[8] = m_input[9] = m_input[10] = m_input[11] = 0;
}

// Key words stay untouched. The 64-bit half of the nonce goes in low word first:
// 0x1122334455667788 puts 0x55667788 in m_input[10] and 0x11223344 in m_input[11].
void ChaCha20BlockStream::Seek(ChaCha20Nonce nonce, uint32_t block_counter) noexcept
{
    m_input[8] = block_counter;
    m_input[9] = nonce.first;
    m_input[10] = static_cast<uint32_t>(nonce.second);
    m_input[11] = static_cast<uint32_t>(nonce.second >> 32);
}

void ChaCha20BlockStream::Keystream(std::span<std::byte> output) noexcept
{
    const size_t blocks = output.size() / BLOCKLEN;
    // Only whole blocks are accepted: 100 bytes would give one block, and 64 does not equal 100.
    assert(blocks * BLOCKLEN == output.size());
    g_chacha20_crypt(m_input, nullptr, Bytes(output), blocks);
}

void ChaCha20BlockStream::Crypt(std::span<const std::byte> in_bytes, std::span<std::byte> out_bytes) noexcept
{
    assert(in_bytes.size() == out_bytes.size());
    const size_t blocks = out_bytes.size() / BLOCKLEN;
    assert(blocks * BLOCKLEN == out_bytes.size());
    g_chacha20_crypt(m_input, Bytes(in_bytes), Bytes(out_bytes), blocks);
}

ChaCha20Stream::~ChaCha20Stream()
{
    CleanseMemory(m_buffer, sizeof(m_buffer));
}

void ChaCha20Stream::SetKey(std::span<const std::byte> key) noexcept
{
    m_block.SetKey(key);
    m_buf_left = 0;
    CleanseMemory(m_buffer, sizeof(m_buffer));
}

void ChaCha20Stream::Seek(ChaCha20Nonce nonce, uint32_t block_counter) noexcept
{
    m_block.Seek(nonce, block_counter);
    // Without this the next bytes would come from the block buffered at the old position.
    m_buf_left = 0;
}

// Serves leftovers first, then whole blocks directly, then a tail from a fresh block. With nothing
// buffered, 100 bytes take one block directly and 36 bytes of the next, leaving 28; the following
// call resumes at buffer offset 64 - 28 = 36.
void ChaCha20Stream::Keystream(std::span<std::byte> output) noexcept
{
    if (output.empty()) return;
    if (m_buf_left) {
        const size_t n = std::min<size_t>(output.size(), m_buf_left);
        std::memcpy(output.data(), m_buffer + BLOCKLEN - m_buf_left, n);
        m_buf_left -= n;
        output = output.subspan(n);
    }
    if (output.size() >= BLOCKLEN) {
        const size_t whole = (output.size() / BLOCKLEN) * BLOCKLEN;
        m_block.Keystream(output.first(whole));
        output = output.subspan(whole);
    }
    // Output still wanted here means the leftovers are used up, so overwriting the buffer loses no
    // keystream.
    if (!output.empty()) {
        m_block.Keystream(m_buffer);
        std::memcpy(output.data(), m_buffer, output.size());
        m_buf_left = BLOCKLEN - output.size();
    }
}

// Follows the same three steps as Keystream and moves the same position, so the two can be mixed
// on one stream.
void ChaCha20Stream::Crypt(std::span<const std::byte> input, std::span<std::byte> output) noexcept
{
    assert(input.size() == output.size());
    if (input.empty()) return;
    if (m_buf_left) {
        const size_t n = std::min<size_t>(input.size(), m_buf_left);
        const std::byte* ks = m_buffer + BLOCKLEN - m_buf_left;
        chacha20::XorBytes(Bytes(output), Bytes(input), reinterpret_cast<const unsigned char*>(ks), n);
        m_buf_left -= n;
        input = input.subspan(n);
        output = output.subspan(n);
    }
    if (input.size() >= BLOCKLEN) {
        const size_t whole = (input.size() / BLOCKLEN) * BLOCKLEN;
        m_block.Crypt(input.first(whole), output.first(whole));
        input = input.subspan(whole);
        output = output.subspan(whole);
    }
    if (!input.empty()) {
        m_block.Keystream(m_buffer);
        chacha20::XorBytes(Bytes(output), Bytes(input), reinterpret_cast<const unsigned char*>(m_buffer), input.size());
        m_buf_left = BLOCKLEN - input.size();
    }
}

ForwardSecureChaCha20::~ForwardSecureChaCha20()
{
    CleanseMemory(m_buffer, sizeof(m_buffer));
}

// Takes the next n keystream bytes, XORed with in, or bare when in is null. Unused bytes sit at
// the end of m_buffer, m_buf_left of them.
void ForwardSecureChaCha20::Draw(const std::byte* in, std::byte* out, size_t n) noexcept
{
    while (n > 0) {
        if (m_buf_left == 0) {
            if (n >= BUFFER_LEN) {
                // A long message takes its whole blocks straight from the kernel.
                const size_t whole = (n / ChaCha20BlockStream::BLOCKLEN) * ChaCha20BlockStream::BLOCKLEN;
                if (in) {
                    m_block.Crypt(std::span(in, whole), std::span(out, whole));
                    in += whole;
                } else {
                    m_block.Keystream(std::span(out, whole));
                }
                out += whole;
                n -= whole;
                // Fewer than BLOCKLEN bytes remain; if there are any, the next pass refills the
                // buffer for them.
                continue;
            }
            m_block.Keystream(m_buffer);
            m_buf_left = BUFFER_LEN;
        }
        const size_t take = std::min<size_t>(n, m_buf_left);
        const auto* ks = reinterpret_cast<const unsigned char*>(m_buffer + BUFFER_LEN - m_buf_left);
        if (in) {
            chacha20::XorBytes(reinterpret_cast<unsigned char*>(out), reinterpret_cast<const unsigned char*>(in), ks, take);
            in += take;
        } else {
            std::memcpy(out, ks, take);
        }
        m_buf_left -= static_cast<unsigned>(take);
        out += take;
        n -= take;
    }
}

// Each call counts as one chunk whatever its length, even an empty one, so both ends must split
// the data into the same calls to change keys at the same point.
void ForwardSecureChaCha20::Crypt(std::span<const std::byte> input, std::span<std::byte> output) noexcept
{
    assert(input.size() == output.size());
    Draw(input.data(), output.data(), input.size());
    if (++m_chunk_counter == m_rekey_interval) {
        std::byte new_key[KEYLEN];
        // The new key is the old key's keystream directly after this chunk's bytes, so it must be
        // drawn before SetKey replaces that key.
        Draw(nullptr, new_key, KEYLEN);
        m_block.SetKey(new_key);
        CleanseMemory(new_key, sizeof(new_key));
        // What is left of the old key's keystream must not outlive it.
        CleanseMemory(m_buffer, sizeof(m_buffer));
        m_buf_left = 0;
        ++m_rekey_counter;
        // Has to follow SetKey, which zeroes the nonce. The counter was just raised, so successive
        // keys run under different nonces, each from block 0.
        m_block.Seek({0, m_rekey_counter}, 0);
        m_chunk_counter = 0;
    }
}
