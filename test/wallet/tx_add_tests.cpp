// Adding transactions to the wallet: what a second addition writes and announces, the witness upgrade, the
// abandoning of an inactive coinbase with its descendants, the avoid-reuse marking, the order and independence of
// the notify commands, the smart time against a real chain's block times, and the block conflict of a record whose
// input a block the wallet holds already spends.

#include <wallet/wallet.h>

#include <common/run_command.h>
#include <key_io.h>
#include <util/readwritefile.h>
#include <util/time.h>
#include <wallet/notify_commands.h>

#include <wallet/wallet_registry_test_util.h>
#include <wallet/wallet_sync_test_util.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using namespace wallet;
using namespace wallet_object_test;
using namespace wallet_registry_test;

namespace {

// Exercises CWallet::AddToWallet by feeding it built transactions and comparing the record in
// memory, the record read back from the database, the journal of database steps, the signals and
// the log lines. The first fixture works on wallets without a chain of blocks, mostly holding the
// wallet mutex across an addition and its checks. The smart time fixture adds mined blocks and a
// mocked clock, so the clock has to be set before an addition and released afterwards. The late
// conflict fixture prepares a coin already spent in a block and then introduces a rival spend with
// its child, and both of its tests end in one shared check.
class TxAddTest : public RegistryWalletTest
{
protected:
    /** The record stored for the id, read back. */
    static std::unique_ptr<CWalletTx> StoredRecord(CWallet& wallet, const Txid& txid)
    {
        // Goes to the database and not to mapWallet, so a change made in memory but never
        // persisted shows up. An id without a record gives null.
        const auto value{StoredValue(wallet.GetWalletDatabase(), "tx", txid)};
        return value ? ReadRecord(*value) : nullptr;
    }

    // Counts the record writes in a list handed out by TakeSteps. Each call to TakeSteps also
    // empties the list, so a count covers just the steps since the previous call.
    static size_t TxWrites(const std::vector<std::string>& steps)
    {
        return size_t(std::count(steps.begin(), steps.end(), "write tx"));
    }

    /** A transaction spending output n of parent to one output of the script. */
    static CTransactionRef Child(const CTransaction& parent, uint32_t n, const CScript& script)
    {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint{parent.GetHash(), n});
        // Half the value goes to the output and the rest is left as fee, so chained calls keep
        // shrinking: a parent output of 5000 gives a child of 2500 and a grandchild of 1250. An n
        // past the parent's outputs throws from at(). The input carries no signature.
        mtx.vout.emplace_back(parent.vout.at(n).nValue / 2, script);
        return MakeTransactionRef(mtx);
    }
};

