#include <consensus/work/kind.h>

#include <consensus/params.h>
#include <consensus/work/fp8_gym.h>
#include <consensus/work/poseidon2.h>
#include <consensus/work/retarget.h>
#include <consensus/work/verified_work.h>
#include <crypto/sha256.h>
#include <primitives/block.h>
#include <util/check.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

template <typename Bytes>
bool AllZero(const Bytes& bytes)
{
    // Every byte is read (no early exit): the fields are 16 or 32 bytes, which the compiler then ORs a word at a time.
    uint8_t any = 0;
    for (const auto b : bytes) any |= uint8_t(b);
    return any == 0;
}

template <typename Bytes>
void Zero(Bytes& bytes)
{
    std::fill(std::begin(bytes), std::end(bytes), 0);
}

/** Double SHA-256 of the first 80 bytes of the 166-byte wire form: the version word there carries bit 31 and the
 *  time is the wire time. */
uint256 WorkDigest(const CBlockHeader& header)
{
    const std::vector<uint8_t> ser = SerializeHeaderV2(header);
    Assert(ser.size() == BLOCK_HEADER_V2_SERIALIZED_SIZE);
    return HashBytesSha256d(std::span{ser}.first(80));
}

class Blake2bWork final : public Consensus::WorkKind
{
public:
    int KindId() const override { return 0; }
    std::string_view Name() const override { return "blake2b"; }
    std::optional<uint256> HeaderDigest(const CBlockHeader& header) const override { return header.GetHash(); }
    // The identity of a kind-0 header is its hash over the whole wire form.
    bool DigestIsIdentity() const override { return true; }
    bool HeaderFieldsValid(const CBlockHeader&) const override { return true; }
    void ResetHeaderFields(CBlockHeader& header) const override
    {
        header.xor_key_mask_clear_bits = 0;
        Zero(header.xor_key);
    }
    uint64_t BaseTargetMultiplier() const override { return 1; }
    uint64_t BaseTargetMultiplier2() const override { return 1; }
};

class Sha256dWork final : public Consensus::WorkKind
{
public:
    int KindId() const override { return 1; }
    std::string_view Name() const override { return "sha256d"; }
    std::optional<uint256> HeaderDigest(const CBlockHeader& header) const override { return WorkDigest(header); }
    // The identity of a kind-1 header is the double SHA-256 of the same first 80 bytes.
    bool DigestIsIdentity() const override { return true; }
    bool HeaderFieldsValid(const CBlockHeader& header) const override
    {
        return header.nonce2 == 0 && header.nonce3 == 0 && header.time_offset == 0 && header.header_flags == 0 &&
               header.xor_key_mask_clear_bits == 0 && AllZero(header.extranonce) && AllZero(header.xor_key) &&
               AllZero(header.mm_rhs);
    }
    void ResetHeaderFields(CBlockHeader& header) const override
    {
        header.nonce2 = 0;
        header.nonce3 = 0;
        Zero(header.extranonce);
        header.time_offset = 0;
        header.header_flags = 0;
        header.xor_key_mask_clear_bits = 0;
        Zero(header.xor_key);
        Zero(header.mm_rhs);
    }
    uint64_t BaseTargetMultiplier() const override { return 1; }
    uint64_t BaseTargetMultiplier2() const override { return 1; }
};

class Fp8GymWork final : public Consensus::WorkKind
{
    Consensus::HeaderDigestFunction m_digest;

public:
    explicit Fp8GymWork(Consensus::HeaderDigestFunction digest) : m_digest{std::move(digest)} {}

    int KindId() const override { return 2; }
    std::string_view Name() const override { return "fp8gym"; }
    std::optional<uint256> HeaderDigest(const CBlockHeader& header) const override
    {
        const std::vector<uint8_t> ser = SerializeHeaderV2(header);
        if (ser.size() != BLOCK_HEADER_V2_SERIALIZED_SIZE) return std::nullopt;
        return m_digest(ser);
    }
    bool HeaderFieldsValid(const CBlockHeader& header) const override
    {
        return header.header_flags == 0 && header.time_offset == 0 && header.xor_key_mask_clear_bits == 0 &&
               AllZero(header.xor_key) && AllZero(header.mm_rhs);
    }
    void ResetHeaderFields(CBlockHeader& header) const override
    {
        header.header_flags = 0;
        header.time_offset = 0;
        header.xor_key_mask_clear_bits = 0;
        Zero(header.xor_key);
        Zero(header.mm_rhs);
    }
    uint64_t BaseTargetMultiplier() const override { return 1; }
    uint64_t BaseTargetMultiplier2() const override { return 79256; }
};

