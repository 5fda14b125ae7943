#include <index/blockfilterindex.h>

#include <chain.h>
#include <common/args.h>
#include <crypto/common.h>
#include <dbwrapper.h>
#include <hash.h>
#include <kernel/cs_main.h>
#include <logging.h>
#include <node/blockstorage.h>
#include <streams.h>
#include <textformat.h>
#include <undo.h>
#include <util/check.h>
#include <util/descriptor_room.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/syserror.h>
#include <validation.h>

#include <array>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <exception>
#include <ios>
#include <map>
#include <span>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace {

constexpr uint8_t DB_FILTER_BLOCK_HASH{'s'};
constexpr uint8_t DB_FILTER_HEIGHT{'t'};
constexpr uint8_t DB_FILTER_POS{'P'};

//! Filter files grow in chunks of this size and end at the second figure.
constexpr unsigned int FLTR_FILE_CHUNK_SIZE{0x100000};
constexpr unsigned int MAX_FLTR_FILE_SIZE{0x1000000};

//! Checkpoint headers ("cfcheckpt") lie at multiples of this height; the cache holds at most CF_HEADERS_CACHE_MAX.
constexpr int CFCHECKPT_INTERVAL{1000};
constexpr size_t CF_HEADERS_CACHE_MAX{2000};

/** 't' and the height big-endian, so that the height records sort by height. */
struct FilterHeightKey {
    int height{0};

    FilterHeightKey() = default;
    explicit FilterHeightKey(int h) : height{h} {}

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        std::array<unsigned char, 5> bytes{DB_FILTER_HEIGHT};
        WriteBE32(bytes.data() + 1, uint32_t(height));
        s.write(std::as_bytes(std::span{bytes}));
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        if (ser_readdata8(s) != DB_FILTER_HEIGHT) {
            throw std::ios_base::failure("Invalid format for block filter index DB height key");
        }
        std::array<unsigned char, 4> bytes;
        s.read(std::as_writable_bytes(std::span{bytes}));
        height = int(ReadBE32(bytes.data()));
    }
};

auto FilterHashKey(const uint256& hash) { return std::pair{DB_FILTER_BLOCK_HASH, hash}; }

/** The value of a height record: the block it describes, then its record. */
using FilterHeightValue = std::pair<uint256, DBVal>;

/** The process-wide index per filter type; the map holds each index in place, so its address stays fixed. */
std::map<BlockFilterType, BlockFilterIndex>& FilterIndexRegistry()
{
    static std::map<BlockFilterType, BlockFilterIndex> registry;
    return registry;
}

/** Opens a filter file. A write or a flush, which the index cannot go on without, is opened as block writes are: a
 *  lack of descriptors has the connections give some back first. A read answers its caller (a request) as it is. */
FILE* OpenFilterFile(const fs::path& path, const char* mode)
{
    if (std::string_view{mode} == "rb") return fsbridge::fopen(path, mode);
    return util::FopenGivenDescriptors(path, mode);
}

} // namespace

std::vector<fs::path> BlockFilterIndexPaths(const ArgsManager& args, BlockFilterType filter_type)
{
    const std::string& name{BlockFilterTypeToName(filter_type)};
    if (name.empty()) throw std::invalid_argument("unknown filter_type");
    const fs::path dir{args.GetDataDirectory(/*network=*/true) / "indexes" / "blockfilter" / fs::u8path(name)};
    return {dir, dir / "db"};
}

BlockFilterIndex::BlockFilterIndex(std::unique_ptr<interfaces::Chain> chain, BlockFilterType filter_type,
                                   size_t cache_size, bool in_memory, bool wipe)
    : BaseIndex{std::move(chain), BlockFilterTypeToName(filter_type) + " block filter index"},
      m_filter_kind{filter_type}
{
    const std::vector<fs::path> paths{BlockFilterIndexPaths(NodeArgs(), filter_type)};
    const fs::path& dir{paths.front()};
    const fs::path& database{paths.back()};
    CreateDirectoriesIfMissing(dir);
    m_index_db = std::make_unique<Database>(NodeArgs(), database, cache_size, in_memory, wipe);
    m_filter_files = std::make_unique<FlatFileSeq>(dir, FLTR_FILE_PREFIX, FLTR_FILE_CHUNK_SIZE, OpenFilterFile);
}

