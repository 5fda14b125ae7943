/*
 * Checks the transaction rules that depend on context: lock times, signature operation costs,
 * permitted output scripts, and inputs against the coins they spend. The helpers build small
 * transactions and index chains from a one-byte id or a height, so that an input and the coin
 * inserted for it meet on the same outpoint. Coins go into a cache view laid over an empty or a
 * counting base, and the function under test reads them from there. Outcomes are read from the
 * return value, from the validation state passed in, and from out-parameters such as the fee, the
 * heights and the spent coins. Many cases sit in pairs on either side of a limit, so a comparison
 * that is off by one fails one of the two.
 */
#include <consensus/tx_verify.h>

#include <chain.h>
#include <coins.h>
#include <consensus/params.h>
#include <consensus/validation.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <script/modern_sig_script.h>

#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The id fills the first byte of the hash and the rest stays zero, so equal arguments give equal
// outpoints: a coin inserted under Outpoint(2) is the one an input built from Outpoint(2) spends.
COutPoint Outpoint(uint8_t id, uint32_t n = 0)
{
    uint256 h;
    h.data()[0] = id;
    return COutPoint{Txid::FromUint256(h), n};
}

// A version 0 witness program of 22 bytes: the opcode, one push length byte and 20 bytes of data.
// It is the default output script here because the output script rules permit it, so a test that
// uses it fails for some other reason.
CScript KeyHashProgram() { return CScript{}.AppendOpcode(OP_0).PushData(Bytes(20, 0x33)); }

// The sequence comes before the lock time. With both defaults the transaction is final at any
// height; a test of lock times has to pass a sequence other than SEQUENCE_FINAL, or the lock time
// is ignored.
CMutableTransaction OneInOneOut(uint32_t sequence = CTxIn::SEQUENCE_FINAL, uint32_t lock_time = 0)
{
    CMutableTransaction mtx;
    mtx.nLockTime = lock_time;
    mtx.vin.emplace_back(Outpoint(1), CScript{}, sequence);
    mtx.vout.emplace_back(1000, KeyHashProgram());
    return mtx;
}

/** A chain of block index entries 0..n-1 whose block i has time base + 10 * i. */
class Chain
{
public:
    explicit Chain(int n, int64_t base = 1000000)
    {
        for (int i = 0; i < n; ++i) {
            CBlockIndex& b = m_blocks.emplace_back();
            b.nHeight = i;
            b.nTime = uint32_t(base + 10 * i);
            // The parent is reached by index, which works because entry i - 1 was added in the
            // round before; block 0 has no parent.
            b.pprev = i > 0 ? &m_blocks[size_t(i - 1)] : nullptr;
            // Comes after the height and the parent are set, since the call takes no arguments and
            // has the entry's own fields to go by.
            b.LinkSkip();
        }
    }
    const CBlockIndex& operator[](int i) const { return m_blocks[size_t(i)]; }

private:
    // A deque, because emplace_back leaves the addresses of its existing elements valid. In a
    // vector a reallocation would leave the pprev pointers of earlier entries dangling.
    std::deque<CBlockIndex> m_blocks;
};

// Meant to be called with the check itself as the first argument. The state is taken by reference
// and read in the body, after all arguments have been evaluated, so it shows what the check wrote
// whichever argument the compiler evaluates first.
bool Rejects(bool result, const TxValidationState& state, const char* reason)
{
    return !result && state.IsInvalid() && state.GetRejectReason() == reason;
}

} // namespace

// --- lock times ----------------------------------------------------------------------------------------------------

