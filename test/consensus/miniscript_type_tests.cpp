/*
 * Tests the miniscript type rules by feeding hand-built types through ComputeType and SanitizeType
 * and comparing the resulting property letters. Small helpers fill in the argument counts for
 * leaves, wrappers, two-child fragments, andor and thresh, and pass each raw result through
 * SanitizeType, which turns a type with no base letter into the empty type and throws
 * NonFatalCheckError on contradictory letters. The first tests pin single rules and known
 * expressions, the next ones the failure messages. The last test starts from the leaves and
 * applies the rules until no new type appears, so that a contradictory result surfaces as an
 * exception.
 */
#include <script/miniscript.h>
#include <util/check.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

// Everything of this file in its own namespace, so that the names stay apart in a unity build.
namespace ms_type_tests {

using miniscript::ComputeType;
using miniscript::Fragment;
using miniscript::MiniscriptScriptContext;
using miniscript::SanitizeType;
using miniscript::Type;
using miniscript::TypeLetters;
using miniscript::operator""_mst;

namespace {

// Default context of the type helpers below: a call that leaves the context out is judged by the
// P2WSH rules.
constexpr MiniscriptScriptContext MsTypeWsh = MiniscriptScriptContext::P2WSH;
constexpr MiniscriptScriptContext MsTypeTap = MiniscriptScriptContext::TAPSCRIPT;

/** The checked type of a leaf. */
Type MsTypeLeaf(Fragment f, uint32_t k = 0, MiniscriptScriptContext ctx = MsTypeWsh, size_t n_keys = 0)
{
    // ComputeType checks the data size against the fragment, so it is derived here: 32 for the two
    // SHA256-based hashes, 20 for the two that end in RIPEMD160, 0 for the rest.
    size_t data = 0;
    if (f == miniscript::FRAG_SHA256 || f == miniscript::FRAG_HASH256) data = 32;
    if (f == miniscript::FRAG_RIPEMD160 || f == miniscript::FRAG_HASH160) data = 20;
    // A single-key leaf overrides the caller's n_keys, because ComputeType insists on exactly one;
    // multi and multi_a need the count passed in.
    if (f == miniscript::FRAG_PK_K || f == miniscript::FRAG_PK_H) n_keys = 1;
    return SanitizeType(ComputeType(f, ""_mst, ""_mst, ""_mst, {}, k, data, 0, n_keys, ctx));
}

Type MsTypeWrap(Fragment f, Type x, MiniscriptScriptContext ctx = MsTypeWsh)
{
    // The numbers after the empty child list are k, data size, child count and key count. A
    // wrapper has one child and no k, data or keys, and any other value would fail the argument
    // checks instead of testing a type rule.
    return SanitizeType(ComputeType(f, x, ""_mst, ""_mst, {}, 0, 0, 1, 0, ctx));
}

Type MsTypeTwo(Fragment f, Type x, Type y, MiniscriptScriptContext ctx = MsTypeWsh)
{
    return SanitizeType(ComputeType(f, x, y, ""_mst, {}, 0, 0, 2, 0, ctx));
}

Type MsTypeAndor(Type x, Type y, Type z, MiniscriptScriptContext ctx = MsTypeWsh)
{
    return SanitizeType(ComputeType(miniscript::FRAG_ANDOR, x, y, z, {}, 0, 0, 3, 0, ctx));
}

Type MsTypeThresh(uint32_t k, const std::vector<Type>& subs, MiniscriptScriptContext ctx = MsTypeWsh)
{
    // The first three children are handed over twice, as x, y, z and inside subs, with the empty
    // type filling the places a shorter list leaves. The child count comes from subs, so the
    // fillers are not counted: two children give n_subs 2.
    const Type x = subs.size() > 0 ? subs[0] : ""_mst;
    const Type y = subs.size() > 1 ? subs[1] : ""_mst;
    const Type z = subs.size() > 2 ? subs[2] : ""_mst;
    return SanitizeType(ComputeType(miniscript::FRAG_THRESH, x, y, z, subs, k, 0, subs.size(), 0, ctx));
}

/** The message of the NonFatalCheckError that f throws, or "" when it throws none. */
template <typename F>
std::string MsTypeCheckMessage(F f)
{
    // Only NonFatalCheckError is turned into text; any other exception goes on to the test. The
    // callers search the text for a condition, so an f that throws nothing yields "" and fails
    // their search.
    try {
        f();
    } catch (const NonFatalCheckError& e) {
        return e.what();
    }
    return "";
}

// These two are computed during static initialization, before any test runs, so an exception
// thrown here would end the program instead of failing one test. The check wrapper turns the key
// expression into a B type, which is why they can stand as operands throughout the tests.
const Type MS_PK = MsTypeWrap(miniscript::FRAG_CHECK, MsTypeLeaf(miniscript::FRAG_PK_K));
const Type MS_PKH = MsTypeWrap(miniscript::FRAG_CHECK, MsTypeLeaf(miniscript::FRAG_PK_H));

} // namespace

TEST(MiniscriptType, LiteralAndOperators)
{
    EXPECT_EQ(""_mst.Bits(), 0u);
    EXPECT_EQ("B"_mst.Bits(), 1u);
    // The letter k holds the highest bit, 18, so a type fits in 19 bits; the table in the closure
    // test is sized by this.
    EXPECT_EQ("k"_mst.Bits(), 1u << 18);
    // Letters come out in bit order, not in the order written. This is what makes comparing
    // TypeLetters strings equivalent to comparing types.
    EXPECT_EQ(TypeLetters("kBdu"_mst), "Bduk");
    // Read a << b as "a has every property of b": Bdu covers Bu, but Bu lacks d. The empty type is
    // covered by anything, itself included.
    EXPECT_TRUE("Bdu"_mst << "Bu"_mst);
    EXPECT_FALSE("Bu"_mst << "Bdu"_mst);
    EXPECT_TRUE(""_mst << ""_mst);
    EXPECT_EQ("Bd"_mst | "u"_mst, "Bdu"_mst);
    EXPECT_EQ("Bdu"_mst & "dzu"_mst, "du"_mst);
    EXPECT_EQ("Bd"_mst.When(true), "Bd"_mst);
    EXPECT_EQ("Bd"_mst.When(false), ""_mst);
}

TEST(MiniscriptType, LockKindsAndContexts)
{
    // Bit 22 (0x400000) of a relative lock selects time units, so this value gives g, while a
    // plain 10 counts blocks and gives h.
    const Type older_time = MsTypeLeaf(miniscript::FRAG_OLDER, 0x400000 + 10);
    EXPECT_TRUE(older_time << "g"_mst);
    EXPECT_FALSE(older_time << "h"_mst);
    EXPECT_TRUE(MsTypeLeaf(miniscript::FRAG_OLDER, 10) << "h"_mst);
    EXPECT_FALSE(MsTypeLeaf(miniscript::FRAG_OLDER, 10) << "g"_mst);
    // Absolute locks split at 500000000: one below is still a block height (j), the value itself
    // is already a timestamp (i). Both sides of the boundary are tested.
    EXPECT_TRUE(MsTypeLeaf(miniscript::FRAG_AFTER, 499999999) << "j"_mst);
    EXPECT_FALSE(MsTypeLeaf(miniscript::FRAG_AFTER, 499999999) << "i"_mst);
    EXPECT_TRUE(MsTypeLeaf(miniscript::FRAG_AFTER, 500000000) << "i"_mst);
    EXPECT_FALSE(MsTypeLeaf(miniscript::FRAG_AFTER, 500000000) << "j"_mst);

    // d: over v:pk_k: the raw rule gives u only in tapscript (the result has no base type, so it is no valid
    // expression either way).
    const Type v_pk_k = SanitizeType(ComputeType(miniscript::FRAG_VERIFY, MsTypeLeaf(miniscript::FRAG_PK_K), ""_mst,
                                                 ""_mst, {}, 0, 0, 1, 0, MsTypeWsh));
    // ComputeType is called bare here: SanitizeType would reduce a result without a base letter to
    // the empty type, and the u under test would be gone.
    EXPECT_TRUE(ComputeType(miniscript::FRAG_DUPIF, v_pk_k, ""_mst, ""_mst, {}, 0, 0, 1, 0, MsTypeTap) << "u"_mst);
    EXPECT_FALSE(ComputeType(miniscript::FRAG_DUPIF, v_pk_k, ""_mst, ""_mst, {}, 0, 0, 1, 0, MsTypeWsh) << "u"_mst);
    // The same on a valid d: (over v:older, which is V and z).
    const Type v_older = MsTypeWrap(miniscript::FRAG_VERIFY, MsTypeLeaf(miniscript::FRAG_OLDER, 10));
    // Tapscript makes a minimal IF argument a consensus rule, so the value that d: leaves on the
    // stack is exactly 1 and u holds. P2WSH has no such consensus rule, so u is missing there.
    EXPECT_TRUE(MsTypeWrap(miniscript::FRAG_DUPIF, v_older, MsTypeTap) << "Bu"_mst);
    EXPECT_TRUE(MsTypeWrap(miniscript::FRAG_DUPIF, v_older, MsTypeWsh) << "B"_mst);
    EXPECT_FALSE(MsTypeWrap(miniscript::FRAG_DUPIF, v_older, MsTypeWsh) << "u"_mst);
}

TEST(MiniscriptType, TimelockMixingPerCombinator)
{
    const Type v_after_height = MsTypeWrap(miniscript::FRAG_VERIFY, MsTypeLeaf(miniscript::FRAG_AFTER, 10));
    const Type after_time = MsTypeLeaf(miniscript::FRAG_AFTER, 500000000);
    const Type after_height = MsTypeLeaf(miniscript::FRAG_AFTER, 10);
    const Type older_height = MsTypeLeaf(miniscript::FRAG_OLDER, 10);

    // and_v needs both children, and one nLockTime cannot be a height and a time at once, so k is
    // lost. The B check that follows shows that the type is still valid, and that k is not missing
    // merely because the result is empty.
    EXPECT_FALSE(MsTypeTwo(miniscript::FRAG_AND_V, v_after_height, after_time) << "k"_mst);
    EXPECT_TRUE(MsTypeTwo(miniscript::FRAG_AND_V, v_after_height, after_time) << "B"_mst);
    // An absolute and a relative height do not clash, since they are read from different fields,
    // nLockTime and nSequence.
    EXPECT_TRUE(MsTypeTwo(miniscript::FRAG_AND_V, v_after_height, older_height) << "Bk"_mst);
    // Either branch alone is taken, so or_i never mixes.
    EXPECT_TRUE(MsTypeTwo(miniscript::FRAG_OR_I, after_height, after_time) << "Bk"_mst);
    // andor compares only its first two children (the raw rule: an after is no valid first child).
    const Type pk_k = MsTypeLeaf(miniscript::FRAG_PK_K);
    EXPECT_TRUE(ComputeType(miniscript::FRAG_ANDOR, after_height, pk_k, after_time, {}, 0, 0, 3, 0, MsTypeWsh) << "k"_mst);
    // With the time lock moved from the third child to the second, both locks are needed on the
    // same path, and k goes.
    EXPECT_FALSE(ComputeType(miniscript::FRAG_ANDOR, after_height, after_time, pk_k, {}, 0, 0, 3, 0, MsTypeWsh) << "k"_mst);
    // The same with a valid andor: a dissatisfiable first child holding the height lock.
    const Type first_h = MsTypeTwo(miniscript::FRAG_AND_V, v_after_height, MS_PK);
    // The height lock sits in the second child and the time lock in the third. A spend uses either
    // the first two children or the third, so the two locks never meet.
    EXPECT_TRUE(MsTypeAndor(MS_PK, first_h, after_time) << "Bk"_mst);

    // thresh children must be B d u first and W d u after: n:d:v:after is B d u, s: of it W d u.
    const auto ndv = [](Type lock) {
        // In P2WSH d: gives no u, which thresh demands of its children; n: supplies it by
        // normalizing the result to 0 or 1.
        return MsTypeWrap(miniscript::FRAG_ZERONOTEQUAL,
                          MsTypeWrap(miniscript::FRAG_DUPIF, MsTypeWrap(miniscript::FRAG_VERIFY, lock)));
    };
    const Type first = ndv(after_height);
    const Type second = MsTypeWrap(miniscript::FRAG_SWAP, ndv(after_time));
    const Type third = MsTypeWrap(miniscript::FRAG_SWAP, MS_PK);
    // The operands are asserted first because the checks below mean little without them: an
    // invalid child would make thresh empty, and an empty type lacks k for the wrong reason.
    ASSERT_TRUE(first << "Bduj"_mst) << TypeLetters(first);
    ASSERT_TRUE(second << "Wdui"_mst) << TypeLetters(second);
    // With k = 1 one satisfied child is enough, so the height lock and the time lock need not hold
    // together. With k = 2 they may both be required, and k is dropped while B stays.
    EXPECT_TRUE(MsTypeThresh(1, {first, second, third}) << "Bk"_mst);
    EXPECT_FALSE(MsTypeThresh(2, {first, second, third}) << "k"_mst);
    EXPECT_TRUE(MsTypeThresh(2, {first, second, third}) << "B"_mst);

    // A second child without W makes the whole thresh invalid, whatever the others are.
    EXPECT_EQ(MsTypeThresh(1, {first, MS_PK, third}), ""_mst);
    // The W rule reaches the third place too, and the next check covers the first place, where a W
    // child is refused because a B is needed.
    EXPECT_EQ(MsTypeThresh(1, {first, third, MS_PK}), ""_mst);
    EXPECT_EQ(MsTypeThresh(1, {third, third}), ""_mst);
}

TEST(MiniscriptType, KnownExpressionsGetTheirLetters)
{
    // The text is only a label for failure output and is never parsed; the type beside it is built
    // by the helper calls and has to match it by hand.
    struct Case {
        const char* text;
        Type type;
        Type expected;
    };
    const Type sw_pk = MsTypeWrap(miniscript::FRAG_SWAP, MS_PK);
    const Type older10 = MsTypeLeaf(miniscript::FRAG_OLDER, 10);
    const Type v_pk = MsTypeWrap(miniscript::FRAG_VERIFY, MS_PK);
    const Type sha = MsTypeLeaf(miniscript::FRAG_SHA256);
    // The expected letters are complete, so a surplus letter fails as well as a missing one. For
    // example, or_d(pk(A),older(10)) has no s, since the older branch needs no signature, and
    // takes h from that branch's block-based lock. multi has n where multi_a has not.
    const Case cases[] = {
        {"pk(A)", MS_PK, "Bonduemsk"_mst},
        {"pkh(A)", MS_PKH, "Bnduemsk"_mst},
        {"v:pk(A)", v_pk, "Vonfsmxk"_mst},
        {"s:pk(A)", sw_pk, "Wduemsk"_mst},
        {"older(10)", older10, "Bzfmxhk"_mst},
        {"sha256(H)", sha, "Bonudmk"_mst},
        {"and_v(v:pk(A),pk(B))", MsTypeTwo(miniscript::FRAG_AND_V, v_pk, MS_PK), "Bnufsmk"_mst},
        {"or_b(pk(A),s:pk(B))", MsTypeTwo(miniscript::FRAG_OR_B, MS_PK, sw_pk), "Bduesmxk"_mst},
        {"or_d(pk(A),older(10))", MsTypeTwo(miniscript::FRAG_OR_D, MS_PK, older10), "Bofmxhk"_mst},
        {"and_b(pk(A),s:pk(B))", MsTypeTwo(miniscript::FRAG_AND_B, MS_PK, sw_pk), "Bnduemsxk"_mst},
        {"or_i(pk(A),pk(B))", MsTypeTwo(miniscript::FRAG_OR_I, MS_PK, MS_PK), "Bdusmxk"_mst},
        {"multi(1,A,B)", MsTypeLeaf(miniscript::FRAG_MULTI, 1, MsTypeWsh, 2), "Bnduemsk"_mst},
        {"multi_a(1,A,B)", MsTypeLeaf(miniscript::FRAG_MULTI_A, 1, MsTypeTap, 2), "Bduemsk"_mst},
        {"0", MsTypeLeaf(miniscript::FRAG_FALSE), "Bzudemsxk"_mst},
        {"1", MsTypeLeaf(miniscript::FRAG_TRUE), "Bzufmxk"_mst},
        {"thresh(2,pk(A),s:pk(B),s:pk(C))", MsTypeThresh(2, {MS_PK, sw_pk, sw_pk}), "Bduemsk"_mst},
        {"andor(pk(A),pk(B),older(10))", MsTypeAndor(MS_PK, MS_PK, older10), "Bfmxhk"_mst},
        {"j:pk(A)", MsTypeWrap(miniscript::FRAG_NONZERO, MS_PK), "Bondumsxk"_mst},
        {"n:pk(A)", MsTypeWrap(miniscript::FRAG_ZERONOTEQUAL, MS_PK), "Bonduemsxk"_mst},
        {"a:pk(A)", MsTypeWrap(miniscript::FRAG_ALT, MS_PK), "Wduemsxk"_mst},
        {"d:v:older(10)", MsTypeWrap(miniscript::FRAG_DUPIF, MsTypeWrap(miniscript::FRAG_VERIFY, older10)),
         "Bondemxhk"_mst},
        {"or_c(pk(A),v:older(10))", MsTypeTwo(miniscript::FRAG_OR_C, MS_PK, MsTypeWrap(miniscript::FRAG_VERIFY, older10)),
         "Vofmxhk"_mst},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TypeLetters(c.type), TypeLetters(c.expected)) << c.text;
    }
}

