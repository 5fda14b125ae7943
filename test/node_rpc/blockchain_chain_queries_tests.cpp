// The block queries that read the block index alone, over hand-built trees: the transaction-rate window of
// getchaintxstats (unknown counts, equal median times, heights at the edges), getblockheader of a legacy header
// known only by its header, and the locations of an entry that never had data.

#include <rpc/blockchain.h>

#include <chain.h>
#include <kernel/cs_main.h>

#include <node_rpc/block_tree_node.h>
#include <rpc/rpc_test_util.h>

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Fixture for queries over a hand-built tree. Extend and Add create entries, Activate makes one of
// them the tip, and Run calls an RPC with its arguments as JSON text. Entries stay in the tree for
// the whole test, so branches built earlier remain known to later queries even when they are not
// active.
class ChainQueries : public BlockTreeNode
{
protected:
    // Folds a thrown RPC error into one string, the code, a space and the message, as in "-5 Block
    // not found", so a single comparison checks both.
    std::string Error(RPCDescriptionFactory factory, const std::string& params)
    {
        return rpc_test::ThrownCodeAndMessage([&] { Run(factory, params); });
    }

    // Joins the member names with single spaces in the object's own order, so comparing the result
    // checks order as well as presence. An absent or an extra member changes the string.
    static std::string Keys(const JsonValue& object)
    {
        std::string keys;
        for (const std::string& key : object.MemberKeys()) keys += (keys.empty() ? "" : " ") + key;
        return keys;
    }

    static std::string Quoted(const CBlockIndex* entry) { return "\"" + entry->GetBlockHash().GetHex() + "\""; }
};

// The two literals join into one string, so the space that ends the first half is needed to match
// the separator Keys puts in.
constexpr const char* WINDOW_KEYS{"time txcount window_final_block_hash window_final_block_height window_block_count "
                                  "window_interval window_tx_count txrate"};
constexpr const char* NO_WINDOW_KEYS{"time txcount window_final_block_hash window_final_block_height "
                                     "window_block_count"};
constexpr const char* BAD_COUNT{"-8 Invalid block count: should be between 0 and the block's height - 1"};

TEST_F(ChainQueries, TheWindowEndsAtTheTipAndSpansAllButTheGenesisBlock)
{
    CBlockIndex* tip{Extend(m_genesis, 10)};
    Activate(tip);
    // With no arguments the window takes height - 1 blocks here: 10 - 1 = 9, heights 2 to 10. The
    // genesis transaction counts towards txcount (11) but not towards the window.
    const JsonValue stats{Run(getchaintxstats)};
    EXPECT_EQ(Keys(stats), WINDOW_KEYS);
    EXPECT_EQ(stats["window_block_count"].WriteJson(), "9");
    EXPECT_EQ(stats["txcount"].WriteJson(), "11");
    EXPECT_EQ(stats["window_tx_count"].WriteJson(), "9");
    // The interval runs from the block just before the window, at height 1, to its final block at
    // height 10.
    const int64_t interval{tip->GetMedianPastTime() - tip->GetAncestor(1)->GetMedianPastTime()};
    EXPECT_EQ(stats["window_interval"].WriteJson(), std::to_string(interval));
    // The expected rate goes through JsonValue too, so both sides get the same number formatting
    // and can be compared as text.
    JsonValue rate;
    rate.SetReal(9.0 / double(interval));
    EXPECT_EQ(stats["txrate"].WriteJson(), rate.WriteJson());

    EXPECT_EQ(Keys(Run(getchaintxstats, "[0]")), NO_WINDOW_KEYS);
    EXPECT_EQ(Run(getchaintxstats, "[9]")["window_block_count"].WriteJson(), "9");
    // At height 10 the largest count accepted is 9, so 10 is the first one refused.
    EXPECT_EQ(Error(getchaintxstats, "[10]"), BAD_COUNT);
    EXPECT_EQ(Error(getchaintxstats, "[-1]"), BAD_COUNT);
    // The dispatcher answers this failure as -1 with its text.
    EXPECT_EQ(rpc_test::ThrownText<std::runtime_error>([&] { Run(getchaintxstats, "[2147483648]"); }),
              "JSON integer out of range");

    // A block below the tip ends the window there; one off the active chain is refused, even with a bad count.
    const JsonValue at_three{Run(getchaintxstats, "[null, " + Quoted(tip->GetAncestor(3)) + "]")};
    // A null count falls back to the default, taken from the final block's height rather than the
    // tip's: 3 - 1 = 2.
    EXPECT_EQ(at_three["window_block_count"].WriteJson(), "2");
    EXPECT_EQ(at_three["window_final_block_height"].WriteJson(), "3");
    CBlockIndex* side{Extend(tip->GetAncestorMutable(4), 2)};
    // Both arguments are bad here. The answer names the block, which shows that it is checked
    // before the count.
    EXPECT_EQ(Error(getchaintxstats, "[-5, " + Quoted(side) + "]"), "-8 Block is not in main chain");
    // 64 hex digits pass the format check and fail in the lookup; the three digits below fail on
    // their length.
    EXPECT_EQ(Error(getchaintxstats, "[1, \"" + std::string(64, 'c') + "\"]"), "-5 Block not found");
    EXPECT_EQ(Error(getchaintxstats, "[1, \"abc\"]"), "-8 blockhash must be of length 64 (not 3, for 'abc')");
}

