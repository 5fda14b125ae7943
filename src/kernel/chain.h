#ifndef ORRINDEL_KERNEL_CHAIN_H
#define ORRINDEL_KERNEL_CHAIN_H

#include <cstdint>
#include <iosfwd>

/** What a chainstate is for: the only or fully validated one, the one validating history behind a snapshot, or one
 *  loaded from a snapshot whose history is not yet validated. */
enum class ChainstateRole : int32_t {
    NORMAL = 0,
    BACKGROUND = 1,
    ASSUMEDVALID = 2,
};

/** Writes "normal", "background" or "assumedvalid"; for any other value writes nothing and sets the fail bit. */
std::ostream& ChainstateRoleText(std::ostream& os, ChainstateRole role);

/** For log lines. */
std::ostream& operator<<(std::ostream& os, ChainstateRole role);

#endif // ORRINDEL_KERNEL_CHAIN_H
