#include <dbwrapper.h>

#include <common/args.h>
#include <logging.h>
#include <random.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/open_error.h>

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/filter_policy.h>
#include <leveldb/helpers/memenv.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/slice.h>
#include <leveldb/status.h>
#include <leveldb/write_batch.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

struct LevelDBHandles {
    leveldb::Env* penv{nullptr}; // the in-memory environment when owned here, else null
    leveldb::Options options;
    leveldb::ReadOptions readoptions;
    leveldb::ReadOptions iteroptions;
    leveldb::WriteOptions writeoptions;
    leveldb::WriteOptions syncoptions;
    leveldb::DB* pdb{nullptr};

    LevelDBHandles() = default;
    LevelDBHandles(const LevelDBHandles&) = delete;
    LevelDBHandles& operator=(const LevelDBHandles&) = delete;
    // The database goes first: it still uses the other objects while it closes.
    ~LevelDBHandles()
    {
        delete pdb;
        delete options.filter_policy;
        delete options.info_log;
        delete options.block_cache;
        delete penv;
        options.env = nullptr;
    }
};

struct CDBBatch::WriteBatchImpl {
    leveldb::WriteBatch batch;
};

struct CDBIterator::IteratorImpl {
    const std::unique_ptr<leveldb::Iterator> iter;
    explicit IteratorImpl(leveldb::Iterator* it) : iter{it} {}
};

namespace {

leveldb::Slice ToSlice(std::span<const std::byte> bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::span<const std::byte> FromSlice(const leveldb::Slice& slice)
{
    return std::as_bytes(std::span{slice.data(), slice.size()});
}

[[noreturn]] void ThrowDatabaseError(const std::string& message,
                                     dbwrapper_error::Kind kind = dbwrapper_error::Kind::OTHER,
                                     std::string detail = {})
{
    LogError("%s", message);
    LogInfo("You can use -debug=leveldb to get more complete diagnostic messages");
    throw dbwrapper_error(message, kind, std::move(detail));
}

dbwrapper_error::Kind KindOf(const leveldb::Status& status)
{
    if (status.IsIOError()) return dbwrapper_error::Kind::IO_ERROR;
    if (status.IsNotFound()) return dbwrapper_error::Kind::NOT_FOUND;
    if (status.IsCorruption()) return dbwrapper_error::Kind::CORRUPTION;
    return dbwrapper_error::Kind::OTHER;
}

void HandleError(const leveldb::Status& status)
{
    if (status.ok()) return;
    const std::string text{status.ToString()};
    const dbwrapper_error::Kind kind{KindOf(status)};
    // The kind is the status's; only the words LevelDB puts before its message are left out of the detail, which
    // is then the file and the system's reason that the environment reported.
    std::string detail;
    if (kind == dbwrapper_error::Kind::IO_ERROR) {
        constexpr std::string_view IO_ERROR_PREFIX{"IO error: "};
        detail = text.starts_with(IO_ERROR_PREFIX) ? text.substr(IO_ERROR_PREFIX.size()) : text;
    }
    ThrowDatabaseError("Fatal LevelDB error: " + text, kind, std::move(detail));
}

/** Routes LevelDB's own diagnostics into the node log (leveldb category, debug level). */
class CVellnorLevelDBLogger : public leveldb::Logger
{
public:
    ~CVellnorLevelDBLogger() override = default;

    void Logv(const char* format, va_list ap) override
    {
        if (!GetGlobalLogger().IsCategoryLevelEnabled(VNLog::LEVELDB, VNLog::Level::Debug)) return;
        // A stack buffer serves nearly every message; a long one is formatted again on the heap, and cut to
        // 29999 bytes when even that does not hold it.
        char stack_buf[500];
        std::vector<char> heap_buf;
        char* buf{stack_buf};
        size_t cap{sizeof(stack_buf)};
        va_list copy;
        va_copy(copy, ap);
        int n{std::vsnprintf(buf, cap, format, copy)};
        va_end(copy);
        if (n < 0) return;
        if (size_t(n) >= cap - 1) {
            heap_buf.resize(30000);
            buf = heap_buf.data();
            cap = heap_buf.size();
            va_copy(copy, ap);
            n = std::vsnprintf(buf, cap, format, copy);
            va_end(copy);
            if (n < 0) return;
        }
        // Room is kept for the newline that every message must end in.
        size_t len{std::min(size_t(n), cap - 2)};
        if (len == 0 || buf[len - 1] != '\n') buf[len++] = '\n';
        buf[len] = '\0';
        LogDebug(VNLog::LEVELDB, "%s\n", std::string_view{buf, len - 1});
    }
};

void SetMaxOpenFiles(leveldb::Options& options)
{
    // The library default keeps file descriptors within what the node reserves for the databases.
    const int default_open_files{options.max_open_files};
    LogDebug(VNLog::LEVELDB, "LevelDB using max_open_files=%d (default=%d)\n", options.max_open_files, default_open_files);
}

leveldb::Options GetOptions(size_t cache_size, const DatabaseOptions& db_options)
{
    leveldb::Options options;
    options.block_cache = leveldb::NewLRUCache(cache_size / 2);
    options.write_buffer_size = cache_size / 4;
    options.filter_policy = leveldb::NewBloomFilterPolicy(10);
    options.compression = leveldb::kNoCompression;
    options.info_log = new CVellnorLevelDBLogger();
    options.paranoid_checks = true;
    options.create_if_missing = true;
    options.max_file_size = db_options.target_file_size;
    SetMaxOpenFiles(options);
    return options;
}

std::mutex g_wipe_pauses_mutex;
std::vector<std::pair<fs::path, WipePause>> g_wipe_pauses; // guarded by g_wipe_pauses_mutex

bool WipePausesAt(const fs::path& path, WipePause stage)
{
    std::lock_guard lock{g_wipe_pauses_mutex};
    return std::find(g_wipe_pauses.begin(), g_wipe_pauses.end(), std::pair{path, stage}) != g_wipe_pauses.end();
}

[[noreturn]] void PauseWipe(const fs::path& path, std::string_view where)
{
    LogInfo("Test: the wipe of %s pauses %s until the process is killed\n", fs::PathToString(path), where);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds{1});
}

/** Removes files as its target does, and pauses for good once the database's manifest is gone. */
class ManifestPauseEnv : public leveldb::EnvWrapper
{
public:
    ManifestPauseEnv(leveldb::Env* target, fs::path path) : leveldb::EnvWrapper{target}, m_path{std::move(path)} {}

