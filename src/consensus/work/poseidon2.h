#ifndef ORRINDEL_CONSENSUS_WORK_POSEIDON2_H
#define ORRINDEL_CONSENSUS_WORK_POSEIDON2_H

#include <primitives/block.h>
#include <uint256.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

/**
 * The Poseidon2 permutation over the Goldilocks field p = 2^64 - 2^32 + 1 with a 12-element state (8 full
 * and 22 partial rounds, S-box x^7), and the sponge hash built on it. Everything is consensus and exact.
 * Pure functions; safe on any number of threads.
 */

/** The field prime 2^64 - 2^32 + 1. */
inline constexpr uint64_t GOLDILOCKS_PRIME = 0xFFFFFFFF00000001ULL;

/** 12 field elements; in the sponge elements 0..7 are the rate and 8..11 the capacity. */
using Poseidon2State = std::array<uint64_t, 12>;

/** (a * b) mod p, canonical, for any 64-bit words a and b. */
uint64_t GoldilocksMul(uint64_t a, uint64_t b);
/** (a + b) mod p, canonical, for canonical a and b. */
uint64_t GoldilocksAdd(uint64_t a, uint64_t b);

/** The permutation in place. Input words at or above p count as their residue; the output is canonical. */
void Poseidon2Permute(Poseidon2State& state);
/** The same over 12 raw words. */
void Poseidon2PermuteWords(std::span<uint64_t, 12> words);

/** Writes state elements 0..3, canonical, as four little-endian 64-bit words (the squeeze output). */
void GoldilocksCanonical4(const Poseidon2State& state, std::span<uint8_t, 32> out);

/** The sponge hash of a byte string: 4-byte little-endian words, the padding word (the 0..3 remaining bytes,
 *  0x01, zeros), the word 1, zero words up to a multiple of 8; absorbed 8 at a time; squeezed once (32 bytes)
 *  or twice (64 bytes). */
std::array<uint8_t, 32> Poseidon2Hash32(std::span<const uint8_t> message);
std::array<uint8_t, 64> Poseidon2Hash64(std::span<const uint8_t> message);

/**
 * The work digest of the poseidon2 kind splits a version-2 header (taken in wire form, exactly
 * BLOCK_HEADER_V2_SERIALIZED_SIZE bytes; anything else is a programming error, assertion) into the fields a
 * miner keeps fixed, compressed once by a BLAKE2b pre-hash, and the mining fields, hashed with the pre-hash
 * by the sponge.
 */

/** BLAKE2b-256 over the tag "gvxr-poseidon2-pre-v" and the header with nNonce, nonce2, nonce3, extranonce,
 *  time_offset and mm_rhs zeroed; its time field then carries nTime itself (the wire time plus time_offset
 *  when header_flags bit 2 is set). */
uint256 Poseidon2HeaderPrehash(std::span<const uint8_t> header_v2);

/** The 64-byte mining-field record: nNonce, nonce2, nonce3 (4 bytes each), extranonce (16), time_offset (4),
 *  mm_rhs (32), integers little-endian. */
std::array<uint8_t, 64> Poseidon2MiningFields(std::span<const uint8_t> header_v2);

/** Poseidon2Hash64 of the pre-hash followed by the mining-field record. The work kind's 32-byte digest is
 *  bytes 31, 30, ..., 0 of this result, in that order. */
std::array<uint8_t, 64> Poseidon2Digest(std::span<const uint8_t> header_v2);

#endif // ORRINDEL_CONSENSUS_WORK_POSEIDON2_H
