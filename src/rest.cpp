#include <rest.h>

#include <blockfilter.h>
#include <chain.h>
#include <chainparams.h>
#include <clientversion.h>
#include <coins.h>
#include <common/messages.h>
#include <core_io.h>
#include <crypto/hex_base.h>
#include <httpserver.h>
#include <flatfile.h>
#include <index/blockfilterindex.h>
#include <index/txindex.h>
#include <json/json_value.h>
#include <kernel/cs_main.h>
#include <logging.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/transaction.h>
#include <policy/fees.h>
#include <primitives/block.h>
#include <rpc/blockchain.h>
#include <rpc/mempool.h>
#include <rpc/parameters.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <serialize.h>
#include <streams.h>
#include <textformat.h>
#include <txmempool.h>
#include <undo.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <validation.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <exception>
#include <ios>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace {

enum RestStatus : int {
    REST_OK = 200,
    REST_BAD_REQUEST = 400,
    REST_NOT_FOUND = 404,
    REST_INTERNAL_SERVER_ERROR = 500,
    REST_SERVICE_UNAVAILABLE = 503,
};

using RestHandler = bool (*)(const std::any& context, HTTPRequest* req, const std::string& uri_part);

struct RestFormatName {
    RestResponseFormat format;
    const char* name;
};

//! The parser and the list of available formats both walk this table in order.
constexpr std::array<RestFormatName, 4> REST_FORMAT_NAMES{{
    {RestResponseFormat::Undefined, ""},
    {RestResponseFormat::Binary, "bin"},
    {RestResponseFormat::Hex, "hex"},
    {RestResponseFormat::Json, "json"},
}};

std::string FormatNotFoundAll() { return "output format not found (available: " + AvailableRestFormatsText() + ")"; }
constexpr const char* FORMAT_NOT_FOUND_JSON{"output format not found (available: json)"};

// ---- Replies ---------------------------------------------------------------------------------------------------

bool WriteBinaryReply(HTTPRequest* req, std::span<const std::byte> bytes)
{
    req->AddReplyHeader("Content-Type", "application/octet-stream");
    req->WriteReply(REST_OK, bytes);
    return true;
}

bool WriteBinaryReply(HTTPRequest* req, HTTPReplyBytes&& bytes)
{
    req->AddReplyHeader("Content-Type", "application/octet-stream");
    req->WriteReply(REST_OK, std::move(bytes));
    return true;
}

bool WriteHexReply(HTTPRequest* req, std::span<const std::byte> bytes)
{
    std::string text{EncodeHex(std::span{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()})};
    text += "\n";
    req->AddReplyHeader("Content-Type", "text/plain");
    req->WriteOwnedReply(REST_OK, std::move(text));
    return true;
}

bool WriteJsonReply(HTTPRequest* req, const JsonValue& value)
{
    // The value is complete before the content type is set: a failure while building it is answered as plain text.
    std::string text{value.WriteJson()};
    text += "\n";
    req->AddReplyHeader("Content-Type", "application/json");
    req->WriteOwnedReply(REST_OK, std::move(text));
    return true;
}

/** What a block's JSON view depends on: the details asked for, the block, and the active chain, which its tip names. */
struct RestBlockViewKey {
    TxVerbosity verbosity;
    uint256 block;
    uint256 tip;
    bool operator==(const RestBlockViewKey&) const = default;
};

/**
 * The JSON views of blocks, which take long to build and which many may ask for at once, shared by the requests that
 * ask for the same while any reply still holds it: a flood of such requests, or a crowd reading a new block, costs
 * one build. A body goes with its last reply; only its length is kept beyond, for HEAD requests, until the tip
 * changes. All methods take m_mutex.
 */
class RestSharedReplies
{
public:
    /** The body kept under `key`, while a reply still holds it. */
    std::shared_ptr<const std::string> Find(const RestBlockViewKey& key)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ForgetOtherTips(key.tip);
        const Entry* entry{EntryOf(key)};
        return entry ? entry->body.lock() : nullptr;
    }

    /** The length of the body under `key`: while a reply holds it, or kept since at this tip. */
    std::optional<size_t> Length(const RestBlockViewKey& key)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ForgetOtherTips(key.tip);
        const Entry* entry{EntryOf(key)};
        return entry ? std::optional<size_t>{entry->length} : std::nullopt;
    }

    /** Whether a reply still holds a body of that view of `block` (at the newest tip kept): a request for it is
     *  served from that body, unless the tip moved meanwhile. */
    bool Held(TxVerbosity verbosity, const uint256& block)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::any_of(m_entries.begin(), m_entries.end(), [&](const Entry& entry) {
            return entry.key.verbosity == verbosity && entry.key.block == block && !entry.body.expired();
        });
    }

    /** Keeps `body` under `key` for as long as a reply holds it (none: only its length), and its length until the
     *  tip changes; the oldest goes when ENTRIES are kept. */
    void Keep(const RestBlockViewKey& key, const std::shared_ptr<const std::string>& body, size_t length)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ForgetOtherTips(key.tip);
        std::erase_if(m_entries, [&](const Entry& entry) { return entry.key == key; });
        if (m_entries.size() == ENTRIES) m_entries.erase(m_entries.begin());
        m_entries.push_back({key, body, length});
    }

private:
    struct Entry {
        RestBlockViewKey key;
        std::weak_ptr<const std::string> body;
        size_t length;
    };

    /** A view of another tip is not asked for again: its body goes with its last reply, its length now. */
    void ForgetOtherTips(const uint256& tip)
    {
        std::erase_if(m_entries, [&](const Entry& entry) { return entry.key.tip != tip && entry.body.expired(); });
    }

    const Entry* EntryOf(const RestBlockViewKey& key) const
    {
        for (const Entry& entry : m_entries) {
            if (entry.key == key) return &entry;
        }
        return nullptr;
    }

    static constexpr size_t ENTRIES{8};
    std::mutex m_mutex;
    std::vector<Entry> m_entries; //!< the oldest first
};

RestSharedReplies g_rest_shared_replies;

