// The transport cipher: the published packet vectors (with the cipher keyed by each row's derived keys, since
// our salt changes every key derived from the shared secret), our key schedule against values computed with
// an independent HKDF (Python's hmac, RFC 5869), and the frame layouts.

#include <bip324.h>
#include <crypto/chacha20.h>
#include <crypto/chacha20poly1305.h>
#include <key.h>

#include "transport_test_util.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace transport_test;

// Reads the CSV file into one map per row, keyed by the column names of its first line. Fields are
// split at every comma; quoting is not supported.
std::vector<std::map<std::string, std::string>> PacketVectorRows()
{
    std::istringstream text{ReadTestData("bip-0324-packet_encoding_test_vectors.csv")};
    auto split = [](const std::string& line) {
        std::vector<std::string> fields;
        std::stringstream ss(line);
        std::string field;
        while (std::getline(ss, field, ',')) fields.push_back(field);
        // getline yields no field after a trailing comma: `a,b,` gives a and b, and the empty
        // third field is added here. Without it an empty last column would be missing.
        if (!line.empty() && line.back() == ',') fields.emplace_back();
        return fields;
    };
    std::string line;
    std::getline(text, line);
    const auto header = split(line);
    std::vector<std::map<std::string, std::string>> rows;
    while (std::getline(text, line)) {
        if (line.empty()) continue;
        const auto fields = split(line);
        std::map<std::string, std::string> row;
        // A short row gets empty strings for its missing columns, so `at` finds every column of
        // the header.
        for (size_t i = 0; i < header.size(); ++i) row[header[i]] = i < fields.size() ? fields[i] : "";
        rows.push_back(std::move(row));
    }
    return rows;
}

// Does not check the secret itself; the caller tests IsValid.
CKey KeyFromHex(const std::string& hex)
{
    const auto bytes = HexBytes(hex);
    CKey key;
    key.SetSecretBytes(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()), true);
    return key;
}

TEST(V2FrameCipher, PublishedPacketVectors)
{
    const auto rows = PacketVectorRows();
    // Without this, a file cut short or read as empty would pass with little or nothing tested.
    ASSERT_EQ(rows.size(), 7u);
    for (const auto& row : rows) {
        SCOPED_TRACE("in_idx " + row.at("in_idx"));
        const CKey key = KeyFromHex(row.at("in_priv_ours"));
        ASSERT_TRUE(key.IsValid());
        const EllSwiftKey ours{HexBytes(row.at("in_ellswift_ours"))}, theirs{HexBytes(row.at("in_ellswift_theirs"))};
        const bool initiating = row.at("in_initiating") == "1";
        const EllSwiftSecret secret = key.ComputeEllSwiftSecret(theirs, ours, initiating);
        // The shared secret is checked on its own and used no further: the ciphers below take the
        // row's derived keys directly.
        EXPECT_EQ(ToHex(secret), row.at("mid_shared_secret"));

        const auto il = HexBytes(row.at("mid_initiator_l")), ip = HexBytes(row.at("mid_initiator_p"));
        const auto rl = HexBytes(row.at("mid_responder_l")), rp = HexBytes(row.at("mid_responder_p"));
        V2FrameCipher sender{key, ours}, receiver{key, ours};
        sender.InitializeFromKeys(il, ip, rl, rp, initiating);
        // The same four keys with the role turned round, so the receiver reads with the keys the
        // sender writes with. That both objects hold the same private key does not matter, as no
        // key exchange takes place.
        receiver.InitializeFromKeys(il, ip, rl, rp, !initiating);

        // Earlier frames of any contents; in_idx reaches past several rekeyings.
        const int idx = std::stoi(row.at("in_idx"));
        // The ciphers are stateful: the keystream and nonce of a frame depend on how many frames
        // came before, not on what they held. Contents of 0 to 4 zero bytes in turn are enough to
        // reach position in_idx.
        for (int i = 0; i < idx; ++i) {
            std::vector<std::byte> contents(i % 5), frame(contents.size() + V2FrameCipher::EXPANSION);
            sender.Encrypt(contents, {}, false, frame);
            // The 3 length bytes are decrypted first, once per frame and in order, because that
            // call moves the length stream forward. The receiver has to follow all earlier frames
            // to be in step for the one under test.
            ASSERT_EQ(receiver.DecryptLength(std::span(frame).first(3)), contents.size());
            bool ignore;
            ASSERT_TRUE(receiver.Decrypt(std::span(frame).subspan(3), {}, ignore, contents));
        }

        const auto piece = HexBytes(row.at("in_contents"));
        std::vector<std::byte> contents;
        // Large contents are given in the file as a short piece and a repeat count.
        for (int i = 0; i < std::stoi(row.at("in_multiply")); ++i) contents.insert(contents.end(), piece.begin(), piece.end());
        const auto aad = HexBytes(row.at("in_aad"));
        const bool ignore = row.at("in_ignore") == "1";
        std::vector<std::byte> frame(contents.size() + V2FrameCipher::EXPANSION);
        sender.Encrypt(contents, aad, ignore, frame);
        const std::string hex = ToHex(frame);
        if (!row.at("out_ciphertext").empty()) {
            EXPECT_EQ(hex, row.at("out_ciphertext"));
        } else {
            // Rows without the full ciphertext give its last bytes. The frame ends with the
            // authentication tag, which depends on all of the contents, so the tail is a strong
            // check.
            const std::string& tail = row.at("out_ciphertext_endswith");
            ASSERT_GE(hex.size(), tail.size());
            EXPECT_EQ(hex.substr(hex.size() - tail.size()), tail);
        }

        ASSERT_EQ(receiver.DecryptLength(std::span(frame).first(3)), contents.size());
        std::vector<std::byte> back(contents.size());
        // Starts as the opposite of the expected value, so that the comparison fails if Decrypt
        // does not set it.
        bool got_ignore = !ignore;
        ASSERT_TRUE(receiver.Decrypt(std::span(frame).subspan(3), aad, got_ignore, back));
        EXPECT_EQ(back, contents);
        EXPECT_EQ(got_ignore, ignore);
    }
}

