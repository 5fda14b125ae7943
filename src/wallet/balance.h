// The wallet's balances as one value: what the balance walk gives and what the wallet keeps of its last answers.

#ifndef ORRINDEL_WALLET_BALANCE_H
#define ORRINDEL_WALLET_BALANCE_H

#include <consensus/amount.h>

namespace wallet {

//! The wallet's balances in base units.
struct WalletBalance {
    CAmount m_trusted{0};                      //!< trusted and at least the minimum depth
    CAmount m_untrusted_pending{0};            //!< untrusted, unconfirmed, in the mempool
    CAmount m_immature{0};                     //!< immature coinbase outputs
    CAmount m_watch_only_trusted{0};
    CAmount m_watch_only_untrusted_pending{0};
    CAmount m_watch_only_immature{0};

    bool operator==(const WalletBalance&) const = default;
};

} // namespace wallet

#endif // ORRINDEL_WALLET_BALANCE_H
