// The wallet-transaction record of the history commands and "gettransaction" and "listtransactions" over a
// descriptor wallet following a real regtest node, every reply checked against its documented shape: the members and
// their order per record state, the entries per output (change, label filter, watch-only, data outputs, coinbase
// categories), the amounts and fee under the ownership filter, and the listing window. And "rescanblockchain" and
// "abortrescan": block data missing from the range is refused before the scan, unreadable data fails the scan, and a
// reservation held by another scan is neither taken over nor released by a refused call.

#include <wallet/rpc/transactions.h>

#include <chain.h>
#include <common/args.h>
#include <core_io.h>
#include <kernel/cs_main.h>
#include <key_io.h>
#include <script/script.h>
#include <textformat.h>
#include <util/check.h>
#include <validation.h>
#include <wallet/receive.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <wallet/rpc_json_test_util.h>
#include <wallet/wallet_object_test_util.h>
#include <wallet/wallet_registry_test_util.h>
#include <wallet/wallet_rpc_command_test_util.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace wallet;
using namespace wallet_rpc_test;
using wallet_sync_test::SYNC_TEST_FEE;
using rpc_json_test::J;

namespace {

using Keys = std::vector<std::string>;

/** One entry in a line that shows what a fault would change: category, vout, address, label, watch-only, amount. */
std::string Summary(const JsonValue& entry)
{
    // WriteJson gives numbers as the reply prints them, so a wrong sign or a wrong number of
    // decimals shows as well.
    std::string line{entry["category"].get_str() + " " + entry["vout"].WriteJson()};
    line += entry.HasKey("address") ? " addr" : " noaddr";
    // Shown if the member exists: an empty label gives "label=", a missing one gives nothing, and
    // the two stay distinct.
    if (entry.HasKey("label")) line += " label=" + entry["label"].get_str();
    if (entry.HasKey("involvesWatchonly")) line += " watch";
    line += " " + entry["amount"].WriteJson();
    return line;
}

std::vector<std::string> Summaries(const std::vector<JsonValue>& entries)
{
    std::vector<std::string> lines;
    // Keeps the order of the entries, so comparing the lines checks the order too.
    for (const JsonValue& entry : entries) lines.push_back(Summary(entry));
    return lines;
}

// Records come about in two ways here: Receive has the node mine a real payment that the wallet
// picks up, while Insert puts an unsigned transaction straight into the wallet. The helpers that
// read or change records take m_wallet_mutex themselves, so the tests call them without holding
// it.
class TransactionsRpcTest : public WalletRpcCommandTest
{
protected:
    void SetUp() override
    {
        WalletRpcCommandTest::SetUp();
        // A fatal failure in the base set-up ends just that function, so it has to be asked for
        // here before going on with a half-built fixture.
        if (HasFailure()) return;
        // Every reply below must match its help schema, as under -rpcdoccheck=1.
        g_args_manager.OverrideSetting("-rpcdoccheck", common::SettingsValue{true});
    }

    void TearDown() override
    {
        // The setting belongs to the whole process; left on, it would reach tests that run after
        // this one.
        g_args_manager.OverrideSetting("-rpcdoccheck", common::SettingsValue{false});
        WalletRpcCommandTest::TearDown();
    }

    // Hands out a new script from the manager for the change side and gives it no label. An output
    // to the wallet's own script without an address-book entry counts as change, so labelling this
    // script would defeat its purpose.
    CScript ChangeScript()
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        const auto dest{
            m_wallet->ScriptPubKeyManFor(OutputType::MLDSA87, true)->GetNewDestination(OutputType::MLDSA87)};
        EXPECT_TRUE(dest);
        // EXPECT_TRUE does not stop the function, so a missing destination must not be
        // dereferenced here.
        return dest ? ScriptForDestination(*dest) : CScript{};
    }

    // Returns void because the ASSERT macros can leave only such a function. A failure ends this
    // helper, not the test that called it.
    void Label(const CScript& script, const std::string& label)
    {
        CTxDestination dest;
        ASSERT_TRUE(DestinationFromScript(script, dest));
        ASSERT_TRUE(m_wallet->StoreAddressBookEntry(dest, label, AddressPurpose::RECEIVE));
    }

    /** A receive script of the wallet with an address-book label. */
    CScript LabelledScript(const std::string& label)
    {
        const CScript script{WalletScript()};
        Label(script, label);
        return script;
    }

    /** A script the wallet watches without keys, under its own label (so that it is not change). */
    CScript WatchedScript()
    {
        // The wallet holds no key for this script; it is the manager registered below that answers
        // for it, with ISMINE_WATCHED.
        const CScript script{regtest_chain::SpendKey::Ecdsa(5).Script()};
        auto manager{std::make_unique<wallet_registry_test::AnsweringManager>(
            *m_wallet, std::map<CScript, OwnershipType>{{script, ISMINE_WATCHED}})};
        {
            std::lock_guard lock{m_wallet->m_wallet_mutex};
            // Taken before the move: afterwards the pointer is empty, but the object stays where
            // it is and CacheNewScripts still needs it.
            wallet_registry_test::AnsweringManager& answering{*manager};
            EXPECT_TRUE(m_wallet->RegisterScriptPubKeyMan(wallet_object_test::FilledHash(0x77), std::move(manager)));
            m_wallet->CacheNewScripts({script}, &answering);
        }
        // Comes after the lock's scope has ended, as the address book is written without
        // m_wallet_mutex held in LabelledScript too.
        Label(script, "watched");
        return script;
    }

    /** A payment from outside of the value to the script, mined. */
    CTransactionRef Receive(const CScript& script, CAmount value, size_t miner_coin)
    {
        // The input is a miner's coin, foreign to the wallet, so the payment counts as coming from
        // outside. A coin can be spent once, so payments within one test need different indexes.
        return PayFrom(MinerCoin(miner_coin), {CTxOut{value, script}}, /*in_mempool=*/false);
    }

    /** A record of the wallet, unsigned and never broadcast, spending the outpoints to the outputs. */
    const CWalletTx& Insert(const std::vector<COutPoint>& spent, const std::vector<CTxOut>& outputs,
                            const TxState& state = TxStateInactive{})
    {
        // Without signatures the node would not accept the transaction, and it is not offered one.
        // That is why tests may insert several records spending the same outpoint.
        CMutableTransaction mtx;
        mtx.version = 2;
        for (const COutPoint& outpoint : spent) mtx.vin.emplace_back(outpoint);
        mtx.vout = outputs;
        const CTransactionRef tx{MakeTransactionRef(mtx)};
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        // The record is filled inside the callback, and the transaction put there must be the one
        // whose hash is the key.
        const bool inserted{m_wallet->InsertLoadedTx(tx->GetHash(), [&](CWalletTx& wtx, bool) {
            wtx.tx = tx;
            wtx.m_state = state;
            // Takes the next position and moves the counter on, so the record sorts behind those
            // already in the wallet.
            wtx.m_order_pos = m_wallet->m_order_pos_next++;
            wtx.m_time_received = 1'700'000'000;
            return true;
        })};
        EXPECT_TRUE(inserted);
        // The tests keep this reference after the lock is released and while they insert more
        // records, so mapWallet has to leave its elements in place.
        return m_wallet->mapWallet.at(tx->GetHash());
    }

