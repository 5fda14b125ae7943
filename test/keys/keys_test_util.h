#ifndef ORRINDEL_TEST_KEYS_KEYS_TEST_UTIL_H
#define ORRINDEL_TEST_KEYS_KEYS_TEST_UTIL_H

#include <chainparams.h>
#include <chainparamsbase.h>
#include <uint256.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace keys_test {

/** The text of a file of test/data (ORRINDEL_TEST_DATA). */
inline std::string ReadTestData(const std::string& name)
{
    const char* dir = std::getenv("ORRINDEL_TEST_DATA");
    if (dir == nullptr) throw std::runtime_error("ORRINDEL_TEST_DATA is not set");
    std::ifstream file{std::string{dir} + "/" + name, std::ios::binary};
    if (!file) throw std::runtime_error("cannot open test data " + name);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

inline std::vector<unsigned char> Hex(std::string_view hex)
{
    const auto bytes = TryParseHexBytes(hex);
    if (!bytes) throw std::runtime_error("bad hex in test");
    return *bytes;
}

/** The key hash of the address examples. */
inline const uint160 TEST_HASH160{Hex("751e76e8199196d454941c45d1b3a323f1433bd6")};

/** A 32-byte ML-DSA program (or any uint256) with every byte set to fill. */
inline uint256 FilledProgram(unsigned char fill)
{
    uint256 program;
    std::fill(program.begin(), program.end(), fill);
    return program;
}

/** Selects a network for the test that follows; the selection stays until the next one. */
inline void UseNetwork(NetworkType network) { SelectChainParams(network); }

} // namespace keys_test

#endif // ORRINDEL_TEST_KEYS_KEYS_TEST_UTIL_H
