/*
 * Checks the byte-level rules for signatures and public keys, and the removal of a pattern from a
 * script, without signing anything or building a transaction. Signatures come from small helpers
 * or are written out byte by byte, so a rejected input can be compared with an accepted one.
 * Tables pair each input with its verdict and, where flags matter, with the error code, because
 * the same bytes may pass or fail depending on the flags.
 */
#include <crypto/hex_base.h>
#include <pubkey.h>
#include <script/sig_encoding.h>
#include <uint256.h>

#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <vector>

namespace {
using Bytes = std::vector<unsigned char>;

Bytes SigFromHex(std::string_view hex) { return TryParseHexBytes(hex).value(); }

// R = 1, S = 1, then the hash type.
Bytes MinimalSig(unsigned char hashtype) { return {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01, hashtype}; }

// R = 1, S = n - 1 (high), hash type ALL.
Bytes HighSSig()
{
    // The length 0x26 = 38 covers 3 bytes for R and 35 for S, and the last byte is the hash type.
    // S starts with 0x00 because its next byte is 0xff, which would otherwise read as negative.
    Bytes s = SigFromHex("3026020101022100fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd036414001");
    return s;
}
} // namespace

TEST(SigEncodingDer, StrictShapeCases)
{
    struct Case {
        Bytes sig;
        bool ok;
    };
    Bytes r_high = MinimalSig(1);
    r_high[4] = 0x81; // negative R
    Bytes r_padded{0x30, 0x07, 0x02, 0x02, 0x00, 0x01, 0x02, 0x01, 0x01, 0x01}; // superfluous zero before R
    Bytes r_padded_ok{0x30, 0x07, 0x02, 0x02, 0x00, 0x81, 0x02, 0x01, 0x01, 0x01};
    Bytes wrong_len = MinimalSig(1);
    // Nine bytes in all call for a length of 9 - 3 = 6, since the two header bytes and the hash
    // type are not counted.
    wrong_len[1] = 0x07;
    Bytes zero_r{0x30, 0x05, 0x02, 0x00, 0x02, 0x01, 0x01, 0x01};
    // The longest shape: 33-byte R and S (each with a zero before a high byte), 73 bytes with the hash type.
    Bytes long73{0x30, 70, 0x02, 33, 0x00, 0x80};
    long73.resize(4 + 33, 0x11);
    long73.insert(long73.end(), {0x02, 33, 0x00, 0x80});
    long73.resize(4 + 33 + 2 + 33, 0x22);
    long73.push_back(0x01);
    Bytes long74 = long73;
    // The extra zero makes R 34 bytes long. Both length bytes are raised to match (74 - 3 = 71),
    // so the refusal cannot come from inconsistent lengths.
    long74.insert(long74.begin() + 4, 0x00);
    long74[1] = 71;
    long74[3] = 34;
    const std::vector<Case> cases{
        {MinimalSig(1), true},   {r_high, false},  {r_padded, false}, {r_padded_ok, true},
        {wrong_len, false},      {zero_r, false},  {Bytes(8, 0), false}, {long73, true},
        {long74, false},
    };
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(IsValidDerSignatureShape(cases[i].sig), cases[i].ok) << i;
}

TEST(SigEncodingRules, HashTypesLowSAndEmpty)
{
    struct Case {
        Bytes sig;
        uint32_t flags;
        bool ok;
        ScriptError code;
    };
    const uint32_t SE = SCRIPT_VERIFY_STRICTENC, HF = SCRIPT_VERIFY_HARDFORK;
    // Without the hard-fork flag, 0x21 gets an error of its own, while 0x24 is a plain bad hash
    // type with or without it, because 0x04 remains once bit 0x20 is removed. With no flags even a
    // two-byte fragment passes.
    const std::vector<Case> cases{
        {{}, SE | SCRIPT_VERIFY_LOW_S | SCRIPT_VERIFY_DERSIG, true, SCRIPT_ERR_OK},
        {MinimalSig(0x21), SE, false, SCRIPT_ERR_SIG_HARDFORK_INACTIVE},
        {MinimalSig(0x24), SE, false, SCRIPT_ERR_SIG_HASHTYPE},
        {MinimalSig(0x81), SE, true, SCRIPT_ERR_OK},
        {MinimalSig(0x21), SE | HF, true, SCRIPT_ERR_OK},
        {MinimalSig(0xa1), SE | HF, true, SCRIPT_ERR_OK},
        {MinimalSig(0x24), SE | HF, false, SCRIPT_ERR_SIG_HASHTYPE},
        {MinimalSig(0x00), SCRIPT_VERIFY_DERSIG, true, SCRIPT_ERR_OK},
        {MinimalSig(0x00), SE, false, SCRIPT_ERR_SIG_HASHTYPE},
        {Bytes{0x30, 0x01}, SCRIPT_VERIFY_DERSIG, false, SCRIPT_ERR_SIG_DER},
        {Bytes{0x30, 0x01}, 0, true, SCRIPT_ERR_OK},
        {HighSSig(), SCRIPT_VERIFY_LOW_S, false, SCRIPT_ERR_SIG_HIGH_S},
        {HighSSig(), SCRIPT_VERIFY_DERSIG, true, SCRIPT_ERR_OK},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        ScriptError err = SCRIPT_ERR_OK;
        EXPECT_EQ(CheckSignatureEncodingRules(cases[i].sig, cases[i].flags, &err), cases[i].ok) << i;
        EXPECT_EQ(err, cases[i].code) << i;
    }
}

