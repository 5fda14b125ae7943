#include <rpc/blockchain.h>

#include <chain.h>
#include <chainparamsbase.h>
#include <checkqueue.h>
#include <crypto/hex_base.h>
#include <deploymentinfo.h>
#include <init/option_constants.h>
#include <kernel/chainparams.h>
#include <kernel/cs_main.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/warnings.h>
#include <policy/feerate.h>
#include <rpc/request.h>
#include <rpc/result_fields.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <textformat.h>
#include <uint256.h>
#include <util/check.h>
#include <util/time.h>
#include <validation.h>
#include <validationinterface.h>
#include <versionbits.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <span>

// ---- Registration ---------------------------------------------------------------------------------------------

void AddBlockchainRPCCommands(RPCCommandTable& table)
{
    // The family's rows in their fixed order; the commands this build does not have yet join at the places noted.
    static const CRPCCommand commands[]{
        {"blockchain", &getblockchaininfo},
        // getchaintxstats, getblockstats
        {"blockchain", &getbestblockhash},
        {"blockchain", &getblockcount},
        // getblock, getblockfrompeer, getblockhash, getblockheader
        {"blockchain", &getchaintips},
        {"blockchain", &getdifficulty},
        // getdeploymentinfo, gettxout, gettxoutsetinfo
        {"blockchain", &listprunelocks},
        // setprunelock, pruneblockchain, verifychain
        {"blockchain", &scriptthreadsinfo},
        // setscriptthreadsenabled, preciousblock, scantxoutset, scanblocks, getdescriptoractivity, getblockfilter,
        // dumptxoutset, loadtxoutset
        {"blockchain", &getchainstates},
        // getblockfileinfo, invalidateblock, reconsiderblock (hidden); waitfornewblock, waitforblock,
        // waitforblockheight
        {"hidden", &syncwithvalidationinterfacequeue},
        // getblocklocations (hidden), sweepprivkeys (wallet)
    };
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}

// ---- Block header JSON, difficulty ---------------------------------------------------------------------------------

double DifficultyFromBits(const CBlockIndex& entry)
{
    const uint32_t mantissa{entry.nBits & 0x00ffffff};
    if (mantissa == 0) return 0.0;
    double difficulty{65535.0 / double(mantissa)};
    int exponent{int(entry.nBits >> 24)};
    for (; exponent < 29; ++exponent) difficulty *= 256.0;
    for (; exponent > 29; --exponent) difficulty /= 256.0;
    return difficulty;
}

std::string Uint32WireHex(uint32_t value)
{
    const std::array<uint8_t, 4> bytes{uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                                       uint8_t(value >> 24)};
    return EncodeHex(bytes);
}

namespace {

/** The "%08x" text of a 32-bit field (versions are shown by their bit pattern); by hand, as every header object
 *  needs two. */
std::string BlockchainHex8(uint32_t value)
{
    static constexpr char digits[]{"0123456789abcdef"};
    std::string text(8, '0');
    for (size_t i = 8; i-- > 0; value >>= 4) text[i] = digits[value & 0xf];
    return text;
}

/** The most members a header object has. */
constexpr size_t HEADER_JSON_MEMBERS{26};

/** The members of a chain position that the tip commands share: hash, bits, target and difficulty of the tip. */
void AppendTipWorkMembers(JsonValue& object, const CBlockIndex& tip, const uint256& pow_limit)
{
    object.AppendMember("bestblockhash", tip.GetBlockHash().GetHex());
    object.AppendMember("bits", BlockchainHex8(tip.nBits));
    object.AppendMember("target", GetTarget(tip, pow_limit).GetHex());
    object.AppendMember("difficulty", DifficultyFromBits(tip));
}

} // namespace

