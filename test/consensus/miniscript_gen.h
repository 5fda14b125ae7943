#ifndef ORRINDEL_TEST_CONSENSUS_MINISCRIPT_GEN_H
#define ORRINDEL_TEST_CONSENSUS_MINISCRIPT_GEN_H

// Random miniscript trees for property tests, for any key type. Trees grow bottom-up from a pool of typed
// sub-trees, so every tree built is well typed; the caller keeps the ones it needs (valid at top level, sane...).
// Trees avoid the few shapes that write the same script as another tree (an and_v where the decoder reads the
// and_v outside its neighbour), so a tree's script decodes back into that very tree.

#include <crypto/ripemd160.h>
#include <crypto/sha256.h>
#include <hash.h>
#include <pubkey.h>
#include <script/miniscript.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace miniscript_gen {

using miniscript::Fragment;
using miniscript::MiniscriptNode;
using miniscript::MiniscriptNodeRef;
using miniscript::MiniscriptScriptContext;

using GenBytes = std::vector<unsigned char>;

/** The four hashes of a preimage, as the hash fragments hold them. */
struct GenHashes {
    GenBytes sha256, hash256, ripemd160, hash160;

    explicit GenHashes(const GenBytes& preimage)
    {
        sha256.resize(32);
        CSHA256().Write(preimage.data(), preimage.size()).Finalize(sha256.data());
        const uint256 h256 = Hash(preimage);
        hash256.assign(h256.begin(), h256.end());
        ripemd160.resize(20);
        CRIPEMD160().Write(preimage.data(), preimage.size()).Finalize(ripemd160.data());
        const uint160 h160 = Hash160(preimage);
        hash160.assign(h160.begin(), h160.end());
    }
};

/** The lock values trees use: heights and times of both kinds. */
inline constexpr uint32_t GEN_OLDER[] = {1, 10, 100, 0x400000 + 1, 0x400000 + 10};
inline constexpr uint32_t GEN_AFTER[] = {1, 100, 500, 500000001, 500000100};

/** The 32-byte preimages hash fragments lock to (preimage i is 32 bytes of value i + 1). */
inline GenBytes GenPreimage(size_t i) { return GenBytes(32, static_cast<unsigned char>(i + 1)); }
inline constexpr size_t GEN_PREIMAGES = 4;

template <typename Key>
class TreeGenerator
{
public:
    using Node = MiniscriptNode<Key>;
    using Ref = MiniscriptNodeRef<Key>;

    TreeGenerator(MiniscriptScriptContext ctx, std::vector<Key> key_pool, uint64_t seed)
        : m_ctx{ctx}, m_keys{std::move(key_pool)}, m_rng{seed}
    {
        for (size_t i = 0; i < GEN_PREIMAGES; ++i) m_hashes.emplace_back(GenPreimage(i));
    }

    /**
     * A random tree valid at top level with at most max_nodes nodes, grown over `steps` attempts; null when no
     * attempt gave a B tree (rare).
     */
    Ref Generate(size_t max_nodes, size_t steps)
    {
        std::vector<std::pair<Ref, size_t>> pool; // sub-tree and its node count
        for (int i = 0; i < 6; ++i) AddIfGood(pool, Leaf(), 1, max_nodes);
        for (size_t step = 0; step < steps; ++step) {
            const unsigned pick = Below(10);
            if (pick < 2 || pool.empty()) {
                AddIfGood(pool, Leaf(), 1, max_nodes);
                continue;
            }
            Fragment frag;
            size_t arity;
            if (pick < 5) {
                static constexpr Fragment WRAPPERS[] = {miniscript::FRAG_ALT, miniscript::FRAG_SWAP, miniscript::FRAG_CHECK,
                                                        miniscript::FRAG_DUPIF, miniscript::FRAG_VERIFY, miniscript::FRAG_NONZERO,
                                                        miniscript::FRAG_ZERONOTEQUAL};
                frag = WRAPPERS[Below(7)];
                arity = 1;
            } else if (pick < 9) {
                static constexpr Fragment PAIRS[] = {miniscript::FRAG_AND_V, miniscript::FRAG_AND_B, miniscript::FRAG_OR_B,
                                                     miniscript::FRAG_OR_C, miniscript::FRAG_OR_D, miniscript::FRAG_OR_I,
                                                     miniscript::FRAG_ANDOR};
                frag = PAIRS[Below(7)];
                arity = frag == miniscript::FRAG_ANDOR ? 3 : 2;
            } else {
                frag = miniscript::FRAG_THRESH;
                arity = 1 + Below(4);
            }
            std::vector<Ref> subs;
            size_t count = 1;
            for (size_t i = 0; i < arity; ++i) {
                const auto& [tree, n] = pool[Below(pool.size())];
                subs.push_back(tree->DeepCopy());
                count += n;
            }
            if (count > max_nodes || !Canonical(frag, subs)) continue;
            const uint32_t k = frag == miniscript::FRAG_THRESH ? 1 + Below(static_cast<unsigned>(arity)) : 0;
            AddIfGood(pool, std::make_unique<Node>(m_ctx, frag, std::move(subs), k), count, max_nodes);
        }
        // The largest B trees are the most interesting; take one of the top few.
        std::vector<size_t> tops;
        for (size_t i = 0; i < pool.size(); ++i) {
            if (pool[i].first->IsValidTopLevel()) tops.push_back(i);
        }
        if (tops.empty()) return nullptr;
        std::sort(tops.begin(), tops.end(), [&](size_t a, size_t b) { return pool[a].second > pool[b].second; });
        const size_t choice = tops[Below(static_cast<unsigned>(std::min<size_t>(tops.size(), 4)))];
        return std::move(pool[choice].first);
    }

