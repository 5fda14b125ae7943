/*
 * Builds a taproot tree from leaves given in depth-first order, derives the output key and control
 * blocks, and rebuilds a tree from such blocks. m_branch is the working state: a filled entry d is
 * a finished subtree at depth d waiting for its sibling. AddLeaf and AddHiddenBranch feed nodes
 * in, InsertNode merges them upwards until one root is left in entry 0, and
 * FinalizeWithInternalKey tweaks the internal key with it. SpendInfo needs that last step first;
 * LeafTuples needs only a complete tree. InferTaprootTree goes the other way, from spend info back
 * to depths and scripts.
 */
#include <script/taprootbuilder.h>

#include <script/interpreter.h>

#include <cassert>

// Replays with booleans what AddNode and InsertNode do with hashes. Depths 1, 2, 2 work: the
// second 2 closes depth 2, the result closes depth 1 and becomes the root. 2, 2 leaves a node at
// depth 1 without a sibling, and 0, 0 asks for a second root. An empty list is valid and means no
// script tree.
bool TaprootBuilder::ValidDepths(const std::vector<int>& depths)
{
    std::vector<bool> branch;
    for (int depth : depths) {
        if (depth < 0 || depth > TAPROOT_MAX_TREE_DEPTH) return false;
        // A leaf left of an already finished sibling cannot be placed.
        if (static_cast<size_t>(depth) + 1 < branch.size()) return false;
        while (static_cast<size_t>(depth) < branch.size() && branch[static_cast<size_t>(depth)]) {
            branch.pop_back();
            if (depth == 0) return false;
            --depth;
        }
        if (static_cast<size_t>(depth) >= branch.size()) branch.resize(static_cast<size_t>(depth) + 1);
        assert(!branch[static_cast<size_t>(depth)]);
        branch[static_cast<size_t>(depth)] = true;
    }
    return branch.empty() || (branch.size() == 1 && branch[0]);
}

// Each merkle_branch grows from the leaf's own sibling towards the root, the order a control block
// needs. ComputeTapBranchHash sorts its two inputs (BIP 341), so swapping a and b changes the
// order of the leaves but not the hash.
TaprootNodeInfo TaprootBuilder::CombineNodes(TaprootNodeInfo a, const TaprootNodeInfo& b)
{
    TaprootNodeInfo ret;
    for (auto& leaf : a.leaves) {
        leaf.merkle_branch.push_back(b.hash);
        ret.leaves.push_back(std::move(leaf));
    }
    for (const auto& leaf : b.leaves) {
        ret.leaves.push_back(leaf);
        ret.leaves.back().merkle_branch.push_back(a.hash);
    }
    ret.hash = ComputeTapBranchHash(a.hash, b.hash);
    return ret;
}

// Requires depth + 1 >= m_branch.size(), which AddNode checks. A filled m_branch[d] is then the
// last entry, so pop_back removes exactly the sibling just combined.
void TaprootBuilder::InsertNode(TaprootNodeInfo&& node, int depth)
{
    if (!m_valid) return;
    while (true) {
        const size_t d = static_cast<size_t>(depth);
        if (d >= m_branch.size() || !m_branch[d].has_value()) {
            // Never shrinks the vector. Entries added for smaller depths stay empty until a
            // subtree at that depth is finished.
            m_branch.resize(d + 1);
            assert(!m_branch[d].has_value());
            m_branch[d] = std::move(node);
            return;
        }
        // The newer node goes first, so leaves end up in reverse order of adding: A, B, C at
        // depths 1, 2, 2 are listed as C, B, A, which is again depth-first.
        node = CombineNodes(std::move(node), *m_branch[d]);
        m_branch.pop_back();
        if (depth == 0) {
            m_valid = false; // a second root
            return;
        }
        --depth;
    }
}

