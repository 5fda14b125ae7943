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
#include <set>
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
    const auto stored{[&](const std::string& type, const CTxDestination& dest) {
        return wallet_object_test::StoredValue(m_wallet->GetWalletDatabase(), type, EncodeAddress(dest));
    }};
    const auto purpose_before{stored(WalletRecordKeys::PURPOSE, known)};
    const auto name_before{stored(WalletRecordKeys::NAME, known)};
    ASSERT_TRUE(purpose_before && name_before);
    WatchAddressBook(*m_wallet);

    const std::pair<int, std::string> refused{-4, "Error: could not write the address book entry"};
    struct Failure {
        std::string what;
        std::set<std::string> failing_writes;
        bool fail_commit;
    };
    for (const Failure& failure : {Failure{"purpose", {WalletRecordKeys::PURPOSE}, false},
                                   Failure{"name", {WalletRecordKeys::NAME}, false},
                                   Failure{"commit", {}, true}}) {
        SCOPED_TRACE(failure.what);
        m_journal.failing_writes = failure.failing_writes;
        m_journal.fail_commit = failure.fail_commit;
        EXPECT_EQ(CallError(setlabel(), {EncodeAddress(known), "after"}), refused);
        const AddressBookEntry& entry{m_wallet->m_address_book.at(known)};
        EXPECT_EQ(entry.m_label, "before");
        EXPECT_EQ(entry.m_purpose, AddressPurpose::REFUND);
        // The file too: a purpose written before the name failed must not stay behind.
        EXPECT_EQ(stored(WalletRecordKeys::PURPOSE, known), purpose_before);
        EXPECT_EQ(stored(WalletRecordKeys::NAME, known), name_before);

        EXPECT_EQ(CallError(setlabel(), {EncodeAddress(unknown), "new"}), refused);
        EXPECT_FALSE(m_wallet->m_address_book.contains(unknown));
        EXPECT_FALSE(stored(WalletRecordKeys::PURPOSE, unknown));
        EXPECT_FALSE(stored(WalletRecordKeys::NAME, unknown));
        // Listeners hear of no label the wallet does not hold: nothing, or the new label taken back.
        const auto last_heard{[&](const CTxDestination& dest) -> std::optional<AddressBookSignal> {
            for (auto it{m_signals.rbegin()}; it != m_signals.rend(); ++it) {
                if (std::get<0>(*it) == dest) return *it;
            }
            return std::nullopt;
        }};
        if (const auto heard{last_heard(known)}) {
            EXPECT_EQ(*heard, (AddressBookSignal{known, "before", false, AddressPurpose::REFUND, CT_UPDATED}));
        }
        if (const auto heard{last_heard(unknown)}) {
            EXPECT_EQ(std::get<4>(*heard), CT_DELETED);
        }
    }
    m_journal.failing_writes.clear();
    m_journal.fail_commit = false;
    m_signals.clear();
    EXPECT_TRUE(Call(setlabel(), {EncodeAddress(known), "after"}).IsNull());
    EXPECT_EQ(m_wallet->m_address_book.at(known).m_label, "after");
    EXPECT_EQ(m_wallet->m_address_book.at(known).m_purpose, AddressPurpose::SEND);
    EXPECT_NE(stored(WalletRecordKeys::PURPOSE, known), purpose_before);
    EXPECT_NE(stored(WalletRecordKeys::NAME, known), name_before);
    ASSERT_EQ(m_signals.size(), 1u);
    EXPECT_EQ(m_signals[0], (AddressBookSignal{known, "after", false, AddressPurpose::SEND, CT_UPDATED}));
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
