#ifndef ORRINDEL_BENCH_BENCH_FULL_BLOCK_H
#define ORRINDEL_BENCH_BENCH_FULL_BLOCK_H

// A block as the views of high verbosity see it at the weight cap: typical key-hash witness spends, built without
// keys (the signatures are placeholders of the right size) so that no signing context is needed.

#include <consensus/amount.h>
#include <consensus/flex_weight.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>

#include <cstdint>
#include <vector>

namespace bench_blocks {

/** A typical key-hash witness spend: two inputs with a signature and a key each, two outputs. */
inline CMutableTransaction TypicalSpend(uint32_t seed)
{
    CMutableTransaction tx;
    for (uint32_t i = 0; i < 2; ++i) {
        uint256 prev;
        for (size_t b = 0; b < 32; ++b) prev.data()[b] = static_cast<uint8_t>(seed * 7 + i * 13 + b);
        tx.vin.emplace_back(Txid::FromUint256(prev), i, CScript(), 0xfffffffd);
        std::vector<uint8_t> sig(72, static_cast<uint8_t>(seed));
        sig[0] = 0x30;
        std::vector<uint8_t> key(33, static_cast<uint8_t>(seed + 1));
        key[0] = 0x02;
        tx.vin.back().scriptWitness.stack = {sig, key};
    }
    for (uint32_t i = 0; i < 2; ++i) {
        std::vector<uint8_t> script{0x00, 0x14};
        script.resize(22, static_cast<uint8_t>(seed + i));
        tx.vout.emplace_back((seed % 1000 + 1) * COIN / 100, CScript(script));
    }
    tx.nLockTime = seed;
    return tx;
}

/** Typical spends up to the 2,400,000 weight cap (header and transaction count included). */
inline CBlock FullWeightBlock()
{
    CBlock block;
    block.nBits = 0x207fffff;
    block.nTime = 1700000000;
    int64_t weight = int64_t(BLOCK_HEADER_LEGACY_SERIALIZED_SIZE) * 4 + 3 * 4; // header and a 3-byte count
    for (uint32_t seed = 0;; ++seed) {
        const CTransactionRef tx = MakeTransactionRef(TypicalSpend(seed));
        const int64_t tx_weight = GetTransactionWeight(*tx);
        if (weight + tx_weight > int64_t(kFlexCapFloor)) break;
        weight += tx_weight;
        block.vtx.push_back(tx);
    }
    return block;
}

} // namespace bench_blocks

#endif // ORRINDEL_BENCH_BENCH_FULL_BLOCK_H
