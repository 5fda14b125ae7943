// One recipient of a payment the wallet makes: where to pay, how much, and whether the fee comes out of it.

#ifndef ORRINDEL_WALLET_PAYMENT_RECIPIENT_H
#define ORRINDEL_WALLET_PAYMENT_RECIPIENT_H

#include <addresstype.h>
#include <consensus/amount.h>

namespace wallet {

/** One element of the ordered recipient list of a payment. Plain value type. */
struct PaymentRecipient {
    CTxDestination destination; //!< its output script is ScriptForDestination's
    CAmount amount{0};          //!< value of the output before any fee is subtracted
    bool subtract_fee{false};   //!< the fee is taken out of this output's amount
};

} // namespace wallet

#endif // ORRINDEL_WALLET_PAYMENT_RECIPIENT_H