TEST(IsTxFinal, HeightsTimesAndFinalInputs)
{
    // A lock time of 0 is final even at height 0 and time 0, though the input's sequence is not
    // final.
    EXPECT_TRUE(IsTxFinal(CTransaction{OneInOneOut(0, 0)}, 0, 0));
    // Below the threshold the lock time is a height, at it a time.
    EXPECT_TRUE(IsTxFinal(CTransaction{OneInOneOut(0, 499999999)}, 500000000, 0));
    // The time of 2000000000 is far past the lock and must not help: 499999999 is compared with
    // the height alone, and equal is not enough.
    EXPECT_FALSE(IsTxFinal(CTransaction{OneInOneOut(0, 499999999)}, 499999999, 2000000000));
    EXPECT_TRUE(IsTxFinal(CTransaction{OneInOneOut(0, 500000000)}, 0, 500000001));
    // The mirror case: the height of 600000000 exceeds the lock, but 500000000 is compared with
    // the time, which equals it and so does not pass it.
    EXPECT_FALSE(IsTxFinal(CTransaction{OneInOneOut(0, 500000000)}, 600000000, 500000000));
    // Equal to the height is not final unless every input is.
    EXPECT_FALSE(IsTxFinal(CTransaction{OneInOneOut(0, 100)}, 100, 0));
    EXPECT_TRUE(IsTxFinal(CTransaction{OneInOneOut(CTxIn::SEQUENCE_FINAL, 100)}, 100, 0));
    CMutableTransaction two = OneInOneOut(CTxIn::SEQUENCE_FINAL, 100);
    // One input with a sequence of 0 among final ones is enough to bring the lock time back into
    // force.
    two.vin.emplace_back(Outpoint(2), CScript{}, 0);
    EXPECT_FALSE(IsTxFinal(CTransaction{two}, 100, 0));
}

TEST(SequenceLocks, HeightAndTimeLocks)
{
    const Chain chain(30);
    // A height lock of 0 on a coin at height h needs height h - 1 ... met at h.
    std::vector<int> heights{10};
    // The pair holds the last height and time at which the transaction is still locked, and -1
    // where nothing is asked. Here 10 + 0 - 1 = 9.
    SequenceLockPair p = CalculateSequenceLocks(CTransaction{OneInOneOut(0)}, ENFORCE_SEQUENCE_LOCKS, heights, chain[10]);
    EXPECT_EQ(p.min_height, 9);
    EXPECT_EQ(p.min_time, -1);
    EXPECT_TRUE(EvaluateSequenceLockPair(chain[10], p));
    // The block's height must be greater than min_height: 10 > 9 passes above, 9 > 9 does not.
    EXPECT_FALSE(EvaluateSequenceLockPair(chain[9], p));
    // A height lock of 5: met five blocks after the coin.
    heights = {10};
    // 10 + 5 - 1 = 14, so block 15 is the first to satisfy the lock. SequenceLocksSatisfied below
    // does the calculation and the comparison in one call.
    p = CalculateSequenceLocks(CTransaction{OneInOneOut(5)}, ENFORCE_SEQUENCE_LOCKS, heights, chain[20]);
    EXPECT_EQ(p.min_height, 14);
    EXPECT_TRUE(SequenceLocksSatisfied(CTransaction{OneInOneOut(5)}, ENFORCE_SEQUENCE_LOCKS, heights, chain[15]));
    EXPECT_FALSE(SequenceLocksSatisfied(CTransaction{OneInOneOut(5)}, ENFORCE_SEQUENCE_LOCKS, heights, chain[14]));
    // A time lock of one unit on a coin at height 0 counts from the ancestor at height 0: + 511 seconds.
    heights = {0};
    p = CalculateSequenceLocks(CTransaction{OneInOneOut(SEQUENCE_LOCK_TIME_BIT | 1)}, ENFORCE_SEQUENCE_LOCKS, heights,
                               chain[20]);
    // One unit is 512 seconds, and one second is taken off for the same "last locked" meaning.
    // Block 0 is its own median, so this is 1000000 + 511 = 1000511.
    EXPECT_EQ(p.min_time, chain[0].GetMedianPastTime() + 511);
    EXPECT_EQ(p.min_height, -1);
    // The ancestor of a time lock is the block before the coin's.
    heights = {12};
    p = CalculateSequenceLocks(CTransaction{OneInOneOut(SEQUENCE_LOCK_TIME_BIT | 2)}, ENFORCE_SEQUENCE_LOCKS, heights,
                               chain[20]);
    // Two units give 2 * 512 - 1 = 1023 seconds, counted from the median time of block 11 for a
    // coin at height 12.
    EXPECT_EQ(p.min_time, chain[11].GetMedianPastTime() + 1023);
}

