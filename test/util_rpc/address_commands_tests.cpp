// "validateaddress" and "createmultisig": what a valid address of each kind shows, where a mistyped one is likely
// wrong, and the multisignature addresses with their scripts, descriptors, option forms, refusals and warnings.

#include "util_rpc_test_util.h"

#include <addresstype.h>
#include <crypto/hex_base.h>
#include <key_io.h>
#include <script/descriptor.h>
#include <script/modern_sig_script.h>
#include <script/script.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace util_rpc_test {
namespace {

// Compared as a whole with the command's warning, so a change of wording there has to be repeated
// here.
const std::string NOT_RECEIVABLE{
    "This address cannot receive payments on this network: outputs may pay only to P2WPKH and ML-DSA scripts"};
const std::string UNCOMPRESSED_WARNING{
    "Unable to make chosen address type, please ensure no uncompressed public keys are present."};

/** The m-of-n script over the keys in the given order, written out by hand. */
std::string MultisigHex(int m, const std::vector<std::string>& keys)
{
    // The small-number opcodes start at 0x51 for 1, so 2 becomes 0x52. The sum is valid for 1 to
    // 16 only.
    std::string hex = EncodeHex(std::vector<uint8_t>{static_cast<uint8_t>(0x50 + m)});
    // Two hex digits make a byte, so the length prefix is 0x21 for a 33-byte key and 0x41 for a
    // 65-byte one. A single length byte works as a push opcode up to 75 bytes.
    for (const std::string& key : keys) hex += EncodeHex(std::vector<uint8_t>{static_cast<uint8_t>(key.size() / 2)}) + key;
    // The number of keys in the same encoding, then 0xae, which is OP_CHECKMULTISIG.
    return hex + EncodeHex(std::vector<uint8_t>{static_cast<uint8_t>(0x50 + keys.size()), 0xae});
}

CScript ScriptOfHex(const std::string& hex)
{
    // The bytes are taken over as a finished script, with no push opcode added around them.
    const std::vector<uint8_t> bytes = ParseHexBytes(hex);
    return CScript{std::span<const uint8_t>{bytes}};
}

using ValidateAddressTest = UtilCommandsTest;

TEST_F(ValidateAddressTest, EachKindShowsOnlyItsMembers)
{
    // The same 20 bytes serve three of the destinations, so those rows differ only in the kind of
    // address.
    const uint160 hash{ParseHexBytes("751e76e8199196d454941c45d1b3a323f1433bd6")};
    const CScript modern = MakeModernSigOutputScript(uint256{ParseHexBytes(std::string(64, 'a'))}, 1, 1);
    // One destination and the part of the answer that is particular to its kind; the members
    // shared by the kinds are added in the loop.
    struct Case {
        CTxDestination dest;
        std::string members; //!< the members after "scriptPubKey", as JSON
    } cases[]{
        {WitnessV0KeyHash{hash},
         R"({"isscript":false,"iswitness":true,"witness_version":0,"witness_program":")" + EncodeHex(hash) + "\"}"},
        {PKHash{hash}, R"({"isscript":false,"iswitness":false})"},
        {ScriptHash{hash}, R"({"isscript":true,"iswitness":false})"},
        {ModernSigDestination{modern}, R"({"isscript":true,"iswitness":true})"},
    };
    for (const Case& c : cases) {
        const std::string address = EncodeAddress(c.dest);
        JsonValue expected = rpc_test::Json(R"({"isvalid":true})");
        expected.AppendMember("address", address);
        expected.AppendMember("scriptPubKey", EncodeHex(ScriptForDestination(c.dest)));
        // Merged last because the comparison is on the written JSON, where the order of members
        // counts. A missing or additional member fails it too.
        expected.MergeMembers(rpc_test::Json(c.members));
        EXPECT_EQ(Run("validateaddress", "[\"" + address + "\"]").WriteJson(), expected.WriteJson());
        // The deprecated type argument does not change the answer when it names a type.
        EXPECT_EQ(Run("validateaddress", "[\"" + address + "\", \"mldsa44\"]").WriteJson(), expected.WriteJson());
    }
}

