/*
 * Checks SipHash-2-4 in three forms against one another: the incremental SipHasher24, the
 * shortcuts for a 32-byte hash, and the batch function SipHash24Uniform. Published vectors pin
 * down the incremental hasher, which then serves as the reference for the other two. The batch
 * tests go through a fixture that repeats a body under each selectable kernel, and they place
 * their input against an inaccessible page so that an overread crashes. The death tests at the end
 * cover the preconditions that abort.
 */
#include <crypto/siphash.h>
#include <uint256.h>

#include "test_helpers.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// The key 00 01 .. 0f of the SipHash paper.
constexpr uint64_t K0 = 0x0706050403020100ULL, K1 = 0x0f0e0d0c0b0a0908ULL;

TEST(SipHash, PaperVectors)
{
    // Messages 00 01 .. (n-1); the paper's appendix gives n = 15 and the table for n = 0 to 63.
    const struct {
        size_t len;
        uint64_t hash;
    } cases[] = {{0, 0x726fdb47dd0e0e31ULL}, {1, 0x74f839c593dc67fdULL},  {7, 0xab0200f58b01d137ULL},
                 {8, 0x93f5f5799a932462ULL}, {15, 0xa129ca6149be45e5ULL}, {63, 0x958a324ceb064572ULL}};
    for (const auto& c : cases) EXPECT_EQ(SipHasher24(K0, K1).Write(Counting(c.len)).Finalize(), c.hash) << c.len;
}

TEST(SipHash, PiecesFinalizeTwiceAndContinueAfterFinalize)
{
    const auto msg = Counting(63);
    const uint64_t whole = SipHasher24(K0, K1).Write(msg).Finalize();
    for (size_t piece : {1, 3, 8, 9}) {
        SipHasher24 h(K0, K1);
        // The min trims the last piece: with 8-byte pieces, 63 bytes go in as seven full writes
        // and one of 7. Sizes 3 and 9 make writes straddle the 8-byte words, so bytes must carry
        // over between calls.
        for (size_t pos = 0; pos < msg.size(); pos += piece) h.Write(std::span(msg).subspan(pos, std::min(piece, msg.size() - pos)));
        EXPECT_EQ(h.Finalize(), whole) << piece;
        // Finalize must leave the hasher's state alone, or this second call would differ.
        EXPECT_EQ(h.Finalize(), whole);
    }
    SipHasher24 h(K0, K1);
    EXPECT_EQ(h.Finalize(), 0x726fdb47dd0e0e31ULL);
    h.Write(std::span(msg).first(15));
    // The result is the vector for 15 bytes, so the earlier Finalize on the empty message added
    // neither padding nor length to the state.
    EXPECT_EQ(h.Finalize(), 0xa129ca6149be45e5ULL);
}

TEST(SipHash, WriteUint64IsEightLittleEndianBytes)
{
    const auto msg = Counting(16);
    // The integer's lowest byte is 00 and its highest 07, so it stands for the first eight bytes
    // of msg; the write that follows supplies bytes 8 to 15.
    EXPECT_EQ(SipHasher24(K0, K1).WriteUint64(0x0706050403020100ULL).Write(std::span(msg).subspan(8)).Finalize(),
              SipHasher24(K0, K1).Write(msg).Finalize());
}

TEST(SipHash, LongMessagesUseTheLengthModulo256)
{
    // SipHash puts only the low byte of the length in its final word: 300 is stored as 44.
    EXPECT_EQ(SipHasher24(K0, K1).Write(Counting(300)).Finalize(), 0x4b0b710db6117839ULL);
}

TEST(SipHash, HashShortcutsEqualTheGeneralHasher)
{
    const auto bytes = PatternBytes(32, 3);
    const uint256 hash{std::span<const uint8_t>(bytes)};
    for (uint64_t k0 : {K0, uint64_t{0x1234}}) {
        EXPECT_EQ(SipHash24OfHash(k0, K1, hash), SipHasher24(k0, K1).Write(bytes).Finalize());
        for (uint32_t extra : {0u, 1u, 0xdeadbeefu}) {
            // Spelled out by shifts so that the order doesn't depend on the host: 0xdeadbeef
            // becomes ef be ad de, making a 36-byte message with the hash.
            const unsigned char le[4] = {static_cast<unsigned char>(extra), static_cast<unsigned char>(extra >> 8),
                                         static_cast<unsigned char>(extra >> 16), static_cast<unsigned char>(extra >> 24)};
            EXPECT_EQ(SipHash24OfHashWithExtra(k0, K1, hash, extra), SipHasher24(k0, K1).Write(bytes).Write(le).Finalize());
        }
    }
}

/** A copy of some bytes that ends where an inaccessible page begins: reading one byte past them faults. */
class GuardedBytes
{
public:
    explicit GuardedBytes(const std::vector<uint8_t>& bytes)
    {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        // Rounds the data up to whole pages and adds one guard page. With 4096-byte pages, 119
        // bytes give 4096 + 4096, and the data starts at offset 3977. Empty input gets the guard
        // page alone.
        m_size = (bytes.size() + page - 1) / page * page + page;
        void* map = mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) throw std::runtime_error("mmap");
        m_map = static_cast<unsigned char*>(map);
        if (mprotect(m_map + m_size - page, page, PROT_NONE) != 0) throw std::runtime_error("mprotect");
        m_data = m_map + m_size - page - bytes.size();
        if (!bytes.empty()) std::memcpy(m_data, bytes.data(), bytes.size());
        m_bytes = {m_data, bytes.size()};
    }
    ~GuardedBytes() { munmap(m_map, m_size); }
    // The destructor unmaps the region, so a copy would unmap it a second time.
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;

    // The view is valid only while this object lives.
    std::span<const unsigned char> Span() const { return m_bytes; }

