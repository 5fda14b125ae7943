// The low-work headers pre-synchronisation of one peer, fed batches the input builds: slices of a header chain it
// made (so that the sync can reach its redownload phase and finish), with links, bits, heights, times and kinds
// it may break, or raw headers read from the input. Released headers always extend one another from the chain
// start, and the memory the state holds stays within its limits.

#include <fuzz.h>
#include <fuzz_input.h>

#include <arith_uint256.h>
#include <chain.h>
#include <chainparams.h>
#include <consensus/work/kind.h>
#include <headerssync.h>
#include <primitives/block.h>
#include <streams.h>

#include <cassert>
#include <memory>
#include <vector>

namespace {

struct PresyncFuzzStart {
    uint256 hash;
    std::unique_ptr<CBlockIndex> index;
};

PresyncFuzzStart& PresyncStart()
{
    static PresyncFuzzStart start;
    return start;
}

void HeadersPresyncSetUp()
{
    auto& start = PresyncStart();
    const CBlock& genesis = CurrentChainParams().GenesisBlock();
    start.hash = GetBlockIdentity(genesis);
    start.index = std::make_unique<CBlockIndex>(genesis);
    start.index->phashBlock = &start.hash;
    start.index->nHeight = 0;
    start.index->nChainWork = HeaderWorkFromBits(genesis, CurrentChainParams().GetConsensus());
}

} // namespace

FUZZ_TARGET_SETUP(headers_presync, HeadersPresyncSetUp)
{
    const auto& consensus = CurrentChainParams().GetConsensus();
    const CBlockIndex& start = *PresyncStart().index;
    fuzz::FuzzInput input{buffer};

    // The chain the peer serves, built header by header with the input's distortions.
    const CBlock& genesis = CurrentChainParams().GenesisBlock();
    std::vector<CBlockHeader> chain;
    const size_t length = input.IntegralInRange<size_t>(1, 60);
    uint256 prev = start.GetBlockHash();
    for (size_t i = 0; i < length; ++i) {
        const int32_t height = int32_t(i) + 1;
        CBlockHeader h;
        h.nVersion = 0x20000000;
        const uint8_t flaws = input.Integral<uint8_t>();
        SetHeaderWorkKind(h, (flaws & 0x01) ? input.IntegralInRange<uint8_t>(0, 3) : uint8_t(height % 4));
        h.nBits = (flaws & 0x02) ? input.Integral<uint32_t>() : genesis.nBits;
        h.nTime = (flaws & 0x04) ? input.Integral<uint32_t>() : genesis.nTime + 600 * uint32_t(height);
        h.committed_height = (flaws & 0x08) ? input.Integral<int32_t>() : height;
        h.txcount = 1;
        h.nNonce = uint32_t(i);
        h.hashPrevBlock = (flaws & 0x10) ? uint256{} : prev;
        if (flaws & 0x20) h.is_v2 = false;
        prev = GetBlockIdentity(h);
        chain.push_back(h);
    }
    arith_uint256 minimum_work = start.nChainWork;
    const uint32_t needed = input.IntegralInRange<uint32_t>(0, 80);
    for (uint32_t i = 0; i < needed; ++i) minimum_work += HeaderWorkFromBits(genesis, consensus);

    HeadersSyncState sync{1, consensus, &start, minimum_work};
    uint256 released_tip = start.GetBlockHash();
    int64_t released_height = 0;
    while (!input.Empty() && sync.GetState() != HeadersSyncState::State::Done) {
        std::vector<CBlockHeader> batch;
        if (input.Integral<uint8_t>() < 200) {
            const size_t from = input.Index(chain.size());
            const size_t n = input.IntegralInRange<size_t>(1, chain.size() - from);
            batch.assign(chain.begin() + from, chain.begin() + from + n);
        } else {
            DataStream raw{input.Bytes(2000)};
            CBlockHeader h;
            while (batch.size() < 20 && fuzz::TryDeserialize(raw, h)) batch.push_back(h);
        }
        // An empty "headers" message never reaches the state (the peer manager answers it itself); the state
        // returns "not succeeded" for one without ending, unlike every other failure.
        if (batch.empty()) continue;
        const auto result = sync.ProcessNextHeaders(batch, /*full_headers_message=*/input.Bool());
        for (const CBlockHeader& h : result.ready_headers) {
            assert(h.hashPrevBlock == released_tip);
            released_tip = GetBlockIdentity(h);
            ++released_height;
        }
        (void)sync.NextRequestLocator();
        assert(sync.CommitmentCount() <= sync.CommitmentLimit());
        if (!result.succeeded) assert(sync.GetState() == HeadersSyncState::State::Done);
    }
    (void)released_height;
    (void)sync.MemoryUsage();
}