TEST(SigEncodingRules, PubKeyTypes)
{
    Bytes compressed(33, 0x11);
    compressed[0] = 0x02;
    Bytes uncompressed(65, 0x11);
    uncompressed[0] = 0x04;
    Bytes hybrid(65, 0x11);
    hybrid[0] = 0x06;
    ScriptError err = SCRIPT_ERR_OK;
    EXPECT_TRUE(CheckPubKeyEncodingRules(compressed, SCRIPT_VERIFY_STRICTENC, SigVersion::BASE, &err));
    EXPECT_TRUE(CheckPubKeyEncodingRules(uncompressed, SCRIPT_VERIFY_STRICTENC, SigVersion::BASE, &err));
    EXPECT_FALSE(CheckPubKeyEncodingRules(hybrid, SCRIPT_VERIFY_STRICTENC, SigVersion::BASE, &err));
    EXPECT_EQ(err, SCRIPT_ERR_PUBKEYTYPE);
    EXPECT_TRUE(CheckPubKeyEncodingRules(hybrid, 0, SigVersion::BASE, nullptr));
    // The witness key-type flag bites only under WITNESS_V0, so the same 65-byte key passes here
    // and fails in the next call.
    EXPECT_TRUE(CheckPubKeyEncodingRules(uncompressed, SCRIPT_VERIFY_WITNESS_PUBKEYTYPE, SigVersion::BASE, nullptr));
    EXPECT_FALSE(CheckPubKeyEncodingRules(uncompressed, SCRIPT_VERIFY_WITNESS_PUBKEYTYPE, SigVersion::WITNESS_V0, &err));
    EXPECT_EQ(err, SCRIPT_ERR_WITNESS_PUBKEYTYPE);
}

TEST(SigEncodingDelete, RemovesOnlyAtOperationBoundaries)
{
    const Bytes sig(71, 0x5a);
    CScript pattern;
    pattern.PushData(sig);
    CScript script;
    script.PushData(sig);
    script.AppendOpcode(OP_CHECKSIG);
    EXPECT_EQ(DeleteScriptPattern(script, pattern), 1);
    EXPECT_EQ(Bytes(script.begin(), script.end()), Bytes{OP_CHECKSIG});

    // The same bytes inside a larger push survive.
    Bytes inner(pattern.begin(), pattern.end());
    // The pattern is now followed by one more byte within a single push, so it occurs in the
    // script's bytes but not at the start of an operation.
    inner.push_back(0x01);
    CScript wrapped;
    wrapped.PushData(inner);
    const CScript before = wrapped;
    EXPECT_EQ(DeleteScriptPattern(wrapped, pattern), 0);
    EXPECT_EQ(wrapped, before);

    // The return value counts removals: two adjacent matches and one after OP_1 give 3. An empty
    // pattern must count as no match.
    CScript empties = BuildScriptFrom(OP_0, OP_0, OP_1, OP_0);
    EXPECT_EQ(DeleteScriptPattern(empties, BuildScriptFrom(OP_0)), 3);
    EXPECT_EQ(Bytes(empties.begin(), empties.end()), Bytes{OP_1});
    EXPECT_EQ(DeleteScriptPattern(empties, CScript{}), 0);
}
