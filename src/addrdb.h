// The node's record files in its network data directory: the ban list "banlist.json", the
// address book "peers.dat" and the anchors "anchors.dat".

#ifndef ORRINDEL_ADDRDB_H
#define ORRINDEL_ADDRDB_H

#include <net_types.h>
#include <util/fs.h>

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
     * the file.
     */
    bool Read(banmap_t& bans);
};

#endif // ORRINDEL_ADDRDB_H
