/*
 * Translates command-line options into kernel::MemPoolOptions. ApplyArgsManOptions drives the
 * work: it reads the simple options itself and hands those with a word list or a small grammar to
 * the helpers. Many fields keep the value they came in with when their option is absent, so the
 * caller's defaults matter. Options are applied in turn, and an error returned midway leaves the
 * earlier fields already changed. Contradictory replacement options are settled with a warning
 * instead of an error.
 */
#include <node/mempool_args.h>

#include <chainparams.h>
#include <common/args.h>
#include <common/messages.h>
#include <init/report.h>
#include <kernel/mempool_options.h>
#include <logging.h>
#include <policy/feerate.h>
#include <policy/fees.h>
#include <textformat.h>
#include <util/moneystr.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/translation.h>

#include <limits>
#include <optional>
#include <string_view>

namespace {

/** Dust-dynamic targets without a fee estimator can reach the long horizon's reach. */
constexpr uint32_t DEFAULT_DUST_DYNAMIC_MAX_TARGET{1008};

/** The words of an option value that lists them separated by "," or "+". */
std::vector<std::string> OptionWords(const std::string& text) { return util::SplitString(text, ",+"); }

/**
 * An option counted in `unit` of a field, multiplied out: nothing when the option is not given, an error when the
 * value is negative or the product would not fit the field.
 */
util::Result<std::optional<int64_t>> ScaledOption(const ArgsManager& args, const std::string& option, int64_t unit,
                                                  const char* unit_name)
{
    const std::optional<int64_t> value{args.GetOptionalInt(option)};
    if (!value) return std::optional<int64_t>{};
    // Dividing the limit avoids an overflow in the check itself. For a unit of 1,000,000 the
    // largest accepted value is 9,223,372,036,854.
    const int64_t max_value{std::numeric_limits<int64_t>::max() / unit};
    if (*value < 0 || *value > max_value) {
        return util::ResultError{textformat::FormatBilingual(
            _("Invalid value for %s: %d (it must be from 0 to %d %s)"), option, *value, max_value, unit_name)};
    }
    // For example, "-maxmempool=300" with a unit of 1,000,000 gives 300,000,000 bytes.
    return std::optional<int64_t>{*value * unit};
}

/** Reads an amount option given as coins into a fee rate per kvB; false leaves `rate` unchanged. */
util::Result<bool> AmountOption(const ArgsManager& args, const std::string& name, CFeeRate& rate)
{
    const std::string option{"-" + name};
    // The false result lets ApplyArgsManOptions tell a rate the user chose from a default, which
    // decides whether the minimum relay rate may be raised.
    if (!args.IsOptionGiven(option)) return false;
    const std::string text{args.GetStringOption(option, "")};
    const std::optional<CAmount> amount{ParseAmount(text)};
    if (!amount) return util::ResultError{common::InvalidAmountMessage(name, text)};
    rate = CFeeRate{*amount};
    return true;
}

// Combines two options into one policy. An explicit "optin" wins over everything else; otherwise
// "-mempoolfullrbf" is used to settle what "-mempoolreplacement" leaves open.
void ApplyReplacementPolicy(const ArgsManager& args, kernel::MemPoolOptions& opts)
{
    const bool replacement_given{args.IsOptionGiven("-mempoolreplacement")};
    if (!replacement_given && !args.IsOptionGiven("-mempoolfullrbf")) return;

    // A value that reads as true means the same as the word "fee", and the word list is then not
    // examined.
    bool fee{args.GetBoolOption("-mempoolreplacement", false)};
    bool seen{false};
    bool optin{false};
    if (!fee) {
        // Later opt-in words override earlier ones, so "optin,-optin" ends with optin false.
        // Unknown words are skipped.
        for (const std::string& word : OptionWords(args.GetStringOption("-mempoolreplacement", ""))) {
            if (word == "optin") {
                seen = true;
                optin = true;
            } else if (word == "-optin") {
                seen = true;
                optin = false;
            } else if (word == "fee") {
                fee = true;
            }
        }
        // Returns before "-mempoolfullrbf" is looked at, so "fee,optin" gives OptIn even with full
        // replacement switched on.
        if (optin) {
            opts.rbf_policy = kernel::RbfPolicy::OptIn;
            return;
        }
    }

    if (args.GetBoolOption("-mempoolfullrbf", false)) {
        // Any recognised word agrees with full replacement. A replacement option without one, such
        // as "0", contradicts it, and the stricter setting wins.
        if (seen || fee) {
            opts.rbf_policy = kernel::RbfPolicy::Always;
        } else if (replacement_given) {
            ReportInitWarning(bilingual_str::FromLiteral(
                _("False mempoolreplacement option contradicts true mempoolfullrbf; disallowing all RBF")));
            opts.rbf_policy = kernel::RbfPolicy::Never;
        } else {
            opts.rbf_policy = kernel::RbfPolicy::Always;
        }
        return;
    }
    // So "fee,-optin" gives Always and "-optin" alone gives Never.
    if (seen) {
        // The last opt-in word was "-optin".
        opts.rbf_policy = fee ? kernel::RbfPolicy::Always : kernel::RbfPolicy::Never;
    } else if (!fee) {
        // Neither "fee" nor an opt-in word was found, so a given replacement option means no
        // replacement at all.
        if (replacement_given) {
            opts.rbf_policy = kernel::RbfPolicy::Never;
        } else if (opts.rbf_policy == kernel::RbfPolicy::Always) {
            // Only "-mempoolfullrbf" was given, and it is false.
            opts.rbf_policy = kernel::RbfPolicy::OptIn;
        }
    } else if (!args.GetBoolOption("-mempoolfullrbf", true)) {
        // The default of true above separates an absent option from an explicit false: "fee" with
        // "-mempoolfullrbf=0" lands here.
        opts.rbf_policy = kernel::RbfPolicy::OptIn;
    } else if (opts.rbf_policy == kernel::RbfPolicy::Never) {
        // "fee" alone accepts the policy already in the options and changes it only if that policy
        // forbids replacement.
        opts.rbf_policy = kernel::RbfPolicy::Always;
    }
}

// Gathers two independent answers from the words, whether to enforce and whether to accept, and
// then picks one policy. If no word is recognised and the value does not read as true, the policy
// stays as it was.
void ApplyTrucPolicy(const ArgsManager& args, kernel::MemPoolOptions& opts)
{
    if (!args.IsOptionGiven("-mempooltruc")) return;
    const bool enabled{args.GetBoolOption("-mempooltruc", false)};
    // A value that reads as true counts as "enforce" until a later word says otherwise.
    bool enforce_seen{enabled};
    bool enforce{enabled};
    bool mode_seen{false};
    bool accept{false};
    for (const std::string& word : OptionWords(args.GetStringOption("-mempooltruc", ""))) {
        if (word == "optin" || word == "enforce") {
            enforce_seen = true;
            enforce = true;
        } else if (word == "-optin" || word == "-enforce") {
            enforce_seen = true;
            enforce = false;
        } else if (word == "accept") {
            mode_seen = true;
            accept = true;
        } else if (word == "reject" || word == "0") {
            mode_seen = true;
            accept = false;
        }
    }
    // A reject word wins over any enforce word in the same value.
    if (mode_seen && !accept) {
        opts.truc_policy = kernel::TrucPolicy::Reject;
    } else if (enforce_seen) {
        // Tested before the accept word, so "enforce,accept" still gives Enforce, while "-enforce"
        // alone gives Accept.
        opts.truc_policy = enforce ? kernel::TrucPolicy::Enforce : kernel::TrucPolicy::Accept;
    } else if (mode_seen) {
        opts.truc_policy = kernel::TrucPolicy::Accept;
    }
}

} // namespace

