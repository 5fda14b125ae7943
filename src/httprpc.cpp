/*
 * Checks the credentials of JSON-RPC requests that arrive over HTTP, runs them and writes their
 * replies, and starts and stops that service. StartHTTPRPC fills the credential and whitelist
 * globals from the settings before it registers the handlers whose requests read them. A request
 * meets the credential check twice: JSONRPCHeadVerdict judges its head, and HTTPReq_JSONRPC
 * repeats the check to fill its own request record with the user and wallet restriction. The
 * handler then applies the user's whitelist and runs a single object or a batch array. StopHTTPRPC
 * unregisters the handlers first, then releases the block-tip updater and the timer interface.
 */
#include <httprpc.h>

#include <common/args.h>
#include <crypto/hex_base.h>
#include <crypto/hmac_sha256.h>
#include <httpserver.h>
#include <logging.h>
#include <node/context.h>
#include <random.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <walletinitinterface.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <chrono>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>

// ---- Authentication and whitelists --------------------------------------------------------------

std::vector<std::vector<std::string>> g_rpc_credentials;
// Methods by user name. A user present with an empty set may call nothing; an absent one falls
// under g_rpc_whitelist_default_empty.
std::map<std::string, std::set<std::string>> g_rpc_method_whitelists;
// What a user without an entry in g_rpc_method_whitelists may call: nothing when true, every
// method when false.
bool g_rpc_whitelist_default_empty{false};

namespace httprpc {
// HMAC-SHA256 with the salt as key and the password as message, in hex. The salt is used as the
// text it is, not decoded: the 16 random bytes of InitRPCAuthentication enter as their 32 hex
// characters. Stored and offered passwords must both go through here to match.
std::string SaltedPasswordHash(std::string_view salt, std::string_view password)
{
    std::array<unsigned char, HmacSha256::OUTPUT_SIZE> mac;
    HmacSha256(reinterpret_cast<const unsigned char*>(salt.data()), salt.size())
        .Write(reinterpret_cast<const unsigned char*>(password.data()), password.size())
        .Finalize(mac.data());
    return EncodeHex(mac);
}
} // namespace httprpc

// Goes through the whole of `a` even after a difference, so the time taken does not tell how many
// leading characters matched.
bool ConstantTimeEqual(std::string_view a, std::string_view b)
{
    // Without this, the modulo in the loop would divide by zero.
    if (b.empty()) return a.empty();
    size_t acc = a.size() ^ b.size();
    for (size_t i = 0; i < a.size(); ++i) {
        // The index wraps, so a longer `a` never reads past the end of `b`. Wrapping alone would
        // make "abab" equal "ab", but the lengths already left 4 ^ 2 = 6 in acc, and OR never
        // clears a bit.
        acc |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i % b.size()]);
    }
    return acc == 0;
}

// Takes user:salt$hash with an optional further field, and stores nothing when it returns false.
// "ann:ab$cd" becomes {ann, ab, cd}; "ann:ab$cd:w" becomes {ann, ab, cd, w}. A user may be added
// several times.
bool AddRPCAuthEntry(std::string_view text)
{
    std::vector<std::string> fields = util::SplitString(text, ":");
    if (fields.size() != 2 && fields.size() != 3) return false;
    std::vector<std::string> parts = util::SplitString(fields[1], "$");
    if (parts.size() != 2) return false;
    // AuthorizeRPCRequest reads these by position: user, salt, hash, then the wallet restriction
    // if there is one.
    std::vector<std::string> entry{fields[0], parts[0], parts[1]};
    if (fields.size() == 3) entry.push_back(fields[2]);
    g_rpc_credentials.push_back(std::move(entry));
    return true;
}

