/*
 * Computes SHA-256 digests incrementally and double SHA-256 over batches of 64-byte inputs,
 * through a process-wide set of kernel pointers. CSHA256 buffers partial blocks and sends whole
 * ones to g_sha256_transform, while DoubleSHA256Of64ByteBlocks spends its count on the widest
 * double-hash kernels present before narrower ones. SelectSHA256Implementation resets the pointers
 * to the portable kernels, upgrades them according to CPUID and the permission bits, and has
 * SelfTest compare the outcome with stored results. Since the pointers are plain globals without
 * locking, selection must be complete before other threads hash.
 */
#include <crypto/sha256.h>

#include <crypto/block_buffer.h>
#include <crypto/common.h>
#include <crypto/sha256_kernels.h>
#include <crypto/sha256_rounds.h>

#include <cassert>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace sha256 {

void BlockTransformGeneric(uint32_t* state, const unsigned char* chunk, size_t blocks)
{
    while (blocks--) {
        // Reloaded for each block because Compress overwrites w with the extended schedule.
        uint32_t w[16];
        for (int j = 0; j < 16; ++j) w[j] = ReadBE32(chunk + 4 * j);
        uint32_t s[8];
        std::memcpy(s, state, sizeof(s));
        Compress(s, w);
        // Compress leaves out this addition of the input state, so it is done here; the sum is the
        // chaining value for the next block.
        for (int j = 0; j < 8; ++j) state[j] += s[j];
        chunk += 64;
    }
}

void DoubleHash64Generic(unsigned char* out, const unsigned char* in)
{
    // With uint32_t as the word type there is a single lane, hence one message. The loads all come
    // before the first store, so out may equal in.
    DoubleHash64Lanes<uint32_t>([in](int j) { return ReadBE32(in + 4 * j); },
                                [out](int j, uint32_t v) { WriteBE32(out + 4 * j, v); });
}

namespace {

// A struct wrapper, because a constexpr function cannot return a bare array.
struct Block {
    unsigned char bytes[64];
};

/** The padding block of a 64-byte message: 0x80, zeros, and the bit length 512 big-endian. */
constexpr Block MakePadding64()
{
    Block b{};
    b.bytes[0] = 0x80;
    // The length field fills bytes 56 to 63. 512 is 0x0200, so byte 62 holds 0x02 and byte 63
    // stays zero.
    b.bytes[62] = 0x02;
    return b;
}

constexpr Block PADDING_64 = MakePadding64();

/** Single-input double hash as three calls of a block transform. */
template <TransformFn Transform>
void DoubleHash64ViaTransform(unsigned char* out, const unsigned char* in)
{
    uint32_t s[8];
    std::memcpy(s, IV, sizeof(s));
    Transform(s, in, 1);
    // A 64-byte message fills its block exactly, so the padding needs a block of its own. After
    // this call s holds the first digest.
    Transform(s, PADDING_64.bytes, 1);
    unsigned char second[64] = {};
    for (int j = 0; j < 8; ++j) WriteBE32(second + 4 * j, s[j]);
    // The second hash covers the 32-byte first digest, so its end marker follows at byte 32 and
    // everything fits in one block.
    second[32] = 0x80;
    second[62] = 0x01; // bit length 256
    std::memcpy(s, IV, sizeof(s));
    Transform(s, second, 1);
    // Output is written only after in has been consumed, which keeps the in-place use of out == in
    // working.
    for (int j = 0; j < 8; ++j) WriteBE32(out + 4 * j, s[j]);
}

} // namespace
} // namespace sha256

// Constant initializers, so these pointers are already set when constructors of other static
// objects run.
sha256::TransformFn g_sha256_transform = sha256::BlockTransformGeneric;
sha256::Double64Fn g_sha256_double64 = sha256::DoubleHash64Generic;
// Null means that no kernel of this width is selected; test before calling.
sha256::Double64Fn g_sha256_double64_way2 = nullptr;
sha256::Double64Fn g_sha256_double64_way4 = nullptr;
sha256::Double64Fn g_sha256_double64_way8 = nullptr;

CSHA256::CSHA256() : total_bytes(0)
{
    std::memcpy(state, sha256::IV, sizeof(state));
}

