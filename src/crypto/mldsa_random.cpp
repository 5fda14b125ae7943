#include <crypto/mldsa_random.h>

#include <cstring>

namespace {
thread_local const uint8_t* g_seed_next = nullptr; // next unread seed byte, null when none is installed
thread_local size_t g_seed_remaining = 0;          // seed bytes not yet handed out
} // namespace

void MlDsaSetSeed(const uint8_t* seed, size_t len)
{
    g_seed_next = seed;
    g_seed_remaining = len;
}

size_t MlDsaSeedRemaining() { return g_seed_remaining; }

int MlDsaRandomBytes(uint8_t* out, size_t len)
{
    if (g_seed_next != nullptr && g_seed_remaining >= len) {
        if (len) std::memcpy(out, g_seed_next, len);
        g_seed_next += len;
        g_seed_remaining -= len;
        return 0;
    }
    if (len) std::memset(out, 0, len);
    return -1;
}
