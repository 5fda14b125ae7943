// The wallet's own description of an address: key hashes with and without their key, script hashes over wrapped
// witness programs, multisig, bare keys and ML-DSA programs, the destinations that never get details, a null
// provider, and the details of a descriptor wallet's own addresses.

#include <wallet/address_detail.h>

#include <crypto/hex_base.h>
#include <key.h>
#include <key_io.h>
#include <rpc/result_fields.h>
#include <script/signingprovider.h>
#include <script/solver.h>

#include <wallet/wallet_registry_test_util.h>

#include <gtest/gtest.h>

using namespace wallet;
using namespace wallet_registry_test;

namespace {

CPubKey DetailTestKey(unsigned char fill, bool compressed = true)
{
    CKey key;
    key.SetSecretBytes(std::vector<unsigned char>(32, fill), compressed);
    return key.ComputePubKey();
}

std::string Describe(const SigningProvider* provider, const CTxDestination& dest)
{
    return WalletAddressDetailVisitor{provider}(dest).WriteJson();
}

class AddressDetailTest : public RegistryWalletTest
{
};

TEST_F(AddressDetailTest, KeyHashesGiveTheirKeyWhenTheProviderKnowsIt)
{
    const CPubKey compressed{DetailTestKey(1)}, uncompressed{DetailTestKey(2, false)};
    FlatSigningProvider provider;
    provider.pubkeys[compressed.GetID()] = compressed;
    provider.pubkeys[uncompressed.GetID()] = uncompressed;
    const std::string hex{EncodeHex(compressed)}, long_hex{EncodeHex(uncompressed)};
    ASSERT_EQ(long_hex.size(), 130u);
    struct Row {
        CTxDestination dest;
        std::string expected;
    };
    const std::vector<Row> rows{
        {PKHashOfPubKey(compressed), R"({"pubkey":")" + hex + R"(","iscompressed":true})"},
        {PKHashOfPubKey(uncompressed), R"({"pubkey":")" + long_hex + R"(","iscompressed":false})"},
        {WitnessV0KeyHash{uint160{PKHashOfPubKey(compressed)}}, R"({"pubkey":")" + hex + R"("})"},
        {PKHashOfPubKey(DetailTestKey(3)), "{}"},
        {WitnessV0KeyHash{uint160{PKHashOfPubKey(DetailTestKey(3))}}, "{}"},
    };
    for (const Row& row : rows) EXPECT_EQ(Describe(&provider, row.dest), row.expected) << EncodeAddress(row.dest);
}

TEST_F(AddressDetailTest, ScriptHashesDescribeTheirScript)
{
    const CPubKey k1{DetailTestKey(4)}, k2{DetailTestKey(5)}, k3{DetailTestKey(6)};
    const CTxDestination wpkh{WitnessV0KeyHash{uint160{PKHashOfPubKey(k1)}}};
    const CScript wpkh_script{ScriptForDestination(wpkh)};
    const CScript multisig{ScriptForMultisig(2, {k1, k2, k3}, false)};
    const CScript bare_key{ScriptForRawPubKey(k2)};
    FlatSigningProvider provider;
    provider.pubkeys[k1.GetID()] = k1;
    for (const CScript& script : {wpkh_script, multisig, bare_key}) provider.scripts[ScriptId{script}] = script;

    JsonValue embedded{DescribeDestination(wpkh)};
    embedded.PutMember("pubkey", EncodeHex(k1));
    embedded.PutMember("address", EncodeAddress(wpkh));
    embedded.PutMember("scriptPubKey", EncodeHex(wpkh_script));
    const std::string multisig_text{R"({"script":"multisig","hex":")" + EncodeHex(multisig) +
                                    R"(","sigsrequired":2,"pubkeys":[")" + EncodeHex(k1) + R"(",")" +
                                    EncodeHex(k2) + R"(",")" + EncodeHex(k3) + R"("]})"};
    struct Row {
        const char* what;
        CTxDestination dest;
        std::string expected;
    };
    const std::vector<Row> rows{
        {"wrapped witness key hash", ScriptHashOfScript(wpkh_script),
         R"({"script":"witness_v0_keyhash","hex":")" + EncodeHex(wpkh_script) + R"(","pubkey":")" + EncodeHex(k1) +
             R"(","embedded":)" + embedded.WriteJson() + "}"},
        {"multisig", ScriptHashOfScript(multisig), multisig_text},
        // Witness scripts are found under the 20-byte id of their 32-byte hash.
        {"witness multisig", WitnessV0ScriptHashOfScript(multisig), multisig_text},
        {"bare key", ScriptHashOfScript(bare_key), R"({"script":"pubkey","hex":")" + EncodeHex(bare_key) + R"("})"},
        {"unknown witness script", WitnessV0ScriptHashOfScript(ScriptForMultisig(1, {k3}, false)), "{}"},
    };
    for (const Row& row : rows) EXPECT_EQ(Describe(&provider, row.dest), row.expected) << row.what;
}

