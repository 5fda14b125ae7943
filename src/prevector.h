#ifndef ORRINDEL_PREVECTOR_H
#define ORRINDEL_PREVECTOR_H

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <type_traits>

/**
 * A vector of trivially copyable elements with an inline buffer of N elements: content of up to N elements lives
 * inside the object, longer content in a heap block from the C allocator.
 *
 * One 32-bit size word encodes both size and form: size_word <= N means inline with size size_word; otherwise the
 * content is on the heap with size size_word - (N + 1) and capacity heap_capacity (always > N). Insertion grows to
 * S + S/2 (S = the new size); construction, copy, assign, resize and reserve grow to exactly what they need. Only
 * shrink_to_fit (or a move from an inline vector) brings a heap-held vector back inline; clear and shrinking resize
 * keep the block. Elements are copied as bytes and never constructed individually. Allocation failure aborts.
 *
 * Plain value; no internal locking.
 */
template <unsigned int N, typename T, typename Size = uint32_t, typename Diff = int32_t>
class prevector
{
    static_assert(std::is_trivially_copyable_v<T>, "prevector holds trivially copyable elements only");

public:
    using size_type = Size;
    using difference_type = Diff;
    using value_type = T;
    using reference = value_type&;
    using const_reference = const value_type&;
    using pointer = value_type*;
    using const_pointer = const value_type*;
    using iterator = T*;
    using const_iterator = const T*;
    using reverse_iterator = std::reverse_iterator<iterator>;
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;

private:
#pragma pack(push, 1)
    union direct_or_indirect {
        char direct[sizeof(T) * N];
        struct {
            char* indirect;
            size_type capacity;
        } indirect_contents;
    };
#pragma pack(pop)
    alignas(char*) direct_or_indirect _union = {};
    size_type _size = 0; // the size word: size when <= N, else size + N + 1 with the content on the heap

    static_assert(alignof(char*) % alignof(size_type) == 0 && sizeof(char*) % alignof(size_type) == 0,
                  "size word and heap capacity must be aligned");

    T* direct_ptr(difference_type pos) { return reinterpret_cast<T*>(_union.direct) + pos; }
    const T* direct_ptr(difference_type pos) const { return reinterpret_cast<const T*>(_union.direct) + pos; }
    T* indirect_ptr(difference_type pos) { return reinterpret_cast<T*>(_union.indirect_contents.indirect) + pos; }
    const T* indirect_ptr(difference_type pos) const { return reinterpret_cast<const T*>(_union.indirect_contents.indirect) + pos; }
    bool is_direct() const { return _size <= N; }

    void change_capacity(size_type new_capacity)
    {
        if (new_capacity <= N) {
            if (!is_direct()) {
                T* indirect = indirect_ptr(0);
                T* src = indirect;
                T* dst = direct_ptr(0);
                std::memcpy(dst, src, size() * sizeof(T));
                std::free(indirect);
                _size -= N + 1;
            }
        } else {
            if (!is_direct()) {
                // Shrinking or growing an existing block; the caller never asks for less than the size.
                _union.indirect_contents.indirect = static_cast<char*>(std::realloc(_union.indirect_contents.indirect, sizeof(T) * new_capacity));
                assert(_union.indirect_contents.indirect);
                _union.indirect_contents.capacity = new_capacity;
            } else {
                char* new_indirect = static_cast<char*>(std::malloc(sizeof(T) * new_capacity));
                assert(new_indirect);
                T* src = direct_ptr(0);
                T* dst = reinterpret_cast<T*>(new_indirect);
                std::memcpy(dst, src, size() * sizeof(T));
                _union.indirect_contents.indirect = new_indirect;
                _union.indirect_contents.capacity = new_capacity;
                _size += N + 1;
            }
        }
    }

    T* item_ptr(difference_type pos) { return is_direct() ? direct_ptr(pos) : indirect_ptr(pos); }
    const T* item_ptr(difference_type pos) const { return is_direct() ? direct_ptr(pos) : indirect_ptr(pos); }

