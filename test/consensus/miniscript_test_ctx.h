#ifndef ORRINDEL_TEST_CONSENSUS_MINISCRIPT_TEST_CTX_H
#define ORRINDEL_TEST_CONSENSUS_MINISCRIPT_TEST_CTX_H

// Key contexts and satisfiers for the miniscript tests: real keys (ECDSA for P2WSH, x-only for tapscript) from
// script_test_keys.h, signatures made for one spending transaction, preimages and lock answers that a test can
// withhold one by one.

#include "miniscript_gen.h"
#include "script_test_keys.h"

#include <pubkey.h>
#include <script/interpreter.h>
#include <script/miniscript.h>
#include <script/sighash.h>

#include <map>
#include <optional>
#include <set>
#include <vector>

namespace miniscript_test {

using miniscript::Availability;
using miniscript::MiniscriptScriptContext;
using MsBytes = std::vector<unsigned char>;

inline constexpr uint8_t MS_UNIFIED_ALL = SIGHASH_ALL | SIGHASH_UNIFIED;

/** Key bytes as scripts push them: 33 (or 65) bytes of a public key, 32 of an x-only key. */
inline MsBytes MsKeyBytes(const CPubKey& key) { return MsBytes(key.begin(), key.end()); }
inline MsBytes MsKeyBytes(const XOnlyPublicKey& key) { return MsBytes(key.begin(), key.begin() + 32); }
inline MsBytes MsKeyHash(const MsBytes& bytes)
{
    const uint160 h = Hash160(bytes);
    return MsBytes(h.begin(), h.end());
}

/**
 * The key context of the tests: keys by their push bytes (33 bytes starting 2 or 3 in P2WSH, 32 in tapscript),
 * key hashes looked up among the known keys, a missing hash recorded.
 */
template <typename KeyT>
struct MsTestContext {
    using Key = KeyT;

    MiniscriptScriptContext ms_ctx;
    std::map<MsBytes, Key> by_hash;
    mutable std::vector<MsBytes> missing;

    MsTestContext(MiniscriptScriptContext ctx, const std::vector<Key>& keys) : ms_ctx{ctx}
    {
        for (const Key& key : keys) by_hash.emplace(MsKeyHash(MsKeyBytes(key)), key);
    }

    MiniscriptScriptContext ScriptContextOf() const { return ms_ctx; }

    template <typename I>
    std::optional<Key> KeyFromPushBytes(I first, I last) const
    {
        const MsBytes bytes(first, last);
        if constexpr (std::is_same_v<Key, CPubKey>) {
            if (bytes.size() != 33 || (bytes[0] != 2 && bytes[0] != 3)) return std::nullopt;
            return CPubKey{bytes};
        } else {
            if (bytes.size() != 32) return std::nullopt;
            return XOnlyPublicKey{bytes};
        }
    }

    template <typename I>
    std::optional<Key> KeyFromHashBytes(I first, I last) const
    {
        const MsBytes hash(first, last);
        const auto it = by_hash.find(hash);
        if (it == by_hash.end()) {
            missing.push_back(hash);
            return std::nullopt;
        }
        return it->second;
    }

    bool KeyCompare(const Key& a, const Key& b) const { return a < b; }

    MsBytes Bytes(const Key& key) const { return MsKeyBytes(key); }
    MsBytes HashOf(const Key& key) const { return MsKeyHash(MsKeyBytes(key)); }

    CScript ToScript(const miniscript::MiniscriptNode<Key>& node) const
    {
        return node.ToScript([](const Key& k) { return MsKeyBytes(k); },
                             [](const Key& k) { return MsKeyHash(MsKeyBytes(k)); });
    }
};

/** The keys of a pool: ECDSA keys for P2WSH, x-only keys for tapscript; the same seeds for both. */
inline std::vector<script_test::EcdsaKey> MsEcdsaPool(size_t n)
{
    std::vector<script_test::EcdsaKey> out;
    for (size_t i = 0; i < n; ++i) out.emplace_back(static_cast<unsigned char>(40 + i));
    return out;
}
inline std::vector<script_test::SchnorrKey> MsSchnorrPool(size_t n)
{
    std::vector<script_test::SchnorrKey> out;
    for (size_t i = 0; i < n; ++i) out.emplace_back(static_cast<unsigned char>(40 + i));
    return out;
}

/**
 * A satisfier holding signatures for one spend (made on construction for every key), the preimages of the
 * generator, and the spend's checker for the lock questions. Any key, preimage or lock can be withheld.
 */
template <typename KeyT>
struct MsTestSatisfier {
    using Key = KeyT;

