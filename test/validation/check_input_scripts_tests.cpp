/*
 * Exercises CheckInputScripts: correctly signed spends pass, failures are sorted into consensus
 * and policy, the script-execution cache remembers a completed success, and per-input checks can
 * be collected and run later on other threads. The fixture's Build signs a transaction and puts
 * its coins into a view; Check then runs it with fresh precomputed data, so the coins, the
 * transaction and the cache are what persists between calls. Tests that collect checks call
 * CheckInputScripts directly, because the precomputed data has to stay alive until those checks
 * have run. The last test works without the fixture and covers hashing ML-DSA keys ahead for a
 * batch.
 */
#include <validation.h>

#include <consensus/script_test_keys.h>

#include <checkqueue.h>
#include <coins.h>
#include <consensus/mldsa_key_id_batch.h>
#include <consensus/mldsa_spend.h>
#include <consensus/validation.h>
#include <script/script_flags.h>
#include <script/validation_cache.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace script_test;

namespace {

/** Mempool acceptance's flags: every rule but the push-only unlocking script. */
constexpr uint32_t STANDARD_FLAGS{0x7FFFDF};
/** A block's flags on the default deployments. */
constexpr uint32_t BLOCK_FLAGS{0x6C1E15};
constexpr uint8_t UNIFIED_ALL{SIGHASH_ALL | SIGHASH_UNIFIED};

// Compared as part of the whole reject reason, so a change to the interpreter's wording breaks the
// tests that use it.
const std::string EVAL_FALSE_TEXT{"Script evaluated without error but finished with a false/empty top stack element"};

/**
 * A transaction spending `inputs` pay-to-key-hash outputs of one key, each input signed over the unified digest
 * unless listed as forged (signed over the legacy digest, which this chain no longer accepts), with the coins in a
 * view of their own.
 */
class SpendFixture : public ::testing::Test
{
protected:
    // Declaration order matters from here on: m_view takes the address of m_base, and
    // m_script_pubkey is initialized from m_key, so both m_base and m_key have to be declared
    // first.
    EcdsaKey m_key{1};
    CCoinsView m_base;
    CCoinsViewCache m_view{&m_base};
    // GoogleTest constructs a new fixture for each test, so a result cached in one test cannot
    // answer a lookup in another.
    ValidationCache m_cache{1 << 20, 1 << 20};
    std::unique_ptr<CTransaction> m_tx;
    CScript m_script_pubkey{BuildScriptFrom(OP_DUP, OP_HASH160, m_key.KeyHash(), OP_EQUALVERIFY, OP_CHECKSIG)};

    // All coins pretend to come from one transaction with id ONE, and the output index equals the
    // input index. That is why a failure of input 1 is reported as spending an outpoint ending in
    // ":1".
    COutPoint Prevout(uint32_t i) const { return COutPoint{Txid::FromUint256(uint256::ONE), i}; }

