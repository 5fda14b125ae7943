// The loaded-wallet list of a wallet context over a real node's chain interface: registration with the key
// managers' signals forwarded, unregistration that detaches the wallet first, the load callbacks, the wait for a
// released wallet's destruction, and the "wallet" start-up setting in the node's settings file.

#include <wallet/loaded_wallets.h>

#include <common/settings.h>
#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <wallet/context.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>

#include <node_init/node_interfaces_fixture.h>
#include <wallet/wallet_object_test_util.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

using namespace wallet;

namespace {

// Runs every case against a wallet context bound to a chain interface over the fixture's own node,
// so wallet registration, notifications and settings writes go through the code the node uses.
// Tests put wallets from MakeLoadableWallet into m_context and read the start-up list back through
// m_chain, or from the settings file itself when it matters whether a write took place.
class LoadedWalletsTest : public iface_test::NodeInterfacesTest
{
protected:
    void SetUp() override
    {
        NodeInterfacesTest::SetUp();
        MakeChainstate();
        // The node and its chainstate must exist before the interface over them. m_context gets a
        // bare pointer, so m_chain has to outlive every use of the context.
        m_chain = interfaces::MakeChain(m_node);
        m_context.chain = m_chain.get();
        m_context.args = m_node.args;
    }

    void TearDown() override
    {
        // Order matters here: queued validation callbacks run out first, so none is pending when
        // the context drops its wallets, and the wallets go before m_chain, since each was
        // constructed with a bare pointer to it.
        m_chain->flushValidationQueue();
        m_context.wallets.clear();
        m_chain.reset();
        NodeInterfacesTest::TearDown();
    }

    /** A descriptor wallet over its own SQLite file, released the way every loaded wallet is. */
    std::shared_ptr<CWallet> MakeLoadableWallet(const std::string& name)
    {
        // The custom deleter rules out std::make_shared. The release tests further down depend on
        // it, as they destroy their wallet the same way a loaded one is destroyed.
        std::shared_ptr<CWallet> wallet{
            new CWallet{m_chain.get(), name, wallet_object_test::OpenSQLiteWallet(m_dir / "wallets" / name)},
            FreeWalletInstance};
        // The pool size and the descriptor flag are set before the key managers are created; set
        // afterwards, they would come too late for whatever that step generates.
        wallet->m_keypool_size = 2;
        wallet->InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
        wallet->SetupDescriptorScriptPubKeyMans();
        return wallet;
    }

    common::SettingsValue WalletSetting() { return m_chain->rwSettingValue("wallet"); }
    void SetWalletSetting(const common::SettingsValue& value)
    {
        // Only the value in memory changes, so a settings file found later in a test was written
        // by the function under test and not by this preparation.
        ASSERT_TRUE(m_chain->overwriteRwSetting("wallet", value, interfaces::SettingsAction::SKIP_WRITE));
    }
    // Takes setting values and not strings, so that a list can mix names with entries of another
    // kind, such as the number 7.
    static common::SettingsValue Names(const std::vector<common::SettingsValue>& entries)
    {
        common::SettingsValue array{common::SettingsValue::Array};
        for (const auto& entry : entries) array.AppendElement(entry);
        return array;
    }
    fs::path SettingsFile() const { return NetDir() / "settings.json"; }

