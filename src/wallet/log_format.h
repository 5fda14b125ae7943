// The pattern of a wallet log line together with the place of the call that logs it.

#ifndef ORRINDEL_WALLET_LOG_FORMAT_H
#define ORRINDEL_WALLET_LOG_FORMAT_H

#include <util/string.h>

#include <source_location>

namespace wallet {

/**
 * A wallet log pattern with the place of the call that logs it. The rate limit of log lines counts per place, and
 * every wallet and key-manager line passes through one function each: the caller's place is taken here, where the
 * pattern is checked, so that one busy caller cannot silence the others.
 */
template <unsigned N>
struct WalletLogFormat {
    util::ConstevalFormatString<N> pattern;
    std::source_location location;

    consteval WalletLogFormat(const char* text, std::source_location loc = std::source_location::current())
        : pattern{text}, location{loc} {}
};

} // namespace wallet

#endif // ORRINDEL_WALLET_LOG_FORMAT_H