TEST(MiniscriptType, SanitizeRefusesInconsistentLetters)
{
    // All fifteen letters that are not base types, z and o together among them, still give the
    // empty type and no exception: a missing base type settles the matter before the letters are
    // checked against each other.
    EXPECT_EQ(SanitizeType("zonduefsmxghijk"_mst), ""_mst);
    EXPECT_EQ(SanitizeType(""_mst), ""_mst);
    const std::string both = MsTypeCheckMessage([] { SanitizeType("KBsu"_mst); });
    EXPECT_NE(both.find("num_types == 1"), std::string::npos) << both;
    EXPECT_NE(both.find("SanitizeType"), std::string::npos) << both;
    // The m is there on purpose: z without m breaks a rule of its own, tested next, and here only
    // the clash of z with o should be reported.
    const std::string zo = MsTypeCheckMessage([] { SanitizeType("Bzom"_mst); });
    EXPECT_NE(zo.find("!(e << \"z\"_mst) || !(e << \"o\"_mst)"), std::string::npos) << zo;
    const std::string zm = MsTypeCheckMessage([] { SanitizeType("Bz"_mst); });
    EXPECT_NE(zm.find("!(e << \"z\"_mst) || (e << \"m\"_mst)"), std::string::npos) << zm;
    EXPECT_EQ(SanitizeType("Bzm"_mst), "Bzm"_mst);
}

