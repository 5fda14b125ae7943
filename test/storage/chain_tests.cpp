/*
 * Checks block index entries and the height-indexed chain over them, using small hand-made trees
 * instead of mined blocks. Most tests grow a BlockTree, hand one of its entries to
 * CHeightChain::ResetToTip and compare lookups with heights, forks or times worked out beforehand.
 * The tree owns the entries and hashes, and the tests and chains hold plain pointers into it, so
 * it has to outlive them. Status flags and block file totals are tested on single objects without
 * a tree.
 */
#include <chain.h>

#include <consensus/params.h>
#include <streams.h>

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace {

//! A tree of entries with their hashes; branches share a stem.
class BlockTree
{
public:
    // A null parent starts a root at height 0. Height, greatest time and work all build on the
    // parent's values, so a parent must be complete before its child is added.
    CBlockIndex* Add(CBlockIndex* parent, uint32_t time = 0)
    {
        m_hashes.emplace_back();
        // Taken after the hash is appended, so ids start at 1 and no two entries of a tree share a
        // hash.
        const uint64_t id{m_hashes.size()};
        std::memcpy(m_hashes.back().data(), &id, sizeof(id));
        CBlockIndex& b{m_entries.emplace_back()};
        b.phashBlock = &m_hashes.back();
        b.pprev = parent;
        b.nHeight = parent ? parent->nHeight + 1 : 0;
        b.nTime = time;
        b.nMaxTimeSoFar = parent ? std::max(parent->nMaxTimeSoFar, time) : time;
        b.nChainWork = (parent ? parent->nChainWork : arith_uint256{0}) + BlockProofFromScale(b);
        // Comes last because the skip target depends on the parent and height set above.
        b.LinkSkip();
        return &b;
    }
    // The result leaves out the starting entry: out[i] lies i + 1 above it and has time i. A
    // length of 0 gives an empty vector.
    std::vector<CBlockIndex*> Branch(CBlockIndex* from, int length)
    {
        std::vector<CBlockIndex*> out;
        for (int i = 0; i < length; ++i) out.push_back(from = Add(from, uint32_t(i)));
        return out;
    }

private:
    // Deques, because appending to one leaves existing elements in place. In a vector, growth
    // would leave phashBlock, pprev and pskip dangling.
    std::deque<uint256> m_hashes;
    std::deque<CBlockIndex> m_entries;
};

TEST(Chain, SkipPointersAndAncestors)
{
    BlockTree tree;
    CBlockIndex* genesis{tree.Add(nullptr)};
    std::vector<CBlockIndex*> chain{genesis};
    for (CBlockIndex* b : tree.Branch(genesis, 1100)) chain.push_back(b);

    // An even height clears its lowest set bit: 1000 - 8 = 992. An odd one clears two bits of the
    // height below it and adds 1: 1001 goes 1000, 992, 960, then 961.
    const std::vector<std::pair<int, int>> skip_heights{{2, 0},  {3, 1},  {4, 0},     {5, 1},     {6, 4},   {7, 1},
                                                        {12, 8}, {13, 1}, {1000, 992}, {1001, 961}, {1024, 0}};
    for (const auto& [h, skip] : skip_heights) EXPECT_EQ(chain[size_t(h)]->pskip->nHeight, skip) << h;
    EXPECT_EQ(genesis->pskip, nullptr);

    for (int from : {0, 1, 17, 511, 1024, 1100}) {
        // Steps of 7 mix skip and parent hops. They can miss the entry's own height, which is why
        // that is asked separately below.
        for (int to = 0; to <= from; to += 7) EXPECT_EQ(chain[size_t(from)]->GetAncestor(to), chain[size_t(to)]);
        EXPECT_EQ(chain[size_t(from)]->GetAncestor(from), chain[size_t(from)]);
        EXPECT_EQ(chain[size_t(from)]->GetAncestor(from + 1), nullptr);
        EXPECT_EQ(chain[size_t(from)]->GetAncestor(-1), nullptr);
    }
}

TEST(Chain, LocatorHeights)
{
    BlockTree tree;
    CBlockIndex* genesis{tree.Add(nullptr)};
    const auto blocks{tree.Branch(genesis, 100)};
    CHeightChain chain;
    EXPECT_TRUE(chain.MakeLocator().IsNull());
    chain.ResetToTip(blocks.back());
    const CBlockLocator locator{chain.MakeLocator()};
    std::vector<int> heights;
    // Turns the hashes back into heights, keeping the locator's order.
    for (const uint256& h : locator.vHave) {
        for (int i = 0; i <= chain.Height(); ++i) {
            if (chain[i]->GetBlockHash() == h) heights.push_back(i);
        }
    }
    // Twelve single steps lead from 100 to 89, then the gaps double: 2, 4, 8, 16, 32. The next
    // gap, 64, would pass below 0 from 27, so genesis closes the list of 18.
    EXPECT_EQ(heights, (std::vector<int>{100, 99, 98, 97, 96, 95, 94, 93, 92, 91, 90, 89, 87, 83, 75, 59, 27, 0}));

    DataStream ss;
    ss << locator;
    // Four bytes of version, one for the count (18 fits a single byte) and 18 hashes of 32 bytes.
    // The version is little-endian, so its low byte comes first.
    EXPECT_EQ(ss.size(), 4u + 1 + 18 * 32);
    EXPECT_EQ(ss[0], std::byte{0x80}); // 70016 = 0x11180
    CBlockLocator read;
    ss >> read;
    EXPECT_EQ(read.vHave, locator.vHave);
}

TEST(Chain, HeightChainForksAndResets)
{
    BlockTree tree;
    CBlockIndex* genesis{tree.Add(nullptr)};
    const auto stem{tree.Branch(genesis, 10)};
    const auto a{tree.Branch(stem.back(), 5)};
    // Both branches leave the stem at height 10: a covers heights 11 to 15, b 11 to 18.
    const auto b{tree.Branch(stem.back(), 8)};

    CHeightChain chain;
    EXPECT_EQ(chain.FindForkWith(a.back()), nullptr);
    EXPECT_EQ(chain.Tip(), nullptr);
    EXPECT_EQ(chain.Height(), -1);
    chain.ResetToTip(a.back());
    EXPECT_EQ(chain.Height(), 15);
    EXPECT_EQ(chain.Genesis(), genesis);
    EXPECT_EQ(chain.FindForkWith(a[2]), a[2]);
    EXPECT_EQ(chain.FindForkWith(b.back()), stem.back());
    EXPECT_EQ(chain.Successor(stem.back()), a[0]);
    // b[0] is at height 11, within the chain's range, but the chain holds a[0] there, so it has no
    // successor.
    EXPECT_EQ(chain.Successor(b[0]), nullptr);
    EXPECT_EQ(LowestCommonAncestor(a.back(), b.back()), stem.back());
    EXPECT_EQ(LowestCommonAncestor(a.back(), stem[3]), stem[3]);

    chain.ResetToTip(b.back());
    EXPECT_EQ(chain.Height(), 18);
    EXPECT_TRUE(chain.Contains(b[4]));
    EXPECT_FALSE(chain.Contains(a[4]));
    // Resetting to a lower entry must also drop the old heights above it: stem[5] is at height 6,
    // so height 7 reads as null.
    chain.ResetToTip(stem[5]);
    EXPECT_EQ(chain.Tip(), stem[5]);
    EXPECT_EQ(chain[3], stem[2]);
    EXPECT_EQ(chain[7], nullptr);
}

TEST(Chain, FindFirstBlockAfter)
{
    BlockTree tree;
    CBlockIndex* genesis{tree.Add(nullptr, 100)};
    CBlockIndex* p{genesis};
    // The greatest times so far are 100, 110, 110, 130, 130, 140. They never fall, even where a
    // block's own time does, so 121 is first passed at height 3.
    for (uint32_t t : {110u, 105u, 130u, 120u, 140u}) p = tree.Add(p, t);
    CHeightChain chain;
    chain.ResetToTip(p);
    EXPECT_EQ(chain.FindFirstBlockAfter(0, 0), genesis);
    EXPECT_EQ(chain.FindFirstBlockAfter(106, 0)->nHeight, 1); // the max time so far counts, not the block's own
    EXPECT_EQ(chain.FindFirstBlockAfter(121, 0)->nHeight, 3);
    EXPECT_EQ(chain.FindFirstBlockAfter(0, 4)->nHeight, 4);
    EXPECT_EQ(chain.FindFirstBlockAfter(141, 0), nullptr);
}

TEST(Chain, StatusAndPositions)
{
    CBlockIndex b;
    b.nStatus = BLOCK_VALID_SCRIPTS;
    EXPECT_FALSE(b.PromoteValidity(BLOCK_VALID_TREE));
    EXPECT_EQ(b.nStatus, uint32_t{BLOCK_VALID_SCRIPTS});
    b.nStatus = BLOCK_VALID_TREE | BLOCK_HAVE_DATA;
    // Raising the level replaces only the validity part of the status; the data flag survives.
    EXPECT_TRUE(b.PromoteValidity(BLOCK_VALID_TRANSACTIONS));
    EXPECT_EQ(b.nStatus, uint32_t{BLOCK_VALID_TRANSACTIONS | BLOCK_HAVE_DATA});
    EXPECT_TRUE(b.HasValidity(BLOCK_VALID_TREE));
    // A failure flag blocks promotion and makes even levels already reached read as not valid.
    b.nStatus |= BLOCK_FAILED_ANCESTOR;
    EXPECT_FALSE(b.PromoteValidity(BLOCK_VALID_CHAIN));
    EXPECT_FALSE(b.HasValidity(BLOCK_VALID_TREE));

    b.nFileNumber = 3;
    b.nBlockDataPos = 80;
    b.nBlockUndoPos = 90;
    EXPECT_EQ(b.DataPosition(), (FlatFilePos{3, 80}));
    // Null although an undo offset is set, since the status has no flag saying undo data exist.
    EXPECT_TRUE(b.UndoPosition().IsNull());
}

TEST(Chain, MedianPastTimeAndWorkTime)
{
    BlockTree tree;
    CBlockIndex* p{tree.Add(nullptr, 50)};
    EXPECT_EQ(p->GetMedianPastTime(), 50);
    for (uint32_t t : {10u, 90u, 30u}) p = tree.Add(p, t);
    EXPECT_EQ(p->GetMedianPastTime(), 50); // sorted 10 30 50 90, index 2

    Consensus::Params params;
    params.nTargetSpacing = 600;
    CBlockIndex* genesis{p->GetAncestorMutable(0)};
    // All entries carry equal work, so three blocks' work at the tip's rate is 3 * 600 = 1800
    // seconds. Swapping the ends flips the sign.
    EXPECT_EQ(ProofEquivalentSeconds(*p, *genesis, *p, params), 3 * 600);
    EXPECT_EQ(ProofEquivalentSeconds(*genesis, *p, *p, params), -3 * 600);
    EXPECT_EQ(ProofEquivalentSeconds(*p, *p, *p, params), 0);
}

TEST(Chain, MedianPastTimeWindowEqualsTheWalk)
{
    // Times out of order, so that the median is not simply the sixth-newest time. Asked along the chain from the
    // genesis entry (windows shorter than eleven), then jumping to a fork off the middle and stepping along it, back
    // to the main chain, and the same entry twice; last a branch whose times repeat, so that the time leaving the
    // window has equal ones beside it.
    BlockTree tree;
    std::vector<CBlockIndex*> main{tree.Add(nullptr, 500)};
    for (int i = 1; i < 40; ++i) main.push_back(tree.Add(main.back(), uint32_t(1000 + (i * 7919) % 97)));
    std::vector<CBlockIndex*> fork{main[20]};
    for (int i = 1; i < 15; ++i) fork.push_back(tree.Add(fork.back(), uint32_t(900 + (i * 31) % 53)));
    std::vector<const CBlockIndex*> order(main.begin(), main.end());
    // Skips the fork's first element, main[20], which was already asked as part of the main chain.
    order.insert(order.end(), fork.begin() + 1, fork.end());
    order.push_back(main[25]);
    order.push_back(main[25]);
    order.push_back(main[26]);
    std::vector<CBlockIndex*> repeats{main[30]};
    // The times cycle through 2010, 2020 and 2000.
    for (int i = 1; i < 30; ++i) repeats.push_back(tree.Add(repeats.back(), uint32_t(2000 + (i * 7) % 3 * 10)));
    order.insert(order.end(), repeats.begin() + 1, repeats.end());
    // One window serves the whole sequence, so what it keeps from one entry is put to the test by
    // the next, jumps included.
    MedianPastTimeWindow window;
    for (const CBlockIndex* entry : order) {
        EXPECT_EQ(window.MedianOf(*entry), entry->GetMedianPastTime()) << entry->nHeight;
    }
}

TEST(Chain, BlockFileInfo)
{
    CBlockFileInfo info;
    EXPECT_EQ(info.Describe(), "CBlockFileInfo(blocks=0, size=0, heights=0...0, time=1970-01-01...1970-01-01)");
    info.blocks = 2;
    info.size = 300;
    // 365 days after the epoch is 1971-01-01, as 1970 was not a leap year.
    info.time_last = 86400 * 365;
    DataStream ss;
    ss << info;
    CBlockFileInfo read;
    ss >> read;
    EXPECT_EQ(read.Describe(), "CBlockFileInfo(blocks=2, size=300, heights=0...0, time=1970-01-01...1971-01-01)");
}

} // namespace
