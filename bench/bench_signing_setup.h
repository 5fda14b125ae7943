#ifndef ORRINDEL_BENCH_BENCH_SIGNING_SETUP_H
#define ORRINDEL_BENCH_BENCH_SIGNING_SETUP_H

#include <chainparams.h>
#include <chainparamsbase.h>
#include <key.h>

#include <array>
#include <cstdint>

namespace bench_setup {

/** The process-wide signing context, started once for every benchmark that signs or makes keys, whichever runs
 *  first: only one may exist, and a benchmark run alone must find it as well as one run after others. */
inline void BenchSigningContext()
{
    static EccSigningContext context;
}

/** The process-wide signing context and the regtest network, set up once for the benchmarks that sign. */
inline void RegtestSigningSetUp()
{
    static const bool ready = [] {
        BenchSigningContext();
        SelectChainParams(NetworkType::Regtest);
        return true;
    }();
    (void)ready;
}

/** A compressed key with the big-endian secret n + 1: distinct, valid and the same in every run. */
inline CKey NumberedBenchKey(uint32_t n)
{
    std::array<unsigned char, 32> secret{};
    const uint32_t value{n + 1};
    for (int i = 0; i < 4; ++i) secret[31 - i] = static_cast<unsigned char>(value >> (8 * i));
    CKey key;
    key.SetSecretBytes(secret, /*compressed=*/true);
    return key;
}

} // namespace bench_setup

#endif // ORRINDEL_BENCH_BENCH_SIGNING_SETUP_H
