/*
 * Checks the two output script forms, single-key and policy, from building through decoding to
 * spending. Expected scripts are written byte by byte by helpers that do not use the builders, so
 * an encoding mistake cannot hide on both sides of a comparison. Built scripts must decode to the
 * fields they came from, and near copies of a valid script must be refused. The later tests take
 * kind, program and keys out of a decoded script and verify real signatures with them, and the
 * last one compares the script id with the same hash computed in two steps.
 */
#include <consensus/mldsa44_spend.h>
#include <consensus/mldsa87_spend.h>
#include <consensus/modern_sig_kind.h>
#include <crypto/hex_base.h>
#include <crypto/ripemd160.h>
#include <crypto/sha256.h>
#include <script/modern_sig_script.h>
#include <script/script.h>

#include <consensus/modern_sig_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

/** A key id whose bytes are all b, so ordering between ids is easy to read. */
uint256 Id(uint8_t b)
{
    uint256 id;
    std::fill(id.begin(), id.end(), b);
    return id;
}

CScript FromBytes(const Bytes& b) { return CScript(std::span<const uint8_t>(b)); }
Bytes ToBytes(const CScript& s) { return Bytes(s.begin(), s.end()); }

// 0x20 is the opcode that pushes the next 32 bytes, so each key takes 33 bytes of script.
void AppendKey(Bytes& out, const uint256& id)
{
    out.push_back(0x20);
    out.insert(out.end(), id.begin(), id.end());
}

/** A single-key script written byte by byte from its layout. */
Bytes SingleBytes(const uint256& program, uint8_t version_op, uint8_t type_op)
{
    // The program push takes 33 bytes, which puts the version at index 33, the type at 34 and the
    // opcode at 35, for 36 bytes in all. The lookalike cases edit the script at these indexes.
    Bytes b;
    AppendKey(b, program);
    b.push_back(version_op);
    b.push_back(type_op);
    b.push_back(0xbb);
    return b;
}

/** A policy script written byte by byte: m, the keys as given, n, version, type, 0xbc. */
Bytes PolicyBytes(uint8_t m_op, const std::vector<uint256>& keys, uint8_t n_op, uint8_t version_op = 0x51, uint8_t type_op = 0x51)
{
    // Neither sorts the keys nor checks the counts, so that malformed policies can be written as
    // well. The default 0x51 is OP_1, for version 1 and type 1.
    Bytes b{m_op};
    for (const uint256& k : keys) AppendKey(b, k);
    b.push_back(n_op);
    b.push_back(version_op);
    b.push_back(type_op);
    b.push_back(0xbc);
    return b;
}

const Bytes SCRIPT_MSG(32, 0xa7);

} // namespace

TEST(ModernSigScript, DecodeSmallIntOp)
{
    struct Case {
        unsigned opcode;
        uint32_t bound;
        bool ok;
        uint32_t value;
    };
    // OP_1 to OP_16 are 0x51 to 0x60, so the value is the opcode minus 0x50: 0x5c gives 12. The
    // bound is the highest value accepted, so 0x5d, which is 13, fails against 12, and a bound of
    // 0 refuses even OP_1.
    const Case cases[] = {
        {0x00, 16, false, 0}, {0x4f, 16, false, 0}, {0x50, 16, false, 0}, {0x51, 16, true, 1},
        {0x60, 16, true, 16}, {0x61, 16, false, 0}, {0x5c, 12, true, 12}, {0x5d, 12, false, 0},
        {0x20, 16, false, 0}, {0xbb, 16, false, 0}, {0x51, 0, false, 0},
    };
    for (const Case& c : cases) {
        // 99 is no value that an opcode can decode to, so it cannot be mistaken for a result.
        uint32_t value = 99;
        EXPECT_EQ(DecodeSmallIntOp(static_cast<opcodetype>(c.opcode), c.bound, value), c.ok) << c.opcode;
        EXPECT_EQ(value, c.ok ? c.value : 99u) << "a refused opcode must leave the value alone: " << c.opcode;
    }
}

