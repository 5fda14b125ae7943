// The peer manager's options: defaults, clamping, the size in bytes and the errors.

#include <node/peerman_args.h>

#include <common/args.h>
#include <init/report.h>
#include <net_processing.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Runs command-line words through a real ArgsManager into node::ApplyArgsManOptions and checks the
// PeerManager::Options record that comes out. Apply registers the names in this table, parses the
// words and returns the error text or nothing, while the fixture's message handler gathers
// warnings in m_warnings. A test can therefore check the changed fields, the warnings and the
// error separately. Apply expects parsing to succeed, so an option has to be listed here before a
// test can pass it.
const char* const PEERMAN_ARGS_OPTIONS[]{"-blocksonly", "-txreconciliation", "-maxorphantx",
                                         "-blockreconstructionextratxn", "-blockreconstructionextratxnsize",
                                         "-capturemessages", "-maxstaleoutbound"};

class PeermanArgsTest : public ::testing::Test
{
protected:
    std::vector<std::string> m_warnings;
    // Whatever handler was installed before the test; TearDown puts it back, because the lambda
    // set in SetUp captures this and must not outlive the fixture.
    InitMessageHandler m_old_handler;

    void SetUp() override
    {
        // Errors are dropped here, so an empty m_warnings says nothing about them; Apply reports a
        // failure through its return value instead.
        m_old_handler = SetInitMessageHandler([this](const bilingual_str& message, bool is_error) {
            if (!is_error) m_warnings.push_back(message.untranslated);
        });
    }
    void TearDown() override { SetInitMessageHandler(m_old_handler); }

    /** Applies the words to a default record; the error text, or nothing. */
    std::optional<std::string> Apply(const std::vector<std::string>& words, PeerManager::Options& opts)
    {
        // A new manager for each call, so words from an earlier Apply are forgotten while opts
        // keeps what that call wrote.
        ArgsManager args;
        for (const char* name : PEERMAN_ARGS_OPTIONS) {
            args.AddArg(name, "", ArgsManager::ANY_VALUE, ArgGroup::DEBUG_OPTIONS);
        }
        // The first element stands for the program name, which the parser skips. The other
        // pointers borrow from words, which outlives the parse.
        std::vector<const char*> argv{"orrindeld"};
        for (const std::string& w : words) argv.push_back(w.c_str());
        std::string parse_error;
        EXPECT_TRUE(args.ParseCommandLine(int(argv.size()), argv.data(), parse_error)) << parse_error;
        const auto applied{node::ApplyArgsManOptions(args, opts)};
        if (!applied) return util::ResultErrorText(applied).untranslated;
        return std::nullopt;
    }
};

TEST_F(PeermanArgsTest, DefaultsStayWithoutOptions)
{
    PeerManager::Options opts;
    EXPECT_EQ(Apply({}, opts), std::nullopt);
    EXPECT_EQ(opts.max_extra_txs, 32768u);
    EXPECT_EQ(opts.max_extra_txs_bytes, 10'000'000u);
    EXPECT_EQ(opts.max_orphan_txs, 100u);
    EXPECT_EQ(opts.max_headers_per_message, 2000u);
    EXPECT_EQ(opts.max_stale_outbound, 8u);
    EXPECT_FALSE(opts.blocks_only);
    EXPECT_FALSE(opts.reconcile_txs);
    EXPECT_FALSE(opts.capture_messages);
    EXPECT_FALSE(opts.deterministic_random);
    EXPECT_TRUE(m_warnings.empty());
}

TEST_F(PeermanArgsTest, ValuesAreClampedIntoTheirFields)
{
    struct Case {
        std::string word;
        // A pointer to member lets one loop check a different field for each row.
        uint32_t PeerManager::Options::*field;
        uint32_t expected;
    };
    // 5000000000 does not fit in 32 bits, so it becomes 4294967295, the largest uint32_t, instead
    // of wrapping to 705032704; negatives become 0.
    const std::vector<Case> cases{
        {"-maxorphantx=5000000000", &PeerManager::Options::max_orphan_txs, 4294967295u},
        {"-maxorphantx=-1", &PeerManager::Options::max_orphan_txs, 0u},
        {"-maxorphantx=7", &PeerManager::Options::max_orphan_txs, 7u},
        {"-blockreconstructionextratxn=5000000000", &PeerManager::Options::max_extra_txs, 4294967295u},
        {"-blockreconstructionextratxn=12", &PeerManager::Options::max_extra_txs, 12u},
        {"-maxstaleoutbound=-3", &PeerManager::Options::max_stale_outbound, 0u},
        {"-maxstaleoutbound=10", &PeerManager::Options::max_stale_outbound, 10u},
        {"-maxstaleoutbound=0", &PeerManager::Options::max_stale_outbound, 0u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        PeerManager::Options opts;
        EXPECT_EQ(Apply({c.word}, opts), std::nullopt);
        EXPECT_EQ(opts.*c.field, c.expected);
    }
    EXPECT_TRUE(m_warnings.empty()); // neither a negative nor the largest value warns
}

TEST_F(PeermanArgsTest, AStaleOutboundLimitAboveTenIsReducedWithOneWarning)
{
    PeerManager::Options opts;
    EXPECT_EQ(Apply({"-maxstaleoutbound=25"}, opts), std::nullopt);
    EXPECT_EQ(opts.max_stale_outbound, 10u);
    EXPECT_EQ(m_warnings, std::vector<std::string>{"Reducing -maxstaleoutbound from 25 to 10, the maximum supported value."});
}

TEST_F(PeermanArgsTest, TheExtraPoolSizeIsReadInMegabytes)
{
    struct Case {
        std::string value;
        uint64_t bytes;
    };
    // A megabyte is 1,000,000 bytes here, so 0.5 gives 500,000 and 0.0001 gives 100. The last row
    // would need about 10^20 bytes, more than 64 bits hold, and stops 15 below the largest
    // uint64_t.
    const std::vector<Case> cases{
        {"0.5", 500'000},
        {"10", 10'000'000},
        {"0.0001", 100},
        {"0", 0},
        {"-2", 0},
        {"99999999999999", 18'446'744'073'709'551'600u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        PeerManager::Options opts;
        EXPECT_EQ(Apply({"-blockreconstructionextratxnsize=" + c.value}, opts), std::nullopt);
        EXPECT_EQ(opts.max_extra_txs_bytes, c.bytes);
    }
    PeerManager::Options opts;
    EXPECT_EQ(Apply({"-blockreconstructionextratxnsize=x"}, opts), "Parse error ('x')");
}

TEST_F(PeermanArgsTest, BooleanOptionsOverwriteOnlyWhenSet)
{
    PeerManager::Options opts;
    // Set against its default of false, so that the first call would be caught if it reset an
    // option that was not given.
    opts.capture_messages = true;
    EXPECT_EQ(Apply({"-blocksonly", "-txreconciliation=1"}, opts), std::nullopt);
    EXPECT_TRUE(opts.blocks_only);
    EXPECT_TRUE(opts.reconcile_txs);
    EXPECT_TRUE(opts.capture_messages);
    EXPECT_EQ(Apply({"-capturemessages=0", "-blocksonly=0"}, opts), std::nullopt);
    EXPECT_FALSE(opts.capture_messages);
    EXPECT_FALSE(opts.blocks_only);
}

} // namespace
