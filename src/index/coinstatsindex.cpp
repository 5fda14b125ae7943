/*
 * Carries two running values from block to block, the MuHash state of the spendable outputs and
 * the counters, and stores a record of them after each appended block. CustomInit restores both
 * from the last commit, CustomAppend moves them forward through ApplyBlock with the block's undo
 * data, and CustomRewind walks back to an older block with the same function at sign -1. Append
 * and reversal work on copies that replace the members only once the step has succeeded. FindStats
 * does not touch the running values: it answers from the stored records, with the lookup that
 * CustomInit also uses.
 */
#include <index/coinstatsindex.h>

#include <chain.h>
#include <chainparams.h>
#include <coins.h>
#include <common/args.h>
#include <kernel/cs_main.h>
#include <logging.h>
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <undo.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <validation.h>

#include <array>
#include <cassert>
#include <ios>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

std::unique_ptr<CoinStatsIndex> g_coin_statistics_index;

namespace {

constexpr uint8_t DB_BLOCK_HASH{'s'};
constexpr uint8_t DB_BLOCK_HEIGHT{'t'};
constexpr uint8_t DB_MUHASH{'M'};

/** 't' and the height big-endian, so that the height records sort by height. */
struct DBHeightKey {
    // Big-endian bytes make key order equal height order: 255 is 00 00 00 ff and 256 is 00 00 01
    // 00. In little-endian 256 (00 01 00 00) would sort before 1 (01 00 00 00), and the pass over
    // consecutive heights in CustomRewind would fail.
    int32_t height{0};

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        ser_writedata8(s, DB_BLOCK_HEIGHT);
        const uint32_t h{uint32_t(height)};
        const std::array<uint8_t, 4> b{uint8_t(h >> 24), uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h)};
        s.write(std::as_bytes(std::span{b}));
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        if (ser_readdata8(s) != DB_BLOCK_HEIGHT) {
            throw std::ios_base::failure("Invalid format for coinstatsindex DB height key");
        }
        std::array<uint8_t, 4> b;
        s.read(std::as_writable_bytes(std::span{b}));
        // The bytes are widened to uint32_t before shifting; as plain int, a first byte of 128 or
        // more would be shifted into the sign bit.
        height = int32_t((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3]);
    }
};

using HeightValue = std::pair<uint256, CoinStatsRecord>;

auto HashKey(const uint256& hash) { return std::pair{DB_BLOCK_HASH, hash}; }

/** The record of the block with this hash at this height: its height record, or its hash record once another
 *  block holds the height. */
std::optional<CoinStatsRecord> LookUpRecord(const CDBWrapper& db, const uint256& hash, int32_t height)
{
    HeightValue at_height;
    // No height record means no answer, without trying the hash record: hash records are copied
    // from height records, and nothing here deletes a height record, so a block once stored leaves
    // its height occupied.
    if (!db.Fetch(DBHeightKey{height}, at_height)) return std::nullopt;
    if (at_height.first == hash) return at_height.second;
    CoinStatsRecord record;
    if (!db.Fetch(HashKey(hash), record)) return std::nullopt;
    return record;
}

/**
 * The record of the block below `height`, whose hash is expected_prev: the height record when that block holds the
 * height, else its hash record; nothing (after an error line when the height belongs to another block) otherwise.
 */
std::optional<CoinStatsRecord> PreviousRecord(const CDBWrapper& db, int32_t height, const uint256& expected_prev,
                                              const char* operation)
{
    HeightValue below;
    // Callers must pass a height above 0, since genesis has no block below it.
    if (!db.Fetch(DBHeightKey{height - 1}, below)) return std::nullopt;
    if (below.first == expected_prev) return below.second;
    // Another block at this height is not yet a failure: a rewind may have kept the wanted record
    // under its hash, so only a miss there ends in an error.
    LogInfo("WARNING: previous block header belongs to unexpected block %s; expected %s\n", below.first.ToString(),
            expected_prev.ToString());
    CoinStatsRecord record;
    if (!db.Fetch(HashKey(expected_prev), record)) {
        LogError("%s: previous block header not found; expected %s\n", operation, expected_prev.ToString());
        return std::nullopt;
    }
    return record;
}

