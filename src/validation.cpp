/*
 * Judges input scripts, headers and blocks, and moves a chain's tip to the best valid candidate.
 * Headers and blocks pass first the checks that need no chain, then those that depend on the
 * parent. Activation picks the best-sorted candidate, disconnects down to the fork and connects
 * upwards in short steps; a tip change works on a scratch coins view, is merged into the tip cache
 * and may then trigger a flush. The chains, candidate sets and block index are shared under
 * cs_main, which is taken after the activation mutex and before the mempool and block file locks.
 */
#include <validation.h>
#include <validation_internal.h>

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

using validation_internal::Millis;
using validation_internal::PerBlock;
using validation_internal::Seconds;

// The appended span views the witness bytes in place, so the input's transaction must outlive
// `keys`. Here the depth of the stack decides alone: a two-item witness of another kind is
// appended too and left for the batch to pass over.
void validation_internal::AppendMlDsaKeyCandidate(const CTxIn& input, std::vector<std::span<const uint8_t>>& keys)
{
    // An ML-DSA spend's witness is (key, signature); the batch passes over whatever is not of a key's size.
    const auto& stack{input.scriptWitness.stack};
    if (stack.size() == 2) keys.emplace_back(stack[0]);
}

// Gathers the candidate keys of a group of checks so that their key ids can be worked out
// together. A null result means that batching has nothing to gain: fewer than two checks, fewer
// than two candidates, or a batch that took in none of them. Five checks of which one has a
// two-item witness give one key, hence no batch.
std::unique_ptr<MlDsaKeyIdBatch> CScriptCheck::PrepareBatch(std::span<const CScriptCheck> checks)
{
    if (checks.size() < 2) return nullptr;
    std::vector<std::span<const uint8_t>> keys;
    keys.reserve(checks.size());
    for (const CScriptCheck& check : checks) {
        // An index out of range is passed over here; running such a check throws instead, because
        // operator() reads the input through at().
        if (check.m_input_index < check.m_tx->vin.size()) {
            validation_internal::AppendMlDsaKeyCandidate(check.m_tx->vin[check.m_input_index], keys);
        }
    }
    if (keys.size() < 2) return nullptr;
    auto batch{std::make_unique<MlDsaKeyIdBatch>(keys)};
    if (batch->Size() == 0) return nullptr;
    return batch;
}

// Runs the script pair of one input. An empty result means success; a value carries the script
// error and a text that names the input and the output it spends. The check reads the transaction
// and its digests through pointers, so both must still exist when it runs, which may be long after
// it was queued.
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
    // Both checkers and the deferred digest step dereference m_txdata, so a check without it ends
    // here as a failure.
    if (!m_txdata) return failure(SCRIPT_ERR_UNKNOWN_ERROR);
    if (m_deferred_digests) {
        // The inputs of one transaction may be checked on several threads that share this object.
        // std::call_once lets one of them compute the digests and holds the others back until they
        // are complete, so no checker reads half-filled data.
        std::call_once(m_deferred_digests->once,
                       [this] { m_txdata->ComputeDigests(*m_tx, m_deferred_digests->scope); });
    }

    ScriptError error{SCRIPT_ERR_UNKNOWN_ERROR};
    bool ok;
    // Checks built by CheckInputScripts come this way, since they carry the address of the shared
    // signature cache. The other branch serves checks made without a cache and verifies with the
    // plain checker.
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

// Works in two modes. Without `checks_out` the scripts run here and the result is the verdict.
// With it one check per input is appended, and true then means that they were queued or that the
// execution cache knew the transaction; the caller has to run them. Queued checks point at
// `txdata`, and at `deferred_digests` when given, so these and the transaction must outlive them.
bool CheckInputScripts(const CTransaction& tx, TxValidationState& state, const CCoinsViewCache& view, uint32_t flags,
                       bool cache_sig_store, bool cache_full_script_store, PrecomputedTransactionData& txdata,
                       ValidationCache& validation_cache, std::vector<CScriptCheck>* checks_out,
                       DeferredTxDigests* deferred_digests, const ScriptExecLookup* exec_lookup)
{
    // A coinbase spends no earlier output, so there is no coin to look up and no script pair to
    // run.
    if (tx.IsCoinBase()) return true;
    if (checks_out) checks_out->reserve(checks_out->size() + tx.vin.size());

    // A transaction whose scripts all passed under these flags before passes again without running them. A block
    // connected for real consumes the entry (its slot becomes reusable); mempool acceptance keeps it.
    const uint256 cache_key{exec_lookup ? exec_lookup->key
                                        : validation_cache.ScriptExecutionKey(tx.GetWtxid().ToUint256(), flags)};
    // The second argument of Contains asks for the entry to be given up, so it is the negation of
    // the store flag. `known_absent` skips the probe for a caller that has already missed with
    // this key. The key is built from the witness txid and the flags, so a pass under one flag set
    // says nothing about another.
    if (!(exec_lookup && exec_lookup->known_absent) &&
        validation_cache.m_script_exec_cache.Contains(cache_key, !cache_full_script_store)) {
        return true;
    }

    DeferredTxDigests* defer{nullptr};
    // Spent outputs already present in `txdata` are reused, which spares the coin lookups when the
    // same transaction is checked again under other flags. The object must therefore belong to
    // this transaction; the size assertion below catches just a differing input count.
    if (!txdata.m_spent_outputs_ready) {
        std::vector<CTxOut> spent_outputs;
        spent_outputs.reserve(tx.vin.size());
        for (const CTxIn& input : tx.vin) {
            const Coin& coin{view.PeekCoin(input.prevout)};
            // The caller must have made sure that the inputs exist and are unspent. A spent coin
            // at this point is a programming error, not an invalid transaction.
            Assert(!coin.IsSpent());
            spent_outputs.push_back(coin.out);
        }
        // The unified signature hash of the ML-DSA spends needs the single-SHA-256 midstates of every transaction;
        // the double ones only a version-0 program's own signature hash reads.
        const DigestScope scope{(flags & SCRIPT_VERIFY_HARDFORK) != 0 ? DigestScope::Unified : DigestScope::Needed};
        // When checks are queued, the costly digests can be left to the first check that runs. The
        // scope is written before a check that refers to it is built, so a worker finds it set
        // inside its call_once. In the other case the digests are computed here, and `defer` stays
        // null so that the checks skip that step.
        if (checks_out && deferred_digests) {
            txdata.SetSpentOutputs(tx, std::move(spent_outputs));
            deferred_digests->scope = scope;
            defer = deferred_digests;
        } else {
            txdata.Prepare(tx, std::move(spent_outputs), scope);
        }
    }
    // The loop below takes the spent output of input i from position i, so the two lists must be
    // of equal length.
    Assert(txdata.m_spent_outputs.size() == tx.vin.size());

    for (unsigned int i = 0; i < tx.vin.size(); ++i) {
        CScriptCheck check{txdata.m_spent_outputs[i], tx, i, flags, cache_sig_store, &txdata,
                           &validation_cache.m_signature_cache, defer};
        // A queued input has no result yet, so the failure handling below applies to direct runs.
        if (checks_out) {
            checks_out->push_back(std::move(check));
            continue;
        }
        std::optional<ScriptFailure> failure{check()};
        if (!failure) continue;
        // A failure under the full flag set may come from a policy rule alone, so the input is run
        // a second time without the policy flags. If it passes then, the transaction is merely
        // non-standard (TX_NOT_STANDARD); if it fails again, it breaks a mandatory rule
        // (TX_CONSENSUS). With no policy flag set the first failure is already the mandatory one.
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
            // The error reported is that of the mandatory run, which can differ from the first:
            // the policy flag may have stopped the script at an earlier point.
            failure = std::move(mandatory_failure);
        }
        return state.MarkInvalid(TxValidationResult::TX_CONSENSUS,
                                 textformat::format("mandatory-script-verify-flag-failed (%s)",
                                                    ScriptErrorText(failure->first)),
                                 std::move(failure->second));
    }

    // The entry stands for the whole transaction, so it is stored after the last input has passed.
    // In queue mode the outcome is still open, and storing it would let a later call accept
    // scripts that were not run.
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

/** The block's two serialized sizes, its transactions' counted without serializing them (with per_tx, each
 *  transaction's sizes are kept there in block order). */
TxSizes BlockSizes(const CBlock& block, std::vector<TxSizes>* per_tx = nullptr)
{
    // Header and transaction count carry no witness data, so they go into both sizes alike. With a
    // head of h bytes and two transactions of 200/300 and 150/150 bytes (base/total), the result
    // is h + 350 and h + 450.
    const uint64_t head{GetSerializedSize(static_cast<const CBlockHeader&>(block)) + CompactSizeLength(block.vtx.size())};
    TxSizes sizes{head, head};
    if (per_tx) per_tx->resize(block.vtx.size());
    for (size_t i = 0; i < block.vtx.size(); ++i) {
        const TxSizes tx_sizes{TransactionSizes(*block.vtx[i])};
        sizes.base += tx_sizes.base;
        sizes.total += tx_sizes.total;
        if (per_tx) (*per_tx)[i] = tx_sizes;
    }
    return sizes;
}

uint64_t SizeWithoutWitness(const CBlock& block) { return BlockSizes(block).base; }

/** The legacy signature-operation sum, with its cost, is within the limits of cap. */
bool LegacySigOpsWithin(const CBlock& block, uint64_t cap)
{
    uint64_t sum = 0;
    for (const CTransactionRef& tx : block.vtx) {
        // While the sum stays below 2^62, four times the sum stays below 2^64, so the
        // multiplication in the last line cannot wrap to a small number that would pass. With a
        // cost limit of 80000, for example, 20000 legacy operations pass and 20001 fail.
        sum += LegacySigOpCount(*tx);
        if (sum >= MAX_LEGACY_SIGOPS_SUM) return false;
    }
    return sum * 4 <= FlexLimits::FromCap(cap).max_block_sigops_cost;
}

} // namespace

// Returns the weight under the size rule that transactions use as well. A caller that passes
// `tx_sizes` gets it resized to the transaction count and filled on the way, and need not measure
// the transactions a second time.
uint64_t GetBlockWeight(const CBlock& block, std::vector<TxSizes>* tx_sizes)
{
    const TxSizes sizes{BlockSizes(block, tx_sizes)};
    return uint64_t(WeightFromSizes(sizes.base, sizes.total));
}

// The header rules that need no parent. `identity`, when given, must be the identity of this very
// header: it takes the place of a fresh hash in the work test. With `check_pow` off, the version
// and flag rules remain.
bool validation_internal::CheckBlockHeaderOf(const CBlockHeader& header, const uint256* identity,
                                             BlockValidationState& state, const Consensus::Params& params,
                                             bool check_pow)
{
    if (!header.is_v2) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_INVALID_HEADER, "bad-version-blake2b",
                                 "Blocks require header v2 / Blake2b PoW");
    }
    // The values 0 to 63 use the low six bits, and 64 is the first one refused. Where the identity
    // leaves the flags out, a relay could have altered them, so the copy is called mutated rather
    // than the block invalid.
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
            // A mutated result blames this copy and not the block: on that result ConnectTip
            // forgets the stored data and the activation step marks no chain as invalid, so
            // another copy can still be accepted.
            result = BlockValidationResult::BLOCK_MUTATED;
        }
        return state.MarkInvalid(result, "high-hash", "proof of work failed");
    }
    return true;
}