TEST(SequenceLocks, DisabledInputsOldVersionsAndNoFlag)
{
    const Chain chain(5);
    // Without the disable bit the low bits would ask for 3 + 3 - 1 = 5, more than the second
    // input's 3, so the expected min_height also shows that this input is skipped.
    CMutableTransaction mtx = OneInOneOut(SEQUENCE_LOCK_DISABLE_BIT | 3);
    mtx.vin.emplace_back(Outpoint(2), CScript{}, 2);
    std::vector<int> heights{3, 2};
    SequenceLockPair p = CalculateSequenceLocks(CTransaction{mtx}, ENFORCE_SEQUENCE_LOCKS, heights, chain[4]);
    EXPECT_EQ(heights, (std::vector<int>{0, 2})); // the disabled input's height is overwritten
    // From the second input alone: a coin at height 2 with a lock of 2 gives 2 + 2 - 1 = 3.
    EXPECT_EQ(p.min_height, 3);
    // Version 1, or no enforcement: nothing asked, heights untouched.
    mtx.version = 1;
    // Refilled because the call above wrote a 0 into the vector; otherwise the "untouched" check
    // below would compare against changed heights.
    heights = {3, 2};
    p = CalculateSequenceLocks(CTransaction{mtx}, ENFORCE_SEQUENCE_LOCKS, heights, chain[4]);
    EXPECT_EQ(p.min_height, -1);
    EXPECT_EQ(p.min_time, -1);
    EXPECT_EQ(heights, (std::vector<int>{3, 2}));
    mtx.version = 2;
    p = CalculateSequenceLocks(CTransaction{mtx}, 0, heights, chain[4]);
    EXPECT_EQ(p.min_height, -1);
    EXPECT_EQ(heights, (std::vector<int>{3, 2}));
    // Version 0xFFFFFFFF counts as 2 or more.
    mtx.version = 0xFFFFFFFF;
    // The version has to be compared as unsigned: read as a signed number, 0xFFFFFFFF would be -1
    // and switch the locks off.
    p = CalculateSequenceLocks(CTransaction{mtx}, ENFORCE_SEQUENCE_LOCKS, heights, chain[4]);
    EXPECT_EQ(p.min_height, 3);
    // (-1, -1) is met by any block with a parent.
    EXPECT_TRUE(EvaluateSequenceLockPair(chain[1], SequenceLockPair{}));
}

// --- signature operations ------------------------------------------------------------------------------------------

