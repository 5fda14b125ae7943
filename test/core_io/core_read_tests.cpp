/*
 * Checks how hex text and raw bytes become transactions, blocks and headers, and how sighash names
 * map to numbers. Builders at the top produce the input, through the serializer or byte by byte
 * where a malformed form is wanted, and the tests decode it and compare the result with the object
 * it came from. Much of the weight lies on one ambiguity: a transaction starting with a zero input
 * count can be read in the legacy form or in the extended witness form, and the decoder's two
 * flags say which attempts it may make. The tests share no objects, so they can run in any order.
 */
#include <consensus/header_bytes.h>
#include <core_io.h>

#include <consensus/amount.h>
#include <crypto/hex_base.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <streams.h>
#include <util/result.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <ios>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace core_read_tests {

using Bytes = std::vector<uint8_t>;

// Writes the low `width` bytes of `v`, least significant first: 1000 at width 8 gives e8 03 and
// six zero bytes. `width` must not exceed 8, since a shift by 64 or more is undefined for a 64-bit
// value.
void AppendLE(Bytes& b, uint64_t v, int width)
{
    for (int i = 0; i < width; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// The bytes ascend from `fill` and wrap past 0xff, so a swapped or shifted hash shows up in a
// comparison. 0x10 gives 10, 11 and so on up to 2f.
Txid TxidFilled(uint8_t fill)
{
    uint256 h;
    for (size_t i = 0; i < 32; ++i) h.data()[i] = uint8_t(fill + i);
    return Txid::FromUint256(h);
}

// `params` picks the transaction form, with or without witness data. The bytes are copied out
// because the stream dies on return.
template <typename T>
Bytes Serialized(const T& obj, const TxParams& params)
{
    DataStream s;
    s << params(obj);
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    return Bytes(p, p + s.size());
}

// The witness holds one filled and one empty item: an empty item still counts, so a decoder that
// dropped it would fail the comparison in SameTx.
CMutableTransaction WitnessSpend()
{
    CMutableTransaction tx;
    tx.vin.emplace_back(TxidFilled(0x10), 3, CScript(Bytes{0x51}), 0xfffffffe);
    tx.vin[0].scriptWitness.stack = {Bytes{0xaa, 0xbb}, Bytes{}};
    tx.vout.emplace_back(5 * COIN, CScript(Bytes(22, 0x51)));
    tx.nLockTime = 77;
    return tx;
}

// Differs from WitnessSpend in the cleared stack alone. With no witness left to write, it
// serializes in the plain form even under TX_PARAMS_WITNESS.
CMutableTransaction LegacySpend()
{
    CMutableTransaction tx = WitnessSpend();
    tx.vin[0].scriptWitness.stack.clear();
    return tx;
}

// Compares the witness stacks explicitly, so the result does not hang on whether input equality
// covers them.
bool SameTx(const CMutableTransaction& a, const CMutableTransaction& b)
{
    if (a.version != b.version || a.nLockTime != b.nLockTime || a.vin != b.vin || a.vout != b.vout) return false;
    // Indexing `b.vin` by the size of `a.vin` is in range because the line above has already
    // returned for differing input lists.
    for (size_t i = 0; i < a.vin.size(); ++i) {
        if (a.vin[i].scriptWitness.stack != b.vin[i].scriptWitness.stack) return false;
    }
    return true;
}

/** The message with which main's reader refuses bytes in the extended form, or empty when it reads them. */
std::string ExtendedReadError(const Bytes& bytes)
{
    try {
        DataStream s{bytes};
        CMutableTransaction tx;
        s >> TX_PARAMS_WITNESS(tx);
        return "";
    } catch (const std::ios_base::failure& e) {
        // Only stream failures become text; an exception of another type leaves the helper and
        // fails the calling test.
        return e.what();
    }
}

/** version, marker 00, the flag, one input, one output, then one empty witness stack and the lock time. */
Bytes ExtendedWithFlag(uint8_t flag, bool empty_stack)
{
    Bytes b;
    AppendLE(b, 2, 4);
    // A legacy reader takes this byte as an input count of zero, which is what lets the extended
    // form be told apart from a transaction with inputs.
    b.push_back(0x00);
    b.push_back(flag);
    b.push_back(0x01);
    const Txid prev = TxidFilled(0x20);
    b.insert(b.end(), prev.begin(), prev.end());
    AppendLE(b, 0, 4);
    b.push_back(0x00);
    AppendLE(b, 0xffffffff, 4);
    b.push_back(0x01);
    AppendLE(b, 1000, 8);
    b.push_back(0x01);
    b.push_back(0x51);
    // Bit 0 of the flag announces witness data. With flag 2 nothing is written here, and the lock
    // time follows the output directly.
    if (flag & 1) {
        if (empty_stack) {
            b.push_back(0x00);
        } else {
            // One stack item of one byte, 0x42. Together with the lock time this makes a tail of 7
            // bytes, which the huge-count test cuts off by that length.
            b.insert(b.end(), {0x01, 0x01, 0x42});
        }
    }
    AppendLE(b, 0, 4);
    return b;
}

TEST(CoreReadTest, HexGateRefusesNonHexForEveryDecoder)
{
    const std::string tx_hex = EncodeHex(Serialized(LegacySpend(), TX_PARAMS_WITNESS));
    CBlockHeader genesis_like;
    genesis_like.nBits = 0x207fffff;
    const std::string header_hex = EncodeHex(SerializeHeaderV2(genesis_like));
    // The texts are empty, of odd length, split by two spaces, prefixed with 0x, and ended by a
    // non-hex digit. The last three keep an even length, so the characters themselves must be the
    // reason for refusal.
    for (const std::string& bad : {std::string{}, tx_hex.substr(1), tx_hex.substr(0, 10) + "  " + tx_hex.substr(10),
                                   "0x" + tx_hex, tx_hex.substr(0, tx_hex.size() - 1) + "g"}) {
        CMutableTransaction tx;
        // A mark that is neither the default lock time nor the 77 in the encoded transaction, so a
        // partial or complete overwrite would show.
        tx.nLockTime = 9;
        EXPECT_FALSE(DecodeHexTransaction(tx, bad, true, true)) << bad;
        EXPECT_EQ(tx.nLockTime, 9u) << "a refused text leaves the transaction untouched";
        CBlock block;
        EXPECT_FALSE(DecodeHexBlock(block, bad));
    }
    for (const std::string& bad : {std::string{}, header_hex.substr(1), header_hex.substr(0, 2) + "  " + header_hex.substr(2), "0x" + header_hex}) {
        CBlockHeader header;
        EXPECT_FALSE(DecodeHexHeader(header, bad)) << bad;
    }
    // The unaltered texts must decode; otherwise the refusals above could come from bad sample
    // data instead of the hex check.
    CMutableTransaction tx;
    EXPECT_TRUE(DecodeHexTransaction(tx, tx_hex));
    CBlockHeader header;
    EXPECT_TRUE(DecodeHexHeader(header, header_hex));
    EXPECT_EQ(header.nBits, 0x207fffffu);
}

TEST(CoreReadTest, HexOfEitherCaseDecodes)
{
    const CMutableTransaction expected = LegacySpend();
    std::string hex = EncodeHex(Serialized(expected, TX_PARAMS_WITNESS));
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF. Decimal digits pass through unchanged.
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    CMutableTransaction tx;
    ASSERT_TRUE(DecodeHexTransaction(tx, hex));
    EXPECT_TRUE(SameTx(tx, expected));
}

TEST(CoreReadTest, WitnessTransactionNeedsTheExtendedAttempt)
{
    const CMutableTransaction expected = WitnessSpend();
    const Bytes bytes = Serialized(expected, TX_PARAMS_WITNESS);
    CMutableTransaction tx;
    // The third argument allows the legacy attempt and the fourth the extended one.
    ASSERT_TRUE(DecodeTxBytes(tx, bytes, false, true));
    EXPECT_TRUE(SameTx(tx, expected));
    ASSERT_TRUE(DecodeTxBytes(tx, bytes, true, true));
    EXPECT_TRUE(SameTx(tx, expected));
    // The marker reads as an empty input list and the flag as one output; the rest does not fit.
    CMutableTransaction untouched;
    untouched.nLockTime = 5;
    // Traced: 01 and hash bytes 10 to 16 become the output value, 17 a script length of 23, and 18
    // to 2e the script. The lock time is then 2f 03 00 00, and the rest of the transaction is left
    // over, so the reading is refused.
    EXPECT_FALSE(DecodeTxBytes(untouched, bytes, true, false));
    EXPECT_EQ(untouched.nLockTime, 5u);
    EXPECT_FALSE(DecodeTxBytes(untouched, bytes, false, false)) << "no attempt allowed";
}

TEST(CoreReadTest, LegacyTransactionWithInputsReadsTheSameBothWays)
{
    const CMutableTransaction expected = LegacySpend();
    const Bytes bytes = Serialized(expected, TX_PARAMS_NO_WITNESS);
    // An input count of 1 cannot be mistaken for the 00 marker, so the extended attempt also reads
    // these plain bytes, and allowing both attempts gives the same answer.
    for (const auto& [no_witness, witness] : {std::pair{false, true}, std::pair{true, false}, std::pair{true, true}}) {
        CMutableTransaction tx;
        ASSERT_TRUE(DecodeTxBytes(tx, bytes, no_witness, witness));
        EXPECT_TRUE(SameTx(tx, expected));
    }
}

TEST(CoreReadTest, ZeroInputOneOutputLegacyTransactionGivesTheLegacyReading)
{
    CMutableTransaction expected;
    expected.vout.emplace_back(COIN, CScript(Bytes{0x51}));
    const Bytes bytes = Serialized(expected, TX_PARAMS_NO_WITNESS);
    CMutableTransaction tx;
    // Both attempts are allowed, but only the legacy one gets through the bytes, so no choice
    // between readings is needed.
    ASSERT_TRUE(DecodeTxBytes(tx, bytes, true, true));
    EXPECT_TRUE(tx.vin.empty());
    EXPECT_TRUE(SameTx(tx, expected));
    // The extended attempt alone takes the output count as a flag and cannot read the rest.
    EXPECT_FALSE(DecodeTxBytes(tx, bytes, false, true));
}

TEST(CoreReadTest, WitnessFlagRules)
{
    struct Case {
        uint8_t flag;
        bool empty_stack;
        const char* error;
    };
    // An all-empty witness is refused before leftover flag bits are considered, so flag 3 gives
    // one message with an empty stack and another with a filled one. Flag 2 has no witness to read
    // and fails on its unknown bit.
    for (const Case& c : {Case{1, true, "Superfluous witness record"}, Case{3, true, "Superfluous witness record"},
                          Case{2, false, "Unknown transaction optional data"},
                          Case{3, false, "Unknown transaction optional data"}, Case{1, false, ""}}) {
        const Bytes bytes = ExtendedWithFlag(c.flag, c.empty_stack);
        EXPECT_EQ(ExtendedReadError(bytes), c.error) << int(c.flag);
        CMutableTransaction tx;
        // The legacy attempt is switched off, so the outcome depends on the extended reader alone.
        EXPECT_EQ(DecodeTxBytes(tx, bytes, false, true), std::string{c.error}.empty()) << int(c.flag);
    }
}

/**
 * Bytes that both attempts read completely: the extended reading has one input, an output script 0xff (not a
 * valid opcode) and one witness item; the legacy reading has no input and one output whose script swallows the
 * extended input, output and witness as pushes and small integers. With bad_legacy the legacy script starts with
 * 0xff as well.
 */
Bytes AmbiguousBytes(bool bad_legacy)
{
    CMutableTransaction ext;
    uint256 prev;
    // 0x51 is the opcode OP_1, so every filler byte that lands in the legacy script is valid
    // there.
    for (size_t i = 0; i < 32; ++i) prev.data()[i] = 0x51;
    // The legacy output value takes the input count and prev[0..6]; prev[7] is its script length, which covers
    // everything up to the shared lock time: 24 + 4 + 1 + 4 + 1 + 8 + 1 + 1 + 1 + 1 + 1 bytes.
    prev.data()[7] = 47;
    // prev[8] is the first byte of the legacy script, where 0xff stands as an opcode. The extended
    // reading sees only another hash byte.
    if (bad_legacy) prev.data()[8] = 0xff;
    ext.vin.emplace_back(Txid::FromUint256(prev), 0x51515151, CScript(), 0x51515151);
    ext.vin[0].scriptWitness.stack = {Bytes{0x51}};
    // In the extended reading 0xff is a bare opcode. In the legacy script the length byte 01
    // before it acts as a one-byte push, so the same 0xff is mere data and the script stays
    // plausible.
    ext.vout.emplace_back(0x5151515151515151, CScript(Bytes{0xff}));
    return Serialized(ext, TX_PARAMS_WITNESS);
}

TEST(CoreReadTest, PlausibilityChoosesBetweenTwoCompleteReadings)
{
    const Bytes bytes = AmbiguousBytes(false);
    {
        // Establishes the premise first: if the legacy reading left bytes over or had an invalid
        // script, the choice tested below would never arise.
        DataStream s{bytes};
        CMutableTransaction legacy;
        s >> TX_PARAMS_NO_WITNESS(legacy);
        ASSERT_TRUE(s.empty()) << "the legacy reading must consume every byte for this case";
        ASSERT_TRUE(legacy.vin.empty());
        ASSERT_TRUE(HasPlausibleScripts(legacy));
    }
    CMutableTransaction tx;
    ASSERT_TRUE(DecodeTxBytes(tx, bytes, true, true));
    EXPECT_TRUE(tx.vin.empty()) << "the plausible legacy reading wins";
    ASSERT_EQ(tx.vout.size(), 1u);
    EXPECT_EQ(tx.vout[0].scriptPubKey.size(), 47u);

    // The same bytes now give the opposite result, even though the extended reading's script is
    // implausible: plausibility decides between readings and does not refuse a lone one.
    ASSERT_TRUE(DecodeTxBytes(tx, bytes, false, true));
    EXPECT_EQ(tx.vin.size(), 1u) << "without the legacy attempt the extended reading stands";
    EXPECT_FALSE(HasPlausibleScripts(tx));

    // Neither reading plausible: the extended one is returned.
    ASSERT_TRUE(DecodeTxBytes(tx, AmbiguousBytes(true), true, true));
    EXPECT_EQ(tx.vin.size(), 1u);
}

TEST(CoreReadTest, PlausibleScripts)
{
    CMutableTransaction tx = LegacySpend();
    EXPECT_TRUE(HasPlausibleScripts(tx));
    // One byte over the limit, filled with valid opcodes, so length is the sole reason for
    // refusal.
    tx.vout[0].scriptPubKey = CScript(Bytes(MAX_SCRIPT_BYTES + 1, 0x51));
    EXPECT_FALSE(HasPlausibleScripts(tx)) << "longer than 10000 bytes";
    // 0x4c is OP_PUSHDATA1: it announces 5 bytes and just one follows.
    tx.vout[0].scriptPubKey = CScript(Bytes{0x4c, 0x05, 0x01}); // a truncated push
    EXPECT_FALSE(HasPlausibleScripts(tx));
    tx.vout[0].scriptPubKey = CScript(Bytes{0xbc});
    EXPECT_TRUE(HasPlausibleScripts(tx)) << "the largest defined opcode";
    // One above the largest defined opcode, placed in an input to show that input scripts are
    // checked as well as output scripts.
    tx.vin[0].scriptSig = CScript(Bytes{0xbd});
    EXPECT_FALSE(HasPlausibleScripts(tx));
    // A coinbase input script is free-form; its outputs are still checked.
    tx.vin[0].prevout.SetNull();
    // The input script still holds 0xbd; the null prevout alone, which makes this a coinbase,
    // turns the verdict.
    EXPECT_TRUE(HasPlausibleScripts(tx));
    tx.vout[0].scriptPubKey = CScript(Bytes{0xff});
    EXPECT_FALSE(HasPlausibleScripts(tx));
}

TEST(CoreReadTest, TrailingBytesFailATransactionButNotAHeaderOrBlock)
{
    const std::string tx_hex = EncodeHex(Serialized(LegacySpend(), TX_PARAMS_WITNESS));
    CMutableTransaction tx;
    // One byte beyond the lock time is enough to refuse the transaction, with both attempts
    // allowed.
    EXPECT_FALSE(DecodeHexTransaction(tx, tx_hex + "00", true, true));

    CBlock block;
    block.nBits = 0x1d00ffff;
    block.nTime = 1234;
    block.vtx.push_back(MakeTransactionRef(WitnessSpend()));
    block.vtx.push_back(MakeTransactionRef(LegacySpend()));
    const std::string block_hex = EncodeHex(Serialized(block, TX_PARAMS_WITNESS));
    CBlock decoded;
    ASSERT_TRUE(DecodeHexBlock(decoded, block_hex + "abcd"));
    EXPECT_EQ(decoded.nTime, 1234u);
    ASSERT_EQ(decoded.vtx.size(), 2u);
    // The witness transaction is compared by wtxid, which covers its witness; the plain hash would
    // not notice a lost one.
    EXPECT_EQ(decoded.vtx[0]->GetWtxid(), MakeTransactionRef(WitnessSpend())->GetWtxid());
    EXPECT_EQ(decoded.vtx[1]->GetHash(), MakeTransactionRef(LegacySpend())->GetHash());
    // Two hex digits are one byte, here the last of the final transaction's lock time.
    EXPECT_FALSE(DecodeHexBlock(decoded, block_hex.substr(0, block_hex.size() - 2))) << "one byte short";

    CBlockHeader header;
    // 160 digits are 80 bytes, the whole header in the form this block uses. The ff behind it is
    // ignored.
    ASSERT_TRUE(DecodeHexHeader(header, block_hex.substr(0, 160) + "ff"));
    EXPECT_EQ(header.nTime, 1234u);
}

TEST(CoreReadTest, BlockWithVersion2Header)
{
    CBlock block;
    block.nBits = 0x207fffff;
    SetHeaderWorkKind(block, 2);
    // With this flag the wire carries the time less the offset, 1100 - 100 = 1000, and reading
    // adds it back. A decoder that skipped the addition would give 1000 below.
    block.header_flags = HEADER_FLAG_TIME_OFFSET;
    block.time_offset = 100;
    block.nTime = 1100;
    block.committed_height = 7;
    block.txcount = 1;
    block.vtx.push_back(MakeTransactionRef(WitnessSpend()));
    CBlock decoded;
    ASSERT_TRUE(DecodeHexBlock(decoded, EncodeHex(Serialized(block, TX_PARAMS_WITNESS))));
    EXPECT_TRUE(decoded.is_v2);
    EXPECT_EQ(decoded.nTime, 1100u);
    EXPECT_EQ(decoded.committed_height, 7);
    // Comparing the serialized headers covers the fields not checked one by one.
    EXPECT_EQ(SerializeHeaderV2(decoded), SerializeHeaderV2(block));
    ASSERT_EQ(decoded.vtx.size(), 1u);
    EXPECT_TRUE(decoded.vtx[0]->HasWitness());
}

TEST(CoreReadTest, HeaderForms)
{
    std::mt19937 rng{7};
    Bytes wire = RandomHeaderBytes(rng, 0);
    // Bit 31 marks the version-2 form and is not part of the version: 0x80000002 reads as version
    // 2.
    PutLE32(wire, header_offsets::VERSION, 0x80000002);
    PutLE32(wire, header_offsets::TIME, 1000);
    PutLE32(wire, header_offsets::TIME_OFFSET, 100);
    // Flag 0x04 makes the reader add the offset, 1000 + 100 = 1100. Writing the header back must
    // undo that to match the wire bytes.
    wire[header_offsets::FLAGS] = 0x04;
    CBlockHeader header;
    ASSERT_TRUE(DecodeHexHeader(header, EncodeHex(wire)));
    EXPECT_TRUE(header.is_v2);
    EXPECT_EQ(header.nVersion, 2);
    EXPECT_EQ(header.nTime, 1100u);
    EXPECT_EQ(header.time_offset, 100u);
    EXPECT_EQ(SerializeHeaderV2(header), wire) << "every version-2 field read as written";

    // Flag 0x04 is now off, so the offset of 100 still on the wire is not added and the time stays
    // 1000.
    wire[header_offsets::FLAGS] = 0x03;
    ASSERT_TRUE(DecodeHexHeader(header, EncodeHex(wire)));
    EXPECT_EQ(header.nTime, 1000u);
    EXPECT_EQ(header.header_flags, 0x03);

    // Bit 31 set needs all 166 bytes.
    EXPECT_FALSE(DecodeHexHeader(header, EncodeHex(Bytes(wire.begin(), wire.begin() + 80))));
    // 165 bytes, one short of the full version-2 header.
    EXPECT_FALSE(DecodeHexHeader(header, EncodeHex(Bytes(wire.begin(), wire.end() - 1))));

    // Bit 31 clear: 80 bytes, every version-2 field zero.
    Bytes legacy(wire.begin(), wire.begin() + 80);
    PutLE32(legacy, header_offsets::VERSION, 0x20000000);
    // `header` is reused on purpose here: it last held an offset of 100 and flags 0x03, so the
    // zero checks below show that a legacy read clears old version-2 fields.
    ASSERT_TRUE(DecodeHexHeader(header, EncodeHex(legacy)));
    EXPECT_FALSE(header.is_v2);
    EXPECT_EQ(header.nVersion, 0x20000000);
    EXPECT_EQ(header.nTime, 1000u);
    EXPECT_EQ(header.time_offset, 0u);
    EXPECT_EQ(header.header_flags, 0);
    EXPECT_EQ(header.txcount, 0u);
    EXPECT_TRUE(header.mm_rhs.IsNull());
}

TEST(CoreReadTest, HugeCountsInShortTextFailAtTheEndOfTheData)
{
    // 33554432 inputs (the largest count a reader accepts) announced in a few bytes of a transaction, and as many
    // transactions in a block; each read must fail on the missing data, not on memory.
    Bytes tx_bytes;
    AppendLE(tx_bytes, 2, 4);
    // fe introduces a four-byte little-endian count: 00 00 00 02 is 0x02000000, or 33554432. A
    // single byte follows where the first input should be.
    tx_bytes.insert(tx_bytes.end(), {0xfe, 0x00, 0x00, 0x00, 0x02, 0x00});
    CMutableTransaction tx;
    EXPECT_FALSE(DecodeHexTransaction(tx, EncodeHex(tx_bytes), true, true));

    CBlockHeader header;
    header.nBits = 0x207fffff;
    Bytes block_bytes = SerializeHeaderV2(header);
    // The same count, now in the place of the block's transaction count, followed by the truncated
    // transaction above.
    block_bytes.insert(block_bytes.end(), {0xfe, 0x00, 0x00, 0x00, 0x02});
    block_bytes.insert(block_bytes.end(), tx_bytes.begin(), tx_bytes.end());
    CBlock block;
    EXPECT_FALSE(DecodeHexBlock(block, EncodeHex(block_bytes)));

    // A witness item of 33554432 bytes announced near the end.
    Bytes w = ExtendedWithFlag(1, false);
    w.erase(w.end() - 7, w.end()); // the witness stack and the lock time
    // One stack item whose length claims 33554432 bytes, with a single byte, 42, behind it.
    w.insert(w.end(), {0x01, 0xfe, 0x00, 0x00, 0x00, 0x02, 0x42});
    EXPECT_FALSE(DecodeTxBytes(tx, w, false, true));
}

TEST(CoreReadTest, SighashNamesAreExact)
{
    struct Case {
        const char* name;
        int value;
    };
    // The values are sums: SINGLE is 3, ANYONECANPAY adds 0x80 and UNIFIED adds 0x20, so all three
    // give 0xa3.
    const Case accepted[] = {{"DEFAULT", 0x00},
                             {"ALL", 0x01},
                             {"NONE", 0x02},
                             {"SINGLE", 0x03},
                             {"ALL|ANYONECANPAY", 0x81},
                             {"NONE|ANYONECANPAY", 0x82},
                             {"SINGLE|ANYONECANPAY", 0x83},
                             {"ALL|UNIFIED", 0x21},
                             {"NONE|UNIFIED", 0x22},
                             {"SINGLE|UNIFIED", 0x23},
                             {"ALL|ANYONECANPAY|UNIFIED", 0xa1},
                             {"NONE|ANYONECANPAY|UNIFIED", 0xa2},
                             {"SINGLE|ANYONECANPAY|UNIFIED", 0xa3}};
    for (const Case& c : accepted) {
        const util::Result<int> r = SighashFromString(c.name);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(*r, c.value) << c.name;
        // DEFAULT parses to 0 but has no entry in the reverse table, so the round trip is checked
        // for the other names only.
        if (c.value != 0) {
            ASSERT_EQ(SighashNames.count(static_cast<unsigned char>(c.value)), 1u);
            EXPECT_EQ(SighashNames.at(static_cast<unsigned char>(c.value)), c.name);
        }
    }
    // The 13 accepted names less DEFAULT. Together with the loop this shows that the table holds
    // no further entry.
    EXPECT_EQ(SighashNames.size(), 12u);
    // Matching is exact: lower case, spaces around the bar and modifiers in another order are
    // refused, and DEFAULT takes no modifier.
    for (const char* bad : {"all", "ALL |ANYONECANPAY", "ALL| ANYONECANPAY", "", "DEFAULT|UNIFIED", "UNIFIED|ALL",
                            "ANYONECANPAY|ALL"}) {
        const util::Result<int> r = SighashFromString(bad);
        ASSERT_FALSE(r) << bad;
        const std::string expected = std::string{"'"} + bad + "' is not a valid sighash parameter.";
        EXPECT_EQ(util::ResultErrorText(r).untranslated, expected);
        EXPECT_EQ(util::ResultErrorText(r).translated, expected);
    }
    // Zero, an unknown base type of 4, and modifier bits without a base type have no name.
    for (const unsigned char unnamed : {0x00, 0x04, 0x20, 0x40, 0x80, 0x84}) {
        EXPECT_EQ(SighashNames.count(unnamed), 0u) << int(unnamed);
    }
}

} // namespace core_read_tests
