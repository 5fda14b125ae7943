// The registry of database file paths held by loads and by backups, under one mutex that is never held through
// anything but the comparison of paths.

#include <wallet/file_reservation.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <sys/stat.h>

namespace wallet {

namespace {

std::mutex g_reservations_mutex;
//! Signalled whenever a backup's hold ends: the loads waiting for it look again.
std::condition_variable g_backup_ended;
//! Files held by loads and creations, as passed in; g_reservations_mutex.
std::multiset<fs::path> g_load_files;
//! Destinations held by backups; g_reservations_mutex.
std::multiset<fs::path> g_backup_destinations;

//! Whether both paths name one file: the same inode when both exist, else the same place once resolved.
bool SameFile(const fs::path& a, const fs::path& b)
{
    struct stat sa{};
    struct stat sb{};
    const bool a_exists{::stat(a.c_str(), &sa) == 0};
    const bool b_exists{::stat(b.c_str(), &sb) == 0};
    if (a_exists && b_exists) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    if (a_exists != b_exists) return false;
    std::error_code ec_a;
    std::error_code ec_b;
    const fs::path canonical_a{std::filesystem::weakly_canonical(a, ec_a)};
    const fs::path canonical_b{std::filesystem::weakly_canonical(b, ec_b)};
    return !ec_a && !ec_b && canonical_a == canonical_b;
}

fs::path JournalOf(const fs::path& file) { return fs::PathFromString(fs::PathToString(file) + "-journal"); }

//! A backup holds the file (g_reservations_mutex held).
bool HeldByBackup(const fs::path& file)
{
    for (const fs::path& destination : g_backup_destinations) {
        if (SameFile(destination, file) || SameFile(destination, JournalOf(file))) return true;
    }
    return false;
}

} // namespace

DatabaseFileReservation::DatabaseFileReservation(fs::path file) : m_file{std::move(file)}
{
    std::unique_lock lock{g_reservations_mutex};
    // A backup renames its copy over the file once it is whole: the load then opens that copy.
    g_backup_ended.wait(lock, [&] { return !HeldByBackup(m_file); });
    g_load_files.insert(m_file);
}

DatabaseFileReservation::~DatabaseFileReservation()
{
    std::lock_guard lock{g_reservations_mutex};
    g_load_files.erase(g_load_files.find(m_file));
}

std::optional<BackupDestinationReservation> BackupDestinationReservation::TryReserve(const fs::path& destination,
                                                                                     std::string& holder)
{
    std::lock_guard lock{g_reservations_mutex};
    for (const fs::path& file : g_load_files) {
        if (SameFile(destination, file) || SameFile(destination, JournalOf(file))) {
            holder = fs::PathToString(file);
            return std::nullopt;
        }
    }
    g_backup_destinations.insert(destination);
    return BackupDestinationReservation{destination};
}

BackupDestinationReservation::BackupDestinationReservation(BackupDestinationReservation&& other) noexcept
    : m_destination{std::move(other.m_destination)}
{
    other.m_held = false;
}

BackupDestinationReservation::~BackupDestinationReservation()
{
    if (!m_held) return;
    {
        std::lock_guard lock{g_reservations_mutex};
        g_backup_destinations.erase(g_backup_destinations.find(m_destination));
    }
    g_backup_ended.notify_all();
}

} // namespace wallet
