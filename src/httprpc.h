// JSON-RPC over HTTP: the request handler for "/" (and "/wallet/<name>" with wallet support), HTTP
// Basic authentication against salted credentials, per-user method whitelists, and the start and
// stop of the service inside the HTTP server.
//
// The credential list and the whitelists are filled once by InitRPCAuthentication during start-up,
// before the handlers are registered, and only read afterwards by the concurrent worker threads.

#ifndef ORRINDEL_HTTPRPC_H
#define ORRINDEL_HTTPRPC_H

#include <httpserver.h>
#include <validationinterface.h>

#include <any>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class HTTPRequest;
class JSONRPCRequest;

// ---- Authentication and whitelists --------------------------------------------------------------

/** Entries (user, salt, lower-case hex HMAC-SHA-256 of the password keyed with the salt text[, wallet]). */
extern std::vector<std::vector<std::string>> g_rpc_credentials;
/** Per user, the only methods it may call. */
extern std::map<std::string, std::set<std::string>> g_rpc_method_whitelists;
/** When true, a user without a whitelist may call nothing. */
extern bool g_rpc_whitelist_default_empty;

namespace httprpc {
/** Lower-case hex HMAC-SHA-256 of the password, keyed with the characters of the salt: the hash of an entry. */
std::string SaltedPasswordHash(std::string_view salt, std::string_view password);
} // namespace httprpc

/**
 * Fills the stores from the cookie (or "-rpcuser"/"-rpcpassword"), "-rpcauth", "-rpcauthfile",
 * "-rpcwhitelist" and "-rpcwhitelistdefault" of the global argument manager. False (after
 * logging why) when the service must not start.
 */
bool InitRPCAuthentication();
/** Parses "<user>:<salt>$<hash>[:<wallet>]" and appends its entry; false (nothing appended) when malformed. */
bool AddRPCAuthEntry(std::string_view text);
/**
 * Checks an "authorization" header value against the credentials. Sets request.user whenever the
 * decoded credentials hold a ":", and on success request.wallet_restriction.
 */
bool AuthorizeRPCRequest(const std::string& header_value, JSONRPCRequest& request);
/** Whether a and b are equal, in a time that depends only on their lengths. */
bool ConstantTimeEqual(std::string_view a, std::string_view b);
/** The methods the user may call: its whitelist, else nothing or every command by the default. */
std::set<std::string> GetRPCWhitelistFor(const std::string& user);
/** Empties the three stores (tests start every case afresh). */
void ClearRPCAuthentication();

// ---- The handler and the service ----------------------------------------------------------------

/** The pause before a refused login is answered, which slows down guessing; the event loop holds it, no worker. */
inline constexpr std::chrono::milliseconds RPC_REFUSED_LOGIN_DELAY{250};

/**
 * The JSON-RPC endpoint's say on a request head (event-loop thread, before the body is read): a
 * POST without an "authorization" header is refused with 401 at once, one with wrong credentials
 * with 401 after RPC_REFUSED_LOGIN_DELAY (the warning is logged once per client address per
 * minute, with the count of attempts left out); a POST with valid credentials may bring a body up
 * to the server's limit; any other method brings none and is answered 405 "JSONRPC server handles
 * only POST requests" by the event loop, no worker running it.
 */
HTTPHeadVerdict JSONRPCHeadVerdict(const HTTPRequestHead& head, HTTPMethod method, const CService& peer);

/**
 * Answers one HTTP request to the JSON-RPC endpoint, exactly once. True for a 200 or 204 reply.
 * `context` holds the node context pointer the commands receive.
 */
bool HTTPReq_JSONRPC(const std::any& context, HTTPRequest* req);

/** Keeps the HTTP server's body limit following the block-weight cap as the chain grows. */
class HTTPBodyLimitUpdater final : public CValidationInterface
{
protected:
    void UpdatedBlockTip(const CBlockIndex* new_tip, const CBlockIndex* fork, bool initial_download) override;
};

/**
 * Sets up authentication, registers the handler for "/" (exact) and, with wallet support, for
 * "/wallet/" (prefix), installs the HTTP timer factory and, when `context` holds a node context
 * with validation signals, the body-limit updater. False, with nothing registered, when the
 * authentication set-up fails. Needs the HTTP server to be initialised.
 */
bool StartHTTPRPC(const std::any& context);
/** Only logs: requests are served until StopHTTPRPC. */
void InterruptHTTPRPC();
/** Undoes StartHTTPRPC; safe after a failed or no start. Needs the validation queue still serviced. */
void StopHTTPRPC();

#endif // ORRINDEL_HTTPRPC_H
