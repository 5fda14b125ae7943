/*
 * Drives the descriptor parser from text to result and checks scripts, printed text, error
 * messages, key numbering and behaviour on malformed input. The first three tests take their texts
 * from the published vector files, the others from strings put together here out of a few fixed
 * keys. A parse result carries the descriptors, an error text and the provider that received the
 * private keys, and that provider has to be handed on to expansion and private printing. Where
 * only the message matters, ParseFailure is used, and its result "<parsed>" stands for text that
 * was accepted.
 */
#include <descriptors/descriptors_test_util.h>

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace descriptors_test;

const std::string PK_A = "03a34b99f22c790c4e36b2b3c2c35a36db06226e41c692fc82b8b56ac1c540c5bd";
const std::string PK_B = "02df12b7035bdac8e3bab862a3a83d06ea6b17b6753d52edecba9be46f5d09e076";
// The uncompressed form of PK_A: the same x coordinate after the 04 prefix, then y. The last digit
// of y is 5, so y is odd, which agrees with the 03 prefix of PK_A.
const std::string PK_U = "04a34b99f22c790c4e36b2b3c2c35a36db06226e41c692fc82b8b56ac1c540c5bd5b8dec5235a0fa8722476c7709c02559e"
                         "3aa73aa03918ba2d492eea75abea235";
// Dropping the two hex digits of the parity prefix leaves the 32-byte x-only form used inside tr()
// and rawtr().
const std::string X_A = PK_A.substr(2);
const std::string X_B = PK_B.substr(2);

// Joins n copies with commas and no trailing comma, so Repeat("k", 3) gives "k,k,k" and n = 0
// gives an empty string.
std::string Repeat(const std::string& item, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + item;
    return out;
}

/** The hex of the scripts of desc at positions 0, 1, ... as many as expected holds (one script per position for a
 *  ranged descriptor, all scripts of position 0 otherwise). */
std::vector<std::string> VectorExpansion(const Descriptor& desc, const SigningProvider& provider, size_t expected)
{
    // The expected count is ignored here, so a descriptor that gives too many or too few scripts
    // still shows up as a difference in the caller's comparison.
    if (!desc.IsRange()) return ExpandHex(desc, 0, provider);
    std::vector<std::string> hex;
    for (uint32_t pos = 0; pos < expected; ++pos) {
        const std::vector<std::string> one = ExpandHex(desc, pos, provider);
        // All scripts of a position are appended. If a ranged descriptor gave two per position,
        // the list would come out longer than expected and the comparison would fail.
        hex.insert(hex.end(), one.begin(), one.end());
    }
    return hex;
}

TEST(ParseDescriptorsTest, PublishedValidDescriptorsExpandAndRoundTrip)
{
    // The multipath vectors (0389) are absent from this list because their texts give several
    // descriptors, listed as descriptors and not as scripts, while the loop below demands exactly
    // one per text.
    for (const std::string file : {"bip-0381-test-vectors.txt", "bip-0382-test-vectors.txt", "bip-0383-test-vectors.txt",
                                   "bip-0384-test-vectors.txt", "bip-0385-test-vectors.txt", "bip-0386-test-vectors.txt",
                                   "bip-0387-test-vectors.txt"}) {
        for (const auto& [text, scripts] : VectorScripts(file)) {
            // Examples without scripts listed are those of miniscript leaves, which this build does not read, and
            // of combo() over ranges (listed per position in another form); addr() examples use another network.
            if (scripts.empty() || text.rfind("addr(", 0) == 0) continue;
            SCOPED_TRACE(text);
            Parsed p = Parse(Reencode(text));
            // ASSERT leaves the whole test at the first text that fails to parse, which protects
            // the dereference on the next line. The EXPECT checks further down let the remaining
            // texts run.
            ASSERT_EQ(p.descs.size(), 1u) << p.error;
            const Descriptor& desc = *p.descs[0];
            EXPECT_EQ(VectorExpansion(desc, p.out, scripts.size()), scripts);
            // Printed back (privately where the text had private keys), it parses to the same text and scripts.
            std::string printed;
            // ToPrivateText reports false when it cannot print the private form; the public text
            // then takes its place.
            if (!desc.ToPrivateText(p.out, printed)) printed = desc.ToText();
            // The second argument makes the checksum mandatory, so this also proves that both
            // printed forms carry a valid one.
            Parsed again = Parse(printed, true);
            ASSERT_EQ(again.descs.size(), 1u) << again.error;
            SCOPED_TRACE(printed);
            EXPECT_EQ(again.descs[0]->ToText(), desc.ToText());
            // (The public text leaves the private keys with the first parse.)
            EXPECT_EQ(VectorExpansion(*again.descs[0], p.out, scripts.size()), scripts);
        }
    }
}

