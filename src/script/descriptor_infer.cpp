// Output scripts back to descriptors, with what a signing provider knows about the keys, scripts, taproot trees
// and ML-DSA programs behind them; addr() or raw() when nothing more specific is known.

#include <script/descriptor_impl.h>

#include <crypto/ripemd160.h>
#include <script/solver.h>
#include <script/taprootbuilder.h>

#include <cstring>

namespace descriptors {

namespace {

using C = ParseScriptContext;

// The bytes are not judged here; InferPubKey, which both callers use next, returns null for a key
// that is not valid.
CPubKey PubKeyFromSolution(const std::vector<unsigned char>& bytes)
{
    CPubKey key;
    key.Set(bytes.begin(), bytes.end());
    return key;
}

std::unique_ptr<PubkeyProvider> WithKnownOrigin(std::unique_ptr<PubkeyProvider> key, const CKeyID& id,
                                                const SigningProvider& provider)
{
    KeyOriginInfo info;
    // An unknown origin is no failure: the key is then returned bare, without brackets.
    if (!provider.GetKeyOriginById(id, info)) return key;
    return MakeOriginPubkeyProvider(0, std::move(info), std::move(key), false);
}

/** The key expression of the secp256k1 key behind an ML-DSA program, as the ML-DSA functions take keys. */
std::unique_ptr<PubkeyProvider> InferMlDsaKey(const uint256& program, const SigningProvider& provider, uint8_t& tag)
{
    CKeyID id;
    CPubKey pubkey;
    // Two lookups in a row: the program gives the tag and a key id, the id gives the public key.
    // If either is unknown the result is null, so tag is meaningful only with a non-null result.
    if (!provider.GetModernSigKeyInfo(program, tag, id) || !provider.GetPubKeyById(id, pubkey)) return nullptr;
    return InferPubKey(pubkey, C::P2WPKH, provider);
}

/** An ML-DSA candidate is kept only when it describes script itself: its text has to expand to that script. */
DescriptorPtr IfExpandsTo(DescriptorPtr candidate, const CScript& script, const SigningProvider& provider)
{
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    // Position 0 is enough because inferred keys are constants, with no range to step through. A
    // failed expansion counts as a mismatch, and the size test must come before scripts[0] is
    // read.
    if (!candidate->ExpandScripts(0, provider, scripts, out) || scripts.size() != 1 || scripts[0] != script) {
        return nullptr;
    }
    return candidate;
}

DescriptorPtr InferModernSig(const CScript& script, const std::vector<std::vector<unsigned char>>& solutions,
                             const SigningProvider& provider)
{
    uint256 program;
    // Copies exactly 32 bytes, so it relies on SolveScript delivering a full program as the first
    // solution; at() only checks that there is one.
    std::memcpy(program.data(), solutions.at(0).data(), 32);
    uint8_t tag = 0;
    std::unique_ptr<PubkeyProvider> key = InferMlDsaKey(program, provider, tag);
    if (!key) return nullptr;
    // The provider's tag picks the function, and each type is accepted under two values. Any other
    // tag gives null, and the caller goes on to addr() or raw().
    if (tag == 2 || tag == 87) return IfExpandsTo(MakeMldsaDescriptor(std::move(key), OutputType::MLDSA87, "mldsa87"), script, provider);
    if (tag == 1 || tag == 44) return IfExpandsTo(MakeMldsaDescriptor(std::move(key), OutputType::MLDSA44, "mldsa"), script, provider);
    return nullptr;
}

DescriptorPtr InferModernPolicy(const CScript& script, const std::vector<std::vector<unsigned char>>& solutions,
                                const SigningProvider& provider)
{
    // Keeps size() - 3 below from wrapping around on a short list.
    if (solutions.size() < 4) return nullptr;
    const unsigned threshold = solutions.front().at(0);
    const unsigned count = solutions[solutions.size() - 3].at(0);
    const unsigned type = solutions.back().at(0);
    // The list is the threshold, the programs, their count, one element not read here, and the
    // type, hence count + 4. For 2 of 3 that is 7 entries: threshold at 0, programs at 1 to 3,
    // count at 4, type at 6. A count of 0 fails too, as the threshold is at least 1.
    if (threshold < 1 || threshold > count || count > 12 || solutions.size() != count + 4) return nullptr;
    PubkeyProviders keys;
    for (size_t i = 1; i <= count; ++i) {
        uint256 program;
        std::memcpy(program.data(), solutions[i].data(), 32);
        uint8_t tag = 0;
        std::unique_ptr<PubkeyProvider> key = InferMlDsaKey(program, provider, tag);
        // One unknown key gives up the whole policy, since the descriptor has to name every key.
        if (!key) return nullptr;
        keys.push_back(std::move(key));
    }
    // The type in the script selects the function; the tags read with the keys are not consulted,
    // and the expansion check settles whether the result fits.
    if (type == 1 || type == 44) {
        return IfExpandsTo(MakeMldsaPolicyDescriptor(static_cast<uint8_t>(threshold), std::move(keys),
                                                     OutputType::MLDSA44, "mldsapolicy"),
                           script, provider);
    }
    if (type == 2 || type == 87) {
        return IfExpandsTo(MakeMldsaPolicyDescriptor(static_cast<uint8_t>(threshold), std::move(keys),
                                                     OutputType::MLDSA87, "mldsapolicy87"),
                           script, provider);
    }
    return nullptr;
}

DescriptorPtr InferTaproot(const std::vector<unsigned char>& output_bytes, const SigningProvider& provider)
{
    const XOnlyPublicKey output{output_bytes};
    TaprootSpendInfo spend;
    // A known tree is tried first because tr() tells more than rawtr(), which names only the
    // output key and is the fallback when any step in here fails.
    if (provider.GetTaprootSpendInfo(output, spend)) {
        if (const auto tree = InferTaprootTree(spend, output)) {
            std::vector<DescriptorPtr> leaves;
            std::vector<int> depths;
            bool ok = true;
            for (const auto& [depth, leaf_script, leaf_version] : *tree) {
                DescriptorPtr leaf;
                // 0xc0 is the tapscript leaf version of BIP 342. A leaf of another version stays
                // null and ends the attempt like a script that cannot be inferred.
                if (leaf_version == 0xc0) {
                    leaf = InferScriptDescriptor(CScript(leaf_script), C::P2TR, provider);
                }
                if (!leaf) {
                    ok = false;
                    break;
                }
                // Leaves and depths grow together, which keeps them the same length as
                // MakeTRDescriptor asserts. A tree without leaves skips the loop and gives a tr()
                // with just the internal key.
                leaves.push_back(std::move(leaf));
                depths.push_back(depth);
            }
            if (ok) {
                return MakeTRDescriptor(InferXOnlyPubKey(spend.internal_key, provider), std::move(leaves),
                                        std::move(depths));
            }
        }
    }
    // An output that is no curve point gets null here, so the caller falls back to addr() or
    // raw().
    if (output.ParsesOnCurve()) return MakeRawTRDescriptor(InferXOnlyPubKey(output, provider));
    return nullptr;
}

} // namespace

std::unique_ptr<PubkeyProvider> InferPubKey(const CPubKey& key, ParseScriptContext ctx, const SigningProvider& provider)
{
    // IsValid() is tested before key[0] is read. Prefixes 2 and 3 are compressed keys and 4 is
    // uncompressed; the hybrid prefixes 6 and 7 match neither test and are refused.
    const bool compressed = key.IsValid() && (key[0] == 2 || key[0] == 3);
    const bool uncompressed_allowed = key.IsValid() && key[0] == 4 && (ctx == C::TOP || ctx == C::P2SH);
    if (!compressed && !uncompressed_allowed) return nullptr;
    return WithKnownOrigin(MakeConstPubkeyProvider(0, key, false), key.GetID(), provider);
}

std::unique_ptr<PubkeyProvider> InferXOnlyPubKey(const XOnlyPublicKey& key, const SigningProvider& provider)
{
    std::unique_ptr<PubkeyProvider> constant = MakeConstPubkeyProvider(0, key.AsEvenCompressedKey(), true);
    // Origins are stored under the id of a full key, but an x-only key does not tell its parity,
    // so each candidate id is tried and the first with an origin wins.
    for (const CKeyID& id : key.CandidateKeyIds()) {
        KeyOriginInfo info;
        if (provider.GetKeyOriginById(id, info)) {
            return MakeOriginPubkeyProvider(0, std::move(info), std::move(constant), false);
        }
    }
    return constant;
}

// Specific forms come first, and a branch that cannot finish falls through to the later ones
// instead of returning. An sh() whose script is unknown thus ends as addr() or raw(). Nested
// scripts recurse with a narrower ctx, which decides what may appear inside.
DescriptorPtr InferScriptDescriptor(const CScript& script, ParseScriptContext ctx, const SigningProvider& provider)
{
    // One push opcode for 32 bytes (0x20), the key and OP_CHECKSIG make 1 + 32 + 1 = 34 bytes.
    if (ctx == C::P2TR && script.size() == 34 && script[0] == 0x20 && script[33] == OP_CHECKSIG) {
        const XOnlyPublicKey key{std::span<const unsigned char>{script.data() + 1, 32}};
        return MakePKDescriptor(InferXOnlyPubKey(key, provider), true);
    }
    if (ctx == C::P2TR) {
        if (const auto match = MatchMultiAScript(script)) {
            PubkeyProviders keys;
            for (const std::span<const unsigned char> key : match->second) {
                // Stopping early leaves keys shorter than the match, so the size comparison below
                // fails and the script goes on to the miniscript attempt.
                if (key.size() != 32) break;
                keys.push_back(InferXOnlyPubKey(XOnlyPublicKey{key}, provider));
            }
            if (keys.size() == match->second.size()) return MakeMultiADescriptor(match->first, std::move(keys));
        }
    }

    std::vector<std::vector<unsigned char>> solutions;
    const OutputScriptType type = SolveScript(script, solutions);
    const bool classic = ctx == C::TOP || ctx == C::P2SH || ctx == C::P2WSH;
    if (type == OutputScriptType::PUBKEY && classic) {
        if (auto key = InferPubKey(PubKeyFromSolution(solutions[0]), ctx, provider)) {
            return MakePKDescriptor(std::move(key));
        }
    }
    if (type == OutputScriptType::PUBKEYHASH && classic) {
        CPubKey pubkey;
        // The script holds only the key's hash, so pkh() needs a provider that knows the key;
        // otherwise the later fallbacks apply.
        if (provider.GetPubKeyById(CKeyID{uint160{solutions[0]}}, pubkey)) {
            if (auto key = InferPubKey(pubkey, ctx, provider)) return MakePKHDescriptor(std::move(key));
        }
    }
    if (type == OutputScriptType::WITNESS_V0_KEYHASH && (ctx == C::TOP || ctx == C::P2SH)) {
        CPubKey pubkey;
        if (provider.GetPubKeyById(CKeyID{uint160{solutions[0]}}, pubkey)) {
            // Passes P2WPKH rather than ctx, because TOP and P2SH would let an uncompressed key
            // through.
            if (auto key = InferPubKey(pubkey, C::P2WPKH, provider)) return MakeWPKHDescriptor(std::move(key));
        }
    }
    if (type == OutputScriptType::MULTISIG && classic) {
        PubkeyProviders keys;
        bool ok = true;
        // The first solution is the threshold and the last is skipped, so only the keys between
        // are read: for 2 of 3 that is 5 solutions with keys at 1 to 3. Writing i + 1 < size()
        // also avoids a wrap on an empty list.
        for (size_t i = 1; i + 1 < solutions.size(); ++i) {
            auto key = InferPubKey(PubKeyFromSolution(solutions[i]), ctx, provider);
            if (!key) {
                ok = false;
                break;
            }
            keys.push_back(std::move(key));
        }
        if (ok) return MakeMultisigDescriptor(solutions[0].at(0), std::move(keys));
    }
    if (type == OutputScriptType::SCRIPTHASH && ctx == C::TOP) {
        CScript subscript;
        if (provider.GetCScriptById(ScriptId{uint160{solutions[0]}}, subscript)) {
            // The inner script is inferred as P2SH, where this branch is closed, so sh() never
            // nests in sh().
            if (auto sub = InferScriptDescriptor(subscript, C::P2SH, provider)) return MakeSHDescriptor(std::move(sub));
        }
    }
    if (type == OutputScriptType::CHECKMODERNSIG && ctx == C::TOP) {
        if (auto desc = InferModernSig(script, solutions, provider)) return desc;
    }
    if (type == OutputScriptType::CHECKMODERNPOLICY && ctx == C::TOP) {
        if (auto desc = InferModernPolicy(script, solutions, provider)) return desc;
    }
    if (type == OutputScriptType::WITNESS_V0_SCRIPTHASH && (ctx == C::TOP || ctx == C::P2SH)) {
        uint160 hash;
        // The witness program is the SHA256 of the script, while the provider looks scripts up by
        // RIPEMD160 of that SHA256. Hashing the program once more gives the id without knowing the
        // script.
        CRIPEMD160().Write(solutions[0].data(), solutions[0].size()).Finalize(hash.data());
        CScript subscript;
        if (provider.GetCScriptById(ScriptId{hash}, subscript)) {
            if (auto sub = InferScriptDescriptor(subscript, C::P2WSH, provider)) return MakeWSHDescriptor(std::move(sub));
        }
    }
    if (type == OutputScriptType::WITNESS_V1_TAPROOT && ctx == C::TOP) {
        if (auto desc = InferTaproot(solutions[0], provider)) return desc;
    }
    // Runs after the fixed templates, so a script such as a plain multisig gets its own descriptor
    // class and miniscript takes what is left.
    if (ctx == C::P2WSH || ctx == C::P2TR) {
        if (auto desc = InferMiniscriptDescriptor(script, ctx, provider)) return desc;
    }
    // Below the top level null tells the caller that the inner script is not understood, and it
    // then drops the wrapper too.
    if (ctx != C::TOP) return nullptr;
    // addr() only for an address this network accepts: the parser refuses the others (taproot ones, while the
    // deployment is never active), and an inferred text must parse again.
    CTxDestination dest;
    // Converting the destination back must reproduce the script exactly, otherwise addr() would
    // describe a different output.
    if (DestinationFromScript(script, dest) && ScriptForDestination(dest) == script && IsValidDestination(dest)) {
        return MakeAddressDescriptor(dest);
    }
    return MakeRawDescriptor(script);
}

} // namespace descriptors

std::unique_ptr<Descriptor> InferDescriptorFromScript(const CScript& script, const SigningProvider& provider)
{
    // Starting at TOP means the search ends in addr() or raw() at the latest.
    return descriptors::InferScriptDescriptor(script, descriptors::ParseScriptContext::TOP, provider);
}