    // Grows for an insertion that brings the size to new_size (geometric, factor 1.5).
    void grow_for_insert(size_type new_size)
    {
        if (capacity() < new_size) change_capacity(new_size + (new_size >> 1));
    }

    void fill(T* dst, ptrdiff_t count, const T& value = T{})
    {
        std::fill_n(dst, count, value);
    }

    template <typename InputIterator>
    void fill(T* dst, InputIterator first, InputIterator last)
    {
        if constexpr (std::contiguous_iterator<InputIterator>) {
            const auto count = last - first;
            if (count > 0) std::memmove(dst, std::to_address(first), size_t(count) * sizeof(T));
        } else {
            std::copy(first, last, dst);
        }
    }

public:
    prevector() = default;

    explicit prevector(size_type n) { resize(n); }

    explicit prevector(size_type n, const T& val)
    {
        change_capacity(n);
        _size += n;
        fill(item_ptr(0), n, val);
    }

    template <std::input_iterator InputIterator>
    prevector(InputIterator first, InputIterator last)
    {
        const size_type n = size_type(std::distance(first, last));
        change_capacity(n);
        _size += n;
        fill(item_ptr(0), first, last);
    }

    prevector(std::initializer_list<T> init) : prevector(init.begin(), init.end()) {}

    /** The copy is built in the form its size calls for, whatever the source's form. */
    prevector(const prevector& other)
    {
        const size_type n = other.size();
        change_capacity(n);
        _size += n;
        fill(item_ptr(0), other.begin(), other.end());
    }

    /** Takes over the other's storage; the source becomes empty and inline. */
    prevector(prevector&& other) noexcept : _union(std::move(other._union)), _size(other._size)
    {
        other._size = 0;
    }

    prevector& operator=(const prevector& other)
    {
        if (&other == this) return *this;
        assign(other.begin(), other.end());
        return *this;
    }

    prevector& operator=(prevector&& other) noexcept
    {
        if (&other == this) return *this;
        if (!is_direct()) std::free(_union.indirect_contents.indirect);
        _union = std::move(other._union);
        _size = other._size;
        other._size = 0;
        return *this;
    }

    ~prevector()
    {
        if (!is_direct()) std::free(_union.indirect_contents.indirect);
    }

    void assign(size_type n, const T& val)
    {
        clear();
        if (capacity() < n) change_capacity(n);
        _size += n;
        fill(item_ptr(0), n, val);
    }

    template <std::input_iterator InputIterator>
    void assign(InputIterator first, InputIterator last)
    {
        const size_type n = size_type(std::distance(first, last));
        clear();
        if (capacity() < n) change_capacity(n);
        _size += n;
        fill(item_ptr(0), first, last);
    }

    size_type size() const { return is_direct() ? _size : _size - N - 1; }
    bool empty() const { return size() == 0; }
    size_t capacity() const { return is_direct() ? N : _union.indirect_contents.capacity; }

    iterator begin() { return item_ptr(0); }
    const_iterator begin() const { return item_ptr(0); }
    iterator end() { return item_ptr(size()); }
    const_iterator end() const { return item_ptr(size()); }
    reverse_iterator rbegin() { return reverse_iterator(end()); }
    const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
    reverse_iterator rend() { return reverse_iterator(begin()); }
    const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

    T& operator[](size_type pos) { return *item_ptr(pos); }
    const T& operator[](size_type pos) const { return *item_ptr(pos); }
    T& front() { return *item_ptr(0); }
    const T& front() const { return *item_ptr(0); }
    T& back() { return *item_ptr(size() - 1); }
    const T& back() const { return *item_ptr(size() - 1); }
    T* data() { return item_ptr(0); }
    const T* data() const { return item_ptr(0); }

    /** Shrinking only lowers the size; growing reallocates to exactly new_size and zero-fills. */
    void resize(size_type new_size)
    {
        const size_type cur_size = size();
        if (cur_size == new_size) return;
        if (cur_size > new_size) {
            _size -= cur_size - new_size;
            return;
        }
        if (new_size > capacity()) change_capacity(new_size);
        const ptrdiff_t increase = new_size - cur_size;
        fill(item_ptr(cur_size), increase);
        _size += increase;
    }

