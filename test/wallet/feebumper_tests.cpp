// The signature weight checker over a scripted checker that records each call and answers as told, and over the
// real transaction checker verifying a real unified key-hash witness spend; and bumping the fee of a wallet's
// transactions over a real regtest node: what may be bumped, what building refuses, the fee arithmetic of an
// explicit and an estimated rate, and a committed replacement with its marks.

#include <wallet/feebumper.h>

#include <addresstype.h>
#include <policy/policy.h>
#include <script/interpreter.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/moneystr.h>
#include <util/regtest_chain.h>
#include <wallet/coincontrol.h>
#include <wallet/create_transaction.h>
#include <wallet/tx_size.h>
#include <wallet/wallet.h>

#include <wallet/wallet_sync_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using wallet::feebumper::SignatureWeightChecker;
using wallet::feebumper::SignatureWeightTally;

namespace {

using SigBytes = std::vector<unsigned char>;

/** Answers every ECDSA check and every witness verdict as told, remembering the arguments of each ECDSA check. */
class ScriptedChecker : public BaseSignatureChecker
{
public:
    // The arguments are copied because CheckEcdsaSig gets its signature and key as spans, which
    // need not outlive the call, while tests read the record after the checker has returned.
    struct EcdsaCall {
        SigBytes sig;
        SigBytes pubkey;
        CScript script_code;
        SigVersion sigversion;
        bool unified;
    };

    // Both answers default to accept, so a test sets only the one it wants refused. They can be
    // flipped between calls on the same object, as TalliesAddUpAcrossSignatures does.
    bool m_accept_ecdsa{true};
    bool m_accept_spend{true};
    // The overridden checks are const, so the log and the counter have to be mutable to be written
    // from them.
    mutable std::vector<EcdsaCall> m_ecdsa_calls;
    mutable int m_spend_calls{0};

