#ifndef ORRINDEL_INTERFACES_ECHO_H
#define ORRINDEL_INTERFACES_ECHO_H

#include <memory>
#include <string>

namespace interfaces {

/** The object behind the "echoipc" RPC command. Stateless; any thread. */
class Echo
{
public:
    virtual ~Echo() = default;

    /** A copy of the text. */
    virtual std::string echo(const std::string& echo) = 0;
};

std::unique_ptr<Echo> CreateEcho();

} // namespace interfaces

#endif // ORRINDEL_INTERFACES_ECHO_H
