// The block manager's options read from the command line, and the prune size rule.

#include <node/blockmanager_args.h>

#include <common/args.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

namespace {

// Sizes are built from unsigned 64-bit constants, so expected values such as 100000 * MiB
// (104857600000) do not overflow a 32-bit type.
constexpr uint64_t MiB{1024 * 1024};
// The target expected for a setting of 1. No accepted MiB count gives this value: the largest,
// 2^44 - 1, ends at 2^64 - 2^20.
constexpr uint64_t ALL_ONES{std::numeric_limits<uint64_t>::max()};

// m_opts is initialized from m_params and m_notifications. Members are initialized in declaration
// order, so those two must stay declared above it.
class BlockManagerArgsTest : public ::testing::Test
{
protected:
    std::unique_ptr<const CChainParams> m_params{CChainParams::CreateRegtest({})};
    kernel::Notifications m_notifications;
    ArgsManager m_args;
    node::BlockManager::Options m_opts{.chainparams = *m_params, .notifications = m_notifications};

    // Gives the error text, empty on success. Calls in one test work on the same m_args and
    // m_opts, so values written by an earlier call are still there in the next one.
    std::string Apply()
    {
        return util::ResultErrorText(node::ApplyArgsManOptions(m_args, m_opts)).untranslated;
    }
};

} // namespace

TEST(ParsePruneSize, Table)
{
    struct Case {
        int64_t mib;
        std::optional<uint64_t> target;
        const char* error;
    };
    // An empty target means an error is expected; the target 0 in the first row is a real value
    // and means success. 550 MiB is 550 * 1048576 = 576716800 bytes. (2^44 - 1) MiB is 2^64 - 2^20
    // bytes, written here as ALL_ONES - MiB + 1 to stay within 64 bits.
    const Case cases[]{
        {0, 0, ""},
        {1, ALL_ONES, ""},
        {550, 576716800, ""},
        {100000, 100000 * MiB, ""},
        {(int64_t{1} << 44) - 1, ALL_ONES - MiB + 1, ""},
        {549, {}, "Prune configured below the minimum of 550 MiB.  Please use a higher number."},
        {2, {}, "Prune configured below the minimum of 550 MiB.  Please use a higher number."},
        {-1, {}, "Prune cannot be configured with a negative value."},
        // 2^44 MiB is 2^64 bytes: it would wrap to a target of 0 (pruning off) and larger values to small targets.
        {int64_t{1} << 44, {}, "Prune configured above the maximum of 17592186044415 MiB.  Please use a lower number."},
        {std::numeric_limits<int64_t>::max(), {},
         "Prune configured above the maximum of 17592186044415 MiB.  Please use a lower number."},
    };
    for (const Case& c : cases) {
        const auto result{node::ParsePruneSize(c.mib, "Prune")};
        if (c.target) {
            // Must stop the test on failure, because the next line dereferences the result.
            ASSERT_TRUE(result) << c.mib;
            EXPECT_EQ(*result, *c.target) << c.mib;
        } else {
            ASSERT_FALSE(result) << c.mib;
            EXPECT_EQ(util::ResultErrorText(result).untranslated, c.error) << c.mib;
        }
    }
}

TEST_F(BlockManagerArgsTest, DefaultsStayWithoutOptions)
{
    EXPECT_EQ(Apply(), "");
    EXPECT_TRUE(m_opts.blocks_xor);
    EXPECT_EQ(m_opts.prune_target, 0U);
    // -1 stands for "as -prune", so 0 could not serve as the unset value.
    EXPECT_EQ(m_opts.prune_during_init, -1);
    EXPECT_FALSE(m_opts.fast_prune);
}

TEST_F(BlockManagerArgsTest, OptionsAreRead)
{
    m_args.OverrideOption("-blocksxor", "0");
    m_args.OverrideOption("-prune", "550");
    m_args.OverrideOption("-pruneduringinit", "1000");
    m_args.OverrideOption("-fastprune", "1");
    m_args.OverrideOption("-dbfilesize", "3");
    EXPECT_EQ(Apply(), "");
    EXPECT_FALSE(m_opts.blocks_xor);
    EXPECT_EQ(m_opts.prune_target, 576716800U);
    // The field is signed, unlike prune_target, hence the cast: 1000 MiB is 1048576000 bytes.
    EXPECT_EQ(m_opts.prune_during_init, int64_t(1000 * MiB));
    EXPECT_TRUE(m_opts.fast_prune);
    // The option counts in MiB, so 3 becomes 3145728 bytes.
    EXPECT_EQ(m_opts.index_db_params.options.target_file_size, 3 * MiB);
}

TEST_F(BlockManagerArgsTest, PruneDuringInitValues)
{
    for (const char* same_as_prune : {"-1", "0", "1"}) {
        // A value that no row expects, so that the -1 checked below must have been written by this
        // call and not left from the default or the previous round.
        m_opts.prune_during_init = 123;
        m_args.OverrideOption("-pruneduringinit", same_as_prune);
        EXPECT_EQ(Apply(), "") << same_as_prune;
        EXPECT_EQ(m_opts.prune_during_init, -1) << same_as_prune;
    }
    m_args.OverrideOption("-pruneduringinit", "550");
    EXPECT_EQ(Apply(), "");
    EXPECT_EQ(m_opts.prune_during_init, 576716800);
    m_args.OverrideOption("-pruneduringinit", "-2");
    EXPECT_EQ(Apply(), "-pruneduringinit cannot be configured with a negative value.");
    m_args.OverrideOption("-pruneduringinit", "100");
    EXPECT_EQ(Apply(), "-pruneduringinit configured below the minimum of 550 MiB.  Please use a higher number.");
    // The field is signed: 2^43 MiB would turn into a negative target, which means "as -prune".
    m_args.OverrideOption("-pruneduringinit", std::to_string(int64_t{1} << 43));
    // 2^43 MiB is 2^63 bytes, one more than the signed maximum. The limit is therefore 2^43 - 1
    // MiB, half the range that -prune has.
    EXPECT_EQ(Apply(), "-pruneduringinit configured above the maximum of 8796093022207 MiB.  Please use a lower number.");
}

TEST_F(BlockManagerArgsTest, BadPruneStopsBeforeLaterOptions)
{
    m_args.OverrideOption("-prune", "-1");
    m_args.OverrideOption("-pruneduringinit", "1000");
    m_args.OverrideOption("-fastprune", "1");
    EXPECT_EQ(Apply(), "Prune cannot be configured with a negative value.");
    // 1000 is a valid size and would have replaced the default, so -1 shows that the option was
    // not reached.
    EXPECT_EQ(m_opts.prune_during_init, -1);
    EXPECT_FALSE(m_opts.fast_prune);

    m_args.OverrideOption("-prune", std::to_string(int64_t{1} << 44));
    EXPECT_NE(Apply(), "");
    // The refused size must leave the target untouched; 0 is still the default from construction.
    EXPECT_EQ(m_opts.prune_target, 0U);
}