    leveldb::Status RemoveFile(const std::string& name) override
    {
        const leveldb::Status status{target()->RemoveFile(name)};
        if (status.ok() && fs::PathToString(fs::PathFromString(name).filename()).starts_with("MANIFEST-")) {
            PauseWipe(m_path, "with its manifest removed");
        }
        return status;
    }

private:
    const fs::path m_path;
};

/**
 * Removes the database at path, also one that a wipe cut short left without the files its CURRENT names: it is
 * never opened. What LevelDB does not recognise as its own goes with the directory.
 */
leveldb::Status WipeDatabase(const fs::path& path, leveldb::Options options)
{
    if (WipePausesAt(path, WipePause::BEFORE)) PauseWipe(path, "before its first file is removed");
    std::optional<ManifestPauseEnv> pause_env;
    if (WipePausesAt(path, WipePause::INSIDE)) {
        pause_env.emplace(options.env ? options.env : leveldb::Env::Default(), path);
        options.env = &*pause_env;
    }
    const leveldb::Status status{leveldb::DestroyDB(fs::PathToString(path), options)};
    if (!status.ok()) return status;
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return leveldb::Status::IOError(fs::PathToString(path), ec.message());
    return status;
}

} // namespace

void CheckWipeable(const fs::path& path)
{
    std::error_code ec;
    const fs::directory_iterator entries{path, ec};
    if (ec) {
        if (IsMissingFileError(ec.value())) return;
        std::string detail{fs::PathToString(path) + ": " + ec.message()};
        // The message first: the detail is moved into the call.
        const std::string message{"Fatal LevelDB error: IO error: " + detail};
        ThrowDatabaseError(message, dbwrapper_error::Kind::IO_ERROR, std::move(detail));
    }
    leveldb::Env* env{leveldb::Env::Default()};
    // Let go again at once: the wipe takes it itself.
    leveldb::FileLock* lock{nullptr};
    HandleError(env->LockFile(fs::PathToString(path / "LOCK"), &lock));
    HandleError(env->UnlockFile(lock));
}

void PauseWipeForTest(const fs::path& path, WipePause stage)
{
    std::lock_guard lock{g_wipe_pauses_mutex};
    g_wipe_pauses.emplace_back(path, stage);
}

