// The scan hold's transitions (wallet/scan_hold.h), each carried into a wallet file as the wallet carries it, and what
// the file then tells the next load: a scan that reads to the end, one stopped, one killed at each step, one cut short
// by a damaged copy or a failed write, the load's catch-up, a load below its hold (a rebuild's) killed at each step,
// and a hold that an older build overwrote. The chain is a row of made-up block hashes: the hold needs no node.

#include <wallet/scan_hold.h>

#include <chain.h>
#include <uint256.h>
#include <wallet/walletdb.h>

#include <wallet/wallet_object_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace wallet;
using wallet_object_test::SwitchedWritesDatabase;

namespace {

using Event = ScanHold::Event;
using State = ScanHold::State;

constexpr int32_t HOLD_TEST_TIP{40};

//! The made-up hash of the block at a height: never zero, which names the genesis block's parent.
uint256 HoldTestBlock(int32_t height)
{
    uint256 hash;
    hash.data()[0] = static_cast<unsigned char>(height + 1);
    hash.data()[31] = 0xb1;
    return hash;
}

CBlockLocator HoldTestLocator(int32_t height) { return CBlockLocator{{HoldTestBlock(height)}}; }

/** What the file tells the next load: the height of its best block (-1 for the empty locator, below the genesis
 *  block), whether that best block is a hold (the record names it: the load scans from it whatever the wallet's
 *  birth time), and whether a record is there at all. */
struct HoldTestFile {
    int32_t best_block;
    bool held;
    bool record{held};

    friend bool operator==(const HoldTestFile&, const HoldTestFile&) = default;
};

std::ostream& operator<<(std::ostream& os, const HoldTestFile& file)
{
    return os << "best block " << file.best_block << (file.held ? ", held" : "") << (file.record ? ", record" : "");
}

class ScanHoldTest : public WalletDbTest
{
protected:
    void SetUp() override { Start("w"); }

    /** A new wallet file of the name, whose wallet has processed the tip and stored it, and holds nothing. */
    void Start(const std::string& name)
    {
        m_name = name;
        m_hold = ScanHold{};
        Open();
        ASSERT_TRUE(Apply(Event::PERSIST));
        ASSERT_EQ(File(), (HoldTestFile{HOLD_TEST_TIP, false}));
    }

    void Open()
    {
        m_db.reset();
        m_db = std::make_unique<SwitchedWritesDatabase>(wallet_object_test::OpenSQLiteWallet(Dir() / m_name));
    }

    /** The event carried out as the wallet carries it: its write, and the hold after it, or the hold that stays when
     *  the write failed. False then. */
    bool Apply(Event event, int32_t height = 0, const uint256& block = uint256{})
    {
        const ScanHoldStep step{m_hold.Step(event, height, block)};
        WalletBatch batch{*m_db};
        const bool written{ApplyScanHoldStep(batch, m_hold, step, HoldTestLocator, HoldTestLocator(HOLD_TEST_TIP))};
        m_hold = written ? step.next : step.if_not_written;
        return written;
    }

    HoldTestFile File()
    {
        WalletBatch batch{*m_db};
        CBlockLocator locator;
        EXPECT_TRUE(batch.FetchBestBlock(locator));
        const std::optional<uint256> record{batch.FetchScanHold()};
        const uint256 best{locator.IsNull() ? uint256{} : locator.vHave.front()};
        return HoldTestFile{locator.IsNull() ? -1 : best.data()[0] - 1, record == best, record.has_value()};
    }

    /** The process is killed: what the file holds is all the next load has. It loads the wallet as the wallet's
     *  load does, the node's chain ending at chain_tip: its catch-up goes on from a hold the file holds, or, with
     *  the chain below the held block (a rebuild's start), the hold waits for that block. */
    void KillAndLoad(int32_t chain_tip = HOLD_TEST_TIP)
    {
        Open();
        const HoldTestFile file{File()};
        m_hold = ScanHold::AtLoad(file.record);
        if (!file.held) return;
        if (file.best_block > chain_tip) {
            ASSERT_TRUE(Apply(Event::AWAIT, 0, HoldTestBlock(file.best_block)));
        } else {
            ASSERT_TRUE(Apply(Event::LOADED, file.best_block + 1));
        }
    }