JsonValue BlockHeaderInfoToJSON(const CBlockIndex& tip, const CBlockIndex& entry, const uint256& pow_limit)
{
    // The entry is on the tip's chain exactly when the tip's ancestor one above it is its child.
    const CBlockIndex* next{tip.GetAncestor(entry.nHeight + 1)};
    int64_t confirmations;
    if (next && next->pprev == &entry) {
        confirmations = int64_t{tip.nHeight} - entry.nHeight + 1;
    } else {
        next = nullptr;
        confirmations = &entry == &tip ? 1 : -1;
    }

    JsonValue result{JsonValue::Object};
    result.ReserveElements(HEADER_JSON_MEMBERS);
    result.AppendMember("hash", entry.GetBlockHash().GetHex());
    result.AppendMember("confirmations", confirmations);
    result.AppendMember("height", entry.nHeight);
    result.AppendMember("version", entry.nVersion);
    result.AppendMember("versionHex", BlockchainHex8(uint32_t(entry.nVersion)));
    result.AppendMember("merkleroot", entry.hashMerkleRoot.GetHex());
    result.AppendMember("time", entry.nTime);
    result.AppendMember("mediantime", entry.GetMedianPastTime());
    result.AppendMember("nonce", entry.nNonce);
    result.AppendMember("bits", BlockchainHex8(entry.nBits));
    result.AppendMember("target", GetTarget(entry, pow_limit).GetHex());
    result.AppendMember("difficulty", DifficultyFromBits(entry));
    result.AppendMember("chainwork", entry.nChainWork.GetHex());
    result.AppendMember("nTx", entry.nTx);
    if (entry.nTx != 0) {
        result.AppendMember("txcount", entry.nTx);
    } else if (entry.is_v2) {
        result.AppendMember("txcount", entry.txcount);
    }
    result.AppendMember("header_version", entry.is_v2 ? 2 : 0);
    if (entry.is_v2) {
        result.AppendMember("nonce2", Uint32WireHex(entry.nonce2));
        result.AppendMember("nonce3", Uint32WireHex(entry.nonce3));
        result.AppendMember("extranonce", EncodeHex(entry.extranonce));
        result.AppendMember("time_offset", entry.time_offset);
        result.AppendMember("header_flags", entry.header_flags);
        result.AppendMember("xor_key_mask_clear_bits", entry.xor_key_mask_clear_bits);
        result.AppendMember("xor_key", EncodeHex(entry.xor_key));
        result.AppendMember("mm_rhs", EncodeHex(std::span<const uint8_t>{entry.mm_rhs.data(), entry.mm_rhs.size()}));
    }
    if (entry.pprev) result.AppendMember("previousblockhash", entry.pprev->GetBlockHash().GetHex());
    if (next) result.AppendMember("nextblockhash", next->GetBlockHash().GetHex());
    return result;
}

// ---- Block data availability and prune height ------------------------------------------------------------------

void EnsureBlockDataAvailable(const node::BlockManager& blockman, const CBlockIndex& entry, bool undo)
{
    const uint32_t needed{undo ? uint32_t{BLOCK_HAVE_UNDO} : uint32_t{BLOCK_HAVE_DATA}};
    if (entry.nStatus & needed) return;
    // Whether the data was pruned is judged by the block data, also when the undo data is asked for.
    if (blockman.IsBlockDataPruned(entry)) {
        throw MakeJSONRPCError(JSONRPCErrorCode::MiscError,
                               std::string{undo ? "Undo data" : "Block"} + " not available (pruned data)");
    }
    throw MakeJSONRPCError(JSONRPCErrorCode::MiscError,
                           undo ? "Undo data not available" : "Block not available (not fully downloaded)");
}

std::optional<int> GetPruneHeight(const node::BlockManager& blockman, const CHeightChain& chain)
{
    const CBlockIndex* first_block{chain[1]};
    const CBlockIndex* chain_tip{chain.Tip()};
    if (!first_block || !chain_tip) return std::nullopt;
    // The genesis block is never looked at: a gap there alone counts as unpruned.
    if ((chain_tip->nStatus & BLOCK_HAVE_MASK) != BLOCK_HAVE_MASK) return chain_tip->nHeight;
    const CBlockIndex& first_unpruned{*CHECK_NONFATAL(blockman.GetFirstBlock(*chain_tip, BLOCK_HAVE_MASK, first_block))};
    if (&first_unpruned == first_block) return std::nullopt;
    return CHECK_NONFATAL(first_unpruned.pprev)->nHeight;
}

// ---- Deployment information -------------------------------------------------------------------------------------

void AddBuriedDeploymentEntry(const CBlockIndex& entry, JsonValue& deployments, const Consensus::Params& params,
                              Consensus::BuriedDeployment dep)
{
    const int32_t height{params.DeploymentHeight(dep)};
    if (height == std::numeric_limits<int32_t>::max()) return; // not defined on this network
    JsonValue object{JsonValue::Object};
    object.AppendMember("type", "buried");
    // The rules apply to the block after the entry.
    object.AppendMember("active", int64_t{entry.nHeight} + 1 >= height);
    object.AppendMember("height", height);
    deployments.AppendMember(BuriedDeploymentName(dep), std::move(object));
}