BlockFilterIndex::~BlockFilterIndex()
{
    // The sync thread and a validation callback still running use the database and the files: both end before
    // they go.
    RequestInterrupt();
    StopSync();
}

bilingual_str BlockFilterIndex::DisableOptionHint() const
{
    return textformat::FormatBilingual(_("remove \"%s\" from -blockfilterindex"), BlockFilterTypeToName(m_filter_kind));
}

bool BlockFilterIndex::CustomInit(const std::optional<interfaces::BlockRef>& block)
{
    if (!m_index_db->Fetch(DB_FILTER_POS, m_write_pos)) {
        if (m_index_db->Contains(DB_FILTER_POS)) {
            LogError("%s: Cannot read current %s state; index may be corrupted\n", "CustomInit", GetName());
            return false;
        }
        // A new index starts at the beginning of the first file.
        m_write_pos = FlatFilePos{0, 0};
    }
    if (!block) {
        m_tip_header = uint256{};
        return true;
    }
    const std::optional<uint256> header{ReadFilterHeader(block->height, block->hash)};
    if (!header) {
        LogError("Cannot read last block filter header; index may be corrupted\n");
        return false;
    }
    m_tip_header = *header;
    return EraseHeightsAbove(block->height);
}

bool BlockFilterIndex::EraseHeightsAbove(int height)
{
    // Records above the best block were appended after the last commit (a kill came before the next one), or
    // describe blocks a rewind took off the chain, which their hash records describe as well. The first kind may
    // point at bytes that the filters appended from the committed position on overwrite: none may answer a lookup.
    CDBBatch batch{*m_index_db};
    const std::unique_ptr<CDBIterator> it{m_index_db->NewIterator()};
    for (it->Seek(FilterHeightKey{height + 1}); it->IsValid(); it->Advance()) {
        FilterHeightKey key;
        if (!it->DecodeKey(key)) break;
        batch.Delete(key);
    }
    if (!m_index_db->WriteBatch(batch, /*sync=*/false)) {
        LogError("%s: Failed to erase the records above height %d of %s\n", "CustomInit", height, GetName());
        return false;
    }
    return true;
}

AutoFile BlockFilterIndex::OpenFilterFileForWrite(const FlatFilePos& pos, const char* step)
{
    int error{0};
    FILE* file{m_filter_files->Open(pos, /*read_only=*/false, &error)};
    if (!file) {
        LogError("%s: Failed to open filter file %d\n", step, pos.nFile);
        // A write's open creates a missing file: any failure is one of the open itself, which leaves the file's
        // bytes as they are for once the cause (an owner, a mode, a lack of descriptors) is mended.
        if (error != 0) ReportCannotOpen(FlatFileResult::CannotOpen(m_filter_files->FileName(pos), error));
    }
    return AutoFile{file};
}

bool BlockFilterIndex::CustomCommit(CDBBatch& batch)
{
    const FlatFilePos& pos{m_write_pos};
    AutoFile file{OpenFilterFileForWrite(pos, "CustomCommit")};
    if (file.IsNull()) return false;
    if (!file.Commit()) {
        LogError("%s: Failed to commit filter file %d\n", "CustomCommit", pos.nFile);
        file.fclose();
        return false;
    }
    if (file.fclose() != 0) {
        LogError("Failed to close filter file %d after commit: %s", pos.nFile, SystemErrorString(errno));
        return false;
    }
    batch.Put(DB_FILTER_POS, pos);
    return true;
}

bool ReadFilterRecord(AutoFile& file, BlockFilterType filter_type, const uint256& expected_hash,
                      BlockFilter& filter_out)
{
    try {
        uint256 block_hash;
        std::vector<unsigned char> encoded;
        file >> block_hash >> encoded;
        if (Hash(encoded) != expected_hash) {
            LogError("Checksum mismatch in filter decode.\n");
            return false;
        }
        // The hash guards the bytes: they were checked when the filter was built.
        filter_out = BlockFilter::FromEncoded(filter_type, block_hash, std::move(encoded), /*skip_decode_check=*/true);
        return true;
    } catch (const std::exception& e) {
        LogError("%s: Failed to deserialize block filter from disk: %s\n", "ReadFilterFromDisk", e.what());
        return false;
    }
}

