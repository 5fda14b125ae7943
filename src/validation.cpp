#include <validation.h>

#include <coins.h>
#include <consensus/flex_weight.h>
#include <consensus/merkle.h>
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
#include <kernel/notifications_interface.h>
#include <kernel/software_expiry.h>
#include <logging.h>
#include <policy/coin_age_priority.h>
#include <policy/ephemeral_policy.h>
#include <policy/packages.h>
#include <policy/policy.h>
#include <policy/rbf.h>
#include <policy/settings.h>
#include <policy/truc_policy.h>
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
#include <stats/mempool_stats.h>
#include <textformat.h>
#include <txmempool.h>
#include <undo.h>
#include <util/check.h>
#include <util/feefrac.h>
#include <util/hasher.h>
#include <util/rbf.h>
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

bool ChainstateManager::LoadIndexAndCandidates()
{
    throw std::logic_error("not built yet: LoadIndexAndCandidates");
}

bool Chainstate::LoadChainTip()
{
    throw std::logic_error("not built yet: LoadChainTip");
}

bool ChainstateManager::ShouldCheckBlockIndex() const
{
    throw std::logic_error("not built yet: ShouldCheckBlockIndex");
}

void ChainstateManager::CheckBlockIndex()
{
    throw std::logic_error("not built yet: CheckBlockIndex");
}

void Chainstate::ClearBlockFailure(CBlockIndex* pindex)
{
    throw std::logic_error("not built yet: ClearBlockFailure");
}

bool Chainstate::WitnessDataMissing()
{
    throw std::logic_error("not built yet: WitnessDataMissing");
}

void Chainstate::ClearTipCandidates()
{
    throw std::logic_error("not built yet: ClearTipCandidates");
}

std::pair<int, int> ChainstateManager::GetPruneRange(const Chainstate& chainstate, int last_height_can_prune)
{
    throw std::logic_error("not built yet: GetPruneRange");
}

void Chainstate::InvalidChainFound(CBlockIndex* pindexNew)
{
    throw std::logic_error("not built yet: InvalidChainFound");
}

void Chainstate::RecordInvalidBlock(CBlockIndex* pindex, const BlockValidationState& state)
{
    throw std::logic_error("not built yet: RecordInvalidBlock");
}

bool Chainstate::InvalidateBlock(BlockValidationState& state, CBlockIndex* pindex)
{
    throw std::logic_error("not built yet: InvalidateBlock");
}

bool Chainstate::PreferBlock(BlockValidationState& state, CBlockIndex* pindex)
{
    throw std::logic_error("not built yet: PreferBlock");
}

bool Chainstate::CorrectRdtsInvalidBlocks(bilingual_str& error)
{
    throw std::logic_error("not built yet: CorrectRdtsInvalidBlocks");
}

CVerifyDB::CVerifyDB(kernel::Notifications& notifications) : m_notifications{notifications} {}

CVerifyDB::~CVerifyDB() = default;

VerifyDBResult CVerifyDB::VerifyDB(Chainstate& chainstate, const Consensus::Params& consensus_params,
                                   CCoinsView& coinsview, int nCheckLevel, int nCheckDepth)
{
    throw std::logic_error("not built yet: VerifyDB");
}

bool Chainstate::RollforwardBlock(const CBlockIndex* pindex, CCoinsViewCache& inputs)
{
    throw std::logic_error("not built yet: RollforwardBlock");
}

bool Chainstate::ReplayBlocks()
{
    throw std::logic_error("not built yet: ReplayBlocks");
}

void ChainstateManager::LoadExternalBlockFile(AutoFile& file_in, FlatFilePos* dbp,
                                              std::multimap<uint256, FlatFilePos>* blocks_with_unknown_parent)
{
    throw std::logic_error("not built yet: LoadExternalBlockFile");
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
        m_pool.GetRollingMinFeeRate(size_t(m_pool.GetOptions().size_limit_bytes)).FeeForSize(uint32_t(vsize))};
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
        std::max(m_pool.GetRollingMinFeeRate(size_t(opts.size_limit_bytes)), opts.relay_min_feerate).GetFeePerK());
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
    pool.TrimToSize(size_t(pool.GetOptions().size_limit_bytes), &no_spends_remaining);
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

const CBlockIndex* Chainstate::SnapshotBase()
{
    throw std::logic_error("not built yet: SnapshotBase");
}

util::Result<void> Chainstate::InvalidateCoinsDBOnDisk()
{
    throw std::logic_error("not built yet: InvalidateCoinsDBOnDisk");
}

util::Result<CBlockIndex*> ChainstateManager::ActivateSnapshot(AutoFile& coins_file,
                                                             const node::SnapshotMetadata& metadata, bool in_memory)
{
    throw std::logic_error("not built yet: ActivateSnapshot");
}

util::Result<void> ChainstateManager::PopulateAndValidateSnapshot(Chainstate& snapshot_chainstate, AutoFile& coins_file,
                                                                  const node::SnapshotMetadata& metadata)
{
    throw std::logic_error("not built yet: PopulateAndValidateSnapshot");
}

SnapshotCompletionResult ChainstateManager::MaybeCompleteSnapshotValidation()
{
    throw std::logic_error("not built yet: MaybeCompleteSnapshotValidation");
}

bool ChainstateManager::ValidatedSnapshotCleanup()
{
    throw std::logic_error("not built yet: ValidatedSnapshotCleanup");
}

bool ChainstateManager::DeleteSnapshotChainstate()
{
    throw std::logic_error("not built yet: DeleteSnapshotChainstate");
}

bool ChainstateManager::DetectSnapshotChainstate()
{
    throw std::logic_error("not built yet: DetectSnapshotChainstate");
}

Chainstate& ChainstateManager::ActivateExistingSnapshot(uint256 base_blockhash)
{
    throw std::logic_error("not built yet: ActivateExistingSnapshot");
}

void ChainstateManager::DropChainstates()
{
    throw std::logic_error("not built yet: DropChainstates");
}

void ChainstateManager::MaybeRebalanceCaches()
{
    throw std::logic_error("not built yet: MaybeRebalanceCaches");
}

bool ChainstateManager::IsSnapshotActive() const
{
    throw std::logic_error("not built yet: IsSnapshotActive");
}

bool ChainstateManager::IsSnapshotValidated() const
{
    throw std::logic_error("not built yet: IsSnapshotValidated");
}

std::optional<uint256> ChainstateManager::SnapshotBlockhash() const
{
    throw std::logic_error("not built yet: SnapshotBlockhash");
}

const CBlockIndex* ChainstateManager::GetSnapshotBaseBlock() const
{
    throw std::logic_error("not built yet: GetSnapshotBaseBlock");
}

std::optional<int> ChainstateManager::GetSnapshotBaseHeight() const
{
    throw std::logic_error("not built yet: GetSnapshotBaseHeight");
}

void HashingInterruptCheck(const util::SignalInterrupt& interrupt)
{
    throw std::logic_error("not built yet: HashingInterruptCheck");
}

void FlushSnapshotToDisk(CCoinsViewCache& coins_cache, bool snapshot_loaded)
{
    throw std::logic_error("not built yet: FlushSnapshotToDisk");
}

bool DeleteCoinsDBFromDisk(const fs::path& db_path, bool is_snapshot)
{
    throw std::logic_error("not built yet: DeleteCoinsDBFromDisk");
}
