/*
 * Checks the cache of script execution results: the size it logs at construction, what its keys
 * depend on, and how lookups behave before and after an insert. Each test builds its own
 * ValidationCache.
 */
#include <script/validation_cache.h>

#include <util/logging_test_util.h>

#include <gtest/gtest.h>

#include <string>

namespace {

const uint256 WTXID_A{uint256::FromHex("00000000000000000000000000000000000000000000000000000000000000a1").value()};
const uint256 WTXID_B{uint256::FromHex("00000000000000000000000000000000000000000000000000000000000000b2").value()};

using ValidationCacheLog = GlobalLogger;

TEST_F(ValidationCacheLog, LogsTheScriptExecutionCacheSizeAfterTheSignatureCache)
{
    // The first argument sizes the script execution cache and the second the signature cache.
    // Entries take 32 bytes, so 32 MiB holds 33,554,432 / 32 = 1,048,576 of them.
    ValidationCache cache{32u << 20, 1u << 20};
    // Stops the test here if a line is missing, since the checks below index both.
    ASSERT_EQ(m_lines.size(), 2u);
    EXPECT_NE(m_lines[0].find("for signature cache"), std::string::npos);
    EXPECT_EQ(m_lines[1], "Using 32 MiB out of 32 MiB requested for script execution cache, able to store 1048576 "
                          "elements\n");
    EXPECT_EQ(cache.m_script_exec_cache.Size(), 1048576u);
}

TEST(ValidationCache, KeysDependOnTransactionFlagsAndSalt)
{
    ValidationCache one{1 << 16, 1 << 16};
    ValidationCache two{1 << 16, 1 << 16};
    const uint256 key{one.ScriptExecutionKey(WTXID_A, 0x6C1000)};
    EXPECT_EQ(key, one.ScriptExecutionKey(WTXID_A, 0x6C1000));
    EXPECT_NE(key, one.ScriptExecutionKey(WTXID_B, 0x6C1000));
    // The flags differ only in the lowest bit, which must already give another key.
    EXPECT_NE(key, one.ScriptExecutionKey(WTXID_A, 0x6C1001));
    // Each cache draws its own salt, so keys are not predictable from outside.
    EXPECT_NE(key, two.ScriptExecutionKey(WTXID_A, 0x6C1000));
}

TEST(ValidationCache, StoredKeyIsFoundAndAHitCanBeMarkedReusable)
{
    ValidationCache cache{1 << 16, 1 << 16};
    const uint256 key{cache.ScriptExecutionKey(WTXID_A, 1)};
    // With false as second argument a lookup only tests for the key; true also marks a found entry
    // as reusable.
    EXPECT_FALSE(cache.m_script_exec_cache.Contains(key, false));
    cache.m_script_exec_cache.Insert(key);
    EXPECT_TRUE(cache.m_script_exec_cache.Contains(key, false));
    // Marking the slot reusable keeps the entry findable until an insert takes the slot.
    EXPECT_TRUE(cache.m_script_exec_cache.Contains(key, true));
    EXPECT_TRUE(cache.m_script_exec_cache.Contains(key, false));
}

} // namespace
