// Encrypting, unlocking, re-keying and locking a wallet. The key material work is the wallet core's; these handlers
// check the wallet's state in a fixed order, keep every passphrase in locked memory only, and keep the relock time
// and the relock timer consistent with the lock state.

#include <wallet/rpc/encrypt.h>

#include <interfaces/chain.h>
#include <json/json_value.h>
#include <rpc/output_script.h>
#include <rpc/request.h>
#include <textformat.h>
#include <util/time.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace wallet {
namespace {

using Kind = RPCResult::Kind;
using Type = RPCArg::Type;

// Ends in a space, so each handler appends only the refused action and a full stop, as in
// "encrypting the wallet.".
const std::string RESCAN_BUSY_PREFIX{"Error: the wallet is currently being used to rescan the blockchain for related "
                                     "transactions. Please call `abortrescan` before "};

// Searches the string's full length, so a zero byte in the middle is found too. The handlers ask
// only after the wallet has refused a passphrase, to pick the longer error text; a zero byte is
// never a reason for refusal here.
bool HasZeroByte(const SecureString& text) { return text.find('\0') != SecureString::npos; }

/** Locks the wallet and forgets any pending relock; the caller holds m_relock_mutex and the wallet mutex. */
void LockNow(CWallet& wallet)
{
    // Both steps belong together under the caller's locks. With the time at 0, a callback still
    // queued from an earlier unlock no longer matches and does nothing when it fires.
    wallet.LockKeyStore();
    wallet.m_relock_time = 0;
}

} // namespace

// Fires when an unlock's time is up and locks the wallet only if that unlock is still the latest.
// Unlocking at second 1000 for 60 seconds stores 1060; unlocking again at 1030 for 60 stores 1090.
// A callback carrying 1060 then finds 1090 and leaves the wallet open, and the one carrying 1090
// locks it. If either mutex is busy, the work moves to a thread that can afford to wait.
void RelockCallback::operator()() const
{
    // The callback has no ownership of the wallet while the timer runs, so a wallet that has gone
    // away in the meantime leaves nothing to lock.
    std::shared_ptr<CWallet> wallet{m_wallet.lock()};
    if (!wallet) return;
    // The time is copied into the lambda, not read through this callback object, because the
    // detached thread may run it after the object is gone.
    const auto lock_if_current{[relock_time = m_relock_time](CWallet& w) {
        if (w.m_relock_time == relock_time) LockNow(w);
    }};
    // This runs on the HTTP event-loop thread: waiting here for a rescan to let go of the wallet would stall every
    // other request for as long.
    std::unique_lock relock{wallet->m_relock_mutex, std::try_to_lock};
    // The wallet mutex is tried only once m_relock_mutex is held, which keeps the lock order even
    // for attempts that do not wait.
    if (relock.owns_lock()) {
        std::unique_lock lock{wallet->m_wallet_mutex, std::try_to_lock};
        if (lock.owns_lock()) {
            lock_if_current(*wallet);
            return;
        }
    }
    // Let go before the pointer is moved into the thread: from then on this function no longer
    // keeps alive the wallet that owns the mutex, and the thread needs that mutex first.
    if (relock.owns_lock()) relock.unlock();
    // The wallet is locked as soon as its holder is done; the shared reference keeps it alive only that long.
    std::thread{[wallet = std::move(wallet), lock_if_current]() mutable {
        {
            // Blocking is fine on this thread. The order is the same as in the handlers,
            // m_relock_mutex and then the wallet mutex; the reverse order could deadlock against
            // them.
            std::lock_guard relock_wait{wallet->m_relock_mutex};
            std::lock_guard lock_wait{wallet->m_wallet_mutex};
            // The time is compared only now, after the wait, so a walletlock or a new unlock that
            // got in first is respected.
            lock_if_current(*wallet);
        }
        // The inner scope has already released both mutexes. This may be the last reference, and
        // destroying the wallet with its own mutexes still held would be undefined behaviour.
        wallet.reset();
    }}.detach();
}

