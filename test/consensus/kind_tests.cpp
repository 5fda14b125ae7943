/*
 * Checks the four work kinds, from their header field rules and digests to proof-of-work checks,
 * threaded batches and the bits a chain asks of its next header. Most cases take a valid header
 * from HeaderOfKind, mine it with MineTo where a passing or failing digest is needed, then change
 * one thing and compare verdicts. RegtestWorkParams supplies targets easy enough to mine in a few
 * tries, while StrictWorkParams turns retargeting on. The two fixtures carry the shared state: a
 * list of mined headers for the batch checks, and an in-memory chain of index entries for the
 * retarget rules. Several tests compare two routes to one answer instead of fixed values.
 */
#include "work_params.h"

#include <consensus/params.h>
#include <consensus/work/kind.h>
#include <consensus/work/poseidon2.h>
#include <consensus/work/retarget.h>
#include <primitives/block.h>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <iterator>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

namespace {

/** A main-like network: retargeting on, no minimum difficulty, kinds selectable from height 10. */
Consensus::Params StrictWorkParams()
{
    Consensus::Params p = RegtestWorkParams();
    SetEveryWorkKind(p, uint256{"7fff000000000000000000000000000000000000000000000000000000000000"}, 0x1e00ffff);
    // The interval is the timespan divided by the block spacing, so 7200 seconds at 720 seconds a
    // block puts a scale adjustment at heights 10, 20, 30 and so on. The chain tests rely on these
    // heights.
    p.nTargetTimespan = 720 * 10; // an interval of 10 blocks
    p.fNoRetargeting = false;
    p.fAllowMinDifficultyBlocks = false;
    p.nVersionReservedUnlockHeight = 10;
    return p;
}

/** A version-2 header of a kind with that kind's template fields and the regtest bits. */
CBlockHeader HeaderOfKind(uint8_t kind, uint32_t seed = 0)
{
    // `kind` must be 0 to 3, because the table lookup at the end yields null from 4 on and is
    // dereferenced unchecked. The version is assigned before SetHeaderWorkKind, so that the
    // assignment cannot overwrite the kind. `seed` makes headers differ: it shifts the time, and
    // its low 16 bits also go into the merkle root.
    CBlockHeader h;
    h.nVersion = 0x20000000;
    SetHeaderWorkKind(h, kind);
    h.nTime = 1789600900 + seed;
    h.nBits = 0x207fffff;
    h.txcount = 1;
    h.committed_height = 1;
    h.hashMerkleRoot.data()[0] = uint8_t(seed);
    h.hashMerkleRoot.data()[1] = uint8_t(seed >> 8);
    // Runs last, so the kind has the final say on the fields it wants cleared and the header
    // starts out valid for it.
    GetWorkKindByIndex(kind)->ResetHeaderFields(h);
    return h;
}

/** Increments the nonce until the header passes (or fails, with `want` false). Regtest targets pass half of all
 *  digests, so a few tries suffice. */
void MineTo(CBlockHeader& h, const Consensus::Params& p, bool want = true)
{
    // A header that already gives the wanted verdict is left as it is, so callers may pass one
    // that was mined before.
    for (int tries = 0; CheckProofOfWork(h, p) != want; ++tries) {
        // ASSERT_LT returns from this helper alone, not from the calling test. After 200 misses
        // the test is marked as failed but goes on with an unmined header.
        ASSERT_LT(tries, 200);
        ++h.nNonce;
    }
}

/** A kind with an activation window, to show how the base operations use it. */
class WindowedKind final : public Consensus::WorkKind
{
    int32_t m_first, m_last;

public:
    WindowedKind(int32_t first, int32_t last) : m_first{first}, m_last{last} {}
    int KindId() const override { return 0; }
    std::string_view Name() const override { return "windowed"; }
    int32_t FirstHeight() const override { return m_first; }
    int32_t LastHeight() const override { return m_last; }
    std::optional<uint256> HeaderDigest(const CBlockHeader&) const override { return uint256{}; }
    bool HeaderFieldsValid(const CBlockHeader&) const override { return true; }
    void ResetHeaderFields(CBlockHeader&) const override {}
    uint64_t BaseTargetMultiplier() const override { return 1; }
    uint64_t BaseTargetMultiplier2() const override { return 1; }
};

} // namespace

TEST(WorkKind, TableHoldsTheFourKindsInIdOrder)
{
    const char* names[] = {"blake2b", "sha256d", "fp8gym", "poseidon2"};
    const std::pair<uint64_t, uint64_t> factors[] = {{1, 1}, {1, 1}, {1, 79256}, {32, 1}};
    for (size_t k = 0; k < 4; ++k) {
        const Consensus::WorkKind* kind = GetWorkKindByIndex(k);
        ASSERT_NE(kind, nullptr);
        // Compares addresses, not contents: both lookups must hand out the very object held in the
        // table.
        EXPECT_EQ(kind, Consensus::g_work_kinds[k]);
        EXPECT_EQ(kind, WorkKindAtIndex(uint8_t(k)));
        EXPECT_EQ(kind->KindId(), int(k));
        EXPECT_EQ(kind->Name(), names[k]);
        EXPECT_EQ(kind->BaseTargetMultiplier(), factors[k].first);
        EXPECT_EQ(kind->BaseTargetMultiplier2(), factors[k].second);
    }
    // Index 4 is the first past the table and 255 the largest a uint8_t can hold. Both must give
    // null instead of reading beyond the end.
    EXPECT_EQ(GetWorkKindByIndex(4), nullptr);
    EXPECT_EQ(WorkKindAtIndex(255), nullptr);
}

