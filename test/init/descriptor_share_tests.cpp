/*
 * Pins, with tables of worked figures, how a limit on open descriptors is split between files
 * already held, a core reserve, automatic peers, files opened later and the HTTP server. The first
 * two tests check the split and the allowance inside it. The third feeds the advised figures back
 * into the split to show that they are enough and no larger than needed. The last checks how the
 * server's cap, its floor and the number of peers are read from the command line.
 */
#include <common/args.h>
#include <init/descriptor_share.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

// Peers are cut only by what the server lacks of its floor. With a limit of 300, taking off 16
// held, 135 for peers and reserve, 60 + 64 for later files and 1 newcomer leaves 24, so 8 of the
// 125 peers go: 117 stay and the server gets 32.
TEST(DescriptorShare, PeersGiveWayToTheHTTPServersFloorAndTheServerKeepsWhatRemains)
{
    struct Case {
        const char* name;
        int64_t limit, held, core_reserve, automatic;
        size_t http_wanted, http_floor;
        int64_t automatic_after;
        size_t http_after;
    };
    // The wanted cap also bounds the floor: a server that wants 4 takes nothing from the peers
    // although its floor is 32. Results stop at 0 peers and 1 connection even where the sum is
    // negative, as in 50 - 16 - 10 - 74 - 1.
    const std::vector<Case> cases{
        {"a limit beyond every need", 1 << 20, 16, 10, 125, 1000, 32, 125, 1000},
        // 1024 - 16 held - 135 for the peers - (204 + 64) for later files - 1 newcomer.
        {"a hard limit of 1024 at the defaults", 1024, 16, 10, 125, 1000, 32, 125, 604},
        {"exactly the floor", 310, 16, 10, 125, 1000, 32, 125, 32},
        {"the peers give what the floor lacks", 300, 16, 10, 125, 1000, 32, 117, 32},
        {"a limit too small even without peers", 150, 16, 10, 125, 1000, 32, 0, 29},
        {"nothing left at all", 50, 16, 10, 125, 1000, 32, 0, 1},
        {"a floor above the wanted cap", 300, 16, 10, 125, 4, 32, 125, 4},
        // -maxconnections=2000 under a hard limit of 1024: the start first allows 1014 (1024 - 10).
        {"many peers asked for", 1024, 5, 10, 1014, 1000, 32, 708, 32},
        {"no peers", 300, 16, 10, 0, 1000, 32, 0, 149},
        {"negative figures count as none", 1024, -5, -1, -7, 0, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const init::DescriptorShare share{
            init::ShareDescriptors(c.limit, c.held, c.core_reserve, c.automatic, c.http_wanted, c.http_floor)};
        EXPECT_EQ(share.automatic_connections, c.automatic_after);
        EXPECT_EQ(share.http_connections, c.http_after);
    }
}

TEST(DescriptorShare, LaterFilesKeepAFifthOfTheLimitAndSomeMoreWithinABound)
{
    // The fifth is rounded down: 4795 gives 959 + 64 = 1023, and 4800 gives 960 + 64 = 1024, where
    // the bound is reached. A limit of 1 still yields 64, but zero and negative limits yield
    // nothing.
    for (const auto& [limit, kept] : std::vector<std::pair<int64_t, int64_t>>{
             {-1, 0}, {0, 0}, {1, 64}, {1024, 268}, {4795, 1023}, {4800, init::MAX_LATER_FILES_FDS},
             {int64_t{1} << 40, init::MAX_LATER_FILES_FDS}}) {
        EXPECT_EQ(init::LaterFilesAllowance(limit), kept) << limit;
    }
}

TEST(DescriptorShare, TheAdviceFollowedOnceLetsTheServerKeepAllItAsksFor)
{
    struct Case {
        const char* name;
        // The peers left by the start (automatic) and those requested (asked) differ only in the
        // row with a limit of 128: 128 - 16 - 11 - 89 - 1 leaves 11, below the floor of 32, so
        // none of the 125 remain.
        int64_t limit, held, core_reserve, automatic, asked;
        size_t http_wanted;
        std::optional<int64_t> max_connections;
        int64_t open_files;
    };
    // At a limit of 1024, 1024 - 16 - 10 - 268 - 1 leaves 729 for peers and server together. A cap
    // of 700 therefore allows 29 peers, 721 allows 8, and 722 would allow 7, too few to be
    // advised, so no peer count is given.
    const std::vector<Case> cases{
        // Fewer peers would not do: only a higher limit keeps a thousand connections.
        {"a hard limit of 1024 at the defaults", 1024, 16, 10, 125, 125, 1000, std::nullopt, 1519},
        {"no peers at all", 1024, 16, 11, 0, 0, 1000, std::nullopt, 1364},
        {"a cap that fewer peers make room for", 1024, 16, 10, 125, 125, 700, 29, 1144},
        {"peers down to the least advised", 1024, 16, 10, 125, 125, 721, 8, 1171},
        {"peers one below it", 1024, 16, 10, 125, 125, 722, std::nullopt, 1172},
        // Beyond 4,800 descriptors the later files' allowance stays at its most.
        {"a cap beyond the allowance's growth", 1024, 16, 10, 125, 125, 5000, std::nullopt, 6176},
        // The start lowered the peers to leave the server its floor: the limit named gives them back too.
        {"peers the limit lowered", 128, 16, 11, 0, 125, 1000, std::nullopt, 1521},
    };
    constexpr size_t FLOOR{32};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const init::DescriptorAdvice advice{
            init::AdviseDescriptors(c.limit, c.held, c.core_reserve, c.automatic, c.asked, c.http_wanted)};
        EXPECT_EQ(advice.max_connections, c.max_connections);
        EXPECT_EQ(advice.open_files, c.open_files);
        // Repeats the split with another limit or peer count and the case's other figures
        // unchanged, so the advice is judged by the same arithmetic that the first test pins.
        const auto kept{[&](int64_t limit, int64_t automatic) {
            return init::ShareDescriptors(limit, c.held, c.core_reserve, automatic, c.http_wanted, FLOOR).http_connections;
        }};
        // The server has to fall short at first, or the checks below would say nothing about the
        // advice.
        ASSERT_LT(kept(c.limit, c.automatic), c.http_wanted);
        // Each advice is the least change that keeps them all, beside the peers asked for.
        EXPECT_EQ(kept(advice.open_files, c.asked), c.http_wanted);
        // A fifth of the limit goes to later files, so some steps gain the server nothing: at the
        // defaults 1519 and 1520 both leave 1000. The smaller is expected, as 1518 leaves 999.
        EXPECT_LT(kept(advice.open_files - 1, c.asked), c.http_wanted);
        if (advice.max_connections) {
            EXPECT_EQ(kept(c.limit, *advice.max_connections), c.http_wanted);
            // One more peer costs the server one connection: with a cap of 700, 30 peers leave it
            // 699.
            EXPECT_LT(kept(c.limit, *advice.max_connections + 1), c.http_wanted);
            EXPECT_GE(*advice.max_connections, init::MIN_ADVISED_PEERS);
        }
    }
}