// Appends to the credentials and merges into the whitelists without clearing either, so
// ClearRPCAuthentication has to come before a second run that should start afresh. On false,
// entries added so far stay.
bool InitRPCAuthentication()
{
    std::string credential;
    const std::string password = g_args_manager.GetStringOption("-rpcpassword", "");
    if (password.empty()) {
        std::optional<fs::perms> perms;
        const std::optional<std::string> perms_text = g_args_manager.GetOptionalString("-rpccookieperms");
        // An empty value, "0" and "1" name no permissions: perms stays unset, and only the flag
        // passed to GenerateAuthCookie tells that the option was given.
        if (perms_text && !perms_text->empty() && *perms_text != "0" && *perms_text != "1") {
            perms = ParsePermissionsSetting(*perms_text);
            if (!perms) {
                LogError("Invalid -rpccookieperms=%s; must be one of 'owner', 'group', or 'all'.", *perms_text);
                return false;
            }
        }
        // Success with an empty credential means there is no cookie login: the block that stores a
        // credential is skipped, and only rpcauth entries remain.
        if (!GenerateAuthCookie(&credential, CookiePermissions{perms, perms_text.has_value()})) return false;
        if (!credential.empty()) {
            LogInfo("Using random cookie authentication.");
        } else {
            LogInfo("RPC authentication cookie file generation is disabled.");
        }
    } else {
        LogInfo("Using rpcuser/rpcpassword authentication.");
        LogWarning("The use of rpcuser/rpcpassword is less secure, because credentials are configured in plain text. "
                   "It is recommended that locally-run instances switch to cookie-based auth, or otherwise to use "
                   "hashed rpcauth credentials. See share/rpcauth in the source directory for more information.");
        credential = g_args_manager.GetStringOption("-rpcuser", "") + ":" + password;
    }

    if (!credential.empty()) {
        std::vector<std::string> pieces = util::SplitString(credential, ":");
        // Both the cookie and user:password arrive here as one string, so a colon inside either
        // half gives a third piece and stops the start.
        if (pieces.size() != 2) {
            LogError("Unable to parse RPC credentials. The configured rpcuser or rpcpassword cannot contain a \":\".");
            return false;
        }
        std::array<uint8_t, 16> salt_bytes;
        GetStrongRandomBytes(salt_bytes);
        const std::string salt = EncodeHex(salt_bytes);
        // Stored in the same salted form as an rpcauth entry, so one check serves both. With three
        // fields it carries no wallet restriction.
        g_rpc_credentials.push_back({pieces[0], salt, httprpc::SaltedPasswordHash(salt, pieces[1])});
        // The plain password is not kept beyond this point.
        std::fill(pieces[1].begin(), pieces[1].end(), '\0');
        std::fill(credential.begin(), credential.end(), '\0');
    }

    // Negating -rpcauth also leaves out every -rpcauthfile.
    if (!g_args_manager.IsOptionNegated("-rpcauth")) {
        const std::vector<std::string> auths = g_args_manager.GetStringList("-rpcauth");
        const std::vector<std::string> files = g_args_manager.GetStringList("-rpcauthfile");
        if (!auths.empty() || !files.empty()) {
            LogInfo("Using rpcauth authentication.\n");
            for (const std::string& value : auths) {
                if (value.empty()) continue;
                if (!AddRPCAuthEntry(value)) {
                    LogWarning("Invalid -rpcauth argument.");
                    return false;
                }
            }
            for (const std::string& path : files) {
                std::ifstream file{path};
                if (!file.is_open()) continue;
                std::string line;
                for (size_t number = 1; std::getline(file, line); ++number) {
                    // A file edited on a system whose lines end in CR LF still works.
                    if (!line.empty() && line.back() == '\r') line.pop_back();
                    // A bad line is logged by its number, counted from 1, and skipped, whereas a
                    // bad -rpcauth value stops the start. An empty line counts as bad too.
                    if (!AddRPCAuthEntry(line)) {
                        LogInfo("WARNING: Invalid line %s in -rpcauthfile=%s; ignoring\n", number, path);
                    }
                }
            }
        }
    }

    const std::vector<std::string> whitelists = g_args_manager.GetStringList("-rpcwhitelist");
    // Unless set explicitly, giving any -rpcwhitelist denies all methods to the users it does not
    // list.
    g_rpc_whitelist_default_empty = g_args_manager.GetBoolOption("-rpcwhitelistdefault", !whitelists.empty());
    for (const std::string& value : whitelists) {
        const size_t colon = value.find(':');
        const std::string user = value.substr(0, colon);
        // Has to be read before the operator[] below, which creates the entry.
        const bool existed = g_rpc_method_whitelists.count(user) > 0;
        std::set<std::string>& allowed = g_rpc_method_whitelists[user];
        // A value without a colon is a user name alone: a new user gets an empty set and may call
        // nothing, a known one keeps the set it has.
        if (colon == std::string::npos) continue;
        std::set<std::string> names;
        for (std::string& name : util::SplitString(std::string_view{value}.substr(colon + 1), ", ")) {
            names.insert(std::move(name));
        }
        // Repeated values for one user narrow the set: "ann:x,y" and then "ann:y,z" leave only y.
        // After a bare "ann" the set is empty and stays so. The result needs a set of its own,
        // since the algorithm may not write into its inputs.
        if (existed) {
            std::set<std::string> both;
            std::set_intersection(names.begin(), names.end(), allowed.begin(), allowed.end(),
                                  std::inserter(both, both.end()));
            names = std::move(both);
        }
        allowed = std::move(names);
    }
    return true;
}

