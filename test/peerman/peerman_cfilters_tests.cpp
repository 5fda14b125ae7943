// Compact block filter requests answered from a real filter index: the type and service gate, the stop block, the
// range limits of "getcfilters" and "getcfheaders", the checkpoints of "getcfcheckpt", and a node without an index
// or with one that has not reached the stop block, which keeps its peers.

#include <peerman/peerman_fixture.h>

#include <blockfilter.h>
#include <common/args.h>
#include <hash.h>
#include <index/blockfilterindex.h>
#include <interfaces/chain.h>
#include <node/context.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using peerman_test::ActiveFakeChain;
using peerman_test::PeermanFixture;

/** Writes a registered index's records directly, through the index's own write side: the fake chain's blocks have
 *  no data for the index to build filters from. Never instantiated. */
class FilterIndexWriter : public BlockFilterIndex
{
public:
    // The member pointer is named through this derived class because C++ grants access to a
    // protected member only that way. Its type still belongs to the base, so it can be applied to
    // an index that is not a FilterIndexWriter. The empty optional passes no starting block.
    static bool Start(BlockFilterIndex& index) { return (index.*(&FilterIndexWriter::CustomInit))(std::nullopt); }
    // The caller supplies the chained header, so blocks have to be stored from height 0 upwards
    // with each header computed from the one before.
    static bool Store(BlockFilterIndex& index, const BlockFilter& filter, int height, const uint256& header)
    {
        return (index.*(&FilterIndexWriter::StoreFilter))(filter, uint32_t(height), header);
    }
};

// Serves filter requests from an index whose contents each test can predict. SetUp builds a fake
// chain up to height 3000 and fills the index for all of it; FilterPeer then supplies a peer, and
// the tests compare its queued answers with BytesOf, FilterOf and m_headers. The index lives in a
// process-wide registry rather than in the fixture, so it must be destroyed explicitly.
class PeermanCfiltersTest : public PeermanFixture
{
protected:
    std::unique_ptr<ActiveFakeChain> m_chain;
    ArgsManager m_args;
    node::NodeContext m_context; // only the arguments, for the index's directory
    std::vector<uint256> m_headers; // by height, as indexed

    void SetUp() override
    {
        PeermanFixture::SetUp();
        m_chain = std::make_unique<ActiveFakeChain>(*m_chainman, 3000, 0xcf);
        // The index is written to disk, so the data directory must point at the scratch path
        // before IndexUpTo creates it.
        m_args.OverrideOption("-datadir", fs::PathToString(m_scratch.Path()));
        m_context.args = &m_args;
        IndexUpTo(3000);
    }
    void TearDown() override
    {
        // The index goes first, while the context and arguments it was created with are still
        // intact; the fake chain is released last, after the base fixture has been torn down.
        DestroyAllFilterIndexes();
        PeermanFixture::TearDown();
        m_chain.reset();
    }

    /** A new basic index holding the filters of the blocks up to the height. */
    void IndexUpTo(int height)
    {
        // The registry holds one index per filter type, so the old one has to go before another
        // basic index can be created. This lets a test call IndexUpTo again with a lower height.
        DestroyAllFilterIndexes();
        ASSERT_TRUE(CreateFilterIndex([this] { return interfaces::MakeChain(m_context); }, BlockFilterType::Basic,
                                      1 << 20, /*in_memory=*/false, /*wipe=*/true));
        BlockFilterIndex& index{*FindBlockFilterIndex(BlockFilterType::Basic)};
        ASSERT_TRUE(FilterIndexWriter::Start(index));
        m_headers.clear();
        // Starts as zero, the previous header for the block at height 0. Each round replaces it
        // with the header after block h, so m_headers[h] always matches the record stored at h.
        uint256 header;
        for (int h = 0; h <= height; ++h) {
            const BlockFilter filter{FilterOf(m_chain->AtHeight(h))};
            header = filter.HeaderAfter(header);
            ASSERT_TRUE(FilterIndexWriter::Store(index, filter, h, header));
            m_headers.push_back(header);
        }
    }

    /** The filter bytes of a block: an empty set's count, then its height, which only a decoding reader would
     *  refuse. */
    static std::vector<unsigned char> BytesOf(const CBlockIndex* block)
    {
        // The low two bytes of the height make each filter distinct on this chain: height 1500 is
        // 0x05dc and gives 00 dc 05. Heights from 65536 on would repeat.
        return {0x00, static_cast<unsigned char>(block->nHeight), static_cast<unsigned char>(block->nHeight >> 8)};
    }
    static BlockFilter FilterOf(const CBlockIndex* block)
    {
        // The decode check has to be skipped because the height bytes are surplus after an element
        // count of zero.
        return BlockFilter::FromEncoded(BlockFilterType::Basic, block->GetBlockHash(), BytesOf(block),
                                        /*skip_decode_check=*/true);
    }

