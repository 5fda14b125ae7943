// The text forms that name a destination or a key on a network: addresses (Base58Check, Bech32, Bech32m and the
// long Bech32 ML-DSA addresses), private keys in wallet-import form, and extended keys. Decoders never throw on bad
// text: they return a CNoDestination with an empty script or an invalid key. Functions without a parameters
// argument use the selected network.

#ifndef ORRINDEL_KEY_IO_H
#define ORRINDEL_KEY_IO_H

#include <addresstype.h>
#include <key.h>
#include <pubkey.h>

#include <string>
#include <string_view>
#include <vector>

class CChainParams;

/** The address text of dest; empty when it has none. Does not ask IsValidDestination. */
std::string EncodeAddress(const CTxDestination& dest);
/** Bech32m text of a witness program of version 1..16 and 2..40 bytes; empty otherwise. */
std::string EncodeWitnessAddress(const CChainParams& params, const WitnessUnknown& id);

/** Decodes address text for params. error gets the user-facing message (empty on success); error_locations, when
 *  given, gets the likely wrong positions of a Bech32 text that fails its checksum. */
CTxDestination DecodeAddressForParams(std::string_view str, const CChainParams& params, std::string& error,
                                      std::vector<int>* error_locations = nullptr);
CTxDestination DecodeAddressWithErrors(std::string_view str, std::string& error,
                                       std::vector<int>* error_locations = nullptr);
CTxDestination DecodeAddress(std::string_view str);
/** The text decodes for params to a destination that IsValidDestination accepts (which reads the selected network). */
bool IsValidAddressForParams(std::string_view str, const CChainParams& params);
bool IsValidAddress(std::string_view str);

/** The private-key text of key (valid, asserted). */
std::string EncodeWifSecret(const CKey& key);
/** The key of private-key text of the selected network; an invalid key for anything else. */
CKey DecodeWifSecret(std::string_view str);

std::string EncodeExtendedPubKey(const ExtPubKey& key);
/** An ExtPubKey whose public key is invalid when the text is not one of the selected network. */
ExtPubKey DecodeExtendedPubKey(std::string_view str);
std::string EncodeExtendedKey(const ExtPrivKey& key);
/** An ExtPrivKey whose key is invalid when the text is not one of the selected network. */
ExtPrivKey DecodeExtendedKey(std::string_view str);

#endif // ORRINDEL_KEY_IO_H
