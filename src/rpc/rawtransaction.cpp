/*
 * Serves the raw-transaction commands: looking transactions up, decoding transactions and scripts,
 * creating, signing with given keys, and merging partly signed copies. It also registers them
 * along with the PSBT commands. A lookup waits for the transaction index, searches, and then adds
 * block context and, if asked, undo data. Signing and combining first collect the coins being
 * spent, because scripts and amounts are needed before any signature can be made or checked. Where
 * this code takes cs_main, it does so in short scopes around block index and coin reads.
 */
#include <rpc/rawtransaction.h>

#include <addresstype.h>
#include <chain.h>
#include <coins.h>
#include <common/system.h>
#include <consensus/amount.h>
#include <consensus/mldsa44_spend.h>
#include <consensus/mldsa87_spend.h>
#include <core_io.h>
#include <index/txindex.h>
#include <hash.h>
#include <kernel/cs_main.h>
#include <key.h>
#include <key_io.h>
#include <node/blockstorage.h>
#include <node/coin.h>
#include <node/context.h>
#include <node/transaction.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <rpc/blockread.h>
#include <rpc/errors.h>
#include <rpc/parameters.h>
#include <rpc/psbt_decode.h>
#include <rpc/rawtransaction_psbt.h>
#include <rpc/rawtransaction_util.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <script/interpreter.h>
#include <script/modern_sig_script.h>
#include <script/script.h>
#include <script/sighash.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <textformat.h>
#include <txmempool.h>
#include <uint256.h>
#include <undo.h>
#include <util/check.h>
#include <validation.h>

#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

using Kind = RPCResult::Kind;

