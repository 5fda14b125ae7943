/*
 * Checks the parser, builder, checksums and recovery of codex32 shares. ReadVectors sorts the
 * published file into sections of good shares and a list of bad strings with their permitted
 * errors, and the first three tests run over that result. Later tests build shares with
 * Codex32Share::FromParts, or with WithShortChecksum when a text must pass the checksum yet break
 * a later rule. Failures come back as a Codex32Error inside the returned share. Several
 * expectations also fix the order of the checks, because one input can break more than one rule.
 */
#include "keys_test_util.h"

#include <bech32.h>
#include <codex32.h>
#include <crypto/hex_base.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace codex32_tests {

using E = Codex32Error;

std::string Lower(std::string text)
{
    // std::tolower is undefined for negative values other than EOF, so the lambda takes each
    // character as unsigned char.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string PayloadHex(const Codex32Share& share)
{
    const Codex32Symbols payload = share.Payload();
    return EncodeHex(std::span<const uint8_t>{payload.data(), payload.size()});
}

/** The <code>...</code> items of a line. */
std::vector<std::string> Codes(const std::string& line)
{
    std::vector<std::string> out;
    for (size_t open = line.find("<code>"); open != std::string::npos; open = line.find("<code>", open + 1)) {
        const size_t close = line.find("</code>", open);
        out.push_back(line.substr(open + 6, close - open - 6));
    }
    return out;
}

// Tells share texts from the other marked items of a line, such as the hex seed. Upper-case shares
// count too.
bool IsShareText(const std::string& text) { return Lower(text).rfind("ms1", 0) == 0; }

/** One "Test vector" section of the published file. */
struct ValidVector {
    std::string master_seed;
    std::vector<std::string> strings; //!< every share text of the section
    std::vector<std::string> inputs;  //!< the shares a set was made from ("Share with index", the encoded seed)
    std::vector<std::string> derived; //!< shares derived from the inputs
    std::string secret;               //!< the "s" share the section names
};

struct Vectors {
    std::vector<ValidVector> valid;
    std::vector<std::pair<std::string, std::set<E>>> invalid; //!< text and the errors its paragraph allows
};

Vectors ReadVectors()
{
    // Two pieces of state carry over between lines. invalid_part turns on at the first
    // "===Invalid" heading and stays on. allowed holds the errors of the latest recognised phrase
    // and applies to each string until another phrase replaces it; a string met before such a
    // phrase would get an empty set, which the test on invalid strings rejects.
    Vectors out;
    std::istringstream in{keys_test::ReadTestData("bip-0093-test-vectors.txt")};
    bool invalid_part = false;
    std::set<E> allowed;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("===Test vector", 0) == 0) {
            out.valid.emplace_back();
            continue;
        }
        if (line.rfind("===Invalid", 0) == 0) invalid_part = true;
        if (invalid_part) {
            // Each paragraph says what is wrong with the strings listed under it.
            if (line.find("incorrect checksums") != std::string::npos) allowed = {E::BAD_CHECKSUM};
            if (line.find("wrong checksum for their given data sizes") != std::string::npos) {
                // Here the length and the checksum disagree with each other, so either check may
                // be the one that fails.
                allowed = {E::BAD_CHECKSUM, E::INVALID_LENGTH};
            }
            if (line.find("improper lengths") != std::string::npos) allowed = {E::INVALID_LENGTH};
            if (line.find("non-\"s\" index") != std::string::npos) allowed = {E::INVALID_SHARE_IDX};
            if (line.find("not a digit") != std::string::npos) allowed = {E::INVALID_K};
            if (line.find("required \"ms\"") != std::string::npos) allowed = {E::BECH32_DECODE, E::INVALID_HRP};
            if (line.find("mix upper and lower case") != std::string::npos) allowed = {E::BECH32_DECODE};
            for (const std::string& code : Codes(line)) out.invalid.emplace_back(code, allowed);
            continue;
        }
        if (out.valid.empty()) continue;
        ValidVector& v = out.valid.back();
        for (const std::string& code : Codes(line)) {
            if (line.find("Master seed (hex)") != std::string::npos) v.master_seed = code;
            if (!IsShareText(code)) continue;
            v.strings.push_back(code);
            if (line.find("Share with index") != std::string::npos) v.inputs.push_back(code);
            if (line.find("codex32-encoded master seed") != std::string::npos) {
                v.inputs.push_back(code);
                v.secret = code;
            }
            if (line.find("Derived share") != std::string::npos) v.derived.push_back(code);
            if (line.find("Recovered secret") != std::string::npos || line.find("codex32 secret") != std::string::npos) {
                // The secret given as an encoded seed wins; one from these lines is kept only when
                // the section has named none yet.
                if (v.secret.empty()) v.secret = code;
            }
        }
    }
    return out;
}