void AddVersionBitsDeploymentEntry(const CBlockIndex* entry, JsonValue& deployments, const Consensus::Params& params,
                                   DeploymentStateCache& cache, Consensus::DeploymentIndex dep)
{
    const Consensus::VersionBitsDeployment& deployment{params.Deployment(dep)};
    if (!entry || deployment.nStartTime == Consensus::VersionBitsDeployment::NEVER_ACTIVE) return;

    // The state of the entry itself is the one at its parent; the entry's own result applies to the next block.
    const DeploymentState current{cache.GetState(entry->pprev, params, dep)};
    const DeploymentState next{cache.GetState(entry, params, dep)};
    const bool signalling_phase{current == DeploymentState::STARTED || current == DeploymentState::LOCKED_IN};

    JsonValue bip9{JsonValue::Object};
    if (signalling_phase) bip9.AppendMember("bit", deployment.bit);
    bip9.AppendMember("start_time", deployment.nStartTime);
    bip9.AppendMember("timeout", deployment.nTimeout);
    bip9.AppendMember("min_activation_height", deployment.min_activation_height);
    if (deployment.max_activation_height != Consensus::VersionBitsDeployment::NO_HEIGHT_LIMIT) {
        bip9.AppendMember("max_activation_height", deployment.max_activation_height);
    }
    bip9.AppendMember("status", DeploymentStateName(current));
    bip9.AppendMember("since", cache.GetStateSinceHeight(entry->pprev, params, dep));
    bip9.AppendMember("status_next", DeploymentStateName(next));
    if (signalling_phase) {
        std::vector<bool> signals;
        const DeploymentSignalStats stats{DeploymentSignalStatistics(entry, params, dep, &signals)};
        JsonValue statistics{JsonValue::Object};
        statistics.AppendMember("period", stats.period);
        statistics.AppendMember("period_start", int64_t{entry->nHeight} - stats.elapsed + 1);
        statistics.AppendMember("elapsed", stats.elapsed);
        statistics.AppendMember("count", stats.count);
        if (current != DeploymentState::LOCKED_IN) {
            statistics.AppendMember("threshold", stats.threshold);
            statistics.AppendMember("possible", stats.possible);
        }
        bip9.AppendMember("statistics", std::move(statistics));
        std::string marks;
        marks.reserve(signals.size());
        for (const bool signalled : signals) marks.push_back(signalled ? '#' : '-');
        bip9.AppendMember("signalling", std::move(marks));
    }

    JsonValue object{JsonValue::Object};
    object.AppendMember("type", "bip9");
    if (next == DeploymentState::ACTIVE) {
        const int64_t height{cache.GetStateSinceHeight(entry, params, dep)};
        object.AppendMember("height", height);
        if (deployment.active_duration != Consensus::VersionBitsDeployment::NO_HEIGHT_LIMIT) {
            object.AppendMember("height_end", height + deployment.active_duration - 1);
        }
    }
    object.AppendMember("active", next == DeploymentState::ACTIVE);
    object.AppendMember("bip9", std::move(bip9));
    deployments.AppendMember(DeploymentName(dep), std::move(object));
}

JsonValue DeploymentsForBlock(const CBlockIndex& entry, const Consensus::Params& params, DeploymentStateCache& cache)
{
    JsonValue deployments{JsonValue::Object};
    for (const Consensus::BuriedDeployment dep :
         {Consensus::BuriedDeployment::Bip34, Consensus::BuriedDeployment::Bip66, Consensus::BuriedDeployment::Bip65,
          Consensus::BuriedDeployment::Csv, Consensus::BuriedDeployment::Segwit}) {
        AddBuriedDeploymentEntry(entry, deployments, params, dep);
    }
    for (const Consensus::DeploymentIndex dep : {Consensus::DeploymentIndex::TestDummy, Consensus::DeploymentIndex::Taproot}) {
        AddVersionBitsDeploymentEntry(&entry, deployments, params, cache, dep);
    }
    // The reduced-data rules hold on every network from the first block; they have no height of their own.
    JsonValue reduced_data{JsonValue::Object};
    reduced_data.AppendMember("type", "flagday");
    reduced_data.AppendMember("active", true);
    deployments.AppendMember("reduced_data", std::move(reduced_data));
    return deployments;
}

JsonValue DeploymentsForBlock(const CBlockIndex& entry, ChainstateManager& chainman)
{
    return DeploymentsForBlock(entry, chainman.GetConsensus(), chainman.m_deployment_cache);
}

