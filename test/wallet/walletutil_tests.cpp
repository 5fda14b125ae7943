/*
 * Tests the wallet's version steps and flag names, the default descriptors for each output type
 * and network, and the descriptor record in its serialized form. The descriptors are built from
 * one fixed master key and mostly compared as text without the checksum, so the expected strings
 * can be put together by hand. The network and the mock clock are global state: tests change them
 * freely and rely on TearDown to restore them.
 */
#include <wallet/walletutil.h>

#include <chainparams.h>
#include <key_io.h>
#include <script/signingprovider.h>
#include <streams.h>
#include <util/strencodings.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <ios>
#include <string>
#include <vector>

using namespace wallet;

namespace {

class WalletUtilTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { SelectChainParams(NetworkType::Regtest); }
    void TearDown() override
    {
        // SetUpTestSuite runs once for the whole suite, so a test that switched the network or the
        // clock would otherwise pass its choice on to the next one. Time 0 ends the mocking.
        SetMockTime(0);
        SelectChainParams(NetworkType::Regtest);
    }

    /** A master key at depth 0 whose public key is the curve's generator. */
    static ExtPubKey MasterKey()
    {
        ExtPubKey key;
        // With a fixed chain code and public key, every call gives the same key, so a text encoded
        // in one place can be compared with a descriptor built in another.
        key.chaincode = uint256{ParseHexBytes("3333333333333333333333333333333333333333333333333333333333333333")};
        key.pubkey = CPubKey{ParseHexBytes("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798")};
        return key;
    }

    /** The descriptor's text without its checksum. */
    static std::string TextOf(const WalletDescriptor& desc)
    {
        const std::string text{desc.descriptor->ToText()};
        // Without a '#', find returns npos and substr keeps the whole text.
        return text.substr(0, text.find('#'));
    }
};

TEST_F(WalletUtilTest, ClosestWalletFeatureIsTheLargestStepNotAboveTheVersion)
{
    // Most steps appear with the number just below them and the step itself: 139899 still gives
    // 130000, 139900 gives 139900. Anything below the first step, negative numbers included, gives
    // 0, and anything above the last stays at 169900.
    const std::vector<std::pair<int32_t, int32_t>> cases{
        {-1, 0},          {0, 0},           {10499, 0},        {10500, 10500},   {39999, 10500},
        {40000, 40000},   {59999, 40000},   {60000, 60000},    {129999, 60000},  {130000, 130000},
        {139899, 130000}, {139900, 139900}, {159899, 139900},  {159900, 159900}, {169899, 159900},
        {169900, 169900}, {169901, 169900}, {2147483647, 169900},
    };
    for (const auto& [version, closest] : cases) {
        EXPECT_EQ(ClosestWalletFeature(version), closest) << version;
    }
}

TEST_F(WalletUtilTest, FeatureSupportedWhenTheVersionReachesTheFeature)
{
    EXPECT_TRUE(FeatureSupported(139900, FEATURE_HD_SPLIT));
    EXPECT_TRUE(FeatureSupported(139901, FEATURE_HD_SPLIT));
    EXPECT_FALSE(FeatureSupported(139899, FEATURE_HD_SPLIT));
    // The comparison has to be signed: taken as unsigned, -1 would be a huge version that supports
    // everything.
    EXPECT_FALSE(FeatureSupported(-1, FEATURE_BASE_VERSION));
    EXPECT_TRUE(FeatureSupported(FEATURE_LATEST, FEATURE_PRE_SPLIT_KEYPOOL));
}

TEST_F(WalletUtilTest, FlagNamesListTheSevenFlagsInNameOrder)
{
    // The shifts need the 64-bit operand, because four of the flags lie at bit 32 or above, beyond
    // a 32-bit integer.
    const std::vector<std::pair<std::string, uint64_t>> expected{
        {"avoid_reuse", uint64_t{1} << 0},
        {"blank", uint64_t{1} << 33},
        {"descriptor_wallet", uint64_t{1} << 34},
        {"disable_private_keys", uint64_t{1} << 32},
        {"external_signer", uint64_t{1} << 35},
        {"key_origin_metadata", uint64_t{1} << 1},
        {"last_hardened_xpub_cached", uint64_t{1} << 2},
    };
    // Copying the range keeps its iteration order, so the comparison checks the order as well as
    // the names and bits.
    const std::vector<std::pair<std::string, uint64_t>> names(WalletFlagNames.begin(), WalletFlagNames.end());
    EXPECT_EQ(names, expected);
}

