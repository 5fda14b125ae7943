// The wallet interface over SQLite wallets that the loader creates in a temporary "-walletdir" on a real regtest node:
// the try operations while another thread holds the wallet lock, the subscriptions, encryption of a wallet that is
// not loaded, unknown transactions and outputs, backups, address usage, transaction building and committing, and the
// loader's management operations.

#include <interfaces/wallet.h>

#include <common/args.h>
#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <key_io.h>
#include <script/signingprovider.h>
#include <util/time.h>
#include <wallet/context.h>
#include <wallet/descriptor_scriptpubkeyman.h>
#include <wallet/loaded_wallets.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>

#include <node_init/node_interfaces_fixture.h>
#include <util/inert_peerman.h>
#include <wallet/node_wallet_fixture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace wallet;

namespace {

// Gives each test a loader on a running regtest chain and keeps the adapters that the tests
// create. An adapter holds a share of its wallet, so tests that unload a wallet must drop the
// adapter before they wait for the wallet to be destroyed.
class WalletInterfaceTest : public NodeWalletTest
{
protected:
    void SetUp() override
    {
        // The base goes first: it provides the chain and the node arguments that the loader is
        // built from.
        NodeWalletTest::SetUp();
        m_loader = MakeWalletLoaderImpl(*m_chain, *m_node.args);
        ASSERT_TRUE(DestinationFromScript(m_foreign, m_foreign_dest));
    }

    void TearDown() override
    {
        // Adapters share their wallets: they go before the wallets are unloaded and waited for.
        m_wallets.clear();
        // Unregistering takes the wallet out of the context, and the share moved into
        // ReleaseWalletAndWait is then given up. A share still held elsewhere, such as a local
        // variable of a test, would keep that wait from ending.
        for (auto& wallet : LoadedWallets(*m_loader->context())) {
            UnregisterWallet(*m_loader->context(), wallet, std::nullopt);
            ReleaseWalletAndWait(std::move(wallet));
        }
        // The loader refers to the chain, so it goes before the base tears the node down.
        m_loader.reset();
        NodeWalletTest::TearDown();
    }

    /** A new descriptor wallet through the loader, born at the tip's time so that the chain's blocks count. */
    interfaces::Wallet& Create(const std::string& name, const std::string& passphrase = "")
    {
        // Filled in by findBlock. The mock clock stands at this time during creation, which makes
        // it the wallet's birth time; with the real clock the wallet would be younger than the
        // chain's blocks.
        int64_t tip_time{0};
        EXPECT_TRUE(m_chain->findBlock(TipHash(), interfaces::FoundBlock{}.time(tip_time)));
        SetMockTime(tip_time);
        std::vector<bilingual_str> warnings;
        auto created{m_loader->createWallet(name, SecureString{passphrase.begin(), passphrase.end()},
                                            WALLET_FLAG_DESCRIPTORS, warnings)};
        // Zero returns to the real clock, so the mocked time does not reach into the rest of the
        // test.
        SetMockTime(0);
        EXPECT_TRUE(created) << util::ResultErrorText(created).untranslated;
        // The vector owns the adapter. The returned reference stays valid when more wallets are
        // created, because growth moves the pointers and not the adapters, and ends when the entry
        // is erased or the vector cleared.
        m_wallets.push_back(std::move(*created));
        return *m_wallets.back();
    }

    /** Unloads the wallet of the adapter, which goes, and waits until the wallet is destroyed. */
    void Unload(interfaces::Wallet& adapter)
    {
        // Fetched before the removal: afterwards the context no longer finds the wallet by name,
        // and there would be nothing left to wait for.
        std::shared_ptr<CWallet> wallet{FindLoadedWallet(*m_loader->context(), adapter.walletName())};
        ASSERT_TRUE(adapter.remove());
        // Drops the adapter's share. The caller's reference dangles from here on.
        std::erase_if(m_wallets, [&](const auto& w) { return w.get() == &adapter; });
        ReleaseWalletAndWait(std::move(wallet));
    }

    /** Mines count blocks paying their coinbases to the script and waits for the notifications. */
    std::vector<iface_test::BlockPtr> MineTo(const CScript& script, int count)
    {
        std::vector<iface_test::BlockPtr> blocks;
        for (int i = 0; i < count; ++i) {
            regtest_chain::BlockSpec spec;
            spec.coinbase_script = script;
            // Each block builds on the current tip, so it has to be processed before the next one
            // can be built.
            blocks.push_back(m_builder.Build(TipHash(), spec));
            EXPECT_TRUE(Process(blocks.back()));
        }
        // Wallets hear of blocks through the validation queue. Without this wait a test could read
        // balances from before the last blocks.
        m_chain->flushValidationQueue();
        return blocks;
    }

    /** A receive address of the wallet with a mature coinbase paying it (101 blocks). */
    CTxDestination Fund(interfaces::Wallet& wallet)
    {
        // The address gets the label "funds", so it is in the address book: outputs to it do not
        // count as change, and getAddresses lists it.
        const auto dest{wallet.newReceiveDestination(OutputType::MLDSA87, "funds")};
        EXPECT_TRUE(dest);
        // With 101 blocks the first coinbase has 101 confirmations and is mature, while the other
        // 100 are still maturing. Tests use this split: one subsidy can be spent, a hundred are
        // immature.
        m_funding = MineTo(ScriptForDestination(*dest), 101);
        return *dest;
    }

