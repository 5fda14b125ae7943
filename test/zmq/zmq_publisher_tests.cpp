/*
 * Opens publish notifiers on a ZeroMQ context, fires events at them and compares what a subscriber
 * receives over ipc with the expected topic, hex body and sequence number. The fixture supplies
 * the context and the opening step; each of its tests connects a subscriber before the first event
 * and shuts its notifiers down before the context is terminated. Notifiers on one address share a
 * socket but keep separate counters, so two tests run a pair of them side by side. The address
 * test at the end needs no socket.
 */
#include <zmq/zmqpublishnotifier.h>

#include "zmq/zmq_test_util.h"

#include <gtest/gtest.h>

#include <zmq.h>

#include <functional>
#include <utility>

namespace {
using namespace zmq_test;

/** A publisher whose counter and socket the test may set. */
template <typename Base>
struct Probe : Base {
    using Base::Base;
    // Lets a test reach the counter's wrap without sending 2^32 messages. The `this->` is needed
    // because the member comes from a base that depends on the template parameter.
    void SetSequence(uint32_t sequence) { this->m_message_sequence = sequence; }
    // Returns the previous socket and closes neither, so the caller must keep it and put it back
    // before Shutdown.
    void* SwapSocket(void* sock) { return std::exchange(this->psocket, sock); }
};

/** Publishers opened by hand in a context of the test's own. */
class PublisherTest : public ZmqTest
{
protected:
    void* m_context{nullptr};

