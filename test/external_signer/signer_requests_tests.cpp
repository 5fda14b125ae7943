// The requests about one device, run against the stand-in signer program (test/wallet/mock_signer.py) through the
// real program runner: the command lines and standard input the program receives, which PSBTs are sent at all, and
// which answers to "signtx" are taken, refused or passed on as the runner's errors.

#include <common/args_test_util.h>
#include <signing/regtest_signing_environment.h>
#include <util/expect_failure.h>

#include <addresstype.h>
#include <crypto/hex_base.h>
#include <external_signer.h>
#include <json/json_value.h>
#include <key.h>
#include <psbt.h>
#include <script/interpreter.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <streams.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

// The initializer runs during static initialization, before the tests start. GoogleTest takes
// ownership of the environment, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const g_signer_requests_environment =
    ::testing::AddGlobalTestEnvironment(new signing_test::RegtestSigningEnvironment);

// BIP 32 marks a hardened step by the top bit of the index: 84 | HARDENED is 0x80000054, written
// 84h in a descriptor.
constexpr uint32_t HARDENED{0x80000000};

/** A device: a master key from a fixed seed and the key at m/84'/1'/0'/0/0 below it, which the test pays to. */
struct Device {
    ExtPrivKey master;
    ExtPrivKey payment;
    // The master key's fingerprint and the path from it to `payment`. This is the record a PSBT
    // carries so that a signer can recognize its own key.
    KeyOriginInfo payment_origin;
    std::string fingerprint_hex;

    explicit Device(unsigned char seed_byte)
    {
        // All 32 seed bytes are equal, so a device has the same keys in every run, while different
        // seed bytes give unrelated devices.
        const std::vector<unsigned char> seed(32, seed_byte);
        master.SetFromSeed(seed);
        const CKeyID master_id{master.m_key.ComputePubKey().GetID()};
        // A BIP 32 fingerprint is the first four bytes of the key's 20-byte identifier, which
        // makes eight hex characters in `fingerprint_hex`.
        std::copy(master_id.begin(), master_id.begin() + 4, payment_origin.fingerprint.begin());
        payment_origin.path = {84 | HARDENED, 1 | HARDENED, 0 | HARDENED, 0, 0};
        // The walk starts at the master key and replaces `payment` by its child five times, once
        // for each path step.
        payment = master;
        for (const uint32_t step : payment_origin.path) {
            ExtPrivKey child;
            // EXPECT is used because the ASSERT macros return from the function, which a
            // constructor does not allow.
            EXPECT_TRUE(payment.DeriveChild(child, step));
            payment = child;
        }
        fingerprint_hex = EncodeHex(payment_origin.fingerprint);
    }

    CPubKey PaymentKey() const { return payment.m_key.ComputePubKey(); }
};

CScript PayToWitnessKeyHash(const CPubKey& key) { return ScriptForDestination(WitnessV0KeyHash{key.GetID()}); }

// A test calls Configure to fix the program's answers, makes requests through Signer, and then
// reads what the program recorded in m_dir. The PSBT helpers build what is sent and what a device
// would return for it.
class SignerRequestsTest : public DataDirTest
{
protected:
    const Device m_device{0x11};
    const Device m_other_device{0x22};
    std::string m_command;

    void SetUp() override
    {
        DataDirTest::SetUp();
        // The runner cuts the command text at spaces and tabs and knows no quoting.
        m_command = std::string{ORRINDEL_MOCK_SIGNER} + " --config " + (m_dir / "signer.json").Utf8String();
        ASSERT_EQ(m_command.find('\t'), std::string::npos);
        // The two permitted spaces are those around "--config". One more, from a path, would split
        // an argument in two. A failed ASSERT in SetUp also keeps the test body from running.
        ASSERT_EQ(std::count(m_command.begin(), m_command.end(), ' '), 2) << "paths must hold no space: " << m_command;
    }