namespace {

// ---- The transaction index as the lookup sees it ------------------------------------------------------------

/** What the transaction index could tell a lookup by txid alone. */
enum class TxIndexState {
    Absent,   //!< no index runs: only the mempool is searched
    Indexing, //!< an index runs but had not caught up with the chain when asked
    Synced,   //!< an index runs and had caught up
};

/**
 * The only place where the transaction index enters "getrawtransaction": asked when no block is named, before the
 * search, and the answer picks the not-found text. A running index is waited for until it has caught up with the
 * active chain, so that a transaction of a block just connected is found.
 */
TxIndexState WaitForTransactionIndex()
{
    // The null pointer is how an index that does not run shows itself; there is nothing to wait
    // for then.
    if (!g_transaction_index) return TxIndexState::Absent;
    // This can block for as long as the index needs to catch up, so getrawtransaction calls it at
    // a point where it holds no lock. A false result is not an error: the search still goes ahead,
    // and only the text for a miss changes.
    return g_transaction_index->BlockUntilSyncedToCurrentChain() ? TxIndexState::Synced : TxIndexState::Indexing;
}

/** The -5 text for a transaction that neither the mempool nor (with an index) the chain holds. */
std::string NotFoundWithoutBlockMessage(TxIndexState index)
{
    // There is no default case, so a compiler can warn when a new state is left without a text.
    // The throw below is reached only by a value outside the enumeration.
    switch (index) {
    case TxIndexState::Absent:
        return "No such mempool transaction. Use -txindex or provide a block hash to enable blockchain transaction "
               "queries";
    case TxIndexState::Indexing:
        return "No such mempool transaction. Blockchain transactions are still in the process of being indexed";
    case TxIndexState::Synced:
        return "No such mempool or blockchain transaction";
    }
    throw NonFatalCheckError("Unreachable code reached (non-fatal)", __FILE__, __LINE__, __func__);
}

// Begins with the period that the not-found texts lack, so those texts must not end in one
// themselves.
constexpr const char* WALLET_HINT{". Use gettransaction for wallet transactions."};

// ---- Transaction lookup ---------------------------------------------------------------------------------------

/**
 * Puts the detailed form of tx into entry and, when it was found in a block, that block's context: "blockhash",
 * then (for a block the index knows) "confirmations" with "confirmations_assumed" below a snapshot's base, and
 * "time"/"blocktime" on the active chain.
 */
void TxToJSON(const CTransaction& tx, const uint256& block_hash, JsonValue& entry, Chainstate& active,
              const CTxUndo* undo, TxVerbosity verbosity)
{
    // A lower verbosity is a mistake of the calling code and not of the user, who gets plain hex
    // before this function is reached. undo may be null, in which case no spent outputs can be
    // shown.
    CHECK_NONFATAL(verbosity >= TxVerbosity::SHOW_DETAILS);
    // The block fields are this function's, in their own order after "hex": the decoder gets no block hash.
    TxToUniv(tx, uint256{}, entry, /*include_hex=*/true, undo, verbosity);
    // A null hash means the transaction was not found in a block, as for one from the mempool. It
    // then gets no block fields, and the lock is not taken.
    if (block_hash.IsNull()) return;

    // None of the block fields is in entry yet (the caller adds only "in_active_chain"): they are appended, which
    // keeps a transaction held as its text in that form.
    std::lock_guard lock{cs_main};
    // One lock covers the index lookup, the chain test and the height, so a reorganization cannot
    // slip in between and make the fields contradict each other.
    entry.AppendMember("blockhash", block_hash.GetHex());
    const CBlockIndex* index{active.m_blockman.LookupBlockIndex(block_hash)};
    // With the block unknown to the index only its hash is reported, since height, time and chain
    // membership all come from the entry.
    if (!index) return;
    // A block on a side branch has no confirmations, and its time is not reported either.
    if (!active.m_chain.Contains(index)) {
        entry.AppendMember("confirmations", 0);
        return;
    }
    // The block itself counts as one confirmation. With the tip at height 100, a block at 100 has
    // 100 + 1 - 100 = 1 and a block at 91 has 10. The operands are widened first, so the
    // arithmetic is done in 64 bits.
    const int64_t depth{int64_t{active.m_chain.Height()} + 1 - int64_t{index->nHeight}};
    const CBlockIndex* snapshot_base{active.SnapshotBase()};
    // With the snapshot's base at 800 and the tip at 900, a block at 700 gets 0 confirmations and
    // 201 assumed ones. The base block itself does not count as below: it gets 101 ordinary
    // confirmations.
    if (snapshot_base && index->nHeight < snapshot_base->nHeight) {
        // Below the snapshot's base this node has not checked the blocks yet.
        entry.AppendMember("confirmations", 0);
        entry.AppendMember("confirmations_assumed", depth);
    } else {
        entry.AppendMember("confirmations", depth);
    }
    // Both members carry the same value; readers of either name are served.
    entry.AppendMember("time", index->BlockTime());
    entry.AppendMember("blocktime", index->BlockTime());
}

/** The undo record of tx in its block, read from disk; none when the block does not hold tx. */
std::optional<CTxUndo> ReadTxUndo(const node::BlockManager& blockman, const CBlockIndex& index, const CTransaction& tx)
{
    // Undo records are stored by position and carry no transaction id. So the block is read as
    // well, just to learn where tx stands in it. Both reads go to disk.
    CBlockUndo block_undo;
    // read receives the outcome of the attempt, from which CheckBlockRead chooses the error to
    // report.
    if (node::ReadBackResult read; !blockman.ReadBlockUndo(block_undo, index, &read)) {
        CheckBlockRead(read, JSONRPCErrorCode::InternalError, UNDO_READ_FAILED);
    }
    CBlock block;
    CheckBlockRead(blockman.ReadBlockAtIndex(block, index), JSONRPCErrorCode::InternalError,
                   "Block data expected but can't be read. This could be due to disk corruption or a conflict with a "
                   "pruning event.");
    // Undo records start with the second transaction. In a block of coinbase, A and B, B is at
    // position 2 and its record is at index 1. The checked access throws if the undo data is
    // shorter than the block.
    for (size_t pos = 0; pos < block.vtx.size(); ++pos) {
        if (block.vtx[pos]->GetHash() != tx.GetHash()) continue;
        // The undo data has no record for the coinbase at position 0.
        if (pos == 0) return std::nullopt;
        return block_undo.vtxundo.at(pos - 1);
    }
    // Not an error here: the handler passes a null undo on, and the transaction is shown without
    // its spent outputs.
    return std::nullopt;
}

RPCHelpMan getrawtransaction()
{
    return RPCHelpMan{
        "getrawtransaction",
        "By default, this call only returns a transaction if it is in the mempool. If -txindex is enabled\n"
        "and no blockhash argument is passed, it will return the transaction if it is in the mempool or any block.\n"
        "If a blockhash argument is passed, it will return the transaction if\n"
        "the specified block is available and the transaction is in that block.\n\n"
        "Hint: Use gettransaction for wallet transactions.\n\n"
        "If verbosity is 0 or omitted, returns the serialized transaction as a hex-encoded string.\n"
        "If verbosity is 1, returns a JSON Object with information about the transaction.\n"
        "If verbosity is 2, returns a JSON Object with information about the transaction, including fee and prevout "
        "information.",
        {
            {"txid", RPCArg::Type::STR_HEX, RPCArg::Optional::NO, "The transaction id"},
            {"verbosity|verbose", RPCArg::Type::NUM, RPCArg::Default{0},
             "0 for hex-encoded data, 1 for a JSON object, and 2 for JSON object with fee and prevout",
             RPCArgOptions{.skip_type_check = true, .oneline_description = {}, .type_str = {}, .hidden = false,
                           .also_positional = false}},
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTED,
             "The block in which to look for the transaction"},
        },
        {
            RPCResult{"if verbosity is not set or set to 0", Kind::String, "data",
                      "The serialized transaction as a hex-encoded string for 'txid'"},
            RPCResult{"if verbosity is set to 1", Kind::Object, "", "",
                      [] {
                          // Built by a lambda that is run at once, because the shared transaction
                          // members come as a list that cannot be spliced into a braced
                          // initializer. The block fields stand first, followed by the members of
                          // TxResultDoc.
                          std::vector<RPCResult> members{
                              {Kind::Bool, "in_active_chain", /*optional=*/true,
                               "Whether specified block is in the active chain or not (only present with explicit "
                               "\"blockhash\" argument)"},
                              {Kind::StringHex, "blockhash", /*optional=*/true, "the block hash"},
                              {Kind::Number, "confirmations", /*optional=*/true, "The confirmations"},
                              {Kind::Number, "confirmations_assumed", /*optional=*/true,
                               "The number of unverified confirmations (eg, in an assumed-valid UTXO set)"},
                              {Kind::NumberTime, "blocktime", /*optional=*/true,
                               "The block time expressed in UNIX epoch time"},
                              {Kind::Number, "time", /*optional=*/true, "Same as \"blocktime\""},
                              {Kind::StringHex, "hex", "The serialized, hex-encoded data for 'txid'"},
                          };
                          for (RPCResult& doc : TxResultDoc("The transaction id (same as provided)")) {
                              members.push_back(std::move(doc));
                          }
                          return members;
                      }()},
            RPCResult{"for verbosity = 2", Kind::Object, "", "",
                      {
                          {Kind::Elision, "", "Same output as verbosity = 1"},
                          {Kind::Number, "fee", /*optional=*/true,
                           std::string{"transaction fee in "} + CURRENCY_UNIT +
                               ", omitted if block undo data is not available"},
                          {Kind::Array, "vin", "",
                           {{Kind::Object, "", "utxo being spent",
                             {
                                 {Kind::Elision, "", "Same output as verbosity = 1"},
                                 {Kind::Object, "prevout", /*optional=*/true,
                                  "The previous output, omitted if block undo data is not available",
                                  {
                                      {Kind::Bool, "generated", "Coinbase or not"},
                                      {Kind::Number, "height", "The height of the prevout"},
                                      {Kind::StringAmount, "value", std::string{"The value in "} + CURRENCY_UNIT},
                                      {Kind::Object, "scriptPubKey", "", ScriptPubKeyResultDoc()},
                                  }},
                             }}}},
                      }},
        },
        RpcExampleCli("getrawtransaction", "\"mytxid\"") + RpcExampleCli("getrawtransaction", "\"mytxid\" 1") +
            RpcExampleCurl("getrawtransaction", "\"mytxid\", 1") +
            RpcExampleCli("getrawtransaction", "\"mytxid\" 0 \"myblockhash\"") +
            RpcExampleCli("getrawtransaction", "\"mytxid\" 1 \"myblockhash\"") +
            RpcExampleCli("getrawtransaction", "\"mytxid\" 2 \"myblockhash\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            ChainstateManager& chainman{EnsureNodeChainman(node)};

            const uint256 txid{ParseHash256Param(request.params[0], "parameter 1")};
            // The genesis block holds a single transaction, and the merkle root of a single
            // transaction is that transaction's id. The comparison therefore recognizes the
            // genesis coinbase without reading the block.
            if (txid == chainman.GetParams().GenesisBlock().hashMerkleRoot) {
                // Its output was never added to the coins: it is no transaction of the chain.
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey,
                                       "The genesis block coinbase is not considered an ordinary transaction and "
                                       "cannot be retrieved");
            }
            // The older boolean form is accepted as well. There is no upper or lower limit here:
            // the tests below treat values of 0 and less as hex, 1 as plain details, and anything
            // above 1 like 2.
            const int verbosity{ParseVerbosityParam(request.params[1], /*default_verbosity=*/0, /*allow_bool=*/true)};

            const CBlockIndex* block_index{nullptr};
            // With a block named, the search is confined to that block, and an unknown hash is
            // reported here rather than as a missing transaction.
            if (!request.params[2].IsNull()) {
                std::lock_guard lock{cs_main};
                const uint256 block_hash{ParseHash256Param(request.params[2], "parameter 3")};
                block_index = chainman.m_blockman.LookupBlockIndex(block_hash);
                if (!block_index) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey, "Block hash not found");
                }
            }
            // Must come before the search; a wait afterwards would not help a lookup that had
            // already missed. A named block makes the index irrelevant, so it is not waited for.
            // Absent is then a mere filler, since the message is chosen by block_index first.
            const TxIndexState index_state{block_index ? TxIndexState::Absent : WaitForTransactionIndex()};

            // Filled by the lookup with the hash of the block that holds the transaction. Left
            // null, it tells TxToJSON below that there is no block to describe.
            uint256 found_in;
            node::ReadBackResult block_read;
            const CTransactionRef tx{node::LookUpTransaction(block_index, node.mempool.get(), txid, found_in,
                                                             chainman.m_blockman, &block_read)};
            // The order of the checks decides which error the user sees: first a named block
            // without data, then a block that could not be read, and only then the claim that the
            // transaction was not found.
            if (!tx) {
                std::string message;
                if (block_index) {
                    bool have_data;
                    {
                        std::lock_guard lock{cs_main};
                        // The status is guarded by cs_main, so the bit is copied out in a short
                        // scope and the error is thrown after the lock is released.
                        have_data = block_index->nStatus & BLOCK_HAVE_DATA;
                    }
                    if (!have_data) throw MakeJSONRPCError(JSONRPCErrorCode::MiscError, "Block not available");
                    message = "No such transaction found in the provided block";
                } else {
                    message = NotFoundWithoutBlockMessage(index_state);
                }
                // A block that was not read (the one asked for, or the one the transaction index names) may hold
                // the transaction: it is not said to lack it.
                CheckBlockRead(block_read, JSONRPCErrorCode::MiscError, "Block not found on disk");
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey, message + WALLET_HINT);
            }

            // The short form needs neither block context nor undo data, so it leaves before either
            // is gathered.
            if (verbosity <= 0) return EncodeHexTransaction(*tx);

            JsonValue result{JsonValue::Object};
            // Both branches leave block_index at the block that holds the transaction, or null for
            // one from the mempool. After this point it no longer tells whether the user named a
            // block. The "in_active_chain" member appears only if one was named, and is put in
            // first.
            if (block_index) {
                std::lock_guard lock{cs_main};
                result.PutMember("in_active_chain", chainman.ActiveChain().Contains(block_index));
            } else {
                std::lock_guard lock{cs_main};
                block_index = chainman.m_blockman.LookupBlockIndex(found_in);
            }
            Chainstate& active{chainman.CurrentChainstate()};
            if (verbosity == 1) {
                TxToJSON(*tx, found_in, result, active, /*undo=*/nullptr, TxVerbosity::SHOW_DETAILS);
                return result;
            }

            // Stays false for a transaction without a block, which then takes the same path as one
            // whose undo data is missing.
            bool have_undo{false};
            if (block_index) {
                std::lock_guard lock{cs_main};
                // A block stored on a branch that was never connected has data but no undo: its transactions
                // are shown without fee, as for a block whose undo was pruned.
                have_undo = block_index->nStatus & BLOCK_HAVE_UNDO;
            }
            // A coinbase spends no outputs, so it has no undo record to look for. In both cases
            // verbosity 2 falls back to the result of verbosity 1 instead of failing.
            if (tx->IsCoinBase() || !have_undo) {
                TxToJSON(*tx, found_in, result, active, /*undo=*/nullptr, TxVerbosity::SHOW_DETAILS);
                return result;
            }
            // Runs without cs_main held by this handler, because it reads two records from disk.
            // undo outlives the call below, so passing a pointer to its content is valid.
            const std::optional<CTxUndo> undo{ReadTxUndo(chainman.m_blockman, *block_index, *tx)};
            TxToJSON(*tx, found_in, result, active, undo ? &*undo : nullptr, TxVerbosity::SHOW_PREVOUT_DETAILS);
            return result;
        },
    };
}

