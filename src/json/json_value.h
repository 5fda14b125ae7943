#ifndef ORRINDEL_JSON_JSON_VALUE_H
#define ORRINDEL_JSON_JSON_VALUE_H

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

/**
 * The node's one in-memory JSON value: RPC parameters and results, REST answers, the settings
 * and ban-list files and JSON-RPC errors (thrown as values) all pass through it.
 *
 * A value owns everything it contains and copies deeply. Objects keep their members in insertion
 * order and may hold the same key more than once; every key lookup sees the first of equal keys.
 * Numbers are kept as their JSON text and converted on demand by the typed getters.
 *
 * A large answer may hold pre-rendered values (PreRendered): an object or array given as its compact JSON text,
 * which the writer copies as it is instead of walking a tree. Every reader still sees the tree: the first access to
 * its members reads the text back into one (a const access too, so such a value is never shared between threads).
 *
 * No internal locking: a value is used by one thread at a time. `g_null_json_value` is never
 * modified and may be read from any thread.
 */
class JsonValue
{
public:
    /** The codes are fixed: argument checks compare kinds by them. */
    enum Kind : int32_t { Null = 0, Object = 1, Array = 2, String = 3, Number = 4, Bool = 5 };

    /** Thrown by RequireKind: "JSON value of type <kind> is not of expected type <kind>". */
    class type_error : public std::runtime_error
    {
    public:
        explicit type_error(const std::string& msg) : std::runtime_error(msg) {}
    };

    JsonValue() = default;
    explicit JsonValue(Kind kind) : m_kind(kind) {}
    /** Stores the text unchanged, without validation (the reader uses it for its tokens). */
    JsonValue(Kind kind, std::string text) : m_kind(kind), m_text(std::move(text)) {}
    JsonValue(bool b) { SetBool(b); }
    JsonValue(const std::string& s) { SetString(s); }
    JsonValue(std::string&& s) { SetString(std::move(s)); }
    JsonValue(const char* s) { SetString(std::string(s)); }
    JsonValue(std::string_view s) { SetString(std::string(s)); }
    template <typename T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
    JsonValue(T v)
    {
        if constexpr (std::is_signed_v<T>) {
            SetInt64(static_cast<int64_t>(v));
        } else {
            SetUInt64(static_cast<uint64_t>(v));
        }
    }
    template <typename T>
        requires std::is_floating_point_v<T>
    JsonValue(T v)
    {
        SetReal(static_cast<double>(v));
    }

    JsonValue(const JsonValue&) = default;
    JsonValue& operator=(const JsonValue&) = default;
    /** Takes over text, keys and values; the source keeps its kind with everything else empty. */
    JsonValue(JsonValue&& other) noexcept;
    JsonValue& operator=(JsonValue&& other) noexcept;
    ~JsonValue() = default;

    /**
     * An Object or Array (else std::invalid_argument) held as its JSON text. The text must be exactly what
     * WriteJson() writes for the value it stands for, and ParseJson must read it back to that value (so its strings
     * are valid shortest-form UTF-8: see JsonStringReadsBack); the first member access reads it back, and a text
     * that does not read back then throws std::logic_error.
     */
    static JsonValue PreRendered(Kind kind, std::string text);
    /** Still held as text: no member has been read and nothing but AppendMember's text appended since PreRendered. */
    bool IsPreRendered() const { return m_pre_rendered; }
    /**
     * The value held as its compact text (PreRendered) where it is an Object or Array whose keys and strings all
     * read back (JsonStringReadsBack); any other value unchanged. It writes the same bytes either way: a producer of
     * many entries compacts each once it is complete, so that a large answer never holds more than one entry's tree.
     */
    static JsonValue Compacted(JsonValue value);

    // Setters: each replaces the whole content.
    void Clear();
    void SetNull() { Clear(); }
    void MakeArray();
    void MakeObject();
    void SetString(std::string text);
    void SetBool(bool b);
    /** Throws std::runtime_error "The string '<text>' is not a valid JSON number" (value unchanged). */
    void SetNumberText(std::string text);
    void SetInt64(int64_t v);
    void SetUInt64(uint64_t v);
    /** %g with 16 significant digits; NaN and infinities fail like SetNumberText. */
    void SetReal(double v);

