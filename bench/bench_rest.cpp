// REST over 127.0.0.1: /rest/block/<hash>.bin of a stored block of 2 MB and of 4 MB, fetched again and again over one
// keep-alive connection, against the reference ReadRawBlock of the same block (what any answer must do at least:
// read the bytes from the block file), and against a second reference, the HTTP server answering the same bytes from
// memory (the transport alone); the same blocks as .hex; and a run of 2000 headers (.bin) along a chain of 2000
// connected blocks. Figures are MB/s of block bytes (bytes_per_second), real time.
//
// Goal: the binary block at least 0.5 of ReadRawBlock's rate. Not reached. Release build on the shared development
// host (load average 4 to 10 from other sessions), two runs of MinTime 1 s: 2 MB .bin 725-738 MB/s, 4 MB 721-815 MB/s,
// against ReadRawBlock 6.9-9.3 GB/s (0.08-0.10; the block file is in the page cache, so the reference is a memory
// copy) and against the transport alone 1,058-1,122 MB/s and 1,046-1,167 MB/s (0.65-0.70). The loopback transfer
// itself (libevent's writes from its buffer, the kernel's copies, the client's reads) reaches only 0.12-0.14 of the
// reference, so no HTTP reply can reach 0.5 of it here; what REST adds to the transport is the file read and a fresh
// 2-4 MB buffer per request. .hex: 2 MB 303-317 MB/s, 4 MB 104-115 MB/s of block bytes (twice the bytes to send, and
// the 8 MB reply of the 4 MB block suffers more from the loaded loopback). 2000 headers (332 kB): 0.78 ms.
// A third run under a load average of 18 to 20: .bin 653 and 673 MB/s against 6.3 and 6.8 GB/s (0.10) and against the
// transport alone 918 and 879 MB/s (0.71, 0.77); .hex 261 and 89 MB/s; 2000 headers 0.96 ms.
//
// A third reference, the loopback socket alone: a thread sends a reply head and the same bytes from memory with one
// send per request to the same client. The reply now hands libevent the block's buffer (no copy into the reply) and
// each connection writes up to 1 MiB per pass instead of libevent's 16 KiB. 4 MB block, five alternated runs of the
// binaries before and after (load average above 20), .bin / transport / plain socket in MB/s:
//   before 692/963/2115, 807/1076/3003, 863/1059/2593, 868/978/2429, 781/982/2927: .bin 0.79 of the transport
//          (median), the transport 0.40 of the plain socket;
//   after  1193/1811/2546, 1199/1735/2668, 1458/1979/2446, 1240/1821/2554, 1368/1592/2706: .bin 0.69 of the
//          transport (goal 0.9, not met), the transport 0.71 of the plain socket.
// The profile of .bin after: what REST adds to the transport is the block file's read into a fresh buffer (the
// kernel's copy from the page cache, about 12% of the samples) and the zeroing of that buffer (about 8%); the reply
// itself copies nothing more.
//
// Then: the block is read into a buffer that is not cleared first (the reply's body type leaves grown bytes as they
// are), the file is read in pieces of 128 KiB each de-obfuscated right after it arrived, and the XOR runs in 32-byte
// registers (the old loop went through a local array on the stack: 16-20 GB/s against 45-53 GB/s). The client here
// no longer clears a megabyte before each receive (8% of the samples of every figure, references included).
// Per request of the 4 MB block, in profile samples, .bin against the transport alone: the file read's kernel copy
// 4.4 against the transport's copy into its buffer 4.4, plus what the transport does not have: the XOR 1.05 (bound
// by memory: the kernel's copy leaves the bytes outside the cache, so 32-byte registers did not make it cheaper) and
// the page-cache lookup 0.6. Load average 14 to 21 from other sessions; MB/s .bin / transport / plain socket.
// Separate runs, old binary and new in turns (four series of five), 4 MB:
//   before 969/1096/1912, 854/1136/1657, 1005/1273/1845, 1417/1566/2169, 915/1321/1878 (.bin 0.79 of the
//          transport, median; the transport 0.69 of the plain socket);
//   after  1260/1408/2100, 1152/1300/1873, 1277/1608/2671, 1309/1397/2454, 1225/1471/2032 (0.89; 0.67);
//   the other series: before 0.78, 0.82, 0.79, 0.78; after 0.80 (before the 32-byte XOR), 0.82, 0.80, 0.89. The
//   load's drift between runs of seconds is larger than the difference, hence RestBlockBinAgainstTransport: the two
//   requests in turns on one connection, each timed; five runs of the old server and the new in turns (same
//   client): 4 MB before 0.733, 0.712, 0.735, 0.739, 0.730 (median 0.73), after 0.833, 0.862, 0.833, 0.914, 0.871
//   (median 0.86); 2 MB before 0.678, 0.721, 0.677, 0.681, 0.710 (0.68), after 0.835, 0.809, 0.815, 0.781, 0.817
//   (0.82). Goal 0.9: not met. What is left is the XOR's pass over memory; reading through a mapping of the file
//   and XORing from it into the reply would make read and XOR one pass, but a mapping faults (SIGBUS) where a read
//   reports an error if the file is cut short.

