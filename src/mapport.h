// Port mapping: its defaults, as the option table shows them.

#ifndef ORRINDEL_MAPPORT_H
#define ORRINDEL_MAPPORT_H

inline constexpr bool DEFAULT_UPNP{false};
inline constexpr bool DEFAULT_NATPMP{true};

#endif // ORRINDEL_MAPPORT_H
