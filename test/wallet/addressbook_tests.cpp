// The address book over a real descriptor wallet file: storing and deleting entries with their records and
// signals, failed writes, erasures and commits, the queries over the table, the reuse test, the search for paying
// transactions, used marks and receive requests, and the table coming back after a reopen.

#include <wallet/wallet.h>

#include <wallet/wallet_registry_test_util.h>

#include <gtest/gtest.h>

using namespace wallet;
using namespace wallet_registry_test;

namespace {

// Checks that the in-memory table m_address_book, the database records behind it and the change
// signals agree, or differ in just the ways the wallet allows. Tests change the table through the
// wallet, then look at some of four places: the map itself, raw records via Stored or
// CountRecords, the calls collected in m_signals, and the database steps that TakeSteps hands
// over. m_journal can make chosen writes, erases or commits fail. Signals and steps pile up across
// calls, so tests clear them before the action whose effects they compare.
class AddressBookTest : public RegistryWalletTest
{
protected:
    void SetUp() override
    {
        RegistryWalletTest::SetUp();
        m_wallet = NewDescriptorWallet();
        WatchAddressBook(*m_wallet);
        m_owned = NewDestination(*m_wallet);
        // Drops the steps recorded while the wallet and its destination were created, so a test
        // sees only its own.
        TakeSteps();
    }
    void TearDown() override
    {
        // Members live until the fixture object is destroyed, which is after TearDown, so the
        // wallet has to be released by hand before the base class cleans up.
        m_wallet.reset();
        RegistryWalletTest::TearDown();
    }

    // Reads the record itself, not the map, and gives nullopt when there is none. The key is the
    // record type plus the encoded address.
    std::optional<Bytes> Stored(const std::string& type, const CTxDestination& dest)
    {
        return wallet_object_test::StoredValue(m_wallet->GetWalletDatabase(), type, EncodeAddress(dest));
    }
    static Bytes Text(const std::string& text)
    {
        DataStream s;
        s << text;
        return StreamContent(s);
    }
    /** Gives the foreign destination a label, a purpose, a used mark and a receive request. */
    void FillForeign(const CTxDestination& dest)
    {
        ASSERT_TRUE(m_wallet->StoreAddressBookEntry(dest, "payee", AddressPurpose::SEND));
        // The lock starts only here: the tests call StoreAddressBookEntry without holding it, but
        // call the used-mark and receive-request setters under it.
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        WalletBatch batch{m_wallet->GetWalletDatabase()};
        // The mark and the request are stored as two separate destdata records, the count of 2
        // that the failed-deletion test expects to find again.
        ASSERT_TRUE(m_wallet->SetUsedFlagWithDB(batch, dest, true));
        ASSERT_TRUE(m_wallet->SetReceiveRequestWithDB(batch, dest, "1", "request"));
        m_signals.clear();
        TakeSteps();
    }

