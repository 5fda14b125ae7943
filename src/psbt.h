#ifndef ORRINDEL_PSBT_H
#define ORRINDEL_PSBT_H

#include <pubkey.h>
#include <script/keyorigin.h>
#include <serialize.h>

#include <cstdint>
#include <map>
#include <vector>

/** The bytes of a public key, as many as its first byte says; empty for an invalid key. */
inline std::vector<unsigned char> PubKeyBytes(const CPubKey& key)
{
    return std::vector<unsigned char>(key.begin(), key.end());
}

/** Writes one key origin as a length-prefixed value: the fingerprint, then each path element as
 *  4 little-endian bytes. */
template <typename Stream>
void SerializeKeyOrigin(Stream& s, const KeyOriginInfo& origin)
{
    WriteCompactSize(s, 4 + 4 * uint64_t(origin.path.size()));
    s.write(std::as_bytes(std::span{origin.fingerprint}));
    for (uint32_t element : origin.path) ser_writedata32(s, element);
}

/**
 * Writes the public-key derivation entries of a partially signed transaction, in key order:
 * each entry is the key field (length-prefixed: the type as CompactSize, then the key's bytes)
 * followed by the key origin value. An invalid key throws "Invalid CPubKey being serialized"
 * before anything of that entry is written.
 */
template <typename Stream>
void SerializeKeyPaths(Stream& s, const std::map<CPubKey, KeyOriginInfo>& paths, uint64_t type)
{
    for (const auto& [pubkey, origin] : paths) {
        if (pubkey.size() == 0) ThrowSerializeError("Invalid CPubKey being serialized");
        const std::vector<unsigned char> key = PubKeyBytes(pubkey);
        WriteCompactSize(s, CompactSizeLength(type) + key.size());
        WriteCompactSize(s, type);
        s.write(std::as_bytes(std::span{key}));
        SerializeKeyOrigin(s, origin);
    }
}

#endif // ORRINDEL_PSBT_H
