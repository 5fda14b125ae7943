// Helpers shared by the storage tests: a private scratch directory per test.

#ifndef ORRINDEL_TEST_STORAGE_STORAGE_TEST_UTIL_H
#define ORRINDEL_TEST_STORAGE_STORAGE_TEST_UTIL_H

#include <random.h>
#include <util/fs.h>

#include <gtest/gtest.h>

#include <string>

//! A directory under the system's temporary directory, removed with everything in it at the end of the test.
class ScratchDir
{
public:
    ScratchDir()
    {
        const auto* info{::testing::UnitTest::GetInstance()->current_test_info()};
        FastRandomContext rng;
        m_path = fs::temp_directory_path() /
                 fs::PathFromString(std::string{"orrindel_"} + info->test_suite_name() + "_" + info->name() + "_" +
                                    std::to_string(rng.Next64()));
        fs::create_directories(m_path);
    }
    ~ScratchDir()
    {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const fs::path& Path() const { return m_path; }

private:
    fs::path m_path;
};

#endif // ORRINDEL_TEST_STORAGE_STORAGE_TEST_UTIL_H
