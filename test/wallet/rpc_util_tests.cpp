// Which wallet a wallet RPC request reaches (endpoint, caller restriction, only loaded wallet), the endpoint name's
// decoding, the wallet context lookup, the mapping of failed loads to RPC errors, the common argument readers, and
// the wallet command table's entries.

#include <wallet/rpc/util.h>

#include <chainparams.h>
#include <json/json_value.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <util/check.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/rpc/wallet.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using wallet::CWallet;

// Expected when the URI names a wallet the request cannot have. The text is the same for a wallet
// that isn't loaded and for one that the caller's restriction hides, so the reply doesn't reveal
// which it was.
const std::string NOT_LOADED{"Requested wallet does not exist or is not loaded"};
// Expected when the URI names no wallet and the caller can reach none, even if wallets outside its
// restriction are loaded.
const std::string NO_WALLET{"No wallet is loaded. Load a wallet using loadwallet or create a new one with "
                            "createwallet. (Note: A default wallet is no longer automatically created)"};
// Expected for an unrestricted request that names no wallet while several are loaded. A
// restriction to "w1" settles the choice, so the same list then gives no such error.
const std::string MULTIPLE{"Multiple wallets are loaded. Please select which wallet to use by requesting the RPC "
                           "through the /wallet/<walletname> URI path."};

/** The code and message of the JSON-RPC error the call throws; fails the test when it throws none. */
template <typename F>
std::pair<int, std::string> RpcError(F&& call)
{
    // RPC errors are thrown as JsonValue objects, so only that type is caught. Any other exception
    // passes through to the test framework and fails the test there.
    try {
        call();
    } catch (const JsonValue& error) {
        return {error["code"].AsInt<int>(), error["message"].get_str()};
    }
    // The non-fatal form is needed because the fatal assertions can only be used in functions
    // returning void. The pair returned next matches no expected error, so the caller's comparison
    // fails too.
    ADD_FAILURE() << "no RPC error thrown";
    return {0, ""};
}

/** The in-memory wallet databases are stamped with the network's message start. */
std::shared_ptr<CWallet> MakeWallet(const std::string& name)
{
    // Selected here rather than in the fixture because the load-error test uses this helper
    // without a fixture.
    SelectChainParams(NetworkType::Regtest);
    return std::make_shared<CWallet>(nullptr, name, wallet::MakeInMemorySQLiteDatabase());
}

// The framework builds a new fixture object for each test, so every test starts with an empty
// wallet list.
class WalletRpcUtilTest : public ::testing::Test
{
protected:
    // Puts the wallet straight into the context's list, at the end, so indices into
    // m_context.wallets follow the order of the Load calls. Tests below depend on those positions.
    void Load(const std::string& name, uint64_t flags = wallet::WALLET_FLAG_DESCRIPTORS)
    {
        auto wallet{MakeWallet(name)};
        wallet->InitWalletFlags(flags);
        m_context.wallets.push_back(wallet);
    }

    // The request points at the fixture's context instead of copying it. Changes to the wallet
    // list made after this call are therefore visible through the request, and the request must
    // not outlive the fixture.
    JSONRPCRequest Request(const std::string& uri, const std::string& restriction)
    {
        JSONRPCRequest request;
        request.uri = uri;
        request.wallet_restriction = restriction;
        // The std::any must hold exactly a WalletContext pointer, since a value of another type is
        // reported as a missing context.
        request.context = &m_context;
        return request;
    }

    wallet::WalletContext m_context;
};

