#ifndef ORRINDEL_CONSENSUS_MLDSA_SEED_H
#define ORRINDEL_CONSENSUS_MLDSA_SEED_H

#include <cstdint>
#include <span>

/** Derives the 32-byte key-generation seed of one ML-DSA key from a wallet seed:
 *  BLAKE2b-256 of "Orrindel/ml-dsa-seed/v1" || wallet seed || kind byte || index (4 bytes,
 *  little-endian). The kind byte is 1 for ML-DSA-44 and 2 for ML-DSA-87; callers pass an index
 *  below 2^31, to which they may add the top bit themselves. False, out untouched, for an empty
 *  wallet seed or a failing hash. The working copy of the wallet seed is wiped. */
bool DeriveMlDsaSeed(std::span<const uint8_t> wallet_seed, uint8_t kind, uint32_t index, std::span<uint8_t, 32> out);

#endif // ORRINDEL_CONSENSUS_MLDSA_SEED_H
