/*
 * Keeps peer addresses in two bucketed tables, new and tried, and hands out random picks from
 * them. AddSingle creates an entry and gives it a slot in new; Good_ moves it to tried, or leaves
 * it as a pending collision for ResolveCollisions to settle. Keyed hashes fix the slot an address
 * may take in a bucket, so slots are computed again on load, not stored. mapInfo, m_id_by_service,
 * vRandom, both tables and the counters describe the same entries and must change together under
 * m_mutex. AddrMan wraps AddrManImpl, adding the lock and the consistency checks.
 */
#include <addrman.h>
#include <addrman_impl.h>

#include <crypto/cleanse.h>
#include <crypto/common.h>
#include <crypto/siphash.h>
#include <hash.h>
#include <logging.h>
#include <logging/timer.h>
#include <netgroup.h>
#include <textformat.h>
#include <util/check.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

namespace addrman {
constexpr int64_t HORIZON{30 * 24 * 60 * 60};         // nTime older than this is discardable
constexpr int64_t FUTURE_TOLERANCE{10 * 60};           // nTime further ahead than this is discardable
constexpr int64_t RETRIES{3};                          // failures without any success
constexpr int64_t MAX_FAILURES{10};                    // failures after an old success
constexpr int64_t MIN_FAIL{7 * 24 * 60 * 60};          // age of that success
constexpr int64_t REPLACEMENT{4 * 60 * 60};            // collision replacement window
constexpr int64_t TEST_WINDOW{40 * 60};                // collision test window
constexpr int64_t CONNECTED_REFRESH{20 * 60};          // MarkConnected refresh interval
constexpr int32_t FILE_FORMAT{4};                      // the body format written
// With format 4 the byte written is 32 + 4 = 36. Unserialize subtracts 32 again and refuses a
// result above FILE_FORMAT, so a byte of 37 names a file that needs a reader of format 5.
constexpr uint8_t INCOMPATIBILITY_BASE{32};            // compat byte = base + lowest readable format
// XOR with the same value twice gives the count back, so Unserialize applies it again from format
// 1 on; a format 0 file holds the plain count.
constexpr int32_t BUCKET_COUNT_XOR{1 << 30};           // stored bucket count is XORed with this

// Takes the first 8 bytes of the hash as a number. The read is little-endian on any host, so a
// saved key leads to the same buckets and slots on a machine with another byte order.
uint64_t CheapHash(HashWriter& hasher)
{
    const uint256 hash{hasher.GetHash()};
    return ReadLE64(hash.begin());
}

// Any fixed non-zero value: deterministic managers must bucket identically from run to run.
uint256 DeterministicKey()
{
    uint256 key;
    key.data()[0] = 1;
    return key;
}
} // namespace addrman

// Skips by reading into a scratch buffer of 256 bytes, since a source can only be read forwards.
// For n = 600 the reads are 256, 256 and 88 bytes; for n = 0 nothing is read.
void AddrManByteSource::ignore(size_t n)
{
    std::array<std::byte, 256> buf;
    while (n > 0) {
        const size_t now{std::min(n, buf.size())};
        read(std::span{buf}.first(now));
        n -= now;
    }
}

// The first hash gives the address one of ADDRMAN_TRIED_BUCKETS_PER_GROUP numbers; the second
// turns key, network group and that number into a bucket. However many addresses a group has, they
// spread over at most that many tried buckets.
int AddrInfo::TriedBucketIndex(const uint256& key, const NetGroupManager& netgroupman) const
{
    HashWriter h1;
    h1 << key << KeyBytes();
    const uint64_t hash1{addrman::CheapHash(h1)};
    HashWriter h2;
    h2 << key << netgroupman.NetGroup(*this) << uint64_t{hash1 % ADDRMAN_TRIED_BUCKETS_PER_GROUP};
    return static_cast<int>(addrman::CheapHash(h2) % ADDRMAN_TRIED_BUCKET_COUNT);
}

// Works in the same two steps, but the second hash sees only the source's group and the small
// number, so one source group reaches at most ADDRMAN_NEW_BUCKETS_PER_SOURCE_GROUP buckets.
// Addresses of one group announced by one source group share a bucket. An address heard from
// several source groups can land in several buckets, which is how nRefCount rises above 1.
int AddrInfo::NewBucketIndex(const uint256& key, const CNetAddr& source, const NetGroupManager& netgroupman) const
{
    const std::vector<unsigned char> source_group{netgroupman.NetGroup(source)};
    HashWriter h1;
    h1 << key << netgroupman.NetGroup(*this) << source_group;
    const uint64_t hash1{addrman::CheapHash(h1)};
    HashWriter h2;
    h2 << key << source_group << uint64_t{hash1 % ADDRMAN_NEW_BUCKETS_PER_SOURCE_GROUP};
    return static_cast<int>(addrman::CheapHash(h2) % ADDRMAN_NEW_BUCKET_COUNT);
}

// An address has exactly one possible slot per bucket, so two addresses can compete for a slot
// while others in the bucket are free. The letter keeps the two tables apart: the same bucket
// number gives unrelated slots in new and tried.
int AddrInfo::BucketSlot(const uint256& key, bool is_new, int bucket) const
{
    HashWriter h;
    h << key << static_cast<uint8_t>(is_new ? 'N' : 'K') << int32_t{bucket} << KeyBytes();
    return static_cast<int>(addrman::CheapHash(h) % ADDRMAN_BUCKET_SIZE);
}

// The order of the tests counts: an entry attempted within the last 60 seconds is kept whatever
// the later tests would say. With a recent nTime, an entry that never succeeded goes after 3
// failures, one whose last success is 8 days old after 10, and one that succeeded 6 days ago is
// not dropped for failures at all.
bool AddrInfo::IsDiscardable(int64_t now) const
{
    if (now - m_last_attempt_time <= 60) return false; // an attempt is under way
    if (nTime > now + addrman::FUTURE_TOLERANCE) return true;
    if (now - nTime > addrman::HORIZON) return true;
    if (m_last_success_time == 0 && m_failed_attempts >= addrman::RETRIES) return true;
    if (now - m_last_success_time > addrman::MIN_FAIL && m_failed_attempts >= addrman::MAX_FAILURES) return true;
    return false;
}

// Two failures and a last attempt an hour ago give 0.66 * 0.66 = 0.4356. Failures beyond eight no
// longer count, so the chance bottoms out near 0.036, or a hundredth of that within ten minutes of
// an attempt. It stays above zero, and Select needs that to finish its loop.
double AddrInfo::SelectionChance(int64_t now) const
{
    double chance{1.0};
    if (now - m_last_attempt_time < 60 * 10) chance *= 0.01; // tried very recently: deprioritise
    chance *= std::pow(0.66, std::min<int32_t>(m_failed_attempts, 8));
    return chance;
}