class Poseidon2Work final : public Consensus::WorkKind
{
public:
    int KindId() const override { return 3; }
    std::string_view Name() const override { return "poseidon2"; }
    std::optional<uint256> HeaderDigest(const CBlockHeader& header) const override
    {
        const std::vector<uint8_t> ser = SerializeHeaderV2(header);
        if (ser.size() != BLOCK_HEADER_V2_SERIALIZED_SIZE) return std::nullopt;
        const std::array<uint8_t, 64> full = Poseidon2Digest(ser);
        uint256 digest;
        for (size_t i = 0; i < 32; ++i) digest.data()[i] = full[31 - i];
        return digest;
    }
    bool HeaderFieldsValid(const CBlockHeader& header) const override
    {
        return header.header_flags == 0 && header.xor_key_mask_clear_bits == 0 && AllZero(header.xor_key);
    }
    void ResetHeaderFields(CBlockHeader& header) const override
    {
        header.header_flags = 0;
        header.xor_key_mask_clear_bits = 0;
        Zero(header.xor_key);
    }
    uint64_t BaseTargetMultiplier() const override { return 32; }
    uint64_t BaseTargetMultiplier2() const override { return 1; }
};

const Blake2bWork g_blake2b_work;
const Sha256dWork g_sha256d_work;
const Fp8GymWork g_fp8gym_work{[](std::span<const uint8_t> header_v2) { return Fp8GymDigest(header_v2); }};
const Poseidon2Work g_poseidon2_work;

const Consensus::WorkKind* KindOfHeader(const CBlockHeader& header, const Consensus::Params& params)
{
    const auto id = WorkKindOfHeader(header, params.nVersionReservedUnlockHeight);
    return id ? GetWorkKindByIndex(size_t(*id)) : nullptr;
}

} // namespace

namespace Consensus {

bool WorkKind::IsActiveAt(int32_t height) const
{
    if (height < FirstHeight()) return false;
    const int32_t last = LastHeight();
    return last == 0 || height < last;
}

bool WorkKind::CheckProofOfWork(const CBlockHeader& header, uint32_t bits, const Params& params) const
{
    // The target is tested first, so that a header with unusable bits costs no digest.
    const auto target = DeriveTarget(bits, ArithFromUint256(params.workKindPowLimit[size_t(KindId())]));
    if (!target) return false;
    const std::optional<uint256> digest = HeaderDigest(header);
    if (!digest) return false;
    return ArithFromUint256(*digest) < *target;
}

uint32_t WorkKind::TargetBitsFromScale(const uint256& scale, const Params& params) const
{
    return CompactTargetFromScale(scale, params, size_t(KindId()));
}

const std::array<const WorkKind*, 4> g_work_kinds{&g_blake2b_work, &g_sha256d_work, &g_fp8gym_work,
                                                  &g_poseidon2_work};

std::unique_ptr<WorkKind> MakeFp8GymWorkWithDigest(HeaderDigestFunction digest)
{
    return std::make_unique<Fp8GymWork>(std::move(digest));
}

} // namespace Consensus

const Consensus::WorkKind* GetWorkKindByIndex(size_t index)
{
    return index < Consensus::g_work_kinds.size() ? Consensus::g_work_kinds[index] : nullptr;
}

const Consensus::WorkKind* WorkKindAtIndex(uint8_t index) { return GetWorkKindByIndex(index); }

std::optional<arith_uint256> DeriveTarget(uint32_t bits, const arith_uint256& limit)
{
    bool negative, overflow;
    const arith_uint256 target = SetCompactTarget(bits, &negative, &overflow);
    if (negative || overflow || target == arith_uint256{} || target > limit) return std::nullopt;
    return target;
}

bool HashMeetsCompact(const uint256& digest, uint32_t bits, const uint256& limit)
{
    // The headers of a message share their bits: the target of the last bits on this thread is kept.
    thread_local struct {
        bool valid{false};
        uint32_t bits{0};
        uint256 limit;
        std::optional<arith_uint256> target;
    } last;
    if (!last.valid || last.bits != bits || last.limit != limit) {
        last.target = DeriveTarget(bits, ArithFromUint256(limit));
        last.bits = bits;
        last.limit = limit;
        last.valid = true;
    }
    return last.target && ArithFromUint256(digest) < *last.target;
}

bool XorFieldsClear(const CBlockHeader& header)
{
    return AllZero(header.xor_key) && header.xor_key_mask_clear_bits == 0;
}

