// The PSBT update step over a real regtest chain and mempool without a transaction index: which source fills which
// input, the checks of supplied previous transactions, and a node without a mempool.

#include <rpc/rawtransaction_psbt.h>

#include <rpc/rpc_test_util.h>
#include <validation/mempool_accept_fixture.h>

#include <chainparams.h>
#include <crypto/hex_base.h>
#include <node/context.h>
#include <primitives/transaction.h>
#include <psbt.h>
#include <script/signingprovider.h>
#include <streams.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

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

} // namespace
