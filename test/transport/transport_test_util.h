// Helpers of the transport tests: bytes from hex, test data and messages. Moving bytes between transports and the
// scripted peer are in transport_exchange.h, which the transport fuzz target shares.

#ifndef ORRINDEL_TEST_TRANSPORT_TRANSPORT_TEST_UTIL_H
#define ORRINDEL_TEST_TRANSPORT_TRANSPORT_TEST_UTIL_H

#include <bip324.h>
#include <key.h>
#include <transport.h>
#include <transport/transport_exchange.h>
#include <crypto/hex_base.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <random>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace transport_test {

inline std::vector<std::byte> HexBytes(std::string_view hex)
{
    const auto bytes = TryParseHexBytes(hex);
    if (!bytes) throw std::runtime_error("bad hex in test");
    const auto b = std::as_bytes(std::span(*bytes));
    return {b.begin(), b.end()};
}

inline std::string ToHex(std::span<const std::byte> bytes)
{
    return EncodeHex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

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

inline CSerializedNetMsg MakeMessage(std::string type, std::vector<unsigned char> payload)
{
    CSerializedNetMsg msg;
    msg.m_type = std::move(type);
    msg.data = std::move(payload);
    return msg;
}

inline std::vector<unsigned char> RandomPayload(std::mt19937_64& rng, size_t n)
{
    std::vector<unsigned char> out(n);
    for (auto& b : out) b = static_cast<unsigned char>(rng());
    return out;
}


} // namespace transport_test

#endif // ORRINDEL_TEST_TRANSPORT_TRANSPORT_TEST_UTIL_H