// From the first row's shared secret, on the main network (magic fce11ec1): HKDF-SHA256 with the salt
// "vellnor_v2_shared_secret" + magic, one 32-byte expand per info text, computed with Python's hmac module.
constexpr const char* SCHEDULE_SECRET = "c69fb2f8ed49eff791bedfb72911b8b5ebcf45dbce1e227e80ef2a391011e7d4";
constexpr const char* SCHEDULE_INITIATOR_L = "0bb275707431ca022d14df6fba559a6d57085878cb76e8bf5cbfa2531181029a";
constexpr const char* SCHEDULE_INITIATOR_P = "f41aae1d0a24fa2c104eed3170b6f629a46668e87eb77b91bc556884a55e2c99";
constexpr const char* SCHEDULE_RESPONDER_L = "dce05dc637834668564604e4fe5c7a4daa3578686d0eb0b07ff5f5c49458c10d";
constexpr const char* SCHEDULE_RESPONDER_P = "666cb6c5fd35f5854b0536ca5bfcdd6297f0328551044db159efe8bb3997ef1d";
// Two terminators of 16 bytes, or 32 hex digits, in one string: the first half is what the
// initiator sends, the second what the responder sends.
constexpr const char* SCHEDULE_TERMINATORS = "16dc1d70a06d7547577328c0320a62301253aff73432db500d6fb594f44af62e";
constexpr const char* SCHEDULE_SESSION_ID = "11bf298fd96a630da21f115935c9ed82dcadb49c99319128d00613eefc090ae6";

TEST(V2FrameCipher, KeyScheduleMatchesAnIndependentHkdf)
{
    const CKey key = MakeRandomKey(true);
    // The key pair has no influence here, since both ciphers are started from given values. The
    // secret's bytes merely serve as the 32 bytes of randomness this call takes.
    const EllSwiftKey ours = key.CreateEllSwiftPubKey(HexBytes(SCHEDULE_SECRET));
    const std::string terminators = SCHEDULE_TERMINATORS;
    // Both roles are tried, because the role decides which keys and which terminator serve for
    // sending.
    for (const bool initiator : {true, false}) {
        SCOPED_TRACE(initiator ? "initiator" : "responder");
        V2FrameCipher derived{key, ours}, given{key, ours};
        derived.InitializeFromSecret(HexBytes(SCHEDULE_SECRET), initiator);
        // The other end, keyed with the independently computed keys.
        given.InitializeFromKeys(HexBytes(SCHEDULE_INITIATOR_L), HexBytes(SCHEDULE_INITIATOR_P),
                                 HexBytes(SCHEDULE_RESPONDER_L), HexBytes(SCHEDULE_RESPONDER_P), !initiator);
        // The session ID does not depend on the role.
        EXPECT_EQ(ToHex(derived.SessionId()), SCHEDULE_SESSION_ID);
        EXPECT_EQ(ToHex(derived.SendTerminator()), initiator ? terminators.substr(0, 32) : terminators.substr(32));
        EXPECT_EQ(ToHex(derived.ReceiveTerminator()), initiator ? terminators.substr(32) : terminators.substr(0, 32));

        // Both directions decrypt under the given keys, so all four keys agree.
        const std::vector<std::byte> contents(40, std::byte{0x5a});
        std::vector<std::byte> frame(contents.size() + V2FrameCipher::EXPANSION), back(contents.size());
        bool ignore;
        // This direction tests the keys `derived` sends with, and the one further down those it
        // receives with. A wrong length key would show in the length, a wrong contents key in the
        // failed authentication.
        derived.Encrypt(contents, {}, false, frame);
        ASSERT_EQ(given.DecryptLength(std::span(frame).first(3)), contents.size());
        EXPECT_TRUE(given.Decrypt(std::span(frame).subspan(3), {}, ignore, back));
        given.Encrypt(contents, {}, false, frame);
        ASSERT_EQ(derived.DecryptLength(std::span(frame).first(3)), contents.size());
        EXPECT_TRUE(derived.Decrypt(std::span(frame).subspan(3), {}, ignore, back));
        EXPECT_EQ(back, contents);
    }
}

