/*
 * Implements a JSON value whose scalars are kept as text and whose containers take one of two
 * forms: key and value vectors, or finished JSON text marked by m_pre_rendered. Compacted and
 * PreRendered produce the text form, ReadBackText parses it into vectors when members are needed,
 * and AppendMember and MergeMembers can extend the text without parsing it. m_kind holds in both
 * forms, so kinds can be checked before any parsing. Code that uses the vectors must first call
 * ReadBack or rule out the text form.
 */
#include <json/json_value.h>

#include <json/json_text.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <locale>
#include <sstream>

// Lookups return a reference to this one object when a key or index is missing. A caller that must
// tell an absent member from a stored null has to ask HasKey.
const JsonValue g_null_json_value;

const char* JsonValueKindName(JsonValue::Kind kind)
{
    switch (kind) {
    case JsonValue::Null: return "null";
    case JsonValue::Object: return "object";
    case JsonValue::Array: return "array";
    case JsonValue::String: return "string";
    case JsonValue::Number: return "number";
    case JsonValue::Bool: return "bool";
    }
    // Reached only for a number outside the enum. The switch has no default label, so compilers
    // that check enum switches can point out a newly added kind.
    return "unknown";
}

// The source keeps its kind but ends up empty. Its flag must be reset along with its text, since
// an empty text marked as pre-rendered could not be read back.
JsonValue::JsonValue(JsonValue&& other) noexcept
    : m_kind(other.m_kind), m_pre_rendered(other.m_pre_rendered), m_text(std::move(other.m_text)),
      m_keys(std::move(other.m_keys)), m_values(std::move(other.m_values))
{
    other.m_pre_rendered = false;
    other.m_text.clear();
    other.m_keys.clear();
    other.m_values.clear();
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept
{
    // Without this test a self-move would reach the clearing lines below and wipe the value.
    if (this != &other) {
        m_kind = other.m_kind;
        m_pre_rendered = other.m_pre_rendered;
        m_text = std::move(other.m_text);
        m_keys = std::move(other.m_keys);
        m_values = std::move(other.m_values);
        other.m_pre_rendered = false;
        other.m_text.clear();
        other.m_keys.clear();
        other.m_values.clear();
    }
    return *this;
}

// The text is not checked here; a mismatch shows up later as the logic_error in ReadBackText. It
// must start and end with its brackets, and an empty container must be exactly two bytes, because
// the append and merge paths edit the last byte's position and treat a size above 2 as "has
// members".
JsonValue JsonValue::PreRendered(Kind kind, std::string text)
{
    if (kind != Object && kind != Array) throw std::invalid_argument("only an object or array is pre-rendered");
    JsonValue value{kind};
    value.m_text = std::move(text);
    value.m_pre_rendered = true;
    return value;
}

// Const, yet it rewrites the text, the flag and both vectors, so running it counts as a write for
// any other thread using the value.
void JsonValue::ReadBackText() const
{
    // Parsing goes into a separate tree because ParseJson clears its target first, and m_text must
    // survive as its input. If this throws, the value is unchanged.
    JsonValue tree;
    if (!tree.ParseJson(m_text) || tree.m_kind != m_kind) {
        throw std::logic_error("pre-rendered JSON text does not read back: " + m_text.substr(0, 64));
    }
    m_keys = std::move(tree.m_keys);
    m_values = std::move(tree.m_values);
    // Swapping with an empty string releases the buffer, which clear() would normally keep.
    std::string{}.swap(m_text);
    m_pre_rendered = false;
}

// Tells whether turning this value into text and parsing it again would preserve its keys and
// strings. Invalid UTF-8 anywhere in the tree makes it false.
bool JsonValue::StringsReadBack() const
{
    switch (m_kind) {
    case Null:
    case Bool:
    case Number: return true;
    case String: return JsonStringReadsBack(m_text);
    case Object:
    case Array: break;
    }
    // Text form is accepted as it stands; the vectors are empty at this point and would show
    // nothing.
    if (m_pre_rendered) return true;
    for (const std::string& key : m_keys) {
        if (!JsonStringReadsBack(key)) return false;
    }
    for (const JsonValue& value : m_values) {
        if (!value.StringsReadBack()) return false;
    }
    return true;
}

// Scalars, values already in text form and trees with a string that would not survive the trip
// come back unchanged, so callers cannot assume the result is pre-rendered.
JsonValue JsonValue::Compacted(JsonValue value)
{
    if ((value.m_kind != Object && value.m_kind != Array) || value.m_pre_rendered || !value.StringsReadBack()) {
        return value;
    }
    return PreRendered(value.m_kind, value.WriteJson());
}

void JsonValue::Clear()
{
    m_kind = Null;
    m_pre_rendered = false;
    m_text.clear();
    m_keys.clear();
    m_values.clear();
}

void JsonValue::MakeArray()
{
    Clear();
    m_kind = Array;
}

void JsonValue::MakeObject()
{
    Clear();
    m_kind = Object;
}

// The argument is a copy or a moved string, so passing this value's own text still works although
// Clear runs first.
void JsonValue::SetString(std::string text)
{
    Clear();
    m_kind = String;
    m_text = std::move(text);
}

void JsonValue::SetBool(bool b)
{
    Clear();
    m_kind = Bool;
    // True is stored as "1" and false as empty text; AsBool relies on this.
    if (b) m_text = "1";
}

// The tokenizer skips leading whitespace and counts it as consumed, so " 1" would pass the length
// comparison; the tests on the first character catch it. For "1 " the count is 1 against a size of
// 2. A refusal throws before Clear, leaving the old value in place.
void JsonValue::SetNumberText(std::string text)
{
    std::string token;
    uint32_t consumed{0};
    const char* begin = text.data();
    const char* end = begin + text.size();
    // Exactly one number token, with nothing (not even whitespace) around it.
    const bool valid = !text.empty() && text.front() != ' ' && text.front() != '\t' && text.front() != '\n' &&
                       text.front() != '\r' && JsonNextToken(token, consumed, begin, end) == JsonTokenKind::Number &&
                       consumed == text.size();
    if (!valid) {
        throw std::runtime_error("The string '" + text + "' is not a valid JSON number");
    }
    Clear();
    m_kind = Number;
    m_text = std::move(text);
}

namespace {
/** Decimal digits of an integer are always one valid number token: written directly, without the check a text
 *  of unknown origin needs (every count and index of a large RPC answer passes through here). */
template <typename T>
std::string IntegerText(T v)
{
    // The longest results, the smallest int64_t and the largest uint64_t, take 20 characters, so
    // the conversion cannot run out of room. No terminator is written, hence the end pointer.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof(buf), v);
    return std::string(buf, res.ptr);
}
} // namespace

void JsonValue::SetInt64(int64_t v)
{
    Clear();
    m_kind = Number;
    m_text = IntegerText(v);
}

void JsonValue::SetUInt64(uint64_t v)
{
    Clear();
    m_kind = Number;
    m_text = IntegerText(v);
}

// Sixteen significant digits drop the noise of binary fractions, at the price of exactness: 0.1 +
// 0.2 is stored as 0.3.
void JsonValue::SetReal(double v)
{
    // std::to_chars in general format with a precision is printf's %.16g in the C locale,
    // whatever locale the process runs in.
    char buf[64];
    std::string text;
    if (std::isfinite(v)) {
        auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::general, 16);
        text.assign(buf, res.ptr);
    } else {
        // None of these words is a number token, so SetNumberText throws for them and the value
        // stays as it was.
        text = std::isnan(v) ? "nan" : (v < 0 ? "-inf" : "inf");
    }
    SetNumberText(std::move(text));
}

