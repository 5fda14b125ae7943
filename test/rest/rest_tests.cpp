// REST in-process: the suffix, count and outpoint parsers on their own, then the endpoints through the real HTTP
// server on 127.0.0.1 over a regtest node with stored blocks and a mempool, and a block filter index registered
// through the registry the daemon's index uses.

#include <rest.h>

#include <http/http_test_client.h>

#include <blockfilter.h>
#include <chain.h>
#include <chainparams.h>
#include <common/args.h>
#include <core_io.h>
#include <crypto/hex_base.h>
#include <httpserver.h>
#include <index/blockfilterindex.h>
#include <interfaces/chain.h>
#include <kernel/cs_main.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <rpc/server.h>
#include <serialize.h>
#include <streams.h>
#include <undo.h>
#include <util/procrun.h>
#include <util/signalinterrupt.h>

#include <validation/mempool_accept_fixture.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <variant>
#include <vector>

namespace rest_tests {

using http_test::Client;
using http_test::Reply;

// ---- Parsers -------------------------------------------------------------------------------------------------

TEST(RestParsers, TheSuffixIsCutAfterTheQueryAndOnlyAKnownOneCounts)
{
    // The text is cut at the last question mark, then split at the last dot of what remains.
    // "a?b=1?c.json" loses "?c.json" and has no suffix left, while "a.json?b.hex" becomes "a.json"
    // and counts as JSON. An unknown suffix stays part of the parameter, but a bare trailing dot
    // is dropped.
    struct Case {
        std::string uri_part;
        RestResponseFormat format;
        std::string param;
    };
    const std::vector<Case> cases{
        {"abc.json?count=3", RestResponseFormat::Json, "abc"},
        {"abc.bin", RestResponseFormat::Binary, "abc"},
        {"a.b.hex", RestResponseFormat::Hex, "a.b"},
        {"abc", RestResponseFormat::Undefined, "abc"},
        {"abc.xml", RestResponseFormat::Undefined, "abc.xml"},
        {"abc.JSON", RestResponseFormat::Undefined, "abc.JSON"},
        {"abc.", RestResponseFormat::Undefined, "abc"},
        {"a.json?b.hex", RestResponseFormat::Json, "a"},
        {"a?b=1?c.json", RestResponseFormat::Undefined, "a?b=1"},
        {"", RestResponseFormat::Undefined, ""},
        {".json", RestResponseFormat::Json, ""},
    };
    for (const Case& c : cases) {
        // The old content shows that the parser sets the parameter on each path, also for an empty
        // input.
        std::string param{"left over"};
        EXPECT_EQ(RestParseDataFormat(param, c.uri_part), c.format) << c.uri_part;
        EXPECT_EQ(param, c.param) << c.uri_part;
    }
    EXPECT_EQ(AvailableRestFormatsText(), ".bin, .hex, .json");
}

TEST(RestParsers, AHeaderCountIsDigitsFromOneTo2000)
{
    // Both ends of the range, and leading zeros, which do not change the value.
    for (const auto& [text, count] : std::vector<std::pair<std::string, uint32_t>>{{"1", 1}, {"2000", 2000}, {"007", 7}}) {
        const auto parsed{ParseRestHeaderCount(text)};
        ASSERT_TRUE(std::holds_alternative<uint32_t>(parsed)) << text;
        EXPECT_EQ(std::get<uint32_t>(parsed), count);
    }
    // The whole text must be digits: signs, blanks and trailing letters are refused rather than
    // skipped. The last value is 2^64, one more than 64 bits hold, and must not wrap to 0. The
    // refusal repeats the text as given.
    for (const std::string text : {"0", "2001", "+3", "-1", " 3", "3 ", "", "3a", "18446744073709551616"}) {
        const auto parsed{ParseRestHeaderCount(text)};
        ASSERT_TRUE(std::holds_alternative<RestRefusal>(parsed)) << text;
        EXPECT_EQ(std::get<RestRefusal>(parsed),
                  (RestRefusal{400, "Header count is invalid or out of acceptable range (1-2000): " + text}));
    }
}

std::string OutpointElement(const COutPoint& outpoint)
{
    // The path form of an outpoint: the txid in display order, a dash, and the output index in
    // decimal.
    return outpoint.hash.GetHex() + "-" + std::to_string(outpoint.n);
}

// Builds the raw request body: the mempool flag, a compact size count, then the outpoints. The
// count is a separate argument so that a test can announce a number that differs from what
// follows.
std::string OutpointBody(uint8_t flag, uint64_t count, const std::vector<COutPoint>& outpoints)
{
    DataStream stream;
    stream << flag;
    WriteCompactSize(stream, count);
    for (const COutPoint& outpoint : outpoints) stream << outpoint;
    return stream.str();
}

TEST(RestParsers, UtxoQueriesComeFromThePathOrTheBodyButNeverBoth)
{
    const COutPoint a{Txid::FromUint256(uint256::FromHex(std::string(63, '0') + "a").value()), 1};
    // The largest 32-bit index must be accepted; one more, 4294967296, is among the refused cases
    // below.
    const COutPoint b{Txid::FromUint256(uint256::FromHex(std::string(63, '0') + "b").value()), 4294967295};
    // Path, body and hex body encode the same query, flag included, so one pair of expectations
    // serves all accepted cases.
    const std::string path{"/checkmempool/" + OutpointElement(a) + "/" + OutpointElement(b)};
    const std::string body{OutpointBody(1, 2, {a, b})};
    const std::string hex_body{EncodeHex(std::span{reinterpret_cast<const uint8_t*>(body.data()), body.size()})};

    struct Accepted {
        RestResponseFormat format;
        std::string param;
        std::string body;
    };
    // JSON does not look at the body, so a stray one does no harm. For hex, blanks and line ends
    // around the text are allowed.
    for (const Accepted& c : std::vector<Accepted>{
             {RestResponseFormat::Json, path, ""},
             {RestResponseFormat::Json, path, "ignored by JSON"},
             {RestResponseFormat::Binary, path, ""},
             {RestResponseFormat::Binary, "", body},
             {RestResponseFormat::Hex, "", hex_body},
             {RestResponseFormat::Hex, "", " " + hex_body + "\n"},
         }) {
        const auto parsed{ParseRestUtxoQuery(c.format, c.param, c.body)};
        ASSERT_TRUE(std::holds_alternative<RestUtxoQuery>(parsed)) << c.param << " / " << c.body;
        const RestUtxoQuery& query{std::get<RestUtxoQuery>(parsed)};
        EXPECT_TRUE(query.check_mempool);
        EXPECT_EQ(query.outpoints, (std::vector<COutPoint>{a, b}));
    }

    // One outpoint sixteen times over: repeats count towards the limit of 15, they are not merged.
    const std::string too_many{[&] {
        std::string text;
        for (int i = 0; i < 16; ++i) text += "/" + OutpointElement(a);
        return text;
    }()};
    struct Refused {
        RestResponseFormat format;
        std::string param;
        std::string body;
        RestRefusal refusal;
    };
    // Both are used by several rows. "Empty request" means that nothing was asked for, "Parse
    // error" that something was given but could not be read.
    const RestRefusal parse_error{400, "Parse error"};
    const RestRefusal empty{400, "Error: empty request"};
    // With JSON a body alone is still an empty request. Dropping a digit leaves a 63-digit hash.
    // The count 3 runs past the two outpoints given, and 33554433 is one above the largest size
    // the stream reader accepts. The four-byte body writes the count 1 in the three-byte form
    // meant for 253 and up. Hex is decoded before path and body are compared, so "0g" beside a
    // path is a parse error.
    for (const Refused& c : std::vector<Refused>{
             {RestResponseFormat::Json, "", "", empty},
             {RestResponseFormat::Json, "/checkmempool", "", empty},
             {RestResponseFormat::Json, "", body, empty},
             {RestResponseFormat::Json, "/" + a.hash.GetHex(), "", parse_error},
             {RestResponseFormat::Json, "/" + a.hash.GetHex() + "-1-2", "", parse_error},
             {RestResponseFormat::Json, "/" + a.hash.GetHex() + "-+1", "", parse_error},
             {RestResponseFormat::Json, "/" + a.hash.GetHex() + "-4294967296", "", parse_error},
             {RestResponseFormat::Json, "/" + a.hash.GetHex().substr(1) + "-1", "", parse_error},
             {RestResponseFormat::Binary, path, body,
              {400, "Combination of URI scheme inputs and raw post data is not allowed"}},
             // Hex text that is not hex is a malformed request, not an empty one.
             {RestResponseFormat::Hex, "", "zz", parse_error},
             {RestResponseFormat::Hex, path, "0g", parse_error},
             {RestResponseFormat::Binary, "", OutpointBody(0, 3, {a, b}), parse_error},
             {RestResponseFormat::Binary, "", OutpointBody(0, 33554433, {}), parse_error},
             {RestResponseFormat::Binary, "", std::string{"\x01\xfd\x01\x00", 4}, parse_error},
             {RestResponseFormat::Json, too_many, "", {400, "Error: max outpoints exceeded (max: 15, tried: 16)"}},
             {RestResponseFormat::Undefined, path, "",
              {404, "output format not found (available: .bin, .hex, .json)"}},
         }) {
        const auto parsed{ParseRestUtxoQuery(c.format, c.param, c.body)};
        ASSERT_TRUE(std::holds_alternative<RestRefusal>(parsed)) << c.param << " / " << c.body.size();
        EXPECT_EQ(std::get<RestRefusal>(parsed), c.refusal) << c.param << " / " << c.body.size();
    }
    // A body whose hex form holds nothing asks for nothing.
    const auto blank{ParseRestUtxoQuery(RestResponseFormat::Hex, "", "  ")};
    ASSERT_TRUE(std::holds_alternative<RestUtxoQuery>(blank));
    EXPECT_TRUE(std::get<RestUtxoQuery>(blank).outpoints.empty());
}

// ---- The server ----------------------------------------------------------------------------------------------

/** The HTTP server on a free loopback port with the REST prefixes for `node`; stopped again on destruction. */
class RestHttpServer
{
public:
    // The port is forced into -rpcport before InitHTTPServer, which has no other way to learn it.
    // The REST handlers are registered before StartHTTPServer, so the first request served already
    // finds its prefix. If initialisation fails, m_ok stays false and nothing is started, so
    // callers must check Ok(). The std::any holds only a pointer: node must outlive this object.
    explicit RestHttpServer(node::NodeContext& node) : m_port{http_test::FreeLoopbackPort()}
    {
        g_args_manager.OverrideSetting("-rpcport", common::SettingsValue{int64_t{m_port}});
        m_ok = InitHTTPServer(m_interrupt);
        if (!m_ok) return;
        StartREST(std::any{&node});
        StartHTTPServer();
    }
    ~RestHttpServer()
    {
        // New work is refused first, then the REST handlers are removed, and only then is the
        // server they were registered with torn down.
        InterruptHTTPServer();
        InterruptRESTServer();
        StopRESTServer();
        StopHTTPServer();
        // The settings are process-wide. Without this, later code in the same process would still
        // see the port of a server that is gone.
        g_args_manager.LockSettings([](common::Settings& s) { s.forced_values.erase("rpcport"); });
    }
    // The destructor stops a process-wide server, so a copy would stop it a second time.
    RestHttpServer(const RestHttpServer&) = delete;
    RestHttpServer& operator=(const RestHttpServer&) = delete;