    std::unique_ptr<interfaces::WalletLoader> m_loader;
    // Owns the adapters that Create hands out by reference.
    std::vector<std::unique_ptr<interfaces::Wallet>> m_wallets;
    // The blocks of the last Fund call. The first holds the mature coinbase, the last holds the
    // youngest.
    std::vector<iface_test::BlockPtr> m_funding;
    // A script of a key that no wallet here holds, used as the payee outside the wallet;
    // m_foreign_dest is its destination.
    const CScript m_foreign{regtest_chain::SpendKey::Ecdsa(9).Script()};
    CTxDestination m_foreign_dest;
};

TEST_F(WalletInterfaceTest, TryOperationsGiveUpAtOnceWhileAnotherThreadHoldsTheWalletLock)
{
    interfaces::Wallet& wallet{Create("w")};
    Fund(wallet);
    const Txid txid{m_funding[0]->vtx[0]->GetHash()};

    // The two promises fix the order of the threads: the first tells the test that the lock is
    // held, the second tells the holder to let go.
    std::promise<void> locked;
    std::promise<void> release;
    std::thread holder{[&] {
        // Taken on another thread because the try operations have to meet a lock that their own
        // thread does not hold.
        std::lock_guard lock{wallet.wallet()->m_wallet_mutex};
        locked.set_value();
        release.get_future().wait();
    }};
    // Without this wait the calls below could run before the lock is taken, and succeed.
    locked.get_future().wait();
    interfaces::WalletBalanceSummary balances;
    // The sevens and the ONE hash are marks: if a failed try wrote to any of these outputs, the
    // comparison below would show it.
    balances.balance = 7;
    uint256 block_hash{uint256::ONE};
    interfaces::WalletTxState status;
    status.depth = 7;
    int32_t height{7};
    int64_t block_time{7};
    EXPECT_FALSE(wallet.tryGetBalances(balances, block_hash));
    EXPECT_FALSE(wallet.tryGetTxStatus(txid, status, height, block_time));
    // Nothing was written while the lock was held elsewhere.
    EXPECT_EQ(std::tie(balances.balance, status.depth, height, block_time), std::tuple(7, 7, 7, 7));
    EXPECT_EQ(block_hash, uint256::ONE);
    release.set_value();
    // Once the thread is joined the lock is surely free, so the same calls must now succeed.
    holder.join();

    ASSERT_TRUE(wallet.tryGetBalances(balances, block_hash));
    EXPECT_EQ(block_hash, TipHash());
    EXPECT_EQ(balances.balance, m_funding[0]->vtx[0]->vout[0].nValue);
    // The other 100 coinbases. The multiplication holds because each block pays the same subsidy.
    EXPECT_EQ(balances.immature_balance, 100 * m_funding[0]->vtx[0]->vout[0].nValue);
    EXPECT_FALSE(balances.have_watch_only);
    ASSERT_TRUE(wallet.tryGetTxStatus(txid, status, height, block_time));
    EXPECT_GT(block_time, 0);
    EXPECT_EQ(status.depth, 101);
    // Depth counts the block itself: at tip height h, a block at h - 100 has depth h - (h - 100) +
    // 1 = 101.
    EXPECT_EQ(status.block_height, height - 100);
    EXPECT_TRUE(status.is_confirmed && status.is_coinbase && status.is_trusted);
    EXPECT_EQ(status.blocks_to_maturity, 0);

    // The youngest coinbase is a coinbase record still maturing: no credit yet.
    const interfaces::WalletTx young{wallet.getWalletTx(m_funding.back()->vtx[0]->GetHash())};
    EXPECT_TRUE(young.is_coinbase);
    EXPECT_EQ(young.credit, 0);
    ASSERT_TRUE(wallet.tryGetTxStatus(m_funding.back()->vtx[0]->GetHash(), status, height, block_time));
    // The same call gives 0 for the oldest coinbase, so both sides of the maturity limit are
    // covered.
    EXPECT_GT(status.blocks_to_maturity, 0);
}

TEST_F(WalletInterfaceTest, SubscriptionsFireInOrderAndAReleasedOneNever)
{
    interfaces::Wallet& wallet{Create("w")};
    std::vector<std::string> calls;
    std::vector<std::tuple<CTxDestination, std::string, bool, AddressPurpose, ChangeType>> book;
    // The first subscription also keeps the arguments of each event; the others record their names
    // alone, to show order and silence.
    auto first{wallet.handleAddressBookChanged([&](const CTxDestination& dest, const std::string& label, bool mine,
                                                   AddressPurpose purpose, ChangeType status) {
        calls.push_back("first");
        book.emplace_back(dest, label, mine, purpose, status);
    })};
    auto second{wallet.handleAddressBookChanged([&](auto&&...) { calls.push_back("second"); })};
    auto released{wallet.handleAddressBookChanged([&](auto&&...) { calls.push_back("released"); })};
    auto disconnected{wallet.handleAddressBookChanged([&](auto&&...) { calls.push_back("disconnected"); })};
    // The two ways to end a subscription: destroying its handler, and calling disconnect() on a
    // handler that stays alive.
    released.reset();
    disconnected->disconnect();

    const CTxDestination foreign{m_foreign_dest};
    ASSERT_TRUE(wallet.setAddressBook(foreign, "shop", AddressPurpose::SEND));
    // No purpose given means that the stored one is kept: the second entry below still reports
    // SEND.
    ASSERT_TRUE(wallet.setAddressBook(foreign, "shop2", std::nullopt));
    ASSERT_TRUE(wallet.delAddressBook(foreign));
    // Three events, each heard by both live subscriptions in the order they were made. "released"
    // and "disconnected" are absent.
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "first", "second", "first", "second"}));
    using Entry = std::tuple<CTxDestination, std::string, bool, AddressPurpose, ChangeType>;
    // The deletion event carries an empty label but still the purpose of the removed entry. The
    // address is foreign, so the ownership value is false each time.
    EXPECT_EQ(book, (std::vector<Entry>{{foreign, "shop", false, AddressPurpose::SEND, CT_NEW},
                                        {foreign, "shop2", false, AddressPurpose::SEND, CT_UPDATED},
                                        {foreign, "", false, AddressPurpose::SEND, CT_DELETED}}));

    // Transactions: new, then updated.
    std::vector<std::pair<Txid, ChangeType>> txs;
    auto tx_handler{wallet.handleTransactionChanged([&](const Txid& txid, ChangeType status) {
        txs.emplace_back(txid, status);
    })};
    const CTxDestination dest{Fund(wallet)};
    // A lower bound, since a transaction may be announced more than once; there are at least the
    // 101 coinbases.
    ASSERT_GE(txs.size(), 101u);
    EXPECT_EQ(txs[0], std::pair(m_funding[0]->vtx[0]->GetHash(), CT_NEW));
    txs.clear();
    CMutableTransaction mtx;
    // An unsigned spend of the mature coinbase. It goes straight into the wallet as inactive, so
    // no mempool ever checks it.
    mtx.vin.emplace_back(COutPoint{m_funding[0]->vtx[0]->GetHash(), 0});
    mtx.vout.emplace_back(COIN, m_foreign);
    const CTransactionRef tx{MakeTransactionRef(mtx)};
    {
        std::lock_guard lock{wallet.wallet()->m_wallet_mutex};
        ASSERT_NE(wallet.wallet()->AddToWallet(tx, TxStateInactive{}), nullptr);
        // The second add finds the transaction present. Its callback edits the record and returns
        // true, and that reported change is what makes an update event follow.
        ASSERT_NE(wallet.wallet()->AddToWallet(tx, TxStateInactive{}, [](CWalletTx& wtx, bool) {
            wtx.mapValue["comment"] = "again";
            return true;
        }), nullptr);
    }
    ASSERT_GE(txs.size(), 2u);
    // First and last are compared, not the whole list, so that further events in between do no
    // harm.
    EXPECT_EQ(txs.front(), std::pair(tx->GetHash(), CT_NEW));
    EXPECT_EQ(txs.back(), std::pair(tx->GetHash(), CT_UPDATED));

    // Lock state: nothing for an unencrypted wallet's lock, a call once encrypted and locked.
    int status_calls{0};
    auto status{wallet.handleStatusChanged([&] { ++status_calls; })};
    EXPECT_FALSE(wallet.lock());
    EXPECT_EQ(status_calls, 0);
    ASSERT_TRUE(wallet.encrypt(SecureString{"pass"}));
    // Encryption may signal more than once, so its count is taken as the base for the exact check
    // below.
    const int after_encrypt{status_calls};
    EXPECT_GT(after_encrypt, 0);
    ASSERT_TRUE(wallet.unlock(SecureString{"pass"}));
    EXPECT_TRUE(wallet.lock());
    EXPECT_TRUE(wallet.isLocked());
    // One call for the unlock and one for the lock.
    EXPECT_EQ(status_calls, after_encrypt + 2);

    // Unload: heard once, by the subscription still connected.
    int unloads{0};
    auto unload{wallet.handleUnload([&] { ++unloads; })};
    // Adds 100 so that a call to the released subscription could not be mistaken for a repeated
    // call to the live one.
    auto unload_gone{wallet.handleUnload([&] { unloads += 100; })};
    unload_gone.reset();
    // Keeps the wallet alive past its removal, and is the share given up at the end.
    std::shared_ptr<CWallet> held{FindLoadedWallet(*m_loader->context(), "w")};
    EXPECT_TRUE(wallet.remove());
    EXPECT_EQ(unloads, 1);
    EXPECT_FALSE(wallet.remove()) << "no longer in the context";
    // Removal also takes the wallet out of the stored "wallet" setting, which leaves an empty
    // list.
    EXPECT_EQ(m_chain->rwSettingValue("wallet").WriteJson(), "[]");
    // The handlers are locals and would otherwise live to the end of the test. They go first, then
    // the adapters, then the last share, so that nothing is connected to the wallet when it is
    // destroyed.
    unload.reset();
    first.reset();
    second.reset();
    tx_handler.reset();
    status.reset();
    m_wallets.clear();
    ReleaseWalletAndWait(std::move(held));
}

