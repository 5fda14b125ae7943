/*
 * Tests drive the RPC server through its public calls and compare replies and errors as exact JSON
 * text. Warm-up, the running flag, the timer factory, the active-call list and the settings belong
 * to the whole process, so tests that change them put them back or, for warm-up, end it through a
 * shared helper. Commands are mostly local records appended by pointer to a local table, which
 * keeps the global table unchanged and requires the record to outlive its use there. Failures
 * arrive as thrown JSON values, which ThrownError hands back for comparison.
 */
#include <rpc/server.h>

#include <node/context.h>
#include <rpc/server_util.h>
#include <rpc/util.h>

#include "rpc/rpc_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace {
using rpc_test::Json;
using rpc_test::ThrownError;

/** Commands run only after warm-up; the first test that needs them ends it (once per process). */
void LeaveWarmup()
{
    // The query makes this helper usable from tests in any order, also when a filter runs one test
    // alone: the first caller ends warm-up and later calls do nothing.
    if (QueryRPCWarmup()) EndRPCWarmup();
}

/** A record whose actor reports the positional parameters it received. */
CRPCCommand Echo(std::vector<std::pair<std::string, bool>> arg_names)
{
    return CRPCCommand{"test", "echo",
                       [](const JSONRPCRequest& request, JsonValue& result, bool) {
                           // By the time the actor runs, named parameters have been turned into an
                           // array, so the result shows that conversion. Returning true marks the
                           // call as handled.
                           result = request.params;
                           return true;
                       },
                       std::move(arg_names), 1};
}

// Runs the record directly, without a table lookup, so the tests using it need no LeaveWarmup
// call.
JsonValue Named(const CRPCCommand& record, const std::string& params)
{
    JSONRPCRequest request;
    request.method = record.name;
    request.params = Json(params);
    JsonValue result;
    EXPECT_TRUE(ExecuteRPCCommand(record, request, result, true));
    return result;
}

// Checks the shared error code here and returns the message alone, so a caller's table has to list
// nothing but texts.
std::string NamedError(const CRPCCommand& record, const std::string& params)
{
    JSONRPCRequest request;
    request.method = record.name;
    request.params = Json(params);
    const JsonValue error = ThrownError([&] {
        JsonValue result;
        ExecuteRPCCommand(record, request, result, true);
    });
    EXPECT_EQ(error["code"].AsInt<int>(), -8);
    return error["message"].get_str();
}

// The first test, so that in a whole-binary run warm-up is still on.
TEST(RPCServerState, WarmupAnswersEveryMethodWithTheStatusText)
{
    std::string status;
    // The query also fills in the status text through the pointer. Warm-up is not switched on
    // again here, so under shuffled or repeated runs the test can only be skipped.
    if (!QueryRPCWarmup(&status)) GTEST_SKIP() << "warm-up already ended in this process";
    EXPECT_EQ(status, "RPC server started");
    UpdateRPCWarmupStatus("Loading block index…");
    // A known and an unknown name must get the same answer: the warm-up check comes before the
    // name lookup, otherwise "nosuch" would report -32601.
    for (const std::string method : {"uptime", "nosuch"}) {
        const JsonValue error = ThrownError([&] { g_rpc_command_table.Execute(method, rpc_test::Request(method, "[]")); });
        EXPECT_EQ(error.WriteJson(), R"({"code":-28,"message":"Loading block index…"})");
    }
    EndRPCWarmup();
    EXPECT_FALSE(QueryRPCWarmup(&status));
    // Ending warm-up changes the flag but keeps the last status text, which the query still writes
    // when it returns false.
    EXPECT_EQ(status, "Loading block index…");
    EXPECT_TRUE(g_rpc_command_table.Execute("uptime", rpc_test::Request("uptime", "[]")).IsNumber());
}

TEST(RPCCommandRecord, FromAFactory)
{
    // The record is given just a category and a factory; its name and argument names must be taken
    // from the RPCHelpMan that the factory returns.
    const CRPCCommand help{"control", []() {
                               return RPCHelpMan{"help", "", {{"command", RPCArg::Type::STR, RPCArg::Optional::OMITTED, ""}},
                                                 RPCResult{RPCResult::Kind::String, "", ""}, "",
                                                 [](const RPCHelpMan&, const JSONRPCRequest&) -> JsonValue { return "x"; }};
                           }};
    EXPECT_EQ(help.name, "help");
    EXPECT_EQ(help.category, "control");
    // The false flag marks an ordinary parameter, in contrast to the true ones that are gathered
    // into an options object in the NamedToPositionalParams test.
    EXPECT_EQ(help.arg_names, (std::vector<std::pair<std::string, bool>>{{"command", false}}));
}