CSHA256& CSHA256::Write(const unsigned char* data, size_t len)
{
    // A run of whole blocks goes to the kernel in a single call, so the kernel itself loops over
    // count.
    AbsorbBytes<64>(buffer, total_bytes, data, len,
                    [this](const unsigned char* blocks, size_t count) { g_sha256_transform(state, blocks, count); });
    return *this;
}

void CSHA256::Finalize(unsigned char hash[OUTPUT_SIZE])
{
    static const unsigned char pad[64] = {0x80};
    unsigned char length[8];
    // Taken before the padding is written, as Write adds the padding to total_bytes. A 56-byte
    // message has no room left for marker and length, so it gets 64 padding bytes: 56 + 64 + 8 =
    // 128.
    WriteBE64(length, total_bytes << 3);
    Write(pad, PaddingLength<64, 8>(total_bytes));
    Write(length, 8);
    for (int j = 0; j < 8; ++j) WriteBE32(hash + 4 * j, state[j]);
}

CSHA256& CSHA256::Reset()
{
    std::memcpy(state, sha256::IV, sizeof(state));
    total_bytes = 0;
    return *this;
}

void DoubleSHA256Of64ByteBlocks(unsigned char* out, const unsigned char* in, size_t count)
{
    // With all widths present, a count of 15 is split into 8 + 4 + 2 + 1. When hashing in place,
    // out advances half as fast as in: the first 8-way call writes bytes 0 to 255 and the next
    // read starts at 512, so unread input is not overwritten.
    if (g_sha256_double64_way8) {
        for (; count >= 8; count -= 8, in += 512, out += 256) g_sha256_double64_way8(out, in);
    }
    if (g_sha256_double64_way4) {
        for (; count >= 4; count -= 4, in += 256, out += 128) g_sha256_double64_way4(out, in);
    }
    if (g_sha256_double64_way2) {
        for (; count >= 2; count -= 2, in += 128, out += 64) g_sha256_double64_way2(out, in);
    }
    for (; count > 0; --count, in += 64, out += 32) g_sha256_double64(out, in);
}