TEST(SigOpCost, LegacyP2shAndWitnessShares)
{
    CCoinsView empty;
    CCoinsViewCache view{&empty};
    // The OP_2 just before OP_CHECKMULTISIG lets an exact count read 2 keys; an inexact count
    // takes 20 for any multisig.
    const CScript multisig = BuildScriptFrom(OP_1, Bytes(33, 2), Bytes(33, 3), OP_2, OP_CHECKMULTISIG);
    const uint160 h = Hash160(std::span<const unsigned char>{multisig.data(), multisig.size()});
    const CScript p2sh = BuildScriptFrom(OP_HASH160, Bytes(h.begin(), h.end()), OP_EQUAL);
    view.InsertCoin(Outpoint(1), Coin{CTxOut{5000, p2sh}, 1, false}, false);
    view.InsertCoin(Outpoint(2), Coin{CTxOut{5000, KeyHashProgram()}, 1, false}, false);
    // The CHECKSIG in this spent script adds nothing to the totals below: a bare output's
    // operations are counted in the transaction that creates it.
    view.InsertCoin(Outpoint(3), Coin{CTxOut{5000, BuildScriptFrom(OP_CHECKSIG)}, 1, false}, false);

    CMutableTransaction mtx;
    // The redeem script is the last push, which is where the P2SH count looks for it. As pushed
    // data its OP_CHECKMULTISIG is not a legacy operation of the scriptSig.
    mtx.vin.emplace_back(Outpoint(1), BuildScriptFrom(OP_0, Bytes(72, 1), Bytes(multisig.begin(), multisig.end())));
    mtx.vin.emplace_back(Outpoint(2), CScript{});
    mtx.vin.emplace_back(Outpoint(3), BuildScriptFrom(OP_CHECKSIGVERIFY));
    mtx.vout.emplace_back(1000, BuildScriptFrom(OP_CHECKMULTISIG));
    const CTransaction tx{mtx};
    EXPECT_EQ(LegacySigOpCount(tx), 1u + 20u); // the scriptSig's CHECKSIGVERIFY and the inexact multisig output
    EXPECT_EQ(P2SHSigOpCount(tx, view), 2u);
    const uint32_t flags = SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS;
    // Legacy and P2SH operations weigh 4 each and a witness operation 1: 84 + 8 + 1 = 93, the last
    // from the key hash program of the second input.
    EXPECT_EQ(TransactionSigOpCost(tx, view, flags), 21 * 4 + 2 * 4 + 1);
    // Without the flags the P2SH and witness shares drop out and 84 remains.
    EXPECT_EQ(TransactionSigOpCost(tx, view, 0), 21 * 4);
    // From the spent coins handed over directly, the same costs.
    const std::vector<const Coin*> spent{&view.PeekCoin(Outpoint(1)), &view.PeekCoin(Outpoint(2)),
                                         &view.PeekCoin(Outpoint(3))};
    // The span carries no outpoints, so the coins must stand in the order of the inputs.
    EXPECT_EQ(TransactionSigOpCost(tx, spent, flags), 21 * 4 + 2 * 4 + 1);
    EXPECT_EQ(TransactionSigOpCost(tx, spent, 0), 21 * 4);

    // A coinbase counts its legacy operations only and looks up nothing.
    CMutableTransaction cb;
    cb.vin.emplace_back(COutPoint{}, BuildScriptFrom(OP_CHECKSIG, OP_CHECKSIG));
    cb.vout.emplace_back(1000, BuildScriptFrom(OP_CHECKSIG));
    const CTransaction coinbase{cb};
    ASSERT_TRUE(coinbase.IsCoinBase());
    // Two operations in the scriptSig and one in the output.
    EXPECT_EQ(TransactionSigOpCost(coinbase, view, flags), 3 * 4);
    // An empty span is accepted although the transaction has one input, because a coinbase spends
    // no coin.
    EXPECT_EQ(TransactionSigOpCost(coinbase, std::span<const Coin* const>{}, flags), 3 * 4);
    EXPECT_EQ(P2SHSigOpCount(coinbase, view), 0u);
}

// --- output scripts ------------------------------------------------------------------------------------------------

namespace {

// OP_RETURN, a push length byte and 36 bytes of payload, 38 bytes in all. Tests build on this
// exact length: one more opcode makes it an ordinary data carrier.
CScript WitnessCommitment()
{
    CScript s;
    s.AppendOpcode(OP_RETURN);
    Bytes payload{0xaa, 0x21, 0xa9, 0xed};
    // Growing the vector keeps the first four bytes and fills the other 32 with 0x07.
    payload.resize(36, 0x07);
    s.PushData(payload);
    return s;
}

CTransaction WithOutputs(const std::vector<CScript>& scripts, bool coinbase = false)
{
    CMutableTransaction mtx;
    // The null outpoint is what makes the transaction a coinbase. Its two-byte scriptSig is the
    // shortest that CoinbaseSizeInRange accepts.
    mtx.vin.emplace_back(coinbase ? COutPoint{} : Outpoint(1), coinbase ? BuildScriptFrom(OP_1, OP_1) : CScript{});
    for (const CScript& s : scripts) mtx.vout.emplace_back(1, s);
    return CTransaction{mtx};
}

// The keys differ in their first byte, which runs from 1 to n, so they are distinct and nonzero
// for n up to 255. Calling value() makes a refused policy fail the test by an exception instead of
// yielding a script.
CScript PolicyOfKeys(int n)
{
    std::vector<uint256> keys;
    for (int i = 0; i < n; ++i) {
        uint256 k;
        k.data()[0] = uint8_t(i + 1);
        keys.push_back(k);
    }
    return MakeModernSigPolicy(1, keys, 1, 1).value();
}

} // namespace