/**
 * Adds a block's effects to the set hash and the counters (sign +1) or takes them out again (sign -1), the
 * unclaimed rewards last, so that spent plus subsidy equals new outputs plus coinbase plus unspendable afterwards.
 * Throws std::out_of_range when the undo data lacks an entry for a transaction or an input.
 */
void ApplyBlock(MuHash3072& utxo_hash, CoinStatsRecord& t, const CBlock& block, const CBlockUndo* undo,
                const CBlockIndex& index, int sign)
{
    const bool add{sign > 0};
    // Outputs of the block raise a counter when added; the coins its inputs spend lower it.
    const auto count = [add](uint64_t& counter, uint64_t value, bool raises) {
        // The counters are unsigned, so the direction is chosen here instead of multiplying by
        // sign. Adding a block with an output gives true == true, plus; reversing a block that
        // spent a coin gives false == false, also plus; the two mixed cases subtract.
        counter = raises == add ? counter + value : counter - value;
    };
    const CAmount subsidy{BlockSubsidyForHeight(index.nHeight, CurrentChainParams().GetConsensus())};
    t.total_subsidy += sign * subsidy;
    if (index.nHeight == 0) {
        // The genesis outputs never enter the set.
        t.total_unspendable_amount += sign * subsidy;
        t.total_unspendables_genesis_block += sign * subsidy;
    } else {
        const bool duplicate_coinbase{IsUnspendableDuplicateCoinbase(index)};
        for (size_t i = 0; i < block.vtx.size(); ++i) {
            const CTransaction& tx{*block.vtx[i]};
            // The whole subsidy is booked as unspendable and the coinbase outputs are passed over,
            // so neither the set hash nor the coinbase amount sees them. Both directions make the
            // same choice, or a reversal would remove coins that were never added.
            if (duplicate_coinbase && tx.IsCoinBase()) {
                t.total_unspendable_amount += sign * subsidy;
                t.total_unspendables_bip30 += sign * subsidy;
                continue;
            }
            for (uint32_t j = 0; j < tx.vout.size(); ++j) {
                const CTxOut& out{tx.vout[j]};
                // Such an output counts only by its value: it stays out of the hash, the output
                // count, the bogo size and the created amounts. A later block cannot spend it, so
                // nothing has to balance it.
                if (out.scriptPubKey.IsUnspendable()) {
                    t.total_unspendable_amount += sign * out.nValue;
                    t.total_unspendables_scripts += sign * out.nValue;
                    continue;
                }
                const COutPoint outpoint{tx.GetHash(), j};
                // Height and coinbase flag are part of the coin that is hashed, so it must be
                // built the same way for adding and removing to cancel out.
                const Coin coin{out, index.nHeight, tx.IsCoinBase()};
                if (add) {
                    AddCoinToHash(utxo_hash, outpoint, coin);
                } else {
                    RemoveCoinFromHash(utxo_hash, outpoint, coin);
                }
                CAmount& created{tx.IsCoinBase() ? t.total_coinbase_amount : t.total_new_outputs_ex_coinbase_amount};
                created += sign * out.nValue;
                count(t.transaction_output_count, 1, true);
                t.total_amount += sign * out.nValue;
                count(t.bogo_size, BogoSizeOf(out.scriptPubKey), true);
            }
            if (tx.IsCoinBase()) continue;
            // The coinbase has no undo entry, so transaction 1 uses entry 0. The continue above
            // keeps i - 1 from wrapping at i = 0, and at() turns undo data that is too short into
            // the exception both callers catch.
            const CTxUndo& tx_undo{undo->vtxundo.at(i - 1)};
            for (size_t k = 0; k < tx.vin.size(); ++k) {
                // An input names only an outpoint; the value and script of the coin it spends come
                // from the undo data. A coin created and spent within the block is added and
                // removed once each and leaves the hash as it was.
                const Coin& spent{tx_undo.vprevout.at(k)};
                if (add) {
                    RemoveCoinFromHash(utxo_hash, tx.vin[k].prevout, spent);
                } else {
                    AddCoinToHash(utxo_hash, tx.vin[k].prevout, spent);
                }
                t.total_prevout_spent_amount += sign * spent.out.nValue;
                count(t.transaction_output_count, 1, false);
                t.total_amount -= sign * spent.out.nValue;
                count(t.bogo_size, BogoSizeOf(spent.out.scriptPubKey), false);
            }
        }
    }
    // Before the block both sides were equal, so the difference is what this block left unclaimed.
    // With subsidy 50, inputs 10, outputs 9 and a coinbase of 48 it is (10 + 50) - (9 + 48) = 3.
    // On reversal those amounts are gone but the 3 is still in the unspendable total, so the
    // difference is -3 and the same additions take it out. This is why no sign appears here and
    // why it must come last.
    const CAmount unclaimed{(t.total_prevout_spent_amount + t.total_subsidy) -
                            (t.total_new_outputs_ex_coinbase_amount + t.total_coinbase_amount +
                             t.total_unspendable_amount)};
    t.total_unspendables_unclaimed_rewards += unclaimed;
    t.total_unspendable_amount += unclaimed;
}