    /** The node connects the block at the height: the block handler's events for it, without the best block it
     *  stores for its records (PERSIST, which the caller applies where the handler would). */
    void Connect(int32_t height)
    {
        ASSERT_TRUE(Apply(Event::REACHED, height + 1, HoldTestBlock(height)));
    }

    void ExpectHold(State state, int32_t height)
    {
        EXPECT_EQ(m_hold.state(), state) << m_hold.ToString();
        EXPECT_EQ(m_hold.height(), height) << m_hold.ToString();
    }

    std::string m_name;
    std::unique_ptr<SwitchedWritesDatabase> m_db;
    ScanHold m_hold;
};

TEST_F(ScanHoldTest, AScanThatReadsToTheEndMovesItsHoldUpAsItGoesAndEndsIt)
{
    // Held in memory until the import's first record: the file still names the tip.
    ASSERT_TRUE(Apply(Event::HOLD, 10));
    ExpectHold(State::HELD, 10);
    EXPECT_EQ(File(), (HoldTestFile{HOLD_TEST_TIP, false}));
    ASSERT_TRUE(Apply(Event::STORE));
    ExpectHold(State::STORED, 10);
    EXPECT_EQ(File(), (HoldTestFile{9, true}));
    // The chain's events store no best block meanwhile; the progress moves the hold up, never down.
    ASSERT_TRUE(Apply(Event::PERSIST));
    EXPECT_EQ(File(), (HoldTestFile{9, true}));
    ASSERT_TRUE(Apply(Event::PROGRESS, 15));
    EXPECT_EQ(File(), (HoldTestFile{14, true}));
    ASSERT_TRUE(Apply(Event::PROGRESS, 12));
    EXPECT_EQ(File(), (HoldTestFile{14, true}));
    ASSERT_TRUE(Apply(Event::FINISH));
    ExpectHold(State::NONE, 0);
    EXPECT_EQ(File(), (HoldTestFile{HOLD_TEST_TIP, false}));
    EXPECT_FALSE(m_hold.RecordMayBeInFile());
}

TEST_F(ScanHoldTest, AStopKeepsTheHoldWhereTheScanGotForTheRestOfTheRunAndTheNextLoadGoesOnFromThere)
{
    for (const bool save_fails : {false, true}) {
        SCOPED_TRACE(save_fails ? "the stop's save fails" : "the stop's save is written");
        Start(save_fails ? "save_fails" : "saved");
        ASSERT_TRUE(Apply(Event::HOLD, 10));
        ASSERT_TRUE(Apply(Event::STORE));
        ASSERT_TRUE(Apply(Event::PROGRESS, 15));
        // The stop saves the scan's progress at the last block it scanned, then cuts the scan at the next one.
        if (save_fails) m_db->m_failures.types = {"bestblock_nomerkle"};
        EXPECT_EQ(Apply(Event::PROGRESS, 18), !save_fails);
        m_db->m_failures.types.clear();
        ASSERT_TRUE(Apply(Event::CUT, 18));
        const int32_t kept{save_fails ? 15 : 18};
        ExpectHold(State::KEPT, kept);
        EXPECT_EQ(File(), (HoldTestFile{kept - 1, true}));
        // Nothing later moves it: not a block event, the end of the reservation, a later scan's progress.
        for (const Event later : {Event::PERSIST, Event::FINISH}) ASSERT_TRUE(Apply(later));
        ASSERT_TRUE(Apply(Event::PROGRESS, 30));
        EXPECT_EQ(File(), (HoldTestFile{kept - 1, true}));

        KillAndLoad();
        ExpectHold(State::FOLLOWING, kept);
        EXPECT_EQ(File(), (HoldTestFile{kept - 1, true}));
        // The catch-up's own reservation ends before it hands the hold over: the tip is of the birth time.
        ASSERT_TRUE(Apply(Event::FINISH));
        EXPECT_EQ(File(), (HoldTestFile{kept - 1, true}));
        ASSERT_TRUE(Apply(Event::CAUGHT_UP));
        EXPECT_EQ(File(), (HoldTestFile{HOLD_TEST_TIP, false}));
    }
}

TEST_F(ScanHoldTest, AKillAtAnyStepLeavesTheNextLoadNothingUnscanned)
{
    struct Kill {
        std::string after;
        std::vector<std::pair<Event, int32_t>> events;
        HoldTestFile file;
    };
    const std::vector<Kill> kills{
        // Before the hold is in the file the import has stored nothing that needs the scan.
        {"the hold in memory", {{Event::HOLD, 10}}, {HOLD_TEST_TIP, false}},
        {"the hold stored", {{Event::HOLD, 10}, {Event::STORE, 0}}, {9, true}},
        {"a progress save", {{Event::HOLD, 10}, {Event::STORE, 0}, {Event::PROGRESS, 15}}, {14, true}},
        {"a block event during the scan",
         {{Event::HOLD, 10}, {Event::STORE, 0}, {Event::PROGRESS, 15}, {Event::PERSIST, 0}},
         {14, true}},
        {"the end", {{Event::HOLD, 10}, {Event::STORE, 0}, {Event::PROGRESS, 15}, {Event::FINISH, 0}},
         {HOLD_TEST_TIP, false}},
        {"a hold from the genesis block", {{Event::HOLD, 0}, {Event::STORE, 0}}, {-1, true}},
    };
    for (size_t i = 0; i < kills.size(); ++i) {
        const Kill& kill{kills[i]};
        SCOPED_TRACE("killed after " + kill.after);
        Start("w" + std::to_string(i));
        for (const auto& [event, height] : kill.events) ASSERT_TRUE(Apply(event, height));
        KillAndLoad();
        EXPECT_EQ(File(), kill.file);
        // The catch-up of that load reads to the end, a tip of the birth time: the file names the tip, and no hold.
        ASSERT_TRUE(Apply(Event::PROGRESS, 30));
        ASSERT_TRUE(Apply(Event::FINISH));
        ASSERT_TRUE(Apply(Event::CAUGHT_UP));
        ASSERT_TRUE(Apply(Event::PERSIST, HOLD_TEST_TIP + 1));
        EXPECT_EQ(File(), (HoldTestFile{HOLD_TEST_TIP, false}));
    }
}

TEST_F(ScanHoldTest, AScanCutShortByADamagedCopyHoldsJustBelowItUnlessAWriteFailed)
{
    struct Cut {
        std::string how;
        std::optional<std::string> failing; //!< the record type whose write fails from the damaged block on
        bool write_failed_later;            //!< a record of a later block could not be written
        int32_t kept;
    };
    const std::vector<Cut> cuts{
        {"the damaged copy alone", std::nullopt, false, 25},
        // The hold stays lower: more scanning, never less.
        {"the move up not written", "scanhold", false, 0},
        {"a record not written after it", std::nullopt, true, 0},
    };
    for (size_t i = 0; i < cuts.size(); ++i) {
        const Cut& cut{cuts[i]};
        SCOPED_TRACE(cut.how);
        Start("w" + std::to_string(i));
        // rescanblockchain 0: the hold below the genesis block.
        ASSERT_TRUE(Apply(Event::HOLD, 0));
        ASSERT_TRUE(Apply(Event::STORE));
        EXPECT_EQ(File(), (HoldTestFile{-1, true}));
        // The scan reads on past the damaged block 25 and saves no progress after it; at its end the hold moves up
        // to it when nothing else failed, and is kept there.
        if (cut.failing) m_db->m_failures.types = {*cut.failing};
        if (!cut.write_failed_later) {
            EXPECT_EQ(Apply(Event::PROGRESS, 25), !cut.failing);
        }
        ASSERT_TRUE(Apply(Event::CUT, 25));
        m_db->m_failures.types.clear();
        ExpectHold(State::KEPT, cut.kept);
        EXPECT_EQ(File(), (HoldTestFile{cut.kept - 1, true}));
        ASSERT_TRUE(Apply(Event::PERSIST));
        EXPECT_EQ(File(), (HoldTestFile{cut.kept - 1, true}));
    }

    // A second scan from the genesis block in the same run lowers the kept hold, in the file before its import's
    // records; meeting the damaged copy again, it keeps it there.
    Start("again");
    const std::vector<std::pair<Event, int32_t>> twice{{Event::HOLD, 0},     {Event::STORE, 0}, {Event::PROGRESS, 25},
                                                       {Event::CUT, 25},     {Event::HOLD, 0},  {Event::STORE, 0}};
    for (const auto& [event, height] : twice) ASSERT_TRUE(Apply(event, height));
    ExpectHold(State::KEPT, 0);
    EXPECT_EQ(File(), (HoldTestFile{-1, true}));
    // Kept, not stored: a failed write of it refuses the import.
    m_db->m_failures.types = {"scanhold"};
    EXPECT_FALSE(Apply(Event::STORE));
    ExpectHold(State::KEPT, 0);
}

TEST_F(ScanHoldTest, TheLoadsCatchUpGoesOnFromAStoredHoldAndWithoutOneHoldsBelowAnyCut)
{
    // From a hold: it stays in force, in the file already, moves up with the progress and ends where the catch-up
    // reaches the blocks of the birth time.
    ASSERT_TRUE(WalletBatch{*m_db}.StoreHeldBestBlock(HoldTestLocator(14)));
    KillAndLoad();
    ExpectHold(State::FOLLOWING, 15);
    ASSERT_TRUE(Apply(Event::PROGRESS, 20));
    EXPECT_EQ(File(), (HoldTestFile{19, true}));
    ASSERT_TRUE(Apply(Event::FINISH));
    ASSERT_TRUE(Apply(Event::CAUGHT_UP));
    EXPECT_EQ(File(), (HoldTestFile{HOLD_TEST_TIP, false}));

    // From a plain best block: the progress is stored plain, and a cut (a damaged copy at 25, a record of block 22
    // not written) makes the best block below it a hold, which the next load scans from whatever the wallet's birth
    // time: every block below the cut was recorded.
    struct Cut {
        std::string how;
        int32_t at;
        bool progress; //!< the scan moves the hold up to the cut first: a damaged copy's end does, a failed write not
    };
    for (const auto& [how, cut, progress] : {Cut{"a damaged copy", 25, true}, Cut{"a record not written", 22, false}}) {
        SCOPED_TRACE(how);
        ASSERT_TRUE(WalletBatch{*m_db}.StoreBestBlock(HoldTestLocator(14)));
        KillAndLoad();
        ExpectHold(State::NONE, 0);
        ASSERT_TRUE(Apply(Event::PROGRESS, 20));
        EXPECT_EQ(File(), (HoldTestFile{19, false}));
        if (progress) {
            ASSERT_TRUE(Apply(Event::PROGRESS, cut));
        }
        ASSERT_TRUE(Apply(Event::CUT, cut));
        ExpectHold(State::KEPT, cut);
        EXPECT_EQ(File(), (HoldTestFile{cut - 1, true}));
        KillAndLoad();
        ExpectHold(State::FOLLOWING, cut);
        ASSERT_TRUE(Apply(Event::CAUGHT_UP));
        EXPECT_EQ(File(), (HoldTestFile{HOLD_TEST_TIP, false}));
    }
}

TEST_F(ScanHoldTest, ALoadBelowItsHoldWaitsForTheHeldBlockThenScansOnAndAKillAtAnyStepLosesNothing)
{
    // The block handler's events for the blocks a rebuild connects: those below the held block (14) with the best
    // block it stores periodically (at 10), the held block, a later one that records a payment, and the first one
    // of the birth time.
    struct Step {
        Event event;
        int32_t height;
        uint256 block;
    };
    const auto connect{[](int32_t height) { return Step{Event::REACHED, height + 1, HoldTestBlock(height)}; }};
    const auto stored{[](int32_t height) { return Step{Event::PERSIST, height + 1, uint256{}}; }};
    struct Kill {
        std::string after;
        std::vector<Step> steps;
        State state;
        HoldTestFile file;
    };
    const std::vector<Kill> kills{
        {"the load", {}, State::WAITING, {14, true}},
        {"a block below the held one", {connect(9), connect(10), stored(10)}, State::WAITING, {14, true}},
        {"the held block", {connect(10), stored(10), connect(14)}, State::FOLLOWING, {14, true}},
        {"a later block stored", {connect(14), connect(15), connect(20), stored(20)}, State::FOLLOWING, {20, true}},
        {"the first block of the birth time",
         {connect(14), connect(20), stored(20), connect(30), {Event::CAUGHT_UP, 0, uint256{}}},
         State::NONE,
         {HOLD_TEST_TIP, false}},
    };
    for (size_t i = 0; i < kills.size(); ++i) {
        const Kill& kill{kills[i]};
        SCOPED_TRACE("killed after " + kill.after);
        Start("w" + std::to_string(i));
        // rescanblockchain 0 stopped at block 15: the file holds block 14 with the record.
        for (const auto& [event, height] : std::vector<std::pair<Event, int32_t>>{
                 {Event::HOLD, 0}, {Event::STORE, 0}, {Event::PROGRESS, 15}, {Event::CUT, 15}}) {
            ASSERT_TRUE(Apply(event, height));
        }
        // A rebuilding start: the node's chain has no block yet.
        KillAndLoad(-1);
        ExpectHold(State::WAITING, 0);
        EXPECT_EQ(m_hold.awaited_block(), HoldTestBlock(14));
        for (const Step& step : kill.steps) ASSERT_TRUE(Apply(step.event, step.height, step.block));
        EXPECT_EQ(m_hold.state(), kill.state) << m_hold.ToString();
        EXPECT_EQ(m_hold.ScansEveryBlock(), kill.state == State::FOLLOWING);
        EXPECT_EQ(File(), kill.file);

        // The next start goes on with the rebuild, its chain below what the file holds; it ends with no hold once
        // it reaches the birth time's blocks.
        KillAndLoad(5);
        EXPECT_EQ(File(), kill.file);
        if (kill.file.held) {
            ExpectHold(State::WAITING, 0);
            ASSERT_TRUE(Apply(Event::REACHED, kill.file.best_block + 1, HoldTestBlock(kill.file.best_block)));
            ExpectHold(State::FOLLOWING, kill.file.best_block + 1);
        }
        ASSERT_TRUE(Apply(Event::CAUGHT_UP));
        ASSERT_TRUE(Apply(Event::PERSIST, HOLD_TEST_TIP + 1));
        EXPECT_EQ(File(), (HoldTestFile{HOLD_TEST_TIP, false}));
    }
}

TEST_F(ScanHoldTest, AScanBegunWhileTheChainsHoldStandsKeepsTheLowerOfTheTwoForTheRestOfTheRun)
{
    struct Case {
        std::string hold;
        int32_t chain_tip; //!< the node's chain at the load: below the held block 14, or past it
        int32_t scan_from;
        int32_t kept;
    };
    const std::vector<Case> cases{
        {"waiting, a scan from below", -1, 5, 5},
        {"following, a scan from below", HOLD_TEST_TIP, 5, 5},
        {"following, a scan from above", HOLD_TEST_TIP, 20, 15},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c{cases[i]};
        SCOPED_TRACE(c.hold);
        Start("w" + std::to_string(i));
        ASSERT_TRUE(WalletBatch{*m_db}.StoreHeldBestBlock(HoldTestLocator(14)));
        KillAndLoad(c.chain_tip);
        ASSERT_TRUE(Apply(Event::HOLD, c.scan_from));
        ExpectHold(State::KEPT, c.kept);
        EXPECT_TRUE(m_hold.ScansEveryBlock());
        // The import's records wait for the lower hold in the file.
        ASSERT_TRUE(Apply(Event::STORE));
        EXPECT_EQ(File(), (HoldTestFile{c.kept - 1, true}));
        // Neither the scan's end nor the block handler moves it.
        for (const Event later : {Event::FINISH, Event::CAUGHT_UP}) ASSERT_TRUE(Apply(later));
        ASSERT_TRUE(Apply(Event::PROGRESS, 30));
        ASSERT_TRUE(Apply(Event::PERSIST, HOLD_TEST_TIP + 1));
        ASSERT_TRUE(Apply(Event::REACHED, 15, HoldTestBlock(14)));
        ExpectHold(State::KEPT, c.kept);
        EXPECT_EQ(File(), (HoldTestFile{c.kept - 1, true}));
    }
}

TEST_F(ScanHoldTest, AnEndOfTheChainsHoldThatIsNotWrittenLeavesTheHoldForTheNextBlock)
{
    ASSERT_TRUE(WalletBatch{*m_db}.StoreHeldBestBlock(HoldTestLocator(14)));
    KillAndLoad();
    ExpectHold(State::FOLLOWING, 15);
    m_db->m_failures.types = {"bestblock_nomerkle"};
    EXPECT_FALSE(Apply(Event::CAUGHT_UP));
    ExpectHold(State::FOLLOWING, 15);
    EXPECT_EQ(File(), (HoldTestFile{14, true}));
    m_db->m_failures.types.clear();
    ASSERT_TRUE(Apply(Event::CAUGHT_UP));
    ExpectHold(State::NONE, 0);
    EXPECT_EQ(File(), (HoldTestFile{HOLD_TEST_TIP, false}));
}

TEST_F(ScanHoldTest, AHoldAnOlderBuildOverwroteIsNoHoldAndTheNextBestBlockDropsItsRecord)
{
    // An older build, which does not know the record, stored a best block over the hold.
    ASSERT_TRUE(WalletBatch{*m_db}.StoreHeldBestBlock(HoldTestLocator(9)));
    ASSERT_TRUE(WalletBatch{*m_db}.StoreBestBlock(HoldTestLocator(20)));
    KillAndLoad();
    EXPECT_EQ(File(), (HoldTestFile{20, false, true}));
    ExpectHold(State::NONE, 0);
    EXPECT_TRUE(m_hold.RecordMayBeInFile());
    // The next best block stored drops the record; a drop that fails is tried again with the one after.
    m_db->m_failures.erased_types = {"scanhold"};
    EXPECT_FALSE(Apply(Event::PERSIST));
    EXPECT_EQ(File(), (HoldTestFile{HOLD_TEST_TIP, false, true}));
    EXPECT_TRUE(m_hold.RecordMayBeInFile());
    m_db->m_failures.erased_types.clear();
    ASSERT_TRUE(Apply(Event::PERSIST));
    EXPECT_EQ(File(), (HoldTestFile{HOLD_TEST_TIP, false}));
    EXPECT_FALSE(m_hold.RecordMayBeInFile());
}

TEST(ScanHoldStepTest, OnlyProgressOrTheHeldBlockMovesAHoldUpAndOnlyItsEndLetsTheBestBlockFollowTheChain)
{
    // Every state at height 10 (after the events that make it; a waiting hold waits for block 9), every event at a
    // height below, at and above, for that block and another.
    const uint256 awaited{HoldTestBlock(9)};
    const auto at_ten{[&](State state) {
        ScanHold hold;
        const auto apply{[&](Event event, int32_t height, const uint256& block = uint256{}) {
            const ScanHoldStep step{hold.Step(event, height, block)};
            hold = step.next;
        }};
        switch (state) {
        case State::NONE: break;
        case State::WAITING: apply(Event::AWAIT, 0, awaited); break;
        case State::FOLLOWING: apply(Event::LOADED, 10); break;
        case State::HELD:
        case State::STORED:
        case State::KEPT:
            apply(Event::HOLD, 10);
            if (state == State::STORED || state == State::KEPT) apply(Event::STORE, 0);
            if (state == State::KEPT) apply(Event::CUT, 10);
            break;
        }
        return hold;
    }};
    const auto scan_owns{[](State state) { return state == State::HELD || state == State::STORED; }};
    const auto chain_owns{[](State state) { return state == State::WAITING || state == State::FOLLOWING; }};
    for (const State state :
         {State::NONE, State::HELD, State::STORED, State::KEPT, State::WAITING, State::FOLLOWING}) {
        const ScanHold hold{at_ten(state)};
        ASSERT_EQ(hold.state(), state);
        EXPECT_EQ(hold.ScansEveryBlock(), state == State::KEPT || state == State::FOLLOWING);
        for (const Event event : {Event::HOLD, Event::LOADED, Event::AWAIT, Event::REACHED, Event::CAUGHT_UP,
                                  Event::STORE, Event::PROGRESS, Event::FINISH, Event::CUT, Event::PERSIST}) {
            for (const int32_t height : {5, 10, 15}) {
                for (const uint256& block : {awaited, HoldTestBlock(14)}) {
                    SCOPED_TRACE(hold.ToString() + ", event " + std::to_string(static_cast<int>(event)) + " at " +
                                 std::to_string(height) + " of block " + block.ToString());
                    const ScanHoldStep step{hold.Step(event, height, block)};
                    const bool frees{step.write == ScanHold::Write::BEST_BLOCK};
                    // The best block follows the chain only from no hold, when a scan's hold ends, or when the chain's
                    // reaches the birth time.
                    EXPECT_EQ(frees, (state == State::NONE && event == Event::PERSIST) ||
                                         (scan_owns(state) && event == Event::FINISH) ||
                                         (chain_owns(state) && event == Event::CAUGHT_UP));
                    if (state == State::NONE) continue;
                    if (state == State::WAITING) {
                        // Above every block the chain has: only the held block, reached, gives it its height.
                        const bool follows{step.next.state() == State::FOLLOWING};
                        EXPECT_EQ(follows, event == Event::REACHED && block == awaited);
                        if (follows) {
                            EXPECT_EQ(step.next.height(), height);
                        }
                    } else {
                        // Only the progress of a scan or of the block handler moves a hold up, never a kept one.
                        const bool raises{step.next.state() != State::NONE && step.next.height() > hold.height()};
                        EXPECT_EQ(raises, (event == Event::PROGRESS && height > 10 && state != State::KEPT) ||
                                              (event == Event::PERSIST && height > 10 && state == State::FOLLOWING));
                    }
                    // A hold written is the hold the step leaves, whether the write succeeds or not.
                    if (step.write == ScanHold::Write::HOLD) {
                        EXPECT_EQ(step.write_height, step.next.height());
                        EXPECT_TRUE(step.next.RecordMayBeInFile());
                        EXPECT_TRUE(step.if_not_written.RecordMayBeInFile());
                    }
                    // A cut keeps the lower of the hold and the cut (a waiting hold lies above every block scanned).
                    if (event == Event::CUT) {
                        EXPECT_EQ(step.next.state(), State::KEPT);
                        EXPECT_EQ(step.next.height(), state == State::WAITING ? height : std::min(10, height));
                    }
                    // A scan begun while the chain's hold stands keeps the lower of the two for the rest of the run.
                    if (chain_owns(state) && event == Event::HOLD) {
                        EXPECT_EQ(step.next.state(), State::KEPT);
                        EXPECT_EQ(step.next.height(), state == State::WAITING ? height : std::min(10, height));
                    }
                }
            }
        }
    }
}

} // namespace