TEST(OutputScripts, PermittedForms)
{
    const CScript policy12 = PolicyOfKeys(12);
    // The 401 and 402 byte cases below mean what their names say only while this size holds.
    ASSERT_EQ(policy12.size(), 401u);
    uint256 id;
    id.data()[5] = 9;
    struct Case {
        const char* what;
        CScript script;
        bool coinbase;
        bool ok;
    };
    CScript oversized = policy12;
    oversized.AppendOpcode(OP_NOP); // no longer a policy script at all
    const std::vector<Case> cases{
        {"20-byte v0 program", KeyHashProgram(), false, true},
        {"32-byte v0 program", CScript{}.AppendOpcode(OP_0).PushData(Bytes(32, 1)), false, false},
        {"single-key ML-DSA-44", MakeModernSigOutputScript(id, 1, 1), false, true},
        {"single-key ML-DSA-87", MakeModernSigOutputScript(id, 1, 2), false, true},
        {"single-key of no kind", MakeModernSigOutputScript(id, 2, 1), false, false},
        {"12-key policy (401 bytes)", policy12, false, true},
        {"402 bytes", oversized, false, false},
        {"key hash script", BuildScriptFrom(OP_DUP, OP_HASH160, Bytes(20, 1), OP_EQUALVERIFY, OP_CHECKSIG), false,
         false},
        {"v1 program", CScript{}.AppendOpcode(OP_1).PushData(Bytes(32, 1)), false, false},
        {"witness commitment in a coinbase", WitnessCommitment(), true, true},
        {"witness commitment elsewhere", WitnessCommitment(), false, false},
        {"empty script", CScript{}, false, false},
    };
    for (const Case& c : cases) {
        TxValidationState state;
        // The script under test is the second output, behind one that is permitted, so a check
        // that stopped at the first output would let the bad cases through.
        const bool ok = CheckTxOutputScripts(WithOutputs({KeyHashProgram(), c.script}, c.coinbase), state);
        EXPECT_EQ(ok, c.ok) << c.what;
        if (!c.ok) {
            EXPECT_EQ(state.GetRejectReason(), "bad-txns-vout-script") << c.what;
            EXPECT_EQ(state.GetResult(), TxValidationResult::TX_CONSENSUS) << c.what;
        }
    }
}

// This check depends on the deployment parameters, unlike CheckTxOutputScripts, which is given
// none and refuses the same version 1 program outright.
TEST(OutputScripts, TaprootOutputsWhileTheDeploymentNeverStarts)
{
    Consensus::Params params;
    // A reference into params, so that setting the start time further down changes what the later
    // calls see.
    auto& taproot = params.deployments[size_t(Consensus::DeploymentIndex::Taproot)];
    taproot.nStartTime = Consensus::VersionBitsDeployment::NEVER_ACTIVE;
    const CTransaction v1 = WithOutputs({CScript{}.AppendOpcode(OP_1).PushData(Bytes(32, 1))});
    TxValidationState state;
    EXPECT_TRUE(Rejects(CheckTxTaprootOutputsAllowed(params, v1, state), state, "bad-txns-vout-taproot-disabled"));
    TxValidationState ok_state;
    // A bare OP_1 is not a witness program, as no data follows it, so the check leaves it alone
    // even while the deployment is off.
    EXPECT_TRUE(CheckTxTaprootOutputsAllowed(params, WithOutputs({KeyHashProgram(), BuildScriptFrom(OP_1)}), ok_state));
    taproot.nStartTime = 0;
    EXPECT_TRUE(CheckTxTaprootOutputsAllowed(params, v1, ok_state));
    // One state went through both passing calls, and neither may have marked it invalid.
    EXPECT_TRUE(ok_state.IsValid());
}

// The transaction check refuses every OP_RETURN output tried here, even a commitment in a
// coinbase. The block check makes the exception for the coinbase's commitment, and only at its
// exact length.
TEST(OutputScripts, DataCarriers)
{
    TxValidationState state;
    EXPECT_TRUE(Rejects(CheckTxDatacarrier(WithOutputs({BuildScriptFrom(OP_RETURN)}), state), state,
                        "bad-txns-datacarrier"));
    TxValidationState ok_state;
    // An empty script has no first opcode to compare, and must pass rather than be read past its
    // end.
    EXPECT_TRUE(CheckTxDatacarrier(WithOutputs({CScript{}}), ok_state));
    EXPECT_TRUE(CheckBlockTxDatacarrier(WithOutputs({WitnessCommitment()}, true), ok_state));
    CScript longer = WitnessCommitment();
    longer.AppendOpcode(OP_1);
    TxValidationState block_state;
    // 39 bytes instead of 38: the right beginning is not enough for the exception.
    EXPECT_TRUE(Rejects(CheckBlockTxDatacarrier(WithOutputs({longer}, true), block_state), block_state,
                        "bad-txns-datacarrier"));
    TxValidationState commit_state;
    EXPECT_TRUE(Rejects(CheckTxDatacarrier(WithOutputs({WitnessCommitment()}, true), commit_state), commit_state,
                        "bad-txns-datacarrier"));
}