    bool CheckEcdsaSig(std::span<const unsigned char> sig, std::span<const unsigned char> pubkey,
                       const CScript& script_code, SigVersion sigversion, bool unified) const override
    {
        // The call is logged before the answer is given, so a refused check shows up in
        // m_ecdsa_calls just like an accepted one.
        m_ecdsa_calls.push_back({SigBytes(sig.begin(), sig.end()), SigBytes(pubkey.begin(), pubkey.end()),
                                 script_code, sigversion, unified});
        return m_accept_ecdsa;
    }
    // The arguments are ignored and CheckEcdsaSig is not called from here. Any entry in
    // m_ecdsa_calls therefore comes from the checker under test and not from this verdict.
    bool CheckModernSpend(std::span<const unsigned char>, const WitnessElements&, uint32_t) const override
    {
        ++m_spend_calls;
        return m_accept_spend;
    }
};

// This has the length of a compressed public key. ScriptedChecker never parses it, so the bytes
// serve only to be recognised again in the recorded calls.
const SigBytes KEY(33, 0x02);

// A signature outside the witness weighs four units a byte and counts four, while one in the
// witness weighs one unit a byte and counts one. So 71 legacy bytes give 71 * 4 = 284, and 71
// witness bytes give 71. The rejected taproot row belongs here because that version is a broken
// caller only when the check is accepted.
TEST(SignatureWeightCheckerTest, AcceptedEcdsaSignaturesCountByTheirVersionAndRejectedOnesNothing)
{
    struct Row {
        const char* what;
        SigVersion sigversion;
        size_t sig_size;
        bool accepted;
        int32_t count;
        int64_t weight;
    };
    const std::vector<Row> rows{
        {"legacy 71 bytes", SigVersion::BASE, 71, true, 4, 284},
        {"legacy 72 bytes", SigVersion::BASE, 72, true, 4, 288},
        {"witness 72 bytes", SigVersion::WITNESS_V0, 72, true, 1, 72},
        {"witness 71 bytes", SigVersion::WITNESS_V0, 71, true, 1, 71},
        {"legacy rejected", SigVersion::BASE, 71, false, 0, 0},
        {"witness rejected", SigVersion::WITNESS_V0, 72, false, 0, 0},
        {"taproot rejected", SigVersion::TAPROOT, 72, false, 0, 0},
    };
    for (const Row& row : rows) {
        // The checker and the tally are new for each row. Tallies only add up, so a shared one
        // would carry the 284 of the first row into the second.
        ScriptedChecker inner;
        inner.m_accept_ecdsa = row.accepted;
        SignatureWeightTally tally;
        const SignatureWeightChecker checker{inner, tally};
        const SigBytes sig(row.sig_size, 0x30);
        const CScript code{BuildScriptFrom(OP_DUP)};
        // The wrapper may only observe: its answer has to equal the wrapped checker's, or counting
        // would change which scripts verify.
        EXPECT_EQ(checker.CheckEcdsaSig(sig, KEY, code, row.sigversion, true), row.accepted) << row.what;
        EXPECT_EQ(tally.m_signature_count, row.count) << row.what;
        EXPECT_EQ(tally.m_signature_weight, row.weight) << row.what;
        // The wrapped checker sees the very arguments.
        ASSERT_EQ(inner.m_ecdsa_calls.size(), 1u) << row.what;
        EXPECT_EQ(inner.m_ecdsa_calls[0].sig, sig);
        EXPECT_EQ(inner.m_ecdsa_calls[0].pubkey, KEY);
        EXPECT_EQ(inner.m_ecdsa_calls[0].script_code, code);
        EXPECT_EQ(inner.m_ecdsa_calls[0].sigversion, row.sigversion);
        EXPECT_TRUE(inner.m_ecdsa_calls[0].unified);
    }
}

TEST(SignatureWeightCheckerTest, TalliesAddUpAcrossSignatures)
{
    // Two accepted legacy signatures of a 2-of-3 multisig input, then one tried against a wrong key.
    ScriptedChecker inner;
    // The tally belongs to the caller and outlives each check. The wrapper adds to it, which is
    // how one tally can cover all signatures of an input.
    SignatureWeightTally tally;
    const SignatureWeightChecker checker{inner, tally};
    EXPECT_TRUE(checker.CheckEcdsaSig(SigBytes(71, 1), KEY, CScript{}, SigVersion::BASE, true));
    EXPECT_TRUE(checker.CheckEcdsaSig(SigBytes(72, 2), KEY, CScript{}, SigVersion::BASE, true));
    // The wrapper refers to inner and does not copy it, so the changed answer takes effect for the
    // next check without building a new checker.
    inner.m_accept_ecdsa = false;
    EXPECT_FALSE(checker.CheckEcdsaSig(SigBytes(72, 3), KEY, CScript{}, SigVersion::BASE, true));
    // Two accepted legacy signatures count 2 * 4 = 8 and weigh 4 * (71 + 72) = 572. The third,
    // refused, adds neither count nor weight.
    EXPECT_EQ(tally.m_signature_count, 8);
    EXPECT_EQ(tally.m_signature_weight, 4 * (71 + 72));
}

TEST(SignatureWeightCheckerTest, AnAcceptedEcdsaCheckUnderATaprootVersionIsABrokenCaller)
{
    // The scripted checker accepts by default, which is what makes these versions an error.
    // Schnorr signatures are not checked through this method, so there is no right weight to add.
    // The check throws before the tally is changed, and both fields stay zero.
    for (const SigVersion version : {SigVersion::TAPROOT, SigVersion::TAPSCRIPT}) {
        ScriptedChecker inner;
        SignatureWeightTally tally;
        const SignatureWeightChecker checker{inner, tally};
        EXPECT_THROW(checker.CheckEcdsaSig(SigBytes(64, 1), KEY, CScript{}, version, true), NonFatalCheckError);
        EXPECT_EQ(tally.m_signature_count, 0);
        EXPECT_EQ(tally.m_signature_weight, 0);
    }
}

// Two conditions have to hold together: a 20-byte program and exactly two witness elements, read
// as signature and key. Each of the last three rows breaks just one of them and must cause no
// ECDSA check at all. The verdict comes from the wrapped CheckModernSpend in every row, counted or
// not.
TEST(SignatureWeightCheckerTest, OnlyAKeyHashProgramWithTwoWitnessElementsCountsItsSignature)
{
    struct Row {
        const char* what;
        size_t program_size;
        WitnessElements witness;
        bool ecdsa_accepted;
        bool spend_accepted;
        bool checks_ecdsa;
        int32_t count;
    };
    const SigBytes sig(72, 0x30);
    const std::vector<Row> rows{
        {"key hash", 20, {sig, KEY}, true, true, true, 1},
        // The count follows the ECDSA check; the answer stays the wrapped checker's verdict.
        {"key hash, verdict refused", 20, {sig, KEY}, true, false, true, 1},
        {"key hash, signature refused", 20, {sig, KEY}, false, true, true, 0},
        {"32-byte program", 32, {sig, KEY}, true, true, false, 0},
        {"one element", 20, {sig}, true, true, false, 0},
        {"three elements", 20, {sig, KEY, SigBytes{1}}, true, false, false, 0},
    };
    for (const Row& row : rows) {
        ScriptedChecker inner;
        inner.m_accept_ecdsa = row.ecdsa_accepted;
        inner.m_accept_spend = row.spend_accepted;
        SignatureWeightTally tally;
        const SignatureWeightChecker checker{inner, tally};
        const SigBytes program(row.program_size, 0x11);
        EXPECT_EQ(checker.CheckModernSpend(program, row.witness, 0x55), row.spend_accepted) << row.what;
        // The wrapped verdict is asked for once in every row, so the extra ECDSA check neither
        // replaces it nor repeats it.
        EXPECT_EQ(inner.m_spend_calls, 1) << row.what;
        EXPECT_EQ(tally.m_signature_count, row.count) << row.what;
        // A counted signature lies in the witness, so its weight is its plain size: 1 * 72 for the
        // counted rows and 0 * 72 for the others.
        EXPECT_EQ(tally.m_signature_weight, row.count * int64_t(sig.size())) << row.what;
        // This is fatal on failure because the lines below index the first recorded call, which
        // would be out of bounds on an empty list.
        ASSERT_EQ(inner.m_ecdsa_calls.size(), row.checks_ecdsa ? 1u : 0u) << row.what;
        if (!row.checks_ecdsa) continue;
        const ScriptedChecker::EcdsaCall& call{inner.m_ecdsa_calls[0]};
        EXPECT_EQ(call.sig, sig);
        EXPECT_EQ(call.pubkey, KEY);
        // The counting check passes an empty script code. A wrapped checker that needs the
        // key-hash script therefore cannot take it from this argument.
        EXPECT_TRUE(call.script_code.empty());
        EXPECT_EQ(call.sigversion, SigVersion::WITNESS_V0);
        // ECDSA verifies only over the unified digest: without the flag no real signature would count.
        EXPECT_TRUE(call.unified);
    }
}

// The scripted checker cannot show that the arguments the wrapper builds would satisfy real
// cryptography. Here the wrapper sits in front of TransactionSignatureChecker, and a count of one
// shows that its own ECDSA check verified.
TEST(SignatureWeightCheckerTest, ARealKeyHashWitnessSpendCountsItsSignatureOnce)
{
    const regtest_chain::SpendKey key{regtest_chain::SpendKey::Ecdsa(3)};
    CMutableTransaction funding;
    // The funding input names a made-up outpoint. Script verification reads only the output being
    // spent, so the parent never has to be on a chain.
    funding.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0});
    funding.vout.emplace_back(50'000, key.Script());
    const CTransaction parent{funding};
    const regtest_chain::Utxo coin{regtest_chain::OutputOf(parent, 0, key)};
    const CTransaction spend{regtest_chain::SignedSpend({coin}, key, 1'000)};
    // The stack must hold the signature and then the key. With any other number of elements the
    // wrapper would count nothing, and reading the first element as the signature would be wrong.
    ASSERT_EQ(spend.vin[0].scriptWitness.stack.size(), 2u);
    const size_t sig_size{spend.vin[0].scriptWitness.stack[0].size()};

    struct Row {
        const char* what;
        CAmount amount;
        bool valid;
    };
    // A wrong amount changes the digest: the real checker refuses the signature and nothing counts.
    for (const Row& row : std::vector<Row>{{"right amount", coin.output.nValue, true}, {"wrong amount", 1, false}}) {
        // The precomputed data is made anew for each row because it takes in the spent output, and
        // that carries the row's amount. The same amount goes to the checker below, so the two
        // agree even in the row where both are wrong.
        PrecomputedTransactionData data;
        data.Prepare(spend, std::vector<CTxOut>{CTxOut{row.amount, coin.output.scriptPubKey}}, true);
        const TransactionSignatureChecker real{&spend, 0, row.amount, data, MissingDataBehavior::Fail};
        SignatureWeightTally tally;
        const SignatureWeightChecker checker{real, tally};
        ScriptError error{SCRIPT_ERR_OK};
        // The wrapper is passed where the interpreter expects a plain checker, so the whole path
        // from script to CheckModernSpend runs as in a real verification. The error text is
        // printed on a mismatch to tell why the script failed.
        EXPECT_EQ(VerifyScriptPair(spend.vin[0].scriptSig, coin.output.scriptPubKey, &spend.vin[0].scriptWitness,
                                   STANDARD_SCRIPT_VERIFY_FLAGS, checker, &error),
                  row.valid)
            << row.what << ": " << ScriptErrorText(error);
        EXPECT_EQ(tally.m_signature_count, row.valid ? 1 : 0) << row.what;
        // The expected weight is read from the signature actually made, because the length of a
        // DER-encoded signature can vary from one signing to the next.
        EXPECT_EQ(tally.m_signature_weight, row.valid ? int64_t(sig_size) : 0) << row.what;
    }
}

// --- Bumping over a real node ------------------------------------------------------------------------------------

using namespace wallet;
using namespace wallet::feebumper;
using namespace wallet_sync_test;

//! The rate the bumped payments pay: the estimate then starts from exactly this old rate.
constexpr CAmount OLD_RATE{5000};

/** What one build gave. old_fee, new_fee and mtx start at sentinels, so that an untouched output shows. */
struct Build {
    // This has no starting value. BumpOf assigns it from the return value, so it is meaningful
    // only in a Build that came from there.
    FeeBumpResult result;
    std::vector<bilingual_str> errors;
    CAmount old_fee{-7};
    CAmount new_fee{-7};
    CMutableTransaction mtx;

    // An empty list gives an empty string, so a successful build can be compared with an expected
    // text of "" in the same table as the refusals.
    std::string First() const { return errors.empty() ? "" : errors.front().untranslated; }
    // The old fee is left out on purpose: it is reported as soon as the preconditions pass, so a
    // later refusal, such as a rate that is too low, still sets it. Tests that expect an earlier
    // refusal compare old_fee with -7 themselves. The lock time is the one BumpOf plants.
    bool Untouched() const { return new_fee == -7 && mtx.nLockTime == 424242 && mtx.vin.empty(); }
};

// The fixture gives each test a wallet with two confirmed coins of 60,000,000 and helpers to pay,
// bump, mine and look at records. Helpers that read wallet records lock m_wallet_mutex themselves,
// so tests call them outside their own locked blocks and take the lock late.
class FeeBumpTest : public FundedWalletSyncTest
{
protected:
    void SetUp() override
    {
        // A fatal assertion in the base SetUp returns only from that function. The check of
        // HasFailure below stops this one from building on a half-made node.
        FundedWalletSyncTest::SetUp();
        if (HasFailure()) return;
        RelayThroughNode();
        // Two confirmed coins of the wallet, so that a payment of one coin needs both.
        m_funding = PayFrom(MinerCoin(0), {CTxOut{60'000'000, WalletScript()}, CTxOut{60'000'000, WalletScript()}},
                            /*in_mempool=*/false);
    }

    /** Pays amount to m_foreign at OLD_RATE from the wallet's coins with change, signed and committed. */
    CTransactionRef Pay(CAmount amount, std::map<std::string, std::string> map_value = {},
                        std::vector<std::pair<std::string, std::string>> order_form = {})
    {
        // The destination is derived from m_foreign, so the output script equals m_foreign again,
        // and ForeignPos relies on that to tell payment from change.
        CTxDestination to;
        DestinationFromScript(m_foreign, to);
        CoinControlOptions options;
        options.m_fee_rate = CFeeRate{OLD_RATE};
        // Confirmed coins only: a test may mine the payment alone.
        options.m_min_depth = 1;
        const auto created{CreateTransactionBestOf(*m_wallet, {PaymentRecipient{to, amount, false}}, std::nullopt,
                                                   options, /*sign=*/true)};
        // The function returns a value, and the fatal ASSERT macros work only in functions
        // returning void. So it records the failure and then returns null itself.
        EXPECT_TRUE(created) << util::ResultErrorText(created).untranslated;
        if (!created) return nullptr;
        bilingual_str warning;
        // The wallet record gets the map values and the order form here. The commit test later
        // looks for both on the replacement.
        m_wallet->CommitTransaction(created->tx, std::move(map_value), std::move(order_form), &warning);
        EXPECT_TRUE(warning.empty()) << warning.untranslated;
        return created->tx;
    }

    // With default options no fee rate is set, so the build estimates one. The errors argument
    // seeds the list before the call, which lets a test see whether the build keeps or clears
    // earlier messages.
    Build BumpOf(const Txid& txid, const CoinControlOptions& options = {}, bool require_own_inputs = true,
                 const std::vector<CTxOut>& outputs = {}, std::optional<uint32_t> change_index = std::nullopt,
                 std::vector<bilingual_str> errors = {})
    {
        Build build;
        // The build is handed a transaction that already has a recognisable lock time. If a
        // refusal had written to it, Untouched would no longer find 424242.
        build.mtx.nLockTime = 424242;
        build.errors = std::move(errors);
        build.result = BuildFeeBumpTransaction(*m_wallet, txid, options, build.errors, build.old_fee, build.new_fee,
                                               build.mtx, require_own_inputs, outputs, change_index);
        return build;
    }

    /** CheckBumpPreconditions of the record, with its one message. */
    std::pair<FeeBumpResult, std::string> Preconditions(const Txid& txid, bool require_own_inputs = true)
    {
        // The lock is held from the lookup to the end of the check, because the record is passed
        // on by reference and must not change or disappear meanwhile.
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        std::vector<bilingual_str> errors;
        const FeeBumpResult result{CheckBumpPreconditions(*m_wallet, *Record(txid), require_own_inputs, errors)};
        EXPECT_LE(errors.size(), 1u);
        return {result, errors.empty() ? "" : errors.front().untranslated};
    }

    // A missing key reads as an empty string, so this cannot tell an absent mark from an empty
    // one. Tests that need a mark to be absent also count the key in the record that Stored gives.
    std::string MapValue(const Txid& txid, const std::string& key)
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        const auto& map_value{Record(txid)->mapValue};
        const auto found{map_value.find(key)};
        return found == map_value.end() ? "" : found->second;
    }

    bool InPool(const Txid& txid) { return m_chain->mempoolContains(txid); }

    /** Mines a payment of the wallet's, the coinbase claiming exactly its fee. */
    void MinePayment(const CTransactionRef& tx)
    {
        // The fee is what goes in less what comes out. Input values are looked up in the wallet's
        // own records, so this works only for a transaction whose inputs all come from
        // transactions the wallet has. With inputs of 120,000,000 and outputs of 119,999,000 the
        // coinbase claims 1,000.
        CAmount fee{0};
        {
            // The lock covers only the reading of the records and ends with this block, before the
            // new block is processed.
            std::lock_guard lock{m_wallet->m_wallet_mutex};
            for (const CTxIn& txin : tx->vin) fee += Record(txin.prevout.hash)->tx->vout.at(txin.prevout.n).nValue;
        }
        for (const CTxOut& out : tx->vout) fee -= out.nValue;
        regtest_chain::BlockSpec spec;
        spec.txs = {CMutableTransaction{*tx}};
        spec.fees = fee;
        ASSERT_TRUE(Process(m_builder.Build(TipHash(), spec)));
        Flush();
        // The lock is taken again only after Flush. The confirmed state is checked here so that a
        // test relying on a mined payment fails at this point and not in a later expectation.
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        ASSERT_TRUE(Record(tx->GetHash())->isConfirmed());
    }

    /** The position of the output paying m_foreign, and of the change. */
    uint32_t ForeignPos(const CTransaction& tx) const { return tx.vout.at(0).scriptPubKey == m_foreign ? 0 : 1; }

    /** The signed size the fee check prices: the transaction with its signatures taken out. */
    uint32_t SizedVsize(const CTransaction& tx)
    {
        // Clearing the signatures gives the original and an unsigned replacement the same
        // treatment. The result is the wallet's estimate of the signed size, not the measured size
        // of tx, so the fees expected from it match those computed before signing.
        CMutableTransaction stripped{tx};
        for (CTxIn& txin : stripped.vin) {
            txin.scriptSig.clear();
            txin.scriptWitness.SetNull();
        }
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        // Default options carry no input weights, so the estimate comes from what the wallet knows
        // about its inputs.
        const CoinControlOptions options;
        const int64_t vsize{EstimateSignedTxSize(stripped, *m_wallet, &options).vsize};
        // An unknown size is negative, and the cast below would turn -1 into 4,294,967,295. The
        // expectation reports that case before the number is used in a fee.
        EXPECT_GT(vsize, 0);
        return uint32_t(vsize);
    }

    // Outputs 0 and 1 are the wallet's two coins. A payment of one coin (100,000,000) needs both
    // of them, which leaves at most 20,000,000 for change and fee.
    CTransactionRef m_funding;
};

// Each row first creates its situation on the shared node and wallet and then asks for the
// verdict. Both refusals for descendants are InvalidParameter, while mined and foreign-input
// transactions give WalletError.
TEST_F(FeeBumpTest, EachPreconditionRefusesWithItsTextAndKind)
{
    struct Row {
        const char* what;
        //! Makes the situation and answers the transaction to check.
        std::function<Txid()> make;
        bool require_own_inputs;
        FeeBumpResult result;
        std::string text;
    };
    const std::vector<Row> rows{
        {"a fresh payment", [&] { return Pay(COIN)->GetHash(); }, true, FeeBumpResult::Ok, ""},
        {"a wallet spend of its change, in the mempool too: the wallet descendant is reported",
         [&] {
             // This payment gets a child that is in the wallet and in the mempool at once, so both
             // descendant checks would refuse. The expected text fixes that the wallet is looked
             // at first.
             const CTransactionRef paid{Pay(COIN)};
             // A payment has two outputs, so one minus the foreign position is the change: foreign
             // at 0 gives change at 1, and the other way round.
             const uint32_t change{1 - ForeignPos(*paid)};
             m_wallet->CommitTransaction(
                 MakeTransactionRef(SignedByWallet({{paid, change}}, {Onward(paid, change, m_foreign)})), {}, {});
             return paid->GetHash();
         },
         true, FeeBumpResult::InvalidParameter, "Transaction has descendants in the wallet"},
        {"a foreign spend of its payment in the mempool",
         [&] {
             // The child spends the foreign output and pays the foreign script again. It neither
             // takes from nor pays the wallet, so only the mempool check can find it.
             const CTransactionRef paid{Pay(COIN)};
             const uint32_t pos{ForeignPos(*paid)};
             Submit(SignedSpend({OutputOf(*paid, pos, SpendKey::Ecdsa(9))}, {Onward(paid, pos, m_foreign)}));
             return paid->GetHash();
         },
         true, FeeBumpResult::InvalidParameter, "Transaction has descendants in the mempool"},
        {"mined",
         [&] {
             const CTransactionRef paid{Pay(COIN)};
             MinePayment(paid);
             return paid->GetHash();
         },
         true, FeeBumpResult::WalletError, "Transaction has been mined, or is conflicted with a mined transaction"},
        {"a payment to the wallet from outside, own inputs required",
         [&] { return PayFrom(MinerCoin(1), {CTxOut{COIN, WalletScript()}}, /*in_mempool=*/true)->GetHash(); }, true,
         FeeBumpResult::WalletError, "Transaction contains inputs that don't belong to this wallet"},
        {"a payment to the wallet from outside, own inputs not required",
         [&] { return PayFrom(MinerCoin(2), {CTxOut{COIN, WalletScript()}}, /*in_mempool=*/true)->GetHash(); }, false,
         FeeBumpResult::Ok, ""},
    };
    // Rows run in order and use up coins, so the miner coins are kept apart: SetUp takes 0, the
    // two outside payments take 1 and 2, and the refill after row i takes 3 + i, which is 3 to 8
    // for these six rows. A new row that needs its own miner coin must avoid those.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Txid txid{row.make()};
        const auto [result, text]{Preconditions(txid, row.require_own_inputs)};
        EXPECT_EQ(result, row.result);
        EXPECT_EQ(text, row.text);
        // CanBumpTransaction takes no flag for own inputs, so its answer is compared only in rows
        // that require them. The last row passes the preconditions just because that requirement
        // is lifted.
        if (row.require_own_inputs) {
            EXPECT_EQ(CanBumpTransaction(*m_wallet, txid), row.result == FeeBumpResult::Ok);
        }
        // Each row spends the wallet's coins afresh: give it new ones.
        m_funding = PayFrom(MinerCoin(3 + (&row - rows.data())),
                            {CTxOut{60'000'000, WalletScript()}, CTxOut{60'000'000, WalletScript()}}, false);
    }
    // An id the wallet has no record of is answered with false and not with an exception.
    EXPECT_FALSE(CanBumpTransaction(*m_wallet, Txid::FromUint256(uint256::ONE)));
}