TaprootBuilder& TaprootBuilder::AddLeaf(int depth, std::span<const unsigned char> script, int leaf_version, bool track)
{
    // The low bit of a control block's first byte carries the parity of the output key, so a leaf
    // version must leave it clear.
    assert((leaf_version & ~TAPROOT_LEAF_MASK) == 0);
    if (!m_valid) return *this;
    TaprootNodeInfo node;
    node.hash = ComputeTapleafHash(static_cast<uint8_t>(leaf_version), script);
    // An untracked leaf still shapes the root through its hash, but LeafTuples and SpendInfo do
    // not list it.
    if (track) node.leaves.push_back(TaprootLeafInfo{{script.begin(), script.end()}, leaf_version, {}});
    return AddNode(std::move(node), depth);
}

TaprootBuilder& TaprootBuilder::AddHiddenBranch(int depth, const uint256& hash)
{
    if (!m_valid) return *this;
    TaprootNodeInfo node;
    node.hash = hash;
    return AddNode(std::move(node), depth);
}

TaprootBuilder& TaprootBuilder::AddNode(TaprootNodeInfo&& node, int depth)
{
    // A depth out of range aborts, whereas depths in an impossible order only clear m_valid, after
    // which further nodes are ignored.
    assert(depth >= 0 && (size_t)depth <= TAPROOT_CONTROL_MAX_NODE_COUNT);
    if (static_cast<size_t>(depth) + 1 < m_branch.size()) {
        m_valid = false; // the node would land left of a completed subtree
    } else {
        InsertNode(std::move(node), depth);
    }
    return *this;
}

TaprootBuilder& TaprootBuilder::FinalizeWithInternalKey(const XOnlyPublicKey& internal_key)
{
    assert(IsComplete());
    m_internal_key = internal_key;
    // Without leaves the root is null, and the tweak commits to the internal key alone.
    const uint256* root = m_branch.empty() ? nullptr : &m_branch[0]->hash;
    const auto ret = m_internal_key.ApplyTapTweak(root);
    assert(ret.has_value());
    m_output_key = ret->first;
    m_parity = ret->second;
    return *this;
}

std::vector<std::tuple<uint8_t, uint8_t, std::vector<unsigned char>>> TaprootBuilder::LeafTuples() const
{
    assert(IsComplete());
    std::vector<std::tuple<uint8_t, uint8_t, std::vector<unsigned char>>> tuples;
    if (m_branch.empty()) return tuples;
    for (const auto& leaf : m_branch[0]->leaves) {
        // The number of siblings on the way up is the leaf's depth; this bound also keeps the cast
        // to uint8_t lossless.
        assert(leaf.merkle_branch.size() <= TAPROOT_CONTROL_MAX_NODE_COUNT);
        tuples.emplace_back(static_cast<uint8_t>(leaf.merkle_branch.size()), static_cast<uint8_t>(leaf.leaf_version),
                            leaf.script);
    }
    return tuples;
}

TaprootSpendInfo TaprootBuilder::SpendInfo() const
{
    assert(IsComplete());
    // Holds only after FinalizeWithInternalKey: the control blocks below need its internal key and
    // parity.
    assert(m_output_key.ParsesOnCurve());
    TaprootSpendInfo spd;
    spd.internal_key = m_internal_key;
    if (m_branch.empty()) return spd;
    spd.merkle_root = m_branch[0]->hash;
    for (const auto& leaf : m_branch[0]->leaves) {
        std::vector<unsigned char> control;
        // A leaf at depth 2 takes 33 + 2 * 32 = 97 bytes. With leaf version 0xc0 and odd parity
        // the first byte is 0xc1.
        control.reserve(TAPROOT_CONTROL_BASE_SIZE + TAPROOT_CONTROL_NODE_SIZE * leaf.merkle_branch.size());
        control.push_back(static_cast<unsigned char>(leaf.leaf_version | (m_parity ? 1 : 0)));
        control.insert(control.end(), m_internal_key.begin(), m_internal_key.end());
        for (const uint256& node : leaf.merkle_branch) control.insert(control.end(), node.begin(), node.end());
        // The same script may sit at several places in the tree, so one entry can collect several
        // control blocks.
        spd.scripts[{leaf.script, leaf.leaf_version}].insert(std::move(control));
    }
    return spd;
}