TEST(ModernSigScript, SingleKeyScriptLayoutAndMatch)
{
    const uint256 program = Id(0x3c);
    for (const uint32_t type : {1u, 2u}) {
        const CScript script = MakeModernSigOutputScript(program, 1, type);
        // Adding the type to 0x50 gives the opcode that pushes it: 0x51 for type 1 and 0x52 for
        // type 2.
        EXPECT_EQ(ToBytes(script), SingleBytes(program, 0x51, uint8_t(0x50 + type)));
        ASSERT_EQ(script.size(), MODERN_SIG_SINGLE_SCRIPT_SIZE);

        const auto match = MatchModernSigOutput(script);
        ASSERT_TRUE(match);
        EXPECT_EQ(match->m_program, program);
        EXPECT_EQ(match->m_version, 1u);
        EXPECT_EQ(match->m_type, type);
        EXPECT_EQ(match->m_kind, GetModernSigKind(1, int32_t(type)));
        EXPECT_NE(match->m_kind, nullptr);
        EXPECT_TRUE(IsModernSigScript(script));
        EXPECT_TRUE(IsKnownModernSigScript(script));
        EXPECT_FALSE(DecodeModernSigScript(script)) << "a single-key script is no policy";
    }

    // Other (version, type) pairs are well formed but have no kind.
    const CScript unknown = FromBytes(SingleBytes(program, 0x52, 0x51));
    const auto match = MatchModernSigOutput(unknown);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->m_version, 2u);
    EXPECT_EQ(match->m_type, 1u);
    // Matching checks the form only, so a match can come with a null kind. Code that uses m_kind
    // has to test it first or ask IsKnownModernSigScript.
    EXPECT_EQ(match->m_kind, nullptr);
    EXPECT_TRUE(IsModernSigScript(unknown));
    EXPECT_FALSE(IsKnownModernSigScript(unknown));
    // 16 is the largest number with an opcode of its own, so this is the highest pair the layout
    // can hold.
    EXPECT_EQ(ToBytes(MakeModernSigOutputScript(program, 16, 16)), SingleBytes(program, 0x60, 0x60));
    EXPECT_TRUE(MatchModernSigOutput(MakeModernSigOutputScript(program, 16, 16)));
}

TEST(ModernSigScript, SingleKeyLookalikesDoNotMatch)
{
    const uint256 program = Id(0x3c);
    const Bytes good = SingleBytes(program, 0x51, 0x51);
    // Applies a change to a copy, so each case starts from the same valid script.
    auto with = [&](auto change) {
        Bytes b = good;
        change(b);
        return b;
    };
    struct Case {
        const char* what;
        Bytes bytes;
    };
    // OP_PUSHDATA1 would push the same 32 bytes, but it makes the script 37 bytes long and gives
    // one output a second spelling. The matcher accepts only the direct push.
    Bytes pushdata1{0x4c, 0x20};
    pushdata1.insert(pushdata1.end(), program.begin(), program.end());
    pushdata1.insert(pushdata1.end(), {0x51, 0x51, 0xbb});
    // In the 31-byte case the push length and one program byte change together, so the script
    // remains a sound series of pushes and opcodes and is only too short. The edits at 33, 34 and
    // 35 keep the length of 36, so they reach the checks on the opcodes.
    const Case cases[] = {
        {"one byte appended", with([](Bytes& b) { b.push_back(0x00); })},
        {"last byte cut", with([](Bytes& b) { b.pop_back(); })},
        {"program pushed with OP_PUSHDATA1", pushdata1},
        {"31-byte program", with([](Bytes& b) { b[0] = 0x1f; b.erase(b.begin() + 1); })},
        {"version OP_0", with([](Bytes& b) { b[33] = 0x00; })},
        {"type OP_0", with([](Bytes& b) { b[34] = 0x00; })},
        {"version OP_1NEGATE", with([](Bytes& b) { b[33] = 0x4f; })},
        {"type OP_NOP", with([](Bytes& b) { b[34] = 0x61; })},
        {"policy opcode", with([](Bytes& b) { b[35] = 0xbc; })},
        {"empty", {}},
    };
    for (const Case& c : cases) {
        const CScript s = FromBytes(c.bytes);
        EXPECT_FALSE(MatchModernSigOutput(s)) << c.what;
        EXPECT_FALSE(IsModernSigScript(s)) << c.what;
        EXPECT_FALSE(IsKnownModernSigScript(s)) << c.what;
    }
}

