#include <wallet/walletutil.h>

#include <chainparams.h>
#include <key_io.h>
#include <script/signingprovider.h>
#include <util/time.h>

#include <array>
#include <cassert>
#include <utility>

namespace wallet {

const std::map<std::string, WalletFlags> WalletFlagNames{
    {"avoid_reuse", WALLET_FLAG_AVOID_REUSE},
    {"blank", WALLET_FLAG_BLANK_WALLET},
    {"descriptor_wallet", WALLET_FLAG_DESCRIPTORS},
    {"disable_private_keys", WALLET_FLAG_DISABLE_PRIVATE_KEYS},
    {"external_signer", WALLET_FLAG_EXTERNAL_SIGNER},
    {"key_origin_metadata", WALLET_FLAG_KEY_ORIGIN_METADATA},
    {"last_hardened_xpub_cached", WALLET_FLAG_LAST_HARDENED_XPUB_CACHED},
};

std::optional<AddressPurpose> ParseAddressPurpose(std::string_view text)
{
    if (text == "receive") return AddressPurpose::RECEIVE;
    if (text == "send") return AddressPurpose::SEND;
    if (text == "refund") return AddressPurpose::REFUND;
    return std::nullopt;
}

std::string PurposeToString(AddressPurpose purpose)
{
    switch (purpose) {
    case AddressPurpose::RECEIVE: return "receive";
    case AddressPurpose::SEND: return "send";
    case AddressPurpose::REFUND: return "refund";
    }
    assert(false);
    return {};
}

bool FeatureSupported(int32_t wallet_version, int32_t feature_version)
{
    return wallet_version >= feature_version;
}

int32_t ClosestWalletFeature(int32_t version)
{
    static constexpr std::array<WalletFeature, 8> steps{
        FEATURE_LATEST, FEATURE_PRE_SPLIT_KEYPOOL, FEATURE_UPGRADE_STEP, FEATURE_HD_SPLIT,
        FEATURE_HD,     FEATURE_COMPRESSED_PUBKEYS, FEATURE_WALLET_ENCRYPTION, FEATURE_BASE_VERSION};
    for (const WalletFeature step : steps) {
        if (step <= version) return step;
    }
    return 0;
}

WalletDescriptor::WalletDescriptor(std::shared_ptr<Descriptor> desc, int64_t creation_time_in, int32_t range_start_in,
                                   int32_t range_end_in, int32_t next_index_in)
    : descriptor{std::move(desc)}, creation_time{creation_time_in}, range_start{range_start_in},
      range_end{range_end_in}, next_index{next_index_in}
{
    if (descriptor) id = DescriptorIdOf(*descriptor);
}

void WalletDescriptor::ParseDescriptorText(const std::string& text)
{
    // The scratch provider takes any private key of the text and is dropped with it.
    FlatSigningProvider scratch;
    std::string error;
    auto parsed{ParseDescriptors(text, scratch, error, /*require_checksum=*/true)};
    if (parsed.empty()) throw SerializationFailure{"Invalid descriptor: " + error};
    if (parsed.size() > 1) throw SerializationFailure{"Can't load a multipath descriptor from databases"};
    descriptor = std::move(parsed.front());
    id = DescriptorIdOf(*descriptor);
}

WalletDescriptor BuildDefaultDescriptor(const ExtPubKey& master_key, OutputType type, bool internal)
{
    const int64_t creation_time{GetTimeSeconds()};
    const std::string key_text{EncodeExtendedPubKey(master_key)};
    std::string desc_prefix, purpose, closing{"/*)"};
    switch (type) {
    case OutputType::LEGACY: desc_prefix = "pkh("; purpose = "/44h"; break;
    case OutputType::P2SH_SEGWIT: desc_prefix = "sh(wpkh("; purpose = "/49h"; closing += ")"; break;
    case OutputType::BECH32: desc_prefix = "wpkh("; purpose = "/84h"; break;
    case OutputType::BECH32M: desc_prefix = "tr("; purpose = "/86h"; break;
    case OutputType::MLDSA87: desc_prefix = "mldsa87("; purpose = "/87h"; break;
    case OutputType::MLDSA44: desc_prefix = "mldsa("; purpose = "/44h"; break;
    case OutputType::UNKNOWN: assert(false); break;
    }
    assert(!desc_prefix.empty());
    const bool main_chain{CurrentChainParams().GetNetworkType() == NetworkType::Main};

    const std::string text{desc_prefix + key_text + purpose + (main_chain ? "/0h" : "/1h") + "/0h" +
                           (internal ? "/1" : "/0") + closing};

    FlatSigningProvider scratch;
    std::string error;
    auto parsed{ParseDescriptors(text, scratch, error, /*require_checksum=*/false)};
    std::shared_ptr<Descriptor> desc{std::move(parsed.at(0))};
    return WalletDescriptor{std::move(desc), creation_time, /*range_start=*/0, /*range_end=*/0, /*next_index=*/0};
}

} // namespace wallet