// Returns a mode and a multiplier in thousandths. The sign of the first number tells the modes
// apart: negative is a confirmation target in blocks, positive a mempool position in kvB, and zero
// means off. "2.5*target:6" gives -6 and 2500.
util::Result<std::pair<int32_t, int32_t>> ParseDustDynamicOption(const std::string& text, uint32_t max_target)
{
    // Matched against the whole text, so "off" cannot carry a multiplier: "2*off" ends in the
    // error at the bottom.
    if (text == "0" || text == "off") return std::pair<int32_t, int32_t>{0, kernel::DEFAULT_DUST_RELAY_MULTIPLIER};

    int32_t multiplier{kernel::DEFAULT_DUST_RELAY_MULTIPLIER};
    std::string_view rest{text};
    if (const size_t star{rest.find('*')}; star != std::string_view::npos) {
        int64_t thousandths;
        // Three decimals are kept, so the smallest multiplier is 0.001 and the largest
        // 2147483.647, which fills the 32-bit result.
        if (!ParseFixedPointNumber(rest.substr(0, star), 3, &thousandths) || thousandths < 1 ||
            thousandths > std::numeric_limits<int32_t>::max()) {
            return util::ResultError{_("failed to parse multiplier")};
        }
        multiplier = int32_t(thousandths);
        rest.remove_prefix(star + 1);
    }

    constexpr std::string_view TARGET_PREFIX{"target:"};
    constexpr std::string_view MEMPOOL_PREFIX{"mempool:"};
    if (rest.size() >= TARGET_PREFIX.size() && rest.starts_with(TARGET_PREFIX)) {
        const std::optional<uint16_t> blocks{ParseDecimal<uint16_t>(rest.substr(TARGET_PREFIX.size()))};
        if (!blocks) return util::ResultError{_("failed to parse target block count")};
        if (*blocks < 2) return util::ResultError{_("target must be at least 2 blocks")};
        // A max_target of 0 switches the upper limit off.
        if (max_target != 0 && *blocks > max_target) {
            return util::ResultError{textformat::FormatBilingual(_("target can only be at most %s blocks"), max_target)};
        }
        return std::pair<int32_t, int32_t>{-int32_t{*blocks}, multiplier};
    }
    // A bare "mempool:" is not longer than the prefix, so it falls through to the error that
    // quotes the text.
    if (rest.size() > MEMPOOL_PREFIX.size() && rest.starts_with(MEMPOOL_PREFIX)) {
        const std::optional<int32_t> kvb{ParseDecimal<int32_t>(rest.substr(MEMPOOL_PREFIX.size()))};
        if (!kvb) return util::ResultError{_("failed to parse mempool position")};
        if (*kvb < 1) return util::ResultError{_("mempool position must be at least 1 kB")};
        return std::pair<int32_t, int32_t>{*kvb, multiplier};
    }
    return util::ResultError{textformat::FormatBilingual(_("\"%s\""), std::string{rest})};
}

