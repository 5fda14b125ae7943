/*
 * Makes and checks proofs that transactions belong to a block. gettxoutproof settles on one block
 * (named by the caller, found through an unspent coin, or found through the transaction index),
 * reads it and serializes a FilteredBlock that marks the wanted transactions. verifytxoutproof
 * goes the other way: it rebuilds the merkle root from the proof alone and only then takes cs_main
 * to tie the header to a block of the active chain. The flag given to one command must match the
 * flag given to the other, since it selects the formatter on both sides. This code holds cs_main
 * for lookups in the block index, the chain and the coins, and not around its block read or the
 * building of a proof.
 */
#include <rpc/txoutproof.h>

#include <chain.h>
#include <coins.h>
#include <consensus/flex_weight.h>
#include <consensus/witness_commitment.h>
#include <crypto/sha256.h>
#include <index/txindex.h>
#include <kernel/chainparams.h>
#include <kernel/cs_main.h>
#include <merkleblock.h>
#include <node/blockstorage.h>
#include <node/transaction.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <rpc/blockchain.h>
#include <rpc/blockread.h>
#include <rpc/parameters.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <streams.h>
#include <txdb.h>
#include <uint256.h>
#include <util/check.h>
#include <crypto/hex_base.h>
#include <validation.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using Kind = RPCResult::Kind;

/** The boolean member key of an options argument: false when the argument or the member is missing or null. */
bool OptionFlag(const JsonValue& options, std::string_view key)
{
    // AsBool is reached only for a member that is present, so {"prove_witness": null} gives false
    // exactly like leaving the member out.
    if (options.IsNull()) return false;
    const JsonValue& value{options[key]};
    return !value.IsNull() && value.AsBool();
}

/** The cache indexes one hold of cs_main probes for a txid: about a millisecond even where the cache is large. */
constexpr uint32_t COIN_SEARCH_PROBES_PER_LOCK{4096};
/** Searches started again because the tip moved, after which a txid's search finishes in one hold. */
constexpr int COIN_SEARCH_RESTARTS{3};

/**
 * The block a proof is built from when no "blockhash" names it: the block of the first requested txid, in set
 * order, that still has an unspent output among the indexes a block could hold. Null when none has one, or when
 * that coin's height is not on the active chain. Each hold of cs_main seeks the coins database once and probes a part
 * of the coins cache, so a request of many txids the node has never seen does not keep everything else that needs
 * the lock waiting. A txid's search starts again when the tip moved between its steps: all its steps read one view.
 */
const CBlockIndex* FindBlockByUnspentCoin(ChainstateManager& chainman, const std::set<Txid>& txids)
{
    // The set hands out the txids in its sorted order, so the order in which the caller listed
    // them has no influence on which block is chosen.
    for (const Txid& txid : txids) {
        // Lives outside the loop below, so a search that has used up its probes is carried on in
        // the next hold of the lock instead of beginning again.
        std::optional<CoinByTxidSearch> search;
        // The tip and the cache that the running search was made for. They are only compared,
        // never read through, because either may have changed while the lock was free.
        const CBlockIndex* searched_tip{nullptr};
        const CCoinsViewCache* searched_cache{nullptr};
        int restarts{0};
        while (true) {
            // The guard belongs to one round of the loop, so continue and break release it too,
            // and other threads can take cs_main between two rounds.
            std::lock_guard lock{cs_main};
            Chainstate& chainstate{chainman.CurrentChainstate()};
            const CHeightChain& chain{chainstate.m_chain};
            const CCoinsViewCache& cache{chainstate.CoinsTip()};
            // The address of the cache is compared along with the tip, so a change to another
            // chainstate that happens to have the same tip also starts the search again. Otherwise
            // one search could mix answers from two caches.
            if (!search || chain.Tip() != searched_tip || &cache != searched_cache) {
                // Making the first search is not a restart; the count stays 0 until the view has
                // changed once.
                if (search) ++restarts;
                const int height{chain.Tip() ? chain.Height() : 0};
                // A transaction cannot have more outputs than its whole block may hold, so this
                // limit bounds the output indexes worth looking at. It depends on the height and
                // is therefore worked out again with each new search.
                const uint64_t outputs{
                    FlexLimits::FromCap(MaxFlexCapAfterWindows(height, chainman.GetConsensus().nHalvingInterval))
                        .max_outputs_per_block};
                // The search takes a 32-bit bound. A larger limit is clamped to 4294967295; a
                // plain cast would keep the low bits only and turn 4294967296 into 0.
                search.emplace(txid, static_cast<uint32_t>(
                                         std::min<uint64_t>(outputs, std::numeric_limits<uint32_t>::max())));
                searched_tip = chain.Tip();
                searched_cache = &cache;
            }
            // With 0, 1 or 2 restarts a step gets 4096 probes. From the third restart on it gets
            // the 32-bit maximum, which lets the search end within this hold, so a tip that keeps
            // moving cannot restart it for ever.
            const uint32_t probes{restarts < COIN_SEARCH_RESTARTS ? COIN_SEARCH_PROBES_PER_LOCK
                                                                 : std::numeric_limits<uint32_t>::max()};
            // False means that the probes ran out before there was an answer. The lock is let go
            // and the same search goes on in the next round.
            if (!search->Step(cache, chainstate.CoinsDB(), probes)) continue;
            // Found is read only once Step has reported the end. A spent coin here stands for "no
            // unspent output", and the break moves on to the next txid.
            const Coin& coin{search->Found()};
            if (coin.IsSpent()) break;
            // The first coin found decides: the height is looked up in the chain of the same hold,
            // and later txids are not tried even when the result is null.
            return chain.AtHeight(coin.nHeight);
        }
    }
    // Reached when no txid led to a coin, for example because all their outputs are spent. The
    // caller then turns to the transaction index.
    return nullptr;
}

