/*
 * Checks how output scripts are classified, built and taken apart again. A table of named byte
 * strings runs through SolveScript, which must return both the script's type and the data
 * extracted from it; near misses of each shape sit beside the valid ones. Separate tests cover key
 * count limits, type names, the multisig and raw key builders, the matcher for CHECKSIGADD scripts
 * and the decoding of small numbers.
 */
#include <pubkey.h>
#include <script/solver.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
using Bytes = std::vector<unsigned char>;
using Solutions = std::vector<Bytes>;

CScript SolverScriptOf(const Bytes& b) { return CScript(std::span<const unsigned char>(b)); }
Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes Filled(size_t n, unsigned char b) { return Bytes(n, b); }
// Builds 33 bytes with a chosen header. The fill is not meant to be a valid curve point; only the
// length and header matter to these tests. Header 0x04 gives a key whose length contradicts its
// header.
Bytes CompressedKey(unsigned char fill, unsigned char header = 0x02)
{
    Bytes key(33, fill);
    key[0] = header;
    return key;
}

// One table row. solutions holds the extracted items in order, with small numbers decoded to their
// value: OP_2 appears as {0x02}.
struct SolveCase {
    const char* name;
    Bytes script;
    OutputScriptType type;
    Solutions solutions;
};

class SolveScriptTable : public ::testing::TestWithParam<SolveCase> {};

TEST_P(SolveScriptTable, KindAndSolutions)
{
    const SolveCase& c = GetParam();
    Solutions solutions{{0xde, 0xad}}; // cleared by the solver
    EXPECT_EQ(SolveScript(SolverScriptOf(c.script), solutions), c.type) << c.name;
    EXPECT_EQ(solutions, c.solutions) << c.name;
}

const Bytes PROGRAM32 = Filled(32, 0x11);
const Bytes HASH20 = Filled(20, 0x22);
const Bytes KEY_A = CompressedKey(0xa1);
const Bytes KEY_B = CompressedKey(0xb2, 0x03);
const Bytes KEY_C = CompressedKey(0xc3);
// Named for their byte order, since the keys of a modern policy must be strictly ascending.
const Bytes MODERN_LOW = Filled(32, 0x01);
const Bytes MODERN_HIGH = Filled(32, 0x02);

// Writes m, each key behind a 0x20 push opcode, then n, v, t and the closing opcode. m and n are
// opcodes, such as OP_2 for two, and n is not derived from keys, so a caller has to keep them in
// step. On success the solver returns m, the keys, n, v and t in that order.
Bytes Policy(unsigned char m, std::vector<Bytes> keys, unsigned char n, unsigned char v = 0x51, unsigned char t = 0x51)
{
    Bytes out{m};
    for (const Bytes& k : keys) out = Concat({out, {0x20}, k});
    return Concat({out, {n, v, t, OP_CHECKMODERNPOLICY}});
}

