// "signmessagewithprivkey" and "verifymessage": signatures of a key verify against its key-hash addresses, and each
// answer of the verifier becomes its reply or its error.

#include "util_rpc_test_util.h"

#include <addresstype.h>
#include <base58.h>
#include <common/signmessage.h>
#include <core_io.h>
#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <util/strencodings.h>

#include <signing/signing_test_util.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace util_rpc_test {
namespace {

using MessageCommandsTest = UtilCommandsTest;

// Writes the texts as one JSON array of strings, the positional parameters that Run() and
// Refusal() take: {"x", "m"} becomes ["x","m"]. Going through JsonValue quotes and escapes each
// text, so a message may hold any character that JSON must escape.
std::string Args(const std::vector<std::string>& texts)
{
    JsonValue array{JsonValue::Array};
    for (const std::string& text : texts) array.AppendElement(text);
    return array.WriteJson();
}

// A key hash covers the serialized public key, so the compressed and uncompressed forms of one key
// have different hashes. That is why the uncompressed key verifies for its legacy address but not
// for the witness address, which holds the hash of the compressed form.
TEST_F(MessageCommandsTest, SignatureVerifiesForTheKeysAddresses)
{
    const std::string message = "a message to sign";
    struct Case {
        bool compressed;
        OutputType type;
        bool verifies;
    } cases[]{
        {true, OutputType::LEGACY, true},       {true, OutputType::P2SH_SEGWIT, true},
        {true, OutputType::BECH32, true},       {false, OutputType::LEGACY, true},
        {false, OutputType::BECH32, false},
    };
    for (const Case& c : cases) {
        const CKey key = signing_test::FixedKey(0x21, c.compressed);
        const JsonValue signature = Run("signmessagewithprivkey", Args({EncodeWifSecret(key), message}));
        // Stops here if the reply is no string, since get_str() is called on it below.
        ASSERT_TRUE(signature.IsString());
        const CPubKey pub = key.ComputePubKey();
        // An uncompressed key has no witness address: its P2WPKH form is taken from the compressed key.
        const CTxDestination dest = c.compressed || c.type == OutputType::LEGACY
                                        ? DestinationForPubKey(pub, c.type)
                                        : DestinationForPubKey(signing_test::FixedKey(0x21).ComputePubKey(), c.type);
        const std::string address = EncodeAddress(dest);
        EXPECT_EQ(Run("verifymessage", Args({address, signature.get_str(), message})).AsBool(), c.verifies)
            << address;
        // One more character makes it another message. The expected answer is a plain false, not
        // an error, for every address form.
        EXPECT_FALSE(Run("verifymessage", Args({address, signature.get_str(), message + "."})).AsBool()) << address;
    }
}

TEST_F(MessageCommandsTest, KeysOfAnotherNetworkOrOutOfRangeAreInvalid)
{
    const CKey key = signing_test::FixedKey(0x22);
    std::string bad_checksum = EncodeWifSecret(key);
    // The last character always changes: 'a' becomes 'b' and anything else becomes 'a'. Both are
    // base58 digits, so the text still decodes and it is the checksum that no longer fits.
    bad_checksum.back() = bad_checksum.back() == 'a' ? 'b' : 'a';
    // The layout is a prefix byte, the 32 key bytes and a final 1 that marks a compressed key.
    // Base58CheckEncode adds a matching checksum, so the refusal can't come from there.
    std::vector<unsigned char> main_net{164};
    main_net.insert(main_net.end(), key.begin(), key.end());
    main_net.push_back(1);
    // 32 bytes of 0xff are above the order of the secp256k1 group, so they are no private key
    // although the encoding is well formed.
    std::vector<unsigned char> out_of_range{223};
    out_of_range.insert(out_of_range.end(), 32, 0xff);
    out_of_range.push_back(1);
    for (const std::string& wif : {Base58CheckEncode(main_net), bad_checksum, Base58CheckEncode(out_of_range),
                                   std::string{}}) {
        EXPECT_EQ(Refusal("signmessagewithprivkey", Args({wif, "m"})), "-5 Invalid private key") << wif;
    }
}

TEST_F(MessageCommandsTest, VerifierAnswersBecomeRepliesOrErrors)
{
    const CKey key = signing_test::FixedKey(0x23);
    const std::string p2wpkh = EncodeAddress(WitnessV0KeyHash{uint160{key.ComputePubKey().GetID()}});
    // The script holds no key, so its address is valid but names no key hash to compare a
    // signature with.
    CScript witness_script;
    witness_script.AppendOpcode(OP_TRUE);
    const CTxDestination wsh_dest = WitnessV0ScriptHashOfScript(witness_script);
    const std::string wsh = EncodeAddress(wsh_dest);

    // A full proof spending two inputs is a proof of funds.
    MessageVerifyResult code = MessageVerifyResult::VERIFIED;
    const auto txs = BuildBip322Transactions(wsh_dest, "m", code, {});
    ASSERT_TRUE(txs.has_value());
    CMutableTransaction two_inputs{txs->second};
    // The count of inputs is what matters here; the copy spends the same output as the first
    // input.
    two_inputs.vin.push_back(two_inputs.vin[0]);
    const std::string proof_of_funds = EncodeBase64(ParseHexBytes(EncodeHexTransaction(CTransaction{two_inputs})));

    const struct Case {
        std::string address;
        std::string signature;
        std::string reply; //!< the result as JSON, or "<code> <message>" of the error
    } cases[]{
        {"x", EncodeBase64(std::vector<uint8_t>(65, 31)), "-5 Invalid address"},
        {wsh, EncodeBase64(std::vector<uint8_t>(65, 31)), "-3 Address does not refer to key"},
        {p2wpkh, "not base64!", "-3 Malformed base64 encoding"},
        {p2wpkh, "", "-3 Malformed base64 encoding"},
        {p2wpkh, EncodeBase64(std::vector<uint8_t>(65, 31)), "false"},
        {wsh, EncodeBase64(std::vector<uint8_t>{0x01, 0x00}), "false"},
        {wsh, proof_of_funds, "-3 This signature is not yet supported"},
    };
    for (const Case& c : cases) {
        const std::string params = Args({c.address, c.signature, "m"});
        // False is an ordinary result, while the other replies are thrown errors. Comparing the
        // written JSON also tells the boolean from the string "false", which would carry quotes.
        if (c.reply == "false") {
            EXPECT_EQ(Run("verifymessage", params).WriteJson(), "false") << params;
        } else {
            EXPECT_EQ(Refusal("verifymessage", params), c.reply) << params;
        }
    }
}

} // namespace
} // namespace util_rpc_test