TEST_F(ChainQueries, LowTipsHaveNoWindow)
{
    EXPECT_EQ(Keys(Run(getchaintxstats)), NO_WINDOW_KEYS);
    CBlockIndex* one{Add(m_genesis)};
    Activate(one);
    EXPECT_EQ(Keys(Run(getchaintxstats)), NO_WINDOW_KEYS);
    // At height 1 the upper limit is 1 - 1 = 0, so a count of 0 is the only one accepted.
    EXPECT_EQ(Error(getchaintxstats, "[1]"), BAD_COUNT);
    EXPECT_EQ(Keys(Run(getchaintxstats, "[0]")), NO_WINDOW_KEYS);
    // Height 2 is the lowest tip with a window by default: 2 - 1 = 1 block.
    Activate(Add(one));
    EXPECT_EQ(Run(getchaintxstats)["window_block_count"].WriteJson(), "1");
}

TEST_F(ChainQueries, UnknownCountsAndEqualMedianTimesLeaveOutWhatCannotBeComputed)
{
    // Entries whose transactions were never counted (as below a snapshot's base) give no counts.
    CBlockIndex* uncounted{Extend(m_genesis, 5, CONNECTED_STATUS, /*have_txs=*/false)};
    Activate(uncounted);
    // The interval needs only median times, so it stays, while both counts and the rate drop out.
    EXPECT_EQ(Keys(Run(getchaintxstats)), "time window_final_block_hash window_final_block_height window_block_count "
                                          "window_interval");

    // Equal median times: an interval of 0 and no rate.
    CBlockIndex* tip{Extend(m_genesis, 6)};
    {
        std::lock_guard lock{cs_main};
        for (CBlockIndex* entry{tip}; entry; entry = entry->pprev) entry->nTime = 1700000000;
    }
    Activate(tip);
    const JsonValue stats{Run(getchaintxstats)};
    EXPECT_EQ(Keys(stats), "time txcount window_final_block_hash window_final_block_height window_block_count "
                           "window_interval window_tx_count");
    EXPECT_EQ(stats["window_interval"].WriteJson(), "0");
    // The tip is at height 6, so the default window holds 5 blocks of one transaction each.
    EXPECT_EQ(stats["window_tx_count"].WriteJson(), "5");
}

