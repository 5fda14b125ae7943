#include <net/allocation_counter.h>
#include <net/asmap_test_util.h>

#include <util/asmap.h>
#include <util/fs.h>
#include <util/logging_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

using asmap_test::Bits;

namespace {

Bits Input(bool first_bit)
{
    Bits ip(128, false);
    ip[0] = first_bit;
    return ip;
}

uint32_t Lookup(const Bits& program, const Bits& ip)
{
    bool bits[128];
    std::copy(ip.begin(), ip.end(), bits);
    return AsmapLookup(program, bits);
}

Bits FromFileBytes(const std::string& bytes)
{
    Bits bits;
    for (const char c : bytes) {
        for (int i = 0; i < 8; ++i) bits.push_back((static_cast<unsigned char>(c) >> i) & 1);
    }
    return bits;
}

/** RETURN 1 padded to whole bytes: 17 program bits and 7 padding bits. */
Bits ReturnOneFile()
{
    Bits program;
    asmap_test::Return(program, 1);
    EXPECT_EQ(program.size(), 17u);
    return FromFileBytes(asmap_test::FileBytes(program));
}

} // namespace

TEST(Asmap, ReturnOnlyProgramAndItsPadding)
{
    const Bits program = ReturnOneFile();
    ASSERT_EQ(program.size(), 24u);
    EXPECT_TRUE(ValidateAsmap(program, 128));
    EXPECT_EQ(Lookup(program, Input(false)), 1u);
    EXPECT_EQ(Lookup(program, Bits(128, true)), 1u);

    Bits padding_set = program;
    padding_set[20] = true;
    EXPECT_FALSE(ValidateAsmap(padding_set, 128));
    Bits extra_byte = program;
    extra_byte.resize(32, false); // 15 padding bits
    EXPECT_FALSE(ValidateAsmap(extra_byte, 128));
    EXPECT_FALSE(ValidateAsmap(Bits(program.begin(), program.begin() + 16), 128)); // ends inside the number
    EXPECT_FALSE(ValidateAsmap({}, 128));
    EXPECT_FALSE(ValidateAsmap(program, -1));
}

TEST(Asmap, JumpProgram)
{
    Bits program;
    asmap_test::Jump(program, 17);
    asmap_test::Return(program, 1);
    asmap_test::Return(program, 2);
    ASSERT_EQ(program.size(), 42u);
    EXPECT_EQ(program[0], true);
    EXPECT_EQ(program[1], false);
    const Bits file = FromFileBytes(asmap_test::FileBytes(program));
    ASSERT_EQ(file.size(), 48u);
    EXPECT_TRUE(ValidateAsmap(file, 128));
    EXPECT_FALSE(ValidateAsmap(file, 0)); // no input bit for the jump
    EXPECT_TRUE(ValidateAsmap(file, 1));
    EXPECT_TRUE(ValidateAsmap(file, std::numeric_limits<int>::max())); // reserves nothing absurd
    EXPECT_EQ(Lookup(file, Input(false)), 1u);
    EXPECT_EQ(Lookup(file, Input(true)), 2u);

    // A jump past the end, or into the middle of the first return.
    Bits too_far;
    asmap_test::Jump(too_far, 60);
    asmap_test::Return(too_far, 1);
    asmap_test::Return(too_far, 2);
    EXPECT_FALSE(ValidateAsmap(too_far, 128));
    Bits inside;
    asmap_test::Jump(inside, 18);
    asmap_test::Return(inside, 1);
    asmap_test::Return(inside, 2);
    EXPECT_FALSE(ValidateAsmap(inside, 128));
}

TEST(Asmap, DefaultAndMatchRules)
{
    const auto valid = [](auto build) {
        Bits program;
        build(program);
        return ValidateAsmap(program, 128);
    };
    using namespace asmap_test;
    EXPECT_FALSE(valid([](Bits& p) { Default(p, 1), Default(p, 2), Return(p, 3); }));
    EXPECT_FALSE(valid([](Bits& p) { Default(p, 1), Return(p, 2); }));
    EXPECT_TRUE(valid([](Bits& p) { Default(p, 1), Match(p, {true}), Return(p, 2); }));
    EXPECT_FALSE(valid([](Bits& p) { Match(p, {true, false}), Match(p, {true}), Return(p, 2); }));
    EXPECT_TRUE(valid([](Bits& p) { Match(p, Bits(8, true)), Match(p, {true}), Return(p, 2); }));
    EXPECT_TRUE(valid([](Bits& p) { Match(p, {true}), Default(p, 4), Match(p, {true}), Return(p, 2); }));
    EXPECT_FALSE(valid([](Bits& p) { for (int i = 0; i < 17; ++i) Match(p, Bits(8, true)); Return(p, 2); }));

    Bits program;
    Match(program, {true, true});
    Default(program, 7);
    Match(program, {false});
    Return(program, 9);
    ASSERT_TRUE(ValidateAsmap(program, 128));
    Bits ip(128, false);
    EXPECT_EQ(Lookup(program, ip), 0u); // a mismatch before any default
    ip[0] = ip[1] = true;
    EXPECT_EQ(Lookup(program, ip), 9u);
    ip[2] = true;
    EXPECT_EQ(Lookup(program, ip), 7u);
}

