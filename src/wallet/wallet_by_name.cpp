// Wallet names to paths and databases, and loading, creating and restoring wallets by name.

#include <wallet/wallet_by_name.h>

#include <common/args.h>
#include <interfaces/chain.h>
#include <logging.h>
#include <streams.h>
#include <textformat.h>
#include <util/descriptor_room.h>
#include <util/fs_helpers.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/file_reservation.h>
#include <wallet/loaded_wallets.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <iomanip>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <unistd.h>

namespace wallet {

namespace {

//! The names by-name calls are working on (their keys, see HoldKey), with what each holder does, and how many calls
//! wait for each name to be free; the condition variable is notified whenever either changes.
std::mutex g_wallets_being_loaded_mutex;
std::condition_variable g_wallet_names_cv;
std::map<std::string, WalletNameUse> g_wallets_being_loaded; //!< guarded by g_wallets_being_loaded_mutex
std::map<std::string, size_t> g_wallet_name_waiters;         //!< guarded by g_wallets_being_loaded_mutex

//! The init message while a wallet is opened: one ellipsis character.
constexpr const char* LOADING_WALLET_MESSAGE{"Loading wallet\xE2\x80\xA6"};

bilingual_str PlainText(const std::string& text)
{
    return bilingual_str::FromPlainText(text);
}

//! The answer of a creation whose new file could not take what it had to store, at whatever step.
constexpr const char* NEW_WALLET_NOT_WRITTEN{"Error: could not write the new wallet file (is the disk full?)"};

//! "<stage> <inner error>", the inner reason kept visible.
bilingual_str StageError(const std::string& stage, const bilingual_str& inner)
{
    return PlainText(stage + " ") + inner;
}

//! What a loaded wallet holds open: its database file, and its journal while it writes.
constexpr int64_t WALLET_DESCRIPTORS{2};

//! Whether the wallet's files can be opened and leave the node's own their descriptors, with the RPC server's
//! connections given back down to its floor where they must; the refusal when not. The room made is kept in `room`,
//! which the caller holds until the wallet's files are open.
std::optional<bilingual_str> WalletDescriptorRefusal(const WalletContext& context, const std::string& stage,
                                                     util::DescriptorRoom& room)
{
    // Tests of what a load meets when its own opens fail for want of descriptors keep none free.
    if (context.args && context.args->IsTestOptionGiven("no_descriptor_reserve")) return std::nullopt;
    room = util::MakeDescriptorRoom(WALLET_DESCRIPTORS);
    if (room) return std::nullopt;
    return PlainText(stage + " " + util::DescriptorLackText() + ", or unload a wallet.");
}

//! The path of a wallet name under the wallet directory; none when there is no usable wallet directory (its option
//! names something that is no longer a directory) or when the name holds a zero byte: the system reads a path only
//! up to it, so "w1\0x" would check, open and create the files of the wallet "w1" under another wallet's name.
std::optional<fs::path> PathUnderWalletDirectory(const fs::path& wallet_dir, const std::string& name)
{
    if (!wallet_dir.is_absolute() || name.find('\0') != std::string::npos) return std::nullopt;
    return JoinAbsolutePath(wallet_dir, fs::PathFromString(name));
}

/**
 * What a by-name operation may make on disk for the wallet at dir: the database file and its journal, dir itself and
 * the directories above it that do not exist yet. Noted before anything is made, so that a failed operation removes
 * exactly what it made and nothing the user had.
 */
class WalletFilesMade
{
public:
    explicit WalletFilesMade(const fs::path& dir)
    {
        const fs::path file{SQLiteFilePath(dir)};
        for (const fs::path& path : {file, fs::PathFromString(fs::PathToString(file) + "-journal")}) {
            if (!Exists(path)) m_files.push_back(path);
        }
        for (fs::path path{dir}; !Exists(path) && path.has_relative_path(); path = path.parent_path()) {
            m_dirs.push_back(path);
        }
    }