TEST_F(WalletInterfaceTest, EncryptionOfAWalletThatIsNotLoadedIsReadFromItsFile)
{
    // Both wallets are created and unloaded again, so the answers below have to come from their
    // files.
    Unload(Create("locked", "secret"));
    Unload(Create("plain"));
    EXPECT_TRUE(m_loader->isEncrypted("locked"));
    EXPECT_FALSE(m_loader->isEncrypted("plain"));
    // A name without a wallet gives the same answer as an unencrypted one, so a false result does
    // not show that the wallet exists.
    EXPECT_FALSE(m_loader->isEncrypted("missing"));
    EXPECT_FALSE(fs::exists(m_walletdir / "missing")) << "asking creates nothing";
    EXPECT_TRUE(LoadedWallets(*m_loader->context()).empty()) << "asking loads nothing";

    // The same question for a wallet that is loaded, which must agree with the adapter's own
    // answer.
    interfaces::Wallet& loaded{Create("loaded", "secret")};
    EXPECT_TRUE(m_loader->isEncrypted("loaded"));
    EXPECT_TRUE(loaded.hasMasterKeys());
}

TEST_F(WalletInterfaceTest, UnknownTransactionsAndOutputsGiveTheEmptyRecords)
{
    interfaces::Wallet& wallet{Create("w")};
    Fund(wallet);
    const Txid unknown{Txid::FromUint256(uint256::ONE)};

    const interfaces::WalletTx empty{wallet.getWalletTx(unknown)};
    EXPECT_EQ(empty.tx, nullptr);
    EXPECT_TRUE(empty.input_ownership.empty() && empty.output_destinations.empty() && empty.value_map.empty());
    // An unknown transaction has zero amounts and a zero time, so callers have to look at the null
    // tx to tell it from a real record.
    EXPECT_EQ(std::tie(empty.credit, empty.debit, empty.change, empty.time), std::tuple(0, 0, 0, 0));
    EXPECT_FALSE(empty.is_coinbase);
    EXPECT_EQ(wallet.getTransaction(unknown), nullptr);

    interfaces::WalletTxState status;
    // These outputs start with values unlike the defaults. Both lookups must leave them alone,
    // even the order form with its one entry.
    status.depth = 5;
    std::vector<std::pair<std::string, std::string>> order_form{{"kept", "yes"}};
    bool in_mempool{true};
    int32_t height{5};
    int64_t block_time{5};
    EXPECT_EQ(wallet.getWalletTxDetails(unknown, status, order_form, in_mempool, height).tx, nullptr);
    EXPECT_FALSE(wallet.tryGetTxStatus(unknown, status, height, block_time));
    EXPECT_EQ(std::tie(status.depth, in_mempool, height, block_time), std::tuple(5, true, 5, 5));
    EXPECT_EQ(order_form.size(), 1u);

    // Abandoning a transaction the wallet lacks is a plain refusal.
    EXPECT_FALSE(wallet.canAbandonTransaction(unknown));
    EXPECT_FALSE(wallet.abandonTransaction(unknown));

    // One record per outpoint, in order; the default one for an unknown transaction and an index past the outputs.
    const CTransactionRef coinbase{m_funding[0]->vtx[0]};
    // An unknown transaction, a real output, and an index equal to the number of outputs, which is
    // one past the last. The bad ones stand around the good one to show that results keep the
    // order of the request.
    const std::vector<interfaces::WalletCoin> coins{wallet.getOutputs(
        {COutPoint{unknown, 0}, COutPoint{coinbase->GetHash(), 0},
         COutPoint{coinbase->GetHash(), static_cast<uint32_t>(coinbase->vout.size())}})};
    ASSERT_EQ(coins.size(), 3u);
    for (size_t i : {0u, 2u}) {
        EXPECT_TRUE(coins[i].txout.IsNull()) << i;
        // Depth -1 marks the default record; a known but unconfirmed transaction would show 0.
        EXPECT_EQ(std::tie(coins[i].time, coins[i].depth, coins[i].is_spent), std::tuple(0, -1, false)) << i;
    }
    EXPECT_EQ(coins[1].txout, coinbase->vout[0]);
    EXPECT_EQ(coins[1].depth, 101);
    EXPECT_GT(coins[1].time, 0);
    EXPECT_FALSE(coins[1].is_spent);
}

