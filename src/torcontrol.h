// Tor control: its defaults, as the option table shows them.

#ifndef ORRINDEL_TORCONTROL_H
#define ORRINDEL_TORCONTROL_H

#include <cstdint>
#include <string>

inline constexpr uint16_t DEFAULT_TOR_CONTROL_PORT{9051};
/** The control address used without "-torcontrol": the local host on the default control port. */
inline const std::string DEFAULT_TOR_CONTROL{"127.0.0.1:" + std::to_string(DEFAULT_TOR_CONTROL_PORT)};
/** An onion service is created automatically ("-listenonion"). */
inline constexpr bool DEFAULT_LISTEN_ONION{true};
/** The command that starts Tor when it is not running ("-torexecute"). */
inline constexpr const char* DEFAULT_TOR_EXECUTE{"tor"};

#endif // ORRINDEL_TORCONTROL_H