#include <rest.h>

#include <chain.h>
#include <common/args.h>
#include <httpserver.h>
#include <kernel/cs_main.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <primitives/block.h>
#include <rpc/server.h>
#include <script/script.h>
#include <support/allocators/default_init.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include "bench_chainstate.h"
#include "bench_loopback.h"

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <chrono>
#include <map>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr size_t BENCH_REST_FILLER_SCRIPT{100'000};

/** One keep-alive connection that sends GET requests and reads each reply whole. */
class BenchRestClient
{
public:
    explicit BenchRestClient(uint16_t port) : m_fd{BenchLoopbackConnect(port)} {}
    ~BenchRestClient() { close(m_fd); }
    BenchRestClient(const BenchRestClient&) = delete;
    BenchRestClient& operator=(const BenchRestClient&) = delete;

    /** The body size of a 200 reply; throws for anything else. */
    size_t Get(const std::string& uri)
    {
        const std::string request{"GET " + uri + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"};
        if (send(m_fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) throw std::runtime_error("send");
        size_t head_end;
        while ((head_end = Received().find("\r\n\r\n")) == std::string_view::npos) Fill();
        const std::string_view head{Received().substr(0, head_end + 2)};
        if (head.substr(9, 3) != "200") throw std::runtime_error("status " + std::string{head.substr(9, 3)});
        const size_t cl{head.find("Content-Length: ")};
        if (cl == std::string_view::npos) throw std::runtime_error("no length");
        const size_t length{size_t(std::atoll(std::string{head.substr(cl + 16)}.c_str()))};
        while (m_buf.size() < head_end + 4 + length) Fill();
        m_body_size = length;
        m_buf.erase(m_buf.begin(), m_buf.begin() + ptrdiff_t(head_end + 4 + length));
        return m_body_size;
    }

private:
    std::string_view Received() const { return {m_buf.data(), m_buf.size()}; }

    /** Reads what the socket has straight into the end of the buffer, which keeps its capacity between replies and
     *  is not cleared when it grows (clearing a megabyte before each read would cost the client more than the
     *  server's own copies). */
    void Fill()
    {
        constexpr size_t CHUNK{1 << 20};
        const size_t used{m_buf.size()};
        m_buf.resize(used + CHUNK);
        const ssize_t n{recv(m_fd, m_buf.data() + used, CHUNK, 0)};
        m_buf.resize(used + size_t(std::max<ssize_t>(n, 0)));
        if (n <= 0) throw std::runtime_error("connection closed");
    }

    int m_fd;
    std::vector<char, DefaultInitAllocator<char>> m_buf;
    size_t m_body_size{0};
};

/**
 * A regtest node whose block files hold a 2 MB and a 4 MB block (stored beside the chain, not connected: REST serves
 * any stored block) and, on request, an active chain of 2000 blocks; the HTTP server with the REST prefixes on a free
 * loopback port.
 */
class BenchRestNode : public BenchChainstate
{
public:
    explicit BenchRestNode(int chain_length) : BenchChainstate{"orrindel_bench_rest_", 0, 16 << 20}
    {
        uint256 tip{m_params->GetConsensus().hashGenesisBlock};
        for (const auto& block : m_builder.Extend(tip, chain_length)) {
            bool new_block{false};
            if (!m_chainman->ProcessNewBlock(block, true, true, &new_block)) throw std::runtime_error("block refused");
        }
        for (const int megabytes : {2, 4}) m_big[megabytes] = StoreFilledBlock(megabytes);
        m_node.chainman = std::move(m_chainman);

        if (QueryRPCWarmup()) EndRPCWarmup();
        m_port = BenchLoopbackFreePort();
        g_args_manager.OverrideSetting("-rpcport", common::SettingsValue{int64_t{m_port}});
        if (!InitHTTPServer(m_interrupt_http)) throw std::runtime_error("InitHTTPServer failed");
        StartREST(std::any{&m_node});
        StartHTTPServer();
    }

    ~BenchRestNode()
    {
        InterruptHTTPServer();
        InterruptRESTServer();
        StopRESTServer();
        StopHTTPServer();
        // Forced above the command line: left, it would bind the next server of the run (the RPC benchmarks) to
        // this port while their clients connect to their own.
        g_args_manager.LockSettings([](common::Settings& s) { s.forced_values.erase("rpcport"); });
        m_chainman = std::move(m_node.chainman);
    }

    uint16_t Port() const { return m_port; }
    const CBlockIndex& Big(int megabytes) { return *m_big.at(megabytes); }
    const node::BlockManager& Blockman() const { return m_node.chainman->m_blockman; }
    const CBlockIndex* Genesis() const
    {
        std::lock_guard lock{cs_main};
        return m_node.chainman->ActiveChain().Genesis();
    }

private:
    /** A block on the genesis block whose transactions carry 100 kB outputs up to the size, written and indexed. */
    const CBlockIndex* StoreFilledBlock(int megabytes)
    {
        // The builder commits the header to the fillers: a read of a stored copy checks its transactions against
        // the header, and a copy whose header commits to the coinbase alone is not served.
        regtest_chain::BlockSpec spec;
        const size_t fillers{size_t(megabytes) * 1'000'000 / BENCH_REST_FILLER_SCRIPT};
        for (size_t i = 0; i < fillers; ++i) {
            CMutableTransaction tx;
            tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), uint32_t(i)}, CScript{});
            const std::vector<unsigned char> filler(BENCH_REST_FILLER_SCRIPT, OP_RETURN);
            tx.vout.emplace_back(0, CScript{std::span<const uint8_t>{filler}});
            spec.txs.push_back(std::move(tx));
        }
        const CBlock block{*m_builder.Build(m_params->GetConsensus().hashGenesisBlock, spec)};
        const FlatFilePos pos{m_chainman->m_blockman.WriteBlock(block, 1)};
        if (pos.IsNull()) throw std::runtime_error("WriteBlock failed");
        std::lock_guard lock{cs_main};
        CBlockIndex* entry{m_chainman->m_blockman.IndexNewHeader(block, m_chainman->m_best_header)};
        m_chainman->ReceivedBlockTransactions(block, entry, pos);
        return entry;
    }

    node::NodeContext m_node;
    util::SignalInterrupt m_interrupt_http;
    std::map<int, const CBlockIndex*> m_big;
    uint16_t m_port{0};
};

