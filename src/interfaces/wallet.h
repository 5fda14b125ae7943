// The wallet as the node and its front ends see it: the wallet loader, the one chain client of a wallet build, and
// the interface through which code outside the wallet drives one loaded wallet, with the plain records it returns.

#ifndef ORRINDEL_INTERFACES_WALLET_H
#define ORRINDEL_INTERFACES_WALLET_H

#include <addresstype.h>
#include <common/messages.h>
#include <common/signmessage.h>
#include <consensus/amount.h>
#include <interfaces/chain.h>
#include <outputtype.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/script.h>
#include <support/allocators/secure.h>
#include <uint256.h>
#include <util/fs.h>
#include <util/result.h>
#include <util/translation.h>
#include <wallet/coincontrol.h>
#include <wallet/payment_recipient.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/walletutil.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class ArgsManager;
class JSONRPCRequest;
class JsonValue;
struct PartiallySignedTransaction;
namespace wallet {
class CWallet;
class CWalletTx;
struct WalletContext;
enum ChangeType : int32_t;
} // namespace wallet

namespace interfaces {

class Handler;

//! One wallet transaction as the wallet sees it, copied out: it stays valid after the wallet is gone.
/**
 * A read-only list that records share: copying a record copies one reference instead of the items, so listing every
 * record of a large wallet again costs no allocation per list. Reads like a constant vector; an empty one holds no
 * storage.
 */
template <typename T>
class SharedList
{
public:
    using Items = std::vector<T>;

    SharedList() = default;
    SharedList(Items items) : m_items{std::make_shared<const Items>(std::move(items))} {}
    explicit SharedList(std::shared_ptr<const Items> items) : m_items{std::move(items)} {}

    const Items& items() const { return m_items ? *m_items : Empty(); }
    operator const Items&() const { return items(); }
    size_t size() const { return items().size(); }
    bool empty() const { return items().empty(); }
    typename Items::const_reference operator[](size_t pos) const { return items()[pos]; }
    typename Items::const_iterator begin() const { return items().begin(); }
    typename Items::const_iterator end() const { return items().end(); }

    friend bool operator==(const SharedList& a, const SharedList& b) { return a.items() == b.items(); }
    friend bool operator==(const SharedList& a, const Items& b) { return a.items() == b; }

private:
    static const Items& Empty()
    {
        static const Items empty;
        return empty;
    }

    std::shared_ptr<const Items> m_items;
};

struct WalletTx {
    CTransactionRef tx;                                        //!< shared with the wallet's record; empty: unknown
    SharedList<wallet::OwnershipType> input_ownership;         //!< of the output each input spends
    SharedList<wallet::OwnershipType> output_ownership;        //!< of each output
    SharedList<bool> output_is_change;                         //!< each output is this wallet's change
    SharedList<CTxDestination> output_destinations;            //!< a script-only CNoDestination without address form
    SharedList<wallet::OwnershipType> output_destination_ownership; //!< ISMINE_NO without address form
    CAmount credit{0};                                         //!< 0 while an immature coinbase
    CAmount debit{0};
    CAmount change{0};
    int64_t time{0};                                           //!< smart time, else the time received
    std::map<std::string, std::string> value_map;              //!< the record's annotations
    bool is_coinbase{false};
};

//! The confirmation state of a wallet transaction.
struct WalletTxState {
    int32_t block_height{0};      //!< confirming or conflicting block; INT32_MAX in every other state
    int32_t blocks_to_maturity{0};
    int32_t depth{0};             //!< negative when a block conflicts with it
    uint32_t time_received{0};
    uint32_t lock_time{0};
    bool is_trusted{false};
    bool is_abandoned{false};
    bool is_coinbase{false};
    bool is_confirmed{false};
    bool above_assumed_valid_height{false};
};

//! The balances of a wallet; the watch-only amounts stay 0 unless have_watch_only.
struct WalletBalanceSummary {
    CAmount balance{0};
    CAmount unconfirmed_balance{0};
    CAmount immature_balance{0};
    bool have_watch_only{false};
    CAmount watch_only_balance{0};
    CAmount unconfirmed_watch_only_balance{0};
    CAmount immature_watch_only_balance{0};
};

//! One labelled address-book entry.
struct WalletAddressEntry {
    CTxDestination dest;
    wallet::OwnershipType ownership;
    wallet::AddressPurpose purpose;
    std::string label;
};

//! One output of a wallet transaction; the default one (null output, depth -1) stands for an output not found.
struct WalletCoin {
    CTxOut txout;
    int64_t time{0};
    int32_t depth{-1};
    bool is_spent{false};
};

//! The wallet's spendable coins grouped by destination.
using WalletCoinsByAddress = std::map<CTxDestination, std::vector<std::pair<COutPoint, WalletCoin>>>;

/**
 * One loaded wallet as code outside the wallet drives it. Any thread may call any operation. Most operations hold
 * the wallet lock for their whole run; tryGetTxStatus and tryGetBalances only try it once and answer false when
 * another thread holds it, so a caller that must stay responsive polls them. Callbacks of the subscriptions run on
 * the thread that fires the wallet's signal (transaction changes with the wallet lock held): keep them short, and
 * release an unload subscription, with every share of the wallet, when the unload notification arrives.
 */
class Wallet
{
public:
    virtual ~Wallet() = default;

