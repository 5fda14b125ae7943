// Port mapping: its defaults, as the option table shows them.

#ifndef ORRINDEL_MAPPORT_H
#define ORRINDEL_MAPPORT_H

inline constexpr bool DEFAULT_UPNP{false};
inline constexpr bool DEFAULT_NATPMP{true};

/** The user asked for NAT-PMP/PCP ("-natpmp" given true): a first failed mapping is a warning, not a debug line.
 *  Written at start-up before port mapping runs. */
inline bool g_natpmp_explicitly_enabled{false};

#endif // ORRINDEL_MAPPORT_H
