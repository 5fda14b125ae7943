// Address relay: "addr" and "addrv2" received (size limit, token bucket, filters, storing, forwarding), "getaddr"
// answered, the forwarding choice, the send queue and the send loop's address step.

#include <peerman/peerman_fixture.h>

#include <net/net_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

using peerman_test::PeermanFixture;
using peerman_test::PeermanTestService;

// In seconds. It is the mocked clock of the tests as well as the base for address times, so
// "fresh" and "old" do not depend on the real clock.
constexpr int64_t ADDR_TEST_NOW{1'700'000'000};

/** `count` publicly routable IPv4 addresses from the `first`-th on, seen at `time`; each in a /16 of its own, so
 *  that the address book keeps them all. */
std::vector<CAddress> AddrTestRoutable(size_t count, int64_t time, size_t first = 0)
{
    std::vector<CAddress> addrs;
    for (size_t i = first; i < first + count; ++i) {
        const std::string text{std::to_string(20 + i / 250) + "." + std::to_string(i % 250) + ".7.1"};
        addrs.emplace_back(PeermanTestService(text, 8333), NODE_NETWORK | NODE_WITNESS, time);
    }
    return addrs;
}

// Built from a name instead of an IP address. The tests use it for an address that just peers with
// addrv2 can be sent.
CAddress AddrTestOnion(int64_t time)
{
    CNetAddr onion;
    EXPECT_TRUE(onion.SetFromSpecialName(net_test::ONION_NAME));
    return CAddress{CService{onion, 8333}, NODE_NETWORK | NODE_WITNESS, time};
}

/** The addresses of one "addr" or "addrv2" payload. */
std::vector<CAddress> AddrTestDecode(const std::vector<unsigned char>& payload, bool v2)
{
    DataStream s{payload};
    std::vector<CAddress> addrs;
    // The payload does not say which encoding it has, so the caller must pass the one that belongs
    // to the message type.
    if (v2) {
        s >> CAddress::V2_NETWORK(addrs);
    } else {
        s >> CAddress::V1_NETWORK(addrs);
    }
    return addrs;
}

// Adds address helpers to the peer manager fixture. They build peers in the state a test starts
// from, feed address messages straight into message processing and look into the send queues.
class PeermanAddrRelayTest : public PeermanFixture
{
protected:
    void SetUp() override
    {
        // Set before the base fixture is built, so that what it creates already sees the mocked
        // time.
        SetMockTime(ADDR_TEST_NOW);
        PeermanFixture::SetUp();
    }

    // Dereferences the lookup without a check, so the node must be one the manager still knows:
    // not to be used after Finalize().
    Peer& PeerOf(CNode& node) { return *m_peerman->GetPeerRef(node.GetId()); }

    void ReceiveAddrs(CNode& node, const std::vector<CAddress>& addrs, bool v2 = false)
    {
        DataStream payload;
        if (v2) {
            payload << CAddress::V2_NETWORK(addrs);
        } else {
            payload << CAddress::V1_NETWORK(addrs);
        }
        // The flag picks the encoding and the message type together, so they cannot disagree. The
        // receive time is the mocked clock, and m_stop is passed as the interrupt flag.
        m_peerman->ProcessMessage(node, v2 ? NetMsgType::ADDRV2 : NetMsgType::ADDR, payload,
                                  GetTime<std::chrono::microseconds>(), m_stop);
    }

    /** An inbound peer past its handshake with address relay on, as after its first "addr". */
    CNode& RelayPeer(const std::string& ipv4, bool addrv2 = false,
                     NetPermissionFlags perms = NetPermissionFlags::None)
    {
        CNode& node{AddNode(ConnectionType::INBOUND, PeermanTestService(ipv4, 8333), perms)};
        ReceiveVersion(node, addrv2 ? PROTOCOL_VERSION : 70015);
        // Support for addrv2 has to be announced between "version" and "verack", which fixes the
        // order of these calls.
        if (addrv2) Receive(node, NetMsgType::SENDADDRV2);
        Receive(node, NetMsgType::VERACK);
        // Takes away what the handshake sent, so that later checks see the messages of the test
        // itself.
        Sent(node);
        // An inbound peer has no address relay until it sends an address message. Switching it on
        // here makes the peer a target for forwarding without such a message, which would also
        // cost a token.
        EXPECT_TRUE(m_peerman->EnableAddressRelay(node, PeerOf(node)));
        return node;
    }

    /** An outbound full-relay peer past its handshake: it got our "getaddr" and the tokens for the answer. */
    CNode& OutboundPeer(const std::string& ipv4)
    {
        CNode& node{AddNode(ConnectionType::OUTBOUND_FULL_RELAY, PeermanTestService(ipv4, 8333))};
        ReceiveVersion(node, PROTOCOL_VERSION);
        Receive(node, NetMsgType::VERACK);
        const std::vector<std::string> sent{Sent(node)};
        // The "getaddr" matters to the tests: while its answer is outstanding, a large address
        // message is within the limits.
        EXPECT_NE(std::find(sent.begin(), sent.end(), NetMsgType::GETADDR), sent.end());
        return node;
    }

    std::set<CService> Queued(CNode& node)
    {
        // Compares as plain address and port: times, services and order in the queue are dropped,
        // and duplicates would collapse into one.
        const std::vector<CAddress>& queue{PeerOf(node).m_addr_send_queue};
        return {queue.begin(), queue.end()};
    }
};

TEST_F(PeermanAddrRelayTest, MoreThanAThousandAddressesIsMisbehaviourAndAThousandAreProcessed)
{
    CNode& node{OutboundPeer("1.2.3.4")};
    ASSERT_TRUE(PeerOf(node).m_getaddr_requested);

    // One over the limit, and the whole message is refused: none of its first thousand addresses
    // is counted or stored.
    ReceiveAddrs(node, AddrTestRoutable(1001, ADDR_TEST_NOW));
    EXPECT_TRUE(Logged("Misbehaving: peer=" + std::to_string(node.GetId()) + ": addr message size = 1001\n"));
    EXPECT_EQ(PeerOf(node).m_addr_accepted_count, 0u);
    EXPECT_EQ(m_addrman.CountAddresses(), 0u);
    EXPECT_FALSE(Logged("Received addr:"));

    ReceiveAddrs(node, AddrTestRoutable(1000, ADDR_TEST_NOW));
    // The refused message used up no tokens, since all 1000 of this one are still processed
    // without rate limiting.
    EXPECT_TRUE(Logged("Received addr: 1000 addresses (1000 processed, 0 rate-limited) from peer="));
    EXPECT_EQ(PeerOf(node).m_addr_accepted_count, 1000u);
    EXPECT_GT(m_addrman.CountAddresses(), 0u);
    // A full message may be followed by more of the answer.
    EXPECT_TRUE(PeerOf(node).m_getaddr_requested);
    // Three addresses are fewer than a full message, so this one ends the answer to our "getaddr".
    // They start at index 2000 to be new.
    ReceiveAddrs(node, AddrTestRoutable(3, ADDR_TEST_NOW, 2000));
    EXPECT_FALSE(PeerOf(node).m_getaddr_requested);
}

TEST_F(PeermanAddrRelayTest, AnAddrv2MessageOfTooManyEntriesNamesItsType)
{
    CNode& node{RelayPeer("1.2.3.4", /*addrv2=*/true)};
    // The limit is the same as for "addr"; the log line has to carry the name of the type that was
    // received.
    ReceiveAddrs(node, AddrTestRoutable(1001, ADDR_TEST_NOW), /*v2=*/true);
    EXPECT_TRUE(Logged(": addrv2 message size = 1001\n"));
}

TEST_F(PeermanAddrRelayTest, TheTokenBucketRefillsAtOneAddressPerTenSeconds)
{
    // The log lines expected from a peer with these permissions, first with its bucket empty and
    // then after ten seconds.
    struct Case {
        NetPermissionFlags perms;
        std::string after_empty;
        std::string ten_seconds_later;
    };
    const std::vector<Case> cases{
        {NetPermissionFlags::None, "Received addr: 5 addresses (0 processed, 5 rate-limited)",
         "Received addr: 2 addresses (1 processed, 1 rate-limited)"},
        {NetPermissionFlags::Addr, "Received addr: 5 addresses (5 processed, 0 rate-limited)",
         "Received addr: 2 addresses (2 processed, 0 rate-limited)"},
    };
    // Carried on through all messages and both cases, so no address is sent twice.
    size_t next{0};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<uint32_t>(c.perms));
        SetMockTime(ADDR_TEST_NOW);
        // Both cases log the same line for the first address, so lines left from the first case
        // would satisfy the check in the second.
        m_lines.clear();
        CNode& node{AddNode(ConnectionType::INBOUND, PeermanTestService("1.2.3.4", 8333), c.perms)};
        // Address relay is not switched on by hand here; the first address message below does
        // that.
        Handshake(node);
        // The first token is spent on the first address.
        ReceiveAddrs(node, AddrTestRoutable(1, ADDR_TEST_NOW, next++));
        EXPECT_TRUE(Logged("Received addr: 1 addresses (1 processed, 0 rate-limited)"));
        ReceiveAddrs(node, AddrTestRoutable(5, ADDR_TEST_NOW, next));
        next += 5;
        // The bucket began with one token and that is gone. The clock has not moved, so without
        // the permission all five are limited; with it, tokens do not matter.
        EXPECT_TRUE(Logged(c.after_empty));
        SetMockTime(ADDR_TEST_NOW + 10);
        ReceiveAddrs(node, AddrTestRoutable(2, ADDR_TEST_NOW, next));
        next += 2;
        // Ten seconds at a tenth of a token per second give one token: of two addresses one is
        // processed and one limited.
        EXPECT_TRUE(Logged(c.ten_seconds_later));
        Finalize(node);
    }
}

