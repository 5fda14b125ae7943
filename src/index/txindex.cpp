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

fs::path TxIndexPath(const ArgsManager& args)
{
    return args.GetDataDirectory(/*network=*/true) / "indexes" / "txindex";
}

class TxIndex::Database : public BaseIndex::Database
{
public:
    Database(const ArgsManager& args, size_t cache_size, bool in_memory, bool wipe)
        : BaseIndex::Database{args, TxIndexPath(args), cache_size, in_memory, wipe}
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
    node::ReadBackResult local;
    node::ReadBackResult& read{block_read ? *block_read : local};
    read = {};
    tx.reset();

    // The block's header where the index points, and the bytes at the transaction's offset: the header names the
    // block, and the bytes are the transaction when they read as it and the copy is the block.
    const FlatFilePos block_pos{pos.file, pos.block_pos};
    CBlockHeader header;
    CTransactionRef at_offset;
    {
        AutoFile file{m_chainstate->m_blockman.OpenBlockFileForRead(block_pos, read)};
        if (file.IsNull()) {
            LogError("%s: OpenBlockFile failed\n", "FindTx");
            return false;
        }
        try {
            file >> header;
        } catch (const std::exception& e) {
            LogError("%s: Deserialize or I/O error - %s\n", "FindTx", e.what());
            read = node::ReadBackResult::NotTheBlock();
            return false;
        }
        try {
            file.seek(pos.tx_offset, SEEK_CUR);
            at_offset = std::make_shared<const CTransaction>(deserialize, TX_PARAMS_WITNESS, file);
            if (at_offset->GetHash() != txid) {
                LogError("%s: txid mismatch\n", "FindTx");
                at_offset.reset();
            }
        } catch (const std::exception& e) {
            LogError("%s: Deserialize or I/O error - %s\n", "FindTx", e.what());
        }
        if (file.fclose() != 0) LogError("Failed to close file: %s", SystemErrorString(errno));
    }
    block_hash = GetBlockIdentity(header);
    const CBlockIndex* entry;
    node::StoredCopy copy;
    {
        std::lock_guard lock{cs_main};
        entry = m_chainstate->m_blockman.LookupBlockIndex(block_hash);
        if (entry) copy = node::StoredCopyOf(*entry);
    }
    // A header that names no block of the index is not the block's: the copy holds nothing the chain knows of.
    if (!entry) {
        LogError("%s: the header at %s names no block of the index\n", "FindTx", block_pos.Describe());
        read = node::ReadBackResult::NotTheBlock();
        return false;
    }
    // The bytes at the recorded offset are the transaction only if the stored copy is the block: a damaged witness
    // leaves the txid as it was. A copy found sound in this run, where the index points, stands for them; any
    // other, and one whose bytes there are not the transaction (a changed amount, say), is read whole and checked
    // (which notes it found sound), and the transaction taken from it.
    if (at_offset && copy.found_sound_size != 0 && copy.pos == block_pos) {
        tx = std::move(at_offset);
        return true;
    }
    CBlock block;
    read = m_chainstate->m_blockman.ReadBlockAtIndex(block, *entry);
    if (!read.IsOk()) return false;
    for (const CTransactionRef& in_block : block.vtx) {
        if (in_block->GetHash() == txid) {
            tx = in_block;
            return true;
        }
    }
    LogError("%s: transaction %s not in block %s\n", "FindTx", txid.GetHex(), block_hash.GetHex());
    return false;
}