namespace {

/** The checks of CheckHeaderOnItsOwn up to the work fields (PASSED when those hold), giving the header's kind
 *  (KindOfHeader): null exactly for NOT_V2 and NO_WORK_KIND. */
HeaderCheck CheckWorkFieldsAndKind(const CBlockHeader& header, const Consensus::Params& params,
                                   const Consensus::WorkKind*& kind)
{
    kind = nullptr;
    if (!header.is_v2) return HeaderCheck::NOT_V2;
    kind = KindOfHeader(header, params);
    if (kind == nullptr) return HeaderCheck::NO_WORK_KIND;
    if (!kind->IsActiveAt(header.committed_height) || !kind->HeaderFieldsValid(header)) {
        return HeaderCheck::BAD_WORK_FIELDS;
    }
    return HeaderCheck::PASSED;
}

/** CheckHeaderOnItsOwn, which also gives the header's kind as CheckWorkFieldsAndKind does. */
HeaderCheck CheckHeaderAndKind(const CBlockHeader& header, const Consensus::Params& params,
                               const Consensus::WorkKind*& kind)
{
    const HeaderCheck fields = CheckWorkFieldsAndKind(header, params, kind);
    if (fields != HeaderCheck::PASSED) return fields;
    if (!WorkScaleFromBitsChecked(header.nBits, size_t(kind->KindId()), params)) return HeaderCheck::BAD_BITS;
    return HeaderCheck::PASSED;
}

} // namespace

bool WorkDigestIsIdentity(const CBlockHeader& header, const Consensus::Params& params)
{
    const Consensus::WorkKind* kind = KindOfHeader(header, params);
    return kind != nullptr && kind->DigestIsIdentity();
}

bool HeaderWorkFieldsValid(const CBlockHeader& header, const Consensus::Params& params)
{
    const Consensus::WorkKind* kind;
    return CheckWorkFieldsAndKind(header, params, kind) == HeaderCheck::PASSED;
}

HeaderCheck CheckHeaderOnItsOwn(const CBlockHeader& header, const Consensus::Params& params)
{
    const Consensus::WorkKind* kind;
    return CheckHeaderAndKind(header, params, kind);
}

bool CheckHeaderProofOfWork(const CBlockHeader& header, const Consensus::Params& params)
{
    if (!HeaderWorkFieldsValid(header, params)) return false;
    return KindOfHeader(header, params)->CheckProofOfWork(header, header.nBits, params);
}

bool CheckHeaderProofOfWork(const CBlockHeader& header, const uint256& identity, const Consensus::Params& params)
{
    if (!HeaderWorkFieldsValid(header, params)) return false;
    const Consensus::WorkKind* kind = KindOfHeader(header, params);
    if (!kind->DigestIsIdentity()) {
        // The same bytes under the same rules passed before: their digest would be the same.
        if (ProcessVerifiedWorkCache().Contains(header, params)) return true;
        return kind->CheckProofOfWork(header, header.nBits, params);
    }
    return HashMeetsCompact(identity, header.nBits, params.workKindPowLimit[size_t(kind->KindId())]);
}

bool CheckProofOfWork(const CBlockHeader& header, const Consensus::Params& params)
{
    return CheckHeaderProofOfWork(header, params);
}

bool CheckBlockProofOfWork(const CBlock& block, const Consensus::Params& params)
{
    return CheckHeaderProofOfWork(block, params) && KindOfHeader(block, params) != nullptr &&
           block.vtx.size() == block.txcount;
}

std::optional<std::thread> StartPowWorkerThread(std::function<void()> work)
{
    try {
        return std::thread(std::move(work));
    } catch (...) {
        // std::system_error when the platform refuses a thread; anything else (allocation) alike.
        return std::nullopt;
    }
}

namespace {

/**
 * The workers of the batches: started with the first batch that needs them and kept for the next, since starting
 * eight threads costs about as much as checking a 2,000-header message of the cheap kinds. The calling thread works
 * on every job as well; workers that wake before the job closes join it, the others sleep on. Waking and joining
 * take no mutex (a job of cheap steps is over in a few hundred microseconds, and seven workers queueing for one lock
 * cost as much). Run and Stop are called under g_batch_mutex, one job at a time.
 *
 * Steps are taken in runs, each a share of what is left (large at first, single steps at the end), by one
 * compare-and-swap of a word that holds the job's number and its next step: a few dozen claims a job instead of one
 * contended increment a step, and a worker that comes late (or is preempted before it claims) fails its claim on a
 * closed job without touching it, so the job waits only for the runs actually claimed.
 */
class PowWorkerPool
{
public:
    PowWorkerPool() = default;
    PowWorkerPool(const PowWorkerPool&) = delete;
    PowWorkerPool& operator=(const PowWorkerPool&) = delete;
    ~PowWorkerPool() { Stop(); }