/** The answer for a block whose stored copy is not the block. */
constexpr const char* READ_FAILED{"Can't read block from disk"};

/**
 * The block of a transaction the transaction index knows, on the active chain: the index keeps the records of blocks
 * that a reorganisation abandoned, and a proof of such a block would be refused by verifytxoutproof.
 */
const CBlockIndex* FindBlockByTransactionIndex(ChainstateManager& chainman, const Txid& txid)
{
    // Without an index there is nothing to ask; a running one is waited for, so a block just connected is known.
    if (!g_transaction_index) {
        throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey, "Transaction not yet in block");
    }
    // The wait and the lookup after it, which may read a block, both come before cs_main is taken
    // below, so neither is done under this function's hold of the lock.
    g_transaction_index->BlockUntilSyncedToCurrentChain();
    uint256 block_hash;
    node::ReadBackResult block_read;
    // The two null pointers leave the lookup without a known block and without the mempool.
    // block_hash and block_read are results: the block that holds the transaction, and how reading
    // it went. The read result is checked before tx, so a failed read is reported as an internal
    // error and not as a missing transaction.
    const CTransactionRef tx{node::LookUpTransaction(/*block_index=*/nullptr, /*mempool=*/nullptr, txid.ToUint256(),
                                                     block_hash, chainman.m_blockman, &block_read)};
    // The block the index names, read and not found to be the block, may hold the transaction.
    CheckBlockRead(block_read, JSONRPCErrorCode::InternalError, READ_FAILED);
    // Both are needed: a transaction that comes without a block hash gives no block to build a
    // proof from.
    if (!tx || block_hash.IsNull()) {
        throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey, "Transaction not yet in block");
    }
    std::lock_guard lock{cs_main};
    const CBlockIndex* entry{chainman.m_blockman.LookupBlockIndex(block_hash)};
    // The transaction index named a block that the block index does not have. The two stores
    // disagree, so this is an internal error and not a complaint about the caller's txid.
    if (!entry) throw MakeJSONRPCError(JSONRPCErrorCode::InternalError, "Transaction index corrupt");
    // Checked in the same hold as the lookup above, so the answer belongs to one state of the
    // chain. The lock ends with this function; the block was on the chain at this moment, and a
    // later reorganisation is not noticed.
    if (!chainman.ActiveChain().Contains(entry)) {
        throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey, "Transaction not yet in block");
    }
    return entry;
}

