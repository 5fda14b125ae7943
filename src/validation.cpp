#include <validation.h>

#include <coins.h>
#include <consensus/flex_weight.h>
#include <consensus/merkle.h>
#include <consensus/params.h>
#include <consensus/tx_check.h>
#include <consensus/tx_verify.h>
#include <consensus/validation.h>
#include <consensus/work/kind.h>
#include <consensus/work/retarget.h>
#include <deploymentinfo.h>
#include <hash.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <kernel/software_expiry.h>
#include <logging.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <script/script_flags.h>
#include <script/sigcache.h>
#include <script/sigchecker.h>
#include <script/sighash.h>
#include <script/validation_cache.h>
#include <serialize.h>
#include <signet.h>
#include <textformat.h>
#include <txmempool.h>
#include <undo.h>
#include <util/check.h>
#include <util/time.h>
#include <validationinterface.h>
#include <versionbits.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

std::optional<ScriptFailure> CScriptCheck::operator()() const
{
    const CTxIn& input{m_tx->vin.at(m_input_index)};
    std::string debug{textformat::format("input %i of %s (wtxid %s), spending %s:%i", m_input_index,
                                         m_tx->GetHash().ToString(), m_tx->GetWtxid().ToString(),
                                         input.prevout.hash.ToString(), input.prevout.n)};
    if (!m_txdata) return ScriptFailure{SCRIPT_ERR_UNKNOWN_ERROR, std::move(debug)};

    ScriptError error{SCRIPT_ERR_UNKNOWN_ERROR};
    bool ok;
    if (m_signature_cache) {
        const CachingTransactionSignatureChecker checker{m_tx, m_input_index, m_spent_output.nValue, m_cache_store,
                                                         *m_signature_cache, *m_txdata};
        ok = VerifyScriptPair(input.scriptSig, m_spent_output.scriptPubKey, &input.scriptWitness, m_flags, checker,
                              &error);
    } else {
        const TransactionSignatureChecker checker{m_tx, m_input_index, m_spent_output.nValue, *m_txdata,
                                                  MissingDataBehavior::Abort};
        ok = VerifyScriptPair(input.scriptSig, m_spent_output.scriptPubKey, &input.scriptWitness, m_flags, checker,
                              &error);
    }
    if (ok) return std::nullopt;
    return ScriptFailure{error, std::move(debug)};
}

bool CheckInputScripts(const CTransaction& tx, TxValidationState& state, const CCoinsViewCache& view, uint32_t flags,
                       bool cache_sig_store, bool cache_full_script_store, PrecomputedTransactionData& txdata,
                       ValidationCache& validation_cache, std::vector<CScriptCheck>* checks_out)
{
    if (tx.IsCoinBase()) return true;
    if (checks_out) checks_out->reserve(checks_out->size() + tx.vin.size());

    // A transaction whose scripts all passed under these flags before passes again without running them. A block
    // connected for real consumes the entry (its slot becomes reusable); mempool acceptance keeps it.
    const uint256 cache_key{validation_cache.ScriptExecutionKey(tx.GetWtxid().ToUint256(), flags)};
    if (validation_cache.m_script_exec_cache.Contains(cache_key, !cache_full_script_store)) return true;

    if (!txdata.m_spent_outputs_ready) {
        std::vector<CTxOut> spent_outputs;
        spent_outputs.reserve(tx.vin.size());
        for (const CTxIn& input : tx.vin) {
            const Coin& coin{view.PeekCoin(input.prevout)};
            Assert(!coin.IsSpent());
            spent_outputs.push_back(coin.out);
        }
        // The unified signature hash of the ML-DSA spends needs every midstate.
        txdata.Prepare(tx, std::move(spent_outputs), (flags & SCRIPT_VERIFY_HARDFORK) != 0);
    }
    Assert(txdata.m_spent_outputs.size() == tx.vin.size());

    for (unsigned int i = 0; i < tx.vin.size(); ++i) {
        CScriptCheck check{txdata.m_spent_outputs[i], tx, i, flags, cache_sig_store, &txdata,
                           &validation_cache.m_signature_cache};
        if (checks_out) {
            checks_out->push_back(std::move(check));
            continue;
        }
        std::optional<ScriptFailure> failure{check()};
        if (!failure) continue;
        if ((flags & STANDARD_NOT_MANDATORY_VERIFY_FLAGS) != 0) {
            // Which rules did the input break? Without the policy-only flags a policy failure disappears.
            const CScriptCheck mandatory{txdata.m_spent_outputs[i], tx, i, flags & ~STANDARD_NOT_MANDATORY_VERIFY_FLAGS,
                                         cache_sig_store, &txdata, &validation_cache.m_signature_cache};
            std::optional<ScriptFailure> mandatory_failure{mandatory()};
            if (!mandatory_failure) {
                return state.MarkInvalid(TxValidationResult::TX_NOT_STANDARD,
                                         textformat::format("mempool-script-verify-flag-failed (%s)",
                                                            ScriptErrorText(failure->first)),
                                         std::move(failure->second));
            }
            failure = std::move(mandatory_failure);
        }
        return state.MarkInvalid(TxValidationResult::TX_CONSENSUS,
                                 textformat::format("mandatory-script-verify-flag-failed (%s)",
                                                    ScriptErrorText(failure->first)),
                                 std::move(failure->second));
    }

    if (cache_full_script_store && !checks_out) validation_cache.m_script_exec_cache.Insert(cache_key);
    return true;
}


namespace {

constexpr std::array<unsigned char, 6> WITNESS_COMMITMENT_HEADER{0x6a, 0x24, 0xaa, 0x21, 0xa9, 0xed};

/** A header this far (in seconds) ahead of the node's clock is too new. */
constexpr int64_t MAX_FUTURE_BLOCK_TIME = 2 * 60 * 60;
/** The first block of a difficulty period may be at most this much earlier than its parent. */
constexpr int64_t MAX_TIMEWARP = 600;
/** The software-expiry test also looks at the median time past this many blocks back. */
constexpr int32_t SOFTWARE_EXPIRY_LOOKBACK = 144;
/** Block subsidy before any halving: 50 coins. */
constexpr CAmount BASE_SUBSIDY = 5000000000;
/** Script flags every block after the genesis block adds. */
constexpr uint32_t POST_GENESIS_SCRIPT_FLAGS = SCRIPT_VERIFY_UPGRADABLE_WITNESS_VERSION |
                                               SCRIPT_VERIFY_UPGRADABLE_TAPROOT_VERSION |
                                               SCRIPT_VERIFY_UPGRADABLE_OP_SUCCESS | SCRIPT_VERIFY_REDUCED_DATA |
                                               SCRIPT_VERIFY_HARDFORK;
/** A legacy signature-operation sum at or above this fails whatever the limit (its cost would not fit). */
constexpr uint64_t MAX_LEGACY_SIGOPS_SUM = uint64_t{1} << 62;

/** The result for a failure in header fields outside the identity: BLOCK_MUTATED when the identity leaves them out,
 *  else the rule's own result. */
BlockValidationResult UncommittedFieldResult(const CBlockHeader& header, BlockValidationResult result)
{
    return IdentityCoversWholeHeader(header) ? result : BlockValidationResult::BLOCK_MUTATED;
}

uint64_t SizeWithoutWitness(const CBlock& block) { return GetSerializedSize(block, TX_PARAMS_NO_WITNESS); }

/** The double SHA-256 of a witness merkle root followed by a 32-byte reserved value. */
uint256 WitnessCommitmentHash(const uint256& root, std::span<const unsigned char> reserved_value)
{
    return Hash(std::span<const std::byte>{std::as_bytes(std::span{root})},
                std::span<const std::byte>{std::as_bytes(reserved_value)});
}

/** The legacy signature-operation sum, with its cost, is within the limits of cap. */
bool LegacySigOpsWithin(const CBlock& block, uint64_t cap)
{
    uint64_t sum = 0;
    for (const CTransactionRef& tx : block.vtx) {
        sum += LegacySigOpCount(*tx);
        if (sum >= MAX_LEGACY_SIGOPS_SUM) return false;
    }
    return sum * 4 <= FlexLimits::FromCap(cap).max_block_sigops_cost;
}

} // namespace

int GetWitnessCommitmentIndex(const CBlock& block)
{
    if (block.vtx.empty()) return NO_WITNESS_COMMITMENT;
    const std::vector<CTxOut>& outputs = block.vtx[0]->vout;
    for (size_t i = outputs.size(); i-- > 0;) {
        const CScript& script = outputs[i].scriptPubKey;
        if (script.size() >= MINIMUM_WITNESS_COMMITMENT &&
            std::equal(WITNESS_COMMITMENT_HEADER.begin(), WITNESS_COMMITMENT_HEADER.end(), script.begin())) {
            return int(i);
        }
    }
    return NO_WITNESS_COMMITMENT;
}

uint64_t GetBlockWeight(const CBlock& block)
{
    return uint64_t(WeightFromSizes(SizeWithoutWitness(block), GetSerializedSize(block, TX_PARAMS_WITNESS)));
}

bool CheckBlockHeader(const CBlockHeader& header, BlockValidationState& state, const Consensus::Params& params,
                      bool check_pow)
{
    if (!header.is_v2) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_INVALID_HEADER, "bad-version-blake2b",
                                 "Blocks require header v2 / Blake2b PoW");
    }
    if (header.header_flags > 63) {
        return state.MarkInvalid(UncommittedFieldResult(header, BlockValidationResult::BLOCK_INVALID_HEADER),
                                 "bad-flags-highbits", "High flag bits are set");
    }
    // The genesis block is trusted by its hash: on most networks it does not meet its own target. Its hash is only
    // computed when the work test has already failed.
    if (check_pow && !CheckProofOfWork(header, params) && header.GetHash() != params.hashGenesisBlock) {
        BlockValidationResult result = BlockValidationResult::BLOCK_INVALID_HEADER;
        // An identity that covers only the first 80 bytes is also the work digest of its kind: when that digest
        // meets the bits, the failure lies in the extension (its fields, or a committed height that selects no
        // active kind), which a relay may have changed.
        if (!IdentityCoversWholeHeader(header) &&
            HashMeetsCompact(GetBlockIdentity(header), header.nBits, params.workKindPowLimit[1])) {
            result = BlockValidationResult::BLOCK_MUTATED;
        }
        return state.MarkInvalid(result, "high-hash", "proof of work failed");
    }
    return true;
}

bool CheckBlockMerkleRoot(const CBlock& block, BlockValidationState& state)
{
    if (block.m_checked_merkle_root) return true;

    const uint64_t expected_count = block.is_v2 ? block.vtx.size() : 0;
    if (uint64_t{block.txcount} != expected_count) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_MUTATED, "bad-txnlist-size",
                                 "Transaction list size doesn't match header");
    }
    bool mutated = false;
    const uint256 root = ComputeBlockMerkleRoot(block, &mutated);
    if (root != block.hashMerkleRoot) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_MUTATED, "bad-txnmrklroot", "hashMerkleRoot mismatch");
    }
    // A repeated transaction can leave the root unchanged; such a list is a forgery of the real one.
    if (mutated) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_MUTATED, "bad-txns-duplicate", "duplicate transaction");
    }
    block.m_checked_merkle_root = true;
    return true;
}

bool CheckWitnessMalleation(const CBlock& block, bool expect_witness_commitment, BlockValidationState& state)
{
    if (expect_witness_commitment) {
        if (block.m_checked_witness_commitment || block.vtx.empty()) return true;

        const int commitment_index = GetWitnessCommitmentIndex(block);
        if (commitment_index != NO_WITNESS_COMMITMENT) {
            const CTransaction& coinbase = *block.vtx[0];
            const std::vector<std::vector<unsigned char>>* stack =
                coinbase.vin.empty() ? nullptr : &coinbase.vin[0].scriptWitness.stack;
            if (stack == nullptr || stack->size() != 1 || !IsNullWitnessReservedValue((*stack)[0])) {
                return state.MarkInvalid(BlockValidationResult::BLOCK_MUTATED, "bad-witness-nonce-size",
                                         "CheckWitnessMalleation : invalid witness reserved value size");
            }
            const uint256 root = ComputeWitnessMerkleRoot(block);
            const uint256 commitment = WitnessCommitmentHash(root, (*stack)[0]);
            const CScript& script = coinbase.vout[size_t(commitment_index)].scriptPubKey;
            if (!std::equal(commitment.begin(), commitment.end(), script.begin() + 6)) {
                return state.MarkInvalid(BlockValidationResult::BLOCK_MUTATED, "bad-witness-merkle-match",
                                         "CheckWitnessMalleation : witness merkle commitment mismatch");
            }
            block.m_checked_witness_commitment = true;
            return true;
        }
    }

    // Without a commitment, witness data could be swapped without changing the block's identity.
    for (const CTransactionRef& tx : block.vtx) {
        if (tx->HasWitness()) {
            return state.MarkInvalid(BlockValidationResult::BLOCK_MUTATED, "unexpected-witness",
                                     "CheckWitnessMalleation : unexpected witness data found");
        }
    }
    return true;
}

bool IsBlockMutated(const CBlock& block, bool check_witness_root)
{
    BlockValidationState state;
    if (!CheckBlockMerkleRoot(block, state)) {
        LogDebug(VNLog::VALIDATION, "Block mutated: %s\n", state.ToString());
        return true;
    }
    if (block.vtx.empty()) return false;

    if (!block.vtx[0]->IsCoinBase()) {
        // A 64-byte transaction can pass for an inner node of the merkle tree; without a coinbase in front of it
        // the list could be such a forgery.
        return std::any_of(block.vtx.begin(), block.vtx.end(), [](const CTransactionRef& tx) {
            return GetSerializedSize(*tx, TX_PARAMS_NO_WITNESS) == 64;
        });
    }
    if (!CheckWitnessMalleation(block, check_witness_root, state)) {
        LogDebug(VNLog::VALIDATION, "Block mutated: %s\n", state.ToString());
        return true;
    }
    return false;
}

bool CheckBlock(const CBlock& block, BlockValidationState& state, const Consensus::Params& params, bool check_pow,
                bool check_merkle_root)
{
    if (block.fChecked) return true;

    if (!CheckBlockHeader(block, state, params, check_pow)) return false;

    if (params.fSignetBlocks && check_pow && !CheckSignetBlockSolution(block, params)) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-signet-blksig",
                                 "signet block signature validation failure");
    }

    if (check_merkle_root && !CheckBlockMerkleRoot(block, state)) return false;

    if (block.vtx.empty()) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-blk-length", "size limits failed");
    }

    // The largest cap any chain could have reached by the committed height bounds the block without knowing the
    // chain; ContextualCheckBlock applies the exact cap. The committed height lies outside a kind-1 identity.
    const uint64_t cap = MaxFlexCapAfterWindows(block.is_v2 ? block.committed_height : 0, params.nHalvingInterval);
    if (SizeWithoutWitness(block) > FlexLimits::FromCap(cap).max_block_size) {
        return state.MarkInvalid(UncommittedFieldResult(block, BlockValidationResult::BLOCK_CONSENSUS),
                                 "bad-blk-length", "size limits failed");
    }

    if (!block.vtx[0]->IsCoinBase()) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-cb-missing", "first tx is not coinbase");
    }
    for (size_t i = 1; i < block.vtx.size(); ++i) {
        if (block.vtx[i]->IsCoinBase()) {
            return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-cb-multiple",
                                     "more than one coinbase");
        }
    }
    if (!CoinbaseSizeInRange(block.vtx[0]->vin[0].scriptSig.size())) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-cb-length",
                                 "coinbase scriptsig too long");
    }

    // The genesis coinbase pays to a script no later output may use.
    const bool check_output_scripts = !block.hashPrevBlock.IsNull();
    for (const CTransactionRef& tx : block.vtx) {
        TxValidationState tx_state;
        if (!CheckTransactionBasics(*tx, tx_state) || !CheckTxTaprootOutputsAllowed(params, *tx, tx_state) ||
            (check_output_scripts && !CheckTxOutputScripts(*tx, tx_state))) {
            return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS, tx_state.GetRejectReason(),
                                     textformat::format("Transaction check failed (tx hash %s) %s",
                                                        tx->GetHash().ToString(), tx_state.GetDebugMessage()));
        }
    }

    if (!LegacySigOpsWithin(block, cap)) {
        return state.MarkInvalid(UncommittedFieldResult(block, BlockValidationResult::BLOCK_CONSENSUS),
                                 "bad-blk-sigops", "out-of-bounds SigOpCount");
    }

    if (check_pow && check_merkle_root) block.fChecked = true;
    return true;
}