TEST(Asmap, BuiltMapsAgreeWithTheirPrefixesAndLookUpWithoutAllocating)
{
    std::mt19937_64 rng{424242};
    std::vector<asmap_test::Prefix> prefixes;
    for (int i = 0; i < 300; ++i) {
        uint8_t bytes[16];
        for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
        Bits bits = asmap_test::PrefixOf(bytes, 1 + rng() % 40);
        if (std::any_of(prefixes.begin(), prefixes.end(), [&](const auto& p) { return p.bits == bits; })) continue;
        prefixes.push_back({bits, static_cast<uint32_t>(1 + rng() % 33000000)});
    }
    const Bits program = asmap_test::BuildAsmap(prefixes);
    ASSERT_TRUE(ValidateAsmap(program, 128));
    ASSERT_TRUE(ValidateAsmap(FromFileBytes(asmap_test::FileBytes(program)), 128));

    const size_t counted = net_test::AllocationCount();
    net_test::AllocateOnce();
    ASSERT_GT(net_test::AllocationCount(), counted); // the counter sees allocations

    for (int i = 0; i < 2000; ++i) {
        bool ip[128];
        for (bool& bit : ip) bit = rng() & 1;
        // The shortest listed prefix that holds the address: nested ones were dropped.
        uint32_t expected = 0;
        size_t best = 129;
        for (const auto& p : prefixes) {
            if (p.bits.size() < best && std::equal(p.bits.begin(), p.bits.end(), ip)) {
                expected = p.asn;
                best = p.bits.size();
            }
        }
        const size_t before = net_test::AllocationCount();
        const uint32_t asn = AsmapLookup(program, ip);
        EXPECT_EQ(net_test::AllocationCount(), before);
        ASSERT_EQ(asn, expected) << i;
    }
}

TEST(Asmap, RandomProgramsNeverCrashTheValidator)
{
    std::mt19937_64 rng{77};
    for (int i = 0; i < 20000; ++i) {
        Bits program(rng() % 200);
        for (size_t j = 0; j < program.size(); ++j) program[j] = rng() & 1;
        if (!ValidateAsmap(program, 128)) continue;
        bool ip[128];
        for (bool& bit : ip) bit = rng() & 1;
        AsmapLookup(program, ip); // a validated program returns on every path
    }
}

namespace {

class AsmapFileTest : public GlobalLogger
{
protected:
    fs::path m_dir;

    void SetUp() override
    {
        GlobalLogger::SetUp();
        std::string templ = (fs::temp_directory_path() / "orrindel_asmap_XXXXXX").Utf8String();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        m_dir = fs::PathFromString(templ);
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
        GlobalLogger::TearDown();
    }
    fs::path Write(const std::string& name, const std::string& bytes)
    {
        const fs::path path = m_dir / name;
        std::ofstream{path, std::ios::binary} << bytes;
        return path;
    }
};

} // namespace

TEST_F(AsmapFileTest, DecodeFiles)
{
    Bits program;
    asmap_test::Return(program, 1);
    const fs::path good = Write("good.map", asmap_test::FileBytes(program));
    EXPECT_EQ(DecodeAsmap(good), ReturnOneFile());
    EXPECT_TRUE(Logged("Opened asmap file \"" + fs::PathToString(good) + "\" (3 bytes) from disk"));

    EXPECT_TRUE(DecodeAsmap(m_dir / "missing.map").empty());
    EXPECT_TRUE(Logged("Failed to open asmap file from disk"));

    EXPECT_TRUE(DecodeAsmap(Write("empty.map", "")).empty());
    const fs::path bad = Write("bad.map", asmap_test::FileBytes(program) + std::string(1, '\0'));
    EXPECT_TRUE(DecodeAsmap(bad).empty());
    EXPECT_TRUE(Logged("Sanity check of asmap file \"" + fs::PathToString(bad) + "\" failed"));
}