// A linear search that returns the first match and leaves index untouched on failure. Arrays and
// scalars have no keys, so they give false.
bool JsonValue::FindKeyIndex(std::string_view key, size_t& index) const
{
    ReadBack();
    for (size_t i = 0; i < m_keys.size(); ++i) {
        if (m_keys[i] == key) {
            index = i;
            return true;
        }
    }
    return false;
}

bool JsonValue::HasKey(std::string_view key) const
{
    size_t index;
    return FindKeyIndex(key, index);
}

const JsonValue& JsonValue::MemberByKey(std::string_view key) const
{
    // Returning before the search also spares a pre-rendered array from being parsed.
    if (m_kind != Object) return g_null_json_value;
    return LookupKey(key);
}

const JsonValue& JsonValue::LookupKey(std::string_view key) const
{
    size_t index;
    if (!FindKeyIndex(key, index)) return g_null_json_value;
    return m_values.at(index);
}

// Positions work for objects too, in member order. Scalars and indexes past the end give the
// shared null instead of throwing.
const JsonValue& JsonValue::ElementAt(size_t index) const
{
    ReadBack();
    if ((m_kind == Object || m_kind == Array) && index < m_values.size()) return m_values[index];
    return g_null_json_value;
}

const std::vector<std::string>& JsonValue::MemberKeys() const
{
    RequireKind(Object);
    ReadBack();
    return m_keys;
}