    /** Writes the program's configuration: `requests` are the members for the requests, as JSON text. */
    void Configure(const std::string& requests)
    {
        // `requests` comes without outer braces because it is joined to "record_dir" in one
        // object. Each call replaces the whole configuration, so requests configured earlier are
        // gone.
        WriteFile(m_dir / "signer.json", R"({"record_dir": ")" + m_dir.Utf8String() + R"(", )" + requests + "}");
    }

    /** A file holding the PSBT in base64, for a "psbt_file" member; returns its path. */
    std::string PsbtFile(const std::string& name, const PartiallySignedTransaction& psbt)
    {
        const fs::path path{m_dir / name};
        WriteFile(path, EncodePsbtBase64(psbt) + "\n");
        return path.Utf8String();
    }

    ExternalSigner Signer(const std::string& chain = "regtest") const
    {
        return ExternalSigner{m_command, chain, m_device.fingerprint_hex, "mock"};
    }

    // Records stay in the directory between runs, so a caller that asks about one particular run
    // must remove the old record first.
    bool Ran(const std::string& request) const { return fs::exists(m_dir / (request + ".args")); }
    std::string RecordedArgs(const std::string& request) const { return ReadFile(m_dir / (request + ".args")); }
    std::string RecordedInput(const std::string& request) const { return ReadFile(m_dir / (request + ".stdin")); }

    /** Pays from one output of the device's payment key (input 0, its origin recorded) and one output of another
     *  device (input 1), with an origin of the other device on the change output too. */
    PartiallySignedTransaction PsbtToSign(CAmount pay = 6000) const
    {
        const CPubKey other_key{m_other_device.PaymentKey()};
        // The inputs hold 5000 + 3000 = 8000 and the outputs pay 6000 + 1500 = 7500 by default,
        // which leaves a fee of 500. `pay` can rise to 6500 before the outputs exceed the inputs.
        const std::vector<CTxOut> spent{{5000, PayToWitnessKeyHash(m_device.PaymentKey())},
                                        {3000, PayToWitnessKeyHash(other_key)}};
        CMutableTransaction tx;
        tx.version = 2;
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0});
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 1});
        tx.vout.emplace_back(pay, PayToWitnessKeyHash(other_key));
        tx.vout.emplace_back(1500, PayToWitnessKeyHash(other_key));
        PartiallySignedTransaction psbt{PartiallySignedTransaction::FromTransaction(tx)};
        // A segwit signature commits to the amount and script being spent, which the unsigned
        // transaction does not contain, so each input must carry its spent output before
        // DeviceSigned can sign.
        for (size_t i = 0; i < spent.size(); ++i) psbt.inputs[i].witness_utxo = spent[i];
        psbt.inputs[0].bip32_derivs[m_device.PaymentKey()] = m_device.payment_origin;
        psbt.inputs[1].bip32_derivs[other_key] = m_other_device.payment_origin;
        // Only output 1 gets an origin. Output 0 stays without one, so a test can add the device's
        // own there.
        psbt.outputs[1].bip32_derivs[other_key] = m_other_device.payment_origin;
        return psbt;
    }

    /** What the device answers: the PSBT with its signature on input 0. */
    PartiallySignedTransaction DeviceSigned(PartiallySignedTransaction psbt) const
    {
        FlatSigningProvider provider;
        provider.keys[m_device.PaymentKey().GetID()] = m_device.payment.m_key;
        provider.pubkeys[m_device.PaymentKey().GetID()] = m_device.PaymentKey();
        // The shared signature-hash data is computed from the PSBT's transaction and spent
        // outputs, so this has to follow every edit of those.
        const PrecomputedTransactionData txdata{PrecomputePsbtData(psbt)};
        SignPsbtInput(provider, psbt, 0, &txdata, SIGHASH_ALL, nullptr, false);
        // The signature must remain a partial one. Were the input not signed, the tests of good
        // answers would hand over a PSBT without any signature.
        EXPECT_EQ(psbt.inputs[0].partial_signatures.size(), 1u);
        return psbt;
    }

    /** SignPsbt's error for a PSBT it must refuse; the caller's PSBT must come back unchanged. */
    std::string Refusal(const ExternalSigner& signer, const PartiallySignedTransaction& sent)
    {
        // SignPsbt gets a copy, so `sent` remains as the reference. Comparing the base64 forms
        // covers every serialized field at once.
        PartiallySignedTransaction psbt{sent};
        std::string error;
        EXPECT_FALSE(signer.SignPsbt(psbt, error));
        EXPECT_EQ(EncodePsbtBase64(psbt), EncodePsbtBase64(sent));
        return error;
    }
};

