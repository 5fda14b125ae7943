/*
 * Serves the mining commands: building block templates, searching nonces, taking in finished
 * blocks and headers, and reporting hash rate and fee priorities. generatetoaddress and
 * generatetodescriptor turn their destination into a script for generateBlocks, which repeats
 * template, nonce search and submission under one shared try budget. getblocktemplate judges a
 * proposal or renders a template through TemplateToJSON, and keeps the last default template in a
 * process-wide cache guarded by cs_main. Commands that build on the tip wait for the start's
 * import before taking cs_main, because the import needs that lock too.
 */
#include <rpc/mining.h>

#include <addresstype.h>
#include <chain.h>
#include <common/args.h>
#include <consensus/merkle.h>
#include <consensus/payable_output.h>
#include <consensus/validation.h>
#include <consensus/work/kind.h>
#include <core_io.h>
#include <crypto/hex_base.h>
#include <interfaces/mining.h>
#include <kernel/chainparams.h>
#include <kernel/cs_main.h>
#include <key_io.h>
#include <net.h>
#include <node/abort.h>
#include <node/context.h>
#include <node/miner.h>
#include <chainparamsbase.h>
#include <consensus/flex_weight.h>
#include <consensus/tx_verify.h>
#include <consensus/work/retarget.h>
#include <deploymentinfo.h>
#include <kernel/software_expiry.h>
#include <versionbits.h>
#include <node/warnings.h>
#include <policy/policy.h>
#include <rpc/blockchain.h>
#include <rpc/blockchain_control.h>
#include <rpc/parameters.h>
#include <rpc/request.h>
#include <rpc/result_fields.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/submitblock_catcher.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <serialize.h>
#include <streams.h>
#include <textformat.h>
#include <util/time.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <validation.h>
#include <validationinterface.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <map>
#include <set>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using Kind = RPCResult::Kind;

namespace {

/** Try budget of generateblock, and the default of the generation commands. */
constexpr uint64_t GENERATE_DEFAULT_MAX_TRIES{1'000'000};

// The position in this array is the work kind id that WorkKindIdFromName returns, so blake2b is 0
// and poseidon2 is 3. Reordering the names would change what a client's choice selects, and would
// also break the places below that pass a literal 0 for blake2b.
const std::array<std::string, 4> GENERATE_WORK_KIND_NAMES{"blake2b", "sha256d", "fp8gym", "poseidon2"};

/** The id of a work kind named exactly as the mining commands take it; -8 for any other text. */
uint8_t WorkKindIdFromName(const std::string& name)
{
    for (size_t i = 0; i < GENERATE_WORK_KIND_NAMES.size(); ++i) {
        if (name == GENERATE_WORK_KIND_NAMES[i]) return uint8_t(i);
    }
    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "work_kind must be blake2b, sha256d, fp8gym, or poseidon2");
}

} // namespace

// Consensus lets outputs (the coinbase's too) pay only key-hash programs and known ML-DSA scripts; a template for any
// other script fails only in block validation, after the work of building it, so such outputs are refused first.
void RequirePayableDestination(const CTxDestination& dest)
{
    // This form suits callers that still hold a decoded address. RequirePayableScript makes the
    // same demand once a script is at hand.
    if (!IsPayableDestination(dest)) {
        throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey,
                               "Error: Output cannot be paid on this network (only P2WPKH and ML-DSA scripts)");
    }
}

// Counterpart for callers that start from a descriptor or have already converted the address. It
// throws the same code and text as the destination form, so a client gets one answer for an
// unpayable output however it was named.
void RequirePayableScript(const CScript& script)
{
    if (!IsPayableOutputScript(script)) {
        throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey,
                               "Error: Output cannot be paid on this network (only P2WPKH and ML-DSA scripts)");
    }
}

namespace {

/**
 * A fresh template from the node's mining interface, which lays the node's block-creation options over settings;
 * none once the node stops (a shutdown requested before one is made), which is each command's answer to a stop and
 * no fault of the node's.
 */
std::unique_ptr<interfaces::BlockTemplate> MakeMiningTemplate(node::NodeContext& node,
                                                              const node::BlockAssemblySettings& settings)
{
    return EnsureNodeMining(node).createNewBlock(settings);
}

/** The answer of a generate command whose block is not mined: a stop came first (or its caller went). */
[[noreturn]] void ThrowBlockNotAccepted()
{
    throw MakeJSONRPCError(JSONRPCErrorCode::InternalError, "ProcessNewBlock, block not accepted");
}

/**
 * -9 "Shutting down" once the node stops: its shutdown is requested or the RPC server no longer runs. The server
 * is interrupted only some time after the request, and a call that goes on meanwhile finds the node's parts refusing
 * to work for it.
 */
void ThrowIfStopping(const ChainstateManager& chainman)
{
    // Either signal suffices. Testing the server alone would miss the gap after a shutdown
    // request, in which a null template would then be reported as an internal failure.
    if (chainman.m_interrupt || !IsRPCRunning()) {
        throw MakeJSONRPCError(JSONRPCErrorCode::ClientNotConnected, "Shutting down");
    }
}

/** Keeps a catcher registered with the validation signals for exactly as long as it lives. */
class CatcherRegistration
{
public:
    // Shares ownership of the catcher with the caller, so the destructor can still name the same
    // object when it unregisters. The signals object is held by reference and must outlive the
    // registration.
    CatcherRegistration(ValidationSignals& signals, std::shared_ptr<submitblock_StateCatcher> catcher)
        : m_signals{signals}, m_catcher{std::move(catcher)}
    {
        m_signals.RegisterSharedInterface(m_catcher);
    }
    // Doing this in the destructor also covers a ProcessNewBlock that throws; a registration left
    // behind would go on receiving verdicts for a call that has ended.
    ~CatcherRegistration() { m_signals.UnregisterSharedInterface(m_catcher); }
    // A copy would unregister the same catcher when it died and so end the first registration
    // early.
    CatcherRegistration(const CatcherRegistration&) = delete;
    CatcherRegistration& operator=(const CatcherRegistration&) = delete;

private:
    ValidationSignals& m_signals;
    std::shared_ptr<CValidationInterface> m_catcher;
};

// Decodes the block, completes its coinbase witness when the parent is known, then runs it through
// validation while a catcher listens for its verdict. The answer is settled in a fixed order:
// first the accepted and new_block results, then the captured state, and "inconclusive" when
// neither decides.
RPCHelpMan submitblock()
{
    return RPCHelpMan{
        "submitblock",
        "\nAttempts to submit new block to network.\n"
        "See BIP 22 for the full description of the result.\n",
        {
            {"hexdata", RPCArg::Type::STR_HEX, RPCArg::Optional::NO, "the hex-encoded block data to submit"},
            {"dummy", RPCArg::Type::STR, RPCArg::DefaultHint{"ignored"},
             "dummy value, for compatibility with BIP22. This value is ignored."},
        },
        {
            RPCResult{"If the block was accepted", Kind::None, "", ""},
            RPCResult{"Otherwise", Kind::String, "",
                      "According to BIP22: one of \"duplicate\", \"inconclusive\", \"rejected\", \"valid?\" or a "
                      "reject reason"},
        },
        RpcExampleCli("submitblock", "\"mydata\"") + RpcExampleCurl("submitblock", "\"mydata\""),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            auto block{std::make_shared<CBlock>()};
            if (!DecodeHexBlock(*block, self.ArgValue<const std::string&>("hexdata"))) {
                throw MakeJSONRPCError(JSONRPCErrorCode::DeserializationError, "Block decode failed");
            }
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            ChainstateManager& chainman{EnsureNodeChainman(node)};
            // Checked against the chain that the start's import leaves, not against one it is still moving.
            if (!EnsureNodeMining(node).waitForStartImport(request.cancel.get())) return "inconclusive";
            {
                std::lock_guard lock{cs_main};
                // The parent is needed to tell which rules apply at the block's height. With an
                // unknown parent the block goes on unamended and is left to validation.
                if (const CBlockIndex* prev{chainman.m_blockman.LookupBlockIndex(block->hashPrevBlock)}) {
                    AddCoinbaseWitnessNonce(*block, prev, chainman.GetConsensus());
                }
            }
            // The identity is taken after the witness completion and tells the catcher which block
            // to listen for: the signals report on other blocks too, and a verdict on one of those
            // must not become this answer.
            auto catcher{std::make_shared<submitblock_StateCatcher>(GetBlockIdentity(*block))};
            bool new_block{false};
            bool accepted;
            {
                // The inner scope ends the registration before the captured state is read, so no
                // late signal can alter it in the meantime.
                const CatcherRegistration registration{*CHECK_NONFATAL(chainman.m_options.signals), catcher};
                accepted = chainman.ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true,
                                                    &new_block);
            }
            // Whatever the block changed in the index (stored, marked failed) is on disk before the answer.
            EnsureChainChangesDurable(chainman);
            // Accepted without being new means that the block's data was already held. This is
            // asked before the catcher, because a block that is already stored need not be checked
            // again and would then leave no verdict to report.
            if (accepted && !new_block) return "duplicate";
            // A verdict may never come, for instance when the block is stored on a branch that is
            // not connected. The state is then meaningless and must not be translated, hence the
            // test of matched.
            if (catcher->matched) return Bip22ResultFromState(catcher->captured_state);
            return "inconclusive";
        },
    };
}

