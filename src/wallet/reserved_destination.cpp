// Reservations of destinations for transactions that may not be made.

#include <wallet/reserved_destination.h>

#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

namespace wallet {

ReservedDestination::~ReservedDestination()
{
    Release();
}

util::Result<CTxDestination> ReservedDestination::Acquire(bool internal)
{
    m_manager = m_wallet->ScriptPubKeyManFor(m_type, internal);
    if (!m_manager) return util::ResultError{NoAddressesAvailableError(m_type)};
    if (m_index == -1) {
        KeyPoolEntry entry; // stamped now, no key, not internal: the manager fills in what it reserved
        int64_t index{-1};
        auto reserved{m_manager->AcquireReservedDestination(m_type, internal, index, entry)};
        if (!reserved) return reserved;
        m_index = index;
        m_destination = *reserved;
        m_internal = entry.internal;
    }
    return m_destination;
}

void ReservedDestination::Commit()
{
    if (m_index != -1) m_manager->CommitReservedDestination(m_index, m_type);
    m_index = -1;
    m_destination = CNoDestination{};
}

void ReservedDestination::Release()
{
    if (m_index != -1) m_manager->ReleaseReservedDestination(m_index, m_internal, m_destination);
    m_index = -1;
    m_destination = CNoDestination{};
}

} // namespace wallet