CDBWrapper::CDBWrapper(const DBParams& params)
    : m_db_context{std::make_unique<LevelDBHandles>()},
      m_db_name{fs::PathToString(params.path.stem())},
      m_db_path{params.path},
      m_memory_only{params.in_memory}
{
    auto& ctx{*m_db_context};
    ctx.readoptions.verify_checksums = true;
    ctx.iteroptions.verify_checksums = true;
    ctx.iteroptions.fill_cache = false;
    ctx.syncoptions.sync = true;
    // From here on the handles own the LevelDB objects; a failure frees them with the handles.
    ctx.options = GetOptions(params.cache_size, params.options);
    if (params.in_memory) {
        ctx.penv = leveldb::NewMemEnv(leveldb::Env::Default());
        ctx.options.env = ctx.penv;
    } else {
        if (params.wipe_existing) {
            // A directory that the system will not let the wipe open (its owner or mode, no descriptor left) is
            // refused before what precedes the wipe (the mark of a rebuild) is done for a wipe that cannot run.
            CheckWipeable(params.path);
            if (params.before_wipe) params.before_wipe();
            LogInfo("Wiping LevelDB in %s\n", fs::PathToString(params.path));
            HandleError(WipeDatabase(params.path, ctx.options));
        }
        CreateDirectoriesIfMissing(params.path);
        LogInfo("Opening LevelDB in %s\n", fs::PathToString(params.path));
    }
    HandleError(leveldb::DB::Open(ctx.options, fs::PathToString(params.path), &ctx.pdb));
    LogInfo("Opened LevelDB successfully\n");

    if (params.options.force_compact_on_open) {
        LogInfo("Starting database compaction of %s\n", fs::PathToString(params.path));
        CompactWholeRange();
        LogInfo("Finished database compaction of %s\n", fs::PathToString(params.path));
    }
    EstablishObfuscationKey(params.obfuscate_values);
}

void CDBWrapper::EstablishObfuscationKey(bool obfuscate_values)
{
    assert(!m_obfuscation_key);
    // While the key is zero, values are read as stored: the key record itself is never obfuscated.
    DataStream ss_key;
    ss_key << OBFUSCATION_RECORD_KEY;
    const std::span<const std::byte> key_bytes{ss_key.data(), ss_key.size()};
    if (const std::optional<std::string> raw{ReadImpl(key_bytes)}) {
        // A key record that does not decode must not be taken as "no key": every value of the database was written
        // with the real key, and reading them in the clear would make them all look absent or corrupt.
        try {
            DataStream ss_value{std::as_bytes(std::span{raw->data(), raw->size()})};
            ss_value >> m_obfuscation_key;
        } catch (const std::exception& e) {
            ThrowDatabaseError("Unreadable obfuscation key in " + fs::PathToString(m_db_path) + ": " + e.what());
        }
    } else if (obfuscate_values && HasNoRecords()) {
        std::array<std::byte, Obfuscation::KEY_SIZE> new_key;
        FastRandomContext{}.FillBytes(new_key);
        Store(OBFUSCATION_RECORD_KEY, Obfuscation{new_key});
        Assert(Fetch(OBFUSCATION_RECORD_KEY, m_obfuscation_key));
        LogInfo("Wrote new obfuscation key for %s: %s", fs::PathToString(m_db_path), m_obfuscation_key.ToHex());
    }
    LogInfo("Using obfuscation key for %s: %s", fs::PathToString(m_db_path), m_obfuscation_key.ToHex());
}

CDBWrapper::~CDBWrapper() = default;

LevelDBHandles& CDBWrapper::DBContext() const
{
    return *Assert(m_db_context);
}

const Obfuscation& GetDBObfuscation(const CDBWrapper& w) { return w.m_obfuscation_key; }

bool CDBWrapper::WriteBatch(CDBBatch& batch, bool sync)
{
    const bool log_memory{GetGlobalLogger().IsCategoryLevelEnabled(VNLog::LEVELDB, VNLog::Level::Debug)};
    double mem_before{0};
    if (log_memory) mem_before = double(DynamicMemoryUsage()) / 1024 / 1024;
    auto& ctx{DBContext()};
    HandleError(ctx.pdb->Write(sync ? ctx.syncoptions : ctx.writeoptions, &batch.m_impl->batch));
    if (log_memory) {
        const double mem_after{double(DynamicMemoryUsage()) / 1024 / 1024};
        LogDebug(VNLog::LEVELDB, "WriteBatch memory usage: db=%s, before=%.1fMiB, after=%.1fMiB\n", m_db_name,
                 mem_before, mem_after);
    }
    return true;
}

std::optional<std::string> CDBWrapper::ReadImpl(std::span<const std::byte> key) const
{
    auto& ctx{DBContext()};
    std::string value;
    const leveldb::Status status{ctx.pdb->Get(ctx.readoptions, ToSlice(key), &value)};
    if (status.IsNotFound()) return std::nullopt;
    if (!status.ok()) {
        LogError("LevelDB read failure: %s", status.ToString());
        HandleError(status);
    }
    return value;
}

