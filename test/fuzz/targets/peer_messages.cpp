// Every P2P message through the peer manager's message handling, from up to three fuzzed peers on a regtest chain
// of twenty blocks: the input chooses each peer's connection type, permissions, address and services, whether the
// version handshake runs honestly first, and then a sequence of steps: a message of any type the protocol names
// (or of a made-up type) with a fuzzed payload, a send-loop pass, or a jump of the clock. The type is chosen over
// AllMessageTypes, so every handler the manager gains is reached without a change here.
//
// The peer manager, the connection manager (not started: its nodes have no socket, what the manager sends them is
// dropped as if the peer read it), the mempool and the warnings are new for every input. The chainstate, the
// address manager and the ban list are built once per process, and again after an input that changed them (a new
// block index entry, an address learnt, a ban or a discouraged peer), so that every input runs on the same state.

#include <fuzz.h>
#include <fuzz_input.h>

#include <addrman.h>
#include <banman.h>
#include <chain.h>
#include <chainparams.h>
#include <i2p.h> // the options of a node own an I2P session pointer
#include <kernel/cs_main.h>
#include <kernel/mempool_options.h>
#include <kernel/notifications_interface.h>
#include <net.h>
#include <net_permissions.h>
#include <net_processing.h>
#include <net_processing_impl.h> // the protocol version
#include <netaddress.h>
#include <netgroup.h>
#include <node/warnings.h>
#include <protocol.h>
#include <random.h>
#include <streams.h>
#include <txmempool.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <util/translation.h>
#include <validation.h>

#include <util/chainstate_setup.h>
#include <util/regtest_chain.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

constexpr int PEER_MSG_CHAIN_LENGTH{20};
constexpr size_t PEER_MSG_MAX_PEERS{3};
/** The longest payload one draw gives (a two-byte length). */
constexpr size_t PEER_MSG_MAX_PAYLOAD{65535};

/** What every input runs on: the chainstate and what rebuilds it, the address and ban managers. */
struct PeerMsgChain {
    fs::path root;
    uint32_t generation{0};
    std::vector<std::shared_ptr<const CBlock>> blocks;
    kernel::Notifications notifications;
    util::SignalInterrupt interrupt;
    std::unique_ptr<ChainstateManager> chainman;
    size_t index_size{0};
    uint256 tip;
    std::chrono::seconds start_time{0};
    // Costly to build (their tables and filters), so kept while an input leaves them empty.
    NetGroupManager netgroupman{std::vector<bool>{}};
    std::unique_ptr<AddrMan> addrman;
    std::unique_ptr<BanMan> banman;
};

[[noreturn]] void PeerMsgSetUpFailed(const char* what)
{
    std::fprintf(stderr, "peer_messages set-up: %s\n", what);
    std::abort();
}

PeerMsgChain& PeerMsgState()
{
    static PeerMsgChain* state = new PeerMsgChain; // lives to the end of the process
    return *state;
}

/** The block index entries and the tip, to tell whether an input changed the chainstate. */
std::pair<size_t, uint256> PeerMsgChainMark(ChainstateManager& chainman)
{
    std::lock_guard lock{cs_main};
    return {chainman.m_blockman.m_block_index.size(), chainman.ActiveTip()->GetBlockHash()};
}

/** A chainstate in a directory of its own holding the genesis block and the process's chain. */
void PeerMsgBuildChainstate()
{
    auto& state = PeerMsgState();
    state.chainman.reset();
    std::error_code ec;
    if (state.generation > 0) fs::remove_all(state.root / fs::PathFromString(std::to_string(state.generation)), ec);
    const fs::path dir = state.root / fs::PathFromString(std::to_string(++state.generation));
    fs::create_directories(dir);
    state.chainman = chainstate_setup::MakeChainstateManager(dir, CurrentChainParams(), state.notifications,
                                                             state.interrupt, {.check_block_index = 0});
    if (!chainstate_setup::InitFreshChainstate(*state.chainman)) PeerMsgSetUpFailed("no genesis block");
    for (const auto& block : state.blocks) {
        if (!state.chainman->ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true, nullptr)) {
            PeerMsgSetUpFailed("a block of the chain was refused");
        }
    }
    std::tie(state.index_size, state.tip) = PeerMsgChainMark(*state.chainman);
    if (state.tip != GetBlockIdentity(*state.blocks.back())) PeerMsgSetUpFailed("the chain was not activated");
    if (state.chainman->InInitialSync()) PeerMsgSetUpFailed("the node is in initial download");
}

