// Disk space for new blocks: a block is stored only while both the blocks directory and the data directory keep
// the reserve free, so that the block index and the coins of what the node already accepted can always be written.

#include <validation.h>

#include <logging.h>
#include <textformat.h>
#include <util/fs_helpers.h>
#include <util/translation.h>

#include <array>
#include <limits>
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
    const fs::path* low_dir{nullptr};
    uint64_t low_free{0};
    for (const auto& [dir, need] : dirs) {
        const uint64_t free{AvailableDiskSpace(dir)};
        if (!EnoughDiskSpace(free, need)) enough = false;
        if (!low_dir && free < 2 * MIN_DISK_SPACE_RESERVE) {
            low_dir = &dir;
            low_free = free;
        }
    }
    if (!enough) m_refused_block_bytes.store(block_bytes);
    m_block_space_low.store(!enough);

    if (low_dir) {
        if (!m_disk_space_warned.exchange(true)) {
            const bilingual_str message{textformat::FormatBilingual(
                _("Disk space for %s is low: %d MB free"), "\"" + fs::PathToString(*low_dir) + "\"",
                low_free / 1000000)};
            LogWarning("%s", message.untranslated);
            GetNotifications().SetWarning(KernelWarningKind::DISK_SPACE_LOW, message, /*replace=*/false);
        }
    } else if (m_disk_space_warned.exchange(false)) {
        LogInfo("Disk space is sufficient again\n");
        GetNotifications().ClearWarning(KernelWarningKind::DISK_SPACE_LOW);
    }
    return enough;
}

bool ChainstateManager::BlockStorageSpaceLow()
{
    if (!m_block_space_low.load()) return false;
    // Room again for the block that was refused, the size of the next one most likely.
    return !CheckSpaceForBlock(m_refused_block_bytes.load());
}