bool ContextualCheckBlockHeader(const CBlockHeader& header, BlockValidationState& state, const ChainCheckContext& ctx,
                                const CBlockIndex* pindexPrev)
{
    Assert(pindexPrev != nullptr);
    const Consensus::Params& params = ctx.consensus;
    const int32_t height = pindexPrev->nHeight + 1;

    if (header.nBits != NextWorkRequiredBits(pindexPrev, header, params)) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_INVALID_HEADER, "bad-diffbits",
                                 "incorrect proof of work");
    }

    if (ctx.use_checkpoints) {
        const CBlockIndex* last_checkpoint = ctx.last_checkpoint ? ctx.last_checkpoint() : nullptr;
        if (last_checkpoint != nullptr && height < last_checkpoint->nHeight) {
            LogInfo("ERROR: %s: forked chain older than last checkpoint (height %d)\n", "ContextualCheckBlockHeader",
                    height);
            return state.MarkInvalid(BlockValidationResult::BLOCK_CHECKPOINT, "bad-fork-prior-to-checkpoint");
        }
        const auto checkpoint = ctx.checkpoints.find(height);
        if (checkpoint != ctx.checkpoints.end() && checkpoint->second != GetBlockIdentity(header)) {
            LogInfo("ERROR: %s: rejected by checkpoint lock-in at %d\n", "ContextualCheckBlockHeader", height);
            return state.MarkInvalid(BlockValidationResult::BLOCK_CHECKPOINT, "checkpoint-mismatch");
        }
    }

    if (header.GetBlockTime() <= pindexPrev->GetMedianPastTime()) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_INVALID_HEADER, "time-too-old",
                                 "block's timestamp is too early");
    }

    const int64_t interval = params.DifficultyAdjustmentInterval();
    if (params.fEnforceBip94 && interval > 0 && height % interval == 0 &&
        header.GetBlockTime() < pindexPrev->BlockTime() - MAX_TIMEWARP) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_INVALID_HEADER, "time-timewarp-attack",
                                 "block's timestamp is too early on diff adjustment block");
    }

    if (std::chrono::seconds{header.GetBlockTime()} >
        NodeClock::now().time_since_epoch() + std::chrono::seconds{MAX_FUTURE_BLOCK_TIME}) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_TIME_FUTURE, "time-too-new",
                                 "block timestamp too far in the future");
    }

    if ((header.nVersion < 2 && height >= params.nBip34Height) ||
        (header.nVersion < 3 && height >= params.nBip66Height) ||
        (header.nVersion < 4 && height >= params.nBip65Height)) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_INVALID_HEADER,
                                 textformat::format("bad-version(0x%08x)", header.nVersion),
                                 textformat::format("rejected nVersion=0x%08x block", header.nVersion));
    }

    // Only once the chain itself has moved past the expiry time does this node stop following it.
    if (SoftwareExpiryPassed(header.GetBlockTime())) {
        const CBlockIndex* lookback = pindexPrev->GetAncestor(std::max(0, pindexPrev->nHeight - SOFTWARE_EXPIRY_LOOKBACK));
        if (lookback != nullptr && SoftwareExpiryPassed(lookback->GetMedianPastTime())) {
            return state.MarkInvalid(BlockValidationResult::BLOCK_TIME_FUTURE, "node-expired",
                                     "node software has expired");
        }
    }

    return ContextualCheckBlockHeaderVolatile(header, state, ctx, pindexPrev);
}

bool ContextualCheckBlockHeaderVolatile(const CBlockHeader& header, BlockValidationState& state,
                                        const ChainCheckContext& ctx, const CBlockIndex* pindexPrev)
{
    const Consensus::Params& params = ctx.consensus;
    if (pindexPrev == nullptr && header.GetHash() == params.hashGenesisBlock) return true;
    const int32_t height = pindexPrev ? pindexPrev->nHeight + 1 : 0;

    if (!header.is_v2) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_INVALID_HEADER, "bad-version-blake2b",
                                 "New blocks require header v2 / Blake2b PoW");
    }
    if (header.committed_height != height) {
        return state.MarkInvalid(UncommittedFieldResult(header, BlockValidationResult::BLOCK_CONSENSUS),
                                 "bad-header-height", "Height in block header does not match prevblock height+1");
    }
    if (height < params.nVersionReservedUnlockHeight && (uint32_t(header.nVersion) & PRE_SELECTION_VERSION_MASK) != 0) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-version-reserved",
                                 "Reserved version bits must stay 0 before nVersionReservedUnlockHeight");
    }

    const int64_t window = params.nMinerConfirmationWindow;
    for (size_t i = 0; i < Consensus::MAX_VERSION_BITS_DEPLOYMENTS; ++i) {
        const auto dep = static_cast<Consensus::DeploymentIndex>(i);
        const Consensus::VersionBitsDeployment& deployment = params.Deployment(dep);
        const int64_t max_height = deployment.max_activation_height;
        if (max_height == Consensus::VersionBitsDeployment::NO_HEIGHT_LIMIT) continue;
        // The last full window before the forced lock-in must signal.
        if (height < max_height - 2 * window || height >= max_height - window) continue;
        if (ctx.deployments.GetState(pindexPrev, params, dep) != DeploymentState::STARTED) continue;
        const bool signals = (header.nVersion & VERSIONBITS_TOP_MASK) == VERSIONBITS_TOP_BITS &&
                             (uint32_t(header.nVersion) & DeploymentBitMask(params, dep)) != 0;
        if (!signals) {
            const std::string name = DeploymentName(dep);
            return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-version-" + name,
                                     textformat::format("Block must signal for %s approaching max_activation_height=%d",
                                                        name, deployment.max_activation_height));
        }
    }
    return true;
}

bool ContextualCheckBlock(const CBlock& block, BlockValidationState& state, const ChainCheckContext& ctx,
                          const CBlockIndex* pindexPrev)
{
    const Consensus::Params& params = ctx.consensus;
    if (pindexPrev == nullptr && block.GetHash() == params.hashGenesisBlock) return true;
    const int32_t height = pindexPrev ? pindexPrev->nHeight + 1 : 0;

    // The header was checked when its identity was first seen, but a kind-1 identity leaves the committed height
    // out: this copy may carry another one. Refuse the copy before it is stored, without condemning the identity.
    if (block.is_v2 && block.committed_height != height) {
        return state.MarkInvalid(UncommittedFieldResult(block, BlockValidationResult::BLOCK_CONSENSUS),
                                 "bad-header-height", "Height in block header does not match prevblock height+1");
    }

    const int64_t lock_time_cutoff =
        height >= params.nCsvHeight ? Assert(pindexPrev)->GetMedianPastTime() : block.GetBlockTime();
    for (const CTransactionRef& tx : block.vtx) {
        if (!IsTxFinal(*tx, height, lock_time_cutoff)) {
            return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-txns-nonfinal",
                                     "non-final transaction");
        }
    }

    if (height >= params.nBip34Height) {
        const CScript expected = CScript{}.PushInteger(height);
        const bool matches = !block.vtx.empty() && !block.vtx[0]->vin.empty() &&
                             block.vtx[0]->vin[0].scriptSig.size() >= expected.size() &&
                             std::equal(expected.begin(), expected.end(), block.vtx[0]->vin[0].scriptSig.begin());
        if (!matches) {
            return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-cb-height",
                                     "block height mismatch in coinbase");
        }
    }

    if (!CheckWitnessMalleation(block, height >= params.nSegwitHeight, state)) return false;

    const uint64_t base_size = SizeWithoutWitness(block);
    const uint64_t weight = uint64_t(WeightFromSizes(base_size, GetSerializedSize(block, TX_PARAMS_WITNESS)));

    uint64_t cap = kFlexCapFloor;
    if (pindexPrev != nullptr) {
        // Until the parent is connected its cap state is not final; block connection applies the limits then.
        if (!pindexPrev->HasValidity(BLOCK_VALID_SCRIPTS)) return true;
        cap = FlexCapFromWindowStats(pindexPrev->m_flex_state.cap, pindexPrev->m_flex_state.counters, height,
                                     params.nHalvingInterval);
    }
    if (base_size > FlexLimits::FromCap(cap).max_block_size) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-blk-length", "size limits failed");
    }
    if (!LegacySigOpsWithin(block, cap)) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-blk-sigops", "out-of-bounds SigOpCount");
    }
    if (weight > cap) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-blk-weight",
                                 "ContextualCheckBlock : flex weight limit failed");
    }
    return true;
}

CAmount BlockSubsidyForHeight(int32_t height, const Consensus::Params& params)
{
    const int32_t halvings = params.nHalvingInterval > 0 ? std::max(height, 0) / params.nHalvingInterval : 0;
    if (halvings > 63) return 0;
    return BASE_SUBSIDY >> halvings;
}

void AddCoinbaseWitnessNonce(CBlock& block, const CBlockIndex* pindexPrev, const Consensus::Params& params)
{
    if (GetWitnessCommitmentIndex(block) == NO_WITNESS_COMMITMENT) return;
    const int32_t height = pindexPrev ? pindexPrev->nHeight + 1 : 0;
    if (height < params.nSegwitHeight || block.vtx[0]->vin.empty() || !block.vtx[0]->vin[0].scriptWitness.IsNull()) {
        return;
    }
    CMutableTransaction coinbase{*block.vtx[0]};
    coinbase.vin[0].scriptWitness.stack.assign(1, std::vector<unsigned char>(32, 0));
    block.vtx[0] = MakeTransactionRef(std::move(coinbase));
    block.fChecked = block.m_checked_merkle_root = block.m_checked_witness_commitment = false;
}

std::vector<unsigned char> BuildCoinbaseCommitment(CBlock& block, const CBlockIndex* pindexPrev,
                                                   const Consensus::Params& params)
{
    Assert(!block.vtx.empty());
    std::vector<unsigned char> commitment;
    if (GetWitnessCommitmentIndex(block) == NO_WITNESS_COMMITMENT) {
        const uint256 root = ComputeWitnessMerkleRoot(block);
        const std::array<unsigned char, 32> reserved_value{};
        const uint256 hash = WitnessCommitmentHash(root, reserved_value);
        commitment.assign(WITNESS_COMMITMENT_HEADER.begin(), WITNESS_COMMITMENT_HEADER.end());
        commitment.insert(commitment.end(), hash.begin(), hash.end());

        CMutableTransaction coinbase{*block.vtx[0]};
        coinbase.vout.emplace_back(0, CScript{std::span<const uint8_t>{commitment}});
        block.vtx[0] = MakeTransactionRef(std::move(coinbase));
        block.fChecked = block.m_checked_merkle_root = block.m_checked_witness_commitment = false;
    }
    AddCoinbaseWitnessNonce(block, pindexPrev, params);
    return commitment;
}

uint32_t GetBlockScriptFlags(const CBlockIndex& block_index, const Consensus::Params& params,
                             DeploymentStateCache& deployments)
{
    CHECK_NONFATAL(block_index.phashBlock);
    uint32_t flags = SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS;
    if (const auto exception = params.mapScriptFlagExceptions.find(*block_index.phashBlock);
        exception != params.mapScriptFlagExceptions.end()) {
        flags = exception->second;
    }

    const int32_t height = block_index.nHeight;
    if (height >= params.nBip66Height) flags |= SCRIPT_VERIFY_DERSIG;
    if (height >= params.nBip65Height) flags |= SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY;
    if (height >= params.nCsvHeight) flags |= SCRIPT_VERIFY_CHECKSEQUENCEVERIFY;
    if (height >= params.nSegwitHeight) flags |= SCRIPT_VERIFY_ZERO_DUMMY;

    const CBlockIndex* prev = block_index.pprev;
    constexpr auto taproot = Consensus::DeploymentIndex::Taproot;
    if (deployments.GetState(prev, params, taproot) == DeploymentState::ACTIVE) {
        const int64_t duration = params.Deployment(taproot).active_duration;
        if (duration == Consensus::VersionBitsDeployment::NO_HEIGHT_LIMIT) {
            flags |= SCRIPT_VERIFY_TAPROOT;
        } else {
            const int64_t since = deployments.GetStateSinceHeight(prev, params, taproot);
            const int64_t next_height = prev ? int64_t{prev->nHeight} + 1 : 0;
            if (next_height < since + duration) flags |= SCRIPT_VERIFY_TAPROOT;
        }
    }

    flags |= prev ? POST_GENESIS_SCRIPT_FLAGS : SCRIPT_VERIFY_HARDFORK;
    return flags;
}

FlexWeightState BlockWeightCapState(const CBlockIndex* prev, int32_t height, uint64_t weight, int32_t window)
{
    FlexWeightState state;
    FlexWindowCounters& counters = state.counters;
    if (prev != nullptr && height > 0) {
        state.cap = FlexCapFromWindowStats(prev->m_flex_state.cap, prev->m_flex_state.counters, height, window);
        const bool window_starts = window > 0 && height % window == 0;
        if (!window_starts) counters = prev->m_flex_state.counters;
    }
    if (Saturated(weight, state.cap, height)) {
        if (counters.heavy != UINT32_MAX) ++counters.heavy;
    } else if (FlexBelowFifth(weight, state.cap)) {
        if (counters.light != UINT32_MAX) ++counters.light;
    }
    return state;
}

namespace {
struct HistoricalBlock {
    int32_t height;
    uint256 hash;
};

bool MatchesHistorical(const CBlockIndex& block_index, const std::array<HistoricalBlock, 2>& blocks)
{
    for (const HistoricalBlock& block : blocks) {
        if (block_index.nHeight != block.height) continue;
        CHECK_NONFATAL(block_index.phashBlock);
        return *block_index.phashBlock == block.hash;
    }
    return false;
}

// Coinbases that repeat the txid of an earlier coinbase whose outputs were still unspent.
constexpr std::array<HistoricalBlock, 2> DUPLICATE_TXID_EXCEPTIONS{{
    {91842, uint256{"00000000000a4d0a398161ffc163c503763b1f4360639393e0e4c8e300e0caec"}},
    {91880, uint256{"00000000000743f190a18c5577a3c2d2a1f610ae9601ac046a38084ccb7cd721"}},
}};
// The earlier coinbases those two overwrote.
constexpr std::array<HistoricalBlock, 2> UNSPENDABLE_DUPLICATE_COINBASES{{
    {91722, uint256{"00000000000271a2dc26e7667f8419f2e15416dc6955e5a6c6cdf3f2574dd08e"}},
    {91812, uint256{"00000000000af0aed4792b1acee3d966af36cf5def14935db8de83d6f9306f2f"}},
}};
} // namespace

bool IsDuplicateTxidException(const CBlockIndex& block_index)
{
    return MatchesHistorical(block_index, DUPLICATE_TXID_EXCEPTIONS);
}

