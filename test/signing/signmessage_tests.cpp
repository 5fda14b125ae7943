// Message signing and verification: the two message hashes, legacy compact signatures against the three key-hash
// address kinds, and BIP 322 simple and full proofs signed with this chain's signing code.

#include "signing_test_util.h"
#include "keys/keys_test_util.h"

#include <addresstype.h>
#include <common/signmessage.h>
#include <common/system.h>
#include <bech32.h>
#include <core_io.h>
#include <crypto/hex_base.h>
#include <hash.h>
#include <json/json_value.h>
#include <key_io.h>
#include <outputtype.h>
#include <script/modern_sig_script.h>
#include <streams.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>


namespace signing_test {
namespace {

using keys_test::ReadTestData;

/** The destination of a version-0 Bech32 address of any network (the vectors use another network's prefix). */
CTxDestination WitnessV0FromBech32(const std::string& address)
{
    // The prefix in the decoded result is never compared with this chain's, which is what lets
    // foreign addresses through. The second argument caps the length at 90 characters.
    const auto decoded = bech32::Bech32Decode(address, 90);
    std::vector<unsigned char> program;
    // Bech32 data comes in five-bit groups, so acc collects them from the left and bits counts
    // those not yet written out. acc is never masked: at most 12 of its low bits matter at any
    // time, and older ones shift out of the unsigned 32-bit value harmlessly.
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 1; i < decoded.data.size(); ++i) { // data[0] is the witness version
        acc = (acc << 5) | decoded.data[i];
        bits += 5;
        // Two groups give 10 bits: the upper 8 become a byte and 2 stay for the next round. A
        // 20-byte program fills 32 groups exactly, while a 32-byte one takes 52 groups (260 bits),
        // whose last 4 bits are padding and are dropped when the loop ends.
        if (bits >= 8) {
            bits -= 8;
            program.push_back(static_cast<unsigned char>((acc >> bits) & 0xFF));
        }
    }
    // Version 0 has two program lengths, so the length alone picks the kind: 20 bytes for a key
    // hash, otherwise a script hash of 32 bytes.
    if (program.size() == 20) return WitnessV0KeyHash(uint160{program});
    return WitnessV0ScriptHash(uint256{program});
}

/** A hash's bytes in the order they are computed (message hashes are written that way, transaction ids reversed). */
std::string BytesHex(const uint256& hash) { return EncodeHex(std::span{hash.begin(), hash.size()}); }

TEST(MessageHashTest, LegacyHashOfEmptyMessage)
{
    // The preimage is built by hand as length-prefixed strings: 0x18 is 24, the length of the
    // magic, and the closing 0x00 is the length of the empty message. The size check below ties
    // the hard-coded prefix to the constant, so a changed magic shows up there as well as in the
    // hash.
    Bytes preimage{0x18};
    preimage.insert(preimage.end(), SIGNED_MESSAGE_MAGIC.begin(), SIGNED_MESSAGE_MAGIC.end());
    preimage.push_back(0x00);
    EXPECT_EQ(SIGNED_MESSAGE_MAGIC.size(), 24u);
    EXPECT_EQ(HashSignedMessage("", MessageSignatureFormat::LEGACY), Hash(preimage));
}

TEST(MessageHashTest, Bip322Vectors)
{
    JsonValue root;
    ASSERT_TRUE(root.ParseJson(ReadTestData("bip-0322-basic-test-vectors.json")));
    const JsonValue& cases = root["tx_hashes"];
    // Without a minimum count, a missing or renamed array would leave the loop with nothing to run
    // and the test would pass without checking anything.
    ASSERT_GE(cases.Size(), 2u);
    for (size_t i = 0; i < cases.Size(); ++i) {
        const JsonValue& c = cases[i];
        const std::string message = c["message"].get_str();
        SCOPED_TRACE(message);
        // SIMPLE and FULL differ in how a proof is encoded, not in what is hashed, so both must
        // give the same message hash.
        EXPECT_EQ(BytesHex(HashSignedMessage(message, MessageSignatureFormat::SIMPLE)), c["message_hash"].get_str());
        EXPECT_EQ(BytesHex(HashSignedMessage(message, MessageSignatureFormat::FULL)), c["message_hash"].get_str());
        MessageVerifyResult code = MessageVerifyResult::VERIFIED;
        const auto txs = BuildBip322Transactions(WitnessV0FromBech32(c["address"].get_str()), message, code, {});
        ASSERT_TRUE(txs.has_value());
        // Transaction ids are compared through GetHex, which prints the bytes reversed, whereas
        // the message hashes above go through BytesHex. Swapping the two would fail against the
        // vectors even with correct hashes.
        EXPECT_EQ(txs->first.GetHash().GetHex(), c["to_spend_tx_hash"].get_str());
        EXPECT_EQ(txs->second.GetHash().GetHex(), c["to_sign_tx_hash"].get_str());
    }
    // These two digests are written out here so that they hold independently of the data file.
    EXPECT_EQ(BytesHex(HashSignedMessage("", MessageSignatureFormat::SIMPLE)),
              "c90c269c4f8fcbe6880f72a721ddfbf1914268a794cbb21cfafee13770ae19f1");
    EXPECT_EQ(BytesHex(HashSignedMessage("Hello World", MessageSignatureFormat::SIMPLE)),
              "f0eb03b1a75ac6d9847f55c624a99169b5dccba2a31f5b23bea77ba270de0a7a");
}

TEST(LegacyMessageTest, HeadersSelectTheAddressKind)
{
    const CKey key = FixedKey(0x80);
    const CPubKey pub = key.ComputePubKey();
    const std::string message = "Vellnor test message";
    std::string base64;
    ASSERT_TRUE(SignMessageCompact(key, message, base64));
    // The decoded form is one header byte followed by the 64-byte signature. For a compressed key
    // the header is 31 plus a recovery id from 0 to 3, hence the range 31 to 34 asserted below.
    const Bytes sig = *DecodeBase64(base64);
    ASSERT_EQ(sig.size(), 65u);
    ASSERT_GE(sig[0], 31);
    ASSERT_LE(sig[0], 34);

    const std::string p2pkh = EncodeAddress(DestinationForPubKey(pub, OutputType::LEGACY));
    const std::string p2sh = EncodeAddress(DestinationForPubKey(pub, OutputType::P2SH_SEGWIT));
    const std::string p2wpkh = EncodeAddress(DestinationForPubKey(pub, OutputType::BECH32));
    const auto with_header = [&](int offset) {
        // Works on a copy, so each call starts from the signer's own header. A header of 31
        // becomes 35 with offset 4 and 39 with offset 8, while the 64 signature bytes stay the
        // same.
        Bytes s = sig;
        s[0] = static_cast<unsigned char>(s[0] + offset);
        return EncodeBase64(s);
    };
    // A plain compressed header takes the kind from the address; +4 and +8 name P2SH-P2WPKH and P2WPKH.
    for (const std::string& address : {p2pkh, p2sh, p2wpkh}) {
        EXPECT_EQ(VerifySignedMessage(address, with_header(0), message), MessageVerifyResult::VERIFIED) << address;
    }
    EXPECT_EQ(VerifySignedMessage(p2sh, with_header(4), message), MessageVerifyResult::VERIFIED);
    EXPECT_EQ(VerifySignedMessage(p2wpkh, with_header(8), message), MessageVerifyResult::VERIFIED);
    // The signature still belongs to the right key in these two cases. What fails is the kind: a
    // header that names one address kind must not verify against another, even when both hold the
    // same key hash.
    EXPECT_EQ(VerifySignedMessage(p2pkh, with_header(8), message), MessageVerifyResult::NOT_SIGNED);
    EXPECT_EQ(VerifySignedMessage(p2wpkh, with_header(4), message), MessageVerifyResult::NOT_SIGNED);
    EXPECT_EQ(VerifySignedMessage(p2pkh, with_header(0), "another message"), MessageVerifyResult::NOT_SIGNED);

    // An uncompressed key's signature (27-30) verifies only against its P2PKH address.
    const CKey loose = FixedKey(0x81, false);
    std::string loose_sig;
    ASSERT_TRUE(SignMessageCompact(loose, message, loose_sig));
    // A header of at most 30 shows that the signer marked the key as uncompressed. The flag
    // matters because the two public key encodings hash to different key ids.
    EXPECT_LE((*DecodeBase64(loose_sig))[0], 30);
    EXPECT_EQ(VerifySignedMessage(EncodeAddress(PKHash(loose.ComputePubKey().GetID())), loose_sig, message),
              MessageVerifyResult::VERIFIED);

    // Input that does not decode to a usable signature is reported apart from a well-formed
    // signature by the wrong key, which gives NOT_SIGNED above. The bad-address case reuses a good
    // signature, so only the address can be at fault.
    EXPECT_EQ(VerifySignedMessage(p2pkh, "not-valid-base64!!!", message), MessageVerifyResult::MALFORMED_SIGNATURE);
    EXPECT_EQ(VerifySignedMessage(p2pkh, "", message), MessageVerifyResult::MALFORMED_SIGNATURE);
    EXPECT_EQ(VerifySignedMessage("not an address", base64, message), MessageVerifyResult::INVALID_ADDRESS);
    EXPECT_EQ(SigningResultText(MessageSigningResult::OK), "No error");
    EXPECT_EQ(SigningResultText(MessageSigningResult::PRIVATE_KEY_NOT_AVAILABLE), "Private key not available");
    EXPECT_EQ(SigningResultText(MessageSigningResult::SIGNING_FAILED), "Sign failed");
}

/** Builds and signs the BIP 322 to_sign of destination with the provider's keys, as a wallet would. */
CMutableTransaction SignedToSign(const CTxDestination& destination, const FlatSigningProvider& provider,
                                 const std::string& message, int hash_type, uint32_t version = 0)
{
    MessageVerifyResult code = MessageVerifyResult::VERIFIED;
    const auto txs = BuildBip322Transactions(destination, message, code, {});
    EXPECT_TRUE(txs.has_value());
    CMutableTransaction to_sign{txs->second};
    // The version has to be set before signing, because the signature commits to it. Changing it
    // afterwards would break the signature and hide the result of the version rule that callers
    // want to see.
    to_sign.version = version;
    std::map<COutPoint, Coin> coins;
    // to_sign spends the only output of to_spend that matters here, output 0, so that output is
    // handed to the signer as a coin at height 0 that is not a coinbase. The signer needs its
    // script and amount.
    coins.emplace(to_sign.vin[0].prevout, Coin{txs->first.vout[0], 0, false});
    std::map<int, bilingual_str> errors;
    // Signing problems are collected in errors and not examined here, so callers assert on the
    // witness or scriptSig where an unsigned input could be mistaken for a rejected one.
    SignTransactionInputs(to_sign, provider, coins, hash_type, errors, nullptr, GetChainSigningFlag());
    return to_sign;
}

CMutableTransaction SignedToSign(const CTxDestination& destination, const CKey& key, const std::string& message,
                                 int hash_type, uint32_t version = 0)
{
    FlatSigningProvider provider;
    AddKey(provider, key);
    return SignedToSign(destination, provider, message, hash_type, version);
}

std::string WitnessProof(const CMutableTransaction& to_sign, const Bytes& trailing = {})
{
    DataStream stream;
    // A simple proof is only the serialized stack of input 0: an item count, then each item with
    // its length. The verifier rebuilds the rest of to_sign from the address and the message.
    // Trailing bytes are added after the complete stack to test strict parsing.
    stream << to_sign.vin[0].scriptWitness.stack;
    Bytes bytes(reinterpret_cast<const unsigned char*>(stream.data()),
                reinterpret_cast<const unsigned char*>(stream.data()) + stream.size());
    bytes.insert(bytes.end(), trailing.begin(), trailing.end());
    return EncodeBase64(bytes);
}

std::string FullProof(const CMutableTransaction& to_sign)
{
    // The hex form is only a stepping stone to the raw transaction bytes, witness included, which
    // are then encoded as Base64.
    return EncodeBase64(*TryParseHexBytes(EncodeHexTransaction(CTransaction(to_sign))));
}

TEST(Bip322Test, SimpleProofForP2WPKH)
{
    const CKey key = FixedKey(0x82);
    const CTxDestination destination = WitnessV0KeyHash(key.ComputePubKey().GetID());
    const std::string address = EncodeAddress(destination);
    const std::string message = "Hello World";
    const CMutableTransaction to_sign = SignedToSign(destination, key, message, 0);
    // A key-hash spend carries exactly two items, the signature and the public key.
    ASSERT_EQ(to_sign.vin[0].scriptWitness.stack.size(), 2u);
    EXPECT_EQ(VerifySignedMessage(address, WitnessProof(to_sign), message), MessageVerifyResult::VERIFIED);
    // One changed letter gives another message hash, hence another to_spend and another outpoint
    // in to_sign, so the signature no longer matches. The next case has a valid stack plus one
    // spare byte, which must be refused rather than ignored.
    EXPECT_EQ(VerifySignedMessage(address, WitnessProof(to_sign), "Hello world"), MessageVerifyResult::INVALID_PROOF);
    EXPECT_EQ(VerifySignedMessage(address, WitnessProof(to_sign, {0x00}), message), MessageVerifyResult::INVALID_PROOF);
    // The whole to_sign is a full proof of the same.
    EXPECT_EQ(VerifySignedMessage(address, FullProof(to_sign), message), MessageVerifyResult::VERIFIED);
    // A stack count announcing more items than the bytes hold cannot be read: the caller's code stands.
    EXPECT_EQ(VerifySignedMessage(address, EncodeBase64(Bytes{0x05, 0x01}), message),
              MessageVerifyResult::MALFORMED_SIGNATURE);
    // Vector proofs of another network (written with a "smp" format prefix before the Base64 stack) sign the classic
    // digest, which this chain's key-hash spend refuses.
    JsonValue root;
    ASSERT_TRUE(root.ParseJson(ReadTestData("bip-0322-basic-test-vectors.json")));
    const JsonValue& first = root["simple"][0];
    const std::string vector_sig = first["bip322_signatures"][0].get_str();
    ASSERT_EQ(vector_sig.substr(0, 3), "smp");
    const std::optional<Bytes> vector_stack = DecodeBase64(vector_sig.substr(3));
    ASSERT_TRUE(vector_stack.has_value());
    // Called with the destination directly, so the foreign address text is never decoded by this
    // chain's rules. The last argument is the fallback code; getting INVALID_PROOF instead shows
    // that the stack was read and then failed verification.
    EXPECT_EQ(VerifyBip322Signature(WitnessV0FromBech32(first["address"].get_str()), *vector_stack,
                                    first["message"].get_str(), MessageVerifyResult::MALFORMED_SIGNATURE),
              MessageVerifyResult::INVALID_PROOF);
}

TEST(Bip322Test, FullProofs)
{
    const CKey key = FixedKey(0x83);
    const std::string message = "proof";

    const CTxDestination p2wpkh = WitnessV0KeyHash(key.ComputePubKey().GetID());
    const std::string p2wpkh_address = EncodeAddress(p2wpkh);
    const CMutableTransaction all = SignedToSign(p2wpkh, key, message, SIGHASH_ALL);
    EXPECT_EQ(VerifySignedMessage(p2wpkh_address, FullProof(all), message), MessageVerifyResult::VERIFIED);
    // Versions 0 and 2 are both accepted. Version 1 is signed just as properly, so its
    // INCONCLUSIVE result comes from the version and not from a bad signature.
    EXPECT_EQ(VerifySignedMessage(p2wpkh_address, FullProof(SignedToSign(p2wpkh, key, message, 0, 2)), message),
              MessageVerifyResult::VERIFIED);
    EXPECT_EQ(VerifySignedMessage(p2wpkh_address, FullProof(SignedToSign(p2wpkh, key, message, 0, 1)), message),
              MessageVerifyResult::INCONCLUSIVE);

    CMutableTransaction two_inputs = all;
    // The extra input also invalidates the SIGHASH_ALL signature, yet the expected code names the
    // input count and not the failed signature.
    two_inputs.vin.push_back(two_inputs.vin[0]);
    EXPECT_EQ(VerifySignedMessage(p2wpkh_address, FullProof(two_inputs), message),
              MessageVerifyResult::PROOF_OF_FUNDS_UNSUPPORTED);
    CMutableTransaction paying = all;
    paying.vout[0].nValue = 1;
    EXPECT_EQ(VerifySignedMessage(p2wpkh_address, FullProof(paying), message), MessageVerifyResult::INVALID_PROOF);
    CMutableTransaction other_prevout = all;
    // Output 1 is not the to_spend output that the message commits to, so the proof is no longer
    // tied to the message.
    other_prevout.vin[0].prevout.n = 1;
    EXPECT_EQ(VerifySignedMessage(p2wpkh_address, FullProof(other_prevout), message),
              MessageVerifyResult::INVALID_PROOF);

    // A P2PKH proof signed over the whole of to_sign passes the required checks; the upgrade checks run without the
    // unified rules, under which no ECDSA signature of this chain verifies, so it stays inconclusive.
    const CTxDestination p2pkh = PKHash(key.ComputePubKey().GetID());
    const std::string p2pkh_address = EncodeAddress(p2pkh);
    const CMutableTransaction legacy = SignedToSign(p2pkh, key, message, SIGHASH_ALL);
    ASSERT_FALSE(legacy.vin[0].scriptSig.empty());
    EXPECT_EQ(VerifySignedMessage(p2pkh_address, FullProof(legacy), message), MessageVerifyResult::INCONCLUSIVE);
    // NONE and SINGLE signatures leave parts of to_sign open, so the verifier accepts ALL only: such proofs fail
    // the required checks.
    for (const int hash_type : {int{SIGHASH_NONE}, int{SIGHASH_SINGLE}, SIGHASH_ALL | SIGHASH_ANYONECANPAY}) {
        const CMutableTransaction open = SignedToSign(p2pkh, key, message, hash_type);
        // Makes sure a signature was really produced, so that the rejection below is due to its
        // hash type and not to an empty scriptSig.
        ASSERT_FALSE(open.vin[0].scriptSig.empty());
        EXPECT_EQ(VerifySignedMessage(p2pkh_address, FullProof(open), message), MessageVerifyResult::INVALID_PROOF)
            << hash_type;
    }
}

TEST(Bip322Test, MlDsaProofsAreConclusive)
{
    const std::string message = "Hello World";
    // ML-DSA-44 and ML-DSA-87 single-key outputs, and a one-of-one ML-DSA-44 key policy.
    for (const uint32_t type : {1U, 2U, 0U}) {
        SCOPED_TRACE(type);
        FlatSigningProvider provider;
        // Type 0 is this test's own marker for the policy case and is no key type: it borrows an
        // ML-DSA-44 key, so AddMlDsaKey gets type 1 and tag 44. Type 2 gets tag 87.
        const uint256 program = AddMlDsaKey(provider, type == 0 ? 1 : type, 0x51, type == 2 ? 87 : 44);
        const CScript script = type == 0 ? *MakeModernSigPolicy(1, std::span{&program, 1}, 1, 1)
                                         : MakeModernSigOutputScript(program, 1, type);
        const ModernSigDestination destination{script};
        const std::string address = EncodeAddress(destination);
        // The address must decode back to the same destination, or the verifier would build its
        // transactions for another script.
        ASSERT_EQ(DecodeAddress(address), CTxDestination{destination});

        const CMutableTransaction to_sign = SignedToSign(destination, provider, message, SIGHASH_ALL);
        ASSERT_FALSE(to_sign.vin[0].scriptWitness.stack.empty());
        EXPECT_EQ(VerifySignedMessage(address, WitnessProof(to_sign), message), MessageVerifyResult::VERIFIED);
        EXPECT_EQ(VerifySignedMessage(address, FullProof(to_sign), message), MessageVerifyResult::VERIFIED);
        EXPECT_EQ(VerifySignedMessage(address, WitnessProof(to_sign), "Hello world"),
                  MessageVerifyResult::INVALID_PROOF);
        // The version rule still holds for them.
        EXPECT_EQ(VerifySignedMessage(address, FullProof(SignedToSign(destination, provider, message, SIGHASH_ALL, 1)),
                                      message),
                  MessageVerifyResult::INCONCLUSIVE);
    }
}

TEST(Bip322Test, AddressesWithoutLegacyCheck)
{
    CScript witness_script;
    witness_script.AppendOpcode(OP_TRUE);
    const std::string wsh = EncodeAddress(WitnessV0ScriptHashOfScript(witness_script));
    // Sixty-five bytes of 31 have the length and header of a compact signature, but a script hash
    // names no key to compare with. Read as a stack they announce 31 items of 31 bytes, and the
    // remaining 64 bytes hold only two with their length bytes, so the legacy verdict stands.
    EXPECT_EQ(VerifySignedMessage(wsh, EncodeBase64(Bytes(65, 31)), "m"), MessageVerifyResult::ADDRESS_NOT_KEY);
    // These bytes do parse, as a stack of one empty item, so the proof is actually checked. The
    // empty item does not hash to the program of the OP_TRUE script.
    EXPECT_EQ(VerifySignedMessage(wsh, EncodeBase64(Bytes{0x01, 0x00}), "m"), MessageVerifyResult::INVALID_PROOF);
    // Garbage of every shape gives a result code, never an exception.
    const std::string p2pkh = EncodeAddress(PKHash(FixedKey(0x84).ComputePubKey().GetID()));
    for (const Bytes& junk : {Bytes{0xFF}, Bytes{0xFD, 0xFF, 0xFF}, Bytes(10, 0x00), Bytes{0x00, 0x00, 0x01, 0x00}}) {
        // The junk covers a count cut short after its marker, a count of 65535 with no items, and
        // empty stacks followed by leftover bytes. Only VERIFIED is ruled out, so the exact
        // failure code may differ between shapes.
        const MessageVerifyResult r = VerifySignedMessage(p2pkh, EncodeBase64(junk), "m");
        EXPECT_NE(r, MessageVerifyResult::VERIFIED);
    }
}

} // namespace
} // namespace signing_test
