/*
 * Runs the ZMQ notification interface against real sockets, from the options that configure it to
 * the messages a subscriber receives. SetOptions installs the options, CreateFromOptions builds
 * the interface from them, and the tests then fire validation events or the wallet signal and
 * compare topic, body and counter. A subscriber has to be connected before the first event,
 * because a publisher drops messages that nobody is subscribed to. Each notifier counts its own
 * messages from 0 for as long as the interface lives, so expected numbers depend on all the events
 * before them.
 */
#include <zmq/zmqnotificationinterface.h>

#include <kernel/mempool_entry.h>
#include <node/wallet_transaction_signal.h>
#include <zmq/zmqabstractnotifier.h>

#include "net/loopback_server.h"
#include "util/logging_test_util.h"
#include "zmq/zmq_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>
#include <tuple>

namespace {
using namespace zmq_test;

// These bytes are no serialized block. They show that rawblock publishes what the callback
// delivers without parsing it, hence the body "0102ff" in the tests below.
const std::vector<std::byte> STORED_BLOCK{std::byte{0x01}, std::byte{0x02}, std::byte{0xff}};

// The result is null both when no address option is set and when a notifier cannot start. The
// block callback ignores the index and always succeeds.
std::unique_ptr<CZMQNotificationInterface> CreateFromOptions()
{
    return CZMQNotificationInterface::Create([](std::vector<std::byte>& block, const CBlockIndex&) {
        block = STORED_BLOCK;
        return true;
    });
}

using Listed = std::tuple<std::string, std::string, int>;

// Reduces each notifier to a comparable triple of type, address and high water mark, and keeps the
// interface's own order.
std::vector<Listed> List(const CZMQNotificationInterface& iface)
{
    std::vector<Listed> out;
    for (const CZMQAbstractNotifier* n : iface.ListNotifiers()) {
        out.emplace_back(n->GetType(), n->GetAddress(), n->GetOutboundMessageHighWaterMark());
    }
    return out;
}

class ZmqInterfaceTest : public ZmqTest
{
protected:
    //! Every type on one address, as g_zmq_interface, and a subscriber of everything there; null when either fails.
    std::unique_ptr<ZmqSubscriber> AllTypesOn(const std::string& address, std::vector<std::string> options = {})
    {
        // The types are added after the caller's options and all get the same address, so every
        // notifier publishes through one socket.
        for (const char* type : TYPES) options.push_back(std::string{"-zmq"} + type + "=" + address);
        SetOptions(options);
        g_zmq_interface = CreateFromOptions();
        if (!g_zmq_interface) return nullptr;
        // Subscriptions match by prefix, and the empty topic is a prefix of every topic.
        auto sub{std::make_unique<ZmqSubscriber>(address, std::vector<std::string>{""})};
        // Returning before the connection stands would let the first messages of a test vanish.
        if (!sub->WaitConnected(std::chrono::seconds{10})) return nullptr;
        return sub;
    }
};

TEST_F(ZmqInterfaceTest, NoAddressOptionGivesNoInterface)
{
    // A high water mark alone names no address, so there is nothing to create.
    SetOptions({"-zmqpubhashtxhwm=5"});
    EXPECT_EQ(CreateFromOptions(), nullptr);
}

TEST_F(ZmqInterfaceTest, HighWaterMarkKeepsTheLow32BitsAndIgnoresNegativeResults)
{
    // The value is cut to 32 bits and read as signed: 4294967296 is 2^32 and leaves 0, 4294967301
    // leaves 5, and 2147483648 becomes negative, which falls back to the default just as -1 does.
    // 2147483647 is the largest mark that is kept.
    const std::pair<const char*, int> rows[]{
        {"5", 5}, {"0", 0}, {"-1", DEFAULT_ZMQ_SNDHWM}, {"4294967296", 0}, {"4294967301", 5},
        {"2147483648", DEFAULT_ZMQ_SNDHWM}, {"2147483647", 2147483647},
    };
    for (const auto& [value, mark] : rows) {
        SetOptions({"-zmqpubhashtx=" + Ipc("hwm"), std::string{"-zmqpubhashtxhwm="} + value});
        // The interface lives only for one round, so its address is free again when the next round
        // binds the same one.
        const auto iface{CreateFromOptions()};
        ASSERT_NE(iface, nullptr) << value;
        EXPECT_EQ(List(*iface), (std::vector<Listed>{{"pubhashtx", Ipc("hwm"), mark}})) << value;
    }
}

TEST_F(ZmqInterfaceTest, NotifiersFollowTypeOrderThenOptionOrderAndShareAddresses)
{
    const std::string a{Ipc("a")};
    const std::string b{Ipc("b")};
    // Apart from the last option this is the same list as the one accepted below, so the refusal
    // comes from that address alone.
    SetOptions({"-zmqpubsequence=unix:" + m_dir + "/s", "-zmqpubrawtx=" + a, "-zmqpubhashblock=" + a,
                "-zmqpubhashblockhwm=7", "-zmqpubrawtxhwm=9", "-zmqpubhashtx=" + b, "-zmqpubhashtx=" + b,
                "-zmqpubrawblock=UNIX:" + m_dir + "/u"});
    // "UNIX:" is no prefix of ours: libzmq refuses the address, and with it the whole set-up.
    EXPECT_EQ(CreateFromOptions(), nullptr);

    SetOptions({"-zmqpubsequence=unix:" + m_dir + "/s", "-zmqpubrawtx=" + a, "-zmqpubhashblock=" + a,
                "-zmqpubhashblockhwm=7", "-zmqpubrawtxhwm=9", "-zmqpubhashtx=" + b, "-zmqpubhashtx=" + b});
    g_zmq_interface = CreateFromOptions();
    ASSERT_NE(g_zmq_interface, nullptr);
    EXPECT_EQ(List(*g_zmq_interface), (std::vector<Listed>{{"pubhashblock", a, 7},
                                                           {"pubhashtx", b, DEFAULT_ZMQ_SNDHWM},
                                                           {"pubhashtx", b, DEFAULT_ZMQ_SNDHWM},
                                                           {"pubrawtx", a, 9},
                                                           {"pubsequence", "ipc://" + m_dir + "/s", DEFAULT_ZMQ_SNDHWM}}));

    // The same type twice on one address: every message twice, each copy with its own counter.
    ZmqSubscriber sub{b, {""}};
    ASSERT_TRUE(sub.WaitConnected(std::chrono::seconds{10}));
    const CTransactionRef tx{MakeTx(4)};
    g_wallet_transaction_signal(tx, uint256::ZERO); // no wallet notifier: nothing
    static_cast<CValidationInterface&>(*g_zmq_interface).TransactionAddedToMempool(MempoolInfo(tx), 1);
    static_cast<CValidationInterface&>(*g_zmq_interface).TransactionAddedToMempool(MempoolInfo(tx), 2);
    const std::string txid{tx->GetHash().GetHex()};
    // Two acceptances times two notifiers make four messages. Asking for five would bring any
    // surplus message to light. The rawtx and sequence messages go to other addresses, which this
    // subscriber does not hear.
    EXPECT_EQ(Collect(sub, 5), (std::vector<Seen>{{"hashtx", txid, 0}, {"hashtx", txid, 0},
                                                  {"hashtx", txid, 1}, {"hashtx", txid, 1}}));
}

TEST_F(ZmqInterfaceTest, OneAddressThatCannotBindAbandonsEveryNotifier)
{
    const std::string good{"tcp://127.0.0.1:" + std::to_string(net_test::ClosedLoopbackPort())};
    // hashblock comes before rawtx in the type order, so the good port is already bound when the
    // malformed one fails. That gives the clean-up something to undo.
    SetOptions({"-zmqpubhashblock=" + good, "-zmqpubrawtx=tcp://127.0.0.1:notaport", "-zmqpubsequence=" + Ipc("s")});
    EXPECT_EQ(CreateFromOptions(), nullptr);
    // The socket bound before the failure was closed again: the port binds anew.
    SetOptions({"-zmqpubhashblock=" + good});
    EXPECT_NE(CreateFromOptions(), nullptr);
}

//! The global logger's lines, for the start-up warning; the options are cleared afterwards.
class ZmqStartWarningTest : public GlobalLogger
{
protected:
    // This fixture derives from the logger and not from ZmqTest, so it has to clear the global
    // options itself.
    void TearDown() override
    {
        SetOptions({});
        GlobalLogger::TearDown();
    }
};

TEST_F(ZmqStartWarningTest, ANotifierThatCannotStartIsNamedInOneWarningAsTheOptionWasWritten)
{
    const std::string good{"tcp://127.0.0.1:" + std::to_string(net_test::ClosedLoopbackPort())};
    // Longer than a socket address can hold; "unix:" stays as written in the warning.
    const std::string long_path{"/tmp/" + std::string(120, 'z')};
    struct Case {
        std::vector<std::string> options;
        std::string warning; // empty: the interface starts and nothing is warned
    };
    // In the second case the first notifier starts and the second fails, and only the failing
    // option may be named. The third case uses the same port again, so it also needs the second to
    // have released it.
    const std::vector<Case> cases{
        {{"-zmqpubrawtx=foo"},
         "ZMQ notifier for -zmqpubrawtx=foo could not start: Failed to bind address: Invalid argument; no ZMQ "
         "notifications"},
        {{"-zmqpubhashblock=" + good, "-zmqpubsequence=unix:" + long_path},
         "ZMQ notifier for -zmqpubsequence=unix:" + long_path +
             " could not start: Failed to bind address: File name too long; no ZMQ notifications"},
        {{"-zmqpubhashblock=" + good}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.back());
        // The logger gathers lines across rounds, so the previous case's warning has to go before
        // the interface is created.
        m_lines.clear();
        SetOptions(c.options);
        const auto iface{CreateFromOptions()};
        // No interface exactly when a warning is expected.
        EXPECT_EQ(iface == nullptr, !c.warning.empty());
        std::vector<std::string> warnings;
        for (const std::string& line : m_lines) {
            // Lines of other levels are ignored, but all warnings are kept, so a second one would
            // fail the comparison.
            if (line.starts_with("[warning] ")) warnings.push_back(line);
        }
        EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>{}
                                              : std::vector<std::string>{"[warning] " + c.warning + "\n"});
    }
}

