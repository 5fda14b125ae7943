/*
 * Checks that PathFromUtf8 turns valid UTF-8, the empty string included, into a path that prints
 * back as the same text, and that it throws filesystem_error for malformed byte sequences.
 */
#include <common/utf8.h>

#include <util/fs.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PathFromUtf8, KeepsTheTextOfValidUtf8)
{
    for (const std::string text : {"utxo.dat", "/tmp/snap\xc3\xa9/utxo.dat", "rel/\xf0\x9f\x98\x80.dat", ""}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(fs::PathToString(common::PathFromUtf8(text)), text);
    }
}

TEST(PathFromUtf8, RefusesBytesThatAreNotUtf8)
{
    // A lone continuation byte, a truncated sequence, an overlong slash, a surrogate half.
    for (const std::string text : {"a\x80.dat", "snap\xc3", "..\xc0\xaf" "etc", "\xed\xa0\x80"}) {
        SCOPED_TRACE(text);
        try {
            common::PathFromUtf8(text);
            // Reached when no exception was thrown; the failure is nonfatal, so later inputs still
            // run.
            ADD_FAILURE() << "accepted";
        } catch (const fs::filesystem_error& e) {
            EXPECT_NE(std::string{e.what()}.find("Cannot convert character sequence"), std::string::npos) << e.what();
        }
    }
}

} // namespace