// The salt is random even when the manager is deterministic, so hash values differ between
// separately constructed hashers and must not be stored or compared across runs.
ServiceHasher::ServiceHasher()
{
    FastRandomContext rng0, rng1;
    m_salt_k0 = rng0.Next64();
    m_salt_k1 = rng1.Next64();
}

size_t ServiceHasher::operator()(const CService& service) const noexcept
{
    SipHasher24 hasher{m_salt_k0, m_salt_k1};
    hasher.WriteUint64(static_cast<uint64_t>(service.GetNetClass()));
    hasher.WriteUint64(service.GetPort());
    hasher.Write(service.Bytes());
    return static_cast<size_t>(hasher.Finalize());
}

AddrManImpl::AddrManImpl(const NetGroupManager& netgroupman, bool deterministic, int32_t consistency_check_ratio)
    : m_rng{deterministic}, m_check_ratio{consistency_check_ratio}, m_netgroupman{netgroupman}
{
    // Unserialize replaces this key by the one in the file, because the bucket numbers stored
    // there were computed with that key.
    if (deterministic) {
        m_bucket_key = addrman::DeterministicKey();
    } else {
        m_rng.FillBytes(std::span{m_bucket_key.data(), m_bucket_key.size()});
    }
    // -1 marks an empty slot. Zero could not, as it is a real id: Unserialize numbers the loaded
    // entries from 0.
    for (auto& bucket : vvNew) bucket.fill(-1);
    for (auto& bucket : vvTried) bucket.fill(-1);
}

AddrManImpl::~AddrManImpl()
{
    // The key decides where an attacker's addresses land; it must not outlive the manager.
    CleanseMemory(m_bucket_key.data(), m_bucket_key.size());
}

// Writes *id only when the service is in the index, so a caller may read its variable only after a
// non-null result. The pointer leads into mapInfo and is dead once DeleteEntry has removed that
// entry.
AddrInfo* AddrManImpl::FindEntry(const CService& addr, nid_type* id)
{
    const auto it{m_id_by_service.find(addr)};
    if (it == m_id_by_service.end()) return nullptr;
    if (id) *id = it->second;
    const auto it2{mapInfo.find(it->second)};
    return it2 == mapInfo.end() ? nullptr : &it2->second;
}

// The cast is sound because the non-const overload changes no member; it merely returns a mutable
// pointer, which becomes const again here.
const AddrInfo* AddrManImpl::FindEntry(const CService& addr, nid_type* id) const
{
    return const_cast<AddrManImpl*>(this)->FindEntry(addr, id);
}

// The new entry counts as new at once but has no slot and an nRefCount of 0. The caller must
// either put it into vvNew or call DeleteEntry before the lock is released, otherwise
// CheckAddrman_ reports -4. Ids are handed out in rising order and not reused, so a stale id in
// m_pending_tried_collisions cannot come to mean another address.
AddrInfo* AddrManImpl::CreateEntry(const CAddress& addr, const CNetAddr& source, nid_type* id)
{
    const nid_type new_id{m_next_id++};
    AddrInfo& info{mapInfo[new_id]};
    info = AddrInfo{addr, source};
    m_id_by_service[addr] = new_id;
    // Must follow the assignment of the whole AddrInfo above, which would overwrite the position.
    info.m_random_pos = static_cast<int32_t>(vRandom.size());
    vRandom.push_back(new_id);
    ++nNew;
    ++m_counts_by_network[addr.ReachableNetwork()].new_count;
    if (id) *id = new_id;
    return &info;
}

// Keeps the rule that vRandom[info.m_random_pos] is the entry's own id, by updating both entries
// together with both array cells.
void AddrManImpl::SwapRandomPositions(size_t pos1, size_t pos2)
{
    if (pos1 == pos2) return;
    assert(pos1 < vRandom.size() && pos2 < vRandom.size() && "nRndPos1 < vRandom.size() && nRndPos2 < vRandom.size()");
    const nid_type id1{vRandom[pos1]};
    const nid_type id2{vRandom[pos2]};
    const auto it1{mapInfo.find(id1)};
    const auto it2{mapInfo.find(id2)};
    assert(it1 != mapInfo.end() && "it_found != mapInfo.end()");
    assert(it2 != mapInfo.end() && "it_found != mapInfo.end()");
    it1->second.m_random_pos = static_cast<int32_t>(pos2);
    it2->second.m_random_pos = static_cast<int32_t>(pos1);
    vRandom[pos1] = id2;
    vRandom[pos2] = id1;
}

// Only for an entry outside tried that no new slot refers to. Its id is first swapped to the end
// of vRandom, so that removing it shifts no other entry's m_random_pos; if it is last already, the
// swap does nothing.
void AddrManImpl::DeleteEntry(nid_type id)
{
    const auto it{mapInfo.find(id)};
    assert(it != mapInfo.end() && "mapInfo.count(nId) != 0");
    AddrInfo& info{it->second};
    assert(!info.fInTried && "!info.fInTried");
    assert(info.nRefCount == 0 && "info.nRefCount == 0");
    SwapRandomPositions(static_cast<size_t>(info.m_random_pos), vRandom.size() - 1);
    --m_counts_by_network[info.ReachableNetwork()].new_count;
    vRandom.pop_back();
    // info is a reference into mapInfo, so this erase by its service has to come before the erase
    // of the map element.
    m_id_by_service.erase(info);
    mapInfo.erase(it);
    --nNew;
}

// Empties one slot and drops the reference it held; an empty slot is left as it is. An entry that
// loses its last reference is deleted altogether, so references and pointers to it held by the
// caller may be dead afterwards.
void AddrManImpl::ClearNew(int bucket, int slot)
{
    const nid_type id{vvNew[bucket][slot]};
    if (id == -1) return;
    const auto it{mapInfo.find(id)};
    assert(it != mapInfo.end() && "it != mapInfo.end()");
    AddrInfo& info{it->second};
    assert(info.nRefCount > 0 && "infoDelete.nRefCount > 0");
    --info.nRefCount;
    vvNew[bucket][slot] = -1;
    // Logged before the deletion below, after which info no longer exists.
    LogDebug(VNLog::ADDRMAN, "Removed %s from new[%i][%i]\n", info.AddressPortText(), bucket, slot);
    if (info.nRefCount == 0) DeleteEntry(id);
}

std::string AddrManImpl::MappedASText(const CNetAddr& addr) const
{
    const uint32_t asn{m_netgroupman.MappedAS(addr)};
    return asn != 0 ? textformat::format(" mapped to AS%i", asn) : std::string{};
}

