/*
 * Covers the RPC helpers that deal with keys and destinations: finding the public key behind an
 * address, building multisig scripts, and describing a destination as JSON. Keys come from fixed
 * secrets, and a FlatSigningProvider plays the wallet's store, filled by hand for lookups and
 * inspected after multisig building. Refusals are compared as one string of code and message. Most
 * tests are tables, with the row name or address traced so that a failure can be located.
 */
#include <rpc/parameters.h>

#include <addresstype.h>
#include <crypto/hex_base.h>
#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <pubkey.h>
#include <rpc/result_fields.h>
#include <script/modern_sig_script.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <util/strencodings.h>

#include <rpc/rpc_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace key_parameters_tests {

using rpc_test::ThrownCodeAndMessage;

// The secret is the byte n repeated 32 times, so equal arguments give equal keys. n must not be 0,
// because zero is not a valid secp256k1 secret. The flag picks the 33-byte or the 65-byte public
// key form.
CPubKey PubOf(unsigned char n, bool compressed = true)
{
    CKey key;
    key.SetSecretBytes(std::vector<unsigned char>(32, n), compressed);
    return key.ComputePubKey();
}

// Uses the secrets 1 to count, so the keys differ from each other. The count has to stay below
// 255: i + 1 is cut to one byte, and 255 repeated 32 times exceeds the curve order.
std::vector<CPubKey> Keys(size_t count, bool compressed = true)
{
    std::vector<CPubKey> keys;
    for (size_t i = 0; i < count; ++i) keys.push_back(PubOf(static_cast<unsigned char>(i + 1), compressed));
    return keys;
}

TEST(AddressToPublicKeyTest, FindsTheKeyBehindKeyHashes)
{
    const CPubKey key = PubOf(1);
    FlatSigningProvider keystore;
    keystore.pubkeys[key.GetID()] = key;
    const WitnessV0KeyHash wpkh{PKHashOfPubKey(key)};
    const CScript wpkh_script = ScriptForDestination(wpkh);
    // The store maps script hashes to scripts. With this entry a script hash address can be
    // followed to the witness key hash inside it, and from there to the key.
    keystore.scripts[ScriptId(wpkh_script)] = wpkh_script;

    EXPECT_EQ(AddressToPublicKey(keystore, EncodeAddress(PKHashOfPubKey(key))), key);
    EXPECT_EQ(AddressToPublicKey(keystore, EncodeAddress(wpkh)), key);
    EXPECT_EQ(AddressToPublicKey(keystore, EncodeAddress(ScriptHashOfScript(wpkh_script))), key)
        << "a script hash whose script the store knows wraps the key hash";

    // A well-formed address whose key hash is absent from the store, which is reported differently
    // from an address that can't name a key.
    const std::string unknown_key = EncodeAddress(PKHashOfPubKey(PubOf(2)));
    // This script is deliberately not put into the store, so its hash can't be followed any
    // further.
    CScript anything;
    anything.AppendOpcode(OP_TRUE);
    const std::string script_hash = EncodeAddress(ScriptHashOfScript(anything));
    const std::string modern = EncodeAddress(ModernSigDestination{MakeModernSigOutputScript(uint256::ONE, 1, 1)});
    // Shows that the address decodes, so the refusal in the table below comes from its kind and
    // not from the "Invalid address" path.
    ASSERT_TRUE(IsValidDestination(DecodeAddress(modern)));
    struct Row {
        std::string address;
        std::string error;
    };
    const Row rows[] = {
        {"nonsense", "-5 Invalid address: nonsense"},
        {unknown_key, "-5 no full public key for address " + unknown_key},
        {script_hash, "-5 '" + script_hash + "' does not refer to a key"},
        {modern, "-5 '" + modern + "' does not refer to a key"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.address);
        EXPECT_EQ(ThrownCodeAndMessage([&] { AddressToPublicKey(keystore, row.address); }), row.error);
    }

    // A stored key that is not on the curve (x above the field size).
    std::vector<unsigned char> bad_bytes(33, 0xff);
    // With header 0x02 and 33 bytes the key has a valid form, so IsValid() accepts it; only
    // parsing it as a curve point fails.
    bad_bytes[0] = 0x02;
    const CPubKey bad{bad_bytes};
    ASSERT_TRUE(bad.IsValid());
    ASSERT_FALSE(bad.ParsesOnCurve());
    keystore.pubkeys[bad.GetID()] = bad;
    // The lookup by hash succeeds and the curve check then fails. The code is -32603, an internal
    // error, because the fault is in the stored data and not in the caller's address.
    EXPECT_EQ(ThrownCodeAndMessage([&] { AddressToPublicKey(keystore, EncodeAddress(PKHashOfPubKey(bad))); }),
              "-32603 Wallet contains an invalid public key");
}