const std::vector<JsonValue>& JsonValue::MemberValues() const
{
    if (m_kind != Object && m_kind != Array) {
        throw std::runtime_error("JSON value is not an object or array as expected");
    }
    ReadBack();
    return m_values;
}

// With a repeated key the last value wins, whereas lookups find the first: {"a":1,"a":2} maps a to
// 2, but MemberByKey gives 1. For anything but an object, out is left as it was.
void JsonValue::MembersToMap(std::map<std::string, JsonValue>& out) const
{
    if (m_kind != Object) return;
    ReadBack();
    out.clear();
    for (size_t i = 0; i < m_keys.size(); ++i) {
        out[m_keys[i]] = m_values[i];
    }
}

// Extra members are ignored, so an empty map accepts any object.
bool JsonValue::CheckObjectKinds(const std::map<std::string, Kind>& kinds) const
{
    if (m_kind != Object) return false;
    ReadBack();
    for (const auto& [key, kind] : kinds) {
        size_t index;
        if (!FindKeyIndex(key, index) || m_values[index].GetKind() != kind) return false;
    }
    return true;
}

void JsonValue::AppendElement(JsonValue value)
{
    RequireKind(Array);
    ReadBack();
    m_values.push_back(std::move(value));
}

// The argument must not be this array's own vector, as obtained from MemberValues: insert requires
// a range from outside the container.
void JsonValue::AppendElements(const std::vector<JsonValue>& values)
{
    RequireKind(Array);
    ReadBack();
    m_values.insert(m_values.end(), values.begin(), values.end());
}

// Does not look for an existing key; PutMember does. With a key or value that would not read back
// from text, a pre-rendered object is first turned into vectors.
void JsonValue::AppendMember(std::string key, JsonValue value)
{
    RequireKind(Object);
    if (m_pre_rendered && JsonStringReadsBack(key) && value.StringsReadBack()) {
        // The text the tree would write with the member appended: the members keep their order, and an object may
        // hold a key twice, so nothing needs reading back. The strong guarantee: the text is changed only once the
        // member's own text is complete.
        std::string member{m_text.size() > 2 ? "," : ""};
        JsonAppendString(key, member);
        member.push_back(':');
        value.WriteJsonTo(0, 1, member);
        m_text.reserve(m_text.size() + member.size());
        // Goes in just before the closing brace: {"a":1} has 7 bytes, so ,"b":2 is inserted at
        // index 6. The reserve above means no allocation is left to fail here.
        m_text.insert(m_text.size() - 1, member);
        return;
    }
    ReadBack();
    // Key i belongs to value i: a value that cannot be added takes its key back out.
    m_keys.push_back(std::move(key));
    try {
        m_values.push_back(std::move(value));
    } catch (...) {
        m_keys.pop_back();
        throw;
    }
}

// Replaces the first match in place, keeping its position. The search parses a pre-rendered
// object, a cost that AppendMember can avoid.
void JsonValue::PutMember(std::string key, JsonValue value)
{
    RequireKind(Object);
    size_t index;
    if (FindKeyIndex(key, index)) {
        m_values[index] = std::move(value);
    } else {
        AppendMember(std::move(key), std::move(value));
    }
}

void JsonValue::MergeMembers(JsonValue other)
{
    RequireKind(Object);
    other.RequireKind(Object);
    // If this value is still a tree, its own strings must survive as text too, because the result
    // will be in text form.
    if (other.m_pre_rendered && (m_pre_rendered || StringsReadBack())) {
        // Both as text: the members of other follow this value's, as the tree would write them.
        std::string merged{m_pre_rendered ? m_text : WriteJson()};
        if (other.m_text.size() > 2) {
            merged.reserve(merged.size() + other.m_text.size());
            merged.pop_back();
            if (merged.size() > 1) merged.push_back(',');
            // Copies from index 1, leaving out the opening brace but keeping the closing one.
            // {"a":1} and {"b":2} become {"a":1 plus a comma plus "b":2}. If this object is empty,
            // only its brace remains and no comma is added.
            merged.append(other.m_text, 1);
        }
        *this = PreRendered(Object, std::move(merged));
        return;
    }
    other.ReadBack();
    ReserveElements(m_values.size() + other.m_values.size());
    for (size_t i = 0; i < other.m_keys.size(); ++i) {
        AppendMember(std::move(other.m_keys[i]), std::move(other.m_values[i]));
    }
}