bool CheckBlockHeader(const CBlockHeader& header, BlockValidationState& state, const Consensus::Params& params,
                      bool check_pow)
{
    return validation_internal::CheckBlockHeaderOf(header, nullptr, state, params, check_pow);
}

// The block rules that need no parent, in an order that matters: the header and the merkle root
// come first, so that a fault found later in the transactions belongs to the block the header
// commits to, as far as the caller asked for those tests. Weight is not judged here;
// ContextualCheckBlock does that once the chain's cap is known.
bool CheckBlock(const CBlock& block, BlockValidationState& state, const Consensus::Params& params, bool check_pow,
                bool check_merkle_root)
{
    // The flag remembers an earlier full pass of this object. Code that changes the block
    // afterwards has to clear it, as the two coinbase helpers below do, or the changed block would
    // pass unread.
    if (block.fChecked) return true;

    if (!CheckBlockHeader(block, state, params, check_pow)) return false;

    if (params.fSignetBlocks && check_pow && !CheckSignetBlockSolution(block, params)) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-signet-blksig",
                                 "signet block signature validation failure");
    }

    if (check_merkle_root && !CheckBlockMerkleRoot(block, state)) return false;

    // The checks below read vtx[0], so an empty block has to be refused before them.
    if (block.vtx.empty()) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-blk-length", "size limits failed");
    }

    // The largest cap any chain could have reached by the committed height bounds the block without knowing the
    // chain; ContextualCheckBlock applies the exact cap. The committed height lies outside a kind-1 identity.
    const uint64_t cap = MaxFlexCapAfterWindows(block.is_v2 ? block.committed_height : 0, params.nHalvingInterval);
    // The cap used here comes from the committed height, which a kind-1 identity does not cover. A
    // size failure may then be the fault of an altered height, hence the result chosen by
    // UncommittedFieldResult.
    if (SizeWithoutWitness(block) > FlexLimits::FromCap(cap).max_block_size) {
        return state.MarkInvalid(UncommittedFieldResult(block, BlockValidationResult::BLOCK_CONSENSUS),
                                 "bad-blk-length", "size limits failed");
    }

    if (!block.vtx[0]->IsCoinBase()) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-cb-missing", "first tx is not coinbase");
    }
    // Together with the test before it this leaves exactly one coinbase, at position 0.
    for (size_t i = 1; i < block.vtx.size(); ++i) {
        if (block.vtx[i]->IsCoinBase()) {
            return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-cb-multiple",
                                     "more than one coinbase");
        }
    }
    // Reading vin[0] relies on the coinbase test above, since a coinbase has one input.
    if (!CoinbaseSizeInRange(block.vtx[0]->vin[0].scriptSig.size())) {
        return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-cb-length",
                                 "coinbase scriptsig too long");
    }

    // The genesis coinbase pays to a script no later output may use.
    const bool check_output_scripts = !block.hashPrevBlock.IsNull();
    for (const CTransactionRef& tx : block.vtx) {
        TxValidationState tx_state;
        // The tests stop at the first failure, so `tx_state` holds the reason of the rule that was
        // broken. That reason becomes the block's own, and the txid goes into the debug text.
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

    // The flag is set when neither test was left out. A call that skipped one of them must not let
    // a later full call return early.
    if (check_pow && check_merkle_root) block.fChecked = true;
    return true;
}

namespace {

using validation_internal::HeaderCheckOutcome;
using validation_internal::HeaderParent;

/** ContextualCheckBlockHeaderVolatile at `height`; the parent's entry is read only for a window of mandatory
 *  signalling. */
HeaderCheckOutcome CheckHeaderVolatileAt(const CBlockHeader& header, BlockValidationState& state,
                                         const ChainCheckContext& ctx, int32_t height, const CBlockIndex* parent_entry)
{
    // There are three outcomes. PASSED and FAILED are verdicts, and FAILED has filled `state`.
    // NEEDS_ENTRY leaves `state` untouched: the question is open until the caller comes back with
    // the parent's index entry, so it must not be taken for a failure of the header.
    const Consensus::Params& params = ctx.consensus;
    if (!header.is_v2) {
        state.MarkInvalid(BlockValidationResult::BLOCK_INVALID_HEADER, "bad-version-blake2b",
                          "New blocks require header v2 / Blake2b PoW");
        return HeaderCheckOutcome::FAILED;
    }
    // The result depends on whether the identity covers the committed height. If it does not, a
    // wrong height condemns this copy alone.
    if (header.committed_height != height) {
        state.MarkInvalid(UncommittedFieldResult(header, BlockValidationResult::BLOCK_CONSENSUS), "bad-header-height",
                          "Height in block header does not match prevblock height+1");
        return HeaderCheckOutcome::FAILED;
    }
    // The comparison is made on the unsigned form, so that the sign bit of nVersion is handled as
    // a plain bit of the mask.
    if (height < params.nVersionReservedUnlockHeight && (uint32_t(header.nVersion) & PRE_SELECTION_VERSION_MASK) != 0) {
        state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-version-reserved",
                          "Reserved version bits must stay 0 before nVersionReservedUnlockHeight");
        return HeaderCheckOutcome::FAILED;
    }

    // Held in 64 bits, so that the window arithmetic below is not done in 32.
    const int64_t window = params.nMinerConfirmationWindow;
    for (size_t i = 0; i < Consensus::MAX_VERSION_BITS_DEPLOYMENTS; ++i) {
        const auto dep = static_cast<Consensus::DeploymentIndex>(i);
        const Consensus::VersionBitsDeployment& deployment = params.Deployment(dep);
        // With a window of 2016 and a limit of 20160, blocks at heights 16128 to 18143 have to
        // signal; 18144 opens the next window and is free again. A deployment without a limit has
        // no such window and is skipped.
        const int64_t max_height = deployment.max_activation_height;
        if (max_height == Consensus::VersionBitsDeployment::NO_HEIGHT_LIMIT) continue;
        // The last full window before the forced lock-in must signal.
        if (height < max_height - 2 * window || height >= max_height - window) continue;
        if (parent_entry == nullptr) return HeaderCheckOutcome::NEEDS_ENTRY;
        // Signalling is demanded while the deployment is STARTED. Once it has locked in, or in
        // another state, the block may leave the bit clear.
        if (ctx.deployments.GetState(parent_entry, params, dep) != DeploymentState::STARTED) continue;
        // The deployment's bit counts as a signal when the top bits show that the version uses the
        // version-bits scheme; otherwise the same bit would be part of a plain number.
        const bool signals = (header.nVersion & VERSIONBITS_TOP_MASK) == VERSIONBITS_TOP_BITS &&
                             (uint32_t(header.nVersion) & DeploymentBitMask(params, dep)) != 0;
        if (!signals) {
            const std::string name = DeploymentName(dep);
            state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-version-" + name,
                              textformat::format("Block must signal for %s approaching max_activation_height=%d", name,
                                                 deployment.max_activation_height));
            return HeaderCheckOutcome::FAILED;
        }
    }
    return HeaderCheckOutcome::PASSED;
}

} // namespace

// The header rules that depend on the parent. The parent can be given by height and time alone; a
// rule that needs its ancestors then returns NEEDS_ENTRY, unless `known` already holds the answer.
// Values in `known` are taken as they are, so the caller vouches that they were worked out for
// this parent and this header. The volatile rules run last.
HeaderCheckOutcome validation_internal::ContextualCheckHeaderOn(const CBlockHeader& header, const uint256* identity,
                                                                BlockValidationState& state,
                                                                const ChainCheckContext& ctx,
                                                                const HeaderParent& parent,
                                                                const HeaderCheckShortcuts& known)
{
    const Consensus::Params& params = ctx.consensus;
    const int32_t height = parent.height + 1;
    const auto fail = [&](BlockValidationResult result, const std::string& reason, const std::string& debug = {}) {
        state.MarkInvalid(result, reason, debug);
        return HeaderCheckOutcome::FAILED;
    };

    if (!known.bits_follow_work_rule) {
        // The required bits are derived from the ancestors of the block, so without an entry there
        // is nothing to compare with. A caller that has already matched the bits skips the whole
        // step.
        if (parent.entry == nullptr) return HeaderCheckOutcome::NEEDS_ENTRY;
        if (header.nBits != (known.next_scale ? NextWorkRequiredBitsAtScale(parent.entry, header, params, *known.next_scale)
                                              : NextWorkRequiredBits(parent.entry, header, params))) {
            return fail(BlockValidationResult::BLOCK_INVALID_HEADER, "bad-diffbits", "incorrect proof of work");
        }
    }

    if (ctx.use_checkpoints) {
        const CBlockIndex* last_checkpoint = ctx.last_checkpoint ? ctx.last_checkpoint() : nullptr;
        // Suppose the last known checkpoint is at 1000. A new header at 999 would leave the chain
        // before it and is refused, while one at 1000 goes on to the identity comparison below.
        if (last_checkpoint != nullptr && height < last_checkpoint->nHeight) {
            LogInfo("ERROR: %s: forked chain older than last checkpoint (height %d)\n", "ContextualCheckBlockHeader",
                    height);
            return fail(BlockValidationResult::BLOCK_CHECKPOINT, "bad-fork-prior-to-checkpoint");
        }
        const auto checkpoint = ctx.checkpoints.find(height);
        // The comparison uses the block identity, not the work hash. A given `identity` spares
        // computing it again.
        if (checkpoint != ctx.checkpoints.end() &&
            checkpoint->second != (identity ? *identity : GetBlockIdentity(header))) {
            LogInfo("ERROR: %s: rejected by checkpoint lock-in at %d\n", "ContextualCheckBlockHeader", height);
            return fail(BlockValidationResult::BLOCK_CHECKPOINT, "checkpoint-mismatch");
        }
    }

    if (!known.median_past_time && parent.entry == nullptr) return HeaderCheckOutcome::NEEDS_ENTRY;
    // The block time has to be later than the median; an equal time is refused. The median comes
    // from `known` when present, so that no ancestors need to be walked.
    if (header.GetBlockTime() <= (known.median_past_time ? *known.median_past_time : parent.entry->GetMedianPastTime())) {
        return fail(BlockValidationResult::BLOCK_INVALID_HEADER, "time-too-old", "block's timestamp is too early");
    }

    const int64_t interval = params.DifficultyAdjustmentInterval();
    // With an interval of 2016 the rule applies at heights 2016, 4032 and so on. If the parent's
    // time is 1000000, a first block at 999400 passes and one at 999399 fails. The test for a
    // positive interval comes first, as a remainder by zero is undefined.
    if (params.fEnforceBip94 && interval > 0 && height % interval == 0 &&
        header.GetBlockTime() < parent.time - MAX_TIMEWARP) {
        return fail(BlockValidationResult::BLOCK_INVALID_HEADER, "time-timewarp-attack",
                    "block's timestamp is too early on diff adjustment block");
    }

    // The clock keeps its fraction of a second in the comparison: at 10:00:00.5 a block stamped
    // 12:00:00 passes and one stamped 12:00:01 fails. The verdict depends on the moment, and the
    // same header can pass later, which is why it has a result of its own.
    if (std::chrono::seconds{header.GetBlockTime()} >
        (known.now ? *known.now : NodeClock::now()).time_since_epoch() + std::chrono::seconds{MAX_FUTURE_BLOCK_TIME}) {
        return fail(BlockValidationResult::BLOCK_TIME_FUTURE, "time-too-new", "block timestamp too far in the future");
    }

    // Each threshold starts at its own height. Version 3, for instance, is accepted up to the
    // block before nBip65Height and refused from there on.
    if ((header.nVersion < 2 && height >= params.nBip34Height) ||
        (header.nVersion < 3 && height >= params.nBip66Height) ||
        (header.nVersion < 4 && height >= params.nBip65Height)) {
        return fail(BlockValidationResult::BLOCK_INVALID_HEADER,
                    textformat::format("bad-version(0x%08x)", header.nVersion),
                    textformat::format("rejected nVersion=0x%08x block", header.nVersion));
    }

    // Only once the chain itself has moved past the expiry time does this node stop following it.
    if (SoftwareExpiryPassed(header.GetBlockTime())) {
        if (parent.entry == nullptr) return HeaderCheckOutcome::NEEDS_ENTRY;
        // The lower bound of 0 serves short chains: a parent at height 1000 looks back to 856,
        // while one at height 100 looks at the genesis block.
        const CBlockIndex* lookback =
            parent.entry->GetAncestor(std::max(0, parent.entry->nHeight - SOFTWARE_EXPIRY_LOOKBACK));
        if (lookback != nullptr && SoftwareExpiryPassed(lookback->GetMedianPastTime())) {
            return fail(BlockValidationResult::BLOCK_TIME_FUTURE, "node-expired", "node software has expired");
        }
    }

    // These rules come last because they can also be run alone, through
    // ContextualCheckBlockHeaderVolatile, on a header that is already in the index.
    return CheckHeaderVolatileAt(header, state, ctx, height, parent.entry);
}

