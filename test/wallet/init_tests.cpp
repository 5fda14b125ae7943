/*
 * Checks which value the wallet's parameter interaction leaves in the global implicit-segwit
 * switch. Each case parses its own command line into the process-wide argument manager, presets
 * the switch, runs the interaction and compares the result. Switch and arguments are put back at
 * the end, because other tests in the process share both.
 */
#include <wallet/init.h>

#include <common/args.h>
#include <script/signingprovider.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wallet {
namespace {

void Parse(const std::vector<std::string>& words)
{
    // The parser takes the first word as the program name, so options start at index one.
    std::vector<const char*> argv{"orrindeld"};
    for (const auto& w : words) argv.push_back(w.c_str());
    std::string error;
    ASSERT_TRUE(g_args_manager.ParseCommandLine(int(argv.size()), argv.data(), error)) << error;
}

TEST(WalletInit, ImplicitSegwitFollowsItsOptionUnlessTheWalletIsDisabled)
{
    // Parameter interaction reads the process-wide argument manager: register once, parse anew for each case.
    g_wallet_init.AddWalletOptions(g_args_manager);
    g_args_manager.AddArg("-blocksonly", "", ArgsManager::ANY_VALUE, ArgGroup::CONNECTION_OPTIONS);
    const bool initial{g_wallet_implicit_segwit};
    const struct {
        std::vector<std::string> words;
        bool before, after;
    } cases[]{
        {{}, true, false},
        {{"-walletimplicitsegwit"}, false, true},
        {{"-walletimplicitsegwit=0"}, true, false},
        // The wallet is off: the switch keeps whatever it held.
        {{"-disablewallet", "-walletimplicitsegwit=0"}, true, true},
        {{"-disablewallet", "-walletimplicitsegwit", "-wallet=a"}, false, false},
    };
    for (const auto& c : cases) {
        Parse(c.words);
        // Where the interaction must write the switch, before is the opposite of after, so leaving
        // it untouched fails the case.
        g_wallet_implicit_segwit = c.before;
        EXPECT_TRUE(g_wallet_init.ParameterInteraction());
        EXPECT_EQ(g_wallet_implicit_segwit, c.after) << ::testing::PrintToString(c.words);
    }
    g_wallet_implicit_segwit = initial;
    Parse({});
}

} // namespace
} // namespace wallet