// Escapes are decoded only when complete and hexadecimal: "%20" becomes a space, while "a%2" and
// "a%zz" keep their text. A plus sign stays a plus sign, and the "/wallet/" prefix is
// case-sensitive and must open the URI.
TEST_F(WalletRpcUtilTest, EndpointNameIsTheDecodedRestOfAWalletPath)
{
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"/wallet/my%20wallet", "my wallet"},
        {"/wallet/a%2Fb", "a/b"},
        {"/wallet/sub/dir", "sub/dir"}, // nothing is split off at a further "/"
        {"/wallet/a%2", "a%2"},
        {"/wallet/a%zz", "a%zz"},
        {"/wallet/a+b", "a+b"},
        {"/wallet/", ""},
        {"/Wallet/x", std::nullopt},
        {"/wallet", std::nullopt},
        {"/", std::nullopt},
        {"", std::nullopt},
        {"/x/wallet/y", std::nullopt},
    };
    for (const auto& [uri, expected] : cases) {
        // The sentinel separates an endpoint with an empty name from no endpoint at all:
        // "/wallet/" must overwrite it with "", whereas "/wallet" must leave it as it is.
        std::string name{"untouched"};
        const bool is_endpoint{wallet::EndpointWalletName(Request(uri, ""), name)};
        EXPECT_EQ(is_endpoint, expected.has_value()) << uri;
        EXPECT_EQ(name, expected.value_or("untouched")) << uri;
    }
}

TEST_F(WalletRpcUtilTest, SelectsTheWalletByRestrictionThenEndpointThenTheOnlyOne)
{
    // The code decides how a row is read, not the wallet name: with code 0 an empty name means
    // that the wallet named "" is selected, and with any other code the name is ignored.
    struct Case {
        std::vector<std::string> loaded;
        std::string uri;
        std::string restriction;
        std::string wallet;  // the selected wallet's name when no error is expected
        int code{0};
        std::string message; // the error's
    };
    // Names are compared exactly, so "W1" doesn't find "w1" and a restriction to "w1" doesn't
    // match a wallet called "w1 ". The restriction "-" stands for no wallet, even when one named
    // "-" is loaded.
    const Case cases[] = {
        // Unrestricted.
        {{"w1", "w2"}, "/", "", "", -19, MULTIPLE},
        {{}, "/", "", "", -18, NO_WALLET},
        {{"anything"}, "/", "", "anything", 0, ""},
        {{""}, "/", "", "", 0, ""},
        {{"w1", "w2"}, "/wallet/w2", "", "w2", 0, ""},
        {{"my wallet", "w2"}, "/wallet/my%20wallet", "", "my wallet", 0, ""},
        {{"w1", ""}, "/wallet/", "", "", 0, ""},
        {{"w1"}, "/wallet/w3", "", "", -18, NOT_LOADED},
        {{"w1"}, "/wallet/W1", "", "", -18, NOT_LOADED},
        // Restricted to one wallet: it alone is reachable, and other wallets are never revealed.
        {{"w1", "w2"}, "/", "w1", "w1", 0, ""},
        {{"w1", "w2"}, "/wallet/w1", "w1", "w1", 0, ""},
        {{"w1", "w2"}, "/wallet/w2", "w1", "", -18, NOT_LOADED},
        {{"w2"}, "/", "w1", "", -18, NO_WALLET},
        {{"w2"}, "/wallet/w1", "w1", "", -18, NOT_LOADED},
        {{"w1 "}, "/", "w1", "", -18, NO_WALLET},
        // Restricted to no wallet at all.
        {{"w1"}, "/", "-", "", -18, NO_WALLET},
        {{"w1"}, "/wallet/w1", "-", "", -18, NOT_LOADED},
        {{"-"}, "/wallet/-", "-", "", -18, NOT_LOADED},
    };
    for (const Case& c : cases) {
        // All rows share one fixture, so wallets left from the previous row would change which
        // wallet counts as the only one.
        m_context.wallets.clear();
        for (const std::string& name : c.loaded) Load(name);
        const JSONRPCRequest request{Request(c.uri, c.restriction)};
        const std::string label{c.uri + " restricted to '" + c.restriction + "'"};
        if (c.code == 0) {
            std::shared_ptr<CWallet> wallet;
            ASSERT_NO_THROW(wallet = wallet::GetWalletForJSONRPCRequest(request)) << label;
            // Fatal, because the next line dereferences the pointer.
            ASSERT_TRUE(wallet) << label;
            EXPECT_EQ(wallet->GetName(), c.wallet) << label;
        } else {
            EXPECT_EQ(RpcError([&] { wallet::GetWalletForJSONRPCRequest(request); }),
                      std::make_pair(c.code, c.message))
                << label;
        }
    }
}