TEST_F(TxAddTest, ASecondAdditionWritesOnlyWhatChangedAndAlwaysAnnounces)
{
    auto wallet{OpenWallet("again", WALLET_FLAG_DESCRIPTORS)};
    std::vector<ChangeType> signals;
    wallet->NotifyWalletTxChanged.connect([&](const Txid&, ChangeType status) { signals.push_back(status); });
    CMutableTransaction bare{SpendingTx(50)};
    // The txid does not commit to the witness, so stripping it leaves the id unchanged. Both forms
    // therefore land on one wallet record, which the assertion on the two hashes confirms before
    // the test relies on it.
    for (CTxIn& in : bare.vin) in.scriptWitness.SetNull();
    const CTransactionRef without_witness{MakeTransactionRef(bare)};
    const CTransactionRef with_witness{MakeTransactionRef(SpendingTx(50))};
    ASSERT_EQ(without_witness->GetHash(), with_witness->GetHash());
    const std::string id{with_witness->GetHash().GetHex()};

    std::lock_guard lock{wallet->m_wallet_mutex};
    SetMockTime(std::chrono::seconds{5000});
    // Throws away the steps recorded while the wallet was opened, so that the next count holds the
    // addition alone.
    TakeSteps();
    const CWalletTx* wtx{wallet->AddToWallet(without_witness, TxStateInMempool{})};
    ASSERT_NE(wtx, nullptr);
    EXPECT_EQ(TxWrites(TakeSteps()), 1u);
    EXPECT_TRUE(Logged("[again] AddToWallet " + id + "  new "));
    const int64_t position{wtx->m_order_pos};

    // The clock moves on so that a repeated addition that stamped the record anew would show: the
    // received time must still be 5000 at the end.
    SetMockTime(std::chrono::seconds{6000});
    // Same transaction and same state: the existing record is returned and nothing is written, yet
    // the listener is still called.
    EXPECT_EQ(wallet->AddToWallet(without_witness, TxStateInMempool{}), wtx);
    EXPECT_EQ(TxWrites(TakeSteps()), 0u);

    // Only the state differs this time, which is enough for one write, while the order position
    // and the received time stay those of the first addition.
    EXPECT_EQ(wallet->AddToWallet(without_witness, TxStateInactive{}), wtx);
    EXPECT_EQ(TxWrites(TakeSteps()), 1u);
    EXPECT_TRUE(Logged("[again] AddToWallet " + id + "  update "));
    EXPECT_EQ(wtx->m_order_pos, position);
    EXPECT_EQ(wtx->m_time_received, 5000u);

    // The same transaction with its witness replaces the record's.
    EXPECT_EQ(wallet->AddToWallet(with_witness, TxStateInactive{}), wtx);
    EXPECT_EQ(TxWrites(TakeSteps()), 1u);
    EXPECT_TRUE(StoredRecord(*wallet, with_witness->GetHash())->tx->HasWitness());
    SetMockTime(std::chrono::seconds{0});
    // Four additions give four signals, including the second, which wrote nothing. Only the first
    // is new, and only it took an order position, hence the counter at position + 1.
    EXPECT_EQ(signals, (std::vector<ChangeType>{CT_NEW, CT_UPDATED, CT_UPDATED, CT_UPDATED}));
    EXPECT_EQ(wallet->m_order_pos_next, position + 1);
}

TEST_F(TxAddTest, AnInactiveCoinbaseAbandonsItselfAndItsDescendants)
{
    auto wallet{OpenWallet("coinbase", WALLET_FLAG_DESCRIPTORS)};
    const CTransactionRef coinbase{CoinbaseTxRef()};
    const CTransactionRef child{Child(*coinbase, 0, BuildScriptFrom(OP_TRUE))};
    const CTransactionRef grandchild{Child(*child, 0, BuildScriptFrom(OP_TRUE))};
    std::lock_guard lock{wallet->m_wallet_mutex};
    // The descendants go in before the coinbase, one as in the mempool and one as inactive, so
    // that adding the coinbase has to find records already held and turn both states into
    // abandoned.
    ASSERT_TRUE(wallet->AddToWallet(child, TxStateInMempool{}));
    ASSERT_TRUE(wallet->AddToWallet(grandchild, TxStateInactive{}));
    ASSERT_TRUE(wallet->AddToWallet(coinbase, TxStateInactive{}));
    for (const CTransactionRef& tx : {coinbase, child, grandchild}) {
        EXPECT_TRUE(wallet->GetWalletTx(tx->GetHash())->isAbandoned());
        EXPECT_TRUE(StoredRecord(*wallet, tx->GetHash())->isAbandoned());
    }
}