// Unlocks the wallet, tops up its keys, records when the unlock ends and queues the matching
// relock. False means the passphrase was refused; every other failure is thrown. The caller must
// not hold the wallet mutex, because the failure paths take m_relock_mutex before it, and should
// hold m_unlock_mutex so that no second unlock slips in between the steps.
bool UnlockForSeconds(const std::shared_ptr<CWallet>& wallet, const SecureString& passphrase, int64_t seconds,
                      const RelockQueue& queue)
{
    int64_t relock_time{0};
    // Carries a failed top-up out of the block below, since locking again needs m_relock_mutex,
    // which may not be taken while the wallet mutex is held.
    std::exception_ptr top_up_failure;
    {
        std::lock_guard lock{wallet->m_wallet_mutex};
        try {
            // An unlock whose upgrade could not be written left the wallet locked.
            if (!wallet->UnlockWithPassphrase(passphrase)) return false;
        } catch (const WalletWriteError&) {
            throw MakeJSONRPCError(JSONRPCErrorCode::WalletError,
                                   "Error: Unlocking the wallet failed: it could not be written (is the disk full?). "
                                   "It stays locked.");
        }
        try {
            // Keys the unlock makes derivable are written now; a wallet that cannot store them is broken.
            if (!wallet->RefillKeyPool(0)) {
                // Caught by the handler just below, so a false return and an exception from the
                // refill take the same path: lock again, then report.
                throw MakeJSONRPCError(JSONRPCErrorCode::WalletError, "Error: Failed to top up the keypool.");
            }
        } catch (...) {
            top_up_failure = std::current_exception();
        }
        if (!top_up_failure) {
            // This absolute time also identifies the unlock to its callback. At second 5000 with a
            // timeout of 60 it is 5060. walletpassphrase has already limited the timeout to
            // between 0 and MAX_UNLOCK_SECONDS, so the sum cannot overflow.
            relock_time = GetTimeSeconds() + seconds;
            // Stored before the wallet mutex is let go: a relock callback of an earlier unlock then either ran
            // before this unlock or finds the new time and leaves the wallet alone.
            wallet->m_relock_time = relock_time;
        }
    }
    if (top_up_failure) {
        // Locked again in the lock order (m_relock_mutex first), so the wallet mutex was let go above.
        std::lock_guard relock{wallet->m_relock_mutex};
        std::lock_guard lock{wallet->m_wallet_mutex};
        // No time is compared here, as this unlock stored none. A wallet that was still open from
        // an earlier unlock therefore ends up locked as well, and that unlock's callback finds 0.
        LockNow(*wallet);
        std::rethrow_exception(top_up_failure);
    }
    try {
        // Called with neither mutex held. The wallet's name is part of the timer's name, which
        // tells the timers of different wallets apart, and the callback gets the very time stored
        // above, without which it would never match.
        queue(textformat::format("lockwallet(%s)", wallet->GetName()), RelockCallback{wallet, relock_time}, seconds);
    } catch (...) {
        // Without a timer nothing would ever lock the wallet again.
        std::lock_guard relock{wallet->m_relock_mutex};
        std::lock_guard lock{wallet->m_wallet_mutex};
        // Both mutexes were free while the timer was being queued, so a walletlock may have run
        // meanwhile; the wallet is locked here only if this unlock's time still stands.
        if (wallet->m_relock_time == relock_time) LockNow(*wallet);
        throw;
    }
    return true;
}

