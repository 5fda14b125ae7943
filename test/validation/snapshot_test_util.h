// Helpers of the UTXO snapshot tests: sample coins, the set hash a coins database of them has, and snapshot files
// assembled field by field.

#ifndef ORRINDEL_TEST_VALIDATION_SNAPSHOT_TEST_UTIL_H
#define ORRINDEL_TEST_VALIDATION_SNAPSHOT_TEST_UTIL_H

#include <chain.h>
#include <coins.h>
#include <consensus/amount.h>
#include <kernel/chainparams.h>
#include <kernel/coinstats.h>
#include <kernel/notifications_interface.h>
#include <node/blockstorage.h>
#include <node/utxo_snapshot.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <serialize.h>
#include <streams.h>
#include <txdb.h>
#include <uint256.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace snapshot_test {

using CoinList = std::vector<std::pair<COutPoint, Coin>>;

inline Txid TxidOf(uint8_t first, uint8_t last)
{
    uint256 hash;
    hash.data()[0] = first;
    hash.data()[31] = last;
    return Txid::FromUint256(hash);
}

/**
 * Coins of four transactions, in the order a coins database cursor yields them (txid bytes, then index): a
 * coinbase output, a pay-to-key-hash, a pay-to-script-hash, a compressed-key script, a bare script, a zero amount,
 * output indexes past 252 (three-byte CompactSize) and heights 1 to max_height.
 */
inline CoinList SampleCoins(int max_height)
{
    const auto at{[&](int height) { return std::min(height, max_height); }};
    const CScript p2pkh{
        BuildScriptFrom(OP_DUP, OP_HASH160, std::vector<uint8_t>(20, 0x11), OP_EQUALVERIFY, OP_CHECKSIG)};
    const CScript p2sh{BuildScriptFrom(OP_HASH160, std::vector<uint8_t>(20, 0x22), OP_EQUAL)};
    std::vector<uint8_t> key(33, 0x33);
    key[0] = 0x02;
    const CScript p2pk{BuildScriptFrom(key, OP_CHECKSIG)};
    const CScript bare{BuildScriptFrom(OP_TRUE, OP_DROP, OP_TRUE)};

    CoinList coins;
    coins.emplace_back(COutPoint{TxidOf(0x01, 0), 0}, Coin{CTxOut{50 * COIN, p2pkh}, at(1), /*coinbase=*/true});
    coins.emplace_back(COutPoint{TxidOf(0x02, 0), 0}, Coin{CTxOut{1000, p2sh}, at(2), false});
    coins.emplace_back(COutPoint{TxidOf(0x02, 0), 3}, Coin{CTxOut{0, bare}, at(2), false});
    coins.emplace_back(COutPoint{TxidOf(0x02, 0), 300}, Coin{CTxOut{546, p2pk}, at(2), false});
    coins.emplace_back(COutPoint{TxidOf(0x03, 7), 1}, Coin{CTxOut{MAX_MONEY, bare}, at(max_height), false});
    coins.emplace_back(COutPoint{TxidOf(0xf0, 0), 2}, Coin{CTxOut{12345678, p2pkh}, at(3), true});
    return coins;
}

/** A coins database in memory holding the coins, with best_block as its best block. */
inline std::unique_ptr<CCoinsViewDB> DatabaseOf(const CoinList& coins, const uint256& best_block)
{
    auto db{std::make_unique<CCoinsViewDB>(
        DBParams{.path = "snapshot_test_memory", .cache_size = size_t{1} << 20, .in_memory = true}, CoinsDBOptions{})};
    CCoinsViewCache cache{db.get()};
    for (const auto& [outpoint, coin] : coins) cache.EmplaceCoinUnchecked(COutPoint{outpoint}, Coin{coin});
    cache.SetBestBlockHash(best_block);
    if (!cache.WriteBackAndClear()) throw std::runtime_error("coins not written");
    return db;
}

/** The serialized set hash that a coins database of exactly these coins at the block (hash, height) has. */
inline uint256 SerializedHashOf(const CoinList& coins, const uint256& block_hash, int32_t height)
{
    const std::unique_ptr<CCoinsViewDB> db{DatabaseOf(coins, block_hash)};
    CBlockIndex entry;
    entry.nHeight = height;
    entry.phashBlock = &block_hash;
    const std::optional<CCoinsStats> stats{kernel::ComputeUTXOStats(
        CoinStatsHashKind::SerializedHash, db.get(), [&](const uint256&) -> const CBlockIndex* { return &entry; })};
    if (!stats) throw std::runtime_error("no statistics");
    return stats->hash_serialized;
}

/** What a snapshot file should hold besides its coins; the defaults make a well-formed file. */
struct FileShape {
    std::optional<uint64_t> declared_coins{}; //!< default: the number of coins given
    std::vector<uint8_t> trailing{};          //!< bytes after the last group
    bool empty_group_first{false};            //!< a group of zero coins before the others
};

/** A snapshot file of the coins, consecutive coins of one txid forming one group. */
inline void WriteSnapshotFile(const fs::path& path, const MessageStartChars& magic, const uint256& base,
                              const CoinList& coins, const FileShape& shape = {})
{
    AutoFile file{fsbridge::fopen(path, "wb")};
    if (file.IsNull()) throw std::runtime_error("cannot create " + fs::PathToString(path));
    file << node::SnapshotMetadata{magic, base, shape.declared_coins.value_or(coins.size())};
    uint64_t written{0};
    if (shape.empty_group_first) node::WriteSnapshotCoinGroup(file, uint256{}, {}, written);
    for (size_t i = 0; i < coins.size();) {
        node::SnapshotCoinGroup group;
        const Txid txid{coins[i].first.hash};
        for (; i < coins.size() && coins[i].first.hash == txid; ++i) group.emplace_back(coins[i].first.n, coins[i].second);
        node::WriteSnapshotCoinGroup(file, txid.ToUint256(), group, written);
    }
    for (const uint8_t byte : shape.trailing) file << byte;
    if (file.fclose() != 0) throw std::runtime_error("cannot close " + fs::PathToString(path));
}

/** A chainstate manager for params over datadir (blocks under "blocks", the block index in memory) and no
 *  chainstate yet. Everything given must outlive it. */
inline std::unique_ptr<ChainstateManager> NewChainstateManager(const util::SignalInterrupt& interrupt,
                                                              const CChainParams& params, const fs::path& datadir,
                                                              kernel::Notifications& notifications)
{
    fs::create_directories(datadir / "blocks");
    ChainstateManager::Options options;
    options.chain_params = &params;
    options.datadir = datadir;
    options.notifications = &notifications;
    return std::make_unique<ChainstateManager>(
        interrupt, options,
        node::BlockManager::Options{
            .chainparams = params,
            .blocks_dir = datadir / "blocks",
            .notifications = notifications,
            .index_db_params = DBParams{.path = datadir / "blocks" / "index", .cache_size = 1 << 20, .in_memory = true},
        });
}

} // namespace snapshot_test

#endif // ORRINDEL_TEST_VALIDATION_SNAPSHOT_TEST_UTIL_H
