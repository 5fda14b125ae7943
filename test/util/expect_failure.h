#ifndef ORRINDEL_TEST_UTIL_EXPECT_FAILURE_H
#define ORRINDEL_TEST_UTIL_EXPECT_FAILURE_H

#include <gtest/gtest.h>

#include <functional>
#include <ios>
#include <stdexcept>
#include <string>

/** Runs f and expects a std::ios_base::failure whose what() is exactly message. */
template <typename F>
void ExpectFailure(F&& f, const std::string& message)
{
    try {
        f();
        ADD_FAILURE() << "expected failure: " << message;
    } catch (const std::ios_base::failure& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

/** The text of the std::runtime_error that call throws; a test failure, and an empty text, when it throws none. */
inline std::string RuntimeErrorText(const std::function<void()>& call)
{
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    ADD_FAILURE() << "no exception";
    return {};
}

#endif // ORRINDEL_TEST_UTIL_EXPECT_FAILURE_H
