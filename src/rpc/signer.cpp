/*
 * Provides one command that lists the external signers found through the configured signer
 * program. Registration puts a static record in the table; each request then reaches the handler
 * inside the description, which reads the options, enumerates the signers and copies two fields of
 * each into the reply.
 */
#include <rpc/signer.h>

#include <common/args.h>
#include <external_signer.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>

#include <exception>
#include <string>
#include <vector>

using Kind = RPCResult::Kind;

namespace {

RPCHelpMan enumeratesigners()
{
    return RPCHelpMan{
        "enumeratesigners",
        "Returns a list of external signers from -signer.",
        {},
        RPCResult{Kind::Object, "", "",
                  {{Kind::Array, "signers", "",
                    {{Kind::Object, "", "",
                      {
                          {Kind::StringHex, "fingerprint", "Master key fingerprint"},
                          {Kind::String, "name", "Device name"},
                      }}}}}},
        RpcExampleCli("enumeratesigners", "") + RpcExampleCurl("enumeratesigners", ""),
        [](const RPCHelpMan&, const JSONRPCRequest&) -> JsonValue {
            // Read at every call from the process's options: the program may be given without a restart of the
            // wallet, and the command needs no wallet.
            const std::string command{g_args_manager.GetStringOption("-signer", "")};
            // An unset option and one set to an empty string look the same here, and both end in
            // this error.
            if (command.empty()) {
                throw MakeJSONRPCError(JSONRPCErrorCode::MiscError, "Error: restart orrindeld with -signer=<cmd>");
            }
            const std::string chain{g_args_manager.SelectedNetworkName()};
            JsonValue signers_json{JsonValue::Array};
            // Covers enumeration and conversion together: a standard exception at any point
            // discards the entries gathered so far, and the client gets its text as an error, not
            // a partial list.
            try {
                std::vector<ExternalSigner> signers;
                ExternalSigner::EnumerateSigners(command, signers, chain);
                for (const ExternalSigner& signer : signers) {
                    JsonValue entry{JsonValue::Object};
                    entry.PutMember("fingerprint", signer.m_master_fingerprint);
                    entry.PutMember("name", signer.m_model_name);
                    signers_json.AppendElement(std::move(entry));
                }
            } catch (const std::exception& e) {
                throw MakeJSONRPCError(JSONRPCErrorCode::MiscError, e.what());
            }
            // With no signers found the reply is {"signers": []}, not an error.
            JsonValue result{JsonValue::Object};
            result.PutMember("signers", std::move(signers_json));
            return result;
        },
    };
}

} // namespace

void AddSignerRPCCommands(RPCCommandTable& table)
{
    // Static because the table keeps pointers to the records, which must stay alive after this
    // function returns.
    static const CRPCCommand commands[]{
        {"signer", &enumeratesigners},
    };
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}