TEST_F(ValidateAddressTest, InvalidTextNamesLikelyErrors)
{
    // This text is too far from an address for a position to be named: the list of locations is
    // present but empty, and "error_index" is left out.
    const JsonValue plain = Run("validateaddress", R"(["x"])");
    EXPECT_EQ(Keys(plain), (std::vector<std::string>{"isvalid", "error_locations", "error"}));
    EXPECT_FALSE(plain["isvalid"].AsBool());
    EXPECT_EQ(plain["error_locations"].Size(), 0U);
    EXPECT_FALSE(plain["error"].get_str().empty());

    // One substituted character of a Bech32 address is located at its position.
    std::string address = EncodeAddress(WitnessV0KeyHash{uint160{ParseHexBytes("751e76e8199196d454941c45d1b3a323f1433bd6")}});
    // A Bech32 checksum is the last six characters, so ten from the end lies in the data before
    // it. The position counts from 0 at the start of the whole address, prefix included.
    const size_t position = address.size() - 10;
    // The replacement has to differ from the original and stay in the Bech32 alphabet, so that the
    // checksum is the only thing that fails. Both 'q' and 'p' belong to it.
    address[position] = address[position] == 'q' ? 'p' : 'q';
    const JsonValue located = Run("validateaddress", "[\"" + address + "\"]");
    EXPECT_EQ(Keys(located), (std::vector<std::string>{"isvalid", "error_index", "error_locations", "error"}));
    // "error_index" repeats the single entry of "error_locations" as a plain number.
    EXPECT_EQ(located["error_index"].AsInt<int>(), static_cast<int>(position));
    EXPECT_EQ(located["error_locations"].WriteJson(), "[" + std::to_string(position) + "]");
    EXPECT_EQ(located["error"].get_str(), "Invalid Bech32 checksum");

    // Well-formed text of a kind this network refuses is invalid with a message of its own.
    const std::string taproot = EncodeAddress(WitnessV1Taproot{XOnlyPublicKey{CPubKey{ParseHexBytes(KEY_1)}}});
    // Makes sure the encoder produced real text; otherwise the refusal below could be that of an
    // empty string.
    ASSERT_FALSE(taproot.empty());
    const JsonValue refused = Run("validateaddress", "[\"" + taproot + "\"]");
    EXPECT_FALSE(refused["isvalid"].AsBool());
    EXPECT_FALSE(refused["error"].get_str().empty());
}

TEST_F(ValidateAddressTest, UnknownAddressTypeIsRefusedEvenForValidAddresses)
{
    const std::string address = ExampleAddress();
    // Refusal gives the error as its code, a space and the message.
    EXPECT_EQ(Refusal("validateaddress", "[\"" + address + "\", \"legacy\"]"), "-8 Unknown address type 'legacy'");
    // With both arguments bad, the type error wins over an "isvalid": false answer, so the type is
    // checked whether or not the address is valid.
    EXPECT_EQ(Refusal("validateaddress", R"(["x", "p2sh-segwit"])"), "-8 Unknown address type 'p2sh-segwit'");
    // A null type counts as not given.
    EXPECT_TRUE(Run("validateaddress", "[\"" + address + "\", null]")["isvalid"].AsBool());
}

using CreateMultisigTest = UtilCommandsTest;

