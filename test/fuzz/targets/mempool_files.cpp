// The mempool and fee files the node reads at start-up: "mempool.dat" (both versions, the obfuscated one included)
// with "mempool-dranq.dat" beside it, and "fee_estimates.dat". The files are served from the input through the
// readers' own file-opening hook, so nothing touches the disk. A damaged file is refused and leaves the reader
// usable; an estimates file that reads writes back to one that reads to the same estimates.

#include <fuzz.h>
#include <fuzz_input.h>

#include <node/mempool_persist.h>
#include <policy/feerate.h>
#include <policy/fees.h>
#include <streams.h>
#include <txmempool.h>
#include <util/fs.h>
#include <util/translation.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

struct MempoolFilesFuzzState {
    std::vector<uint8_t> mempool_file;
    std::vector<uint8_t> dranq_file;
};

MempoolFilesFuzzState& MempoolFiles()
{
    static MempoolFilesFuzzState state;
    return state;
}

/** An in-memory file of the given bytes; a missing file when they are empty. */
std::FILE* MemoryFile(std::vector<uint8_t>& bytes)
{
    if (bytes.empty()) {
        errno = ENOENT;
        return nullptr;
    }
    return fmemopen(bytes.data(), bytes.size(), "rb");
}

/** The readers' file-opening hook: "mempool-dranq.dat" and anything else ("mempool.dat") from the input. */
std::FILE* OpenFuzzedMempoolFile(const fs::path& path, const char* mode)
{
    auto& state = MempoolFiles();
    if (path.filename() == node::MEMPOOL_DRANQ_FILENAME) return MemoryFile(state.dranq_file);
    return MemoryFile(state.mempool_file);
}

void ReadMempoolFiles(fuzz::FuzzInput& input)
{
    auto& state = MempoolFiles();
    const bool accept = input.Bool();
    node::ImportMempoolOptions opts{.mockable_fopen_function = OpenFuzzedMempoolFile,
                                    .use_current_time = input.Bool(),
                                    .apply_fee_delta_priority = input.Bool(),
                                    .apply_unbroadcast_set = input.Bool(),
                                    .load_priority_file = input.Bool()};
    state.dranq_file = input.Bytes(300);
    const auto rest = input.Rest();
    state.mempool_file.assign(rest.begin(), rest.end());
    size_t submitted = 0;
    const auto submit = [&](const CTransactionRef& tx, int64_t, std::string&) {
        assert(tx);
        ++submitted;
        return accept;
    };
    // A fresh pool per input: what the files held (deltas, the unbroadcast set) stays out of the next run.
    bilingual_str error;
    CTxMemPool pool{CTxMemPool::Options{}, error};
    (void)node::LoadMempool(pool, "mempool.dat", submit, [] { return false; }, std::move(opts));
    (void)node::LoadMempoolDranq(pool, node::MEMPOOL_DRANQ_FILENAME, OpenFuzzedMempoolFile);
}

void ReadFeeEstimates(fuzz::FuzzInput& input)
{
    auto rest = input.Rest();
    std::vector<uint8_t> bytes(rest.begin(), rest.end());
    CBlockPolicyEstimator estimator{"/nonexistent/fee_estimates.dat", /*read_stale_estimates=*/true};
    AutoFile file{MemoryFile(bytes)};
    if (file.IsNull() || !estimator.Read(file)) return;

    std::vector<uint8_t> written(1 << 20);
    AutoFile out{fmemopen(written.data(), written.size(), "wb")};
    assert(estimator.Write(out));
    written.resize(size_t(out.tell()));
    assert(out.fclose() == 0);
    CBlockPolicyEstimator back{"/nonexistent/fee_estimates.dat", /*read_stale_estimates=*/true};
    AutoFile in{MemoryFile(written)};
    assert(back.Read(in));
    for (const int target : {1, 2, 6, 25, 144, 1008}) {
        assert(back.EstimateFeeForTarget(target, nullptr, false) == estimator.EstimateFeeForTarget(target, nullptr, false));
        assert(back.EstimateFeeForTarget(target, nullptr, true) == estimator.EstimateFeeForTarget(target, nullptr, true));
    }
}

} // namespace

FUZZ_TARGET(mempool_files)
{
    fuzz::FuzzInput input{buffer};
    if (input.Bool()) {
        ReadMempoolFiles(input);
    } else {
        ReadFeeEstimates(input);
    }
}