// Looks for the parent first, so that a header sent out of sequence gets a message naming the hash
// to submit. Success answers null; a refusal is thrown as an error, unlike submitblock, which
// returns the reject reason as a string.
RPCHelpMan submitheader()
{
    return RPCHelpMan{
        "submitheader",
        "\nDecode the given hexdata as a header and submit it as a candidate chain tip if valid."
        "\nThrows when the header is invalid.\n",
        {
            {"hexdata", RPCArg::Type::STR_HEX, RPCArg::Optional::NO, "the hex-encoded block header data"},
        },
        RPCResult{Kind::None, "", "None"},
        RpcExampleCli("submitheader", "\"aabbcc\"") + RpcExampleCurl("submitheader", "\"aabbcc\""),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            CBlockHeader header;
            if (!DecodeHexHeader(header, self.ArgValue<const std::string&>("hexdata"))) {
                throw MakeJSONRPCError(JSONRPCErrorCode::DeserializationError, "Block header decode failed");
            }
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            {
                std::lock_guard lock{cs_main};
                if (!chainman.m_blockman.LookupBlockIndex(header.hashPrevBlock)) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::VerifyError,
                                           "Must submit previous header (" + header.hashPrevBlock.GetHex() + ") first");
                }
            }
            BlockValidationState state;
            // Two separate work checks are meant here: check_pow asks for the header's own proof
            // of work to be tested, while min_pow_checked declares the threshold on the chain's
            // total work as already dealt with by the caller.
            chainman.ProcessNewBlockHeaders({&header, 1}, /*min_pow_checked=*/true, state, nullptr,
                                            /*check_pow=*/true);
            if (state.IsValid()) return JsonValue{};
            // An error is a failure of the node while handling the header, whereas an invalid
            // state is a verdict on the header itself. The first reports the full state text, the
            // second just the reject reason.
            if (state.IsError()) throw MakeJSONRPCError(JSONRPCErrorCode::VerifyError, state.ToString());
            throw MakeJSONRPCError(JSONRPCErrorCode::VerifyError, state.GetRejectReason());
        },
    };
}

std::vector<RPCResult> GeneratedBlockHashesResult()
{
    return {RPCResult{Kind::Array, "", "hashes of blocks generated", {{Kind::StringHex, "", "blockhash"}}}};
}

// Settles the address, its payability and the work kind before generateBlocks is entered, so a bad
// argument fails with no block mined. The try budget and the write to disk are generateBlocks'
// part.
RPCHelpMan generatetoaddress()
{
    return RPCHelpMan{
        "generatetoaddress",
        "Mine to a specified address and return the block hashes.",
        {
            {"nblocks", RPCArg::Type::NUM, RPCArg::Optional::NO, "How many blocks are generated."},
            {"address", RPCArg::Type::STR, RPCArg::Optional::NO,
             "The address to send the newly generated vellnor to."},
            {"maxtries", RPCArg::Type::NUM, RPCArg::Default{int64_t{GENERATE_DEFAULT_MAX_TRIES}}, "How many iterations to try."},
            {"work_kind", RPCArg::Type::STR, RPCArg::Default{"blake2b"},
             "Work kind: blake2b, sha256d, fp8gym, or poseidon2"},
        },
        GeneratedBlockHashesResult(),
        "\nGenerate 11 blocks to myaddress\n" + RpcExampleCli("generatetoaddress", "11 \"myaddress\"") +
            "If you are using the Orrindel wallet, you can get a new address to send the newly generated vellnor "
            "to with:\n" +
            RpcExampleCli("getnewaddress", ""),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            // Zero or a negative count mines nothing: generateBlocks then skips both its wait for
            // the import and its loop, and returns an empty array.
            const int num_blocks{self.ArgValue<int>("nblocks")};
            // A negative count widens with its sign: -1 is the largest budget.
            const uint64_t max_tries{uint64_t(int64_t{self.ArgValue<int>("maxtries")})};
            const CTxDestination destination{DecodeAddress(self.ArgValue<const std::string&>("address"))};
            if (!IsValidDestination(destination)) {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey, "Error: Invalid address");
            }
            RequirePayableDestination(destination);
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            ChainstateManager& chainman{EnsureNodeChainman(node)};
            const CScript coinbase_script{ScriptForDestination(destination)};
            const uint8_t work_kind{WorkKindIdFromName(self.ArgValue<const std::string&>("work_kind"))};
            return generateBlocks(chainman, node, coinbase_script, num_blocks, max_tries, work_kind,
                                  request.cancel.get());
        },
    };
}

// Differs from generatetoaddress in where the script comes from, in reading maxtries directly as
// an unsigned 64-bit number, and in the work kind, which is fixed at 0 (blake2b) because there is
// no argument for it.
RPCHelpMan generatetodescriptor()
{
    return RPCHelpMan{
        "generatetodescriptor",
        "Mine to a specified descriptor and return the block hashes.",
        {
            {"num_blocks", RPCArg::Type::NUM, RPCArg::Optional::NO, "How many blocks are generated."},
            {"descriptor", RPCArg::Type::STR, RPCArg::Optional::NO,
             "The descriptor to send the newly generated vellnor to."},
            {"maxtries", RPCArg::Type::NUM, RPCArg::Default{int64_t{GENERATE_DEFAULT_MAX_TRIES}}, "How many iterations to try."},
        },
        GeneratedBlockHashesResult(),
        "\nGenerate 11 blocks to mydesc\n" + RpcExampleCli("generatetodescriptor", "11 \"mydesc\""),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            const int num_blocks{self.ArgValue<int>("num_blocks")};
            const uint64_t max_tries{self.ArgValue<uint64_t>("maxtries")};
            CScript coinbase_script;
            std::string error;
            // False means that the text did not parse as a descriptor, with the parser's reason in
            // error. Descriptors that parse but cannot be used here are thrown from inside the
            // call.
            if (!getScriptFromDescriptor(self.ArgValue<const std::string&>("descriptor"), coinbase_script, error)) {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey, error);
            }
            RequirePayableScript(coinbase_script);
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            EnsureNodeMining(node);
            ChainstateManager& chainman{EnsureNodeChainman(node)};
            return generateBlocks(chainman, node, coinbase_script, num_blocks, max_tries, /*work_kind=*/0,
                                  request.cancel.get());
        },
    };
}

// Does no mining: the handler throws MethodNotFound with the command's own help text, so that a
// caller reads there what to use instead.
RPCHelpMan generate()
{
    return RPCHelpMan{
        "generate",
        "has been replaced by the -generate cli option. Refer to -help for more information.",
        {},
        std::vector<RPCResult>{},
        "",
        [](const RPCHelpMan& self, const JSONRPCRequest&) -> JsonValue {
            throw MakeJSONRPCError(JSONRPCErrorCode::MethodNotFound, self.HelpText());
        },
    };
}

// Mines one block made of a coinbase and the listed transactions in the order given. The output
// becomes a script, the list becomes transactions, both go into a template made without the
// mempool, and the result is tested for validity before the nonce search. With submit=false the
// block is returned as hex and is not handed to ProcessNewBlock.
RPCHelpMan generateblock()
{
    return RPCHelpMan{
        "generateblock",
        "Mine a set of ordered transactions to a specified address or descriptor and return the block hash.",
        {
            {"output", RPCArg::Type::STR, RPCArg::Optional::NO,
             "The address or descriptor to send the newly generated vellnor to."},
            {"transactions", RPCArg::Type::ARR, RPCArg::Optional::NO,
             "An array of hex strings which are either txids or raw transactions.\n"
             "Txids must reference transactions currently in the mempool.\n"
             "All transactions must be valid and in valid order, otherwise the block will be rejected.",
             {
                 {"rawtx/txid", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTED, ""},
             }},
            {"submit", RPCArg::Type::BOOL, RPCArg::Default{true},
             "Whether to submit the block before the RPC call returns or to return it as hex."},
        },
        RPCResult{Kind::Object,
                  "",
                  "",
                  {
                      {Kind::StringHex, "hash", "hash of generated block"},
                      {Kind::StringHex, "hex", /*optional=*/true, "hex of generated block, only present when submit=false"},
                  }},
        "\nGenerate a block to myaddress, with txs rawtx and mempool_txid\n" +
            RpcExampleCli("generateblock", R"("myaddress" '["rawtx", "mempool_txid"]')"),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            const std::string& output{self.ArgValue<const std::string&>("output")};
            CScript coinbase_script;
            std::string error;
            // The descriptor reading comes first and the address is the fallback. A descriptor
            // that parses but is ranged, multipath or underivable throws inside the call, so it
            // does not reach the address branch and the client gets the precise reason.
            if (!getScriptFromDescriptor(output, coinbase_script, error)) {
                const CTxDestination destination{DecodeAddress(output)};
                if (!IsValidDestination(destination)) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey, "Error: Invalid address or descriptor");
                }
                coinbase_script = ScriptForDestination(destination);
            }
            // Placed after both branches, so a script from a descriptor and one from an address
            // pass the same check.
            RequirePayableScript(coinbase_script);

            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            const CTxMemPool& mempool{EnsureNodeMempool(node)};

            std::vector<CTransactionRef> txs;
            for (const JsonValue& element : self.ArgValue<const JsonValue&>("transactions").AsArray().MemberValues()) {
                const std::string& text{element.get_str()};
                // Exactly 64 hex digits are read as a txid and other text as a raw transaction.
                // The two do not collide: 64 digits are 32 bytes, while one transaction input
                // alone takes at least 41.
                if (text.size() == 64 && IsHexString(text)) {
                    uint256 hash;
                    hash.SetHexLenient(text);
                    CTransactionRef tx{mempool.get(Txid::FromUint256(hash))};
                    if (!tx) {
                        throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey,
                                               textformat::format("Transaction %s not in mempool.", text));
                    }
                    txs.push_back(std::move(tx));
                } else {
                    CMutableTransaction mtx;
                    // The witness-aware format alone is tried. In it a zero input count reads as
                    // the marker of a witness transaction, which is why the message points at the
                    // inputs.
                    if (!DecodeHexTransaction(mtx, text, /*try_no_witness=*/false, /*try_witness=*/true)) {
                        throw MakeJSONRPCError(
                            JSONRPCErrorCode::DeserializationError,
                            textformat::format("Transaction decode failed for %s. Make sure the tx has at least one input.",
                                               text));
                    }
                    txs.push_back(MakeTransactionRef(std::move(mtx)));
                }
            }
            const bool submit{self.ArgValue<bool>("submit")};
            ChainstateManager& chainman{EnsureNodeChainman(node)};
            // Before cs_main, which the import takes: the template is made on the tip it leaves.
            if (!EnsureNodeMining(node).waitForStartImport(request.cancel.get())) ThrowBlockNotAccepted();

            // Declared outside the locked scope because the block is built and tested under
            // cs_main, while the nonce search below runs without it. A long search would otherwise
            // hold up the rest of the node.
            CBlock block;
            {
                // Held from the template to the validity test, so that the tip cannot move in
                // between; the test needs a block whose parent is still the tip.
                std::lock_guard lock{cs_main};
                node::BlockAssemblySettings settings;
                settings.include_mempool = false;
                settings.coinbase_script = coinbase_script;
                const std::unique_ptr<interfaces::BlockTemplate> block_template{MakeMiningTemplate(node, settings)};
                if (!block_template) ThrowBlockNotAccepted();
                block = block_template->block();
                // With the pool left out, the template holds its coinbase alone. The caller's
                // transactions are appended on that assumption, so a violation is reported as an
                // internal error.
                CHECK_NONFATAL(block.vtx.size() == 1);
                // The caller's order is kept as it is. A child listed before its parent is not
                // moved and fails the validity test.
                block.vtx.insert(block.vtx.end(), txs.begin(), txs.end());
                // The template's commitments were made for the coinbase alone. They have to be
                // rebuilt after the insertion, or the witness commitment would not match the new
                // list of transactions.
                node::RefreshBlockCommitments(block, chainman);
                BlockValidationState state;
                // Proof of work is left out because no nonce has been searched yet, and the merkle
                // root because searchBlockNonce computes it afresh before it starts.
                if (!TestBlockValidity(state, chainman.GetParams(), chainman.CurrentChainstate(), block,
                                       chainman.m_blockman.LookupBlockIndex(block.hashPrevBlock),
                                       /*fCheckPOW=*/false, /*fCheckMerkleRoot=*/false)) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::VerifyError,
                                           textformat::format("TestBlockValidity failed: %s", state.ToString()));
                }
            }

            std::shared_ptr<const CBlock> block_out;
            uint64_t max_tries{GENERATE_DEFAULT_MAX_TRIES};
            // Two failures share this message: false for a spent budget or a stop, and true with
            // an empty block_out when the nonce range ran out. Unlike generateBlocks, this command
            // does not go on with a fresh template.
            if (!searchBlockNonce(chainman, std::move(block), max_tries, block_out, submit) || !block_out) {
                throw MakeJSONRPCError(JSONRPCErrorCode::MiscError, "Failed to make block.");
            }
            // With submit=false this call has stored no block, so there is nothing to write out.
            if (submit) EnsureChainChangesDurable(chainman);
            JsonValue result{JsonValue::Object};
            result.PutMember("hash", block_out->GetHash().GetHex());
            if (!submit) {
                std::vector<uint8_t> bytes;
                // Serialized with witness data, so that the hex is complete and can be passed to
                // submitblock later.
                VectorWriter{bytes, 0, TX_PARAMS_WITNESS(*block_out)};
                result.PutMember("hex", EncodeHex(bytes));
            }
            return result;
        },
    };
}