TEST(DescriptorShare, TheOptionsAreReadAsTheStartAndTheServerReadThem)
{
    struct Case {
        std::vector<std::string> arguments;
        size_t wanted, floor;
        int64_t asked; //!< automatic peer connections, beside a core reserve of 10
    };
    // Zero and negative values are raised to 1 connection and a floor of 2, while the peers stop
    // at 0. The 1014 peers and their reserve of 10 make 1024.
    const std::vector<Case> cases{
        {{}, 1000, 32, 125},
        {{"-rpcmaxconnections=50", "-rpcthreads=4"}, 50, 8, 125},
        {{"-rpcmaxconnections=0", "-rpcthreads=0", "-maxconnections=0"}, 1, 2, 0},
        {{"-rpcmaxconnections=-3", "-rpcthreads=-1", "-maxconnections=-1"}, 1, 2, 0},
        // The start gives the peers no more than the most descriptors it keeps for them, with their reserve.
        {{"-maxconnections=2000"}, 1000, 32, 1014},
    };
    for (const Case& c : cases) {
        ArgsManager args;
        for (const char* name : {"-rpcmaxconnections", "-rpcthreads", "-maxconnections"}) {
            args.AddArg(name, "", ArgsManager::ANY_VALUE, ArgGroup::RPC_OPTIONS);
        }
        // The array borrows the characters of the case's strings, which outlive the parse. Its
        // first entry takes the place of the program name and is not read as an option.
        std::vector<const char*> argv{"orrindeld"};
        for (const std::string& argument : c.arguments) argv.push_back(argument.c_str());
        std::string error;
        ASSERT_TRUE(args.ParseCommandLine(int(argv.size()), argv.data(), error)) << error;
        SCOPED_TRACE(c.arguments.empty() ? "(defaults)" : c.arguments.front());
        EXPECT_EQ(init::WantedHTTPConnections(args), c.wanted);
        EXPECT_EQ(init::MinHTTPConnections(args), c.floor);
        EXPECT_EQ(init::AskedAutomaticConnections(args, 10), c.asked);
    }
}

} // namespace
