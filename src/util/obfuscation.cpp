#include <util/obfuscation.h>

#include <bit>
#include <util/check.h>

#include <cassert>
#include <cstring>
#include <ios>
#include <serialize.h>
#include <textformat.h>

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
        constexpr size_t block = 8 * KEY_SIZE;
        for (; target.size() >= block; target = target.subspan(block)) {
            uint64_t words[8];
            std::memcpy(words, target.data(), block);
            for (uint64_t& w : words) w ^= rot;
            std::memcpy(target.data(), words, block);
        }
        for (; target.size() >= KEY_SIZE; target = target.subspan(KEY_SIZE)) {
            XorPartial(target.first(KEY_SIZE), rot);
        }
    }
    XorPartial(target, rot);
}