// Holds cs_main while NetworkHashesPerSecond walks the chain, since a reorganisation meanwhile
// could change which block a height names. The range checks for both arguments are made in that
// function.
RPCHelpMan getnetworkhashps()
{
    return RPCHelpMan{
        "getnetworkhashps",
        "\nReturns the estimated network hashes per second based on the last n blocks.\n"
        "Pass in [blocks] to override # of blocks, -1 specifies since last difficulty change.\n"
        "Pass in [height] to estimate the network speed at the time when a certain block was found.\n",
        {
            {"nblocks", RPCArg::Type::NUM, RPCArg::Default{120},
             "The number of previous blocks to calculate estimate from, or -1 for blocks since last difficulty change."},
            {"height", RPCArg::Type::NUM, RPCArg::Default{-1}, "To estimate at the time of the given height."},
        },
        RPCResult{Kind::Number, "", "Hashes per second estimated"},
        RpcExampleCli("getnetworkhashps", "") + RpcExampleCurl("getnetworkhashps", ""),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            ChainstateManager& chainman{EnsureAnyNodeChainman(request.context)};
            std::lock_guard lock{cs_main};
            const int height{self.ArgValue<int>("height")};
            const int nblocks{self.ArgValue<int>("nblocks")};
            const CHeightChain& chain{chainman.ActiveChain()};
            return NetworkHashesPerSecond(chain, chainman.GetConsensus(), nblocks, height);
        },
    };
}

// Takes its figures under one hold of cs_main, so that the current bits, difficulty and target and
// those under "next" describe the same tip.
RPCHelpMan getmininginfo()
{
    // Read once while the help object is built and then captured by the handler, so that the
    // documented form of "warnings" and the form answered agree within a call.
    const bool deprecated_warnings{DeprecatedRPCEnabled("warnings")};
    RPCResult warnings_result{WarningsResultDoc(deprecated_warnings)};
    return RPCHelpMan{
        "getmininginfo",
        "\nReturns a json object containing mining-related information.",
        {},
        RPCResult{
            Kind::Object,
            "",
            "",
            {
                {Kind::Number, "blocks", "The current block"},
                {Kind::Number, "currentblocksize", /*optional=*/true,
                 "The block size (including reserved weight for block header, txs count and coinbase tx) of the last "
                 "assembled block (only present if a block was ever assembled, and blockmaxsize is configured)"},
                {Kind::Number, "currentblockweight", /*optional=*/true,
                 "The block weight (including reserved weight for block header, txs count and coinbase tx) of the "
                 "last assembled block (only present if a block was ever assembled)"},
                {Kind::Number, "currentblocktx", /*optional=*/true,
                 "The number of block transactions (excluding coinbase) of the last assembled block (only present if "
                 "a block was ever assembled)"},
                {Kind::StringHex, "bits", "The current nBits, compact representation of the block difficulty target"},
                {Kind::Number, "difficulty", "The current difficulty"},
                {Kind::StringHex, "target", "The current target"},
                {Kind::Number, "networkhashps", "The network hashes per second"},
                {Kind::Number, "pooledtx", "The size of the mempool"},
                {Kind::String, "chain", "current network name (main, test, testnet4, signet, regtest)"},
                {Kind::StringHex, "signet_challenge", /*optional=*/true,
                 "The block challenge (aka. block script), in hexadecimal (only present if the current network is a "
                 "signet)"},
                {Kind::Object,
                 "next",
                 "The next block",
                 {
                     {Kind::Number, "height", "The next height"},
                     {Kind::StringHex, "bits", "The next target nBits"},
                     {Kind::Number, "difficulty", "The next difficulty"},
                     {Kind::StringHex, "target", "The next target"},
                 }},
                warnings_result,
            }},
        RpcExampleCli("getmininginfo", "") + RpcExampleCurl("getmininginfo", ""),
        [deprecated_warnings](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            const CTxMemPool& mempool{EnsureNodeMempool(node)};
            ChainstateManager& chainman{EnsureNodeChainman(node)};
            std::lock_guard lock{cs_main};
            const CHeightChain& active_chain{chainman.ActiveChain()};
            // A chain without a tip is an internal error, not a client's mistake. CHECK_NONFATAL
            // turns it into a failed call instead of ending the process.
            const CBlockIndex& tip{*CHECK_NONFATAL(active_chain.Tip())};
            const uint256& pow_limit{chainman.GetConsensus().nProofOfWorkLimit};

            JsonValue result{JsonValue::Object};
            result.PutMember("blocks", active_chain.Height());
            // These three values are statics of BlockAssembler that describe the last assembled
            // block, which need not be one on the present tip. While a value is unset its key is
            // left out, so clients must not expect it.
            if (node::BlockAssembler::m_last_assembled_size) {
                result.PutMember("currentblocksize", *node::BlockAssembler::m_last_assembled_size);
            }
            if (node::BlockAssembler::m_last_assembled_weight) {
                result.PutMember("currentblockweight", *node::BlockAssembler::m_last_assembled_weight);
            }
            if (node::BlockAssembler::m_last_assembled_tx_count) {
                result.PutMember("currentblocktx", *node::BlockAssembler::m_last_assembled_tx_count);
            }
            result.PutMember("bits", textformat::format("%08x", tip.nBits));
            result.PutMember("difficulty", DifficultyFromBits(tip));
            result.PutMember("target", GetTarget(tip, pow_limit).GetHex());
            // Runs the other command on this same request. As getmininginfo takes no parameters,
            // the defaults apply: 120 blocks, ending at the tip. The nested handler locks cs_main
            // again on this thread, so that mutex has to be re-entrant.
            result.PutMember("networkhashps", getnetworkhashps().HandleRequest(request));
            result.PutMember("pooledtx", uint64_t(mempool.size()));
            const NetworkType network{chainman.GetParams().GetNetworkType()};
            result.PutMember("chain", ChainTypeName(network));

            // A stack object that does not enter the block index. NextEmptyBlockFromTip gives it a
            // parent, time, bits, nonce and height, and further fields should not be relied on.
            CBlockIndex next;
            NextEmptyBlockFromTip(tip, chainman.GetConsensus(), next);
            JsonValue next_object{JsonValue::Object};
            next_object.PutMember("height", next.nHeight);
            next_object.PutMember("bits", textformat::format("%08x", next.nBits));
            next_object.PutMember("difficulty", DifficultyFromBits(next));
            next_object.PutMember("target", GetTarget(next, pow_limit).GetHex());
            result.PutMember("next", std::move(next_object));
            if (network == NetworkType::Signet) {
                result.PutMember("signet_challenge", EncodeHex(chainman.GetConsensus().signetChallenge));
            }
            result.PutMember("warnings", CHECK_NONFATAL(node.warnings)->GetMessagesForRpc(deprecated_warnings));
            return result;
        },
    };
}