// The refusals are tried in the order in which the build reaches them, with mining last because it
// cannot be taken back within the test.
TEST_F(FeeBumpTest, BuildingRefusesBadRequestsWithItsTextAndKindAndLeavesTheOutputsAlone)
{
    const CTransactionRef paid{Pay(COIN)};
    const Txid txid{paid->GetHash()};
    // The size marks both sides of the range check below: with two outputs, index 2 is refused and
    // index 1 is the last that is taken.
    const auto size{uint32_t(paid->vout.size())};
    ASSERT_EQ(size, 2u);

    // Conflicting options are refused before anything else: earlier messages stay in front.
    Build conflict{BumpOf(txid, {}, true, {paid->vout[0]}, 0, {bilingual_str::FromPlainText("earlier")})};
    EXPECT_EQ(conflict.result, FeeBumpResult::InvalidParameter);
    ASSERT_EQ(conflict.errors.size(), 2u);
    EXPECT_EQ(conflict.errors[0].untranslated, "earlier");
    EXPECT_EQ(conflict.errors[1].untranslated,
              "The options 'outputs' and 'original_change_index' are incompatible. You can only either specify a new "
              "set of outputs, or designate a change output to be recycled.");
    // This refusal comes before the transaction is looked at, so even the old fee is still at its
    // sentinel.
    EXPECT_EQ(conflict.old_fee, -7);
    EXPECT_TRUE(conflict.Untouched());
    {
        // That refusal takes no lock: it answers while another thread holds the wallet's.
        std::promise<void> locked;
        // Two promises order the threads. The first tells that the holder has the mutex, and the
        // second tells it to let go.
        std::promise<void> answered;
        std::thread holder{[&] {
            std::lock_guard lock{m_wallet->m_wallet_mutex};
            locked.set_value();
            // The wait is bounded so that a build which did block on the mutex would fail the test
            // and not hang it. The holder gives up after 20 seconds, the build then returns, and
            // the measured time is over the limit of 10 seconds.
            answered.get_future().wait_for(std::chrono::seconds{20});
        }};
        // Without this wait the build could run before the holder has the mutex, and a quick
        // answer would prove nothing.
        locked.get_future().wait();
        const auto start{std::chrono::steady_clock::now()};
        const FeeBumpResult result{BumpOf(txid, {}, true, {paid->vout[0]}, 0).result};
        const auto waited{std::chrono::steady_clock::now() - start};
        // The holder has to be released before the join, or the join would sit out the rest of its
        // 20 seconds.
        answered.set_value();
        holder.join();
        EXPECT_EQ(result, FeeBumpResult::InvalidParameter);
        EXPECT_LT(waited, std::chrono::seconds{10});
    }

    // Past that the list is emptied first.
    Build unknown{BumpOf(Txid::FromUint256(uint256::ONE), {}, true, {}, std::nullopt,
                         {bilingual_str::FromPlainText("earlier")})};
    EXPECT_EQ(unknown.result, FeeBumpResult::InvalidAddressOrKey);
    ASSERT_EQ(unknown.errors.size(), 1u);
    EXPECT_EQ(unknown.First(), "Invalid or non-wallet transaction id");
    EXPECT_TRUE(unknown.Untouched());

    // The index equal to the number of outputs is the first one out of range.
    Build out_of_range{BumpOf(txid, {}, true, {}, size)};
    EXPECT_EQ(out_of_range.result, FeeBumpResult::InvalidParameter);
    EXPECT_EQ(out_of_range.First(), "Change position is out of range");
    EXPECT_TRUE(out_of_range.Untouched());

    // The last output may be recycled as change.
    Build last{BumpOf(txid, {}, true, {}, size - 1)};
    EXPECT_EQ(last.result, FeeBumpResult::Ok) << last.First();

    // Once mined its inputs are gone from the chain's view, spent by the transaction itself: the refusal says it
    // is mined rather than naming an input as spent by someone else.
    ASSERT_EQ(paid->vin.size(), 2u);
    // From here on the payment is confirmed. The successful build above has to come first, as it
    // needs an unconfirmed transaction.
    MinePayment(paid);
    Build spent{BumpOf(txid)};
    EXPECT_EQ(spent.result, FeeBumpResult::WalletError);
    EXPECT_EQ(spent.First(), "Transaction has been mined, or is conflicted with a mined transaction");
    // The preconditions refuse here, and the old fee is set only after they pass. In the tests of
    // the fee checks it is known even on refusal.
    EXPECT_EQ(spent.old_fee, -7);
    EXPECT_TRUE(spent.Untouched());
}

