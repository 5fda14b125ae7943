/*
 * Pins the byte-level behaviour of scripts: how opcodes and pushes are parsed, how numbers and
 * builders turn into bytes, which output patterns are recognised, and how signature operations and
 * data bytes are counted. Most tests are tables that turn raw bytes into a CScript, so malformed
 * scripts can be fed in as easily as well-formed ones. Truncated pushes recur throughout, because
 * each walker has its own rule for them: parsing fails, signature counting stops, and data
 * counting still charges the bytes. The expected values are exact and sit on both sides of each
 * limit.
 */
#include <script/script.h>
#include <script/script_error.h>
#include <script/script_flags.h>

#include "script_of.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {
using Bytes = std::vector<unsigned char>;

Bytes BytesOf(const CScript& s) { return Bytes(s.begin(), s.end()); }
} // namespace

TEST(ScriptOpNames, TableCoversNamedAndUnknownCodes)
{
    EXPECT_EQ(GetOpName(OP_0), "0");
    EXPECT_EQ(GetOpName(OP_1NEGATE), "-1");
    EXPECT_EQ(GetOpName(OP_1), "1");
    EXPECT_EQ(GetOpName(OP_16), "16");
    EXPECT_EQ(GetOpName(OP_NOP), "OP_NOP");
    EXPECT_EQ(GetOpName(OP_CHECKSEQUENCEVERIFY), "OP_CHECKSEQUENCEVERIFY");
    EXPECT_EQ(GetOpName(OP_NOP10), "OP_NOP10");
    EXPECT_EQ(GetOpName(OP_CHECKSIGADD), "OP_CHECKSIGADD");
    EXPECT_EQ(GetOpName(OP_CHECKMODERNSIG), "OP_CHECKMODERNSIG");
    EXPECT_EQ(GetOpName(OP_CHECKMODERNPOLICY), "OP_CHECKMODERNPOLICY");
    EXPECT_EQ(GetOpName(OP_INVALIDOPCODE), "OP_INVALIDOPCODE");
    // 0x01 is a direct push length and has no name of its own.
    EXPECT_EQ(GetOpName(static_cast<opcodetype>(0x01)), "OP_UNKNOWN");
    EXPECT_EQ(GetOpName(static_cast<opcodetype>(0xbd)), "OP_UNKNOWN");
    // Every code's name is distinct apart from the unknown ones: 115 names.
    std::vector<std::string> names;
    // The counter is wider than a byte on purpose: an unsigned char could never exceed 0xff, and
    // the loop would not end.
    for (unsigned op = 0; op <= 0xff; ++op) {
        std::string n = GetOpName(static_cast<opcodetype>(op));
        if (n != "OP_UNKNOWN") names.push_back(n);
    }
    EXPECT_EQ(names.size(), 115u);
}

TEST(ScriptReadOp, TruncatedPushesFailAndWholeOnesParse)
{
    struct Case {
        Bytes script;
        bool ok;
        unsigned opcode;
        size_t data_size;
    };
    // Length bytes are little-endian: 0x4d reads two of them and 0x4e four. {0x4e, 1, 0, 0} fails
    // in the length itself, {0x02, 0xaa} in the data. A failed read reports opcode 0xff and no
    // data.
    const std::vector<Case> cases{
        {{}, false, 0xff, 0},
        {{0x4d, 0x05}, false, 0xff, 0},
        {{0x02, 0xaa}, false, 0xff, 0},
        {{0x4c}, false, 0xff, 0},
        {{0x4e, 0x01, 0x00, 0x00}, false, 0xff, 0},
        {{0x4e, 0x01, 0x00, 0x00, 0x00, 0x7a}, true, 0x4e, 1},
        {{0x4d, 0x02, 0x00, 0x01, 0x02}, true, 0x4d, 2},
        {{0x02, 0xaa, 0xbb}, true, 0x02, 2},
        {{0x00}, true, 0x00, 0},
        {{0xac}, true, 0xac, 0},
    };
    for (const auto& c : cases) {
        const CScript s = ScriptOf(c.script);
        auto pc = s.begin();
        opcodetype op;
        // Filled beforehand to prove that GetOp clears old contents, both on failure and for
        // opcodes that carry no data.
        Bytes data{1, 2, 3};
        EXPECT_EQ(s.GetOp(pc, op, data), c.ok);
        EXPECT_EQ(op, c.opcode);
        EXPECT_EQ(data.size(), c.data_size);
        // Each valid case holds exactly one operation, so the cursor must end up at the end of the
        // script.
        if (c.ok) {
            EXPECT_EQ(pc, s.end());
        }
    }
}

