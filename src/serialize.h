#ifndef ORRINDEL_SERIALIZE_H
#define ORRINDEL_SERIALIZE_H

// The binary encoding shared by peer messages, data files and database records.
//
// A writer stream offers write(std::span<const std::byte>); a reader offers read(std::span<std::byte>), which fills
// the whole span or throws std::ios_base::failure with the stream's own message. A serializable type offers
// Serialize(Stream&) const and Unserialize(Stream&) (usually through SERIALIZE_METHODS). Fields are written in
// order, little-endian, with no padding or tags. Every read failure is a thrown std::ios_base::failure.

#include <prevector.h>

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ios>
#include <limits>
#include <map>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

/** Largest CompactSize value a range-checked read accepts. */
static constexpr uint64_t MAX_DECLARED_SIZE = 0x02000000;

/** Most memory committed ahead of the input for one step of reading a length-prefixed container. */
static constexpr size_t MAX_ALLOC_CHUNK = 5000000;

/**
 * The failure of serialization and of the streams: a std::ios_base::failure whose what() is exactly the message
 * (the standard type would append the text of its error code).
 */
class SerializationFailure : public std::ios_base::failure
{
    std::string m_message;

public:
    explicit SerializationFailure(std::string message);
    const char* what() const noexcept override { return m_message.c_str(); }
};

/** Throws SerializationFailure(msg). Out of line to keep the templates small. */
[[noreturn]] void ThrowSerializeError(const char* msg);

/**
 * Throws std::ios_base::failure "math exceeds bounds, block cannot be validated, it may be time to fork".
 * The one thrower of every checked size, weight and total computation; never returns.
 */
[[noreturn]] void ThrowSizeOverflow();

/** a + b clamped to the signed 64-bit range. */
int64_t AddSaturating(int64_t a, int64_t b);
/** a - b clamped to the signed 64-bit range. */
int64_t SubtractSaturating(int64_t a, int64_t b);

/** Tag for constructors that deserialize, e.g. T(deserialize, stream). */
struct deserialize_type {};
inline constexpr deserialize_type deserialize{};

/** Byte-sized element types whose containers are written as raw bytes. */
template <typename T>
concept ByteType = std::same_as<T, uint8_t> || std::same_as<T, char> || std::same_as<T, std::byte> ||
                   std::same_as<T, int8_t>;

// Fixed-width little-endian integers -----------------------------------------------------------------------------

template <typename Stream, std::unsigned_integral I>
inline void ser_writedata(Stream& s, I v)
{
    std::array<std::byte, sizeof(I)> buf;
    for (size_t i = 0; i < sizeof(I); ++i) buf[i] = std::byte(uint8_t(v >> (8 * i)));
    s.write(std::span<const std::byte>{buf});
}

template <std::unsigned_integral I, typename Stream>
inline I ser_readdata(Stream& s)
{
    std::array<std::byte, sizeof(I)> buf;
    s.read(std::span<std::byte>{buf});
    I v = 0;
    for (size_t i = 0; i < sizeof(I); ++i) v |= I(uint8_t(buf[i])) << (8 * i);
    return v;
}

template <typename Stream> inline void ser_writedata8(Stream& s, uint8_t v) { ser_writedata(s, v); }
template <typename Stream> inline void ser_writedata16(Stream& s, uint16_t v) { ser_writedata(s, v); }
template <typename Stream> inline void ser_writedata32(Stream& s, uint32_t v) { ser_writedata(s, v); }
template <typename Stream> inline void ser_writedata64(Stream& s, uint64_t v) { ser_writedata(s, v); }
template <typename Stream> inline uint8_t ser_readdata8(Stream& s) { return ser_readdata<uint8_t>(s); }
template <typename Stream> inline uint16_t ser_readdata16(Stream& s) { return ser_readdata<uint16_t>(s); }
template <typename Stream> inline uint32_t ser_readdata32(Stream& s) { return ser_readdata<uint32_t>(s); }
template <typename Stream> inline uint64_t ser_readdata64(Stream& s) { return ser_readdata<uint64_t>(s); }