bool IsUnspendableDuplicateCoinbase(const CBlockIndex& block_index)
{
    return MatchesHistorical(block_index, UNSPENDABLE_DUPLICATE_COINBASES);
}

// =====================================================================================================================
// Chainstate manager and chainstates
// =====================================================================================================================

namespace {

/** The option fields the manager completes from the chain parameters when the caller left them unset. */
ChainstateManager::Options CompleteOptions(ChainstateManager::Options opts)
{
    Assert(opts.chain_params);
    Assert(opts.notifications);
    const CChainParams& params{*opts.chain_params};
    if (!opts.check_block_index) opts.check_block_index = params.DefaultConsistencyChecks() ? 1 : 0;
    if (!opts.minimum_chain_work) opts.minimum_chain_work = ArithFromUint256(params.GetConsensus().nMinimumChainWork);
    if (!opts.assumed_valid_block) opts.assumed_valid_block = params.GetConsensus().hashAssumeValid;
    return opts;
}

/** Script-check workers: the caller's count clamped to 0..15. */
int ScriptCheckWorkers(int32_t requested) { return std::clamp<int32_t>(requested, 0, 15); }

} // namespace

void ConnectTrace::BlockConnected(CBlockIndex* pindex, std::shared_ptr<const CBlock> pblock)
{
    Assert(!blocksConnected.back().pindex);
    Assert(pindex);
    Assert(pblock);
    blocksConnected.back().pindex = pindex;
    blocksConnected.back().pblock = std::move(pblock);
    blocksConnected.emplace_back();
}

std::vector<ConnectedBlockEntry>& ConnectTrace::GetBlocksConnected()
{
    Assert(!blocksConnected.back().pindex);
    blocksConnected.pop_back();
    return blocksConnected;
}

CoinsViewStack::CoinsViewStack(DBParams db_params, CoinsDBOptions options)
    : m_db_view{std::move(db_params), std::move(options)}, m_catcher_view{&m_db_view}
{
}

void CoinsViewStack::CreateCache() { m_cacheview = std::make_unique<CCoinsViewCache>(&m_catcher_view); }

Chainstate::Chainstate(CTxMemPool* mempool, node::BlockManager& blockman, ChainstateManager& chainman,
                       std::optional<uint256> from_snapshot_blockhash)
    : m_mempool{mempool}, m_blockman{blockman}, m_chainman{chainman},
      m_from_snapshot_blockhash{std::move(from_snapshot_blockhash)}
{
}

Chainstate::~Chainstate() = default;

void Chainstate::OpenCoinsDB(size_t cache_size_bytes, bool in_memory, bool should_wipe, fs::path leveldb_name)
{
    if (m_from_snapshot_blockhash) leveldb_name += "_snapshot";
    DBParams params{
        .path = m_chainman.m_options.datadir / leveldb_name,
        .cache_size = cache_size_bytes,
        .in_memory = in_memory,
        .wipe_existing = should_wipe,
        .obfuscate_values = true,
        .options = m_chainman.m_options.coins_db_options,
    };
    m_coins_views.reset(); // the old database must be closed before a new one opens the same directory
    m_coins_views = std::make_unique<CoinsViewStack>(std::move(params), m_chainman.m_options.coins_view_options);
    m_db_cache_bytes = cache_size_bytes;
}

void Chainstate::CreateCoinsCache(size_t cache_size_bytes)
{
    Assert(m_coins_views != nullptr);
    m_tip_cache_bytes = cache_size_bytes;
    m_coins_views->CreateCache();
}

CCoinsViewCache& Chainstate::CoinsTip()
{
    Assert(m_coins_views);
    return *Assert(m_coins_views->m_cacheview);
}

CCoinsViewDB& Chainstate::CoinsDB()
{
    Assert(m_coins_views);
    return m_coins_views->m_db_view;
}

CCoinsViewErrorCatcher& Chainstate::CoinsErrorCatcher()
{
    Assert(m_coins_views);
    return m_coins_views->m_catcher_view;
}

std::string Chainstate::Describe() const
{
    const CBlockIndex* tip{m_chain.Tip()};
    return textformat::format("Chainstate [%s] @ height %d (%s)", m_from_snapshot_blockhash ? "snapshot" : "ibd",
                              tip ? tip->nHeight : -1, tip ? tip->GetBlockHash().ToString() : "null");
}

ChainstateManager::ChainstateManager(const util::SignalInterrupt& interrupt, Options options,
                                     node::BlockManager::Options blockman_options)
    : m_check_queue{128, ScriptCheckWorkers(options.script_check_threads)},
      m_interrupt{interrupt},
      m_options{CompleteOptions(std::move(options))},
      m_blockman{interrupt, std::move(blockman_options)},
      m_script_caches{size_t(m_options.script_execution_cache_bytes), size_t(m_options.signature_cache_bytes)}
{
}

ChainstateManager::~ChainstateManager()
{
    {
        std::lock_guard lock{cs_main};
        m_deployment_cache.Clear();
    }
    // The snapshot chainstate goes before the IBD chainstate; the members in reverse order after that.
    m_snapshot_chainstate.reset();
    m_ibd_chainstate.reset();
}

const Consensus::Params& ChainstateManager::GetConsensus() const { return GetParams().GetConsensus(); }

ChainCheckContext ChainstateManager::CheckContext()
{
    return ChainCheckContext{
        .consensus = GetConsensus(),
        .checkpoints = GetParams().Checkpoints(),
        .deployments = m_deployment_cache,
        .use_checkpoints = m_options.use_checkpoints,
        .last_checkpoint = [this]() -> const CBlockIndex* {
            return m_blockman.LastKnownCheckpoint(GetParams().Checkpoints());
        },
    };
}

Chainstate& ChainstateManager::CreateInitialChainstate(CTxMemPool* mempool)
{
    Assert(!m_ibd_chainstate);
    Assert(!m_active_chainstate);
    m_ibd_chainstate = std::make_unique<Chainstate>(mempool, m_blockman, *this);
    m_active_chainstate = m_ibd_chainstate.get();
    return *m_active_chainstate;
}

Chainstate& ChainstateManager::CurrentChainstate() const
{
    std::lock_guard lock{cs_main};
    return *Assert(m_active_chainstate);
}

std::vector<Chainstate*> ChainstateManager::GetAll()
{
    std::lock_guard lock{cs_main};
    std::vector<Chainstate*> out;
    for (Chainstate* cs : {m_ibd_chainstate.get(), m_snapshot_chainstate.get()}) {
        if (IsUsable(cs)) out.push_back(cs);
    }
    return out;
}

Chainstate& ChainstateManager::ChainstateForIndexes()
{
    std::lock_guard lock{cs_main};
    if (GetAll().size() == 2) return *m_ibd_chainstate;
    return *Assert(m_active_chainstate);
}

const arith_uint256& ChainstateManager::MinimumChainWork() const { return *Assert(m_options.minimum_chain_work); }

const uint256& ChainstateManager::AssumedValidBlock() const { return *Assert(m_options.assumed_valid_block); }

bool ChainstateManager::ReportHeaderTip()
{
    throw std::logic_error("not built yet: ReportHeaderTip");
}

const CBlockIndex* FindLocatorForkPoint(Chainstate& chainstate, const CBlockLocator& locator)
{
    throw std::logic_error("not built yet: FindLocatorForkPoint");
}

// =====================================================================================================================
// Header and block intake
// =====================================================================================================================

bool ChainstateManager::AcceptBlockHeader(const CBlockHeader& block, BlockValidationState& state, CBlockIndex** ppindex,
                                          bool min_pow_checked, bool check_pow)
{
    throw std::logic_error("not built yet: AcceptBlockHeader");
}

bool ChainstateManager::ProcessNewBlockHeaders(std::span<const CBlockHeader> headers, bool min_pow_checked,
                                               BlockValidationState& state, const CBlockIndex** ppindex,
                                               bool check_pow)
{
    throw std::logic_error("not built yet: ProcessNewBlockHeaders");
}

void ChainstateManager::ReportHeadersPresync(const arith_uint256& work, int64_t height, int64_t timestamp)
{
    throw std::logic_error("not built yet: ReportHeadersPresync");
}

arith_uint256 SumClaimedHeadersWork(std::span<const CBlockHeader> headers, const Consensus::Params& params)
{
    throw std::logic_error("not built yet: SumClaimedHeadersWork");
}

bool ChainstateManager::AcceptBlock(const std::shared_ptr<const CBlock>& pblock, BlockValidationState& state,
                                    CBlockIndex** ppindex, bool fRequested, const FlatFilePos* dbp, bool* fNewBlock,
                                    bool min_pow_checked)
{
    throw std::logic_error("not built yet: AcceptBlock");
}

bool ChainstateManager::ProcessNewBlock(const std::shared_ptr<const CBlock>& block, bool force_processing,
                                        bool min_pow_checked, bool* new_block)
{
    throw std::logic_error("not built yet: ProcessNewBlock");
}

void ChainstateManager::ReceivedBlockTransactions(const CBlock& block, CBlockIndex* pindexNew, const FlatFilePos& pos)
{
    throw std::logic_error("not built yet: ReceivedBlockTransactions");
}

double ChainstateManager::GuessVerificationProgress(const CBlockIndex* pindex) const
{
    throw std::logic_error("not built yet: GuessVerificationProgress");
}

bool Chainstate::LoadGenesisBlock()
{
    throw std::logic_error("not built yet: LoadGenesisBlock");
}

bool TestBlockValidity(BlockValidationState& state, const CChainParams& chainparams, Chainstate& chainstate,
                       const CBlock& block, CBlockIndex* pindexPrev, bool fCheckPOW, bool fCheckMerkleRoot)
{
    throw std::logic_error("not built yet: TestBlockValidity");
}

// =====================================================================================================================
// Block connection and disconnection
// =====================================================================================================================

bool Chainstate::ConnectBlock(const CBlock& block, BlockValidationState& state, CBlockIndex* pindex,
                              CCoinsViewCache& view, bool fJustCheck)
{
    throw std::logic_error("not built yet: ConnectBlock");
}

void ApplyTxToCoins(const CTransaction& tx, CCoinsViewCache& inputs, CTxUndo& txundo, int nHeight)
{
    throw std::logic_error("not built yet: ApplyTxToCoins");
}

DisconnectResult Chainstate::DisconnectBlock(const CBlock& block, const CBlockIndex* pindex, CCoinsViewCache& view)
{
    throw std::logic_error("not built yet: DisconnectBlock");
}

DisconnectResult RestoreSpentCoin(Coin&& undo, CCoinsViewCache& view, const COutPoint& out, size_t max_outputs)
{
    throw std::logic_error("not built yet: RestoreSpentCoin");
}

// =====================================================================================================================
// Activation, flushing and tip updates
// =====================================================================================================================

ChainstateRole Chainstate::Role() const
{
    throw std::logic_error("not built yet: Role");
}

void Chainstate::TryAddBlockIndexCandidate(CBlockIndex* pindex)
{
    throw std::logic_error("not built yet: TryAddBlockIndexCandidate");
}

void Chainstate::PruneTipCandidates()
{
    throw std::logic_error("not built yet: PruneTipCandidates");
}

CBlockIndex* Chainstate::FindBestCandidate()
{
    throw std::logic_error("not built yet: FindBestCandidate");
}

bool Chainstate::ActivateBestChain(BlockValidationState& state, std::shared_ptr<const CBlock> pblock)
{
    throw std::logic_error("not built yet: ActivateBestChain");
}

void ChainstateManager::RefreshBestHeader()
{
    throw std::logic_error("not built yet: RefreshBestHeader");
}

bool Chainstate::FlushStateToDisk(BlockValidationState& state, FlushStateMode mode, int nManualPruneHeight)
{
    throw std::logic_error("not built yet: FlushStateToDisk");
}

void Chainstate::ForceFlushStateToDisk()
{
    throw std::logic_error("not built yet: ForceFlushStateToDisk");
}

void Chainstate::PruneAndFlush()
{
    throw std::logic_error("not built yet: PruneAndFlush");
}

void PruneBlockFilesManual(Chainstate& active_chainstate, int nManualPruneHeight)
{
    throw std::logic_error("not built yet: PruneBlockFilesManual");
}

CoinsCacheSizeState Chainstate::GetCoinsCacheSizeState()
{
    throw std::logic_error("not built yet: GetCoinsCacheSizeState");
}

CoinsCacheSizeState Chainstate::GetCoinsCacheSizeState(size_t max_coins_cache_size_bytes,
                                                       size_t max_mempool_size_bytes)
{
    throw std::logic_error("not built yet: GetCoinsCacheSizeState");
}

bool Chainstate::ResizeCoinsCaches(size_t coinstip_size, size_t coinsdb_size)
{
    throw std::logic_error("not built yet: ResizeCoinsCaches");
}

bool Chainstate::ConnectTip(BlockValidationState& state, CBlockIndex* pindexNew, std::shared_ptr<const CBlock> pblock,
                            ConnectTrace& connectTrace, DisconnectedBlockTransactions& disconnectpool)
{
    throw std::logic_error("not built yet: ConnectTip");
}

bool Chainstate::DisconnectTip(BlockValidationState& state, DisconnectedBlockTransactions* disconnectpool)
{
    throw std::logic_error("not built yet: DisconnectTip");
}

void Chainstate::UpdateTip(const CBlockIndex* pindexNew)
{
    throw std::logic_error("not built yet: UpdateTip");
}

void UpdateTipLog(const ChainstateManager& chainman, const CCoinsViewCache& coins_tip, const CBlockIndex* tip,
                  const std::string& func_name, const std::string& prefix, const std::string& warning_messages)
{
    throw std::logic_error("not built yet: UpdateTipLog");
}

void Chainstate::CheckForkWarningConditions()
{
    throw std::logic_error("not built yet: CheckForkWarningConditions");
}

void Chainstate::PublishNextFlexCap()
{
    throw std::logic_error("not built yet: PublishNextFlexCap");
}

bool ChainstateManager::UpdateIBDStatus()
{
    throw std::logic_error("not built yet: UpdateIBDStatus");
}

// =====================================================================================================================
// Block index loading, invalidation, verification, replay and import
// =====================================================================================================================

#include <flatfile.h>
#include <kernel/cs_main.h>
#include <kernel/disconnected_transactions.h>
#include <node/blockindex_order.h>
#include <node/blockstorage.h>
#include <random.h>
#include <streams.h>
#include <util/signalinterrupt.h>
#include <util/translation.h>

#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <mutex>

namespace {

//! The most recent blocks of a chain are never pruned, so that a reorganisation of that depth stays possible.
constexpr int MIN_BLOCKS_TO_KEEP{288};

//! Bytes before each block in a block file: the network's message start and the 64-bit length.
constexpr uint64_t BLOCK_RECORD_HEADER_BYTES{4 + 8};

/**
 * The import reader's ring: twice the largest block the floor cap allows, plus the record header. Blocks are read
 * straight through the ring, so a larger block (after the cap has grown) is still imported; only the header and
 * the bytes after a record's start need to stay behind the reader for the rescan.
 */
constexpr uint64_t IMPORT_RING_BYTES{2 * (kFlexCapFloor + BLOCK_RECORD_HEADER_BYTES)};
constexpr uint64_t IMPORT_REWIND_BYTES{kFlexCapFloor + BLOCK_RECORD_HEADER_BYTES};

//! The base block of a chainstate built from a snapshot, looked up by its hash; null for any other chainstate.
const CBlockIndex* SnapshotBaseEntry(const Chainstate& chainstate)
{
    if (!chainstate.m_from_snapshot_blockhash) return nullptr;
    return chainstate.m_blockman.LookupBlockIndex(*chainstate.m_from_snapshot_blockhash);
}

double Log2Work(const CBlockIndex& index) { return std::log(index.nChainWork.getdouble()) / std::log(2.0); }

bool IsFailed(const CBlockIndex& index) { return (index.nStatus & BLOCK_FAILED_MASK) != 0; }

//! A usable tip candidate: valid up to its transactions, no failure mark, and all its ancestors' data known.
bool IsCandidateShape(const CBlockIndex& index)
{
    return index.HasValidity(BLOCK_VALID_TRANSACTIONS) && index.HaveNumChainTxs();
}

void ReportProgressPercent(kernel::Notifications& notifications, const util::TranslatableLiteral& title, int percent)
{
    notifications.ReportProgress(bilingual_str::FromLiteral(title), percent, /*resume_possible=*/false);
}

} // namespace