TEST_F(SignerRequestsTest, CommandLinesAndInputAsTheProgramReceivesThem)
{
    const PartiallySignedTransaction sent{PsbtToSign()};
    // The "getdescriptors" text needs the raw-string delimiter j because "wpkh(r)" contains a
    // parenthesis followed by a quote, which would end a plain raw string.
    Configure(R"("enumerate": {"reply": [{"fingerprint": ")" + m_device.fingerprint_hex + R"(", "model": "mock"}]},)"
              R"("displayaddress": {"reply": {"address": "bcrt1qshown"}},)"
              R"j("getdescriptors": {"receive": ["wpkh(r)"], "internal": ["wpkh(i)"]},)j"
              R"("signtx": {"psbt_file": ")" +
              PsbtFile("signed", DeviceSigned(sent)) + R"("})");
    const std::string& fingerprint{m_device.fingerprint_hex};

    // The program lists the device that the requests below then address.
    std::vector<ExternalSigner> signers;
    ExternalSigner::EnumerateSigners(m_command, signers, "regtest");
    ASSERT_EQ(signers.size(), 1u);
    EXPECT_EQ(signers[0].m_master_fingerprint, fingerprint);
    EXPECT_EQ(RecordedArgs("enumerate"), m_command + " enumerate");

    // The descriptor holds no space, so the program receives it as a single argument even though
    // the runner cuts at spaces.
    const std::string descriptor{"wpkh([" + fingerprint + "/84h/1h/0h/0/0]" + EncodeHex(m_device.PaymentKey()) +
                                 ")"};
    // The chain name comes from the signer object alone: "main" is passed on although the test
    // environment is regtest. Fingerprint and chain stand before the request word, and the
    // request's own options follow it.
    EXPECT_EQ(Signer("main").ShowAddress(descriptor).WriteJson(), R"({"address":"bcrt1qshown"})");
    EXPECT_EQ(RecordedArgs("displayaddress"),
              m_command + " --fingerprint " + fingerprint + " --chain main displayaddress --desc " + descriptor);
    EXPECT_EQ(RecordedInput("displayaddress"), "");

    EXPECT_EQ(Signer().FetchDescriptors(0).WriteJson(), R"j({"receive":["wpkh(r)"],"internal":["wpkh(i)"]})j");
    EXPECT_EQ(RecordedArgs("getdescriptors"),
              m_command + " --fingerprint " + fingerprint + " --chain regtest getdescriptors --account 0");
    EXPECT_EQ(RecordedInput("getdescriptors"), "");
    // The account number is written as signed decimal without a range check. This run also
    // overwrites the record of the previous "getdescriptors" request.
    Signer("test").FetchDescriptors(-3);
    EXPECT_TRUE(RecordedArgs("getdescriptors").ends_with(" --chain test getdescriptors --account -3"));

    // On success SignPsbt replaces its argument, so it works on a copy and `sent` is kept for
    // checking the standard input below.
    PartiallySignedTransaction psbt{sent};
    std::string error;
    ASSERT_TRUE(Signer().SignPsbt(psbt, error)) << error;
    // The request word reaches the program only on standard input, with one space and no line end after it.
    EXPECT_EQ(RecordedArgs("signtx"), m_command + " --stdin --fingerprint " + fingerprint + " --chain regtest");
    EXPECT_EQ(RecordedInput("signtx"), "signtx " + EncodePsbtBase64(sent));
}

