// Listing external signers: the answers of the "enumerate" request that are accepted, each refusal's message, the
// duplicate rule that ends the listing, and the names taken from "model".

#include <common/args_test_util.h>

#include <external_signer.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

// Each test stores an answer in the file "reply", has EnumerateSigners run a real shell script
// that prints it, and compares the resulting list or the exception's message.
class EnumerateSignersTest : public DataDirTest
{
protected:
    std::string m_command;

    void SetUp() override
    {
        DataDirTest::SetUp();
        // The program answers with the file "reply" beside it and records its arguments in "args".
        const fs::path program{m_dir / "signer"};
        // The script finds its directory through $0, so it works from any working directory. Each
        // run overwrites "args", so only the last request can be read back.
        WriteFile(program, "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/args\"\ncat \"$(dirname \"$0\")/reply\"\n");
        ::chmod(program.Utf8String().c_str(), 0755);
        m_command = program.Utf8String();
    }

    // The list is taken by value because EnumerateSigners adds to the vector it is given: a test
    // can seed it, and the test's own copy stays as it was.
    std::vector<ExternalSigner> List(const std::string& reply, std::vector<ExternalSigner> signers = {})
    {
        WriteFile(m_dir / "reply", reply + "\n");
        EXPECT_TRUE(ExternalSigner::EnumerateSigners(m_command, signers, "regtest"));
        return signers;
    }

    // Only std::runtime_error is caught, so another exception type fails the test by escaping. An
    // accepted answer records a failure and returns an empty string.
    std::string Refusal(const std::string& reply)
    {
        WriteFile(m_dir / "reply", reply + "\n");
        std::vector<ExternalSigner> signers;
        try {
            ExternalSigner::EnumerateSigners(m_command, signers, "regtest");
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        ADD_FAILURE() << "accepted " << reply;
        return {};
    }

    // Flattens the list in order, so one comparison covers count, order and names: one signer
    // gives "00000001:m;" and an empty list gives "".
    static std::string Summary(const std::vector<ExternalSigner>& signers)
    {
        std::string out;
        for (const ExternalSigner& s : signers) out += s.m_master_fingerprint + ":" + s.m_model_name + ";";
        return out;
    }
};

TEST_F(EnumerateSignersTest, AcceptedAnswers)
{
    // A null "error" counts as no error, and a "model" that is missing or not a string leaves the
    // name empty without refusing the signer.
    const struct {
        const char* reply;
        const char* listed;
    } cases[]{
        {"[]", ""},
        {R"([{"fingerprint": "00000001", "model": "m"}])", "00000001:m;"},
        {R"([{"fingerprint": "0000000a", "error": null}])", "0000000a:;"},
        {R"([{"fingerprint": "00000001", "model": ""}, {"fingerprint": "00000002", "model": 5}])", "00000001:;00000002:;"},
        // A repeated fingerprint ends the listing: the element after it is not even looked at.
        {R"([{"fingerprint": "00000001"}, {"fingerprint": "00000002", "model": "b"}, {"fingerprint": "00000001"}, )"
         R"({"error": "never read"}])",
         "00000001:;00000002:b;"},
        // Case matters.
        {R"([{"fingerprint": "abcdef01"}, {"fingerprint": "ABCDEF01"}])", "abcdef01:;ABCDEF01:;"},
    };
    for (const auto& c : cases) EXPECT_EQ(Summary(List(c.reply)), c.listed) << c.reply;

    const std::vector<ExternalSigner> signers{List(R"([{"fingerprint": "00000001", "model": "m"}])")};
    // ASSERT ends the test here if the list has another size, so the indexing below never touches
    // a missing element.
    ASSERT_EQ(signers.size(), 1u);
    EXPECT_EQ(signers[0].m_command_line, m_command);
    EXPECT_EQ(signers[0].m_chain_name, "regtest");
    // The leading space is part of the result, which lets it be appended directly to a command
    // line.
    EXPECT_EQ(signers[0].NetworkArgument(), " --chain regtest");
    // The request carries neither a fingerprint nor the network.
    EXPECT_EQ(ReadFile(m_dir / "args"), "enumerate\n");
}

TEST_F(EnumerateSignersTest, SignersAlreadyListedTakePartInTheDuplicateRule)
{
    // The answer's 00000001 is appended after the seeded entry. Its 00000002 then matches that
    // entry and ends the listing, so 00000003 is not added and the old name "old" stays.
    std::vector<ExternalSigner> known{{"other", "main", "00000002", "old"}};
    EXPECT_EQ(Summary(List(R"([{"fingerprint": "00000001"}, {"fingerprint": "00000002"}, {"fingerprint": "00000003"}])",
                           known)),
              "00000002:old;00000001:;");
}

TEST_F(EnumerateSignersTest, Refusals)
{
    const std::string quoted{"'" + m_command + "'"};
    // The second case shows that a valid first element does not save the call: the error in the
    // next one still throws. "000001" is valid hex but too short, and gets the same message as a
    // bad digit. The last two messages come from the JSON code and so do not name the command.
    const struct {
        const char* reply;
        std::string message;
    } cases[]{
        {R"({"fingerprint": "00000001"})", quoted + " received invalid response, expected array of signers"},
        {R"([{"fingerprint": "00000001"}, {"error": "e"}])", quoted + " error: e"},
        {R"([{"error": 5}])", quoted + " error"},
        {R"([{"model": "m"}])", quoted + " received invalid response, missing signer fingerprint"},
        {R"([{"fingerprint": null}])", quoted + " received invalid response, missing signer fingerprint"},
        {R"([7])", quoted + " received invalid response, missing signer fingerprint"},
        {R"([{"fingerprint": "123"}])", quoted + " received invalid fingerprint: must be exactly 8 hex characters"},
        {R"([{"fingerprint": "0000000g"}])", quoted + " received invalid fingerprint: must be exactly 8 hex characters"},
        {R"([{"fingerprint": "000001"}])", quoted + " received invalid fingerprint: must be exactly 8 hex characters"},
        {R"([{"fingerprint": 1}])", "JSON value of type number is not of expected type string"},
        {"no json", "Unable to parse JSON: no json"},
    };
    for (const auto& c : cases) EXPECT_EQ(Refusal(c.reply), c.message) << c.reply;
}

} // namespace
