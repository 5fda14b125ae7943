/*
 * Lets tests of ArgsManager run command lines and configuration files against a throwaway
 * directory. Parse feeds words through ParseCommandLine, while the fixture creates the directory
 * and redirects XDG_DATA_HOME before each test, then undoes both. Tests write files below m_dir
 * and pass DataDirArg to Parse.
 */
#ifndef ORRINDEL_TEST_COMMON_ARGS_TEST_UTIL_H
#define ORRINDEL_TEST_COMMON_ARGS_TEST_UTIL_H

#include <common/args.h>
#include <util/fs.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

/** Parses the words as a command line after the program name; the error text, "" on success. */
inline std::string Parse(ArgsManager& args, const std::vector<std::string>& words)
{
    std::vector<const char*> argv{"orrindeld"};
    for (const std::string& w : words) argv.push_back(w.c_str());
    std::string error;
    const bool ok = args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error);
    // Success and an error text must exclude each other, so callers need only compare the returned
    // string.
    EXPECT_EQ(ok, error.empty()) << error;
    return error;
}

/** A fresh data directory per test, removed afterwards; $XDG_DATA_HOME points into it too. */
class DataDirTest : public ::testing::Test
{
protected:
    fs::path m_dir;

    void SetUp() override
    {
        std::string templ = (fs::temp_directory_path() / "orrindel_args_XXXXXX").Utf8String();
        // mkdtemp replaces the X characters in place, so the path is read back from `templ`
        // afterwards.
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        m_dir = fs::PathFromString(templ);
        // An unset variable leaves this empty, which tells TearDown to unset it again; a set but
        // empty one is restored as such.
        if (const char* old = std::getenv("XDG_DATA_HOME")) m_old_xdg = old;
        ::setenv("XDG_DATA_HOME", (m_dir / "xdg").Utf8String().c_str(), 1);
    }
    void TearDown() override
    {
        if (m_old_xdg) {
            ::setenv("XDG_DATA_HOME", m_old_xdg->c_str(), 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
        // Taking an error code keeps a failed removal from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    static void WriteFile(const fs::path& p, const std::string& content)
    {
        fs::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary);
        out << content;
        ASSERT_TRUE(out.good());
    }
    static std::string ReadFile(const fs::path& p)
    {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string DataDirArg() const { return "-datadir=" + m_dir.Utf8String(); }

private:
    std::optional<std::string> m_old_xdg;
};

#endif // ORRINDEL_TEST_COMMON_ARGS_TEST_UTIL_H
