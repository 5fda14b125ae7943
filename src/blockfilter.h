// Compact block filters: the filter types, as the option table names them, and one block's filter as peers receive it.

#ifndef ORRINDEL_BLOCKFILTER_H
#define ORRINDEL_BLOCKFILTER_H

#include <uint256.h>

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

/** The names of the known filter types, in type order. */
inline constexpr std::array<const char*, 1> BLOCK_FILTER_TYPE_NAMES{"basic"};

/** The kinds of compact block filter; the value is the type byte of the filter messages. */
enum class BlockFilterType : uint8_t {
    BASIC = 0,
};

/** The type named `name` ("basic", or its older name "v0"); nothing for an unknown name. */
inline std::optional<BlockFilterType> BlockFilterTypeFromName(const std::string& name)
{
    if (name == "basic" || name == "v0") return BlockFilterType::BASIC;
    return std::nullopt;
}

/** The name of a filter type ("basic"). */
inline std::string BlockFilterTypeToName(BlockFilterType type)
{
    return BLOCK_FILTER_TYPE_NAMES.at(static_cast<uint8_t>(type));
}

/** The filter of one block: its type, the block's hash and the encoded filter bytes, as "cfilter" carries them.
 *  A value; copies are independent. */
class BlockFilter
{
public:
    BlockFilter() = default;
    BlockFilter(BlockFilterType filter_type, const uint256& block_hash, std::vector<unsigned char> encoded_filter)
        : m_filter_type{filter_type}, m_block_hash{block_hash}, m_encoded_filter{std::move(encoded_filter)}
    {
    }

    BlockFilterType GetFilterType() const { return m_filter_type; }
    const uint256& GetBlockHash() const { return m_block_hash; }
    const std::vector<unsigned char>& GetEncodedFilter() const { return m_encoded_filter; }

private:
    BlockFilterType m_filter_type{BlockFilterType::BASIC};
    uint256 m_block_hash;
    std::vector<unsigned char> m_encoded_filter;
};

#endif // ORRINDEL_BLOCKFILTER_H
