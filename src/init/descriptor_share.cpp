#include <init/descriptor_share.h>

#include <common/args.h>
#include <init/option_constants.h>
#include <net.h>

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

namespace {

/** The figures both ShareDescriptors and AdviseDescriptors take, bounded as they say. */
struct Figures {
    // Every figure is at most a few billion once bounded: the sums stay far from the 64-bit limits.
    static constexpr int64_t MOST{std::numeric_limits<int32_t>::max()};
    int64_t limit, held, core_reserve, automatic, wanted;

    Figures(int64_t limit_in, int64_t held_in, int64_t core_reserve_in, int64_t automatic_in, size_t http_wanted)
        : limit{std::clamp<int64_t>(limit_in, 0, MOST)}, held{std::clamp<int64_t>(held_in, 0, MOST)},
          core_reserve{std::clamp<int64_t>(core_reserve_in, 0, MOST)},
          automatic{std::clamp<int64_t>(automatic_in, 0, MOST)},
          wanted{static_cast<int64_t>(std::clamp<size_t>(http_wanted, 1, MOST))}
    {
    }
};

} // namespace

DescriptorShare ShareDescriptors(int64_t limit_in, int64_t held_in, int64_t core_reserve_in, int64_t automatic_in,
                                 size_t http_wanted, size_t http_floor)
{
    const auto [limit, held, core_reserve, automatic, wanted]{
        Figures{limit_in, held_in, core_reserve_in, automatic_in, http_wanted}};
    const int64_t floor{std::clamp<int64_t>(static_cast<int64_t>(std::min<size_t>(http_floor, Figures::MOST)), 1, wanted)};
    const int64_t room{limit - held - core_reserve - automatic - LaterFilesAllowance(limit) - 1};
    if (room >= floor) return {automatic, static_cast<size_t>(std::min(room, wanted))};
    const int64_t given{std::min(automatic, floor - room)};
    return {automatic - given, static_cast<size_t>(std::max<int64_t>(room + given, 1))};
}

int64_t AskedAutomaticConnections(const ArgsManager& args, int64_t core_reserve)
{
    const int64_t asked{args.GetIntOption("-maxconnections", DEFAULT_MAX_PEER_CONNECTIONS)};
    return std::clamp<int64_t>(asked, 0, std::max<int64_t>(MAX_PEER_FDS - core_reserve, 0));
}

DescriptorAdvice AdviseDescriptors(int64_t limit_in, int64_t held_in, int64_t core_reserve_in, int64_t automatic_in,
                                   int64_t asked_in, size_t http_wanted)
{
    const auto [limit, held, core_reserve, automatic, wanted]{
        Figures{limit_in, held_in, core_reserve_in, automatic_in, http_wanted}};
    const int64_t asked{std::clamp<int64_t>(asked_in, automatic, Figures::MOST)};
    DescriptorAdvice advice{};
    // The peers' connections that leave the server all it asks for, the later files' allowance being the same.
    const int64_t peers{limit - held - core_reserve - LaterFilesAllowance(limit) - 1 - wanted};
    if (peers >= MIN_ADVISED_PEERS && peers < automatic) advice.max_connections = peers;
    // What the limit must leave beside the later files' allowance, which grows with it by a fifth at most: the
    // least limit that does is within an allowance's most of that.
    const int64_t beside{held + core_reserve + asked + 1 + wanted};
    int64_t low{beside}, high{beside + MAX_LATER_FILES_FDS};
    while (low < high) {
        const int64_t middle{low + (high - low) / 2};
        if (middle - LaterFilesAllowance(middle) >= beside) {
            high = middle;
        } else {
            low = middle + 1;
        }
    }
    advice.open_files = low;
    return advice;
}

} // namespace init