bool operator==(const TaprootBuilder& a, const TaprootBuilder& b)
{
    return a.m_valid == b.m_valid && a.m_branch == b.m_branch && a.m_internal_key == b.m_internal_key &&
           a.m_output_key == b.m_output_key && a.m_parity == b.m_parity;
}

// Values already set here win; the key and the root are taken from other only where ours is null.
// other gives up the control blocks that move.
void TaprootSpendInfo::Merge(TaprootSpendInfo& other)
{
    if (internal_key.IsNull() && !other.internal_key.IsNull()) internal_key = other.internal_key;
    if (merkle_root.IsNull() && !other.merkle_root.IsNull()) merkle_root = other.merkle_root;
    for (auto& [key, controls] : other.scripts) {
        // set::merge moves what we lack and leaves the blocks we already hold in other.
        scripts[key].merge(controls);
    }
}

namespace taprootbuilder {
namespace {

/** A node of the tree rebuilt by InferTaprootTree. */
struct InferNode {
    // Null while unknown; it may be learned from a sibling's control block before the node itself
    // is explored.
    uint256 hash;
    // Set once the node is settled as a leaf or an inner node; until then at most its hash is
    // known.
    bool explored{false};
    bool inner{false};
    // Used by the final walk only: this subtree has been listed.
    bool done{false};
    size_t sub[2]{0, 0}; //!< children, when inner
    // Points at a key of the scripts map in the caller's spend info, which stays unchanged during
    // the call.
    const std::pair<std::vector<unsigned char>, int>* leaf{nullptr};
};

} // namespace
} // namespace taprootbuilder

