// What the wallet itself knows about one of its addresses, for the address-information command: the public key
// behind a key hash, and for a script hash the script, its type and either the address it embeds or the keys of a
// bare multisig script. The caller merges the object after the generic description of the destination.

#ifndef ORRINDEL_WALLET_ADDRESS_DETAIL_H
#define ORRINDEL_WALLET_ADDRESS_DETAIL_H

#include <addresstype.h>
#include <json/json_value.h>
#include <script/script.h>

class SigningProvider;

namespace wallet {

/**
 * Builds the wallet-specific members of a destination from a signing provider (not owned; null gives empty objects
 * for every destination), usually the wallet's SolvingProviderFor the destination's output script.
 */
class WalletAddressDetailVisitor
{
public:
    explicit WalletAddressDetailVisitor(const SigningProvider* provider) : m_provider{provider} {}

    /** A new object: "pubkey" (and "iscompressed" for a key hash) when the provider knows the key; the sub-script
     *  members when it knows the script of a script hash; otherwise nothing. */
    JsonValue operator()(const CTxDestination& dest) const;

    /** Puts "script" (its type) and "hex" into obj, then either "pubkey" and "embedded" (the address the script
     *  embeds, described in full) or, for bare multisig, "sigsrequired" and "pubkeys". */
    void DescribeSubScript(const CScript& subscript, JsonValue& obj) const;

private:
    const SigningProvider* m_provider;
};

} // namespace wallet

#endif // ORRINDEL_WALLET_ADDRESS_DETAIL_H
