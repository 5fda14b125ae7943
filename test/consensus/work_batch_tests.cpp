#include "work_params.h"

// The proof-of-work batch on its kept workers, the identities it hashes for a headers message, and the memory of
// verified headers that header acceptance consults: every shortcut gives what the plain serial check gives.

#include <consensus/params.h>
#include <consensus/work/kind.h>
#include <consensus/work/verified_work.h>
#include <primitives/block.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

/** A version-2 header of `kind` with its template fields, random body fields and the regtest bits: about half of
 *  them meet the target. */
CBlockHeader RandomHeaderOfKind(std::mt19937& rng, uint8_t kind)
{
    CBlockHeader h;
    h.nVersion = 0x20000000;
    SetHeaderWorkKind(h, kind);
    GetWorkKindByIndex(kind)->ResetHeaderFields(h);
    h.nTime = 1789600900 + rng() % 100000;
    h.nBits = 0x207fffff;
    h.nNonce = rng();
    h.txcount = 1 + rng() % 5;
    h.committed_height = 1 + int32_t(rng() % 1000);
    for (size_t i = 0; i < 32; ++i) {
        h.hashMerkleRoot.data()[i] = uint8_t(rng());
        h.hashPrevBlock.data()[i] = uint8_t(rng());
    }
    return h;
}

/** Draws nonces until the header's check gives `want`. */
void GrindTo(CBlockHeader& h, const Consensus::Params& p, bool want)
{
    for (int tries = 0; CheckHeaderProofOfWork(h, p) != want; ++tries) {
        ASSERT_LT(tries, 400);
        ++h.nNonce;
    }
}

/** `count` random headers whose kind cycles through `kinds`, each ground to pass. */
std::vector<CBlockHeader> PassingHeaders(std::mt19937& rng, const Consensus::Params& p, size_t count,
                                         std::vector<uint8_t> kinds)
{
    std::vector<CBlockHeader> headers;
    for (size_t i = 0; i < count; ++i) {
        CBlockHeader h = RandomHeaderOfKind(rng, kinds[i % kinds.size()]);
        GrindTo(h, p, true);
        headers.push_back(h);
    }
    return headers;
}

bool SerialCheck(const std::vector<CBlockHeader>& headers, const Consensus::Params& p)
{
    for (const CBlockHeader& h : headers) {
        if (!CheckHeaderProofOfWork(h, p)) return false;
    }
    return true;
}

std::optional<size_t> SerialFirstCheckFailed(const std::vector<CBlockHeader>& headers, const Consensus::Params& p)
{
    for (size_t i = 0; i < headers.size(); ++i) {
        if (CheckHeaderOnItsOwn(headers[i], p) != HeaderCheck::PASSED) return i;
    }
    return std::nullopt;
}

std::vector<uint256> SerialIdentities(const std::vector<CBlockHeader>& headers)
{
    std::vector<uint256> ids;
    for (const CBlockHeader& h : headers) ids.push_back(GetBlockIdentity(h));
    return ids;
}

} // namespace

TEST(ProofOfWorkWorkers, IdentityBatchEqualsHashingEachHeader)
{
    std::mt19937 rng{20261217};
    for (size_t count : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, size_t{2000}}) {
        std::vector<CBlockHeader> headers;
        for (size_t i = 0; i < count; ++i) headers.push_back(RandomHeaderOfKind(rng, uint8_t(rng() % 2)));
        // A legacy header and a kind-1 header with extension bytes its identity leaves out.
        if (count > 1) {
            headers[0].is_v2 = false;
            headers[1].nonce2 = 7;
        }
        EXPECT_EQ(BlockIdentityBatch(headers), SerialIdentities(headers)) << count;
    }
}

TEST(ProofOfWorkWorkers, BatchVerdictEqualsTheSerialCheckWhereverAFailureStands)
{
    const Consensus::Params p = RegtestWorkParams();
    std::mt19937 rng{4104};
    const std::vector<CBlockHeader> good = PassingHeaders(rng, p, 600, {0, 1});
    const std::vector<uint256> good_ids = SerialIdentities(good);
    EXPECT_TRUE(CheckProofOfWorkBatch(good, p));
    EXPECT_TRUE(CheckProofOfWorkBatch(good, good_ids, p));

    // Failures of every sort (a digest above the target, a forbidden field, unusable bits, a legacy header), at the
    // front, in the middle, at the end; the kept workers serve batch after batch, also after being stopped.
    for (int round = 0; round < 40; ++round) {
        std::vector<CBlockHeader> batch = good;
        const size_t at = round % 3 == 0 ? 0 : round % 3 == 1 ? batch.size() - 1 : rng() % batch.size();
        switch (round % 4) {
        case 0: GrindTo(batch[at], p, false); break;
        case 1: SetHeaderWorkKind(batch[at], 1); batch[at].header_flags = 1; break; // a field sha256d forbids
        case 2: batch[at].nBits = 0x03000001; break;
        case 3: batch[at].is_v2 = false; break;
        }
        const bool serial = SerialCheck(batch, p);
        EXPECT_EQ(CheckProofOfWorkBatch(batch, p), serial) << round;
        EXPECT_EQ(CheckProofOfWorkBatch(batch, SerialIdentities(batch), p), serial) << round;
        EXPECT_EQ(CheckProofOfWorkBatch(batch, p, StartPowWorkerThread, 4), serial) << round;
        if (round % 10 == 9) StopProofOfWorkWorkers();
    }
    EXPECT_TRUE(CheckProofOfWorkBatch(good, good_ids, p));
}