/**
 * Arg: the block's size in MB. The reply costs the raw read, one copy into the reply buffer and the transfer over
 * the loopback socket (libevent writes from its buffer; the client reads into its own): about three passes over the
 * bytes the reference reads once.
 */
void BenchRestBlock(benchmark::State& state, const std::string& suffix)
{
    BenchRestNode node{0};
    const CBlockIndex& entry{node.Big(int(state.range(0)))};
    BenchRestClient client{node.Port()};
    const std::string uri{"/rest/block/" + entry.GetBlockHash().GetHex() + suffix};
    std::vector<std::byte> raw;
    if (!node.Blockman().ReadRawBlockUnchecked(raw, entry.DataPosition())) {
        return state.SkipWithError("the raw read failed");
    }
    for (auto _ : state) benchmark::DoNotOptimize(client.Get(uri));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(raw.size()));
}

void RestBlockBin(benchmark::State& state) { BenchRestBlock(state, ".bin"); }
void RestBlockHex(benchmark::State& state) { BenchRestBlock(state, ".hex"); }

/** The block's bytes read once and served from memory at "/bench/raw" by a handler of the HTTP server's own; null
 *  when the read fails. */
std::shared_ptr<const std::vector<std::byte>> ServeRawBlockFromMemory(BenchRestNode& node, const CBlockIndex& entry)
{
    auto raw{std::make_shared<std::vector<std::byte>>()};
    if (!node.Blockman().ReadRawBlockUnchecked(*raw, entry.DataPosition())) return nullptr;
    RegisterHTTPHandler("/bench/raw", /*exact_match=*/true, [raw](HTTPRequest* req, const std::string&) {
        req->WriteReply(200, *raw);
        return true;
    });
    return raw;
}