bool ContextualCheckBlockHeader(const CBlockHeader& header, BlockValidationState& state, const ChainCheckContext& ctx,
                                const CBlockIndex* pindexPrev)
{
    return ContextualCheckBlockHeader(header, state, ctx, pindexPrev, HeaderCheckShortcuts{});
}

// The entry is known here, so NEEDS_ENTRY cannot arise from a missing parent, and the three
// outcomes fold into true for PASSED and false for FAILED.
bool ContextualCheckBlockHeader(const CBlockHeader& header, BlockValidationState& state, const ChainCheckContext& ctx,
                                const CBlockIndex* pindexPrev, const HeaderCheckShortcuts& known)
{
    Assert(pindexPrev != nullptr);
    const HeaderParent parent{pindexPrev->nHeight, pindexPrev->BlockTime(), pindexPrev};
    return validation_internal::ContextualCheckHeaderOn(header, nullptr, state, ctx, parent, known) ==
           HeaderCheckOutcome::PASSED;
}

bool ContextualCheckBlockHeaderVolatile(const CBlockHeader& header, BlockValidationState& state,
                                        const ChainCheckContext& ctx, const CBlockIndex* pindexPrev)
{
    // The genesis block has no parent and is accepted by its hash. Another block without a parent
    // goes on and is judged as if at height 0.
    if (pindexPrev == nullptr && header.GetHash() == ctx.consensus.hashGenesisBlock) return true;
    const int32_t height = pindexPrev ? pindexPrev->nHeight + 1 : 0;
    return CheckHeaderVolatileAt(header, state, ctx, height, pindexPrev) == HeaderCheckOutcome::PASSED;
}

// The block rules that depend on its place in the chain. It can return true before the size,
// signature-operation and weight limits are applied, when the parent has not been connected yet; a
// true result therefore does not promise that the block fits the cap.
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

    // From nCsvHeight on, lock times are measured against the parent's median time past, which the
    // miner of this block cannot choose. Before that the block's own time counts. The assertion
    // holds for a block on a parent; the genesis block has returned above, even where nCsvHeight
    // is 0.
    const int64_t lock_time_cutoff =
        height >= params.nCsvHeight ? Assert(pindexPrev)->GetMedianPastTime() : block.GetBlockTime();
    for (const CTransactionRef& tx : block.vtx) {
        if (!IsTxFinal(*tx, height, lock_time_cutoff)) {
            return state.MarkInvalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-txns-nonfinal",
                                     "non-final transaction");
        }
    }

    if (height >= params.nBip34Height) {
        // This is a prefix test: the coinbase script has to begin with the pushed height and may
        // carry further data after it. The size is compared first, because std::equal would
        // otherwise read past the end of a shorter script.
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

    // The two sizes are measured in separate passes, without and with witness data; the weight is
    // then derived from both.
    const uint64_t base_size = SizeWithoutWitness(block);
    const uint64_t weight = uint64_t(WeightFromSizes(base_size, GetSerializedSize(block, TX_PARAMS_WITNESS)));

    // A block without a parent is held to the floor cap.
    uint64_t cap = kFlexCapFloor;
    if (pindexPrev != nullptr) {
        // Until the parent is connected its cap state is not final; block connection applies the limits then.
        if (!pindexPrev->HasValidity(BLOCK_VALID_SCRIPTS)) return true;
        // The cap for this height follows from the cap and counters stored with the parent, the
        // same inputs BlockWeightCapState uses when it records the state of a block.
        cap = FlexCapFromWindowStats(pindexPrev->m_flex_state.cap, pindexPrev->m_flex_state.counters, height,
                                     params.nHalvingInterval);
    }
    // Here the cap comes from the chain itself and the committed height has been matched above. A
    // failure is thus the block's own, and the plain consensus result is right where CheckBlock
    // had to allow for an altered copy.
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
    // With an interval of 210000, height 209999 still earns 5000000000 and height 210000 earns
    // 2500000000. A negative height counts as 0, and an interval of 0 or less means no halving at
    // all.
    const int32_t halvings = params.nHalvingInterval > 0 ? std::max(height, 0) / params.nHalvingInterval : 0;
    // Shifting a 64-bit value by 64 or more is undefined, so larger counts return 0 directly. The
    // amount has reached 0 well before that: 5000000000 shifted by 32 is 1, and by 33 it is 0.
    if (halvings > 63) return 0;
    return BASE_SUBSIDY >> halvings;
}

// Puts into the coinbase witness the 32 zero bytes that BuildCoinbaseCommitment hashed as its
// reserved value. Nothing happens when the block has no commitment, when witness rules are not yet
// in force, or when the coinbase already has a witness, so a second call changes nothing.
void AddCoinbaseWitnessNonce(CBlock& block, const CBlockIndex* pindexPrev, const Consensus::Params& params)
{
    if (GetWitnessCommitmentIndex(block) == NO_WITNESS_COMMITMENT) return;
    const int32_t height = pindexPrev ? pindexPrev->nHeight + 1 : 0;
    if (height < params.nSegwitHeight || block.vtx[0]->vin.empty() || !block.vtx[0]->vin[0].scriptWitness.IsNull()) {
        return;
    }
    // The block holds its transactions by shared reference, so the coinbase is copied, changed and
    // replaced. Other holders of the old one keep it unchanged.
    CMutableTransaction coinbase{*block.vtx[0]};
    coinbase.vin[0].scriptWitness.stack.assign(1, std::vector<unsigned char>(32, 0));
    block.vtx[0] = MakeTransactionRef(std::move(coinbase));
    // The remembered results belong to the old transaction list. If they stayed set, the changed
    // block could pass on checks made before the change.
    block.fChecked = block.m_checked_merkle_root = block.m_checked_witness_commitment = false;
}

// Adds the commitment output to a block that lacks one, then the matching witness. The returned
// bytes are the output's script; the result is empty when the block already had a commitment. The
// other transactions must be final at the time of the call, because their hashes go into the
// commitment, and the block's merkle root has to be computed afterwards, because the coinbase
// changes.
std::vector<unsigned char> BuildCoinbaseCommitment(CBlock& block, const CBlockIndex* pindexPrev,
                                                   const Consensus::Params& params)
{
    Assert(!block.vtx.empty());
    std::vector<unsigned char> commitment;
    if (GetWitnessCommitmentIndex(block) == NO_WITNESS_COMMITMENT) {
        const uint256 root = ComputeWitnessMerkleRoot(block);
        // This value and the witness set by AddCoinbaseWitnessNonce have to be the same 32 bytes,
        // or the commitment would not verify.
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

// Builds the script flags for one block in layers: the base set, or the exception for that block's
// hash, then the rules switched on by height, then taproot by its deployment state, and last the
// flags for blocks after the genesis block.
uint32_t GetBlockScriptFlags(const CBlockIndex& block_index, const Consensus::Params& params,
                             DeploymentStateCache& deployments)
{
    CHECK_NONFATAL(block_index.phashBlock);
    uint32_t flags = SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS;
    if (const auto exception = params.mapScriptFlagExceptions.find(*block_index.phashBlock);
        exception != params.mapScriptFlagExceptions.end()) {
        // An exception replaces the two base flags. The flags below are still added on top of it,
        // so the exception lifts just what it leaves out of the base set.
        flags = exception->second;
    }

    const int32_t height = block_index.nHeight;
    if (height >= params.nBip66Height) flags |= SCRIPT_VERIFY_DERSIG;
    if (height >= params.nBip65Height) flags |= SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY;
    if (height >= params.nCsvHeight) flags |= SCRIPT_VERIFY_CHECKSEQUENCEVERIFY;
    if (height >= params.nSegwitHeight) flags |= SCRIPT_VERIFY_ZERO_DUMMY;

    // The deployment state of a block is worked out from its parent, so no block influences the
    // rules it is judged by itself.
    const CBlockIndex* prev = block_index.pprev;
    constexpr auto taproot = Consensus::DeploymentIndex::Taproot;
    if (deployments.GetState(prev, params, taproot) == DeploymentState::ACTIVE) {
        const int64_t duration = params.Deployment(taproot).active_duration;
        if (duration == Consensus::VersionBitsDeployment::NO_HEIGHT_LIMIT) {
            flags |= SCRIPT_VERIFY_TAPROOT;
        } else {
            // A deployment can end again. Active since height 1000 with a duration of 500, it
            // covers blocks 1000 to 1499, and block 1500 is checked without the flag. The sum is
            // formed in 64 bits.
            const int64_t since = deployments.GetStateSinceHeight(prev, params, taproot);
            const int64_t next_height = prev ? int64_t{prev->nHeight} + 1 : 0;
            if (next_height < since + duration) flags |= SCRIPT_VERIFY_TAPROOT;
        }
    }

    // A block without a parent gets the hardfork flag alone; the stricter additions start with the
    // block after it.
    flags |= prev ? POST_GENESIS_SCRIPT_FLAGS : SCRIPT_VERIFY_HARDFORK;
    return flags;
}

// Gives the cap that applies to this block and the window's counters including this block. The
// pair is what the next block reads from its parent, so the states have to be computed in chain
// order: a wrong value here would carry on through the descendants.
FlexWeightState BlockWeightCapState(const CBlockIndex* prev, int32_t height, uint64_t weight, int32_t window)
{
    FlexWeightState state;
    FlexWindowCounters& counters = state.counters;
    if (prev != nullptr && height > 0) {
        state.cap = FlexCapFromWindowStats(prev->m_flex_state.cap, prev->m_flex_state.counters, height, window);
        // The cap is computed first, from the parent's counters over the finished window; then the
        // counters start afresh. With a window of 100, block 200 gets a cap based on the counts up
        // to block 199 and is the first one counted in the new window.
        const bool window_starts = window > 0 && height % window == 0;
        if (!window_starts) counters = prev->m_flex_state.counters;
    }
    // A block counts as heavy, as light, or as neither, measured against its own cap. The counters
    // stop at their maximum, since a wrap to 0 would turn a full window into an empty one.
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

// The heights in a list differ, so the first match of the height settles the question: another
// block at that height is no exception, whatever the remaining entries say. The hash is looked at
// after the height has matched.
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
    // After this step the three optional fields below hold a value, which the accessors
    // MinimumChainWork and AssumedValidBlock assert. A value given by the caller is kept, even one
    // weaker than the chain's default.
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

// The list ends in an empty entry that waits for the next block: it is filled here, and a new
// empty one is appended. The assertions catch a filled tail, which would mean that a block was
// about to be overwritten.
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
    // Drops the waiting empty entry, so that the caller sees connected blocks alone. This breaks
    // the list for further use: the method is to be called once, after the last BlockConnected.
    Assert(!blocksConnected.back().pindex);
    blocksConnected.pop_back();
    return blocksConnected;
}

// Stacks the views from the bottom up: the database, then the error catcher that reads through it.
// The cache on top is not made here, so CoinsTip() asserts until CreateCache has run.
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

// Builds a new view stack on the database. The stack has no cache yet, so CreateCoinsCache has to
// follow before coins are used. The suffix gives a snapshot chainstate its own directory:
// "chainstate" becomes "chainstate_snapshot", and both databases can be open side by side.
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
    // The budget is recorded here and is enforced later by the flush logic, through
    // GetCoinsCacheSizeState; the cache itself is created without a limit.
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

// An empty chain is described with height -1 and the hash text "null".
std::string Chainstate::Describe() const
{
    const CBlockIndex* tip{m_chain.Tip()};
    return textformat::format("Chainstate [%s] @ height %d (%s)", m_from_snapshot_blockhash ? "snapshot" : "ibd",
                              tip ? tip->nHeight : -1, tip ? tip->GetBlockHash().ToString() : "null");
}

// Members are initialised in the order the class declares them. The check queue has to read the
// thread count before `options` is moved from, and the script caches take their sizes from
// m_options, so they need it completed. Reordering the members would break one or the other.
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
        // The lock covers the clearing of the cache and is released before the chainstates are
        // destroyed.
        std::lock_guard lock{cs_main};
        m_deployment_cache.Clear();
    }
    // The snapshot chainstate goes before the IBD chainstate; the members in reverse order after that.
    m_snapshot_chainstate.reset();
    m_ibd_chainstate.reset();
}