template <typename Stream> inline void Serialize(Stream& s, std::byte a) { s.write(std::span{&a, 1}); }
template <typename Stream> inline void Serialize(Stream& s, char a) { ser_writedata8(s, uint8_t(a)); }
template <typename Stream> inline void Serialize(Stream& s, int8_t a) { ser_writedata8(s, uint8_t(a)); }
template <typename Stream> inline void Serialize(Stream& s, uint8_t a) { ser_writedata8(s, a); }
template <typename Stream> inline void Serialize(Stream& s, int16_t a) { ser_writedata16(s, uint16_t(a)); }
template <typename Stream> inline void Serialize(Stream& s, uint16_t a) { ser_writedata16(s, a); }
template <typename Stream> inline void Serialize(Stream& s, int32_t a) { ser_writedata32(s, uint32_t(a)); }
template <typename Stream> inline void Serialize(Stream& s, uint32_t a) { ser_writedata32(s, a); }
template <typename Stream> inline void Serialize(Stream& s, int64_t a) { ser_writedata64(s, uint64_t(a)); }
template <typename Stream> inline void Serialize(Stream& s, uint64_t a) { ser_writedata64(s, a); }
template <typename Stream> inline void Serialize(Stream& s, bool a) { ser_writedata8(s, uint8_t(a ? 1 : 0)); }

template <typename Stream> inline void Unserialize(Stream& s, std::byte& a) { s.read(std::span{&a, 1}); }
template <typename Stream> inline void Unserialize(Stream& s, char& a) { a = char(ser_readdata8(s)); }
template <typename Stream> inline void Unserialize(Stream& s, int8_t& a) { a = int8_t(ser_readdata8(s)); }
template <typename Stream> inline void Unserialize(Stream& s, uint8_t& a) { a = ser_readdata8(s); }
template <typename Stream> inline void Unserialize(Stream& s, int16_t& a) { a = int16_t(ser_readdata16(s)); }
template <typename Stream> inline void Unserialize(Stream& s, uint16_t& a) { a = ser_readdata16(s); }
template <typename Stream> inline void Unserialize(Stream& s, int32_t& a) { a = int32_t(ser_readdata32(s)); }
template <typename Stream> inline void Unserialize(Stream& s, uint32_t& a) { a = ser_readdata32(s); }
template <typename Stream> inline void Unserialize(Stream& s, int64_t& a) { a = int64_t(ser_readdata64(s)); }
template <typename Stream> inline void Unserialize(Stream& s, uint64_t& a) { a = ser_readdata64(s); }
template <typename Stream> inline void Unserialize(Stream& s, bool& a) { a = ser_readdata8(s) != 0; }

// Fixed-size byte arrays and spans: their bytes, no length.
template <typename Stream, ByteType B, size_t N> void Serialize(Stream& s, const B (&a)[N]) { s.write(std::as_bytes(std::span{a})); }
template <typename Stream, ByteType B, size_t N> void Serialize(Stream& s, const std::array<B, N>& a) { s.write(std::as_bytes(std::span{a})); }
template <typename Stream, ByteType B, size_t N> void Unserialize(Stream& s, B (&a)[N]) { s.read(std::as_writable_bytes(std::span{a})); }
template <typename Stream, ByteType B, size_t N> void Unserialize(Stream& s, std::array<B, N>& a) { s.read(std::as_writable_bytes(std::span{a})); }
template <typename Stream, typename B, size_t N>
    requires ByteType<std::remove_const_t<B>>
void Serialize(Stream& s, std::span<B, N> a) { s.write(std::as_bytes(a)); }
template <typename Stream, ByteType B, size_t N>
void Unserialize(Stream& s, std::span<B, N> a) { s.read(std::as_writable_bytes(a)); }

// Containers, declared here so that every routine below (and every formatter) sees all of them, whatever their
// nesting: vector<pair<K, vector<uint8_t>>> and the like.
template <typename Stream, typename C> void Serialize(Stream& os, const std::basic_string<C>& str);
template <typename Stream, typename C> void Unserialize(Stream& is, std::basic_string<C>& str);
template <typename Stream, unsigned int N, typename T> void Serialize(Stream& os, const prevector<N, T>& v);
template <typename Stream, unsigned int N, typename T> void Unserialize(Stream& is, prevector<N, T>& v);
template <typename Stream, typename T, typename A> void Serialize(Stream& os, const std::vector<T, A>& v);
template <typename Stream, typename T, typename A> void Unserialize(Stream& is, std::vector<T, A>& v);
template <typename Stream, typename T, size_t N> requires(!ByteType<T>) void Serialize(Stream& os, const std::array<T, N>& a);
template <typename Stream, typename T, size_t N> requires(!ByteType<T>) void Unserialize(Stream& is, std::array<T, N>& a);
template <typename Stream, typename K, typename V> void Serialize(Stream& os, const std::pair<K, V>& item);
template <typename Stream, typename K, typename V> void Unserialize(Stream& is, std::pair<K, V>& item);
template <typename Stream, typename K, typename V, typename Pred, typename A> void Serialize(Stream& os, const std::map<K, V, Pred, A>& m);
template <typename Stream, typename K, typename V, typename Pred, typename A> void Unserialize(Stream& is, std::map<K, V, Pred, A>& m);
template <typename Stream, typename K, typename Pred, typename A> void Serialize(Stream& os, const std::set<K, Pred, A>& m);
template <typename Stream, typename K, typename Pred, typename A> void Unserialize(Stream& is, std::set<K, Pred, A>& m);

