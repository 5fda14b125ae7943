// The parts of a REST request the node reads from the client: the path's format suffix and query, a header count
// from the path or from the query's "count", and the outpoints of an unspent-output query from the path or the body
// (binary, hex text, or none for JSON). Every input gives a format or a refusal with a status, never a crash; an
// accepted query stays within the outpoint limit and reads back the same from the body the node would take for it;
// a binary body and its hex text give the same answer, and a JSON query takes its outpoints from the path only.

#include <fuzz.h>
#include <fuzz_input.h>

#include <crypto/hex_base.h>
#include <httpserver.h>
#include <rest.h>
#include <serialize.h>
#include <streams.h>

#include <cassert>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

FUZZ_TARGET(rest_request)
{
    fuzz::FuzzInput input{buffer};
    const std::string uri_part = input.String(400);
    std::string param;
    const RestResponseFormat format = RestParseDataFormat(param, uri_part);
    // The parameter is what precedes the suffix and the query.
    assert(uri_part.compare(0, param.size(), param) == 0);
    if (format != RestResponseFormat::Undefined) assert(uri_part.size() > param.size() + 3);

    const auto count = ParseRestHeaderCount(param);
    if (const uint32_t* n = std::get_if<uint32_t>(&count)) assert(*n >= 1 && *n <= REST_HEADERS_LIMIT);
    // The count of the newer header form comes from the query of the whole request URI.
    try {
        const std::string uri = "/rest/headers/" + uri_part;
        if (const std::optional<std::string> text = QueryParameterFromURI(uri.c_str(), "count")) {
            const auto from_query = ParseRestHeaderCount(*text);
            if (const uint32_t* n = std::get_if<uint32_t>(&from_query)) assert(*n >= 1 && *n <= REST_HEADERS_LIMIT);
        }
    } catch (const std::runtime_error&) {
    }

    const std::string body = input.RestString();
    const auto parsed = ParseRestUtxoQuery(format, param, body);
    if (format == RestResponseFormat::Binary) {
        const auto as_hex = ParseRestUtxoQuery(RestResponseFormat::Hex, param, EncodeHex(body));
        assert(as_hex.index() == parsed.index());
        if (const RestRefusal* refusal = std::get_if<RestRefusal>(&parsed)) {
            assert(*refusal == std::get<RestRefusal>(as_hex));
        } else {
            const RestUtxoQuery& a = std::get<RestUtxoQuery>(parsed);
            const RestUtxoQuery& b = std::get<RestUtxoQuery>(as_hex);
            assert(a.check_mempool == b.check_mempool && a.outpoints == b.outpoints);
        }
    }
    if (format == RestResponseFormat::Json && param.size() <= 1) {
        const RestRefusal* refusal = std::get_if<RestRefusal>(&parsed);
        assert(refusal && refusal->status == 400);
    }
    if (const RestRefusal* refusal = std::get_if<RestRefusal>(&parsed)) {
        assert(refusal->status == 400 || refusal->status == 404);
        assert(!refusal->message.empty());
        return;
    }
    const RestUtxoQuery& query = std::get<RestUtxoQuery>(parsed);
    assert(query.outpoints.size() <= size_t(REST_OUTPOINTS_LIMIT));
    if (query.outpoints.empty()) return;
    DataStream stream;
    stream << uint8_t{query.check_mempool} << query.outpoints;
    const auto again = ParseRestUtxoQuery(RestResponseFormat::Binary, "", stream.str());
    const RestUtxoQuery* same = std::get_if<RestUtxoQuery>(&again);
    assert(same && same->check_mempool == query.check_mempool && same->outpoints == query.outpoints);
}