TEST_F(TxAddTest, WithAvoidReuseASpentOwnedDestinationIsMarkedAndItsPayersForgetTheirAmounts)
{
    auto wallet{NewDescriptorWallet("reuse")};
    wallet->SetWalletFlag(WALLET_FLAG_AVOID_REUSE);
    const CTxDestination owned{NewDestination(*wallet)};
    const CScript owned_script{ScriptForDestination(owned)};
    CMutableTransaction paying{SpendingTx(60)};
    // Both payments go to the same owned destination from different inputs. Spending the first
    // must therefore affect the second, which is itself left unspent.
    paying.vout = {CTxOut{5000, owned_script}};
    CMutableTransaction paying_again{SpendingTx(61)};
    paying_again.vout = {CTxOut{7000, owned_script}};
    const CTransactionRef first{MakeTransactionRef(paying)};

    std::lock_guard lock{wallet->m_wallet_mutex};
    ASSERT_TRUE(wallet->AddToWallet(first, TxStateInMempool{}));
    CWalletTx* again{wallet->AddToWallet(MakeTransactionRef(paying_again), TxStateInMempool{})};
    CWalletTx* foreign{wallet->AddToWallet(SpendingTxRef(62), TxStateInMempool{})};
    // Plants a made-up cached credit in both records, since a cache that was never filled could
    // not show whether it was cleared. The foreign record is the control: it must keep its cache.
    for (CWalletTx* wtx : {again, foreign}) {
        wtx->m_cached_amounts[CREDIT].Set(ISMINE_SPENDABLE, 1);
        wtx->m_cache_empty = false;
    }
    // Receiving twice on a destination does not mark it; only a spend from it does.
    EXPECT_FALSE(wallet->IsDestinationSpentFrom(owned));

    ASSERT_TRUE(wallet->AddToWallet(Child(*first, 0, BuildScriptFrom(OP_TRUE)), TxStateInMempool{}));
    EXPECT_TRUE(wallet->IsDestinationSpentFrom(owned));
    // The mark is also stored, under the encoded address and the key "used", so it is not just a
    // fact in memory.
    EXPECT_TRUE(StoredValue(wallet->GetWalletDatabase(), "destdata", EncodeAddress(owned), std::string{"used"}));
    EXPECT_TRUE(again->m_cache_empty);
    EXPECT_FALSE(foreign->m_cache_empty);
}

TEST_F(TxAddTest, NotifyLinesRunDetachedOncePerAdditionAndOutliveTheWallet)
{
    const fs::path gate{Dir() / "gate"};
    const fs::path out{Dir() / "notified"};
    auto wallet{OpenWallet("notify", WALLET_FLAG_DESCRIPTORS)};
    // Every command waits for the gate: were the wallet to wait for one, the additions below would never end.
    wallet->m_walletnotify_commands = {"while [ ! -e " + ShellQuote(fs::PathToString(gate)) +
                                       " ]; do sleep 0.01; done; echo %s >> " + ShellQuote(fs::PathToString(out))};
    // A multiset, because the detached commands finish in no fixed order and a line written twice
    // has to count as a difference.
    std::multiset<std::string> expected;
    {
        std::lock_guard lock{wallet->m_wallet_mutex};
        for (uint8_t seed = 70; seed < 100; ++seed) {
            const CTransactionRef tx{SpendingTxRef(seed)};
            ASSERT_TRUE(wallet->AddToWallet(tx, TxStateInactive{}));
            expected.insert(tx->GetHash().GetHex());
        }
    }
    // Closing the wallet waits for none of them and drops none.
    wallet.reset();
    // The gate does not exist yet, so no command can have got past its loop. An output file here
    // would mean that one ran without waiting.
    EXPECT_FALSE(fs::exists(out));
    // The temporary stream closes at the end of the statement, leaving the gate in place and
    // releasing all 30 waiting commands.
    std::ofstream{gate} << "go";
    // Has to come before the read, or lines of commands still running would be missing from the
    // file.
    WaitForNotifyCommands();
    std::multiset<std::string> notified;
    std::istringstream lines{ReadWholeFile(out, 1 << 20).second};
    for (std::string line; std::getline(lines, line);) notified.insert(line);
    EXPECT_EQ(notified, expected);
}

TEST_F(TxAddTest, TheWalletNameReachesTheCommandAsOneQuotedWord)
{
    const fs::path out{Dir() / "names"};
    // A name that the shell interpreted would run touch in the working directory and create this
    // file. It must not exist beforehand, or its presence later would prove nothing.
    const fs::path planted{fs::current_path() / "x"};
    ASSERT_FALSE(fs::exists(planted));
    // The names after the plain one hold quotes, command substitution, backticks, a backslash and
    // a literal %s, which must come through without being replaced by the transaction id.
    for (const std::string name : {"plain", "a b'$(touch x)", "'';touch x;'", "it's \\n %s `touch x`"}) {
        SCOPED_TRACE(name);
        fs::remove(out);
        auto wallet{OpenWallet(name, WALLET_FLAG_DESCRIPTORS)};
        // The wallet replaces %s in a command with the transaction id, so the printf conversion is
        // written %-s, which prints a string the same way but is not taken for that placeholder.
        wallet->m_walletnotify_commands = {"printf '%-s\\n' %w > " + ShellQuote(fs::PathToString(out))};
        ASSERT_TRUE(wallet->AddToWallet(SpendingTxRef(40), TxStateInactive{}));
        WaitForNotifyCommands();
        // printf repeats its format for each further argument, so a name split into several words
        // would print several lines and fail this comparison.
        EXPECT_EQ(ReadWholeFile(out, 1 << 20).second, name + "\n");
        EXPECT_FALSE(fs::exists(planted));
    }
}

