/*
 * Turns one payment to a script, or one spend of it, into a JSON entry; both builders use the
 * helpers below for the block position and the script object, so the two kinds of entry keep the
 * same form for what they have in common.
 */
#include <rpc/descriptor_activity.h>

#include <chain.h>
#include <core_io.h>
#include <script/script.h>

#include <utility>

namespace descriptor_activity {
namespace {

void AppendBlockPosition(JsonValue& out, const CBlockIndex* entry)
{
    // A null entry leaves both members out, instead of writing them as null, so their presence
    // alone tells a confirmed activity from an unconfirmed one.
    if (!entry) return;
    out.AppendMember("blockhash", entry->GetBlockHash().GetHex());
    out.AppendMember("height", entry->nHeight);
}

JsonValue ScriptObject(const CScript& script)
{
    JsonValue out{JsonValue::Object};
    ScriptPubKeyToJSON(script, out, /*include_hex=*/true, /*include_address=*/true);
    return out;
}

} // namespace
} // namespace descriptor_activity

JsonValue ReceiveActivityToJSON(const CTxOut& output, const CBlockIndex* entry, int32_t output_index,
                                const CTransactionRef& tx)
{
    JsonValue script = descriptor_activity::ScriptObject(output.scriptPubKey);
    JsonValue out{JsonValue::Object};
    out.AppendMember("type", "receive");
    out.AppendMember("amount", AmountToJSON(output.nValue));
    descriptor_activity::AppendBlockPosition(out, entry);
    out.AppendMember("txid", tx->GetHash().GetHex());
    out.AppendMember("vout", output_index);
    out.AppendMember("output_spk", std::move(script));
    return out;
}

JsonValue SpendActivityToJSON(const CScript& spent_script, CAmount amount, const CTransactionRef& spending_tx,
                              int32_t input_index, const COutPoint& prevout, const CBlockIndex* entry)
{
    JsonValue out{JsonValue::Object};
    out.AppendMember("type", "spend");
    out.AppendMember("amount", AmountToJSON(amount));
    descriptor_activity::AppendBlockPosition(out, entry);
    out.AppendMember("spend_txid", spending_tx->GetHash().GetHex());
    out.AppendMember("spend_vin", input_index);
    out.AppendMember("prevout_txid", prevout.hash.GetHex());
    // Widened to 64 bits because prevout.n is unsigned and can reach 4294967295, which a signed
    // 32-bit value would show as -1.
    out.AppendMember("prevout_vout", uint64_t{prevout.n});
    out.AppendMember("prevout_spk", descriptor_activity::ScriptObject(spent_script));
    return out;
}