const std::vector<RPCResult>& DeploymentResultDoc()
{
    using Kind = RPCResult::Kind;
    static const std::vector<RPCResult> doc{
        {Kind::String, "type", "one of \"buried\", \"bip9\", \"flagday\""},
        {Kind::Number, "height", /*optional=*/true,
         "height of the first block which enforces the rules (only for \"buried\" and \"flagday\" types, or \"bip9\" "
         "type with \"active\" status; for \"flagday\" this is the BLAKE2b hardfork height)"},
        {Kind::Number, "height_end", /*optional=*/true,
         "height of the last block which enforces the rules (only for \"bip9\" type with \"active\" status and "
         "temporary deployments)"},
        {Kind::Bool, "active",
         "true if the rules are enforced for the mempool and the next block (the mempool applies the RDTS rules "
         "regardless of this flag)"},
        {Kind::Object, "bip9", /*optional=*/true, "status of bip9 softforks (only for \"bip9\" type)",
         {
             {Kind::Number, "bit", /*optional=*/true,
              "the bit (0-28) in the block version field used to signal this softfork (only for \"started\" and "
              "\"locked_in\" status)"},
             {Kind::NumberTime, "start_time", "the minimum median time past of a block at which the bit gains its meaning"},
             {Kind::NumberTime, "timeout",
              "the median time past of a block at which the deployment is considered failed if not yet locked in"},
             {Kind::Number, "min_activation_height", "minimum height of blocks for which the rules may be enforced"},
             {Kind::Number, "max_activation_height", /*optional=*/true,
              "height at which the deployment will unconditionally activate (absent for miner-vetoable deployments)"},
             {Kind::String, "status",
              "status of deployment at specified block (one of \"defined\", \"started\", \"locked_in\", \"active\", "
              "\"failed\", \"expired\")"},
             {Kind::Number, "since", "height of the first block to which the status applies"},
             {Kind::String, "status_next", "status of deployment at the next block"},
             {Kind::Object, "statistics", /*optional=*/true,
              "numeric statistics about signalling for a softfork (only for \"started\" and \"locked_in\" status)",
              {
                  {Kind::Number, "period", "the length in blocks of the signalling period"},
                  {Kind::Number, "period_start", "height of the first block of this signalling period"},
                  {Kind::Number, "threshold", /*optional=*/true,
                   "the number of blocks with the version bit set required to activate the feature (only for "
                   "\"started\" status)"},
                  {Kind::Number, "elapsed", "the number of blocks elapsed since the beginning of the current period"},
                  {Kind::Number, "count", "the number of blocks with the version bit set in the current period"},
                  {Kind::Bool, "possible", /*optional=*/true,
                   "returns false if there are not enough blocks left in this period to pass activation threshold "
                   "(only for \"started\" status)"},
              }},
             {Kind::String, "signalling", /*optional=*/true,
              "indicates blocks that signalled with a # and blocks that did not with a -"},
         }},
    };
    return doc;
}

const std::vector<RPCResult>& ChainstateResultDoc()
{
    using Kind = RPCResult::Kind;
    static const std::vector<RPCResult> doc{
        {Kind::Number, "blocks", "number of blocks in this chainstate"},
        {Kind::StringHex, "bestblockhash", "blockhash of the tip"},
        {Kind::StringHex, "bits", "nBits: compact representation of the block difficulty target"},
        {Kind::StringHex, "target", "The difficulty target"},
        {Kind::Number, "difficulty", "difficulty of the tip"},
        {Kind::Number, "verificationprogress", "progress towards the network tip"},
        {Kind::StringHex, "snapshot_blockhash", /*optional=*/true,
         "the base block of the snapshot this chainstate is based on, if any"},
        {Kind::Number, "coins_db_cache_bytes", "size of the coinsdb cache"},
        {Kind::Number, "coins_tip_cache_bytes", "size of the coinstip cache"},
        {Kind::Bool, "validated",
         "whether the chainstate is fully validated. True if all blocks in the chainstate were validated, false if "
         "the chain is based on a snapshot and the snapshot has not yet been validated."},
    };
    return doc;
}

// ---- Shared result documents and statistics ------------------------------------------------------------------------

const RPCResult& BlockVinPrevoutResultDoc()
{
    using Kind = RPCResult::Kind;
    static const RPCResult doc{
        Kind::Array, "vin", "",
        {
            {Kind::Object, "", "",
             {
                 {Kind::Elision, "", "The same output as verbosity = 2"},
                 {Kind::Object, "prevout", "(Only if undo information is available)",
                  {
                      {Kind::Bool, "generated", "Coinbase or not"},
                      {Kind::Number, "height", "The height of the prevout"},
                      {Kind::StringAmount, "value", std::string{"The value in "} + CURRENCY_UNIT},
                      {Kind::Object, "scriptPubKey", "", ScriptPubKeyResultDoc()},
                  }},
             }},
        }};
    return doc;
}

CoinStatsHashKind ParseCoinStatsHashKind(std::string_view text)
{
    if (text == "hash_serialized_3") return CoinStatsHashKind::Serialized;
    if (text == "muhash") return CoinStatsHashKind::MuHash;
    if (text == "none") return CoinStatsHashKind::None;
    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                           textformat::format("'%s' is not a valid hash_type", std::string{text}));
}