/** The last output of the coinbase that carries a witness commitment, or null. */
const CTxOut* WitnessCommitmentOutput(const CTransaction& coinbase)
{
    // Going from the back makes the last match win: with matching outputs 1 and 3, output 3 is
    // returned. The pointer leads into coinbase.vout and is valid only as long as the transaction
    // lives.
    for (auto it = coinbase.vout.rbegin(); it != coinbase.vout.rend(); ++it) {
        const CScript& script{it->scriptPubKey};
        // The size is tested first, so that neither the comparison here nor the later read of the
        // 32-byte hash behind the header leaves the script. Longer scripts match too; what follows
        // the hash is ignored.
        if (script.size() >= 38 &&
            std::equal(WITNESS_COMMITMENT_HEADER.begin(), WITNESS_COMMITMENT_HEADER.end(), script.begin())) {
            return &*it;
        }
    }
    return nullptr;
}

/**
 * The witness part of a proof's check, after the txid tree matched and its root agreed with the header: the matches
 * become the proven wtxids (the coinbase's position reporting its txid). False for an invalid proof.
 */
bool CheckWitnessProof(FilteredBlock& proof, std::vector<uint256>& matched, std::vector<uint32_t>& positions)
{
    // The caller has already turned away a proof without matches, so front() exists. The coinbase
    // has to be marked and carried in full, because the commitment and the reserved value are read
    // from it.
    if (positions.front() != 0 || !proof.m_gentx) return false;
    const CTransaction& coinbase{*proof.m_gentx};
    // Ties the carried transaction to the txid tree: its txid must be the leaf at position 0, and
    // it must have the single null input of a coinbase. Without this, an output of some unrelated
    // transaction could pass as the block's commitment.
    if (coinbase.GetHash().ToUint256() != matched.front() || coinbase.vin.size() != 1 ||
        !coinbase.vin[0].prevout.IsNull()) {
        return false;
    }
    const CTxOut* commitment{WitnessCommitmentOutput(coinbase)};
    if (!commitment) {
        // Without a commitment the txid tree proves the transactions; the coinbase, which it always marks, counts
        // only when it was asked for.
        if (!proof.gentx_matched) {
            // Both lists lose their first entry together, so that matched[i] and positions[i]
            // still speak of the same transaction: positions {0, 5} become {5}.
            matched.erase(matched.begin());
            positions.erase(positions.begin());
        }
        // matched still holds the leaves of the txid tree in this case, and the caller shows them
        // in its "wtxid" fields.
        return true;
    }
    positions.clear(); // the extraction appends to the positions of the txid tree's matches
    // From here on both lists describe the witness tree. The txid matches are no longer needed,
    // since the coinbase was tied to leaf 0 above.
    const uint256 witness_root{proof.witness_txn.ExtractMatchedTxids(matched, positions)};
    // Without a match there is nothing to prove, and the front() calls further down need at least
    // one entry.
    if (matched.empty()) return false;
    // The coinbase's witness must be exactly one element of 32 bytes. It is the second half of the
    // hashed data, and the Write below takes 32 bytes from it without a further test.
    const std::vector<std::vector<unsigned char>>& reserved{coinbase.vin[0].scriptWitness.stack};
    if (reserved.size() != 1 || reserved[0].size() != 32) return false;
    unsigned char committed[CSHA256::OUTPUT_SIZE];
    // The commitment is a double SHA-256 of the witness root followed by the reserved value: the
    // first pass takes 32 + 32 = 64 bytes, the second takes the 32-byte result. The second pass
    // may write into the buffer it read from, because Write has consumed the bytes before Finalize
    // stores the new hash.
    CSHA256{}.Write(witness_root.begin(), witness_root.size()).Write(reserved[0].data(), 32).Finalize(committed);
    CSHA256{}.Write(committed, sizeof(committed)).Finalize(committed);
    if (std::memcmp(committed, commitment->scriptPubKey.data() + WITNESS_COMMITMENT_HEADER.size(), 32) != 0) {
        return false;
    }
    // The coinbase's leaf in the witness tree is null by rule, as its own hash cannot be part of
    // what it commits to. A marked position 0 must therefore show null, and the txid is put in its
    // place for the answer.
    if (positions.front() == 0) {
        if (!matched.front().IsNull()) return false;
        matched.front() = coinbase.GetHash().ToUint256();
    }
    return true;
}

} // namespace