TEST_F(PeermanAddrRelayTest, UnbelievableTimesBecomeFiveDaysOld)
{
    struct Case {
        int64_t time;
        int64_t stored; // before the address book's two-hour penalty
    };
    // 432000 seconds are five days. The rows sit on both sides of each bound: 100000000 is
    // replaced and one second more is kept; 600 seconds ahead of now is kept and 601 is replaced.
    const std::vector<Case> cases{
        {100000000, ADDR_TEST_NOW - 432000},
        {100000001, 100000001},
        {ADDR_TEST_NOW + 600, ADDR_TEST_NOW + 600},
        {ADDR_TEST_NOW + 601, ADDR_TEST_NOW - 432000},
    };
    // Four addresses in one message need more than the single token a new inbound peer has, so the
    // permission lifts the limit.
    CNode& node{RelayPeer("1.2.3.4", false, NetPermissionFlags::Addr)};
    std::vector<CAddress> addrs;
    for (size_t i = 0; i < cases.size(); ++i) addrs.push_back(AddrTestRoutable(1, cases[i].time, i)[0]);
    ReceiveAddrs(node, addrs);
    const auto entries{m_addrman.ListEntries(/*from_tried=*/false)};
    ASSERT_EQ(entries.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].time);
        // The address book lists its entries in an order of its own, so each is looked up by
        // address and port. The casts leave out the time, which is what differs.
        const auto it{std::find_if(entries.begin(), entries.end(), [&](const auto& entry) {
            return static_cast<const CService&>(entry.first) == static_cast<const CService&>(addrs[i]);
        })};
        ASSERT_NE(it, entries.end());
        // 7200 seconds are the two hours taken off for an address heard from somebody else. For
        // the second row, 100000001 becomes 99992801.
        EXPECT_EQ(it->first.nTime, cases[i].stored - 7200);
    }
}