int64_t TruncatedMedian(std::vector<int64_t>& values)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n{values.size()};
    if (n % 2 == 1) return values[n / 2];
    return (values[n / 2 - 1] + values[n / 2]) / 2;
}

void FeeratePercentilesByWeight(std::array<CAmount, FEERATE_PERCENTILE_COUNT>& results,
                                std::vector<FeeRateWeight>& scores, int64_t total_weight)
{
    if (scores.empty()) return;
    std::sort(scores.begin(), scores.end());
    const double weight{double(total_weight)};
    const std::array<double, FEERATE_PERCENTILE_COUNT> thresholds{
        weight / 10.0, weight * 0.25, weight * 0.5, (weight * 3.0) * 0.25, (weight * 9.0) / 10.0};
    int64_t running_weight{0};
    size_t next{0};
    for (const auto& [fee_rate, tx_weight] : scores) {
        running_weight += tx_weight;
        while (next < FEERATE_PERCENTILE_COUNT && double(running_weight) >= thresholds[next]) {
            results[next] = fee_rate;
            ++next;
        }
    }
    // A total above the sum of the weights leaves the upper percentiles to the highest fee rate.
    for (; next < FEERATE_PERCENTILE_COUNT; ++next) results[next] = scores.back().first;
}

// ---- Chain status commands -----------------------------------------------------------------------------------------

namespace {

/** The examples text of a command without arguments. */
std::string BlockchainNoArgExamples(const std::string& method)
{
    return RpcExampleCli(method, "") + RpcExampleCurl(method, "");
}

/** The height of the most-work header, -1 when there is none. Requires cs_main. */
int64_t BestHeaderHeight(const ChainstateManager& chainman)
{
    return chainman.m_best_header ? chainman.m_best_header->nHeight : -1;
}

} // namespace

RPCHelpMan getblockcount()
{
    return RPCHelpMan{
        "getblockcount",
        "\nReturns the height of the most-work fully-validated chain.\nThe genesis block has height 0.\n",
        {},
        RPCResult{RPCResult::Kind::Number, "", "The current block count"},
        BlockchainNoArgExamples("getblockcount"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            std::lock_guard lock{cs_main};
            return chainman.ActiveChain().Height();
        },
    };
}

RPCHelpMan getbestblockhash()
{
    return RPCHelpMan{
        "getbestblockhash",
        "\nReturns the hash of the best (tip) block in the most-work fully-validated chain.\n",
        {},
        RPCResult{RPCResult::Kind::StringHex, "", "the block hash, hex-encoded"},
        BlockchainNoArgExamples("getbestblockhash"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            std::lock_guard lock{cs_main};
            return chainman.ActiveChain().Tip()->GetBlockHash().GetHex();
        },
    };
}

RPCHelpMan getdifficulty()
{
    return RPCHelpMan{
        "getdifficulty",
        "\nReturns the proof-of-work difficulty as a multiple of the minimum difficulty.\n",
        {},
        RPCResult{RPCResult::Kind::Number, "", "the proof-of-work difficulty as a multiple of the minimum difficulty."},
        BlockchainNoArgExamples("getdifficulty"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            std::lock_guard lock{cs_main};
            return DifficultyFromBits(*CHECK_NONFATAL(chainman.ActiveChain().Tip()));
        },
    };
}

