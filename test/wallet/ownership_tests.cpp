// Ownership and solving: scripts the cache lacks ask no manager, the largest answer of several managers, outpoints,
// debits under filters and past the money range, solving providers, descriptors, private keys and the extended
// public keys of the active descriptors.

#include <wallet/wallet.h>

#include <script/sign.h>

#include <wallet/wallet_registry_test_util.h>

#include <gtest/gtest.h>

using namespace wallet;
using namespace wallet_registry_test;

namespace {

// Checks how a wallet decides which scripts, outputs and spent amounts are its own. Most tests
// register managers whose answers are fixed in advance, map their scripts to them in the wallet's
// cache, and then put ownership questions to the wallet. Outpoint and debit questions take one
// more step: the wallet looks the spent transaction up in its own map and judges the script of the
// output it finds there. The later tests use real descriptor managers derived from one test master
// key, and a wallet created without the descriptor flag. Managers and transactions are added
// before the wallet mutex is taken for the queries.
class OwnershipTest : public RegistryWalletTest
{
protected:
    void SetUp() override
    {
        RegistryWalletTest::SetUp();
        m_wallet = BlankWallet();
    }
    void TearDown() override
    {
        // The wallet goes before the base fixture is torn down, the reverse of the order in SetUp.
        m_wallet.reset();
        RegistryWalletTest::TearDown();
    }

    /** Registers a manager with the answers under the id byte and caches its scripts. */
    AnsweringManager& AddManager(uint8_t id_byte, std::map<CScript, OwnershipType> answers)
    {
        auto manager{std::make_unique<AnsweringManager>(*m_wallet, answers)};
        // The reference is taken while the pointer still owns the manager; registration moves that
        // pointer into the wallet, so the reference is good only as long as the wallet keeps the
        // manager.
        AnsweringManager& out{*manager};
        std::set<CScript> scripts;
        for (const auto& [script, answer] : answers) scripts.insert(script);
        EXPECT_TRUE(m_wallet->RegisterScriptPubKeyMan(wallet_object_test::FilledHash(id_byte), std::move(manager)));
        // Registration alone does not make the scripts findable: lookups go through this cache.
        m_wallet->CacheNewScripts(scripts, &out);
        return out;
    }

    /** A wallet transaction paying the outputs. */
    CTransactionRef AddWalletTx(uint8_t seed, const std::vector<CTxOut>& outputs)
    {
        CMutableTransaction mtx{wallet_object_test::SpendingTx(seed, 1, 0)};
        mtx.vout = outputs;
        const CTransactionRef tx{MakeTransactionRef(mtx)};
        // The entry is built in place under the transaction's own hash, which is how an outpoint
        // later finds it.
        m_wallet->mapWallet.emplace(std::piecewise_construct, std::forward_as_tuple(tx->GetHash()),
                                    std::forward_as_tuple(tx, TxStateInactive{}));
        return tx;
    }

    // The inputs carry outpoints but no amounts, so a debit can come only from the transactions
    // the wallet holds.
    static CTransaction Spending(const std::vector<COutPoint>& prevouts)
    {
        CMutableTransaction mtx;
        for (const COutPoint& prevout : prevouts) mtx.vin.emplace_back(prevout);
        mtx.vout.emplace_back(1, BuildScriptFrom(OP_TRUE));
        return CTransaction{mtx};
    }