TEST_F(ChainQueries, ALegacyHeaderKnownOnlyByItsHeader)
{
    CBlockIndex* tip{Extend(m_genesis, 3)};
    Activate(tip);
    // A sibling of the active block at height 2, with a valid header but no transactions, hence
    // nTx 0 and confirmations -1 below.
    CBlockIndex* header_only{Add(tip->GetAncestorMutable(1), BLOCK_VALID_TREE, /*have_txs=*/false)};
    const std::string params{"[" + Quoted(header_only) + "]"};
    const JsonValue header{Run(getblockheader, params)};
    EXPECT_EQ(header["nTx"].WriteJson(), "0");
    EXPECT_FALSE(header.HasKey("txcount"));
    EXPECT_EQ(header["header_version"].WriteJson(), "0");
    EXPECT_EQ(header["confirmations"].WriteJson(), "-1");
    EXPECT_FALSE(header.HasKey("nextblockhash"));

    const std::string hex{Run(getblockheader, "[" + Quoted(header_only) + ", false]").get_str()};
    ASSERT_EQ(hex.size(), 160u);
    EXPECT_EQ(hex.substr(0, 8), "04000000"); // version 4, bit 31 clear
    std::string prev_wire;
    const std::string prev{tip->GetAncestor(1)->GetBlockHash().GetHex()};
    // Displayed hashes put the last byte first, the serialized header the first. The loop takes
    // digit pairs from the end, characters 62 and 63 first and 0 and 1 last, and stops at i = 0
    // before the unsigned index could wrap.
    for (size_t i = prev.size(); i >= 2; i -= 2) prev_wire += prev.substr(i - 2, 2);
    EXPECT_EQ(hex.substr(8, 64), prev_wire);
    // The genesis header has no parent: 32 zero bytes.
    EXPECT_EQ(Run(getblockheader, "[" + Quoted(m_genesis) + ", false]").get_str().substr(8, 64), std::string(64, '0'));

    EXPECT_EQ(Error(getblock, params), "-1 Block not available (not fully downloaded)");
    EXPECT_EQ(Error(getblockheader, "[\"" + std::string(63, 'a') + "\"]"),
              "-8 hash must be of length 64 (not 63, for '" + std::string(63, 'a') + "')");
    EXPECT_EQ(Error(getblockheader, "[\"" + std::string(64, 'c') + "\"]"), "-5 Block not found");

    // An entry that never had data reports the positions it holds, and no undo offset.
    const JsonValue locations{Run(getblocklocations, "[" + Quoted(header_only) + ", 0]")};
    ASSERT_EQ(locations.Size(), 1u);
    EXPECT_EQ(locations[0].WriteJson(),
              "{\"file\":0,\"data\":0,\"prev\":\"" + tip->GetAncestor(1)->GetBlockHash().GetHex() + "\"}");
    // The count is an upper bound: from height 2 the walk back yields heights 2, 1 and 0 and ends
    // at the genesis block.
    EXPECT_EQ(Run(getblocklocations, "[" + Quoted(header_only) + ", 1000]").Size(), 3u);
}

TEST_F(ChainQueries, HashesByHeightOfTheActiveChain)
{
    CBlockIndex* tip{Extend(m_genesis, 4)};
    Extend(tip->GetAncestorMutable(2), 5); // a longer branch that is not active
    Activate(tip);
    for (int height : {0, 2, 4}) {
        EXPECT_EQ(Run(getblockhash, "[" + std::to_string(height) + "]").get_str(),
                  tip->GetAncestor(height)->GetBlockHash().GetHex());
    }
    // Height 5 exists on the longer branch, which covers 3 to 7, but the active chain ends at 4.
    for (const char* bad : {"[5]", "[-1]"}) EXPECT_EQ(Error(getblockhash, bad), "-8 Block height out of range");
    EXPECT_EQ(rpc_test::ThrownText<std::runtime_error>([&] { Run(getblockhash, "[1.5]"); }),
              "JSON integer out of range");
}

} // namespace