    // The defaults ask for the short form without change or label filter and with a minimum depth
    // of 0, which leaves out the received entries of a conflicted record, whose depth is negative.
    std::vector<JsonValue> Entries(const CWalletTx& wtx, unsigned int filter,
                                   const std::optional<std::string>& label = std::nullopt, bool include_change = false,
                                   int32_t min_depth = 0, bool long_form = false)
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        std::vector<JsonValue> entries;
        AppendTransactionEntries(*m_wallet, wtx, min_depth, long_form, entries, filter, label, include_change);
        return entries;
    }

    // Gives just the members that describe the record as a whole, without the entries per output.
    JsonValue Described(const CWalletTx& wtx)
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        JsonValue entry{JsonValue::Object};
        WalletTxToJSON(*m_wallet, wtx, entry);
        return entry;
    }

    const CWalletTx& Recorded(const Txid& txid)
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        // at() throws for an unknown id, so a record the wallet missed ends the test here instead
        // of being created empty.
        return m_wallet->mapWallet.at(txid);
    }

    // The further arguments follow the id by position: first the watch-only choice, then whether
    // to add the decoded form. To give the second alone, the first is passed as null.
    JsonValue GetTransaction(const Txid& txid, std::vector<JsonValue> more = {})
    {
        std::vector<JsonValue> args{txid.GetHex()};
        for (JsonValue& arg : more) args.push_back(std::move(arg));
        return Call(gettransaction(), std::move(args));
    }
};

// The order is checked along with the names. The block members stand where the other form has
// "trusted" and "in_mempool".
const Keys CONFIRMED_KEYS{"confirmations", "blockhash", "blockheight", "blockindex", "blocktime", "txid",
                          "wtxid", "walletconflicts", "mempoolconflicts", "time", "timereceived",
                          "bip125-replaceable"};
// Also the form of a conflicted record: its block decides the confirmations but is not named in
// the reply.
const Keys UNCONFIRMED_KEYS{"confirmations", "trusted", "in_mempool", "txid", "wtxid", "walletconflicts",
                            "mempoolconflicts", "time", "timereceived", "bip125-replaceable"};

TEST_F(TransactionsRpcTest, TheCommonMembersFollowTheRecordsState)
{
    const CTransactionRef mined{Receive(WalletScript(), 3 * COIN, 0)};
    const int height{TipHeightNow()};
    // Signals replaceability, so the node's answer shows through while it is in the mempool.
    const CTransactionRef pending{MakeTransactionRef(regtest_chain::SignedSpend(
        {MinerCoin(1)}, {CTxOut{MinerCoin(1).output.nValue - SYNC_TEST_FEE, WalletScript()}}, 0, 0xfffffffd))};
    Submit(CMutableTransaction{*pending});
    // The tip at this point is the block that holds mined. With the four blocks that follow, its
    // depth becomes 5.
    const uint256 tip{TipHash()};
    Mine(4);
    // The wallet has to catch up with the node before its records are read; otherwise the depths
    // below would still be those of an earlier tip.
    Flush();

    const CWalletTx& confirmed{Recorded(mined->GetHash())};
    const JsonValue c{Described(confirmed)};
    EXPECT_EQ(c.MemberKeys(), CONFIRMED_KEYS);
    EXPECT_EQ(c["confirmations"].AsInt<int>(), 5);
    EXPECT_EQ(c["blockheight"].AsInt<int>(), height);
    EXPECT_EQ(c["blockhash"].get_str(), std::get<TxStateConfirmed>(confirmed.m_state).confirmed_block_hash.GetHex());
    // Index 0 is the block's coinbase, so the payment comes second.
    EXPECT_EQ(c["blockindex"].AsInt<int>(), 1);
    EXPECT_GT(c["blocktime"].AsInt<int64_t>(), 0);
    EXPECT_EQ(c["txid"].get_str(), mined->GetHash().GetHex());
    EXPECT_EQ(c["wtxid"].get_str(), mined->GetWtxid().GetHex());
    // A transaction in a block can no longer be replaced, whatever its inputs signal.
    EXPECT_EQ(c["bip125-replaceable"].get_str(), "no");

    const JsonValue p{Described(Recorded(pending->GetHash()))};
    EXPECT_EQ(p.MemberKeys(), UNCONFIRMED_KEYS);
    EXPECT_EQ(p["confirmations"].AsInt<int>(), 0);
    EXPECT_FALSE(p["trusted"].AsBool()); // paid from outside
    EXPECT_TRUE(p["in_mempool"].AsBool());
    EXPECT_EQ(p["bip125-replaceable"].get_str(), "yes");

    // Conflicted by the block four below the tip: five blocks ago, counted inclusively (the load takes the height
    // from the chain).
    const CWalletTx& conflicted{Insert({COutPoint{mined->GetHash(), 0}}, {CTxOut{COIN, m_foreign}},
                                       TxStateBlockConflicted{tip, -1})};
    const JsonValue b{Described(conflicted)};
    EXPECT_EQ(b.MemberKeys(), UNCONFIRMED_KEYS);
    EXPECT_EQ(b["confirmations"].AsInt<int>(), -5);
    EXPECT_FALSE(b["trusted"].AsBool());
    EXPECT_FALSE(b["in_mempool"].AsBool());
    // Not in the mempool and signalling nothing: the node cannot tell about its ancestors.
    EXPECT_EQ(b["bip125-replaceable"].get_str(), "unknown");
}

TEST_F(TransactionsRpcTest, ConfirmationsAboveTheBackgroundValidatedHeightAreAssumed)
{
    const CTransactionRef mined{Receive(WalletScript(), COIN, 0)};
    const int height{TipHeightNow()};
    Mine(2);
    Flush();
    const CWalletTx& wtx{Recorded(mined->GetHash())};
    struct Row {
        int32_t validated;
        std::optional<int> assumed;
    };
    // The record's block has two more on top, so 3 confirmations. While the validated height lies
    // below that block, the reply gives 0 confirmations and moves the 3 to
    // "confirmations_assumed". At the block's own height it counts as validated, and -1 means
    // there is nothing left to validate.
    for (const Row& row : std::vector<Row>{{height - 1, 3}, {0, 3}, {height, std::nullopt}, {-1, std::nullopt}}) {
        SCOPED_TRACE(row.validated);
        {
            std::lock_guard lock{m_wallet->m_wallet_mutex};
            m_wallet->m_background_validated_height = row.validated;
        }
        const JsonValue entry{Described(wtx)};
        const Keys keys{entry.MemberKeys()};
        if (row.assumed) {
            EXPECT_EQ(entry["confirmations"].AsInt<int>(), 0);
            ASSERT_GE(keys.size(), 2u);
            // The extra member stands directly behind "confirmations", ahead of the block members.
            EXPECT_EQ(keys[1], "confirmations_assumed");
            EXPECT_EQ(entry["confirmations_assumed"].AsInt<int>(), *row.assumed);
        } else {
            EXPECT_EQ(keys, CONFIRMED_KEYS);
            EXPECT_EQ(entry["confirmations"].AsInt<int>(), 3);
        }
        // The 0 shown does not make the record unconfirmed: it is still in a block, so the answer
        // stays "no".
        EXPECT_EQ(entry["bip125-replaceable"].get_str(), "no");
    }
}