/**
 * Second reference, the transport alone: the HTTP server answering the same bytes from memory through a handler of
 * its own, over the same kind of connection. Arg: the block's size in MB.
 */
void RestBlockTransportReference(benchmark::State& state)
{
    BenchRestNode node{0};
    const CBlockIndex& entry{node.Big(int(state.range(0)))};
    const auto raw{ServeRawBlockFromMemory(node, entry)};
    if (!raw) return state.SkipWithError("the raw read failed");
    {
        BenchRestClient client{node.Port()};
        for (auto _ : state) benchmark::DoNotOptimize(client.Get("/bench/raw"));
    }
    UnregisterHTTPHandler("/bench/raw", /*exact_match=*/true);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(raw->size()));
}

/**
 * The .bin reply and the transport alone taken in turns over the same connection, each request timed on its own: on
 * a loaded host the load drifts between runs of seconds more than the two differ, and pairs of requests a few
 * milliseconds apart see the same load. Reports both rates and their ratio (bin_over_transport, from the summed
 * times). Arg: the block's size in MB.
 */
void RestBlockBinAgainstTransport(benchmark::State& state)
{
    BenchRestNode node{0};
    const CBlockIndex& entry{node.Big(int(state.range(0)))};
    const auto raw{ServeRawBlockFromMemory(node, entry)};
    if (!raw) return state.SkipWithError("the raw read failed");
    const std::string uri{"/rest/block/" + entry.GetBlockHash().GetHex() + ".bin"};
    const std::string raw_uri{"/bench/raw"};
    std::chrono::steady_clock::duration bin{0}, transport{0};
    {
        BenchRestClient client{node.Port()};
        bool bin_first{true};
        for (auto _ : state) {
            // Every other pair takes the transport first, so that neither side always follows the other.
            const std::string& first{bin_first ? uri : raw_uri};
            const std::string& second{bin_first ? raw_uri : uri};
            const auto start{std::chrono::steady_clock::now()};
            benchmark::DoNotOptimize(client.Get(first));
            const auto middle{std::chrono::steady_clock::now()};
            benchmark::DoNotOptimize(client.Get(second));
            const auto end{std::chrono::steady_clock::now()};
            (bin_first ? bin : transport) += middle - start;
            (bin_first ? transport : bin) += end - middle;
            bin_first = !bin_first;
        }
    }
    UnregisterHTTPHandler("/bench/raw", /*exact_match=*/true);
    const double mb{double(state.iterations()) * double(raw->size()) / 1e6};
    const double bin_s{std::chrono::duration<double>(bin).count()};
    const double transport_s{std::chrono::duration<double>(transport).count()};
    state.counters["bin_MBps"] = mb / bin_s;
    state.counters["transport_MBps"] = mb / transport_s;
    state.counters["bin_over_transport"] = transport_s / bin_s;
}