TEST(OutputScripts, SmallPredicates)
{
    EXPECT_TRUE(CoinbaseSizeInRange(2));
    EXPECT_TRUE(CoinbaseSizeInRange(48));
    EXPECT_FALSE(CoinbaseSizeInRange(0));
    EXPECT_FALSE(CoinbaseSizeInRange(1));
    EXPECT_FALSE(CoinbaseSizeInRange(49));
    EXPECT_TRUE(IsNullWitnessReservedValue(Bytes(32, 0)));
    EXPECT_FALSE(IsNullWitnessReservedValue(Bytes(31, 0)));
    EXPECT_FALSE(IsNullWitnessReservedValue(Bytes(33, 0)));
    Bytes one(32, 0);
    // A byte in the middle, so that a test of the length or of the ends alone would not notice it.
    one[17] = 1;
    EXPECT_FALSE(IsNullWitnessReservedValue(one));
    EXPECT_TRUE(IsWitnessCommitmentScript(WitnessCommitment()));
}

// --- inputs against the coins --------------------------------------------------------------------------------------

class CheckTxInputsTest : public ::testing::Test
{
protected:
    // Declared before the view that holds its address: members are built in this order and
    // destroyed in reverse, so the base outlives the cache.
    CCoinsView m_empty;
    CCoinsViewCache m_view{&m_empty};

    void AddCoin(uint8_t id, CAmount value, int height = 1, bool coinbase = false, CScript script = KeyHashProgram())
    {
        m_view.InsertCoin(Outpoint(id), Coin{CTxOut{value, std::move(script)}, height, coinbase}, false);
    }

    // The inputs follow the order of ids and carry no scriptSig; CheckTxInputs is judged here on
    // coins, values and output scripts, not on signatures.
    CTransaction Spending(std::vector<uint8_t> ids, std::vector<CAmount> outs, CScript out_script = KeyHashProgram())
    {
        CMutableTransaction mtx;
        for (uint8_t id : ids) mtx.vin.emplace_back(Outpoint(id));
        for (CAmount v : outs) mtx.vout.emplace_back(v, out_script);
        return CTransaction{mtx};
    }
};

TEST_F(CheckTxInputsTest, FeeIsWrittenOnSuccessOnly)
{
    AddCoin(1, 5000);
    AddCoin(2, 3000);
    // A successful check gives a fee of 0 or more, so -7 still being there later proves that
    // nothing was written.
    CAmount fee = -7;
    TxValidationState state;
    ASSERT_TRUE(CheckTxInputs(Spending({1, 2}, {7000}), state, m_view, 10, fee, CheckTxInputsRules::None));
    EXPECT_EQ(fee, 1000);
    ASSERT_TRUE(CheckTxInputs(Spending({1, 2}, {8000}), state, m_view, 10, fee, CheckTxInputsRules::None));
    EXPECT_EQ(fee, 0);
    fee = -7;
    // The inputs hold 5000 + 3000 = 8000, one less than the outputs. The message gives the amounts
    // in whole coins of 100000000 units, with trailing zeros dropped.
    EXPECT_FALSE(CheckTxInputs(Spending({1, 2}, {8001}), state, m_view, 10, fee, CheckTxInputsRules::None));
    EXPECT_EQ(state.GetRejectReason(), "bad-txns-in-belowout");
    EXPECT_EQ(state.GetDebugMessage(), "value in (0.00008) < value out (0.00008001)");
    EXPECT_EQ(fee, -7);
}

