// The AS map: a compact program over the 128 bits of an address that yields the number of the
// autonomous system the address belongs to. The interpreter, its static validator and the loader
// of map files. Pure functions; the program is an immutable packed bit vector.

#ifndef ORRINDEL_UTIL_ASMAP_H
#define ORRINDEL_UTIL_ASMAP_H

#include <util/fs.h>

#include <cstdint>
#include <span>
#include <vector>

/**
 * The AS number of the address whose bits (128 of them, most significant first; IPv4 as
 * ::ffff:a.b.c.d) are `ip`; 0 when the map assigns none. The program must have passed
 * ValidateAsmap for ip.size() input bits: anything else is a programming error (abort). Reads
 * the program along one path and allocates nothing.
 */
uint32_t AsmapLookup(const std::vector<bool>& asmap, std::span<const bool> ip);

/** Whether `asmap` is a well-formed program for inputs of `bits` bits: every path ends in a
 *  return, jumps land on instruction starts, and at most 7 zero padding bits follow the end. */
bool ValidateAsmap(const std::vector<bool>& asmap, int bits);

/** The program bits of a map file (bit i is bit i%8 of byte i/8, least significant first), or an
 *  empty vector, with a log line, when the file cannot be opened or does not validate. */
std::vector<bool> DecodeAsmap(const fs::path& path);

#endif // ORRINDEL_UTIL_ASMAP_H