// Fills request.user before the password is checked, so on false the name may be set but is
// unproven. The wallet restriction is written only on success.
bool AuthorizeRPCRequest(const std::string& header_value, JSONRPCRequest& request)
{
    // A value shorter than the prefix compares unequal, so substr(6) below cannot throw. The
    // scheme must match in this exact case.
    if (header_value.compare(0, 6, "Basic ") != 0) return false;
    const std::optional<std::vector<uint8_t>> decoded =
        DecodeBase64(TrimStringView(std::string_view{header_value}.substr(6)));
    if (!decoded) return false;
    const std::string text(decoded->begin(), decoded->end());
    // The first colon divides, so a password may contain more of them: "ann:a:b" is user ann with
    // password "a:b".
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    const std::string_view user = std::string_view{text}.substr(0, colon);
    const std::string_view password = std::string_view{text}.substr(colon + 1);
    request.user = std::string{user};

    // A wrong password does not end the search, because several entries may share a user name,
    // each with its own salt. The first entry that matches decides the wallet restriction.
    for (const std::vector<std::string>& entry : g_rpc_credentials) {
        if (!ConstantTimeEqual(entry[0], user)) continue;
        if (ConstantTimeEqual(httprpc::SaltedPasswordHash(entry[1], password), entry[2])) {
            request.wallet_restriction = entry.size() > 3 ? entry[3] : std::string{};
            return true;
        }
    }
    return false;
}

// Returns a copy of what the user may call, by the same rules HTTPReq_JSONRPC applies. An empty
// set means no method at all, not the lack of a limit.
std::set<std::string> GetRPCWhitelistFor(const std::string& user)
{
    if (auto it = g_rpc_method_whitelists.find(user); it != g_rpc_method_whitelists.end()) return it->second;
    if (g_rpc_whitelist_default_empty) return {};
    const std::vector<std::string> names = g_rpc_command_table.ListCommands();
    return {names.begin(), names.end()};
}

void ClearRPCAuthentication()
{
    g_rpc_credentials.clear();
    g_rpc_method_whitelists.clear();
    g_rpc_whitelist_default_empty = false;
}

// ---- The handler --------------------------------------------------------------------------------

namespace {
constexpr const char* JSONRPC_POST_ONLY{"JSONRPC server handles only POST requests"};
} // namespace