TEST(MiniscriptType, ComputeTypeChecksItsArguments)
{
    // The fields after f are passed to ComputeType as they stand, and text is the source text of
    // the condition expected to fail.
    struct Case {
        Fragment f;
        uint32_t k;
        size_t data, subs, keys;
        MiniscriptScriptContext ctx;
        const char* text;
    };
    // Most rows break one condition, several of them just past a limit: 21 keys for multi, 1000
    // for multi_a, k = 3 with two keys or two children. The last three break more than one, to pin
    // which is reported first.
    const Case cases[] = {
        {miniscript::FRAG_MULTI, 1, 0, 0, 2, MsTypeTap, "!IsTapscript(ms_ctx)"},
        {miniscript::FRAG_MULTI_A, 1, 0, 0, 1000, MsTypeTap, "n_keys >= 1 && n_keys <= MAX_PUBKEYS_PER_MULTI_A"},
        {miniscript::FRAG_MULTI_A, 1, 0, 0, 2, MsTypeWsh, "IsTapscript(ms_ctx)"},
        {miniscript::FRAG_MULTI, 1, 0, 0, 21, MsTypeWsh, "n_keys >= 1 && n_keys <= MAX_PUBKEYS_PER_MULTISIG"},
        {miniscript::FRAG_MULTI, 3, 0, 0, 2, MsTypeWsh, "k >= 1 && k <= n_keys"},
        {miniscript::FRAG_SHA256, 0, 20, 0, 0, MsTypeWsh, "data_size == 32"},
        {miniscript::FRAG_HASH160, 0, 32, 0, 0, MsTypeWsh, "data_size == 20"},
        {miniscript::FRAG_PK_K, 0, 1, 0, 1, MsTypeWsh, "data_size == 0"},
        {miniscript::FRAG_OLDER, 0, 0, 0, 0, MsTypeWsh, "k >= 1 && k < 0x80000000UL"},
        {miniscript::FRAG_AFTER, 0x80000000U, 0, 0, 0, MsTypeWsh, "k >= 1 && k < 0x80000000UL"},
        {miniscript::FRAG_THRESH, 3, 0, 2, 0, MsTypeWsh, "k >= 1 && k <= n_subs"},
        {miniscript::FRAG_TRUE, 1, 0, 0, 0, MsTypeWsh, "k == 0"},
        {miniscript::FRAG_AND_V, 0, 0, 1, 0, MsTypeWsh, "n_subs == 2"},
        {miniscript::FRAG_ANDOR, 0, 0, 2, 0, MsTypeWsh, "n_subs == 3"},
        {miniscript::FRAG_CHECK, 0, 0, 2, 0, MsTypeWsh, "n_subs == 1"},
        {miniscript::FRAG_FALSE, 0, 0, 1, 0, MsTypeWsh, "n_subs == 0"},
        {miniscript::FRAG_PK_H, 0, 0, 0, 2, MsTypeWsh, "n_keys == 1"},
        {miniscript::FRAG_OR_I, 0, 0, 2, 1, MsTypeWsh, "n_keys == 0"},
        // Data is checked before k, k before the children, the children before the keys.
        {miniscript::FRAG_SHA256, 1, 0, 1, 1, MsTypeWsh, "data_size == 32"},
        {miniscript::FRAG_PK_K, 1, 0, 1, 2, MsTypeWsh, "k == 0"},
        {miniscript::FRAG_PK_K, 0, 0, 1, 2, MsTypeWsh, "n_subs == 0"},
    };
    for (const auto& c : cases) {
        const std::string msg = MsTypeCheckMessage([&] {
            ComputeType(c.f, ""_mst, ""_mst, ""_mst, {}, c.k, c.data, c.subs, c.keys, c.ctx);
        });
        // The prefix and the newline anchor the condition at both ends. Without the prefix,
        // "IsTapscript(ms_ctx)" would also be found inside "!IsTapscript(ms_ctx)", and the wrong
        // check could pass for the right one.
        EXPECT_NE(msg.find(std::string{"Internal bug detected: "} + c.text + "\n"), std::string::npos) << c.text << ": " << msg;
        EXPECT_NE(msg.find("(ComputeType)"), std::string::npos) << msg;
        EXPECT_NE(msg.find("script/miniscript.cpp"), std::string::npos) << msg;
    }
}

