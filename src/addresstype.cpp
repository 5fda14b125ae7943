/*
 * Converts between output scripts and destinations in both directions and decides which
 * destinations count as usable. ScriptForDestination builds the script for whichever alternative
 * the variant holds, while DestinationFromScript lets SolveScript classify a script and wraps the
 * pieces it returns. IsPayableDestination goes back through ScriptForDestination to judge the
 * finished script. IsValidDestination consults the current chain's parameters for Taproot and
 * unknown witness versions, so its answer can differ between networks.
 */
#include <addresstype.h>

#include <chainparams.h>
#include <consensus/params.h>
#include <consensus/payable_output.h>
#include <crypto/sha256.h>
#include <script/solver.h>
#include <util/check.h>

#include <cassert>

namespace addresstype {
namespace {

// The version becomes a small-number opcode and the program a single push. Version 0 with a
// 20-byte program gives the 22 bytes 00 14 and the program; version 1 with 32 bytes gives 51 20
// and the program.
CScript ScriptForWitness(uint32_t version, std::span<const unsigned char> program)
{
    CScript script;
    script.AppendOpcode(CScript::EncodeOP_N(static_cast<int>(version)));
    script.PushData(program);
    return script;
}

} // namespace
} // namespace addresstype

// Hashes the key in the encoding it is held in, so the 33-byte and the 65-byte form of one key
// give different hashes.
PKHash PKHashOfPubKey(const CPubKey& pubkey) { return PKHash{Hash160(std::span{pubkey.begin(), pubkey.size()})}; }

ScriptHash ScriptHashOfScript(const CScript& script) { return ScriptHash{uint160{ScriptId{script}}}; }

WitnessV0ScriptHash WitnessV0ScriptHashOfScript(const CScript& script)
{
    uint256 hash;
    // A single SHA-256 with a 32-byte result, unlike the 20-byte script hash above; the two are
    // not interchangeable for the same script.
    CSHA256().Write(script.data(), script.size()).Finalize(hash.data());
    return WitnessV0ScriptHash{hash};
}

// std::visit needs an overload for each alternative, so adding a destination type to the variant
// without handling it here fails to compile.
CScript ScriptForDestination(const CTxDestination& dest)
{
    struct Visitor {
        CScript operator()(const CNoDestination& d) const { return d.GetScript(); }
        CScript operator()(const PubKeyDestination& d) const { return ScriptForRawPubKey(d.GetPubKey()); }
        CScript operator()(const PKHash& d) const
        {
            CScript s;
            // With the 20-byte hash the script is 25 bytes long: two opcodes, the length byte, the
            // hash and two closing opcodes.
            s.AppendOpcode(OP_DUP).AppendOpcode(OP_HASH160).PushData(d).AppendOpcode(OP_EQUALVERIFY);
            s.AppendOpcode(OP_CHECKSIG);
            return s;
        }
        CScript operator()(const ScriptHash& d) const
        {
            CScript s;
            s.AppendOpcode(OP_HASH160).PushData(d).AppendOpcode(OP_EQUAL);
            return s;
        }
        CScript operator()(const WitnessV0ScriptHash& d) const { return addresstype::ScriptForWitness(0, d); }
        CScript operator()(const WitnessV0KeyHash& d) const { return addresstype::ScriptForWitness(0, d); }
        CScript operator()(const WitnessV1Taproot& d) const
        {
            return addresstype::ScriptForWitness(1, std::span{d.begin(), d.size()});
        }
        CScript operator()(const WitnessUnknown& d) const
        {
            return addresstype::ScriptForWitness(d.GetWitnessVersion(), d.GetWitnessProgram());
        }
        CScript operator()(const ModernSigDestination& d) const { return d.GetScript(); }
    };
    return std::visit(Visitor{}, dest);
}

