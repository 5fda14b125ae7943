/*
 * Checks what a failed check or a caught exception reports, mostly down to the exact text.
 * CHECK_NONFATAL throws on failure while Assert aborts the process, and both hand their argument
 * back so that they can stand inside an expression. The last tests describe an exception, print
 * it, and compare that description with what reached standard error and the log lines gathered in
 * m_lines.
 */
#include <util/check.h>
#include <util/exception.h>

#include <clientversion.h>
#include <util/logging_test_util.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

TEST(NonFatalCheck, MessageHasAllSevenFields)
{
    // The caller supplies the condition, file, line and function; the error adds the program name,
    // version and report address.
    const NonFatalCheckError err{"cond", "src/f.cpp", 7, "G"};
    EXPECT_EQ(std::string{err.what()},
              "Internal bug detected: cond\nsrc/f.cpp:7 (G)\nOrrindel " + FullVersionString() +
                  "\nPlease report this issue here: " + PACKAGE_BUGREPORT + "\n");
    // Pins the full version text, so this line has to change with every version change.
    EXPECT_EQ(FullVersionString(), "v29.6.1.orrindel20261104");
}

TEST(NonFatalCheck, PassesTheVeryObjectThrough)
{
    int value = 3;
    int* ptr = &value;
    // Equal addresses show that the macro returns a reference to ptr itself and not a copy.
    EXPECT_EQ(&CHECK_NONFATAL(ptr), &ptr);
    auto owned = std::make_unique<int>(4);
    EXPECT_EQ(*CHECK_NONFATAL(owned), 4);
    // The pointer must still be owned by the variable after the check, so the macro may not move
    // from a named object.
    EXPECT_EQ(CHECK_NONFATAL(owned).get(), owned.get());
    const std::optional<int> zero{0};
    EXPECT_EQ(CHECK_NONFATAL(zero).value(), 0) << "only the optional's flag is tested";
}

TEST(NonFatalCheck, FailureNamesExpressionAndSite)
{
    const int* null_ptr = nullptr;
    // The check must stay exactly two lines below this one; any line put between them breaks the
    // expected location.
    const int line = __LINE__ + 2;
    try {
        CHECK_NONFATAL(null_ptr);
        FAIL() << "no throw";
    } catch (const NonFatalCheckError& e) {
        const std::string text = e.what();
        // A search from the end limited to position 0 succeeds only if the text starts with this
        // string.
        EXPECT_EQ(text.rfind("Internal bug detected: null_ptr\n", 0), 0u) << text;
        // GoogleTest places the body of a test in a method called TestBody, which is the function
        // name reported here.
        EXPECT_NE(text.find(std::string{__FILE__} + ":" + std::to_string(line) + " (TestBody)\n"), std::string::npos) << text;
    }
    std::unique_ptr<int> empty;
    EXPECT_THROW(CHECK_NONFATAL(empty), NonFatalCheckError);
    EXPECT_THROW(CHECK_NONFATAL(std::optional<int>{}), NonFatalCheckError);
    EXPECT_THROW(CHECK_NONFATAL(1 + 1 == 3), NonFatalCheckError);
    // In a lambda the function is "operator()".
    const auto in_lambda = [] { CHECK_NONFATAL(false); };
    try {
        in_lambda();
    } catch (const NonFatalCheckError& e) {
        EXPECT_NE(std::string{e.what()}.find(" (operator())\n"), std::string::npos);
    }
}

TEST(NonFatalCheck, EvaluatesTheConditionOnce)
{
    int calls = 0;
    // Each call changes the count, so a macro that used its argument twice would leave calls at 2.
    const auto next = [&calls] { return ++calls; };
    EXPECT_EQ(CHECK_NONFATAL(next()), 1);
    EXPECT_EQ(calls, 1);
}

