#include <init/host_port_options.h>

#include <common/args.h>
#include <common/messages.h>
#include <init/report.h>
#include <util/strencodings.h>

#include <array>
#include <cstdint>
#include <string>

namespace {

struct HostPortOption {
    const char* m_name;
    bool m_cut_at_last_equals; //!< the value may end in "=<tag>" ("-proxy" network, "-bind" onion)
    bool m_local_socket;       //!< a value beginning "ipc://" or "unix:" names a local socket, which has no port
};

// Checked in this order; the first bad value is the one reported.
constexpr std::array<HostPortOption, 14> HOST_PORT_OPTIONS{{
    {"-i2psam", false, false},
    {"-onion", false, false},
    {"-proxy", true, false},
    {"-bind", true, false},
    {"-rpcbind", false, false},
    {"-torcontrol", false, false},
    {"-whitebind", false, false},
    {"-zmqpubhashblock", false, true},
    {"-zmqpubhashtx", false, true},
    {"-zmqpubrawblock", false, true},
    {"-zmqpubrawtx", false, true},
    {"-zmqpubsequence", false, true},
    {"-zmqpubhashwallettx", false, true},
    {"-zmqpubrawwallettx", false, true},
}};

} // namespace

bool CheckHostPortOptions(const ArgsManager& args)
{
    for (const char* const option : {"-port", "-rpcport"}) {
        if (!args.IsOptionGiven(option)) continue;
        const std::string value{args.GetStringOption(option, "")};
        uint16_t port{0};
        if (!ParseUnsigned16(value, &port) || port == 0) {
            return ReportInitError(common::InvalidPortMessage(option, value));
        }
    }
    for (const HostPortOption& option : HOST_PORT_OPTIONS) {
        for (const std::string& value : args.GetStringList(option.m_name)) {
            // The ZeroMQ publishers match these prefixes exactly as written, so "UNIX:/p" is still checked.
            if (option.m_local_socket && (value.starts_with("ipc://") || value.starts_with("unix:"))) continue;
            std::string address{value};
            if (option.m_cut_at_last_equals) {
                const size_t equals{address.rfind('=')};
                if (equals != std::string::npos) address.erase(equals);
            }
            // Only whether the port part is usable counts here; the address is parsed by its user.
            uint16_t port{0};
            std::string host;
            if (!SplitHostAndPort(address, port, host)) {
                return ReportInitError(common::InvalidPortMessage(option.m_name, value));
            }
        }
    }
    return true;
}