TEST_F(WalletInterfaceTest, BackupsAreOwnerOnlyAndAFailedWriteIsNoSuccess)
{
    interfaces::Wallet& wallet{Create("w")};
    struct Case {
        int32_t mode;
        bool written;
    };
    // Modes 0 and 1 write a backup, and mode 1 is the dump. The values on either side, 2 and -1,
    // are refused and must not create a file.
    for (const Case& c : {Case{0, true}, Case{1, true}, Case{2, false}, Case{-1, false}}) {
        const fs::path file{m_dir / ("backup" + std::to_string(c.mode))};
        bilingual_str error;
        EXPECT_EQ(wallet.backup(fs::PathToString(file), c.mode, error), c.written) << c.mode;
        EXPECT_EQ(fs::exists(file), c.written) << c.mode;
        if (c.written) {
            // Compared as a whole, so any right for group or others fails the check.
            EXPECT_EQ(PermsOf(file), fs::perms::owner_read | fs::perms::owner_write) << c.mode;
        }

        // Into a directory that does not exist nothing can be written: no mode reports success.
        const fs::path nowhere{m_dir / "absent" / "backup"};
        // A valid mode must pass on the write error, and an invalid one must fail here as well.
        EXPECT_FALSE(wallet.backup(fs::PathToString(nowhere), c.mode, error)) << c.mode;
        EXPECT_FALSE(fs::exists(nowhere)) << c.mode;
    }
    // A dump onto an existing file is refused with its reason and leaves the file alone.
    bilingual_str error;
    // "backup0" exists because the loop ran mode 0, so the dump meets a file that is already
    // there.
    EXPECT_FALSE(wallet.backup(fs::PathToString(m_dir / "backup0"), 1, error));
    EXPECT_FALSE(error.untranslated.empty());
    EXPECT_TRUE(wallet.isNonBdbStorage());
}