TEST_F(FeeBumpTest, WithoutARateTheReplacementPaysTheOldRatePlusOnePlusTheWalletFloor)
{
    const CTransactionRef paid{Pay(COIN)};
    ASSERT_EQ(m_chain->relayIncrementalFeeRate(), CFeeRate{1000});
    Build build{BumpOf(paid->GetHash())};
    ASSERT_EQ(build.result, FeeBumpResult::Ok) << build.First();
    // The payment spends both outputs of m_funding, so the inputs are their sum. Taking off the
    // payment's outputs gives its real fee without asking the code under test.
    CAmount paid_fee{m_funding->vout[0].nValue + m_funding->vout[1].nValue};
    for (const CTxOut& out : paid->vout) paid_fee -= out.nValue;
    EXPECT_EQ(build.old_fee, paid_fee);
    // The old rate is exactly OLD_RATE, so the floor of 5000 wins over the node's increment of 1000.
    ASSERT_EQ(CFeeRate(build.old_fee, uint32_t(VirtualSizeOfTransaction(*paid, 0, 0))), CFeeRate{OLD_RATE});
    // The rate is 5000 + 1 + 5000 = 10001 per 1000 virtual bytes, so a replacement of exactly 1000
    // virtual bytes would pay 10001. The size priced is the replacement's own, not the original's.
    EXPECT_EQ(build.new_fee, CFeeRate{OLD_RATE + 1 + 5000}.FeeForSize(SizedVsize(CTransaction{build.mtx})));
    // Every old input is kept; the replacement is unsigned and not yet in the wallet.
    ASSERT_EQ(build.mtx.vin.size(), paid->vin.size());
    // Inputs are matched by outpoint and not by position, because the replacement may list them in
    // another order. Sharing them is what makes it conflict with the original.
    for (const CTxIn& txin : paid->vin) {
        EXPECT_TRUE(std::any_of(build.mtx.vin.begin(), build.mtx.vin.end(),
                                [&](const CTxIn& in) { return in.prevout == txin.prevout; }));
    }
    EXPECT_TRUE(build.mtx.vin[0].scriptWitness.IsNull());
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    // A witness is not part of the transaction id, so the unsigned transaction already has the id
    // under which a record of its signed form would be found.
    EXPECT_EQ(Record(CTransaction{build.mtx}.GetHash()), nullptr);
}