TEST(ProofOfWorkWorkers, IdentifyingPassGivesTheIdentitiesAndTheBatchVerdict)
{
    const Consensus::Params p = RegtestWorkParams();
    std::mt19937 rng{6180};
    const std::vector<CBlockHeader> cheap = PassingHeaders(rng, p, 300, {0, 1});
    std::vector<CBlockHeader> mixed = cheap;
    // A few fp8gym headers: their work is left to the full batch, which must then run.
    for (const CBlockHeader& h : PassingHeaders(rng, p, 3, {2})) mixed.insert(mixed.begin() + long(rng() % 300), h);
    struct Case {
        const char* name;
        const std::vector<CBlockHeader>* base;
        bool identity_kinds_only;
    };
    for (const Case& c : {Case{"blake2b and sha256d", &cheap, true}, Case{"with fp8gym", &mixed, false}}) {
        for (int round = 0; round < 12; ++round) {
            std::vector<CBlockHeader> batch = *c.base;
            const size_t at = round % 3 == 0 ? 0 : round % 3 == 1 ? batch.size() - 1 : rng() % batch.size();
            switch (round % 4) {
            case 0: break; // all pass
            case 1: GrindTo(batch[at], p, false); break;
            case 2: batch[at].nBits = 0x03000001; break;
            case 3: SetHeaderWorkKind(batch[at], 1); batch[at].header_flags = 1; break; // a field sha256d forbids
            }
            // Now and then a later header fails its own checks too: the first one must be named.
            if (round % 4 >= 2 && round % 3 != 1) batch.back().is_v2 = false;
            const IdentifiedHeaders identified = IdentifyHeadersBatch(batch, p);
            EXPECT_EQ(identified.identities, SerialIdentities(batch)) << c.name << round;
            EXPECT_EQ(identified.first_check_failed, SerialFirstCheckFailed(batch, p)) << c.name << round;
            EXPECT_EQ(CheckProofOfWorkBatch(batch, identified, p), SerialCheck(batch, p)) << c.name << round;
            if (round % 4 == 0) {
                EXPECT_EQ(identified.identity_kinds_only, c.identity_kinds_only) << c.name;
            }
            if (round == 6) StopProofOfWorkWorkers();
        }
    }
    // Zero and one header, on the calling thread.
    EXPECT_TRUE(IdentifyHeadersBatch(std::vector<CBlockHeader>{}, p).identities.empty());
    std::vector<CBlockHeader> one{cheap.front()};
    GrindTo(one.front(), p, false);
    const IdentifiedHeaders single = IdentifyHeadersBatch(one, p);
    EXPECT_EQ(single.identities, SerialIdentities(one));
    EXPECT_EQ(single.first_check_failed, std::nullopt);
    EXPECT_FALSE(CheckProofOfWorkBatch(one, single, p));
}

TEST(ProofOfWorkWorkers, WorkBesideTheIdentifyingPassRunsOnceOnTheCallerAndLeavesTheResultAlone)
{
    const Consensus::Params p = RegtestWorkParams();
    std::mt19937 rng{31};
    std::vector<CBlockHeader> batch = PassingHeaders(rng, p, 400, {0, 1});
    GrindTo(batch[123], p, false);
    for (size_t count : {size_t{0}, size_t{1}, size_t{2}, batch.size()}) {
        const std::vector<CBlockHeader> headers(batch.begin(), batch.begin() + long(count));
        int calls = 0;
        std::thread::id ran_on;
        const IdentifiedHeaders identified = IdentifyHeadersBatch(headers, p, [&] {
            ++calls;
            ran_on = std::this_thread::get_id();
        });
        EXPECT_EQ(calls, 1) << count;
        EXPECT_EQ(ran_on, std::this_thread::get_id()) << count;
        EXPECT_EQ(identified.identities, SerialIdentities(headers)) << count;
        EXPECT_EQ(CheckProofOfWorkBatch(headers, identified, p), SerialCheck(headers, p)) << count;
    }
    // What the caller's work throws reaches the caller once the pass has closed, and the workers serve the next.
    EXPECT_THROW(IdentifyHeadersBatch(batch, p, [] { throw std::runtime_error{"meanwhile"}; }), std::runtime_error);
    const IdentifiedHeaders after = IdentifyHeadersBatch(batch, p);
    EXPECT_EQ(after.identities, SerialIdentities(batch));
    EXPECT_FALSE(CheckProofOfWorkBatch(batch, after, p));
}

