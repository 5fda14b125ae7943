/*
 * Connects the wallet to node start-up: it registers the wallet's command-line options, settles
 * how some of them affect each other, and creates the wallet loader. AddWalletOptions only
 * declares names, help texts and flags. ParameterInteraction then reads the parsed values and
 * copies two of them into process-wide variables, and Construct hands a loader to the node
 * context. Both of these test -disablewallet first and stop early when it is set. Options have to
 * be registered and parsed before either can see what the user gave.
 */
#include <wallet/init.h>

#include <common/args.h>
#include <consensus/amount.h>
#include <logging.h>
#include <net.h>
#include <interfaces/init.h>
#include <interfaces/wallet.h>
#include <node/context.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <script/signingprovider.h>
#include <textformat.h>
#include <util/moneystr.h>
#include <wallet/coin_selection_driver.h>
#include <wallet/wallet.h>

#include <cassert>
#include <memory>
#include <string>

namespace wallet {

namespace {

// The defaults the help shows; the wallet reads the options with the same values when it creates or loads a
// wallet.
constexpr OutputType DEFAULT_ADDRESS_TYPE{OutputType::MLDSA87};
constexpr bool DEFAULT_AVOIDPARTIALSPENDS{false};
// A rate in base units per 1000 virtual bytes, like the discard, fallback, minimum and pay-tx fees
// below. DEFAULT_MAX_AVOIDPARTIALSPEND_FEE and DEFAULT_TRANSACTION_MAXFEE are absolute amounts for
// a whole transaction, so the two kinds must not be compared directly.
constexpr CAmount DEFAULT_CONSOLIDATE_FEERATE{10000};
constexpr CAmount DEFAULT_DISCARD_FEE{10000};
// The same number as WALLET_FEE_RATE_FLOOR in fees.h, so a fallback at this value already meets
// the wallet's own floor. A lower nonzero fallback would be lifted to that floor by
// MinimumFeeRateFor.
constexpr CAmount DEFAULT_FALLBACK_FEE{84};
constexpr CAmount DEFAULT_MAX_AVOIDPARTIALSPEND_FEE{0};
constexpr CAmount DEFAULT_TRANSACTION_MAXFEE{10000000};
// At zero this option adds nothing to RequiredFeeRate, which takes the larger of it and the node's
// relay minimum.
constexpr CAmount DEFAULT_TRANSACTION_MINFEE{0};
// Zero stands for "not set": MinimumFeeRateFor compares the wallet's value with 0 and goes on to
// the fee estimate when they are equal.
constexpr CAmount DEFAULT_PAY_TX_FEE{0};
constexpr bool DEFAULT_SPEND_ZEROCONF_CHANGE{true};
constexpr unsigned int DEFAULT_TX_CONFIRM_TARGET{144};
constexpr bool DEFAULT_WALLETBROADCAST{true};
constexpr bool DEFAULT_WALLET_IMPLICIT_SEGWIT{false};
// This also affects fees. When coin control names neither an estimate mode nor replaceability, a
// wallet that signals replacement asks the node for the economical estimate instead of the
// conservative one.
constexpr bool DEFAULT_WALLET_RBF{true};
constexpr bool DEFAULT_WALLETCROSSCHAIN{false};
// Read by both ParameterInteraction and Construct. They have to share one default, or the first
// could skip its wallet settings while the second still creates a loader.
constexpr bool DEFAULT_DISABLE_WALLET{false};

} // namespace

const WalletInit g_wallet_init;

// Each help text is built when this runs, with amounts passed through FormatAmount so that the
// user sees currency units and not base units. A default changed above therefore shows up in the
// help by itself, but the code that reads the option has to be changed along with it.
void WalletInit::AddWalletOptions(ArgsManager& args) const
{
    constexpr uint32_t ANY{ArgsManager::ANY_VALUE};
    // Adds the debug-help flag to the ordinary one, so these options take values just like the
    // others. The flag goes together with the WALLET_DEBUG group in the entries at the end of this
    // function.
    constexpr uint32_t DEBUG_ONLY{ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP_ONLY};
    constexpr uint32_t PER_NETWORK{ArgsManager::ANY_VALUE | ArgsManager::PER_NETWORK};
    constexpr ArgGroup WALLET{ArgGroup::WALLET_OPTIONS};
    constexpr ArgGroup WALLET_DEBUG{ArgGroup::WALLET_DEBUG_OPTIONS};

    args.AddArg("-addresstype",
                textformat::format("What type of addresses to use (\"mldsa87\", \"mldsa44\", or \"bech32\", default: "
                                   "\"%s\"). \"segwit\" is accepted as an alias for bech32.",
                                   OutputTypeName(DEFAULT_ADDRESS_TYPE)),
                ANY, WALLET);
    args.AddArg("-avoidpartialspends",
                textformat::format("Group outputs by address, selecting many (possibly all) or none, instead of "
                                   "selecting on a per-output basis. Privacy is improved as addresses are mostly swept "
                                   "with fewer transactions and outputs are aggregated in clean change addresses. It "
                                   "may result in higher fees due to less optimal coin selection caused by this added "
                                   "limitation and possibly a larger-than-necessary number of inputs being used. "
                                   "Always enabled for wallets with \"avoid_reuse\" enabled, otherwise default: %u.",
                                   DEFAULT_AVOIDPARTIALSPENDS),
                ANY, WALLET);
    // No constant is printed here because the default is not a fixed type: it follows whatever
    // -addresstype is set to.
    args.AddArg("-changetype",
                "What type of change to use (\"mldsa87\", \"mldsa44\", or \"bech32\"). \"segwit\" is accepted as an "
                "alias for bech32. Change does not follow the payment kind; -changetype=bech32 restores secp change. "
                "Default follows -addresstype.",
                ANY, WALLET);
    args.AddArg("-consolidatefeerate=<amt>",
                textformat::format("The maximum feerate (in %s/kvB) at which transaction building may use more inputs "
                                   "than strictly necessary so that the wallet's UTXO pool can be reduced (default: "
                                   "%s).",
                                   CURRENCY_UNIT, FormatAmount(DEFAULT_CONSOLIDATE_FEERATE)),
                ANY, WALLET);
    args.AddArg("-disablewallet", "Do not load the wallet and disable wallet RPC calls", ANY, WALLET);
    args.AddArg("-discardfee=<amt>",
                textformat::format("The fee rate (in %s/kvB) that indicates your tolerance for discarding change by "
                                   "adding it to the fee (default: %s). Note: An output is discarded if it is dust at "
                                   "this rate, but we will always discard up to the dust relay fee and a discard fee "
                                   "above that is limited by the fee estimate for the longest target",
                                   CURRENCY_UNIT, FormatAmount(DEFAULT_DISCARD_FEE)),
                ANY, WALLET);
    // Zero is a real setting and not a missing one. With it, MinimumFeeRateFor returns a rate of 0
    // when the node has no estimate, and the caller has to refuse the transaction.
    args.AddArg("-fallbackfee=<amt>",
                textformat::format("A fee rate (in %s/kvB) that will be used when fee estimation has insufficient "
                                   "data. 0 to entirely disable the fallbackfee feature. (default: %s)",
                                   CURRENCY_UNIT, FormatAmount(DEFAULT_FALLBACK_FEE)),
                ANY, WALLET);
    args.AddArg("-keypool=<n>",
                textformat::format("Set key pool size to <n> (default: %u). Warning: Smaller sizes may increase the "
                                   "risk of losing funds when restoring from an old backup, if none of the addresses in "
                                   "the original keypool have been used.",
                                   DEFAULT_KEYPOOL_SIZE),
                ANY, WALLET);
    args.AddArg("-maxapsfee=<n>",
                textformat::format("Spend up to this amount in additional (absolute) fees (in %s) if it allows the "
                                   "use of partial spend avoidance (default: %s)",
                                   CURRENCY_UNIT, FormatAmount(DEFAULT_MAX_AVOIDPARTIALSPEND_FEE)),
                ANY, WALLET);
    // Unlike the other fee options, this one is listed in the general debug group, though its
    // flags remain the ordinary ones. It limits the total: at the default of 10000000 base units,
    // a rate of 10000 per 1000 virtual bytes reaches the limit at 1000000 virtual bytes.
    args.AddArg("-maxtxfee=<amt>",
                textformat::format("Maximum total fees (in %s) to use in a single wallet transaction; setting this "
                                   "too low may abort large transactions (default: %s)",
                                   CURRENCY_UNIT, FormatAmount(DEFAULT_TRANSACTION_MAXFEE)),
                ANY, ArgGroup::DEBUG_OPTIONS);
    args.AddArg("-mintxfee=<amt>",
                textformat::format("Fee rates (in %s/kvB) smaller than this are considered zero fee for transaction "
                                   "creation (default: %s)",
                                   CURRENCY_UNIT, FormatAmount(DEFAULT_TRANSACTION_MINFEE)),
                ANY, WALLET);
    // A nonzero value applies only when coin control gives neither a fee rate nor a confirmation
    // target. Either of those takes precedence in MinimumFeeRateFor.
    args.AddArg("-paytxfee=<amt>",
                textformat::format("Fee rate (in %s/kvB) to add to transactions you send (default: %s)", CURRENCY_UNIT,
                                   FormatAmount(DEFAULT_PAY_TX_FEE)),
                ANY, WALLET);
    args.AddArg("-signer=<cmd>", "External signing tool, see doc/external-signer.md", ANY, WALLET);
    args.AddArg("-spendzeroconfchange",
                textformat::format("Spend unconfirmed change when sending transactions (default: %u)",
                                   DEFAULT_SPEND_ZEROCONF_CHANGE),
                ANY, WALLET);
    args.AddArg("-txconfirmtarget=<n>",
                textformat::format("If paytxfee is not set, include enough fee so transactions begin confirmation on "
                                   "average within n blocks (default: %u)",
                                   DEFAULT_TX_CONFIRM_TARGET),
                ANY, WALLET);
    // This option and -walletdir, the two that say where wallets are found, are the ones
    // registered with PER_NETWORK.
    args.AddArg("-wallet=<path>",
                "Specify wallet path to load at startup. Can be used multiple times to load multiple wallets. Path is "
                "to a directory containing wallet data and log files. If the path is not absolute, it is interpreted "
                "relative to <walletdir>. This only loads existing wallets and does not create new ones. For "
                "backwards compatibility this also accepts names of existing top-level data files in <walletdir>.",
                PER_NETWORK, WALLET);
    args.AddArg("-walletbroadcast",
                textformat::format("Make the wallet broadcast transactions (default: %u)", DEFAULT_WALLETBROADCAST),
                ANY, WALLET);
    args.AddArg("-walletdir=<dir>",
                "Specify directory to hold wallets (default: <datadir>/wallets if it exists, otherwise <datadir>)",
                PER_NETWORK, WALLET);
    args.AddArg("-walletimplicitsegwit",
                textformat::format("Support segwit when restoring wallet backups and importing keys (default: %u)",
                                   DEFAULT_WALLET_IMPLICIT_SEGWIT),
                ANY, WALLET);
    // Passed as a plain literal on purpose of its content: %s, %w, %b and %h are placeholders the
    // user must see. Running the text through textformat::format, as the neighbouring entries do,
    // would treat them as format specifiers.
    args.AddArg("-walletnotify=<cmd>",
                "Execute command when a wallet transaction changes. %s in cmd is replaced by TxID, %w is replaced by "
                "wallet name, %b is replaced by the hash of the block including the transaction (set to 'unconfirmed' "
                "if the transaction is not included) and %h is replaced by the block height (-1 if not included). %w "
                "is not currently implemented on windows. On systems where %w is supported, it should NOT be quoted "
                "because this would break shell escaping used to invoke the command.",
                ANY, WALLET);
    args.AddArg("-walletrbf",
                textformat::format("Send transactions with full-RBF opt-in enabled (RPC only, default: %u)",
                                   DEFAULT_WALLET_RBF),
                ANY, WALLET);

    // Names of the old database back end: still accepted in configuration files, read by the storage where they
    // still mean something ("-swapbdbendian" nowhere).
    args.AddHiddenOptions({"-dblogsize", "-flushwallet", "-privdb", "-swapbdbendian"}, ANY);

    args.AddArg("-unsafesqlitesync",
                "Set SQLite synchronous=OFF to disable waiting for the database to sync to disk. This is unsafe and "
                "can cause data loss and corruption. This option is only used by tests to improve their performance "
                "(default: false)",
                DEBUG_ONLY, WALLET_DEBUG);
    args.AddArg("-walletrejectlongchains",
                textformat::format("Wallet will not create transactions that violate mempool chain limits (default: "
                                   "%u)",
                                   DEFAULT_WALLET_REJECT_LONG_CHAINS),
                DEBUG_ONLY, WALLET_DEBUG);
    // ParameterInteraction copies this value into g_wallet_check_coin_records, so changing the
    // option after that step does not by itself change the variable.
    args.AddArg("-walletcheckcoins",
                "Work out every coin listing and balance over every wallet transaction as well, and fail the call "
                "when the answers differ (default: false). For tests",
                DEBUG_ONLY, WALLET_DEBUG);
    args.AddArg("-walletcrosschain",
                textformat::format("Allow reusing wallet files across chains (default: %u)", DEFAULT_WALLETCROSSCHAIN),
                DEBUG_ONLY, WALLET_DEBUG);
}

// Returns true on every path, so no combination of options stops start-up here. When the wallet is
// disabled it returns before the two global variables are assigned, and they keep the values they
// had.
bool WalletInit::ParameterInteraction() const
{
    ArgsManager& args{g_args_manager};
    if (args.GetBoolOption("-disablewallet", DEFAULT_DISABLE_WALLET)) {
        for (const std::string& wallet : args.GetStringList("-wallet")) {
            LogInfo("%s: parameter interaction: -disablewallet -> ignoring -wallet=%s\n", __func__, wallet);
        }
        return true;
    }
    // The order of the two operands matters because the second one changes a setting. It runs only
    // in blocks-only mode, and the message is logged only if the value was really set. With
    // -blocksonly=1 alone broadcasting is turned off; with an explicit -walletbroadcast=1 as well,
    // the user's choice stands and nothing is logged.
    if (args.GetBoolOption("-blocksonly", DEFAULT_BLOCKSONLY) && args.SetBoolIfUnset("-walletbroadcast", false)) {
        LogInfo("%s: parameter interaction: -blocksonly=1 -> setting -walletbroadcast=0\n", __func__);
    }
    // These are process-wide variables, not per-wallet settings, so they have to be assigned
    // before any wallet code that depends on them runs.
    g_wallet_implicit_segwit = args.GetBoolOption("-walletimplicitsegwit", DEFAULT_WALLET_IMPLICIT_SEGWIT);
    g_wallet_check_coin_records = args.GetBoolOption("-walletcheckcoins", false);
    return true;
}

// Leaves the node context untouched when the wallet is disabled or no loader can be made, so code
// using node.wallet_loader has to allow for its not having been set here. On success the loader is
// only registered; no wallet is loaded in this function.
void WalletInit::Construct(node::NodeContext& node) const
{
    assert(node.args);
    if (node.args->GetBoolOption("-disablewallet", DEFAULT_DISABLE_WALLET)) {
        LogInfo("Wallet disabled!\n");
        return;
    }
    // A node embedded without its interfaces (an in-process test of the start-up) has nothing to build the loader
    // over; it runs without wallets.
    std::unique_ptr<interfaces::WalletLoader> loader;
    if (node.init_interface && node.chain_interface) {
        loader = node.init_interface->makeWalletLoader(*node.chain_interface);
    }
    // Covers two cases: one of the interfaces is absent, so the pointer was never filled, or
    // makeWalletLoader itself returned null. Neither is treated as an error.
    if (!loader) {
        LogInfo("Running without the wallet loader: the node offers none\n");
        return;
    }
    // The raw pointer has to be taken before the move, which leaves the local pointer null.
    // Ownership goes to chain_client_list, while node.wallet_loader merely refers to the same
    // object and must not be used once that list entry is destroyed.
    node.wallet_loader = loader.get();
    node.chain_client_list.push_back(std::move(loader));
}

} // namespace wallet

#ifdef ORRINDEL_WALLET_ANSWERS_INIT
// Sits outside the wallet namespace, hence the qualified name. A program may hold only one
// definition of this reference, so the macro has to be set only where no other linked unit defines
// it.
const WalletInitInterface& g_wallet_init_interface = wallet::g_wallet_init;
#endif
