// Helpers of the wallet object and transaction record tests: SQLite wallet files in a scratch directory that can be
// closed and reopened, a database whose writes can be made to fail, small transactions, and the raw records a
// wallet wrote.

#ifndef ORRINDEL_TEST_WALLET_WALLET_OBJECT_TEST_UTIL_H
#define ORRINDEL_TEST_WALLET_WALLET_OBJECT_TEST_UTIL_H

#include <primitives/transaction.h>
#include <script/script.h>
#include <serialize.h>
#include <streams.h>
#include <uint256.h>
#include <wallet/db.h>
#include <wallet/sqlite.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <wallet/wallet_db_test_util.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wallet_object_test {

/** A batch that passes everything to its inner batch, except that writes fail while the switch is on. */
class SwitchedWritesBatch : public wallet::DatabaseBatch
{
public:
    SwitchedWritesBatch(std::unique_ptr<wallet::DatabaseBatch> inner, const bool& fail_writes)
        : m_inner{std::move(inner)}, m_fail_writes{fail_writes} {}
    bool ReadKey(DataStream&& key, DataStream& value) override { return m_inner->ReadKey(std::move(key), value); }
    bool WriteKey(DataStream&& key, DataStream&& value, bool overwrite) override
    {
        return !m_fail_writes && m_inner->WriteKey(std::move(key), std::move(value), overwrite);
    }
    bool EraseRecord(DataStream&& key) override { return m_inner->EraseRecord(std::move(key)); }
    bool HasRecord(DataStream&& key) override { return m_inner->HasRecord(std::move(key)); }
    void FlushBatch() override { m_inner->FlushBatch(); }
    void Close() override { m_inner->Close(); }
    bool ErasePrefix(std::span<const std::byte> prefix) override { return m_inner->ErasePrefix(prefix); }
    std::unique_ptr<wallet::DatabaseCursor> GetNewCursor() override { return m_inner->GetNewCursor(); }
    std::unique_ptr<wallet::DatabaseCursor> GetPrefixCursor(std::span<const std::byte> prefix) override
    {
        return m_inner->GetPrefixCursor(prefix);
    }
    bool TxnBegin() override { return m_inner->TxnBegin(); }
    bool TxnCommit() override { return m_inner->TxnCommit(); }
    bool TxnAbort() override { return m_inner->TxnAbort(); }
    bool InTransaction() override { return m_inner->InTransaction(); }

private:
    std::unique_ptr<wallet::DatabaseBatch> m_inner;
    const bool& m_fail_writes;
};

/** An SQLite wallet database whose batches refuse every write while m_fail_writes is set. */
class SwitchedWritesDatabase : public wallet::WalletDatabase
{
public:
    explicit SwitchedWritesDatabase(std::unique_ptr<wallet::SQLiteDatabase> inner) : m_inner{std::move(inner)} {}
    bool m_fail_writes{false};

    void Open() override { m_inner->Open(); }
    void AcquireRef() override {}
    void ReleaseRef() override {}
    bool Compact(std::optional<std::span<const std::byte>> prefix) override { return m_inner->Compact(prefix); }
    bool Backup(const std::string& dest) const override { return m_inner->Backup(dest); }
    void FlushAll() override {}
    void Close() override { m_inner->Close(); }
    bool PeriodicFlush() override { return false; }
    void BumpUpdateCount() override { m_inner->BumpUpdateCount(); }
    void ReloadEnvironment() override {}
    std::string FilePathText() const override { return m_inner->FilePathText(); }
    std::vector<fs::path> FilePaths() const override { return m_inner->FilePaths(); }
    std::string FormatName() const override { return "sqlite"; }
    std::unique_ptr<wallet::DatabaseBatch> OpenBatch(bool flush_on_close) override
    {
        return std::make_unique<SwitchedWritesBatch>(m_inner->OpenBatch(flush_on_close), m_fail_writes);
    }

private:
    std::unique_ptr<wallet::SQLiteDatabase> m_inner;
};

inline uint256 FilledHash(uint8_t byte)
{
    uint256 h;
    std::fill(h.begin(), h.end(), byte);
    return h;
}

