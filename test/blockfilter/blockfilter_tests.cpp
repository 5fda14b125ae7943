// Compact block filters: the element set of hand-built blocks and undo data for both types, the exact bytes
// against a second encoder written here from the published filter format, decoding failures, matching, the hash
// that keys a filter, the filter hash and header chain, the byte form, and the type names.

#include <blockfilter.h>

#include <coins.h>
#include <consensus/amount.h>
#include <crypto/sha256.h>
#include <crypto/common.h>
#include <crypto/siphash.h>
#include <hash.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <random.h>
#include <script/modern_sig_script.h>
#include <script/script.h>
#include <streams.h>
#include <undo.h>

#include <util/expect_failure.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

/**
 * The filter format written out independently of GolombFilter: values by a 32-bit-limb multiply-high, the
 * Golomb-Rice codes as a string of '0' and '1', packed by hand.
 */
Bytes ReferenceEncode(const GolombFilterParams& params, const std::vector<Bytes>& elements)
{
    // The count goes into both the length prefix and the range f, so the caller must pass distinct
    // elements; a duplicate would change every value and not just add one.
    const uint64_t n = elements.size();
    // Values are mapped into [0, f). With six elements and M = 1, f is 6 and the values run from 0
    // to 5.
    const uint64_t f = n * params.m_M;
    std::vector<uint64_t> values;
    for (const Bytes& e : elements) {
        const uint64_t h = SipHasher24(params.m_siphash_k0, params.m_siphash_k1).Write(e).Finalize();
        // High 64 bits of h * f from four 32x32 products.
        const uint64_t hl = h & 0xffffffff, hh = h >> 32, fl = f & 0xffffffff, fh = f >> 32;
        // Each factor is below 2^32, so each product fits in 64 bits. For h = 2^63 and f = 6, hh
        // is 2^31 and hl2 is 3 * 2^32, while the other three products are zero.
        const uint64_t ll = hl * fl, lh = hl * fh, hl2 = hh * fl, high = hh * fh;
        // Adds up bits 32 to 63 of the full product. Three terms below 2^32 can't overflow 64
        // bits, and whatever lies above bit 31 of the sum is the carry into the high word.
        const uint64_t mid = (ll >> 32) + (lh & 0xffffffff) + (hl2 & 0xffffffff);
        // Dropping the carry from mid would make some values one too small. In the example with h
        // = 2^63 and f = 6 the result is hl2 >> 32 = 3, half of the range.
        values.push_back(high + (lh >> 32) + (hl2 >> 32) + (mid >> 32));
    }
    // The codes hold differences between neighbours, so the values must ascend or the unsigned
    // subtraction below would wrap. Sorting also makes the caller's element order irrelevant.
    std::sort(values.begin(), values.end());

    Bytes out;
    // The count is written as a CompactSize: one byte below 253, otherwise a marker byte and the
    // number in little-endian order. 253 becomes fd fd 00.
    if (n < 253) {
        out.push_back(static_cast<unsigned char>(n));
    } else if (n <= 0xffff) {
        out = {0xfd, static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8)};
    } else {
        // 65536 is the first count that needs four bytes and becomes fe 00 00 01 00.
        out = {0xfe, static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
               static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
    }
    std::string bits;
    // Starting from zero makes the first code hold the smallest value itself. Equal neighbours
    // later give a delta of zero.
    uint64_t last = 0;
    for (const uint64_t v : values) {
        const uint64_t delta = v - last;
        last = v;
        // The quotient delta >> P is written in unary as one-bits, ended by a zero. With P = 2 a
        // delta of 6 gives "1", "0" and the remainder "10". Shifting a 64-bit number by 64 is
        // undefined in C++, so P = 64 takes the quotient as zero explicitly.
        bits.append(params.m_P < 64 ? delta >> params.m_P : 0, '1');
        bits.push_back('0');
        // The remainder goes out highest bit first in exactly P digits, leading zeros included.
        // For P = 0 the loop doesn't run and the code is the unary part alone.
        for (int i = params.m_P - 1; i >= 0; --i) bits.push_back(((delta >> i) & 1) ? '1' : '0');
    }
    while (bits.size() % 8) bits.push_back('0');
    // The padding above has made the length a multiple of eight, so bits[i + j] stays in range.
    // The earliest bit lands in the highest position: "00000101" becomes 5.
    for (size_t i = 0; i < bits.size(); i += 8) {
        unsigned char byte = 0;
        for (size_t j = 0; j < 8; ++j) byte = static_cast<unsigned char>((byte << 1) | (bits[i + j] == '1'));
        out.push_back(byte);
    }
    return out;
}