// CompactSize ----------------------------------------------------------------------------------------------------

/** Encoded length of n as a CompactSize: 1, 3, 5 or 9. */
constexpr unsigned int CompactSizeLength(uint64_t n)
{
    if (n < 253) return 1;
    if (n <= 0xFFFF) return 3;
    if (n <= 0xFFFFFFFF) return 5;
    return 9;
}

/** Writes n as one byte below 253, else a marker byte (0xFD, 0xFE, 0xFF) and 2, 4 or 8 little-endian bytes. */
template <typename Stream>
void WriteCompactSize(Stream& os, uint64_t n)
{
    std::array<std::byte, 9> buf;
    size_t len;
    if (n < 253) {
        buf[0] = std::byte(n);
        len = 1;
    } else {
        const unsigned int width = n <= 0xFFFF ? 2 : n <= 0xFFFFFFFF ? 4 : 8;
        buf[0] = std::byte(width == 2 ? 253 : width == 4 ? 254 : 255);
        for (unsigned int i = 0; i < width; ++i) buf[1 + i] = std::byte(uint8_t(n >> (8 * i)));
        len = 1 + width;
    }
    os.write(std::span<const std::byte>{buf.data(), len});
}

/**
 * Reads one CompactSize. Longer forms than the value needs fail with "non-canonical ReadCompactSize()"; with
 * range_check, a value above MAX_DECLARED_SIZE fails with "ReadCompactSize(): size too large".
 */
template <typename Stream>
uint64_t ReadCompactSize(Stream& is, bool range_check = true)
{
    const uint8_t marker = ser_readdata8(is);
    if (marker < 253) return marker;
    uint64_t n;
    if (marker == 253) {
        n = ser_readdata16(is);
        if (n < 253) ThrowSerializeError("non-canonical ReadCompactSize()");
    } else if (marker == 254) {
        n = ser_readdata32(is);
        if (n < 0x10000u) ThrowSerializeError("non-canonical ReadCompactSize()");
    } else {
        n = ser_readdata64(is);
        if (n < 0x100000000ULL) ThrowSerializeError("non-canonical ReadCompactSize()");
    }
    if (range_check && n > MAX_DECLARED_SIZE) ThrowSerializeError("ReadCompactSize(): size too large");
    return n;
}

// VarInt ---------------------------------------------------------------------------------------------------------

/** DEFAULT: unsigned kinds. NONNEGATIVE_SIGNED: signed kinds given only values >= 0. */
enum class VarIntMode { DEFAULT, NONNEGATIVE_SIGNED };

template <VarIntMode Mode, typename I>
concept VarIntCompatible = std::integral<I> && !std::same_as<I, bool> &&
                           ((Mode == VarIntMode::DEFAULT && std::is_unsigned_v<I>) ||
                            (Mode == VarIntMode::NONNEGATIVE_SIGNED && std::is_signed_v<I>));

/**
 * 7 bits per byte, most significant group first, with a +1 carry between groups so each value has exactly one
 * encoding; 1 to 10 bytes.
 */
template <VarIntMode Mode, typename Stream, typename I>
    requires VarIntCompatible<Mode, I>
void WriteVarInt(Stream& os, I n)
{
    if constexpr (Mode == VarIntMode::NONNEGATIVE_SIGNED) assert(n >= 0);
    std::array<std::byte, (sizeof(I) * 8 + 6) / 7> tmp;
    size_t len = 0;
    while (true) {
        tmp[len] = std::byte(uint8_t((n & 0x7F) | (len ? 0x80 : 0x00)));
        if (n <= 0x7F) break;
        n = (n >> 7) - 1;
        ++len;
    }
    std::reverse(tmp.begin(), tmp.begin() + len + 1);
    os.write(std::span<const std::byte>{tmp.data(), len + 1});
}

/** Reads one VarInt of kind I; a value that would not fit fails with "ReadVarInt(): size too large". */
template <VarIntMode Mode, typename I, typename Stream>
    requires VarIntCompatible<Mode, I>
