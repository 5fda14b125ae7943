// The JSON reader under JSON-RPC, REST, settings.json and the ban list. What parses writes back to text that parses
// to the same value, and writing that value again gives the same text (compact and indented).

#include <fuzz.h>
#include <fuzz_input.h>

#include <json/json_value.h>

#include <cassert>
#include <string>

FUZZ_TARGET(json_read)
{
    JsonValue value;
    if (!value.ParseJson(fuzz::AsString(buffer))) return;
    for (const uint32_t indent : {0u, 2u}) {
        const std::string text = value.WriteJson(indent);
        JsonValue back;
        assert(back.ParseJson(text));
        assert(back.WriteJson(indent) == text);
    }
}