TEST(ScriptSigOps, AccurateAndInaccurateCounts)
{
    struct Case {
        Bytes script;
        unsigned accurate, inaccurate;
    };
    // The accurate count takes the number of keys from the OP_1 to OP_16 just before a multisig.
    // The inaccurate count charges 20 for every multisig, and so does the accurate one after OP_0.
    const std::vector<Case> cases{
        {{OP_2, OP_CHECKMULTISIG}, 2, 20},
        {{OP_16, OP_CHECKMULTISIGVERIFY}, 16, 20},
        {{OP_0, OP_CHECKMULTISIG}, 20, 20},
        {{OP_CHECKSIG, OP_CHECKSIGVERIFY}, 2, 2},
        {{OP_CHECKMODERNSIG, OP_CHECKMODERNPOLICY, OP_CHECKSIGADD}, 0, 0},
        // Counting stops at the truncated push; the CHECKSIG inside it is never seen.
        {{OP_CHECKSIG, 0x4c, 0x05, OP_CHECKSIG}, 1, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ScriptOf(c.script).CountSigOps(true), c.accurate);
        EXPECT_EQ(ScriptOf(c.script).CountSigOps(false), c.inaccurate);
    }
}

TEST(ScriptSigOps, P2SHCountsTheRedeemScript)
{
    Bytes p2sh{OP_HASH160, 0x14};
    // Two leading bytes plus a 20-byte hash. The hash is filler and doesn't match the redeem
    // script, since counting goes by the pattern alone.
    p2sh.resize(22, 0x11);
    p2sh.push_back(OP_EQUAL);
    const CScript spk = ScriptOf(p2sh);
    const CScript redeem = BuildScriptFrom(OP_2, OP_CHECKMULTISIG);
    CScript sig = BuildScriptFrom(OP_0);
    sig.PushData(BytesOf(redeem));
    // The redeem script is the last push of the input script. Its OP_2 before the multisig gives
    // 2.
    EXPECT_EQ(spk.P2SHSigOpCount(sig), 2u);
    EXPECT_EQ(spk.P2SHSigOpCount(CScript{}), 0u);
    // Any operation that is not a push in the input script makes the count zero, as does the
    // truncated push on the next line.
    EXPECT_EQ(spk.P2SHSigOpCount(BuildScriptFrom(OP_NOP, BytesOf(redeem))), 0u);
    EXPECT_EQ(spk.P2SHSigOpCount(ScriptOf({0x02, 0xac})), 0u);
    // Not P2SH: its own accurate count.
    EXPECT_EQ(redeem.P2SHSigOpCount(sig), 2u);
}

TEST(ScriptOpSuccess, SetMatchesTable)
{
    std::vector<unsigned> expected;
    // The list has to be built in ascending order, because it is compared position by position
    // with codes collected from 0 to 255.
    for (unsigned op : {80u, 98u}) expected.push_back(op);
    // Both ends of each range belong to it.
    for (auto [lo, hi] : std::vector<std::pair<unsigned, unsigned>>{
             {126, 129}, {131, 134}, {137, 138}, {141, 142}, {149, 153}, {187, 254}}) {
        for (unsigned op = lo; op <= hi; ++op) expected.push_back(op);
    }
    std::vector<unsigned> got;
    for (unsigned op = 0; op <= 0xff; ++op) {
        if (IsOpSuccessCode(static_cast<opcodetype>(op))) got.push_back(op);
    }
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(IsOpSuccessCode(OP_CHECKMODERNSIG));
    EXPECT_FALSE(IsOpSuccessCode(OP_CHECKSIGADD));
    EXPECT_FALSE(IsOpSuccessCode(OP_INVALIDOPCODE));
}

