/*
 * Derives the session state of one encrypted connection from a key exchange, then seals and opens
 * frames with it. Initialize computes the shared secret, InitializeFromSecret expands it into
 * keys, terminators and session id, and InitializeFromKeys builds the four ciphers that the frame
 * methods assert on. Sending in either layout writes the plain length into the output and ends in
 * Seal, which encrypts it in place and adds the sealed contents. Receiving takes two calls per
 * frame, first the length and then the rest, because the caller needs the length to size its
 * buffers. Both layouts share the same ciphers, so a frame skipped or processed twice puts the two
 * ends out of step.
 */
#include <bip324.h>

#include <chainparams.h>
#include <crypto/cleanse.h>
#include <crypto/common.h>
#include <crypto/hkdf_sha256_32.h>

#include <algorithm>
#include <cassert>
#include <string>

namespace {

/** The salt of the key schedule: a fixed text followed by the network's magic, so that two networks never
 *  share session keys. */
std::string V2KeyScheduleSalt()
{
    const auto& magic = CurrentChainParams().MessageStart();
    std::string salt{"vellnor_v2_shared_secret"};
    // The size is passed explicitly, so a zero byte in the magic is kept instead of ending the
    // salt early.
    salt.append(reinterpret_cast<const char*>(magic.data()), magic.size());
    return salt;
}

} // namespace

V2FrameCipher::V2FrameCipher(const CKey& key, std::span<const std::byte> ent32)
    : m_key{key}, m_our_pubkey{key.CreateEllSwiftPubKey(ent32)}
{
}

V2FrameCipher::V2FrameCipher(const CKey& key, const EllSwiftKey& our_pubkey) : m_key{key}, m_our_pubkey{our_pubkey} {}

void V2FrameCipher::Initialize(const EllSwiftKey& their_pubkey, bool initiator)
{
    // Must run before the key schedule, which ends by clearing m_key.
    EllSwiftSecret secret = m_key.ComputeEllSwiftSecret(their_pubkey, m_our_pubkey, initiator);
    InitializeFromSecret(secret, initiator);
    CleanseMemory(secret.data(), secret.size());
}

void V2FrameCipher::InitializeFromSecret(std::span<const std::byte> shared_secret, bool initiator)
{
    assert(shared_secret.size() == 32);
    HkdfSha256L32 hkdf(std::span(reinterpret_cast<const unsigned char*>(shared_secret.data()), shared_secret.size()),
                       V2KeyScheduleSalt());
    std::array<std::byte, 32> initiator_l, initiator_p, responder_l, responder_p, terminators;
    // Each label gives an independent 32-byte output from the same secret, so the order of the
    // calls does not matter, but both ends must use identical labels.
    auto expand = [&hkdf](const char* info, std::array<std::byte, 32>& out) {
        hkdf.Expand32(info, reinterpret_cast<unsigned char*>(out.data()));
    };
    expand("initiator_L", initiator_l);
    expand("initiator_P", initiator_p);
    expand("responder_L", responder_l);
    expand("responder_P", responder_p);
    expand("garbage_terminators", terminators);
    expand("session_id", m_session_id);
    InitializeFromKeys(initiator_l, initiator_p, responder_l, responder_p, initiator);
    // The first half is the initiator's terminator, the second the responder's.
    const auto first = std::span(terminators).first(TERMINATOR_LEN), second = std::span(terminators).last(TERMINATOR_LEN);
    // The initiator sends bytes 0 to 15 and waits for bytes 16 to 31; the responder does the
    // reverse, so each side's send terminator is the other's receive terminator.
    std::copy(first.begin(), first.end(), (initiator ? m_send_terminator : m_recv_terminator).begin());
    std::copy(second.begin(), second.end(), (initiator ? m_recv_terminator : m_send_terminator).begin());
    for (auto* buf : {&initiator_l, &initiator_p, &responder_l, &responder_p, &terminators}) {
        CleanseMemory(buf->data(), buf->size());
    }
}

void V2FrameCipher::InitializeFromKeys(std::span<const std::byte> initiator_l, std::span<const std::byte> initiator_p,
                                       std::span<const std::byte> responder_l, std::span<const std::byte> responder_p,
                                       bool initiator)
{
    assert(initiator_l.size() == 32 && initiator_p.size() == 32 && responder_l.size() == 32 && responder_p.size() == 32);
    // Keys are named by the sender's role, so the initiator's sending ciphers and the responder's
    // receiving ciphers get the same key. Both ends also need the same rekey interval, or they
    // would change keys at different frames.
    m_send_l_cipher.emplace(initiator ? initiator_l : responder_l, REKEY_MESSAGES);
    m_recv_l_cipher.emplace(initiator ? responder_l : initiator_l, REKEY_MESSAGES);
    m_send_p_cipher.emplace(initiator ? initiator_p : responder_p, REKEY_MESSAGES);
    m_recv_p_cipher.emplace(initiator ? responder_p : initiator_p, REKEY_MESSAGES);
    m_key.ClearKey();
}