TEST(ModernSigScriptDeath, BuildersStopOnVersionOrTypeAbove16)
{
    EXPECT_DEATH(MakeModernSigOutputScript(Id(1), 17, 1), "n >= 0 && n <= 16");
    // The top bit is set, so this value must stop the builder whether it is read as a huge number
    // or as a negative one.
    EXPECT_DEATH(MakeModernSigOutputScript(Id(1), 1, 0x80000000u), "n >= 0 && n <= 16");
    const std::vector<uint256> keys{Id(1)};
    // The policy builder reports a bad threshold or key list through its empty optional, yet a
    // type above 16 still stops the process. Callers have to check the range of version and type
    // beforehand.
    EXPECT_DEATH(MakeModernSigPolicy(1, keys, 1, 17), "n >= 0 && n <= 16");
}

TEST(ModernSigScript, PolicyBuilderSortsAndRefusesBadPolicies)
{
    const std::vector<uint256> sorted{Id(0x01), Id(0x7f), Id(0x80), Id(0xfe)};
    const auto script = MakeModernSigPolicy(3, sorted, 1, 2);
    ASSERT_TRUE(script);
    // The bytes in order: 0x53 for threshold 3, four keys, 0x54 for the count, 0x51 for version 1
    // and 0x52 for type 2.
    EXPECT_EQ(ToBytes(*script), PolicyBytes(0x53, sorted, 0x54, 0x51, 0x52));
    // Each key takes 33 bytes and the other five bytes are threshold, count, version, type and the
    // policy opcode. Four keys make 137.
    EXPECT_EQ(script->size(), 33 * sorted.size() + 5);

    // Any input order gives the same script; 0x80 sorts above 0x7f (unsigned bytes).
    std::vector<uint256> shuffled{Id(0x80), Id(0xfe), Id(0x01), Id(0x7f)};
    EXPECT_EQ(MakeModernSigPolicy(3, shuffled, 1, 2), script);
    // Keys differing only in their last byte: the first byte is the most significant.
    uint256 lo = Id(0x10), hi = Id(0x10);
    hi.begin()[31] = 0x11;
    lo.begin()[0] = 0x0f;
    const std::vector<uint256> pair{hi, lo};
    EXPECT_EQ(ToBytes(*MakeModernSigPolicy(1, pair, 1, 1)), PolicyBytes(0x51, {lo, hi}, 0x52));

    // The two equal ids are not neighbours in the input, so comparing neighbours finds them only
    // after sorting.
    const std::vector<uint256> repeated{Id(5), Id(6), Id(5)};
    // Ids 1 to 12 here and 1 to 13 in the next list, distinct and already ascending, so that the
    // number of keys is the only rule in question.
    const std::vector<uint256> twelve = [] { std::vector<uint256> v; for (int i = 0; i < 12; ++i) v.push_back(Id(uint8_t(i + 1))); return v; }();
    const std::vector<uint256> thirteen = [] { std::vector<uint256> v; for (int i = 0; i < 13; ++i) v.push_back(Id(uint8_t(i + 1))); return v; }();
    EXPECT_FALSE(MakeModernSigPolicy(1, repeated, 1, 1));
    EXPECT_FALSE(MakeModernSigPolicy(1, {}, 1, 1));
    EXPECT_FALSE(MakeModernSigPolicy(0, sorted, 1, 1));
    EXPECT_FALSE(MakeModernSigPolicy(5, sorted, 1, 1));
    EXPECT_FALSE(MakeModernSigPolicy(1, thirteen, 1, 1));
    const auto largest = MakeModernSigPolicy(12, twelve, 1, 1);
    ASSERT_TRUE(largest);
    // Twelve keys give 33 * 12 + 5 = 401 bytes, and the single key in the next check gives 38. The
    // two constants have to follow if the layout or the key limit changes.
    EXPECT_EQ(largest->size(), MODERN_SIG_POLICY_MAX_SCRIPT_SIZE);
    EXPECT_EQ(MakeModernSigPolicy(1, std::vector<uint256>{Id(9)}, 1, 1)->size(), MODERN_SIG_POLICY_MIN_SCRIPT_SIZE);

    // The per-set wrappers fix version 1 and their type.
    EXPECT_EQ(MakeMlDsa44PolicyScript(3, shuffled), MakeModernSigPolicy(3, sorted, 1, 1));
    EXPECT_EQ(MakeMlDsa87PolicyScript(3, shuffled), MakeModernSigPolicy(3, sorted, 1, 2));
    EXPECT_FALSE(MakeMlDsa44PolicyScript(1, repeated));
    EXPECT_FALSE(MakeMlDsa87PolicyScript(0, sorted));
}

