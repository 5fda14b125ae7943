#ifndef ORRINDEL_SCRIPT_KEYORIGIN_H
#define ORRINDEL_SCRIPT_KEYORIGIN_H

#include <array>
#include <cstdint>
#include <vector>

/** Where a key comes from: the first 4 bytes of the master key's id and the derivation path.
 *  Path elements with bit 31 set are hardened. Plain value. */
struct KeyOriginInfo {
    std::array<unsigned char, 4> fingerprint{};
    std::vector<uint32_t> path;

    friend bool operator==(const KeyOriginInfo&, const KeyOriginInfo&) = default;
    /** Fingerprint first (bytewise), then the shorter path, then the path elements. */
    friend bool operator<(const KeyOriginInfo& a, const KeyOriginInfo& b)
    {
        if (a.fingerprint != b.fingerprint) return a.fingerprint < b.fingerprint;
        if (a.path.size() != b.path.size()) return a.path.size() < b.path.size();
        return a.path < b.path;
    }
};

#endif // ORRINDEL_SCRIPT_KEYORIGIN_H