    // Fills m_tx and m_view for the tests. It may be called again in one test: the same outpoints
    // are then inserted over the earlier coins and the previous transaction is destroyed, so
    // references to the old *m_tx must not be used afterwards. `forged` and `extra_push` hold
    // input indexes.
    void Build(unsigned int inputs, const std::vector<unsigned int>& forged = {},
               const std::vector<unsigned int>& extra_push = {})
    {
        CMutableTransaction mtx;
        mtx.version = 2;
        std::vector<CTxOut> spent;
        for (unsigned int i = 0; i < inputs; ++i) {
            mtx.vin.emplace_back(Prevout(i), CScript{}, CTxIn::SEQUENCE_FINAL);
            spent.emplace_back(10000, m_script_pubkey);
            m_view.InsertCoin(Prevout(i), Coin{spent.back(), 1, false}, true);
        }
        // Leaves a fee of 1000: three inputs give 3 * 10000 - 1000 = 29000. At least one input is
        // needed, since zero would make the amount negative.
        mtx.vout.emplace_back(CAmount(inputs) * 10000 - 1000, m_script_pubkey);

        // The digests do not cover the unlocking scripts, so they can be computed before those are filled in.
        const CTransaction unsigned_tx{mtx};
        PrecomputedTransactionData txdata;
        txdata.Prepare(unsigned_tx, std::vector<CTxOut>{spent}, true);
        for (unsigned int i = 0; i < inputs; ++i) {
            Bytes sig;
            if (std::find(forged.begin(), forged.end(), i) != forged.end()) {
                // The forgery is a genuine signature by the right key, but over a different
                // digest. It is therefore well formed, and the script runs to its end with a false
                // result instead of stopping on an encoding error.
                sig = m_key.Sign(SignatureHashFor(m_script_pubkey, unsigned_tx, i, SIGHASH_ALL, 10000,
                                                  SigVersion::BASE, &txdata),
                                 SIGHASH_ALL);
            } else {
                uint256 digest;
                // MissingDataBehavior::Fail together with the expectation makes a gap in txdata
                // show up here, not later as a puzzling signature failure.
                EXPECT_TRUE(UnifiedSignatureHash(digest, CScript{}, unsigned_tx, i, UNIFIED_ALL, SigVersion::BASE,
                                                 txdata, nullptr, MissingDataBehavior::Fail));
                sig = m_key.Sign(digest, UNIFIED_ALL);
            }
            if (std::find(extra_push.begin(), extra_push.end(), i) != extra_push.end()) {
                // The leading OP_1 lies beneath the signature and key. The key-hash script
                // consumes those two and leaves its own result on top, so the stack ends as (1,
                // true): a true top element, but two elements in all.
                mtx.vin[i].scriptSig = BuildScriptFrom(OP_1, sig, m_key.pubkey);
            } else {
                mtx.vin[i].scriptSig = BuildScriptFrom(sig, m_key.pubkey);
            }
        }
        m_tx = std::make_unique<CTransaction>(mtx);
    }