TEST_F(FeeBumpTest, AnExplicitRatePassesEachFeeCheckAtItsBoundaryAndFailsOneUnitOutside)
{
    const CTransactionRef paid{Pay(COIN)};
    const Txid txid{paid->GetHash()};
    // The replacement keeps the inputs and the kinds of outputs, so the original's estimated size
    // can be used to work out the boundary rates in advance.
    const uint32_t size{SizedVsize(*paid)};
    // A first build without a rate is made only to learn the old fee. It commits nothing, so the
    // payment can be bumped again in every row.
    const CAmount old_fee{Build{BumpOf(txid)}.old_fee};
    // The old fee plus this is the least total the fee check takes. The division below truncates
    // and can start one unit short, so a loop lifts the rate: 1249 over 208 virtual bytes gives
    // 6004, but 6004 * 208 / 1000 is only 1248.8.
    const CAmount increment{CFeeRate{1000}.FeeForSize(size)};
    const auto with_rate{[](CAmount rate) {
        CoinControlOptions options;
        options.m_fee_rate = CFeeRate{rate};
        return options;
    }};
    // The smallest rate whose fee reaches the old fee plus the increment.
    CAmount min_rate{(old_fee + increment) * 1000 / size};
    while (CFeeRate{min_rate}.FeeForSize(size) < old_fee + increment) ++min_rate;

    struct Row {
        const char* what;
        std::function<void()> setup;
        CAmount rate;
        FeeBumpResult result;
        std::string text;
    };
    // The expected messages are built from the estimated size, since signature lengths and thus
    // the size could not be written down as fixed numbers.
    const auto fee{[&](CAmount rate) { return FormatAmount(CFeeRate{rate}.FeeForSize(size)); }};
    const std::vector<Row> rows{
        {"old fee plus increment", [] {}, min_rate, FeeBumpResult::Ok, ""},
        {"one unit below old fee plus increment", [] {}, min_rate - 1, FeeBumpResult::InvalidParameter,
         "Insufficient total fee " + fee(min_rate - 1) + ", must be at least " + FormatAmount(old_fee + increment) +
             " (oldFee " + FormatAmount(old_fee) + " + incrementalFee " + FormatAmount(increment) + ")"},
        {"the required fee", [&] { m_wallet->m_min_fee = CFeeRate{30000}; }, 30000, FeeBumpResult::Ok, ""},
        {"below the required fee", [&] { m_wallet->m_min_fee = CFeeRate{30000}; }, 29999,
         FeeBumpResult::InvalidParameter,
         "Insufficient total fee (cannot be less than required fee " + fee(30000) + ")"},
        {"the maximum", [&] { m_wallet->m_default_max_tx_fee = CFeeRate{20000}.FeeForSize(size); }, 20000,
         FeeBumpResult::Ok, ""},
        {"above the maximum", [&] { m_wallet->m_default_max_tx_fee = CFeeRate{20000}.FeeForSize(size) - 1; }, 20000,
         FeeBumpResult::WalletError,
         "Specified or calculated fee " + fee(20000) + " is too high (cannot be higher than -maxtxfee " +
             FormatAmount(CFeeRate{20000}.FeeForSize(size) - 1) + ")"},
    };
    // The rows change these two wallet settings through setup, so their first values are kept to
    // be put back after each row.
    const CFeeRate min_fee{m_wallet->m_min_fee};
    const CAmount max_fee{m_wallet->m_default_max_tx_fee};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The setup runs just before the build, not when the table is made, so each row sees only
        // its own setting. The rates 30000 and 20000 lie well above min_rate, which keeps the
        // total fee check out of the way in those rows.
        row.setup();
        Build build{BumpOf(txid, with_rate(row.rate))};
        EXPECT_EQ(build.result, row.result);
        EXPECT_EQ(build.First(), row.text);
        // The preconditions passed: the old fee is known whatever follows.
        EXPECT_EQ(build.old_fee, old_fee);
        if (row.result == FeeBumpResult::Ok) {
            EXPECT_EQ(build.new_fee, CFeeRate{row.rate}.FeeForSize(SizedVsize(CTransaction{build.mtx})));
        } else {
            EXPECT_TRUE(build.Untouched());
        }
        // Without this the raised minimum of 30000 would still hold in the rows for the maximum,
        // and their rate of 20000 would be refused for the wrong reason.
        m_wallet->m_min_fee = min_fee;
        m_wallet->m_default_max_tx_fee = max_fee;
    }

    // The mempool's own floor, raised as after a trim.
    {
        std::lock_guard lock{m_node.mempool->cs_mempool};
        m_node.mempool->BumpRollingMinFeeRate(CFeeRate{40000});
    }
    // The floor is read back and not assumed to be 40000, because the boundary below has to be
    // exact: the floor itself passes and one unit less is refused. This part comes last since the
    // raised minimum is not undone.
    const CAmount floor{m_chain->mempoolMinFeeRate().GetFeePerK()};
    ASSERT_GE(floor, 40000);
    EXPECT_EQ(BumpOf(txid, with_rate(floor)).result, FeeBumpResult::Ok);
    Build below{BumpOf(txid, with_rate(floor - 1))};
    EXPECT_EQ(below.result, FeeBumpResult::WalletError);
    EXPECT_EQ(below.First(), "New fee rate (" + FormatAmount(floor - 1) + ") is lower than the minimum fee rate (" +
                                 FormatAmount(floor) + ") to get into the mempool -- ");
}