namespace {

// 512 bytes of text behind one leading byte; the array is 16-byte aligned, so the text starts at an
// odd address and every kernel is tested on unaligned input.
alignas(16) constexpr char SELF_TEST_DATA[514] =
    "-Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt ut labore et dolore "
    "magna aliqua. Et molestie ac feugiat sed lectus vestibulum mattis ullamcorper. Morbi blandit cursus risus at "
    "ultrices mi tempus imperdiet nulla. Nunc congue nisi vita suscipit tellus mauris. Imperdiet proin fermentum leo "
    "vel orci. Massa tempor nec feugiat nisl pretium fusce id velit. Telus in metus vulputate eu scelerisque felis. "
    "Mi tempus imperdiet nulla malesuada pellentesque. Tristique magna sit.";

// Chaining values of FIPS 180-4 after 0 to 8 blocks of the text.
constexpr uint32_t SELF_TEST_STATES[9][8] = {
    {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19},
    {0x91f8ec6b, 0x4da10fe3, 0x1c9c292c, 0x45e18185, 0x435cc111, 0x3ca26f09, 0xeb954cae, 0x402a7069},
    {0xcabea5ac, 0x374fb97c, 0x182ad996, 0x7bd69cbf, 0x450ff900, 0xc1d2be8a, 0x6a41d505, 0xe6212dc3},
    {0xbcff09d6, 0x3e76f36e, 0x3ecb2501, 0x78866e97, 0xe1c1e2fd, 0x32f4eaff, 0x8aa6c4e5, 0xdfc024bc},
    {0xa08c5d94, 0x0a862f93, 0x6b7f2f40, 0x8f9fae76, 0x6d40439f, 0x79dcee0c, 0x3e39ff3a, 0xdc3bdbb1},
    {0x216a0895, 0x9f1a3662, 0xe99946f9, 0x87ba4364, 0x0fb5db2c, 0x12bed3d3, 0x6689c0c7, 0x292f1b04},
    {0xca3067f8, 0xbc8c2656, 0x37cb7e0d, 0x9b6b8b0f, 0x46dc380b, 0xf1287f57, 0xc42e4b23, 0x3fefe94d},
    {0x3e4c4039, 0xbb6fca8c, 0x6f27d2f7, 0x301e44a4, 0x8352ba14, 0x5769ce37, 0x48a1155f, 0xc0e1c4c6},
    {0xfe2fa9dd, 0x69d0862b, 0x1ae0db23, 0x471f9244, 0xf55c0145, 0xc30f9c3b, 0x40a84ea0, 0x5b8a266c},

// Double SHA-256 of each 64-byte block of the text.
};
constexpr unsigned char SELF_TEST_DIGESTS[8][32] = {
    {0x09, 0x3a, 0xc4, 0xd0, 0x0f, 0xf7, 0x57, 0xe1, 0x72, 0x85, 0x79, 0x42, 0xfe, 0xe7, 0xe0, 0xa0, 0xfc, 0x52, 0xd7, 0xdb, 0x07, 0x63, 0x45, 0xfb, 0x53, 0x14, 0x7d, 0x17, 0x22, 0x86, 0xf0, 0x52},
    {0x48, 0xb6, 0x11, 0x9e, 0x6e, 0x48, 0x81, 0x6d, 0xcc, 0x57, 0x1f, 0xb2, 0x97, 0xa8, 0xd5, 0x25, 0x9b, 0x82, 0xaa, 0x89, 0xe2, 0xfd, 0x2d, 0x56, 0xe8, 0x28, 0x83, 0x0b, 0xe2, 0xfa, 0x53, 0xb7},
    {0xd6, 0x6b, 0x07, 0x85, 0x83, 0xb0, 0x10, 0xa2, 0xf5, 0x51, 0x3c, 0xf9, 0x60, 0x03, 0xab, 0x45, 0x6c, 0x15, 0x6e, 0xef, 0xb5, 0xac, 0x3e, 0x6c, 0xdf, 0xb4, 0x92, 0x22, 0x2d, 0xce, 0xbf, 0x3e},
    {0xe9, 0xe5, 0xf6, 0x29, 0x0e, 0x01, 0x4f, 0xd2, 0xd4, 0x45, 0x65, 0xb3, 0xbb, 0xf2, 0x4c, 0x16, 0x37, 0x50, 0x3c, 0x6e, 0x49, 0x8c, 0x5a, 0x89, 0x2b, 0x1b, 0xab, 0xc4, 0x37, 0xd1, 0x46, 0xe9},
    {0x3d, 0x0e, 0x85, 0xa2, 0x50, 0x73, 0xa1, 0x5e, 0x54, 0x37, 0xd7, 0x94, 0x17, 0x56, 0xc2, 0xd8, 0xe5, 0x9f, 0xed, 0x4e, 0xae, 0x15, 0x42, 0x06, 0x0d, 0x74, 0x74, 0x5e, 0x24, 0x30, 0xce, 0xd1},
    {0x9e, 0x50, 0xa3, 0x9a, 0xb8, 0xf0, 0x4a, 0x57, 0x69, 0x78, 0x67, 0x12, 0x84, 0x58, 0xbe, 0xc7, 0x36, 0xaa, 0xee, 0x7c, 0x64, 0xa3, 0x76, 0xec, 0xff, 0x55, 0x41, 0x00, 0x2a, 0x44, 0x68, 0x4d},
    {0xb6, 0x53, 0x9e, 0x1c, 0x95, 0xb7, 0xca, 0xdc, 0x7f, 0x7d, 0x74, 0x27, 0x5c, 0x8e, 0xa6, 0x84, 0xb5, 0xac, 0x87, 0xa9, 0xf3, 0xff, 0x75, 0xf2, 0x34, 0xcd, 0x1a, 0x3b, 0x82, 0x2c, 0x2b, 0x4e},
    {0x6a, 0x46, 0x30, 0xa6, 0x89, 0x86, 0x23, 0xac, 0xf8, 0xa5, 0x15, 0xe9, 0x0a, 0xaa, 0x1e, 0x9a, 0xd7, 0x93, 0x6b, 0x28, 0xe4, 0x3b, 0xfd, 0x59, 0xc6, 0xed, 0x7c, 0x5f, 0xa5, 0x41, 0xcb, 0x51},
};

} // namespace