TEST(RPCCommandTable, StartsWithTheFiveControlCommands)
{
    // The comparison is exact and in sorted order, so a command appended to the global table by
    // another test would break it.
    EXPECT_EQ(g_rpc_command_table.ListCommands(),
              (std::vector<std::string>{"getrpcinfo", "getrpcwhitelist", "help", "stop", "uptime"}));
}

TEST(RPCCommandTable, RemovalKeepsTheNameAndTheOthers)
{
    RPCCommandTable table;
    const CRPCCommand a = Echo({});
    // Equal in content to a but at another address: removal has to tell records apart by pointer,
    // not by name or fields.
    const CRPCCommand b = Echo({});
    table.appendCommand("echo", &a);
    table.appendCommand("echo", &b);
    // The pointer a is appended a second time, yet after one successful removal the next one must
    // return false, so no registration of a may be left behind.
    table.appendCommand("echo", &a);
    EXPECT_FALSE(table.RemoveCommand("nosuch", &a));
    EXPECT_TRUE(table.RemoveCommand("echo", &a));
    EXPECT_FALSE(table.RemoveCommand("echo", &a));
    EXPECT_TRUE(table.RemoveCommand("echo", &b));
    const auto names = table.ListCommands();
    EXPECT_NE(std::find(names.begin(), names.end(), "echo"), names.end());
    // While warm-up is on, Execute would answer with the warm-up error instead of reaching the
    // empty record list.
    LeaveWarmup();
    const JsonValue error = ThrownError([&] { table.Execute("echo", rpc_test::Request("echo", "[]")); });
    EXPECT_EQ(error.WriteJson(), R"({"code":-32601,"message":"Method not found"})");
    // A name without records is left out of the help listing instead of being read.
    EXPECT_EQ(table.HelpText("echo", rpc_test::Request("help", "[]")), "help: unknown command: echo");
}

TEST(RPCCommandTable, RemovalWaitsForRunningCalls)
{
    LeaveWarmup();
    std::mutex mutex;
    std::condition_variable cv;
    // The two flags form a handshake: entered tells the test that the actor is running, release
    // lets the actor finish. Both are guarded by the mutex and waited on with predicates, so a
    // notification sent before the wait is not lost.
    bool entered = false;
    bool release = false;
    const CRPCCommand slow{"test", "slow",
                           [&](const JSONRPCRequest&, JsonValue& result, bool) {
                               std::unique_lock<std::mutex> lock(mutex);
                               entered = true;
                               cv.notify_all();
                               // Waiting gives up the mutex, which the test thread needs in order
                               // to see entered and to set release.
                               cv.wait(lock, [&] { return release; });
                               result = 1;
                               return true;
                           },
                           {}, 2};
    RPCCommandTable table;
    table.appendCommand("slow", &slow);
    // The async policy forces a real thread; a deferred call would start at get(), and the wait
    // for entered below would hang. The future is declared after the table, record and flags, so
    // its blocking destructor runs while they still exist.
    auto call = std::async(std::launch::async, [&] { return table.Execute("slow", rpc_test::Request("slow", "[]")); });
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return entered; });
    }
    auto removal = std::async(std::launch::async, [&] { return table.RemoveCommand("slow", &slow); });
    // The actor is still blocked, so the removal must be pending. Returning earlier would let an
    // owner destroy a record whose actor is still running.
    EXPECT_EQ(removal.wait_for(std::chrono::milliseconds{200}), std::future_status::timeout);
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(removal.get());
    EXPECT_EQ(call.get().AsInt<int>(), 1);
}