TEST_F(SignerRequestsTest, DeviceAnswersToShowAndFetchAreNotExamined)
{
    // An "error" member, or a bare number where an object would be expected, comes back to the
    // caller as it is. SignPsbt differs: it turns an "error" string into a refusal.
    Configure(R"("displayaddress": {"reply": {"error": "not on this device"}}, "getdescriptors": {"reply": 5})");
    EXPECT_EQ(Signer().ShowAddress("raw(51)").WriteJson(), R"({"error":"not on this device"})");
    EXPECT_EQ(Signer().FetchDescriptors(0).WriteJson(), "5");
}

TEST_F(SignerRequestsTest, OnlyPsbtsWithAnInputOfTheDeviceAreSent)
{
    const PartiallySignedTransaction base{PsbtToSign()};
    // The taproot origins of a PSBT are keyed by the 32-byte x-only key, not by the 33-byte
    // compressed key used for the BIP 32 ones.
    const XOnlyPublicKey x_only{m_device.PaymentKey()};
    const struct {
        const char* name;
        std::function<void(PartiallySignedTransaction&)> edit;
        std::string fingerprint; //!< the signer's; empty for the device's own
        bool sent;
    } cases[]{
        {"BIP 32 origin on the first input", [](PartiallySignedTransaction&) {}, "", true},
        {"BIP 32 origin on a later input",
         [&](PartiallySignedTransaction& p) {
             // The device's origin moves to input 1 beside the other device's, so the search must
             // go past the first input and past a foreign origin.
             p.inputs[0].bip32_derivs.clear();
             p.inputs[1].bip32_derivs[m_device.PaymentKey()] = m_device.payment_origin;
         },
         "", true},
        {"taproot origin only",
         [&](PartiallySignedTransaction& p) {
             p.inputs[0].bip32_derivs.clear();
             // The value pairs a set of leaf hashes with the origin. Only the origin's fingerprint
             // has to match for the PSBT to be sent.
             p.inputs[0].taproot_bip32_derivs[x_only] = {{uint256::ONE}, m_device.payment_origin};
         },
         "", true},
        {"the fingerprint in capitals", [](PartiallySignedTransaction&) {}, ToUpperAscii(m_device.fingerprint_hex), true},
        {"no key origins at all",
         [](PartiallySignedTransaction& p) {
             for (PsbtInput& in : p.inputs) in.bip32_derivs.clear();
             for (PsbtOutput& out : p.outputs) out.bip32_derivs.clear();
         },
         "", false},
        {"origins of another device only",
         [&](PartiallySignedTransaction& p) { p.inputs[0].bip32_derivs.clear(); }, "", false},
        {"the device's origin on an output only",
         [&](PartiallySignedTransaction& p) {
             // An origin on an output says who can later spend it, not who can sign this
             // transaction, so it must not cause a request.
             p.inputs[0].bip32_derivs.clear();
             p.outputs[0].bip32_derivs[m_device.PaymentKey()] = m_device.payment_origin;
         },
         "", false},
        {"a fingerprint that is not hex", [](PartiallySignedTransaction&) {}, "zzzzzzzz", false},
        {"a fingerprint of two bytes that begin the origin's", [](PartiallySignedTransaction&) {},
         m_device.fingerprint_hex.substr(0, 4), false},
    };
    // The device refuses whatever it gets: what matters here is whether the program ran.
    Configure(R"("signtx": {"reply": {"error": "seen by the device"}})");
    for (const auto& c : cases) {
        // Without this, a record left by an earlier case would make Ran return true for a PSBT
        // that was never sent. Removing a file that does not exist is no error.
        fs::remove(m_dir / "signtx.args");
        PartiallySignedTransaction psbt{base};
        c.edit(psbt);
        const ExternalSigner signer{m_command, "regtest", c.fingerprint.empty() ? m_device.fingerprint_hex : c.fingerprint,
                                    ""};
        // Refusal fits both kinds of case, since SignPsbt fails either way: the configured device
        // error if the program ran, the mismatch text if it did not.
        const std::string error{Refusal(signer, psbt)};
        EXPECT_EQ(Ran("signtx"), c.sent) << c.name;
        if (c.sent) {
            EXPECT_EQ(error, "seen by the device") << c.name;
        } else {
            // The message repeats the fingerprint as the signer holds it, even when it is not hex,
            // and the whole PSBT in base64.
            EXPECT_EQ(error, "Signer fingerprint " + signer.m_master_fingerprint + " does not match any of the inputs:\n" +
                                 EncodePsbtBase64(psbt))
                << c.name;
        }
    }
}

