// Room among the process's file descriptors for the node's own files. The node's connections (the RPC server's
// above all) may hold what its files need; this is where a file about to be opened asks for descriptors back. The
// holder registers how it gives them back: the layers below it (block storage, the wallet) only ask, and depend on
// nothing of the holder. The calls may come from any thread but the one the holder gives back on (its event loop).

#ifndef ORRINDEL_UTIL_DESCRIPTOR_ROOM_H
#define ORRINDEL_UTIL_DESCRIPTOR_ROOM_H

#include <util/fs.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace util {

/** Descriptors kept free for the node's own next files: a block file and its undo file, a wallet's journal, the
 *  databases' next tables, with room to spare. */
inline constexpr int64_t DESCRIPTORS_KEPT_FREE{16};

/**
 * Gives back up to `count` descriptors the holder holds, closing connections, never going below its floor when
 * `keep_floor`. Returns once that is done, or once nothing more can be closed for now: how many it gave back. A
 * holder that is slow to get to it is waited for: the connections it closes late still make the room.
 */
using DescriptorGiver = std::function<size_t(size_t count, bool keep_floor)>;

/**
 * Registers what gives descriptors back (the HTTP server, while its event loop runs); an empty one unregisters it,
 * once any call of it in progress returned. Nothing is asked while none is registered.
 */
void SetDescriptorGiver(DescriptorGiver giver);

/**
 * The descriptors promised to files about to be opened (the DescriptorRoom objects alive): the holder counts them as
 * taken, so that its own fit to what is free (holding more connections once more are free) takes none of them.
 */
int64_t PromisedDescriptors();

/**
 * Room made for files of the node about to be opened: its descriptors stay promised (PromisedDescriptors) while it
 * lives, from the first count of what is free until those files are open. False where none could be made.
 */
class DescriptorRoom
{
public:
    DescriptorRoom() = default;
    DescriptorRoom(DescriptorRoom&& other) noexcept;
    DescriptorRoom& operator=(DescriptorRoom&& other) noexcept;
    DescriptorRoom(const DescriptorRoom&) = delete;
    DescriptorRoom& operator=(const DescriptorRoom&) = delete;
    ~DescriptorRoom();

    explicit operator bool() const { return m_made; }

private:
    friend DescriptorRoom MakeDescriptorRoom(int64_t need);
    friend FILE* FopenGivenDescriptors(const fs::path& path, const char* mode);
    /** Promises `promised` descriptors from now on; not made yet. */
    explicit DescriptorRoom(int64_t promised);
    void Release();

    int64_t m_promised{0};
    bool m_made{false};
};

/**
 * For `need` descriptors the node is about to open for a file of its own that can be refused (a wallet): room, held
 * while the result lives, when they leave DESCRIPTORS_KEPT_FREE free once the holder gave back what lacks without
 * going below its floor (asked again while it gives some and others took what it gave); none when it could not.
 * Made also where the free descriptors cannot be counted.
 */
[[nodiscard]] DescriptorRoom MakeDescriptorRoom(int64_t need);

/** The text a refusal for want of descriptors names (with the process's limit where it can be read). */
std::string DescriptorLackText();

/**
 * fopen for the files the node cannot do without (the block and undo files). An open that fails for want of a
 * descriptor (EMFILE, ENFILE) has the holder give some back (DESCRIPTORS_KEPT_FREE, below its floor if need be)
 * and, while it gives some, is tried again in the same mode, the file's descriptor promised meanwhile; one whose mode
 * truncates ("w") only while the file is still missing, so that a retry never truncates a file that exists. As fopen
 * otherwise, errno included.
 */
FILE* FopenGivenDescriptors(const fs::path& path, const char* mode);

} // namespace util

#endif // ORRINDEL_UTIL_DESCRIPTOR_ROOM_H
