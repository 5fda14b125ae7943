#include "bench_transport_setup.h"
#include "bench_tsc.h"
#include <crypto/chacha20.h>
#include <crypto/chacha20poly1305.h>
#include <crypto/poly1305.h>
#include <transport.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <span>
#include <string>
#include <vector>

// The encrypted transport end to end in memory: a message queued on one transport, its bytes fed to another
// in socket-sized reads of 64 KiB, and the message taken out. Bytes count once encrypted and once decrypted.
// The reference is the AEAD alone on the same bytes, measured in the same run right after the loop: one
// ChaCha20Poly1305Aead encryption and decryption of the payload, on the kernels the transport uses.
// "aead_ratio" is the transport's rate over it (goal: 0.8 or more; framing, length cipher, message type,
// queueing and allocation make the difference).
// Measured before this round (release build, taskset, five repetitions, loaded host, AVX-512 kernels): 300-byte "tx"
// 952-1226 ns a message, aead_ratio median 0.59-0.64; 1 MiB 0.62. Its profile: the AEAD about two thirds, then the
// resize of the assembly filling zeros byte by byte through the zero-after-free allocator (about 8 %), the event
// entropy hashed with the generic SHA-256 (the daemon selects the fast one; about 5 %), the copy of every frame
// into the receive buffer, a hashed lookup of the short id, the lock of HasCompleteMessage and the zero fill of the
// send buffer. After removing those (same session, same harness, three runs of five): 300 bytes 890-1190 ns,
// aead_ratio 0.70-0.78 (median of medians 0.74); 1 MiB 0.89-0.91; 8 bytes 0.58-0.67. Still short of 0.8 at 300
// bytes; what is left beside the AEAD, by time-stamp counts: the length cipher (about 45 cycles a side, a keystream
// block every eight messages), the event entropy (its counter read and lock, about 20 ns), the received message's
// allocation and wipe, the sent payload's release and the transport's locks, each a few percent.
// Then the length cipher draws sixteen keystream blocks at a time (one vector batch for 128 length fields, where a
// single block through the AVX2 rows had cost a whole batch's rounds every eight messages, about 3 % of the run's
// samples): four alternated pairs of five repetitions, taskset -c 7, load 8 to 9: before 740-864 ns, aead_ratio
// 0.68-0.76 (median 0.70); after 695-910 ns, 0.71-0.81 (median 0.77); an earlier set, taskset -c 13: before
// 0.67-0.71, after 0.71-0.76. Still short of 0.8 at the median. Left as they are, being what the transport is
// required to do: both locks held while a message is queued, the event entropy (time-stamp counter, lock, SHA-256)
// of every received frame, and the received message's own allocation, zero fill and wipe.
// Both loops are now timed in processor seconds of this thread: at a load average of 25 to 30 the wall-clock ratio
// ranged from 0.51 to 0.97 between runs of the same build. Four runs, taskset -c 9, load 25 to 30, 300 bytes: the
// start-up kernels (AVX-512 here) 0.69, 0.70, 0.73, 0.76; the AVX2 kernels (second argument 1) 0.64, 0.70, 0.70,
// 0.71. The profile at the AVX2 kernels: the AEAD (both loops) about 80 % of the samples; beside it, in the transport
// loop, the locks (about 2 %), allocation and release (about 2 %), copies and zero fills (about 2.5 %), the event
// entropy (lock, counter, SHA-256; about 1.7 %), the length cipher (about 0.9 %) and the transport's own steps (about
// 4 %), none large enough alone to close the gap, and all of them work the transport must do.
// With the AVX2 batch of eight written out (which 300 bytes do not reach: five blocks take the short path), five
// alternated pairs, taskset -c 11, load 10 to 18, AVX2 kernels: before 0.67, 0.70, 0.70, 0.74, 0.75 (median 0.70),
// after 0.69, 0.70, 0.72, 0.76, 0.78 (median 0.72), 810-980 ns a message. The profile (call graphs) again: the AEAD
// is about 73 % of the transport loop; the remaining 27 % is spread over the event entropy (about 3 % of the loop),
// the locks (about 3 %), the payload's copy, allocation and release (about 7 %), the length cipher (about 3 %), the
// message assembly and hand-over (about 5 %) and the transport's own steps. 0.8 needs a third of that removed.
// A later session, AVX2 kernels, taskset -c 5 to 11, load 5 to 11: 754-880 ns a message, aead_ratio 0.66-0.84
// (medians of three repetitions 0.70, 0.76, 0.77, 0.77, 0.78, 0.78, 0.78). The profile (perf, call graphs, both
// loops): the transport loop 52 % of the samples, its sealing and opening 43 % of them (the AEAD about 83 % of the
// loop), the rest thin: the event entropy (SHA-256 and its lock) about 1 %, the locks about 1 %, copies and zero fills
// about 1.5 %, allocation and release under 1 %. Both loops spend two thirds of the AEAD's time in ChaCha20 (six
// blocks for a 300-byte payload's 310-byte frame, three pairs of rows' worth of latency) and a third in Poly1305.
// Then the send path tells block messages apart by short id (not three name comparisons) and a received type is
// viewed where it is and copied once: fourteen alternated pairs, taskset -c 13, load 2 to 5, AVX2 kernels: before
// 0.69-0.78 (median 0.722), after 0.71-0.75 (median 0.716), 800-970 ns a message: within the spread. On this host
// a lock pair costs about 7 ns (six a message) and the event entropy's counter read about 11 ns; taking out the
// sender's receive lock and the event entropy together (a trial, not kept: both are required) moved the ratio by
// about 0.01. In some runs, by address layout, the wipe of the AEAD's small-message keystream costs about ten times
// as much inside the transport's seal or open (1 % of the samples) as in the reference loop.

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
    // Second argument 1: the kernels a processor with AVX2 and without AVX-512 chooses at start-up, for both the
    // transport and the reference (the label says which).
    if (state.range(1) == 1) {
        state.SetLabel(SelectChaCha20Implementation(CHACHA20_ACCEL_SSSE3 | CHACHA20_ACCEL_AVX2) + "+" +
                       SelectPoly1305Implementation(POLY1305_ACCEL_RADIX64 | POLY1305_ACCEL_AVX2));
    }
    V2Transport sender(1, true), receiver(2, false);
    for (int i = 0; i < 3; ++i) {
        Deliver(sender, receiver);
        Deliver(receiver, sender);
    }
    const size_t len = state.range(0);
    const std::vector<unsigned char> payload(len, 0x42);
    // A ping, a transaction of a typical relay size, a block.
    const std::string type = len <= 8 ? "ping" : len < 100000 ? "tx" : "block";
    const double start = ThreadCpuSeconds();
    for (auto _ : state) {
        CSerializedNetMsg msg;
        msg.m_type = type;
        msg.data = payload;
        if (!sender.QueueMessageToSend(msg)) throw std::runtime_error("not taken");
        Deliver(sender, receiver);
    }
    const double transport_time = ThreadCpuSeconds() - start;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len) * 2);
    state.SetItemsProcessed(int64_t(state.iterations()));

    const std::vector<std::byte> key(ChaCha20Poly1305Aead::KEYLEN, std::byte{7}), plain(len, std::byte{0x42});
    std::vector<std::byte> sealed(len + ChaCha20Poly1305Aead::EXPANSION), opened(len);
    ChaCha20Poly1305Aead aead(key);
    const double aead_start = ThreadCpuSeconds();
    for (benchmark::IterationCount i = 0; i < state.iterations(); ++i) {
        aead.Encrypt(plain, {}, {}, {uint32_t(i), 0}, sealed);
        if (!aead.Decrypt(sealed, {}, {uint32_t(i), 0}, opened, {})) throw std::runtime_error("not opened");
        benchmark::DoNotOptimize(opened.data());
    }
    const double aead_time = ThreadCpuSeconds() - aead_start;
    if (transport_time > 0) state.counters["aead_ratio"] = aead_time / transport_time;
    SelectChaCha20Implementation(CHACHA20_ACCEL_ALL);
    SelectPoly1305Implementation(POLY1305_ACCEL_ALL);
}
BENCHMARK(BM_V2TransportMessage)->ArgsProduct({{8, 300, 1 << 20}, {0, 1}});

} // namespace
