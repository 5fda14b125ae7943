#include <node/blockstorage.h>

#include <node/blocksdir_refusal.h>
#include <node/file_failure.h>

#include <arith_uint256.h>
#include <consensus/block_commitments.h>
#include <consensus/params.h>
#include <consensus/validation.h>
#include <consensus/work/kind.h>
#include <consensus/work/retarget.h>
#include <crypto/common.h>
#include <crypto/hex_base.h>
#include <hash.h>
#include <kernel/notifications_interface.h>
#include <logging.h>
#include <random.h>
#include <serialize.h>
#include <signet.h>
#include <textformat.h>
#include <undo.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/open_error.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>
#include <util/syserror.h>
#include <util/translation.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <system_error>

namespace {

constexpr uint8_t DB_BLOCK_FILES{'f'};
constexpr uint8_t DB_BLOCK_INDEX{'b'};
constexpr uint8_t DB_FLAG{'F'};
constexpr uint8_t DB_REINDEX_FLAG{'R'};
constexpr uint8_t DB_LAST_BLOCK{'l'};
constexpr uint8_t DB_PRUNE_LOCK{'L'};
constexpr uint8_t DB_TAKEIN_RESUME{'T'};

constexpr const char* FLAG_PRUNED_BLOCK_FILES{"prunedblockfiles"};

/**
 * The stored form of one index entry: version, height, status, transaction count, file and positions (only where the
 * status says the data exist), the flexible cap state, the work scale and the header. The header carries the
 * parent's identity as previous hash and, for a version-2 header, the entry's height as committed height.
 */
struct BlockIndexRecord {
    int32_t height{0};
    uint32_t status{0};
    uint32_t tx_count{0};
    int32_t file{0};
    uint64_t data_pos{0};
    uint64_t undo_pos{0};
    FlexWeightState flex;
    uint256 work_scale; // little-endian bytes of the 256-bit scale
    CBlockHeader header;

    BlockIndexRecord() = default;
    explicit BlockIndexRecord(const CBlockIndex& entry)
        : height{entry.nHeight}, status{entry.nStatus}, tx_count{entry.nTx}, file{entry.nFileNumber},
          data_pos{entry.nBlockDataPos}, undo_pos{entry.nBlockUndoPos}, flex{entry.m_flex_state},
          work_scale{Uint256FromArith(entry.m_work_scale)}, header{entry.RebuildHeader()}
    {
        header.committed_height = header.is_v2 ? entry.nHeight : 0;
    }

    SERIALIZE_METHODS(BlockIndexRecord, obj)
    {
        int32_t version{BLOCK_INDEX_RECORD_VERSION_FOR_SER};
        READWRITE(VARINT_MODE(version, VarIntMode::NONNEGATIVE_SIGNED));
        READWRITE(VARINT_MODE(obj.height, VarIntMode::NONNEGATIVE_SIGNED));
        READWRITE(VARINT(obj.status), VARINT(obj.tx_count));
        if (obj.status & (BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO)) READWRITE(VARINT_MODE(obj.file, VarIntMode::NONNEGATIVE_SIGNED));
        if (obj.status & BLOCK_HAVE_DATA) READWRITE(VARINT(obj.data_pos));
        if (obj.status & BLOCK_HAVE_UNDO) READWRITE(VARINT(obj.undo_pos));
        READWRITE(obj.flex.cap, obj.flex.counters.heavy, obj.flex.counters.light, obj.work_scale, obj.header);
    }

    static constexpr int32_t BLOCK_INDEX_RECORD_VERSION_FOR_SER{node::BLOCK_INDEX_RECORD_VERSION};
};

/** The stored value of a prune lock: description, first and last height. */
struct PruneLockRecord {
    node::PruneLockInfo* info;
    SERIALIZE_METHODS(PruneLockRecord, obj)
    {
        READWRITE(obj.info->desc, VARINT(obj.info->height_first), VARINT(obj.info->height_last));
    }
};

std::string MessageStartHex(std::span<const uint8_t> bytes) { return EncodeHex(bytes); }

fs::path NumberedBlockFilePath(const fs::path& blocks_dir, int32_t file)
{
    return blocks_dir / fs::u8path(textformat::format("blk%05u.dat", uint32_t(file)));
}

//! Whether the directory exists and has an entry in it.
bool DirectoryHoldsEntries(const fs::path& dir)
{
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return false;
    return fs::directory_iterator{dir, ec} != fs::directory_iterator{};
}

//! Whether the path is a file with bytes in it: an empty block file holds no block.
bool HoldsBytes(const fs::path& path)
{
    std::error_code ec;
    return fs::is_regular_file(path, ec) && fs::file_size(path, ec) > 0 && !ec;
}

//! Whether the directory holds a block file with bytes in it (an undo file alone holds no block).
bool DirectoryHoldsBlockFile(const fs::path& dir)
{
    std::error_code ec;
    for (fs::directory_iterator it{dir, ec}, end; !ec && it != end; it.increment(ec)) {
        if (fs::PathToString(it->path().filename()).starts_with("blk") && HoldsBytes(it->path())) return true;
    }
    return false;
}

} // namespace

