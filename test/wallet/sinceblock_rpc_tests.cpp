// "listsinceblock" over a descriptor wallet following a real regtest node: which records the depth limit passes
// (conflicted ones by the size of their depth), the label filter, and the internal check of its last step, which
// must name this code's own place.

#include <wallet/rpc/sinceblock.h>

#include <addresstype.h>
#include <key_io.h>
#include <wallet/wallet.h>

#include <wallet/wallet_sync_test_util.h>

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace wallet;
using namespace wallet_sync_test;

namespace {

class SinceBlockRpcTest : public FundedWalletRpcTest
{
protected:
    std::set<std::string> ListedTxids(std::vector<JsonValue> args, const std::string& list = "transactions")
    {
        const JsonValue result{Call(listsinceblock, std::move(args))};
        std::set<std::string> txids;
        for (const JsonValue& entry : result[list].MemberValues()) {
            txids.insert(entry["txid"].get_str());
        }
        return txids;
    }
};

TEST_F(SinceBlockRpcTest, TheDepthLimitPassesRecordsAboveTheBlockConflictedOnesIncluded)
{
    const CScript script{WalletScript()};
    const CTransactionRef funding{PayFrom(MinerCoin(0), {CTxOut{50'000'000, script}}, /*in_mempool=*/false)};
    const uint256 before{TipHash()};
    // The wallet spends its coin in the mempool, then a block confirms another spend of it: the first is
    // conflicted, and stays a "send" of the wallet.
    const CMutableTransaction first{SignedByWallet({{funding, 0}}, {Onward(funding, 0, m_foreign)})};
    Submit(first);
    const CMutableTransaction second{SignedByWallet({{funding, 0}}, {Onward(funding, 0, m_foreign, 2)})};
    MineBlock(std::nullopt, {second});
    const uint256 conflict_block{TipHash()};
    const CTransactionRef confirmed{PayFrom(MinerCoin(1), {CTxOut{20'000'000, script}}, /*in_mempool=*/false)};
    const CTransactionRef pending{PayFrom(MinerCoin(2), {CTxOut{30'000'000, script}}, /*in_mempool=*/true)};
    const std::string conflicted_id{CTransaction{first}.GetHash().GetHex()};
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        ASSERT_EQ(m_wallet->TxDepthInMainChain(*Record(CTransaction{first}.GetHash())), -2);
    }
    const std::string second_id{CTransaction{second}.GetHash().GetHex()};
    const std::string confirmed_id{confirmed->GetHash().GetHex()};
    const std::string pending_id{pending->GetHash().GetHex()};
    struct Row {
        uint256 since;
        std::set<std::string> listed;
    };
    const std::vector<Row> rows{
        {before, {conflicted_id, second_id, confirmed_id, pending_id}},
        // The named block holds the conflicting spend: neither spend is newer than it.
        {conflict_block, {confirmed_id, pending_id}},
        {TipHash(), {pending_id}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(ListedTxids({row.since.GetHex()}), row.listed) << row.since.GetHex();
    }
}

TEST_F(SinceBlockRpcTest, ALabelFilterKeepsOnlyPaymentsToThatLabel)
{
    const CScript labelled{WalletScript()};
    const CScript other{WalletScript()};
    CTxDestination dest;
    ASSERT_TRUE(DestinationFromScript(labelled, dest));
    ASSERT_TRUE(m_wallet->StoreAddressBookEntry(dest, "shop", AddressPurpose::RECEIVE));
    const CTransactionRef to_label{PayFrom(MinerCoin(0), {CTxOut{10'000'000, labelled}}, false)};
    const CTransactionRef to_other{PayFrom(MinerCoin(1), {CTxOut{10'000'000, other}}, false)};

    const JsonValue none{};
    EXPECT_EQ(ListedTxids({none, none, none, true, false, "shop"}),
              std::set<std::string>{to_label->GetHash().GetHex()});
    EXPECT_EQ(ListedTxids({none, none, none, true, false, ""}), std::set<std::string>{});
    EXPECT_EQ(ListedTxids({}).count(to_other->GetHash().GetHex()), 1U);
}

TEST_F(SinceBlockRpcTest, AFailedLastBlockCheckNamesThisCodesOwnPlace)
{
    // A last processed block the node does not know: the ancestor search of the last step fails.
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        m_wallet->SetLastBlockProcessed(TipHeightNow(), uint256::ONE);
    }
    try {
        Call(listsinceblock);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        const std::string text{e.what()};
        EXPECT_NE(text.find("Internal bug detected: wallet.chain().findAncestorByHeight(wallet.GetLastBlockHash(), "
                            "wallet.GetLastBlockHeight() + 1 - target_confirms, FoundBlock().hash(lastblock))\n"),
                  std::string::npos)
            << text;
        EXPECT_TRUE(std::regex_search(text, std::regex{"wallet/rpc/sinceblock\\.cpp:[0-9]+ \\(operator\\(\\)\\)\n"}))
            << text;
    }
}

} // namespace
