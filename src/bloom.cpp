#include <bloom.h>

#include <hash.h>
#include <random.h>
#include <script/script.h>
#include <script/solver.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace bloom_detail {

/** The BIP 37 seed of hash function n: each function starts 0xFBA4C795 further on. */
constexpr uint32_t SeedOf(uint32_t n, uint32_t tweak) { return n * 0xFBA4C795u + tweak; }

/** The 36 bytes an outpoint is filtered as. */
std::array<unsigned char, 36> OutPointKey(const COutPoint& outpoint)
{
    std::array<unsigned char, 36> key;
    std::copy(outpoint.hash.begin(), outpoint.hash.end(), key.begin());
    for (int i = 0; i < 4; ++i) key[32 + i] = uint8_t(outpoint.n >> (8 * i));
    return key;
}

} // namespace bloom_detail

uint32_t TxBloomFilter::BitIndex(uint32_t n, std::span<const unsigned char> key) const
{
    return MurmurHash3(bloom_detail::SeedOf(n, tweak), key) % (uint32_t(data.size()) * 8);
}

void TxBloomFilter::Insert(std::span<const unsigned char> key)
{
    if (data.empty()) return;
    for (uint32_t i = 0; i < hash_count; ++i) {
        const uint32_t bit = BitIndex(i, key);
        data[bit >> 3] |= uint8_t(1u << (bit & 7));
    }
}

bool TxBloomFilter::Contains(std::span<const unsigned char> key) const
{
    if (data.empty()) return true;
    for (uint32_t i = 0; i < hash_count; ++i) {
        const uint32_t bit = BitIndex(i, key);
        if (!(data[bit >> 3] & (1u << (bit & 7)))) return false;
    }
    return true;
}

void TxBloomFilter::InsertOutPoint(const COutPoint& outpoint) { Insert(bloom_detail::OutPointKey(outpoint)); }

bool TxBloomFilter::ContainsOutPoint(const COutPoint& outpoint) const
{
    return Contains(bloom_detail::OutPointKey(outpoint));
}

bool TxBloomFilter::WithinLimits() const { return data.size() <= MAX_BLOOM_FILTER_SIZE && hash_count <= MAX_HASH_FUNCS; }

bool TxBloomFilter::MatchAndUpdate(const CTransaction& tx)
{
    if (data.empty()) return true;
    const Txid& txid = tx.GetHash();
    bool found = Contains(std::span<const unsigned char>{txid.begin(), txid.end()});
    std::vector<unsigned char> push;
    for (uint32_t i = 0; i < tx.vout.size(); ++i) {
        const CScript& script = tx.vout[i].scriptPubKey;
        CScript::const_iterator pc = script.begin();
        opcodetype opcode;
        while (pc < script.end()) {
            if (!script.GetOp(pc, opcode, push)) break;
            if (push.empty() || !Contains(push)) continue;
            found = true;
            const uint8_t mode = flags & BLOOM_UPDATE_MASK;
            if (mode == BLOOM_UPDATE_ALL) {
                InsertOutPoint(COutPoint{txid, i});
            } else if (mode == BLOOM_UPDATE_P2PUBKEY_ONLY) {
                std::vector<std::vector<unsigned char>> solutions;
                const OutputScriptType type = SolveScript(script, solutions);
                if (type == OutputScriptType::PUBKEY || type == OutputScriptType::MULTISIG) {
                    InsertOutPoint(COutPoint{txid, i});
                }
            }
            break;
        }
    }
    if (found) return true;
    for (const CTxIn& in : tx.vin) {
        if (ContainsOutPoint(in.prevout)) return true;
        const CScript& script = in.scriptSig;
        CScript::const_iterator pc = script.begin();
        opcodetype opcode;
        while (pc < script.end()) {
            if (!script.GetOp(pc, opcode, push)) break;
            if (!push.empty() && Contains(push)) return true;
        }
    }
    return false;
}

