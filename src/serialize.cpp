/*
 * Holds the throwing helpers behind the serialization templates, and signed 64-bit arithmetic that
 * clamps instead of overflowing.
 */
#include <serialize.h>

#include <limits>

SerializationFailure::SerializationFailure(std::string message)
    : std::ios_base::failure(message), m_message(std::move(message))
{
}

void ThrowSerializeError(const char* msg)
{
    throw SerializationFailure(msg);
}

void ThrowSizeOverflow()
{
    ThrowSerializeError("math exceeds bounds, block cannot be validated, it may be time to fork");
}

int64_t AddSaturating(int64_t a, int64_t b)
{
    int64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) {
        // Only operands of the same sign can overflow a sum, so the sign of a picks the limit.
        return a < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    return sum;
}

int64_t SubtractSaturating(int64_t a, int64_t b)
{
    int64_t difference;
    if (__builtin_sub_overflow(a, b, &difference)) {
        // Subtracting a negative b can only overflow upwards: 0 minus the minimum gives the
        // maximum.
        return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return difference;
}
