// The parts of a REST request the node reads from the client: the path's format suffix and query, a header count,
// and the outpoints of an unspent-output query from the path or the body. Every input gives a format or a refusal
// with a status, never a crash; an accepted query stays within the outpoint limit and reads back the same from the
// body the node would take for it.

#include <fuzz.h>
#include <fuzz_input.h>

#include <rest.h>
#include <serialize.h>
#include <streams.h>

#include <cassert>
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

    const std::string body = input.RestString();
    const auto parsed = ParseRestUtxoQuery(format, param, body);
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
