// The ChaCha20 and Poly1305 kernels a test can force, and a fixture that runs a test once per choice
// and goes back to the portable kernels afterwards.

#ifndef ORRINDEL_TEST_CRYPTO_CIPHER_KERNELS_H
#define ORRINDEL_TEST_CRYPTO_CIPHER_KERNELS_H

#include <crypto/chacha20.h>
#include <crypto/poly1305.h>

#include <gtest/gtest.h>

#include <string>

/** The message of the published ChaCha20 and AEAD examples. */
inline const std::string SUNSCREEN =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";

struct CipherKernelChoice {
    unsigned chacha20;
    unsigned poly1305;
    const char* name;
};

/** Each accelerated kernel once; one the processor lacks falls back to the portable code. */
inline const CipherKernelChoice CIPHER_KERNEL_CHOICES[] = {
    {CHACHA20_ACCEL_NONE, POLY1305_ACCEL_NONE, "portable"},
    {CHACHA20_ACCEL_SSSE3, POLY1305_ACCEL_RADIX64, "ssse3_radix64"},
    {CHACHA20_ACCEL_SSSE3 | CHACHA20_ACCEL_AVX2, POLY1305_ACCEL_RADIX64, "avx2_radix64"},
    // What a processor with AVX2 and no AVX-512 gets at start-up.
    {CHACHA20_ACCEL_SSSE3 | CHACHA20_ACCEL_AVX2, POLY1305_ACCEL_RADIX64 | POLY1305_ACCEL_AVX2, "avx2_avx2"},
    {CHACHA20_ACCEL_ALL, POLY1305_ACCEL_RADIX64, "avx512_radix64"},
    {CHACHA20_ACCEL_ALL, POLY1305_ACCEL_RADIX64 | POLY1305_ACCEL_AVX2, "avx512_avx2"},
    {CHACHA20_ACCEL_ALL, POLY1305_ACCEL_ALL, "avx512_avx512"},
};

class CipherKernelTest : public ::testing::TestWithParam<CipherKernelChoice>
{
protected:
    void SetUp() override
    {
        m_description = SelectChaCha20Implementation(GetParam().chacha20) + "+" +
                        SelectPoly1305Implementation(GetParam().poly1305);
    }
    void TearDown() override
    {
        SelectChaCha20Implementation(CHACHA20_ACCEL_NONE);
        SelectPoly1305Implementation(POLY1305_ACCEL_NONE);
    }
    std::string m_description;
};

inline std::string CipherKernelName(const ::testing::TestParamInfo<CipherKernelChoice>& info) { return info.param.name; }

#endif // ORRINDEL_TEST_CRYPTO_CIPHER_KERNELS_H
