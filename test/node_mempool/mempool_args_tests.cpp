/*
 * Turns command-line words into mempool options and checks the resulting record, the error text,
 * the warnings and the log. The words are parsed by a local ArgsManager and handed to
 * ApplyArgsManOptions, which changes a record that starts from its defaults unless a test has set
 * fields first. Most tests are tables that build a record for each row, so rows do not affect each
 * other through it. Warnings and log lines, in contrast, collect in the fixture and have to be
 * cleared where a test asks about one call.
 */
#include <storage/storage_test_util.h>
#include <util/logging_test_util.h>

#include <common/args.h>
#include <init/report.h>
#include <kernel/chainparams.h>
#include <kernel/mempool_options.h>
#include <node/mempool_args.h>
#include <policy/fees.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// These are the names registered before parsing. A test that uses a further option has to add it
// here, or the parser does not know the word.
const char* const MEMPOOL_OPTIONS[]{
    "-checkmempool", "-maxmempool", "-mempoolexpiry", "-minrelaycoinblocks", "-minrelaymaturity",
    "-incrementalrelayfee", "-minrelaytxfee", "-dustrelayfee", "-dustdynamic", "-maxtxlegacysigops",
    "-permitbareanchor", "-permitbarepubkey", "-permitbaremultisig", "-rejectparasites", "-rejecttokens",
    "-subdustfeepenalty", "-datacarrier", "-datacarriersize", "-datacarrierfullcount", "-acceptnonstddatacarrier",
    "-permitbaredatacarrier", "-acceptnonstdtxn", "-acceptunknownwitness", "-mempoolreplacement", "-mempoolfullrbf",
    "-mempooltruc", "-permitephemeral", "-persistmempoolv1", "-limitancestorcount", "-limitancestorsize",
    "-limitdescendantcount", "-limitdescendantsize",
};

// Catches the warnings that applying options sends to the init message handler, on top of the log
// capture of the base class. The handler is global, so the previous one is kept and put back.
class MempoolArgsTest : public GlobalLogger
{
protected:
    std::unique_ptr<const CChainParams> m_params{CChainParams::CreateMain()};
    std::vector<bilingual_str> m_warnings;
    InitMessageHandler m_old_handler;

    void SetUp() override
    {
        GlobalLogger::SetUp();
        // The handler holds a pointer to this fixture, so it must not stay installed after the
        // test. Errors are left out of the list because Apply hands them back as its result.
        m_old_handler = SetInitMessageHandler([this](const bilingual_str& message, bool is_error) {
            if (!is_error) m_warnings.push_back(message);
        });
    }
    void TearDown() override
    {
        SetInitMessageHandler(m_old_handler);
        GlobalLogger::TearDown();
    }

    /** Applies the command-line words to a default record; the error text, or nothing. */
    std::optional<std::string> Apply(const std::vector<std::string>& words, kernel::MemPoolOptions& opts)
    {
        ArgsManager args;
        // Registration comes before parsing. The empty help text and the debug category play no
        // part in these tests.
        for (const char* name : MEMPOOL_OPTIONS) args.AddArg(name, "", ArgsManager::ANY_VALUE, ArgGroup::DEBUG_OPTIONS);
        std::vector<const char*> argv{"orrindeld"};
        for (const std::string& w : words) argv.push_back(w.c_str());
        std::string parse_error;
        // An EXPECT is used because gtest's ASSERT macros return without a value and so do not
        // compile in a function that returns one.
        EXPECT_TRUE(args.ParseCommandLine(int(argv.size()), argv.data(), parse_error)) << parse_error;
        // The record is changed in place, so after an error the caller still sees the fields that
        // were set before it.
        const util::Result<void> result{ApplyArgsManOptions(args, *m_params, opts)};
        if (result) return std::nullopt;
        return util::ResultErrorText(result).untranslated;
    }

    kernel::MemPoolOptions Applied(const std::vector<std::string>& words)
    {
        kernel::MemPoolOptions opts;
        const auto error{Apply(words, opts)};
        // gtest evaluates the streamed text only when the check fails, so the optional is read
        // only when it holds an error.
        EXPECT_FALSE(error) << *error;
        return opts;
    }
};

} // namespace

