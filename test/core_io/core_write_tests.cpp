/*
 * Checks the text forms of scripts, amounts, fee rates, hash types and transactions, and the
 * parsers that read script text and transaction hex back. Most tests walk a table of inputs with
 * their expected text. ParseOutcome folds a parse into one string, script hex or error message, so
 * accepted and refused input can share a table. Raw script text must parse back to the same bytes,
 * on fixed rows and random scripts alike; the asm form is compared in one direction only.
 */
#include <core_io.h>

#include <consensus/amount.h>
#include <crypto/hex_base.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <streams.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace core_write_tests {

using Bytes = std::vector<uint8_t>;

constexpr const char* RANGE_ERROR =
    "script parse error: decimal numeric value only allowed in the range -0xFFFFFFFF...0xFFFFFFFF";
constexpr const char* OPCODE_ERROR = "script parse error: unknown opcode";

// The bytes become the script as they stand, with no push opcode added, so table rows can hold
// truncated pushes.
CScript ScriptFromHex(const std::string& hex)
{
    const Bytes b = ParseHexBytes(hex);
    return CScript(b);
}

std::string HexOf(const CScript& script) { return EncodeHex(std::span<const uint8_t>{script.data(), script.size()}); }

/** The script hex ParseScriptText gives, or the message it throws. */
std::string ParseOutcome(const std::string& text)
{
    // Only std::runtime_error becomes text; an unrelated exception type leaves the helper and
    // fails the calling test. Callers compare the message in full, so rewording it breaks them.
    try {
        return HexOf(ParseScriptText(text));
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

TEST(CoreWriteTest, ScriptTextTable)
{
    struct Case {
        std::string text;
        std::string expected; // script hex or error text
    };
    const std::string twenty_digit_one = std::string(20, '0') + "1";
    // Numbers from -1 to 16 become one opcode, others a push of little-endian bytes whose top bit
    // is the sign: 17 is pushed as 11, -17 as 91. 128 is 0x80 and already uses that bit, so
    // another byte carries the sign: 8000, or 8080 for -128. Words starting with 0x are copied
    // raw, which is why a lone 0x4c passes although its push is incomplete. Quoted text loses only
    // its outer quotes, so 'it's' keeps the inner 0x27.
    const Case cases[] = {
        {"", ""},
        {" \t\n  \n", ""},
        {"1 2\t3\n4", "51525354"},
        {"  1   2  ", "5152"},
        {"1\r", OPCODE_ERROR},
        {"0", "00"},
        {"-0", "00"},
        {"000", "00"},
        {"-1", "4f"},
        {"16", "60"},
        {"17", "0111"},
        {"-17", "0191"},
        {"128", "028000"},
        {"-128", "028080"},
        {"4294967295", "05ffffffff00"},
        {"-4294967295", "05ffffffff80"},
        {"4294967296", RANGE_ERROR},
        {"-4294967296", RANGE_ERROR},
        {std::string(20, '9'), RANGE_ERROR},
        {twenty_digit_one, "51"},
        {"-", OPCODE_ERROR},
        {"--1", OPCODE_ERROR},
        {"+1", OPCODE_ERROR},
        {"0x", OPCODE_ERROR},
        {"0xabc", OPCODE_ERROR},
        {"0xzz", OPCODE_ERROR},
        {"0X4c", OPCODE_ERROR},
        {"0x4c01ff", "4c01ff"},
        {"0xAB", "ab"},
        {"0x4c", "4c"},
        {"''", "00"},
        {"'a'", "0161"},
        {"'abc'", "03616263"},
        {"'it's'", "0469742773"},
        {"'", OPCODE_ERROR},
        {"ADD", "93"},
        {"OP_ADD", "93"},
        {"1ADD", "8b"},
        {"NOP10", "b9"},
        {"RESERVED", "50"},
        {"OP_CHECKSIGADD", "ba"},
        {"CHECKMODERNSIG", "bb"},
        {"CHECKMODERNPOLICY", "bc"},
        {"add", OPCODE_ERROR},
        {"OP_PUSHDATA1", OPCODE_ERROR},
        {"OP_INVALIDOPCODE", OPCODE_ERROR},
        {"OP_UNKNOWN", OPCODE_ERROR},
        {"OP_0", OPCODE_ERROR},
        {"DUP HASH160 0x14 0x" + std::string(40, 'a') + " EQUALVERIFY CHECKSIG", "76a914" + std::string(40, 'a') + "88ac"},
        {"1 2 bogus 3", OPCODE_ERROR},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseOutcome(c.text), c.expected) << "'" << c.text << "'";

    // A quoted string of 76 bytes takes OP_PUSHDATA1, one of 256 OP_PUSHDATA2.
    EXPECT_EQ(ParseOutcome("'" + std::string(76, 'x') + "'").substr(0, 4), "4c4c");
    // The length follows the opcode, low byte first: 76 is 0x4c, hence 4c4c, and 256 is 0x0100,
    // hence 4d0001.
    EXPECT_EQ(ParseOutcome("'" + std::string(256, 'x') + "'").substr(0, 6), "4d0001");
}

TEST(CoreWriteTest, OpcodeNamesCoverExactlyTheNamedOpcodes)
{
    // 0x50 and 0x61 to 0xbc under both spellings, 186 names; no other opcode has a name in the language.
    size_t names = 0;
    for (unsigned int op = 0; op <= 0xff; ++op) {
        const std::string name = GetOpName(static_cast<opcodetype>(op));
        // 0x50 alone plus the 92 opcodes from 0x61 to 0xbc make 93, and two spellings of each give
        // the 186 expected below.
        const bool named = op == OP_RESERVED || (op >= OP_NOP && op <= MAX_OPCODE);
        // Names without the prefix, such as -1 for 0x4f, are words the parser reads as numbers, so
        // they are left out.
        if (!name.starts_with("OP_")) continue;
        const std::string bytes = EncodeHex(Bytes{static_cast<uint8_t>(op)});
        for (const std::string& spelling : {name, name.substr(3)}) {
            EXPECT_EQ(ParseOutcome(spelling), named ? bytes : std::string{OPCODE_ERROR}) << spelling;
            names += named;
        }
    }
    EXPECT_EQ(names, 186u);
}

TEST(CoreWriteTest, RawTextTable)
{
    const std::string h20(40, 'c');
    struct Case {
        std::string script_hex;
        std::string text;
    };
    // A direct push is written as two words, opcode and data, while a PUSHDATA opcode keeps its
    // length bytes in the first: 4c01ff gives 0x4c01 0xff. When a push claims more bytes than
    // remain, the rest is one raw word: after DUP, 024c claims two bytes and has one. 0x50 and
    // 0xba to 0xbc come out as hex although the parser also knows their names.
    const Case cases[] = {
        {"", ""},
        {"5176a914" + h20 + "88ac", "1 DUP HASH160 0x14 0x" + h20 + " EQUALVERIFY CHECKSIG"},
        {"babbbc", "0xba 0xbb 0xbc"},
        {"00", "0"},
        {"4f60", "-1 16"},
        {"50", "0x50"},
        {"ff", "0xff"},
        {"61b0b1b9", "NOP NOP1 CHECKLOCKTIMEVERIFY NOP10"},
        {"021234", "0x02 0x1234"},
        {"4c01ff", "0x4c01 0xff"},
        {"4c00", "0x4c00"},
        {"4d0000", "0x4d0000"},
        {"4c", "0x4c"},
        {"4c05aa", "0x4c05aa"},
        {"76024c", "DUP 0x024c"},
    };
    for (const Case& c : cases) {
        const CScript script = ScriptFromHex(c.script_hex);
        EXPECT_EQ(ScriptToRawText(script), c.text) << c.script_hex;
        EXPECT_EQ(ParseScriptText(ScriptToRawText(script)), script) << c.script_hex;
    }
}

TEST(CoreWriteTest, RawTextReadsBackIntoTheSameBytesForEveryScript)
{
    // The fixed seed, used without a library distribution, yields the same 3000 scripts on each
    // run, so a failure can be repeated.
    std::mt19937 rng{31};
    for (int i = 0; i < 3000; ++i) {
        Bytes b(rng() % 80);
        for (auto& x : b) {
            // Bias towards pushes so that long well-formed pushes occur as well as truncated ones.
            x = static_cast<uint8_t>(rng() % 4 == 0 ? rng() % 0x4f : rng());
        }
        const CScript script(b);
        ASSERT_EQ(ParseScriptText(ScriptToRawText(script)), script) << EncodeHex(b);
    }
    // 70000 exceeds 65535, the most a two-byte length can state, so this push needs the four-byte
    // form.
    const CScript big_push = CScript().PushData(Bytes(70000, 0x11));
    EXPECT_EQ(ParseScriptText(ScriptToRawText(big_push)), big_push);
}

/** A 70-byte strict DER signature followed by the hash-type byte. */
Bytes DerSignature(uint8_t hash_type)
{
    // 0x44 counts the 68 bytes of two integers, each 2 header and 32 value bytes. Their first
    // bytes, 0x10 and 0x20, are nonzero and below 0x80, so strict DER wants no padding and sees no
    // negative number.
    Bytes sig{0x30, 0x44, 0x02, 0x20};
    for (int i = 0; i < 32; ++i) sig.push_back(static_cast<uint8_t>(0x10 + i));
    sig.insert(sig.end(), {0x02, 0x20});
    for (int i = 0; i < 32; ++i) sig.push_back(static_cast<uint8_t>(0x20 + i));
    sig.push_back(hash_type);
    return sig;
}

TEST(CoreWriteTest, AsmTable)
{
    struct Case {
        std::string script_hex;
        std::string asm_text;
    };
    // Pushes of up to four bytes are shown as signed little-endian numbers: 01020304 is
    // 0x04030201, or 67305985, and ffffffff is a sign bit over 0x7fffffff. Five bytes stay hex. In
    // the last row 03 claims three bytes but two remain, so the text ends in [error].
    const Case cases[] = {
        {"", ""},
        {"00", "0"},
        {"0401020304", "67305985"},
        {"04ffffffff", "-2147483647"},
        {"050102030405", "0102030405"},
        {"0181", "-1"},
        {"0100", "0"},
        {"4c03010203", "197121"},
        {"4c", "[error]"},
        {"764c", "OP_DUP [error]"},
        {"4f50515f60", "-1 OP_RESERVED 1 15 16"},
        {"bd", "OP_UNKNOWN"},
        {"ff", "OP_INVALIDOPCODE"},
        {"babbbc", "OP_CHECKSIGADD OP_CHECKMODERNSIG OP_CHECKMODERNPOLICY"},
        {"76a90388ac", "OP_DUP OP_HASH160 [error]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ScriptToAsm(ScriptFromHex(c.script_hex)), c.asm_text) << c.script_hex;
        EXPECT_EQ(ScriptToAsm(ScriptFromHex(c.script_hex), true), c.asm_text) << c.script_hex;
    }
}

TEST(CoreWriteTest, AsmSignatureHashDecoding)
{
    struct Case {
        uint8_t hash_type;
        const char* name; // null: stays plain hex
    };
    // 0x20 adds UNIFIED and 0x80 adds ANYONECANPAY to a base type, so 0xa1 is 0x80 + 0x20 + 0x01.
    // The null rows have no base type (0x00), an unnamed one (0x04) or an unnamed bit (0x40 in
    // 0x41).
    for (const Case& c : {Case{0x01, "ALL"}, Case{0x21, "ALL|UNIFIED"}, Case{0x83, "SINGLE|ANYONECANPAY"},
                          Case{0xa1, "ALL|ANYONECANPAY|UNIFIED"}, Case{0x00, nullptr}, Case{0x04, nullptr},
                          Case{0x41, nullptr}}) {
        const Bytes sig = DerSignature(c.hash_type);
        const CScript script = CScript().PushData(sig);
        const std::string full = EncodeHex(sig);
        const std::string decoded =
            c.name ? EncodeHex(Bytes(sig.begin(), sig.end() - 1)) + "[" + c.name + "]" : full;
        EXPECT_EQ(ScriptToAsm(script, true), decoded) << int(c.hash_type);
        EXPECT_EQ(ScriptToAsm(script, false), full) << int(c.hash_type);
        // After OP_RETURN the script is unspendable and shows no signature.
        CScript after_return = CScript().AppendOpcode(OP_RETURN).PushData(sig);
        EXPECT_EQ(ScriptToAsm(after_return, true), "OP_RETURN " + full);
    }
    // A push that is not strict DER stays hex.
    Bytes broken = DerSignature(0x01);
    // The header now claims 69 bytes where the two integers fill 68.
    broken[1] = 0x45;
    EXPECT_EQ(ScriptToAsm(CScript().PushData(broken), true), EncodeHex(broken));
    // Longer than 10000 bytes: unspendable too.
    CScript long_script = CScript().PushData(DerSignature(0x01));
    for (int i = 0; i < 10000; ++i) long_script.AppendOpcode(OP_NOP);
    EXPECT_TRUE(ScriptToAsm(long_script, true).starts_with(EncodeHex(DerSignature(0x01)) + " OP_NOP"));
}

TEST(CoreWriteTest, AmountsAreWrittenFromTheInteger)
{
    struct Case {
        CAmount amount;
        const char* text;
    };
    // -1 shows that the sign must survive a whole part of zero. The smallest CAmount has no
    // positive counterpart in its type, so an implementation that simply negates the amount before
    // splitting it would overflow on the last case.
    for (const Case& c : {Case{0, "0.00000000"}, Case{1, "0.00000001"}, Case{-1, "-0.00000001"},
                          Case{99999999, "0.99999999"}, Case{-100000000, "-1.00000000"}, Case{150000000, "1.50000000"},
                          Case{-150000000, "-1.50000000"}, Case{MAX_MONEY, "21000000.00000000"},
                          Case{std::numeric_limits<CAmount>::max(), "92233720368.54775807"},
                          Case{std::numeric_limits<CAmount>::min(), "-92233720368.54775808"}}) {
        const JsonValue v = AmountToJSON(c.amount);
        EXPECT_TRUE(v.IsNumber());
        EXPECT_EQ(v.Text(), c.text);
        EXPECT_EQ(v.WriteJson(), c.text);
    }
}

TEST(CoreWriteTest, FeeRatesPerVirtualByte)
{
    struct Case {
        CAmount per_kvb;
        const char* text;
    };
    for (const Case& c : {Case{1, "0.001"}, Case{1000, "1.000"}, Case{1234, "1.234"}, Case{999, "0.999"},
                          Case{25000, "25.000"}, Case{0, "0.000"},
                          // The sign is written once, in front: a JSON number, not "-1.-500".
                          Case{-1500, "-1.500"}, Case{-1, "-0.001"}}) {
        const JsonValue v = FeeRateSatPerVbToJSON(CFeeRate{c.per_kvb});
        EXPECT_TRUE(v.IsNumber());
        EXPECT_EQ(v.Text(), c.text);
    }
}

TEST(CoreWriteTest, SighashToNameUsesTheLowByte)
{
    // Bits above the low byte are ignored: 0x181 reads as 0x81, and -255 is 0xffffff01 in two's
    // complement, which reads as 0x01. Without a known base type the result is empty, even when a
    // flag such as 0x80 is set.
    EXPECT_EQ(SighashToName(0x01), "ALL");
    EXPECT_EQ(SighashToName(0x101), SighashToName(0x01));
    EXPECT_EQ(SighashToName(0x181), "ALL|ANYONECANPAY");
    EXPECT_EQ(SighashToName(0xa3), "SINGLE|ANYONECANPAY|UNIFIED");
    EXPECT_EQ(SighashToName(-255), "ALL");
    EXPECT_EQ(SighashToName(0x00), "");
    EXPECT_EQ(SighashToName(0x04), "");
    EXPECT_EQ(SighashToName(0x80), "");
}

TEST(CoreWriteTest, TransactionHex)
{
    CMutableTransaction mtx;
    mtx.version = 2;
    mtx.vin.emplace_back(Txid{}, 0, CScript(), 0xffffffff);
    mtx.vout.emplace_back(1, CScript(Bytes{0x51}));
    // Written out by hand: version, one input (null txid, index 0, empty script, final sequence), one output of
    // one base unit paying to OP_1, lock time 0.
    const std::string legacy = "02000000" "01" + std::string(64, '0') + "00000000" "00" "ffffffff"
                               "01" "0100000000000000" "0151" "00000000";
    EXPECT_EQ(EncodeHexTransaction(CTransaction{mtx}), legacy);

    mtx.vin[0].scriptWitness.stack = {Bytes{0xab}, Bytes{}};
    // A witness puts the bytes 0001 after the version and the stack after the outputs: a count of
    // 2, then 01ab, then a zero length for the empty item.
    const std::string witness = "02000000" "0001" "01" + std::string(64, '0') + "00000000" "00" "ffffffff"
                                "01" "0100000000000000" "0151" "02" "01ab" "00" "00000000";
    const CTransaction tx{mtx};
    EXPECT_EQ(EncodeHexTransaction(tx), witness);

    CMutableTransaction back;
    ASSERT_TRUE(DecodeHexTransaction(back, EncodeHexTransaction(tx)));
    // This id covers the witness, so a lost stack item would show here; the plain txid would stay
    // the same.
    EXPECT_EQ(CTransaction{back}.GetWtxid(), tx.GetWtxid());
}

} // namespace core_write_tests