// Takes the state by value, so finalizing works on a copy and the caller's state can go on taking
// blocks.
uint256 Digest(MuHash3072 utxo_hash)
{
    uint256 out;
    utxo_hash.Finalize(out);
    return out;
}

} // namespace

fs::path CoinStatsIndexPath(const ArgsManager& args)
{
    return args.GetDataDirectory(/*network=*/true) / "indexes" / "coinstats" / "db";
}

CoinStatsIndex::CoinStatsIndex(std::unique_ptr<interfaces::Chain> chain, size_t cache_size, bool in_memory, bool wipe)
    : BaseIndex{std::move(chain), "coinstatsindex"},
      m_database{[&] {
          const fs::path path{CoinStatsIndexPath(NodeArgs())};
          // Done inside the initializer because the database is opened as the member is built, and
          // its parent directory has to exist by then.
          if (!in_memory) CreateDirectoriesIfMissing(path.parent_path());
          return std::make_unique<Database>(NodeArgs(), path, cache_size, in_memory, wipe);
      }()}
{
    // Gives the totals the digest of the empty set, so that they match m_utxo_hash even before
    // CustomInit runs.
    m_totals.muhash = Digest(m_utxo_hash);
}

CoinStatsIndex::~CoinStatsIndex()
{
    // The sync thread and a validation callback still running use the database: both end before it goes.
    RequestInterrupt();
    StopSync();
}

bilingual_str CoinStatsIndex::DisableOptionHint() const
{
    return bilingual_str::FromLiteral(_("set -coinstatsindex=0"));
}

