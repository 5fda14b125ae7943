#include <crypto/chacha20poly1305.h>

#include <crypto/chacha20_kernels.h>
#include <crypto/chacha20poly1305_kernels.h>
#include <crypto/cleanse.h>
#include <crypto/common.h>
#include <crypto/poly1305.h>
#include <crypto/poly1305_kernels.h>

#include <cassert>
#include <cstring>

namespace {

/** The tag of (aad, cipher) under the one-time key (the first 32 bytes of keystream block 0), straight through the
 *  chosen Poly1305 kernel: every block of the construction is whole (the padding is zeros), so the authenticator's
 *  buffering of partial blocks, and its second wipe, only cost time on a short message. */
void ComputeTag(std::span<const std::byte> poly_key, std::span<const std::byte> aad, std::span<const std::byte> cipher,
                std::span<std::byte> tag)
{
    assert(poly_key.size() >= Poly1305::KEYLEN && tag.size() == Poly1305::TAGLEN);
    const poly1305::Kernel& kernel = *g_poly1305_kernel;
    uint64_t st[poly1305::STATE_WORDS];
    kernel.init(st, reinterpret_cast<const unsigned char*>(poly_key.data()));
    // The last, zero-padded block of the associated data; that of the ciphertext, and the lengths, in one buffer.
    unsigned char aad_tail[16] = {}, tail[32] = {};
    const size_t aad_whole = aad.size() & ~size_t{15}, cipher_whole = cipher.size() & ~size_t{15};
    const auto* a = reinterpret_cast<const unsigned char*>(aad.data());
    const auto* c = reinterpret_cast<const unsigned char*>(cipher.data());
    if (aad_whole) kernel.blocks(st, a, aad_whole, false);
    if (aad.size() > aad_whole) {
        std::memcpy(aad_tail, a + aad_whole, aad.size() - aad_whole);
        kernel.blocks(st, aad_tail, 16, false);
    }
    if (cipher_whole) kernel.blocks(st, c, cipher_whole, false);
    size_t tail_len = 0;
    if (cipher.size() > cipher_whole) {
        std::memcpy(tail, c + cipher_whole, cipher.size() - cipher_whole);
        tail_len = 16;
    }
    WriteLE64(tail + tail_len, aad.size());
    WriteLE64(tail + tail_len + 8, cipher.size());
    kernel.blocks(st, tail, tail_len + 16, false);
    kernel.finish(st, reinterpret_cast<unsigned char*>(tag.data()));
    CleanseMemory(st, sizeof(st));
}

/** Messages up to this size take their keystream, block 0 included, in one draw. */
constexpr size_t AEAD_SMALL_MESSAGE = 7 * ChaCha20Stream::BLOCKLEN;

/** Keystream for a small message: block 0 (the one-time key) and then enough blocks for `len` bytes. */
struct SmallKeystream {
    std::byte bytes[AEAD_SMALL_MESSAGE + ChaCha20Stream::BLOCKLEN];
    size_t used; // bytes drawn
    SmallKeystream(ChaCha20Stream& chacha20, ChaCha20Nonce nonce, size_t len)
        : used{(1 + (len + ChaCha20Stream::BLOCKLEN - 1) / ChaCha20Stream::BLOCKLEN) * ChaCha20Stream::BLOCKLEN}
    {
        chacha20.Seek(nonce, 0);
        chacha20.Keystream(std::span(bytes).first(used));
    }
    ~SmallKeystream() { CleanseMemory(bytes, used); }
    std::span<const std::byte> PolyKey() const { return std::span(bytes).first(Poly1305::KEYLEN); }
    /** out = in XOR the keystream from byte `offset` of the message on. */
    void Crypt(std::span<const std::byte> in, std::span<std::byte> out, size_t offset) const
    {
        const std::byte* ks = bytes + ChaCha20Stream::BLOCKLEN + offset;
        chacha20::XorBytes(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                           reinterpret_cast<const unsigned char*>(ks), in.size());
    }
};

/** Positions the stream at block 0 of the nonce beforehand; leaves it at block 1. */
void ComputeTag(ChaCha20Stream& chacha20, std::span<const std::byte> aad, std::span<const std::byte> cipher,
                std::span<std::byte> tag)
{
    // One whole block of keystream: its first half is the one-time key, and the stream stays block-aligned.
    std::byte first_block[ChaCha20Stream::BLOCKLEN];
    chacha20.Keystream(first_block);
    ComputeTag(first_block, aad, cipher, tag);
    CleanseMemory(first_block, sizeof(first_block));
}

/** Whether the AEAD's one-pass AVX2 seal and short opening apply: both kernels chosen are the AVX2 ones (the start-up choice of a
 *  processor with AVX2 and without AVX-512, where the rounds leave the integer units idle). */
bool FusedAvx2Chosen()
{
#if defined(__x86_64__) && defined(__SIZEOF_INT128__)
    return g_chacha20_crypt == chacha20::CryptAvx2 && g_poly1305_kernel == &poly1305::KERNEL_AVX2;
#else
    return false;
#endif
}

void KeyWords(std::span<const std::byte> key, uint32_t* words)
{
    for (int i = 0; i < 8; ++i) words[i] = ReadLE32(reinterpret_cast<const unsigned char*>(key.data()) + 4 * i);
}

} // namespace