TEST_F(TransactionsRpcTest, StoredValuesEndTheRecordInKeyOrderAndConflictsAreListed)
{
    const CTransactionRef coin{Receive(WalletScript(), 2 * COIN, 0)};
    const COutPoint spent{coin->GetHash(), 0};
    // Both records spend the same outpoint, which makes them conflicts of each other although
    // neither is in a block or in the mempool.
    const CWalletTx& first{Insert({spent}, {CTxOut{COIN, m_foreign}})};
    const CWalletTx& second{Insert({spent}, {CTxOut{COIN / 2, m_foreign}})};
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        // Insert hands out a const reference, so the record is fetched again to be changed. first
        // refers to the same object and sees the new values.
        CWalletTx& annotated{m_wallet->mapWallet.at(first.GetHash())};
        annotated.mapValue = {{"to", "shop"}, {"comment", "c"}, {"replaces_txid", std::string(64, 'a')}};
        annotated.m_time_smart = 1'600'000'000;
    }
    const JsonValue entry{Described(first)};
    Keys tail{UNCONFIRMED_KEYS};
    // The values were given with "to" first; the map sorts them, and they come behind the fixed
    // members.
    tail.insert(tail.end(), {"comment", "replaces_txid", "to"});
    EXPECT_EQ(entry.MemberKeys(), tail);
    EXPECT_EQ(entry["comment"].get_str(), "c");
    EXPECT_EQ(entry["to"].get_str(), "shop");
    EXPECT_EQ(entry["time"].AsInt<int64_t>(), 1'600'000'000); // the smart time wins over the time received
    EXPECT_EQ(entry["timereceived"].AsInt<int64_t>(), 1'700'000'000);
    EXPECT_EQ(entry["walletconflicts"].WriteJson(), "[\"" + second.GetHash().GetHex() + "\"]");
    EXPECT_EQ(Described(second)["walletconflicts"].WriteJson(), "[\"" + first.GetHash().GetHex() + "\"]");
    // Two records spend this coin, yet it conflicts with neither: a conflict means sharing an
    // input, not being spent.
    EXPECT_EQ(Described(Recorded(coin->GetHash()))["walletconflicts"].WriteJson(), "[]");
}

TEST_F(TransactionsRpcTest, AConfirmedRecordWhoseBlockTheChainLacksFailsTheCheck)
{
    const CTransactionRef coin{Receive(WalletScript(), COIN, 0)};
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{coin->GetHash(), 0});
    mtx.vout.emplace_back(COIN / 2, m_foreign);
    // This record stays outside the wallet. Its state claims a confirmation in a block whose hash
    // the chain does not know, so looking up the block's time has to fail.
    const CWalletTx lost{MakeTransactionRef(mtx),
                         TxStateConfirmed{wallet_object_test::FilledHash(0x42), TipHeightNow(), 1}};
    // Taken here because the function is called directly; Described would take the lock itself and
    // let the exception through without its text being looked at.
    std::lock_guard lock{m_wallet->m_wallet_mutex};
    JsonValue entry{JsonValue::Object};
    try {
        WalletTxToJSON(*m_wallet, lost, entry);
        ADD_FAILURE() << "no check failed";
    } catch (const NonFatalCheckError& error) {
        const std::string what{error.what()};
        // The message quotes the failed condition as it stands in the source, with the function
        // and the file. Renaming a variable there means changing these texts as well.
        EXPECT_NE(what.find("chain.findBlock(conf->confirmed_block_hash, FoundBlock().time(block_time))"),
                  std::string::npos) << what;
        EXPECT_NE(what.find("WalletTxToJSON"), std::string::npos) << what;
        EXPECT_NE(what.find("transactions.cpp"), std::string::npos) << what;
    }
}

