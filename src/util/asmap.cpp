#include <util/asmap.h>

#include <common/init.h>
#include <logging.h>
#include <streams.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdio>

namespace asmap {
namespace {

constexpr uint32_t INVALID{0xFFFFFFFF};

enum class Instruction : uint32_t {
    RETURN = 0,
    JUMP = 1,
    MATCH = 2,
    DEFAULT = 3,
};

/**
 * A variable-length number: `minval` plus, per class before the last, a continuation bit (1 adds
 * 2^width and goes on), then `width` bits most significant first. INVALID when the program ends
 * inside the number.
 */
template <size_t N>
uint32_t DecodeBits(size_t& pos, const std::vector<bool>& data, uint32_t minval, const std::array<uint8_t, N>& widths)
{
    // Iterator steps are much cheaper than indexed reads of a packed bit vector.
    uint32_t value = minval;
    const size_t left = data.size() - pos;
    size_t used = 0;
    auto it = data.begin() + static_cast<std::ptrdiff_t>(pos);
    for (size_t j = 0; j < N; ++j) {
        const uint8_t width = widths[j];
        if (j + 1 < N) {
            if (used == left) return INVALID;
            ++used;
            if (*it++) {
                value += uint32_t{1} << width;
                continue;
            }
        }
        if (left - used < width) return INVALID;
        uint32_t bits = 0;
        for (uint8_t b = 0; b < width; ++b) bits = bits << 1 | uint32_t{*it++};
        pos += used + width;
        return value + bits;
    }
    return INVALID; // not reached: the last class always returns
}

constexpr std::array<uint8_t, 3> TYPE_WIDTHS{0, 0, 1};
constexpr std::array<uint8_t, 10> ASN_WIDTHS{15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
constexpr std::array<uint8_t, 8> MATCH_WIDTHS{1, 2, 3, 4, 5, 6, 7, 8};
constexpr std::array<uint8_t, 26> JUMP_WIDTHS{5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,
                                              18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};

uint32_t DecodeType(size_t& pos, const std::vector<bool>& data) { return DecodeBits(pos, data, 0, TYPE_WIDTHS); }
uint32_t DecodeASN(size_t& pos, const std::vector<bool>& data) { return DecodeBits(pos, data, 1, ASN_WIDTHS); }
uint32_t DecodeMatch(size_t& pos, const std::vector<bool>& data) { return DecodeBits(pos, data, 2, MATCH_WIDTHS); }
uint32_t DecodeJump(size_t& pos, const std::vector<bool>& data) { return DecodeBits(pos, data, 17, JUMP_WIDTHS); }

/** Pattern bits of a match operand: its width without the leading 1. */
unsigned MatchLength(uint32_t match) { return static_cast<unsigned>(std::bit_width(match)) - 1; }

} // namespace
} // namespace asmap

uint32_t AsmapLookup(const std::vector<bool>& asmap, std::span<const bool> ip)
{
    using namespace asmap;
    size_t pos = 0;
    const size_t end = asmap.size();
    size_t left = ip.size();
    uint32_t default_asn = 0;
    while (pos < end) {
        const uint32_t type = DecodeType(pos, asmap);
        if (type == static_cast<uint32_t>(Instruction::RETURN)) {
            const uint32_t asn = DecodeASN(pos, asmap);
            if (asn == INVALID) break;
            return asn;
        } else if (type == static_cast<uint32_t>(Instruction::JUMP)) {
            const uint32_t jump = DecodeJump(pos, asmap);
            if (jump == INVALID || left == 0 || jump >= end - pos) break;
            if (ip[ip.size() - left]) pos += jump;
            --left;
        } else if (type == static_cast<uint32_t>(Instruction::MATCH)) {
            const uint32_t match = DecodeMatch(pos, asmap);
            if (match == INVALID) break;
            const unsigned length = MatchLength(match);
            if (left < length) break;
            for (unsigned i = 0; i < length; ++i) {
                if (((match >> (length - 1 - i)) & 1) != ip[ip.size() - left]) return default_asn;
                --left;
            }
        } else if (type == static_cast<uint32_t>(Instruction::DEFAULT)) {
            default_asn = DecodeASN(pos, asmap);
            if (default_asn == INVALID) break;
        } else {
            break;
        }
    }
    // A validated program returns on every path.
    assert(false);
    return 0;
}

bool ValidateAsmap(const std::vector<bool>& asmap, int bits)
{
    using namespace asmap;
    if (bits < 0) return false;
    size_t pos = 0;
    const size_t end = asmap.size();
    // Pending jumps: the target and the input bits left there, innermost last.
    std::vector<std::pair<size_t, int>> jumps;
    // At most one pending jump per input bit, and per instruction of the program.
    jumps.reserve(std::min(static_cast<size_t>(bits), end / 17 + 1));
    Instruction previous = Instruction::JUMP;
    bool had_incomplete_match = false;
    while (pos != end) {
        if (!jumps.empty() && pos >= jumps.back().first) return false; // lands inside an instruction
        const uint32_t type = DecodeType(pos, asmap);
        if (type == static_cast<uint32_t>(Instruction::RETURN)) {
            if (previous == Instruction::DEFAULT) return false; // the default would be unused
            if (DecodeASN(pos, asmap) == INVALID) return false;
            if (jumps.empty()) {
                // The end of the program: only the zero padding of the last byte may follow.
                if (end - pos > 7) return false;
                while (pos != end) {
                    if (asmap[pos++]) return false;
                }
                return true;
            }
            if (pos != jumps.back().first) return false; // unreachable code before the target
            bits = jumps.back().second;
            jumps.pop_back();
            previous = Instruction::JUMP;
        } else if (type == static_cast<uint32_t>(Instruction::JUMP)) {
            const uint32_t jump = DecodeJump(pos, asmap);
            if (jump == INVALID || jump > end - pos || bits == 0) return false;
            --bits;
            const size_t target = pos + jump;
            if (!jumps.empty() && target >= jumps.back().first) return false; // intersecting jumps
            jumps.emplace_back(target, bits);
            previous = Instruction::JUMP;
        } else if (type == static_cast<uint32_t>(Instruction::MATCH)) {
            const uint32_t match = DecodeMatch(pos, asmap);
            if (match == INVALID) return false;
            const int length = static_cast<int>(MatchLength(match));
            if (previous == Instruction::MATCH && had_incomplete_match && length < 8) return false;
            had_incomplete_match = length < 8;
            if (length > bits) return false;
            bits -= length;
            previous = Instruction::MATCH;
        } else if (type == static_cast<uint32_t>(Instruction::DEFAULT)) {
            if (previous == Instruction::DEFAULT) return false;
            if (DecodeASN(pos, asmap) == INVALID) return false;
            previous = Instruction::DEFAULT;
        } else {
            return false; // the program ends inside the type
        }
    }
    return false; // no final return
}

std::vector<bool> DecodeAsmap(const fs::path& path)
{
    AutoFile file{fsbridge::fopen(path, "rb")};
    if (file.IsNull()) {
        LogInfo("Failed to open asmap file from disk\n");
        return {};
    }
    // The length in 64 bits: a count of 32 would turn a large file negative.
    file.seek(0, SEEK_END);
    const int64_t length = file.tell();
    file.seek(0, SEEK_SET);
    const std::string quoted = common::QuotePath(fs::PathToString(path));
    LogInfo("Opened asmap file %s (%d bytes) from disk\n", quoted, length);

    std::vector<bool> bits;
    // The reported length is only a hint (a directory reports a huge one, then fails to read).
    bits.reserve(static_cast<size_t>(std::min<int64_t>(length, int64_t{1} << 26)) * 8);
    std::array<std::byte, 4096> chunk;
    for (int64_t remaining = length; remaining > 0;) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(remaining, chunk.size()));
        file.read(std::span{chunk}.first(n));
        for (size_t i = 0; i < n; ++i) {
            const auto byte = std::to_integer<uint8_t>(chunk[i]);
            for (int bit = 0; bit < 8; ++bit) bits.push_back((byte >> bit) & 1);
        }
        remaining -= static_cast<int64_t>(n);
    }
    if (!ValidateAsmap(bits, 128)) {
        LogInfo("Sanity check of asmap file %s failed\n", quoted);
        return {};
    }
    return bits;
}
