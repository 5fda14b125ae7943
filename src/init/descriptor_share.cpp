#include <init/descriptor_share.h>

#include <common/args.h>
#include <init/option_constants.h>

#include <algorithm>
#include <limits>

namespace init {

int64_t LaterFilesAllowance(int64_t limit)
{
    if (limit < 1) return 0;
    return std::min<int64_t>(limit / 5 + 64, MAX_LATER_FILES_FDS);
}

size_t WantedHTTPConnections(const ArgsManager& args)
{
    // Read as 64 bits and used as an int, as the server's options have always been.
    const int wanted{static_cast<int>(args.GetIntOption("-rpcmaxconnections",
                                                        server_options::DEFAULT_HTTP_MAX_CONNECTIONS))};
    return static_cast<size_t>(std::max(wanted, 1));
}

size_t MinHTTPConnections(const ArgsManager& args)
{
    const int threads{static_cast<int>(args.GetIntOption("-rpcthreads", server_options::DEFAULT_HTTP_THREADS))};
    return 2 * static_cast<size_t>(std::max(threads, 1));
}

DescriptorShare ShareDescriptors(int64_t limit, int64_t held, int64_t core_reserve, int64_t automatic,
                                 size_t http_wanted, size_t http_floor)
{
    // Every figure is at most a few billion once bounded: the sums below stay far from the 64-bit limits.
    constexpr int64_t most{std::numeric_limits<int32_t>::max()};
    limit = std::clamp<int64_t>(limit, 0, most);
    held = std::clamp<int64_t>(held, 0, most);
    core_reserve = std::clamp<int64_t>(core_reserve, 0, most);
    automatic = std::clamp<int64_t>(automatic, 0, most);
    const int64_t wanted{static_cast<int64_t>(std::clamp<size_t>(http_wanted, 1, most))};
    const int64_t floor{std::clamp<int64_t>(static_cast<int64_t>(std::min<size_t>(http_floor, most)), 1, wanted)};
    const int64_t room{limit - held - core_reserve - automatic - LaterFilesAllowance(limit) - 1};
    if (room >= floor) return {automatic, static_cast<size_t>(std::min(room, wanted))};
    const int64_t given{std::min(automatic, floor - room)};
    return {automatic - given, static_cast<size_t>(std::max<int64_t>(room + given, 1))};
}

} // namespace init
