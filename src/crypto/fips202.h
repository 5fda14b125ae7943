#ifndef ORRINDEL_CRYPTO_FIPS202_H
#define ORRINDEL_CRYPTO_FIPS202_H

#include <cstddef>
#include <cstdint>

/** FIPS 202 SHAKE and SHA-3 with explicit contexts, the hashing layer of the ML-DSA core.
 *
 *  Contexts hold their Keccak state inline, so no operation allocates and none can fail. The
 *  init / absorb / clone operations start a context's life and the matching release ends it
 *  (the SHA-3 incremental finalisers release their context themselves). Release wipes the
 *  state, since the ML-DSA core absorbs secret seeds through these contexts. A context is used
 *  by one thread at a time. Using a released context, squeezing before finalising or absorbing
 *  after finalising is outside the contract. */

constexpr size_t SHAKE128_RATE = 168;
constexpr size_t SHAKE256_RATE = 136;
constexpr size_t SHA3_256_RATE = 136;
constexpr size_t SHA3_384_RATE = 104;
constexpr size_t SHA3_512_RATE = 72;

/** Incremental context: 25 Keccak lanes and a byte counter. While absorbing the counter is the
 *  number of bytes already absorbed into the current block; after finalisation it is the number
 *  of output bytes of the current block not yet handed out. */
struct Keccak26 {
    uint64_t s[25];
    uint64_t count;
};
/** Block-form context: 25 Keccak lanes, absorbed and padded in one call. */
struct Keccak25 {
    uint64_t s[25];
};

struct Shake128IncCtx { Keccak26 m_ctx; };
struct Shake256IncCtx { Keccak26 m_ctx; };
struct Sha3_256IncCtx { Keccak26 m_ctx; };
struct Sha3_384IncCtx { Keccak26 m_ctx; };
struct Sha3_512IncCtx { Keccak26 m_ctx; };
struct Shake128Ctx { Keccak25 m_ctx; };
struct Shake256Ctx { Keccak25 m_ctx; };

void Shake128IncInit(Shake128IncCtx* ctx);
void Shake128IncAbsorb(Shake128IncCtx* ctx, const uint8_t* input, size_t inlen);
void Shake128IncFinalize(Shake128IncCtx* ctx);
/** Writes the next outlen bytes of the output stream; successive calls continue the stream. */
void Shake128IncSqueeze(uint8_t* output, size_t outlen, Shake128IncCtx* ctx);
void Shake128IncClone(Shake128IncCtx* dest, const Shake128IncCtx* src);
void Shake128IncRelease(Shake128IncCtx* ctx);

void Shake256IncInit(Shake256IncCtx* ctx);
void Shake256IncAbsorb(Shake256IncCtx* ctx, const uint8_t* input, size_t inlen);
void Shake256IncFinalize(Shake256IncCtx* ctx);
void Shake256IncSqueeze(uint8_t* output, size_t outlen, Shake256IncCtx* ctx);
void Shake256IncClone(Shake256IncCtx* dest, const Shake256IncCtx* src);
void Shake256IncRelease(Shake256IncCtx* ctx);

/** Block form: absorbs the whole input and pads it (one call only). */
void Shake128Absorb(Shake128Ctx* ctx, const uint8_t* input, size_t inlen);
/** For each of nblocks blocks: permute, then write one whole 168-byte block. */
void Shake128SqueezeBlocks(uint8_t* output, size_t nblocks, Shake128Ctx* ctx);
void Shake128Clone(Shake128Ctx* dest, const Shake128Ctx* src);
void Shake128Release(Shake128Ctx* ctx);

void Shake256Absorb(Shake256Ctx* ctx, const uint8_t* input, size_t inlen);
/** For each of nblocks blocks: permute, then write one whole 136-byte block. */
void Shake256SqueezeBlocks(uint8_t* output, size_t nblocks, Shake256Ctx* ctx);
void Shake256Clone(Shake256Ctx* dest, const Shake256Ctx* src);
void Shake256Release(Shake256Ctx* ctx);

/** Four SHAKE streams in lockstep, in block form: four inputs of one length are absorbed and
 *  padded in one call, then whole blocks are squeezed from all four at once (through
 *  KeccakF1600x4). Stream j gives exactly the bytes the single block form gives for input j. For
 *  schemes that expand several independent seeds, such as the matrix and vectors of ML-DSA. */
struct Shake128x4Ctx { uint64_t s[25][4]; };
struct Shake256x4Ctx { uint64_t s[25][4]; };

void Shake128x4Absorb(Shake128x4Ctx* ctx, const uint8_t* const in[4], size_t inlen);
/** For each of nblocks blocks: permute all four states, then write one 168-byte block to each out[j]. */
void Shake128x4SqueezeBlocks(uint8_t* const out[4], size_t nblocks, Shake128x4Ctx* ctx);
void Shake128x4Release(Shake128x4Ctx* ctx);

