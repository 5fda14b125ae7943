#include <json/json_text.h>
#include <json/json_value.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace {

// Bytes that JSON strings carry only escaped: control bytes, 0x7F, the quotation mark and the backslash.
constexpr bool NeedsEscapeByte(uint8_t c) { return c < 0x20 || c == 0x22 || c == 0x5C || c == 0x7F; }

// One lookup a byte: every string of an answer is scanned, most of them hex, scripts and addresses with nothing to
// escape.
constexpr std::array<bool, 256> ESCAPED_BYTES{[] {
    std::array<bool, 256> table{};
    for (size_t c = 0; c < table.size(); ++c) table[c] = NeedsEscapeByte(uint8_t(c));
    return table;
}()};

constexpr bool NeedsEscape(uint8_t c) { return ESCAPED_BYTES[c]; }

/** Whether any of the eight bytes needs an escape: a byte below 0x20, or one equal to 0x22, 0x5C or 0x7F (the
 *  classic tests for a zero byte and for a byte below a bound, exact as "any" answers). */
constexpr bool AnyNeedsEscape(uint64_t w)
{
    constexpr uint64_t ONES{0x0101010101010101ULL};
    constexpr uint64_t HIGHS{0x8080808080808080ULL};
    const auto has_zero = [](uint64_t v) { return ((v - ONES) & ~v & HIGHS) != 0; };
    const bool below_space{((w - ONES * 0x20) & ~w & HIGHS) != 0};
    return below_space || has_zero(w ^ (ONES * 0x22)) || has_zero(w ^ (ONES * 0x5C)) || has_zero(w ^ (ONES * 0x7F));
}

void AppendEscaped(std::string_view text, std::string& out)
{
    static constexpr char hex[] = "0123456789abcdef";
    size_t run_start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Eight plain bytes at a time: scripts, descriptors and addresses rarely hold a byte to escape.
        while (i + 8 <= text.size()) {
            uint64_t word;
            std::memcpy(&word, text.data() + i, sizeof(word));
            if (AnyNeedsEscape(word)) break;
            i += 8;
        }
        if (i == text.size()) break;
        const uint8_t c = uint8_t(text[i]);
        if (!NeedsEscape(c)) continue;
        // Copy the plain run before this byte in one go.
        out.append(text.data() + run_start, i - run_start);
        run_start = i + 1;
        switch (c) {
        case 0x08: out += "\\b"; break;
        case 0x09: out += "\\t"; break;
        case 0x0A: out += "\\n"; break;
        case 0x0C: out += "\\f"; break;
        case 0x0D: out += "\\r"; break;
        case 0x22: out += "\\\""; break;
        case 0x5C: out += "\\\\"; break;
        default:
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    out.append(text.data() + run_start, text.size() - run_start);
}

} // namespace

void JsonAppendString(std::string_view text, std::string& out)
{
    out.push_back('"');
    AppendEscaped(text, out);
    out.push_back('"');
}

bool JsonStringReadsBack(std::string_view text)
{
    // Plain ASCII is written and read unchanged; anything else must pass the reader's filter byte for byte.
    size_t i{0};
    while (i < text.size() && uint8_t(text[i]) < 0x80) ++i;
    if (i == text.size()) return true;
    std::string decoded;
    JsonUtf8Filter filter{decoded};
    for (const char c : text) filter.AppendByte(uint8_t(c));
    return filter.Finished() && decoded == text;
}

std::string JsonEscape(std::string_view text)
{
    std::string out;
    out.reserve(text.size() * 2);
    AppendEscaped(text, out);
    return out;
}

size_t JsonValue::CompactSizeHint() const
{
    switch (m_kind) {
    case Null: return 4;
    case Bool: return 5;
    case Number: return m_text.size();
    case String: return m_text.size() + 2;
    case Object:
    case Array: break;
    }
    if (m_pre_rendered) return m_text.size();
    size_t size{2 + m_values.size()};
    for (const std::string& key : m_keys) size += key.size() + 3;
    for (const JsonValue& value : m_values) size += value.CompactSizeHint();
    return size;
}

std::string JsonValue::WriteJson(uint32_t indent_width, uint32_t indent_level) const
{
    std::string out;
    // One buffer of about the final size: a large answer regrown step by step is copied again at every step, and
    // each step touches fresh pages. The spare byte takes the line end that the RPC server appends.
    out.reserve(CompactSizeHint() + 1);
    WriteJsonTo(indent_width, indent_level, out);
    return out;
}

void JsonValue::WriteJsonTo(uint32_t indent_width, uint32_t indent_level, std::string& out) const
{
    // Nested values append to the one output buffer instead of building texts of their own.
    if (indent_level == 0) indent_level = 1;
    switch (m_kind) {
    case Null: out += "null"; break;
    case Bool: out += m_text == "1" ? "true" : "false"; break;
    case Number: out += m_text; break;
    case String:
        out.push_back('"');
        AppendEscaped(m_text, out);
        out.push_back('"');
        break;
    case Object:
    case Array:
        if (m_pre_rendered) {
            if (indent_width == 0) {
                out += m_text;
            } else {
                // Indented text is rare (help and error texts): a copy read back writes it, this value stays text.
                JsonValue tree{*this};
                tree.ReadBack();
                tree.WriteJsonTo(indent_width, indent_level, out);
            }
        } else if (m_kind == Object) {
            WriteJsonObject(indent_width, indent_level, out);
        } else {
            WriteJsonArray(indent_width, indent_level, out);
        }
        break;
    }
}

void JsonValue::WriteJsonObject(uint32_t width, uint32_t level, std::string& out) const
{
    out.push_back('{');
    if (width) out.push_back('\n');
    for (size_t i = 0; i < m_values.size(); ++i) {
        if (width) out.append(size_t(width) * level, ' ');
        out.push_back('"');
        AppendEscaped(m_keys[i], out);
        out += "\":";
        if (width) out.push_back(' ');
        m_values[i].WriteJsonTo(width, level + 1, out);
        if (i + 1 != m_values.size()) out.push_back(',');
        if (width) out.push_back('\n');
    }
    if (width) out.append(size_t(width) * (level - 1), ' ');
    out.push_back('}');
}

void JsonValue::WriteJsonArray(uint32_t width, uint32_t level, std::string& out) const
{
    out.push_back('[');
    if (width) out.push_back('\n');
    for (size_t i = 0; i < m_values.size(); ++i) {
        if (width) out.append(size_t(width) * level, ' ');
        m_values[i].WriteJsonTo(width, level + 1, out);
        if (i + 1 != m_values.size()) out.push_back(',');
        if (width) out.push_back('\n');
    }
    if (width) out.append(size_t(width) * (level - 1), ' ');
    out.push_back(']');
}