void PeerMsgFreshAddrMan()
{
    auto& state = PeerMsgState();
    state.addrman.reset();
    state.addrman = std::make_unique<AddrMan>(state.netgroupman, /*deterministic=*/true, /*consistency_check_ratio=*/0);
}

void PeerMsgFreshBanMan()
{
    auto& state = PeerMsgState();
    state.banman.reset();
    // What the last one wrote at its end must not reach the new one.
    std::error_code ec;
    fs::remove(state.root / "banlist.json", ec);
    state.banman = std::make_unique<BanMan>(state.root / "banlist", nullptr, 86400);
}

void PeerMessagesSetUp()
{
    auto& state = PeerMsgState();
    char dir_template[] = "/tmp/orrindel_fuzz_peer_messages_XXXXXX";
    if (!mkdtemp(dir_template)) PeerMsgSetUpFailed("no scratch directory");
    state.root = fs::PathFromString(dir_template);
    static const fs::path root_to_remove = state.root;
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(root_to_remove, ec);
    });
    regtest_chain::ChainBuilder builder{CurrentChainParams()};
    state.blocks = builder.Extend(builder.GenesisHash(), PEER_MSG_CHAIN_LENGTH);
    // Every input starts ten minutes after the tip (the regtest genesis block is younger than the framework's
    // mock time), so that the node is out of initial download.
    state.start_time = std::chrono::seconds{state.blocks.back()->nTime + 600};
    SetMockTime(state.start_time);
    PeerMsgBuildChainstate();
    PeerMsgFreshAddrMan();
    PeerMsgFreshBanMan();
}

/** Lets the target put its socketless nodes into the node list, where the manager's per-node loops find them. */
class PeerMsgConnman : public CConnman
{
public:
    using CConnman::CConnman;
    void AddFuzzNode(CNode& node)
    {
        std::lock_guard<std::recursive_mutex> lock{m_nodes_mutex};
        node.AddRef();
        m_nodes.push_back(&node);
    }
};

/** The addresses a fuzzed peer may have: public IPv4 and IPv6, a local one, an onion service. */
CAddress PeerMsgAddress(fuzz::FuzzInput& input, uint64_t services)
{
    CNetAddr addr;
    switch (input.Integral<uint8_t>() % 4) {
    case 0: {
        const auto b = input.FixedBytes<4>();
        addr.SetFromLegacyIPv6(std::array<uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, b[1], b[2], b[3]});
        break;
    }
    case 1: {
        auto b = input.FixedBytes<16>();
        b[0] = 0x20;
        b[1] = 0x01;
        addr.SetFromLegacyIPv6(b);
        break;
    }
    case 2:
        addr.SetFromLegacyIPv6(std::array<uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1});
        break;
    default: {
        const auto b = input.FixedBytes<32>();
        (void)addr.SetOnionName(OnionAddressText(b));
        break;
    }
    }
    return CAddress{CService{addr, input.Integral<uint16_t>()}, services};
}

/** One of n choices (n <= 256) from a single byte, which keeps the inputs short. */
size_t PeerMsgPick(fuzz::FuzzInput& input, size_t n) { return input.Integral<uint8_t>() % n; }