bool BlockFilterIndex::ReadFilterFromDisk(const FlatFilePos& pos, const uint256& expected_hash,
                                          BlockFilter& filter_out, FlatFileResult* failure) const
{
    int error{0};
    AutoFile file{m_filter_files->Open(pos, /*read_only=*/true, &error)};
    if (file.IsNull()) {
        // A missing file lost the record; any other failure says nothing of the record, which is there once the
        // cause (a lack of descriptors, a permission) is mended.
        if (failure && error != 0 && error != ENOENT) {
            *failure = FlatFileResult::CannotOpen(m_filter_files->FileName(pos), error);
        }
        return false;
    }
    const bool ok{ReadFilterRecord(file, m_filter_kind, expected_hash, filter_out)};
    if (file.fclose() != 0) LogError("Failed to close file: %s", SystemErrorString(errno));
    return ok;
}

size_t BlockFilterIndex::WriteFilterToDisk(FlatFilePos& pos, const BlockFilter& filter)
{
    assert(filter.GetFilterType() == GetFilterType());
    const std::vector<unsigned char>& encoded{filter.GetEncodedFilter()};
    const size_t data_size{uint256::size() + CompactSizeLength(encoded.size()) + encoded.size()};

    // A record never spans two files: one that would end beyond the limit starts the next file.
    if (pos.nPos + data_size > MAX_FLTR_FILE_SIZE) {
        AutoFile last_file{OpenFilterFileForWrite(pos, "WriteFilterToDisk")};
        if (last_file.IsNull()) return 0;
        if (!last_file.Truncate(pos.nPos)) {
            LogInfo("%s: Failed to truncate filter file %d\n", "WriteFilterToDisk", pos.nFile);
            return 0;
        }
        if (!last_file.Commit()) {
            LogInfo("%s: Failed to commit filter file %d\n", "WriteFilterToDisk", pos.nFile);
            last_file.fclose();
            return 0;
        }
        if (last_file.fclose() != 0) {
            LogError("Failed to close filter file %d after commit: %s", pos.nFile, SystemErrorString(errno));
            return 0;
        }
        pos = FlatFilePos{pos.nFile + 1, 0};
    }

    bool out_of_space{false};
    m_filter_files->Allocate(pos, data_size, out_of_space);
    if (out_of_space) {
        LogInfo("%s: out of disk space\n", "WriteFilterToDisk");
        return 0;
    }
    AutoFile file{OpenFilterFileForWrite(pos, "WriteFilterToDisk")};
    if (file.IsNull()) return 0;
    file << filter.GetBlockHash() << encoded;
    if (file.fclose() != 0) {
        LogError("Failed to close filter file %d: %s", pos.nFile, SystemErrorString(errno));
        return 0;
    }
    return data_size;
}

std::optional<uint256> BlockFilterIndex::ReadFilterHeader(int height, const uint256& expected_block_hash) const
{
    FilterHeightValue read_out;
    if (!m_index_db->Fetch(FilterHeightKey{height}, read_out)) return std::nullopt;
    if (read_out.first != expected_block_hash) {
        LogError("%s: previous block header belongs to unexpected block %s; expected %s\n", "ReadFilterHeader",
                 read_out.first.ToString(), expected_block_hash.ToString());
        return std::nullopt;
    }
    return read_out.second.header;
}

bool BlockFilterIndex::StoreFilter(const BlockFilter& filter, uint32_t height, const uint256& header)
{
    const size_t bytes_written{WriteFilterToDisk(m_write_pos, filter)};
    if (bytes_written == 0) return false;
    const FilterHeightValue value{filter.GetBlockHash(), DBVal{filter.FilterHash(), header, m_write_pos}};
    // On failure m_write_pos stays at the record: the next filter overwrites it.
    if (!m_index_db->Store(FilterHeightKey{int(height)}, value)) return false;
    m_write_pos.nPos += bytes_written;
    return true;
}

bool BlockFilterIndex::CustomAppend(const interfaces::BlockInfo& block)
{
    CBlockUndo block_undo;
    if (block.height > 0) {
        const CBlockIndex* index;
        {
            std::lock_guard lock{cs_main};
            index = m_chainstate->m_blockman.LookupBlockIndex(block.hash);
        }
        if (!index || !ReadUndoOrStop(block_undo, *index, "CustomAppend")) return false;
    }
    assert(block.data);
    const BlockFilter filter{BlockFilter::FromBlock(m_filter_kind, *block.data, block_undo)};
    // The filter is keyed by the block's identity, the hash the block index and every lookup use.
    assert(filter.GetBlockHash() == block.hash);
    const uint256 header{filter.HeaderAfter(m_tip_header)};
    if (!StoreFilter(filter, uint32_t(block.height), header)) return false;
    m_tip_header = header;
    return true;
}