    std::unique_ptr<interfaces::Chain> m_chain;
    WalletContext m_context;
};

TEST_F(LoadedWalletsTest, RegisteredWalletsAreListedOnceInOrderAndFoundByExactName)
{
    auto w1{MakeLoadableWallet("w1")};
    auto w2{MakeLoadableWallet("w2")};
    int availability_signals{0};
    // Counts signals of w1 only. Registering w1 raises the count to 1; registering w2 signals on
    // w2 and leaves it there; the second, refused registration of w1 must not signal again, so 1
    // is still expected.
    boost::signals2::scoped_connection counted{
        w1->NotifyAddressAvailabilityChanged.connect([&] { ++availability_signals; })};

    EXPECT_TRUE(RegisterWallet(m_context, w1));
    EXPECT_EQ(availability_signals, 1);
    EXPECT_TRUE(RegisterWallet(m_context, w2));
    EXPECT_FALSE(RegisterWallet(m_context, w1));
    EXPECT_EQ(availability_signals, 1);
    EXPECT_EQ(LoadedWallets(m_context), (std::vector<std::shared_ptr<CWallet>>{w1, w2}));

    EXPECT_EQ(FindLoadedWallet(m_context, "w2"), w2);
    EXPECT_EQ(FindLoadedWallet(m_context, "W1"), nullptr);
    uint64_t count{0};
    // A null result has two meanings, and the count tells them apart: with two wallets the answer
    // is null and 2, as the choice would be ambiguous; with one it is that wallet and 1; with none
    // it is null and 0.
    EXPECT_EQ(SoleLoadedWallet(m_context, count), nullptr);
    EXPECT_EQ(count, 2u);

    EXPECT_TRUE(UnregisterWallet(m_context, w2, std::nullopt));
    EXPECT_EQ(SoleLoadedWallet(m_context, count), w1);
    EXPECT_EQ(count, 1u);
    EXPECT_TRUE(UnregisterWallet(m_context, w1, std::nullopt));
    EXPECT_EQ(SoleLoadedWallet(m_context, count), nullptr);
    EXPECT_EQ(count, 0u);
}

TEST_F(LoadedWalletsTest, RegisteringForwardsTheActiveManagersSignals)
{
    auto wallet{MakeLoadableWallet("w1")};
    ASSERT_TRUE(RegisterWallet(m_context, wallet));
    // The signals are raised by hand on one active manager. The test connects to the wallet's
    // signals alone, so whatever arrives there has passed through the forwarding set up by
    // RegisterWallet.
    ScriptPubKeyMan* manager{wallet->ScriptPubKeyManFor(OutputType::MLDSA87, /*internal=*/false)};
    ASSERT_NE(manager, nullptr);

    std::vector<bool> watch_only;
    int availability{0};
    // Connected after the registration, which itself signals a change of address availability. The
    // single signal expected below is therefore the one from AddressSupplyChanged.
    boost::signals2::scoped_connection c1{
        wallet->NotifyWatchOnlyChanged.connect([&](bool has) { watch_only.push_back(has); })};
    boost::signals2::scoped_connection c2{wallet->NotifyAddressAvailabilityChanged.connect([&] { ++availability; })};
    manager->WatchOnlyStatusChanged(true);
    manager->AddressSupplyChanged();
    EXPECT_EQ(watch_only, std::vector<bool>{true});
    EXPECT_EQ(availability, 1);

    // The birth time only moves back. Starting at 5000, a first key at 7000 is later and ignored,
    // while one at 1234 is earlier and becomes the new value.
    wallet->m_wallet_birth_time = 5000;
    manager->FirstKeyTimeChanged(manager, 7000);
    EXPECT_EQ(wallet->m_wallet_birth_time.load(), 5000);
    manager->FirstKeyTimeChanged(manager, 1234);
    EXPECT_EQ(wallet->m_wallet_birth_time.load(), 1234);
    EXPECT_TRUE(UnregisterWallet(m_context, wallet, std::nullopt));
}

TEST_F(LoadedWalletsTest, UnregisteringDetachesTheWalletFirstListedOrNot)
{
    Mine(3);
    // Notifications for the three mined blocks are delivered before a wallet subscribes, so the
    // tip handed to each wallet below is not followed by stale ones from this mining.
    m_chain->flushValidationQueue();
    for (const bool listed : {true, false}) {
        auto wallet{MakeLoadableWallet(listed ? "listed" : "stray")};
        wallet->SetLastBlockProcessed(TipHeightNow(), TipHash());
        // The handler stands for the live subscription to the chain. UnregisterWallet has to drop
        // it for a wallet that was never listed too, which is why the stray wallet gets one as
        // well.
        wallet->m_chain_handler = m_chain->subscribeNotifications(wallet);
        if (listed) {
            ASSERT_TRUE(RegisterWallet(m_context, wallet));
        }

        // The unload slot may use the list: the context's mutex is free by then and the wallet gone from it.
        std::optional<size_t> listed_at_unload;
        boost::signals2::scoped_connection unload{
            wallet->NotifyUnload.connect([&] { listed_at_unload = LoadedWallets(m_context).size(); })};
        EXPECT_EQ(UnregisterWallet(m_context, wallet, std::nullopt), listed);
        EXPECT_EQ(wallet->m_chain_handler, nullptr);
        EXPECT_TRUE(wallet_object_test::StoredValue(wallet->GetWalletDatabase(), "bestblock").has_value());
        // For the listed wallet, 0 shows that it had already left the list when the signal came.
        // For the stray one the optional stays empty: UnregisterWallet detaches it and returns
        // false without signalling an unload.
        EXPECT_EQ(listed_at_unload, listed ? std::optional<size_t>{0} : std::nullopt);
        EXPECT_TRUE(LoadedWallets(m_context).empty());
    }
}

TEST_F(LoadedWalletsTest, LoadCallbacksLeaveExactlyWhenTheirHandleGoes)
{
    // Three lambdas with the same text still have three distinct types. A std::function cannot be
    // compared with another, so the type of its target is what identifies each registered
    // callback.
    auto first{[](auto&&) {}};
    auto second{[](auto&&) {}};
    auto third{[](auto&&) {}};
    auto h1{HandleLoadWallet(m_context, first)};
    auto h2{HandleLoadWallet(m_context, second)};
    auto h3{HandleLoadWallet(m_context, third)};
    const auto types{[&] {
        std::vector<const std::type_info*> out;
        for (const LoadWalletCallback& cb : m_context.load_callbacks) out.push_back(&cb.target_type());
        return out;
    }};
    ASSERT_EQ(types().size(), 3u);
    // Dropping the middle handle removes that callback and no neighbour, and the remaining two
    // keep their order.
    h2.reset();
    EXPECT_EQ(types(), (std::vector<const std::type_info*>{&typeid(first), &typeid(third)}));
    // The handle is disconnected and then destroyed, so its removal is asked for twice. The second
    // request must find nothing to remove and leave the third callback in the list.
    h1->disconnect();
    h1.reset();
    EXPECT_EQ(types(), (std::vector<const std::type_info*>{&typeid(third)}));

    // Calling an empty callback throws out of the walk.
    auto empty{HandleLoadWallet(m_context, LoadWalletCallback{})};
    auto wallet{MakeLoadableWallet("w1")};
    EXPECT_THROW(NotifyLoadWalletHandlers(m_context, wallet), std::bad_function_call);
    empty.reset();
    EXPECT_NO_THROW(NotifyLoadWalletHandlers(m_context, wallet));
}

TEST_F(LoadedWalletsTest, ReleasingTheLastReferenceReturnsAfterTheDestruction)
{
    auto wallet{MakeLoadableWallet("w1")};
    const std::weak_ptr<CWallet> watch{wallet};
    // The move gives up this test's reference. One kept here would be a holder the call waits for
    // and that nobody releases, so it would not return. The weak pointer does not count as a
    // holder.
    ReleaseWalletAndWait(std::move(wallet));
    EXPECT_TRUE(watch.expired());
}

TEST_F(LoadedWalletsTest, ReleasingWaitsForTheOtherHolder)
{
    auto wallet{MakeLoadableWallet("w1")};
    const std::weak_ptr<CWallet> watch{wallet};
    std::shared_ptr<CWallet> holder{wallet};
    std::atomic<bool> expired_on_return{false};
    std::thread waiter{[&] {
        // The thread empties the test's own variable, which it captured by reference, so the main
        // thread must not use it from here on and works through holder and watch.
        ReleaseWalletAndWait(std::move(wallet));
        expired_on_return = watch.expired();
    }};
    // Once the name is in the release set the waiter has dropped its reference and waits for this one.
    while (true) {
        {
            // The mutex is held for a single look and released before the yield, so the waiter can
            // get in to add the name. The use count falls from 2 to 1 when only holder is left.
            std::lock_guard lock{g_wallets_being_released_mutex};
            if (g_wallets_being_released.contains("w1") && watch.use_count() == 1) break;
        }
        std::this_thread::yield();
    }
    EXPECT_FALSE(watch.expired());
    // This drops the last reference, so the destruction runs on this thread while the other waits
    // for it. Joining first makes the flag final before it is read.
    holder.reset();
    waiter.join();
    EXPECT_TRUE(expired_on_return);
}

TEST_F(LoadedWalletsTest, TheStartupSettingListsEachNameOnce)
{
    EXPECT_TRUE(WalletSetting().IsNull());
    EXPECT_TRUE(AddWalletSetting(*m_chain, "w1"));
    EXPECT_EQ(WalletSetting().WriteJson(), R"(["w1"])");
    ASSERT_TRUE(fs::exists(SettingsFile()));

    // A name already listed is not written again: the file removed here stays away.
    fs::remove(SettingsFile());
    // Success means that the name is in the list afterwards, not that something was written, so a
    // repeated call returns true as well.
    EXPECT_TRUE(AddWalletSetting(*m_chain, "w1"));
    EXPECT_FALSE(fs::exists(SettingsFile()));
    EXPECT_TRUE(AddWalletSetting(*m_chain, "w2"));
    EXPECT_EQ(WalletSetting().WriteJson(), R"(["w1","w2"])");
    EXPECT_TRUE(fs::exists(SettingsFile()));
}

TEST_F(LoadedWalletsTest, AValueOfAnotherKindBecomesAListOnAddAndStaysOnRemove)
{
    // A plain string is not a list, even when it equals the name. Removal succeeds and leaves it
    // alone, while adding replaces it with a new list holding just the added name.
    SetWalletSetting(common::SettingsValue{"w1"});
    EXPECT_TRUE(RemoveWalletSetting(*m_chain, "w1"));
    EXPECT_EQ(WalletSetting().WriteJson(), R"("w1")");
    EXPECT_TRUE(AddWalletSetting(*m_chain, "w1"));
    EXPECT_EQ(WalletSetting().WriteJson(), R"(["w1"])");
}

TEST_F(LoadedWalletsTest, ANameListedTwiceGoesInOneRemoval)
{
    // Both "w1" entries must go in one pass, and the number must survive although it is no name:
    // ["w1","w2","w1",7] becomes ["w2",7]. The file is then parsed to show that the disk holds the
    // same list.
    SetWalletSetting(Names({"w1", "w2", "w1", 7}));
    EXPECT_TRUE(RemoveWalletSetting(*m_chain, "w1"));
    EXPECT_EQ(WalletSetting().WriteJson(), R"(["w2",7])");
    common::SettingsValue on_disk;
    std::string text;
    {
        std::ifstream file{SettingsFile()};
        text.assign(std::istreambuf_iterator<char>{file}, {});
    }
    ASSERT_TRUE(on_disk.ParseJson(text)) << text;
    EXPECT_EQ(on_disk["wallet"].WriteJson(), R"(["w2",7])");

    // Nothing left to remove: no write, and success.
    fs::remove(SettingsFile());
    EXPECT_TRUE(RemoveWalletSetting(*m_chain, "w1"));
    EXPECT_FALSE(fs::exists(SettingsFile()));
}

TEST_F(LoadedWalletsTest, TheStartupFlagDecidesTheSettingAndFailedWritesWarn)
{
    std::vector<bilingual_str> warnings;
    // The flag has three states: empty leaves the setting untouched, true adds the name, and false
    // removes it. Removing the last name leaves an empty list, not an unset value.
    ApplyLoadOnStartSetting(*m_chain, "w1", std::nullopt, warnings);
    EXPECT_TRUE(WalletSetting().IsNull());
    ApplyLoadOnStartSetting(*m_chain, "w1", true, warnings);
    EXPECT_EQ(WalletSetting().WriteJson(), R"(["w1"])");
    ApplyLoadOnStartSetting(*m_chain, "w1", false, warnings);
    EXPECT_EQ(WalletSetting().WriteJson(), R"([])");
    EXPECT_TRUE(warnings.empty());

    // A directory where the temporary settings file goes makes every write fail, and the setting stays as the file
    // holds it: each later call that needs the change tries the write again, and warns again.
    fs::create_directories(NetDir() / "settings.json.tmp");
    ApplyLoadOnStartSetting(*m_chain, "w1", true, warnings);
    EXPECT_EQ(WalletSetting().WriteJson(), R"([])");
    ApplyLoadOnStartSetting(*m_chain, "w1", true, warnings);
    // Nothing to remove: no write, no warning.
    ApplyLoadOnStartSetting(*m_chain, "w1", false, warnings);
    fs::remove(NetDir() / "settings.json.tmp");
    // With the obstacle gone for one call, the name is really stored and no warning is added. The
    // removal after it then has something to remove, and its write fails.
    ApplyLoadOnStartSetting(*m_chain, "w1", true, warnings);
    fs::create_directories(NetDir() / "settings.json.tmp");
    ApplyLoadOnStartSetting(*m_chain, "w1", false, warnings);
    EXPECT_EQ(WalletSetting().WriteJson(), R"(["w1"])");
    const std::string adding{"Wallet load on startup setting could not be updated, so wallet may not be loaded next "
                             "node startup. Is a directory"};
    const std::string removing{"Wallet load on startup setting could not be updated, so wallet may still be loaded "
                               "next node startup. Is a directory"};
    // Three warnings remain from the six calls since the obstacle first appeared: two failed
    // additions and the final failed removal. The removal with nothing to do and the addition that
    // went through stay silent.
    std::vector<std::string> texts;
    for (const bilingual_str& warning : warnings) texts.push_back(warning.untranslated);
    EXPECT_EQ(texts, (std::vector<std::string>{adding, adding, removing}));
}

TEST_F(LoadedWalletsTest, UnregisteringWithTheFlagUpdatesTheSetting)
{
    auto wallet{MakeLoadableWallet("w1")};
    SetWalletSetting(Names({"w1"}));
    ASSERT_TRUE(RegisterWallet(m_context, wallet));
    std::vector<bilingual_str> warnings;
    // Passing false takes the name out of the start-up list as part of unregistering, so the list
    // seeded with "w1" ends empty without a separate call.
    EXPECT_TRUE(UnregisterWallet(m_context, wallet, false, warnings));
    EXPECT_EQ(WalletSetting().WriteJson(), R"([])");
    EXPECT_TRUE(warnings.empty());
}

} // namespace