// Works whether or not the pool holds the transaction: the dust refusal concerns one that is
// present, while for an unknown txid the deltas go straight to the pool.
RPCHelpMan prioritisetransaction()
{
    return RPCHelpMan{
        "prioritisetransaction",
        "Accepts the transaction into mined blocks at a higher (or lower) priority\n",
        {
            {"txid", RPCArg::Type::STR_HEX, RPCArg::Optional::NO, "The transaction id."},
            {"priority_delta", RPCArg::Type::NUM, RPCArg::Optional::OMITTED,
             "The priority to add or subtract.\n"
             "The transaction selection algorithm considers the tx as it would have a higher priority.\n"
             "(priority of a transaction is calculated: coinage * value_in_tokens / txsize)"},
            {"fee_delta", RPCArg::Type::NUM, RPCArg::Optional::OMITTED,
             "The fee value (in tokens) to add (or subtract, if negative).\n"
             "Note, that this value is not a fee rate. It is a value to modify absolute fee of the TX.\n"
             "The fee is not actually paid, only the algorithm for selecting transactions into a block\n"
             "considers the transaction as it would have paid a higher (or lower) fee."},
        },
        RPCResult{Kind::Bool, "", "Returns true"},
        RpcExampleCli("prioritisetransaction", "\"txid\" 0.0 10000") +
            RpcExampleCurl("prioritisetransaction", "\"txid\", 0.0, 10000"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            std::lock_guard lock{cs_main};
            const Txid txid{Txid::FromUint256(ParseHash256Param(request.params[0], "txid"))};
            // An omitted and a null parameter both count as no change. Since parameters are read
            // by position, a client that wants to alter just the fee still has to fill the second
            // place, with null or 0, to reach the third.
            const double priority_delta{request.params[1].IsNull() ? 0.0 : request.params[1].AsReal()};
            const CAmount fee_delta{request.params[2].IsNull() ? CAmount{0} : request.params[2].AsInt<int64_t>()};
            CTxMemPool& mempool{EnsureAnyNodeMempool(request.context)};
            // A dust output is only relayed when its parent is mined with it at once; a delta would let the parent
            // be mined alone and leave the dust in the coin set.
            if (const CTransactionRef tx{mempool.get(txid)};
                tx && mempool.GetOptions().standard_only && !DustOutputIndices(*tx, mempool.GetDustFeeRate()).empty()) {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                       "Priority is not supported for transactions with dust outputs.");
            }
            mempool.PrioritiseTransaction(txid, priority_delta, fee_delta);
            return true;
        },
    };
}

RPCHelpMan getprioritisedtransactions()
{
    return RPCHelpMan{
        "getprioritisedtransactions",
        "Returns a map of all user-created (see prioritisetransaction) fee deltas by txid, and whether the tx is "
        "present in mempool.",
        {},
        RPCResult{Kind::ObjectDynamic,
                  "",
                  "prioritisation keyed by txid",
                  {
                      {Kind::Object,
                       "<transactionid>",
                       "",
                       {
                           {Kind::Number, "fee_delta", "transaction fee delta in tokens"},
                           {Kind::Bool, "in_mempool", "whether this transaction is currently in mempool"},
                           {Kind::Number, "modified_fee", /*optional=*/true,
                            "modified fee in tokens. Only returned if in_mempool=true"},
                           {Kind::Number, "priority_delta", /*optional=*/true, "transaction coin-age priority delta"},
                       }},
                  }},
        RpcExampleCli("getprioritisedtransactions", "") + RpcExampleCurl("getprioritisedtransactions", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            const CTxMemPool& mempool{EnsureNodeMempool(node)};
            JsonValue result{JsonValue::Object};
            for (const PrioritisationRecord& record : mempool.ListPrioritisations()) {
                JsonValue entry{JsonValue::Object};
                entry.PutMember("fee_delta", record.fee_delta);
                entry.PutMember("in_mempool", record.in_mempool);
                // Two conditions, because a delta may be set for a transaction that is not in the
                // pool, and there is then no fee to which it could be applied.
                if (record.in_mempool && record.modified_fee) entry.PutMember("modified_fee", *record.modified_fee);
                entry.PutMember("priority_delta", record.priority_delta);
                result.PutMember(record.txid.GetHex(), std::move(entry));
            }
            return result;
        },
    };
}

/** The template kept between getblocktemplate calls; guarded by cs_main. */
struct CachedBlockTemplate {
    // Parent of the cached block and the validity mark of the whole cache: while it is null the
    // other fields must not be used. It points into the block index and does not own the entry.
    const CBlockIndex* pindexPrev{nullptr};
    std::unique_ptr<interfaces::BlockTemplate> block_template;
    // The pool's update counter as read just before the build. It decides whether the template is
    // still fresh and is written into the long-poll id.
    uint32_t template_tx_updates{0};
    // Time in seconds at which the build started, for the short grace in which changes to the pool
    // do not force a new template.
    int64_t template_build_time{0};
};
CachedBlockTemplate g_block_template_cache;

// Decides whether a request may share the cached template. A setting added to
// BlockAssemblySettings has to be compared here as well, or a request that changes it would be
// answered from a template built without it. Both sides should be clamped first, so that values
// with the same effect compare equal.
bool SameAssemblySettings(const node::BlockAssemblySettings& a, const node::BlockAssemblySettings& b)
{
    return a.include_mempool == b.include_mempool && a.block_reserved_size == b.block_reserved_size &&
           a.block_reserved_weight == b.block_reserved_weight &&
           a.coinbase_output_max_additional_sigops == b.coinbase_output_max_additional_sigops &&
           a.coinbase_script == b.coinbase_script && a.nBlockMaxWeight == b.nBlockMaxWeight &&
           a.nBlockMaxSize == b.nBlockMaxSize && a.block_min_fee_rate == b.block_min_fee_rate &&
           a.check_validity == b.check_validity && a.log_priority == b.log_priority && a.work_kind == b.work_kind;
}

/** A request's settings member as an unsigned 64-bit number, refused with -8 outside [low, high]. */
void ReadBoundedSetting(const JsonValue& request, std::string_view key, uint64_t& out, uint64_t low, uint64_t high,
                        const char* below, const char* above)
{
    // A missing member leaves out untouched, so the value configured for the node stays in force.
    const JsonValue& value{request[key]};
    if (value.IsNull()) return;
    const uint64_t n{value.AsInt<uint64_t>()};
    const auto refuse = [n](std::string text) {
        // A text that gets here must contain "%llu"; otherwise find returns npos and replace
        // throws std::out_of_range in place of the intended error. Callers with a lower bound of 0
        // may pass a blank text for below, since an unsigned number cannot be less than 0.
        text.replace(text.find("%llu"), 4, std::to_string(n));
        throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, text);
    };
    if (n < low) refuse(below);
    if (n > high) refuse(above);
    out = n;
}

/**
 * The count part of a long-poll id: blanks around it ignored, an optional sign and the digits up to the first other
 * character, saturated at the signed 64-bit limits (0 without digits), then cut to its low 32 bits.
 */
uint32_t LongPollCount(std::string_view text)
{
    size_t i{0};
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative{false};
    // The increment sits inside the comparison, so a sign is consumed whichever it is: "+7" and
    // "7" both give 7.
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    int64_t value{0};
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit{text[i] - '0'};
        // Tests before multiplying, because signed overflow is undefined. The maximum is
        // 9223372036854775807, so a value of 922337203685477580 still takes a final 7 but
        // saturates on an 8. Once at the limit, further digits leave it there.
        if (!negative && value > (std::numeric_limits<int64_t>::max() - digit) / 10) {
            value = std::numeric_limits<int64_t>::max();
        } else if (negative && value < (std::numeric_limits<int64_t>::min() + digit) / 10) {
            value = std::numeric_limits<int64_t>::min();
        } else {
            // Negative numbers are built downwards, digit by digit, so that the minimum can be
            // reached although it has no positive counterpart.
            value = value * 10 + (negative ? -digit : digit);
        }
    }
    // Converting through uint64_t makes the cut a defined wrap: "4294967297" gives 1 and "-1"
    // gives 4294967295. The result is compared with the pool's counter, which is held in 32 bits
    // here as well.
    return uint32_t(uint64_t(value));
}

/** The proposal-mode answer for the block in data; the caller holds cs_main. */
JsonValue ProposalResult(ChainstateManager& chainman, const JsonValue& data, const uint256& tip_hash)
{
    if (!data.IsString()) throw MakeJSONRPCError(JSONRPCErrorCode::TypeError, "Missing data String key for proposal");
    CBlock block;
    if (!DecodeHexBlock(block, data.get_str())) {
        throw MakeJSONRPCError(JSONRPCErrorCode::DeserializationError, "Block decode failed");
    }
    // A known block is answered from its index flags without another validation. This comes before
    // the parent test, so a known block on another branch is still reported as a duplicate.
    if (const CBlockIndex* known{chainman.m_blockman.LookupBlockIndex(GetBlockIdentity(block))}) {
        // The failure bits come first because a block can keep the validity level it had reached
        // before it was marked as failed. An entry below BLOCK_VALID_SCRIPTS, such as a bare
        // header, has had no full check and stays inconclusive.
        if (known->nStatus & BLOCK_FAILED_MASK) return "duplicate-invalid";
        if ((known->nStatus & BLOCK_VALID_MASK) >= BLOCK_VALID_SCRIPTS) return "duplicate";
        return "duplicate-inconclusive";
    }
    // The validity test works against the current tip, so a block with another parent cannot be
    // judged by it.
    if (block.hashPrevBlock != tip_hash) return "inconclusive-not-best-prevblk";
    BlockValidationState state;
    // The verdict is read from state, which is why the return value goes unused. A proposal need
    // not carry proof of work, but its header must match its transactions, so the merkle root is
    // checked.
    TestBlockValidity(state, chainman.GetParams(), chainman.CurrentChainstate(), block,
                      chainman.m_blockman.LookupBlockIndex(block.hashPrevBlock), /*fCheckPOW=*/false,
                      /*fCheckMerkleRoot=*/true);
    return Bip22ResultFromState(state);
}