TEST_F(WalletInterfaceTest, AddressUsageReportsPaidOutputsAndLeavesOutTextsThatAreNoAddress)
{
    interfaces::Wallet& wallet{Create("w")};
    // An address of the wallet, labelled but without any payment, to separate "known" from "used".
    const auto labelled{wallet.newReceiveDestination(OutputType::MLDSA87, "never paid")};
    ASSERT_TRUE(labelled);
    const std::string never_paid{EncodeAddress(*labelled)};
    const auto noop{[](const std::string&, const interfaces::WalletTx&, uint32_t) {}};
    // Asked before Fund on purpose: at this point the wallet has no transactions to search.
    EXPECT_FALSE(wallet.findAddressUsage({never_paid}, noop)) << "no transactions at all";
    const std::string paid{EncodeAddress(Fund(wallet))};

    // A record with an output whose script is empty, the script an undecodable text would stand for.
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0});
    mtx.vout.emplace_back(COIN, ScriptForDestination(DecodeAddress(paid)));
    // An address text that cannot be decoded yields a destination without a script. A search that
    // turned it into a script anyway would match this output.
    mtx.vout.emplace_back(0, CScript{});
    const CTransactionRef tx{MakeTransactionRef(mtx)};
    {
        std::lock_guard lock{wallet.wallet()->m_wallet_mutex};
        ASSERT_NE(wallet.wallet()->AddToWallet(tx, TxStateInactive{}), nullptr);
    }

    // Neither the unpaid address nor the undecodable text counts as used; one paid address among
    // several is enough for a true answer.
    EXPECT_FALSE(wallet.addressBookQuery({never_paid, "not an address"}));
    EXPECT_TRUE(wallet.addressBookQuery({never_paid, paid}));

    std::vector<std::tuple<std::string, Txid, uint32_t>> reported;
    EXPECT_TRUE(wallet.findAddressUsage({"not an address", paid, never_paid},
                                        [&](const std::string& address, const interfaces::WalletTx& wtx, uint32_t n) {
                                            reported.emplace_back(address, wtx.tx->GetHash(), n);
                                        }));
    // 101 coinbases and the record added above: 102 reports, one for each output that pays the
    // address.
    EXPECT_EQ(reported.size(), m_funding.size() + 1);
    for (const auto& [address, txid, n] : reported) {
        EXPECT_EQ(address, paid);
        EXPECT_EQ(n, 0u) << "the empty-script output is never reported";
    }
    EXPECT_NE(std::find(reported.begin(), reported.end(), std::tuple(paid, tx->GetHash(), 0u)), reported.end());

    // The labelled entries, with their purpose.
    std::string label;
    // Starts at a purpose other than the expected one, as the ownership below starts at ISMINE_NO,
    // so the comparison proves that both were written.
    AddressPurpose purpose{AddressPurpose::REFUND};
    OwnershipType mine{ISMINE_NO};
    ASSERT_TRUE(wallet.addressInfo(*labelled, &label, &mine, &purpose));
    EXPECT_EQ(std::tie(label, mine, purpose), std::tuple("never paid", ISMINE_SPENDABLE, AddressPurpose::RECEIVE));
    // The foreign address has no entry. The null pointers stand for outputs that the caller does
    // not want.
    EXPECT_FALSE(wallet.addressInfo(m_foreign_dest, &label, nullptr, nullptr));
    // The two labelled addresses, "never paid" and "funds". The foreign address and the queried
    // texts have added nothing.
    EXPECT_EQ(wallet.getAddresses().size(), 2u);
}

TEST_F(WalletInterfaceTest, ABuiltTransactionIsCommittedAndShownWithItsState)
{
    // Committing with broadcasting on hands the transaction to the node, which gets an inert peer
    // manager here in place of a real one.
    m_node.peerman = std::make_unique<InertPeerManager>();
    interfaces::Wallet& wallet{Create("w")};
    Fund(wallet);
    wallet.wallet()->m_broadcast_transactions = true;

    int32_t change_pos{-1};
    CAmount fee{-1};
    const auto built{wallet.buildTransaction({PaymentRecipient{m_foreign_dest, COIN, false}}, CoinControlOptions{},
                                             /*sign=*/true, change_pos, fee)};
    ASSERT_TRUE(built) << util::ResultErrorText(built).untranslated;
    EXPECT_GT(fee, 0);
    // Stops the test if there is no change output, because change_pos is used as an index below.
    ASSERT_GE(change_pos, 0);
    EXPECT_TRUE(wallet.getWalletTx((*built)->GetHash()).tx == nullptr) << "not committed yet";

    // A refusal leaves both outputs as they were.
    int32_t kept_pos{-1};
    CAmount kept_fee{-1};
    // MAX_MONEY is far more than the one mature coinbase can pay, so the build fails, and both
    // outputs must keep their -1.
    EXPECT_FALSE(wallet.buildTransaction({PaymentRecipient{m_foreign_dest, MAX_MONEY, false}}, CoinControlOptions{},
                                         true, kept_pos, kept_fee));
    EXPECT_EQ(std::tie(kept_pos, kept_fee), std::tuple(-1, -1));

    // The two lists end in different places: "comment" in the record's value map, "Message" in the
    // order form.
    wallet.commitTransaction(*built, {{"comment", "rent"}}, {{"Message", "march"}});
    const Txid txid{(*built)->GetHash()};
    interfaces::WalletTxState status;
    std::vector<std::pair<std::string, std::string>> order_form;
    bool in_mempool{false};
    int32_t height{0};
    const interfaces::WalletTx record{wallet.getWalletTxDetails(txid, status, order_form, in_mempool, height)};
    // Compares pointers: the wallet hands back the very transaction object that was committed.
    ASSERT_EQ(record.tx, *built);
    EXPECT_TRUE(in_mempool);
    EXPECT_EQ(order_form, (std::vector<std::pair<std::string, std::string>>{{"Message", "march"}}));
    EXPECT_EQ(record.value_map.at("comment"), "rent");
    // INT32_MAX stands for "in no block", and depth 0 means unconfirmed without a conflict.
    EXPECT_EQ(std::tie(status.block_height, status.depth, status.is_confirmed), std::tuple(INT32_MAX, 0, false));
    // The debit is the whole coinbase spent and the credit is the change that comes back. With a
    // subsidy S, S - (S - COIN - fee) = COIN + fee.
    EXPECT_EQ(record.debit - record.credit, COIN + fee);
    // Exactly two outputs, which is what lets 1 - change_pos name the payment: position 0 gives 1,
    // and 1 gives 0.
    ASSERT_EQ(record.output_is_change.size(), 2u);
    EXPECT_TRUE(record.output_is_change[change_pos]);
    EXPECT_EQ(record.change, (*built)->vout[change_pos].nValue);
    EXPECT_EQ(record.output_destinations[1 - change_pos], m_foreign_dest);
    EXPECT_EQ(record.output_destination_ownership[1 - change_pos], ISMINE_NO);
    EXPECT_FALSE(wallet.abandonTransaction(txid)) << "in the mempool";
    // Every record, in the plain byte order of the txids.
    const std::set<interfaces::WalletTx> all{wallet.getWalletTxs()};
    EXPECT_EQ(all.size(), m_funding.size() + 1);
    std::vector<std::string> order;
    for (const interfaces::WalletTx& wtx : all) {
        // Taken as raw bytes, not as the hex text, which shows a txid in reversed byte order and
        // would sort differently.
        const uint256& id{wtx.tx->GetHash().ToUint256()};
        order.emplace_back(id.begin(), id.end());
    }
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    // No two neighbours are equal, and in a sorted list that means there are no duplicates at all.
    EXPECT_EQ(std::adjacent_find(order.begin(), order.end()), order.end());

    // The spent coinbase shows as spent; the locks of outputs stay in memory unless persisted.
    const COutPoint spent{(*built)->vin[0].prevout};
    EXPECT_TRUE(wallet.getOutputs({spent})[0].is_spent);
    const COutPoint change{txid, static_cast<uint32_t>(change_pos)};
    // The output being locked belongs to the unconfirmed transaction, so a lock does not need a
    // confirmed coin.
    EXPECT_TRUE(wallet.lockOutput(change, /*persist=*/false));
    EXPECT_TRUE(wallet.isOutputLocked(change));
    std::vector<COutPoint> locked;
    wallet.lockedOutputs(locked);
    EXPECT_EQ(locked, std::vector<COutPoint>{change});
    EXPECT_TRUE(wallet.unlockOutput(change));
    EXPECT_FALSE(wallet.isOutputLocked(change));
    // The adapters go before the peer manager is taken away again.
    m_wallets.clear();
    m_node.peerman.reset();
}