    /** An inbound peer past the handshake, offered compact filters or not. */
    CNode& FilterPeer(bool offered = true)
    {
        // The permission decides whether the service is offered to this peer, which is what the
        // gate test varies.
        CNode& node{AddNode(ConnectionType::INBOUND, peerman_test::PeermanTestService("1.2.3.4", 8333),
                            offered ? NetPermissionFlags::BlockFilters : NetPermissionFlags::None)};
        Handshake(node);
        return node;
    }

    // The height must lie on the fake chain, from 0 to 3000.
    uint256 HashAt(int height) const { return m_chain->AtHeight(height)->GetBlockHash(); }
};

TEST_F(PeermanCfiltersTest, UnsupportedTypeOrServiceDisconnects)
{
    struct Case {
        const char* name;
        uint8_t type;
        bool offered;
    };
    // Types 1 and 255 fail although the service is offered, and type 0 fails only because it is
    // not, so the two halves of the gate are tested apart.
    const std::vector<Case> cases{{"type 1", 1, true}, {"type 0 not offered", 0, false}, {"type 255", 255, true}};
    for (const Case& c : cases) {
        for (const char* msg : {NetMsgType::GETCFILTERS, NetMsgType::GETCFHEADERS, NetMsgType::GETCFCHECKPT}) {
            SCOPED_TRACE(testing::Message() << c.name << " " << msg);
            m_lines.clear();
            CNode& node{FilterPeer(c.offered)};
            // "getcfcheckpt" carries no start height, so its payload is one field shorter than the
            // other two.
            if (std::string{msg} == NetMsgType::GETCFCHECKPT) {
                Receive(node, msg, c.type, HashAt(10));
            } else {
                // Arguments are serialized by their C++ type, so the start height must be exactly
                // a uint32_t.
                Receive(node, msg, c.type, uint32_t{0}, HashAt(10));
            }
            EXPECT_TRUE(node.m_disconnect);
            EXPECT_TRUE(Logged("peer requested unsupported block filter type: " + std::to_string(c.type) +
                               ", disconnecting peer=" + std::to_string(node.GetId())));
            EXPECT_TRUE(Sent(node).empty());
        }
    }
}

TEST_F(PeermanCfiltersTest, GetCFiltersAnswersUpToAThousandBlocks)
{
    struct Case {
        uint32_t start;
        int stop;
        size_t filters; // 0: refused with a disconnection
        std::string line;
    };
    // Both ends count: 501 to 1500 is 1500 - 501 + 1 = 1000 blocks and passes, while 500 to 1500
    // is 1001 and is refused. The last row starts above its stop block, which has its own log
    // line.
    const std::vector<Case> cases{
        {1500, 1500, 1, ""},
        {501, 1500, 1000, ""},
        {0, 999, 1000, ""},
        {500, 1500, 0, "peer requested too many cfilters/cfheaders: 1001 / 1000, disconnecting"},
        {1501, 1500, 0, "peer sent invalid getcfilters/getcfheaders with start height 1501 and stop height 1500, "
                        "disconnecting"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << " to " << c.stop);
        // Lines from earlier rows would otherwise satisfy the Logged check below.
        m_lines.clear();
        CNode& node{FilterPeer()};
        Receive(node, NetMsgType::GETCFILTERS, uint8_t{0}, c.start, HashAt(c.stop));
        const auto answers{Payloads(node, NetMsgType::CFILTER)};
        ASSERT_EQ(answers.size(), c.filters);
        EXPECT_EQ(node.m_disconnect.load(), c.filters == 0);
        if (!c.line.empty()) {
            EXPECT_TRUE(Logged(c.line));
        }
        if (c.filters == 0) continue;
        // Each answer: type, block hash, the filter bytes with their length; in increasing height order.
        for (size_t i = 0; i < answers.size(); ++i) {
            const int height{static_cast<int>(c.start + i)};
            DataStream s{answers[i]};
            // Preset to a value other than the expected 0, so the check cannot pass on an
            // untouched variable.
            uint8_t type{9};
            uint256 hash;
            std::vector<unsigned char> filter;
            s >> type >> hash >> filter;
            EXPECT_EQ(type, 0);
            EXPECT_EQ(hash, HashAt(height));
            EXPECT_EQ(filter, BytesOf(m_chain->AtHeight(height)));
            EXPECT_TRUE(s.empty());
        }
    }
}