TEST_F(PeermanAddrRelayTest, BannedAndDiscouragedAddressesAreKnownButNeitherStoredNorForwarded)
{
    CNode& sender{RelayPeer("1.2.3.4", false, NetPermissionFlags::Addr)};
    CNode& other{RelayPeer("1.2.3.5")};
    const std::vector<CAddress> addrs{AddrTestRoutable(3, ADDR_TEST_NOW)};
    m_banman->Ban(addrs[0]);
    m_banman->DiscourageAddress(addrs[1]);

    ReceiveAddrs(sender, addrs);
    // The banned and the discouraged address count neither as processed nor as rate-limited, so
    // the two numbers need not add up to the size of the message.
    EXPECT_TRUE(Logged("Received addr: 3 addresses (1 processed, 0 rate-limited)"));
    for (const CAddress& addr : addrs) EXPECT_TRUE(PeerOf(sender).m_addr_known->Contains(addr.KeyBytes()));
    EXPECT_EQ(m_addrman.CountAddresses(), 1u);
    // The other peer is the sole possible target, so whatever was forwarded must be in its queue.
    EXPECT_EQ(Queued(other), std::set<CService>{addrs[2]});
}

TEST_F(PeermanAddrRelayTest, OnlySmallMessagesOfFreshAddressesAreForwarded)
{
    struct Case {
        const char* name;
        size_t count;
        int64_t time;
        bool getaddr_outstanding;
        size_t forwarded;
    };
    // The first row meets all conditions and each of the others breaks one: more than ten
    // addresses, a time ten minutes back, or an answer to our own request.
    const std::vector<Case> cases{
        {"ten fresh", 10, ADDR_TEST_NOW, false, 10},
        {"eleven fresh", 11, ADDR_TEST_NOW, false, 0},
        {"ten old", 10, ADDR_TEST_NOW - 600, false, 0},
        {"answer to our getaddr", 10, ADDR_TEST_NOW, true, 0},
    };
    size_t next{0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CNode& sender{RelayPeer("1.2.3.4", false, NetPermissionFlags::Addr)};
        CNode& other{RelayPeer("1.2.3.5")};
        // Set directly, since an inbound peer is not sent a "getaddr" that would set it.
        PeerOf(sender).m_getaddr_requested = c.getaddr_outstanding;
        const size_t stored_before{m_addrman.CountAddresses()};
        ReceiveAddrs(sender, AddrTestRoutable(c.count, c.time, next));
        next += c.count;
        EXPECT_EQ(Queued(other).size(), c.forwarded);
        // All are stored in each case: the conditions limit forwarding, not the address book. The
        // difference is used because the book keeps the addresses of earlier cases.
        EXPECT_EQ(m_addrman.CountAddresses() - stored_before, c.count);
        Finalize(sender);
        // Both peers go before the next case; a second peer left behind would be another target
        // and take part in the choice.
        Finalize(other);
    }
}