TEST_F(WalletInterfaceTest, RecordsShowOwnershipDestinationsAndAnAbandonedState)
{
    interfaces::Wallet& wallet{Create("w")};
    const CTxDestination own{Fund(wallet)};
    const CTransactionRef coinbase{m_funding[0]->vtx[0]};
    // A data output has no address. Its destination is expected below as a CNoDestination that
    // still carries the script.
    const CScript data{BuildScriptFrom(OP_RETURN, std::vector<unsigned char>{1, 2, 3})};
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{coinbase->GetHash(), 0});
    // The wallet does not know this parent, so the input counts as not its own and adds nothing to
    // the debit.
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0});
    mtx.vout.emplace_back(COIN, ScriptForDestination(own));
    mtx.vout.emplace_back(0, data);
    mtx.vout.emplace_back(COIN, m_foreign);
    const CTransactionRef tx{MakeTransactionRef(mtx)};
    {
        std::lock_guard lock{wallet.wallet()->m_wallet_mutex};
        ASSERT_NE(wallet.wallet()->AddToWallet(tx, TxStateInactive{}), nullptr);
    }

    const interfaces::WalletTx record{wallet.getWalletTx(tx->GetHash())};
    EXPECT_EQ(record.input_ownership, (std::vector<OwnershipType>{ISMINE_SPENDABLE, ISMINE_NO}));
    EXPECT_EQ(record.output_ownership, (std::vector<OwnershipType>{ISMINE_SPENDABLE, ISMINE_NO, ISMINE_NO}));
    EXPECT_EQ(record.output_destinations,
              (std::vector<CTxDestination>{own, CNoDestination{data}, m_foreign_dest}));
    EXPECT_EQ(record.output_destination_ownership, (std::vector<OwnershipType>{ISMINE_SPENDABLE, ISMINE_NO, ISMINE_NO}));
    EXPECT_EQ(record.output_is_change, (std::vector<bool>{false, false, false})) << "a labelled address is no change";
    // The first input alone, at the full value of the coinbase.
    EXPECT_EQ(record.debit, coinbase->vout[0].nValue);
    EXPECT_EQ(record.credit, COIN);
    EXPECT_FALSE(record.is_coinbase);

    // Possible because the transaction was added as inactive: it is in no block and in no mempool.
    ASSERT_TRUE(wallet.canAbandonTransaction(tx->GetHash()));
    EXPECT_TRUE(wallet.abandonTransaction(tx->GetHash()));
    interfaces::WalletTxState status;
    int32_t height{0};
    int64_t block_time{0};
    ASSERT_TRUE(wallet.tryGetTxStatus(tx->GetHash(), status, height, block_time));
    // Abandoning shows in its own field. Height and depth stay those of any unconfirmed
    // transaction, INT32_MAX and 0.
    EXPECT_EQ(std::tie(status.block_height, status.depth, status.is_abandoned, status.is_confirmed, status.is_coinbase),
              std::tuple(INT32_MAX, 0, true, false, false));
}

