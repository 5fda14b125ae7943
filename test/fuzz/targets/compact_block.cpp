// Compact-block reconstruction as the peer manager runs it: a compact block (fuzzed, or made honestly from a block
// of mempool, extra-pool and unknown transactions and then mutated by the input) matched against a mempool and the
// extra pool, then filled with the transactions the peer sends. An honest compact block filled with exactly the
// missing transactions rebuilds the block; nothing a peer sends crashes or rebuilds a different block unnoticed.

#include <fuzz.h>
#include <fuzz_input.h>

#include <blockencodings.h>
#include <chainparams.h>
#include <consensus/merkle.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <streams.h>
#include <txmempool.h>
#include <util/translation.h>

#include <cassert>
#include <memory>
#include <vector>

namespace {

constexpr size_t COMPACT_FUZZ_POOL_TXS{12};

struct CompactBlockFuzzState {
    std::unique_ptr<CTxMemPool> pool;
    std::vector<CTransactionRef> pool_txs;
};

CompactBlockFuzzState& CompactState()
{
    static CompactBlockFuzzState state;
    return state;
}

/** A small transaction spending a made-up outpoint: distinct per n. */
CTransactionRef CompactFuzzTx(uint32_t n, bool witness)
{
    CMutableTransaction tx;
    tx.vin.resize(1);
    uint256 prev;
    for (int i = 0; i < 4; ++i) prev.data()[i] = uint8_t(n >> (8 * i));
    prev.data()[31] = 0xcb;
    tx.vin[0].prevout = COutPoint{Txid::FromUint256(prev), n};
    if (witness) tx.vin[0].scriptWitness.stack.push_back({uint8_t(n), uint8_t(n >> 8)});
    tx.vout.emplace_back(CAmount{1000 + n}, CScript{}.AppendOpcode(OP_TRUE));
    return MakeTransactionRef(std::move(tx));
}

void CompactBlockSetUp()
{
    auto& state = CompactState();
    bilingual_str error;
    state.pool = std::make_unique<CTxMemPool>(CTxMemPool::Options{}, error);
    std::lock_guard lock{state.pool->cs_mempool};
    for (uint32_t i = 0; i < COMPACT_FUZZ_POOL_TXS; ++i) {
        const CTransactionRef tx = CompactFuzzTx(i, i % 2 == 1);
        auto changes{state.pool->BeginChanges()};
        changes->AddEntry(tx, /*fee=*/1000, /*time=*/0, /*entry_height=*/1, state.pool->GetSequence(), PriorityInputs{},
                          false, 0, 0, TxLockPoints{});
        changes->Commit();
        state.pool_txs.push_back(tx);
    }
}

} // namespace

FUZZ_TARGET_SETUP(compact_block, CompactBlockSetUp)
{
    auto& state = CompactState();
    fuzz::FuzzInput input{buffer};
    const bool honest = input.Bool();
    const bool check_witness_root = input.Bool();

    ExtraTransactions extra;
    const size_t n_extra = input.IntegralInRange<size_t>(0, 4);
    for (size_t i = 0; i < n_extra; ++i) extra.push_back(CompactFuzzTx(1000 + input.Integral<uint8_t>(), input.Bool()));

    CBlock block;
    CBlockHeaderAndShortTxIDs cmpct;
    if (honest) {
        block.nVersion = input.Integral<int32_t>();
        block.nTime = input.Integral<uint32_t>();
        block.nBits = CurrentChainParams().GenesisBlock().nBits;
        block.vtx.push_back(CompactFuzzTx(5000 + input.Integral<uint16_t>(), false));
        const size_t n_txs = input.IntegralInRange<size_t>(0, 20);
        for (size_t i = 0; i < n_txs; ++i) {
            const uint8_t pick = input.Integral<uint8_t>();
            if (pick < 128) {
                block.vtx.push_back(state.pool_txs[pick % state.pool_txs.size()]);
            } else if (pick < 192 && !extra.empty()) {
                block.vtx.push_back(extra[pick % extra.size()]);
            } else {
                block.vtx.push_back(CompactFuzzTx(2000 + pick + 256 * uint32_t(i), pick % 2 == 1));
            }
        }
        block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
        cmpct = CBlockHeaderAndShortTxIDs{block, input.Integral<uint64_t>()};
    } else {
        DataStream stream{input.Bytes(4000)};
        if (!fuzz::TryDeserialize(stream, cmpct)) return;
    }

    PartiallyDownloadedBlock partial{state.pool.get()};
    const ReadStatus init = partial.InitData(cmpct, extra);
    if (init != ReadStatus::Ok) {
        // The honest form fails only on a short-id collision, which these few transactions make unlikely but not
        // impossible; it is never invalid.
        assert(!honest || init == ReadStatus::Failed);
        return;
    }
    const size_t count = cmpct.TxCount();
    std::vector<CTransactionRef> missing;
    bool all_real{honest};
    for (size_t i = 0; i < count; ++i) {
        if (partial.HasTx(i)) continue;
        if (honest && !input.Bool()) {
            missing.push_back(block.vtx[i]);
        } else {
            all_real = false;
            missing.push_back(CompactFuzzTx(3000 + input.Integral<uint16_t>(), input.Bool()));
        }
    }
    CBlock rebuilt;
    const ReadStatus fill = partial.FillBlock(rebuilt, missing, check_witness_root);
    if (fill == ReadStatus::Ok) {
        assert(rebuilt.vtx.size() == count);
        assert(ComputeBlockMerkleRoot(rebuilt) == rebuilt.hashMerkleRoot);
        if (honest) assert(GetBlockIdentity(rebuilt) == GetBlockIdentity(block));
    }
    // The block rebuilt from its own transactions, with no witness commitment asked for, is the block.
    if (all_real && !check_witness_root) assert(fill == ReadStatus::Ok);
}
