/*
 * Keeps a map of subnet bans with their end times, mirrors it to a file, and holds discouraged
 * addresses in an in-memory filter. Methods that add or remove bans edit the map and set
 * m_bans_changed under m_bans_mutex, then signal and dump with it released. Expired bans leave
 * through SweepBanned, which runs on load, dump and copy and, once StartSweeping has taken effect,
 * from a scheduler task at the next ban end. StartSweeping does nothing until SetScheduler has
 * been called.
 */
#include <banman.h>

#include <logging.h>
#include <node/ui_signals.h>
#include <scheduler.h>
#include <util/syserror.h>
#include <util/time.h>
#include <util/translation.h>

#include <algorithm>
#include <chrono>

BanMan::BanMan(fs::path ban_file, const NodeUISignals* ui, int64_t default_ban_duration)
    : m_ban_file{std::move(ban_file)}, m_ui{ui}, m_default_ban_duration{default_ban_duration}
{
    // The load only marks changes; the dump acts on the mark. A list that could not be opened
    // leaves no mark and an empty map, so this dump does not touch the file.
    LoadBanlist();
    DumpBanlist();
}

BanMan::~BanMan()
{
    DumpBanlist();
}

void BanMan::NotifyBannedListChanged() const
{
    if (m_ui) m_ui->BannedListChanged();
}

