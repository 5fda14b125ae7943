// REST: unauthenticated, read-only access to chain, block, transaction, coin, block-filter, mempool, deployment and
// fee data over the node's HTTP server, served only with "-rest". The reply form is chosen by the path's suffix:
// ".bin" raw bytes, ".hex" the same bytes as hex text, ".json" JSON.
//
// Fifteen path prefixes under "/rest/" are registered with the HTTP server; their handlers run on the HTTP worker
// threads, several at once. Their replies count toward the HTTP server's budget of unread replies, but for those
// small by their path (chain and deployment info, the mempool's summary, a block hash by height, a fee estimate).
// The unit's one mutable state is the JSON views of blocks being sent, which requests for the same view at the same
// tip share instead of building them again. Each registered handler holds only its copy of the context. Every
// failure is answered with a plain-text reply (status, message and "\r\n"); nothing a client sends makes a handler
// throw out of the frame.

#ifndef ORRINDEL_REST_H
#define ORRINDEL_REST_H

#include <primitives/transaction.h>

#include <any>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

class HTTPRequest;

/** The reply form a request asks for. */
enum class RestResponseFormat : uint8_t {
    Undefined = 0,
    Binary = 1,
    Hex = 2,
    Json = 3,
};

/** The largest header count "/rest/headers/" and "/rest/blockfilterheaders/" accept (counts 1 to 2000). */
inline constexpr uint32_t REST_HEADERS_LIMIT{2000};
/** The largest number of outpoints one "/rest/getutxos" request may name. */
inline constexpr int32_t REST_OUTPOINTS_LIMIT{15};
/**
 * The largest body a "/rest/getutxos" request can need: the hex text of a flag byte, a count of at most 9 bytes and
 * REST_OUTPOINTS_LIMIT outpoints of 36 bytes. Every other REST request needs none; a larger body is refused unread.
 */
inline constexpr uint64_t REST_GETUTXOS_MAX_BODY{2 * (1 + 9 + uint64_t{REST_OUTPOINTS_LIMIT} * 36)};

/**
 * Registers the fifteen prefixes with the HTTP server, each with a handler that holds a copy of `context` (a
 * `node::NodeContext*`). Start-up calls it after the JSON-RPC handlers are in place and before the server starts.
 */
void StartREST(const std::any& context);
/** Does nothing: requests are served until StopRESTServer. It lets shutdown treat REST like the other servers. */
void InterruptRESTServer();
/** Removes the fifteen prefixes; REST paths are then answered as any path without a handler (404). */
void StopRESTServer();

/**
 * Splits the format suffix and the query string off a URI part: `param` receives the URI part up to its last "?"
 * without a recognised ".bin", ".hex" or ".json" suffix (and without a lone trailing "."). An unknown suffix gives
 * Undefined and stays in `param`.
 */
RestResponseFormat RestParseDataFormat(std::string& param, const std::string& uri_part);

/** ".bin, .hex, .json": the suffixes every endpoint with the three forms offers. */
std::string AvailableRestFormatsText();

/** Answers `status` with "Content-Type: text/plain" and `message` + "\r\n"; returns false. */
bool RestError(HTTPRequest* req, int status, const std::string& message);

/** False, after answering 503 "Service temporarily unavailable: <status>", while the RPC server warms up. */
bool RestCheckWarmup(HTTPRequest* req);

/** A refusal: the status and message a handler answers with. */
struct RestRefusal {
    int status{0};
    std::string message;
    bool operator==(const RestRefusal&) const = default;
};

/** The outpoints of one "/rest/getutxos" request and whether mempool spends and outputs count. */
struct RestUtxoQuery {
    bool check_mempool{false};
    std::vector<COutPoint> outpoints;
};

/**
 * Reads a "/rest/getutxos" request from its parsed format, its `param` (from RestParseDataFormat: a "/" then the
 * path elements) and its body: outpoints from the path ("checkmempool" first sets the mempool flag; each element
 * "<txid>-<n>") or from the body (flag byte, CompactSize count, outpoints; hex text for Hex), never from both. Any
 * failure is the refusal the client gets, the outpoint limit included.
 */
std::variant<RestUtxoQuery, RestRefusal> ParseRestUtxoQuery(RestResponseFormat format, const std::string& param,
                                                            const std::string& body);

/**
 * The count of a header run: digits only, fitting 64 bits, 1 to REST_HEADERS_LIMIT; otherwise the 400 refusal
 * "Header count is invalid or out of acceptable range (1-2000): <text>".
 */
std::variant<uint32_t, RestRefusal> ParseRestHeaderCount(const std::string& text);

#endif // ORRINDEL_REST_H