I ReadVarInt(Stream& is)
{
    constexpr I max = std::numeric_limits<I>::max();
    I n = 0;
    while (true) {
        const uint8_t c = ser_readdata8(is);
        if (n > (max >> 7)) ThrowSerializeError("ReadVarInt(): size too large");
        n = I((n << 7) | (c & 0x7F));
        if ((c & 0x80) == 0) return n;
        if (n == max) ThrowSerializeError("ReadVarInt(): size too large");
        n++;
    }
}

// Generic dispatch -----------------------------------------------------------------------------------------------

template <typename T, typename Stream>
concept HasMemberSerialize = requires(const T& a, Stream& s) { a.Serialize(s); };
template <typename T, typename Stream>
concept HasMemberUnserialize = requires(T&& a, Stream& s) { a.Unserialize(s); };

template <typename Stream, typename T>
    requires HasMemberSerialize<T, Stream>
inline void Serialize(Stream& os, const T& a)
{
    a.Serialize(os);
}

/** Also accepts temporaries, so wrappers such as Using<F>(x) can be read into. */
template <typename Stream, typename T>
    requires HasMemberUnserialize<T, Stream>
inline void Unserialize(Stream& is, T&& a)
{
    a.Unserialize(is);
}

template <typename Stream, typename... Args>
void SerializeMany(Stream& s, const Args&... args)
{
    (::Serialize(s, args), ...);
}

template <typename Stream, typename... Args>
void UnserializeMany(Stream& s, Args&&... args)
{
    (::Unserialize(s, args), ...);
}

/** Passed to SerializationOps when writing. */
struct ActionSerialize {
    static constexpr bool ForRead() { return false; }
    template <typename Stream, typename... Args>
    static void SerReadWriteMany(Stream& s, const Args&... args) { ::SerializeMany(s, args...); }
    template <typename Stream, typename Type, typename Fn>
    static void SerRead(Stream&, Type&&, Fn&&) {}
    template <typename Stream, typename Type, typename Fn>
    static void SerWrite(Stream& s, Type&& obj, Fn&& fn) { fn(s, std::forward<Type>(obj)); }
};

/** Passed to SerializationOps when reading. */
struct ActionUnserialize {
    static constexpr bool ForRead() { return true; }
    template <typename Stream, typename... Args>
    static void SerReadWriteMany(Stream& s, Args&&... args) { ::UnserializeMany(s, args...); }
    template <typename Stream, typename Type, typename Fn>
    static void SerRead(Stream& s, Type&& obj, Fn&& fn) { fn(s, std::forward<Type>(obj)); }
    template <typename Stream, typename Type, typename Fn>
    static void SerWrite(Stream&, Type&&, Fn&&) {}
};

/**
 * Declares Serialize and Unserialize through one static SerializationOps(obj, s, ser_action) whose body lists the
 * fields with READWRITE(...). The body is written once and instantiated for both directions.
 */
#define SERIALIZE_METHODS(cls, obj)                                                                     \
    template <typename Stream>                                                                          \
    void Serialize(Stream& s) const                                                                     \
    {                                                                                                   \
        static_assert(std::is_same_v<const cls&, decltype(*this)>, "Serialize type mismatch");          \
        SerializationOps(*this, s, ActionSerialize{});                                                  \
    }                                                                                                   \
    template <typename Stream>                                                                          \
    void Unserialize(Stream& s)                                                                         \
    {                                                                                                   \
        static_assert(std::is_same_v<cls&, decltype(*this)>, "Unserialize type mismatch");              \
        SerializationOps(*this, s, ActionUnserialize{});                                                \
    }                                                                                                   \
    template <typename Stream, typename Type, typename Operation>                                       \
    static void SerializationOps(Type& obj, Stream& s, Operation ser_action)

/** Like SERIALIZE_METHODS, for a formatter class: Ser(s, const cls&) and Unser(s, cls&). */
#define FORMATTER_METHODS(cls, obj)                                                                     \
    template <typename Stream>                                                                          \
    static void Ser(Stream& s, const cls& obj) { SerializationOps(obj, s, ActionSerialize{}); }         \
    template <typename Stream>                                                                          \
    static void Unser(Stream& s, cls& obj) { SerializationOps(obj, s, ActionUnserialize{}); }           \
    template <typename Stream, typename Type, typename Operation>                                       \
    static void SerializationOps(Type& obj, Stream& s, Operation ser_action)