    /** Calls step(i) for every i below count, on the workers and this thread, until one returns false; returns
     *  whether none did. Every call has finished when it returns. `meanwhile` (when given) runs on this thread once
     *  the workers have been woken, before this thread takes steps itself; what it throws is thrown on from here
     *  after the job has closed. */
    bool Run(size_t count, const std::function<bool(size_t)>& step, const std::function<void()>* meanwhile = nullptr)
    {
        Assert(count < CLOSED);
        if (!m_started) Start();
        ++m_job;
        m_step.store(&step);
        m_count.store(count);
        m_done.store(0);
        m_failed.store(false, std::memory_order_relaxed);
        m_claim.store(uint64_t{m_job} << 32);
        m_generation.fetch_add(1);
        m_generation.notify_all();
        std::exception_ptr thrown;
        if (meanwhile) {
            try {
                (*meanwhile)();
            } catch (...) {
                thrown = std::current_exception();
            }
        }
        Drain();
        // Closing the job tells how far it was claimed; those runs are all that can still be running, and every
        // later claim fails on the closed word.
        const uint64_t last = m_claim.exchange((uint64_t{m_job} << 32) | CLOSED);
        const size_t claimed = std::min<size_t>(uint32_t(last), count);
        for (size_t done = m_done.load(); done != claimed; done = m_done.load()) m_done.wait(done);
        m_step.store(nullptr);
        if (thrown) std::rethrow_exception(thrown);
        return !m_failed.load(std::memory_order_relaxed);
    }

    void Stop()
    {
        m_stopping.store(true);
        m_generation.fetch_add(1);
        m_generation.notify_all();
        for (std::thread& worker : m_workers) worker.join();
        m_workers.clear();
        m_stopping.store(false);
        m_started = false;
    }

    /** Takes steps of the open job from `meanwhile` (on the calling thread, before it drains): one run of at most
     *  `most` steps. False when every step of the job has been claimed. */
    bool TakeRun(size_t most) { return ClaimAndRun(most); }

private:
    /** The next-step half of the claim word of a closed job. */
    static constexpr uint32_t CLOSED = 0xffffffff;

    void Start()
    {
        m_started = true;
        // The calling thread is one of the hardware threads.
        const unsigned int hardware = std::max(std::thread::hardware_concurrency(), 1U);
        // The generation is read here, not by the new thread: a worker that is scheduled only after the next Stop
        // (or job) has bumped it would otherwise take the bumped value as seen and sleep through it, and Stop would
        // wait for it forever.
        const uint64_t start_generation = m_generation.load();
        for (unsigned int w = 1; w < hardware; ++w) {
            std::optional<std::thread> worker =
                StartPowWorkerThread([this, start_generation] { WorkerLoop(start_generation); });
            // A worker that cannot start leaves its share to the others and to the calling thread.
            if (!worker || !worker->joinable()) break;
            m_workers.push_back(std::move(*worker));
        }
        m_threads.store(m_workers.size() + 1);
    }

    void Drain()
    {
        while (!m_failed.load(std::memory_order_relaxed) && ClaimAndRun(SIZE_MAX)) {
        }
    }

    /** Claims the next run of the job (at most `most` steps) and takes it; false when nothing was left to claim. */
    bool ClaimAndRun(size_t most)
    {
        uint64_t claim = m_claim.load();
        while (true) {
            const size_t next = uint32_t(claim);
            // The count is read before the claim: a claim that holds was made on the job this count belongs to (a
            // count of a later job is written only after this job's word was closed, so such a claim fails).
            const size_t count = m_count.load();
            if (next >= count) return false;
            const size_t share = std::max<size_t>(1, (count - next) / (4 * m_threads.load(std::memory_order_relaxed)));
            const size_t run = std::min(share, std::max<size_t>(most, 1));
            if (!m_claim.compare_exchange_weak(claim, claim + run)) continue;
            const std::function<bool(size_t)>& step = *m_step.load();
            for (size_t i = next; i < next + run; ++i) {
                if (m_failed.load(std::memory_order_relaxed)) break;
                if (!step(i)) m_failed.store(true, std::memory_order_relaxed);
            }
            // The whole run counts as done, steps skipped after a failure too: the job waits for the claimed ones.
            m_done.fetch_add(run);
            m_done.notify_all();
            return true;
        }
    }

    void WorkerLoop(uint64_t seen)
    {
        while (true) {
            m_generation.wait(seen);
            seen = m_generation.load();
            if (m_stopping.load()) return;
            Drain();
        }
    }

    std::atomic<uint64_t> m_generation{0}; // jobs opened and stop requests so far
    std::atomic<bool> m_stopping{false};
    bool m_started{false};
    std::vector<std::thread> m_workers;
    std::atomic<size_t> m_threads{1}; // the workers and the calling thread
    uint32_t m_job{0};                // the current job's number (the calling thread's own)