TEST_F(WalletRpcUtilTest, EndpointSelectionFollowsTheListAsItChanges)
{
    for (const char* name : {"w0", "w1", "w2", "w3"}) Load(name);
    const auto select{[&](const std::string& name) {
        return wallet::GetWalletForJSONRPCRequest(Request("/wallet/" + name, ""));
    }};
    // Compares pointers, not names, so the result must be the very object held in the list.
    EXPECT_EQ(select("w2"), m_context.wallets[2]);
    // Positions shift when a wallet before it goes.
    m_context.wallets.erase(m_context.wallets.begin());
    // With w0 erased the list is w1, w2, w3, so w2 has moved from index 2 to 1 and w3 from 3 to 2.
    EXPECT_EQ(select("w2"), m_context.wallets[1]);
    EXPECT_EQ(select("w3"), m_context.wallets[2]);
    // A wallet that went is not found, and a new object of the same name is the one found.
    const std::shared_ptr<CWallet> old_w1{m_context.wallets[0]};
    // old_w1 still owns the erased wallet. The lookup must fail although the object is alive, and
    // the later Load("w1") cannot reuse its address, which keeps the inequality check meaningful.
    m_context.wallets.erase(m_context.wallets.begin());
    EXPECT_EQ(RpcError([&] { select("w1"); }), std::make_pair(-18, NOT_LOADED));
    Load("w1");
    EXPECT_NE(select("w1"), old_w1);
    // The list is now w2, w3, w1: the reloaded wallet went to the end and w2 moved to the front.
    EXPECT_EQ(select("w1"), m_context.wallets.back());
    EXPECT_EQ(select("w2"), m_context.wallets[0]);
}

// A request in help mode trips an internal check instead of producing an RPC error, hence the
// different exception type expected here.
TEST_F(WalletRpcUtilTest, SelectionNeedsExecuteModeAndAContext)
{
    Load("w1");
    JSONRPCRequest help{Request("/", "")};
    help.mode = JSONRPCRequest::HELP;
    EXPECT_THROW(wallet::GetWalletForJSONRPCRequest(help), NonFatalCheckError);

    // Three ways to lack a context: an empty any, one holding the wrong type, and one holding the
    // right pointer type but null. All must give the same error, not a bad cast or a null
    // dereference.
    for (std::any context : {std::any{}, std::any{42}, std::any{static_cast<wallet::WalletContext*>(nullptr)}}) {
        JSONRPCRequest request{Request("/", "")};
        request.context = context;
        EXPECT_EQ(RpcError([&] { wallet::GetWalletForJSONRPCRequest(request); }),
                  std::make_pair(-32603, std::string{"Wallet context not found"}));
    }
    // Comparing addresses shows that the caller gets the original context by reference, not a
    // copy.
    EXPECT_EQ(&wallet::RequireWalletContext(std::any{&m_context}), &m_context);
}

