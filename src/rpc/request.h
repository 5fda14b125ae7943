#ifndef ORRINDEL_RPC_REQUEST_H
#define ORRINDEL_RPC_REQUEST_H

#include <json/json_value.h>
#include <util/cancellation.h>
#include <util/fs.h>

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

/** The JSON-RPC error codes; the number is what goes on the wire. */
enum class JSONRPCErrorCode : int {
    // Standard JSON-RPC 2.0 errors.
    ParseError = -32700,     //!< the body is not JSON, or a non-JSON exception escaped a command
    InvalidRequest = -32600, //!< the request object is malformed
    MethodNotFound = -32601, //!< no such command, or not allowed to a wallet-restricted user
    InvalidParams = -32602,  //!< conflicting arguments in one network command
    InternalError = -32603,  //!< a node component is missing or data cannot be read

    // General application errors.
    MiscError = -1,
    TypeError = -3,           //!< wrong JSON type or out-of-range value
    InvalidAddressOrKey = -5, //!< bad address, key, block or transaction identifier
    InvalidParameter = -8,
    DatabaseError = -20,
    DeserializationError = -22,
    VerifyError = -25,
    VerifyRejected = -26,
    VerifyAlreadyInChain = -27,
    InWarmup = -28,
    MethodDeprecated = -32,

    // Peer-to-peer client errors.
    ClientNotConnected = -9,
    ClientInInitialDownload = -10,
    ClientNodeAlreadyAdded = -23,
    ClientNodeNotAdded = -24,
    ClientNodeNotConnected = -29,
    ClientInvalidIPOrSubnet = -30,
    ClientP2PDisabled = -31,
    ClientMempoolDisabled = -33,
    ClientNodeCapacityReached = -34,

    // Wallet errors.
    WalletError = -4,
    WalletInsufficientFunds = -6,
    WalletInvalidLabelName = -11,
    WalletKeypoolRanOut = -12,
    WalletUnlockNeeded = -13,
    WalletPassphraseIncorrect = -14,
    WalletWrongEncState = -15,
    WalletEncryptionFailed = -16,
    WalletNotFound = -18,
    WalletNotSpecified = -19,
    WalletAlreadyLoaded = -35,
    WalletAlreadyExists = -36,
};

/** V1: JSON-RPC 1.0 and any request without "jsonrpc": "2.0"; V2: JSON-RPC 2.0. */
enum class JsonRpcVersion { V1 = 0, V2 = 1 };

/**
 * One JSON-RPC call in memory. Owned by one worker thread at a time. `parse` fills id,
 * json_version, method and params; the JSON-RPC handler sets uri, user, wallet_restriction,
 * peeraddr and context; the command code sets mode.
 */
class JSONRPCRequest
{
public:
    enum Mode { EXECUTE = 0, HELP = 1, ARG_MAP = 2 };

    std::optional<JsonValue> id{JsonValue{}}; //!< absent when the request has no "id" member
    std::string method;
    JsonValue params{JsonValue::Array}; //!< an array (positional) or an object (named)
    Mode mode{EXECUTE};
    std::string uri;
    std::string user;
    /** The only wallet the user may use; empty when unrestricted. "-" (no wallet) until the handler sets it. */
    std::string wallet_restriction{"-"};
    std::string peeraddr; //!< the client's address and port as text
    std::any context;     //!< the node context for the command handlers
    JsonRpcVersion json_version{JsonRpcVersion::V1};
    //! Cancelled once the client is gone: a long wait ends then (no answer is sent). Null outside a server request.
    std::shared_ptr<util::Cancellation> cancel;

    /**
     * Reads a parsed request object. Throws the error object (-32600) on malformed input; a
     * non-object is refused before anything changes, and id and version are set before the
     * method and params checks, so their errors are answered with the request's id and version.
     */
    void parse(const JsonValue& request);

    /** No id and JSON-RPC 2.0: the caller sends no reply object. */
    bool IsNotification() const { return !id.has_value() && json_version == JsonRpcVersion::V2; }
};

/** {"code": code, "message": message}, the object that is thrown as a JSON-RPC error. */
JsonValue MakeJSONRPCError(int code, const std::string& message);
JsonValue MakeJSONRPCError(JSONRPCErrorCode code, const std::string& message);

/**
 * The reply object: 2.0 has "jsonrpc" and exactly one of "result" and "error"; 1.0 always has
 * both, one of them null. "id" only when present. A null error means success.
 */
JsonValue MakeJSONRPCReply(JsonValue result, JsonValue error, std::optional<JsonValue> id, JsonRpcVersion version);

/** The HTTP status of an error reply: 400 for -32600, 404 for -32601, 500 otherwise. */
int JSONRPCErrorReplyStatus(const JsonValue& error);
/** The compact JSON text of the error reply to the request, followed by "\n". */
std::string JSONRPCErrorReplyBody(const JsonValue& error, const JSONRPCRequest& request);

/**
 * Writes the complete HTTP error reply of the JSON-RPC endpoint: header "Content-Type"
 * "application/json", the status and body above. `Reply` is the HTTP server's request class
 * (anything with AddReplyHeader(name, value) and WriteReply(status, body)); the error must have an
 * integer "code", as every object from MakeJSONRPCError has.
 */
template <typename Reply>
void WriteJSONRPCErrorReply(Reply* http_request, const JsonValue& error, const JSONRPCRequest& request)
{
    const int status = JSONRPCErrorReplyStatus(error);
    std::string body = JSONRPCErrorReplyBody(error, request);
    http_request->AddReplyHeader("Content-Type", "application/json");
    http_request->WriteReply(status, body);
}

/** A client's request object: "method", "params", "id" and "jsonrpc": "2.0", in this order. */
JsonValue MakeJSONRPCRequest(const std::string& method, const JsonValue& params, const JsonValue& id);

/**
 * The replies of a batch ordered by their integer ids (a client helper). Throws std::runtime_error
 * for a non-array, a non-object member or an id not below the batch size; ids no member names
 * stay null, a repeated id keeps the later member.
 */
std::vector<JsonValue> ParseJSONRPCBatch(const JsonValue& replies);

// ---- The authentication cookie -------------------------------------------------------------
// Written once at start-up and removed at shutdown, both on the init thread.

inline constexpr char COOKIE_USER_NAME[] = "__cookie__";
inline constexpr char COOKIE_FILE_NAME[] = ".cookie";

/**
 * The permissions to give a new cookie file (none: owner-only) and whether "-rpccookieperms" was
 * given.
 */
using CookiePermissions = std::pair<std::optional<fs::perms>, bool>;

/**
 * The cookie file from "-rpccookiefile" (default ".cookie", relative to the network's data
 * directory), or its ".tmp" side file; the empty path when the option is negated.
 */
fs::path GetAuthCookieFile(bool temp = false);

/**
 * Makes a fresh cookie "__cookie__:<64 hex>" and writes it durably through the side file; the
 * file is created owner-only and gets exactly the given permissions when there are any. True
 * without writing anything (and without touching cookie_out) when the cookie file is disabled.
 * False, with a warning logged, when the file cannot be written.
 */
bool GenerateAuthCookie(std::string* cookie_out, const CookiePermissions& perms);

/** The first line of the cookie file into cookie_out (when given). True without reading when disabled. */
bool ReadAuthCookie(std::string* cookie_out);

/** Removes the cookie file when it still holds the cookie this process wrote; never throws. */
void DeleteAuthCookie();

#endif // ORRINDEL_RPC_REQUEST_H
