#include <validation.h>

#include <clientversion.h>
#include <coins.h>
#include <consensus/flex_weight.h>
#include <consensus/merkle.h>
#include <consensus/mldsa_key_id_batch.h>
#include <consensus/params.h>
#include <consensus/tx_check.h>
#include <consensus/tx_verify.h>
#include <consensus/validation.h>
#include <consensus/witness_commitment.h>
#include <consensus/work/kind.h>
#include <consensus/work/retarget.h>
#include <deploymentinfo.h>
#include <hash.h>
#include <kernel/chainparams.h>
#include <kernel/disconnected_transactions.h>
#include <kernel/mempool_removal_reason.h>
#include <kernel/notifications_interface.h>
#include <kernel/software_expiry.h>
#include <logging.h>
#include <logging/timer.h>
#include <policy/coin_age_priority.h>
#include <policy/ephemeral_policy.h>
#include <policy/feerate.h>
#include <policy/packages.h>
#include <policy/policy.h>
#include <policy/rbf.h>
#include <policy/settings.h>
#include <policy/truc_policy.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <random.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <script/script_flags.h>
#include <script/sigcache.h>
#include <script/sigchecker.h>
#include <script/sighash.h>
#include <script/validation_cache.h>
#include <serialize.h>
#include <signet.h>
#include <stats/mempool_stats.h>
#include <textformat.h>
#include <txmempool.h>
#include <undo.h>
#include <util/check.h>
#include <util/feefrac.h>
#include <util/fs_helpers.h>
#include <util/hasher.h>
#include <util/mempressure.h>
#include <util/rbf.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <util/translation.h>
#include <validationinterface.h>
#include <versionbits.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <optional>
#include <sstream>
#include <array>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

std::optional<ScriptFailure> CScriptCheck::operator()() const
{
    const CTxIn& input{m_tx->vin.at(m_input_index)};
    // The text naming the input is built only for a failure: formatting four hashes would cost every passing check
    // a few per cent of a signature verification.
    const auto failure{[&](ScriptError error) {
        return ScriptFailure{error, textformat::format("input %i of %s (wtxid %s), spending %s:%i", m_input_index,
                                                       m_tx->GetHash().ToString(), m_tx->GetWtxid().ToString(),
                                                       input.prevout.hash.ToString(), input.prevout.n)};
    }};
    if (!m_txdata) return failure(SCRIPT_ERR_UNKNOWN_ERROR);
    if (m_deferred_digests) {
        std::call_once(m_deferred_digests->once,
                       [this] { m_txdata->ComputeDigests(*m_tx, m_deferred_digests->force); });
    }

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
    return failure(error);
}