std::vector<Codex32Share> ParseAll(const std::vector<std::string>& texts)
{
    std::vector<Codex32Share> shares;
    for (const std::string& text : texts) shares.push_back(Codex32ParseShare(text));
    return shares;
}

TEST(Codex32, PublishedSecretsParseToTheirMasterSeeds)
{
    const Vectors vectors = ReadVectors();
    ASSERT_EQ(vectors.valid.size(), 5U);
    for (const ValidVector& v : vectors.valid) {
        ASSERT_FALSE(v.secret.empty());
        for (const std::string& text : v.strings) {
            const Codex32Share share = Codex32ParseShare(text);
            ASSERT_TRUE(share.IsValid()) << text << ": " << Codex32ErrorText(share.Error());
            // Upper-case texts parse too; what is written back is the canonical lower case.
            EXPECT_EQ(share.ToText(), Lower(text));
            // Only the share with index s carries the seed itself. The payloads of other shares
            // are points on the sharing polynomial, so they can't be compared with it.
            if (share.ShareIndex() == 's' && !v.master_seed.empty()) {
                EXPECT_EQ(PayloadHex(share), v.master_seed) << text;
            }
        }
    }
    const Codex32Share first = Codex32ParseShare(vectors.valid[0].secret);
    EXPECT_EQ(first.Threshold(), 0U);
    EXPECT_EQ(first.IdText(), "test");
    const Codex32Share upper = Codex32ParseShare(vectors.valid[1].inputs[0]);
    EXPECT_EQ(upper.Threshold(), 2U);
    EXPECT_EQ(upper.IdText(), "name");
    EXPECT_EQ(upper.ShareIndex(), 'a');
}

TEST(Codex32, PublishedSharesRebuildTheSecretAndDeriveTheListedShares)
{
    const Vectors vectors = ReadVectors();
    size_t sets = 0;
    for (const ValidVector& v : vectors.valid) {
        // Sections without derived shares have no expected results to compare here. sets counts
        // the others, and the check at the end makes sure that both were run.
        if (v.derived.empty()) continue;
        ++sets;
        const std::vector<Codex32Share> inputs = ParseAll(v.inputs);
        for (const std::string& text : v.derived) {
            const Codex32Share expected = Codex32ParseShare(text);
            // Recovery interpolates at whichever index is asked for, so the same call gives a
            // further share here and the secret when asked for s.
            const Codex32Share derived = Codex32RecoverSecret(inputs, expected.ShareIndex());
            ASSERT_TRUE(derived.IsValid()) << Codex32ErrorText(derived.Error());
            EXPECT_EQ(derived.ToText(), Lower(text));
        }
        // The secret from as many shares other than "s" as the threshold asks for.
        std::vector<Codex32Share> others;
        for (const Codex32Share& share : ParseAll(v.inputs)) {
            if (share.ShareIndex() != 's') others.push_back(share);
        }
        for (const Codex32Share& share : ParseAll(v.derived)) others.push_back(share);
        // Cuts the list to the threshold, in file order: with a threshold of 2 and three shares
        // collected, the first two remain. The secret must come out without the s share's help.
        others.resize(inputs[0].Threshold());
        const Codex32Share secret = Codex32RecoverSecret(others, 's');
        ASSERT_TRUE(secret.IsValid()) << Codex32ErrorText(secret.Error());
        EXPECT_EQ(secret.ToText(), Lower(v.secret));
        EXPECT_EQ(PayloadHex(secret), v.master_seed);
    }
    EXPECT_EQ(sets, 2U);
}

