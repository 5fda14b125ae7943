/*
 * Pins the eight-character descriptor checksum and the functions that compute, append, check and
 * look it up. raw(deadbeef) with 89f8spxm is the running example. CheckDescriptorChecksum narrows
 * the caller's span to the payload on success and leaves it whole on failure, and several table
 * rows break more than one rule to show which error wins.
 */
#include <script/descriptor.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DescriptorChecksumTest, KnownChecksums)
{
    // Even an empty payload has a checksum, so an empty result means failure and not empty input.
    EXPECT_EQ(ComputeDescriptorChecksum(std::string{}), "7h0w2xvg");
    EXPECT_EQ(ComputeDescriptorChecksum(std::string{"raw(deadbeef)"}), "89f8spxm");
    EXPECT_EQ(ComputeDescriptorChecksum(
                  std::string{"pk(0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798)"}),
              "gn28ywm7");
    EXPECT_EQ(AppendDescriptorChecksum("raw(deadbeef)"), "raw(deadbeef)#89f8spxm");
    // Characters outside the set give no checksum, and appending then leaves a lone "#".
    for (const std::string bad : {"raw(\tdeadbeef)", "raw(dead\nbeef)", "raw(\xc3\x9c)"}) {
        EXPECT_EQ(ComputeDescriptorChecksum(bad), "");
        EXPECT_EQ(AppendDescriptorChecksum(bad), bad + "#");
    }
}

TEST(DescriptorChecksumTest, CheckMessagesInOrderOfPrecedence)
{
    struct Case {
        std::string text;
        bool require;
        bool ok;
        std::string error;
    };
    // Rows with ok set must reduce to raw(deadbeef), because the loop compares with that fixed
    // payload. The comparison is case-sensitive, as the upper-case row shows.
    const Case cases[] = {
        {"raw(deadbeef)#89f8spxm", true, true, ""},
        {"raw(deadbeef)", false, true, ""},
        {"raw(deadbeef)", true, false, "Missing checksum"},
        // Two '#' win over everything else, even a required checksum and invalid characters.
        {"raw(\tdeadbeef)#89f8spxm#x", true, false, "Multiple '#' symbols"},
        {"raw(deadbeef)#", false, false, "Expected 8 character checksum, not 0 characters"},
        {"raw(deadbeef)#89f8spxmx", false, false, "Expected 8 character checksum, not 9 characters"},
        {"raw(deadbeef)#89f8spx", false, false, "Expected 8 character checksum, not 7 characters"},
        // The length is tested before the characters of the payload.
        {"raw(\xc3\x9c)#0000000", false, false, "Expected 8 character checksum, not 7 characters"},
        {"raw(\xc3\x9c)#00000000", false, false, "Invalid characters in payload"},
        {"raw(\xc3\x9c)", false, false, "Invalid characters in payload"},
        {"raw(deedbeef)#89f8spxm", false, false,
         "Provided checksum '89f8spxm' does not match computed checksum '" +
             ComputeDescriptorChecksum(std::string{"raw(deedbeef)"}) + "'"},
        {"raw(deadbeef)#89F8SPXM", false, false,
         "Provided checksum '89F8SPXM' does not match computed checksum '89f8spxm'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The span views c.text; success shortens it from 22 characters to the 13 of the payload.
        std::span<const char> sp{c.text};
        std::string error;
        std::string checksum;
        EXPECT_EQ(CheckDescriptorChecksum(sp, c.require, error, &checksum), c.ok);
        if (c.ok) {
            EXPECT_EQ(std::string(sp.begin(), sp.end()), "raw(deadbeef)");
            // The computed checksum is handed out even when the text carried none.
            EXPECT_EQ(checksum, "89f8spxm");
        } else {
            EXPECT_EQ(error, c.error);
            EXPECT_EQ(sp.size(), c.text.size());
            // On a mismatch the computed value appears in the message but not in the output
            // argument.
            EXPECT_EQ(checksum, "");
        }
    }
}

TEST(DescriptorChecksumTest, DescriptorChecksumGivesWhatTheTextShouldCarry)
{
    EXPECT_EQ(DescriptorChecksum("raw(deadbeef)#89f8spxm"), "89f8spxm");
    EXPECT_EQ(DescriptorChecksum("raw(deadbeef)"), "89f8spxm");
    // A wrong checksum gets an empty answer, not the right checksum.
    EXPECT_EQ(DescriptorChecksum("raw(deadbeef)#89f8spxq"), "");
    EXPECT_EQ(DescriptorChecksum("raw(deadbeef)#89f8spxm#"), "");
    EXPECT_EQ(DescriptorChecksum("raw(dead beef\t)"), "");
}

} // namespace