    void SetUp() override
    {
        // The base goes first: it creates the directory in which the ipc endpoints are bound.
        ZmqTest::SetUp();
        m_context = zmq_ctx_new();
        ASSERT_NE(m_context, nullptr);
    }
    void TearDown() override
    {
        // Every publisher of a test has shut down by now, else this would wait for its socket.
        zmq_ctx_term(m_context);
        ZmqTest::TearDown();
    }
    void Open(CZMQAbstractNotifier& notifier, const std::string& type, const std::string& address)
    {
        notifier.SetType(type);
        notifier.SetAddress(address);
        ASSERT_TRUE(notifier.Initialize(m_context));
    }
};

TEST_F(PublisherTest, NotifiersOfOneAddressShareTheSocketAndCountTheirOwnMessagesModulo2To32)
{
    Probe<CZMQPublishHashTransactionNotifier> hashtx;
    CZMQPublishRawTransactionNotifier rawtx;
    Open(hashtx, "pubhashtx", Ipc("shared"));
    Open(rawtx, "pubrawtx", Ipc("shared")); // a second bind of the address would fail
    ZmqSubscriber sub{Ipc("shared"), {""}};
    ASSERT_TRUE(sub.WaitConnected(std::chrono::seconds{10}));

    const CTransactionRef tx{MakeTx(1)};
    const std::string txid{tx->GetHash().GetHex()};
    EXPECT_TRUE(hashtx.NotifyTransaction(*tx));
    EXPECT_TRUE(rawtx.NotifyTransaction(*tx));
    EXPECT_TRUE(hashtx.NotifyTransaction(*tx));
    // The next message carries 0xFFFFFFFF and the one after it 0, while rawtx's counter stays
    // where it was.
    hashtx.SetSequence(0xFFFFFFFF);
    EXPECT_TRUE(hashtx.NotifyTransaction(*tx));
    EXPECT_TRUE(hashtx.NotifyTransaction(*tx));

    const std::vector<Seen> expected{
        {"hashtx", txid, 0}, {"rawtx", SerializeHex(*tx), 0}, {"hashtx", txid, 1},
        {"hashtx", txid, 0xFFFFFFFF}, {"hashtx", txid, 0},
    };
    // Asking for one message more than expected makes Collect wait out its timeout, so a surplus
    // message would show up as a mismatch.
    EXPECT_EQ(Collect(sub, expected.size() + 1), expected);

    // The creator of the socket goes first; the socket stays open for the other notifier.
    hashtx.Shutdown();
    EXPECT_TRUE(rawtx.NotifyTransaction(*tx));
    EXPECT_EQ(Collect(sub, 1), (std::vector<Seen>{{"rawtx", SerializeHex(*tx), 1}}));
    rawtx.Shutdown();
}

TEST_F(PublisherTest, FailedSendOrBlockReadTakesNoNumber)
{
    Probe<CZMQPublishHashTransactionNotifier> hashtx;
    int reads{0};
    const std::vector<std::byte> stored{std::byte{0xde}, std::byte{0xad}, std::byte{0x01}};
    CZMQPublishRawBlockNotifier rawblock{[&](std::vector<std::byte>& block, const CBlockIndex&) {
        // The first read fails, as for a block whose file is gone.
        if (++reads == 1) return false;
        block = stored;
        return true;
    }};
    Open(hashtx, "pubhashtx", Ipc("p"));
    Open(rawblock, "pubrawblock", Ipc("p"));
    ZmqSubscriber sub{Ipc("p"), {""}};
    ASSERT_TRUE(sub.WaitConnected(std::chrono::seconds{10}));

    const CTransactionRef tx{MakeTx(2)};
    const std::string txid{tx->GetHash().GetHex()};
    EXPECT_TRUE(hashtx.NotifyTransaction(*tx));

    // A socket whose context is shutting down refuses every send.
    void* dead_context{zmq_ctx_new()};
    // The socket has to exist before the shutdown, since a context that is shutting down creates
    // no new ones.
    void* dead_socket{zmq_socket(dead_context, ZMQ_PUB)};
    ASSERT_NE(dead_socket, nullptr);
    zmq_ctx_shutdown(dead_context);
    void* live_socket{hashtx.SwapSocket(dead_socket)};
    EXPECT_FALSE(hashtx.NotifyTransaction(*tx));
    // The live socket goes back before the dead one is closed, so the notifier never holds a
    // closed socket. The close must also precede zmq_ctx_term, which blocks while a socket of its
    // context is open.
    hashtx.SwapSocket(live_socket);
    zmq_close(dead_socket);
    zmq_ctx_term(dead_context);
    EXPECT_TRUE(hashtx.NotifyTransaction(*tx));

    BlockEntry entry{CountingHash(7)};
    EXPECT_FALSE(rawblock.NotifyBlock(&entry.index));
    EXPECT_TRUE(rawblock.NotifyBlock(&entry.index));

    // Three hashtx calls yield numbers 0 and 1 because the refused send used none; likewise
    // rawblock's second call is still number 0.
    const std::vector<Seen> expected{{"hashtx", txid, 0}, {"hashtx", txid, 1}, {"rawblock", "dead01", 0}};
    EXPECT_EQ(Collect(sub, expected.size() + 1), expected);
    hashtx.Shutdown();
    rawblock.Shutdown();
}

TEST_F(PublisherTest, SequenceBodiesCarryTheReversedHashTheLabelAndTheMempoolSequence)
{
    CZMQPublishSequenceNotifier sequence;
    Open(sequence, "pubsequence", Ipc("seq"));
    ZmqSubscriber sub{Ipc("seq"), {"sequence"}};
    ASSERT_TRUE(sub.WaitConnected(std::chrono::seconds{10}));

    BlockEntry entry{CountingHash(0)};
    const CTransactionRef tx{MakeTx(3)};
    const std::string block_hex{entry.hash.GetHex()};
    const std::string txid{tx->GetHash().GetHex()};
    // Stored bytes 0..31 read back as 1f1e..00: the body is the hash as the node prints it.
    ASSERT_EQ(block_hex.substr(0, 4), "1f1e");
    // The events are lambdas so that they fire in the loop, in row order. Block bodies have 33
    // bytes, hash and label; transaction bodies add the mempool sequence as eight little-endian
    // bytes, so 0x0102030405060708 appears as 0807060504030201.
    const struct {
        std::function<bool()> event;
        std::string body;
    } rows[]{
        {[&] { return sequence.NotifyBlockConnect(&entry.index); }, block_hex + "43"},
        {[&] { return sequence.NotifyBlockDisconnect(&entry.index); }, block_hex + "44"},
        {[&] { return sequence.NotifyTransactionAcceptance(*tx, 0x0102030405060708); }, txid + "41" + "0807060504030201"},
        {[&] { return sequence.NotifyTransactionRemoval(*tx, 1); }, txid + "52" + "0100000000000000"},
    };
    std::vector<Seen> expected;
    for (const auto& row : rows) {
        EXPECT_TRUE(row.event());
        // The size is read before the push, which numbers the rows 0, 1, 2, 3.
        expected.push_back({"sequence", row.body, uint32_t(expected.size())});
    }
    EXPECT_EQ(Collect(sub, expected.size()), expected);
    sequence.Shutdown();
}

TEST(ZmqAddressTest, OnlyTcpWithAnIpv6LiteralHostIsIpv6)
{
    const std::pair<const char*, bool> rows[]{
        {"tcp://[::1]:28332", true},
        {"tcp://::1:28332", true},
        {"tcp://[2001:db8::5]:1", true},
        {"tcp://2001:db8::5:1", true},
        {"tcp://127.0.0.1:28332", false},
        {"tcp://127.0.0.1", false},
        {"tcp://localhost:28332", false},
        {"tcp://*:28332", false},
        {"ipc:///tmp/orrindel.sock", false},
        {"ipc://tcp://[::1]:1", false},
        {"tcp://", false},
        {"", false},
    };
    for (const auto& [address, ipv6] : rows) EXPECT_EQ(IsIpv6TcpAddress(address), ipv6) << address;
}

} // namespace
