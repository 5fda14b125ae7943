// ZeroMQ notifications on 127.0.0.1, each measured until the subscriber holds every message.
//
// ZmqTipAndConnect: the UpdatedBlockTip and BlockConnected calls of the notification interface for a block at the
// 2,400,000 weight cap, with "pubhashblock", "pubrawblock" and "pubsequence" on one address, until the subscriber
// holds "hashblock", "rawblock" and the connect "sequence" message. Its reference, ZmqTipAndConnectReference, is the
// limit: a bare PUB socket sending the same three three-frame messages of the same bytes to the same kind of
// subscriber. Goal 1.2x.
// ZmqRawTransaction: "rawtx" of one transaction (one witness input, two outputs) from the interface's mempool event
// until the subscriber holds it; reference ZmqRawTransactionReference, serializing the transaction.
//
// Wall time: libzmq sends and receives on its own I/O threads. Release build on the shared host (load average 8 to
// 14 from other builds), six runs of 0.5 s each: ZmqTipAndConnect (4,269 spends, 885 kB) 342-473 us against
// 330-416 us, 0.92-1.36, most runs 1.0-1.15 (beyond the reference: a copy of the block, standing for the disk read,
// and three notifiers' default slots per transaction; not profiled); ZmqRawTransaction 2.5-3.8 us a transaction
// against 0.29-0.54 us serialization, 5-13x (not profiled). The burst needs "-zmqpubrawtxhwm=0": with the default
// mark of 1000 a PUB socket over TCP already drops messages of bursts of 256.

#include <zmq/zmqnotificationinterface.h>

#include <kernel/mempool_entry.h>
#include <primitives/block.h>
#include <streams.h>

#include "net/loopback_server.h"
#include "zmq/zmq_test_util.h"

#include <benchmark/benchmark.h>

#include <zmq.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint64_t WEIGHT_CAP{2'400'000};

