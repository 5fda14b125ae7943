// Block assembly.

#ifndef ORRINDEL_NODE_MINER_H
#define ORRINDEL_NODE_MINER_H

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <primitives/block.h>
#include <script/script.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace node {

/**
 * What one block template is built from. A plain record copied by value; the mining commands default-construct it
 * and the block-creation options may be laid over it.
 */
struct BlockAssemblySettings {
    //! Fill the block from the mempool; false builds a coinbase-only block.
    bool include_mempool{true};
    //! Serialized bytes kept for the header, the transaction count and the coinbase.
    uint64_t block_reserved_size{1000};
    //! Weight kept likewise.
    uint64_t block_reserved_weight{8000};
    //! Sigop cost kept for the coinbase.
    uint64_t coinbase_output_max_additional_sigops{400};
    //! The coinbase's payout script: a version-0 program of 20 zero bytes.
    CScript coinbase_script{BuildScriptFrom(OP_0, std::vector<unsigned char>(20, 0))};
    //! Highest block weight to fill to.
    uint64_t nBlockMaxWeight{2'400'000};
    //! Highest serialized block size; the default is the largest size the weight cap can ever allow (no limit).
    uint64_t nBlockMaxSize{87'841'638'446'235};
    //! Lowest package fee rate still taken.
    CFeeRate block_min_fee_rate{0};
    //! Test the finished template's validity.
    bool check_validity{true};
    //! Log each added transaction's coin-age priority and fee rate, and record the priorities in the template.
    bool log_priority{false};
    //! Proof-of-work kind of the template; the two low bits are used.
    uint8_t work_kind{0};
};

/** A built block template with per-transaction figures; shared by shared pointer. */
struct CBlockTemplate {
    //! Transaction 0 is the coinbase.
    CBlock block;
    //! Base fee per block transaction; entry 0 is minus the block's total fees.
    std::vector<CAmount> tx_fees;
    //! Sigop cost per block transaction.
    std::vector<int64_t> tx_sigops;
    //! Coin-age priority per block transaction (entry 0 is -1.0); empty unless priorities are logged.
    std::vector<double> tx_priorities;
    //! The witness commitment output script added to the coinbase.
    std::vector<unsigned char> coinbase_commitment;
    //! Per package taken, in selection order: its modified fees and virtual size.
    std::vector<std::pair<CAmount, int32_t>> package_fee_rates;
};

/**
 * The order in which the entries of a selected package are appended to a block: fewer in-mempool
 * ancestors first (unsigned counts, the entry itself included), then by txid in its stored byte
 * order. Applies to mempool iterators, or anything whose pointee offers GetCountWithAncestors()
 * and GetTx().GetHash(); distinct entries never tie.
 */
struct AncestorCountOrder {
    template <typename Iter>
    bool operator()(const Iter& a, const Iter& b) const
    {
        const auto count_a = a->GetCountWithAncestors(), count_b = b->GetCountWithAncestors();
        if (count_a != count_b) return count_a < count_b;
        return a->GetTx().GetHash() < b->GetTx().GetHash();
    }
};

} // namespace node

/** Block assembly logs each transaction's priority and fee rate ("-printpriority"). */
inline constexpr bool DEFAULT_PRINT_MODIFIED_FEE{false};

#endif // ORRINDEL_NODE_MINER_H