TEST(MultisigRedeemScriptTest, CountsAndSizes)
{
    struct Row {
        const char* name;
        int required;
        size_t keys;
        bool compressed;
        OutputType type;
        std::string error; // empty: accepted
    };
    // Sizes follow from one push byte per key plus three opcodes. 16 uncompressed keys take 16 *
    // 66 + 3 = 1059 bytes, over the 520 limit; 15 compressed keys take 15 * 34 + 3 = 513 and fit.
    // 16 compressed keys take 547, which is accepted because the witness types aren't held to 520.
    const Row rows[] = {
        {"20 keys", 1, 20, true, OutputType::BECH32, ""},
        {"21 keys", 1, 21, true, OutputType::BECH32,
         "-8 Number of keys involved in the multisignature address creation > 20\nReduce the number"},
        {"none required", 0, 2, true, OutputType::LEGACY, "-8 a multisignature address must require at least one key to redeem"},
        {"too few keys", 3, 2, true, OutputType::LEGACY,
         "-8 not enough keys supplied (got 2 keys, but need at least 3 to redeem)"},
        {"16 uncompressed legacy keys", 2, 16, false, OutputType::LEGACY, "-8 redeemScript exceeds size limit: 1059 > 520"},
        {"uncompressed keys turn the type legacy", 2, 16, false, OutputType::BECH32,
         "-8 redeemScript exceeds size limit: 1059 > 520"},
        {"16 compressed witness keys", 2, 16, true, OutputType::P2SH_SEGWIT, ""},
        {"15 compressed legacy keys", 2, 15, true, OutputType::LEGACY, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FlatSigningProvider keystore;
        CScript script;
        if (row.error.empty()) {
            const CTxDestination dest =
                BuildMultisigRedeemScript(row.required, Keys(row.keys, row.compressed), row.type, keystore, script, false);
            // The script is rebuilt from the same keys in the same order, as the last argument,
            // false, asks for no sorting.
            EXPECT_EQ(script, ScriptForMultisig(row.required, Keys(row.keys, row.compressed), false));
            // On success the script is also registered under its hash, so the store can later
            // resolve the address.
            EXPECT_EQ(keystore.scripts.count(ScriptId(script)), 1u);
            EXPECT_TRUE(IsValidDestination(dest));
        } else {
            // The keys are generated inside the lambda, but the store is outside it and can be
            // examined after the throw.
            EXPECT_EQ(ThrownCodeAndMessage([&] {
                          BuildMultisigRedeemScript(row.required, Keys(row.keys, row.compressed), row.type, keystore,
                                                    script, false);
                      }),
                      row.error);
            EXPECT_TRUE(keystore.scripts.empty()) << "the store is touched only after every check";
        }
    }
}

TEST(MultisigRedeemScriptTest, DestinationsAndSorting)
{
    const std::vector<CPubKey> keys{PubOf(3), PubOf(1), PubOf(2)};
    FlatSigningProvider keystore;
    CScript script;
    const CTxDestination wsh = BuildMultisigRedeemScript(2, keys, OutputType::BECH32, keystore, script, true);
    std::vector<CPubKey> sorted = keys;
    // Orders keys by their serialized bytes, header byte included. Sorting here, then building
    // with the sort flag off, gives an expectation that doesn't rely on the flag under test.
    std::sort(sorted.begin(), sorted.end(), [](const CPubKey& a, const CPubKey& b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    });
    EXPECT_EQ(script, ScriptForMultisig(2, sorted, false));
    EXPECT_EQ(wsh, CTxDestination{WitnessV0ScriptHashOfScript(script)});

    CScript legacy_script;
    // One uncompressed key among two is enough to override the requested type: the result is a
    // plain script hash, without a witness program inside.
    const CTxDestination legacy = BuildMultisigRedeemScript(1, {PubOf(1, false), PubOf(2)}, OutputType::P2SH_SEGWIT,
                                                            keystore, legacy_script, false);
    EXPECT_EQ(legacy, CTxDestination{ScriptHashOfScript(legacy_script)}) << "an uncompressed key makes it legacy";

    CScript wrapped_script;
    const CTxDestination wrapped =
        BuildMultisigRedeemScript(1, {PubOf(1)}, OutputType::P2SH_SEGWIT, keystore, wrapped_script, false);
    // The wrapped form hashes twice: the multisig script into a witness program, then that
    // program's output script into the script hash.
    EXPECT_EQ(wrapped, CTxDestination{ScriptHashOfScript(ScriptForDestination(WitnessV0ScriptHashOfScript(wrapped_script)))});

    CScript unused;
    // An unsupported output type raises a C++ exception instead of a JSON-RPC error object.
    EXPECT_THROW(BuildMultisigRedeemScript(1, {PubOf(1)}, OutputType::BECH32M, keystore, unused, false),
                 std::invalid_argument);
}

TEST(DescribeDestinationTest, EveryAlternative)
{
    // 80 hex digits are 40 bytes, the longest witness program the standard allows.
    const std::string program40(80, 'c');
    struct Row {
        const char* name;
        CTxDestination dest;
        std::string json;
    };
    const uint256 thirty_two = uint256::ONE;
    // Rows are compared as exact text, so member order matters. A missing destination and a bare
    // key give an empty object, the anchor and ML-DSA rows have no version or program, and the
    // unknown witness row has no isscript. For taproot, substr(2) drops the header byte's two
    // digits and leaves the 32-byte x coordinate.
    const Row rows[] = {
        {"no destination", CNoDestination{}, "{}"},
        {"bare key", PubKeyDestination{PubOf(1)}, "{}"},
        {"key hash", PKHash{}, R"({"isscript":false,"iswitness":false})"},
        {"script hash", ScriptHash{}, R"({"isscript":true,"iswitness":false})"},
        {"witness script hash", WitnessV0ScriptHash{thirty_two},
         R"({"isscript":true,"iswitness":true,"witness_version":0,"witness_program":")" + EncodeHex(thirty_two) + "\"}"},
        {"witness key hash", WitnessV0KeyHash{}, R"({"isscript":false,"iswitness":true,"witness_version":0,"witness_program":")" +
                                                     std::string(40, '0') + "\"}"},
        {"taproot", WitnessV1Taproot{XOnlyPublicKey{PubOf(1)}},
         R"({"isscript":true,"iswitness":true,"witness_version":1,"witness_program":")" + EncodeHex(PubOf(1)).substr(2) + "\"}"},
        {"anchor", PayToAnchor{}, R"({"isscript":true,"iswitness":true})"},
        {"unknown witness", WitnessUnknown{2, ParseHexBytes(program40)},
         R"({"iswitness":true,"witness_version":2,"witness_program":")" + program40 + "\"}"},
        {"ML-DSA", ModernSigDestination{MakeModernSigOutputScript(uint256::ONE, 1, 1)}, R"({"isscript":true,"iswitness":true})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(DescribeDestination(row.dest).WriteJson(), row.json);
    }
}

} // namespace key_parameters_tests
