/*
 * Checks how JSON-RPC requests are parsed, how replies are written for both protocol versions, and
 * how client batches are put back in order. Request text goes through ParseJsonText into
 * JSONRPCRequest::parse, and a refusal comes out as a thrown JsonValue that ParseError turns into
 * a return value. Replies are mostly compared as serialized text, so member order and the newline
 * ending an error body are fixed here too. RecordingReply takes the place of the HTTP request, so
 * that status, headers and body can be read back.
 */
#include <rpc/request.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A gtest ASSERT cannot be used in a function that returns a value, so malformed text marks the
// test failed and the run goes on with whatever v then holds.
JsonValue ParseJsonText(const std::string& text)
{
    JsonValue v;
    EXPECT_TRUE(v.ParseJson(text)) << text;
    return v;
}

/** Runs parse and returns the thrown error object, or null when it succeeded. */
JsonValue ParseError(JSONRPCRequest& req, const std::string& text)
{
    try {
        // Only a thrown JsonValue is caught; another exception type leaves the helper and fails
        // the test. req is a reference so that the caller can look at what parse stored before it
        // threw.
        req.parse(ParseJsonText(text));
    } catch (const JsonValue& error) {
        return error;
    }
    return JsonValue{};
}

/** The HTTP request of the server as far as the error reply uses it. */
struct RecordingReply {
    // Kept in call order with repeats, so a header added twice shows up in the size.
    std::vector<std::pair<std::string, std::string>> headers;
    // Zero is no HTTP status, so a reply that was never written cannot match an expected one.
    int status{0};
    std::string body;
    void AddReplyHeader(const std::string& name, const std::string& value) { headers.emplace_back(name, value); }
    void WriteReply(int s, const std::string& b)
    {
        status = s;
        body = b;
    }
};

TEST(JSONRPCRequestTest, FreshRequestHasNullIdAndNoWallet)
{
    const JSONRPCRequest req;
    // A null id and an absent id are different states: a fresh request holds a null one. The
    // assertion must stop the test here because the next line dereferences the optional.
    ASSERT_TRUE(req.id.has_value());
    EXPECT_TRUE(req.id->IsNull());
    EXPECT_EQ(req.wallet_restriction, "-");
    EXPECT_TRUE(req.params.IsArray());
    EXPECT_EQ(req.mode, JSONRPCRequest::EXECUTE);
    EXPECT_EQ(req.json_version, JsonRpcVersion::V1);
}

TEST(JSONRPCRequestTest, ParseReadsIdVersionMethodAndParams)
{
    JSONRPCRequest req;
    req.parse(ParseJsonText(R"({"method":"getblockcount"})"));
    // Parsing an object without "id" removes the null id that the fresh request started with.
    EXPECT_FALSE(req.id.has_value());
    EXPECT_EQ(req.json_version, JsonRpcVersion::V1);
    EXPECT_EQ(req.method, "getblockcount");
    EXPECT_TRUE(req.params.IsArray());
    EXPECT_EQ(req.params.Size(), 0u);
    // A missing id alone does not make a notification; the request must also be version 2, as the
    // second parse below shows.
    EXPECT_FALSE(req.IsNotification());
    // An absent id leaves the "id" member out of the reply, while the null id further down is
    // written as "id":null.
    EXPECT_EQ(MakeJSONRPCReply(JsonValue{5}, JsonValue{}, req.id, req.json_version).WriteJson(), R"({"result":5,"error":null})");

    req.parse(ParseJsonText(R"({"method":"getblockcount","jsonrpc":"2.0"})"));
    EXPECT_TRUE(req.IsNotification());

    // The same req is parsed again, so values of the previous call must not linger: without
    // "jsonrpc" the version falls back from V2 to V1, which the "error":null in the expected reply
    // confirms.
    req.parse(ParseJsonText(R"({"method":"m","id":null,"params":{"a":1}})"));
    ASSERT_TRUE(req.id.has_value());
    EXPECT_TRUE(req.id->IsNull());
    EXPECT_TRUE(req.params.IsObject());
    EXPECT_EQ(MakeJSONRPCReply(JsonValue{}, JsonValue{}, req.id, req.json_version).WriteJson(),
              R"({"result":null,"error":null,"id":null})");

    // Null params count as missing and become an array, replacing the object of the previous
    // parse.
    req.parse(ParseJsonText(R"({"method":"m","id":"x","params":null})"));
    EXPECT_EQ(req.id->get_str(), "x");
    EXPECT_TRUE(req.params.IsArray());
}

