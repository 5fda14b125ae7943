/*
 * Turns key path text into child numbers and back, with the top bit of each number marking a
 * hardened child. Text formatted with h for such a child does not parse again, as the parser knows
 * the apostrophe alone.
 */
#include <util/bip32.h>

#include <textformat.h>
#include <util/strencodings.h>

bool ParseKeyPathText(std::string_view text, std::vector<uint32_t>& path)
{
    bool first = true;
    size_t start = 0;
    // Pieces as a line reader with '/' as line end gives them: nothing after a final separator.
    while (start < text.size()) {
        const size_t slash = text.find('/', start);
        std::string_view item = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        start = slash == std::string_view::npos ? text.size() : slash + 1;

        if (item == "m") {
            // "m" counts as the root just in first place, so "0/m" fails.
            if (!first) return false;
            first = false;
            continue;
        }
        first = false;
        uint32_t hardened = 0;
        const size_t apostrophe = item.find('\'');
        if (apostrophe != std::string_view::npos) {
            // The first apostrophe must also be the last character: both "1'2" and "1''" are
            // refused.
            if (apostrophe != item.size() - 1) return false;
            hardened = 0x80000000U;
            item.remove_suffix(1);
        }
        if (item.find_first_not_of("0123456789") != std::string_view::npos) return false;
        uint32_t number;
        if (!ParseUnsigned32(item, &number)) return false;
        // For example, "44'" gives 44 | 0x80000000, which is 0x8000002C.
        path.push_back(number | hardened);
    }
    return true;
}

std::string FormatKeyPath(const std::vector<uint32_t>& path, bool apostrophe)
{
    std::string out;
    for (const uint32_t child : path) {
        // The mask removes the hardened bit, so 0x8000002C prints as /44 before its marker.
        out += textformat::format("/%i", child & 0x7FFFFFFFU);
        if (child >> 31) out += apostrophe ? '\'' : 'h';
    }
    return out;
}

std::string FormatKeyPathWithRoot(const std::vector<uint32_t>& path, bool apostrophe)
{
    return "m" + FormatKeyPath(path, apostrophe);
}