bool WriteSharedJsonReply(HTTPRequest* req, std::shared_ptr<const std::string> text)
{
    req->AddReplyHeader("Content-Type", "application/json");
    req->WriteSharedReply(REST_OK, std::move(text));
    return true;
}

/** The serialized bytes in the binary or hex form, or the 404 for any other format. */
bool WriteBytesReply(HTTPRequest* req, RestResponseFormat format, std::span<const std::byte> bytes)
{
    switch (format) {
    case RestResponseFormat::Binary: return WriteBinaryReply(req, bytes);
    case RestResponseFormat::Hex: return WriteHexReply(req, bytes);
    default: return RestError(req, REST_NOT_FOUND, FormatNotFoundAll());
    }
}

// ---- Node components -------------------------------------------------------------------------------------------

std::string InternalBugText(const char* file, int line, const char* function, const char* what)
{
    return textformat::format("%s:%d (%s)\nInternal bug detected: %s\nYou may report this issue here: %s\n", file,
                              line, function, what, PACKAGE_BUGREPORT);
}

node::NodeContext* GetNodeContext(const std::any& context, HTTPRequest* req)
{
    node::NodeContext* const* node{std::any_cast<node::NodeContext*>(&context)};
    if (!node || !*node) {
        RestError(req, REST_INTERNAL_SERVER_ERROR,
                  InternalBugText(__FILE__, __LINE__, __func__, "Node context not found!"));
        return nullptr;
    }
    return *node;
}

ChainstateManager* GetChainman(const std::any& context, HTTPRequest* req)
{
    node::NodeContext* const* node{std::any_cast<node::NodeContext*>(&context)};
    if (!node || !*node || !(*node)->chainman) {
        RestError(req, REST_INTERNAL_SERVER_ERROR,
                  InternalBugText(__FILE__, __LINE__, __func__, "Chainman disabled or instance not found!"));
        return nullptr;
    }
    return (*node)->chainman.get();
}

CTxMemPool* GetRestMempool(const std::any& context, HTTPRequest* req)
{
    node::NodeContext* const* node{std::any_cast<node::NodeContext*>(&context)};
    if (!node || !*node || !(*node)->mempool) {
        RestError(req, REST_NOT_FOUND, "Mempool disabled or instance not found");
        return nullptr;
    }
    return (*node)->mempool.get();
}

/** The query parameter, `fallback` when absent; nothing after answering 400 when the URI does not parse. */
std::optional<std::string> QueryParameterOr(HTTPRequest* req, const std::string& key, const std::string& fallback)
{
    try {
        return req->QueryParameter(key).value_or(fallback);
    } catch (const std::runtime_error& e) {
        RestError(req, REST_BAD_REQUEST, e.what());
        return std::nullopt;
    }
}

/** The hash of a path element, or nothing after answering 400 "Invalid hash: <text>". */
std::optional<uint256> ParsePathHash(HTTPRequest* req, const std::string& text)
{
    std::optional<uint256> hash{ParseHash256Text(text)};
    if (!hash) RestError(req, REST_BAD_REQUEST, "Invalid hash: " + text);
    return hash;
}

/** Digits only, fitting the type (no sign, no spaces). */
template <typename T>
std::optional<T> ParseDigits(std::string_view text)
{
    if (text.empty() || !std::all_of(text.begin(), text.end(), IsDigit)) return std::nullopt;
    return ParseDecimal<T>(text);
}

/**
 * The entries from `start` along the active chain, at most `count`: none when `start` is unknown or off the active
 * chain. Caller holds cs_main.
 */
std::vector<const CBlockIndex*> ActiveChainRun(const CHeightChain& chain, const CBlockIndex* start, uint32_t count)
{
    std::vector<const CBlockIndex*> entries;
    entries.reserve(count);
    for (const CBlockIndex* entry{start}; entry && chain.Contains(entry); entry = chain.AtHeight(entry->nHeight + 1)) {
        entries.push_back(entry);
        if (entries.size() == count) break;
    }
    return entries;
}

/** Where a run of headers starts and how long it may be. */
struct RestRunStart {
    uint32_t count{0};
    uint256 hash;
};

/**
 * The count and hash of a header run from the path elements from `first` on: "<count>/<hash>" (the older form) or
 * "<hash>" with the count from the query ("count", 5 when absent). Nothing after answering 400.
 */
std::optional<RestRunStart> ParseRunStart(HTTPRequest* req, const std::vector<std::string>& parts, size_t first)
{
    std::optional<std::string> count_text;
    if (parts.size() == first + 2) {
        count_text = parts[first];
    } else {
        count_text = QueryParameterOr(req, "count", "5");
        if (!count_text) return std::nullopt;
    }
    const std::variant<uint32_t, RestRefusal> count{ParseRestHeaderCount(*count_text)};
    if (const RestRefusal* refusal{std::get_if<RestRefusal>(&count)}) {
        RestError(req, refusal->status, refusal->message);
        return std::nullopt;
    }
    const std::optional<uint256> hash{ParsePathHash(req, parts.back())};
    if (!hash) return std::nullopt;
    return RestRunStart{std::get<uint32_t>(count), *hash};
}

// ---- Transactions, blocks, headers, heights, spent outputs ---------------------------------------------------

bool HandleRestTx(const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    if (!RestCheckWarmup(req)) return false;
    std::string param;
    const RestResponseFormat format{RestParseDataFormat(param, uri_part)};
    const std::optional<uint256> txid{ParsePathHash(req, param)};
    if (!txid) return false;
    // A transaction of a block connected just now is found once the index has caught up; no lock is held here.
    if (g_transaction_index) g_transaction_index->BlockUntilSyncedToCurrentChain();
    node::NodeContext* node{GetNodeContext(context, req)};
    if (!node) return false;
    ChainstateManager* chainman{GetChainman(context, req)};
    if (!chainman) return false;

    uint256 block_hash;
    node::ReadBackResult block_read;
    const CTransactionRef tx{node::LookUpTransaction(/*block_index=*/nullptr, node->mempool.get(), *txid, block_hash,
                                                     chainman->m_blockman, &block_read)};
    // In a block the transaction index names that was not read as the block: the transaction may be there, and is
    // not said to be unknown. The block's read is answered as getrawtransaction answers it.
    if (!tx && !block_read.IsOk()) {
        return RestError(req, REST_NOT_FOUND, block_read.FailureText(param + ": Block not found on disk"));
    }
    if (!tx) return RestError(req, REST_NOT_FOUND, param + " not found");

    if (format == RestResponseFormat::Json) {
        return WriteJsonReply(req, TxToJSONText(*tx, block_hash, /*include_hex=*/true, /*undo=*/nullptr,
                                                TxVerbosity::SHOW_DETAILS));
    }
    DataStream stream;
    stream << TX_PARAMS_WITNESS(*tx);
    return WriteBytesReply(req, format, stream);
}