    // The current job. Each word that every step or run touches has a cache line of its own.
    alignas(64) std::atomic<uint64_t> m_claim{uint64_t{CLOSED}}; // the job's number (high half), its next step
    alignas(64) std::atomic<size_t> m_done{0};                    // steps of the claimed runs finished
    alignas(64) std::atomic<bool> m_failed{false};
    alignas(64) std::atomic<const std::function<bool(size_t)>*> m_step{nullptr};
    std::atomic<size_t> m_count{0};
};

/** Serialises the batches: one at a time owns the workers. */
std::mutex g_batch_mutex;

PowWorkerPool& BatchWorkers()
{
    static PowWorkerPool pool;
    return pool;
}

/** The check of one header inside a batch; a header whose digest the batch computed and found good is recorded for
 *  header acceptance's check of the same bytes. */
bool CheckBatchHeader(const CBlockHeader& header, const uint256* identity, const Consensus::Params& params)
{
    const bool ok = identity ? CheckHeaderProofOfWork(header, *identity, params) : CheckHeaderProofOfWork(header, params);
    if (ok) {
        const Consensus::WorkKind* kind = KindOfHeader(header, params);
        if (kind && !kind->DigestIsIdentity()) ProcessVerifiedWorkCache().Add(header, params);
    }
    return ok;
}

} // namespace

bool CheckProofOfWorkBatch(std::span<const CBlockHeader> headers, const Consensus::Params& params)
{
    if (headers.empty()) return true;
    if (headers.size() == 1) return CheckBatchHeader(headers[0], nullptr, params);
    const std::lock_guard<std::mutex> lock{g_batch_mutex};
    const std::function<bool(size_t)> step = [&](size_t i) { return CheckBatchHeader(headers[i], nullptr, params); };
    return BatchWorkers().Run(headers.size(), step);
}

bool CheckProofOfWorkBatch(std::span<const CBlockHeader> headers, std::span<const uint256> identities,
                           const Consensus::Params& params)
{
    Assert(headers.size() == identities.size());
    if (headers.empty()) return true;
    if (headers.size() == 1) return CheckBatchHeader(headers[0], &identities[0], params);
    const std::lock_guard<std::mutex> lock{g_batch_mutex};
    const std::function<bool(size_t)> step = [&](size_t i) {
        return CheckBatchHeader(headers[i], &identities[i], params);
    };
    return BatchWorkers().Run(headers.size(), step);
}

std::vector<uint256> BlockIdentityBatch(std::span<const CBlockHeader> headers)
{
    std::vector<uint256> identities(headers.size());
    if (headers.size() < 2) {
        for (size_t i = 0; i < headers.size(); ++i) identities[i] = GetBlockIdentity(headers[i]);
        return identities;
    }
    const std::lock_guard<std::mutex> lock{g_batch_mutex};
    const std::function<bool(size_t)> step = [&](size_t i) {
        identities[i] = GetBlockIdentity(headers[i]);
        return true;
    };
    BatchWorkers().Run(headers.size(), step);
    return identities;
}

namespace {

/** The identities of IdentifyHeadersBatch's pass as each is published. */
class PublishedIdentities final : public IdentitiesSoFar
{
public:
    PublishedIdentities(const std::vector<uint256>& identities, const std::function<void(size_t)>& identify,
                        PowWorkerPool* pool)
        : m_identities{identities}, m_ready{new std::atomic<bool>[identities.size()]()}, m_identify{identify},
          m_pool{pool}
    {
    }

    void Publish(size_t i) { m_ready[i].store(true, std::memory_order_release); }
    bool Ready(size_t i) const { return m_ready[i].load(std::memory_order_acquire); }

    const uint256& Await(size_t i) const override
    {
        Assert(i < m_identities.size());
        while (!m_ready[i].load(std::memory_order_acquire)) {
            if (!m_pool) {
                // No workers: the headers are identified here, in order.
                m_identify(i);
            } else if (!m_pool->TakeRun(AWAIT_RUN)) {
                // Every step is claimed: the one wanted is running on a worker and will be published.
                std::this_thread::yield();
            }
        }
        return m_identities[i];
    }

private:
    /** Steps the waiting thread takes at a time: few, so that it goes back to its own work soon. */
    static constexpr size_t AWAIT_RUN{4};

    const std::vector<uint256>& m_identities;
    const std::unique_ptr<std::atomic<bool>[]> m_ready;
    const std::function<void(size_t)>& m_identify;
    PowWorkerPool* const m_pool;
};

} // namespace

