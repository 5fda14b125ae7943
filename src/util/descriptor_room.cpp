#include <util/descriptor_room.h>

#include <textformat.h>
#include <util/fs_helpers.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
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
std::atomic<int64_t> g_promised{0};

size_t AskGiveBack(size_t count, bool keep_floor)
{
    std::shared_lock lock{g_giver_mutex};
    return g_giver ? g_giver(count, keep_floor) : 0;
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

int64_t PromisedDescriptors() { return g_promised.load(); }

DescriptorRoom::DescriptorRoom(int64_t promised) : m_promised{std::max<int64_t>(promised, 0)}
{
    g_promised += m_promised;
}

DescriptorRoom::DescriptorRoom(DescriptorRoom&& other) noexcept
    : m_promised{std::exchange(other.m_promised, 0)}, m_made{std::exchange(other.m_made, false)}
{
}

DescriptorRoom& DescriptorRoom::operator=(DescriptorRoom&& other) noexcept
{
    if (this != &other) {
        Release();
        m_promised = std::exchange(other.m_promised, 0);
        m_made = std::exchange(other.m_made, false);
    }
    return *this;
}

DescriptorRoom::~DescriptorRoom() { Release(); }

void DescriptorRoom::Release()
{
    g_promised -= std::exchange(m_promised, 0);
}

DescriptorRoom MakeDescriptorRoom(int64_t need)
{
    // Promised before the first count: what the holder gives back for it is not taken again by its own fit to what
    // is free before the files are open.
    DescriptorRoom room{need};
    bool none_given{false};
    while (true) {
        const std::optional<int64_t> free{FreeFileDescriptorCount()};
        const int64_t lacking{free ? need + DESCRIPTORS_KEPT_FREE - *free : 0};
        if (lacking <= 0) {
            room.m_made = true;
            return room;
        }
        // Counted again after each give-back, also one that gave nothing (others may have closed some meanwhile):
        // the holder's own count of what it gave says nothing of what others opened or closed. Each time it gives
        // some it holds that many fewer, so the asking ends, at its floor at the latest.
        if (none_given) {
            room.Release();
            return room;
        }
        none_given = AskGiveBack(static_cast<size_t>(lacking), /*keep_floor=*/true) == 0;
    }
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
    // The file's descriptor is promised while the holder gives some back for it.
    const DescriptorRoom room{1};
    while (true) {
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
        file = fsbridge::fopen(path, mode);
        // Others may have taken what was given back: asked again while the holder has more to give.
        if (file || !LacksDescriptor(errno)) return file;
    }
}

} // namespace util
