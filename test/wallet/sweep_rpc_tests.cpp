// The private-key sweep: the output scripts a key's coins are searched by (the key-path taproot one against the
// BIP 341 wallet vectors), and the command over a wallet following a real regtest node where the node or the wallet
// cannot take the sweep: no peer manager to broadcast with, and change types no block may pay.

#include <wallet/rpc/sweep.h>

#include <rpc/blockchain_sweep.h>

#include <wallet/wallet_rpc_command_test_util.h>

#include <addresstype.h>
#include <hash.h>
#include <interfaces/wallet.h>
#include <json/json_value.h>
#include <key.h>
#include <key_io.h>
#include <node/context.h>
#include <outputtype.h>
#include <pubkey.h>
#include <rpc/request.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <wallet/context.h>
#include <wallet/wallet.h>

#include <keys/keys_test_util.h>
#include <wallet/descriptor_spkm_test_util.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

CKey PrivKeySweepKey(std::string_view secret_hex, bool compressed)
{
    CKey key;
    key.SetSecretBytes(keys_test::Hex(secret_hex), compressed);
    EXPECT_TRUE(key.IsValid());
    return key;
}

CScript PrivKeySweepScript(std::string_view hex)
{
    return CScript{std::span<const uint8_t>{keys_test::Hex(hex)}};
}

/** The request argument {"privkeys": [texts...]} with the extra members appended. */
JsonValue PrivKeySweepOptions(const std::vector<std::string>& texts,
                              const std::vector<std::pair<std::string, JsonValue>>& extra = {})
{
    JsonValue keys{JsonValue::Array};
    for (const std::string& text : texts) keys.AppendElement(JsonValue{text});
    JsonValue options{JsonValue::Object};
    options.AppendMember("privkeys", std::move(keys));
    for (const auto& [name, value] : extra) options.AppendMember(name, value);
    return options;
}

TEST(PrivKeySweepScripts, KeyPathTaprootScriptEqualsTheWalletVectorsOutput)
{
    JsonValue root;
    ASSERT_TRUE(root.ParseJson(keys_test::ReadTestData("bip-0341-wallet-test-vectors.json")));
    const JsonValue& spending{root["keyPathSpending"][0]};
    const JsonValue& spent{spending["given"]["utxosSpent"]};
    size_t checked{0};
    const JsonValue& inputs{spending["inputSpending"]};
    for (size_t i = 0; i < inputs.Size(); ++i) {
        const JsonValue& given{inputs[i]["given"]};
        // Only a key without a script tree is swept: its output key is the tweak with no merkle root.
        if (!given["merkleRoot"].IsNull()) continue;
        const CKey key{PrivKeySweepKey(given["internalPrivkey"].get_str(), /*compressed=*/true)};
        const CScript expected{PrivKeySweepScript(spent[given["txinIndex"].AsInt<size_t>()]["scriptPubKey"].get_str())};

        FlatSigningProvider provider;
        std::set<CScript> needles;
        wallet::AddSweepKey(key, provider, needles);
        EXPECT_TRUE(needles.contains(expected)) << i;
        // The provider can sign the key path: the builder stored under the output key has the key as internal key.
        const XOnlyPublicKey output_key{std::vector<unsigned char>{expected.begin() + 2, expected.end()}};
        ASSERT_TRUE(provider.taproot_builders.contains(output_key)) << i;
        EXPECT_EQ(provider.taproot_builders.at(output_key).InternalKey(),
                  XOnlyPublicKey{keys_test::Hex(inputs[i]["intermediary"]["internalPubkey"].get_str())})
            << i;
        ++checked;
    }
    EXPECT_GT(checked, 0U);
}