    // Encryption and the key store's lock.
    virtual bool encrypt(const SecureString& passphrase) = 0;
    virtual bool hasMasterKeys() = 0;
    virtual bool lock() = 0;
    virtual bool unlock(const SecureString& passphrase) = 0;
    virtual bool isLocked() = 0;
    virtual bool changePassphrase(const SecureString& old_passphrase, const SecureString& new_passphrase) = 0;
    //! Stops a running rescan at its next check; never waits for the wallet lock.
    virtual void abortScan() = 0;
    virtual bool isNonBdbStorage() = 0;
    /** Mode 0 copies the database, mode 1 writes a dump file (error set on failure); both files are the owner's
     *  only. Any other mode writes nothing and answers false. */
    virtual bool backup(const std::string& filename, int32_t mode, bilingual_str& error) = 0;
    virtual std::string walletName() = 0;

    // Addresses and the address book.
    virtual util::Result<CTxDestination> newReceiveDestination(OutputType type, const std::string& label) = 0;
    virtual bool solvingProvider(const CScript& script, const CKeyID& key_id, CPubKey& pub_key) = 0;
    virtual MessageSigningResult signMessage(MessageSignatureFormat format, const std::string& message,
                                             const CTxDestination& dest, std::string& signature) = 0;
    virtual bool isMineDestination(const CTxDestination& dest) = 0;
    virtual bool hasWatchOnly() = 0;
    virtual bool setAddressBook(const CTxDestination& dest, const std::string& label,
                                const std::optional<wallet::AddressPurpose>& purpose) = 0;
    virtual bool delAddressBook(const CTxDestination& dest) = 0;
    /** False, writing nothing, without a labelled entry; an entry without purpose reports receive when owned, else
     *  send. Null outputs are skipped. */
    virtual bool addressInfo(const CTxDestination& dest, std::string* label, wallet::OwnershipType* ownership,
                             wallet::AddressPurpose* purpose) = 0;
    //! The labelled entries in destination order.
    virtual std::vector<WalletAddressEntry> getAddresses() = 0;
    virtual std::vector<std::string> receiveRequests() = 0;
    //! An empty value erases the request.
    virtual bool setReceiveRequest(const CTxDestination& dest, const std::string& id, const std::string& value) = 0;
    virtual util::Result<void> displayAddress(const CTxDestination& dest) = 0;
    //! Some listed address was paid by a wallet transaction.
    virtual bool addressBookQuery(const std::vector<std::string>& addresses) = 0;
    /** Calls back, under the wallet lock, for every wallet output paying one of the addresses once one of them was
     *  seen paid; texts that are no address are left out. False when no output was reported. */
    virtual bool findAddressUsage(const std::vector<std::string>& addresses,
                                  std::function<void(const std::string& address, const WalletTx& wtx,
                                                     uint32_t output_index)>
                                      callback) = 0;

    // Output locks.
    virtual bool lockOutput(const COutPoint& output, bool persist) = 0;
    virtual bool unlockOutput(const COutPoint& output) = 0;
    virtual bool isOutputLocked(const COutPoint& output) = 0;
    virtual void lockedOutputs(std::vector<COutPoint>& outputs) = 0;

