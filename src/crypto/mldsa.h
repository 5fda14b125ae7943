#ifndef ORRINDEL_CRYPTO_MLDSA_H
#define ORRINDEL_CRYPTO_MLDSA_H

#include <cstddef>
#include <cstdint>

/** ML-DSA-44 and ML-DSA-87 of FIPS 204 (final text, pure variant): key generation, signing with a
 *  context string, verification, and the attached-message forms. Encodings are FIPS 204
 *  pkEncode, skEncode and sigEncode.
 *
 *  Randomness comes only from MlDsaRandomBytes (crypto/mldsa_random.h): key generation takes its
 *  32-byte seed xi from there, signing its 32-byte rnd. With no seed installed rnd is all zero,
 *  so signing is deterministic: the same key, message and context give the same signature.
 *
 *  Results are 0 for success and -1 for failure. Buffers are caller-owned and must have at least
 *  the sizes below; public and secret keys are read at exactly their fixed sizes, so callers
 *  check key lengths first. No function keeps state; all may run on any number of threads. */

constexpr size_t MLDSA44_PUBLIC_KEY_BYTES = 1312;
constexpr size_t MLDSA44_SECRET_KEY_BYTES = 2560;
constexpr size_t MLDSA44_SIGNATURE_BYTES = 2420;
constexpr size_t MLDSA87_PUBLIC_KEY_BYTES = 2592;
constexpr size_t MLDSA87_SECRET_KEY_BYTES = 4896;
constexpr size_t MLDSA87_SIGNATURE_BYTES = 4627;
constexpr size_t MLDSA_SEED_BYTES = 32;
constexpr size_t MLDSA_MAX_CONTEXT_BYTES = 255;

/** Generates a key pair from the next 32 bytes of MlDsaRandomBytes. Returns -1, writing nothing,
 *  when the random-bytes hook cannot supply them (no seed installed, or too few bytes left):
 *  a key pair must never be derived silently from an all-zero seed. */
int MlDsa44CoreKeyPair(uint8_t* pk, uint8_t* sk);
int MlDsa87CoreKeyPair(uint8_t* pk, uint8_t* sk);

/** Signs m with the context string ctx. -1, writing nothing, when ctxlen > 255 (or when the
 *  working memory cannot be allocated); else 0 with the signature in sig and *siglen set to the
 *  signature size. Each signing thread keeps one working block (about 49 KB for ML-DSA-44,
 *  113 KB for ML-DSA-87) until it ends; its secret part is wiped after every signature. */
int MlDsa44CoreSignature(uint8_t* sig, size_t* siglen, const uint8_t* m, size_t mlen,
                         const uint8_t* ctx, size_t ctxlen, const uint8_t* sk);
int MlDsa87CoreSignature(uint8_t* sig, size_t* siglen, const uint8_t* m, size_t mlen,
                         const uint8_t* ctx, size_t ctxlen, const uint8_t* sk);

/** Attached form: sm receives the signature followed by the message (m may already lie at
 *  sm + signature size), *smlen the total. Failure as for the signature operation. */
int MlDsa44CoreSign(uint8_t* sm, size_t* smlen, const uint8_t* m, size_t mlen,
                    const uint8_t* ctx, size_t ctxlen, const uint8_t* sk);
int MlDsa87CoreSign(uint8_t* sm, size_t* smlen, const uint8_t* m, size_t mlen,
                    const uint8_t* ctx, size_t ctxlen, const uint8_t* sk);

/** 0 when sig is a valid signature of m with context ctx under pk. Each verifying thread keeps what
 *  it derived from the last public key it checked (about 22 KB for ML-DSA-44, 67 KB for ML-DSA-87,
 *  on the heap) until it ends, so checking one key again skips that work. -1 when ctxlen > 255, siglen
 *  is not exactly the signature size, the hint encoding is malformed, z is out of range, or the
 *  commitment hash does not match. */
int MlDsa44CoreVerify(const uint8_t* sig, size_t siglen, const uint8_t* m, size_t mlen,
                      const uint8_t* ctx, size_t ctxlen, const uint8_t* pk);
int MlDsa87CoreVerify(const uint8_t* sig, size_t siglen, const uint8_t* m, size_t mlen,
                      const uint8_t* ctx, size_t ctxlen, const uint8_t* pk);

/** Verifies the attached form. On success copies the message to m, sets *mlen and returns 0; on
 *  failure sets *mlen to 0, zeroes the first smlen bytes of m (which must have room for them)
 *  and returns -1. */
int MlDsa44CoreOpen(uint8_t* m, size_t* mlen, const uint8_t* sm, size_t smlen,
                    const uint8_t* ctx, size_t ctxlen, const uint8_t* pk);
int MlDsa87CoreOpen(uint8_t* m, size_t* mlen, const uint8_t* sm, size_t smlen,
                    const uint8_t* ctx, size_t ctxlen, const uint8_t* pk);

/** The operations above with an empty context string. */
int MlDsa44CoreSignatureNoContext(uint8_t* sig, size_t* siglen, const uint8_t* m, size_t mlen, const uint8_t* sk);
int MlDsa44CoreSignNoContext(uint8_t* sm, size_t* smlen, const uint8_t* m, size_t mlen, const uint8_t* sk);
int MlDsa44CoreVerifyNoContext(const uint8_t* sig, size_t siglen, const uint8_t* m, size_t mlen, const uint8_t* pk);
int MlDsa44CoreOpenNoContext(uint8_t* m, size_t* mlen, const uint8_t* sm, size_t smlen, const uint8_t* pk);
int MlDsa87CoreSignatureNoContext(uint8_t* sig, size_t* siglen, const uint8_t* m, size_t mlen, const uint8_t* sk);
int MlDsa87CoreSignNoContext(uint8_t* sm, size_t* smlen, const uint8_t* m, size_t mlen, const uint8_t* sk);
int MlDsa87CoreVerifyNoContext(const uint8_t* sig, size_t siglen, const uint8_t* m, size_t mlen, const uint8_t* pk);
int MlDsa87CoreOpenNoContext(uint8_t* m, size_t* mlen, const uint8_t* sm, size_t smlen, const uint8_t* pk);

#endif // ORRINDEL_CRYPTO_MLDSA_H