TEST_F(FeeBumpTest, WithEveryOutputChangeTheLastOnePaysTheFeeAndNewOutputsAreJudgedThemselves)
{
    // A payment to an unlabelled script of the wallet's own: both outputs read as change.
    CTxDestination own;
    // The script is the wallet's own but has no label, and that is what makes a payment to it read
    // as change. Nothing in the transaction is then a payment to someone else.
    DestinationFromScript(WalletScript(OutputType::BECH32), own);
    CoinControlOptions options;
    options.m_fee_rate = CFeeRate{OLD_RATE};
    options.m_min_depth = 1;
    const auto created{CreateTransactionBestOf(*m_wallet, {PaymentRecipient{own, COIN, false}}, std::nullopt, options,
                                               /*sign=*/true)};
    ASSERT_TRUE(created) << util::ResultErrorText(created).untranslated;
    m_wallet->CommitTransaction(created->tx, {}, {});
    const CTransaction& paid{*created->tx};
    ASSERT_EQ(paid.vout.size(), 2u);
    const CAmount total{paid.vout[0].nValue + paid.vout[1].nValue};

    Build all_change{BumpOf(paid.GetHash())};
    ASSERT_EQ(all_change.result, FeeBumpResult::Ok) << all_change.First();
    // The one recipient is the last change output, paying the old total less the new fee; what the old fee leaves
    // over comes back as fresh change.
    ASSERT_EQ(all_change.mtx.vout.size(), 2u);
    // The recipient is found by its script, as the new change may be placed before or after it.
    const auto recipient{std::find_if(all_change.mtx.vout.begin(), all_change.mtx.vout.end(),
                                      [&](const CTxOut& out) { return out.scriptPubKey == paid.vout[1].scriptPubKey; })};
    ASSERT_NE(recipient, all_change.mtx.vout.end());
    // The sums can be followed with an old fee of 1,000 and a new one of 2,000. Inputs of
    // 120,000,000 made a total of 119,999,000, so the recipient gets 119,997,000 and the fresh
    // change 1,000. Together they leave exactly 2,000 as the fee.
    EXPECT_EQ(recipient->nValue, total - all_change.new_fee);
    EXPECT_EQ(all_change.mtx.vout[recipient == all_change.mtx.vout.begin() ? 1 : 0].nValue, all_change.old_fee);
    EXPECT_EQ(all_change.new_fee, CFeeRate{OLD_RATE + 1 + 5000}.FeeForSize(SizedVsize(CTransaction{all_change.mtx})));

    // New outputs are judged themselves: the foreign one is paid as given, the wallet's one is the change.
    const std::vector<CTxOut> outputs{CTxOut{COIN / 2, m_foreign}, CTxOut{total - COIN / 2, paid.vout[0].scriptPubKey}};
    // The wallet's own output is recognised as change among the new outputs, not among the old
    // ones, so it is the one that absorbs the difference in fees.
    Build rebuilt{BumpOf(paid.GetHash(), {}, true, outputs)};
    ASSERT_EQ(rebuilt.result, FeeBumpResult::Ok) << rebuilt.First();
    ASSERT_EQ(rebuilt.mtx.vout.size(), 2u);
    const uint32_t foreign{ForeignPos(CTransaction{rebuilt.mtx})};
    EXPECT_EQ(rebuilt.mtx.vout[foreign].nValue, COIN / 2);
    EXPECT_EQ(rebuilt.mtx.vout[1 - foreign].scriptPubKey, paid.vout[0].scriptPubKey);
    // The value given for the change output is not kept but worked out again. The inputs are worth
    // total + old_fee. With fees of 1,000 and 2,000 and a total of 119,999,000 the change is
    // 120,000,000 - 50,000,000 - 2,000 = 69,998,000, not the 69,999,000 asked for.
    EXPECT_EQ(rebuilt.mtx.vout[1 - foreign].nValue, total + rebuilt.old_fee - COIN / 2 - rebuilt.new_fee);
}

// An unknown size is negative, and as an unsigned number it would be about four billion virtual
// bytes. The build has to stop before any fee is computed from it, so both the new fee and the
// transaction stay at their sentinels.
TEST_F(FeeBumpTest, AReplacementWhoseSizeCannotBeEstimatedIsRefusedNotPricedAtAWrappedSize)
{
    const CTransactionRef paid{Pay(COIN)};
    CoinControlOptions options;
    options.m_fee_rate = CFeeRate{20000};
    // A weight the caller gave wins over every estimate; a negative one makes the size unknown.
    options.SetInputWeight(paid->vin[0].prevout, -1);
    Build build{BumpOf(paid->GetHash(), options)};
    EXPECT_EQ(build.result, FeeBumpResult::WalletError);
    EXPECT_EQ(build.First(), "Unable to estimate the size of the replacement transaction");
    EXPECT_TRUE(build.Untouched());
}

TEST_F(FeeBumpTest, ACommittedReplacementIsInTheMempoolAndBothRecordsNameEachOther)
{
    // The two pairs end up in different places: the comment in the record's map values, the
    // message in its order form. The replacement has to inherit both.
    const CTransactionRef paid{Pay(COIN, {{"comment", "rent"}}, {{"Message", "march"}})};
    const Txid old_txid{paid->GetHash()};
    ASSERT_TRUE(InPool(old_txid));
    Build build{BumpOf(old_txid)};
    ASSERT_EQ(build.result, FeeBumpResult::Ok) << build.First();
    // Signing comes between build and commit, since the build returns an unsigned transaction and
    // the commit broadcasts what it is given.
    ASSERT_TRUE(SignBumpedTransaction(*m_wallet, build.mtx));
    Txid bumped;
    // The transaction is moved into the commit, so build.mtx is not used again. The new id comes
    // back through bumped.
    ASSERT_EQ(CommitBumpedTransaction(*m_wallet, old_txid, std::move(build.mtx), build.errors, bumped),
              FeeBumpResult::Ok);
    EXPECT_TRUE(build.errors.empty()) << build.First();
    Flush();

    EXPECT_TRUE(InPool(bumped));
    EXPECT_FALSE(InPool(old_txid));
    EXPECT_EQ(MapValue(bumped, "replaces_txid"), old_txid.ToString());
    EXPECT_EQ(MapValue(bumped, "comment"), "rent");
    EXPECT_EQ(MapValue(old_txid, "replaced_by_txid"), bumped.ToString());
    EXPECT_EQ(Stored(bumped)->vOrderForm, (std::vector<std::pair<std::string, std::string>>{{"Message", "march"}}));
    // The mark is checked in the record held in memory and in the one Stored gives, because a bump
    // has to change both.
    EXPECT_EQ(Stored(old_txid)->mapValue.at("replaced_by_txid"), bumped.ToString());

    // The old one is done with; the replacement may be bumped in turn.
    EXPECT_FALSE(CanBumpTransaction(*m_wallet, old_txid));
    Build again{BumpOf(old_txid)};
    EXPECT_EQ(again.result, FeeBumpResult::WalletError);
    // The message names both ids, so the user can find the replacement from the original.
    EXPECT_EQ(again.First(), "Cannot bump transaction " + old_txid.ToString() + " which was already bumped by transaction " +
                                 bumped.ToString());
    EXPECT_TRUE(again.Untouched());
    // The chain of bumps goes on from its newest member: the original is refused, while the
    // replacement has no mark yet and can be bumped.
    EXPECT_TRUE(CanBumpTransaction(*m_wallet, bumped));
    Build next{BumpOf(bumped)};
    ASSERT_EQ(next.result, FeeBumpResult::Ok) << next.First();
    ASSERT_TRUE(SignBumpedTransaction(*m_wallet, next.mtx));
    Txid next_txid;
    ASSERT_EQ(CommitBumpedTransaction(*m_wallet, bumped, std::move(next.mtx), next.errors, next_txid),
              FeeBumpResult::Ok);
    Flush();
    EXPECT_TRUE(InPool(next_txid));
    // It names its immediate predecessor.
    EXPECT_EQ(MapValue(next_txid, "replaces_txid"), bumped.ToString());
}

