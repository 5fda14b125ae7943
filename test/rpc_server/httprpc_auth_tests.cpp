/*
 * Tests the HTTP Basic login of the RPC server: how credentials are read from options and files,
 * and how a header is matched against them. InitRPCAuthentication turns the parsed options into
 * salted entries and method whitelists held in globals, which AuthorizeRPCRequest and
 * GetRPCWhitelistFor then consult. Because those globals outlive a test, the fixture clears them
 * before and after each one, and tests that initialize again clear them in between.
 */
#include <httprpc.h>

#include <common/args.h>
#include <crypto/hex_base.h>
#include <crypto/hmac_sha256.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <util/fs.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Computes the stored form of a password: HMAC-SHA256 with the salt as key and the password as
// message, in lower-case hex.
std::string Hash(const std::string& salt, const std::string& password)
{
    std::array<unsigned char, HmacSha256::OUTPUT_SIZE> mac;
    HmacSha256(reinterpret_cast<const unsigned char*>(salt.data()), salt.size())
        .Write(reinterpret_cast<const unsigned char*>(password.data()), password.size())
        .Finalize(mac.data());
    return EncodeHex(mac);
}

std::string Basic(const std::string& credentials)
{
    return "Basic " + EncodeBase64(std::span{reinterpret_cast<const unsigned char*>(credentials.data()), credentials.size()});
}

/** Authorizes with a fresh record: (accepted, user, wallet restriction). */
std::tuple<bool, std::string, std::string> Authorize(const std::string& header)
{
    // A new record per call, so nothing from an earlier login shows; a refused login keeps the
    // initial restriction "-".
    JSONRPCRequest request;
    const bool ok = AuthorizeRPCRequest(header, request);
    return {ok, request.user, request.wallet_restriction};
}

class RPCAuthTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const std::string name : {"-rpcauth=<userpw>", "-rpcauthfile=<file>", "-rpcuser=<user>", "-rpcpassword=<pw>",
                                       "-rpcwhitelist=<whitelist>", "-rpcwhitelistdefault", "-rpccookieperms=<readable-by>",
                                       "-rpccookiefile=<loc>"}) {
            // The manager is shared by the whole process, so an option is added only if it isn't
            // registered yet. Without an equals sign find returns npos and substr keeps the whole
            // name, as for -rpcwhitelistdefault.
            const std::string key{name.substr(0, name.find('='))};
            if (!g_args_manager.OptionFlags(key)) {
                g_args_manager.AddArg(name, "", ArgsManager::ANY_VALUE, ArgGroup::RPC_OPTIONS);
            }
        }
        ClearRPCAuthentication();
    }
    void TearDown() override
    {
        ClearRPCAuthentication();
        // Parsing a bare program name drops the options of the test, since a new parse replaces
        // the earlier values.
        SetCommandLine({});
    }

    static bool SetCommandLine(const std::vector<std::string>& args)
    {
        std::vector<const char*> argv{"orrindeld"};
        for (const std::string& arg : args) argv.push_back(arg.c_str());
        std::string error;
        const bool ok = g_args_manager.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error);
        EXPECT_TRUE(ok) << error;
        return ok;
    }
};

