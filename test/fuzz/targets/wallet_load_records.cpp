// Wallet records as the load sequence reads them: the input is a flag word and a list of raw records (a type from the
// catalogue of stored types or any type text, then key bytes after the type and value bytes), written as they are
// into an in-memory wallet database that holds nothing else. A fresh wallet object then loads the database with the
// full load sequence. Loading ends with one of the graded results, never a crash, an escaped exception, a hang or a
// runaway allocation.
//
// Input: one shape byte (bit 0: a descriptor wallet; bits 1 to 5 add the flags below), then records, each a type
// selector byte (below the catalogue's size: that type; otherwise a type text of one length byte and its bytes), the
// key's remaining bytes and the value's bytes, each a 16-bit little-endian length and the bytes.

#include <fuzz.h>
#include <fuzz_input.h>

#include <streams.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <wallet/forwarding_batch.h>

#include <array>
#include <cassert>
#include <cstdint>
#include <ios>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

/** Every record type the writers store or the loader reads, in a fixed order the corpus depends on. */
const std::array<const std::string*, 31>& LoadRecordTypeCatalogue()
{
    using namespace wallet::WalletRecordKeys;
    static const std::array<const std::string*, 31> types{
        &ACENTRY,          &ACTIVEEXTERNALSPK,     &ACTIVEINTERNALSPK,       &BESTBLOCK,
        &BESTBLOCK_NOMERKLE, &CRYPTED_KEY,         &CSCRIPT,                 &DEFAULTKEY,
        &DESTDATA,         &FLAGS,                 &HDCHAIN,                 &KEY,
        &KEYMETA,          &LOCKED_UTXO,           &MINVERSION,              &MASTER_KEY,
        &NAME,             &ORDERPOSNEXT,          &POOL,                    &PURPOSE,
        &SETTINGS,         &TX,                    &VERSION,                 &WALLETDESCRIPTOR,
        &WALLETDESCRIPTORCACHE, &WALLETDESCRIPTORCKEY, &WALLETDESCRIPTORKEY, &WALLETDESCRIPTORLHCACHE,
        &WALLETDESCRIPTORMLDSACACHE, &WATCHMETA,   &WATCHS};
    return types;
}

/** The flags a shape byte's bits 1 to 5 add. */
constexpr std::array<uint64_t, 5> LOAD_RECORDS_EXTRA_FLAGS{
    wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS, wallet::WALLET_FLAG_BLANK_WALLET, wallet::WALLET_FLAG_EXTERNAL_SIGNER,
    wallet::WALLET_FLAG_AVOID_REUSE, wallet::WALLET_FLAG_LAST_HARDENED_XPUB_CACHED};

//! Enough records for a wallet of several descriptors with caches, keys, transactions and an address book.
constexpr size_t LOAD_RECORDS_MAX_RECORDS{96};

//! The most positions a fuzzed descriptor range keeps. Loading derives every position of a stored range, at the cost
//! of a key derivation each (milliseconds for an ML-DSA key in this build), so a sound range of millions of
//! positions is a slow load by right rather than a hang. Ranges the loader must refuse are left as they are.
constexpr int64_t LOAD_RECORDS_MAX_FUZZED_RANGE{4};
constexpr int64_t LOAD_RECORDS_REFUSED_RANGE{int64_t{1} << 24};

/** Shortens the range of a descriptor record's value that parses as far as its range, in place. */
void ClampFuzzedDescriptorRange(std::vector<uint8_t>& value)
{
    DataStream stream{std::as_bytes(std::span{value})};
    int32_t range_start;
    int32_t range_end;
    try {
        std::string text;
        int64_t creation_time;
        int32_t next_index;
        stream >> text >> creation_time >> next_index >> range_start >> range_end;
    } catch (const std::ios_base::failure&) {
        return;
    }
    const int64_t span{int64_t{range_end} - range_start};
    if (range_start < 0 || span <= LOAD_RECORDS_MAX_FUZZED_RANGE || span > LOAD_RECORDS_REFUSED_RANGE) return;
    const int32_t clamped{static_cast<int32_t>(range_start + LOAD_RECORDS_MAX_FUZZED_RANGE)};
    const size_t end_offset{value.size() - stream.size() - sizeof(int32_t)};
    for (size_t i = 0; i < sizeof(int32_t); ++i) value[end_offset + i] = uint8_t(uint32_t(clamped) >> (8 * i));
}

/**
 * The process's one in-memory database, seen by each input's wallet, with a pool of its batches. Opening an SQLite
 * database and preparing a batch's statements cost several times what loading a small wallet does, and neither
 * depends on the input, so both happen once: every input starts from the same database, emptied, and its wallet's
 * batches are the pool's, each as the wallet would find a new one (no transaction open, statements reset). The
 * batches and cursors the loader uses are the SQLite ones; only their opening and closing are shared.
 */
class LoadRecordsDatabase
{
public:
    /** The shared database, emptied for the next input. */
    static LoadRecordsDatabase& Reset()
    {
        static LoadRecordsDatabase db;
        assert(db.m_lent == 0);
        auto batch{db.OpenBatch()};
        assert(!batch->InTransaction());
        // Every key starts with the empty prefix: this empties the table, which the cursor confirms.
        assert(batch->ErasePrefix({}));
        DataStream key, value;
        assert(batch->GetNewCursor()->Next(key, value) == wallet::DatabaseCursor::Status::AT_END);
        return db;
    }