TEST_F(FeeBumpTest, AnExternalSignerWalletSignsThroughTwoPartiallySignedFillsAndFinalizes)
{
    // The flag alone sends signing through the partially signed path; the wallet's own managers answer it.
    m_wallet->SetWalletFlag(WALLET_FLAG_EXTERNAL_SIGNER);
    const CTransactionRef paid{Pay(COIN)};
    Build build{BumpOf(paid->GetHash())};
    ASSERT_EQ(build.result, FeeBumpResult::Ok) << build.First();
    ASSERT_TRUE(SignBumpedTransaction(*m_wallet, build.mtx));
    // Every input is looked at, because a payment of one coin spends both wallet coins and signing
    // only the first would leave the transaction invalid.
    for (const CTxIn& txin : build.mtx.vin) EXPECT_FALSE(txin.scriptWitness.IsNull());
    Txid bumped;
    ASSERT_EQ(CommitBumpedTransaction(*m_wallet, paid->GetHash(), std::move(build.mtx), build.errors, bumped),
              FeeBumpResult::Ok);
    EXPECT_TRUE(build.errors.empty()) << build.First();
    Flush();
    EXPECT_TRUE(InPool(bumped));

    // An input no manager can sign leaves the result incomplete, on either path.
    const CTransactionRef foreign{PayFrom(MinerCoin(1), {CTxOut{COIN, WalletScript()}}, /*in_mempool=*/true)};
    // The flag is set at the top of the test, so the pass for true has to come first, and the
    // second pass clears it to take the ordinary path.
    for (const bool external : {true, false}) {
        SCOPED_TRACE(external);
        if (!external) m_wallet->UnsetWalletFlag(WALLET_FLAG_EXTERNAL_SIGNER);
        // The inputs belong to the miner, so the build passes only with the requirement of own
        // inputs lifted. The wallet has a record of the transaction because it is paid by it.
        Build unsigned_build{BumpOf(foreign->GetHash(), {}, /*require_own_inputs=*/false)};
        ASSERT_EQ(unsigned_build.result, FeeBumpResult::Ok) << unsigned_build.First();
        EXPECT_FALSE(SignBumpedTransaction(*m_wallet, unsigned_build.mtx));
    }
}

