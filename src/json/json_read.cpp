/*
 * Turns JSON text into a JsonValue tree in one pass, without recursion. ParseJson asks
 * JsonNextToken for one token at a time, advances by the consumed count, and tests each token
 * against a small set of expectation flags before adding it to the innermost open container.
 * String contents pass through JsonUtf8Filter, which merges escapes and raw bytes into one UTF-8
 * output and remembers an error until the string ends. JsonNextToken keeps no state between calls,
 * so nesting is known only to ParseJson's stack and flags.
 */
#include <json/json_text.h>
#include <json/json_value.h>

#include <crypto/hex_base.h>

#include <limits>
#include <vector>

namespace {

// JSON allows just these four characters; isspace would also accept vertical tab and form feed.
bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool MatchKeyword(const char* p, const char* end, std::string_view word)
{
    // The length test comes first so that the view below cannot reach past end, as it would with
    // "nul" at the end of the text.
    if (size_t(end - p) < word.size()) return false;
    return std::string_view(p, word.size()) == word;
}

} // namespace

// Picks the shortest form by size and fills it with six bits per continuation byte. U+20AC takes
// the three-byte branch: 0xE0|0x02, 0x80|0x02, 0x80|0x2C, which is E2 82 AC.
void JsonUtf8Filter::Push(uint32_t c)
{
    if (c < 0x80) {
        m_out.push_back(char(c));
    } else if (c < 0x800) {
        m_out.push_back(char(0xC0 | (c >> 6)));
        m_out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        m_out.push_back(char(0xE0 | (c >> 12)));
        m_out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        m_out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x200000) {
        m_out.push_back(char(0xF0 | (c >> 18)));
        m_out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
        m_out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        m_out.push_back(char(0x80 | (c & 0x3F)));
    } else {
        m_valid = false;
    }
}

// m_bits_expected doubles as the shift for the next byte. For E2 82 AC, the lead stores 0x2000 and
// 12; 82 adds 0x80 and leaves 6; AC adds 0x2C and leaves 0, giving 0x20AC.
void JsonUtf8Filter::AppendByte(uint8_t b)
{
    if (m_bits_expected == 0) {
        if (b < 0x80) {
            m_out.push_back(char(b));
        } else if (b < 0xC0) {
            m_valid = false;
        } else if (b < 0xE0) {
            m_code_point = uint32_t(b & 0x1F) << 6;
            m_bits_expected = 6;
        } else if (b < 0xF0) {
            m_code_point = uint32_t(b & 0x0F) << 12;
            m_bits_expected = 12;
        } else if (b < 0xF8) {
            m_code_point = uint32_t(b & 0x07) << 18;
            m_bits_expected = 18;
        } else {
            m_valid = false;
        }
        return;
    }
    // A wrong byte marks the string invalid but still counts towards the sequence, so the caller
    // can keep feeding bytes and ask Finished once at the end.
    if ((b & 0xC0) != 0x80) m_valid = false;
    m_bits_expected -= 6;
    m_code_point |= uint32_t(b & 0x3F) << m_bits_expected;
    if (m_bits_expected == 0) {
        // A completed sequence is handled like an escaped code point, minus the open-sequence test.
        const uint32_t c = m_code_point;
        m_code_point = 0;
        AppendCodePoint(c);
    }
}

void JsonUtf8Filter::AppendCodePoint(uint32_t c)
{
    // An escape that arrives in the middle of a raw sequence breaks that sequence. The call from
    // AppendByte passes this test because its count has already reached 0.
    if (m_bits_expected != 0) m_valid = false;
    if (c >= 0xD800 && c <= 0xDBFF) {
        if (m_pending_high_surrogate != 0) {
            m_valid = false;
        } else {
            m_pending_high_surrogate = c;
        }
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
        if (m_pending_high_surrogate != 0) {
            // Each half carries ten bits above the 0x10000 base. For D83D and DE00 this is 0x10000
            // + 0x3D * 0x400 + 0x200 = 0x1F600.
            Push(0x10000 + (m_pending_high_surrogate - 0xD800) * 0x400 + (c - 0xDC00));
            m_pending_high_surrogate = 0;
        } else {
            m_valid = false;
        }
    } else if (m_pending_high_surrogate != 0) {
        m_valid = false;
    } else {
        Push(c);
    }
}