TEST(WorkKind, ActivationWindowIsFirstInclusiveLastExclusive)
{
    for (const Consensus::WorkKind* kind : Consensus::g_work_kinds) {
        EXPECT_TRUE(kind->IsActiveAt(0));
        EXPECT_TRUE(kind->IsActiveAt(2147483647));
        EXPECT_FALSE(kind->IsActiveAt(-1));
        // The lowest int32_t is written as a subtraction because 2147483648 does not fit an int,
        // so negating that literal would give a wider type.
        EXPECT_FALSE(kind->IsActiveAt(-2147483647 - 1));
    }
    const WindowedKind bounded{100, 200};
    EXPECT_FALSE(bounded.IsActiveAt(99));
    EXPECT_TRUE(bounded.IsActiveAt(100));
    EXPECT_TRUE(bounded.IsActiveAt(199));
    EXPECT_FALSE(bounded.IsActiveAt(200));
    // A last height of 0 means that the window has no end. Read as an exclusive bound like the 200
    // above, it would leave the kind active nowhere.
    const WindowedKind open_ended{100, 0};
    EXPECT_FALSE(open_ended.IsActiveAt(99));
    EXPECT_TRUE(open_ended.IsActiveAt(100));
    EXPECT_TRUE(open_ended.IsActiveAt(2147483647));
}

TEST(WorkKind, FieldRulesOfEachKind)
{
    const Consensus::Params p = RegtestWorkParams();
    struct Case {
        uint8_t kind;
        // A plain function pointer is enough, since the lambdas in the table capture nothing.
        void (*change)(CBlockHeader&);
        bool valid;
    };
    const Case cases[] = {
        {0, [](CBlockHeader& h) { h.xor_key[3] = 1; }, true},
        {0, [](CBlockHeader& h) { h.header_flags = 3; }, true},
        {1, [](CBlockHeader& h) { h.nonce2 = 1; }, false},
        {1, [](CBlockHeader& h) { h.extranonce[15] = 1; }, false},
        {1, [](CBlockHeader& h) { h.mm_rhs.data()[0] = 1; }, false},
        {1, [](CBlockHeader& h) { h.txcount = 7; }, true},
        {2, [](CBlockHeader& h) { h.mm_rhs.data()[31] = 1; }, false},
        {2, [](CBlockHeader& h) { h.time_offset = 1; }, false},
        {2, [](CBlockHeader& h) { h.nonce3 = 9; }, true},
        {3, [](CBlockHeader& h) { h.header_flags = 1; }, false},
        {3, [](CBlockHeader& h) { h.xor_key_mask_clear_bits = 1; }, false},
        {3, [](CBlockHeader& h) { h.mm_rhs.data()[5] = 1; }, true},
        {3, [](CBlockHeader& h) { h.extranonce[0] = 1; }, true},
        {3, [](CBlockHeader& h) { h.time_offset = 1; }, true},
    };
    for (const Case& c : cases) {
        CBlockHeader h = HeaderOfKind(c.kind);
        // The untouched header must pass first. Without this, a case expecting false could succeed
        // because of some other field.
        EXPECT_TRUE(HeaderWorkFieldsValid(h, p)) << int(c.kind);
        c.change(h);
        EXPECT_EQ(HeaderWorkFieldsValid(h, p), c.valid) << int(c.kind);
    }
    CBlockHeader legacy = HeaderOfKind(0);
    legacy.is_v2 = false;
    EXPECT_FALSE(HeaderWorkFieldsValid(legacy, p));
}

TEST(WorkKind, Blake2bResetClearsOnlyTheXorFields)
{
    CBlockHeader h = HeaderOfKind(0);
    // Sets both xor fields, which the reset must clear, and two others, which it must keep.
    h.xor_key = {1, 2, 3};
    h.xor_key_mask_clear_bits = 12;
    h.nonce2 = 5;
    h.mm_rhs.data()[0] = 9;
    EXPECT_FALSE(XorFieldsClear(h));
    CBlockHeader reset = h;
    GetWorkKindByIndex(0)->ResetHeaderFields(reset);
    EXPECT_TRUE(XorFieldsClear(reset));
    // With the two xor fields put back, the serialized headers can match only if the reset changed
    // nothing else that is serialized.
    reset.xor_key = h.xor_key;
    reset.xor_key_mask_clear_bits = h.xor_key_mask_clear_bits;
    EXPECT_EQ(SerializeHeaderV2(reset), SerializeHeaderV2(h));
}

