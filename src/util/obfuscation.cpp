#include <util/obfuscation.h>

#include <bit>
#include <util/check.h>

#include <cassert>
#include <cstddef>
#include <cstring>
#include <ios>
#include <serialize.h>
#include <textformat.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

static_assert(std::endian::native == std::endian::little, "the word-wise XOR assumes a little-endian host");

Obfuscation::Obfuscation(std::span<const std::byte, KEY_SIZE> key_bytes)
{
    uint64_t key;
    std::memcpy(&key, key_bytes.data(), KEY_SIZE);
    SetRotations(key);
}

void Obfuscation::SetRotations(uint64_t key)
{
    for (size_t i = 0; i < KEY_SIZE; ++i) m_rotations[i] = std::rotr(key, int(8 * i));
}

std::array<std::byte, Obfuscation::KEY_SIZE> Obfuscation::GetKey() const
{
    std::array<std::byte, KEY_SIZE> key;
    std::memcpy(key.data(), &m_rotations[0], KEY_SIZE);
    return key;
}

std::string Obfuscation::ToHex() const
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * KEY_SIZE);
    for (const std::byte b : GetKey()) {
        hex.push_back(digits[std::to_integer<unsigned>(b) >> 4]);
        hex.push_back(digits[std::to_integer<unsigned>(b) & 15]);
    }
    return hex;
}

void Obfuscation::ThrowKeySizeError()
{
    // The serialization failure type keeps the text as it is; the standard one appends its error code's text.
    throw SerializationFailure(textformat::format("Obfuscation key size should be exactly %s bytes long", KEY_SIZE));
}

void Obfuscation::XorPartial(std::span<std::byte> target, uint64_t key)
{
    CHECK_NONFATAL(target.size() <= KEY_SIZE);
    if (target.empty()) return;
    uint64_t word = 0;
    std::memcpy(&word, target.data(), target.size());
    word ^= key;
    std::memcpy(target.data(), &word, target.size());
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ORRINDEL_OBFUSCATION_AVX2 1
namespace {
bool HaveAvx2()
{
    static const bool have{[] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }()};
    return have;
}

/** XORs the whole 64-byte steps of [p, end) with the word key; returns where it stopped. Blocks are de-obfuscated
 *  by the megabyte on every read: 32-byte registers do it at more than twice the rate of the 16-byte ones. */
__attribute__((target("avx2"))) std::byte* XorWordsAvx2(std::byte* p, std::byte* end, uint64_t key)
{
    const __m256i k{_mm256_set1_epi64x(int64_t(key))};
    for (; end - p >= 64; p += 64) {
        const __m256i a{_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))};
        const __m256i b{_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32))};
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_xor_si256(a, k));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 32), _mm256_xor_si256(b, k));
    }
    return p;
}
} // namespace
#else
#define ORRINDEL_OBFUSCATION_AVX2 0
#endif

void Obfuscation::operator()(std::span<std::byte> target, size_t key_offset) const
{
    if (!*this) return;
    uint64_t rot = m_rotations[key_offset % KEY_SIZE];
    if (target.size() > KEY_SIZE) {
        // Head bytes up to 8-byte alignment, then the rest word by word with the matching rotation.
        const size_t misalign = reinterpret_cast<uintptr_t>(target.data()) % KEY_SIZE;
        if (misalign) {
            const size_t head = KEY_SIZE - misalign;
            XorPartial(target.first(head), rot);
            target = target.subspan(head);
            rot = m_rotations[(key_offset + head) % KEY_SIZE];
        }
        std::byte* p{target.data()};
        std::byte* const end{p + target.size() / KEY_SIZE * KEY_SIZE};
#if ORRINDEL_OBFUSCATION_AVX2
        if (HaveAvx2()) p = XorWordsAvx2(p, end, rot);
#endif
        // Four words a step, each loaded, XORed and stored in place: the compiler pairs them into vector registers.
        // (Gathering a step's words in a local array first made it copy every byte twice through the stack.)
        constexpr size_t step = 4 * KEY_SIZE;
        for (; end - p >= ptrdiff_t(step); p += step) {
            uint64_t w0, w1, w2, w3;
            std::memcpy(&w0, p, KEY_SIZE);
            std::memcpy(&w1, p + KEY_SIZE, KEY_SIZE);
            std::memcpy(&w2, p + 2 * KEY_SIZE, KEY_SIZE);
            std::memcpy(&w3, p + 3 * KEY_SIZE, KEY_SIZE);
            w0 ^= rot;
            w1 ^= rot;
            w2 ^= rot;
            w3 ^= rot;
            std::memcpy(p, &w0, KEY_SIZE);
            std::memcpy(p + KEY_SIZE, &w1, KEY_SIZE);
            std::memcpy(p + 2 * KEY_SIZE, &w2, KEY_SIZE);
            std::memcpy(p + 3 * KEY_SIZE, &w3, KEY_SIZE);
        }
        for (; p != end; p += KEY_SIZE) {
            uint64_t w;
            std::memcpy(&w, p, KEY_SIZE);
            w ^= rot;
            std::memcpy(p, &w, KEY_SIZE);
        }
        target = target.subspan(size_t(p - target.data()));
    }
    XorPartial(target, rot);
}