// --- Smart time, against the times of a real block ---------------------------------------------------------------

class SmartTimeTest : public wallet_sync_test::WalletSyncTest
{
};

TEST_F(SmartTimeTest, TheSmartTimeLiesBetweenTheNeighbourAndTheBlock)
{
    const auto blocks{Mine(2)};
    const uint256 block_hash{GetBlockIdentity(*blocks[1])};
    // The block's time is "900": every time below is relative to that.
    const int64_t base{int64_t{blocks[1]->nTime} - 900};
    struct Row {
        const char* what;
        std::vector<int64_t> neighbours; // effective times of earlier records, oldest first
        int64_t expected;
        bool rescanning{false};
        bool unknown_block{false};
    };
    // The record is received at 1000 and its block has time 900. With a neighbour at 950 the later
    // of 950 and 900 wins; without one the block's 900 stands. A neighbour at 1200 still counts
    // and one at 1400 does not, so the search goes on to 950. An unknown block leaves the time of
    // receipt, 1000.
    const std::vector<Row> rows{
        {"a neighbour before the block", {950}, 950},
        {"no neighbour", {}, 900},
        {"a neighbour within the tolerance", {1200}, 1200},
        {"a neighbour beyond the tolerance is passed over", {950, 1400}, 950},
        {"rescanning an old block takes the chain's latest time up to it", {950}, 900, true},
        {"a block the node does not know", {950}, 1000, false, true},
    };
    uint8_t seed{100};
    int index{0};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A fresh wallet and database for each row, as records left from an earlier row would act
        // as neighbours in the next.
        CWallet wallet{m_chain.get(), "smart" + std::to_string(index),
                       wallet_object_test::OpenSQLiteWallet(m_dir / ("smart" + std::to_string(index)))};
        ++index;
        // Declared after the wallet, so it is released before the wallet and its mutex are
        // destroyed at the end of the iteration.
        std::lock_guard lock{wallet.m_wallet_mutex};
        for (const int64_t time : row.neighbours) {
            // These records have no block, so the mocked time of their addition serves as their
            // effective time.
            SetMockTime(std::chrono::seconds{base + time});
            ASSERT_TRUE(wallet.AddToWallet(wallet_object_test::SpendingTxRef(seed++), TxStateInactive{}));
        }
        SetMockTime(std::chrono::seconds{base + 1000});
        const uint256 hash{row.unknown_block ? wallet_object_test::FilledHash(0x42) : block_hash};
        const CWalletTx* wtx{wallet.AddToWallet(wallet_object_test::SpendingTxRef(seed++),
                                                TxStateConfirmed{hash, 2, 1}, nullptr, true, row.rescanning)};
        // Restored before the assertion below, which leaves the test on failure and would
        // otherwise carry the mocked clock into later tests.
        SetMockTime(std::chrono::seconds{0});
        ASSERT_NE(wtx, nullptr);
        EXPECT_EQ(int64_t{wtx->m_time_smart} - base, row.expected);
    }
    EXPECT_GE(LineIndex("ComputeTimeSmart: found "), 0);
}

// --- A record arriving after the block that spends its input elsewhere ----------------------------------------