// ---- Decoding -------------------------------------------------------------------------------------------------

RPCHelpMan decoderawtransaction()
{
    return RPCHelpMan{
        "decoderawtransaction",
        "Return a JSON object representing the serialized, hex-encoded transaction.",
        {
            {"hexstring", RPCArg::Type::STR_HEX, RPCArg::Optional::NO, "The transaction hex string"},
            IsWitnessArgDoc(),
        },
        RPCResult{Kind::Object, "", "", TxResultDoc("The transaction id")},
        RpcExampleCli("decoderawtransaction", "\"hexstring\"") +
            RpcExampleCurl("decoderawtransaction", "\"hexstring\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            // A conversion of the argument alone: neither chain nor mempool is asked, so the
            // values of the spent outputs are not known and no fee can be given. The raw hex is
            // left out of the result, as the caller has just supplied it.
            CMutableTransaction mtx{DecodeRawTransactionParam(request.params[0], request.params[1])};
            JsonValue result{JsonValue::Object};
            TxToUniv(CTransaction{std::move(mtx)}, uint256{}, result, /*include_hex=*/false);
            return result;
        },
    };
}

/** Whether a redeem script of this kind may be wrapped in P2SH (the script's own checks come on top). */
bool MayWrapInScriptHash(OutputScriptType type)
{
    // All types are listed by name so that a compiler can point out a new one; until it is listed,
    // the final return refuses it.
    switch (type) {
    // Nonstandard scripts are allowed because a redeem script may be an arbitrary script. Witness
    // version 0 programs are allowed since P2SH is a defined way to carry them.
    case OutputScriptType::NONSTANDARD:
    case OutputScriptType::PUBKEY:
    case OutputScriptType::PUBKEYHASH:
    case OutputScriptType::MULTISIG:
    case OutputScriptType::WITNESS_V0_SCRIPTHASH:
    case OutputScriptType::WITNESS_V0_KEYHASH:
        return true;
    // P2SH is not applied twice, so an inner script hash would be run as a plain script. Null data
    // cannot be spent, and Taproot rules hold for native outputs only, not for ones wrapped in
    // P2SH.
    case OutputScriptType::ANCHOR:
    case OutputScriptType::SCRIPTHASH:
    case OutputScriptType::NULL_DATA:
    case OutputScriptType::WITNESS_V1_TAPROOT:
    case OutputScriptType::WITNESS_UNKNOWN:
    case OutputScriptType::CHECKMODERNSIG:
    case OutputScriptType::CHECKMODERNPOLICY:
        return false;
    }
    return false;
}