bool SelfTest()
{
    const unsigned char* data = reinterpret_cast<const unsigned char*>(SELF_TEST_DATA) + 1;
    // Each pass restarts from IV and hashes n blocks in one call, so the kernel's own block loop
    // is tested too, including that n = 0 leaves the state unchanged.
    for (size_t n = 0; n <= 8; ++n) {
        uint32_t state[8];
        std::memcpy(state, sha256::IV, sizeof(state));
        g_sha256_transform(state, data, n);
        if (std::memcmp(state, SELF_TEST_STATES[n], sizeof(state)) != 0) return false;
    }
    // Room for eight 32-byte digests, the output of the widest kernel.
    unsigned char out[256];
    g_sha256_double64(out, data);
    if (std::memcmp(out, SELF_TEST_DIGESTS, 32) != 0) return false;
    const struct {
        sha256::Double64Fn fn;
        size_t ways;
    } multi[] = {{g_sha256_double64_way2, 2}, {g_sha256_double64_way4, 4}, {g_sha256_double64_way8, 8}};
    for (const auto& [fn, ways] : multi) {
        if (!fn) continue;
        fn(out, data);
        // A kernel of k ways must reproduce the first k rows, so a mix-up between lanes is caught
        // as well.
        if (std::memcmp(out, SELF_TEST_DIGESTS, 32 * ways) != 0) return false;
    }
    return true;
}

namespace {

#if defined(__x86_64__)
uint64_t ReadXcr0()
{
    // Register number 0 in ecx selects XCR0, whose halves come back in edx (high) and eax (low).
    uint32_t lo, hi;
    // Encoded directly so that this unit needs no XSAVE target; only executed when OSXSAVE is set.
    __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(lo), "=d"(hi) : "c"(0));
    return (uint64_t{hi} << 32) | lo;
}
#endif

} // namespace

std::string SelectSHA256Implementation(unsigned permitted)
{
    std::string desc = "standard";
    // Starting from the portable set clears any earlier choice, so a later call with fewer
    // permissions leaves no accelerated pointer behind.
    g_sha256_transform = sha256::BlockTransformGeneric;
    g_sha256_double64 = sha256::DoubleHash64Generic;
    g_sha256_double64_way2 = nullptr;
    g_sha256_double64_way4 = nullptr;
    g_sha256_double64_way8 = nullptr;

#if defined(__x86_64__)
    uint32_t eax, ebx, ecx, edx;
    __cpuid_count(1, 0, eax, ebx, ecx, edx);
    if (permitted & SHA256_ACCEL_SSE4) {
        const bool have_sse41 = (ecx >> 19) & 1;
        const bool have_osxsave = (ecx >> 27) & 1;
        const bool have_avx = (ecx >> 28) & 1;
        // The AVX registers are usable only when the operating system saves their state (XCR0 bits 1 and 2).
        const bool avx_usable = have_osxsave && have_avx && (ReadXcr0() & 6) == 6;
        if (have_sse41) {
            // This overwrites ecx, so the leaf 1 flags had to be extracted before it.
            __cpuid_count(7, 0, eax, ebx, ecx, edx);
            const bool have_avx2 = ((ebx >> 5) & 1) && (permitted & SHA256_ACCEL_AVX2);
            const bool have_shani = (ebx >> 29) & 1;
            // SHA-NI takes precedence over the SSE4 and AVX2 kernels. The 4-way and 8-way pointers
            // then stay null, and a batch of 5 runs as 2 + 2 + 1.
            if ((permitted & SHA256_ACCEL_SHANI) && have_shani) {
                g_sha256_transform = sha256::BlockTransformShaNi;
                g_sha256_double64 = sha256::DoubleHash64ViaTransform<sha256::BlockTransformShaNi>;
                g_sha256_double64_way2 = sha256::DoubleHash64ShaNiWay2;
                desc = "x86_shani(1way;2way)";
            } else {
                g_sha256_transform = sha256::BlockTransformSse4;
                g_sha256_double64 = sha256::DoubleHash64ViaTransform<sha256::BlockTransformSse4>;
                desc = "sse4(1way)";
                g_sha256_double64_way4 = sha256::DoubleHash64Sse41Way4;
                desc += ";sse41(4way)";
                if (avx_usable && have_avx2) {
                    // Added beside the 4-way kernel, not instead of it: a batch of 13 runs as 8 +
                    // 4 + 1.
                    g_sha256_double64_way8 = sha256::DoubleHash64Avx2Way8;
                    desc += ";avx2(8way)";
                }
            }
        }
    }
#endif

    assert(SelfTest());
    return desc;
}
