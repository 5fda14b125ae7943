// What a start decides from the mark of a rebuild that a kill cut short: the rebuild options it runs with and the
// refusals they meet, the wipes its own rebuild marks, and the question that offers the rebuild of a failed load.

#include <init.h>
#include <node/rebuild_mark.h>
#include <node/start_recovery.h>

#include <node_init/node_init_fixture.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using node::RebuildMark;
using node_init_test::NodeInitTest;

class StartRecoveryTest : public NodeInitTest
{
protected:
    void LeaveMark(const std::optional<RebuildMark::Kind>& kind)
    {
        if (!kind) return;
        fs::create_directories(NetDir());
        node::WriteRebuildMark(NetDir(), RebuildMark::Of(*kind, /*prune=*/false));
    }
};

constexpr const char* PRUNE_REFUSAL{"Prune mode is incompatible with -reindex-chainstate. Use full -reindex instead."};
constexpr const char* TXINDEX_REFUSAL{"Prune mode is incompatible with -txindex."};

// Marks x options -> the rebuild options the start runs with, and the refusal of its options (nullptr: none).
TEST_F(StartRecoveryTest, AMarkSetsTheRebuildItNamesUnlessAReindexIsGiven)
{
    using Kind = RebuildMark::Kind;
    constexpr std::optional<Kind> NONE{};
    constexpr std::optional<Kind> CHAINSTATE{Kind::REINDEX_CHAINSTATE};
    constexpr std::optional<Kind> REINDEX{Kind::REINDEX};
    struct Case {
        std::optional<Kind> mark;
        std::vector<std::string> args;
        bool reindex;
        bool reindex_chainstate;
        const char* refusal;
    };
    const Case cases[] = {
        {NONE, {}, false, false, nullptr},
        {NONE, {"-prune=550"}, false, false, nullptr},
        {NONE, {"-reindex-chainstate", "-prune=550"}, false, true, PRUNE_REFUSAL},
        // A chain state rebuild resumed runs its refusals whatever the start's options ...
        {CHAINSTATE, {}, false, true, nullptr},
        {CHAINSTATE, {"-prune=550"}, false, true, PRUNE_REFUSAL},
        {CHAINSTATE, {"-txindex"}, false, true, nullptr},
        {CHAINSTATE, {"-reindex=0"}, false, true, nullptr},
        {CHAINSTATE, {"-reindex=auto"}, false, true, nullptr},
        {CHAINSTATE, {"-reindex=auto", "-prune=550"}, false, true, PRUNE_REFUSAL},
        // ... unless the start asks for the reindex that the refusal names, which does every wipe of the mark too.
        {CHAINSTATE, {"-reindex"}, true, false, nullptr},
        {CHAINSTATE, {"-reindex", "-prune=550"}, true, false, nullptr},
        {CHAINSTATE, {"-reindex", "-txindex"}, true, false, nullptr},
        {CHAINSTATE, {"-reindex", "-prune=550", "-txindex"}, true, false, TXINDEX_REFUSAL},
        // The option a start gives keeps its own refusal.
        {CHAINSTATE, {"-reindex", "-reindex-chainstate", "-prune=550"}, true, true, PRUNE_REFUSAL},
        // A reindex resumed has no refusal of its own.
        {REINDEX, {}, true, false, nullptr},
        {REINDEX, {"-reindex=0"}, true, false, nullptr},
        {REINDEX, {"-prune=550"}, true, false, nullptr},
        {REINDEX, {"-txindex"}, true, false, nullptr},
        {REINDEX, {"-reindex-chainstate"}, true, true, nullptr},
        {REINDEX, {"-reindex-chainstate", "-prune=550"}, true, true, PRUNE_REFUSAL},
        {REINDEX, {"-prune=550", "-txindex"}, true, false, TXINDEX_REFUSAL},
    };
    for (const Case& c : cases) {
        std::string label{c.mark ? node::RebuildOption(*c.mark) + " mark:" : "no mark:"};
        for (const std::string& arg : c.args) label += " " + arg;
        fs::remove_all(NetDir());
        LeaveMark(c.mark);
        ArgsManager& args{MakeArgs(c.args)};
        InitParameterInteraction(args);
        EXPECT_EQ(args.GetBoolOption("-reindex", false), c.reindex) << label;
        EXPECT_EQ(args.GetBoolOption("-reindex-chainstate", false), c.reindex_chainstate) << label;
        const size_t before{Reports().size()};
        const bool ok{AppInitParameterInteraction(args)};
        if (!c.refusal) {
            EXPECT_TRUE(ok) << label << ": " << (Reports().size() > before ? Reports().back() : "");
        } else {
            EXPECT_FALSE(ok) << label;
            ASSERT_GT(Reports().size(), before) << label;
            EXPECT_EQ(Reports().back(), c.refusal) << label;
        }
    }
}

