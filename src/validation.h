// Chain validation: the header and block checks, and the input script checks that block connection and mempool
// acceptance run.

#ifndef ORRINDEL_VALIDATION_H
#define ORRINDEL_VALIDATION_H

#include <chain.h>
#include <consensus/amount.h>
#include <consensus/validation.h>
#include <primitives/transaction.h>
#include <script/script_error.h>
#include <uint256.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class CCoinsViewCache;
class SignatureCache;
class TxValidationState;
class ValidationCache;
struct PrecomputedTransactionData;

/** The flags that policy adds on top of every consensus rule set; a failure that disappears without them is a
 *  policy failure, one that stays is a consensus failure. */
inline constexpr uint32_t STANDARD_NOT_MANDATORY_VERIFY_FLAGS{0x3DF1CA};

/** Why one input's scripts failed: the interpreter's code and the text that names the input. */
using ScriptFailure = std::pair<ScriptError_t, std::string>;

/**
 * One input's script check, self-contained so that it can run on any thread (the check queue's workers). Reads the
 * transaction, the precomputed data and the signature cache, none of which it owns: they must outlive the check.
 */
class CScriptCheck
{
public:
    CScriptCheck(const CTxOut& spent_output, const CTransaction& tx, unsigned int input_index, uint32_t flags,
                 bool cache_store, PrecomputedTransactionData* txdata, SignatureCache* signature_cache)
        : m_spent_output{spent_output}, m_tx{&tx}, m_input_index{input_index}, m_flags{flags},
          m_cache_store{cache_store}, m_txdata{txdata}, m_signature_cache{signature_cache}
    {
    }

    /** Runs the interpreter on the input: nothing on success, otherwise the error and
     *  "input <i> of <txid> (wtxid <wtxid>), spending <txid>:<n>". */
    std::optional<ScriptFailure> operator()() const;

private:
    CTxOut m_spent_output;
    const CTransaction* m_tx;
    unsigned int m_input_index;
    uint32_t m_flags;
    bool m_cache_store;
    PrecomputedTransactionData* m_txdata;
    SignatureCache* m_signature_cache;
};

/**
 * Checks every input script of `tx` under `flags` against the coins it spends (all present in `view`), using and,
 * as asked, filling the caches of `validation_cache`. With `checks_out` the checks are appended there for parallel
 * execution instead of being run, and the script-execution cache is not filled. The caller holds cs_main.
 *
 * An inline failure is classified by running the failing input again without the policy-only flags: a script that
 * then passes failed on policy (TX_NOT_STANDARD, "mempool-script-verify-flag-failed (<error>)"); one that still fails
 * breaks consensus (TX_CONSENSUS, "mandatory-script-verify-flag-failed (<error>)"), so a peer relaying a forged
 * signature is treated as sending an invalid transaction.
 */
bool CheckInputScripts(const CTransaction& tx, TxValidationState& state, const CCoinsViewCache& view, uint32_t flags,
                       bool cache_sig_store, bool cache_full_script_store, PrecomputedTransactionData& txdata,
                       ValidationCache& validation_cache, std::vector<CScriptCheck>* checks_out = nullptr);



class CBlock;
class CBlockHeader;
class DeploymentStateCache;

namespace Consensus {
struct Params;
} // namespace Consensus

/**
 * Serialized size with witness plus 3 times the size without, counted without building bytes. A sum beyond the
 * signed 64-bit range throws the size-overflow failure ("math exceeds bounds, ...").
 */
uint64_t GetBlockWeight(const CBlock& block);

// Context-free checks: a header or block judged on its own bytes. Each returns false with the first failure in
// state. A failure that lies in header fields the block's identity does not commit to (IdentityCoversWholeHeader)
// is reported as BLOCK_MUTATED: a relay may have altered them, and the identity must stay open for the real block.

/** The version-2 header form, the high flag bits and, when check_pow, the proof of work of the header's kind. The
 *  genesis block is accepted by its hash whatever its work. */
bool CheckBlockHeader(const CBlockHeader& header, BlockValidationState& state, const Consensus::Params& params,
                      bool check_pow = true);

/** The header's transaction count and merkle root match the transactions, and no subtree is duplicated. */
bool CheckBlockMerkleRoot(const CBlock& block, BlockValidationState& state);

/**
 * With expect_witness_commitment, a commitment found in the coinbase must match the witness data (with a zero
 * reserved value); without a commitment, or when none is expected, no transaction may carry witness data.
 */