const Consensus::Params& ChainstateManager::GetConsensus() const { return GetParams().GetConsensus(); }

// The context refers to the consensus parameters, checkpoints and deployment cache of this manager
// and captures it in a callback, so it must not outlive the manager. The last checkpoint is looked
// up when a check asks for it; with checkpoints switched off that lookup does not happen.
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
    // May run once per manager: a second call would leave the active pointer aimed at a destroyed
    // chainstate.
    Assert(!m_ibd_chainstate);
    Assert(!m_active_chainstate);
    m_ibd_chainstate = std::make_unique<Chainstate>(mempool, m_blockman, *this);
    m_active_chainstate = m_ibd_chainstate.get();
    return *m_active_chainstate;
}

// The lock protects the reading of the pointer. The returned reference is used after it is
// released, so a caller that needs a stable view of the chain has to hold cs_main itself.
Chainstate& ChainstateManager::CurrentChainstate() const
{
    std::lock_guard lock{cs_main};
    return *Assert(m_active_chainstate);
}

// Lists the usable chainstates with the IBD one first. The number of entries has a meaning for the
// callers: two entries stand for a snapshot in use while the background validation still runs.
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
    // With two chainstates the indexes follow the IBD one, which works up from below the snapshot
    // base, instead of the active one, which starts above it. GetAll locks cs_main again while it
    // is held here, so the mutex has to be recursive.
    if (GetAll().size() == 2) return *m_ibd_chainstate;
    return *Assert(m_active_chainstate);
}

const arith_uint256& ChainstateManager::MinimumChainWork() const { return *Assert(m_options.minimum_chain_work); }

const uint256& ChainstateManager::AssumedValidBlock() const { return *Assert(m_options.assumed_valid_block); }

// Tells the subscribers about a new best header and returns whether it did. The comparison with
// the last reported header, made and updated under one lock, stops two threads from reporting the
// same header twice.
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
    // Sent after the lock has been released, so the receiver does not run under cs_main. A still
    // newer header may already exist by then; the values passed belong to the one chosen above.
    GetNotifications().HeaderTipChanged(
        GetSynchronizationState(initial_download, m_blockman.m_blockfiles_indexed.load()), header->nHeight,
        header->BlockTime(), /*presync=*/false);
    return true;
}

// The first locator hash that settles a meeting point wins, so the order of the list decides;
// unknown hashes are skipped. If our tip is at 100 and the peer names a block at 105 built on it,
// the answer is block 100. When nothing matches, the search falls back to the genesis block.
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
/** One in this many completed writes after initial download starts a background compaction. */
constexpr uint64_t COMPACTION_ODDS{320};
/** How far ahead of the tip the published weight cap looks. */
constexpr int32_t FLEX_CAP_HINT_LOOKAHEAD{1024};
/** Version bits the warning logic watches (0 to 28), and the work-kind bits it never counts. */
constexpr int WARNING_VERSION_BITS{29};
// The number of blocks, counted back from the new tip, that UpdateTip examines for unknown
// versions.
constexpr int UNKNOWN_VERSION_WALK{100};
// The count has to exceed this value, so the 51st foreign version within the walk is the first one
// recorded.
constexpr int UNKNOWN_VERSION_FOREIGN_THRESHOLD{50};

// What the tip updates learnt about versions this node does not know. Only grow; guarded by cs_main.
std::set<int> g_signalled_unknown_bits;
int32_t g_unrecognised_version{-1}; // -1 none seen, -2 several different ones


/** What pruning needs to know of the chainstate being flushed. Requires cs_main. */
node::PruneChainView MakePruneView(Chainstate& chainstate)
{
    // The view carries values taken now and a callback that refers to the chainstate and its
    // manager. It is meant for use within the same locked section, since the heights would be
    // stale later. An empty chain leaves tip_height at its default.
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
    // Values outside the range are drawn again, because a remainder would favour the small ones.
    // 41 bits reach about 2199 seconds, so for the 20 minutes used here a little over half of the
    // draws are accepted. The range must be above zero, or the loop would not end, and it must not
    // exceed 2^41 ns, or its upper part would not be reached.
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
    // Nine bits give 0 to 511, and 320 of these 512 values are accepted, so a draw seldom takes
    // more than a few rounds.
    FastRandomContext rng;
    while (true) {
        const uint64_t value{rng.NextBits(9)};
        if (value < COMPACTION_ODDS) return value;
    }
}

/**
 * Puts an entry back to the state of a header whose block never arrived: no data, no transaction count, no arrival
 * id. Descendants lose their chain transaction counts, their candidacy and any validity above their transactions';
 * those with data wait for it again among the unlinked blocks; the subscribers learn that the block is to be fetched
 * again. Requires cs_main.
 */
void ForgetBlockData(ChainstateManager& chainman, CBlockIndex* entry)
{
    // The steps below keep three structures in agreement: the entries' status and counts, the
    // candidate sets of the chainstates, and the list of blocks that wait for a parent's data. A
    // candidate without data below it would trip the assertion in FindBestCandidate.
    node::BlockManager& blockman{chainman.m_blockman};
    const std::vector<Chainstate*> chainstates{chainman.GetAll()};
    auto reset_counts = [&](CBlockIndex* pindex) {
        pindex->m_chain_tx_count = 0;
        // The reset arrival id takes effect in the ordering of candidates. The entry has to leave
        // the candidate sets whenever such a field changes, since a sorted set cannot find an
        // element whose key was altered in place; callers must not hold iterators to it.
        pindex->nSequenceId = SEQ_ID_INIT_FROM_DISK;
        for (Chainstate* cs : chainstates) cs->setBlockIndexCandidates.erase(pindex);
        blockman.m_dirty_index_entries.insert(pindex);
    };
    // The validity level is part of the status word, so it is cleared together with the data bits
    // and then set back to that of a bare header. Failure bits lie outside this change unless the
    // masks overlap.
    entry->nStatus &= ~uint32_t(BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO | BLOCK_VALID_MASK);
    entry->nStatus |= BLOCK_VALID_TREE;
    entry->nTx = 0;
    entry->nBlockUndoPos = 0;
    entry->ForgetStoredCopyChecks();
    reset_counts(entry);
    // Visits the whole index, as entries link to their parents and not to their children. An entry
    // is a descendant when its ancestor at this height is the forgotten block.
    for (auto& [hash, other] : blockman.m_block_index) {
        if (other.nHeight <= entry->nHeight || other.GetAncestor(entry->nHeight) != entry) continue;
        // A descendant connected before (a chain state rebuild connects again what the chain once held) is valid as
        // a chain again only once the block below it is back.
        if ((other.nStatus & BLOCK_VALID_MASK) > BLOCK_VALID_TRANSACTIONS) {
            other.nStatus = (other.nStatus & ~uint32_t{BLOCK_VALID_MASK}) | BLOCK_VALID_TRANSACTIONS;
            blockman.m_dirty_index_entries.insert(&other);
        }
        if (!other.HaveNumChainTxs()) continue; // already waiting
        reset_counts(&other);
        // The list is keyed by the direct parent. If block A at 11 and block B at 12 stand on the
        // forgotten block E at 10, the pairs (E, A) and (A, B) are filed, so the return of E can
        // release A, and A in turn B.
        if (other.nStatus & BLOCK_HAVE_DATA) blockman.m_unlinked_blocks.emplace(other.pprev, &other);
    }
    // Peer handling walks the download from the last block it shares with each peer: it must walk from below this
    // one again, or the block is never asked for.
    if (ValidationSignals* signals{chainman.m_options.signals}) signals->BlockDataForgotten(*entry);
}

void RecordMempoolSample(const CTxMemPool& mempool)
{
    // A negative size limit is raised to 0 before the cast, which would otherwise turn it into a
    // huge number. The fee recorded is the larger of the mempool's rolling minimum and the relay
    // minimum.
    const int64_t size_limit{mempool.SizeLimitBytes()};
    const CAmount min_fee{std::max(mempool.GetRollingMinFeeRate(size_t(std::max<int64_t>(size_limit, 0))).GetFeePerK(),
                                   mempool.GetOptions().relay_min_feerate.GetFeePerK())};
    GetMempoolStatsCollector().AddSample(int64_t(mempool.size()), int64_t(mempool.MemoryUsage()), min_fee);
}

} // namespace