namespace httprpc {
constexpr const char* WWW_AUTHENTICATE_VALUE{"Basic realm=\"jsonrpc\""};

void WriteUnauthorized(HTTPRequest* req)
{
    req->AddReplyHeader("WWW-Authenticate", WWW_AUTHENTICATE_VALUE);
    req->WriteReply(401);
}

/** One refused-login line per client address per minute: a client looping on a wrong password cannot fill the log. */
HTTPLogLimiter g_refused_login_log{std::chrono::seconds{60}};

// Counted by address without the port, so reconnecting from another port does not earn a new line.
// The port appears only in the text logged.
void LogRefusedLogin(const CService& peer)
{
    const std::optional<uint64_t> held_back{g_refused_login_log.Admit(peer.AddressText())};
    if (!held_back) return;
    if (*held_back == 0) {
        LogWarning("ThreadRPCServer incorrect password attempt from %s", peer.AddressPortText());
    } else {
        LogWarning("ThreadRPCServer incorrect password attempt from %s (%u more from this address since the last "
                   "such line)",
                   peer.AddressPortText(), *held_back);
    }
}

/** Each batch element starts from the values a fresh record has, whatever the element before left. */
void ResetForElement(JSONRPCRequest& jreq)
{
    // One record serves the whole batch. Only these four fields belong to an element; user,
    // context, peer and cancellation belong to the HTTP request and must stay. Without the reset,
    // an element that fails to parse could be answered with the id of the one before.
    jreq.id = JsonValue{};
    jreq.json_version = JsonRpcVersion::V1;
    jreq.method.clear();
    jreq.params = JsonValue{JsonValue::Array};
}
} // namespace httprpc

// Ends in one of three ways: an answer for a wrong method, a 401 refusal, or admission as
// authenticated.
HTTPHeadVerdict JSONRPCHeadVerdict(const HTTPRequestHead& head, HTTPMethod method, const CService& peer)
{
    HTTPHeadVerdict verdict;
    if (method != HTTPMethod::POST) {
        // Answered by the event loop: requests without credentials take no worker and no place in the queue.
        verdict.answer_status = 405;
        verdict.answer_body = JSONRPC_POST_ONLY;
        return verdict;
    }
    const std::optional<std::string> auth{head.Header("authorization")};
    JSONRPCRequest checked; // only the check's by-products land here; the handler checks again from its own record
    if (!auth || !AuthorizeRPCRequest(*auth, checked)) {
        verdict.refuse_status = 401;
        verdict.refuse_headers = {{"WWW-Authenticate", httprpc::WWW_AUTHENTICATE_VALUE}};
        // A request without credentials gets the plain 401 challenge at once; only a failed
        // attempt is logged and delayed.
        if (auth) {
            httprpc::LogRefusedLogin(peer);
            verdict.refuse_delay = RPC_REFUSED_LOGIN_DELAY;
        }
        return verdict;
    }
    // This check sets no limit of its own on the body of an authenticated request.
    verdict.max_body = std::numeric_limits<uint64_t>::max();
    verdict.authenticated = true;
    return verdict;
}

