#ifndef ORRINDEL_TEST_UTIL_EXPECT_FAILURE_H
#define ORRINDEL_TEST_UTIL_EXPECT_FAILURE_H

#include <gtest/gtest.h>

#include <ios>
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

#endif // ORRINDEL_TEST_UTIL_EXPECT_FAILURE_H
