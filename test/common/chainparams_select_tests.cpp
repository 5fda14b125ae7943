#include "args_test_util.h"

#include <chainparams.h>
#include <common/args.h>
#include <consensus/params.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Consensus::BuriedDeployment;
using Consensus::DeploymentIndex;

/** An argument manager that knows the chain options plus the node's own "-fastprune" and "-test". */
void SetUpArgs(ArgsManager& args, const std::vector<std::string>& words)
{
    AddChainSelectionOptions(args);
    args.AddArg("-fastprune", "", ArgsManager::ANY_VALUE, ArgGroup::DEBUG_OPTIONS);
    args.AddArg("-test=<option>", "", ArgsManager::ANY_VALUE, ArgGroup::DEBUG_OPTIONS);
    ASSERT_EQ(Parse(args, words), "");
}

/** The message of the std::runtime_error that `fn` throws, or "" when it returns. */
template <typename Fn>
std::string ErrorOf(Fn fn)
{
    try {
        fn();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

std::string RegtestError(const std::vector<std::string>& words)
{
    ArgsManager args;
    SetUpArgs(args, words);
    return ErrorOf([&] {
        CChainParams::RegTestOptions options;
        ReadRegTestArgs(args, options);
        CChainParams::CreateRegtest(options);
    });
}

std::string SignetError(const std::vector<std::string>& words)
{
    ArgsManager args;
    SetUpArgs(args, words);
    return ErrorOf([&] {
        CChainParams::SigNetOptions options;
        ReadSignetOptions(args, options);
    });
}

} // namespace

TEST(ChainOptions, RegtestOptionErrors)
{
    const struct {
        std::vector<std::string> words;
        const char* error;
    } cases[] = {
        {{"-testactivationheight=segwit@0"}, ""},
        {{"-testactivationheight=segwit@2147483646"}, ""},
        {{"-testactivationheight=segwit@-1"}, "Invalid height value (segwit@-1) for -testactivationheight=name@height."},
        {{"-testactivationheight=segwit@2147483647"},
         "Invalid height value (segwit@2147483647) for -testactivationheight=name@height."},
        {{"-testactivationheight=segwit@ 5"}, "Invalid height value (segwit@ 5) for -testactivationheight=name@height."},
        {{"-testactivationheight=segwit"}, "Invalid format (segwit) for -testactivationheight=name@height."},
        {{"-testactivationheight="}, "Invalid format () for -testactivationheight=name@height."},
        {{"-testactivationheight=taproot@5"}, "Invalid name (taproot@5) for -testactivationheight=name@height."},
        // Listed in the help text, but there is no buried deployment of that name.
        {{"-testactivationheight=blake2b@5"}, "Invalid name (blake2b@5) for -testactivationheight=name@height."},
        // The height is judged before the name.
        {{"-testactivationheight=nope@x"}, "Invalid height value (nope@x) for -testactivationheight=name@height."},
        {{"-vbparams=testdummy:0:9223372036854775807"}, ""},
        {{"-vbparams=testdummy:0"},
         "Version bits parameters malformed, expecting "
         "deployment:start:end[:min_activation_height[:max_activation_height[:active_duration[:threshold]]]]"},
        {{"-vbparams=testdummy:0:1:2:3:4:5:6"},
         "Version bits parameters malformed, expecting "
         "deployment:start:end[:min_activation_height[:max_activation_height[:active_duration[:threshold]]]]"},
        {{"-vbparams=testdummy:x:1"}, "Invalid nStartTime (x)"},
        {{"-vbparams=testdummy:0:"}, "Invalid nTimeout ()"},
        {{"-vbparams=testdummy:0:1:+-1"}, "Invalid min_activation_height (+-1)"},
        {{"-vbparams=testdummy:0:9223372036854775807:0:z"}, "Invalid max_activation_height (z)"},
        {{"-vbparams=testdummy:0:9223372036854775807:0:2147483647:q"}, "Invalid active_duration (q)"},
        {{"-vbparams=testdummy:0:9223372036854775807:0:2147483647:240:t"}, "Invalid threshold (t)"},
        {{"-vbparams=testdummy:0:100:0:500"},
         "Cannot specify both timeout (100) and max_activation_height (500) for deployment testdummy. Use timeout "
         "for BIP9 or max_activation_height for mandatory activation deadline, not both."},
        {{"-vbparams=unknown:0:1"}, "Invalid deployment (unknown)"},
        {{"-vbparams=unknown:x:1"}, "Invalid nStartTime (x)"},
        {{"-vbparams=taproot:0:9223372036854775807:0:2147483647:240"}, ""},
        // Accepted by the reader, refused by the regtest constructor.
        {{"-vbparams=taproot:0:9223372036854775807:0:2147483647:100"},
         "active_duration (100) must be a multiple of nMinerConfirmationWindow (120)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RegtestError(c.words), c.error) << c.words.front();
    }
}

TEST(ChainOptions, RegtestOptionsShapeTheParameters)
{
    ArgsManager args;
    SetUpArgs(args, {"-fastprune", "-con_noretarg=0", "-test=bip94", "-testactivationheight=csv@7",
                     "-testactivationheight=csv@9", "-testactivationheight=cltv@3",
                     "-vbparams=testdummy:1:2", "-vbparams=testdummy:10:9223372036854775807:5:600:240:77"});
    CChainParams::RegTestOptions options;
    ReadRegTestArgs(args, options);
    EXPECT_TRUE(options.fastprune);
    EXPECT_FALSE(options.no_retarget);
    EXPECT_TRUE(options.bip94);
    const auto params = CChainParams::CreateRegtest(options);
    const Consensus::Params& c = params->GetConsensus();
    EXPECT_EQ(c.nCsvHeight, 9); // a later value replaces an earlier one
    EXPECT_EQ(c.nBip65Height, 3);
    EXPECT_EQ(c.nSegwitHeight, 1);
    const auto& dummy = c.Deployment(DeploymentIndex::TestDummy);
    EXPECT_EQ(dummy.nStartTime, 10);
    EXPECT_EQ(dummy.nTimeout, Consensus::VersionBitsDeployment::NO_TIMEOUT);
    EXPECT_EQ(dummy.min_activation_height, 5);
    EXPECT_EQ(dummy.max_activation_height, 600);
    EXPECT_EQ(dummy.active_duration, 240);
    EXPECT_EQ(dummy.threshold, 77);
    EXPECT_EQ(dummy.bit, 28);
    EXPECT_EQ(params->PruneAfterHeight(), 100U);
    EXPECT_TRUE(c.fEnforceBip94);
    EXPECT_FALSE(c.fNoRetargeting);
}

TEST(ChainOptions, RegtestDefaultsWithoutOptions)
{
    ArgsManager args;
    SetUpArgs(args, {});
    CChainParams::RegTestOptions options;
    ReadRegTestArgs(args, options);
    EXPECT_FALSE(options.fastprune);
    EXPECT_TRUE(options.no_retarget);
    EXPECT_FALSE(options.bip94);
    EXPECT_TRUE(options.activation_heights.empty());
    EXPECT_TRUE(options.version_bits_parameters.empty());
}

TEST(ChainOptions, SignetOptionErrors)
{
    const struct {
        std::vector<std::string> words;
        const char* error;
    } cases[] = {
        {{"-signetchallenge=51"}, ""},
        {{"-signetchallenge=51", "-signetchallenge=51"}, "-signetchallenge cannot be multiple values."},
        {{"-signetchallenge=5x"}, "-signetchallenge must be hex, not '5x'."},
        {{"-signetblocktime=0"}, "-signetblocktime cannot be set without -signetchallenge"},
        {{"-signetchallenge=51", "-signetblocktime=0"}, "-signetblocktime must be greater than 0"},
        {{"-signetchallenge=51", "-signetblocktime=-5"}, "-signetblocktime must be greater than 0"},
        {{"-signetchallenge=51", "-signetblocktime=30"}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SignetError(c.words), c.error) << c.words.back();
    }
}

TEST(ChainOptions, SignetOptionsFillTheRecord)
{
    ArgsManager args;
    SetUpArgs(args, {"-signetseednode=a.example:1234", "-signetseednode=b.example", "-signetchallenge=",
                     "-signetblocktime=360"});
    CChainParams::SigNetOptions options;
    ReadSignetOptions(args, options);
    ASSERT_TRUE(options.seeds);
    EXPECT_EQ(*options.seeds, (std::vector<std::string>{"a.example:1234", "b.example"}));
    ASSERT_TRUE(options.challenge);
    EXPECT_TRUE(options.challenge->empty()); // an empty value is an empty challenge
    EXPECT_EQ(options.block_time_seconds, 360);

    ArgsManager none;
    SetUpArgs(none, {});
    CChainParams::SigNetOptions defaults;
    ReadSignetOptions(none, defaults);
    EXPECT_FALSE(defaults.seeds);
    EXPECT_FALSE(defaults.challenge);
    EXPECT_EQ(defaults.block_time_seconds, 720);
}

TEST(ChainOptions, SelectionReplacesParametersOnlyWhenTheOptionsAreValid)
{
    // Selection reads the process-wide argument manager; register its options once, parse anew each time.
    ArgsManager& args = g_args_manager;
    SetUpArgs(args, {"-signetchallenge=52"});
    SelectChainParams(NetworkType::Signet);
    const MessageStartChars custom = CurrentChainParams().MessageStart();
    EXPECT_NE(custom, CChainParams::CreateSignet({})->MessageStart());
    EXPECT_EQ(CurrentBaseChainParams().data_dir, "signet");

    ASSERT_EQ(Parse(args, {"-signetchallenge=zz"}), "");
    EXPECT_EQ(ErrorOf([] { SelectChainParams(NetworkType::Signet); }), "-signetchallenge must be hex, not 'zz'.");
    EXPECT_EQ(CurrentChainParams().MessageStart(), custom); // the earlier selection stays

    ASSERT_EQ(Parse(args, {}), "");
    SelectChainParams(NetworkType::Regtest);
    EXPECT_EQ(CurrentChainParams().GetNetworkType(), NetworkType::Regtest);
    EXPECT_EQ(CurrentBaseChainParams().rpc_port, 25443);
}