TEST_F(MempoolArgsTest, NoOptionsKeepEveryDefault)
{
    const kernel::MemPoolOptions opts{Applied({})};
    const kernel::MemPoolOptions defaults;
    // The pool size counts a megabyte as 1,000,000 bytes, so this is 300 megabytes. The expiry on
    // the next line is 336 hours of 3600 seconds.
    EXPECT_EQ(opts.size_limit_bytes, 300'000'000);
    EXPECT_EQ(opts.expiry_seconds, 1'209'600);
    EXPECT_EQ(opts.incremental_feerate, defaults.incremental_feerate);
    EXPECT_EQ(opts.relay_min_feerate, CFeeRate{0});
    EXPECT_EQ(opts.dust_feerate, CFeeRate{250});
    EXPECT_EQ(opts.dust_relay_target, 0);
    EXPECT_EQ(opts.dust_relay_multiplier, 3000);
    EXPECT_EQ(opts.datacarrier_max_bytes, std::optional<uint32_t>{38});
    EXPECT_EQ(opts.rbf_policy, kernel::RbfPolicy::Always);
    EXPECT_EQ(opts.truc_policy, kernel::TrucPolicy::Accept);
    EXPECT_TRUE(opts.ephemeral_anchor);
    EXPECT_FALSE(opts.ephemeral_send);
    EXPECT_FALSE(opts.ephemeral_dust);
    EXPECT_TRUE(opts.standard_only);
    EXPECT_EQ(opts.limits.ancestor_vsize, 598'000);
    EXPECT_TRUE(m_warnings.empty());
}

TEST_F(MempoolArgsTest, ScalarOptionsAreStoredInTheirUnits)
{
    const kernel::MemPoolOptions opts{Applied({"-checkmempool=5", "-maxmempool=50", "-mempoolexpiry=24",
                                               "-minrelaycoinblocks=7", "-minrelaymaturity=3", "-maxtxlegacysigops=-1",
                                               "-limitancestorcount=5", "-limitancestorsize=101",
                                               "-limitdescendantcount=6", "-limitdescendantsize=0",
                                               "-acceptnonstdtxn=1", "-persistmempoolv1", "-nopermitbareanchor",
                                               "-rejecttokens=0", "-permitbaremultisig"})};
    EXPECT_EQ(opts.consistency_check_ratio, 5);
    // Values are converted on the way in: 50 megabytes become 50,000,000 bytes, 24 hours become
    // 86,400 seconds, and 101 kvB become 101,000 vbytes. Counts are stored unchanged.
    EXPECT_EQ(opts.size_limit_bytes, 50'000'000);
    EXPECT_EQ(opts.expiry_seconds, 24 * 3600);
    EXPECT_EQ(opts.min_coin_blocks, 7);
    EXPECT_EQ(opts.min_input_maturity, 3);
    EXPECT_EQ(opts.max_legacy_sigops, 0xffffffffu) << "a negative value wraps";
    EXPECT_EQ(opts.limits.ancestor_count, 5);
    EXPECT_EQ(opts.limits.ancestor_vsize, 101'000);
    EXPECT_EQ(opts.limits.descendant_count, 6);
    // Zero is a value like others here: it is stored as a limit of zero and does not fall back to
    // the default.
    EXPECT_EQ(opts.limits.descendant_vsize, 0);
    // The option and the field have opposite senses, so -acceptnonstdtxn=1 is stored as false.
    EXPECT_FALSE(opts.standard_only);
    EXPECT_TRUE(opts.persist_legacy_format);
    EXPECT_FALSE(opts.allow_bare_anchor);
    EXPECT_FALSE(opts.reject_tokens);
    EXPECT_TRUE(opts.allow_bare_multisig);
}

// Sizes and times given in larger units would overflow their fields, or make no sense, with some values: those are
// refused with a message that names the option and the range.
TEST_F(MempoolArgsTest, SizesAndTimesOutOfRangeAreRefused)
{
    struct Case {
        std::string word;
        const char* error; // nullptr: accepted
    };
    // Each upper bound is the last value whose product still fits a signed 64-bit field, whose
    // maximum is 9,223,372,036,854,775,807. For hours, 2562047788015215 * 3600 =
    // 9,223,372,036,854,774,000 fits, and one hour more does not. A number too long for 64 bits is
    // read as the maximum and then refused, which is why the message shows 9223372036854775807 and
    // not what was typed.
    const Case cases[]{
        {"-maxmempool=9223372036854", nullptr},
        {"-maxmempool=9223372036855", "Invalid value for -maxmempool: 9223372036855 (it must be from 0 to 9223372036854 megabytes)"},
        {"-maxmempool=-1", "Invalid value for -maxmempool: -1 (it must be from 0 to 9223372036854 megabytes)"},
        {"-maxmempool=99999999999999999999999", "Invalid value for -maxmempool: 9223372036854775807"},
        {"-mempoolexpiry=2562047788015215", nullptr},
        {"-mempoolexpiry=2562047788015216", "Invalid value for -mempoolexpiry: 2562047788015216 (it must be from 0 to 2562047788015215 hours)"},
        {"-mempoolexpiry=-336", "Invalid value for -mempoolexpiry: -336"},
        {"-limitancestorsize=9223372036854775", nullptr},
        {"-limitancestorsize=9223372036854776", "Invalid value for -limitancestorsize: 9223372036854776 (it must be from 0 to 9223372036854775 kvB)"},
        {"-limitdescendantsize=-5", "Invalid value for -limitdescendantsize: -5"},
        {"-limitdescendantsize=9223372036854776", "Invalid value for -limitdescendantsize: 9223372036854776"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        kernel::MemPoolOptions opts;
        const auto error{Apply({c.word}, opts)};
        if (c.error) {
            ASSERT_TRUE(error);
            // A substring is enough, so some rows leave out the range that follows the value.
            EXPECT_NE(error->find(c.error), std::string::npos) << *error;
        } else {
            EXPECT_FALSE(error) << *error;
        }
    }
    EXPECT_EQ(Applied({"-maxmempool=9223372036854"}).size_limit_bytes, 9'223'372'036'854'000'000);
}

TEST_F(MempoolArgsTest, FeeRateAmounts)
{
    // Amounts are given in coins per kvB and stored in units of which a coin has 100,000,000:
    // 0.00002 becomes 2000.
    kernel::MemPoolOptions opts{Applied({"-incrementalrelayfee=0.00002"})};
    EXPECT_EQ(opts.incremental_feerate, CFeeRate{2000});
    EXPECT_EQ(opts.relay_min_feerate, CFeeRate{2000}) << "raised to the incremental rate";
    EXPECT_TRUE(Logged("Increasing minrelaytxfee to 0.00002000 COIN/kvB to match incrementalrelayfee"));

    // The line about the increase from the first call would otherwise still be found by the check
    // below that none was logged.
    m_lines.clear();
    opts = Applied({"-incrementalrelayfee=0.00002", "-minrelaytxfee=0.00001"});
    // A relay rate the user gives is kept even though 1000 is below the incremental 2000; the
    // increase applies when the relay rate was not given.
    EXPECT_EQ(opts.relay_min_feerate, CFeeRate{1000});
    EXPECT_FALSE(Logged("Increasing minrelaytxfee"));

    opts = Applied({"-dustrelayfee=0.00003"});
    EXPECT_EQ(opts.dust_feerate, CFeeRate{3000});

    // The names have no dash because the message puts its own in front.
    for (const char* name : {"incrementalrelayfee", "minrelaytxfee", "dustrelayfee"}) {
        kernel::MemPoolOptions bad;
        const auto error{Apply({std::string{"-"} + name + "=abc"}, bad)};
        ASSERT_TRUE(error) << name;
        EXPECT_EQ(*error, std::string{"Invalid amount for -"} + name + "=<amount>: 'abc'");
    }
}

TEST_F(MempoolArgsTest, DataCarrierSizeIsLimited)
{
    kernel::MemPoolOptions opts{Applied({"-datacarriersize=80"})};
    // 80 is above the limit, so it is lowered to 38 with a log line and not refused.
    EXPECT_EQ(opts.datacarrier_max_bytes, std::optional<uint32_t>{38});
    EXPECT_TRUE(Logged("Limiting datacarriersize to 38"));
    // A negative size ends at the upper limit, like a size that is too large, and does not become
    // zero.
    EXPECT_EQ(Applied({"-datacarriersize=-1"}).datacarrier_max_bytes, std::optional<uint32_t>{38});
    EXPECT_EQ(Applied({"-datacarriersize=20"}).datacarrier_max_bytes, std::optional<uint32_t>{20});
    // Switching data carriers off wins over a size given beside it, and the field is then empty,
    // which differs from a size of zero.
    EXPECT_EQ(Applied({"-datacarrier=0", "-datacarriersize=20"}).datacarrier_max_bytes, std::nullopt);
}

TEST_F(MempoolArgsTest, DustDynamicGrammar)
{
    struct Case {
        std::string value;
        // The sign tells the two modes apart: a block target is stored negated, so target:6 is -6,
        // a mempool position in kB is stored as it is, and 0 means off. The multiplier is in
        // thousandths: 1.5 becomes 1500, and 3000 stands when none is given. In rows with an error
        // neither number is checked.
        int32_t target;
        int32_t multiplier;
        const char* error; // the parser's message; nullptr: accepted
    };
    // The failing rows separate text that cannot be read from a number out of range: target:65536
    // does not fit 16 bits and fails to parse, while target:2000 is read and then found to be
    // above 1008. The multiplier has to lie between 0.001 and 2147483.647, which is 1 to
    // 2147483647 in thousandths. For an unknown mode the message quotes what is left after the
    // multiplier, so 2*foo gives "foo".
    const Case cases[]{
        {"off", 0, 3000, nullptr},
        {"0", 0, 3000, nullptr},
        {"target:6", -6, 3000, nullptr},
        {"target:2", -2, 3000, nullptr},
        {"target:1008", -1008, 3000, nullptr},
        {"1.5*mempool:1000", 1000, 1500, nullptr},
        {"0.001*target:6", -6, 1, nullptr},
        {"2147483.647*mempool:1", 1, 2147483647, nullptr},
        {"mempool:1", 1, 3000, nullptr},
        {"target:1", 0, 0, "target must be at least 2 blocks"},
        {"target:2000", 0, 0, "target can only be at most 1008 blocks"},
        {"target:65536", 0, 0, "failed to parse target block count"},
        {"target:+6", 0, 0, "failed to parse target block count"},
        {"target:", 0, 0, "failed to parse target block count"},
        {"0*target:6", 0, 0, "failed to parse multiplier"},
        {"2147483.648*target:6", 0, 0, "failed to parse multiplier"},
        {"x*target:6", 0, 0, "failed to parse multiplier"},
        {"mempool:0", 0, 0, "mempool position must be at least 1 kB"},
        {"mempool:-4", 0, 0, "mempool position must be at least 1 kB"},
        {"mempool:1k", 0, 0, "failed to parse mempool position"},
        {"mempool:", 0, 0, "\"mempool:\""},
        {"foo", 0, 0, "\"foo\""},
        {"2*foo", 0, 0, "\"foo\""},
        {"", 0, 0, "\"\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        kernel::MemPoolOptions opts;
        const auto error{Apply({"-dustdynamic=" + c.value}, opts)};
        if (c.error) {
            ASSERT_TRUE(error);
            EXPECT_EQ(*error, std::string{"Invalid mode for dustdynamic: "} + c.error);
        } else {
            // The numbers are compared only when the option was accepted, as a refused value says
            // nothing about them.
            ASSERT_FALSE(error) << *error;
            EXPECT_EQ(opts.dust_relay_target, c.target);
            EXPECT_EQ(opts.dust_relay_multiplier, c.multiplier);
        }
    }
    // Without a bound the parser takes any 16-bit count; with the estimator's own bound, that one.
    const auto unbounded{ParseDustDynamicOption("target:60000", 0)};
    ASSERT_TRUE(unbounded);
    EXPECT_EQ(unbounded->first, -60000);
    // The message names the bound that was passed in, 12, and not the 1008 of the option.
    EXPECT_EQ(util::ResultErrorText(ParseDustDynamicOption("target:13", 12)).untranslated,
              "target can only be at most 12 blocks");
}

TEST_F(MempoolArgsTest, DustDynamicTargetIsBoundedByTheEstimator)
{
    ScratchDir dir;
    CBlockPolicyEstimator estimator{dir.Path() / "fee_estimates.dat", false};
    kernel::MemPoolOptions opts;
    // The record borrows the estimator through a plain pointer. The estimator is declared first,
    // so it is destroyed after the record.
    opts.fee_estimator = &estimator;
    EXPECT_FALSE(Apply({"-dustdynamic=target:1008"}, opts));
    const auto error{Apply({"-dustdynamic=target:1009"}, opts)};
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, "Invalid mode for dustdynamic: target can only be at most 1008 blocks");
}

TEST_F(MempoolArgsTest, ReplacementPolicyGrammar)
{
    using kernel::RbfPolicy;
    struct Case {
        std::vector<std::string> words;
        RbfPolicy expected;
        bool warning;
    };
    // -mempoolfullrbf sets the ground: 1 gives Always and 0 gives OptIn. Beside a 1, the word
    // optin narrows the policy to OptIn, and a false -mempoolreplacement turns replacement off
    // with a warning; beside a 0, neither fee nor 1 widens it. Without -mempoolfullrbf, a list
    // with no fee word, such as -optin or bogus, ends at Never.
    const Case cases[]{
        {{"-mempoolreplacement=fee,optin"}, RbfPolicy::OptIn, false},
        {{"-mempoolreplacement=fee,-optin"}, RbfPolicy::Always, false},
        {{"-mempoolreplacement=-optin"}, RbfPolicy::Never, false},
        {{"-mempoolreplacement=optin+-optin"}, RbfPolicy::Never, false},
        {{"-mempoolreplacement=0"}, RbfPolicy::Never, false},
        {{"-nomempoolreplacement"}, RbfPolicy::Never, false},
        {{"-mempoolreplacement=1"}, RbfPolicy::Always, false},
        {{"-mempoolreplacement=fee"}, RbfPolicy::Always, false},
        {{"-mempoolreplacement=bogus"}, RbfPolicy::Never, false},
        {{"-mempoolfullrbf=0"}, RbfPolicy::OptIn, false},
        {{"-mempoolfullrbf=1"}, RbfPolicy::Always, false},
        {{"-mempoolfullrbf=1", "-mempoolreplacement=0"}, RbfPolicy::Never, true},
        {{"-mempoolfullrbf=1", "-mempoolreplacement=fee"}, RbfPolicy::Always, false},
        {{"-mempoolfullrbf=1", "-mempoolreplacement=-optin"}, RbfPolicy::Always, false},
        {{"-mempoolfullrbf=1", "-mempoolreplacement=optin"}, RbfPolicy::OptIn, false},
        {{"-mempoolfullrbf=0", "-mempoolreplacement=fee"}, RbfPolicy::OptIn, false},
        {{"-mempoolfullrbf=0", "-mempoolreplacement=1"}, RbfPolicy::OptIn, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.back());
        // The handler appends to this list for the whole test, so it is emptied to count the
        // warnings of this row alone.
        m_warnings.clear();
        EXPECT_EQ(Applied(c.words).rbf_policy, c.expected);
        // This has to be an ASSERT, because the first element is read below and must exist.
        ASSERT_EQ(m_warnings.size(), c.warning ? 1u : 0u);
        if (c.warning) {
            EXPECT_EQ(m_warnings[0].untranslated,
                      "False mempoolreplacement option contradicts true mempoolfullrbf; disallowing all RBF");
        }
    }
    // A fee word turns a never policy of the record into always; without options nothing changes.
    kernel::MemPoolOptions opts;
    // The default policy is already Always, so the record starts at Never to make the effect of
    // the word visible.
    opts.rbf_policy = RbfPolicy::Never;
    EXPECT_FALSE(Apply({"-mempoolreplacement=fee"}, opts));
    EXPECT_EQ(opts.rbf_policy, RbfPolicy::Always);
    opts.rbf_policy = RbfPolicy::Never;
    EXPECT_FALSE(Apply({}, opts));
    EXPECT_EQ(opts.rbf_policy, RbfPolicy::Never);
}

TEST_F(MempoolArgsTest, TrucPolicyGrammar)
{
    using kernel::TrucPolicy;
    struct Case {
        std::string word;
        TrucPolicy expected;
    };
    // The order of the words does not matter: reject wins over enforce from either side, and
    // enforce wins over accept. The word optin counts as enforce, and a negated enforce or optin
    // gives Accept.
    const Case cases[]{
        {"-mempooltruc", TrucPolicy::Enforce},
        {"-mempooltruc=1", TrucPolicy::Enforce},
        {"-mempooltruc=enforce", TrucPolicy::Enforce},
        {"-mempooltruc=optin", TrucPolicy::Enforce},
        {"-mempooltruc=0", TrucPolicy::Reject},
        {"-nomempooltruc", TrucPolicy::Reject},
        {"-mempooltruc=reject", TrucPolicy::Reject},
        {"-mempooltruc=accept", TrucPolicy::Accept},
        {"-mempooltruc=-enforce", TrucPolicy::Accept},
        {"-mempooltruc=-optin+accept", TrucPolicy::Accept},
        {"-mempooltruc=enforce,reject", TrucPolicy::Reject},
        {"-mempooltruc=reject+enforce", TrucPolicy::Reject},
        {"-mempooltruc=accept,enforce", TrucPolicy::Enforce},
        {"-mempooltruc=bogus", TrucPolicy::Accept}, // the record's value stays
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(Applied({c.word}).truc_policy, c.expected);
    }
}

TEST_F(MempoolArgsTest, PermitEphemeralGrammar)
{
    struct Case {
        std::string word;
        bool anchor, send, dust;
    };
    // A fresh record allows the anchor alone, which is what an unknown word leaves in place. The
    // word dust or send alone turns the other on too, but in anchor+dust send stays off, and in
    // send,-dust dust does. The word reject clears all three flags and its negation sets them. The
    // spellings of "no" differ: =0 clears the anchor as well, while -nopermitephemeral keeps it.
    const Case cases[]{
        {"-permitephemeral=anchor", true, false, false},
        {"-permitephemeral=dust", true, true, true},
        {"-permitephemeral=send", true, true, true},
        {"-permitephemeral=anchor,-send,-dust", true, false, false},
        {"-permitephemeral=-anchor,dust", false, true, true},
        {"-permitephemeral=anchor+dust", true, false, true},
        {"-permitephemeral=send,-dust", true, true, false},
        {"-permitephemeral=-anchor", false, false, false},
        {"-permitephemeral=0", false, false, false},
        {"-permitephemeral=reject", false, false, false},
        {"-permitephemeral=-reject", true, true, true},
        {"-permitephemeral=1", true, true, true},
        {"-permitephemeral", true, true, true},
        {"-permitephemeral=,,", true, false, false}, // a list of nothing reads as false
        {"-nopermitephemeral", true, false, false},
        {"-permitephemeral=bogus", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        const kernel::MemPoolOptions opts{Applied({c.word})};
        EXPECT_EQ(opts.ephemeral_anchor, c.anchor);
        EXPECT_EQ(opts.ephemeral_send, c.send);
        EXPECT_EQ(opts.ephemeral_dust, c.dust);
    }
}

// Fields applied before a bad value keep their values; the options after it are not read.
TEST_F(MempoolArgsTest, FirstErrorStopsTheRest)
{
    kernel::MemPoolOptions opts;
    const auto error{Apply({"-maxmempool=10", "-minrelaytxfee=x", "-dustrelayfee=0.00005", "-mempooltruc=reject"}, opts)};
    ASSERT_TRUE(error);
    // The 10 megabytes were stored before the bad fee rate was met. The dust rate below is still
    // the default 250, where 0.00005 would have made it 5000, and the last policy is still Accept
    // and not Reject.
    EXPECT_EQ(opts.size_limit_bytes, 10'000'000);
    EXPECT_EQ(opts.dust_feerate, CFeeRate{250});
    EXPECT_EQ(opts.truc_policy, kernel::TrucPolicy::Accept);
}