JsonTokenKind JsonNextToken(std::string& token_text, uint32_t& consumed, const char* start, const char* end)
{
    // Cleared before anything is read, so punctuation, keywords and errors leave no text from an
    // earlier call. The input must therefore not lie inside token_text.
    token_text.clear();
    consumed = 0;
    const char* p = start;
    while (p < end && IsJsonSpace(*p)) ++p;
    if (p >= end) return JsonTokenKind::None;

    // Measures from start, not from the token, so that the caller can simply add the count: for "
    // 12," the number token reports 4.
    auto finish = [&](JsonTokenKind kind, const char* after) {
        // The count is 32 bits wide; a token beyond that is refused rather than mis-counted.
        if (uint64_t(after - start) > std::numeric_limits<uint32_t>::max()) {
            token_text.clear();
            return JsonTokenKind::Error;
        }
        consumed = uint32_t(after - start);
        return kind;
    };

    switch (*p) {
    case '{': return finish(JsonTokenKind::ObjectOpen, p + 1);
    case '}': return finish(JsonTokenKind::ObjectClose, p + 1);
    case '[': return finish(JsonTokenKind::ArrayOpen, p + 1);
    case ']': return finish(JsonTokenKind::ArrayClose, p + 1);
    case ':': return finish(JsonTokenKind::Colon, p + 1);
    case ',': return finish(JsonTokenKind::Comma, p + 1);
    case 'n':
        // What follows the word is not looked at. For "nullx" this yields KeywordNull, and the x
        // fails as the next token.
        if (!MatchKeyword(p, end, "null")) return JsonTokenKind::Error;
        return finish(JsonTokenKind::KeywordNull, p + 4);
    case 't':
        if (!MatchKeyword(p, end, "true")) return JsonTokenKind::Error;
        return finish(JsonTokenKind::KeywordTrue, p + 4);
    case 'f':
        if (!MatchKeyword(p, end, "false")) return JsonTokenKind::Error;
        return finish(JsonTokenKind::KeywordFalse, p + 5);
    default: break;
    }

    if (*p == '-' || IsDigit(*p)) {
        const char* q = p;
        if (*q == '-') {
            ++q;
            if (q >= end || !IsDigit(*q)) return JsonTokenKind::Error;
        }
        // Taken after the sign so that the leading-zero test treats "-01" like "01" and refuses
        // both, while "0", "-0" and "0.5" pass.
        const char* int_start = q;
        while (q < end && IsDigit(*q)) ++q;
        if (*int_start == '0' && q - int_start > 1) return JsonTokenKind::Error;
        if (q < end && *q == '.') {
            ++q;
            if (q >= end || !IsDigit(*q)) return JsonTokenKind::Error;
            while (q < end && IsDigit(*q)) ++q;
        }
        if (q < end && (*q == 'e' || *q == 'E')) {
            ++q;
            if (q < end && (*q == '+' || *q == '-')) ++q;
            if (q >= end || !IsDigit(*q)) return JsonTokenKind::Error;
            while (q < end && IsDigit(*q)) ++q;
        }
        // Assigned only after the whole number has been accepted, so an error such as "1." or
        // "2e+" leaves token_text empty.
        token_text.assign(p, q);
        return finish(JsonTokenKind::Number, q);
    }

    if (*p == '"') {
        std::string value;
        JsonUtf8Filter filter(value);
        const char* q = p + 1;
        while (true) {
            if (q >= end) return JsonTokenKind::Error;
            // Unsigned, because with a signed char the bytes from 0x80 up would be negative and
            // would fail the control character test below.
            const uint8_t c = uint8_t(*q);
            if (c == '"') break;
            if (c < 0x20) return JsonTokenKind::Error;
            if (c == '\\') {
                ++q;
                if (q >= end) return JsonTokenKind::Error;
                switch (*q) {
                // The short escapes go through AppendByte, not straight to value, so that one
                // placed inside an open raw sequence is caught as a wrong continuation byte.
                case '"': filter.AppendByte(0x22); break;
                case '\\': filter.AppendByte(0x5C); break;
                case '/': filter.AppendByte(0x2F); break;
                case 'b': filter.AppendByte(0x08); break;
                case 'f': filter.AppendByte(0x0C); break;
                case 'n': filter.AppendByte(0x0A); break;
                case 'r': filter.AppendByte(0x0D); break;
                case 't': filter.AppendByte(0x09); break;
                case 'u': {
                    // q stands on the 'u', so the letter and four hex digits need five bytes. An
                    // escaped zero is accepted, which means a decoded string can contain a NUL
                    // byte.
                    if (end - q < 5) return JsonTokenKind::Error;
                    uint32_t cp = 0;
                    for (int i = 1; i <= 4; ++i) {
                        const signed char v = HexDigitValue(q[i]);
                        if (v < 0) return JsonTokenKind::Error;
                        cp = (cp << 4) | uint32_t(v);
                    }
                    filter.AppendCodePoint(cp);
                    // Stops on the last digit; the shared increment after the switch moves past
                    // it.
                    q += 4;
                    break;
                }
                default: return JsonTokenKind::Error;
                }
                ++q;
                continue;
            }
            // The filter writes to the same value, so direct appends keep the order. The current
            // byte is already known to be neither quote, backslash nor control character, so the
            // run has at least one byte and the loop advances.
            if (c < 0x80 && filter.Plain()) {
                // Fast path: a run of plain ASCII goes straight to the output.
                const char* run = q;
                while (q < end && uint8_t(*q) >= 0x20 && uint8_t(*q) < 0x80 && *q != '"' && *q != '\\') ++q;
                value.append(run, q);
                continue;
            }
            filter.AppendByte(c);
            ++q;
        }
        // The decoded text is handed over only if no error was recorded and nothing is left open
        // at the closing quote.
        if (!filter.Finished()) return JsonTokenKind::Error;
        token_text = std::move(value);
        return finish(JsonTokenKind::String, q + 1);
    }

    return JsonTokenKind::Error;
}