#define READWRITE(...) (ser_action.SerReadWriteMany(s, __VA_ARGS__))
/** Runs code only when reading: SER_READ(obj, obj.m_cache = {}). */
#define SER_READ(obj, code) ser_action.SerRead(s, obj, [&](Stream&, std::remove_const_t<Type>& obj) { code; })
/** Runs code only when writing. */
#define SER_WRITE(obj, code) ser_action.SerWrite(s, obj, [&](Stream&, const Type& obj) { code; })

// Formatters -----------------------------------------------------------------------------------------------------

/** Applies Formatter to one field: Using<F>(x) serializes x through F::Ser / F::Unser. */
template <typename Formatter, typename T>
class Wrapper
{
    static_assert(std::is_lvalue_reference_v<T>, "Wrapper holds a reference");

protected:
    T m_object;

public:
    explicit Wrapper(T obj) : m_object(obj) {}
    template <typename Stream>
    void Serialize(Stream& s) const { Formatter().Ser(s, m_object); }
    template <typename Stream>
    void Unserialize(Stream& s) { Formatter().Unser(s, m_object); }
};

template <typename Formatter, typename T>
static inline Wrapper<Formatter, T&> Using(T&& t)
{
    return Wrapper<Formatter, T&>(t);
}

template <VarIntMode Mode>
struct VarIntFormatter {
    template <typename Stream, typename I>
    void Ser(Stream& s, I v) { WriteVarInt<Mode, Stream, std::remove_cv_t<I>>(s, v); }
    template <typename Stream, typename I>
    void Unser(Stream& s, I& v) { v = ReadVarInt<Mode, std::remove_cv_t<I>>(s); }
};

#define VARINT_MODE(obj, mode) Using<VarIntFormatter<mode>>(obj)
#define VARINT(obj) Using<VarIntFormatter<VarIntMode::DEFAULT>>(obj)
#define COMPACTSIZE(obj) Using<CompactSizeFormatter<true>>(obj)

/**
 * A CompactSize read into an integer field; a value above the field type's maximum fails with
 * "CompactSize exceeds limit of type".
 */
template <bool RangeCheck>
struct CompactSizeFormatter {
    template <typename Stream, typename I>
    void Unser(Stream& s, I& v)
    {
        const uint64_t n = ReadCompactSize<Stream>(s, RangeCheck);
        if (n > uint64_t(std::numeric_limits<I>::max())) ThrowSerializeError("CompactSize exceeds limit of type");
        v = I(n);
    }
    template <typename Stream, typename I>
    void Ser(Stream& s, I v)
    {
        static_assert(std::is_unsigned_v<I>, "CompactSize holds unsigned values");
        WriteCompactSize<Stream>(s, v);
    }
};

/**
 * An unsigned value in exactly Bytes bytes (little-endian, or big-endian when asked). Writing a value that does
 * not fit fails with "CustomUintFormatter value out of range".
 */
template <int Bytes, bool BigEndian = false>
struct CustomUintFormatter {
    static_assert(Bytes > 0 && Bytes <= 8, "CustomUintFormatter covers 1 to 8 bytes");
    static constexpr uint64_t MAX = 0xffffffffffffffffULL >> (8 * (8 - Bytes));

    template <typename Stream, typename I>
    void Ser(Stream& s, I v)
    {
        if (uint64_t(v) > MAX) ThrowSerializeError("CustomUintFormatter value out of range");
        std::array<std::byte, Bytes> buf;
        for (int i = 0; i < Bytes; ++i) buf[BigEndian ? Bytes - 1 - i : i] = std::byte(uint8_t(uint64_t(v) >> (8 * i)));
        s.write(std::span<const std::byte>{buf});
    }

    template <typename Stream, typename I>
    void Unser(Stream& s, I& v)
    {
        using U = typename std::conditional_t<std::is_enum_v<I>, std::underlying_type<I>, std::common_type<I>>::type;
        static_assert(std::numeric_limits<U>::max() >= MAX && std::numeric_limits<U>::min() <= 0, "field too narrow");
        std::array<std::byte, Bytes> buf;
        s.read(std::span<std::byte>{buf});
        uint64_t raw = 0;
        for (int i = 0; i < Bytes; ++i) raw |= uint64_t(uint8_t(buf[BigEndian ? Bytes - 1 - i : i])) << (8 * i);
        v = static_cast<I>(raw);
    }
};

template <int Bytes>
using BigEndianFormatter = CustomUintFormatter<Bytes, true>;

