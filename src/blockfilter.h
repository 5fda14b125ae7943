// Compact block filters: the filter types, as the option table names them.

#ifndef ORRINDEL_BLOCKFILTER_H
#define ORRINDEL_BLOCKFILTER_H

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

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

#endif // ORRINDEL_BLOCKFILTER_H