bool RestBlock(const std::any& context, HTTPRequest* req, const std::string& uri_part, TxVerbosity verbosity)
{
    if (!RestCheckWarmup(req)) return false;
    std::string param;
    const RestResponseFormat format{RestParseDataFormat(param, uri_part)};
    const std::optional<uint256> hash{ParsePathHash(req, param)};
    if (!hash) return false;
    ChainstateManager* chainman{GetChainman(context, req)};
    if (!chainman) return false;
    const node::BlockManager& blockman{chainman->m_blockman};

    const CBlockIndex* entry;
    const CBlockIndex* tip;
    {
        std::lock_guard lock{cs_main};
        tip = chainman->ActiveChain().Tip();
        entry = blockman.LookupBlockIndexConst(*hash);
        if (!entry) return RestError(req, REST_NOT_FOUND, param + " not found");
        if (!(entry->nStatus & BLOCK_HAVE_DATA)) {
            return RestError(req, REST_NOT_FOUND,
                             param + (blockman.IsBlockDataPruned(*entry) ? " not available (pruned data)"
                                                                         : " not available (not fully downloaded)"));
        }
    }
    // A copy that does not read back as the block (pruned since the look, say) is not found; a damaged one is
    // named, with its way out.
    const auto read_failed{[&](const node::ReadBackResult& read) {
        return RestError(req, REST_NOT_FOUND, read.FailureText(param + " not found"));
    }};

    if (format == RestResponseFormat::Json) {
        // The tip exists whenever a block was found: the genesis block is connected before warm-up ends.
        if (!tip) throw std::runtime_error("No active chain tip");
        const RestBlockViewKey key{verbosity, *hash, tip->GetBlockHash()};
        const bool head{req->MethodOf() == HTTPMethod::HEAD};
        if (head) {
            if (const std::optional<size_t> length{g_rest_shared_replies.Length(key)}) {
                req->AddReplyHeader("Content-Type", "application/json");
                req->WriteHeadReply(REST_OK, *length);
                return true;
            }
        } else if (std::shared_ptr<const std::string> shared{g_rest_shared_replies.Find(key)}) {
            return WriteSharedJsonReply(req, std::move(shared));
        }
        CBlock block;
        const node::ReadBackResult read{blockman.ReadBlockAtIndex(block, *entry)};
        if (!read.IsOk()) return read_failed(read);
        std::string text{BlockInfoToJSON(blockman, block, *tip, *entry, verbosity,
                                         chainman->GetConsensus().nProofOfWorkLimit)
                             .WriteJson()};
        text += "\n";
        LogDebug(VNLog::HTTP, "REST built the JSON of block %s at tip %s (%u bytes)\n", hash->GetHex(),
                 key.tip.GetHex(), text.size());
        if (head) {
            // A HEAD keeps the length alone: a body no reply holds would be memory nobody reads.
            g_rest_shared_replies.Keep(key, nullptr, text.size());
            req->AddReplyHeader("Content-Type", "application/json");
            req->WriteHeadReply(REST_OK, text.size());
            return true;
        }
        auto body{std::make_shared<const std::string>(std::move(text))};
        g_rest_shared_replies.Keep(key, body, body->size());
        return WriteSharedJsonReply(req, std::move(body));
    }
    // Read into storage that is not cleared first: the read writes every byte.
    HTTPReplyBytes raw;
    const node::ReadBackResult read{blockman.ReadRawBlockAtIndex(raw, *entry)};
    if (!read.IsOk()) return read_failed(read);
    // The reply takes the block's buffer over: its megabytes go to the socket without another copy.
    if (format == RestResponseFormat::Binary) return WriteBinaryReply(req, std::move(raw));
    return WriteBytesReply(req, format, raw);
}

bool HandleRestBlock(const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    return RestBlock(context, req, uri_part, TxVerbosity::SHOW_PREVOUT_DETAILS);
}

bool HandleRestBlockNoTxDetails(const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    return RestBlock(context, req, uri_part, TxVerbosity::SHOW_ID_ONLY);
}

bool HandleRestHeaders(const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    if (!RestCheckWarmup(req)) return false;
    std::string param;
    const RestResponseFormat format{RestParseDataFormat(param, uri_part)};
    const std::vector<std::string> parts{util::SplitString(param, "/")};
    if (parts.size() != 1 && parts.size() != 2) {
        return RestError(req, REST_BAD_REQUEST, "Invalid URI format. Expected /rest/headers/<hash>.<ext>?count=<count>");
    }
    const std::optional<RestRunStart> start{ParseRunStart(req, parts, /*first=*/0)};
    if (!start) return false;
    ChainstateManager* chainman{GetChainman(context, req)};
    if (!chainman) return false;

    std::vector<const CBlockIndex*> entries;
    const CBlockIndex* tip;
    {
        std::lock_guard lock{cs_main};
        const CHeightChain& chain{chainman->ActiveChain()};
        tip = chain.Tip();
        entries = ActiveChainRun(chain, chainman->m_blockman.LookupBlockIndexConst(start->hash), start->count);
    }

    if (format == RestResponseFormat::Json) {
        JsonValue array{JsonValue::Array};
        for (const CBlockIndex* entry : entries) {
            array.AppendElement(BlockHeaderInfoToJSON(*tip, *entry, chainman->GetConsensus().nProofOfWorkLimit));
        }
        return WriteJsonReply(req, array);
    }
    DataStream stream;
    for (const CBlockIndex* entry : entries) stream << entry->RebuildHeader();
    return WriteBytesReply(req, format, stream);
}