namespace {

// What the next token may be, as bits that can be set together. For {"a":1}, the brace sets
// ExpectObjectName; the key replaces it with ExpectColon and ExpectNotValue; the colon clears both
// and sets ExpectValue; the 1 replaces that with ExpectNotValue, which the closing brace
// satisfies.
enum ExpectFlags : unsigned {
    ExpectObjectName = 1,
    ExpectColon = 2,
    ExpectArrayValue = 4,
    ExpectValue = 8,
    ExpectNotValue = 16,
};

bool OpensValue(JsonTokenKind t)
{
    return t == JsonTokenKind::ObjectOpen || t == JsonTokenKind::ArrayOpen || t == JsonTokenKind::KeywordNull ||
           t == JsonTokenKind::KeywordTrue || t == JsonTokenKind::KeywordFalse || t == JsonTokenKind::Number ||
           t == JsonTokenKind::String;
}

} // namespace

// Replaces the current value. Exactly one JSON value of any kind is accepted, with whitespace
// around it. After a false return this value may hold the part that was read before the failure.
bool JsonValue::ParseJson(std::string_view text)
{
    Clear();
    // Open containers, innermost last. Each points into its parent's value vector, which is not
    // touched again until the child closes, so the pointers stay valid.
    std::vector<JsonValue*> stack;
    unsigned expect = 0;
    JsonTokenKind last = JsonTokenKind::None;
    const char* p = text.data();
    const char* const end = p + text.size();
    std::string token;

    do {
        uint32_t consumed;
        const JsonTokenKind tok = JsonNextToken(token, consumed, p, end);
        // Running out of text inside the loop means the document is incomplete or empty, so None
        // is a failure here, unlike in the final check.
        if (tok == JsonTokenKind::None || tok == JsonTokenKind::Error) return false;
        p += consumed;

        if (expect & ExpectValue) {
            if (!OpensValue(tok)) return false;
            expect &= ~ExpectValue;
        } else if (expect & ExpectArrayValue) {
            if (!OpensValue(tok) && tok != JsonTokenKind::ArrayClose) return false;
            expect &= ~ExpectArrayValue;
        } else if (expect & ExpectObjectName) {
            // This flag is not cleared here: the String case below still needs it to tell a key
            // from a value, and the closing brace clears it for an empty object.
            if (tok != JsonTokenKind::String && tok != JsonTokenKind::ObjectClose) return false;
        } else if (expect & ExpectColon) {
            if (tok != JsonTokenKind::Colon) return false;
            expect &= ~ExpectColon;
        } else if (tok == JsonTokenKind::Colon) {
            return false;
        }

        // Two values need a comma between them: in [1 2] the 1 sets this flag and the 2 is
        // refused. After a key it is set together with ExpectColon, and the colon clears both.
        if (expect & ExpectNotValue) {
            if (OpensValue(tok)) return false;
            expect &= ~ExpectNotValue;
        }

        switch (tok) {
        case JsonTokenKind::ObjectOpen:
        case JsonTokenKind::ArrayOpen: {
            const Kind kind = tok == JsonTokenKind::ObjectOpen ? Object : Array;
            if (stack.empty()) {
                m_kind = kind;
                stack.push_back(this);
            } else {
                JsonValue* top = stack.back();
                top->m_values.emplace_back(kind);
                stack.push_back(&top->m_values.back());
            }
            // Tested after the push, so 512 open containers pass and the next one fails. This also
            // bounds how deep StringsReadBack recurses into a parsed tree.
            if (stack.size() > JSON_MAX_NESTING_DEPTH) return false;
            expect |= tok == JsonTokenKind::ObjectOpen ? ExpectObjectName : ExpectArrayValue;
            break;
        }
        case JsonTokenKind::ObjectClose:
        case JsonTokenKind::ArrayClose: {
            // The flags let a closing bracket through after a comma, because they look the same as
            // after an opening one; the last token tells [] from [1,].
            if (stack.empty() || last == JsonTokenKind::Comma) return false;
            const Kind kind = tok == JsonTokenKind::ObjectClose ? Object : Array;
            if (stack.back()->m_kind != kind) return false;
            stack.pop_back();
            expect &= ~ExpectObjectName;
            expect |= ExpectNotValue;
            break;
        }
        case JsonTokenKind::Colon:
            if (stack.empty() || stack.back()->m_kind != Object) return false;
            expect |= ExpectValue;
            break;
        case JsonTokenKind::Comma:
            if (stack.empty() || last == JsonTokenKind::Comma || last == JsonTokenKind::ArrayOpen) return false;
            expect |= stack.back()->m_kind == Object ? ExpectObjectName : ExpectArrayValue;
            break;
        case JsonTokenKind::String:
            // Repeated keys are not looked for: each is appended, and its value follows at the
            // same index of m_values.
            if (expect & ExpectObjectName) {
                stack.back()->m_keys.push_back(std::move(token));
                token.clear();
                expect &= ~ExpectObjectName;
                expect |= ExpectColon | ExpectNotValue;
                break;
            }
            [[fallthrough]];
        case JsonTokenKind::KeywordNull:
        case JsonTokenKind::KeywordTrue:
        case JsonTokenKind::KeywordFalse:
        case JsonTokenKind::Number: {
            // A null token leaves this as constructed. Number text has already passed the
            // tokenizer's grammar, so it is stored without going through SetNumberText.
            JsonValue scalar;
            if (tok == JsonTokenKind::KeywordTrue) {
                scalar.SetBool(true);
            } else if (tok == JsonTokenKind::KeywordFalse) {
                scalar.SetBool(false);
            } else if (tok == JsonTokenKind::Number) {
                scalar = JsonValue(Number, std::move(token));
            } else if (tok == JsonTokenKind::String) {
                scalar = JsonValue(String, std::move(token));
            }
            token.clear();
            if (stack.empty()) {
                *this = std::move(scalar);
            } else {
                stack.back()->m_values.push_back(std::move(scalar));
                expect |= ExpectNotValue;
            }
            break;
        }
        default:
            return false;
        }
        last = tok;
    } while (!stack.empty());

    // Only whitespace may follow the value, so "1 2" is refused here: the loop ends after the 1,
    // and the 2 is a token instead of None.
    uint32_t consumed;
    return JsonNextToken(token, consumed, p, end) == JsonTokenKind::None;
}
