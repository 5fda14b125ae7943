#include <kernel/context.h>

#include <crypto/sha256.h>
#include <logging.h>
#include <random.h>

#include <mutex>

namespace kernel {

namespace {
std::once_flag g_kernel_context_once;
} // namespace

Context::Context()
{
    std::call_once(g_kernel_context_once, [] {
        const std::string sha256_kind{SelectSHA256Implementation(SHA256_ACCEL_ALL)};
        LogInfo("Using the '%s' SHA256 implementation\n", sha256_kind);
        InitRandomness();
    });
}

} // namespace kernel
