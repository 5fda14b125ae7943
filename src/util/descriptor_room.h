// Room among the process's file descriptors for the node's own files. The node's connections (the RPC server's
// above all) may hold what its files need; this is where a file about to be opened asks for descriptors back. The
// holder registers how it gives them back: the layers below it (block storage, the wallet) only ask, and depend on
// nothing of the holder. The calls may come from any thread but the one the holder gives back on (its event loop).

#ifndef ORRINDEL_UTIL_DESCRIPTOR_ROOM_H
#define ORRINDEL_UTIL_DESCRIPTOR_ROOM_H

#include <util/fs.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace util {

/** Descriptors kept free for the node's own next files: a block file and its undo file, a wallet's journal, the
 *  databases' next tables, with room to spare. */
inline constexpr int64_t DESCRIPTORS_KEPT_FREE{16};

/** How long a file that could not be opened for want of a descriptor waits for some to be given back. */
inline constexpr std::chrono::milliseconds DESCRIPTOR_GIVE_BACK_WAIT{1000};

/**
 * Gives back up to `count` descriptors the holder holds, closing connections, never going below its floor when
 * `keep_floor`; waits at most `wait` for that to be done. Returns how many it gave back.
 */
using DescriptorGiver = std::function<size_t(size_t count, bool keep_floor, std::chrono::milliseconds wait)>;

/**
 * Registers what gives descriptors back (the HTTP server, while its event loop runs); an empty one unregisters it,
 * once any call of it in progress returned. Nothing is asked while none is registered.
 */
void SetDescriptorGiver(DescriptorGiver giver);

/**
 * For `need` descriptors the node is about to open for a file of its own that can be refused (a wallet): whether
 * they leave DESCRIPTORS_KEPT_FREE free, once the holder gave back what it lacks without going below its floor (at
 * most DESCRIPTOR_GIVE_BACK_WAIT). True also where the free descriptors cannot be counted.
 */
bool MakeDescriptorRoom(int64_t need);

/** The text a refusal for want of descriptors names (with the process's limit where it can be read). */
std::string DescriptorLackText();

/**
 * fopen for the files the node cannot do without (the block and undo files). An open that fails for want of a
 * descriptor (EMFILE, ENFILE) has the holder give some back (DESCRIPTORS_KEPT_FREE, below its floor if need be,
 * waiting at most DESCRIPTOR_GIVE_BACK_WAIT) and, when some were, is tried once more in the same mode; one whose
 * mode truncates ("w") only while the file is still missing, so that a retry never truncates a file that exists. As
 * fopen otherwise, errno included.
 */
FILE* FopenGivenDescriptors(const fs::path& path, const char* mode);

} // namespace util

#endif // ORRINDEL_UTIL_DESCRIPTOR_ROOM_H