TEST_F(SignerRequestsTest, UnusableAnswersAreRefusedAndLeaveThePsbt)
{
    const PartiallySignedTransaction sent{PsbtToSign()};
    const std::string signed_file{PsbtFile("signed", DeviceSigned(sent))};
    // A device that signed something else: another amount paid, or an output added.
    PartiallySignedTransaction more_output{sent};
    // A PSBT has one output record for each transaction output, so both lists grow together. The
    // total becomes 7600, still below the inputs' 8000.
    more_output.tx->vout.emplace_back(100, PayToWitnessKeyHash(m_device.PaymentKey()));
    more_output.outputs.emplace_back();
    // The signature is valid for the changed transaction, which pays 6500 instead of 6000, so the
    // refusal can only come from comparing the transaction with the one sent.
    const std::string other_amount_file{PsbtFile("other_amount", DeviceSigned(PsbtToSign(6500)))};
    const std::string more_output_file{PsbtFile("more_output", DeviceSigned(more_output))};
    DataStream trailing;
    sent.Serialize(trailing);
    // A complete PSBT with one byte after it decodes as base64 but must fail in the PSBT reader.
    trailing << uint8_t{0};
    const std::string trailing_byte{
        EncodeBase64(std::span{reinterpret_cast<const uint8_t*>(trailing.data()), trailing.size()})};

    // An "error" string wins even beside a properly signed PSBT. A number as "error" or "psbt", or
    // an array as the answer, gives the general message instead.
    const struct {
        std::string entry;
        std::string error;
    } cases[]{
        {R"({"reply": {"error": "User refused"}})", "User refused"},
        {R"({"reply": {"error": "User refused"}, "psbt_file": ")" + signed_file + R"("})", "User refused"},
        {R"({"reply": {"psbt": 5}})", "Unexpected result from signer"},
        {R"({"reply": {"error": 7}})", "Unexpected result from signer"},
        {R"({"reply": ["psbt"]})", "Unexpected result from signer"},
        {R"({"reply": {"psbt": "cHNidP8=x"}})", "TX decode failed invalid base64"},
        {R"({"reply": {"psbt": ")" + trailing_byte + R"("}})", "TX decode failed extra data after PSBT"},
        {R"({"psbt_file": ")" + other_amount_file + R"("})", "Unexpected result from signer"},
        {R"({"psbt_file": ")" + more_output_file + R"("})", "Unexpected result from signer"},
    };
    for (const auto& c : cases) {
        Configure(R"("signtx": )" + c.entry);
        // Beyond the error text, Refusal checks for each case that the caller's PSBT keeps its
        // former contents.
        EXPECT_EQ(Refusal(Signer(), sent), c.error) << c.entry;
    }
}