bool CoinStatsIndex::CustomAppend(const interfaces::BlockInfo& block)
{
    // Worked on copies: a block that fails half-way leaves the values of the best block.
    MuHash3072 utxo_hash{m_utxo_hash};
    CoinStatsRecord totals{m_totals};
    assert(block.data);
    const CBlockIndex* index;
    {
        // The lock covers the lookup alone; the hashing of the block below runs outside this
        // scope.
        std::lock_guard lock{cs_main};
        index = m_chainstate->m_blockman.LookupBlockIndex(block.hash);
    }
    if (!index) return false;
    CBlockUndo undo;
    // Genesis has neither undo data nor a parent; ApplyBlock does not read the empty undo at
    // height 0.
    if (block.height > 0) {
        if (!ReadUndoOrStop(undo, *index, "CustomAppend")) return false;
        assert(block.prev_hash);
        // Only the presence of the parent's record matters, its content is dropped: the block must
        // follow one that is already indexed.
        if (!PreviousRecord(*m_database, block.height, *block.prev_hash, "CustomAppend")) return false;
    }
    try {
        ApplyBlock(utxo_hash, totals, *block.data, &undo, *index, +1);
    } catch (const std::out_of_range&) {
        LogError("%s: undo data of block %s does not match its transactions\n", "CustomAppend", block.hash.ToString());
        return false;
    }
    totals.muhash = Digest(utxo_hash);
    // Written at once, not with the commit batch, so after a crash records may stand above the
    // last committed block. CustomInit reads only the best block's record, and later appends
    // overwrite the higher ones.
    if (!m_database->Store(DBHeightKey{block.height}, HeightValue{block.hash, totals})) return false;
    m_utxo_hash = utxo_hash;
    m_totals = totals;
    return true;
}

bool CoinStatsIndex::CustomCommit(CDBBatch& batch)
{
    // Sharing the batch with the locator keeps the state and the best block in step; written
    // apart, a crash between them would make CustomInit find a digest that differs from the
    // block's record.
    batch.Put(DB_MUHASH, m_utxo_hash);
    return true;
}

bool CoinStatsIndex::CustomInit(const std::optional<interfaces::BlockRef>& block)
{
    const auto corrupted = [this] {
        LogError("%s: Cannot read current %s state; index may be corrupted\n", "CustomInit", GetName());
        return false;
    };
    MuHash3072 utxo_hash;
    if (!m_database->Fetch(DB_MUHASH, utxo_hash)) {
        // A key that is present but cannot be read is damage; an absent key means nothing was
        // committed yet, and the state starts as the empty set.
        if (m_database->Contains(DB_MUHASH)) return corrupted();
        utxo_hash = MuHash3072{};
    }
    CoinStatsRecord totals;
    totals.muhash = Digest(utxo_hash);
    if (block) {
        const std::optional<CoinStatsRecord> record{LookUpRecord(*m_database, block->hash, block->height)};
        // The committed state must produce the digest stored for the best block. This also catches
        // a missing state: the empty set's digest matches only a record whose set is empty, as
        // after genesis.
        if (!record || record->muhash != totals.muhash) return corrupted();
        totals = *record;
    }
    m_utxo_hash = utxo_hash;
    m_totals = totals;
    return true;
}

bool CoinStatsIndex::CustomRewind(CDBBatch& batch, const interfaces::BlockRef& current_tip,
                                  const interfaces::BlockRef& new_tip)
{
    // The records of the blocks leaving the index's chain stay reachable by hash once their heights are reused;
    // they are written with the commit that follows, before any height is.
    {
        const std::unique_ptr<CDBIterator> it{m_database->NewIterator()};
        // Both ends are included: from tip 105 back to 102, the records of 102 to 105 are copied,
        // while the walk below reverses 105, 104 and 103. Each key must be exactly the next
        // height, so a gap fails the rewind.
        it->Seek(DBHeightKey{new_tip.height});
        for (int32_t height = new_tip.height; height <= current_tip.height; ++height) {
            DBHeightKey key;
            if (!it->IsValid() || !it->DecodeKey(key) || key.height != height) {
                LogError("%s: unexpected key in %s: expected (%c, %d)\n", "CopyHeightIndexToHashIndex", GetName(),
                         char(DB_BLOCK_HEIGHT), height);
                return false;
            }
            HeightValue value;
            if (!it->DecodeValue(value)) {
                LogError("%s: unable to read value in %s at key (%c, %d)\n", "CopyHeightIndexToHashIndex", GetName(),
                         char(DB_BLOCK_HEIGHT), height);
                return false;
            }
            batch.Put(HashKey(value.first), value.second);
            it->Advance();
        }
    }

    std::lock_guard lock{cs_main};
    const CBlockIndex* index{m_chainstate->m_blockman.LookupBlockIndex(current_tip.hash)};
    const CBlockIndex* target{m_chainstate->m_blockman.LookupBlockIndex(new_tip.hash)};
    if (!index || !target) return false;
    // Goes from the old tip down, one parent at a time, because each reversal starts from the
    // values its predecessor left. Running out of ancestors before reaching the target fails the
    // rewind.
    while (index != target) {
        CBlock block;
        if (!ReadBlockOrStop(block, *index, "CustomRewind")) return false;
        if (!ReverseBlock(block, *index)) return false;
        index = index->GetAncestor(index->nHeight - 1);
        if (!index) return false;
    }
    return true;
}

