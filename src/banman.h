// The ban manager: its defaults, as the option table shows them.

#ifndef ORRINDEL_BANMAN_H
#define ORRINDEL_BANMAN_H

#include <cstdint>

/** Seconds a manual ban lasts unless given otherwise ("-bantime"): one day. */
inline constexpr int64_t DEFAULT_MISBEHAVING_BANTIME{60 * 60 * 24};

#endif // ORRINDEL_BANMAN_H