TEST(RPCCommandTable, DecliningRecordPassesToTheNextWithTheLastHandlerFlag)
{
    LeaveWarmup();
    std::vector<bool> flags;
    const CRPCCommand first{"test", "x", [&](const JSONRPCRequest&, JsonValue&, bool last) {
                                // Returning false declines the call and hands it to the next
                                // record. With two records the flags are false for the first and
                                // true for the second, which also shows that records are tried in
                                // the order they were appended.
                                flags.push_back(last);
                                return false;
                            }, {}, 3};
    const CRPCCommand second{"test", "x", [&](const JSONRPCRequest&, JsonValue& result, bool last) {
                                 flags.push_back(last);
                                 result = "second";
                                 return true;
                             }, {}, 4};
    RPCCommandTable table;
    table.appendCommand("x", &first);
    table.appendCommand("x", &second);
    EXPECT_EQ(table.Execute("x", rpc_test::Request("x", "[]")).get_str(), "second");
    EXPECT_EQ(flags, (std::vector<bool>{false, true}));
}

TEST(RPCCommandTable, EscapingExceptionsBecomeErrorObjects)
{
    struct Case {
        std::function<void()> thrower;
        std::string error;
    };
    // A type error and a general exception map to different codes, with their text as the message,
    // while a thrown JSON error must pass through unchanged and not be wrapped again.
    const std::vector<Case> cases{
        {[] { throw JsonValue::type_error("wrong kind"); }, R"({"code":-3,"message":"wrong kind"})"},
        {[] { throw std::runtime_error("broken"); }, R"({"code":-1,"message":"broken"})"},
        {[] { throw MakeJSONRPCError(-5, "as is"); }, R"({"code":-5,"message":"as is"})"},
    };
    for (const Case& c : cases) {
        const CRPCCommand record{"test", "t", [&](const JSONRPCRequest&, JsonValue&, bool) -> bool {
                                     c.thrower();
                                     // Not reached, since every thrower throws; it gives the
                                     // lambda the return value its signature asks for.
                                     return true;
                                 }, {}, 5};
        JsonValue result;
        const JsonValue error = ThrownError([&] { ExecuteRPCCommand(record, rpc_test::Request("t", "[]"), result, true); });
        EXPECT_EQ(error.WriteJson(), c.error);
        // The list is shared by the process, so it is read under its own mutex, and only after the
        // failed call has returned. An entry left here would also show up in getrpcinfo later.
        std::lock_guard<std::mutex> lock(g_active_rpc_commands.mutex);
        EXPECT_TRUE(g_active_rpc_commands.commands.empty()) << "the active entry is removed on failure";
    }
}

TEST(RPCCommandTable, AppendIsRefusedWhileRunningAndInterruptStopsTheServer)
{
    RPCCommandTable table;
    const CRPCCommand a = Echo({});
    StartRPC();
    // The table is closed to additions while the server runs, even a local table that is not
    // serving calls, because the running flag is global.
    EXPECT_THROW(table.appendCommand("echo", &a), NonFatalCheckError);
    EXPECT_NO_THROW(ThrowIfRPCStopped());
    // Needed for the later tests too: they append commands, which would throw if the running flag
    // stayed set.
    InterruptRPC();
    EXPECT_FALSE(IsRPCRunning());
    EXPECT_EQ(ThrownError([] { ThrowIfRPCStopped(); }).WriteJson(), R"({"code":-9,"message":"Shutting down"})");
    table.appendCommand("echo", &a); // allowed again once interrupted
    EXPECT_TRUE(table.RemoveCommand("echo", &a));
}

