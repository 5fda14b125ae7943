#include <rpc/result_fields.h>

#include <chain.h>
#include <consensus/work/kind.h>
#include <consensus/work/retarget.h>
#include <uint256.h>
#include <util/check.h>

#include <optional>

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