// Rejected rows differ from a valid shape in one respect, which shows the rule being checked.
// After OP_RETURN only pushes may follow: OP_16 counts as one and OP_NOP does not. The anchor
// needs exactly the bytes 4e 73; with 4e 74 it becomes an unknown witness program, reported as
// version and program. Version 0 allows only 20 or 32 bytes. Multisig counts must be minimal, so 2
// written as the push 01 02 is refused.
INSTANTIATE_TEST_SUITE_P(
    Shapes, SolveScriptTable,
    ::testing::Values(
        SolveCase{"empty", {}, OutputScriptType::NONSTANDARD, {}},
        SolveCase{"op_return alone", {OP_RETURN}, OutputScriptType::NULL_DATA, {}},
        SolveCase{"op_return with pushes", {OP_RETURN, 0x02, 0xaa, 0xbb, OP_16}, OutputScriptType::NULL_DATA, {}},
        SolveCase{"op_return then nop", {OP_RETURN, OP_NOP}, OutputScriptType::NONSTANDARD, {}},
        SolveCase{"op_return truncated push", {OP_RETURN, 0x05, 0x01}, OutputScriptType::NONSTANDARD, {}},
        SolveCase{"anchor", {OP_1, 0x02, 0x4e, 0x73}, OutputScriptType::ANCHOR, {}},
        SolveCase{"v1 two bytes", {OP_1, 0x02, 0x4e, 0x74}, OutputScriptType::WITNESS_UNKNOWN, {{0x01}, {0x4e, 0x74}}},
        SolveCase{"v0 two bytes", {OP_0, 0x02, 0x4e, 0x73}, OutputScriptType::NONSTANDARD, {}},
        SolveCase{"v2 32 bytes", Concat({{OP_2, 0x20}, PROGRAM32}), OutputScriptType::WITNESS_UNKNOWN,
                  {{0x02}, PROGRAM32}},
        SolveCase{"taproot", Concat({{OP_1, 0x20}, PROGRAM32}), OutputScriptType::WITNESS_V1_TAPROOT, {PROGRAM32}},
        SolveCase{"p2wsh", Concat({{OP_0, 0x20}, PROGRAM32}), OutputScriptType::WITNESS_V0_SCRIPTHASH, {PROGRAM32}},
        SolveCase{"p2wpkh", Concat({{OP_0, 0x14}, HASH20}), OutputScriptType::WITNESS_V0_KEYHASH, {HASH20}},
        SolveCase{"p2sh", Concat({{OP_HASH160, 0x14}, HASH20, {OP_EQUAL}}), OutputScriptType::SCRIPTHASH, {HASH20}},
        SolveCase{"p2pkh", Concat({{OP_DUP, OP_HASH160, 0x14}, HASH20, {OP_EQUALVERIFY, OP_CHECKSIG}}),
                  OutputScriptType::PUBKEYHASH, {HASH20}},
        SolveCase{"bare compressed key", Concat({{0x21}, KEY_A, {OP_CHECKSIG}}), OutputScriptType::PUBKEY, {KEY_A}},
        SolveCase{"bare 35-byte key with header 4", Concat({{0x21}, CompressedKey(0xa1, 0x04), {OP_CHECKSIG}}),
                  OutputScriptType::NONSTANDARD, {}},
        SolveCase{"multisig 2 of 3", Concat({{OP_2, 0x21}, KEY_A, {0x21}, KEY_B, {0x21}, KEY_C, {OP_3, OP_CHECKMULTISIG}}),
                  OutputScriptType::MULTISIG, {{0x02}, KEY_A, KEY_B, KEY_C, {0x03}}},
        SolveCase{"multisig count mismatch",
                  Concat({{OP_2, 0x21}, KEY_A, {0x21}, KEY_B, {0x21}, KEY_C, {OP_2, OP_CHECKMULTISIG}}),
                  OutputScriptType::NONSTANDARD, {}},
        SolveCase{"multisig m above n", Concat({{OP_3, 0x21}, KEY_A, {0x21}, KEY_B, {OP_2, OP_CHECKMULTISIG}}),
                  OutputScriptType::NONSTANDARD, {}},
        SolveCase{"multisig non-minimal m", Concat({{0x01, 0x02, 0x21}, KEY_A, {0x21}, KEY_B, {OP_2, OP_CHECKMULTISIG}}),
                  OutputScriptType::NONSTANDARD, {}},
        SolveCase{"multisig trailing byte", Concat({{OP_1, 0x21}, KEY_A, {OP_1, OP_NOP, OP_CHECKMULTISIG}}),
                  OutputScriptType::NONSTANDARD, {}},
        SolveCase{"modern single ML-DSA-87", Concat({{0x20}, PROGRAM32, {OP_1, OP_2, OP_CHECKMODERNSIG}}),
                  OutputScriptType::CHECKMODERNSIG, {PROGRAM32, {0x01}, {0x02}}},
        SolveCase{"modern single unknown type", Concat({{0x20}, PROGRAM32, {OP_1, OP_3, OP_CHECKMODERNSIG}}),
                  OutputScriptType::NONSTANDARD, {}},
        SolveCase{"modern single trailing byte", Concat({{0x20}, PROGRAM32, {OP_1, OP_1, OP_CHECKMODERNSIG, OP_NOP}}),
                  OutputScriptType::NONSTANDARD, {}},
        SolveCase{"modern policy 1 of 2", Policy(OP_1, {MODERN_LOW, MODERN_HIGH}, OP_2),
                  OutputScriptType::CHECKMODERNPOLICY, {{0x01}, MODERN_LOW, MODERN_HIGH, {0x02}, {0x01}, {0x01}}},
        SolveCase{"modern policy descending", Policy(OP_1, {MODERN_HIGH, MODERN_LOW}, OP_2),
                  OutputScriptType::NONSTANDARD, {}},
        SolveCase{"modern policy repeated key", Policy(OP_1, {MODERN_LOW, MODERN_LOW}, OP_2),
                  OutputScriptType::NONSTANDARD, {}},
        SolveCase{"modern policy m above n", Policy(OP_3, {MODERN_LOW, MODERN_HIGH}, OP_2),
                  OutputScriptType::NONSTANDARD, {}},
        SolveCase{"modern policy unknown kind", Policy(OP_1, {MODERN_LOW}, OP_1, OP_2, OP_1),
                  OutputScriptType::NONSTANDARD, {}}),
    [](const auto& info) {
        // googletest accepts only letters, digits and underscores here, so "multisig 2 of 3"
        // becomes multisig_2_of_3. Case names must stay distinct after this replacement. The cast
        // is needed because isalnum is undefined for negative char values.
        std::string name = info.param.name;
        for (char& ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

TEST(SolveScript, ModernPolicyHoldsAtMostTwelveKeys)
{
    std::vector<Bytes> keys;
    // Fills of 1 to 13 keep the keys strictly ascending, so only their number can cause the
    // rejection.
    for (unsigned char i = 1; i <= 13; ++i) keys.push_back(Filled(32, i));
    Solutions solutions;
    const std::vector<Bytes> twelve(keys.begin(), keys.begin() + 12);
    EXPECT_EQ(SolveScript(SolverScriptOf(Policy(OP_12, twelve, OP_12)), solutions), OutputScriptType::CHECKMODERNPOLICY);
    // Twelve keys plus m, n, v and t.
    EXPECT_EQ(solutions.size(), 12u + 4u);
    EXPECT_EQ(SolveScript(SolverScriptOf(Policy(OP_12, keys, OP_13)), solutions), OutputScriptType::NONSTANDARD);
}

TEST(SolveScript, MultisigOfTwentyOneKeysIsNonstandard)
{
    std::vector<CPubKey> keys;
    for (unsigned char i = 0; i < 21; ++i) keys.emplace_back(CompressedKey(i));
    Solutions solutions;
    // Twenty-one keys are built and one is removed, so the first check runs at the limit of 20.
    // That count lies beyond OP_16 and has to be written as a pushed number.
    keys.pop_back();
    EXPECT_EQ(SolveScript(ScriptForMultisig(1, keys, false), solutions), OutputScriptType::MULTISIG);
    keys.emplace_back(CompressedKey(0x77));
    EXPECT_EQ(SolveScript(ScriptForMultisig(1, keys, false), solutions), OutputScriptType::NONSTANDARD);
    // The accepted call above filled this vector, so being empty shows that a rejected script
    // leaves no earlier results behind.
    EXPECT_TRUE(solutions.empty());
}

TEST(SolveScript, TypeNames)
{
    // The position in this array is the enumerator's numeric value, so a new or moved type needs
    // the same change here and in the loop bound.
    const char* names[] = {"nonstandard",           "anchor",           "pubkey",           "pubkeyhash",
                           "scripthash",            "multisig",         "nulldata",         "witness_v0_scripthash",
                           "witness_v0_keyhash",    "witness_v1_taproot", "witness_unknown", "checkmodernsig",
                           "checkmodernpolicy"};
    for (int i = 0; i <= 12; ++i) EXPECT_EQ(OutputScriptTypeName(static_cast<OutputScriptType>(i)), names[i]);
}

// The keys are passed as C, A. With sorting A comes first, because the headers are equal and 0xa1
// is below 0xc3; without it the caller's order is kept.
TEST(ScriptBuilders, MultisigSortsOnlyWhenAsked)
{
    const std::vector<CPubKey> keys{CPubKey(KEY_C), CPubKey(KEY_A)};
    EXPECT_EQ(ScriptForMultisig(1, keys, true), SolverScriptOf(Concat({{OP_1, 0x21}, KEY_A, {0x21}, KEY_C, {OP_2, OP_CHECKMULTISIG}})));
    EXPECT_EQ(ScriptForMultisig(1, keys, false), SolverScriptOf(Concat({{OP_1, 0x21}, KEY_C, {0x21}, KEY_A, {OP_2, OP_CHECKMULTISIG}})));
    EXPECT_EQ(ScriptForRawPubKey(CPubKey(KEY_B)), SolverScriptOf(Concat({{0x21}, KEY_B, {OP_CHECKSIG}})));
}

TEST(ScriptBuilders, MultiAScript)
{
    const Bytes key1 = Filled(32, 0x31);
    const Bytes key2 = Filled(32, 0x32);
    // The script has 70 bytes: the first key's push at 0, OP_CHECKSIG at 33, the second push at
    // 34, OP_CHECKSIGADD at 67, the threshold at 68 and OP_NUMEQUAL at 69. The edits below depend
    // on these offsets.
    const Bytes two_of_two = Concat({{0x20}, key1, {OP_CHECKSIG, 0x20}, key2, {OP_CHECKSIGADD, OP_2, OP_NUMEQUAL}});
    const CScript script = SolverScriptOf(two_of_two);
    const auto match = MatchMultiAScript(script);
    ASSERT_TRUE(match.has_value());
    EXPECT_EQ(match->first, 2);
    ASSERT_EQ(match->second.size(), 2u);
    EXPECT_EQ(Bytes(match->second[0].begin(), match->second[0].end()), key1);
    EXPECT_EQ(Bytes(match->second[1].begin(), match->second[1].end()), key2);

    Bytes three = two_of_two;
    // Raises the threshold at offset 68 to 3 with only two keys, which can never be met.
    three[three.size() - 2] = OP_3;
    EXPECT_FALSE(MatchMultiAScript(SolverScriptOf(three)).has_value());
    Bytes plain_checksig = two_of_two;
    // Only the first key may use OP_CHECKSIG; later keys must add to the running count.
    plain_checksig[67] = OP_CHECKSIG;
    EXPECT_FALSE(MatchMultiAScript(SolverScriptOf(plain_checksig)).has_value());
}

TEST(ScriptBuilders, ScriptNumberFromOp)
{
    EXPECT_EQ(ScriptNumberFromOp(OP_5, {}, 1, 20), 5);
    // OP_0 and OP_1NEGATE give no number even when the allowed range includes their values.
    EXPECT_EQ(ScriptNumberFromOp(OP_0, {}, 0, 20), std::nullopt);
    EXPECT_EQ(ScriptNumberFromOp(OP_1NEGATE, {}, -1, 20), std::nullopt);
    const Bytes seventeen{17};
    // Opcode 1 pushes one byte of data. 17 has no opcode of its own, so the push is its shortest
    // form and is accepted up to the given maximum.
    EXPECT_EQ(ScriptNumberFromOp(static_cast<opcodetype>(1), seventeen, 1, 20), 17);
    EXPECT_EQ(ScriptNumberFromOp(static_cast<opcodetype>(1), seventeen, 1, 16), std::nullopt);
    const Bytes two{2};
    EXPECT_EQ(ScriptNumberFromOp(static_cast<opcodetype>(1), two, 1, 20), std::nullopt); // OP_2 is the minimal form
    // 11 00 also encodes 17, but the extra zero byte makes it non-minimal, so it is refused
    // although the value is in range.
    const Bytes padded{17, 0};
    EXPECT_EQ(ScriptNumberFromOp(static_cast<opcodetype>(2), padded, 1, 20), std::nullopt);
}

} // namespace
