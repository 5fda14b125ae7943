#ifndef ORRINDEL_CONSENSUS_MLDSA_KEY_ID_BATCH_H
#define ORRINDEL_CONSENSUS_MLDSA_KEY_ID_BATCH_H

#include <uint256.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

/**
 * The key identifiers of many ML-DSA public keys computed ahead, four keys at a time, for the spends the creating
 * thread is about to check (a block's inputs checked on the connecting thread). While an instance lives, the spend
 * rule's key identifier on that thread is taken from it for a key whose bytes equal, in full, those of a key it was
 * given; any other key is hashed as before. The identifier is the very hash of the very bytes either way.
 *
 * The keys' bytes are not copied: they must stay alive and unchanged as long as the instance (a block's witness
 * data outlives its connection). Instances nest (the newest is used) and must be destroyed in reverse order of
 * creation, on the thread that created them. Not copyable; other threads never see an instance.
 */
class MlDsaKeyIdBatch
{
public:
    /** Hashes every key of the two public-key sizes (ML-DSA-44 and ML-DSA-87) among `keys`; others are ignored. */
    explicit MlDsaKeyIdBatch(std::span<const std::span<const uint8_t>> keys);
    ~MlDsaKeyIdBatch();
    MlDsaKeyIdBatch(const MlDsaKeyIdBatch&) = delete;
    MlDsaKeyIdBatch& operator=(const MlDsaKeyIdBatch&) = delete;

    /** The identifier computed ahead for exactly these key bytes by this thread's newest instance, if any. */
    static std::optional<uint256> Find(std::span<const uint8_t> pubkey);

    size_t Size() const { return m_entries.size(); }

private:
    struct Entry {
        std::span<const uint8_t> key;
        uint256 id;
    };
    std::optional<uint256> Lookup(std::span<const uint8_t> pubkey) const;

    std::vector<Entry> m_entries;
    mutable std::vector<std::pair<uint64_t, size_t>> m_by_prefix; // (the key's first eight bytes, index), sorted;
                                                                   // made at the first miss of the cursor
    mutable size_t m_next{0};                              // the entry after the last one found: keys come in order
    const MlDsaKeyIdBatch* m_previous;                     // the instance this one hides on its thread
};

#endif // ORRINDEL_CONSENSUS_MLDSA_KEY_ID_BATCH_H
