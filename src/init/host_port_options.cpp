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
};

// Checked in this order; the first bad value is the one reported.
constexpr std::array<HostPortOption, 14> HOST_PORT_OPTIONS{{
    {"-i2psam", false},
    {"-onion", false},
    {"-proxy", true},
    {"-bind", true},
    {"-rpcbind", false},
    {"-torcontrol", false},
    {"-whitebind", false},
    {"-zmqpubhashblock", false},
    {"-zmqpubhashtx", false},
    {"-zmqpubrawblock", false},
    {"-zmqpubrawtx", false},
    {"-zmqpubsequence", false},
    {"-zmqpubhashwallettx", false},
    {"-zmqpubrawwallettx", false},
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