bool CheckWitnessMalleation(const CBlock& block, bool expect_witness_commitment, BlockValidationState& state);

/** The block's data do not match what its header commits to (for a peer's block, a sign of damage in transit). */
bool IsBlockMutated(const CBlock& block, bool check_witness_root);

/**
 * Every context-free rule: the header, the signet solution, the merkle root, sizes within the largest cap the
 * committed height allows, the coinbase, each transaction and the legacy signature operations. A block that passes
 * with both check_pow and check_merkle_root is remembered as checked on the object.
 */
bool CheckBlock(const CBlock& block, BlockValidationState& state, const Consensus::Params& params,
                bool check_pow = true, bool check_merkle_root = true);

/**
 * What the contextual checks read of the chainstate manager and its block manager. Every referenced object must
 * outlive the checks, which run under cs_main.
 */
struct ChainCheckContext {
    const Consensus::Params& consensus;
    /** Height to block identity. */
    const std::map<int32_t, uint256>& checkpoints;
    /** The manager's deployment cache; its own mutex guards it. */
    DeploymentStateCache& deployments;
    bool use_checkpoints{true};
    /** The entry of the highest checkpoint already in the block index, or null; asked only with use_checkpoints
     *  and may be left empty when no checkpoint is known. */
    std::function<const CBlockIndex*()> last_checkpoint;
};

/**
 * The header against its parent pindexPrev (which must exist): the required bits, checkpoints, the time rules,
 * outdated versions, the software expiry, then ContextualCheckBlockHeaderVolatile.
 */
bool ContextualCheckBlockHeader(const CBlockHeader& header, BlockValidationState& state, const ChainCheckContext& ctx,
                                const CBlockIndex* pindexPrev);

/**
 * The height-dependent version-2 header rules, repeated when the block is connected: the committed height, the
 * reserved version bits and mandatory deployment signalling. pindexPrev is null for the genesis block, which is
 * accepted by its hash.
 */
bool ContextualCheckBlockHeaderVolatile(const CBlockHeader& header, BlockValidationState& state,
                                        const ChainCheckContext& ctx, const CBlockIndex* pindexPrev);

/**
 * The block against its parent (null for the genesis block): the committed height of a header whose identity
 * leaves it out, transaction finality, the coinbase height, the witness commitment, and the size, signature
 * operation and weight limits of the flexible cap that follows from the parent's cap state. When the parent's state
 * is not final yet (not connected, or failed) the three limits are left to block connection.
 */
bool ContextualCheckBlock(const CBlock& block, BlockValidationState& state, const ChainCheckContext& ctx,
                          const CBlockIndex* pindexPrev);

/** 50 coins, halved every nHalvingInterval blocks; 0 from 64 halvings on. */
CAmount BlockSubsidyForHeight(int32_t height, const Consensus::Params& params);

/** At or above the segwit height, gives a coinbase that has a witness commitment but no witness the zero reserved
 *  value. */
void AddCoinbaseWitnessNonce(CBlock& block, const CBlockIndex* pindexPrev, const Consensus::Params& params);

/**
 * Appends a witness commitment output to a coinbase that has none and returns its 38 script bytes (empty when one
 * was there already), then AddCoinbaseWitnessNonce. The block must hold its coinbase.
 */
std::vector<unsigned char> BuildCoinbaseCommitment(CBlock& block, const CBlockIndex* pindexPrev,
                                                   const Consensus::Params& params);

/**
 * The script verification flags every input of the block at block_index is checked under. The entry must carry its
 * hash. deployments answers the "taproot" state at its parent.
 */
uint32_t GetBlockScriptFlags(const CBlockIndex& block_index, const Consensus::Params& params,
                             DeploymentStateCache& deployments);

/**
 * The flexible weight-cap state of a block of this weight at height on top of prev (null for the first block):
 * the cap that applies to it and the window counters it leaves for its successors; window is the subsidy halving
 * interval.
 */
FlexWeightState BlockWeightCapState(const CBlockIndex* prev, int32_t height, uint64_t weight, int32_t window);

/** The two historical blocks whose coinbase repeats an earlier transaction id that was not spent (heights 91842 and
 *  91880); block_index must carry its hash when its height matches. */
bool IsDuplicateTxidException(const CBlockIndex& block_index);

/** The two historical blocks whose coinbase outputs were overwritten by a later duplicate (heights 91722 and
 *  91812) and so can never be spent. */
bool IsUnspendableDuplicateCoinbase(const CBlockIndex& block_index);

#endif // ORRINDEL_VALIDATION_H
