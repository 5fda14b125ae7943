/*
 * Gathers tag, wallet seed, kind and index in one buffer, hashes it, and wipes both the buffer and
 * the local digest before returning.
 */
#include <consensus/mldsa_seed.h>

#include <crypto/blake2b.h>
#include <crypto/cleanse.h>

#include <string_view>
#include <vector>

bool DeriveMlDsaSeed(std::span<const uint8_t> wallet_seed, uint8_t kind, uint32_t index, std::span<uint8_t, 32> out)
{
    if (wallet_seed.empty()) return false;
    constexpr std::string_view TAG{"Orrindel/ml-dsa-seed/v1"};
    std::vector<uint8_t> buf;
    // Reserved in full because a reallocation would free a block that still holds wallet seed
    // bytes, out of reach of the wipe below. A 32-byte seed needs 23 + 32 + 5 = 60 bytes.
    buf.reserve(TAG.size() + wallet_seed.size() + 5);
    buf.insert(buf.end(), TAG.begin(), TAG.end());
    buf.insert(buf.end(), wallet_seed.begin(), wallet_seed.end());
    buf.push_back(kind);
    for (int i = 0; i < 4; ++i) buf.push_back(uint8_t(index >> (8 * i)));
    uint8_t digest[32];
    const bool ok = blake2b_nokey(digest, sizeof(digest), buf.data(), buf.size()) == 0;
    if (ok) std::copy(digest, digest + sizeof(digest), out.begin());
    CleanseMemory(digest, sizeof(digest));
    CleanseMemory(buf.data(), buf.size());
    return ok;
}