bool HandleRestBlockHashByHeight(const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    if (!RestCheckWarmup(req)) return false;
    std::string param;
    const RestResponseFormat format{RestParseDataFormat(param, uri_part)};
    int32_t height{-1};
    if (!ParseSigned32(param, &height) || height < 0) {
        return RestError(req, REST_BAD_REQUEST, "Invalid height: " + FilterSafeChars(param));
    }
    ChainstateManager* chainman{GetChainman(context, req)};
    if (!chainman) return false;
    uint256 hash;
    {
        std::lock_guard lock{cs_main};
        const CHeightChain& chain{chainman->ActiveChain()};
        if (height > chain.Height()) return RestError(req, REST_NOT_FOUND, "Block height out of range");
        hash = chain.AtHeight(height)->GetBlockHash();
    }
    switch (format) {
    case RestResponseFormat::Binary: {
        DataStream stream;
        stream << hash;
        return WriteBinaryReply(req, stream);
    }
    case RestResponseFormat::Hex:
        req->AddReplyHeader("Content-Type", "text/plain");
        req->WriteReply(REST_OK, hash.GetHex() + "\n");
        return true;
    case RestResponseFormat::Json: {
        JsonValue object{JsonValue::Object};
        object.PutMember("blockhash", hash.GetHex());
        return WriteJsonReply(req, object);
    }
    default: return RestError(req, REST_NOT_FOUND, FormatNotFoundAll());
    }
}

bool HandleRestSpentTxOuts(const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    if (!RestCheckWarmup(req)) return false;
    std::string param;
    const RestResponseFormat format{RestParseDataFormat(param, uri_part)};
    const std::vector<std::string> parts{util::SplitString(param, "/")};
    if (parts.size() != 1) {
        return RestError(req, REST_BAD_REQUEST, "Invalid URI format. Expected /rest/spenttxouts/<hash>.<ext>");
    }
    const std::optional<uint256> hash{ParsePathHash(req, parts[0])};
    if (!hash) return false;
    ChainstateManager* chainman{GetChainman(context, req)};
    if (!chainman) return false;
    const CBlockIndex* entry;
    {
        std::lock_guard lock{cs_main};
        entry = chainman->m_blockman.LookupBlockIndexConst(*hash);
    }
    if (!entry) return RestError(req, REST_NOT_FOUND, parts[0] + " not found");
    CBlockUndo undo;
    if (node::ReadBackResult read; entry->nHeight > 0 && !chainman->m_blockman.ReadBlockUndo(undo, *entry, &read)) {
        return RestError(req, REST_NOT_FOUND, read.FailureText(parts[0] + " undo not available"));
    }

    if (format == RestResponseFormat::Json) {
        JsonValue blocks{JsonValue::Array};
        blocks.AppendElement(JsonValue{JsonValue::Array}); // the coinbase spends nothing
        for (const CTxUndo& tx_undo : undo.vtxundo) {
            JsonValue spent{JsonValue::Array};
            for (const Coin& coin : tx_undo.vprevout) {
                JsonValue output{JsonValue::Object};
                output.PutMember("value", AmountToJSON(coin.out.nValue));
                JsonValue script{JsonValue::Object};
                ScriptPubKeyToJSON(coin.out.scriptPubKey, script, /*include_hex=*/true, /*include_address=*/true);
                output.PutMember("scriptPubKey", std::move(script));
                spent.AppendElement(std::move(output));
            }
            blocks.AppendElement(std::move(spent));
        }
        return WriteJsonReply(req, blocks);
    }
    DataStream stream;
    WriteCompactSize(stream, undo.vtxundo.size() + 1);
    WriteCompactSize(stream, 0);
    for (const CTxUndo& tx_undo : undo.vtxundo) {
        WriteCompactSize(stream, tx_undo.vprevout.size());
        for (const Coin& coin : tx_undo.vprevout) stream << coin.out.nValue << coin.out.scriptPubKey;
    }
    return WriteBytesReply(req, format, stream);
}

// ---- Unspent outputs -----------------------------------------------------------------------------------------

/** One found coin of a "/rest/getutxos" reply. */
struct RestCoin {
    uint32_t height{0};
    CTxOut out;

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s << uint32_t{0} << height << out;
    }
};

/** What one state of the chain says about the outpoints. */
struct RestCoinsResult {
    std::vector<bool> hits;
    std::vector<RestCoin> coins;
    int32_t height{-1};
    uint256 tip_hash;
};

/**
 * Looks every outpoint up in `view`; with a mempool an outpoint that a mempool transaction spends is a miss. Caller
 * holds cs_main, and the mempool's lock when a mempool is given.
 */
RestCoinsResult RestCollectCoins(const std::vector<COutPoint>& outpoints, const CCoinsView& view,
                                 const CTxMemPool* mempool, const ChainstateManager& chainman)
{
    RestCoinsResult result;
    result.hits.reserve(outpoints.size());
    for (const COutPoint& outpoint : outpoints) {
        std::optional<Coin> coin;
        if (!mempool || !mempool->IsOutpointSpentInPool(outpoint)) coin = view.GetCoin(outpoint);
        result.hits.push_back(coin.has_value());
        if (coin) result.coins.push_back({coin->nHeight, std::move(coin->out)});
    }
    const CHeightChain& chain{chainman.ActiveChain()};
    result.height = chain.Height();
    if (chain.Tip()) result.tip_hash = chain.Tip()->GetBlockHash();
    return result;
}