TEST_F(WalletUtilTest, DefaultDescriptorsFollowTheirTemplates)
{
    const std::string k{EncodeExtendedPubKey(MasterKey())};
    struct TemplateCase {
        OutputType type;
        bool internal;
        std::string text;
    };
    // The path reads purpose, coin type, account, branch, index. LEGACY and MLDSA44 share the
    // purpose 44h, so only the wrapping function tells their descriptors apart, and `internal`
    // changes nothing but the branch from 0 to 1.
    const std::vector<TemplateCase> cases{
        {OutputType::LEGACY, false, "pkh(" + k + "/44h/1h/0h/0/*)"},
        {OutputType::P2SH_SEGWIT, false, "sh(wpkh(" + k + "/49h/1h/0h/0/*))"},
        {OutputType::BECH32, false, "wpkh(" + k + "/84h/1h/0h/0/*)"},
        {OutputType::BECH32, true, "wpkh(" + k + "/84h/1h/0h/1/*)"},
        {OutputType::BECH32M, false, "tr(" + k + "/86h/1h/0h/0/*)"},
        {OutputType::MLDSA87, false, "mldsa87(" + k + "/87h/1h/0h/0/*)"},
        {OutputType::MLDSA44, true, "mldsa(" + k + "/44h/1h/0h/1/*)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const WalletDescriptor desc{BuildDefaultDescriptor(MasterKey(), c.type, c.internal)};
        // The lines below dereference the descriptor, so a null one has to end the test here.
        ASSERT_TRUE(desc.descriptor);
        EXPECT_EQ(TextOf(desc), c.text);
        EXPECT_EQ(desc.id, DescriptorIdOf(*desc.descriptor));
    }
}

TEST_F(WalletUtilTest, DefaultDescriptorCoinTypeIsZeroOnlyOnTheMainNetwork)
{
    const std::vector<std::pair<NetworkType, std::string>> cases{
        {NetworkType::Main, "/84h/0h/0h/0/*)"},    {NetworkType::Test, "/84h/1h/0h/0/*)"},
        {NetworkType::Testnet4, "/84h/1h/0h/0/*)"}, {NetworkType::Signet, "/84h/1h/0h/0/*)"},
        {NetworkType::Regtest, "/84h/1h/0h/0/*)"},
    };
    for (const auto& [network, path] : cases) {
        SCOPED_TRACE(ChainTypeName(network));
        // The switch comes before either side is built, since both the coin type and the key's
        // encoding depend on the selected network.
        SelectChainParams(network);
        // The key is written with the network's own prefix.
        EXPECT_EQ(TextOf(BuildDefaultDescriptor(MasterKey(), OutputType::BECH32, false)),
                  "wpkh(" + EncodeExtendedPubKey(MasterKey()) + path);
    }
}

TEST_F(WalletUtilTest, ExternalAndInternalDefaultsDifferOnlyInTheBranch)
{
    // Both descriptors take their creation time from the clock, so it is frozen before the first
    // is built.
    SetMockTime(1700000000);
    const WalletDescriptor external{BuildDefaultDescriptor(MasterKey(), OutputType::MLDSA44, false)};
    const WalletDescriptor internal{BuildDefaultDescriptor(MasterKey(), OutputType::MLDSA44, true)};
    std::string external_text{TextOf(external)}, internal_text{TextOf(internal)};
    const size_t branch{external_text.size() - std::string{"0/*)"}.size()};
    EXPECT_EQ(external_text[branch], '0');
    EXPECT_EQ(internal_text[branch], '1');
    // With the one digit set back, the texts must agree completely, while the ids, compared next,
    // must still differ.
    internal_text[branch] = '0';
    EXPECT_EQ(internal_text, external_text);
    EXPECT_NE(external.id, internal.id);

    for (const WalletDescriptor* desc : {&external, &internal}) {
        EXPECT_EQ(desc->creation_time, 1700000000);
        // A new descriptor has an empty range and no cached keys.
        EXPECT_EQ(desc->range_start, 0);
        EXPECT_EQ(desc->range_end, 0);
        EXPECT_EQ(desc->next_index, 0);
        EXPECT_TRUE(desc->cache.ParentExtendedPubKeys().empty());
    }
}

TEST_F(WalletUtilTest, DefaultDescriptorOfTheUnknownTypeStopsTheProcess)
{
    // EXPECT_DEATH runs the call in a child process, so the test program itself survives, and
    // looks for the pattern in what the child writes to stderr.
    EXPECT_DEATH(BuildDefaultDescriptor(MasterKey(), OutputType::UNKNOWN, false), "false");
}

// --- The descriptor record -----------------------------------------------------------------------------------

TEST_F(WalletUtilTest, DescriptorRecordStoresTheNextIndexBeforeTheRange)
{
    WalletDescriptor stored{BuildDefaultDescriptor(MasterKey(), OutputType::BECH32, false)};
    // The values differ from one another, so two fields swapped in writing or reading would show
    // up.
    stored.creation_time = 7;
    stored.next_index = 5;
    stored.range_start = 0;
    stored.range_end = 1000;
    DataStream value;
    value << stored;
    const std::string text{stored.descriptor->ToText()};
    // One length byte is enough because the text is shorter than 253 bytes. After it come eight
    // bytes of creation time and three four-byte integers.
    ASSERT_EQ(value.size(), 1 + text.size() + 8 + 12);
    std::vector<uint8_t> tail;
    for (auto it{value.end() - 12}; it != value.end(); ++it) tail.push_back(static_cast<uint8_t>(*it));
    // The integers are little-endian: next index 5 is 05000000, range start 0 is 00000000, and
    // range end 1000, or 0x3e8, is e8030000.
    EXPECT_EQ(tail, ParseHexBytes("05000000" "00000000" "e8030000"));

    WalletDescriptor read;
    value >> read;
    EXPECT_EQ(read.descriptor->ToText(), text);
    EXPECT_EQ(read.id, stored.id);
    EXPECT_EQ(read.creation_time, 7);
    EXPECT_EQ(read.next_index, 5);
    EXPECT_EQ(read.range_start, 0);
    EXPECT_EQ(read.range_end, 1000);
}

TEST_F(WalletUtilTest, DescriptorTextsTheRecordRefuses)
{
    const std::string key{EncodeExtendedPubKey(MasterKey())};
    const std::string plain{"wpkh(" + key + "/0/*)"};
    const std::string multipath{"wpkh(" + key + "/<0;1>/*)"};
    struct RefusedCase {
        std::string text;
        std::string message;
    };
    // The multipath text carries a correct checksum, so it gets past the checksum rules and fails
    // on the multipath rule alone. Such a text describes several descriptors, while a record holds
    // one.
    const std::vector<RefusedCase> cases{
        {plain, "Invalid descriptor: Missing checksum"},
        {plain + "#00000000", "Invalid descriptor: Provided checksum '00000000' does not match computed checksum '" +
                                  DescriptorChecksum(plain) + "'"},
        {AppendDescriptorChecksum(multipath), "Can't load a multipath descriptor from databases"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        WalletDescriptor desc;
        try {
            desc.ParseDescriptorText(c.text);
            // ADD_FAILURE records the failure and goes on, so the remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const std::ios_base::failure& e) {
            EXPECT_EQ(std::string{e.what()}, c.message);
        }
        // A refused text must leave the object without a descriptor, not with a half-loaded one.
        EXPECT_FALSE(desc.descriptor);
    }
}

TEST_F(WalletUtilTest, ShortDescriptorRecordFailsInTheStream)
{
    WalletDescriptor stored{BuildDefaultDescriptor(MasterKey(), OutputType::BECH32, false)};
    DataStream value;
    value << stored;
    // The missing byte is the last one of range_end, so everything before it reads normally and
    // the failure comes at the final integer.
    DataStream shortened{std::span{value.data(), value.size() - 1}};
    WalletDescriptor read;
    EXPECT_THROW(shortened >> read, std::ios_base::failure);
}

} // namespace