// The two result entries stand for the two shapes the handler returns: a bare hex string, or an
// object with the proof and a list of what it proves.
RPCHelpMan gettxoutproof()
{
    return RPCHelpMan{
        "gettxoutproof",
        "Returns a hex-encoded proof that \"txid\" was included in a block.\n"
        "\nNOTE: By default this function only works sometimes. This is when there is an\n"
        "unspent output in the utxo for this transaction. To make it always work,\n"
        "you need to maintain a transaction index, using the -txindex command line option or\n"
        "specify the block in which the transaction is included manually (by blockhash).\n",
        {
            {"txids", RPCArg::Type::ARR, RPCArg::Optional::NO, "The txids to filter",
             {
                 {"txid", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTED, "A transaction id"},
             }},
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTED,
             "If specified, looks for txid in the block with this hash"},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTED, "",
             {
                 {"prove_witness", RPCArg::Type::BOOL, RPCArg::Default{false},
                  "If true, proves the associated wtxid/hash of the specified transactions instead of txid"},
             },
             [] {
                 // The one-line text takes the place of the generated one in the usage line, which
                 // then reads options and not a rendered object with its members.
                 RPCArgOptions opts;
                 opts.oneline_description = "options";
                 return opts;
             }()},
        },
        {
            RPCResult{"If prove_witness is false or unspecified", Kind::StringHex, "data",
                      "A string that is a serialized, hex-encoded data for the proof."},
            RPCResult{"If prove_witness is true", Kind::Object, "", "",
                      {
                          {Kind::StringHex, "proof", "The produced txout proof, hex-encoded."},
                          {Kind::Object, "proven", "Information about the proof.",
                           {
                               {Kind::StringHex, "blockhash", "The block hash the proof links to"},
                               {Kind::Number, "blockheight", "The height of the block the proof links to"},
                               {Kind::Array, "tx", "Information about transactions",
                                {
                                    {Kind::Object, "", "Information about a transaction",
                                     {
                                         {Kind::StringHex, "txid",
                                          "Transaction id this is for (parameter; NOT proven by proof)"},
                                         {Kind::StringHex, "wtxid", "Wtxid/hash of a transaction"},
                                         {Kind::Number, "blockindex", "Index of transaction in block"},
                                     }},
                                }},
                           }},
                      }},
        },
        "",
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const JsonValue& txid_list{request.params[0].AsArray()};
            // An empty list has to be refused here, since the first element of the set is read
            // further down when no coin leads to a block.
            if (txid_list.Size() == 0) {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "Parameter 'txids' cannot be empty");
            }
            std::set<Txid> txids;
            for (size_t i = 0; i < txid_list.Size(); ++i) {
                const JsonValue& element{txid_list[i]};
                const Txid txid{Txid::FromUint256(ParseHash256Param(element, "txid"))};
                // insert tells whether the txid was new. A repeated one is an error and is not
                // silently merged into the set.
                if (!txids.insert(txid).second) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                           "Invalid parameter, duplicated txid: " + element.get_str());
                }
            }
            const bool prove_witness{OptionFlag(request.params[2], "prove_witness")};
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};

            const CBlockIndex* entry{nullptr};
            // A block named by the caller skips the coin search, and an unknown hash is an error
            // that does not fall back to the index. Whether the block is on the active chain is
            // not asked here; verifytxoutproof asks it.
            if (!request.params[1].IsNull()) {
                std::lock_guard lock{cs_main};
                entry = chainman.m_blockman.LookupBlockIndex(ParseHash256Param(request.params[1], "blockhash"));
                if (!entry) throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey, "Block not found");
            } else {
                entry = FindBlockByUnspentCoin(chainman, txids);
            }
            // Only the first txid of the set is looked up; the count after the read shows whether
            // the others are in the same block. The function throws when it has no block, so entry
            // is not null from here on.
            if (!entry) entry = FindBlockByTransactionIndex(chainman, *txids.begin());

            {
                std::lock_guard lock{cs_main};
                EnsureBlockDataAvailable(chainman.m_blockman, *entry, /*undo=*/false);
            }
            CBlock block;
            // Runs without the lock taken above. Should the data have gone since the check, the
            // result of the read tells, and CheckBlockRead turns it into an error.
            CheckBlockRead(chainman.m_blockman.ReadBlockAtIndex(block, *entry), JSONRPCErrorCode::InternalError,
                           READ_FAILED);

            size_t found{0};
            JsonValue proven_txs{JsonValue::Array};
            for (size_t position = 0; position < block.vtx.size(); ++position) {
                const CTransaction& tx{*block.vtx[position]};
                if (!txids.contains(tx.GetHash())) continue;
                ++found;
                // The rows are made in block order, not in the order of the request, and position
                // is the transaction's index in the block.
                if (prove_witness) {
                    JsonValue item{JsonValue::Object};
                    item.AppendMember("txid", tx.GetHash().GetHex());
                    item.AppendMember("wtxid", tx.GetWtxid().GetHex());
                    item.AppendMember("blockindex", static_cast<uint64_t>(position));
                    proven_txs.AppendElement(std::move(item));
                }
            }
            // The set has no duplicates, so equal counts mean that each requested txid was met.
            // With three txids of which two are in the block, found is 2 and the request fails; no
            // partial proof is handed out.
            if (found != txids.size()) {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey,
                                       "Not all transactions found in specified or retrieved block");
            }

            const FilteredBlock proof{block, nullptr, &txids, prove_witness};
            DataStream stream;
            if (prove_witness) {
                // verify_witness makes verifytxoutproof read with this same formatter, while the
                // plain form below uses the type's own serialization.
                stream << Using<WitnessProofFormatter>(proof);
            } else {
                stream << proof;
            }
            const std::string hex{EncodeHex(stream)};
            if (!prove_witness) return hex;

            JsonValue proven{JsonValue::Object};
            // verifytxoutproof looks the block up by this same identity hash and reports it, so
            // both commands name the block alike.
            proven.AppendMember("blockhash", GetBlockIdentity(block).GetHex());
            proven.AppendMember("blockheight", entry->nHeight);
            proven.AppendMember("tx", std::move(proven_txs));
            JsonValue result{JsonValue::Object};
            result.AppendMember("proof", hex);
            result.AppendMember("proven", std::move(proven));
            return result;
        },
    };
}