TEST_F(PeermanAddrRelayTest, AnUnreachableAddressIsNotStoredAndGoesToOneOrTwoPeers)
{
    CNode& sender{RelayPeer("1.2.3.4", true)};
    std::vector<CNode*> others;
    for (int i = 0; i < 8; ++i) others.push_back(&RelayPeer("1.2.4." + std::to_string(i + 1), true));
    // This is global state shared by all tests, so the network is added again right after the
    // message.
    g_reachable_networks.Remove(NET_ONION);
    ReceiveAddrs(sender, {AddrTestOnion(ADDR_TEST_NOW)}, /*v2=*/true);
    g_reachable_networks.Add(NET_ONION);
    EXPECT_TRUE(Logged("Received addr: 1 addresses (1 processed, 0 rate-limited)"));
    EXPECT_EQ(m_addrman.CountAddresses(), 0u);
    size_t queued{0};
    for (CNode* node : others) queued += Queued(*node).size();
    // The message ends up in one queue or two, depending on the address, but no matter which of
    // the eight peers were chosen.
    EXPECT_GE(queued, 1u);
    EXPECT_LE(queued, 2u);
}

TEST_F(PeermanAddrRelayTest, AnAddressGoesToTheSamePeersWithinItsPeriod)
{
    CNode& legacy{RelayPeer("1.2.3.9", /*addrv2=*/false)};
    std::vector<CNode*> peers;
    for (int i = 0; i < 10; ++i) peers.push_back(&RelayPeer("1.2.4." + std::to_string(i + 1), /*addrv2=*/true));
    // Relays one address as if it came from the first peer and returns who got it. Queues are
    // emptied beforehand so the answer belongs to this call alone. Queueing does not mark an
    // address as known to the peer, so the same one can be relayed again.
    const auto chosen = [&](const CAddress& addr, bool reachable) {
        for (CNode* node : peers) PeerOf(*node).m_addr_send_queue.clear();
        PeerOf(legacy).m_addr_send_queue.clear();
        m_peerman->RelayAddressToPeers(peers[0]->GetId(), addr, reachable);
        std::set<NodeId> ids;
        for (CNode* node : peers) {
            if (!Queued(*node).empty()) ids.insert(node->GetId());
        }
        if (!Queued(legacy).empty()) ids.insert(legacy.GetId());
        return ids;
    };
    const CAddress addr{AddrTestRoutable(1, ADDR_TEST_NOW)[0]};
    const std::set<NodeId> first{chosen(addr, true)};
    EXPECT_EQ(first.size(), 2u);
    EXPECT_FALSE(first.contains(peers[0]->GetId())); // never back to the sender
    SetMockTime(ADDR_TEST_NOW + 1);
    EXPECT_EQ(chosen(addr, true), first);
    // An onion address never goes to a peer that cannot receive it.
    const std::set<NodeId> onion{chosen(AddrTestOnion(ADDR_TEST_NOW), true)};
    EXPECT_EQ(onion.size(), 2u);
    EXPECT_FALSE(onion.contains(legacy.GetId()));
    // Unreachable: one peer or two, the same ones as long as the period lasts.
    const std::set<NodeId> unreachable{chosen(addr, false)};
    EXPECT_GE(unreachable.size(), 1u);
    EXPECT_LE(unreachable.size(), 2u);
    EXPECT_EQ(chosen(addr, false), unreachable);
    // Over a month of days the choice moves.
    std::set<std::set<NodeId>> choices;
    // Ten peers can be chosen once the sender is left out, which makes 45 possible pairs. Thirty
    // days with the same pair would be next to impossible if the choice moves at all.
    for (int day = 0; day < 30; ++day) {
        SetMockTime(ADDR_TEST_NOW + day * 86400);
        choices.insert(chosen(addr, true));
    }
    EXPECT_GT(choices.size(), 1u);
}

