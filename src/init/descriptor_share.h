// How the process's file descriptors are shared out at start-up: the peers' connections with the core reserve, the
// files the node opens once it runs, and the HTTP server's connections. Pure arithmetic, so that the start's option
// checks (which may lower the peers' connections) and the HTTP server (which caps its connections) count alike.

#ifndef ORRINDEL_INIT_DESCRIPTOR_SHARE_H
#define ORRINDEL_INIT_DESCRIPTOR_SHARE_H

#include <cstddef>
#include <cstdint>
#include <optional>

class ArgsManager;

namespace init {

//! The most descriptors kept for the files the node opens once it runs (LaterFilesAllowance).
constexpr int64_t MAX_LATER_FILES_FDS{1024};

/**
 * Descriptors kept for what the node opens once it runs, when the process may open `limit`: the databases keep at
 * most a fifth of the limit open for the tables they do not map, and their logs, locks and manifests, the block and
 * undo files, wallets, manual peers and notification sockets take no more than 64 beside them; at most
 * MAX_LATER_FILES_FDS. 0 for a limit below 1.
 */
int64_t LaterFilesAllowance(int64_t limit);

/** The HTTP server's connection cap as "-rpcmaxconnections" of `args` asks for it: values below 1 mean 1. */
size_t WantedHTTPConnections(const ArgsManager& args);

/**
 * The fewest connections the HTTP server keeps where descriptors are few: one for each worker's call and one for
 * each call waiting for a worker beside them (a long poll holds its worker for its whole wait), so twice its workers
 * ("-rpcthreads" of `args`, values below 1 meaning 1).
 */
size_t MinHTTPConnections(const ArgsManager& args);

/** What ShareDescriptors gives the peers and the HTTP server. */
struct DescriptorShare {
    int64_t automatic_connections; //!< the peers' automatic connections, never more than asked for
    size_t http_connections;       //!< the HTTP server's connection cap, at least 1
};

/**
 * Shares `limit` descriptors: `held` are open now; the peers keep `automatic` connections and `core_reserve` more;
 * the files opened later keep LaterFilesAllowance(limit); the HTTP server keeps one for a newcomer beyond its cap
 * (closed at once to make room) and may hold what remains for its connections, up to `http_wanted`. Where what
 * remains is below the floor (`http_floor`, at most `http_wanted`), the automatic connections give what the server
 * lacks first, down to none; where even that is not enough the server keeps what remains, at least 1. Negative
 * inputs count as 0; `http_wanted` below 1 counts as 1.
 */
DescriptorShare ShareDescriptors(int64_t limit, int64_t held, int64_t core_reserve, int64_t automatic,
                                 size_t http_wanted, size_t http_floor);

//! The fewest automatic peer connections the start's warning advises lowering -maxconnections to: fewer would leave
//! the node short of the outbound peers it keeps.
constexpr int64_t MIN_ADVISED_PEERS{8};

//! The most descriptors the start gives the peers, their core reserve with them, however many the process may open.
constexpr int64_t MAX_PEER_FDS{1024};

/** The automatic peer connections "-maxconnections" of `args` asks for, as the start gives them where descriptors
 *  are plenty: within MAX_PEER_FDS beside `core_reserve`, none for a negative value. */
int64_t AskedAutomaticConnections(const ArgsManager& args, int64_t core_reserve);

/** What the start's warning advises when the HTTP server keeps fewer connections than it was asked for. */
struct DescriptorAdvice {
    //! A -maxconnections value that lets the server keep every connection asked for, with the limit as it is;
    //! nothing when only one below MIN_ADVISED_PEERS would.
    std::optional<int64_t> max_connections;
    //! The least open-file limit that lets the server keep them all beside the peers the settings ask for.
    int64_t open_files;
};

/** The advice for the figures ShareDescriptors was given (the same meanings, the same bounds), and the automatic
 *  connections the peers' settings ask for (`asked`: where the limit lowered them, a higher one gives them back). */
DescriptorAdvice AdviseDescriptors(int64_t limit, int64_t held, int64_t core_reserve, int64_t automatic,
                                   int64_t asked, size_t http_wanted);

} // namespace init

#endif // ORRINDEL_INIT_DESCRIPTOR_SHARE_H