// Every type the rules can reach from the leaves must be consistent: a wrongly written rule shows as a
// SanitizeType failure somewhere in the closure.
TEST(MiniscriptType, ClosureOfTheRulesIsConsistent)
{
    // The closure applies wrappers and two-child fragments only; andor and thresh take three
    // operands and are sampled afterwards.
    const Fragment wrappers[] = {miniscript::FRAG_ALT, miniscript::FRAG_SWAP, miniscript::FRAG_CHECK,
                                 miniscript::FRAG_DUPIF, miniscript::FRAG_VERIFY, miniscript::FRAG_NONZERO,
                                 miniscript::FRAG_ZERONOTEQUAL};
    const Fragment pairs[] = {miniscript::FRAG_AND_V, miniscript::FRAG_AND_B, miniscript::FRAG_OR_B,
                              miniscript::FRAG_OR_C, miniscript::FRAG_OR_D, miniscript::FRAG_OR_I};
    // The fixed seed keeps the draws repeatable with the same standard library. Both contexts
    // share the generator, so the tapscript draws continue where the P2WSH ones stopped.
    std::mt19937 rng(29);
    for (const auto ctx : {MsTypeWsh, MsTypeTap}) {
        // Types are 19-bit sets: a flat table of every possible one makes the membership test cheap.
        std::vector<bool> seen(size_t{1} << 19);
        std::vector<Type> all;
        // Invalid (empty) and known types are dropped. The vector keeps the rest in order of
        // discovery and doubles as the work list, which is why nothing may reorder it during the
        // closure.
        auto add = [&](Type t) {
            if (t == ""_mst || seen[t.Bits()]) return;
            seen[t.Bits()] = true;
            all.push_back(t);
        };
        ASSERT_NO_THROW({
            for (const Fragment f : {miniscript::FRAG_FALSE, miniscript::FRAG_TRUE, miniscript::FRAG_PK_K,
                                     miniscript::FRAG_PK_H, miniscript::FRAG_SHA256, miniscript::FRAG_HASH256,
                                     miniscript::FRAG_RIPEMD160, miniscript::FRAG_HASH160}) {
                add(MsTypeLeaf(f, 0, ctx));
            }
            for (const uint32_t k : {10U, 0x400000U + 10}) add(MsTypeLeaf(miniscript::FRAG_OLDER, k, ctx));
            for (const uint32_t k : {10U, 500000000U}) add(MsTypeLeaf(miniscript::FRAG_AFTER, k, ctx));
            if (ctx == MsTypeWsh) {
                // Each context accepts only its own multisig fragment; the other one would throw
                // in the argument checks.
                add(MsTypeLeaf(miniscript::FRAG_MULTI, 1, ctx, 2));
            } else {
                add(MsTypeLeaf(miniscript::FRAG_MULTI_A, 1, ctx, 2));
            }
        });
        // One handler for the whole closure: a failed check names the operands that reached it.
        std::string failure;
        // Types before done are fully expanded. Each pass handles the range from done to end, and
        // what it adds waits for the next pass. The loop stops when a pass adds nothing, which
        // must happen because there are finitely many 19-bit types.
        size_t done = 0;
        // Declared outside the try block so that the handler can still read the operands in use at
        // the throw.
        Type t_cur = ""_mst, u_cur = ""_mst;
        try {
            while (done < all.size()) {
                const size_t end = all.size();
                for (size_t i = done; i < end; ++i) {
                    // A copy, not a reference: add may grow the vector and move its elements while
                    // this type is still in use.
                    t_cur = all[i];
                    // Cleared so that a failure in a wrapper is not reported with the second
                    // operand of an earlier pair.
                    u_cur = ""_mst;
                    for (const Fragment f : wrappers) add(MsTypeWrap(f, t_cur, ctx));
                    // Pairs with every type seen so far, in both orders (each pair is formed once).
                    for (size_t j = 0; j <= i; ++j) {
                        u_cur = all[j];
                        for (const Fragment f : pairs) {
                            add(MsTypeTwo(f, t_cur, u_cur, ctx));
                            add(MsTypeTwo(f, u_cur, t_cur, ctx));
                        }
                    }
                }
                done = end;
            }
        } catch (const NonFatalCheckError& e) {
            failure = TypeLetters(t_cur) + " / " + TypeLetters(u_cur) + ": " + e.what();
        }
        // Fatal, because sampling from an unfinished closure would tell little; it ends the test,
        // so a failure in P2WSH leaves tapscript unvisited.
        ASSERT_EQ(failure, "");
        // Guards against rules that reject almost everything: those would throw nothing, and the
        // closure would look consistent while testing next to nothing.
        EXPECT_GT(all.size(), 50u);
        std::uniform_int_distribution<size_t> pick(0, all.size() - 1);
        Type a = ""_mst, b = ""_mst, c = ""_mst;
        try {
            for (int round = 0; round < 20000; ++round) {
                a = all[pick(rng)];
                b = all[pick(rng)];
                c = all[pick(rng)];
                // The result is dropped, as only an exception counts here, and it does not feed
                // back into the set of reached types.
                MsTypeAndor(a, b, c, ctx);
                // k is 1 to 3, within the three children, so the range check on k cannot be what
                // throws.
                MsTypeThresh(1 + rng() % 3, {a, b, c}, ctx);
            }
        } catch (const NonFatalCheckError& e) {
            failure = TypeLetters(a) + " / " + TypeLetters(b) + " / " + TypeLetters(c) + ": " + e.what();
        }
        // Not fatal, so the number of types is printed and the next context still runs.
        EXPECT_EQ(failure, "");
        std::printf("%zu types reached\n", all.size());
    }
}

} // namespace ms_type_tests
