/*
 * Checks the relay policy in three layers: single functions on hand-built scripts and outputs,
 * then the whole-transaction check, then the weight charged for embedded data. The
 * whole-transaction tests go through the fixture's StandardReason, which returns the reject reason
 * or an empty string, so an expectation names the exact rule that fired. Tests steer the check
 * through m_opts, m_ignore or the script size global; GoogleTest builds a new fixture object per
 * test, and its destructor puts the globals back. Because one reason is reported at a time,
 * several cases also pin which rule speaks first.
 */
#include "policy_test_util.h"

#include <policy/feerate.h>
#include <policy/policy.h>
#include <policy/settings.h>
#include <script/solver.h>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

using namespace policy_test;

namespace {

// Units per 1000 virtual bytes. The dust thresholds expected in this file hold for this rate.
const CFeeRate DEFAULT_DUST{250};

// The thresholds fit the serialized output plus the cost of spending it, rounded up. For P2WPKH
// that is 8 + 1 + 22 = 31 bytes plus 67, so 98 * 250 / 1000 = 24.5 gives 25. The ML-DSA output
// gets no witness discount: 45 + 148 = 193 bytes come to 48.25, so 49. Scripts that can never be
// spent have threshold 0.
TEST(DustThreshold, ByOutputType)
{
    struct Case {
        const char* name;
        CScript script;
        CAmount threshold;
    };
    const Case cases[] = {
        {"witness_v0_keyhash", P2WPKH(), 25},
        {"witness_v0_scripthash", P2WSH(), 28},
        {"ML-DSA single key (not a witness program)", ModernSig(), 49},
        {"pay-to-anchor", Anchor(), 20},
        {"legacy pubkeyhash", P2PKH(), 46},
        {"null data", NullData(30), 0},
        {"bare OP_RETURN", ScriptOf({OP_RETURN}), 0},
        {"longer than any spendable script", ScriptOf(Filled(10001, OP_NOP)), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DustThresholdForOutput(CTxOut(0, c.script), DEFAULT_DUST), c.threshold) << c.name;
        // With a threshold of 0 there is no smaller amount to try; threshold - 1 would be
        // negative.
        if (c.threshold > 0) {
            EXPECT_TRUE(IsDustOutput(CTxOut(c.threshold - 1, c.script), DEFAULT_DUST)) << c.name;
        }
        // The threshold itself is not dust: 24 fails for P2WPKH and 25 passes. For the unspendable
        // scripts this line shows that even a zero value is not dust.
        EXPECT_FALSE(IsDustOutput(CTxOut(c.threshold, c.script), DEFAULT_DUST)) << c.name;
    }
    // A zero dust rate makes nothing dust; any non-zero rate charges at least one unit.
    EXPECT_EQ(DustThresholdForOutput(CTxOut(0, P2WPKH()), CFeeRate(0)), 0);
    // 98 * 1 / 1000 is less than one unit, so rounding down would give 0 here.
    EXPECT_EQ(DustThresholdForOutput(CTxOut(0, P2WPKH()), CFeeRate(1)), 1);
}

TEST(DustThreshold, IndicesAscending)
{
    // Output 0 holds 0, below the anchor's 20, and output 2 holds 24, below 25. Output 3 also
    // holds 0, but null data has threshold 0, so it is not listed.
    const CTransaction tx(TxWithOutputs({CTxOut(0, Anchor()), CTxOut(1000, P2WPKH()), CTxOut(24, P2WPKH()),
                                         CTxOut(0, NullData(10))}));
    EXPECT_EQ(DustOutputIndices(tx, DEFAULT_DUST), (std::vector<uint32_t>{0, 2}));
}

TEST(StandardOutputScript, Types)
{
    struct Case {
        const char* name;
        CScript script;
        bool standard;
        OutputScriptType type;
    };
    const Case cases[] = {
        {"anchor", Anchor(), true, OutputScriptType::ANCHOR},
        {"p2wpkh", P2WPKH(), true, OutputScriptType::WITNESS_V0_KEYHASH},
        {"p2wsh", P2WSH(), true, OutputScriptType::WITNESS_V0_SCRIPTHASH},
        {"unknown witness", BuildScriptFrom(OP_2, Filled(32, 1)), true, OutputScriptType::WITNESS_UNKNOWN},
        {"ML-DSA", ModernSig(2), true, OutputScriptType::CHECKMODERNSIG},
        {"null data at the limit", NullData(38), true, OutputScriptType::NULL_DATA},
        {"null data over the limit", NullData(39), false, OutputScriptType::NULL_DATA},
        {"taproot", Taproot(), false, OutputScriptType::WITNESS_V1_TAPROOT},
        {"p2sh", P2SH(), false, OutputScriptType::SCRIPTHASH},
        {"p2pkh", P2PKH(), false, OutputScriptType::PUBKEYHASH},
        {"nonstandard", ScriptOf({OP_NOP}), false, OutputScriptType::NONSTANDARD},
    };
    for (const Case& c : cases) {
        // No case expects MULTISIG, so a call that left the out parameter unset would fail the
        // type check.
        OutputScriptType type{OutputScriptType::MULTISIG};
        // The limit of 38 counts the whole script: NullData(38) is OP_RETURN, one push opcode and
        // 36 data bytes. Refused scripts must still report their type, as the rows marked false
        // check.
        EXPECT_EQ(IsStandardOutputScript(c.script, 38u, type), c.standard) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
    }
    OutputScriptType type;
    // An absent limit means that no null data is allowed, not that any size is; three bytes are
    // already refused.
    EXPECT_FALSE(IsStandardOutputScript(NullData(3), std::nullopt, type));
    EXPECT_EQ(type, OutputScriptType::NULL_DATA);
}

TEST(RejectUnlessIgnored, PrefixAndIgnoreSet)
{
    // The starting text shows that an ignored reason returns false without writing to the string.
    // A reason that is not ignored returns true and stores prefix plus name.
    std::string reason{"untouched"};
    const IgnoreRejects ignore{"bad-witness-taproot"};
    EXPECT_FALSE(RejectUnlessIgnored(reason, "taproot", "bad-witness-", ignore));
    EXPECT_EQ(reason, "untouched");
    // The set holds full reasons: the bare name does not match a prefixed check.
    EXPECT_TRUE(RejectUnlessIgnored(reason, "taproot", "", ignore));
    EXPECT_EQ(reason, "taproot");
    EXPECT_TRUE(RejectUnlessIgnored(reason, "low_s", "bad-witness-", ignore));
    EXPECT_EQ(reason, "bad-witness-low_s");
}

class StandardTx : public PolicyTest
{
protected:
    /** One input and a plain P2WPKH output. */
    static CMutableTransaction Plain()
    {
        // The value 1000 is well above the P2WPKH threshold of 25, which keeps the dust rules out
        // of tests that alter some other field. Being static, the method can be called from a
        // lambda that captures nothing.
        return TxWithOutputs({CTxOut(1000, P2WPKH())});
    }
};

TEST_F(StandardTx, Versions)
{
    // The values just outside the accepted range 1 to 3, and the largest one, which would be -1 if
    // the version were read as signed.
    for (const uint32_t version : {0u, 4u, 0xffffffffu}) {
        CMutableTransaction mtx = Plain();
        mtx.version = version;
        EXPECT_EQ(StandardReason(mtx), "version") << version;
    }
    for (const uint32_t version : {1u, 2u, 3u}) {
        CMutableTransaction mtx = Plain();
        mtx.version = version;
        EXPECT_EQ(StandardReason(mtx), "") << version;
    }
}

TEST_F(StandardTx, WeightLimitLeavesTheReservedWeight)
{
    // Grow a witness element until the transaction weighs exactly the target (witness bytes weigh one unit each).
    const auto with_weight = [](int64_t target) {
        CMutableTransaction mtx = Plain();
        // The starting size is already close to the target, so the length prefix of the element
        // keeps its width when the size is corrected. One byte more or less then moves the weight
        // by exactly one.
        mtx.vin[0].scriptWitness.stack = {Bytes(2390000, 0x01)};
        const int64_t weight = TransactionWeight(CTransaction(mtx));
        mtx.vin[0].scriptWitness.stack[0].resize(mtx.vin[0].scriptWitness.stack[0].size() + (target - weight));
        EXPECT_EQ(TransactionWeight(CTransaction(mtx)), target);
        return mtx;
    };
    // The fixture's cap is 2400000 and the heaviest accepted transaction weighs 2392000, so 8000
    // units stay reserved. One unit more is refused.
    EXPECT_EQ(StandardReason(with_weight(2392000)), "");
    EXPECT_EQ(StandardReason(with_weight(2392001)), "tx-size");
    m_ignore.insert("tx-size");
    EXPECT_EQ(StandardReason(with_weight(2392001)), "");
}

TEST_F(StandardTx, WeightCapAtOrBelowTheReservedWeightIsAProgrammingError)
{
    // The cap equal to the reserved weight must already abort, since nothing would be left for a
    // transaction. EXPECT_DEATH runs the call in a child process and matches the text against its
    // error output.
    EXPECT_DEATH(StandardReason(Plain(), DEFAULT_BLOCK_RESERVED_WEIGHT), "weight_cap > DEFAULT_BLOCK_RESERVED_WEIGHT");
}

TEST_F(StandardTx, Cat21LockTime)
{
    CMutableTransaction mtx = Plain();
    mtx.nLockTime = 21;
    EXPECT_EQ(StandardReason(mtx), "parasite-cat21");
    m_opts.reject_parasites = false;
    EXPECT_EQ(StandardReason(mtx), "");
    // The option is switched back on so that the next expectation rests on the ignore set alone.
    m_opts.reject_parasites = true;
    m_ignore.insert("parasite-cat21");
    EXPECT_EQ(StandardReason(mtx), "");
}

TEST_F(StandardTx, ScriptSigSizeIsBoundedWhateverTheScriptSizeSetting)
{
    // A process-wide setting; the fixture's destructor restores the default. Raising it to 4000
    // must not raise the bound of 1650 for the scriptSig.
    g_max_script_size = 4000;
    CMutableTransaction mtx = Plain();
    // One push of 1647 bytes: OP_PUSHDATA2, two length bytes, data; 1650 bytes in all.
    mtx.vin[0].scriptSig = BuildScriptFrom(Filled(1647, 0x42));
    ASSERT_EQ(mtx.vin[0].scriptSig.size(), 1650u);
    EXPECT_EQ(StandardReason(mtx), "");
    mtx.vin[0].scriptSig = BuildScriptFrom(Filled(1648, 0x42));
    EXPECT_EQ(StandardReason(mtx), "scriptsig-size");
    // A smaller setting is the bound.
    g_max_script_size = 100;
    // 100 data bytes need OP_PUSHDATA1 and a length byte, so the script has 102 bytes and exceeds
    // the setting of 100.
    mtx.vin[0].scriptSig = BuildScriptFrom(Filled(100, 0x42));
    EXPECT_EQ(StandardReason(mtx), "scriptsig-size");
}

TEST_F(StandardTx, ScriptSigMustOnlyPush)
{
    CMutableTransaction mtx = Plain();
    // The script has only 12 bytes, so the size rule stays quiet and OP_DROP is what gets it
    // refused.
    mtx.vin[0].scriptSig = BuildScriptFrom(Filled(10, 0x42), OP_DROP);
    EXPECT_EQ(StandardReason(mtx), "scriptsig-not-pushonly");
}

struct OutputsCase {
    // Becomes the suffix of the test's name, so it must be unique and use only letters, digits and
    // underscores.
    const char* name;
    std::vector<CTxOut> outputs;
    // An empty string means that the outputs are standard.
    std::string reason;
};

// StandardTx already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class StandardOutputs : public StandardTx, public ::testing::WithParamInterface<OutputsCase> {};

TEST_P(StandardOutputs, DefaultOptions)
{
    EXPECT_EQ(StandardReason(TxWithOutputs(GetParam().outputs)), GetParam().reason);
}

const CTxOut PLAIN{1000, P2WPKH()};

// One zero-value anchor is accepted, but two dust outputs are refused. An anchor of 10 is below
// its threshold of 20 and not zero, hence "dust-nonzero"; at 20 it is no longer dust. A P2WSH
// output of 27 is below its threshold of 28 and reports "dust-nonanchor" ahead of
// "p2wsh-unspendable". Two null data outputs are refused together although each would pass alone.
INSTANTIATE_TEST_SUITE_P(
    Outputs, StandardOutputs,
    ::testing::Values(
        OutputsCase{"zero_anchor_beside_plain", {PLAIN, CTxOut(0, Anchor())}, ""},
        OutputsCase{"two_dust_anchors", {PLAIN, CTxOut(0, Anchor()), CTxOut(0, Anchor())}, "dust"},
        OutputsCase{"dust_keyhash", {PLAIN, CTxOut(24, P2WPKH())}, "dust-nonanchor"},
        OutputsCase{"zero_keyhash", {PLAIN, CTxOut(0, P2WPKH())}, "dust-nonanchor"},
        OutputsCase{"anchor_of_value_10", {PLAIN, CTxOut(10, Anchor())}, "dust-nonzero"},
        OutputsCase{"anchor_at_threshold_is_plain", {CTxOut(20, Anchor())}, ""},
        OutputsCase{"two_null_data", {PLAIN, CTxOut(0, NullData(10)), CTxOut(0, NullData(10))}, "multi-op-return"},
        OutputsCase{"only_null_data", {CTxOut(0, NullData(10))}, "bare-datacarrier"},
        OutputsCase{"only_zero_anchor", {CTxOut(0, Anchor())}, ""},
        OutputsCase{"no_outputs", {}, ""},
        OutputsCase{"null_data_of_39_bytes", {PLAIN, CTxOut(0, NullData(39))}, "scriptpubkey"},
        OutputsCase{"null_data_of_38_bytes", {PLAIN, CTxOut(0, NullData(38))}, ""},
        OutputsCase{"pubkeyhash", {CTxOut(1000, P2PKH())}, "scriptpubkey"},
        OutputsCase{"scripthash", {CTxOut(1000, P2SH())}, "scriptpubkey"},
        OutputsCase{"taproot", {CTxOut(1000, Taproot())}, "scriptpubkey"},
        OutputsCase{"bare_multisig",
                    {CTxOut(1000, BuildScriptFrom(OP_1, [] {
                         // 33 bytes starting with 0x02 have the shape of a compressed public key,
                         // which makes the script a real one-of-one multisig rather than an
                         // unrecognised script.
                         Bytes key(33, 0x55);
                         key[0] = 0x02;
                         return key;
                     }(), OP_1, OP_CHECKMULTISIG))},
                    "scriptpubkey"},
        OutputsCase{"bare_pubkey", {CTxOut(1000, BuildScriptFrom([] {
                                          Bytes key(33, 0x55);
                                          key[0] = 0x03;
                                          return key;
                                      }(), OP_CHECKSIG))},
                    "scriptpubkey"},
        // Outputs are examined from the last: the non-standard script at position 1 is found first.
        OutputsCase{"dust_first_nonstandard_second", {CTxOut(1, P2WPKH()), CTxOut(1000, ScriptOf({OP_NOP}))},
                    "scriptpubkey"},
        OutputsCase{"ml_dsa_and_unknown_witness",
                    {CTxOut(1000, ModernSig(1)), CTxOut(1000, ModernSig(2)), CTxOut(1000, BuildScriptFrom(OP_5, Filled(10, 1)))},
                    ""},
        // Version-0 32-byte programs cannot be spent under the block flags: relaying them would burn coins.
        OutputsCase{"p2wsh_output", {PLAIN, CTxOut(1000, P2WSH())}, "p2wsh-unspendable"},
        OutputsCase{"dust_p2wsh_output", {PLAIN, CTxOut(27, P2WSH())}, "dust-nonanchor"},
        OutputsCase{"script_over_the_size_setting", {CTxOut(1000, ScriptOf(Filled(1651, OP_NOP)))}, "scriptpubkey-size"},
        OutputsCase{"runes", {PLAIN, CTxOut(0, ScriptOf({OP_RETURN, OP_13, 0x01, 0x00}))}, "tokens-runes"},
        OutputsCase{"op_return_op_13_alone_is_short", {PLAIN, CTxOut(0, ScriptOf({OP_RETURN, OP_13}))}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StandardTx, IgnoredReasonDoesNotStopTheRemainingChecks)
{
    // Two dust outputs, neither an anchor nor zero, break three rules at once. Each name added to
    // the ignore set uncovers the next: not an anchor, then a non-zero value, then more than one
    // dust output.
    const CMutableTransaction mtx = TxWithOutputs({PLAIN, CTxOut(1, P2WPKH()), CTxOut(2, P2WPKH())});
    EXPECT_EQ(StandardReason(mtx), "dust-nonanchor");
    m_ignore = {"dust-nonanchor"};
    EXPECT_EQ(StandardReason(mtx), "dust-nonzero");
    m_ignore = {"dust-nonanchor", "dust-nonzero"};
    EXPECT_EQ(StandardReason(mtx), "dust");
    m_ignore = {"dust-nonanchor", "dust-nonzero", "dust"};
    EXPECT_EQ(StandardReason(mtx), "");
}

TEST_F(StandardTx, IgnoredScriptpubkeyStillClassifiesTheOutput)
{
    // A taproot output of dust value: ignoring "scriptpubkey" leads on to the dust rules with its real type.
    const CMutableTransaction mtx = TxWithOutputs({PLAIN, CTxOut(1, Taproot())});
    m_ignore = {"scriptpubkey"};
    EXPECT_EQ(StandardReason(mtx), "dust-nonanchor");
}

TEST_F(StandardTx, EphemeralOptions)
{
    CMutableTransaction dust_send = TxWithOutputs({PLAIN, CTxOut(0, P2WPKH())});
    // This option admits dust on an output that is not an anchor, but only at value zero;
    // ephemeral_dust below lifts the zero-value condition as well.
    m_opts.ephemeral_send = true;
    EXPECT_EQ(StandardReason(dust_send), "");
    dust_send.vout[1].nValue = 5;
    EXPECT_EQ(StandardReason(dust_send), "dust-nonzero");
    m_opts.ephemeral_dust = true;
    EXPECT_EQ(StandardReason(dust_send), "");

    // The two options set above stay on and do not help: a dust anchor is governed by its own
    // switch and gets its own reason.
    m_opts.ephemeral_anchor = false;
    EXPECT_EQ(StandardReason(TxWithOutputs({PLAIN, CTxOut(0, Anchor())})), "anchor");
}

TEST_F(StandardTx, BareOutputOptions)
{
    m_opts.allow_bare_datacarrier = true;
    EXPECT_EQ(StandardReason(TxWithOutputs({CTxOut(0, NullData(10))})), "");
    m_opts.allow_bare_anchor = false;
    EXPECT_EQ(StandardReason(TxWithOutputs({CTxOut(0, Anchor())})), "bare-anchor");
    // An empty output list falls under the same switch as a lone anchor; with the default options
    // it is standard.
    EXPECT_EQ(StandardReason(TxWithOutputs({})), "bare-anchor");
}

TEST_F(StandardTx, DatacarrierOffMakesEveryNullDataOutputNonstandard)
{
    // Resetting the optional refuses even a single OP_RETURN byte, which a limit of 38 bytes would
    // let through.
    m_opts.datacarrier_max_bytes.reset();
    EXPECT_EQ(StandardReason(TxWithOutputs({PLAIN, CTxOut(0, ScriptOf({OP_RETURN}))})), "scriptpubkey");
}

TEST_F(StandardTx, UnknownWitnessVersionOption)
{
    m_opts.accept_unknown_witness = false;
    EXPECT_EQ(StandardReason(TxWithOutputs({CTxOut(1000, BuildScriptFrom(OP_3, Filled(20, 1)))})),
              "scriptpubkey-unknown-witnessversion");
}

TEST_F(StandardTx, P2wshOutputsAreRefusedUnlessIgnored)
{
    // The expectations below hold only while this constant is false, so the test stops here if
    // that changes.
    ASSERT_FALSE(P2WSH_OUTPUTS_SPENDABLE);
    const CMutableTransaction mtx = TxWithOutputs({CTxOut(1000, P2WSH())});
    EXPECT_EQ(StandardReason(mtx), "p2wsh-unspendable");
    m_ignore = {"p2wsh-unspendable"};
    EXPECT_EQ(StandardReason(mtx), "");
}

TEST_F(StandardTx, OlgaStampOutputs)
{
    // Without this entry each stamp output would already be refused as P2WSH and the token rule
    // would not show.
    m_ignore = {"p2wsh-unspendable"};
    // A version-0 32-byte program whose payload starts with a 2-byte length and "stamp:".
    const auto stamp = [](uint16_t len) {
        // Bytes 0 and 1 hold the length, high byte first, bytes 2 to 7 the tag, and the rest stays
        // zero. A length of 10 needs 2 + 10 = 12 bytes and fits in one program; 40 needs 42 and
        // does not.
        Bytes program(32, 0x00);
        program[0] = static_cast<unsigned char>(len >> 8);
        program[1] = static_cast<unsigned char>(len & 0xff);
        // Mixed case shows that the tag is matched without regard to case. The copy takes six
        // characters and leaves out the terminating zero.
        const char tag[] = "StAmP:";
        std::copy(tag, tag + 6, program.begin() + 2);
        return BuildScriptFrom(OP_0, program);
    };
    EXPECT_EQ(StandardReason(TxWithOutputs({PLAIN, CTxOut(1000, stamp(10))})), "tokens-olga");
    // A payload of 40 bytes needs two outputs; as the last output there is only one.
    EXPECT_EQ(StandardReason(TxWithOutputs({PLAIN, CTxOut(1000, stamp(40))})), "");
    // The following output is an ordinary P2WPKH, so it is enough that a second output exists; it
    // need not carry stamp data.
    EXPECT_EQ(StandardReason(TxWithOutputs({CTxOut(1000, stamp(40)), PLAIN})), "tokens-olga");
    m_opts.reject_tokens = false;
    EXPECT_EQ(StandardReason(TxWithOutputs({PLAIN, CTxOut(1000, stamp(10))})), "");
}

/** RC4, written out here independently of the policy code, checked against a published vector below. */
Bytes Rc4(const Bytes& key, const Bytes& input)
{
    std::array<int, 256> s;
    for (int i = 0; i < 256; ++i) s[i] = i;
    // Key scheduling: the table is shuffled under the key, which repeats when shorter than 256
    // bytes. The key must not be empty, since its size is the divisor.
    for (int i = 0, j = 0; i < 256; ++i) {
        j = (j + s[i] + key[i % key.size()]) % 256;
        std::swap(s[i], s[j]);
    }
    Bytes out;
    // Each input byte is combined with one keystream byte by XOR, so the same function both
    // encrypts and decrypts.
    for (size_t n = 0, i = 0, j = 0; n < input.size(); ++n) {
        i = (i + 1) % 256;
        j = (j + s[i]) % 256;
        std::swap(s[i], s[j]);
        out.push_back(static_cast<unsigned char>(input[n] ^ s[(s[i] + s[j]) % 256]));
    }
    return out;
}

// Anchors the helper to a known result, so a failure in the Counterparty test cannot be blamed on
// a wrong cipher here.
TEST(Rc4Reference, PublishedVector)
{
    const Bytes key{'K', 'e', 'y'};
    const Bytes plain{'P', 'l', 'a', 'i', 'n', 't', 'e', 'x', 't'};
    EXPECT_EQ(Rc4(key, plain), (Bytes{0xbb, 0xf3, 0x16, 0xe8, 0xd9, 0x40, 0xaf, 0x0a, 0xd3}));
}

TEST_F(StandardTx, CounterpartyMarkerUnderTheFirstInputsTxid)
{
    const Txid txid = FundingTxid();
    // Reversing the stored bytes gives the order in which a txid is displayed, and that is the
    // key.
    const Bytes key(std::reverse_iterator(txid.end()), std::reverse_iterator(txid.begin()));
    Bytes payload{'C', 'N', 'T', 'R', 'P', 'R', 'T', 'Y', 0x00, 0x00, 0x00, 0x14};
    // OP_RETURN, one push opcode and 12 encrypted bytes make 14 bytes, within the null data limit,
    // so only the token rule can refuse the output.
    const CScript marked = BuildScriptFrom(OP_RETURN, Rc4(key, payload));
    EXPECT_EQ(StandardReason(TxWithOutputs({PLAIN, CTxOut(0, marked)})), "tokens-counterparty");

    // Under another key the same bytes are just data.
    CMutableTransaction other = TxWithOutputs({PLAIN, CTxOut(0, marked)});
    other.vin[0].prevout.hash = Txid::FromUint256(uint256::ONE);
    EXPECT_EQ(StandardReason(other), "");
    // The key is the txid in display order: the stored byte order does not match.
    const Bytes stored_order(txid.begin(), txid.end());
    EXPECT_EQ(StandardReason(TxWithOutputs({PLAIN, CTxOut(0, BuildScriptFrom(OP_RETURN, Rc4(stored_order, payload)))})),
              "");
    m_opts.reject_tokens = false;
    EXPECT_EQ(StandardReason(TxWithOutputs({PLAIN, CTxOut(0, marked)})), "");
}

class DatacarrierWeight : public PolicyTest
{
protected:
    /** The five-item witness form whose script carries a tag push: 10 + 8 data bytes. */
    static std::vector<Bytes> DataWitness()
    {
        // The script takes 3 + 6 + 1 = 10 bytes; with the 8 bytes of the first witness item that
        // is the 18 the test expects. The 65-byte item is not counted.
        const CScript tagged = BuildScriptFrom(Bytes{0x6f, 0x70}, Filled(5, 0xee), OP_DROP);
        return {Filled(8, 0x01), {}, {}, Bytes(tagged.begin(), tagged.end()), Filled(65, 0x02)};
    }
};

TEST_F(DatacarrierWeight, WitnessDataIsChargedOnTopOfItsOwnWeight)
{
    const CTransaction tx = Spend(P2WSH(), {}, DataWitness());
    const auto [null_data, other] = TransactionDatacarrierBytes(tx, m_view);
    EXPECT_EQ(null_data, 0);
    EXPECT_EQ(other, 10 + 8);
    // At cost 4 the 18 bytes are charged in full, 72 units, with nothing taken off for the weight
    // they already have. At cost 1 the charge is zero.
    EXPECT_EQ(DatacarrierExtraWeight(tx, m_view, 4), 18 * 4);
    EXPECT_EQ(DatacarrierExtraWeight(tx, m_view, 1), 0);
}

TEST_F(DatacarrierWeight, OutputDataIsChargedOnlyAboveTheDefaultCost)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(Fund(P2WPKH()));
    mtx.vout = {PLAIN, CTxOut(0, NullData(20))};
    const CTransaction tx(mtx);
    // All 20 bytes of the script count, its two opcodes included.
    EXPECT_EQ(TransactionDatacarrierBytes(tx, m_view), (std::pair<int64_t, int64_t>{20, 0}));
    EXPECT_EQ(DatacarrierExtraWeight(tx, m_view, 4), 0);
    // Output bytes already weigh 4 units each, so a cost of 6 adds 2 per byte: 40 in all.
    EXPECT_EQ(DatacarrierExtraWeight(tx, m_view, 6), 20 * 2);
}

TEST_F(DatacarrierWeight, ScriptSigDataAtFullWeight)
{
    // A legacy spend: the scriptSig's dropped push is data, already at 4 weight units per byte.
    const CScript script_sig = BuildScriptFrom(Filled(30, 0x61), OP_DROP);
    const CTransaction tx = Spend(P2PKH(), script_sig);
    const auto [script, factor] = InputDataScript(P2PKH(), tx.vin[0]);
    EXPECT_EQ(script, script_sig);
    EXPECT_EQ(factor, 4u);
    // The count covers the whole scriptSig: push opcode, 30 data bytes and OP_DROP make 32. At
    // cost 5 each byte adds 5 - 4 = 1 unit.
    EXPECT_EQ(TransactionDatacarrierBytes(tx, m_view).second, 32);
    EXPECT_EQ(DatacarrierExtraWeight(tx, m_view, 4), 0);
    EXPECT_EQ(DatacarrierExtraWeight(tx, m_view, 5), 32);
}

TEST_F(DatacarrierWeight, InputDataScriptOfEachSpend)
{
    const CScript redeem = BuildScriptFrom(Filled(40, 0x07), OP_DROP, OP_1);
    // A P2SH spend pushes its redeem script, and that pushed script is what must come back, not
    // the scriptSig around it.
    const CTxIn p2sh_in(COutPoint{}, BuildScriptFrom(Bytes(redeem.begin(), redeem.end())));
    EXPECT_EQ(InputDataScript(P2SH(), p2sh_in), (std::pair<CScript, uint32_t>{redeem, 4}));

    // Here the redeem script is itself a witness program and the input has no witness, so there is
    // no data script and the factor is 0.
    const CScript witness_program = P2WSH();
    const CTxIn wrapped_witness(COutPoint{}, BuildScriptFrom(Bytes(witness_program.begin(), witness_program.end())));
    EXPECT_EQ(InputDataScript(P2SH(), wrapped_witness), (std::pair<CScript, uint32_t>{CScript{}, 0}));

    const CTxIn empty_sig(COutPoint{}, CScript{});
    EXPECT_EQ(InputDataScript(P2SH(), empty_sig), (std::pair<CScript, uint32_t>{CScript{}, 0}));
    EXPECT_EQ(InputDataScript(P2WPKH(), empty_sig), (std::pair<CScript, uint32_t>{CScript{}, 0}));
    EXPECT_EQ(InputDataScript(ModernSig(), empty_sig), (std::pair<CScript, uint32_t>{CScript{}, 0}));
}

TEST_F(DatacarrierWeight, ClampedToTheSigned32BitRange)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(Fund(P2WPKH()));
    mtx.vout = {PLAIN, CTxOut(0, NullData(38))};
    // 38 * (4294967295 - 4) is about 163 billion, so the result must be cut to 2147483647 rather
    // than wrap around.
    EXPECT_EQ(DatacarrierExtraWeight(CTransaction(mtx), m_view, 0xffffffffu), 2147483647);
}

} // namespace
