// Taproot script trees (BIP 341): the builder that assembles a tree from leaves and depths into an output key, the
// spend data derived from it (internal key, merkle root, control blocks), and the inverse, which rebuilds the leaf
// list from spend data. Trees that come from outside are limited to TAPROOT_MAX_TREE_DEPTH levels. Plain values.

#ifndef ORRINDEL_SCRIPT_TAPROOTBUILDER_H
#define ORRINDEL_SCRIPT_TAPROOTBUILDER_H

#include <pubkey.h>
#include <uint256.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

/** Deepest leaf accepted from descriptors, PSBTs and spend data (control blocks of at most 33 + 7 x 32 bytes). */
inline constexpr int TAPROOT_MAX_TREE_DEPTH = 7;

/** Control blocks ordered shortest first, equal lengths bytewise. */
struct ShortestVectorFirstComparator {
    bool operator()(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) const
    {
        if (a.size() != b.size()) return a.size() < b.size();
        return a < b;
    }
};

/** A tracked leaf of a builder. */
struct TaprootLeafInfo {
    std::vector<unsigned char> script;
    int leaf_version{0};                //!< even, below 256
    std::vector<uint256> merkle_branch; //!< sibling hashes from the leaf upwards, nearest first
    friend bool operator==(const TaprootLeafInfo&, const TaprootLeafInfo&) = default;
};

/** A pending subtree of a builder. */
struct TaprootNodeInfo {
    uint256 hash;                        //!< leaf or branch hash of the subtree
    std::vector<TaprootLeafInfo> leaves; //!< tracked leaves, with the part of their branch inside the subtree
    friend bool operator==(const TaprootNodeInfo&, const TaprootNodeInfo&) = default;
};

/** What spending a taproot output needs. */
struct TaprootSpendInfo {
    XOnlyPublicKey internal_key; //!< all zero when none was given
    uint256 merkle_root;         //!< all zero for a key-only output or when none was given
    /** (leaf script, leaf version) -> its control blocks. */
    std::map<std::pair<std::vector<unsigned char>, int>,
             std::set<std::vector<unsigned char>, ShortestVectorFirstComparator>>
        scripts;

    /** Takes the other's key and root where ours are zero, and its control blocks that we lack (moved out of
     *  other; those we already have stay there). */
    void Merge(TaprootSpendInfo& other);
};

/** Builds a taproot tree from leaves added in depth-first order, left to right. Plain value (copies are deep). */
class TaprootBuilder
{
public:
    /** Leaves at these depths, in this order, form exactly one tree of at most TAPROOT_MAX_TREE_DEPTH levels. */
    static bool ValidDepths(const std::vector<int>& depths);

    /** Adds a leaf (leaf_version even, asserted; depth 0..128, asserted). An impossible shape makes the builder
     *  invalid; later additions are then ignored. track keeps the script for spend data and leaf tuples. */
    TaprootBuilder& AddLeaf(int depth, std::span<const unsigned char> script, int leaf_version, bool track = true);
    /** Adds a subtree known only by its hash, as an untracked leaf. */
    TaprootBuilder& AddHiddenBranch(int depth, const uint256& hash);

    bool IsValid() const { return m_valid; }
    /** Valid and either without leaves or reduced to one root. */
    bool IsComplete() const { return m_valid && (m_branch.empty() || (m_branch.size() == 1 && m_branch[0].has_value())); }
    /** Sets the internal key and computes the output key; the builder must be complete (asserted). */
    TaprootBuilder& FinalizeWithInternalKey(const XOnlyPublicKey& internal_key);

    XOnlyPublicKey OutputKey() const { return m_output_key; }
    XOnlyPublicKey InternalKey() const { return m_internal_key; }
    /** (depth, leaf version, script) of each tracked leaf, in tree order; complete builder asserted. */
    std::vector<std::tuple<uint8_t, uint8_t, std::vector<unsigned char>>> LeafTuples() const;
    /** Spend data of a finalized builder (asserted). */
    TaprootSpendInfo SpendInfo() const;

    friend bool operator==(const TaprootBuilder&, const TaprootBuilder&);

private:
    static TaprootNodeInfo CombineNodes(TaprootNodeInfo a, const TaprootNodeInfo& b);
    void InsertNode(TaprootNodeInfo&& node, int depth);
    TaprootBuilder& AddNode(TaprootNodeInfo&& node, int depth);

    bool m_valid{true};
    std::vector<std::optional<TaprootNodeInfo>> m_branch; //!< element d: the pending subtree rooted at depth d
    XOnlyPublicKey m_internal_key;
    XOnlyPublicKey m_output_key;
    bool m_parity{false}; //!< parity of the output key, written into control blocks
};

/** The leaves (depth, script, leaf version) of the tree that spend data proves for output, in depth-first order;
 *  nothing when the data is inconsistent, incomplete, deeper than TAPROOT_MAX_TREE_DEPTH or for another key. */
std::optional<std::vector<std::tuple<int, std::vector<unsigned char>, int>>>
InferTaprootTree(const TaprootSpendInfo& spenddata, const XOnlyPublicKey& output);

#endif // ORRINDEL_SCRIPT_TAPROOTBUILDER_H