TEST(ProofOfWorkWorkers, IdentitiesBesideThePassComeAsTheyAreHashedAndEqualTheSerialOnes)
{
    // The caller's work beside the pass may wait for any identity in any order: the one it is given is the serial
    // one (the caller hashes those no worker has taken yet itself), and the pass's result is unchanged.
    const Consensus::Params p = RegtestWorkParams();
    std::mt19937 rng{37};
    std::vector<CBlockHeader> batch = PassingHeaders(rng, p, 400, {0, 1});
    GrindTo(batch[201], p, false);
    for (size_t count : {size_t{0}, size_t{1}, size_t{2}, batch.size()}) {
        for (const bool reversed : {false, true}) {
            SCOPED_TRACE(testing::Message() << count << (reversed ? " reversed" : " in order"));
            const std::vector<CBlockHeader> headers(batch.begin(), batch.begin() + long(count));
            const std::vector<uint256> serial = SerialIdentities(headers);
            std::vector<uint256> seen(count);
            int calls = 0;
            std::thread::id ran_on;
            const IdentifiedHeaders identified = IdentifyHeadersBatch(headers, p, [&](const IdentitiesSoFar& so_far) {
                ++calls;
                ran_on = std::this_thread::get_id();
                for (size_t k = 0; k < count; ++k) {
                    const size_t i = reversed ? count - 1 - k : k;
                    seen[i] = so_far.Await(i);
                }
            });
            EXPECT_EQ(calls, 1);
            EXPECT_EQ(ran_on, std::this_thread::get_id());
            EXPECT_EQ(seen, serial);
            EXPECT_EQ(identified.identities, serial);
            EXPECT_EQ(CheckProofOfWorkBatch(headers, identified, p), SerialCheck(headers, p));
        }
    }
}

TEST(ProofOfWorkWorkers, ConcurrentCallersEachGetTheirOwnVerdict)
{
    const Consensus::Params p = RegtestWorkParams();
    std::mt19937 rng{77};
    const std::vector<CBlockHeader> good = PassingHeaders(rng, p, 300, {0});
    std::vector<CBlockHeader> bad = good;
    GrindTo(bad[150], p, false);
    const std::vector<uint256> good_ids = SerialIdentities(good), bad_ids = SerialIdentities(bad);
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                const bool use_bad = (i + t) % 2 == 1;
                const auto& headers = use_bad ? bad : good;
                if (BlockIdentityBatch(headers) != (use_bad ? bad_ids : good_ids)) ++wrong;
                if (CheckProofOfWorkBatch(headers, use_bad ? bad_ids : good_ids, p) == use_bad) ++wrong;
            }
        });
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(VerifiedWork, AHeaderThatFailsStillFailsBesideACachedHeaderSharingItsPrefixOrIdentity)
{
    // Poseidon2 and fp8gym compute their own digest; a passing batch records the headers it verified.
    const Consensus::Params p = RegtestWorkParams();
    std::mt19937 rng{3};
    for (uint8_t kind : {uint8_t{3}, uint8_t{2}}) {
        CBlockHeader passed = RandomHeaderOfKind(rng, kind);
        GrindTo(passed, p, true);
        CBlockHeader other = RandomHeaderOfKind(rng, kind);
        GrindTo(other, p, true);
        ASSERT_TRUE(CheckProofOfWorkBatch(std::vector<CBlockHeader>{passed, other}, p));
        ASSERT_TRUE(ProcessVerifiedWorkCache().Contains(passed, p));

        // The same first 80 bytes, another extension: its own digest decides.
        CBlockHeader tail = passed;
        for (uint32_t n = 1;; ++n) {
            ASSERT_LT(n, 400U);
            tail.nonce3 = n;
            if (!CheckHeaderProofOfWork(tail, p)) break;
        }
        EXPECT_FALSE(ProcessVerifiedWorkCache().Contains(tail, p));
        EXPECT_FALSE(CheckHeaderProofOfWork(tail, GetBlockIdentity(tail), p));
        // Handed the identity of the cached header, the failing header still fails: the bytes are compared.
        EXPECT_FALSE(CheckHeaderProofOfWork(tail, GetBlockIdentity(passed), p));

        // The cached bytes under a target limit they do not meet: a miss, and the fresh check fails.
        Consensus::Params strict = p;
        strict.workKindPowLimit[kind] = uint256{"0000000000000000000000000000000000000000000000000000000000000001"};
        EXPECT_FALSE(ProcessVerifiedWorkCache().Contains(passed, strict));
        EXPECT_FALSE(CheckHeaderProofOfWork(passed, GetBlockIdentity(passed), strict));
        // Under another kind-selection height the version bits may name another kind: also a miss.
        Consensus::Params later = p;
        later.nVersionReservedUnlockHeight = 1'000'000;
        EXPECT_FALSE(ProcessVerifiedWorkCache().Contains(passed, later));
        EXPECT_EQ(CheckHeaderProofOfWork(passed, GetBlockIdentity(passed), later), CheckHeaderProofOfWork(passed, later));

        EXPECT_TRUE(CheckHeaderProofOfWork(passed, GetBlockIdentity(passed), p));
    }
}

