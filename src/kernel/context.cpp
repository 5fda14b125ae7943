/*
 * Does the process-wide set-up: picks the hash and cipher implementations, logs which were chosen,
 * then initialises the random generator.
 */
#include <kernel/context.h>

#include <crypto/chacha20.h>
#include <crypto/poly1305.h>
#include <crypto/sha256.h>
#include <logging.h>
#include <random.h>

#include <mutex>

namespace kernel {

namespace {
// Shared by all contexts: one built while another thread runs the set-up waits for it to finish.
std::once_flag g_kernel_context_once;
} // namespace

Context::Context()
{
    std::call_once(g_kernel_context_once, [] {
        const std::string sha256_kind{SelectSHA256Implementation(SHA256_ACCEL_ALL)};
        LogInfo("Using the '%s' SHA256 implementation\n", sha256_kind);
        const std::string chacha20_kind{SelectChaCha20Implementation(CHACHA20_ACCEL_ALL)};
        const std::string poly1305_kind{SelectPoly1305Implementation(POLY1305_ACCEL_ALL)};
        LogInfo("Using the '%s' ChaCha20 and '%s' Poly1305 implementations\n", chacha20_kind, poly1305_kind);
        InitRandomness();
    });
}

} // namespace kernel
