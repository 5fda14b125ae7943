// New receive and change destinations of the wallet, the output type of a transaction's change, and the check that
// a generated destination has the type asked for.

#include <wallet/wallet.h>

#include <script/solver.h>
#include <textformat.h>
#include <wallet/descriptor_scriptpubkeyman.h>
#include <wallet/reserved_destination.h>

#include <variant>

namespace wallet {

namespace {

bilingual_str InvalidOnChainError()
{
    return bilingual_str::FromPlainText("Address type is not valid on this chain.");
}

} // namespace

bilingual_str NoAddressesAvailableError(OutputType type)
{
    return textformat::FormatBilingual(_("Error: No %s addresses available."), OutputTypeName(type));
}

// A failed generation passes through unchanged, so callers can wrap the generating call directly
// and keep its own error text.
util::Result<CTxDestination> CheckGeneratedOutputType(util::Result<CTxDestination> generated, OutputType type)
{
    if (!generated) return generated;
    const std::optional<OutputType> produced{OutputTypeOfDestination(*generated)};
    // A destination that maps to no output type at all fails the same way as one of a different
    // type.
    if (!produced || *produced != type) {
        return util::ResultError{bilingual_str::FromPlainText("Error: Generated address is not the requested type.")};
    }
    return generated;
}

util::Result<CTxDestination> CWallet::NewReceiveDestination(OutputType type, const std::string& label)
{
    std::lock_guard lock{m_wallet_mutex};
    if (!OutputTypeValidOnChain(type)) return util::ResultError{InvalidOnChainError()};
    // Looked up with find, so asking for a type without a manager adds no empty slot to the map; a
    // slot holding null is treated like a missing one.
    const auto active{m_external_spk_managers.find(type)};
    if (active == m_external_spk_managers.end() || !active->second) {
        return util::ResultError{NoAddressesAvailableError(type)};
    }
    auto dest{CheckGeneratedOutputType(active->second->GetNewDestination(type), type)};
    // An address handed out without the label it was asked with would lose it at the next load: the label is in
    // the file, or there is no address.
    if (dest && !StoreAddressBookEntryInTxn(*dest, label, AddressPurpose::RECEIVE, "getnewaddress")) {
        return util::ResultError{bilingual_str::FromPlainText(ADDRESS_BOOK_WRITE_ERROR)};
    }
    return dest;
}

util::Result<CTxDestination> CWallet::NewChangeDestination(OutputType type)
{
    std::lock_guard lock{m_wallet_mutex};
    if (!OutputTypeValidOnChain(type)) return util::ResultError{InvalidOnChainError()};
    ReservedDestination reservation{this, type};
    auto dest{CheckGeneratedOutputType(reservation.Acquire(/*internal=*/true), type)};
    // Committed only once the type check has passed; on an error the reservation goes out of scope
    // uncommitted.
    if (dest) reservation.Commit();
    return dest;
}

// The first matching rule wins: the explicit request, a legacy default, the recipients' types, the
// default type, then whichever type has a manager. An explicit request is returned without
// checking that a manager exists for it.
OutputType CWallet::ChooseChangeType(const std::optional<OutputType>& change_type,
                                     const std::vector<PaymentRecipient>& recipients) const
{
    if (change_type) return *change_type;
    const OutputType default_type{m_default_address_type};
    const auto has_manager{[&](OutputType type) {
        const auto it{m_internal_spk_managers.find(type)};
        return it != m_internal_spk_managers.end() && it->second != nullptr;
    }};
    if (default_type == OutputType::LEGACY && has_manager(OutputType::LEGACY)) return OutputType::LEGACY;

    // The flags gather over all recipients before any decision, so the order of the recipients
    // cannot change the result.
    bool any_taproot{false};
    bool any_wpkh{false};
    bool any_sh{false};
    bool any_pkh{false};
    for (const PaymentRecipient& recipient : recipients) {
        const CTxDestination& dest{recipient.destination};
        any_taproot |= std::holds_alternative<WitnessV1Taproot>(dest);
        any_wpkh |= std::holds_alternative<WitnessV0KeyHash>(dest);
        any_sh |= std::holds_alternative<ScriptHash>(dest);
        any_pkh |= std::holds_alternative<PKHash>(dest);
    }
    // Change follows a recipient's segwit form only when that form is the wallet's default anyway.
    if (!recipients.empty()) {
        if (has_manager(OutputType::BECH32M) && default_type == OutputType::BECH32M && any_taproot) {
            return OutputType::BECH32M;
        }
        if (has_manager(OutputType::BECH32) && default_type == OutputType::BECH32 && any_wpkh) {
            return OutputType::BECH32;
        }
    }
    // Unlike the segwit rules above, these two ignore the default. With a BECH32 default and
    // recipients of Taproot and ScriptHash, both rules above fail and the change becomes
    // P2SH_SEGWIT if it has an internal manager. With ScriptHash and PKHash recipients together,
    // ScriptHash is tried first.
    if (has_manager(OutputType::P2SH_SEGWIT) && any_sh) return OutputType::P2SH_SEGWIT;
    if (has_manager(OutputType::LEGACY) && any_pkh) return OutputType::LEGACY;
    if (has_manager(default_type)) return default_type;
    // Reached only when the default type has no internal manager; the order of the list decides
    // which type is taken.
    for (const OutputType type : DEFAULT_DESCRIPTOR_OUTPUT_TYPES) {
        if (has_manager(type)) return type;
    }
    // No listed type has an internal manager either, so the returned type has none behind it and a
    // caller cannot take the result as proof that change can be generated.
    return default_type;
}

} // namespace wallet
