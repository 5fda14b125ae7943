// A signer of one ML-DSA kind for the tests, driven through the kind interface as the wallet's
// signer drives it.

#ifndef ORRINDEL_TEST_CONSENSUS_MODERN_SIG_TEST_UTIL_H
#define ORRINDEL_TEST_CONSENSUS_MODERN_SIG_TEST_UTIL_H

#include <consensus/modern_sig_kind.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

struct Signer {
    const ModernSigKind* kind;
    std::vector<uint8_t> pk, sk;
    uint256 id;

    //! Keys from the 32-byte seed of seed_byte repeated.
    Signer(const ModernSigKind* k, uint8_t seed_byte) : kind(k)
    {
        EXPECT_TRUE(kind->KeyFromSeed(std::vector<uint8_t>(32, seed_byte), pk, sk));
        EXPECT_TRUE(kind->KeyId(pk, id));
    }
    std::vector<uint8_t> Sign(const std::vector<uint8_t>& msg) const
    {
        std::vector<uint8_t> sig;
        EXPECT_TRUE(kind->Sign(sk, msg, sig));
        return sig;
    }
    //! A policy witness element: public key followed by the signature of msg.
    std::vector<uint8_t> Element(const std::vector<uint8_t>& msg) const
    {
        std::vector<uint8_t> e = pk;
        const std::vector<uint8_t> sig = Sign(msg);
        e.insert(e.end(), sig.begin(), sig.end());
        return e;
    }
};

//! The bytes a signer signs for a digest.
inline std::vector<uint8_t> Msg(const uint256& h) { return std::vector<uint8_t>(h.begin(), h.end()); }

#endif // ORRINDEL_TEST_CONSENSUS_MODERN_SIG_TEST_UTIL_H