    void reserve(size_type new_capacity)
    {
        if (new_capacity > capacity()) change_capacity(new_capacity);
    }

    void shrink_to_fit() { change_capacity(size()); }

    /** Lowers the size to zero; the capacity and the form stay. */
    void clear() { resize(0); }

    iterator insert(iterator pos, const T& value)
    {
        const size_type p = size_type(pos - begin());
        const size_type new_size = size() + 1;
        const T copy = value; // value may live inside this vector
        grow_for_insert(new_size);
        T* ptr = item_ptr(p);
        std::memmove(ptr + 1, ptr, (size() - p) * sizeof(T));
        _size++;
        *ptr = copy;
        return iterator(ptr);
    }

    void insert(iterator pos, size_type count, const T& value)
    {
        const size_type p = size_type(pos - begin());
        const size_type new_size = size() + count;
        const T copy = value;
        grow_for_insert(new_size);
        T* ptr = item_ptr(p);
        std::memmove(ptr + count, ptr, (size() - p) * sizeof(T));
        _size += count;
        fill(ptr, count, copy);
    }

    /** Range insertion; the range must not lie inside this vector. */
    template <std::input_iterator InputIterator>
    void insert(iterator pos, InputIterator first, InputIterator last)
    {
        const size_type p = size_type(pos - begin());
        const difference_type count = difference_type(std::distance(first, last));
        const size_type new_size = size() + count;
        grow_for_insert(new_size);
        T* ptr = item_ptr(p);
        std::memmove(ptr + count, ptr, (size() - p) * sizeof(T));
        _size += count;
        fill(ptr, first, last);
    }

    /**
     * Grows to new_size (>= size()) like resize, but leaves the new elements uninitialised: for readers that
     * overwrite the new tail at once. Capacity grows to exactly new_size.
     */
    void resize_uninitialized(size_type new_size)
    {
        assert(new_size >= size());
        if (new_size > capacity()) change_capacity(new_size);
        _size += new_size - size();
    }

    iterator erase(iterator pos) { return erase(pos, pos + 1); }

    iterator erase(iterator first, iterator last)
    {
        // The capacity is kept; only the tail moves down.
        const ptrdiff_t count = last - first;
        std::memmove(first, last, size_t(end() - last) * sizeof(T));
        _size -= size_type(count);
        return first;
    }

    void push_back(const T& value)
    {
        const T copy = value;
        const size_type new_size = size() + 1;
        grow_for_insert(new_size);
        *item_ptr(size()) = copy;
        _size++;
    }

    template <typename... Args>
    void emplace_back(Args&&... args)
    {
        push_back(T(std::forward<Args>(args)...));
    }

    void pop_back() { erase(end() - 1, end()); }

    void swap(prevector& other) noexcept
    {
        std::swap(_union, other._union);
        std::swap(_size, other._size);
    }

    friend bool operator==(const prevector& a, const prevector& b)
    {
        return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
    }

    /** Shorter first; equal sizes compare element-wise (bytes as unsigned). Not lexicographic across sizes. */
    friend bool operator<(const prevector& a, const prevector& b)
    {
        if (a.size() != b.size()) return a.size() < b.size();
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
    friend bool operator>(const prevector& a, const prevector& b) { return b < a; }
    friend bool operator<=(const prevector& a, const prevector& b) { return !(b < a); }
    friend bool operator>=(const prevector& a, const prevector& b) { return !(a < b); }

    /** Bytes of the heap block, 0 when inline (for memory accounting). */
    size_t allocated_memory() const { return is_direct() ? 0 : capacity() * sizeof(T); }

    /** The raw size word (size, or size + N + 1 when heap-held); exposed for memory accounting and tests. */
    size_type size_word() const { return _size; }
};

#endif // ORRINDEL_PREVECTOR_H
