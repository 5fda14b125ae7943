// A destination taken from a key manager for a transaction that may not be made: kept when the transaction is,
// handed back to the manager otherwise (also when the reservation is destroyed unused).

#ifndef ORRINDEL_WALLET_RESERVED_DESTINATION_H
#define ORRINDEL_WALLET_RESERVED_DESTINATION_H

#include <addresstype.h>
#include <outputtype.h>
#include <util/result.h>

#include <cstdint>

namespace wallet {

class CWallet;
class ScriptPubKeyMan;

/**
 * Holds at most one reserved destination of one output type. Takes no lock itself: its users hold the wallet lock
 * while they acquire, commit, release or destroy it. The wallet outlives it. Not copyable.
 */
class ReservedDestination
{
public:
    /** Reserves nothing yet. */
    ReservedDestination(CWallet* wallet, OutputType type) : m_wallet{wallet}, m_type{type} {}
    ReservedDestination(const ReservedDestination&) = delete;
    ReservedDestination& operator=(const ReservedDestination&) = delete;
    /** Gives back anything still reserved. */
    ~ReservedDestination();

    /**
     * The reserved destination, reserving one from the active manager of the type and branch on the first call;
     * later calls return the same destination without asking the manager again. Errors: "Error: No %s addresses
     * available." without an active manager, or the manager's own refusal (nothing is reserved then).
     */
    util::Result<CTxDestination> Acquire(bool internal);
    /** Keeps the reserved destination for good; the reservation is empty afterwards. */
    void Commit();
    /** Gives the reserved destination back to the manager; the reservation is empty afterwards. */
    void Release();

private:
    CWallet* const m_wallet;                  //!< not owned
    ScriptPubKeyMan* m_manager{nullptr};      //!< the manager asked by the last Acquire; not owned
    const OutputType m_type;
    int64_t m_index{-1};                      //!< -1: nothing reserved
    CTxDestination m_destination{CNoDestination{}};
    bool m_internal{false};                   //!< the manager reserved it from its change keys
};

} // namespace wallet

#endif // ORRINDEL_WALLET_RESERVED_DESTINATION_H