TEST(WorkKind, HashMeetsCompactIsStrictAndHonoursTheLimit)
{
    const uint32_t bits = 0x1d00ffff;
    const arith_uint256 target = SetCompactTarget(bits);
    // The limit is the largest 256-bit value, so below it a refusal comes from the comparison or
    // from the bits themselves, not from the limit.
    const uint256 limit = Uint256FromArith(~arith_uint256{});
    EXPECT_FALSE(HashMeetsCompact(Uint256FromArith(target), bits, limit));
    EXPECT_TRUE(HashMeetsCompact(Uint256FromArith(target - 1), bits, limit));
    // 0x1e00ffff has a size byte one higher than 0x1d00ffff, so its target is 256 times the limit
    // given here. Even a zero hash must fail then.
    EXPECT_FALSE(HashMeetsCompact(uint256{}, 0x1e00ffff, Uint256FromArith(target)));
    // Three compact values that give no usable target: 0x04800001 has the sign bit set, 0x01000000
    // has a zero mantissa, and 0x23000001 stands for 2^256, one bit too wide. The zero hash would
    // meet any positive target, so only the decoding can refuse it.
    EXPECT_FALSE(HashMeetsCompact(uint256{}, 0x04800001, limit));
    EXPECT_FALSE(HashMeetsCompact(uint256{}, 0x01000000, limit));
    EXPECT_FALSE(HashMeetsCompact(uint256{}, 0x23000001, limit));

    // The "<=" test of HashMeetsBits accepts the target itself, within the common limit.
    Consensus::Params p = RegtestWorkParams();
    EXPECT_TRUE(HashMeetsBits(Uint256FromArith(target), bits, p));
    EXPECT_FALSE(HashMeetsBits(Uint256FromArith(target + 1), bits, p));
    // The limit now lies one below the target, so the bits are refused whatever the hash.
    p.nProofOfWorkLimit = Uint256FromArith(target - 1);
    EXPECT_FALSE(HashRefMeetsBits(uint256{}, bits, p));
    // A target equal to the limit is still allowed; one above it yields no value.
    EXPECT_EQ(DeriveTarget(bits, target), target);
    EXPECT_EQ(DeriveTarget(bits, target - 1), std::nullopt);
}

TEST(WorkKind, DigestsOfTheKinds)
{
    // sha256d: double SHA-256 of the first 80 wire bytes, which is the identity of a kind-1 header.
    const CBlockHeader h1 = HeaderOfKind(1, 3);
    const std::vector<unsigned char> wire = SerializeHeaderV2(h1);
    EXPECT_EQ(GetWorkKindByIndex(1)->HeaderDigest(h1), HashBytesSha256d(std::span{wire}.first(80)));
    EXPECT_EQ(GetWorkKindByIndex(1)->HeaderDigest(h1), GetBlockIdentity(h1));
    // blake2b: the block hash.
    const CBlockHeader h0 = HeaderOfKind(0, 3);
    EXPECT_EQ(GetWorkKindByIndex(0)->HeaderDigest(h0), h0.GetHash());
    EXPECT_EQ(BlockIdentityOf(h0), GetBlockIdentity(h0));
    // poseidon2: the first 32 bytes of the 64-byte digest, reversed.
    const CBlockHeader h3 = HeaderOfKind(3, 3);
    const std::array<uint8_t, 64> full = Poseidon2Digest(SerializeHeaderV2(h3));
    const std::optional<uint256> d3 = GetWorkKindByIndex(3)->HeaderDigest(h3);
    ASSERT_TRUE(d3);
    // Byte 0 of the result is byte 31 of the full digest and byte 31 is byte 0. The second half of
    // the 64 bytes is not used.
    for (size_t i = 0; i < 32; ++i) EXPECT_EQ(d3->data()[i], full[31 - i]);
}

TEST(WorkKind, MinedHeadersOfEachKindPassAndTamperedOnesFail)
{
    const Consensus::Params p = RegtestWorkParams();
    for (uint8_t kind = 0; kind < 4; ++kind) {
        CBlockHeader h = HeaderOfKind(kind, 100 + kind);
        MineTo(h, p, true);
        EXPECT_TRUE(CheckProofOfWork(h, p)) << int(kind);
        EXPECT_TRUE(CheckHeaderProofOfWork(h, p)) << int(kind);

        // A separate header is mined to fail under the same easy bits, so here the digest alone
        // causes the refusal.
        CBlockHeader failing = h;
        ++failing.nNonce;
        MineTo(failing, p, false);
        EXPECT_FALSE(CheckProofOfWork(failing, p)) << int(kind);

        CBlockHeader harder = h;
        harder.nBits = 0x03000001; // target 1: no real digest meets it
        EXPECT_FALSE(CheckProofOfWork(harder, p)) << int(kind);

        CBlockHeader legacy = h;
        legacy.is_v2 = false;
        EXPECT_FALSE(CheckProofOfWork(legacy, p)) << int(kind);

        CBlockHeader inactive = h;
        // Height -1 lies outside the activation window of each kind in the table, so the header is
        // refused however good its digest is.
        inactive.committed_height = -1;
        EXPECT_FALSE(CheckProofOfWork(inactive, p)) << int(kind);
    }
}

TEST(WorkKind, CheckWithTheKnownIdentityAgreesWithHashingTheHeader)
{
    // Validation passes the identity it computed anyway; the result must be the one of hashing the header, for
    // every kind, passing and failing digests, unusable bits, broken fields and versions that name no kind.
    const unsigned seed = 11;
    // The fixed seed makes a failing case repeatable. The generator is not reseeded between the
    // two networks, so the second one sees different headers.
    std::mt19937 rng(seed);
    // From half of all digests passing at 0x207fffff to hardly any at 0x1f00ffff, then target 1,
    // and three unusable values: 0x20800001 is negative, 0x21010000 is 2^16 shifted by 240 bits
    // and so overflows, and 0 has no target.
    const uint32_t bits_choices[] = {0x207fffff, 0x2000ffff, 0x1f00ffff, 0x03000001, 0x20800001, 0x21010000, 0};
    for (const Consensus::Params& p : {RegtestWorkParams(), StrictWorkParams()}) {
        for (int i = 0; i < 400; ++i) {
            const uint8_t kind = uint8_t(rng() % 4);
            if (kind == 2 && i % 20 != 0) continue; // the fp8gym digest is slow; a few suffice
            CBlockHeader h = HeaderOfKind(kind, rng());
            h.nNonce = rng();
            h.nBits = bits_choices[rng() % std::size(bits_choices)];
            // Gives heights -2 to 27, which covers inactive negative heights and both sides of the
            // strict network's selection height 10.
            h.committed_height = int32_t(rng() % 30) - 2;
            if (rng() % 4 == 0) h.nonce2 = 1;                      // a field sha256d and others forbid
            if (rng() % 4 == 0) h.nVersion |= 0x00000400;          // a reserved bit before selection opens
            // Replaces the whole version, including the kind and any reserved bit set just above.
            if (rng() % 8 == 0) h.nVersion = int32_t(rng() | 0x80000000u);
            if (rng() % 16 == 0) h.is_v2 = false;
            // Only agreement is asked for, not a given verdict, since the random header may well
            // pass or fail.
            EXPECT_EQ(CheckHeaderProofOfWork(h, GetBlockIdentity(h), p), CheckHeaderProofOfWork(h, p))
                << "seed " << seed << " case " << i << " kind " << int(kind);
        }
    }
}