TEST(VerifiedWork, OnlyHeadersThatPassedAreRecorded)
{
    const Consensus::Params p = RegtestWorkParams();
    std::mt19937 rng{11};
    std::vector<CBlockHeader> batch = PassingHeaders(rng, p, 12, {3});
    GrindTo(batch.back(), p, false);
    EXPECT_FALSE(CheckProofOfWorkBatch(batch, p));
    EXPECT_FALSE(ProcessVerifiedWorkCache().Contains(batch.back(), p));
    for (const CBlockHeader& h : batch) {
        // Whatever the batch recorded before it stopped is a header that passes.
        if (ProcessVerifiedWorkCache().Contains(h, p)) {
            EXPECT_TRUE(CheckHeaderProofOfWork(h, p));
        }
    }
    // The cheap kinds are compared against their identity, never recorded.
    CBlockHeader cheap = RandomHeaderOfKind(rng, 0);
    GrindTo(cheap, p, true);
    EXPECT_TRUE(CheckProofOfWorkBatch(std::vector<CBlockHeader>{cheap, cheap}, p));
    EXPECT_FALSE(ProcessVerifiedWorkCache().Contains(cheap, p));
}

TEST(VerifiedWork, KeepsOnlyTheNewestEntriesUpToItsCapacity)
{
    const Consensus::Params p = RegtestWorkParams();
    std::mt19937 rng{5};
    VerifiedWorkCache cache{8};
    std::vector<CBlockHeader> added;
    for (int i = 0; i < 20; ++i) {
        added.push_back(RandomHeaderOfKind(rng, 3));
        cache.Add(added.back(), p);
        cache.Add(added.back(), p); // a repeat takes no second place
    }
    EXPECT_EQ(cache.Size(), 8U);
    for (size_t i = 0; i < added.size(); ++i) EXPECT_EQ(cache.Contains(added[i], p), i >= 12) << i;
    cache.Clear();
    EXPECT_EQ(cache.Size(), 0U);
    EXPECT_FALSE(cache.Contains(added.back(), p));
    cache.Add(added[0], p);
    EXPECT_TRUE(cache.Contains(added[0], p));
    // A legacy header is never recorded; nor is anything by a cache of no capacity.
    CBlockHeader legacy = added[0];
    legacy.is_v2 = false;
    cache.Add(legacy, p);
    EXPECT_FALSE(cache.Contains(legacy, p));
    VerifiedWorkCache none{0};
    none.Add(added[0], p);
    EXPECT_FALSE(none.Contains(added[0], p));
}

TEST(VerifiedWork, ConcurrentAddsAndLookupsStayBounded)
{
    const Consensus::Params p = RegtestWorkParams();
    for (size_t capacity : {size_t{4096}, size_t{64}}) {
        VerifiedWorkCache cache{capacity};
        std::vector<std::thread> threads;
        std::atomic<int> missing{0};
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                std::mt19937 rng{uint32_t(100 + t)};
                for (int i = 0; i < 500; ++i) {
                    const CBlockHeader h = RandomHeaderOfKind(rng, 2);
                    cache.Add(h, p);
                    // With room for every add, nothing is ever pushed out.
                    if (capacity >= 2000 && !cache.Contains(h, p)) ++missing;
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(cache.Size(), std::min<size_t>(capacity, 2000));
        EXPECT_EQ(missing.load(), 0);
    }
}

TEST(ProofOfWorkWorkers, StoppingWorkersThatHaveNotRunYetDoesNotHang)
{
    // Each batch starts the workers anew and the stop follows at once, usually before some of the new threads have
    // been scheduled: a worker must still see that stop, however late it starts.
    const Consensus::Params p = RegtestWorkParams();
    std::mt19937 rng{1219};
    const std::vector<CBlockHeader> headers = PassingHeaders(rng, p, 64, {0, 1});
    for (int round = 0; round < 300; ++round) {
        EXPECT_TRUE(CheckProofOfWorkBatch(headers, p)) << round;
        StopProofOfWorkWorkers();
    }
}