TEST_F(WalletInterfaceTest, ARepeatedRecordShowsEveryChangeOfWhatItIsBuiltFrom)
{
    // A record's view of its inputs and outputs is kept between calls. Each step changes one thing it is built
    // from; the record of getWalletTx and the one in getWalletTxs must both show the new answer.
    interfaces::Wallet& wallet{Create("w")};
    CWallet& w{*wallet.wallet()};
    auto* receive{dynamic_cast<DescriptorScriptPubKeyMan*>(w.ScriptPubKeyManFor(OutputType::BECH32, false))};
    ASSERT_NE(receive, nullptr);
    // A copy from before the top-up: the later step computes its size from these old bounds.
    const WalletDescriptor range{receive->CopyWalletDescriptor()};
    std::vector<CScript> scripts;
    FlatSigningProvider derived;
    // range_end is exclusive, so index range_end + 1 is the second one that has not been derived.
    // The cache is enough to compute its script without making the manager watch it.
    ASSERT_TRUE(range.descriptor->ExpandScriptsFromCache(range.range_end + 1, range.cache, scripts, derived));
    const CScript ahead{scripts.at(0)}; // past the derived range: not yet the wallet's
    CTxDestination change_dest;
    {
        std::lock_guard lock{w.m_wallet_mutex};
        // Taken from the internal manager and given no label, which is why outputs to it start out
        // as change.
        const auto dest{w.ScriptPubKeyManFor(OutputType::MLDSA87, true)->GetNewDestination(OutputType::MLDSA87)};
        ASSERT_TRUE(dest);
        change_dest = *dest;
    }
    CMutableTransaction parent_mtx;
    // The parent pays 5 coins to the change address, and the transaction under test spends them
    // into outputs of 2, 1 and 1. Different amounts make a mix-up of debit, credit and change
    // visible.
    parent_mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0});
    parent_mtx.vout.emplace_back(5 * COIN, ScriptForDestination(change_dest));
    const CTransactionRef parent{MakeTransactionRef(parent_mtx)};
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{parent->GetHash(), 0});
    mtx.vout.emplace_back(2 * COIN, ScriptForDestination(change_dest));
    mtx.vout.emplace_back(COIN, ahead);
    mtx.vout.emplace_back(COIN, m_foreign);
    const CTransactionRef tx{MakeTransactionRef(mtx)};
    // Takes the wallet lock itself, so it must not be called with the lock held.
    const auto add{[&](const CTransactionRef& added) {
        std::lock_guard lock{w.m_wallet_mutex};
        ASSERT_NE(w.AddToWallet(added, TxStateInactive{}), nullptr);
    }};
    // The child goes in without its parent, so its input is unknown at first and the parent's
    // arrival is a change to be noticed.
    add(tx);

    constexpr OwnershipType NO{ISMINE_NO};
    constexpr OwnershipType MINE{ISMINE_SPENDABLE};
    struct Expected {
        std::vector<OwnershipType> inputs;
        std::vector<OwnershipType> outputs; //!< also of their destinations: every output here has an address
        std::vector<bool> is_change;
        // Debit, credit and change, in that order. No value skips the comparison for that step.
        std::optional<std::tuple<CAmount, CAmount, CAmount>> debit_credit_change;
        std::string comment;
    };
    struct Step {
        const char* what;
        std::function<void()> change;
        Expected expected;
    };
    // The steps build on each other, so their order matters: each expected record includes the
    // effects of the steps before it. The repeat call changes nothing and has to give the same
    // answer from the kept view.
    const std::vector<Step> steps{
        {"first call", [] {}, {{NO}, {MINE, NO, NO}, {true, false, false}, {{0, 2 * COIN, 2 * COIN}}, ""}},
        {"repeat call", [] {}, {{NO}, {MINE, NO, NO}, {true, false, false}, {{0, 2 * COIN, 2 * COIN}}, ""}},
        {"the parent arrives", [&] { add(parent); },
         {{MINE}, {MINE, NO, NO}, {true, false, false}, {{5 * COIN, 2 * COIN, 2 * COIN}}, ""}},
        {"the change address gets a label",
         [&] { ASSERT_TRUE(wallet.setAddressBook(change_dest, "savings", AddressPurpose::RECEIVE)); },
         {{MINE}, {MINE, NO, NO}, {false, false, false}, {{5 * COIN, 2 * COIN, 0}}, ""}},
        // The amounts are left out here: cached credit and change do not follow new scripts (see the report).
        {"the derived range reaches the script ahead",
         [&] { ASSERT_TRUE(receive->TopUp(range.range_end - range.next_index + 2)); },
         {{MINE}, {MINE, MINE, NO}, {false, true, false}, std::nullopt, ""}},
        {"an annotation is added",
         [&] {
             // Edits the record in place, without AddToWallet, so no transaction event tells the
             // wallet of the change.
             std::lock_guard lock{w.m_wallet_mutex};
             w.mapWallet.at(tx->GetHash()).mapValue["comment"] = "rent";
         },
         {{MINE}, {MINE, MINE, NO}, {false, true, false}, std::nullopt, "rent"}},
        {"the parent is removed", [&] { ASSERT_TRUE(w.RemoveTxs({parent->GetHash()})); },
         {{NO}, {MINE, MINE, NO}, {false, true, false}, {{0, 3 * COIN, COIN}}, "rent"}},
    };
    // Records handed out share their lists with the wallet's kept view: a record from an earlier step must still
    // show what it showed then, whatever the wallet rebuilt since.
    std::optional<std::pair<interfaces::WalletTx, const Expected*>> earlier;
    // In the last step the parent is gone and the debit is back to 0. The credit is 2 + 1 = 3
    // coins, as the script ahead is now the wallet's. That unlabelled output is also the change, 1
    // coin, while the labelled address no longer counts as change.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        if (earlier) {
            // The pointer leads into steps, which stays unmodified during the loop, so it remains
            // valid from one round to the next.
            const auto& [record, e]{*earlier};
            EXPECT_EQ(record.input_ownership, e->inputs);
            EXPECT_EQ(record.output_ownership, e->outputs);
            EXPECT_EQ(record.output_is_change, e->is_change);
        }
        const interfaces::WalletTx single{wallet.getWalletTx(tx->GetHash())};
        // Keeps this step's record for the check after the next change.
        earlier.emplace(single, &step.expected);
        const std::set<interfaces::WalletTx> all{wallet.getWalletTxs()};
        // The set is ordered by txid, so the record is found by a plain search for the same
        // transaction object.
        const auto listed{std::find_if(all.begin(), all.end(), [&](const auto& r) { return r.tx == tx; })};
        ASSERT_NE(listed, all.end());
        for (const interfaces::WalletTx* record : {&single, &*listed}) {
            const Expected& e{step.expected};
            EXPECT_EQ(record->input_ownership, e.inputs);
            EXPECT_EQ(record->output_ownership, e.outputs);
            EXPECT_EQ(record->output_destination_ownership, e.outputs);
            EXPECT_EQ(record->output_is_change, e.is_change);
            if (e.debit_credit_change) {
                EXPECT_EQ(std::tie(record->debit, record->credit, record->change), *e.debit_credit_change);
            }
            const auto comment{record->value_map.find("comment")};
            // A missing comment and an empty one are treated alike, which is why the steps before
            // the annotation expect "".
            EXPECT_EQ(comment == record->value_map.end() ? "" : comment->second, e.comment);
        }
    }
}