IdentifiedHeaders IdentifyHeadersBatch(std::span<const CBlockHeader> headers, const Consensus::Params& params,
                                       const std::function<void(const IdentitiesSoFar&)>& meanwhile,
                                       std::vector<uint256> storage,
                                       const std::function<void(size_t, const uint256&)>& after)
{
    IdentifiedHeaders batch;
    batch.identities = std::move(storage);
    batch.identities.resize(headers.size()); // every identity is computed below, whatever it held
    std::atomic<bool> other_kind{false}, failed{false};
    std::atomic<size_t> first_check_failed{headers.size()};
    const auto identify = [&](size_t i) {
        const CBlockHeader& header = headers[i];
        batch.identities[i] = GetBlockIdentity(header);
        const Consensus::WorkKind* kind;
        const HeaderCheck check = CheckHeaderAndKind(header, params, kind);
        if (check != HeaderCheck::PASSED) {
            size_t first = first_check_failed.load(std::memory_order_relaxed);
            while (i < first && !first_check_failed.compare_exchange_weak(first, i, std::memory_order_relaxed)) {
            }
        }
        if (!kind || !kind->DigestIsIdentity()) {
            other_kind.store(true, std::memory_order_relaxed);
        } else if (!failed.load(std::memory_order_relaxed)) {
            // The fields passed or only the bits failed, so HeaderWorkFieldsValid holds: CheckHeaderProofOfWork with
            // the identity is the comparison alone.
            const bool fields_valid = check == HeaderCheck::PASSED || check == HeaderCheck::BAD_BITS;
            if (!fields_valid ||
                !HashMeetsCompact(batch.identities[i], header.nBits, params.workKindPowLimit[size_t(kind->KindId())])) {
                failed.store(true, std::memory_order_relaxed);
            }
        }
        return true; // every identity is wanted, whatever the verdict
    };
    std::optional<PublishedIdentities> published;
    const std::function<void(size_t)> identify_and_publish = [&](size_t i) {
        identify(i);
        if (published) published->Publish(i);
    };
    if (headers.size() < 2) {
        if (meanwhile) {
            published.emplace(batch.identities, identify_and_publish, nullptr);
            meanwhile(*published);
        }
        for (size_t i = 0; i < headers.size(); ++i) {
            if (!published || !published->Ready(i)) identify(i);
        }
        for (size_t i = 0; after && i < headers.size(); ++i) after(i, batch.identities[i]);
    } else {
        const std::lock_guard<std::mutex> lock{g_batch_mutex};
        const size_t count = headers.size();
        // Steps [count, 2 count) are the `after` calls: runs are claimed in order, so every identifying step has been
        // taken before the first of them, and one waits only for a header that another thread is still hashing.
        const std::function<bool(size_t)> step = [&](size_t s) {
            if (s < count) {
                identify_and_publish(s);
            } else {
                while (!published->Ready(s - count)) std::this_thread::yield();
                after(s - count, batch.identities[s - count]);
            }
            return true;
        };
        std::function<void()> run_meanwhile;
        if (meanwhile || after) published.emplace(batch.identities, identify_and_publish, &BatchWorkers());
        if (meanwhile) run_meanwhile = [&] { meanwhile(*published); };
        BatchWorkers().Run(after ? 2 * count : count, step, meanwhile ? &run_meanwhile : nullptr);
    }
    batch.identity_kinds_only = !other_kind.load(std::memory_order_relaxed);
    batch.identity_kinds_work_met = !failed.load(std::memory_order_relaxed);
    if (const size_t first = first_check_failed.load(std::memory_order_relaxed); first < headers.size()) {
        batch.first_check_failed = first;
    }
    return batch;
}

IdentifiedHeaders IdentifyHeadersBatch(std::span<const CBlockHeader> headers, const Consensus::Params& params,
                                       const std::function<void()>& meanwhile)
{
    if (!meanwhile) return IdentifyHeadersBatch(headers, params, std::function<void(const IdentitiesSoFar&)>{});
    return IdentifyHeadersBatch(headers, params, [&](const IdentitiesSoFar&) { meanwhile(); });
}

bool CheckProofOfWorkBatch(std::span<const CBlockHeader> headers, const IdentifiedHeaders& batch,
                           const Consensus::Params& params)
{
    Assert(headers.size() == batch.identities.size());
    if (batch.identity_kinds_only) return batch.identity_kinds_work_met;
    return CheckProofOfWorkBatch(headers, batch.identities, params);
}

void StopProofOfWorkWorkers()
{
    const std::lock_guard<std::mutex> lock{g_batch_mutex};
    BatchWorkers().Stop();
}

bool CheckProofOfWorkBatch(std::span<const CBlockHeader> headers, const Consensus::Params& params,
                           const PowWorkerStarter& start_worker, unsigned int max_workers)
{
    if (headers.empty()) return true;
    if (headers.size() == 1) return CheckHeaderProofOfWork(headers[0], params);

    const std::lock_guard<std::mutex> lock{g_batch_mutex};

    std::atomic<bool> stop{false};
    std::atomic<size_t> next{0};
    const auto check_loop = [&] {
        while (!stop.load(std::memory_order_relaxed)) {
            const size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= headers.size()) return;
            if (!CheckHeaderProofOfWork(headers[i], params)) {
                stop.store(true, std::memory_order_relaxed);
                return;
            }
        }
    };

    const size_t worker_count = std::min<size_t>(std::max(max_workers, 1U), headers.size());
    std::vector<std::thread> workers;
    bool all_started = true;
    try {
        workers.reserve(worker_count);
    } catch (...) {
        all_started = false;
    }
    for (size_t w = 0; all_started && w < worker_count; ++w) {
        std::optional<std::thread> worker;
        try {
            worker = start_worker(check_loop);
        } catch (...) {
            worker.reset();
        }
        if (!worker || !worker->joinable()) {
            all_started = false;
            break;
        }
        workers.push_back(std::move(*worker));
    }
    // A worker that could not be started leaves its share to this thread: the loop ends only when every header
    // has been taken, so the result is the same however many workers run.
    if (!all_started) check_loop();
    for (std::thread& worker : workers) worker.join();
    return !stop.load(std::memory_order_relaxed);
}

