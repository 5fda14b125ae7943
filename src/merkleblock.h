// Proofs that transactions belong to a block without sending the block: the partial merkle tree and the merkle
// block ("merkleblock" and the witness proofs of the transaction-out proof commands).

#ifndef ORRINDEL_MERKLEBLOCK_H
#define ORRINDEL_MERKLEBLOCK_H

#include <bloom.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <uint256.h>
#include <util/check.h>

#include <cstdint>
#include <ios>
#include <set>
#include <utility>
#include <vector>

/** Flag bits packed eight to a byte, least significant first; the last byte is completed with zero bits. */
std::vector<unsigned char> PackBitsToBytes(const std::vector<bool>& bits);
/** Every bit of every byte: the result has 8 entries per byte. */
std::vector<bool> UnpackBytesToBits(const std::vector<unsigned char>& bytes);

/**
 * The hashes of a merkle tree that are needed to recompute its root with some leaves marked as matched: one flag
 * bit per visited node and the hashes of the subtrees not descended into, both in depth-first order. A plain value.
 */
class PartialMerkleTree
{
public:
    uint32_t tx_count{0};
    std::vector<bool> bits;
    std::vector<uint256> hashes;
    bool bad{true}; //!< a failed extraction; also set for a default-constructed tree

    PartialMerkleTree() = default;
    /** The tree over leaves (txids or wtxids) with the leaves whose flag is set marked; one flag per leaf. */
    PartialMerkleTree(const std::vector<uint256>& leaves, const std::vector<bool>& matches);

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s << tx_count << hashes << PackBitsToBytes(bits);
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        std::vector<unsigned char> bytes;
        s >> tx_count >> hashes >> bytes;
        bits = UnpackBytesToBits(bytes);
        bad = false;
    }

    /**
     * Recomputes the root and collects the matched leaves: matched is cleared first, positions only appended to.
     * Returns 32 zero bytes for any malformed tree (and for one claiming more transactions than the largest block
     * can hold, refused before it is walked); never throws. The caller compares the root with the header's.
     */
    uint256 ExtractMatchedTxids(std::vector<uint256>& matched, std::vector<uint32_t>& positions);

    friend bool operator==(const PartialMerkleTree&, const PartialMerkleTree&) = default;

private:
    /** Number of nodes at height (0 for the leaves). */
    uint64_t Width(int height) const { return (uint64_t{tx_count} + (uint64_t{1} << height) - 1) >> height; }
    int Height() const;
    void Build(int height, uint32_t pos, const std::vector<std::vector<uint256>>& levels,
               const std::vector<bool>& matches);
    uint256 Walk(int height, uint32_t pos, size_t& bits_used, size_t& hashes_used, std::vector<uint256>& matched,
                 std::vector<uint32_t>& positions);
};

/**
 * A merkle block: a block's header with a partial merkle tree of the transactions a filter or a txid set selected;
 * for a witness proof also the coinbase and, when the block commits to witness data, a tree over the wtxids. A plain
 * value. Serializing it directly gives the "merkleblock" form, which carries no coinbase (assertion); the witness
 * form is written through WitnessProofFormatter.
 */
class FilteredBlock
{
public:
    CBlockHeader header;
    PartialMerkleTree txn;                          //!< over the txids
    bool gentx_matched{false};                      //!< the coinbase matched (witness proofs only)
    CTransactionRef m_gentx;                        //!< the coinbase, in witness proofs only
    PartialMerkleTree witness_txn;                  //!< over the wtxids, the coinbase as zero (witness proofs only)
    std::vector<std::pair<uint32_t, Txid>> matched; //!< matched through the filter, in block order

    FilteredBlock() = default;
    /**
     * Marks the transactions whose txid is in txids (when given) or that the filter accepts (when given; matching
     * may extend the filter, and only these are listed in matched). With witness_proof the coinbase is carried and,
     * when the coinbase holds a witness commitment, the matches are proved through the wtxid tree while the txid
     * tree proves only the coinbase.
     */
    FilteredBlock(const CBlock& block, TxBloomFilter* filter, const std::set<Txid>* txids, bool witness_proof = false);

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        const FilteredBlock& obj = *this;
        Assert(!obj.m_gentx);
        s << obj.header << obj.txn;
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        m_gentx.reset();
        witness_txn = {};
        gentx_matched = false;
        s >> header >> txn;
    }
};

/**
 * The witness-proof form of a FilteredBlock: a 32-bit marker (-1 without a wtxid tree, -2 with one), the header and
 * the txid tree, the coinbase with its witness, then the coinbase-matched byte (-1) or the wtxid tree (-2). Writing
 * it without a coinbase is an assertion; reading an unknown marker fails with "unknown merkle proof marker".
 */
struct WitnessProofFormatter {
    static constexpr int32_t MARKER_NO_WITNESS_TREE{-1};
    static constexpr int32_t MARKER_WITNESS_TREE{-2};

    template <typename Stream>
    static void Ser(Stream& s, const FilteredBlock& obj)
    {
        Assert(obj.m_gentx);
        const bool has_tree = obj.witness_txn.tx_count != 0;
        s << (has_tree ? MARKER_WITNESS_TREE : MARKER_NO_WITNESS_TREE) << obj.header << obj.txn
          << TX_PARAMS_WITNESS(*obj.m_gentx);
        if (has_tree) {
            s << obj.witness_txn;
        } else {
            s << obj.gentx_matched;
        }
    }
    template <typename Stream>
    static void Unser(Stream& s, FilteredBlock& obj)
    {
        int32_t marker;
        s >> marker;
        if (marker != MARKER_NO_WITNESS_TREE && marker != MARKER_WITNESS_TREE) {
            ThrowSerializeError("unknown merkle proof marker");
        }
        s >> obj.header >> obj.txn;
        obj.m_gentx = std::make_shared<const CTransaction>(deserialize, TX_PARAMS_WITNESS, s);
        obj.witness_txn = {};
        obj.gentx_matched = false;
        if (marker == MARKER_WITNESS_TREE) {
            s >> obj.witness_txn;
        } else {
            s >> obj.gentx_matched;
        }
    }
};

#endif // ORRINDEL_MERKLEBLOCK_H
