#include <crypto/siphash.h>

#include <crypto/common.h>
#include <uint256.h>

#include <cassert>

namespace {

#define SIPROUND                                        \
    do {                                                \
        v0 += v1; v1 = RotL64(v1, 13); v1 ^= v0;        \
        v0 = RotL64(v0, 32);                            \
        v2 += v3; v3 = RotL64(v3, 16); v3 ^= v2;        \
        v0 += v3; v3 = RotL64(v3, 21); v3 ^= v0;        \
        v2 += v1; v1 = RotL64(v1, 17); v1 ^= v2;        \
        v2 = RotL64(v2, 32);                            \
    } while (0)

struct State {
    uint64_t v0, v1, v2, v3;

    State(uint64_t k0, uint64_t k1)
        : v0(k0 ^ 0x736f6d6570736575ULL), v1(k1 ^ 0x646f72616e646f6dULL), v2(k0 ^ 0x6c7967656e657261ULL),
          v3(k1 ^ 0x7465646279746573ULL) {}
    State(const uint64_t* v) : v0(v[0]), v1(v[1]), v2(v[2]), v3(v[3]) {}

    void Absorb(uint64_t m)
    {
        v3 ^= m;
        SIPROUND;
        SIPROUND;
        v0 ^= m;
    }

    /** Absorbs the last word (pending bytes with the length in the top byte) and finishes. */
    uint64_t Finish(uint64_t last)
    {
        Absorb(last);
        v2 ^= 0xFF;
        SIPROUND;
        SIPROUND;
        SIPROUND;
        SIPROUND;
        return v0 ^ v1 ^ v2 ^ v3;
    }

    void Store(uint64_t* v) const
    {
        v[0] = v0;
        v[1] = v1;
        v[2] = v2;
        v[3] = v3;
    }
};

#undef SIPROUND

} // namespace

SipHasher24::SipHasher24(uint64_t k0, uint64_t k1) : m_tmp(0), m_count(0)
{
    State(k0, k1).Store(m_v);
}

SipHasher24& SipHasher24::WriteUint64(uint64_t data)
{
    [[maybe_unused]] const uint8_t count = m_count;
    assert(count % 8 == 0);
    State s(m_v);
    s.Absorb(data);
    s.Store(m_v);
    m_count += 8;
    return *this;
}

SipHasher24& SipHasher24::Write(std::span<const unsigned char> data)
{
    State s(m_v);
    uint64_t t = m_tmp;
    uint8_t c = m_count;
    size_t pos = 0;
    // Complete a partly filled word, then take whole words straight from the input.
    while (pos < data.size() && (c & 7) != 0) {
        t |= uint64_t{data[pos++]} << (8 * (c & 7));
        if ((++c & 7) == 0) {
            s.Absorb(t);
            t = 0;
        }
    }
    for (; data.size() - pos >= 8; pos += 8, c += 8) s.Absorb(ReadLE64(data.data() + pos));
    for (; pos < data.size(); ++pos, ++c) t |= uint64_t{data[pos]} << (8 * (c & 7));
    s.Store(m_v);
    m_tmp = t;
    m_count = c;
    return *this;
}

uint64_t SipHasher24::Finalize() const
{
    State s(m_v);
    return s.Finish(m_tmp | (uint64_t{m_count} << 56));
}

uint64_t SipHash24OfHash(uint64_t k0, uint64_t k1, const uint256& val)
{
    State s(k0, k1);
    for (int i = 0; i < 4; ++i) s.Absorb(ReadLE64(val.data() + 8 * i));
    return s.Finish(uint64_t{32} << 56);
}

uint64_t SipHash24OfHashWithExtra(uint64_t k0, uint64_t k1, const uint256& val, uint32_t extra)
{
    State s(k0, k1);
    for (int i = 0; i < 4; ++i) s.Absorb(ReadLE64(val.data() + 8 * i));
    return s.Finish((uint64_t{36} << 56) | extra);
}