namespace node {

bool IsBlockOrUndoFileName(const std::string& name)
{
    if (name.size() != 12 || !name.ends_with(".dat")) return false;
    return name.starts_with("blk") || name.starts_with("rev");
}

std::ostream& operator<<(std::ostream& os, const BlockfileType& type)
{
    switch (type) {
    case BlockfileType::NORMAL: return os << "normal";
    case BlockfileType::ASSUMED: return os << "assumed";
    }
    os.setstate(std::ios_base::failbit);
    return os;
}

std::string BlockfileCursor::ToString() const
{
    return textformat::format("BlockfileCursor(file_num=%d, undo_height=%d)", file_num, undo_height);
}

std::ostream& operator<<(std::ostream& os, const BlockfileCursor& cursor) { return os << cursor.ToString(); }

namespace {
std::string TypeText(BlockfileType type) { return type == BlockfileType::ASSUMED ? "assumed" : "normal"; }
} // namespace

namespace {

/**
 * The way out of a start refused over the key file: restore it, or remove what holds the chain, so that the node
 * downloads it again. The blocks directory goes with the chain state (an emptied blocks directory under a chain state
 * is refused, as a wrong -blocksdir is), and with the block index, which lies in "<data dir>/blocks/index", where the
 * blocks directory does not hold it (-blocksdir).
 */
std::string KeyFileWayOut(const BlockManager::Options& opts, const std::string& restore)
{
    const fs::path& index_dir{opts.index_db_params.path};
    const fs::path chainstate_dir{index_dir.parent_path().parent_path() / "chainstate"};
    const bool index_inside{index_dir.parent_path() == opts.blocks_dir};
    const std::string remove{index_inside ? textformat::format("%s and %s", fs::PathToString(opts.blocks_dir),
                                                               fs::PathToString(chainstate_dir))
                                          : textformat::format("%s, %s and %s", fs::PathToString(opts.blocks_dir),
                                                               fs::PathToString(index_dir),
                                                               fs::PathToString(chainstate_dir))};
    return textformat::format("%s (8 zero bytes if the directory was created with -blocksxor=0), or remove %s to "
                              "download the chain again.",
                              restore, remove);
}

/**
 * Reads the key file into `key`. A file that holds fewer bytes than a key, or that cannot be read, is refused with
 * the file and the way out named, and left as it is: the block files were written under the key it held, and a new
 * key written over it would lose them for good. A file that cannot be opened (its owner or mode, a lack of
 * descriptors) is no damaged key: FileOpenError names it, with no way out beyond mending the cause.
 */
void ReadStoredKey(const BlockManager::Options& opts, const fs::path& path,
                   std::array<std::byte, Obfuscation::KEY_SIZE>& key)
{
    const auto refusal{[&](const std::string& what) {
        return BlocksdirKeyRefusal{textformat::format(
            "The obfuscation key file %s %s. %s", fs::PathToString(path), what,
            KeyFileWayOut(opts, "Restore the key file that was written with the block files"))};
    }};
    errno = 0;
    FILE* file{fsbridge::fopen(path, "rb")};
    if (!file) {
        const int error{errno != 0 ? errno : EIO};
        if (FailureOfOpen(error) == FileFailure::CANNOT_OPEN) throw FileOpenError{path, error};
        throw refusal("cannot be read: " + SystemErrorString(error));
    }
    // Read up to the key's size: the count is what the file holds when it is shorter.
    size_t held{0};
    while (held < key.size()) {
        const size_t got{std::fread(key.data() + held, 1, key.size() - held, file)};
        if (got == 0) break;
        held += got;
    }
    const int read_error{std::ferror(file) ? (errno != 0 ? errno : EIO) : 0};
    (void)std::fclose(file); // opened for reading only: nothing to lose
    if (read_error != 0) throw refusal("cannot be read: " + SystemErrorString(read_error));
    if (held < key.size()) throw refusal(textformat::format("holds %u bytes, not %u", held, key.size()));
}

} // namespace

BlocksdirKey InitBlocksdirXorKey(const BlockManager::Options& opts)
{
    std::array<std::byte, Obfuscation::KEY_SIZE> key{};

    // A directory holding nothing but dot-files (a lock file, say) has never held blocks.
    bool directory_new{true};
    bool has_block_files{false};
    std::error_code listed;
    fs::directory_iterator entries{opts.blocks_dir, listed};
    // A directory that cannot be listed holds what it held: named as such, never taken for a new one.
    if (listed) throw FileOpenError{opts.blocks_dir, listed.value()};
    for (const auto& entry : entries) {
        const std::string name{fs::PathToString(entry.path().filename())};
        if (IsBlockOrUndoFileName(name)) {
            std::error_code ec;
            if (entry.is_regular_file(ec) && fs::file_size(entry.path(), ec) > 0 && !ec) has_block_files = true;
        }
        if (directory_new && !(entry.is_regular_file() && name.starts_with("."))) directory_new = false;
    }

    if (opts.blocks_xor && directory_new) {
        FastRandomContext rng;
        rng.FillBytes(std::span{key});
    }

    const fs::path xor_key_path{opts.blocks_dir / XOR_KEY_FILE_NAME};
    const bool stored{fs::exists(xor_key_path)};
    if (stored) {
        ReadStoredKey(opts, xor_key_path, key);
    } else if (has_block_files) {
        // The files were written under a key that is gone; a new (zero) key would make them unreadable for
        // good, and an index built over them would point at garbage.
        throw std::runtime_error{textformat::format(
            "The blocks directory %s holds block or undo files but its obfuscation key file %s is missing. %s",
            fs::PathToString(opts.blocks_dir), fs::PathToString(xor_key_path),
            KeyFileWayOut(opts, "Restore that file"))};
    }

    const Obfuscation obfuscation{std::span<const std::byte, Obfuscation::KEY_SIZE>{key}};
    if (!opts.blocks_xor && obfuscation) {
        throw std::runtime_error{textformat::format(
            "The blocksdir XOR-key can not be disabled when a random key was already stored! Stored key: '%s', "
            "stored path: '%s'.",
            obfuscation.ToHex(), fs::PathToString(xor_key_path))};
    }
    LogInfo("Using obfuscation key for blocksdir *.dat files (%s): '%s'\n", fs::PathToString(opts.blocks_dir),
            obfuscation.ToHex());
    return {obfuscation, stored};
}

void StoreBlocksdirXorKey(const fs::path& blocks_dir, const Obfuscation& key)
{
    const fs::path xor_key_path{blocks_dir / XOR_KEY_FILE_NAME};
    const auto bytes{key.GetKey()};
    // "x": a key file that appeared meanwhile is never replaced.
    AutoFile xor_key_file{fsbridge::fopen(xor_key_path, "wbx")};
    xor_key_file.write(std::span<const std::byte>{bytes});
    if (xor_key_file.fclose() != 0) {
        throw std::runtime_error{textformat::format("Error closing XOR key file %s: %s",
                                                    fs::PathToString(xor_key_path), SystemErrorString(errno))};
    }
}

namespace {

/**
 * Whether the stored bytes hold a record header under some key: a record stored under an 8-byte key shows its
 * message start and, 8 bytes on, the high half of its length field, which is zero for any length a file can hold,
 * under the same key bytes; the two XORed give the message start whatever the key. Zeros, and the fragment of a
 * record that a crash or a failing disk left, show none.
 */
bool HoldsRecordUnderSomeKey(std::span<const std::byte> stored, const MessageStartChars& magic)
{
    for (size_t pos{0}; pos + RECORD_HEADER_BYTES <= stored.size(); ++pos) {
        bool match{true};
        for (size_t i{0}; match && i < magic.size(); ++i) {
            match = (stored[pos + i] ^ stored[pos + Obfuscation::KEY_SIZE + i]) == std::byte(magic[i]);
        }
        if (match) return true;
    }
    return false;
}

} // namespace

bool BlockFilesReadUnderKey(const fs::path& blocks_dir, std::span<const int32_t> files, const Obfuscation& key,
                            const MessageStartChars& magic)
{
    bool other_key{false};
    for (const int32_t n : files) {
        const fs::path path{NumberedBlockFilePath(blocks_dir, n)};
        std::error_code ec;
        if (!fs::exists(path, ec)) continue;
        const uint64_t file_size{fs::file_size(path, ec)};
        if (ec) continue;
        std::FILE* file{fsbridge::fopen(path, "rb")};
        if (!file) continue;
        std::vector<std::byte> head(BLOCK_KEY_PROBE_BYTES);
        head.resize(std::fread(head.data(), 1, head.size(), file));
        std::fclose(file);
        // Pre-allocated tails and files emptied by pruning hold only zeros, and a file too short for a block holds
        // no record under any key: they say nothing about the key.
        if (head.size() < RECORD_HEADER_BYTES + BLOCK_HEADER_V2_SERIALIZED_SIZE ||
            std::all_of(head.begin(), head.end(), [](std::byte b) { return b == std::byte{0}; })) {
            continue;
        }
        if (!other_key) other_key = HoldsRecordUnderSomeKey(head, magic);
        key(head, /*key_offset=*/0);
        // A record anywhere in the probe: a file whose first record was overwritten still shows the others.
        for (size_t pos{0}; pos + RECORD_HEADER_BYTES <= head.size(); ++pos) {
            if (std::memcmp(head.data() + pos, magic.data(), magic.size()) != 0) continue;
            const uint64_t length{ReadLE64(reinterpret_cast<const uint8_t*>(head.data()) + pos + magic.size())};
            if (length >= BLOCK_HEADER_V2_SERIALIZED_SIZE && length <= file_size) return true;
        }
    }
    // Files that hold no record under any key were damaged, not written under another key: that is no key fault.
    return !other_key;
}

bool BlockFilesReadUnderKey(const fs::path& blocks_dir, const Obfuscation& key, const MessageStartChars& magic)
{
    std::vector<int32_t> files;
    std::error_code ec;
    for (int32_t n{0}; fs::exists(NumberedBlockFilePath(blocks_dir, n), ec); ++n) files.push_back(n);
    return BlockFilesReadUnderKey(blocks_dir, files, key, magic);
}

namespace {

//! The block files an open block index records blocks in, read as the load reads them: up to the last file it
//! names, and on while further records follow.
RecordedBlockFiles RecordedFilesOf(const kernel::BlockTreeDB& db)
{
    RecordedBlockFiles recorded;
    recorded.index = RecordedBlockFiles::Index::READ;
    int32_t last_file{0};
    db.LoadLastBlockFile(last_file);
    for (int32_t file{0};; ++file) {
        CBlockFileInfo info;
        if (!db.LoadBlockFileInfo(file, info)) {
            if (file > last_file) break;
            continue;
        }
        if (info.blocks == 0) continue; // never used, or pruned
        recorded.files.push_back(file);
        if (info.height_last > 0) recorded.above_genesis = true;
    }
    return recorded;
}

} // namespace

RecordedBlockFiles ReadRecordedBlockFiles(const DBParams& params)
{
    if (params.in_memory) return {};
    RecordedBlockFiles unreadable;
    unreadable.index = RecordedBlockFiles::Index::UNREADABLE;
    std::error_code ec;
    const fs::directory_iterator entries{params.path, ec};
    if (ec && FailureOfOpen(ec.value()) == FileFailure::CANNOT_OPEN) {
        unreadable.open_error = std::make_exception_ptr(FileOpenError{params.path, ec.value()});
        return unreadable;
    }
    if (ec || entries == fs::directory_iterator{}) return {};
    DBParams read_params{params};
    read_params.wipe_existing = false;
    try {
        const kernel::BlockTreeDB db{read_params};
        return RecordedFilesOf(db);
    } catch (const std::exception& e) {
        LogInfo("The block index in %s does not read: %s\n", fs::PathToString(params.path), e.what());
        unreadable.open_error = std::current_exception();
        return unreadable;
    }
}

RecordedBlockFiles RecordedBlockFilesBeforeOpen(const DBParams& params, bool wipe_resumed)
{
    // A kill inside the wipe leaves a database that does not open (its CURRENT names a manifest already removed),
    // and the mark that resumes the wipe says it goes anyway: what it recorded counts for nothing.
    if (wipe_resumed) {
        return {.index = RecordedBlockFiles::Index::UNREADABLE, .files = {}, .above_genesis = false,
                .open_error = nullptr};
    }
    return ReadRecordedBlockFiles(params);
}

std::optional<std::string> BlocksdirRefusal(const RecordedBlockFiles& recorded, bool blocks_dir_given,
                                            const fs::path& blocks_dir, const fs::path& index_dir,
                                            const fs::path& chainstate_dir)
{
    const auto held{[&](int32_t file) { return HoldsBytes(NumberedBlockFilePath(blocks_dir, file)); }};
    bool refused{false};
    switch (recorded.index) {
    case RecordedBlockFiles::Index::READ:
        refused = recorded.above_genesis && std::none_of(recorded.files.begin(), recorded.files.end(), held);
        break;
    case RecordedBlockFiles::Index::UNREADABLE:
    case RecordedBlockFiles::Index::NONE:
        if (recorded.index == RecordedBlockFiles::Index::NONE &&
            (chainstate_dir.empty() || !DirectoryHoldsEntries(chainstate_dir))) {
            break; // a new data directory, or one whose chain was removed on purpose
        }
        refused = !DirectoryHoldsBlockFile(blocks_dir);
        break;
    }
    if (!refused) return std::nullopt;
    if (!blocks_dir_given) {
        // The data directory's own blocks directory: its files went, no other directory was ever named.
        return textformat::format(
            "The blocks directory %s holds none of the block files that the block index in %s records. To download "
            "the chain again, remove %s and %s.",
            fs::PathToString(blocks_dir), fs::PathToString(index_dir), fs::PathToString(index_dir),
            fs::PathToString(chainstate_dir));
    }
    return textformat::format(
        "The blocks directory %s holds none of the block files that the block index in %s records; check "
        "-blocksdir. To download the chain again instead, remove %s and %s.",
        fs::PathToString(blocks_dir), fs::PathToString(index_dir), fs::PathToString(index_dir),
        fs::PathToString(chainstate_dir));
}

bool RecordedChainHeld::NoneReadBack() const { return !not_opened && tip && tip->nHeight > 0 && read_back == 0; }

bool BlockIndexRead(const BlockManager& blockman)
{
    // The file records are loaded once every entry is: a load that broke off before has none.
    return blockman.m_blockfiles_indexed && blockman.FileInfoAt(0).has_value();
}

const CBlockIndex* BestBlockWithData(const BlockManager& blockman)
{
    std::lock_guard lock{cs_main};
    const CBlockIndex* best{nullptr};
    for (const auto& [hash, entry] : blockman.m_block_index) {
        if (!(entry.nStatus & BLOCK_HAVE_DATA) || !entry.HaveNumChainTxs() || (entry.nStatus & BLOCK_FAILED_MASK)) {
            continue;
        }
        if (!best || BlockIndexWorkOrder{}(best, &entry)) best = &entry;
    }
    return best;
}

RecordedChainHeld CheckRecordedChain(const BlockManager& blockman, const CBlockIndex* tip)
{
    RecordedChainHeld held;
    held.tip = tip;
    held.files_whole = true;
    // Where the blocks above the genesis block that the files present hold are, tip first.
    std::vector<std::pair<FlatFilePos, uint256>> present;
    {
        std::lock_guard lock{cs_main};
        // By file number: whether the file is present, and whether it holds at least its recorded bytes.
        std::map<int32_t, std::pair<bool, bool>> files;
        for (const CBlockIndex* entry{tip}; entry; entry = entry->pprev) {
            if (!(entry->nStatus & BLOCK_HAVE_DATA)) {
                held.files_whole = false;
                continue;
            }
            auto [it, added]{files.try_emplace(entry->nFileNumber)};
            if (added) {
                const fs::path path{blockman.BlockFilePath(FlatFilePos{entry->nFileNumber, 0})};
                const auto info{blockman.FileInfoAt(entry->nFileNumber)};
                std::error_code ec;
                const bool exists{fs::is_regular_file(path, ec)};
                const uint64_t size{exists ? fs::file_size(path, ec) : 0};
                it->second.first = !ec && size > 0;
                it->second.second = it->second.first && info && size >= info->size;
                if (!it->second.second) held.files_whole = false;
                // A file whose presence the system will not tell is not missing: the check names it.
                if (ec && FailureOfOpen(ec.value()) == FileFailure::CANNOT_OPEN) {
                    if (!held.not_opened) held.not_opened = ReadBackResult::CannotOpen(path, ec.value());
                } else if (!exists) {
                    held.files_lacking.emplace_back(entry->nFileNumber, RecordedChainHeld::Lack::MISSING);
                } else if (!ec && info && size < info->size) {
                    held.files_lacking.emplace_back(entry->nFileNumber, RecordedChainHeld::Lack::SHORT);
                }
            }
            if (entry->nHeight > 0 && it->second.first) {
                present.emplace_back(entry->DataPosition(), entry->GetBlockHash());
            }
        }
    }
    std::set<size_t> looked_at;
    for (int k{0}; k <= RECORDED_BLOCKS_SPREAD && !present.empty(); ++k) {
        looked_at.insert(size_t(k) * (present.size() - 1) / RECORDED_BLOCKS_SPREAD);
    }
    // A file already found missing or short is named once, for that.
    std::set<int32_t> lacking;
    for (const auto& [file, lack] : held.files_lacking) lacking.insert(file);
    for (const size_t i : looked_at) {
        CBlock block;
        ReadBackResult read;
        if (blockman.ReadBlockSkippingCommitments(block, present[i].first, present[i].second,
                                                  /*low_priority=*/false, &read)) {
            ++held.looked_at;
            ++held.read_back;
            continue;
        }
        // A file that is there and cannot be opened says nothing of the blocks in it: it is neither looked at nor
        // lacking, and the check names it.
        if (FailureOfRead(read) == FileFailure::CANNOT_OPEN) {
            if (!held.not_opened) held.not_opened = read;
            continue;
        }
        ++held.looked_at;
        // Its record's bytes are there and read as another block, or as none: damaged in place, or another
        // chain's; otherwise the file ends inside the record.
        if (lacking.insert(present[i].first.nFile).second) {
            held.files_lacking.emplace_back(present[i].first.nFile, blockman.HoldsRecordBytes(present[i].first)
                                                                        ? RecordedChainHeld::Lack::DAMAGED
                                                                        : RecordedChainHeld::Lack::SHORT);
        }
    }
    std::sort(held.files_lacking.begin(), held.files_lacking.end());
    return held;
}

std::string RecordedBlocksRefusal(const RecordedChainHeld& held, bool blocks_dir_given, const fs::path& blocks_dir,
                                  const fs::path& index_dir, const fs::path& chainstate_dir)
{
    if (blocks_dir_given) {
        // A directory the operator named: another node's, say, or another chain's.
        return textformat::format(
            "The block files in %s do not hold the blocks that the block index in %s records; check -blocksdir. To "
            "rebuild the block index from the files in that directory, restart with -reindex; to download the chain "
            "again, remove %s and %s.",
            fs::PathToString(blocks_dir), fs::PathToString(index_dir), fs::PathToString(index_dir),
            fs::PathToString(chainstate_dir));
    }
    // The data directory's own files, lost, cut or damaged there: nothing points at another directory, and a
    // rebuild from what is left keeps the chain up to the first block lost.
    std::string lacking;
    if (!held.files_lacking.empty()) {
        const auto& [file, lack]{held.files_lacking.front()};
        switch (lack) {
        case RecordedChainHeld::Lack::MISSING:
            lacking = textformat::format(" (blk%05u.dat is missing", unsigned(file));
            break;
        case RecordedChainHeld::Lack::SHORT:
            lacking = textformat::format(" (blk%05u.dat is shorter than recorded", unsigned(file));
            break;
        case RecordedChainHeld::Lack::DAMAGED:
            lacking = textformat::format(" (blk%05u.dat is damaged", unsigned(file));
            break;
        }
        if (held.files_lacking.size() > 1) {
            lacking += textformat::format(", and %u more files are missing, short or damaged",
                                          unsigned(held.files_lacking.size() - 1));
        }
        lacking += ")";
    }
    return textformat::format(
        "The block files in %s lack blocks that the block index in %s records%s. To rebuild the block index from the "
        "files in that directory, restart with -reindex; to download the chain again, remove %s and %s.",
        fs::PathToString(blocks_dir), fs::PathToString(index_dir), lacking, fs::PathToString(index_dir),
        fs::PathToString(chainstate_dir));
}

} // namespace node