// The two SipHash keys are the first and second eight bytes of the block hash, read as
// little-endian numbers; the remaining 16 bytes play no part in the key.
GolombFilterParams BlockParams(const uint256& block_hash)
{
    return {ReadLE64(block_hash.begin()), ReadLE64(block_hash.begin() + 8), BASIC_FILTER_P, BASIC_FILTER_M};
}

// Builds a script from its leading opcodes and a payload of `count` equal bytes. The push length
// inside `head` is not derived from `count`, so both must be changed together.
Bytes Repeat(std::initializer_list<unsigned char> head, size_t count, unsigned char fill)
{
    Bytes b{head};
    b.insert(b.end(), count, fill);
    return b;
}

// The output kinds the two filter types tell apart.
const Bytes P2WPKH{Repeat({0x00, 0x14}, 20, 0x11)};
const Bytes P2WSH{Repeat({0x00, 0x20}, 32, 0x22)};
const Bytes TAPROOT{Repeat({0x51, 0x20}, 32, 0x33)};
// Version 0 like the two scripts above, but with a 24-byte program: the basic type keeps it and
// the v0 type drops it, which shows that the version alone does not decide.
const Bytes V0_OTHER_LENGTH{Repeat({0x00, 0x18}, 24, 0x44)};
// Two opcodes follow the 20-byte hash, which Repeat can't append, so a lambda run once adds them.
const Bytes P2PKH{[] {
    Bytes b{Repeat({0x76, 0xa9, 0x14}, 20, 0x55)};
    b.insert(b.end(), {0x88, 0xac});
    return b;
}()};
// An OP_RETURN followed by a four-byte push. The basic type skips it as a created output but takes
// it as a spent script.
const Bytes OP_RETURN_DATA{0x6a, 0x04, 0xde, 0xad, 0xbe, 0xef};
const Bytes MLDSA{[] {
    uint256 program;
    program.data()[0] = 0x66;
    const CScript s{MakeModernSigOutputScript(program, 1, 1)};
    return Bytes(s.begin(), s.end());
}()};

/** A block of a coinbase creating `coinbase_outputs` and one spending transaction per entry of `spent`, which
 *  creates `outputs` (all on the first spend, or on a lone spend of nothing when `spent` is empty) and spends
 *  outputs with the scripts of that entry; `kind` chooses the header's work kind. */
struct TestBlock {
    // vtx[0] is the coinbase and has no undo entry, so undo.vtxundo[i] belongs to block.vtx[i +
    // 1].
    CBlock block;
    CBlockUndo undo;
};

TestBlock MakeTestBlock(const std::vector<Bytes>& coinbase_outputs, const std::vector<Bytes>& outputs,
                        const std::vector<std::vector<Bytes>>& spent, int kind = -1)
{
    TestBlock t;
    // The default of -1 leaves the header as constructed, which is a different case from setting
    // kind 0 explicitly.
    if (kind >= 0) SetHeaderWorkKind(t.block, static_cast<uint8_t>(kind));
    t.block.nTime = 1'700'000'000;
    t.block.hashPrevBlock.data()[0] = 0x5a;
    CMutableTransaction coinbase;
    coinbase.vin.resize(1);
    for (const Bytes& s : coinbase_outputs) coinbase.vout.emplace_back(CAmount{50}, CScript{s});
    t.block.vtx.push_back(MakeTransactionRef(std::move(coinbase)));
    // Outputs without any spent scripts still need a transaction to carry them, so one with no
    // inputs is made. With no outputs and no spends the block holds the coinbase alone.
    const size_t spends = std::max<size_t>(spent.size(), outputs.empty() ? 0 : 1);
    for (size_t i = 0; i < spends; ++i) {
        CMutableTransaction tx;
        CTxUndo tx_undo;
        if (i < spent.size()) {
            for (const Bytes& s : spent[i]) {
                uint256 prev;
                // The fake previous txid comes from the transaction's position, so two spending
                // transactions do not share an outpoint as long as there are at most 255 of them.
                prev.data()[0] = static_cast<uint8_t>(i + 1);
                // The output index is the number of inputs added so far, evaluated before the
                // append: 0 for the first input, 1 for the second.
                tx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), static_cast<uint32_t>(tx.vin.size())});
                // The spent script exists only in the undo data, since the input names just an
                // outpoint. Entries are appended in step with tx.vin to keep both lists in the
                // same order.
                tx_undo.vprevout.emplace_back(CTxOut{CAmount{10}, CScript{s}}, 1, false);
            }
        }
        if (i == 0) {
            for (const Bytes& s : outputs) tx.vout.emplace_back(CAmount{1}, CScript{s});
        }
        t.block.vtx.push_back(MakeTransactionRef(std::move(tx)));
        // Pushed even when the transaction spends nothing, because undo entries are matched to
        // transactions by position.
        t.undo.vtxundo.push_back(std::move(tx_undo));
    }
    return t;
}