TEST(Codex32, PublishedInvalidStringsFailWithTheirError)
{
    const Vectors vectors = ReadVectors();
    ASSERT_GT(vectors.invalid.size(), 50U);
    for (const auto& [text, allowed] : vectors.invalid) {
        const Codex32Share share = Codex32ParseShare(text);
        ASSERT_FALSE(allowed.empty()) << text;
        EXPECT_TRUE(allowed.contains(share.Error())) << text << ": " << Codex32ErrorText(share.Error());
    }
}

/** The text of "ms" and symbols with a short checksum that the parser accepts, built from the residue a published
 *  text leaves (the code's target) rather than from the code under test's own checksum writer. */
std::string WithShortChecksum(const std::vector<uint8_t>& symbols)
{
    const auto [hrp, valid_values] = bech32::Bech32ParseText("ms10testsxxxxxxxxxxxxxxxxxxxxxxxxxx4nzvca9cmczlw", 127, 6);
    const std::vector<uint8_t> target = Codex32ShortPolyMod(bech32::Bech32ChecksumInput(hrp, valid_values));
    std::vector<uint8_t> padded = symbols;
    // Thirteen zeros hold the place of the short checksum. The code is linear and the last 13
    // symbols enter the residue unchanged, so XOR of this residue with the target gives the
    // symbols that are needed: residue 5 and target 3 give 6, and 5 ^ 6 is 3.
    padded.insert(padded.end(), 13, 0);
    std::vector<uint8_t> checksum = Codex32ShortPolyMod(bech32::Bech32ChecksumInput("ms", padded));
    for (size_t i = 0; i < checksum.size(); ++i) checksum[i] ^= target[i];
    return bech32::Bech32AssembleText("ms", symbols, checksum);
}

std::vector<uint8_t> Values(std::string_view chars)
{
    std::vector<uint8_t> out;
    for (const char c : chars) out.push_back(static_cast<uint8_t>(bech32::Bech32CharValue(c)));
    return out;
}

TEST(Codex32, ThresholdAndIndexAreCheckedAfterTheChecksum)
{
    // 26 symbols are the payload of a 16-byte seed. With 6 head symbols and 13 checksum symbols
    // the text has 45 data characters, the shortest length accepted.
    const std::string payload(26, 'x');
    struct Case {
        // The head is the threshold, four identifier characters and the index. Threshold 0 means
        // an unshared secret, which allows only index s.
        std::string head;
        E error;
    } cases[]{
        {"0tests", E::OK},
        {"2testa", E::OK},
        {"9testa", E::OK},
        {"ftesta", E::INVALID_K},
        {"0testa", E::INVALID_SHARE_IDX},
    };
    for (const Case& c : cases) {
        const std::string text = WithShortChecksum(Values(c.head + payload));
        EXPECT_EQ(Codex32ParseShare(text).Error(), c.error) << text;
    }
    // "1" is no character of the set: as a threshold it becomes the separator, and the prefix is no longer "ms".
    EXPECT_EQ(Codex32ParseShare("ms11testa" + payload + std::string(13, 'q')).Error(), E::INVALID_HRP);
    // No text can carry threshold 1, so this case has to go through FromParts.
    EXPECT_EQ(Codex32Share::FromParts("ms", 1, "test", 'a', std::vector<uint8_t>(16)).Error(), E::INVALID_K);
}