// Block tree database ---------------------------------------------------------------------------------------------

namespace kernel {

BlockTreeDB::BlockTreeDB(const DBParams& params) : m_db{params} {}

BlockTreeDB::~BlockTreeDB() = default;

bool BlockTreeDB::Commit(CDBBatch& batch, bool sync)
{
    try {
        return m_db.WriteBatch(batch, sync);
    } catch (const dbwrapper_error& e) {
        LogError("%s: block tree database write failed: %s\n", "BlockTreeDB", e.what());
        return false;
    }
}

bool BlockTreeDB::WriteIndexBatch(const std::vector<std::pair<int32_t, const CBlockFileInfo*>>& file_infos,
                                  int32_t last_file, const std::vector<const CBlockIndex*>& entries,
                                  const node::PruneLockMap& prune_locks,
                                  const std::optional<node::TakeInResumePositions>& takein_resume)
{
    CDBBatch batch{m_db};
    for (const auto& [file, info] : file_infos) batch.Put(std::make_pair(DB_BLOCK_FILES, file), *info);
    batch.Put(DB_LAST_BLOCK, last_file);
    for (const CBlockIndex* entry : entries) {
        batch.Put(std::make_pair(DB_BLOCK_INDEX, entry->GetBlockHash()), BlockIndexRecord{*entry});
    }
    for (const auto& [name, info] : prune_locks) {
        if (info.temporary) continue;
        node::PruneLockInfo copy{info};
        batch.Put(std::make_pair(DB_PRUNE_LOCK, name), PruneLockRecord{&copy});
    }
    // In the batch of the file records and entries they go with: a kill never leaves one without the other.
    if (takein_resume && takein_resume->empty()) batch.Delete(DB_TAKEIN_RESUME);
    if (takein_resume && !takein_resume->empty()) batch.Put(DB_TAKEIN_RESUME, *takein_resume);
    return Commit(batch, /*sync=*/true);
}

bool BlockTreeDB::LoadBlockFileInfo(int32_t file, CBlockFileInfo& info) const
{
    return m_db.Fetch(std::make_pair(DB_BLOCK_FILES, file), info);
}

bool BlockTreeDB::LoadLastBlockFile(int32_t& file) const { return m_db.Fetch(DB_LAST_BLOCK, file); }

bool BlockTreeDB::LoadTakeInResume(node::TakeInResumePositions& positions) const
{
    positions.clear();
    if (!m_db.Contains(DB_TAKEIN_RESUME)) return true;
    return m_db.Fetch(DB_TAKEIN_RESUME, positions);
}

bool BlockTreeDB::SetReindexing(bool reindexing)
{
    CDBBatch batch{m_db};
    if (reindexing) {
        batch.Put(DB_REINDEX_FLAG, uint8_t{'1'});
    } else {
        batch.Delete(DB_REINDEX_FLAG);
    }
    // Synced: the rebuild's mark goes once the marker is on disk, and with the mark gone only the marker says that
    // the wiped index is to be rebuilt.
    return Commit(batch, /*sync=*/true);
}

bool BlockTreeDB::IsReindexing() const { return m_db.Contains(DB_REINDEX_FLAG); }

bool BlockTreeDB::StoreFlag(const std::string& name, bool value)
{
    CDBBatch batch{m_db};
    batch.Put(std::make_pair(DB_FLAG, name), value ? uint8_t{'1'} : uint8_t{'0'});
    return Commit(batch, /*sync=*/false);
}

bool BlockTreeDB::LoadFlag(const std::string& name, bool& value) const
{
    uint8_t ch{0};
    if (!m_db.Fetch(std::make_pair(DB_FLAG, name), ch)) return false;
    value = ch == uint8_t{'1'};
    return true;
}

bool BlockTreeDB::LoadBlockIndexGuts(const Consensus::Params& params,
                                     const std::function<CBlockIndex*(const uint256&)>& insert,
                                     const util::SignalInterrupt& interrupt)
{
    const std::unique_ptr<CDBIterator> it{m_db.NewIterator()};
    it->Seek(std::make_pair(DB_BLOCK_INDEX, uint256{}));

    for (; it->IsValid(); it->Advance()) {
        if (interrupt) return false;
        std::pair<uint8_t, uint256> key;
        if (!it->DecodeKey(key) || key.first != DB_BLOCK_INDEX) break;

        std::lock_guard lock{cs_main};
        BlockIndexRecord record;
        if (!it->DecodeValue(record)) {
            LogError("%s: failed to read value\n", "LoadBlockIndexGuts");
            return false;
        }
        // The stored committed height is not trusted; it is the entry's height for a version-2 header.
        record.header.committed_height = record.header.is_v2 ? record.height : 0;
        const uint256 identity{GetBlockIdentity(record.header)};

        CBlockIndex* entry{insert(identity)};
        entry->pprev = insert(record.header.hashPrevBlock);
        entry->nHeight = record.height;
        entry->nFileNumber = record.file;
        entry->nBlockDataPos = record.data_pos;
        entry->nBlockUndoPos = record.undo_pos;
        const CBlockHeader& h{record.header};
        entry->is_v2 = h.is_v2;
        entry->nVersion = h.nVersion;
        entry->hashMerkleRoot = h.hashMerkleRoot;
        entry->nTime = h.nTime;
        entry->nBits = h.nBits;
        entry->nNonce = h.nNonce;
        entry->nonce2 = h.nonce2;
        entry->nonce3 = h.nonce3;
        entry->extranonce = h.extranonce;
        entry->header_flags = h.header_flags;
        entry->time_offset = h.time_offset;
        entry->xor_key_mask_clear_bits = h.xor_key_mask_clear_bits;
        entry->xor_key = h.xor_key;
        entry->mm_rhs = h.mm_rhs;
        entry->txcount = h.txcount;
        entry->committed_height = h.committed_height;
        entry->nStatus = record.status;
        entry->nTx = record.tx_count;
        entry->m_flex_state = record.flex;
        entry->m_work_scale = ArithFromUint256(record.work_scale);
        if (entry->m_work_scale == 0) entry->m_work_scale = 1;

        // The genesis block is trusted by its hash in the parameters; on most networks its header does not meet
        // its own target.
        if (identity != params.hashGenesisBlock && !CheckProofOfWork(entry->RebuildHeader(), params)) {
            LogError("%s: CheckProofOfWork failed: %s\n", "LoadBlockIndexGuts", entry->Describe());
            return false;
        }
    }
    return true;
}

bool BlockTreeDB::StorePruneLock(const std::string& name, const node::PruneLockInfo& info)
{
    if (info.temporary) return true;
    node::PruneLockInfo copy{info};
    CDBBatch batch{m_db};
    batch.Put(std::make_pair(DB_PRUNE_LOCK, name), PruneLockRecord{&copy});
    return Commit(batch, /*sync=*/false);
}

bool BlockTreeDB::EraseStoredPruneLock(const std::string& name)
{
    CDBBatch batch{m_db};
    batch.Delete(std::make_pair(DB_PRUNE_LOCK, name));
    return Commit(batch, /*sync=*/false);
}

bool BlockTreeDB::LoadPruneLocks(node::PruneLockMap& locks, const util::SignalInterrupt& interrupt) const
{
    const std::unique_ptr<CDBIterator> it{m_db.NewIterator()};
    it->Seek(DB_PRUNE_LOCK);
    for (; it->IsValid(); it->Advance()) {
        if (interrupt) return false;
        std::pair<uint8_t, std::string> key;
        if (!it->DecodeKey(key) || key.first != DB_PRUNE_LOCK) return true;
        node::PruneLockInfo& info{locks[key.second]};
        PruneLockRecord record{&info};
        if (!it->DecodeValue(record)) {
            LogError("%s: failed to %s prune lock '%s'\n", "LoadPruneLocks", "read", key.second);
            return false;
        }
        info.temporary = false;
    }
    return true;
}

} // namespace kernel

// Block manager ---------------------------------------------------------------------------------------------------

