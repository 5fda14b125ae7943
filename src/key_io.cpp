/*
 * Turns addresses, private keys and BIP 32 extended keys into text and back, with the prefixes of
 * a chain's parameters. An address is decoded along one of two paths, picked by its leading
 * characters: Bech32, whose 5-bit values ConvertBits regroups into bytes, or Base58Check, where
 * the prefix and length pick the type. Failures come back as values: an empty string,
 * CNoDestination with a message, or a key left as constructed. Byte buffers that held a secret are
 * wiped before they are released.
 */
#include <key_io.h>

#include <base58.h>
#include <bech32.h>
#include <chainparams.h>
#include <consensus/payable_output.h>
#include <crypto/cleanse.h>
#include <textformat.h>
#include <util/strencodings.h>

#include <algorithm>
#include <cassert>
#include <cstring>

namespace key_io {
namespace {

/** Longest Bech32 text decoded: room for the address of a 12-key ML-DSA policy. */
constexpr size_t BECH32_DECODE_LIMIT = 700;

/** Regroups bits: 8 to 5 with padding, or 5 to 8 without (failing on 5 or more left-over bits or non-zero ones). */
template <int FROM, int TO, bool PAD>
bool ConvertBits(std::span<const uint8_t> in, std::vector<uint8_t>& out)
{
    uint32_t acc = 0;
    int bits = 0;
    constexpr uint32_t maxv = (1U << TO) - 1;
    // At most TO - 1 bits wait from earlier rounds when FROM new ones arrive, so this mask keeps
    // all that still matter. For 8 to 5 that is 4 + 8 = 12 bits.
    constexpr uint32_t max_acc = (1U << (FROM + TO - 1)) - 1;
    for (const uint8_t value : in) {
        acc = ((acc << FROM) | value) & max_acc;
        bits += FROM;
        // One input can complete two groups: 4 waiting bits and a new byte make 12, which gives
        // two 5-bit values and leaves 2 bits.
        while (bits >= TO) {
            bits -= TO;
            out.push_back(static_cast<uint8_t>((acc >> bits) & maxv));
        }
    }
    if (PAD) {
        // The left-over bits move to the top of a last group. The single byte 0xFF gives 31, and
        // its remaining 111 becomes 11100, which is 28.
        if (bits) out.push_back(static_cast<uint8_t>((acc << (TO - bits)) & maxv));
    } else if (bits >= FROM || ((acc << (TO - bits)) & maxv)) {
        // Only zero padding is accepted, so one byte string has one spelling: 31, 28 decodes to
        // 0xFF, while 31, 29 leaves a set bit and fails. Bytes decoded before the failure are
        // already in out.
        return false;
    }
    return true;
}

std::string EncodeWitness(const CChainParams& params, bech32::Encoding encoding, uint32_t version,
                          std::span<const unsigned char> program)
{
    // The version is a 5-bit value of its own and is not regrouped with the program; ConvertBits
    // appends after it.
    std::vector<uint8_t> data{static_cast<uint8_t>(version)};
    // Rounds up to whole 5-bit groups: a 20-byte program takes 1 + 164 / 5 = 33 values, a 32-byte
    // one 1 + 260 / 5 = 53.
    data.reserve(1 + (program.size() * 8 + 4) / 5);
    ConvertBits<8, 5, true>(program, data);
    return bech32::Bech32Encode(encoding, params.Bech32Prefix(), data);
}

std::string ByteUnit(size_t size) { return size == 1 ? "byte" : "bytes"; }

bool StartsWith(std::span<const unsigned char> bytes, const std::vector<unsigned char>& prefix)
{
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

/** The Bech32 path of DecodeAddressForParams. */
CTxDestination DecodeBech32Address(std::string_view str, const CChainParams& params, std::string& error,
                                   std::vector<int>* error_locations)
{
    const auto dec = bech32::Bech32Decode(str, BECH32_DECODE_LIMIT);
    if (dec.encoding == bech32::Encoding::INVALID) {
        auto [message, locations] = bech32::Bech32LocateErrors(str, bech32::CHARLIMIT);
        error = std::move(message);
        if (error_locations) *error_locations = std::move(locations);
        return CNoDestination{};
    }
    // Must come before dec.data[0] is read below.
    if (dec.data.empty()) {
        error = "Empty Bech32 data section";
        return CNoDestination{};
    }
    // The caller compared only the leading characters. The decoded prefix runs up to the last
    // separator and may be longer, so it is compared in full here.
    if (dec.hrp != params.Bech32Prefix()) {
        error = textformat::format("Invalid or unsupported prefix for Segwit (Bech32) address (expected %s, got %s).",
                                   params.Bech32Prefix(), dec.hrp);
        return CNoDestination{};
    }
    {
        // An ML-DSA address carries its whole output script, with no version value in front.
        std::vector<uint8_t> script_bytes;
        // All values are regrouped, the first included. This has to come before the version is
        // read, since here the first value is part of the script; data that gives no payable
        // script goes on as a witness address.
        if (ConvertBits<5, 8, false>(dec.data, script_bytes)) {
            const CScript script{script_bytes};
            if (IsPayableModernSigScript(script)) return ModernSigDestination{script};
        }
    }
    const uint32_t version = dec.data[0];
    // The checksum type is tied to the version: 0 takes Bech32, all others Bech32m, so neither is
    // accepted with the other's checksum.
    if (version != 0) {
        if (dec.encoding != bech32::Encoding::BECH32M) {
            error = "Version 1+ witness address must use Bech32m checksum";
            return CNoDestination{};
        }
        // Applies to each version from 1 up, so to anchors and unknown versions as well as
        // Taproot.
        if (!TaprootAddressesAllowed(params)) {
            error = "Bech32m / Taproot addresses are not valid on this chain.";
            return CNoDestination{};
        }
    } else if (dec.encoding != bech32::Encoding::BECH32) {
        error = "Version 0 witness address must use Bech32 checksum";
        return CNoDestination{};
    }
    std::vector<uint8_t> program;
    program.reserve(((dec.data.size() - 1) * 5) / 8);
    if (!ConvertBits<5, 8, false>(std::span{dec.data}.subspan(1), program)) {
        error = "Invalid padding in Bech32 data section";
        return CNoDestination{};
    }
    if (version == 0) {
        // Version 0 has no type field; the program length alone separates a key hash from a script
        // hash.
        if (program.size() == 20) return WitnessV0KeyHash{uint160{program}};
        if (program.size() == 32) return WitnessV0ScriptHash{uint256{program}};
        error = textformat::format("Invalid Bech32 v0 address program size (%d %s), per BIP141", program.size(),
                                   ByteUnit(program.size()));
        return CNoDestination{};
    }
    // The known version 1 programs are matched before the general case. Other version 1 lengths
    // are not errors and end up as WitnessUnknown.
    if (version == 1 && program.size() == 32) return WitnessV1Taproot{XOnlyPublicKey{program}};
    if (version == 1 && program == std::vector<uint8_t>{0x4e, 0x73}) return PayToAnchor{};
    // A 5-bit value reaches 31, so 17 to 31 can occur in text with a good checksum.
    if (version > 16) {
        error = "Invalid Bech32 address witness version";
        return CNoDestination{};
    }
    if (program.size() < 2 || program.size() > 40) {
        error = textformat::format("Invalid Bech32 address program size (%d %s)", program.size(),
                                   ByteUnit(program.size()));
        return CNoDestination{};
    }
    return WitnessUnknown{version, program};
}

/** The Base58 path of DecodeAddressForParams. */
CTxDestination DecodeBase58Address(std::string_view str, const CChainParams& params, std::string& error)
{
    std::vector<unsigned char> data;
    if (Base58CheckDecode(str, data, 21)) {
        const auto& pubkey_prefix = params.Base58Prefix(Base58Kind::PubkeyAddress);
        const auto& script_prefix = params.Base58Prefix(Base58Kind::ScriptAddress);
        // Length and prefix must both match, so the 20 bytes after the prefix are exactly the
        // hash.
        if (data.size() == pubkey_prefix.size() + 20 && StartsWith(data, pubkey_prefix)) {
            return PKHash{uint160{std::span{data}.subspan(pubkey_prefix.size())}};
        }
        if (data.size() == script_prefix.size() + 20 && StartsWith(data, script_prefix)) {
            return ScriptHash{uint160{std::span{data}.subspan(script_prefix.size())}};
        }
        if (StartsWith(data, script_prefix) || StartsWith(data, pubkey_prefix)) {
            error = "Invalid length for Base58 address (P2PKH or P2SH)";
        } else {
            error = "Invalid or unsupported Base58-encoded address.";
        }
        return CNoDestination{};
    }
    // This decoding only picks the message: text that is valid Base58 but failed above is told
    // apart from text that is not Base58 at all. The bytes are not used.
    if (Base58DecodeString(str, data, 100)) {
        error = "Invalid checksum or length of Base58 address (P2PKH or P2SH)";
    } else {
        error = "Invalid or unsupported Segwit (Bech32) or Base58 encoding.";
    }
    return CNoDestination{};
}

/** Base58Check payload of a prefix and a 74-byte extended key, or nothing. The payload is wiped in every case. */
template <typename Key>
bool DecodeExtended(std::string_view str, const std::vector<unsigned char>& prefix, Key& key,
                    void (Key::*decode)(const unsigned char*))
{
    std::vector<unsigned char> data;
    bool ok = Base58CheckDecode(str, data, static_cast<int>(BIP32_EXTKEY_WITH_VERSION_SIZE)) &&
              data.size() == BIP32_EXTKEY_SIZE + prefix.size() && StartsWith(data, prefix);
    // decode returns nothing, so true means that the prefix and length fit, not that the key is
    // valid. On false, key has not been touched.
    if (ok) (key.*decode)(data.data() + prefix.size());
    if (!data.empty()) CleanseMemory(data.data(), data.size());
    return ok;
}

} // namespace
} // namespace key_io

std::string EncodeWitnessAddress(const CChainParams& params, const WitnessUnknown& id)
{
    // Version 0 is refused because it needs the other checksum and has destination types of its
    // own. The program range of 2 to 40 bytes is the one the decoder enforces.
    if (id.GetWitnessVersion() < 1 || id.GetWitnessVersion() > 16 || id.GetWitnessProgram().size() < 2 ||
        id.GetWitnessProgram().size() > 40) {
        return {};
    }
    return key_io::EncodeWitness(params, bech32::Encoding::BECH32M, id.GetWitnessVersion(), id.GetWitnessProgram());
}

std::string EncodeAddress(const CTxDestination& dest)
{
    const CChainParams& params = CurrentChainParams();
    struct Visitor {
        const CChainParams& params;
        std::string Base58(Base58Kind kind, const uint160& hash) const
        {
            // Starts as a copy of the prefix, to which the hash is appended; the checksum is left
            // to Base58CheckEncode.
            std::vector<unsigned char> data = params.Base58Prefix(kind);
            data.insert(data.end(), hash.begin(), hash.end());
            return Base58CheckEncode(data);
        }
        // No address form exists for an empty destination or a bare public key, so both give an
        // empty string.
        std::string operator()(const CNoDestination&) const { return {}; }
        std::string operator()(const PubKeyDestination&) const { return {}; }
        std::string operator()(const PKHash& d) const { return Base58(Base58Kind::PubkeyAddress, d); }
        std::string operator()(const ScriptHash& d) const { return Base58(Base58Kind::ScriptAddress, d); }
        std::string operator()(const WitnessV0KeyHash& d) const
        {
            return key_io::EncodeWitness(params, bech32::Encoding::BECH32, 0, d);
        }
        std::string operator()(const WitnessV0ScriptHash& d) const
        {
            return key_io::EncodeWitness(params, bech32::Encoding::BECH32, 0, d);
        }
        std::string operator()(const WitnessV1Taproot& d) const
        {
            return key_io::EncodeWitness(params, bech32::Encoding::BECH32M, 1, std::span{d.begin(), d.size()});
        }
        std::string operator()(const WitnessUnknown& d) const { return EncodeWitnessAddress(params, d); }
        std::string operator()(const ModernSigDestination& d) const
        {
            // The decoder applies the same test, so a script it would not recognise gets no text.
            if (!IsPayableModernSigScript(d.GetScript())) return {};
            std::vector<uint8_t> data;
            // No extra 1 as in EncodeWitness, because no version value goes in front.
            data.reserve((d.GetScript().size() * 8 + 4) / 5);
            key_io::ConvertBits<8, 5, true>(d.GetScript(), data);
            return bech32::Bech32Encode(bech32::Encoding::BECH32, params.Bech32Prefix(), data);
        }
    };
    return std::visit(Visitor{params}, dest);
}

CTxDestination DecodeAddressForParams(std::string_view str, const CChainParams& params, std::string& error,
                                      std::vector<int>* error_locations)
{
    error.clear();
    const std::string& hrp = params.Bech32Prefix();
    // The comparison ignores case, since Bech32 text may be all upper case. Text with this prefix
    // stays on the Bech32 path even when malformed, so its error message fits the format.
    if (str.size() >= hrp.size() && ToLowerAscii(str.substr(0, hrp.size())) == hrp) {
        return key_io::DecodeBech32Address(str, params, error, error_locations);
    }
    return key_io::DecodeBase58Address(str, params, error);
}

CTxDestination DecodeAddressWithErrors(std::string_view str, std::string& error, std::vector<int>* error_locations)
{
    return DecodeAddressForParams(str, CurrentChainParams(), error, error_locations);
}

CTxDestination DecodeAddress(std::string_view str)
{
    std::string error;
    return DecodeAddressWithErrors(str, error);
}

bool IsValidAddressForParams(std::string_view str, const CChainParams& params)
{
    std::string error;
    return IsValidDestination(DecodeAddressForParams(str, params, error));
}

bool IsValidAddress(std::string_view str) { return IsValidAddressForParams(str, CurrentChainParams()); }

std::string EncodeWifSecret(const CKey& key)
{
    assert(key.IsValid());
    std::vector<unsigned char> data = CurrentChainParams().Base58Prefix(Base58Kind::SecretKey);
    data.insert(data.end(), key.begin(), key.end());
    // The marker byte is the only record of the compressed form: 32 bytes after the prefix mean
    // uncompressed, 33 compressed.
    if (key.IsCompressed()) data.push_back(1);
    std::string text = Base58CheckEncode(data);
    // data is an ordinary vector that does not wipe itself. The returned text still carries the
    // secret, so the caller has to look after it.
    CleanseMemory(data.data(), data.size());
    return text;
}

CKey DecodeWifSecret(std::string_view str)
{
    CKey key;
    std::vector<unsigned char> data;
    if (Base58CheckDecode(str, data, 34)) {
        const auto& prefix = CurrentChainParams().Base58Prefix(Base58Kind::SecretKey);
        const bool plain = data.size() == prefix.size() + 32;
        // A 33-byte body counts only when its last byte is 1. The length test also keeps back()
        // from running on an empty vector.
        const bool compressed = data.size() == prefix.size() + 33 && data.back() == 1;
        if ((plain || compressed) && key_io::StartsWith(data, prefix)) {
            // Takes just the 32 secret bytes, without the marker. SetSecretBytes leaves the key
            // unset for an out-of-range value, so the caller sees the same result as for bad text.
            key.SetSecretBytes(std::span{data}.subspan(prefix.size(), 32), compressed);
        }
    }
    if (!data.empty()) CleanseMemory(data.data(), data.size());
    return key;
}

std::string EncodeExtendedPubKey(const ExtPubKey& key)
{
    std::vector<unsigned char> data = CurrentChainParams().Base58Prefix(Base58Kind::ExtPublicKey);
    const size_t size = data.size();
    data.resize(size + BIP32_EXTKEY_SIZE);
    key.EncodeBip32(data.data() + size);
    return Base58CheckEncode(data);
}

ExtPubKey DecodeExtendedPubKey(std::string_view str)
{
    ExtPubKey key;
    // The result is dropped: text that does not fit returns the key as default-constructed.
    key_io::DecodeExtended(str, CurrentChainParams().Base58Prefix(Base58Kind::ExtPublicKey), key,
                           &ExtPubKey::DecodeBip32);
    return key;
}

std::string EncodeExtendedKey(const ExtPrivKey& key)
{
    std::vector<unsigned char> data = CurrentChainParams().Base58Prefix(Base58Kind::ExtSecretKey);
    const size_t size = data.size();
    data.resize(size + BIP32_EXTKEY_SIZE);
    // Asserts that the key is set, so an extended key without a secret must not get here.
    key.EncodeBytes(data.data() + size);
    std::string text = Base58CheckEncode(data);
    CleanseMemory(data.data(), data.size());
    return text;
}

ExtPrivKey DecodeExtendedKey(std::string_view str)
{
    ExtPrivKey key;
    // No result is needed: m_key starts unset and stays so for a bad checksum, prefix or length,
    // and DecodeBytes clears it for inconsistent fields. Testing m_key.IsValid() covers all of
    // these.
    key_io::DecodeExtended(str, CurrentChainParams().Base58Prefix(Base58Kind::ExtSecretKey), key,
                           &ExtPrivKey::DecodeBytes);
    return key;
}