arith_uint256 HeaderWorkFromBits(const CBlockHeader& header, const Consensus::Params& params)
{
    const auto id = WorkKindOfHeader(header, params.nVersionReservedUnlockHeight);
    if (!id || size_t(*id) >= Consensus::WORK_KIND_COUNT) return arith_uint256{};
    const std::optional<uint256> scale = WorkScaleFromBits(header.nBits, size_t(*id), params);
    if (!scale) return arith_uint256{};
    return WorkFromScale(*scale);
}

bool HashRefMeetsBits(const uint256& hash, uint32_t bits, const Consensus::Params& params)
{
    const auto target = DeriveTarget(bits, ArithFromUint256(params.nProofOfWorkLimit));
    return target && ArithFromUint256(hash) <= *target;
}

bool HashMeetsBits(const uint256& hash, uint32_t bits, const Consensus::Params& params)
{
    return HashRefMeetsBits(hash, bits, params);
}

bool GrindHeaderNonce(CBlockHeader& header, const Consensus::Params& params)
{
    bool ok = CheckHeaderProofOfWork(header, params);
    for (uint64_t tries = 1; !ok && tries < (uint64_t{1} << 32); ++tries) {
        ++header.nNonce;
        ok = CheckHeaderProofOfWork(header, params);
    }
    return ok;
}

uint256 HashBytesSha256d(std::span<const uint8_t> bytes)
{
    uint256 once;
    CSHA256().Write(bytes.data(), bytes.size()).Finalize(once.data());
    uint256 twice;
    CSHA256().Write(once.data(), once.size()).Finalize(twice.data());
    return twice;
}

uint256 BlockIdentityOf(const CBlockHeader& header) { return GetBlockIdentity(header); }

uint32_t TargetBitsFromKindIndex(const uint256& scale, const Consensus::Params& params, size_t index)
{
    if (index >= Consensus::WORK_KIND_COUNT) return 0;
    return CompactTargetFromScale(scale, params, index);
}

namespace {

/** The reserved-bit mask under which a version word names its kind at a chain height. */
uint32_t SelectionMask(bool selection_open) { return selection_open ? 0 : PRE_SELECTION_VERSION_MASK; }

/** The kind the header after `last` names by its chain position (not its committed height). */
std::optional<uint8_t> KindIdAfter(const WorkChainView& last, const CBlockHeader& header, const Consensus::Params& params)
{
    const int64_t height = int64_t{last.height} + 1;
    const uint32_t mask = SelectionMask(height >= 0 && height >= params.nVersionReservedUnlockHeight);
    return WorkKindIdFromVersion(header.VersionWord(), mask);
}

/** The header after `last` may take the minimum difficulty: the network allows it and the header is late. */
bool MinimumDifficultyAfter(const WorkChainView& last, const CBlockHeader& header, const Consensus::Params& params)
{
    return params.fAllowMinDifficultyBlocks && int64_t{header.nTime} > int64_t{last.time} + 2 * params.nTargetSpacing;
}

/** NextWorkRequiredBits once the next work scale after `last` is known (`scale` must be NextWorkScale(&last)). */
uint32_t RequiredBitsAtScale(const WorkChainView& last, const CBlockHeader& header, const Consensus::Params& params,
                             const uint256& scale)
{
    const std::optional<uint8_t> id = KindIdAfter(last, header, params);
    if (!id) return 0;
    const Consensus::WorkKind* kind = WorkKindAtIndex(*id);
    if (kind == nullptr) return 0;
    const size_t k = *id;

    uint32_t bits = kind->TargetBitsFromScale(scale, params);

    const arith_uint256 ceiling = ArithFromUint256(params.workKindTargetCeiling[k]);
    if (MinimumDifficultyAfter(last, header, params)) {
        arith_uint256 s = ArithFromUint256(scale);
        if (s == arith_uint256{}) s = 1;
        arith_uint256 t = ceiling / s;
        if (t == arith_uint256{}) t = 1;
        const arith_uint256 limit = ArithFromUint256(params.workKindPowLimit[k]);
        if (t > limit) t = limit;
        bits = GetCompactTarget(t);
    }
    if (SetCompactTarget(bits) > ceiling) bits = GetCompactTarget(ceiling);
    return bits;
}

} // namespace