/**
 * A strictly increasing index list, each index written as the CompactSize of its distance from one past the
 * previous index. A list that does not increase (writing) or decodes past the element type (reading) fails with
 * "differential value overflow". Stateful: one instance per list (VectorFormatter makes one).
 */
class DifferenceFormatter
{
    uint64_t m_shift = 0;

public:
    template <typename Stream, typename I>
    void Ser(Stream& s, I v)
    {
        if (uint64_t(v) < m_shift) ThrowSerializeError("differential value overflow");
        WriteCompactSize(s, uint64_t(v) - m_shift);
        m_shift = uint64_t(v) + 1;
    }
    template <typename Stream, typename I>
    void Unser(Stream& s, I& v)
    {
        static_assert(std::is_unsigned_v<I> && sizeof(I) < 8, "difference-coded indexes are narrower than 64 bits");
        const uint64_t next = m_shift + ReadCompactSize(s);
        if (next > std::numeric_limits<I>::max()) ThrowSerializeError("differential value overflow");
        v = I(next);
        m_shift = next + 1;
    }
};

/** Elements of a vector with Formatter applied to each: a CompactSize count, then the elements. */
template <class Formatter>
struct VectorFormatter {
    template <typename Stream, typename V>
    void Ser(Stream& s, const V& v)
    {
        Formatter formatter;
        WriteCompactSize(s, v.size());
        for (const auto& elem : v) formatter.Ser(s, elem);
    }

    template <typename Stream, typename V>
    void Unser(Stream& s, V& v)
    {
        Formatter formatter;
        v.clear();
        const uint64_t count = ReadCompactSize(s);
        // Reserve in batches of MAX_ALLOC_CHUNK bytes so a forged count cannot commit memory the input lacks.
        constexpr size_t batch = std::max<size_t>(1, MAX_ALLOC_CHUNK / sizeof(typename V::value_type));
        size_t allocated = 0;
        while (allocated < count) {
            allocated = size_t(std::min<uint64_t>(count, allocated + batch));
            v.reserve(allocated);
            while (v.size() < allocated) {
                v.emplace_back();
                formatter.Unser(s, v.back());
            }
        }
    }
};

/** The default formatter: plain Serialize / Unserialize of the element. */
struct DefaultFormatter {
    template <typename Stream, typename T>
    static void Ser(Stream& s, const T& t) { ::Serialize(s, t); }
    template <typename Stream, typename T>
    static void Unser(Stream& s, T& t) { ::Unserialize(s, t); }
};

// Byte containers ------------------------------------------------------------------------------------------------

namespace serialize_detail {
/**
 * Reads a CompactSize-prefixed byte container in steps of at most MAX_ALLOC_CHUNK bytes, growing it only as far
 * as the input has backed so far. grow(c, n) must make c hold n bytes.
 */
template <typename Stream, typename Container, typename Grow>
void ReadByteContainer(Stream& is, Container& c, Grow grow)
{
    c.clear();
    const uint64_t count = ReadCompactSize(is);
    size_t done = 0;
    while (done < count) {
        const size_t chunk = size_t(std::min<uint64_t>(count - done, MAX_ALLOC_CHUNK));
        grow(c, done + chunk);
        is.read(std::as_writable_bytes(std::span{c.data() + done, chunk}));
        done += chunk;
    }
}
} // namespace serialize_detail

template <typename Stream, typename C>
void Serialize(Stream& os, const std::basic_string<C>& str)
{
    static_assert(sizeof(C) == 1, "strings of bytes only");
    WriteCompactSize(os, str.size());
    if (!str.empty()) os.write(std::as_bytes(std::span{str}));
}

/** Read in bounded steps like byte vectors: a forged length commits at most one step beyond the input. */
template <typename Stream, typename C>
void Unserialize(Stream& is, std::basic_string<C>& str)
{
    static_assert(sizeof(C) == 1, "strings of bytes only");
    serialize_detail::ReadByteContainer(is, str, [](std::basic_string<C>& s, size_t n) { s.resize(n); });
}

template <typename Stream, unsigned int N, typename T>
void Serialize(Stream& os, const prevector<N, T>& v)
{
    if constexpr (ByteType<T>) {
        WriteCompactSize(os, v.size());
        if (!v.empty()) os.write(std::as_bytes(std::span{v.data(), v.size()}));
    } else {
        Serialize(os, Using<VectorFormatter<DefaultFormatter>>(v));
    }
}