// Each row makes the node or the wallet refuse a replacement that was fine when it was built.
// Afterwards the test looks for traces of it in the mempool, in the marks, in Stored and in the
// number of records.
TEST_F(FeeBumpTest, ABroadcastRefusalNoRetryCanMendStoresNothingAndTheOriginalStaysBumpable)
{
    const CTransactionRef paid{Pay(COIN)};
    const Txid txid{paid->GetHash()};
    const CAmount max_fee{m_wallet->m_default_max_tx_fee};
    struct Row {
        const char* what;
        //! Applied between building and committing, as a change at the node meanwhile; the second undoes it.
        std::function<void(CAmount new_fee)> apply;
        std::function<void()> undo;
        // Only the start of the refusal's reason is given, since the text may go on with ids and
        // amounts that differ from run to run.
        std::string reason;
    };
    // The first row sets the cap one unit under the new fee, so a fee of 2,000 meets a cap of
    // 1,999. The second credits the original with a whole coin of extra fee that the replacement
    // cannot outbid, and its undo takes off the same amount.
    const std::vector<Row> rows{
        {"the replacement's fee above the wallet's cap", [&](CAmount new_fee) {
             m_wallet->m_default_max_tx_fee = new_fee - 1;
         },
         [&] { m_wallet->m_default_max_tx_fee = max_fee; },
         "Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)"},
        {"the original prioritised at the node", [&](CAmount) { m_node.mempool->PrioritiseTransaction(txid, 0, COIN); },
         [&] { m_node.mempool->PrioritiseTransaction(txid, 0, -COIN); }, "insufficient fee, rejecting replacement "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The count is taken before the build, so a record left over from a failed commit shows as
        // a difference at the end of the row.
        size_t records{0};
        {
            std::lock_guard lock{m_wallet->m_wallet_mutex};
            records = m_wallet->mapWallet.size();
        }
        // Each row builds afresh because the commit takes the transaction by move. That this works
        // in the second row also shows that the first left the payment bumpable.
        Build build{BumpOf(txid)};
        ASSERT_EQ(build.result, FeeBumpResult::Ok) << build.First();
        ASSERT_TRUE(SignBumpedTransaction(*m_wallet, build.mtx));
        // The id is taken before the move, because a failed commit leaves bumped empty and could
        // not tell what to look for.
        const Txid replacement{CTransaction{build.mtx}.GetHash()};
        row.apply(build.new_fee);
        Txid bumped;
        EXPECT_EQ(CommitBumpedTransaction(*m_wallet, txid, std::move(build.mtx), build.errors, bumped),
                  FeeBumpResult::WalletError);
        ASSERT_EQ(build.errors.size(), 1u);
        // Searching backwards from position 0 can match only at the very start, so this is a test
        // for a prefix.
        EXPECT_EQ(build.First().rfind("Unable to create transaction. " + row.reason, 0), 0u) << build.First();
        EXPECT_EQ(bumped, Txid{});
        // The refusal's cause is removed before the state is checked, so the next row and the
        // final CanBumpTransaction see the ordinary settings again.
        row.undo();
        Flush();
        EXPECT_TRUE(InPool(txid));
        EXPECT_FALSE(InPool(replacement));
        EXPECT_EQ(MapValue(txid, "replaced_by_txid"), "");
        EXPECT_EQ(Stored(txid)->mapValue.count("replaced_by_txid"), 0u);
        EXPECT_EQ(Stored(replacement), nullptr);
        EXPECT_TRUE(CanBumpTransaction(*m_wallet, txid));
        // MapValue and the other calls above do their own locking, so the lock is taken only for
        // this last count.
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        EXPECT_EQ(m_wallet->mapWallet.size(), records);
    }
}

TEST_F(FeeBumpTest, AReplacementRefusedForTheMempoolsMinimumFeeIsStoredUnconflictedAndCanBeBumpedInTurn)
{
    const CTransactionRef paid{Pay(COIN)};
    const Txid txid{paid->GetHash()};
    // This replacement pays a rate of 10001, far under the minimum of 500000 that is set further
    // down, so the pool refuses it although it outbids the original.
    Build build{BumpOf(txid)};
    ASSERT_EQ(build.result, FeeBumpResult::Ok) << build.First();
    ASSERT_TRUE(SignBumpedTransaction(*m_wallet, build.mtx));
    // The pool's minimum rises past the replacement's rate between the build and the broadcast, as a trim would.
    const CFeeRate floor{100 * OLD_RATE};
    {
        std::lock_guard lock{m_node.mempool->cs_mempool};
        m_node.mempool->BumpRollingMinFeeRate(floor);
    }
    Txid bumped;
    // Unlike a refusal that no retry can mend, this one succeeds and leaves one message as a
    // notice. The pool's minimum can fall again, so the replacement is kept and its id is
    // returned.
    ASSERT_EQ(CommitBumpedTransaction(*m_wallet, txid, std::move(build.mtx), build.errors, bumped), FeeBumpResult::Ok);
    ASSERT_EQ(build.errors.size(), 1u);
    EXPECT_EQ(build.First().rfind("Transaction was not broadcast yet and is being retried: mempool min fee not met", 0),
              0u)
        << build.First();
    Flush();
    EXPECT_FALSE(InPool(bumped));
    EXPECT_TRUE(InPool(txid));
    // Both marks are written even though the original is still the one in the mempool. That is the
    // state from which the next bump has to start.
    EXPECT_EQ(MapValue(bumped, "replaces_txid"), txid.ToString());
    EXPECT_EQ(MapValue(txid, "replaced_by_txid"), bumped.ToString());
    {
        // What it replaces holds its inputs in the mempool until it takes its place: no conflict of it, so it is
        // resubmitted when due.
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        EXPECT_TRUE(Record(bumped)->m_mempool_conflicts.empty());
    }

    // Bumped in turn at a rate the pool takes, it replaces the original in the mempool.
    CoinControlOptions options;
    // Twice the floor is 1,000,000 per 1000 virtual bytes, which clears both the pool's minimum
    // and the fee of the original.
    options.m_fee_rate = CFeeRate{2 * floor.GetFeePerK()};
    Build next{BumpOf(bumped, options)};
    ASSERT_EQ(next.result, FeeBumpResult::Ok) << next.First();
    ASSERT_TRUE(SignBumpedTransaction(*m_wallet, next.mtx));
    Txid next_txid;
    // The bump names the stored replacement, which was never in the pool. The transaction it
    // pushes out there is the original, as both spend the same inputs.
    ASSERT_EQ(CommitBumpedTransaction(*m_wallet, bumped, std::move(next.mtx), next.errors, next_txid),
              FeeBumpResult::Ok);
    EXPECT_TRUE(next.errors.empty()) << next.First();
    Flush();
    EXPECT_TRUE(InPool(next_txid));
    EXPECT_FALSE(InPool(txid));
    EXPECT_EQ(MapValue(next_txid, "replaces_txid"), bumped.ToString());
}

TEST_F(FeeBumpTest, AReplacementTheChainLimitsRefuseIsNotCommitted)
{
    const CTransactionRef paid{Pay(COIN)};
    // A coin of the wallet's at the end of 25 unconfirmed transactions: a spend of it is a 26th.
    CTransactionRef end{PayFrom(MinerCoin(1), {CTxOut{10 * COIN, WalletScript()}}, /*in_mempool=*/true)};
    // The payment above is the first of the chain and the loop adds 24, which makes 25. Each link
    // pays back to the wallet so that it can sign the next one.
    for (int i = 0; i < 24; ++i) {
        end = MakeTransactionRef(SignedByWallet({{end, 0}}, {Onward(end, 0, WalletScript())}));
        Submit(CMutableTransaction{*end});
    }
    size_t ancestors{0};
    size_t descendants{0};
    // The count includes the transaction itself, so 25 means the chain is at the limit and one
    // more spend goes over it.
    m_chain->mempoolAncestry(end->GetHash(), ancestors, descendants);
    ASSERT_EQ(ancestors, 25u);

    // The replacement spends the payment's inputs and that coin, signed.
    std::vector<std::pair<CTransactionRef, uint32_t>> inputs{{m_funding, 0}, {m_funding, 1}, {end, 0}};
    std::vector<CTxOut> outputs{paid->vout};
    // The extra input's value is added to the change in full, so inputs and outputs grow alike and
    // the transaction stays balanced.
    outputs[1 - ForeignPos(*paid)].nValue += end->vout[0].nValue;
    CMutableTransaction replacement{SignedByWallet(inputs, outputs)};
    // The count is taken after the chain is made, because the wallet may have gained records from
    // it.
    size_t records{0};
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        records = m_wallet->mapWallet.size();
    }

    std::vector<bilingual_str> errors;
    Txid bumped;
    EXPECT_EQ(CommitBumpedTransaction(*m_wallet, paid->GetHash(), std::move(replacement), errors, bumped),
              FeeBumpResult::WalletError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].untranslated, "Unable to create transaction. possibly too many unconfirmed ancestors [limit: 25]");
    EXPECT_EQ(bumped, Txid{});
    Flush();
    EXPECT_TRUE(InPool(paid->GetHash()));
    EXPECT_EQ(MapValue(paid->GetHash(), "replaced_by_txid"), "");
    EXPECT_EQ(Stored(paid->GetHash())->mapValue.count("replaced_by_txid"), 0u);
    EXPECT_TRUE(CanBumpTransaction(*m_wallet, paid->GetHash()));
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    EXPECT_EQ(m_wallet->mapWallet.size(), records);
    // The extra coin was an input of the refused replacement only. If it were now marked as spent,
    // the wallet would have lost the use of it.
    EXPECT_FALSE(m_wallet->IsOutputSpent(COutPoint{end->GetHash(), 0}));
}

TEST_F(FeeBumpTest, CommittingRefusesAFilledErrorListAnUnknownTransactionAndAMinedOne)
{
    const CTransactionRef paid{Pay(COIN)};
    const Txid txid{paid->GetHash()};
    Build build{BumpOf(txid)};
    ASSERT_EQ(build.result, FeeBumpResult::Ok) << build.First();
    ASSERT_TRUE(SignBumpedTransaction(*m_wallet, build.mtx));
    Txid bumped;

    // The commit expects an empty error list on entry. A filled one is refused with MiscError, and
    // nothing is added to it.
    std::vector<bilingual_str> filled{bilingual_str::FromPlainText("earlier")};
    // Each commit takes its transaction by move, so the refusals work on copies and build.mtx
    // stays whole for the last call.
    CMutableTransaction copy{build.mtx};
    EXPECT_EQ(CommitBumpedTransaction(*m_wallet, txid, std::move(copy), filled, bumped), FeeBumpResult::MiscError);
    EXPECT_EQ(filled.size(), 1u);

    // The null id and a made-up one are treated alike: neither has a record in the wallet.
    for (const Txid& unknown : {Txid{}, Txid::FromUint256(uint256::ONE)}) {
        std::vector<bilingual_str> errors;
        copy = build.mtx;
        EXPECT_EQ(CommitBumpedTransaction(*m_wallet, unknown, std::move(copy), errors, bumped), FeeBumpResult::MiscError);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].untranslated, "Invalid or non-wallet transaction id");
    }

    // The replacement was built and signed while the payment was unconfirmed. The commit has to
    // check the preconditions again and not rely on those of the build.
    MinePayment(paid);
    std::vector<bilingual_str> errors;
    EXPECT_EQ(CommitBumpedTransaction(*m_wallet, txid, std::move(build.mtx), errors, bumped),
              FeeBumpResult::WalletError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].untranslated, "Transaction has been mined, or is conflicted with a mined transaction");
    // The same variable went through all the calls above, so this shows that none of the refusals
    // wrote an id to it.
    EXPECT_EQ(bumped, Txid{});
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    EXPECT_EQ(m_wallet->mapWallet.size(), 2u); // the funding and the payment, no replacement
}

} // namespace