// Two ciphers joined by a real key exchange over their public keys, m_a as the initiator. The
// tests use it where the two ends need to agree but the actual key values do not matter.
class CipherPair : public ::testing::Test
{
protected:
    // The hex constants are just 32 arbitrary bytes for encoding the public keys.
    CipherPair()
        : m_a{MakeRandomKey(true), HexBytes(SCHEDULE_SECRET)}, m_b{MakeRandomKey(true), HexBytes(SCHEDULE_INITIATOR_L)}
    {
        const EllSwiftKey a_key{m_a.OurPublicKey()}, b_key{m_b.OurPublicKey()};
        // Exactly one end may be the initiator; with equal roles, both would send under the same
        // keys.
        m_a.Initialize(b_key, true);
        m_b.Initialize(a_key, false);
    }
    V2FrameCipher m_a, m_b;
};

TEST_F(CipherPair, EndsAgreeOnSessionAndTerminatorsAndFramesOfBothLayoutsInterleave)
{
    EXPECT_EQ(ToHex(m_a.SessionId()), ToHex(m_b.SessionId()));
    // The terminators are tied to a direction: what one end sends is what the other has to look
    // for.
    EXPECT_EQ(ToHex(m_a.SendTerminator()), ToHex(m_b.ReceiveTerminator()));
    EXPECT_EQ(ToHex(m_b.SendTerminator()), ToHex(m_a.ReceiveTerminator()));

    // Empty contents: 20 and 25 bytes, and both still advance the streams.
    std::vector<std::byte> standard(V2FrameCipher::EXPANSION), v3(V2FrameCipher::V3_EXPANSION);
    // The sizes add up as 3 length bytes + 1 header byte + 16 tag bytes = 20, and 8 + 1 + 16 = 25
    // for V3.
    m_a.Encrypt({}, {}, false, standard);
    // The two flags are `ignore` and `more`, both set here and both clear in the last frame.
    m_a.EncryptV3({}, {}, true, true, v3);
    const std::vector<std::byte> contents{std::byte{1}, std::byte{2}, std::byte{3}};
    std::vector<std::byte> last(contents.size() + V2FrameCipher::V3_EXPANSION);
    m_a.EncryptV3(contents, {}, false, false, last);

    bool ignore, more;
    std::vector<std::byte> none;
    // Frames have to be opened in the order they were made, each with the calls of its own layout,
    // because both layouts move the same streams forward.
    ASSERT_EQ(m_b.DecryptLength(std::span(standard).first(3)), 0u);
    ASSERT_TRUE(m_b.Decrypt(std::span(standard).subspan(3), {}, ignore, none));
    EXPECT_FALSE(ignore);
    ASSERT_EQ(m_b.DecryptLengthV3(std::span(v3).first(8)), 0u);
    ASSERT_TRUE(m_b.DecryptV3(std::span(v3).subspan(8), {}, ignore, more, none));
    EXPECT_TRUE(ignore);
    EXPECT_TRUE(more);
    ASSERT_EQ(m_b.DecryptLengthV3(std::span(last).first(8)), contents.size());
    std::vector<std::byte> back(contents.size());
    ASSERT_TRUE(m_b.DecryptV3(std::span(last).subspan(8), {}, ignore, more, back));
    EXPECT_EQ(back, contents);
    // The V3 frame before this one left both flags true, so false here shows that they are written
    // anew for each frame.
    EXPECT_FALSE(ignore);
    EXPECT_FALSE(more);
}

TEST_F(CipherPair, LargestStandardFrameIsAccepted)
{
    // The standard layout states its length in 3 bytes, which can express at most 16,777,215.
    const std::vector<std::byte> contents(V2FrameCipher::MAX_CONTENTS_LEN, std::byte{0x33});
    std::vector<std::byte> frame(contents.size() + V2FrameCipher::EXPANSION), back(contents.size());
    m_a.Encrypt(contents, {}, false, frame);
    ASSERT_EQ(m_b.DecryptLength(std::span(frame).first(3)), V2FrameCipher::MAX_CONTENTS_LEN);
    bool ignore;
    ASSERT_TRUE(m_b.Decrypt(std::span(frame).subspan(3), {}, ignore, back));
    EXPECT_EQ(back, contents);
}