/** Every operation known and readable, the script spendable, and none of the tapscript-only operations (the
 *  ML-DSA ones among them) that would make a wrapped script unspendable or mean something else. */
bool ScriptFitsScriptHash(const CScript& script)
{
    // The validity test has to come first: it is what entitles the loop below to treat a failing
    // GetOp as an internal error. An empty script has no operation to reject and passes the loop.
    if (!script.AllOpsValid() || script.IsUnspendable()) return false;
    CScript::const_iterator it{script.begin()};
    while (it != script.end()) {
        opcodetype op;
        CHECK_NONFATAL(script.GetOp(it, op));
        // OP_CHECKSIGADD is tested separately from the OP_SUCCESS codes because it has a defined
        // meaning in tapscript, yet none in the script versions a P2SH or version 0 wrapper would
        // run.
        if (op == OP_CHECKSIGADD || IsOpSuccessCode(op)) return false;
    }
    return true;
}

/** Every key among the solution pushes (those longer than one byte) is a compressed public key. */
bool AllKeysCompressed(const std::vector<std::vector<unsigned char>>& solutions)
{
    for (const std::vector<unsigned char>& push : solutions) {
        // The solution of a multisig script begins and ends with its counts, one byte each. For
        // 2-of-3 the sizes are 1, 33, 33, 33, 1, and the two counts are passed over.
        if (push.size() == 1) continue;
        // Version 0 witness spends with uncompressed keys are refused by standard relay policy, so
        // such a wrapper would be of little use. The size is compared first, which also guarantees
        // that push[0] exists; a 65-byte key fails on size alone.
        if (push.size() != CPubKey::COMPRESSED_SIZE || (push[0] != 2 && push[0] != 3)) return false;
    }
    return true;
}

/** The version-0 witness script that would wrap script, or none when it may not be wrapped. provider receives the
 *  wrapped script for a script-hash program. */
std::optional<CScript> WitnessWrapper(const CScript& script, OutputScriptType type,
                                      const std::vector<std::vector<unsigned char>>& solutions,
                                      FlatSigningProvider& provider)
{
    // Expects a type that MayWrapInScriptHash has accepted; others end in the default branch as an
    // internal error. Results differ by type: single-key scripts become a key-hash program,
    // multisig and nonstandard ones a script-hash program.
    switch (type) {
    case OutputScriptType::PUBKEY:
        // For this type solutions[0] is the public key itself, so its form can be checked and its
        // hash has to be computed.
        if (!AllKeysCompressed(solutions)) return std::nullopt;
        return ScriptForDestination(WitnessV0KeyHash{Hash160(solutions[0])});
    case OutputScriptType::PUBKEYHASH:
        // Here solutions[0] is already the key hash. The key is not visible in the script, so
        // whether it is compressed cannot be checked.
        return ScriptForDestination(WitnessV0KeyHash{uint160{solutions[0]}});
    case OutputScriptType::MULTISIG:
        if (!AllKeysCompressed(solutions)) return std::nullopt;
        [[fallthrough]];
    case OutputScriptType::NONSTANDARD:
        // A script-hash program shows only a hash. Giving the provider the script behind it lets
        // the descriptor inferred in decodescript describe the inner script.
        provider.scripts.emplace(ScriptId{script}, script);
        return ScriptForDestination(WitnessV0ScriptHashOfScript(script));
    case OutputScriptType::WITNESS_V0_SCRIPTHASH:
    case OutputScriptType::WITNESS_V0_KEYHASH:
        // Witness programs cannot be nested in another witness program.
        return std::nullopt;
    default:
        throw NonFatalCheckError("Unreachable code reached (non-fatal)", __FILE__, __LINE__, __func__);
    }
}

