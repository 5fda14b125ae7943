// Disk space for new blocks: a block is stored only while both the blocks directory and the data directory keep
// the reserve free, so that the block index and the coins of what the node already accepted can always be written.

#include <validation.h>

#include <logging.h>
#include <textformat.h>
#include <util/fs_helpers.h>
#include <util/translation.h>

#include <array>
#include <limits>
#include <optional>
#include <utility>

uint64_t ChainstateManager::AvailableDiskSpace(const fs::path& dir) const
{
    if (m_disk_space_for_test) return m_disk_space_for_test(dir);
    std::error_code ec;
    const fs::space_info info{fs::space(dir, ec)};
    // A directory that cannot be measured (none given, as in memory-only set-ups) refuses nothing: its writes
    // report their own failures.
    return ec ? std::numeric_limits<uint64_t>::max() : uint64_t{info.available};
}

bool ChainstateManager::CheckSpaceForBlock(uint64_t block_bytes)
{
    // The block record and the pre-allocated undo chunk its connection may need.
    const uint64_t blocks_need{block_bytes + node::UNDO_FILE_CHUNK_BYTES};
    const std::array<std::pair<fs::path, uint64_t>, 2> dirs{{{m_blockman.GetOptions().blocks_dir, blocks_need},
                                                             {m_options.datadir, 0}}};
    bool enough{true};
    std::array<uint64_t, 2> free{};
    for (size_t i{0}; i < dirs.size(); ++i) {
        free[i] = AvailableDiskSpace(dirs[i].first);
        if (!EnoughDiskSpace(free[i], dirs[i].second)) enough = false;
    }
    if (!enough) m_refused_block_bytes.store(block_bytes);
    m_block_space_low.store(!enough);
    // The indexes' directory refuses no block (an index that cannot write stops the node itself), but the warning
    // covers it: a measurement without it would clear the warning it raised.
    const fs::path indexes_dir{IndexesDirectory()};
    UpdateDiskSpaceWarning(
        {{{dirs[0].first, free[0]}, {dirs[1].first, free[1]}, {indexes_dir, AvailableDiskSpace(indexes_dir)}}});
    return enough;
}

fs::path ChainstateManager::IndexesDirectory() const
{
    std::error_code ec;
    const fs::path dir{m_options.datadir / "indexes"};
    // Absent (no index ever ran), it is measured as unmeasurable, which warns of nothing.
    return m_options.datadir.empty() || !fs::is_directory(dir, ec) ? fs::path{} : dir;
}

void ChainstateManager::CheckDiskSpaceWarning()
{
    const fs::path& blocks_dir{m_blockman.GetOptions().blocks_dir};
    const fs::path indexes_dir{IndexesDirectory()};
    UpdateDiskSpaceWarning({{{blocks_dir, AvailableDiskSpace(blocks_dir)},
                             {m_options.datadir, AvailableDiskSpace(m_options.datadir)},
                             {indexes_dir, AvailableDiskSpace(indexes_dir)}}});
}

void ChainstateManager::UpdateDiskSpaceWarning(const std::array<std::pair<fs::path, uint64_t>, 3>& measured)
{
    std::optional<bilingual_str> message;
    for (const auto& [dir, free] : measured) {
        if (dir.empty() || free >= DISK_SPACE_WARNING_BYTES) continue;
        message = textformat::FormatBilingual(_("Disk space for %s is low: %d MB free"),
                                              "\"" + fs::PathToString(dir) + "\"", free / 1000000);
        break;
    }
    // One measurement at a time updates the warning, so that an older figure never replaces a newer one.
    std::lock_guard lock{m_disk_space_warning_mutex};
    if (message) {
        if (message->untranslated == m_disk_space_warning) return;
        if (m_disk_space_warning.empty()) LogWarning("%s", message->untranslated);
        m_disk_space_warning = message->untranslated;
        GetNotifications().SetWarning(KernelWarningKind::DISK_SPACE_LOW, *message, /*replace=*/true);
    } else if (!m_disk_space_warning.empty()) {
        m_disk_space_warning.clear();
        LogInfo("Disk space is sufficient again\n");
        GetNotifications().ClearWarning(KernelWarningKind::DISK_SPACE_LOW);
    }
}

bool ChainstateManager::BlockStorageSpaceLow()
{
    if (!m_block_space_low.load()) return false;
    // Room again for the block that was refused, the size of the next one most likely.
    return !CheckSpaceForBlock(m_refused_block_bytes.load());
}
