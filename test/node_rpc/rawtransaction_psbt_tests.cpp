// The PSBT update step over a real regtest chain and mempool without a transaction index: which source fills which
// input, the checks of supplied previous transactions, and a node without a mempool; descriptorprocesspsbt's
// "complete" against inputs with final fields, and every PSBT of the fuzz corpora answered without an internal
// error.

#include <rpc/rawtransaction_psbt.h>

#include <rpc/rpc_test_util.h>
#include <validation/mempool_accept_fixture.h>

#include <chainparams.h>
#include <core_io.h>
#include <crypto/hex_base.h>
#include <json/json_value.h>
#include <key.h>
#include <key_io.h>
#include <node/context.h>
#include <primitives/transaction.h>
#include <psbt.h>
#include <rpc/request.h>
#include <script/signingprovider.h>
#include <streams.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace regtest_chain;
using mempool_accept::MempoolAcceptTest;
using rpc_test::ThrownCodeAndMessage;

constexpr CAmount FEE{50'000};

class UpdateAndSignPsbtTest : public MempoolAcceptTest
{
protected:
    UpdateAndSignPsbtTest()
    {
        m_node.mempool = std::move(m_pool);
        m_node.chainman = std::move(m_chainman);
    }
    static void SetUpTestSuite() { SelectChainParams(NetworkType::Regtest); }
    ~UpdateAndSignPsbtTest() override
    {
        m_pool = std::move(m_node.mempool);
        m_chainman = std::move(m_node.chainman);
    }

    CTransactionRef Accept(const CMutableTransaction& mtx)
    {
        const CTransactionRef tx{MakeTransactionRef(mtx)};
        EXPECT_EQ(m_node.chainman->SubmitTransaction(tx, /*test_accept=*/false, {}).m_result_type,
                  MempoolAcceptResult::ResultType::ACCEPTED);
        return tx;
    }

    static std::string PsbtSpending(const std::vector<COutPoint>& prevouts)
    {
        CMutableTransaction mtx;
        mtx.version = 2;
        for (const COutPoint& prevout : prevouts) mtx.vin.emplace_back(prevout);
        mtx.vout.emplace_back(1'000, SpendKey::Ecdsa(9).Script());
        DataStream stream;
        PartiallySignedTransaction::FromTransaction(mtx).Serialize(stream);
        return EncodeBase64(std::span{reinterpret_cast<const uint8_t*>(stream.data()), stream.size()});
    }

    PartiallySignedTransaction Update(const std::vector<COutPoint>& prevouts,
                                      const std::optional<std::vector<CTransactionRef>>& prev_txs = std::nullopt)
    {
        return UpdateAndSignPsbt(PsbtSpending(prevouts), std::any{&m_node}, m_keys, /*sighash_type=*/1, prev_txs,
                                 /*finalize=*/false);
    }

    node::NodeContext m_node;
    FlatSigningProvider m_keys;
};

TEST_F(UpdateAndSignPsbtTest, WitnessOutputsOfTheChainAndTheMempoolGiveWitnessUtxos)
{
    const CTransactionRef witness_parent{Accept(Pay(Mature(1), FEE, m_key))};
    const COutPoint unknown{Txid::FromUint256(uint256::ONE), 0};
    const PartiallySignedTransaction psbt{Update(
        {COutPoint{witness_parent->GetHash(), 0}, Mature(3).outpoint, unknown})};

    EXPECT_EQ(psbt.inputs[0].witness_utxo, witness_parent->vout[0]);
    EXPECT_EQ(psbt.inputs[1].witness_utxo, Mature(3).output);
    // Without an index no full previous transaction is looked for, not even in the mempool.
    for (const PsbtInput& input : psbt.inputs) EXPECT_FALSE(input.non_witness_utxo);
    EXPECT_TRUE(psbt.inputs[2].witness_utxo.IsNull());

    // A supplied previous transaction wins over the coins; an empty list behaves as none.
    const PartiallySignedTransaction supplied{Update({COutPoint{witness_parent->GetHash(), 0}}, {{witness_parent}})};
    ASSERT_TRUE(supplied.inputs[0].non_witness_utxo);
    EXPECT_EQ(supplied.inputs[0].non_witness_utxo->GetHash(), witness_parent->GetHash());
    EXPECT_TRUE(supplied.inputs[0].witness_utxo.IsNull());
    EXPECT_EQ(Update({Mature(3).outpoint}, std::vector<CTransactionRef>{}).inputs[0].witness_utxo, Mature(3).output);
}

TEST_F(UpdateAndSignPsbtTest, SuppliedPreviousTransactionsAreChecked)
{
    const CTransactionRef parent{Accept(Pay(Mature(1), FEE, m_key))};
    const std::string txid{parent->GetHash().GetHex()};
    EXPECT_EQ(ThrownCodeAndMessage([&] { Update({Mature(2).outpoint}, {{parent, parent}}); }),
              "-22 Duplicate txids in prev_txs " + txid);
    EXPECT_EQ(ThrownCodeAndMessage([&] { Update({COutPoint{parent->GetHash(), 1}}, {{parent}}); }),
              "-22 Previous tx has too few outputs for PSBT input " + txid);
    EXPECT_EQ(ThrownCodeAndMessage([&] {
                  UpdateAndSignPsbt("AAAA", std::any{&m_node}, m_keys, 1, std::nullopt, false);
              }),
              "-22 TX decode failed DataStream::read(): end of data");
}

TEST_F(UpdateAndSignPsbtTest, ANodeWithoutMempoolIsRefusedBeforeTheCoinsAreRead)
{
    auto pool{std::move(m_node.mempool)};
    EXPECT_EQ(ThrownCodeAndMessage([&] { Update({Mature(1).outpoint}); }), "-33 Mempool disabled or instance not found");
    m_node.mempool = std::move(pool);
}

/** The base64 text of the PSBT. */
std::string PsbtText(const PartiallySignedTransaction& psbt)
{
    DataStream stream;
    psbt.Serialize(stream);
    return EncodeBase64(std::span{reinterpret_cast<const uint8_t*>(stream.data()), stream.size()});
}

class DescriptorProcessPsbtTest : public UpdateAndSignPsbtTest
{
protected:
    static void SetUpTestSuite()
    {
        UpdateAndSignPsbtTest::SetUpTestSuite();
        s_signing = std::make_unique<EccSigningContext>();
    }
    static void TearDownTestSuite() { s_signing.reset(); }

    /** The command's reply for the PSBT text and the descriptors (a JSON array text). */
    JsonValue Process(const std::string& psbt_text, const std::string& descriptors = "[]",
                      const std::string& options = "null")
    {
        JSONRPCRequest request;
        request.context = &m_node;
        request.params = JsonValue{JsonValue::Array};
        request.params.AppendElement(JsonValue{psbt_text});
        request.params.AppendElement(rpc_test::Json(descriptors));
        request.params.AppendElement(rpc_test::Json(options));
        return descriptorprocesspsbt().HandleRequest(request);
    }

    JsonValue Finalize(const std::string& psbt_text)
    {
        JSONRPCRequest request;
        request.params = JsonValue{JsonValue::Array};
        request.params.AppendElement(JsonValue{psbt_text});
        request.params.AppendElement(JsonValue{false});
        return finalizepsbt().HandleRequest(request);
    }

    /** The PSBT of the signed one-input spend, the spend's witness as the input's final one. */
    PartiallySignedTransaction WithFinalWitness(const CMutableTransaction& signed_spend)
    {
        CMutableTransaction unsigned_spend{signed_spend};
        unsigned_spend.vin[0].scriptWitness.SetNull();
        PartiallySignedTransaction psbt{PartiallySignedTransaction::FromTransaction(unsigned_spend)};
        psbt.inputs[0].final_script_witness = signed_spend.vin[0].scriptWitness;
        return psbt;
    }

    //! The descriptors' keys sign with the process-wide signing context, as in the node after start-up.
    static inline std::unique_ptr<EccSigningContext> s_signing;
};

TEST_F(DescriptorProcessPsbtTest, CompleteMeansTheTransactionExtracts)
{
    const CMutableTransaction spend{Pay(Mature(1), FEE, m_other)};
    const JsonValue good{Process(PsbtText(WithFinalWitness(spend)))};
    EXPECT_TRUE(good["complete"].AsBool());
    EXPECT_EQ(good["hex"].get_str(), EncodeHexTransaction(CTransaction{spend}));

    // A final witness whose signature does not verify: the input is final, yet no transaction comes of it.
    CMutableTransaction forged{spend};
    std::vector<unsigned char>& signature{forged.vin[0].scriptWitness.stack.at(0)};
    signature[10] ^= 0x01;
    const std::string text{PsbtText(WithFinalWitness(forged))};
    const JsonValue bad{Process(text)};
    EXPECT_FALSE(bad["complete"].AsBool());
    EXPECT_FALSE(bad.HasKey("hex"));
    EXPECT_EQ(bad["complete"].WriteJson(), Finalize(text)["complete"].WriteJson());
    // The PSBT comes back updated (the coin's output filled in), its final witness as given.
    PartiallySignedTransaction updated;
    std::string error;
    ASSERT_TRUE(DecodePsbtBase64(updated, bad["psbt"].get_str(), error)) << error;
    EXPECT_EQ(updated.inputs[0].witness_utxo, Mature(1).output);
    EXPECT_EQ(updated.inputs[0].final_script_witness.stack, forged.vin[0].scriptWitness.stack);
    // Without finalizing the same holds.
    const JsonValue unfinalized{Process(text, "[]", R"({"finalize": false})")};
    EXPECT_FALSE(unfinalized["complete"].AsBool());
    EXPECT_FALSE(unfinalized.HasKey("hex"));

    // With the full previous transaction in the PSBT, whose final fields the finalizer once took on trust.
    const CTransactionRef parent{Accept(Pay(Mature(2), FEE, m_key))};
    CMutableTransaction child{Pay(OutputOf(*parent, 0, m_key), FEE, m_other)};
    child.vin[0].scriptWitness.stack.at(0)[10] ^= 0x01;
    PartiallySignedTransaction with_parent{WithFinalWitness(child)};
    with_parent.inputs[0].non_witness_utxo = parent;
    const std::string parent_text{PsbtText(with_parent)};
    const JsonValue trusted{Process(parent_text)};
    EXPECT_FALSE(trusted["complete"].AsBool());
    EXPECT_FALSE(trusted.HasKey("hex"));
    EXPECT_FALSE(Finalize(parent_text)["complete"].AsBool());
}

/** Every file of the fuzz corpora of the PSBT targets. */
std::vector<std::filesystem::path> PsbtCorpusFiles()
{
    std::vector<std::filesystem::path> files;
    for (const char* target : {"psbt_decode", "psbt_rpc"}) {
        const std::filesystem::path dir{std::filesystem::path{ORRINDEL_FUZZ_CORPUS} / target};
        EXPECT_TRUE(std::filesystem::is_directory(dir)) << dir;
        if (!std::filesystem::is_directory(dir)) continue;
        for (const auto& entry : std::filesystem::directory_iterator{dir}) files.push_back(entry.path());
    }
    return files;
}

TEST_F(DescriptorProcessPsbtTest, NoPsbtOfTheFuzzCorporaMeetsAnInternalCheck)
{
    CKey key;
    key.SetSecretBytes(std::vector<unsigned char>(32, 0x5a), /*compressed=*/true);
    const std::string wif{EncodeWifSecret(key)};
    const std::string descriptors{"[\"wpkh(" + wif + ")\", \"sh(wpkh(" + wif + "))\"]"};
    const std::vector<std::filesystem::path> files{PsbtCorpusFiles()};
    EXPECT_GT(files.size(), 1000U);
    size_t answered{0};
    for (const std::filesystem::path& file : files) {
        std::ifstream in{file, std::ios::binary};
        const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
        const std::string text{EncodeBase64(bytes)};
        for (const char* options : {"null", R"({"finalize": false, "sighashtype": "ALL|ANYONECANPAY"})"}) {
            std::string reply;
            try {
                reply = Process(text, descriptors, options).WriteJson();
                ++answered;
            } catch (const JsonValue& error) {
                reply = error.WriteJson();
            } catch (const std::exception& e) {
                // The server answers these with their text under -1.
                reply = e.what();
            }
            EXPECT_EQ(reply.find("Internal bug detected"), std::string::npos) << file << ": " << reply;
        }
    }
    // Most of the corpus decodes: the replay reaches the signing and the extraction, not only the decoder.
    EXPECT_GT(answered, files.size() / 2);
}

} // namespace