/**
 * Third reference, the loopback socket alone: a thread of its own answers each request of the same client with one
 * send of a reply head and the same bytes from memory, with no event loop and no HTTP library. Arg: the block's size
 * in MB.
 */
void RestBlockPlainSocketReference(benchmark::State& state)
{
    BenchRestNode node{0};
    const CBlockIndex& entry{node.Big(int(state.range(0)))};
    std::vector<std::byte> raw;
    if (!node.Blockman().ReadRawBlockUnchecked(raw, entry.DataPosition())) {
        return state.SkipWithError("the raw read failed");
    }
    const std::string head{"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                           std::to_string(raw.size()) + "\r\n\r\n"};
    std::vector<std::byte> reply(head.size() + raw.size());
    std::memcpy(reply.data(), head.data(), head.size());
    std::memcpy(reply.data() + head.size(), raw.data(), raw.size());

    const uint16_t port{BenchLoopbackFreePort()};
    const int listener{socket(AF_INET, SOCK_STREAM, 0)};
    const int one{1};
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(listener, 1) != 0) {
        close(listener);
        return state.SkipWithError("listen failed");
    }
    std::thread server{[&] {
        const int fd{accept(listener, nullptr, nullptr)};
        if (fd < 0) return;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        std::string received;
        char buf[4096];
        while (true) {
            const ssize_t n{recv(fd, buf, sizeof(buf), 0)};
            if (n <= 0) break;
            received.append(buf, size_t(n));
            size_t end;
            bool failed{false};
            while ((end = received.find("\r\n\r\n")) != std::string::npos) {
                received.erase(0, end + 4);
                for (size_t sent = 0; sent < reply.size();) {
                    const ssize_t w{send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL)};
                    if (w <= 0) {
                        failed = true;
                        break;
                    }
                    sent += size_t(w);
                }
                if (failed) break;
            }
            if (failed) break;
        }
        close(fd);
    }};
    {
        BenchRestClient client{port};
        for (auto _ : state) benchmark::DoNotOptimize(client.Get("/bench/raw"));
    }
    server.join();
    close(listener);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(raw.size()));
}

/** Reference: the stored bytes read from the block file. Arg: the block's size in MB. */
void RestBlockReadRawReference(benchmark::State& state)
{
    BenchRestNode node{0};
    const CBlockIndex& entry{node.Big(int(state.range(0)))};
    FlatFilePos position;
    {
        std::lock_guard lock{cs_main};
        position = entry.DataPosition();
    }
    size_t size{0};
    for (auto _ : state) {
        std::vector<std::byte> raw;
        if (!node.Blockman().ReadRawBlockUnchecked(raw, position)) return state.SkipWithError("the raw read failed");
        size = raw.size();
        benchmark::DoNotOptimize(raw.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

/** 2000 headers from the genesis block along the active chain, binary. */
void RestHeaders2000(benchmark::State& state)
{
    BenchRestNode node{2000};
    BenchRestClient client{node.Port()};
    const std::string uri{"/rest/headers/" + node.Genesis()->GetBlockHash().GetHex() + ".bin?count=2000"};
    if (client.Get(uri) != 2000 * BLOCK_HEADER_V2_SERIALIZED_SIZE) return state.SkipWithError("short run");
    for (auto _ : state) benchmark::DoNotOptimize(client.Get(uri));
}

} // namespace

BENCHMARK(RestBlockBin)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(RestBlockReadRawReference)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(RestBlockTransportReference)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(RestBlockBinAgainstTransport)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(RestBlockPlainSocketReference)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(RestBlockHex)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(RestHeaders2000)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