/** A "version" payload with the fields a handshake needs, some of them the input's. */
DataStream PeerMsgVersion(fuzz::FuzzInput& input)
{
    const int32_t version = input.Bool() ? PROTOCOL_VERSION : input.Integral<int32_t>();
    const uint64_t services = input.Bool() ? uint64_t{NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B} : input.Integral<uint64_t>();
    DataStream s;
    s << version << services << GetTime<std::chrono::seconds>().count() << uint64_t{0} << std::array<uint8_t, 16>{}
      << uint16_t{0};
    s << uint64_t{0} << std::array<uint8_t, 16>{} << uint16_t{0} << input.Integral<uint64_t>();
    const std::string agent = input.String(40);
    WriteCompactSize(s, agent.size());
    s.write(std::as_bytes(std::span{agent}));
    s << input.IntegralInRange<int32_t>(-1, PEER_MSG_CHAIN_LENGTH + 5) << uint8_t{input.Bool()};
    return s;
}

/** Drops what the manager queued for the node, as if the peer had read it. */
void PeerMsgDrain(CNode& node)
{
    std::lock_guard<std::mutex> lock{node.m_send_mutex};
    node.m_send_queue.clear();
    node.m_send_memusage = 0;
    node.m_pause_send = false;
}

/** Hands one message to the manager as the message loop does, which catches what the payload readers throw. */
void PeerMsgDeliver(PeerManager& peerman, CNode& node, const std::string& type, DataStream& payload)
{
    static const std::atomic<bool> no_interrupt{false};
    try {
        peerman.ProcessMessage(node, type, payload, GetTime<std::chrono::microseconds>(), no_interrupt);
    } catch (const std::exception&) {
    }
}

