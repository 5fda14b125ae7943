// Headers and block sync through the peer manager.
//
// BM_HeadersMessage: one 2,000-header "headers" message through ProcessMessage into a fresh regtest chainstate,
// for blake2b and for sha256d headers. Reference: the header check of the kind on one core (the figure of
// CheckHeaderOfKind, bench_work_kinds.cpp, measured here on these very headers) times the workers that
// CheckProofOfWorkBatch starts: counter "limit_headers_per_s"; "ratio" is headers per second over that limit.
// Goal: blake2b at 0.5 or more; sha256d reports its ratio.
// BM_HeadersPass: the identifying pass alone (the batch's workers hashing and checking each header) over the same
// 2,000 blake2b headers, against the same limit: back to back (/0) and with the workers idle for 3 ms first (/1).
//
// BM_BlockDownload: a serving and a downloading stack (connection manager with its threads and peer manager each)
// in the process, joined over 127.0.0.1; the downloader syncs 1,000 regtest blocks from the server. Counters
// "headers_phase_ms" (from connecting until every header is stored) and "blocks_phase_ms" (from then until the
// tip is the last block) split each iteration.
// BM_BlockDownloadReference: the same 1,000 blocks handed to ProcessNewBlock directly, the connection part of
// BM_ConnectBlock (bench_connect_block.cpp) on these blocks. Goal: download blocks/s at 0.8 or more of it.
//
// Headers, release build, taskset 2-7 on the shared host under a load average of 3.5 to 4 from other sessions,
// medians of 5 in one run: blake2b 438,000 headers/s and sha256d 451,000/s (528,000 and 527,000/s in an earlier run;
// at the start of this work, from the same tree under a load of 5, 228,000 and 341,000/s). Against
// CheckHeaderOfKind in the same run (239,000 and 622,000/s) times 8 threads the ratios are 0.23 and 0.09 (goal 0.5
// for blake2b not met); against the in-run limits (5.4 and 21.0 million/s) 0.084 and 0.022. fp8gym, each run with
// an empty memory of verified headers: 2,040 headers/s against CheckHeaderOfKind's 276/s x 8 (0.92; 0.57 of the
// in-run limit of 3,550/s), 697/s while a 2-job test run shared the cores; header acceptance hashing each header
// again on one thread would add about 6.3 s to each message.
// What did it: the batch's workers stay between messages (a wake-up instead of eight thread starts, joined by
// atomics rather than one mutex), the identities are hashed on them and reused as the cheap kinds' work digest,
// header acceptance takes the expensive kinds' verdict from the batch's memory of the exact header bytes, the dirty
// entries are a list marked in the entries, the block map is grown once per message.
// What is left on the message thread (sha256d, about 3.8 ms a message): header acceptance about 2.5 ms (indexing
// an entry 0.35 us a header, mostly allocating and filling the map node; the contextual checks 0.35 us, which
// repeat the work rule; the known-entry lookup and the work compare 0.25 us), the message's work rule 0.12 us a
// header, the four header checks 0.06 us, the claimed work 0.05 us, the two passes on the workers 0.3 ms together.
// With the one-message AVX2 BLAKE2b compression merged after that (it makes the limit itself 2.7 times higher), the
// machine nearly idle, medians of 3: blake2b 594,000 headers/s against the in-run limit of 6.35 million/s (0.093),
// sha256d 717,000/s against 28.5 million/s (0.025), fp8gym 2,830/s against 3,550/s (0.80).
// Later: the block map's nodes come from a pool of fixed slots, each header of a message gets the entry accepted
// before it as its parent, one worker pass hashes the identities and checks the identity kinds' work, the message's
// work rule computes each next scale once. The benchmark had timed the release of its copied message (an unmap that
// cost 0.1-6 ms a run with the workers on other processors); it is released with the timing paused now. Both trees
// with that fixed, release, taskset 2-7, load average 2.9-3.9 from other sessions, medians of 5, alternated in one
// session (the tree before / after): blake2b 404,000-477,000 / 709,000-729,000 headers/s against in-run limits of
// 6.2-6.6 million/s (0.073 / 0.10-0.11; goal 0.5 not met), sha256d 450,000-512,000 / 821,000-844,000/s against
// 21.6-22.3 million/s (0.020-0.025 / 0.033-0.039); fp8gym (after only) 1,282/s against 2,758/s (0.46).
// What is left on the message thread (sha256d, 2.4 ms a message): header acceptance 62 % (indexing 18 %, of which
// the first touch of fresh pages is 14 %; contextual checks 16 %, their work rule 5 % and median time 6 %; the
// known-entry lookup 8 %; the work check against the identity 6 %), the worker pass 17-19 %, the message's work
// rule 9 %, the four header checks 4 %.
// Later: header acceptance takes each header's next work scale from the message's work rule (NextWorkScale was
// computed three times a header, now once) and the batch reads the clock once. Release, taskset 2-7, load average
// 3.9-4.9 from other sessions, medians of 5, the tree before / after alternated twice in one session: blake2b
// 746,000-790,000 / 878,000-915,000 headers/s against in-run limits of 6.9-8.7 million/s (0.105 / 0.116-0.123; goal
// 0.5 not met), sha256d 909,000-914,000 / 864,000-1,031,000/s against 22.7-31.0 million/s (0.034-0.041 /
// 0.038-0.043, within the noise). Under a load of 6-7 with a 2-job build beside it the two trees did not differ
// (blake2b 519,000-552,000 / 489,000-533,000/s). The message thread's own time (sha256d profile, self time) is now
// led by the median past time walking eleven ancestors for every header (about a quarter), indexing the entry, the
// contextual checks, the work rule and the known-entry probe; page faults on fresh memory remain.
// Later, the cost of a new entry (BM_IndexNewHeaders in bench_blockstorage.cpp times it alone): a profile of the
// message thread (sha256d) put indexing at about a quarter of it, 0.23 us a header, of which first writes to fresh
// pool pages 7 % of the thread, the entry's fields and skip pointer most of the rest. A trial thread that kept the
// pool's next chunks allocated and their pages written (faulted off the message thread) did not pay: the faults
// left the message thread, but the entries then missed the cache the faulting core had warmed, the thread's own
// work competed with the batch's workers, and BM_IndexNewHeaders and this benchmark were as fast or slower; it was
// not kept. Kept: the scale converted once, the block proof read as stored, no hash copy in the map's nodes. The
// tree before / after alternated twice, release, taskset 2-7, load average 3.2-5.3 from other sessions, medians of
// 5: indexing 2,000 headers 282-346 / 292-392 us (0.14-0.20 us a header either way), blake2b 557,000-711,000 /
// 567,000-670,000 headers/s against in-run limits of 6.6-7.4 million/s (0.082-0.088 / 0.084-0.097), sha256d
// 541,000-573,000 / 566,000-692,000/s against 23.3-29.7 million/s (0.023-0.024 both); fp8gym (one run of two
// iterations each) 1,902 / 2,039/s against 3,558 / 3,934/s (0.53 / 0.52). All within the noise.
// Later: the message thread runs the header checks and the work rule while the workers hash the identities (the
// verdicts are still given in the order of the checks, and nothing of a failing message is stored), header
// acceptance takes the work rule's verdict on the bits with its scales, a run of equal kind and bits has its claimed
// work derived once, and a header whose parent the batch indexed just before it is not looked up in the index (no
// entry can name a parent indexed only now). Release, taskset 2-7, load average 4.5-6.8 from other sessions, medians
// of 7, the tree before / after alternated twice in one session: blake2b 668,000-677,000 / 823,000-953,000 headers/s
// against in-run limits of 6.6-6.8 million/s (0.096-0.099 / 0.116-0.143; goal 0.5 not met), sha256d
// 947,000-950,000 / 1,196,000-1,294,000/s against 22.3-23.8 million/s (0.041 / 0.054). fp8gym (two iterations a
// run, load 3-5): 1,204-1,583 / 874-1,492 headers/s against limits of 3,050-3,550/s, within its noise. With the work
// rule's temporary entries no longer allocating (not measurable alone), under a load of 3-4, alternated twice:
// blake2b 1,134,000-1,235,000 / 1,308,000-1,346,000 headers/s against 8.5-8.8 million/s (0.136-0.137 /
// 0.159-0.164), sha256d 1,045,000-1,326,000 / 1,482,000-1,556,000/s against 24-33 million/s (0.043 / 0.046-0.050).
// What is left
// on the message thread (sha256d, about 0.8 us a header): header acceptance 0.42 us (indexing the entry 0.11, the
// header's own checks once more 0.07, the median past time 0.07, the contextual checks 0.02, the rest the loop and
// the acceptance itself), the thread's side of the identifying pass 0.22 us (the work rule 0.15, the header checks
// 0.065), which the workers' hashing of sha256d no longer covers: they wait for it; reading the message 0.08 us.
// Later, all of the above merged, and the median-past-time window kept sorted as it steps (one time out, one in,
// instead of selecting the middle of eleven anew): release, taskset 2-7, the machine otherwise idle, medians of 5,
// alternated twice with the merged tree before the window change: blake2b 1,174,000-1,247,000 / 1,455,000-1,530,000
// headers/s against in-run limits of 8.6-9.3 million/s (0.132-0.152 / 0.158-0.165; goal 0.5 not met), sha256d
// 1,573,000-1,611,000 / 1,627,000-1,755,000/s against 31.9-34.3 million/s (0.047-0.050 / 0.047-0.051). Main before
// this round, in the same minutes: blake2b 843,000-860,000/s (0.120-0.125), sha256d 906,000-1,266,000/s (0.038).
// Later: the header checks run on the workers in the identifying pass (the fields read once for the identity kinds'
// work), the work rule steps one view along the message (no entry per header, ancestors' times in one step, the
// bits of the last kind and scale kept), headers are read in place from the message buffer, and the workers claim
// shrinking runs of steps by one compare-and-swap of a job-and-step word instead of one contended increment a step,
// so a job no longer waits for workers that come late. Timed inside the message (sha256d / blake2b): the pass 340 /
// 816 us before the run claims, 205 / 494 us after; the work rule on the message thread 53-67 us (0.03 us a header);
// header acceptance 440-520 us, now the larger part. Release, taskset 2-7, load average 1.0-4.3 from other sessions,
// medians of 5, the tree before / after alternated five times in one session: blake2b 1,241,000-1,796,000 /
// 1,503,000-2,003,000 headers/s against in-run limits of 9.2-9.5 million/s (0.139-0.192 / 0.163-0.214; goal 0.5 not
// met), sha256d 1,603,000-2,237,000 / 2,264,000-2,587,000/s against 32.4-36.6 million/s (0.049-0.065 /
// 0.064-0.073); fp8gym 3,431 / 3,436/s against 4,626 / 4,659/s (0.74 both). With only the checks moved and the work
// rule made cheaper, the message did not get faster: the pass then waited for the workers, not the message thread.
// Later: a message that connects and claims enough work is accepted header by header while the workers still hash
// it (the message thread holds cs_main from the work rule to the last verdict and takes back what it indexed if one
// fails), and the headers are read into a vector the thread keeps (a fresh one had every header set to zero first).
// Timed inside the message (blake2b): the work rule done 93-119 us into the pass, acceptance over at 600-650 us, the
// workers' hashing over before it; reading the message 25-150 us, moving with the host. The message thread is now
// the whole path: reading, the rule, then acceptance at about 0.25 us a header. Release, all eight cores, load 0.5-2.7
// from other sessions, medians of 5, main / this tree alternated seven times: blake2b 1,231,000-1,975,000 /
// 1,999,000-2,924,000 headers/s against in-run limits of 8.4-9.5 million/s (0.181-0.216 / 0.238-0.308; goal 0.5 not
// met), sha256d 1,767,000-2,714,000 / 1,919,000-2,830,000/s against 30.6-36.6 million/s (0.054-0.076 /
// 0.056-0.081); fp8gym 0.966 / 0.970 of its limit (the usual way: its work is checked after the pass). Tried and not
// kept: the work rule as a side task of the pass on the first free worker, acceptance taking each scale as it came
// (0.202-0.249 against 0.242-0.308 alternated): the rule left the message thread, but acceptance then waited for a
// worker to wake and for the scales to cross cores.
// Later: the block map is a table of its own (open addressing, one word a slot; bench_block_map.cpp) and the
// message's identities, next scales and list of indexed entries keep their memory for the next message. Timed inside
// the message (blake2b), a run of this benchmark faults in about 157 fresh pages a message on the message thread or
// none, depending on whether the heap gives the freed chunks of the last iteration back (a fresh page costs about
// 4 us here), which moves a message between 0.6 and 1.3 ms by itself; a node whose index grows pays those faults.
// Release, all eight cores, load 1-2.5, medians of 5, main / this tree alternated: blake2b 0.833-0.960 /
// 0.779-0.838 ms a message against in-run limits of 6.4-9.6 million headers/s (0.237-0.266 / 0.281-0.289; goal
// 0.5 not met), sha256d 0.762-0.918 / 0.849-0.881 ms (0.064-0.077 / 0.077-0.079). Tried and not kept: each new
// entry built by the worker that hashed its header (fields, links to the entry staged before it, its own checks,
// in node memory taken for the batch before the pass) and adopted by the map at acceptance: the message went from
// 0.81-0.91 to 1.04-1.07 ms alternated; acceptance took as long (the message thread now read each entry from another
// core's cache instead of writing it in its own), while the pass grew by the building and staging cost 60 us before
// the workers woke. Waking one worker that wakes two more, instead of all seven at once, was slower as well (1.32 /
// 1.06 ms): each hop waits for a virtual processor to be scheduled.
// Later: counter "faults_per_message", the message thread's page faults a message (0 in a run that reuses the memory
// the last iteration freed, 15-55 in one that does not). Two more trials, not kept as they were: each new entry
// built by the worker that hashed its header, the message thread checking each header against the header before it
// (no entry read) and indexing the built entries as the pass ran: blake2b 0.945-0.960 ms against 0.775-0.874 for
// the tree before, alternated three times (medians of 3): the thread's own part, 493 us of 773, cost as
// much as before (the running sums of work and times 165 us, indexing 60 us, and the lookups, checks and median
// times about 25 us each a thousand headers), while the pass waited for the builders' page faults. Then the checks
// moved to the workers as well, the work summed in runs of equal scale, the message thread indexing after the pass:
// 0.74-0.91 ms against 0.67 in the same minutes. Timed inside the message: the work rule done at 156 us, the batch
// opened at 213, the pass over at 558 (it now carries the checks, the builds and their faults), indexing 100 us
// after it. Kept: the same with each builder putting its entry into the map itself, beside the others (one
// compare-and-swap a slot; the map counted once the pass is over), so that nothing is left for the message thread
// after the pass. Release, all eight cores, medians of 5 (3 in the first round), main / this tree alternated twice
// under each heap setting: with freed memory given back to the system at once (GLIBC_TUNABLES
// glibc.malloc.trim_threshold=0, every message writing fresh memory as a node's growing index does) blake2b
// 1.05-1.29 / 0.842-0.929 ms against in-run limits of 9.4-9.6 million headers/s (0.176-0.177 / 0.244-0.253; goal
// 0.5 not met), sha256d 1.108-1.27 / 0.749-0.831 ms (0.048-0.051 / 0.073-0.074), the message thread's faults 149-159
// / 34-57 a message; with freed memory kept by the heap (trim and mmap thresholds at 10^9) blake2b 0.728-0.817 /
// 0.668-0.732 ms (0.25-0.297 / 0.299-0.33), sha256d 0.668-0.758 / 0.519-0.535 ms (0.080-0.085 / 0.106-0.115).
// Nor did node pool chunks of one 2 MB
// transparent huge page each, faulted in when made (no fault left in the message): 0.89-1.00 ms against 0.75-0.86,
// alternated twice; memory fresh from the system, even faulted in ahead, costs more to write than the chunks the
// heap hands back still cached from the last iteration.
// Later, where a message's time goes (blake2b, timed inside the message with probes since removed, microseconds from
// its start, freed memory kept / given back): reading the headers 50-100 / 45-50, waking the workers 35 / 45, the
// work rule, claimed work and opening of the batch beside the pass done at 250-290 / 275-300, the identities hashed
// at 500-540 / 500-550, the builders done 110-125 / 300 later (fresh memory: nearly all page faults), then 45-65
// after the pass (counting the built entries 12-17, the continuity check 13, the new-header log 11, the sync report
// 8, the next getheaders 12). BM_HeadersPass, release, all eight cores, medians of 3: 259-312 us back to back
// (0.73-0.82 of the limit) and 432-461 us after the idle spell (0.48-0.49 of the limit, measured once a process), so
// that the pass alone, with nothing else of the message, takes longer than a message may at 0.5 (2,000 headers at
// half of 9.1-9.6 million/s: 417-440 us). Of seven workers woken, five run within 35 us, the sixth after about 170
// and the seventh after about 420 or not before the pass is over: this virtual machine's kernel packs woken threads
// onto busy processors. Trials, not kept: the workers pinned one to a processor (all seven run within 30 us, the pass
// after idle 371-401 us); woken 200 us ahead and spinning until the pass (386-420 us; in the message, woken as it
// arrives, 0.675-0.703 against 0.668-0.763 ms, the notification moving into the reading); spinning 0.3-1 ms after
// each job (no faster, slower after idle). Processors out of idle run slower for a while here: the one-core
// reference measured 7.4-9.0 against 9.2-9.7 million/s right after a run that left them idle, which is why it is now
// the fastest of the rounds run in 50 ms, taken once a kind and process. CheckHeaderOfKind (bench_work_kinds.cpp)
// had timed the portable SHA-256 kernel of the identity (2,208 ns a blake2b header); it now selects the kernels the
// node selects at start-up, as the limit here does (838-843 ns).
// Block download (measured before the header changes above): at first 330 blocks/s against 865 blocks/s connected directly (0.38). A profile put nearly all of it in proof of
// work: the fp8gym kind (a quarter of the blocks) costs 3.4 ms a header, and a downloaded block had its work
// checked three times (the peer manager's parallel batch, header acceptance again, CheckBlock once more), the
// reference once (its blocks carry the checked flag of earlier runs, so only header acceptance checks). Block intake
// no longer repeats the check for a header the index holds byte for byte. Now, on cores 2-5, median of 5: 664
// blocks/s against 969 (0.69) under a load average of 9 from other sessions, 658 against 994 (0.66) under 4;
// headers phase 1,240 ms, of which header acceptance re-checking every header's work on one thread under cs_main
// takes about 1,000 ms after the batch took 200-500 ms; blocks phase 280 ms, bound by the two stacks taking turns
// on the one cs_main of the process and by thread wake-ups, not by idle timers. With header acceptance trusting
// the batch (its check-pow flag), a trial under a load of 3.5 gave 1,599 against 913 blocks/s (1.75), headers
// phase 347 ms. With the memory of verified headers instead (the flag still unused), under a load of 7.5 with a
// 2-job test run beside it: 1,459 blocks/s against 1,073 (1.36), headers phase 395 ms. Each iteration of both and
// of BM_HeadersMessage starts with that memory empty, so no run reuses an earlier run's verdicts.

