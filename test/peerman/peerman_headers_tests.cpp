// Headers processing: the header checks, continuity and the proof of work of every batch, unconnecting headers,
// low-work chains and their pre-synchronisation, full batches, and the "getheaders" answer.

#include <peerman/peerman_blocks_fixture.h>

#include <chain.h>
#include <consensus/work/kind.h>
#include <headerssync.h>
#include <net_processing_impl.h>
#include <protocol.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

using peerman_test::PeermanBlocksFixture;
using peerman_test::PeermanTestService;

class PeermanHeadersTest : public PeermanBlocksFixture
{
protected:
    /** The first nonce after the valid one that misses the target. */
    static void BreakNonce(CBlockHeader& header, const Consensus::Params& consensus)
    {
        do {
            ++header.nNonce;
        } while (CheckHeaderProofOfWork(header, consensus));
    }

    /** `count` headers in a row on top of `prev`, header i of the kind `kind_of(i)` (nothing: the builder's turn). */
    std::vector<CBlockHeader> KindedHeaders(uint256 prev, int count,
                                            const std::function<std::optional<uint8_t>(int)>& kind_of)
    {
        std::vector<CBlockHeader> headers;
        for (int i = 0; i < count; ++i) {
            headers.push_back(*m_builder.Build(prev, regtest_chain::BlockSpec{.kind = kind_of(i)}));
            prev = GetBlockIdentity(headers.back());
        }
        return headers;
    }

    std::string MisbehavingLine(const CNode& node, const std::string& reason)
    {
        return "Misbehaving: peer=" + std::to_string(node.GetId()) + ": " + reason + "\n";
    }
};

