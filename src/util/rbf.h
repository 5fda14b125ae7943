#ifndef ORRINDEL_UTIL_RBF_H
#define ORRINDEL_UTIL_RBF_H

#include <cstdint>

/** Highest input sequence number that still signals that a transaction may be replaced. */
inline constexpr uint32_t MAX_BIP125_RBF_SEQUENCE = 0xfffffffd;

/** True when some input's nSequence is at most MAX_BIP125_RBF_SEQUENCE; false for a transaction
 *  without inputs. Works on any transaction type with a `vin` list of inputs carrying `nSequence`,
 *  so this utility layer needs no transaction definitions. */
template <typename Tx>
bool SignalsReplaceByFee(const Tx& tx)
{
    for (const auto& txin : tx.vin) {
        if (txin.nSequence <= MAX_BIP125_RBF_SEQUENCE) return true;
    }
    return false;
}

#endif // ORRINDEL_UTIL_RBF_H