#include "bench_chainstate.h"
#include "bench_signing_setup.h"

#include <connman/connman_test_util.h>

#include <addrman.h>
#include <consensus/work/kind.h>
#include <consensus/work/verified_work.h>
#include <crypto/sha256.h>
#include <i2p.h>
#include <kernel/mempool_options.h>
#include <net.h>
#include <net_processing.h>
#include <net_processing_impl.h>
#include <netgroup.h>
#include <node/warnings.h>
#include <protocol.h>
#include <scheduler.h>
#include <streams.h>
#include <txmempool.h>
#include <util/time.h>
#include <util/translation.h>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

/** A chain built once per kind (or for all kinds in turn when no kind is given). */
const std::vector<std::shared_ptr<const CBlock>>& BlocksyncBenchChain(int count, std::optional<uint8_t> kind)
{
    static std::map<std::pair<int, int>, std::vector<std::shared_ptr<const CBlock>>> chains;
    auto& chain{chains[{count, kind ? int(*kind) : -1}]};
    if (chain.empty()) {
        const auto params{CChainParams::CreateRegtest({})};
        regtest_chain::ChainBuilder builder{*params};
        uint256 prev{builder.GenesisHash()};
        for (int i = 0; i < count; ++i) {
            chain.push_back(builder.Build(prev, regtest_chain::BlockSpec{.kind = kind}));
            prev = GetBlockIdentity(*chain.back());
        }
    }
    return chain;
}