/** The 23 members of a template answer, in the order of the help (the answer itself puts "capabilities" first). */
std::vector<RPCResult> BlockTemplateResultDoc()
{
    const std::string adjusted{". Adjusted for the proposed BIP94 timewarp rule."};
    return {
        {Kind::Number, "version", "The preferred block version"},
        {Kind::Array, "rules", "specific block rules that are to be enforced",
         {{Kind::String, "", "name of a rule the client must understand to some extent; see BIP 9 for format"}}},
        {Kind::ObjectDynamic, "vbavailable", "set of pending, supported versionbit (BIP 9) softfork deployments",
         {{Kind::Number, "rulename",
           "identifies the bit number as indicating acceptance and readiness for the named softfork rule"}}},
        {Kind::Array, "capabilities", "", {{Kind::String, "value", "A supported feature, for example 'proposal'"}}},
        {Kind::Number, "vbrequired", "bit mask of versionbits the server requires set in submissions"},
        {Kind::String, "previousblockhash", "The hash of current highest block"},
        {Kind::String, "work_kind", "Work kind for this template: blake2b, sha256d, fp8gym, or poseidon2"},
        {Kind::Array, "transactions", "contents of non-coinbase transactions that should be included in the next block",
         {{Kind::Object, "", "",
           {
               {Kind::StringHex, "data", "transaction data encoded in hexadecimal (byte-for-byte)"},
               {Kind::StringHex, "txid", "transaction hash excluding witness data, shown in byte-reversed hex"},
               {Kind::StringHex, "hash", "transaction hash including witness data, shown in byte-reversed hex"},
               {Kind::Array, "depends", "array of numbers",
                {{Kind::Number, "",
                  "transactions before this one (by 1-based index in 'transactions' list) that must be present in "
                  "the final block if this one is"}}},
               {Kind::Number, "fee",
                "difference in value between transaction inputs and outputs (in tokens); for coinbase transactions, "
                "this is a negative Number of the total collected block fees (ie, not including the block subsidy); "
                "if key is not present, fee is unknown and clients MUST NOT assume there isn't one"},
               {Kind::Number, "priority", /*optional=*/true, "transaction coin-age priority (non-standard)"},
               {Kind::Number, "sigops",
                "total SigOps cost, as counted for purposes of block limits; if key is not present, sigop cost is "
                "unknown and clients MUST NOT assume it is zero"},
               {Kind::Number, "weight", "total transaction weight, as counted for purposes of block limits"},
           }}}},
        {Kind::ObjectDynamic, "coinbaseaux", "data that should be included in the coinbase's scriptSig content",
         {{Kind::StringHex, "key", "values must be in the coinbase (keys may be ignored)"}}},
        {Kind::Number, "coinbasevalue",
         "maximum allowable input to coinbase transaction, including the generation award and transaction fees (in "
         "tokens)"},
        {Kind::String, "longpollid", "an id to include with a request to longpoll on an update to this template"},
        {Kind::String, "target", "The hash target"},
        {Kind::NumberTime, "mintime",
         "The minimum timestamp appropriate for the next block time, expressed in UNIX epoch time" + adjusted},
        {Kind::Array, "mutable", "list of ways the block template may be changed",
         {{Kind::String, "value", "A way the block template may be changed, e.g. 'time', 'transactions', 'prevblock'"}}},
        {Kind::StringHex, "noncerange", "A range of valid nonces"},
        {Kind::Number, "sigoplimit", "limit of sigops in blocks"},
        {Kind::Number, "sizelimit", "limit of block size"},
        {Kind::Number, "weightlimit", /*optional=*/true, "limit of block weight"},
        {Kind::NumberTime, "curtime", "current timestamp in UNIX epoch time" + adjusted},
        {Kind::String, "bits", "compressed target of next block"},
        {Kind::Number, "height", "The height of the next block"},
        {Kind::StringHex, "signet_challenge", /*optional=*/true, "Only on signet"},
        {Kind::StringHex, "default_witness_commitment", /*optional=*/true,
         "a valid witness commitment for the unmodified block template"},
    };
}

// Runs in stages whose order matters: wait for the import, take cs_main, settle the mode, read the
// settings, check the connection, serve the long poll, check the client's rules, then choose
// between a private template and the shared cache. cs_main is held from the first look at the tip
// to the rendering of the answer, apart from the long-poll wait.
RPCHelpMan getblocktemplate()
{
    return RPCHelpMan{
        "getblocktemplate",
        "\nIf the request parameters include a 'mode' key, that is used to explicitly select between the default "
        "'template' request or a 'proposal'.\n"
        "It returns data needed to construct a block to work on.\n"
        "For full specification, see BIPs 22, 23, 9, and 145:\n"
        "    https://bips.dev/22/\n"
        "    https://bips.dev/23/\n"
        "    https://bips.dev/9/#getblocktemplate-changes\n"
        "    https://bips.dev/145/\n",
        {
            {"template_request", RPCArg::Type::OBJ, RPCArg::Optional::NO, "Format of the template",
             {
                 {"mode", RPCArg::Type::STR, RPCArg::Optional::OMITTED,
                  "This must be set to \"template\", \"proposal\" (see BIP 23), or omitted"},
                 {"blockmaxsize", RPCArg::Type::NUM, RPCArg::DefaultHint{"set by -blockmaxsize"},
                  "limit returned block to specified size (disables template cache)"},
                 {"blockmaxweight", RPCArg::Type::NUM, RPCArg::DefaultHint{"set by -blockmaxweight"},
                  "limit returned block to specified weight (disables template cache)"},
                 {"blockreservedsigops", RPCArg::Type::NUM, RPCArg::Default{400},
                  "reserve specified number of sigops in returned block for generation transaction (disables "
                  "template cache)"},
                 {"blockreservedsize", RPCArg::Type::NUM, RPCArg::Default{1000},
                  "reserve specified size in returned block for generation transaction (disables template cache)"},
                 {"blockreservedweight", RPCArg::Type::NUM, RPCArg::Default{8000},
                  "reserve specified weight in returned block for generation transaction (disables template cache)"},
                 {"capabilities", RPCArg::Type::ARR, RPCArg::Optional::OMITTED, "A list of strings",
                  {
                      {"str", RPCArg::Type::STR, RPCArg::Optional::OMITTED,
                       "client side supported feature, 'longpoll', 'coinbasevalue', 'proposal', "
                       "'skip_validity_test', 'serverlist', 'workid'"},
                  }},
                 {"rules", RPCArg::Type::ARR, RPCArg::Optional::NO, "A list of strings",
                  {
                      {"segwit", RPCArg::Type::STR, RPCArg::Optional::NO, "(literal) indicates client side segwit support"},
                      {"blake2b", RPCArg::Type::STR, RPCArg::Optional::OMITTED,
                       "(literal) indicates client side BLAKE2b header support"},
                      {"str", RPCArg::Type::STR, RPCArg::Optional::OMITTED, "other client side supported softfork deployment"},
                  }},
                 {"longpollid", RPCArg::Type::STR, RPCArg::Optional::OMITTED,
                  "delay processing request until the result would vary significantly from the \"longpollid\" of a "
                  "prior template"},
                 {"minfeerate", RPCArg::Type::NUM, RPCArg::DefaultHint{"set by -blockmintxfee"},
                  "only include transactions with a minimum tokens/vbyte (disables template cache)"},
                 {"work_kind", RPCArg::Type::STR, RPCArg::Default{"blake2b"},
                  "Work kind: blake2b, sha256d, fp8gym, or poseidon2"},
                 {"data", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTED,
                  "proposed block data to check, encoded in hexadecimal; valid only for mode=\"proposal\""},
             }},
        },
        {
            RPCResult{"If the proposal was accepted with mode=='proposal'", Kind::None, "", ""},
            RPCResult{"If the proposal was not accepted with mode=='proposal'", Kind::String, "", "According to BIP22"},
            RPCResult{"Otherwise", Kind::Object, "", "", BlockTemplateResultDoc()},
        },
        RpcExampleCli("getblocktemplate", "'{\"rules\": [\"segwit\"]}'") +
            RpcExampleCurl("getblocktemplate", "{\"rules\": [\"segwit\"]}"),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> JsonValue {
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            ChainstateManager& chainman{EnsureNodeChainman(node)};
            interfaces::Mining& miner{EnsureNodeMining(node)};
            // Before cs_main, which the import takes: the template is made on the tip it leaves.
            if (!miner.waitForStartImport(request.cancel.get())) {
                throw MakeJSONRPCError(JSONRPCErrorCode::ClientNotConnected, "Shutting down");
            }
            std::unique_lock lock{cs_main};
            uint256 tip{CHECK_NONFATAL(miner.getTip())->hash};

            node::BlockAssemblySettings options;
            node::ApplyBlockAssemblerArgs(EnsureAnyNodeArgs(request.context), options);
            // A clamped copy of the node's own settings, kept as the yardstick for
            // custom_settings. options itself stays as it is until the request's values have been
            // laid over it.
            const node::BlockAssemblySettings options_def{node::Clamped(options)};

            const JsonValue& req{self.ArgValue<const JsonValue&>("template_request")};
            std::string mode{"template"};
            // A string is taken as it stands and judged later, an absent or null mode means
            // "template", and a value of another type is refused at once.
            if (req["mode"].IsString()) {
                mode = req["mode"].get_str();
            } else if (!req["mode"].IsNull()) {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "Invalid mode");
            }
            const JsonValue lpval{req["longpollid"]};
            // A proposal leaves here, ahead of the settings, connection and rule checks, which
            // concern the making of a template and not the judging of a finished block.
            if (mode == "proposal") return ProposalResult(chainman, req["data"], tip);

            std::set<std::string> client_rules;
            // When "rules" is absent or not an array the set stays empty, and the request is
            // refused further down because it does not name segwit.
            if (req["rules"].IsArray()) {
                for (const JsonValue& rule : req["rules"].MemberValues()) client_rules.insert(rule.get_str());
            }
            constexpr uint64_t CEILING{87'841'638'446'235};
            ReadBoundedSetting(req, "blockmaxsize", options.nBlockMaxSize, 0, CEILING, "",
                               "Specified blockmaxsize (%llu) exceeds consensus maximum block size");
            ReadBoundedSetting(req, "blockmaxweight", options.nBlockMaxWeight, 0, CEILING, "",
                               "Specified blockmaxweight (%llu) exceeds consensus maximum block weight");
            // Out-of-range reserves would otherwise reach the settings' internal checks and answer as a node bug.
            ReadBoundedSetting(req, "blockreservedsize", options.block_reserved_size, 0, CEILING, "",
                               "Specified blockreservedsize (%llu) exceeds consensus maximum block size");
            // This setting has a lower bound above 0 and so needs a text for that side too. The
            // text spells the bound out instead of reading the constant, so the two have to be
            // changed together.
            ReadBoundedSetting(req, "blockreservedweight", options.block_reserved_weight,
                               node::MINIMUM_BLOCK_RESERVED_WEIGHT, CEILING,
                               "Specified blockreservedweight (%llu) is lower than minimum safety value of (2000)",
                               "Specified blockreservedweight (%llu) exceeds consensus maximum block weight");
            // The bound is a fiftieth of the size ceiling, the same ratio by which TemplateToJSON
            // derives the sigop limit from the cap.
            ReadBoundedSetting(req, "blockreservedsigops", options.coinbase_output_max_additional_sigops, 0,
                               CEILING / 50, "", "Specified blockreservedsigops (%llu) exceeds consensus maximum block sigops");
            if (!req["minfeerate"].IsNull()) {
                options.block_min_fee_rate = CFeeRate{ParseAmountValue(req["minfeerate"]), 100'000'000};
            }
            if (!req["work_kind"].IsNull()) options.work_kind = WorkKindIdFromName(req["work_kind"].get_str());
            // Clamped now that the request's values are in. Comparing unclamped options with the
            // clamped defaults could show a difference that has no effect and bypass the cache for
            // nothing.
            options = node::Clamped(options);
            // Worked out before the capabilities are read, so skip_validity_test does not count as
            // a custom setting and such a request may still be answered from a fresh cache.
            const bool custom_settings{!SameAssemblySettings(options, options_def)};
            if (req["capabilities"].IsArray()) {
                for (const JsonValue& cap : req["capabilities"].MemberValues()) {
                    if (cap.IsString() && cap.get_str() == "skip_validity_test") options.check_validity = false;
                }
            }
            // Comes after the settings have been read: a request with both an out-of-range setting
            // and an unknown mode hears about the setting first.
            if (mode != "template") throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "Invalid mode");

            // On the main network a template is only worth mining when the node hears the network's blocks.
            if (!miner.isTestChain()) {
                const CConnman& connman{EnsureNodeConnman(node)};
                if (connman.CountNodes(CConnman::CONNECTIONS_ALL) == 0) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::ClientNotConnected, "Orrindel is not connected!");
                }
                if (miner.inInitialBlockDownload()) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::ClientInInitialDownload,
                                           "Orrindel is in initial sync and waiting for blocks...");
                }
            }
            const CTxMemPool& mempool{EnsureNodeMempool(node)};
            CachedBlockTemplate& cache{g_block_template_cache};

            if (!lpval.IsNull()) {
                uint256 watched_hash;
                uint32_t watched_count;
                if (lpval.IsString()) {
                    const std::string& id{lpval.get_str()};
                    // Undoes what TemplateToJSON wrote: 64 hex digits of the parent's hash, then
                    // the pool's counter in decimal. An id with "17" after the hash watches that
                    // hash with a count of 17; with nothing after it the count is 0.
                    watched_hash = ParseHash256Param(JsonValue{id.substr(0, 64)}, "longpollid");
                    const std::string rest{id.size() > 64 ? id.substr(64) : std::string{}};
                    watched_count = LongPollCount(rest);
                } else {
                    // An id that is not a string names no template, so the wait is measured from
                    // the present tip and the cached template's counter.
                    watched_hash = tip;
                    watched_count = cache.template_tx_updates;
                }
                // Connecting a block needs cs_main, so holding it here would block the very change
                // being waited for. Another call may rebuild the cache meanwhile, which is why its
                // freshness is judged after the lock is taken again.
                lock.unlock();
                WaitForTemplateChange(miner, mempool, watched_hash, watched_count, tip, IsRPCRunning,
                                      request.cancel.get());
                lock.lock();
                // The hash returned by the wait is dropped and the tip read anew, since it may
                // have moved again before the lock was regained.
                tip = CHECK_NONFATAL(miner.getTip())->hash;
                // A stop ends the wait well before the RPC server stops running: whatever the cache, the poll was
                // cut, not answered.
                ThrowIfStopping(chainman);
            }

            const Consensus::Params& consensus{chainman.GetConsensus()};
            // Asked before segwit, so that a signet client that names neither rule gets the
            // message listing both.
            if (consensus.fSignetBlocks && !client_rules.contains("signet")) {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                       "getblocktemplate must be called with the signet rule set (call with "
                                       "{\"rules\": [\"segwit\", \"signet\"]})");
            }
            if (!client_rules.contains("segwit")) {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                       "getblocktemplate must be called with the segwit rule set (call with "
                                       "{\"rules\": [\"segwit\"]})");
            }

            // A change of tip makes the cache useless at once, with no grace. The null test comes
            // first because there is no parent before the first build or after one that failed.
            const bool cache_valid{cache.pindexPrev && cache.pindexPrev->GetBlockHash() == tip};
            // On an unchanged tip the template is reused while the pool's counter stands still, or
            // else for 5 seconds. Built at second 100 with the pool changed since, it is served
            // through second 105 and replaced from 106.
            const bool cache_fresh{cache_valid &&
                                   (mempool.GetTransactionsUpdatedCount() == cache.template_tx_updates ||
                                    GetTimeSeconds() - cache.template_build_time <= 5)};
            // These templates stay out of the cache. One with custom limits would be wrong for
            // other callers, and one built without the validity test must not be stored for
            // callers who expect that test.
            if (custom_settings || (!cache_fresh && !options.check_validity)) {
                // Read before the build, so that a pool change arriving during it leaves this
                // count behind the pool's, and a long poll on the resulting id notices the change.
                const uint32_t updates{mempool.GetTransactionsUpdatedCount()};
                const CBlockIndex* prev{chainman.m_blockman.LookupBlockIndex(tip)};
                const std::unique_ptr<interfaces::BlockTemplate> tmpl{miner.makeBlockTemplate(options)};
                CHECK_NONFATAL(tmpl);
                return TemplateToJSON(chainman.GetParams(), chainman, tmpl.get(), prev, client_rules, updates);
            }
            if (!cache_fresh) {
                // Requests that differ have left through the branch above, so this holds by
                // construction. It protects the shared cache should the conditions there be
                // altered.
                CHECK_NONFATAL(SameAssemblySettings(options, options_def));
                // Marked unusable before the build begins. If createNewBlock throws or yields
                // nothing, the next call finds null and builds again instead of pairing the old
                // template with new figures.
                cache.pindexPrev = nullptr;
                cache.template_tx_updates = mempool.GetTransactionsUpdatedCount();
                const CBlockIndex* prev{chainman.m_blockman.LookupBlockIndex(tip)};
                cache.template_build_time = GetTimeSeconds();
                cache.block_template = miner.createNewBlock(node::BlockAssemblySettings{});
                // None is made once a shutdown is requested; the cache stays unusable (pindexPrev is null).
                if (!cache.block_template) ThrowIfStopping(chainman);
                CHECK_NONFATAL(cache.block_template);
                // Set last, once the other fields are complete, because this is what makes the
                // cache count as valid.
                cache.pindexPrev = prev;
            }
            CHECK_NONFATAL(cache.pindexPrev);
            // The stored counter is passed, not the pool's present one. A template served during
            // its grace thus keeps its older count, and a long poll on its id can tell that the
            // pool has moved on.
            return TemplateToJSON(chainman.GetParams(), chainman, cache.block_template.get(), cache.pindexPrev,
                                  client_rules, cache.template_tx_updates);
        },
    };
}
} // namespace