// Writes one reply on every path. True means the request was executed and answered with 200 or
// 204; a batch counts as such even when some of its elements failed.
bool HTTPReq_JSONRPC(const std::any& context, HTTPRequest* req)
{
    if (req->MethodOf() != HTTPMethod::POST) {
        req->WriteReply(405, JSONRPC_POST_ONLY);
        return false;
    }
    const auto [has_auth, auth_value] = req->FindHeader("authorization");
    if (!has_auth) {
        httprpc::WriteUnauthorized(req);
        return false;
    }

    JSONRPCRequest jreq;
    jreq.context = context;
    jreq.peeraddr = req->PeerAddress().AddressPortText();
    jreq.cancel = req->Cancellation();
    if (!AuthorizeRPCRequest(auth_value, jreq)) {
        // The server let this request in only after its head passed the same check, so this is no guess to slow
        // down: the worker answers at once.
        httprpc::LogRefusedLogin(req->PeerAddress());
        httprpc::WriteUnauthorized(req);
        return false;
    }

    try {
        JsonValue body;
        if (!body.ParseJson(req->TakeBody())) {
            throw MakeJSONRPCError(JSONRPCErrorCode::ParseError, "Parse error");
        }
        jreq.uri = req->RequestURI();

        const auto whitelist = g_rpc_method_whitelists.find(jreq.user);
        const bool has_whitelist = whitelist != g_rpc_method_whitelists.end();
        // Refused before the body's type is looked at. Past this point, a user without a whitelist
        // may call every method.
        if (!has_whitelist && g_rpc_whitelist_default_empty) {
            LogWarning("RPC User %s not allowed to call any methods", jreq.user);
            req->WriteReply(403);
            return false;
        }

        JsonValue reply;
        if (body.IsObject()) {
            jreq.parse(body);
            if (has_whitelist && !whitelist->second.count(jreq.method)) {
                LogWarning("RPC User %s not allowed to call method %s", jreq.user, jreq.method);
                req->WriteReply(403);
                return false;
            }
            // An exception from here reaches the outer handlers and becomes the reply to the whole
            // request; in a batch, the inner try confines it to its element.
            reply = ExecuteJSONRPCRequest(jreq, jreq.json_version == JsonRpcVersion::V2);
            // The call has run by now; a notification just gets no body back.
            if (jreq.IsNotification()) {
                req->WriteReply(204);
                return true;
            }
        } else if (body.IsArray()) {
            if (has_whitelist) {
                // Every method is checked before any runs, so a forbidden one stops the whole batch.
                for (const JsonValue& element : body.MemberValues()) {
                    // With a whitelist, an element that is no object fails the whole batch before
                    // anything runs. Without one, it reaches parse below and only that element
                    // fails.
                    if (!element.IsObject()) {
                        throw MakeJSONRPCError(JSONRPCErrorCode::InvalidRequest, "Invalid Request object");
                    }
                    const std::string& method = element.LookupKey("method").get_str();
                    if (!whitelist->second.count(method)) {
                        LogWarning("RPC User %s not allowed to call method %s", jreq.user, method);
                        req->WriteReply(403);
                        return false;
                    }
                }
            }
            reply = JsonValue{JsonValue::Array};
            // Elements run one after another, and their replies keep that order.
            for (const JsonValue& element : body.MemberValues()) {
                httprpc::ResetForElement(jreq);
                JsonValue response;
                try {
                    jreq.parse(element);
                    response = ExecuteJSONRPCRequest(jreq, true);
                } catch (const JsonValue& error) {
                    response = MakeJSONRPCReply(JsonValue{}, error, jreq.id, jreq.json_version);
                } catch (const std::exception& e) {
                    response = MakeJSONRPCReply(JsonValue{}, MakeJSONRPCError(JSONRPCErrorCode::ParseError, e.what()),
                                                jreq.id, jreq.json_version);
                }
                // A notification leaves no entry, even when it failed.
                if (!jreq.IsNotification()) reply.AppendElement(std::move(response));
            }
            // A batch of notifications alone is answered with 204. An empty batch has body.Size()
            // 0, so it goes on to a 200 with an empty array.
            if (reply.Size() == 0 && body.Size() > 0) {
                req->WriteReply(204);
                return true;
            }
        } else {
            throw MakeJSONRPCError(JSONRPCErrorCode::ParseError, "Top-level object parse error");
        }
        req->AddReplyHeader("Content-Type", "application/json");
        // The text is handed over, not copied: a block's detailed view is megabytes.
        req->WriteOwnedReply(200, reply.WriteJson() + "\n");
        return true;
    } catch (const JsonValue& error) {
        // jreq holds whatever was parsed before the error; after a body that is not JSON, its id
        // is still the initial one.
        WriteJSONRPCErrorReply(req, error, jreq);
        return false;
    } catch (const std::exception& e) {
        WriteJSONRPCErrorReply(req, MakeJSONRPCError(JSONRPCErrorCode::ParseError, e.what()), jreq);
        return false;
    }
}