TEST(NonFatalCheck, CheckedTemporaryOutlivesTheStatement)
{
    // The returned value must own the temporary: a reference into it would dangle here.
    const auto& held = CHECK_NONFATAL(std::make_unique<int>(9));
    EXPECT_EQ(*held, 9);
    // Assert must keep a temporary alive in the same way as CHECK_NONFATAL.
    const auto& opt = Assert(std::optional<std::string>{"kept"});
    EXPECT_EQ(*opt, "kept");
}

TEST(AssertionFailDeathTest, WritesOneReportLineAndAborts)
{
    // A death test runs the statement in a child process, so the abort does not end this one. The
    // pattern is a regular expression, hence the escapes, and its anchors allow no other output
    // around the line.
    EXPECT_DEATH(AssertionFail("util/fs.cpp", 42, "fopen", "!strcmp(mode, \"wbx\")"),
                 "^util/fs\\.cpp:42 fopen: Assertion `!strcmp\\(mode, \"wbx\"\\)' failed\\.\n$");
    const int* null_ptr = nullptr;
    EXPECT_DEATH((void)Assert(null_ptr), "Assertion `null_ptr' failed");
    int value = 1;
    EXPECT_EQ(Assert(&value), &value);
}

TEST(ExceptionReport, DescribesKnownAndUnknownExceptions)
{
    const std::runtime_error err{"boom"};
    const std::string known = DescribeException(&err, "scheduler");
    // St13runtime_error is the encoded type name that GCC and Clang give for std::runtime_error,
    // 13 being the length of the name. The spaces before each line break belong to the expected
    // text.
    EXPECT_EQ(known.rfind("EXCEPTION: St13runtime_error       \nboom       \n", 0), 0u) << known;
    const std::string tail = " in scheduler       \n";
    // Must stop the test on failure: with a shorter text the subtraction below would wrap around.
    ASSERT_GT(known.size(), tail.size());
    EXPECT_EQ(known.substr(known.size() - tail.size()), tail);

    // A null pointer stands for an exception of unknown type, so only the place can be described.
    const std::string unknown = DescribeException(nullptr, "AppInit()");
    const size_t first_break = unknown.find('\n');
    EXPECT_EQ(unknown.substr(0, first_break + 1), "UNKNOWN EXCEPTION       \n");
    const std::string second = unknown.substr(first_break + 1);
    EXPECT_NE(second.find("test_util in AppInit()       \n"), std::string::npos) << second;
    EXPECT_EQ(second.find('\n'), second.size() - 1) << "exactly two lines";
}

using ExceptionReportLog = GlobalLogger;

TEST_F(ExceptionReportLog, PrintExceptionContinueWritesLogAndStandardErrorOnce)
{
    const std::logic_error err{"bad state"};
    const std::string description = DescribeException(&err, "net");
    // Capturing has to begin before the call, and GetCapturedStderr both ends it and returns the
    // text.
    testing::internal::CaptureStderr();
    PrintExceptionContinue(&err, "net");
    const std::string output = testing::internal::GetCapturedStderr();
    EXPECT_EQ(output, "\n\n************************\n" + description + "\n");
    // Counting matches allows for a prefix and unrelated log lines, yet still catches a report
    // that is logged twice.
    size_t found = 0;
    for (const std::string& line : m_lines) {
        if (line.find("\n\n************************\n" + description) != std::string::npos) ++found;
    }
    EXPECT_EQ(found, 1u) << "lines logged: " << m_lines.size();
}

TEST_F(GlobalLogger, PrintExceptionContinueLogsTheReportAsAWarning)
{
    const std::runtime_error err{"disk gone"};
    testing::internal::CaptureStderr();
    PrintExceptionContinue(&err, "loadblk");
    const std::string output = testing::internal::GetCapturedStderr();
    const std::string description = DescribeException(&err, "loadblk");
    EXPECT_EQ(output, "\n\n************************\n" + description + "\n");
    // The logger ends the line itself; the description's own last line break is kept.
    EXPECT_EQ(m_lines, std::vector<std::string>{"[warning] \n\n************************\n" + description});
}
