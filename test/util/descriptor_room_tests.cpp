// Room among the process's descriptors for the node's own files (util/descriptor_room.h): a block file's open that
// finds none free has the holder give some back and is tried once more, never truncating a file that exists; a
// wallet's is refused when the holder cannot give back what it lacks. The process's real limit, lowered for a test,
// and a holder that closes descriptors it took.

#include <util/descriptor_room.h>
#include <util/fs.h>
#include <util/fs_helpers.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace descriptor_room_tests {

/** A file of a fresh temporary directory, holding `text`. */
fs::path FileHolding(const std::string& text)
{
    std::string templ{(fs::temp_directory_path() / "orrindel_room_XXXXXX").Utf8String()};
    EXPECT_NE(::mkdtemp(templ.data()), nullptr);
    const fs::path path{fs::PathFromString(templ) / "blk00000.dat"};
    FILE* file{fsbridge::fopen(path, "wb")};
    EXPECT_NE(file, nullptr);
    std::fputs(text.c_str(), file);
    std::fclose(file);
    return path;
}

std::string Contents(const fs::path& path)
{
    FILE* file{fsbridge::fopen(path, "rb")};
    if (!file) return "(unreadable)";
    std::string text;
    for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
    std::fclose(file);
    return text;
}

/**
 * The process's limit lowered so that no descriptor is free, the last ones held by a holder registered to give
 * them back (each call asked for how many, and says how many it gave); everything put back at the end.
 */
class DescriptorRoomTest : public ::testing::Test
{
protected:
    std::vector<int> m_held;  //!< what the holder holds and gives back
    std::vector<int> m_taken; //!< what the rest of the process holds
    std::vector<std::pair<size_t, bool>> m_asked;
    size_t m_gives{SIZE_MAX}; //!< at most this many per call
    //! Run after each give-back, before the asker counts again: the rest of the process taking what was given.
    std::function<void()> m_after_give;
    rlimit m_old{};

    void TearDown() override
    {
        util::SetDescriptorGiver({});
        for (const int fd : m_held) ::close(fd);
        for (const int fd : m_taken) ::close(fd);
        if (m_old.rlim_cur != 0) ::setrlimit(RLIMIT_NOFILE, &m_old);
        if (!m_dir.empty()) fs::remove_all(m_dir);
    }

    /** Lowers the limit to what is open now and `free` more, and has the holder hold `held` of those. */
    void Fill(int free, int held)
    {
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &m_old), 0);
        rlimit low{m_old};
        low.rlim_cur = static_cast<rlim_t>(OpenFileDescriptorCount() + free);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        for (int i = 0; i < held; ++i) {
            const int fd{::open("/dev/null", O_RDONLY)};
            ASSERT_GE(fd, 0);
            m_held.push_back(fd);
        }
        util::SetDescriptorGiver([this](size_t count, bool keep_floor) {
            m_asked.emplace_back(count, keep_floor);
            size_t given{0};
            while (given < count && given < m_gives && !m_held.empty()) {
                ::close(m_held.back());
                m_held.pop_back();
                ++given;
            }
            if (m_after_give) m_after_give();
            return given;
        });
    }

    /** Takes every descriptor still free for the rest of the process. */
    void TakeTheRest()
    {
        while (true) {
            const int fd{::open("/dev/null", O_RDONLY)};
            if (fd < 0) break;
            m_taken.push_back(fd);
        }
    }

    fs::path Path(const std::string& text)
    {
        const fs::path path{FileHolding(text)};
        m_dir = path.parent_path();
        return path;
    }

    fs::path m_dir;
};

TEST_F(DescriptorRoomTest, ABlockFileOpenWithoutADescriptorIsTriedAgainOnceSomeWereGivenBack)
{
    const fs::path path{Path("block")};
    Fill(/*free=*/20, /*held=*/20);
    TakeTheRest();
    FILE* file{util::FopenGivenDescriptors(path, "rb+")};
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    // Below the holder's floor if need be: the node cannot do without its block files.
    ASSERT_EQ(m_asked.size(), 1u);
    EXPECT_EQ(m_asked[0], (std::pair<size_t, bool>{util::DESCRIPTORS_KEPT_FREE, false}));
    EXPECT_EQ(Contents(path), "block");
}

TEST_F(DescriptorRoomTest, ARetryThatWouldTruncateAFileThatExistsIsNotMadeAndNothingGivenBackMeansNoRetry)
{
    const fs::path path{Path("block")};
    Fill(/*free=*/20, /*held=*/20);
    TakeTheRest();
    errno = 0;
    EXPECT_EQ(util::FopenGivenDescriptors(path, "wb+"), nullptr);
    EXPECT_EQ(errno, EMFILE);
    EXPECT_EQ(m_asked.size(), 1u);
    // Descriptors were given back, and still the file holds what it held.
    EXPECT_EQ(Contents(path), "block");
    // A missing file is made on the retry.
    const fs::path missing{m_dir / "rev00000.dat"};
    TakeTheRest();
    FILE* made{util::FopenGivenDescriptors(missing, "wb+")};
    ASSERT_NE(made, nullptr);
    std::fclose(made);
    EXPECT_EQ(m_asked.size(), 2u);
    // A holder with nothing to give: no second try, and the system's reason as the first try met it.
    m_gives = 0;
    TakeTheRest();
    errno = 0;
    EXPECT_EQ(util::FopenGivenDescriptors(path, "rb+"), nullptr);
    EXPECT_EQ(errno, EMFILE);
    EXPECT_EQ(m_asked.size(), 3u);
}