//! A spend of one witness input to two key-hash outputs, distinct by n.
CTransactionRef Spend(uint32_t n)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(Txid::FromUint256(zmq_test::CountingHash(uint8_t(n))), n);
    mtx.vin[0].scriptWitness.stack = {std::vector<unsigned char>(72, uint8_t(n)), std::vector<unsigned char>(33, 2)};
    std::vector<uint8_t> script(22, uint8_t(n));
    script[0] = 0x00;
    script[1] = 0x14;
    mtx.vout.emplace_back(CAmount{50'000} + n, CScript{std::span{script}});
    mtx.vout.emplace_back(CAmount{20'000}, CScript{std::span{script}});
    mtx.nLockTime = n;
    return MakeTransactionRef(std::move(mtx));
}

//! A block of spends just under the weight cap, and its serialization.
struct CapBlock {
    std::shared_ptr<const CBlock> block;
    std::vector<std::byte> bytes;

    CapBlock()
    {
        CBlock b;
        uint64_t weight{4 * 80 + 4 * 3};
        for (uint32_t n = 0;; ++n) {
            CTransactionRef tx{Spend(n)};
            const uint64_t w{uint64_t(GetTransactionWeight(*tx))};
            if (weight + w > WEIGHT_CAP) break;
            weight += w;
            b.vtx.push_back(std::move(tx));
        }
        DataStream stream;
        stream << TX_PARAMS_WITNESS(b);
        bytes.assign(stream.begin(), stream.end());
        block = std::make_shared<const CBlock>(std::move(b));
    }
};

const CapBlock& Block()
{
    static const CapBlock block;
    return block;
}

//! A 127.0.0.1 address on a port the system picked a moment ago.
std::string LoopbackAddress()
{
    return "tcp://127.0.0.1:" + std::to_string(net_test::ClosedLoopbackPort());
}

//! The interface with one notifier per type on one address, and its subscriber; null members on failure.
struct Publisher {
    std::unique_ptr<CZMQNotificationInterface> iface;
    std::unique_ptr<ZmqSubscriber> sub;

    explicit Publisher(const std::vector<std::string>& types, std::vector<std::string> options = {})
    {
        const std::string address{LoopbackAddress()};
        for (const std::string& type : types) options.push_back("-zmq" + type + "=" + address);
        zmq_test::SetOptions(options);
        iface = CZMQNotificationInterface::Create([](std::vector<std::byte>& block, const CBlockIndex&) {
            block = Block().bytes;
            return true;
        });
        zmq_test::SetOptions({});
        if (!iface) return;
        sub = std::make_unique<ZmqSubscriber>(address, std::vector<std::string>{""});
        if (!sub->WaitConnected(std::chrono::seconds{10})) sub.reset();
    }
};

bool ReceiveAll(ZmqSubscriber& sub, int count)
{
    for (int i = 0; i < count; ++i) {
        if (!sub.Receive(std::chrono::seconds{10})) return false;
    }
    return true;
}

void ZmqTipAndConnect(benchmark::State& state)
{
    const CapBlock& block{Block()};
    Publisher pub{{"pubhashblock", "pubrawblock", "pubsequence"}};
    if (!pub.sub) return state.SkipWithError("no ZeroMQ publisher");
    CValidationInterface& signals{*pub.iface};
    zmq_test::BlockEntry fork{zmq_test::CountingHash(1)};
    zmq_test::BlockEntry tip{zmq_test::CountingHash(2)};
    for (auto _ : state) {
        signals.UpdatedBlockTip(&tip.index, &fork.index, false);
        signals.BlockConnected(ChainstateRole::NORMAL, block.block, &tip.index);
        if (!ReceiveAll(*pub.sub, 3)) return state.SkipWithError("a message was lost");
    }
    state.counters["transactions"] = double(block.block->vtx.size());
    state.SetBytesProcessed(int64_t(state.iterations() * block.bytes.size()));
}
BENCHMARK(ZmqTipAndConnect)->Unit(benchmark::kMicrosecond)->MinTime(0.5)->UseRealTime();

void ZmqTipAndConnectReference(benchmark::State& state)
{
    const CapBlock& block{Block()};
    const std::string address{LoopbackAddress()};
    void* context{zmq_ctx_new()};
    void* sock{zmq_socket(context, ZMQ_PUB)};
    const int unlimited{0};
    zmq_setsockopt(sock, ZMQ_SNDHWM, &unlimited, sizeof(unlimited));
    if (zmq_bind(sock, address.c_str()) != 0) {
        zmq_close(sock);
        zmq_ctx_term(context);
        return state.SkipWithError("cannot bind");
    }
    {
        ZmqSubscriber sub{address, {""}};
        if (!sub.WaitConnected(std::chrono::seconds{10})) return state.SkipWithError("no connection");
        const uint256 hash{zmq_test::CountingHash(2)};
        uint8_t sequence_body[33];
        std::memcpy(sequence_body, hash.data(), 32);
        sequence_body[32] = 'C';
        const auto send = [sock](const char* topic, const void* data, size_t size, uint32_t n) {
            zmq_send(sock, topic, std::strlen(topic), ZMQ_SNDMORE);
            zmq_send(sock, data, size, ZMQ_SNDMORE);
            zmq_send(sock, &n, sizeof(n), 0);
        };
        uint32_t n{0};
        for (auto _ : state) {
            send("hashblock", hash.data(), 32, n);
            send("rawblock", block.bytes.data(), block.bytes.size(), n);
            send("sequence", sequence_body, sizeof(sequence_body), n);
            ++n;
            if (!ReceiveAll(sub, 3)) return state.SkipWithError("a message was lost");
        }
        state.SetBytesProcessed(int64_t(state.iterations() * block.bytes.size()));
    }
    const int linger{0};
    zmq_setsockopt(sock, ZMQ_LINGER, &linger, sizeof(linger));
    zmq_close(sock);
    zmq_ctx_term(context);
}
BENCHMARK(ZmqTipAndConnectReference)->Unit(benchmark::kMicrosecond)->MinTime(0.5)->UseRealTime();

void ZmqRawTransaction(benchmark::State& state)
{
    Publisher pub{{"pubrawtx"}, {"-zmqpubrawtxhwm=0"}};
    if (!pub.sub) return state.SkipWithError("no ZeroMQ publisher");
    CValidationInterface& signals{*pub.iface};
    NewMempoolTransactionInfo info;
    info.m_tx = Spend(7);
    uint64_t mempool_sequence{0};
    // In batches, as a busy mempool sends them: one message at a time would measure the wake-up of the threads.
    constexpr int BATCH{256};
    for (auto _ : state) {
        for (int i = 0; i < BATCH; ++i) signals.TransactionAddedToMempool(info, ++mempool_sequence);
        if (!ReceiveAll(*pub.sub, BATCH)) return state.SkipWithError("a message was lost");
    }
    state.SetItemsProcessed(int64_t(state.iterations() * BATCH));
}
BENCHMARK(ZmqRawTransaction)->Unit(benchmark::kMicrosecond)->MinTime(0.5)->UseRealTime();

void ZmqRawTransactionReference(benchmark::State& state)
{
    const CTransactionRef tx{Spend(7)};
    for (auto _ : state) {
        DataStream stream;
        stream << TX_PARAMS_WITNESS(*tx);
        benchmark::DoNotOptimize(stream.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(ZmqRawTransactionReference)->Unit(benchmark::kMicrosecond)->MinTime(0.5)->UseRealTime();

} // namespace
