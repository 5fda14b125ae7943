// The head of a request as the HTTP server's connection guard reads it, from any bytes a client sends: where the
// head ends is found within the text, the same when the search starts late as it does while bytes arrive; a head
// that parses has an end, header names without colons, and reads the same when written out again.

#include <fuzz.h>
#include <fuzz_input.h>

#include <httpguard.h>

#include <cassert>
#include <string>

FUZZ_TARGET(http_request_head)
{
    const std::string text{fuzz::AsString(buffer)};
    const std::optional<size_t> end{FindHTTPHeadEnd(text)};
    if (end) assert(*end <= text.size());
    // Searching on from a later point, as the guard does while bytes arrive, finds the same end.
    if (end && *end >= 3) assert(FindHTTPHeadEnd(text, *end - 3) == end);

    const std::optional<HTTPRequestHead> head{ParseHTTPRequestHead(text)};
    if (!head) return;
    assert(end);
    assert(head->version == "HTTP/1.0" || head->version == "HTTP/1.1");
    std::string again{head->method + " " + head->uri + " " + head->version + "\r\n"};
    for (const auto& [name, value] : head->headers) {
        assert(!name.empty() && name.find(':') == std::string::npos);
        assert(head->Header(name).has_value());
        again += name + ": " + value + "\r\n";
    }
    again += "\r\n";
    const std::optional<HTTPRequestHead> reparsed{ParseHTTPRequestHead(again)};
    assert(reparsed);
    assert(reparsed->method == head->method && reparsed->uri == head->uri && reparsed->headers == head->headers);
}