TEST(WorkKind, Fp8GymHeaderWithoutDigestFailsItsProofOfWork)
{
    const Consensus::Params p = RegtestWorkParams();
    // Builds the kind around a digest function of the test's own, so that a missing digest can be
    // produced at will.
    const auto no_digest = Consensus::MakeFp8GymWorkWithDigest([](std::span<const uint8_t>) {
        return std::optional<uint256>{};
    });
    const CBlockHeader h = HeaderOfKind(2);
    EXPECT_EQ(no_digest->HeaderDigest(h), std::nullopt);
    // The easiest target would accept the all-zero digest that an absent one must never turn into.
    EXPECT_FALSE(no_digest->CheckProofOfWork(h, 0x207fffff, p));

    // The counterpart to the case above: the same header and bits pass with a zero digest, so the
    // refusal there came from the missing digest and not from a field, the height or the bits.
    const auto zero_digest = Consensus::MakeFp8GymWorkWithDigest([](std::span<const uint8_t>) {
        return std::optional<uint256>{uint256{}};
    });
    EXPECT_TRUE(zero_digest->CheckProofOfWork(h, 0x207fffff, p));
}

TEST(WorkKind, Fp8GymTestsTheTargetBeforeTheDigest)
{
    const Consensus::Params p = RegtestWorkParams();
    int calls = 0;
    const auto counting = Consensus::MakeFp8GymWorkWithDigest([&calls](std::span<const uint8_t>) {
        ++calls;
        return std::optional<uint256>{uint256{}};
    });
    const CBlockHeader h = HeaderOfKind(2);
    // The same negative, zero and overflowing values as in the compact target test. The stub
    // returns a digest that meets any positive target, so its call count is what shows the order:
    // it stays 0 because the bits are refused first.
    for (uint32_t bits : {0x04800001U, 0x01000000U, 0x23000001U}) EXPECT_FALSE(counting->CheckProofOfWork(h, bits, p));
    EXPECT_EQ(calls, 0);
}

TEST(WorkKind, BlockMustCommitToItsTransactionCount)
{
    const Consensus::Params p = RegtestWorkParams();
    CBlock block{HeaderOfKind(1, 7)};
    // The count is set before mining, so that the nonce is found for the header exactly as it is
    // checked.
    block.txcount = 2;
    MineTo(block, p, true);
    block.vtx.resize(2);
    EXPECT_TRUE(CheckBlockProofOfWork(block, p));
    // The header is unchanged and still passes its own check, so only the mismatch of 3
    // transactions against a committed 2 can fail the block.
    block.vtx.resize(3);
    EXPECT_FALSE(CheckBlockProofOfWork(block, p));
}

TEST(WorkKind, HeaderWorkFromBits)
{
    const Consensus::Params p = StrictWorkParams();
    CBlockHeader h = HeaderOfKind(0);
    // An eighth of the kind's scale-one target is work 8. The value is exact in compact form:
    // 0xffff with size 0x1e, divided by 8, becomes mantissa 0x1fffe0 with size 0x1d, so no
    // rounding disturbs the result.
    h.nBits = GetCompactTarget(SetCompactTarget(0x1e00ffff) / 8);
    EXPECT_EQ(HeaderWorkFromBits(h, p), arith_uint256{8});
    h.nBits = 0x207fffff; // above the kind's limit
    EXPECT_EQ(HeaderWorkFromBits(h, p), arith_uint256{});
    h.is_v2 = false;
    EXPECT_EQ(HeaderWorkFromBits(h, p), arith_uint256{});
}

TEST(WorkKind, GrindHeaderNonceFindsAPassingNonce)
{
    const Consensus::Params p = RegtestWorkParams();
    CBlockHeader h = HeaderOfKind(1, 11);
    EXPECT_TRUE(GrindHeaderNonce(h, p));
    // The nonce is left in `h` itself, so this judges the result independently of what
    // GrindHeaderNonce reported.
    EXPECT_TRUE(CheckProofOfWork(h, p));
}

// GoogleTest builds a new fixture for each test, so the 2000 headers are mined again every time.
// Kind 1 with regtest bits keeps that cheap, at about two digests a header.
class ProofOfWorkBatchTest : public ::testing::Test
{
protected:
    const Consensus::Params params = RegtestWorkParams();
    std::vector<CBlockHeader> headers;

    void SetUp() override
    {
        for (uint32_t i = 0; i < 2000; ++i) {
            CBlockHeader h = HeaderOfKind(1, i);
            MineTo(h, params, true);
            headers.push_back(h);
        }
    }
};