RPCHelpMan getblockchaininfo()
{
    using Kind = RPCResult::Kind;
    const RPCResult warnings_doc{
        DeprecatedRPCEnabled("warnings")
            ? RPCResult{Kind::String, "warnings", "any network and blockchain warnings (DEPRECATED)"}
            : RPCResult{Kind::Array, "warnings",
                        "any network and blockchain warnings (run with `-deprecatedrpc=warnings` to return the latest "
                        "warning as a single string)",
                        {{Kind::String, "", "warning"}}}};
    return RPCHelpMan{
        "getblockchaininfo",
        "Returns an object containing various state info regarding blockchain processing.\n",
        {},
        RPCResult{
            Kind::Object, "", "",
            {
                {Kind::String, "chain", "current network name (main, test, testnet4, signet, regtest)"},
                {Kind::Number, "blocks", "the height of the most-work fully-validated chain. The genesis block has height 0"},
                // A cap from 2^63 on is answered as a string, which a number's shape check would refuse.
                {Kind::Number, "flexcap", "current flex block-weight cap (string when larger than signed 64-bit)", {},
                 /*skip_shape_check=*/true},
                {Kind::Number, "headers", "the current number of headers we have validated"},
                {Kind::String, "bestblockhash", "the hash of the currently best block"},
                {Kind::StringHex, "bits", "nBits: compact representation of the block difficulty target"},
                {Kind::StringHex, "target", "The difficulty target"},
                {Kind::Number, "difficulty", "the current difficulty"},
                {Kind::NumberTime, "time", std::string{"The block time expressed in "} + server_options::UNIX_EPOCH_TIME},
                {Kind::NumberTime, "mediantime", std::string{"The median block time expressed in "} + server_options::UNIX_EPOCH_TIME},
                {Kind::Number, "verificationprogress", "estimate of verification progress [0..1]"},
                {Kind::Bool, "initialblockdownload",
                 "(debug information) estimate of whether this node is in Initial Block Download mode"},
                {Kind::StringHex, "chainwork", "total amount of work in active chain, in hexadecimal"},
                {Kind::Number, "size_on_disk", "the estimated size of the block and undo files on disk"},
                {Kind::Bool, "pruned", "if the blocks are subject to pruning"},
                {Kind::Number, "pruneheight", /*optional=*/true,
                 "height of the last block pruned, plus one (only present if pruning is enabled)"},
                {Kind::Bool, "automatic_pruning", /*optional=*/true,
                 "whether automatic pruning is enabled (only present if pruning is enabled)"},
                {Kind::Number, "prune_target_size", /*optional=*/true,
                 "the target size used by pruning (only present if automatic pruning is enabled)"},
                {Kind::StringHex, "signet_challenge", /*optional=*/true,
                 "the block challenge (aka. block script), in hexadecimal (only present if the current network is a "
                 "signet)"},
                warnings_doc,
            }},
        BlockchainNoArgExamples("getblockchaininfo"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            // Held until the whole object is built, so that every member describes the same tip.
            std::lock_guard lock{cs_main};
            Chainstate& active_chainstate{chainman.CurrentChainstate()};
            const CBlockIndex& tip{*CHECK_NONFATAL(active_chainstate.m_chain.Tip())};
            const CChainParams& chainparams{chainman.GetParams()};
            const node::BlockManager& blockman{active_chainstate.m_blockman};

            JsonValue result{JsonValue::Object};
            result.AppendMember("chain", ChainTypeName(chainparams.GetNetworkType()));
            result.AppendMember("blocks", tip.nHeight);
            const uint64_t flexcap{tip.m_flex_state.cap};
            if (flexcap > uint64_t(std::numeric_limits<int64_t>::max())) {
                result.AppendMember("flexcap", textformat::format("%llu", static_cast<unsigned long long>(flexcap)));
            } else {
                result.AppendMember("flexcap", flexcap);
            }
            result.AppendMember("headers", BestHeaderHeight(chainman));
            AppendTipWorkMembers(result, tip, chainparams.GetConsensus().nProofOfWorkLimit);
            result.AppendMember("time", tip.nTime);
            result.AppendMember("mediantime", tip.GetMedianPastTime());
            result.AppendMember("verificationprogress", chainman.GuessVerificationProgress(&tip));
            result.AppendMember("initialblockdownload", chainman.InInitialSync());
            result.AppendMember("chainwork", tip.nChainWork.GetHex());
            result.AppendMember("size_on_disk", blockman.TotalFileBytes());
            result.AppendMember("pruned", blockman.IsPruneMode());
            if (blockman.IsPruneMode()) {
                const std::optional<int> prune_height{GetPruneHeight(blockman, active_chainstate.m_chain)};
                result.AppendMember("pruneheight", prune_height ? int64_t{*prune_height} + 1 : int64_t{0});
                const bool automatic{blockman.GetPruneTarget() != std::numeric_limits<uint64_t>::max()};
                result.AppendMember("automatic_pruning", automatic);
                if (automatic) result.AppendMember("prune_target_size", blockman.GetPruneTarget());
            }
            if (chainparams.GetNetworkType() == NetworkType::Signet) {
                result.AppendMember("signet_challenge", EncodeHex(chainparams.GetConsensus().signetChallenge));
            }

            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            node::Warnings& warnings{*CHECK_NONFATAL(node.warnings)};
            const int64_t now{TicksSinceEpoch<std::chrono::seconds>(NodeClock::now())};
            node::UpdateStallWarning(warnings, now - tip.BlockTime());
            result.AppendMember("warnings", warnings.GetMessagesForRpc(DeprecatedRPCEnabled("warnings")));
            return result;
        },
    };
}

// ---- Chain tips and chainstates ------------------------------------------------------------------------------------