TEST_F(PeermanAddrRelayTest, GetaddrIsAnsweredOncePerInboundConnection)
{
    m_addrman.Add(AddrTestRoutable(100, ADDR_TEST_NOW - 3600), PeermanTestService("9.9.9.9", 8333));
    const size_t book{m_addrman.CountAddresses()};
    // Makes sure the share below is not trivially small: with 51 addresses it would still be 11.
    ASSERT_GT(book, 50u);

    CNode& inbound{AddNode(ConnectionType::INBOUND, PeermanTestService("1.2.3.4", 8333))};
    Handshake(inbound);
    Receive(inbound, NetMsgType::GETADDR);
    const size_t answered{PeerOf(inbound).m_addr_send_queue.size()};
    // 23 percent, rounded down: 100 known addresses give 23, and 99 give 22.
    EXPECT_EQ(answered, book * 23 / 100);
    ASSERT_TRUE(m_peerman->SendMessagesPass(inbound));
    const std::vector<unsigned char> payload{LastPayload(inbound, NetMsgType::ADDR)};
    // The queued answer goes out whole in a single message, in the older format because this peer
    // did not ask for addrv2.
    EXPECT_EQ(AddrTestDecode(payload, /*v2=*/false).size(), answered);
    Sent(inbound);

    Receive(inbound, NetMsgType::GETADDR);
    EXPECT_TRUE(Logged("Ignoring repeated \"getaddr\". peer=" + std::to_string(inbound.GetId())));
    // Still empty after the second request: an answer is given once per connection, even though
    // the first one has been sent already.
    EXPECT_TRUE(PeerOf(inbound).m_addr_send_queue.empty());

    CNode& outbound{OutboundPeer("1.2.3.5")};
    // Requests are answered on inbound connections only, so this first "getaddr" from an outbound
    // peer gets nothing.
    Receive(outbound, NetMsgType::GETADDR);
    EXPECT_TRUE(Logged("Ignoring \"getaddr\" from outbound-full-relay connection. peer=" +
                       std::to_string(outbound.GetId())));
    EXPECT_TRUE(PeerOf(outbound).m_addr_send_queue.empty());
}

