// The coins of one output group, in insertion order.

#ifndef ORRINDEL_WALLET_COIN_LIST_H
#define ORRINDEL_WALLET_COIN_LIST_H

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <utility>

namespace wallet {

class COutput;

/**
 * The shared coins of a group as a contiguous sequence, like a vector of them, except that a list of one coin keeps
 * it inside the object: most groups hold a single coin, and a selection run makes one per available coin, so that
 * list then costs no allocation. Longer lists live in a heap block that grows by doubling. Copies share the coins.
 *
 * Plain value; no internal locking.
 */
class CoinList
{
public:
    using value_type = std::shared_ptr<COutput>;
    using size_type = size_t;
    using difference_type = std::ptrdiff_t;
    using reference = value_type&;
    using const_reference = const value_type&;
    using iterator = value_type*;
    using const_iterator = const value_type*;

    CoinList() noexcept {}
    CoinList(const CoinList& other)
    {
        reserve(other.m_size);
        for (const value_type& coin : other) new (data() + m_size++) value_type(coin);
    }
    CoinList(CoinList&& other) noexcept { Take(other); }
    CoinList& operator=(const CoinList& other)
    {
        if (this != &other) *this = CoinList{other};
        return *this;
    }
    CoinList& operator=(CoinList&& other) noexcept
    {
        if (this != &other) {
            Release();
            Take(other);
        }
        return *this;
    }
    ~CoinList() { Release(); }

    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    size_t capacity() const { return m_capacity; }

    value_type* data() { return IsInline() ? &m_one : m_heap; }
    const value_type* data() const { return IsInline() ? &m_one : m_heap; }
    iterator begin() { return data(); }
    iterator end() { return data() + m_size; }
    const_iterator begin() const { return data(); }
    const_iterator end() const { return data() + m_size; }

    value_type& operator[](size_t i) { return data()[i]; }
    const value_type& operator[](size_t i) const { return data()[i]; }
    const value_type& front() const { return (*this)[0]; }
    const value_type& back() const { return (*this)[m_size - 1]; }

    /** Room for at least count coins; never shrinks. */
    void reserve(size_t count)
    {
        if (count <= m_capacity) return;
        auto* block{static_cast<value_type*>(::operator new(count * sizeof(value_type)))};
        value_type* old{data()};
        for (uint32_t i = 0; i < m_size; ++i) {
            new (block + i) value_type(std::move(old[i]));
            old[i].~value_type();
        }
        FreeBlock();
        m_heap = block;
        m_capacity = static_cast<uint32_t>(count);
    }

    void push_back(const value_type& coin)
    {
        if (m_size == m_capacity) reserve(size_t{m_capacity} * 2);
        new (data() + m_size) value_type(coin);
        ++m_size;
    }

    /** The same coins in the same order, compared by pointer. */
    friend bool operator==(const CoinList& a, std::span<const value_type> b) { return std::ranges::equal(a, b); }

private:
    // With a capacity of one the list is inline: its coin, when it holds one, is m_one. Above one, m_heap is the
    // block of that many slots, of which the first m_size hold coins.
    union {
        value_type m_one;
        value_type* m_heap;
    };
    uint32_t m_size{0};
    uint32_t m_capacity{1};

    bool IsInline() const { return m_capacity == 1; }
    void FreeBlock()
    {
        if (!IsInline()) ::operator delete(m_heap);
    }
    /** Destroys the coins and frees the block; leaves the list to be taken over or destroyed. */
    void Release() noexcept
    {
        value_type* coins{data()};
        for (uint32_t i = 0; i < m_size; ++i) coins[i].~value_type();
        FreeBlock();
    }
    /** Takes other's coins into this released list and leaves other empty and inline. */
    void Take(CoinList& other) noexcept
    {
        if (other.IsInline()) {
            m_capacity = 1;
            m_size = 0;
            if (other.m_size == 1) {
                new (&m_one) value_type(std::move(other.m_one));
                other.m_one.~value_type();
                m_size = 1;
            }
        } else {
            m_heap = other.m_heap;
            m_size = other.m_size;
            m_capacity = other.m_capacity;
            other.m_capacity = 1;
        }
        other.m_size = 0;
    }
};

} // namespace wallet

#endif // ORRINDEL_WALLET_COIN_LIST_H
