// Moving bytes between two transports in memory, and a scripted peer that speaks the encrypted protocol through a
// bare cipher, so that a test can send frames no well-behaved transport would (decoys, malformed first frames,
// oversized lengths). For the transport tests and the transport fuzz target: no test framework.

#ifndef ORRINDEL_TEST_TRANSPORT_TRANSPORT_EXCHANGE_H
#define ORRINDEL_TEST_TRANSPORT_TRANSPORT_EXCHANGE_H

#include <bip324.h>
#include <key.h>
#include <transport.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace transport_test {

/** Takes everything `from` has to send. */
inline std::vector<uint8_t> TakePending(Transport& from)
{
    const auto pending = from.PendingSendBytes(false);
    std::vector<uint8_t> bytes(pending.bytes.begin(), pending.bytes.end());
    from.MarkBytesSent(bytes.size());
    return bytes;
}

/** Feeds all of `bytes` into `to`, taking every complete message on the way. False when the transport
 *  refused the stream. */
inline bool FeedAll(Transport& to, std::span<const uint8_t> bytes, std::vector<CNetMessage>& received)
{
    while (!bytes.empty()) {
        if (!to.FeedReceivedBytes(bytes)) return false;
        while (to.HasCompleteMessage()) received.push_back(to.GetReceivedMessage(std::chrono::microseconds{0}));
    }
    while (to.HasCompleteMessage()) received.push_back(to.GetReceivedMessage(std::chrono::microseconds{0}));
    return true;
}

/** Moves bytes both ways until neither side has anything left to send. */
inline bool Exchange(Transport& a, Transport& b, std::vector<CNetMessage>& at_a, std::vector<CNetMessage>& at_b)
{
    for (;;) {
        const auto ab = TakePending(a), ba = TakePending(b);
        if (ab.empty() && ba.empty()) return true;
        if (!FeedAll(b, ab, at_b) || !FeedAll(a, ba, at_a)) return false;
    }
}

/** The other end of a transport under test, built on a bare cipher. */
class ScriptedPeer
{
public:
    explicit ScriptedPeer(std::vector<uint8_t> garbage = {}) : ScriptedPeer{MakeRandomKey(true), std::move(garbage)} {}
    /** With a given key, so that every run sends the same bytes (the fuzz targets). */
    ScriptedPeer(const CKey& key, std::vector<uint8_t> garbage)
        : m_key{key}, m_cipher{m_key, std::as_bytes(std::span(ENTROPY))}, m_garbage{std::move(garbage)}
    {
    }

    /** The handshake with `t` (which sent nothing yet, or only its key and garbage): our key, garbage and
     *  terminator, `decoys` standard decoy frames, then the version frame; reads `t`'s side up to its version
     *  frame. `t_garbage` is the garbage `t` was built with. False when `t` refused something. */
    bool Handshake(Transport& t, bool t_initiating, const std::vector<uint8_t>& t_garbage, int decoys = 0)
    {
        std::vector<CNetMessage> ignored;
        std::vector<uint8_t> to_t;
        const auto key = m_cipher.OurPublicKey();
        to_t.insert(to_t.end(), reinterpret_cast<const uint8_t*>(key.data()),
                    reinterpret_cast<const uint8_t*>(key.data()) + key.size());
        to_t.insert(to_t.end(), m_garbage.begin(), m_garbage.end());
        if (!t_initiating) {
            // An inbound transport answers only after our first bytes.
            if (!FeedAll(t, to_t, ignored)) return false;
            to_t.clear();
        }
        const auto from_t = TakePending(t);
        if (from_t.size() < EllSwiftKey::SIZE) return false;
        m_cipher.Initialize(EllSwiftKey{std::as_bytes(std::span(from_t).first(EllSwiftKey::SIZE))}, !t_initiating);
        AppendBytes(to_t, m_cipher.SendTerminator());
        for (int i = 0; i < decoys; ++i) {
            const std::vector<std::byte> contents(i * 7);
            AppendStandardFrame(to_t, contents, i == 0 ? m_garbage : std::vector<uint8_t>{}, true);
        }
        const std::byte version{0x03};
        AppendStandardFrame(to_t, std::span(&version, 1), decoys == 0 ? m_garbage : std::vector<uint8_t>{}, false);
        if (!FeedAll(t, to_t, ignored)) return false;
        // Our side of t's stream: its key and garbage, the terminator, the version frame.
        std::vector<uint8_t> rest = from_t;
        const auto more = TakePending(t);
        rest.insert(rest.end(), more.begin(), more.end());
        const size_t term_at = EllSwiftKey::SIZE + t_garbage.size();
        if (rest.size() != term_at + V2FrameCipher::TERMINATOR_LEN + 21) return false;
        const auto term = m_cipher.ReceiveTerminator();
        if (!std::equal(term.begin(), term.end(), reinterpret_cast<const std::byte*>(rest.data() + term_at))) return false;
        const auto frame = std::as_bytes(std::span(rest).subspan(term_at + V2FrameCipher::TERMINATOR_LEN));
        if (m_cipher.DecryptLength(frame.first(3)) != 1) return false;
        bool ignore;
        std::byte contents;
        return m_cipher.Decrypt(frame.subspan(3), std::as_bytes(std::span(t_garbage)), ignore, std::span(&contents, 1));
    }

    /** One V3 frame of ours, as bytes for `t`. */
    std::vector<uint8_t> V3Frame(std::span<const std::byte> contents, bool ignore, bool more)
    {
        std::vector<uint8_t> frame(contents.size() + V2FrameCipher::V3_EXPANSION);
        m_cipher.EncryptV3(contents, {}, ignore, more, std::as_writable_bytes(std::span(frame)));
        return frame;
    }

    /** Decrypts the V3 frames in `bytes` (whole frames only): their contents and more flags. */
    bool ReadV3Frames(std::span<const uint8_t> bytes, std::vector<std::vector<std::byte>>& contents, std::vector<bool>& mores)
    {
        while (!bytes.empty()) {
            if (bytes.size() < V2FrameCipher::V3_EXPANSION) return false;
            const uint64_t len = m_cipher.DecryptLengthV3(std::as_bytes(bytes.first(8)));
            if (bytes.size() < len + V2FrameCipher::V3_EXPANSION) return false;
            std::vector<std::byte> out(len);
            bool ignore, more;
            if (!m_cipher.DecryptV3(std::as_bytes(bytes.subspan(8, len + 17)), {}, ignore, more, out)) return false;
            contents.push_back(std::move(out));
            mores.push_back(more);
            bytes = bytes.subspan(len + V2FrameCipher::V3_EXPANSION);
        }
        return true;
    }

    V2FrameCipher& Cipher() { return m_cipher; }

private:
    static constexpr uint8_t ENTROPY[32] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                            7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};

    static void AppendBytes(std::vector<uint8_t>& out, std::span<const std::byte> bytes)
    {
        const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
        out.insert(out.end(), p, p + bytes.size());
    }
    void AppendStandardFrame(std::vector<uint8_t>& out, std::span<const std::byte> contents,
                             const std::vector<uint8_t>& aad, bool ignore)
    {
        std::vector<std::byte> frame(contents.size() + V2FrameCipher::EXPANSION);
        m_cipher.Encrypt(contents, std::as_bytes(std::span(aad)), ignore, frame);
        AppendBytes(out, frame);
    }

    CKey m_key;
    V2FrameCipher m_cipher;
    std::vector<uint8_t> m_garbage;
};

} // namespace transport_test

#endif // ORRINDEL_TEST_TRANSPORT_TRANSPORT_EXCHANGE_H