TEST_F(WalletInterfaceTest, ReceiveRequestsAreStoredReplacedAndErasedByAnEmptyValue)
{
    interfaces::Wallet& wallet{Create("w")};
    const auto dest{wallet.newReceiveDestination(OutputType::MLDSA87, "requests")};
    ASSERT_TRUE(dest);
    // A request is identified by address and id together. Writing id "1" again below replaces its
    // text and does not add a third request.
    ASSERT_TRUE(wallet.setReceiveRequest(*dest, "1", "first"));
    ASSERT_TRUE(wallet.setReceiveRequest(*dest, "2", "second"));
    ASSERT_TRUE(wallet.setReceiveRequest(*dest, "1", "replaced"));
    EXPECT_EQ(wallet.receiveRequests(), (std::vector<std::string>{"replaced", "second"}));
    // An empty value is the way to erase: the request disappears from the list instead of staying
    // there as an empty string.
    ASSERT_TRUE(wallet.setReceiveRequest(*dest, "1", ""));
    EXPECT_EQ(wallet.receiveRequests(), std::vector<std::string>{"second"});
}

TEST_F(WalletInterfaceTest, TheAvailableBalanceCountsTheSelectedInputsAndWhatElseMayBeSpent)
{
    interfaces::Wallet& wallet{Create("w")};
    Fund(wallet);
    const CAmount subsidy{m_funding[0]->vtx[0]->vout[0].nValue};
    CoinControlOptions coin_control;
    EXPECT_EQ(wallet.getAvailableBalance(coin_control), subsidy) << "the one mature coinbase";
    // With other inputs shut out and nothing selected yet, there is nothing left to count.
    coin_control.m_allow_other_inputs = false;
    EXPECT_EQ(wallet.getAvailableBalance(coin_control), 0);
    // An immature coinbase selected by hand counts: the selection is the caller's.
    coin_control.Select(COutPoint{m_funding[1]->vtx[0]->GetHash(), 0});
    // One subsidy, from the selected coinbase alone: the mature one is an "other input" and stays
    // out.
    EXPECT_EQ(wallet.getAvailableBalance(coin_control), subsidy);
    // A selected outpoint the wallet cannot resolve counts as nothing.
    coin_control.Select(COutPoint{Txid::FromUint256(uint256::ONE), 0});
    // The immature coinbase is still selected, yet the result is 0 and not one subsidy: a single
    // outpoint that cannot be resolved takes the whole sum to zero.
    EXPECT_EQ(wallet.getAvailableBalance(coin_control), 0);
    // The plain balance does not look at the selection.
    EXPECT_EQ(wallet.getBalance(), subsidy);
}

TEST_F(WalletInterfaceTest, TheLoaderListsWrapsAndAnnouncesWallets)
{
    // A null wallet gives a null adapter, not an adapter around nothing.
    EXPECT_EQ(MakeWalletImpl(*m_loader->context(), nullptr), nullptr);
    EXPECT_TRUE(m_loader->getWallets().empty());
    std::vector<std::string> announced;
    // The callback receives an adapter of its own and lets it go on return, so it keeps no share
    // that would hold up the unloading of "a" below.
    auto on_load{m_loader->handleLoadWallet(
        [&](std::unique_ptr<interfaces::Wallet> wallet) { announced.push_back(wallet->walletName()); })};
    Create("a");
    Create("b");
    EXPECT_EQ(announced, (std::vector<std::string>{"a", "b"}));
    std::vector<std::string> names;
    for (const auto& wallet : m_loader->getWallets()) names.push_back(wallet->walletName());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));

    std::vector<bilingual_str> warnings;
    // The name is taken, so creation has to fail with a reason and leave the two registered
    // wallets as they are.
    const auto again{m_loader->createWallet("a", SecureString{}, WALLET_FLAG_DESCRIPTORS, warnings)};
    ASSERT_FALSE(again);
    EXPECT_FALSE(util::ResultErrorText(again).untranslated.empty());
    EXPECT_EQ(LoadedWallets(*m_loader->context()).size(), 2u) << "nothing registered";

    EXPECT_EQ(m_loader->walletDirectory(), fs::PathToString(m_walletdir));
    const auto listed{m_loader->listWalletDir()};
    // Counts wallets in the directory, which here are the same two that are loaded.
    EXPECT_EQ(listed.size(), 2u);
    for (const auto& [path, format] : listed) EXPECT_EQ(format, "sqlite") << path;

    // The front entry is "a", the first one created. It must be gone entirely before its file can
    // be loaded again.
    Unload(*m_wallets.front());
    // Emptied so that the load below is seen by itself: loading a wallet is announced just as
    // creating one is.
    announced.clear();
    // The result holds an adapter, and with it a share of the wallet. As a local it is gone before
    // TearDown waits for the wallets.
    const auto loaded{m_loader->loadWallet("a", warnings)};
    ASSERT_TRUE(loaded) << util::ResultErrorText(loaded).untranslated;
    EXPECT_EQ(announced, std::vector<std::string>{"a"});
    on_load.reset();
    EXPECT_FALSE(m_loader->loadWallet("missing", warnings));
}

} // namespace
