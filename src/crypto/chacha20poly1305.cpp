#include <crypto/chacha20poly1305.h>

#include <crypto/cleanse.h>
#include <crypto/common.h>
#include <crypto/poly1305.h>

#include <cassert>

namespace {

/** Positions the stream at block 0 of the nonce beforehand; leaves it at block 1. */
void ComputeTag(ChaCha20Stream& chacha20, std::span<const std::byte> aad, std::span<const std::byte> cipher,
                std::span<std::byte> tag)
{
    static const std::byte PADDING[16] = {};
    // One whole block of keystream: its first half is the one-time key, and the stream stays block-aligned.
    std::byte first_block[ChaCha20Stream::BLOCKLEN];
    chacha20.Keystream(first_block);
    Poly1305 poly{std::span<const std::byte>(first_block).first(Poly1305::KEYLEN)};
    poly.Update(aad).Update(std::span(PADDING).first((16 - aad.size() % 16) % 16));
    poly.Update(cipher).Update(std::span(PADDING).first((16 - cipher.size() % 16) % 16));
    unsigned char lengths[16];
    WriteLE64(lengths, aad.size());
    WriteLE64(lengths + 8, cipher.size());
    poly.Update(std::as_bytes(std::span(lengths)));
    poly.Finalize(tag);
    CleanseMemory(first_block, sizeof(first_block));
}

} // namespace

ChaCha20Poly1305Aead::ChaCha20Poly1305Aead(std::span<const std::byte> key) noexcept : m_chacha20(key)
{
    assert(key.size() == KEYLEN);
}

void ChaCha20Poly1305Aead::SetKey(std::span<const std::byte> key) noexcept
{
    assert(key.size() == KEYLEN);
    m_chacha20.SetKey(key);
}

void ChaCha20Poly1305Aead::Encrypt(std::span<const std::byte> plain1, std::span<const std::byte> plain2,
                                   std::span<const std::byte> aad, ChaCha20Nonce nonce, std::span<std::byte> cipher) noexcept
{
    assert(cipher.size() == plain1.size() + plain2.size() + EXPANSION);
    m_chacha20.Seek(nonce, 1);
    m_chacha20.Crypt(plain1, cipher.first(plain1.size()));
    m_chacha20.Crypt(plain2, cipher.subspan(plain1.size(), plain2.size()));
    m_chacha20.Seek(nonce, 0);
    ComputeTag(m_chacha20, aad, cipher.first(cipher.size() - EXPANSION), cipher.last(EXPANSION));
}

bool ChaCha20Poly1305Aead::Decrypt(std::span<const std::byte> cipher, std::span<const std::byte> aad, ChaCha20Nonce nonce,
                                   std::span<std::byte> plain1, std::span<std::byte> plain2) noexcept
{
    assert(cipher.size() == plain1.size() + plain2.size() + EXPANSION);
    m_chacha20.Seek(nonce, 0);
    std::byte expected_tag[EXPANSION];
    ComputeTag(m_chacha20, aad, cipher.first(cipher.size() - EXPANSION), expected_tag);
    // Compare every byte, whatever the first difference, so the time taken says nothing about the tag.
    std::byte diff{0};
    const auto tag = cipher.last(EXPANSION);
    for (size_t i = 0; i < EXPANSION; ++i) diff |= expected_tag[i] ^ tag[i];
    if (diff != std::byte{0}) return false;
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