// Moves an entry from new to tried, where it holds one slot and has an nRefCount of 0. The entry
// must still be in new, with id as its key in mapInfo. If the tried slot is taken, the occupant
// goes back to new rather than being forgotten, so nTried ends up unchanged in that case.
void AddrManImpl::MakeTried(AddrInfo& info, nid_type id)
{
    // Clear every new reference, starting at the entry's own bucket.
    const int start_bucket{info.NewBucketIndex(m_bucket_key, m_netgroupman)};
    // The entry does not record which buckets refer to it, so each bucket's one possible slot is
    // computed and compared. The walk wraps round at the last bucket and stops once nRefCount is
    // 0: an entry whose only reference is in its own bucket takes a single step.
    for (int n = 0; n < ADDRMAN_NEW_BUCKET_COUNT && info.nRefCount > 0; ++n) {
        const int bucket{(start_bucket + n) % ADDRMAN_NEW_BUCKET_COUNT};
        const int slot{info.BucketSlot(m_bucket_key, true, bucket)};
        if (vvNew[bucket][slot] == id) {
            vvNew[bucket][slot] = -1;
            --info.nRefCount;
        }
    }
    --nNew;
    --m_counts_by_network[info.ReachableNetwork()].new_count;
    assert(info.nRefCount == 0 && "info.nRefCount == 0");

    const int tried_bucket{info.TriedBucketIndex(m_bucket_key, m_netgroupman)};
    const int tried_slot{info.BucketSlot(m_bucket_key, false, tried_bucket)};
    if (vvTried[tried_bucket][tried_slot] != -1) {
        // Evict the occupant back to new, into its own new slot.
        const nid_type evict_id{vvTried[tried_bucket][tried_slot]};
        assert(mapInfo.count(evict_id) == 1 && "mapInfo.count(nIdEvict) == 1");
        AddrInfo& old{mapInfo[evict_id]};
        old.fInTried = false;
        vvTried[tried_bucket][tried_slot] = -1;
        --nTried;
        --m_counts_by_network[old.ReachableNetwork()].tried_count;

        const int new_bucket{old.NewBucketIndex(m_bucket_key, m_netgroupman)};
        const int new_slot{old.BucketSlot(m_bucket_key, true, new_bucket)};
        // This may delete a third entry whose last reference was here. It cannot delete info,
        // since all slots of info in new were cleared above.
        ClearNew(new_bucket, new_slot);
        assert(vvNew[new_bucket][new_slot] == -1 && "vvNew[nUBucket][nUBucketPos] == -1");
        old.nRefCount = 1;
        vvNew[new_bucket][new_slot] = evict_id;
        ++nNew;
        ++m_counts_by_network[old.ReachableNetwork()].new_count;
        LogDebug(VNLog::ADDRMAN, "Moved %s from tried[%i][%i] to new[%i][%i] to make space\n",
                 old.AddressPortText(), tried_bucket, tried_slot, new_bucket, new_slot);
    }
    assert(vvTried[tried_bucket][tried_slot] == -1 && "vvTried[nKBucket][nKBucketPos] == -1");
    vvTried[tried_bucket][tried_slot] = id;
    ++nTried;
    info.fInTried = true;
    ++m_counts_by_network[info.ReachableNetwork()].tried_count;
}

// True only when a slot in new has been given to the address. Refreshing the time or services of a
// known entry still yields false, and so does losing the slot to its occupant.
bool AddrManImpl::AddSingle(const CAddress& addr, const CNetAddr& source, int64_t time_penalty)
{
    if (!addr.IsPubliclyRoutable()) return false;

    nid_type id;
    AddrInfo* info{FindEntry(addr, &id)};
    // An address announcing itself is as fresh as it says.
    if (static_cast<const CNetAddr&>(addr) == source) time_penalty = 0;

    if (info) {
        // A known entry's time moves only when the news is clearly fresher. With a penalty of 2
        // hours and an address seen within the last day, the stored time must be more than 1 + 2 =
        // 3 hours behind addr.nTime; it then becomes addr.nTime minus 2 hours. For an older
        // address the interval is 24 hours.
        const int64_t now{GetTimeSeconds()};
        const bool currently_online{now - addr.nTime < 24 * 60 * 60};
        const int64_t update_interval{currently_online ? 60 * 60 : 24 * 60 * 60};
        if (info->nTime < addr.nTime - update_interval - time_penalty) {
            info->nTime = std::max<int64_t>(0, addr.nTime - time_penalty);
        }
        // Services are only ever added here, whatever the announced time; UpdateServices is the
        // method that replaces them.
        info->nServices |= addr.nServices;

        // Stops when the announcement is no newer than what is stored. If the time was just
        // updated with a zero penalty, both times are equal and the call ends here without a
        // further reference.
        if (addr.nTime <= info->nTime) return false;
        if (info->fInTried) return false;
        if (info->nRefCount == ADDRMAN_NEW_BUCKETS_PER_ADDRESS) return false;
        // Each further reference is half as likely as the one before.
        if (info->nRefCount > 0) {
            // With one reference the factor is 2 and the chance 1 in 2; with three it is 8 and the
            // chance 1 in 8.
            const uint64_t factor{uint64_t{1} << info->nRefCount};
            if (m_rng.NextBelow<uint64_t>(factor) != 0) return false;
        }
    } else {
        info = CreateEntry(addr, source, &id);
        info->nTime = std::max<int64_t>(0, info->nTime - time_penalty);
    }

    // The bucket follows from the source of this announcement, not from the one stored in the
    // entry, so a known address can gain a reference in another bucket.
    const int bucket{info->NewBucketIndex(m_bucket_key, source, m_netgroupman)};
    const int slot{info->BucketSlot(m_bucket_key, true, bucket)};
    const nid_type occupant{vvNew[bucket][slot]};
    if (occupant == id) return false;
    if (occupant != -1) {
        const AddrInfo& existing{mapInfo[occupant]};
        // The occupant gives way if it is discardable, or if it has other references while the
        // newcomer has none: it then stays in new through those, and the newcomer is not lost.
        const bool overwrite{existing.IsDiscardable(GetTimeSeconds()) ||
                             (existing.nRefCount > 1 && info->nRefCount == 0)};
        if (!overwrite) {
            // The entry was created in this call and found no slot. Keeping it would leave an
            // entry in new without a reference.
            if (info->nRefCount == 0) DeleteEntry(id);
            return false;
        }
    }
    ClearNew(bucket, slot);
    ++info->nRefCount;
    vvNew[bucket][slot] = id;
    LogDebug(VNLog::ADDRMAN, "Added %s%s to new[%i][%i]\n", addr.AddressPortText(), MappedASText(addr), bucket, slot);
    return true;
}

bool AddrManImpl::Add(const std::vector<CAddress>& addresses, const CNetAddr& source, int64_t time_penalty)
{
    int added{0};
    for (const CAddress& addr : addresses) added += AddSingle(addr, source, time_penalty) ? 1 : 0;
    if (added > 0) {
        LogDebug(VNLog::ADDRMAN, "Added %i addresses (of %i) from %s: %i tried, %i new\n", added, addresses.size(),
                 source.AddressText(), nTried, nNew);
        return true;
    }
    return false;
}

// Records a success and tries to promote the entry. False covers an unknown address, one already
// in tried and one whose tried slot is occupied while test_before_evict is set; the success times
// are stored in the last two cases as well. With test_before_evict false, MakeTried evicts the
// occupant.
bool AddrManImpl::Good_(const CService& addr, bool test_before_evict, int64_t time)
{
    // Set before the lookup, so a success with an unknown address also opens the next round of
    // counted failures in RecordAttempt.
    m_last_good_time = time;
    nid_type id;
    AddrInfo* info{FindEntry(addr, &id)};
    if (!info) return false;

    info->m_last_success_time = time;
    info->m_last_attempt_time = time;
    info->m_failed_attempts = 0;
    if (info->fInTried || info->nRefCount == 0) return false;

    const int tried_bucket{info->TriedBucketIndex(m_bucket_key, m_netgroupman)};
    const int tried_slot{info->BucketSlot(m_bucket_key, false, tried_bucket)};
    if (test_before_evict && vvTried[tried_bucket][tried_slot] != -1) {
        // When the set is full the collision is not remembered. The entry simply stays in new and
        // can be promoted by a later success.
        if (m_pending_tried_collisions.size() < ADDRMAN_SET_TRIED_COLLISION_SIZE) {
            m_pending_tried_collisions.insert(id);
        }
        const AddrInfo& occupant{mapInfo[vvTried[tried_bucket][tried_slot]]};
        LogDebug(VNLog::ADDRMAN, "Collision with %s while attempting to move %s to tried table. Collisions=%d\n",
                 occupant.AddressPortText(), addr.AddressPortText(), m_pending_tried_collisions.size());
        return false;
    }
    MakeTried(*info, id);
    LogDebug(VNLog::ADDRMAN, "Moved %s%s to tried[%i][%i]\n", addr.AddressPortText(), MappedASText(addr),
             tried_bucket, tried_slot);
    return true;
}

bool AddrManImpl::Good(const CService& addr, int64_t time)
{
    return Good_(addr, /*test_before_evict=*/true, time);
}

// If the last success with any address was at 1000, a failure at 1010 is counted and stamped 1010.
// One at 1020 is not, as 1010 is not below 1000, until a new success moves m_last_good_time on.
// While nothing succeeds at all, an entry thus collects at most one failure. The attempt time is
// stored either way.
void AddrManImpl::RecordAttempt(const CService& addr, bool count_failure, int64_t time)
{
    AddrInfo* info{FindEntry(addr)};
    if (!info) return;
    info->m_last_attempt_time = time;
    // At most one counted failure per entry between two successes anywhere.
    if (count_failure && info->m_last_counted_attempt_time < m_last_good_time) {
        info->m_last_counted_attempt_time = time;
        ++info->m_failed_attempts;
    }
}

// Returns an entry and its last attempt time, or an empty pair when no entry fits. The table is
// chosen first, by a coin toss if both have candidates, so the smaller table gets as many tries as
// the larger one.
std::pair<CAddress, int64_t> AddrManImpl::Select(bool new_only, const std::unordered_set<Network>& networks) const
{
    if (vRandom.empty()) return {};

    size_t new_count{static_cast<size_t>(nNew)};
    size_t tried_count{static_cast<size_t>(nTried)};
    if (!networks.empty()) {
        new_count = tried_count = 0;
        for (const Network net : networks) {
            const auto it{m_counts_by_network.find(net)};
            if (it == m_counts_by_network.end()) continue;
            new_count += it->second.new_count;
            tried_count += it->second.tried_count;
        }
    }
    // These two returns guarantee that the table chosen below holds at least one matching entry.
    // Without them the endless loop could search for something that is not there.
    if (new_only && new_count == 0) return {};
    if (new_count + tried_count == 0) return {};

    bool search_tried;
    if (new_only || tried_count == 0) {
        search_tried = false;
    } else if (new_count == 0) {
        search_tried = true;
    } else {
        search_tried = m_rng.NextBits(1) == 1;
    }
    const int bucket_count{search_tried ? ADDRMAN_TRIED_BUCKET_COUNT : ADDRMAN_NEW_BUCKET_COUNT};
    const int64_t now{GetTimeSeconds()};

    double chance_factor{1.0};
    while (true) {
        const int bucket{static_cast<int>(m_rng.NextBelow<uint32_t>(bucket_count))};
        const int start{static_cast<int>(m_rng.NextBelow<uint32_t>(ADDRMAN_BUCKET_SIZE))};
        const AddrInfo* found{nullptr};
        for (int i = 0; i < ADDRMAN_BUCKET_SIZE; ++i) {
            const int position{(start + i) % ADDRMAN_BUCKET_SIZE};
            const nid_type id{search_tried ? vvTried[bucket][position] : vvNew[bucket][position]};
            if (id == -1) continue;
            const auto it{mapInfo.find(id)};
            assert(it != mapInfo.end() && "it != mapInfo.end()");
            if (networks.empty() || networks.count(it->second.ReachableNetwork())) {
                found = &it->second;
                break;
            }
        }
        if (found == nullptr) continue; // an empty or foreign bucket: probe another

        // NextBits(30) is below 2^30, so a product of 1 or more accepts for certain. An entry with
        // a chance of 0.01 is taken at the latest once 26 rejections have raised the factor to
        // about 114. Empty or foreign buckets do not raise it.
        if (m_rng.NextBits(30) < chance_factor * found->SelectionChance(now) * (1 << 30)) {
            LogDebug(VNLog::ADDRMAN, "Selected %s from %s\n", found->AddressPortText(), search_tried ? "tried" : "new");
            return {*found, found->m_last_attempt_time};
        }
        chance_factor *= 1.2;
    }
}

// A limit of 0 means no limit. With 2500 entries, a max_pct of 23 and a max_addresses of 500,
// wanted is first 575 and then 500. The shuffle reorders vRandom itself, which is harmless because
// SwapRandomPositions keeps each m_random_pos in step.
std::vector<CAddress> AddrManImpl::GetAddr(size_t max_addresses, size_t max_pct, std::optional<Network> network,
                                           bool filtered)
{
    size_t wanted{vRandom.size()};
    if (max_pct != 0) wanted = wanted * std::min<size_t>(max_pct, 100) / 100;
    if (max_addresses != 0) wanted = std::min(wanted, max_addresses);

    const int64_t now{GetTimeSeconds()};
    std::vector<CAddress> addresses;
    for (size_t n = 0; n < vRandom.size() && addresses.size() < wanted; ++n) {
        // A partial Fisher-Yates shuffle in place: position n gets a random later entry.
        const size_t pick{m_rng.NextBelow<size_t>(vRandom.size() - n) + n};
        SwapRandomPositions(n, pick);
        const auto it{mapInfo.find(vRandom[n])};
        assert(it != mapInfo.end() && "it != mapInfo.end()");
        const AddrInfo& info{it->second};
        // Skipped entries do not count towards wanted, so the loop goes on until enough match or
        // vRandom is used up. The percentage is taken of all entries, not of the matching ones.
        if (network && info.GroupingNetwork() != *network) continue;
        if (filtered && info.IsDiscardable(now)) continue;
        addresses.push_back(info);
    }
    LogDebug(VNLog::ADDRMAN, "GetAddr returned %d random addresses\n", addresses.size());
    return addresses;
}

// An entry must offer every bit in services; 0 accepts any. Counting stops at limit, so the result
// means "at least this many" when it equals limit, and a limit of 0 gives 0.
size_t AddrManImpl::CountUsableWithServices(uint64_t services, size_t limit) const
{
    if (limit == 0) return 0;
    const int64_t now{GetTimeSeconds()};
    size_t count{0};
    for (const auto& [id, info] : mapInfo) {
        if ((info.nServices & services) != services || info.IsDiscardable(now)) continue;
        if (++count >= limit) break;
    }
    return count;
}

// Walks slots, not entries: an address with three references in new appears three times, each with
// its own bucket and position and a count of 3.
std::vector<std::pair<AddrInfo, TableLocation>> AddrManImpl::ListEntries(bool from_tried) const
{
    std::vector<std::pair<AddrInfo, TableLocation>> entries;
    const int bucket_count{from_tried ? ADDRMAN_TRIED_BUCKET_COUNT : ADDRMAN_NEW_BUCKET_COUNT};
    for (int bucket = 0; bucket < bucket_count; ++bucket) {
        for (int position = 0; position < ADDRMAN_BUCKET_SIZE; ++position) {
            const nid_type id{from_tried ? vvTried[bucket][position] : vvNew[bucket][position]};
            if (id == -1) continue;
            const AddrInfo& info{mapInfo.at(id)};
            entries.emplace_back(info, TableLocation{from_tried, from_tried ? 1 : info.nRefCount, bucket, position});
        }
    }
    return entries;
}

// Moves the time on only when it is more than 20 minutes behind: an entry at 1000 is left alone at
// 2200 and set at 2201.
void AddrManImpl::MarkConnected(const CService& addr, int64_t time)
{
    AddrInfo* info{FindEntry(addr)};
    if (!info) return;
    if (time - info->nTime > addrman::CONNECTED_REFRESH) info->nTime = time;
}

void AddrManImpl::UpdateServices(const CService& addr, uint64_t services)
{
    AddrInfo* info{FindEntry(addr)};
    if (info) info->nServices = services;
}

// Computes the position from the hashes instead of searching the tables. For an address in new it
// gives one position even when nRefCount says there are more.
std::optional<TableLocation> AddrManImpl::LocateAddress(const CService& addr) const
{
    const AddrInfo* info{FindEntry(addr)};
    if (!info) return std::nullopt;
    if (info->fInTried) {
        const int bucket{info->TriedBucketIndex(m_bucket_key, m_netgroupman)};
        return TableLocation{true, 1, bucket, info->BucketSlot(m_bucket_key, false, bucket)};
    }
    const int bucket{info->NewBucketIndex(m_bucket_key, m_netgroupman)};
    return TableLocation{false, info->nRefCount, bucket, info->BucketSlot(m_bucket_key, true, bucket)};
}

// Decides each pending promotion by the state of the tried occupant. A success within 4 hours
// keeps it. An attempt within 4 hours but more than a minute old, without such a success, replaces
// it. With neither, it is replaced once the challenger's own success is over 40 minutes old.
// Otherwise the collision waits for a later call.
void AddrManImpl::ResolveCollisions()
{
    for (auto it{m_pending_tried_collisions.begin()}; it != m_pending_tried_collisions.end();) {
        const nid_type id{*it};
        bool erase{false};
        const auto found{mapInfo.find(id)};
        if (found == mapInfo.end()) {
            // The entry may have been deleted from new while it waited, as ClearNew does not touch
            // the pending set.
            erase = true;
        } else if (!found->second.HasUsableBytes()) {
            erase = true;
        } else {
            AddrInfo& info{found->second};
            const int tried_bucket{info.TriedBucketIndex(m_bucket_key, m_netgroupman)};
            const int tried_slot{info.BucketSlot(m_bucket_key, false, tried_bucket)};
            const nid_type occupant{vvTried[tried_bucket][tried_slot]};
            // Holds because a tried slot, once filled, is never left empty: MakeTried clears it
            // only to put the next entry in.
            assert(occupant != -1 && "a pending collision faces an occupied tried slot");
            const AddrInfo& old{mapInfo.at(occupant)};
            const int64_t now{GetTimeSeconds()};
            if (now - old.m_last_success_time < addrman::REPLACEMENT) {
                erase = true; // the occupant is alive: it stays
            } else if (now - old.m_last_attempt_time < addrman::REPLACEMENT) {
                // Tested recently without success; give the test a minute before deciding.
                if (now - old.m_last_attempt_time > 60) {
                    LogDebug(VNLog::ADDRMAN, "Replacing %s with %s in tried table\n", old.AddressPortText(),
                             info.AddressPortText());
                    // Good_ stamps the promoted entry with a success at now. A second challenger
                    // for the same slot then meets an occupant that counts as alive and is
                    // dropped. With test_before_evict false, Good_ inserts nothing into the set
                    // being walked here.
                    Good_(info, false, now);
                    erase = true;
                }
            } else if (now - info.m_last_success_time > addrman::TEST_WINDOW) {
                LogDebug(VNLog::ADDRMAN, "Unable to test; replacing %s with %s in tried table anyway\n",
                         old.AddressPortText(), info.AddressPortText());
                Good_(info, false, now);
                erase = true;
            }
        }
        it = erase ? m_pending_tried_collisions.erase(it) : std::next(it);
    }
}

// Picks a random pending collision and returns the tried occupant, not the challenger: the
// occupant is the one whose answer ResolveCollisions needs. A collision whose challenger is gone
// is removed and gives an empty pair, even if others are pending.
std::pair<CAddress, int64_t> AddrManImpl::PickTriedCollision()
{
    if (m_pending_tried_collisions.empty()) return {};
    auto it{m_pending_tried_collisions.begin()};
    std::advance(it, m_rng.NextBelow<size_t>(m_pending_tried_collisions.size()));
    const nid_type id{*it};
    const auto found{mapInfo.find(id)};
    if (found == mapInfo.end()) {
        m_pending_tried_collisions.erase(it);
        return {};
    }
    const AddrInfo& info{found->second};
    const int tried_bucket{info.TriedBucketIndex(m_bucket_key, m_netgroupman)};
    const int tried_slot{info.BucketSlot(m_bucket_key, false, tried_bucket)};
    const AddrInfo& occupant{mapInfo.at(vvTried[tried_bucket][tried_slot])};
    return {occupant, occupant.m_last_attempt_time};
}

// Without a network the totals come from nNew, nTried and vRandom; with one they come from the
// per-network counters. A network without counters gives 0, and an unset in_new adds both tables.
size_t AddrManImpl::CountAddresses(std::optional<Network> net, std::optional<bool> in_new) const
{
    if (!net) {
        if (in_new) return *in_new ? nNew : nTried;
        return vRandom.size();
    }
    const auto it{m_counts_by_network.find(*net)};
    if (it == m_counts_by_network.end()) return 0;
    if (in_new) return *in_new ? it->second.new_count : it->second.tried_count;
    return it->second.new_count + it->second.tried_count;
}

// A ratio of 0 turns the check off, 1 runs it on every call and 100 on about one call in a
// hundred. A failure aborts the process. The draw uses the same m_rng as Select and GetAddr, so a
// different ratio also changes the sequence of picks of a deterministic manager.
void AddrManImpl::Check() const
{
    if (m_check_ratio == 0) return;
    if (m_rng.NextBelow<uint32_t>(static_cast<uint32_t>(m_check_ratio)) != 0) return;
    const int err{CheckAddrman_()};
    if (err != 0) {
        LogError("ADDRMAN CONSISTENCY CHECK FAILED!!! err=%i", err);
        std::abort();
    }
}

int AddrManImpl::CheckAddrman() const
{
    return CheckAddrman_();
}

// Rebuilds the expected state from mapInfo and compares it with the tables, index and counters. 0
// means consistent; each negative code names one broken rule, so a code in a log leads straight to
// its return here. The full walk over all slots makes it costly.
int AddrManImpl::CheckAddrman_() const
{
    VNLog::Timer<std::chrono::milliseconds> timer{
        "CheckAddrman", textformat::format("new %i, tried %i, total %u", nNew, nTried, vRandom.size()),
        VNLog::ADDRMAN, /*name_on_completion=*/true};

    std::unordered_set<nid_type> tried_ids;
    std::unordered_map<nid_type, int> new_refs;
    std::unordered_map<Network, NetworkTableCounts> recount;

    if (vRandom.size() != static_cast<size_t>(nTried + nNew)) return -7;

    for (const auto& [id, info] : mapInfo) {
        if (info.fInTried) {
            if (info.m_last_success_time == 0) return -1;
            if (info.nRefCount != 0) return -2;
            tried_ids.insert(id);
            ++recount[info.ReachableNetwork()].tried_count;
        } else {
            if (info.nRefCount < 0 || info.nRefCount > ADDRMAN_NEW_BUCKETS_PER_ADDRESS) return -3;
            if (info.nRefCount == 0) return -4;
            new_refs[id] = info.nRefCount;
            ++recount[info.ReachableNetwork()].new_count;
        }
        const auto it{m_id_by_service.find(info)};
        if (it == m_id_by_service.end() || it->second != id) return -5;
        if (info.m_random_pos < 0 || static_cast<size_t>(info.m_random_pos) >= vRandom.size() ||
            vRandom[info.m_random_pos] != id) {
            return -14;
        }
        if (info.m_last_attempt_time < 0) return -6;
        if (info.m_last_success_time < 0) return -8;
    }
    if (tried_ids.size() != static_cast<size_t>(nTried)) return -9;
    if (new_refs.size() != static_cast<size_t>(nNew)) return -10;

    for (int bucket = 0; bucket < ADDRMAN_TRIED_BUCKET_COUNT; ++bucket) {
        for (int position = 0; position < ADDRMAN_BUCKET_SIZE; ++position) {
            const nid_type id{vvTried[bucket][position]};
            if (id == -1) continue;
            if (!tried_ids.count(id)) return -11;
            const auto it{mapInfo.find(id)};
            if (it == mapInfo.end() || it->second.TriedBucketIndex(m_bucket_key, m_netgroupman) != bucket) return -17;
            if (it->second.BucketSlot(m_bucket_key, false, bucket) != position) return -18;
            // Removing the id means that a second slot holding it fails with -11, and that any id
            // left at the end has no slot at all (-13).
            tried_ids.erase(id);
        }
    }
    for (int bucket = 0; bucket < ADDRMAN_NEW_BUCKET_COUNT; ++bucket) {
        for (int position = 0; position < ADDRMAN_BUCKET_SIZE; ++position) {
            const nid_type id{vvNew[bucket][position]};
            if (id == -1) continue;
            const auto refs{new_refs.find(id)};
            if (refs == new_refs.end() || refs->second <= 0) return -12;
            const auto it{mapInfo.find(id)};
            // Only the slot is verified, not the bucket: a reference may come from an announcement
            // by another source, which the entry does not store.
            if (it == mapInfo.end() || it->second.BucketSlot(m_bucket_key, true, bucket) != position) return -19;
            // Counts the references down, so an id found in more slots than nRefCount says gives
            // -12 and one found in fewer gives -15.
            if (--refs->second == 0) new_refs.erase(refs);
        }
    }
    if (!tried_ids.empty()) return -13;
    if (!new_refs.empty()) return -15;
    if (m_bucket_key.IsNull()) return -16;

    // More counters than networks in use are allowed, because a network's counters stay in the map
    // after its last entry is gone.
    if (m_counts_by_network.size() < recount.size()) return -20;
    for (const auto& [net, counts] : recount) {
        const auto it{m_counts_by_network.find(net)};
        if (it == m_counts_by_network.end() || it->second.new_count != counts.new_count ||
            it->second.tried_count != counts.tried_count) {
            return -21;
        }
    }
    return 0;
}

// Writes the header, the key, the counts, all new entries, all tried entries, then each new bucket
// as a list of entry indices, and last the asmap checksum. Unserialize reads in this same order.
// Slots and tried buckets are not written, as the reader derives them from the key.
void AddrManImpl::Serialize(AddrManByteSink& s_raw) const
{
    std::lock_guard lock{m_mutex};
    StreamWithParams s{s_raw, CAddress::V2_DISK};

    s << static_cast<uint8_t>(addrman::FILE_FORMAT);
    s << static_cast<uint8_t>(addrman::INCOMPATIBILITY_BASE + addrman::FILE_FORMAT);
    s << m_bucket_key;
    s << nNew << nTried;
    s << int32_t{ADDRMAN_NEW_BUCKET_COUNT ^ addrman::BUCKET_COUNT_XOR};

    std::unordered_map<nid_type, int32_t> file_index;
    int32_t ids{0};
    for (const auto& [id, info] : mapInfo) {
        if (info.nRefCount == 0) continue;
        assert(ids != nNew && "nIds != nNew"); // more new records than counted
        // Entries in new are numbered by their place in the file, from 0, and the bucket lists
        // below use these numbers. Runtime ids would not do, since they have gaps after deletions.
        file_index[id] = ids++;
        s << info;
    }
    ids = 0;
    for (const auto& [id, info] : mapInfo) {
        if (!info.fInTried) continue;
        assert(ids != nTried && "nIds != nTried");
        ++ids;
        s << info;
    }
    for (int bucket = 0; bucket < ADDRMAN_NEW_BUCKET_COUNT; ++bucket) {
        int32_t size{0};
        for (const nid_type id : vvNew[bucket]) size += id != -1 ? 1 : 0;
        s << size;
        for (const nid_type id : vvNew[bucket]) {
            if (id != -1) s << file_index.at(id);
        }
    }
    s << m_netgroupman.AsmapChecksum();
}

// Fills a freshly built manager and throws on unusable data. After a throw the tables may be
// partly filled, so the object must not be used further. It changes the key and the counters
// before the entries have been read.
void AddrManImpl::Unserialize(AddrManByteSource& s_raw)
{
    std::lock_guard lock{m_mutex};
    assert(vRandom.empty() && "vRandom.empty()");

    uint8_t format;
    uint8_t compat;
    s_raw >> format >> compat;
    if (compat < addrman::INCOMPATIBILITY_BASE) {
        throw std::ios_base::failure(textformat::format(
            "Corrupted addrman database: The compat value (%u) is lower than the expected minimum value %u.", compat,
            addrman::INCOMPATIBILITY_BASE));
    }
    const uint8_t lowest_compatible{static_cast<uint8_t>(compat - addrman::INCOMPATIBILITY_BASE)};
    // A newer format is still read if its writer declared it readable by format 4. Otherwise a
    // separate exception type lets the caller tell a file that is too new from a corrupt one.
    if (lowest_compatible > addrman::FILE_FORMAT) {
        throw InvalidAddrManVersionError(textformat::format(
            "Unsupported format of addrman database: %u. It is compatible with formats >=%u, but the maximum "
            "supported by this version of %s is %u.",
            format, lowest_compatible, "Orrindel", addrman::FILE_FORMAT));
    }
    // Format 3 introduced the BIP155 address form; older files hold only the 16-byte form.
    StreamWithParams s{s_raw, format >= 3 ? CAddress::V2_DISK : CAddress::V1_DISK};

    int32_t bucket_count{0};
    s >> m_bucket_key;
    s >> nNew >> nTried >> bucket_count;
    if (format >= 1) bucket_count ^= addrman::BUCKET_COUNT_XOR;
    constexpr int32_t max_new{ADDRMAN_NEW_BUCKET_COUNT * ADDRMAN_BUCKET_SIZE};
    constexpr int32_t max_tried{ADDRMAN_TRIED_BUCKET_COUNT * ADDRMAN_BUCKET_SIZE};
    // Checked before the loops below, which create one entry per count.
    if (nNew > max_new || nNew < 0) {
        throw std::ios_base::failure(
            textformat::format("Corrupt AddrMan serialization: nNew=%d, should be in [0, %d]", nNew, max_new));
    }
    if (nTried > max_tried || nTried < 0) {
        throw std::ios_base::failure(
            textformat::format("Corrupt AddrMan serialization: nTried=%d, should be in [0, %d]", nTried, max_tried));
    }

    // New entries get their place in the file as id, so the indices in the bucket lists can be
    // used as ids directly. They have no references yet; the bucket lists supply those further
    // down.
    for (int n = 0; n < nNew; ++n) {
        AddrInfo& info{mapInfo[n]};
        s >> info;
        m_id_by_service[info] = n;
        info.m_random_pos = static_cast<int32_t>(vRandom.size());
        vRandom.push_back(n);
        ++m_counts_by_network[info.ReachableNetwork()].new_count;
    }
    m_next_id = nNew;

    int lost_tried{0};
    for (int n = 0; n < nTried; ++n) {
        AddrInfo info;
        s >> info;
        // The tried bucket is always computed afresh, so a changed address-to-group mapping takes
        // effect here by itself. Two entries may now want the same slot; the one read first keeps
        // it and the other is dropped.
        const int bucket{info.TriedBucketIndex(m_bucket_key, m_netgroupman)};
        const int slot{info.BucketSlot(m_bucket_key, false, bucket)};
        if (info.HasUsableBytes() && vvTried[bucket][slot] == -1) {
            info.m_random_pos = static_cast<int32_t>(vRandom.size());
            info.fInTried = true;
            vRandom.push_back(m_next_id);
            ++m_counts_by_network[info.ReachableNetwork()].tried_count;
            m_id_by_service[info] = m_next_id;
            mapInfo[m_next_id] = info;
            vvTried[bucket][slot] = m_next_id;
            ++m_next_id;
        } else {
            ++lost_tried;
        }
    }
    nTried -= lost_tried;

    // Reading the lists costs at most the bytes present: pairs are kept only for valid indices,
    // so a hostile count cannot grow this beyond what the stream really carries.
    std::vector<std::pair<int, nid_type>> bucket_entries;
    for (int bucket = 0; bucket < bucket_count; ++bucket) {
        int32_t entries{0};
        s >> entries;
        for (int32_t n = 0; n < entries; ++n) {
            int32_t index{0};
            s >> index;
            if (index >= 0 && index < nNew) bucket_entries.emplace_back(bucket, index);
        }
    }

    uint256 stored_asmap_checksum;
    if (format >= 2) s >> stored_asmap_checksum;
    // Stored bucket numbers mean something only under the same bucket count and the same asmap,
    // since both enter into NewBucketIndex. Files before format 2 carry no checksum, so theirs is
    // compared as a default-constructed value.
    const bool restore_buckets{bucket_count == ADDRMAN_NEW_BUCKET_COUNT &&
                               stored_asmap_checksum == m_netgroupman.AsmapChecksum()};
    if (!restore_buckets) {
        LogDebug(VNLog::ADDRMAN, "Bucketing method was updated, re-bucketing addrman entries from disk\n");
    }

    for (const auto& [bucket, id] : bucket_entries) {
        AddrInfo& info{mapInfo[id]};
        if (!info.HasUsableBytes()) continue;
        if (info.nRefCount >= ADDRMAN_NEW_BUCKETS_PER_ADDRESS) continue;
        const int slot{info.BucketSlot(m_bucket_key, true, bucket)};
        if (restore_buckets && bucket < ADDRMAN_NEW_BUCKET_COUNT && vvNew[bucket][slot] == -1) {
            vvNew[bucket][slot] = id;
            ++info.nRefCount;
        } else {
            // Falls back to the bucket of the entry's own source. When nothing is restored, all
            // references of an entry aim at this one slot, so it keeps at most one of them.
            const int own_bucket{info.NewBucketIndex(m_bucket_key, m_netgroupman)};
            const int own_slot{info.BucketSlot(m_bucket_key, true, own_bucket)};
            if (vvNew[own_bucket][own_slot] == -1) {
                vvNew[own_bucket][own_slot] = id;
                ++info.nRefCount;
            }
        }
    }

    int lost_new{0};
    // Drops the entries that no list mentioned, that have unusable bytes or that found their slots
    // taken. Entries in new must hold at least one reference before the check below.
    for (auto it{mapInfo.begin()}; it != mapInfo.end();) {
        if (!it->second.fInTried && it->second.nRefCount == 0) {
            const nid_type id{it->first};
            // Advanced first, because DeleteEntry erases the element the iterator stands on.
            ++it;
            DeleteEntry(id);
            ++lost_new;
        } else {
            ++it;
        }
    }
    if (lost_new + lost_tried > 0) {
        LogDebug(VNLog::ADDRMAN, "addrman lost %i new and %i tried addresses due to collisions or invalid addresses\n",
                 lost_new, lost_tried);
    }

    // Runs whatever m_check_ratio says, and throws instead of aborting, so that a damaged file can
    // be handled by the caller.
    const int check_code{CheckAddrman_()};
    if (check_code != 0) {
        throw std::ios_base::failure(
            textformat::format("Corrupt data. Consistency check failed with code %s", check_code));
    }
}