    std::unique_ptr<CWallet> m_wallet;
    CTxDestination m_owned;
};

TEST_F(AddressBookTest, ALabelOnAChangeEntryIsNewThenUpdated)
{
    // operator[] makes an entry without a label. The first label is therefore signalled as CT_NEW
    // even though the map already has the destination; only the second store counts as an update,
    // and with no purpose given it keeps and reports RECEIVE.
    m_wallet->m_address_book[m_owned].m_output_seen = true; // a change entry, as a paying output makes one
    ASSERT_TRUE(m_wallet->StoreAddressBookEntry(m_owned, "mine", AddressPurpose::RECEIVE));
    ASSERT_TRUE(m_wallet->StoreAddressBookEntry(m_owned, "mine again", std::nullopt));
    const std::vector<AddressBookSignal> expected{
        {m_owned, "mine", true, AddressPurpose::RECEIVE, CT_NEW},
        {m_owned, "mine again", true, AddressPurpose::RECEIVE, CT_UPDATED},
    };
    EXPECT_EQ(m_signals, expected);
    EXPECT_TRUE(m_wallet->m_address_book.at(m_owned).m_output_seen);
}

TEST_F(AddressBookTest, StoringWithoutAPurposeWritesOnlyTheNameAndSignalsByOwnership)
{
    const CTxDestination foreign{ForeignDestination(1)};
    struct Row {
        CTxDestination dest;
        bool is_mine;
        AddressPurpose signalled;
    };
    // With no purpose given or stored, the signal fills one in from ownership, RECEIVE for the
    // wallet's own destination and SEND for a foreign one. That value reaches the listeners only:
    // both the record and the map entry stay without a purpose.
    for (const Row& row : {Row{m_owned, true, AddressPurpose::RECEIVE}, Row{foreign, false, AddressPurpose::SEND}}) {
        m_signals.clear();
        ASSERT_TRUE(m_wallet->StoreAddressBookEntry(row.dest, "label", std::nullopt));
        EXPECT_EQ(TakeSteps(), std::vector<std::string>{"write name"});
        EXPECT_EQ(Stored("purpose", row.dest), std::nullopt);
        EXPECT_EQ(Stored("name", row.dest), Text("label"));
        ASSERT_EQ(m_signals.size(), 1u);
        EXPECT_EQ(m_signals[0], (AddressBookSignal{row.dest, "label", row.is_mine, row.signalled, CT_NEW}));
        EXPECT_FALSE(m_wallet->m_address_book.at(row.dest).m_purpose.has_value());
    }
    // A stored purpose stays, and is what the signal reports.
    ASSERT_TRUE(m_wallet->StoreAddressBookEntry(foreign, "refund me", AddressPurpose::REFUND));
    EXPECT_EQ(Stored("purpose", foreign), Text("refund"));
    m_signals.clear();
    ASSERT_TRUE(m_wallet->StoreAddressBookEntry(foreign, "renamed", std::nullopt));
    EXPECT_EQ(Stored("purpose", foreign), Text("refund"));
    EXPECT_EQ(m_signals.at(0), (AddressBookSignal{foreign, "renamed", false, AddressPurpose::REFUND, CT_UPDATED}));
}

TEST_F(AddressBookTest, AFailedWriteIsLoggedAndReportedWithoutASignal)
{
    const std::vector<std::pair<std::string, std::string>> rows{
        {"purpose", "Error: fail to write address book 'purpose' entry"},
        {"name", "Error: fail to write address book 'name' entry"},
    };
    for (const auto& [failing, message] : rows) {
        m_journal.failing_writes = {failing};
        // The name's length serves as the seed, 7 for purpose and 4 for name, giving each row a
        // destination with no entry yet.
        const CTxDestination dest{ForeignDestination(failing.size())};
        EXPECT_FALSE(m_wallet->StoreAddressBookEntry(dest, "label", AddressPurpose::SEND)) << failing;
        EXPECT_TRUE(Logged("[w] " + message)) << failing;
        EXPECT_TRUE(m_signals.empty()) << failing;
        // This holds for the purpose row too: once the purpose write fails, no name record is left
        // behind.
        EXPECT_EQ(Stored("name", dest), std::nullopt) << failing;
        // Memory keeps what the call set.
        EXPECT_EQ(m_wallet->m_address_book.at(dest).m_label, "label") << failing;
    }
}

TEST_F(AddressBookTest, AnOwnedDestinationIsNeverDeleted)
{
    ASSERT_TRUE(m_wallet->StoreAddressBookEntry(m_owned, "mine", AddressPurpose::RECEIVE));
    TakeSteps();
    m_signals.clear();
    EXPECT_FALSE(m_wallet->DelAddressBook(m_owned));
    std::vector<std::string> steps{TakeSteps()};
    // Looks for erase steps alone, so other steps in the list, such as opening or ending a
    // transaction, would not fail the test.
    EXPECT_TRUE(std::none_of(steps.begin(), steps.end(), [](const std::string& s) { return s.starts_with("erase"); }));
    EXPECT_TRUE(Logged("DelAddressBookWithDB called with IsMine address, NOT SUPPORTED"));
    EXPECT_TRUE(m_signals.empty());
    EXPECT_EQ(m_wallet->m_address_book.at(m_owned).m_label, "mine");
    EXPECT_EQ(Stored("name", m_owned), Text("mine"));
}

TEST_F(AddressBookTest, DeletingErasesDataPurposeAndNameThenSignals)
{
    const CTxDestination foreign{ForeignDestination(2)};
    FillForeign(foreign);
    ASSERT_TRUE(m_wallet->DelAddressBook(foreign));
    // The order is part of the check. The prefix erase takes all destdata records of the
    // destination at once, here the mark and the request, and the whole deletion is one
    // transaction ending in the commit.
    const std::vector<std::string> steps{"erase-prefix destdata", "erase purpose", "erase name", "commit"};
    EXPECT_EQ(TakeSteps(), steps);
    EXPECT_EQ(m_signals, (std::vector<AddressBookSignal>{{foreign, "", false, AddressPurpose::SEND, CT_DELETED}}));
    EXPECT_FALSE(m_wallet->m_address_book.contains(foreign));
    EXPECT_EQ(Stored("name", foreign), std::nullopt);
    EXPECT_EQ(Stored("purpose", foreign), std::nullopt);
    EXPECT_EQ(CountRecords(m_wallet->GetWalletDatabase(), "destdata"), 0u);
}

TEST_F(AddressBookTest, AFailedEraseOrCommitLeavesRecordsMemoryAndListenersAsBefore)
{
    struct Row {
        const char* what;
        std::set<std::string> failing_erases;
        bool fail_commit;
    };
    // The name row tells the most about rollback: by then the destdata and purpose erases have
    // gone through, yet both records must be back afterwards. The commit row has every erase
    // succeed and fails at the end.
    const std::vector<Row> rows{
        {"data", {"destdata"}, false},
        {"purpose", {"purpose"}, false},
        {"name", {"name"}, false},
        {"commit", {}, true},
    };
    const CTxDestination foreign{ForeignDestination(3)};
    // Filled once for all four rows: each row can start from the same state only because the
    // failed deletion before it changed nothing.
    FillForeign(foreign);
    for (const Row& row : rows) {
        m_journal.failing_erases = row.failing_erases;
        m_journal.fail_commit = row.fail_commit;
        EXPECT_FALSE(m_wallet->DelAddressBook(foreign)) << row.what;
        EXPECT_TRUE(m_signals.empty()) << row.what;
        ASSERT_TRUE(m_wallet->m_address_book.contains(foreign)) << row.what;
        const AddressBookEntry& entry{m_wallet->m_address_book.at(foreign)};
        EXPECT_EQ(entry.m_label, "payee") << row.what;
        EXPECT_TRUE(entry.m_previously_spent) << row.what;
        m_journal.fail_commit = false;
        EXPECT_EQ(Stored("name", foreign), Text("payee")) << row.what;
        EXPECT_EQ(Stored("purpose", foreign), Text("send")) << row.what;
        EXPECT_EQ(CountRecords(m_wallet->GetWalletDatabase(), "destdata"), 2u) << row.what;
    }
}

TEST_F(AddressBookTest, DeletingThroughTheCallersBatchRemovesTheEntryBeforeItsCommit)
{
    const CTxDestination foreign{ForeignDestination(4)};
    FillForeign(foreign);
    WalletBatch batch{m_wallet->GetWalletDatabase()};
    // The caller owns the transaction here. The map entry is gone and the signal is out as soon as
    // DelAddressBookWithDB returns, while the records are settled by CommitTxn, so memory runs
    // ahead of the file in between.
    ASSERT_TRUE(batch.BeginTxn());
    ASSERT_TRUE(m_wallet->DelAddressBookWithDB(batch, foreign));
    EXPECT_FALSE(m_wallet->m_address_book.contains(foreign));
    EXPECT_EQ(m_signals.size(), 1u);
    ASSERT_TRUE(batch.CommitTxn());
    EXPECT_EQ(Stored("name", foreign), std::nullopt);
}

TEST_F(AddressBookTest, QueriesOverTheTable)
{
    const CTxDestination a{ForeignDestination(10)}, b{ForeignDestination(11)}, c{ForeignDestination(12)};
    ASSERT_TRUE(m_wallet->StoreAddressBookEntry(a, "shared", AddressPurpose::SEND));
    ASSERT_TRUE(m_wallet->StoreAddressBookEntry(b, "shared", std::nullopt)); // no stored purpose
    ASSERT_TRUE(m_wallet->StoreAddressBookEntry(m_owned, "", AddressPurpose::RECEIVE)); // an empty label is a label
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    m_wallet->m_address_book[c].m_output_seen = true; // change
    // Loaded in reverse id order and with a last, to show that the list further down is sorted by
    // destination first and request id second.
    m_wallet->LoadReceiveRequest(c, "2", "second");
    m_wallet->LoadReceiveRequest(c, "1", "first");
    m_wallet->LoadReceiveRequest(a, "9", "of a");

    EXPECT_EQ(m_wallet->ListAddrBookLabels(std::nullopt), (std::set<std::string>{"", "shared"}));
    // The empty label belongs to m_owned, whose purpose is RECEIVE, so a SEND filter leaves it
    // out. Destination b, stored without a purpose, does not match REFUND either.
    EXPECT_EQ(m_wallet->ListAddrBookLabels(AddressPurpose::SEND), (std::set<std::string>{"shared"}));
    EXPECT_EQ(m_wallet->ListAddrBookLabels(AddressPurpose::REFUND), (std::set<std::string>{}));

    using Filter = CWallet::AddrBookFilter;
    // The filter's second field says whether change entries are skipped. Passing no filter skips
    // them too, so c shows up only in the rows with false.
    struct Row {
        std::optional<Filter> filter;
        std::vector<CTxDestination> expected;
    };
    // PKHash orders before WitnessV0KeyHash, and the foreign ones by their bytes.
    const std::vector<Row> rows{
        {std::nullopt, {a, b, m_owned}},
        {Filter{"shared", true}, {a, b}},
        {Filter{std::nullopt, false}, {a, b, c, m_owned}},
        // A change entry's label reads as empty.
        {Filter{"", false}, {c, m_owned}},
    };
    for (const Row& row : rows) EXPECT_EQ(m_wallet->ListAddrBookAddresses(row.filter), row.expected);

    EXPECT_EQ(m_wallet->ListReceiveRequests(), (std::vector<std::string>{"of a", "first", "second"}));
    EXPECT_EQ(m_wallet->LookupAddressBookEntry(c), nullptr);
    EXPECT_EQ(m_wallet->LookupAddressBookEntry(c, true), &m_wallet->m_address_book.at(c));
    // The lookup must not add an entry for an unknown destination; the count of 4 visited entries
    // below would otherwise be 5.
    EXPECT_EQ(m_wallet->LookupAddressBookEntry(ForeignDestination(99), true), nullptr);

    std::vector<std::tuple<CTxDestination, std::string, bool, std::optional<AddressPurpose>>> visited;
    m_wallet->VisitAddressBook([&](const CTxDestination& dest, const std::string& label, bool is_change,
                                   const std::optional<AddressPurpose>& purpose) {
        visited.emplace_back(dest, label, is_change, purpose);
    });
    ASSERT_EQ(visited.size(), 4u);
    // The visit runs in map order a, b, c, m_owned, so index 2 is c. It has no label, and the
    // visitor gets the empty text with is_change set.
    EXPECT_EQ(visited[2], (std::tuple<CTxDestination, std::string, bool, std::optional<AddressPurpose>>{
                              c, "", true, std::nullopt}));
}

TEST_F(AddressBookTest, ReuseFollowsThePreviouslySpentMark)
{
    const CTxDestination dest{ForeignDestination(20)};
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    EXPECT_FALSE(m_wallet->IsReusedScript(BuildScriptFrom(OP_RETURN, std::vector<unsigned char>{1, 2})));
    EXPECT_FALSE(m_wallet->IsReusedScript(ScriptForDestination(dest)));
    m_wallet->LoadUsedFlag(dest);
    EXPECT_TRUE(m_wallet->IsReusedScript(ScriptForDestination(dest)));
    EXPECT_TRUE(m_wallet->IsDestinationSpentFrom(dest));
    EXPECT_FALSE(m_wallet->IsDestinationSpentFrom(ForeignDestination(21)));
}

TEST_F(AddressBookTest, UsageIsFoundOnlyForSeenDestinationsAndReportedPerTransactionOrOutput)
{
    const CTxDestination seen{ForeignDestination(30)}, unseen{ForeignDestination(31)};
    const CScript seen_script{ScriptForDestination(seen)}, unseen_script{ScriptForDestination(unseen)};
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    std::vector<std::pair<Txid, uint32_t>> outputs;
    const auto per_output{[&](const CWalletTx& wtx, uint32_t n) { outputs.emplace_back(wtx.GetHash(), n); }};
    int transactions{0};
    const auto per_tx{[&](const CWalletTx&) { ++transactions; }};

    // Seen, but no wallet transaction pays it.
    m_wallet->m_address_book[seen].m_output_seen = true;
    // Without a callback a seen destination is enough for true. With one, the result tells whether
    // an output in the wallet's transactions matched, so the same script gives false on the next
    // line.
    EXPECT_TRUE(m_wallet->FindDestinationUsage({seen_script}, {}));
    EXPECT_FALSE(m_wallet->FindDestinationUsage({seen_script}, per_output));

    // One transaction pays both scripts, twice the unseen one.
    CMutableTransaction mtx{wallet_object_test::SpendingTx(5, 1, 0)};
    // Output indices are 0 unseen, 1 unrelated, 2 seen, 3 unseen. A search for both scripts must
    // report 0, 2 and 3 and skip 1.
    mtx.vout = {CTxOut{1, unseen_script}, CTxOut{2, BuildScriptFrom(OP_TRUE)}, CTxOut{3, seen_script},
                CTxOut{4, unseen_script}};
    const CTransactionRef tx{MakeTransactionRef(mtx)};
    m_wallet->mapWallet.emplace(std::piecewise_construct, std::forward_as_tuple(tx->GetHash()),
                                std::forward_as_tuple(tx, TxStateInactive{}));

    EXPECT_FALSE(m_wallet->FindDestinationUsage({unseen_script}, per_output)); // never seen: not even searched
    EXPECT_TRUE(outputs.empty());
    // Any script of the set counts once one of them was seen.
    EXPECT_TRUE(m_wallet->FindDestinationUsage({seen_script, unseen_script}, per_output));
    EXPECT_EQ(outputs, (std::vector<std::pair<Txid, uint32_t>>{{tx->GetHash(), 0}, {tx->GetHash(), 2},
                                                                {tx->GetHash(), 3}}));
    // The callback's signature picks the kind of report: this one takes no output index and is
    // called once for the transaction, although three outputs match.
    EXPECT_TRUE(m_wallet->FindDestinationUsage({seen_script, unseen_script}, per_tx));
    EXPECT_EQ(transactions, 1);
}

// --- Used marks and receive requests ------------------------------------------------------------------------------

TEST_F(AddressBookTest, UsedMarksKeepMemoryAndRecordInStep)
{
    const CTxDestination dest{ForeignDestination(40)};
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    WalletBatch batch{m_wallet->GetWalletDatabase()};
    // A value without an address is refused before the database is touched, as the empty step list
    // confirms.
    EXPECT_FALSE(m_wallet->SetUsedFlagWithDB(batch, CNoDestination{}, true));
    EXPECT_TRUE(TakeSteps().empty());

    // Clearing a mark of a destination without an entry creates none, and still erases the record.
    EXPECT_TRUE(m_wallet->SetUsedFlagWithDB(batch, dest, false));
    EXPECT_FALSE(m_wallet->m_address_book.contains(dest));
    EXPECT_EQ(TakeSteps(), std::vector<std::string>{"erase destdata"});

    EXPECT_TRUE(m_wallet->SetUsedFlagWithDB(batch, dest, true));
    EXPECT_TRUE(m_wallet->IsDestinationSpentFrom(dest));
    EXPECT_EQ(CountRecords(m_wallet->GetWalletDatabase(), "destdata"), 1u);
    EXPECT_TRUE(m_wallet->SetUsedFlagWithDB(batch, dest, false));
    EXPECT_FALSE(m_wallet->IsDestinationSpentFrom(dest));
    EXPECT_EQ(CountRecords(m_wallet->GetWalletDatabase(), "destdata"), 0u);

    // A failed write keeps the memory change.
    m_journal.failing_writes = {"destdata"};
    EXPECT_FALSE(m_wallet->SetUsedFlagWithDB(batch, dest, true));
    EXPECT_TRUE(m_wallet->IsDestinationSpentFrom(dest));
}

TEST_F(AddressBookTest, ReceiveRequestsChangeMemoryOnlyAfterTheirRecord)
{
    const CTxDestination dest{ForeignDestination(41)}, bare{ForeignDestination(42)};
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    WalletBatch batch{m_wallet->GetWalletDatabase()};
    ASSERT_TRUE(m_wallet->SetReceiveRequestWithDB(batch, dest, "7", "old"));
    ASSERT_TRUE(m_wallet->SetReceiveRequestWithDB(batch, dest, "7", "new"));
    EXPECT_EQ(m_wallet->m_address_book.at(dest).m_receive_requests, (std::map<std::string, std::string>{{"7", "new"}}));

    m_journal.failing_writes = {"destdata"};
    // Requests are written first and applied to memory after, the reverse of used marks, so a
    // failed write leaves no trace of request 8.
    EXPECT_FALSE(m_wallet->SetReceiveRequestWithDB(batch, dest, "8", "lost"));
    EXPECT_FALSE(m_wallet->m_address_book.at(dest).m_receive_requests.contains("8"));

    m_journal.failing_erases = {"destdata"};
    EXPECT_FALSE(m_wallet->EraseReceiveRequestWithDB(batch, dest, "7"));
    EXPECT_TRUE(m_wallet->m_address_book.at(dest).m_receive_requests.contains("7"));
    m_journal.failing_erases.clear();
    EXPECT_TRUE(m_wallet->EraseReceiveRequestWithDB(batch, dest, "7"));
    EXPECT_TRUE(m_wallet->m_address_book.at(dest).m_receive_requests.empty());

    // Erasing a request of a destination without an entry leaves an empty one.
    EXPECT_TRUE(m_wallet->EraseReceiveRequestWithDB(batch, bare, "1"));
    const AddressBookEntry& entry{m_wallet->m_address_book.at(bare)};
    EXPECT_FALSE(entry.m_label.has_value() || entry.m_purpose.has_value() || entry.m_previously_spent);
}

TEST_F(AddressBookTest, EveryEntryMarkAndRequestComesBackAfterAReopen)
{
    const CTxDestination payee{ForeignDestination(50)}, used_only{ForeignDestination(51)};
    ASSERT_TRUE(m_wallet->StoreAddressBookEntry(payee, "payee", AddressPurpose::REFUND));
    ASSERT_TRUE(m_wallet->StoreAddressBookEntry(m_owned, "mine", AddressPurpose::RECEIVE));
    {
        // The inner scope ends the batch and releases the lock before Reopen takes the wallet
        // away; the guard could otherwise unlock a mutex that no longer exists.
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        WalletBatch batch{m_wallet->GetWalletDatabase()};
        ASSERT_TRUE(m_wallet->SetUsedFlagWithDB(batch, used_only, true));
        ASSERT_TRUE(m_wallet->SetReceiveRequestWithDB(batch, m_owned, "r1", "{\"amount\":1}"));
    }
    const auto before{m_wallet->m_address_book};
    m_wallet = Reopen(std::move(m_wallet));
    // Equal sizes, together with at() finding each old destination, mean that nothing was lost and
    // nothing was added.
    ASSERT_EQ(m_wallet->m_address_book.size(), before.size());
    for (const auto& [dest, entry] : before) {
        const AddressBookEntry& back{m_wallet->m_address_book.at(dest)};
        EXPECT_EQ(back.m_label, entry.m_label);
        EXPECT_EQ(back.m_purpose, entry.m_purpose);
        EXPECT_EQ(back.m_previously_spent, entry.m_previously_spent);
        EXPECT_EQ(back.m_receive_requests, entry.m_receive_requests);
    }
    // The used record alone makes an entry with only the mark; ownership survives with the reloaded managers.
    const AddressBookEntry& only_mark{m_wallet->m_address_book.at(used_only)};
    EXPECT_TRUE(only_mark.m_previously_spent && !only_mark.m_label && !only_mark.m_purpose);
    // Locks the mutex of the reopened wallet, a different object from the one used above.
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    EXPECT_EQ(m_wallet->DestinationOwnership(m_owned), ISMINE_SPENDABLE);
}

} // namespace