TEST_F(CreateMultisigTest, TwoOfTwoGivesScriptDescriptorAndTheReceivingWarning)
{
    const std::string keys = "[\"" + KEY_1 + "\",\"" + KEY_2 + "\"]";
    // The rows below share this script. The address type only changes how it is wrapped, and with
    // that the address and the outer part of the descriptor.
    const std::string redeem = MultisigHex(2, {KEY_1, KEY_2});
    // With no third argument, or with a null type in the options object, the result is P2SH.
    // "segwit" gives the same result as "bech32", whether a plain string or an options object
    // carries the type.
    struct Case {
        std::string third; //!< the third argument, as JSON; empty for none
        CTxDestination dest;
        std::string descriptor;
    } cases[]{
        {"", ScriptHashOfScript(ScriptOfHex(redeem)), "sh(multi(2," + KEY_1 + "," + KEY_2 + "))"},
        {R"("bech32")", WitnessV0ScriptHashOfScript(ScriptOfHex(redeem)), "wsh(multi(2," + KEY_1 + "," + KEY_2 + "))"},
        {R"("segwit")", WitnessV0ScriptHashOfScript(ScriptOfHex(redeem)), "wsh(multi(2," + KEY_1 + "," + KEY_2 + "))"},
        {R"({"address_type":"bech32"})", WitnessV0ScriptHashOfScript(ScriptOfHex(redeem)),
         "wsh(multi(2," + KEY_1 + "," + KEY_2 + "))"},
        {R"({"address_type":null,"sort":false})", ScriptHashOfScript(ScriptOfHex(redeem)),
         "sh(multi(2," + KEY_1 + "," + KEY_2 + "))"},
    };
    for (const Case& c : cases) {
        // The third argument is left out entirely when empty, rather than sent as null, so the
        // true default is exercised.
        const JsonValue result = Run("createmultisig", "[2," + keys + (c.third.empty() ? "" : "," + c.third) + "]");
        EXPECT_EQ(Keys(result), (std::vector<std::string>{"address", "redeemScript", "descriptor", "warnings"}));
        EXPECT_EQ(result["address"].get_str(), EncodeAddress(c.dest)) << c.third;
        EXPECT_EQ(result["redeemScript"].get_str(), redeem);
        EXPECT_EQ(result["descriptor"].get_str(), AppendDescriptorChecksum(c.descriptor));
        // Expected for P2SH and P2WSH alike, since neither is among the scripts the warning
        // allows. The exact list also shows that no other warning was added.
        EXPECT_EQ(result["warnings"].WriteJson(), "[\"" + NOT_RECEIVABLE + "\"]");
    }
    // The address type also comes as a top-level named parameter.
    const JsonValue named = Run("createmultisig", R"({"nrequired":2,"keys":)" + keys + R"(,"address_type":"bech32"})");
    EXPECT_EQ(named["address"].get_str(), EncodeAddress(WitnessV0ScriptHashOfScript(ScriptOfHex(redeem))));
}

TEST_F(CreateMultisigTest, UncompressedKeyFallsBackToP2shWithWarning)
{
    // Asks for "bech32" with one compressed and one uncompressed key. Witness scripts require
    // compressed keys, so the command answers with a P2SH address instead of refusing.
    const JsonValue result =
        Run("createmultisig", "[1,[\"" + KEY_2 + "\",\"" + KEY_1_UNCOMPRESSED + "\"],\"bech32\"]");
    // The uncompressed key goes into the script as its 65 bytes; it is not converted to the
    // compressed form.
    const std::string redeem = MultisigHex(1, {KEY_2, KEY_1_UNCOMPRESSED});
    EXPECT_EQ(result["address"].get_str(), EncodeAddress(ScriptHashOfScript(ScriptOfHex(redeem))));
    // The order is part of the check: first why the type changed, then that the address cannot
    // receive.
    EXPECT_EQ(result["warnings"].WriteJson(), "[\"" + UNCOMPRESSED_WARNING + "\",\"" + NOT_RECEIVABLE + "\"]");
}

TEST_F(CreateMultisigTest, SortOrdersTheKeysByTheirBytes)
{
    // The keys are passed as KEY_2, KEY_1, and the expected script has KEY_1 first, so the result
    // cannot come from the input order.
    const JsonValue sorted = Run("createmultisig", "[1,[\"" + KEY_2 + "\",\"" + KEY_1 + "\"],{\"sort\":true}]");
    EXPECT_EQ(sorted["redeemScript"].get_str(), MultisigHex(1, {KEY_1, KEY_2}));
    // The descriptor is inferred from the script, which no longer shows that it was sorted.
    EXPECT_EQ(sorted["descriptor"].get_str(), AppendDescriptorChecksum("sh(multi(1," + KEY_1 + "," + KEY_2 + "))"));
    // Without the option, the order given by the caller is kept.
    const JsonValue unsorted = Run("createmultisig", "[1,[\"" + KEY_2 + "\",\"" + KEY_1 + "\"]]");
    EXPECT_EQ(unsorted["redeemScript"].get_str(), MultisigHex(1, {KEY_2, KEY_1}));
}