TEST_F(TransactionsRpcTest, EntriesPerOutputUnderChangeLabelAndWatchOnlyChoices)
{
    const CScript rent{LabelledScript("rent")};
    const CScript watched{WatchedScript()};
    const CScript change{ChangeScript()};
    // The coin brings 10 and the outputs below take 1 + 2 + 3 + 0 + 0.5 = 6.5. The fee is
    // therefore 3.5, which the sent entries show as -3.50000000.
    const CTransactionRef coin{Receive(WalletScript(), 10 * COIN, 0)};
    // A data output pays nobody, so its entry has no address and an amount of zero.
    const CScript data{BuildScriptFrom(OP_RETURN, std::vector<unsigned char>{1, 2, 3})};
    const CWalletTx& spend{Insert({COutPoint{coin->GetHash(), 0}}, {
                                                                       CTxOut{COIN, m_foreign},
                                                                       CTxOut{2 * COIN, rent},
                                                                       CTxOut{3 * COIN, change},
                                                                       CTxOut{0, data},
                                                                       CTxOut{COIN / 2, watched},
                                                                   })};
    struct Row {
        const char* name;
        unsigned int filter;
        // No value means no filter, while an empty text is a filter that looks for the empty
        // label.
        std::optional<std::string> label;
        bool include_change;
        std::vector<std::string> expected;
    };
    // Sent entries come first in output order, then the received ones. Output 2 goes to an
    // unlabelled script of the wallet and is left out unless change is asked for. The watched
    // output 4 is listed as sent under both filters, but as received only with the watch-only bit.
    // A label filter leaves no sent entries: "rent" gives just the receipt of output 1.
    const std::vector<Row> rows{
        {"defaults", ISMINE_SPENDABLE, std::nullopt, false,
         {"send 0 addr -1.00000000", "send 1 addr label=rent -2.00000000", "send 3 noaddr 0.00000000",
          "send 4 addr label=watched watch -0.50000000", "receive 1 addr label=rent 2.00000000"}},
        {"watch-only", ISMINE_ALL, std::nullopt, false,
         {"send 0 addr -1.00000000", "send 1 addr label=rent -2.00000000", "send 3 noaddr 0.00000000",
          "send 4 addr label=watched watch -0.50000000", "receive 1 addr label=rent 2.00000000",
          "receive 4 addr label=watched watch 0.50000000"}},
        {"change", ISMINE_SPENDABLE, std::nullopt, true,
         {"send 0 addr -1.00000000", "send 1 addr label=rent -2.00000000", "send 2 addr -3.00000000",
          "send 3 noaddr 0.00000000", "send 4 addr label=watched watch -0.50000000",
          "receive 1 addr label=rent 2.00000000", "receive 2 addr 3.00000000"}},
        {"label", ISMINE_ALL, "rent", true, {"receive 1 addr label=rent 2.00000000"}},
        {"watched label", ISMINE_ALL, "watched", false, {"receive 4 addr label=watched watch 0.50000000"}},
        {"watched label, spendable only", ISMINE_SPENDABLE, "watched", false, {}},
        {"label of a prefix", ISMINE_ALL, "ren", false, {}},
        // Change has no address-book label: not even the empty label matches it.
        {"empty label", ISMINE_ALL, "", true, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<JsonValue> entries{Entries(spend, row.filter, row.label, row.include_change)};
        EXPECT_EQ(Summaries(entries), row.expected);
        for (const JsonValue& entry : entries) {
            // The short form: no member of the record, and every sent entry carries the whole fee.
            EXPECT_FALSE(entry.HasKey("txid"));
            EXPECT_FALSE(entry.HasKey("confirmations"));
            if (entry["category"].get_str() == "send") {
                EXPECT_EQ(entry["fee"].WriteJson(), "-3.50000000");
                // In the short form the entry ends here, with nothing of the record behind it.
                EXPECT_EQ(entry.MemberKeys().back(), "abandoned");
            } else {
                EXPECT_FALSE(entry.HasKey("fee"));
                EXPECT_TRUE(entry["parent_descs"].IsArray());
            }
        }
    }
}

TEST_F(TransactionsRpcTest, ASpendOfAWatchedCoinMarksEveryEntryWatchOnly)
{
    const CScript watched{WatchedScript()};
    const CScript rent{LabelledScript("rent")};
    // The coin spent is itself watched. In the test before, a spendable coin was spent and just
    // the watched output carried the mark; here the input passes it on to the foreign output and
    // to the spendable one.
    const CTransactionRef coin{Receive(watched, 3 * COIN, 0)};
    const CWalletTx& spend{Insert({COutPoint{coin->GetHash(), 0}}, {CTxOut{COIN, m_foreign}, CTxOut{COIN, rent}})};
    // The fee plays no part in the lines: 3 came in, and each of the two outputs shows its own 1.
    EXPECT_EQ(Summaries(Entries(spend, ISMINE_ALL)),
              (std::vector<std::string>{"send 0 addr watch -1.00000000", "send 1 addr label=rent watch -1.00000000",
                                        "receive 1 addr label=rent watch 1.00000000"}));
    // Without the watch-only bit the wallet paid nothing: only what it received shows, still marked.
    EXPECT_EQ(Summaries(Entries(spend, ISMINE_SPENDABLE)),
              (std::vector<std::string>{"receive 1 addr label=rent watch 1.00000000"}));
}

TEST_F(TransactionsRpcTest, TheLongFormSitsBeforeAbandonedInSentEntriesAndAfterItInReceivedOnes)
{
    const CScript rent{LabelledScript("rent")};
    const CTransactionRef coin{Receive(WalletScript(), 4 * COIN, 0)};
    // One output to the wallet's own labelled address yields two entries, the sent one first. The
    // state is abandoned, so the last checks can expect true in both.
    const CWalletTx& spend{Insert({COutPoint{coin->GetHash(), 0}}, {CTxOut{COIN, rent}}, TxStateInactive{true})};
    const std::vector<JsonValue> entries{Entries(spend, ISMINE_SPENDABLE, std::nullopt, false, 0, /*long_form=*/true)};
    ASSERT_EQ(entries.size(), 2u);
    // The common members are spliced in at different places: behind "fee" and before "abandoned"
    // for the sent entry, behind "abandoned" for the received one. "parent_descs" appears in the
    // received entry alone.
    Keys sent{"address", "category", "amount", "label", "vout", "fee"};
    sent.insert(sent.end(), UNCONFIRMED_KEYS.begin(), UNCONFIRMED_KEYS.end());
    sent.push_back("abandoned");
    EXPECT_EQ(entries[0].MemberKeys(), sent);
    Keys received{"address", "parent_descs", "category", "amount", "label", "vout", "abandoned"};
    received.insert(received.end(), UNCONFIRMED_KEYS.begin(), UNCONFIRMED_KEYS.end());
    EXPECT_EQ(entries[1].MemberKeys(), received);
    EXPECT_TRUE(entries[0]["abandoned"].AsBool());
    EXPECT_TRUE(entries[1]["abandoned"].AsBool());
    EXPECT_EQ(entries[1]["txid"].get_str(), spend.GetHash().GetHex());
}

TEST_F(TransactionsRpcTest, AConflictedRecordKeepsItsSentEntriesAndLosesTheReceivedOnes)
{
    const CScript rent{LabelledScript("rent")};
    const CTransactionRef coin{Receive(WalletScript(), 4 * COIN, 0)};
    // The conflicting block is the tip, which gives a depth of -1. That is below the default
    // minimum of 0, so the received entry is dropped, while sent entries are listed whatever the
    // depth.
    const CWalletTx& spend{Insert({COutPoint{coin->GetHash(), 0}}, {CTxOut{COIN, rent}, CTxOut{COIN, m_foreign}},
                                  TxStateBlockConflicted{TipHash(), TipHeightNow()})};
    EXPECT_EQ(Summaries(Entries(spend, ISMINE_SPENDABLE)),
              (std::vector<std::string>{"send 0 addr label=rent -1.00000000", "send 1 addr -1.00000000"}));
    // The removed transactions of a listing ask for every depth.
    EXPECT_EQ(Summaries(Entries(spend, ISMINE_SPENDABLE, std::nullopt, false, -100000000)).size(), 3u);
}

TEST_F(TransactionsRpcTest, ACoinbaseIsImmatureThenGeneratedAndOrphanedWithItsBlock)
{
    const iface_test::BlockPtr block{MineBlock(WalletScript())};
    const Txid coinbase{block->vtx[0]->GetHash()};
    // Fetches the record and builds its entries anew at each call, because the category follows
    // the depth the record has at that moment.
    const auto category = [&] {
        const std::vector<JsonValue> entries{Entries(Recorded(coinbase), ISMINE_SPENDABLE)};
        EXPECT_EQ(entries.size(), 1u);
        return entries.empty() ? std::string{} : entries[0]["category"].get_str();
    };
    EXPECT_EQ(category(), "immature");
    EXPECT_TRUE(Described(Recorded(coinbase))["generated"].AsBool());
    // Stands directly behind "confirmations", where an ordinary record has its first block member.
    EXPECT_EQ(Described(Recorded(coinbase)).MemberKeys().at(1), "generated");
    // The block itself counts as one, so 99 more give 100. That is still one short, as the next
    // block shows.
    Mine(99);
    Flush();
    EXPECT_EQ(category(), "immature"); // 100 confirmations
    Mine(1);
    Flush();
    EXPECT_EQ(category(), "generate"); // 101
    // Takes the coinbase's block out of the active chain along with the 100 above it. The record
    // falls to 0 confirmations, and a coinbase without its block is an orphan instead of pending.
    Invalidate(block);
    EXPECT_EQ(Described(Recorded(coinbase))["confirmations"].AsInt<int>(), 0);
    EXPECT_EQ(category(), "orphan");
}

TEST_F(TransactionsRpcTest, GetTransactionAmountsAndFeeFollowTheFilter)
{
    const CScript watched{WatchedScript()};
    const CTransactionRef received{Receive(WalletScript(), 10 * COIN, 0)};
    const CTransactionRef watched_in{Receive(watched, 4 * COIN, 1)};
    // The three inserted records all spend this coin. They conflict with each other, but the
    // amounts are worked out for one record at a time.
    const COutPoint coin{received->GetHash(), 0};
    // 10 in: 2 out, 7.5 back as change; the fee is 0.5.
    const CWalletTx& payment{Insert({coin}, {CTxOut{2 * COIN, m_foreign}, CTxOut{15 * COIN / 2, ChangeScript()}})};
    // All back to the wallet itself, to a labelled address (an unlabelled one would be change).
    const CWalletTx& self{Insert({coin}, {CTxOut{9 * COIN, LabelledScript("self")}})};
    // A foreign input pays for most of the outputs: the wallet's part is exceeded, its "fee" is positive.
    const CWalletTx& shared{Insert({coin, COutPoint{MinerCoin(2).outpoint}}, {CTxOut{15 * COIN, m_foreign}})};
    struct Row {
        const char* name;
        Txid txid;
        JsonValue include_watchonly;
        std::string amount;
        // No value means that the reply must have no "fee" member, as for a transaction the wallet
        // paid nothing into.
        std::optional<std::string> fee;
        size_t details;
    };
    // The amount is what the wallet gained less the fee, with payments negative. The payment takes
    // 10 and returns 7.5, a net of -2.5; its fee is 9.5 - 10 = -0.5, which leaves -2. For the
    // shared one the net is -10 and the fee 15 - 10 = 5, which leaves -15. The change output gets
    // no details entry, while the payment to itself gets two.
    const std::vector<Row> rows{
        {"plain receive", received->GetHash(), JsonValue{}, "10.00000000", std::nullopt, 1},
        {"payment with change", payment.GetHash(), JsonValue{}, "-2.00000000", "-0.50000000", 1},
        {"to itself", self.GetHash(), JsonValue{}, "0.00000000", "-1.00000000", 2},
        {"partly foreign inputs", shared.GetHash(), JsonValue{}, "-15.00000000", "5.00000000", 1},
        {"watched, filter off", watched_in->GetHash(), JsonValue{false}, "0.00000000", std::nullopt, 0},
        {"watched, filter on", watched_in->GetHash(), JsonValue{true}, "4.00000000", std::nullopt, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const JsonValue result{GetTransaction(row.txid, {row.include_watchonly})};
        EXPECT_EQ(result["amount"].WriteJson(), row.amount);
        EXPECT_EQ(result.HasKey("fee"), row.fee.has_value());
        if (row.fee) {
            EXPECT_EQ(result["fee"].WriteJson(), *row.fee);
        }
        EXPECT_EQ(result["details"].Size(), row.details);
    }
}

TEST_F(TransactionsRpcTest, GetTransactionKeysHexAndDecodedForm)
{
    // The label is empty but stored, so the entry has a "label" member with an empty text. Without
    // an address-book entry the member would be missing.
    const CTransactionRef received{Receive(LabelledScript(""), 3 * COIN / 2, 0)};
    const JsonValue plain{GetTransaction(received->GetHash())};
    // The wallet paid nothing here, so no "fee" stands between the amount and the common members.
    Keys keys{"amount"};
    keys.insert(keys.end(), CONFIRMED_KEYS.begin(), CONFIRMED_KEYS.end());
    keys.insert(keys.end(), {"details", "hex", "lastprocessedblock"});
    EXPECT_EQ(plain.MemberKeys(), keys);
    EXPECT_EQ(plain["hex"].get_str(), EncodeHexTransaction(*received));
    EXPECT_EQ(plain["lastprocessedblock"]["height"].AsInt<int>(), TipHeightNow());
    EXPECT_EQ(plain["lastprocessedblock"]["hash"].get_str(), TipHash().GetHex());
    ASSERT_EQ(plain["details"].Size(), 1u);
    EXPECT_EQ(plain["details"][0].MemberKeys(),
              (Keys{"address", "parent_descs", "category", "amount", "label", "vout", "abandoned"}));
    EXPECT_EQ(plain["details"][0]["label"].get_str(), "");

    // The null holds the place of the watch-only argument. Asking for no decoded form gives the
    // same members as leaving the argument out.
    EXPECT_EQ(GetTransaction(received->GetHash(), {JsonValue{}, JsonValue{false}}).MemberKeys(), keys);
    const JsonValue verbose{GetTransaction(received->GetHash(), {JsonValue{}, JsonValue{true}})};
    // One before the end is "lastprocessedblock", so the new member lands between it and "hex".
    keys.insert(keys.end() - 1, "decoded");
    EXPECT_EQ(verbose.MemberKeys(), keys);
    EXPECT_EQ(verbose["decoded"]["txid"].get_str(), received->GetHash().GetHex());
    // The raw hex already stands in the outer object and is not repeated inside.
    EXPECT_FALSE(verbose["decoded"].HasKey("hex"));
}

TEST_F(TransactionsRpcTest, GetTransactionRefusesUnknownAndMalformedIds)
{
    // Sixty-four hex digits make a well-formed id, so this fails at the lookup in the wallet and
    // not at the parsing.
    EXPECT_EQ(CallError(gettransaction(), {std::string(64, 'a')}),
              (std::pair<int, std::string>{-5, "Invalid or non-wallet transaction id"}));
    // Known to the node (a coinbase of the builder), unknown to the wallet.
    EXPECT_EQ(CallError(gettransaction(), {m_early[0]->vtx[0]->GetHash().GetHex()}).first, -5);
    // Not an id at all: refused as a bad parameter with -8 before the wallet is searched.
    EXPECT_EQ(CallError(gettransaction(), {std::string{"xyz"}}).first, -8);
}

// Lays down one history for the listing tests. Its four transactions give five entries, from
// oldest to newest: t1, t2, t3 received, t3 sent, t4. The windows in the tests are counted against
// this order, so a further transaction here would move them.
class ListTransactionsTest : public TransactionsRpcTest
{
protected:
    void SetUp() override
    {
        TransactionsRpcTest::SetUp();
        if (HasFailure()) return;
        // In the order the wallet learns of them: t1 and t2 from outside, t3 a payment to its own labelled address
        // (a sent and a received entry), t4 from outside.
        m_t1 = Receive(WalletScript(), 1 * COIN, 0)->GetHash();
        m_t2 = Receive(WalletScript(), 2 * COIN, 1)->GetHash();
        // The lambda holds the lock just for the lookup; signing, labelling and publishing below
        // run without it.
        const CTransactionRef t2{[&] {
            std::lock_guard lock{m_wallet->m_wallet_mutex};
            return Record(m_t2)->tx;
        }()};
        // Spends the 2 coins of t2 and returns them less the fee. The address needs its label,
        // since an unlabelled one would count as change and yield no entries by default.
        const CMutableTransaction t3{
            SignedByWallet({{t2, 0}}, {CTxOut{2 * COIN - SYNC_TEST_FEE, LabelledScript("rent")}})};
        m_t3 = Publish(t3, /*in_mempool=*/false)->GetHash();
        m_t4 = Receive(WalletScript(), 4 * COIN, 2)->GetHash();
    }

    /** Each entry as "<transaction name> <category>". */
    std::vector<std::string> Listed(std::vector<JsonValue> args)
    {
        const JsonValue result{Call(listtransactions(), std::move(args))};
        std::vector<std::string> lines;
        for (const JsonValue& entry : result.MemberValues()) {
            const std::string txid{entry["txid"].get_str()};
            // An id that is none of the four stays "?", so a stray entry fails the comparison
            // visibly.
            std::string name{"?"};
            if (txid == m_t1.GetHex()) name = "t1";
            if (txid == m_t2.GetHex()) name = "t2";
            if (txid == m_t3.GetHex()) name = "t3";
            if (txid == m_t4.GetHex()) name = "t4";
            lines.push_back(name + " " + entry["category"].get_str());
        }
        return lines;
    }

    Txid m_t1, m_t2, m_t3, m_t4;
};

TEST_F(ListTransactionsTest, TheWindowCountsFromTheNewestAndListsOldestFirst)
{
    using Lines = std::vector<std::string>;
    // Stands for every label. The row with null in this place lists the same transactions.
    const JsonValue all{"*"};
    // Added to a skip of 1 this would overflow an int. The row that uses it must still list
    // everything except the newest entry.
    const int max{std::numeric_limits<int>::max()};
    struct Row {
        std::vector<JsonValue> args;
        Lines expected;
    };
    // The window counts entries, not transactions. A count of 2 after skipping 1 passes over t4
    // and takes both entries of t3; a skip of 5 or more goes past the oldest entry and leaves
    // nothing. The sent entry of t3 is made first, and turning the list to oldest first puts it
    // behind the received one.
    const std::vector<Row> rows{
        {{}, {"t1 receive", "t2 receive", "t3 receive", "t3 send", "t4 receive"}},
        {{all, JsonValue{2}}, {"t3 send", "t4 receive"}},
        // A page boundary between the two entries of t3, then the next page.
        {{all, JsonValue{2}, JsonValue{1}}, {"t3 receive", "t3 send"}},
        {{all, JsonValue{1}, JsonValue{1}}, {"t3 send"}},
        {{all, JsonValue{1}, JsonValue{2}}, {"t3 receive"}},
        {{all, JsonValue{0}}, {}},
        {{all, JsonValue{3}, JsonValue{5}}, {}},
        {{all, JsonValue{3}, JsonValue{50}}, {}},
        {{JsonValue{}, JsonValue{max}, JsonValue{1}}, {"t1 receive", "t2 receive", "t3 receive", "t3 send"}},
        {{JsonValue{"rent"}}, {"t3 receive"}},
        {{JsonValue{"nobody"}}, {}},
    };
    for (const Row& row : rows) {
        JsonValue args{JsonValue::Array};
        args.AppendElements(row.args);
        SCOPED_TRACE(args.WriteJson());
        EXPECT_EQ(Listed(row.args), row.expected);
    }
    const JsonValue entry{Call(listtransactions(), {all, JsonValue{1}})[0]};
    EXPECT_EQ(entry.MemberKeys().back(), "bip125-replaceable");
    // Without a label the places are: address 0, parent_descs 1, category 2, amount 3, vout 4,
    // abandoned 5.
    EXPECT_EQ(entry.MemberKeys().at(5), "abandoned"); // an unlabelled received entry, the record after it
}

TEST_F(ListTransactionsTest, TheWalkStopsOnceTheWindowIsFull)
{
    // The oldest record now names a block the chain lacks: describing it fails, so only a walk that reaches it does.
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        std::get<TxStateConfirmed>(m_wallet->mapWallet.at(m_t1).m_state).confirmed_block_hash =
            wallet_object_test::FilledHash(0x42);
    }
    // Skips t4 and the sent entry of t3, takes the received one and t2, and is then full. It must
    // not go on to t1, whose description would throw.
    EXPECT_EQ(Listed({JsonValue{"*"}, JsonValue{2}, JsonValue{2}}),
              (std::vector<std::string>{"t2 receive", "t3 receive"}));
    // The command is run directly, so the exception reaches the check as it was thrown.
    JSONRPCRequest request;
    request.wallet_restriction.clear();
    request.context = &m_context;
    request.params.AppendElement(JsonValue{"*"});
    // Five entries are as many as the history has, so the walk has to reach t1.
    request.params.AppendElement(JsonValue{5});
    EXPECT_THROW(listtransactions().HandleRequest(request), NonFatalCheckError);
}

TEST_F(ListTransactionsTest, ArgumentRefusals)
{
    using Error = std::pair<int, std::string>;
    struct Row {
        std::vector<JsonValue> args;
        Error error;
    };
    // In the last row both numbers are negative; the answer shows that the count is looked at
    // before the skip.
    const std::vector<Row> rows{
        {{JsonValue{""}}, {-8, "Label argument must be a valid label name or \"*\"."}},
        {{JsonValue{"*"}, JsonValue{-1}}, {-8, "Negative count"}},
        {{JsonValue{"*"}, JsonValue{1}, JsonValue{-1}}, {-8, "Negative from"}},
        {{JsonValue{"*"}, JsonValue{-1}, JsonValue{-1}}, {-8, "Negative count"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.error.second);
        EXPECT_EQ(CallError(listtransactions(), row.args), row.error);
    }
    JSONRPCRequest request;
    request.wallet_restriction.clear();
    request.context = &m_context;
    request.params.AppendElement(JsonValue{"*"});
    // This is 2^31, one more than an int holds. Reading the argument must throw and not wrap round
    // to a negative count.
    request.params.AppendElement(J("2147483648"));
    EXPECT_THROW(listtransactions().HandleRequest(request), std::runtime_error);
}

TEST_F(TransactionsRpcTest, AWalletWithoutTransactionsListsNothing)
{
    // The answer is an empty array, not null, and it still has to fit the help schema.
    EXPECT_EQ(Call(listtransactions()).WriteJson(), "[]");
}

// --- rescanblockchain and abortrescan ------------------------------------------------------------------------

const std::string RESCAN_CORRUPTION_TEXT{"Failed to rescan unavailable blocks, potentially caused by data corruption. "
                                         "If the issue persists you may want to reindex (see -reindex option)."};

// Adds a hand on what a rescan depends on: the block index, the pruned flag and the best block in
// the wallet file. Several tests receive a payment, drop its record with Forget and see whether a
// rescan brings it back.
class RescanRpcTest : public TransactionsRpcTest
{
protected:
    // The lock covers just the lookup. Tests that change the returned entry take cs_main again for
    // the change.
    CBlockIndex& IndexAt(int height)
    {
        std::lock_guard lock{cs_main};
        return *m_node.chainman->ActiveChain()[height];
    }

    static std::string Range(int start, int stop)
    {
        // The full text of a successful reply; both heights are inclusive, and the order of the
        // members is compared too.
        return "{\"start_height\":" + std::to_string(start) + ",\"stop_height\":" + std::to_string(stop) + "}";
    }

    bool Holds(const Txid& txid)
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        return m_wallet->mapWallet.contains(txid);
    }

    // Removes the wallet's record while the payment stays in its block, so scanning that block
    // finds it again.
    void Forget(const Txid& txid) { ASSERT_TRUE(m_wallet->RemoveTxs({txid})); }

    /** The block the wallet's file names as its best one: where its next load scans from. */
    uint256 StoredBestBlock()
    {
        // Asks the database and not the wallet's memory. The first hash of a locator is its newest
        // block; an empty locator gives a zero hash.
        CBlockLocator locator;
        WalletBatch batch{m_wallet->GetWalletDatabase()};
        EXPECT_TRUE(batch.FetchBestBlock(locator));
        return locator.IsNull() ? uint256{} : locator.vHave.front();
    }

    void SetPruned(bool pruned)
    {
        std::lock_guard lock{cs_main};
        // Sets the mark alone and removes no block data. The tests that turn it on turn it off
        // again.
        m_node.chainman->m_blockman.m_have_pruned = pruned;
    }
};

// The answer when the hold cannot be written. Before its first block a scan makes the file name
// the block below the range, so that a later load would do whatever remains; without that record
// it does not start.
const std::pair<int, std::string> NOTHING_SCANNED{
    -4, "Error: the wallet file could not be written (is the disk full?); nothing was scanned."};

// The height is the block at which the scan gave up. The last part tells how the rest gets
// scanned: by the next load, or on a pruned node by calling the command again.
std::string StoppedByTheDisk(int height, const std::string& resume)
{
    return textformat::format("Rescan stopped at block %d: the wallet file could not be written (is the disk full?). "
                              "%s",
                              height, resume);
}

TEST_F(RescanRpcTest, BlocksWithoutDataFailTheRangeCheckAndUnreadableOnesTheScan)
{
    const Txid paid{Receive(WalletScript(), COIN, 0)->GetHash()};
    const int tip{TipHeightNow()};
    Forget(paid);

    // A block without data below the range does not matter; inside it, nothing is scanned.
    CBlockIndex& hole{IndexAt(50)};
    {
        std::lock_guard lock{cs_main};
        // Withdraws the index's claim to have the data; the data itself is untouched, so setting
        // the flag again is enough to undo it.
        hole.nStatus &= ~BLOCK_HAVE_DATA;
    }
    EXPECT_EQ(CallError(rescanblockchain(), {}), std::make_pair(-1, RESCAN_CORRUPTION_TEXT));
    EXPECT_EQ(CallError(rescanblockchain(), {40, 60}), std::make_pair(-1, RESCAN_CORRUPTION_TEXT));
    EXPECT_FALSE(Holds(paid));
    // The two ranges end directly below the hole and begin directly above it, so a range check
    // that is off by one block would refuse one of them.
    EXPECT_EQ(Call(rescanblockchain(), {0, 49}).WriteJson(), Range(0, 49));
    EXPECT_EQ(Call(rescanblockchain(), {51}).WriteJson(), Range(51, tip));
    EXPECT_TRUE(Holds(paid));
    {
        std::lock_guard lock{cs_main};
        hole.nStatus |= BLOCK_HAVE_DATA;
    }

    // Data the index claims but the file does not hold: the scan goes on past it, then the call fails, naming the
    // block as the node does (its file and the rebuild), and what the scan found meanwhile stays.
    Forget(paid);
    // The payment is in the tip, one block above the unreadable one. Finding it again proves that
    // the scan went on past the failure.
    CBlockIndex& unreadable{IndexAt(tip - 1)};
    const uint64_t position{unreadable.nBlockDataPos};
    {
        std::lock_guard lock{cs_main};
        // A position far beyond the block's real one, while the flag still claims the data is
        // there. The check before the scan passes, and the failure comes with the read.
        unreadable.nBlockDataPos = std::numeric_limits<uint32_t>::max();
    }
    EXPECT_EQ(CallError(rescanblockchain(), {tip - 2}),
              std::make_pair(-1, "Rescan failed. Potentially corrupted data files. " +
                                     m_node.chainman->m_blockman.UnreadableBlockMessage(unreadable).untranslated));
    EXPECT_TRUE(Holds(paid));
    // A failed scan has to give up its reservation, or later calls would be refused.
    EXPECT_FALSE(m_wallet->m_scanning);
    {
        std::lock_guard lock{cs_main};
        unreadable.nBlockDataPos = position;
    }
    // With the position restored the same range succeeds, so the earlier failure left nothing
    // behind that blocks a scan.
    EXPECT_EQ(Call(rescanblockchain(), {tip - 2}).WriteJson(), Range(tip - 2, tip));
}

TEST_F(RescanRpcTest, AHoldTheFileRefusesScansNothing)
{
    const Txid paid{Receive(WalletScript(), COIN, 0)->GetHash()};
    const int tip{TipHeightNow()};
    Forget(paid);
    // Brings the file to the tip first, so that the check after the refusal can tell an unchanged
    // record from one already moved back.
    m_wallet->PersistBestBlock();
    // Only the best block's record fails: the hold, which is written before the first block is read.
    m_db->m_failures.types = {"bestblock_nomerkle"};
    EXPECT_EQ(CallError(rescanblockchain(), {tip - 3}), NOTHING_SCANNED);
    m_db->m_failures.types.clear();
    EXPECT_FALSE(Holds(paid));
    EXPECT_FALSE(m_wallet->m_scanning);
    // The refused write left the old best block in place, so the next load has nothing extra to
    // scan.
    EXPECT_EQ(StoredBestBlock(), TipHash());
    EXPECT_EQ(Call(rescanblockchain(), {tip - 3}).WriteJson(), Range(tip - 3, tip));
    EXPECT_TRUE(Holds(paid));
    // During the scan the file named an earlier block; a scan that reaches its end brings it back
    // to the tip.
    EXPECT_EQ(StoredBestBlock(), TipHash());
}

TEST_F(RescanRpcTest, AStopByAWriteTheFileRefusesNeedsNoWriteToLeaveTheRestToTheNextLoad)
{
    const Txid paid{Receive(WalletScript(), COIN, 0)->GetHash()};
    const int paid_height{TipHeightNow()};
    // Leaves two blocks above the payment, so the scan stops with part of its range still to do.
    Mine(2);
    Forget(paid);
    m_wallet->PersistBestBlock();
    // The hold's two best-block records and the mark that names it go in; every write after them fails, as on a disk
    // that just filled up.
    m_db->m_failures.after = 3;
    // The scan begins one block below the payment. That block gives nothing to store; the next one
    // holds the payment, whose record is the write that fails, so the stop is reported at
    // paid_height.
    EXPECT_EQ(CallError(rescanblockchain(), {paid_height - 1}),
              std::make_pair(-4, StoppedByTheDisk(paid_height, "Once there is room, the wallet scans the rest of the "
                                                               "chain at its next load.")));
    // Writing works again from here on. What keeps the best block from moving below is the hold
    // and no longer the failing file.
    m_db->m_failures.after.reset();
    // The file names the block below the scan's first.
    EXPECT_EQ(StoredBestBlock(), IndexAt(paid_height - 2).GetBlockHash());
    // So it stays for the rest of the run, a block and the end of the scan notwithstanding.
    Mine(1);
    m_wallet->PersistBestBlock();
    // Had the file moved on to the tip, the next load would start above the blocks left out and
    // the payment would stay missing.
    EXPECT_EQ(StoredBestBlock(), IndexAt(paid_height - 2).GetBlockHash());
}

TEST_F(RescanRpcTest, OnANodeThatHasPrunedAStopByTheDiskNamesTheHeightToScanFromAgain)
{
    const Txid paid{Receive(WalletScript(), COIN, 0)->GetHash()};
    const int paid_height{TipHeightNow()};
    Forget(paid);
    m_wallet->PersistBestBlock();
    SetPruned(true);
    // No hold is written there: its refusal would not stop the scan.
    m_db->m_failures.types = {"tx", "bestblock_nomerkle"};
    // Starts one block below the payment, but the text names the payment's own height: the block
    // before it is done and need not be scanned again.
    EXPECT_EQ(CallError(rescanblockchain(), {paid_height - 1}),
              std::make_pair(-4, StoppedByTheDisk(paid_height, textformat::format("Once there is room, run "
                                                                                  "rescanblockchain %d again.",
                                                                                  paid_height))));
    m_db->m_failures.types.clear();
    // The stored best block stays where it was: blocks the node no longer has cannot be scanned at the next load.
    EXPECT_EQ(StoredBestBlock(), TipHash());
    // Follows the advice from the error text and finds the payment.
    EXPECT_EQ(Call(rescanblockchain(), {paid_height}).WriteJson(), Range(paid_height, paid_height));
    EXPECT_TRUE(Holds(paid));
    SetPruned(false);
}

TEST_F(RescanRpcTest, AnAbortEndsTheHoldAndTheShutdownKeepsIt)
{
    Mine(3);
    const int tip{TipHeightNow()};
    const int start{tip - 2};
    m_wallet->PersistBestBlock();
    // Chooses what the callback does in the current case: ask the scan to abort, or trigger the
    // node's shutdown.
    bool abort{false};
    // The connection ends with this object. It is declared after the flag it refers to, so it is
    // destroyed first and the callback cannot run with that flag gone.
    boost::signals2::scoped_connection stop{m_wallet->NotifyScanProgress.connect(
        [&](const std::string&, int progress) {
            // Acts on the report of 0 alone, at the beginning of the scan, which is why the
            // answers name the first height of the range.
            if (progress != 0) return;
            if (abort) {
                m_wallet->m_abort_rescan = true;
            } else {
                EXPECT_TRUE(m_interrupt.Trigger());
            }
        })};
    // In this order: the shutdown's hold, once kept, stays for the rest of the run.
    const struct {
        bool abort;
        bool pruned;
        std::pair<int, std::string> answer;
        uint256 stored; //!< the best block the file names afterwards
    } cases[]{
        {true, false, {-1, "Rescan aborted."}, TipHash()},
        {false, true,
         {-1, textformat::format("Rescan interrupted by shutdown at height %d; run rescanblockchain %d again", start,
                                 start)},
         TipHash()},
        {false, false,
         {-1, textformat::format("Rescan interrupted by shutdown at height %d; the wallet scans the rest when it is "
                                 "next loaded",
                                 start)},
         IndexAt(start - 1).GetBlockHash()},
    };
    // The abort lets the file go back to the tip, since the user gave up the scan. A shutdown
    // keeps the file at the block below the range for the next load. With pruning the file stays
    // at the tip, and the caller is told to run the command again.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.second);
        abort = c.abort;
        SetPruned(c.pruned);
        EXPECT_EQ(CallError(rescanblockchain(), {start}), c.answer);
        // A trigger left standing would interrupt the next case's scan as well, hence the ASSERT.
        ASSERT_TRUE(m_interrupt.Reset());
        SetPruned(false);
        EXPECT_FALSE(m_wallet->m_scanning);
        // Tries to bring the file to the tip. Where the hold is kept, this must have no effect.
        m_wallet->PersistBestBlock();
        EXPECT_EQ(StoredBestBlock(), c.stored);
    }
}

