#include <util/descriptor_room.h>

#include <textformat.h>
#include <util/fs_helpers.h>

#include <sys/resource.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <utility>

namespace util {

namespace {

// Callers share it; a new registration waits for the calls in progress, so that none reaches a holder that is gone.
std::shared_mutex g_giver_mutex;
DescriptorGiver g_giver; // guarded by g_giver_mutex

size_t AskGiveBack(size_t count, bool keep_floor)
{
    std::shared_lock lock{g_giver_mutex};
    return g_giver ? g_giver(count, keep_floor, DESCRIPTOR_GIVE_BACK_WAIT) : 0;
}

bool LacksDescriptor(int error) { return error == EMFILE || error == ENFILE; }

/** Whether opening with `mode` truncates a file that exists. */
bool ModeTruncates(const char* mode) { return mode[0] == 'w'; }

} // namespace

void SetDescriptorGiver(DescriptorGiver giver)
{
    std::unique_lock lock{g_giver_mutex};
    g_giver = std::move(giver);
}

bool MakeDescriptorRoom(int64_t need)
{
    const std::optional<int64_t> free{FreeFileDescriptorCount()};
    if (!free) return true;
    const int64_t lacking{need + DESCRIPTORS_KEPT_FREE - *free};
    if (lacking <= 0) return true;
    if (AskGiveBack(static_cast<size_t>(lacking), /*keep_floor=*/true) == 0) return false;
    // Counted again: the holder's own count of what it gave back says nothing of what others opened meanwhile.
    const std::optional<int64_t> now{FreeFileDescriptorCount()};
    return !now || *now >= need + DESCRIPTORS_KEPT_FREE;
}

std::string DescriptorLackText()
{
    rlimit limit{};
    const std::string may{getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                              ? textformat::format(" (this process may open %u)", static_cast<uint64_t>(limit.rlim_cur))
                              : std::string{}};
    return textformat::format("Too many open files: it would leave fewer than %d file descriptors free for the node's "
                              "own files%s. Raise the process's open-file limit (ulimit -n)",
                              DESCRIPTORS_KEPT_FREE, may);
}

FILE* FopenGivenDescriptors(const fs::path& path, const char* mode)
{
    FILE* file{fsbridge::fopen(path, mode)};
    if (file || !LacksDescriptor(errno)) return file;
    const int error{errno};
    if (AskGiveBack(static_cast<size_t>(DESCRIPTORS_KEPT_FREE), /*keep_floor=*/false) == 0) {
        errno = error;
        return nullptr;
    }
    if (ModeTruncates(mode)) {
        // A file that appeared meanwhile is not this open's to truncate: it fails as the first try did.
        std::error_code ec;
        if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) {
            errno = error;
            return nullptr;
        }
    }
    return fsbridge::fopen(path, mode);
}

} // namespace util
