// The wallets of a node's start-up and shutdown.

#include <wallet/load.h>

#include <common/args.h>
#include <common/settings.h>
#include <interfaces/chain.h>
#include <logging.h>
#include <node/ui_signals.h>
#include <scheduler.h>
#include <textformat.h>
#include <util/check.h>
#include <util/descriptor_room.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/loaded_wallets.h>
#include <wallet/wallet.h>
#include <wallet/wallet_by_name.h>

#include <cassert>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace wallet {

namespace {

constexpr bool DEFAULT_FLUSHWALLET{true};
constexpr std::chrono::milliseconds IDLE_FLUSH_INTERVAL{500};
constexpr std::chrono::milliseconds RESEND_INTERVAL{60'000};
constexpr std::chrono::milliseconds START_UP_CHECK_INTERVAL{500};

bilingual_str InvalidWalletSettingError()
{
    return bilingual_str::FromLiteral(_("Invalid value detected for '-wallet' or '-nowallet'. '-wallet' requires a "
                                        "string value, while '-nowallet' accepts only '1' to disable all wallets"));
}

//! The options every start-up open shares: the user's storage options, and only wallets that are there.
DatabaseOptions StartupDatabaseOptions(const ArgsManager& args, bool verify)
{
    DatabaseOptions options;
    ReadWalletDatabaseOptions(args, options);
    options.must_exist = true;
    options.verify_file = verify;
    return options;
}

//! The "-walletdir" checks; on success the option holds the canonical path, so that later readers agree on it.
bool VerifyWalletDirectory(ArgsManager& args, interfaces::Chain& chain)
{
    if (!args.IsOptionGiven("-walletdir")) return true;
    const fs::path given{args.GetPathOption("-walletdir")};
    const std::string given_text{fs::PathToString(given)};
    std::error_code ec;
    const fs::path canonical{std::filesystem::canonical(given, ec)};
    // A directory on the way that may not be searched hides whether the path is there: said with its reason.
    if (const std::optional<std::string> failure{StatusFailureText(given, given_text)}) {
        chain.sendInitError(bilingual_str::FromPlainText(*failure));
        return false;
    }
    if (ec || !fs::exists(canonical, ec)) {
        chain.sendInitError(textformat::FormatBilingual(_("Specified -walletdir \"%s\" does not exist"), given_text));
        return false;
    }
    if (!fs::is_directory(canonical, ec)) {
        chain.sendInitError(
            textformat::FormatBilingual(_("Specified -walletdir \"%s\" is not a directory"), given_text));
        return false;
    }
    // The relative form is refused even though it resolved: its meaning would change with the working directory.
    if (!given.is_absolute()) {
        chain.sendInitError(
            textformat::FormatBilingual(_("Specified -walletdir \"%s\" is a relative path"), given_text));
        return false;
    }
    args.OverrideOption("-walletdir", fs::PathToString(canonical));
    return true;
}

/** The start goes on with the wallets it loaded, but the node's own next files (a block file, a wallet's journal)
 *  may then fail to open: the operator hears it now rather than from a failure later. */
void WarnOfFewFreeDescriptors(interfaces::Chain& chain)
{
    const std::optional<int64_t> free{FreeFileDescriptorCount()};
    if (!free || *free >= util::DESCRIPTORS_KEPT_FREE) return;
    chain.sendInitWarning(bilingual_str::FromPlainText(textformat::format(
        "Only %d file descriptors are free after loading the wallets, fewer than the %d kept for the node's own "
        "files; raise the open-file limit (ulimit -n)",
        *free, util::DESCRIPTORS_KEPT_FREE)));
}

} // namespace

bool VerifyWallets(WalletContext& context)
{
    assert(context.args);
    assert(context.chain);
    ArgsManager& args{*context.args};
    interfaces::Chain& chain{*context.chain};

    if (!VerifyWalletDirectory(args, chain)) return false;
    LogInfo("Using wallet directory %s\n", fs::PathToString(WalletDirectory()));
    // A migration that ended with the process may have left a legacy wallet file aside: it goes back first.
    RecoverInterruptedStorageMovesInWalletDirectory(WalletDirectory());
    chain.sendInitMessage(_("Verifying wallet(s)…").Translated());

    // An unnamed wallet directly in the wallet directory is the one a user who never named wallets has: it is
    // loaded at this start without the settings file learning of it.
    if (!args.IsOptionGiven("-wallet")) {
        DatabaseStatus status;
        bilingual_str error;
        if (OpenWalletDatabaseByName("", StartupDatabaseOptions(args, /*verify=*/false), status, error)) {
            common::SettingsValue unnamed{common::SettingsValue::Array};
            unnamed.AppendElement(common::SettingsValue{""});
            chain.overwriteRwSetting("wallet", unnamed, interfaces::SettingsAction::SKIP_WRITE);
        }
    }

    const fs::path wallet_dir{WalletDirectory()};
    std::set<fs::path> seen;
    bool dropped{false};
    for (const common::SettingsValue& entry : chain.settingsList("wallet")) {
        if (!entry.IsString()) {
            chain.sendInitError(InvalidWalletSettingError());
            return false;
        }
        const std::string& name{entry.Text()};
        if (!seen.insert(JoinAbsolutePath(wallet_dir, fs::PathFromString(name))).second) {
            chain.sendInitWarning(textformat::FormatBilingual(_("Ignoring duplicate -wallet %s."), name));
            continue;
        }
        DatabaseStatus status;
        bilingual_str error;
        if (OpenWalletDatabaseByName(name, StartupDatabaseOptions(args, /*verify=*/true), status, error)) continue;
        if (status == DatabaseStatus::NOT_FOUND) {
            chain.sendInitWarning(bilingual_str::FromPlainText(
                textformat::format("Skipping -wallet path that doesn't exist. %s", error.untranslated)));
            continue;
        }
        if (!AskContinueWithoutWallet(chain, name, error)) return false;
        dropped = true;
    }

    // Loading reads the merged list again: the read-write list, now without the dropped names, replaces the
    // command line's so that a dropped wallet is not attempted there.
    if (dropped) args.OverrideSetting("-wallet", chain.rwSettingValue("wallet"));
    return true;
}

bool LoadStartupWallets(WalletContext& context)
{
    assert(context.args);
    assert(context.chain);
    interfaces::Chain& chain{*context.chain};
    try {
        std::set<fs::path> seen;
        bool loaded{false};
        for (const common::SettingsValue& entry : chain.settingsList("wallet")) {
            if (!entry.IsString()) {
                chain.sendInitError(InvalidWalletSettingError());
                return false;
            }
            const std::string& name{entry.Text()};
            if (!seen.insert(fs::PathFromString(name)).second) continue;

            const DatabaseOptions options{StartupDatabaseOptions(*context.args, /*verify=*/false)};
            DatabaseStatus status;
            bilingual_str error;
            std::vector<bilingual_str> warnings;
            std::unique_ptr<WalletDatabase> database{OpenWalletDatabaseByName(name, options, status, error)};
            if (!database && status == DatabaseStatus::NOT_FOUND) continue;

            chain.sendInitMessage(_("Loading wallet…").Translated());
            std::shared_ptr<CWallet> wallet;
            if (database) {
                wallet = CWallet::Create(context, name, std::move(database), options.new_wallet_flags,
                                         CWallet::Opening::LOAD, error, warnings);
            }
            if (!warnings.empty()) {
                bilingual_str joined;
                for (size_t i = 0; i < warnings.size(); ++i) {
                    if (i > 0) joined += "\n";
                    joined += warnings[i];
                }
                chain.sendInitWarning(joined);
            }
            if (!wallet) {
                if (!AskContinueWithoutWallet(chain, name, error)) return false;
                continue;
            }
            NotifyLoadWalletHandlers(context, wallet);
            RegisterWallet(context, wallet);
            loaded = true;
        }
        if (loaded) WarnOfFewFreeDescriptors(chain);
    } catch (const std::runtime_error& e) {
        chain.sendInitError(bilingual_str::FromPlainText(e.what()));
        return false;
    }
    return true;
}

bool AskContinueWithoutWallet(interfaces::Chain& chain, const std::string& name, const bilingual_str& error)
{
    const bilingual_str question{error + bilingual_str::FromPlainText("\n\n") +
                                 bilingual_str::FromLiteral(_("Continue without this wallet?"))};
    const bool yes{chain.askQuestion(question, error, bilingual_str::FromLiteral(_("Error")),
                                     STYLE_ERROR | STYLE_DECLINE_BUTTON)};
    if (yes) RemoveWalletSetting(chain, name);
    return yes;
}

void StartWallets(WalletContext& context)
{
    assert(context.scheduler);
    for (const std::shared_ptr<CWallet>& wallet : LoadedWallets(context)) wallet->StartAfterLoad();
    // The jobs hold the context, which the loader keeps until after the node has stopped its scheduler.
    if (Assert(context.args)->GetBoolOption("-flushwallet", DEFAULT_FLUSHWALLET)) {
        context.scheduler->scheduleEvery([&context] { FlushWalletDatabasesIfIdle(context); }, IDLE_FLUSH_INTERVAL);
    }
    context.scheduler->scheduleEvery([&context] { ResendAllWallets(context); }, RESEND_INTERVAL);
    context.scheduler->scheduleEvery([&context] { ContinueStartUpAllWallets(context); }, START_UP_CHECK_INTERVAL);
}

void FlushAllWallets(WalletContext& context)
{
    for (const std::shared_ptr<CWallet>& wallet : LoadedWallets(context)) wallet->FlushDatabase();
}

void StopAllWallets(WalletContext& context)
{
    std::vector<std::shared_ptr<CWallet>> wallets{LoadedWallets(context)};
    while (!wallets.empty()) {
        std::shared_ptr<CWallet> wallet{std::move(wallets.back())};
        wallets.pop_back();
        UnregisterWallet(context, wallet, /*load_on_start=*/std::nullopt);
        ReleaseWalletAndWait(std::move(wallet));
    }
}

} // namespace wallet
