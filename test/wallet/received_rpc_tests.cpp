// The received-amount listings over a descriptor wallet following a real regtest node: what "listreceivedbyaddress"
// counts per address-book address (depths, repeated outputs, coinbases, ownership, change and unlabelled
// destinations, the address filter) and how "listreceivedbylabel" folds the addresses of a label, watch-only ones
// included.

#include <wallet/rpc/received.h>

#include <addresstype.h>
#include <key_io.h>
#include <rpc/parameters.h>
#include <rpc/request.h>
#include <wallet/wallet.h>

#include <wallet/wallet_registry_test_util.h>
#include <wallet/wallet_sync_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace wallet;
using namespace wallet_sync_test;

namespace {

class ReceivedRpcTest : public FundedWalletRpcTest
{
protected:
    static CTxDestination Dest(const CScript& script)
    {
        CTxDestination dest;
        EXPECT_TRUE(DestinationFromScript(script, dest));
        return dest;
    }

    static std::string Address(const CScript& script) { return EncodeAddress(Dest(script)); }

    void Label(const CScript& script, const std::string& label)
    {
        ASSERT_TRUE(m_wallet->StoreAddressBookEntry(Dest(script), label, AddressPurpose::RECEIVE));
    }

    /** A script the wallet only watches, through a key manager of its own. */
    CScript WatchedScript(uint8_t seed)
    {
        const CScript script{SpendKey::Ecdsa(seed).Script()};
        auto manager{std::make_unique<wallet_registry_test::AnsweringManager>(
            *m_wallet, std::map<CScript, OwnershipType>{{script, ISMINE_WATCHED}})};
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        wallet_registry_test::AnsweringManager& answering{*manager};
        EXPECT_TRUE(m_wallet->RegisterScriptPubKeyMan(wallet_object_test::FilledHash(seed), std::move(manager)));
        m_wallet->CacheNewScripts({script}, &answering);
        return script;
    }

    /** The entries of a listing by their "address" (or "label") member, in the listing's order. */
    static std::vector<std::string> Keys(const JsonValue& listing, const std::string& key)
    {
        std::vector<std::string> keys;
        for (const JsonValue& entry : listing.MemberValues()) keys.push_back(entry[key].get_str());
        return keys;
    }

    static const JsonValue* Find(const JsonValue& listing, const std::string& key, const std::string& value)
    {
        for (const JsonValue& entry : listing.MemberValues()) {
            if (entry[key].get_str() == value) return &entry;
        }
        return nullptr;
    }