bool HandleRestGetUtxos(const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    if (!RestCheckWarmup(req)) return false;
    std::string param;
    const RestResponseFormat format{RestParseDataFormat(param, uri_part)};
    const std::variant<RestUtxoQuery, RestRefusal> parsed{ParseRestUtxoQuery(format, param, req->TakeBody())};
    if (const RestRefusal* refusal{std::get_if<RestRefusal>(&parsed)}) {
        return RestError(req, refusal->status, refusal->message);
    }
    const RestUtxoQuery& query{std::get<RestUtxoQuery>(parsed)};
    ChainstateManager* chainman{GetChainman(context, req)};
    if (!chainman) return false;

    RestCoinsResult result;
    if (query.check_mempool) {
        CTxMemPool* mempool{GetRestMempool(context, req)};
        if (!mempool) return false;
        std::lock_guard lock{cs_main};
        std::lock_guard pool_lock{mempool->cs_mempool};
        CCoinsViewMemPool view{&chainman->CurrentChainstate().CoinsTip(), *mempool};
        result = RestCollectCoins(query.outpoints, view, mempool, *chainman);
    } else {
        std::lock_guard lock{cs_main};
        result = RestCollectCoins(query.outpoints, chainman->CurrentChainstate().CoinsTip(), nullptr, *chainman);
    }

    std::vector<uint8_t> bitmap((query.outpoints.size() + 7) / 8);
    std::string bitmap_text;
    for (size_t i = 0; i < result.hits.size(); ++i) {
        bitmap_text += result.hits[i] ? '1' : '0';
        if (result.hits[i]) bitmap[i / 8] |= uint8_t(1U << (i % 8));
    }

    if (format == RestResponseFormat::Json) {
        JsonValue object{JsonValue::Object};
        object.PutMember("chainHeight", result.height);
        object.PutMember("chaintipHash", result.tip_hash.GetHex());
        object.PutMember("bitmap", bitmap_text);
        JsonValue utxos{JsonValue::Array};
        for (const RestCoin& coin : result.coins) {
            JsonValue entry{JsonValue::Object};
            entry.PutMember("height", coin.height);
            entry.PutMember("value", AmountToJSON(coin.out.nValue));
            JsonValue script{JsonValue::Object};
            ScriptPubKeyToJSON(coin.out.scriptPubKey, script, /*include_hex=*/true, /*include_address=*/true);
            entry.PutMember("scriptPubKey", std::move(script));
            utxos.AppendElement(std::move(entry));
        }
        object.PutMember("utxos", std::move(utxos));
        return WriteJsonReply(req, object);
    }
    DataStream stream;
    stream << result.height << result.tip_hash << bitmap << result.coins;
    return WriteBytesReply(req, format, stream);
}

// ---- Block filters ---------------------------------------------------------------------------------------------

/** The filter index of the named type; nothing after answering 400 for an unknown type or one not running. */
BlockFilterIndex* RestFilterIndex(HTTPRequest* req, const std::string& name)
{
    BlockFilterType type;
    if (!BlockFilterTypeFromName(name, type)) {
        RestError(req, REST_BAD_REQUEST, "Unknown filtertype " + name);
        return nullptr;
    }
    BlockFilterIndex* index{FindBlockFilterIndex(type)};
    if (!index) RestError(req, REST_BAD_REQUEST, "Index is not enabled for filtertype " + name);
    return index;
}

std::string FilterNotFoundText(bool ready)
{
    return ready ? "Filter not found. This error is unexpected and indicates index corruption."
                 : "Filter not found. Block filters are still in the process of being indexed.";
}

bool HandleRestBlockFilter(const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    if (!RestCheckWarmup(req)) return false;
    std::string param;
    const RestResponseFormat format{RestParseDataFormat(param, uri_part)};
    const std::vector<std::string> parts{util::SplitString(param, "/")};
    if (parts.size() != 2) {
        return RestError(req, REST_BAD_REQUEST, "Invalid URI format. Expected /rest/blockfilter/<filtertype>/<blockhash>");
    }
    const std::optional<uint256> hash{ParsePathHash(req, parts[1])};
    if (!hash) return false;
    BlockFilterIndex* index{RestFilterIndex(req, parts[0])};
    if (!index) return false;
    ChainstateManager* chainman{GetChainman(context, req)};
    if (!chainman) return false;

    const CBlockIndex* entry;
    bool connected;
    {
        std::lock_guard lock{cs_main};
        entry = chainman->m_blockman.LookupBlockIndexConst(*hash);
        if (!entry) return RestError(req, REST_NOT_FOUND, parts[1] + " not found");
        connected = !(entry->nStatus & BLOCK_FAILED_MASK) && (entry->nStatus & BLOCK_VALID_MASK) >= BLOCK_VALID_SCRIPTS;
    }
    // Whether the index has caught up tells a missing filter of a connected block from one not built yet.
    const bool ready{index->BlockUntilSyncedToCurrentChain()};
    BlockFilter filter;
    FlatFileResult failure;
    if (!index->FindFilter(entry, filter, &failure)) {
        // As getblockfilter: a filter file that cannot be opened now is named with the reason, not as corruption.
        if (failure.GetKind() == FlatFileResult::Kind::CANNOT_OPEN) {
            return RestError(req, REST_NOT_FOUND, "Filter not found: " + failure.Detail());
        }
        return RestError(req, REST_NOT_FOUND,
                         connected ? FilterNotFoundText(ready) : "Filter not found. Block was not connected to active chain.");
    }
    if (format == RestResponseFormat::Json) {
        JsonValue object{JsonValue::Object};
        object.PutMember("filter", EncodeHex(filter.GetEncodedFilter()));
        return WriteJsonReply(req, object);
    }
    DataStream stream;
    stream << filter;
    return WriteBytesReply(req, format, stream);
}