TEST(PrivKeySweepScripts, CompressedKeysGetFiveFormsAndUncompressedOnlyTheKeyHashAndBareKey)
{
    const std::string secret{"0000000000000000000000000000000000000000000000000000000000000001"};
    for (const bool compressed : {true, false}) {
        const CKey key{PrivKeySweepKey(secret, compressed)};
        const CPubKey pubkey{key.ComputePubKey()};
        const std::vector<unsigned char> key_bytes{pubkey.begin(), pubkey.end()};
        const uint160 key_hash{Hash160(key_bytes)};

        const std::vector<unsigned char> hash_bytes{key_hash.begin(), key_hash.end()};
        std::set<CScript> expected;
        expected.insert(BuildScriptFrom(OP_DUP, OP_HASH160, hash_bytes, OP_EQUALVERIFY, OP_CHECKSIG));
        expected.insert(BuildScriptFrom(key_bytes, OP_CHECKSIG));
        const CScript witness_program{BuildScriptFrom(OP_0, hash_bytes)};
        if (compressed) {
            const uint160 program_hash{Hash160(witness_program)};
            expected.insert(witness_program);
            expected.insert(BuildScriptFrom(OP_HASH160, std::vector<unsigned char>{program_hash.begin(), program_hash.end()},
                                            OP_EQUAL));
        }

        FlatSigningProvider provider;
        std::set<CScript> needles;
        // A key given twice collapses into the same scripts and entries.
        wallet::AddSweepKey(key, provider, needles);
        wallet::AddSweepKey(key, provider, needles);
        std::set<CScript> without_taproot;
        size_t taproot{0};
        for (const CScript& script : needles) {
            if (script.size() == 34 && script[0] == OP_1) {
                ++taproot;
            } else {
                without_taproot.insert(script);
            }
        }
        EXPECT_EQ(without_taproot, expected) << compressed;
        EXPECT_EQ(taproot, compressed ? 1U : 0U);
        EXPECT_EQ(provider.keys.size(), 1U);
        EXPECT_EQ(provider.pubkeys.at(pubkey.GetID()), pubkey);
        // The wrapped witness program is found by its script id, for the P2SH spend.
        EXPECT_EQ(provider.scripts.size(), compressed ? 1U : 0U);
        if (compressed) {
            EXPECT_EQ(provider.scripts.at(ScriptId{witness_program}), witness_program);
        }
    }
}

class PrivKeySweepCommandTest : public wallet_rpc_test::WalletRpcCommandTest
{
protected:
    void SetUp() override
    {
        WalletRpcCommandTest::SetUp();
        if (HasFailure()) return;
        // The command reaches the node through the wallet context's chain interface.
        m_context.chain = m_chain.get();
        m_key.SetSecretBytes(keys_test::Hex("5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed"), true);
        ASSERT_TRUE(m_key.IsValid());
        // A mature coinbase of the key's witness key hash.
        MineBlock(ScriptForDestination(WitnessV0KeyHash{uint160{m_key.ComputePubKey().GetID()}}));
        Mine(100);
        Flush();
    }

    std::set<std::string> Labels()
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        return m_wallet->ListAddrBookLabels(std::nullopt);
    }

    CKey m_key;
};

TEST_F(PrivKeySweepCommandTest, NodeWithoutPeerManagerAnswersVerifyError)
{
    ASSERT_EQ(m_node.peerman, nullptr);
    const auto [code, message]{
        CallError(wallet::sweepprivkeys(), {PrivKeySweepOptions({EncodeWifSecret(m_key)}, {{"label", JsonValue{"x"}}})})};
    EXPECT_EQ(code, -25);
    EXPECT_EQ(message, "Peer manager not found");
    EXPECT_TRUE(Labels().empty());
    // Nothing was submitted either.
    EXPECT_EQ(m_node.mempool->size(), 0U);
}

TEST_F(PrivKeySweepCommandTest, ALabelThatCannotBeStoredWholeStoresNothingAndSendsNothing)
{
    RelayThroughNode();
    m_wallet->m_default_change_type = OutputType::BECH32;
    const size_t purposes{CountRecords(m_wallet->GetWalletDatabase(), "purpose")};
    const size_t names{CountRecords(m_wallet->GetWalletDatabase(), "name")};
    const JsonValue options{PrivKeySweepOptions({EncodeWifSecret(m_key)}, {{"label", JsonValue{"swept"}}})};
    // The "purpose" record is written before the "name" record fails: it must not stay behind alone.
    m_db->m_failures.types = {"name"};
    EXPECT_EQ(CallError(wallet::sweepprivkeys(), {options}),
              std::make_pair(-4, std::string{"Error: could not write the address book entry"}));
    m_db->m_failures.types.clear();
    EXPECT_TRUE(Labels().empty());
    EXPECT_EQ(CountRecords(m_wallet->GetWalletDatabase(), "purpose"), purposes);
    EXPECT_EQ(CountRecords(m_wallet->GetWalletDatabase(), "name"), names);
    EXPECT_EQ(m_node.mempool->size(), 0U);

    ASSERT_TRUE(Call(wallet::sweepprivkeys(), {options}).IsString());
    EXPECT_EQ(Labels(), std::set<std::string>{"swept"});
    EXPECT_EQ(CountRecords(m_wallet->GetWalletDatabase(), "purpose"), purposes + 1);
    EXPECT_EQ(m_node.mempool->size(), 1U);
}

