// Destinations: the address-level view of an output script, as addresses, output types, the wallet and the RPC
// commands see it. Pure functions, apart from IsValidDestination, which reads the selected network.

#ifndef ORRINDEL_ADDRESSTYPE_H
#define ORRINDEL_ADDRESSTYPE_H

#include <pubkey.h>
#include <script/script.h>
#include <uint256.h>

#include <compare>
#include <cstdint>
#include <variant>
#include <vector>

class CChainParams;

/** No address form: holds the script it came from (empty after a failed decode). */
class CNoDestination
{
public:
    CNoDestination() = default;
    explicit CNoDestination(const CScript& script) : m_script{script} {}
    const CScript& GetScript() const { return m_script; }
    friend bool operator==(const CNoDestination& a, const CNoDestination& b) { return a.m_script == b.m_script; }
    friend bool operator<(const CNoDestination& a, const CNoDestination& b) { return a.m_script < b.m_script; }

private:
    CScript m_script;
};

/** A bare public-key output; it has no address text. */
class PubKeyDestination
{
public:
    explicit PubKeyDestination(const CPubKey& pubkey) : m_pubkey{pubkey} {}
    const CPubKey& GetPubKey() const { return m_pubkey; }
    friend bool operator==(const PubKeyDestination& a, const PubKeyDestination& b) { return a.m_pubkey == b.m_pubkey; }
    friend bool operator<(const PubKeyDestination& a, const PubKeyDestination& b) { return a.m_pubkey < b.m_pubkey; }

private:
    CPubKey m_pubkey;
};

/** Pay to the Hash160 of a public key. */
struct PKHash : public uint160 {
    PKHash() = default;
    explicit PKHash(const uint160& hash) : uint160{hash} {}
};
/** Pay to the Hash160 of a redeem script. */
struct ScriptHash : public uint160 {
    ScriptHash() = default;
    explicit ScriptHash(const uint160& hash) : uint160{hash} {}
};
/** Witness version 0, the SHA-256 of a witness script. */
struct WitnessV0ScriptHash : public uint256 {
    WitnessV0ScriptHash() = default;
    explicit WitnessV0ScriptHash(const uint256& hash) : uint256{hash} {}
};
/** Witness version 0, the Hash160 of a public key. */
struct WitnessV0KeyHash : public uint160 {
    WitnessV0KeyHash() = default;
    explicit WitnessV0KeyHash(const uint160& hash) : uint160{hash} {}
};
/** Witness version 1, a taproot output key. */
struct WitnessV1Taproot : public XOnlyPublicKey {
    WitnessV1Taproot() = default;
    explicit WitnessV1Taproot(const XOnlyPublicKey& key) : XOnlyPublicKey{key} {}
};

/** Any other witness program; from scripts and texts the version is 1..16 and the program 2..40 bytes. */
class WitnessUnknown
{
public:
    WitnessUnknown(uint32_t version, std::vector<unsigned char> program)
        : m_version{version}, m_program{std::move(program)} {}
    uint32_t GetWitnessVersion() const { return m_version; }
    const std::vector<unsigned char>& GetWitnessProgram() const { return m_program; }
    friend bool operator==(const WitnessUnknown&, const WitnessUnknown&) = default;
    friend bool operator<(const WitnessUnknown& a, const WitnessUnknown& b)
    {
        if (a.m_version != b.m_version) return a.m_version < b.m_version;
        return a.m_program < b.m_program;
    }

private:
    uint32_t m_version;
    std::vector<unsigned char> m_program;
};

/** The anchor output: witness version 1 with the 2-byte program 0x4e 0x73. */
class PayToAnchor : public WitnessUnknown
{
public:
    PayToAnchor() : WitnessUnknown{1, {0x4e, 0x73}} {}
};

/** An ML-DSA output script (single key or key policy), kept whole. */
class ModernSigDestination
{
public:
    explicit ModernSigDestination(const CScript& script) : m_script{script} {}
    const CScript& GetScript() const { return m_script; }
    friend bool operator==(const ModernSigDestination& a, const ModernSigDestination& b)
    {
        return a.m_script == b.m_script;
    }
    friend bool operator<(const ModernSigDestination& a, const ModernSigDestination& b)
    {
        return a.m_script < b.m_script;
    }

private:
    CScript m_script;
};

/** What an output pays to. The alternatives' positions are fixed: code switches on them. Totally ordered (by
 *  position, then value), so destinations can be kept in sets. */
using CTxDestination = std::variant<CNoDestination, PubKeyDestination, PKHash, ScriptHash, WitnessV0ScriptHash,
                                    WitnessV0KeyHash, WitnessV1Taproot, PayToAnchor, WitnessUnknown,
                                    ModernSigDestination>;

// Byte copies between destinations and the ids of keys and scripts; nothing is hashed.
inline PKHash PKHashFromKeyId(const CKeyID& id) { return PKHash{uint160{id}}; }
inline CKeyID KeyIdFromPKHash(const PKHash& hash) { return CKeyID{uint160{hash}}; }
inline CKeyID KeyIdFromWitnessV0KeyHash(const WitnessV0KeyHash& hash) { return CKeyID{uint160{hash}}; }
inline ScriptHash Hash160IdCopy(const ScriptId& id) { return ScriptHash{uint160{id}}; }
inline ScriptId ScriptIdFromScriptHash(const ScriptHash& hash) { return ScriptId{uint160{hash}}; }

/** Hash160 of the key's bytes (the length its header gives; none for an unknown header). Also the key's
 *  WitnessV0KeyHash bytes. */
PKHash PKHashOfPubKey(const CPubKey& pubkey);
ScriptHash ScriptHashOfScript(const CScript& script);
/** Single SHA-256 of the script. */
WitnessV0ScriptHash WitnessV0ScriptHashOfScript(const CScript& script);

/** The output script that pays dest. */
CScript ScriptForDestination(const CTxDestination& dest);

/** Sets dest to the destination of script in every case; true when it has an address form (a bare public key
 *  gives a PubKeyDestination and false). */
bool DestinationFromScript(const CScript& script, CTxDestination& dest);

/** The network's taproot deployment is not marked never active (its start time alone decides): only then are
 *  taproot, anchor and other unknown-witness addresses accepted. */
bool TaprootAddressesAllowed(const CChainParams& params);

/** An address that may be used on the selected network (taproot-kind destinations only while the network's taproot
 *  deployment is not marked never active). */
bool IsValidDestination(const CTxDestination& dest);

/**
 * An output paying this destination passes the consensus output-script rule: true only for a WitnessV0KeyHash and
 * a known ML-DSA destination. Commands that create outputs refuse every other destination, however valid its text.
 */
bool IsPayableDestination(const CTxDestination& dest);

#endif // ORRINDEL_ADDRESSTYPE_H