    static std::vector<std::string> Txids(const JsonValue& entry)
    {
        std::vector<std::string> txids;
        for (const JsonValue& txid : entry["txids"].MemberValues()) txids.push_back(txid.get_str());
        return txids;
    }

};

TEST_F(ReceivedRpcTest, EachLabelledAddressShowsItsReceiptsByDepthInAddressBookOrder)
{
    const CScript twice{WalletScript()};
    const CScript pending_script{WalletScript(OutputType::MLDSA44)};
    const CScript quiet{WalletScript(OutputType::BECH32)};
    const CScript unlabelled{WalletScript()};
    Label(twice, "tabby");
    Label(pending_script, "");
    Label(quiet, "quiet");
    Label(m_foreign, "theirs");

    // One payment with two outputs to the same address, four blocks deep; a second one a block deep, which sets
    // the address's confirmations. The foreign labelled address is paid too, but the wallet owns nothing there.
    const CAmount half{10'000'000};
    const CTransactionRef first{PayFrom(MinerCoin(0), {CTxOut{half, twice}, CTxOut{half, twice}}, false)};
    const CTransactionRef to_unlabelled{PayFrom(MinerCoin(1), {CTxOut{half, unlabelled}}, false)};
    MineBlock();
    const CTransactionRef second{PayFrom(MinerCoin(2), {CTxOut{3 * half, twice}}, false)};
    const CTransactionRef pending{PayFrom(MinerCoin(3), {CTxOut{half, pending_script}}, true)};

    const std::string twice_address{Address(twice)};
    {
        const JsonValue listing{Call(listreceivedbyaddress)};
        ASSERT_EQ(Keys(listing, "address"), std::vector<std::string>{twice_address});
        const JsonValue& entry{listing[0]};
        EXPECT_EQ(entry.MemberKeys(), (std::vector<std::string>{"address", "amount", "confirmations", "label", "txids"}));
        EXPECT_EQ(ParseAmountValue(entry["amount"]), 5 * half);
        EXPECT_EQ(entry["confirmations"].AsInt<int>(), 1);
        EXPECT_EQ(entry["label"].get_str(), "tabby");
        std::vector<std::string> txids{Txids(entry)};
        std::sort(txids.begin(), txids.end());
        std::vector<std::string> expected{first->GetHash().GetHex(), first->GetHash().GetHex(),
                                          second->GetHash().GetHex()};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(txids, expected);
    }
    // Deeper than the second payment: only the first counts.
    {
        const JsonValue listing{Call(listreceivedbyaddress, {2})};
        ASSERT_EQ(listing.Size(), 1U);
        EXPECT_EQ(ParseAmountValue(listing[0]["amount"]), 2 * half);
        EXPECT_EQ(listing[0]["confirmations"].AsInt<int>(), 4);
        EXPECT_EQ(Txids(listing[0]), (std::vector<std::string>{first->GetHash().GetHex(), first->GetHash().GetHex()}));
    }
    // With minconf 0 the payment in the mempool counts, at depth 0. With include_empty every labelled entry is
    // listed, in address-book order; the unlabelled wallet destination never is.
    {
        const JsonValue listing{Call(listreceivedbyaddress, {0, true})};
        std::map<CTxDestination, std::string> book{{Dest(twice), twice_address},
                                                   {Dest(pending_script), Address(pending_script)},
                                                   {Dest(quiet), Address(quiet)},
                                                   {Dest(m_foreign), Address(m_foreign)}};
        std::vector<std::string> ordered;
        for (const auto& [dest, address] : book) ordered.push_back(address);
        EXPECT_EQ(Keys(listing, "address"), ordered);
        const JsonValue* at_pending{Find(listing, "address", Address(pending_script))};
        ASSERT_TRUE(at_pending);
        EXPECT_EQ(ParseAmountValue((*at_pending)["amount"]), half);
        EXPECT_EQ((*at_pending)["confirmations"].AsInt<int>(), 0);
        EXPECT_EQ((*at_pending)["label"].get_str(), "");
        EXPECT_EQ(Txids(*at_pending), std::vector<std::string>{pending->GetHash().GetHex()});
        for (const CScript* empty : {&quiet, &m_foreign}) {
            const JsonValue* entry{Find(listing, "address", Address(*empty))};
            ASSERT_TRUE(entry);
            EXPECT_EQ(ParseAmountValue((*entry)["amount"]), 0);
            EXPECT_EQ((*entry)["confirmations"].AsInt<int>(), 0);
            EXPECT_EQ((*entry)["txids"].Size(), 0U);
        }
    }
    // A change entry of the address book, even with receipts, is never listed.
    {
        std::lock_guard lock{m_wallet->m_wallet_mutex};
        m_wallet->m_address_book[Dest(unlabelled)].m_output_seen = true;
    }
    EXPECT_EQ(Call(listreceivedbyaddress, {0, true}).Size(), 4U);
    EXPECT_FALSE(Find(Call(listreceivedbyaddress, {0, true}), "address", Address(unlabelled)));
}

TEST_F(ReceivedRpcTest, AConflictedPaymentCountsOnlyUnderANegativeMinconf)
{
    const CScript script{WalletScript()};
    Label(script, "lost");
    const regtest_chain::Utxo coin{MinerCoin(0)};
    const CTransactionRef payment{PayFrom(coin, {CTxOut{10'000'000, script}}, true)};
    // A block spends the same coin elsewhere: the payment is conflicted one block deep.
    MineBlock(std::nullopt, {SignedSpend({coin}, {CTxOut{coin.output.nValue - SYNC_TEST_FEE, m_foreign}})});

    EXPECT_EQ(Call(listreceivedbyaddress, {0}).Size(), 0U);
    const JsonValue listing{Call(listreceivedbyaddress, {-1})};
    ASSERT_EQ(listing.Size(), 1U);
    EXPECT_EQ(listing[0]["confirmations"].AsInt<int>(), -1);
    EXPECT_EQ(Txids(listing[0]), std::vector<std::string>{payment->GetHash().GetHex()});
}

TEST_F(ReceivedRpcTest, CoinbasesCountOnceConfirmedAndImmatureOnesOnlyWhenAskedFor)
{
    const CScript script{WalletScript()};
    Label(script, "miner");
    const BlockPtr block{MineBlock(script)};
    const CAmount value{block->vtx[0]->vout[0].nValue};
    struct Row {
        std::function<RPCHelpMan()> factory;
        std::vector<JsonValue> args;
        CAmount expected; // -1: not listed
    };
    const std::vector<Row> confirmed{
        {listreceivedbyaddress, {}, -1},
        {listreceivedbyaddress, {0, false, JsonValue{}, JsonValue{}, true}, value},
        {listreceivedbylabel, {}, -1},
        {listreceivedbylabel, {0, false, JsonValue{}, true}, value},
    };
    for (size_t i = 0; i < confirmed.size(); ++i) {
        const JsonValue listing{Call(confirmed[i].factory, confirmed[i].args)};
        if (confirmed[i].expected < 0) {
            EXPECT_EQ(listing.Size(), 0U) << "row " << i;
        } else {
            ASSERT_EQ(listing.Size(), 1U) << "row " << i;
            EXPECT_EQ(ParseAmountValue(listing[0]["amount"]), confirmed[i].expected) << "row " << i;
        }
    }
    // Once its block is detached the coinbase is never counted, whatever the depth asked for.
    Invalidate(block);
    EXPECT_EQ(Call(listreceivedbyaddress, {-100, false, JsonValue{}, JsonValue{}, true}).Size(), 0U);
    EXPECT_EQ(Call(listreceivedbylabel, {-100, false, JsonValue{}, true}).Size(), 0U);
}

TEST_F(ReceivedRpcTest, TheAddressFilterNamesOneBookEntryOrNothing)
{
    const CScript labelled{WalletScript()};
    const CScript other{WalletScript()};
    const CScript unlabelled{WalletScript()};
    Label(labelled, "one");
    Label(other, "two");
    PayFrom(MinerCoin(0), {CTxOut{10'000'000, labelled}, CTxOut{20'000'000, other}, CTxOut{30'000'000, unlabelled}},
            false);

    EXPECT_EQ(CallError(listreceivedbyaddress, {1, false, false, "x"}),
              std::make_pair(-4, std::string{"address_filter parameter was invalid"}));
    struct Row {
        JsonValue filter;
        std::vector<std::string> addresses;
    };
    const std::vector<Row> rows{
        {Address(labelled), {Address(labelled)}},
        {Address(unlabelled), {}},
        {Address(m_foreign), {}},
        {"", Keys(Call(listreceivedbyaddress), "address")},
        {JsonValue{}, Keys(Call(listreceivedbyaddress), "address")},
    };
    ASSERT_EQ(rows[3].addresses.size(), 2U);
    for (const Row& row : rows) {
        const JsonValue listing{Call(listreceivedbyaddress, {1, true, false, row.filter})};
        EXPECT_EQ(Keys(listing, "address"), row.addresses) << row.filter.WriteJson();
    }
    const JsonValue one{Call(listreceivedbyaddress, {1, false, false, Address(labelled)})};
    ASSERT_EQ(one.Size(), 1U);
    EXPECT_EQ(ParseAmountValue(one[0]["amount"]), 10'000'000);
    // The label form has no filter: its fourth argument is the coinbase flag.
    EXPECT_EQ(Keys(Call(listreceivedbylabel, {1, false, false, false}), "label"),
              (std::vector<std::string>{"one", "two"}));
}

TEST_F(ReceivedRpcTest, ALabelSumsItsAddressesAndAnyWatchOnlyAddressMarksIt)
{
    // In address-book order the watched key-hash address comes before the wallet's own addresses: a label whose
    // last address is spendable is still watch-only.
    const CScript watched{WatchedScript(5)};
    const CScript spendable{WalletScript()};
    const CScript spendable_young{WalletScript()};
    const CScript alone{WalletScript()};
    const CScript empty{WalletScript()};
    ASSERT_LT(Dest(watched), Dest(spendable));
    Label(watched, "mixed");
    Label(spendable, "mixed");
    Label(spendable_young, "mixed");
    Label(alone, "Mixed");
    Label(empty, "mixe");

    PayFrom(MinerCoin(0), {CTxOut{10'000'000, watched}, CTxOut{20'000'000, spendable}, CTxOut{40'000'000, alone}},
            false);
    MineBlock();
    PayFrom(MinerCoin(1), {CTxOut{5'000'000, spendable_young}}, false);

    // Without watch-only addresses the label holds the two spendable ones.
    {
        const JsonValue listing{Call(listreceivedbylabel)};
        EXPECT_EQ(Keys(listing, "label"), (std::vector<std::string>{"Mixed", "mixed"}));
        const JsonValue* mixed{Find(listing, "label", "mixed")};
        ASSERT_TRUE(mixed);
        EXPECT_EQ(mixed->MemberKeys(), (std::vector<std::string>{"amount", "confirmations", "label"}));
        EXPECT_EQ(ParseAmountValue((*mixed)["amount"]), 25'000'000);
        EXPECT_EQ((*mixed)["confirmations"].AsInt<int>(), 1);
    }
    // With them, and with the empty labels, in byte order of the label texts.
    {
        const JsonValue listing{Call(listreceivedbylabel, {1, true, true})};
        EXPECT_EQ(Keys(listing, "label"), (std::vector<std::string>{"Mixed", "mixe", "mixed"}));
        const JsonValue& mixed{*Find(listing, "label", "mixed")};
        ASSERT_TRUE(mixed.HasKey("involvesWatchonly"));
        EXPECT_TRUE(mixed["involvesWatchonly"].AsBool());
        EXPECT_EQ(mixed.MemberKeys()[0], "involvesWatchonly");
        EXPECT_EQ(ParseAmountValue(mixed["amount"]), 35'000'000);
        EXPECT_EQ(mixed["confirmations"].AsInt<int>(), 1);
        for (const char* label : {"Mixed", "mixe"}) {
            EXPECT_FALSE(Find(listing, "label", label)->HasKey("involvesWatchonly")) << label;
        }
        const JsonValue& quiet{*Find(listing, "label", "mixe")};
        EXPECT_EQ(ParseAmountValue(quiet["amount"]), 0);
        EXPECT_EQ(quiet["confirmations"].AsInt<int>(), 0);
    }
    // The address form marks just the watched address.
    const JsonValue by_address{Call(listreceivedbyaddress, {1, false, true})};
    for (const JsonValue& entry : by_address.MemberValues()) {
        EXPECT_EQ(entry.HasKey("involvesWatchonly"), entry["address"].get_str() == Address(watched))
            << entry["address"].get_str();
    }
}

} // namespace
