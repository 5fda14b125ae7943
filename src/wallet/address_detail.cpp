/*
 * Collects as JSON what a signing provider knows about an address: the public key behind a key
 * hash, or the script behind a script hash. The call operator picks the lookup by destination type
 * and passes a script it finds to DescribeSubScript, which calls the operator again when that
 * script itself pays to an address. Nested addresses are thus described layer by layer, and a
 * failed lookup just leaves its fields out.
 */
#include <wallet/address_detail.h>

#include <crypto/hex_base.h>
#include <crypto/ripemd160.h>
#include <key_io.h>
#include <pubkey.h>
#include <rpc/result_fields.h>
#include <script/signingprovider.h>
#include <script/solver.h>

#include <variant>
#include <vector>

namespace wallet {

namespace {

/** Every member of from put into into: a key already present takes the new value. */
void PutMembers(JsonValue& into, const JsonValue& from)
{
    for (size_t i = 0; i < from.Size(); ++i) into.PutMember(from.MemberKeys()[i], from.MemberValues()[i]);
}

} // namespace

JsonValue WalletAddressDetailVisitor::operator()(const CTxDestination& dest) const
{
    JsonValue obj{JsonValue::Object};
    // Without a provider the result is an empty object, and the lookups below may dereference
    // m_provider.
    if (!m_provider) return obj;
    CPubKey pubkey;
    CScript subscript;
    if (const auto* pkhash{std::get_if<PKHash>(&dest)}) {
        if (m_provider->GetPubKeyById(KeyIdFromPKHash(*pkhash), pubkey)) {
            obj.PutMember("pubkey", EncodeHex(pubkey));
            obj.PutMember("iscompressed", pubkey.IsCompressed());
        }
    } else if (const auto* wpkhash{std::get_if<WitnessV0KeyHash>(&dest)}) {
        if (m_provider->GetPubKeyById(KeyIdFromWitnessV0KeyHash(*wpkhash), pubkey)) {
            obj.PutMember("pubkey", EncodeHex(pubkey));
        }
    } else if (const auto* shash{std::get_if<ScriptHash>(&dest)}) {
        if (m_provider->GetCScriptById(ScriptIdFromScriptHash(*shash), subscript)) DescribeSubScript(subscript, obj);
    } else if (const auto* wshash{std::get_if<WitnessV0ScriptHash>(&dest)}) {
        // Witness scripts are kept under the 20-byte id of their 32-byte hash.
        uint160 id;
        // RIPEMD160 over the script's SHA256 hash equals the script's Hash160, so the same stored
        // script is found whether it is reached through a ScriptHash or a witness script hash.
        CRIPEMD160().Write(wshash->begin(), wshash->size()).Finalize(id.begin());
        if (m_provider->GetCScriptById(ScriptId{id}, subscript)) DescribeSubScript(subscript, obj);
    }
    return obj;
}

void WalletAddressDetailVisitor::DescribeSubScript(const CScript& subscript, JsonValue& obj) const
{
    std::vector<std::vector<unsigned char>> solutions;
    const OutputScriptType type{SolveScript(subscript, solutions)};
    obj.PutMember("script", OutputScriptTypeName(type));
    obj.PutMember("hex", EncodeHex(subscript));

    CTxDestination embedded_dest;
    if (DestinationFromScript(subscript, embedded_dest)) {
        JsonValue embedded{JsonValue::Object};
        PutMembers(embedded, DescribeDestination(embedded_dest));
        // The recursion ends because each level needs a script whose hash the level above
        // contains. Members set later replace earlier ones of the same name.
        PutMembers(embedded, (*this)(embedded_dest));
        embedded.PutMember("address", EncodeAddress(embedded_dest));
        embedded.PutMember("scriptPubKey", EncodeHex(subscript));
        // Lifts a single key to the outer object, so a key hash nested in a script hash shows its
        // key at both levels. It must happen before embedded is moved from.
        if (embedded.HasKey("pubkey")) obj.PutMember("pubkey", embedded["pubkey"]);
        obj.PutMember("embedded", std::move(embedded));
    } else if (type == OutputScriptType::MULTISIG) {
        // For multisig the first solution holds the required count, the last the number of keys,
        // and the keys lie between. A 2-of-3 script gives five entries, of which the loop takes 1
        // to 3.
        obj.PutMember("sigsrequired", solutions.front().empty() ? 0 : int{solutions.front()[0]});
        JsonValue pubkeys{JsonValue::Array};
        for (size_t i = 1; i + 1 < solutions.size(); ++i) {
            pubkeys.AppendElement(EncodeHex(CPubKey{std::span<const uint8_t>{solutions[i]}}));
        }
        obj.PutMember("pubkeys", std::move(pubkeys));
    }
}

} // namespace wallet
