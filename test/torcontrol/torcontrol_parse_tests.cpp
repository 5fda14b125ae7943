// Splitting and parsing control-port reply lines, and the SAFECOOKIE hash.

#include <crypto/hex_base.h>
#include <netbase.h>
#include <torcontrol.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <string>
#include <vector>

namespace {

TEST(TorReplyLineTest, SplitsAtTheFirstSpace)
{
    EXPECT_EQ(SplitReplyLine("AUTHCHALLENGE SERVERHASH=AB"), std::make_pair(std::string{"AUTHCHALLENGE"}, std::string{"SERVERHASH=AB"}));
    EXPECT_EQ(SplitReplyLine("OK"), std::make_pair(std::string{"OK"}, std::string{}));
    EXPECT_EQ(SplitReplyLine("A  B"), std::make_pair(std::string{"A"}, std::string{" B"}));
    EXPECT_EQ(SplitReplyLine("A "), std::make_pair(std::string{"A"}, std::string{}));
}

struct PairsCase {
    const char* text;
    std::map<std::string, std::string> expected;
};

TEST(TorReplyPairsTest, Table)
{
    using namespace std::string_literals;
    const PairsCase cases[] = {
        {"", {}},
        {"METHODS=COOKIE,SAFECOOKIE COOKIEFILE=\"C:\\\\Users\\\\tor\\\\control_auth_cookie\"",
         {{"METHODS", "COOKIE,SAFECOOKIE"}, {"COOKIEFILE", "C:\\Users\\tor\\control_auth_cookie"}}},
        {"A=1 B", {}},                    // a key running to the end
        {"A=\"unterminated", {}},          // no closing quote
        {"A=\"ends with \\\"", {}},        // the last quote is escaped
        {"A=1 flag B=2", {{"A", "1"}}},    // optional arguments end the pairs
        {"A=1 A=2", {{"A", "2"}}},
        {"K=a=b", {{"K", "a=b"}}},
        {"A=1  B=2", {{"A", "1"}}},        // the second space starts an empty key
        {"A= B=2", {{"A", ""}, {"B", "2"}}},
        {"Q=\"a\\\\\" R=1", {{"Q", "a\\"}, {"R", "1"}}}, // an escaped backslash escapes nothing
        {"V=\"x y\"", {{"V", "x y"}}},
        {"V=\"\\n\\t\\r\"", {{"V", "\n\t\r"}}},
        {"V=\"\\101\"", {{"V", "A"}}},
        {"V=\"\\777\"", {{"V", "\x3f" "7"}}},  // a first digit above 3 takes two digits
        {"V=\"\\400\"", {{"V", " 0"}}},
        {"V=\"\\0\"", {{"V", "\0"s}}},
        {"V=\"\\18\"", {{"V", "\x01" "8"}}},   // 8 is no octal digit
        {"V=\"\\q\"", {{"V", "q"}}},
        {"V=\"a\"b", {}},                     // text after the closing quote runs on as a key without value
    };
    for (const PairsCase& c : cases) {
        EXPECT_EQ(ParseReplyPairs(c.text), c.expected) << c.text;
    }
}

TEST(TorSafeCookieHashTest, IsHmacSha256OfTheConcatenation)
{
    // RFC 4231 test case 2: key "Jefe", data "what do ya want for nothing?", cut into three pieces.
    const std::string data{"what do ya want for nothing?"};
    const std::vector<uint8_t> a(data.begin(), data.begin() + 5), b(data.begin() + 5, data.begin() + 17),
        c(data.begin() + 17, data.end());
    EXPECT_EQ(EncodeHex(ComputeSafeCookieHash("Jefe", a, b, c)),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(TorOnionTargetTest, DefaultTargetIsTheLoopbackAddress)
{
    EXPECT_EQ(DefaultOnionTarget(25445).AddressPortText(), "127.0.0.1:25445");
    EXPECT_EQ(DefaultOnionTarget(1).AddressPortText(), "127.0.0.1:1");
}

TEST(TorOnionTargetTest, AnyAddressBindsDeliverToTheLoopbackOfTheirFamily)
{
    const std::pair<const char*, const char*> rows[]{
        {"0.0.0.0:53334", "127.0.0.1:53334"},
        {"[::]:53334", "[::1]:53334"},
        {"127.0.0.1:7", "127.0.0.1:7"},
        {"192.0.2.1:53334", "192.0.2.1:53334"},
        {"[2001:db8::1]:53334", "[2001:db8::1]:53334"},
    };
    for (const auto& [bind, target] : rows) {
        EXPECT_EQ(OnionTargetForBind(ResolveService(bind, 0, g_name_lookup)).AddressPortText(), target) << bind;
    }
}

} // namespace