ChainstateRole Chainstate::Role() const
{
    std::lock_guard lock{cs_main};
    // A single usable chainstate is NORMAL, however it came about. The role is derived afresh at
    // each call, so it can change while a snapshot's validation completes; code that needs one
    // value throughout has to keep a copy.
    if (m_chainman.GetAll().size() <= 1) return ChainstateRole::NORMAL;
    return this == &m_chainman.CurrentChainstate() ? ChainstateRole::ASSUMEDVALID : ChainstateRole::BACKGROUND;
}

// Offers a block to this chainstate. The active chainstate takes a block that does not sort before
// its tip; a background one takes it just when it lies on the way to the snapshot base.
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
    // The ancestor of the base at this height is the block itself exactly when the block is on the
    // base's own chain. Blocks of other branches would lead the background chainstate away from
    // its goal.
    if (base->GetAncestor(pindex->nHeight) == pindex) setBlockIndexCandidates.insert(pindex);
}

// The set is sorted from worst to best, so the loop can stop at the first entry that does not sort
// before the tip. The tip does not sort before itself and stays in the set, which the assertion
// relies on.
void Chainstate::PruneTipCandidates()
{
    auto it{setBlockIndexCandidates.begin()};
    while (it != setBlockIndexCandidates.end() && setBlockIndexCandidates.value_comp()(*it, m_chain.Tip())) {
        it = setBlockIndexCandidates.erase(it);
    }
    Assert(!setBlockIndexCandidates.empty());
}

// Takes the candidate that sorts last and walks down to the active chain, looking for a failed
// block or missing data on the way. If there is one, the affected entries leave the set and the
// next best is tried. Each round removes at least one entry or returns, so the loop ends; null
// means that nothing is left.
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

            // Keeps the failed candidate of most work, which CheckForkWarningConditions compares
            // with the tip.
            if (failed && (!m_chainman.m_best_invalid_block ||
                           m_chainman.m_best_invalid_block->nChainWork < candidate->nChainWork)) {
                m_chainman.m_best_invalid_block = candidate;
            }
            // Example: the candidate is at 105, the chain forks at 101 and block 103 has no data.
            // Blocks 105 and 104 leave the set and are filed under their parents 104 and 103. Had
            // 103 failed instead, both would be marked as descendants of a failed block and
            // written with the next index flush.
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
            // The loop above stops before this block. When the candidate itself is at fault, this
            // line alone removes it, and without it the same candidate would be picked again
            // without end.
            setBlockIndexCandidates.erase(test);
            usable = false;
            break;
        }
        if (usable) return candidate;
    }
}

// Makes one step towards `pindexMostWork`; the caller holds cs_main, and the mempool's lock if
// there is one. False means a failure of the node, such as a disk fault. An invalid block is no
// such failure: the method then returns true with `fInvalidFound` set, and the tip is wherever the
// step got to.
bool Chainstate::ActivateBestChainStep(BlockValidationState& state, CBlockIndex* pindexMostWork,
                                       const std::shared_ptr<const CBlock>& pblock, bool& fInvalidFound,
                                       ConnectTrace& connectTrace)
{
    const CBlockIndex* old_tip{m_chain.Tip()};
    const CBlockIndex* fork{m_chain.FindForkWith(pindexMostWork)};

    DisconnectedBlockTransactions disconnectpool{MAX_DISCONNECTED_TX_POOL_BYTES};
    bool disconnected_any{false};
    // Goes down to the last common block. With an empty chain there is no tip, and the loop does
    // not run.
    while (m_chain.Tip() && m_chain.Tip() != fork) {
        if (!DisconnectTip(state, &disconnectpool)) {
            // Reported, and the node stops. The blocks disconnected so far have more work than the tip that stays:
            // they are its candidates again, as they are after any step that does not end above where it began.
            MaybeUpdateMempoolForReorg(disconnectpool, /*fAddToMempool=*/false);
            RestoreTipCandidates();
            return false;
        }
        disconnected_any = true;
    }

    // Starting from -1 lets the first batch include the genesis block at height 0.
    int height{fork ? fork->nHeight : -1};
    bool continue_connecting{true};
    std::vector<CBlockIndex*> to_connect;
    while (continue_connecting && height != pindexMostWork->nHeight) {
        // From a fork at 100 to a target at 180 the batches end at 132, 164 and 180. Batches keep
        // the list short when the target is far ahead, as in the initial download.
        const int batch_height{std::min(height + ACTIVATION_BATCH_HEIGHTS, pindexMostWork->nHeight)};
        to_connect.clear();
        for (CBlockIndex* walk{pindexMostWork->GetAncestorMutable(batch_height)}; walk && walk->nHeight > height;
             walk = walk->pprev) {
            to_connect.push_back(walk);
        }
        height = batch_height;

        // The walk went from the top down, so the list is read backwards to connect each block
        // after its parent.
        for (auto it{to_connect.rbegin()}; it != to_connect.rend(); ++it) {
            CBlockIndex* pindex{*it};
            // The block handed in by the caller belongs to the target entry; blocks below it are
            // read from disk.
            if (!ConnectTip(state, pindex, pindex == pindexMostWork ? pblock : nullptr, connectTrace,
                            disconnectpool)) {
                if (state.IsInvalid()) {
                    // A copy that does not match its identity was dropped, not judged: the block stays open.
                    if (state.GetResult() != BlockValidationResult::BLOCK_MUTATED) {
                        // The first element is the highest block of the batch, so the chain that
                        // failed is reported with the most work known in it, not just up to the
                        // faulty block.
                        InvalidChainFound(to_connect.front());
                    }
                    // The verdict belongs to the block and was recorded with it. Cleared, the
                    // state tells the callers that activation itself did not fail.
                    state = BlockValidationState{};
                    fInvalidFound = true;
                    continue_connecting = false;
                    break;
                }
                MaybeUpdateMempoolForReorg(disconnectpool, /*fAddToMempool=*/false);
                RestoreTipCandidates();
                return false;
            }
            // The tip has moved, so entries that now sort before it have no further use as
            // candidates.
            PruneTipCandidates();
            // Take an old tip with work 1000 and a new branch whose blocks reach 990, 1000 and
            // 1010. The step goes on through the first two, because stopping there would show the
            // world a tip no better than before, and ends after the third.
            if (!old_tip || m_chain.Tip()->nChainWork > old_tip->nChainWork) {
                // Better than where we started: let the caller release the locks before going on.
                continue_connecting = false;
                break;
            }
        }
    }

    // Transactions of disconnected blocks are offered to the mempool again once the new branch is
    // in place, as ConnectTip has by then taken out those that the branch confirms.
    if (disconnected_any) MaybeUpdateMempoolForReorg(disconnectpool, /*fAddToMempool=*/true);
    if (m_mempool) m_mempool->check(CoinsTip(), int64_t(m_chain.Height()) + 1);
    CheckForkWarningConditions();
    return true;
}

// Repeats activation steps until the best candidate is the tip. Locks are released between rounds
// so that other threads get their turn, and a flush may happen there. Callers must not hold
// cs_main, because the activation mutex comes before it in the lock order and because the wait for
// the callback queue would otherwise block.
bool Chainstate::ActivateBestChain(BlockValidationState& state, std::shared_ptr<const CBlock> pblock)
{
    // Held for the whole run. It keeps a second activation of this chainstate out during the gaps
    // in which cs_main is free.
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
        // The wait comes before cs_main is taken: a queued callback may need that lock, and the
        // two threads would then wait for each other.
        if (signals && signals->QueuedCallbackCount() > MAX_QUEUED_VALIDATION_CALLBACKS) {
            signals->SyncWithValidationInterfaceQueue();
        }
        {
            // cs_main is taken first and the mempool's lock second. Unique locks are used since
            // both are given up early on some paths; without a mempool the second one stays empty.
            std::unique_lock main_lock{cs_main};
            std::unique_lock<std::recursive_mutex> mempool_lock;
            if (m_mempool) mempool_lock = std::unique_lock{m_mempool->cs_mempool};
            const bool was_in_ibd{m_chainman.InInitialSync()};
            CBlockIndex* starting_tip{m_chain.Tip()};
            bool blocks_connected{false};
            // After an invalid block the tip can be worse than at the start, because blocks were
            // disconnected for a branch that failed. The loop then goes on under the same locks
            // until the tip no longer sorts before the starting one, so other threads do not see
            // the setback.
            do {
                ConnectTrace connect_trace;
                if (!pindexMostWork) pindexMostWork = FindBestCandidate();
                if (!pindexMostWork || pindexMostWork == m_chain.Tip()) break;

                // Events of this step carry the role from before it, even when the step completes a snapshot's
                // validation and changes the role.
                const ChainstateRole role{Role()};
                bool invalid_found{false};
                // The caller's block is used when its identity is that of the target. Otherwise
                // the target is read from disk, which also covers the later rounds, where the
                // target may have changed.
                const std::shared_ptr<const CBlock> hint{
                    pblock && GetBlockIdentity(*pblock) == pindexMostWork->GetBlockHash() ? pblock : nullptr};
                if (!ActivateBestChainStep(state, pindexMostWork, hint, invalid_found, connect_trace)) return false;
                blocks_connected = true;
                if (invalid_found) pindexMostWork = nullptr; // search anew next time
                pindexNewTip = m_chain.Tip();
                // Events are sent in the order in which the blocks were connected, after the step
                // has succeeded. The assertion fails if the empty tail of the trace was left in.
                for (const ConnectedBlockEntry& trace : connect_trace.GetBlocksConnected()) {
                    Assert(trace.pblock && trace.pindex);
                    if (signals) signals->BlockConnected(role, trace.pblock, trace.pindex);
                }
                if (m_disabled) break;
            } while (!m_chain.Tip() ||
                     (starting_tip && setBlockIndexCandidates.value_comp()(m_chain.Tip(), starting_tip)));
            // Nothing was better than the tip, so there is nothing to announce and nothing to
            // flush.
            if (!blocks_connected) return true;

            // The tip event goes out when something new was connected. If the new tip is itself
            // the fork point, blocks were merely taken off, and the event is left out.
            const CBlockIndex* fork{m_chain.FindForkWith(starting_tip)};
            const bool still_in_ibd{m_chainman.InInitialSync()};
            const bool is_current{this == &m_chainman.CurrentChainstate()};
            if (is_current && fork != pindexNewTip) {
                if (signals) signals->UpdatedBlockTip(pindexNewTip, fork, still_in_ibd);
                const kernel::InterruptResult result{m_chainman.GetNotifications().blockTip(
                    GetSynchronizationState(still_in_ibd, m_blockman.m_blockfiles_indexed.load()), *pindexNewTip)};
                if (kernel::IsInterrupted(result)) {
                    // The receiver asked for a stop. The locks are released by hand before the
                    // consistency check, and the return value is true because the chain is in
                    // order as far as it got.
                    mempool_lock = {};
                    main_lock.unlock();
                    m_chainman.CheckBlockIndex();
                    return true;
                }
            }
            mempool_lock = {};
            if (signals && is_current) signals->ActiveTipChange(*Assert(pindexNewTip), still_in_ibd);
            // Remembered until the locks are gone: the caches are rebalanced below in a section of
            // its own.
            if (was_in_ibd && !still_in_ibd) exited_ibd = true;
        }

        if (exited_ibd) {
            std::lock_guard lock{cs_main};
            m_chainman.MaybeRebalanceCaches();
        }
        // The periodic flush runs between rounds, without the mempool's lock.
        if (!FlushStateToDisk(state, FlushStateMode::PERIODIC)) return false;

        {
            std::lock_guard lock{cs_main};
            if (m_disabled) {
                // The background chainstate was switched off because its validation completed, so
                // the run ends here instead of looking for more blocks.
                if (m_chainman.m_on_background_validated) m_chainman.m_on_background_validated();
                break;
            }
        }
        // After an invalid block the target was cleared, so it differs from the new tip and the
        // loop searches again. A stop request is seen here, after at least one round has been
        // finished.
        if (m_chainman.m_interrupt.IsSet() || pindexNewTip == pindexMostWork) break;
    }
    m_chainman.CheckBlockIndex();
    return true;
}