/** A node in the process: chainstate, mempool, books and peer manager, with a connection manager. */
class BlocksyncBenchStack : public BenchChainstate
{
public:
    BlocksyncBenchStack() : BenchChainstate{"blocksync_bench", 0, 64 << 20}
    {
        bilingual_str error;
        m_pool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        m_connman = std::make_unique<connman_test::TestConnman>(FastRandomContext{}.Next64(), FastRandomContext{}.Next64(),
                                                                m_addrman, m_netgroupman, *m_params,
                                                                /*network_active=*/true, m_datadir.m_args);
        PeerManager::Options opts;
        opts.deterministic_random = true;
        m_peerman = std::make_unique<PeerManagerImpl>(*m_connman, m_addrman, nullptr, *m_chainman, *m_pool,
                                                      m_warnings, opts);
    }
    ~BlocksyncBenchStack()
    {
        if (m_started) {
            m_connman->InterruptThreads();
            m_connman->JoinThreads();
            m_connman->StopNodes();
        }
        m_connman.reset();
        m_peerman.reset();
    }

    void Start()
    {
        m_connman->UsePrivateProcessingMutex();
        CConnman::Options options{connman_test::TestOptions(*m_peerman)};
        options.m_local_services = NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B;
        options.nReceiveFloodSize = 100'000'000;
        options.nSendBufferMaxSize = 100'000'000;
        if (!m_connman->Start(m_scheduler, options)) throw std::runtime_error("connection manager did not start");
        m_started = true;
    }

