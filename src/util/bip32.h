// The plain text form of BIP 32 key paths kept in wallet key metadata (m/0'/1/2'), and the writers shared by the
// RPC results and the descriptor keys. Pure functions.

#ifndef ORRINDEL_UTIL_BIP32_H
#define ORRINDEL_UTIL_BIP32_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

/**
 * Appends the child numbers of a "/"-separated path to path: an optional leading "m", then decimal numbers, each
 * optionally followed by one apostrophe (hardened). The letter h is not accepted here. False on the first bad item;
 * the numbers appended before it stay.
 */
[[nodiscard]] bool ParseKeyPathText(std::string_view text, std::vector<uint32_t>& path);

/** "/n" per child number, with ' (apostrophe set) or h marking a hardened one; empty for an empty path. */
std::string FormatKeyPath(const std::vector<uint32_t>& path, bool apostrophe);

/** "m" followed by FormatKeyPath. */
std::string FormatKeyPathWithRoot(const std::vector<uint32_t>& path, bool apostrophe);

#endif // ORRINDEL_UTIL_BIP32_H
