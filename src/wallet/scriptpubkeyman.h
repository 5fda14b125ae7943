// The key-manager interface: the abstract base every key manager derives from (legacy key store and pool,
// descriptor, external signer), the storage services a key manager gets from its wallet, and the small result types
// they share.

#ifndef ORRINDEL_WALLET_SCRIPTPUBKEYMAN_H
#define ORRINDEL_WALLET_SCRIPTPUBKEYMAN_H

#include <addresstype.h>
#include <common/messages.h>
#include <common/signmessage.h>
#include <consensus/amount.h>
#include <logging.h>
#include <outputtype.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <script/script_flags.h>
#include <textformat.h>
#include <uint256.h>
#include <util/hasher.h>
#include <util/result.h>
#include <util/translation.h>
#include <wallet/crypter.h>
#include <wallet/db.h>
#include <wallet/log_format.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <boost/signals2/signal.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <source_location>
#include <string>
#include <unordered_set>
#include <vector>

class Coin;
class SigningProvider;
struct PartiallySignedTransaction;
struct PrecomputedTransactionData;
struct SigningState;

namespace wallet {

class ScriptPubKeyMan;

/**
 * How a script belongs to a key manager. The values are bits: the wallet also uses them as filters (ISMINE_ALL,
 * ISMINE_USED), which are never an answer.
 */
enum OwnershipType : unsigned int {
    ISMINE_NO = 0,        //!< not ours
    ISMINE_WATCHED = 1,   //!< watched without keys
    ISMINE_SPENDABLE = 2, //!< the manager holds or can derive the keys
    ISMINE_ALL = ISMINE_WATCHED | ISMINE_SPENDABLE,
    ISMINE_USED = 4,
};

/** A destination now counted as used; internal is empty when the manager cannot tell whether it was change. */
struct MarkedDestination {
    CTxDestination dest;
    std::optional<bool> internal;
};

/**
 * A PSBT input's stored signature-hash type admits the requested one under the chain's opt-in signature rules: bit
 * 0x20 (SIGHASH_UNIFIED) on either side is ignored in the comparison, a 0 on the side without it counting as
 * SIGHASH_ALL; without the bit on either side only equal types agree.
 */
bool SighashTypesAgree(int stored, int requested);

/** Output scripts hashed by their bytes with a hasher salted at random when the set is made. */
using OutputScriptSet = std::unordered_set<CScript, BytesSipHasher>;

/**
 * What a key manager needs of its wallet. The wallet implements it and outlives its key managers; key managers
 * never see the wallet class. RunWithMasterKey and IsKeyStoreLocked take the wallet's key-store lock, so a manager
 * may call them while holding its own mutex but must not hold that lock already.
 */
class WalletStorage
{
public:
    virtual ~WalletStorage() = default;

    /** "[name]", or "[default wallet]" for the wallet without a name: the prefix of every manager log line. */
    virtual std::string DisplayLabel() const = 0;
    /** The wallet's database, from which managers open their own batches. */
    virtual WalletDatabase& GetWalletDatabase() const = 0;
    virtual bool IsWalletFlagSet(uint64_t flag) const = 0;
    /** Clears WALLET_FLAG_BLANK_WALLET and writes the flag word through the batch. */
    virtual void ClearBlankFlag(WalletBatch& batch) = 0;
    virtual bool CanSupportFeature(WalletFeature feature) const = 0;
    /** Raises the wallet version; writes "minversion" (through batch when given) above FEATURE_WALLET_ENCRYPTION. */
    virtual void RaiseMinVersion(WalletFeature feature, WalletBatch* batch) = 0;
    /** Runs cb with the in-memory master key under the key-store lock; its answer is returned. */
    virtual bool RunWithMasterKey(const std::function<bool(const CKeyingMaterial&)>& cb) const = 0;
    /** The wallet is encrypted. */
    virtual bool HasMasterKeys() const = 0;
    /** The wallet is encrypted and no master key is in memory. */
    virtual bool IsKeyStoreLocked() const = 0;
    /** The manager derived these new scripts; the wallet records which manager owns each. */
    virtual void OnKeysToppedUp(const std::set<CScript>& scripts, ScriptPubKeyMan* manager) = 0;
};

/**
 * The abstract key manager: one kind of key material (a legacy key store, one output descriptor) and the wallet's
 * questions about it. Every operation but IsActiveScript has a default for managers that lack the capability;
 * the defaults never throw. The base holds no lock: each concrete manager guards its state with its own mutex and
 * raises the signals while holding it; slots run synchronously on that thread, in connection order. Derived
 * managers keep the operations in this order.
 */
class ScriptPubKeyMan
{
protected:
    WalletStorage& m_storage;

public:
    /** Raised by the legacy key store: true when it now has watch-only scripts, false when the last went. */
    boost::signals2::signal<void(bool has_watch_only)> WatchOnlyStatusChanged;
    /** The destinations the manager can hand out changed (top-up, a destination given back, the legacy pool). */
    boost::signals2::signal<void()> AddressSupplyChanged;
    /** The manager's earliest key time became this (seconds). */
    boost::signals2::signal<void(const ScriptPubKeyMan* manager, int64_t new_first_key_time)> FirstKeyTimeChanged;

    explicit ScriptPubKeyMan(WalletStorage& storage) : m_storage{storage} {}
    virtual ~ScriptPubKeyMan() = default;
    ScriptPubKeyMan(const ScriptPubKeyMan&) = delete;
    ScriptPubKeyMan& operator=(const ScriptPubKeyMan&) = delete;