// `dest` is assigned even when the result is false. False means the script has no address form,
// not that `dest` was left unchanged.
bool DestinationFromScript(const CScript& script, CTxDestination& dest)
{
    std::vector<std::vector<unsigned char>> solutions;
    const OutputScriptType type = SolveScript(script, solutions);
    switch (type) {
    case OutputScriptType::PUBKEY: {
        const CPubKey pubkey{solutions[0]};
        if (pubkey.IsValid()) {
            dest = PubKeyDestination{pubkey};
        } else {
            dest = CNoDestination{script};
        }
        // False even for a valid key, in line with IsValidDestination; `dest` still carries the
        // key, so ScriptForDestination can rebuild the script.
        return false;
    }
    case OutputScriptType::PUBKEYHASH:
        dest = PKHash{uint160{solutions[0]}};
        return true;
    case OutputScriptType::SCRIPTHASH:
        dest = ScriptHash{uint160{solutions[0]}};
        return true;
    case OutputScriptType::WITNESS_V0_SCRIPTHASH:
        dest = WitnessV0ScriptHash{uint256{solutions[0]}};
        return true;
    case OutputScriptType::WITNESS_V0_KEYHASH:
        dest = WitnessV0KeyHash{uint160{solutions[0]}};
        return true;
    case OutputScriptType::WITNESS_V1_TAPROOT:
        dest = WitnessV1Taproot{XOnlyPublicKey{solutions[0]}};
        return true;
    case OutputScriptType::ANCHOR:
        dest = PayToAnchor{};
        return true;
    case OutputScriptType::WITNESS_UNKNOWN:
        // Here the first solution is the witness version, read as one byte, and the second is the
        // program.
        dest = WitnessUnknown{solutions[0][0], solutions[1]};
        return true;
    case OutputScriptType::CHECKMODERNSIG:
    case OutputScriptType::CHECKMODERNPOLICY:
        // Keeps the whole script instead of the solved parts, so converting back returns it
        // through GetScript.
        dest = ModernSigDestination{script};
        return true;
    case OutputScriptType::NONSTANDARD:
    case OutputScriptType::MULTISIG:
    case OutputScriptType::NULL_DATA:
        dest = CNoDestination{script};
        return false;
    }
    // The switch has no default, which lets compilers warn when a new script type is not handled.
    // The return below serves builds where assert is disabled.
    assert(false);
    return false;
}

// Looks at the configured start time, not at the activation state: a deployment that is scheduled
// but not yet active already counts as allowed.
bool TaprootAddressesAllowed(const CChainParams& params)
{
    const auto& deployment = params.GetConsensus().deployments[size_t(Consensus::DeploymentIndex::Taproot)];
    return deployment.nStartTime != Consensus::VersionBitsDeployment::NEVER_ACTIVE;
}

bool IsValidDestination(const CTxDestination& dest)
{
    struct Visitor {
        bool operator()(const CNoDestination&) const { return false; }
        bool operator()(const PubKeyDestination&) const { return false; }
        bool operator()(const PKHash&) const { return true; }
        bool operator()(const ScriptHash&) const { return true; }
        bool operator()(const WitnessV0ScriptHash&) const { return true; }
        bool operator()(const WitnessV0KeyHash&) const { return true; }
        bool operator()(const ModernSigDestination&) const { return true; }
        bool operator()(const WitnessV1Taproot&) const { return TaprootAddressesAllowed(CurrentChainParams()); }
        // Shares the Taproot condition, so where Taproot is never active, later witness versions
        // are rejected as well.
        bool operator()(const WitnessUnknown&) const { return TaprootAddressesAllowed(CurrentChainParams()); }
    };
    return std::visit(Visitor{}, dest);
}

bool IsPayableDestination(const CTxDestination& dest)
{
    // Narrower than IsValidDestination: a key-hash or Taproot destination may be valid there and
    // is still refused here. The two kinds let through must also pass the check on the script
    // itself.
    if (!std::holds_alternative<WitnessV0KeyHash>(dest) && !std::holds_alternative<ModernSigDestination>(dest)) {
        return false;
    }
    return IsPayableOutputScript(ScriptForDestination(dest));
}