bool CopyHeightIndexToHashIndex(CDBIterator& db_it, CDBBatch& batch, const std::string& index_name, int start_height,
                                int stop_height)
{
    db_it.Seek(FilterHeightKey{start_height});
    for (int height = start_height; height <= stop_height; ++height) {
        FilterHeightKey key;
        if (!db_it.IsValid() || !db_it.DecodeKey(key) || key.height != height) {
            LogError("%s: unexpected key in %s: expected (%c, %d)\n", "CopyHeightIndexToHashIndex", index_name,
                     char(DB_FILTER_HEIGHT), height);
            return false;
        }
        FilterHeightValue value;
        if (!db_it.DecodeValue(value)) {
            LogError("%s: unable to read value in %s at key (%c, %d)\n", "CopyHeightIndexToHashIndex", index_name,
                     char(DB_FILTER_HEIGHT), height);
            return false;
        }
        batch.Put(FilterHashKey(value.first), value.second);
        db_it.Advance();
    }
    return true;
}

bool BlockFilterIndex::CustomRewind(CDBBatch& batch, const interfaces::BlockRef& current_tip,
                                    const interfaces::BlockRef& new_tip)
{
    {
        const std::unique_ptr<CDBIterator> db_it{m_index_db->NewIterator()};
        // The blocks leaving the chain stay reachable by hash once new blocks take their heights. The write
        // position goes with the commit that follows, as at every commit.
        if (!CopyHeightIndexToHashIndex(*db_it, batch, GetName(), new_tip.height, current_tip.height)) return false;
    }
    const std::optional<uint256> header{ReadFilterHeader(new_tip.height, new_tip.hash)};
    // The framework's best block is an indexed block: its height record must be there.
    assert(header && "ReadFilterHeader(new_tip.height, new_tip.hash)");
    m_tip_header = *header;
    return true;
}

bool LookupEntry(const CDBWrapper& db, const CBlockIndex* block_index, DBVal& result)
{
    FilterHeightValue read_out;
    if (!db.Fetch(FilterHeightKey{block_index->nHeight}, read_out)) return false;
    if (read_out.first == block_index->GetBlockHash()) {
        result = std::move(read_out.second);
        return true;
    }
    // Another block holds the height now: this one was taken off the chain by a rewind.
    return db.Fetch(FilterHashKey(block_index->GetBlockHash()), result);
}

bool LookupRange(const CDBWrapper& db, const std::string& index_name, int start_height,
                 const CBlockIndex* stop_index, std::vector<DBVal>& results)
{
    if (start_height < 0) {
        LogError("%s: start height (%d) is negative\n", "LookupRange", start_height);
        return false;
    }
    if (start_height > stop_index->nHeight) {
        LogError("%s: start height (%d) is greater than stop height (%d)\n", "LookupRange", start_height,
                 stop_index->nHeight);
        return false;
    }
    const size_t results_size{size_t(stop_index->nHeight - start_height + 1)};
    std::vector<FilterHeightValue> values(results_size);

    const std::unique_ptr<CDBIterator> db_it{db.NewIterator()};
    db_it->Seek(FilterHeightKey{start_height});
    for (int height = start_height; height <= stop_index->nHeight; ++height) {
        FilterHeightKey key;
        if (!db_it->IsValid() || !db_it->DecodeKey(key) || key.height != height) return false;
        if (!db_it->DecodeValue(values[size_t(height - start_height)])) {
            LogError("%s: unable to read value in %s at key (%c, %d)\n", "LookupRange", index_name,
                     char(DB_FILTER_HEIGHT), height);
            return false;
        }
        db_it->Advance();
    }

    // The height records describe the index's chain; a stop block on another branch takes its own records there.
    results.resize(results_size);
    for (const CBlockIndex* block_index{stop_index}; block_index && block_index->nHeight >= start_height;
         block_index = block_index->pprev) {
        const size_t i{size_t(block_index->nHeight - start_height)};
        const uint256& block_hash{block_index->GetBlockHash()};
        if (values[i].first == block_hash) {
            results[i] = std::move(values[i].second);
            continue;
        }
        if (!db.Fetch(FilterHashKey(block_hash), results[i])) {
            LogError("%s: unable to read value in %s at key (%c, %s)\n", "LookupRange", index_name,
                     char(DB_FILTER_BLOCK_HASH), block_hash.ToString());
            return false;
        }
    }
    return true;
}