class LateConflictTest : public wallet_sync_test::FundedWalletSyncTest
{
protected:
    /** The wallet's coin, spent to someone else in a block the wallet has processed, and another spend of it with a
     *  child, which the wallet has not heard of, then one more block. */
    void SetUp() override
    {
        FundedWalletSyncTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be
        // checked here before the chain is used.
        if (HasFailure()) return;
        const regtest_chain::Utxo paid{MinerCoin(0)};
        const CTransactionRef coin{Publish(
            regtest_chain::SignedSpend({paid}, {CTxOut{paid.output.nValue - SYNC_TEST_FEE, WalletScript()}}),
            /*in_mempool=*/false)};
        m_spent = Publish(SignedByWallet({{coin, 0}}, {Onward(coin, 0, m_foreign)}), false);
        // Taken while the block holding m_spent is still the tip; the MineBlock call at the end
        // moves the tip on.
        m_block_hash = TipHash();
        m_block_height = TipHeightNow();
        // Spends the same output as m_spent but pays the wallet's own script, so that the wallet
        // can sign m_child on top of it. Neither is published or added here.
        m_late = MakeTransactionRef(SignedByWallet({{coin, 0}}, {Onward(coin, 0, WalletScript(), 2)}));
        m_child = MakeTransactionRef(SignedByWallet({{m_late, 0}}, {Onward(m_late, 0, WalletScript())}));
        MineBlock();
    }

    /** The late spend and its child are conflicted by the spent coin's block, in memory and as stored. */
    void ExpectLateAndChildConflicted()
    {
        for (const CTransactionRef& tx : {m_late, m_child}) {
            SCOPED_TRACE(tx->GetHash().GetHex());
            const auto* conflicted{std::get_if<TxStateBlockConflicted>(&Record(tx->GetHash())->m_state)};
            ASSERT_NE(conflicted, nullptr) << TxStateText(Record(tx->GetHash())->m_state);
            EXPECT_EQ(conflicted->conflicting_block_hash, m_block_hash);
            EXPECT_EQ(conflicted->conflicting_block_height, m_block_height);
            // The depth counts blocks from the conflicting one to the tip, negated. With the
            // conflict at height h and one block mined after it, that is -((h + 1) - h + 1) = -2.
            EXPECT_EQ(m_wallet->TxDepthInMainChain(*Record(tx->GetHash())), -2);
            EXPECT_TRUE(Stored(tx->GetHash())->isBlockConflicted());
        }
        EXPECT_TRUE(Record(m_spent->GetHash())->isConfirmed());
        // The log names m_late alone, as it shares the input with m_spent. The child spends
        // nothing of that coin and is conflicted only through its parent.
        EXPECT_GE(LineIndex("[w] Transaction " + m_spent->GetHash().GetHex() + " (in block " + m_block_hash.GetHex() +
                            ") conflicts with wallet transaction " + m_late->GetHash().GetHex()),
                  0);
    }

    CTransactionRef m_spent;
    CTransactionRef m_late;
    CTransactionRef m_child;
    uint256 m_block_hash;
    int32_t m_block_height{-1};
};

TEST_F(LateConflictTest, ARecordWhoseInputABlockAlreadySpentIsConflictedByThatBlockWithItsChild)
{
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    // The child comes first, while its parent is unknown to the wallet, and so stays inactive.
    // Adding the parent must then carry the conflict down to a record already held.
    ASSERT_TRUE(m_wallet->AddToWallet(m_child, TxStateInactive{}));
    EXPECT_TRUE(Record(m_child->GetHash())->isInactive());
    ASSERT_TRUE(m_wallet->AddToWallet(m_late, TxStateInactive{}));
    ExpectLateAndChildConflicted();
}

TEST_F(LateConflictTest, TheSweepConflictsRecordsHeldUnconfirmedWhoseInputABlockSpent)
{
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    ASSERT_TRUE(m_wallet->AddToWallet(m_late, TxStateInactive{}));
    ASSERT_TRUE(m_wallet->AddToWallet(m_child, TxStateInactive{}));
    // As a file of a build that did not conflict them holds them, and a load reads them.
    for (const CTransactionRef& tx : {m_late, m_child}) {
        // Sets the state directly and stores it, because going through AddToWallet again would
        // conflict the record at once and leave the sweep nothing to do.
        CWalletTx& wtx{m_wallet->mapWallet.at(tx->GetHash())};
        wtx.m_state = TxStateInactive{};
        ASSERT_TRUE(WalletBatch{m_wallet->GetWalletDatabase()}.StoreTx(wtx));
        ASSERT_TRUE(Stored(tx->GetHash())->isInactive());
    }
    m_wallet->MarkConflictedByConfirmedSpenders();
    ExpectLateAndChildConflicted();
}

} // namespace