TEST_F(PeermanCfiltersTest, GetCFHeadersAnswersUpToTwoThousandBlocks)
{
    struct Case {
        uint32_t start;
        int stop;
        bool answered;
    };
    // The limit is twice that of "getcfilters": 0 to 1999 and 1 to 2000 are 2000 blocks each, and
    // 0 to 2000 is one too many.
    const std::vector<Case> cases{{0, 1999, true}, {1, 2000, true}, {700, 700, true}, {0, 2000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << " to " << c.stop);
        CNode& node{FilterPeer()};
        Receive(node, NetMsgType::GETCFHEADERS, uint8_t{0}, c.start, HashAt(c.stop));
        const auto answers{Payloads(node, NetMsgType::CFHEADERS)};
        EXPECT_EQ(node.m_disconnect.load(), !c.answered);
        if (!c.answered) {
            EXPECT_TRUE(answers.empty());
            EXPECT_TRUE(Logged("peer requested too many cfilters/cfheaders: 2001 / 2000"));
            continue;
        }
        ASSERT_EQ(answers.size(), 1u);
        DataStream s{answers[0]};
        uint8_t type{9};
        uint256 stop_hash, prev_header;
        std::vector<uint256> hashes;
        s >> type >> stop_hash >> prev_header >> hashes;
        EXPECT_EQ(type, 0);
        EXPECT_EQ(stop_hash, HashAt(c.stop));
        // From height 0 there is no previous header: 32 zero bytes.
        EXPECT_EQ(prev_header, c.start == 0 ? uint256{} : m_headers[c.start - 1]);
        // Stops the test before front() and back() could be called on an empty vector. For 700 to
        // 700 the count is 1 and both name the same hash.
        ASSERT_EQ(hashes.size(), static_cast<size_t>(c.stop - c.start + 1));
        EXPECT_EQ(hashes.front(), FilterOf(m_chain->AtHeight(c.start)).FilterHash());
        EXPECT_EQ(hashes.back(), FilterOf(m_chain->AtHeight(c.stop)).FilterHash());
        // The hashes chain from the previous header to the index's header of the stop block.
        uint256 header{prev_header};
        // Each header is the hash of a filter hash followed by the previous header, so a wrong,
        // missing or swapped entry in the middle changes the final value too. That covers the
        // hashes which front() and back() do not look at.
        for (const uint256& hash : hashes) header = Hash(hash, header);
        EXPECT_EQ(header, m_headers[c.stop]);
    }
}

TEST_F(PeermanCfiltersTest, GetCFCheckPtAnswersEveryThousandthHeader)
{
    struct Case {
        int stop;
        std::vector<int> heights;
    };
    // A checkpoint at the stop height itself is included, as 1000 and 3000 show, and height 0 is
    // not one. Stop 999 has no checkpoint but still gets an answer, with an empty list.
    const std::vector<Case> cases{{2999, {1000, 2000}}, {999, {}}, {1000, {1000}}, {3000, {1000, 2000, 3000}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stop);
        CNode& node{FilterPeer()};
        Receive(node, NetMsgType::GETCFCHECKPT, uint8_t{0}, HashAt(c.stop));
        const auto answers{Payloads(node, NetMsgType::CFCHECKPT)};
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_FALSE(node.m_disconnect);
        DataStream s{answers[0]};
        uint8_t type{9};
        uint256 stop_hash;
        std::vector<uint256> headers;
        s >> type >> stop_hash >> headers;
        EXPECT_EQ(type, 0);
        EXPECT_EQ(stop_hash, HashAt(c.stop));
        std::vector<uint256> expected;
        for (int h : c.heights) expected.push_back(m_headers[h]);
        EXPECT_EQ(headers, expected);
    }
}