TEST_F(ZmqInterfaceTest, EventsReachTheNotifiersInListOrder)
{
    const auto subscriber{AllTypesOn(Ipc("all"))};
    ASSERT_NE(subscriber, nullptr);
    ZmqSubscriber& sub{*subscriber};
    CValidationInterface& signals{*g_zmq_interface};

    BlockEntry fork{CountingHash(100)};
    BlockEntry tip{CountingHash(200)};
    const CTransactionRef t1{MakeTx(5)};
    const CTransactionRef t2{MakeTx(6)};
    CBlock block;
    block.vtx = {t1, t2};
    const auto shared_block{std::make_shared<const CBlock>(block)};
    const std::string h1{t1->GetHash().GetHex()};
    const std::string h2{t2->GetHash().GetHex()};
    const std::string r1{SerializeHex(*t1)};
    const std::string r2{SerializeHex(*t2)};
    const std::string tip_hex{tip.hash.GetHex()};

    // The rows form one sequence and cannot be reordered or dropped on their own, because the last
    // number of each expected message is the notifier's running counter. For hashtx, the
    // acceptance uses 0, the connected block 1 and 2, and the disconnected block 3 and 4. The
    // mempool and block topics of a wallet notifier share one counter, so the unconfirmed row has
    // 0 and the abandoned row 1.
    const struct {
        const char* name;
        std::function<void()> event;
        // Topic, body in hex, counter. A sequence body is the hash followed by one byte for the
        // kind of event; the mempool events add their sequence number as eight little-endian
        // bytes, so 5 becomes 0500000000000000.
        std::vector<Seen> expected;
    } rows[]{
        {"new tip", [&] { signals.UpdatedBlockTip(&tip.index, &fork.index, false); },
         {{"hashblock", tip_hex, 0}, {"rawblock", "0102ff", 0}}},
        {"tip equals fork", [&] { signals.UpdatedBlockTip(&tip.index, &tip.index, false); }, {}},
        {"initial download", [&] { signals.UpdatedBlockTip(&tip.index, &fork.index, true); }, {}},
        {"mempool acceptance", [&] { signals.TransactionAddedToMempool(MempoolInfo(t2), 5); },
         {{"hashtx", h2, 0}, {"rawtx", r2, 0}, {"sequence", h2 + "41" + "0500000000000000", 0}}},
        {"mempool removal", [&] { signals.TransactionRemovedFromMempool(t2, MemPoolRemovalReason::EXPIRY, 6); },
         {{"sequence", h2 + "52" + "0600000000000000", 1}}},
        {"background chainstate", [&] { signals.BlockConnected(ChainstateRole::BACKGROUND, shared_block, &tip.index); },
         {}},
        {"block connected", [&] { signals.BlockConnected(ChainstateRole::NORMAL, shared_block, &tip.index); },
         {{"hashtx", h1, 1}, {"rawtx", r1, 1}, {"hashtx", h2, 2}, {"rawtx", r2, 2}, {"sequence", tip_hex + "43", 2}}},
        {"block disconnected", [&] { signals.BlockDisconnected(shared_block, &tip.index); },
         {{"hashtx", h1, 3}, {"rawtx", r1, 3}, {"hashtx", h2, 4}, {"rawtx", r2, 4}, {"sequence", tip_hex + "44", 3}}},
        {"wallet, unconfirmed", [&] { g_wallet_transaction_signal(t1, uint256::ZERO); },
         {{"hashwallettx-mempool", h1, 0}, {"rawwallettx-mempool", r1, 0}}},
        {"wallet, abandoned", [&] { g_wallet_transaction_signal(t2, uint256::ONE); },
         {{"hashwallettx-block", h2, 1}, {"rawwallettx-block", r2, 1}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.event();
        // A row that should publish nothing shows a stray message as the next row's first.
        EXPECT_EQ(Collect(sub, row.expected.size()), row.expected);
    }
    // No row follows the last one to expose a stray message, so a short silence is checked
    // instead.
    EXPECT_FALSE(sub.Receive(std::chrono::milliseconds{200}));

    // After the interface is gone the wallet signal reaches nothing.
    g_zmq_interface.reset();
    EXPECT_TRUE(g_wallet_transaction_signal.empty());
}

TEST_F(ZmqInterfaceTest, WalletThreadsAndBlockEventsOnOneSocketKeepMessagesWholeAndCountersGapless)
{
    // The first notifier's mark is the socket's: no limit, so that nothing is dropped.
    const auto subscriber{AllTypesOn(Ipc("busy"), {"-zmqpubhashblockhwm=0"})};
    ASSERT_NE(subscriber, nullptr);
    ZmqSubscriber& sub{*subscriber};
    CValidationInterface& signals{*g_zmq_interface};

    // These counts give 4 * 300 * 2 = 2400 wallet messages and 150 * 7 = 1050 block messages, 3450
    // in total.
    constexpr int WALLET_THREADS{4};
    constexpr int WALLET_EVENTS{300};
    constexpr int BLOCKS{150};
    std::vector<CTransactionRef> txs;
    // Maps each txid to its raw form, so that both hash and raw bodies can be recognised later.
    std::map<std::string, std::string> raw_by_txid;
    for (uint32_t n = 0; n < 8; ++n) {
        txs.push_back(MakeTx(n));
        raw_by_txid[txs.back()->GetHash().GetHex()] = SerializeHex(*txs.back());
    }
    CBlock block;
    // The block takes the first two transactions and the wallet threads use the other six.
    block.vtx = {txs[0], txs[1]};
    const auto shared_block{std::make_shared<const CBlock>(block)};
    BlockEntry fork{CountingHash(1)};
    BlockEntry tip{CountingHash(2)};
    // Per wallet event two messages; per block two per transaction, the connect message and the two tip messages.
    const size_t total{size_t{WALLET_THREADS} * WALLET_EVENTS * 2 + size_t{BLOCKS} * (2 * 2 + 1 + 2)};

    std::vector<ZmqMessage> received;
    // Reading runs alongside the publishing, so messages do not pile up until the end. If one is
    // lost, the ten-second limit ends the loop and the size check fails instead of the test
    // hanging. Only this thread touches `received` until it is joined.
    std::thread reader{[&] {
        while (received.size() < total) {
            auto m{sub.Receive(std::chrono::seconds{10})};
            if (!m) break;
            received.push_back(std::move(*m));
        }
    }};
    // The wallet threads spin on this flag, so that they start together and overlap with the block
    // loop instead of finishing one after another.
    std::atomic<bool> go{false};
    std::vector<std::thread> wallets;
    for (int t = 0; t < WALLET_THREADS; ++t) {
        // `t` is captured by value because the loop changes it while the threads run. Everything
        // captured by reference outlives the joins below.
        wallets.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < WALLET_EVENTS; ++i) {
                // The index stays within 2 to 7: t = 3 and i = 4 give 2 + 7 % 6 = 3. Even events
                // are unconfirmed and odd ones are not, so both wallet topics interleave on one
                // counter.
                g_wallet_transaction_signal(txs[2 + (t + i) % 6], i % 2 ? uint256::ONE : uint256::ZERO);
            }
        });
    }
    go = true;
    for (int i = 0; i < BLOCKS; ++i) {
        // The block events come from the test's own thread, in competition with the wallet threads
        // for the same socket.
        signals.BlockConnected(ChainstateRole::NORMAL, shared_block, &tip.index);
        signals.UpdatedBlockTip(&tip.index, &fork.index, false);
    }
    for (std::thread& w : wallets) w.join();
    reader.join();
    // The reader has been joined, so `received` can be read without a lock. A shortfall stops the
    // test here, before the counters are compared.
    ASSERT_EQ(received.size(), total);

    // Whole messages: three frames, a body that belongs to the topic; per notifier the numbers 0, 1, 2, ...
    const std::map<std::string, std::string> notifier_of_topic{
        {"hashblock", "pubhashblock"}, {"hashtx", "pubhashtx"}, {"hashwallettx-mempool", "pubhashwallettx"},
        {"hashwallettx-block", "pubhashwallettx"}, {"rawblock", "pubrawblock"}, {"rawtx", "pubrawtx"},
        {"rawwallettx-mempool", "pubrawwallettx"}, {"rawwallettx-block", "pubrawwallettx"}, {"sequence", "pubsequence"},
    };
    // A notifier's entry is created as 0 on first access, which is the number its first message
    // must carry.
    std::map<std::string, uint32_t> next;
    for (const ZmqMessage& m : received) {
        ASSERT_EQ(m.frames.size(), 3u);
        const std::string topic{m.Topic()};
        ASSERT_TRUE(notifier_of_topic.contains(topic)) << topic;
        const std::string body{EncodeHex(m.Body())};
        if (topic.starts_with("hash")) {
            // The order between threads is not fixed, so a transaction hash only has to be one of
            // the eight known ones, while a block hash must be the tip's.
            EXPECT_TRUE(topic == "hashblock" ? body == tip.hash.GetHex() : raw_by_txid.contains(body)) << topic;
        } else if (topic == "rawblock") {
            EXPECT_EQ(body, "0102ff");
        } else if (topic == "sequence") {
            // Blocks are only connected here and the mempool is left alone, so every sequence body
            // has this one form.
            EXPECT_EQ(body, tip.hash.GetHex() + "43");
        } else {
            bool known{false};
            // Raw transaction bodies carry no txid to look up, so they are compared with each
            // known serialization.
            for (const auto& [txid, raw] : raw_by_txid) known |= raw == body;
            EXPECT_TRUE(known) << topic;
        }
        // Compares and then advances the notifier's count, so a gap, a repeat or a swap fails at
        // the message where it occurs.
        EXPECT_EQ(m.Sequence(), next[notifier_of_topic.at(topic)]++) << topic;
    }
    // Each wallet event gives one hash message, 4 * 300 = 1200, and each block one sequence
    // message, 150. The final counts also catch one notifier's surplus hiding another's loss in
    // the total.
    EXPECT_EQ(next["pubhashwallettx"], uint32_t(WALLET_THREADS * WALLET_EVENTS));
    EXPECT_EQ(next["pubsequence"], uint32_t(BLOCKS));
}

} // namespace
