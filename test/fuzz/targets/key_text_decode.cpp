// The key and address texts clients send: addresses of every kind, WIF secrets, extended public and private keys.
// Whatever decodes encodes back to the same text.

#include <fuzz.h>
#include <fuzz_input.h>

#include <addresstype.h>
#include <key.h>
#include <key_io.h>
#include <pubkey.h>

#include <cassert>
#include <string>
#include <vector>

FUZZ_TARGET(key_text_decode)
{
    const std::string text = fuzz::AsString(buffer);

    std::string error;
    std::vector<int> error_locations;
    const CTxDestination dest = DecodeAddressWithErrors(text, error, &error_locations);
    if (IsValidDestination(dest)) {
        assert(error.empty());
        // The text form is canonical in lower case for Bech32; decoding the encoding gives the same destination.
        assert(DecodeAddress(EncodeAddress(dest)) == dest);
    } else {
        assert(!error.empty());
        for (const int pos : error_locations) assert(pos >= 0 && size_t(pos) < text.size());
    }

    const CKey key = DecodeWifSecret(text);
    if (key.IsValid()) assert(DecodeWifSecret(EncodeWifSecret(key)) == key);

    const ExtPubKey xpub = DecodeExtendedPubKey(text);
    if (xpub.pubkey.IsValid()) assert(EncodeExtendedPubKey(xpub) == text);

    const ExtPrivKey xprv = DecodeExtendedKey(text);
    if (xprv.m_key.IsValid()) {
        assert(EncodeExtendedKey(xprv) == text);
        (void)xprv.ToPublic();
    }
}
