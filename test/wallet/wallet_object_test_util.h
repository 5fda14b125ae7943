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

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace wallet_object_test {

/** When the writes of a SwitchedWritesDatabase fail. */
struct WriteFailures {
    std::optional<int> after;    //!< this many more writes succeed, then every one fails
    std::set<std::string> types; //!< writes of records of these types fail
    std::set<std::string> erased_types; //!< erasures of records of these types fail

    /** Whether the next write, of a record of the type, fails; counts it against after. */
    bool Fails(const std::string& type)
    {
        if (types.contains(type)) return true;
        if (!after) return false;
        if (*after == 0) return true;
        --*after;
        return false;
    }
};

/** A batch whose writes fail as the database's WriteFailures say. */
class SwitchedWritesBatch : public ForwardingBatch
{
public:
    SwitchedWritesBatch(std::unique_ptr<wallet::DatabaseBatch> inner, const bool& fail_writes, WriteFailures& failures,
                        std::atomic<int>& commits)
        : ForwardingBatch{std::move(inner)}, m_fail_writes{fail_writes}, m_failures{failures}, m_commits{commits} {}
    bool TxnCommit() override
    {
        const bool committed{ForwardingBatch::TxnCommit()};
        if (committed) ++m_commits;
        return committed;
    }
    bool WriteKey(DataStream&& key, DataStream&& value, bool overwrite) override
    {
        DataStream type_stream{std::span<const std::byte>{key}};
        std::string type;
        type_stream >> type;
        return !m_fail_writes && !m_failures.Fails(type) &&
               ForwardingBatch::WriteKey(std::move(key), std::move(value), overwrite);
    }
    bool EraseRecord(DataStream&& key) override
    {
        DataStream type_stream{std::span<const std::byte>{key}};
        std::string type;
        type_stream >> type;
        return !m_failures.erased_types.contains(type) && ForwardingBatch::EraseRecord(std::move(key));
    }

private:
    const bool& m_fail_writes;
    WriteFailures& m_failures;
    std::atomic<int>& m_commits;
};

/** An SQLite wallet database whose batches refuse every write while m_fail_writes is set, and the writes that
 *  m_failures names. m_commits counts the transactions its batches committed (nested ones included). */
class SwitchedWritesDatabase : public ForwardingDatabase
{
public:
    using ForwardingDatabase::ForwardingDatabase;
    bool m_fail_writes{false};
    WriteFailures m_failures;
    std::atomic<int> m_commits{0};

    std::unique_ptr<wallet::DatabaseBatch> OpenBatch(bool flush_on_close) override
    {
        return std::make_unique<SwitchedWritesBatch>(ForwardingDatabase::OpenBatch(flush_on_close), m_fail_writes,
                                                     m_failures, m_commits);
    }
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