bool HandleRestBlockFilterHeaders(const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    if (!RestCheckWarmup(req)) return false;
    std::string param;
    const RestResponseFormat format{RestParseDataFormat(param, uri_part)};
    const std::vector<std::string> parts{util::SplitString(param, "/")};
    if (parts.size() != 2 && parts.size() != 3) {
        return RestError(req, REST_BAD_REQUEST,
                         "Invalid URI format. Expected /rest/blockfilterheaders/<filtertype>/<blockhash>.<ext>?count=<count>");
    }
    const std::optional<RestRunStart> start{ParseRunStart(req, parts, /*first=*/1)};
    if (!start) return false;
    BlockFilterIndex* index{RestFilterIndex(req, parts[0])};
    if (!index) return false;
    ChainstateManager* chainman{GetChainman(context, req)};
    if (!chainman) return false;

    std::vector<const CBlockIndex*> entries;
    {
        std::lock_guard lock{cs_main};
        entries = ActiveChainRun(chainman->ActiveChain(), chainman->m_blockman.LookupBlockIndexConst(start->hash),
                                 start->count);
    }
    std::vector<uint256> headers;
    headers.reserve(entries.size());
    if (!entries.empty()) {
        const bool ready{index->BlockUntilSyncedToCurrentChain()};
        for (const CBlockIndex* entry : entries) {
            uint256 header;
            if (!index->FindFilterHeader(entry, header)) return RestError(req, REST_NOT_FOUND, FilterNotFoundText(ready));
            headers.push_back(header);
        }
    }
    if (format == RestResponseFormat::Json) {
        JsonValue array{JsonValue::Array};
        for (const uint256& header : headers) array.AppendElement(header.GetHex());
        return WriteJsonReply(req, array);
    }
    DataStream stream;
    for (const uint256& header : headers) stream << header;
    return WriteBytesReply(req, format, stream);
}

// ---- Chain, deployments, mempool, fees ---------------------------------------------------------------------------

/** The result of an RPC command run in-process with the REST context and `params`. */
JsonValue RunRestCommand(const std::any& context, RPCHelpMan (*factory)(), JsonValue params)
{
    JSONRPCRequest request;
    request.context = context;
    request.params = std::move(params);
    return factory().HandleRequest(request);
}

bool HandleRestChainInfo(const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    if (!RestCheckWarmup(req)) return false;
    std::string param;
    if (RestParseDataFormat(param, uri_part) != RestResponseFormat::Json) {
        return RestError(req, REST_NOT_FOUND, FORMAT_NOT_FOUND_JSON);
    }
    return WriteJsonReply(req, RunRestCommand(context, &getblockchaininfo, JsonValue{JsonValue::Array}));
}

bool HandleRestDeploymentInfo(const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    if (!RestCheckWarmup(req)) return false;
    std::string param;
    if (RestParseDataFormat(param, uri_part) != RestResponseFormat::Json) {
        return RestError(req, REST_NOT_FOUND, FORMAT_NOT_FOUND_JSON);
    }
    JsonValue params{JsonValue::Array};
    if (!param.empty()) {
        const std::optional<uint256> hash{ParsePathHash(req, param)};
        if (!hash) return false;
        ChainstateManager* chainman{GetChainman(context, req)};
        if (!chainman) return false;
        {
            std::lock_guard lock{cs_main};
            if (!chainman->m_blockman.LookupBlockIndexConst(*hash)) {
                return RestError(req, REST_BAD_REQUEST, "Block not found");
            }
        }
        params.AppendElement(param);
    }
    return WriteJsonReply(req, RunRestCommand(context, &getdeploymentinfo, std::move(params)));
}

bool HandleRestMempool(const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    if (!RestCheckWarmup(req)) return false;
    std::string param;
    const RestResponseFormat format{RestParseDataFormat(param, uri_part)};
    if (param != "contents" && param != "info" && param != "info/with_fee_histogram") {
        return RestError(req, REST_BAD_REQUEST,
                         "Invalid URI format. Expected /rest/mempool/<info|info/with_fee_histogram|contents>.json");
    }
    CTxMemPool* mempool{GetRestMempool(context, req)};
    if (!mempool) return false;
    if (format != RestResponseFormat::Json) return RestError(req, REST_NOT_FOUND, FORMAT_NOT_FOUND_JSON);

    if (param == "contents") {
        const std::optional<std::string> verbose_text{QueryParameterOr(req, "verbose", "true")};
        if (!verbose_text) return false;
        if (*verbose_text != "true" && *verbose_text != "false") {
            return RestError(req, REST_BAD_REQUEST,
                             "The \"verbose\" query parameter must be either \"true\" or \"false\".");
        }
        const bool verbose{*verbose_text == "true"};
        const std::optional<std::string> sequence_text{QueryParameterOr(req, "mempool_sequence", "false")};
        if (!sequence_text) return false;
        if (*sequence_text == "true" && verbose) {
            return RestError(req, REST_BAD_REQUEST,
                             "Verbose results cannot contain mempool sequence values. (hint: set \"verbose=false\")");
        }
        if (*sequence_text != "true" && *sequence_text != "false") {
            return RestError(req, REST_BAD_REQUEST,
                             "The \"mempool_sequence\" query parameter must be either \"true\" or \"false\".");
        }
        ChainstateManager* chainman{GetChainman(context, req)};
        if (!chainman) return false;
        return WriteJsonReply(req, MempoolEntriesToJSON(*chainman, *mempool, verbose, *sequence_text == "true"));
    }
    if (param == "info/with_fee_histogram") {
        return WriteJsonReply(req, MempoolSummaryToJSON(*mempool, DEFAULT_FEE_HISTOGRAM_BOUNDS));
    }
    return WriteJsonReply(req, MempoolSummaryToJSON(*mempool, std::nullopt));
}

bool HandleRestMempoolTransactions(const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    if (!RestCheckWarmup(req)) return false;
    std::string param;
    const RestResponseFormat format{RestParseDataFormat(param, uri_part)};
    if (param != "contents" && param != "info") {
        return RestError(req, REST_BAD_REQUEST,
                         "Invalid URI format. Expected /rest/mempool/transactions/<info|contents>.json");
    }
    CTxMemPool* mempool{GetRestMempool(context, req)};
    if (!mempool) return false;
    if (format != RestResponseFormat::Json) return RestError(req, REST_NOT_FOUND, FORMAT_NOT_FOUND_JSON);
    const std::optional<std::string> start_text{QueryParameterOr(req, "sequence_start", "0")};
    if (!start_text) return false;
    const std::optional<uint64_t> start{ParseDigits<uint64_t>(*start_text)};
    if (!start) return RestError(req, REST_BAD_REQUEST, "Parse error");
    return WriteJsonReply(req, MempoolSequenceListToJSON(*mempool, /*verbose=*/param == "contents", *start));
}

