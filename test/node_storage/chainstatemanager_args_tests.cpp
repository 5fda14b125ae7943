// The chainstate manager's options read from the command line.

#include <node/chainstatemanager_args.h>

#include <common/args.h>
#include <common/system.h>
#include <consensus/work/retarget.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Returns the error text, empty on success. The options are changed in place, and the tests also
// look at them after a failure to see how far the call got.
std::string Apply(const ArgsManager& args, kernel::ChainstateManagerOpts& opts)
{
    return util::ResultErrorText(node::ApplyArgsManOptions(args, opts)).untranslated;
}

} // namespace

TEST(ChainstateManagerArgs, Defaults)
{
    ArgsManager args;
    kernel::ChainstateManagerOpts opts;
    EXPECT_EQ(Apply(args, opts), "");
    EXPECT_FALSE(opts.check_block_index);
    EXPECT_TRUE(opts.use_checkpoints);
    // Work and block hash stay unset without their options. Unset differs from zero:
    // -assumevalid=0 stores a zero hash, as WorkAndHashValues checks.
    EXPECT_FALSE(opts.minimum_chain_work);
    EXPECT_FALSE(opts.assumed_valid_block);
    EXPECT_EQ(opts.max_tip_age, std::chrono::seconds{86400});
    // The expected value depends on the machine the test runs on; with a single core it is 0.
    EXPECT_EQ(opts.script_check_threads, int32_t(GetNumCores()) - 1);
    EXPECT_EQ(opts.signature_cache_bytes, 16U << 20);
    EXPECT_EQ(opts.script_execution_cache_bytes, 16U << 20);
}

TEST(ChainstateManagerArgs, CheckBlockIndex)
{
    // An option given without a value counts as 1, and other numbers are kept as they are, not
    // reduced to on or off.
    for (const auto& [text, expected] : {std::pair{"", 1}, std::pair{"0", 0}, std::pair{"7", 7}}) {
        ArgsManager args;
        args.OverrideOption("-checkblockindex", text);
        kernel::ChainstateManagerOpts opts;
        EXPECT_EQ(Apply(args, opts), "");
        EXPECT_EQ(opts.check_block_index, expected) << text;
    }
}

TEST(ChainstateManagerArgs, WorkAndHashValues)
{
    ArgsManager args;
    args.OverrideOption("-minimumchainwork", "0x1234");
    args.OverrideOption("-assumevalid", "0");
    args.OverrideOption("-checkpoints", "0");
    args.OverrideOption("-maxtipage", "60");
    kernel::ChainstateManagerOpts opts;
    EXPECT_EQ(Apply(args, opts), "");
    EXPECT_EQ(opts.minimum_chain_work, arith_uint256{0x1234});
    EXPECT_EQ(opts.assumed_valid_block, uint256{});
    EXPECT_FALSE(opts.use_checkpoints);
    EXPECT_EQ(opts.max_tip_age, std::chrono::seconds{60});

    // One text has a character that is not a hex digit, the other is one digit longer than the 64
    // that a 256-bit hash can take.
    for (const std::string& bad : {std::string{"12g4"}, std::string(65, 'a')}) {
        ArgsManager a;
        a.OverrideOption("-assumevalid", bad);
        kernel::ChainstateManagerOpts o;
        EXPECT_EQ(Apply(a, o), "Invalid assumevalid block hash specified (" + bad +
                                   "), must be up to 64 hex digits (or 0 to disable)");
    }

    // A bad work value fails before the hash is looked at.
    ArgsManager both;
    both.OverrideOption("-minimumchainwork", "xyz");
    both.OverrideOption("-assumevalid", "0");
    both.OverrideOption("-par", "3");
    kernel::ChainstateManagerOpts o;
    // The options are applied in order and the first error ends the call. The zero hash and -par=3
    // are valid, yet they leave no trace: the hash stays unset and the thread count keeps its
    // initial 0, where 3 would have given 2.
    EXPECT_EQ(Apply(both, o), "Invalid minimum work specified (xyz), must be up to 64 hex digits");
    EXPECT_FALSE(o.assumed_valid_block);
    EXPECT_EQ(o.script_check_threads, 0);
}

TEST(ChainstateManagerArgs, ScriptThreads)
{
    const int64_t cores{GetNumCores()};
    // A positive value n gives n - 1 threads, so 1 means none. Zero or a negative value is added
    // to the core count first: with 8 cores, 0 gives 7 and -2 gives 5. The last row leaves more
    // cores free than there are and must end at 0. The int64_t casts keep the pairs of one type,
    // which the braced list needs.
    for (const auto& [par, expected] : {std::pair{int64_t{0}, cores - 1}, std::pair{int64_t{-2}, cores - 3},
                                        std::pair{int64_t{1}, int64_t{0}}, std::pair{int64_t{4}, int64_t{3}},
                                        std::pair{-cores - 5, int64_t{0}}}) {
        ArgsManager args;
        args.OverrideOption("-par", par);
        kernel::ChainstateManagerOpts opts;
        EXPECT_EQ(Apply(args, opts), "");
        // On a machine with one or two cores the row for -2 computes cores - 3 below zero, so the
        // expectation needs the same floor as the code.
        EXPECT_EQ(opts.script_check_threads, std::max<int64_t>(expected, 0)) << par;
    }
}

TEST(ChainstateManagerArgs, SignatureCacheSize)
{
    // The size is split evenly between the two caches, so a count of MiB is shifted by 19 instead
    // of 20: 32 MiB gives 16 MiB each. A negative size counts as 0. The last row is 2^43 - 1, the
    // largest count whose bytes stay below 2^63.
    for (const auto& [mib, expected] : {std::pair{"-5", uint64_t{0}}, std::pair{"32", uint64_t{16} << 20},
                                        std::pair{"8796093022207", uint64_t{8796093022207} << 19}}) {
        ArgsManager args;
        args.OverrideOption("-maxsigcachesize", mib);
        kernel::ChainstateManagerOpts opts;
        EXPECT_EQ(Apply(args, opts), "") << mib;
        EXPECT_EQ(opts.signature_cache_bytes, expected) << mib;
        EXPECT_EQ(opts.script_execution_cache_bytes, expected) << mib;
    }
    // Beyond what a signed 64-bit byte count can hold.
    for (const char* mib : {"8796093022208", "9223372036854775807"}) {
        ArgsManager args;
        args.OverrideOption("-maxsigcachesize", mib);
        kernel::ChainstateManagerOpts opts;
        EXPECT_EQ(Apply(args, opts), std::string{"-maxsigcachesize of "} + mib +
                                         " MiB is too large: the largest accepted value is 8796093022207 MiB");
        // A refused size leaves the default of 16 MiB in place.
        EXPECT_EQ(opts.signature_cache_bytes, 16U << 20);
    }
}