    /** A batch of the pool, back in it when it goes. */
    std::unique_ptr<wallet::DatabaseBatch> OpenBatch()
    {
        std::unique_ptr<wallet::DatabaseBatch> batch;
        if (m_idle.empty()) {
            batch = m_inner->OpenBatch();
        } else {
            batch = std::move(m_idle.back());
            m_idle.pop_back();
        }
        ++m_lent;
        return std::make_unique<LentBatch>(*this, std::move(batch));
    }

    /** The database as one input's wallet owns it; it outlives no input. */
    std::unique_ptr<wallet::WalletDatabase> WalletView() { return std::make_unique<View>(*this); }

private:
    /** Closing a lent batch ends its transaction, as closing a batch does, and keeps its statements. */
    class LentBatch : public ForwardingBatch
    {
    public:
        LentBatch(LoadRecordsDatabase& owner, std::unique_ptr<wallet::DatabaseBatch> inner)
            : ForwardingBatch{std::move(inner)}, m_owner{owner} {}
        ~LentBatch() override
        {
            Close();
            m_owner.m_idle.push_back(std::move(m_inner));
            --m_owner.m_lent;
        }
        void Close() override
        {
            if (!m_inner->InTransaction()) return;
            const bool aborted{m_inner->TxnAbort()};
            assert(aborted);
        }

    private:
        LoadRecordsDatabase& m_owner;
    };

    /** Batches come from the pool; closing does nothing, since the connection holds every input's records. */
    class View : public wallet::WalletDatabase
    {
    public:
        explicit View(LoadRecordsDatabase& shared) : m_shared{shared} {}
        void Open() override {}
        void AcquireRef() override {}
        void ReleaseRef() override {}
        bool Compact(std::optional<std::span<const std::byte>> prefix) override { return Inner().Compact(prefix); }
        bool Backup(const std::string& dest, wallet::BackupFailure* failure = nullptr) const override
        {
            return Inner().Backup(dest, failure);
        }
        void FlushAll() override {}
        void Close() override {}
        bool PeriodicFlush() override { return false; }
        void BumpUpdateCount() override { ++m_update_counter; }
        void ReloadEnvironment() override {}
        std::string FilePathText() const override { return Inner().FilePathText(); }
        std::vector<fs::path> FilePaths() const override { return Inner().FilePaths(); }
        std::string FormatName() const override { return Inner().FormatName(); }
        std::unique_ptr<wallet::DatabaseBatch> OpenBatch(bool /*flush_on_close*/) override
        {
            return m_shared.OpenBatch();
        }

    private:
        wallet::SQLiteDatabase& Inner() const { return *m_shared.m_inner; }
        LoadRecordsDatabase& m_shared;
    };

    LoadRecordsDatabase() : m_inner{wallet::MakeInMemorySQLiteDatabase()} {}

    // The pool goes before the database its batches belong to.
    std::unique_ptr<wallet::SQLiteDatabase> m_inner;
    std::vector<std::unique_ptr<wallet::DatabaseBatch>> m_idle;
    size_t m_lent{0};
};

} // namespace

FUZZ_TARGET(wallet_load_records)
{
    fuzz::FuzzInput input{buffer};
    const uint8_t shape{input.Integral<uint8_t>()};
    uint64_t flags{(shape & 1) ? wallet::WALLET_FLAG_DESCRIPTORS : uint64_t{0}};
    for (size_t bit = 0; bit < LOAD_RECORDS_EXTRA_FLAGS.size(); ++bit) {
        if (shape & (2u << bit)) flags |= LOAD_RECORDS_EXTRA_FLAGS[bit];
    }

    LoadRecordsDatabase& db{LoadRecordsDatabase::Reset()};
    {
        auto batch{db.OpenBatch()};
        DataStream flags_key;
        flags_key << wallet::WalletRecordKeys::FLAGS;
        DataStream flags_value;
        flags_value << flags;
        assert(batch->WriteKey(std::move(flags_key), std::move(flags_value)));
        const auto& catalogue{LoadRecordTypeCatalogue()};
        for (size_t n = 0; n < LOAD_RECORDS_MAX_RECORDS && !input.Empty(); ++n) {
            const uint8_t selector{input.Integral<uint8_t>()};
            const std::string type{selector < catalogue.size() ? *catalogue[selector] : input.String(255)};
            const std::vector<uint8_t> key_rest{input.Bytes(4096)};
            std::vector<uint8_t> value{input.Bytes(65535)};
            if (type == wallet::WalletRecordKeys::WALLETDESCRIPTOR) ClampFuzzedDescriptorRange(value);
            DataStream key;
            key << type;
            key.write(std::as_bytes(std::span{key_rest}));
            // A later record of the same key replaces the earlier one, as a rewrite in the file would.
            assert(batch->WriteKey(std::move(key), DataStream{std::as_bytes(std::span{value})}));
        }
    }

    wallet::CWallet wallet{nullptr, "fuzz", db.WalletView()};
    // A small look-ahead keeps the top-ups of loaded managers cheap; the loader never asks for more.
    wallet.m_keypool_size = 1;
    wallet::WalletLoadError result;
    {
        wallet::WalletBatch batch{wallet.GetWalletDatabase()};
        result = batch.LoadAllRecords(&wallet);
    }
    assert(result >= wallet::WalletLoadError::LOADED && result <= wallet::WalletLoadError::CORRUPTED);
    assert(result != wallet::WalletLoadError::SIGNER_SUPPORT_MISSING);
    // Whatever was stored, a descriptor wallet's active slots name managers it holds.
    std::lock_guard lock{wallet.m_wallet_mutex};
    for (const bool internal : {false, true}) {
        for (const auto& [type, manager] : internal ? wallet.m_internal_spk_managers : wallet.m_external_spk_managers) {
            assert(manager != nullptr);
        }
    }
}
