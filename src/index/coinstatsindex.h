// The coin statistics index: for every block it has processed, the MuHash of the unspent-output set after that
// block, the set's size and value, and cumulative amounts that account for every unit ever created or destroyed.
// gettxoutsetinfo answers from it for any indexed block without walking the coins database.

#ifndef ORRINDEL_INDEX_COINSTATSINDEX_H
#define ORRINDEL_INDEX_COINSTATSINDEX_H

#include <consensus/amount.h>
#include <crypto/muhash.h>
#include <index/base.h>
#include <kernel/coinstats.h>
#include <serialize.h>
#include <uint256.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

class CBlock;
class CBlockIndex;

inline constexpr bool DEFAULT_COINSTATSINDEX{false};

/** The statistics after one block, as stored: 128 bytes, integers little-endian. */
struct CoinStatsRecord {
    uint256 muhash; //!< digest of the set of spendable outputs
    uint64_t transaction_output_count{0};
    uint64_t bogo_size{0};
    CAmount total_amount{0};
    CAmount total_subsidy{0};
    CAmount total_unspendable_amount{0}; //!< always the sum of the four unspendable amounts below
    CAmount total_prevout_spent_amount{0};
    CAmount total_new_outputs_ex_coinbase_amount{0};
    CAmount total_coinbase_amount{0};
    CAmount total_unspendables_genesis_block{0};
    CAmount total_unspendables_bip30{0};
    CAmount total_unspendables_scripts{0};
    CAmount total_unspendables_unclaimed_rewards{0};

    SERIALIZE_METHODS(CoinStatsRecord, obj)
    {
        READWRITE(obj.muhash, obj.transaction_output_count, obj.bogo_size, obj.total_amount, obj.total_subsidy,
                  obj.total_unspendable_amount, obj.total_prevout_spent_amount,
                  obj.total_new_outputs_ex_coinbase_amount, obj.total_coinbase_amount,
                  obj.total_unspendables_genesis_block, obj.total_unspendables_bip30,
                  obj.total_unspendables_scripts, obj.total_unspendables_unclaimed_rewards);
    }

    friend bool operator==(const CoinStatsRecord&, const CoinStatsRecord&) = default;
};

/** The directory of the coin statistics index's database ("indexes/coinstats/db") under the network's data
 *  directory of `args`. */
fs::path CoinStatsIndexPath(const ArgsManager& args);

/**
 * The index named "coinstatsindex", in "indexes/coinstats/db" under the network's data directory. Records: 't' +
 * big-endian height -> (block hash, record) for the block appended last at that height; 's' + block hash -> record
 * for blocks a rewind took off the index's chain; 'M' -> the MuHash state, written only with the locator at
 * commits. May run on a pruned node (it holds a prune lock at its best block).
 *
 * The running values are changed only after a block's record has been written, so after any failed append or
 * reversal they still describe the index's best block.
 */
class CoinStatsIndex : public BaseIndex
{
public:
    /** Opens the database (wiped first when wipe is set); in_memory keeps it off the disk. */
    CoinStatsIndex(std::unique_ptr<interfaces::Chain> chain, size_t cache_size, bool in_memory = false,
                   bool wipe = false);
    ~CoinStatsIndex() override;

    /** The statistics after the block, from its height record or, for a block taken off the chain, its hash
     *  record; nothing for a block never appended. Reads only the database: any thread, no lock, no sync test. */
    std::optional<CCoinsStats> FindStats(const CBlockIndex& block_index) const;

    bilingual_str DisableOptionHint() const override;

protected:
    bool AllowPrune() const override { return true; }
    bool CustomInit(const std::optional<interfaces::BlockRef>& block) override;
    bool CustomAppend(const interfaces::BlockInfo& block) override;
    bool CustomCommit(CDBBatch& batch) override;
    bool CustomRewind(CDBBatch& batch, const interfaces::BlockRef& current_tip,
                      const interfaces::BlockRef& new_tip) override;
    Database& IndexDatabase() const override { return *m_database; }

    /** Takes the block's effects out of the running values and checks them against its parent's record; false
     *  (values unchanged) when the undo data or that record cannot be read or they disagree. Caller holds cs_main. */
    bool ReverseBlock(const CBlock& block, const CBlockIndex& block_index);

private:
    const std::unique_ptr<Database> m_database;
    MuHash3072 m_utxo_hash;  //!< the spendable outputs after the best block
    CoinStatsRecord m_totals; //!< the counters after the best block; muhash is the digest of m_utxo_hash
};

/** The running coin statistics index; empty while "-coinstatsindex" is off. */
extern std::unique_ptr<CoinStatsIndex> g_coin_statistics_index;

#endif // ORRINDEL_INDEX_COINSTATSINDEX_H