    // Runs the current m_tx against m_view, or against `view` when one is given. The precomputed
    // data is local and ends with the call, so checks gathered through `checks_out` must not be
    // run after it returns if they depend on that data.
    bool Check(TxValidationState& state, uint32_t flags, bool cache_full_script_store = true,
               std::vector<CScriptCheck>* checks_out = nullptr, const CCoinsViewCache* view = nullptr)
    {
        PrecomputedTransactionData txdata;
        return CheckInputScripts(*m_tx, state, view ? *view : m_view, flags, true, cache_full_script_store, txdata,
                                 m_cache, checks_out);
    }
};

TEST_F(SpendFixture, SignedSpendPassesUnderBlockAndStandardFlags)
{
    Build(3);
    for (uint32_t flags : {BLOCK_FLAGS, STANDARD_FLAGS}) {
        TxValidationState state;
        EXPECT_TRUE(Check(state, flags, false));
        EXPECT_TRUE(state.IsValid());
    }
}

TEST_F(SpendFixture, ForgedSignatureFromAPeerIsAConsensusFailure)
{
    // Under the standard flags the forged signature trips NULLFAIL, a policy-only flag; without the policy flags
    // it still fails, so it is invalid, not merely non-standard.
    Build(2, {1});
    for (uint32_t flags : {STANDARD_FLAGS, BLOCK_FLAGS}) {
        SCOPED_TRACE(flags);
        TxValidationState state;
        EXPECT_FALSE(Check(state, flags));
        EXPECT_TRUE(state.IsInvalid());
        EXPECT_EQ(state.GetResult(), TxValidationResult::TX_CONSENSUS);
        // The same reason is expected for both flag sets. Under the standard flags it must
        // therefore come from evaluating without the policy flags, not from the NULLFAIL error met
        // first.
        EXPECT_EQ(state.GetRejectReason(), "mandatory-script-verify-flag-failed (" + EVAL_FALSE_TEXT + ")");
        EXPECT_EQ(state.GetDebugMessage(), "input 1 of " + m_tx->GetHash().ToString() + " (wtxid " +
                                               m_tx->GetWtxid().ToString() + "), spending " +
                                               uint256::ONE.ToString() + ":1");
    }
}

TEST_F(SpendFixture, PolicyOnlyFailureIsNotStandard)
{
    // An extra element left on the stack breaks only CLEANSTACK, which blocks do not enforce.
    Build(2, {}, {0});
    TxValidationState state;
    EXPECT_FALSE(Check(state, STANDARD_FLAGS));
    EXPECT_EQ(state.GetResult(), TxValidationResult::TX_NOT_STANDARD);
    EXPECT_EQ(state.GetRejectReason(),
              "mempool-script-verify-flag-failed (Stack size must be exactly one after execution)");
    // rfind with position 0 can match only at the start of the string, which makes this a prefix
    // test for the failing input's index.
    EXPECT_EQ(state.GetDebugMessage().rfind("input 0 of ", 0), 0u);

    // A separate state is used because the first one already carries the policy failure.
    TxValidationState block_state;
    EXPECT_TRUE(Check(block_state, BLOCK_FLAGS));
}

TEST_F(SpendFixture, FailureWithoutPolicyFlagsIsMandatory)
{
    Build(1, {0});
    TxValidationState state;
    // With the policy bits masked out beforehand, the failure has to be classed as consensus on
    // its first evaluation.
    EXPECT_FALSE(Check(state, BLOCK_FLAGS & ~STANDARD_NOT_MANDATORY_VERIFY_FLAGS));
    EXPECT_EQ(state.GetResult(), TxValidationResult::TX_CONSENSUS);
    EXPECT_EQ(state.GetRejectReason(), "mandatory-script-verify-flag-failed (" + EVAL_FALSE_TEXT + ")");
}

TEST_F(SpendFixture, CachedResultSkipsTheInputs)
{
    Build(2);
    TxValidationState state;
    // An assertion, because the rest of the test relies on the cache entry that this successful
    // run stores.
    ASSERT_TRUE(Check(state, STANDARD_FLAGS, true));
    // The coins are gone now; only the script-execution cache can answer.
    CCoinsViewCache empty{&m_base};
    // The first pass looks up with storing on and the next two with it off. The second of those
    // shows that the entry still answers after a lookup that did not ask to keep the result.
    for (bool store : {true, false, false}) {
        TxValidationState again;
        EXPECT_TRUE(Check(again, STANDARD_FLAGS, store, nullptr, &empty));
    }
    // Other flags are another key.
    const uint256 key{m_cache.ScriptExecutionKey(m_tx->GetWtxid().ToUint256(), STANDARD_FLAGS)};
    EXPECT_TRUE(m_cache.m_script_exec_cache.Contains(key, false));
    EXPECT_FALSE(m_cache.m_script_exec_cache.Contains(
        m_cache.ScriptExecutionKey(m_tx->GetWtxid().ToUint256(), BLOCK_FLAGS), false));
}

TEST_F(SpendFixture, FailuresAndDeferredChecksAreNotCached)
{
    Build(2, {0});
    TxValidationState failed;
    // Storing is requested, yet the failed run must leave no entry, or a later lookup would accept
    // the transaction.
    EXPECT_FALSE(Check(failed, BLOCK_FLAGS, true));
    const uint256 key{m_cache.ScriptExecutionKey(m_tx->GetWtxid().ToUint256(), BLOCK_FLAGS)};
    EXPECT_FALSE(m_cache.m_script_exec_cache.Contains(key, false));

    // This replaces the forged transaction with a valid one whose wtxid differs, so the key has to
    // be computed again below.
    Build(4);
    std::vector<CScriptCheck> checks;
    TxValidationState deferred;
    PrecomputedTransactionData txdata;
    // When checks are collected, a true result means only that they were gathered, not that the
    // scripts are valid. Storing is requested here as well, but no script has run yet, so nothing
    // may be cached.
    EXPECT_TRUE(CheckInputScripts(*m_tx, deferred, m_view, BLOCK_FLAGS, true, true, txdata, m_cache, &checks));
    ASSERT_EQ(checks.size(), 4u);
    EXPECT_FALSE(
        m_cache.m_script_exec_cache.Contains(m_cache.ScriptExecutionKey(m_tx->GetWtxid().ToUint256(), BLOCK_FLAGS),
                                             false));
    // The verdict comes from running the checks, where an empty optional means success.
    for (const CScriptCheck& check : checks) EXPECT_EQ(check(), std::nullopt);
}

TEST_F(SpendFixture, CoinbaseNeedsNoCoins)
{
    CMutableTransaction mtx;
    // A single input with a null outpoint is what makes this a coinbase transaction.
    mtx.vin.emplace_back(COutPoint{}, BuildScriptFrom(OP_1), CTxIn::SEQUENCE_FINAL);
    mtx.vout.emplace_back(50, m_script_pubkey);
    m_tx = std::make_unique<CTransaction>(mtx);
    CCoinsViewCache empty{&m_base};
    TxValidationState state;
    // Neither the view nor the cache holds anything for this transaction, so success shows that no
    // coin was looked up.
    EXPECT_TRUE(Check(state, BLOCK_FLAGS, true, nullptr, &empty));
}

TEST_F(SpendFixture, CheckWithoutPrecomputedDataFailsWithUnknownError)
{
    Build(1);
    // The spend is correctly signed, so the failure expected below comes from the null pointers
    // passed in place of the precomputed data, not from the signature.
    const CScriptCheck check{CTxOut{10000, m_script_pubkey}, *m_tx, 0, BLOCK_FLAGS, false, nullptr, nullptr};
    const std::optional<ScriptFailure> failure{check()};
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->first, SCRIPT_ERR_UNKNOWN_ERROR);
    EXPECT_EQ(failure->second, "input 0 of " + m_tx->GetHash().ToString() + " (wtxid " + m_tx->GetWtxid().ToString() +
                                   "), spending " + uint256::ONE.ToString() + ":0");
}

