// New receive and change destinations of a real descriptor wallet file, the reservation of change destinations,
// the choice of the change type from the recipients, and the check of a generated destination's type.

#include <wallet/reserved_destination.h>
#include <wallet/wallet.h>

#include <key_io.h>
#include <wallet/descriptor_scriptpubkeyman.h>

#include <wallet/wallet_registry_test_util.h>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using namespace wallet;
using namespace wallet_registry_test;

namespace {

// Checks that a descriptor wallet hands out destinations of the requested type, from external
// managers for receiving and from internal ones for change. Tests of the usual path start from
// NewDescriptorWallet, while those that depend on an absent manager use WalletWithTypes or a blank
// wallet. Many checks go back from a destination to its script and from there to the manager that
// owns it, so they cover the wallet's own lookup as well as the address returned.
class ReceiveDestinationsTest : public RegistryWalletTest
{
protected:
    /** A wallet with receive and change managers of the given types only. */
    std::unique_ptr<CWallet> WalletWithTypes(const std::vector<OutputType>& types, const std::string& name = "some")
    {
        auto wallet{BlankWallet(name)};
        for (const OutputType type : types) {
            // False sets up the external side and true the internal one. EXPECT is needed because
            // the ASSERT macros cannot be used in a function that returns a value, so a failed
            // setup is reported and the wallet is still returned.
            for (const bool internal : {false, true}) EXPECT_NE(SetupOne(*wallet, type, internal), nullptr);
        }
        return wallet;
    }
};

TEST_F(ReceiveDestinationsTest, ReceiveDestinationsOfEachTypeAreLabelledForReceiving)
{
    auto wallet{NewDescriptorWallet()};
    struct Row {
        OutputType type;
        std::string label;
    };
    // The middle row has an empty label. It still gets an entry with a purpose, so "no entry" and
    // "empty label" stay different answers.
    for (const Row& row : {Row{OutputType::MLDSA87, "lbl"}, Row{OutputType::MLDSA44, ""}, Row{OutputType::BECH32, "b"}}) {
        const auto dest{wallet->NewReceiveDestination(row.type, row.label)};
        ASSERT_TRUE(dest) << util::ResultErrorText(dest).untranslated;
        EXPECT_EQ(OutputTypeOfDestination(*dest), row.type);
        std::lock_guard lock{wallet->m_wallet_mutex};
        const AddressBookEntry* entry{wallet->LookupAddressBookEntry(*dest)};
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->m_label, row.label);
        EXPECT_EQ(entry->m_purpose, AddressPurpose::RECEIVE);
        EXPECT_EQ(wallet->DestinationOwnership(*dest), ISMINE_SPENDABLE);
        // The optional must be dereferenced here: a known external manager gives an optional
        // holding false, which would itself test as true.
        EXPECT_FALSE(*wallet->IsInternalScriptPubKeyMan(*wallet->ScriptPubKeyMansForScript(ScriptForDestination(*dest)).begin()));
    }
    // bech32 gives the key-hash witness form.
    const auto wpkh{wallet->NewReceiveDestination(OutputType::BECH32, "")};
    ASSERT_TRUE(wpkh);
    EXPECT_TRUE(std::holds_alternative<WitnessV0KeyHash>(*wpkh));
    // The labels reach the file.
    EXPECT_EQ(CountRecords(wallet->GetWalletDatabase(), "name"), 4u);
}

