// Helpers of the tests of the wallet's transaction bookkeeping (spends index, state walks, locks, removal, order
// positions): an SQLite wallet whose batches count what they write and erase by record type and can be made to
// fail erases or commits, chains of small transactions, and records loaded the way the record loader loads them.

#ifndef ORRINDEL_TEST_WALLET_WALLET_TX_TEST_UTIL_H
#define ORRINDEL_TEST_WALLET_WALLET_TX_TEST_UTIL_H

#include <primitives/transaction.h>
#include <script/script.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>

#include <wallet/wallet_db_test_util.h>
#include <wallet/wallet_object_test_util.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace wallet_tx_test {

/** What the batches of a CountingDatabase did and are made to do; shared by all its batches. */
struct BatchLedger {
    std::map<std::string, int> writes;  //!< successful writes by record type
    std::map<std::string, int> erases;  //!< successful erases by record type
    int batches_opened{0};
    bool fail_writes{false};
    bool fail_erases{false};
    bool fail_commits{false};

    int Writes(const std::string& type) const { return writes.contains(type) ? writes.at(type) : 0; }
    int Erases(const std::string& type) const { return erases.contains(type) ? erases.at(type) : 0; }
    void Clear()
    {
        writes.clear();
        erases.clear();
        batches_opened = 0;
    }
};

/** The record type a key begins with (a short serialized string). */
inline std::string RecordTypeOf(const DataStream& key)
{
    if (key.empty()) return {};
    const auto length{static_cast<size_t>(key[0])};
    std::string type;
    for (size_t i = 1; i <= length && i < key.size(); ++i) type.push_back(static_cast<char>(key[i]));
    return type;
}

class CountingBatch : public ForwardingBatch
{
public:
    CountingBatch(std::unique_ptr<wallet::DatabaseBatch> inner, BatchLedger& ledger)
        : ForwardingBatch{std::move(inner)}, m_ledger{ledger} {}

    bool WriteKey(DataStream&& key, DataStream&& value, bool overwrite) override
    {
        const std::string type{RecordTypeOf(key)};
        if (m_ledger.fail_writes || !ForwardingBatch::WriteKey(std::move(key), std::move(value), overwrite)) {
            return false;
        }
        ++m_ledger.writes[type];
        return true;
    }
    bool EraseRecord(DataStream&& key) override
    {
        const std::string type{RecordTypeOf(key)};
        if (m_ledger.fail_erases || !ForwardingBatch::EraseRecord(std::move(key))) return false;
        ++m_ledger.erases[type];
        return true;
    }
    bool TxnCommit() override { return !m_ledger.fail_commits && ForwardingBatch::TxnCommit(); }

private:
    BatchLedger& m_ledger;
};

class CountingDatabase : public ForwardingDatabase
{
public:
    using ForwardingDatabase::ForwardingDatabase;
    BatchLedger m_ledger;

    std::unique_ptr<wallet::DatabaseBatch> OpenBatch(bool flush_on_close) override
    {
        ++m_ledger.batches_opened;
        return std::make_unique<CountingBatch>(ForwardingDatabase::OpenBatch(flush_on_close), m_ledger);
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
    /** A wallet (no chain) over a counting SQLite file of the name; the ledger is m_db->m_ledger. */
    std::unique_ptr<wallet::CWallet> MakeCountingWallet(const std::string& name = "counted")
    {
        auto owned{std::make_unique<CountingDatabase>(wallet_object_test::OpenSQLiteWallet(Dir() / name))};
        m_db = owned.get();
        return std::make_unique<wallet::CWallet>(nullptr, name, std::move(owned));
    }

    /** The record, inserted through the loading hook as the record loader does. */
    static wallet::CWalletTx& Load(wallet::CWallet& wallet, const CTransactionRef& tx, const wallet::TxState& state,
                                   int64_t order_pos = -1, uint32_t time_received = 0)
    {
        std::lock_guard lock{wallet.m_wallet_mutex};
        const bool loaded{wallet.InsertLoadedTx(tx->GetHash(), [&](wallet::CWalletTx& wtx, bool) {
            wtx.tx = tx;
            wtx.m_state = state;
            wtx.m_order_pos = order_pos;
            wtx.m_time_received = time_received;
            return true;
        })};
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

    CountingDatabase* m_db{nullptr};
};

} // namespace wallet_tx_test

#endif // ORRINDEL_TEST_WALLET_WALLET_TX_TEST_UTIL_H