private:
    unsigned char* m_map{nullptr};
    unsigned char* m_data{nullptr};
    size_t m_size{0};
    std::span<const unsigned char> m_bytes;
};

/** Runs a body once with each SipHash24Uniform kernel this processor has, restoring the default after. */
class SipHashUniformKernels : public ::testing::Test
{
protected:
    // The kernel selection outlives the fixture object, so it is reset here even if an exception
    // left the loop with a narrower one in force.
    ~SipHashUniformKernels() override { SelectSipHashLanesImplementation(SIPHASH_LANES_ALL); }

    template <class F>
    void ForEachKernel(F&& body)
    {
        std::set<std::string> done;
        for (const unsigned permitted : {0u, unsigned{SIPHASH_LANES_AVX2}, unsigned{SIPHASH_LANES_ALL}}) {
            const std::string name = SelectSipHashLanesImplementation(permitted);
            // Kernels are told apart by the returned name, so a repeated name means this body has
            // already run.
            if (!done.insert(name).second) continue; // not on this processor: an earlier run covered the fallback
            SCOPED_TRACE(name);
            body();
        }
    }
};

TEST_F(SipHashUniformKernels, PaperVectorsForEveryMessageOfABatch)
{
    ForEachKernel([] {
        const struct {
            size_t len;
            uint64_t hash;
        } cases[] = {{0, 0x726fdb47dd0e0e31ULL}, {1, 0x74f839c593dc67fdULL},  {7, 0xab0200f58b01d137ULL},
                     {8, 0x93f5f5799a932462ULL}, {15, 0xa129ca6149be45e5ULL}, {63, 0x958a324ceb064572ULL},
                     {300, 0x4b0b710db6117839ULL}};
        for (const auto& c : cases) {
            // Seventeen copies: two full groups of eight lanes, four of four, and one message left over.
            std::vector<uint8_t> bytes;
            for (int i = 0; i < 17; ++i) {
                const auto msg = Counting(c.len);
                bytes.insert(bytes.end(), msg.begin(), msg.end());
            }
            const GuardedBytes data{bytes};
            std::vector<uint64_t> out(17);
            // The message count comes from out.size(): for length 0 the data is empty, yet 17
            // hashes are still due.
            SipHash24Uniform(K0, K1, data.Span(), c.len, out);
            for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], c.hash) << c.len << " message " << i;
        }
    });
}

TEST_F(SipHashUniformKernels, EqualsTheGeneralHasherOnRandomMessages)
{
    ForEachKernel([] {
        // Seeded inside the body, so each kernel gets the same keys and messages.
        std::mt19937_64 rng(20261219);
        std::vector<size_t> lengths;
        // Covers each tail of 0 to 7 bytes after zero to eight whole words, and 72 itself; the
        // longer lengths below straddle 256, where the length byte wraps.
        for (size_t len = 0; len <= 72; ++len) lengths.push_back(len);
        for (size_t len : {127, 255, 256, 257, 300}) lengths.push_back(len);
        for (const size_t len : lengths) {
            for (const size_t count : {0, 1, 3, 4, 5, 7, 8, 9, 12, 16, 17, 31, 33}) {
                const uint64_t k0 = rng(), k1 = rng();
                std::vector<uint8_t> bytes(len * count);
                for (auto& b : bytes) b = static_cast<uint8_t>(rng());
                // The data ends at an inaccessible page, so a kernel reading past the last message faults.
                const GuardedBytes data{bytes};
                std::vector<uint64_t> out(count);
                SipHash24Uniform(k0, k1, data.Span(), len, out);
                for (size_t i = 0; i < count; ++i) {
                    // A failed ASSERT returns from this lambda only, so the remaining kernels
                    // still run.
                    ASSERT_EQ(out[i], SipHasher24(k0, k1).Write(std::span(bytes).subspan(i * len, len)).Finalize())
                        << "length " << len << ", count " << count << ", message " << i;
                }
            }
        }
    });
}

TEST(SipHashDeathTest, UniformNeedsTheDataOfEveryMessage)
{
    const auto msg = Counting(20);
    uint64_t out[3];
    // Three messages of 8 bytes need 24 bytes, but msg has 20. The pattern is a regular
    // expression, hence the escaped parentheses and asterisk.
    EXPECT_DEATH(SipHash24Uniform(K0, K1, msg, 8, out), "data.size\\(\\) == out.size\\(\\) \\* len");
}

TEST(SipHashDeathTest, WriteUint64NeedsWholeWords)
{
    SipHasher24 h(K0, K1);
    const unsigned char one[1] = {1};
    // One pending byte makes the count 1, which is not a multiple of 8.
    h.Write(one);
    EXPECT_DEATH(h.WriteUint64(1), "count % 8 == 0");
}

} // namespace