// Each of the three switches records whether it was mentioned as well as its value, because the
// defaults at the end depend on what was left unsaid. "-permitephemeral" words may carry a leading
// "-" to negate them, and the last mention wins.
void ParsePermitEphemeralOption(const common::SettingsValue& value, kernel::MemPoolOptions& mempool_opts)
{
    const bool enabled{SettingAsBool(value, false)};
    const std::string text{value.IsString() ? value.get_str() : std::string{}};
    bool anchor_seen{enabled}, anchor{enabled};
    bool dust_seen{enabled}, dust{enabled};
    bool send_seen{enabled}, send{enabled};
    for (std::string_view word : util::SplitStringView<std::string_view>(text, ",+")) {
        if (word.empty()) continue;
        bool positive{true};
        if (word.front() == '-') {
            positive = false;
            word.remove_prefix(1);
        }
        if (word == "anchor") {
            anchor_seen = true;
            anchor = positive;
        } else if (word == "dust") {
            dust_seen = true;
            dust = positive;
        } else if (word == "send") {
            send_seen = true;
            send = positive;
        } else if (word == "reject" || word == "0") {
            // Sets all three at once. "reject" turns them off, and the negated "-reject" turns
            // them on.
            anchor_seen = dust_seen = send_seen = true;
            anchor = dust = send = !positive;
        }
    }

    // Anchors are allowed unless a word turned them off, so "dust" alone still permits them.
    mempool_opts.ephemeral_anchor = anchor_seen ? anchor : true;
    if (send_seen) {
        mempool_opts.ephemeral_send = send;
        // Dust follows the send switch unless it was named: "send" permits both, "send,-dust"
        // permits only sending.
        mempool_opts.ephemeral_dust = dust_seen ? dust : send;
    } else if (dust_seen && dust) {
        mempool_opts.ephemeral_dust = true;
        // An anchor word decides here: "dust" alone also permits sending, "anchor,dust" does not,
        // and "-anchor,dust" does.
        mempool_opts.ephemeral_send = anchor_seen ? !anchor : true;
    } else {
        // Reached without a send word and without dust switched on, so "anchor" alone permits
        // neither.
        mempool_opts.ephemeral_send = false;
        mempool_opts.ephemeral_dust = false;
    }
}