bool HandleRestFee(const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    if (!RestCheckWarmup(req)) return false;
    node::NodeContext* node{GetNodeContext(context, req)};
    if (!node) return false;
    if (!node->fee_estimator) return RestError(req, REST_NOT_FOUND, "Fee estimation disabled");
    std::string param;
    if (RestParseDataFormat(param, uri_part) != RestResponseFormat::Json) {
        return RestError(req, REST_NOT_FOUND, FORMAT_NOT_FOUND_JSON);
    }
    std::vector<std::string> parts{util::SplitString(param, "/")};
    if (!parts.empty()) parts.erase(parts.begin());
    if (parts.size() != 2) return RestError(req, REST_BAD_REQUEST, "Path must be /rest/fee/<MODE>/<TARGET>.json");
    FeeEstimateMode mode{FeeEstimateMode::Unset};
    if (!common::ParseFeeEstimateMode(parts[0], mode)) {
        return RestError(req, REST_BAD_REQUEST, parts[0] + " must be one of <unset|economical|conservative>");
    }
    const std::optional<uint32_t> target{ParseDigits<uint32_t>(parts[1])};
    if (!target) return RestError(req, REST_BAD_REQUEST, "Unable to parse confirmation target to int");
    const CBlockPolicyEstimator& estimator{*node->fee_estimator};
    const unsigned int max_target{estimator.MaxTrackedTarget(FeeHorizon::Long)};
    if (*target < 1 || *target > max_target) {
        return RestError(req, REST_BAD_REQUEST,
                         textformat::format("Invalid confirmation target, must be in between %u - %u", 1, max_target));
    }
    FeeCalculationInfo info;
    CFeeRate rate{estimator.EstimateFeeForTarget(int(*target), &info, mode == FeeEstimateMode::Conservative)};
    if (rate == CFeeRate{0}) return RestError(req, REST_SERVICE_UNAVAILABLE, "Insufficient data or no feerate found");
    if (const CTxMemPool* mempool{node->mempool.get()}) {
        rate = std::max(rate, mempool->GetRollingMinFeeRate(size_t(std::max<int64_t>(mempool->SizeLimitBytes(), 0))));
        rate = std::max(rate, mempool->GetOptions().relay_min_feerate);
    }
    JsonValue object{JsonValue::Object};
    object.PutMember("feerate", AmountToJSON(rate.GetFeePerK()));
    object.PutMember("blocks", int64_t{info.usedTarget});
    return WriteJsonReply(req, object);
}

// ---- The prefix table ------------------------------------------------------------------------------------------

/** Whether the reply to a request of a prefix, for the path after it, is small by that path alone (a few
 *  kilobytes, whatever the chain and the mempool hold). */
using RestSmallReply = bool (*)(std::string_view path);

bool AlwaysSmall(std::string_view) { return true; }

/** The mempool's summary, not its contents. */
bool MempoolInfoPath(std::string_view path)
{
    std::string param;
    RestParseDataFormat(param, std::string{path});
    return param == "info" || param == "info/with_fee_histogram";
}

/** Whether the reply to a request of a prefix, for the path after it, is to be served from a body built before that a
 *  reply still holds. */
using RestBuiltReply = bool (*)(std::string_view path);

/** The JSON view of a block in that detail, while a reply holds one already built. */
template <TxVerbosity VERBOSITY>
bool BlockViewHeld(std::string_view path)
{
    std::string param;
    if (RestParseDataFormat(param, std::string{path}) != RestResponseFormat::Json) return false;
    const std::optional<uint256> hash{ParseHash256Text(param)};
    return hash && g_rest_shared_replies.Held(VERBOSITY, *hash);
}

struct RestPrefix {
    const char* prefix;
    RestHandler handler;
    uint64_t max_body{0}; //!< the most body bytes its requests can need
    RestSmallReply small_reply{nullptr}; //!< null: a reply may be large
    RestBuiltReply built_reply{nullptr}; //!< null: every reply is built for its request
};

//! The HTTP server serves a request by the first registered prefix that starts its URI: a longer prefix that starts
//! with a shorter one comes first.
constexpr std::array<RestPrefix, 15> REST_PREFIXES{{
    {"/rest/tx/", HandleRestTx},
    {"/rest/block/notxdetails/", HandleRestBlockNoTxDetails, 0, nullptr, BlockViewHeld<TxVerbosity::SHOW_ID_ONLY>},
    {"/rest/block/", HandleRestBlock, 0, nullptr, BlockViewHeld<TxVerbosity::SHOW_PREVOUT_DETAILS>},
    {"/rest/blockfilter/", HandleRestBlockFilter},
    {"/rest/blockfilterheaders/", HandleRestBlockFilterHeaders},
    {"/rest/chaininfo", HandleRestChainInfo, 0, AlwaysSmall},
    {"/rest/mempool/transactions/", HandleRestMempoolTransactions},
    {"/rest/mempool/", HandleRestMempool, 0, MempoolInfoPath},
    {"/rest/headers/", HandleRestHeaders},
    {"/rest/getutxos", HandleRestGetUtxos, REST_GETUTXOS_MAX_BODY},
    {"/rest/spenttxouts/", HandleRestSpentTxOuts},
    {"/rest/deploymentinfo/", HandleRestDeploymentInfo, 0, AlwaysSmall},
    {"/rest/deploymentinfo", HandleRestDeploymentInfo, 0, AlwaysSmall},
    {"/rest/blockhashbyheight/", HandleRestBlockHashByHeight, 0, AlwaysSmall},
    {"/rest/fee", HandleRestFee, 0, AlwaysSmall},
}};

/**
 * Runs one handler so that whatever escapes it (unreadable undo data, a stored block that does not parse, a failing
 * command, exhausted memory) still ends the request with a plain-text 500 naming the failure. Handlers write their
 * reply as their last step, so nothing escapes after a reply was written.
 */
bool RunRestHandler(RestHandler handler, const std::any& context, HTTPRequest* req, const std::string& path)
{
    std::string message;
    try {
        return handler(context, req, path);
    } catch (const JsonValue& error) {
        const JsonValue& text{error.LookupKey("message")};
        message = text.IsString() ? text.Text() : error.WriteJson();
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
        message = "Unknown exception";
    }
    LogWarning("REST request %s failed: %s", FilterSafeChars(req->RequestURI()), message);
    return RestError(req, REST_INTERNAL_SERVER_ERROR, message);
}

} // namespace