ChaCha20Poly1305Aead::ChaCha20Poly1305Aead(std::span<const std::byte> key) noexcept : m_chacha20(key)
{
    assert(key.size() == KEYLEN);
    KeyWords(key, m_key);
}

ChaCha20Poly1305Aead::~ChaCha20Poly1305Aead()
{
    CleanseMemory(m_key, sizeof(m_key));
}

void ChaCha20Poly1305Aead::SetKey(std::span<const std::byte> key) noexcept
{
    assert(key.size() == KEYLEN);
    m_chacha20.SetKey(key);
    KeyWords(key, m_key);
}

void ChaCha20Poly1305Aead::Encrypt(std::span<const std::byte> plain1, std::span<const std::byte> plain2,
                                   std::span<const std::byte> aad, ChaCha20Nonce nonce, std::span<std::byte> cipher) noexcept
{
    assert(cipher.size() == plain1.size() + plain2.size() + EXPANSION);
    const size_t len = plain1.size() + plain2.size();
    if (len <= AEAD_SMALL_MESSAGE) {
        const SmallKeystream ks{m_chacha20, nonce, len};
        ks.Crypt(plain1, cipher.first(plain1.size()), 0);
        ks.Crypt(plain2, cipher.subspan(plain1.size(), plain2.size()), plain1.size());
        ComputeTag(ks.PolyKey(), aad, cipher.first(len), cipher.last(EXPANSION));
        return;
    }
#if defined(__x86_64__) && defined(__SIZEOF_INT128__)
    // The one-pass seal: up to 2^37 bytes, below which the block counter cannot wrap.
    if (FusedAvx2Chosen() && (len >> 37) == 0) {
        aead::SealAvx2(m_key, nonce, plain1, plain2, aad, cipher);
        return;
    }
#endif
    m_chacha20.Seek(nonce, 1);
    m_chacha20.Crypt(plain1, cipher.first(plain1.size()));
    m_chacha20.Crypt(plain2, cipher.subspan(plain1.size(), plain2.size()));
    m_chacha20.Seek(nonce, 0);
    ComputeTag(m_chacha20, aad, cipher.first(len), cipher.last(EXPANSION));
}

bool ChaCha20Poly1305Aead::Decrypt(std::span<const std::byte> cipher, std::span<const std::byte> aad, ChaCha20Nonce nonce,
                                   std::span<std::byte> plain1, std::span<std::byte> plain2) noexcept
{
    assert(cipher.size() == plain1.size() + plain2.size() + EXPANSION);
    const size_t len = plain1.size() + plain2.size();
#if defined(__x86_64__) && defined(__SIZEOF_INT128__)
    if (len >= 1 && len <= aead::SHORT_MESSAGE_AVX2 && FusedAvx2Chosen()) {
        return aead::OpenShortAvx2(m_key, nonce, cipher, aad, plain1, plain2);
    }
#endif
    std::byte expected_tag[EXPANSION];
    if (len <= AEAD_SMALL_MESSAGE) {
        const SmallKeystream ks{m_chacha20, nonce, len};
        ComputeTag(ks.PolyKey(), aad, cipher.first(len), expected_tag);
        if (!aead::TagsEqual(expected_tag, cipher.last(EXPANSION))) return false;
        ks.Crypt(cipher.first(plain1.size()), plain1, 0);
        ks.Crypt(cipher.subspan(plain1.size(), plain2.size()), plain2, plain1.size());
        return true;
    }
    m_chacha20.Seek(nonce, 0);
    ComputeTag(m_chacha20, aad, cipher.first(len), expected_tag);
    if (!aead::TagsEqual(expected_tag, cipher.last(EXPANSION))) return false;
    m_chacha20.Crypt(cipher.first(plain1.size()), plain1);
    m_chacha20.Crypt(cipher.subspan(plain1.size(), plain2.size()), plain2);
    return true;
}

void ChaCha20Poly1305Aead::Keystream(ChaCha20Nonce nonce, std::span<std::byte> keystream) noexcept
{
    m_chacha20.Seek(nonce, 1);
    m_chacha20.Keystream(keystream);
}

void ForwardSecureAead::AdvancePacket() noexcept
{
    if (++m_packet_counter == m_rekey_interval) {
        std::byte block[ChaCha20Stream::BLOCKLEN];
        m_aead.Keystream({0xFFFFFFFF, m_rekey_counter}, block);
        m_aead.SetKey(std::span(block).first(KEYLEN));
        CleanseMemory(block, sizeof(block));
        m_packet_counter = 0;
        ++m_rekey_counter;
    }
}

void ForwardSecureAead::Encrypt(std::span<const std::byte> plain1, std::span<const std::byte> plain2,
                                std::span<const std::byte> aad, std::span<std::byte> cipher) noexcept
{
    m_aead.Encrypt(plain1, plain2, aad, CurrentNonce(), cipher);
    AdvancePacket();
}

bool ForwardSecureAead::Decrypt(std::span<const std::byte> cipher, std::span<const std::byte> aad,
                                std::span<std::byte> plain1, std::span<std::byte> plain2) noexcept
{
    const bool ok = m_aead.Decrypt(cipher, aad, CurrentNonce(), plain1, plain2);
    AdvancePacket();
    return ok;
}