namespace node {

BlockManager::BlockManager(const util::SignalInterrupt& interrupt, Options opts)
    : m_prune_enabled{opts.prune_target != 0},
      m_blocksdir_key{InitBlocksdirXorKey(opts)},
      m_key_file_stored{m_blocksdir_key.stored},
      m_opts{std::move(opts)},
      m_block_files{m_opts.blocks_dir, "blk", m_opts.fast_prune ? FAST_PRUNE_CHUNK_BYTES : BLOCK_FILE_CHUNK_BYTES,
                    m_opts.open_file},
      m_undo_files{m_opts.blocks_dir, "rev", UNDO_FILE_CHUNK_BYTES, m_opts.open_file},
      m_interrupt{interrupt}
{
    // The block files must read under the key, checked before anything is wiped: a rebuild over files that none
    // read would lose the block index and write a new genesis block over the first one, and a start over them
    // would read garbage and be refused for a corruption that no rebuild can mend. The files the index records are
    // looked at; when a rebuild is to replace an index that records none, those the reindex would read.
    const auto key_refusal{[&] {
        return BlocksdirKeyRefusal{textformat::format(
            "The block files in %s do not read under the obfuscation key in %s; restore the key file that was "
            "written with them",
            fs::PathToString(m_opts.blocks_dir), fs::PathToString(m_opts.blocks_dir / XOR_KEY_FILE_NAME))};
    }};
    const MessageStartChars& magic{m_opts.chainparams.MessageStart()};
    if (m_opts.index_db_params.wipe_existing) {
        const RecordedBlockFiles recorded{
            RecordedBlockFilesBeforeOpen(m_opts.index_db_params, m_opts.index_wipe_resumed)};
        if (recorded.index == RecordedBlockFiles::Index::READ && !recorded.files.empty()
                ? !BlockFilesReadUnderKey(m_opts.blocks_dir, recorded.files, BlocksDirKey(), magic)
                : !BlockFilesReadUnderKey(m_opts.blocks_dir, BlocksDirKey(), magic)) {
            throw key_refusal();
        }
    }
    m_index_db = std::make_unique<kernel::BlockTreeDB>(m_opts.index_db_params);
    if (!m_opts.index_db_params.wipe_existing &&
        !BlockFilesReadUnderKey(m_opts.blocks_dir, RecordedFilesOf(*m_index_db).files, BlocksDirKey(), magic)) {
        throw key_refusal();
    }
    if (m_opts.index_db_params.wipe_existing) {
        m_index_db->SetReindexing(true);
        m_blockfiles_indexed = false;
        if (m_prune_enabled) CleanupBlockRevFiles();
    }
}

BlockManager::~BlockManager() = default;

bool BlockManager::StoreKeyFileIfNew()
{
    std::lock_guard lock{cs_LastBlockFile};
    if (m_key_file_stored) return true;
    try {
        StoreBlocksdirXorKey(m_opts.blocks_dir, BlocksDirKey());
    } catch (const std::exception& e) {
        LogError("Failed to write the obfuscation key file of %s: %s\n", fs::PathToString(m_opts.blocks_dir),
                 e.what());
        return false;
    }
    m_key_file_stored = true;
    return true;
}

BlockfileType BlockManager::FileTypeForHeight(int32_t height) const
{
    if (m_snapshot_height && height >= *m_snapshot_height) return BlockfileType::ASSUMED;
    return BlockfileType::NORMAL;
}

int32_t BlockManager::HighestCursorFile() const
{
    std::lock_guard lock{cs_LastBlockFile};
    int32_t highest{0};
    for (const auto& cursor : m_blockfile_cursors) {
        if (cursor) highest = std::max(highest, cursor->file_num);
    }
    return highest;
}

std::optional<BlockfileCursor> BlockManager::CursorOf(BlockfileType type) const
{
    std::lock_guard lock{cs_LastBlockFile};
    return m_blockfile_cursors[size_t(type)];
}

uint64_t BlockManager::RecordedBlockCount() const
{
    std::lock_guard lock{cs_LastBlockFile};
    uint64_t blocks{0};
    for (const CBlockFileInfo& info : m_blockfile_info) blocks += info.blocks;
    return blocks;
}

int32_t BlockManager::NextFreeBlockFile(int32_t after) const
{
    int32_t file{after + 1};
    std::error_code ec;
    while (fs::exists(m_block_files.FileName({file, 0}), ec)) ++file;
    return file;
}

void BlockManager::MoveCursorsPast(int32_t highest_present, std::span<const BlockfileType> types)
{
    std::lock_guard lock{cs_LastBlockFile};
    int32_t last{std::max(highest_present, HighestCursorFile())};
    for (const BlockfileType type : types) {
        auto& cursor{m_blockfile_cursors[size_t(type)]};
        if (!cursor) continue; // an assumed cursor made later starts past every cursor, as always
        const int32_t file{NextFreeBlockFile(last)};
        cursor = BlockfileCursor{file, 0};
        if (m_blockfile_info.size() <= size_t(file)) m_blockfile_info.resize(size_t(file) + 1);
        m_dirty_file_infos.insert(file);
        LogDebug(VNLog::BLOCKSTORAGE, "[%s] blockfile cursor moved past the stored files to %s\n", TypeText(type),
                 cursor->ToString());
        last = file;
    }
}

void BlockManager::NoteFileReadUpTo(int32_t file, uint64_t end)
{
    std::lock_guard lock{cs_LastBlockFile};
    if (m_blockfile_info.size() <= size_t(file)) m_blockfile_info.resize(size_t(file) + 1);
    CBlockFileInfo& info{m_blockfile_info[size_t(file)]};
    if (info.size >= end) return;
    info.size = end;
    m_dirty_file_infos.insert(file);
}

TakeInResumePositions BlockManager::TakeInResume() const
{
    std::lock_guard lock{cs_LastBlockFile};
    return m_takein_resume;
}

void BlockManager::SetTakeInResume(TakeInResumePositions positions)
{
    std::lock_guard lock{cs_LastBlockFile};
    if (positions == m_takein_resume) return;
    m_takein_resume = std::move(positions);
    m_takein_resume_dirty = true;
}

void BlockManager::HoldBlockWrites()
{
    std::lock_guard lock{m_block_writes_mutex};
    m_block_writes_held = true;
}

void BlockManager::ReleaseBlockWrites()
{
    // Set before the import gives up: the writes stay held to the end of this run, and a waiting block is dropped.
    if (m_interrupt) return;
    {
        std::lock_guard lock{m_block_writes_mutex};
        m_block_writes_held = false;
    }
    m_block_writes_cv.notify_all();
}

bool BlockManager::AwaitBlockWrites() const
{
    std::unique_lock lock{m_block_writes_mutex};
    while (m_block_writes_held) {
        if (m_interrupt) return false;
        // The interrupt has no signal of its own here: it is looked at now and then.
        m_block_writes_cv.wait_for(lock, std::chrono::milliseconds{100});
    }
    return true;
}

uint64_t BlockManager::TotalFileBytes() const
{
    std::lock_guard lock{cs_LastBlockFile};
    uint64_t total{0};
    for (const CBlockFileInfo& info : m_blockfile_info) total += info.size + info.undo_size;
    return total;
}

std::optional<CBlockFileInfo> BlockManager::FileInfoAt(int32_t file) const
{
    std::lock_guard lock{cs_LastBlockFile};
    if (file < 0 || size_t(file) >= m_blockfile_info.size()) return std::nullopt;
    return m_blockfile_info[size_t(file)];
}

namespace {

bilingual_str BlockFlushText()
{
    return bilingual_str::FromLiteral(_("Flushing block file to disk failed. This is likely the result of an I/O error."));
}

bilingual_str UndoFlushText()
{
    return bilingual_str::FromLiteral(_("Flushing undo file to disk failed. This is likely the result of an I/O error."));
}

} // namespace

AutoFile BlockManager::OpenBlockFile(const FlatFilePos& pos, bool read_only) const
{
    return AutoFile{m_block_files.Open(pos, read_only), m_blocksdir_key.key};
}

AutoFile BlockManager::OpenForRead(const FlatFileSeq& files, const FlatFilePos& pos, ReadBackResult& failure) const
{
    int error{0};
    FILE* file{files.Open(pos, /*read_only=*/true, &error)};
    if (!file) {
        // A missing file is one the data are not in; any other failure says nothing of the file's bytes, which
        // are there once the cause (a lack of file descriptors, a permission) is mended.
        failure = error == 0 || IsMissingFileError(error) ? ReadBackResult::NotTheBlock()
                                                : ReadBackResult::CannotOpen(files.FileName(pos), error);
    }
    return AutoFile{file, m_blocksdir_key.key};
}

AutoFile BlockManager::OpenForWrite(const FlatFileSeq& files, const FlatFilePos& pos, FlatFileResult& failure) const
{
    int error{0};
    FILE* file{files.Open(pos, /*read_only=*/false, &error)};
    // A write's open creates a missing file: any failure is one of the open itself.
    if (!file) failure = FlatFileResult::CannotOpen(files.FileName(pos), error);
    return AutoFile{file, m_blocksdir_key.key};
}

AutoFile BlockManager::OpenUndoFile(const FlatFilePos& pos, bool read_only) const
{
    return AutoFile{m_undo_files.Open(pos, read_only), m_blocksdir_key.key};
}

bilingual_str BlockManager::ReportFlushFailure(const FlatFileResult& result, const bilingual_str& own_text) const
{
    // A file that could not be opened is named with the reason: it is not an I/O error, and nothing needs a repair.
    const bilingual_str text{result.GetKind() == FlatFileResult::Kind::CANNOT_OPEN ? CannotOpenMessage(result.Detail())
                                                                                  : own_text};
    m_opts.notifications.ReportFlushError(text);
    return text;
}

fs::path BlockManager::BlockFilePath(const FlatFilePos& pos) const { return m_block_files.FileName(pos); }

bool BlockManager::FlushUndoData(int32_t file, bool finalize, bilingual_str* reported)
{
    const FlatFileResult flushed{m_undo_files.Flush({file, m_blockfile_info[size_t(file)].undo_size}, finalize)};
    if (flushed.IsOk()) return true;
    const bilingual_str text{ReportFlushFailure(flushed, UndoFlushText())};
    if (reported) *reported = text;
    return false;
}

bool BlockManager::TruncateLeftFile(int32_t file, bool blocks, bool undo)
{
    const CBlockFileInfo& info{m_blockfile_info[size_t(file)]};
    bool success{true};
    if (blocks) {
        if (const FlatFileResult cut{m_block_files.Truncate({file, info.size})}; !cut.IsOk()) {
            ReportFlushFailure(cut, BlockFlushText());
            success = false;
        }
    }
    if (undo) {
        if (const FlatFileResult cut{m_undo_files.Truncate({file, info.undo_size})}; !cut.IsOk()) {
            ReportFlushFailure(cut, UndoFlushText());
            success = false;
        }
    }
    return success;
}

bool BlockManager::FlushBlockAndUndoFiles(int32_t file, bool finalize, bool finalize_undo)
{
    std::lock_guard lock{cs_LastBlockFile};
    if (m_blockfile_info.empty()) return true; // nothing loaded or written yet
    Assert(file >= 0 && size_t(file) < m_blockfile_info.size());

    bool success{true};
    const FlatFileResult flushed{m_block_files.Flush({file, m_blockfile_info[size_t(file)].size}, finalize)};
    if (!flushed.IsOk()) {
        ReportFlushFailure(flushed, BlockFlushText());
        success = false;
    }
    // A finalised block file whose undo data still lags keeps its undo file open for appending; WriteBlockUndo
    // finalises it once the undo data of the file's highest block arrives.
    if (!finalize || finalize_undo) {
        if (!FlushUndoData(file, finalize_undo)) success = false;
    }
    return success;
}

bool BlockManager::FlushCursorFile(int32_t tip_height)
{
    std::lock_guard lock{cs_LastBlockFile};
    const auto& cursor{m_blockfile_cursors[size_t(FileTypeForHeight(tip_height))]};
    if (!cursor) return true; // a snapshot is loaded but no block above its base was written yet
    return FlushBlockAndUndoFiles(cursor->file_num, /*finalize=*/false, /*finalize_undo=*/false);
}

FlatFilePos BlockManager::FindNextBlockPos(uint64_t add_size, int32_t height, uint64_t time)
{
    std::lock_guard lock{cs_LastBlockFile};
    // The first block of a new directory: its key goes to disk before anything written under it. Undo data always
    // follow a block of the same directory.
    if (!StoreKeyFileIfNew()) {
        m_opts.notifications.ReportFatalError(bilingual_str::FromLiteral(_("Failed to write block.")));
        return {};
    }

    const BlockfileType type{FileTypeForHeight(height)};
    auto& cursor{m_blockfile_cursors[size_t(type)]};
    if (!cursor) {
        // Only the assumed cursor starts absent: its files begin past every file of the normal chain.
        Assert(type == BlockfileType::ASSUMED);
        cursor = BlockfileCursor{NextFreeBlockFile(HighestCursorFile()), 0};
        LogDebug(VNLog::BLOCKSTORAGE, "[%s] initializing blockfile cursor to %s\n", TypeText(type), cursor->ToString());
    }
    const int32_t last_file{cursor->file_num};
    int32_t file{last_file};
    if (m_blockfile_info.size() <= size_t(file)) m_blockfile_info.resize(size_t(file) + 1);

    uint64_t max_size{m_opts.fast_prune ? FAST_PRUNE_FILE_MAX_BYTES : BLOCK_FILE_MAX_BYTES};
    if (add_size >= max_size) {
        if (add_size == std::numeric_limits<uint64_t>::max()) {
            m_opts.notifications.ReportFatalError(
                bilingual_str::FromLiteral(_("Block is too large to store on this platform.")));
            return {};
        }
        // An oversized record gets a file of its own.
        max_size = add_size + 1;
    }

    bool finalize_undo{false};
    while (m_blockfile_info[size_t(file)].size + add_size >= max_size) {
        // The undo data of the file being left has caught up with its blocks when its highest height is the
        // cursor's undo height.
        finalize_undo = m_blockfile_info[size_t(file)].height_last == uint32_t(cursor->undo_height);
        file = NextFreeBlockFile(HighestCursorFile());
        cursor = BlockfileCursor{file, 0};
        if (m_blockfile_info.size() <= size_t(file)) m_blockfile_info.resize(size_t(file) + 1);
    }
    const FlatFilePos pos{file, m_blockfile_info[size_t(file)].size};

    if (file != last_file) {
        LogDebug(VNLog::BLOCKSTORAGE, "Leaving block file %i: %s (onto %i) (height %i)\n", last_file,
                 m_blockfile_info[size_t(last_file)].Describe(), file, height);
        if (!TruncateLeftFile(last_file, /*blocks=*/true, /*undo=*/finalize_undo)) {
            LogPrintLevel(VNLog::BLOCKSTORAGE, VNLog::Level::Warning,
                          "Failed to truncate previous block file %05i (undo file too=%i) before opening new block "
                          "file %05i\n",
                          last_file, finalize_undo ? 1 : 0, file);
        }
        cursor = BlockfileCursor{file, 0};
    }

    CBlockFileInfo& info{m_blockfile_info[size_t(file)]};
    info.RecordBlock(uint32_t(height), time);
    info.size += add_size;

    bool out_of_space{false};
    const size_t bytes_allocated{m_block_files.Allocate(pos, add_size, out_of_space)};
    // A chunk that does not fit beyond the reserve is only an optimisation lost while the record itself fits.
    if (out_of_space && !HasEnoughDiskSpace(m_opts.blocks_dir, add_size)) {
        m_opts.notifications.ReportFatalError(bilingual_str::FromLiteral(_("Disk space is too low!")));
        return {};
    }
    if (bytes_allocated != 0 && m_prune_enabled) m_prune_check_due = true;
    m_dirty_file_infos.insert(file);
    return pos;
}

bool BlockManager::FindUndoPos(BlockValidationState& state, int32_t file, FlatFilePos& pos, uint64_t add_size)
{
    std::lock_guard lock{cs_LastBlockFile};
    CBlockFileInfo& info{m_blockfile_info.at(size_t(file))};
    pos = FlatFilePos{file, info.undo_size};
    info.undo_size += add_size;
    m_dirty_file_infos.insert(file);

    bool out_of_space{false};
    const size_t bytes_allocated{m_undo_files.Allocate(pos, add_size, out_of_space)};
    if (out_of_space && !HasEnoughDiskSpace(m_opts.blocks_dir, add_size)) {
        return ReportFatalAndFail(m_opts.notifications, state,
                                  bilingual_str::FromLiteral(_("Disk space is too low!")));
    }
    if (bytes_allocated != 0 && m_prune_enabled) m_prune_check_due = true;
    return true;
}

void BlockManager::RegisterBlockAtPos(const FlatFilePos& pos, uint64_t block_size, int32_t height, uint64_t time)
{
    Assert(!pos.IsNull() && pos.nPos >= RECORD_HEADER_BYTES);
    std::lock_guard lock{cs_LastBlockFile};
    const BlockfileType type{FileTypeForHeight(height)};
    auto& cursor{m_blockfile_cursors[size_t(type)]};
    // New blocks of this type go after the highest file the import has seen.
    if (!cursor || cursor->file_num < pos.nFile) cursor = BlockfileCursor{pos.nFile, 0};
    if (m_blockfile_info.size() <= size_t(pos.nFile)) m_blockfile_info.resize(size_t(pos.nFile) + 1);
    CBlockFileInfo& info{m_blockfile_info[size_t(pos.nFile)]};
    info.RecordBlock(uint32_t(height), time);
    info.size = std::max<uint64_t>(info.size, pos.nPos + block_size);
    m_dirty_file_infos.insert(pos.nFile);
}

void BlockManager::RecordBlockFoundAt(CBlockIndex& entry, const CBlock& block, const FlatFilePos& pos)
{
    // Undo data lie in the undo file of the block's file number: read from the old one before the entry moves.
    CBlockUndo undo;
    const bool undo_reads{(entry.nStatus & BLOCK_HAVE_UNDO) && entry.pprev && ReadBlockUndo(undo, entry)};
    RegisterBlockAtPos(pos, GetSerializedSize(TX_PARAMS_WITNESS(block)), entry.nHeight, uint64_t{block.nTime});
    entry.nFileNumber = pos.nFile;
    entry.nBlockDataPos = pos.nPos;
    entry.ForgetStoredCopyChecks();
    entry.nStatus &= ~uint32_t{BLOCK_HAVE_UNDO};
    entry.nBlockUndoPos = 0;
    m_dirty_index_entries.insert(&entry);
    LogInfo("Block %s at height %d does not read back where the block index recorded it; recorded at %s\n",
            entry.GetBlockHash().ToString(), entry.nHeight, pos.Describe());
    if (!undo_reads) return;
    BlockValidationState state;
    if (!WriteBlockUndo(undo, state, entry)) {
        LogError("Failed to write the undo data of block %s anew: %s\n", entry.GetBlockHash().ToString(),
                 state.ToString());
    }
}

bool IsBlockSerialization(const CBlock& block, std::span<const std::byte> wire, uint64_t block_size)
{
    if (wire.size() != block_size) return false;
    std::array<uint8_t, BLOCK_HEADER_V2_SERIALIZED_SIZE> header{};
    const size_t header_len{static_cast<const CBlockHeader&>(block).WriteWire(header)};
    return header_len <= wire.size() && std::memcmp(header.data(), wire.data(), header_len) == 0;
}

FlatFilePos BlockManager::WriteBlock(const CBlock& block, int32_t height, std::span<const std::byte> wire)
{
    const uint64_t block_size{GetSerializedSize(TX_PARAMS_WITNESS(block))};
    // The received bytes are written as they came when they are the serialisation, which is then not built again.
    const bool write_wire{!wire.empty() && IsBlockSerialization(block, wire, block_size)};
    // A size that cannot take the record header is too large to store as well.
    const uint64_t add_size{block_size > std::numeric_limits<uint64_t>::max() - RECORD_HEADER_BYTES
                                ? std::numeric_limits<uint64_t>::max()
                                : block_size + RECORD_HEADER_BYTES};
    FlatFilePos pos{FindNextBlockPos(add_size, height, uint64_t{block.nTime})};
    if (pos.IsNull()) {
        LogError("FindNextBlockPos failed for %s while writing block", pos.Describe());
        return {};
    }
    FlatFileResult open_failure;
    AutoFile file{OpenForWrite(m_block_files, pos, open_failure)};
    if (file.IsNull()) {
        LogError("OpenBlockFile failed for %s while writing block", pos.Describe());
        m_opts.notifications.ReportFatalError(CannotOpenMessage(open_failure.Detail()));
        return {};
    }
    {
        BufferedFileWriter fileout{file};
        fileout.write(std::as_bytes(std::span{m_opts.chainparams.MessageStart()}));
        fileout << block_size;
        pos.nPos += RECORD_HEADER_BYTES;
        if (write_wire) {
            fileout.write(wire);
        } else {
            fileout << TX_PARAMS_WITNESS(block);
        }
        fileout.flush();
    }
    if (file.fclose() != 0) {
        LogError("Failed to close block file %s: %s", pos.Describe(), SystemErrorString(errno));
        m_opts.notifications.ReportFatalError(bilingual_str::FromLiteral(_("Failed to close file when writing block.")));
        return {};
    }
    return pos;
}

bool BlockManager::WriteBlockUndo(const CBlockUndo& blockundo, BlockValidationState& state, CBlockIndex& block)
{
    const BlockfileType type{FileTypeForHeight(block.nHeight)};
    std::unique_lock file_lock{cs_LastBlockFile};
    auto& cursor{*Assert(m_blockfile_cursors[size_t(type)])};
    file_lock.unlock();

    if (!block.UndoPosition().IsNull()) return true; // written before

    const uint64_t undo_size{GetSerializedSize(blockundo)};
    FlatFilePos pos;
    if (!FindUndoPos(state, block.nFileNumber, pos, undo_size + UNDO_RECORD_OVERHEAD_BYTES)) {
        LogError("FindUndoPos failed for %s while writing block undo", pos.Describe());
        return false;
    }
    FlatFileResult open_failure;
    AutoFile file{OpenForWrite(m_undo_files, pos, open_failure)};
    if (file.IsNull()) {
        LogError("OpenUndoFile failed for %s while writing block undo", pos.Describe());
        return ReportFatalAndFail(m_opts.notifications, state, CannotOpenMessage(open_failure.Detail()));
    }
    {
        BufferedFileWriter fileout{file};
        fileout.write(std::as_bytes(std::span{m_opts.chainparams.MessageStart()}));
        fileout << undo_size;
        pos.nPos += RECORD_HEADER_BYTES;
        // The checksum covers the parent's hash, tying the record to the chain position of its block.
        HashWriter hasher;
        hasher << Assert(block.pprev)->GetBlockHash() << blockundo;
        fileout << blockundo << hasher.GetHash();
        fileout.flush();
    }
    if (file.fclose() != 0) {
        LogError("Failed to close block undo file %s: %s", pos.Describe(), SystemErrorString(errno));
        return ReportFatalAndFail(m_opts.notifications, state,
                                  bilingual_str::FromLiteral(_("Failed to close block undo file.")));
    }

    // Undo files fill in height order, block files in arrival order: the undo file of a file that new blocks no
    // longer go to is finalised when the undo data of its highest block arrives.
    {
        std::lock_guard lock{cs_LastBlockFile};
        if (pos.nFile < cursor.file_num &&
            uint32_t(block.nHeight) == m_blockfile_info[size_t(pos.nFile)].height_last) {
            if (!TruncateLeftFile(pos.nFile, /*blocks=*/false, /*undo=*/true)) {
                LogPrintLevel(VNLog::BLOCKSTORAGE, VNLog::Level::Warning, "Failed to flush undo file %05i\n",
                              pos.nFile);
            }
        } else if (pos.nFile == cursor.file_num && block.nHeight > cursor.undo_height) {
            cursor.undo_height = block.nHeight;
        }
    }

    block.nBlockUndoPos = pos.nPos;
    block.nStatus |= BLOCK_HAVE_UNDO;
    m_dirty_index_entries.insert(&block);
    return true;
}

// Reading -------------------------------------------------------------------------------------------------------

ReadBackResult ReadBackResult::CannotOpen(const fs::path& file, int error)
{
    return ReadBackResult{Kind::CANNOT_OPEN, fs::PathToString(file) + ": " + SystemErrorString(error)};
}

std::string ReadBackResult::FailureText(std::string_view own_text) const
{
    switch (m_kind) {
    case Kind::OK:
    case Kind::NOT_THE_BLOCK:
        return std::string{own_text};
    case Kind::DAMAGED:
        return m_text;
    case Kind::CANNOT_OPEN:
        return std::string{own_text} + ": " + Detail();
    }
    assert(false);
}

std::string ReadBackResult::Detail() const
{
    switch (m_kind) {
    case Kind::OK:
    case Kind::NOT_THE_BLOCK:
        return {};
    case Kind::DAMAGED:
        return m_text;
    case Kind::CANNOT_OPEN:
        return "cannot open " + m_text;
    }
    assert(false);
}

std::ostream& operator<<(std::ostream& os, const ReadBackResult& result)
{
    switch (result.GetKind()) {
    case ReadBackResult::Kind::OK: return os << "OK";
    case ReadBackResult::Kind::NOT_THE_BLOCK: return os << "NOT_THE_BLOCK";
    case ReadBackResult::Kind::DAMAGED: return os << "DAMAGED(" << result.Detail() << ")";
    case ReadBackResult::Kind::CANNOT_OPEN: return os << "CANNOT_OPEN(" << result.Detail() << ")";
    }
    return os;
}

ReadBackResult BlockManager::ReadRecordInto(const FlatFilePos& pos, bool low_priority, const ByteStorage& storage,
                                            uint64_t limit) const
{
    if (pos.nPos < RECORD_HEADER_BYTES) {
        LogError("%s: OpenBlockFile failed for %s\n", "ReadRawBlock", pos.Describe());
        return ReadBackResult::NotTheBlock();
    }
    ReadBackResult failure;
    AutoFile file{OpenBlockFileForRead({pos.nFile, pos.nPos - RECORD_HEADER_BYTES}, failure)};
    if (file.IsNull()) {
        LogError("%s: OpenBlockFile failed for %s\n", "ReadRawBlock", pos.Describe());
        return failure;
    }
    if (low_priority) (void)file.SetIoPriorityHint();

    try {
        MessageStartChars magic;
        uint64_t block_size{0};
        file.read(std::as_writable_bytes(std::span{magic}));
        file >> block_size;
        if (magic != m_opts.chainparams.MessageStart()) {
            LogError("%s: Block magic mismatch for %s: %s versus expected %s\n", "ReadRawBlock", pos.Describe(),
                     MessageStartHex(magic), MessageStartHex(m_opts.chainparams.MessageStart()));
            return ReadBackResult::NotTheBlock();
        }
        // Pre-allocated space counts as file bytes here; the deserialisation then decides.
        const int64_t data_start{file.tell()};
        file.seek(0, SEEK_END);
        const int64_t file_end{file.tell()};
        file.seek(data_start, SEEK_SET);
        if (file_end < data_start || uint64_t(file_end - data_start) < block_size) {
            LogError("%s: Block length %llu exceeds remaining file bytes for %s\n", "ReadRawBlock", block_size,
                     pos.Describe());
            return ReadBackResult::NotTheBlock();
        }
        const uint64_t taken{std::min(block_size, limit)};
        const std::span<std::byte> block{storage(size_t(taken))};
        assert(block.size() == taken);
        file.read(block);
    } catch (const std::exception& e) {
        LogError("%s: Read from block file failed: %s for %s\n", "ReadRawBlock", e.what(), pos.Describe());
        return ReadBackResult::NotTheBlock();
    }
    return {};
}

std::optional<size_t> BlockManager::DecodeStoredBlock(std::span<const std::byte> bytes, const FlatFilePos& pos,
                                                      const std::optional<uint256>& expected_hash, CBlock& block) const
{
    SpanReader reader{bytes};
    try {
        reader >> TX_PARAMS_WITNESS(block);
    } catch (const std::exception& e) {
        block.SetNull();
        LogError("%s: Deserialize or I/O error - %s at %s\n", "ReadBlock", e.what(), pos.Describe());
        return std::nullopt;
    }

    const Consensus::Params& params{m_opts.chainparams.GetConsensus()};
    const uint256 identity{GetBlockIdentity(block)};
    // The genesis block is trusted by its hash in the parameters; on most networks its header does not meet its
    // own target. An expected hash is that of a header of the block index, whose work was checked when it was
    // accepted and at each load: a header that reads back under it needs no check again, which costs more than the
    // read for some kinds of work.
    if (!expected_hash && identity != params.hashGenesisBlock && !CheckProofOfWork(block, params)) {
        LogError("%s: Errors in block header at %s\n", "ReadBlock", pos.Describe());
        return std::nullopt;
    }
    if (params.fSignetBlocks && !CheckSignetBlockSolution(block, params)) {
        LogError("%s: Errors in block solution at %s\n", "ReadBlock", pos.Describe());
        return std::nullopt;
    }
    if (expected_hash && identity != *expected_hash) {
        LogError("GetHash() doesn't match index at %s while reading block (%s != %s)", pos.Describe(),
                 identity.ToString(), expected_hash->ToString());
        return std::nullopt;
    }
    return bytes.size() - reader.size();
}

bool BlockManager::ReadBlockSkippingCommitments(CBlock& block, const FlatFilePos& pos,
                                                const std::optional<uint256>& expected_hash, bool low_priority,
                                                ReadBackResult* failure) const
{
    block.SetNull();
    std::vector<std::byte> raw;
    ReadBackResult read{ReadRecordInto(pos, low_priority, ResizingStorage(raw))};
    if (read.IsOk() && !DecodeStoredBlock(raw, pos, expected_hash, block)) read = ReadBackResult::NotTheBlock();
    if (failure) *failure = read;
    return read.IsOk();
}

ReadBackResult BlockManager::CheckReadBack(const CBlock& block, const CBlockIndex& index, const FlatFilePos& pos,
                                           size_t size, uint32_t found_sound_size, BlockValidationState* state) const
{
    // Checked as a peer's block is before it is stored: the hash, and so the read, covers the header only. The
    // merkle root's check is remembered on the block, so that connecting it does not repeat it.
    const bool witness_committed{index.nHeight >= m_opts.chainparams.GetConsensus().nSegwitHeight};
    BlockValidationState local;
    BlockValidationState& checked{state ? *state : local};
    const bool sound{CheckBlockCommitments(block, witness_committed, checked)};
    if (sound && found_sound_size == size) return {}; // noted so already
    // The entry's data may have been forgotten, pruned or moved during the read: what was read is then not its copy
    // any more.
    if (sound) {
        // The note only spares a later raw read the decoding: it waits for no one. A peer's requests would wait
        // behind validation (which holds cs_main while it connects a block) at every block served.
        std::unique_lock lock{cs_main, std::try_to_lock};
        if (lock.owns_lock() && index.DataPosition() == pos) index.m_found_sound_size = uint32_t(size);
        return {};
    }
    bool log_damage{false};
    {
        std::lock_guard lock{cs_main};
        if (index.DataPosition() == pos) log_damage = !std::exchange(index.m_damaged_copy_logged, true);
    }
    // Every reader meets it again, a peer at each request: once a run says it.
    if (log_damage) {
        LogError("Block %s at height %d in %s does not match its header's commitments (%s): the stored copy is "
                 "damaged\n",
                 index.GetBlockHash().ToString(), index.nHeight, fs::PathToString(BlockFilePath(pos)),
                 checked.ToString());
    }
    return ReadBackResult::Damaged(UnreadableBlockMessage(index).untranslated);
}

StoredCopy StoredCopyOf(const CBlockIndex& index)
{
    return {index.DataPosition(), index.GetBlockHash(), index.m_found_sound_size};
}

namespace {

StoredCopy LockedCopyOf(const CBlockIndex& index)
{
    std::lock_guard lock{cs_main};
    return StoredCopyOf(index);
}

} // namespace

ReadBackResult BlockManager::ReadCheckedCopy(const CBlockIndex& index, const std::optional<StoredCopy>& copy,
                                             bool low_priority, const ByteStorage& storage, CBlock* decoded,
                                             BlockValidationState* state, size_t& block_size) const
{
    const auto [pos, hash, found_sound_size]{copy ? *copy : LockedCopyOf(index)};
    // A copy found sound in this run is read as far as the block it was found to hold, whatever the record's length.
    std::span<std::byte> bytes;
    const auto keep{[&](size_t size) { return bytes = storage(size); }};
    const uint64_t limit{found_sound_size ? found_sound_size : std::numeric_limits<uint64_t>::max()};
    if (ReadBackResult read{ReadRecordInto(pos, low_priority, keep, limit)}; !read.IsOk()) return read;
    if (!decoded && found_sound_size && bytes.size() == found_sound_size) {
        block_size = found_sound_size;
        return {};
    }
    CBlock local;
    CBlock& block{decoded ? *decoded : local};
    const std::optional<size_t> size{DecodeStoredBlock(bytes, pos, hash, block)};
    if (!size) return ReadBackResult::NotTheBlock();
    ReadBackResult result{CheckReadBack(block, index, pos, *size, found_sound_size, state)};
    if (result.IsOk()) block_size = *size;
    return result;
}

ReadBackResult BlockManager::ReadBlockAtIndex(CBlock& block, const CBlockIndex& index, bool low_priority,
                                              BlockValidationState* state) const
{
    block.SetNull();
    std::vector<std::byte> raw;
    size_t block_size{0};
    ReadBackResult result{
        ReadCheckedCopy(index, std::nullopt, low_priority, ResizingStorage(raw), &block, state, block_size)};
    // The reader gets the block only when it is the block.
    if (!result.IsOk()) block.SetNull();
    return result;
}

namespace {

/** What a text about a damaged file names of a block, read under cs_main: its hash and height, where its data (or
 *  undo data) lie, and whether the node pruned. */
struct DamagedEntry {
    FlatFilePos pos;
    uint256 hash;
    int height;
    bool pruned;
};

DamagedEntry ReadDamagedEntry(const CBlockIndex& index, bool undo, const bool& have_pruned)
{
    std::lock_guard lock{cs_main};
    return {undo ? index.UndoPosition() : index.DataPosition(), index.GetBlockHash(), index.nHeight, have_pruned};
}

} // namespace

bilingual_str BlockManager::UnreadableBlockMessage(const CBlockIndex& index) const
{
    const auto [pos, hash, height, pruned]{ReadDamagedEntry(index, /*undo=*/false, m_have_pruned)};
    const std::string file{fs::PathToString(BlockFilePath(pos))};
    // The chain state is built from the blocks, so a rebuild of it meets the same block again; a rebuild of the
    // block index from the files keeps the chain up to the block, and the rest comes from peers. A node that
    // pruned holds no files to rebuild from.
    if (pruned) {
        return textformat::FormatBilingual(_("Block %s at height %d could not be read from %s: the block file is "
                                             "damaged or was changed. Restart with -reindex to download the chain "
                                             "again."),
                                           hash.ToString(), height, file);
    }
    return textformat::FormatBilingual(_("Block %s at height %d could not be read from %s: the block file is damaged "
                                         "or was changed. Restart with -reindex to rebuild the block index from the "
                                         "block files; the blocks from there on are downloaded again from peers."),
                                       hash.ToString(), height, file);
}

bilingual_str BlockManager::UnreadableBlockMessage(const CBlockIndex& index, const ReadBackResult& read) const
{
    if (read.GetKind() == ReadBackResult::Kind::CANNOT_OPEN) return CannotOpenMessage(read.Detail());
    return UnreadableBlockMessage(index);
}

bilingual_str BlockManager::DamagedUndoMessage(const CBlockIndex& index, const ReadBackResult& read) const
{
    if (read.GetKind() == ReadBackResult::Kind::CANNOT_OPEN) return CannotOpenMessage(read.Detail());
    return DamagedUndoMessage(index);
}

bilingual_str BlockManager::DamagedUndoMessage(const CBlockIndex& index) const
{
    const auto [pos, hash, height, pruned]{ReadDamagedEntry(index, /*undo=*/true, m_have_pruned)};
    const std::string file{fs::PathToString(m_undo_files.FileName(pos))};
    if (pruned) {
        return textformat::FormatBilingual(_("The undo data of block %s at height %d in %s is damaged. Restart with "
                                             "-reindex to download the chain again."),
                                           hash.ToString(), height, file);
    }
    return textformat::FormatBilingual(_("The undo data of block %s at height %d in %s is damaged. Restart with "
                                         "-reindex to rebuild it from the block files."),
                                       hash.ToString(), height, file);
}

bool BlockManager::HoldsRecordBytes(const FlatFilePos& pos) const
{
    if (pos.nPos < RECORD_HEADER_BYTES) return false;
    AutoFile file{OpenBlockFile({pos.nFile, pos.nPos - RECORD_HEADER_BYTES}, /*read_only=*/true)};
    if (file.IsNull()) return false;
    try {
        MessageStartChars magic;
        uint64_t block_size{0};
        file.read(std::as_writable_bytes(std::span{magic}));
        file >> block_size;
        const int64_t data_start{file.tell()};
        file.seek(0, SEEK_END);
        const int64_t file_end{file.tell()};
        // Another network's or chain's bytes where the record should start: the file holds bytes there, not a
        // cut record of this one.
        if (magic != m_opts.chainparams.MessageStart()) return true;
        return file_end >= data_start && uint64_t(file_end - data_start) >= block_size;
    } catch (const std::exception&) {
        return false; // ends inside the record's header
    }
}

bool BlockManager::ReadBlockUndo(CBlockUndo& blockundo, const CBlockIndex& index, ReadBackResult* failure) const
{
    FlatFilePos pos;
    uint256 parent_hash;
    {
        std::lock_guard lock{cs_main};
        pos = index.UndoPosition();
        if (!pos.IsNull()) parent_hash = Assert(index.pprev)->GetBlockHash();
    }
    ReadBackResult local;
    ReadBackResult& result{failure ? *failure : local};
    result = ReadBackResult::NotTheBlock(); // until the checksum matches
    AutoFile file{OpenForRead(m_undo_files, pos, result)};
    if (file.IsNull()) {
        LogError("OpenUndoFile failed for %s while reading block undo", pos.Describe());
        return false;
    }
    try {
        BufferedFileReader filein{file};
        HashVerifier verifier{filein};
        verifier.write(std::as_bytes(std::span{parent_hash}));
        blockundo.vtxundo.clear();
        verifier >> blockundo;
        uint256 stored_checksum;
        filein >> stored_checksum;
        if (stored_checksum != verifier.GetHash()) {
            LogError("%s: Checksum mismatch at %s\n", "ReadBlockUndo", pos.Describe());
            return false;
        }
    } catch (const std::exception& e) {
        LogError("Deserialize or I/O error - %s at %s while reading block undo", e.what(), pos.Describe());
        return false;
    }
    result = {};
    return true;
}

// Block index ---------------------------------------------------------------------------------------------------

CBlockIndex* BlockManager::LookupBlockIndex(const uint256& hash)
{
    const auto it{m_block_index.find(hash)};
    return it == m_block_index.end() ? nullptr : &it->second;
}

const CBlockIndex* BlockManager::LookupBlockIndexConst(const uint256& hash) const
{
    const auto it{m_block_index.find(hash)};
    return it == m_block_index.end() ? nullptr : &it->second;
}

CBlockIndex* BlockManager::GetOrCreateBlockIndex(const uint256& hash)
{
    if (hash.IsNull()) return nullptr;
    const auto [it, inserted]{m_block_index.try_emplace(hash)};
    CBlockIndex* entry{&it->second};
    if (inserted) entry->phashBlock = &it->first;
    return entry;
}

CBlockIndex* BlockManager::IndexNewHeader(const CBlockHeader& header, CBlockIndex*& best_header)
{
    return IndexNewHeader(header, GetBlockIdentity(header), best_header);
}

CBlockIndex* BlockManager::IndexNewHeader(const CBlockHeader& header, const uint256& hash, CBlockIndex*& best_header)
{
    const auto [it, inserted]{m_block_index.try_emplace(hash, header)};
    if (!inserted) return &it->second;
    // Looked up after the insertion, as the entry's parent always was.
    return LinkNewEntry(*it, header, LookupBlockIndex(header.hashPrevBlock), best_header);
}

CBlockIndex* BlockManager::IndexNewHeader(const CBlockHeader& header, const uint256& hash, CBlockIndex* prev,
                                          CBlockIndex*& best_header, const uint256* next_scale)
{
    const auto [it, inserted]{m_block_index.try_emplace(hash, header)};
    if (!inserted) return &it->second;
    return LinkNewEntry(*it, header, prev, best_header, next_scale);
}

void BlockManager::ForgetNewEntries(std::span<CBlockIndex* const> entries)
{
    m_dirty_index_entries.EraseAll(std::span<const CBlockIndex* const>{entries.data(), entries.size()});
    // The newest first: an entry goes only after every entry that points at it.
    for (auto it{entries.rbegin()}; it != entries.rend(); ++it) {
        const uint256 hash{(*it)->GetBlockHash()}; // the key lives in the node that is erased
        Assert(m_block_index.erase(hash) == 1);
    }
}

namespace {
/** On networks that allow minimum-difficulty blocks a header's own bits decide its work scale, instead of its
 *  parent's next scale; nothing when they do not (or the bits give no scale). */
std::optional<uint256> OwnBitsScale(const CBlockHeader& header, const Consensus::Params& params)
{
    if (!params.fAllowMinDifficultyBlocks) return std::nullopt;
    const auto kind{WorkKindOfHeader(header, params.nVersionReservedUnlockHeight)};
    if (!kind) return std::nullopt;
    return WorkScaleFromBitsChecked(header.nBits, *kind, params);
}
} // namespace

uint256 BlockManager::NewEntryScale(const CBlockHeader& header, const uint256& next_scale) const
{
    return OwnBitsScale(header, m_opts.chainparams.GetConsensus()).value_or(next_scale);
}

void BlockManager::FreeBuiltNode(void* node) noexcept { m_block_index.FreeBuilt(node); }

void BlockManager::BuildNewEntry(void* node, const CBlockHeader& header, const uint256& hash, CBlockIndex* prev,
                                 int height, CBlockIndex* skip, const arith_uint256& scale,
                                 const arith_uint256& chain_work, uint32_t max_time)
{
    auto* slot{::new (node) BlockMap::value_type(std::piecewise_construct, std::forward_as_tuple(hash),
                                                 std::forward_as_tuple(header))};
    CBlockIndex& entry{slot->second};
    entry.phashBlock = &slot->first;
    entry.m_work_scale = scale;
    entry.pprev = prev;
    entry.nHeight = height;
    entry.pskip = skip;
    entry.nMaxTimeSoFar = max_time;
    entry.nChainWork = chain_work;
    entry.PromoteValidity(BLOCK_VALID_TREE);
    entry.m_listed_dirty = true;
}

CBlockIndex* BlockManager::LinkNewEntry(BlockMap::value_type& slot, const CBlockHeader& header, CBlockIndex* prev,
                                        CBlockIndex*& best_header, const uint256* next_scale)
{
    // The entry was made from the header just now: its sequence id and links hold their defaults.
    CBlockIndex* entry{&slot.second};
    entry->phashBlock = &slot.first;

    // The scale in its byte form, converted once.
    const Consensus::Params& params{m_opts.chainparams.GetConsensus()};
    std::optional<uint256> scale{OwnBitsScale(header, params)};
    if (!scale) scale = next_scale ? *next_scale : NextWorkScale(prev, params);
    entry->m_work_scale = ArithFromUint256(*scale);
    if (prev) {
        entry->pprev = prev;
        entry->nHeight = prev->nHeight + 1;
        entry->LinkSkip();
        entry->nMaxTimeSoFar = std::max(prev->nMaxTimeSoFar, entry->nTime);
        entry->nChainWork = prev->nChainWork + BlockProofFromScale(*entry);
    } else {
        entry->nMaxTimeSoFar = entry->nTime;
        entry->nChainWork = BlockProofFromScale(*entry);
    }
    entry->PromoteValidity(BLOCK_VALID_TREE);
    if (best_header == nullptr || best_header->nChainWork < entry->nChainWork) best_header = entry;

    m_dirty_index_entries.insert(entry);
    return entry;
}

std::vector<CBlockIndex*> BlockManager::AllBlockIndexEntries()
{
    std::vector<CBlockIndex*> entries;
    entries.reserve(m_block_index.size());
    for (auto& [hash, entry] : m_block_index) entries.push_back(&entry);
    return entries;
}

void BlockManager::AddUnlinkedBlock(CBlockIndex* block)
{
    const auto range{m_unlinked_blocks.equal_range(block->pprev)};
    for (auto it{range.first}; it != range.second; ++it) {
        if (it->second == block) return;
    }
    m_unlinked_blocks.emplace(block->pprev, block);
}

const CBlockIndex* BlockManager::GetFirstBlock(const CBlockIndex& upper, uint32_t status_mask,
                                               const CBlockIndex* lower) const
{
    const CBlockIndex* last_block{&upper};
    assert((last_block->nStatus & status_mask) == status_mask);
    while (last_block->pprev && (last_block->pprev->nStatus & status_mask) == status_mask) {
        if (lower) {
            assert(last_block->nHeight >= lower->nHeight);
            if (last_block == lower) return last_block;
        }
        last_block = last_block->pprev;
    }
    return last_block;
}

bool BlockManager::HasBlockDataFrom(const CBlockIndex& upper, const CBlockIndex& lower) const
{
    if (!(upper.nStatus & BLOCK_HAVE_DATA)) return false;
    return GetFirstBlock(upper, BLOCK_HAVE_DATA, &lower) == &lower;
}

bool BlockManager::IsBlockDataPruned(const CBlockIndex& block) const
{
    return m_have_pruned && !(block.nStatus & BLOCK_HAVE_DATA) && block.nTx > 0;
}

const CBlockIndex* BlockManager::LastKnownCheckpoint(const std::map<int32_t, uint256>& checkpoints) const
{
    for (auto it{checkpoints.rbegin()}; it != checkpoints.rend(); ++it) {
        if (const CBlockIndex* entry{LookupBlockIndexConst(it->second)}) return entry;
    }
    return nullptr;
}

bool BlockManager::LoadBlockIndex(const std::optional<uint256>& snapshot_blockhash)
{
    if (!m_index_db->LoadBlockIndexGuts(m_opts.chainparams.GetConsensus(),
                                        [this](const uint256& hash) { return GetOrCreateBlockIndex(hash); },
                                        m_interrupt)) {
        return false;
    }
    if (!m_index_db->LoadPruneLocks(m_prune_locks, m_interrupt)) return false;

    if (snapshot_blockhash) {
        const auto& entries{m_opts.chainparams.AssumeutxoEntries()};
        const auto found{std::find_if(entries.begin(), entries.end(),
                                      [&](const AssumeutxoEntry& e) { return e.block_hash == *snapshot_blockhash; })};
        if (found == entries.end()) {
            m_opts.notifications.ReportFatalError(textformat::FormatBilingual(
                _("Assumeutxo data not found for the given blockhash '%s'."), snapshot_blockhash->ToString()));
            return false;
        }
        m_snapshot_height = found->height;
        CBlockIndex* base{LookupBlockIndex(*snapshot_blockhash)};
        if (base) {
            base->m_chain_tx_count = found->chain_tx_count;
            LogInfo("[snapshot] set m_chain_tx_count=%d for %s\n", found->chain_tx_count,
                    snapshot_blockhash->ToString());
        }
    } else {
        m_snapshot_height.reset();
    }
    assert(m_snapshot_height.has_value() == snapshot_blockhash.has_value());

    std::vector<CBlockIndex*> sorted{AllBlockIndexEntries()};
    std::sort(sorted.begin(), sorted.end(), BlockIndexHeightOrder{});

    const CBlockIndex* previous{nullptr};
    for (CBlockIndex* entry : sorted) {
        if (m_interrupt) return false;
        if (previous && previous->nHeight + 1 < entry->nHeight) {
            LogError("%s: block index is non-contiguous, index of height %d missing\n", "LoadBlockIndex",
                     previous->nHeight + 1);
            return false;
        }
        previous = entry;

        entry->nChainWork = (entry->pprev ? entry->pprev->nChainWork : arith_uint256{0}) + BlockProofFromScale(*entry);
        if (!entry->pprev) {
            entry->nMaxTimeSoFar = entry->nTime;
            if (entry->nTx > 0) entry->m_chain_tx_count = entry->nTx;
            continue;
        }
        entry->nMaxTimeSoFar = std::max(entry->pprev->nMaxTimeSoFar, entry->nTime);
        if (entry->nTx > 0) {
            const bool is_snapshot_base{m_snapshot_height && *m_snapshot_height == entry->nHeight &&
                                        entry->GetBlockHash() == *snapshot_blockhash};
            if (is_snapshot_base) {
                assert(entry->m_chain_tx_count > 0);
            } else if (entry->pprev->m_chain_tx_count > 0) {
                entry->m_chain_tx_count = entry->pprev->m_chain_tx_count + entry->nTx;
            } else {
                entry->m_chain_tx_count = 0;
                if (entry->nStatus & BLOCK_HAVE_DATA) AddUnlinkedBlock(entry);
            }
        }
        if (!(entry->nStatus & BLOCK_FAILED_MASK) && (entry->pprev->nStatus & BLOCK_FAILED_MASK)) {
            entry->nStatus |= BLOCK_FAILED_ANCESTOR;
            m_dirty_index_entries.insert(entry);
        }
        entry->LinkSkip();
    }
    return true;
}

bool BlockManager::LoadBlockIndexDB(const std::optional<uint256>& snapshot_blockhash, ReadBackResult* not_opened)
{
    if (!LoadBlockIndex(snapshot_blockhash)) return false;

    int32_t last_file{0};
    m_index_db->LoadLastBlockFile(last_file);
    if (last_file < 0) last_file = 0;
    {
        std::lock_guard lock{cs_LastBlockFile};
        m_blockfile_info.assign(size_t(last_file) + 1, CBlockFileInfo{});
        LogInfo("%s: last block file = %i\n", "LoadBlockIndexDB", last_file);
        for (int32_t file{0}; file <= last_file; ++file) {
            m_index_db->LoadBlockFileInfo(file, m_blockfile_info[size_t(file)]);
        }
        LogInfo("%s: last block file info: %s\n", "LoadBlockIndexDB",
                m_blockfile_info[size_t(last_file)].Describe());
        if (!m_index_db->LoadTakeInResume(m_takein_resume)) {
            LogError("%s: the take-in's resume positions do not read\n", "LoadBlockIndexDB");
            return false;
        }
        m_takein_resume_dirty = false;
        for (int32_t file{last_file + 1}; true; ++file) {
            CBlockFileInfo info;
            if (!m_index_db->LoadBlockFileInfo(file, info)) break;
            m_blockfile_info.push_back(info);
        }
    }

    LogInfo("Checking all blk files are present...\n");
    std::set<int32_t> files_with_data;
    for (const auto& [hash, entry] : m_block_index) {
        if (entry.nStatus & BLOCK_HAVE_DATA) files_with_data.insert(entry.nFileNumber);
    }
    for (const int32_t file : files_with_data) {
        int error{0};
        AutoFile f{m_block_files.Open({file, 0}, /*read_only=*/true, &error), m_blocksdir_key.key};
        if (f.IsNull()) {
            // A file that is there is not lost for failing to open: the start says so, and nothing rebuilds it.
            if (not_opened && FailureOfOpen(error) == FileFailure::CANNOT_OPEN) {
                *not_opened = ReadBackResult::CannotOpen(m_block_files.FileName({file, 0}), error);
            }
            return false;
        }
        if (f.fclose() != 0) LogError("Failed to close file: %s", SystemErrorString(errno));
    }

    {
        std::lock_guard lock{cs_LastBlockFile};
        for (size_t file{0}; file < m_blockfile_info.size(); ++file) {
            const BlockfileType type{FileTypeForHeight(int32_t(m_blockfile_info[file].height_last))};
            m_blockfile_cursors[size_t(type)] = BlockfileCursor{int32_t(file), 0};
        }
    }

    bool have_pruned{false};
    if (m_index_db->LoadFlag(FLAG_PRUNED_BLOCK_FILES, have_pruned)) m_have_pruned = have_pruned;
    if (m_have_pruned) LogInfo("LoadBlockIndexDB(): Block files have previously been pruned\n");
    if (m_index_db->IsReindexing()) m_blockfiles_indexed = false;
    return true;
}

BlockIndexWriteResult BlockManager::FlushBlockIndex()
{
    // Copies of the dirty file records, so that the write does not read m_blockfile_info without its lock.
    std::vector<std::pair<int32_t, CBlockFileInfo>> file_records;
    std::vector<std::pair<int32_t, const CBlockFileInfo*>> file_infos;
    std::vector<const CBlockIndex*> entries;
    std::optional<TakeInResumePositions> takein_resume;
    int32_t last_file{0};
    std::set<int32_t> data_files;
    std::set<int32_t> undo_files;
    {
        std::lock_guard lock{cs_LastBlockFile};
        file_records.reserve(m_dirty_file_infos.size());
        for (const int32_t file : m_dirty_file_infos) file_records.emplace_back(file, m_blockfile_info.at(size_t(file)));
        if (m_takein_resume_dirty) takein_resume = m_takein_resume;
        entries.reserve(m_dirty_index_entries.size());
        for (const CBlockIndex* entry : m_dirty_index_entries) {
            entries.push_back(entry);
            if (entry->nStatus & BLOCK_HAVE_DATA) data_files.insert(entry->nFileNumber);
            if (entry->nStatus & BLOCK_HAVE_UNDO) undo_files.insert(entry->nFileNumber);
        }
        last_file = HighestCursorFile();

        // The entries about to be written point into these files: make their bytes durable first, so that a crash
        // after the index write never leaves an entry naming data the disk does not hold.
        using enum BlockIndexWriteResult::Kind;
        for (const int32_t file : data_files) {
            const FlatFileResult flushed{size_t(file) < m_blockfile_info.size()
                                             ? m_block_files.Flush({file, m_blockfile_info[size_t(file)].size})
                                             : FlatFileResult::Failed()};
            if (!flushed.IsOk()) return {FILES_NOT_COMMITTED, ReportFlushFailure(flushed, BlockFlushText())};
        }
        for (const int32_t file : undo_files) {
            if (size_t(file) >= m_blockfile_info.size()) {
                return {FILES_NOT_COMMITTED, ReportFlushFailure(FlatFileResult::Failed(), UndoFlushText())};
            }
            bilingual_str reported;
            if (!FlushUndoData(file, /*finalize=*/false, &reported)) return {FILES_NOT_COMMITTED, reported};
        }
    }

    file_infos.reserve(file_records.size());
    for (const auto& [file, info] : file_records) file_infos.emplace_back(file, &info);
    if (!m_index_db->WriteIndexBatch(file_infos, last_file, entries, m_prune_locks, takein_resume)) {
        // Nothing was taken out of the dirty sets: the next flush writes these records again.
        return {BlockIndexWriteResult::Kind::REFUSED, {}};
    }
    std::lock_guard lock{cs_LastBlockFile};
    for (const auto& [file, info] : file_infos) m_dirty_file_infos.erase(file);
    // Positions changed meanwhile go with the next write.
    if (takein_resume && *takein_resume == m_takein_resume) m_takein_resume_dirty = false;
    m_dirty_index_entries.EraseAll(entries);
    return {};
}

void BlockManager::CommitCursorFilesAhead() const
{
    std::vector<std::pair<FlatFilePos, FlatFilePos>> files;
    {
        std::lock_guard lock{cs_LastBlockFile};
        for (const auto& cursor : m_blockfile_cursors) {
            if (!cursor || size_t(cursor->file_num) >= m_blockfile_info.size()) continue;
            const CBlockFileInfo& info{m_blockfile_info[size_t(cursor->file_num)]};
            files.emplace_back(FlatFilePos{cursor->file_num, info.size}, FlatFilePos{cursor->file_num, info.undo_size});
        }
    }
    // Each commit opens the file afresh: appends made meanwhile by the thread storing blocks are not disturbed.
    for (const auto& [block_end, undo_end] : files) {
        if (block_end.nPos > 0) (void)m_block_files.Flush(block_end, /*finalize=*/false);
        if (undo_end.nPos > 0) (void)m_undo_files.Flush(undo_end, /*finalize=*/false);
    }
}

// Pruning -------------------------------------------------------------------------------------------------------

uint64_t BlockManager::ChainstatePruneTarget(const PruneChainView& chain) const
{
    const uint64_t count{uint64_t(std::max<int32_t>(chain.chainstate_count, 1))};
    const uint64_t floor{count * PRUNE_MIN_BYTES};
    uint64_t target{std::max(m_opts.prune_target, floor)};
    uint64_t extra{0};
    if (m_opts.prune_during_init >= 0 && chain.initial_download) {
        const uint64_t during_init{uint64_t(m_opts.prune_during_init)};
        if (target >= during_init) {
            target = std::max(floor, during_init);
        } else if (!chain.background) {
            extra = during_init - target;
        }
    }
    return target / count + extra;
}

bool BlockManager::DoPruneLocksForbidPruning(const CBlockFileInfo& info) const
{
    constexpr uint64_t none{std::numeric_limits<uint64_t>::max()};
    for (const auto& [name, lock] : m_prune_locks) {
        if (lock.height_first == none) continue;
        if (lock.height_last <= none - PRUNE_LOCK_MARGIN &&
            lock.height_last + PRUNE_LOCK_MARGIN < info.height_first) {
            continue; // the lock ends below the file
        }
        const uint64_t low{std::max<uint64_t>(lock.height_first, PRUNE_LOCK_MARGIN + 2) - (PRUNE_LOCK_MARGIN + 1)};
        if (low >= info.height_last) continue; // the lock starts above the file
        LogDebug(VNLog::PRUNE, "%s limited pruning to height %d\n", name, low);
        return true;
    }
    return false;
}

void BlockManager::PruneBlockFile(int32_t file)
{
    std::lock_guard lock{cs_LastBlockFile};
    for (auto& [hash, entry] : m_block_index) {
        if (entry.nFileNumber != file) continue;
        entry.nStatus &= ~uint32_t{BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO};
        entry.nFileNumber = 0;
        entry.nBlockDataPos = 0;
        entry.nBlockUndoPos = 0;
        entry.ForgetStoredCopyChecks();
        m_dirty_index_entries.insert(&entry);

        // The block can no longer be connected from disk: forget it as a waiting child of its predecessor.
        auto range{m_unlinked_blocks.equal_range(entry.pprev)};
        while (range.first != range.second) {
            auto it{range.first++};
            if (it->second == &entry) m_unlinked_blocks.erase(it);
        }
    }
    m_blockfile_info.at(size_t(file)) = CBlockFileInfo{};
    m_dirty_file_infos.insert(file);
}

void BlockManager::FindFilesToPrune(std::set<int32_t>& files, int32_t last_prune, const PruneChainView& chain)
{
    std::lock_guard main_lock{cs_main};
    std::lock_guard lock{cs_LastBlockFile};

    const uint64_t target{ChainstatePruneTarget(chain)};
    const int32_t sync_height{chain.best_header_height};
    if (!chain.tip_height || target == 0) return;
    const int32_t tip_height{*chain.tip_height};
    if (tip_height < 0 || uint64_t(tip_height) <= m_opts.chainparams.PruneAfterHeight()) return;

    const auto [min_height, max_prune_height]{Assert(chain.prune_range)(last_prune)};

    uint64_t usage{TotalFileBytes()};
    uint64_t buffer{PRUNE_ALLOCATION_BUFFER};
    uint64_t removed{0};
    if (usage + buffer >= target) {
        // Room for the blocks still to come during initial download, so pruning does not run at every flush.
        if (chain.initial_download && sync_height > tip_height) {
            buffer += uint64_t(sync_height - tip_height) * IBD_BYTES_PER_BLOCK;
        }
        const int32_t highest{HighestCursorFile()};
        for (int32_t file{0}; file < highest; ++file) {
            const CBlockFileInfo& info{m_blockfile_info[size_t(file)]};
            if (info.size == 0) continue;
            if (usage + buffer < target) break;
            if (int64_t{info.height_last} > int64_t{max_prune_height} || int64_t{info.height_first} < min_height) {
                continue;
            }
            if (DoPruneLocksForbidPruning(info)) continue;
            const uint64_t bytes{info.size + info.undo_size};
            PruneBlockFile(file);
            files.insert(file);
            usage -= bytes;
            ++removed;
        }
    }
    LogDebug(VNLog::PRUNE,
             "[%s] target=%dMiB actual=%dMiB diff=%dMiB min_height=%d max_prune_height=%d removed %d blk/rev pairs\n",
             chain.role, target / 1024 / 1024, usage / 1024 / 1024,
             (int64_t(target) - int64_t(usage)) / 1024 / 1024, min_height, max_prune_height, removed);
}

void BlockManager::FindFilesToPruneManual(std::set<int32_t>& files, int32_t manual_prune_height,
                                          const PruneChainView& chain)
{
    assert(IsPruneMode() && manual_prune_height > 0);
    std::lock_guard main_lock{cs_main};
    std::lock_guard lock{cs_LastBlockFile};
    if (!chain.tip_height) return;

    const auto [min_height, prune_height]{Assert(chain.prune_range)(manual_prune_height)};
    int32_t count{0};
    const int32_t highest{HighestCursorFile()};
    for (int32_t file{0}; file < highest; ++file) {
        const CBlockFileInfo& info{m_blockfile_info[size_t(file)]};
        if (info.size == 0 || int64_t{info.height_last} > int64_t{prune_height} ||
            int64_t{info.height_first} < min_height) {
            continue;
        }
        if (DoPruneLocksForbidPruning(info)) continue;
        PruneBlockFile(file);
        files.insert(file);
        ++count;
    }
    LogInfo("[%s] Prune (Manual): prune_height=%d removed %d blk/rev pairs\n", chain.role, prune_height, count);
}

void BlockManager::UnlinkPrunedFiles(const std::set<int32_t>& files) const
{
    for (const int32_t file : files) {
        const FlatFilePos pos{file, 0};
        std::error_code ec;
        const bool removed_block{fs::remove(m_block_files.FileName(pos), ec)};
        const bool removed_undo{fs::remove(m_undo_files.FileName(pos), ec)};
        if (removed_block || removed_undo) {
            LogDebug(VNLog::BLOCKSTORAGE, "Prune: %s deleted blk/rev (%05u)\n", "UnlinkPrunedFiles", uint32_t(file));
        }
    }
}

void BlockManager::UnlinkEmptiedFiles()
{
    const int32_t highest{HighestCursorFile()};
    if (!m_have_pruned) return;
    std::set<int32_t> emptied;
    {
        std::lock_guard lock{cs_LastBlockFile};
        for (int32_t file{0}; file < highest && size_t(file) < m_blockfile_info.size(); ++file) {
            if (m_blockfile_info[size_t(file)].size == 0) emptied.insert(file);
        }
    }
    UnlinkPrunedFiles(emptied);
}

bool BlockManager::UpdatePruneLock(const std::string& name, const PruneLockInfo& info, bool store_now)
{
    if (store_now && !m_index_db->StorePruneLock(name, info)) {
        LogError("%s: failed to %s prune lock '%s'\n", "UpdatePruneLock", "write", name);
        return false;
    }
    PruneLockInfo& entry{m_prune_locks[name]};
    if (info.temporary && !entry.temporary) {
        if (!m_index_db->EraseStoredPruneLock(name)) {
            LogError("%s: failed to %s prune lock '%s'\n", "UpdatePruneLock", "erase", name);
            return false;
        }
    }
    entry = info;
    return true;
}

bool BlockManager::DeletePruneLock(const std::string& name)
{
    m_prune_locks.erase(name);
    const bool erased{m_index_db->EraseStoredPruneLock(name)};
    if (!erased) LogError("%s: failed to %s prune lock '%s'\n", "DeletePruneLock", "erase", name);
    return erased;
}

bool BlockManager::FindPruneLock(const std::string& name) const { return m_prune_locks.contains(name); }

void BlockManager::CleanupBlockRevFiles() const
{
    LogInfo("Removing unusable blk?????.dat and rev?????.dat files for -reindex with -prune\n");
    // A file left behind would be read by the reindex as if it held the chain: a refused removal stops the start,
    // which the next one, the cause mended, does again.
    const auto remove{[&](const fs::path& path) {
        std::error_code ec;
        if (fs::remove(path, ec) || !ec || IsMissingFileError(ec.value())) return;
        LogError("Cannot remove %s: %s\n", fs::PathToString(path), SystemErrorString(ec.value()));
        throw DirectoryWriteError{m_opts.blocks_dir, ec.value()};
    }};
    std::map<std::string, fs::path> block_files; // ordered by the five characters after "blk"
    for (const auto& entry : fs::directory_iterator{m_opts.blocks_dir}) {
        const std::string name{fs::PathToString(entry.path().filename())};
        if (!entry.is_regular_file() || name.size() != 12 || !name.ends_with(".dat")) continue;
        if (name.starts_with("blk")) {
            block_files[name.substr(3, 5)] = entry.path();
        } else if (name.starts_with("rev")) {
            remove(entry.path());
        }
    }
    // Keep the files numbered without a gap from 0; the rest cannot be reached by a reindex.
    int32_t expected{0};
    for (const auto& [number, path] : block_files) {
        if (ParseTrimmedInteger<int32_t>(number) == expected) {
            ++expected;
        } else {
            remove(path);
        }
    }
}

} // namespace node

std::optional<int> GetPruneHeight(const node::BlockManager& blockman, const CHeightChain& chain)
{
    const CBlockIndex* first_block{chain[1]};
    const CBlockIndex* chain_tip{chain.Tip()};
    if (!first_block || !chain_tip) return std::nullopt;
    // The genesis block is never looked at: a gap there alone counts as unpruned.
    if ((chain_tip->nStatus & BLOCK_HAVE_MASK) != BLOCK_HAVE_MASK) return chain_tip->nHeight;
    const CBlockIndex& first_unpruned{*CHECK_NONFATAL(blockman.GetFirstBlock(*chain_tip, BLOCK_HAVE_MASK, first_block))};
    if (&first_unpruned == first_block) return std::nullopt;
    return CHECK_NONFATAL(first_unpruned.pprev)->nHeight;
}