TEST_F(CipherPair, AfterTheRekeyIntervalASkippedFrameCannotBeDecrypted)
{
    std::vector<std::byte> frame(4 + V2FrameCipher::V3_EXPANSION), back(4);
    bool ignore, more;
    // One frame more than the interval, so both ends pass a rekeying and are shown to do so at the
    // same frame.
    for (uint32_t i = 0; i < V2FrameCipher::REKEY_MESSAGES + 1; ++i) {
        // The contents hold the low 8 bits of the counter, so a frame opened out of turn would be
        // noticed.
        m_a.EncryptV3(std::vector<std::byte>(4, std::byte(i)), {}, false, false, frame);
        ASSERT_EQ(m_b.DecryptLengthV3(std::span(frame).first(8)), 4u) << i;
        ASSERT_TRUE(m_b.DecryptV3(std::span(frame).subspan(8), {}, ignore, more, back)) << i;
        EXPECT_EQ(back[0], std::byte(i));
    }
    // The receiver misses one frame: the next no longer decrypts.
    m_a.EncryptV3(back, {}, false, false, frame);
    // Overwrites the buffer, so the frame made just before never reaches the receiver, which is
    // now one frame behind.
    m_a.EncryptV3(back, {}, false, false, frame);
    // The length carries no authentication of its own. Out of step it comes out as a meaningless
    // number, so the result is not checked; it is the tag in the next call that fails.
    m_b.DecryptLengthV3(std::span(frame).first(8));
    EXPECT_FALSE(m_b.DecryptV3(std::span(frame).subspan(8), {}, ignore, more, back));
}

TEST(V2FrameCipher, ReservedHeaderBitsRefuseAV3FrameButNotAStandardOne)
{
    // Frames with header byte 0x01, written with the bare streams under known keys.
    const auto k = HexBytes(SCHEDULE_INITIATOR_L);
    const CKey key = MakeRandomKey(true);
    const EllSwiftKey ours = key.CreateEllSwiftPubKey(k);
    // A header bit that neither layout assigns a meaning to.
    const std::byte header{0x01};
    const std::vector<std::byte> contents(5, std::byte{9});
    for (const bool v3 : {false, true}) {
        SCOPED_TRACE(v3 ? "V3" : "standard");
        // Building the frame from the bare ciphers is what allows a header that the encrypting
        // methods are not asked to write.
        ForwardSecureChaCha20 length_cipher{k, V2FrameCipher::REKEY_MESSAGES};
        ForwardSecureAead aead{k, V2FrameCipher::REKEY_MESSAGES};
        const size_t length_len = v3 ? V2FrameCipher::V3_LENGTH_LEN : V2FrameCipher::LENGTH_LEN;
        std::vector<std::byte> frame(length_len + 1 + contents.size() + 16);
        // The length is little-endian and the buffer starts as zeros, so 5 in the first byte is
        // the full value for both the 3-byte and the 8-byte form.
        frame[0] = std::byte(contents.size());
        // Encrypts the length bytes in place; the rest of the frame is filled in by the next call.
        length_cipher.Crypt(std::span(frame).first(length_len), std::span(frame).first(length_len));
        // The header and the contents are encrypted together under one tag, so the tag of this
        // frame is valid in spite of the odd header.
        aead.Encrypt(std::span(&header, 1), contents, {}, std::span(frame).subspan(length_len));

        V2FrameCipher receiver{key, ours};
        // With the same key in all four places the role makes no difference.
        receiver.InitializeFromKeys(k, k, k, k, true);
        std::vector<std::byte> back(contents.size());
        bool ignore = true, more = true;
        if (v3) {
            ASSERT_EQ(receiver.DecryptLengthV3(std::span(frame).first(length_len)), contents.size());
            // The tag matches, as the standard case shows with the same construction, so the
            // refusal is due to the header alone.
            EXPECT_FALSE(receiver.DecryptV3(std::span(frame).subspan(length_len), {}, ignore, more, back));
        } else {
            ASSERT_EQ(receiver.DecryptLength(std::span(frame).first(length_len)), contents.size());
            ASSERT_TRUE(receiver.Decrypt(std::span(frame).subspan(length_len), {}, ignore, back));
            // Set to true beforehand: the reserved bit must not be taken for the ignore flag.
            EXPECT_FALSE(ignore);
            EXPECT_EQ(back, contents);
        }
    }
}

} // namespace