TEST(NamedToPositionalParams, Table)
{
    const CRPCCommand ab = Echo({{"a", false}, {"b", false}});
    const CRPCCommand abc = Echo({{"a", false}, {"b", false}, {"c", false}});
    // Parameters flagged true take no position of their own; they become members of the options
    // parameter that follows them, so this record has two positions, a and options.
    const CRPCCommand a_options = Echo({{"a", false}, {"x", true}, {"y", true}, {"options", false}});
    const CRPCCommand a_options_x = Echo({{"a", false}, {"x", true}, {"options", false}});
    // The bar separates alternative names for one position, so either name fills position 0.
    const CRPCCommand alias = Echo({{"first|alt", false}});
    struct Case {
        const CRPCCommand* record;
        std::string params;
        std::string positional;
    };
    // Gaps before a given parameter become null, so b alone gives [null,2], while absent trailing
    // ones are dropped, so a alone gives [1]. The args array fills the leading positions: [1,2]
    // plus c gives [1,2,3]. Gathered options follow the declared order, not the caller's, so y
    // then x comes out as x, y.
    const std::vector<Case> cases{
        {&ab, R"({"b":2})", "[null,2]"},
        {&ab, R"({"a":1})", "[1]"},
        {&ab, "{}", "[]"},
        {&abc, R"({"args":[1,2],"c":3})", "[1,2,3]"},
        {&abc, R"({"args":[1]})", "[1]"},
        {&a_options, R"({"x":1})", R"([null,{"x":1}])"},
        {&a_options, R"({"a":0,"y":2,"x":1})", R"([0,{"x":1,"y":2}])"},
        {&alias, R"({"alt":7})", "[7]"},
    };
    for (const Case& c : cases) EXPECT_EQ(Named(*c.record, c.params).WriteJson(), c.positional) << c.params;

    // Built by hand to hold the name a twice. Both members must survive being written as text and
    // parsed again in NamedError, or the conversion would have no duplicate to reject.
    JsonValue twice{JsonValue::Object};
    twice.AppendMember("a", 1);
    twice.AppendMember("a", 2);
    // In the third case args fills position 1, which is options because x takes no position, so
    // the named x clashes with it. In the fourth, args is not an array and is therefore treated as
    // an ordinary, unknown name.
    const std::vector<std::pair<const CRPCCommand*, std::string>> errors{
        {&a_options, R"({"options":{"x":1},"x":1})"},
        {&abc, R"({"args":[1,2],"a":5})"},
        {&a_options_x, R"({"args":[1,{}],"x":2})"},
        {&ab, R"({"args":"text"})"},
        {&ab, twice.WriteJson()},
    };
    // Matched to the cases above by index: a case added there needs its message at the same place
    // here, or the loop compares wrong pairs or reads past the end.
    const std::vector<std::string> messages{
        "Parameter options conflicts with parameter x",
        "Parameter a specified twice both as positional and named argument",
        "Cannot specify both 'options' and named parameter x",
        "Unknown named parameter args",
        "Parameter a specified multiple times",
    };
    for (size_t i = 0; i < errors.size(); ++i) {
        EXPECT_EQ(NamedError(*errors[i].first, errors[i].second), messages[i]) << errors[i].second;
    }
}

TEST(RPCCommandTable, HelpListsByCategoryWithoutHiddenCommands)
{
    LeaveWarmup();
    // The category "hidden" keeps a command out of the full listing, but help for its exact name
    // still works, as checked below.
    const CRPCCommand hidden{"hidden", []() {
                                 return RPCHelpMan{"secretcmd", "Hidden one.", {}, RPCResult{RPCResult::Kind::None, "", ""},
                                                   "", [](const RPCHelpMan&, const JSONRPCRequest&) -> JsonValue { return {}; }};
                             }};
    RPCCommandTable table;
    table.appendCommand("secretcmd", &hidden);
    const JSONRPCRequest request = rpc_test::Request("help", "[]");
    const std::string all = table.HelpText("", request);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // the Control section comes first, with its commands sorted.
    EXPECT_EQ(all.rfind("== Control ==\ngetrpcinfo\n", 0), 0u) << all;
    EXPECT_EQ(all.find("secretcmd"), std::string::npos);
    EXPECT_NE(all.find("\nuptime"), std::string::npos);
    EXPECT_NE(all.back(), '\n');
    EXPECT_EQ(table.HelpText("secretcmd", request).rfind("secretcmd\n", 0), 0u);
    EXPECT_EQ(table.HelpText("nosuch", request), "help: unknown command: nosuch");
    EXPECT_TRUE(table.ListArgConversions(request).IsArray());
}

TEST(ExecuteJSONRPCRequest, ReplyShapes)
{
    LeaveWarmup();
    JSONRPCRequest request = rpc_test::Request("uptime", "[]");
    request.id = JsonValue{7};
    request.json_version = JsonRpcVersion::V2;
    // The second argument turns a thrown error into a reply. A version 2 success carries no error
    // member, and the key order is part of the check.
    const JsonValue ok = ExecuteJSONRPCRequest(request, true);
    EXPECT_EQ(ok.MemberKeys(), (std::vector<std::string>{"jsonrpc", "result", "id"}));

    // Without a version set, the reply has both result and error, one of them null.
    JSONRPCRequest legacy = rpc_test::Request("nosuch", "[]");
    legacy.id = JsonValue{"a"};
    EXPECT_EQ(ExecuteJSONRPCRequest(legacy, true).WriteJson(),
              R"({"result":null,"error":{"code":-32601,"message":"Method not found"},"id":"a"})");
    // With false the same error leaves the function as an exception instead of a reply.
    EXPECT_THROW(ExecuteJSONRPCRequest(legacy, false), JsonValue);
}

