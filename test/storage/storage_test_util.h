// Helpers shared by the storage tests: a private scratch directory per test.

#ifndef ORRINDEL_TEST_STORAGE_STORAGE_TEST_UTIL_H
#define ORRINDEL_TEST_STORAGE_STORAGE_TEST_UTIL_H

#include <random.h>
#include <util/fs.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include <unistd.h>

//! A directory under the system's temporary directory, removed with everything in it at the end of the test.
//!
//! A death test of the "threadsafe" style runs the test again in a new process that dies without unwinding, so a
//! directory of its own would never be removed: the first directory of a process therefore names itself in the
//! environment ("<pid>:<path>"), and a directory made in another process that inherited that name (the death test's
//! child) is made inside it, where the parent's removal takes it too.
class ScratchDir
{
public:
    ScratchDir()
    {
        const auto* info{::testing::UnitTest::GetInstance()->current_test_info()};
        FastRandomContext rng;
        std::string name{std::string{"orrindel_"} + info->test_suite_name() + "_" + info->name() + "_" +
                         std::to_string(rng.Next64())};
        // Parameterised tests are named "Prefix/Suite" and "Test/N": as path separators those would nest the
        // directory under parents that nothing removes.
        std::replace(name.begin(), name.end(), '/', '_');
        const std::string self{std::to_string(getpid())};
        const char* inherited{std::getenv(ENV_NAME)};
        const std::string parent{inherited ? inherited : ""};
        const size_t colon{parent.find(':')};
        if (colon != std::string::npos && parent.substr(0, colon) != self) {
            m_path = fs::PathFromString(parent.substr(colon + 1)) / fs::PathFromString(name);
        } else {
            m_path = fs::temp_directory_path() / fs::PathFromString(name);
            if (colon == std::string::npos) {
                setenv(ENV_NAME, (self + ":" + fs::PathToString(m_path)).c_str(), 1);
                m_named = true;
            }
        }
        fs::create_directories(m_path);
    }
    ~ScratchDir()
    {
        if (m_named) unsetenv(ENV_NAME);
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const fs::path& Path() const { return m_path; }

private:
    static constexpr const char* ENV_NAME{"ORRINDEL_TEST_SCRATCH_PARENT"};
    fs::path m_path;
    bool m_named{false};
};

#endif // ORRINDEL_TEST_STORAGE_STORAGE_TEST_UTIL_H
