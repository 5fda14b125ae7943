// The AVX2 SHA-512 kernel's C++ side: the processor check, and the entry into the assembly rounds
// (sha512_avx2_rounds.S), which run only once Avx2Usable() has said yes.

#if defined(__x86_64__)

#include <crypto/sha512_kernels.h>

#include <cpuid.h>
#include <cstddef>
#include <cstdint>

#include <crypto/sha512_rounds.h>

extern "C" void orrindel_sha512_avx2_rounds(uint64_t* state, const unsigned char* chunk, size_t blocks,
                                            const uint64_t* k);

bool sha512::Avx2Usable()
{
    uint32_t eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    const bool have_osxsave = (ecx >> 27) & 1, have_avx = (ecx >> 28) & 1;
    if (!have_osxsave || !have_avx) return false;
    // The AVX registers are usable only when the operating system saves their state (XCR0 bits 1
    // and 2). XGETBV is encoded directly so that this function needs no XSAVE target.
    uint32_t lo, hi;
    __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 6) != 6) return false;
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    // The rounds use andn (BMI1) and rorx (BMI2).
    const bool have_bmi1 = (ebx >> 3) & 1, have_avx2 = (ebx >> 5) & 1, have_bmi2 = (ebx >> 8) & 1;
    return have_avx2 && have_bmi1 && have_bmi2;
}

void sha512::TransformAvx2(uint64_t* state, const unsigned char* chunk, size_t blocks)
{
    orrindel_sha512_avx2_rounds(state, chunk, blocks, K);
}

#endif // __x86_64__