// ---- The service --------------------------------------------------------------------------------

namespace httprpc {
// SetRPCTimerFactory receives a plain pointer to this object, so the factory has to be cleared
// before it is destroyed.
std::unique_ptr<HTTPRPCTimerInterface> g_rpc_timer_interface;
// Not owned. Set only when StartHTTPRPC registered the updater, and null otherwise.
ValidationSignals* g_body_limit_signals{nullptr};
std::shared_ptr<HTTPBodyLimitUpdater> g_body_limit_updater;
} // namespace httprpc

void HTTPBodyLimitUpdater::UpdatedBlockTip(const CBlockIndex*, const CBlockIndex*, bool)
{
    RefreshHTTPMaxBodySize();
}

// Credentials come first: a failure returns before anything is registered, and no request can
// reach a handler while the lists are still being filled.
bool StartHTTPRPC(const std::any& context)
{
    LogDebug(VNLog::RPC, "Starting HTTP RPC server\n");
    if (!InitRPCAuthentication()) return false;

    // The lambda holds its own copy of the context, so the caller's may go; a node pointer inside
    // it still has to stay valid while requests are served.
    auto handler = [context](HTTPRequest* req, const std::string&) { return HTTPReq_JSONRPC(context, req); };
    RegisterHTTPHandler("/", true, handler, &JSONRPCHeadVerdict);
    if (g_wallet_init_interface.HasWalletSupport()) RegisterHTTPHandler("/wallet/", false, handler, &JSONRPCHeadVerdict);

    event_base* eventBase = GetHTTPEventBase();
    // The HTTP server must have created its event base before this is called.
    assert(eventBase);
    httprpc::g_rpc_timer_interface = std::make_unique<HTTPRPCTimerInterface>(eventBase);
    SetRPCTimerFactory(httprpc::g_rpc_timer_interface.get());

    // The pointer form of any_cast yields null for another type instead of throwing, so a context
    // without a node just goes without the updater.
    auto* const* node = std::any_cast<node::NodeContext*>(&context);
    if (node && *node && (*node)->validation_signals) {
        httprpc::g_body_limit_signals = (*node)->validation_signals.get();
        httprpc::g_body_limit_updater = std::make_shared<HTTPBodyLimitUpdater>();
        httprpc::g_body_limit_signals->RegisterSharedInterface(httprpc::g_body_limit_updater);
    }
    return true;
}

// Only logs; everything StartHTTPRPC set up stays in place until StopHTTPRPC.
void InterruptHTTPRPC()
{
    LogDebug(VNLog::RPC, "Interrupting HTTP RPC server\n");
}

// The updater and timer steps are skipped when their pointers are null, as after a start that
// failed early. Credentials and whitelists stay; ClearRPCAuthentication drops them.
void StopHTTPRPC()
{
    LogDebug(VNLog::RPC, "Stopping HTTP RPC server\n");
    UnregisterHTTPHandler("/", true);
    if (g_wallet_init_interface.HasWalletSupport()) UnregisterHTTPHandler("/wallet/", false);
    if (httprpc::g_body_limit_signals && httprpc::g_body_limit_updater) {
        httprpc::g_body_limit_signals->UnregisterSharedInterface(httprpc::g_body_limit_updater);
        // No call of the updater may still be queued or running once it is released.
        httprpc::g_body_limit_signals->SyncWithValidationInterfaceQueue();
    }
    httprpc::g_body_limit_updater.reset();
    httprpc::g_body_limit_signals = nullptr;
    if (httprpc::g_rpc_timer_interface) {
        // Takes back the plain pointer before the object behind it is destroyed.
        ClearRPCTimerFactory(httprpc::g_rpc_timer_interface.get());
        httprpc::g_rpc_timer_interface.reset();
    }
}