TEST(ScriptValidity, AllOpsValidAndOnlyPushes)
{
    // 0xbc is the highest valid opcode, so 0xbd, the next one, already fails.
    EXPECT_TRUE(ScriptOf({0xbc}).AllOpsValid());
    EXPECT_FALSE(ScriptOf({0xbd}).AllOpsValid());
    CScript big;
    // 520 bytes is the largest push allowed, and one more makes the whole script invalid.
    big.PushData(Bytes(520, 1));
    EXPECT_TRUE(big.AllOpsValid());
    CScript too_big;
    too_big.PushData(Bytes(521, 1));
    EXPECT_FALSE(too_big.AllOpsValid());
    EXPECT_FALSE(ScriptOf({0x02, 0x01}).AllOpsValid());

    // OP_RESERVED counts as a push here because the test is by opcode range, up to and including
    // OP_16.
    EXPECT_TRUE(ScriptOf({OP_0, OP_RESERVED, OP_16, 0x01, 0x07}).OnlyPushes());
    EXPECT_FALSE(ScriptOf({OP_0, OP_NOP}).OnlyPushes());
    EXPECT_FALSE(ScriptOf({0x02, 0x01}).OnlyPushes());
    const CScript mixed = ScriptOf({OP_NOP, OP_1});
    // Starting one byte in skips the OP_NOP, which would fail the check from the beginning.
    EXPECT_TRUE(mixed.OnlyPushesFrom(mixed.begin() + 1));
}

TEST(ScriptMinimalPush, Rules)
{
    EXPECT_TRUE(IsMinimalPush(Bytes{}, OP_0));
    EXPECT_FALSE(IsMinimalPush(Bytes{}, static_cast<opcodetype>(0x01)));
    // No opcode pushes a single zero byte, so the direct push is the shortest form. 0x05 and 0x81
    // have OP_5 and OP_1NEGATE and must use them.
    EXPECT_TRUE(IsMinimalPush(Bytes{0x00}, static_cast<opcodetype>(0x01)));
    EXPECT_FALSE(IsMinimalPush(Bytes{0x05}, static_cast<opcodetype>(0x01)));
    EXPECT_FALSE(IsMinimalPush(Bytes{0x81}, static_cast<opcodetype>(0x01)));
    // Each push form is minimal only for lengths the shorter form can't hold: direct up to 75
    // bytes, OP_PUSHDATA1 up to 255, OP_PUSHDATA2 up to 65535.
    EXPECT_TRUE(IsMinimalPush(Bytes(75, 0), static_cast<opcodetype>(75)));
    EXPECT_FALSE(IsMinimalPush(Bytes(75, 0), OP_PUSHDATA1));
    EXPECT_TRUE(IsMinimalPush(Bytes(76, 0), OP_PUSHDATA1));
    EXPECT_TRUE(IsMinimalPush(Bytes(255, 0), OP_PUSHDATA1));
    EXPECT_FALSE(IsMinimalPush(Bytes(256, 0), OP_PUSHDATA1));
    EXPECT_TRUE(IsMinimalPush(Bytes(256, 0), OP_PUSHDATA2));
    EXPECT_FALSE(IsMinimalPush(Bytes(256, 0), OP_PUSHDATA4));
    EXPECT_TRUE(IsMinimalPush(Bytes(65536, 0), OP_PUSHDATA4));
}