// Maps a validation state to a BIP 22 answer, for submitblock and for proposals. Null is
// acceptance, a string is a verdict or an open outcome, and an exception is a failure of the node.
// The disk-space case has to be picked out before the general error case throws.
JsonValue Bip22ResultFromState(const BlockValidationState& state)
{
    if (state.IsValid()) return JsonValue{};
    // Not stored for lack of disk space: no verdict on the block, which may be submitted again later.
    if (state.IsError() && state.GetRejectReason() == BLOCK_DISK_SPACE_LOW) return BLOCK_DISK_SPACE_LOW;
    if (state.IsError()) throw MakeJSONRPCError(JSONRPCErrorCode::VerifyError, state.ToString());
    if (state.IsInvalid()) {
        const std::string& reason{state.GetRejectReason()};
        // A refusal without a reason still needs a text, since a null answer would read as
        // acceptance.
        return reason.empty() ? JsonValue{"rejected"} : JsonValue{reason};
    }
    return "valid?";
}

// Tries nonces upwards from the block's current one. False means that the budget is spent or the
// node is stopping; true with block_out set means success; true with block_out empty means that
// the nonces ran out and a new template is needed. tries is the caller's running budget and is
// lowered in place.
bool searchBlockNonce(ChainstateManager& chainman, CBlock&& block, uint64_t& tries,
                      std::shared_ptr<const CBlock>& block_out, bool process_new_block)
{
    // Cleared first, so that a pointer left from an earlier search cannot be taken for a result of
    // this one.
    block_out.reset();
    // The hash under test covers the merkle root, which must therefore be final before the first
    // nonce is checked. generateblock relies on this after adding its transactions.
    block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
    if (tries == 0) return false;
    const Consensus::Params& consensus{chainman.GetConsensus()};
    constexpr uint32_t LAST_NONCE{std::numeric_limits<uint32_t>::max()};
    // Failed nonces are what the budget pays for: if the third one succeeds on a budget of 5, two
    // have been charged and 3 remain for the caller. The highest nonce serves as the end mark and
    // is not itself checked.
    while (block.nNonce != LAST_NONCE && !CheckProofOfWork(block, consensus) && !chainman.m_interrupt) {
        ++block.nNonce;
        // The test follows the decrement, so a budget of 1 still allows one check: the first nonce
        // is tried and the search ends if it fails.
        if (--tries == 0) return false;
    }
    // A stop outranks a nonce found at the same moment: the block is dropped and not submitted to
    // a node that is shutting down.
    if (tries == 0 || chainman.m_interrupt) return false;
    if (block.nNonce == LAST_NONCE) return true; // this template's nonce space is used up
    // block is moved from here and must not be read afterwards; from now on the shared, constant
    // block is the one that validation and the caller see.
    block_out = std::make_shared<const CBlock>(std::move(block));
    if (!process_new_block) return true;
    if (!chainman.ProcessNewBlock(block_out, /*force_processing=*/true, /*min_pow_checked=*/true, nullptr)) {
        // Lack of disk space gets its own message because it says nothing against the block. Both
        // cases throw, since a return of false would look like a spent budget.
        if (chainman.BlockStorageSpaceLow()) {
            throw MakeJSONRPCError(JSONRPCErrorCode::MiscError, node::DISK_SPACE_TOO_LOW);
        }
        ThrowBlockNotAccepted();
    }
    return true;
}