// Builds the result in three stages: the script's own fields, the P2SH address, and the witness
// form. A script that does not qualify for a later stage is no error; what has been gathered so
// far is returned.
RPCHelpMan decodescript()
{
    const std::string types{AllOutputScriptTypeNames()};
    return RPCHelpMan{
        "decodescript",
        "\nDecode a hex-encoded script.\n",
        {
            {"hexstring", RPCArg::Type::STR_HEX, RPCArg::Optional::NO, "the hex-encoded script"},
        },
        RPCResult{Kind::Object, "", "",
                  {
                      {Kind::String, "asm", "Disassembly of the script"},
                      {Kind::String, "desc", "Inferred descriptor for the script"},
                      {Kind::String, "type", "The output type (e.g. " + types + ")"},
                      {Kind::String, "address", /*optional=*/true,
                       "The Vellnor address (only if a well-defined address exists)"},
                      {Kind::String, "p2sh", /*optional=*/true,
                       "address of P2SH script wrapping this redeem script (not returned for types that should not "
                       "be wrapped)"},
                      {Kind::Object, "segwit", /*optional=*/true,
                       "Result of a witness output script wrapping this redeem script (not returned for types that "
                       "should not be wrapped)",
                       {
                           {Kind::String, "asm", "Disassembly of the output script"},
                           {Kind::StringHex, "hex", "The raw output script bytes, hex-encoded"},
                           {Kind::String, "address", /*optional=*/true,
                            "The Vellnor address (only if a well-defined address exists)"},
                           {Kind::String, "desc", "Inferred descriptor for the script"},
                           {Kind::String, "type", "The type of the output script (one of: " + types + ")"},
                           {Kind::String, "p2sh-segwit",
                            "address of the P2SH script wrapping this witness redeem script"},
                       }},
                  }},
        RpcExampleCli("decodescript", "\"hexstring\"") + RpcExampleCurl("decodescript", "\"hexstring\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            JsonValue result{JsonValue::Object};
            CScript script;
            // An empty argument is accepted and leaves an empty script, without going through the
            // hex parser.
            if (!request.params[0].get_str().empty()) {
                const std::vector<unsigned char> bytes{ParseHexParam(request.params[0], "argument")};
                script = CScript(std::span{bytes});
            }
            ScriptPubKeyToJSON(script, result, /*include_hex=*/false, /*include_address=*/true);

            std::vector<std::vector<unsigned char>> solutions;
            const OutputScriptType type{SolveScript(script, solutions)};
            // Two separate questions: whether the kind of script may be wrapped, and whether its
            // operations would work once wrapped. A nonstandard script passes the first test and
            // can still fail the second.
            if (!MayWrapInScriptHash(type) || !ScriptFitsScriptHash(script)) return result;
            result.PutMember("p2sh", EncodeAddress(ScriptHashOfScript(script)));

            FlatSigningProvider provider;
            const std::optional<CScript> witness_script{WitnessWrapper(script, type, solutions, provider)};
            // Reached for witness programs, and for uncompressed keys in key or multisig scripts.
            // The result then has "p2sh" but no "segwit".
            if (!witness_script) return result;
            JsonValue segwit{JsonValue::Object};
            ScriptPubKeyToJSON(*witness_script, segwit, /*include_hex=*/true, /*include_address=*/true, &provider);
            // Hashes the witness program and not the original script: in a nested spend the
            // program is the redeem script, so this address differs from the "p2sh" one above.
            segwit.PutMember("p2sh-segwit", EncodeAddress(ScriptHashOfScript(*witness_script)));
            result.PutMember("segwit", std::move(segwit));
            return result;
        },
    };
}

// ---- Creation and key signing ---------------------------------------------------------------------------------

RPCHelpMan createrawtransaction()
{
    return RPCHelpMan{
        "createrawtransaction",
        "\nCreate a transaction spending the given inputs and creating new outputs.\n"
        "Outputs can be addresses or data.\n"
        "Returns hex-encoded raw transaction.\n"
        "Note that the transaction's inputs are not signed, and\n"
        "it is not stored in the wallet or transmitted to the network.\n",
        TxCreationArgsDoc(),
        RPCResult{Kind::StringHex, "transaction", "hex string of the transaction"},
        RpcExampleCli("createrawtransaction", "\"[{\\\"txid\\\":\\\"myid\\\",\\\"vout\\\":0}]\" "
                                              "\"[{\\\"address\\\":0.01}]\"") +
            RpcExampleCli("createrawtransaction", "\"[{\\\"txid\\\":\\\"myid\\\",\\\"vout\\\":0}]\" "
                                                  "\"[{\\\"data\\\":\\\"00010203\\\"}]\"") +
            RpcExampleCurl("createrawtransaction", "[{\"txid\":\"myid\",\"vout\":0}], [{\"address\":0.01}]") +
            RpcExampleCurl("createrawtransaction", "[{\"txid\":\"myid\",\"vout\":0}], [{\"data\":\"00010203\"}]"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            // The help shows replaceable's default of true; left out, the builder signals replaceability too.
            std::optional<bool> replaceable;
            // The optional keeps "not given" apart from an explicit true. That matters because, by
            // the argument's help text, a conflict with explicit sequence numbers is an error only
            // when the flag was provided.
            if (!request.params[3].IsNull()) replaceable = request.params[3].AsBool();
            const CMutableTransaction mtx{
                BuildRawTransaction(request.params[0], request.params[1], request.params[2], replaceable)};
            return EncodeHexTransaction(CTransaction{mtx});
        },
    };
}