TEST(ControlCommands, GetrpcinfoListsItself)
{
    LeaveWarmup();
    const JsonValue info = g_rpc_command_table.Execute("getrpcinfo", rpc_test::Request("getrpcinfo", "[]"));
    // The call is itself active while it builds its answer, so one entry is expected; more would
    // mean an earlier call left its entry behind. The assertion also guards the index 0 below.
    ASSERT_EQ(info["active_commands"].Size(), 1u);
    EXPECT_EQ(info["active_commands"][0]["method"].get_str(), "getrpcinfo");
    EXPECT_TRUE(info["logpath"].IsString());
}

TEST(ControlCommands, StopAsksTheNodeAndCapsItsWait)
{
    LeaveWarmup();
    // This request has no context, so the command fails before it can ask any node to shut down.
    EXPECT_EQ(ThrownError([] { g_rpc_command_table.Execute("stop", rpc_test::Request("stop", "[]")); }).WriteJson(),
              R"({"code":-32603,"message":"Node context not found"})");

    node::NodeContext node;
    int requests = 0;
    node.shutdown_request = [&] {
        ++requests;
        return true;
    };
    JSONRPCRequest request = rpc_test::Request("stop", "[150]");
    // The context must hold a NodeContext pointer of exactly this type; the accessor tests below
    // show other contents being rejected.
    request.context = &node;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(g_rpc_command_table.Execute("stop", request).get_str(), "Orrindel stopping");
    // Only a lower bound is tested, since a busy machine can lengthen the wait but not shorten it.
    // The cap is checked as a constant, because waiting it out would take ten seconds.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds{150});
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(MAX_STOP_WAIT_MILLIS, 10'000);

    node.shutdown_request = [] { return false; };
    EXPECT_EQ(ThrownError([&] { g_rpc_command_table.Execute("stop", request); })["code"].AsInt<int>(), -1);
}

// ---- Timers ----

struct FakeTimer : RPCTimerBase {
    std::function<void()> func;
    std::shared_ptr<std::atomic<int>> destroyed; // timers may outlive their factory in the server's map
    // Destroying a timer is how it is cancelled, so this count stands for cancelled timers; the
    // stored callbacks are not run in these tests.
    ~FakeTimer() override { ++*destroyed; }
};

struct FakeTimers : RPCTimerInterface {
    // Non-owning pointers: the caller of NewTimer owns the timers, and an entry may be followed
    // only while its timer lives.
    std::vector<FakeTimer*> made;
    std::vector<int64_t> delays;
    std::shared_ptr<std::atomic<int>> destroyed{std::make_shared<std::atomic<int>>(0)};
    const char* Name() override { return "fake"; }
    std::unique_ptr<RPCTimerBase> NewTimer(std::function<void()> func, int64_t millis) override
    {
        auto timer = std::make_unique<FakeTimer>();
        timer->func = std::move(func);
        timer->destroyed = destroyed;
        // Recorded before the return, which passes ownership to the caller.
        made.push_back(timer.get());
        delays.push_back(millis);
        return timer;
    }
};

TEST(RPCTimers, ReplacementCancelsTheEarlierTimerOfTheName)
{
    // Relies on no factory being installed yet, so every test that installs one has to clear it
    // again.
    EXPECT_EQ(ThrownError([] { RPCRunLater("relock", [] {}, 1); }).WriteJson(),
              R"({"code":-32603,"message":"No timer handler registered for RPC"})");
    FakeTimers timers;
    FakeTimers other;
    SetRPCTimerFactory(&timers);
    // Neither call may have an effect: a factory is already set, and clearing names a factory that
    // is not the installed one. The empty other.made and the three recorded delays confirm it.
    SetRPCTimerFactoryIfUnset(&other);
    ClearRPCTimerFactory(&other);
    RPCRunLater("relock", [] {}, 2);
    RPCRunLater("relock", [] {}, 3);
    RPCRunLater("other", [] {}, 4);
    EXPECT_TRUE(other.made.empty());
    // RPCRunLater takes seconds and the factory gets milliseconds, so 2 becomes 2000.
    EXPECT_EQ(timers.delays, (std::vector<int64_t>{2000, 3000, 4000}));
    EXPECT_EQ(*timers.destroyed, 1) << "the first relock timer is cancelled by the second";
    ClearRPCTimerFactory(&timers);
    EXPECT_THROW(RPCRunLater("relock", [] {}, 1), JsonValue);
    // Still one: clearing the factory leaves pending timers alone, and a failed RPCRunLater must
    // not cancel the timer already stored under its name.
    EXPECT_EQ(*timers.destroyed, 1);
}

TEST(RPCTimers, InstallAndRunLaterMayRace)
{
    // Workers queue timers while the service installs and removes its factory.
    FakeTimers timers;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        while (!done) {
            // Between removal and the next installation the call throws by design; an exception
            // leaving the thread function would terminate the process.
            try {
                RPCRunLater("t", [] {}, 1);
            } catch (const JsonValue&) {
            }
        }
    });
    for (int i = 0; i < 200; ++i) {
        SetRPCTimerFactory(&timers);
        // Each round ends with the factory cleared, so the server keeps no pointer to the local
        // object after the test.
        ClearRPCTimerFactory(&timers);
    }
    done = true;
    // The worker may still be inside the factory, so it has to finish before timers and done are
    // destroyed. Passing means that no crash or deadlock occurred.
    worker.join();
    SUCCEED();
}

