// The address and key-pool commands over a wallet file whose writes can be made to fail: a label that could not be
// written is reported and leaves the address book as it was, and a top-up that could not be written is reported
// even when the wallet still holds enough free keys.

#include <wallet/rpc/addresses.h>

#include <json/json_value.h>
#include <key_io.h>
#include <rpc/request.h>
#include <wallet/context.h>
#include <wallet/wallet.h>

#include <wallet/wallet_registry_test_util.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace wallet;
using namespace wallet_registry_test;

class AddressRpcTest : public RegistryRpcTest
{
protected:
    void SetUp() override
    {
        RegistryRpcTest::SetUp();
        m_wallet = NewDescriptorWallet();
        m_context.wallets.push_back(m_wallet);
        TakeSteps();
    }
    void TearDown() override
    {
        m_context.wallets.clear();
        m_wallet.reset();
        RegistryRpcTest::TearDown();
    }

    std::shared_ptr<CWallet> m_wallet;
};

TEST_F(AddressRpcTest, SetlabelReportsAFailedWriteAndKeepsThePreviousEntry)
{
    const CTxDestination known{ForeignDestination(7)};
    ASSERT_TRUE(m_wallet->StoreAddressBookEntry(known, "before", AddressPurpose::REFUND));
    const CTxDestination unknown{ForeignDestination(8)};
    const std::pair<int, std::string> refused{-4, "Error: could not write the address book entry"};
    for (const std::string failing : {"purpose", "name"}) {
        m_journal.failing_writes = {failing};
        EXPECT_EQ(CallError(setlabel(), {EncodeAddress(known), "after"}), refused) << failing;
        const AddressBookEntry& entry{m_wallet->m_address_book.at(known)};
        EXPECT_EQ(entry.m_label, "before") << failing;
        EXPECT_EQ(entry.m_purpose, AddressPurpose::REFUND) << failing;

        EXPECT_EQ(CallError(setlabel(), {EncodeAddress(unknown), "new"}), refused) << failing;
        EXPECT_FALSE(m_wallet->m_address_book.contains(unknown)) << failing;
    }
    m_journal.failing_writes.clear();
    EXPECT_TRUE(Call(setlabel(), {EncodeAddress(known), "after"}).IsNull());
    EXPECT_EQ(m_wallet->m_address_book.at(known).m_label, "after");
    EXPECT_EQ(m_wallet->m_address_book.at(known).m_purpose, AddressPurpose::SEND);
}

TEST_F(AddressRpcTest, KeypoolrefillReportsAFailedTopUpEvenWithEnoughFreeKeys)
{
    // Six managers with LOOKAHEAD free keys each already hold more than 4 keys in all.
    ASSERT_GE(m_wallet->ActiveKeyPoolSize(), 4u);
    m_journal.failing_writes = {WalletRecordKeys::WALLETDESCRIPTOR};
    EXPECT_EQ(CallError(keypoolrefill(), {4}), std::make_pair(-4, std::string{"Error refreshing keypool."}));
    EXPECT_EQ(m_wallet->ActiveKeyPoolSize(), 6 * LOOKAHEAD) << "a failed top-up is rolled back";

    m_journal.failing_writes.clear();
    EXPECT_TRUE(Call(keypoolrefill(), {4}).IsNull());
    EXPECT_EQ(m_wallet->ActiveKeyPoolSize(), 6u * 4);
}

TEST_F(AddressRpcTest, KeypoolrefillOnAWalletWithoutManagersFailsForAnySizeAboveZero)
{
    std::shared_ptr<CWallet> blank{BlankWallet()};
    m_context.wallets = {blank};
    EXPECT_TRUE(Call(keypoolrefill(), {0}).IsNull());
    EXPECT_EQ(CallError(keypoolrefill(), {1}), std::make_pair(-4, std::string{"Error refreshing keypool."}));
}

} // namespace
