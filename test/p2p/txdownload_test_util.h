// Synthetic transactions for the orphanage, request tracker and download manager tests: nothing here is valid on a
// chain, only the ids, the spent outpoints and the weight matter.

#ifndef ORRINDEL_TEST_P2P_TXDOWNLOAD_TEST_UTIL_H
#define ORRINDEL_TEST_P2P_TXDOWNLOAD_TEST_UTIL_H

#include <primitives/transaction.h>
#include <random.h>
#include <script/script.h>
#include <uint256.h>

#include <cstdint>
#include <vector>

namespace txdownload_test {

inline uint256 RandomHash(FastRandomContext& rng)
{
    uint256 hash;
    rng.FillBytes(std::span<uint8_t>{hash.data(), hash.size()});
    return hash;
}

/** A seed for a deterministic generator, from a small number. */
inline uint256 SeedOf(uint64_t n)
{
    uint256 seed;
    for (int i = 0; i < 8; ++i) seed.data()[i] = static_cast<uint8_t>(n >> (8 * i));
    return seed;
}

/** A transaction spending the outpoints, with n_outputs outputs; witness_bytes > 0 gives each input a witness item
 *  of that length (the first byte of which is witness_tag, to tell witnesses of one txid apart). */
inline CTransactionRef SpendingTx(const std::vector<COutPoint>& prevouts, uint32_t n_outputs = 1,
                                  size_t witness_bytes = 0, uint8_t witness_tag = 0, size_t script_bytes = 1)
{
    CMutableTransaction mtx;
    for (const COutPoint& prevout : prevouts) {
        CTxIn txin{prevout};
        if (witness_bytes > 0) {
            std::vector<unsigned char> item(witness_bytes, 0x51);
            item[0] = witness_tag;
            txin.scriptWitness.stack.push_back(item);
        }
        mtx.vin.push_back(txin);
    }
    for (uint32_t i = 0; i < n_outputs; ++i) {
        mtx.vout.emplace_back(1000 + i, CScript(std::vector<unsigned char>(script_bytes, 0x6a)));
    }
    return MakeTransactionRef(std::move(mtx));
}

/** A transaction with one input of a random outpoint. */
inline CTransactionRef RandomOrphan(FastRandomContext& rng, uint32_t n_outputs = 1, size_t witness_bytes = 0)
{
    return SpendingTx({COutPoint{Txid::FromUint256(RandomHash(rng)), 0}}, n_outputs, witness_bytes);
}

/** A transaction with one random input and exactly the given weight: its output script and witness item fill it. */
inline CTransactionRef TxOfWeight(FastRandomContext& rng, int64_t target)
{
    const COutPoint prevout{Txid::FromUint256(RandomHash(rng)), 0};
    // The witness takes up weight one unit at a time, the output script four at a time.
    for (size_t witness = 0; witness < 64; ++witness) {
        size_t script{1};
        for (int round = 0; round < 8; ++round) {
            const CTransactionRef tx{SpendingTx({prevout}, 1, witness, 0, script)};
            const int64_t weight{GetTransactionWeight(*tx)};
            if (weight == target) return tx;
            const int64_t step{(target - weight) / 4};
            if (step == 0) break;
            script = static_cast<size_t>(static_cast<int64_t>(script) + step);
        }
    }
    return nullptr;
}

} // namespace txdownload_test

#endif // ORRINDEL_TEST_P2P_TXDOWNLOAD_TEST_UTIL_H
