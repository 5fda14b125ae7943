// Probabilistic sets of the peer-to-peer code: the filter a light client loads to select the transactions it is
// sent, and the node's own rolling set of recently seen keys.

#ifndef ORRINDEL_BLOOM_H
#define ORRINDEL_BLOOM_H

#include <primitives/transaction.h>
#include <serialize.h>

#include <cstdint>
#include <span>
#include <vector>

/** Largest "filterload" bit array, in bytes. */
inline constexpr uint32_t MAX_BLOOM_FILTER_SIZE = 36000;
/** Most hash functions a loaded filter may ask for. */
inline constexpr uint32_t MAX_HASH_FUNCS = 50;

/** The update modes of a loaded filter (the low two bits of its flags). */
enum BloomFlags : uint8_t {
    BLOOM_UPDATE_NONE = 0,          //!< never add outpoints
    BLOOM_UPDATE_ALL = 1,           //!< add the outpoint of every matching output
    BLOOM_UPDATE_P2PUBKEY_ONLY = 2, //!< add it only for bare-key and bare-multisig outputs
    BLOOM_UPDATE_MASK = 3,
};

/**
 * The filter a light client loads with "filterload" and extends with "filteradd": a bit array probed by
 * hash_count MurmurHash3 functions seeded from the client's tweak. An empty bit array matches everything.
 * A plain value; not thread-safe (the owning peer record guards it).
 */
class TxBloomFilter
{
public:
    std::vector<unsigned char> data; //!< bit i is bit (i mod 8) of byte i / 8
    uint32_t hash_count{0};
    uint32_t tweak{0};
    uint8_t flags{0}; //!< the low two bits are the update mode

    TxBloomFilter() = default;
    /** A filter of the given size in bytes with all bits clear. */
    TxBloomFilter(size_t bytes, uint32_t hash_funcs, uint32_t tweak_in, uint8_t flags_in)
        : data(bytes, 0), hash_count{hash_funcs}, tweak{tweak_in}, flags{flags_in} {}

    SERIALIZE_METHODS(TxBloomFilter, obj) { READWRITE(obj.data, obj.hash_count, obj.tweak, obj.flags); }

    /** Sets the key's bits; nothing on an empty filter. */
    void Insert(std::span<const unsigned char> key);
    /** Whether every bit of the key is set; true on an empty filter. */
    bool Contains(std::span<const unsigned char> key) const;
    /** The same on the 36-byte form of an outpoint (txid, then the index little-endian). */
    void InsertOutPoint(const COutPoint& outpoint);
    bool ContainsOutPoint(const COutPoint& outpoint) const;

    /** At most MAX_BLOOM_FILTER_SIZE bytes and MAX_HASH_FUNCS functions. */
    bool WithinLimits() const;

    /**
     * Whether the transaction is relevant to the filter: its txid, a data push of an output script, an outpoint
     * it spends or a data push of an input script is in the filter. Matching outputs may add their outpoints, by
     * the update mode, so that later spends of them match too. Inputs are only examined when nothing before matched.
     */
    bool MatchAndUpdate(const CTransaction& tx);

private:
    uint32_t BitIndex(uint32_t n, std::span<const unsigned char> key) const;
};

/**
 * A bounded set of recent keys that forgets old ones a generation at a time: made for n elements, it always holds
 * the last n insertions and at most about 3 * (n + 1) / 2, at the false-positive rate it was built for. Each bit
 * position holds a 2-bit generation number (0 for empty). Not copyable (it may be large); not thread-safe.
 */
class RollingBloomFilter
{
public:
    RollingBloomFilter(uint32_t n_elements, double fp_rate);
    RollingBloomFilter(const RollingBloomFilter&) = delete;
    RollingBloomFilter& operator=(const RollingBloomFilter&) = delete;

    void Insert(std::span<const unsigned char> key);
    bool Contains(std::span<const unsigned char> key) const;
    /** Forgets everything and draws a new tweak. */
    void Reset();

    int HashCount() const { return m_hash_count; }
    size_t WordCount() const { return m_words.size(); }
    int EntriesPerGeneration() const { return m_entries_per_generation; }

private:
    int32_t m_entries_per_generation{0};
    int32_t m_entries_this_generation{0};
    int32_t m_generation{1};
    std::vector<uint64_t> m_words; //!< position p: bit p mod 64 of words 2 (p / 64) (low) and 2 (p / 64) + 1 (high)
    uint32_t m_tweak{0};
    int32_t m_hash_count{0};
};

#endif // ORRINDEL_BLOOM_H