TEST_F(ProofOfWorkBatchTest, AllGoodOrOneBad)
{
    EXPECT_TRUE(CheckProofOfWorkBatch(headers, params));
    // 2000 headers do not divide evenly by 3 or by 64, so a split that loses the remainder would
    // be a risk here; the bad positions below include the last header.
    for (unsigned workers : {1U, 3U, 64U}) {
        EXPECT_TRUE(CheckProofOfWorkBatch(headers, params, StartPowWorkerThread, workers));
    }
    // First, middle and last header, one at a time, each given target 1. The verdict must not
    // depend on where the bad one stands.
    for (size_t bad : {size_t{0}, size_t{999}, size_t{1999}}) {
        std::vector<CBlockHeader> copy = headers;
        copy[bad].nBits = 0x03000001;
        EXPECT_FALSE(CheckProofOfWorkBatch(copy, params)) << bad;
    }
}

TEST_F(ProofOfWorkBatchTest, ZeroOrOneHeaderStartsNoThread)
{
    int started = 0;
    // Counts each request and still starts a real thread, so a wrong decision to use workers shows
    // up in the count and not as a hang or a lost share of the work.
    const PowWorkerStarter counting = [&started](std::function<void()> work) {
        ++started;
        return StartPowWorkerThread(std::move(work));
    };
    EXPECT_TRUE(CheckProofOfWorkBatch({}, params, counting, 8));
    EXPECT_TRUE(CheckProofOfWorkBatch(std::span{headers}.first(1), params, counting, 8));
    CBlockHeader bad = headers[0];
    bad.nBits = 0x03000001;
    // The single header must be judged and not waved through: it fails although no thread was
    // started for it.
    EXPECT_FALSE(CheckProofOfWorkBatch(std::span{&bad, 1}, params, counting, 8));
    EXPECT_EQ(started, 0);
}

