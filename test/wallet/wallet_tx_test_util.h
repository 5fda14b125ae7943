// Helpers of the tests of the wallet's transaction bookkeeping (spends index, state walks, locks, removal, order
// positions): an SQLite wallet over the journalled database of the registry tests that also counts its batches,
// chains of small transactions, and records loaded the way the record loader loads them.

#ifndef ORRINDEL_TEST_WALLET_WALLET_TX_TEST_UTIL_H
#define ORRINDEL_TEST_WALLET_WALLET_TX_TEST_UTIL_H

#include <primitives/transaction.h>
#include <script/script.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>

#include <wallet/wallet_db_test_util.h>
#include <wallet/wallet_object_test_util.h>
#include <wallet/wallet_registry_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace wallet_tx_test {

/** A journalled database that also counts the batches opened on it. */
class OpenCountingDatabase : public wallet_registry_test::JournalDatabase
{
public:
    using JournalDatabase::JournalDatabase;
    int m_batches_opened{0};

    std::unique_ptr<wallet::DatabaseBatch> OpenBatch(bool flush_on_close) override
    {
        ++m_batches_opened;
        return JournalDatabase::OpenBatch(flush_on_close);
    }
};

/** A transaction spending the given outpoints and paying `outputs` outputs; `tag` makes its id unique. */
inline CTransactionRef TxSpending(const std::vector<COutPoint>& spent, int outputs = 2, uint32_t tag = 0)
{
    CMutableTransaction mtx;
    for (const COutPoint& outpoint : spent) {
        CTxIn in{outpoint};
        in.scriptSig = BuildScriptFrom(std::vector<unsigned char>(3, 0x51));
        mtx.vin.push_back(in);
    }
    for (int i = 0; i < outputs; ++i) {
        mtx.vout.emplace_back(CAmount{1000 * (i + 1)}, BuildScriptFrom(OP_TRUE));
    }
    mtx.nLockTime = tag;
    return MakeTransactionRef(mtx);
}

/** A transaction spending output n of parent. */
inline CTransactionRef ChildOf(const CTransactionRef& parent, uint32_t n = 0, uint32_t tag = 0)
{
    return TxSpending({COutPoint{parent->GetHash(), n}}, 2, tag);
}

/** A foreign outpoint: the wallet holds no record of its transaction. */
inline COutPoint ForeignOutpoint(uint8_t seed, uint32_t n = 0)
{
    return COutPoint{Txid::FromUint256(wallet_object_test::FilledHash(seed)), n};
}

class WalletTxTest : public wallet_object_test::WalletObjectTest
{
protected:
    /** A wallet (no chain) over a journalled SQLite file of the name, journal m_journal. */
    std::unique_ptr<wallet::CWallet> MakeCountingWallet(const std::string& name = "counted")
    {
        auto owned{std::make_unique<OpenCountingDatabase>(wallet_object_test::OpenSQLiteWallet(Dir() / name),
                                                          m_journal)};
        m_db = owned.get();
        return std::make_unique<wallet::CWallet>(nullptr, name, std::move(owned));
    }

    /** Writes of the record type attempted since the journal was last cleared. */
    long Writes(const std::string& type) const
    {
        return std::count(m_journal.steps.begin(), m_journal.steps.end(), "write " + type);
    }
    long Erases(const std::string& type) const
    {
        return std::count(m_journal.steps.begin(), m_journal.steps.end(), "erase " + type);
    }
    void ClearJournal()
    {
        m_journal.steps.clear();
        m_db->m_batches_opened = 0;
    }

    /** The record, inserted through the loading hook as the record loader does (as part of scan, when given). */
    static wallet::CWalletTx& Load(wallet::CWallet& wallet, const CTransactionRef& tx, const wallet::TxState& state,
                                   int64_t order_pos = -1, uint32_t time_received = 0,
                                   wallet::CWallet::LoadedTxScan* scan = nullptr)
    {
        std::lock_guard lock{wallet.m_wallet_mutex};
        const bool loaded{wallet.InsertLoadedTx(
            tx->GetHash(),
            [&](wallet::CWalletTx& wtx, bool) {
                wtx.tx = tx;
                wtx.m_state = state;
                wtx.m_order_pos = order_pos;
                wtx.m_time_received = time_received;
                return true;
            },
            scan)};
        EXPECT_TRUE(loaded);
        return wallet.mapWallet.at(tx->GetHash());
    }

    /** The stored "tx" record of the id read back, or null when there is none. */
    std::unique_ptr<wallet::CWalletTx> StoredTx(wallet::WalletDatabase& db, const Txid& txid) const
    {
        const auto value{wallet_object_test::StoredValue(db, wallet::WalletRecordKeys::TX, txid)};
        if (!value) return nullptr;
        return wallet_object_test::ReadRecord(*value);
    }

    wallet_registry_test::DbJournal m_journal; //!< outlives the wallets of the derived fixtures
    OpenCountingDatabase* m_db{nullptr};
};

} // namespace wallet_tx_test

#endif // ORRINDEL_TEST_WALLET_WALLET_TX_TEST_UTIL_H
