// "getdescriptorinfo" and "deriveaddresses" over descriptors of one known extended key: the canonical text and
// checksums, multipath expansions, ranges, the checksum option, combo() and the descriptors without an address.

#include "util_rpc_test_util.h"

#include <addresstype.h>
#include <key.h>
#include <key_io.h>
#include <script/descriptor.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace util_rpc_test {
namespace {

// Gives the tests one extended key in private and public form, and a second way to compute
// addresses from it. Expected values from Wpkh do not pass through the descriptor code, so an
// error there cannot hide in both sides of a comparison.
class DescriptorCommandsTest : public UtilCommandsTest
{
protected:
    ExtPrivKey m_master;
    std::string m_xprv;
    std::string m_xpub;

    void SetUp() override
    {
        // The base fixture is set up first, as the key members build on top of it.
        UtilCommandsTest::SetUp();
        // A constant seed, so the key and the addresses derived from it are the same on each run.
        const std::vector<unsigned char> seed(32, 0x11);
        m_master.SetFromSeed(seed);
        m_xprv = EncodeExtendedKey(m_master);
        m_xpub = EncodeExtendedPubKey(m_master.ToPublic());
    }

    /** The P2WPKH address of master/branch/index, derived without descriptors. */
    std::string Wpkh(unsigned int branch, unsigned int index) const
    {
        ExtPubKey step;
        ExtPubKey child;
        // Derivation starts from the public key, so branch and index must be unhardened, below
        // 2^31. EXPECT is used because the fatal ASSERT forms need a function that returns void.
        EXPECT_TRUE(m_master.ToPublic().DeriveChild(step, branch));
        EXPECT_TRUE(step.DeriveChild(child, index));
        return EncodeAddress(WitnessV0KeyHash{uint160{child.pubkey.GetID()}});
    }