RPCHelpMan signrawtransactionwithkey()
{
    return RPCHelpMan{
        "signrawtransactionwithkey",
        "\nSign inputs for raw transaction (serialized, hex-encoded).\n"
        "The second argument is an array of base58-encoded private\n"
        "keys that will be the only keys used to sign the transaction.\n"
        "The third optional argument (may be null) is an array of previous transaction outputs that\n"
        "this transaction depends on but may not yet be in the block chain.\n",
        {
            {"hexstring", RPCArg::Type::STR, RPCArg::Optional::NO, "The transaction hex string"},
            {"privkeys", RPCArg::Type::ARR, RPCArg::Optional::NO, "The base58-encoded private keys for signing",
             {
                 {"privatekey", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTED, "private key in base58-encoding"},
             }},
            PrevTxsArgDoc("output script"),
            {"sighashtype", RPCArg::Type::STR, RPCArg::Default{"DEFAULT for Taproot, ALL otherwise"},
             "The signature hash type. Must be one of:\n" + SighashNamesHelp() + "\n"},
        },
        SignResultDoc(),
        RpcExampleCli("signrawtransactionwithkey", "\"myhex\" \"[\\\"key1\\\",\\\"key2\\\"]\"") +
            RpcExampleCurl("signrawtransactionwithkey", "\"myhex\", [\"key1\",\"key2\"]"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            CMutableTransaction mtx;
            // Decoding without witness is not tried. A transaction without inputs starts with a
            // zero count that reads like the segwit marker, which is why the error text mentions
            // the missing input.
            if (!DecodeHexTransaction(mtx, request.params[0].get_str(), /*try_no_witness=*/false,
                                      /*try_witness=*/true)) {
                throw MakeJSONRPCError(JSONRPCErrorCode::DeserializationError,
                                       "TX decode failed. Make sure the tx has at least one input.");
            }

            // Local to the call, so the given keys are used for this transaction and are not added
            // to any wallet.
            FlatSigningProvider keystore;
            for (const JsonValue& wif : request.params[1].AsArray().MemberValues()) {
                const CKey key{DecodeWifSecret(wif.get_str())};
                // One bad key ends the whole call, before a coin has been looked up or an input
                // signed.
                if (!key.IsValid()) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey, "Invalid private key");
                }
                const CPubKey pubkey{key.ComputePubKey()};
                const CKeyID id{pubkey.GetID()};
                // The public key is stored next to the private one because many output scripts
                // name only its hash; the signer has to find the full key by that id. A key given
                // twice is simply not inserted again.
                keystore.pubkeys.emplace(id, pubkey);
                keystore.keys.emplace(id, key);
            }

            std::map<COutPoint, Coin> coins;
            // Indexing the map creates an entry with a default coin for each outpoint. The keys of
            // this map are thus the list of coins to look up.
            for (const CTxIn& input : mtx.vin) coins[input.prevout];
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            // The lookup reads through the mempool and the chainstate, which it takes for granted.
            EnsureNodeMempool(node);
            EnsureNodeChainman(node);
            // The order matters: the node's own coins are looked up first and the caller's
            // previous outputs are applied after them. This is how an input can be signed when its
            // output is not yet in the chain. The keystore is passed along too, before signing
            // begins.
            node::LookUpCoins(node, coins);
            ParsePrevOutputs(request.params[2], &keystore, coins);

            JsonValue result{JsonValue::Object};
            SignTransactionWithKeys(mtx, keystore, coins, request.params[3], result);
            return result;
        },
    };
}

// ---- Combination ----------------------------------------------------------------------------------------------

/** Whether other spends the same outpoints with the same sequences and pays the same outputs as tx: only then do
 *  the signature digests of tx's precomputed data hold for other's signatures. */
bool SameSpendShape(const CMutableTransaction& other, const CTransaction& tx)
{
    // The counts are compared first because the loops index other with the positions of tx.
    if (other.vin.size() != tx.vin.size() || other.vout.size() != tx.vout.size()) return false;
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        // Signature scripts and witnesses are not compared, as they are just what the copies are
        // expected to differ in.
        if (other.vin[i].prevout != tx.vin[i].prevout || other.vin[i].nSequence != tx.vin[i].nSequence) return false;
    }
    for (size_t i = 0; i < tx.vout.size(); ++i) {
        if (other.vout[i].nValue != tx.vout[i].nValue || other.vout[i].scriptPubKey != tx.vout[i].scriptPubKey) {
            return false;
        }
    }
    return true;
}

// Gives all slot failures the same error. The noreturn attribute lets CombinePolicyWitness end in
// this call without a return value.
[[noreturn]] void ThrowSlotCombineFailure()
{
    throw MakeJSONRPCError(JSONRPCErrorCode::VerifyError, "Unable to combine Dilithium slot witnesses");
}

/** The slot witness of a policy input merged from every copy's witness of input n_in, each filled slot verified
 *  against the input's unified digest. Either key size may be the policy's: the kind whose combiner accepts the
 *  slots wins, and should both accept (only possible with every slot empty) they must agree. */
