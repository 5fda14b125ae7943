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

// =====================================================================================================================
// Mempool acceptance and the mempool update after a reorganisation
// =====================================================================================================================

const IgnoreRejects g_empty_ignore_rejects{};
const std::string IGNORE_REJECTS_ZERO_SEQUENCE{"zero mempool entry sequence"};
const std::string IGNORE_REJECTS_MEMPOOL_FULL{"mempool full"};
const std::string IGNORE_REJECTS_MIN_RELAY_FEE{"min relay fee not met"};
const std::string IGNORE_REJECTS_MEMPOOL_MIN_FEE{"mempool min fee not met"};
const std::string IGNORE_REJECTS_REPLACEMENT_FEE{"insufficient fee"};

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
        assert(ws.m_iters_conflicting.size() == 1);
        limits = CTxMemPool::ReplacementLimits(limits, **ws.m_iters_conflicting.begin());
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

    if (!ignore_rejects.contains(IGNORE_REJECTS_REPLACEMENT_FEE)) {
        if (auto message{CheckFeeRateAboveConflicts(ws.m_iters_conflicting, new_feerate, ws.m_hash)}) {
            return state.MarkInvalid(TxValidationResult::TX_RECONSIDERABLE, IGNORE_REJECTS_REPLACEMENT_FEE + suffix, *message);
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
    if (!ignore_rejects.contains(IGNORE_REJECTS_REPLACEMENT_FEE)) {
        if (auto message{CheckReplacementFees(m_subpkg.m_evicted_fees, ws.m_modified_fees, int32_t(ws.m_vsize),
                                              m_pool.GetOptions().incremental_feerate, ws.m_hash)}) {
            return state.MarkInvalid(TxValidationResult::TX_RECONSIDERABLE, IGNORE_REJECTS_REPLACEMENT_FEE + suffix, *message);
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