TEST_F(ProofOfWorkBatchTest, WorkersThatCannotStartLeaveTheWorkToTheCaller)
{
    // Three ways in which starting can go wrong: no thread handed back, an exception of the kind
    // std::thread throws when the system is out of threads, and a first worker that starts while
    // the later ones do not.
    const PowWorkerStarter refuse = [](std::function<void()>) { return std::optional<std::thread>{}; };
    // The return type is spelled out because a body that only throws would be deduced as returning
    // void, which does not convert to the starter type.
    const PowWorkerStarter throws = [](std::function<void()>) -> std::optional<std::thread> {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    std::atomic<int> started{0};
    const PowWorkerStarter only_one = [&started](std::function<void()> work) -> std::optional<std::thread> {
        if (started++ > 0) return std::nullopt;
        return StartPowWorkerThread(std::move(work));
    };
    for (const PowWorkerStarter* starter : {&refuse, &throws, &only_one}) {
        started = 0;
        EXPECT_TRUE(CheckProofOfWorkBatch(headers, params, *starter, 4));
        // A true verdict alone would also come from a batch that skipped the share of workers that
        // never started. The bad header at 1500 must therefore still be found.
        std::vector<CBlockHeader> copy = headers;
        copy[1500].nBits = 0x03000001;
        // Reset before each batch, because `only_one` starts a thread only while the counter is 0.
        // Otherwise the second batch would get no worker at all.
        started = 0;
        EXPECT_FALSE(CheckProofOfWorkBatch(copy, params, *starter, 4));
    }
}

TEST(WorkKind, Fp8GymBatchOnSeveralWorkersFindsTheOneFailingHeader)
{
    // The work function's per-thread tables serve several workers at once: every header is checked on some
    // worker, and the one whose digest misses the target fails the batch wherever it stands.
    const Consensus::Params p = RegtestWorkParams();
    std::vector<CBlockHeader> headers;
    for (uint32_t i = 0; i < 6; ++i) {
        CBlockHeader h = HeaderOfKind(2, i);
        MineTo(h, p, true);
        headers.push_back(h);
    }
    CBlockHeader failing = HeaderOfKind(2, 99);
    MineTo(failing, p, false);
    for (unsigned workers : {1U, 3U, 8U}) {
        EXPECT_TRUE(CheckProofOfWorkBatch(headers, p, StartPowWorkerThread, workers)) << workers;
        // Position headers.size() inserts at the end, so the failing header stands first, in the
        // middle and last among seven. With 8 workers there are more workers than headers.
        for (size_t at : {size_t{0}, size_t{3}, headers.size()}) {
            std::vector<CBlockHeader> copy = headers;
            copy.insert(copy.begin() + static_cast<std::ptrdiff_t>(at), failing);
            EXPECT_FALSE(CheckProofOfWorkBatch(copy, p, StartPowWorkerThread, workers)) << workers << " at " << at;
        }
    }
}

// Entries point at their parents, so they are kept in a deque: push_back there leaves the
// addresses of existing elements valid, whereas a growing vector would move them and break each
// pprev. Clearing `chain` invalidates every pointer into it, so tests take `&chain.back()` anew
// afterwards.
class NextWorkTest : public ::testing::Test
{
protected:
    struct FakeIndex {
        int32_t nHeight{0};
        uint32_t nTime{0};
        uint256 m_work_scale{uint256::ONE};
        const FakeIndex* pprev{nullptr};
        // Heights drop by one with each pprev down to 0, so once the range check has passed, the
        // walk reaches the wanted height before it runs out of parents. An entry's own height
        // returns the entry itself.
        const FakeIndex* GetAncestor(int32_t height) const
        {
            if (height < 0 || height > nHeight) return nullptr;
            const FakeIndex* walk = this;
            while (walk->nHeight > height) walk = walk->pprev;
            return walk;
        }
    };

    Consensus::Params params = StrictWorkParams();
    std::deque<FakeIndex> chain;

    // On an empty chain the first entry gets height 0 and a fixed time, and `spacing` counts from
    // the second on; so n entries end at height n - 1 and `chain[h]` has height h. The scale is
    // stored as given and not computed, which lets a test choose its starting difficulty.
    void Extend(int count, uint32_t spacing, const uint256& scale = uint256::ONE)
    {
        for (int i = 0; i < count; ++i) {
            FakeIndex e;
            e.nHeight = chain.empty() ? 0 : chain.back().nHeight + 1;
            e.nTime = chain.empty() ? 1'000'000 : chain.back().nTime + spacing;
            e.m_work_scale = scale;
            e.pprev = chain.empty() ? nullptr : &chain.back();
            chain.push_back(e);
        }
    }

    /** Headers of every kind in turn after an entry, with the entries that indexing them makes. */
    struct Message {
        std::vector<CBlockHeader> headers;
        std::deque<FakeIndex> entries;         // each header's own entry, which the next one follows
        std::vector<const FakeIndex*> parents; // each header's parent
    };

    /** `count` headers after `from`, a quarter spacing apart, each with the bits it must carry. */
    Message QuarterSpacedAfter(const FakeIndex* from, int count) const
    {
        Message m;
        const FakeIndex* prev = from;
        for (int i = 0; i < count; ++i) {
            CBlockHeader h = HeaderOfKind(uint8_t(i % 4));
            h.nTime = prev->nTime + 180;
            h.committed_height = prev->nHeight + 1;
            // Asked for after the time and height are set, because the required bits can depend on
            // the header's kind and time as well as on its parent.
            h.nBits = NextWorkRequiredBits(prev, h, params);
            m.headers.push_back(h);
            m.parents.push_back(prev);
            FakeIndex e;
            e.nHeight = prev->nHeight + 1;
            e.nTime = h.nTime;
            // The entry takes the scale from its parent's side of the chain, so the next header
            // sees a raised scale as soon as a boundary has been crossed.
            e.m_work_scale = NextWorkScale(prev, params);
            e.pprev = prev;
            m.entries.push_back(e);
            prev = &m.entries.back();
        }
        return m;
    }

    /** A header of `kind` following the tip, with the bits it must carry. */
    CBlockHeader Next(uint8_t kind, uint32_t spacing = 720) const
    {
        CBlockHeader h = HeaderOfKind(kind);
        h.nTime = chain.back().nTime + spacing;
        h.committed_height = chain.back().nHeight + 1;
        h.nBits = NextWorkRequiredBits(&chain.back(), h, params);
        return h;
    }
};

TEST_F(NextWorkTest, RequiredBitsFollowTheKindAndTheSelectionHeight)
{
    // The next height is 5, off a boundary, so the tip's scale of 16 carries over unchanged and
    // only the kind decides the bits.
    Extend(5, 720, Uint256FromArith(arith_uint256{16}));
    CBlockHeader h = HeaderOfKind(2);
    EXPECT_EQ(NextWorkRequiredBits(&chain.back(), h, params), CompactTargetFromScale(chain.back().m_work_scale, params, 2));
    h.is_v2 = false;
    EXPECT_EQ(NextWorkRequiredBits(&chain.back(), h, params), 0U);

    // Bit 10 set: no kind below the selection height (10), the kind's bits from it on.
    CBlockHeader reserved = HeaderOfKind(1);
    reserved.nVersion |= 0x400;
    chain.clear();
    Extend(9, 720); // tip at height 8: next is 9
    EXPECT_EQ(NextWorkRequiredBits(&chain.back(), reserved, params), 0U);
    Extend(1, 720); // next is 10
    EXPECT_EQ(NextWorkRequiredBits(&chain.back(), reserved, params), CompactTargetFromScale(uint256::ONE, params, 1));
}

TEST_F(NextWorkTest, MinimumDifficultyAndCeiling)
{
    params.fAllowMinDifficultyBlocks = true;
    // Half of the kind's scale-one target, so that the ceiling is the tighter of the two and its
    // effect shows in the last check.
    params.workKindTargetCeiling[0] = Uint256FromArith(ArithFromUint256(params.workKindScaleBase[0]) / 2);
    Extend(3, 720, Uint256FromArith(arith_uint256{4}));
    // The late rule begins strictly after two spacings: 1441 seconds counts as late, 1440 below
    // does not. The expected target is a quarter of the ceiling, not the ceiling itself.
    const CBlockHeader late = Next(0, 720 * 2 + 1);
    EXPECT_EQ(late.nBits, GetCompactTarget(ArithFromUint256(params.workKindTargetCeiling[0]) / 4));
    const CBlockHeader on_time = Next(0, 720 * 2);
    EXPECT_EQ(on_time.nBits, CompactTargetFromScale(chain.back().m_work_scale, params, 0));
    // The ceiling holds even against the kind's own target at scale 1.
    chain.clear();
    Extend(3, 720, uint256::ONE);
    EXPECT_EQ(Next(0).nBits, GetCompactTarget(ArithFromUint256(params.workKindTargetCeiling[0])));
}

TEST_F(NextWorkTest, HeadersFollowTheRuleAcrossARetarget)
{
    Extend(5, 720, Uint256FromArith(arith_uint256{1000}));
    // Eleven headers a quarter spacing apart cross the boundary after height 9, where the scale rises.
    const Message message = QuarterSpacedAfter(&chain.back(), 11);
    const std::vector<CBlockHeader>& headers = message.headers;
    EXPECT_NE(message.entries.back().m_work_scale, chain.back().m_work_scale);
    EXPECT_TRUE(HeadersFollowWorkRule(std::span<const CBlockHeader>{}, &chain.back(), params));
    EXPECT_TRUE(HeadersFollowWorkRule(headers, &chain.back(), params));
    // Index 1 is height 6, before the boundary, and index 6 is height 11, after it. Halving the
    // target makes the header harder than required, and that is refused too: the bits must match
    // exactly.
    for (size_t bad : {size_t{1}, size_t{6}}) {
        std::vector<CBlockHeader> copy = headers;
        copy[bad].nBits = GetCompactTarget(SetCompactTarget(copy[bad].nBits) / 2);
        EXPECT_FALSE(HeadersFollowWorkRule(copy, &chain.back(), params)) << bad;
    }
}

TEST_F(NextWorkTest, CarriedScalesEqualTheIndexedChainsAcrossRetargets)
{
    Extend(15, 720, Uint256FromArith(arith_uint256{1000}));
    // From the tip and from the middle of the known chain (a fork), sixteen headers of every kind a quarter
    // spacing apart cross one or two adjustment boundaries.
    for (const int32_t from : {14, 7}) {
        // From height 14 the headers take heights 15 to 30, and from height 7 they take 8 to 23.
        // In the second case the known entries above 7 belong to another branch and must not
        // influence the scales.
        const Message message = QuarterSpacedAfter(&chain[size_t(from)], 16);
        const std::vector<CBlockHeader>& headers = message.headers;
        const std::vector<const FakeIndex*>& parents = message.parents;
        std::vector<uint256> scales;
        ASSERT_TRUE(HeadersFollowWorkRule(headers, &chain[size_t(from)], params, &scales)) << from;
        // Must stop the test on a mismatch, since the loop below indexes `scales` by header.
        ASSERT_EQ(scales.size(), headers.size());
        std::set<uint256> distinct;
        for (size_t i = 0; i < headers.size(); ++i) {
            EXPECT_EQ(scales[i], NextWorkScale(parents[i], params)) << from << " " << i;
            EXPECT_EQ(NextWorkRequiredBitsAtScale(parents[i], headers[i], params, scales[i]),
                      NextWorkRequiredBits(parents[i], headers[i], params))
                << from << " " << i;
            distinct.insert(scales[i]);
        }
        EXPECT_GT(distinct.size(), 1U) << "no retarget crossed from " << from;

        // A message that breaks the rule hands over no scales.
        std::vector<CBlockHeader> bad = headers;
        // Nine good headers come before this one and `scales` still holds the sixteen values of
        // the call above. Both the partial and the old results must be gone after the refusal.
        bad[9].nBits = GetCompactTarget(SetCompactTarget(bad[9].nBits) / 2);
        EXPECT_FALSE(HeadersFollowWorkRule(bad, &chain[size_t(from)], params, &scales));
        EXPECT_TRUE(scales.empty());
    }
}

TEST_F(NextWorkTest, MessageRuleGivesThePlainPerHeaderVerdictAndScalesOnRandomChains)
{
    // The plain rule: each header judged against its parent's entry by NextWorkRequiredBits, then indexed with the
    // scale an entry takes (on minimum-difficulty networks the scale of its own bits when they give one).
    const auto index = [&](std::deque<FakeIndex>& entries, const FakeIndex* prev, const CBlockHeader& h) {
        FakeIndex e;
        e.nHeight = prev->nHeight + 1;
        e.nTime = h.nTime;
        e.m_work_scale = NextWorkScale(prev, params);
        if (params.fAllowMinDifficultyBlocks) {
            if (const auto id = WorkKindOfHeader(h, params.nVersionReservedUnlockHeight)) {
                if (const auto own = WorkScaleFromBitsChecked(h.nBits, *id, params)) e.m_work_scale = *own;
            }
        }
        e.pprev = prev;
        entries.push_back(e);
        return &entries.back();
    };
    struct Plain {
        bool follows{true};
        std::vector<uint256> scales;
    };
    const auto plain = [&](const FakeIndex* from, const std::vector<CBlockHeader>& headers) {
        Plain out;
        std::deque<FakeIndex> entries;
        const FakeIndex* prev = from;
        for (const CBlockHeader& h : headers) {
            // Stops at the first wrong header with an empty list, matching the rule that a broken
            // message hands over no scales.
            if (h.nBits != NextWorkRequiredBits(prev, h, params)) return Plain{false, {}};
            // Records the scale the chain prescribes. On a minimum-difficulty network the entry
            // made next may carry a different one, taken from the header's own bits.
            out.scales.push_back(NextWorkScale(prev, params));
            prev = index(entries, prev, h);
        }
        return out;
    };
    // Kinds that turn one scale into different bits (and have different ceilings), as on the real networks.
    for (size_t k = 0; k < Consensus::WORK_KIND_COUNT; ++k) {
        // Kind 0 keeps its scale base, and kinds 1 to 3 get 1/8, 1/64 and 1/512 of theirs. The
        // ceiling line must come second, because it reads the base just shifted: kind 3 ends with
        // a ceiling of 1/8 of its new base.
        params.workKindScaleBase[k] = Uint256FromArith(ArithFromUint256(params.workKindScaleBase[k]) >> (3 * k));
        params.workKindTargetCeiling[k] = Uint256FromArith(ArithFromUint256(params.workKindScaleBase[k]) >> k);
    }
    std::mt19937 rng{20261217};
    int followed = 0, broken = 0;
    struct Network {
        const char* name;
        bool min_difficulty;
        int32_t unlock;
    };
    // With unlock height 25 a message may run across the opening of kind selection, as the known
    // chain has at most 23 entries and up to 45 headers follow.
    for (const Network& net : {Network{"strict", false, 10}, Network{"min-difficulty", true, 10},
                               Network{"min-difficulty, kinds open", true, 0}, Network{"strict, late unlock", false, 25}}) {
        params.fAllowMinDifficultyBlocks = net.min_difficulty;
        params.nVersionReservedUnlockHeight = net.unlock;
        for (int round = 0; round < 40; ++round) {
            chain.clear();
            Extend(1 + int(rng() % 23), 600 + rng() % 300, Uint256FromArith(arith_uint256{1000 + rng() % 5000}));
            // Any entry may be the parent, so most messages fork off below the tip.
            const FakeIndex* from = &chain[rng() % chain.size()];
            // Headers of changing kinds, spaced from far too fast to late enough for the minimum-difficulty rule,
            // each with the bits the plain rule asks of it; now and then a reserved bit or wrong bits.
            std::vector<CBlockHeader> headers;
            std::deque<FakeIndex> entries;
            const FakeIndex* prev = from;
            const int count = 1 + int(rng() % 45);
            for (int i = 0; i < count; ++i) {
                // About a third of the headers get a random kind. The others follow runs of seven,
                // kind 0 for i = 0 to 6, kind 1 for 7 to 13 and so on, which gives both quick
                // changes and longer stretches of one kind.
                CBlockHeader h = HeaderOfKind(uint8_t(rng() % 3 == 0 ? rng() % 4 : i / 7 % 4), rng());
                // 1440 and 1441 lie on either side of the late rule's limit of two spacings.
                const uint32_t spacings[] = {1, 90, 720, 1440, 1441, 5000};
                h.nTime = prev->nTime + spacings[rng() % std::size(spacings)];
                h.committed_height = prev->nHeight + 1;
                if (rng() % 40 == 0) h.nVersion |= 0x400;
                h.nBits = NextWorkRequiredBits(prev, h, params);
                // Flips one of bits 0 to 22, so the mantissa changes but never the sign bit or the
                // size byte. A flip always alters the value, so such a message is certain to break
                // the rule.
                if (rng() % 60 == 0) h.nBits ^= 1U << (rng() % 23);
                headers.push_back(h);
                prev = index(entries, prev, h);
            }
            const Plain expected = plain(from, headers);
            // Starts with a leftover value, so that a call which appended to the list or left it
            // alone on failure would be noticed.
            std::vector<uint256> scales{uint256::ONE};
            EXPECT_EQ(HeadersFollowWorkRule(headers, from, params, &scales), expected.follows)
                << net.name << " round " << round;
            EXPECT_EQ(scales, expected.scales) << net.name << " round " << round;
            EXPECT_EQ(HeadersFollowWorkRule(headers, from, params), expected.follows) << net.name << " round " << round;
            ++(expected.follows ? followed : broken);
        }
    }
    // Both verdicts were compared.
    EXPECT_GT(followed, 20);
    EXPECT_GT(broken, 5);
}

TEST_F(NextWorkTest, PermittedTransitions)
{
    // A power-of-two scale-one target makes power-of-two scales exact in compact bits.
    for (size_t k = 0; k < Consensus::WORK_KIND_COUNT; ++k) params.workKindScaleBase[k] = Uint256FromArith(arith_uint256{1} << 200);
    const auto bits_of = [&](const arith_uint256& scale) {
        return GetCompactTarget(ArithFromUint256(params.workKindScaleBase[0]) / scale);
    };
    const uint32_t v0 = HeaderOfKind(0).VersionWord();
    const uint32_t v3 = HeaderOfKind(3).VersionWord();
    const arith_uint256 s{1024};
    const uint32_t b = bits_of(s);

    // Off a boundary (interval 10): equal scales only, whatever the kinds.
    EXPECT_TRUE(IsPermittedWorkTransition(params, 15, b, v0, b, v3));
    EXPECT_FALSE(IsPermittedWorkTransition(params, 15, b, v0, bits_of(s * 2), v0));
    // At a boundary: a factor of exactly 4 either way, not one unit more.
    EXPECT_TRUE(IsPermittedWorkTransition(params, 20, b, v0, bits_of(s * 4), v3));
    // Scale 4097 can still be told from 4096 in compact form: the target 2^200 / 4097 has mantissa
    // 0x0fff00 where 2^188 has 0x100000, both with size 24.
    EXPECT_FALSE(IsPermittedWorkTransition(params, 20, b, v0, bits_of(s * 4 + 1), v0));
    EXPECT_TRUE(IsPermittedWorkTransition(params, 20, b, v0, bits_of(s / 4), v0));
    // The same excess in the other direction: falling from 4097 to 1024 is more than a factor of
    // 4.
    EXPECT_FALSE(IsPermittedWorkTransition(params, 20, bits_of(s * 4 + 1), v0, b, v0));
    EXPECT_TRUE(IsPermittedWorkTransition(params, 20, b, v0, b, v0));
    // Both must name a kind and give a scale.
    EXPECT_FALSE(IsPermittedWorkTransition(params, 20, b, v0 & ~BLOCK_VERSION_V2_BIT, b, v0));
    EXPECT_FALSE(IsPermittedWorkTransition(params, 20, b, v0, 0x04800001, v0));

    const Consensus::Params regtest = RegtestWorkParams();
    // On regtest the transition is permitted although version 0 has no version-2 bit and the two
    // bits values differ; the strict network refuses either of these off a boundary.
    EXPECT_TRUE(IsPermittedWorkTransition(regtest, 20, 1, 0, 2, 0));
}