TEST_F(ReceiveDestinationsTest, RefusedTypesLabelNothing)
{
    // With no mldsa44 manager, that type is refused for lack of addresses, while bech32m and
    // legacy are refused for the type itself.
    auto wallet{WalletWithTypes({OutputType::MLDSA87, OutputType::BECH32})};
    // Even an active bech32m manager does not make the type valid here.
    {
        std::lock_guard lock{wallet->m_wallet_mutex};
        // The bech32 manager is lent to the bech32m slot, so the refusal below cannot come from an
        // empty slot.
        wallet->m_external_spk_managers[OutputType::BECH32M] = wallet->ScriptPubKeyManFor(OutputType::BECH32, false);
    }
    struct Row {
        OutputType type;
        std::string error;
    };
    for (const Row& row : {Row{OutputType::BECH32M, "Address type is not valid on this chain."},
                           Row{OutputType::LEGACY, "Address type is not valid on this chain."},
                           Row{OutputType::MLDSA44, "Error: No mldsa44 addresses available."}}) {
        const auto receive{wallet->NewReceiveDestination(row.type, "lbl")};
        ASSERT_FALSE(receive);
        EXPECT_EQ(util::ResultErrorText(receive).untranslated, row.error);
        const auto change{wallet->NewChangeDestination(row.type)};
        ASSERT_FALSE(change);
        EXPECT_EQ(util::ResultErrorText(change).untranslated, row.error);
    }
    std::lock_guard lock{wallet->m_wallet_mutex};
    // Six refused requests, three for receiving and three for change, must leave nothing behind in
    // memory or in the file.
    EXPECT_TRUE(wallet->m_address_book.empty());
    EXPECT_EQ(CountRecords(wallet->GetWalletDatabase(), "name"), 0u);
}

TEST_F(ReceiveDestinationsTest, AnUnusedReservationHandsItsDestinationOutAgain)
{
    auto wallet{NewDescriptorWallet()};
    std::lock_guard lock{wallet->m_wallet_mutex};
    CTxDestination first;
    {
        // This reservation leaves its scope without Commit, so its destruction gives the
        // destination back.
        ReservedDestination reservation{wallet.get(), OutputType::BECH32};
        const auto got{reservation.Acquire(/*internal=*/true)};
        ASSERT_TRUE(got) << util::ResultErrorText(got).untranslated;
        first = *got;
        // A second Acquire does not ask the manager again.
        EXPECT_EQ(*reservation.Acquire(true), first);
        // Comparing with an optional that holds true fails for an unknown manager as well as for
        // an external one.
        EXPECT_EQ(wallet->IsInternalScriptPubKeyMan(*wallet->ScriptPubKeyMansForScript(ScriptForDestination(first)).begin()),
                  std::optional<bool>{true});
    }
    CTxDestination kept;
    {
        ReservedDestination reservation{wallet.get(), OutputType::BECH32};
        kept = *reservation.Acquire(true);
        EXPECT_EQ(kept, first);
        // Commit makes the destination permanent: the end of the scope no longer gives it back,
        // and the next reservation must get a different one.
        reservation.Commit();
    }
    ReservedDestination after{wallet.get(), OutputType::BECH32};
    const auto next{after.Acquire(true)};
    ASSERT_TRUE(next);
    EXPECT_NE(*next, kept);
    // This object lives until the end of the test, so the reservation below can get the same
    // destination only if Release takes effect at once.
    after.Release();
    // Released explicitly: the same destination comes back, and the destructor gives back nothing more.
    ReservedDestination again{wallet.get(), OutputType::BECH32};
    EXPECT_EQ(*again.Acquire(true), *next);
}

TEST_F(ReceiveDestinationsTest, ChangeDestinationsAreKeptAtOnce)
{
    auto wallet{NewDescriptorWallet()};
    // The caller gets no reservation to commit, so two calls in a row must already differ.
    const auto first{wallet->NewChangeDestination(OutputType::MLDSA87)};
    const auto second{wallet->NewChangeDestination(OutputType::MLDSA87)};
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(OutputTypeOfDestination(*first), OutputType::MLDSA87);
    std::lock_guard lock{wallet->m_wallet_mutex};
    // The lookup finds nothing even with change allowed: unlike a receive destination, a change
    // destination gets no address book entry.
    EXPECT_EQ(wallet->LookupAddressBookEntry(*first, /*allow_change=*/true), nullptr);
    EXPECT_EQ(wallet->IsInternalScriptPubKeyMan(*wallet->ScriptPubKeyMansForScript(ScriptForDestination(*first)).begin()),
              std::optional<bool>{true});
    // A later reservation must move on from the destinations already kept instead of handing out
    // the second one again.
    ReservedDestination reservation{wallet.get(), OutputType::MLDSA87};
    const auto third{reservation.Acquire(true)};
    ASSERT_TRUE(third);
    EXPECT_NE(*third, *second);
}

