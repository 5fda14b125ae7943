/*
 * Runs the check of port and address options on parsed command lines and compares both its verdict
 * and the errors it reports. The fixture's message handler gathers the errors while a test runs,
 * and each command line gets a fresh argument manager, so no option value carries over. The table
 * pairs the arguments with the single message expected, or with none.
 */
#include <common/args.h>
#include <init/host_port_options.h>
#include <init/report.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class HostPortOptionsTest : public ::testing::Test
{
protected:
    std::vector<std::string> m_errors;

    void SetUp() override
    {
        SetInitMessageHandler([this](const bilingual_str& message, bool is_error) {
            // The untranslated text keeps the comparison independent of the user's language.
            // Messages that are not errors are dropped, so they cannot upset a case that expects
            // an empty list.
            if (is_error) m_errors.push_back(message.untranslated);
        });
    }
    // The handler captured a pointer to this fixture, so it must be removed before the fixture is
    // destroyed. A message reported later would otherwise write to a list that is gone.
    void TearDown() override { SetInitMessageHandler(nullptr); }

    //! Parses the arguments into a manager that knows the checked options, then runs the check.
    bool Check(const std::vector<std::string>& arguments)
    {
        ArgsManager args;
        for (const char* name : {"-port", "-rpcport", "-i2psam", "-onion", "-proxy", "-bind", "-rpcbind",
                                 "-torcontrol", "-whitebind", "-zmqpubhashblock", "-zmqpubhashtx", "-zmqpubrawblock",
                                 "-zmqpubrawtx", "-zmqpubsequence", "-zmqpubhashwallettx", "-zmqpubrawwallettx"}) {
            args.AddArg(name, "", ArgsManager::ANY_VALUE, ArgGroup::CONNECTION_OPTIONS);
        }
        std::vector<const char*> argv{"orrindeld"};
        for (const std::string& argument : arguments) argv.push_back(argument.c_str());
        std::string error;
        // The ASSERT macros return without a value and cannot be used in a function that returns
        // bool, so a failed parse is recorded here and the check still runs.
        EXPECT_TRUE(args.ParseCommandLine(int(argv.size()), argv.data(), error)) << error;
        return CheckHostPortOptions(args);
    }
};

TEST_F(HostPortOptionsTest, Cases)
{
    struct Case {
        std::vector<std::string> arguments;
        std::string error; //!< "" when the values are acceptable
    };
    const std::vector<Case> cases{
        {{}, ""},
        {{"-port=0"}, "Invalid port specified in -port: '0'"},
        {{"-port=65536"}, "Invalid port specified in -port: '65536'"},
        {{"-port=abc"}, "Invalid port specified in -port: 'abc'"},
        {{"-port="}, "Invalid port specified in -port: ''"},
        {{"-port=+-1"}, "Invalid port specified in -port: '+-1'"},
        {{"-port= 1"}, "Invalid port specified in -port: ' 1'"},
        {{"-port=+8333"}, ""},
        {{"-port=08333"}, ""},
        {{"-port=65535", "-rpcport=1"}, ""},
        {{"-rpcport=0"}, "Invalid port specified in -rpcport: '0'"},
        {{"-bind=127.0.0.1:53334=onion"}, ""},
        {{"-bind=127.0.0.1:0"}, "Invalid port specified in -bind: '127.0.0.1:0'"},
        {{"-bind=127.0.0.1:0=onion"}, "Invalid port specified in -bind: '127.0.0.1:0=onion'"},
        {{"-proxy=127.0.0.1:9050=ipv4"}, ""},
        {{"-proxy=127.0.0.1:a"}, "Invalid port specified in -proxy: '127.0.0.1:a'"},
        {{"-proxy=127.0.0.1:a=tor"}, "Invalid port specified in -proxy: '127.0.0.1:a=tor'"},
        // Not cut at "=": the "=onion" makes the port text invalid.
        {{"-onion=127.0.0.1:9050=onion"}, "Invalid port specified in -onion: '127.0.0.1:9050=onion'"},
        {{"-rpcbind=::1"}, ""},
        {{"-rpcbind=[::1]:8332"}, ""},
        {{"-rpcbind=[::1]:0"}, "Invalid port specified in -rpcbind: '[::1]:0'"},
        {{"-rpcbind=localhost"}, ""},
        {{"-zmqpubrawtx=tcp://127.0.0.1:28332"}, ""},
        {{"-zmqpubrawwallettx=tcp://127.0.0.1:0"}, ""},
        {{"-zmqpubhashblock=127.0.0.1:x"}, "Invalid port specified in -zmqpubhashblock: '127.0.0.1:x'"},
        // Local sockets have no port; the prefixes count only as the publishers match them.
        {{"-zmqpubrawtx=ipc:///tmp/z/tx.sock"}, ""},
        {{"-zmqpubsequence=unix:/tmp/z/b.sock"}, ""},
        {{"-zmqpubrawwallettx=unix:relative.sock"}, ""},
        {{"-zmqpubrawtx=127.0.0.1:0"}, "Invalid port specified in -zmqpubrawtx: '127.0.0.1:0'"},
        {{"-zmqpubrawtx=UNIX:/p"}, "Invalid port specified in -zmqpubrawtx: 'UNIX:/p'"},
        {{"-zmqpubrawtx=IPC:///p"}, "Invalid port specified in -zmqpubrawtx: 'IPC:///p'"},
        {{"-zmqpubhashtx=tcp://127.0.0.1:notaport"}, ""},
        // Only the publishers take local sockets.
        {{"-rpcbind=unix:/p"}, "Invalid port specified in -rpcbind: 'unix:/p'"},
        {{"-whitebind=noban,relay@127.0.0.1:8335"}, ""},
        {{"-torcontrol=127.0.0.1:"}, "Invalid port specified in -torcontrol: '127.0.0.1:'"},
        {{"-i2psam=127.0.0.1:7656"}, ""},
        // Every value of a list is examined, in order.
        {{"-bind=127.0.0.1:1", "-bind=127.0.0.1:99999", "-bind=127.0.0.1:0"},
         "Invalid port specified in -bind: '127.0.0.1:99999'"},
        // The plain ports come first, whatever the order on the command line.
        {{"-bind=127.0.0.1:0", "-port=0"}, "Invalid port specified in -port: '0'"},
        {{"-whitebind=1.2.3.4:0", "-rpcbind=[::1]:0"}, "Invalid port specified in -rpcbind: '[::1]:0'"},
    };
    for (const Case& c : cases) {
        // All cases run in one fixture, so the errors of the case before must go, or the exact
        // comparisons below would count them again.
        m_errors.clear();
        const bool ok{Check(c.arguments)};
        EXPECT_EQ(ok, c.error.empty()) << c.arguments.front();
        if (c.error.empty()) {
            EXPECT_TRUE(m_errors.empty()) << c.arguments.front();
        } else {
            EXPECT_EQ(m_errors, std::vector<std::string>{c.error}) << c.arguments.front();
        }
    }
}

} // namespace