namespace {

/** Tips in answer order: higher first, equal heights by entry identity. */
struct ChainTipOrder {
    bool operator()(const CBlockIndex* a, const CBlockIndex* b) const
    {
        if (a->nHeight != b->nHeight) return a->nHeight > b->nHeight;
        return std::less<const CBlockIndex*>{}(a, b);
    }
};

/** How far a tip's branch was validated; the first rule that holds wins. */
const char* ChainTipStatus(const CHeightChain& chain, const CBlockIndex& tip)
{
    if (chain.Contains(&tip)) return "active";
    if (tip.nStatus & BLOCK_FAILED_MASK) return "invalid";
    if (!tip.HaveNumChainTxs()) return "headers-only";
    const uint32_t level{tip.nStatus & BLOCK_VALID_MASK};
    if (level >= BLOCK_VALID_SCRIPTS) return "valid-fork";
    if (level >= BLOCK_VALID_TREE) return "valid-headers";
    return "unknown";
}

} // namespace

RPCHelpMan getchaintips()
{
    using Kind = RPCResult::Kind;
    return RPCHelpMan{
        "getchaintips",
        "Return information about all known tips in the block tree, including the main chain as well as orphaned "
        "branches.\n",
        {},
        RPCResult{
            Kind::Array, "", "",
            {{Kind::Object, "", "",
              {
                  {Kind::Number, "height", "height of the chain tip"},
                  {Kind::StringHex, "hash", "block hash of the tip"},
                  {Kind::Number, "branchlen",
                   "zero for main chain, otherwise length of branch connecting the tip to the main chain"},
                  {Kind::String, "status",
                   "status of the chain, \"active\" for the main chain\n"
                   "Possible values for status:\n"
                   "1.  \"invalid\"               This branch contains at least one invalid block\n"
                   "2.  \"headers-only\"          Not all blocks for this branch are available, but the headers are valid\n"
                   "3.  \"valid-headers\"         All blocks are available for this branch, but they were never fully "
                   "validated\n"
                   "4.  \"valid-fork\"            This branch is not part of the active chain, but is fully validated\n"
                   "5.  \"active\"                This is the tip of the active main chain, which is certainly valid"},
              }}}},
        BlockchainNoArgExamples("getchaintips"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            std::lock_guard lock{cs_main};
            const CHeightChain& chain{chainman.CurrentChainstate().m_chain};

            // A tip is an entry off the active chain that no other such entry builds on, or the active tip.
            std::set<const CBlockIndex*> orphans;
            std::set<const CBlockIndex*> prevs;
            for (const auto& [hash, entry] : chainman.m_blockman.m_block_index) {
                if (chain.Contains(&entry)) continue;
                orphans.insert(&entry);
                prevs.insert(entry.pprev);
            }
            std::set<const CBlockIndex*, ChainTipOrder> tips;
            for (const CBlockIndex* orphan : orphans) {
                if (prevs.erase(orphan) == 0) tips.insert(orphan);
            }
            tips.insert(CHECK_NONFATAL(chain.Tip()));

            JsonValue result{JsonValue::Array};
            result.ReserveElements(tips.size());
            for (const CBlockIndex* tip : tips) {
                JsonValue object{JsonValue::Object};
                object.AppendMember("height", tip->nHeight);
                object.AppendMember("hash", tip->GetBlockHash().GetHex());
                const CBlockIndex& fork{*CHECK_NONFATAL(chain.FindForkWith(tip))};
                object.AppendMember("branchlen", int64_t{tip->nHeight} - fork.nHeight);
                object.AppendMember("status", ChainTipStatus(chain, *tip));
                result.AppendElement(std::move(object));
            }
            return result;
        },
    };
}

RPCHelpMan getchainstates()
{
    using Kind = RPCResult::Kind;
    return RPCHelpMan{
        "getchainstates",
        "\nReturn information about chainstates.\n",
        {},
        RPCResult{Kind::Object, "", "",
                  {
                      {Kind::Number, "headers", "the number of headers seen so far"},
                      {Kind::Array, "chainstates",
                       "list of the chainstates ordered by work, with the most-work (active) chainstate last",
                       {{Kind::Object, "", "", ChainstateResultDoc()}}},
                  }},
        BlockchainNoArgExamples("getchainstates"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            std::lock_guard lock{cs_main};
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            const uint256& pow_limit{chainman.GetConsensus().nProofOfWorkLimit};
            const std::vector<Chainstate*> chainstates{chainman.GetAll()};

            JsonValue list{JsonValue::Array};
            for (const Chainstate* chainstate : chainstates) {
                // A lone snapshot chainstate is the only chain left: its snapshot was validated.
                const bool validated{!chainstate->m_from_snapshot_blockhash || chainstates.size() == 1};
                JsonValue object{JsonValue::Object};
                if (const CBlockIndex* tip{chainstate->m_chain.Tip()}) {
                    object.AppendMember("blocks", chainstate->m_chain.Height());
                    AppendTipWorkMembers(object, *tip, pow_limit);
                    object.AppendMember("verificationprogress", chainman.GuessVerificationProgress(tip));
                    object.AppendMember("coins_db_cache_bytes", uint64_t{chainstate->m_db_cache_bytes});
                    object.AppendMember("coins_tip_cache_bytes", uint64_t{chainstate->m_tip_cache_bytes});
                    if (chainstate->m_from_snapshot_blockhash) {
                        object.AppendMember("snapshot_blockhash", chainstate->m_from_snapshot_blockhash->ToString());
                    }
                    object.AppendMember("validated", validated);
                }
                list.AppendElement(std::move(object));
            }
            JsonValue result{JsonValue::Object};
            result.AppendMember("headers", BestHeaderHeight(chainman));
            result.AppendMember("chainstates", std::move(list));
            return result;
        },
    };
}