void V2FrameCipher::Seal(std::span<const std::byte> prefix, std::span<const std::byte> contents,
                         std::span<const std::byte> aad, uint8_t header, size_t length_len, std::span<std::byte> output)
{
    // The caller has already written the plain length into the first length_len bytes of output.
    assert(m_send_l_cipher && m_send_p_cipher);
    assert(prefix.size() <= 32);
    m_send_l_cipher->Crypt(output.first(length_len), output.first(length_len));
    // The header and the prefix form the AEAD's first piece, the contents its second, each read where it is.
    std::byte first[1 + 32];
    // With an empty prefix this piece is the header byte alone; the full 32-byte prefix fills all
    // 33 bytes.
    first[0] = std::byte{header};
    std::copy(prefix.begin(), prefix.end(), first + 1);
    m_send_p_cipher->Encrypt(std::span(first, 1 + prefix.size()), contents, aad, output.subspan(length_len));
}

void V2FrameCipher::Encrypt(std::span<const std::byte> contents, std::span<const std::byte> aad, bool ignore,
                            std::span<std::byte> output)
{
    // EXPANSION is 20 (3 length bytes, 1 header byte, 16 tag bytes), so 100 bytes of contents need
    // an output of exactly 120.
    assert(output.size() == contents.size() + EXPANSION);
    assert(contents.size() <= MAX_CONTENTS_LEN);
    const uint32_t len = static_cast<uint32_t>(contents.size());
    // Least significant byte first: a length of 1000 (0x3e8) is stored as e8 03 00. The assertion
    // above guarantees that three bytes are enough.
    for (unsigned i = 0; i < LENGTH_LEN; ++i) output[i] = std::byte(len >> (8 * i));
    Seal({}, contents, aad, ignore ? DECOY_FLAG : 0, LENGTH_LEN, output);
}

uint32_t V2FrameCipher::DecryptLength(std::span<const std::byte> input)
{
    assert(input.size() == LENGTH_LEN);
    assert(m_recv_l_cipher);
    std::byte buf[LENGTH_LEN];
    // Advances the receiving length stream, so call this once per frame and keep the result; a
    // second call on the same bytes would decrypt them with different keystream.
    m_recv_l_cipher->Crypt(input, buf);
    return uint32_t(buf[0]) | uint32_t(buf[1]) << 8 | uint32_t(buf[2]) << 16;
}

bool V2FrameCipher::Decrypt(std::span<const std::byte> input, std::span<const std::byte> aad, bool& ignore,
                            std::span<std::byte> contents)
{
    // For 100 bytes of contents the input is 117 bytes: 117 + 3 equals 100 + 20.
    assert(input.size() + LENGTH_LEN == contents.size() + EXPANSION);
    assert(m_recv_p_cipher);
    std::byte header;
    // On failure ignore keeps the caller's value, so it must not be read.
    if (!m_recv_p_cipher->Decrypt(input, aad, std::span(&header, 1), contents)) return false;
    // Only bit 7 has a meaning in this layout; the others are ignored.
    ignore = (uint8_t(header) & DECOY_FLAG) != 0;
    return true;
}

void V2FrameCipher::EncryptV3(std::span<const std::byte> contents, std::span<const std::byte> aad, bool ignore,
                              bool more, std::span<std::byte> output)
{
    EncryptV3({}, contents, aad, ignore, more, output);
}

void V2FrameCipher::EncryptV3(std::span<const std::byte> prefix, std::span<const std::byte> payload,
                              std::span<const std::byte> aad, bool ignore, bool more, std::span<std::byte> output)
{
    const size_t contents_size = prefix.size() + payload.size();
    assert(output.size() == contents_size + V3_EXPANSION);
    // The 8-byte length field could express far more, but one frame is still capped at 0xffffff
    // bytes, prefix included; a longer message has to be split, with more set on every frame
    // except the last.
    assert(contents_size <= MAX_AEAD_FRAME);
    WriteLE64(reinterpret_cast<unsigned char*>(output.data()), contents_size);
    // A decoy with further frames to follow gets the header 0xc0, an ordinary final frame 0.
    Seal(prefix, payload, aad, uint8_t((ignore ? DECOY_FLAG : 0) | (more ? MORE_FLAG : 0)), V3_LENGTH_LEN, output);
}

uint64_t V2FrameCipher::DecryptLengthV3(std::span<const std::byte> input)
{
    assert(input.size() == V3_LENGTH_LEN);
    assert(m_recv_l_cipher);
    unsigned char buf[V3_LENGTH_LEN];
    m_recv_l_cipher->Crypt(input, std::as_writable_bytes(std::span(buf)));
    // No tag has been verified at this point and any 64-bit value can come out, so the caller must
    // check the range before sizing a buffer from it.
    return ReadLE64(buf);
}

bool V2FrameCipher::DecryptV3(std::span<const std::byte> input, std::span<const std::byte> aad, bool& ignore,
                              bool& more, std::span<std::byte> contents)
{
    assert(input.size() + V3_LENGTH_LEN == contents.size() + V3_EXPANSION);
    assert(m_recv_p_cipher);
    std::byte header_byte;
    if (!m_recv_p_cipher->Decrypt(input, aad, std::span(&header_byte, 1), contents)) return false;
    // A header of 0xc0 passes the mask below, while 0x41 leaves 0x01 and is refused. By then the
    // cipher has already processed the frame and contents has been written, so the caller must
    // discard it on false.
    const uint8_t header = uint8_t(header_byte);
    // Bits 0 to 5 are reserved: an authenticated frame that sets one is refused like a forged one.
    if (header & ~uint8_t(DECOY_FLAG | MORE_FLAG)) return false;
    ignore = (header & DECOY_FLAG) != 0;
    more = (header & MORE_FLAG) != 0;
    return true;
}