TEST_F(ReceiveDestinationsTest, AGeneratedDestinationMustHaveTheRequestedType)
{
    const CTxDestination wpkh{WitnessV0KeyHash{uint160{}}};
    EXPECT_EQ(*CheckGeneratedOutputType(wpkh, OutputType::BECH32), wpkh);
    // A wrong type and no destination at all are refused with the same message.
    for (const CTxDestination& dest : {wpkh, CTxDestination{CNoDestination{}}}) {
        const auto checked{CheckGeneratedOutputType(dest, OutputType::MLDSA87)};
        ASSERT_FALSE(checked);
        EXPECT_EQ(util::ResultErrorText(checked).untranslated, "Error: Generated address is not the requested type.");
    }
    // An error passed in comes out with its own text and is not replaced by the type message.
    const auto error{CheckGeneratedOutputType(util::ResultError{bilingual_str::FromPlainText("inner")},
                                              OutputType::BECH32)};
    EXPECT_EQ(util::ResultErrorText(error).untranslated, "inner");
}

TEST_F(ReceiveDestinationsTest, TheChangeTypeFollowsTheDefaultAndTheManagersPresent)
{
    auto both{WalletWithTypes({OutputType::MLDSA87, OutputType::BECH32}, "both")};
    auto only44{WalletWithTypes({OutputType::MLDSA44}, "only44")};
    auto only32{WalletWithTypes({OutputType::BECH32}, "only32")};
    auto none{BlankWallet("none")};
    // The three recipient kinds differ from each other, yet in rows 0 to 3 the expected type is
    // the default, because the wallet has a manager for it.
    const PaymentRecipient to_wpkh{WitnessV0KeyHash{uint160{}}, 1000, false};
    const PaymentRecipient to_taproot{WitnessV1Taproot{}, 1000, false};
    const PaymentRecipient to_pkh{PKHash{uint160{}}, 1000, false};
    struct Row {
        CWallet* wallet;
        OutputType default_type;
        std::optional<OutputType> change_type;
        std::vector<PaymentRecipient> recipients;
        OutputType expected;
    };
    // Row 6 shows the fallback: the default mldsa44 has no manager, mldsa87 has none either, so
    // bech32 is chosen. In row 7 mldsa87 is present and wins at once. In row 8 nothing is present
    // and the result is the default itself, not the first type of the fallback order.
    const std::vector<Row> rows{
        {both.get(), OutputType::MLDSA87, std::nullopt, {to_wpkh}, OutputType::MLDSA87},
        {both.get(), OutputType::BECH32, std::nullopt, {to_wpkh}, OutputType::BECH32},
        {both.get(), OutputType::BECH32, std::nullopt, {to_taproot}, OutputType::BECH32},
        {both.get(), OutputType::MLDSA87, std::nullopt, {to_pkh}, OutputType::MLDSA87},
        // An explicit type needs no manager.
        {none.get(), OutputType::MLDSA87, OutputType::MLDSA44, {to_wpkh}, OutputType::MLDSA44},
        // No recipients and no manager of the default: the first of mldsa87, mldsa44, bech32 with a manager.
        {only44.get(), OutputType::MLDSA87, std::nullopt, {}, OutputType::MLDSA44},
        {only32.get(), OutputType::MLDSA44, std::nullopt, {}, OutputType::BECH32},
        {both.get(), OutputType::MLDSA44, std::nullopt, {}, OutputType::MLDSA87},
        {none.get(), OutputType::MLDSA44, std::nullopt, {}, OutputType::MLDSA44},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row{rows[i]};
        std::lock_guard lock{row.wallet->m_wallet_mutex};
        // Several rows share one wallet with different defaults, so the default is set again for
        // each row before the choice is made.
        row.wallet->m_default_address_type = row.default_type;
        EXPECT_EQ(row.wallet->ChooseChangeType(row.change_type, row.recipients), row.expected) << "row " << i;
    }
}

} // namespace