// ---- Prune locks, script threads, validation queue ---------------------------------------------------------------

RPCHelpMan listprunelocks()
{
    using Kind = RPCResult::Kind;
    return RPCHelpMan{
        "listprunelocks",
        "\nReturns a list of pruning locks.\n",
        {},
        RPCResult{Kind::Object, "", "",
                  {
                      {Kind::Array, "prune_locks", "",
                       {{Kind::Object, "", "",
                         {
                             {Kind::String, "id", "A unique identifier for the lock"},
                             {Kind::String, "desc", "A description of the lock's purpose"},
                             {Kind::ArrayFixed, "height", "Range of blocks prevented from being pruned",
                              {
                                  {Kind::Number, "height_first", "Height of first block that may not be pruned"},
                                  {Kind::Number, "height_last",
                                   "Height of last block that may not be pruned (omitted if unbounded)"},
                              }},
                             {Kind::Bool, "temporary", "Indicates the lock will not remain after a restart of the node"},
                         }}}},
                  }},
        BlockchainNoArgExamples("listprunelocks"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            ChainstateManager& chainman{EnsureNodeChainman(node)};
            Chainstate& chainstate{chainman.CurrentChainstate()};
            std::lock_guard lock{cs_main};
            JsonValue locks{JsonValue::Array};
            for (const auto& [id, info] : chainstate.m_blockman.m_prune_locks) {
                JsonValue height{JsonValue::Array};
                height.AppendElement(info.height_first);
                if (info.height_last != std::numeric_limits<uint64_t>::max()) height.AppendElement(info.height_last);
                JsonValue object{JsonValue::Object};
                object.AppendMember("id", id);
                object.AppendMember("desc", info.desc);
                object.AppendMember("height", std::move(height));
                object.AppendMember("temporary", info.temporary);
                locks.AppendElement(std::move(object));
            }
            JsonValue result{JsonValue::Object};
            result.AppendMember("prune_locks", std::move(locks));
            return result;
        },
    };
}

RPCHelpMan scriptthreadsinfo()
{
    using Kind = RPCResult::Kind;
    return RPCHelpMan{
        "scriptthreadsinfo",
        "\nShow information about the script verification threads.\n",
        {},
        RPCResult{Kind::Object, "", "",
                  {
                      {Kind::Bool, "enabled",
                       "true if script verification threads are enabled (see setscriptthreadsenabled)."},
                      {Kind::Number, "num_script_check_threads",
                       "The total number of script verification threads, when enabled."},
                  }},
        BlockchainNoArgExamples("scriptthreadsinfo"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            // No lock: the worker list is fixed for the manager's life and the flag is atomic.
            const size_t workers{chainman.m_script_threads_enabled.load() ? chainman.m_check_queue.WorkerCount() : 0};
            JsonValue result{JsonValue::Object};
            result.AppendMember("enabled", workers > 0);
            result.AppendMember("num_script_check_threads", uint64_t{workers} + 1);
            return result;
        },
    };
}

RPCHelpMan syncwithvalidationinterfacequeue()
{
    return RPCHelpMan{
        "syncwithvalidationinterfacequeue",
        "\nWaits for the validation interface queue to catch up on everything that was there when we entered this "
        "function.\n",
        {},
        RPCResult{RPCResult::Kind::None, "", ""},
        BlockchainNoArgExamples("syncwithvalidationinterfacequeue"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            // Waits holding no lock: the callbacks it waits for may take cs_main themselves.
            CHECK_NONFATAL(node.validation_signals)->SyncWithValidationInterfaceQueue();
            return JsonValue{};
        },
    };
}