TEST(JSONRPCRequestTest, OnlyTheExactString20IsVersion2)
{
    // The first element is raw JSON spliced into the request: R"("2.0")" is a string, while a bare
    // 2.0 is a number and so selects V1.
    const std::vector<std::pair<std::string, JsonRpcVersion>> cases{
        {R"("2.0")", JsonRpcVersion::V2}, {R"("1.0")", JsonRpcVersion::V1}, {R"("2")", JsonRpcVersion::V1},
        {"2.0", JsonRpcVersion::V1},      {"null", JsonRpcVersion::V1},     {R"("2.0 ")", JsonRpcVersion::V1},
    };
    for (const auto& [text, expected] : cases) {
        JSONRPCRequest req;
        req.parse(ParseJsonText(R"({"method":"m","id":1,"jsonrpc":)" + text + "}"));
        EXPECT_EQ(req.json_version, expected) << text;
    }
}

TEST(JSONRPCRequestTest, MalformedRequestsFailInStepOrder)
{
    // Rows with two faults fix the order of the checks: a null method with string params reports
    // the method. A null method counts as missing, whereas 5 is present but of the wrong type.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"[1]", "Invalid Request object"},
        {R"({"id":1})", "Missing method"},
        {R"({"method":null,"params":"x"})", "Missing method"},
        {R"({"method":5})", "Method must be a string"},
        {R"({"method":"m","params":"x"})", "Params must be an array or object"},
        {R"({"method":"m","params":3})", "Params must be an array or object"},
    };
    for (const auto& [text, message] : cases) {
        JSONRPCRequest req;
        const JsonValue error = ParseError(req, text);
        EXPECT_EQ(error.WriteJson(), R"({"code":-32600,"message":")" + message + R"("})") << text;
    }
}

TEST(JSONRPCRequestTest, ErrorsAfterIdAreAnsweredWithTheRequestsIdAndVersion)
{
    JSONRPCRequest req;
    req.method = "before";
    // A non-object leaves the request unchanged.
    ParseError(req, "5");
    EXPECT_EQ(req.method, "before");
    EXPECT_TRUE(req.id->IsNull());

    // The id and version are stored before params is checked, so they survive the throw and the
    // reply can carry id 7 in the version 2 form.
    const JsonValue error = ParseError(req, R"({"jsonrpc":"2.0","id":7,"params":"x","method":"m"})");
    EXPECT_EQ(req.id->WriteJson(), "7");
    EXPECT_EQ(req.json_version, JsonRpcVersion::V2);
    EXPECT_EQ(JSONRPCErrorReplyBody(error, req),
              R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Params must be an array or object"},"id":7})" "\n");
}

TEST(JSONRPCReplyTest, VersionsCarryTheirMembers)
{
    const JsonValue error = MakeJSONRPCError(JSONRPCErrorCode::MethodNotFound, "Method not found");
    EXPECT_EQ(error.WriteJson(), R"({"code":-32601,"message":"Method not found"})");
    // V1 writes both members and sets the unused one to null; V2 writes only the one that applies.
    // With std::nullopt the id member disappears in either version.
    const std::vector<std::tuple<JsonRpcVersion, bool, std::optional<JsonValue>, std::string>> cases{
        {JsonRpcVersion::V1, false, JsonValue{1}, R"({"result":"ok","error":null,"id":1})"},
        {JsonRpcVersion::V1, true, JsonValue{1}, R"({"result":null,"error":{"code":-32601,"message":"Method not found"},"id":1})"},
        {JsonRpcVersion::V2, false, JsonValue{1}, R"({"jsonrpc":"2.0","result":"ok","id":1})"},
        {JsonRpcVersion::V2, true, JsonValue{1}, R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":1})"},
        {JsonRpcVersion::V2, false, std::nullopt, R"({"jsonrpc":"2.0","result":"ok"})"},
        {JsonRpcVersion::V1, true, std::nullopt, R"({"result":null,"error":{"code":-32601,"message":"Method not found"}})"},
    };
    for (const auto& [version, failed, id, expected] : cases) {
        // "ok" is passed as the result even in the failed rows, which shows that a non-null error
        // discards the result.
        EXPECT_EQ(MakeJSONRPCReply(JsonValue{"ok"}, failed ? error : JsonValue{}, id, version).WriteJson(), expected);
    }
}