TEST_F(PrivKeySweepCommandTest, ChangeTypesNoBlockMayPayAreRefusedBeforeAnythingIsReserved)
{
    RelayThroughNode();
    // None of these has a key manager in a new descriptor wallet: a reservation would answer -12.
    for (const OutputType type : {OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32M}) {
        m_wallet->m_default_change_type = type;
        const auto [code, message]{CallError(wallet::sweepprivkeys(), {PrivKeySweepOptions({EncodeWifSecret(m_key)})})};
        EXPECT_EQ(code, -5) << OutputTypeName(type);
        EXPECT_EQ(message, "Error: Output cannot be paid on this network (only P2WPKH and ML-DSA scripts)");
    }
    EXPECT_EQ(m_node.mempool->size(), 0U);

    // A payable type sweeps the coin.
    m_wallet->m_default_change_type = OutputType::BECH32;
    const JsonValue txid{Call(wallet::sweepprivkeys(), {PrivKeySweepOptions({EncodeWifSecret(m_key)})})};
    ASSERT_TRUE(txid.IsString());
    EXPECT_EQ(m_node.mempool->size(), 1U);
}

TEST_F(PrivKeySweepCommandTest, TheNodesCommandReachesTheWalletThroughTheLoader)
{
    RelayThroughNode();
    // The node's command, as the node's table runs it: the request carries the node context.
    const RPCHelpMan command{::sweepprivkeys()};
    const auto run = [&] {
        JSONRPCRequest request;
        request.wallet_restriction.clear(); // an unrestricted user, as the HTTP handler marks one
        request.context = &m_node;
        request.params = JsonValue{JsonValue::Array};
        request.params.AppendElement(PrivKeySweepOptions({EncodeWifSecret(m_key)}, {{"label", JsonValue{"node"}}}));
        return command.HandleRequest(request);
    };
    const auto error_of = [&] {
        try {
            run();
        } catch (const JsonValue& error) {
            return error.WriteJson();
        }
        ADD_FAILURE() << "no RPC error thrown";
        return std::string{};
    };

    ASSERT_EQ(m_node.wallet_loader, nullptr);
    EXPECT_EQ(error_of(), R"({"code":-18,"message":"Requested wallet does not exist or is not loaded"})");

    const std::unique_ptr<interfaces::WalletLoader> loader{wallet::MakeWalletLoaderImpl(*m_chain, *m_node.args)};
    wallet::WalletContext& loader_context{*loader->context()};
    // The loader unloads what its context holds when it goes: the fixture's wallet is not its to unload, on any path.
    const std::unique_ptr<wallet::WalletContext, void (*)(wallet::WalletContext*)> lend{
        &loader_context, [](wallet::WalletContext* context) {
            std::lock_guard lock{context->wallets_mutex};
            context->wallets.clear();
        }};
    m_node.wallet_loader = loader.get();
    // The loader's own context decides which wallets the sweep sees: none yet.
    EXPECT_EQ(error_of().rfind(R"({"code":-18,"message":"No wallet is loaded.)", 0), 0U);
    {
        std::lock_guard lock{loader_context.wallets_mutex};
        loader_context.wallets.push_back(m_wallet);
    }
    try {
        EXPECT_TRUE(run().IsString());
    } catch (const JsonValue& error) {
        ADD_FAILURE() << error.WriteJson();
    }
    EXPECT_EQ(m_node.mempool->size(), 1U);
    EXPECT_EQ(Labels(), std::set<std::string>{"node"});
    m_node.wallet_loader = nullptr;
}

} // namespace