    // Transactions.
    /** change_pos -1 lets the wallet place the change; on success it receives the change's index (-1 without
     *  change) and fee the fee, both untouched on failure. */
    virtual util::Result<CTransactionRef> buildTransaction(const std::vector<wallet::PaymentRecipient>& recipients,
                                                           const wallet::CoinControlOptions& coin_control, bool sign,
                                                           int32_t& change_pos, CAmount& fee) = 0;
    virtual void commitTransaction(CTransactionRef tx, std::map<std::string, std::string> value_map,
                                   std::vector<std::pair<std::string, std::string>> order_form) = 0;
    virtual bool canAbandonTransaction(const Txid& txid) = 0;
    //! False for a transaction the wallet does not hold.
    virtual bool abandonTransaction(const Txid& txid) = 0;
    virtual bool canBumpFee(const Txid& txid) = 0;
    /** The unsigned replacement of txid, paying the old outputs from the wallet's own inputs; the messages stay in
     *  errors. */
    virtual bool buildFeeBump(const Txid& txid, const wallet::CoinControlOptions& coin_control,
                              std::vector<bilingual_str>& errors, CAmount& old_fee, CAmount& new_fee,
                              CMutableTransaction& mtx) = 0;
    virtual bool signFeeBump(CMutableTransaction& mtx) = 0;
    virtual bool commitFeeBump(const Txid& txid, CMutableTransaction&& mtx, std::vector<bilingual_str>& errors,
                               Txid& bumped_txid) = 0;
    //! Empty for a transaction the wallet does not hold.
    virtual CTransactionRef getTransaction(const Txid& txid) = 0;
    //! The empty record for a transaction the wallet does not hold.
    virtual WalletTx getWalletTx(const Txid& txid) = 0;
    virtual std::set<WalletTx> getWalletTxs() = 0;
    /** Tries the wallet lock once; false, writing nothing, when another thread holds it or the wallet lacks the
     *  transaction. */
    virtual bool tryGetTxStatus(const Txid& txid, WalletTxState& tx_status, int32_t& num_blocks,
                                int64_t& block_time) = 0;
    //! The empty record, writing nothing, for a transaction the wallet does not hold.
    virtual WalletTx getWalletTxDetails(const Txid& txid, WalletTxState& tx_status,
                                        std::vector<std::pair<std::string, std::string>>& order_form,
                                        bool& in_mempool, int32_t& num_blocks) = 0;
    virtual std::optional<PsbtErrorCode> fillPSBT(int32_t sighash_type, bool sign, bool bip32derivs, int* n_signed,
                                                  PartiallySignedTransaction& psbt, bool& complete) = 0;

    // Balances and coins.
    virtual WalletBalanceSummary getBalances() = 0;
    //! Tries the wallet lock once; false, writing nothing, when another thread holds it.
    virtual bool tryGetBalances(WalletBalanceSummary& balances, uint256& block_hash) = 0;
    virtual CAmount getBalance() = 0;
    //! The selected inputs' value (0 when they cannot be resolved) plus, when allowed, every other available coin.
    virtual CAmount getAvailableBalance(const wallet::CoinControlOptions& coin_control) = 0;
    virtual wallet::OwnershipType inputOwnership(const CTxIn& txin) = 0;
    virtual wallet::OwnershipType outputOwnership(const CTxOut& txout) = 0;
    virtual CAmount getDebit(const CTxIn& txin, wallet::OwnershipType filter) = 0;
    virtual CAmount getCredit(const CTxOut& txout, wallet::OwnershipType filter) = 0;
    virtual WalletCoinsByAddress listCoinsByAddress() = 0;
    //! One record per outpoint, in order; the default record for an output the wallet cannot show.
    virtual std::vector<WalletCoin> getOutputs(const std::vector<COutPoint>& outputs) = 0;

    // Fees and properties.
    virtual CAmount requiredFee(uint32_t tx_bytes) = 0;
    virtual CAmount minimumFee(uint32_t tx_bytes, const wallet::CoinControlOptions& coin_control,
                               int32_t* returned_target, FeeReasonCode* reason) = 0;
    virtual uint32_t confirmTarget() = 0;
    virtual bool hdEnabled() = 0;
    virtual bool canProvideAddresses() = 0;
    virtual bool privateKeysDisabled() = 0;
    virtual bool bech32mEnabled() = 0;
    virtual bool hasExternalSigner() = 0;
    virtual OutputType defaultAddressType() = 0;
    virtual bool hasActiveManager(OutputType type) = 0;
    virtual CAmount defaultMaxTxFee() = 0;
    //! Unloads the wallet, taking it out of the start-up setting; false when it was no longer loaded.
    virtual bool remove() = 0;
    virtual bool isLegacy() = 0;

    // Subscriptions: each lasts until its handler is disconnected or destroyed.
    using UnloadFn = std::function<void()>;
    virtual std::unique_ptr<Handler> handleUnload(UnloadFn fn) = 0;
    using ShowProgressFn = std::function<void(const std::string& title, int32_t progress)>;
    virtual std::unique_ptr<Handler> handleProgress(ShowProgressFn fn) = 0;
    using StatusChangedFn = std::function<void()>;
    virtual std::unique_ptr<Handler> handleStatusChanged(StatusChangedFn fn) = 0;
    using AddressBookChangedFn = std::function<void(const CTxDestination& address, const std::string& label,
                                                    bool is_mine, wallet::AddressPurpose purpose,
                                                    wallet::ChangeType status)>;
    virtual std::unique_ptr<Handler> handleAddressBookChanged(AddressBookChangedFn fn) = 0;
    using TransactionChangedFn = std::function<void(const Txid& txid, wallet::ChangeType status)>;
    virtual std::unique_ptr<Handler> handleTransactionChanged(TransactionChangedFn fn) = 0;
    using WatchOnlyChangedFn = std::function<void(bool have_watch_only)>;
    virtual std::unique_ptr<Handler> handleWatchOnlyChanged(WatchOnlyChangedFn fn) = 0;
    using AddressAvailabilityChangedFn = std::function<void()>;
    virtual std::unique_ptr<Handler> handleAddressAvailabilityChanged(AddressAvailabilityChangedFn fn) = 0;