void BanMan::LoadBanlist()
{
    // Carries the result out of the locked scope. A handler that calls back into CopyBanMap would
    // otherwise lock a non-recursive mutex twice.
    bool swept{false};
    {
        std::lock_guard lock{m_bans_mutex};
        if (m_ui) m_ui->InitMessage(_("Loading banlist…").Translated());

        const auto start{std::chrono::steady_clock::now()};
        if (m_ban_file.Read(m_bans, &m_open_error)) {
            swept = SweepBanned();
            LogDebug(VNLog::NET, "Loaded %d banned node addresses/subnets  %dms\n", m_bans.size(),
                     std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
        } else if (m_open_error != 0) {
            // Neither missing nor damaged: nothing is written over it (no change is marked), and the start ends.
            m_bans.clear();
        } else {
            LogInfo("Recreating the banlist database\n");
            m_bans.clear();
            // Without this mark the dump that follows would see nothing to store, and the missing
            // or damaged file would stay as it is.
            m_bans_changed = true;
        }
    }
    if (swept) NotifyBannedListChanged();
}

std::optional<std::string> BanMan::OpenFailure() const
{
    if (m_open_error == 0) return std::nullopt;
    return "Cannot open " + fs::PathToString(m_ban_file.Path()) + ": " + SystemErrorString(m_open_error);
}

void BanMan::DumpBanlist()
{
    // One dump at a time, so that an older copy never overwrites a newer one; taken before the
    // ban mutex, which is released while the disk is written.
    static std::mutex dump_mutex;
    std::lock_guard dump_lock{dump_mutex};

    banmap_t bans;
    bool swept;
    bool write;
    {
        std::lock_guard lock{m_bans_mutex};
        swept = SweepBanned();
        // The map is copied and the flag cleared under one lock. A ban added while the file is
        // being written sets the flag again, so the next dump picks it up.
        write = m_bans_changed;
        if (write) {
            bans = m_bans;
            m_bans_changed = false;
        }
    }
    if (swept) NotifyBannedListChanged();
    if (!write) return;

    const auto start{std::chrono::steady_clock::now()};
    if (!m_ban_file.Write(bans)) {
        // Raises the flag again so that a later dump retries, with the map as it stands by then
        // rather than with this copy.
        std::lock_guard lock{m_bans_mutex};
        m_bans_changed = true;
    }
    LogDebug(VNLog::NET, "Flushed %d banned node addresses/subnets to disk  %dms\n", bans.size(),
             std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

void BanMan::ClearAllBans()
{
    {
        std::lock_guard lock{m_bans_mutex};
        m_bans.clear();
        m_bans_changed = true;
    }
    DumpBanlist();
    NotifyBannedListChanged();
}

bool BanMan::IsDiscouragedAddress(const CNetAddr& net_addr)
{
    const std::vector<uint8_t> key{net_addr.AddressBytes()};
    std::lock_guard lock{m_bans_mutex};
    return m_discouraged_filter.Contains(key);
}

void BanMan::DiscourageAddress(const CNetAddr& net_addr)
{
    const std::vector<uint8_t> key{net_addr.AddressBytes()};
    std::lock_guard lock{m_bans_mutex};
    m_discouraged_filter.Insert(key);
}

bool BanMan::IsBannedAddress(const CNetAddr& net_addr)
{
    const int64_t now{GetTimeSeconds()};
    std::lock_guard lock{m_bans_mutex};
    for (const auto& [sub_net, entry] : m_bans) {
        // A ban is over in the very second it names: with an end of 1000 it holds at 999 and not
        // at 1000. The time is tested here because an expired entry can stay in the map until the
        // next sweep.
        if (now < entry.nBanUntil && sub_net.Contains(net_addr)) return true;
    }
    return false;
}

bool BanMan::IsBannedSubnet(const CSubNet& sub_net)
{
    const int64_t now{GetTimeSeconds()};
    std::lock_guard lock{m_bans_mutex};
    // Finds the exact key only; a wider banned subnet that covers this one does not count.
    const auto it{m_bans.find(sub_net)};
    return it != m_bans.end() && now < it->second.nBanUntil;
}

void BanMan::Ban(const CNetAddr& net_addr, int64_t ban_time_offset, bool since_unix_epoch)
{
    Ban(CSubNet{net_addr}, ban_time_offset, since_unix_epoch);
}

void BanMan::Ban(const CSubNet& sub_net, int64_t ban_time_offset, bool since_unix_epoch)
{
    const int64_t now{GetTimeSeconds()};
    int64_t until;
    // At time 1000 an offset of 50 ends the ban at 1050, or at 50 when since_unix_epoch is set.
    // For 0 or less that flag is ignored.
    if (ban_time_offset <= 0) {
        until = now + m_default_ban_duration;
    } else {
        until = since_unix_epoch ? ban_time_offset : now + ban_time_offset;
    }
    {
        std::lock_guard lock{m_bans_mutex};
        BanEntry& entry{m_bans[sub_net]};
        if (entry.nBanUntil >= until) return; // a ban as long or longer stays as it is
        entry = BanEntry{now};
        entry.nBanUntil = until;
        m_bans_changed = true;
        // Only an earlier end needs a new task, since a pending sweep schedules its successor
        // itself. With no sweep pending m_next_sweep is the int64 maximum, so any smaller end
        // qualifies. m_sweeping is set only when a scheduler is present, which the call below
        // relies on.
        if (m_sweeping && until < m_next_sweep) {
            m_next_sweep = until;
            ScheduleSweepAt(until);
        }
    }
    NotifyBannedListChanged();
    DumpBanlist();
}

bool BanMan::RemoveBan(const CNetAddr& net_addr)
{
    return RemoveBan(CSubNet{net_addr});
}

bool BanMan::RemoveBan(const CSubNet& sub_net)
{
    {
        std::lock_guard lock{m_bans_mutex};
        // The pending sweep is not cancelled. If it was meant for this ban, it finds nothing due
        // and schedules itself for the bans that remain.
        if (m_bans.erase(sub_net) == 0) return false;
        m_bans_changed = true;
    }
    NotifyBannedListChanged();
    DumpBanlist();
    return true;
}

void BanMan::CopyBanMap(banmap_t& banmap)
{
    bool swept;
    {
        std::lock_guard lock{m_bans_mutex};
        swept = SweepBanned();
        banmap = m_bans;
    }
    if (swept) NotifyBannedListChanged();
}

bool BanMan::SweepBanned()
{
    const int64_t now{GetTimeSeconds()};
    bool erased{false};
    for (auto it{m_bans.begin()}; it != m_bans.end();) {
        const CSubNet& sub_net{it->first};
        if (!sub_net.IsValid() || it->second.nBanUntil <= now) {
            // Logged before the erase because sub_net refers to the key inside the map node.
            LogDebug(VNLog::NET, "Removed banned node address/subnet: %s\n", sub_net.ToString());
            it = m_bans.erase(it);
            m_bans_changed = true;
            erased = true;
        } else {
            ++it;
        }
    }
    return erased;
}

void BanMan::ScheduleSweepAt(int64_t until)
{
    // Each task carries the epoch it was made under, and SweepIfCurrent drops it when the number
    // has moved on. Raising the epoch thus disables the tasks queued earlier without having to
    // cancel them.
    const uint64_t epoch{++m_sweep_epoch};
    // An end already past gives a wait of 0, not a negative one: 990 seen at 1000 runs at once.
    const int64_t wait{std::max<int64_t>(0, until - GetTimeSeconds())};
    m_scheduler->ScheduleAfter([this, epoch] { SweepIfCurrent(epoch); }, std::chrono::seconds{wait});
}

void BanMan::ScheduleNextSweep()
{
    // Reset before the early return, so that with an empty map the next ban sees the maximum and
    // schedules its own sweep.
    m_next_sweep = std::numeric_limits<int64_t>::max();
    if (m_scheduler == nullptr || m_bans.empty()) return;
    for (const auto& [sub_net, entry] : m_bans) m_next_sweep = std::min(m_next_sweep, entry.nBanUntil);
    ScheduleSweepAt(m_next_sweep);
}

void BanMan::SweepIfCurrent(uint64_t epoch)
{
    bool swept{false};
    {
        std::lock_guard lock{m_bans_mutex};
        if (epoch != m_sweep_epoch) return; // superseded by a sweep for an earlier ban end
        swept = SweepBanned();
        ScheduleNextSweep();
    }
    if (swept) NotifyBannedListChanged();
}

void BanMan::SetScheduler(CScheduler& scheduler)
{
    std::lock_guard lock{m_bans_mutex};
    m_scheduler = &scheduler;
}

void BanMan::StartSweeping()
{
    bool swept{false};
    {
        std::lock_guard lock{m_bans_mutex};
        // Returning without a scheduler leaves m_sweeping false, so the call can be repeated after
        // SetScheduler.
        if (m_scheduler == nullptr || m_sweeping) return;
        m_sweeping = true;
        swept = SweepBanned();
        ScheduleNextSweep();
    }
    if (swept) NotifyBannedListChanged();
}
