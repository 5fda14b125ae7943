/*
 * Exercises miniscript inside wsh() and tr(): which texts parse, how they print, what refuses them
 * and what they expand to. One table runs through Printed, which parses its own output again, and
 * another compares the messages of ParseFailure. The remaining tests take parsed descriptors
 * further, through multipath and private keys, script expansion and inference back from the output
 * script. Expansion is given the provider that the same parse filled, since private keys from the
 * text are kept there and not in the printed form.
 */
#include <descriptors/descriptors_test_util.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace descriptors_test;

const std::string MS_A = "03a34b99f22c790c4e36b2b3c2c35a36db06226e41c692fc82b8b56ac1c540c5bd";
const std::string MS_B = "02df12b7035bdac8e3bab862a3a83d06ea6b17b6753d52edecba9be46f5d09e076";
const std::string MS_C = "0379e45b3cf75f9c5f9befd8e9506fb962f6a9d185ac87001ec44a8d3df8d4a9e3";
// Dropping the two digits of the prefix byte leaves the 64-digit x coordinate. These strings are
// built from the ones above during start-up, so they must stay below them.
const std::string MS_XA = MS_A.substr(2);
const std::string MS_XB = MS_B.substr(2);

/** The text a descriptor prints (without checksum), after checking that it parses back to itself. */
std::string Printed(const std::string& text)
{
    Parsed p = Parse(text);
    // Refusals, and multipath texts that give several descriptors, come back in angle brackets, so
    // one table can hold printed forms and errors alike.
    if (p.descs.size() != 1) return "<" + p.error + ">";
    const std::string printed = p.descs[0]->ToText();
    Parsed again = Parse(printed);
    EXPECT_EQ(again.descs.size(), 1u) << again.error;
    if (again.descs.size() == 1) {
        EXPECT_EQ(again.descs[0]->ToText(), printed);
        // Ranged descriptors are compared by text alone. For the others p.out serves both
        // expansions, since the printed text brings no private keys of its own.
        if (!p.descs[0]->IsRange()) {
            EXPECT_EQ(ExpandHex(*again.descs[0], 0, p.out), ExpandHex(*p.descs[0], 0, p.out));
        }
    }
    // The last nine characters are "#" and the eight-character checksum.
    return printed.substr(0, printed.size() - 9);
}