// A proof that does not hold gives an empty result, while a consistent proof for a block that is
// not on the active chain throws. Callers can tell the two cases apart.
RPCHelpMan verifytxoutproof()
{
    return RPCHelpMan{
        "verifytxoutproof",
        "Verifies that a proof points to a transaction in a block, returning the transaction it commits to\n"
        "and throwing an RPC error if the block is not in our best chain\n",
        {
            {"proof", RPCArg::Type::STR_HEX, RPCArg::Optional::NO, "The hex-encoded proof generated by gettxoutproof"},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTED, "",
             {
                 {"verify_witness", RPCArg::Type::BOOL, RPCArg::Default{false},
                  "If true, also verifies the associated wtxid/hash of the specified transactions (if included in "
                  "proof)"},
             },
             [] {
                 RPCArgOptions opts;
                 opts.oneline_description = "options";
                 return opts;
             }()},
        },
        {
            RPCResult{"If verify_witness is false or unspecified", Kind::Array, "", "",
                      {
                          {Kind::StringHex, "txid",
                           "The txid(s) which the proof commits to, or empty array if the proof cannot be validated."},
                      }},
            RPCResult{"If verify_witness is true and the proof valid", Kind::Object, "", "",
                      {
                          {Kind::StringHex, "blockhash", "The block hash this proof links to"},
                          {Kind::Number, "blockheight", "The height of the block this proof links to"},
                          {Kind::Number, "confirmations", /*optional=*/true,
                           "Number of blocks (including the one with the transactions) confirming these "
                           "transactions"},
                          {Kind::Number, "confirmations_assumed", /*optional=*/true,
                           "The number of unverified blocks confirming these transactions (eg, in an assumed-valid "
                           "UTXO set)"},
                          {Kind::Array, "tx", "Information about transactions",
                           {
                               {Kind::Object, "", "Information about a transaction",
                                {
                                    {Kind::StringHex, "wtxid", "Wtxid/hash of a transaction"},
                                    {Kind::Number, "blockindex", "Index of transaction in block"},
                                }},
                           }},
                      }},
            RPCResult{"If verify_witness is true and the proof invalid", Kind::Object, "", "",
                      std::vector<RPCResult>{}},
        },
        "",
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const JsonValue& options{request.params[1]};
            // Called for its check of the type alone; the returned object is not used.
            if (!options.IsNull()) options.AsObject();
            const bool verify_witness{OptionFlag(options, "verify_witness")};
            DataStream reader{ParseHexParam(request.params[0], "proof")};
            FilteredBlock proof;
            if (verify_witness) {
                reader >> Using<WitnessProofFormatter>(proof);
            } else {
                reader >> proof;
            }

            // The answer for a proof that fails a check: {} with verify_witness, otherwise [].
            JsonValue invalid{verify_witness ? JsonValue::Object : JsonValue::Array};
            std::vector<uint256> matched;
            std::vector<uint32_t> positions;
            // The extraction fills both lists while it rebuilds the root, so it has to stand to
            // the left of matched.empty(). This shows only that the proof agrees with the header
            // it brought along; the lookup below ties that header to the chain.
            if (proof.txn.ExtractMatchedTxids(matched, positions) != proof.header.hashMerkleRoot || matched.empty()) {
                return invalid;
            }
            if (verify_witness && !CheckWitnessProof(proof, matched, positions)) return invalid;

            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            // A unique_lock, because both branches below give the lock back by hand before they
            // build the list of matches.
            std::unique_lock lock{cs_main};
            const uint256 identity{GetBlockIdentity(proof.header)};
            const CBlockIndex* entry{chainman.m_blockman.LookupBlockIndex(identity)};
            const CHeightChain& chain{chainman.ActiveChain()};
            // A count of 0 would leave nothing to compare the trees with, so such an entry is
            // treated as not found.
            if (!entry || !chain.Contains(entry) || entry->nTx == 0) {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey, "Block not found in chain");
            }
            // Both trees must span the block's transactions: a shorter tree's root is an inner node's hash, and its
            // "leaves" would be inner hashes shown as transactions.
            if (entry->nTx != proof.txn.tx_count) return invalid;
            // A witness tree with a count of 0 is let through for blocks without a commitment,
            // where CheckWitnessProof never uses that tree.
            if (verify_witness && proof.witness_txn.tx_count != 0 && entry->nTx != proof.witness_txn.tx_count) {
                return invalid;
            }

            if (!verify_witness) {
                lock.unlock();
                JsonValue result{JsonValue::Array};
                for (const uint256& hash : matched) result.AppendElement(hash.GetHex());
                return result;
            }
            JsonValue result{JsonValue::Object};
            result.AppendMember("blockheight", entry->nHeight);
            // The chain contains entry, so it has a tip; a null here would be a broken internal
            // rule.
            const CBlockIndex* tip{CHECK_NONFATAL(chain.Tip())};
            // Counts the block itself: tip 120 and block 118 give 3. The first operand is widened,
            // so the arithmetic is done in 64 bits.
            const int64_t depth{int64_t{tip->nHeight} - entry->nHeight + 1};
            const std::optional<int> snapshot_base{chainman.GetSnapshotBaseHeight()};
            // Blocks below the base of a snapshot count as assumed. With base 100 and tip 110, a
            // block at height 90 gets confirmations 0 and confirmations_assumed 21; the block at
            // height 100 itself gets confirmations 11.
            if (snapshot_base && *snapshot_base > entry->nHeight) {
                result.AppendMember("confirmations", 0);
                result.AppendMember("confirmations_assumed", depth);
            } else {
                result.AppendMember("confirmations", depth);
            }
            // What follows uses local copies only, so the lock is not needed any more.
            lock.unlock();
            result.AppendMember("blockhash", identity.GetHex());
            JsonValue txs{JsonValue::Array};
            // matched and positions run in parallel, which CheckWitnessProof preserves. For a
            // coinbase proven through the witness tree, the value shown is its txid.
            for (size_t i = 0; i < matched.size(); ++i) {
                JsonValue item{JsonValue::Object};
                item.AppendMember("wtxid", matched[i].GetHex());
                item.AppendMember("blockindex", uint64_t{positions[i]});
                txs.AppendElement(std::move(item));
            }
            result.AppendMember("tx", std::move(txs));
            return result;
        },
    };
}

void AddTxOutProofRPCCommands(RPCCommandTable& table)
{
    // Static, because the table is given pointers to these entries and they must outlive this
    // function.
    static const CRPCCommand commands[]{
        {"blockchain", &gettxoutproof},
        {"blockchain", &verifytxoutproof},
    };
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}