// Returns false, with the parser's reason in error, for text that is not a descriptor, so that a
// caller may try another reading. It throws for a descriptor that parses but does not stand for
// one derivable script.
bool getScriptFromDescriptor(const std::string& descriptor, CScript& script, std::string& error)
{
    FlatSigningProvider key_provider;
    const std::vector<std::unique_ptr<Descriptor>> descriptors{ParseDescriptors(descriptor, key_provider, error)};
    if (descriptors.empty()) return false;
    if (descriptors.size() > 1) {
        throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "Multipath descriptor not accepted");
    }
    const Descriptor& desc{*descriptors.front()};
    // A ranged descriptor yields a different script for each index, so the expansion at index 0
    // below would silently pick one of them.
    if (desc.IsRange()) {
        throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                               "Ranged descriptor not accepted. Maybe pass through deriveaddresses first?");
    }
    FlatSigningProvider provider;
    std::vector<CScript> scripts;
    // Fails when the public data is not enough, as with hardened derivation from an extended
    // public key. key_provider supplies the private keys that the descriptor text itself
    // contained.
    if (!desc.ExpandScripts(0, key_provider, scripts, provider)) {
        throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey, "Cannot derive script without private keys");
    }
    // The choice below tells the cases apart by the number of scripts, so a count outside 1 to 4
    // is stopped here before an index could miss.
    CHECK_NONFATAL(scripts.size() > 0 && scripts.size() <= 4);
    // combo() of a compressed key gives four scripts, the third its witness key hash; of an uncompressed key two,
    // the second its key hash.
    script = scripts.size() == 1 ? scripts[0] : scripts.size() == 4 ? scripts[2] : scripts[1];
    return true;
}

// Mines up to count blocks and returns the identities of those accepted. The try budget covers the
// whole run, because searchBlockNonce lowers the same variable each time. When it runs out or a
// stop comes, the blocks found so far are returned without an error, so a caller should count the
// hashes.
JsonValue generateBlocks(ChainstateManager& chainman, node::NodeContext& node, const CScript& coinbase_script,
                         int count, uint64_t tries, uint8_t work_kind, util::Cancellation* cancel)
{
    // A block made before the start's import ends would build on a tip the import is about to move.
    if (count > 0 && !EnsureNodeMining(node).waitForStartImport(cancel)) ThrowBlockNotAccepted();
    JsonValue hashes{JsonValue::Array};
    try {
        while (count > 0 && !chainman.m_interrupt) {
            node::BlockAssemblySettings settings;
            settings.coinbase_script = coinbase_script;
            settings.work_kind = work_kind;
            // Made anew on each round, because an accepted block moves the tip and the next one
            // has to build on it.
            const std::unique_ptr<interfaces::BlockTemplate> block_template{MakeMiningTemplate(node, settings)};
            if (!block_template) break; // the stop came after the look at the signal above
            std::shared_ptr<const CBlock> block_out;
            // The search gets its own copy of the template's block, which it changes and then
            // moves from.
            if (!searchBlockNonce(chainman, CBlock{block_template->block()}, tries, block_out,
                                  /*process_new_block=*/true)) {
                break;
            }
            // An empty block_out after a true result means that the nonces ran out. count stays as
            // it is, and the loop goes round with a new template and what is left of the budget.
            if (block_out) {
                --count;
                hashes.AppendElement(GetBlockIdentity(*block_out).GetHex());
            }
        }
    } catch (...) {
        // The blocks mined before the failure were accepted all the same: they are kept too.
        (void)chainman.WriteBlockIndexNow();
        // The client sees the cause of the failure. The hashes gathered so far are not returned in
        // this case, although their blocks remain accepted.
        throw;
    }
    // Also reached when the loop was left early. Writing before the return keeps the client from
    // being given hashes of blocks that a crash could still lose.
    EnsureChainChangesDurable(chainman);
    return hashes;
}

// Renders a template for one client. The block is read and not altered, so a cached template can
// be rendered again for others; the time, version and rules are worked out in local copies. A
// client that does not name a rule it must know is refused by an exception. Without a parent the
// height is 0.
JsonValue TemplateToJSON(const CChainParams& chainparams, ChainstateManager& chainman,
                         interfaces::BlockTemplate* block_template, const CBlockIndex* pindexPrev,
                         const std::set<std::string>& client_rules, uint32_t tx_updates)
{
    CHECK_NONFATAL(block_template);
    const CBlock& block{block_template->block()};
    const Consensus::Params& consensus{chainparams.GetConsensus()};
    const int32_t height{pindexPrev ? pindexPrev->nHeight + 1 : 0};
    // Before segwit, sigops and limits are reported in the older, unscaled units. This one flag
    // switches them together, so that the counts and the limits a client compares stay in the same
    // unit.
    const bool pre_segwit{height < consensus.nSegwitHeight};

    JsonValue capabilities{JsonValue::Array};
    capabilities.AppendElement("proposal");
    capabilities.AppendElement("work_kind");

    // Each entry is a fresh object of distinct keys: members are appended without a key search.
    JsonValue transactions{JsonValue::Array};
    transactions.ReserveElements(block.vtx.size());
    std::map<Txid, int64_t> positions;
    for (size_t p = 0; p < block.vtx.size(); ++p) {
        const CTransaction& tx{*block.vtx[p]};
        // The coinbase takes position 0 although it is left out of the list. The first listed
        // transaction thus has position 1, which is the 1-based numbering that "depends" uses.
        positions.emplace(tx.GetHash(), int64_t(p));
        if (tx.IsCoinBase()) continue;
        JsonValue entry{JsonValue::Object};
        entry.AppendMember("data", EncodeHexTransaction(tx));
        entry.AppendMember("txid", tx.GetHash().GetHex());
        entry.AppendMember("hash", tx.GetWtxid().GetHex());
        JsonValue depends{JsonValue::Array};
        for (const CTxIn& in : tx.vin) {
            // Parents stand before their children in a block, so the in-block parents are in the
            // map by now. An input that spends an output from an earlier block is not found and
            // adds nothing.
            if (const auto it{positions.find(in.prevout.hash)}; it != positions.end()) depends.AppendElement(it->second);
        }
        entry.AppendMember("depends", std::move(depends));
        // The fee, sigop and priority lists are indexed like block.vtx, coinbase included, hence p
        // and not the place in the answer's list. at() throws if a list is too short.
        entry.AppendMember("fee", block_template->txFees().at(p));
        int64_t sigops{block_template->txSigops().at(p)};
        if (pre_segwit) {
            // Without segwit the cost is a plain count times the scale factor, so a remainder
            // would mean a faulty count. At a factor of 4, a cost of 80 is reported as 20.
            CHECK_NONFATAL(sigops % WITNESS_SCALE_FACTOR == 0);
            sigops /= WITNESS_SCALE_FACTOR;
        }
        entry.AppendMember("sigops", sigops);
        entry.AppendMember("weight", GetTransactionWeight(tx));
        if (!block_template->txPriorities().empty()) entry.AppendMember("priority", block_template->txPriorities().at(p));
        transactions.AppendElement(std::move(entry));
    }

    // Works on a copy, so that refreshing the time leaves the template's block as it was built.
    // Target, bits and curtime are read from this copy after the update and therefore belong
    // together.
    CBlockHeader header{block.GetBlockHeader()};
    node::UpdateBlockTime(&header, consensus, pindexPrev);
    header.nNonce = 0;
    // Judged by the time that the block would carry, taken after the update above.
    if (SoftwareExpiryPassed(header.GetBlockTime())) {
        throw MakeJSONRPCError(JSONRPCErrorCode::ClientNotConnected, "node software has expired");
    }
    const arith_uint256 target{SetCompactTarget(header.nBits)};

    JsonValue result{JsonValue::Object};
    result.PutMember("capabilities", std::move(capabilities));

    JsonValue rules{JsonValue::Array};
    rules.AppendElement("csv");
    // By BIP 9's convention a leading "!" marks a rule that the client must understand in order to
    // use the template. "csv" goes out without it.
    if (!pre_segwit) rules.AppendElement("!segwit");
    if (chainparams.GetNetworkType() == NetworkType::Signet) rules.AppendElement("!signet");
    if (block.is_v2) {
        // For a v2 block the four kinds are announced together, whichever of them this template
        // uses, while the demand on the client concerns "blake2b" alone.
        for (const char* kind : {"!blake2b", "!sha256d", "!fp8gym", "!poseidon2"}) rules.AppendElement(kind);
        if (!client_rules.contains("blake2b")) {
            throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                   "Support for 'blake2b' rule requires explicit client support");
        }
    }

    // The top bit is cut off here and put back from is_v2 when the version is written, so the
    // deployment loop works on the remaining bits.
    uint32_t version{header.VersionWord() & 0x7fffffffU};
    uint32_t required{0};
    JsonValue available{JsonValue::Object};
    for (size_t i = 0; i < Consensus::MAX_VERSION_BITS_DEPLOYMENTS; ++i) {
        const auto dep{static_cast<Consensus::DeploymentIndex>(i)};
        const VBDeploymentInfo& info{VersionBitsDeploymentInfo[i]};
        const Consensus::VersionBitsDeployment& deployment{consensus.Deployment(dep)};
        // gbt_force decides how strict a deployment is towards the client. When it is set, the
        // name goes out without "!", the bit is not cleared for a client that omits the rule, and
        // an active rule does not lead to a refusal.
        const std::string rule_name{info.gbt_force ? std::string{info.name} : "!" + std::string{info.name}};
        uint32_t mask{uint32_t{1} << deployment.bit};
        const DeploymentState state{chainman.m_deployment_cache.GetState(pindexPrev, consensus, dep)};
        switch (state) {
        case DeploymentState::DEFINED:
        case DeploymentState::FAILED:
        case DeploymentState::EXPIRED:
            break;
        case DeploymentState::LOCKED_IN:
        case DeploymentState::STARTED: {
            if (state == DeploymentState::LOCKED_IN) {
                // Below the unlock height the mask lets through bits 0 to 9, 12, 13 and 28 to 31.
                // A locked-in deployment on bit 12 is signalled at once, while one on bit 10 is
                // masked to 0 and leaves version alone until that height.
                const uint32_t set_mask{height < 0 || height < consensus.nVersionReservedUnlockHeight
                                            ? mask & 0xf00033ffU
                                            : mask};
                version |= set_mask;
            }
            available.PutMember(rule_name, deployment.bit);
            if (state == DeploymentState::STARTED &&
                deployment.max_activation_height != Consensus::VersionBitsDeployment::NO_HEIGHT_LIMIT) {
                const int64_t window{consensus.nMinerConfirmationWindow};
                const int64_t max_height{deployment.max_activation_height};
                // Marks the last full window whose signalling can still lead to activation in
                // time. With a window of 2016 and a maximum height of 10080 it covers heights 6048
                // to 8063; lock-in then fills the window up to 10079.
                if (max_height - 2 * window <= height && height < max_height - window) required |= mask;
            }
            // A client that does not list the rule gets the bit cleared, so that it does not
            // signal for something it may not enforce. The deployment still appears under
            // "vbavailable".
            if (!client_rules.contains(info.name) && !info.gbt_force) version &= ~mask;
            break;
        }
        case DeploymentState::ACTIVE:
            rules.AppendElement(rule_name);
            // An active rule binds the block whatever its version bits say, so clearing a bit
            // would not help a client that does not know it. The request is refused instead.
            if (!client_rules.contains(info.name) && !info.gbt_force) {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                       textformat::format("Support for '%s' rule requires explicit client support",
                                                          info.name));
            }
            break;
        }
    }
    if (pindexPrev) rules.AppendElement("reduced_data");

    // Derived from the parent's cap and counters for this height, so the limits belong to the
    // block being made and not to the tip. Without a parent the calculation starts from a cap of 0
    // and blank counters.
    uint64_t cap{pindexPrev ? FlexCapFromWindowStats(pindexPrev->m_flex_state.cap, pindexPrev->m_flex_state.counters,
                                                     height, consensus.nHalvingInterval)
                            : FlexCapFromWindowStats(0, {}, height, consensus.nHalvingInterval)};
    // A cap of 4,000,000 gives 80,000 sigops. Before segwit, at a scale factor of 4, the same cap
    // would be reported as 20,000 sigops and a size of 1,000,000.
    uint64_t sigop_limit{cap / 50};
    uint64_t size_limit{cap};
    if (pre_segwit) {
        CHECK_NONFATAL(sigop_limit % uint64_t(WITNESS_SCALE_FACTOR) == 0);
        CHECK_NONFATAL(size_limit % uint64_t(WITNESS_SCALE_FACTOR) == 0);
        sigop_limit /= WITNESS_SCALE_FACTOR;
        size_limit /= WITNESS_SCALE_FACTOR;
    }

    // Stays in force when no kind can be read from the header or its index has no entry.
    std::string work_kind{"blake2b"};
    if (const auto kind{WorkKindOfHeader(block, consensus.nVersionReservedUnlockHeight)}) {
        if (const Consensus::WorkKind* k{WorkKindAtIndex(*kind)}) work_kind = std::string{k->Name()};
    }

    // Widened to 64 bits, so that a version with its top bit set goes out as a positive number.
    result.PutMember("version", uint64_t{version | (header.is_v2 ? 0x80000000U : 0U)});
    result.PutMember("rules", std::move(rules));
    result.PutMember("vbavailable", std::move(available));
    result.PutMember("vbrequired", uint64_t{required});
    result.PutMember("previousblockhash", block.hashPrevBlock.GetHex());
    result.PutMember("work_kind", work_kind);
    result.PutMember("transactions", std::move(transactions));
    result.PutMember("coinbaseaux", JsonValue{JsonValue::Object});
    // Read from the template's own coinbase, so it counts the fees of the listed transactions. A
    // client that leaves some of them out has to claim less.
    result.PutMember("coinbasevalue", block.vtx.at(0)->vout.at(0).nValue);
    // getblocktemplate splits this id at character 64, so the hash must stand first and in full
    // length. A change to the format has to be made in both places.
    result.PutMember("longpollid", (pindexPrev ? pindexPrev->GetBlockHash().GetHex() : uint256{}.GetHex()) +
                                       std::to_string(tx_updates));
    result.PutMember("target", target.GetHex());
    result.PutMember("mintime", node::GetMinimumBlockTime(pindexPrev, consensus.DifficultyAdjustmentInterval()));
    JsonValue mutable_fields{JsonValue::Array};
    for (const char* field : {"time", "transactions", "prevblock"}) mutable_fields.AppendElement(field);
    result.PutMember("mutable", std::move(mutable_fields));
    result.PutMember("noncerange", "00000000ffffffff");
    result.PutMember("sigoplimit", sigop_limit);
    result.PutMember("sizelimit", size_limit);
    if (!pre_segwit) result.PutMember("weightlimit", cap);
    result.PutMember("curtime", header.GetBlockTime());
    result.PutMember("bits", textformat::format("%08x", header.nBits));
    result.PutMember("height", int64_t{height});
    if (chainparams.GetNetworkType() == NetworkType::Signet) {
        result.PutMember("signet_challenge", EncodeHex(consensus.signetChallenge));
    }
    if (!block_template->coinbaseCommitment().empty()) {
        result.PutMember("default_witness_commitment", EncodeHex(block_template->coinbaseCommitment()));
    }
    return result;
}

