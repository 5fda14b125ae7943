// simulaterawtransaction over a wallet that follows a real regtest node: spends of wallet coins with change, a list
// whose later transaction spends an earlier one's output, and running changes that would leave the 64-bit range.

#include <wallet/rpc/simulate.h>

#include <consensus/amount.h>
#include <core_io.h>
#include <primitives/transaction.h>

#include <wallet/wallet_rpc_command_test_util.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace wallet_rpc_test;

namespace {

class SimulateTest : public WalletRpcCommandTest
{
protected:
    JsonValue Simulate(const std::vector<CMutableTransaction>& txs)
    {
        JsonValue hexes{JsonValue::Array};
        for (const CMutableTransaction& tx : txs) hexes.AppendElement(EncodeHexTransaction(CTransaction{tx}));
        return Call(wallet::simulaterawtransaction(), {hexes})["balance_change"];
    }

    static CMutableTransaction Spend(const COutPoint& outpoint, const std::vector<CTxOut>& outputs)
    {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(outpoint);
        mtx.vout = outputs;
        return mtx;
    }
};

TEST_F(SimulateTest, SpendsCountTheWalletCoinsOnceEachWay)
{
    const CScript script{WalletScript()};
    const CTransactionRef coinbase{MineBlock(script)->vtx[0]};
    const CAmount value{coinbase->vout[0].nValue};
    const CAmount change{value / 4};
    const CMutableTransaction spend{Spend({coinbase->GetHash(), 0}, {CTxOut{value / 2, m_foreign}, CTxOut{change, script}})};
    const CMutableTransaction onward{Spend({CTransaction{spend}.GetHash(), 1}, {CTxOut{change, m_foreign}})};

    EXPECT_EQ(Simulate({}).WriteJson(), "0.00000000");
    EXPECT_EQ(Simulate({spend}).WriteJson(), AmountToJSON(change - value).WriteJson());
    EXPECT_EQ(Simulate({spend, onward}).WriteJson(), AmountToJSON(-value).WriteJson());
    // A payment from a coin of the builder's key counts only its output to the wallet.
    const regtest_chain::Utxo coin{MinerCoin(0)};
    EXPECT_EQ(Simulate({Spend(coin.outpoint, {CTxOut{1234, script}, CTxOut{5678, m_foreign}})}).WriteJson(),
              "0.00001234");
}

TEST_F(SimulateTest, ARunningChangePastTheRangeIsRefusedNotWrapped)
{
    const CScript script{WalletScript()};
    // Each transaction pays the wallet the whole money supply and passes a zero output on to the next one: the
    // change grows by MAX_MONEY per transaction, past the largest 64-bit value after 4393 of them.
    const regtest_chain::Utxo coin{MinerCoin(0)};
    std::vector<CMutableTransaction> chain;
    COutPoint previous{coin.outpoint};
    while (chain.size() < 4393) {
        chain.push_back(Spend(previous, {CTxOut{MAX_MONEY, script}, CTxOut{0, m_foreign}}));
        previous = COutPoint{CTransaction{chain.back()}.GetHash(), 1};
    }
    std::vector<CMutableTransaction> in_range{chain.begin(), chain.begin() + 4392};
    EXPECT_EQ(Simulate(in_range).WriteJson(), AmountToJSON(4392 * MAX_MONEY).WriteJson());

    JsonValue hexes{JsonValue::Array};
    for (const CMutableTransaction& tx : chain) hexes.AppendElement(EncodeHexTransaction(CTransaction{tx}));
    EXPECT_EQ(CallError(wallet::simulaterawtransaction(), {hexes}),
              (std::pair<int, std::string>{-8, "Transaction output value out of range"}));
}

} // namespace