TEST_F(RescanRpcTest, AnAbortAnsweredWhileTheReservedScanWaitsForTheWalletsLocksEndsIt)
{
    const int tip{TipHeightNow()};
    for (const int start : {0, tip - 5}) {
        SCOPED_TRACE(start);
        // Declared outside the lock's scope on purpose. The destructor of a future from std::async
        // waits for its task, and the task waits for m_relock_mutex. If the ASSERT below leaves
        // early, the lock is released first and the wait can end.
        std::future<std::pair<int, std::string>> scan;
        {
            // Held as a passphrase change or a falling-due relock holds it: the scan, reserved already, waits.
            std::lock_guard relock{m_wallet->m_relock_mutex};
            scan = std::async(std::launch::async, [this, start] { return CallError(rescanblockchain(), {start}); });
            // Bounds the wait, so a scan that fails to reserve makes the test fail and not hang.
            const auto until{std::chrono::steady_clock::now() + std::chrono::seconds{30}};
            while (!m_wallet->m_scanning && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds{1});
            }
            ASSERT_TRUE(m_wallet->m_scanning);
            // Not a block has been read yet, but the reservation exists, and that is enough for
            // the abort to be accepted.
            EXPECT_EQ(Call(abortrescan()).WriteJson(), "true");
        }
        // Reached with the lock released, so the scan can go on, see the abort and return its
        // answer.
        EXPECT_EQ(scan.get(), std::make_pair(-1, std::string{"Rescan aborted."}));
        EXPECT_FALSE(m_wallet->m_scanning);
    }
    // The abort was used up by the scan it ended; the same range now runs to its end.
    EXPECT_EQ(Call(rescanblockchain(), {tip - 5}).WriteJson(), Range(tip - 5, tip));
}