TEST(Codex32, LengthsOutsideBothFormsAreRefused)
{
    // 44 is one below the short form, 91 to 95 fall in the gap between the forms, and 125 takes
    // the whole text to 128 characters, one over the limit.
    for (const size_t d : {44, 91, 92, 93, 94, 95, 125}) {
        EXPECT_EQ(Codex32ParseShare("ms1" + std::string(d, 'q')).Error(), E::INVALID_LENGTH) << d;
    }
    // The overall limit comes before every other check: 128 characters with a character outside the set.
    EXPECT_EQ(Codex32ParseShare("ms1" + std::string(124, 'q') + "b").Error(), E::INVALID_LENGTH);
    // 45 data characters pass the length check, so the failure moves on to the checksum.
    EXPECT_EQ(Codex32ParseShare("ms1" + std::string(45, 'q')).Error(), E::BAD_CHECKSUM);
    EXPECT_EQ(Codex32ParseShare("").Error(), E::BECH32_DECODE);
    EXPECT_EQ(Codex32ParseShare("ms1" + std::string(44, 'q') + "b").Error(), E::BECH32_DECODE);
}

TEST(Codex32, SeedsWriteTheirFormAndRoundTrip)
{
    // The published secrets whose payload was padded with zero bits come out exactly.
    const std::vector<uint8_t> seed16 = keys_test::Hex("ffeeddccbbaa99887766554433221100");
    EXPECT_EQ(Codex32Share::FromParts("ms", 3, "cash", 's', seed16).ToText(),
              "ms13cashsllhdmn9m42vcsamx24zrxgs3qqjzqud4m0d6nln");
    const std::vector<uint8_t> seed32 =
        keys_test::Hex("ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100");
    EXPECT_EQ(Codex32Share::FromParts("ms", 0, "leet", 's', seed32).ToText(),
              "ms10leetsllhdmn9m42vcsamx24zrxgs3qrl7ahwvhw4fnzrhve25gvezzyqqtum9pgv99ycma");

    struct Case {
        // A symbol holds five bits, so 16 bytes need 128 / 5 rounded up, 26 symbols, with two
        // padding bits. The head and short checksum bring that to 6 + 26 + 13 = 45. The 64-byte
        // seed takes the long checksum: 6 + 103 + 15 = 124.
        size_t seed_bytes;
        size_t payload_symbols;
        size_t data_chars;
    } cases[]{{16, 26, 45}, {32, 52, 71}, {64, 103, 124}};
    for (const Case& c : cases) {
        std::vector<uint8_t> seed(c.seed_bytes);
        // Makes neighbouring bytes differ, so a shifted or swapped byte shows up. The cast keeps
        // the low 8 bits: at i = 7, 0x5a ^ 259 is 0x159, stored as 0x59.
        for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(0x5a ^ (i * 37));
        const Codex32Share share = Codex32Share::FromParts("ms", 0, "acde", 's', seed);
        ASSERT_TRUE(share.IsValid());
        EXPECT_EQ(share.Symbols().size(), 6 + c.payload_symbols);
        const std::string text = share.ToText();
        EXPECT_EQ(text.size(), 3 + c.data_chars) << c.seed_bytes;
        const Codex32Share back = Codex32ParseShare(text);
        ASSERT_TRUE(back.IsValid()) << Codex32ErrorText(back.Error());
        EXPECT_EQ(back.Symbols(), share.Symbols());
        EXPECT_EQ(PayloadHex(back), EncodeHex(seed));
    }
}

TEST(Codex32, EverySubstitutedCharacterBreaksTheChecksum)
{
    // 16 bytes give the short checksum and 64 the long one, so both codes are covered.
    for (const size_t seed_bytes : {16, 64}) {
        const std::vector<uint8_t> seed(seed_bytes, 0xa7);
        const std::string text = Codex32Share::FromParts("ms", 2, "wxyz", 'c', seed).ToText();
        // Starts at 3, past ms and the separator. A changed threshold or index must also report
        // the checksum, which is verified before those fields are judged.
        for (size_t i = 3; i < text.size(); ++i) {
            std::string changed = text;
            changed[i] = changed[i] == 'q' ? 'p' : 'q';
            EXPECT_EQ(Codex32ParseShare(changed).Error(), E::BAD_CHECKSUM) << seed_bytes << " at " << i;
        }
    }
}