void Shake256x4Absorb(Shake256x4Ctx* ctx, const uint8_t* const in[4], size_t inlen);
/** For each of nblocks blocks: permute all four states, then write one 136-byte block to each out[j]. */
void Shake256x4SqueezeBlocks(uint8_t* const out[4], size_t nblocks, Shake256x4Ctx* ctx);
void Shake256x4Release(Shake256x4Ctx* ctx);

/** SHAKE256 of an input in up to four pieces whose permutations ride along with four-way work: each
 *  permutation of the four-way squeeze below runs one of this sponge's beside it, on the integer
 *  units while the vector units run the four (KeccakF1600x4PlusOne), for little more than the time
 *  of the four alone. For work that needs a single hash and a four-way expansion that do not depend
 *  on each other, such as a public key's hash beside its matrix. The pieces must stay alive and
 *  unchanged until the rider is done; any of them may be empty. An input still being produced is
 *  given open and grown as it is written; a permutation is due only once a whole block or the
 *  padded end is laid in (Shake256RiderDue). Once done, m_ctx is a block-form
 *  context whose state holds the first output block: Shake256RiderFinish reads it, and
 *  Shake256SqueezeBlocks on m_ctx continues the stream. */
struct Shake256Rider {
    Shake256Ctx m_ctx;
    const uint8_t* m_piece[4];
    size_t m_piece_len[4];
    int m_pieces;      // pieces given
    int m_next;        // the piece being laid into the state
    size_t m_offset;   // bytes of that piece already laid
    size_t m_count;    // bytes laid into the current block
    bool m_open;       // more input follows the last piece
    bool m_padded;     // the current block is the last, padded one
    bool m_done;       // the last block has been permuted: the state holds the first output block
};

/** Starts the rider on the concatenation of the pieces (at most four, at least one when open);
 *  with open set, the input goes on past them (Shake256RiderGrow). */
void Shake256RiderInit(Shake256Rider* rider, const uint8_t* const pieces[], const size_t lengths[], int count, bool open = false);
/** Adds the more bytes that follow the last piece in memory to the open input; with last set, the
 *  input ends there. */
void Shake256RiderGrow(Shake256Rider* rider, size_t more, bool last);
/** Whether the rider has a permutation to run now. */
bool Shake256RiderDue(const Shake256Rider* rider);
/** Runs the rider's remaining permutations alone (if any), then writes the first outlen bytes of its
 *  output (at most SHAKE256_RATE). The input must not be open. The context stays usable for
 *  Shake256SqueezeBlocks. */
void Shake256RiderFinish(uint8_t* output, size_t outlen, Shake256Rider* rider);
/** Shake128x4SqueezeBlocks, with each permutation also running the next one of rider while one is
 *  due; rider may be null. */
void Shake128x4SqueezeBlocksBeside(uint8_t* const out[4], size_t nblocks, Shake128x4Ctx* ctx, Shake256Rider* rider);

/** One-shot SHAKE: outlen bytes of output for the input. */
void Shake128(uint8_t* output, size_t outlen, const uint8_t* input, size_t inlen);
void Shake256(uint8_t* output, size_t outlen, const uint8_t* input, size_t inlen);

void Sha3_256IncInit(Sha3_256IncCtx* ctx);
void Sha3_256IncAbsorb(Sha3_256IncCtx* ctx, const uint8_t* input, size_t inlen);
/** Writes the 32-byte digest and releases the context. */
void Sha3_256IncFinalize(uint8_t* output, Sha3_256IncCtx* ctx);
void Sha3_256IncClone(Sha3_256IncCtx* dest, const Sha3_256IncCtx* src);
/** Only for a context abandoned before finalisation. */
void Sha3_256IncRelease(Sha3_256IncCtx* ctx);
void Sha3_256Hash(uint8_t* output, const uint8_t* input, size_t inlen);

void Sha3_384IncInit(Sha3_384IncCtx* ctx);
void Sha3_384IncAbsorb(Sha3_384IncCtx* ctx, const uint8_t* input, size_t inlen);
/** Writes the 48-byte digest and releases the context. */
void Sha3_384IncFinalize(uint8_t* output, Sha3_384IncCtx* ctx);
void Sha3_384IncClone(Sha3_384IncCtx* dest, const Sha3_384IncCtx* src);
void Sha3_384IncRelease(Sha3_384IncCtx* ctx);
void Sha3_384Hash(uint8_t* output, const uint8_t* input, size_t inlen);

void Sha3_512IncInit(Sha3_512IncCtx* ctx);
void Sha3_512IncAbsorb(Sha3_512IncCtx* ctx, const uint8_t* input, size_t inlen);
/** Writes the 64-byte digest and releases the context. */
void Sha3_512IncFinalize(uint8_t* output, Sha3_512IncCtx* ctx);
void Sha3_512IncClone(Sha3_512IncCtx* dest, const Sha3_512IncCtx* src);
void Sha3_512IncRelease(Sha3_512IncCtx* ctx);
void Sha3_512Hash(uint8_t* output, const uint8_t* input, size_t inlen);

#endif // ORRINDEL_CRYPTO_FIPS202_H
