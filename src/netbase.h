// Proxy settings of outgoing connections.

#ifndef ORRINDEL_NETBASE_H
#define ORRINDEL_NETBASE_H

#include <netaddress.h>

#include <string>
#include <string_view>
#include <utility>

/** Whether `path` names a local-socket proxy. No text does on this platform: always false. */
bool IsUnixSocketPath(std::string_view path);

/** A SOCKS5 proxy: an address, or (where the platform has them) a local socket path. */
class Proxy
{
public:
    CService address;                 //!< the default for the path form: "::" port 0
    std::string unix_socket_path;     //!< empty for the address form
    bool is_unix_socket{false};       //!< the proxy is given as a path
    bool randomize_credentials{false}; //!< fresh credentials per connection (Tor stream isolation)

    Proxy() = default;
    explicit Proxy(const CService& address_in, bool randomize = false)
        : address{address_in}, randomize_credentials{randomize}
    {
    }
    explicit Proxy(std::string socket_path, bool randomize = false)
        : unix_socket_path{std::move(socket_path)}, is_unix_socket{true}, randomize_credentials{randomize}
    {
    }

    /** The path form is valid when IsUnixSocketPath accepts its path; the address form when its
     *  address has usable bytes (the port is not tested). */
    bool IsValid() const { return is_unix_socket ? IsUnixSocketPath(unix_socket_path) : address.HasUsableBytes(); }
};

#endif // ORRINDEL_NETBASE_H