/** A transaction spending `inputs` outpoints of the seed and paying `outputs` outputs, with a signature script and
 *  a witness on each input. */
inline CMutableTransaction SpendingTx(uint8_t seed, int inputs = 1, int outputs = 2)
{
    CMutableTransaction mtx;
    for (int i = 0; i < inputs; ++i) {
        CTxIn in{COutPoint{Txid::FromUint256(FilledHash(seed)), uint32_t(i)}};
        in.scriptSig = BuildScriptFrom(std::vector<unsigned char>(3, seed));
        in.scriptWitness.stack = {std::vector<unsigned char>(5, seed), std::vector<unsigned char>(2, 0x42)};
        in.nSequence = 0xfffffffd;
        mtx.vin.push_back(in);
    }
    for (int i = 0; i < outputs; ++i) {
        mtx.vout.emplace_back(CAmount{1000 * (i + 1)}, BuildScriptFrom(OP_TRUE, std::vector<unsigned char>(2, seed)));
    }
    mtx.nLockTime = 77;
    return mtx;
}

inline CTransactionRef SpendingTxRef(uint8_t seed) { return MakeTransactionRef(SpendingTx(seed)); }

/** A coinbase-shaped transaction: one input spending the null outpoint. */
inline CTransactionRef CoinbaseTxRef()
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{});
    mtx.vin[0].scriptSig = BuildScriptFrom(1, 2);
    mtx.vout.emplace_back(CAmount{5000}, BuildScriptFrom(OP_TRUE));
    return MakeTransactionRef(mtx);
}

/** The stored value of the record. */
inline Bytes RecordValue(const wallet::CWalletTx& wtx)
{
    DataStream s;
    wtx.WriteToRecord(s);
    return StreamContent(s);
}

/** The record read from a stored value, over a placeholder transaction and state. */
inline std::unique_ptr<wallet::CWalletTx> ReadRecord(const Bytes& value)
{
    auto wtx{std::make_unique<wallet::CWalletTx>(nullptr, wallet::TxStateInactive{})};
    DataStream s{Stream(value)};
    s >> *wtx;
    return wtx;
}

/** Opens (or creates) the SQLite wallet at path; fails the test when it cannot. */
inline std::unique_ptr<wallet::SQLiteDatabase> OpenSQLiteWallet(const fs::path& path)
{
    wallet::DatabaseStatus status{wallet::DatabaseStatus::LOAD_FAILED};
    bilingual_str error;
    auto db{wallet::MakeSQLiteDatabase(path, wallet::DatabaseOptions{}, status, error)};
    EXPECT_EQ(status, wallet::DatabaseStatus::SUCCESS) << error.untranslated;
    return db;
}

/** The stored value under the record type and its key fields, read through a batch of the database. */
template <typename... Fields>
std::optional<Bytes> StoredValue(wallet::WalletDatabase& db, const std::string& type, const Fields&... fields)
{
    DataStream key;
    key << type;
    ((key << fields), ...);
    DataStream value;
    if (!db.OpenBatch()->ReadKey(std::move(key), value)) return std::nullopt;
    return StreamContent(value);
}

/** Wallet objects over SQLite files of the scratch directory. */
class WalletObjectTest : public WalletDbTest
{
protected:
    std::unique_ptr<wallet::CWallet> MakeWallet(const std::string& name, interfaces::Chain* chain = nullptr)
    {
        return std::make_unique<wallet::CWallet>(chain, name, OpenSQLiteWallet(Dir() / (name.empty() ? "w" : name)));
    }

    /** A wallet whose database writes fail while its switch is on. */
    std::unique_ptr<wallet::CWallet> MakeSwitchedWallet(SwitchedWritesDatabase*& db)
    {
        auto owned{std::make_unique<SwitchedWritesDatabase>(OpenSQLiteWallet(Dir() / "switched"))};
        db = owned.get();
        return std::make_unique<wallet::CWallet>(nullptr, "switched", std::move(owned));
    }
};

} // namespace wallet_object_test

#endif // ORRINDEL_TEST_WALLET_WALLET_OBJECT_TEST_UTIL_H