// Refuses a wallet without private keys, then an encrypted one, then one being rescanned, and only
// then looks at the passphrase. When the encryption reports failure, the wallet's state afterwards
// decides which of three errors is returned, because a failure can come before or after the point
// where the encryption takes hold.
RPCHelpMan encryptwallet()
{
    return RPCHelpMan{
        "encryptwallet",
        "\nEncrypts the wallet with 'passphrase'. This is for first time encryption.\n"
        "After this, any calls that interact with private keys such as sending or signing \n"
        "will require the passphrase to be set prior the making these calls.\n"
        "Use the walletpassphrase call for this, and then walletlock call.\n"
        "If the wallet is already encrypted, use the walletpassphrasechange call.\n"
        "** IMPORTANT **\n"
        "For security reasons, the encryption process will generate a new HD seed, resulting\n"
        "in the creation of a fresh set of active descriptors. Therefore, it is crucial to\n"
        "securely back up the newly generated wallet file using the backupwallet RPC.\n",
        {
            {"passphrase", Type::STR, RPCArg::Optional::NO,
             "The pass phrase to encrypt the wallet with. It must be at least 1 character, but should be long."},
        },
        RPCResult{Kind::String, "", "A string with further instructions"},
        "\nEncrypt your wallet\n" + RpcExampleCli("encryptwallet", "\"my pass phrase\"") +
            "\nNow set the passphrase to use the wallet, such as for signing or sending vellnor\n" +
            RpcExampleCli("walletpassphrase", "\"my pass phrase\"") + "\nNow we can do something like sign\n" +
            RpcExampleCli("signmessage", "\"address\" \"test message\"") +
            "\nNow lock the wallet again by removing the passphrase\n" + RpcExampleCli("walletlock", "") +
            "\nAs a JSON-RPC call\n" + RpcExampleCurl("encryptwallet", "\"my pass phrase\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            if (wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
                throw MakeJSONRPCError(JSONRPCErrorCode::WalletEncryptionFailed,
                                       "Error: wallet does not contain private keys, nothing to encrypt.");
            }
            // Encrypted keys without a master key count as encrypted too: encrypting them again cannot succeed.
            const auto refuse_if_encrypted{[&] {
                if (wallet->HasMasterKeys() || wallet->AnyCryptedKeys()) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::WalletWrongEncState,
                                           "Error: running with an encrypted wallet, but encryptwallet was called.");
                }
            }};
            // The first look is taken without the locks, so an encrypted wallet is refused at
            // once, and ahead of the rescan check: if both apply, the caller hears about the
            // encryption.
            refuse_if_encrypted();
            // Checked before the mutexes are requested, so the caller gets an answer with advice
            // instead of waiting behind the rescan.
            if (wallet->m_scanning_with_passphrase) {
                throw MakeJSONRPCError(JSONRPCErrorCode::WalletError, RESCAN_BUSY_PREFIX + "encrypting the wallet.");
            }
            // Holding m_relock_mutex and then the wallet mutex to the end of the handler keeps
            // relocks and other wallet calls out until the outcome below has been read.
            std::lock_guard relock{wallet->m_relock_mutex};
            std::lock_guard lock{wallet->m_wallet_mutex};
            // Looked at again under the locks: a call beside this one may have encrypted the wallet meanwhile, and
            // the answer below tells what this call did from whether the wallet is encrypted afterwards.
            refuse_if_encrypted();
            const SecureString passphrase{CopyPassphrase(request.params[0])};
            if (passphrase.empty()) {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "passphrase cannot be empty");
            }
            // False does not mean that nothing happened; the branches below sort out how far the
            // encryption got.
            if (!wallet->EncryptKeyStore(passphrase)) {
                // The check under the locks found no master key, so one present now was made by
                // this call. None means the encryption never took hold.
                if (!wallet->HasMasterKeys()) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::WalletEncryptionFailed,
                                           "Error: Failed to encrypt the wallet: it could not be written (is the "
                                           "disk full?). It is unchanged and unencrypted; retry once there is free "
                                           "space.");
                }
                // Past its commit the encryption stands: what failed after it is said, never plain success.
                if (wallet->m_compaction_owed) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::WalletEncryptionFailed,
                                           "Error: The wallet is encrypted with new keys, but compacting its file "
                                           "failed (is the disk full?): earlier plain key bytes may remain in its "
                                           "free pages. The compaction is retried at each load and walletpassphrase "
                                           "until it succeeds. Make a new backup with the backupwallet RPC.");
                }
                // Reached only with master keys present and no compaction owed, which leaves the
                // new seed as the part that failed.
                throw MakeJSONRPCError(JSONRPCErrorCode::WalletEncryptionFailed,
                                       "Error: The wallet is encrypted, but storing its new HD seed failed (is the "
                                       "disk full?); it keeps its earlier one. Make a backup of it with the "
                                       "backupwallet RPC.");
            }
            return "wallet encrypted; The keypool has been flushed and a new HD seed was generated. You need to make "
                   "a new backup with the backupwallet RPC.";
        },
    };
}

