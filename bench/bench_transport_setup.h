// The process state the transport benchmarks run in, as the daemon sets it up: one signing context (for the key
// exchange), the main network (its magic salts the key schedule), the fastest cipher kernels and the fastest SHA-256
// (the event entropy of every received frame is hashed with it).

#ifndef ORRINDEL_BENCH_BENCH_TRANSPORT_SETUP_H
#define ORRINDEL_BENCH_BENCH_TRANSPORT_SETUP_H

#include <chainparams.h>
#include <chainparamsbase.h>
#include <crypto/chacha20.h>
#include <crypto/poly1305.h>
#include <crypto/sha256.h>
#include <key.h>
#include "bench_signing_setup.h"

inline void TransportBenchSetUp()
{
    static const bool ready = [] {
        bench_setup::BenchSigningContext();
        SelectChainParams(NetworkType::Main);
        SelectChaCha20Implementation(CHACHA20_ACCEL_ALL);
        SelectPoly1305Implementation(POLY1305_ACCEL_ALL);
        SelectSHA256Implementation(SHA256_ACCEL_ALL);
        return true;
    }();
    (void)ready;
}

#endif // ORRINDEL_BENCH_BENCH_TRANSPORT_SETUP_H