// Goes through every permitted key count with the lowest and the highest threshold. The input is
// descending, so the decoded keys can match only if the builder has sorted them.
TEST(ModernSigScript, PolicyDecodeRoundTrip)
{
    for (size_t n = 1; n <= 12; ++n) {
        std::vector<uint256> keys;
        // The smallest byte is 0xf0 - 7 * 11 = 0xa3, so nothing wraps round and the ids stay
        // distinct.
        for (size_t i = 0; i < n; ++i) keys.push_back(Id(uint8_t(0xf0 - 7 * i))); // descending input
        for (const uint8_t m : {uint8_t{1}, uint8_t(n)}) {
            const CScript script = *MakeModernSigPolicy(m, keys, 1, 2);
            const auto out = DecodeModernSigScript(script);
            ASSERT_TRUE(out) << n;
            std::vector<uint256> sorted = keys;
            std::sort(sorted.begin(), sorted.end());
            EXPECT_EQ(out->m_keys, sorted);
            EXPECT_EQ(out->m_threshold, m);
            EXPECT_EQ(out->m_key_count, n);
            EXPECT_EQ(out->m_version, 1u);
            EXPECT_EQ(out->m_type, 2u);
            EXPECT_EQ(out->m_kind, GetModernSigKind(1, 2));
            // No script may match both forms, or the order in which a parser tries them would
            // decide its meaning.
            EXPECT_FALSE(MatchModernSigOutput(script));
            EXPECT_TRUE(IsKnownModernSigScript(script));
        }
    }
    // Version and type up to 16 decode, without a kind.
    const CScript odd = FromBytes(PolicyBytes(0x51, {Id(1), Id(2)}, 0x52, 0x60, 0x5f));
    const auto out = DecodeModernSigScript(odd);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->m_version, 16u);
    EXPECT_EQ(out->m_type, 15u);
    EXPECT_EQ(out->m_kind, nullptr);
    EXPECT_TRUE(IsModernSigScript(odd));
    EXPECT_FALSE(IsKnownModernSigScript(odd));
}

