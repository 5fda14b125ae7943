#ifndef ORRINDEL_BENCH_BENCH_SIGNING_SETUP_H
#define ORRINDEL_BENCH_BENCH_SIGNING_SETUP_H

#include <chainparams.h>
#include <chainparamsbase.h>
#include <key.h>

namespace bench_setup {

/** The process-wide signing context and the regtest network, set up once for the benchmarks that sign. */
inline void RegtestSigningSetUp()
{
    static const bool ready = [] {
        // Other benchmarks of this executable may have started the one process-wide context already (only one may
        // exist); theirs have run by now, so it is replaced (stopping is harmless when there is none).
        EccSigningContextStop();
        static EccSigningContext context;
        SelectChainParams(NetworkType::Regtest);
        return true;
    }();
    (void)ready;
}

} // namespace bench_setup

#endif // ORRINDEL_BENCH_BENCH_SIGNING_SETUP_H
