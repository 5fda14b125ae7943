// getaddressinfo and listaddressgroupings over a wallet that follows a real regtest node: the wallet's ML-DSA and
// key-hash addresses with their descriptors, key origins, labels and paying transactions, a foreign address, and the
// groups of the wallet's addresses with their balances and labels.

#include <wallet/rpc/address_info.h>

#include <addresstype.h>
#include <core_io.h>
#include <key_io.h>
#include <wallet/wallet.h>

#include <wallet/wallet_rpc_command_test_util.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace wallet_rpc_test;

namespace {

// Calls the two address commands directly and compares their JSON with what the test did to the
// wallet just before. A test takes a script from WalletScript, turns it into address text with
// AddressOf, mines blocks that pay it and then asks the command. Label writes straight to the
// wallet's address book rather than through a command. Queries made before any payment or label
// check the bare state, so they have to stay ahead of the mining and labelling steps.
class AddressInfoTest : public WalletRpcCommandTest
{
protected:
    void Label(const CScript& script, const std::string& label)
    {
        CTxDestination dest;
        ASSERT_TRUE(DestinationFromScript(script, dest));
        ASSERT_TRUE(m_wallet->StoreAddressBookEntry(dest, label, wallet::AddressPurpose::RECEIVE));
    }
};

TEST_F(AddressInfoTest, AnOwnedMldsaAddressNamesItsDescriptorAndEachPayingTransactionOnce)
{
    const CScript script{WalletScript(OutputType::MLDSA87)};
    const std::string address{AddressOf(script)};
    JsonValue info{Call(wallet::getaddressinfo(), {address})};
    EXPECT_EQ(info["address"].get_str(), address);
    for (const char* key : {"ismine", "isactive", "isscript", "iswitness"}) EXPECT_TRUE(info[key].AsBool()) << key;
    EXPECT_FALSE(info["iswatchonly"].AsBool());
    for (const char* key : {"witness_version", "witness_program", "pubkey", "embedded"}) {
        EXPECT_FALSE(info.HasKey(key)) << key;
    }
    // Calling rfind with position 0 can match only at the start of the text, so a result of 0
    // means the descriptor begins with this prefix.
    EXPECT_EQ(info["parent_desc"].get_str().rfind("mldsa87(", 0), 0u) << info["parent_desc"].get_str();
    ASSERT_TRUE(info.HasKey("desc"));
    // Without a label the address counts as change.
    EXPECT_TRUE(info["ischange"].AsBool());
    EXPECT_EQ(info["labels"].Size(), 0u);
    EXPECT_EQ(info["use_txids"].Size(), 0u);

    // A coinbase, and a payment from outside paying the address twice: each transaction is listed once.
    const CTransactionRef coinbase{MineBlock(script)->vtx[0]};
    const regtest_chain::Utxo coin{MinerCoin(0)};
    // The division rounds down and the rest goes to the fee: a coin of 11 with a fee of 2 would
    // give two outputs of 4 and leave 3.
    const CAmount half{(coin.output.nValue - wallet_sync_test::SYNC_TEST_FEE) / 2};
    const CMutableTransaction twice{
        regtest_chain::SignedSpend({coin}, {CTxOut{half, script}, CTxOut{half, script}})};
    MineBlock(std::nullopt, {twice});
    Label(script, "");

    info = Call(wallet::getaddressinfo(), {address});
    // A multiset keeps duplicates, so an id listed once per output instead of once per transaction
    // would make the comparison fail. The order of the ids is not tested.
    std::multiset<std::string> txids;
    for (size_t i = 0; i < info["use_txids"].Size(); ++i) txids.insert(info["use_txids"][i].get_str());
    EXPECT_EQ(txids, (std::multiset<std::string>{coinbase->GetHash().GetHex(), CTransaction{twice}.GetHash().GetHex()}));
    ASSERT_EQ(info["labels"].Size(), 1u);
    EXPECT_EQ(info["labels"][0].get_str(), "");
    EXPECT_FALSE(info["ischange"].AsBool());
}

TEST_F(AddressInfoTest, AKeyHashAddressShowsItsKeyAndItsOrigin)
{
    const std::string address{AddressOf(WalletScript(OutputType::BECH32))};
    const JsonValue info{Call(wallet::getaddressinfo(), {address})};
    EXPECT_FALSE(info["isscript"].AsBool());
    EXPECT_EQ(info["witness_version"].AsInt<int>(), 0);
    // Lengths are in hex digits: 40 for a 20-byte key hash, 66 for a 33-byte compressed public
    // key, and 8 further down for a 4-byte fingerprint.
    EXPECT_EQ(info["witness_program"].get_str().size(), 40u);
    EXPECT_EQ(info["pubkey"].get_str().size(), 66u);
    EXPECT_FALSE(info.HasKey("iscompressed"));
    EXPECT_TRUE(info["solvable"].AsBool());
    EXPECT_EQ(info["desc"].get_str().rfind("wpkh(", 0), 0u) << info["desc"].get_str();
    EXPECT_EQ(info["parent_desc"].get_str().rfind("wpkh(", 0), 0u);
    // Descriptor managers write hardened steps with "h".
    const std::string path{info["hdkeypath"].get_str()};
    EXPECT_EQ(path.rfind("m/84h/1h/0h/0/", 0), 0u) << path;
    EXPECT_EQ(info["hdmasterfingerprint"].get_str().size(), 8u);
    EXPECT_TRUE(info.HasKey("timestamp"));
}

TEST_F(AddressInfoTest, AForeignAddressIsDescribedButNotOwned)
{
    const std::string address{AddressOf(m_foreign)};
    const JsonValue info{Call(wallet::getaddressinfo(), {address})};
    // ischange is false here although there is no label, whereas the wallet's own unlabelled
    // address counts as change.
    for (const char* key : {"ismine", "isactive", "iswatchonly", "solvable", "ischange"}) {
        EXPECT_FALSE(info[key].AsBool()) << key;
    }
    for (const char* key : {"desc", "parent_desc", "pubkey", "hdkeypath", "timestamp"}) {
        EXPECT_FALSE(info.HasKey(key)) << key;
    }
    EXPECT_EQ(info["labels"].Size(), 0u);
    EXPECT_EQ(info["use_txids"].Size(), 0u);

    EXPECT_EQ(CallError(wallet::getaddressinfo(), {std::string{"not an address"}}).first, -5);
}

TEST_F(AddressInfoTest, GroupingsShowBalancesAndOnlyRealLabels)
{
    EXPECT_EQ(Call(wallet::listaddressgroupings()).Size(), 0u);
    const CScript change{WalletScript(OutputType::BECH32)};
    const CScript labelled{WalletScript(OutputType::MLDSA87)};
    const CAmount value{MineBlock(change)->vtx[0]->vout[0].nValue};
    MineBlock(labelled);
    // A coinbase can be spent at depth 101 in the wallet's count. These 99 blocks bring the first
    // one to 1 + 1 + 99 = 101 and the second to 100, one short, which is why the second shows a
    // zero balance.
    Mine(99);
    Flush();
    Label(labelled, "");

    const JsonValue groups{Call(wallet::listaddressgroupings())};
    // Entries of all groups go into one set as JSON text, so neither their order nor their split
    // into groups affects the result.
    std::set<std::string> entries;
    for (size_t g = 0; g < groups.Size(); ++g) {
        for (size_t e = 0; e < groups[g].Size(); ++e) entries.insert(groups[g][e].WriteJson());
    }
    // The change address has no label element; the one labelled "" ends in the empty text. Only the first
    // coinbase is mature.
    const std::string amount{AmountToJSON(value).WriteJson()};
    EXPECT_EQ(entries, (std::set<std::string>{"[\"" + AddressOf(change) + "\"," + amount + "]",
                                               "[\"" + AddressOf(labelled) + "\",0.00000000,\"\"]"}));
}

} // namespace