TEST(ModernSigScript, MalformedPoliciesDoNotDecode)
{
    const uint256 a = Id(0x11), b = Id(0x22), c = Id(0x33);
    std::vector<uint256> thirteen;
    for (int i = 0; i < 13; ++i) thirteen.push_back(Id(uint8_t(i + 1)));
    // OP_1 <a> OP_PUSHDATA1 32 <b> OP_2 OP_1 OP_1 OP_CHECKMODERNPOLICY
    Bytes pushdata_key{0x51};
    AppendKey(pushdata_key, a);
    // The two-byte push makes this script 72 bytes long, where two directly pushed keys take 71.
    pushdata_key.insert(pushdata_key.end(), {0x4c, 0x20});
    pushdata_key.insert(pushdata_key.end(), b.begin(), b.end());
    pushdata_key.insert(pushdata_key.end(), {0x52, 0x51, 0x51, 0xbc});
    // The same length as a 2-key policy, the first key written as OP_PUSHDATA1 31 <bytes>.
    Bytes pushdata_same_length{0x51, 0x4c, 0x1f};
    // Threshold, push and 31 bytes take 1 + 2 + 31 = 34, the same as a threshold and a direct key
    // push. The total is 34 + 33 + 4 = 71 = 33 * 2 + 5, so a length check alone lets it through
    // and the decoder has to look at the push opcode.
    pushdata_same_length.insert(pushdata_same_length.end(), b.begin(), b.begin() + 31);
    AppendKey(pushdata_same_length, c);
    pushdata_same_length.insert(pushdata_same_length.end(), {0x52, 0x51, 0x51, 0xbc});
    // OP_1 <a> <31 bytes of b> <c> OP_3 OP_1 OP_1 OP_CHECKMODERNPOLICY, one byte short of 33 n + 5
    Bytes short_key{0x51};
    AppendKey(short_key, a);
    // A direct push of 31 bytes is valid script in general, but a key id must be 32 bytes. All
    // keys behind it move forward by one byte.
    short_key.push_back(0x1f);
    short_key.insert(short_key.end(), b.begin(), b.begin() + 31);
    AppendKey(short_key, c);
    short_key.insert(short_key.end(), {0x53, 0x51, 0x51, 0xbc});
    struct Case {
        const char* what;
        Bytes bytes;
    };
    // The decoder takes keys as they stand and does not sort them, so descending or repeated keys
    // are refused here although the builder accepts any order. The count opcode must equal the
    // number of keys present, and the threshold must lie between 1 and that number. The truncated
    // case ends at byte 40, inside the second key.
    const Case cases[] = {
        {"keys descending", PolicyBytes(0x52, {b, a}, 0x52)},
        {"same key twice", PolicyBytes(0x52, {a, a}, 0x52)},
        {"count OP_3 over two keys", PolicyBytes(0x51, {a, b}, 0x53)},
        {"count OP_1 over two keys", PolicyBytes(0x51, {a, b}, 0x51)},
        {"threshold OP_3 over two keys", PolicyBytes(0x53, {a, b}, 0x52)},
        {"threshold OP_0", PolicyBytes(0x00, {a, b}, 0x52)},
        {"thirteen keys", PolicyBytes(0x51, thirteen, 0x5d)},
        {"threshold OP_13", PolicyBytes(0x5d, {a, b}, 0x52)},
        {"no keys", PolicyBytes(0x51, {}, 0x51)},
        {"version OP_0", PolicyBytes(0x51, {a, b}, 0x52, 0x00, 0x51)},
        {"type OP_NOP", PolicyBytes(0x51, {a, b}, 0x52, 0x51, 0x61)},
        {"single-key opcode at the end", [&] { Bytes x = PolicyBytes(0x51, {a, b}, 0x52); x.back() = 0xbb; return x; }()},
        {"byte after the opcode", [&] { Bytes x = PolicyBytes(0x51, {a, b}, 0x52); x.push_back(0xbc); return x; }()},
        {"key pushed with OP_PUSHDATA1", pushdata_key},
        {"key of 31 bytes", short_key},
        {"policy-length script with an OP_PUSHDATA1 key", pushdata_same_length},
        {"truncated", [&] { Bytes x = PolicyBytes(0x51, {a, b}, 0x52); x.resize(40); return x; }()},
    };
    for (const Case& cs : cases) {
        const CScript s = FromBytes(cs.bytes);
        EXPECT_FALSE(DecodeModernSigScript(s)) << cs.what;
        EXPECT_FALSE(IsModernSigScript(s)) << cs.what;
    }
}