    std::unique_ptr<CWallet> m_wallet;
    // The three scripts differ only in the fill byte of their 20-byte push; what the wallet thinks
    // of each depends on the answers a test hands to its managers.
    const CScript m_spendable{BuildScriptFrom(OP_1, std::vector<unsigned char>(20, 1))};
    const CScript m_watched{BuildScriptFrom(OP_1, std::vector<unsigned char>(20, 2))};
    const CScript m_foreign{BuildScriptFrom(OP_1, std::vector<unsigned char>(20, 3))};
};

TEST_F(OwnershipTest, AScriptTheCacheLacksAsksNoManager)
{
    // The manager would claim the script, but it never reported it.
    auto manager{std::make_unique<AnsweringManager>(*m_wallet, std::map<CScript, OwnershipType>{
                                                                   {m_foreign, ISMINE_SPENDABLE}})};
    AnsweringManager& silent{*manager};
    // Registered directly rather than through AddManager, so nothing maps m_foreign to this
    // manager.
    EXPECT_TRUE(m_wallet->RegisterScriptPubKeyMan(uint256::ONE, std::move(manager)));
    AnsweringManager& known{AddManager(2, {{m_spendable, ISMINE_SPENDABLE}})};
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    EXPECT_EQ(m_wallet->ScriptOwnership(m_foreign), ISMINE_NO);
    EXPECT_TRUE(m_wallet->ScriptPubKeyMansForScript(m_foreign).empty());
    EXPECT_EQ(m_wallet->SolvingProviderFor(m_foreign), nullptr);
    // The second manager is cached, but for another script, so its counters must stay at zero too.
    EXPECT_EQ(silent.m_questions + known.m_questions + silent.m_solve_questions + known.m_solve_questions, 0);
}

TEST_F(OwnershipTest, AScriptKnownToTwoManagersAnswersTheLarger)
{
    struct Row {
        OwnershipType first, second, expected;
    };
    const std::vector<Row> rows{
        {ISMINE_WATCHED, ISMINE_SPENDABLE, ISMINE_SPENDABLE},
        {ISMINE_SPENDABLE, ISMINE_NO, ISMINE_SPENDABLE},
        {ISMINE_NO, ISMINE_WATCHED, ISMINE_WATCHED},
    };
    // Managers of earlier rows stay registered, so each one needs a fresh id: the rows use 10 and
    // 11, 12 and 13, then 14 and 15.
    uint8_t id{10};
    for (const Row& row : rows) {
        AnsweringManager& a{AddManager(id++, {{m_spendable, row.first}})};
        AnsweringManager& b{AddManager(id++, {{m_spendable, row.second}})};
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        EXPECT_EQ(m_wallet->ScriptOwnership(m_spendable), row.expected);
        EXPECT_EQ(m_wallet->ScriptPubKeyMansForScript(m_spendable).count(&b), 1u);
        EXPECT_EQ(m_wallet->ScriptPubKeyMansForScript(m_spendable).count(&a), 1u);
        // Without this, the third row would still reach the first row's managers and get
        // ISMINE_SPENDABLE instead of ISMINE_WATCHED.
        m_wallet->m_cached_script_managers.clear();
    }
}

TEST_F(OwnershipTest, OutpointsOutputsAndDebitsFollowTheOwnershipOfThePaidScripts)
{
    AddManager(1, {{m_spendable, ISMINE_SPENDABLE}, {m_watched, ISMINE_WATCHED}});
    const CTransactionRef paid{AddWalletTx(1, {CTxOut{1000, m_spendable}, CTxOut{2000, m_foreign},
                                               CTxOut{3000, m_watched}})};
    const CTransactionRef foreign{AddWalletTx(2, {CTxOut{500, m_foreign}})};
    const Txid unknown{Txid::FromUint256(wallet_object_test::FilledHash(0x77))};
    std::lock_guard lock{m_wallet->m_wallet_mutex};

    struct Row {
        COutPoint outpoint;
        OwnershipType expected;
    };
    // The paid transaction has outputs 0 to 2, so index 3 is one past the end and must answer
    // ISMINE_NO, just as an unknown transaction does.
    const std::vector<Row> rows{
        {{paid->GetHash(), 0}, ISMINE_SPENDABLE}, {{paid->GetHash(), 1}, ISMINE_NO},
        {{paid->GetHash(), 2}, ISMINE_WATCHED},   {{paid->GetHash(), 3}, ISMINE_NO},
        {{unknown, 0}, ISMINE_NO},
    };
    for (const Row& row : rows) EXPECT_EQ(m_wallet->OutpointOwnership(row.outpoint), row.expected) << row.outpoint.n;
    EXPECT_TRUE(m_wallet->TxHasOwnedOutput(*paid));
    EXPECT_FALSE(m_wallet->TxHasOwnedOutput(*foreign));
    EXPECT_EQ(m_wallet->DestinationOwnership(ForeignDestination(1)), ISMINE_NO);

    const CTransaction spend{Spending({{paid->GetHash(), 0}, {paid->GetHash(), 1}, {paid->GetHash(), 2},
                                       {paid->GetHash(), 3}, {unknown, 0}})};
    // The five inputs are worth 1000 spendable, 2000 foreign, 3000 watched and nothing for the
    // last two. The foreign 2000 never counts, so ISMINE_ALL gives 1000 + 3000 = 4000, and adding
    // ISMINE_USED changes nothing.
    const std::vector<std::pair<unsigned int, CAmount>> debits{
        {ISMINE_NO, 0}, {ISMINE_SPENDABLE, 1000}, {ISMINE_WATCHED, 3000}, {ISMINE_ALL, 4000},
        {ISMINE_ALL | ISMINE_USED, 4000},
    };
    for (const auto& [filter, debit] : debits) EXPECT_EQ(m_wallet->GetDebit(spend, filter), debit) << filter;
    // Being in the wallet's map is not enough: the spent output must also be owned.
    EXPECT_EQ(m_wallet->GetDebit(Spending({{foreign->GetHash(), 0}}), ISMINE_ALL), 0);
}

TEST_F(OwnershipTest, ADebitPastTheMoneyRangeThrows)
{
    AddManager(1, {{m_spendable, ISMINE_SPENDABLE}});
    // The first two outputs are 1.1e15 and 1.0e15, together 2.1e15, which is MAX_MONEY. Each
    // output is in range by itself; only the sum with the third, worth 1, goes past the limit.
    const CAmount large{1'100'000'000'000'000};
    const CTransactionRef paid{AddWalletTx(1, {CTxOut{large, m_spendable}, CTxOut{large - 100'000'000'000'000,
                                                                                   m_spendable},
                                               CTxOut{1, m_spendable}})};
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    // Exactly the whole supply is still a valid amount.
    EXPECT_EQ(m_wallet->GetDebit(Spending({{paid->GetHash(), 0}, {paid->GetHash(), 1}}), ISMINE_ALL), MAX_MONEY);
    // Caught by hand so that the message can be compared as well as the type.
    try {
        m_wallet->GetDebit(Spending({{paid->GetHash(), 0}, {paid->GetHash(), 1}, {paid->GetHash(), 2}}),
                           ISMINE_ALL);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "GetDebit: value out of range");
    }
}

TEST_F(OwnershipTest, DescriptorWalletsSolveTheirScriptsAndFindTheirKeys)
{
    auto* receive{SetupOne(*m_wallet, OutputType::BECH32, false)};
    SetupOne(*m_wallet, OutputType::BECH32, true);
    const CTxDestination dest{NewDestination(*m_wallet)};
    const CScript script{ScriptForDestination(dest)};
    std::lock_guard lock{m_wallet->m_wallet_mutex};

    // Comparing the whole set also shows that the change manager does not claim a receive script.
    EXPECT_EQ(m_wallet->ScriptPubKeyMansForScript(script), (std::set<ScriptPubKeyMan*>{receive}));
    const auto provider{m_wallet->SolvingProviderFor(script)};
    // Must stop the test on null, since the provider is dereferenced next.
    ASSERT_TRUE(provider);
    CPubKey pubkey;
    // The key found here is used again below, as an example of a derived key.
    EXPECT_TRUE(provider->GetPubKeyById(KeyIdFromWitnessV0KeyHash(std::get<WitnessV0KeyHash>(dest)), pubkey));
    const std::vector<WalletDescriptor> descriptors{m_wallet->DescriptorsForScript(script)};
    ASSERT_EQ(descriptors.size(), 1u);
    EXPECT_EQ(descriptors[0].id, receive->ManagerId());
    EXPECT_TRUE(m_wallet->DescriptorsForScript(m_foreign).empty());

    const CKey& master{TestMasterKey().m_key};
    EXPECT_EQ(m_wallet->GetKey(master.ComputePubKey().GetID()), master);
    EXPECT_EQ(m_wallet->GetKey(pubkey.GetID()), std::nullopt); // a derived key is not held, only the master key
    // Receive and change descriptors come from the same master key: it is listed once.
    EXPECT_EQ(m_wallet->GetActiveHDPubKeys(), (std::set<ExtPubKey>{TestMasterKey().ToPublic()}));
}

TEST_F(OwnershipTest, DescriptorOnlyQueriesStopALegacyWallet)
{
    // Zero flags leave WALLET_FLAG_DESCRIPTORS unset.
    auto legacy{OpenWallet("legacy", uint64_t{0})};
    // The death statement runs in a child process, so this process survives to try the second
    // query; the pattern ties the abort to the flag check.
    EXPECT_DEATH(legacy->GetKey(CKeyID{}), "IsWalletFlagSet\\(WALLET_FLAG_DESCRIPTORS\\)");
    EXPECT_DEATH(legacy->GetActiveHDPubKeys(), "IsWalletFlagSet\\(WALLET_FLAG_DESCRIPTORS\\)");
}

} // namespace
