/*
 * Serializes key-path maps into a DataStream and compares the bytes with a spelled-out record,
 * then checks that an invalid key throws and leaves the stream empty.
 */
#include <crypto/hex_base.h>
#include <psbt.h>
#include <streams.h>

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

CPubKey GeneratorKey()
{
    // The compressed encoding of the secp256k1 generator point.
    const char* hex = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
    std::vector<unsigned char> bytes;
    // Two hex digits make a byte, high half first: 66 digits give the 33 bytes of a compressed
    // key.
    for (size_t i = 0; i < 66; i += 2) bytes.push_back(uint8_t(HexDigitValue(hex[i]) << 4 | HexDigitValue(hex[i + 1])));
    return CPubKey(std::span<const uint8_t>(bytes));
}

} // namespace

TEST(PsbtKeyPaths, WritesLengthPrefixedKeyFieldAndOriginValue)
{
    const CPubKey key = GeneratorKey();
    ASSERT_TRUE(key.IsValid());
    EXPECT_EQ(PubKeyBytes(key).size(), 33u);

    std::map<CPubKey, KeyOriginInfo> paths;
    // The top bit marks index 44 as hardened; written little-endian, 0x8000002c becomes 2c000080
    // in the expected text.
    paths[key] = KeyOriginInfo{{0xde, 0xad, 0xbe, 0xef}, {0x80000000u | 44, 1}};
    DataStream s;
    SerializeKeyPaths(s, paths, 0x06);
    std::vector<uint8_t> bytes(s.size());
    std::memcpy(bytes.data(), s.data(), s.size());
    const std::string hex = EncodeHex(bytes);
    // key field: length 34, type 06, the 33 key bytes; value: length 12, fingerprint, two LE32 elements.
    EXPECT_EQ(hex, "2206" "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
                   "0c" "deadbeef" "2c000080" "01000000");
}

TEST(PsbtKeyPaths, InvalidKeyIsRefused)
{
    std::map<CPubKey, KeyOriginInfo> paths;
    paths[CPubKey{}] = KeyOriginInfo{};
    DataStream s;
    try {
        SerializeKeyPaths(s, paths, 0x02);
        FAIL() << "no error";
    } catch (const std::ios_base::failure& e) {
        EXPECT_STREQ(e.what(), "Invalid CPubKey being serialized");
    }
    // The key is refused before its field is begun, so no length or type byte is left behind in
    // the stream.
    EXPECT_EQ(s.size(), 0u);
    EXPECT_TRUE(PubKeyBytes(CPubKey{}).empty());
}