// Checks state and arguments under the wallet mutex, lets it go, and leaves the unlocking to
// UnlockForSeconds. m_unlock_mutex is held throughout, so the stored time and the queued timer of
// one call cannot mix with those of another.
RPCHelpMan walletpassphrase()
{
    return RPCHelpMan{
        "walletpassphrase",
        "\nStores the wallet decryption key in memory for 'timeout' seconds.\n"
        "This is needed prior to performing transactions related to private keys such as sending vellnors\n"
        "\nNote:\n"
        "Issuing the walletpassphrase command while the wallet is already unlocked will set a new unlock\n"
        "time that overrides the old one.\n",
        {
            {"passphrase", Type::STR, RPCArg::Optional::NO, "The wallet passphrase"},
            {"timeout", Type::NUM, RPCArg::Optional::NO,
             "The time to keep the decryption key in seconds; capped at 100000000 (~3 years)."},
        },
        RPCResult{Kind::None, "", ""},
        "\nUnlock the wallet for 60 seconds\n" + RpcExampleCli("walletpassphrase", "\"my pass phrase\" 60") +
            "\nLock the wallet again (before 60 seconds)\n" + RpcExampleCli("walletlock", "") +
            "\nAs a JSON-RPC call\n" + RpcExampleCurl("walletpassphrase", "\"my pass phrase\", 60"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            // Two unlocks of one wallet run one after the other, each with its own timer.
            std::lock_guard unlock_call{wallet->m_unlock_mutex};
            // Declared outside the block because both are needed after the wallet mutex is
            // released; UnlockForSeconds takes that mutex itself.
            SecureString passphrase;
            int64_t seconds;
            {
                std::lock_guard lock{wallet->m_wallet_mutex};
                if (!wallet->HasMasterKeys()) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::WalletWrongEncState,
                                           "Error: running with an unencrypted wallet, but walletpassphrase was "
                                           "called.");
                }
                passphrase = CopyPassphrase(request.params[0]);
                seconds = request.params[1].AsInt<int64_t>();
                // Tested before the cap, since std::min would let a negative value through. Zero
                // is accepted and queues the relock with no delay.
                if (seconds < 0) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "Timeout cannot be negative.");
                }
                // A longer timeout is shortened without an error: by the limit in the help text,
                // 200000000 becomes 100000000.
                seconds = std::min(seconds, MAX_UNLOCK_SECONDS);
                if (passphrase.empty()) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "passphrase cannot be empty");
                }
            }
            interfaces::Chain& chain{wallet->chain()};
            // The lambda may hold the chain by reference because UnlockForSeconds calls it before
            // returning; only the relock callback passed through it lives on.
            const bool unlocked{UnlockForSeconds(wallet, passphrase, seconds,
                                                 [&chain](const std::string& name, std::function<void()> fn,
                                                          int64_t delay) {
                                                     chain.runRpcLater(name, std::move(fn), delay);
                                                 })};
            if (!unlocked) {
                // Asked only after the refusal, so a passphrase that contains a zero byte and is
                // correct still unlocks. For "abc", a zero byte and "def", the advice amounts to
                // trying "abc".
                if (HasZeroByte(passphrase)) {
                    throw MakeJSONRPCError(
                        JSONRPCErrorCode::WalletPassphraseIncorrect,
                        "Error: The wallet passphrase entered is incorrect. It contains a null character (ie - a "
                        "zero byte). If the passphrase was set with an older version of this software, please try "
                        "again with only the characters up to — but not including — the first null character. If "
                        "this is successful, please set a new passphrase to avoid this issue in the future.");
                }
                throw MakeJSONRPCError(JSONRPCErrorCode::WalletPassphraseIncorrect,
                                       "Error: The wallet passphrase entered was incorrect.");
            }
            return JsonValue{};
        },
    };
}