    void Connect(const std::vector<std::shared_ptr<const CBlock>>& blocks)
    {
        for (const auto& block : blocks) {
            bool new_block{false};
            if (!m_chainman->ProcessNewBlock(block, true, true, &new_block)) throw std::runtime_error("block refused");
        }
    }

    uint256 TipHash()
    {
        std::lock_guard<std::recursive_mutex> lock(cs_main);
        return m_chainman->ActiveTip()->GetBlockHash();
    }

    int BestHeaderHeight()
    {
        std::lock_guard<std::recursive_mutex> lock(cs_main);
        return m_chainman->m_best_header ? m_chainman->m_best_header->nHeight : -1;
    }

    /** An inbound connection without a socket whose handshake is done. */
    CNode& AddHandshakenPeer()
    {
        const NodeId id{m_connman->NextNodeId()};
        m_node = std::make_unique<CNode>(id, nullptr, CAddress{CService{}, NODE_NONE}, 0, /*local_nonce=*/5000 + id,
                                         CService{}, "", ConnectionType::INBOUND, /*inbound_onion=*/false,
                                         /*endpoint_key=*/0);
        m_peerman->InitializeNode(*m_node, NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B);
        DataStream version;
        version << int32_t{70016} << uint64_t{NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B} << int64_t{0} << uint64_t{0}
                << std::array<uint8_t, 16>{} << uint16_t{0};
        Process(NetMsgType::VERSION, version);
        DataStream empty;
        Process(NetMsgType::VERACK, empty);
        if (!m_node->m_handshake_done) throw std::runtime_error("handshake did not complete");
        return *m_node;
    }