TEST_F(SpendFixture, DeferredChecksRunOnTheQueueAndTheForgedInputIsFound)
{
    // One queue serves all six rounds, so state left behind by one round would show in the next.
    CCheckQueue<CScriptCheck> queue{128, 3};
    for (bool defer : {false, true}) {
        // The valid round after the forged one shows that a reported failure does not stick to the
        // queue.
        for (bool with_forgery : {false, true, false}) {
            SCOPED_TRACE(testing::Message() << "forgery " << with_forgery << " deferred digests " << defer);
            Build(40, with_forgery ? std::vector<unsigned int>{27} : std::vector<unsigned int>{});
            std::vector<CScriptCheck> checks;
            TxValidationState state;
            PrecomputedTransactionData txdata; // these two must outlive the queue's work on the checks
            DeferredTxDigests digests;
            ASSERT_TRUE(CheckInputScripts(*m_tx, state, m_view, BLOCK_FLAGS, false, false, txdata, m_cache, &checks,
                                          defer ? &digests : nullptr));
            // Without deferral the digests are complete when CheckInputScripts returns; with it
            // they are still missing here and are left to the checks.
            EXPECT_EQ(txdata.m_taproot_ready, !defer);
            // Declared after txdata and digests, so it is destroyed before them even if an
            // assertion leaves the test early.
            CCheckQueueScope<CScriptCheck> scope{queue};
            scope.Add(std::move(checks));
            const std::optional<ScriptFailure> failure{scope.Finish()};
            if (!with_forgery) {
                EXPECT_EQ(failure, std::nullopt);
            } else {
                ASSERT_TRUE(failure.has_value());
                EXPECT_EQ(failure->first, SCRIPT_ERR_EVAL_FALSE);
                // Only one of the 40 inputs is forged, so the reported failure must name index 27
                // whichever thread finds it.
                EXPECT_NE(failure->second.find("input 27 of "), std::string::npos);
            }
        }
    }
}