bool CheckInputScripts(const CTransaction& tx, TxValidationState& state, const CCoinsViewCache& view, uint32_t flags,
                       bool cache_sig_store, bool cache_full_script_store, PrecomputedTransactionData& txdata,
                       ValidationCache& validation_cache, std::vector<CScriptCheck>* checks_out,
                       DeferredTxDigests* deferred_digests, const ScriptExecLookup* exec_lookup)
{
    if (tx.IsCoinBase()) return true;
    if (checks_out) checks_out->reserve(checks_out->size() + tx.vin.size());

    // A transaction whose scripts all passed under these flags before passes again without running them. A block
    // connected for real consumes the entry (its slot becomes reusable); mempool acceptance keeps it.
    const uint256 cache_key{exec_lookup ? exec_lookup->key
                                        : validation_cache.ScriptExecutionKey(tx.GetWtxid().ToUint256(), flags)};
    if (!(exec_lookup && exec_lookup->known_absent) &&
        validation_cache.m_script_exec_cache.Contains(cache_key, !cache_full_script_store)) {
        return true;
    }

    DeferredTxDigests* defer{nullptr};
    if (!txdata.m_spent_outputs_ready) {
        std::vector<CTxOut> spent_outputs;
        spent_outputs.reserve(tx.vin.size());
        for (const CTxIn& input : tx.vin) {
            const Coin& coin{view.PeekCoin(input.prevout)};
            Assert(!coin.IsSpent());
            spent_outputs.push_back(coin.out);
        }
        // The unified signature hash of the ML-DSA spends needs every midstate.
        const bool force{(flags & SCRIPT_VERIFY_HARDFORK) != 0};
        if (checks_out && deferred_digests) {
            txdata.SetSpentOutputs(tx, std::move(spent_outputs));
            deferred_digests->force = force;
            defer = deferred_digests;
        } else {
            txdata.Prepare(tx, std::move(spent_outputs), force);
        }
    }
    Assert(txdata.m_spent_outputs.size() == tx.vin.size());

    for (unsigned int i = 0; i < tx.vin.size(); ++i) {
        CScriptCheck check{txdata.m_spent_outputs[i], tx, i, flags, cache_sig_store, &txdata,
                           &validation_cache.m_signature_cache, defer};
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

uint64_t GetBlockWeight(const CBlock& block)
{
    return uint64_t(WeightFromSizes(SizeWithoutWitness(block), GetSerializedSize(block, TX_PARAMS_WITNESS)));
}

namespace {

/** CheckBlockHeader with the header's identity when the caller has it (null: computed only where needed). */
bool CheckBlockHeaderOf(const CBlockHeader& header, const uint256* identity, BlockValidationState& state,
                        const Consensus::Params& params, bool check_pow)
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
    const bool work_met = !check_pow || (identity ? CheckHeaderProofOfWork(header, *identity, params)
                                                  : CheckProofOfWork(header, params));
    if (!work_met && header.GetHash() != params.hashGenesisBlock) {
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

} // namespace

bool CheckBlockHeader(const CBlockHeader& header, BlockValidationState& state, const Consensus::Params& params,
                      bool check_pow)
{
    return CheckBlockHeaderOf(header, nullptr, state, params, check_pow);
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
    return ContextualCheckBlockHeader(header, state, ctx, pindexPrev, HeaderCheckShortcuts{});
}

bool ContextualCheckBlockHeader(const CBlockHeader& header, BlockValidationState& state, const ChainCheckContext& ctx,
                                const CBlockIndex* pindexPrev, const HeaderCheckShortcuts& known)
{
    Assert(pindexPrev != nullptr);
    const Consensus::Params& params = ctx.consensus;
    const int32_t height = pindexPrev->nHeight + 1;

    if (!known.bits_follow_work_rule &&
        header.nBits != (known.next_scale ? NextWorkRequiredBitsAtScale(pindexPrev, header, params, *known.next_scale)
                                          : NextWorkRequiredBits(pindexPrev, header, params))) {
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

    if (header.GetBlockTime() <= (known.median_past_time ? *known.median_past_time : pindexPrev->GetMedianPastTime())) {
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
        (known.now ? *known.now : NodeClock::now()).time_since_epoch() + std::chrono::seconds{MAX_FUTURE_BLOCK_TIME}) {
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
    const CBlockIndex* header;
    bool initial_download;
    {
        std::lock_guard lock{cs_main};
        header = m_best_header;
        if (header == m_last_reported_header) return false;
        m_last_reported_header = header;
        initial_download = InInitialSync();
    }
    GetNotifications().HeaderTipChanged(
        GetSynchronizationState(initial_download, m_blockman.m_blockfiles_indexed.load()), header->nHeight,
        header->BlockTime(), /*presync=*/false);
    return true;
}

const CBlockIndex* FindLocatorForkPoint(Chainstate& chainstate, const CBlockLocator& locator)
{
    const CHeightChain& chain{chainstate.m_chain};
    for (const uint256& hash : locator.vHave) {
        const CBlockIndex* pindex{chainstate.m_blockman.LookupBlockIndex(hash)};
        if (!pindex) continue;
        if (chain.Contains(pindex)) return pindex;
        // A block past our tip on the same branch: the tip is where we meet.
        if (chain.Tip() && pindex->GetAncestor(chain.Height()) == chain.Tip()) return chain.Tip();
    }
    return chain.Genesis();
}

// =====================================================================================================================
// Header and block intake
// =====================================================================================================================

namespace {

/** The synchronisation state for notifications: initial download from the latch, reindexing from the block files. */
SynchronizationState SyncState(const ChainstateManager& chainman)
{
    return GetSynchronizationState(chainman.InInitialSync(), chainman.m_blockman.m_blockfiles_indexed.load());
}

/** Per mille of the chain estimated done at a header of this height and time, in whole-second arithmetic. */
int64_t HeaderSyncPerMille(int64_t height, int64_t block_time, const Consensus::Params& params)
{
    if (height <= 0) return 0;
    const int64_t now{TicksSinceEpoch<std::chrono::seconds>(NodeClock::now())};
    const int64_t spacing{std::max<int64_t>(params.nTargetSpacing, 1)};
    const int64_t blocks_left{std::max<int64_t>(0, (now - block_time) / spacing)};
    return height * 1000 / (height + blocks_left);
}

/**
 * Copies the header fields of a block that passed the block checks into its index entry. A header whose identity
 * leaves out the extension (kind 1) may have reached the index with an altered extension, for example a changed
 * transaction count; the block's own transactions prove the real values.
 */
bool RefreshUncommittedHeaderFields(CBlockIndex& entry, const CBlockHeader& header)
{
    const CBlockIndex fresh{header};
    if (entry.txcount == fresh.txcount && entry.committed_height == fresh.committed_height &&
        entry.nonce2 == fresh.nonce2 && entry.nonce3 == fresh.nonce3 && entry.extranonce == fresh.extranonce &&
        entry.header_flags == fresh.header_flags && entry.time_offset == fresh.time_offset &&
        entry.xor_key_mask_clear_bits == fresh.xor_key_mask_clear_bits && entry.xor_key == fresh.xor_key &&
        entry.mm_rhs == fresh.mm_rhs) {
        return false;
    }
    entry.txcount = fresh.txcount;
    entry.committed_height = fresh.committed_height;
    entry.nonce2 = fresh.nonce2;
    entry.nonce3 = fresh.nonce3;
    entry.extranonce = fresh.extranonce;
    entry.header_flags = fresh.header_flags;
    entry.time_offset = fresh.time_offset;
    entry.xor_key_mask_clear_bits = fresh.xor_key_mask_clear_bits;
    entry.xor_key = fresh.xor_key;
    entry.mm_rhs = fresh.mm_rhs;
    return true;
}

void WarnUnexpectedChainTxCount(const CBlockIndex& entry, uint64_t expected)
{
    LogWarning("Internal bug detected: block %d has unexpected m_chain_tx_count %i that should be %i (%s %s). "
               "Please report this issue here: %s\n",
               entry.nHeight, entry.m_chain_tx_count, expected, PACKAGE_NAME, FullVersionString(), PACKAGE_BUGREPORT);
}

} // namespace

bool ChainstateManager::AcceptBlockHeader(const CBlockHeader& block, BlockValidationState& state, CBlockIndex** ppindex,
                                          bool min_pow_checked, bool check_pow)
{
    return AcceptBlockHeader(block, GetBlockIdentity(block), state, ppindex, min_pow_checked, check_pow);
}

bool ChainstateManager::AcceptBlockHeader(const CBlockHeader& block, const uint256& identity,
                                          BlockValidationState& state, CBlockIndex** ppindex, bool min_pow_checked,
                                          bool check_pow, CBlockIndex* prev_hint, const CBlockIndex* scale_parent,
                                          const uint256* next_scale, std::optional<NodeClock::time_point> now,
                                          MedianPastTimeWindow* past_times, bool prev_hint_is_new,
                                          bool* indexed_now)
{
    // Validation checks every header's proof of work itself. check_pow only tells that the caller checked it too
    // (the peer manager checks a whole message in parallel); min_pow_checked only that the anti-DoS minimum-work
    // test was done. Neither may let a header without its work into the index.
    (void)check_pow;
    const Consensus::Params& consensus{GetConsensus()};
    const uint256& hash{identity};
    CBlockIndex* pindex{nullptr};
    CBlockIndex* pindexPrev{nullptr}; // looked up below for every header but the genesis block

    if (indexed_now) *indexed_now = false;
    if (hash != consensus.hashGenesisBlock) {
        // Every entry's parent is in the index from the moment the entry is (loading creates the parents it names),
        // so no entry can name one that was only just indexed: a child of such a parent is not known yet.
        const bool parent_just_indexed{prev_hint_is_new && prev_hint &&
                                       prev_hint->GetBlockHash() == block.hashPrevBlock};
        if (CBlockIndex* known{parent_just_indexed ? nullptr : m_blockman.LookupBlockIndex(hash)}) {
            if (ppindex) *ppindex = known;
            if (known->nStatus & BLOCK_FAILED_MASK) {
                LogDebug(VNLog::VALIDATION, "%s: block %s is marked invalid\n", "AcceptBlockHeader", hash.ToString());
                return state.Invalid(BlockValidationResult::BLOCK_CACHED_INVALID, "duplicate-invalid");
            }
            return true;
        }

        // The identity is the work digest of some kinds: the work test reuses it instead of hashing again.
        if (!CheckBlockHeaderOf(block, &hash, state, consensus, /*check_pow=*/true)) {
            LogDebug(VNLog::VALIDATION, "%s: Consensus::CheckBlockHeader: %s, %s\n", "AcceptBlockHeader",
                     hash.ToString(), state.ToString());
            return false;
        }

        pindexPrev = prev_hint && prev_hint->GetBlockHash() == block.hashPrevBlock
                         ? prev_hint
                         : m_blockman.LookupBlockIndex(block.hashPrevBlock);
        if (!pindexPrev) {
            LogDebug(VNLog::VALIDATION, "header %s has prev block not found: %s\n", hash.ToString(),
                     block.hashPrevBlock.ToString());
            return state.Invalid(BlockValidationResult::BLOCK_MISSING_PREV, "prev-blk-not-found");
        }
        if (pindexPrev->nStatus & BLOCK_FAILED_MASK) {
            LogDebug(VNLog::VALIDATION, "header %s has prev block invalid: %s\n", hash.ToString(),
                     block.hashPrevBlock.ToString());
            return state.Invalid(BlockValidationResult::BLOCK_INVALID_PREV, "bad-prevblk");
        }
        // A scale worked out on another chain than this header's says nothing about it.
        if (pindexPrev != scale_parent) next_scale = nullptr;
        std::optional<int64_t> median_past_time;
        if (past_times) median_past_time = past_times->MedianOf(*pindexPrev);
        if (!ContextualCheckBlockHeader(block, state, CheckContext(), pindexPrev,
                                        HeaderCheckShortcuts{next_scale, now, median_past_time,
                                                             /*bits_follow_work_rule=*/next_scale != nullptr})) {
            LogDebug(VNLog::VALIDATION, "%s: Consensus::ContextualCheckBlockHeader: %s, %s\n", "AcceptBlockHeader",
                     hash.ToString(), state.ToString());
            return false;
        }

        // A parent that is not fully validated may descend from a block found invalid since start whose failure
        // has not reached it yet.
        if (!pindexPrev->HasValidity(BLOCK_VALID_SCRIPTS)) {
            for (CBlockIndex* failed : m_invalid_block_set) {
                if (failed->nHeight > pindexPrev->nHeight) continue;
                if (pindexPrev->GetAncestor(failed->nHeight) != failed) continue;
                Assert(failed->nStatus & BLOCK_FAILED_VALID);
                for (CBlockIndex* walk{pindexPrev}; walk != failed; walk = walk->pprev) {
                    walk->nStatus |= BLOCK_FAILED_ANCESTOR;
                    m_blockman.m_dirty_index_entries.insert(walk);
                }
                LogDebug(VNLog::VALIDATION, "header %s has prev block invalid: %s\n", hash.ToString(),
                         block.hashPrevBlock.ToString());
                return state.Invalid(BlockValidationResult::BLOCK_INVALID_PREV, "bad-prevblk");
            }
        }
    }

    if (!min_pow_checked) {
        LogDebug(VNLog::VALIDATION, "%s: not adding new block header %s, missing anti-dos proof-of-work validation\n",
                 "AcceptBlockHeader", hash.ToString());
        return state.Invalid(BlockValidationResult::BLOCK_HEADER_LOW_WORK, "too-little-chainwork");
    }

    pindex = pindexPrev ? m_blockman.IndexNewHeader(block, hash, pindexPrev, m_best_header, next_scale)
                        : m_blockman.IndexNewHeader(block, hash, m_best_header);
    if (ppindex) *ppindex = pindex;
    if (indexed_now) *indexed_now = true;

    if (!InInitialSync()) {
        LogInfo("Saw new header hash=%s height=%d\n", hash.ToString(), pindex->nHeight);
    } else {
        LogDebug(VNLog::VALIDATION, "Saw new header hash=%s height=%d\n", hash.ToString(), pindex->nHeight);
    }
    return true;
}

namespace {
/** Room in a hash table for `more` insertions; a table that must grow at least doubles, so that many small calls
 *  still rehash rarely. */
template <typename Table>
void ReserveForMore(Table& table, size_t more)
{
    const size_t needed{table.size() + more};
    if (double(needed) > double(table.bucket_count()) * double(table.max_load_factor())) {
        table.reserve(std::max(needed, 2 * table.size()));
    }
}
} // namespace

bool ChainstateManager::ProcessNewBlockHeaders(std::span<const CBlockHeader> headers, bool min_pow_checked,
                                               BlockValidationState& state, const CBlockIndex** ppindex,
                                               bool check_pow, std::span<const uint256> identities,
                                               const CBlockIndex* scales_parent, std::span<const uint256> next_scales)
{
    Assert(identities.empty() || identities.size() == headers.size());
    Assert(next_scales.empty() || next_scales.size() == headers.size());
    {
        std::lock_guard lock{cs_main};
        // One rehash at most for the whole message instead of several as the map grows.
        ReserveForMore(m_blockman.m_block_index, headers.size());
        // Each header of a message names the one before it: the entry accepted last is handed on as the likely
        // parent instead of being looked up again.
        CBlockIndex* previous{nullptr};
        bool previous_is_new{false}; // `previous` was indexed by this batch, not found in the index
        uint256 computed;
        // The headers of one batch arrived together: each is judged against the same instant.
        const NodeClock::time_point now{NodeClock::now()};
        // Each header's parent is the entry before it, mostly: the window steps along instead of walking back.
        MedianPastTimeWindow past_times;
        for (size_t i = 0; i < headers.size(); ++i) {
            const CBlockHeader& header{headers[i]};
            const uint256& identity{identities.empty() ? (computed = GetBlockIdentity(header)) : identities[i]};
            // Header i's scale was worked out on the chain through header i - 1, which is `previous` once that
            // header has been accepted here.
            const CBlockIndex* scale_parent{i == 0 ? scales_parent : previous};
            const uint256* next_scale{next_scales.empty() ? nullptr : &next_scales[i]};
            CBlockIndex* pindex{nullptr};
            const bool accepted{AcceptBlockHeader(header, identity, state, &pindex, min_pow_checked, check_pow,
                                                  previous, scale_parent, next_scale, now, &past_times,
                                                  previous_is_new, &previous_is_new)};
            CheckBlockIndex();
            if (!accepted) return false;
            previous = pindex;
            if (ppindex) *ppindex = pindex;
        }
    }
    if (ReportHeaderTip() && ppindex && *ppindex && InInitialSync()) {
        const CBlockIndex& last{**ppindex};
        const int64_t per_mille{HeaderSyncPerMille(last.nHeight, last.BlockTime(), GetConsensus())};
        LogInfo("Synchronizing blockheaders, height: %d (~%d.%d%%)\n", last.nHeight, per_mille / 10,
                per_mille % 10);
    }
    return true;
}

void ChainstateManager::ReportHeadersPresync(const arith_uint256& work, int64_t height, int64_t timestamp)
{
    (void)work; // the claimed work does not decide anything here
    SynchronizationState sync_state;
    {
        std::lock_guard lock{cs_main};
        if (m_best_header && m_best_header->nChainWork >= ArithFromUint256(GetConsensus().nMinimumChainWork)) return;
        const auto now{std::chrono::steady_clock::now()};
        if (now < m_last_presync_report + HEADERS_PRESYNC_REPORT_INTERVAL) return;
        m_last_presync_report = now;
        sync_state = SyncState(*this);
    }
    GetNotifications().HeaderTipChanged(sync_state, height, timestamp, /*presync=*/true);
    if (InInitialSync()) {
        const int64_t per_mille{HeaderSyncPerMille(height, timestamp, GetConsensus())};
        LogInfo("Pre-synchronizing blockheaders, height: %d (~%d.%d%%)\n", height, per_mille / 10, per_mille % 10);
    }
}

arith_uint256 SumClaimedHeadersWork(std::span<const CBlockHeader> headers, const Consensus::Params& params)
{
    arith_uint256 total{0};
    // A header's claim depends on its kind and bits alone, and a run of headers mostly repeats both: the last claim
    // is taken again instead of being derived again.
    std::optional<std::pair<std::optional<uint8_t>, uint32_t>> last_key;
    arith_uint256 last_work;
    for (const CBlockHeader& header : headers) {
        const std::pair<std::optional<uint8_t>, uint32_t> key{
            WorkKindOfHeader(header, params.nVersionReservedUnlockHeight), header.nBits};
        if (key != last_key) {
            last_work = HeaderWorkFromBits(header, params);
            last_key = key;
        }
        total += last_work;
    }
    return total;
}

bool ChainstateManager::AcceptBlock(const std::shared_ptr<const CBlock>& pblock, BlockValidationState& state,
                                    CBlockIndex** ppindex, bool fRequested, const FlatFilePos* dbp, bool* fNewBlock,
                                    bool min_pow_checked)
{
    const CBlock& block{*pblock};
    if (fNewBlock) *fNewBlock = false;

    CBlockIndex* local{nullptr};
    CBlockIndex*& pindex{ppindex ? *ppindex : local};

    const bool accepted_header{AcceptBlockHeader(block, state, &pindex, min_pow_checked, /*check_pow=*/true)};
    CheckBlockIndex();
    if (!accepted_header) return false;

    const CBlockIndex* tip{ActiveTip()};
    const bool already_have{(pindex->nStatus & BLOCK_HAVE_DATA) != 0};
    const bool has_more_work{!tip || pindex->nChainWork >= tip->nChainWork};
    const bool too_far_ahead{pindex->nHeight > ActiveHeight() + MIN_BLOCKS_TO_KEEP_AHEAD};

    if (already_have) return true;
    if (!fRequested) {
        if (pindex->nTx != 0) return true;      // a pruned block seen again
        if (!has_more_work) return true;        // not on the way to a better chain
        if (too_far_ahead) return true;         // would fill the disk ahead of the chain
        if (pindex->nChainWork < MinimumChainWork()) return true;
    }

    if (!CheckBlock(block, state, GetConsensus()) || !ContextualCheckBlock(block, state, CheckContext(), pindex->pprev)) {
        // A copy whose failure lies in fields its identity does not commit to says nothing about the real block.
        if (state.IsInvalid() && state.GetResult() != BlockValidationResult::BLOCK_MUTATED) {
            pindex->nStatus |= BLOCK_FAILED_VALID;
            m_blockman.m_dirty_index_entries.insert(pindex);
        }
        LogError("%s: %s\n", "AcceptBlock", state.ToString());
        return false;
    }

    // The block's transactions prove the header fields a kind-1 identity leaves out.
    if (RefreshUncommittedHeaderFields(*pindex, block)) m_blockman.m_dirty_index_entries.insert(pindex);

    if (!InInitialSync() && ActiveTip() == pindex->pprev && m_options.signals) {
        m_options.signals->NewPoWValidBlock(pindex, pblock);
    }

    if (fNewBlock) *fNewBlock = true;
    try {
        FlatFilePos pos;
        if (dbp) {
            pos = *dbp;
            m_blockman.RegisterBlockAtPos(pos, GetSerializedSize(TX_PARAMS_WITNESS(block)), pindex->nHeight,
                                          uint64_t{block.nTime});
        } else {
            pos = m_blockman.WriteBlock(block, pindex->nHeight);
            if (pos.IsNull()) {
                return state.MarkError(
                    textformat::format("%s: Failed to find position to write new block to disk", "AcceptBlock"));
            }
        }
        ReceivedBlockTransactions(block, pindex, pos);
    } catch (const std::runtime_error& e) {
        return ReportFatalAndFail(GetNotifications(), state,
                                  textformat::FormatBilingual(_("System error while saving block to disk: %s"),
                                                              std::string{e.what()}));
    }

    BlockValidationState flush_state;
    CurrentChainstate().FlushStateToDisk(flush_state, FlushStateMode::NONE);
    CheckBlockIndex();
    return true;
}

namespace {
/**
 * Whether the index holds this block's header byte for byte as a valid entry: header acceptance checked the proof of
 * work of every such entry, so the block's own check would only repeat it (for the expensive work kinds that is most
 * of the cost of a downloaded block). Only the whole wire form counts: an identity may cover just the first 80
 * bytes, and a relay may have changed the rest. Signet's solution lies in the coinbase, outside the header, so it is
 * never taken as known. The caller holds cs_main.
 */
bool HeaderWorkKnownValid(node::BlockManager& blockman, const CBlock& block, const Consensus::Params& params)
{
    if (params.fSignetBlocks) return false;
    const CBlockIndex* index{blockman.LookupBlockIndex(GetBlockIdentity(block))};
    if (!index || (index->nStatus & BLOCK_FAILED_MASK) || !index->HasValidity(BLOCK_VALID_TREE)) return false;
    std::array<uint8_t, BLOCK_HEADER_V2_SERIALIZED_SIZE> known{}, received{};
    const size_t known_len{index->RebuildHeader().WriteWire(known)};
    const size_t received_len{static_cast<const CBlockHeader&>(block).WriteWire(received)};
    return known_len == received_len && known == received;
}
} // namespace

bool ChainstateManager::ProcessNewBlock(const std::shared_ptr<const CBlock>& block, bool force_processing,
                                        bool min_pow_checked, bool* new_block)
{
    if (new_block) *new_block = false;
    {
        std::lock_guard lock{cs_main};
        BlockValidationState state;
        CBlockIndex* pindex{nullptr};
        // A block that fails on its own is never marked invalid in the index: its header may be shared with the
        // real block.
        const bool work_known{!block->fChecked && HeaderWorkKnownValid(m_blockman, *block, GetConsensus())};
        bool ok{CheckBlock(*block, state, GetConsensus(), /*check_pow=*/!work_known)};
        // Every check passed, the proof of work included: later checks of this block object are skipped as usual.
        if (ok && work_known) block->fChecked = true;
        if (ok) ok = AcceptBlock(block, state, &pindex, force_processing, nullptr, new_block, min_pow_checked);
        if (!ok) {
            if (m_options.signals) m_options.signals->BlockChecked(*block, state);
            LogError("%s: AcceptBlock FAILED (%s)\n", "ProcessNewBlock", state.ToString());
            return false;
        }
    }

    ReportHeaderTip();

    BlockValidationState state;
    if (!CurrentChainstate().ActivateBestChain(state, block)) {
        LogError("%s: ActivateBestChain failed (%s)\n", "ProcessNewBlock", state.ToString());
        return false;
    }

    Chainstate* background{nullptr};
    {
        std::lock_guard lock{cs_main};
        if (m_snapshot_chainstate && IsUsable(m_snapshot_chainstate.get()) && IsUsable(m_ibd_chainstate.get())) {
            background = m_ibd_chainstate.get();
        }
    }
    if (background) {
        BlockValidationState bg_state;
        if (!background->ActivateBestChain(bg_state, block)) {
            LogError("%s: [background] ActivateBestChain failed (%s)\n", "ProcessNewBlock", bg_state.ToString());
            return false;
        }
    }
    return true;
}

void ChainstateManager::ReceivedBlockTransactions(const CBlock& block, CBlockIndex* pindexNew, const FlatFilePos& pos)
{
    pindexNew->nTx = uint32_t(block.vtx.size());
    const uint64_t parent_count{pindexNew->pprev ? pindexNew->pprev->m_chain_tx_count : 0};
    // A count set ahead of time (snapshot base) must agree once the block arrives.
    if (pindexNew->m_chain_tx_count != 0 && pindexNew->m_chain_tx_count != pindexNew->nTx + parent_count) {
        const Chainstate* snapshot{m_snapshot_chainstate.get()};
        const bool is_base{snapshot && snapshot->m_from_snapshot_blockhash &&
                           *snapshot->m_from_snapshot_blockhash == pindexNew->GetBlockHash()};
        if (!is_base) {
            WarnUnexpectedChainTxCount(*pindexNew, pindexNew->nTx + parent_count);
            pindexNew->m_chain_tx_count = 0;
        }
    }
    pindexNew->nFileNumber = pos.nFile;
    pindexNew->nBlockDataPos = pos.nPos;
    pindexNew->nBlockUndoPos = 0;
    pindexNew->nStatus |= BLOCK_HAVE_DATA;
    if (pindexNew->nHeight >= GetConsensus().nSegwitHeight) pindexNew->nStatus |= BLOCK_WITNESS_CHECKED;
    pindexNew->PromoteValidity(BLOCK_VALID_TRANSACTIONS);
    m_blockman.m_dirty_index_entries.insert(pindexNew);

    if (pindexNew->pprev == nullptr || pindexNew->pprev->HaveNumChainTxs()) {
        // The block and every waiting descendant whose ancestors now all have data.
        std::deque<CBlockIndex*> queue{pindexNew};
        while (!queue.empty()) {
            CBlockIndex* pindex{queue.front()};
            queue.pop_front();
            const uint64_t expected{pindex->nTx + (pindex->pprev ? pindex->pprev->m_chain_tx_count : 0)};
            if (pindex->m_chain_tx_count != 0 && pindex->m_chain_tx_count != expected) {
                WarnUnexpectedChainTxCount(*pindex, expected);
            }
            pindex->m_chain_tx_count = expected;
            pindex->nSequenceId = m_next_sequence_id++;
            for (Chainstate* chainstate : GetAll()) chainstate->TryAddBlockIndexCandidate(pindex);
            auto range{m_blockman.m_unlinked_blocks.equal_range(pindex)};
            for (auto it{range.first}; it != range.second; ++it) queue.push_back(it->second);
            m_blockman.m_unlinked_blocks.erase(range.first, range.second);
        }
    } else if (!(pindexNew->pprev->nStatus & BLOCK_FAILED_MASK) && pindexNew->pprev->HasValidity(BLOCK_VALID_TREE)) {
        m_blockman.m_unlinked_blocks.emplace(pindexNew->pprev, pindexNew);
    }
}

double ChainstateManager::GuessVerificationProgress(const CBlockIndex* pindex) const
{
    if (!pindex) return 0.0;
    if (!pindex->HaveNumChainTxs()) {
        LogDebug(VNLog::VALIDATION,
                 "Block %d has unset m_chain_tx_count. Unable to estimate verification progress.\n", pindex->nHeight);
        return 0.0;
    }
    const ChainTxEstimate& data{GetParams().GetChainTxEstimate()};
    const int64_t now{int64_t(std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count())};
    double total;
    if (pindex->m_chain_tx_count <= uint64_t(std::max<int64_t>(data.tx_count, 0))) {
        total = double(data.tx_count) + double(now - data.time) * data.tx_rate;
    } else {
        total = double(pindex->m_chain_tx_count) + double(now - pindex->BlockTime()) * data.tx_rate;
    }
    if (total <= 0) return 1.0;
    return std::min<double>(double(pindex->m_chain_tx_count) / total, 1.0);
}

bool Chainstate::LoadGenesisBlock()
{
    std::lock_guard lock{cs_main};
    const CChainParams& params{m_chainman.GetParams()};
    const CBlock& genesis{params.GenesisBlock()};
    // Trusted by its hash: the genesis header need not meet its own target.
    if (m_blockman.LookupBlockIndex(GetBlockIdentity(genesis))) return true;
    try {
        const FlatFilePos pos{m_blockman.WriteBlock(genesis, 0)};
        if (pos.IsNull()) {
            LogError("%s: writing genesis block to disk failed\n", "LoadGenesisBlock");
            return false;
        }
        CBlockIndex* pindex{m_blockman.IndexNewHeader(genesis, m_chainman.m_best_header)};
        m_chainman.ReceivedBlockTransactions(genesis, pindex, pos);
    } catch (const std::runtime_error& e) {
        LogError("%s: failed to write genesis block: %s\n", "LoadGenesisBlock", e.what());
        return false;
    }
    return true;
}

bool TestBlockValidity(BlockValidationState& state, const CChainParams& chainparams, Chainstate& chainstate,
                       const CBlock& block, CBlockIndex* pindexPrev, bool fCheckPOW, bool fCheckMerkleRoot)
{
    ChainstateManager& chainman{chainstate.m_chainman};
    Assert(pindexPrev && pindexPrev == chainstate.m_chain.Tip());
    CCoinsViewCache view{&chainstate.CoinsTip()};
    const uint256 hash{GetBlockIdentity(block)};
    CBlockIndex entry{block};
    entry.pprev = pindexPrev;
    entry.nHeight = pindexPrev->nHeight + 1;
    entry.phashBlock = &hash;

    if (!ContextualCheckBlockHeader(block, state, chainman.CheckContext(), pindexPrev)) {
        LogError("%s: Consensus::ContextualCheckBlockHeader: %s\n", "TestBlockValidity", state.ToString());
        return false;
    }
    if (!CheckBlock(block, state, chainparams.GetConsensus(), fCheckPOW, fCheckMerkleRoot)) {
        LogError("%s: Consensus::CheckBlock: %s\n", "TestBlockValidity", state.ToString());
        return false;
    }
    if (!ContextualCheckBlock(block, state, chainman.CheckContext(), pindexPrev)) {
        LogError("%s: Consensus::ContextualCheckBlock: %s\n", "TestBlockValidity", state.ToString());
        return false;
    }
    return chainstate.ConnectBlock(block, state, &entry, view, /*fJustCheck=*/true);
}

// =====================================================================================================================
// Block connection and disconnection
// =====================================================================================================================

namespace {

/** From this height on every block is searched for outputs that would overwrite unspent ones. */
constexpr int32_t BIP30_REACTIVATION_HEIGHT{1983702};
/** Scripts of a block under the assumed-valid block are skipped only when the best header is this far ahead. */
constexpr int64_t ASSUMED_VALID_MIN_LEAD_SECONDS{60 * 60 * 24 * 7 * 2};
/** The weight limit of the genesis block. */
constexpr uint64_t GENESIS_MAX_WEIGHT{2400000};

double Millis(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }
double Seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

/** "<phase time>ms [<total>s (<total per block>ms/blk)]" figures of one bench phase. */
double PerBlock(std::chrono::nanoseconds total, int64_t blocks) { return blocks > 0 ? Millis(total) / double(blocks) : 0; }

bool RejectBlock(BlockValidationState& state, std::string reason, std::string debug)
{
    return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, std::move(reason), std::move(debug));
}

/** The transaction's failure as the block's, with the transaction named after the message. */
bool RejectForTx(BlockValidationState& state, const TxValidationState& tx_state, const std::string& suffix)
{
    return RejectBlock(state, tx_state.GetRejectReason(), tx_state.GetDebugMessage() + suffix);
}

/**
 * Hands the script checks of every transaction whose inputs all exist before the block to the check queue at once,
 * so that the workers verify signatures while the connecting thread does the rest of the block's work (the search
 * for duplicate transactions, the ordered input and fee checks, the coins updates). Answers, per transaction,
 * whether its checks are queued; the others (those spending outputs of the same block, and the coinbase) are
 * queued by the transaction loop once their inputs exist.
 *
 * The block's verdict is unchanged: the checks of a transaction whose inputs are all there before the block are
 * exactly those the loop would queue, and a script failure decides only when every other rule held, by which time
 * the loop has reached every transaction. A block that fails another rule merely had some of its scripts checked
 * for nothing.
 */
/**
 * Collects the checks of several transactions before handing them to the queue: every hand-over to sleeping workers
 * costs the connecting thread a wake-up system call, and with one-input transactions a hand-over per transaction
 * made those calls most of its share of the block (0.9 ms of 400 ML-DSA spends). A batch of a few checks per thread
 * keeps the workers busy while the next one is collected.
 */
class PendingScriptChecks
{
public:
    PendingScriptChecks(CCheckQueueScope<CScriptCheck, ScriptFailure>& control, size_t threads)
        : m_control{control}, m_flush_at{std::max<size_t>(16, 2 * threads)}
    {
    }

    std::vector<CScriptCheck>& Checks() { return m_checks; }
    /** Hands the collected checks over once there are enough of them (or always, with `force`). */
    void Flush(bool force = false)
    {
        if (m_checks.empty() || (!force && m_checks.size() < m_flush_at)) return;
        m_control.Add(std::move(m_checks));
        m_checks.clear();
    }

private:
    CCheckQueueScope<CScriptCheck, ScriptFailure>& m_control;
    const size_t m_flush_at;
    std::vector<CScriptCheck> m_checks;
};

/**
 * The script-execution cache keys of a block's transactions, each computed once, and what a first lookup learnt: the
 * connection on its own thread looks every transaction up before the loop (to learn whose keys to hash ahead), and a
 * transaction the cache did not hold then is not looked up a second time (each lookup waits on eight random cache
 * lines of a table far larger than the processor's caches).
 */
class ScriptExecKeys
{
public:
    ScriptExecKeys(const CBlock& block, uint32_t flags, const ValidationCache& cache)
        : m_block{block}, m_flags{flags}, m_cache{cache}, m_lookups(block.vtx.size()), m_ready(block.vtx.size(), false)
    {
    }

    /** Transaction i's key (not the coinbase's), with what is known of its entry. */
    const ScriptExecLookup& For(size_t i)
    {
        if (!m_ready[i]) {
            m_lookups[i].key = m_cache.ScriptExecutionKey(m_block.vtx[i]->GetWtxid().ToUint256(), m_flags);
            m_ready[i] = true;
        }
        return m_lookups[i];
    }
    /** Looks transaction i up without consuming its entry; a miss is remembered. */
    bool Held(size_t i)
    {
        const bool held{m_cache.m_script_exec_cache.Contains(For(i).key, /*erase=*/false)};
        m_lookups[i].known_absent = !held;
        return held;
    }

private:
    const CBlock& m_block;
    const uint32_t m_flags;
    const ValidationCache& m_cache;
    std::vector<ScriptExecLookup> m_lookups;
    std::vector<bool> m_ready;
};

/**
 * The public keys of the block's two-element witnesses (the shape of a single-key ML-DSA spend; the batch keeps only
 * keys of an ML-DSA size) in the transactions whose scripts will run: those the script-execution cache does not
 * hold (the transactions of a block the mempool accepted first need no key hashed).
 */
std::vector<std::span<const uint8_t>> KeysToCheck(const CBlock& block, ScriptExecKeys& exec_keys)
{
    std::vector<std::span<const uint8_t>> keys;
    for (size_t i = 1; i < block.vtx.size(); ++i) {
        if (exec_keys.Held(i)) continue;
        for (const CTxIn& in : block.vtx[i]->vin) {
            const auto& stack{in.scriptWitness.stack};
            if (stack.size() == 2) keys.emplace_back(stack[0]);
        }
    }
    return keys;
}

std::vector<bool> QueueScriptChecksEarly(const CBlock& block, const CCoinsViewCache& view, uint32_t flags,
                                         bool just_check, std::vector<PrecomputedTransactionData>& txsdata,
                                         DeferredTxDigests* deferred_digests, ValidationCache& validation_cache,
                                         ScriptExecKeys& exec_keys, PendingScriptChecks& pending)
{
    std::vector<bool> queued(block.vtx.size(), false);
    for (size_t i = 1; i < block.vtx.size(); ++i) {
        const CTransaction& tx{*block.vtx[i]};
        if (tx.IsCoinBase() || !view.HasAllInputs(tx)) continue;
        TxValidationState tx_state;
        // With checks handed back nothing runs here, so this cannot fail.
        Assert(CheckInputScripts(tx, tx_state, view, flags, just_check, just_check, txsdata[i], validation_cache,
                                 &pending.Checks(), &deferred_digests[i], &exec_keys.For(i)));
        pending.Flush();
        queued[i] = true;
    }
    pending.Flush(/*force=*/true);
    return queued;
}

} // namespace

bool Chainstate::ConnectBlock(const CBlock& block, BlockValidationState& state, CBlockIndex* pindex,
                              CCoinsViewCache& view, bool fJustCheck)
{
    using Clock = std::chrono::steady_clock;
    ChainstateManager& chainman{m_chainman};
    const Consensus::Params& consensus{chainman.GetConsensus()};
    Assert(pindex);
    const uint256 block_hash{GetBlockIdentity(block)};
    Assert(*pindex->phashBlock == block_hash);
    const bool parallel_scripts{chainman.m_script_threads_enabled && chainman.m_check_queue.HasThreads()};
    const auto time_start{Clock::now()};

    if (!CheckBlock(block, state, consensus, !fJustCheck, !fJustCheck)) {
        // BLOCK_MUTATED means fields outside the identity do not match the transactions: this copy is not the
        // block, and the caller drops it instead of condemning the block. Every other failure is the block's own.
        LogError("%s: Consensus::CheckBlock: %s\n", "ConnectBlock", state.ToString());
        return false;
    }

    const uint256 prev_hash{pindex->pprev ? pindex->pprev->GetBlockHash() : uint256{}};
    Assert(prev_hash == view.GetBestBlock());

    if (!ContextualCheckBlockHeaderVolatile(block, state, chainman.CheckContext(), pindex->pprev)) {
        LogError("%s: Consensus::ContextualCheckBlockHeaderVolatile: %s\n", "ConnectBlock", state.ToString());
        return false;
    }

    ++chainman.num_blocks_total;

    // The genesis block's outputs are not spendable: only its weight counts and the view moves onto it.
    if (block_hash == consensus.hashGenesisBlock) {
        const uint64_t weight{GetBlockWeight(block)};
        if (weight > GENESIS_MAX_WEIGHT) return RejectBlock(state, "bad-blk-weight", "flex weight limit failed");
        if (!fJustCheck) {
            pindex->m_flex_state = BlockWeightCapState(nullptr, 0, weight, consensus.nHalvingInterval);
            RaiseFlexCapObserved(pindex->m_flex_state.cap);
            m_blockman.m_dirty_index_entries.insert(pindex);
            view.SetBestBlockHash(block_hash);
        }
        return true;
    }

    bool script_checks{true};
    if (const uint256& assumed_valid{chainman.AssumedValidBlock()}; !assumed_valid.IsNull()) {
        const CBlockIndex* av_index{m_blockman.LookupBlockIndex(assumed_valid)};
        const CBlockIndex* best_header{chainman.m_best_header};
        if (av_index && best_header && av_index->GetAncestor(pindex->nHeight) == pindex &&
            best_header->GetAncestor(pindex->nHeight) == pindex &&
            best_header->nChainWork >= chainman.MinimumChainWork()) {
            // Skipping is safe only deep under a chain that others would have needed weeks of work to fake.
            script_checks = ProofEquivalentSeconds(*best_header, *pindex, *best_header, consensus) <=
                            ASSUMED_VALID_MIN_LEAD_SECONDS;
        }
    }

    const auto time_1{Clock::now()};
    chainman.time_check += time_1 - time_start;
    LogDebug(VNLog::BENCH, "    - Sanity checks: %.2fms [%.2fs (%.2fms/blk)]\n", Millis(time_1 - time_start),
             Seconds(chainman.time_check), PerBlock(chainman.time_check, chainman.num_blocks_total));

    const uint32_t flags{GetBlockScriptFlags(*pindex, consensus, chainman.m_deployment_cache)};
    std::vector<PrecomputedTransactionData> txsdata(block.vtx.size());
    // The digests of a queued transaction are computed by its first check on whichever thread runs it; the control
    // is declared after them, so that leaving early waits for the checks before the data they read goes away.
    std::unique_ptr<DeferredTxDigests[]> deferred_digests;
    std::optional<CCheckQueueScope<CScriptCheck, ScriptFailure>> control;
    std::optional<PendingScriptChecks> pending;
    std::vector<bool> scripts_queued;
    ScriptExecKeys exec_keys{block, flags, chainman.m_script_caches};
    if (script_checks && parallel_scripts) {
        deferred_digests = std::make_unique<DeferredTxDigests[]>(block.vtx.size());
        control.emplace(chainman.m_check_queue);
        pending.emplace(*control, chainman.m_check_queue.WorkerCount() + 1);
        scripts_queued = QueueScriptChecksEarly(block, view, flags, fJustCheck, txsdata, deferred_digests.get(),
                                                chainman.m_script_caches, exec_keys, *pending);
    }

    Assert(pindex->pprev);
    const CBlockIndex* bip34_block{pindex->pprev->GetAncestor(consensus.nBip34Height)};
    bool enforce_bip30{!IsDuplicateTxidException(*pindex) &&
                       (!bip34_block || bip34_block->GetBlockHash() != consensus.hashBip34Block)};
    if (pindex->nHeight >= BIP30_REACTIVATION_HEIGHT) enforce_bip30 = true;
    if (enforce_bip30) {
        // Nearly every lookup misses all the way down to the database: made without filling the caches, a miss
        // costs no entry made and dropped again in each of them.
        for (const CTransactionRef& tx : block.vtx) {
            for (uint32_t o = 0; o < tx->vout.size() && state.IsValid(); ++o) {
                if (view.HaveCoinWithoutLoading(COutPoint{tx->GetHash(), o})) {
                    RejectBlock(state, "bad-txns-BIP30", "tried to overwrite transaction");
                }
            }
        }
    }

    const uint32_t lock_flags{pindex->nHeight >= consensus.nCsvHeight ? ENFORCE_SEQUENCE_LOCKS : 0U};

    const auto time_2{Clock::now()};
    chainman.time_forks += time_2 - time_1;
    LogDebug(VNLog::BENCH, "    - Fork checks: %.2fms [%.2fs (%.2fms/blk)]\n", Millis(time_2 - time_1),
             Seconds(chainman.time_forks), PerBlock(chainman.time_forks, chainman.num_blocks_total));

    CBlockUndo blockundo;
    blockundo.vtxundo.reserve(block.vtx.size() - 1);

    // The weight cap follows from the parent's cap state; it is checked here whether or not the contextual block
    // check could already apply it (it cannot while the parent is not connected).
    const uint64_t weight{GetBlockWeight(block)};
    const FlexWeightState flex{BlockWeightCapState(pindex->pprev, pindex->nHeight, weight, consensus.nHalvingInterval)};
    if (flex.cap < weight) {
        return RejectBlock(state, "bad-blk-weight", textformat::format("%s : flex weight limit failed", "ConnectBlock"));
    }
    const FlexLimits limits{FlexLimits::FromCap(flex.cap)};

    {
        const CTransaction& coinbase{*block.vtx[0]};
        TxValidationState tx_state;
        if (!CheckTxOutputScripts(coinbase, tx_state) || !CheckBlockTxDatacarrier(coinbase, tx_state)) {
            return RejectForTx(state, tx_state, " in generation tx " + coinbase.GetHash().ToString());
        }
    }

    // Checked on this thread alone, the ML-DSA spends' key identifiers are hashed four at a time first (about half
    // the cost of one at a time); with workers each check hashes its own key in parallel.
    std::optional<MlDsaKeyIdBatch> key_ids;
    if (script_checks && !control) {
        const std::vector<std::span<const uint8_t>> keys{KeysToCheck(block, exec_keys)};
        key_ids.emplace(keys);
    }

    CAmount fees{0};
    int64_t sigop_cost{0};
    uint64_t inputs{0};
    CTxUndo coinbase_undo;
    std::vector<int> prev_heights;
    for (size_t i = 0; i < block.vtx.size(); ++i) {
        if (!state.IsValid()) break;
        const CTransaction& tx{*block.vtx[i]};
        inputs += tx.vin.size();

        if (!tx.IsCoinBase()) {
            // Formatted only for a failure: a hash in hex for every passing transaction costs more than its fee checks.
            const auto in_tx{[&tx] { return " in transaction " + tx.GetHash().ToString(); }};
            CAmount tx_fee{0};
            TxValidationState tx_state;
            if (!CheckTxInputs(tx, tx_state, view, pindex->nHeight, tx_fee, CheckTxInputsRules::OutputScripts)) {
                RejectForTx(state, tx_state, in_tx());
                break;
            }
            if (!CheckTxDatacarrier(tx, tx_state)) {
                RejectForTx(state, tx_state, in_tx());
                break;
            }
            fees += tx_fee;
            if (!MoneyRange(fees)) {
                RejectBlock(state, "bad-txns-accumulated-fee-outofrange", "accumulated fee in the block out of range");
                break;
            }
            const CAmount min_fee{FlexWeightTwelfth(GetTransactionWeight(tx) / 4)};
            if (tx_fee < min_fee) {
                RejectBlock(state, "bad-txns-min-fee", textformat::format("fee %d is below the minimum %d", tx_fee, min_fee));
                break;
            }
            prev_heights.resize(tx.vin.size());
            for (size_t j = 0; j < tx.vin.size(); ++j) prev_heights[j] = int(view.PeekCoin(tx.vin[j].prevout).nHeight);
            if (!SequenceLocksSatisfied(tx, lock_flags, prev_heights, *pindex)) {
                RejectBlock(state, "bad-txns-nonfinal", "contains a non-BIP68-final transaction " + tx.GetHash().ToString());
                break;
            }
        }

        const int64_t tx_sigops{TransactionSigOpCost(tx, view, flags)};
        if (tx_sigops > std::numeric_limits<int64_t>::max() - sigop_cost) {
            RejectBlock(state, "bad-blk-sigops", "sigops overflow");
            break;
        }
        sigop_cost += tx_sigops;
        if (uint64_t(sigop_cost) > limits.max_block_sigops_cost) {
            RejectBlock(state, "bad-blk-sigops", "too many sigops");
            break;
        }

        if (!tx.IsCoinBase() && script_checks && !(control && scripts_queued[i])) {
            TxValidationState tx_state;
            if (!CheckInputScripts(tx, tx_state, view, flags, fJustCheck, fJustCheck, txsdata[i],
                                   chainman.m_script_caches, pending ? &pending->Checks() : nullptr,
                                   control ? &deferred_digests[i] : nullptr, &exec_keys.For(i))) {
                RejectBlock(state, tx_state.GetRejectReason(), tx_state.GetDebugMessage());
                break;
            }
            if (pending) pending->Flush();
        }

        if (!tx.IsCoinBase()) blockundo.vtxundo.emplace_back();
        ApplyTxToCoins(tx, view, tx.IsCoinBase() ? coinbase_undo : blockundo.vtxundo.back(), pindex->nHeight);
    }

    const auto time_3{Clock::now()};
    chainman.time_connect += time_3 - time_2;
    LogDebug(VNLog::BENCH,
             "      - Connect %u transactions: %.2fms (%.3fms/tx, %.3fms/txin) [%.2fs (%.2fms/blk)]\n",
             unsigned(block.vtx.size()), Millis(time_3 - time_2), Millis(time_3 - time_2) / double(block.vtx.size()),
             inputs <= 1 ? 0.0 : Millis(time_3 - time_2) / double(inputs - 1), Seconds(chainman.time_connect),
             PerBlock(chainman.time_connect, chainman.num_blocks_total));

    const CAmount block_reward{fees + BlockSubsidyForHeight(pindex->nHeight, consensus)};
    if (state.IsValid() && block.vtx[0]->GetValueOut() > block_reward) {
        RejectBlock(state, "bad-cb-amount",
                    textformat::format("coinbase pays too much (actual=%d vs limit=%d)", block.vtx[0]->GetValueOut(),
                                       block_reward));
    }

    if (control) {
        pending->Flush(/*force=*/true);
        const std::optional<ScriptFailure> failure{control->Finish()};
        if (failure && state.IsValid()) {
            RejectBlock(state, textformat::format("mandatory-script-verify-flag-failed (%s)", ScriptErrorText(failure->first)),
                        failure->second);
        }
    }
    if (!state.IsValid()) {
        LogInfo("Block validation error: %s", state.ToString());
        return false;
    }

    const auto time_4{Clock::now()};
    chainman.time_verify += time_4 - time_2;
    LogDebug(VNLog::BENCH, "    - Verify %u txins: %.2fms (%.3fms/txin) [%.2fs (%.2fms/blk)]\n",
             unsigned(inputs > 0 ? inputs - 1 : 0), Millis(time_4 - time_2),
             inputs <= 1 ? 0.0 : Millis(time_4 - time_2) / double(inputs - 1), Seconds(chainman.time_verify),
             PerBlock(chainman.time_verify, chainman.num_blocks_total));

    if (fJustCheck) return true;

    pindex->m_flex_state = flex;
    RaiseFlexCapObserved(flex.cap);
    m_blockman.m_dirty_index_entries.insert(pindex);
    if (!m_blockman.WriteBlockUndo(blockundo, state, *pindex)) return false;

    const auto time_5{Clock::now()};
    chainman.time_undo += time_5 - time_4;
    LogDebug(VNLog::BENCH, "    - Write undo data: %.2fms [%.2fs (%.2fms/blk)]\n", Millis(time_5 - time_4),
             Seconds(chainman.time_undo), PerBlock(chainman.time_undo, chainman.num_blocks_total));

    if (!(pindex->nStatus & BLOCK_FAILED_MASK)) {
        if (pindex->PromoteValidity(BLOCK_VALID_SCRIPTS)) m_blockman.m_dirty_index_entries.insert(pindex);
    } else {
        m_blockman.m_dirty_index_entries.insert(pindex);
    }

    view.SetBestBlockHash(block_hash);

    const auto time_6{Clock::now()};
    chainman.time_index += time_6 - time_5;
    LogDebug(VNLog::BENCH, "    - Index writing: %.2fms [%.2fs (%.2fms/blk)]\n", Millis(time_6 - time_5),
             Seconds(chainman.time_index), PerBlock(chainman.time_index, chainman.num_blocks_total));
    return true;
}

void ApplyTxToCoins(const CTransaction& tx, CCoinsViewCache& inputs, CTxUndo& txundo, int nHeight)
{
    if (!tx.IsCoinBase()) {
        txundo.vprevout.reserve(txundo.vprevout.size() + tx.vin.size());
        for (const CTxIn& txin : tx.vin) {
            txundo.vprevout.emplace_back();
            const bool is_spent{inputs.MarkCoinSpent(txin.prevout, &txundo.vprevout.back())};
            Assert(is_spent);
        }
    }
    AddTransactionOutputsToCache(inputs, tx, nHeight, /*check_for_overwrite=*/false);
}

DisconnectResult Chainstate::DisconnectBlock(const CBlock& block, const CBlockIndex* pindex, CCoinsViewCache& view)
{
    Assert(pindex);
    CBlockUndo blockUndo;
    if (!m_blockman.ReadBlockUndo(blockUndo, *pindex)) {
        LogError("DisconnectBlock(): failure reading undo data\n");
        return DisconnectResult::FAILED;
    }
    if (blockUndo.vtxundo.size() + 1 != block.vtx.size()) {
        LogError("DisconnectBlock(): block and undo data inconsistent\n");
        return DisconnectResult::FAILED;
    }

    const Consensus::Params& consensus{m_chainman.GetConsensus()};
    // The two historical coinbases whose outputs a later duplicate overwrote cannot be matched exactly.
    const bool enforce_coinbase_match{!IsUnspendableDuplicateCoinbase(*pindex)};
    const size_t max_outputs{size_t(
        FlexLimits::FromCap(MaxFlexCapAfterWindows(pindex->nHeight, consensus.nHalvingInterval)).max_outputs_per_block)};

    bool clean{true};
    for (size_t i = block.vtx.size(); i-- > 0;) {
        const CTransaction& tx{*block.vtx[i]};
        const bool is_coinbase{i == 0};
        for (uint32_t o = 0; o < tx.vout.size(); ++o) {
            if (tx.vout[o].scriptPubKey.IsUnspendable()) continue;
            Coin coin;
            const bool was_there{view.MarkCoinSpent(COutPoint{tx.GetHash(), o}, &coin)};
            if (!was_there || tx.vout[o] != coin.out || uint32_t(pindex->nHeight) != coin.nHeight ||
                is_coinbase != coin.IsCoinBase()) {
                if (!is_coinbase || enforce_coinbase_match) clean = false;
            }
        }
        if (is_coinbase) break;

        CTxUndo& txundo{blockUndo.vtxundo[i - 1]};
        if (txundo.vprevout.size() != tx.vin.size()) {
            LogError("DisconnectBlock(): transaction and undo data inconsistent\n");
            return DisconnectResult::FAILED;
        }
        for (size_t j = tx.vin.size(); j-- > 0;) {
            const DisconnectResult res{
                RestoreSpentCoin(std::move(txundo.vprevout[j]), view, tx.vin[j].prevout, max_outputs)};
            if (res == DisconnectResult::FAILED) return DisconnectResult::FAILED;
            if (res == DisconnectResult::UNCLEAN) clean = false;
        }
    }

    view.SetBestBlockHash(pindex->pprev ? pindex->pprev->GetBlockHash() : uint256{});
    return clean ? DisconnectResult::OK : DisconnectResult::UNCLEAN;
}

DisconnectResult RestoreSpentCoin(Coin&& undo, CCoinsViewCache& view, const COutPoint& out, size_t max_outputs)
{
    const DisconnectResult result{view.HaveCoin(out) ? DisconnectResult::UNCLEAN : DisconnectResult::OK};
    if (undo.nHeight == 0) {
        // Old undo records kept the height and coinbase flag only with the transaction's last spent output; any
        // other unspent output of the transaction has the same.
        const Coin& alternate{PeekCoinByTxid(view, out.hash, uint32_t(std::min<size_t>(max_outputs, UINT32_MAX)))};
        if (alternate.IsSpent()) return DisconnectResult::FAILED;
        undo.nHeight = alternate.nHeight;
        undo.fCoinBase = alternate.fCoinBase;
    }
    view.InsertCoin(out, std::move(undo), /*possible_overwrite=*/result == DisconnectResult::UNCLEAN);
    return result;
}

// =====================================================================================================================
// Activation, flushing and tip updates
// =====================================================================================================================

namespace {

/** Blocks connected per batch of an activation step. */
constexpr int ACTIVATION_BATCH_HEIGHTS{32};
/** Mean time between periodic coins writes is 60 minutes: 50 minutes plus a random share of 20. */
constexpr auto PERIODIC_WRITE_BASE{std::chrono::minutes{50}};
constexpr auto PERIODIC_WRITE_JITTER{std::chrono::minutes{20}};
/** The cache counts as large this close to its limit, whatever the 90% share says. */
constexpr int64_t LARGE_CACHE_MARGIN_BYTES{10 * 1024 * 1024};
/** A coins write of this many bytes or more is announced as slow. */
constexpr size_t LARGE_FLUSH_WARNING_BYTES{size_t{1} << 30};
/** Disk space a coins write needs per cached coin. */
constexpr uint64_t COINS_WRITE_BYTES_PER_COIN{192};
/** One in this many completed writes after initial download starts a background compaction. */
constexpr uint64_t COMPACTION_ODDS{320};
/** How far ahead of the tip the published weight cap looks. */
constexpr int32_t FLEX_CAP_HINT_LOOKAHEAD{1024};
/** Version bits the warning logic watches (0 to 28), and the work-kind bits it never counts. */
constexpr int WARNING_VERSION_BITS{29};
constexpr int UNKNOWN_VERSION_WALK{100};
constexpr int UNKNOWN_VERSION_FOREIGN_THRESHOLD{50};

// What the tip updates learnt about versions this node does not know. Only grow; guarded by cs_main.
std::set<int> g_signalled_unknown_bits;
int32_t g_unrecognised_version{-1}; // -1 none seen, -2 several different ones


/** What pruning needs to know of the chainstate being flushed. Requires cs_main. */
node::PruneChainView MakePruneView(Chainstate& chainstate)
{
    ChainstateManager& chainman{chainstate.m_chainman};
    node::PruneChainView view;
    const ChainstateRole role{chainstate.Role()};
    std::ostringstream role_text;
    ChainstateRoleText(role_text, role);
    view.role = role_text.str();
    view.background = role == ChainstateRole::BACKGROUND;
    if (chainstate.m_chain.Tip()) view.tip_height = chainstate.m_chain.Height();
    view.chainstate_count = int32_t(chainman.GetAll().size());
    view.initial_download = chainman.InInitialSync();
    view.best_header_height = chainman.m_best_header ? chainman.m_best_header->nHeight : -1;
    view.prune_range = [&chainman, &chainstate](int32_t last_height_allowed) {
        return chainman.GetPruneRange(chainstate, last_height_allowed);
    };
    return view;
}

/** A uniform duration in [0, range) drawn by rejection sampling of 41-bit values. */
std::chrono::nanoseconds RandomJitter(std::chrono::nanoseconds range)
{
    FastRandomContext rng;
    const uint64_t limit{uint64_t(range.count())};
    while (true) {
        const uint64_t value{rng.NextBits(41)};
        if (value < limit) return std::chrono::nanoseconds{int64_t(value)};
    }
}

/** A uniform number in [0, COMPACTION_ODDS) by rejection sampling of 9-bit values. */
uint64_t CompactionDraw()
{
    FastRandomContext rng;
    while (true) {
        const uint64_t value{rng.NextBits(9)};
        if (value < COMPACTION_ODDS) return value;
    }
}

/**
 * Puts an entry back to the state of a header whose block never arrived: no data, no transaction count, no arrival
 * id. Descendants lose their chain transaction counts and their candidacy; those with data wait for it again among
 * the unlinked blocks. Requires cs_main.
 */
void ForgetBlockData(ChainstateManager& chainman, CBlockIndex* entry)
{
    node::BlockManager& blockman{chainman.m_blockman};
    const std::vector<Chainstate*> chainstates{chainman.GetAll()};
    auto reset_counts = [&](CBlockIndex* pindex) {
        pindex->m_chain_tx_count = 0;
        pindex->nSequenceId = SEQ_ID_INIT_FROM_DISK;
        for (Chainstate* cs : chainstates) cs->setBlockIndexCandidates.erase(pindex);
        blockman.m_dirty_index_entries.insert(pindex);
    };
    entry->nStatus &= ~uint32_t(BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO | BLOCK_VALID_MASK);
    entry->nStatus |= BLOCK_VALID_TREE;
    entry->nTx = 0;
    entry->nBlockUndoPos = 0;
    reset_counts(entry);
    for (auto& [hash, other] : blockman.m_block_index) {
        if (other.nHeight <= entry->nHeight || other.GetAncestor(entry->nHeight) != entry) continue;
        if (!other.HaveNumChainTxs()) continue; // already waiting
        reset_counts(&other);
        if (other.nStatus & BLOCK_HAVE_DATA) blockman.m_unlinked_blocks.emplace(other.pprev, &other);
    }
}

void RecordMempoolSample(const CTxMemPool& mempool)
{
    const int64_t size_limit{mempool.SizeLimitBytes()};
    const CAmount min_fee{std::max(mempool.GetRollingMinFeeRate(size_t(std::max<int64_t>(size_limit, 0))).GetFeePerK(),
                                   mempool.GetOptions().relay_min_feerate.GetFeePerK())};
    GetMempoolStatsCollector().AddSample(int64_t(mempool.size()), int64_t(mempool.MemoryUsage()), min_fee);
}

} // namespace

ChainstateRole Chainstate::Role() const
{
    std::lock_guard lock{cs_main};
    if (m_chainman.GetAll().size() <= 1) return ChainstateRole::NORMAL;
    return this == &m_chainman.CurrentChainstate() ? ChainstateRole::ASSUMEDVALID : ChainstateRole::BACKGROUND;
}

void Chainstate::TryAddBlockIndexCandidate(CBlockIndex* pindex)
{
    // A block that sorts before the tip could never be activated.
    if (m_chain.Tip() && setBlockIndexCandidates.value_comp()(pindex, m_chain.Tip())) return;
    if (this == &m_chainman.CurrentChainstate()) {
        setBlockIndexCandidates.insert(pindex);
        return;
    }
    if (m_disabled) return;
    // The background chainstate only works towards the snapshot base.
    const CBlockIndex* base{Assert(m_chainman.GetSnapshotBaseBlock())};
    if (base->GetAncestor(pindex->nHeight) == pindex) setBlockIndexCandidates.insert(pindex);
}

void Chainstate::PruneTipCandidates()
{
    auto it{setBlockIndexCandidates.begin()};
    while (it != setBlockIndexCandidates.end() && setBlockIndexCandidates.value_comp()(*it, m_chain.Tip())) {
        it = setBlockIndexCandidates.erase(it);
    }
    Assert(!setBlockIndexCandidates.empty());
}

CBlockIndex* Chainstate::FindBestCandidate()
{
    while (true) {
        if (setBlockIndexCandidates.empty()) return nullptr;
        CBlockIndex* candidate{*setBlockIndexCandidates.rbegin()};

        bool usable{true};
        for (CBlockIndex* test{candidate}; test && !m_chain.Contains(test); test = test->pprev) {
            Assert(test->HaveNumChainTxs() || test->nHeight == 0);
            const bool failed{(test->nStatus & BLOCK_FAILED_MASK) != 0};
            const bool missing_data{!(test->nStatus & BLOCK_HAVE_DATA)};
            if (!failed && !missing_data) continue;

            if (failed && (!m_chainman.m_best_invalid_block ||
                           m_chainman.m_best_invalid_block->nChainWork < candidate->nChainWork)) {
                m_chainman.m_best_invalid_block = candidate;
            }
            for (CBlockIndex* drop{candidate}; drop != test; drop = drop->pprev) {
                if (failed) {
                    drop->nStatus |= BLOCK_FAILED_ANCESTOR;
                    m_blockman.m_dirty_index_entries.insert(drop);
                } else {
                    // Back as a candidate once the missing data arrives.
                    m_blockman.m_unlinked_blocks.emplace(drop->pprev, drop);
                }
                setBlockIndexCandidates.erase(drop);
            }
            setBlockIndexCandidates.erase(test);
            usable = false;
            break;
        }
        if (usable) return candidate;
    }
}

bool Chainstate::ActivateBestChainStep(BlockValidationState& state, CBlockIndex* pindexMostWork,
                                       const std::shared_ptr<const CBlock>& pblock, bool& fInvalidFound,
                                       ConnectTrace& connectTrace)
{
    const CBlockIndex* old_tip{m_chain.Tip()};
    const CBlockIndex* fork{m_chain.FindForkWith(pindexMostWork)};

    DisconnectedBlockTransactions disconnectpool{MAX_DISCONNECTED_TX_POOL_BYTES};
    bool disconnected_any{false};
    while (m_chain.Tip() && m_chain.Tip() != fork) {
        if (!DisconnectTip(state, &disconnectpool)) {
            MaybeUpdateMempoolForReorg(disconnectpool, /*fAddToMempool=*/false);
            return ReportFatalAndFail(m_chainman.GetNotifications(), state,
                                      bilingual_str::FromLiteral(_("Failed to disconnect block.")));
        }
        disconnected_any = true;
    }

    int height{fork ? fork->nHeight : -1};
    bool continue_connecting{true};
    std::vector<CBlockIndex*> to_connect;
    while (continue_connecting && height != pindexMostWork->nHeight) {
        const int batch_height{std::min(height + ACTIVATION_BATCH_HEIGHTS, pindexMostWork->nHeight)};
        to_connect.clear();
        for (CBlockIndex* walk{pindexMostWork->GetAncestorMutable(batch_height)}; walk && walk->nHeight > height;
             walk = walk->pprev) {
            to_connect.push_back(walk);
        }
        height = batch_height;

        for (auto it{to_connect.rbegin()}; it != to_connect.rend(); ++it) {
            CBlockIndex* pindex{*it};
            if (!ConnectTip(state, pindex, pindex == pindexMostWork ? pblock : nullptr, connectTrace,
                            disconnectpool)) {
                if (state.IsInvalid()) {
                    // A copy that does not match its identity was dropped, not judged: the block stays open.
                    if (state.GetResult() != BlockValidationResult::BLOCK_MUTATED) {
                        InvalidChainFound(to_connect.front());
                    }
                    state = BlockValidationState{};
                    fInvalidFound = true;
                    continue_connecting = false;
                    break;
                }
                MaybeUpdateMempoolForReorg(disconnectpool, /*fAddToMempool=*/false);
                return false;
            }
            PruneTipCandidates();
            if (!old_tip || m_chain.Tip()->nChainWork > old_tip->nChainWork) {
                // Better than where we started: let the caller release the locks before going on.
                continue_connecting = false;
                break;
            }
        }
    }

    if (disconnected_any) MaybeUpdateMempoolForReorg(disconnectpool, /*fAddToMempool=*/true);
    if (m_mempool) m_mempool->check(CoinsTip(), int64_t(m_chain.Height()) + 1);
    CheckForkWarningConditions();
    return true;
}

bool Chainstate::ActivateBestChain(BlockValidationState& state, std::shared_ptr<const CBlock> pblock)
{
    std::lock_guard activation_lock{m_activation_mutex};
    {
        std::lock_guard lock{cs_main};
        if (m_disabled) {
            LogError("m_disabled is set - this chainstate should not be in operation. Please report this as a bug. %s",
                     PACKAGE_BUGREPORT);
            return false;
        }
    }

    ValidationSignals* signals{m_chainman.m_options.signals};
    CBlockIndex* pindexMostWork{nullptr};
    CBlockIndex* pindexNewTip{nullptr};
    bool exited_ibd{false};
    while (true) {
        if (signals && signals->QueuedCallbackCount() > MAX_QUEUED_VALIDATION_CALLBACKS) {
            signals->SyncWithValidationInterfaceQueue();
        }
        {
            std::unique_lock main_lock{cs_main};
            std::unique_lock<std::recursive_mutex> mempool_lock;
            if (m_mempool) mempool_lock = std::unique_lock{m_mempool->cs_mempool};
            const bool was_in_ibd{m_chainman.InInitialSync()};
            CBlockIndex* starting_tip{m_chain.Tip()};
            bool blocks_connected{false};
            do {
                ConnectTrace connect_trace;
                if (!pindexMostWork) pindexMostWork = FindBestCandidate();
                if (!pindexMostWork || pindexMostWork == m_chain.Tip()) break;

                // Events of this step carry the role from before it, even when the step completes a snapshot's
                // validation and changes the role.
                const ChainstateRole role{Role()};
                bool invalid_found{false};
                const std::shared_ptr<const CBlock> hint{
                    pblock && GetBlockIdentity(*pblock) == pindexMostWork->GetBlockHash() ? pblock : nullptr};
                if (!ActivateBestChainStep(state, pindexMostWork, hint, invalid_found, connect_trace)) return false;
                blocks_connected = true;
                if (invalid_found) pindexMostWork = nullptr; // search anew next time
                pindexNewTip = m_chain.Tip();
                for (const ConnectedBlockEntry& trace : connect_trace.GetBlocksConnected()) {
                    Assert(trace.pblock && trace.pindex);
                    if (signals) signals->BlockConnected(role, trace.pblock, trace.pindex);
                }
                if (m_disabled) break;
            } while (!m_chain.Tip() ||
                     (starting_tip && setBlockIndexCandidates.value_comp()(m_chain.Tip(), starting_tip)));
            if (!blocks_connected) return true;

            const CBlockIndex* fork{m_chain.FindForkWith(starting_tip)};
            const bool still_in_ibd{m_chainman.InInitialSync()};
            const bool is_current{this == &m_chainman.CurrentChainstate()};
            if (is_current && fork != pindexNewTip) {
                if (signals) signals->UpdatedBlockTip(pindexNewTip, fork, still_in_ibd);
                const kernel::InterruptResult result{m_chainman.GetNotifications().blockTip(
                    GetSynchronizationState(still_in_ibd, m_blockman.m_blockfiles_indexed.load()), *pindexNewTip)};
                if (kernel::IsInterrupted(result)) {
                    mempool_lock = {};
                    main_lock.unlock();
                    m_chainman.CheckBlockIndex();
                    return true;
                }
            }
            mempool_lock = {};
            if (signals && is_current) signals->ActiveTipChange(*Assert(pindexNewTip), still_in_ibd);
            if (was_in_ibd && !still_in_ibd) exited_ibd = true;
        }

        if (exited_ibd) {
            std::lock_guard lock{cs_main};
            m_chainman.MaybeRebalanceCaches();
        }
        if (!FlushStateToDisk(state, FlushStateMode::PERIODIC)) return false;

        {
            std::lock_guard lock{cs_main};
            if (m_disabled) {
                if (m_chainman.m_on_background_validated) m_chainman.m_on_background_validated();
                break;
            }
        }
        if (m_chainman.m_interrupt.IsSet() || pindexNewTip == pindexMostWork) break;
    }
    m_chainman.CheckBlockIndex();
    return true;
}

void ChainstateManager::RefreshBestHeader()
{
    m_best_header = ActiveTip();
    for (auto& [hash, entry] : m_blockman.m_block_index) {
        if (entry.nStatus & BLOCK_FAILED_MASK) continue;
        if (!m_best_header || entry.nChainWork > m_best_header->nChainWork) m_best_header = &entry;
    }
}

bool Chainstate::FlushStateToDisk(BlockValidationState& state, FlushStateMode mode, int nManualPruneHeight)
{
    std::lock_guard lock{cs_main};
    Assert(this->CanFlushToDisk());
    kernel::Notifications& notifications{m_chainman.GetNotifications()};
    bool full_flush_completed{false};
    try {
        CCoinsViewCache& coins_tip{CoinsTip()};
        const size_t coins_count{coins_tip.CachedEntryCount()};
        const size_t coins_mem_usage{coins_tip.MemoryUsage()};
        const CoinsCacheSizeState cache_state{GetCoinsCacheSizeState()};
        {
            std::lock_guard file_lock{m_blockman.cs_LastBlockFile};
            std::set<int32_t> files_to_prune;
            bool flush_for_prune{false};
            if (m_blockman.IsPruneMode() && m_blockman.m_blockfiles_indexed &&
                (m_blockman.m_prune_check_due || nManualPruneHeight > 0)) {
                const node::PruneChainView view{MakePruneView(*this)};
                if (nManualPruneHeight > 0) {
                    VNLog::Timer<std::chrono::milliseconds> timer{"FlushStateToDisk", "find files to prune (manual)",
                                                                  VNLog::BENCH, true};
                    m_blockman.FindFilesToPruneManual(files_to_prune, std::min(nManualPruneHeight, m_chain.Height()),
                                                      view);
                } else {
                    VNLog::Timer<std::chrono::milliseconds> timer{"FlushStateToDisk", "find files to prune",
                                                                  VNLog::BENCH, true};
                    m_blockman.FindFilesToPrune(files_to_prune, m_chain.Height(), view);
                    m_blockman.m_prune_check_due = false;
                }
                if (!files_to_prune.empty()) {
                    flush_for_prune = true;
                    if (!m_blockman.m_have_pruned) {
                        m_blockman.m_index_db->StoreFlag("prunedblockfiles", true);
                        m_blockman.m_have_pruned = true;
                    }
                }
            }

            const auto now{NodeClock::now()};
            bool write{false};
            bool empty_cache{false};
            switch (mode) {
            case FlushStateMode::ALWAYS:
                write = empty_cache = true;
                break;
            case FlushStateMode::PERIODIC:
                if (cache_state >= CoinsCacheSizeState::LARGE) {
                    write = empty_cache = true;
                } else if (now >= m_next_write_time) {
                    write = true;
                }
                break;
            case FlushStateMode::IF_NEEDED:
                if (cache_state == CoinsCacheSizeState::CRITICAL || SystemNeedsMemoryReleased()) {
                    write = empty_cache = true;
                }
                break;
            case FlushStateMode::NONE:
                break;
            }
            if (!write && flush_for_prune) write = true;
            if (!write && m_next_write_time != NodeClock::time_point::max()) return true;

            if (write) {
                if (!HasEnoughDiskSpace(m_blockman.GetOptions().blocks_dir, 0)) {
                    return ReportFatalAndFail(notifications, state,
                                              bilingual_str::FromLiteral(_("Disk space is too low!")));
                }
                {
                    VNLog::Timer<std::chrono::milliseconds> timer{"FlushStateToDisk",
                                                                  "write block and undo data to disk", VNLog::BENCH,
                                                                  true};
                    if (!m_blockman.FlushCursorFile(m_chain.Height())) {
                        LogPrintLevel(VNLog::VALIDATION, VNLog::Level::Warning, "%s: Failed to flush block file.\n",
                                      "FlushStateToDisk");
                    }
                }
                {
                    VNLog::Timer<std::chrono::milliseconds> timer{"FlushStateToDisk", "write block index to disk",
                                                                  VNLog::BENCH, true};
                    if (!m_blockman.FlushBlockIndex()) {
                        return ReportFatalAndFail(
                            notifications, state,
                            bilingual_str::FromLiteral(_("Failed to write to block index database.")));
                    }
                }
                if (!files_to_prune.empty()) {
                    VNLog::Timer<std::chrono::milliseconds> timer{"FlushStateToDisk", "unlink pruned files",
                                                                  VNLog::BENCH, true};
                    m_blockman.UnlinkPrunedFiles(files_to_prune);
                }
                if (!coins_tip.GetBestBlock().IsNull()) {
                    if (coins_mem_usage >= LARGE_FLUSH_WARNING_BYTES) {
                        LogWarning("Flushing large (%d GiB) UTXO set to disk, it may take several minutes",
                                   coins_mem_usage >> 30);
                    }
                    VNLog::Timer<std::chrono::milliseconds> timer{
                        "FlushStateToDisk",
                        textformat::format("write coins cache to disk (%d coins, %.2fKiB)", coins_count,
                                           double(coins_mem_usage >> 10)),
                        VNLog::BENCH, true};
                    if (!HasEnoughDiskSpace(m_chainman.m_options.datadir,
                                            COINS_WRITE_BYTES_PER_COIN * uint64_t(coins_count))) {
                        return ReportFatalAndFail(notifications, state,
                                                  bilingual_str::FromLiteral(_("Disk space is too low!")));
                    }
                    const bool written{empty_cache ? coins_tip.WriteBackAndClear() : coins_tip.WriteBackAndKeep()};
                    if (!written) {
                        return ReportFatalAndFail(notifications, state,
                                                  bilingual_str::FromLiteral(_("Failed to write to coin database.")));
                    }
                    full_flush_completed = true;
                }
            }
            m_next_write_time = now + PERIODIC_WRITE_BASE + RandomJitter(PERIODIC_WRITE_JITTER);
        }
        if (full_flush_completed) {
            if (ValidationSignals* signals{m_chainman.m_options.signals}) {
                signals->ChainStateFlushed(Role(), m_chain.MakeLocator());
            }
            if (!m_chainman.m_interrupt.IsSet() && !m_chainman.InInitialSync() && CompactionDraw() == 0) {
                try {
                    (void)CoinsDB().CompactFull();
                } catch (const std::exception& e) {
                    LogWarning("Failed to start chainstate compaction (%s)", e.what());
                }
            }
        }
    } catch (const std::runtime_error& e) {
        return ReportFatalAndFail(notifications, state,
                                  textformat::FormatBilingual(_("System error while flushing: %s"), std::string{e.what()}));
    }
    return true;
}

void Chainstate::ForceFlushStateToDisk()
{
    BlockValidationState state;
    if (!FlushStateToDisk(state, FlushStateMode::ALWAYS)) {
        LogWarning("Failed to force flush state (%s)", state.ToString());
    }
}

void Chainstate::PruneAndFlush()
{
    BlockValidationState state;
    {
        std::lock_guard file_lock{m_blockman.cs_LastBlockFile};
        m_blockman.m_prune_check_due = true;
    }
    if (!FlushStateToDisk(state, FlushStateMode::NONE)) {
        LogWarning("Failed to flush state (%s)", state.ToString());
    }
}

void PruneBlockFilesManual(Chainstate& active_chainstate, int nManualPruneHeight)
{
    BlockValidationState state;
    if (!active_chainstate.FlushStateToDisk(state, FlushStateMode::NONE, nManualPruneHeight)) {
        LogWarning("Failed to flush state after manual prune (%s)", state.ToString());
    }
}

CoinsCacheSizeState Chainstate::GetCoinsCacheSizeState()
{
    const size_t mempool_max{m_mempool ? size_t(std::max<int64_t>(m_mempool->SizeLimitBytes(), 0)) : 0};
    return GetCoinsCacheSizeState(m_tip_cache_bytes, mempool_max);
}

CoinsCacheSizeState Chainstate::GetCoinsCacheSizeState(size_t max_coins_cache_size_bytes,
                                                       size_t max_mempool_size_bytes)
{
    const int64_t mempool_usage{m_mempool ? int64_t(m_mempool->MemoryUsage()) : 0};
    const int64_t cache_usage{int64_t(CoinsTip().MemoryUsage())};
    // The cache may borrow what the mempool does not use of its allowance.
    const int64_t total_space{int64_t(max_coins_cache_size_bytes) +
                              std::max<int64_t>(int64_t(max_mempool_size_bytes) - mempool_usage, 0)};
    if (cache_usage > total_space) {
        LogInfo("Cache size (%s) exceeds total space (%s)\n", cache_usage, total_space);
        return CoinsCacheSizeState::CRITICAL;
    }
    const int64_t large_threshold{std::max((9 * total_space) / 10, total_space - LARGE_CACHE_MARGIN_BYTES)};
    return cache_usage > large_threshold ? CoinsCacheSizeState::LARGE : CoinsCacheSizeState::OK;
}

bool Chainstate::ResizeCoinsCaches(size_t coinstip_size, size_t coinsdb_size)
{
    if (coinstip_size == m_tip_cache_bytes && coinsdb_size == m_db_cache_bytes) return true;
    const size_t old_tip_size{m_tip_cache_bytes};
    m_tip_cache_bytes = coinstip_size;
    m_db_cache_bytes = coinsdb_size;
    CoinsDB().ReopenWithCacheSize(coinsdb_size);
    LogInfo("[%s] resized coinsdb cache to %.1f MiB\n", Describe(), double(coinsdb_size) / 1048576.0);
    LogInfo("[%s] resized coinstip cache to %.1f MiB\n", Describe(), double(coinstip_size) / 1048576.0);
    BlockValidationState state;
    // A smaller budget must give the memory back at once.
    return FlushStateToDisk(state, coinstip_size > old_tip_size ? FlushStateMode::IF_NEEDED : FlushStateMode::ALWAYS);
}

bool Chainstate::ConnectTip(BlockValidationState& state, CBlockIndex* pindexNew, std::shared_ptr<const CBlock> pblock,
                            ConnectTrace& connectTrace, DisconnectedBlockTransactions& disconnectpool)
{
    using Clock = std::chrono::steady_clock;
    Assert(pindexNew->pprev == m_chain.Tip());
    ChainstateManager& chainman{m_chainman};
    const auto time_1{Clock::now()};

    std::shared_ptr<const CBlock> block{std::move(pblock)};
    if (block) {
        LogDebug(VNLog::BENCH, "  - Using cached block\n");
    } else {
        auto read{std::make_shared<CBlock>()};
        if (!m_blockman.ReadBlockAtIndex(*read, *pindexNew)) {
            return ReportFatalAndFail(chainman.GetNotifications(), state,
                                      bilingual_str::FromLiteral(_("Failed to read block.")));
        }
        block = std::move(read);
    }
    const auto time_2{Clock::now()};
    LogDebug(VNLog::BENCH, "  - Load block from disk: %.2fms\n", Millis(time_2 - time_1));

    {
        CCoinsViewCache view{&CoinsTip()};
        const bool connected{ConnectBlock(*block, state, pindexNew, view)};
        if (ValidationSignals* signals{chainman.m_options.signals}) signals->BlockChecked(*block, state);
        if (!connected) {
            if (state.IsInvalid()) {
                if (state.GetResult() == BlockValidationResult::BLOCK_MUTATED) {
                    // The stored copy does not match its identity: forget it as if it had never arrived, so that
                    // the block can be fetched again. The block itself is not judged.
                    ForgetBlockData(chainman, pindexNew);
                } else {
                    RecordInvalidBlock(pindexNew, state);
                }
            }
            LogError("%s: ConnectBlock %s failed, %s\n", "ConnectTip", pindexNew->GetBlockHash().ToString(),
                     state.ToString());
            return false;
        }
        const auto time_3{Clock::now()};
        chainman.time_connect_total += time_3 - time_2;
        Assert(chainman.num_blocks_total > 0);
        LogDebug(VNLog::BENCH, "  - Connect total: %.2fms [%.2fs (%.2fms/blk)]\n", Millis(time_3 - time_2),
                 Seconds(chainman.time_connect_total), PerBlock(chainman.time_connect_total, chainman.num_blocks_total));
        const bool flushed{view.WriteBackAndClear()};
        Assert(flushed);
        const auto time_4{Clock::now()};
        chainman.time_flush += time_4 - time_3;
        LogDebug(VNLog::BENCH, "  - Flush: %.2fms [%.2fs (%.2fms/blk)]\n", Millis(time_4 - time_3),
                 Seconds(chainman.time_flush), PerBlock(chainman.time_flush, chainman.num_blocks_total));
    }

    const auto time_4{Clock::now()};
    if (!FlushStateToDisk(state, FlushStateMode::IF_NEEDED)) return false;
    const auto time_5{Clock::now()};
    chainman.time_chainstate += time_5 - time_4;
    LogDebug(VNLog::BENCH, "  - Writing chainstate: %.2fms [%.2fs (%.2fms/blk)]\n", Millis(time_5 - time_4),
             Seconds(chainman.time_chainstate), PerBlock(chainman.time_chainstate, chainman.num_blocks_total));

    if (m_mempool) {
        m_mempool->RemoveConfirmed(block->vtx, unsigned(pindexNew->nHeight));
        disconnectpool.RemoveConfirmed(block->vtx);
    }

    m_chain.ResetToTip(pindexNew);
    PublishNextFlexCap();
    chainman.UpdateIBDStatus();
    UpdateTip(pindexNew);

    if (m_mempool) RecordMempoolSample(*m_mempool);

    const auto time_6{Clock::now()};
    chainman.time_post_connect += time_6 - time_5;
    chainman.time_total += time_6 - time_1;
    LogDebug(VNLog::BENCH, "  - Connect postprocess: %.2fms [%.2fs (%.2fms/blk)]\n", Millis(time_6 - time_5),
             Seconds(chainman.time_post_connect), PerBlock(chainman.time_post_connect, chainman.num_blocks_total));
    LogDebug(VNLog::BENCH, "- Connect block: %.2fms [%.2fs (%.2fms/blk)]\n", Millis(time_6 - time_1),
             Seconds(chainman.time_total), PerBlock(chainman.time_total, chainman.num_blocks_total));

    if (this != &chainman.CurrentChainstate()) (void)chainman.MaybeCompleteSnapshotValidation();

    connectTrace.BlockConnected(pindexNew, std::move(block));
    return true;
}

bool Chainstate::DisconnectTip(BlockValidationState& state, DisconnectedBlockTransactions* disconnectpool)
{
    CBlockIndex* pindexDelete{m_chain.Tip()};
    Assert(pindexDelete);
    Assert(pindexDelete->pprev);
    const auto time_start{std::chrono::steady_clock::now()};

    auto block{std::make_shared<CBlock>()};
    if (!m_blockman.ReadBlockAtIndex(*block, *pindexDelete)) {
        LogError("DisconnectTip(): Failed to read block\n");
        return false;
    }
    {
        CCoinsViewCache view{&CoinsTip()};
        Assert(view.GetBestBlock() == pindexDelete->GetBlockHash());
        if (DisconnectBlock(*block, pindexDelete, view) != DisconnectResult::OK) {
            LogError("DisconnectTip(): DisconnectBlock %s failed\n", pindexDelete->GetBlockHash().ToString());
            return false;
        }
        const bool flushed{view.WriteBackAndClear()};
        Assert(flushed);
    }
    LogDebug(VNLog::BENCH, "- Disconnect block: %.2fms\n",
             Millis(std::chrono::steady_clock::now() - time_start));

    // Locks that protect the disconnected height follow the tip down. A lock at height 0 stays there: lowering it
    // would wrap to "protects nothing" and silently free everything it guards.
    const uint64_t lowered_from{uint64_t(pindexDelete->nHeight - 1)};
    for (auto& [name, lock] : m_blockman.m_prune_locks) {
        if (lock.height_first == std::numeric_limits<uint64_t>::max()) continue; // protects nothing
        if (lock.height_first < lowered_from || lock.height_first == 0) continue;
        --lock.height_first;
        LogDebug(VNLog::PRUNE, "%s prune lock moved back to %d\n", name, lock.height_first);
    }

    if (!FlushStateToDisk(state, FlushStateMode::IF_NEEDED)) return false;

    if (disconnectpool && m_mempool) {
        for (auto it{block->vtx.rbegin()}; it != block->vtx.rend(); ++it) {
            m_mempool->AdjustSpenderPriorities(**it, pindexDelete->nHeight, /*added=*/false);
        }
        for (const CTransactionRef& evicted : disconnectpool->AddBlockTransactions(block->vtx)) {
            m_mempool->RemoveTxAndDescendants(*evicted, MemPoolRemovalReason::REORG);
        }
    }

    m_chain.ResetToTip(pindexDelete->pprev);
    PublishNextFlexCap();
    m_chainman.UpdateIBDStatus();
    UpdateTip(pindexDelete->pprev);

    if (ValidationSignals* signals{m_chainman.m_options.signals}) signals->BlockDisconnected(block, pindexDelete);
    if (m_mempool) RecordMempoolSample(*m_mempool);
    return true;
}

void Chainstate::UpdateTip(const CBlockIndex* pindexNew)
{
    ChainstateManager& chainman{m_chainman};
    const Consensus::Params& consensus{chainman.GetConsensus()};
    if (this != &chainman.CurrentChainstate()) {
        if (pindexNew->nHeight % 2000 == 0) {
            UpdateTipLog(chainman, CoinsTip(), pindexNew, "UpdateTip", "[background validation] ", "");
        }
        return;
    }
    if (m_mempool) m_mempool->BumpTransactionsUpdated(1);

    std::vector<std::string> warnings;
    kernel::Notifications& notifications{chainman.GetNotifications()};
    if (!chainman.InInitialSync()) {
        for (int bit = 0; bit < WARNING_VERSION_BITS; ++bit) {
            const WarningBitsConditionChecker checker{chainman.m_deployment_cache, bit};
            const DeploymentState deployment{checker.GetStateFor(pindexNew, consensus, chainman.m_warning_caches[size_t(bit)])};
            if (deployment == DeploymentState::ACTIVE || deployment == DeploymentState::LOCKED_IN) {
                const bilingual_str message{textformat::FormatBilingual(
                    _("WARNING: Unknown new rules activated (versionbit %i) - this software is not secure"), bit)};
                notifications.SetWarning(KernelWarningKind::UNKNOWN_RULES_ACTIVE, message, /*replace=*/false);
                warnings.push_back(message.untranslated);
            }
        }

        std::array<int, WARNING_VERSION_BITS> bit_counts{};
        int foreign{0};
        const CBlockIndex* walk{pindexNew};
        for (int i = 0; i < UNKNOWN_VERSION_WALK && walk; ++i, walk = walk->pprev) {
            const uint32_t version{uint32_t(walk->nVersion)};
            if (walk->nVersion <= 4) continue;
            if ((version & 0xE0000000U) != 0x20000000U) {
                if (++foreign > UNKNOWN_VERSION_FOREIGN_THRESHOLD) {
                    if (g_unrecognised_version == -1) {
                        g_unrecognised_version = walk->nVersion;
                    } else if (g_unrecognised_version != walk->nVersion) {
                        g_unrecognised_version = -2;
                    }
                }
                continue;
            }
            const uint32_t expected{uint32_t(NextBlockVersion(chainman.m_deployment_cache, walk->pprev, consensus))};
            const uint32_t unexpected{version & ~expected};
            if (unexpected == 0) continue;
            for (int bit = 0; bit < WARNING_VERSION_BITS; ++bit) {
                if (bit == 8 || bit == 9) continue; // the work-kind bits
                if ((unexpected >> bit) & 1U) ++bit_counts[size_t(bit)];
            }
        }
        for (int bit = 0; bit < WARNING_VERSION_BITS; ++bit) {
            if (bit_counts[size_t(bit)] > (bit <= 12 ? 50 : 75)) g_signalled_unknown_bits.insert(bit);
        }
        if (!g_signalled_unknown_bits.empty()) {
            std::string bits;
            for (const int bit : g_signalled_unknown_bits) bits += (bits.empty() ? "" : ", ") + ToString(bit);
            const bilingual_str message{textformat::FormatBilingual(
                _("Warning: Miners are attempting to activate unknown new rules (bit %s)! You may or may not need to "
                  "act to remain secure"),
                bits)};
            notifications.SetWarning(KernelWarningKind::UNKNOWN_RULES_SIGNALLED, message, /*replace=*/true);
            warnings.push_back(message.untranslated);
        }
        if (g_unrecognised_version != -1) {
            const bilingual_str message{
                g_unrecognised_version == -2
                    ? bilingual_str::FromLiteral(_("Warning: Unrecognised block versions are being mined! Unknown "
                                                   "rules may or may not be in effect"))
                    : textformat::FormatBilingual(_("Warning: Unrecognised block version (0x%08x) is being mined! "
                                                    "Unknown rules may or may not be in effect"),
                                                  uint32_t(g_unrecognised_version))};
            notifications.SetWarning(KernelWarningKind::UNKNOWN_BLOCK_VERSION, message, /*replace=*/true);
            warnings.push_back(message.untranslated);
        }
    }

    if ((uint32_t(pindexNew->nVersion) & 0x1FFFE000U) != 0 &&
        pindexNew->nVersion != NextBlockVersion(chainman.m_deployment_cache, pindexNew->pprev, consensus)) {
        warnings.push_back("Miner violated version bit protocol");
    }

    std::string warning_text;
    for (const std::string& w : warnings) warning_text += (warning_text.empty() ? "" : ", ") + w;
    UpdateTipLog(chainman, CoinsTip(), pindexNew, "UpdateTip", "", warning_text);
}

void UpdateTipLog(const ChainstateManager& chainman, const CCoinsViewCache& coins_tip, const CBlockIndex* tip,
                  const std::string& func_name, const std::string& prefix, const std::string& warning_messages)
{
    LogUnlimited(VNLog::Level::Info,
                 "%s%s: new best=%s height=%d version=0x%08x log2_work=%f tx=%lu date='%s' progress=%f "
                 "cache=%.1fMiB(%utxo)%s\n",
                 prefix, func_name, tip->GetBlockHash().ToString(), tip->nHeight, uint32_t(tip->nVersion),
                 std::log(tip->nChainWork.getdouble()) / std::log(2.0), tip->m_chain_tx_count,
                 FormatUtcDateTime(tip->BlockTime()), chainman.GuessVerificationProgress(tip),
                 double(coins_tip.MemoryUsage()) / 1048576.0, coins_tip.CachedEntryCount(),
                 warning_messages.empty() ? std::string{} : " warning='" + warning_messages + "'");
}

void Chainstate::CheckForkWarningConditions()
{
    if (m_chainman.InInitialSync() || Role() == ChainstateRole::BACKGROUND) return;
    kernel::Notifications& notifications{m_chainman.GetNotifications()};
    const CBlockIndex* tip{m_chain.Tip()};
    const CBlockIndex* best_invalid{m_chainman.m_best_invalid_block};
    if (tip && best_invalid && best_invalid->nChainWork > tip->nChainWork + BlockProofFromScale(*tip) * 6) {
        LogWarning("Found invalid chain at least ~6 blocks longer than our best chain. Chain state database "
                   "corruption likely.");
        notifications.SetWarning(KernelWarningKind::INVALID_CHAIN_AHEAD,
                                 bilingual_str::FromLiteral(_("Warning: We do not appear to fully agree with our "
                                                              "peers! You may need to upgrade, or other nodes may need "
                                                              "to upgrade.")),
                                 /*replace=*/false);
    } else {
        notifications.ClearWarning(KernelWarningKind::INVALID_CHAIN_AHEAD);
    }
}

void Chainstate::PublishNextFlexCap()
{
    if (Role() == ChainstateRole::BACKGROUND) return;
    const CBlockIndex* tip{m_chain.Tip()};
    const uint64_t cap{tip ? FlexCapForHeight(tip->m_flex_state.cap, tip->m_flex_state.counters, tip->nHeight,
                                              m_chainman.GetConsensus().nHalvingInterval, FLEX_CAP_HINT_LOOKAHEAD)
                           : kFlexCapFloor};
    SetFlexCapHint(cap);
}

bool ChainstateManager::UpdateIBDStatus()
{
    if (m_left_ibd.load()) return false;
    if (m_blockman.m_importing.load() || !m_blockman.m_blockfiles_indexed.load()) return true;
    const CBlockIndex* tip{CurrentChainstate().m_chain.Tip()};
    if (!tip) return true;
    if (tip->nChainWork < MinimumChainWork()) return true;
    const int64_t now{TicksSinceEpoch<std::chrono::seconds>(NodeClock::now())};
    if (tip->BlockTime() < now - m_options.max_tip_age.count()) return true;
    LogInfo("Leaving InitialBlockDownload (latching to false)\n");
    m_left_ibd = true;
    return false;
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
        // Without a mempool nothing would take the transactions back out of the pool.
        const bool disconnected_ok = DisconnectTip(state, m_mempool ? &disconnectpool : nullptr);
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

const IgnoreRejects g_empty_ignore_rejects{};
const std::string IGNORE_REJECTS_ZERO_SEQUENCE{"zero mempool entry sequence"};
const std::string IGNORE_REJECTS_MEMPOOL_FULL{"mempool full"};
const std::string IGNORE_REJECTS_MIN_RELAY_FEE{"min relay fee not met"};
const std::string IGNORE_REJECTS_MEMPOOL_MIN_FEE{"mempool min fee not met"};

MempoolAcceptResult MempoolAcceptResult::MakeRejected(const TxValidationState& state)
{
    MempoolAcceptResult result{ResultType::REJECTED};
    result.m_state = state;
    return result;
}

MempoolAcceptResult MempoolAcceptResult::MakeFeeRejected(const TxValidationState& state,
                                                         const CFeeRate& effective_feerate,
                                                         const std::vector<Wtxid>& wtxids_fee_calculations)
{
    MempoolAcceptResult result{MakeRejected(state)};
    result.m_effective_feerate = effective_feerate;
    result.m_wtxids_fee_calculations = wtxids_fee_calculations;
    return result;
}

MempoolAcceptResult MempoolAcceptResult::MakeAccepted(std::list<CTransactionRef>& replaced_txns, int64_t vsize,
                                                      CAmount fees, const CFeeRate& effective_feerate,
                                                      const std::vector<Wtxid>& wtxids_fee_calculations)
{
    MempoolAcceptResult result{ResultType::ACCEPTED};
    result.m_replaced_transactions.splice(result.m_replaced_transactions.end(), replaced_txns);
    result.m_vsize = vsize;
    result.m_base_fees = fees;
    result.m_effective_feerate = effective_feerate;
    result.m_wtxids_fee_calculations = wtxids_fee_calculations;
    return result;
}

MempoolAcceptResult MempoolAcceptResult::MakeInMempool(int64_t vsize, CAmount fees)
{
    MempoolAcceptResult result{ResultType::MEMPOOL_ENTRY};
    result.m_vsize = vsize;
    result.m_base_fees = fees;
    return result;
}

MempoolAcceptResult MempoolAcceptResult::MakeOtherWitness(const Wtxid& other_wtxid)
{
    MempoolAcceptResult result{ResultType::OTHER_WITNESS};
    result.m_other_wtxid = other_wtxid;
    return result;
}

bool Chainstate::TipFreshForFeeEstimation() const
{
    const CBlockIndex* tip{m_chain.Tip()};
    if (!m_chainman.m_left_ibd.load(std::memory_order_relaxed) || tip == nullptr) return false;
    const int64_t now{TicksSinceEpoch<std::chrono::seconds>(NodeClock::now())};
    if (tip->BlockTime() < now - MAX_FEE_ESTIMATION_TIP_AGE) return false;
    const CBlockIndex* best_header{m_chainman.m_best_header};
    return best_header == nullptr || m_chain.Height() + 1 >= best_header->nHeight;
}

unsigned int InputsSigOpCost(const CTransaction& tx, const CCoinsViewCache& view, uint32_t flags)
{
    if (tx.IsCoinBase()) return 0;
    unsigned int legacy{0};
    for (const CTxIn& txin : tx.vin) legacy += txin.scriptSig.CountSigOps(/*accurate=*/false);
    if (flags & SCRIPT_VERIFY_P2SH) legacy += P2SHSigOpCount(tx, view);
    unsigned int cost{legacy * unsigned(WITNESS_SCALE_FACTOR)};
    if (flags & SCRIPT_VERIFY_WITNESS) {
        for (const CTxIn& txin : tx.vin) {
            const Coin& coin{view.PeekCoin(txin.prevout)};
            assert(!coin.IsSpent());
            cost += unsigned(WitnessSigOpCount(txin.scriptSig, coin.out.scriptPubKey, &txin.scriptWitness, flags));
        }
    }
    return cost;
}

namespace {

/** The standard flags with the relaxations the ignore set asks for; the mandatory flags always stay. */
uint32_t StandardFlagsFor(const IgnoreRejects& ignore_rejects)
{
    uint32_t flags{STANDARD_SCRIPT_VERIFY_FLAGS};
    if (ignore_rejects.empty()) return flags;
    const auto ignored{[&](const char* reason) { return ignore_rejects.contains(reason); }};
    if (ignored("non-mandatory-script-verify-flag")) return MANDATORY_SCRIPT_VERIFY_FLAGS;
    if (ignored("non-mandatory-script-verify-flag-upgradable")) {
        flags &= ~(SCRIPT_VERIFY_UPGRADABLE_NOPS | SCRIPT_VERIFY_UPGRADABLE_PUBKEYTYPE);
    } else {
        if (ignored("non-mandatory-script-verify-flag-upgradable-nops")) flags &= ~SCRIPT_VERIFY_UPGRADABLE_NOPS;
        if (ignored("non-mandatory-script-verify-flag-upgradable-pubkeytype")) {
            flags &= ~SCRIPT_VERIFY_UPGRADABLE_PUBKEYTYPE;
        }
    }
    if (ignored("non-mandatory-script-verify-flag-bip62")) {
        flags &= ~(SCRIPT_VERIFY_LOW_S | SCRIPT_VERIFY_PUSHONLY_SCRIPTSIG | SCRIPT_VERIFY_MINIMALDATA);
    } else {
        if (ignored("non-mandatory-script-verify-flag-low_s")) flags &= ~SCRIPT_VERIFY_LOW_S;
        if (ignored("non-mandatory-script-verify-flag-minimaldata")) flags &= ~SCRIPT_VERIFY_MINIMALDATA;
        if (ignored("non-mandatory-script-verify-flag-cleanstack")) flags &= ~SCRIPT_VERIFY_CLEANSTACK;
    }
    if (ignored("non-mandatory-script-verify-flag-strictenc")) flags &= ~SCRIPT_VERIFY_STRICTENC;
    if (ignored("non-mandatory-script-verify-flag-minimalif")) flags &= ~SCRIPT_VERIFY_MINIMALIF;
    if (ignored("non-mandatory-script-verify-flag-nullfail")) flags &= ~SCRIPT_VERIFY_NULLFAIL;
    if (ignored("non-mandatory-script-verify-flag-witness_pubkeytype")) flags &= ~SCRIPT_VERIFY_WITNESS_PUBKEYTYPE;
    if (ignored("non-mandatory-script-verify-flag-const_scriptcode")) flags &= ~SCRIPT_VERIFY_CONST_SCRIPTCODE;
    return flags | MANDATORY_SCRIPT_VERIFY_FLAGS;
}

/** Marks state with the rejection unless reason is ignored; true when it did. */
bool InvalidUnlessIgnored(TxValidationResult result, const std::string& reason, const std::string& debug,
                          const IgnoreRejects& ignore_rejects, TxValidationState& state)
{
    if (ignore_rejects.contains(reason)) return false;
    state.MarkInvalid(result, reason, debug);
    return true;
}

/** The weight cap in force for the block after the tip. */
uint64_t NextBlockWeightCap(const CBlockIndex* tip, const Consensus::Params& params)
{
    if (tip == nullptr) return FLEX_CAP_AT_CREATION;
    return FlexCapFromWindowStats(tip->m_flex_state.cap, tip->m_flex_state.counters, tip->nHeight + 1,
                                  params.nHalvingInterval);
}

/**
 * One evaluation of a transaction or a package against the mempool and the active chainstate's tip. Lives for one
 * call of an entry point; its staged changes are dropped with it unless they were committed. The caller holds
 * cs_main throughout; the pool lock is taken where the evaluation needs it.
 */
class MemPoolAccept
{
public:
    MemPoolAccept(CTxMemPool& mempool, Chainstate& active_chainstate)
        : m_pool{mempool}, m_view{&m_dummy_view}, m_pool_view{&active_chainstate.CoinsTip(), mempool},
          m_active_chainstate{active_chainstate}
    {
    }

    /** Which policy variant applies; fixed at construction. */
    struct ATMPArgs {
        const CChainParams& m_chainparams;
        const int64_t m_accept_time;
        const IgnoreRejects& m_ignore_rejects;
        std::vector<COutPoint>& m_coins_to_uncache;
        const bool m_test_accept;
        const bool m_allow_replacement;
        const bool m_allow_sibling_eviction;
        const bool m_package_submission;
        const bool m_package_feerates;
        const std::optional<CFeeRate> m_client_maxfeerate;
        const bool m_allow_carveouts;

        static ATMPArgs ForSingleTransaction(const CChainParams& chainparams, int64_t accept_time,
                                             const IgnoreRejects& ignore_rejects,
                                             std::vector<COutPoint>& coins_to_uncache, bool test_accept)
        {
            return ATMPArgs{chainparams, accept_time, ignore_rejects, coins_to_uncache, test_accept,
                            /*allow_replacement=*/true, /*allow_sibling_eviction=*/true,
                            /*package_submission=*/false, /*package_feerates=*/false, std::nullopt,
                            /*allow_carveouts=*/true};
        }
        static ATMPArgs ForPackageTest(const CChainParams& chainparams, int64_t accept_time,
                                       const IgnoreRejects& ignore_rejects, std::vector<COutPoint>& coins_to_uncache)
        {
            return ATMPArgs{chainparams, accept_time, ignore_rejects, coins_to_uncache, /*test_accept=*/true,
                            /*allow_replacement=*/false, /*allow_sibling_eviction=*/false,
                            /*package_submission=*/false, /*package_feerates=*/false, std::nullopt,
                            /*allow_carveouts=*/false};
        }
        static ATMPArgs ForChildWithParents(const CChainParams& chainparams, int64_t accept_time,
                                            const IgnoreRejects& ignore_rejects,
                                            std::vector<COutPoint>& coins_to_uncache,
                                            const std::optional<CFeeRate>& client_maxfeerate)
        {
            return ATMPArgs{chainparams, accept_time, ignore_rejects, coins_to_uncache, /*test_accept=*/false,
                            /*allow_replacement=*/true, /*allow_sibling_eviction=*/false,
                            /*package_submission=*/true, /*package_feerates=*/true, client_maxfeerate,
                            /*allow_carveouts=*/false};
        }
        static ATMPArgs ForSingleInPackage(const ATMPArgs& package_args)
        {
            return ATMPArgs{package_args.m_chainparams, package_args.m_accept_time, g_empty_ignore_rejects,
                            package_args.m_coins_to_uncache, package_args.m_test_accept,
                            /*allow_replacement=*/true, /*allow_sibling_eviction=*/true,
                            /*package_submission=*/true, /*package_feerates=*/false,
                            package_args.m_client_maxfeerate, /*allow_carveouts=*/false};
        }
    };

    MempoolAcceptResult AcceptSingleTransaction(const CTransactionRef& ptx, ATMPArgs& args);
    PackageAcceptResult AcceptTransactionGroup(const std::vector<CTransactionRef>& txns, ATMPArgs& args);
    PackageAcceptResult AcceptPackage(const Package& package, ATMPArgs& args);

    /** After a test-only group: drops whatever is staged, so that nothing can be committed later. */
    void DropStagedChanges()
    {
        m_subpkg.m_changes.reset();
        m_subpkg.m_replaced_txs.clear();
    }

private:
    /** Everything the later steps need of one transaction. */
    struct Workspace {
        explicit Workspace(const CTransactionRef& ptx) : m_ptx{ptx}, m_hash{ptx->GetHash()} {}
        std::map<Txid, bool> m_conflicts;
        CTxMemPool::setEntries m_iters_conflicting;
        CTxMemPool::setEntries m_ancestors;
        CTxMemPool::txiter m_tx_handle;
        bool m_sibling_eviction{false};
        int64_t m_vsize{0};
        CAmount m_base_fees{0};
        CAmount m_modified_fees{0};
        CFeeRate m_package_feerate{0};
        const CTransactionRef& m_ptx;
        const Txid& m_hash;
        TxValidationState m_state;
        PrecomputedTransactionData m_precomputed_txdata;
    };

    /** What one transaction or subpackage under evaluation has staged and will replace. */
    struct SubpackageRecord {
        CAmount m_fees_sum{0};
        int64_t m_vsize_sum{0};
        bool m_replacing{false};
        std::list<CTransactionRef> m_replaced_txs;
        std::unique_ptr<CTxMemPool::StagedChanges> m_changes;
        CAmount m_evicted_fees{0};
        uint64_t m_evicted_vsize{0};
    };

    bool PreChecks(ATMPArgs& args, Workspace& ws);
    bool CheckMinimumFees(int64_t vsize, CAmount fee, TxValidationState& state, const IgnoreRejects& ignore_rejects);
    bool ReplacementChecks(ATMPArgs& args, Workspace& ws);
    bool StandardScriptChecks(const IgnoreRejects& ignore_rejects, Workspace& ws);
    bool ConsensusScriptChecks(Workspace& ws);
    bool PackageMempoolChecks(ATMPArgs& args, const std::vector<CTransactionRef>& txns,
                              std::vector<Workspace>& workspaces, int64_t total_vsize,
                              PackageValidationState& package_state);
    bool SubmitPackage(ATMPArgs& args, std::vector<Workspace>& workspaces, PackageValidationState& package_state,
                       std::map<Wtxid, MempoolAcceptResult>& results);
    void FinalizeSubpackage(const ATMPArgs& args);
    PackageAcceptResult ValidateSubpackage(const std::vector<CTransactionRef>& subpackage, ATMPArgs& args);
    void ResetSubpackage();
    /** The accepted-result form of a group member: the first takes every replaced transaction. */
    MempoolAcceptResult AcceptedResult(ATMPArgs& args, Workspace& ws, const std::vector<Wtxid>& all_wtxids);

    CTxMemPool& m_pool;
    CCoinsView m_dummy_view;
    CCoinsViewCache m_view;
    CCoinsViewMemPool m_pool_view;
    Chainstate& m_active_chainstate;
    SubpackageRecord m_subpkg;
};

bool MemPoolAccept::CheckMinimumFees(int64_t vsize, CAmount fee, TxValidationState& state,
                                     const IgnoreRejects& ignore_rejects)
{
    const CAmount mempool_min{
        m_pool.GetRollingMinFeeRate(size_t(m_pool.SizeLimitBytes())).FeeForSize(uint32_t(vsize))};
    if (mempool_min > 0 && fee < mempool_min &&
        InvalidUnlessIgnored(TxValidationResult::TX_RECONSIDERABLE, IGNORE_REJECTS_MEMPOOL_MIN_FEE,
                             textformat::format("%d < %d", fee, mempool_min), ignore_rejects, state)) {
        return false;
    }
    const CAmount relay_min{m_pool.GetOptions().relay_min_feerate.FeeForSize(uint32_t(vsize))};
    if (fee < relay_min && InvalidUnlessIgnored(TxValidationResult::TX_RECONSIDERABLE, IGNORE_REJECTS_MIN_RELAY_FEE,
                                                textformat::format("%d < %d", fee, relay_min), ignore_rejects,
                                                state)) {
        return false;
    }
    return true;
}

bool MemPoolAccept::PreChecks(ATMPArgs& args, Workspace& ws)
{
    const CTransactionRef& ptx{ws.m_ptx};
    const CTransaction& tx{*ptx};
    const Txid& hash{ws.m_hash};
    TxValidationState& state{ws.m_state};
    const IgnoreRejects& ignore_rejects{args.m_ignore_rejects};
    const kernel::MemPoolOptions& opts{m_pool.GetOptions()};
    const Consensus::Params& consensus{args.m_chainparams.GetConsensus()};
    std::string reason;

    if (!CheckTransactionBasics(tx, state)) return false;
    if (!CheckTxTaprootOutputsAllowed(consensus, tx, state)) return false;
    if (tx.IsCoinBase()) return state.MarkInvalid(TxValidationResult::TX_CONSENSUS, "coinbase");
    if (!CheckTxOutputScripts(tx, state)) return false;
    if (tx.version == TRUC_TX_VERSION && opts.truc_policy == kernel::TrucPolicy::Reject) {
        return state.MarkInvalid(TxValidationResult::TX_NOT_STANDARD, "version");
    }

    CBlockIndex* const tip{m_active_chainstate.m_chain.Tip()};
    const uint64_t weight_cap{NextBlockWeightCap(tip, consensus)};
    if (opts.standard_only && !IsStandardTransaction(tx, opts, weight_cap, reason, ignore_rejects)) {
        return state.MarkInvalid(TxValidationResult::TX_NOT_STANDARD, reason);
    }
    // A 64-byte transaction could pass for an inner node of a block's merkle tree.
    if (SerializedTransactionSize(tx, /*include_witness=*/false) < 65 &&
        InvalidUnlessIgnored(TxValidationResult::TX_NOT_STANDARD, "tx-size-small", "", ignore_rejects, state)) {
        return false;
    }
    assert(tip && "m_active_chainstate.m_chain.Tip()");
    const int32_t next_height{tip->nHeight + 1};
    if (!IsTxFinal(tx, next_height, tip->GetMedianPastTime()) &&
        InvalidUnlessIgnored(TxValidationResult::TX_PREMATURE_SPEND, "non-final", "", ignore_rejects, state)) {
        return false;
    }
    if (m_pool.exists(GenTxid::Wtxid(tx.GetWtxid().ToUint256()))) {
        return state.MarkInvalid(TxValidationResult::TX_CONFLICT, "txn-already-in-mempool");
    }
    if (m_pool.exists(GenTxid::Txid(hash.ToUint256()))) {
        return state.MarkInvalid(TxValidationResult::TX_CONFLICT, "txn-same-nonwitness-data-in-mempool");
    }

    const bool reuse_rule{g_spk_reuse_conflict != 0 && !ignore_rejects.contains("txn-spk-reused")};
    for (const CTxIn& txin : tx.vin) {
        const CTransaction* spender{m_pool.FindSpender(txin.prevout)};
        if (spender == nullptr) continue;
        if (!args.m_allow_replacement) {
            return state.MarkInvalid(TxValidationResult::TX_MEMPOOL_POLICY, "bip125-replacement-disallowed");
        }
        if (ws.m_conflicts.contains(spender->GetHash())) continue;
        if (opts.rbf_policy != kernel::RbfPolicy::Always && !ignore_rejects.contains("txn-mempool-conflict")) {
            const bool replaceable{opts.rbf_policy == kernel::RbfPolicy::OptIn &&
                                   (SignalsReplaceByFee(*spender) || spender->version == TRUC_TX_VERSION)};
            if (!replaceable) return state.MarkInvalid(TxValidationResult::TX_MEMPOOL_POLICY, "txn-mempool-conflict");
        }
        ws.m_conflicts.emplace(spender->GetHash(), true);
    }

    // Every unconfirmed use of a script is exclusive under the reuse rule.
    std::map<uint160, uint32_t> script_uses;
    if (reuse_rule) {
        for (const CTxOut& txout : tx.vout) {
            const uint160 key{ScriptUseKey(txout.scriptPubKey)};
            const auto [payer, spender]{m_pool.GetScriptUsers(key)};
            if (payer) ws.m_conflicts.try_emplace(payer->GetHash(), false);
            if (spender) ws.m_conflicts.try_emplace(spender->GetHash(), false);
            if (script_uses.contains(key) &&
                InvalidUnlessIgnored(TxValidationResult::TX_MEMPOOL_POLICY, "txn-spk-reused-twinoutputs", "",
                                     ignore_rejects, state)) {
                return false;
            }
            script_uses[key] |= SCRIPT_USE_PAID;
        }
    }

    CCoinsViewCache& coins_cache{m_active_chainstate.CoinsTip()};
    m_view.ReplaceBase(&m_pool_view);
    for (const CTxIn& txin : tx.vin) {
        if (!coins_cache.IsCoinCached(txin.prevout)) args.m_coins_to_uncache.push_back(txin.prevout);
        if (m_view.HaveCoin(txin.prevout)) continue;
        // Outputs of this very transaction in the cache mean it was confirmed already (outputs only in the
        // database are not looked for).
        for (uint32_t out{0}; out < tx.vout.size(); ++out) {
            if (coins_cache.IsCoinCached(COutPoint{hash, out})) {
                m_view.ReplaceBase(&m_dummy_view);
                return state.MarkInvalid(TxValidationResult::TX_CONFLICT, "txn-already-known");
            }
        }
        m_view.ReplaceBase(&m_dummy_view);
        return state.MarkInvalid(TxValidationResult::TX_MISSING_INPUTS, "bad-txns-inputs-missingorspent");
    }
    // From here on nothing can be fetched: the later steps and the script checks see exactly these coins.
    m_view.GetBestBlock();
    m_view.ReplaceBase(&m_dummy_view);
    assert(m_active_chainstate.m_blockman.LookupBlockIndex(m_view.GetBestBlock()) == tip);

    const std::optional<TxLockPoints> lock_points{CalculateLockPointsAtTip(tip, m_view, tx)};
    if (!lock_points || !CheckSequenceLocksAtTip(tip, *lock_points)) {
        return state.MarkInvalid(TxValidationResult::TX_PREMATURE_SPEND, "non-BIP68-final");
    }
    if (!CheckTxInputs(tx, state, m_view, next_height, ws.m_base_fees, CheckTxInputsRules::OutputScripts)) {
        return false;
    }
    if (!CheckTxDatacarrier(tx, state)) return false;

    if (const int32_t maturity{opts.min_input_maturity}; maturity != 0) {
        for (const CTxIn& txin : tx.vin) {
            if (int64_t(m_view.PeekCoin(txin.prevout).nHeight) > int64_t(next_height) - maturity &&
                InvalidUnlessIgnored(TxValidationResult::TX_PREMATURE_SPEND, "bad-txns-input-immature-depth", "",
                                     ignore_rejects, state)) {
                return false;
            }
        }
    }
    if (reuse_rule) {
        for (const CTxIn& txin : tx.vin) {
            const uint160 key{ScriptUseKey(m_view.PeekCoin(txin.prevout).out.scriptPubKey)};
            if ((script_uses[key] & SCRIPT_USE_PAID) &&
                InvalidUnlessIgnored(TxValidationResult::TX_MEMPOOL_POLICY, "txn-spk-reused-change", "",
                                     ignore_rejects, state)) {
                return false;
            }
            if (const CTransaction* spender{m_pool.GetScriptUsers(key).second}) {
                ws.m_conflicts.try_emplace(spender->GetHash(), false);
            }
            script_uses[key] |= SCRIPT_USE_SPENT;
        }
    }
    if (opts.standard_only && !CheckInputsStandard(tx, m_view, opts, "bad-txns-input-", reason, ignore_rejects)) {
        return state.MarkInvalid(TxValidationResult::TX_INPUTS_NOT_STANDARD, reason);
    }
    if (opts.datacarrier_count_all || !opts.accept_nonstd_datacarrier) {
        const auto [counted, nonstandard]{TransactionDatacarrierBytes(tx, m_view)};
        if (nonstandard > 0 && !opts.accept_nonstd_datacarrier &&
            !ignore_rejects.contains("txn-datacarrier-nonstandard")) {
            return state.MarkInvalid(TxValidationResult::TX_INPUTS_NOT_STANDARD, "txn-datacarrier-nonstandard");
        }
        if (opts.datacarrier_count_all && !ignore_rejects.contains("txn-datacarrier-exceeded") &&
            counted + nonstandard > int64_t(opts.datacarrier_max_bytes.value_or(0))) {
            return state.MarkInvalid(TxValidationResult::TX_INPUTS_NOT_STANDARD, "txn-datacarrier-exceeded");
        }
    }
    if (tx.HasWitness() && opts.standard_only &&
        !CheckWitnessStandard(tx, m_view, "bad-witness-", reason, ignore_rejects)) {
        return state.MarkInvalid(TxValidationResult::TX_WITNESS_MUTATED, reason);
    }

    const int64_t sigop_cost{TransactionSigOpCost(tx, m_view, STANDARD_SCRIPT_VERIFY_FLAGS)};
    const bool spends_coinbase{std::any_of(tx.vin.begin(), tx.vin.end(), [&](const CTxIn& txin) {
        return m_view.PeekCoin(txin.prevout).IsCoinBase();
    })};
    const PriorityInputs priority_inputs{CalculatePriorityInputs(tx, m_view, next_height)};
    if (priority_inputs.coin_age_sum < double(uint64_t(opts.min_coin_blocks)) &&
        InvalidUnlessIgnored(TxValidationResult::TX_PREMATURE_SPEND, "bad-txns-input-immature-coinblocks", "",
                             ignore_rejects, state)) {
        return false;
    }

    const uint64_t entry_sequence{ignore_rejects.contains(IGNORE_REJECTS_ZERO_SEQUENCE) ? 0 : m_pool.GetSequence()};
    const int32_t extra_weight{DatacarrierExtraWeight(tx, m_view, g_datacarrier_cost_weight)};
    if (!m_subpkg.m_changes) m_subpkg.m_changes = m_pool.BeginChanges();
    ws.m_tx_handle = m_subpkg.m_changes->AddEntry(ptx, ws.m_base_fees, args.m_accept_time, tip->nHeight,
                                                  entry_sequence, priority_inputs, spends_coinbase, extra_weight,
                                                  sigop_cost, *lock_points);
    if (reuse_rule) ws.m_tx_handle->GetScriptUsesMutable() = script_uses;
    ws.m_modified_fees = ws.m_tx_handle->GetModFee();
    ws.m_vsize = ws.m_tx_handle->GetTxSize();

    // Outputs below their dust threshold cost the shortfall in modified fee.
    if (opts.subdust_fee_penalty) {
        CAmount penalty{0};
        for (const CTxOut& txout : tx.vout) {
            const CAmount threshold{DustThresholdForOutput(txout, opts.dust_feerate)};
            if (txout.nValue < threshold) penalty = AddSaturating(penalty, threshold - txout.nValue);
        }
        if (penalty > 0) {
            m_subpkg.m_changes->AddModFeeDelta(ws.m_tx_handle, -penalty);
            ws.m_modified_fees = AddSaturating(ws.m_modified_fees, -penalty);
        }
    }
    if (opts.standard_only && !ignore_rejects.contains("dust") &&
        !CheckEphemeralDustPolicy(tx, opts.dust_feerate, ws.m_base_fees, ws.m_modified_fees, state)) {
        return false;
    }

    const bool too_many_sigops{
        uint64_t(sigop_cost) > FlexLimits::FromCap(weight_cap).max_standard_tx_sigops_cost ||
        (g_bytes_per_sigop_strict != 0 &&
         uint64_t(ws.m_vsize) * 4 / g_bytes_per_sigop_strict <
             InputsSigOpCost(tx, m_view, STANDARD_SCRIPT_VERIFY_FLAGS))};
    if (too_many_sigops && InvalidUnlessIgnored(TxValidationResult::TX_NOT_STANDARD, "bad-txns-too-many-sigops",
                                                textformat::format("%d", sigop_cost), ignore_rejects, state)) {
        return false;
    }

    const bool truc_enforced{opts.truc_policy == kernel::TrucPolicy::Enforce};
    if (!(tx.version == TRUC_TX_VERSION && truc_enforced)) {
        const CAmount relay_fee{opts.relay_min_feerate.FeeForSize(uint32_t(ws.m_vsize))};
        if (ws.m_modified_fees < relay_fee && !ignore_rejects.contains(IGNORE_REJECTS_MIN_RELAY_FEE)) {
            return state.MarkInvalid(TxValidationResult::TX_MEMPOOL_POLICY, IGNORE_REJECTS_MIN_RELAY_FEE,
                                     textformat::format("%d < %d", ws.m_modified_fees, relay_fee));
        }
    }
    // The consensus minimum, on the fee actually paid.
    const CAmount consensus_min{FlexWeightTwelfth(TransactionWeight(tx) / 4)};
    if (ws.m_base_fees < consensus_min) {
        return state.MarkInvalid(TxValidationResult::TX_CONSENSUS, "bad-txns-min-fee",
                                 textformat::format("fee %d is below the minimum %d", ws.m_base_fees, consensus_min));
    }
    if (!args.m_package_feerates && !CheckMinimumFees(ws.m_vsize, ws.m_modified_fees, state, ignore_rejects)) {
        return false;
    }

    std::set<Txid> conflict_txids;
    for (const auto& [txid, direct] : ws.m_conflicts) conflict_txids.insert(txid);
    ws.m_iters_conflicting = m_pool.FindIterSet(conflict_txids);

    CTxMemPool::Limits limits{opts.limits};
    if (ws.m_conflicts.size() == 1 && args.m_allow_carveouts) {
        // The one conflict leaves the pool with its descendants, making room for this transaction.
        assert(ws.m_iters_conflicting.size() == 1);
        limits.descendant_count += 1;
        limits.descendant_vsize += (*ws.m_iters_conflicting.begin())->GetSizeWithDescendants();
    }
    const bool lift_limits{ignore_rejects.contains("too-long-mempool-chain")};
    auto ancestors{m_subpkg.m_changes->CachedAncestors(ws.m_tx_handle, lift_limits ? CTxMemPool::NO_LIMITS : limits)};
    if (!ancestors) {
        const std::string error{util::ResultErrorText(ancestors).untranslated};
        if (!args.m_allow_carveouts) {
            return state.MarkInvalid(TxValidationResult::TX_MEMPOOL_POLICY, "too-long-mempool-chain", error);
        }
        // A small child of a transaction with many descendants may still join, so that each party of a shared
        // transaction can bump it.
        CTxMemPool::Limits carveout{limits};
        carveout.ancestor_count = 2;
        carveout.descendant_count = limits.descendant_count + 1;
        carveout.descendant_vsize = limits.descendant_vsize + EXTRA_DESCENDANT_TX_SIZE_LIMIT;
        if (ws.m_vsize > EXTRA_DESCENDANT_TX_SIZE_LIMIT || (tx.version == TRUC_TX_VERSION && truc_enforced)) {
            return state.MarkInvalid(TxValidationResult::TX_MEMPOOL_POLICY, "too-long-mempool-chain", error);
        }
        ancestors = m_subpkg.m_changes->CachedAncestors(ws.m_tx_handle, carveout);
        if (!ancestors) {
            return state.MarkInvalid(TxValidationResult::TX_MEMPOOL_POLICY, "too-long-mempool-chain", error);
        }
    }
    ws.m_ancestors = std::move(*ancestors);

    if (truc_enforced && !ignore_rejects.contains("truc")) {
        if (auto violation{CheckSingleTrucLimits(ptx, "truc-", reason, ignore_rejects, ws.m_ancestors, conflict_txids,
                                                 ws.m_vsize)}) {
            if (args.m_allow_sibling_eviction && violation->second) {
                const Txid sibling{violation->second->GetHash()};
                ws.m_conflicts.try_emplace(sibling, false);
                const auto sibling_it{m_pool.FindIter(sibling)};
                ws.m_iters_conflicting.insert(sibling_it.value());
                ws.m_sibling_eviction = true;
            } else {
                return state.MarkInvalid(TxValidationResult::TX_MEMPOOL_POLICY, reason, violation->first);
            }
        }
    }

    bool chained{false};
    if (auto message{CheckAncestorsDisjoint(ws.m_ancestors, ws.m_conflicts, hash, &chained)}) {
        return state.MarkInvalid(TxValidationResult::TX_CONSENSUS, "bad-txns-spends-conflicting-tx", *message);
    }
    if (chained && InvalidUnlessIgnored(TxValidationResult::TX_MEMPOOL_POLICY, "txn-spk-reused-chained", "",
                                        ignore_rejects, state)) {
        return false;
    }
    if (!ws.m_conflicts.empty()) m_subpkg.m_replacing = true;
    return true;
}

bool MemPoolAccept::ReplacementChecks(ATMPArgs& args, Workspace& ws)
{
    const CTransaction& tx{*ws.m_ptx};
    const IgnoreRejects& ignore_rejects{args.m_ignore_rejects};
    TxValidationState& state{ws.m_state};
    const std::string suffix{ws.m_sibling_eviction ? " (including sibling eviction)" : ""};
    const CFeeRate new_feerate{ws.m_modified_fees, uint32_t(ws.m_vsize)};

    if (!ignore_rejects.contains("insufficient fee")) {
        if (auto message{CheckFeeRateAboveConflicts(ws.m_iters_conflicting, new_feerate, ws.m_hash)}) {
            return state.MarkInvalid(TxValidationResult::TX_RECONSIDERABLE, "insufficient fee" + suffix, *message);
        }
    }
    CTxMemPool::setEntries all_conflicts;
    if (auto message{CollectReplacementConflicts(tx, m_pool, ws.m_iters_conflicting, all_conflicts, ignore_rejects)}) {
        return state.MarkInvalid(TxValidationResult::TX_MEMPOOL_POLICY, "too many potential replacements" + suffix,
                                 *message);
    }
    if (!ignore_rejects.contains("replacement-adds-unconfirmed")) {
        if (auto message{CheckNoNewUnconfirmedInputs(tx, m_pool, all_conflicts)}) {
            return state.MarkInvalid(TxValidationResult::TX_MEMPOOL_POLICY, "replacement-adds-unconfirmed" + suffix,
                                     *message);
        }
    }
    for (const CTxMemPool::txiter& it : all_conflicts) {
        m_subpkg.m_evicted_fees = AddSaturating(m_subpkg.m_evicted_fees, it->GetModFee());
        m_subpkg.m_evicted_vsize += uint64_t(it->GetTxSize());
    }
    if (!ignore_rejects.contains("insufficient fee")) {
        if (auto message{CheckReplacementFees(m_subpkg.m_evicted_fees, ws.m_modified_fees, int32_t(ws.m_vsize),
                                              m_pool.GetOptions().incremental_feerate, ws.m_hash)}) {
            return state.MarkInvalid(TxValidationResult::TX_RECONSIDERABLE, "insufficient fee" + suffix, *message);
        }
    }
    for (const CTxMemPool::txiter& it : all_conflicts) m_subpkg.m_changes->MarkForRemoval(it);
    return true;
}

bool MemPoolAccept::StandardScriptChecks(const IgnoreRejects& ignore_rejects, Workspace& ws)
{
    const CTransaction& tx{*ws.m_ptx};
    TxValidationState& state{ws.m_state};
    const uint32_t flags{StandardFlagsFor(ignore_rejects)};
    if (CheckInputScripts(tx, state, m_view, flags, /*cache_sig_store=*/true, /*cache_full_script_store=*/false,
                          ws.m_precomputed_txdata, m_active_chainstate.m_chainman.GetValidationCache())) {
        return true;
    }
    // A peer that stripped the witness is told apart from one that sent an invalid transaction.
    if (!tx.HasWitness() && SpendsWitnessOrModernSig(tx, m_view)) {
        const std::string reject_reason{state.GetRejectReason()};
        const std::string debug{state.GetDebugMessage()};
        state = TxValidationState{};
        state.MarkInvalid(TxValidationResult::TX_WITNESS_STRIPPED, reject_reason, debug);
    }
    return false;
}

bool MemPoolAccept::ConsensusScriptChecks(Workspace& ws)
{
    const CTransaction& tx{*ws.m_ptx};
    TxValidationState& state{ws.m_state};
    ChainstateManager& chainman{m_active_chainstate.m_chainman};
    const CBlockIndex* tip{m_active_chainstate.m_chain.Tip()};
    const uint32_t flags{GetBlockScriptFlags(*tip, chainman.GetConsensus(), chainman.m_deployment_cache) |
                         SCRIPT_VERIFY_HARDFORK};

    // The cached inputs must be what the pool and the coins tip hold; anything else is a bug in the caching.
    assert(!tx.IsCoinBase());
    bool coins_ok{true};
    for (const CTxIn& txin : tx.vin) {
        const Coin& coin{m_view.PeekCoin(txin.prevout)};
        if (coin.IsSpent()) {
            coins_ok = false;
            break;
        }
        if (const CTransactionRef from{m_pool.get(txin.prevout.hash)}) {
            assert(from->GetHash() == txin.prevout.hash);
            assert(from->vout.size() > txin.prevout.n);
            assert(from->vout[txin.prevout.n] == coin.out);
        } else {
            const Coin& from_utxo{m_active_chainstate.CoinsTip().PeekCoin(txin.prevout)};
            assert(!from_utxo.IsSpent());
            assert(from_utxo.out == coin.out);
        }
    }
    if (coins_ok && CheckInputScripts(tx, state, m_view, flags, /*cache_sig_store=*/true,
                                      /*cache_full_script_store=*/true, ws.m_precomputed_txdata,
                                      chainman.GetValidationCache())) {
        return true;
    }
    LogError("BUG! PLEASE REPORT THIS! CheckInputScripts failed against latest-block but not STANDARD flags %s, %s",
             ws.m_hash.ToString(), state.ToString());
    return false;
}

void MemPoolAccept::FinalizeSubpackage(const ATMPArgs& args)
{
    assert(m_subpkg.m_changes);
    const auto& additions{m_subpkg.m_changes->AdditionOrder()};
    const int32_t new_vsize{FeeFracSizeFromVsize(m_subpkg.m_vsize_sum)};
    for (const CTxMemPool::txiter& it : m_subpkg.m_changes->Removals()) {
        std::string line{textformat::format("replacing mempool tx %s (wtxid=%s, fees=%s, vsize=%s). ",
                                            it->GetTx().GetHash().ToString(), it->GetTx().GetWtxid().ToString(),
                                            it->GetBaseFee(), it->GetTxSize())};
        if (additions.size() == 1) {
            const CTransaction& added{additions.front()->GetTx()};
            line += textformat::format("New tx %s (wtxid=%s, fees=%s, vsize=%s)", added.GetHash().ToString(),
                                       added.GetWtxid().ToString(), m_subpkg.m_fees_sum, new_vsize);
        } else {
            std::vector<CTransactionRef> staged;
            for (const CTxMemPool::txiter& a : additions) staged.push_back(a->GetSharedTx());
            line += textformat::format("New package %s with %lu txs, fees=%s, vsize=%s",
                                       ComputePackageHash(staged).ToString(), additions.size(), m_subpkg.m_fees_sum,
                                       new_vsize);
        }
        LogDebug(VNLog::MEMPOOL, "%s\n", line);
        m_subpkg.m_replaced_txs.push_back(it->GetSharedTx());
    }
    m_subpkg.m_changes->Commit();
    m_subpkg.m_changes.reset();
}

MempoolAcceptResult MemPoolAccept::AcceptSingleTransaction(const CTransactionRef& ptx, ATMPArgs& args)
{
    std::lock_guard lock{m_pool.cs_mempool};
    Workspace ws{ptx};
    const std::vector<Wtxid> single_wtxid{ptx->GetWtxid()};
    const auto fee_rejected{[&] {
        return MempoolAcceptResult::MakeFeeRejected(ws.m_state, CFeeRate{ws.m_modified_fees, uint32_t(ws.m_vsize)},
                                                    single_wtxid);
    }};
    if (!PreChecks(args, ws)) {
        if (ws.m_state.GetResult() == TxValidationResult::TX_RECONSIDERABLE) return fee_rejected();
        return MempoolAcceptResult::MakeRejected(ws.m_state);
    }
    m_subpkg.m_fees_sum = ws.m_modified_fees;
    m_subpkg.m_vsize_sum = ws.m_vsize;
    const CFeeRate effective_feerate{ws.m_modified_fees, uint32_t(ws.m_vsize)};

    if (args.m_client_maxfeerate && effective_feerate > *args.m_client_maxfeerate) {
        ws.m_state.MarkInvalid(TxValidationResult::TX_MEMPOOL_POLICY, "max feerate exceeded");
        return MempoolAcceptResult::MakeRejected(ws.m_state);
    }
    const kernel::MemPoolOptions& opts{m_pool.GetOptions()};
    if (opts.standard_only) {
        Wtxid dummy;
        if (!CheckEphemeralDustSpent({ptx}, opts.dust_feerate, m_pool, ws.m_state, dummy)) {
            return MempoolAcceptResult::MakeRejected(ws.m_state);
        }
    }
    if (m_subpkg.m_replacing && !ReplacementChecks(args, ws)) {
        if (ws.m_state.GetResult() == TxValidationResult::TX_RECONSIDERABLE) return fee_rejected();
        return MempoolAcceptResult::MakeRejected(ws.m_state);
    }
    // Signatures are checked only for transactions that passed everything else.
    if (!StandardScriptChecks(args.m_ignore_rejects, ws) || !ConsensusScriptChecks(ws)) {
        return MempoolAcceptResult::MakeRejected(ws.m_state);
    }
    if (args.m_test_accept) {
        return MempoolAcceptResult::MakeAccepted(m_subpkg.m_replaced_txs, ws.m_vsize, ws.m_base_fees,
                                                 effective_feerate, single_wtxid);
    }

    FinalizeSubpackage(args);
    if (!args.m_package_submission && !args.m_ignore_rejects.contains(IGNORE_REJECTS_MEMPOOL_FULL)) {
        LimitMempoolSize(m_pool, m_active_chainstate.CoinsTip());
        if (!m_pool.exists(GenTxid::Txid(ws.m_hash.ToUint256()))) {
            ws.m_state.MarkInvalid(TxValidationResult::TX_RECONSIDERABLE, IGNORE_REJECTS_MEMPOOL_FULL);
            return MempoolAcceptResult::MakeFeeRejected(ws.m_state, effective_feerate, single_wtxid);
        }
    }
    if (ValidationSignals* signals{opts.signals}) {
        const auto entry{m_pool.FindIter(ws.m_hash)};
        const NewMempoolTransactionInfo info{ptx, ws.m_base_fees, ws.m_vsize, uint32_t(entry.value()->GetEntryHeight()),
                                             args.m_ignore_rejects, args.m_package_submission,
                                             m_active_chainstate.TipFreshForFeeEstimation(),
                                             m_pool.SpendsNoPoolOutputs(*ptx)};
        signals->TransactionAddedToMempool(info, m_pool.TakeSequence());
    }
    if (!m_subpkg.m_replaced_txs.empty()) {
        LogDebug(VNLog::MEMPOOL,
                 "replaced %u mempool transactions with 1 new transaction for %s additional fees, %d delta bytes\n",
                 m_subpkg.m_replaced_txs.size(), ws.m_modified_fees - m_subpkg.m_evicted_fees,
                 int64_t(int32_t(ws.m_vsize)) - int64_t(m_subpkg.m_evicted_vsize));
    }
    GetMempoolStatsCollector().AddSample(
        int64_t(m_pool.size()), int64_t(m_pool.MemoryUsage()),
        std::max(m_pool.GetRollingMinFeeRate(size_t(m_pool.SizeLimitBytes())), opts.relay_min_feerate).GetFeePerK());
    return MempoolAcceptResult::MakeAccepted(m_subpkg.m_replaced_txs, ws.m_vsize, ws.m_base_fees, effective_feerate,
                                             single_wtxid);
}

MempoolAcceptResult MemPoolAccept::AcceptedResult(ATMPArgs& args, Workspace& ws, const std::vector<Wtxid>& all_wtxids)
{
    if (args.m_package_feerates) {
        return MempoolAcceptResult::MakeAccepted(m_subpkg.m_replaced_txs, ws.m_vsize, ws.m_base_fees,
                                                 ws.m_package_feerate, all_wtxids);
    }
    return MempoolAcceptResult::MakeAccepted(m_subpkg.m_replaced_txs, ws.m_vsize, ws.m_base_fees,
                                             CFeeRate{ws.m_modified_fees, uint32_t(ws.m_vsize)},
                                             {ws.m_ptx->GetWtxid()});
}

bool MemPoolAccept::PackageMempoolChecks(ATMPArgs& args, const std::vector<CTransactionRef>& txns,
                                         std::vector<Workspace>& workspaces, int64_t total_vsize,
                                         PackageValidationState& package_state)
{
    assert(std::all_of(txns.cbegin(), txns.cend(),
                       [this](const auto& tx) { return !m_pool.exists(GenTxid::Txid(tx->GetHash().ToUint256())); }));
    assert(txns.size() == workspaces.size());
    const auto policy_failure{[&](const std::string& reason, const std::string& debug) {
        return package_state.MarkInvalid(PackageFailure::PACKAGE_FAILURE_POLICY, reason, debug);
    }};

    if (!args.m_ignore_rejects.contains("package-mempool-limits")) {
        if (auto result{m_pool.CheckPackageChainLimits(txns, total_vsize)}; !result) {
            return policy_failure("package-mempool-limits", util::ResultErrorText(result).untranslated);
        }
    }
    if (!m_subpkg.m_replacing) return true;

    if (workspaces.size() != 2 || !IsChildAndParentsPackage(txns)) {
        return policy_failure("package RBF failed: package must be 1-parent-1-child", "");
    }
    for (const Workspace& ws : workspaces) {
        if (!ws.m_ancestors.empty()) {
            return policy_failure("package RBF failed: new transaction cannot have mempool ancestors", "");
        }
    }
    CTxMemPool::setEntries direct_conflicts{workspaces[0].m_iters_conflicting};
    direct_conflicts.insert(workspaces[1].m_iters_conflicting.begin(), workspaces[1].m_iters_conflicting.end());
    const Workspace& child{workspaces.back()};
    CTxMemPool::setEntries all_conflicts;
    if (auto message{CollectReplacementConflicts(*child.m_ptx, m_pool, direct_conflicts, all_conflicts,
                                                 g_empty_ignore_rejects)}) {
        return policy_failure("package RBF failed: too many potential replacements", *message);
    }
    for (const CTxMemPool::txiter& it : all_conflicts) {
        m_subpkg.m_changes->MarkForRemoval(it);
        m_subpkg.m_evicted_fees = AddSaturating(m_subpkg.m_evicted_fees, it->GetModFee());
        m_subpkg.m_evicted_vsize += uint64_t(it->GetTxSize());
    }
    if (auto message{CheckReplacementFees(m_subpkg.m_evicted_fees, m_subpkg.m_fees_sum, int32_t(m_subpkg.m_vsize_sum),
                                          m_pool.GetOptions().incremental_feerate, child.m_hash)}) {
        return policy_failure("package RBF failed: insufficient anti-DoS fees", *message);
    }
    const Workspace& parent{workspaces.front()};
    const CFeeRate parent_feerate{parent.m_modified_fees, uint32_t(parent.m_vsize)};
    const CFeeRate package_feerate{m_subpkg.m_fees_sum, uint32_t(m_subpkg.m_vsize_sum)};
    // The child must raise the pair above what the parent pays alone, or it is not paying for the parent.
    if (!(parent_feerate < package_feerate)) {
        return policy_failure("package RBF failed: package feerate is less than or equal to parent feerate",
                              textformat::format("package feerate %s <= parent feerate is %s",
                                                 package_feerate.ToString(), parent_feerate.ToString()));
    }
    if (auto failure{CheckDiagramImprovement(*m_subpkg.m_changes)}) {
        return policy_failure("package RBF failed: " + failure->second, "");
    }
    LogDebug(VNLog::TXPACKAGES,
             "package RBF checks passed: parent %s (wtxid=%s), child %s (wtxid=%s), package hash (%s)\n",
             txns.front()->GetHash().ToString(), txns.front()->GetWtxid().ToString(), txns.back()->GetHash().ToString(),
             txns.back()->GetWtxid().ToString(), ComputePackageHash(txns).ToString());
    return true;
}

bool MemPoolAccept::SubmitPackage(ATMPArgs& args, std::vector<Workspace>& workspaces,
                                  PackageValidationState& package_state,
                                  std::map<Wtxid, MempoolAcceptResult>& results)
{
    assert(std::all_of(workspaces.cbegin(), workspaces.cend(), [this](const auto& ws) {
        return !m_pool.exists(GenTxid::Txid(ws.m_ptx->GetHash().ToUint256()));
    }));
    FinalizeSubpackage(args);

    bool all_submitted{true};
    for (Workspace& ws : workspaces) {
        if (ConsensusScriptChecks(ws)) continue;
        results.emplace(ws.m_ptx->GetWtxid(), MempoolAcceptResult::MakeRejected(ws.m_state));
        package_state.MarkInvalid(
            PackageFailure::PACKAGE_FAILURE_MEMPOOL,
            textformat::format("BUG! PolicyScriptChecks succeeded but ConsensusScriptChecks failed: %s",
                               ws.m_hash.ToString()));
        if (!m_subpkg.m_changes) m_subpkg.m_changes = m_pool.BeginChanges();
        m_subpkg.m_changes->MarkForRemoval(m_pool.FindIter(ws.m_hash).value());
        all_submitted = false;
    }
    if (!all_submitted) {
        m_subpkg.m_changes->Commit();
        m_subpkg.m_changes.reset();
        return false;
    }

    std::vector<Wtxid> all_wtxids;
    all_wtxids.reserve(workspaces.size());
    for (const Workspace& ws : workspaces) all_wtxids.push_back(ws.m_ptx->GetWtxid());
    if (!m_subpkg.m_replaced_txs.empty()) {
        LogDebug(VNLog::MEMPOOL,
                 "replaced %u mempool transactions with %u new one(s) for %s additional fees, %d delta bytes\n",
                 m_subpkg.m_replaced_txs.size(), workspaces.size(), m_subpkg.m_fees_sum - m_subpkg.m_evicted_fees,
                 m_subpkg.m_vsize_sum - int64_t(m_subpkg.m_evicted_vsize));
    }
    ValidationSignals* signals{m_pool.GetOptions().signals};
    for (Workspace& ws : workspaces) {
        results.emplace(ws.m_ptx->GetWtxid(), AcceptedResult(args, ws, all_wtxids));
        if (signals) {
            const auto entry{m_pool.FindIter(ws.m_hash)};
            const NewMempoolTransactionInfo info{ws.m_ptx, ws.m_base_fees, ws.m_vsize,
                                                 uint32_t(entry.value()->GetEntryHeight()), args.m_ignore_rejects,
                                                 args.m_package_submission,
                                                 m_active_chainstate.TipFreshForFeeEstimation(),
                                                 m_pool.SpendsNoPoolOutputs(*ws.m_ptx)};
            signals->TransactionAddedToMempool(info, m_pool.TakeSequence());
        }
    }
    return true;
}

PackageAcceptResult MemPoolAccept::AcceptTransactionGroup(const std::vector<CTransactionRef>& txns, ATMPArgs& args)
{
    PackageValidationState package_state;
    if (!CheckPackageWellFormed(txns, package_state, /*require_sorted=*/true)) return PackageAcceptResult{package_state, {}};

    std::vector<Workspace> workspaces;
    workspaces.reserve(txns.size());
    for (const CTransactionRef& tx : txns) workspaces.emplace_back(tx);
    std::map<Wtxid, MempoolAcceptResult> results;
    std::lock_guard lock{m_pool.cs_mempool};

    const auto tx_failure{[&](Workspace& ws) {
        package_state.MarkInvalid(PackageFailure::PACKAGE_FAILURE_TX, "transaction failed");
        results.emplace(ws.m_ptx->GetWtxid(), MempoolAcceptResult::MakeRejected(ws.m_state));
        return PackageAcceptResult{package_state, std::move(results)};
    }};
    for (Workspace& ws : workspaces) {
        if (!PreChecks(args, ws)) return tx_failure(ws);
        // The transaction's own rate, even when the package rate decides the fee checks.
        if (args.m_client_maxfeerate && CFeeRate{ws.m_modified_fees, uint32_t(ws.m_vsize)} > *args.m_client_maxfeerate) {
            ws.m_state.MarkInvalid(TxValidationResult::TX_MEMPOOL_POLICY, "max feerate exceeded");
            return tx_failure(ws);
        }
        // Later members of the group spend the outputs of earlier ones.
        m_pool_view.PackageAddTransaction(ws.m_ptx);
    }

    const kernel::MemPoolOptions& opts{m_pool.GetOptions()};
    if (opts.truc_policy == kernel::TrucPolicy::Enforce) {
        for (Workspace& ws : workspaces) {
            std::string reason;
            if (auto message{CheckPackageTrucLimits(ws.m_ptx, ws.m_vsize, "truc-", reason, args.m_ignore_rejects, txns,
                                                    ws.m_ancestors)}) {
                package_state.MarkInvalid(PackageFailure::PACKAGE_FAILURE_POLICY, reason, *message);
                return PackageAcceptResult{package_state, {}};
            }
        }
    }

    m_subpkg.m_vsize_sum = 0;
    m_subpkg.m_fees_sum = 0;
    std::vector<Wtxid> all_wtxids;
    for (const Workspace& ws : workspaces) {
        m_subpkg.m_vsize_sum += ws.m_vsize;
        m_subpkg.m_fees_sum = AddSaturating(m_subpkg.m_fees_sum, ws.m_modified_fees);
        all_wtxids.push_back(ws.m_ptx->GetWtxid());
    }
    const CFeeRate package_feerate{m_subpkg.m_fees_sum, uint32_t(m_subpkg.m_vsize_sum)};

    if (args.m_package_feerates && !args.m_ignore_rejects.contains("package-fee-too-low")) {
        TxValidationState fee_state;
        if (!CheckMinimumFees(m_subpkg.m_vsize_sum, m_subpkg.m_fees_sum, fee_state, g_empty_ignore_rejects)) {
            package_state.MarkInvalid(PackageFailure::PACKAGE_FAILURE_TX, "transaction failed");
            results.emplace(txns.back()->GetWtxid(),
                            MempoolAcceptResult::MakeFeeRejected(fee_state, package_feerate, all_wtxids));
            return PackageAcceptResult{package_state, std::move(results)};
        }
    }
    if (txns.size() > 1 && !PackageMempoolChecks(args, txns, workspaces, m_subpkg.m_vsize_sum, package_state)) {
        return PackageAcceptResult{package_state, std::move(results)};
    }
    if (opts.standard_only && !args.m_ignore_rejects.contains("dust") &&
        !args.m_ignore_rejects.contains("unspent-dust") && !args.m_ignore_rejects.contains("missing-ephemeral-spends")) {
        TxValidationState child_state;
        Wtxid child_wtxid;
        if (!CheckEphemeralDustSpent(txns, opts.dust_feerate, m_pool, child_state, child_wtxid)) {
            package_state.MarkInvalid(PackageFailure::PACKAGE_FAILURE_TX, "unspent-dust");
            results.emplace(child_wtxid, MempoolAcceptResult::MakeRejected(child_state));
            return PackageAcceptResult{package_state, std::move(results)};
        }
    }
    for (Workspace& ws : workspaces) {
        ws.m_package_feerate = package_feerate;
        if (!StandardScriptChecks(args.m_ignore_rejects, ws)) return tx_failure(ws);
        if (args.m_test_accept) results.emplace(ws.m_ptx->GetWtxid(), AcceptedResult(args, ws, all_wtxids));
    }
    if (args.m_test_accept) return PackageAcceptResult{package_state, std::move(results)};

    SubmitPackage(args, workspaces, package_state, results);
    return PackageAcceptResult{package_state, std::move(results)};
}

void MemPoolAccept::ResetSubpackage()
{
    m_subpkg.m_fees_sum = 0;
    m_subpkg.m_vsize_sum = 0;
    m_subpkg.m_replacing = false;
    m_subpkg.m_replaced_txs.clear();
    m_subpkg.m_changes.reset();
    m_subpkg.m_evicted_fees = 0;
    m_subpkg.m_evicted_vsize = 0;
    // Coins of the pool and of package transactions may be gone or different by the next subpackage; confirmed
    // coins stay cached.
    for (const COutPoint& outpoint : m_pool_view.GetNonBaseCoins()) m_view.DropUnmodified(outpoint);
    m_pool_view.Reset();
}

PackageAcceptResult MemPoolAccept::ValidateSubpackage(const std::vector<CTransactionRef>& subpackage, ATMPArgs& args)
{
    if (subpackage.size() > 1) return AcceptTransactionGroup(subpackage, args);
    const CTransactionRef& tx{subpackage.front()};
    ATMPArgs single_args{ATMPArgs::ForSingleInPackage(args)};
    MempoolAcceptResult result{AcceptSingleTransaction(tx, single_args)};
    PackageValidationState package_state;
    if (result.m_result_type != MempoolAcceptResult::ResultType::ACCEPTED) {
        package_state.MarkInvalid(PackageFailure::PACKAGE_FAILURE_TX, "transaction failed");
    }
    std::map<Wtxid, MempoolAcceptResult> results;
    results.emplace(tx->GetWtxid(), std::move(result));
    return PackageAcceptResult{package_state, std::move(results)};
}

PackageAcceptResult MemPoolAccept::AcceptPackage(const Package& package, ATMPArgs& args)
{
    assert(!package.empty() && "AcceptPackage");
    PackageValidationState quit_early_state;
    if (!CheckPackageWellFormed(package, quit_early_state, /*require_sorted=*/true)) {
        return PackageAcceptResult{quit_early_state, {}};
    }
    if (package.size() > 1) {
        if (!IsChildAndParentsPackage(package)) {
            quit_early_state.MarkInvalid(PackageFailure::PACKAGE_FAILURE_POLICY, "package-not-child-with-parents");
            return PackageAcceptResult{quit_early_state, {}};
        }
        assert(package.size() > 1);
        std::unordered_set<Txid, SaltedIdHasher<Txid>> parent_txids;
        for (auto it = package.cbegin(); it != package.cend() - 1; ++it) parent_txids.insert((*it)->GetHash());
        const CTransaction& child{*package.back()};
        CCoinsViewCache& coins_cache{m_active_chainstate.CoinsTip()};
        for (const CTxIn& input : child.vin) {
            if (!coins_cache.IsCoinCached(input.prevout)) args.m_coins_to_uncache.push_back(input.prevout);
        }
        // Only confirmed coins are visible: a child may not spend another unconfirmed transaction.
        m_view.ReplaceBase(&coins_cache);
        const bool unconfirmed_parents_only{std::all_of(child.vin.cbegin(), child.vin.cend(), [&](const CTxIn& input) {
            return parent_txids.contains(input.prevout.hash) || m_view.HaveCoin(input.prevout);
        })};
        m_view.ReplaceBase(&m_dummy_view);
        if (!unconfirmed_parents_only) {
            quit_early_state.MarkInvalid(PackageFailure::PACKAGE_FAILURE_POLICY,
                                         "package-not-child-with-unconfirmed-parents");
            return PackageAcceptResult{quit_early_state, {}};
        }
    }

    std::lock_guard lock{m_pool.cs_mempool};
    std::map<Wtxid, MempoolAcceptResult> final_results;
    std::map<Wtxid, MempoolAcceptResult> provisional_results;
    std::vector<CTransactionRef> retry;
    bool quit_early{false};
    for (const CTransactionRef& tx : package) {
        const Wtxid& wtxid{tx->GetWtxid()};
        const Txid& txid{tx->GetHash()};
        if (m_pool.exists(GenTxid::Wtxid(wtxid.ToUint256()))) {
            const CTxMemPoolEntry* entry{m_pool.GetEntry(txid)};
            assert(entry && "m_pool.GetEntry(txid)");
            final_results.emplace(wtxid, MempoolAcceptResult::MakeInMempool(entry->GetTxSize(), entry->GetBaseFee()));
            continue;
        }
        if (m_pool.exists(GenTxid::Txid(txid.ToUint256()))) {
            const CTxMemPoolEntry* entry{m_pool.GetEntry(txid)};
            assert(entry && "m_pool.GetEntry(txid)");
            final_results.emplace(wtxid, MempoolAcceptResult::MakeOtherWitness(entry->GetTx().GetWtxid()));
            continue;
        }
        const PackageAcceptResult single{ValidateSubpackage({tx}, args)};
        ResetSubpackage();
        const MempoolAcceptResult& result{single.m_tx_results.at(wtxid)};
        if (result.m_result_type == MempoolAcceptResult::ResultType::ACCEPTED) {
            assert(m_pool.exists(GenTxid::Wtxid(wtxid.ToUint256())));
            final_results.emplace(wtxid, result);
            continue;
        }
        const TxValidationResult klass{result.m_state.GetResult()};
        if (package.size() == 1 || (klass != TxValidationResult::TX_MISSING_INPUTS &&
                                    klass != TxValidationResult::TX_RECONSIDERABLE)) {
            quit_early = true;
            quit_early_state.MarkInvalid(PackageFailure::PACKAGE_FAILURE_TX, "transaction failed");
            provisional_results.emplace(wtxid, result);
        } else {
            // Curable together: a child waiting for its parent, or a fee a child can pay for.
            provisional_results.emplace(wtxid, result);
            retry.push_back(tx);
        }
    }

    PackageAcceptResult group{quit_early_state, {}};
    if (!quit_early && !retry.empty()) {
        group = ValidateSubpackage(retry, args);
        ResetSubpackage();
    }
    ResetSubpackage();
    LimitMempoolSize(m_pool, m_active_chainstate.CoinsTip());

    PackageValidationState final_state{group.m_package_state};
    const auto mempool_full{[] {
        TxValidationState state;
        state.MarkInvalid(TxValidationResult::TX_MEMPOOL_POLICY, IGNORE_REJECTS_MEMPOOL_FULL);
        return MempoolAcceptResult::MakeRejected(state);
    }};
    std::map<Wtxid, MempoolAcceptResult> results;
    for (const CTransactionRef& tx : package) {
        const Wtxid& wtxid{tx->GetWtxid()};
        if (const auto it{group.m_tx_results.find(wtxid)}; it != group.m_tx_results.end()) {
            if (it->second.m_result_type == MempoolAcceptResult::ResultType::ACCEPTED &&
                !m_pool.exists(GenTxid::Wtxid(wtxid.ToUint256()))) {
                final_state.MarkInvalid(PackageFailure::PACKAGE_FAILURE_TX, "transaction failed");
                results.emplace(wtxid, mempool_full());
            } else {
                results.emplace(wtxid, it->second);
            }
        } else if (const auto fin{final_results.find(wtxid)}; fin != final_results.end()) {
            if (!m_pool.exists(GenTxid::Txid(tx->GetHash().ToUint256()))) {
                final_state.MarkInvalid(PackageFailure::PACKAGE_FAILURE_TX, "transaction failed");
                results.emplace(wtxid, mempool_full());
            } else {
                results.emplace(wtxid, fin->second);
            }
        } else if (const auto prov{provisional_results.find(wtxid)}; prov != provisional_results.end()) {
            results.emplace(wtxid, prov->second);
        }
    }
    return PackageAcceptResult{final_state, std::move(results)};
}

} // namespace

void LimitMempoolSize(CTxMemPool& pool, CCoinsViewCache& coins_cache)
{
    const int64_t now{GetTimeSeconds()};
    const int expired{pool.ExpireOlderThan(now - pool.GetOptions().expiry_seconds)};
    if (expired != 0) LogDebug(VNLog::MEMPOOL, "Expired %i transactions from the memory pool\n", expired);
    std::vector<COutPoint> no_spends_remaining;
    pool.TrimToSize(size_t(pool.SizeLimitBytes()), &no_spends_remaining);
    for (const COutPoint& removed : no_spends_remaining) coins_cache.DropUnmodified(removed);
}

MempoolAcceptResult AcceptToMemoryPool(Chainstate& active_chainstate, const CTransactionRef& tx, int64_t accept_time,
                                       const IgnoreRejects& ignore_rejects, bool test_accept)
{
    assert(active_chainstate.GetMempool() != nullptr);
    CTxMemPool& pool{*active_chainstate.GetMempool()};
    std::vector<COutPoint> coins_to_uncache;
    auto args{MemPoolAccept::ATMPArgs::ForSingleTransaction(active_chainstate.m_chainman.GetParams(), accept_time,
                                                           ignore_rejects, coins_to_uncache, test_accept)};
    const MempoolAcceptResult result{MemPoolAccept{pool, active_chainstate}.AcceptSingleTransaction(tx, args)};
    if (result.m_result_type != MempoolAcceptResult::ResultType::ACCEPTED) {
        // A rejected transaction must not leave coins nobody asked for in the cache.
        for (const COutPoint& outpoint : coins_to_uncache) active_chainstate.CoinsTip().DropUnmodified(outpoint);
    }
    BlockValidationState state_dummy;
    active_chainstate.FlushStateToDisk(state_dummy, FlushStateMode::PERIODIC);
    return result;
}

PackageAcceptResult SubmitPackageToMempool(Chainstate& active_chainstate, CTxMemPool& pool, const Package& package,
                                           bool test_accept, const std::optional<CFeeRate>& client_maxfeerate,
                                           const IgnoreRejects& ignore_rejects)
{
    assert(!package.empty());
    assert(std::all_of(package.cbegin(), package.cend(), [](const auto& tx) { return tx != nullptr; }));
    std::vector<COutPoint> coins_to_uncache;
    const CChainParams& chainparams{active_chainstate.m_chainman.GetParams()};
    const PackageAcceptResult result{[&] {
        MemPoolAccept accept{pool, active_chainstate};
        if (test_accept) {
            auto args{MemPoolAccept::ATMPArgs::ForPackageTest(chainparams, GetTimeSeconds(), ignore_rejects,
                                                             coins_to_uncache)};
            PackageAcceptResult group{accept.AcceptTransactionGroup(package, args)};
            accept.DropStagedChanges();
            return group;
        }
        auto args{MemPoolAccept::ATMPArgs::ForChildWithParents(chainparams, GetTimeSeconds(), ignore_rejects,
                                                              coins_to_uncache, client_maxfeerate)};
        return accept.AcceptPackage(package, args);
    }()};
    if (test_accept || result.m_package_state.IsInvalid()) {
        for (const COutPoint& outpoint : coins_to_uncache) active_chainstate.CoinsTip().DropUnmodified(outpoint);
    }
    BlockValidationState state_dummy;
    active_chainstate.FlushStateToDisk(state_dummy, FlushStateMode::PERIODIC);
    return result;
}

MempoolAcceptResult ChainstateManager::SubmitTransaction(const CTransactionRef& tx, bool test_accept,
                                                         const IgnoreRejects& ignore_rejects)
{
    std::lock_guard lock{cs_main};
    Chainstate& active{CurrentChainstate()};
    if (!active.GetMempool()) {
        TxValidationState state;
        state.MarkInvalid(TxValidationResult::TX_NO_MEMPOOL, "no-mempool");
        return MempoolAcceptResult::MakeRejected(state);
    }
    MempoolAcceptResult result{AcceptToMemoryPool(active, tx, GetTimeSeconds(), ignore_rejects, test_accept)};
    active.GetMempool()->check(active.CoinsTip(), active.m_chain.Height() + 1);
    return result;
}

void Chainstate::MaybeUpdateMempoolForReorg(DisconnectedBlockTransactions& disconnectpool, bool fAddToMempool)
{
    if (!m_mempool) return;
    // Limits that a transaction coming back from a block need not meet again.
    static const IgnoreRejects reorg_ignore_rejects{IGNORE_REJECTS_MEMPOOL_MIN_FEE, IGNORE_REJECTS_MIN_RELAY_FEE,
                                                    IGNORE_REJECTS_MEMPOOL_FULL, IGNORE_REJECTS_ZERO_SEQUENCE, "truc"};
    std::list<CTransactionRef> queued{disconnectpool.TakeQueuedTransactions()};
    std::vector<Txid> readded;
    for (auto it = queued.rbegin(); it != queued.rend(); ++it) {
        const CTransactionRef& tx{*it};
        if (!fAddToMempool || tx->IsCoinBase()) {
            m_mempool->RemoveTxAndDescendants(*tx, MemPoolRemovalReason::REORG);
            continue;
        }
        const MempoolAcceptResult result{
            AcceptToMemoryPool(*this, tx, GetTimeSeconds(), reorg_ignore_rejects, /*test_accept=*/false)};
        if (result.m_result_type != MempoolAcceptResult::ResultType::ACCEPTED) {
            m_mempool->RemoveTxAndDescendants(*tx, MemPoolRemovalReason::REORG);
        } else if (m_mempool->exists(GenTxid::Txid(tx->GetHash().ToUint256()))) {
            readded.push_back(tx->GetHash());
        }
    }
    m_mempool->RelinkAfterReorg(readded);
    m_mempool->DropInvalidAfterReorg(m_chain, FinalAndMatureFilter{*this});
    LimitMempoolSize(*m_mempool, CoinsTip());
}

// =====================================================================================================================
// Lock points at the tip
// =====================================================================================================================

namespace {

/** The block after tip as the lock calculations see it: only its predecessor and height are read. */
struct NextBlockAfter {
    CBlockIndex index;
    explicit NextBlockAfter(CBlockIndex* tip)
    {
        index.pprev = tip;
        index.nHeight = tip->nHeight + 1;
    }
};

} // namespace

std::optional<std::vector<int>> CalculatePrevHeights(const CBlockIndex& tip, const CCoinsView& coins,
                                                     const CTransaction& tx)
{
    std::vector<int> prev_heights;
    prev_heights.reserve(tx.vin.size());
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        const std::optional<Coin> coin{coins.GetCoin(tx.vin[i].prevout)};
        if (!coin) {
            LogInfo("ERROR: %s: Missing input %d in transaction '%s'\n", "CalculatePrevHeights", i,
                    tx.GetHash().GetHex());
            return std::nullopt;
        }
        // A pool transaction's output is assumed to confirm in the next block.
        prev_heights.push_back(coin->nHeight == POOL_COIN_HEIGHT ? tip.nHeight + 1 : int(coin->nHeight));
    }
    return prev_heights;
}

std::optional<TxLockPoints> CalculateLockPointsAtTip(CBlockIndex* tip, const CCoinsView& coins_view,
                                                     const CTransaction& tx)
{
    Assert(tip);
    std::optional<std::vector<int>> prev_heights{CalculatePrevHeights(*tip, coins_view, tx)};
    if (!prev_heights) return std::nullopt;

    const NextBlockAfter next{tip};
    const SequenceLockPair locks{CalculateSequenceLocks(tx, ENFORCE_SEQUENCE_LOCKS, *prev_heights, next.index)};

    // Inputs from the pool never count: their coins have no block yet. Inputs without a relative lock were set to
    // height 0 above.
    int max_input_height{0};
    for (const int height : *prev_heights) {
        if (height != next.index.nHeight) max_input_height = std::max(max_input_height, height);
    }
    CBlockIndex* max_input_block{Assert(tip->GetAncestorMutable(max_input_height))};
    return TxLockPoints{.height = locks.min_height, .time = locks.min_time, .max_input_block = max_input_block};
}

bool CheckSequenceLocksAtTip(CBlockIndex* tip, const TxLockPoints& lock_points)
{
    Assert(tip != nullptr);
    const NextBlockAfter next{tip};
    return EvaluateSequenceLockPair(next.index, SequenceLockPair{lock_points.height, lock_points.time});
}

bool CheckFinalTxAtTip(const CBlockIndex& tip, const CTransaction& tx)
{
    return IsTxFinal(tx, tip.nHeight + 1, tip.GetMedianPastTime());
}

FinalAndMatureFilter::FinalAndMatureFilter(Chainstate& chainstate)
    : m_chainstate{chainstate}, m_chain{chainstate.m_chain}
{
}

bool FinalAndMatureFilter::operator()(CTxMemPool::txiter it) const
{
    CBlockIndex* tip{Assert(m_chain.Tip())};
    const CTransaction& tx{it->GetTx()};
    if (!CheckFinalTxAtTip(*tip, tx)) return true;

    const TxLockPoints& lock_points{it->GetLockPoints()};
    if (TestLockPointValidity(m_chain, lock_points)) {
        // Still computed against blocks of this chain; only their evaluation for the new tip is due.
        if (!CheckSequenceLocksAtTip(tip, lock_points)) return true;
    } else {
        CTxMemPool& mempool{*Assert(m_chainstate.GetMempool())};
        const CCoinsViewMemPool view_mempool{&m_chainstate.CoinsTip(), mempool};
        const std::optional<TxLockPoints> fresh{CalculateLockPointsAtTip(tip, view_mempool, tx)};
        if (!fresh || !CheckSequenceLocksAtTip(tip, *fresh)) return true;
        it->SetLockPoints(*fresh);
    }

    if (it->SpendsCoinbase()) {
        const CTxMemPool& mempool{*Assert(m_chainstate.GetMempool())};
        for (const CTxIn& txin : tx.vin) {
            // A parent in the pool is no coinbase.
            if (mempool.exists(GenTxid::Txid(txin.prevout.hash))) continue;
            const Coin& coin{m_chainstate.CoinsTip().PeekCoin(txin.prevout)};
            Assert(!coin.IsSpent());
            if (coin.IsCoinBase() && tip->nHeight + 1 - int(coin.nHeight) < COINBASE_SPEND_DEPTH) return true;
        }
    }
    return false;
}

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