// Copies into an ordered set so that comparisons don't depend on the iteration order of
// FilterElementSet.
std::set<Bytes> Sorted(const FilterElementSet& elements) { return {elements.begin(), elements.end()}; }

// Scripts that both filter types accept: 00 14, then a three-byte counter and 17 fill bytes,
// together a 20-byte program. The counter keeps them distinct for up to 2^24 scripts; number 65535
// has ff ff 00 after the push.
std::vector<Bytes> Distinct(size_t count)
{
    std::vector<Bytes> scripts;
    for (size_t i = 0; i < count; ++i) {
        scripts.push_back(Repeat({0x00, 0x14, static_cast<unsigned char>(i), static_cast<unsigned char>(i >> 8),
                                  static_cast<unsigned char>(i >> 16)},
                                 17, 0x77));
    }
    return scripts;
}

// Each case is checked in stages: the collected elements, the filter built from them, its exact
// bytes, its matches, and a decode of those bytes. A failure in the first stage points at the
// collecting and not at the encoding.
TEST(BlockFilter, ElementsAndBytesOfHandBuiltBlocks)
{
    struct Case {
        const char* name;
        std::vector<Bytes> coinbase_outputs, outputs;
        std::vector<std::vector<Bytes>> spent;
        BlockFilterType type;
        std::vector<Bytes> elements;
        Bytes prefix; // the encoding begins with these bytes
    };
    // One script of each kind, including the empty one. The list serves as block content in two
    // cases and as the pool of queries that must miss in all of them.
    const std::vector<Bytes> kinds{P2WPKH, P2WSH, TAPROOT, V0_OTHER_LENGTH, P2PKH, MLDSA, {}, OP_RETURN_DATA};
    // 253 is the smallest count whose prefix takes three bytes, and 65536 the smallest that takes
    // five.
    const std::vector<Bytes> many_253{Distinct(253)};
    const std::vector<Bytes> many_65536{Distinct(65536)};
    // The elements are a set over created and spent scripts. In the third case P2WPKH is created
    // twice and P2PKH is both created and spent, yet N is 2. In the fourth OP_RETURN_DATA is
    // present only because it is also among the spent scripts.
    const std::vector<Case> cases{
        {"nothing to filter", {{}, OP_RETURN_DATA}, {}, {}, BlockFilterType::Basic, {}, {0x00}},
        {"nothing to filter, v0", {{}, OP_RETURN_DATA}, {}, {}, BlockFilterType::V0, {}, {0x00}},
        {"created twice, and created and spent", {P2WPKH, P2PKH}, {P2WPKH}, {{P2PKH}}, BlockFilterType::Basic,
         {P2WPKH, P2PKH}, {0x02}},
        {"basic: all but empty and OP_RETURN", kinds, {}, {kinds}, BlockFilterType::Basic,
         {P2WPKH, P2WSH, TAPROOT, V0_OTHER_LENGTH, P2PKH, MLDSA, OP_RETURN_DATA}, {0x07}},
        {"v0: 20- and 32-byte version-0 programs only", kinds, {}, {kinds}, BlockFilterType::V0, {P2WPKH, P2WSH},
         {0x02}},
        {"spent OP_RETURN script counts", {}, {}, {{OP_RETURN_DATA}, {{}}}, BlockFilterType::Basic,
         {OP_RETURN_DATA}, {0x01}},
        {"spends over several transactions", {TAPROOT}, {P2WSH}, {{P2WPKH}, {MLDSA, P2PKH}}, BlockFilterType::V0,
         {P2WSH, P2WPKH}, {0x02}},
        {"253 elements", {}, many_253, {}, BlockFilterType::Basic, many_253, {0xfd, 0xfd, 0x00}},
        {"65536 elements", many_65536, {}, {}, BlockFilterType::Basic, many_65536, {0xfe, 0x00, 0x00, 0x01, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TestBlock t{MakeTestBlock(c.coinbase_outputs, c.outputs, c.spent)};
        const bool v0{c.type == BlockFilterType::V0};
        EXPECT_EQ(Sorted(CollectFilterElements(t.block, t.undo, v0)),
                  std::set<Bytes>(c.elements.begin(), c.elements.end()));

        const BlockFilter filter{BlockFilter::FromBlock(c.type, t.block, t.undo)};
        EXPECT_EQ(filter.GetFilterType(), c.type);
        EXPECT_EQ(filter.GetBlockHash(), GetBlockIdentity(t.block));
        EXPECT_EQ(filter.GetFilter().GetN(), c.elements.size());
        const Bytes& encoded{filter.GetEncodedFilter()};
        // Must be fatal: std::equal below reads as many bytes of `encoded` as the prefix has,
        // without checking its length.
        ASSERT_GE(encoded.size(), c.prefix.size());
        EXPECT_TRUE(std::equal(c.prefix.begin(), c.prefix.end(), encoded.begin()));
        // The prefix check above pins the count by hand; this comparison covers the remaining
        // bytes. The reference uses the expected elements from the case and not the collected
        // ones, so both sides stay independent.
        EXPECT_EQ(encoded, ReferenceEncode(BlockParams(filter.GetBlockHash()), c.elements));
        // What went in matches (a sample of a large set: each match decodes the whole filter); what was left out
        // (almost surely) does not.
        for (size_t i = 0; i < c.elements.size(); i += std::max<size_t>(1, c.elements.size() / 64)) {
            // The step is 3 for 253 elements and 1024 for 65536, giving 85 and 64 lookups; sets of
            // fewer than 128 elements are tried in full.
            EXPECT_TRUE(filter.GetFilter().MatchElement(c.elements[i]));
        }
        for (const Bytes& k : kinds) {
            if (std::find(c.elements.begin(), c.elements.end(), k) == c.elements.end()) {
                // A filter can report a false match by design. The blocks, and with them the keys,
                // are fixed, so the outcome repeats on each run, but changing a script or the
                // header gives new odds.
                EXPECT_FALSE(filter.GetFilter().MatchElement(k));
            }
        }
        // What is stored decodes again, checked.
        const BlockFilter reread{BlockFilter::FromEncoded(c.type, filter.GetBlockHash(), encoded, false)};
        EXPECT_EQ(reread.GetFilter().GetN(), c.elements.size());
        // The filter hash covers the encoded bytes, so equal hashes show that decoding kept them
        // unchanged.
        EXPECT_EQ(reread.FilterHash(), filter.FilterHash());
    }
}

// Filters must be keyed by the hash a block is known by. Using the plain header digest would still
// pass for kind 0 and fail for kinds 1 to 3.
TEST(BlockFilter, KeyedByTheBlockIdentityForEveryWorkKind)
{
    for (const int kind : {-1, 0, 1, 2, 3}) {
        SCOPED_TRACE(kind);
        const TestBlock t{MakeTestBlock({P2WPKH}, {P2PKH}, {{TAPROOT}}, kind)};
        const uint256 identity{GetBlockIdentity(t.block)};
        // Kinds 1 to 3 are known by another hash than their header digest.
        EXPECT_EQ(identity == t.block.GetHash(), kind < 1);
        const BlockFilter filter{BlockFilter::FromBlock(BlockFilterType::Basic, t.block, t.undo)};
        EXPECT_EQ(filter.GetBlockHash(), identity);
        EXPECT_EQ(filter.GetFilter().GetParams().m_siphash_k0, ReadLE64(identity.begin()));
        EXPECT_EQ(filter.GetFilter().GetParams().m_siphash_k1, ReadLE64(identity.begin() + 8));
        // One script comes from the coinbase, one from the spending transaction's output and one
        // from the undo data, so all three sources are encoded under this key.
        EXPECT_EQ(filter.GetEncodedFilter(), ReferenceEncode(BlockParams(identity), {P2WPKH, P2PKH, TAPROOT}));
    }
}

TEST(BlockFilter, AgreesWithTheTestPeersEncoder)
{
    // Bytes, filter hash and genesis header from the end-to-end tests' Python encoder, for the block hash whose
    // stored bytes are 0, 1, ..., 31.
    uint256 block_hash;
    for (int i = 0; i < 32; ++i) block_hash.data()[i] = static_cast<uint8_t>(i);
    const FilterElementSet elements{P2WPKH, P2WSH, TAPROOT};
    const Bytes encoded{GolombFilter::FromElements(BlockParams(block_hash), elements).GetEncoded()};
    // The first byte is N = 3. The other eight bytes hold three codes of at least 20 bits, which
    // leaves no more than four bits for unary ones and padding.
    EXPECT_EQ(encoded, (Bytes{0x03, 0xbb, 0x95, 0xc3, 0xf9, 0x35, 0xc7, 0x51, 0x9c}));
    const BlockFilter filter{BlockFilter::FromEncoded(BlockFilterType::Basic, block_hash, encoded, false)};
    EXPECT_EQ(filter.FilterHash().GetHex(), "a6274b17e6ac53b9d361933eb02a303116db4c29074363b7f53b05770c80804f");
    // The zero hash stands for the previous header, as there is none before the genesis block.
    EXPECT_EQ(filter.HeaderAfter(uint256{}).GetHex(),
              "cef02624a346bf898bd0b6d79958ed5d8661dea289de751d156b663492d0e159");
    for (const Bytes& e : {P2WPKH, P2WSH, TAPROOT}) EXPECT_TRUE(filter.GetFilter().MatchElement(e));
}

TEST(GolombFilter, EncodesLikeTheReferenceForOtherParameters)
{
    // P = 0 with a wide range gives quotients of hundreds of one-bits (several runs); M = 1 with few bits makes
    // equal values, whose second code is a zero delta.
    struct Case {
        GolombFilterParams params;
        size_t count;
    };
    // The last case has P = 64: the remainder takes all 64 bits and the quotient is zero, so two
    // codes take 130 bits. With padding that is 17 bytes after the count.
    const std::vector<Case> cases{{{1, 2, 0, 1000}, 3}, {{3, 4, 2, 1}, 6}, {{5, 6, 19, 784931}, 40},
                                  {{7, 8, 64, 1}, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params.m_P);
        const std::vector<Bytes> elements{Distinct(c.count)};
        const FilterElementSet set(elements.begin(), elements.end());
        const GolombFilter filter{GolombFilter::FromElements(c.params, set)};
        EXPECT_EQ(filter.GetEncoded(), ReferenceEncode(c.params, elements));
        EXPECT_EQ(filter.GetN(), c.count);
        // No element that went in may be missed, including those that share a value with another
        // one.
        for (const Bytes& e : elements) EXPECT_TRUE(filter.MatchElement(e));
        EXPECT_EQ(GolombFilter::FromEncoded(c.params, filter.GetEncoded(), false).GetN(), c.count);
    }

    // The M = 1 case above really holds a repeated value.
    const std::vector<Bytes> six{Distinct(6)};
    const GolombFilter small{GolombFilter::FromElements({3, 4, 2, 1}, FilterElementSet(six.begin(), six.end()))};
    const std::vector<uint64_t> values{small.SortedHashes(FilterElementSet(six.begin(), six.end()))};
    // SortedHashes returns ascending values, so a repeat shows up as two equal neighbours. Six
    // values in a range of six need not collide; that they do depends on the keys 3 and 4, so
    // other keys could fail here.
    EXPECT_NE(std::adjacent_find(values.begin(), values.end()), values.end());
}

// Starts from one valid encoding and damages it in single steps, then adds hand-written streams.
// It separates what the optional decode check catches from what is refused while reading N,
// whatever the flag says.
TEST(GolombFilter, DecodingChecksTheStream)
{
    const std::vector<Bytes> elements{Distinct(10)};
    const GolombFilterParams params{9, 9, BASIC_FILTER_P, BASIC_FILTER_M};
    const FilterElementSet set(elements.begin(), elements.end());
    const Bytes good{GolombFilter::FromElements(params, set).GetEncoded()};
    // 10 codes of 20 or more bits end inside the last byte: flipping its lowest bit touches only padding.
    ASSERT_EQ(good.back() & 1, 0);

    Bytes extra{good};
    extra.push_back(0x00);
    // The last byte holds the end of the tenth code, since padding is shorter than a byte, so the
    // decoder runs out of data inside that code.
    Bytes short_by_one{good.begin(), good.end() - 1};
    Bytes padding{good};
    padding.back() |= 1;
    // N = 3 followed by 96 one-bits: the first unary quotient never meets its closing zero, so a
    // checked decode reads to the end and fails.
    Bytes garbage{0x03, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

    struct Case {
        const char* name;
        Bytes bytes;
        bool skip;
        const char* error; // null: accepted
        // At most 10 for accepted streams, because the loop below takes this many of the ten
        // elements by iterator.
        uint32_t n;
    };
    // The two malformed counts are refused with the check skipped. fd 05 00 spends three bytes on
    // 5, which fits in one; fe 01 00 00 02 is 0x02000001, one above the CompactSize limit of
    // 0x02000000.
    const std::vector<Case> cases{
        {"one byte too many", extra, false, "encoded_filter contains excess data", 0},
        {"one byte short", short_by_one, false, "SpanReader::read(): end of data", 0},
        {"padding bits changed", padding, false, nullptr, 10},
        {"garbage after N, skipped", garbage, true, nullptr, 3},
        {"garbage after N, checked", garbage, false, "SpanReader::read(): end of data", 0},
        {"no bytes", {}, true, "SpanReader::read(): end of data", 0},
        {"N not minimal", {0xfd, 0x05, 0x00}, true, "non-canonical ReadCompactSize()", 0},
        {"N above the size limit", {0xfe, 0x01, 0x00, 0x00, 0x02}, true, "ReadCompactSize(): size too large", 0},
        {"N = 0 with a byte after it", {0x00, 0x00}, false, "encoded_filter contains excess data", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.error) {
            ExpectFailure([&] { GolombFilter::FromEncoded(params, c.bytes, c.skip); }, c.error);
            continue;
        }
        const GolombFilter filter{GolombFilter::FromEncoded(params, c.bytes, c.skip)};
        EXPECT_EQ(filter.GetN(), c.n);
        // The bytes are kept as given and not encoded anew, so even the changed padding bit is
        // still there.
        EXPECT_EQ(filter.GetEncoded(), c.bytes);
        // F = N * M: an element hashes as in a filter built of that many elements.
        const FilterElementSet first_n(elements.begin(), elements.begin() + c.n);
        EXPECT_EQ(filter.HashElement(P2WPKH), GolombFilter::FromElements(params, first_n).HashElement(P2WPKH));
    }
}

TEST(GolombFilter, MatchingAnySetOfQueries)
{
    const std::vector<Bytes> in{Distinct(100)};
    const GolombFilterParams params{1, 1, BASIC_FILTER_P, BASIC_FILTER_M};
    const GolombFilter filter{GolombFilter::FromElements(params, FilterElementSet(in.begin(), in.end()))};

    FilterElementSet outside;
    for (size_t i = 0; i < 1000; ++i) {
        // These scripts start with 0x51 and are 8 bytes long, so none can equal a member, which
        // starts with 0x00 and has 22. The two counter bytes keep all 1000 distinct.
        outside.insert(Repeat({0x51, static_cast<unsigned char>(i), static_cast<unsigned char>(i >> 8)}, 5, 0));
    }
    // Each outside query has a chance of roughly one in M to match falsely. The keys and scripts
    // are fixed, so this result does not vary between runs.
    EXPECT_FALSE(filter.MatchAnyElement(outside));
    FilterElementSet one_inside{outside};
    one_inside.insert(in[57]);
    EXPECT_TRUE(filter.MatchAnyElement(one_inside));
    FilterElementSet last_inside{outside};
    const std::vector<uint64_t> values{filter.SortedHashes(FilterElementSet(in.begin(), in.end()))};
    for (const Bytes& e : in) {
        // Picks the element with the greatest value, whose match is found at the very last code. A
        // search that stopped one value early would miss it.
        if (filter.HashElement(e) == values.back()) last_inside.insert(e);
    }
    EXPECT_TRUE(filter.MatchAnyElement(last_inside));
    // With nothing to look for the answer is false, even on a filter that has elements.
    EXPECT_FALSE(filter.MatchAnyElement({}));
    EXPECT_FALSE(filter.MatchSorted({}));

    const GolombFilter empty{GolombFilter::MakeEmpty(params)};
    // An empty filter is just the count byte, with no codes after it.
    EXPECT_EQ(empty.GetEncoded(), Bytes{0x00});
    EXPECT_FALSE(empty.MatchAnyElement(one_inside));
    EXPECT_FALSE(empty.MatchElement(in[0]));
    // A default-constructed BlockFilter holds a usable empty filter and can be queried without
    // being filled first.
    EXPECT_FALSE(BlockFilter{}.GetFilter().MatchElement(Bytes{}));
}

/** Distinct scripts of 22 to 34 random bytes. */
std::set<Bytes> RandomScripts(FastRandomContext& rng, size_t count)
{
    std::set<Bytes> scripts;
    // Loops on the size of the set and not on a counter, because a repeated script would be
    // dropped by the insert.
    while (scripts.size() < count) {
        // NextBelow(13) yields 0 to 12, hence the lengths 22 to 34.
        Bytes script(22 + rng.NextBelow(13));
        rng.FillBytes(script);
        scripts.insert(std::move(script));
    }
    return scripts;
}

// Regroups the same elements for the overload that takes ElementsByLength, so that both range
// lookups get identical queries.
ElementsByLength ByLength(const std::set<Bytes>& elements)
{
    ElementsByLength grouped;
    for (const Bytes& element : elements) grouped.Add(element);
    return grouped;
}

// MatchAnyElement on an element set is the yardstick, and both forms of MatchAnyElementOf must
// return the same answer, false positives included.
TEST(GolombFilter, MatchingAnElementRangeAgreesWithTheElementSet)
{
    // A small M makes random queries hit often, false positives included; the members put one true hit in.
    struct Case {
        size_t filter_n;
        size_t query_n;
        uint32_t m;
        size_t members; //!< filter elements added to the queries
    };
    // With N = 1 and M = 1 the range is 1, so each value is 0 and any query matches. With N = 17
    // and M = 4 the range is 68 and a single query hits about one time in five. Empty filters and
    // empty query sets are covered too.
    const Case cases[]{
        {0, 0, BASIC_FILTER_M, 0},    {0, 50, BASIC_FILTER_M, 0}, {1, 0, BASIC_FILTER_M, 0},
        {1, 1, BASIC_FILTER_M, 0},    {1, 1, BASIC_FILTER_M, 1},  {1, 600, BASIC_FILTER_M, 0},
        {2, 600, BASIC_FILTER_M, 1},  {1, 1, 1, 0},               {17, 40, 4, 0},
        {300, 1, BASIC_FILTER_M, 1},  {300, 6000, BASIC_FILTER_M, 0}, {300, 6000, BASIC_FILTER_M, 1},
        {1000, 50, 2, 0},             {1000, 2000, 64, 0},
    };
    // Declared outside the loops so that each round draws new data, while the fixed seed makes a
    // failing round come back on the next run.
    FastRandomContext rng{/*deterministic=*/true};
    for (const Case& c : cases) {
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE(testing::Message() << "filter " << c.filter_n << ", queries " << c.query_n << ", M "
                                            << c.m << ", members " << c.members << ", round " << round);
            const GolombFilterParams params{rng.Next64(), rng.Next64(), BASIC_FILTER_P, c.m};
            const std::set<Bytes> in{RandomScripts(rng, c.filter_n)};
            const GolombFilter filter{GolombFilter::FromElements(params, FilterElementSet(in.begin(), in.end()))};
            std::set<Bytes> queries{RandomScripts(rng, c.query_n)};
            auto member{in.begin()};
            // Takes members from the start of the ordered set, so `members` must not exceed
            // `filter_n`, or the iterator would pass the end.
            for (size_t i = 0; i < c.members; ++i) queries.insert(*member++);
            const bool expected{filter.MatchAnyElement(FilterElementSet(queries.begin(), queries.end()))};
            EXPECT_EQ(filter.MatchAnyElementOf(queries), expected);
            EXPECT_EQ(filter.MatchAnyElementOf(ByLength(queries)), expected);
            // Without members either answer is legitimate and only agreement counts. With one, a
            // false result would be a missed element.
            if (c.members > 0) {
                EXPECT_TRUE(expected);
            }
        }
    }
}

// Writes the codes by hand to get value sequences that FromElements can't produce, then compares
// the range lookups with the set lookup as in the test above.
TEST(GolombFilter, MatchingAnElementRangeOfBytesNoEncoderWrote)
{
    // Stored bytes taken without the decode check may hold values at or beyond N * M, or repeated ones; no query
    // value lies beyond, and the lookup must stay within its table.
    const GolombFilterParams params{3, 4, BASIC_FILTER_P, 10};
    // N = 2 and M = 10, so query values lie in 0 to 19.
    const uint64_t f{2 * 10};
    // The decoder adds the deltas up: {20, 1} gives 20 and 21, {120, 0} gives 120 twice, {5, 2^40}
    // gives one value in range and one far outside, and {0, 0} gives zero twice.
    for (const std::vector<uint64_t>& deltas :
         {std::vector<uint64_t>{f, 1}, {f + 100, 0}, {5, uint64_t{1} << 40}, {0, 0}}) {
        Bytes encoded{0x02};
        // Writing starts at offset 1, behind the count byte that is already in place.
        VectorWriter out{encoded, 1};
        BitStreamWriter<VectorWriter> bits{out};
        for (const uint64_t delta : deltas) EncodeGolombRice(bits, params.m_P, delta);
        // Codes rarely end on a byte boundary; without the flush the last partial byte would be
        // absent from `encoded`.
        bits.Flush();
        const GolombFilter filter{GolombFilter::FromEncoded(params, encoded, /*skip_decode_check=*/true)};
        FastRandomContext rng{/*deterministic=*/true};
        const std::set<Bytes> queries{RandomScripts(rng, 200)};
        const bool expected{filter.MatchAnyElement(FilterElementSet(queries.begin(), queries.end()))};
        EXPECT_EQ(filter.MatchAnyElementOf(queries), expected);
        EXPECT_EQ(filter.MatchAnyElementOf(ByLength(queries)), expected);
    }
}

TEST(BlockFilter, HashHeaderAndByteForm)
{
    // The v0 filter holds 301 elements: the 300 outputs and the coinbase's P2WPKH. The spent P2PKH
    // script is not of a kind this type keeps.
    const TestBlock t{MakeTestBlock({P2WPKH}, Distinct(300), {{P2PKH}})};
    const BlockFilter filter{BlockFilter::FromBlock(BlockFilterType::V0, t.block, t.undo)};
    const Bytes& encoded{filter.GetEncodedFilter()};
    // The serialized form below is written out with a three-byte length, which is right only from
    // 253 bytes upwards.
    ASSERT_GT(encoded.size(), 253u);

    uint256 once;
    // The hash runs over the whole encoding, count included, and is SHA-256 applied twice.
    CSHA256().Write(encoded.data(), encoded.size()).Finalize(once.data());
    uint256 twice;
    CSHA256().Write(once.data(), 32).Finalize(twice.data());
    EXPECT_EQ(filter.FilterHash(), twice);

    // The genesis block's header follows 32 zero bytes; the next block's follows that header.
    const auto header_of = [](const uint256& filter_hash, const uint256& prev) {
        // The filter hash comes first and the previous header second; the reverse order would give
        // a different chain.
        Bytes both(filter_hash.begin(), filter_hash.end());
        both.insert(both.end(), prev.begin(), prev.end());
        return Hash(both);
    };
    const uint256 genesis_header{filter.HeaderAfter(uint256{})};
    EXPECT_EQ(genesis_header, header_of(twice, uint256{}));
    EXPECT_EQ(filter.HeaderAfter(genesis_header), header_of(twice, genesis_header));

    DataStream s;
    s << filter;
    // The byte form is the type number, here 2 for v0, then the 32-byte block hash, the length as
    // a CompactSize with the low byte first, and the encoded filter.
    Bytes expected{0x02};
    expected.insert(expected.end(), filter.GetBlockHash().begin(), filter.GetBlockHash().end());
    expected.insert(expected.end(), {0xfd, static_cast<unsigned char>(encoded.size()),
                                     static_cast<unsigned char>(encoded.size() >> 8)});
    expected.insert(expected.end(), encoded.begin(), encoded.end());
    const auto* written{reinterpret_cast<const unsigned char*>(s.data())};
    EXPECT_EQ(Bytes(written, written + s.size()), expected);

    const BlockFilter none;
    EXPECT_EQ(none.GetFilterType(), BLOCK_FILTER_TYPE_NONE);
    EXPECT_EQ(none.GetBlockHash(), uint256{});
    EXPECT_EQ(none.GetEncodedFilter(), Bytes{0x00});
}

TEST(BlockFilterType, NamesListAndUnknownTypes)
{
    EXPECT_EQ(BlockFilterTypeToName(BlockFilterType::Basic), "basic");
    EXPECT_EQ(BlockFilterTypeToName(BlockFilterType::V0), "v0");
    // The value 1 lies outside the named types and gets an empty name instead of an exception,
    // unlike FromBlock and FromEncoded below.
    EXPECT_EQ(BlockFilterTypeToName(static_cast<BlockFilterType>(1)), "");
    EXPECT_EQ(BlockFilterTypeToName(BLOCK_FILTER_TYPE_NONE), "");
    EXPECT_EQ(BlockFilterTypeList(), "basic, v0");
    EXPECT_EQ(BlockFilterTypeSet(), (std::set<BlockFilterType>{BlockFilterType::Basic, BlockFilterType::V0}));

    struct Case {
        const char* name;
        bool known;
        BlockFilterType type;
    };
    // Names must match exactly: a capital letter, a trailing space, an empty string and a type's
    // number are all refused.
    const std::vector<Case> cases{{"basic", true, BlockFilterType::Basic}, {"v0", true, BlockFilterType::V0},
                                  {"Basic", false, {}}, {"basic ", false, {}}, {"", false, {}}, {"1", false, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Preset to a recognisable value, so that the check below shows a failed lookup leaving
        // the output argument untouched.
        BlockFilterType type{BLOCK_FILTER_TYPE_NONE};
        EXPECT_EQ(BlockFilterTypeFromName(c.name, type), c.known);
        EXPECT_EQ(type, c.known ? c.type : BLOCK_FILTER_TYPE_NONE);
    }

    // An ordinary block that filters accept, which leaves the type as the sole reason for the
    // exceptions below.
    const TestBlock t{MakeTestBlock({P2WPKH}, {}, {})};
    for (const int bad : {1, 3, 255}) {
        SCOPED_TRACE(bad);
        const auto type{static_cast<BlockFilterType>(bad)};
        EXPECT_THROW(BlockFilter::FromBlock(type, t.block, t.undo), std::invalid_argument);
        try {
            // The single zero byte is a valid empty filter, so the error can't come from decoding.
            // Reaching the next line means nothing was thrown.
            BlockFilter::FromEncoded(type, uint256{}, {0x00}, false);
            ADD_FAILURE();
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string{e.what()}, "unknown filter_type");
        }
    }
}

} // namespace