template <typename Stream, unsigned int N, typename T>
void Unserialize(Stream& is, prevector<N, T>& v)
{
    if constexpr (ByteType<T>) {
        // The new tail is overwritten by the read at once, so it is left uninitialised.
        serialize_detail::ReadByteContainer(is, v, [](prevector<N, T>& p, size_t n) { p.resize_uninitialized(uint32_t(n)); });
    } else {
        Unserialize(is, Using<VectorFormatter<DefaultFormatter>>(v));
    }
}

template <typename Stream, typename T, typename A>
void Serialize(Stream& os, const std::vector<T, A>& v)
{
    if constexpr (ByteType<T>) {
        WriteCompactSize(os, v.size());
        if (!v.empty()) os.write(std::as_bytes(std::span{v.data(), v.size()}));
    } else if constexpr (std::is_same_v<T, bool>) {
        // vector<bool> has no contiguous storage: write it as bytes of 0 and 1.
        WriteCompactSize(os, v.size());
        for (bool b : v) ::Serialize(os, b);
    } else {
        Serialize(os, Using<VectorFormatter<DefaultFormatter>>(v));
    }
}

template <typename Stream, typename T, typename A>
void Unserialize(Stream& is, std::vector<T, A>& v)
{
    if constexpr (ByteType<T>) {
        serialize_detail::ReadByteContainer(is, v, [](std::vector<T, A>& vec, size_t n) { vec.resize(n); });
    } else {
        static_assert(!std::is_same_v<T, bool>, "vector<bool> cannot be read in place");
        Unserialize(is, Using<VectorFormatter<DefaultFormatter>>(v));
    }
}

// Standard containers of records ---------------------------------------------------------------------------------

template <typename Stream, typename T, size_t N>
    requires(!ByteType<T>)
void Serialize(Stream& os, const std::array<T, N>& a)
{
    for (const auto& e : a) ::Serialize(os, e);
}
template <typename Stream, typename T, size_t N>
    requires(!ByteType<T>)
void Unserialize(Stream& is, std::array<T, N>& a)
{
    for (auto& e : a) ::Unserialize(is, e);
}

template <typename Stream, typename K, typename V>
void Serialize(Stream& os, const std::pair<K, V>& item)
{
    ::Serialize(os, item.first);
    ::Serialize(os, item.second);
}
template <typename Stream, typename K, typename V>
void Unserialize(Stream& is, std::pair<K, V>& item)
{
    ::Unserialize(is, item.first);
    ::Unserialize(is, item.second);
}

template <typename Stream, typename K, typename V, typename Pred, typename A>
void Serialize(Stream& os, const std::map<K, V, Pred, A>& m)
{
    WriteCompactSize(os, m.size());
    for (const auto& entry : m) ::Serialize(os, entry);
}

/** A key read twice keeps its first value; the declared count of entries is still read. */
template <typename Stream, typename K, typename V, typename Pred, typename A>
void Unserialize(Stream& is, std::map<K, V, Pred, A>& m)
{
    m.clear();
    const uint64_t count = ReadCompactSize(is);
    auto hint = m.begin();
    for (uint64_t i = 0; i < count; ++i) {
        std::pair<K, V> item;
        ::Unserialize(is, item);
        hint = m.insert(hint, std::move(item));
    }
}

template <typename Stream, typename K, typename Pred, typename A>
void Serialize(Stream& os, const std::set<K, Pred, A>& m)
{
    WriteCompactSize(os, m.size());
    for (const auto& key : m) ::Serialize(os, key);
}

/** A repeated element is kept once; the declared count of elements is still read. */
template <typename Stream, typename K, typename Pred, typename A>
void Unserialize(Stream& is, std::set<K, Pred, A>& m)
{
    m.clear();
    const uint64_t count = ReadCompactSize(is);
    auto hint = m.begin();
    for (uint64_t i = 0; i < count; ++i) {
        K key;
        ::Unserialize(is, key);
        hint = m.insert(hint, std::move(key));
    }
}

// Size counting --------------------------------------------------------------------------------------------------

/** A writer that only counts the bytes it is given, with a checked 64-bit total. */
class SizeCounter
{
    uint64_t m_size{0};

public:
    SizeCounter() = default;

    /** Adds n bytes; a total past 2^64 - 1 calls ThrowSizeOverflow. */
    void Add(uint64_t n)
    {
        if (n > std::numeric_limits<uint64_t>::max() - m_size) ThrowSizeOverflow();
        m_size += n;
    }
    void write(std::span<const std::byte> src) { Add(src.size()); }