TEST_F(CheckTxInputsTest, MissingInputs)
{
    AddCoin(1, 5000);
    CAmount fee = 0;
    TxValidationState state;
    // The first input exists and the second does not, so finding one coin must not end the search.
    EXPECT_FALSE(CheckTxInputs(Spending({1, 9}, {10}), state, m_view, 10, fee, CheckTxInputsRules::None));
    EXPECT_EQ(state.GetResult(), TxValidationResult::TX_MISSING_INPUTS);
    EXPECT_EQ(state.GetRejectReason(), "bad-txns-inputs-missingorspent");
    EXPECT_EQ(state.GetDebugMessage(), "CheckTxInputs: inputs missing/spent");
}

TEST_F(CheckTxInputsTest, CoinbaseMaturity)
{
    AddCoin(1, 5000, 50, true);
    CAmount fee = 0;
    TxValidationState state;
    // The depth is the spending height less the coin's: 149 - 50 = 99 is refused, 150 - 50 = 100
    // passes.
    EXPECT_FALSE(CheckTxInputs(Spending({1}, {10}), state, m_view, 149, fee, CheckTxInputsRules::None));
    EXPECT_EQ(state.GetResult(), TxValidationResult::TX_PREMATURE_SPEND);
    EXPECT_EQ(state.GetRejectReason(), "bad-txns-premature-spend-of-coinbase");
    EXPECT_EQ(state.GetDebugMessage(), "tried to spend coinbase at depth 99");
    TxValidationState ok_state;
    EXPECT_TRUE(CheckTxInputs(Spending({1}, {10}), ok_state, m_view, 150, fee, CheckTxInputsRules::None));
}

TEST_F(CheckTxInputsTest, InputValueRanges)
{
    AddCoin(1, MAX_MONEY);
    AddCoin(2, 1);
    AddCoin(3, MAX_MONEY + 1);
    CAmount fee = 0;
    TxValidationState state;
    // Either coin is within range by itself; it is the running sum, MAX_MONEY + 1, that is
    // refused. Coin 3 below is out of range alone.
    EXPECT_FALSE(CheckTxInputs(Spending({1, 2}, {10}), state, m_view, 10, fee, CheckTxInputsRules::None));
    EXPECT_EQ(state.GetRejectReason(), "bad-txns-inputvalues-outofrange");
    TxValidationState state3;
    EXPECT_FALSE(CheckTxInputs(Spending({3}, {10}), state3, m_view, 10, fee, CheckTxInputsRules::None));
    EXPECT_EQ(state3.GetRejectReason(), "bad-txns-inputvalues-outofrange");
    TxValidationState ok;
    // The limit itself is allowed, both as a coin's value and as the sum.
    EXPECT_TRUE(CheckTxInputs(Spending({1}, {10}), ok, m_view, 10, fee, CheckTxInputsRules::None));
    EXPECT_EQ(fee, MAX_MONEY - 10);
}

TEST_F(CheckTxInputsTest, OutputScriptRulesOnRequest)
{
    AddCoin(1, 5000);
    const CTransaction tx = Spending({1}, {10}, BuildScriptFrom(OP_1));
    CAmount fee = 0;
    TxValidationState state;
    // The same transaction and the same state serve both calls: the first passes and leaves the
    // state valid, so the reject reason can come only from the second.
    EXPECT_TRUE(CheckTxInputs(tx, state, m_view, 10, fee, CheckTxInputsRules::None));
    EXPECT_FALSE(CheckTxInputs(tx, state, m_view, 10, fee, CheckTxInputsRules::OutputScripts));
    EXPECT_EQ(state.GetRejectReason(), "bad-txns-vout-script");
}

namespace {

/** A base view that counts the coins read from it. */
class CountingView : public CCoinsView
{
public:
    std::map<COutPoint, Coin> m_coins;
    // Mutable because GetCoin is const in the interface and still has to count. Lookups that find
    // nothing count as well.
    mutable int m_reads{0};
    std::optional<Coin> GetCoin(const COutPoint& op) const override
    {
        ++m_reads;
        const auto it = m_coins.find(op);
        if (it == m_coins.end()) return std::nullopt;
        return it->second;
    }
};

} // namespace

