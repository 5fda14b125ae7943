#ifndef ORRINDEL_KERNEL_COINSTATS_H
#define ORRINDEL_KERNEL_COINSTATS_H

#include <coins.h>
#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <uint256.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>

class CBlockIndex;
class CCoinsView;
class MuHash3072;

/** Which hash of the whole unspent-output set to compute. */
enum class CoinStatsHashKind : uint8_t {
    Serialized = 0, //!< "hash_serialized_3": double SHA-256 of every coin in cursor order
    MuHash = 1,     //!< "muhash": MuHash3072 of the set, independent of order
    None = 2,       //!< "none": no hash
    SerializedHash = Serialized,
};

/** Statistics of the unspent-output set at one block. A plain value. */
struct CCoinsStats {
    int32_t height{0};
    uint256 hashBlock;
    uint64_t tx_count{0};     //!< transactions with at least one unspent output
    uint64_t output_count{0}; //!< unspent outputs
    uint64_t bogo_size{0};    //!< sum of BogoSizeOf over all outputs: a size that does not depend on the database
    uint256 hash_serialized;  //!< the requested set hash; zero for CoinStatsHashKind::None
    uint64_t disk_size{0};    //!< the view's EstimateSize
    //! Sum of all amounts; absent for good once a sum overflowed.
    std::optional<CAmount> total_amount{0};
    uint64_t coins_count{0};  //!< coin records read
    bool from_index{false};   //!< the coin statistics index supplied the record

    // Cumulative amounts up to and including the block; only the coin statistics index fills them.
    CAmount total_subsidy{0};
    CAmount total_unspendable_amount{0};
    CAmount total_prevout_spent_amount{0};
    CAmount total_new_outputs_ex_coinbase_amount{0};
    CAmount total_coinbase_amount{0};
    CAmount total_unspendables_genesis_block{0};
    CAmount total_unspendables_bip30{0};
    CAmount total_unspendables_scripts{0};
    CAmount total_unspendables_unclaimed_rewards{0};

    CCoinsStats() = default;
    CCoinsStats(int32_t block_height, const uint256& block_hash) : height{block_height}, hashBlock{block_hash} {}
};

/** Thrown by an interruption callback to end a statistics walk (the node is stopping). */
class StopHashingException : public std::exception
{
public:
    const char* what() const noexcept override { return "ComputeUTXOStats interrupted."; }
};

/** 50 + script length: txid 32, index 4, height and coinbase flag 4, amount 8, script length 2. */
inline uint64_t BogoSizeOf(const CScript& script) { return 50 + uint64_t{script.size()}; }

/** The form of one coin that the set hashes take: txid (32 bytes, internal order), output index
 *  (uint32 LE), height * 2 + coinbase flag (uint32 LE), amount (int64 LE), script (CompactSize
 *  length and bytes). Not the compressed database record. */
template <typename Stream>
void SerializeCoinForHash(Stream& s, const COutPoint& outpoint, const Coin& coin)
{
    const uint32_t code{uint32_t(coin.nHeight) * 2 + coin.fCoinBase};
    ::Serialize(s, outpoint);
    ::Serialize(s, code);
    ::Serialize(s, coin.out);
}

/** Inserts the coin's hash form into, or removes it from, a MuHash set. */
void AddCoinToHash(MuHash3072& muhash, const COutPoint& outpoint, const Coin& coin);
void RemoveCoinFromHash(MuHash3072& muhash, const COutPoint& outpoint, const Coin& coin);

namespace kernel {

/** Finds the block-index entry of a block hash, or null. The node's lookup takes cs_main for the
 *  call and searches the block manager's index; the walk below calls it once, before it starts. */
using BlockIndexLookup = std::function<const CBlockIndex*(const uint256&)>;

/**
 * Walks every coin of the view through its cursor and returns the statistics of the view's best
 * block, found with lookup_block_index (a missing entry fails the internal check on "pindex").
 * Coins are taken in groups of one txid (cursor order) and each group in ascending output index.
 * interruption_point, when set, runs once per record and may throw (StopHashingException); what
 * it throws leaves this function unchanged. Absent result, after an error line, when a record
 * cannot be read. The view must not change during the walk; no lock is held while walking.
 */
std::optional<CCoinsStats> ComputeUTXOStats(CoinStatsHashKind hash_kind, CCoinsView* view,
                                            const BlockIndexLookup& lookup_block_index,
                                            const std::function<void()>& interruption_point = {});

} // namespace kernel

#endif // ORRINDEL_KERNEL_COINSTATS_H
