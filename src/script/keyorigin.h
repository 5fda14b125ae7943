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
};

#endif // ORRINDEL_SCRIPT_KEYORIGIN_H