// A null pointer means the name argument was not given, while a pointer to an empty string names
// the wallet "". The endpoint "/wallet/" therefore agrees with the empty name and conflicts with
// "a".
TEST_F(WalletRpcUtilTest, EndpointAndNameArgumentMustAgree)
{
    const std::string differ{"The RPC endpoint wallet and the wallet name parameter specify different wallets"};
    const std::string neither{"Either the RPC endpoint wallet or the wallet name parameter must be provided"};
    const std::string a{"a"};
    const std::string b{"b"};
    const std::string empty;
    EXPECT_EQ(wallet::EnsureSameWalletName(Request("/wallet/a", ""), nullptr), "a");
    EXPECT_EQ(wallet::EnsureSameWalletName(Request("/wallet/a", ""), &a), "a");
    EXPECT_EQ(wallet::EnsureSameWalletName(Request("/", ""), &b), "b");
    EXPECT_EQ(wallet::EnsureSameWalletName(Request("/wallet/my%20w", ""), nullptr), "my w");
    EXPECT_EQ(wallet::EnsureSameWalletName(Request("/wallet/", ""), &empty), "");
    EXPECT_EQ(RpcError([&] { wallet::EnsureSameWalletName(Request("/wallet/a", ""), &b); }),
              std::make_pair(-8, differ));
    EXPECT_EQ(RpcError([&] { wallet::EnsureSameWalletName(Request("/wallet/", ""), &a); }),
              std::make_pair(-8, differ));
    EXPECT_EQ(RpcError([&] { wallet::EnsureSameWalletName(Request("/", ""), nullptr); }),
              std::make_pair(-8, neither));
}

// What triggers the error is the null wallet, not the status: SUCCESS with no wallet still throws
// -4. The value 99 matches no listed status and gets the general code -4 as well.
TEST(WalletRpcLoadError, StatusGivesTheCodeAndTheLoadsOwnText)
{
    using wallet::DatabaseStatus;
    const std::pair<DatabaseStatus, int> cases[] = {
        {DatabaseStatus::SUCCESS, -4},         {DatabaseStatus::BAD_PATH, -4},
        {DatabaseStatus::BAD_FORMAT, -18},     {DatabaseStatus::ALREADY_LOADED, -35},
        {DatabaseStatus::ALREADY_EXISTS, -36}, {DatabaseStatus::NOT_FOUND, -18},
        {DatabaseStatus::CREATE_FAILED, -4},   {DatabaseStatus::LOAD_FAILED, -4},
        {DatabaseStatus::VERIFY_FAILED, -4},   {DatabaseStatus::ENCRYPT_FAILED, -4},
        {DatabaseStatus::BAD_BACKUP_FILE, -8}, {static_cast<DatabaseStatus>(99), -4},
    };
    // The two texts differ so that the check can tell which one is sent: the RPC message carries
    // the original, not the translation.
    const bilingual_str error{"Wallet already loading.", "translated"};
    for (const auto& [status, code] : cases) {
        EXPECT_EQ(RpcError([&] { wallet::ThrowWalletLoadError(nullptr, status, error); }),
                  std::make_pair(code, std::string{"Wallet already loading."}))
            << static_cast<int>(status);
    }
    // Once there is a wallet nothing is thrown, even with a failure status.
    const auto loaded{MakeWallet("w")};
    EXPECT_NO_THROW(wallet::ThrowWalletLoadError(loaded, DatabaseStatus::LOAD_FAILED, error));
}