TEST(CheckTxInputsSpentCoins, EachInputsCoinComesBackInInputOrderFromOneRead)
{
    CountingView base;
    base.m_coins[Outpoint(1)] = Coin{CTxOut{4000, KeyHashProgram()}, 7, false};
    // Its OP_1 script would be refused as an output of the transaction, but the OutputScripts rule
    // does not apply to the script of a coin being spent. As a coinbase of height 5 it is mature
    // at 200.
    base.m_coins[Outpoint(2)] = Coin{CTxOut{3000, BuildScriptFrom(OP_1)}, 5, true};
    CCoinsViewCache view{&base};
    view.InsertCoin(Outpoint(3), Coin{CTxOut{2000, KeyHashProgram()}, 9, false}, false); // made in the view itself
    CMutableTransaction mtx;
    // Neither sorted by id nor grouped by where the coins lie, so a result in any order but that
    // of the inputs shows up below.
    for (uint8_t id : {2, 3, 1}) mtx.vin.emplace_back(Outpoint(id));
    mtx.vout.emplace_back(8500, KeyHashProgram());
    const CTransaction tx{mtx};

    std::vector<const Coin*> spent{nullptr}; // whatever it held before is replaced
    CAmount fee = 0;
    TxValidationState state;
    ASSERT_TRUE(CheckTxInputs(tx, state, view, 200, fee, CheckTxInputsRules::OutputScripts, &spent));
    // 3000 + 2000 + 4000 - 8500 = 500.
    EXPECT_EQ(fee, 500);
    // Coins 2 and 1 come from the base; coin 3 is already in the view and costs no read.
    EXPECT_EQ(base.m_reads, 2); // one read of each coin below the view
    ASSERT_EQ(spent.size(), 3u);
    // Addresses are compared, not values: the pointers lead to the view's own entries, so they are
    // good only while the view keeps those entries.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(spent[i], &view.PeekCoin(tx.vin[i].prevout)) << i;
    EXPECT_EQ(spent[0]->nHeight, 5u);
    EXPECT_TRUE(spent[0]->IsCoinBase());
    EXPECT_EQ(spent[1]->out.nValue, 2000);
    EXPECT_EQ(spent[2]->out.nValue, 4000);
    // The PeekCoin calls above were answered from the cache and did not go down to the base again.
    EXPECT_EQ(base.m_reads, 2);
}

TEST(CheckTxInputsSpentCoins, TheFirstBrokenRuleIsReportedAsBefore)
{
    // Missing inputs come before the output scripts, and the output scripts before maturity and values, whichever
    // input breaks a rule.
    CCoinsView empty;
    CCoinsViewCache view{&empty};
    view.InsertCoin(Outpoint(1), Coin{CTxOut{5000, KeyHashProgram()}, 150, true}, false); // immature at 200
    view.InsertCoin(Outpoint(2), Coin{CTxOut{5000, KeyHashProgram()}, 1, false}, false);
    struct Case {
        std::vector<uint8_t> inputs;
        CScript out_script;
        const char* reason;
    };
    // Three of the cases break two rules at once, and the reason names the one that must win. In
    // the third, for instance, coin 1 is only 200 - 150 = 50 blocks deep, yet the output script is
    // reported.
    const std::vector<Case> cases{
        {{2, 9}, BuildScriptFrom(OP_1), "bad-txns-inputs-missingorspent"},
        {{9, 1}, KeyHashProgram(), "bad-txns-inputs-missingorspent"},
        {{1, 2}, BuildScriptFrom(OP_1), "bad-txns-vout-script"},
        {{2, 1}, KeyHashProgram(), "bad-txns-premature-spend-of-coinbase"},
    };
    for (const Case& c : cases) {
        CMutableTransaction mtx;
        for (uint8_t id : c.inputs) mtx.vin.emplace_back(Outpoint(id));
        mtx.vout.emplace_back(10, c.out_script);
        std::vector<const Coin*> spent;
        CAmount fee = -7;
        TxValidationState state;
        EXPECT_FALSE(CheckTxInputs(CTransaction{mtx}, state, view, 200, fee, CheckTxInputsRules::OutputScripts, &spent));
        EXPECT_EQ(state.GetRejectReason(), c.reason);
        // The fee stays unwritten whichever rule ends the check, also when the caller asks for the
        // spent coins.
        EXPECT_EQ(fee, -7);
    }
    // No entry was left behind by the missing ones.
    EXPECT_EQ(view.CachedEntryCount(), 2u);
}