uint32_t NextWorkRequiredBits(const WorkChainView& last, const CBlockHeader& header, const Consensus::Params& params)
{
    return RequiredBitsAtScale(last, header, params, NextWorkScale(&last, params));
}

uint32_t NextWorkRequiredBitsAtScale(const WorkChainView& last, const CBlockHeader& header,
                                     const Consensus::Params& params, const uint256& scale)
{
    return RequiredBitsAtScale(last, header, params, scale);
}

bool IsPermittedWorkTransition(const Consensus::Params& params, int64_t height, uint32_t prev_bits,
                               uint32_t prev_version, uint32_t new_bits, uint32_t new_version)
{
    if (params.fAllowMinDifficultyBlocks || params.fNoRetargeting) return true;
    const int64_t interval = params.DifficultyAdjustmentInterval();
    if (interval <= 0) return false;

    const int64_t unlock = params.nVersionReservedUnlockHeight;
    const auto prev_kind = WorkKindIdFromVersion(prev_version, SelectionMask(std::max<int64_t>(height, 1) > unlock));
    const auto new_kind = WorkKindIdFromVersion(new_version, SelectionMask(height >= std::max<int64_t>(unlock, 0)));
    if (!prev_kind || !new_kind) return false;

    const auto prev_scale = WorkScaleFromBitsChecked(prev_bits, *prev_kind, params);
    const auto new_scale = WorkScaleFromBitsChecked(new_bits, *new_kind, params);
    if (!prev_scale || !new_scale || prev_scale->IsNull() || new_scale->IsNull()) return false;
    const arith_uint256 prev = ArithFromUint256(*prev_scale);
    const arith_uint256 next = ArithFromUint256(*new_scale);

    if (height % interval != 0) return prev == next;
    const arith_uint256 quarter_max = ~arith_uint256{} / 4;
    if (next > prev) return prev <= quarter_max && next <= prev * 4;
    if (next < prev) return next <= quarter_max && prev <= next * 4;
    return true;
}

bool HeadersFollowWorkRule(std::span<const CBlockHeader> headers, const WorkChainView& last,
                           const Consensus::Params& params, std::vector<uint256>* next_scales)
{
    if (next_scales) {
        next_scales->clear();
        next_scales->reserve(headers.size());
    }
    if (headers.empty()) return true;
    // One view stands for the header judged last: its height, time and scale are stepped along in place, and its
    // ancestors' times are the message's own headers' times down to `last`, below which `last` is asked. Nothing is
    // built per header, and an ancestor lookup at a retarget boundary costs one step rather than one per header.
    struct Judged {
        const WorkChainView* last;
        const CBlockHeader* headers;
        const WorkChainView* view;
    };
    WorkChainView judged;
    Judged where{&last, headers.data(), &judged};
    judged.ancestor_time = [at_where = &where](int32_t at) -> std::optional<uint32_t> {
        const Judged& w = *at_where;
        if (at < 0 || at > w.view->height) return std::nullopt;
        if (at > w.last->height) return w.headers[size_t(int64_t{at} - w.last->height - 1)].nTime;
        return w.last->ancestor_time ? w.last->ancestor_time(at) : std::nullopt;
    };
    // The bits a scale asks of a kind are the same for every header of a run that shares both, unless the header
    // comes late on a minimum-difficulty network: kept for the last pair, as is the scale of the last bits.
    struct {
        bool valid{false};
        uint8_t kind{0};
        uint256 scale;
        uint32_t bits{0};
    } on_time;
    for (size_t i = 0; i < headers.size(); ++i) {
        const CBlockHeader& header = headers[i];
        const WorkChainView& prev = i == 0 ? last : judged;
        // The scale serves both the required bits and the entry: computed once.
        const uint256 scale = NextWorkScale(&prev, params);
        const std::optional<uint8_t> id = KindIdAfter(prev, header, params);
        const bool late = MinimumDifficultyAfter(prev, header, params);
        uint32_t required;
        if (id && !late && on_time.valid && on_time.kind == *id && on_time.scale == scale) {
            required = on_time.bits;
        } else {
            required = RequiredBitsAtScale(prev, header, params, scale);
            if (id && !late) {
                on_time.valid = true;
                on_time.kind = *id;
                on_time.scale = scale;
                on_time.bits = required;
            }
        }
        if (header.nBits != required) {
            if (next_scales) next_scales->clear();
            return false;
        }
        if (next_scales) next_scales->push_back(scale);

        const int32_t next_height = prev.height + 1;
        judged.time = header.nTime;
        judged.scale = scale;
        if (params.fAllowMinDifficultyBlocks) {
            if (const auto kind = WorkKindOfHeader(header, params.nVersionReservedUnlockHeight)) {
                if (const auto bits_scale = WorkScaleFromBitsChecked(header.nBits, *kind, params)) {
                    judged.scale = *bits_scale;
                }
            }
        }
        judged.height = next_height;
    }
    return true;
}