// ---- The frame ---------------------------------------------------------------------------------------------------

RestResponseFormat RestParseDataFormat(std::string& param, const std::string& uri_part)
{
    param = uri_part.substr(0, uri_part.rfind('?'));
    const size_t dot{param.rfind('.')};
    if (dot == std::string::npos) return RestResponseFormat::Undefined;
    const std::string_view suffix{std::string_view{param}.substr(dot + 1)};
    if (suffix.empty()) {
        param.erase(dot);
        return RestResponseFormat::Undefined;
    }
    for (const RestFormatName& row : REST_FORMAT_NAMES) {
        if (*row.name != '\0' && suffix == row.name) {
            param.erase(dot);
            return row.format;
        }
    }
    return RestResponseFormat::Undefined;
}

std::string AvailableRestFormatsText()
{
    std::string text;
    for (const RestFormatName& row : REST_FORMAT_NAMES) {
        if (*row.name == '\0') continue;
        text += ".";
        text += row.name;
        text += ", ";
    }
    return text.substr(0, text.size() - 2);
}

bool RestError(HTTPRequest* req, int status, const std::string& message)
{
    req->AddReplyHeader("Content-Type", "text/plain");
    req->WriteReply(status, message + "\r\n");
    return false;
}

bool RestCheckWarmup(HTTPRequest* req)
{
    std::string status;
    if (QueryRPCWarmup(&status)) return RestError(req, REST_SERVICE_UNAVAILABLE, "Service temporarily unavailable: " + status);
    return true;
}

std::variant<uint32_t, RestRefusal> ParseRestHeaderCount(const std::string& text)
{
    const std::optional<uint64_t> count{ParseDigits<uint64_t>(text)};
    if (!count || *count < 1 || *count > REST_HEADERS_LIMIT) {
        return RestRefusal{REST_BAD_REQUEST,
                           textformat::format("Header count is invalid or out of acceptable range (1-%u): %s",
                                              REST_HEADERS_LIMIT, text)};
    }
    return uint32_t(*count);
}

std::variant<RestUtxoQuery, RestRefusal> ParseRestUtxoQuery(RestResponseFormat format, const std::string& param,
                                                            const std::string& body)
{
    const RestRefusal parse_error{REST_BAD_REQUEST, "Parse error"};
    const RestRefusal empty_request{REST_BAD_REQUEST, "Error: empty request"};
    std::vector<std::string> elements;
    if (param.size() > 1) elements = util::SplitString(std::string_view{param}.substr(1), "/");
    if (body.empty() && elements.empty()) return empty_request;

    RestUtxoQuery query;
    bool from_path{false};
    if (!elements.empty()) {
        size_t first{0};
        if (elements[0] == "checkmempool") {
            query.check_mempool = true;
            first = 1;
        }
        for (size_t i = first; i < elements.size(); ++i) {
            const std::vector<std::string> halves{util::SplitString(elements[i], "-")};
            if (halves.size() != 2) return parse_error;
            const std::optional<uint256> txid{ParseHash256Text(halves[0])};
            const std::optional<uint32_t> n{ParseDigits<uint32_t>(halves[1])};
            if (!txid || !n) return parse_error;
            query.outpoints.emplace_back(Txid::FromUint256(*txid), *n);
        }
        if (query.outpoints.empty()) return empty_request;
        from_path = true;
    }

    switch (format) {
    case RestResponseFormat::Hex:
    case RestResponseFormat::Binary: {
        std::vector<uint8_t> bytes;
        if (format == RestResponseFormat::Hex) {
            // Text that holds something but is not hex is a malformed request, not an empty one.
            std::optional<std::vector<uint8_t>> decoded{TryParseHexBytes(body)};
            if (!decoded) return parse_error;
            bytes = std::move(*decoded);
        } else {
            bytes.assign(body.begin(), body.end());
        }
        if (bytes.empty()) break;
        if (from_path) return RestRefusal{REST_BAD_REQUEST, "Combination of URI scheme inputs and raw post data is not allowed"};
        try {
            DataStream stream{bytes};
            uint8_t flag;
            stream >> flag >> query.outpoints;
            query.check_mempool = flag != 0;
        } catch (const std::ios_base::failure&) {
            return parse_error;
        }
        break;
    }
    case RestResponseFormat::Json:
        if (!from_path) return empty_request;
        break;
    case RestResponseFormat::Undefined:
        return RestRefusal{REST_NOT_FOUND, FormatNotFoundAll()};
    }

    if (query.outpoints.size() > size_t(REST_OUTPOINTS_LIMIT)) {
        return RestRefusal{REST_BAD_REQUEST, textformat::format("Error: max outpoints exceeded (max: %d, tried: %d)",
                                                                REST_OUTPOINTS_LIMIT, query.outpoints.size())};
    }
    return query;
}

void StartREST(const std::any& context)
{
    for (const RestPrefix& row : REST_PREFIXES) {
        RegisterHTTPHandler(
            row.prefix, /*exact_match=*/false,
            [context, handler = row.handler](HTTPRequest* req, const std::string& path) {
                return RunRestHandler(handler, context, req, path);
            },
            [max_body = row.max_body](const HTTPRequestHead&, HTTPMethod, const CService&) {
                HTTPHeadVerdict verdict;
                verdict.max_body = max_body;
                return verdict;
            },
            // REST serves without credentials: what its unread replies hold is bounded, but for those small by
            // their path.
            /*bounded_replies=*/true, row.small_reply ? HTTPSmallReply{row.small_reply} : HTTPSmallReply{},
            row.built_reply ? HTTPBuiltReply{row.built_reply} : HTTPBuiltReply{});
    }
}

void InterruptRESTServer() {}

void StopRESTServer()
{
    for (const RestPrefix& row : REST_PREFIXES) UnregisterHTTPHandler(row.prefix, /*exact_match=*/false);
}