bool CDBWrapper::ExistsImpl(std::span<const std::byte> key) const
{
    return ReadImpl(key).has_value();
}

bool CDBWrapper::HasNoRecords() const
{
    const auto it{NewIterator()};
    it->SeekToStart();
    return !it->IsValid();
}

uint64_t CDBWrapper::ApproximateSize(std::span<const std::byte> begin, std::span<const std::byte> end) const
{
    const leveldb::Range range{ToSlice(begin), ToSlice(end)};
    uint64_t size{0};
    DBContext().pdb->GetApproximateSizes(&range, 1, &size);
    return size;
}

size_t CDBWrapper::DynamicMemoryUsage() const
{
    const std::optional<std::string> text{ReadProperty("leveldb.approximate-memory-usage")};
    size_t value{0};
    if (text) {
        const char* first{text->data()};
        const char* last{first + text->size()};
        const auto [ptr, ec]{std::from_chars(first, last, value)};
        if (ec == std::errc{} && ptr == last && !text->empty()) return value;
    }
    LogDebug(VNLog::LEVELDB, "Failed to get approximate-memory-usage property\n");
    return 0;
}

std::optional<std::string> CDBWrapper::ReadProperty(const std::string& property) const
{
    std::string value;
    if (!DBContext().pdb->GetProperty(property, &value)) return std::nullopt;
    return value;
}

void CDBWrapper::CompactWholeRange() const
{
    DBContext().pdb->CompactRange(nullptr, nullptr);
}

std::unique_ptr<CDBIterator> CDBWrapper::NewIterator() const
{
    auto& ctx{DBContext()};
    return std::make_unique<CDBIterator>(
        *this, std::make_unique<CDBIterator::IteratorImpl>(ctx.pdb->NewIterator(ctx.iteroptions)));
}

// Batches -------------------------------------------------------------------------------------------------------

CDBBatch::CDBBatch(const CDBWrapper& parent) : m_parent{parent}, m_impl{std::make_unique<WriteBatchImpl>()}
{
    Reset();
}

CDBBatch::~CDBBatch() = default;

void CDBBatch::Reset()
{
    m_impl->batch.Clear();
    m_size_estimate = 12; // LevelDB's batch header: sequence number and count
}

void CDBBatch::PutSerialized(std::span<const std::byte> key, DataStream& value)
{
    m_parent.m_obfuscation_key(std::span{value.data(), value.size()});
    m_impl->batch.Put(ToSlice(key), ToSlice(std::span{value.data(), value.size()}));
    // LevelDB's record: a type byte and two varint lengths (one byte each up to 127) before the bytes.
    m_size_estimate += 3 + (key.size() > 127) + key.size() + (value.size() > 127) + value.size();
}

void CDBBatch::DeleteSerialized(std::span<const std::byte> key)
{
    m_impl->batch.Delete(ToSlice(key));
    m_size_estimate += 2 + (key.size() > 127) + key.size();
}

// Iterators -----------------------------------------------------------------------------------------------------

CDBIterator::CDBIterator(const CDBWrapper& parent, std::unique_ptr<IteratorImpl> impl)
    : m_parent{parent}, m_impl{std::move(impl)}
{
}

CDBIterator::~CDBIterator() = default;

bool CDBIterator::IsValid() const { return m_impl->iter->Valid(); }
void CDBIterator::SeekToStart() { m_impl->iter->SeekToFirst(); }
void CDBIterator::SeekToKey(std::span<const std::byte> key) { m_impl->iter->Seek(ToSlice(key)); }
void CDBIterator::Advance() { m_impl->iter->Next(); }
std::span<const std::byte> CDBIterator::ReadKey() const { return FromSlice(m_impl->iter->key()); }
std::span<const std::byte> CDBIterator::ReadValue() const { return FromSlice(m_impl->iter->value()); }

bool DestroyDatabaseFiles(const std::string& path)
{
    return leveldb::DestroyDB(path, leveldb::Options{}).ok();
}

void ReadDatabaseOptions(const ArgsManager& args, DatabaseOptions& options)
{
    if (const auto value{args.GetOptionalBool("-forcecompactdb")}) options.force_compact_on_open = *value;
    if (const auto value{args.GetOptionalInt("-dbfilesize")}) options.target_file_size = size_t(*value) << 20;
}

void ReadCoinsDBOptions(const ArgsManager& args, CoinsDBOptions& options)
{
    if (const auto value{args.GetOptionalInt("-dbbatchsize")}) options.batch_write_limit = size_t(*value);
    if (const auto value{args.GetOptionalInt("-dbcrashratio")}) options.crash_simulation_ratio = int32_t(uint32_t(*value));
}
