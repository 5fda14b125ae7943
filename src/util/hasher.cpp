#include <util/hasher.h>

#include <random.h>

namespace {

/** A salt: the first output of a fresh, pool-seeded context. */
uint64_t RandomKey() { return FastRandomContext().Next64(); }

// Any fixed pair serves the deterministic outpoint hasher; these are the first 128 fraction bits
// of pi, so nobody has to wonder whether they were chosen.
constexpr uint64_t DETERMINISTIC_K0 = 0x243f6a8885a308d3ULL;
constexpr uint64_t DETERMINISTIC_K1 = 0x13198a2e03707344ULL;

} // namespace

TxidSipHasher::TxidSipHasher() : m_k0{RandomKey()}, m_k1{RandomKey()} {}

OutPointSipHasher::OutPointSipHasher(bool deterministic)
    : m_k0{deterministic ? DETERMINISTIC_K0 : RandomKey()}, m_k1{deterministic ? DETERMINISTIC_K1 : RandomKey()}
{
}

BytesSipHasher::BytesSipHasher() : m_k0{RandomKey()}, m_k1{RandomKey()} {}

size_t BytesSipHasher::operator()(std::span<const unsigned char> bytes) const noexcept
{
    return SipHasher24(m_k0, m_k1).Write(bytes).Finalize();
}
