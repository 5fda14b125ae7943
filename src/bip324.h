// The cipher of one encrypted peer connection: the ElligatorSwift key exchange, the HKDF key schedule,
// the forward-secure length ciphers and packet AEADs of both directions, the garbage terminators and the
// session id; it turns contents into frames of the standard layout (3-byte length) and of the V3 layout
// (8-byte length, a flag for further frames of the same message) and back.

#ifndef ORRINDEL_BIP324_H
#define ORRINDEL_BIP324_H

#include <crypto/chacha20.h>
#include <crypto/chacha20poly1305.h>
#include <key.h>
#include <pubkey.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

/**
 * Key material and frame encryption of one connection. Built with our ephemeral key; `Initialize` (once,
 * when the peer's 64-byte key has arrived) derives everything else, after which frames of both layouts can
 * be processed. Every frame sent or received, whichever its layout, advances the same pair of streams of
 * its direction, so both ends must process the same sequence of frames. Frame operations before
 * `Initialize` and size mismatches are programming errors (assertions). A failed decryption is not rolled
 * back: the connection must be dropped. No locking of its own: the caller serialises the send-side and the
 * receive-side operations (they may run concurrently with each other). Not copyable; wipes its secrets.
 */
class V2FrameCipher
{
public:
    static constexpr unsigned LENGTH_LEN = 3;
    static constexpr unsigned FRAME_HEADER_LEN = 1;
    static constexpr unsigned EXPANSION = LENGTH_LEN + FRAME_HEADER_LEN + ForwardSecureAead::EXPANSION;
    static constexpr uint32_t MAX_CONTENTS_LEN = 0xffffff;
    static constexpr unsigned V3_LENGTH_LEN = 8;
    static constexpr unsigned V3_EXPANSION = V3_LENGTH_LEN + FRAME_HEADER_LEN + ForwardSecureAead::EXPANSION;
    static constexpr uint32_t MAX_AEAD_FRAME = 0xffffff;
    static constexpr unsigned TERMINATOR_LEN = 16;
    static constexpr unsigned SESSION_ID_BYTES = 32;
    static constexpr uint32_t REKEY_MESSAGES = 224;
    static constexpr uint8_t DECOY_FLAG = 0x80;
    static constexpr uint8_t MORE_FLAG = 0x40;

    /** Our key (copied into locked memory) and our public encoding made from 32 bytes of entropy
     *  (another size, or an unset key, stops the process). */
    V2FrameCipher(const CKey& key, std::span<const std::byte> ent32);
    /** Our key with an encoding of its public key made elsewhere (for fixed test vectors). */
    V2FrameCipher(const CKey& key, const EllSwiftKey& our_pubkey);
    V2FrameCipher(const V2FrameCipher&) = delete;
    V2FrameCipher& operator=(const V2FrameCipher&) = delete;

    /** Derives the session from the peer's encoding: the shared secret, then keys, terminators and session
     *  id; releases our private key. Salted with the selected network's magic. */
    void Initialize(const EllSwiftKey& their_pubkey, bool initiator);
    /** The key schedule alone, from a 32-byte shared secret (Initialize's second half). */
    void InitializeFromSecret(std::span<const std::byte> shared_secret, bool initiator);
    /** Keys the four streams directly with 32-byte keys of the initiator's and the responder's direction
     *  (for fixed test vectors); terminators and session id stay zero. Releases our private key. */
    void InitializeFromKeys(std::span<const std::byte> initiator_l, std::span<const std::byte> initiator_p,
                            std::span<const std::byte> responder_l, std::span<const std::byte> responder_p,
                            bool initiator);

    /** One standard frame of `contents` (at most MAX_CONTENTS_LEN bytes) into `output`, which must be
     *  exactly EXPANSION bytes longer. */
    void Encrypt(std::span<const std::byte> contents, std::span<const std::byte> aad, bool ignore,
                 std::span<std::byte> output);
    /** The contents length of a standard frame from its LENGTH_LEN length bytes. */
    uint32_t DecryptLength(std::span<const std::byte> input);
    /** A standard frame without its length field (contents + 17 bytes) into `contents`, sized to the
     *  decrypted length. False when the tag does not verify; else `ignore` is the header's bit 7. */
    bool Decrypt(std::span<const std::byte> input, std::span<const std::byte> aad, bool& ignore,
                 std::span<std::byte> contents);

    /** One V3 frame of `contents` (at most MAX_AEAD_FRAME bytes) into `output`, which must be exactly
     *  V3_EXPANSION bytes longer; its header carries DECOY_FLAG for a decoy and MORE_FLAG when further
     *  frames of the message follow. */
    void EncryptV3(std::span<const std::byte> contents, std::span<const std::byte> aad, bool ignore, bool more,
                   std::span<std::byte> output);
    /** EncryptV3 of the contents `prefix` followed by `payload` (a prefix of at most 32 bytes), read where
     *  they are. */
    void EncryptV3(std::span<const std::byte> prefix, std::span<const std::byte> payload, std::span<const std::byte> aad,
                   bool ignore, bool more, std::span<std::byte> output);
    /** The contents length of a V3 frame from its V3_LENGTH_LEN length bytes; not bounded here. */
    uint64_t DecryptLengthV3(std::span<const std::byte> input);
    /** A V3 frame without its length field (contents + 17 bytes) into `contents`. False when the tag does
     *  not verify or a reserved header bit (0 to 5) is set; else sets both flags from the header. */
    bool DecryptV3(std::span<const std::byte> input, std::span<const std::byte> aad, bool& ignore, bool& more,
                   std::span<std::byte> contents);

    std::span<const std::byte> OurPublicKey() const { return m_our_pubkey.data(); }
    /** Valid after Initialize. */
    std::span<const std::byte> SessionId() const { return m_session_id; }
    std::span<const std::byte> SendTerminator() const { return m_send_terminator; }
    std::span<const std::byte> ReceiveTerminator() const { return m_recv_terminator; }

private:
    /** Encrypts the length field of `length_len` bytes already in place in `output`, then the header byte,
     *  `prefix` (at most 32 bytes) and `contents` after it. */
    void Seal(std::span<const std::byte> prefix, std::span<const std::byte> contents, std::span<const std::byte> aad,
              uint8_t header, size_t length_len, std::span<std::byte> output);

    std::optional<ForwardSecureChaCha20> m_send_l_cipher; // length fields we send
    std::optional<ForwardSecureChaCha20> m_recv_l_cipher; // length fields we receive
    std::optional<ForwardSecureAead> m_send_p_cipher;     // header and contents we send
    std::optional<ForwardSecureAead> m_recv_p_cipher;     // header and contents we receive
    CKey m_key;                                           // our ephemeral key; empty after initialisation
    const EllSwiftKey m_our_pubkey;
    std::array<std::byte, SESSION_ID_BYTES> m_session_id{};
    std::array<std::byte, TERMINATOR_LEN> m_send_terminator{};
    std::array<std::byte, TERMINATOR_LEN> m_recv_terminator{};
};

#endif // ORRINDEL_BIP324_H