    void Process(const std::string& type, DataStream& payload)
    {
        m_peerman->ProcessMessage(*m_node, type, payload, GetTime<std::chrono::microseconds>(), m_stop);
    }

    void FinalizePeer()
    {
        if (m_node) m_peerman->FinalizeNode(*m_node);
        m_node.reset();
    }

    connman_test::TempDataDir m_datadir;
    std::unique_ptr<CTxMemPool> m_pool;
    NetGroupManager m_netgroupman{std::vector<bool>{}};
    AddrMan m_addrman{m_netgroupman, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    node::Warnings m_warnings;
    CScheduler m_scheduler; // never started
    std::unique_ptr<connman_test::TestConnman> m_connman;
    std::unique_ptr<PeerManagerImpl> m_peerman;
    std::unique_ptr<CNode> m_node;
    std::atomic<bool> m_stop{false};
    bool m_started{false};
};

/** The reference of the headers benchmarks: the kind's header check on one core, on these headers, times the
 *  threads of the batches' pass, in headers per second. The hashing kernels are the ones the node selects at
 *  start-up (until then every digest would take the portable kernel, about 2.7 times slower for these headers). The
 *  fastest of the rounds run in at least 50 ms: a round of the cheap kinds takes a couple of milliseconds, which a
 *  preemption can stretch, and a core that was idle runs slower for its first milliseconds (an expensive kind's round
 *  takes seconds and is taken once). Measured once a kind and process, at its first use, so that every benchmark of
 *  the kind is held to the same figure. */
double HeadersLimit(uint8_t kind, const std::vector<CBlockHeader>& headers, const Consensus::Params& consensus)
{
    static std::map<uint8_t, double> limits;
    if (const auto known{limits.find(kind)}; known != limits.end()) return known->second;
    SelectSHA256Implementation(SHA256_ACCEL_ALL);
    double one_core{0};
    const auto first{std::chrono::steady_clock::now()};
    for (int round = 0; round < 5 || std::chrono::steady_clock::now() - first < std::chrono::milliseconds{50}; ++round) {
        if (std::chrono::steady_clock::now() - first > std::chrono::seconds{1}) break;
        const auto start{std::chrono::steady_clock::now()};
        for (const CBlockHeader& header : headers) {
            if (!CheckProofOfWork(header, consensus)) throw std::runtime_error("header fails its check");
        }
        one_core = std::max(one_core, double(headers.size()) / std::chrono::duration<double>(
                                                                    std::chrono::steady_clock::now() - start)
                                                                    .count());
    }
    return limits[kind] = one_core * std::max(1u, std::thread::hardware_concurrency());
}

std::vector<CBlockHeader> BlocksyncBenchHeaders(int count, uint8_t kind)
{
    std::vector<CBlockHeader> headers;
    for (const auto& block : BlocksyncBenchChain(count, kind)) headers.push_back(*block);
    return headers;
}

void BM_HeadersMessage(benchmark::State& state, uint8_t kind)
{
    bench_setup::RegtestSigningSetUp();
    const std::vector<CBlockHeader> headers{BlocksyncBenchHeaders(2000, kind)};
    const auto params{CChainParams::CreateRegtest({})};
    const double limit{HeadersLimit(kind, headers, params->GetConsensus())};

    DataStream message;
    message << HeadersMessagePayload{headers};
    // Memory the process has not used yet costs a fault each page, several microseconds each on a virtual machine
    // whose host hands pages out on first touch: the count tells a run that reused freed memory from one that did not.
    const auto thread_faults{[] {
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        return int64_t(usage.ru_minflt);
    }};
    int64_t faults{0};
    for (auto _ : state) {
        state.PauseTiming();
        // Each run verifies its headers afresh: the batch and header acceptance would otherwise find the earlier
        // run's fp8gym headers in the process's memory of verified headers.
        ProcessVerifiedWorkCache().Clear();
        auto stack{std::make_unique<BlocksyncBenchStack>()};
        stack->AddHandshakenPeer();
        // Released while the clock stands: freeing the copied message unmaps it, which costs more than processing
        // it when the worker threads' processors must drop its pages too.
        auto payload{std::make_unique<DataStream>(message)};
        const int64_t faults_before{thread_faults()};
        state.ResumeTiming();
        stack->Process(NetMsgType::HEADERS, *payload);
        state.PauseTiming();
        faults += thread_faults() - faults_before;
        if (stack->BestHeaderHeight() != 2000) throw std::runtime_error("headers not stored");
        stack->FinalizePeer();
        stack.reset();
        payload.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(headers.size()));
    state.counters["limit_headers_per_s"] = limit;
    state.counters["faults_per_message"] = double(faults) / double(std::max<int64_t>(state.iterations(), 1));
    state.counters["headers_per_s"] = benchmark::Counter(double(state.iterations()) * double(headers.size()),
                                                         benchmark::Counter::kIsRate);
    state.counters["ratio_per_limit"] =
        benchmark::Counter(double(state.iterations()) * double(headers.size()) / limit, benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_HeadersMessage, blake2b, uint8_t{0})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_HeadersMessage, sha256d, uint8_t{1})->Unit(benchmark::kMillisecond)->UseRealTime();
// About 3 ms a digest: building the chain and the one-core reference take tens of seconds, so two iterations.
BENCHMARK_CAPTURE(BM_HeadersMessage, fp8gym, uint8_t{2})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

/** The identifying pass alone (IdentifyHeadersBatch) over the headers of one message, read afresh into new memory for
 *  each iteration as a message's are: back to back (range 0), and with the workers idle for 3 ms before each pass
 *  (range 1), as they are when a message comes after a round trip. */
void BM_HeadersPass(benchmark::State& state, uint8_t kind)
{
    bench_setup::RegtestSigningSetUp();
    const std::vector<CBlockHeader> headers{BlocksyncBenchHeaders(2000, kind)};
    const auto params{CChainParams::CreateRegtest({})};
    const double limit{HeadersLimit(kind, headers, params->GetConsensus())};
    const bool after_idle{state.range(0) != 0};
    std::vector<uint256> identities;
    for (auto _ : state) {
        state.PauseTiming();
        auto fresh{std::make_unique<std::vector<CBlockHeader>>(headers)};
        if (after_idle) std::this_thread::sleep_for(std::chrono::milliseconds{3});
        state.ResumeTiming();
        IdentifiedHeaders identified{IdentifyHeadersBatch(*fresh, params->GetConsensus(),
                                                          std::function<void(const IdentitiesSoFar&)>{},
                                                          std::move(identities))};
        state.PauseTiming();
        if (identified.first_check_failed || !identified.identity_kinds_work_met) {
            throw std::runtime_error("a header fails its check");
        }
        identities = std::move(identified.identities);
        fresh.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(headers.size()));
    state.counters["limit_headers_per_s"] = limit;
    state.counters["ratio_per_limit"] =
        benchmark::Counter(double(state.iterations()) * double(headers.size()) / limit, benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_HeadersPass, blake2b, uint8_t{0})->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BlockDownload(benchmark::State& state)
{
    bench_setup::RegtestSigningSetUp(); // the transports make key pairs
    const auto& blocks{BlocksyncBenchChain(1000, std::nullopt)};
    const uint256 tip{GetBlockIdentity(*blocks.back())};
    double headers_seconds{0}, blocks_seconds{0}; // until every header is stored, and from then on
    for (auto _ : state) {
        state.PauseTiming();
        auto server{std::make_unique<BlocksyncBenchStack>()};
        auto client{std::make_unique<BlocksyncBenchStack>()};
        server->Connect(blocks);
        ProcessVerifiedWorkCache().Clear(); // the downloader verifies every header itself
        server->Start();
        client->Start();
        state.ResumeTiming();
        connman_test::ConnectManagers(*client->m_connman, *server->m_connman, ConnectionType::MANUAL);
        const auto start{std::chrono::steady_clock::now()};
        const auto deadline{start + std::chrono::minutes{5}};
        std::optional<std::chrono::steady_clock::time_point> headers_done;
        while (client->TipHash() != tip) {
            const auto now{std::chrono::steady_clock::now()};
            if (now > deadline) throw std::runtime_error("download did not finish");
            if (!headers_done && client->BestHeaderHeight() == int(blocks.size())) headers_done = now;
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
        const auto end{std::chrono::steady_clock::now()};
        if (!headers_done) headers_done = end;
        headers_seconds += std::chrono::duration<double>(*headers_done - start).count();
        blocks_seconds += std::chrono::duration<double>(end - *headers_done).count();
        state.PauseTiming();
        client.reset();
        server.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(blocks.size()));
    state.counters["blocks_per_s"] = benchmark::Counter(double(state.iterations()) * double(blocks.size()),
                                                        benchmark::Counter::kIsRate);
    state.counters["headers_phase_ms"] = 1000.0 * headers_seconds / double(state.iterations());
    state.counters["blocks_phase_ms"] = 1000.0 * blocks_seconds / double(state.iterations());
}
BENCHMARK(BM_BlockDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_BlockDownloadReference(benchmark::State& state)
{
    bench_setup::RegtestSigningSetUp();
    const auto& blocks{BlocksyncBenchChain(1000, std::nullopt)};
    for (auto _ : state) {
        state.PauseTiming();
        ProcessVerifiedWorkCache().Clear(); // as in BM_BlockDownload
        auto stack{std::make_unique<BlocksyncBenchStack>()};
        state.ResumeTiming();
        stack->Connect(blocks);
        state.PauseTiming();
        stack.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(blocks.size()));
    state.counters["blocks_per_s"] = benchmark::Counter(double(state.iterations()) * double(blocks.size()),
                                                        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BlockDownloadReference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace
