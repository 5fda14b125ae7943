#include <consensus/mldsa_key_id_batch.h>

#include <consensus/mldsa_spend.h>
#include <crypto/blake2b.h>
#include <crypto/common.h>

#include <algorithm>
#include <array>
#include <cstring>

using Consensus::MlDsa44Kind;
using Consensus::MlDsa87Kind;

namespace {

thread_local const MlDsaKeyIdBatch* t_newest{nullptr};

/** The identifiers of `keys` (all of Kind's size) in `ids`, four at a time, read from where the keys lie; a
 *  remainder of fewer is hashed alone. */
template <class Kind>
void HashKeys(const std::vector<std::span<const uint8_t>>& keys, std::vector<uint256>& ids)
{
    // The hashed message: tag length byte, tag (the head every key shares), public key (the rule of
    // MlDsaSpend<Kind>::KeyId).
    std::array<unsigned char, 1 + Kind::KEY_TAG.size()> head;
    head[0] = uint8_t(Kind::KEY_TAG.size());
    std::memcpy(head.data() + 1, Kind::KEY_TAG.data(), Kind::KEY_TAG.size());
    ids.resize(keys.size());
    size_t k{0};
    for (; k + 4 <= keys.size(); k += 4) {
        const unsigned char* in[4];
        unsigned char* out[4];
        for (size_t i = 0; i < 4; ++i) {
            in[i] = keys[k + i].data();
            out[i] = ids[k + i].begin();
        }
        Blake2bHeadedMessagesX4(head.data(), head.size(), in, Kind::PUBLIC_KEY_SIZE, MLDSA_KEY_ID_SIZE, out);
    }
    for (; k < keys.size(); ++k) ids[k] = *MlDsaSpend<Kind>::KeyId(keys[k]);
}

uint64_t Prefix(std::span<const uint8_t> key) { return ReadLE64(key.data()); }

} // namespace

MlDsaKeyIdBatch::MlDsaKeyIdBatch(std::span<const std::span<const uint8_t>> keys) : m_previous{t_newest}
{
    std::vector<std::span<const uint8_t>> keys44, keys87;
    std::vector<size_t> order; // per key given: its place in keys44 (even) or keys87 (odd)
    for (const auto& key : keys) {
        if (key.size() == MlDsa44Kind::PUBLIC_KEY_SIZE) {
            order.push_back(2 * keys44.size());
            keys44.push_back(key);
        } else if (key.size() == MlDsa87Kind::PUBLIC_KEY_SIZE) {
            order.push_back(2 * keys87.size() + 1);
            keys87.push_back(key);
        }
    }
    std::vector<uint256> ids44, ids87;
    HashKeys<MlDsa44Kind>(keys44, ids44);
    HashKeys<MlDsa87Kind>(keys87, ids87);
    // Entries in the order given, so that keys checked in that order are found at the cursor.
    m_entries.reserve(order.size());
    for (const size_t place : order) {
        const bool is87{(place & 1) != 0};
        const size_t n{place / 2};
        m_entries.push_back(Entry{is87 ? keys87[n] : keys44[n], is87 ? ids87[n] : ids44[n]});
    }
    t_newest = this;
}

MlDsaKeyIdBatch::~MlDsaKeyIdBatch() { t_newest = m_previous; }

std::optional<uint256> MlDsaKeyIdBatch::Find(std::span<const uint8_t> pubkey)
{
    return t_newest ? t_newest->Lookup(pubkey) : std::nullopt;
}

std::optional<uint256> MlDsaKeyIdBatch::Lookup(std::span<const uint8_t> pubkey) const
{
    // The spend rule reads a block's key where it lies, so the key at the cursor is mostly the very bytes the
    // entry was computed from: the same place and length are the same bytes (they stay unchanged while the
    // instance lives), and the comparison of 1.3 KB and more of cold memory is left for a key from elsewhere.
    const auto same{[&](const Entry& e) {
        if (e.key.size() != pubkey.size()) return false;
        return e.key.data() == pubkey.data() || std::memcmp(e.key.data(), pubkey.data(), pubkey.size()) == 0;
    }};
    if (pubkey.size() < sizeof(uint64_t)) return std::nullopt;
    if (m_next < m_entries.size() && same(m_entries[m_next])) return m_entries[m_next++].id;
    if (m_by_prefix.empty() && !m_entries.empty()) {
        // Made at the first key not found at the cursor: keys checked in the order given never need it.
        m_by_prefix.reserve(m_entries.size());
        for (size_t i = 0; i < m_entries.size(); ++i) m_by_prefix.emplace_back(Prefix(m_entries[i].key), i);
        std::sort(m_by_prefix.begin(), m_by_prefix.end());
    }
    const uint64_t prefix{Prefix(pubkey)};
    const auto first{std::lower_bound(m_by_prefix.begin(), m_by_prefix.end(), std::pair<uint64_t, size_t>{prefix, 0})};
    for (auto it = first; it != m_by_prefix.end() && it->first == prefix; ++it) {
        if (same(m_entries[it->second])) {
            m_next = it->second + 1;
            return m_entries[it->second].id;
        }
    }
    return std::nullopt;
}