    // Queries: never fail.
    Kind GetKind() const { return m_kind; }
    bool IsNull() const { return m_kind == Null; }
    bool IsBool() const { return m_kind == Bool; }
    bool IsNumber() const { return m_kind == Number; }
    bool IsString() const { return m_kind == String; }
    bool IsArray() const { return m_kind == Array; }
    bool IsObject() const { return m_kind == Object; }
    bool IsTrue() const { return m_kind == Bool && m_text == "1"; }
    const std::string& Text() const
    {
        ReadBack();
        return m_text;
    }
    size_t Size() const
    {
        ReadBack();
        return m_values.size();
    }
    bool HasKey(std::string_view key) const;

    // Member and element access: a missing entry gives g_null_json_value.
    bool FindKeyIndex(std::string_view key, size_t& index) const;
    const JsonValue& MemberByKey(std::string_view key) const;
    const JsonValue& LookupKey(std::string_view key) const;
    const JsonValue& ElementAt(size_t index) const;
    const JsonValue& operator[](std::string_view key) const { return MemberByKey(key); }
    const JsonValue& operator[](size_t index) const { return ElementAt(index); }
    /** Requires an Object. */
    const std::vector<std::string>& MemberKeys() const;
    /** Requires an Object or Array, else "JSON value is not an object or array as expected". */
    const std::vector<JsonValue>& MemberValues() const;
    /** For an Object: replaces the map's content with the members (a later repeated key wins). */
    void MembersToMap(std::map<std::string, JsonValue>& out) const;
    bool CheckObjectKinds(const std::map<std::string, Kind>& kinds) const;

    // Appending and modifying: the argument is moved in. A kind mismatch throws type_error first. AppendMember on a
    // pre-rendered Object whose new key and value read back appends their text and keeps it pre-rendered.
    void AppendElement(JsonValue value);
    void AppendElements(const std::vector<JsonValue>& values);
    void AppendMember(std::string key, JsonValue value);
    void PutMember(std::string key, JsonValue value);
    /** Appends other's members in order; a pre-rendered other whose members follow a value that reads back is
     *  spliced in as text, and the result stays pre-rendered. */
    void MergeMembers(JsonValue other);
    void ReserveElements(size_t n);

    // Typed getters: each checks the kind first.
    bool AsBool() const;
    const std::string& get_str() const;
    const JsonValue& AsObject() const;
    const JsonValue& AsArray() const;
    /** Throws "JSON double out of range" when the text is no double. */
    double AsReal() const;
    /** Throws "JSON integer out of range" for a non-integer text or a value outside T. */
    template <typename T>
    T AsInt() const;

    void RequireKind(Kind expected) const;

    /** Reads one whole JSON document; false on any error (the value then holds a partial result). */
    bool ParseJson(std::string_view text);
    /** JSON text of the value; width 0 gives compact text, level 0 starts a document. */
    std::string WriteJson(uint32_t indent_width = 0, uint32_t indent_level = 0) const;

private:
    /** Turns a pre-rendered value into its tree; the text is then dropped. */
    void ReadBack() const
    {
        if (m_pre_rendered) ReadBackText();
    }
    void ReadBackText() const;
    /** Every key and string in the value survives a round trip through JSON text. */
    bool StringsReadBack() const;
    /** The length of the compact text, escapes not counted: what the writer reserves before it writes. */
    size_t CompactSizeHint() const;
    void WriteJsonTo(uint32_t width, uint32_t level, std::string& out) const;
    void WriteJsonObject(uint32_t width, uint32_t level, std::string& out) const;
    void WriteJsonArray(uint32_t width, uint32_t level, std::string& out) const;

    // Mutable for ReadBack only: reading a pre-rendered value back changes how it is held, never what it is.
    Kind m_kind{Null};
    mutable bool m_pre_rendered{false};       //!< m_text holds the JSON text of this Object or Array
    mutable std::string m_text;               //!< scalar payload; empty for Null, Object and Array unless pre-rendered
    mutable std::vector<std::string> m_keys;  //!< Object keys in insertion order
    mutable std::vector<JsonValue> m_values;  //!< Array elements, or Object values (value i has key i)
};

extern template int JsonValue::AsInt<int>() const;
extern template int64_t JsonValue::AsInt<int64_t>() const;
extern template uint16_t JsonValue::AsInt<uint16_t>() const;
extern template uint32_t JsonValue::AsInt<uint32_t>() const;
extern template uint64_t JsonValue::AsInt<uint64_t>() const;

/** The shared Null returned by lookups that find nothing. */
extern const JsonValue g_null_json_value;

/** "null", "object", "array", "string", "number" or "bool". */
const char* JsonValueKindName(JsonValue::Kind kind);

/** Whole-text decimal double in the classic locale; out is always written, also on failure. */
bool ParseJsonDouble(const std::string& text, double& out);

#endif // ORRINDEL_JSON_JSON_VALUE_H