bool CoinStatsIndex::ReverseBlock(const CBlock& block, const CBlockIndex& block_index)
{
    MuHash3072 utxo_hash{m_utxo_hash};
    CoinStatsRecord totals{m_totals};
    CBlockUndo undo;
    std::optional<CoinStatsRecord> previous;
    if (block_index.nHeight > 0) {
        if (!ReadUndoOrStop(undo, block_index, "ReverseBlock")) return false;
        // Read from the database, where the hash records just put into the batch are not visible
        // yet; the parent is normally still found by its height, which no new block has taken.
        previous = PreviousRecord(*m_database, block_index.nHeight, block_index.pprev->GetBlockHash(),
                                  "ReverseBlock");
        if (!previous) return false;
    }
    try {
        ApplyBlock(utxo_hash, totals, block, &undo, block_index, -1);
    } catch (const std::out_of_range&) {
        LogError("%s: undo data of block %s does not match its transactions\n", "ReverseBlock",
                 block_index.GetBlockHash().ToString());
        return false;
    }
    totals.muhash = Digest(utxo_hash);
    // Compares the digest and every counter, so a wrong undo value shows up here even if the hash
    // work went through. Genesis has no parent record and skips the test.
    if (previous && totals != *previous) {
        // Only a damaged index database gets here; the rewind fails and the node stops in order.
        LogError("%s: the statistics after reversing block %s differ from the stored ones of its parent\n",
                 "ReverseBlock", block_index.GetBlockHash().ToString());
        return false;
    }
    m_utxo_hash = utxo_hash;
    m_totals = totals;
    return true;
}

std::optional<CCoinsStats> CoinStatsIndex::FindStats(const CBlockIndex& block_index) const
{
    CCoinsStats stats{block_index.nHeight, block_index.GetBlockHash()};
    stats.from_index = true;
    const std::optional<CoinStatsRecord> record{LookUpRecord(*m_database, block_index.GetBlockHash(),
                                                             block_index.nHeight)};
    // A block without a record yields nothing rather than statistics filled with zeros.
    if (!record) return std::nullopt;
    // The set hash reported is the stored MuHash digest, not a hash computed for this call.
    stats.hash_serialized = record->muhash;
    stats.output_count = record->transaction_output_count;
    stats.bogo_size = record->bogo_size;
    stats.total_amount = record->total_amount;
    stats.total_subsidy = record->total_subsidy;
    stats.total_unspendable_amount = record->total_unspendable_amount;
    stats.total_prevout_spent_amount = record->total_prevout_spent_amount;
    stats.total_new_outputs_ex_coinbase_amount = record->total_new_outputs_ex_coinbase_amount;
    stats.total_coinbase_amount = record->total_coinbase_amount;
    stats.total_unspendables_genesis_block = record->total_unspendables_genesis_block;
    stats.total_unspendables_bip30 = record->total_unspendables_bip30;
    stats.total_unspendables_scripts = record->total_unspendables_scripts;
    stats.total_unspendables_unclaimed_rewards = record->total_unspendables_unclaimed_rewards;
    return stats;
}
