/*
 * Checks text against strict UTF-8 by decoding its code points one by one, and builds a filesystem
 * path only from text that passes.
 */
#include <common/utf8.h>

#include <cstddef>
#include <cstdint>
#include <system_error>

namespace common {

bool IsValidUtf8(std::string_view text)
{
    // Indexed by sequence length: the smallest code point that needs that many bytes. C0 80
    // decodes to 0, below 0x80, and is refused as overlong.
    static constexpr uint32_t MIN_FOR_LENGTH[5]{0, 0, 0x80, 0x800, 0x10000};
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t len;
        uint32_t cp;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            len = 2;
            cp = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            len = 3;
            cp = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            len = 4;
            cp = lead & 0x07;
        } else {
            return false;
        }
        // The subtraction cannot wrap, since i is below the size here, and the test keeps the
        // continuation loop inside the text.
        if (text.size() - i < len) return false;
        for (size_t k = 1; k < len; ++k) {
            const auto cont = static_cast<unsigned char>(text[i + k]);
            if ((cont & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cont & 0x3F);
        }
        if (cp < MIN_FOR_LENGTH[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

fs::path PathFromUtf8(std::string_view text)
{
    if (!IsValidUtf8(text)) {
        throw fs::filesystem_error("Cannot convert character sequence",
                                   std::make_error_code(std::errc::illegal_byte_sequence));
    }
    return fs::PathFromString(text);
}

} // namespace common