bool BlockFilterIndex::FindFilter(const CBlockIndex* block_index, BlockFilter& filter_out,
                                  FlatFileResult* failure) const
{
    DBVal entry;
    if (!LookupEntry(*m_index_db, block_index, entry)) return false;
    return ReadFilterFromDisk(entry.pos, entry.hash, filter_out, failure);
}

bool BlockFilterIndex::FindFilterHeader(const CBlockIndex* block_index, uint256& header_out) const
{
    // Held across the read: looking into the cache and filling it are one step.
    std::lock_guard lock{m_checkpoint_mutex};
    const bool is_checkpoint{block_index->nHeight % CFCHECKPT_INTERVAL == 0};
    if (is_checkpoint) {
        const auto it{m_checkpoint_headers.find(block_index->GetBlockHash())};
        if (it != m_checkpoint_headers.end()) {
            header_out = it->second;
            return true;
        }
    }
    DBVal entry;
    if (!LookupEntry(*m_index_db, block_index, entry)) return false;
    if (is_checkpoint && m_checkpoint_headers.size() < CF_HEADERS_CACHE_MAX) {
        m_checkpoint_headers.emplace(block_index->GetBlockHash(), entry.header);
    }
    header_out = entry.header;
    return true;
}

bool BlockFilterIndex::FindFilterRange(int start_height, const CBlockIndex* stop_index,
                                       std::vector<BlockFilter>& filters_out) const
{
    std::vector<DBVal> entries;
    if (!LookupRange(*m_index_db, GetName(), start_height, stop_index, entries)) return false;
    filters_out.resize(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!ReadFilterFromDisk(entries[i].pos, entries[i].hash, filters_out[i])) return false;
    }
    return true;
}

bool BlockFilterIndex::FindFilterHashRange(int start_height, const CBlockIndex* stop_index,
                                           std::vector<uint256>& hashes_out) const
{
    std::vector<DBVal> entries;
    if (!LookupRange(*m_index_db, GetName(), start_height, stop_index, entries)) return false;
    hashes_out.clear();
    hashes_out.reserve(entries.size());
    for (const DBVal& entry : entries) hashes_out.push_back(entry.hash);
    return true;
}

bool CreateFilterIndex(std::function<std::unique_ptr<interfaces::Chain>()> make_chain, BlockFilterType filter_type,
                       size_t cache_size, bool in_memory, bool wipe)
{
    auto& registry{FilterIndexRegistry()};
    if (registry.contains(filter_type)) return false;
    const auto [it, inserted] = registry.emplace(std::piecewise_construct, std::forward_as_tuple(filter_type),
                                                 std::forward_as_tuple(make_chain(), filter_type, cache_size,
                                                                       in_memory, wipe));
    return inserted;
}

BlockFilterIndex* FindBlockFilterIndex(BlockFilterType filter_type)
{
    auto& registry{FilterIndexRegistry()};
    const auto it{registry.find(filter_type)};
    return it == registry.end() ? nullptr : &it->second;
}

void ForEachFilterIndex(std::function<void(BlockFilterIndex&)> fn)
{
    for (auto& [type, index] : FilterIndexRegistry()) fn(index);
}

bool DestroyFilterIndex(BlockFilterType filter_type) { return FilterIndexRegistry().erase(filter_type) > 0; }

void DestroyAllFilterIndexes() { FilterIndexRegistry().clear(); }

ScanSlot& BlockFilterScanSlot()
{
    static ScanSlot slot;
    return slot;
}

BlockFiltersScanReserver::~BlockFiltersScanReserver()
{
    if (m_is_reserved) Release();
}

bool BlockFiltersScanReserver::TryReserve()
{
    CHECK_NONFATAL(!m_is_reserved);
    if (!BlockFilterScanSlot().TryTake()) return false;
    m_is_reserved = true;
    return true;
}

void BlockFiltersScanReserver::Release()
{
    if (!m_is_reserved) throw std::runtime_error("Attempt to release unreserved BlockFiltersScanReserver");
    BlockFilterScanSlot().Free();
    m_is_reserved = false;
}