    template <typename T>
    SizeCounter& operator<<(const T& obj)
    {
        ::Serialize(*this, obj);
        return *this;
    }

    uint64_t size() const { return m_size; }
};

/** WriteCompactSize on a counter adds the encoded length without building the bytes. */
inline void WriteCompactSize(SizeCounter& s, uint64_t n) { s.Add(CompactSizeLength(n)); }

// Serialization parameters ---------------------------------------------------------------------------------------

template <typename Stream, typename P>
concept HasParams = requires(Stream& s) { s.template GetParams<P>(); };

/**
 * A stream layer that carries one parameter record to the serializers below it and forwards every byte to the
 * stream it wraps. Holds references only: it lives for one serialization call. Layers nest to carry records of
 * different kinds; GetParams<P>() finds the nearest layer holding a P.
 */
template <typename SubStream, typename Params>
class StreamWithParams
{
    const Params& m_params;
    SubStream& m_substream;

public:
    StreamWithParams(SubStream& substream, const Params& params) : m_params{params}, m_substream{substream} {}

    template <typename T>
    StreamWithParams& operator<<(const T& obj)
    {
        ::Serialize(*this, obj);
        return *this;
    }
    template <typename T>
    StreamWithParams& operator>>(T&& obj)
    {
        ::Unserialize(*this, obj);
        return *this;
    }
    void write(std::span<const std::byte> src) { m_substream.write(src); }
    void read(std::span<std::byte> dst) { m_substream.read(dst); }
    void ignore(size_t num) { m_substream.ignore(num); }
    bool eof() const { return m_substream.eof(); }
    size_t size() const { return m_substream.size(); }

    /** This layer's own record. */
    const Params& GetParams() const { return m_params; }

    /** The record of kind P from the nearest layer that holds one. */
    template <typename P>
    const P& GetParams() const
    {
        if constexpr (std::is_convertible_v<const Params&, const P&>) {
            return m_params;
        } else {
            return m_substream.template GetParams<P>();
        }
    }
};

/** An object paired with a parameter record; (un)serializing it wraps the stream in a StreamWithParams. */
template <typename Params, typename T>
class ParamsWrapper
{
    const Params& m_params;
    T& m_object;

public:
    explicit ParamsWrapper(const Params& params, T& obj) : m_params{params}, m_object{obj} {}

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        StreamWithParams<Stream, Params> ss{s, m_params};
        ::Serialize(ss, m_object);
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        StreamWithParams<Stream, Params> ss{s, m_params};
        ::Unserialize(ss, m_object);
    }
};

/** Inside a parameter record: record(obj) wraps obj with this record, e.g. TX_PARAMS_WITNESS(tx). */
#define SER_PARAMS_OPFUNC                                                          \
    template <typename T>                                                          \
    auto operator()(T&& t) const                                                   \
    {                                                                              \
        return ParamsWrapper<std::remove_cvref_t<decltype(*this)>, std::remove_reference_t<T>>{*this, t}; \
    }

/** Inside a serializer: the parameter record of kind type carried by the stream. */
#define SER_PARAMS(type) (s.template GetParams<type>())

/** The encoded length of obj, counted without producing bytes. */
template <typename T>
uint64_t GetSerializedSize(const T& obj)
{
    SizeCounter counter;
    ::Serialize(counter, obj);
    return counter.size();
}

/** The encoded length of obj under the parameter record params. */
template <typename T, typename Params>
uint64_t GetSerializedSize(const T& obj, const Params& params)
{
    SizeCounter counter;
    StreamWithParams<SizeCounter, Params> ps{counter, params};
    ::Serialize(ps, obj);
    return counter.size();
}

namespace serialize_detail {
/** Counts bytes like SizeCounter while answering parameter queries from the stream being measured for. */
template <typename Stream>
class ParamsSizeCounter : public SizeCounter
{
    const Stream& m_params_source;

public:
    explicit ParamsSizeCounter(const Stream& s) : m_params_source{s} {}
    template <typename P>
    const P& GetParams() const { return m_params_source.template GetParams<P>(); }
};
} // namespace serialize_detail

/** The nested-record form: the CompactSize of the fields' encoded length, then the fields. */
template <typename Stream, typename... Args>
void SerializeLengthPrefixed(Stream& s, const Args&... args)
{
    serialize_detail::ParamsSizeCounter<Stream> counter{s};
    SerializeMany(counter, args...);
    WriteCompactSize(s, counter.size());
    SerializeMany(s, args...);
}

#endif // ORRINDEL_SERIALIZE_H