TEST(ModernSigScript, EveryOneByteChangeDecodesToWhatItSays)
{
    // Flip each byte of a valid policy and of a valid single-key script: a mutant that still decodes
    // must be exactly the script its decoded fields rebuild, so the decoders accept one form only.
    const std::vector<uint256> keys{Id(0x10), Id(0x20), Id(0x30)};
    const Bytes policy = ToBytes(*MakeModernSigPolicy(2, keys, 1, 1));
    const Bytes single = ToBytes(MakeModernSigOutputScript(Id(0x44), 1, 2));
    for (const Bytes& base : {policy, single}) {
        for (size_t i = 0; i < base.size(); ++i) {
            // The additions wrap modulo 256: 0x01 and 0xff step to the neighbouring values, and
            // 0x80 flips the top bit.
            for (const uint8_t delta : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xff}}) {
                Bytes mutant = base;
                mutant[i] = uint8_t(mutant[i] + delta);
                const CScript s = FromBytes(mutant);
                const auto info = ParseModernSigOutput(s);
                // A refused mutant is a correct outcome. For example, adding 0x80 to the first
                // byte of the first policy key turns 0x10 into 0x90, which is above the next key's
                // 0x20 and breaks the order. Changing a program byte of the single-key script only
                // gives another valid program.
                if (!info) continue;
                // Alternative 0 is the single-key output and alternative 1 is the policy.
                if (info->index() == 0) {
                    const auto& o = std::get<0>(*info);
                    EXPECT_EQ(MakeModernSigOutputScript(o.m_program, o.m_version, o.m_type), s) << EncodeHex(mutant);
                } else {
                    const auto& o = std::get<1>(*info);
                    // The builder sorts its keys, so a decoder that let unsorted keys through
                    // would be caught here by a rebuilt script that differs from the mutant.
                    EXPECT_EQ(MakeModernSigPolicy(o.m_threshold, o.m_keys, o.m_version, o.m_type), s) << EncodeHex(mutant);
                }
            }
        }
    }
}

TEST(ModernSigScript, ParseTriesSingleKeyThenPolicy)
{
    const CScript single = MakeModernSigOutputScript(Id(7), 1, 1);
    // A policy with one key uses the same id as the single-key script, so the form alone has to
    // tell them apart.
    const CScript policy = *MakeModernSigPolicy(1, std::vector<uint256>{Id(7)}, 1, 2);
    const auto s = ParseModernSigOutput(single);
    const auto p = ParseModernSigOutput(policy);
    // Stops the test before the optionals are dereferenced below.
    ASSERT_TRUE(s && p);
    EXPECT_EQ(s->index(), 0u);
    EXPECT_EQ(p->index(), 1u);
    EXPECT_EQ(GetModernSigOutputKind(*s), GetModernSigKind(1, 1));
    EXPECT_EQ(GetModernSigOutputKind(*p), GetModernSigKind(1, 2));
    EXPECT_EQ(ParseModernSigScript(policy)->index(), 1u);

    // Scripts of neither form, among them other 36-byte and witness-program outputs.
    Bytes p2wsh{0x00, 0x20};
    p2wsh.resize(34, 0xab);
    Bytes p2wsh_36 = p2wsh;
    // Now 36 bytes long and ending in 0xbb like a single-key script, but beginning with 0x00 where
    // the push of the program should be.
    p2wsh_36.insert(p2wsh_36.end(), {0x51, 0xbb});
    // 401 bytes is the length of the largest policy, so the last entry has to be refused for its
    // content.
    for (const Bytes& other : {Bytes{}, Bytes{0x6a}, p2wsh, p2wsh_36, Bytes(401, 0x51)}) {
        EXPECT_FALSE(ParseModernSigOutput(FromBytes(other))) << EncodeHex(other);
        EXPECT_FALSE(IsModernSigScript(FromBytes(other)));
    }
}

