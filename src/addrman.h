// The address manager: the node's book of peer addresses in a new and a tried table, bucketed
// by a secret key and network groups so that no one group can fill them.

#ifndef ORRINDEL_ADDRMAN_H
#define ORRINDEL_ADDRMAN_H

#include <netaddress.h>
#include <serialize.h>
#include <uint256.h>
#include <util/time.h>

#include <cstdint>
#include <functional>
#include <ios>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

class NetGroupManager;

/** An entry id; ids are never reused while a manager lives. */
using nid_type = int64_t;

/** Thrown when a peers.dat body needs a newer reader than this one, so that the loader can tell
 *  that case from corruption. */
class InvalidAddrManVersionError : public std::ios_base::failure
{
public:
    explicit InvalidAddrManVersionError(const std::string& msg) : std::ios_base::failure{msg} {}
};

/** Where an entry sits: the table, its reference count (1 for tried), one bucket and position. */
struct TableLocation {
    bool in_tried{false};
    int reference_count{0};
    int bucket{0};
    int position{0};

    friend bool operator==(const TableLocation&, const TableLocation&) = default;
};

/**
 * One address-manager entry: an announced address with the peer it came from and the history of
 * connections to it. Only the address, the source, the last success time and the failed-attempt
 * count are stored; the other fields are rebuilt when the file is read.
 */
class AddrInfo : public CAddress
{
public:
    int64_t m_last_attempt_time{0};         //!< seconds; 0 = never
    int64_t m_last_counted_attempt_time{0}; //!< seconds of the last attempt counted as a failure; 0 = never
    CNetAddr m_source;                      //!< the peer that first announced this address (no port)
    int64_t m_last_success_time{0};         //!< seconds; 0 = never
    int32_t m_failed_attempts{0};           //!< counted failures since the last success
    int32_t nRefCount{0};                   //!< new-table slots that refer to the entry
    bool fInTried{false};
    int32_t m_random_pos{-1}; //!< index in the random order; -1 until placed

    AddrInfo() = default;
    AddrInfo(const CAddress& addr, const CNetAddr& source) : CAddress{addr}, m_source{source} {}

    /** The one tried bucket of the endpoint; one network group reaches at most 8. */
    int TriedBucketIndex(const uint256& key, const NetGroupManager& netgroupman) const;
    /** The new bucket for an announcement from `source`; one source group reaches at most 64. */
    int NewBucketIndex(const uint256& key, const CNetAddr& source, const NetGroupManager& netgroupman) const;
    int NewBucketIndex(const uint256& key, const NetGroupManager& netgroupman) const
    {
        return NewBucketIndex(key, m_source, netgroupman);
    }
    /** The endpoint's one position in a bucket of the new (is_new) or tried table. */
    int BucketSlot(const uint256& key, bool is_new, int bucket) const;
    /** Stale, from the far future, or failed too often: may be overwritten or left out. */
    bool IsDiscardable(int64_t now) const;
    /** The relative chance of being selected: lower after a recent attempt and after failures. */
    double SelectionChance(int64_t now) const;

    /** With CAddress::SerParams: the address record (its version word chooses its own encoding),
     *  then the source in the parameters' encoding, the last success time (8 bytes) and the
     *  failed-attempt count (4 bytes). */
    SERIALIZE_METHODS(AddrInfo, obj)
    {
        using Base = std::conditional_t<std::is_const_v<Type>, const CAddress, CAddress>;
        READWRITE(static_cast<Base&>(obj), obj.m_source, obj.m_last_success_time, obj.m_failed_attempts);
    }
};

/** The byte source and sink the body is read from and written to, so that the manager's tables
 *  stay out of this header whatever stream the caller holds. */
class AddrManByteSource
{
    std::function<void(std::span<std::byte>)> m_read;

public:
    explicit AddrManByteSource(std::function<void(std::span<std::byte>)> read) : m_read{std::move(read)} {}
    void read(std::span<std::byte> dst) { m_read(dst); }
    void ignore(size_t n);
    template <typename T>
    AddrManByteSource& operator>>(T&& obj)
    {
        ::Unserialize(*this, obj);
        return *this;
    }
};