TEST(ScriptBuilding, PushIntegerEncodings)
{
    struct Case {
        int64_t value;
        Bytes bytes;
    };
    // Numbers are little-endian magnitudes with the sign in the top bit of the last byte, while -1
    // and 0 to 16 have opcodes of their own. 128 is 0x80, whose top bit would read as a sign, so a
    // 0x00 byte follows; -128 gets 0x80 instead. INT64_MIN has magnitude 2^63, which fills eight
    // bytes and needs a ninth for the sign.
    const std::vector<Case> cases{
        {0, {0x00}},
        {-1, {0x4f}},
        {1, {0x51}},
        {16, {0x60}},
        {17, {0x01, 0x11}},
        {-2, {0x01, 0x82}},
        {127, {0x01, 0x7f}},
        {128, {0x02, 0x80, 0x00}},
        {-128, {0x02, 0x80, 0x80}},
        {255, {0x02, 0xff, 0x00}},
        {256, {0x02, 0x00, 0x01}},
        {-32768, {0x03, 0x00, 0x80, 0x80}},
        {int64_t{0x7fffffff}, {0x04, 0xff, 0xff, 0xff, 0x7f}},
        {INT64_MIN, {0x09, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x80}},
    };
    for (const auto& c : cases) {
        CScript s;
        s.PushInteger(c.value);
        EXPECT_EQ(BytesOf(s), c.bytes) << c.value;
    }
}

TEST(ScriptBuilding, PushPrefixesAndOpcodeRange)
{
    struct Case {
        size_t n;
        Bytes prefix;
    };
    // Only the prefix is written, never the data. The lengths lie on both sides of each change of
    // form, and 65536 appears as 00 00 01 00.
    for (const auto& c : std::vector<Case>{{0, {0x00}},
                                           {75, {75}},
                                           {76, {0x4c, 76}},
                                           {255, {0x4c, 0xff}},
                                           {256, {0x4d, 0x00, 0x01}},
                                           {65535, {0x4d, 0xff, 0xff}},
                                           {65536, {0x4e, 0x00, 0x00, 0x01, 0x00}}}) {
        CScript s;
        s.PushLengthPrefix(c.n);
        EXPECT_EQ(BytesOf(s), c.prefix) << c.n;
    }
    CScript s;
    EXPECT_THROW(s.AppendOpcode(256), std::runtime_error);
    EXPECT_THROW(s.AppendOpcode(-1), std::runtime_error);
    // EXPECT_THROW checks the exception type only, so the message needs a catch of its own.
    try {
        s.AppendOpcode(300);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "CScript::operator<<(): invalid opcode");
    }
    // A rejected opcode must leave the script untouched.
    EXPECT_TRUE(s.empty());
}

TEST(ScriptBuilding, BuilderShapes)
{
    const CScript x = BuildScriptFrom(OP_DUP);
    const CScript y = BuildScriptFrom(OP_1);
    // A CScript argument is spliced in as it is, without a length prefix, so the branches become
    // code and not data.
    EXPECT_EQ(BytesOf(BuildScriptFrom(OP_IF, x, OP_ELSE, y, OP_ENDIF)),
              (Bytes{OP_IF, OP_DUP, OP_ELSE, OP_1, OP_ENDIF}));
    const Bytes h(32, 0xab);
    Bytes expect{OP_SIZE, 0x01, 0x20, OP_EQUALVERIFY, OP_SHA256, 0x20};
    expect.insert(expect.end(), h.begin(), h.end());
    expect.push_back(OP_EQUAL);
    // Integers are pushed as script numbers (32 becomes 01 20), whereas a byte vector is pushed as
    // data behind its length.
    EXPECT_EQ(BytesOf(BuildScriptFrom(OP_SIZE, 32, OP_EQUALVERIFY, OP_SHA256, h, OP_EQUAL)), expect);
    EXPECT_EQ(BytesOf(BuildScriptFrom(CScript(x), uint32_t{3}, OP_NUMEQUAL)), (Bytes{OP_DUP, OP_3, OP_NUMEQUAL}));
    // 144 is 0x90, which has its top bit set, hence the extra zero byte.
    EXPECT_EQ(BytesOf(BuildScriptFrom(uint32_t{144}, OP_CHECKSEQUENCEVERIFY)),
              (Bytes{0x02, 0x90, 0x00, OP_CHECKSEQUENCEVERIFY}));
    EXPECT_EQ(BytesOf(BuildScriptFrom(x, y)), (Bytes{OP_DUP, OP_1}));

    CScript heap;
    heap.PushData(Bytes(100, 1));
    heap.ReleaseStorage();
    EXPECT_TRUE(heap.empty());
    // Clearing alone is not enough: the capacity must fall back to the inline size, which shows
    // that the separate storage is gone.
    EXPECT_EQ(heap.capacity(), SCRIPT_INLINE_BYTES);
}