TEST(MiniscriptDescriptorTest, PrintedForms)
{
    struct Case {
        std::string text;
        std::string printed;
    };
    // The printer prefers the short notation: c:pk_k(K) becomes pk(K), and_v(X,1) becomes t:X,
    // or_i(0,X) becomes l:X, or_i(X,0) becomes u:X and andor(X,Y,0) becomes and_n(X,Y). A v:
    // expression leaves nothing on the stack, so it is refused as the whole of wsh() but accepted
    // as the first arm of and_v.
    const Case cases[] = {
        {"wsh(c:pk_k(" + MS_A + "))", "wsh(pk(" + MS_A + "))"},
        {"wsh(and_v(v:pk(" + MS_A + "),1))", "wsh(tv:pk(" + MS_A + "))"},
        {"wsh(or_i(0,pk(" + MS_A + ")))", "wsh(l:pk(" + MS_A + "))"},
        {"wsh(or_i(pk(" + MS_A + "),0))", "wsh(u:pk(" + MS_A + "))"},
        {"wsh(andor(pk(" + MS_A + "),pk(" + MS_B + "),0))", "wsh(and_n(pk(" + MS_A + "),pk(" + MS_B + ")))"},
        {"wsh(vc:pk_k(" + MS_A + "))", "<v:pk(" + MS_A + ") is not sane>"},
        {"wsh(and_v(vc:pk_k(" + MS_A + "),pk(" + MS_B + ")))", "wsh(and_v(v:pk(" + MS_A + "),pk(" + MS_B + ")))"},
        {"wsh(and_v(v:pk(" + MS_A + "),older(2147483647)))", "wsh(and_v(v:pk(" + MS_A + "),older(2147483647)))"},
        {"wsh(and_v(v:pkh(" + MS_A + "),after(500000000)))", "wsh(and_v(v:pkh(" + MS_A + "),after(500000000)))"},
        {"wsh(or_d(pk(" + MS_A + "),pk(" + MS_B + ")))", "wsh(or_d(pk(" + MS_A + "),pk(" + MS_B + ")))"},
        {"wsh(thresh(2,pk(" + MS_A + "),s:pk(" + MS_B + "),s:pk(" + MS_C + ")))",
         "wsh(thresh(2,pk(" + MS_A + "),s:pk(" + MS_B + "),s:pk(" + MS_C + ")))"},
        {"wsh(and_v(v:multi(1," + MS_A + "," + MS_B + "),sha256(" + std::string(64, 'a') + ")))",
         "wsh(and_v(v:multi(1," + MS_A + "," + MS_B + "),sha256(" + std::string(64, 'a') + ")))"},
        {"tr(" + MS_XA + ",and_v(v:pk(" + MS_XB + "),older(10)))", "tr(" + MS_XA + ",and_v(v:pk(" + MS_XB + "),older(10)))"},
        {"tr(" + MS_XA + ",pkh(" + MS_XB + "))", "tr(" + MS_XA + ",pkh(" + MS_XB + "))"},
        {"tr(" + MS_XA + ",{and_b(pk(" + MS_XB + "),a:pk(" + MS_XA + ")),multi_a(1," + MS_XB + ")})",
         "tr(" + MS_XA + ",{and_b(pk(" + MS_XB + "),a:pk(" + MS_XA + ")),multi_a(1," + MS_XB + ")})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Printed(c.text), c.printed);
    }
}

TEST(MiniscriptDescriptorTest, Refusals)
{
    struct Case {
        std::string text;
        std::string error;
    };
    // Expected for or_d, andor and the l: and j: wrappers, whose scripts branch with OP_IF or
    // OP_NOTIF. thresh adds up its arms with OP_ADD instead and is accepted in a leaf.
    const std::string cond = "OP_IF/OP_NOTIF is not allowed in Taproot miniscript under reduced-data (outputs would be unspendable)";
    // The message tells how far a text got. What cannot be read as miniscript, such as older(0), 2
    // of 1 keys or a 63-digit hash, ends in "A function is needed within P2WSH". What reads but
    // breaks the type rules is "invalid": and_b wants a wrapped second arm such as s:pk. What is
    // well typed can still be "not sane", for instance without a signature or with a repeated key.
    // A bad key is reported ahead of a wrong context.
    const Case cases[] = {
        {"wsh(older(10))", "older(10) is not sane: witnesses without signature exist"},
        {"and_v(v:pk(" + MS_A + "),pk(" + MS_B + "))", "Miniscript expressions can only be used in wsh or tr."},
        {"sh(and_v(v:pk(" + MS_A + "),pk(" + MS_B + ")))", "Miniscript expressions can only be used in wsh or tr."},
        {"wsh(and_v(v:pk(" + MS_A + "),pk(" + MS_B + ")))", "<parsed>"},
        {"tr(" + MS_XA + ",or_d(pk(" + MS_XA + "),pk(" + MS_XB + ")))", cond},
        {"tr(" + MS_XA + ",andor(pk(" + MS_XA + "),pk(" + MS_XB + "),pk(" + MS_XA + ")))", cond},
        {"tr(" + MS_XA + ",l:pk(" + MS_XA + "))", cond},
        {"tr(" + MS_XA + ",and_v(v:pk(" + MS_XA + "),j:pk(" + MS_XB + ")))", cond},
        {"tr(" + MS_XA + ",thresh(1,pk(" + MS_XA + "),s:pk(" + MS_XB + ")))", "<parsed>"},
        {"wsh(and_v(v:pk(bad),pk(" + MS_B + ")))", "key 'bad' is not valid"},
        {"and_v(v:pk(bad),pk(" + MS_B + "))", "key 'bad' is not valid"},
        {"wsh(and_v(v:pk(" + MS_A + "),pk(" + MS_A + ")))",
         "and_v(v:pk(" + MS_A + "),pk(" + MS_A + ")) is not sane: contains duplicate public keys"},
        {"wsh(v:c:pk_k(" + MS_A + "))", "A function is needed within P2WSH"},
        {"wsh(and_v(vv:pk(" + MS_A + "),pk(" + MS_B + ")))", "A function is needed within P2WSH"},
        {"wsh(and_v(v:pk(" + MS_A + "),older(0)))", "A function is needed within P2WSH"},
        {"wsh(and_v(v:pk(" + MS_A + "),older(2147483648)))", "A function is needed within P2WSH"},
        {"wsh(thresh(2,pk(" + MS_A + ")))", "A function is needed within P2WSH"},
        {"wsh(thresh(0,pk(" + MS_A + ")))", "A function is needed within P2WSH"},
        {"wsh(and_v(v:pk(" + MS_A + "),sha256(" + std::string(63, 'a') + ")))", "A function is needed within P2WSH"},
        {"tr(" + MS_XA + ",and_v(v:multi(1," + MS_XB + "),older(5)))", "'and_v(v:multi(1," + MS_XB + "),older(5))' is not a valid descriptor function"},
        {"wsh(and_v(v:multi_a(1," + MS_A + "),older(5)))", "A function is needed within P2WSH"},
        {"wsh(pk(" + MS_A + ")x)", "A function is needed within P2WSH"},
        {"wsh(and_b(pk(" + MS_A + "),pk(" + MS_B + ")))", "and_b(pk(" + MS_A + "),pk(" + MS_B + ")) is invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseFailure(c.text), c.error);
    }
    // Past 3600 bytes a P2WSH miniscript is refused.
    std::string big = "wsh(thresh(1,pk(" + MS_A + ")";
    // s:pk takes 37 bytes: OP_SWAP, a 34-byte key push, OP_CHECKSIG and the OP_ADD of thresh. 110
    // of them make 4070 bytes. The repeated key does not show in the message, because the size
    // already stops the parse.
    for (int i = 0; i < 110; ++i) big += ",s:pk(" + MS_B + ")";
    EXPECT_EQ(ParseFailure(big + "))"), "A function is needed within P2WSH");
}

TEST(MiniscriptDescriptorTest, MultipathAndKeys)
{
    const ExtPrivKey master = FixedMaster(51);
    const std::string xpub = EncodeExtendedPubKey(master.ToPublic());
    Parsed two = Parse("wsh(and_v(v:pk(" + xpub + "/<0;1>/*),pk(" + MS_A + ")))");
    ASSERT_EQ(two.descs.size(), 2u) << two.error;
    // The key without a specifier is repeated unchanged in both descriptors.
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(two.descs[i]->ToText(), AppendDescriptorChecksum("wsh(and_v(v:pk(" + xpub + "/" + std::to_string(i) +
                                                                   "/*),pk(" + MS_A + ")))"));
    }
    EXPECT_EQ(ParseFailure("wsh(and_v(v:pk(" + xpub + "/<0;1>/*),pk(" + xpub + "/<2;3;4>/*)))"),
              "Miniscript: Multipath derivation paths have mismatched lengths");

    // Two different keys that need the text's private keys to derive are no duplicates.
    const std::string xprv1 = EncodeExtendedKey(master);
    const std::string xprv2 = EncodeExtendedKey(FixedMaster(52));
    Parsed hardened = Parse("wsh(and_v(v:pk(" + xprv1 + "/0h/*),pk(" + xprv2 + "/0h/*)))");
    EXPECT_EQ(hardened.descs.size(), 1u) << hardened.error;
    EXPECT_EQ(ParseFailure("wsh(and_v(v:pk(" + xprv1 + "/0h/*),pk(" + xprv1 + "/0h/*)))").find("contains duplicate public keys") !=
                  std::string::npos,
              true);
    std::string priv;
    ASSERT_TRUE(hardened.descs[0]->ToPrivateText(hardened.out, priv));
    EXPECT_EQ(priv, AppendDescriptorChecksum("wsh(and_v(v:pk(" + xprv1 + "/0h/*),pk(" + xprv2 + "/0h/*)))"));
    // Private keys are taken from the provider passed in, so an empty one makes the call fail even
    // though the descriptor was parsed from private text.
    EXPECT_FALSE(hardened.descs[0]->ToPrivateText(FlatSigningProvider{}, priv));

    // The keys go into the provider under their ids: the key id in P2WSH, the hash of the x coordinate in tapscript.
    Parsed wsh = Parse("wsh(and_v(v:pk(" + MS_A + "),older(10)))");
    ASSERT_EQ(wsh.descs.size(), 1u);
    FlatSigningProvider wsh_out;
    std::vector<CScript> scripts;
    ASSERT_TRUE(wsh.descs[0]->ExpandScripts(0, wsh.out, scripts, wsh_out));
    const CPubKey a(Hex(MS_A));
    EXPECT_TRUE(wsh_out.pubkeys.contains(a.GetID()));
    // One signature and the witness script.
    EXPECT_EQ(wsh.descs[0]->MaxSpendStackItems(), 2);
    EXPECT_TRUE(wsh.descs[0]->MaxSpendWeight(false).has_value());
    // OP_0, one push byte and the 32-byte script hash: 1 + 1 + 32 = 34.
    EXPECT_EQ(wsh.descs[0]->OutputScriptSize(), 34);
    Parsed tr = Parse("tr(" + MS_XB + ",and_v(v:pk(" + MS_A + "),older(10)))");
    ASSERT_EQ(tr.descs.size(), 1u) << tr.error;
    FlatSigningProvider tr_out;
    ASSERT_TRUE(tr.descs[0]->ExpandScripts(0, tr.out, scripts, tr_out));
    // begin() + 1 skips the prefix byte. The entry found under this id is still the full key with
    // its 03 prefix, because the leaf names the key in its 33-byte form.
    const CKeyID xid{Hash160(std::span<const unsigned char>{a.begin() + 1, 32})};
    ASSERT_TRUE(tr_out.pubkeys.contains(xid));
    EXPECT_EQ(tr_out.pubkeys.at(xid), a);
}

TEST(MiniscriptDescriptorTest, InferredBackFromScripts)
{
    for (const std::string& text : {"wsh(and_v(v:pk(" + MS_A + "),older(10)))",
                                   "wsh(or_d(pk(" + MS_A + "),and_v(v:pkh(" + MS_B + "),after(100))))",
                                   "tr(" + MS_XA + ",and_v(v:pk(" + MS_XB + "),older(10)))"}) {
        SCOPED_TRACE(text);
        Parsed p = Parse(text);
        ASSERT_EQ(p.descs.size(), 1u) << p.error;
        FlatSigningProvider provider;
        std::vector<CScript> scripts;
        // The output holds just a script hash or a tweaked key. What lies behind it has to come
        // from the provider, which this expansion fills.
        ASSERT_TRUE(p.descs[0]->ExpandScripts(0, p.out, scripts, provider));
        // Origins left in the provider could put a "[fingerprint/path]" prefix before the inferred
        // keys, which the input text does not have.
        provider.origins.clear();
        EXPECT_EQ(InferDescriptorFromScript(scripts.at(0), provider)->ToText(), p.descs[0]->ToText());
    }
}

TEST(MiniscriptDescriptorTest, DeepWrapperChainsUseConstantStack)
{
    // 200,000 wrapper letters: parsed, printed, expanded and freed without recursion.
    const std::string text = "tr(" + MS_XA + "," + std::string(200000, 'n') + ":pk(" + MS_XB + "))";
    Parsed p = Parse(text);
    ASSERT_EQ(p.descs.size(), 1u) << p.error;
    EXPECT_EQ(p.descs[0]->ToText(), AppendDescriptorChecksum(text));
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    EXPECT_TRUE(p.descs[0]->ExpandScripts(0, p.out, scripts, out));
    // Each n: adds an opcode, which puts the script far past the P2WSH size bound. The test asks
    // for a refusal of whatever wording, reached without exhausting the stack.
    EXPECT_NE(ParseFailure("wsh(" + std::string(200000, 'n') + ":pk(" + MS_A + "))"), "<parsed>");
}

} // namespace
