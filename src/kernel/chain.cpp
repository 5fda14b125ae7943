/*
 * Names a chainstate role on a stream; the operator delegates to the named function, so both give
 * the same text and the same failure.
 */
#include <kernel/chain.h>

#include <ostream>

std::ostream& ChainstateRoleText(std::ostream& os, ChainstateRole role)
{
    switch (role) {
    case ChainstateRole::NORMAL: return os << "normal";
    case ChainstateRole::BACKGROUND: return os << "background";
    case ChainstateRole::ASSUMEDVALID: return os << "assumedvalid";
    }
    os.setstate(std::ios_base::failbit);
    return os;
}

std::ostream& operator<<(std::ostream& os, ChainstateRole role) { return ChainstateRoleText(os, role); }