/** One input's run; the parts it creates are gone when it returns. The peers' addresses go to `addresses`. */
void PeerMsgRun(fuzz::FuzzInput& input, std::vector<CNetAddr>& addresses)
{
    auto& chain = PeerMsgState();
    AddrMan& addrman = *chain.addrman;
    BanMan& banman = *chain.banman;

    bilingual_str error;
    CTxMemPool pool{kernel::MemPoolOptions{}, error};
    node::Warnings warnings;
    PeerMsgConnman connman{1, 2, addrman, chain.netgroupman, CurrentChainParams()};

    PeerManager::Options opts;
    opts.deterministic_random = true;
    opts.blocks_only = input.Bool();
    opts.reconcile_txs = input.Bool();
    opts.max_orphan_txs = input.Integral<uint8_t>() % (DEFAULT_MAX_ORPHAN_TRANSACTIONS + 1);
    auto peerman = PeerManager::Create(connman, addrman, &banman, *chain.chainman, pool, warnings, opts);
    {
        std::lock_guard lock{cs_main};
        const CBlockIndex* tip = chain.chainman->ActiveTip();
        peerman->SetBestBlock(tip->nHeight, std::chrono::seconds{tip->BlockTime()});
    }
    CConnman::Options connman_opts;
    connman_opts.m_msgproc = peerman.get();
    connman_opts.m_banman = &banman;
    connman_opts.m_max_automatic_connections = 20;
    connman_opts.m_use_addrman_outgoing = false;
    connman_opts.nSendBufferMaxSize = DEFAULT_MAXSENDBUFFER * 1000;
    connman_opts.nReceiveFloodSize = DEFAULT_MAXRECEIVEBUFFER * 1000;
    connman_opts.m_local_services = NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B;
    connman.ApplyOptions(connman_opts);

    static constexpr std::array<ConnectionType, 6> conn_types{
        ConnectionType::INBOUND, ConnectionType::OUTBOUND_FULL_RELAY, ConnectionType::MANUAL,
        ConnectionType::FEELER,  ConnectionType::BLOCK_RELAY,         ConnectionType::ADDR_FETCH};
    static constexpr std::array<uint64_t, 4> our_services{
        NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B, NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B | NODE_BLOOM,
        NODE_NETWORK_LIMITED | NODE_WITNESS, NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B | NODE_COMPACT_FILTERS};

    std::vector<CNode*> peers;
    const size_t n_peers = 1 + PeerMsgPick(input, PEER_MSG_MAX_PEERS);
    for (size_t i = 0; i < n_peers; ++i) {
        const ConnectionType type = conn_types[PeerMsgPick(input, conn_types.size())];
        CNodeOptions node_opts;
        node_opts.permission_flags = NetPermissionFlags(input.Integral<uint32_t>() & uint32_t(NetPermissionFlags::All));
        node_opts.recv_flood_size = connman.ReceiveFloodSize();
        const uint64_t their_services = input.Bool() ? input.Integral<uint64_t>() : uint64_t{NODE_NETWORK | NODE_WITNESS};
        const CAddress addr = PeerMsgAddress(input, their_services);
        addresses.push_back(addr);
        const bool inbound_onion = type == ConnectionType::INBOUND && input.Bool();
        const NodeId id = connman.NextNodeId();
        auto* node = new CNode(id, nullptr, addr, /*keyed_net_group=*/input.Integral<uint8_t>(),
                               /*local_nonce=*/1000 + uint64_t(id), CService{}, "", type, inbound_onion,
                               /*endpoint_key=*/uint64_t(id), std::move(node_opts));
        peerman->InitializeNode(*node, our_services[PeerMsgPick(input, our_services.size())]);
        connman.AddFuzzNode(*node);
        peers.push_back(node);
        if (input.Bool()) {
            // The honest start: our version out (outbound), theirs in, then their verack.
            peerman->SendMessages(*node);
            DataStream version = PeerMsgVersion(input);
            PeerMsgDeliver(*peerman, *node, NetMsgType::VERSION, version);
            DataStream verack;
            PeerMsgDeliver(*peerman, *node, NetMsgType::VERACK, verack);
        }
        PeerMsgDrain(*node);
    }

    const auto& types = AllMessageTypes();
    while (!input.Empty()) {
        CNode& node = *peers[PeerMsgPick(input, peers.size())];
        const uint8_t action = input.Integral<uint8_t>();
        if (action < 200) {
            const size_t choice = PeerMsgPick(input, types.size() + 1);
            const std::string type = choice < types.size() ? types[choice] : input.String(MESSAGE_TYPE_SIZE);
            DataStream payload{input.Bytes(PEER_MSG_MAX_PAYLOAD)};
            // A disconnected peer's messages are never processed.
            if (!node.m_disconnect) PeerMsgDeliver(*peerman, node, type, payload);
        } else if (action < 230) {
            if (!node.m_disconnect) peerman->SendMessages(node);
        } else if (action < 250) {
            SetMockTime(GetTime<std::chrono::seconds>() + std::chrono::seconds{input.IntegralInRange<int64_t>(0, 3 * 3600)});
        } else {
            DataStream version = PeerMsgVersion(input);
            if (!node.m_disconnect) PeerMsgDeliver(*peerman, node, NetMsgType::VERSION, version);
        }
        PeerMsgDrain(node);
    }

    // The connection manager finalises every node in the peer manager and destroys it.
    connman.StopNodes();
    peerman.reset();
    connman.ApplyOptions({});
}

} // namespace

FUZZ_TARGET_SETUP(peer_messages, PeerMessagesSetUp)
{
    auto& chain = PeerMsgState();
    fuzz::FuzzInput input{buffer};
    SetMockTime(chain.start_time);
    MakeRandomDeterministic(uint256{});
    std::vector<CNetAddr> addresses;
    PeerMsgRun(input, addresses);
    if (chain.addrman->CountAddresses() > 0) PeerMsgFreshAddrMan();
    banmap_t bans;
    chain.banman->CopyBanMap(bans);
    if (!bans.empty() || std::any_of(addresses.begin(), addresses.end(),
                                     [&](const CNetAddr& a) { return chain.banman->IsDiscouragedAddress(a); })) {
        PeerMsgFreshBanMan();
    }
    if (PeerMsgChainMark(*chain.chainman) != std::pair{chain.index_size, chain.tip}) PeerMsgBuildChainstate();
}