    /** A new receive destination of the type. Default: the error "Not supported". */
    virtual util::Result<CTxDestination> GetNewDestination(OutputType type);
    /** Default: ISMINE_NO. */
    virtual OwnershipType IsMine(const CScript& script) const;
    /** Every encrypted key decrypts with this master key. Default: false. */
    virtual bool CheckDecryptionKey(const CKeyingMaterial& master_key);
    /** Encrypts every key with the master key and rewrites it through the batch. Default: false. */
    virtual bool EncryptKeys(const CKeyingMaterial& master_key, WalletBatch* batch);
    /** Takes back an EncryptKeys with master_key whose records were not committed: the encrypted keys are the
     *  plain keys again. Throws std::runtime_error when one does not decrypt. Default: nothing. */
    virtual void UndoEncryptKeys(const CKeyingMaterial& master_key);
    /** A destination reserved until committed or released; index and entry identify it. Default: "Not supported". */
    virtual util::Result<CTxDestination> AcquireReservedDestination(OutputType type, bool internal, int64_t& index,
                                                                    KeyPoolEntry& keypool);
    /** The reserved destination was used. Default: nothing. */
    virtual void CommitReservedDestination(int64_t index, OutputType type);
    /** The reserved destination was not used and may be handed out again. Default: nothing. */
    virtual void ReleaseReservedDestination(int64_t index, bool internal, const CTxDestination& dest);
    /** Derives ahead up to size (0: the configured size). Default: false. */
    virtual bool TopUp(unsigned int size = 0);
    /** Counts the script's keys, and the earlier ones of their chain, as used; returns the destinations skipped over
     *  that are now used. Default: none. */
    virtual std::vector<MarkedDestination> MarkUnusedAddresses(const CScript& script);
    /** The script is one the manager hands out (for "isactive"). No default. */
    virtual bool IsActiveScript(const CScript& script) const = 0;
    /** Makes the manager able to generate keys (force: even when it has some). Default: false. */
    virtual bool SetupKeyGeneration(bool force = false);
    /** Default: false. */
    virtual bool UsesHDDerivation() const;
    /** Default: false. */
    virtual bool CanProvideAddresses(bool internal = false) const;
    /** Takes the manager from one wallet version to another; error explains a refusal. Default: true. */
    virtual bool Upgrade(int prev_version, int new_version, bilingual_str& error);
    /** Default: false. */
    virtual bool HasPrivateKeys() const;
    /** Default: false. */
    virtual bool HasEncryptedKeys() const;
    /** The wallet locked: secrets cached while unlocked go. Default: nothing. */
    virtual void WipeCachedSecrets();
    /** The database was rewritten without its key-pool records. Default: nothing. */
    virtual void OnDatabaseRewrite();
    /** Creation time of the oldest key ready to hand out. Default: the current (mockable) time. */
    virtual std::optional<int64_t> OldestKeyPoolTime() const;
    /** Keys ready to hand out. Default: 0. */
    virtual unsigned int KeyPoolSize() const;
    /** Creation time (seconds) of the oldest key. Default: 0. */
    virtual int64_t FirstKeyTime() const;
    /** Default: null. */
    virtual std::unique_ptr<KeyOriginMetadata> KeyMetadataFor(const CTxDestination& dest) const;
    /** What solving the script needs, without private keys. Default: null. */
    virtual std::unique_ptr<SigningProvider> SolvingProviderFor(const CScript& script) const;
    /** The manager could sign for the script; fills what it knows into state. Default: false. */
    virtual bool CanProvideFor(const CScript& script, SigningState& state);
    /** Signs every input it can; errors by input index. True when every input is complete. Default: false. */
    virtual bool SignInputs(CMutableTransaction& tx, const std::map<COutPoint, Coin>& coins, int sighash,
                            std::map<int, bilingual_str>& input_errors,
                            std::optional<CAmount>* spent_total = nullptr) const;
    /** Default: SIGNING_FAILED. */
    virtual MessageSigningResult SignMessageForDestination(MessageSignatureFormat format, const std::string& message,
                                                           const CTxDestination& dest, std::string& signature) const;
    /** Adds what the manager knows to the PSBT and, with sign, signs; nothing means success. Default:
     *  PsbtErrorCode::UnsupportedPsbt, nothing done. */
    virtual std::optional<PsbtErrorCode> FillPSBT(PartiallySignedTransaction& psbt,
                                                  const PrecomputedTransactionData& txdata,
                                                  int sighash_type = SIGHASH_DEFAULT, bool sign = true,
                                                  bool bip32derivs = false, int* n_signed = nullptr,
                                                  bool finalize = true,
                                                  std::vector<bilingual_str>* warnings = nullptr) const;
    /** The key under which the wallet keeps the manager. Default: all zero. */
    virtual uint256 ManagerId() const;
    /** Default: empty. */
    virtual OutputScriptSet AllScriptPubKeys() const;

    /** Logs "<label> <message>" at info level, uncategorised, rate-limited per call site of this function. */
    template <typename... Args>
    void WalletLogPrintf(WalletLogFormat<sizeof...(Args)> fmt, const Args&... args) const
    {
        VNLog::detail::LogChecked(std::source_location{fmt.location}, VNLog::ALL, VNLog::Level::Info,
                                  /*should_ratelimit=*/true, "%s %s", m_storage.DisplayLabel(),
                                  textformat::format(fmt.pattern, args...));
    }
};

} // namespace wallet

#endif // ORRINDEL_WALLET_SCRIPTPUBKEYMAN_H