// Each control block is one path through the tree. The paths are laid over each other from the
// root down, then a depth-first walk lists the leaves. Gives nothing when the paths conflict or
// leave part of the tree unexplored.
std::optional<std::vector<std::tuple<int, std::vector<unsigned char>, int>>>
InferTaprootTree(const TaprootSpendInfo& spenddata, const XOnlyPublicKey& output)
{
    using taprootbuilder::InferNode;
    std::vector<std::tuple<int, std::vector<unsigned char>, int>> ret;
    const auto tweak = spenddata.internal_key.ApplyTapTweak(spenddata.merkle_root.IsNull() ? nullptr
                                                                                            : &spenddata.merkle_root);
    // The internal key and root must reproduce the output key; otherwise the tree would describe
    // some other output.
    if (!tweak || tweak->first != output) return std::nullopt;
    if (spenddata.merkle_root.IsNull()) return ret;

    // Nodes live in one vector and refer to each other by index, so growing it never invalidates a reference.
    std::vector<InferNode> nodes(1);
    nodes[0].hash = spenddata.merkle_root;
    for (const auto& entry : spenddata.scripts) {
        const auto& [script, leaf_version] = entry.first;
        for (const auto& control : entry.second) {
            // Unusable blocks are skipped rather than fatal. If a leaf is missing because of that,
            // the walk at the end meets an unexplored node and gives up.
            if (leaf_version < 0 || leaf_version >= 0x100 || (leaf_version & 1)) continue;
            if (control.size() < TAPROOT_CONTROL_BASE_SIZE) continue;
            const size_t path_bytes = control.size() - TAPROOT_CONTROL_BASE_SIZE;
            if (path_bytes % TAPROOT_CONTROL_NODE_SIZE != 0 ||
                path_bytes / TAPROOT_CONTROL_NODE_SIZE > static_cast<size_t>(TAPROOT_MAX_TREE_DEPTH)) {
                continue;
            }
            if ((control[0] & TAPROOT_LEAF_MASK) != leaf_version) continue;
            const uint256 leaf_hash = ComputeTapleafHash(static_cast<uint8_t>(leaf_version), script);
            if (ComputeTaprootRootFromControl(control, leaf_hash) != spenddata.merkle_root) continue;

            size_t node = 0;
            // A control block stores siblings from the leaf upwards, so reading it from the end
            // descends from the root.
            for (size_t i = path_bytes / TAPROOT_CONTROL_NODE_SIZE; i > 0; --i) {
                const uint256 hash{std::span{control}.subspan(TAPROOT_CONTROL_BASE_SIZE + TAPROOT_CONTROL_NODE_SIZE * (i - 1),
                                                              TAPROOT_CONTROL_NODE_SIZE)};
                // An earlier path ended here with a leaf, but this one goes deeper.
                if (nodes[node].explored && !nodes[node].inner) return std::nullopt;
                if (!nodes[node].explored) {
                    nodes[node].explored = true;
                    nodes[node].inner = true;
                    const size_t first = nodes.size();
                    nodes.emplace_back();
                    nodes.emplace_back();
                    nodes[node].sub[0] = first;
                    nodes[node].sub[1] = first + 1;
                    // The stored hash belongs to the sibling; the path goes on into the other
                    // child, whose hash is still unknown.
                    nodes[first + 1].hash = hash;
                    node = first;
                } else {
                    const size_t a = nodes[node].sub[0];
                    const size_t b = nodes[node].sub[1];
                    size_t pick;
                    // A known match comes first. Otherwise the sibling takes the child whose hash
                    // is still null, as happens when an earlier path went through that child. With
                    // both hashes known and different, the block contradicts the tree.
                    if (nodes[a].hash == hash) {
                        pick = 0;
                    } else if (nodes[b].hash == hash) {
                        pick = 1;
                    } else if (nodes[a].hash.IsNull()) {
                        pick = 0;
                    } else if (nodes[b].hash.IsNull()) {
                        pick = 1;
                    } else {
                        return std::nullopt;
                    }
                    nodes[nodes[node].sub[pick]].hash = hash;
                    node = nodes[node].sub[1 - pick];
                }
            }
            // An earlier path passed through this node, so it cannot be a leaf as well.
            if (nodes[node].inner) return std::nullopt;
            nodes[node].explored = true;
            nodes[node].inner = false;
            nodes[node].hash = leaf_hash;
            nodes[node].leaf = &entry.first;
        }
    }

    // The stack holds the path from the root to the current node. nodes no longer grows here, so
    // the references taken below stay valid.
    std::vector<size_t> stack{0};
    while (!stack.empty()) {
        InferNode& n = nodes[stack.back()];
        if (!n.explored) return std::nullopt; // the tree is incomplete
        if (!n.inner) {
            // The root alone is a stack of one and gives depth 0; a leaf two steps below it gives
            // 3 - 1 = 2.
            ret.emplace_back(static_cast<int>(stack.size()) - 1, n.leaf->first, n.leaf->second);
            n.done = true;
            stack.pop_back();
            continue;
        }
        InferNode& first = nodes[n.sub[0]];
        InferNode& second = nodes[n.sub[1]];
        if (!first.done) {
            stack.push_back(n.sub[0]);
        } else if (second.done) {
            // Clearing the children lets this subtree be walked again if an ancestor has to list
            // it twice.
            first.done = false;
            second.done = false;
            n.done = true;
            stack.pop_back();
        } else if (!second.explored && !second.hash.IsNull() &&
                   ComputeTapBranchHash(second.hash, second.hash) == n.hash) {
            // Both subtrees are the same (their control blocks coincide): list the first one again.
            first.done = false;
            // The next round then walks the first child once more and afterwards finds both done,
            // so its leaves appear twice.
            second.done = true;
        } else {
            stack.push_back(n.sub[1]);
        }
    }
    return ret;
}