TEST(ScriptNumberDecoding, MinimalityAndOverflow)
{
    struct Case {
        Bytes bytes;
        bool minimal_ok;
        int64_t value; // when decodable
    };
    // A last byte of 0x00 or 0x80 is allowed only when the byte before it has its top bit set. So
    // {0xff, 0x00} is a minimal 255, while {0x7f, 0x00} is a padded 127. A lone 0x80 is negative
    // zero and decodes to 0.
    const std::vector<Case> cases{
        {{}, true, 0},
        {{0x00}, false, 0},
        {{0x80}, false, 0},
        {{0xff, 0x00}, true, 255},
        {{0x80, 0x00}, true, 128},
        {{0x7f, 0x00}, false, 127},
        {{0x01, 0x80}, false, -1},
        {{0x80, 0x80}, true, -128},
        {{0x81}, true, -1},
        {{0xff, 0xff, 0xff, 0xff}, true, -0x7fffffff},
    };
    for (const auto& c : cases) {
        // Without the minimality check every case decodes, including the padded ones.
        EXPECT_EQ(ScriptNumber(c.bytes, false).GetInt64(), c.value);
        if (c.minimal_ok) {
            EXPECT_EQ(ScriptNumber(c.bytes, true).GetInt64(), c.value);
        } else {
            try {
                ScriptNumber(c.bytes, true);
                // Reached only if the constructor didn't throw.
                ADD_FAILURE() << "accepted non-minimal encoding";
            } catch (const scriptnum_error& e) {
                EXPECT_STREQ(e.what(), "non-minimally encoded script number");
            }
        }
    }
    try {
        // Five bytes exceed the default limit of four, even with the minimality check off. The
        // third argument further down raises that limit to 5.
        ScriptNumber(Bytes{1, 2, 3, 4, 5}, false);
        ADD_FAILURE();
    } catch (const scriptnum_error& e) {
        EXPECT_STREQ(e.what(), "script number overflow");
    }
    EXPECT_EQ(ScriptNumber(Bytes{0xff, 0xff, 0xff, 0xff, 0x7f}, true, 5).GetInt64(), 0x7fffffffffLL);
    // GetInt clamps to the int range and doesn't truncate, while GetInt64 returns the full value.
    EXPECT_EQ(ScriptNumber(int64_t{0x7fffffffff}).GetInt(), 0x7fffffff);
    EXPECT_EQ(ScriptNumber(-int64_t{0x7fffffffff}).GetInt(), INT32_MIN);
    // Serialize and decode agree.
    for (int64_t v : {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{127}, int64_t{128}, int64_t{-255}, int64_t{0x7fffffff},
                      -int64_t{0x7fffffff}}) {
        // The values stop at 0x7fffffff in either direction, the largest magnitude that fits the
        // default four bytes.
        EXPECT_EQ(ScriptNumber(ScriptNumber::Serialize(v), true).GetInt64(), v);
    }
}

