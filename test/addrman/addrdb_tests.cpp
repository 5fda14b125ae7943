/*
 * Tests how the address manager is stored: the serialised body, the peers.dat file around it and
 * the anchors file. The first tests work on streams in memory, writing a filled AddrMan or a
 * hand-made header and reading it into a new one. The later ones go through LoadAddrman,
 * SavePeerAddresses, DumpAnchors and ReadAnchors in a temporary directory, damage the files and
 * check results, log lines and what is left on disk. The fixture fixes the clock and makes that
 * directory.
 */
#include <addrdb.h>
#include <addrman.h>
#include <chainparams.h>
#include <common/args.h>
#include <hash.h>
#include <netbase.h>
#include <netgroup.h>
#include <random.h>
#include <streams.h>
#include <util/fs.h>
#include <util/time.h>
#include <util/logging_test_util.h>

#include <gtest/gtest.h>

#include <cassert>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Serves as both the mocked current time and the time stamp of each test address, so the addresses
// have age zero whenever the tests run.
constexpr int64_t ADDRDB_TEST_NOW{1700000000};

CAddress AddrDbTestAddr(int n)
{
    const std::string text{ToString(static_cast<long long>(1 + n / 62500)) + "." +
                           ToString(static_cast<long long>((n / 250) % 250)) + "." +
                           ToString(static_cast<long long>(n % 250)) + ".1"};
    const auto addr{ResolveHost(text, /*allow_lookup=*/false, SystemNameLookup)};
    assert(addr);
    return CAddress{CService{*addr, 8333}, 1, ADDRDB_TEST_NOW};
}