TEST_F(PeermanAddrRelayTest, AnAddrFetchConnectionEndsWithAnswersOfMoreThanOneAddress)
{
    for (const size_t count : {size_t{1}, size_t{2}}) {
        SCOPED_TRACE(count);
        CNode& node{AddNode(ConnectionType::ADDR_FETCH, PeermanTestService("1.2.3.4", 8333))};
        ReceiveVersion(node, PROTOCOL_VERSION);
        Receive(node, NetMsgType::VERACK);
        ReceiveAddrs(node, AddrTestRoutable(count, ADDR_TEST_NOW, 10 * count));
        // A single address may be just the peer announcing itself, so the connection stays open
        // for the real answer. With two it has served its purpose and is closed.
        EXPECT_EQ(node.m_disconnect.load(), count > 1);
        EXPECT_EQ(Logged("addrfetch connection completed, disconnecting peer=" + std::to_string(node.GetId())),
                  count > 1);
    }
}

TEST_F(PeermanAddrRelayTest, AnInterruptStopsTheHandlingBeforeAnythingIsCounted)
{
    CNode& node{RelayPeer("1.2.3.4", false, NetPermissionFlags::Addr)};
    // ReceiveAddrs() hands this flag to the message processing. It is reset afterwards so that
    // later processing in the fixture is not cut short.
    m_stop = true;
    ReceiveAddrs(node, AddrTestRoutable(5, ADDR_TEST_NOW));
    m_stop = false;
    EXPECT_FALSE(Logged("Received addr:"));
    EXPECT_EQ(PeerOf(node).m_addr_accepted_count, 0u);
    EXPECT_EQ(m_addrman.CountAddresses(), 0u);
}

TEST_F(PeermanAddrRelayTest, BlockRelayOnlyConnectionsHaveNoAddressRelay)
{
    CNode& node{AddNode(ConnectionType::BLOCK_RELAY, PeermanTestService("1.2.3.4", 8333))};
    ReceiveVersion(node, PROTOCOL_VERSION);
    Receive(node, NetMsgType::VERACK);
    ReceiveAddrs(node, AddrTestRoutable(2, ADDR_TEST_NOW));
    EXPECT_TRUE(Logged("ignoring addr message from block-relay-only peer=" + std::to_string(node.GetId())));
    // Receiving addresses switches relay on for an inbound peer, but must not do so for this kind
    // of connection.
    EXPECT_FALSE(PeerOf(node).m_addr_relay_on);
    EXPECT_EQ(m_addrman.CountAddresses(), 0u);
}

TEST_F(PeermanAddrRelayTest, AFullQueueReplacesARandomEntry)
{
    CNode& node{RelayPeer("1.2.3.4")};
    Peer& peer{PeerOf(node)};
    const std::vector<CAddress> addrs{AddrTestRoutable(1001, ADDR_TEST_NOW)};
    // Bypasses forwarding and its choice of peers. The first 1000 fill the queue, and the last one
    // has to push out another.
    for (const CAddress& addr : addrs) m_peerman->QueueAddress(peer, addr);
    ASSERT_EQ(peer.m_addr_send_queue.size(), 1000u);
    const std::set<CService> queued{Queued(node)};
    EXPECT_TRUE(queued.contains(addrs[1000]));
    // The addresses are all different, so 1000 distinct entries including the last mean that
    // exactly one of the earlier ones was replaced.
    EXPECT_EQ(queued.size(), 1000u);
}

