#include <rpc/result_fields.h>

#include <chain.h>
#include <consensus/work/kind.h>
#include <consensus/work/retarget.h>
#include <crypto/hex_base.h>
#include <uint256.h>
#include <util/check.h>

#include <optional>
#include <span>
#include <variant>

JsonValue BilingualStringsToJsonValue(const std::vector<bilingual_str>& bilingual_strings)
{
    CHECK_NONFATAL(!bilingual_strings.empty());
    JsonValue array{JsonValue::Array};
    for (const bilingual_str& text : bilingual_strings) array.AppendElement(text.untranslated);
    return array;
}

void PushWarningsField(const JsonValue& warnings, JsonValue& result)
{
    if (warnings.Size() == 0) return;
    result.PutMember("warnings", warnings);
}

void PushWarningsField(const std::vector<bilingual_str>& warnings, JsonValue& result)
{
    if (warnings.empty()) return;
    result.PutMember("warnings", BilingualStringsToJsonValue(warnings));
}

arith_uint256 GetTarget(const CBlockIndex& blockindex, const uint256& pow_limit_bytes)
{
    const arith_uint256 pow_limit = ArithFromUint256(pow_limit_bytes);
    return *CHECK_NONFATAL(DeriveTarget(blockindex.nBits, pow_limit));
}

namespace rpc_result_fields {
namespace {

JsonValue ScriptWitnessFlags(bool is_script, bool is_witness)
{
    JsonValue out{JsonValue::Object};
    out.AppendMember("isscript", is_script);
    out.AppendMember("iswitness", is_witness);
    return out;
}

void AppendWitnessProgram(JsonValue& out, uint64_t version, std::span<const unsigned char> program)
{
    out.AppendMember("witness_version", version);
    out.AppendMember("witness_program", EncodeHex(program));
}

struct DestinationDescriber {
    JsonValue operator()(const CNoDestination&) const { return JsonValue{JsonValue::Object}; }
    JsonValue operator()(const PubKeyDestination&) const { return JsonValue{JsonValue::Object}; }
    JsonValue operator()(const PKHash&) const { return ScriptWitnessFlags(false, false); }
    JsonValue operator()(const ScriptHash&) const { return ScriptWitnessFlags(true, false); }
    JsonValue operator()(const WitnessV0ScriptHash& id) const
    {
        JsonValue out = ScriptWitnessFlags(true, true);
        AppendWitnessProgram(out, 0, std::span{id.begin(), id.end()});
        return out;
    }
    JsonValue operator()(const WitnessV0KeyHash& id) const
    {
        JsonValue out = ScriptWitnessFlags(false, true);
        AppendWitnessProgram(out, 0, std::span{id.begin(), id.end()});
        return out;
    }
    JsonValue operator()(const WitnessV1Taproot& id) const
    {
        JsonValue out = ScriptWitnessFlags(true, true);
        AppendWitnessProgram(out, 1, std::span{id.begin(), id.size()});
        return out;
    }
    JsonValue operator()(const PayToAnchor&) const { return ScriptWitnessFlags(true, true); }
    JsonValue operator()(const WitnessUnknown& id) const
    {
        JsonValue out{JsonValue::Object};
        out.AppendMember("iswitness", true);
        AppendWitnessProgram(out, id.GetWitnessVersion(), id.GetWitnessProgram());
        return out;
    }
    JsonValue operator()(const ModernSigDestination&) const { return ScriptWitnessFlags(true, true); }
};

} // namespace
} // namespace rpc_result_fields

JsonValue DescribeDestination(const CTxDestination& dest)
{
    return std::visit(rpc_result_fields::DestinationDescriber{}, dest);
}

RPCResult WarningsResultDoc(bool deprecated)
{
    using Kind = RPCResult::Kind;
    if (deprecated) return RPCResult{Kind::String, "warnings", "any network and blockchain warnings (DEPRECATED)"};
    return RPCResult{Kind::Array, "warnings",
                     "any network and blockchain warnings (run with `-deprecatedrpc=warnings` to return the latest "
                     "warning as a single string)",
                     {{Kind::String, "", "warning"}}};
}