    std::map<Key, MsBytes> sigs;
    std::map<MsBytes, MsBytes> sha256, hash256, ripemd160, hash160;
    const BaseSignatureChecker* checker = nullptr;
    std::set<Key> withheld_keys;
    std::set<MsBytes> withheld_hashes;
    std::set<uint32_t> withheld_locks;
    mutable std::vector<Key> requests; //!< every signature request, in order

    MsTestSatisfier()
    {
        for (size_t i = 0; i < miniscript_gen::GEN_PREIMAGES; ++i) {
            const MsBytes pre = miniscript_gen::GenPreimage(i);
            const miniscript_gen::GenHashes h(pre);
            sha256[h.sha256] = pre;
            hash256[h.hash256] = pre;
            ripemd160[h.ripemd160] = pre;
            hash160[h.hash160] = pre;
        }
    }

    Availability SignatureFor(const Key& key, MsBytes& sig) const
    {
        requests.push_back(key);
        const auto it = sigs.find(key);
        if (it == sigs.end() || withheld_keys.count(key)) return Availability::NO;
        sig = it->second;
        return Availability::YES;
    }
    MsBytes KeyBytes(const Key& key) const { return MsKeyBytes(key); }
    bool RelativeLockMet(uint32_t k) const
    {
        return !withheld_locks.count(k) && checker && checker->CheckSequenceRule(ScriptNumber(k));
    }
    bool AbsoluteLockMet(uint32_t k) const
    {
        return !withheld_locks.count(k) && checker && checker->CheckLockTimeRule(ScriptNumber(k));
    }
    Availability Lookup(const std::map<MsBytes, MsBytes>& map, const MsBytes& hash, MsBytes& out) const
    {
        const auto it = map.find(hash);
        if (it == map.end() || withheld_hashes.count(hash)) return Availability::NO;
        out = it->second;
        return Availability::YES;
    }
    Availability Sha256Preimage(const MsBytes& h, MsBytes& out) const { return Lookup(sha256, h, out); }
    Availability Hash256Preimage(const MsBytes& h, MsBytes& out) const { return Lookup(hash256, h, out); }
    Availability Ripemd160Preimage(const MsBytes& h, MsBytes& out) const { return Lookup(ripemd160, h, out); }
    Availability Hash160Preimage(const MsBytes& h, MsBytes& out) const { return Lookup(hash160, h, out); }
};

/** A taproot output committing to one tapscript leaf, with the control block that proves it. */
struct MsLeafOutput {
    script_test::SchnorrKey internal;
    CScript leaf;
    MsBytes control;
    MsBytes output_key;

    MsLeafOutput(unsigned char seed, CScript leaf_in) : internal{seed}, leaf{std::move(leaf_in)}
    {
        const uint256 leaf_hash = ComputeTapleafHash(TAPROOT_LEAF_TAPSCRIPT, MsBytes(leaf.begin(), leaf.end()));
        MsBytes partial{0};
        partial.insert(partial.end(), internal.xonly.begin(), internal.xonly.end());
        const uint256 root = ComputeTaprootRootFromControl(partial, leaf_hash);
        const auto tweaked = XOnlyPublicKey{internal.xonly}.ApplyTapTweak(&root);
        script_test::Require(tweaked.has_value(), "taproot tweak");
        output_key.assign(tweaked->first.begin(), tweaked->first.begin() + 32);
        control = partial;
        control[0] = static_cast<unsigned char>(TAPROOT_LEAF_TAPSCRIPT | (tweaked->second ? 1 : 0));
    }

    CScript Output() const
    {
        CScript out;
        out.AppendOpcode(OP_1).PushData(output_key);
        return out;
    }

    ScriptExecData LeafData() const
    {
        ScriptExecData execdata;
        execdata.m_annex_init = true;
        execdata.m_annex_present = false;
        execdata.m_tapleaf_hash_init = true;
        execdata.m_tapleaf_hash = ComputeTapleafHash(TAPROOT_LEAF_TAPSCRIPT, MsBytes(leaf.begin(), leaf.end()));
        execdata.m_codeseparator_pos_init = true;
        execdata.m_codeseparator_pos = 0xFFFFFFFF;
        return execdata;
    }
};

} // namespace miniscript_test

#endif // ORRINDEL_TEST_CONSENSUS_MINISCRIPT_TEST_CTX_H
