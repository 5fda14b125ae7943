#include <node/mempool_persist.h>

#include <kernel/cs_main.h>
#include <logging.h>
#include <node/file_failure.h>
#include <primitives/transaction.h>
#include <random.h>
#include <serialize.h>
#include <streams.h>
#include <textformat.h>
#include <txmempool.h>
#include <util/double_bits.h>
#include <util/fs_helpers.h>
#include <util/obfuscation.h>
#include <util/open_error.h>
#include <util/side_file.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <validation.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace node {

namespace {

constexpr uint64_t MEMPOOL_DUMP_VERSION_NO_XOR_KEY{1};
constexpr uint64_t MEMPOOL_DUMP_VERSION{2};
constexpr uint64_t MEMPOOL_DRANQ_DUMP_VERSION{0};

/** Shutdown and "savemempool" may dump at the same time; they write the same side files. */
std::mutex& DumpMutex()
{
    static std::mutex dump_mutex;
    return dump_mutex;
}

double SecondsBetween(SteadyClock::time_point from, SteadyClock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

/**
 * Opens a file a load reads. Null where it cannot: `failure` is then NOT_LOADED for a missing file, and CANNOT_OPEN,
 * logged as "Cannot open <path>: <the system's reason>; <without>", for one that is there and would not open, whose
 * content nobody knows: the node must not write over it.
 */
std::FILE* OpenForLoad(const fs::path& path, fsbridge::FopenFn open, const char* without,
                       MempoolFileLoad& failure, int* open_error = nullptr)
{
    errno = 0;
    if (std::FILE* file{open(path, "rb")}) return file;
    // An opener that fails without an error number found no missing file.
    const int error{errno != 0 ? errno : EIO};
    if (IsMissingFileError(error)) {
        failure = MempoolFileLoad::NOT_LOADED;
        return nullptr;
    }
    LogWarning("%s; %s", CannotOpenText(path, error), without);
    failure = MempoolFileLoad::CANNOT_OPEN;
    if (open_error) *open_error = error;
    return nullptr;
}

/** Flushes (unless skip_commit) and closes a side file; a failure throws, for the dump's one error line. */
void FinishOrThrow(AutoFile& file, const fs::path& side_path, bool skip_commit)
{
    switch (FinishSideFile(file, skip_commit)) {
    case SideFileStep::None: return;
    case SideFileStep::Commit: throw std::runtime_error("Commit failed");
    case SideFileStep::Close:
    case SideFileStep::Rename: break;
    }
    // The system's reason is the dump's failure line's to give, from errno.
    throw std::runtime_error("Error closing " + fs::PathToString(side_path));
}

} // namespace

bool DumpMempool(const CTxMemPool& pool, const fs::path& dump_path, fsbridge::FopenFn mockable_fopen_function,
                 bool skip_file_commit, int* error_number)
{
    const auto start{SteadyClock::now()};
    std::lock_guard dump_lock{DumpMutex()};

    std::map<Txid, double> priority_deltas;
    std::map<Txid, CAmount> fee_deltas;
    std::vector<MempoolTxInfo> infos;
    std::set<Txid> unbroadcast;
    {
        std::lock_guard lock{pool.cs_mempool};
        for (const auto& [txid, deltas] : pool.CopyDeltas()) {
            // A negative zero counts as no delta; NaN, which equals nothing, is kept.
            if (deltas.first != 0.0) priority_deltas.emplace(txid, deltas.first);
            if (deltas.second != 0) fee_deltas.emplace(txid, deltas.second);
        }
        infos = pool.CollectAllTxInfo();
        unbroadcast = pool.CopyUnbroadcastSet();
    }
    const auto mid{SteadyClock::now()};

    const fs::path dump_side{SideFilePath(dump_path)};
    const fs::path extra_path{fs::path{dump_path}.replace_filename(MEMPOOL_DRANQ_FILENAME)};
    // Declared before the files, so that they are closed when it removes what a failed dump wrote.
    SideFileCleanup cleanup{dump_path, extra_path};
    // A failure's reason is the error of the system call that failed: none that went before may leave one.
    errno = 0;
    const auto failed{[&](const std::string& what, int error) {
        if (error_number) *error_number = error;
        LogInfo("Failed to dump mempool: %s%s. Continuing anyway.\n", what,
                error != 0 ? ": " + FileErrorReason(error) : std::string{});
        return false;
    }};
    AutoFile file{mockable_fopen_function(dump_side, "wb")};
    if (file.IsNull()) {
        const int error{errno};
        return failed("cannot open " + fs::PathToString(dump_side), error);
    }

    try {
        const uint64_t version{pool.GetOptions().persist_legacy_format ? MEMPOOL_DUMP_VERSION_NO_XOR_KEY
                                                                       : MEMPOOL_DUMP_VERSION};
        file << version;
        if (version == MEMPOOL_DUMP_VERSION) {
            std::array<std::byte, Obfuscation::KEY_SIZE> key;
            FastRandomContext{}.FillBytes(key);
            const Obfuscation obfuscation{key};
            // The key itself is stored plain; everything after it is obfuscated by its offset in the file.
            file << obfuscation;
            file.SetObfuscation(obfuscation);
        }

        file << uint64_t(infos.size());
        LogInfo("Writing %u mempool transactions to file...\n", infos.size());
        for (const MempoolTxInfo& info : infos) {
            file << TX_PARAMS_WITNESS(*info.tx);
            file << int64_t{info.time};
            file << int64_t{info.fee_delta};
            // Its delta travels in its own record.
            fee_deltas.erase(info.tx->GetHash());
        }
        file << fee_deltas;

        LogInfo("Writing %d unbroadcast transactions to file.\n", unbroadcast.size());
        file << unbroadcast;
        FinishOrThrow(file, dump_side, skip_file_commit);

        LogInfo("Writing %u mempool prioritizations to file...\n", priority_deltas.size());
        if (!priority_deltas.empty()) {
            const fs::path extra_side{SideFilePath(extra_path)};
            AutoFile extra{mockable_fopen_function(extra_side, "wb")};
            if (extra.IsNull()) {
                const int error{errno};
                return failed("cannot open " + fs::PathToString(extra_side), error);
            }
            extra << MEMPOOL_DRANQ_DUMP_VERSION;
            WriteCompactSize(extra, priority_deltas.size());
            for (const auto& [txid, delta] : priority_deltas) extra << txid << DoubleToBits(delta);
            FinishOrThrow(extra, extra_side, /*skip_commit=*/false);
        }

        // "mempool.dat" is replaced first: a failure afterwards leaves the new pool beside older priority deltas,
        // never new deltas beside an older pool.
        if (PlaceSideFile(dump_path) != SideFileStep::None) throw std::runtime_error("Rename failed");
        if (priority_deltas.empty()) {
            fs::remove(extra_path);
        } else if (PlaceSideFile(extra_path) != SideFileStep::None) {
            throw std::runtime_error("Rename failed (mempool-dranq.dat)");
        }

        const auto last{SteadyClock::now()};
        uintmax_t bytes{fs::file_size(dump_path)};
        if (!priority_deltas.empty()) bytes += fs::file_size(extra_path);
        LogInfo("Dumped mempool: %.3fs to copy, %.3fs to dump, %d bytes dumped to file\n", SecondsBetween(start, mid),
                SecondsBetween(mid, last), bytes);
        cleanup.Keep();
    } catch (const fs::filesystem_error& e) {
        return failed(e.what(), e.code().value());
    } catch (const std::exception& e) {
        const int error{errno};
        return failed(e.what(), error);
    }
    return true;
}

MempoolFileLoad LoadMempool(CTxMemPool& pool, const fs::path& load_path, const LoadedTxSubmitter& submit,
                            const std::function<bool()>& interrupted, ImportMempoolOptions&& opts)
{
    if (load_path.empty()) return MempoolFileLoad::NOT_LOADED;

    MempoolFileLoad failure{MempoolFileLoad::NOT_LOADED};
    AutoFile file{OpenForLoad(load_path, opts.mockable_fopen_function, opts.unopened_consequence, failure,
                              opts.open_error)};
    if (file.IsNull()) {
        if (failure == MempoolFileLoad::NOT_LOADED) LogInfo("Failed to open mempool file. Continuing anyway.\n");
        return failure;
    }
    // A priority file that is there and would not open makes the load CANNOT_OPEN too: a dump would replace it, or
    // remove it for a pool without deltas, losing what it holds.
    bool priorities_unopened{false};

    int64_t succeeded{0}, failed{0}, expired{0}, already_there{0}, unbroadcast{0};
    // An operator who finds entries refused (a restart on an older tip, say) learns why from the summary.
    std::map<std::string, int64_t> refused_by_reason;
    const auto now{NodeClock::now()};
    const int64_t now_seconds{TicksSinceEpoch<std::chrono::seconds>(now)};
    const int64_t cutoff{
        TicksSinceEpoch<std::chrono::seconds>(now - std::chrono::seconds{pool.GetOptions().expiry_seconds})};

    try {
        uint64_t version;
        file >> version;
        Obfuscation obfuscation;
        if (version == MEMPOOL_DUMP_VERSION) {
            file >> obfuscation;
        } else if (version != MEMPOOL_DUMP_VERSION_NO_XOR_KEY) {
            return MempoolFileLoad::NOT_LOADED;
        }
        file.SetObfuscation(obfuscation);

        uint64_t total;
        file >> total;
        LogInfo("Loading %u mempool transactions from file...\n", total);
        uint64_t tried{0};
        int last_tenth{0};
        while (tried < total) {
            const int percentage{int(double(tried) * 100.0 / double(total))};
            if (percentage / 10 > last_tenth) {
                LogInfo("Progress loading mempool transactions from file: %d%% (tried %u, %u remaining)\n",
                        percentage, tried, total - tried);
                last_tenth = percentage / 10;
            }
            ++tried;

            const CTransactionRef tx{std::make_shared<const CTransaction>(deserialize, TX_PARAMS_WITNESS, file)};
            int64_t time;
            int64_t fee_delta;
            file >> time;
            file >> fee_delta;
            if (opts.use_current_time) time = now_seconds;

            // Applied before the expiry test: the delta stays for a transaction that comes back later.
            if (fee_delta != 0 && opts.apply_fee_delta_priority) {
                pool.PrioritiseTransaction(tx->GetHash(), 0.0, fee_delta);
            }
            if (time > cutoff) {
                std::string reject_reason;
                if (submit(tx, time, reject_reason)) {
                    ++succeeded;
                } else if (pool.exists(GenTxid::Txid(tx->GetHash()))) {
                    // Arrived from elsewhere meanwhile.
                    ++already_there;
                } else {
                    ++failed;
                    ++refused_by_reason[reject_reason.empty() ? "unknown" : reject_reason];
                }
            } else {
                ++expired;
            }
            if (interrupted()) return MempoolFileLoad::NOT_LOADED;
        }

        std::map<Txid, CAmount> fee_deltas;
        file >> fee_deltas;
        if (opts.apply_fee_delta_priority) {
            for (const auto& [txid, delta] : fee_deltas) pool.PrioritiseTransaction(txid, 0.0, delta);
        }

        std::set<Txid> unbroadcast_txids;
        file >> unbroadcast_txids;
        if (opts.apply_unbroadcast_set) {
            unbroadcast = int64_t(unbroadcast_txids.size());
            for (const Txid& txid : unbroadcast_txids) {
                // MarkUnbroadcast checks again under the lock: the transaction may have left meanwhile.
                if (pool.get(txid)) pool.MarkUnbroadcast(txid);
            }
        }

        if (opts.load_priority_file) {
            priorities_unopened = LoadMempoolDranq(pool, fs::path{load_path}.replace_filename(MEMPOOL_DRANQ_FILENAME),
                                                   opts.mockable_fopen_function) == MempoolFileLoad::CANNOT_OPEN;
        }
    } catch (const std::exception& e) {
        LogInfo("Failed to deserialize mempool data on file: %s. Continuing anyway.\n", e.what());
        return MempoolFileLoad::NOT_LOADED;
    }

    std::string refused;
    for (const auto& [reason, count] : refused_by_reason) {
        refused += textformat::format("%s%s %i", refused.empty() ? "; refused: " : ", ", reason, count);
    }
    LogInfo("Imported mempool transactions from file: %i succeeded, %i failed, %i expired, %i already there, %i "
            "waiting for initial broadcast%s\n",
            succeeded, failed, expired, already_there, unbroadcast, refused);
    return priorities_unopened ? MempoolFileLoad::CANNOT_OPEN : MempoolFileLoad::LOADED;
}

MempoolFileLoad LoadMempool(CTxMemPool& pool, const fs::path& load_path, Chainstate& active_chainstate,
                            ImportMempoolOptions&& opts)
{
    const auto submit = [&](const CTransactionRef& tx, int64_t accept_time, std::string& reject_reason) {
        std::lock_guard lock{cs_main};
        const MempoolAcceptResult result{
            AcceptToMemoryPool(active_chainstate, tx, accept_time, g_empty_ignore_rejects, /*test_accept=*/false)};
        if (result.m_result_type == MempoolAcceptResult::ResultType::ACCEPTED) return true;
        reject_reason = result.m_state.GetRejectReason();
        return false;
    };
    const auto interrupted = [&] { return bool(active_chainstate.m_chainman.m_interrupt); };
    return LoadMempool(pool, load_path, submit, interrupted, std::move(opts));
}

MempoolFileLoad LoadMempoolDranq(CTxMemPool& pool, const fs::path& path, fsbridge::FopenFn mockable_fopen_function)
{
    MempoolFileLoad failure{MempoolFileLoad::NOT_LOADED};
    AutoFile file{OpenForLoad(path, mockable_fopen_function,
                              "the mempool starts without its prioritizations, and the files are kept", failure)};
    if (file.IsNull()) return failure;
    try {
        uint64_t version;
        file >> version;
        if (version != MEMPOOL_DRANQ_DUMP_VERSION) return MempoolFileLoad::NOT_LOADED;
        const uint64_t count{ReadCompactSize(file)};
        for (uint64_t i = 0; i < count; ++i) {
            Txid txid;
            uint64_t bits;
            file >> txid >> bits;
            pool.PrioritiseTransaction(txid, DoubleFromBits(bits), 0);
        }
    } catch (const std::exception& e) {
        LogInfo("Failed to deserialize mempool-dranq data on file: %s. Continuing anyway.\n", e.what());
        return MempoolFileLoad::NOT_LOADED;
    }
    return MempoolFileLoad::LOADED;
}

} // namespace node