TEST_F(RPCAuthTest, RpcauthTextForms)
{
    const std::vector<std::pair<std::string, bool>> cases{
        {"alice:salt$hash", true},  {"alice:salt$hash:w", true}, {"alice:salt$hash:", true}, {":$", true},
        {"alice:salthash", false},  {"alice:s$a$h", false},      {"a:s$h:w:x", false},       {"alice", false},
        {"", false},
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(AddRPCAuthEntry(text), ok) << text;
    // Four of the nine texts are accepted; a refused one leaves no entry behind.
    EXPECT_EQ(g_rpc_credentials.size(), 4u);
    EXPECT_EQ(g_rpc_credentials[1], (std::vector<std::string>{"alice", "salt", "hash", "w"}));
    EXPECT_EQ(g_rpc_credentials[2], (std::vector<std::string>{"alice", "salt", "hash", ""}));
}

TEST_F(RPCAuthTest, CredentialsAgainstSaltedHashes)
{
    const std::string salt = "c0ffee";
    // alice has two entries with the same salt, and only the one for pw1 carries the wallet w. The
    // lookup must go on after a wrong password for a matching user and take the restriction from
    // the entry that fits.
    ASSERT_TRUE(AddRPCAuthEntry("alice:" + salt + "$" + Hash(salt, "pw1") + ":w"));
    ASSERT_TRUE(AddRPCAuthEntry("alice:" + salt + "$" + Hash(salt, "pw2")));
    ASSERT_TRUE(AddRPCAuthEntry("carol:" + salt + "$" + ToUpperAscii(Hash(salt, "pw3"))));
    ASSERT_TRUE(AddRPCAuthEntry("dave:s$" + Hash("s", "p:q") + ":-"));
    ASSERT_TRUE(AddRPCAuthEntry(":s$" + Hash("s", "anon")));

    using Result = std::tuple<bool, std::string, std::string>;
    // A refused login still reports the user once the credentials could be split at their first
    // colon. The scheme is matched exactly, with no leading blanks, while trailing white space is
    // dropped.
    const std::vector<std::pair<std::string, Result>> cases{
        {Basic("alice:pw1"), {true, "alice", "w"}},
        {Basic("alice:pw2"), {true, "alice", ""}},
        {Basic("alice:wrong"), {false, "alice", "-"}},
        {Basic("carol:pw3"), {false, "carol", "-"}}, // an upper-case hash never matches
        {Basic("dave:p:q"), {true, "dave", "-"}},    // the password keeps its further colons
        {Basic(":anon"), {true, "", ""}},
        {Basic("nocolon"), {false, "", "-"}},
        {"basic " + Basic("alice:pw1").substr(6), {false, "", "-"}},
        {"Basic !!!!", {false, "", "-"}},
        {"  " + Basic("alice:pw1"), {false, "", "-"}},
        {Basic("alice:pw1") + " \r\n", {true, "alice", "w"}},
    };
    for (const auto& [header, expected] : cases) EXPECT_EQ(Authorize(header), expected) << header;
}

TEST_F(RPCAuthTest, ConstantTimeEqual)
{
    EXPECT_TRUE(ConstantTimeEqual("", ""));
    EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
    EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
    EXPECT_FALSE(ConstantTimeEqual("abc", ""));
    EXPECT_FALSE(ConstantTimeEqual("", "abc"));
    // If bytes were compared by wrapping around the shorter text, these would look equal, so the
    // difference in length has to count by itself.
    EXPECT_FALSE(ConstantTimeEqual("abcabc", "abc"));
    EXPECT_FALSE(ConstantTimeEqual("abc", "abcabc"));
}

TEST_F(RPCAuthTest, UserAndPasswordAreStoredSaltedAndAccepted)
{
    ASSERT_TRUE(SetCommandLine({"-rpcuser=bob", "-rpcpassword=secret"}));
    ASSERT_TRUE(InitRPCAuthentication());
    ASSERT_EQ(g_rpc_credentials.size(), 1u);
    EXPECT_EQ(g_rpc_credentials[0][0], "bob");
    EXPECT_EQ(g_rpc_credentials[0][1].size(), 32u);
    EXPECT_EQ(g_rpc_credentials[0][2], Hash(g_rpc_credentials[0][1], "secret"));
    EXPECT_TRUE(std::get<0>(Authorize(Basic("bob:secret"))));
    EXPECT_FALSE(std::get<0>(Authorize(Basic("bob:secret:x"))));
}

TEST_F(RPCAuthTest, StartRefusals)
{
    // The reasons in turn: a colon in the password, an entry without salt and hash, one with a
    // field too many, and an unknown value for the cookie permissions.
    const std::vector<std::vector<std::string>> refused{
        {"-rpcuser=bob", "-rpcpassword=a:b"},
        {"-rpcpassword=x", "-rpcauth=bad"},
        {"-rpcpassword=x", "-rpcauth=a:s$h:w:x"},
        {"-rpccookieperms=everyone"},
    };
    for (const auto& args : refused) {
        ClearRPCAuthentication();
        ASSERT_TRUE(SetCommandLine(args));
        EXPECT_FALSE(InitRPCAuthentication()) << args.back();
    }
    ClearRPCAuthentication();
    // The later -norpcauth cancels the -rpcauth before it, so the one remaining entry comes from
    // -rpcpassword.
    ASSERT_TRUE(SetCommandLine({"-rpcpassword=x", "-rpcauth=", "-norpcauth"}));
    EXPECT_TRUE(InitRPCAuthentication());
    EXPECT_EQ(g_rpc_credentials.size(), 1u);
}

TEST_F(RPCAuthTest, AuthFileSkipsBadLines)
{
    const fs::path path = fs::temp_directory_path() / ("rpcauth_test_" + std::to_string(::getpid()));
    {
        // The inner scope closes the stream, so the content is written out before initialization
        // reads the file.
        std::ofstream file{path};
        // Three of the five lines are usable; broken and the blank line are skipped, and the
        // carriage return after w is trimmed.
        file << "a:s$h\nb:s$h\nbroken\n\nc:s$h:w\r\n";
    }
    ASSERT_TRUE(SetCommandLine({"-rpcpassword=x", "-rpcauthfile=" + fs::PathToString(path), "-rpcauthfile=/nonexistent/x"}));
    EXPECT_TRUE(InitRPCAuthentication());
    fs::remove(path);
    // One entry for -rpcpassword plus three from the file; the path that doesn't exist doesn't
    // stop the start.
    ASSERT_EQ(g_rpc_credentials.size(), 4u);
    EXPECT_EQ(g_rpc_credentials[3], (std::vector<std::string>{"c", "s", "h", "w"}));
}

TEST_F(RPCAuthTest, WhitelistsIntersectAndSetTheDefault)
{
    ASSERT_TRUE(SetCommandLine({"-rpcpassword=x", "-rpcwhitelist=bob:getblockcount,getbestblockhash",
                                "-rpcwhitelist=bob:getblockcount", "-rpcwhitelist=carol", "-rpcwhitelist=dan:a, b",
                                "-rpcwhitelist=carol:uptime"}));
    ASSERT_TRUE(InitRPCAuthentication());
    // Lists for one user intersect, so bob keeps getblockcount. The bare carol gives an empty
    // list, and the later uptime can't widen it. In dan's list the comma and the space each split,
    // so the gap between them becomes an entry too.
    EXPECT_EQ(g_rpc_method_whitelists["bob"], (std::set<std::string>{"getblockcount"}));
    EXPECT_EQ(g_rpc_method_whitelists["carol"], (std::set<std::string>{}));
    EXPECT_EQ(g_rpc_method_whitelists["dan"], (std::set<std::string>{"", "a", "b"}));
    EXPECT_TRUE(g_rpc_whitelist_default_empty);
    // Giving whitelists turned the empty default on, so eve, who has no list, may call nothing.
    EXPECT_TRUE(GetRPCWhitelistFor("eve").empty());

    ClearRPCAuthentication();
    ASSERT_TRUE(SetCommandLine({"-rpcpassword=x", "-rpcwhitelist=bob:uptime", "-rpcwhitelistdefault=0"}));
    ASSERT_TRUE(InitRPCAuthentication());
    EXPECT_FALSE(g_rpc_whitelist_default_empty);
    // With the default off, an unlisted user gets methods such as help, while bob stays bound to
    // his list.
    EXPECT_EQ(GetRPCWhitelistFor("eve").count("help"), 1u);
    EXPECT_EQ(GetRPCWhitelistFor("bob"), (std::set<std::string>{"uptime"}));
}

} // namespace