    /** Removes the files noted as new (unless files is false), then the new directories from the innermost one out
     *  while they are empty; one that is not empty holds something that is not this operation's and stays, with a
     *  log line. */
    void Remove(const std::string& operation, bool files = true) const noexcept
    {
        try {
            std::error_code ec;
            if (files) {
                for (const fs::path& file : m_files) fs::remove(file, ec);
            }
            for (const fs::path& dir : m_dirs) {
                if (!fs::is_directory(dir, ec)) break;
                if (!fs::is_empty(dir, ec)) {
                    LogInfo("Failed wallet %s: Directory %s is not empty; leaving it alone\n", operation,
                            fs::PathToString(dir));
                    break;
                }
                fs::remove(dir, ec);
            }
        } catch (const std::exception& e) {
            LogWarning("Failed wallet %s: its files could not all be removed: %s", operation, e.what());
        }
    }

private:
    //! Whether anything is at path, a dangling link included: such an entry is the user's.
    static bool Exists(const fs::path& path)
    {
        std::error_code ec;
        const fs::file_type type{fs::symlink_status(path, ec).type()};
        return type != fs::file_type::not_found || (ec && ec != std::errc::no_such_file_or_directory);
    }

    std::vector<fs::path> m_files; //!< files not there when noted
    std::vector<fs::path> m_dirs;  //!< directories not there when noted, the innermost first
};

/**
 * Removes the wallet file at dir when a creation that never finished left it: it holds the creation mark, or
 * nothing beyond the version record that the first read of a new file writes. Nothing in such a file was ever
 * handed out, so nothing can be lost. A file that cannot be opened (a loaded wallet holds its lock), or that holds
 * anything else, stays; the creation then finds the name taken.
 */
void RemoveUnfinishedWalletFile(const fs::path& dir, const DatabaseOptions& options)
{
    const fs::path file{SQLiteFilePath(dir)};
    if (!IsSQLiteFile(file)) return;
    std::vector<fs::path> files;
    {
        DatabaseOptions probe{options};
        probe.must_create = false;
        probe.must_exist = true;
        DatabaseStatus status;
        bilingual_str error;
        std::unique_ptr<WalletDatabase> database;
        try {
            database = OpenWalletDatabase(dir, probe, status, error);
        } catch (const std::exception&) {
        }
        if (!database) return;
        bool unfinished{true};
        {
            std::unique_ptr<DatabaseBatch> batch{database->OpenBatch(/*flush_on_close=*/false)};
            std::unique_ptr<DatabaseCursor> cursor{batch->GetNewCursor()};
            if (!cursor) return;
            bool marked{false};
            bool other{false};
            DataStream key;
            DataStream value;
            while (true) {
                const DatabaseCursor::Status next{cursor->Next(key, value)};
                if (next == DatabaseCursor::Status::AT_END) break;
                if (next == DatabaseCursor::Status::FAILED) return;
                std::string type;
                try {
                    key >> type;
                } catch (const std::exception&) {
                    type.clear();
                }
                if (type == WalletRecordKeys::CREATING) marked = true;
                else if (type != WalletRecordKeys::VERSION) other = true;
            }
            unfinished = marked || !other;
        }
        if (!unfinished) return;
        files = database->FilePaths();
    }
    LogInfo("Removing %s: a wallet creation that did not finish left it\n", fs::PathToString(file));
    for (const fs::path& path : files) {
        std::error_code ec;
        fs::remove(path, ec);
    }
}

bilingual_str CopyFailedError(const fs::path& wallet_path, const fs::filesystem_error& failure)
{
    return PlainText(textformat::format("Error: could not copy the backup into %s: %s", fs::PathToString(wallet_path),
                                        failure.code().message()));
}

/**
 * Takes a wallet that CWallet::Create returned, but whose load or creation failed afterwards, off the context's list
 * and off the chain again, so that releasing it destroys it: a failed operation leaves no trace in the context.
 */
void DiscardUnfinishedWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet)
{
    try {
        if (wallet->HaveChain()) {
            UnregisterWallet(context, wallet, std::nullopt);
        } else {
            wallet->DisconnectChainNotifications();
        }
    } catch (const std::exception& e) {
        // The operation reports its own failure already; this one only keeps the wallet alive longer.
        wallet->WalletLogPrintf("Unable to detach the wallet after its load failed: %s\n", e.what());
    }
}

/** The key a name is held under: the canonical form of its path under the wallet directory (the wallet's own
 *  directory, or the data file of an old bare-file wallet), without a trailing separator. Links are resolved in the
 *  part of the path that exists and the rest is made lexically normal, so a name and its spelling through a linked
 *  directory, an absolute path, "./" or a trailing separator are one key, whether or not the wallet exists yet: two
 *  spellings held apart would let a create and a restore write one file at once. The name itself when it has no
 *  such path; the lexical form when the path cannot be resolved (a directory that cannot be read). */
std::string HoldKey(const std::string& name)
{
    const std::optional<fs::path> path{PathUnderWalletDirectory(WalletDirectory(), name)};
    if (!path) return name;
    std::error_code ec;
    fs::path canonical{std::filesystem::weakly_canonical(*path, ec)};
    if (ec) canonical = path->lexically_normal();
    std::string key{fs::PathToString(canonical)};
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    return key;
}

const char* UseWord(WalletNameUse use)
{
    switch (use) {
    case WalletNameUse::LOADING: return "loaded";
    case WalletNameUse::CREATING: return "created";
    case WalletNameUse::RESTORING: return "restored";
    case WalletNameUse::MIGRATING: return "migrated";
    case WalletNameUse::UNLOADING: return "unloaded";
    }
    assert(false);
    return "";
}

/** Test only: a load whose wallet is registered waits here, before it applies load_on_startup, until the wallet
 *  is unregistered or another call waits for the name the load holds, so that a test can place an unload there. */
void PauseBeforeStartupSettingForTest(WalletContext& context, const WalletNameHold& hold,
                                      const std::shared_ptr<CWallet>& wallet)
{
    LogInfo("Test pause: the load of wallet %s waits before it applies load_on_startup\n", hold.Name());
    while (!hold.Awaited() && FindLoadedWallet(context, hold.Name()) == wallet) {
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    LogInfo("Test pause: the load of wallet %s goes on\n", hold.Name());
}

} // namespace

WalletNameHold::WalletNameHold(const std::string& name, WalletNameUse use)
    : m_name{name}, m_key{HoldKey(name)}, m_use{use}, m_holder_use{use}
{
    std::lock_guard lock{g_wallets_being_loaded_mutex};
    const auto [it, inserted]{g_wallets_being_loaded.try_emplace(m_key, use)};
    m_held = inserted;
    m_holder_use = it->second;
}

WalletNameHold::WalletNameHold(const std::string& name, WalletNameUse use, WaitForName)
    : m_name{name}, m_key{HoldKey(name)}, m_use{use}, m_holder_use{use}
{
    std::unique_lock lock{g_wallets_being_loaded_mutex};
    ++g_wallet_name_waiters[m_key];
    g_wallet_names_cv.notify_all();
    g_wallet_names_cv.wait(lock, [this] { return !g_wallets_being_loaded.contains(m_key); });
    if (const auto it{g_wallet_name_waiters.find(m_key)}; --it->second == 0) g_wallet_name_waiters.erase(it);
    g_wallets_being_loaded.emplace(m_key, use);
    m_held = true;
}

WalletNameHold::~WalletNameHold()
{
    if (!m_held) return;
    {
        std::lock_guard lock{g_wallets_being_loaded_mutex};
        g_wallets_being_loaded.erase(m_key);
    }
    g_wallet_names_cv.notify_all();
}

bool WalletNameHold::Awaited() const
{
    std::lock_guard lock{g_wallets_being_loaded_mutex};
    return g_wallet_name_waiters.contains(m_key);
}

bilingual_str WalletNameHold::Refusal() const
{
    assert(!m_held);
    if (m_use == WalletNameUse::LOADING && m_holder_use == WalletNameUse::LOADING) {
        return PlainText("Wallet already loading.");
    }
    return PlainText(textformat::format("Wallet %s is being %s; try again when that has finished", m_name,
                                        UseWord(m_holder_use)));
}

util::Result<fs::path> ResolveWalletPath(const std::string& name)
{
    const fs::path wallet_dir{WalletDirectory()};
    const auto invalid{[&] {
        return util::ResultError{PlainText(textformat::format(
            "Invalid -wallet path '%s'. -wallet path should point to a directory where wallet.dat and "
            "database/log.?????????? files can be stored, a location where such a directory could be created, or "
            "(for backwards compatibility) the name of an existing data file in -walletdir (%s)",
            name, std::quoted(fs::PathToString(wallet_dir), '"', '&')))};
    }};
    const std::optional<fs::path> path{PathUnderWalletDirectory(wallet_dir, name)};
    if (!path) return invalid();

    // The entry itself, a link not followed: a link is accepted only when it leads to a directory.
    std::error_code ec;
    const fs::file_type type{fs::symlink_status(*path, ec).type()};
    if (type == fs::file_type::not_found || type == fs::file_type::directory) return *path;
    // Not known, for a reason of the system's (a directory on the way that may not be searched): the open says so,
    // since the path itself may be valid and hold the wallet.
    if (ec) return *path;
    if (type == fs::file_type::symlink && fs::is_directory(*path, ec)) return *path;
    // An old wallet may be a bare data file in the wallet directory. The reparse points of other systems do not
    // exist here.
    const fs::path name_path{fs::PathFromString(name)};
    if (type == fs::file_type::regular && name_path.filename() == name_path) return *path;
    return invalid();
}

std::unique_ptr<WalletDatabase> OpenWalletDatabaseByName(const std::string& name, const DatabaseOptions& options,
                                                         DatabaseStatus& status, bilingual_str& error)
{
    util::Result<fs::path> path{ResolveWalletPath(name)};
    if (!path) {
        error = util::ResultErrorText(path);
        status = DatabaseStatus::BAD_PATH;
        return nullptr;
    }
    return OpenWalletDatabase(*path, options, status, error);
}

std::shared_ptr<CWallet> LoadWalletByName(WalletContext& context, const std::string& name,
                                          std::optional<bool> load_on_start, const DatabaseOptions& options,
                                          DatabaseStatus& status, bilingual_str& error,
                                          std::vector<bilingual_str>& warnings)
{
    const WalletNameHold hold{name, WalletNameUse::LOADING};
    if (!hold.Held()) {
        error = hold.Refusal();
        status = DatabaseStatus::LOAD_FAILED;
        return nullptr;
    }
    return LoadWalletByName(context, hold, load_on_start, options, status, error, warnings);
}

std::shared_ptr<CWallet> LoadWalletByName(WalletContext& context, const WalletNameHold& hold,
                                          std::optional<bool> load_on_start, const DatabaseOptions& options,
                                          DatabaseStatus& status, bilingual_str& error,
                                          std::vector<bilingual_str>& warnings)
{
    assert(hold.Held());
    const std::string& name{hold.Name()};
    // Held until the call returns, its wallet's files open by then (or given up).
    util::DescriptorRoom room;
    if (std::optional<bilingual_str> refusal{WalletDescriptorRefusal(context, "Wallet loading failed.", room)}) {
        error = std::move(*refusal);
        status = DatabaseStatus::LOAD_FAILED;
        return nullptr;
    }
    std::shared_ptr<CWallet> wallet;
    try {
        std::unique_ptr<WalletDatabase> database{OpenWalletDatabaseByName(name, options, status, error)};
        if (!database) {
            error = StageError("Wallet file verification failed.", error);
            return nullptr;
        }
        if (context.chain) context.chain->sendInitMessage(LOADING_WALLET_MESSAGE);
        wallet = CWallet::Create(context, name, std::move(database), options.new_wallet_flags, CWallet::Opening::LOAD,
                                 error, warnings);
        if (!wallet) {
            error = StageError("Wallet loading failed.", error);
            status = DatabaseStatus::LOAD_FAILED;
            return nullptr;
        }
        NotifyLoadWalletHandlers(context, wallet);
        RegisterWallet(context, wallet);
        wallet->StartAfterLoad();
        if (context.args && context.args->IsTestOptionGiven("pause_load_before_startup_setting")) {
            PauseBeforeStartupSettingForTest(context, hold, wallet);
        }
        ApplyLoadOnStartSetting(*context.chain, name, load_on_start, warnings);
    } catch (const std::exception& e) {
        // Not only runtime errors: a damaged record can surface as any standard exception ("map::at").
        error = PlainText(e.what());
        status = DatabaseStatus::LOAD_FAILED;
        if (wallet) DiscardUnfinishedWallet(context, wallet);
        return nullptr;
    }
    return wallet;
}

WalletUnload UnloadWalletByName(WalletContext& context, const std::string& name, std::optional<bool> load_on_start,
                                std::vector<bilingual_str>& warnings, std::shared_ptr<CWallet>& unloaded)
{
    unloaded.reset();
    // A wallet that is not listed (yet) is answered at once: a load that has not registered it may take long.
    if (!FindLoadedWallet(context, name)) return WalletUnload::NOT_LOADED;
    const WalletNameHold hold{name, WalletNameUse::UNLOADING, WalletNameHold::WaitForName{}};
    // Found again: while this call waited, a migration may have unloaded the wallet, and loaded another under the
    // name.
    std::shared_ptr<CWallet> wallet{FindLoadedWallet(context, name)};
    if (!wallet) return WalletUnload::ALREADY_UNLOADED;
    {
        WalletRescanReserver reserver{*wallet};
        if (!reserver.TryReserve()) return WalletUnload::RESCANNING;
        if (!UnregisterWallet(context, wallet, load_on_start, warnings)) return WalletUnload::ALREADY_UNLOADED;
    }
    unloaded = std::move(wallet);
    return WalletUnload::UNLOADED;
}

std::shared_ptr<CWallet> CreateWallet(WalletContext& context, const std::string& name, std::optional<bool> load_on_start,
                                      DatabaseOptions& options, DatabaseStatus& status, bilingual_str& error,
                                      std::vector<bilingual_str>& warnings)
{
    assert(context.args);
    const uint64_t requested_flags{options.new_wallet_flags};
    if (requested_flags & WALLET_FLAG_DESCRIPTORS) {
        options.required_format = DatabaseFormat::SQLITE;
    } else if (context.args->GetBoolOption("-swapbdbendian", false)) {
        options.required_format = DatabaseFormat::BDB_SWAP;
    }

    const auto refuse{[&](const std::string& message) {
        error = PlainText(message);
        status = DatabaseStatus::CREATE_FAILED;
        return nullptr;
    }};
    if ((requested_flags & WALLET_FLAG_EXTERNAL_SIGNER) && !(requested_flags & WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
        return refuse("Private keys must be disabled when using an external signer");
    }
    if ((requested_flags & WALLET_FLAG_EXTERNAL_SIGNER) && !(requested_flags & WALLET_FLAG_DESCRIPTORS)) {
        return refuse("Descriptor support must be enabled when using an external signer");
    }
    const SecureString& passphrase{options.new_wallet_passphrase};
    if (!passphrase.empty() && (requested_flags & WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
        return refuse("Passphrase provided but private keys are disabled. A passphrase is only used to encrypt private "
                      "keys, so cannot be used for wallets with private keys disabled.");
    }
    // An encrypted wallet starts blank: keys generated before the encryption could reach the file in the clear.
    const uint64_t creation_flags{passphrase.empty() ? requested_flags : requested_flags | WALLET_FLAG_BLANK_WALLET};

    // Held to the end: another call of this name would otherwise open the file being made here, or remove it.
    const WalletNameHold hold{name, WalletNameUse::CREATING};
    if (!hold.Held()) {
        error = hold.Refusal();
        status = DatabaseStatus::CREATE_FAILED;
        return nullptr;
    }

    // Held until the call returns, its wallet's files open by then (or given up).
    util::DescriptorRoom room;
    if (std::optional<bilingual_str> refusal{WalletDescriptorRefusal(context, "Wallet creation failed.", room)}) {
        error = std::move(*refusal);
        status = DatabaseStatus::CREATE_FAILED;
        return nullptr;
    }
    // A creation that fails once its file is made takes the file away again: a retry would find the name taken,
    // and a load would give a wallet without the keys it was made for.
    const util::Result<fs::path> path{ResolveWalletPath(name)};
    if (path) RemoveUnfinishedWalletFile(*path, options);
    const std::optional<WalletFilesMade> made{path ? std::optional<WalletFilesMade>{*path} : std::nullopt};
    std::unique_ptr<WalletDatabase> database{OpenWalletDatabaseByName(name, options, status, error)};
    if (!database && status == DatabaseStatus::NO_SPACE) {
        // The file, its journal or the table could not be made: the answer of every other step of a creation
        // the disk has no room for, not the library's words.
        LogWarning("Creating the wallet %s failed: %s", name, error.untranslated);
        error = PlainText(NEW_WALLET_NOT_WRITTEN);
        status = DatabaseStatus::CREATE_FAILED;
        if (made) made->Remove("creation");
        return nullptr;
    }
    if (!database) {
        if (status == DatabaseStatus::ALREADY_EXISTS && path) {
            error += PlainText(textformat::format(
                " It holds a wallet or the rest of one, which a creation does not replace: load it with loadwallet, "
                "or move or delete %s to free the name.",
                fs::PathToString(*path)));
        }
        error = StageError("Wallet file verification failed.", error);
        status = DatabaseStatus::VERIFY_FAILED;
        // An open that failed after making the file (its lock, a full disk) would leave an empty file that never
        // loads; a file that was there before is not this call's and stays.
        if (made) made->Remove("creation");
        return nullptr;
    }
    if (context.chain) context.chain->sendInitMessage(LOADING_WALLET_MESSAGE);
    std::shared_ptr<CWallet> wallet;
    try {
        // With a passphrase the creation goes on below: its mark stays until the keys are made and encrypted.
        wallet = CWallet::Create(context, name, std::move(database), creation_flags,
                                 passphrase.empty() ? CWallet::Opening::CREATE : CWallet::Opening::CREATE_UNFINISHED,
                                 error, warnings);
    } catch (const std::exception& e) {
        // The set-up of the keys throws its reason (an external signer's program or answer): the creation fails
        // with it like with any other.
        error = PlainText(e.what());
    }
    if (!wallet) {
        // A file that could not take the new records answers as every other step does.
        if (error.untranslated != NEW_WALLET_NOT_WRITTEN) error = StageError("Wallet creation failed.", error);
        status = DatabaseStatus::CREATE_FAILED;
        if (made) made->Remove("creation");
        return nullptr;
    }

    if (!passphrase.empty()) {
        // Every failure from here on closes the new file and takes it away, so that the name is free at once and
        // no key of the wallet stays in memory: no reference to the wallet may survive the call.
        const auto give_up{[&](const char* message, DatabaseStatus failure) {
            error = PlainText(message);
            status = failure;
            wallet->LockKeyStore();
            DiscardUnfinishedWallet(context, wallet);
            // The last reference: the file closes here, and can go.
            wallet.reset();
            if (made) made->Remove("creation");
            return nullptr;
        }};
        constexpr const char* NOT_WRITTEN{NEW_WALLET_NOT_WRITTEN};
        // A new blank wallet refuses its encryption only when the file could not take it.
        if (!wallet->EncryptKeyStore(passphrase)) return give_up(NOT_WRITTEN, DatabaseStatus::ENCRYPT_FAILED);
        if (!(requested_flags & WALLET_FLAG_BLANK_WALLET)) {
            bool unlocked{false};
            try {
                unlocked = wallet->UnlockWithPassphrase(passphrase);
            } catch (const std::exception& e) {
                // The unlock's one-time upgrade could not be written.
                wallet->WalletLogPrintf("Unlocking the new wallet failed: %s\n", e.what());
                return give_up(NOT_WRITTEN, DatabaseStatus::ENCRYPT_FAILED);
            }
            if (!unlocked) {
                return give_up("Error: Wallet was encrypted but could not be unlocked", DatabaseStatus::ENCRYPT_FAILED);
            }
            bool keys_set_up{true};
            const char* setup_error{"Unable to generate initial keys"};
            try {
                std::lock_guard lock{wallet->m_wallet_mutex};
                if (wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
                    wallet->SetupDescriptorScriptPubKeyMans();
                } else {
                    for (ScriptPubKeyMan* manager : wallet->ActiveScriptPubKeyMans()) {
                        if (!manager->SetupKeyGeneration(/*force=*/false)) {
                            keys_set_up = false;
                            break;
                        }
                    }
                }
            } catch (const std::exception& e) {
                // The set-up stores the new keys in one transaction, which a full disk fails.
                wallet->WalletLogPrintf("Setting up the keys of the new wallet failed: %s\n", e.what());
                keys_set_up = false;
                setup_error = NOT_WRITTEN;
            }
            wallet->LockKeyStore();
            if (!keys_set_up) return give_up(setup_error, DatabaseStatus::CREATE_FAILED);
        }
        if (!wallet->FinishCreation()) return give_up(NOT_WRITTEN, DatabaseStatus::CREATE_FAILED);
    }

    NotifyLoadWalletHandlers(context, wallet);
    RegisterWallet(context, wallet);
    wallet->StartAfterLoad();
    ApplyLoadOnStartSetting(*context.chain, name, load_on_start, warnings);
    status = DatabaseStatus::SUCCESS;
    return wallet;
}

std::shared_ptr<CWallet> RestoreWallet(WalletContext& context, const fs::path& backup_file,
                                       const std::string& wallet_name, std::optional<bool> load_on_start,
                                       DatabaseStatus& status, bilingual_str& error,
                                       std::vector<bilingual_str>& warnings, bool load_after_restore)
{
    // Held to the end, the load included: a call of this name beside it would find the copy half written, or
    // have its own files removed by this call's clean-up.
    const WalletNameHold hold{wallet_name, WalletNameUse::RESTORING};
    if (!hold.Held()) {
        error = hold.Refusal();
        status = DatabaseStatus::LOAD_FAILED;
        return nullptr;
    }
    return RestoreWallet(context, backup_file, hold, load_on_start, status, error, warnings, load_after_restore);
}

std::shared_ptr<CWallet> RestoreWallet(WalletContext& context, const fs::path& backup_file,
                                       const WalletNameHold& hold, std::optional<bool> load_on_start,
                                       DatabaseStatus& status, bilingual_str& error,
                                       std::vector<bilingual_str>& warnings, bool load_after_restore)
{
    assert(hold.Held());
    const std::string& wallet_name{hold.Name()};
    DatabaseOptions options;
    ReadWalletDatabaseOptions(*context.args, options);
    options.must_exist = true;

    const std::optional<fs::path> wallet_path{PathUnderWalletDirectory(WalletDirectory(), wallet_name)};
    if (!wallet_path) {
        error = PlainText(textformat::format("Failed to restore database path '%s'.", wallet_name));
        status = DatabaseStatus::BAD_PATH;
        return nullptr;
    }
    const fs::path db_path{*wallet_path / "wallet.dat"};
    // From the check that nothing is there, through the copy, until the load's database holds the file itself: a
    // backup renaming its copy onto the path in between would replace the file restored, or the one being opened.
    const DatabaseFileReservation reservation{db_path};

    const WalletFilesMade made{*wallet_path};
    const auto not_regular{[&] {
        error = PlainText(textformat::format("Backup file '%s' is not a regular file", fs::PathToString(backup_file)));
        status = DatabaseStatus::BAD_BACKUP_FILE;
    }};
    std::shared_ptr<CWallet> wallet;
    bool copied{false};
    try {
        // A backup in a directory that may not be searched is not known missing: its reason, before anything is made.
        std::error_code backup_error;
        const fs::file_status backup_status{StatusOrQueryError(backup_file, backup_error)};
        if (backup_error) {
            error = CopyFailedError(*wallet_path, fs::filesystem_error{"status", backup_file, backup_error});
            status = DatabaseStatus::CREATE_FAILED;
            return nullptr;
        }
        if (!fs::exists(backup_status)) {
            error = PlainText("Backup file does not exist");
            status = DatabaseStatus::BAD_BACKUP_FILE;
            return nullptr;
        }
        // Refused before anything is made; the copy checks its own opened source again.
        try {
            const int fd{OpenRegularFileForReading(backup_file)};
            if (fd >= 0) ::close(fd);
        } catch (const NotARegularFileError&) {
            not_regular();
            return nullptr;
        }
        // What cannot be looked into is neither there nor missing: nothing is made or copied in it.
        std::error_code ec;
        const fs::file_type type{fs::symlink_status(*wallet_path, ec).type()};
        if (ec && type != fs::file_type::not_found) {
            error = PlainText(AccessFailedText(*wallet_path, ec));
            status = DatabaseStatus::BAD_PATH;
            return nullptr;
        }
        if (StatusOrQueryError(db_path, ec); ec) {
            error = PlainText(CannotOpenDataFileText(*wallet_path, db_path, ec.value()));
            status = DatabaseStatus::LOAD_FAILED;
            return nullptr;
        }
        if (fs::exists(*wallet_path)) {
            if (!fs::is_directory(*wallet_path)) {
                error = PlainText(textformat::format("Failed to restore wallet. Database file exists '%s'.",
                                                     fs::PathToString(*wallet_path)));
                status = DatabaseStatus::ALREADY_EXISTS;
                return nullptr;
            }
            if (fs::exists(db_path)) {
                error = PlainText(textformat::format("Failed to restore wallet. Database file exists in '%s'.",
                                                     fs::PathToString(db_path)));
                status = DatabaseStatus::ALREADY_EXISTS;
                return nullptr;
            }
        } else {
            // Private from the start, like every wallet directory the node makes.
            try {
                CreatePrivateDirectories(*wallet_path);
            } catch (const fs::filesystem_error& e) {
                // The system's reason (no room, a read-only directory) is what the user can act on.
                error = CopyFailedError(*wallet_path, e);
                status = DatabaseStatus::CREATE_FAILED;
                made.Remove("restore", /*files=*/false);
                return nullptr;
            }
            if (!fs::is_directory(*wallet_path)) {
                error = PlainText(textformat::format("Failed to restore database path '%s'.",
                                                     fs::PathToString(*wallet_path)));
                status = DatabaseStatus::ALREADY_EXISTS;
                return nullptr;
            }
        }
        try {
            CopyToOwnerOnlyFile(backup_file, db_path);
        } catch (const NotARegularFileError&) {
            // Swapped for something else since the check above.
            not_regular();
            made.Remove("restore", /*files=*/false);
            return nullptr;
        } catch (const fs::filesystem_error& e) {
            // A full disk, say: the copy removed what it had written of itself.
            error = CopyFailedError(*wallet_path, e);
            status = DatabaseStatus::CREATE_FAILED;
            made.Remove("restore", /*files=*/false);
            return nullptr;
        }
        copied = true;
        if (load_after_restore) {
            wallet = LoadWalletByName(context, hold, load_on_start, options, status, error, warnings);
        }
    } catch (const std::exception& e) {
        if (!error.empty()) error += "\n";
        error += textformat::format("Unexpected exception: %s", e.what());
    }

    // A failed load leaves nothing behind that this call made; a file it did not copy is not its own.
    if (load_after_restore && !wallet) made.Remove("restore", /*files=*/copied);
    return wallet;
}

bool CWallet::BackupToFile(const std::string& dest, BackupFailure* failure)
{
    {
        std::lock_guard lock{m_wallet_mutex};
        PersistBestBlock();
    }
    return GetWalletDatabase().Backup(dest, failure);
}

} // namespace wallet