RollingBloomFilter::RollingBloomFilter(uint32_t n_elements, double fp_rate)
{
    const double log_rate = std::log(fp_rate);
    // The optimal number of hash functions for the rate, within what one filter may afford.
    const double ideal = std::round(log_rate / std::log(0.5));
    m_hash_count = std::isnan(ideal) ? 1 : int32_t(std::clamp(ideal, 1.0, 50.0));
    m_entries_per_generation = int32_t((uint64_t{n_elements} + 1) / 2);
    // The bits for 3 generations at this rate: -k * n / ln(1 - p^(1/k)), with p^(1/k) = e^(ln(p) / k).
    const double bits_exact = std::ceil(-1.0 * m_hash_count * 3 * m_entries_per_generation /
                                        std::log(1.0 - std::exp(log_rate / m_hash_count)));
    // A rate of 1 or more, or no elements, asks for no bits at all; one word pair keeps every probe in range.
    const uint32_t bits = !(bits_exact >= 1.0)             ? 1
                          : bits_exact >= 4294967295.0 ? std::numeric_limits<uint32_t>::max()
                                                       : uint32_t(bits_exact);
    m_words.assign((uint64_t{bits} + 63) / 64 * 2, 0);
    Reset();
}

namespace bloom_detail {

/** Position (word pair, bit) of hash function n for key in a table of word_count words. */
inline std::pair<size_t, int> RollingPosition(uint32_t n, uint32_t tweak, std::span<const unsigned char> key,
                                              size_t word_count)
{
    const uint32_t h = MurmurHash3(SeedOf(n, tweak), key);
    const int bit = int(h & 63);
    const size_t pos = size_t((uint64_t{h} * word_count) >> 32);
    return {pos & ~size_t{1}, bit};
}

} // namespace bloom_detail

void RollingBloomFilter::Insert(std::span<const unsigned char> key)
{
    if (m_entries_this_generation == m_entries_per_generation) {
        m_entries_this_generation = 0;
        if (++m_generation == 4) m_generation = 1;
        const uint64_t m1 = (m_generation & 1) ? ~uint64_t{0} : 0;
        const uint64_t m2 = (m_generation & 2) ? ~uint64_t{0} : 0;
        for (size_t p = 0; p < m_words.size(); p += 2) {
            // Clear exactly the positions that still carry the number of the generation now reused.
            const uint64_t keep = (m_words[p] ^ m1) | (m_words[p + 1] ^ m2);
            m_words[p] &= keep;
            m_words[p + 1] &= keep;
        }
    }
    ++m_entries_this_generation;
    const uint64_t low = uint64_t(m_generation & 1);
    const uint64_t high = uint64_t((m_generation >> 1) & 1);
    for (int32_t n = 0; n < m_hash_count; ++n) {
        const auto [pair, bit] = bloom_detail::RollingPosition(uint32_t(n), m_tweak, key, m_words.size());
        m_words[pair] = (m_words[pair] & ~(uint64_t{1} << bit)) | (low << bit);
        m_words[pair + 1] = (m_words[pair + 1] & ~(uint64_t{1} << bit)) | (high << bit);
    }
}

bool RollingBloomFilter::Contains(std::span<const unsigned char> key) const
{
    for (int32_t n = 0; n < m_hash_count; ++n) {
        const auto [pair, bit] = bloom_detail::RollingPosition(uint32_t(n), m_tweak, key, m_words.size());
        if (!(((m_words[pair] | m_words[pair + 1]) >> bit) & 1)) return false;
    }
    return true;
}

void RollingBloomFilter::Reset()
{
    m_tweak = uint32_t(FastRandomContext{}.NextBits(32));
    // Every insertion leaves a count of at least one: at zero nothing went in since the table was last cleared, and
    // it is all zero still. Transaction relay resets megabytes of such filters at every new tip, mostly empty ones.
    const bool empty{m_entries_this_generation == 0 && m_generation == 1};
    m_entries_this_generation = 0;
    m_generation = 1;
    if (!empty) std::fill(m_words.begin(), m_words.end(), 0);
}
