/*
 * Checks which transactions pass the policy rules for the outputs they spend and for the witnesses
 * they carry. The fixture's helpers fund an output with a chosen script, build a transaction
 * spending it, and return the reject reason, where an empty string means it was accepted. Tests
 * adjust the shared settings between calls: m_opts for the sigop limit, m_ignore for reasons to be
 * passed over, and g_max_script_size for the script size limit. Many cases sit in pairs on either
 * side of a limit, so a boundary that moves by one is noticed.
 */
#include "policy_test_util.h"

#include <policy/policy.h>
#include <policy/settings.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace policy_test;

namespace {

/** A push-only scriptSig revealing redeem_script. */
CScript RevealScript(const CScript& redeem_script) { return BuildScriptFrom(Bytes(redeem_script.begin(), redeem_script.end())); }

/** A script of n OP_CHECKSIG: n legacy sigops, counted accurately or not. */
CScript Checksigs(size_t n) { return ScriptOf(Filled(n, OP_CHECKSIG)); }

/** DER signature with R = 1 and the given S, followed by the unified hash type 0x21. */
Bytes UnifiedSig(const Bytes& s)
{
    // The sequence length covers 3 bytes for R, 2 for the header of S, and S itself: for S =
    // {0x01} it is 6, and the whole signature with its hash type is 9 bytes. S is copied as given,
    // so a value with its top bit set must bring its own leading zero byte, since DER integers are
    // signed. The lengths are written as single bytes, which suits only short values of S.
    Bytes sig{0x30, static_cast<unsigned char>(3 + 2 + s.size()), 0x02, 0x01, 0x01, 0x02, static_cast<unsigned char>(s.size())};
    sig.insert(sig.end(), s.begin(), s.end());
    sig.push_back(0x21);
    return sig;
}
Bytes CompressedKey()
{
    // 33 bytes starting with 0x02 is the shape of a compressed public key; the remaining bytes are
    // filler.
    Bytes key(33, 0x44);
    key[0] = 0x02;
    return key;
}
// The group order minus one: the highest S, which is not low.
const Bytes HIGH_S{0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe,
                   0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48, 0xa0, 0x3b, 0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x40};

// Adds nothing to the base fixture but a suite name. GoogleTest constructs a new fixture object
// for each test, so changes to members such as m_opts and m_ignore do not carry over.
class InputsStandard : public PolicyTest {};

// A total of 2500 passes by default and 2501 fails. The second input alone moves the total across
// the limit, which shows that the count is summed over inputs.
TEST_F(InputsStandard, LegacySigopTotalOverAllInputs)
{
    // Two inputs whose scriptSigs carry 1250 and 1250 (+1) signature operations.
    const auto with_sigops = [&](size_t second) {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(Fund(P2WPKH()), Checksigs(1250));
        mtx.vin.emplace_back(Fund(P2WPKH()), Checksigs(second));
        mtx.vout.emplace_back(1000, P2WPKH());
        return CTransaction(mtx);
    };
    EXPECT_EQ(InputsReason(with_sigops(1250)), "");
    EXPECT_EQ(InputsReason(with_sigops(1251)), "bad-txns-input-sigops-toomany-overall");
    // The raised limit takes effect on the next call with the same transaction, so the rejection
    // came from this option alone.
    m_opts.max_legacy_sigops = 3000;
    EXPECT_EQ(InputsReason(with_sigops(1251)), "");
}

TEST_F(InputsStandard, P2shRedeemScriptSigopsCountInTheTotal)
{
    // The scriptSig only pushes data, so the 11 operations can come only from the redeem script
    // inside it. Eleven is above this lowered total but below the 15 allowed per redeem script,
    // which is why ignoring the total leaves nothing else to report.
    m_opts.max_legacy_sigops = 10;
    CMutableTransaction mtx;
    mtx.vin.emplace_back(Fund(P2SH()), RevealScript(Checksigs(11)));
    mtx.vout.emplace_back(1000, P2WPKH());
    EXPECT_EQ(InputsReason(CTransaction(mtx)), "bad-txns-input-sigops-toomany-overall");
    // Ignored, the per-input rules still run.
    m_ignore = {"bad-txns-input-sigops-toomany-overall"};
    EXPECT_EQ(InputsReason(CTransaction(mtx)), "");
}

TEST_F(InputsStandard, SpentScripts)
{
    // 1651 bytes is one more than the default script size limit of 1650.
    EXPECT_EQ(InputsReason(Spend(ScriptOf(Filled(1651, OP_1)))), "bad-txns-input-script-size");
    EXPECT_EQ(InputsReason(Spend(ScriptOf({OP_NOP}))), "bad-txns-input-script-unknown");
    EXPECT_EQ(InputsReason(Spend(BuildScriptFrom(OP_2, Filled(32, 7)))), "bad-txns-input-witness-unknown");
    for (const CScript& spent : {P2WPKH(), P2WSH(), Taproot(), Anchor(), ModernSig(), P2PKH()}) {
        EXPECT_EQ(InputsReason(Spend(spent)), "");
    }
}

TEST_F(InputsStandard, P2shScriptSigs)
{
    // A scriptSig with other operations is left to the consensus script checks.
    EXPECT_EQ(InputsReason(Spend(P2SH(), BuildScriptFrom(OP_NOP, Bytes{0x51}))), "");
    // A push-only scriptSig that does not run: a failure that cannot be ignored.
    m_ignore = {"bad-txns-input-scriptsig-failure", "bad-txns-input-scriptcheck-missing"};
    // OP_RESERVED counts as push-only because of its opcode value, yet fails when executed. Its
    // reason is returned although m_ignore lists it.
    EXPECT_EQ(InputsReason(Spend(P2SH(), ScriptOf({OP_RESERVED}))), "bad-txns-input-scriptsig-failure");
    // 521 bytes is one over the 520-byte limit on a stack element, so evaluating the push fails.
    EXPECT_EQ(InputsReason(Spend(P2SH(), BuildScriptFrom(Filled(521, 0x01)))), "bad-txns-input-scriptsig-failure");
    // An empty scriptSig runs without error but leaves no redeem script on the stack to examine.
    // This reason cannot be ignored either.
    EXPECT_EQ(InputsReason(Spend(P2SH(), CScript{})), "bad-txns-input-scriptcheck-missing");
}

TEST_F(InputsStandard, RedeemScriptLimits)
{
    EXPECT_EQ(InputsReason(Spend(P2SH(), RevealScript(Checksigs(15)))), "");
    EXPECT_EQ(InputsReason(Spend(P2SH(), RevealScript(Checksigs(16)))), "bad-txns-input-scriptcheck-sigops");
    // OP_1 adds no sigops, so only the size rule can fail: 101 bytes is rejected and exactly 100
    // is accepted.
    g_max_script_size = 100;
    EXPECT_EQ(InputsReason(Spend(P2SH(), RevealScript(ScriptOf(Filled(101, OP_1))))), "bad-txns-input-scriptcheck-size");
    EXPECT_EQ(InputsReason(Spend(P2SH(), RevealScript(ScriptOf(Filled(100, OP_1))))), "");
}

// A coinbase input refers to no real output, so these checks must let it through before any lookup
// or count. Its 3000 signature operations would otherwise exceed the default total of 2500. A
// transaction without inputs passes too.
TEST_F(InputsStandard, CoinbaseAndNoInputs)
{
    CMutableTransaction coinbase;
    coinbase.vin.emplace_back(COutPoint{}, Checksigs(3000));
    coinbase.vout.emplace_back(1000, P2WPKH());
    EXPECT_EQ(InputsReason(CTransaction(coinbase)), "");
    EXPECT_EQ(WitnessReason(CTransaction(coinbase)), "");
    EXPECT_FALSE(SpendsWitnessOrModernSig(CTransaction(coinbase), m_view));
    EXPECT_EQ(InputsReason(CTransaction(CMutableTransaction{})), "");
}

class WitnessStandard : public PolicyTest {};

TEST_F(WitnessStandard, BySpentOutput)
{
    struct Case {
        const char* name;
        CScript spent;
        // Empty for direct spends; for a wrapped spend it pushes the redeem script. The same
        // P2SH() output is paired with different redeem scripts, so these rows depend on the
        // script being read from the scriptSig, not matched against the output's hash.
        CScript script_sig;
        std::vector<Bytes> witness;
        std::string reason;
    };
    const Bytes low_s_sig = UnifiedSig({0x01});
    // The low-S rule applies only to a witness of the signature-and-key form, so the three-item
    // P2WPKH witness passes. The 5000-byte ML-DSA witness passes as well, which shows that the
    // size limit for P2WPKH does not cover those outputs. A version-1 program inside P2SH is not
    // taproot, so a lone 64-byte item that is refused for a direct spend is accepted there.
    const Case cases[] = {
        {"no witness on a legacy spend", P2PKH(), {}, {}, ""},
        {"anchor with a witness", Anchor(), {}, {{0x01}}, "bad-witness-anchor-not-empty"},
        {"p2wsh", P2WSH(), {}, {{0x01}, {0x51}}, "bad-witness-nonstandard"},
        {"taproot key path", Taproot(), {}, {Filled(64, 0x01)}, "bad-witness-taproot"},
        {"unified p2wpkh, low S", P2WPKH(), {}, {low_s_sig, CompressedKey()}, ""},
        {"unified p2wpkh, high S", P2WPKH(), {}, {UnifiedSig(HIGH_S), CompressedKey()}, "bad-witness-low_s"},
        {"p2wpkh of another form", P2WPKH(), {}, {Filled(100, 0x01), Filled(100, 0x02), {}}, ""},
        {"p2wpkh witness over the size limit", P2WPKH(), {}, {Filled(1648, 0x01)}, "bad-witness-witness-size"},
        {"witness on a legacy output", P2PKH(), {}, {{0x01}}, "bad-witness-nonwitness-input"},
        {"ML-DSA-44", ModernSig(1), {}, {Filled(5000, 0x09)}, ""},
        {"ML-DSA-87", ModernSig(2), {}, {{}, {0x01}, Filled(3000, 0x09)}, ""},
        {"wrapped unified p2wpkh", P2SH(), RevealScript(P2WPKH()), {UnifiedSig(HIGH_S), CompressedKey()},
         "bad-witness-low_s"},
        {"wrapped version-1 program is not a key-path spend", P2SH(), RevealScript(Taproot()), {Filled(64, 0x01)}, ""},
        {"wrapped p2wsh", P2SH(), RevealScript(P2WSH()), {{0x51}}, "bad-witness-nonstandard"},
        {"wrapped legacy script", P2SH(), RevealScript(Checksigs(1)), {{0x01}}, "bad-witness-nonwitness-input"},
        {"wrapping scriptSig that does not run", P2SH(), ScriptOf({OP_RESERVED}), {{0x01}},
         "bad-witness-scriptsig-failure"},
        {"wrapping scriptSig that leaves nothing", P2SH(), {}, {{0x01}}, "bad-witness-scriptcheck-missing"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WitnessReason(Spend(c.spent, c.script_sig, c.witness)), c.reason) << c.name;
    }
}

TEST_F(WitnessStandard, WitnessSizeLimitCountsTheSerializedStack)
{
    // Item count (1), length prefix (3 for 1647) and bytes: 1651 in all, one past the default.
    EXPECT_EQ(WitnessReason(Spend(P2WPKH(), {}, {Filled(1646, 0x01)})), "");
    EXPECT_EQ(WitnessReason(Spend(P2WPKH(), {}, {Filled(1647, 0x01)})), "bad-witness-witness-size");
    // The global that bounds redeem scripts also bounds this witness, so raising it admits the
    // same 1651-byte stack.
    g_max_script_size = 2000;
    EXPECT_EQ(WitnessReason(Spend(P2WPKH(), {}, {Filled(1647, 0x01)})), "");
}

TEST_F(WitnessStandard, IgnorableAndFatalReasons)
{
    m_ignore = {"bad-witness-taproot", "bad-witness-low_s", "bad-witness-nonstandard", "bad-witness-anchor-not-empty",
                "bad-witness-nonwitness-input"};
    EXPECT_EQ(WitnessReason(Spend(Taproot(), {}, {Filled(64, 0x01)})), "");
    EXPECT_EQ(WitnessReason(Spend(P2WPKH(), {}, {UnifiedSig(HIGH_S), CompressedKey()})), "");
    EXPECT_EQ(WitnessReason(Spend(P2WSH(), {}, {{0x51}})), "");
    EXPECT_EQ(WitnessReason(Spend(Anchor(), {}, {{0x01}})), "");
    // This reason is in the ignore list and still comes back, unlike the four above: a witness on
    // an output that takes none is always fatal here.
    EXPECT_EQ(WitnessReason(Spend(P2PKH(), {}, {{0x01}})), "bad-witness-nonwitness-input");
}

// Setting the last argument to true leaves the P2WPKH kind unchanged but removes the taproot
// key-path kind, in line with the wrapped version-1 row in BySpentOutput. A P2WPKH spend also
// needs the signature-and-key witness to get a kind, while the taproot and ML-DSA kinds here are
// given for an arbitrary 10-byte item.
TEST_F(WitnessStandard, SpendSignatureKinds)
{
    const CScriptWitness unified{{UnifiedSig({0x01}), CompressedKey()}};
    const CScriptWitness other{{Filled(10, 0x01)}};
    EXPECT_EQ(SpendSignatureKind(P2WPKH(), unified, false), SPEND_KIND_UNIFIED_P2WPKH);
    EXPECT_EQ(SpendSignatureKind(P2WPKH(), unified, true), SPEND_KIND_UNIFIED_P2WPKH);
    EXPECT_EQ(SpendSignatureKind(P2WPKH(), other, false), std::nullopt);
    EXPECT_EQ(SpendSignatureKind(Taproot(), other, false), SPEND_KIND_TAPROOT_KEY_PATH);
    EXPECT_EQ(SpendSignatureKind(Taproot(), other, true), std::nullopt);
    EXPECT_EQ(SpendSignatureKind(ModernSig(1), other, false), SPEND_KIND_MLDSA44);
    EXPECT_EQ(SpendSignatureKind(ModernSig(2), other, false), SPEND_KIND_MLDSA87);
    EXPECT_EQ(SpendSignatureKind(ModernSig(3), other, false), std::nullopt);
    EXPECT_EQ(SpendSignatureKind(P2WSH(), other, false), std::nullopt);
    EXPECT_EQ(SpendSignatureKind(P2PKH(), other, false), std::nullopt);
}

// The answer follows from the spent output, or from the redeem script for P2SH, since these spends
// pass no witness. An unassigned witness version such as OP_7 counts, but an anchor does not. When
// the scriptSig cannot be run there is no redeem script to look at, and the result is false.
TEST_F(WitnessStandard, SpendsWitnessOrModernSig)
{
    EXPECT_TRUE(SpendsWitnessOrModernSig(Spend(P2WPKH()), m_view));
    EXPECT_TRUE(SpendsWitnessOrModernSig(Spend(BuildScriptFrom(OP_7, Filled(5, 1))), m_view));
    EXPECT_TRUE(SpendsWitnessOrModernSig(Spend(ModernSig()), m_view));
    EXPECT_TRUE(SpendsWitnessOrModernSig(Spend(P2SH(), RevealScript(P2WPKH())), m_view));
    EXPECT_FALSE(SpendsWitnessOrModernSig(Spend(Anchor()), m_view));
    EXPECT_FALSE(SpendsWitnessOrModernSig(Spend(P2PKH()), m_view));
    EXPECT_FALSE(SpendsWitnessOrModernSig(Spend(P2SH(), RevealScript(Checksigs(1))), m_view));
    EXPECT_FALSE(SpendsWitnessOrModernSig(Spend(P2SH(), ScriptOf({OP_RESERVED})), m_view));
}

} // namespace
