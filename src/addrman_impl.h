// The address manager's tables and operations behind the AddrMan facade.

#ifndef ORRINDEL_ADDRMAN_IMPL_H
#define ORRINDEL_ADDRMAN_IMPL_H

#include <addrman.h>
#include <netaddress.h>
#include <random.h>
#include <uint256.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

// Keeps peer addresses as entries keyed by a numeric id, with the other structures holding ids
// instead of copies. An endpoint leads through one map to its id and through a second to its
// entry, while the two bucket tables and the random order lead from a slot or index to an id. One
// mutex covers this shared state, so a change to an entry has to update the tables, counts and
// indexes together before the lock is released.
class NetGroupManager;

// 256 buckets of 64 slots give 16384 tried slots; the 1024 new buckets give 65536.
inline constexpr int ADDRMAN_TRIED_BUCKET_COUNT{256};
inline constexpr int ADDRMAN_NEW_BUCKET_COUNT{1024};
inline constexpr int ADDRMAN_BUCKET_SIZE{64};
// Eight buckets of 64 slots cap one network group at 512 tried slots, 1/32 of that table.
inline constexpr int ADDRMAN_TRIED_BUCKETS_PER_GROUP{8};
inline constexpr int ADDRMAN_NEW_BUCKETS_PER_SOURCE_GROUP{64};
inline constexpr int ADDRMAN_NEW_BUCKETS_PER_ADDRESS{8};
inline constexpr size_t ADDRMAN_SET_TRIED_COLLISION_SIZE{10};

/** SipHash of an endpoint under two salts drawn when the index is made. */
class ServiceHasher
{
    uint64_t m_salt_k0;
    uint64_t m_salt_k1;

public:
    // Each default-constructed hasher draws its own salts, so hash values must not be compared
    // between indexes or stored.
    ServiceHasher();
    size_t operator()(const CService& service) const noexcept;
};

class AddrManImpl
{
public:
    AddrManImpl(const NetGroupManager& netgroupman, bool deterministic, int32_t consistency_check_ratio);
    ~AddrManImpl();
    AddrManImpl(const AddrManImpl&) = delete;
    AddrManImpl& operator=(const AddrManImpl&) = delete;

    void Serialize(AddrManByteSink& s) const;
    void Unserialize(AddrManByteSource& s);

    size_t CountAddresses(std::optional<Network> net, std::optional<bool> in_new) const;
    bool Add(const std::vector<CAddress>& addresses, const CNetAddr& source, int64_t time_penalty);
    bool Good(const CService& addr, int64_t time);
    void RecordAttempt(const CService& addr, bool count_failure, int64_t time);
    void ResolveCollisions();
    std::pair<CAddress, int64_t> PickTriedCollision();
    std::pair<CAddress, int64_t> Select(bool new_only, const std::unordered_set<Network>& networks) const;
    // Not const, though AddrMan::GetAddr is: constness does not pass through the facade's
    // unique_ptr.
    std::vector<CAddress> GetAddr(size_t max_addresses, size_t max_pct, std::optional<Network> network,
                                  bool filtered);
    size_t CountUsableWithServices(uint64_t services, size_t limit) const;
    std::vector<std::pair<AddrInfo, TableLocation>> ListEntries(bool from_tried) const;
    void MarkConnected(const CService& addr, int64_t time);
    void UpdateServices(const CService& addr, uint64_t services);
    std::optional<TableLocation> LocateAddress(const CService& addr) const;
    int CheckAddrman() const;

private:
    struct NetworkTableCounts {
        size_t new_count{0};
        size_t tried_count{0};
    };

    // Not recursive: code that already holds it must not call a public method that locks it again.
    mutable std::mutex m_mutex;
    // Mutable so that const operations such as Select can draw random numbers.
    mutable FastRandomContext m_rng;
    uint256 m_bucket_key;
    nid_type m_next_id{0};
    std::unordered_map<nid_type, AddrInfo> mapInfo;
    std::unordered_map<CService, nid_type, ServiceHasher> m_id_by_service;
    std::vector<nid_type> vRandom;
    int nTried{0};
    std::array<std::array<nid_type, ADDRMAN_BUCKET_SIZE>, ADDRMAN_TRIED_BUCKET_COUNT> vvTried;
    int nNew{0};
    std::array<std::array<nid_type, ADDRMAN_BUCKET_SIZE>, ADDRMAN_NEW_BUCKET_COUNT> vvNew;
    int64_t m_last_good_time{1};
    // As ids are never reused, one left here after its entry is gone cannot come to mean another
    // entry.
    std::set<nid_type> m_pending_tried_collisions;
    const int32_t m_check_ratio;
    // Held by reference, so it must outlive this object.
    const NetGroupManager& m_netgroupman;
    std::unordered_map<Network, NetworkTableCounts> m_counts_by_network;

    // The pointer survives a rehash of mapInfo but dangles once the entry is erased.
    AddrInfo* FindEntry(const CService& addr, nid_type* id = nullptr);
    const AddrInfo* FindEntry(const CService& addr, nid_type* id = nullptr) const;
    AddrInfo* CreateEntry(const CAddress& addr, const CNetAddr& source, nid_type* id);
    void DeleteEntry(nid_type id);
    // Both entries' m_random_pos must follow the swap, or they would no longer match their indexes
    // in vRandom.
    void SwapRandomPositions(size_t pos1, size_t pos2);
    void ClearNew(int bucket, int slot);
    void MakeTried(AddrInfo& info, nid_type id);
    bool AddSingle(const CAddress& addr, const CNetAddr& source, int64_t time_penalty);
    bool Good_(const CService& addr, bool test_before_evict, int64_t time);
    std::string MappedASText(const CNetAddr& addr) const;

    /** Runs the full check with probability 1/m_check_ratio; an inconsistency ends the process. */
    void Check() const;
    int CheckAddrman_() const;

    friend class AddrMan;
};

#endif // ORRINDEL_ADDRMAN_IMPL_H