std::vector<std::vector<unsigned char>> CombinePolicyWitness(const std::vector<CMutableTransaction>& txs,
                                                             unsigned int n_in, const CTransaction& tx,
                                                             const PrecomputedTransactionData& txdata)
{
    std::vector<MlDsaWitnessStack> stacks;
    // A copy with fewer inputs has nothing to say about this one and is skipped. With n_in = 2,
    // for instance, a copy needs at least three inputs to count.
    for (const CMutableTransaction& copy : txs) {
        if (copy.vin.size() > n_in) stacks.push_back(copy.vin[n_in].scriptWitness.stack);
    }
    // The digest depends on the spent outputs of the whole transaction, not just of this input.
    // They are ready only if the caller found the coin of each input.
    if (!txdata.m_spent_outputs_ready) ThrowSlotCombineFailure();
    uint256 digest;
    // The hash type is fixed, so all slots are checked against this one digest. A slot signature
    // made over a different one cannot pass the verification in the combiners.
    if (!UnifiedSignatureHash(digest, CScript{}, tx, n_in, SIGHASH_ALL | SIGHASH_UNIFIED, SigVersion::WITNESS_V0,
                              txdata, /*execdata=*/nullptr, MissingDataBehavior::Fail)) {
        ThrowSlotCombineFailure();
    }
    // A view into digest, not a copy, so digest has to stay unchanged until both combiners have
    // run.
    const std::span<const uint8_t> msg{digest.begin(), digest.size()};
    std::optional<MlDsaWitnessStack> by_87{CombineMlDsa87PolicyWitnesses(stacks, msg)};
    std::optional<MlDsaWitnessStack> by_44{CombineMlDsa44PolicyWitnesses(stacks, msg)};
    // If only one combiner accepts, its result is returned whichever it is. If both do, equal
    // results make the choice irrelevant, and unequal ones leave no ground for choosing.
    if (by_87 && by_44 && *by_87 != *by_44) ThrowSlotCombineFailure();
    if (by_87) return std::move(*by_87);
    if (by_44) return std::move(*by_44);
    ThrowSlotCombineFailure();
}

// The first transaction is the template: its inputs, outputs, version and lock time go into the
// result, while the other copies contribute only signatures. Each input is then merged in one of
// three ways, chosen by the output script it spends. A coin that cannot be found fails the whole
// call.
RPCHelpMan combinerawtransaction()
{
    return RPCHelpMan{
        "combinerawtransaction",
        "\nCombine multiple partially signed transactions into one transaction.\n"
        "The combined transaction may be another partially signed transaction or a \n"
        "fully signed transaction.",
        {
            {"txs", RPCArg::Type::ARR, RPCArg::Optional::NO, "The hex strings of partially signed transactions",
             {
                 {"hexstring", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTED, "A hex-encoded raw transaction"},
             }},
        },
        RPCResult{Kind::StringHex, "", "The hex-encoded raw transaction with signature(s)"},
        RpcExampleCli("combinerawtransaction", "'[\"myhex1\", \"myhex2\", \"myhex3\"]'"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const std::vector<JsonValue>& texts{request.params[0].AsArray().MemberValues()};
            std::vector<CMutableTransaction> txs;
            txs.reserve(texts.size());
            for (size_t i = 0; i < texts.size(); ++i) {
                // Decoded in place at the end of the list. On failure the message names the
                // position counted from 0, so "tx 1" is the second string.
                CMutableTransaction& mtx{txs.emplace_back()};
                if (!DecodeHexTransaction(mtx, texts[i].get_str(), /*try_no_witness=*/false, /*try_witness=*/true)) {
                    throw MakeJSONRPCError(
                        JSONRPCErrorCode::DeserializationError,
                        textformat::format("TX decode failed for tx %d. Make sure the tx has at least one input.", i));
                }
            }
            // Guards the access to txs[0] below; an empty array passes the loop above without an
            // error.
            if (txs.empty()) throw MakeJSONRPCError(JSONRPCErrorCode::DeserializationError, "Missing transactions");

            // Starts out with the first copy's own signatures, which stay in place for an input
            // that the loop below does not change.
            CMutableTransaction merged{txs[0]};

            // The spent coins go into a private cache; the locks are held only while it is filled.
            CCoinsView empty_view;
            CCoinsViewCache view{&empty_view};
            {
                const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
                const CTxMemPool& mempool{EnsureNodeMempool(node)};
                ChainstateManager& chainman{EnsureNodeChainman(node)};
                std::lock_guard lock{cs_main};
                // The mempool lock is taken after cs_main, and both are released together at the
                // end of the scope.
                std::lock_guard pool_lock{mempool.cs_mempool};
                // Joins the chain's coins with the outputs of mempool transactions, so inputs that
                // spend unconfirmed parents can be combined too.
                CCoinsViewMemPool pool_view{&chainman.CurrentChainstate().CoinsTip(), mempool};
                view.ReplaceBase(&pool_view);
                // Called for its side effect: a coin that is found stays in the cache, and later
                // lookups are answered from there without the locks.
                for (const CTxIn& input : merged.vin) view.PeekCoin(input.prevout);
                // pool_view is destroyed at the end of this scope while view lives on. Without
                // this switch the cache would keep a dangling base and follow it when a coin is
                // missing.
                view.ReplaceBase(&empty_view);
            }

            // An unchanging copy taken before the loop writes signatures into merged. The digests
            // and the shape comparison refer to this one.
            const CTransaction tx{merged};
            PrecomputedTransactionData txdata;
            std::vector<CTxOut> spent;
            for (const CTxIn& input : tx.vin) {
                const Coin& coin{view.PeekCoin(input.prevout)};
                // Stops at the first missing coin, which leaves the list shorter than the inputs.
                // With three inputs and the second one missing, spent holds one entry and the data
                // below is not prepared.
                if (coin.IsSpent()) break;
                spent.push_back(coin.out);
            }
            // The data is prepared for all inputs or not at all, as some digests cover every spent
            // output. If it is skipped, at least one coin is missing, so the loop below ends with
            // an error at that input at the latest.
            if (spent.size() == tx.vin.size()) txdata.Prepare(tx, std::move(spent), /*force=*/true);

            const FlatSigningProvider no_keys;
            for (unsigned int j = 0; j < merged.vin.size(); ++j) {
                CTxIn& input{merged.vin[j]};
                const Coin& coin{view.PeekCoin(input.prevout)};
                if (coin.IsSpent()) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::VerifyError, "Input not found or already spent");
                }
                const CScript& script{coin.out.scriptPubKey};

                // The policy case goes first and does not use the general signing state. The spend
                // is carried by the witness alone, so any signature script is removed. A failed
                // merge throws, so the input is not passed on in a half-merged state.
                if (DecodeModernSigScript(script)) {
                    input.scriptSig.clear();
                    input.scriptWitness.stack = CombinePolicyWitness(txs, j, tx, txdata);
                    continue;
                }
                if (MatchModernSigOutput(script)) {
                    // A single-key witness is whole or absent: the first copy that has one gives it, unchecked.
                    for (const CMutableTransaction& copy : txs) {
                        // The size of two is the test for a whole witness. Copies are tried in the
                        // order given, so an earlier one wins over a later one.
                        if (copy.vin.size() > j && copy.vin[j].scriptWitness.stack.size() == 2) {
                            input.scriptSig.clear();
                            input.scriptWitness = copy.vin[j].scriptWitness;
                            break;
                        }
                    }
                    // If no copy had such a witness, the input keeps what the first transaction
                    // brought, and the result is still only partly signed.
                    continue;
                }

                SigningState state;
                // Takes in all copies, the first included, so signatures that each cover part of a
                // multisig input end up in one state. Copies that lack this input are passed over.
                for (const CMutableTransaction& copy : txs) {
                    if (copy.vin.size() <= j) continue;
                    // A copy of a different shape gets a null pointer instead of the shared data,
                    // because digests prepared for tx would not be the ones its signatures were
                    // made for.
                    state.Merge(SigningStateFromTransaction(copy, j, coin.out,
                                                            SameSpendShape(copy, tx) ? &txdata : nullptr));
                }
                MutableTransactionSignatureCreator creator{merged, j, coin.out.nValue, SIGHASH_ALL};
                // Has to be set before the creator is used below. The chain's signing flag decides
                // between unified mode and none.
                creator.m_creator_setting = GetChainSigningFlag() ? SIGNING_MODE_UNIFIED : 0;
                // Nothing can be signed here: the state keeps what it completed or carried over from the copies.
                ProduceInputSignature(no_keys, creator, script, state);
                // Whether the input is now complete is not asked. A partial state is written back
                // as well, so the output of this command can be combined again with further
                // copies.
                ApplySignatureToInput(input, state);
            }
            return EncodeHexTransaction(CTransaction{merged});
        },
    };
}

} // namespace