TEST_F(SpendFixture, DeferredDigestsAreComputedOnceWhicheverCheckRunsFirst)
{
    // Every check of one transaction starts at the same moment on its own thread, so several reach the once-flag
    // together; each must see the digests complete, and they must be those computed up front.
    constexpr unsigned INPUTS{8};
    // Odd rounds (1, 3 and 5) forge input 5 and even rounds are fully valid, so both outcomes are
    // tried against the race several times.
    for (int round = 0; round < 6; ++round) {
        const bool forged{round % 2 == 1};
        SCOPED_TRACE(testing::Message() << "round " << round);
        Build(INPUTS, forged ? std::vector<unsigned int>{5} : std::vector<unsigned int>{});
        std::vector<CScriptCheck> checks;
        TxValidationState state;
        PrecomputedTransactionData txdata;
        DeferredTxDigests digests;
        ASSERT_TRUE(CheckInputScripts(*m_tx, state, m_view, BLOCK_FLAGS, false, false, txdata, m_cache, &checks,
                                      &digests));
        ASSERT_EQ(checks.size(), INPUTS);
        // The spent outputs are already gathered from the coins view at this point; only the
        // hashing over them is postponed.
        ASSERT_TRUE(txdata.m_spent_outputs_ready);
        ASSERT_FALSE(txdata.m_taproot_ready || txdata.m_segwit_v0_ready);

        // Sized before the threads start, so each thread writes its own element and needs no lock.
        std::vector<std::optional<ScriptFailure>> results(INPUTS);
        // Releases the threads once all eight have arrived. The count must equal the number of
        // threads started, or they would wait forever.
        std::barrier start{INPUTS};
        std::vector<std::thread> threads;
        for (unsigned i = 0; i < INPUTS; ++i) {
            // The index is captured by value because the loop changes it while threads run. The
            // rest is captured by reference, which holds because the threads are joined before
            // those objects go out of scope.
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                results[i] = checks[i]();
            });
        }
        // Joining first makes the threads' writes to results and txdata visible to the reads that
        // follow.
        for (std::thread& t : threads) t.join();
        for (unsigned i = 0; i < INPUTS; ++i) {
            EXPECT_EQ(results[i].has_value(), forged && i == 5) << "input " << i;
        }

        PrecomputedTransactionData reference;
        // Computes the digests directly from a copy of the same spent outputs, giving the values
        // that the racing checks must have produced.
        reference.Prepare(*m_tx, std::vector<CTxOut>{txdata.m_spent_outputs}, DigestScope::Unified);
        EXPECT_TRUE(txdata.m_taproot_ready);
        EXPECT_EQ(txdata.m_segwit_v0_ready, reference.m_segwit_v0_ready);
        EXPECT_EQ(txdata.m_prevouts_sha256, reference.m_prevouts_sha256);
        EXPECT_EQ(txdata.m_sequences_sha256, reference.m_sequences_sha256);
        EXPECT_EQ(txdata.m_outputs_sha256, reference.m_outputs_sha256);
        EXPECT_EQ(txdata.m_spent_amounts_sha256, reference.m_spent_amounts_sha256);
        EXPECT_EQ(txdata.m_spent_scripts_sha256, reference.m_spent_scripts_sha256);
        EXPECT_EQ(txdata.m_prevouts_sha256d, reference.m_prevouts_sha256d);
        EXPECT_EQ(txdata.m_sequences_sha256d, reference.m_sequences_sha256d);
        EXPECT_EQ(txdata.m_outputs_sha256d, reference.m_outputs_sha256d);
    }
}