    unsigned Below(unsigned n) { return static_cast<unsigned>(m_rng() % n); }

private:
    /** Shapes whose script another tree also writes: the decoder reads the and_v on the outside instead. */
    static bool Canonical(Fragment frag, const std::vector<Ref>& subs)
    {
        const auto is_and_v = [&](size_t i) { return subs.size() > i && subs[i]->fragment == miniscript::FRAG_AND_V; };
        switch (frag) {
        case miniscript::FRAG_CHECK:
        case miniscript::FRAG_VERIFY:
        case miniscript::FRAG_ZERONOTEQUAL:
        case miniscript::FRAG_AND_B:
        case miniscript::FRAG_OR_B:
        case miniscript::FRAG_OR_C:
        case miniscript::FRAG_OR_D:
        case miniscript::FRAG_ANDOR:
        case miniscript::FRAG_THRESH: return !is_and_v(0);
        case miniscript::FRAG_AND_V: return !is_and_v(1);
        default: return true;
        }
    }

    void AddIfGood(std::vector<std::pair<Ref, size_t>>& pool, Ref node, size_t count, size_t max_nodes)
    {
        if (!node || !node->IsValid() || count > max_nodes) return;
        pool.emplace_back(std::move(node), count);
    }

    Key RandomKey() { return m_keys[Below(static_cast<unsigned>(m_keys.size()))]; }

    Ref Leaf()
    {
        using miniscript::FRAG_AFTER;
        using miniscript::FRAG_OLDER;
        const unsigned pick = Below(12);
        switch (pick) {
        case 0: return std::make_unique<Node>(m_ctx, miniscript::FRAG_FALSE);
        case 1: return std::make_unique<Node>(m_ctx, miniscript::FRAG_TRUE);
        case 2:
        case 3: {
            // c:pk_k directly, as keys are the commonest leaf of real scripts.
            std::vector<Ref> sub;
            sub.push_back(std::make_unique<Node>(m_ctx, miniscript::FRAG_PK_K, std::vector<Key>{RandomKey()}));
            return std::make_unique<Node>(m_ctx, miniscript::FRAG_CHECK, std::move(sub));
        }
        case 4: return std::make_unique<Node>(m_ctx, miniscript::FRAG_PK_K, std::vector<Key>{RandomKey()});
        case 5: return std::make_unique<Node>(m_ctx, miniscript::FRAG_PK_H, std::vector<Key>{RandomKey()});
        case 6: return std::make_unique<Node>(m_ctx, FRAG_OLDER, GEN_OLDER[Below(5)]);
        case 7: return std::make_unique<Node>(m_ctx, FRAG_AFTER, GEN_AFTER[Below(5)]);
        case 8:
        case 9: {
            const GenHashes& h = m_hashes[Below(GEN_PREIMAGES)];
            switch (Below(4)) {
            case 0: return std::make_unique<Node>(m_ctx, miniscript::FRAG_SHA256, h.sha256);
            case 1: return std::make_unique<Node>(m_ctx, miniscript::FRAG_HASH256, h.hash256);
            case 2: return std::make_unique<Node>(m_ctx, miniscript::FRAG_RIPEMD160, h.ripemd160);
            default: return std::make_unique<Node>(m_ctx, miniscript::FRAG_HASH160, h.hash160);
            }
        }
        default: {
            const size_t n = 1 + Below(static_cast<unsigned>(std::min<size_t>(m_keys.size(), 4)));
            std::vector<Key> keys;
            for (size_t i = 0; i < n; ++i) keys.push_back(RandomKey());
            const uint32_t k = 1 + Below(static_cast<unsigned>(n));
            const Fragment f = miniscript::IsTapscript(m_ctx) ? miniscript::FRAG_MULTI_A : miniscript::FRAG_MULTI;
            return std::make_unique<Node>(m_ctx, f, std::move(keys), k);
        }
        }
    }

    MiniscriptScriptContext m_ctx;
    std::vector<Key> m_keys;
    std::mt19937_64 m_rng;
    std::vector<GenHashes> m_hashes;
};

} // namespace miniscript_gen

#endif // ORRINDEL_TEST_CONSENSUS_MINISCRIPT_GEN_H
