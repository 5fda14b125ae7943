// The small vocabularies every part of the wallet shares: the feature versions an old wallet file may carry, the
// flag word of independent switches, and the wallet descriptor with the default templates a descriptor wallet
// derives its standard key managers from.

#ifndef ORRINDEL_WALLET_WALLETUTIL_H
#define ORRINDEL_WALLET_WALLETUTIL_H

#include <outputtype.h>
#include <pubkey.h>
#include <script/descriptor.h>
#include <serialize.h>
#include <uint256.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace wallet {

/** Versions a wallet file may require; a wallet's version is an int32 compared with them. The values are stored. */
enum WalletFeature : int32_t {
    FEATURE_BASE_VERSION = 10500,      //!< a wallet before loading or creation raised it
    FEATURE_WALLET_ENCRYPTION = 40000, //!< encrypted wallets have at least this; "minversion" is written only above it
    FEATURE_COMPRESSED_PUBKEYS = 60000,
    FEATURE_HD = 130000,               //!< legacy HD derivation from a seed
    FEATURE_HD_SPLIT = 139900,         //!< a separate internal chain of the legacy HD chain
    FEATURE_UPGRADE_STEP = 159900,     //!< no capability; one step of the closest-feature table
    FEATURE_PRE_SPLIT_KEYPOOL = 169900,
    FEATURE_LATEST = FEATURE_PRE_SPLIT_KEYPOOL, //!< new wallets; a file requiring more was made by newer software
};

/** The wallet version reaches the feature (signed comparison: a negative version supports nothing). */
bool FeatureSupported(int32_t wallet_version, int32_t feature_version);

/** The largest feature value not above the version; 0 below FEATURE_BASE_VERSION. */
int32_t ClosestWalletFeature(int32_t version);

/**
 * Bits of the stored flag word. The low 32 bits are tolerable: an unknown one among them still loads and does
 * nothing. An unknown high bit makes the wallet refuse the file.
 */
enum WalletFlags : uint64_t {
    WALLET_FLAG_AVOID_REUSE = uint64_t{1} << 0,
    WALLET_FLAG_KEY_ORIGIN_METADATA = uint64_t{1} << 1,
    WALLET_FLAG_LAST_HARDENED_XPUB_CACHED = uint64_t{1} << 2,
    WALLET_FLAG_DISABLE_PRIVATE_KEYS = uint64_t{1} << 32,
    WALLET_FLAG_BLANK_WALLET = uint64_t{1} << 33,
    WALLET_FLAG_DESCRIPTORS = uint64_t{1} << 34,
    WALLET_FLAG_EXTERNAL_SIGNER = uint64_t{1} << 35,
};

/** The seven flags by their names, in name order ("avoid_reuse", "blank", ...), for the commands that show or set
 *  flags by name. */
extern const std::map<std::string, WalletFlags> WalletFlagNames;

/**
 * One output descriptor of a descriptor wallet with its identifier, creation time, index range and the cache of
 * what expanding it derived. A value type: copies share the immutable descriptor and copy the cache; a moved-from
 * value has no descriptor and an empty cache. Not internally locked.
 *
 * Its record value is, in order: the public text with checksum, the creation time (int64), the next index, the
 * range start and the range end (int32 each). The cache is stored in records of its own.
 */
class WalletDescriptor
{
public:
    std::shared_ptr<Descriptor> descriptor; //!< null only in a default value
    uint256 id;                             //!< DescriptorIdOf(*descriptor); the record's key
    int64_t creation_time{0};               //!< seconds since the epoch
    int32_t range_start{0};                 //!< first index of the derived range
    int32_t range_end{0};                   //!< one past the last index of the range
    int32_t next_index{0};                  //!< next index to hand out
    DescriptorCache cache;

    WalletDescriptor() = default;
    WalletDescriptor(std::shared_ptr<Descriptor> desc, int64_t creation_time, int32_t range_start,
                     int32_t range_end, int32_t next_index);

    /**
     * Replaces descriptor and id with those parsed from the text, whose checksum is required; the other members
     * stay. Throws std::ios_base::failure "Invalid descriptor: " with the parser's reason, or "Can't load a
     * multipath descriptor from databases" when the text expands to several descriptors. Private keys in the text
     * are dropped.
     */
    void ParseDescriptorText(const std::string& text);

    /** The descriptor must be set. */
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        ::Serialize(s, descriptor->ToText());
        ::SerializeMany(s, creation_time, next_index, range_start, range_end);
    }

    /** Throws std::ios_base::failure for a short value or a text ParseDescriptorText refuses. */
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        std::string text;
        ::Unserialize(s, text);
        ::UnserializeMany(s, creation_time, next_index, range_start, range_end);
        ParseDescriptorText(text);
    }
};

/**
 * The default descriptor of the output type on one branch of the master key: for bech32 "wpkh(", K, "/84h", C,
 * "/0h", B and the closing star step, C being "/0h" on the main network and "/1h" elsewhere, B "/1" when internal
 * and "/0" otherwise; created now, with an empty range and cache. OutputType::UNKNOWN is a programming error
 * (assertion).
 */
WalletDescriptor BuildDefaultDescriptor(const ExtPubKey& master_key, OutputType type, bool internal);

} // namespace wallet

#endif // ORRINDEL_WALLET_WALLETUTIL_H
