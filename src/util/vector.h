#ifndef ORRINDEL_UTIL_VECTOR_H
#define ORRINDEL_UTIL_VECTOR_H

#include <type_traits>
#include <utility>
#include <vector>

/** Builds a vector from its arguments, in order, with capacity exactly the argument count.
 *  Arguments passed as temporaries are moved in, so move-only elements work. */
template <typename... Args>
inline std::vector<std::common_type_t<std::decay_t<Args>...>> MakeVector(Args&&... args)
{
    using T = std::common_type_t<std::decay_t<Args>...>;
    std::vector<T> ret;
    ret.reserve(sizeof...(args));
    (ret.emplace_back(std::forward<Args>(args)), ...);
    return ret;
}

/** Returns v1 followed by copies of v2's elements. */
template <typename V>
inline V ConcatVectors(V v1, const V& v2)
{
    v1.reserve(v1.size() + v2.size());
    v1.insert(v1.end(), v2.begin(), v2.end());
    return v1;
}

#endif // ORRINDEL_UTIL_VECTOR_H