TEST_F(RescanRpcTest, AnotherScansReservationIsNeitherTakenNorReleased)
{
    const int tip{TipHeightNow()};
    EXPECT_EQ(Call(abortrescan()).WriteJson(), "false");
    {
        // Stands in for another scan: it holds the reservation without reading blocks and gives it
        // back at the end of the scope.
        WalletRescanReserver other{*m_wallet};
        ASSERT_TRUE(other.TryReserve());
        EXPECT_EQ(CallError(rescanblockchain(), {}),
                  std::make_pair(-4, std::string{"Wallet is currently rescanning. Abort existing rescan or wait."}));
        // The refused call must not release on its way out what it did not reserve.
        EXPECT_TRUE(other.isReserved());
        // The abort is for whichever scan holds the reservation, once.
        EXPECT_EQ(Call(abortrescan()).WriteJson(), "true");
        // The first call set this flag. The second finds it set and answers false, since there is
        // nothing more to ask for.
        EXPECT_TRUE(m_wallet->m_abort_rescan);
        EXPECT_EQ(Call(abortrescan()).WriteJson(), "false");
    }
    EXPECT_EQ(Call(abortrescan()).WriteJson(), "false");
    // The abort left over from a scan that never ran does not stop the next one.
    EXPECT_EQ(Call(rescanblockchain(), {}).WriteJson(), Range(0, tip));
    // Start and stop may be the same height; the range is then that one block.
    EXPECT_EQ(Call(rescanblockchain(), {tip, tip}).WriteJson(), Range(tip, tip));
}

} // namespace