// The facade: every operation locks, checks, runs and checks again.

AddrMan::AddrMan(const NetGroupManager& netgroupman, bool deterministic, int32_t consistency_check_ratio)
    : m_impl{std::make_unique<AddrManImpl>(netgroupman, deterministic, consistency_check_ratio)}
{
}

// Defined here, where AddrManImpl is a complete type, because std::unique_ptr needs that to delete
// it.
AddrMan::~AddrMan() = default;

// Serialize and Unserialize take m_mutex themselves, so these two calls must not lock it as well.
void AddrMan::SerializeBody(AddrManByteSink& sink) const { m_impl->Serialize(sink); }
void AddrMan::UnserializeBody(AddrManByteSource& source) { m_impl->Unserialize(source); }

// The result is stored before the second check and returned while the lock is held. It needs an
// expression with a value, so methods returning void write the same steps out by hand. It declares
// local names and returns, so it has to be the last statement of its function.
#define ADDRMAN_LOCKED_CALL(expr)              \
    std::lock_guard addrman_lock{m_impl->m_mutex}; \
    m_impl->Check();                           \
    auto addrman_result = (expr);              \
    m_impl->Check();                           \
    return addrman_result

size_t AddrMan::CountAddresses(std::optional<Network> net, std::optional<bool> in_new) const
{
    ADDRMAN_LOCKED_CALL(m_impl->CountAddresses(net, in_new));
}

bool AddrMan::Add(const std::vector<CAddress>& addresses, const CNetAddr& source, std::chrono::seconds time_penalty)
{
    ADDRMAN_LOCKED_CALL(m_impl->Add(addresses, source, time_penalty.count()));
}

bool AddrMan::Good(const CService& addr, NodeSeconds time)
{
    ADDRMAN_LOCKED_CALL(m_impl->Good(addr, TicksSinceEpoch<std::chrono::seconds>(time)));
}

void AddrMan::RecordAttempt(const CService& addr, bool count_failure, NodeSeconds time)
{
    std::lock_guard lock{m_impl->m_mutex};
    m_impl->Check();
    m_impl->RecordAttempt(addr, count_failure, TicksSinceEpoch<std::chrono::seconds>(time));
    m_impl->Check();
}

void AddrMan::ResolveCollisions()
{
    std::lock_guard lock{m_impl->m_mutex};
    m_impl->Check();
    m_impl->ResolveCollisions();
    m_impl->Check();
}

namespace addrman {
// An empty pick has a time of 0 and becomes the start of the epoch, so callers recognise it by the
// address rather than the time.
std::pair<CAddress, NodeSeconds> ToNodeSeconds(const std::pair<CAddress, int64_t>& picked)
{
    return {picked.first, NodeSeconds{std::chrono::seconds{picked.second}}};
}
} // namespace addrman

std::pair<CAddress, NodeSeconds> AddrMan::PickTriedCollision()
{
    ADDRMAN_LOCKED_CALL(addrman::ToNodeSeconds(m_impl->PickTriedCollision()));
}

std::pair<CAddress, NodeSeconds> AddrMan::Select(bool new_only, const std::unordered_set<Network>& networks) const
{
    ADDRMAN_LOCKED_CALL(addrman::ToNodeSeconds(m_impl->Select(new_only, networks)));
}

std::vector<CAddress> AddrMan::GetAddr(size_t max_addresses, size_t max_pct, std::optional<Network> network,
                                       bool filtered) const
{
    ADDRMAN_LOCKED_CALL(m_impl->GetAddr(max_addresses, max_pct, network, filtered));
}

size_t AddrMan::CountUsableWithServices(uint64_t services, size_t limit) const
{
    ADDRMAN_LOCKED_CALL(m_impl->CountUsableWithServices(services, limit));
}

std::vector<std::pair<AddrInfo, TableLocation>> AddrMan::ListEntries(bool from_tried) const
{
    ADDRMAN_LOCKED_CALL(m_impl->ListEntries(from_tried));
}

void AddrMan::MarkConnected(const CService& addr, NodeSeconds time)
{
    std::lock_guard lock{m_impl->m_mutex};
    m_impl->Check();
    m_impl->MarkConnected(addr, TicksSinceEpoch<std::chrono::seconds>(time));
    m_impl->Check();
}

void AddrMan::UpdateServices(const CService& addr, uint64_t services)
{
    std::lock_guard lock{m_impl->m_mutex};
    m_impl->Check();
    m_impl->UpdateServices(addr, services);
    m_impl->Check();
}

std::optional<TableLocation> AddrMan::LocateAddress(const CService& addr) const
{
    ADDRMAN_LOCKED_CALL(m_impl->LocateAddress(addr));
}

// Always runs the full check and returns its code, where Check runs it by chance and aborts on
// failure.
int AddrMan::CheckAddrman() const
{
    std::lock_guard lock{m_impl->m_mutex};
    return m_impl->CheckAddrman();
}

#undef ADDRMAN_LOCKED_CALL