TEST_F(CreateMultisigTest, Refusals)
{
    const std::string two = "[\"" + KEY_1 + "\",\"" + KEY_2 + "\"]";
    std::string many = "[";
    // Gives 21 keys, one over the limit of 20. The comma is written before each key except the
    // first.
    for (int i = 0; i < 21; ++i) many += std::string(i ? "," : "") + "\"" + KEY_1 + "\"";
    many += "]";
    // Each row has one fault, except the "zz" row with "mldsa87", whose second fault shows which
    // check comes first. KEY_1.substr(2) drops one whole byte, so 32 bytes of valid hex remain and
    // the length check refuses them, not the hex check. Both "not enough keys" rows come from the
    // same comparison, with 0 < 1 and 2 < 3.
    const struct Case {
        std::string params;
        std::string refusal;
    } cases[]{
        {"[2," + two + ",\"legacy\"]", "-5 Unknown address type 'legacy'"},
        {"[2," + two + ",\"p2sh-segwit\"]", "-5 Unknown address type 'p2sh-segwit'"},
        {"[2," + two + ",{\"address_type\":\"bech32m\"}]", "-5 Unknown address type 'bech32m'"},
        {"[2," + two + ",\"mldsa44\"]", "-5 createmultisig cannot create Dilithium multisig addresses"},
        // The type is settled before any key is read.
        {"[2,[\"zz\"],{\"address_type\":\"mldsa87\"}]", "-5 createmultisig cannot create Dilithium multisig addresses"},
        {"[2," + two + ",{\"sort\":true,\"x\":1}]", "-3 Unexpected key x"},
        {"[2," + two + ",{\"sort\":1}]", "-3 JSON value of type number for field sort is not of expected type bool"},
        {"[1,[\"" + KEY_2 + "\",\"" + KEY_1_UNCOMPRESSED + "\"],{\"sort\":true}]",
         "-1 Compressed key required for BIP67: " + KEY_1_UNCOMPRESSED},
        {"[1,[\"zz\"]]", "-5 Pubkey \"zz\" must be a hex string"},
        {"[1,[\"" + KEY_1.substr(2) + "\"]]", "-5 Pubkey \"" + KEY_1.substr(2) + "\" must have a length of either 33 or 65 bytes"},
        {"[1,[]]", "-8 not enough keys supplied (got 0 keys, but need at least 1 to redeem)"},
        {"[3," + two + "]", "-8 not enough keys supplied (got 2 keys, but need at least 3 to redeem)"},
        {"[0," + two + "]", "-8 a multisignature address must require at least one key to redeem"},
        {"[1," + many + "]", "-8 Number of keys involved in the multisignature address creation > 20\nReduce the number"},
    };
    for (const Case& c : cases) EXPECT_EQ(Refusal("createmultisig", c.params), c.refusal) << c.params;
}

TEST_F(CreateMultisigTest, HelpOffersOnlyTheTypesTheParserKnows)
{
    // A call without arguments is answered with the help text.
    const std::string help = Refusal("createmultisig", "[]");
    // The quotes belong to the searched text, so the checks look for type names as the help lists
    // them, not for the bare words.
    EXPECT_NE(help.find("\"bech32\" (alias \"segwit\")"), std::string::npos) << help;
    EXPECT_EQ(help.find("p2sh-segwit"), std::string::npos) << help;
    EXPECT_EQ(help.find("\"legacy\""), std::string::npos) << help;
}

} // namespace
} // namespace util_rpc_test