TEST_F(PeermanCfiltersTest, UnknownOrUnservableStopBlockDisconnects)
{
    CNode& unknown{FilterPeer()};
    uint256 nowhere;
    // One nonzero byte makes a hash that no block on the chain is expected to have.
    nowhere.data()[5] = 0x77;
    Receive(unknown, NetMsgType::GETCFILTERS, uint8_t{0}, uint32_t{0}, nowhere);
    EXPECT_TRUE(unknown.m_disconnect);
    EXPECT_TRUE(Logged("peer requested invalid block hash: " + nowhere.ToString() + ", disconnecting"));

    // An entry off the active chain that is not fully validated may not be described.
    uint256 side_hash;
    side_hash.data()[6] = 0x78;
    {
        std::lock_guard<std::recursive_mutex> lock(cs_main);
        auto [it, inserted] = m_chainman->m_blockman.m_block_index.try_emplace(side_hash);
        // The entry points at its own map key for its hash, as block index entries do; the key
        // stays in place as long as the entry does.
        it->second.phashBlock = &it->first;
        // Forks off at height 5, so this entry competes with the active block at height 6 and is
        // not on the active chain.
        it->second.pprev = const_cast<CBlockIndex*>(m_chain->AtHeight(5));
        it->second.nHeight = 6;
        // Only the header's place in the tree is marked valid, which is below the script
        // validation needed to serve a block off the active chain.
        it->second.nStatus = BLOCK_VALID_TREE;
    }
    // The first peer's refusal logged similar text, so the lines are cleared before the second
    // request.
    m_lines.clear();
    CNode& side{FilterPeer()};
    Receive(side, NetMsgType::GETCFHEADERS, uint8_t{0}, uint32_t{0}, side_hash);
    EXPECT_TRUE(side.m_disconnect);
    EXPECT_TRUE(Logged("peer requested invalid block hash: " + side_hash.ToString()));
    EXPECT_TRUE(Payloads(side, NetMsgType::CFHEADERS).empty());
}

TEST_F(PeermanCfiltersTest, WithoutARunningIndexThePeerStays)
{
    DestroyAllFilterIndexes();
    CNode& node{FilterPeer()};
    // The peer was offered filters and asks for type 0, so these requests pass the gate and fail
    // only at finding the index.
    Receive(node, NetMsgType::GETCFILTERS, uint8_t{0}, uint32_t{0}, HashAt(10));
    Receive(node, NetMsgType::GETCFHEADERS, uint8_t{0}, uint32_t{0}, HashAt(10));
    Receive(node, NetMsgType::GETCFCHECKPT, uint8_t{0}, HashAt(2000));
    EXPECT_FALSE(node.m_disconnect);
    EXPECT_TRUE(Sent(node).empty());
    // Exactly three lines are expected, one for each kind of request.
    EXPECT_EQ(std::count_if(m_lines.begin(), m_lines.end(),
                            [](const std::string& l) {
                                return l.find("Filter index for supported type basic not found\n") != std::string::npos;
                            }),
              3);
}

TEST_F(PeermanCfiltersTest, BlocksTheIndexHasNotReachedOnlyLog)
{
    // Replaces the full index with one holding heights 0 to 999, while the chain still reaches
    // 3000.
    IndexUpTo(999);
    CNode& node{FilterPeer()};
    // 900 to 1100 is 201 blocks, within the limit, and begins inside the index; the missing end is
    // enough for no filter to be sent at all.
    Receive(node, NetMsgType::GETCFILTERS, uint8_t{0}, uint32_t{900}, HashAt(1100));
    EXPECT_TRUE(Logged("Failed to find block filter in index: filter_type=basic, start_height=900, stop_hash=" +
                       HashAt(1100).ToString()));
    // Starting at 1001 needs the previous header from height 1000, the first one missing, so the
    // log names that block and not the stop block.
    Receive(node, NetMsgType::GETCFHEADERS, uint8_t{0}, uint32_t{1001}, HashAt(1100));
    EXPECT_TRUE(Logged("Failed to find block filter header in index: filter_type=basic, block_hash=" +
                       HashAt(1000).ToString()));
    // Here the previous header at 899 exists, so the request gets one step further and fails on
    // the range of filter hashes instead.
    Receive(node, NetMsgType::GETCFHEADERS, uint8_t{0}, uint32_t{900}, HashAt(1100));
    EXPECT_TRUE(Logged("Failed to find block filter hashes in index: filter_type=basic, start_height=900"));
    // The checkpoints are looked up from the stop block down.
    Receive(node, NetMsgType::GETCFCHECKPT, uint8_t{0}, HashAt(2500));
    // Checkpoints 1000 and 2000 are both missing from the index; the log names 2000 because it is
    // tried first.
    EXPECT_TRUE(Logged("Failed to find block filter header in index: filter_type=basic, block_hash=" +
                       HashAt(2000).ToString()));
    EXPECT_TRUE(Sent(node).empty());
    EXPECT_FALSE(node.m_disconnect);
}

} // namespace