bool ChainstateManager::LoadIndexAndCandidates()
{
    // A reindex rebuilds the index from the block files; there is nothing to load.
    if (!m_blockman.m_blockfiles_indexed) return true;

    const std::optional<uint256> snapshot_hash = CurrentChainstate().m_from_snapshot_blockhash;
    if (!m_blockman.LoadBlockIndexDB(snapshot_hash)) return false;
    m_blockman.UnlinkEmptiedFiles();

    std::vector<CBlockIndex*> entries = m_blockman.AllBlockIndexEntries();
    std::sort(entries.begin(), entries.end(), node::BlockIndexHeightOrder{});

    const CBlockIndex* snapshot_base = SnapshotBaseEntry(CurrentChainstate());
    const std::vector<Chainstate*> chainstates = GetAll();
    for (CBlockIndex* entry : entries) {
        if (m_interrupt.IsSet()) return false;
        if (entry == snapshot_base ||
            (entry->HasValidity(BLOCK_VALID_TRANSACTIONS) && (entry->HaveNumChainTxs() || !entry->pprev))) {
            for (Chainstate* chainstate : chainstates) chainstate->TryAddBlockIndexCandidate(entry);
        }
        if (IsFailed(*entry)) {
            if (!m_best_invalid_block || entry->nChainWork > m_best_invalid_block->nChainWork) {
                m_best_invalid_block = entry;
            }
        } else if (entry->HasValidity(BLOCK_VALID_TREE) &&
                   (!m_best_header || node::BlockIndexWorkOrder{}(m_best_header, entry))) {
            m_best_header = entry;
        }
    }
    return true;
}

bool Chainstate::LoadChainTip()
{
    const CCoinsViewCache& coins_cache = CoinsTip();
    assert(!coins_cache.GetBestBlock().IsNull());

    if (m_chain.Tip() && m_chain.Tip()->GetBlockHash() == coins_cache.GetBestBlock()) {
        PublishNextFlexCap();
        return true;
    }

    CBlockIndex* tip = m_blockman.LookupBlockIndex(coins_cache.GetBestBlock());
    if (!tip) return false;
    m_chain.ResetToTip(tip);
    m_chainman.UpdateIBDStatus();

    // The loaded chain ranks first among equal work: a side branch read from disk must not displace it.
    for (CBlockIndex* entry = tip; entry; entry = entry->pprev) {
        const bool was_candidate = setBlockIndexCandidates.erase(entry) > 0;
        entry->nSequenceId = 0;
        if (was_candidate) setBlockIndexCandidates.insert(entry);
    }

    CBlockIndex* target = tip;
    while (target->pprev && IsFailed(*target)) target = target->pprev;
    if (target == tip) {
        PruneTipCandidates();
    } else {
        LogWarning("Loaded chain tip %s (height %d) is marked invalid; the chain will be rewound to %s (height %d)\n",
                   tip->GetBlockHash().ToString(), tip->nHeight, target->GetBlockHash().ToString(), target->nHeight);
        while (!setBlockIndexCandidates.empty() &&
               node::BlockIndexWorkOrder{}(*setBlockIndexCandidates.begin(), target)) {
            setBlockIndexCandidates.erase(setBlockIndexCandidates.begin());
        }
        assert(!setBlockIndexCandidates.empty());
    }

    LogInfo("Loaded best chain: hashBestChain=%s height=%d date=%s progress=%f\n", tip->GetBlockHash().ToString(),
            m_chain.Height(), FormatUtcDateTime(tip->BlockTime()), m_chainman.GuessVerificationProgress(tip));

    if (Role() != ChainstateRole::BACKGROUND) {
        (void)m_chainman.GetNotifications().blockTip(
            GetSynchronizationState(/*initial_download=*/true, m_blockman.m_blockfiles_indexed), *tip);
    }
    PublishNextFlexCap();
    return true;
}

bool ChainstateManager::ShouldCheckBlockIndex() const
{
    assert(m_options.check_block_index.has_value()); // m_options.check_block_index, ShouldCheckBlockIndex
    const int32_t every = *m_options.check_block_index;
    if (every <= 0) return false;
    FastRandomContext rng;
    return rng.NextBelow(uint32_t(every)) == 0;
}

void ChainstateManager::CheckBlockIndex()
{
    if (!ShouldCheckBlockIndex()) return;
    std::lock_guard lock{cs_main};

    // A reindex stores the genesis block before the first activation.
    if (ActiveChain().Height() < 0) {
        assert(m_blockman.m_block_index.size() <= 1);
        return;
    }

    assert(m_best_header);
    CHeightChain best_hdr_chain;
    best_hdr_chain.ResetToTip(m_best_header);

    // Only the entries off the best-header chain go into the map; that chain is walked by height.
    std::multimap<CBlockIndex*, CBlockIndex*> forward;
    for (auto& [hash, block_index] : m_blockman.m_block_index) {
        if (best_hdr_chain.Contains(&block_index)) continue;
        assert(block_index.pprev);
        forward.emplace(block_index.pprev, &block_index);
    }
    assert(forward.size() + best_hdr_chain.Height() + 1 == m_blockman.m_block_index.size());

    const std::vector<Chainstate*> chainstates = GetAll();
    const Chainstate* active = &CurrentChainstate();
    const CBlockIndex* snap_base = SnapshotBaseEntry(CurrentChainstate());
    const node::BlockIndexWorkOrder work_order;

    CBlockIndex* pindex = best_hdr_chain[0];
    assert(pindex);
    int nHeight = 0;
    size_t nNodes = 0;
    // The first entry on the path from genesis that has each property; null when none has it.
    CBlockIndex* pindexFirstInvalid = nullptr;
    CBlockIndex* pindexFirstMissing = nullptr;
    CBlockIndex* pindexFirstNeverProcessed = nullptr;
    CBlockIndex* pindexFirstNotTreeValid = nullptr;
    CBlockIndex* pindexFirstNotTransactionsValid = nullptr;
    CBlockIndex* pindexFirstNotChainValid = nullptr;
    CBlockIndex* pindexFirstNotScriptsValid = nullptr;
    // Below a snapshot base the blocks are taken as complete: its descendants start with these trackers null.
    std::array<CBlockIndex*, 5> saved_trackers{};
    auto exchange_snapshot_trackers = [&] {
        std::swap(pindexFirstMissing, saved_trackers[0]);
        std::swap(pindexFirstNeverProcessed, saved_trackers[1]);
        std::swap(pindexFirstNotTransactionsValid, saved_trackers[2]);
        std::swap(pindexFirstNotChainValid, saved_trackers[3]);
        std::swap(pindexFirstNotScriptsValid, saved_trackers[4]);
    };

    while (pindex != nullptr) {
        ++nNodes;
        const uint32_t level = pindex->nStatus & BLOCK_VALID_MASK;
        if (!pindexFirstInvalid && (pindex->nStatus & BLOCK_FAILED_VALID)) pindexFirstInvalid = pindex;
        if (!pindexFirstMissing && !(pindex->nStatus & BLOCK_HAVE_DATA)) pindexFirstMissing = pindex;
        if (!pindexFirstNeverProcessed && pindex->nTx == 0) pindexFirstNeverProcessed = pindex;
        if (pindex->pprev) {
            if (!pindexFirstNotTreeValid && level < BLOCK_VALID_TREE) pindexFirstNotTreeValid = pindex;
            if (!pindexFirstNotTransactionsValid && level < BLOCK_VALID_TRANSACTIONS) pindexFirstNotTransactionsValid = pindex;
            if (!pindexFirstNotChainValid && level < BLOCK_VALID_CHAIN) pindexFirstNotChainValid = pindex;
            if (!pindexFirstNotScriptsValid && level < BLOCK_VALID_SCRIPTS) pindexFirstNotScriptsValid = pindex;
        }

        if (!pindex->pprev) {
            assert(pindex->GetBlockHash() == GetConsensus().hashGenesisBlock);
            for (const Chainstate* c : chainstates) {
                if (c->m_chain.Genesis()) assert(pindex == c->m_chain.Genesis());
            }
        }
        if (!pindex->HaveNumChainTxs()) assert(pindex->nSequenceId <= SEQ_ID_INIT_FROM_DISK);
        if (!m_blockman.m_have_pruned) {
            assert(!(pindex->nStatus & BLOCK_HAVE_DATA) == (pindex->nTx == 0));
            assert(pindexFirstMissing == pindexFirstNeverProcessed);
        } else if (pindex->nStatus & BLOCK_HAVE_DATA) {
            assert(pindex->nTx > 0);
        }
        if (pindex->nStatus & BLOCK_HAVE_UNDO) assert(pindex->nStatus & BLOCK_HAVE_DATA);
        if (snap_base && snap_base->GetAncestor(pindex->nHeight) == pindex) {
            assert((pindex->nStatus & BLOCK_VALID_MASK) >= BLOCK_VALID_TREE);
        }
        assert(((pindex->nStatus & BLOCK_VALID_MASK) >= BLOCK_VALID_TRANSACTIONS) == (pindex->nTx > 0));
        assert((pindexFirstNeverProcessed == nullptr || pindex == snap_base) == pindex->HaveNumChainTxs());
        assert((pindexFirstNotTransactionsValid == nullptr || pindex == snap_base) == pindex->HaveNumChainTxs());
        assert(pindex->nHeight == nHeight);
        assert(pindex->pprev == nullptr || pindex->nChainWork >= pindex->pprev->nChainWork);
        assert(nHeight < 2 || (pindex->pskip && (pindex->pskip->nHeight < nHeight)));
        assert(pindexFirstNotTreeValid == nullptr);
        if ((pindex->nStatus & BLOCK_VALID_MASK) >= BLOCK_VALID_CHAIN) assert(pindexFirstNotChainValid == nullptr);
        if ((pindex->nStatus & BLOCK_VALID_MASK) >= BLOCK_VALID_SCRIPTS) assert(pindexFirstNotScriptsValid == nullptr);
        if (pindexFirstInvalid == nullptr) assert((pindex->nStatus & BLOCK_FAILED_MASK) == 0);
        if (!pindex->pprev) {
            assert(pindex->m_chain_tx_count == pindex->nTx);
        } else if (pindex->pprev->HaveNumChainTxs() && pindex->nTx > 0) {
            assert(pindex->m_chain_tx_count == pindex->nTx + pindex->pprev->m_chain_tx_count);
        } else {
            assert((pindex->m_chain_tx_count != 0) == (pindex == snap_base));
        }

        const auto on_snapshot_branch = [&](const Chainstate* c) {
            return c == active || (snap_base && snap_base->GetAncestor(pindex->nHeight) == pindex);
        };
        for (const Chainstate* c : chainstates) {
            if (!c->m_chain.Tip()) continue;
            if (!work_order(pindex, c->m_chain.Tip()) && (pindexFirstNeverProcessed == nullptr || pindex == snap_base)) {
                if (pindexFirstInvalid == nullptr &&
                    (pindexFirstMissing == nullptr || pindex == c->m_chain.Tip() || pindex == SnapshotBaseEntry(*c)) &&
                    on_snapshot_branch(c)) {
                    assert(c->setBlockIndexCandidates.count(pindex));
                }
            } else {
                assert(c->setBlockIndexCandidates.count(pindex) == 0);
            }
        }

        bool foundInUnlinked = false;
        const auto unlinked = m_blockman.m_unlinked_blocks.equal_range(pindex->pprev);
        for (auto it = unlinked.first; it != unlinked.second; ++it) {
            assert(it->first == pindex->pprev);
            if (it->second == pindex) {
                assert(!foundInUnlinked);
                foundInUnlinked = true;
            }
        }
        if (pindex->pprev && (pindex->nStatus & BLOCK_HAVE_DATA) && pindexFirstNeverProcessed != nullptr &&
            pindexFirstInvalid == nullptr) {
            assert(foundInUnlinked);
        }
        if (!(pindex->nStatus & BLOCK_HAVE_DATA)) assert(!foundInUnlinked);
        if (pindexFirstMissing == nullptr) assert(!foundInUnlinked);
        if (pindex->pprev && (pindex->nStatus & BLOCK_HAVE_DATA) && pindexFirstNeverProcessed == nullptr &&
            pindexFirstMissing != nullptr) {
            assert(m_blockman.m_have_pruned);
            for (const Chainstate* c : chainstates) {
                if (!c->m_chain.Tip()) continue;
                if (!work_order(pindex, c->m_chain.Tip()) && c->setBlockIndexCandidates.count(pindex) == 0 &&
                    pindexFirstInvalid == nullptr && on_snapshot_branch(c)) {
                    assert(foundInUnlinked);
                }
            }
        }

        if (pindex == snap_base) exchange_snapshot_trackers();

        // Forks first, then the best-header chain.
        const auto children = forward.equal_range(pindex);
        if (children.first != children.second) {
            pindex = children.first->second;
            ++nHeight;
            continue;
        }
        if (best_hdr_chain.Contains(pindex)) {
            ++nHeight;
            pindex = best_hdr_chain[nHeight];
            continue;
        }
        // A leaf off the best-header chain: climb until a next sibling or the best-header chain is found.
        while (pindex) {
            if (pindex == snap_base) exchange_snapshot_trackers();
            if (pindex == pindexFirstInvalid) pindexFirstInvalid = nullptr;
            if (pindex == pindexFirstMissing) pindexFirstMissing = nullptr;
            if (pindex == pindexFirstNeverProcessed) pindexFirstNeverProcessed = nullptr;
            if (pindex == pindexFirstNotTreeValid) pindexFirstNotTreeValid = nullptr;
            if (pindex == pindexFirstNotTransactionsValid) pindexFirstNotTransactionsValid = nullptr;
            if (pindex == pindexFirstNotChainValid) pindexFirstNotChainValid = nullptr;
            if (pindex == pindexFirstNotScriptsValid) pindexFirstNotScriptsValid = nullptr;
            CBlockIndex* pindexPar = pindex->pprev;
            auto rangePar = forward.equal_range(pindexPar);
            while (true) {
                assert(rangePar.first != rangePar.second);
                if (rangePar.first->second == pindex) break;
                ++rangePar.first;
            }
            ++rangePar.first;
            if (rangePar.first != rangePar.second) {
                pindex = rangePar.first->second;
                break;
            }
            if (pindexPar == best_hdr_chain[nHeight - 1]) {
                pindex = best_hdr_chain[nHeight];
                assert((pindex == nullptr) == (pindexPar == best_hdr_chain.Tip()));
                break;
            }
            pindex = pindexPar;
            --nHeight;
        }
    }
    assert(nNodes == forward.size() + best_hdr_chain.Height() + 1);
}

