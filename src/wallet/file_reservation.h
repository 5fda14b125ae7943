// Reservations of wallet database paths between the loads and creations that open a file and the backups that may
// replace one: a load holds its path from before its first look at the file until its database is gone, a backup
// holds its destination from its check of what is there until its copy is renamed into place. Neither is a lock
// held through the copy: a backup that finds its destination held by a load gives up, a load that finds its path
// held by a backup waits for that backup to end.

#ifndef ORRINDEL_WALLET_FILE_RESERVATION_H
#define ORRINDEL_WALLET_FILE_RESERVATION_H

#include <util/fs.h>

#include <optional>
#include <string>

namespace wallet {

/** A load's or creation's hold on a database file path (which need not exist yet). The constructor waits while a
 *  backup holds the same file; several loads may hold one path (a database of the path opened inside a load that
 *  holds it already). Released by the destructor, which wakes the backups' waiters. */
class DatabaseFileReservation
{
public:
    explicit DatabaseFileReservation(fs::path file);
    ~DatabaseFileReservation();
    DatabaseFileReservation(const DatabaseFileReservation&) = delete;
    DatabaseFileReservation& operator=(const DatabaseFileReservation&) = delete;

    const fs::path& File() const { return m_file; }

private:
    fs::path m_file;
};

/** A backup's hold on its destination (the end of its links), from its check to its rename. */
class BackupDestinationReservation
{
public:
    /** The hold, or nothing when a load or creation holds the destination as its file or its file's journal: the
     *  file held is then written to `holder`. */
    static std::optional<BackupDestinationReservation> TryReserve(const fs::path& destination, std::string& holder);

    ~BackupDestinationReservation();
    BackupDestinationReservation(BackupDestinationReservation&& other) noexcept;
    BackupDestinationReservation& operator=(BackupDestinationReservation&&) = delete;
    BackupDestinationReservation(const BackupDestinationReservation&) = delete;
    BackupDestinationReservation& operator=(const BackupDestinationReservation&) = delete;

private:
    explicit BackupDestinationReservation(fs::path destination) : m_destination{std::move(destination)} {}
    fs::path m_destination;
    bool m_held{true};
};

} // namespace wallet

#endif // ORRINDEL_WALLET_FILE_RESERVATION_H
