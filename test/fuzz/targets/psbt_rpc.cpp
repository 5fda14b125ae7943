// The PSBT commands over PSBTs clients send: every PSBT that decodes is shown by decodepsbt and analysed by
// analyzepsbt with each result checked against its schema, finalized, combined with itself and joined with itself;
// text that does not decode is refused by each command with the one decoding error.

#include <fuzz.h>

#include <common/args.h>
#include <json/json_value.h>
#include <psbt.h>
#include <rpc/psbt_decode.h>
#include <rpc/rawtransaction_psbt.h>
#include <rpc/request.h>
#include <util/strencodings.h>

#include <cassert>
#include <string>

namespace {

void SetUp() { g_args_manager.OverrideSetting("-rpcdoccheck", common::SettingsValue{true}); }

JSONRPCRequest RequestOf(JsonValue param)
{
    JSONRPCRequest request;
    request.params = JsonValue{JsonValue::Array};
    request.params.AppendElement(std::move(param));
    return request;
}

/** The error code the command answers with, or 0 when it answers. */
int Run(const RPCHelpMan& command, JsonValue param)
{
    try {
        command.HandleRequest(RequestOf(std::move(param)));
        return 0;
    } catch (const JsonValue& error) {
        return error["code"].AsInt<int>();
    }
}

} // namespace

FUZZ_TARGET_SETUP(psbt_rpc, SetUp)
{
    const std::string text{EncodeBase64(buffer)};
    PartiallySignedTransaction psbt;
    std::string error;
    const bool decodes{DecodePsbtBase64(psbt, text, error)};
    const int refused{decodes ? 0 : -22};

    assert(Run(decodepsbt(), text) == refused);
    assert(Run(analyzepsbt(), text) == refused);
    assert(Run(finalizepsbt(), text) == refused);
    JsonValue twice{JsonValue::Array};
    twice.AppendElement(text);
    twice.AppendElement(text);
    assert(Run(combinepsbt(), twice) == refused);
    // A PSBT joined with itself repeats its first input, if it has one.
    assert(Run(joinpsbts(), twice) == (decodes && !psbt.tx->vin.empty() ? -8 : refused));
}