TEST(ScriptPatterns, OutputPatternTable)
{
    Bytes p2sh{OP_HASH160, 0x14};
    p2sh.resize(22, 0);
    p2sh.push_back(OP_EQUAL);
    Bytes p2wsh{OP_0, 0x20};
    p2wsh.resize(34, 0);
    EXPECT_TRUE(ScriptOf(p2sh).IsP2SHPattern());
    EXPECT_FALSE(ScriptOf(p2wsh).IsP2SHPattern());
    EXPECT_TRUE(ScriptOf(p2wsh).IsP2WSHPattern());
    EXPECT_FALSE(ScriptOf(p2sh).IsP2WSHPattern());
    EXPECT_TRUE(ScriptOf({0x51, 0x02, 0x4e, 0x73}).IsPayToAnchorPattern());
    EXPECT_FALSE(ScriptOf({0x52, 0x02, 0x4e, 0x73}).IsPayToAnchorPattern());
    EXPECT_TRUE(IsPayToAnchorProgram(1, Bytes{0x4e, 0x73}));
    EXPECT_FALSE(IsPayToAnchorProgram(0, Bytes{0x4e, 0x73}));

    struct Case {
        Bytes script;
        bool match;
        int version;
        size_t program_size;
    };
    // A witness program is a version opcode and one push of 2 to 40 bytes that fills the rest of
    // the script. These three cover a common size, the largest size and one byte too many.
    Bytes v0_20{OP_0, 0x14};
    v0_20.resize(22, 7);
    Bytes v16_40{OP_16, 0x28};
    v16_40.resize(42, 7);
    Bytes too_long{OP_1, 0x29};
    too_long.resize(43, 7);
    // The first case has a one-byte program, 0x61 is no version opcode, and the last case
    // announces three bytes but carries two.
    const std::vector<Case> cases{
        {{OP_0, 0x01, 0x00}, false, -1, 0},
        {v0_20, true, 0, 20},
        {v16_40, true, 16, 40},
        {too_long, false, -1, 0},
        {{0x61, 0x02, 0x00, 0x00}, false, -1, 0},
        {{OP_1, 0x02, 0x4e, 0x73}, true, 1, 2},
        {{OP_1, 0x03, 0x4e, 0x73}, false, -1, 0},
    };
    for (const auto& c : cases) {
        // No match must leave the version at -1 and the program empty.
        int version{-1};
        Bytes program;
        EXPECT_EQ(ScriptOf(c.script).MatchWitnessProgram(version, program), c.match);
        EXPECT_EQ(version, c.version);
        EXPECT_EQ(program.size(), c.program_size);
    }
}

TEST(ScriptDataAccounting, StampPayload)
{
    // After the 32-byte push prefix come a big-endian length, 0x003e = 62, and the tag. Length
    // field and payload take 64 bytes, two chunks of 32, so an argument of 1 is too small and
    // counts nothing.
    Bytes stamp{0x00, 0x20, 0x00, 0x3e, 'S', 'T', 'A', 'M', 'P', ':'};
    stamp.resize(34, 0x11);
    EXPECT_EQ(ScriptOf(stamp).StampPayloadBytes(1), 0u);
    EXPECT_EQ(ScriptOf(stamp).StampPayloadBytes(2), 82u);
    EXPECT_EQ(ScriptOf(stamp).StampPayloadBytes(0), 0u);
    stamp[9] = ';';
    EXPECT_EQ(ScriptOf(stamp).StampPayloadBytes(2), 0u);
    // The colon is restored first, so that the wrong letter is tested on its own.
    stamp[9] = ':';
    stamp[6] = 'b';
    EXPECT_EQ(ScriptOf(stamp).StampPayloadBytes(2), 0u);
}

TEST(ScriptDataAccounting, CountDataBytesRules)
{
    struct Case {
        Bytes script;
        std::pair<size_t, size_t> result;
    };
    // A script starting with OP_RETURN is counted in the first member, other data in the second.
    // An OP_0 OP_IF envelope counts whole, opcodes included: 1 + 1 + 4 + 1 = 7. A push that is
    // dropped counts together with its OP_DROP, 3 + 1 = 4, and a truncated push counts the bytes
    // that are there.
    const std::vector<Case> cases{
        {{OP_0, OP_IF, 0x03, 1, 2, 3, OP_ENDIF}, {0, 7}},
        {{0x02, 1, 2, OP_DROP}, {0, 4}},
        {{OP_RETURN}, {1, 0}},
        {{OP_ENDIF}, {0, 1}},
        {{OP_1, OP_IF, OP_RETURN, OP_ENDIF}, {0, 0}},
        {{0x05, 1}, {0, 2}},
        // Nested conditional inside an envelope closes with the outer OP_ENDIF only.
        {{OP_0, OP_IF, OP_IF, OP_ENDIF, 0x01, 9, OP_ENDIF, OP_CHECKSIG}, {0, 7}},
    };
    for (const auto& c : cases) EXPECT_EQ(ScriptOf(c.script).CountDataBytes(0, nullptr), c.result);
}

