// The external program runner: the first line of standard output as JSON, the exit code and first error line of a
// failed run, the word splitting without a shell, the input text, long answers, and a program that stops reading
// its input before all of it was written.

#include "args_test_util.h"

#include <common/run_command.h>
#include <json/json_value.h>
#include <util/procrun.h>

#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>
#include <string>

#include <sys/stat.h>

namespace {

class RunCommandParseJSONTest : public DataDirTest
{
protected:
    /** An executable shell script in the test directory; returns its path. */
    std::string Script(const std::string& name, const std::string& body)
    {
        const fs::path path{m_dir / name};
        WriteFile(path, "#!/bin/sh\n" + body + "\n");
        ::chmod(path.Utf8String().c_str(), 0755);
        return path.Utf8String();
    }

    static std::string Failure(const std::string& command, const std::string& input = {})
    {
        try {
            RunCommandParseJSON(command, input);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        ADD_FAILURE() << "no failure for " << command;
        return {};
    }
};

TEST_F(RunCommandParseJSONTest, EmptyCommandIsNullAndStartsNothing)
{
    EXPECT_TRUE(RunCommandParseJSON("").IsNull());
    EXPECT_TRUE(RunCommandParseJSON("", "input").IsNull());
}

TEST_F(RunCommandParseJSONTest, FirstLineOfOutputIsTheAnswer)
{
    const std::string answer{Script("answer", R"(echo '{"a": [1, "b"]}'; echo 'not json'; echo ignored >&2)")};
    EXPECT_EQ(RunCommandParseJSON(answer).WriteJson(), R"({"a":[1,"b"]})");

    // JSON on the second line after an empty first one, no output at all: the first line is what is parsed.
    EXPECT_EQ(Failure(Script("late", R"(echo; echo '[]')")), "Unable to parse JSON: ");
    EXPECT_EQ(Failure(Script("silent", "exit 0")), "Unable to parse JSON: ");
    EXPECT_EQ(Failure(Script("text", "printf 'x'")), "Unable to parse JSON: x");
}

TEST_F(RunCommandParseJSONTest, NonZeroExitGivesTheCodeAndFirstErrorLine)
{
    const std::string failing{Script("failing", R"(echo '[]'; printf 'boom\nsecond\n' >&2; exit 1)")};
    EXPECT_EQ(Failure(failing), "RunCommandParseJSON error: process(" + failing + ") returned 1: boom\n");
    EXPECT_EQ(Failure(failing + " enumerate"),
              "RunCommandParseJSON error: process(" + failing + " enumerate) returned 1: boom\n");
    const std::string killed{Script("killed", "kill -9 $$")};
    EXPECT_EQ(Failure(killed), "RunCommandParseJSON error: process(" + killed + ") returned 137: \n");
}

TEST_F(RunCommandParseJSONTest, WordsAreCutAtSpacesAndTabsWithoutAShell)
{
    const std::string args{Script("args", R"(printf '['; sep=''; for a in "$@"; do printf '%s"%s"' "$sep" "$a"; sep=,; done; echo ']')")};
    EXPECT_EQ(RunCommandParseJSON(args + " one\ttwo").WriteJson(), R"(["one","two"])");
    // Two separators in a row give an empty word, as does a separator at the end.
    EXPECT_EQ(RunCommandParseJSON(args + "  one ").WriteJson(), R"(["","one",""])");
    // Shell syntax is just text.
    EXPECT_EQ(RunCommandParseJSON(args + " $HOME;x |y").WriteJson(), R"(["$HOME;x","|y"])");
    // A program path cut at a space names a program that does not exist.
    try {
        RunCommandParseJSON((m_dir / "no such").Utf8String());
        ADD_FAILURE() << "started";
    } catch (const procrun::OSError& e) {
        EXPECT_EQ(std::string{e.what()}.rfind("posix_spawnp: ", 0), 0u) << e.what();
    }
}

TEST_F(RunCommandParseJSONTest, InputTextIsReadThenEndOfInput)
{
    const std::string echo_input{Script("echo_input", "cat")};
    EXPECT_EQ(RunCommandParseJSON(echo_input, R"({"psbt": "cHNidP8="})").WriteJson(), R"({"psbt":"cHNidP8="})");
    const std::string quoted{Script("quoted", R"sh(printf '"%s"\n' "$(cat)")sh")};
    EXPECT_EQ(RunCommandParseJSON(quoted, "signtx cHNidP8=").get_str(), "signtx cHNidP8=");
    EXPECT_EQ(RunCommandParseJSON(quoted).get_str(), "");
}

TEST_F(RunCommandParseJSONTest, LongAnswersAreReadCompletely)
{
    // A 20000-byte string on the first line.
    const std::string long_answer{Script("long", R"(printf '"'; head -c 19998 /dev/zero | tr '\0' 'a'; printf '"\n')")};
    EXPECT_EQ(RunCommandParseJSON(long_answer).get_str(), std::string(19998, 'a'));
}

TEST_F(RunCommandParseJSONTest, AProgramThatStopsReadingFailsTheRunAndThisProcessGoesOn)
{
    // The default SIGPIPE action would end this test process at the write.
    const auto previous{std::signal(SIGPIPE, SIG_DFL)};
    const std::string input(1 << 20, 'p');
    const std::string quits{Script("quits", "echo '[]'")};
    EXPECT_EQ(Failure(quits, input),
              "RunCommandParseJSON error: process(" + quits + ") did not read its input: Broken pipe (32)\n");
    // A non-zero exit is reported first: it says more than the write failure it caused.
    const std::string fails{Script("fails", "echo nope >&2; exit 2")};
    EXPECT_EQ(Failure(fails, input), "RunCommandParseJSON error: process(" + fails + ") returned 2: nope\n");
    std::signal(SIGPIPE, previous);
}

} // namespace
