// What a wallet transaction means for the wallet: the credit, debit and change of outputs and transactions, the
// amounts cached in the records, what was received, sent and paid as fee, which transactions are trusted, and the
// balances and address groupings built from them.

#ifndef ORRINDEL_WALLET_RECEIVE_H
#define ORRINDEL_WALLET_RECEIVE_H

#include <addresstype.h>
#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <primitives/transaction_identifier.h>
#include <wallet/balance.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/transaction.h>

#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace wallet {

class CWallet;

// Amounts lie in the money range (0 to MAX_MONEY); a value or running sum outside it throws std::runtime_error
// "<function>: value out of range" (the available credit: "CachedTxGetAvailableCredit : value out of range"), and
// nothing is cached by a computation that throws. Filters are OwnershipType bits; an output matches a filter when
// its ownership shares a bit with it.

/** Wallet lock held. The ownership of the output the outpoint names when its transaction is recorded and the index
 *  is within its outputs; otherwise ISMINE_NO. */
OwnershipType InputOwnershipViaWalletTx(const CWallet& wallet, const COutPoint& outpoint);
/** Wallet lock held. The wallet owns the script and it either has no destination or its destination has no
 *  address-book entry other than a change entry. */
bool ScriptIsChange(const CWallet& wallet, const CScript& script);
/** Wallet lock held. ScriptIsChange of the output's script. */
bool OutputIsChange(const CWallet& wallet, const CTxOut& output);
/** Takes the wallet lock. Every input spends a recorded output matching the filter; true without inputs. */
bool AllInputsOwned(const CWallet& wallet, const CTransaction& tx, unsigned int filter);

/** Takes the wallet lock. The value when the output's ownership matches the filter, else 0. */
CAmount OutputGetCredit(const CWallet& wallet, const CTxOut& output, unsigned int filter);
/** The sum of OutputGetCredit over the outputs. */
CAmount TxGetCredit(const CWallet& wallet, const CTransaction& tx, unsigned int filter);
/** Wallet lock held. The value when the output is change, else 0. */
CAmount OutputGetChange(const CWallet& wallet, const CTxOut& output);
/** Takes the wallet lock. The sum of OutputGetChange over the outputs. */
CAmount TxGetChange(const CWallet& wallet, const CTransaction& tx);

// The cached amounts: the caller holds the wallet lock, the record's caches are written (the wallet resets them).

/** The cache step for DEBIT, CREDIT and IMMATURE_CREDIT at slot filter (0 to 7): the wallet's debit or
 *  TxGetCredit, computed once until the caches are reset. */
CAmount CachedTxAmount(const CWallet& wallet, const CWalletTx& wtx, CachedAmountType type, unsigned int filter);
/** 0 without inputs or when filter has no ownership bit; else the debit of filter & ISMINE_ALL. */
CAmount CachedTxDebit(const CWallet& wallet, const CWalletTx& wtx, unsigned int filter);
/** CachedTxDebit is positive. */
bool CachedTxIsFromWallet(const CWallet& wallet, const CWalletTx& wtx, unsigned int filter);

//! Where a walk takes the records' amounts from: their caches, or worked out anew from the outputs, the spends and
//! the address book (the "-walletcheckcoins" reference walks, which a stale cached amount must not mislead).
enum class AmountSource { CACHED, FRESH };

/** Wallet lock held. The record's debit of filter & ISMINE_ALL is positive, taken from source. */
bool TxIsFromWallet(const CWallet& wallet, const CWalletTx& wtx, unsigned int filter, AmountSource source);
/** 0 for an immature coinbase or when filter has no ownership bit; else the credit of filter & ISMINE_ALL. */
CAmount CachedTxCredit(const CWallet& wallet, const CWalletTx& wtx, unsigned int filter);
/** The credit of an immature coinbase confirmed in a block, for the whole filter; 0 otherwise. */
CAmount CachedTxImmatureCredit(const CWallet& wallet, const CWalletTx& wtx, unsigned int filter);
/** The credit of the outputs no wallet transaction spends, without outputs to already spent-from scripts unless
 *  filter has ISMINE_USED or the wallet lacks "avoid_reuse"; 0 for an immature coinbase. Cached (per whole filter)
 *  only when filter & ISMINE_ALL is a single ownership bit. */
CAmount CachedTxGetAvailableCredit(const CWallet& wallet, const CWalletTx& wtx,
                                   unsigned int filter = ISMINE_SPENDABLE);
/** TxGetChange, computed once until the caches are reset. */
CAmount CachedTxChange(const CWallet& wallet, const CWalletTx& wtx);

//! One output listed by CWalletTx::GetAmounts.
struct OutputEntry {
    CTxDestination destination;
    CAmount amount;
    int32_t vout;

    friend bool operator==(const OutputEntry&, const OutputEntry&) = default;
};

//! Wallet transaction ids found trusted during one computation, shared over every transaction it visits.
using TrustedParents = std::set<Txid>;

/** Wallet lock held. Confirmed: trusted; block-conflicted: not. Otherwise trusted only in the mempool, with
 *  "-spendzeroconfchange" on, a positive debit, and every input spending a spendable (not watch-only) output of a
 *  recorded, trusted parent; an input naming an output the parent lacks makes it untrusted. Parents found trusted
 *  join trusted_parents. The debits come from source. */
bool IsTrustedWalletTx(const CWallet& wallet, const CWalletTx& wtx, TrustedParents& trusted_parents,
                       AmountSource source = AmountSource::CACHED);
/** Takes the wallet lock; a fresh set of trusted parents. */
bool IsTrustedWalletTx(const CWallet& wallet, const CWalletTx& wtx);

/** Takes the wallet lock. The available credit of every transaction by trust, depth and maturity; with avoid_reuse,
 *  outputs to already spent-from scripts do not count in "avoid_reuse" wallets. */
WalletBalance ComputeWalletBalance(const CWallet& wallet, int32_t min_depth = 0, bool avoid_reuse = true);
/** Takes the wallet lock; the wallet has processed a block (asserted). Received minus debited: change and debits
 *  count at any depth, incoming payments from min_depth on. Unconfirmed transactions count only when final and not
 *  double-spending another wallet transaction outside the mempool. Throws NonFatalCheckError when the node cannot
 *  find the last processed block. */
CAmount ComputeLedgerBalance(const CWallet& wallet, unsigned int filter, int32_t min_depth);
/** The balances and groups of owned destinations, found together in one walk over the records. */
struct AddressGroupings {
    //! The unspent value of owned outputs of trusted, mature transactions per destination; a destination whose
    //! outputs are all spent is listed with 0.
    std::map<CTxDestination, CAmount> balances;
    //! Sets of destinations linked by being spent together (with the change of such spends), merged transitively;
    //! every owned destination is in exactly one group.
    std::set<std::set<CTxDestination>> groups;
};
/** Takes the wallet lock. Each distinct output script is asked about (ownership, change, destination) once per
 *  call, and the unspent values come from the records' cached available credits wherever they settle them. */
AddressGroupings ComputeAddressGroupings(const CWallet& wallet);
/** Takes the wallet lock. ComputeAddressGroupings' balances. */
std::map<CTxDestination, CAmount> BalancesByAddress(const CWallet& wallet);
/** Takes the wallet lock. ComputeAddressGroupings' groups. */
std::set<std::set<CTxDestination>> AddressGroupsFromHistory(const CWallet& wallet);

} // namespace wallet

#endif // ORRINDEL_WALLET_RECEIVE_H