TEST(ScriptCheckBatch, HashesTheKeysOfTheMlDsaSpendsAheadForTheThreadRunningThem)
{
    // Witnesses of the ML-DSA form (key, signature) for both key sizes, one in the (signature, key) order of a
    // key-hash spend, and one with a single item: the keys of the first kind are hashed ahead, to the spend rule's
    // identifiers, for as long as the preparation lives; nothing is left afterwards.
    using Consensus::MlDsa44Kind;
    using Consensus::MlDsa87Kind;
    // Fills a buffer with a pattern that wraps at 256: seed 1 gives 1, 8, 15 and so on. Different
    // seeds give different first bytes, so no two keys below are equal and a lookup cannot succeed
    // through another witness's key.
    const auto bytes{[](size_t size, uint8_t seed) {
        std::vector<uint8_t> out(size);
        for (size_t i = 0; i < size; ++i) out[i] = uint8_t(seed + i * 7);
        return out;
    }};
    CMutableTransaction mtx;
    const std::vector<std::vector<std::vector<uint8_t>>> witnesses{
        {bytes(MlDsa44Kind::PUBLIC_KEY_SIZE, 1), bytes(MlDsa44Kind::SIGNATURE_SIZE, 2)},
        {bytes(MlDsa87Kind::PUBLIC_KEY_SIZE, 3), bytes(MlDsa87Kind::SIGNATURE_SIZE, 4)},
        {bytes(72, 5), bytes(33, 6)},
        {bytes(MlDsa44Kind::PUBLIC_KEY_SIZE, 7)},
        {bytes(MlDsa44Kind::PUBLIC_KEY_SIZE, 8), bytes(MlDsa44Kind::SIGNATURE_SIZE, 9)},
    };
    for (size_t i = 0; i < witnesses.size(); ++i) {
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), uint32_t(i)});
        mtx.vin.back().scriptWitness.stack = witnesses[i];
    }
    const CTransaction tx{mtx};
    const CTxOut spent{1000, CScript{}};
    std::vector<CScriptCheck> checks;
    // These checks are never run, so the empty spent script and the null pointers do not matter;
    // only the witnesses are looked at.
    for (unsigned i = 0; i < tx.vin.size(); ++i) checks.emplace_back(spent, tx, i, BLOCK_FLAGS, false, nullptr, nullptr);

    // Treats any length other than the ML-DSA-44 key size as ML-DSA-87, so it may be called only
    // for witnesses 0, 1 and 4, which start with a key.
    const auto rule_id{[](const std::vector<uint8_t>& key) {
        return key.size() == MlDsa44Kind::PUBLIC_KEY_SIZE ? MlDsaSpend<MlDsa44Kind>::KeyId(key)
                                                          : MlDsaSpend<MlDsa87Kind>::KeyId(key);
    }};
    {
        const std::unique_ptr<MlDsaKeyIdBatch> prepared{CScriptCheck::PrepareBatch(checks)};
        ASSERT_NE(prepared, nullptr);
        EXPECT_EQ(prepared->Size(), 3u);
        for (size_t i : {0, 1, 4}) EXPECT_EQ(MlDsaKeyIdBatch::Find(witnesses[i][0]), rule_id(witnesses[i][0])) << i;
        // Witness 3 has an item of the right key size but no signature beside it, so the size
        // alone does not get a key hashed ahead.
        EXPECT_EQ(MlDsaKeyIdBatch::Find(witnesses[3][0]), std::nullopt);
    }
    // The batch ended with the block above, so a key that was found there is no longer known.
    EXPECT_EQ(MlDsaKeyIdBatch::Find(witnesses[0][0]), std::nullopt);
    // A single check, or checks without an ML-DSA key, are left to hash their own.
    EXPECT_EQ(CScriptCheck::PrepareBatch(std::span{checks}.first(1)), nullptr);
    // Covers checks 2 and 3, the key-hash form and the lone item, neither of which counts as an
    // ML-DSA spend.
    EXPECT_EQ(CScriptCheck::PrepareBatch(std::span{checks}.subspan(2, 2)), nullptr);
}

} // namespace