TEST(ParseDescriptorsTest, PublishedMultipathDescriptorsGiveOneDescriptorPerAlternative)
{
    for (const auto& [text, expansions] : VectorScripts("bip-0389-test-vectors.txt")) {
        SCOPED_TRACE(text);
        Parsed p = Parse(Reencode(text));
        // The sizes must agree before the loop, because i indexes the descriptors and the listed
        // expansions alike. The order counts too: alternative i has to match line i of the vector.
        ASSERT_EQ(p.descs.size(), expansions.size()) << p.error;
        for (size_t i = 0; i < expansions.size(); ++i) {
            std::string printed;
            if (!p.descs[i]->ToPrivateText(p.out, printed)) printed = p.descs[i]->ToText();
            // Printed text ends in a checksum, so one is computed for the listed expansion before
            // the two are compared.
            EXPECT_EQ(printed, AppendDescriptorChecksum(Reencode(expansions[i])));
        }
    }
}

TEST(ParseDescriptorsTest, PublishedInvalidDescriptorsFailWithAMessage)
{
    for (const std::string file : {"bip-0381-test-vectors.txt", "bip-0382-test-vectors.txt", "bip-0383-test-vectors.txt",
                                   "bip-0384-test-vectors.txt", "bip-0385-test-vectors.txt", "bip-0386-test-vectors.txt",
                                   "bip-0387-test-vectors.txt", "bip-0389-test-vectors.txt"}) {
        const std::vector<std::string> invalid = VectorLinesBetween(file, "Invalid", "");
        // Without this check, a file whose "Invalid" section was not found would give an empty
        // loop and the test would pass without having tried anything.
        EXPECT_FALSE(invalid.empty()) << file;
        for (const std::string& text : invalid) {
            SCOPED_TRACE(text);
            // Only the refusal is required here, not a particular wording. The exact messages are
            // pinned by the Messages test.
            EXPECT_NE(ParseFailure(Reencode(text)), "<parsed>");
        }
    }
}