// Starts from the active tip and takes an entry over it when that has strictly more work and has
// not failed, so on equal work the tip wins. It scans the whole index, which is too slow for use
// with each header.
void ChainstateManager::RefreshBestHeader()
{
    m_best_header = ActiveTip();
    for (auto& [hash, entry] : m_blockman.m_block_index) {
        if (entry.nStatus & BLOCK_FAILED_MASK) continue;
        if (!m_best_header || entry.nChainWork > m_best_header->nChainWork) m_best_header = &entry;
    }
}

// The order of the writes matters to a node that stops in between. Block and undo files come
// first, since the index points into them; then the index, so that the coins never name a block
// the index on disk lacks; pruned files are removed once the index no longer claims them; the
// coins come last. The method takes cs_main itself, and reports a failure both in `state` and by
// its result.
bool Chainstate::FlushStateToDisk(BlockValidationState& state, FlushStateMode mode, int nManualPruneHeight)
{
    std::lock_guard lock{cs_main};
    Assert(this->CanFlushToDisk());
    kernel::Notifications& notifications{m_chainman.GetNotifications()};
    bool full_flush_completed{false};
    try {
        CCoinsViewCache& coins_tip{CoinsTip()};
        // Count and memory use are read before the write, as they serve the log line and the disk
        // space estimate, and the write may empty the cache.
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
                    // The height asked for is limited to the tip, so a request beyond the chain
                    // prunes up to what exists.
                    m_blockman.FindFilesToPruneManual(files_to_prune, std::min(nManualPruneHeight, m_chain.Height()),
                                                      view);
                } else {
                    VNLog::Timer<std::chrono::milliseconds> timer{"FlushStateToDisk", "find files to prune",
                                                                  VNLog::BENCH, true};
                    m_blockman.FindFilesToPrune(files_to_prune, m_chain.Height(), view);
                    // The check is done and need not be repeated by the following calls until it
                    // is requested again.
                    m_blockman.m_prune_check_due = false;
                }
                if (!files_to_prune.empty()) {
                    flush_for_prune = true;
                    if (!m_blockman.m_have_pruned) {
                        // The flag reaches the database before the first file is deleted. A node
                        // that stops right after a deletion thus knows at its next start that
                        // blocks may be missing.
                        m_blockman.m_index_db->StoreFlag("prunedblockfiles", true);
                        m_blockman.m_have_pruned = true;
                    }
                }
            }

            const auto now{NodeClock::now()};
            bool write{false};
            bool empty_cache{false};
            // A cache that is emptied gives its memory back, while a plain write keeps the coins
            // at hand for the next blocks. So the time-based write keeps them, and the writes made
            // for lack of room drop them. The comparison with LARGE takes in CRITICAL as well and
            // depends on the order of the enumerators.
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
            // Pruning forces a write, because files may go only after the index has been brought
            // up to date. It is no reason to drop the cached coins.
            if (!write && flush_for_prune) write = true;
            // A write time at the maximum means that none has been scheduled. Such a first call
            // goes on without writing, just to set the time below; the later calls without work
            // return here.
            if (!write && m_next_write_time != NodeClock::time_point::max()) return true;

            if (write) {
                // No reserve is kept back from this write: the reserve exists for it. New blocks stop below the
                // reserve, so the small block index and coins of what was accepted can still reach disk.
                {
                    VNLog::Timer<std::chrono::milliseconds> timer{"FlushStateToDisk",
                                                                  "write block and undo data to disk", VNLog::BENCH,
                                                                  true};
                    // A failure at this point is logged and the flush continues; the index write
                    // that follows has its own result for files that were not committed.
                    if (!m_blockman.FlushCursorFile(m_chain.Height())) {
                        LogPrintLevel(VNLog::VALIDATION, VNLog::Level::Warning, "%s: Failed to flush block file.\n",
                                      "FlushStateToDisk");
                    }
                }
                {
                    VNLog::Timer<std::chrono::milliseconds> timer{"FlushStateToDisk", "write block index to disk",
                                                                  VNLog::BENCH, true};
                    const node::BlockIndexWriteResult written{m_blockman.FlushBlockIndex()};
                    switch (written.kind) {
                    case node::BlockIndexWriteResult::Kind::WRITTEN:
                        break;
                    case node::BlockIndexWriteResult::Kind::FILES_NOT_COMMITTED:
                        // Reported with the file's own text: the database was never written to.
                        return state.MarkError(written.reported.untranslated);
                    case node::BlockIndexWriteResult::Kind::REFUSED:
                        // The files were committed: what they hold is taken in again by the next start.
                        if (this == &m_chainman.CurrentChainstate()) {
                            m_chainman.NoteStoredBlocksKept(/*index_written=*/false);
                        }
                        // Returning here leaves the coins unwritten, so the database on disk still
                        // ends at a block that the old index knows.
                        return ReportFatalAndFail(
                            notifications, state,
                            bilingual_str::FromLiteral(_("Failed to write to block index database.")));
                    }
                    if (this == &m_chainman.CurrentChainstate()) {
                        m_chainman.NoteStoredBlocksKept(/*index_written=*/true);
                    }
                }
                if (!files_to_prune.empty()) {
                    VNLog::Timer<std::chrono::milliseconds> timer{"FlushStateToDisk", "unlink pruned files",
                                                                  VNLog::BENCH, true};
                    // By now the index on disk no longer lists these files as holding data.
                    // Deleted earlier, they could be looked for after a restart and not be found.
                    m_blockman.UnlinkPrunedFiles(files_to_prune);
                }
                // A null best block means that no block has been applied to the coins yet, so
                // there is no state to write.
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
                    // The space needed is estimated from the number of cached coins. The test
                    // comes before the write, since running out of space halfway is harder to
                    // recover from than stopping now.
                    if (m_chainman.AvailableDiskSpace(m_chainman.m_options.datadir) <
                        COINS_WRITE_BYTES_PER_COIN * uint64_t(coins_count)) {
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
            // The next write falls 50 to 70 minutes after the time read at the start of this one.
            // The random share keeps nodes that started together from writing at the same moments.
            m_next_write_time = now + PERIODIC_WRITE_BASE + RandomJitter(PERIODIC_WRITE_JITTER);
        }
        // Subscribers are told when the coins have reached the disk, not after an index write
        // alone, so that they may rely on the chain state up to this locator. The block file lock
        // has been released by then.
        if (full_flush_completed) {
            if (ValidationSignals* signals{m_chainman.m_options.signals}) {
                signals->ChainStateFlushed(Role(), m_chain.MakeLocator());
            }
            // The draw is made after the cheaper tests, and 0 comes up once in 320. A compaction
            // that fails to start costs speed but no data, so it is logged and the flush still
            // counts as done.
            if (!m_chainman.m_interrupt.IsSet() && !m_chainman.InInitialSync() && CompactionDraw() == 0) {
                try {
                    (void)CoinsDB().CompactFull();
                } catch (const std::exception& e) {
                    LogWarning("Failed to start chainstate compaction (%s)", e.what());
                }
            }
        }
    } catch (const std::runtime_error& e) {
        // File system errors derive from std::runtime_error, so a failing disk ends here as a
        // reported stop of the node.
        return ReportFatalAndFail(notifications, state,
                                  textformat::FormatBilingual(_("System error while flushing: %s"), std::string{e.what()}));
    }
    return true;
}

// Writes the block index without touching the coins. The dirty sets are looked at first: if they
// are empty, the database already holds everything and the height for a restart can be noted
// without a write.
node::BlockIndexWriteResult ChainstateManager::WriteBlockIndexNow()
{
    std::lock_guard lock{cs_main};
    bool clean;
    {
        std::lock_guard file_lock{m_blockman.cs_LastBlockFile};
        clean = m_blockman.m_dirty_index_entries.empty() && m_blockman.m_dirty_file_infos.empty() &&
                !m_blockman.m_takein_resume_dirty;
    }
    node::BlockIndexWriteResult written;
    // With nothing to write the result keeps the kind it was constructed with, which the switch
    // then reads.
    if (!clean) written = m_blockman.FlushBlockIndex();
    switch (written.kind) {
    case node::BlockIndexWriteResult::Kind::WRITTEN:
        NoteStoredBlocksKept(/*index_written=*/true);
        return written;
    case node::BlockIndexWriteResult::Kind::REFUSED:
        NoteStoredBlocksKept(/*index_written=*/false);
        break;
    case node::BlockIndexWriteResult::Kind::FILES_NOT_COMMITTED:
        break;
    }
    LogError("%s: failed to write to block index database\n", "WriteBlockIndexNow");
    return written;
}

void ChainstateManager::WriteStoredBlocksIndex()
{
    // The exchange reads and clears the mark in one step, so of several callers one does the work.
    // It happens before the write: a block stored meanwhile sets the mark anew and is picked up by
    // the next call instead of being lost.
    if (!m_stored_blocks_unwritten.exchange(false)) return;
    // The files' commit is most of the write: done first without cs_main, so that blocks are connected meanwhile.
    m_blockman.CommitCursorFilesAhead();
    // Nothing left the dirty sets: the stop writes them again, after the failure has stopped the node. A file that
    // could not be committed stopped it already, with its own text.
    if (WriteBlockIndexNow().kind != node::BlockIndexWriteResult::Kind::REFUSED) return;
    GetNotifications().ReportFatalError(bilingual_str::FromLiteral(_("Failed to write to block index database.")));
}

// Publishes the height from which a restart would go on. It is called after an index write, or
// after one that was refused although the files had been committed.
void ChainstateManager::NoteStoredBlocksKept(bool index_written)
{
    // Blocks only in committed files come back through the next start's take-in, which reads past the records of
    // the index as last written. Until this start's own import (take-in, reindex) has run to its end, the next one
    // reads its files again from those records, and how far that gets is not known here: the height stays as last
    // written.
    if (!index_written && !m_blockman.m_start_activation_done) return;
    // The restart activates the candidate of most work among the entries with data, replaying from the coins.
    const Chainstate& chainstate{CurrentChainstate()};
    int height{chainstate.m_chain.Height()};
    // If the tip is at 800 and the best candidate with data is at 812, the restart gets to 812.
    // The maximum keeps the tip's height when the candidate has more work at a lower height.
    if (!chainstate.setBlockIndexCandidates.empty()) {
        height = std::max(height, (*chainstate.setBlockIndexCandidates.rbegin())->nHeight);
    }
    m_resume_height.store(height);
}