TEST(ModernSigScript, DecodedOutputsDriveTheKindChecks)
{
    // What the interpreter does with a decoded output: the kind, program and keys it yields verify
    // real spends, and only the kind it names.
    for (const int32_t type : {1, 2}) {
        const ModernSigKind* kind = GetModernSigKind(1, type);
        const Signer s0(kind, 40), s1(kind, 41), s2(kind, 42);

        const auto single = MatchModernSigOutput(MakeModernSigOutputScript(s0.id, 1, uint32_t(type)));
        ASSERT_TRUE(single && single->m_kind == kind);
        EXPECT_TRUE(single->m_kind->VerifySingleSpend(single->m_program, {s0.pk, s0.Sign(SCRIPT_MSG)}, SCRIPT_MSG));
        // The key and signature of s1 belong together, but the program is the id of s0.
        EXPECT_FALSE(single->m_kind->VerifySingleSpend(single->m_program, {s1.pk, s1.Sign(SCRIPT_MSG)}, SCRIPT_MSG));

        const std::vector<uint256> given{s0.id, s1.id, s2.id};
        // The ids are given in seed order. The builder puts them in id order, so a signer's place
        // in this list is not its place in the script.
        const auto script = type == 1 ? MakeMlDsa44PolicyScript(2, given) : MakeMlDsa87PolicyScript(2, given);
        ASSERT_TRUE(script);
        const auto policy = DecodeModernSigScript(*script);
        ASSERT_TRUE(policy && policy->m_kind == kind);
        // Witness elements follow the script's (sorted) key order.
        MlDsaWitnessStack witness(policy->m_keys.size());
        // Only two of the three sign. The vector starts with empty elements, so the slot of s1
        // stays empty as a policy spend requires.
        for (const Signer* s : {&s0, &s2}) {
            // Looks up the signer's slot by id in the decoded keys. An id that is not there gives
            // a position equal to the size, which the next check stops before it is used as an
            // index.
            const size_t pos = size_t(std::find(policy->m_keys.begin(), policy->m_keys.end(), s->id) - policy->m_keys.begin());
            ASSERT_LT(pos, witness.size());
            witness[pos] = s->Element(SCRIPT_MSG);
        }
        EXPECT_TRUE(kind->VerifyPolicySpend(policy->m_threshold, policy->m_keys, witness, SCRIPT_MSG));
        // Whichever two slots are filled, reversing three of them puts at least one signature
        // under another key. With slots 0 and 1 filled, the element from slot 0 ends up in slot 2.
        std::reverse(witness.begin(), witness.end());
        EXPECT_FALSE(kind->VerifyPolicySpend(policy->m_threshold, policy->m_keys, witness, SCRIPT_MSG));
    }
}

TEST(ScriptId, IsRipemd160OfSha256OfTheScriptBytes)
{
    // RIPEMD-160(SHA-256("")), the well-known empty-input value.
    EXPECT_EQ(EncodeHex(std::span<const uint8_t>(ScriptId(CScript()).data(), 20)), "b472a266d0bd89c13706a4132ccfb16f7c3b9fcb");

    const CScript script = MakeModernSigOutputScript(Id(0x5a), 1, 2);
    uint8_t sha[CSHA256::OUTPUT_SIZE];
    // The second hash takes the 32 raw bytes of this digest, not its hex text.
    CSHA256().Write(script.data(), script.size()).Finalize(sha);
    uint8_t expect[CRIPEMD160::OUTPUT_SIZE];
    CRIPEMD160().Write(sha, sizeof(sha)).Finalize(expect);
    const ScriptId id(script);
    EXPECT_TRUE(std::equal(expect, expect + 20, id.data()));
    // The two scripts differ in the type opcode alone, and that must be enough to change the id.
    EXPECT_NE(ScriptId(MakeModernSigOutputScript(Id(0x5a), 1, 1)), id);
}