TEST(ParseDescriptorsTest, Messages)
{
    const ExtPrivKey master = FixedMaster(31);
    const std::string xpub = EncodeExtendedPubKey(master.ToPublic());
    struct Case {
        std::string text;
        // The exact message expected, or "<parsed>" for a text at the edge of a limit that must
        // still be accepted.
        std::string error;
    };
    // Limits are tried on both sides. In sh(), a key push takes 34 bytes and the two counts and
    // the opcode take 3, so 15 keys need 15 * 34 + 3 = 513 bytes and fit in 520, while 16 need 547
    // and do not. In wsh() that limit does not apply: 20 keys pass and 21 fail on the key count.
    // Some rows also fix which check comes first: 13 policy keys with threshold 13 complain about
    // the key count, 12 keys with the same threshold about the threshold.
    const Case cases[] = {
        {"sh(combo(" + PK_A + "))", "Can only have combo() at top level"},
        {"tr(" + X_A + ",multi(1," + X_B + "))", "Can only have multi/sortedmulti at top level, in sh(), or in wsh()"},
        {"multi_a(1," + X_A + ")", "Can only have multi_a/sortedmulti_a inside tr()"},
        {"wsh(sortedmulti_a(1," + X_A + "))", "Can only have multi_a/sortedmulti_a inside tr()"},
        {"wsh(wpkh(" + PK_A + "))", "Can only have wpkh() at top level or inside sh()"},
        {"wsh(sh(pk(" + PK_A + ")))", "Can only have sh() at top level"},
        {"wsh(wsh(pk(" + PK_A + ")))", "Can only have wsh() at top level or inside sh()"},
        {"sh(addr(" + EncodeAddress(WitnessV0KeyHash{}) + "))", "Can only have addr() at top level"},
        {"sh(tr(" + X_A + "))", "Can only have tr at top level"},
        {"sh(rawtr(" + X_A + "))", "Can only have rawtr at top level"},
        {"sh(raw(00))", "Can only have raw() at top level"},
        {"sh(mldsa(" + PK_A + "))", "A function is needed within P2SH"},
        {"wsh(mldsa87(" + PK_A + "))", "A function is needed within P2WSH"},
        {"foo(" + PK_A + ")", "'foo(" + PK_A + ")' is not a valid descriptor function"},
        {"", "'' is not a valid descriptor function"},
        // Text left over after an expression says so.
        {"pk(" + PK_A + "))", "Unexpected text ')' after the expression"},
        {"sh(pk(" + PK_A + "),pk(" + PK_B + "))", "sh(): Unexpected text ',pk(" + PK_B + ")' after the expression"},
        {"wsh(pk(" + PK_A + "),x)", "wsh(): Unexpected text ',x' after the expression"},
        // Key errors arrive with the function's prefix.
        {"pk(bad)", "pk(): key 'bad' is not valid"},
        {"pkh(" + X_A + ")", "pkh(): Pubkey '" + X_A + "' is invalid"},
        {"combo(" + PK_A + "/0)", "combo(): key '" + PK_A + "' is not valid"},
        {"wpkh(" + PK_U + ")", "wpkh(): Uncompressed keys are not allowed"},
        {"sh(wpkh(" + PK_U + "))", "wpkh(): Uncompressed keys are not allowed"},
        {"mldsa(" + PK_U + ")", "mldsa(): Uncompressed keys are not allowed"},
        {"mldsa87([deadbeef]" + PK_A + "]x)", "mldsa87(): Multiple ']' characters found for a single pubkey"},
        {"rawtr(" + PK_U + ")", "rawtr(): Uncompressed keys are not allowed"},
        {"tr(" + PK_U + ")", "tr(): Uncompressed keys are not allowed"},
        // Multisig.
        {"multi(x," + PK_A + ")", "Multi threshold 'x' is not valid"},
        {"multi(1)", "Cannot have 0 keys in multisig; must have between 1 and 20 keys, inclusive"},
        {"multi(0," + PK_A + ")", "Multisig threshold cannot be 0, must be at least 1"},
        {"multi(2," + PK_A + ")",
         "Multisig threshold cannot be larger than the number of keys; threshold is 2 but only 1 keys specified"},
        {"multi(1," + Repeat(PK_A, 4) + ")", "Cannot have 4 pubkeys in bare multisig; only at most 3 pubkeys"},
        {"wsh(multi(1," + Repeat(PK_A, 21) + "))",
         "Cannot have 21 keys in multisig; must have between 1 and 20 keys, inclusive"},
        {"wsh(multi(1," + Repeat(PK_A, 20) + "))", "<parsed>"},
        {"sh(multi(1," + Repeat(PK_A, 15) + "))", "<parsed>"},
        {"sh(multi(1," + Repeat(PK_A, 16) + "))", "P2SH script is too large, 547 bytes is larger than 520 bytes"},
        {"multi(1," + PK_A + ",bad)", "Multi: key 'bad' is not valid"},
        {"multi(1," + PK_A + "}x{)", "Multi: expected ',', got '}'"},
        {"tr(" + X_A + ",multi_a(1))", "Cannot have 0 keys in multi_a; must have between 1 and 999 keys, inclusive"},
        {"tr(" + X_A + ",multi_a(1," + Repeat(X_B, 1000) + "))",
         "Cannot have 1000 keys in multi_a; must have between 1 and 999 keys, inclusive"},
        {"multi(1," + xpub + "/<0;1>," + xpub + "/<0;1;2>)", "multi(): Multipath derivation paths have mismatched lengths"},
        {"tr(" + X_A + ",sortedmulti_a(1," + xpub + "/<0;1>," + xpub + "/<0;1;2>))",
         "multi(): Multipath derivation paths have mismatched lengths"},
        // ML-DSA policies.
        {"mldsapolicy(x," + PK_A + ")", "mldsapolicy(): threshold 'x' is not valid"},
        {"mldsapolicy87(1)", "mldsapolicy87(): must have between 1 and 12 keys, got 0"},
        {"mldsapolicy(13," + Repeat(PK_A, 13) + ")", "mldsapolicy(): must have between 1 and 12 keys, got 13"},
        {"mldsapolicy(13," + Repeat(PK_A, 12) + ")", "mldsapolicy(): threshold 13 is not in 1..12"},
        {"mldsapolicy87(0," + PK_A + ")", "mldsapolicy87(): threshold 0 is not in 1..1"},
        {"mldsapolicy87(1,bad)", "mldsapolicy87(): key 'bad' is not valid"},
        {"mldsapolicy(1," + PK_A + "}x{)", "mldsapolicy(): expected ',', got '}'"},
        {"mldsapolicy(1," + xpub + "/<0;1>," + xpub + "/<0;1;2>)",
         "mldsapolicy(): multipath derivation paths have mismatched lengths"},
        // Addresses, raw scripts, rawtr.
        {"addr(bad)", "Address is not valid"},
        {"raw(0)", "Raw script is not hex"},
        {"raw()", "Raw script is not hex"},
        {"rawtr(" + X_A + "," + X_B + ")", "rawtr(): only one key expected."},
        // Taproot trees.
        {"tr(bad)", "tr(): key 'bad' is not valid"},
        {"tr(" + X_A + "}pk(" + X_B + "))", "tr: expected ',', got '}'"},
        {"tr(" + X_A + ",{pk(" + X_B + ")})", "tr(): expected ',' after script expression"},
        {"tr(" + X_A + ",{pk(" + X_B + "),pk(" + X_A + ")}x)", "tr(): expected ')' after script expression"},
        {"tr(" + X_A + ",{pk(" + X_B + "),pk(" + X_A + "))", "tr(): expected '}' after script expression"},
        {"tr(" + X_A + "," + std::string(8, '{') + "pk(" + X_B + ")", "tr() supports at most 7 nesting levels"},
        {"tr(" + X_A + ",pk(bad))", "pk(): key 'bad' is not valid"},
        {"tr(" + X_A + ",{pk(" + xpub + "/<0;1>/*),pk(" + xpub + "/<0;1;2>/*)})",
         "tr(): Multipath subscripts have mismatched lengths"},
        {"tr(" + xpub + "/<0;1;2>/*,pk(" + xpub + "/<0;1>/*))", "tr(): Multipath subscripts have mismatched lengths"},
        {"tr(" + xpub + "/<0;1>/*,pk(" + xpub + "/<0;1;2>/*))",
         "tr(): Multipath internal key mismatches multipath subscripts lengths"},
        {"tr(" + xpub + "/<0;1>/*,{pk(" + xpub + "/<3;4;5>/*),pk(" + X_B + ")})",
         "tr(): Multipath internal key mismatches multipath subscripts lengths"},
        // Checksums.
        {"raw(deadbeef)#89f8spxq",
         "Provided checksum '89f8spxq' does not match computed checksum '89f8spxm'"},
    };
    for (const Case& c : cases) {
        // The trace is cut short because some texts are huge: 1000 x-only keys with their commas
        // alone make 64999 characters.
        SCOPED_TRACE(c.text.substr(0, 200));
        // The comparison covers the full string, so rewording a parser message, or reordering
        // checks so that another one fires first, breaks the matching row.
        EXPECT_EQ(ParseFailure(c.text), c.error);
    }
    // The same text is complete except for its checksum, so the mandatory flag alone accounts for
    // this refusal.
    Parsed missing = Parse("raw(deadbeef)", true);
    EXPECT_TRUE(missing.descs.empty());
    EXPECT_EQ(missing.error, "Missing checksum");
}