// The rebuild a start runs over a mark does every wipe the mark names; only a mark of a reindex says that the
// block index may be half-wiped, and then nothing reads it before its wipe.
TEST_F(StartRecoveryTest, TheRebuildOverAMarkTakesInItsWipes)
{
    using Kind = RebuildMark::Kind;
    struct Case {
        Kind left;
        bool do_reindex;
        bool prune;
        Kind kind;
        bool block_index;
        bool pruned_files;
        bool resumes_block_index_wipe;
    };
    for (const Case& c : {Case{Kind::REINDEX_CHAINSTATE, /*do_reindex=*/true, /*prune=*/true, Kind::REINDEX, true,
                               true, false},
                          Case{Kind::REINDEX_CHAINSTATE, true, false, Kind::REINDEX, true, false, false},
                          Case{Kind::REINDEX_CHAINSTATE, false, false, Kind::REINDEX_CHAINSTATE, false, false, false},
                          Case{Kind::REINDEX, true, true, Kind::REINDEX, true, true, true},
                          Case{Kind::REINDEX, true, false, Kind::REINDEX, true, false, true}}) {
        const std::string label{node::RebuildOption(c.left) + " mark, do_reindex " + std::to_string(c.do_reindex) +
                                ", prune " + std::to_string(c.prune)};
        fs::remove_all(NetDir());
        LeaveMark(c.left);
        const node::PlannedRebuild planned{node::PlanRebuild(NetDir(), c.do_reindex, c.prune, {"txindex"})};
        ASSERT_TRUE(planned.left) << label;
        EXPECT_EQ(planned.mark.kind, c.kind) << label;
        EXPECT_EQ(planned.mark.block_index, c.block_index) << label;
        EXPECT_TRUE(planned.mark.chain_state) << label;
        EXPECT_TRUE(planned.mark.snapshot_chainstate) << label;
        EXPECT_EQ(planned.mark.pruned_files, c.pruned_files) << label;
        EXPECT_EQ(planned.mark.indexes.contains("txindex"), c.do_reindex) << label;
        EXPECT_EQ(planned.ResumesBlockIndexWipe(), c.resumes_block_index_wipe) << label;
    }
    fs::remove_all(NetDir());
    EXPECT_FALSE(node::PlanRebuild(NetDir(), /*do_reindex=*/true, /*prune=*/false, {}).ResumesBlockIndexWipe());
}

TEST_F(StartRecoveryTest, TheResumeIsLoggedAsTheRebuildThatRuns)
{
    GetGlobalLogger().m_to_file = false;
    ASSERT_TRUE(GetGlobalLogger().StartLogging());
    LeaveMark(RebuildMark::Kind::REINDEX_CHAINSTATE);
    EXPECT_FALSE(node::NoteResumedRebuild(NetDir(), /*do_reindex=*/false));
    EXPECT_GE(LineIndex("Resuming an interrupted -reindex-chainstate (rebuild_in_progress names it): every wipe it "
                        "makes is done again"),
              0);
    EXPECT_FALSE(node::NoteResumedRebuild(NetDir(), /*do_reindex=*/true));
    EXPECT_GE(LineIndex("Resuming an interrupted -reindex-chainstate (rebuild_in_progress names it) within this "
                        "-reindex: every wipe it makes is done again"),
              0);
}

TEST_F(StartRecoveryTest, TheRebuildQuestionEndsTheFailureWithOneFullStop)
{
    EXPECT_EQ(node::RebuildQuestion(bilingual_str::FromPlainText("Error loading block database")).untranslated,
              "Error loading block database.\n\nDo you want to rebuild the databases now?");
    EXPECT_EQ(node::RebuildQuestion(bilingual_str::FromPlainText("The block index in /d is missing. Restart with "
                                                                 "-reindex to rebuild it."))
                  .untranslated,
              "The block index in /d is missing. Restart with -reindex to rebuild it.\n\nDo you want to rebuild the "
              "databases now?");
}

} // namespace