void Chainstate::ClearBlockFailure(CBlockIndex* pindex)
{
    const int height = pindex->nHeight;
    for (auto& [hash, entry] : m_blockman.m_block_index) {
        CBlockIndex* index = &entry;
        if (index->HasValidity(BLOCK_VALID_TRANSACTIONS) || index->GetAncestor(height) != pindex) continue;
        index->nStatus &= ~uint32_t{BLOCK_FAILED_MASK};
        m_blockman.m_dirty_index_entries.insert(index);
        if (IsCandidateShape(*index) && (!m_chain.Tip() || node::BlockIndexWorkOrder{}(m_chain.Tip(), index))) {
            setBlockIndexCandidates.insert(index);
        }
        if (index == m_chainman.m_best_invalid_block) m_chainman.m_best_invalid_block = nullptr;
        m_chainman.m_invalid_block_set.erase(index);
    }
    for (CBlockIndex* index = pindex; index; index = index->pprev) {
        if (!IsFailed(*index)) continue;
        index->nStatus &= ~uint32_t{BLOCK_FAILED_MASK};
        m_blockman.m_dirty_index_entries.insert(index);
        m_chainman.m_invalid_block_set.erase(index);
    }
}

bool Chainstate::WitnessDataMissing()
{
    const int segwit_height = m_chainman.GetConsensus().nSegwitHeight;
    for (const CBlockIndex* index = m_chain.Tip(); index && index->nHeight >= segwit_height; index = index->pprev) {
        if (!(index->nStatus & BLOCK_WITNESS_CHECKED)) return true;
    }
    return false;
}

void Chainstate::ClearTipCandidates() { setBlockIndexCandidates.clear(); }

std::pair<int, int> ChainstateManager::GetPruneRange(const Chainstate& chainstate, int last_height_can_prune)
{
    const int height = chainstate.m_chain.Height();
    if (height <= 0) return {0, 0};
    int first = 0;
    if (GetAll().size() == 2 && &chainstate == m_snapshot_chainstate.get()) {
        // A snapshot chainstate prunes only above its base: the blocks below belong to the background chainstate.
        const CBlockIndex* base = SnapshotBaseEntry(CurrentChainstate());
        assert(base); // GetSnapshotBaseHeight(), GetPruneRange
        first = base->nHeight + 1;
    }
    const int last = std::min(last_height_can_prune, std::max(0, height - MIN_BLOCKS_TO_KEEP));
    return {first, last};
}

void Chainstate::InvalidChainFound(CBlockIndex* pindexNew)
{
    CBlockIndex*& best_invalid = m_chainman.m_best_invalid_block;
    if (!best_invalid || pindexNew->nChainWork > best_invalid->nChainWork) best_invalid = pindexNew;

    const int height = pindexNew->nHeight;
    for (auto& [hash, entry] : m_blockman.m_block_index) {
        if (IsFailed(entry) || entry.GetAncestor(height) != pindexNew) continue;
        entry.nStatus |= BLOCK_FAILED_ANCESTOR;
        m_blockman.m_dirty_index_entries.insert(&entry);
    }
    if (m_chainman.m_best_header && m_chainman.m_best_header->GetAncestor(height) == pindexNew) {
        m_chainman.RefreshBestHeader();
    }

    LogInfo("%s: invalid block=%s  height=%d  log2_work=%f  date=%s\n", "InvalidChainFound",
            pindexNew->GetBlockHash().ToString(), pindexNew->nHeight, Log2Work(*pindexNew),
            FormatUtcDateTime(pindexNew->BlockTime()));
    const CBlockIndex* tip = m_chain.Tip();
    assert(tip);
    LogInfo("%s:  current best=%s  height=%d  log2_work=%f  date=%s\n", "InvalidChainFound",
            tip->GetBlockHash().ToString(), m_chain.Height(), Log2Work(*tip), FormatUtcDateTime(tip->BlockTime()));
    CheckForkWarningConditions();
}

void Chainstate::RecordInvalidBlock(CBlockIndex* pindex, const BlockValidationState& state)
{
    // A mutated block says nothing about the block its header names.
    if (state.GetResult() == BlockValidationResult::BLOCK_MUTATED) return;
    pindex->nStatus |= BLOCK_FAILED_VALID;
    m_chainman.m_invalid_block_set.insert(pindex);
    m_blockman.m_dirty_index_entries.insert(pindex);
    setBlockIndexCandidates.erase(pindex);
    InvalidChainFound(pindex);
}

bool Chainstate::InvalidateBlock(BlockValidationState& state, CBlockIndex* pindex)
{
    assert(pindex);
    if (pindex->nHeight == 0) return false;

    std::lock_guard activation_lock{m_activation_mutex};
    ValidationSignals* const signals = m_chainman.m_options.signals;
    const node::BlockIndexWorkOrder work_order;

    // Blocks off the active chain that may become candidates again as the chain is rewound, by chain work.
    std::multimap<arith_uint256, CBlockIndex*> candidates_by_work;
    {
        std::lock_guard lock{cs_main};
        for (auto& [hash, entry] : m_blockman.m_block_index) {
            CBlockIndex* candidate = &entry;
            if (!m_chain.Contains(candidate) && !work_order(candidate, pindex->pprev) && IsCandidateShape(*candidate)) {
                candidates_by_work.emplace(candidate->nChainWork, candidate);
            }
        }
    }

    CBlockIndex* to_mark_failed = pindex;
    int disconnected = 0;
    while (true) {
        if (m_chainman.m_interrupt.IsSet()) break;
        if (signals && signals->QueuedCallbackCount() > MAX_QUEUED_VALIDATION_CALLBACKS) {
            signals->SyncWithValidationInterfaceQueue();
        }
        std::lock_guard lock{cs_main};
        std::unique_lock<std::recursive_mutex> mempool_lock;
        if (m_mempool) mempool_lock = std::unique_lock{m_mempool->cs_mempool};
        if (!m_chain.Contains(pindex)) break;

        CBlockIndex* invalid_walk_tip = m_chain.Tip();
        DisconnectedBlockTransactions disconnectpool{MAX_DISCONNECTED_TX_POOL_BYTES};
        const bool disconnected_ok = DisconnectTip(state, &disconnectpool);
        ++disconnected;
        // Deep rewinds drop the transactions instead of re-adding them: re-adding is slow and mostly useless.
        MaybeUpdateMempoolForReorg(disconnectpool, disconnected_ok && disconnected <= 10);
        if (!disconnected_ok) return false;

        assert(invalid_walk_tip->pprev == m_chain.Tip());
        invalid_walk_tip->nStatus |= BLOCK_FAILED_VALID;
        m_blockman.m_dirty_index_entries.insert(invalid_walk_tip);
        setBlockIndexCandidates.erase(invalid_walk_tip);
        setBlockIndexCandidates.insert(invalid_walk_tip->pprev);
        // Only the lowest disconnected block keeps its own failure mark; those above fail through it.
        if (invalid_walk_tip == to_mark_failed->pprev && (to_mark_failed->nStatus & BLOCK_FAILED_VALID)) {
            to_mark_failed->nStatus = (to_mark_failed->nStatus & ~uint32_t{BLOCK_FAILED_VALID}) | BLOCK_FAILED_ANCESTOR;
            m_blockman.m_dirty_index_entries.insert(to_mark_failed);
        }

        for (auto it = candidates_by_work.lower_bound(invalid_walk_tip->pprev->nChainWork);
             it != candidates_by_work.end();) {
            if (!work_order(it->second, invalid_walk_tip->pprev)) {
                setBlockIndexCandidates.insert(it->second);
                it = candidates_by_work.erase(it);
            } else {
                ++it;
            }
        }
        to_mark_failed = invalid_walk_tip;
    }

    {
        std::lock_guard lock{cs_main};
        // Something else moved the chain meanwhile (or the walk was interrupted before reaching the block).
        if (m_chain.Contains(to_mark_failed)) return false;
        to_mark_failed->nStatus |= BLOCK_FAILED_VALID;
        m_blockman.m_dirty_index_entries.insert(to_mark_failed);
        setBlockIndexCandidates.erase(to_mark_failed);
        m_chainman.m_invalid_block_set.insert(to_mark_failed);
        for (auto& [hash, entry] : m_blockman.m_block_index) {
            if (IsCandidateShape(entry) && !work_order(&entry, m_chain.Tip())) setBlockIndexCandidates.insert(&entry);
        }
        InvalidChainFound(to_mark_failed);
    }
    m_chainman.CheckBlockIndex();

    if (disconnected > 0) {
        const bool ibd = m_chainman.InInitialSync();
        (void)m_chainman.GetNotifications().blockTip(GetSynchronizationState(ibd, m_blockman.m_blockfiles_indexed),
                                                     *to_mark_failed->pprev);
        if (signals) {
            const CBlockIndex* tip;
            {
                std::lock_guard lock{cs_main};
                tip = m_chain.Tip();
            }
            assert(tip); // m_chain.Tip(), InvalidateBlock
            signals->ActiveTipChange(*tip, ibd);
        }
    }
    return true;
}

bool Chainstate::PreferBlock(BlockValidationState& state, CBlockIndex* pindex)
{
    {
        std::lock_guard lock{cs_main};
        const CBlockIndex* tip = m_chain.Tip();
        const arith_uint256 tip_work = tip ? tip->nChainWork : arith_uint256{0};
        if (pindex->nChainWork < tip_work) return true;

        // Preferences made at an earlier, lower tip no longer compete with new ones.
        if (tip_work > m_chainman.m_last_precious_chain_work) m_chainman.m_next_precious_sequence_id = -1;
        m_chainman.m_last_precious_chain_work = tip_work;

        setBlockIndexCandidates.erase(pindex);
        pindex->nSequenceId = m_chainman.m_next_precious_sequence_id;
        if (m_chainman.m_next_precious_sequence_id > std::numeric_limits<int32_t>::min()) {
            --m_chainman.m_next_precious_sequence_id;
        }
        if (IsCandidateShape(*pindex)) {
            setBlockIndexCandidates.insert(pindex);
            PruneTipCandidates();
        }
    }
    return ActivateBestChain(state, nullptr);
}

bool Chainstate::CorrectRdtsInvalidBlocks(bilingual_str& error)
{
    const util::TranslatableLiteral failed =
        _("Failed to correct an inherited block that is invalid under the BLAKE2b hardfork");
    std::vector<CBlockIndex*> inherited;
    bool tip_failed;
    {
        std::lock_guard lock{cs_main};
        if (!m_chain.Tip()) return true;
        tip_failed = IsFailed(*m_chain.Tip());
        for (auto& [hash, entry] : m_blockman.m_block_index) {
            if (!IsFailed(entry) && !entry.is_v2) inherited.push_back(&entry);
        }
    }
    std::sort(inherited.begin(), inherited.end(), node::BlockIndexHeightOrder{});
    if (inherited.empty() && !tip_failed) return true;

    kernel::Notifications& notifications = m_chainman.GetNotifications();
    ReportProgressPercent(notifications, _("Correcting inherited chain state…"), 0);
    if (tip_failed) {
        LogInfo("RDTS: the active chain tip is marked invalid (a previous correction was interrupted before the coins "
                "database was written); rewinding to the last valid block\n");
    }
    bool corrected = false;
    if (!inherited.empty()) {
        LogInfo("RDTS: %d block(s) inherited from a client that was not enforcing the BLAKE2b hardfork are invalid "
                "under it; correcting\n",
                inherited.size());
    }
    for (CBlockIndex* block : inherited) {
        if (m_chainman.m_interrupt.IsSet()) return true;
        int depth = 0;
        {
            std::lock_guard lock{cs_main};
            if (IsFailed(*block)) continue;
            if (m_chain.Contains(block)) {
                depth = m_chain.Height() + 1 - block->nHeight;
                for (const CBlockIndex* walk = m_chain.Tip(); walk && walk->nHeight >= block->nHeight; walk = walk->pprev) {
                    if (m_blockman.IsBlockDataPruned(*walk)) {
                        LogError("RDTS: cannot correct inherited invalid block %s at height %d: required block data "
                                 "has been pruned\n",
                                 block->GetBlockHash().ToString(), block->nHeight);
                        error = bilingual_str::FromLiteral(
                            _("A block inherited from a client that was not enforcing the BLAKE2b hardfork is invalid "
                              "under it, and correcting it needs block data that has been pruned"));
                        return false;
                    }
                }
            }
        }
        LogInfo("RDTS: block %s at height %d is invalid under the BLAKE2b hardfork and was inherited from a "
                "non-enforcing client; marking it invalid%s\n",
                block->GetBlockHash().ToString(), block->nHeight,
                depth > 0 ? textformat::format(" and rewinding the active chain by %d block(s)", depth) : std::string{});
        BlockValidationState state;
        if (!InvalidateBlock(state, block) || !state.IsValid()) {
            LogError("RDTS: failed to invalidate %s: %s\n", block->GetBlockHash().ToString(), state.ToString());
            error = bilingual_str::FromLiteral(failed);
            return false;
        }
        corrected = true;
    }

    if (corrected || tip_failed) {
        BlockValidationState state;
        if (!ActivateBestChain(state, nullptr) || !state.IsValid()) {
            LogError("RDTS: failed to activate best chain after correction: %s\n", state.ToString());
            error = bilingual_str::FromLiteral(failed);
            return false;
        }
        if (!FlushStateToDisk(state, FlushStateMode::ALWAYS)) {
            LogError("RDTS: failed to flush the corrected chain state: %s\n", state.ToString());
            error = bilingual_str::FromLiteral(failed);
            return false;
        }
    }
    notifications.ReportProgress({}, 100, /*resume_possible=*/false);
    return true;
}

CVerifyDB::CVerifyDB(kernel::Notifications& notifications) : m_notifications{notifications}
{
    ReportProgressPercent(m_notifications, _("Verifying blocks…"), 0);
}

CVerifyDB::~CVerifyDB() { m_notifications.ReportProgress({}, 100, /*resume_possible=*/false); }