/** The key-expression positions of a parsed descriptor, depth first in text order. */
void CollectKeyIndexes(const DescriptorImpl& desc, std::vector<uint32_t>& out)
{
    // An expression's own keys go in before those of its nested expressions. For tr() this is the
    // text order, since the internal key is written ahead of the leaves.
    for (const auto& key : desc.PubkeyArgs()) out.push_back(key->KeyIndex());
    for (const auto& sub : desc.SubDescriptors()) CollectKeyIndexes(*sub, out);
}

std::vector<uint32_t> KeyIndexes(const std::string& text)
{
    Parsed p = Parse(text);
    // EXPECT is used because ASSERT can only return from void functions. Execution therefore goes
    // on after a failed parse, and the emptiness check below keeps the dereference from touching a
    // missing descriptor.
    EXPECT_EQ(p.descs.size(), 1u) << p.error;
    std::vector<uint32_t> out;
    // The key arguments and nested expressions are reached through DescriptorImpl. Casting to a
    // reference throws std::bad_cast if the parser ever returns another type, instead of yielding
    // a null pointer.
    if (!p.descs.empty()) CollectKeyIndexes(dynamic_cast<const DescriptorImpl&>(*p.descs[0]), out);
    return out;
}

TEST(ParseDescriptorsTest, StructureOfWhatParses)
{
    EXPECT_EQ(KeyIndexes("wsh(multi(1," + PK_A + "," + PK_B + "))"), (std::vector<uint32_t>{0, 1}));
    // Numbering runs through the whole descriptor and goes by position, not by key: X_A appears
    // twice and gets both 0 and 2. Wrappers such as sh(wsh()) in the next check use up no number.
    EXPECT_EQ(KeyIndexes("tr(" + X_A + ",{pk(" + X_B + "),pk(" + X_A + ")})"), (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(KeyIndexes("sh(wsh(pkh(" + PK_A + ")))"), (std::vector<uint32_t>{0}));

    Parsed ml = Parse("mldsa(" + PK_A + ")");
    ASSERT_EQ(ml.descs.size(), 1u);
    EXPECT_EQ(ml.descs[0]->ProducedOutputType(), OutputType::MLDSA44);
    Parsed ml87 = Parse("mldsapolicy87(1," + PK_A + "," + PK_B + ")");
    ASSERT_EQ(ml87.descs.size(), 1u);
    EXPECT_EQ(ml87.descs[0]->ProducedOutputType(), OutputType::MLDSA87);
    // Printing must keep the function name with its 87 suffix, the threshold and the order of the
    // keys.
    EXPECT_EQ(ml87.descs[0]->ToText(), AppendDescriptorChecksum("mldsapolicy87(1," + PK_A + "," + PK_B + ")"));

    // A two-way key with a plain one gives two descriptors, both with the plain key.
    const ExtPrivKey master = FixedMaster(32);
    const std::string xpub = EncodeExtendedPubKey(master.ToPublic());
    Parsed multi = Parse("wsh(multi(1," + xpub + "/<0;1>/*," + PK_A + "))");
    ASSERT_EQ(multi.descs.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(multi.descs[i]->ToText(),
                  AppendDescriptorChecksum("wsh(multi(1," + xpub + "/" + std::to_string(i) + "/*," + PK_A + "))"));
    }
    // Alternatives are paired by position and not combined. <0;1> and <2;3> give two descriptors,
    // with steps (0, 2) and (1, 3), rather than four; the plain leaf is repeated in both.
    Parsed tr = Parse("tr(" + xpub + "/<0;1>/*,{pk(" + X_A + "),pk(" + xpub + "/<2;3>/*)})");
    ASSERT_EQ(tr.descs.size(), 2u);
    EXPECT_EQ(tr.descs[1]->ToText(),
              AppendDescriptorChecksum("tr(" + xpub + "/1/*,{pk(" + X_A + "),pk(" + xpub + "/3/*)})"));
    // Private keys read before a failure stay in the provider.
    const std::string wif = EncodeWifSecret(master.m_key);
    Parsed partial = Parse("multi(1," + wif + ",bad)");
    EXPECT_TRUE(partial.descs.empty());
    // The valid key came before the bad one and was already stored. A filled provider is thus no
    // sign of success; callers have to look at the descriptors or the error.
    EXPECT_EQ(partial.out.keys.size(), 1u);
}

TEST(ParseDescriptorsTest, HostileTextFailsCleanly)
{
    // Deep nesting, unbalanced brackets and overlong keys end in a message, never in a crash.
    const std::vector<std::string> texts = {
        "tr(" + X_A + "," + std::string(10000, '{') + "pk(" + X_B + ")" + std::string(10000, '}') + ")",
        std::string(10000, '(') + std::string(10000, ')'),
        "sh(" + std::string(5000, '(') + ")",
        std::string(20000, 's') + "h(pk(" + PK_A + "))",
        "pk(" + std::string(100000, '0') + ")",
        "pk(" + std::string(100000, '[') + ")",
        "wsh(multi(1," + Repeat("[deadbeef/" + std::string(5000, '1') + "]" + PK_A, 3) + "))",
        "raw(" + std::string(100001, 'a') + ")",
    };
    // These texts fail for different reasons. The 10000 braces exceed the nesting limit of 7, for
    // example, and the raw() argument has 100001 digits, an odd number that cannot form whole
    // bytes.
    for (const std::string& text : texts) EXPECT_NE(ParseFailure(text), "<parsed>");

    // The seed is fixed and the output of mt19937 is set by the C++ standard, so a failing text
    // comes up again on every run. Reducing with % keeps it that way, whereas the results of the
    // standard distributions may differ between libraries.
    std::mt19937 rng(12345);
    // Brackets, separators and the letters of function names dominate, which lets random text
    // resemble descriptor syntax more often than arbitrary bytes would.
    const std::string alphabet = "()[]{},/*'h<>;#0123456789abcdefpkshwrtmuli_x" + PK_A.substr(0, 4);
    for (int i = 0; i < 3000; ++i) {
        std::string text;
        // Lengths run from 0 to 39, so the empty text is covered as well.
        const size_t len = rng() % 40;
        for (size_t j = 0; j < len; ++j) text += alphabet[rng() % alphabet.size()];
        // About half of the texts become the script part of a valid-looking tr(). Otherwise nearly
        // all of them would stop at an unknown function name and hardly reach the tree parser.
        if (rng() % 2) text = "tr(" + X_A + "," + text + ")";
        Parsed p = Parse(text);
        // A random text may happen to be valid, so success is accepted. What must not occur is an
        // empty result without a message.
        if (p.descs.empty()) {
            EXPECT_FALSE(p.error.empty()) << text;
        }
    }
}

} // namespace