bool Chainstate::ForceFlushStateToDisk()
{
    // The failure is logged and returned, but the details in the state are not passed on.
    BlockValidationState state;
    if (FlushStateToDisk(state, FlushStateMode::ALWAYS)) return true;
    LogWarning("Failed to force flush state (%s)", state.ToString());
    return false;
}

void Chainstate::PruneAndFlush()
{
    BlockValidationState state;
    {
        // The lock is held for the flag alone. FlushStateToDisk takes cs_main and then this lock;
        // keeping it across the call would reverse that order and could deadlock with another
        // flush.
        std::lock_guard file_lock{m_blockman.cs_LastBlockFile};
        m_blockman.m_prune_check_due = true;
    }
    // The mode NONE still lets the pruning check run, and a write follows just when that check
    // finds files to remove.
    if (!FlushStateToDisk(state, FlushStateMode::NONE)) {
        LogWarning("Failed to flush state (%s)", state.ToString());
    }
}

void PruneBlockFilesManual(Chainstate& active_chainstate, int nManualPruneHeight)
{
    BlockValidationState state;
    // A height of 0 or less does not count as a manual request in the flush, so such a call prunes
    // nothing by hand.
    if (!active_chainstate.FlushStateToDisk(state, FlushStateMode::NONE, nManualPruneHeight)) {
        LogWarning("Failed to flush state after manual prune (%s)", state.ToString());
    }
}

CoinsCacheSizeState Chainstate::GetCoinsCacheSizeState()
{
    // A chainstate without a mempool has no allowance to borrow. A negative limit is raised to 0
    // before it becomes unsigned.
    const size_t mempool_max{m_mempool ? size_t(std::max<int64_t>(m_mempool->SizeLimitBytes(), 0)) : 0};
    return GetCoinsCacheSizeState(m_tip_cache_bytes, mempool_max);
}

CoinsCacheSizeState Chainstate::GetCoinsCacheSizeState(size_t max_coins_cache_size_bytes,
                                                       size_t max_mempool_size_bytes)
{
    // Signed numbers are used so that a mempool above its limit gives a negative rest, which then
    // counts as 0 and does not wrap.
    const int64_t mempool_usage{m_mempool ? int64_t(m_mempool->MemoryUsage()) : 0};
    const int64_t cache_usage{int64_t(CoinsTip().MemoryUsage())};
    // The cache may borrow what the mempool does not use of its allowance.
    const int64_t total_space{int64_t(max_coins_cache_size_bytes) +
                              std::max<int64_t>(int64_t(max_mempool_size_bytes) - mempool_usage, 0)};
    if (cache_usage > total_space) {
        LogInfo("Cache size (%s) exceeds total space (%s)\n", cache_usage, total_space);
        return CoinsCacheSizeState::CRITICAL;
    }
    // The larger of two marks counts. With a space of 650 MiB they are 585 and 640, so the cache
    // is large above 640 MiB; with 50 MiB they are 45 and 40, and the mark is 45. The two meet at
    // 100 MiB, so a big cache is used almost fully.
    const int64_t large_threshold{std::max((9 * total_space) / 10, total_space - LARGE_CACHE_MARGIN_BYTES)};
    return cache_usage > large_threshold ? CoinsCacheSizeState::LARGE : CoinsCacheSizeState::OK;
}