    // Adds the quotes but escapes nothing, so the text must hold no quote or backslash.
    std::string Quoted(const std::string& text) const { return "\"" + text + "\""; }
};

TEST_F(DescriptorCommandsTest, InfoShowsThePublicTextAndTheChecksumOfTheTextAsPassed)
{
    // The private key is passed without a checksum, which this command accepts, unlike
    // "deriveaddresses".
    const std::string given = "wpkh(" + m_xprv + "/0/*)";
    const JsonValue info = Run("getdescriptorinfo", "[" + Quoted(given) + "]");
    EXPECT_EQ(Keys(info),
              (std::vector<std::string>{"descriptor", "checksum", "isrange", "issolvable", "hasprivatekeys"}));
    // The private key is replaced by its public form, and the appended checksum is computed over
    // that new text.
    EXPECT_EQ(info["descriptor"].get_str(), AppendDescriptorChecksum("wpkh(" + m_xpub + "/0/*)"));
    // The checksum is that of the private text, not of the public text the "descriptor" member carries.
    EXPECT_EQ(info["checksum"].get_str(), ComputeDescriptorChecksum(given));
    // A descriptor checksum is the last 8 characters, after the '#'.
    EXPECT_NE(info["descriptor"].get_str().substr(info["descriptor"].get_str().size() - 8), info["checksum"].get_str());
    EXPECT_TRUE(info["isrange"].AsBool());
    EXPECT_TRUE(info["issolvable"].AsBool());
    EXPECT_TRUE(info["hasprivatekeys"].AsBool());

    // The opposite case: a single public key without a wildcard, passed with its checksum.
    const JsonValue public_info = Run("getdescriptorinfo", "[" + Quoted(AppendDescriptorChecksum("wpkh(" + KEY_1 + ")")) + "]");
    EXPECT_FALSE(public_info["isrange"].AsBool());
    EXPECT_FALSE(public_info["hasprivatekeys"].AsBool());
    // A raw script says nothing about how to spend it, so it is not solvable.
    EXPECT_FALSE(Run("getdescriptorinfo", "[\"raw(6a)\"]")["issolvable"].AsBool());

    const std::string wrong = Refusal("getdescriptorinfo", "[" + Quoted(given + "#qqqqqqqq") + "]");
    // rfind with position 0 is a prefix test. The message goes on with the computed checksum,
    // which is left out here.
    EXPECT_EQ(wrong.rfind("-5 Provided checksum 'qqqqqqqq' does not match computed checksum '", 0), 0U) << wrong;
}

TEST_F(DescriptorCommandsTest, MultipathInfoListsEveryExpansion)
{
    // "<0;1>" stands for two descriptors that differ in that one step. The extra member
    // "multipath_expansion" appears in this case and not for the single-path descriptor above.
    const JsonValue info = Run("getdescriptorinfo", "[" + Quoted("wpkh(" + m_xpub + "/<0;1>/*)") + "]");
    EXPECT_EQ(Keys(info), (std::vector<std::string>{"descriptor", "multipath_expansion", "checksum", "isrange",
                                                    "issolvable", "hasprivatekeys"}));
    ASSERT_EQ(info["multipath_expansion"].Size(), 2U);
    // "descriptor" holds the first expansion, not the text with the "<0;1>" in it.
    EXPECT_EQ(info["multipath_expansion"][0].get_str(), info["descriptor"].get_str());
    EXPECT_EQ(info["multipath_expansion"][1].get_str(), AppendDescriptorChecksum("wpkh(" + m_xpub + "/1/*)"));
}

TEST_F(DescriptorCommandsTest, RangesSelectThePositions)
{
    const std::string ranged = Quoted(AppendDescriptorChecksum("wpkh(" + m_xpub + "/0/*)"));
    const std::string first_three = "[\"" + Wpkh(0, 0) + "\",\"" + Wpkh(0, 1) + "\",\"" + Wpkh(0, 2) + "\"]";
    // A single number is the end of the range, which starts at 0 and includes its end: 2 gives
    // positions 0, 1 and 2.
    EXPECT_EQ(Run("deriveaddresses", "[" + ranged + ", 2]").WriteJson(), first_three);
    EXPECT_EQ(Run("deriveaddresses", "[" + ranged + ", [0, 2]]").WriteJson(), first_three);
    // Begin may equal end, which selects exactly one position.
    EXPECT_EQ(Run("deriveaddresses", "[" + ranged + ", [5, 5]]").WriteJson(), "[\"" + Wpkh(0, 5) + "\"]");
    EXPECT_EQ(Refusal("deriveaddresses", "[" + ranged + "]"), "-8 Range must be specified for a ranged descriptor");
    // A null range counts as not given, so an options argument can follow it without choosing a
    // range.
    EXPECT_EQ(Refusal("deriveaddresses", "[" + ranged + ", null, {}]"),
              "-8 Range must be specified for a ranged descriptor");
    EXPECT_EQ(Refusal("deriveaddresses", "[" + ranged + ", [2, 1]]"),
              "-8 Range specified as [begin,end] must not have begin after end");
    // The range is read before the descriptor.
    EXPECT_EQ(Refusal("deriveaddresses", R"(["nonsense", [-1, 0]])"), "-8 Range should be greater or equal than 0");

    const std::string fixed = Quoted(AppendDescriptorChecksum("wpkh(" + KEY_1 + ")"));
    const JsonValue single = Run("deriveaddresses", "[" + fixed + "]");
    ASSERT_EQ(single.Size(), 1U);
    EXPECT_EQ(Run("deriveaddresses", "[" + fixed + ", null, {}]").WriteJson(), single.WriteJson());
    // Even 0 is refused: what counts is that a range was given, not its value.
    EXPECT_EQ(Refusal("deriveaddresses", "[" + fixed + ", 0]"),
              "-8 Range should not be specified for an un-ranged descriptor");
}

TEST_F(DescriptorCommandsTest, ChecksumIsRequiredUnlessWaived)
{
    const std::string bare = Quoted("wpkh(" + KEY_1 + ")");
    EXPECT_EQ(Refusal("deriveaddresses", "[" + bare + "]"), "-5 Missing checksum");
    const JsonValue waived = Run("deriveaddresses", "[" + bare + ", null, {\"require_checksum\": false}]");
    // The waiver changes only what is accepted; the addresses equal those of the same descriptor
    // with its checksum.
    EXPECT_EQ(waived.WriteJson(), Run("deriveaddresses", "[" + Quoted(AppendDescriptorChecksum("wpkh(" + KEY_1 + ")")) + "]").WriteJson());
    // The option also comes as a top-level named parameter.
    EXPECT_EQ(Run("deriveaddresses", "{\"descriptor\":" + bare + ",\"require_checksum\":false}").WriteJson(),
              waived.WriteJson());
    // The option waives a missing checksum, not a wrong one: a checksum that is present is still
    // verified.
    const std::string wrong = Refusal("deriveaddresses", "[" + Quoted("wpkh(" + KEY_1 + ")#qqqqqqqq") +
                                                              ", null, {\"require_checksum\": false}]");
    EXPECT_EQ(wrong.rfind("-5 Provided checksum 'qqqqqqqq'", 0), 0U) << wrong;
    EXPECT_EQ(Refusal("deriveaddresses", "[" + bare + ", null, {\"x\": 1}]"), "-3 Unexpected key x");
}

TEST_F(DescriptorCommandsTest, ComboSkipsTheBareKeyAndScriptsWithoutAddressAreRefused)
{
    const JsonValue combo = Run("deriveaddresses", "[" + Quoted(AppendDescriptorChecksum("combo(" + KEY_1 + ")")) + "]");
    const CPubKey key{ParseHexBytes(KEY_1)};
    const CTxDestination p2wpkh = WitnessV0KeyHash{uint160{key.GetID()}};
    // The order is that of the combo expansion: P2PKH, P2WPKH, then P2WPKH inside P2SH. The
    // bare-key script comes first in the expansion but has no address, so it is skipped and three
    // entries remain.
    const std::vector<std::string> expected{EncodeAddress(PKHash{uint160{key.GetID()}}), EncodeAddress(p2wpkh),
                                            EncodeAddress(ScriptHashOfScript(ScriptForDestination(p2wpkh)))};
    // Fatal on mismatch, so that the loop does not index past the end of the result.
    ASSERT_EQ(combo.Size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(combo[i].get_str(), expected[i]) << i;

    // The second item is spelled as std::string because the elements of a braced list must share
    // one type for it to be deduced.
    for (const std::string& text : {"pk(" + KEY_1 + ")", std::string{"raw(6a)"}}) {
        EXPECT_EQ(Refusal("deriveaddresses", "[" + Quoted(AppendDescriptorChecksum(text)) + "]"),
                  "-5 Descriptor does not have a corresponding address")
            << text;
    }
    // A hardened step under an extended public key cannot be derived.
    EXPECT_EQ(Refusal("deriveaddresses", "[" + Quoted(AppendDescriptorChecksum("wpkh(" + m_xpub + "/*h)")) + ", 0]"),
              "-5 Cannot derive script without private keys");
}

TEST_F(DescriptorCommandsTest, MultipathGivesOneListPerExpansion)
{
    const JsonValue lists =
        Run("deriveaddresses", "[" + Quoted(AppendDescriptorChecksum("wpkh(" + m_xpub + "/<0;1>/*)")) + ", [3, 4]]");
    // The outer list follows the expansions and the inner ones the positions. The range [3, 4]
    // applies to each branch, so two branches give 2 × 2 addresses.
    EXPECT_EQ(lists.WriteJson(), "[[\"" + Wpkh(0, 3) + "\",\"" + Wpkh(0, 4) + "\"],[\"" + Wpkh(1, 3) + "\",\"" +
                                     Wpkh(1, 4) + "\"]]");
}

TEST_F(DescriptorCommandsTest, MlDsaDescriptorsGiveTheirAddresses)
{
    // The extended private key is passed here, and the range 1 covers positions 0 and 1.
    const JsonValue addresses =
        Run("deriveaddresses", "[" + Quoted(AppendDescriptorChecksum("mldsa(" + m_xprv + "/0/*)")) + ", 1]");
    ASSERT_EQ(addresses.Size(), 2U);
    // Different positions must lead to different keys, and so to different addresses.
    EXPECT_NE(addresses[0].get_str(), addresses[1].get_str());
    // Feeds the derived address back into the other command, which has to recognise it as a script
    // and witness address.
    const JsonValue shown = Run("validateaddress", "[\"" + addresses[0].get_str() + "\"]");
    EXPECT_TRUE(shown["isscript"].AsBool());
    EXPECT_TRUE(shown["iswitness"].AsBool());
    // The member is absent for this kind, unlike for P2WPKH addresses, which do report a witness
    // version.
    EXPECT_FALSE(shown.HasKey("witness_version"));
}

} // namespace
} // namespace util_rpc_test