    //! The adapted wallet, not owned by the caller.
    virtual wallet::CWallet* wallet() = 0;
};

//! Records ordered by the bytes of their txids, as getWalletTxs returns them.
bool operator<(const WalletTx& a, const WalletTx& b);

/** What a migration through the loader hands back. */
struct WalletMigrationOutcome {
    std::unique_ptr<Wallet> wallet;                    //!< the first wallet reloaded; null if none is
    std::optional<std::string> watchonly_wallet_name; //!< only when a watch-only wallet was created
    std::optional<std::string> solvables_wallet_name; //!< only when a solvables wallet was created
    fs::path backup_path;                              //!< the copy of the legacy file made before migrating
};

/**
 * The wallet's chain client. It owns the process's wallet context, through which every wallet command and job
 * reaches the node; the node owns the loader among its chain clients and destroys it after its scheduler has
 * stopped. Beyond the chain-client calls it manages wallets by name and hands out that context. The management
 * calls run on the caller's thread and hand wallets out wrapped; their errors carry the wallet core's message.
 */
class WalletLoader : public ChainClient
{
public:
    //! Creates the named wallet with the creation flags (encrypted with a non-empty passphrase) and loads it.
    virtual util::Result<std::unique_ptr<Wallet>> createWallet(const std::string& name,
                                                               const SecureString& passphrase,
                                                               uint64_t wallet_creation_flags,
                                                               std::vector<bilingual_str>& warnings) = 0;
    virtual util::Result<std::unique_ptr<Wallet>> loadWallet(const std::string& name,
                                                             std::vector<bilingual_str>& warnings) = 0;
    virtual std::string walletDirectory() = 0;
    virtual util::Result<std::unique_ptr<Wallet>> restoreWallet(const fs::path& backup_file,
                                                                const std::string& wallet_name,
                                                                std::vector<bilingual_str>& warnings) = 0;
    /** Migrates the named legacy wallet to descriptor wallets on the caller's thread; the error carries the
     *  migration's message. */
    virtual util::Result<WalletMigrationOutcome> migrateWallet(const std::string& name,
                                                               const SecureString& passphrase) = 0;
    /** Whether the named wallet is encrypted: a loaded wallet is asked, otherwise its file is opened and read
     *  (without loading it). False when neither is possible. */
    virtual bool isEncrypted(const std::string& wallet_name) = 0;
    //! Every database in the wallet directory as (path, format name), in the order found.
    virtual std::vector<std::pair<std::string, std::string>> listWalletDir() = 0;
    //! A new adapter for every loaded wallet, in load order.
    virtual std::vector<std::unique_ptr<Wallet>> getWallets() = 0;
    using LoadWalletFn = std::function<void(std::unique_ptr<Wallet> wallet)>;
    //! Calls fn with every wallet loaded from now on.
    virtual std::unique_ptr<Handler> handleLoadWallet(LoadWalletFn fn) = 0;
    //! The wallet context the loader owns, the same pointer on every call; none by default.
    virtual wallet::WalletContext* context() { return nullptr; }
    /**
     * The work of the node's "sweepprivkeys" command, which lives in the node's table: the request is the node's
     * copy, its context set by setRequestContext and its arguments checked against the command's description.
     * Returns the sweep's txid; throws the command's JSON-RPC errors.
     */
    virtual JsonValue sweepPrivKeys(const JSONRPCRequest& wallet_request) = 0;
};

} // namespace interfaces

namespace wallet {

/**
 * A new wallet loader over the node's chain interface and argument manager, which both must outlive it. Nothing is
 * registered, verified or loaded until the node calls the chain-client operations.
 */
std::unique_ptr<interfaces::WalletLoader> MakeWalletLoaderImpl(interfaces::Chain& chain, ArgsManager& args);

/** A new adapter over the wallet, sharing it; none for a null wallet. The context must outlive the adapter (its
 *  remove takes the wallet out of it). */
std::unique_ptr<interfaces::Wallet> MakeWalletImpl(WalletContext& context, const std::shared_ptr<CWallet>& wallet);

/** The records of a wallet transaction; wallet lock held for MakeWalletTxState (MakeWalletTx takes it). */
interfaces::WalletTx MakeWalletTx(CWallet& wallet, const CWalletTx& wtx);
interfaces::WalletTxState MakeWalletTxState(const CWallet& wallet, const CWalletTx& wtx);
//! Takes the wallet lock.
interfaces::WalletBalanceSummary MakeBalanceSummary(const CWallet& wallet);

} // namespace wallet

#endif // ORRINDEL_INTERFACES_WALLET_H