VerifyDBResult CVerifyDB::VerifyDB(Chainstate& chainstate, const Consensus::Params& consensus_params,
                                   CCoinsView& coinsview, int nCheckLevel, int nCheckDepth)
{
    CHeightChain& chain = chainstate.m_chain;
    if (chain.Tip() == nullptr || chain.Tip()->pprev == nullptr) return VerifyDBResult::SUCCESS;

    const int height = chain.Height();
    if (nCheckDepth <= 0 || nCheckDepth > height) nCheckDepth = height;
    nCheckLevel = std::clamp(nCheckLevel, 0, 4);
    LogInfo("Verifying last %i blocks at level %i\n", nCheckDepth, nCheckLevel);
    // A private cache: nothing here ever reaches the chainstate's coins.
    CCoinsViewCache coins{&coinsview};
    LogInfo("Verification progress: 0%%\n");

    const util::SignalInterrupt& interrupt = chainstate.m_chainman.m_interrupt;
    node::BlockManager& blockman = chainstate.m_blockman;
    int last_tenth = 0;
    const auto report = [&](int percent) {
        percent = std::clamp(percent, 1, 99);
        if (percent / 10 > last_tenth) {
            last_tenth = percent / 10;
            LogInfo("Verification progress: %d%%\n", percent);
        }
        ReportProgressPercent(m_notifications, _("Verifying blocks…"), percent);
    };

    CBlockIndex* pindex = chain.Tip();
    const CBlockIndex* pindex_failure = nullptr;
    size_t good_transactions = 0;
    bool skipped_level3 = false;
    bool missing_data = false;
    BlockValidationState state;
    for (; pindex && pindex->pprev; pindex = pindex->pprev) {
        report(int(double(height - pindex->nHeight) / double(nCheckDepth) * (nCheckLevel >= 4 ? 50 : 100)));
        if (pindex->nHeight <= height - nCheckDepth) break;
        if ((blockman.IsPruneMode() || chainstate.m_from_snapshot_blockhash) && !(pindex->nStatus & BLOCK_HAVE_DATA)) {
            LogInfo("VerifyDB(): block verification stopping at height %d (no data). This could be due to pruning or "
                    "use of an assumeutxo snapshot.\n",
                    pindex->nHeight);
            missing_data = true;
            break;
        }
        CBlock block;
        if (!blockman.ReadBlockAtIndex(block, *pindex)) {
            LogError("Verification error: ReadBlock failed at %d, hash=%s", pindex->nHeight,
                     pindex->GetBlockHash().ToString());
            return VerifyDBResult::CORRUPTED_BLOCK_DB;
        }
        if (nCheckLevel >= 1 && !CheckBlock(block, state, consensus_params)) {
            LogError("Verification error: found bad block at %d, hash=%s (%s)", pindex->nHeight,
                     pindex->GetBlockHash().ToString(), state.ToString());
            return VerifyDBResult::CORRUPTED_BLOCK_DB;
        }
        if (nCheckLevel >= 2 && (pindex->nStatus & BLOCK_HAVE_UNDO) && pindex->nFileNumber != -1) {
            CBlockUndo undo;
            if (!blockman.ReadBlockUndo(undo, *pindex)) {
                LogError("Verification error: found bad undo data at %d, hash=%s", pindex->nHeight,
                         pindex->GetBlockHash().ToString());
                return VerifyDBResult::CORRUPTED_BLOCK_DB;
            }
        }
        if (nCheckLevel >= 3) {
            if (coins.MemoryUsage() + chainstate.CoinsTip().MemoryUsage() <= chainstate.m_tip_cache_bytes) {
                CHECK_NONFATAL(coins.GetBestBlock() == pindex->GetBlockHash());
                switch (chainstate.DisconnectBlock(block, pindex, coins)) {
                case DisconnectResult::FAILED:
                    LogError("Verification error: irrecoverable inconsistency in block data at %d, hash=%s",
                             pindex->nHeight, pindex->GetBlockHash().ToString());
                    return VerifyDBResult::CORRUPTED_BLOCK_DB;
                case DisconnectResult::UNCLEAN:
                    good_transactions = 0;
                    pindex_failure = pindex;
                    break;
                case DisconnectResult::OK:
                    good_transactions += block.vtx.size();
                    break;
                }
            } else {
                skipped_level3 = true;
            }
        }
        if (interrupt.IsSet()) return VerifyDBResult::INTERRUPTED;
    }
    if (pindex_failure) {
        LogError("Verification error: coin database inconsistencies found (last %i blocks, %i good transactions before "
                 "that)",
                 height - pindex_failure->nHeight + 1, good_transactions);
        return VerifyDBResult::CORRUPTED_BLOCK_DB;
    }
    if (skipped_level3) {
        LogWarning("Skipped verification of level >=3 (insufficient database cache size). Consider increasing "
                   "-dbcache.");
    }

    const int block_count = height - pindex->nHeight;
    if (nCheckLevel >= 4 && !skipped_level3) {
        while (pindex != chain.Tip()) {
            report(100 - int(double(height - pindex->nHeight) / double(nCheckDepth) * 50));
            pindex = chain.Successor(pindex);
            CBlock block;
            if (!blockman.ReadBlockAtIndex(block, *pindex)) {
                LogError("Verification error: ReadBlock failed at %d, hash=%s", pindex->nHeight,
                         pindex->GetBlockHash().ToString());
                return VerifyDBResult::CORRUPTED_BLOCK_DB;
            }
            if (!chainstate.ConnectBlock(block, state, pindex, coins)) {
                LogError("Verification error: found unconnectable block at %d, hash=%s (%s)", pindex->nHeight,
                         pindex->GetBlockHash().ToString(), state.ToString());
                return VerifyDBResult::CORRUPTED_BLOCK_DB;
            }
            if (interrupt.IsSet()) return VerifyDBResult::INTERRUPTED;
        }
    }

    LogInfo("Verification: No coin database inconsistencies in last %i blocks (%i transactions)\n", block_count,
            good_transactions);
    if (skipped_level3) return VerifyDBResult::SKIPPED_L3_CHECKS;
    if (missing_data) return VerifyDBResult::SKIPPED_MISSING_DATA;
    return VerifyDBResult::SUCCESS;
}

bool Chainstate::RollforwardBlock(const CBlockIndex* pindex, CCoinsViewCache& inputs)
{
    CBlock block;
    if (!m_blockman.ReadBlockAtIndex(block, *pindex)) {
        LogError("ReplayBlock(): ReadBlock failed at %d, hash=%s\n", pindex->nHeight, pindex->GetBlockHash().ToString());
        return false;
    }
    for (const CTransactionRef& tx : block.vtx) {
        if (!tx->IsCoinBase()) {
            // The coin may be gone already: the interrupted write may have spent it.
            for (const CTxIn& txin : tx->vin) inputs.MarkCoinSpent(txin.prevout);
        }
        // Every output may have been written before the interruption.
        AddTransactionOutputsToCache(inputs, *tx, pindex->nHeight, /*check_for_overwrite=*/true);
    }
    return true;
}

bool Chainstate::ReplayBlocks()
{
    std::lock_guard lock{cs_main};
    CHECK_NONFATAL(m_coins_views); // CoinsDB
    CCoinsViewDB& db = m_coins_views->m_db_view;
    CCoinsViewCache cache{&db};

    const std::vector<uint256> heads = db.GetHeadBlocks();
    if (heads.empty()) return true;
    if (heads.size() != 2) {
        LogError("ReplayBlocks(): unknown inconsistent state\n");
        return false;
    }

    kernel::Notifications& notifications = m_chainman.GetNotifications();
    const util::TranslatableLiteral title = _("Replaying blocks…");
    ReportProgressPercent(notifications, title, 0);
    LogInfo("Replaying blocks\n");

    const CBlockIndex* pindexNew = m_blockman.LookupBlockIndex(heads[0]);
    if (!pindexNew) {
        LogError("ReplayBlocks(): reorganization to unknown block requested\n");
        return false;
    }
    const CBlockIndex* pindexOld = nullptr;
    const CBlockIndex* pindexFork = nullptr;
    if (!heads[1].IsNull()) {
        pindexOld = m_blockman.LookupBlockIndex(heads[1]);
        if (!pindexOld) {
            LogError("ReplayBlocks(): reorganization from unknown block requested\n");
            return false;
        }
        pindexFork = LowestCommonAncestor(pindexOld, pindexNew);
        assert(pindexFork != nullptr);
    }

    // Writing and deleting coins are idempotent, so an unclean disconnection still undoes the block's effects.
    for (const CBlockIndex* walk = pindexOld; walk && walk != pindexFork; walk = walk->pprev) {
        if (walk->nHeight == 0) continue;
        CBlock block;
        if (!m_blockman.ReadBlockAtIndex(block, *walk)) {
            LogError("RollbackBlock(): ReadBlock() failed at %d, hash=%s\n", walk->nHeight,
                     walk->GetBlockHash().ToString());
            return false;
        }
        LogInfo("Rolling back %s (%i)\n", walk->GetBlockHash().ToString(), walk->nHeight);
        cache.SetBestBlockHash(walk->GetBlockHash());
        if (DisconnectBlock(block, walk, cache) == DisconnectResult::FAILED) {
            LogError("RollbackBlock(): DisconnectBlock failed at %d, hash=%s\n", walk->nHeight,
                     walk->GetBlockHash().ToString());
            return false;
        }
    }

    const int fork_height = pindexFork ? pindexFork->nHeight : 0;
    for (int nHeight = fork_height + 1; nHeight <= pindexNew->nHeight; ++nHeight) {
        const CBlockIndex* pindex = CHECK_NONFATAL(pindexNew->GetAncestor(nHeight));
        LogInfo("Rolling forward %s (%i)\n", pindex->GetBlockHash().ToString(), nHeight);
        ReportProgressPercent(notifications, title,
                              int(double(nHeight - fork_height) * 100 / double(pindexNew->nHeight - fork_height)));
        if (!RollforwardBlock(pindex, cache)) return false;
    }

    cache.SetBestBlockHash(pindexNew->GetBlockHash());
    cache.WriteBackAndClear();
    notifications.ReportProgress({}, 100, /*resume_possible=*/false);
    return true;
}

namespace {

//! Moves the reader to pos: back within its ring, or forward by reading through.
void RepositionReader(BufferedFile& reader, uint64_t pos)
{
    if (pos > reader.GetPos()) {
        reader.SkipTo(pos);
    } else {
        reader.SetPos(pos);
    }
}

} // namespace

void ChainstateManager::LoadExternalBlockFile(AutoFile& file_in, FlatFilePos* dbp,
                                              std::multimap<uint256, FlatFilePos>* blocks_with_unknown_parent)
{
    assert(!dbp == !blocks_with_unknown_parent);
    const auto start = SteadyClock::now();
    const CChainParams& params = GetParams();
    const uint256& genesis_hash = GetConsensus().hashGenesisBlock;
    const MessageStartChars& magic = params.MessageStart();
    int loaded = 0;
    file_in.SetIoPriorityHint();

    try {
        const int64_t start_pos = file_in.tell();
        file_in.seek(0, SEEK_END);
        const uint64_t file_size = uint64_t(std::max<int64_t>(0, file_in.tell()));
        file_in.seek(start_pos, SEEK_SET);

        // A small file fits the reader whole; a large one is read through a fixed ring, so that a multi-gigabyte
        // "-loadblock" file costs no more memory than a block file does.
        uint64_t buffer_size = 21;
        uint64_t rewind = 20;
        if (file_size > 0) {
            buffer_size = std::max(2 * file_size, file_size + 9);
            rewind = file_size + 8;
        }
        if (buffer_size > IMPORT_RING_BYTES) {
            buffer_size = IMPORT_RING_BYTES;
            rewind = IMPORT_REWIND_BYTES;
        }
        BufferedFile blkdat{file_in, buffer_size, rewind};
        uint64_t resume = blkdat.GetPos();
        bool stop = false;
        while (!stop && !blkdat.eof()) {
            if (m_interrupt.IsSet()) return;

            uint64_t length = 0;
            try {
                blkdat.SetLimit();
                RepositionReader(blkdat, resume);
                blkdat.FindByte(std::byte{magic[0]});
                resume = blkdat.GetPos() + 1;
                MessageStartChars found;
                blkdat >> found;
                if (found != magic) continue;
                blkdat >> length;
            } catch (const std::exception&) {
                break; // the end of the file
            }

            if (length < BLOCK_HEADER_V2_SERIALIZED_SIZE) continue;
            const uint64_t block_start = uint64_t(start_pos) + blkdat.GetPos();
            if (block_start > file_size || length > file_size - block_start) continue;

            const uint64_t block_pos = blkdat.GetPos();
            if (dbp) dbp->nPos = block_pos;
            if (block_pos + length >= block_pos) blkdat.SetLimit(block_pos + length);

            try {
                CBlockHeader header;
                blkdat >> header;
                const int32_t committed_height = header.is_v2 ? header.committed_height : 0;
                const FlexLimits limits =
                    FlexLimits::FromCap(MaxFlexCapAfterWindows(committed_height, GetConsensus().nHalvingInterval));
                if (length > limits.max_block_serialized_size) continue;

                const uint256 hash = GetBlockIdentity(header);
                resume = block_pos + length;

                std::shared_ptr<CBlock> pblock;
                {
                    std::lock_guard lock{cs_main};
                    if (hash != genesis_hash && !m_blockman.LookupBlockIndex(header.hashPrevBlock)) {
                        LogDebug(VNLog::REINDEX, "%s: Out of order block %s, parent %s not known\n",
                                 "LoadExternalBlockFile", hash.ToString(), header.hashPrevBlock.ToString());
                        if (dbp && blocks_with_unknown_parent) blocks_with_unknown_parent->emplace(header.hashPrevBlock, *dbp);
                        continue;
                    }
                    const CBlockIndex* pindex = m_blockman.LookupBlockIndex(hash);
                    if (!pindex || !(pindex->nStatus & BLOCK_HAVE_DATA)) {
                        // Read straight on from the header: the block need not fit in the ring.
                        blkdat.SetPos(block_pos);
                        pblock = std::make_shared<CBlock>();
                        blkdat >> TX_PARAMS_WITNESS(*pblock);
                        resume = blkdat.GetPos();
                        BlockValidationState state;
                        if (AcceptBlock(pblock, state, nullptr, /*fRequested=*/true, dbp, nullptr,
                                        /*min_pow_checked=*/true)) {
                            ++loaded;
                        }
                        if (state.IsError()) break;
                    } else if (hash != genesis_hash && pindex->nHeight % 1000 == 0) {
                        LogDebug(VNLog::REINDEX, "Block Import: already had block %s at height %d\n",
                                 hash.ToString(), pindex->nHeight);
                    }
                }

                if (hash == genesis_hash) {
                    bool chain_empty;
                    {
                        std::lock_guard lock{cs_main};
                        chain_empty = ActiveChain().Tip() == nullptr;
                    }
                    if (chain_empty) {
                        BlockValidationState state;
                        if (!CurrentChainstate().ActivateBestChain(state, nullptr)) break;
                    }
                }

                // A pruning node imports foreign files block by block, so that it can prune as it goes.
                if (m_blockman.IsPruneMode() && m_blockman.m_blockfiles_indexed && pblock) {
                    for (Chainstate* chainstate : GetAll()) {
                        BlockValidationState state;
                        if (!chainstate->ActivateBestChain(state, pblock)) {
                            LogDebug(VNLog::REINDEX, "failed to activate chain (%s)\n", state.ToString());
                            stop = true;
                            break;
                        }
                    }
                    if (stop) break;
                }

                ReportHeaderTip();

                if (!blocks_with_unknown_parent) continue;
                std::deque<uint256> queue{hash};
                while (!queue.empty()) {
                    const uint256 head = queue.front();
                    queue.pop_front();
                    auto range = blocks_with_unknown_parent->equal_range(head);
                    while (range.first != range.second) {
                        const auto it = range.first++;
                        auto child = std::make_shared<CBlock>();
                        if (m_blockman.ReadBlock(*child, it->second)) {
                            const uint256 child_hash = GetBlockIdentity(*child);
                            LogDebug(VNLog::REINDEX, "%s: Processing out of order child %s of %s\n",
                                     "LoadExternalBlockFile", child_hash.ToString(), head.ToString());
                            std::lock_guard lock{cs_main};
                            BlockValidationState dummy;
                            if (AcceptBlock(child, dummy, nullptr, /*fRequested=*/true, &it->second, nullptr,
                                            /*min_pow_checked=*/true)) {
                                ++loaded;
                                queue.push_back(child_hash);
                            }
                        }
                        blocks_with_unknown_parent->erase(it);
                        ReportHeaderTip();
                    }
                }
            } catch (const std::exception& e) {
                LogDebug(VNLog::REINDEX, "%s: unexpected data at file offset 0x%x - %s. continuing\n",
                         "LoadExternalBlockFile", resume - 1, e.what());
            }
        }
    } catch (const std::runtime_error& e) {
        GetNotifications().ReportFatalError(
            textformat::FormatBilingual(_("System error while loading external block file: %s"), e.what()));
    }
    LogInfo("Loaded %i blocks from external file in %dms\n", loaded,
            std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count());
}

// =====================================================================================================================
// Mempool acceptance and the mempool update after a reorganisation
// =====================================================================================================================

void Chainstate::MaybeUpdateMempoolForReorg(DisconnectedBlockTransactions& disconnectpool, bool fAddToMempool)
{
    if (!m_mempool) return;
    throw std::logic_error("not built yet: MaybeUpdateMempoolForReorg");
}