class AddrManByteSink
{
    std::function<void(std::span<const std::byte>)> m_write;

public:
    explicit AddrManByteSink(std::function<void(std::span<const std::byte>)> write) : m_write{std::move(write)} {}
    void write(std::span<const std::byte> src) { m_write(src); }
    template <typename T>
    AddrManByteSink& operator<<(const T& obj)
    {
        ::Serialize(*this, obj);
        return *this;
    }
};

class AddrManImpl;

/**
 * The node's address book. Every method takes the manager's one mutex, a leaf lock, and is safe
 * from any thread; with a check ratio n > 0 each operation runs the full consistency check before
 * and after with probability 1/n, and an inconsistency ends the process. Non-copyable; one per
 * node.
 */
class AddrMan
{
    const std::unique_ptr<AddrManImpl> m_impl;

public:
    /** `deterministic` fixes the key and the random generator (tests). */
    AddrMan(const NetGroupManager& netgroupman, bool deterministic, int32_t consistency_check_ratio);
    ~AddrMan();
    AddrMan(const AddrMan&) = delete;
    AddrMan& operator=(const AddrMan&) = delete;

    /** Writes the peers.dat body (format 4). */
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        AddrManByteSink sink{[&s](std::span<const std::byte> src) { s.write(src); }};
        SerializeBody(sink);
    }
    /** Reads a peers.dat body into this empty manager. Throws InvalidAddrManVersionError for a
     *  body that needs a newer reader and std::ios_base::failure for a corrupt one. */
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        AddrManByteSource source{[&s](std::span<std::byte> dst) { s.read(dst); }};
        UnserializeBody(source);
    }
    void SerializeBody(AddrManByteSink& sink) const;
    void UnserializeBody(AddrManByteSource& source);

    /** Number of addresses, optionally of one network, optionally only new (true) or tried. */
    size_t CountAddresses(std::optional<Network> net = std::nullopt, std::optional<bool> in_new = std::nullopt) const;

    /** Adds announced addresses with nTime made `time_penalty` older (none for a self-announcement).
     *  True when at least one took a new slot. */
    bool Add(const std::vector<CAddress>& addresses, const CNetAddr& source,
             std::chrono::seconds time_penalty = std::chrono::seconds{0});
    /** A successful connection: moves the entry to tried, or records a collision. True when moved. */
    bool Good(const CService& addr, NodeSeconds time = NodeSeconds{GetTime<std::chrono::seconds>()});
    void RecordAttempt(const CService& addr, bool count_failure,
                       NodeSeconds time = NodeSeconds{GetTime<std::chrono::seconds>()});
    /** Decides the pending tried collisions that can be decided. */
    void ResolveCollisions();
    /** The occupant of a random pending collision's tried slot (to test it with a feeler), or the
     *  default pair. */
    std::pair<CAddress, NodeSeconds> PickTriedCollision();
    /** An address to try and its last attempt time, or the default pair (an unset address). */
    std::pair<CAddress, NodeSeconds> Select(bool new_only = false,
                                            const std::unordered_set<Network>& networks = {}) const;
    /** Up to max_addresses (0: all) and max_pct percent (0: all) random addresses. */
    std::vector<CAddress> GetAddr(size_t max_addresses, size_t max_pct, std::optional<Network> network,
                                  bool filtered = true) const;
    /** Entries that have every service bit of `services` and are not discardable, at most `limit`. */
    size_t CountUsableWithServices(uint64_t services, size_t limit) const;
    /** Every occupied slot of one table with a copy of its entry. */
    std::vector<std::pair<AddrInfo, TableLocation>> ListEntries(bool from_tried) const;
    void MarkConnected(const CService& addr, NodeSeconds time = NodeSeconds{GetTime<std::chrono::seconds>()});
    void UpdateServices(const CService& addr, uint64_t services);
    std::optional<TableLocation> LocateAddress(const CService& addr) const;

    /** The full consistency check: 0, or the first failing negative code. */
    int CheckAddrman() const;
};

/** Address-manager consistency checks run every this many operations ("-checkaddrman"); 0 never. */
inline constexpr int32_t DEFAULT_ADDRMAN_CONSISTENCY_CHECKS{0};

/** "-checkaddrman" is clamped to this. */
inline constexpr int32_t MAX_ADDRMAN_CONSISTENCY_CHECKS{1000000};

#endif // ORRINDEL_ADDRMAN_H