// A null JsonValue stands for an omitted argument and falls back to the wallet's flags; an
// explicit value is taken before them.
TEST_F(WalletRpcUtilTest, CommonArgumentsFollowTheWalletsFlags)
{
    Load("plain");
    Load("reuse", wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_AVOID_REUSE);
    Load("watch", wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    const CWallet& plain{*m_context.wallets[0]};
    const CWallet& reuse{*m_context.wallets[1]};
    const CWallet& watch{*m_context.wallets[2]};

    EXPECT_EQ(wallet::LabelFromParam(JsonValue{}), "");
    EXPECT_EQ(wallet::LabelFromParam(JsonValue{""}), "");
    // Only a label that is exactly "*" is refused, not every label containing an asterisk.
    EXPECT_EQ(wallet::LabelFromParam(JsonValue{"**"}), "**");
    EXPECT_EQ(RpcError([] { wallet::LabelFromParam(JsonValue{"*"}); }),
              std::make_pair(-11, std::string{"Invalid label name"}));

    EXPECT_FALSE(wallet::AvoidReuseParam(plain, JsonValue{}));
    EXPECT_TRUE(wallet::AvoidReuseParam(reuse, JsonValue{}));
    EXPECT_FALSE(wallet::AvoidReuseParam(plain, JsonValue{false}));
    EXPECT_FALSE(wallet::AvoidReuseParam(reuse, JsonValue{false}));
    EXPECT_TRUE(wallet::AvoidReuseParam(reuse, JsonValue{true}));
    // Asking for reuse avoidance needs the wallet flag, so an explicit true is an error here,
    // while an explicit false is accepted on either wallet.
    EXPECT_EQ(RpcError([&] { wallet::AvoidReuseParam(plain, JsonValue{true}); }),
              std::make_pair(-4, std::string{"wallet does not have the \"avoid reuse\" feature enabled"}));

    // The default follows the disabled-private-keys flag: false for plain, true for watch. Unlike
    // avoid-reuse, an explicit value overrides it in both directions.
    EXPECT_FALSE(wallet::IncludeWatchOnlyParam(JsonValue{}, plain));
    EXPECT_TRUE(wallet::IncludeWatchOnlyParam(JsonValue{}, watch));
    EXPECT_TRUE(wallet::IncludeWatchOnlyParam(JsonValue{true}, plain));
    EXPECT_FALSE(wallet::IncludeWatchOnlyParam(JsonValue{false}, watch));

    // This wallet was never encrypted, so there is nothing to unlock and the check passes.
    EXPECT_NO_THROW(wallet::RequireUnlockedWallet(plain));
    // The wallet has the descriptor flag, so it is refused even with also_create set.
    EXPECT_EQ(RpcError([&] { wallet::RequireLegacySPKM(*m_context.wallets[0], /*also_create=*/true); }),
              std::make_pair(-4, std::string{"Only legacy wallets are supported by this command"}));
}

TEST(WalletRpcCommandTable, EntriesMatchTheirFactoriesAndStayPut)
{
    // Some commands' help shows example addresses, which need the network's parameters; run alone, no earlier test
    // has chosen them.
    SelectChainParams(NetworkType::Regtest);
    const std::span<const CRPCCommand> table{wallet::WalletRpcCommandTable()};
    ASSERT_FALSE(table.empty());
    // A second call must return the same storage, so pointers to entries stay usable between
    // calls.
    EXPECT_EQ(wallet::WalletRpcCommandTable().data(), table.data());
    std::set<std::string> names;
    std::set<intptr_t> ids;
    for (const CRPCCommand& entry : table) {
        EXPECT_EQ(entry.category, entry.name == "fundrawtransaction" ? "rawtransactions" : "wallet") << entry.name;
        EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
        // A repeated id would mean two entries share one factory, as when a row is copied and only
        // its name changed.
        EXPECT_TRUE(ids.insert(entry.unique_id).second) << entry.name;
        // The id is the factory's function pointer stored as an integer. Casting it back and
        // calling it builds the command's description, whose name and argument names must equal
        // those in the table.
        const RPCHelpMan description{reinterpret_cast<RPCDescriptionFactory>(entry.unique_id)()};
        EXPECT_EQ(description.m_name, entry.name);
        EXPECT_EQ(description.ArgNames(), entry.arg_names) << entry.name;
    }
    for (const char* name : {"createwallet", "listwalletdir", "listwallets", "loadwallet", "unloadwallet"}) {
        EXPECT_TRUE(names.count(name)) << name;
    }
    // The private-key sweep is the node's command (the blockchain table's last row), which the loader serves.
    EXPECT_EQ(table.size(), 71U);
    EXPECT_FALSE(names.count("sweepprivkeys"));
    // The first and last names pin the ends of the table, so a row added at either end shows up
    // here as well as in the count.
    EXPECT_EQ(table.front().name, "fundrawtransaction");
    EXPECT_EQ(table.back().name, "walletprocesspsbt");
}

} // namespace