TEST(JSONRPCReplyTest, ErrorReplyStatusAndBody)
{
    // Only InvalidRequest and MethodNotFound have a status of their own here; the other listed
    // codes, ParseError included, give 500.
    const std::vector<std::pair<JSONRPCErrorCode, int>> cases{
        {JSONRPCErrorCode::InvalidRequest, 400}, {JSONRPCErrorCode::MethodNotFound, 404},
        {JSONRPCErrorCode::ParseError, 500},     {JSONRPCErrorCode::InvalidParameter, 500},
        {JSONRPCErrorCode::InternalError, 500},  {JSONRPCErrorCode::MiscError, 500},
    };
    JSONRPCRequest req;
    // Only the id is set, so the version stays V1 and the expected body contains "result":null.
    req.id = JsonValue{"a"};
    for (const auto& [code, status] : cases) {
        RecordingReply reply;
        const JsonValue error = MakeJSONRPCError(code, "boom");
        WriteJSONRPCErrorReply(&reply, error, req);
        EXPECT_EQ(reply.status, status) << static_cast<int>(code);
        ASSERT_EQ(reply.headers.size(), 1u);
        EXPECT_EQ(reply.headers[0], (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
        EXPECT_EQ(reply.body, R"({"result":null,"error":)" + error.WriteJson() + R"(,"id":"a"})" "\n");
    }
}

TEST(JSONRPCClientTest, RequestObjectMemberOrder)
{
    EXPECT_EQ(MakeJSONRPCRequest("getblockhash", ParseJsonText("[1000]"), JsonValue{1}).WriteJson(),
              R"({"method":"getblockhash","params":[1000],"id":1,"jsonrpc":"2.0"})");
}

TEST(JSONRPCClientTest, BatchIsOrderedById)
{
    // The id is used as the index in the returned vector: the member with id 1 arrives first and
    // still lands in slot 1.
    const std::vector<JsonValue> ordered = ParseJSONRPCBatch(ParseJsonText(R"([{"id":1,"r":"b"},{"id":0,"r":"a"}])"));
    ASSERT_EQ(ordered.size(), 2u);
    EXPECT_EQ(ordered[0]["r"].get_str(), "a");
    EXPECT_EQ(ordered[1]["r"].get_str(), "b");

    // A repeated id keeps the later member; an index nobody names stays null.
    const std::vector<JsonValue> holes = ParseJSONRPCBatch(ParseJsonText(R"([{"id":0,"r":1},{"id":0,"r":2}])"));
    EXPECT_EQ(holes[0]["r"].AsInt<int>(), 2);
    EXPECT_TRUE(holes[1].IsNull());

    // Ids must be below the batch size, so id 2 fails in a batch of two. An id of -1 gets the same
    // message, while 4294967296 (2^32) and 0.5 already fail as integers.
    const std::vector<std::pair<std::string, std::string>> failures{
        {R"({"id":0})", "Batch must be an array"},
        {R"([{"id":0},3])", "Batch member must be an object"},
        {R"([{"id":2},{"id":0}])", "Batch member id is larger than batch size"},
        {R"([{"id":-1}])", "Batch member id is larger than batch size"},
        {R"([{"id":4294967296}])", "JSON integer out of range"},
        {R"([{"id":0.5}])", "JSON integer out of range"},
    };
    for (const auto& [text, message] : failures) {
        try {
            ParseJSONRPCBatch(ParseJsonText(text));
            // Reached only when nothing was thrown; it records the failure and lets the remaining
            // rows run.
            ADD_FAILURE() << text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string{e.what()}, message) << text;
        }
    }
    EXPECT_THROW(ParseJSONRPCBatch(ParseJsonText(R"([{"id":"0"}])")), JsonValue::type_error);
}

} // namespace
