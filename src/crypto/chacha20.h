#ifndef ORRINDEL_CRYPTO_CHACHA20_H
#define ORRINDEL_CRYPTO_CHACHA20_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

/** The 96-bit ChaCha20 nonce of RFC 8439 as (first word, second word): the 12 nonce bytes are the first
 *  word little-endian followed by the second word little-endian (state words 13, then 14 and 15). */
using ChaCha20Nonce = std::pair<uint32_t, uint64_t>;

/** ChaCha20 (RFC 8439) keystream and encryption in whole 64-byte blocks.
 *  The block counter (state word 12) carries into the first nonce word when it wraps.
 *  Holds the key; wipes it when destroyed. Not copyable. One thread at a time. */
class ChaCha20BlockStream
{
public:
    static constexpr unsigned KEYLEN = 32;
    static constexpr unsigned BLOCKLEN = 64;

    /** key must be KEYLEN bytes; counter and nonce start at 0. */
    explicit ChaCha20BlockStream(std::span<const std::byte> key) noexcept;
    ~ChaCha20BlockStream();
    ChaCha20BlockStream(const ChaCha20BlockStream&) = delete;
    ChaCha20BlockStream& operator=(const ChaCha20BlockStream&) = delete;

    /** New key (KEYLEN bytes); counter and nonce back to 0. */
    void SetKey(std::span<const std::byte> key) noexcept;
    void Seek(ChaCha20Nonce nonce, uint32_t block_counter) noexcept;
    /** Fills output (a multiple of BLOCKLEN bytes) with keystream and advances the counter. */
    void Keystream(std::span<std::byte> output) noexcept;
    /** out_bytes = in_bytes XOR keystream; equal lengths, a multiple of BLOCKLEN; may be the same memory. */
    void Crypt(std::span<const std::byte> in_bytes, std::span<std::byte> out_bytes) noexcept;

private:
    uint32_t m_input[12]; // key words (state 4..11), block counter (12), nonce words (13..15)
};

/** ChaCha20 keystream and encryption of any length: one continuous stream, so any split of a
 *  message into calls gives the same result as one call. Keystream and Crypt draw from the same
 *  stream. Wipes its key and buffered keystream when destroyed or rekeyed. Not copyable. */
class ChaCha20Stream
{
public:
    static constexpr unsigned KEYLEN = ChaCha20BlockStream::KEYLEN;
    static constexpr unsigned BLOCKLEN = ChaCha20BlockStream::BLOCKLEN;

    explicit ChaCha20Stream(std::span<const std::byte> key) noexcept : m_block(key) {}
    ~ChaCha20Stream();
    ChaCha20Stream(const ChaCha20Stream&) = delete;
    ChaCha20Stream& operator=(const ChaCha20Stream&) = delete;

    /** New key (KEYLEN bytes), counter and nonce 0; drops and wipes buffered keystream. */
    void SetKey(std::span<const std::byte> key) noexcept;
    /** Repositions the stream; drops buffered keystream. */
    void Seek(ChaCha20Nonce nonce, uint32_t block_counter) noexcept;
    void Keystream(std::span<std::byte> output) noexcept;
    /** output = input XOR keystream; equal lengths; may be the same memory. */
    void Crypt(std::span<const std::byte> input, std::span<std::byte> output) noexcept;

private:
    ChaCha20BlockStream m_block;
    std::byte m_buffer[BLOCKLEN];
    unsigned m_buf_left{0}; // keystream bytes at the end of m_buffer not yet handed out
};

/** ChaCha20Stream that rekeys itself every rekey_interval messages: the next 32 keystream bytes become
 *  the key, and the nonce moves to (0, number of rekeys). Encrypting and decrypting are the same
 *  operation; both ends stay in step only if they process the same sequence of message lengths.
 *  Its messages are short (a frame's length field takes a few bytes), so the keystream is drawn
 *  BUFFER_BLOCKS blocks at a time: one vector batch serves dozens of messages where a block at a time
 *  paid a batch's rounds for a few. Wipes its key and keystream when destroyed or rekeyed. */
class ForwardSecureChaCha20
{
public:
    static constexpr unsigned KEYLEN = ChaCha20BlockStream::KEYLEN;
    static constexpr unsigned BUFFER_BLOCKS = 16;

    ForwardSecureChaCha20(std::span<const std::byte> key, uint32_t rekey_interval) noexcept
        : m_block(key), m_rekey_interval(rekey_interval) {}
    ~ForwardSecureChaCha20();
    ForwardSecureChaCha20(const ForwardSecureChaCha20&) = delete;
    ForwardSecureChaCha20& operator=(const ForwardSecureChaCha20&) = delete;

    /** Encrypts or decrypts one message; equal lengths. */
    void Crypt(std::span<const std::byte> input, std::span<std::byte> output) noexcept;

private:
    static constexpr unsigned BUFFER_LEN = BUFFER_BLOCKS * ChaCha20BlockStream::BLOCKLEN;
    /** out = in XOR the next n keystream bytes, or those bytes themselves when in is null. */
    void Draw(const std::byte* in, std::byte* out, size_t n) noexcept;

    ChaCha20BlockStream m_block;
    std::byte m_buffer[BUFFER_LEN];
    unsigned m_buf_left{0};          // keystream bytes at the end of m_buffer not yet handed out
    const uint32_t m_rekey_interval; // messages per key
    uint32_t m_chunk_counter{0};     // messages under the current key
    uint64_t m_rekey_counter{0};     // rekeys so far
};

/** Permission bits for SelectChaCha20Implementation. */
enum ChaCha20Accel : unsigned {
    CHACHA20_ACCEL_NONE = 0,
    CHACHA20_ACCEL_SSSE3 = 1, //!< four blocks at once; when clear, nothing accelerated at all
    CHACHA20_ACCEL_AVX2 = 2,  //!< eight blocks at once
    CHACHA20_ACCEL_AVX512 = 4, //!< sixteen blocks at once (with AVX2 also permitted)
    CHACHA20_ACCEL_ALL = 7,
};

/** Chooses the fastest ChaCha20 kernel that both `permitted` and the processor (and operating system)
 *  allow, replacing any earlier choice. Returns a description, e.g. "avx512(16way);avx2(8way);ssse3(4way)" or
 *  "standard". Not thread-safe: it must finish before any other thread uses ChaCha20. Until it is first
 *  called every stream uses the portable kernel. Every kernel gives the same bytes. */
std::string SelectChaCha20Implementation(unsigned permitted);

#endif // ORRINDEL_CRYPTO_CHACHA20_H