bool Chainstate::ResizeCoinsCaches(size_t coinstip_size, size_t coinsdb_size)
{
    // Unchanged sizes return at once, which spares the reopening of the database and a possible
    // flush.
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

// Connects one block on top of the tip. The block is loaded if the caller has none, applied to a
// scratch view, merged into the tip cache, and then the mempool, the chain and the published
// values follow. A false result with an invalid state concerns the block or its stored copy; other
// states stand for a failure of the node.
bool Chainstate::ConnectTip(BlockValidationState& state, CBlockIndex* pindexNew, std::shared_ptr<const CBlock> pblock,
                            ConnectTrace& connectTrace, DisconnectedBlockTransactions& disconnectpool)
{
    using Clock = std::chrono::steady_clock;
    // Blocks go on one at a time and in order; for the genesis block both sides are null.
    Assert(pindexNew->pprev == m_chain.Tip());
    ChainstateManager& chainman{m_chainman};
    const auto time_1{Clock::now()};

    // From here `block` owns the data, whether handed in or read, and passes it on to the trace at
    // the end.
    std::shared_ptr<const CBlock> block{std::move(pblock)};
    if (block) {
        LogDebug(VNLog::BENCH, "  - Using cached block\n");
    } else {
        auto read{std::make_shared<CBlock>()};
        const node::ReadBackResult result{
            m_blockman.ReadBlockAtIndex(*read, *pindexNew, /*low_priority=*/false, &state)};
        switch (result.GetKind()) {
        case node::ReadBackResult::Kind::OK:
            break;
        case node::ReadBackResult::Kind::NOT_THE_BLOCK:
        case node::ReadBackResult::Kind::CANNOT_OPEN:
            return ReportFatalAndFail(chainman.GetNotifications(), state,
                                      m_blockman.UnreadableBlockMessage(*pindexNew, result));
        case node::ReadBackResult::Kind::DAMAGED:
            // No peer sends the genesis block, and no chain starts without it: a damaged copy of it is never
            // downloaded again. The stop names the reindex, which stores it anew from the chain's parameters.
            if (!pindexNew->pprev) {
                state = BlockValidationState{}; // the stop's text, not the copy's reason, is what callers pass on
                return ReportFatalAndFail(chainman.GetNotifications(), state,
                                          m_blockman.UnreadableBlockMessage(*pindexNew, result));
            }
            // Not the block: its copy is forgotten as if it had never arrived, so that the block is fetched again,
            // and the block itself is not judged. No peer is told of it: whoever sent the copy sent it whole.
            ForgetBlockData(chainman, pindexNew);
            LogError("%s: the stored copy of block %s at height %d is damaged: it is forgotten and downloaded "
                     "again\n",
                     "ConnectTip", pindexNew->GetBlockHash().ToString(), pindexNew->nHeight);
            // The state was handed to the read above, so what it recorded about the damaged copy
            // reaches the caller, which decides from it whether to go on with another candidate.
            return false;
        }
        block = std::move(read);
    }
    const auto time_2{Clock::now()};
    LogDebug(VNLog::BENCH, "  - Load block from disk: %.2fms\n", Millis(time_2 - time_1));

    {
        // ConnectBlock spends and creates coins in this temporary layer. If the block fails, the
        // layer is dropped and the tip cache has not changed, so no undo is needed.
        CCoinsViewCache view{&CoinsTip()};
        const bool connected{ConnectBlock(*block, state, pindexNew, view)};
        // Subscribers hear the verdict for good and bad blocks alike, before a bad one is recorded
        // below.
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
        // The per-block averages in the log divide by this counter, so it must have been raised
        // before this point.
        Assert(chainman.num_blocks_total > 0);
        LogDebug(VNLog::BENCH, "  - Connect total: %.2fms [%.2fs (%.2fms/blk)]\n", Millis(time_3 - time_2),
                 Seconds(chainman.time_connect_total), PerBlock(chainman.time_connect_total, chainman.num_blocks_total));
        // The merge goes into the tip cache in memory, not to disk, and is expected to succeed.
        // From here on the coins stand at the new block.
        const bool flushed{view.WriteBackAndClear()};
        Assert(flushed);
        const auto time_4{Clock::now()};
        chainman.time_flush += time_4 - time_3;
        LogDebug(VNLog::BENCH, "  - Flush: %.2fms [%.2fs (%.2fms/blk)]\n", Millis(time_4 - time_3),
                 Seconds(chainman.time_flush), PerBlock(chainman.time_flush, chainman.num_blocks_total));
    }

    const auto time_4{Clock::now()};
    // The flush runs before m_chain moves, so the prune heights and the locator in it are still
    // those of the previous tip.
    if (!FlushStateToDisk(state, FlushStateMode::IF_NEEDED)) return false;
    const auto time_5{Clock::now()};
    chainman.time_chainstate += time_5 - time_4;
    LogDebug(VNLog::BENCH, "  - Writing chainstate: %.2fms [%.2fs (%.2fms/blk)]\n", Millis(time_5 - time_4),
             Seconds(chainman.time_chainstate), PerBlock(chainman.time_chainstate, chainman.num_blocks_total));

    if (m_mempool) {
        // Removes the block's transactions and from the pool of disconnected ones too; otherwise a
        // transaction that the new branch confirms again would be offered to the mempool after the
        // reorganisation.
        m_mempool->RemoveConfirmed(block->vtx, unsigned(pindexNew->nHeight));
        disconnectpool.RemoveConfirmed(block->vtx);
    }

    // The order of these four calls matters. The cap hint and the sync status are read from the
    // chain's tip, so the chain moves first, and UpdateTip asks whether the initial sync is over,
    // so the status is brought up to date before it.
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

    // A background chainstate may just have reached the snapshot base, so each block it connects
    // is followed by this test. It can change the roles, which is why ActivateBestChain keeps the
    // role from before the step.
    if (this != &chainman.CurrentChainstate()) (void)chainman.MaybeCompleteSnapshotValidation();

    // Has to be the last use of `block`, since the pointer is moved into the trace.
    connectTrace.BlockConnected(pindexNew, std::move(block));
    return true;
}

// Takes the tip block off: its data and undo data are read, the coins are reversed in a scratch
// view and merged, and then the chain steps back to the parent. With a `disconnectpool` the
// block's transactions are kept there for a later return to the mempool; the caller has to finish
// that with MaybeUpdateMempoolForReorg.
bool Chainstate::DisconnectTip(BlockValidationState& state, DisconnectedBlockTransactions* disconnectpool)
{
    CBlockIndex* pindexDelete{m_chain.Tip()};
    Assert(pindexDelete);
    // The genesis block stays: there is no parent to step back to.
    Assert(pindexDelete->pprev);
    const auto time_start{std::chrono::steady_clock::now()};

    // A block or undo data that does not read back stops the node at the tip, which is written first: the next
    // start's check then meets the damage at once and names it, even when the stop is cut short.
    const auto stop_at_damage{[&](const bilingual_str& message) {
        // The entry is remembered, so a second attempt at the same tip returns the error without
        // another full flush and another report of the same damage.
        if (m_stopped_at_damage == pindexDelete) return state.MarkError(message.untranslated);
        m_stopped_at_damage = pindexDelete;
        BlockValidationState flush_state;
        (void)FlushStateToDisk(flush_state, FlushStateMode::ALWAYS); // a failed write reports itself
        return ReportFatalAndFail(m_chainman.GetNotifications(), state, message);
    }};
    auto block{std::make_shared<CBlock>()};
    if (const node::ReadBackResult read{m_blockman.ReadBlockAtIndex(*block, *pindexDelete)}; !read.IsOk()) {
        // A damaged copy may name outputs the block did not create (its merkle root no longer matches) and would
        // hand damaged transactions to the mempool: the node stops as for a block that does not read back.
        if (read.GetKind() != node::ReadBackResult::Kind::DAMAGED) LogError("DisconnectTip(): Failed to read block\n");
        // Goes through the helper above, which writes the current state first. The tip and its
        // coins are still untouched at this point.
        return stop_at_damage(m_blockman.UnreadableBlockMessage(*pindexDelete, read));
    }
    // Without its undo data the coins the block spent cannot come back.
    CBlockUndo undo;
    if (node::ReadBackResult undo_read; !m_blockman.ReadBlockUndo(undo, *pindexDelete, &undo_read)) {
        return stop_at_damage(m_blockman.DamagedUndoMessage(*pindexDelete, undo_read));
    }
    {
        CCoinsViewCache view{&CoinsTip()};
        // The coins must stand exactly at the block to be undone; reversing it on another state
        // would corrupt them.
        Assert(view.GetBestBlock() == pindexDelete->GetBlockHash());
        // Here a disconnect that finished with inconsistencies counts as a failure too, and the
        // scratch view is dropped without being merged.
        if (DisconnectBlock(*block, std::move(undo), pindexDelete, view) != DisconnectResult::OK) {
            LogError("DisconnectTip(): DisconnectBlock %s failed\n", pindexDelete->GetBlockHash().ToString());
            return ReportFatalAndFail(m_chainman.GetNotifications(), state,
                                      bilingual_str::FromLiteral(_("Failed to disconnect block.")));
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
        // With the tip at 500 taken off, the bound is 499: a lock at 500 moves to 499, one at 499
        // to 498, and one at 498 stays. The parent asserted above keeps the bound from going below
        // zero.
        if (lock.height_first == std::numeric_limits<uint64_t>::max()) continue; // protects nothing
        if (lock.height_first < lowered_from || lock.height_first == 0) continue;
        --lock.height_first;
        LogDebug(VNLog::PRUNE, "%s prune lock moved back to %d\n", name, lock.height_first);
    }

    if (!FlushStateToDisk(state, FlushStateMode::IF_NEEDED)) return false;

    if (disconnectpool && m_mempool) {
        // The transactions are visited in reverse, so that a spender is handled before the
        // transaction it spends. The mempool's priorities are adjusted to the loss of these
        // confirmations.
        for (auto it{block->vtx.rbegin()}; it != block->vtx.rend(); ++it) {
            m_mempool->AdjustSpenderPriorities(**it, pindexDelete->nHeight, /*added=*/false);
        }
        // The pool has a byte limit and hands back what it can no longer hold. Such a transaction
        // will not return to the mempool, so the mempool transactions that depend on it have lost
        // their input and go as well.
        for (const CTransactionRef& evicted : disconnectpool->AddBlockTransactions(block->vtx)) {
            m_mempool->RemoveTxAndDescendants(*evicted, MemPoolRemovalReason::REORG);
        }
    }

    // The same order as in ConnectTip, for the same reason: the calls below read the new tip from
    // the chain.
    m_chain.ResetToTip(pindexDelete->pprev);
    PublishNextFlexCap();
    m_chainman.UpdateIBDStatus();
    UpdateTip(pindexDelete->pprev);

    if (ValidationSignals* signals{m_chainman.m_options.signals}) signals->BlockDisconnected(block, pindexDelete);
    if (m_mempool) RecordMempoolSample(*m_mempool);
    return true;
}

// Reports the new tip, with warnings about rules this node may not know. It reads state that has
// to be current: the chain's tip, the sync status and the deployment cache.
void Chainstate::UpdateTip(const CBlockIndex* pindexNew)
{
    ChainstateManager& chainman{m_chainman};
    const Consensus::Params& consensus{chainman.GetConsensus()};
    if (this != &chainman.CurrentChainstate()) {
        // A background chainstate logs one block in 2000 and raises no warnings; the events and
        // counters below belong to the active chain.
        if (pindexNew->nHeight % 2000 == 0) {
            UpdateTipLog(chainman, CoinsTip(), pindexNew, "UpdateTip", "[background validation] ", "");
        }
        return;
    }
    if (m_mempool) m_mempool->BumpTransactionsUpdated(1);

    std::vector<std::string> warnings;
    kernel::Notifications& notifications{chainman.GetNotifications()};
    // During the initial sync the tip is an old block, and warnings drawn from it would say
    // nothing about the rules of today.
    if (!chainman.InInitialSync()) {
        for (int bit = 0; bit < WARNING_VERSION_BITS; ++bit) {
            const WarningBitsConditionChecker checker{chainman.m_deployment_cache, bit};
            // Each bit has a cache of its own, since the same block can be in a different state
            // for each bit.
            const DeploymentState deployment{checker.GetStateFor(pindexNew, consensus, chainman.m_warning_caches[size_t(bit)])};
            if (deployment == DeploymentState::ACTIVE || deployment == DeploymentState::LOCKED_IN) {
                const bilingual_str message{textformat::FormatBilingual(
                    _("WARNING: Unknown new rules activated (versionbit %i) - this software is not secure"), bit)};
                notifications.SetWarning(KernelWarningKind::UNKNOWN_RULES_ACTIVE, message, /*replace=*/false);
                warnings.push_back(message.untranslated);
            }
        }

        // The counts are made anew for each tip, over the last 100 blocks. What exceeds a
        // threshold goes into the process-wide records, which keep it after the blocks have left
        // the walk.
        std::array<int, WARNING_VERSION_BITS> bit_counts{};
        int foreign{0};
        const CBlockIndex* walk{pindexNew};
        for (int i = 0; i < UNKNOWN_VERSION_WALK && walk; ++i, walk = walk->pprev) {
            const uint32_t version{uint32_t(walk->nVersion)};
            // Versions up to 4 are the old plain numbers, and negative ones fall under this test
            // too. They still use up a place in the walk.
            if (walk->nVersion <= 4) continue;
            // The top three bits of a version-bits block are 001. Another pattern is counted as
            // foreign, and its lower bits are not read as signals.
            if ((version & 0xE0000000U) != 0x20000000U) {
                if (++foreign > UNKNOWN_VERSION_FOREIGN_THRESHOLD) {
                    // The record goes from none (-1) to a version and, on a different one, to
                    // several (-2), where it stays. If the 51st foreign block has 0x60000000 and
                    // the 52nd has 0x40000000, the result is -2.
                    if (g_unrecognised_version == -1) {
                        g_unrecognised_version = walk->nVersion;
                    } else if (g_unrecognised_version != walk->nVersion) {
                        g_unrecognised_version = -2;
                    }
                }
                continue;
            }
            // Compares the version with the one this node would have chosen on the same parent.
            // For 0x20000005 against an expected 0x20000001 the remainder is 4, so bit 2 is
            // counted. A bit that this node expects is no surprise and does not count.
            const uint32_t expected{uint32_t(NextBlockVersion(chainman.m_deployment_cache, walk->pprev, consensus))};
            const uint32_t unexpected{version & ~expected};
            if (unexpected == 0) continue;
            for (int bit = 0; bit < WARNING_VERSION_BITS; ++bit) {
                if (bit == 8 || bit == 9) continue; // the work-kind bits
                if ((unexpected >> bit) & 1U) ++bit_counts[size_t(bit)];
            }
        }
        for (int bit = 0; bit < WARNING_VERSION_BITS; ++bit) {
            // Bits 0 to 12 need more than 50 blocks out of the 100, and bits 13 to 28 more than
            // 75.
            if (bit_counts[size_t(bit)] > (bit <= 12 ? 50 : 75)) g_signalled_unknown_bits.insert(bit);
        }
        if (!g_signalled_unknown_bits.empty()) {
            std::string bits;
            // The set is ordered, so the text lists the bits from low to high, as in "3, 11". It
            // does not shrink, and the warning is raised again with each tip.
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

    // The mask covers bits 13 to 28. A block that sets one of them is expected to carry exactly
    // the version computed for its parent; the remark goes into this log line and not into the
    // lasting warnings.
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
    // The logarithm to base 2 is formed as ln(work) / ln(2), so a chain work of 2^80 is shown as
    // 80. The memory and coin count describe the cache passed in, not the database.
    LogUnlimited(VNLog::Level::Info,
                 "%s%s: new best=%s height=%d version=0x%08x log2_work=%f tx=%lu date='%s' progress=%f "
                 "cache=%.1fMiB(%utxo)%s\n",
                 prefix, func_name, tip->GetBlockHash().ToString(), tip->nHeight, uint32_t(tip->nVersion),
                 std::log(tip->nChainWork.getdouble()) / std::log(2.0), tip->m_chain_tx_count,
                 FormatUtcDateTime(tip->BlockTime()), chainman.GuessVerificationProgress(tip),
                 double(coins_tip.MemoryUsage()) / 1048576.0, coins_tip.CachedEntryCount(),
                 warning_messages.empty() ? std::string{} : " warning='" + warning_messages + "'");
}

// Warns when an invalid chain is far ahead of ours, and takes the warning back when that is no
// longer so. It is silent during the initial sync and for a background chainstate, whose tip is
// behind by design.
void Chainstate::CheckForkWarningConditions()
{
    if (m_chainman.InInitialSync() || Role() == ChainstateRole::BACKGROUND) return;
    kernel::Notifications& notifications{m_chainman.GetNotifications()};
    const CBlockIndex* tip{m_chain.Tip()};
    const CBlockIndex* best_invalid{m_chainman.m_best_invalid_block};
    // The margin is six times the work of the tip block. With a tip at work 1000 and 10 per block,
    // an invalid chain warns above 1060.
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

// Publishes the highest weight limit to reckon with near the tip, for readers that do not hold
// cs_main. The background chainstate is left out, because its old tip would overwrite the value of
// the active chain. An empty chain publishes the floor.
void Chainstate::PublishNextFlexCap()
{
    if (Role() == ChainstateRole::BACKGROUND) return;
    const CBlockIndex* tip{m_chain.Tip()};
    const uint64_t cap{tip ? FlexCapForHeight(tip->m_flex_state.cap, tip->m_flex_state.counters, tip->nHeight,
                                              m_chainman.GetConsensus().nHalvingInterval, FLEX_CAP_HINT_LOOKAHEAD)
                           : kFlexCapFloor};
    SetFlexCapHint(cap);
}

// Returns whether the node is still in its initial download. The change to finished happens once:
// the flag is set here and not cleared again, so a node that later falls behind does not report an
// initial download. The cheap tests come first, and the usual case returns at the first line.
bool ChainstateManager::UpdateIBDStatus()
{
    if (m_left_ibd.load()) return false;
    if (m_blockman.LoadingBlocks()) return true;
    const CBlockIndex* tip{CurrentChainstate().m_chain.Tip()};
    if (!tip) return true;
    // The tip needs both enough work and a recent time. A chain of little work with fresh time
    // stamps is held here, whatever the clock says.
    if (tip->nChainWork < MinimumChainWork()) return true;
    const int64_t now{TicksSinceEpoch<std::chrono::seconds>(NodeClock::now())};
    // With a maximum age of 86400 seconds, a tip exactly one day old passes and one a second older
    // does not. The node clock is used, so a mock time takes effect.
    if (tip->BlockTime() < now - m_options.max_tip_age.count()) return true;
    LogInfo("Leaving InitialBlockDownload (latching to false)\n");
    m_left_ibd = true;
    return false;
}