TEST(ScriptDataAccounting, DataWitness)
{
    Bytes tapscript{0x20};
    // Key push and OP_CHECKSIGVERIFY make up the 34 bytes that are not counted as data.
    tapscript.resize(33, 0x55);
    tapscript.push_back(OP_CHECKSIGVERIFY);
    for (unsigned char b : Bytes{OP_0, OP_IF, 0x02, 0x6f, 0x70, 0x01, 0x01, OP_ENDIF}) tapscript.push_back(b);
    CScriptWitness w;
    w.stack = {Bytes(10, 1), Bytes{}, Bytes{}, tapscript, Bytes(65, 0xc0)};
    // The script is 34 + 8 = 42 bytes long, so the count is 42 + 10 - 34 = 18: the envelope plus
    // the first stack item.
    EXPECT_EQ(MatchDataWitness(w), tapscript.size() + 10 - 34);
    EXPECT_EQ(CScript().CountDataBytes(0, &w), (std::pair<size_t, size_t>{0, tapscript.size() + 10 - 34}));
    // A taproot control block is 33 bytes plus a multiple of 32. 65 fits that and 64 doesn't, so
    // the witness no longer matches.
    w.stack[4].resize(64);
    EXPECT_EQ(MatchDataWitness(w), 0u);
}

TEST(ScriptWitnessText, ToString)
{
    CScriptWitness w;
    EXPECT_EQ(w.ToString(), "CScriptWitness()");
    w.stack = {Bytes{0x01}, Bytes{0xab, 0xcd}};
    EXPECT_EQ(w.ToString(), "CScriptWitness(01, abcd)");
}

TEST(ScriptErrorTexts, CodesAndUnknowns)
{
    EXPECT_EQ(ScriptErrorText(SCRIPT_ERR_OK), "No error");
    EXPECT_EQ(ScriptErrorText(SCRIPT_ERR_UNKNOWN_ERROR), "unknown error");
    EXPECT_EQ(ScriptErrorText(static_cast<ScriptError_t>(55)), "unknown error");
    // The raw numbers pin the order of the codes: a new one inserted in the middle would shift
    // these texts.
    EXPECT_EQ(ScriptErrorText(static_cast<ScriptError_t>(23)), "Signature opts in to the hardfork, which is not active here");
    EXPECT_EQ(ScriptErrorText(static_cast<ScriptError_t>(45)), "Taproot is not enabled; witness v1 spends are invalid");
    EXPECT_EQ(ScriptErrorText(static_cast<ScriptError_t>(24)), "Non-canonical DER signature");
    EXPECT_EQ(ScriptErrorText(static_cast<ScriptError_t>(54)), "Signature is found in scriptCode");
    // Every listed code has its own text.
    std::vector<std::string> texts;
    for (int c = 0; c < SCRIPT_ERR_ERROR_COUNT; ++c) {
        // Skipped because its text is the same fallback that the loop rejects.
        if (c == SCRIPT_ERR_UNKNOWN_ERROR) continue;
        const std::string t = ScriptErrorText(static_cast<ScriptError_t>(c));
        EXPECT_NE(t, "unknown error") << c;
        texts.push_back(t);
    }
    // Sorting brings equal texts together, so finding no equal neighbours proves that all are
    // distinct.
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(std::adjacent_find(texts.begin(), texts.end()), texts.end());
}
