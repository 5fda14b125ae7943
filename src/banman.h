// The ban manager: timed bans of subnets, kept across restarts in the ban list, and the in-memory
// discouragement of misbehaving peers' addresses.

#ifndef ORRINDEL_BANMAN_H
#define ORRINDEL_BANMAN_H

#include <addrdb.h>
#include <bloom.h>
#include <net_types.h>
#include <netaddress.h>

#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

class CScheduler;
class NodeUISignals;

/** Seconds a manual ban lasts unless given otherwise ("-bantime"): one day. */
inline constexpr int64_t DEFAULT_MISBEHAVING_BANTIME{60 * 60 * 24};

/** How often start-up schedules DumpBanlist: every 15 minutes. */
inline constexpr int64_t DUMP_BANS_INTERVAL_MS{15 * 60 * 1000};

/**
 * Keeps the bans (subnet -> end time) and the discouraged addresses (a rolling bloom filter of
 * address bytes, so old entries fade and a few addresses test positive without being added).
 * Every method is safe from any thread. The ban list is written outside the ban mutex, so lookups
 * never wait for the disk, and BannedListChanged is always signalled with no lock of the manager
 * held, so a handler may read the bans. Non-copyable; one per node, destroyed after the
 * connection manager.
 */
class BanMan
{
public:
    /** Loads `ban_file` (base path; ".json" is appended), sweeps it and writes it back when
     *  anything changed. `ui` may be null. */
    BanMan(fs::path ban_file, const NodeUISignals* ui, int64_t default_ban_duration);
    ~BanMan();
    BanMan(const BanMan&) = delete;
    BanMan& operator=(const BanMan&) = delete;

    /** "Cannot open <path>: <the system's reason>" when the list was there and could not be opened: it is kept as
     *  it was (never written over by this ban manager, which holds no bans from it) and the start ends. Nothing
     *  otherwise. */
    std::optional<std::string> OpenFailure() const;

    /** Bans until `ban_time_offset` (seconds since the epoch when `since_unix_epoch`, else from
     *  now); an offset of 0 or less bans for the default duration from now. A ban already ending
     *  at or after that time is kept as it is. */
    void Ban(const CNetAddr& net_addr, int64_t ban_time_offset = 0, bool since_unix_epoch = false);
    void Ban(const CSubNet& sub_net, int64_t ban_time_offset = 0, bool since_unix_epoch = false);
    /** False when the subnet had no ban. */
    bool RemoveBan(const CNetAddr& net_addr);
    bool RemoveBan(const CSubNet& sub_net);
    void ClearAllBans();

    /** Exactly this subnet has a ban in force. */
    bool IsBannedSubnet(const CSubNet& sub_net);
    /** Some subnet with a ban in force contains the address. */
    bool IsBannedAddress(const CNetAddr& net_addr);

    void DiscourageAddress(const CNetAddr& net_addr);
    bool IsDiscouragedAddress(const CNetAddr& net_addr);

    /** Sweeps expired bans, then replaces `banmap` with a copy of the bans. */
    void CopyBanMap(banmap_t& banmap);

    /** Writes the list when it changed since the last write; a failed write is retried by the
     *  next call. */
    void DumpBanlist();

    /** Given once by start-up after the scheduler thread runs. */
    void SetScheduler(CScheduler& scheduler);
    /** Sweeps each ban at its end from now on (needs the scheduler; idempotent). */
    void StartSweeping();

private:
    void LoadBanlist();
    /** Erases expired and invalid bans; true when any was erased. The caller holds m_bans_mutex
     *  and signals the change after releasing it. */
    bool SweepBanned();
    /** Schedules the one valid sweep task for the earliest ban end. Caller holds m_bans_mutex. */
    void ScheduleNextSweep();
    /** Schedules a sweep at `until` under a new epoch. Caller holds m_bans_mutex. */
    void ScheduleSweepAt(int64_t until);
    void SweepIfCurrent(uint64_t epoch);
    void NotifyBannedListChanged() const;

    std::mutex m_bans_mutex;
    banmap_t m_bans;
    bool m_bans_changed{false};
    int m_open_error{0}; //!< set by the load, read-only after
    RollingBloomFilter m_discouraged_filter{50000, 0.000001};
    CBanDB m_ban_file;
    const NodeUISignals* const m_ui;
    const int64_t m_default_ban_duration;

    CScheduler* m_scheduler{nullptr};
    bool m_sweeping{false};
    int64_t m_next_sweep{std::numeric_limits<int64_t>::max()};
    uint64_t m_sweep_epoch{0};
};

#endif // ORRINDEL_BANMAN_H