std::vector<unsigned char> AddrDbTestRead(const fs::path& path)
{
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

void AddrDbTestWrite(const fs::path& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A body with the given header fields and nothing else.
DataStream AddrDbTestHeader(uint8_t format, uint8_t compat, int32_t n_new, int32_t n_tried)
{
    DataStream s;
    // Layout by offset: format 0, compat 1, key 2 to 33, n_new from 34, n_tried from 38, and the
    // last integer 42 to 45. Tests that patch single bytes rely on it.
    s << format << compat;
    uint256 key;
    key.data()[0] = 7;
    s << key << n_new << n_tried << int32_t{1024 ^ (1 << 30)};
    return s;
}

// Returns the exception's text, or an empty string when reading succeeded. The stream comes by
// value because reading consumes it.
std::string AddrDbTestUnserializeError(const NetGroupManager& netgroup, DataStream s)
{
    AddrMan addrman{netgroup, true, 0};
    try {
        s >> addrman;
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

class AddrDbTest : public GlobalLogger
{
protected:
    NetGroupManager m_netgroup{std::vector<bool>{}};
    ArgsManager m_args;
    fs::path m_dir;
    fs::path m_peers;

    void SetUp() override
    {
        GlobalLogger::SetUp();
        m_logger.EnableCategoryFlags(VNLog::ADDRMAN);
        SetMockTime(ADDRDB_TEST_NOW);
        SelectChainParams(NetworkType::Main);
        m_args.AddArg("-datadir=<dir>", "", ArgsManager::ANY_VALUE, ArgGroup::GENERAL_OPTIONS);
        m_args.AddArg("-checkaddrman=<n>", "", ArgsManager::ANY_VALUE, ArgGroup::DEBUG_OPTIONS);
        m_args.AddArg("-test=<option>", "", ArgsManager::ANY_VALUE, ArgGroup::DEBUG_OPTIONS);
        // A random number below 2^30 in the name keeps parallel or aborted runs out of each
        // other's directory.
        m_dir = fs::temp_directory_path() /
                fs::PathFromString("addrdb_test_" + ToString(static_cast<long long>(FastRandomContext{}.NextBelow<uint32_t>(1u << 30))));
        fs::create_directories(m_dir);
        m_args.OverrideOption("-datadir", fs::PathToString(m_dir));
        m_args.OverrideOption("-test", "addrman");
        // Asked only after "-datadir" is overridden, otherwise the path would not lie below m_dir.
        m_peers = m_args.GetDataDirectory(true) / "peers.dat";
        fs::create_directories(m_peers.parent_path());
    }
    void TearDown() override
    {
        SetMockTime(0);
        fs::remove_all(m_dir);
        GlobalLogger::TearDown();
    }

    // A manager with entries in both tables.
    void Fill(AddrMan& addrman, int count)
    {
        for (int i = 0; i < count; ++i) {
            const CAddress addr{AddrDbTestAddr(i * 250)};
            addrman.Add({addr}, addr);
            if (i % 3 == 0) addrman.Good(addr);
        }
    }
};

TEST_F(AddrDbTest, BodyRoundTripKeepsEverySlot)
{
    AddrMan original{m_netgroup, true, 0};
    Fill(original, 300);
    DataStream s;
    s << original;
    ASSERT_GE(s.size(), 2u);
    EXPECT_EQ(std::to_integer<int>(s[0]), 4);
    // 0x24 is 36, that is 32 plus the lowest format whose readers can take the body, here 4. The
    // next test uses the same rule: 37 demands format 5.
    EXPECT_EQ(std::to_integer<int>(s[1]), 0x24);

    AddrMan copy{m_netgroup, true, 0};
    s >> copy;
    EXPECT_EQ(copy.CountAddresses(), original.CountAddresses());
    EXPECT_EQ(copy.CountAddresses(std::nullopt, false), original.CountAddresses(std::nullopt, false));
    for (const bool tried : {false, true}) {
        const auto a{original.ListEntries(tried)};
        const auto b{copy.ListEntries(tried)};
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i) {
            // The casts compare address and port only; the second members are then compared to
            // show that each entry kept its place.
            EXPECT_EQ(static_cast<const CService&>(a[i].first), static_cast<const CService&>(b[i].first));
            EXPECT_EQ(a[i].second, b[i].second);
        }
    }
    EXPECT_EQ(copy.CheckAddrman(), 0);
}

TEST_F(AddrDbTest, HeaderFieldsAreCheckedWithTheirTexts)
{
    struct Case {
        uint8_t format, compat;
        int32_t n_new, n_tried;
        const char* error;
    };
    // The first case has a format the reader knows, yet is refused for compat 37 alone. The
    // rejected counts sit one outside their limits: 65537, -1 and 16385.
    const Case cases[]{
        {4, 37, 0, 0,
         "Unsupported format of addrman database: 4. It is compatible with formats >=5, but the maximum supported by "
         "this version of Orrindel is 4."},
        {5, 37, 0, 0,
         "Unsupported format of addrman database: 5. It is compatible with formats >=5, but the maximum supported by "
         "this version of Orrindel is 4."},
        {4, 31, 0, 0, "Corrupted addrman database: The compat value (31) is lower than the expected minimum value 32."},
        {4, 36, 65537, 0, "Corrupt AddrMan serialization: nNew=65537, should be in [0, 65536]"},
        {4, 36, -1, 0, "Corrupt AddrMan serialization: nNew=-1, should be in [0, 65536]"},
        {4, 36, 0, 16385, "Corrupt AddrMan serialization: nTried=16385, should be in [0, 16384]"},
        // Counts at their limits are accepted; the records they announce are then missing.
        {4, 36, 65536, 16384, "end of data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const std::string error{AddrDbTestUnserializeError(m_netgroup, AddrDbTestHeader(c.format, c.compat, c.n_new, c.n_tried))};
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }

    // Format 5 with compat 36 reads as format 4.
    AddrMan original{m_netgroup, true, 0};
    Fill(original, 20);
    DataStream s;
    s << original;
    // Only the format byte changes; compat still says that a reader of format 4 can cope.
    s[0] = std::byte{5};
    AddrMan copy{m_netgroup, true, 0};
    s >> copy;
    EXPECT_EQ(copy.CountAddresses(), original.CountAddresses());
}

TEST_F(AddrDbTest, HostileBodiesFailCleanly)
{
    AddrMan original{m_netgroup, true, 0};
    Fill(original, 50);
    DataStream good;
    good << original;
    const std::vector<std::byte> bytes{good.begin(), good.end()};

    // Every truncation fails with an exception, never a crash.
    for (size_t len = 0; len < bytes.size(); len += 1 + len / 8) {
        // The step grows with the length (0 to 8 by one, then 10, 12, 14, 16, 19), which keeps the
        // number of reads small for a long body. The full length is never reached, so each read
        // must fail.
        DataStream s{std::span{bytes}.first(len)};
        EXPECT_FALSE(AddrDbTestUnserializeError(m_netgroup, std::move(s)).empty()) << len;
    }
    // Random bytes after a valid header, and random bytes altogether.
    FastRandomContext rng{true};
    for (int round = 0; round < 200; ++round) {
        // Odd rounds get a header, even rounds only noise. The count ranges reach slightly past
        // the limits of 65536 and 16384, so both accepted and rejected headers can occur.
        DataStream s{round % 2 ? AddrDbTestHeader(4, 36, static_cast<int32_t>(rng.NextBelow<uint32_t>(70000)),
                                                  static_cast<int32_t>(rng.NextBelow<uint32_t>(17000)))
                               : DataStream{}};
        std::vector<std::byte> noise(rng.NextBelow<uint32_t>(4000));
        rng.FillBytes(noise);
        s.write(noise);
        AddrDbTestUnserializeError(m_netgroup, std::move(s)); // must only throw or succeed
    }
    // A huge bucket count with little data ends at the end of the data.
    DataStream huge{AddrDbTestHeader(4, 36, 0, 0)};
    // Offsets 42 to 45 hold the last header integer in little-endian order, now 0x3fffffff.
    // Undoing the XOR with 1 << 30 gives 0x7fffffff, or 2147483647.
    huge[42] = std::byte{0xff};
    huge[43] = std::byte{0xff};
    huge[44] = std::byte{0xff};
    huge[45] = std::byte{0x3f};
    EXPECT_NE(AddrDbTestUnserializeError(m_netgroup, std::move(huge)), "");
}

TEST_F(AddrDbTest, PeersFileEnvelopeAndLoaderOutcomes)
{
    // Missing: a fresh manager and a new file that begins with the magic and the format bytes.
    auto loaded{LoadAddrman(m_netgroup, m_args)};
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(Logged("Creating peers.dat because the file was not found"));
    std::vector<unsigned char> file{AddrDbTestRead(m_peers)};
    const auto& magic{CurrentChainParams().MessageStart()};
    ASSERT_GE(file.size(), 6u + 32u);
    EXPECT_TRUE(std::equal(magic.begin(), magic.end(), file.begin()));
    EXPECT_EQ(file[4], 4);
    EXPECT_EQ(file[5], 0x24);
    // The file ends with the double SHA-256 of magic and body.
    const uint256 hash{Hash(std::span{file}.first(file.size() - 32))};
    EXPECT_TRUE(std::equal(hash.begin(), hash.end(), file.end() - 32));

    Fill(**loaded, 40);
    ASSERT_TRUE(SavePeerAddresses(m_args, **loaded));
    // Saving writes to this side file first; it must be gone afterwards.
    EXPECT_FALSE(fs::exists(m_peers.parent_path() / "peers.dat.new"));
    auto again{LoadAddrman(m_netgroup, m_args)};
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->CountAddresses(), (*loaded)->CountAddresses());

    const std::vector<unsigned char> saved{AddrDbTestRead(m_peers)};
    struct Case {
        const char* name;
        size_t offset;
        const char* error;
    };
    // Offset 8 is the third byte of the key, which starts at 4 + 2 = 6. The body still parses with
    // another key, and it is the checksum that catches the change.
    const Case cases[]{
        {"magic", 0, "Invalid network magic number"},
        {"bucket key", 8, "Checksum mismatch, data corrupted"},
        {"checksum", saved.size() - 1, "Checksum mismatch, data corrupted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> broken{saved};
        broken[c.offset] ^= 0x01;
        AddrDbTestWrite(m_peers, broken);
        const auto result{LoadAddrman(m_netgroup, m_args)};
        ASSERT_FALSE(result);
        const std::string text{util::ResultErrorText(result).untranslated};
        EXPECT_NE(text.find(std::string{"Invalid or corrupt peers.dat ("} + c.error + ")"), std::string::npos) << text;
        EXPECT_EQ(AddrDbTestRead(m_peers), broken) << "left as it was";
    }
    // Truncated: corrupt, not a crash.
    AddrDbTestWrite(m_peers, std::vector<unsigned char>(saved.begin(), saved.begin() + saved.size() / 2));
    EXPECT_FALSE(LoadAddrman(m_netgroup, m_args));

    // Compat 37: moved to peers.dat.bak and replaced by a fresh file.
    std::vector<unsigned char> newer{saved};
    // Byte 5 is compat. The checksum is not recomputed and so no longer fits, which shows that the
    // version refusal comes before the checksum check.
    newer[5] = 37;
    AddrDbTestWrite(m_peers, newer);
    // Lines of the earlier loads are dropped so that the match below can come only from this one.
    m_lines.clear();
    auto replaced{LoadAddrman(m_netgroup, m_args)};
    ASSERT_TRUE(replaced);
    EXPECT_EQ((*replaced)->CountAddresses(), 0u);
    EXPECT_EQ(AddrDbTestRead(m_peers.parent_path() / "peers.dat.bak"), newer);
    EXPECT_TRUE(Logged("Creating new peers.dat because the file version was not compatible"));
    EXPECT_EQ(AddrDbTestRead(m_peers)[5], 0x24);
}

TEST_F(AddrDbTest, FailedWriteKeepsTheOldFile)
{
    auto loaded{LoadAddrman(m_netgroup, m_args)};
    ASSERT_TRUE(loaded);
    const std::vector<unsigned char> before{AddrDbTestRead(m_peers)};
    // New entries make the manager differ from the file; without them an overwritten file could
    // look the same as before.
    Fill(**loaded, 10);
    fs::create_directories(m_peers.parent_path() / "peers.dat.new"); // the side file cannot be opened
    EXPECT_FALSE(SavePeerAddresses(m_args, **loaded));
    EXPECT_EQ(AddrDbTestRead(m_peers), before);
    EXPECT_TRUE(Logged("SerializeFileDB: Failed to open file"));
}

TEST_F(AddrDbTest, AnchorsRoundTripAndServeOneStart)
{
    const fs::path anchors{m_dir / "anchors.dat"};
    const std::vector<CAddress> list{AddrDbTestAddr(1), AddrDbTestAddr(70000)};
    DumpAnchors(anchors, list);
    ASSERT_TRUE(fs::exists(anchors));
    const std::vector<CAddress> read{ReadAnchors(anchors)};
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(static_cast<const CService&>(read[1]), static_cast<const CService&>(list[1]));
    EXPECT_EQ(read[1].nTime, list[1].nTime);
    EXPECT_FALSE(fs::exists(anchors)) << "deleted after reading";
    EXPECT_TRUE(ReadAnchors(anchors).empty());

    // A file with a huge count and no records: empty, deleted, no allocation of the count.
    std::vector<unsigned char> hostile(CurrentChainParams().MessageStart().begin(), CurrentChainParams().MessageStart().end());
    // The magic is right, so reading goes on to the count; neither records nor a checksum follow
    // it.
    for (unsigned char b : {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}) hostile.push_back(b);
    AddrDbTestWrite(anchors, hostile);
    EXPECT_TRUE(ReadAnchors(anchors).empty());
    EXPECT_FALSE(fs::exists(anchors));
}

} // namespace