// =====================================================================================================================
// Lock points at the tip
// =====================================================================================================================

// =====================================================================================================================
// Snapshots
// =====================================================================================================================

#include <clientversion.h>
#include <consensus/amount.h>
#include <dbwrapper.h>
#include <kernel/coinstats.h>
#include <logging/timer.h>
#include <node/blockindex_order.h>
#include <node/utxo_snapshot.h>
#include <random.h>
#include <util/fs_helpers.h>
#include <util/signalinterrupt.h>
#include <util/translation.h>

#include <ios>
#include <limits>

namespace {

/** A share of a cache budget, computed in double precision and truncated to whole bytes. */
size_t BudgetShare(size_t budget, double fraction) { return static_cast<size_t>(static_cast<double>(budget) * fraction); }

/** A coins cache's memory use in whole megabytes, for the "%.2f MB" of the snapshot log lines. */
double WholeMegabytes(const CCoinsViewCache& cache) { return static_cast<double>(cache.MemoryUsage() / (1000 * 1000)); }

/** Runs f under cs_main and returns what it returns. */
template <typename F>
auto WithCsMain(F&& f)
{
    std::lock_guard lock{cs_main};
    return f();
}

util::ResultError SnapshotError(const std::string& text) { return util::ResultError{bilingual_str::FromPlainText(text)}; }

/** Whether `active_tip` (null before any block is loaded) orders below `other` among tip candidates. */
bool OrdersBelow(const CBlockIndex* active_tip, const CBlockIndex* other)
{
    return active_tip == nullptr || node::BlockIndexWorkOrder{}(active_tip, other);
}

} // namespace

const CBlockIndex* Chainstate::SnapshotBase()
{
    if (!m_from_snapshot_blockhash) return nullptr;
    std::lock_guard lock{cs_main};
    if (!m_snapshot_base_entry) m_snapshot_base_entry = Assert(m_blockman.LookupBlockIndex(*m_from_snapshot_blockhash));
    return m_snapshot_base_entry;
}

util::Result<void> Chainstate::InvalidateCoinsDBOnDisk()
{
    std::lock_guard lock{cs_main};
    Assert(m_from_snapshot_blockhash);
    const fs::path storage_path{*Assert(CoinsDB().StoragePath())};
    // The database must be closed before its directory moves; this chainstate has no coins from here on.
    m_coins_views.reset();

    fs::path invalid_path{storage_path};
    invalid_path += "_INVALID";
    const std::string source{fs::PathToString(storage_path)};
    const std::string target{fs::PathToString(invalid_path)};
    LogInfo("[snapshot] renaming snapshot datadir %s to %s\n", source, target);
    try {
        fs::rename(storage_path, invalid_path);
    } catch (const fs::filesystem_error& e) {
        LogError("While invalidating the coins db: Error renaming file '%s' -> '%s': %s", source, target,
                 FilesystemErrorMessage(e));
        return util::ResultError{textformat::FormatBilingual(
            _("Rename of '%s' -> '%s' failed. You should resolve this by manually moving or deleting the invalid "
              "snapshot directory %s, otherwise you will encounter the same error again on the next startup."),
            source, target, source)};
    }
    return {};
}

util::Result<CBlockIndex*> ChainstateManager::ActivateSnapshot(AutoFile& coins_file,
                                                             const node::SnapshotMetadata& metadata, bool in_memory)
{
    const uint256& base_blockhash{metadata.m_base_blockhash};

    // A snapshot chainstate that is installed but no longer active (its validation failed and the node is stopping)
    // refuses a second one as well.
    if (SnapshotBlockhash() || WithCsMain([&] { return m_snapshot_chainstate != nullptr; })) {
        return SnapshotError("Can't activate a snapshot-based chainstate more than once");
    }

    CBlockIndex* snapshot_start_block{nullptr};
    {
        std::lock_guard lock{cs_main};
        if (!GetParams().AssumeutxoForBlockhash(base_blockhash)) {
            std::string heights;
            for (const int32_t height : GetParams().ListAssumeutxoHeights()) {
                if (!heights.empty()) heights += ", ";
                heights += std::to_string(height);
            }
            return SnapshotError(textformat::format("assumeutxo block hash in snapshot metadata not recognized (hash: "
                                                    "%s). The following snapshot heights are available: %s",
                                                    base_blockhash.ToString(), heights));
        }
        snapshot_start_block = m_blockman.LookupBlockIndex(base_blockhash);
        if (!snapshot_start_block) {
            return SnapshotError(textformat::format("The base block header (%s) must appear in the headers chain. Make "
                                                    "sure all headers are syncing, and call loadtxoutset again",
                                                    base_blockhash.ToString()));
        }
        if (snapshot_start_block->nStatus & BLOCK_FAILED_MASK) {
            return SnapshotError(textformat::format("The base block header (%s) is part of an invalid chain",
                                                    base_blockhash.ToString()));
        }
        if (!m_best_header || m_best_header->GetAncestor(snapshot_start_block->nHeight) != snapshot_start_block) {
            return SnapshotError("A forked headers-chain with more work than the chain with the snapshot base block "
                                 "header exists. Please proceed to sync without AssumeUtxo.");
        }
        const CTxMemPool* mempool{m_active_chainstate->GetMempool()};
        if (mempool && mempool->size() > 0) {
            return SnapshotError("Can't activate a snapshot when mempool not empty");
        }
    }

    size_t current_coinsdb_cache_size{0};
    size_t current_coinstip_cache_size{0};
    {
        // Nearly the whole budget goes to the new chainstate while it loads.
        std::lock_guard lock{cs_main};
        current_coinsdb_cache_size = m_active_chainstate->m_db_cache_bytes;
        current_coinstip_cache_size = m_active_chainstate->m_tip_cache_bytes;
        m_active_chainstate->ResizeCoinsCaches(BudgetShare(current_coinstip_cache_size, 0.01),
                                               BudgetShare(current_coinsdb_cache_size, 0.01));
    }

    auto snapshot_chainstate{std::make_unique<Chainstate>(/*mempool=*/nullptr, m_blockman, *this, base_blockhash)};
    try {
        std::lock_guard lock{cs_main};
        snapshot_chainstate->OpenCoinsDB(BudgetShare(current_coinsdb_cache_size, 0.99), in_memory,
                                         /*should_wipe=*/false, "chainstate");
        snapshot_chainstate->CreateCoinsCache(BudgetShare(current_coinstip_cache_size, 0.99));
    } catch (...) {
        // The database could not be opened: the shrunk caches go back to the chainstate in use.
        std::lock_guard lock{cs_main};
        MaybeRebalanceCaches();
        throw;
    }

    // Runs under cs_main on the failures after the new chainstate was created: nothing of it may remain.
    const auto cleanup_bad_snapshot{[&](const std::string& reason) -> util::Result<CBlockIndex*> {
        MaybeRebalanceCaches();
        if (const std::optional<fs::path> snapshot_datadir{node::FindSnapshotChainstateDir(m_options.datadir)}) {
            snapshot_chainstate.reset(); // closes its database
            if (!DeleteCoinsDBFromDisk(*snapshot_datadir, /*is_snapshot=*/true)) {
                GetNotifications().ReportFatalError(textformat::FormatBilingual(
                    _("Failed to remove snapshot chainstate dir (%s). Manually remove it before restarting.\n"),
                    fs::PathToString(*snapshot_datadir)));
            }
        }
        return SnapshotError(reason);
    }};

    std::string population_error;
    try {
        const util::Result<void> populated{PopulateAndValidateSnapshot(*snapshot_chainstate, coins_file, metadata)};
        if (!populated) population_error = util::ResultErrorText(populated).untranslated;
    } catch (const std::exception& e) {
        // A database failure while loading must not leave the half-loaded directory and the shrunk caches behind.
        population_error = e.what();
    }
    if (!population_error.empty()) {
        std::lock_guard lock{cs_main};
        return cleanup_bad_snapshot(textformat::format("Population failed: %s", population_error));
    }

    std::lock_guard lock{cs_main};
    if (!OrdersBelow(m_active_chainstate->m_chain.Tip(), snapshot_chainstate->m_chain.Tip())) {
        return cleanup_bad_snapshot("work does not exceed active chainstate");
    }
    if (!in_memory) {
        bool written{false};
        try {
            written = node::WriteSnapshotBaseBlockhash(*snapshot_chainstate);
        } catch (const std::ios_base::failure& e) {
            LogError("[snapshot] failed to write base blockhash file: %s", e.what());
        }
        if (!written) return cleanup_bad_snapshot("could not write base blockhash");
    }

    Assert(!m_snapshot_chainstate);
    m_snapshot_chainstate = std::move(snapshot_chainstate);
    Assert(m_snapshot_chainstate->LoadChainTip());

    // The mempool (empty, checked above) follows the active chainstate; the IBD chainstate validates in the
    // background from now on.
    Assert(!m_snapshot_chainstate->m_mempool);
    m_snapshot_chainstate->m_mempool = m_active_chainstate->m_mempool;
    m_active_chainstate->m_mempool = nullptr;
    m_active_chainstate = m_snapshot_chainstate.get();
    m_blockman.m_snapshot_height = GetSnapshotBaseHeight();

    LogInfo("[snapshot] successfully activated snapshot %s\n", base_blockhash.ToString());
    LogInfo("[snapshot] (%.2f MB)\n", WholeMegabytes(m_snapshot_chainstate->CoinsTip()));

    MaybeRebalanceCaches();
    return snapshot_start_block;
}

util::Result<void> ChainstateManager::PopulateAndValidateSnapshot(Chainstate& snapshot_chainstate, AutoFile& coins_file,
                                                                  const node::SnapshotMetadata& metadata)
{
    // Nobody but the activation knows the new chainstate yet: the bulk work below runs without cs_main.
    CCoinsViewCache& coins_cache{*WithCsMain([&] { return &snapshot_chainstate.CoinsTip(); })};
    const uint256 base_blockhash{metadata.m_base_blockhash};
    CBlockIndex* snapshot_start_block{WithCsMain([&] { return m_blockman.LookupBlockIndex(base_blockhash); })};
    if (!snapshot_start_block) {
        return SnapshotError(
            textformat::format("Did not find snapshot start blockheader %s", base_blockhash.ToString()));
    }
    const int base_height{snapshot_start_block->nHeight};
    const std::optional<AssumeutxoEntry> au_data{GetParams().AssumeutxoForHeight(base_height)};
    if (!au_data) {
        return SnapshotError(textformat::format(
            "Assumeutxo height in snapshot metadata not recognized (%d) - refusing to load snapshot", base_height));
    }
    if (!WithCsMain([&] { return OrdersBelow(m_active_chainstate->m_chain.Tip(), snapshot_start_block); })) {
        return SnapshotError("Work does not exceed active chainstate");
    }

    const uint64_t coins_count{metadata.m_coins_count};
    uint64_t coins_left{coins_count};
    uint64_t coins_processed{0};
    LogInfo("[snapshot] loading %d coins from snapshot %s\n", coins_count, base_blockhash.ToString());

    while (coins_left > 0) {
        try {
            Txid txid;
            coins_file >> txid;
            const uint64_t coins_per_txid{ReadCompactSize(coins_file)};
            if (coins_per_txid > coins_left) {
                return SnapshotError("Mismatch in coins count in snapshot metadata and actual snapshot data");
            }
            for (uint64_t i = 0; i < coins_per_txid; ++i) {
                COutPoint outpoint;
                outpoint.hash = txid;
                outpoint.n = static_cast<uint32_t>(ReadCompactSize(coins_file));
                Coin coin;
                coins_file >> coin;
                if (coin.nHeight > uint32_t(base_height) || outpoint.n == COutPoint::NULL_INDEX) {
                    return SnapshotError(textformat::format("Bad snapshot data after deserializing %d coins",
                                                            coins_count - coins_left));
                }
                if (!MoneyRange(coin.out.nValue)) {
                    return SnapshotError(textformat::format(
                        "Bad snapshot data after deserializing %d coins - bad tx out value", coins_count - coins_left));
                }
                coins_cache.EmplaceCoinUnchecked(std::move(outpoint), std::move(coin));
                --coins_left;
                ++coins_processed;

                if (coins_processed % 1'000'000 == 0) {
                    LogInfo("[snapshot] %d coins loaded (%.2f%%, %.2f MB)\n", coins_processed,
                            static_cast<float>(coins_processed) * 100 / static_cast<float>(coins_count),
                            WholeMegabytes(coins_cache));
                }
                if (coins_processed % 120'000 == 0) {
                    if (m_interrupt) return SnapshotError("Aborting after an interrupt was requested");
                    const CoinsCacheSizeState cache_state{WithCsMain([&] { return snapshot_chainstate.GetCoinsCacheSizeState(); })};
                    if (cache_state == CoinsCacheSizeState::CRITICAL) {
                        // The database must not claim the base block before every coin is in: a random best block
                        // until the end of the load.
                        uint256 placeholder;
                        GetRandomBytes(std::span{placeholder.data(), placeholder.size()});
                        coins_cache.SetBestBlockHash(placeholder);
                        FlushSnapshotToDisk(coins_cache, /*snapshot_loaded=*/false);
                    }
                }
            }
        } catch (const std::ios_base::failure&) {
            return SnapshotError(textformat::format(
                "Bad snapshot format or truncated snapshot after deserializing %d coins", coins_processed));
        }
    }

    coins_cache.SetBestBlockHash(base_blockhash);

    bool out_of_coins{false};
    try {
        std::byte left_over_byte;
        coins_file >> left_over_byte;
    } catch (const std::ios_base::failure&) {
        out_of_coins = true; // the expected end of the file
    }
    if (!out_of_coins) {
        return SnapshotError(
            textformat::format("Bad snapshot - coins left over after deserializing %d coins", coins_count));
    }

    LogInfo("[snapshot] loaded %d (%.2f MB) coins from snapshot %s\n", coins_count, WholeMegabytes(coins_cache),
            base_blockhash.ToString());
    FlushSnapshotToDisk(coins_cache, /*snapshot_loaded=*/true);
    Assert(coins_cache.GetBestBlock() == base_blockhash);

    CCoinsViewDB* snapshot_coinsdb{WithCsMain([&] { return &snapshot_chainstate.CoinsDB(); })};
    std::optional<CCoinsStats> maybe_stats;
    try {
        maybe_stats = kernel::ComputeUTXOStats(
            CoinStatsHashKind::SerializedHash, snapshot_coinsdb,
            [this](const uint256& hash) -> const CBlockIndex* {
                std::lock_guard lock{cs_main};
                return m_blockman.LookupBlockIndex(hash);
            },
            [this] { HashingInterruptCheck(m_interrupt); });
    } catch (const StopHashingException&) {
        return SnapshotError("Aborting after an interrupt was requested");
    }
    if (!maybe_stats) return SnapshotError("Failed to generate coins stats");
    if (maybe_stats->hash_serialized != au_data->utxo_set_hash) {
        return SnapshotError(textformat::format("Bad snapshot content hash: expected %s, got %s",
                                                au_data->utxo_set_hash.ToString(),
                                                maybe_stats->hash_serialized.ToString()));
    }

    snapshot_chainstate.m_chain.ResetToTip(snapshot_start_block);

    // The blocks below the base have no data here; their entries are marked as the snapshot vouches for them and
    // written at the next block-index flush.
    std::lock_guard lock{cs_main};
    CBlockIndex* index{nullptr};
    const int32_t segwit_height{GetConsensus().nSegwitHeight};
    for (int height = 1; height <= snapshot_chainstate.m_chain.Height(); ++height) {
        index = snapshot_chainstate.m_chain[height];
        if (height >= segwit_height) index->nStatus |= BLOCK_WITNESS_CHECKED;
        m_blockman.m_dirty_index_entries.insert(index);
    }
    Assert(index == snapshot_start_block);
    index->m_chain_tx_count = au_data->chain_tx_count;
    snapshot_chainstate.setBlockIndexCandidates.insert(snapshot_start_block);

    LogInfo("[snapshot] validated snapshot (%.2f MB)\n", WholeMegabytes(coins_cache));
    return {};
}