void JsonValue::ReserveElements(size_t n)
{
    ReadBack();
    m_values.reserve(n);
    if (m_kind == Object) m_keys.reserve(n);
}

// Nothing is converted: a string holding "5" does not pass as a number.
void JsonValue::RequireKind(Kind expected) const
{
    if (m_kind != expected) {
        throw type_error(std::string{"JSON value of type "} + JsonValueKindName(m_kind) + " is not of expected type " +
                         JsonValueKindName(expected));
    }
}

bool JsonValue::AsBool() const
{
    RequireKind(Bool);
    return m_text == "1";
}

const std::string& JsonValue::get_str() const
{
    RequireKind(String);
    return m_text;
}

const JsonValue& JsonValue::AsObject() const
{
    RequireKind(Object);
    return *this;
}

const JsonValue& JsonValue::AsArray() const
{
    RequireKind(Array);
    return *this;
}

// A number can be valid JSON and still not fit a double: 1e999 throws here.
double JsonValue::AsReal() const
{
    RequireKind(Number);
    double d;
    if (!ParseJsonDouble(m_text, d)) throw std::runtime_error("JSON double out of range");
    return d;
}

// Only plain digits are accepted, so 1.0 and 1e3 throw although their values are whole. For
// unsigned types a minus sign fails the digit test.
template <typename T>
T JsonValue::AsInt() const
{
    RequireKind(Number);
    const std::string& s = m_text;
    size_t pos = 0;
    bool negative = false;
    if constexpr (std::is_signed_v<T>) {
        if (!s.empty() && s[0] == '-') {
            negative = true;
            pos = 1;
        }
    }
    // Covers a number without any digits, such as one whose text was moved away.
    if (pos == s.size()) throw std::runtime_error("JSON integer out of range");
    // Accumulate the magnitude as unsigned, then bound it by the type's range on each side.
    using U = std::make_unsigned_t<T>;
    const uint64_t limit = negative ? uint64_t(std::numeric_limits<T>::max()) + 1 : uint64_t(std::numeric_limits<T>::max());
    uint64_t magnitude = 0;
    for (; pos < s.size(); ++pos) {
        const char c = s[pos];
        if (c < '0' || c > '9') throw std::runtime_error("JSON integer out of range");
        const uint64_t digit = uint64_t(c - '0');
        // Tests before multiplying, so the magnitude cannot overflow. For uint16_t and 65536, the
        // magnitude is 6553 and the last digit 6; (65535 - 6) / 10 is 6552, so it throws. With a
        // last digit of 5 the bound is 6553 and it passes.
        if (magnitude > (limit - digit) / 10) throw std::runtime_error("JSON integer out of range");
        magnitude = magnitude * 10 + digit;
    }
    // Negated as unsigned because the smallest value has no positive counterpart in T: for int, 0
    // - 2147483648 wraps to the bit pattern of the minimum.
    if (negative) return static_cast<T>(static_cast<U>(0) - static_cast<U>(magnitude));
    return static_cast<T>(magnitude);
}

// The template body exists only in this source file, so a caller's type must be listed here to
// link.
template int JsonValue::AsInt<int>() const;
template int64_t JsonValue::AsInt<int64_t>() const;
template uint16_t JsonValue::AsInt<uint16_t>() const;
template uint32_t JsonValue::AsInt<uint32_t>() const;
template uint64_t JsonValue::AsInt<uint64_t>() const;

// The whole text must form the number. The stream would skip leading whitespace by itself, so that
// is refused beforehand. out is written even when the result is false.
bool ParseJsonDouble(const std::string& text, double& out)
{
    out = 0;
    if (text.empty()) return false;
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    if (is_space(text.front()) || is_space(text.back())) return false;
    if (text.find('\0') != std::string::npos) return false;
    if (text.size() > 1 && text[0] == '0' && text[1] == 'x') return false;
    std::istringstream stream(text);
    // Fixes the decimal point as '.', whatever the global locale says.
    stream.imbue(std::locale::classic());
    stream >> out;
    // Reaching the end of the stream shows that no characters were left over, as the x in "1x"
    // would be.
    return !stream.fail() && stream.eof();
}