TEST_F(DescriptorRoomTest, AnOpenThatFailsForAnotherReasonAsksForNothing)
{
    Fill(/*free=*/40, /*held=*/0);
    errno = 0;
    EXPECT_EQ(util::FopenGivenDescriptors(fs::temp_directory_path() / "orrindel_room_missing" / "blk00000.dat", "rb+"),
              nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(m_asked.empty());
}

TEST_F(DescriptorRoomTest, AWalletsFilesAreRefusedUnlessTheyLeaveSixteenFreeOnceTheHolderGaveBackDownToItsFloor)
{
    constexpr int64_t WALLET{2};
    // Plenty free: nothing asked.
    Fill(/*free=*/60, /*held=*/10);
    EXPECT_TRUE(util::MakeDescriptorRoom(WALLET));
    EXPECT_TRUE(m_asked.empty());
    // Ten free: the holder is asked for what lacks, keeping its floor, and gives it.
    TakeTheRest();
    for (int i = 0; i < 10; ++i) {
        ::close(m_taken.back());
        m_taken.pop_back();
    }
    EXPECT_TRUE(util::MakeDescriptorRoom(WALLET));
    ASSERT_EQ(m_asked.size(), 1u);
    // What lacks of two and sixteen (a count of what is free may miss one the process holds above its limit).
    EXPECT_GE(m_asked[0].first, 8u);
    EXPECT_TRUE(m_asked[0].second);
    // A holder near its floor gives less than lacks: asked again for what still lacks until it gives nothing, and
    // refused then; one at its floor is asked once.
    TakeTheRest();
    ASSERT_FALSE(m_held.empty());
    m_gives = 3;
    EXPECT_FALSE(util::MakeDescriptorRoom(WALLET));
    EXPECT_TRUE(m_held.empty());
    ASSERT_EQ(m_asked.size(), 3u);
    EXPECT_LE(m_asked[2].first, m_asked[1].first);
    m_gives = 0;
    EXPECT_FALSE(util::MakeDescriptorRoom(WALLET));
    EXPECT_EQ(m_asked.size(), 4u);
    // Nothing promised is left once refused.
    EXPECT_EQ(util::PromisedDescriptors(), 0);
    // Nobody to ask: refused as well.
    util::SetDescriptorGiver({});
    EXPECT_FALSE(util::MakeDescriptorRoom(WALLET));
    const std::string text{util::DescriptorLackText()};
    EXPECT_NE(text.find("Too many open files"), std::string::npos) << text;
    EXPECT_NE(text.find("ulimit -n"), std::string::npos) << text;
}

TEST_F(DescriptorRoomTest, WhatOthersTookOfWhatWasGivenBackIsAskedForAgainAndTheRoomStaysPromisedWhileItLives)
{
    constexpr int64_t WALLET{2};
    Fill(/*free=*/60, /*held=*/60);
    TakeTheRest();
    // The first give-back is taken by the rest of the process before the asker counts again (a flood of
    // connections, another file): asked again for what still lacks, and the room is made.
    size_t gives{0};
    m_after_give = [&] {
        if (++gives == 1) TakeTheRest();
    };
    {
        const util::DescriptorRoom room{util::MakeDescriptorRoom(WALLET)};
        EXPECT_TRUE(room);
        // Twice, or once more where a count misses one the process holds above its limit.
        EXPECT_GE(m_asked.size(), 2u);
        EXPECT_LE(m_asked.size(), 3u);
        EXPECT_EQ(util::PromisedDescriptors(), WALLET);
    }
    EXPECT_EQ(util::PromisedDescriptors(), 0);
    // A block file whose retry finds none again, taken meanwhile: the holder is asked again, below its floor.
    const fs::path path{Path("block")};
    m_asked.clear();
    gives = 0;
    TakeTheRest();
    size_t promised_while_asked{0};
    m_after_give = [&] {
        promised_while_asked = static_cast<size_t>(util::PromisedDescriptors());
        if (++gives == 1) TakeTheRest();
    };
    FILE* file{util::FopenGivenDescriptors(path, "rb+")};
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    EXPECT_EQ(m_asked.size(), 2u);
    EXPECT_EQ(promised_while_asked, 1u);
    EXPECT_EQ(util::PromisedDescriptors(), 0);
    EXPECT_EQ(Contents(path), "block");
}

} // namespace descriptor_room_tests
