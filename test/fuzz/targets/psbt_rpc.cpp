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
    // The commands and their result documents are built once: building them costs more than most inputs' runs.
    static const RPCHelpMan decode{decodepsbt()};
    static const RPCHelpMan analyze{analyzepsbt()};
    static const RPCHelpMan finalize{finalizepsbt()};
    static const RPCHelpMan combine{combinepsbt()};
    static const RPCHelpMan join{joinpsbts()};

    // The commands read base64 text; the fuzzer's bytes decode here without it, so each command's answer also
    // checks that the text it was given carries exactly these bytes.
    PartiallySignedTransaction psbt;
    std::string error;
    const bool decodes{DecodePsbtBytes(psbt, buffer, error)};
    const int refused{decodes ? 0 : -22};
    const std::string text{EncodeBase64(buffer)};

    assert(Run(decode, text) == refused);
    assert(Run(analyze, text) == refused);
    assert(Run(finalize, text) == refused);
    JsonValue twice{JsonValue::Array};
    twice.AppendElement(text);
    twice.AppendElement(text);
    assert(Run(combine, twice) == refused);
    // A PSBT joined with itself repeats its first input, if it has one.
    assert(Run(join, twice) == (decodes && !psbt.tx->vin.empty() ? -8 : refused));
}
