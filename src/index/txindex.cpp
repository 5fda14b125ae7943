#include <index/txindex.h>

#include <common/args.h>
#include <logging.h>
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <serialize.h>
#include <streams.h>
#include <util/fs.h>
#include <util/syserror.h>
#include <validation.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <utility>
#include <vector>

std::unique_ptr<TxIndex> g_transaction_index;

namespace {

constexpr uint8_t DB_TXINDEX{'t'};

} // namespace

/** Where a transaction lies: the block's file and data position, and the transaction's offset after the header. */
struct TxDiskPosition {
    int32_t file{-1};
    uint64_t block_pos{0};
    uint32_t tx_offset{0};

    SERIALIZE_METHODS(TxDiskPosition, obj)
    {
        READWRITE(VARINT_MODE(obj.file, VarIntMode::NONNEGATIVE_SIGNED), VARINT(obj.block_pos), VARINT(obj.tx_offset));
    }
};

class TxIndex::Database : public BaseIndex::Database
{
public:
    Database(const ArgsManager& args, size_t cache_size, bool in_memory, bool wipe)
        : BaseIndex::Database{args, args.GetDataDirectory(/*network=*/true) / "indexes" / "txindex", cache_size,
                              in_memory, wipe}
    {
    }

    bool LoadPosition(const Txid& txid, TxDiskPosition& pos) const { return Fetch(std::pair{DB_TXINDEX, txid}, pos); }

    bool StorePositions(const std::vector<std::pair<Txid, TxDiskPosition>>& positions)
    {
        CDBBatch batch{*this};
        for (const auto& [txid, pos] : positions) batch.Put(std::pair{DB_TXINDEX, txid}, pos);
        return WriteBatch(batch, /*sync=*/false);
    }
};

TxIndex::TxIndex(std::unique_ptr<interfaces::Chain> chain, size_t cache_size, bool in_memory, bool wipe)
    : BaseIndex{std::move(chain), "txindex"}, m_db{std::make_unique<Database>(NodeArgs(), cache_size, in_memory, wipe)}
{
}

TxIndex::~TxIndex()
{
    // The sync thread and a validation callback still running use the database: both end before it goes.
    RequestInterrupt();
    StopSync();
}

BaseIndex::Database& TxIndex::IndexDatabase() const { return *m_db; }

bilingual_str TxIndex::DisableOptionHint() const { return bilingual_str::FromLiteral(_("set -txindex=0")); }

bool TxIndex::CustomAppend(const interfaces::BlockInfo& block)
{
    // The genesis block's transactions are not spendable and never indexed.
    if (block.height == 0) return true;
    assert(block.data);
    const CBlock& data{*block.data};
    TxDiskPosition pos{.file = block.file_index, .block_pos = block.data_offset,
                       .tx_offset = uint32_t(CompactSizeLength(data.vtx.size()))};
    std::vector<std::pair<Txid, TxDiskPosition>> positions;
    positions.reserve(data.vtx.size());
    for (const CTransactionRef& tx : data.vtx) {
        positions.emplace_back(tx->GetHash(), pos);
        pos.tx_offset += uint32_t(GetSerializedSize(TX_PARAMS_WITNESS(*tx)));
    }
    return m_db->StorePositions(positions);
}

bool TxIndex::FindTx(const Txid& txid, uint256& block_hash, CTransactionRef& tx, node::ReadBackResult* block_read) const
{
    TxDiskPosition pos;
    if (!m_db->LoadPosition(txid, pos)) return false;

    AutoFile file{m_chainstate->m_blockman.OpenBlockFile(FlatFilePos{pos.file, pos.block_pos}, /*read_only=*/true)};
    if (file.IsNull()) {
        LogError("%s: OpenBlockFile failed\n", "FindTx");
        return false;
    }
    bool found{false};
    try {
        CBlockHeader header;
        file >> header;
        file.seek(pos.tx_offset, SEEK_CUR);
        CTransactionRef read{std::make_shared<const CTransaction>(deserialize, TX_PARAMS_WITNESS, file)};
        if (read->GetHash() != txid) {
            LogError("%s: txid mismatch\n", "FindTx");
        } else {
            block_hash = GetBlockIdentity(header);
            tx = std::move(read);
            found = true;
        }
    } catch (const std::exception& e) {
        LogError("%s: Deserialize or I/O error - %s\n", "FindTx", e.what());
    }
    if (file.fclose() != 0) LogError("Failed to close file: %s", SystemErrorString(errno));
    if (!found) return false;
    // The bytes at the recorded offset are the transaction only if the stored copy is the block: a damaged witness
    // leaves the txid as it was. A copy this run found sound, where the index points, vouches for them; any other
    // is read whole and checked once (which marks it), and the transaction taken from it.
    const CBlockIndex* entry;
    node::StoredCopy copy;
    {
        std::lock_guard lock{cs_main};
        entry = m_chainstate->m_blockman.LookupBlockIndex(block_hash);
        if (entry) copy = node::StoredCopyOf(*entry);
    }
    if (!entry || (copy.checked_size != 0 && copy.pos == FlatFilePos{pos.file, pos.block_pos})) {
        return true;
    }
    CBlock block;
    const node::ReadBackResult read{m_chainstate->m_blockman.ReadBlockAtIndex(block, *entry)};
    if (block_read) *block_read = read;
    if (read != node::ReadBackResult::OK) {
        tx.reset();
        return false;
    }
    for (const CTransactionRef& in_block : block.vtx) {
        if (in_block->GetHash() == txid) {
            tx = in_block;
            return true;
        }
    }
    LogError("%s: transaction %s not in block %s\n", "FindTx", txid.GetHex(), block_hash.GetHex());
    tx.reset();
    return false;
}
