// The download manager over a real mempool on a regtest chain: the mempool's answers decide what is known, and its
// rejections carry the classes the manager acts on.

#include <node/txdownloadman.h>

#include <consensus/validation.h>
#include <random.h>
#include <util/time.h>

#include <validation/mempool_accept_fixture.h>

#include <gtest/gtest.h>

#include <algorithm>

using namespace std::chrono_literals;
using mempool_accept::MempoolAcceptTest;
using node::RejectedTxTodo;
using node::TxDownloadManager;

namespace {

class TxDownloadMempoolTest : public MempoolAcceptTest
{
protected:
    // The clock stands still, so that the delays of requests made inside the manager are exact.
    void SetUp() override { SetMockTime(GetTime<std::chrono::seconds>()); }
    void TearDown() override { SetMockTime(0); }

    bool Requests(NodeId peer, const GenTxid& gtxid, std::chrono::microseconds at)
    {
        const auto requests{m_txdl.GetRequestsToSend(peer, at)};
        return std::find(requests.begin(), requests.end(), gtxid) != requests.end();
    }

    FastRandomContext m_rng{/*deterministic=*/true};
    TxDownloadManager m_txdl{{*m_pool, m_rng, 100, /*deterministic=*/true}};
};

TEST_F(TxDownloadMempoolTest, OrphanIsResolvedWhenItsParentArrives)
{
    m_txdl.PeerConnected(1, {/*preferred=*/true, /*relay_permission=*/false, /*wtxid_relay=*/true});
    const auto [parent_mtx, child_mtx]{ParentAndChild(Mature(1), 20'000, 20'000)};
    const CTransactionRef parent{MakeTransactionRef(parent_mtx)};
    const CTransactionRef child{MakeTransactionRef(child_mtx)};
    const std::chrono::microseconds now{GetTime<std::chrono::microseconds>()};

    EXPECT_FALSE(m_txdl.OnTxAnnouncement(1, GenTxid::Wtxid(child->GetWtxid()), now));
    EXPECT_TRUE(Requests(1, GenTxid::Wtxid(child->GetWtxid()), now));
    ASSERT_TRUE(m_txdl.ReceivedTx(1, child).first);
    const MempoolAcceptResult orphan_result{Submit(child_mtx)};
    ASSERT_EQ(orphan_result.m_state.GetResult(), TxValidationResult::TX_MISSING_INPUTS);
    const RejectedTxTodo todo{m_txdl.MempoolRejectedTx(child, orphan_result.m_state, 1, true)};
    EXPECT_TRUE(todo.m_add_to_extra_pool);
    EXPECT_EQ(todo.m_parent_txids, std::vector<Txid>{parent->GetHash()});
    ASSERT_EQ(m_txdl.ListOrphans().size(), 1u);

    // The parent is asked for by txid, after the delay of txid requests while a wtxid peer is connected.
    EXPECT_FALSE(Requests(1, GenTxid::Txid(parent->GetHash()), now + 1s));
    EXPECT_TRUE(Requests(1, GenTxid::Txid(parent->GetHash()), now + 2s));
    ASSERT_TRUE(m_txdl.ReceivedTx(1, parent).first);
    ASSERT_EQ(Submit(parent_mtx).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    m_txdl.MempoolAcceptedTx(parent);
    // Known through the mempool now: announcements of it need no download.
    EXPECT_TRUE(m_txdl.OnTxAnnouncement(1, GenTxid::Txid(parent->GetHash()), now + 3s));
    EXPECT_FALSE(m_txdl.ReceivedTx(1, parent).first);

    ASSERT_TRUE(m_txdl.HasOrphanWork(1));
    const CTransactionRef retry{m_txdl.NextOrphanToReconsider(1)};
    ASSERT_EQ(retry, child);
    ASSERT_EQ(Submit(CMutableTransaction{*retry}).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    m_txdl.MempoolAcceptedTx(retry);
    EXPECT_TRUE(m_txdl.ListOrphans().empty());
    EXPECT_TRUE(InPool(child_mtx));

    m_txdl.PeerDisconnected(1);
    m_txdl.AssertEmpty();
}

TEST_F(TxDownloadMempoolTest, LowFeeParentIsTriedWithItsOrphanChild)
{
    {
        std::lock_guard lock{m_pool->cs_mempool};
        m_pool->BumpRollingMinFeeRate(CFeeRate{100'000});
    }
    m_txdl.PeerConnected(3, {true, false, true});
    const auto [parent_mtx, child_mtx]{ParentAndChild(Mature(2), 2'000, 60'000)};
    const CTransactionRef parent{MakeTransactionRef(parent_mtx)};
    const CTransactionRef child{MakeTransactionRef(child_mtx)};

    const MempoolAcceptResult orphan_result{Submit(child_mtx)};
    m_txdl.MempoolRejectedTx(child, orphan_result.m_state, 3, true);
    ASSERT_EQ(m_txdl.ListOrphans().size(), 1u);

    ASSERT_TRUE(m_txdl.ReceivedTx(3, parent).first);
    const MempoolAcceptResult low_fee{Submit(parent_mtx)};
    ASSERT_EQ(low_fee.m_state.GetResult(), TxValidationResult::TX_RECONSIDERABLE);
    const RejectedTxTodo todo{m_txdl.MempoolRejectedTx(parent, low_fee.m_state, 3, true)};
    ASSERT_TRUE(todo.m_package);
    EXPECT_EQ(todo.m_package->m_txs, (std::vector{parent, child}));
    // Rejected alone, the parent is not downloaded again; with a child it still may be tried.
    EXPECT_TRUE(m_txdl.OnTxAnnouncement(3, GenTxid::Wtxid(parent->GetWtxid()), GetTime<std::chrono::microseconds>()));

    const PackageAcceptResult package_result{SubmitPackage({parent_mtx, child_mtx})};
    ASSERT_TRUE(package_result.m_package_state.IsValid()) << package_result.m_package_state.ToString();
    for (const auto& tx : todo.m_package->m_txs) m_txdl.MempoolAcceptedTx(tx);
    EXPECT_TRUE(m_txdl.ListOrphans().empty());
    m_txdl.PeerDisconnected(3);
    m_txdl.AssertEmpty();
}

} // namespace