TEST_F(PeermanAddrRelayTest, QueueingSkipsUnusableKnownAndUnfitAddresses)
{
    CNode& legacy{RelayPeer("1.2.3.4")};
    CNode& modern{RelayPeer("1.2.3.5", /*addrv2=*/true)};
    const CAddress known{AddrTestRoutable(1, ADDR_TEST_NOW)[0]};
    const CAddress fresh{AddrTestRoutable(1, ADDR_TEST_NOW, 1)[0]};
    // A default-constructed service has neither a valid address nor a port.
    const CAddress unusable{CService{}, NODE_NETWORK, ADDR_TEST_NOW};
    for (CNode* node : {&legacy, &modern}) {
        PeerOf(*node).m_addr_known->Insert(known.KeyBytes());
        for (const CAddress& addr : {known, fresh, unusable, AddrTestOnion(ADDR_TEST_NOW)}) {
            m_peerman->QueueAddress(PeerOf(*node), addr);
        }
    }
    // The known and the invalid address are skipped for both peers. The onion address makes the
    // difference: it is queued just for the peer that takes addrv2.
    EXPECT_EQ(Queued(legacy), std::set<CService>{fresh});
    EXPECT_EQ(Queued(modern), (std::set<CService>{fresh, AddrTestOnion(ADDR_TEST_NOW)}));
}

TEST_F(PeermanAddrRelayTest, TheSendStepSendsTheQueueInThePeersFormatOnItsTimer)
{
    struct Case {
        bool addrv2;
        std::string type;
    };
    for (const Case& c : std::vector<Case>{{false, NetMsgType::ADDR}, {true, NetMsgType::ADDRV2}}) {
        SCOPED_TRACE(c.type);
        // The previous case moved the clock past its timer, so each case starts from the same time
        // again.
        SetMockTime(ADDR_TEST_NOW);
        CNode& node{RelayPeer("1.2.3.4", c.addrv2)};
        Peer& peer{PeerOf(node)};
        const std::vector<CAddress> addrs{AddrTestRoutable(3, ADDR_TEST_NOW)};
        for (const CAddress& addr : addrs) m_peerman->QueueAddress(peer, addr);
        // Learnt from the peer after queueing: not sent back.
        peer.m_addr_known->Insert(addrs[1].KeyBytes());
        ASSERT_TRUE(m_peerman->SendMessagesPass(node));
        const std::vector<CAddress> sent{AddrTestDecode(LastPayload(node, c.type), c.addrv2)};
        // What the peer knows is checked again when sending: of three queued addresses, the one
        // learnt in between is left out and the others keep their order.
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(static_cast<const CService&>(sent[0]), static_cast<const CService&>(addrs[0]));
        EXPECT_EQ(static_cast<const CService&>(sent[1]), static_cast<const CService&>(addrs[2]));
        EXPECT_TRUE(peer.m_addr_send_queue.empty());
        // Removes the first message, so that an empty payload below means that nothing new was
        // sent.
        Sent(node);

        // The next send waits for the timer; what was sent is known and not queued again.
        m_peerman->QueueAddress(peer, addrs[0]);
        // Sending recorded the address as known to the peer, so queueing it again has no effect.
        EXPECT_TRUE(peer.m_addr_send_queue.empty());
        const CAddress later{AddrTestRoutable(1, ADDR_TEST_NOW, 10)[0]};
        m_peerman->QueueAddress(peer, later);
        ASSERT_TRUE(m_peerman->SendMessagesPass(node));
        EXPECT_TRUE(LastPayload(node, c.type).empty());
        {
            // The timer is read under its mutex, and the scope releases it before the send step
            // runs again.
            std::lock_guard<std::mutex> lock(peer.m_addr_timer_mutex);
            // The conversion cuts off the fraction of a second, so one is added to get past the
            // timer: 12.7 becomes 12, and 13 is late enough.
            SetMockTime(std::chrono::duration_cast<std::chrono::seconds>(peer.m_next_addr_time).count() + 1);
        }
        ASSERT_TRUE(m_peerman->SendMessagesPass(node));
        // Just the address queued while the timer was running goes out.
        EXPECT_EQ(AddrTestDecode(LastPayload(node, c.type), c.addrv2).size(), 1u);
        Finalize(node);
    }
}

} // namespace