TEST(Codex32, FromPartsReportsTheLastFailingCheck)
{
    // When several rules are broken, the last check decides. The row with xx, 1 and nam breaks
    // prefix, threshold and identifier length and reports the length; the row with 1, nbme and b
    // reports the identifier character, so that check comes after threshold and index. An
    // upper-case index is accepted, an upper-case prefix isn't.
    const std::vector<uint8_t> seed(16, 1);
    struct Case {
        std::string hrp;
        unsigned int k;
        std::string id;
        char index;
        E error;
    } cases[]{
        {"ms", 2, "name", 'a', E::OK},
        {"ms", 0, "name", 'S', E::OK},
        {"MS", 2, "name", 'a', E::INVALID_HRP},
        {"ms", 1, "name", 'a', E::INVALID_K},
        {"ms", 10, "name", 'a', E::INVALID_K},
        {"ms", 2, "nam", 'a', E::INVALID_ID_LEN},
        {"ms", 2, "name", 'b', E::INVALID_SHARE_IDX},
        {"ms", 0, "name", 'a', E::INVALID_SHARE_IDX},
        {"ms", 2, "nbme", 'a', E::INVALID_ID_CHAR},
        {"xx", 1, "nam", 'a', E::INVALID_ID_LEN},
        {"ms", 1, "nbme", 'b', E::INVALID_ID_CHAR},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Codex32Share::FromParts(c.hrp, c.k, c.id, c.index, seed).Error(), c.error)
            << c.hrp << " " << c.k << " " << c.id << " " << c.index;
    }
}

TEST(Codex32, RecoveryRefusesSetsThatDoNotFit)
{
    const std::vector<uint8_t> seed16(16, 3);
    const std::vector<uint8_t> seed32(32, 3);
    const Codex32Share a = Codex32Share::FromParts("ms", 2, "name", 'a', seed16);
    const Codex32Share c = Codex32Share::FromParts("ms", 2, "name", 'c', seed16);
    // This share and the next two each differ from a in one property beyond the index, so each
    // mismatch error has a single cause.
    const Codex32Share c_long = Codex32Share::FromParts("ms", 2, "name", 'c', seed32);
    const Codex32Share c_other_id = Codex32Share::FromParts("ms", 2, "game", 'c', seed16);
    const Codex32Share c_other_k = Codex32Share::FromParts("ms", 3, "name", 'c', seed16);
    const Codex32Share three = Codex32Share::FromParts("ms", 3, "cash", 'a', seed16);
    // The rows also fix the order of checks: an empty set with the bad index b reports too few
    // shares, and a with c_other_k reports the threshold mismatch although two shares are fewer
    // than c_other_k's 3.
    struct Case {
        std::vector<Codex32Share> shares;
        char index;
        E error;
    } cases[]{
        {{}, 's', E::TOO_FEW_SHARES},
        {{}, 'b', E::TOO_FEW_SHARES},
        {{three}, 's', E::TOO_FEW_SHARES},
        {{a, c}, 'b', E::INVALID_SHARE_IDX},
        {{a, a}, 's', E::DUPLICATE_SHARE},
        {{a, c_long}, 's', E::MISMATCH_LENGTH},
        {{a, c_other_id}, 's', E::MISMATCH_ID},
        {{a, c_other_k}, 's', E::MISMATCH_K},
        {{a, c}, 's', E::OK},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(Codex32RecoverSecret(k.shares, k.index).Error(), k.error)
            << k.shares.size() << " shares, index " << k.index;
    }
    // Asking for an index the set already holds gives that share back.
    EXPECT_EQ(Codex32RecoverSecret({a, c}, 'c').Symbols(), c.Symbols());
}

TEST(Codex32, ErrorTextsAreDistinct)
{
    std::set<std::string> texts;
    // The set drops duplicates, so a size of 14 means that no two of the codes 0 to 13 share a
    // text. Covering a further code means raising both numbers.
    for (int i = 0; i <= 13; ++i) texts.insert(Codex32ErrorText(static_cast<E>(i)));
    EXPECT_EQ(texts.size(), 14U);
    EXPECT_EQ(Codex32ErrorText(E::OK), "ok");
    EXPECT_EQ(Codex32ErrorText(E::BECH32_DECODE),
              "bech32 decode failure (invalid character, no HRP, or inconsistent case)");
}

} // namespace codex32_tests