SnapshotCompletionResult ChainstateManager::MaybeCompleteSnapshotValidation()
{
    std::lock_guard lock{cs_main};
    if (!m_ibd_chainstate || m_active_chainstate == m_ibd_chainstate.get() || !IsUsable(m_snapshot_chainstate.get()) ||
        !IsUsable(m_ibd_chainstate.get()) || !m_ibd_chainstate->m_chain.Tip()) {
        return SnapshotCompletionResult::SKIPPED;
    }

    const int snapshot_tip_height{m_active_chainstate->m_chain.Height()};
    const int snapshot_base_height{*Assert(GetSnapshotBaseHeight())};
    const CBlockIndex& index_new{*Assert(m_ibd_chainstate->m_chain.Tip())};
    if (index_new.nHeight < snapshot_base_height) return SnapshotCompletionResult::SKIPPED;

    const uint256 snapshot_blockhash{*Assert(SnapshotBlockhash())};

    const auto handle_invalid_snapshot{[&] {
        bilingual_str user_error{textformat::FormatBilingual(
            _("%s failed to validate the -assumeutxo snapshot state. This indicates a hardware problem, or a bug in "
              "the software, or a bad software modification that allowed an invalid snapshot to be loaded. As a "
              "result of this, the node will shut down and stop using any state that was built on the snapshot, "
              "resetting the chain height from %d to %d. On the next restart, the node will resume syncing from %d "
              "without using any snapshot data. Please report this incident to %s, including how you obtained the "
              "snapshot. The invalid snapshot chainstate will be left on disk in case it is helpful in diagnosing "
              "the issue that caused this error."),
            PACKAGE_NAME, snapshot_tip_height, snapshot_base_height, snapshot_base_height, PACKAGE_BUGREPORT)};
        LogError("[snapshot] !!! %s\n", user_error.untranslated);
        LogError("[snapshot] deleting snapshot, reverting to validated chain, and stopping node\n");

        m_active_chainstate = m_ibd_chainstate.get();
        m_snapshot_chainstate->m_disabled = true;
        Assert(!IsUsable(m_snapshot_chainstate.get()));
        Assert(IsUsable(m_ibd_chainstate.get()));

        const util::Result<void> rename_result{m_snapshot_chainstate->InvalidateCoinsDBOnDisk()};
        if (!rename_result) user_error = user_error + bilingual_str::FromPlainText("\n") + util::ResultErrorText(rename_result);
        GetNotifications().ReportFatalError(user_error);
    }};

    if (index_new.GetBlockHash() != snapshot_blockhash) {
        LogWarning("[snapshot] supposed base block %s does not match the snapshot base block %s (height %d). "
                   "Snapshot is not valid.",
                   index_new.Describe(), snapshot_blockhash.ToString(), snapshot_base_height);
        handle_invalid_snapshot();
        return SnapshotCompletionResult::BASE_BLOCK_MISMATCH;
    }

    Assert(index_new.nHeight == snapshot_base_height);
    Assert(m_ibd_chainstate->m_chain.Height() == snapshot_base_height);
    Assert(IsUsable(m_ibd_chainstate.get()) && IsUsable(m_snapshot_chainstate.get()));

    m_ibd_chainstate->ForceFlushStateToDisk();

    const std::optional<AssumeutxoEntry> maybe_au_data{GetParams().AssumeutxoForHeight(index_new.nHeight)};
    if (!maybe_au_data) {
        LogWarning("[snapshot] assumeutxo data not found for height (%d) - refusing to validate snapshot",
                   index_new.nHeight);
        handle_invalid_snapshot();
        return SnapshotCompletionResult::MISSING_ASSUMEUTXO_DATA;
    }

    LogInfo("[snapshot] computing UTXO stats for background chainstate to validate snapshot - this could take a few "
            "minutes\n");
    std::optional<CCoinsStats> maybe_ibd_stats;
    try {
        maybe_ibd_stats = kernel::ComputeUTXOStats(
            CoinStatsHashKind::SerializedHash, &m_ibd_chainstate->CoinsDB(),
            [this](const uint256& hash) -> const CBlockIndex* { return m_blockman.LookupBlockIndex(hash); },
            [this] { HashingInterruptCheck(m_interrupt); });
    } catch (const StopHashingException&) {
        return SnapshotCompletionResult::STATS_FAILED;
    }
    if (!maybe_ibd_stats) {
        LogWarning("[snapshot] failed to generate stats for validation coins db");
        handle_invalid_snapshot();
        return SnapshotCompletionResult::STATS_FAILED;
    }
    if (maybe_ibd_stats->hash_serialized != maybe_au_data->utxo_set_hash) {
        LogWarning("[snapshot] hash mismatch: actual=%s, expected=%s", maybe_ibd_stats->hash_serialized.ToString(),
                   maybe_au_data->utxo_set_hash.ToString());
        handle_invalid_snapshot();
        return SnapshotCompletionResult::HASH_MISMATCH;
    }

    LogInfo("[snapshot] snapshot beginning at %s has been fully validated\n", snapshot_blockhash.ToString());
    m_ibd_chainstate->m_disabled = true;
    MaybeRebalanceCaches();
    return SnapshotCompletionResult::SUCCESS;
}

bool ChainstateManager::ValidatedSnapshotCleanup()
{
    std::lock_guard lock{cs_main};
    const auto storage_path{[](const std::unique_ptr<Chainstate>& chainstate) -> std::optional<fs::path> {
        if (!chainstate || !chainstate->m_coins_views) return std::nullopt;
        return chainstate->CoinsDB().StoragePath();
    }};
    const std::optional<fs::path> ibd_chainstate_path_maybe{storage_path(m_ibd_chainstate)};
    const std::optional<fs::path> snapshot_chainstate_path_maybe{storage_path(m_snapshot_chainstate)};

    if (!IsSnapshotValidated()) return false;
    if (!ibd_chainstate_path_maybe || !snapshot_chainstate_path_maybe) {
        LogError("[snapshot] snapshot chainstate cleanup cannot happen with in-memory chainstates. You are testing, "
                 "right?");
        return false;
    }
    const fs::path& snapshot_chainstate_path{*snapshot_chainstate_path_maybe};
    const fs::path& ibd_chainstate_path{*ibd_chainstate_path_maybe};

    // Both databases must be closed before their directories move.
    DropChainstates();
    Assert(!m_ibd_chainstate && !m_snapshot_chainstate && !m_active_chainstate);

    const auto rename_failed_abort{[this](const fs::path& p_old, const fs::path& p_new,
                                          const fs::filesystem_error& err) {
        LogError("[snapshot] Error renaming path (%s) -> (%s): %s\n", fs::PathToString(p_old),
                 fs::PathToString(p_new), FilesystemErrorMessage(err));
        GetNotifications().ReportFatalError(textformat::FormatBilingual(
            _("Rename of '%s' -> '%s' failed. Cannot clean up the background chainstate leveldb directory."),
            fs::PathToString(p_old), fs::PathToString(p_new)));
    }};

    fs::path tmp_old{ibd_chainstate_path};
    tmp_old += "_todelete";
    // A retired directory left by a cleanup that was cut short would make the rename below fail for good.
    if (fs::exists(tmp_old)) DeleteCoinsDBFromDisk(tmp_old, /*is_snapshot=*/false);

    LogInfo("[snapshot] deleting background chainstate directory (now unnecessary) (%s)\n",
            fs::PathToString(ibd_chainstate_path));
    try {
        fs::rename(ibd_chainstate_path, tmp_old);
    } catch (const fs::filesystem_error& e) {
        rename_failed_abort(ibd_chainstate_path, tmp_old, e);
        throw;
    }

    LogInfo("[snapshot] moving snapshot chainstate (%s) to default chainstate directory (%s)\n",
            fs::PathToString(snapshot_chainstate_path), fs::PathToString(ibd_chainstate_path));
    try {
        fs::rename(snapshot_chainstate_path, ibd_chainstate_path);
    } catch (const fs::filesystem_error& e) {
        rename_failed_abort(snapshot_chainstate_path, ibd_chainstate_path, e);
        throw;
    }

    if (!DeleteCoinsDBFromDisk(tmp_old, /*is_snapshot=*/false)) {
        LogWarning("Deletion of %s failed. Please remove it manually, as the directory is now unnecessary.",
                   fs::PathToString(tmp_old));
    } else {
        LogInfo("[snapshot] deleted background chainstate directory (%s)\n", fs::PathToString(ibd_chainstate_path));
    }
    return true;
}

bool ChainstateManager::DeleteSnapshotChainstate()
{
    std::lock_guard lock{cs_main};
    Assert(m_snapshot_chainstate);
    Assert(m_ibd_chainstate);
    const fs::path snapshot_datadir{*Assert(node::FindSnapshotChainstateDir(m_options.datadir))};
    if (!DeleteCoinsDBFromDisk(snapshot_datadir, /*is_snapshot=*/true)) {
        LogError("Deletion of %s failed. Please remove it manually to continue reindexing.",
                 fs::PathToString(snapshot_datadir));
        return false;
    }
    m_active_chainstate = m_ibd_chainstate.get();
    m_active_chainstate->m_mempool = m_snapshot_chainstate->m_mempool;
    m_snapshot_chainstate.reset();
    return true;
}

bool ChainstateManager::DetectSnapshotChainstate()
{
    Assert(!WithCsMain([&] { return m_snapshot_chainstate != nullptr; }));
    const std::optional<fs::path> path{node::FindSnapshotChainstateDir(m_options.datadir)};
    if (!path) return false;
    const std::optional<uint256> base_blockhash{node::ReadSnapshotBaseBlockhash(*path)};
    if (!base_blockhash) return false;
    LogInfo("[snapshot] detected active snapshot chainstate (%s) - loading\n", fs::PathToString(*path));
    ActivateExistingSnapshot(*base_blockhash);
    return true;
}

Chainstate& ChainstateManager::ActivateExistingSnapshot(uint256 base_blockhash)
{
    std::lock_guard lock{cs_main};
    Assert(!m_snapshot_chainstate);
    m_snapshot_chainstate = std::make_unique<Chainstate>(/*mempool=*/nullptr, m_blockman, *this, base_blockhash);
    LogInfo("[snapshot] switching active chainstate to %s\n", m_snapshot_chainstate->Describe());

    CTxMemPool* mempool{Assert(m_active_chainstate)->m_mempool};
    Assert(!mempool || mempool->size() == 0);
    Assert(!m_snapshot_chainstate->m_mempool);
    m_snapshot_chainstate->m_mempool = mempool;
    m_active_chainstate->m_mempool = nullptr;
    m_active_chainstate = m_snapshot_chainstate.get();
    return *m_snapshot_chainstate;
}

void ChainstateManager::DropChainstates()
{
    std::lock_guard lock{cs_main};
    m_active_chainstate = nullptr;
    m_snapshot_chainstate.reset();
    m_ibd_chainstate.reset();
}

void ChainstateManager::MaybeRebalanceCaches()
{
    std::lock_guard lock{cs_main};
    const bool ibd_usable{IsUsable(m_ibd_chainstate.get())};
    const bool snapshot_usable{IsUsable(m_snapshot_chainstate.get())};
    Assert(ibd_usable || snapshot_usable);

    if (ibd_usable && !snapshot_usable) {
        m_ibd_chainstate->ResizeCoinsCaches(m_total_coinstip_cache, m_total_coinsdb_cache);
    } else if (snapshot_usable && !ibd_usable) {
        LogInfo("[snapshot] allocating all cache to the snapshot chainstate\n");
        m_snapshot_chainstate->ResizeCoinsCaches(m_total_coinstip_cache, m_total_coinsdb_cache);
    } else {
        // Shrink one before growing the other, so that the two never hold more than the budget together.
        Chainstate& small{InInitialSync() ? *m_ibd_chainstate : *m_snapshot_chainstate};
        Chainstate& large{InInitialSync() ? *m_snapshot_chainstate : *m_ibd_chainstate};
        small.ResizeCoinsCaches(BudgetShare(m_total_coinstip_cache, 0.05), BudgetShare(m_total_coinsdb_cache, 0.05));
        large.ResizeCoinsCaches(BudgetShare(m_total_coinstip_cache, 0.95), BudgetShare(m_total_coinsdb_cache, 0.95));
    }
}

bool ChainstateManager::IsSnapshotActive() const
{
    std::lock_guard lock{cs_main};
    return m_snapshot_chainstate && m_active_chainstate == m_snapshot_chainstate.get();
}

bool ChainstateManager::IsSnapshotValidated() const
{
    std::lock_guard lock{cs_main};
    return m_snapshot_chainstate && m_ibd_chainstate && m_ibd_chainstate->m_disabled;
}

std::optional<uint256> ChainstateManager::SnapshotBlockhash() const
{
    std::lock_guard lock{cs_main};
    if (m_active_chainstate && m_active_chainstate->m_from_snapshot_blockhash) {
        return *m_active_chainstate->m_from_snapshot_blockhash;
    }
    return std::nullopt;
}

const CBlockIndex* ChainstateManager::GetSnapshotBaseBlock() const
{
    std::lock_guard lock{cs_main};
    return m_active_chainstate ? m_active_chainstate->SnapshotBase() : nullptr;
}

std::optional<int> ChainstateManager::GetSnapshotBaseHeight() const
{
    const CBlockIndex* base{GetSnapshotBaseBlock()};
    return base ? std::make_optional(base->nHeight) : std::nullopt;
}

void HashingInterruptCheck(const util::SignalInterrupt& interrupt)
{
    if (interrupt) throw StopHashingException();
}

void FlushSnapshotToDisk(CCoinsViewCache& coins_cache, bool snapshot_loaded)
{
    VNLog::Timer<std::chrono::milliseconds> timer{
        "FlushSnapshotToDisk",
        textformat::format("%s (%.2f MB)", snapshot_loaded ? "saving snapshot chainstate" : "flushing coins cache",
                           WholeMegabytes(coins_cache)),
        VNLog::ALL, /*name_on_completion=*/false};
    // A write that did not reach the database must not pass for a loaded snapshot.
    if (!coins_cache.WriteBackAndClear()) throw std::runtime_error("Failed to write the snapshot coins to disk");
}

bool DeleteCoinsDBFromDisk(const fs::path& db_path, bool is_snapshot)
{
    if (is_snapshot) {
        const fs::path base_blockhash_path{db_path / node::SNAPSHOT_BLOCKHASH_FILENAME};
        try {
            if (!fs::remove(base_blockhash_path)) {
                LogWarning("[snapshot] snapshot chainstate dir being removed lacks %s file",
                           fs::PathToString(node::SNAPSHOT_BLOCKHASH_FILENAME));
            }
        } catch (const fs::filesystem_error& e) {
            LogInfo("[snapshot] failed to remove file %s: %s\n", fs::PathToString(base_blockhash_path),
                    FilesystemErrorMessage(e));
        }
    }
    const std::string path_str{fs::PathToString(db_path)};
    LogInfo("Removing leveldb dir at %s\n", path_str);
    const bool destroyed{DestroyDatabaseFiles(path_str)};
    if (!destroyed) LogError("leveldb DestroyDB call failed on %s", path_str);
    std::error_code ec;
    return destroyed && !fs::exists(db_path, ec) && !ec;
}