// Estimates the hash rate as the work in a window of blocks divided by the time they span. The
// caller has to keep the chain from changing during the walk, as getnetworkhashps does by holding
// cs_main.
JsonValue NetworkHashesPerSecond(const CHeightChain& chain, const Consensus::Params& consensus, int nblocks, int height)
{
    if (nblocks < -1 || nblocks == 0) {
        throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "Invalid nblocks. Must be a positive number or -1.");
    }
    if (height < -1 || height > chain.Height()) {
        throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "Block does not exist at specified height");
    }
    const CBlockIndex* end{height == -1 ? chain.Tip() : chain[height]};
    // An empty chain or the genesis block offers no earlier block to measure against, so the
    // estimate is 0 and not an error.
    if (end == nullptr || end->nHeight == 0) return 0;
    int64_t window{nblocks};
    if (nblocks == -1) {
        const int64_t interval{consensus.DifficultyAdjustmentInterval()};
        // Reaches back to the block just before the current difficulty period. At height 4100 with
        // an interval of 2016, 4100 % 2016 is 68, the window is 69 and the walk ends at block
        // 4031, one below the period's first block.
        window = (interval > 0 ? end->nHeight % interval : 0) + 1;
    }
    // Asking for 120 blocks at height 50 walks 50 steps and ends at the genesis block.
    window = std::min<int64_t>(window, end->nHeight);
    const CBlockIndex* start{end};
    int64_t min_time{end->BlockTime()};
    int64_t max_time{min_time};
    for (int64_t i = 0; i < window && start->pprev; ++i) {
        start = start->pprev;
        // Block times need not rise with height, so both extremes are tracked along the walk. The
        // difference between the two end blocks could be zero or negative.
        min_time = std::min(min_time, start->BlockTime());
        max_time = std::max(max_time, start->BlockTime());
    }
    // Equal times would mean a division by zero below.
    if (min_time == max_time) return 0;
    // Chain work is cumulative, so the difference covers the blocks after start up to and
    // including end. Work of 7,200,000 over 72,000 seconds gives 100 hashes per second.
    const arith_uint256 work{end->nChainWork - start->nChainWork};
    return work.getdouble() / double(max_time - min_time);
}

// Waits until the tip leaves watched_hash, the pool's counter is found to differ from
// watched_count, or the node stops. The caller must not hold cs_main. The returned tip is a
// snapshot that may be out of date by the time it is used.
uint256 WaitForTemplateChange(interfaces::Mining& miner, const CTxMemPool& mempool, const uint256& watched_hash,
                              uint32_t watched_count, uint256 tip, const std::function<bool()>& running,
                              util::Cancellation* cancel)
{
    // The first wait lasts up to 60 seconds and later ones up to 10. A change in the pool alone is
    // therefore noticed after a minute at the earliest, while a new tip ends the wait as soon as
    // it is seen.
    double timeout_ms{60000};
    while (tip == watched_hash && running()) {
        const std::optional<interfaces::BlockRef> moved{miner.waitForTipChange(watched_hash, timeout_ms, cancel)};
        // An empty result ends the wait with the tip as last seen. getblocktemplate then asks
        // ThrowIfStopping whether a stop was the cause.
        if (!moved) break;
        tip = moved->hash;
        if (mempool.GetTransactionsUpdatedCount() != watched_count) break;
        timeout_ms = 10000;
    }
    return tip;
}

// Fills next with the figures of a block that would follow tip now. It starts from the tip's
// header so that its format carries over, then replaces parent, height and time. The bits are
// computed after the time, because on networks with a minimum-difficulty rule they can depend on
// it.
void NextEmptyBlockFromTip(const CBlockIndex& tip, const Consensus::Params& consensus, CBlockIndex& next)
{
    CBlockHeader header{tip.RebuildHeader()};
    header.hashPrevBlock = tip.GetBlockHash();
    header.committed_height = tip.nHeight + 1;
    if (!header.is_v2) SetHeaderWorkKind(header, 0);
    node::UpdateBlockTime(&header, consensus, &tip);
    // The cast merely satisfies the type of pprev, and nothing is written through it here. next
    // must not be used after tip is gone.
    next.pprev = const_cast<CBlockIndex*>(&tip);
    next.nTime = header.nTime;
    next.nBits = NextWorkRequiredBits(&tip, header, consensus);
    next.nNonce = 0;
    next.nHeight = tip.nHeight + 1;
}

// Drops the cached template and its pointer into the block index. If that index is destroyed, this
// has to run before the next getblocktemplate, which would otherwise follow a dangling pindexPrev.
// Takes cs_main itself.
void ResetBlockTemplateCache()
{
    std::lock_guard lock{cs_main};
    g_block_template_cache.pindexPrev = nullptr;
    g_block_template_cache.block_template.reset();
    g_block_template_cache.template_tx_updates = 0;
    g_block_template_cache.template_build_time = 0;
}

void AddMiningRPCCommands(RPCCommandTable& table)
{
    // The table receives pointers to these elements, so they must not go away when the function
    // returns.
    static const CRPCCommand commands[]{
        {"mining", &getnetworkhashps},
        {"mining", &getmininginfo},
        {"mining", &prioritisetransaction},
        {"mining", &getprioritisedtransactions},
        {"mining", &getblocktemplate},
        {"mining", &submitblock},
        {"mining", &submitheader},
        {"hidden", &generatetoaddress},
        {"hidden", &generatetodescriptor},
        {"hidden", &generateblock},
        {"hidden", &generate},
    };
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}
