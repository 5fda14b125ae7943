#ifndef ORRINDEL_JSON_JSON_TEXT_H
#define ORRINDEL_JSON_JSON_TEXT_H

#include <cstdint>
#include <string>
#include <string_view>

/** At most this many containers may be open at once while reading a document. */
inline constexpr size_t JSON_MAX_NESTING_DEPTH = 512;

enum class JsonTokenKind : int {
    Error = -1,
    None = 0,
    ObjectOpen = 1,
    ObjectClose = 2,
    ArrayOpen = 3,
    ArrayClose = 4,
    Colon = 5,
    Comma = 6,
    KeywordNull = 7,
    KeywordTrue = 8,
    KeywordFalse = 9,
    Number = 10,
    String = 11,
};

/**
 * Reads one token from [start, end) after skipping whitespace (space, tab, LF, CR). The token
 * text is the number's characters or the decoded string (empty for every other kind); consumed
 * counts skipped whitespace plus the token, and is 0 for None and Error. A token whose length
 * does not fit the 32-bit count is reported as Error.
 */
JsonTokenKind JsonNextToken(std::string& token_text, uint32_t& consumed, const char* start, const char* end);

/** The text with JSON string escapes applied; no quotes are added. */
std::string JsonEscape(std::string_view text);

/** Appends the text as the writer writes a JSON string: quoted, with the escapes of JsonEscape. */
void JsonAppendString(std::string_view text, std::string& out);

/** Whether the text, written as a JSON string and read back, gives the same bytes: true exactly for valid
 *  shortest-form UTF-8 (the reader refuses broken sequences and re-encodes overlong ones). */
bool JsonStringReadsBack(std::string_view text);

/**
 * Checks and re-encodes the contents of one string token. Raw bytes and "\u" code points go in;
 * the output is UTF-8 in shortest form. Overlong forms are decoded and re-encoded rather than
 * refused; stray continuation bytes, bad lead bytes and broken surrogate pairs turn it invalid.
 */
class JsonUtf8Filter
{
public:
    explicit JsonUtf8Filter(std::string& out) : m_out(out) {}
    void AppendByte(uint8_t byte);
    void AppendCodePoint(uint32_t code_point);
    /** Valid, and no byte sequence or high surrogate left open. */
    /** No byte sequence is open, so an ASCII byte would be appended unchanged. */
    bool Plain() const { return m_bits_expected == 0; }
    bool Finished() const { return m_valid && m_bits_expected == 0 && m_pending_high_surrogate == 0; }

private:
    void Push(uint32_t code_point);

    std::string& m_out;
    bool m_valid{true};
    uint32_t m_code_point{0};
    uint32_t m_bits_expected{0};           //!< 0, 6, 12 or 18: bits still due from continuation bytes
    uint32_t m_pending_high_surrogate{0};  //!< 0, or 0xD800..0xDBFF awaiting its low half
};

#endif // ORRINDEL_JSON_JSON_TEXT_H
