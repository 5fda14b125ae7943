/*
 * Pins down hex encoding, single hex digit values and memory wiping, each on its own and with no
 * shared state.
 */
#include <crypto/cleanse.h>
#include <crypto/hex_base.h>

#include <gtest/gtest.h>

#include <array>
#include <vector>

TEST(HexBase, EncodeHexUsesLowerCaseHighNibbleFirst)
{
    const std::vector<uint8_t> bytes{0x00, 0x7f, 0x80, 0xab, 0xff};
    EXPECT_EQ(EncodeHex(bytes), "007f80abff");
    EXPECT_EQ(EncodeHex(std::vector<uint8_t>{}), "");
}

TEST(HexBase, HexDigitValueAcceptsOnlyHexDigits)
{
    // Counting in int lets the loop end after 255; where char is signed, the upper half arrives as
    // negative values.
    for (int c = 0; c < 256; ++c) {
        int expected = -1;
        if (c >= '0' && c <= '9') expected = c - '0';
        if (c >= 'a' && c <= 'f') expected = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') expected = c - 'A' + 10;
        EXPECT_EQ(HexDigitValue(static_cast<char>(c)), expected) << "byte " << c;
    }
}

TEST(Cleanse, ZeroesTheWholeBufferAndNothingWhenEmpty)
{
    std::array<uint8_t, 40> buf;
    buf.fill(0xAA);
    CleanseMemory(buf.data() + 4, 0);
    EXPECT_EQ(buf[4], 0xAA);
    CleanseMemory(buf.data() + 4, 32);
    // Bytes 4 to 35 are wiped; the guards on both sides must keep 0xAA.
    for (size_t i = 0; i < buf.size(); ++i) EXPECT_EQ(buf[i], (i >= 4 && i < 36) ? 0 : 0xAA) << i;
}
