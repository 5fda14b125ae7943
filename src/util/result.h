#ifndef ORRINDEL_UTIL_RESULT_H
#define ORRINDEL_UTIL_RESULT_H

#include <util/translation.h>

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace util {

/** The failure message of a result; exists only to construct a failed util::Result. */
struct ResultError {
    bilingual_str message;

    explicit ResultError(bilingual_str msg) : message{std::move(msg)} {}
    explicit ResultError(const TranslatableLiteral& literal) : message{bilingual_str::FromLiteral(literal)} {}
};

/**
 * The outcome of an operation that either produces a T or fails with exactly one user-facing
 * message (never both, never warnings). A plain value; no locking.
 */
template <typename T>
class Result
{
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    // Alternative 0 is the error, 1 the value.
    std::variant<bilingual_str, Value> m_variant;

    template <typename U>
    friend bilingual_str ResultErrorText(const Result<U>& result);

public:
    Result() requires std::is_void_v<T> : m_variant{std::in_place_index<1>} {}
    Result(Value value) requires(!std::is_void_v<T>) : m_variant{std::in_place_index<1>, std::move(value)} {}
    Result(ResultError error) : m_variant{std::in_place_index<0>, std::move(error.message)} {}

    bool has_value() const noexcept { return m_variant.index() == 1; }
    explicit operator bool() const noexcept { return has_value(); }

    /** The held value. Precondition: has_value(); callers test first. */
    const Value& value() const& requires(!std::is_void_v<T>)
    {
        assert(has_value());
        return std::get<1>(m_variant);
    }
    Value& value() & requires(!std::is_void_v<T>)
    {
        assert(has_value());
        return std::get<1>(m_variant);
    }
    Value&& value() && requires(!std::is_void_v<T>)
    {
        assert(has_value());
        return std::get<1>(std::move(m_variant));
    }
    const Value& operator*() const& requires(!std::is_void_v<T>) { return value(); }
    Value& operator*() & requires(!std::is_void_v<T>) { return value(); }
    const Value* operator->() const requires(!std::is_void_v<T>) { return &value(); }
    Value* operator->() requires(!std::is_void_v<T>) { return &value(); }
};

/** The failure message of a result, or a message with two empty texts when it holds a value. */
template <typename T>
bilingual_str ResultErrorText(const Result<T>& result)
{
    if (result.has_value()) return {};
    return std::get<0>(result.m_variant);
}

} // namespace util

#endif // ORRINDEL_UTIL_RESULT_H