TEST_F(PeermanHeadersTest, ABadSecondHeaderStoresNothingAndNamesItsFault)
{
    struct Case {
        const char* name;
        std::function<void(CBlockHeader&)> mutate;
        std::string reason;
    };
    const Consensus::Params& consensus{m_params->GetConsensus()};
    const std::vector<Case> cases{
        {"legacy", [](CBlockHeader& h) { h.is_v2 = false; }, "bad-header-version"},
        {"no target", [](CBlockHeader& h) { h.nBits = 0; }, "bad-diffbits"},
        {"broken link", [](CBlockHeader& h) { h.hashPrevBlock = uint256::ONE; }, "non-continuous headers sequence"},
        {"broken nonce", [&](CBlockHeader& h) { BreakNonce(h, consensus); }, "header with invalid proof of work"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CNode& node{AddNode(ConnectionType::INBOUND)};
        Handshake(node);
        std::vector<CBlockHeader> headers{BranchHeaders(m_builder.GenesisHash(), 2)};
        c.mutate(headers[1]);
        ReceiveHeaders(node, headers);
        EXPECT_TRUE(Logged(MisbehavingLine(node, c.reason)));
        EXPECT_FALSE(Indexed(headers[0]));
        EXPECT_FALSE(Indexed(headers[1]));
    }
}

TEST_F(PeermanHeadersTest, AFaultInTheMiddleStoresNothingAndTheFirstRuleBrokenNamesIt)
{
    // The proof of work is checked in the same pass as the identities are hashed, before continuity is judged: the
    // reason must still be that of the first rule in order, and nothing of the message may be stored.
    const Consensus::Params& consensus{m_params->GetConsensus()};
    struct Case {
        const char* name;
        std::optional<uint8_t> kind; // nothing: the kinds in turn, fp8gym among them
        std::vector<size_t> bad_work;
        std::optional<size_t> broken_link;
        std::string reason;
        // The header checks and the work rule run beside the hashing: their faults must still be named in order.
        std::optional<size_t> wrong_bits{}; // bits the kind takes, but not those the chain requires
        std::optional<size_t> legacy{};
        std::optional<size_t> no_target{}; // bits of no target at all, which the header's own checks refuse
    };
    for (const Case& c : std::vector<Case>{
             {"sha256d, bad work in the middle", 1, {5}, std::nullopt, "header with invalid proof of work"},
             {"all kinds, bad work in the middle", std::nullopt, {4}, std::nullopt, "header with invalid proof of work"},
             {"all kinds, bad work last", std::nullopt, {9}, std::nullopt, "header with invalid proof of work"},
             {"sha256d, bad work before a broken link", 1, {2}, 7, "non-continuous headers sequence"},
             {"all kinds, bad work before a broken link", std::nullopt, {3}, 6, "non-continuous headers sequence"},
             {"blake2b, wrong bits before a broken link", 0, {}, 7, "non-continuous headers sequence", 2},
             {"sha256d, bad work before wrong bits", 1, {1}, std::nullopt, "bad-diffbits", 3},
             {"blake2b, wrong bits last", 0, {}, std::nullopt, "bad-diffbits", 9},
             {"blake2b, a legacy header after a broken link and wrong bits", 0, {4}, 2, "bad-header-version", 1, 8},
             // Two headers failing their own checks: the first one's reason, whichever worker met its fault first.
             {"sha256d, no target before a legacy header", 1, {}, std::nullopt, "bad-diffbits", {}, 8, 2},
             {"sha256d, a legacy header before no target", 1, {}, std::nullopt, "bad-header-version", {}, 2, 8},
             {"all kinds, wrong bits and bad work before a legacy header", std::nullopt, {1}, std::nullopt,
              "bad-header-version", 0, 5},
         }) {
        SCOPED_TRACE(c.name);
        CNode& node{AddNode(ConnectionType::INBOUND)};
        Handshake(node);
        std::vector<CBlockHeader> headers{KindedHeaders(m_builder.GenesisHash(), 10, [&](int) { return c.kind; })};
        for (size_t i = 0; i < headers.size(); ++i) {
            if (i > 0 && c.broken_link != i) headers[i].hashPrevBlock = GetBlockIdentity(headers[i - 1]);
            if (c.broken_link == i) headers[i].hashPrevBlock = uint256::ONE;
            if (c.legacy == i) {
                headers[i].is_v2 = false;
                continue;
            }
            if (c.no_target == i) {
                headers[i].nBits = 0;
                continue;
            }
            if (c.wrong_bits == i) {
                --headers[i].nBits;
                ASSERT_EQ(HeaderCheckFailure(headers[i], consensus), std::nullopt);
            }
            if (std::find(c.bad_work.begin(), c.bad_work.end(), i) != c.bad_work.end()) {
                BreakNonce(headers[i], consensus);
            } else {
                ASSERT_TRUE(GrindHeaderNonce(headers[i], consensus));
            }
        }
        ReceiveHeaders(node, headers);
        EXPECT_TRUE(Logged(MisbehavingLine(node, c.reason)));
        for (const CBlockHeader& header : headers) EXPECT_FALSE(Indexed(header));
    }
}

TEST_F(PeermanHeadersTest, ALateFaultTakesBackEveryHeaderAcceptedBeforeItsVerdict)
{
    // Headers whose proof of work their identity settles are accepted while the pass still hashes the rest of the
    // message; a fault found later in it must take all of them back: the index, the best header and the entries
    // waiting to be written are as before, and the good headers alone are stored afresh when they come.
    const Consensus::Params& consensus{m_params->GetConsensus()};
    struct Case {
        const char* name;
        size_t at;
        std::function<void(CBlockHeader&)> mutate;
        std::string reason;
    };
    // Each case's good headers make a longer branch than the last case's, so that they become the best header.
    const std::vector<Case> cases{
        {"broken nonce", 30, [&](CBlockHeader& h) { BreakNonce(h, consensus); }, "header with invalid proof of work"},
        {"wrong bits", 33, [](CBlockHeader& h) { --h.nBits; }, "bad-diffbits"},
        {"broken link", 35, [](CBlockHeader& h) { h.hashPrevBlock = uint256::ONE; }, "non-continuous headers sequence"},
        {"legacy header last", 39, [](CBlockHeader& h) { h.is_v2 = false; }, "bad-header-version"},
    };
    const auto index_state{[&] {
        std::lock_guard<std::recursive_mutex> lock(cs_main);
        return std::make_tuple(m_chainman->m_blockman.m_block_index.size(),
                               m_chainman->m_blockman.m_dirty_index_entries.size(), m_chainman->m_best_header);
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CNode& node{AddNode(ConnectionType::INBOUND)};
        Handshake(node);
        std::vector<CBlockHeader> headers{
            KindedHeaders(m_builder.GenesisHash(), 40, [](int i) { return std::optional{uint8_t(i % 2)}; })};
        c.mutate(headers[c.at]);
        if (c.reason != "header with invalid proof of work" && headers[c.at].is_v2) {
            ASSERT_TRUE(GrindHeaderNonce(headers[c.at], consensus));
        }
        for (size_t i = c.at + 1; i < headers.size(); ++i) {
            headers[i].hashPrevBlock = GetBlockIdentity(headers[i - 1]);
            ASSERT_TRUE(GrindHeaderNonce(headers[i], consensus));
        }
        const auto before{index_state()};
        ReceiveHeaders(node, headers);
        EXPECT_TRUE(Logged(MisbehavingLine(node, c.reason)));
        EXPECT_EQ(index_state(), before);
        for (const CBlockHeader& header : headers) EXPECT_FALSE(Indexed(header));

        CNode& honest{AddNode(ConnectionType::INBOUND, PeermanTestService("5.6.7.8", 8333))};
        Handshake(honest);
        const std::vector<CBlockHeader> good(headers.begin(), headers.begin() + long(c.at));
        ReceiveHeaders(honest, good);
        for (const CBlockHeader& header : good) EXPECT_TRUE(Indexed(header));
        std::lock_guard<std::recursive_mutex> lock(cs_main);
        EXPECT_EQ(m_chainman->m_best_header, m_chainman->m_blockman.LookupBlockIndex(GetBlockIdentity(good.back())));
        EXPECT_EQ(m_chainman->m_blockman.m_block_index.size(), std::get<0>(before) + good.size());
    }
}

TEST_F(PeermanHeadersTest, AHeaderThatAcceptanceRefusesEndsTheMessageAlikeBesideThePassAndAfterIt)
{
    // A message of identity kinds only is accepted beside the pass; one that starts with another kind after it. A
    // header that passes every check of the message but that acceptance refuses ends the message the same way on
    // both: the headers before it stay, the rest are not stored, and the peer is punished as acceptance's reason
    // says (a time too far ahead is no fault of the peer; a chain through a block found invalid is).
    const Consensus::Params& consensus{m_params->GetConsensus()};
    for (const bool other_kind_first : {false, true}) {
        for (const bool invalid_parent : {false, true}) {
            SCOPED_TRACE(testing::Message() << (other_kind_first ? "after the pass" : "beside the pass")
                                            << (invalid_parent ? ", invalid parent" : ", time too new"));
            m_lines.clear();
            CNode& node{AddNode(ConnectionType::INBOUND)};
            Handshake(node);
            // A parent of its own for each round, so that marking it invalid touches no other round.
            const auto parent{m_builder.Build(m_builder.GenesisHash(), regtest_chain::BlockSpec{.kind = uint8_t{0}})};
            ReceiveHeaders(node, {*parent});
            ASSERT_TRUE(Indexed(*parent));
            std::vector<CBlockHeader> headers{KindedHeaders(GetBlockIdentity(*parent), 8, [&](int i) {
                return std::optional{uint8_t(i == 0 && other_kind_first ? 2 : i % 2)};
            })};
            const int64_t now{int64_t{headers[4].nTime} + 100};
            SetMockTime(std::chrono::seconds{now});
            size_t refused_at{5};
            if (invalid_parent) {
                refused_at = 0;
                std::lock_guard<std::recursive_mutex> lock(cs_main);
                CBlockIndex* entry{m_chainman->m_blockman.LookupBlockIndex(GetBlockIdentity(*parent))};
                entry->nStatus |= BLOCK_FAILED_VALID;
                m_chainman->m_invalid_block_set.insert(entry);
            } else {
                headers[5].nTime = uint32_t(now + 2 * 60 * 60 + 1);
                ASSERT_TRUE(GrindHeaderNonce(headers[5], consensus));
                for (size_t i = 6; i < headers.size(); ++i) {
                    headers[i].hashPrevBlock = GetBlockIdentity(headers[i - 1]);
                    ASSERT_TRUE(GrindHeaderNonce(headers[i], consensus));
                }
            }
            ReceiveHeaders(node, headers);
            for (size_t i = 0; i < headers.size(); ++i) EXPECT_EQ(Indexed(headers[i]), i < refused_at) << i;
            const std::string id{std::to_string(node.GetId())};
            EXPECT_EQ(Logged(MisbehavingLine(node, "peer=" + id + " got DoS score 100 on invalid block header")),
                      invalid_parent);
            EXPECT_EQ(Logged("peer=" + id + ": invalid header received"), !invalid_parent);
            SetMockTime(std::chrono::seconds{0});
            std::lock_guard<std::recursive_mutex> lock(cs_main);
            if (invalid_parent) {
                CBlockIndex* entry{m_chainman->m_blockman.LookupBlockIndex(GetBlockIdentity(*parent))};
                entry->nStatus &= ~BLOCK_FAILED_VALID;
                m_chainman->m_invalid_block_set.erase(entry);
            }
        }
    }
}

TEST_F(PeermanHeadersTest, BadWorkOfAnotherKindAfterARefusedHeaderIsTheVerdictAndNothingIsStored)
{
    // Acceptance beside the pass refuses header 2 (too far in the future) before it reaches header 5, of a kind whose
    // work only the batch after the pass checks, and that work is bad: the proof of work's verdict comes first, so
    // the peer is told so and not even the headers before the refused one stay.
    const Consensus::Params& consensus{m_params->GetConsensus()};
    CNode& node{AddNode(ConnectionType::INBOUND)};
    Handshake(node);
    std::vector<CBlockHeader> headers{
        KindedHeaders(m_builder.GenesisHash(), 8, [](int i) { return std::optional{uint8_t(i == 5 ? 2 : i % 2)}; })};
    const int64_t now{int64_t{headers[1].nTime} + 100};
    SetMockTime(std::chrono::seconds{now});
    headers[2].nTime = uint32_t(now + 2 * 60 * 60 + 1);
    for (size_t i = 2; i < headers.size(); ++i) {
        if (i > 2) headers[i].hashPrevBlock = GetBlockIdentity(headers[i - 1]);
        if (i == 5) {
            BreakNonce(headers[i], consensus);
        } else {
            ASSERT_TRUE(GrindHeaderNonce(headers[i], consensus));
        }
    }
    ReceiveHeaders(node, headers);
    EXPECT_TRUE(Logged(MisbehavingLine(node, "header with invalid proof of work")));
    for (const CBlockHeader& header : headers) EXPECT_FALSE(Indexed(header));
    SetMockTime(std::chrono::seconds{0});
}

TEST_F(PeermanHeadersTest, ACutMessageFailsAsAStreamErrorStoresNothingAndTheSameHeadersArriveWhole)
{
    CNode& node{AddNode(ConnectionType::INBOUND)};
    Handshake(node);
    const std::vector<CBlockHeader> headers{BranchHeaders(m_builder.GenesisHash(), 3)};
    DataStream whole;
    whole << HeadersMessagePayload{headers};
    // The count byte, then per header its 166 bytes and the transaction count.
    const size_t record{BLOCK_HEADER_V2_SERIALIZED_SIZE + 1};
    for (const size_t cut : {size_t{1}, size_t{1 + 40}, size_t{1 + 80}, size_t{1 + 165}, size_t{1 + record - 1},
                             size_t{1 + 2 * record + 100}, whole.size() - 1}) {
        SCOPED_TRACE(cut);
        DataStream payload{std::span{whole.data(), cut}};
        try {
            m_peerman->ProcessMessage(node, NetMsgType::HEADERS, payload, GetTime<std::chrono::microseconds>(), m_stop);
            ADD_FAILURE() << "a cut message was read";
        } catch (const std::ios_base::failure& e) {
            EXPECT_NE(std::string{e.what()}.find("end of data"), std::string::npos) << e.what();
        }
        for (const CBlockHeader& header : headers) EXPECT_FALSE(Indexed(header));
        EXPECT_FALSE(Logged("Misbehaving: peer=" + std::to_string(node.GetId())));
    }
    ReceiveHeaders(node, headers);
    for (const CBlockHeader& header : headers) EXPECT_TRUE(Indexed(header));
}

TEST_F(PeermanHeadersTest, AnOversizedMessageIsMisbehaviourAndAFullOneIsFollowedByAnotherRequest)
{
    PeerManager::Options opts;
    opts.max_headers_per_message = 3; // a full message without building 2,000 blocks
    FinalizeAll();
    MakePeerManager(opts);
    CNode& node{AddNode(ConnectionType::INBOUND)};
    Handshake(node);

    ReceiveHeaders(node, BranchHeaders(m_builder.GenesisHash(), 4));
    EXPECT_TRUE(Logged(MisbehavingLine(node, "headers message size = 4")));

    CNode& honest{AddNode(ConnectionType::INBOUND, PeermanTestService("5.6.7.8", 8333))};
    Handshake(honest);
    const std::vector<CBlockHeader> headers{BranchHeaders(m_builder.GenesisHash(), 3)};
    ReceiveHeaders(honest, headers);
    EXPECT_TRUE(Indexed(headers[2]));
    EXPECT_TRUE(Logged("more getheaders (3) to end to peer=" + std::to_string(honest.GetId())));
    EXPECT_EQ(CountQueued(honest, NetMsgType::GETHEADERS), 1u);
}

TEST_F(PeermanHeadersTest, UnconnectingHeadersAskOncePerIntervalAndDropOutboundPeers)
{
    const std::vector<CBlockHeader> branch{BranchHeaders(m_builder.GenesisHash(), 3)};
    const std::vector<CBlockHeader> unconnecting{branch.begin() + 1, branch.end()};

    CNode& inbound{AddNode(ConnectionType::INBOUND)};
    Handshake(inbound);
    ReceiveHeaders(inbound, unconnecting);
    EXPECT_EQ(CountQueued(inbound, NetMsgType::GETHEADERS), 1u);
    SetMockTime(GetTime<std::chrono::seconds>() + std::chrono::seconds{119});
    ReceiveHeaders(inbound, unconnecting);
    EXPECT_EQ(CountQueued(inbound, NetMsgType::GETHEADERS), 1u);
    SetMockTime(GetTime<std::chrono::seconds>() + std::chrono::seconds{2});
    ReceiveHeaders(inbound, unconnecting);
    EXPECT_EQ(CountQueued(inbound, NetMsgType::GETHEADERS), 2u);
    EXPECT_FALSE(inbound.m_disconnect);
    EXPECT_FALSE(Indexed(unconnecting[0]));

    CNode& outbound{AddNode(ConnectionType::OUTBOUND_FULL_RELAY, PeermanTestService("5.6.7.8", 8333))};
    Handshake(outbound);
    ReceiveHeaders(outbound, unconnecting);
    EXPECT_TRUE(outbound.m_disconnect);
}

TEST_F(PeermanHeadersTest, AShortLowWorkForkIsIgnoredAndAFullOneStartsPresyncWithProofOfWorkChecked)
{
    ConnectBlocks(150, /*kind=*/0); // the threshold now lies 144 blocks' work below the tip
    PeerManager::Options opts;
    opts.max_headers_per_message = 4;
    FinalizeAll();
    MakePeerManager(opts);
    CNode& node{AddNode(ConnectionType::INBOUND)};
    Handshake(node);

    const std::vector<CBlockHeader> fork{BranchHeaders(m_builder.GenesisHash(), 4)};
    ReceiveHeaders(node, {fork.begin(), fork.begin() + 3});
    EXPECT_TRUE(Logged("Ignoring low-work chain (height=3) from peer=" + std::to_string(node.GetId())));
    EXPECT_FALSE(Indexed(fork[0]));

    ReceiveHeaders(node, fork);
    EXPECT_FALSE(Indexed(fork[0]));
    PeerRef peer{m_peerman->GetPeerRef(node.GetId())};
    {
        std::lock_guard<std::mutex> lock(peer->m_lowwork_sync_mutex);
        ASSERT_TRUE(peer->m_lowwork_sync);
        EXPECT_EQ(peer->m_lowwork_sync->GetPresyncHeight(), 4);
    }
    // The continuation does not connect to the index, and its proof of work is still checked.
    std::vector<CBlockHeader> more{BranchHeaders(GetBlockIdentity(fork.back()), 4)};
    BreakNonce(more[0], m_params->GetConsensus());
    for (size_t i = 1; i < more.size(); ++i) more[i].hashPrevBlock = GetBlockIdentity(more[i - 1]);
    ReceiveHeaders(node, more);
    EXPECT_TRUE(Logged(MisbehavingLine(node, "header with invalid proof of work")));
    std::lock_guard<std::mutex> lock(peer->m_lowwork_sync_mutex);
    ASSERT_TRUE(peer->m_lowwork_sync);
    EXPECT_EQ(peer->m_lowwork_sync->GetPresyncHeight(), 4);
}

TEST_F(PeermanHeadersTest, GetheadersTakes101LocatorHashesAndDisconnectsAt102)
{
    ConnectBlocks(3);
    CNode& node{AddNode(ConnectionType::INBOUND)};
    Handshake(node);
    Receive(node, NetMsgType::GETHEADERS, CBlockLocator{std::vector<uint256>(101, uint256::ONE)}, uint256{});
    // No locator hash is known: the answer starts after the genesis block.
    ASSERT_EQ(Sent(node), std::vector<std::string>{NetMsgType::HEADERS});
    EXPECT_FALSE(node.m_disconnect);
    Receive(node, NetMsgType::GETHEADERS, CBlockLocator{std::vector<uint256>(102, uint256::ONE)}, uint256{});
    EXPECT_TRUE(Sent(node).empty());
    EXPECT_TRUE(node.m_disconnect);
    EXPECT_TRUE(Logged("getheaders locator size 102 > 101, disconnecting peer="));
}

TEST_F(PeermanHeadersTest, GetheadersAnswersFromTheForkPointToTheStopHash)
{
    ConnectBlocks(6);
    CNode& node{AddNode(ConnectionType::INBOUND)};
    Handshake(node);
    Receive(node, NetMsgType::GETHEADERS, CBlockLocator{{GetBlockIdentity(*m_chain[1])}},
            GetBlockIdentity(*m_chain[4]));
    DataStream answer{LastPayload(node, NetMsgType::HEADERS)};
    EXPECT_EQ(ReadCompactSize(answer), 3u);
    CBlockHeader first;
    answer >> first;
    EXPECT_EQ(GetBlockIdentity(first), GetBlockIdentity(*m_chain[2]));
    std::lock_guard<std::recursive_mutex> lock(cs_main);
    EXPECT_EQ(m_peerman->State(node.GetId())->m_best_header_sent->GetBlockHash(), GetBlockIdentity(*m_chain[4]));
}

} // namespace
