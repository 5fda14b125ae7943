#include "bench_transport_setup.h"
#include <transport.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <string>
#include <vector>

// The encrypted transport end to end in memory: a message queued on one transport, its bytes fed to another
// in socket-sized reads of 64 KiB, and the message taken out. Bytes count once encrypted and once decrypted,
// so the 1 MiB "block" figure compares with BM_ChaCha20Poly1305 at 1 MiB (the reference: 80% of it).

namespace {

/** Moves everything `from` has to send into `to`, in reads of at most 64 KiB. */
void Deliver(Transport& from, Transport& to)
{
    const auto pending = from.PendingSendBytes(false);
    std::span<const uint8_t> bytes = pending.bytes;
    const size_t total = bytes.size();
    while (!bytes.empty()) {
        std::span<const uint8_t> piece = bytes.first(std::min<size_t>(bytes.size(), 65536));
        bytes = bytes.subspan(piece.size());
        while (!piece.empty()) {
            if (!to.FeedReceivedBytes(piece)) throw std::runtime_error("stream refused");
            while (to.HasCompleteMessage()) benchmark::DoNotOptimize(to.GetReceivedMessage(std::chrono::microseconds{0}));
        }
    }
    from.MarkBytesSent(total);
}

void BM_V2TransportMessage(benchmark::State& state)
{
    TransportBenchSetUp();
    V2Transport sender(1, true), receiver(2, false);
    for (int i = 0; i < 3; ++i) {
        Deliver(sender, receiver);
        Deliver(receiver, sender);
    }
    const std::vector<unsigned char> payload(state.range(0), 0x42);
    const std::string type = state.range(0) <= 8 ? "ping" : "block";
    for (auto _ : state) {
        CSerializedNetMsg msg;
        msg.m_type = type;
        msg.data = payload;
        if (!sender.QueueMessageToSend(msg)) throw std::runtime_error("not taken");
        Deliver(sender, receiver);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0) * 2);
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_V2TransportMessage)->Arg(8)->Arg(1 << 20);

} // namespace
