// The mempool's files: "mempool.dat" with the pool's transactions, the fee deltas of transactions outside it and
// the transactions waiting for their first broadcast, and "mempool-dranq.dat" beside it with the coin-age
// priority deltas.

#ifndef ORRINDEL_NODE_MEMPOOL_PERSIST_H
#define ORRINDEL_NODE_MEMPOOL_PERSIST_H

#include <primitives/transaction.h>
#include <util/fs.h>

#include <cstdint>
#include <functional>
#include <string>

class Chainstate;
class CTxMemPool;

namespace node {

/** The name of the priority file, in the directory of "mempool.dat". */
inline constexpr const char* MEMPOOL_DRANQ_FILENAME{"mempool-dranq.dat"};

/** How a mempool file is read into the pool. The start-up load uses the defaults. */
struct ImportMempoolOptions {
    fsbridge::FopenFn mockable_fopen_function{fsbridge::fopen};
    bool use_current_time{false};         //!< enter every transaction at the load's time, not its stored one
    bool apply_fee_delta_priority{true};  //!< prioritise by the stored fee deltas
    bool apply_unbroadcast_set{true};     //!< restore the transactions waiting for their first broadcast
    bool load_priority_file{true};        //!< also read the priority deltas of "mempool-dranq.dat" beside it
    //! what the log line of a file that is there and cannot be opened says follows from it
    const char* unopened_consequence{"the mempool starts without its transactions, and the file is kept"};
    //! where given, receives the system's error number of a load that ended CANNOT_OPEN over the file itself
    int* open_error{nullptr};
};

/**
 * Writes the pool to dump_path ("mempool.dat", version 2 with a fresh obfuscation key, or version 1 when the
 * pool's options ask for the legacy format) and its priority deltas to "mempool-dranq.dat" in the same directory
 * (removed when there are none). Each file is written under its side name and flushed before it replaces the old
 * one, "mempool.dat" first. Concurrent dumps run one after the other; the pool's lock is held only while its
 * contents are copied. Failures are logged ("Continuing anyway.", with the system's reason) and give false, with
 * the system's error in error_number when given (0 when the failure was none of the system's); nothing is thrown.
 */
bool DumpMempool(const CTxMemPool& pool, const fs::path& dump_path,
                 fsbridge::FopenFn mockable_fopen_function = fsbridge::fopen, bool skip_file_commit = false,
                 int* error_number = nullptr);

/** Submits one stored transaction with its entry time; true when it entered the pool, else false with the reason
 *  the pool refused it in reject_reason (left empty when there is none to tell). */
using LoadedTxSubmitter =
    std::function<bool(const CTransactionRef& tx, int64_t accept_time, std::string& reject_reason)>;

/** How a load of a mempool file ended. */
enum class MempoolFileLoad : uint8_t {
    LOADED,      //!< the whole file was read
    NOT_LOADED,  //!< none or part of it: missing, damaged, interrupted, or no path
    CANNOT_OPEN, //!< the file is there and the system would not open it: nothing of it is known, and a dump over it
                 //!< would lose it
};

/**
 * Reads a "mempool.dat" file into the pool: transactions that have not expired go through submit, the stored fee
 * deltas and the unbroadcast set are applied as opts says, and with load_priority_file the priority file beside it
 * is read too. The summary line counts the refused entries by reason ("; refused: <reason> <count>, ..." in the
 * reasons' order, after the counts). Stops (NOT_LOADED, no summary) as soon as interrupted returns true after a
 * transaction. LOADED when the whole file was read; a missing or damaged file is logged and gives NOT_LOADED, one
 * that is there and cannot be opened CANNOT_OPEN, logged as "Cannot open <path>: <the system's reason>". With
 * load_priority_file, a priority file that cannot be opened makes a load that read the rest CANNOT_OPEN as well. An
 * empty path gives NOT_LOADED at once.
 */
MempoolFileLoad LoadMempool(CTxMemPool& pool, const fs::path& load_path, const LoadedTxSubmitter& submit,
                            const std::function<bool()>& interrupted, ImportMempoolOptions&& opts);

/** LoadMempool through the acceptance path of active_chainstate (each transaction under cs_main, which the caller
 *  must not hold), stopping when the node is interrupted. */
MempoolFileLoad LoadMempool(CTxMemPool& pool, const fs::path& load_path, Chainstate& active_chainstate,
                            ImportMempoolOptions&& opts);

/** Reads a "mempool-dranq.dat" file and adds its priority deltas to the pool; LOADED when the whole file was read.
 *  A missing file or another version gives NOT_LOADED without a log line, one that is there and cannot be opened
 *  CANNOT_OPEN, logged as "Cannot open <path>: <the system's reason>". */
MempoolFileLoad LoadMempoolDranq(CTxMemPool& pool, const fs::path& path, fsbridge::FopenFn mockable_fopen_function);

} // namespace node

#endif // ORRINDEL_NODE_MEMPOOL_PERSIST_H
