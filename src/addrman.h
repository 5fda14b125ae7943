// The address manager's entries.

#ifndef ORRINDEL_ADDRMAN_H
#define ORRINDEL_ADDRMAN_H

#include <netaddress.h>
#include <serialize.h>

#include <cstdint>
#include <type_traits>

/**
 * One address-manager entry: an announced address with the peer it came from and the history of
 * connections to it. Only the address, the source, the last success time and the failed-attempt
 * count are stored; the other fields are rebuilt when the file is read.
 */
class AddrInfo : public CAddress
{
public:
    int64_t m_last_attempt_time{0};         //!< seconds; 0 = never
    int64_t m_last_counted_attempt_time{0}; //!< seconds of the last attempt counted as a failure; 0 = never
    CNetAddr m_source;                      //!< the peer that first announced this address (no port)
    int64_t m_last_success_time{0};         //!< seconds; 0 = never
    int32_t m_failed_attempts{0};           //!< counted failures since the last success
    int32_t nRefCount{0};                   //!< new-table slots that refer to the entry
    bool fInTried{false};
    int32_t m_random_pos{-1}; //!< index in the random order; -1 until placed

    AddrInfo() = default;
    AddrInfo(const CAddress& addr, const CNetAddr& source) : CAddress{addr}, m_source{source} {}

    /** With CAddress::SerParams: the address record (its version word chooses its own encoding),
     *  then the source in the parameters' encoding, the last success time (8 bytes) and the
     *  failed-attempt count (4 bytes). */
    SERIALIZE_METHODS(AddrInfo, obj)
    {
        using Base = std::conditional_t<std::is_const_v<Type>, const CAddress, CAddress>;
        READWRITE(static_cast<Base&>(obj), obj.m_source, obj.m_last_success_time, obj.m_failed_attempts);
    }
};

/** Address-manager consistency checks run every this many operations ("-checkaddrman"); 0 never. */
inline constexpr int32_t DEFAULT_ADDRMAN_CONSISTENCY_CHECKS{0};

#endif // ORRINDEL_ADDRMAN_H
