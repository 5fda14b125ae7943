/*
 * Checks the parts that miniscript decoding and satisfaction are built from, each on its own and
 * without a whole tree. Fixed cases pin down script lengths, the splitting of a script into
 * reversed elements, the reading of numbers, and the operators on input stacks and bounds. Two
 * randomized tests add wider cover: one builds scripts whose acceptance is known beforehand and
 * puts the elements back together into bytes, the other compares a combined choice with the plain
 * operators it stands for. Seeds are fixed, so a failing round can be repeated.
 */
#include <script/miniscript.h>

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

// Everything of this file in its own namespace, so that the names stay apart in a unity build.
namespace ms_script_tests {

using miniscript::Availability;
using miniscript::MiniscriptDecomposeScript;
using miniscript::MiniscriptFragmentScriptLen;
using miniscript::MiniscriptInputStack;
using miniscript::MiniscriptOpcode;
using miniscript::MiniscriptParseScriptNumber;
using miniscript::MiniscriptScriptContext;
using miniscript::operator""_mst;

namespace {

using MsScBytes = std::vector<unsigned char>;

// Takes the bytes as they are, without adding push opcodes, so that broken and non-minimal scripts
// can be written too.
CScript MsScriptOf(const MsScBytes& b) { return CScript(std::span<const unsigned char>(b)); }

// A leaf has no children, so the child type is empty and both the size and the number of the
// children are 0.
size_t MsLeafLen(miniscript::Fragment f, uint32_t k, size_t n_keys = 0,
                 MiniscriptScriptContext ctx = MiniscriptScriptContext::P2WSH)
{
    return MiniscriptFragmentScriptLen(f, ""_mst, 0, k, 0, n_keys, ctx);
}

} // namespace

TEST(MiniscriptScriptLen, LeavesAndWrappers)
{
    // 16 has an opcode of its own, giving OP_16 and the lock opcode, 2 bytes. 17 needs a length
    // byte and a data byte before the lock opcode, 3 bytes.
    EXPECT_EQ(MsLeafLen(miniscript::FRAG_OLDER, 16), 2u);
    EXPECT_EQ(MsLeafLen(miniscript::FRAG_OLDER, 17), 3u);
    // Script numbers keep the top bit for the sign: 127 fits in one byte, while 128 is written
    // 0x80 0x00 and takes one more.
    EXPECT_EQ(MsLeafLen(miniscript::FRAG_AFTER, 127), 3u);
    EXPECT_EQ(MsLeafLen(miniscript::FRAG_AFTER, 128), 4u);
    EXPECT_EQ(MsLeafLen(miniscript::FRAG_OLDER, 2147483647), 6u);
    // OP_2, three pushes of 1 + 33 bytes, OP_3 and OP_CHECKMULTISIG: 1 + 102 + 1 + 1 = 105.
    EXPECT_EQ(MsLeafLen(miniscript::FRAG_MULTI, 2, 3), 105u);
    // Each x-only key takes 1 + 32 bytes and the signature opcode after it, so 3 * 34 = 102. The
    // threshold and OP_NUMEQUAL bring it to 104.
    EXPECT_EQ(MsLeafLen(miniscript::FRAG_MULTI_A, 2, 3, MiniscriptScriptContext::TAPSCRIPT), 104u);
    EXPECT_EQ(MsLeafLen(miniscript::FRAG_PK_K, 0, 1), 34u);
    EXPECT_EQ(MsLeafLen(miniscript::FRAG_PK_K, 0, 1, MiniscriptScriptContext::TAPSCRIPT), 33u);
    // OP_DUP, OP_HASH160, a push of 1 + 20 bytes and OP_EQUALVERIFY: 24.
    EXPECT_EQ(MsLeafLen(miniscript::FRAG_PK_H, 0, 1), 24u);
    // The size check OP_SIZE, a two-byte push of 32 and OP_EQUALVERIFY takes 4 bytes. The hash
    // opcode, the pushed hash and OP_EQUAL follow: 4 + 1 + 33 + 1 = 39, or 27 with a 20-byte hash.
    EXPECT_EQ(MsLeafLen(miniscript::FRAG_SHA256, 0), 39u);
    EXPECT_EQ(MsLeafLen(miniscript::FRAG_HASH160, 0), 27u);

    const auto ctx = MiniscriptScriptContext::P2WSH;
    // v: over c:pk_k (no x: the CHECKSIG becomes CHECKSIGVERIFY) adds nothing; over older (x) adds OP_VERIFY.
    const auto cpk = miniscript::SanitizeType(miniscript::ComputeType(
        miniscript::FRAG_CHECK, "Konudemsxk"_mst, ""_mst, ""_mst, {}, 0, 0, 1, 0, ctx));
    // 35 is the 34 bytes of the key push plus its OP_CHECKSIG.
    EXPECT_EQ(MiniscriptFragmentScriptLen(miniscript::FRAG_VERIFY, cpk, 35, 0, 1, 0, ctx), 35u);
    EXPECT_EQ(MiniscriptFragmentScriptLen(miniscript::FRAG_VERIFY, "Bzfmxhk"_mst, 2, 0, 1, 0, ctx), 3u);
    // Three children need two OP_ADD, then the threshold as OP_2 and one OP_EQUAL, so four bytes
    // on top of the 100.
    EXPECT_EQ(MiniscriptFragmentScriptLen(miniscript::FRAG_THRESH, ""_mst, 100, 2, 3, 0, ctx), 100u + 3 + 1);
    // Four opcodes surround the child: OP_SIZE, OP_0NOTEQUAL, OP_IF and OP_ENDIF.
    EXPECT_EQ(MiniscriptFragmentScriptLen(miniscript::FRAG_NONZERO, ""_mst, 10, 0, 1, 0, ctx), 14u);
    // OP_NOTIF, OP_ELSE and OP_ENDIF join the three children, hence three bytes more.
    EXPECT_EQ(MiniscriptFragmentScriptLen(miniscript::FRAG_ANDOR, ""_mst, 10, 0, 3, 0, ctx), 13u);
    EXPECT_EQ(miniscript::ScriptSizeLimit(MiniscriptScriptContext::P2WSH), 3600u);
    EXPECT_EQ(miniscript::ScriptSizeLimit(MiniscriptScriptContext::TAPSCRIPT), 2321482u);
}

TEST(MiniscriptDecompose, SplitsVerifyOpcodesAndReverses)
{
    MsScBytes hash(20, 0xab);
    MsScBytes pkh = {OP_DUP, OP_HASH160, 20};
    pkh.insert(pkh.end(), hash.begin(), hash.end());
    pkh.push_back(OP_EQUALVERIFY);
    const auto dec = MiniscriptDecomposeScript(MsScriptOf(pkh));
    ASSERT_TRUE(dec.has_value());
    // The elements come last first, so OP_EQUALVERIFY, split into OP_EQUAL and OP_VERIFY, shows up
    // as OP_VERIFY followed by OP_EQUAL. A direct push has its length, here 20, as its opcode.
    const std::vector<MiniscriptOpcode> expected = {
        {OP_VERIFY, {}}, {OP_EQUAL, {}}, {static_cast<opcodetype>(20), {hash.begin(), hash.end()}}, {OP_HASH160, {}}, {OP_DUP, {}}};
    EXPECT_EQ(*dec, expected);

    const auto csv = MiniscriptDecomposeScript(MsScriptOf({OP_1, OP_CHECKSIGVERIFY}));
    ASSERT_TRUE(csv.has_value());
    // OP_1 carries its value as a data byte although the script holds none. OP_0 and OP_1NEGATE,
    // further down, carry no data.
    const std::vector<MiniscriptOpcode> expected_csv = {{OP_VERIFY, {}}, {OP_CHECKSIG, {}}, {OP_1, {1}}};
    EXPECT_EQ(*csv, expected_csv);

    // The opcodes without a rule of their own pass as plain elements.
    const auto modern = MiniscriptDecomposeScript(MsScriptOf({0xbb, 0xbc, OP_16, OP_0, OP_1NEGATE}));
    ASSERT_TRUE(modern.has_value());
    const std::vector<MiniscriptOpcode> expected_modern = {
        {OP_1NEGATE, {}}, {OP_0, {}}, {OP_16, {16}}, {OP_CHECKMODERNPOLICY, {}}, {OP_CHECKMODERNSIG, {}}};
    EXPECT_EQ(*modern, expected_modern);

    // An empty script is accepted and gives an empty list, which is not the same as the nullopt of
    // a refusal.
    const auto empty = MiniscriptDecomposeScript(CScript{});
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
}

TEST(MiniscriptDecompose, RefusesWhatMiniscriptNeverWrites)
{
    // Ten bytes fit a direct push, so OP_PUSHDATA1 is not the shortest form.
    MsScBytes pushdata1_10 = {OP_PUSHDATA1, 10};
    pushdata1_10.insert(pushdata1_10.end(), 10, 0x11);
    // The first four leave OP_VERIFY apart from an opcode that has a joined VERIFY form. 0x01 0x05
    // and 0x01 0x81 have the shorter forms OP_5 and OP_1NEGATE. The last three are cut off: one
    // data byte of two, no length byte after OP_PUSHDATA1, and one length byte of two after
    // OP_PUSHDATA2.
    const MsScBytes refused[] = {
        {OP_1, OP_CHECKSIG, OP_VERIFY},
        {OP_CHECKMULTISIG, OP_VERIFY},
        {OP_EQUAL, OP_VERIFY},
        {OP_NUMEQUAL, OP_VERIFY, OP_1},
        {0x01, 0x05},
        {0x01, 0x81},
        pushdata1_10,
        {0x02, 0x01},
        {OP_1, OP_PUSHDATA1},
        {OP_PUSHDATA2, 0x01},
    };
    for (const auto& b : refused) {
        EXPECT_FALSE(MiniscriptDecomposeScript(MsScriptOf(b)).has_value()) << testing::PrintToString(b);
    }
    // A VERIFY-capable opcode is refused only when OP_VERIFY follows it directly.
    EXPECT_TRUE(MiniscriptDecomposeScript(MsScriptOf({OP_CHECKSIG, OP_1, OP_VERIFY})).has_value());
    EXPECT_TRUE(MiniscriptDecomposeScript(MsScriptOf({OP_VERIFY, OP_CHECKSIG})).has_value());
    // 17 is the first number without an opcode of its own, so a one-byte push is its minimal form.
    EXPECT_TRUE(MiniscriptDecomposeScript(MsScriptOf({0x01, 0x11})).has_value());
}

namespace {

/** The script bytes an element list stands for: reversed, with (base, OP_VERIFY) pairs joined again. */
MsScBytes MsRecompose(std::vector<MiniscriptOpcode> elements)
{
    // The list is taken by value, so the reversal leaves the caller's elements alone.
    std::reverse(elements.begin(), elements.end());
    MsScBytes out;
    for (size_t i = 0; i < elements.size(); ++i) {
        const auto& [op, data] = elements[i];
        // Looks one element ahead, with the bounds test first, because a joined opcode can only be
        // told from the pair.
        const bool next_verify = i + 1 < elements.size() && elements[i + 1].first == OP_VERIFY;
        if (next_verify && (op == OP_CHECKSIG || op == OP_CHECKMULTISIG || op == OP_EQUAL || op == OP_NUMEQUAL)) {
            out.push_back(op == OP_CHECKSIG ? OP_CHECKSIGVERIFY : op == OP_CHECKMULTISIG ? OP_CHECKMULTISIGVERIFY
                                            : op == OP_EQUAL ? OP_EQUALVERIFY : OP_NUMEQUALVERIFY);
            // Together with the loop's own step this passes over the OP_VERIFY that has just been
            // written as part of the joined opcode.
            ++i;
            continue;
        }
        out.push_back(static_cast<unsigned char>(op));
        // Only real pushes have data in the script. OP_1 to OP_16 lie outside this range, so the
        // value byte they carry is not written out.
        if (op >= 0x01 && op <= OP_PUSHDATA4) {
            if (op == OP_PUSHDATA1) out.push_back(static_cast<unsigned char>(data.size()));
            if (op == OP_PUSHDATA2) {
                // Lengths are little-endian: 300 is 0x012c and is written 0x2c 0x01.
                out.push_back(data.size() & 0xff);
                out.push_back((data.size() >> 8) & 0xff);
            }
            if (op == OP_PUSHDATA4) {
                for (int s = 0; s < 32; s += 8) out.push_back((data.size() >> s) & 0xff);
            }
            out.insert(out.end(), data.begin(), data.end());
        }
    }
    return out;
}

} // namespace

// Random scripts built from tokens whose fate is known by construction: each is refused for one of the listed
// reasons, or decomposes into elements that give back the very bytes.
TEST(MiniscriptDecompose, RandomScriptsRoundTripOrAreRefusedForAReason)
{
    std::mt19937 rng(2029);
    const unsigned char verify_capable[] = {OP_CHECKSIG, OP_CHECKMULTISIG, OP_EQUAL, OP_NUMEQUAL};
    for (int round = 0; round < 3000; ++round) {
        MsScBytes script;
        // Settled while the script is being built, without asking the code under test.
        bool expect_refused = false;
        unsigned char last_op = 0xff; // last non-push opcode token, 0xff when the last token was something else
        // From 0 to 11 tokens, so the empty script occurs as well.
        const int tokens = rng() % 12;
        for (int t = 0; t < tokens; ++t) {
            // Out of ten kinds, 0 to 3 give an opcode, 4 to 7 a minimal push, 8 a non-minimal one
            // and 9 a truncated one.
            const int kind = rng() % 10;
            if (kind < 4) {
                // A non-push opcode (0x4f and up, or OP_0), now and then a VERIFY-capable one or OP_VERIFY.
                unsigned char op;
                const int pick = rng() % 4;
                if (pick == 0) op = verify_capable[rng() % 4];
                else if (pick == 1) op = OP_VERIFY;
                else if (pick == 2) op = OP_0;
                else op = static_cast<unsigned char>(0x4f + rng() % (0x100 - 0x4f));
                // Tests the opcode and not the pick, since the random range from 0x4f up can also
                // hit OP_VERIFY or one of the four. A random 0xff looks like the marker for no
                // opcode, which does no harm because it is not one of the four.
                if (op == OP_VERIFY && last_op != 0xff &&
                    (last_op == OP_CHECKSIG || last_op == OP_CHECKMULTISIG || last_op == OP_EQUAL || last_op == OP_NUMEQUAL)) {
                    expect_refused = true;
                }
                script.push_back(op);
                last_op = op;
                continue;
            }
            // A push between the two opcodes parts them, so a later OP_VERIFY is no reason for
            // refusal.
            last_op = 0xff;
            if (kind < 8) {
                // A minimal push: 2 to 75 bytes directly, 76 to 300 with the prefix they need.
                const size_t len = rng() % 2 ? 2 + rng() % 74 : 76 + rng() % 225;
                // The shortest length is 2, since a single byte might have an opcode of its own
                // and so not be minimal. 75 is the last direct length and 255 the last that
                // OP_PUSHDATA1 can state.
                if (len <= 75) {
                    script.push_back(static_cast<unsigned char>(len));
                } else if (len <= 255) {
                    script.push_back(OP_PUSHDATA1);
                    script.push_back(static_cast<unsigned char>(len));
                } else {
                    script.push_back(OP_PUSHDATA2);
                    script.push_back(len & 0xff);
                    script.push_back(len >> 8);
                }
                for (size_t i = 0; i < len; ++i) script.push_back(static_cast<unsigned char>(rng()));
            } else if (kind == 8) {
                // A non-minimal push: a small number by a direct push, or a short string by OP_PUSHDATA1/2.
                const int form = rng() % 3;
                // Form 0 pushes a number from 1 to 16 that has its own opcode. The other two use a
                // length prefix for 10 and 3 bytes, which a direct push could hold.
                if (form == 0) {
                    script.push_back(0x01);
                    script.push_back(static_cast<unsigned char>(1 + rng() % 16));
                } else if (form == 1) {
                    script.push_back(OP_PUSHDATA1);
                    script.push_back(10);
                    script.insert(script.end(), 10, 0x22);
                } else {
                    script.push_back(OP_PUSHDATA2);
                    script.push_back(3);
                    script.push_back(0);
                    script.insert(script.end(), 3, 0x33);
                }
                expect_refused = true;
            } else {
                // A truncated push ends the script.
                script.push_back(static_cast<unsigned char>(2 + rng() % 70));
                // The opcode announces at least 2 bytes and gets just this one.
                script.push_back(0x44);
                expect_refused = true;
                // Nothing may follow, or the next tokens would be taken as the missing data and
                // the script might turn out valid.
                break;
            }
        }
        const auto dec = MiniscriptDecomposeScript(MsScriptOf(script));
        if (expect_refused) {
            EXPECT_FALSE(dec.has_value()) << testing::PrintToString(script);
            continue;
        }
        ASSERT_TRUE(dec.has_value()) << testing::PrintToString(script);
        EXPECT_EQ(MsRecompose(*dec), script);
        // Joined opcodes must have been split, whichever way they got into the script.
        for (const auto& [op, data] : *dec) {
            EXPECT_FALSE(op == OP_CHECKSIGVERIFY || op == OP_EQUALVERIFY || op == OP_NUMEQUALVERIFY ||
                         op == OP_CHECKMULTISIGVERIFY);
            if (op >= OP_1 && op <= OP_16) {
                // OP_1 is 0x51 and OP_16 is 0x60, so taking off 0x50 gives the number.
                EXPECT_EQ(MsScBytes(data.begin(), data.end()), MsScBytes{static_cast<unsigned char>(op - 0x50)});
            }
        }
    }
}

TEST(MiniscriptScriptNumber, ReadsMinimalNumbersOnly)
{
    // nullopt stands for an element that must not be read as a number, which keeps it apart from
    // the valid value 0.
    struct Case {
        MiniscriptOpcode element;
        std::optional<int64_t> value;
    };
    // Data is little-endian with the sign in the top bit: 0xe8 0x03 is 0x03e8 = 1000, and four
    // 0xff bytes are minus 0x7fffffff. Refused are five bytes, negative zero (0x00 0x80), a padded
    // 5 (0x05 0x00), and a 5 pushed directly instead of by OP_5. OP_1NEGATE is refused too,
    // although the interpreter treats it as a number.
    const Case cases[] = {
        {{OP_0, {}}, 0},
        {{OP_16, {16}}, 16},
        {{OP_1, {1}}, 1},
        {{static_cast<opcodetype>(2), {0xe8, 0x03}}, 1000},
        {{static_cast<opcodetype>(4), {0xff, 0xff, 0xff, 0x7f}}, 2147483647},
        {{static_cast<opcodetype>(4), {0xff, 0xff, 0xff, 0xff}}, -2147483647},
        {{static_cast<opcodetype>(5), {1, 0, 0, 0, 0}}, std::nullopt},
        {{static_cast<opcodetype>(2), {0x00, 0x80}}, std::nullopt},
        {{static_cast<opcodetype>(2), {0x05, 0x00}}, std::nullopt},
        {{OP_1NEGATE, {}}, std::nullopt},
        {{OP_CHECKSIG, {}}, std::nullopt},
        {{static_cast<opcodetype>(1), {0x05}}, std::nullopt},
        {{OP_PUSHDATA1, {0x11, 0x22}}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MiniscriptParseScriptNumber(c.element), c.value)
            << testing::PrintToString(MsScBytes(c.element.second.begin(), c.element.second.end()));
    }
}

namespace {

// The size of an element includes one length byte, so a data length of each - 1 gives a total of
// elements * each: 2 elements of 5 make 10. The second argument must be at least 1, or the
// subtraction wraps. Elements are filled with their index to tell them apart.
MiniscriptInputStack MsStack(size_t elements, uint64_t each, Availability a = Availability::YES, bool sig = false)
{
    MiniscriptInputStack s;
    for (size_t i = 0; i < elements; ++i) s = s + MiniscriptInputStack::FromElement(MsScBytes(each - 1, static_cast<unsigned char>(i)));
    s.SetAvailability(a);
    // Comes after SetAvailability, which clears the flags for NO. A NO stack asked for with a
    // signature therefore ends up with has_sig set.
    if (sig) s.SetWithSig();
    return s;
}

} // namespace

TEST(MiniscriptInputStack, ConstantsAndSetters)
{
    // Sizes count the length byte of an element: 1 for the empty one, 33 for 32 bytes, 2 for a
    // single byte, and 0 when there is no element at all.
    EXPECT_EQ(miniscript::STACK_EMPTY_ITEM.size, 1u);
    EXPECT_EQ(miniscript::STACK_EMPTY_ITEM.stack, std::vector<MsScBytes>{MsScBytes{}});
    EXPECT_EQ(miniscript::STACK_32_ZERO_BYTES.size, 33u);
    EXPECT_TRUE(miniscript::STACK_32_ZERO_BYTES.malleable);
    EXPECT_EQ(miniscript::STACK_ONE.stack, std::vector<MsScBytes>{MsScBytes{1}});
    EXPECT_EQ(miniscript::STACK_ONE.size, 2u);
    EXPECT_EQ(miniscript::STACK_NOTHING.size, 0u);
    EXPECT_EQ(miniscript::STACK_NOTHING.available, Availability::YES);
    EXPECT_EQ(miniscript::STACK_UNAVAILABLE.available, Availability::NO);
    EXPECT_EQ(miniscript::STACK_UNAVAILABLE.size, std::numeric_limits<uint64_t>::max());

    MiniscriptInputStack s = MiniscriptInputStack::FromElement(MsScBytes(5, 1));
    // The setters return the stack itself, so they can be chained.
    s.SetWithSig().SetMalleable().SetNonCanon();
    EXPECT_TRUE(s.has_sig && s.malleable && s.non_canon);
    MiniscriptInputStack copy = MiniscriptInputStack::CopyFrom(s);
    EXPECT_EQ(copy.stack, s.stack);
    // Moving empties the source, so the copy had to be compared with it before this point.
    MiniscriptInputStack moved = MiniscriptInputStack::MoveFrom(s);
    EXPECT_EQ(moved.stack.size(), 1u);
    EXPECT_TRUE(s.stack.empty());
    // NO drops the elements and the flags and sets the size to the maximum, the same state as
    // STACK_UNAVAILABLE.
    moved.SetAvailability(Availability::NO);
    EXPECT_TRUE(moved.stack.empty());
    EXPECT_FALSE(moved.has_sig || moved.malleable || moved.non_canon);
    EXPECT_EQ(moved.size, std::numeric_limits<uint64_t>::max());
}

TEST(MiniscriptInputStack, ConcatAndChoose)
{
    // YES of size 34, then the empty element: size 35, two elements in order.
    const MiniscriptInputStack a = MiniscriptInputStack::FromElement(MsScBytes(33, 7));
    // The 33 bytes count as 34 with their length byte, and the empty element adds 1.
    const MiniscriptInputStack ab = a + miniscript::STACK_EMPTY_ITEM;
    EXPECT_EQ(ab.available, Availability::YES);
    EXPECT_EQ(ab.size, 35u);
    EXPECT_EQ(ab.stack, (std::vector<MsScBytes>{MsScBytes(33, 7), MsScBytes{}}));

    // Anything with the unavailable stack: NO, empty, largest size, no flags, even with a signature.
    for (const bool left : {true, false}) {
        MiniscriptInputStack signed_stack = MsStack(2, 10, Availability::YES, true);
        const MiniscriptInputStack r = left ? signed_stack + miniscript::STACK_UNAVAILABLE
                                            : miniscript::STACK_UNAVAILABLE + signed_stack;
        EXPECT_EQ(r.available, Availability::NO);
        EXPECT_TRUE(r.stack.empty());
        EXPECT_EQ(r.size, std::numeric_limits<uint64_t>::max());
        EXPECT_FALSE(r.has_sig || r.malleable || r.non_canon);
    }

    // One MAYBE makes the sum MAYBE. Sizes add up as 10 + 2 * 5 = 20.
    const MiniscriptInputStack ym = MsStack(1, 10) + MsStack(2, 5, Availability::MAYBE);
    EXPECT_EQ(ym.available, Availability::MAYBE);
    EXPECT_EQ(ym.size, 20u);

    // Two unsigned YES stacks: the smaller, marked malleable.
    const MiniscriptInputStack small = MsStack(1, 3), big = MsStack(1, 9);
    // Both orders are tried, since the choice must not hang on which operand comes first.
    for (const auto& r : {big | small, small | big}) {
        EXPECT_EQ(r.size, 3u);
        EXPECT_TRUE(r.malleable);
    }
    // Signed against unsigned: the unsigned one, even when larger or only MAYBE.
    const MiniscriptInputStack sig_small = MsStack(1, 3, Availability::YES, true);
    const MiniscriptInputStack maybe_big = MsStack(1, 50, Availability::MAYBE);
    // An option without a signature is open to third parties, so picking the signed one would let
    // them swap the witness. That is why size does not count here.
    EXPECT_EQ((sig_small | maybe_big).size, 50u);
    EXPECT_EQ((maybe_big | sig_small).size, 50u);
    EXPECT_FALSE((sig_small | maybe_big).has_sig);
    // Two signed, one malleable: the other, whatever the sizes.
    MiniscriptInputStack sig_mall = MsStack(1, 2, Availability::YES, true);
    sig_mall.SetMalleable();
    const MiniscriptInputStack sig_big = MsStack(1, 80, Availability::YES, true);
    EXPECT_EQ((sig_mall | sig_big).size, 80u);
    EXPECT_EQ((sig_big | sig_mall).size, 80u);
    EXPECT_FALSE((sig_big | sig_mall).malleable);
    // Two MAYBE: the larger; equal sizes keep the first.
    const MiniscriptInputStack m1 = MsStack(1, 4, Availability::MAYBE, true);
    const MiniscriptInputStack m2 = MsStack(1, 6, Availability::MAYBE, true);
    EXPECT_EQ((m1 | m2).size, 6u);
    // Both have size 4, as 2 * 2 and 1 * 4, so the number of elements tells which operand was
    // kept.
    MiniscriptInputStack m3 = MsStack(2, 2, Availability::MAYBE, true);
    MiniscriptInputStack m4 = MsStack(1, 4, Availability::MAYBE, true);
    EXPECT_EQ((m3 | m4).stack.size(), 2u);
    EXPECT_EQ((m4 | m3).stack.size(), 1u);
    // YES against MAYBE: the YES one; NO against anything: the other.
    EXPECT_EQ((m2 | sig_big).size, 80u);
    EXPECT_EQ((miniscript::STACK_UNAVAILABLE | m1).size, 4u);
    EXPECT_EQ((m1 | miniscript::STACK_UNAVAILABLE).size, 4u);
    // non_canon is carried by Concat and ignored by Choose.
    MiniscriptInputStack nc = MsStack(1, 2, Availability::YES, true);
    nc.SetNonCanon();
    EXPECT_TRUE((nc + miniscript::STACK_ONE).non_canon);
    // Both are signed and neither is malleable, so the smaller one wins, 2 against 80, and brings
    // its flag along.
    EXPECT_TRUE((nc | sig_big).non_canon);
}

TEST(MiniscriptBounds, Unions)
{
    using miniscript::OptionalBound;
    using miniscript::StackChange;
    // The union takes the larger bound, and an invalid side, meaning no such path, simply drops
    // out. A sum needs both sides, so one invalid side makes it invalid.
    EXPECT_EQ(OptionalBound(3) | OptionalBound(), OptionalBound(3));
    EXPECT_EQ(OptionalBound() | OptionalBound(3), OptionalBound(3));
    EXPECT_EQ(OptionalBound(3) | OptionalBound(7), OptionalBound(7));
    EXPECT_FALSE((OptionalBound() | OptionalBound()).valid);
    EXPECT_EQ(OptionalBound(3) + OptionalBound(7), OptionalBound(10));
    EXPECT_FALSE((OptionalBound(3) + OptionalBound()).valid);
    // The sum is taken modulo 2^32: 0xffffffff + 2 gives 1.
    EXPECT_EQ(OptionalBound(0xffffffffU) + OptionalBound(2), OptionalBound(1));

    EXPECT_EQ(StackChange(-1, 0) | StackChange(), StackChange(-1, 0));
    // The maximum is taken for each field by itself, so the result (2, 5) mixes the first field of
    // one operand with the second of the other.
    EXPECT_EQ(StackChange(-1, 5) | StackChange(2, 1), StackChange(2, 5));
    // pk_h: DUP, HASH160, push, EQUALVERIFY.
    EXPECT_EQ(StackChange(-1, 0) + StackChange(0, 0) + StackChange(-1, 0) + StackChange(2, 2), StackChange(0, 2));
    // An invalid sum must have its fields back at 0 and not keep the 1 of the valid operand.
    const StackChange invalid = StackChange(1, 1) + StackChange();
    EXPECT_FALSE(invalid.valid);
    EXPECT_EQ(invalid.net_drop, 0);
    EXPECT_EQ(invalid.peak_extra, 0);
}

TEST(MiniscriptInputStack, UnavailableKeepsNoRoom)
{
    const MiniscriptInputStack big = MsStack(50, 10, Availability::YES, true);
    const MiniscriptInputStack r = big + miniscript::STACK_UNAVAILABLE;
    // Capacity is tested because clearing a vector empties it but keeps its memory; an unavailable
    // stack must give that memory back.
    EXPECT_EQ(r.stack.capacity(), 0u);
    MiniscriptInputStack s = MsStack(50, 10);
    s.SetAvailability(Availability::NO);
    EXPECT_EQ(s.stack.capacity(), 0u);
}

// The satisfaction tables build only the winner of each choice; it must be exactly what Choose of the two
// concatenations gives.
TEST(MiniscriptInputStack, ChooseConcatIsChooseOfTheConcatenations)
{
    std::mt19937 rng(2030);
    const auto random_stack = [&] {
        // Gives NO in a quarter of the draws, MAYBE in another quarter and YES in half.
        const Availability a = rng() % 4 == 0 ? Availability::NO : rng() % 3 == 0 ? Availability::MAYBE : Availability::YES;
        // At most 2 elements with sizes of 1 to 4, so that equal sizes and empty stacks come up
        // often, which are the close cases of a choice.
        MiniscriptInputStack s = MsStack(rng() % 3, 1 + rng() % 4, a, rng() % 2);
        // NO stacks are left without these two flags, as SetAvailability leaves them.
        if (a != Availability::NO) {
            if (rng() % 3 == 0) s.SetMalleable();
            if (rng() % 4 == 0) s.SetNonCanon();
        }
        return s;
    };
    for (int round = 0; round < 5000; ++round) {
        const MiniscriptInputStack a = random_stack(), x = random_stack(), b = random_stack(), y = random_stack();
        const MiniscriptInputStack expected = (a + x) | (b + y);
        // The first argument is handed over as a temporary copy, while the other three are passed
        // as they are. The expected value is computed beforehand from the same four stacks.
        const MiniscriptInputStack got = miniscript::ChooseConcat(MiniscriptInputStack::CopyFrom(a), x, b, y);
        // Fields are compared one at a time, so a failure names the one that differs, and the
        // round number tells which draw it was.
        ASSERT_EQ(got.available, expected.available) << round;
        ASSERT_EQ(got.has_sig, expected.has_sig) << round;
        ASSERT_EQ(got.malleable, expected.malleable) << round;
        ASSERT_EQ(got.non_canon, expected.non_canon) << round;
        ASSERT_EQ(got.size, expected.size) << round;
        ASSERT_EQ(got.stack, expected.stack) << round;
    }
}

} // namespace ms_script_tests