TEST(RPCServerState, DeprecatedRPCEnabledIsExactAndCaseSensitive)
{
    EXPECT_FALSE(DeprecatedRPCEnabled("oldcall"));
    JsonValue list{JsonValue::Array};
    list.AppendElement("oldcall");
    g_args_manager.OverrideSetting("-deprecatedrpc", list);
    EXPECT_TRUE(DeprecatedRPCEnabled("oldcall"));
    EXPECT_FALSE(DeprecatedRPCEnabled("OldCall"));
    EXPECT_FALSE(DeprecatedRPCEnabled("oldcal"));
    // Drops every forced setting, not just this one, so that later tests in the process do not see
    // the override.
    g_args_manager.LockSettings([](common::Settings& s) { s.forced_values.clear(); });
}

// ---- Node-context accessors ----

TEST(NodeContextAccessors, MissingContextOrComponent)
{
    // The typed variable matters: a bare nullptr would be stored as another type and repeat the
    // wrong-type case instead of testing a null node pointer.
    node::NodeContext* null_node = nullptr;
    const std::vector<std::any> no_context{std::any{}, std::any{42}, std::any{null_node}};
    for (const std::any& context : no_context) {
        EXPECT_EQ(ThrownError([&] { EnsureAnyNodeContext(context); }).WriteJson(),
                  R"({"code":-32603,"message":"Node context not found"})");
        // The context is checked before the component, so the code is -32603 here and not the -33
        // of a missing mempool.
        EXPECT_EQ(ThrownError([&] { EnsureAnyNodeMempool(context); })["code"].AsInt<int>(), -32603);
    }
    node::NodeContext node;
    const std::any context{&node};
    // Comparing addresses shows that the accessor returns the caller's own node and not a copy.
    EXPECT_EQ(&EnsureAnyNodeContext(context), &node);
    // The node is valid but has no components, so each accessor must fail with its own message,
    // and the mempool and peer manager with their own codes as well.
    const std::vector<std::pair<std::function<void()>, std::string>> cases{
        {[&] { EnsureAnyNodeArgs(context); }, R"({"code":-32603,"message":"Node args not found"})"},
        {[&] { EnsureAnyNodeMempool(context); }, R"({"code":-33,"message":"Mempool disabled or instance not found"})"},
        {[&] { EnsureAnyNodeChainman(context); }, R"({"code":-32603,"message":"Node chainman not found"})"},
        {[&] { EnsureAnyNodeFeeEstimator(context); }, R"({"code":-32603,"message":"Fee estimation disabled"})"},
        {[&] { EnsureNodePeerman(node); },
         R"({"code":-31,"message":"Error: Peer-to-peer functionality missing or disabled"})"},
    };
    for (const auto& [call, error] : cases) EXPECT_EQ(ThrownError(call).WriteJson(), error);
}

} // namespace