// Declared outside the unnamed namespace so that other commands can take the same arguments. The
// order is part of the contract: the handler reads them by position, as 0 inputs, 1 outputs, 2
// locktime and 3 replaceable.
std::vector<RPCArg> TxCreationArgsDoc()
{
    // The outputs skip the generic type check because they may come as an array or as a single
    // object, and one declared type would turn the other form away.
    return {
        {"inputs", RPCArg::Type::ARR, RPCArg::Optional::NO, "The inputs",
         {
             {"", RPCArg::Type::OBJ, RPCArg::Optional::OMITTED, "",
              {
                  {"txid", RPCArg::Type::STR_HEX, RPCArg::Optional::NO, "The transaction id"},
                  {"vout", RPCArg::Type::NUM, RPCArg::Optional::NO, "The output number"},
                  {"sequence", RPCArg::Type::NUM,
                   RPCArg::DefaultHint{"depends on the value of the 'replaceable' and 'locktime' arguments"},
                   "The sequence number"},
              }},
         }},
        {"outputs", RPCArg::Type::ARR, RPCArg::Optional::NO,
         "The outputs specified as key-value pairs.\n"
         "Each key may only appear once, i.e. there can only be one 'data' output, and no address may be duplicated.\n"
         "At least one output of either type must be specified.\n"
         "For compatibility reasons, a dictionary, which holds the key-value pairs directly, is also\n"
         "                             accepted as second parameter.",
         {
             {"", RPCArg::Type::OBJ_USER_KEYS, RPCArg::Optional::OMITTED, "",
              {
                  {"address", RPCArg::Type::AMOUNT, RPCArg::Optional::NO,
                   std::string{"A key-value pair. The key (string) is the vellnor address, the value (float or "
                               "string) is the amount in "} +
                       CURRENCY_UNIT},
              }},
             {"", RPCArg::Type::OBJ, RPCArg::Optional::OMITTED, "",
              {
                  {"data", RPCArg::Type::STR_HEX, RPCArg::Optional::NO,
                   "A key-value pair. The key must be \"data\", the value is hex-encoded data that becomes a part of "
                   "an OP_RETURN output"},
              }},
         },
         RPCArgOptions{.skip_type_check = true, .oneline_description = {}, .type_str = {}, .hidden = false,
                       .also_positional = false}},
        {"locktime", RPCArg::Type::NUM, RPCArg::Default{0}, "Raw locktime. Non-0 value also locktime-activates inputs"},
        {"replaceable", RPCArg::Type::BOOL, RPCArg::Default{true},
         "Marks this transaction as BIP125-replaceable.\n"
         "Allows this transaction to be replaced by a transaction with higher fees. If provided, it is an error if "
         "explicit sequence numbers are incompatible."},
    };
}

// Registers the commands defined here together with the PSBT commands, which are declared in the
// included headers, all under one category.
void AddRawTransactionRPCCommands(RPCCommandTable& table)
{
    // Static because the table is given the addresses of these entries, which must remain valid
    // after this function has returned.
    static const CRPCCommand commands[]{
        {"rawtransactions", &getrawtransaction},
        {"rawtransactions", &createrawtransaction},
        {"rawtransactions", &decoderawtransaction},
        {"rawtransactions", &decodescript},
        {"rawtransactions", &combinerawtransaction},
        {"rawtransactions", &signrawtransactionwithkey},
        {"rawtransactions", &decodepsbt},
        {"rawtransactions", &combinepsbt},
        {"rawtransactions", &finalizepsbt},
        {"rawtransactions", &createpsbt},
        {"rawtransactions", &converttopsbt},
        {"rawtransactions", &utxoupdatepsbt},
        {"rawtransactions", &descriptorprocesspsbt},
        {"rawtransactions", &joinpsbts},
        {"rawtransactions", &analyzepsbt},
    };
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}
