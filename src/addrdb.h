// The node's record files in its network data directory: the ban list "banlist.json", the
// address book "peers.dat" and the anchors "anchors.dat".

#ifndef ORRINDEL_ADDRDB_H
#define ORRINDEL_ADDRDB_H

#include <net_types.h>
#include <util/fs.h>
#include <util/result.h>

#include <memory>
#include <stdexcept>
#include <vector>

class AddrMan;
class ArgsManager;
class CAddress;
class NetGroupManager;

/**
 * The ban list file pair of a base path: "<base>.json" holds the bans; "<base>.dat", a file of an
 * older program generation, is only detected. No lock of its own; the ban manager serialises its
 * calls.
 */
class CBanDB
{
    const fs::path m_banlist_dat;
    const fs::path m_banlist_json;

public:
    explicit CBanDB(fs::path ban_list_path);

    /**
     * Writes the bans crash-safely: a side file is written and synced, then renamed over the
     * list, so a failure at any step leaves the previous list whole. False, with every error
     * logged, when a step failed.
     */
    bool Write(const banmap_t& bans);

    /**
     * Adds the stored bans to `bans`. False, with the reason logged, when the list is missing,
     * unreadable or malformed (bans read before a malformed element stay added). Never changes
     * the file. `open_error`, when given: the system's error number when the list is there and
     * could not be opened (what it holds is not known), 0 otherwise.
     */
    bool Read(banmap_t& bans, int* open_error = nullptr);

    /** The list's path ("<base>.json"). */
    const fs::path& Path() const { return m_banlist_json; }
};

/** Thrown by ReadFileDB when the file is not there (IsMissingFileError): a new one may be written. */
class DbNotFoundError : public std::runtime_error
{
public:
    DbNotFoundError() : std::runtime_error{"file not found"} {}
};

/** Thrown by ReadFileDB when the file is there and the system would not open it (a permission, an owner, no
 *  descriptor left): what it holds is not known, and writing a new one would lose it. what() is "Cannot open
 *  <path>: <the system's reason>". */
class DbCannotOpenError : public std::runtime_error
{
public:
    DbCannotOpenError(const fs::path& path, int error);
};

// The record files share one envelope: the network's 4 message-start bytes, the body, then the
// double SHA-256 of both. Writing goes to a side file that is synced and renamed over the target,
// after which the directory is synced, so a crash or a full disk leaves the old file whole.

/** Writes the envelope around the address manager's body. False, with the failing step logged,
 *  when any step failed; the previous file then stays in place. */
bool SerializeFileDB(const fs::path& path, const AddrMan& addrman);
/** The same for a list of addresses (BIP155 disk records). */
bool SerializeFileDB(const fs::path& path, const std::vector<CAddress>& addresses);

/**
 * Reads a file written by SerializeFileDB into `addrman` (which must be empty) or `addresses`.
 * Throws DbNotFoundError when it is not there, DbCannotOpenError when it is there and cannot be
 * opened; std::runtime_error "Invalid network magic
 * number" or "Checksum mismatch, data corrupted"; InvalidAddrManVersionError for a body that
 * needs a newer reader; std::ios_base::failure for a truncated or corrupt body. Nothing
 * allocates beyond what the file's bytes really hold.
 */
void ReadFileDB(const fs::path& path, AddrMan& addrman);
void ReadFileDB(const fs::path& path, std::vector<CAddress>& addresses);

/** Writes "peers.dat" in the network data directory; false when writing failed (logged). */
bool SavePeerAddresses(const ArgsManager& args, const AddrMan& addr);

/**
 * The address manager of a start: "-checkaddrman" (clamped to 0..1000000) as its check ratio,
 * deterministic under "-test=addrman", filled from peers.dat. A missing file gives an empty
 * manager and a new file; a file of a newer format is moved to "peers.dat.bak" and replaced.
 * Any other failure is the error start-up stops with, and the file is left as it was.
 */
util::Result<std::unique_ptr<AddrMan>> LoadAddrman(const NetGroupManager& netgroupman, const ArgsManager& args);

/** Writes the block-relay-only anchors to anchors.dat; a failure is only logged. */
void DumpAnchors(const fs::path& anchors_db_path, const std::vector<CAddress>& anchors);

/** The anchors of the last stop, or none when the file is missing or unreadable. The file is
 *  deleted in every case, so anchors serve one start only. */
std::vector<CAddress> ReadAnchors(const fs::path& anchors_db_path);

#endif // ORRINDEL_ADDRDB_H