    bool Ok() const { return m_ok; }

    // Opens a new connection for each request. A failed connection or a missing reply is recorded
    // as a test failure and yields an empty Reply, so the caller's own checks run on instead of
    // reading an empty optional.
    Reply Request(const std::string& uri, const std::string& body = {}, const std::string& method = "GET")
    {
        Client client{"127.0.0.1", m_port};
        EXPECT_TRUE(client.Connected());
        const std::optional<Reply> reply{client.Request(method, uri, body)};
        EXPECT_TRUE(reply.has_value()) << uri;
        return reply.value_or(Reply{});
    }

private:
    // Handed to the server in the constructor. As a member it outlives the destructor's body,
    // which stops the server.
    util::SignalInterrupt m_interrupt;
    uint16_t m_port;
    bool m_ok{false};
};

std::string Hex(std::span<const std::byte> bytes)
{
    // EncodeHex takes uint8_t, so the bytes are viewed as that type without a copy.
    return EncodeHex(std::span{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

/** Writes a registered index's records directly, through the index's own write side, so a test decides which
 *  blocks it holds. Never instantiated. */
class FilterIndexWriter : public BlockFilterIndex
{
public:
    // The protected member is named through the derived class, which the access rules require, but
    // the resulting pointer belongs to the base class and can therefore be applied to any
    // BlockFilterIndex. No object of this class is needed. Must run before Store.
    static bool Start(BlockFilterIndex& index) { return (index.*(&FilterIndexWriter::CustomInit))(std::nullopt); }
    // Checks nothing itself: the caller supplies heights in order and a header that continues from
    // the one before.
    static bool Store(BlockFilterIndex& index, const BlockFilter& filter, int height, const uint256& header)
    {
        return (index.*(&FilterIndexWriter::StoreFilter))(filter, uint32_t(height), header);
    }
};

/** The node of the acceptance tests (110 blocks, mature coinbases, a mempool) behind the REST server. */
class RestNodeTest : public mempool_accept::MempoolAcceptTest
{
protected:
    // Declared before m_server and so destroyed after it, since the server keeps a pointer to this
    // context.
    node::NodeContext m_node;
    std::unique_ptr<RestHttpServer> m_server;

    // GoogleTest calls this once, before it constructs the suite's first fixture object.
    static void SetUpTestSuite() { SelectChainParams(NetworkType::Regtest); }

    void SetUp() override
    {
        // Warm-up is one state for the whole process and ends once, so only the first test to
        // arrive here ends it. Until then the REST handlers answer 503.
        if (QueryRPCWarmup()) EndRPCWarmup();
        // From here to TearDown the base fixture's m_chainman and m_pool are moved from. Tests and
        // helpers must go through m_node.
        m_node.chainman = std::move(m_chainman);
        m_node.mempool = std::move(m_pool);
        m_server = std::make_unique<RestHttpServer>(m_node);
        ASSERT_TRUE(m_server->Ok());
    }

    void TearDown() override
    {
        // The server goes first, so that no request is still using the node. Then the indexes are
        // destroyed, and the manager and pool return to the base fixture, which tears them down as
        // its own.
        m_server.reset();
        DestroyAllFilterIndexes();
        m_chainman = std::move(m_node.chainman);
        m_pool = std::move(m_node.mempool);
    }

    Reply Get(const std::string& uri, const std::string& body = {}, const std::string& method = "GET")
    {
        return m_server->Request(uri, body, method);
    }

    /** Expects the plain-text refusal. */
    void ExpectRefused(const std::string& uri, int status, const std::string& message, const std::string& body = {})
    {
        // A body implies POST. The expected text gets "\r\n" here, whereas the successful text and
        // JSON replies in these tests end in "\n".
        const Reply reply{Get(uri, body, body.empty() ? "GET" : "POST")};
        EXPECT_EQ(reply.status, status) << uri;
        EXPECT_EQ(reply.body, message + "\r\n") << uri;
        EXPECT_EQ(reply.Header("Content-Type").value_or(""), "text/plain") << uri;
    }

    /** The acceptance fixture's own submission goes through the manager lent to the node context. */
    MempoolAcceptResult SubmitToPool(const CMutableTransaction& mtx)
    {
        return m_node.chainman->SubmitTransaction(MakeTransactionRef(mtx), /*test_accept=*/false, {});
    }

    const CBlockIndex* AtHeight(int height)
    {
        // The lock covers the lookup in the active chain and is released on return; the caller
        // uses the entry without it.
        std::lock_guard lock{cs_main};
        return m_node.chainman->ActiveChain().AtHeight(height);
    }

    std::vector<std::byte> StoredBlock(const CBlockIndex& entry)
    {
        std::vector<std::byte> raw;
        // Reads the bytes from the block file without parsing them, which gives the tests an
        // expectation that does not depend on block serialization.
        EXPECT_TRUE(m_node.chainman->m_blockman.ReadRawBlockUnchecked(raw, entry.DataPosition()));
        return raw;
    }
};

TEST_F(RestNodeTest, ABlockIsServedAsStoredAndItsJsonAsParsed)
{
    const CBlockIndex* entry{AtHeight(HEIGHT)};
    const std::string hash{entry->GetBlockHash().GetHex()};
    const std::vector<std::byte> raw{StoredBlock(*entry)};

    const Reply bin{Get("/rest/block/" + hash + ".bin")};
    EXPECT_EQ(bin.status, 200);
    EXPECT_EQ(bin.Header("Content-Type").value_or(""), "application/octet-stream");
    // Compared with the bytes on disk, not with a block serialized anew. The JSON replies further
    // down are compared with the parsed block instead.
    EXPECT_EQ(bin.body, std::string(reinterpret_cast<const char*>(raw.data()), raw.size()));
    const Reply hex{Get("/rest/block/" + hash + ".hex")};
    EXPECT_EQ(hex.body, Hex(raw) + "\n");
    EXPECT_EQ(hex.Header("Content-Type").value_or(""), "text/plain");

    // In this form "tx" is an array of txid strings; the plain JSON form has an object per
    // transaction, with the id under "txid".
    const Reply ids{Get("/rest/block/notxdetails/" + hash + ".json")};
    EXPECT_EQ(ids.status, 200);
    EXPECT_EQ(ids.Header("Content-Type").value_or(""), "application/json");
    JsonValue parsed;
    ASSERT_TRUE(parsed.ParseJson(ids.body));
    CBlock block;
    // A default ReadBackResult stands for success.
    ASSERT_EQ(m_node.chainman->m_blockman.ReadBlockAtIndex(block, *entry), node::ReadBackResult{});
    ASSERT_EQ(parsed["tx"].Size(), block.vtx.size());
    EXPECT_EQ(parsed["tx"][0].Text(), block.vtx[0]->GetHash().GetHex());
    EXPECT_EQ(parsed["hash"].Text(), hash);

    const Reply details{Get("/rest/block/" + hash + ".json")};
    ASSERT_TRUE(parsed.ParseJson(details.body));
    EXPECT_EQ(parsed["tx"][0]["txid"].Text(), block.vtx[0]->GetHash().GetHex());

    // Three different refusals: a missing suffix is 404 with the list of formats; ".JSON" is no
    // known suffix, stays in the hash and makes it invalid, 400; a well-formed hash that is not
    // stored is 404.
    ExpectRefused("/rest/block/" + hash, 404, "output format not found (available: .bin, .hex, .json)");
    ExpectRefused("/rest/block/" + hash + ".JSON", 400, "Invalid hash: " + hash + ".JSON");
    const std::string unknown(64, 'a');
    ExpectRefused("/rest/block/" + unknown + ".bin", 404, unknown + " not found");
}

TEST_F(RestNodeTest, AStoredBlockThatNoLongerParsesIsNotFoundInAnyForm)
{
    const CBlockIndex* entry{AtHeight(HEIGHT)};
    const std::string hash{entry->GetBlockHash().GetHex()};
    // After the 166-byte header the transaction count: 0xfd claims more transactions than the bytes hold.
    {
        // The file must be closed before the server reads the block again, which the end of this
        // scope does. The position found is the start of the block's data, so the seek skips
        // exactly the header.
        AutoFile file{m_node.chainman->m_blockman.OpenBlockFile(entry->DataPosition(), /*read_only=*/false)};
        ASSERT_FALSE(file.IsNull());
        file.seek(166, SEEK_CUR);
        const std::byte value{0xfd};
        file.write(std::span{&value, 1});
    }
    // Bytes that are no block are not served, not even as they are stored; the worker lives on.
    for (const char* form : {".bin", ".hex", ".json"}) {
        const Reply reply{Get("/rest/block/" + hash + form)};
        EXPECT_EQ(reply.status, 404) << form;
        EXPECT_EQ(reply.body, hash + " not found\r\n") << form;
    }
    // The neighbouring block is still served, so neither the worker nor the rest of the file has
    // suffered.
    EXPECT_EQ(Get("/rest/block/" + AtHeight(HEIGHT - 1)->GetBlockHash().GetHex() + ".json").status, 200);
}

TEST_F(RestNodeTest, HeadersRunAlongTheActiveChainFromTheHash)
{
    const std::string genesis{AtHeight(0)->GetBlockHash().GetHex()};
    DataStream expected;
    // The reply is the plain concatenation of the headers, without a count in front: 3 * 166 = 498
    // bytes.
    for (int h = 0; h < 3; ++h) expected << AtHeight(h)->RebuildHeader();
    ASSERT_EQ(expected.size(), 3 * 166u);
    EXPECT_EQ(Get("/rest/headers/" + genesis + ".bin?count=3").body, expected.str());
    // The older form takes its count from the path and ignores the query.
    EXPECT_EQ(Get("/rest/headers/3/" + genesis + ".bin?count=7").body, expected.str());
    const Reply hex{Get("/rest/headers/" + genesis + ".hex?count=3")};
    EXPECT_EQ(hex.body, Hex(expected) + "\n");

    // A count past the tip stops at the tip; the default count is 5.
    JsonValue parsed;
    // Starting one below the tip leaves two headers, so a count of 9 returns HEIGHT - 1 and
    // HEIGHT, not an error.
    ASSERT_TRUE(parsed.ParseJson(Get("/rest/headers/" + AtHeight(HEIGHT - 1)->GetBlockHash().GetHex() + ".json?count=9").body));
    ASSERT_EQ(parsed.Size(), 2u);
    EXPECT_EQ(parsed[1]["hash"].Text(), AtHeight(HEIGHT)->GetBlockHash().GetHex());
    ASSERT_TRUE(parsed.ParseJson(Get("/rest/headers/" + genesis + ".json").body));
    EXPECT_EQ(parsed.Size(), 5u);

    // A well-formed hash that is not in the chain yields an empty list, shown here in the form
    // each format gives it. The block endpoint answers 404 in the same situation.
    const std::string unknown(64, 'b');
    EXPECT_EQ(Get("/rest/headers/" + unknown + ".bin").body, "");
    EXPECT_EQ(Get("/rest/headers/" + unknown + ".hex").body, "\n");
    EXPECT_EQ(Get("/rest/headers/" + unknown + ".json").body, "[]\n");

    // A "+" in a query stands for a space.
    for (const auto& [count, echoed] : std::vector<std::pair<std::string, std::string>>{
             {"0", "0"}, {"2001", "2001"}, {"%2B3", "+3"}, {"+3", " 3"}}) {
        // The message repeats the decoded value: "%2B3" arrives as "+3" and is refused for its
        // sign, while "+3" arrives as " 3" and is refused for its blank.
        ExpectRefused("/rest/headers/" + genesis + ".bin?count=" + count, 400,
                      "Header count is invalid or out of acceptable range (1-2000): " + echoed);
    }
    ExpectRefused("/rest/headers/0/" + genesis + ".bin", 400,
                  "Header count is invalid or out of acceptable range (1-2000): 0");
    // One number before the hash is the older form; a second one fits neither form.
    ExpectRefused("/rest/headers/1/2/" + genesis + ".bin", 400,
                  "Invalid URI format. Expected /rest/headers/<hash>.<ext>?count=<count>");
    ExpectRefused("/rest/headers/" + genesis + ".bin?count=%zz", 400,
                  "URI parsing failed, it likely contained RFC 3986 invalid characters");
}

TEST_F(RestNodeTest, HeightsAnswerTheActiveChainsHash)
{
    const uint256 hash{AtHeight(7)->GetBlockHash()};
    // A single leading plus is tolerated, and "-0" below counts as height 0.
    EXPECT_EQ(Get("/rest/blockhashbyheight/+7.hex").body, hash.GetHex() + "\n");
    // The binary reply has the 32 bytes in stored order, whereas the hex text shows them reversed.
    EXPECT_EQ(Get("/rest/blockhashbyheight/7.bin").body,
              std::string(reinterpret_cast<const char*>(hash.data()), 32));
    EXPECT_EQ(Get("/rest/blockhashbyheight/-0.json").body,
              "{\"blockhash\":\"" + AtHeight(0)->GetBlockHash().GetHex() + "\"}\n");
    for (const auto& [height, echoed] : std::vector<std::pair<std::string, std::string>>{
             {"-1", "-1"}, {"+-1", "-1"}, {"", ""}, {"1%3C2", "13C2"}, {"7%20", "720"}}) {
        // One plus is removed before parsing, so "+-1" is echoed as "-1". Escapes in the path are
        // not decoded: "1%3C2" is refused as it stands, and the percent sign is left out of the
        // echo, which gives "13C2".
        ExpectRefused("/rest/blockhashbyheight/" + height + ".json", 400, "Invalid height: " + echoed);
    }
    // One above the tip is a valid number without a block, hence 404 and not 400.
    ExpectRefused("/rest/blockhashbyheight/" + std::to_string(HEIGHT + 1) + ".json", 404, "Block height out of range");
    ExpectRefused("/rest/blockhashbyheight/7", 404, "output format not found (available: .bin, .hex, .json)");
}

TEST_F(RestNodeTest, TransactionsAreFoundInTheMempoolOnly)
{
    const CMutableTransaction spend{Pay(Mature(1), 1000, m_other)};
    ASSERT_EQ(SubmitToPool(spend).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    // The submitted transaction is frozen into a CTransaction, whose hash and hex text are then
    // compared with what the server returns.
    const CTransaction tx{spend};
    const std::string txid{tx.GetHash().GetHex()};
    EXPECT_EQ(Get("/rest/tx/" + txid + ".hex").body, EncodeHexTransaction(tx) + "\n");
    JsonValue parsed;
    ASSERT_TRUE(parsed.ParseJson(Get("/rest/tx/" + txid + ".json").body));
    EXPECT_EQ(parsed["txid"].Text(), txid);
    // The transaction is unconfirmed, so there is no block to name.
    EXPECT_FALSE(parsed.HasKey("blockhash"));
    ExpectRefused("/rest/tx/" + txid, 404, "output format not found (available: .bin, .hex, .json)");
    ExpectRefused("/rest/tx/" + txid + ".xml", 400, "Invalid hash: " + txid + ".xml");
    // A confirmed transaction needs the transaction index.
    const std::string coinbase{Mature(2).outpoint.hash.GetHex()};
    ExpectRefused("/rest/tx/" + coinbase + ".bin", 404, coinbase + " not found");
}

TEST_F(RestNodeTest, TheMempoolCheckTurnsPoolSpendsIntoMissesAndPoolOutputsIntoHits)
{
    const CMutableTransaction spend{Pay(Mature(1), 1000, m_other)};
    ASSERT_EQ(SubmitToPool(spend).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    // One outpoint exists on the chain but is spent in the pool, the other exists only as a pool
    // output. Their order in the path is the order of the bits.
    const std::string spent{"/" + OutpointElement(Mature(1).outpoint)};
    const std::string created{"/" + OutpointElement(COutPoint{CTransaction{spend}.GetHash(), 0})};
    const std::string tip{AtHeight(HEIGHT)->GetBlockHash().GetHex()};

    JsonValue parsed;
    ASSERT_TRUE(parsed.ParseJson(Get("/rest/getutxos" + spent + created + ".json").body));
    EXPECT_EQ(parsed["chainHeight"].Text(), std::to_string(HEIGHT));
    EXPECT_EQ(parsed["chaintipHash"].Text(), tip);
    // Without the mempool flag only the chain counts: the first outpoint is unspent there and the
    // second unknown, so "10" and one coin. With the flag both answers flip to "01".
    EXPECT_EQ(parsed["bitmap"].Text(), "10");
    ASSERT_EQ(parsed["utxos"].Size(), 1u);
    EXPECT_EQ(parsed["utxos"][0]["height"].Text(), "1");
    ASSERT_TRUE(parsed.ParseJson(Get("/rest/getutxos/checkmempool" + spent + created + ".json").body));
    EXPECT_EQ(parsed["bitmap"].Text(), "01");

    // The binary reply: height, tip, bitmap, then each coin with its reserved word, height and output.
    const mempool_accept::Utxo& coin{Mature(3)};
    // The same outpoint is asked for twice, at positions 0 and 2, and must be answered twice.
    const Reply bin{Get("/rest/getutxos" + spent + "/" + OutpointElement(coin.outpoint) + spent + ".bin")};
    DataStream expected;
    // Position 0 is the lowest bit, so three hits give 1 + 2 + 4 = 0x07. The vector brings its own
    // length byte in front.
    expected << int32_t{HEIGHT} << AtHeight(HEIGHT)->GetBlockHash() << std::vector<uint8_t>{0x07};
    WriteCompactSize(expected, 3);
    for (const mempool_accept::Utxo* hit : {&Mature(1), &coin, &Mature(1)}) {
        // The coins were created at heights 3 and 1. Comparing addresses works because the loop
        // points at the very object that coin refers to.
        expected << uint32_t{0} << uint32_t(hit == &coin ? 3 : 1) << hit->output;
    }
    EXPECT_EQ(bin.body, expected.str());

    // A body instead of the path, with the mempool flag in its first byte.
    const std::string body{OutpointBody(1, 1, {Mature(1).outpoint})};
    const Reply posted{Get("/rest/getutxos.hex", EncodeHex(std::span{reinterpret_cast<const uint8_t*>(body.data()), body.size()}),
                           "POST")};
    // The last seven characters are the bitmap's length 01, the bitmap 00, the coin count 00 and
    // the line end. The coin is a miss because the flag takes the pool's spend into account.
    EXPECT_EQ(posted.body.substr(posted.body.size() - 7), "010000\n") << posted.body; // bitmap 00, no coins
    ExpectRefused("/rest/getutxos.hex", 400, "Parse error", "not hex");
    ExpectRefused("/rest/getutxos" + spent + ".bin", 400, "Combination of URI scheme inputs and raw post data is not allowed",
                  OutpointBody(0, 1, {Mature(1).outpoint}));
}

TEST_F(RestNodeTest, SpentOutputsFollowTheBlocksUndoData)
{
    // The genesis block has one transaction, which spends nothing: a count of 1, then a count of
    // 0. The length is given because the text contains a zero byte.
    EXPECT_EQ(Get("/rest/spenttxouts/" + AtHeight(0)->GetBlockHash().GetHex() + ".bin").body, std::string("\x01\x00", 2));
    EXPECT_EQ(Get("/rest/spenttxouts/" + AtHeight(0)->GetBlockHash().GetHex() + ".json").body, "[[]]\n");

    const CMutableTransaction spend{Pay(Mature(4), 1000, m_other)};
    // The block is built on the tip with the spend as its second transaction, so connecting it
    // writes undo data for exactly one coin.
    const mempool_accept::BlockRef block{m_builder.Build(m_tip, {.txs = {spend}, .fees = 1000})};
    bool new_block{false};
    ASSERT_TRUE(m_node.chainman->ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true, &new_block));
    const std::string hash{GetBlockIdentity(*block).GetHex()};
    DataStream expected;
    // Two transactions: the coinbase with no spent outputs, then the spend with one, given as
    // value and script. The coinbase keeps its empty entry, so positions match those in the block.
    WriteCompactSize(expected, 2);
    WriteCompactSize(expected, 0);
    WriteCompactSize(expected, 1);
    expected << Mature(4).output.nValue << Mature(4).output.scriptPubKey;
    EXPECT_EQ(Get("/rest/spenttxouts/" + hash + ".bin").body, expected.str());
    JsonValue parsed;
    ASSERT_TRUE(parsed.ParseJson(Get("/rest/spenttxouts/" + hash + ".json").body));
    ASSERT_EQ(parsed.Size(), 2u);
    EXPECT_EQ(parsed[0].Size(), 0u);
    EXPECT_EQ(parsed[1][0]["scriptPubKey"]["hex"].Text(), EncodeHex(Mature(4).output.scriptPubKey));
    ExpectRefused("/rest/spenttxouts/a/" + hash + ".bin", 400, "Invalid URI format. Expected /rest/spenttxouts/<hash>.<ext>");
}

TEST_F(RestNodeTest, FiltersComeFromTheRunningIndexOfTheirType)
{
    const std::string one{AtHeight(1)->GetBlockHash().GetHex()};
    // No index is registered yet. An unknown filter type is reported as such even though the hash
    // beside it is unknown too.
    ExpectRefused("/rest/blockfilter/basic/" + one + ".bin", 400, "Index is not enabled for filtertype basic");
    ExpectRefused("/rest/blockfilter/foo/" + std::string(64, 'c') + ".bin", 400, "Unknown filtertype foo");
    ExpectRefused("/rest/blockfilterheaders/basic/" + one + ".bin", 400, "Index is not enabled for filtertype basic");

    // An index holding the filters of heights 0 to 3, never started: it has not caught up with the chain.
    ArgsManager args;
    // The index gets its own settings and context, and its files go under the fixture's scratch
    // directory.
    args.OverrideOption("-datadir", fs::PathToString(m_scratch.Path()));
    node::NodeContext context;
    context.args = &args;
    // The index uses the context through its chain interface: it goes first.
    struct DestroyIndexes {
        // Locals are destroyed in reverse order, so this runs before context and args go, also
        // when an ASSERT leaves the test early. The call in TearDown would come too late for that.
        ~DestroyIndexes() { DestroyAllFilterIndexes(); }
    } destroy_indexes;
    ASSERT_TRUE(CreateFilterIndex([&] { return interfaces::MakeChain(context); }, BlockFilterType::Basic, 1 << 20,
                                  /*in_memory=*/false, /*wipe=*/true));
    BlockFilterIndex& index{*FindBlockFilterIndex(BlockFilterType::Basic)};
    ASSERT_TRUE(FilterIndexWriter::Start(index));
    std::vector<uint256> headers_by_height;
    // Filter headers form a chain: each is computed from its filter and the header before it,
    // beginning with zero. The loop must therefore go up from height 0.
    uint256 header;
    for (int h = 0; h <= 3; ++h) {
        const CBlockIndex* entry{AtHeight(h)};
        // The two bytes, the height and 0xab, tell the filters apart but are no real filter, so
        // the decode check is skipped.
        const BlockFilter filter{BlockFilter::FromEncoded(BlockFilterType::Basic, entry->GetBlockHash(),
                                                          {uint8_t(h), 0xab}, /*skip_decode_check=*/true)};
        header = filter.HeaderAfter(header);
        ASSERT_TRUE(FilterIndexWriter::Store(index, filter, h, header));
        headers_by_height.push_back(header);
    }

    DataStream expected;
    // Type byte, block hash, then the filter's bytes with their length in front.
    expected << uint8_t{0} << AtHeight(1)->GetBlockHash() << std::vector<uint8_t>{1, 0xab};
    EXPECT_EQ(Get("/rest/blockfilter/basic/" + one + ".bin").body, expected.str());
    EXPECT_EQ(Get("/rest/blockfilter/basic/" + one + ".json").body, "{\"filter\":\"01ab\"}\n");
    // Two headers from height 1 onwards are those of heights 1 and 2.
    EXPECT_EQ(Get("/rest/blockfilterheaders/basic/" + one + ".json?count=2").body,
              "[\"" + headers_by_height[1].GetHex() + "\",\"" + headers_by_height[2].GetHex() + "\"]\n");
    DataStream headers;
    headers << headers_by_height[2] << headers_by_height[3];
    // In the older form the 2 in the path decides and the query's 9 is ignored, so heights 2 and 3
    // come back.
    EXPECT_EQ(Get("/rest/blockfilterheaders/basic/2/" + AtHeight(2)->GetBlockHash().GetHex() + ".bin?count=9").body,
              headers.str());
    EXPECT_EQ(Get("/rest/blockfilterheaders/basic/" + std::string(64, 'd') + ".hex").body, "\n");

    // A block the index has not reached while it is still building.
    const std::string five{AtHeight(5)->GetBlockHash().GetHex()};
    // Height 5 is on the active chain, but the index holds filters only up to 3. The message tells
    // this apart from an unknown block.
    ExpectRefused("/rest/blockfilter/basic/" + five + ".bin", 404,
                  "Filter not found. Block filters are still in the process of being indexed.");
    // Five headers from height 1 reach to 5. A partly covered range is refused as a whole, not cut
    // off at 3.
    ExpectRefused("/rest/blockfilterheaders/basic/" + one + ".bin?count=5", 404,
                  "Filter not found. Block filters are still in the process of being indexed.");
    ExpectRefused("/rest/blockfilter/basic/" + one + ".bin/x", 400,
                  "Invalid URI format. Expected /rest/blockfilter/<filtertype>/<blockhash>");
}

TEST_F(RestNodeTest, MempoolEndpointsAnswerJsonOnly)
{
    const CMutableTransaction spend{Pay(Mature(1), 1000, m_other)};
    ASSERT_EQ(SubmitToPool(spend).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    const std::string txid{CTransaction{spend}.GetHash().GetHex()};
    // With verbose=false the reply is a bare array of txids.
    EXPECT_EQ(Get("/rest/mempool/contents.json?verbose=false").body, "[\"" + txid + "\"]\n");
    JsonValue parsed;
    ASSERT_TRUE(parsed.ParseJson(Get("/rest/mempool/info/with_fee_histogram.json").body));
    EXPECT_EQ(parsed["size"].Text(), "1");
    EXPECT_TRUE(parsed.HasKey("fee_histogram"));
    ASSERT_TRUE(parsed.ParseJson(Get("/rest/mempool/transactions/info.json").body));
    ASSERT_EQ(parsed["txs"].Size(), 1u);

    // Verbose is the default, so asking for the sequence without verbose=false is already a
    // contradiction.
    ExpectRefused("/rest/mempool/contents.json?mempool_sequence=true", 400,
                  "Verbose results cannot contain mempool sequence values. (hint: set \"verbose=false\")");
    // The value is compared as text: only the words true and false are accepted.
    ExpectRefused("/rest/mempool/contents.json?verbose=1", 400,
                  "The \"verbose\" query parameter must be either \"true\" or \"false\".");
    // The mempool endpoints offer a single format, so the list in the message is shorter than
    // elsewhere.
    ExpectRefused("/rest/mempool/info.bin", 404, "output format not found (available: json)");
    ExpectRefused("/rest/mempool/other.json", 400,
                  "Invalid URI format. Expected /rest/mempool/<info|info/with_fee_histogram|contents>.json");
    ExpectRefused("/rest/mempool/transactions/info.json?sequence_start=-1", 400, "Parse error");
}

TEST_F(RestNodeTest, FeesNeedAnEstimator)
{
    // This node runs without a fee estimator, as one with -blocksonly does.
    ExpectRefused("/rest/fee/economical/2.json", 404, "Fee estimation disabled");
}

TEST_F(RestNodeTest, StoppedPrefixesAreAnsweredAsUnknownPaths)
{
    StopRESTServer();
    const Reply reply{Get("/rest/blockhashbyheight/0.hex")};
    EXPECT_EQ(reply.status, 404);
    // An empty body tells this 404 from those of the REST handlers, which carry a message.
    EXPECT_EQ(reply.body, "");
    // The server's destructor removes them again, which finds nothing.
}

// ---- Warm-up -------------------------------------------------------------------------------------------------

/** Runs this test alone in a new process of this program (warm-up ends once per process); whether it passed. */
bool PassesAloneInNewProcess(const std::string& test_name)
{
    char self[4096];
    // The link names the running program on Linux. readlink does not terminate the text, so the
    // returned length is what bounds the string built from it below.
    const ssize_t length{readlink("/proc/self/exe", self, sizeof(self) - 1)};
    if (length <= 0) return false;
    // The shard of this process must not hide the test from the child.
    unsetenv("GTEST_TOTAL_SHARDS");
    // Both variables are removed from this process, and the child inherits the result.
    unsetenv("GTEST_SHARD_INDEX");
    procrun::Popen child{{std::string(self, size_t(length)), "--gtest_filter=" + test_name}, procrun::ChildStreams::Pipes};
    // Reads the child's output until it ends. Waiting for the exit first could hang once the child
    // had filled the pipe.
    const procrun::Communication out{child.Communicate("")};
    // A filter that matched nothing would pass too: the one test must have run.
    return child.WaitForExit() == 0 && out.output.find("[  PASSED  ] 1 test.") != std::string::npos;
}

TEST(RestWarmup, EveryPrefixAnswers503WithTheStatusUntilWarmUpEnds)
{
    // If an earlier test has ended warm-up, it cannot be brought back here, so the test reruns
    // itself in a new process. There the filter selects this test alone, warm-up is still on, and
    // the code below runs instead of starting yet another child.
    if (!QueryRPCWarmup()) {
        EXPECT_TRUE(PassesAloneInNewProcess("RestWarmup.EveryPrefixAnswers503WithTheStatusUntilWarmUpEnds"));
        return;
    }
    // This text must come back at the end of each 503 reply.
    UpdateRPCWarmupStatus("Loading block index…");
    // The context is empty, with neither chain manager nor mempool, so the warm-up check must come
    // before a handler touches the node. It is declared before the server and so destroyed after
    // it.
    node::NodeContext node;
    RestHttpServer server{node};
    ASSERT_TRUE(server.Ok());
    const std::string hash(64, 'e');
    // Some of these paths are malformed, such as a block without a suffix or "spenttxouts/x". They
    // too must answer 503, which shows that warm-up is checked before the path is parsed.
    for (const std::string& uri : std::vector<std::string>{"/rest/tx/" + hash + ".json", "/rest/block/notxdetails/" + hash + ".bin",
                                  "/rest/block/" + hash, "/rest/blockfilter/basic/" + hash + ".hex",
                                  "/rest/blockfilterheaders/basic/" + hash + ".json", "/rest/chaininfo.json",
                                  "/rest/mempool/transactions/info.json", "/rest/mempool/info.json",
                                  "/rest/headers/" + hash + ".bin", "/rest/getutxos.bin", "/rest/spenttxouts/x",
                                  "/rest/deploymentinfo/" + hash + ".json", "/rest/deploymentinfo.json",
                                  "/rest/blockhashbyheight/0.hex", "/rest/fee/economical/2.json"}) {
        const Reply reply{server.Request(uri)};
        EXPECT_EQ(reply.status, 503) << uri;
        EXPECT_EQ(reply.body, "Service temporarily unavailable: Loading block index…\r\n") << uri;
    }
}

} // namespace rest_tests