// Replaces the passphrase under the same two mutexes as encryptwallet. The handler itself neither
// sets the relock time nor queues a timer, so an unlock in progress keeps the end it was given.
RPCHelpMan walletpassphrasechange()
{
    return RPCHelpMan{
        "walletpassphrasechange",
        "\nChanges the wallet passphrase from 'oldpassphrase' to 'newpassphrase'.\n",
        {
            {"oldpassphrase", Type::STR, RPCArg::Optional::NO, "The current passphrase"},
            {"newpassphrase", Type::STR, RPCArg::Optional::NO, "The new passphrase"},
        },
        RPCResult{Kind::None, "", ""},
        RpcExampleCli("walletpassphrasechange", "\"old one\" \"new one\"") +
            RpcExampleCurl("walletpassphrasechange", "\"old one\", \"new one\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            if (!wallet->HasMasterKeys()) {
                throw MakeJSONRPCError(JSONRPCErrorCode::WalletWrongEncState,
                                       "Error: running with an unencrypted wallet, but walletpassphrasechange was "
                                       "called.");
            }
            if (wallet->m_scanning_with_passphrase) {
                throw MakeJSONRPCError(JSONRPCErrorCode::WalletError, RESCAN_BUSY_PREFIX + "changing the passphrase.");
            }
            // While this is held, a relock that falls due cannot run in the middle of the change;
            // its callback fails to get the mutex and waits on its own thread.
            std::lock_guard relock{wallet->m_relock_mutex};
            std::lock_guard lock{wallet->m_wallet_mutex};
            const SecureString old_passphrase{CopyPassphrase(request.params[0])};
            const SecureString new_passphrase{CopyPassphrase(request.params[1])};
            // One message covers both arguments, so the caller is not told which was empty.
            if (old_passphrase.empty() || new_passphrase.empty()) {
                throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "passphrase cannot be empty");
            }
            // Tells the two kinds of failure apart: set, the new passphrase could not be stored;
            // still false, the old one was refused.
            bool not_written{false};
            if (wallet->ChangePassphrase(old_passphrase, new_passphrase, &not_written)) return JsonValue{};
            if (not_written) {
                throw MakeJSONRPCError(JSONRPCErrorCode::WalletError,
                                       "Error: the new passphrase could not be written (is the disk full?); the old "
                                       "one stays valid and the wallet is as locked as it was.");
            }
            // Only the old passphrase is examined, as it is the one that was refused.
            if (HasZeroByte(old_passphrase)) {
                throw MakeJSONRPCError(
                    JSONRPCErrorCode::WalletPassphraseIncorrect,
                    "Error: The old wallet passphrase entered is incorrect. It contains a null character (ie - a zero "
                    "byte). If the old passphrase was set with an older version of this software, please try again "
                    "with only the characters up to — but not including — the first null character.");
            }
            throw MakeJSONRPCError(JSONRPCErrorCode::WalletPassphraseIncorrect,
                                   "Error: The wallet passphrase entered was incorrect.");
        },
    };
}

// Locks at once instead of waiting for the timer. A wallet that is already locked is not an error:
// the same steps run again and the call succeeds.
RPCHelpMan walletlock()
{
    return RPCHelpMan{
        "walletlock",
        "\nRemoves the wallet encryption key from memory, locking the wallet.\n"
        "After calling this method, you will need to call walletpassphrase again\n"
        "before being able to call any methods which require the wallet to be unlocked.\n",
        {},
        RPCResult{Kind::None, "", ""},
        "\nSet the passphrase for 2 minutes to perform a transaction\n" +
            RpcExampleCli("walletpassphrase", "\"my pass phrase\" 120") +
            "\nPerform a send (requires passphrase set)\n" +
            RpcExampleCli("sendtoaddress", "\"" + ExampleAddress() + "\" 1.0") +
            "\nClear the passphrase since we are done before 2 minutes is up\n" + RpcExampleCli("walletlock", "") +
            "\nAs a JSON-RPC call\n" + RpcExampleCurl("walletlock", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            if (!wallet->HasMasterKeys()) {
                throw MakeJSONRPCError(JSONRPCErrorCode::WalletWrongEncState,
                                       "Error: running with an unencrypted wallet, but walletlock was called.");
            }
            // Refused during such a rescan, with advice to abort it first, and before the mutexes
            // so that the caller does not wait for it.
            if (wallet->m_scanning_with_passphrase) {
                throw MakeJSONRPCError(JSONRPCErrorCode::WalletError, RESCAN_BUSY_PREFIX + "locking the wallet.");
            }
            std::lock_guard relock{wallet->m_relock_mutex};
            std::lock_guard lock{wallet->m_wallet_mutex};
            // The queued timer is not cancelled here. When it fires, it finds the relock time at
            // 0, or at the time of a later unlock, and leaves the wallet as it is.
            LockNow(*wallet);
            return JsonValue{};
        },
    };
}

} // namespace wallet