util::Result<void> ApplyArgsManOptions(const ArgsManager& args, const CChainParams&,
                                       kernel::MemPoolOptions& mempool_opts)
{
    mempool_opts.consistency_check_ratio =
        int32_t(args.GetIntOption("-checkmempool", mempool_opts.consistency_check_ratio));

    // Sizes and times given in larger units are refused when negative or when their product would overflow.
    auto size_limit{ScaledOption(args, "-maxmempool", 1'000'000, "megabytes")};
    if (!size_limit) return util::ResultError{util::ResultErrorText(size_limit)};
    // The result has two layers: an error was handled above, and an empty optional means that the
    // option is absent and the existing limit stays.
    if (*size_limit) mempool_opts.size_limit_bytes = **size_limit;

    auto expiry{ScaledOption(args, "-mempoolexpiry", 60 * 60, "hours")};
    if (!expiry) return util::ResultError{util::ResultErrorText(expiry)};
    if (*expiry) mempool_opts.expiry_seconds = **expiry;

    mempool_opts.min_coin_blocks = args.GetIntOption("-minrelaycoinblocks", mempool_opts.min_coin_blocks);
    mempool_opts.min_input_maturity = int32_t(args.GetIntOption("-minrelaymaturity", mempool_opts.min_input_maturity));

    auto incremental_given{AmountOption(args, "incrementalrelayfee", mempool_opts.incremental_feerate)};
    if (!incremental_given) return util::ResultError{util::ResultErrorText(incremental_given)};
    auto min_relay_given{AmountOption(args, "minrelaytxfee", mempool_opts.relay_min_feerate)};
    if (!min_relay_given) return util::ResultError{util::ResultErrorText(min_relay_given)};
    // Raises the minimum only if the user set the incremental rate and not the minimum. An
    // explicit minimum is kept even when it is lower.
    if (!*min_relay_given && *incremental_given && mempool_opts.incremental_feerate > mempool_opts.relay_min_feerate) {
        mempool_opts.relay_min_feerate = mempool_opts.incremental_feerate;
        LogInfo("Increasing minrelaytxfee to %s to match incrementalrelayfee\n", mempool_opts.relay_min_feerate.ToString());
    }
    auto dust_given{AmountOption(args, "dustrelayfee", mempool_opts.dust_feerate)};
    if (!dust_given) return util::ResultError{util::ResultErrorText(dust_given)};

    if (args.IsOptionGiven("-dustdynamic")) {
        // The estimator sets the longest usable target. Without one, the constant above keeps the
        // range bounded.
        const uint32_t max_target{mempool_opts.fee_estimator
                                      ? mempool_opts.fee_estimator->MaxTrackedTarget(FeeHorizon::Long)
                                      : DEFAULT_DUST_DYNAMIC_MAX_TARGET};
        const auto parsed{ParseDustDynamicOption(args.GetStringOption("-dustdynamic", "off"), max_target)};
        if (!parsed) {
            return util::ResultError{
                textformat::FormatBilingual(_("Invalid mode for dustdynamic: %s"), util::ResultErrorText(parsed))};
        }
        // Both fields come from one parse and are stored together, only after it succeeded.
        mempool_opts.dust_relay_target = parsed->first;
        mempool_opts.dust_relay_multiplier = parsed->second;
    }

    mempool_opts.max_legacy_sigops = uint32_t(args.GetIntOption("-maxtxlegacysigops", mempool_opts.max_legacy_sigops));

    mempool_opts.allow_bare_anchor = args.GetBoolOption("-permitbareanchor", mempool_opts.allow_bare_anchor);
    // Unlike the option before it, this one falls back to a fixed value, so whatever the caller
    // had preset in the field is overwritten. The same holds for the next four.
    mempool_opts.allow_bare_pubkey = args.GetBoolOption("-permitbarepubkey", false);
    mempool_opts.allow_bare_multisig = args.GetBoolOption("-permitbaremultisig", false);
    mempool_opts.reject_parasites = args.GetBoolOption("-rejectparasites", true);
    mempool_opts.reject_tokens = args.GetBoolOption("-rejecttokens", true);
    mempool_opts.subdust_fee_penalty = args.GetBoolOption("-subdustfeepenalty", true);

    if (args.GetBoolOption("-datacarrier", true)) {
        // A negative size wraps to a large one and is limited like any other.
        uint32_t max_bytes{uint32_t(args.GetIntOption("-datacarriersize", kernel::DEFAULT_DATACARRIER_MAX_BYTES))};
        if (max_bytes > kernel::DEFAULT_DATACARRIER_MAX_BYTES) {
            LogWarning("Limiting datacarriersize to %s", kernel::DEFAULT_DATACARRIER_MAX_BYTES);
            max_bytes = kernel::DEFAULT_DATACARRIER_MAX_BYTES;
        }
        mempool_opts.datacarrier_max_bytes = max_bytes;
    } else {
        // No value means that data carrier outputs are switched off, which is different from a
        // limit of 0 bytes.
        mempool_opts.datacarrier_max_bytes = std::nullopt;
    }

    mempool_opts.datacarrier_count_all = args.GetBoolOption("-datacarrierfullcount", true);
    mempool_opts.accept_nonstd_datacarrier = args.GetBoolOption("-acceptnonstddatacarrier", false);
    mempool_opts.allow_bare_datacarrier =
        args.GetBoolOption("-permitbaredatacarrier", mempool_opts.allow_bare_datacarrier);
    // Inverted: the option grants an exception, the field states the rule.
    mempool_opts.standard_only = !args.GetBoolOption("-acceptnonstdtxn", false);
    mempool_opts.accept_unknown_witness =
        args.GetBoolOption("-acceptunknownwitness", mempool_opts.accept_unknown_witness);

    ApplyReplacementPolicy(args, mempool_opts);
    ApplyTrucPolicy(args, mempool_opts);

    if (args.IsOptionGiven("-permitephemeral")) {
        // The raw setting is passed on, so the parser can tell a string from other kinds of value.
        ParsePermitEphemeralOption(args.LookUpSetting("-permitephemeral"), mempool_opts);
    }

    mempool_opts.persist_legacy_format =
        args.GetBoolOption("-persistmempoolv1", mempool_opts.persist_legacy_format);

    // A reference, so the assignments below write straight into the options.
    kernel::MemPoolLimitValues& limits{mempool_opts.limits};
    limits.ancestor_count = args.GetIntOption("-limitancestorcount", limits.ancestor_count);
    auto ancestor_size{ScaledOption(args, "-limitancestorsize", 1'000, "kvB")};
    if (!ancestor_size) return util::ResultError{util::ResultErrorText(ancestor_size)};
    // Given in units of 1,000: "-limitancestorsize=101" gives 101,000. The count limits are plain
    // numbers and are not scaled.
    if (*ancestor_size) limits.ancestor_vsize = **ancestor_size;
    limits.descendant_count = args.GetIntOption("-limitdescendantcount", limits.descendant_count);
    auto descendant_size{ScaledOption(args, "-limitdescendantsize", 1'000, "kvB")};
    if (!descendant_size) return util::ResultError{util::ResultErrorText(descendant_size)};
    if (*descendant_size) limits.descendant_vsize = **descendant_size;

    return {};
}