TEST_F(SignerRequestsTest, AcceptedAnswerReplacesThePsbtWhole)
{
    PartiallySignedTransaction sent{PsbtToSign()};
    // An unknown record that the answer will lack, to tell replacement from merging: a merge would
    // keep it.
    sent.unknown[{0x0F, 0x01}] = {0x02};
    // The device answers without the records it does not know and without the other device's origins.
    PartiallySignedTransaction answer{DeviceSigned(sent)};
    // The transaction itself is unchanged, so dropping these records does not make the answer
    // unacceptable.
    answer.unknown.clear();
    answer.inputs[1].bip32_derivs.clear();
    answer.outputs[1].bip32_derivs.clear();
    const std::string answer_file{PsbtFile("answer", answer)};

    // With the empty text the answer has no "reply" member. The other one ends in a comma so that
    // "psbt_file" can follow, and its null "error" must not count as a refusal.
    for (const std::string reply : {"", R"("reply": {"error": null}, )"}) {
        Configure(R"("signtx": {)" + reply + R"("psbt_file": ")" + answer_file + R"("})");
        PartiallySignedTransaction psbt{sent};
        std::string error;
        ASSERT_TRUE(Signer().SignPsbt(psbt, error)) << error;
        // The result equals the answer and not a union with `sent`, so a caller that needs records
        // the device drops must keep them itself.
        EXPECT_EQ(EncodePsbtBase64(psbt), EncodePsbtBase64(answer));
        EXPECT_TRUE(psbt.unknown.empty());
        EXPECT_TRUE(psbt.inputs[1].bip32_derivs.empty());
        EXPECT_EQ(psbt.inputs[0].partial_signatures.size(), 1u);
    }
}

TEST_F(SignerRequestsTest, RunnerErrorsPassThrough)
{
    const PartiallySignedTransaction sent{PsbtToSign()};
    const std::string signed_file{PsbtFile("signed", DeviceSigned(sent))};
    // The word "signtx" is missing from the command quoted in the error because it travels on
    // standard input.
    const std::string sign_command{m_command + " --stdin --fingerprint " + m_device.fingerprint_hex + " --chain regtest"};
    // The program writes two lines to standard error, but the message ends after the first. The
    // second case exits normally with text that is not JSON, so the parser's error appears
    // instead.
    const struct {
        std::string entry;
        std::string message;
    } cases[]{
        // The exit code decides even beside a good answer.
        {R"({"exit_code": 1, "stderr": "device unplugged\nsecond line\n", "psbt_file": ")" + signed_file + R"("})",
         "RunCommandParseJSON error: process(" + sign_command + ") returned 1: device unplugged\n"},
        {R"({"text": "psbt: cHNidP8="})", "Unable to parse JSON: psbt: cHNidP8="},
    };
    for (const auto& c : cases) {
        Configure(R"("signtx": )" + c.entry);
        PartiallySignedTransaction psbt{sent};
        std::string error;
        // Failures to run the program or to parse its output leave SignPsbt as exceptions, unlike
        // a device's refusal, which returns false and fills `error`. Callers have to handle both.
        EXPECT_EQ(RuntimeErrorText([&] { Signer().SignPsbt(psbt, error); }), c.message) << c.entry;
        EXPECT_EQ(EncodePsbtBase64(psbt), EncodePsbtBase64(sent));
    }

    Configure(R"("displayaddress": {"exit_code": 1, "stderr": "no device"}, "getdescriptors": {"text": ""})");
    // The configured text "no device" has no line end, yet the message has one: the runner ends
    // the line itself.
    EXPECT_EQ(RuntimeErrorText([&] { Signer().ShowAddress("raw(51)"); }),
              "RunCommandParseJSON error: process(" + m_command + " --fingerprint " + m_device.fingerprint_hex +
                  " --chain regtest displayaddress --desc raw(51)) returned 1: no device\n");
    // Empty output is a parse error too, and nothing follows the colon because the message quotes
    // the text received.
    EXPECT_EQ(RuntimeErrorText([&] { Signer().FetchDescriptors(0); }), "Unable to parse JSON: ");
}

} // namespace