TEST_F(AddressDetailTest, OtherDestinationsAndANullProviderGiveNothing)
{
    auto wallet{NewDescriptorWallet()};
    const CTxDestination mldsa{NewDestination(*wallet, OutputType::MLDSA87)};
    ASSERT_TRUE(std::holds_alternative<ModernSigDestination>(mldsa));
    const CPubKey key{DetailTestKey(7)};
    FlatSigningProvider provider;
    provider.pubkeys[key.GetID()] = key;
    const std::vector<CTxDestination> never{CNoDestination{}, PubKeyDestination{key},
                                            WitnessV1Taproot{XOnlyPublicKey{key}}, PayToAnchor{},
                                            WitnessUnknown{2, {1, 2, 3}}, mldsa};
    for (const CTxDestination& dest : never) EXPECT_EQ(Describe(&provider, dest), "{}") << dest.index();
    for (const CTxDestination& dest : {CTxDestination{PKHashOfPubKey(key)}, CTxDestination{ScriptHash{}}}) {
        EXPECT_EQ(Describe(nullptr, dest), "{}") << dest.index();
    }

    // A script hash over an ML-DSA program embeds it with only the generic fields, address and script.
    const CScript program{ScriptForDestination(mldsa)};
    provider.scripts[ScriptId{program}] = program;
    std::vector<std::vector<unsigned char>> solutions;
    JsonValue embedded{DescribeDestination(mldsa)};
    embedded.PutMember("address", EncodeAddress(mldsa));
    embedded.PutMember("scriptPubKey", EncodeHex(program));
    EXPECT_EQ(Describe(&provider, ScriptHashOfScript(program)),
              R"({"script":")" + OutputScriptTypeName(SolveScript(program, solutions)) + R"(","hex":")" +
                  EncodeHex(program) + R"(","embedded":)" + embedded.WriteJson() + "}");
}

TEST_F(AddressDetailTest, AWalletWitnessKeyHashAddressGivesOnlyItsKey)
{
    auto wallet{NewDescriptorWallet()};
    const CTxDestination wpkh{NewDestination(*wallet, OutputType::BECH32)};
    const CTxDestination mldsa{NewDestination(*wallet, OutputType::MLDSA44)};
    std::lock_guard lock{wallet->m_wallet_mutex};
    const auto provider{wallet->SolvingProviderFor(ScriptForDestination(wpkh))};
    ASSERT_TRUE(provider);
    const JsonValue details{WalletAddressDetailVisitor{provider.get()}(wpkh)};
    EXPECT_EQ(details.MemberKeys(), std::vector<std::string>{"pubkey"});
    CPubKey pubkey;
    ASSERT_TRUE(provider->GetPubKeyById(KeyIdFromWitnessV0KeyHash(std::get<WitnessV0KeyHash>(wpkh)), pubkey));
    EXPECT_EQ(details["pubkey"].get_str(), EncodeHex(pubkey));

    const auto mldsa_provider{wallet->SolvingProviderFor(ScriptForDestination(mldsa))};
    EXPECT_EQ(Describe(mldsa_provider.get(), mldsa), "{}");
}

} // namespace
