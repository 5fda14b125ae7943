/*
 * Checks how destinations turn into output scripts and back, which of them count as valid or
 * payable, and how output types relate to destinations, keys and scripts. Most cases build a
 * destination from a fixed hash or program, pass it through a conversion or a predicate and
 * compare the result with a literal or with a destination built by hand. Expected destinations
 * carry their kind, so the same 20 bytes held as another kind do not compare equal. Where validity
 * on a chain is tested, UseNetwork has to come before the first check.
 */
#include "keys_test_util.h"

#include <addresstype.h>
#include <consensus/payable_output.h>
#include <key.h>
#include <outputtype.h>
#include <script/modern_sig_script.h>
#include <script/signingprovider.h>

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <vector>

namespace {

using keys_test::Hex;
using keys_test::UseNetwork;

using keys_test::FilledProgram;
using keys_test::TEST_HASH160;

// The result of MakeModernSigPolicy is dereferenced without a check, so these arguments must stay
// ones it accepts. Equal types give equal scripts on each call, which the set test relies on when
// it inserts Policy(1) twice.
CScript Policy(uint32_t type)
{
    const std::vector<uint256> keys{FilledProgram(1), FilledProgram(2), FilledProgram(3)};
    return *MakeModernSigPolicy(2, keys, 1, type);
}

TEST(Destination, ScriptsRoundTrip)
{
    const CKey key = MakeRandomKey(true);
    // Holds kinds that DestinationFromScript reports as true; public key and no-destination
    // entries return false and are tested separately. Witness programs run from 2 to 40 bytes and
    // versions end at 16, so the WitnessUnknown entries sit at the limits: version 2 with 2 bytes,
    // and version 16 with 40.
    const CTxDestination dests[]{
        PKHash{TEST_HASH160},
        ScriptHash{TEST_HASH160},
        WitnessV0ScriptHash{FilledProgram(9)},
        WitnessV0KeyHash{TEST_HASH160},
        WitnessV1Taproot{XOnlyPublicKey{key.ComputePubKey()}},
        PayToAnchor{},
        WitnessUnknown{2, Hex("0102")},
        WitnessUnknown{16, std::vector<unsigned char>(40, 7)},
        ModernSigDestination{MakeModernSigOutputScript(FilledProgram(4), 1, 2)},
        ModernSigDestination{Policy(1)},
    };
    for (const auto& dest : dests) {
        // A fresh target in each round keeps the result of the previous entry from satisfying the
        // comparison.
        CTxDestination back;
        // The index names the variant alternative that failed, but the two WitnessUnknown entries
        // share one index, and so do the two ModernSigDestination entries.
        EXPECT_TRUE(DestinationFromScript(ScriptForDestination(dest), back)) << dest.index();
        EXPECT_EQ(back, dest) << dest.index();
    }
}

TEST(Destination, ScriptBytes)
{
    // The byte 14 pushes the 20 hash bytes; the bytes around it are the fixed opcodes of the P2PKH
    // form, 25 bytes in total.
    EXPECT_EQ(ScriptForDestination(PKHash{TEST_HASH160}), CScript{Hex("76a914751e76e8199196d454941c45d1b3a323f1433bd688ac")});
    EXPECT_EQ(ScriptForDestination(ScriptHash{TEST_HASH160}), CScript{Hex("a914751e76e8199196d454941c45d1b3a323f1433bd687")});
    EXPECT_EQ(ScriptForDestination(WitnessV0KeyHash{TEST_HASH160}), CScript{Hex("0014751e76e8199196d454941c45d1b3a323f1433bd6")});
    // The anchor has no variable part: version opcode 51, then a push of the two bytes 4e73.
    EXPECT_EQ(ScriptForDestination(PayToAnchor{}), CScript{Hex("51024e73")});
    // CNoDestination gives back whatever script it holds, so a default one yields an empty script
    // and the held one below returns unchanged.
    EXPECT_EQ(ScriptForDestination(CNoDestination{}), CScript{});
    const CScript held{Hex("6a0401020304")};
    EXPECT_EQ(ScriptForDestination(CNoDestination{held}), held);
    // A key with an unknown header writes an empty push.
    EXPECT_EQ(ScriptForDestination(PubKeyDestination{CPubKey{}}), CScript{Hex("00ac")});
}

TEST(Destination, ScriptsWithoutAddress)
{
    const CKey key = MakeRandomKey(true);
    const CPubKey pubkey = key.ComputePubKey();
    CTxDestination dest;
    const CScript bare = ScriptForDestination(PubKeyDestination{pubkey});
    // One push opcode, 33 bytes of compressed key and one OP_CHECKSIG make 35.
    ASSERT_EQ(bare.size(), 35U);
    // False means that the script has no address, not that nothing was recognised: the output
    // argument still receives the public key.
    EXPECT_FALSE(DestinationFromScript(bare, dest));
    EXPECT_EQ(dest, CTxDestination{PubKeyDestination{pubkey}});

    CScript multisig;
    // Builds a bare 1-of-2 multisig: the required count comes first, then the keys, the key count
    // and the check opcode.
    multisig.AppendOpcode(OP_1).PushData(std::span{pubkey.begin(), pubkey.size()});
    const CPubKey other = MakeRandomKey(true).ComputePubKey();
    multisig.PushData(std::span{other.begin(), other.size()}).AppendOpcode(OP_2).AppendOpcode(OP_CHECKMULTISIG);
    // The target still holds the public key from the check above, so the next comparison also
    // proves that a false result overwrites it.
    EXPECT_FALSE(DestinationFromScript(multisig, dest));
    EXPECT_EQ(dest, CTxDestination{CNoDestination{multisig}});

    const CScript op_return{Hex("6a")};
    EXPECT_FALSE(DestinationFromScript(op_return, dest));
    EXPECT_EQ(dest, CTxDestination{CNoDestination{op_return}});
}

TEST(Destination, HashesOfKeys)
{
    // Header 06 belongs to a 65-byte hybrid key. The hash covers those 65 bytes as they stand,
    // header included, and filler bytes will do because hashing does not need a point on the
    // curve.
    std::vector<unsigned char> hybrid(65, 0x11);
    hybrid[0] = 0x06;
    EXPECT_EQ(PKHashOfPubKey(CPubKey{hybrid}), PKHash{Hash160(hybrid)});
    // Header 05 stands for no key length, so the key counts as empty although 33 bytes were
    // passed, and the hash is that of zero bytes.
    std::vector<unsigned char> unknown(33, 0x11);
    unknown[0] = 0x05;
    EXPECT_EQ(PKHashOfPubKey(CPubKey{unknown}), PKHash{Hash160({})});
}

TEST(Destination, TotallyOrderedForSets)
{
    // Six entries leave four: the repeated PKHash and the repeated policy collapse. PKHash and
    // WitnessV0KeyHash hold the same hash but stay apart because a variant compares its
    // alternative before its content.
    std::set<CTxDestination> set{PKHash{TEST_HASH160}, WitnessV0KeyHash{TEST_HASH160}, PKHash{TEST_HASH160}, CNoDestination{},
                                 ModernSigDestination{Policy(1)}, ModernSigDestination{Policy(1)}};
    EXPECT_EQ(set.size(), 4U);
}

TEST(Destination, ValidityFollowsTheNetwork)
{
    UseNetwork(NetworkType::Main);
    const CKey key = MakeRandomKey(true);
    // This kind can still be written as address text; it is the rule of the chain that makes it
    // invalid here.
    EXPECT_FALSE(IsValidDestination(WitnessV1Taproot{XOnlyPublicKey{key.ComputePubKey()}}));
    EXPECT_FALSE(IsValidDestination(PayToAnchor{}));
    EXPECT_FALSE(IsValidDestination(WitnessUnknown{2, Hex("0102")}));
    EXPECT_FALSE(IsValidDestination(CNoDestination{}));
    // A bare public key has an output script but no address, so it is not valid as a destination
    // either.
    EXPECT_FALSE(IsValidDestination(PubKeyDestination{key.ComputePubKey()}));
    EXPECT_TRUE(IsValidDestination(WitnessV0KeyHash{TEST_HASH160}));
    EXPECT_TRUE(IsValidDestination(PKHash{TEST_HASH160}));
    EXPECT_TRUE(IsValidDestination(ScriptHash{TEST_HASH160}));
    EXPECT_TRUE(IsValidDestination(WitnessV0ScriptHash{FilledProgram(1)}));
    EXPECT_TRUE(IsValidDestination(ModernSigDestination{Policy(2)}));
}

// Payable is narrower than valid: PKHash, ScriptHash and WitnessV0ScriptHash pass
// IsValidDestination on the main network but are refused here.
TEST(Destination, PayableOnlyWhereConsensusAccepts)
{
    const CKey key = MakeRandomKey(true);
    struct Case {
        CTxDestination dest;
        bool payable;
    };
    // The ModernSigDestination entries differ from an accepted one in a single argument: with (1,
    // 1) the script is payable, while a last argument of 3 or a middle argument of 2 makes it
    // unpayable.
    const Case cases[]{
        {WitnessV0KeyHash{TEST_HASH160}, true},
        {ModernSigDestination{MakeModernSigOutputScript(FilledProgram(4), 1, 1)}, true},
        {ModernSigDestination{Policy(2)}, true},
        {ModernSigDestination{MakeModernSigOutputScript(FilledProgram(4), 1, 3)}, false},
        {ModernSigDestination{MakeModernSigOutputScript(FilledProgram(4), 2, 1)}, false},
        {PKHash{TEST_HASH160}, false},
        {ScriptHash{TEST_HASH160}, false},
        {WitnessV0ScriptHash{FilledProgram(1)}, false},
        {WitnessV1Taproot{XOnlyPublicKey{key.ComputePubKey()}}, false},
        {PayToAnchor{}, false},
        {WitnessUnknown{2, Hex("0102")}, false},
        {PubKeyDestination{key.ComputePubKey()}, false},
        {CNoDestination{}, false},
        // A P2WPKH script held as "no destination" is still not a destination one may be told to pay.
        {CNoDestination{ScriptForDestination(WitnessV0KeyHash{TEST_HASH160})}, false},
    };
    // The last case is the reason why the script check leaves out CNoDestination. It holds the
    // same script as the first case, which IsPayableOutputScript accepts from its bytes alone,
    // while IsPayableDestination refuses it for its kind.
    for (const auto& c : cases) {
        EXPECT_EQ(IsPayableDestination(c.dest), c.payable) << c.dest.index();
        // The destination and the script form agree wherever a destination names its script.
        if (!std::holds_alternative<CNoDestination>(c.dest)) {
            EXPECT_EQ(IsPayableOutputScript(ScriptForDestination(c.dest)), c.payable) << c.dest.index();
        }
    }
}

TEST(OutputType, Names)
{
    EXPECT_EQ(ParseOutputTypeName("bech32"), OutputType::BECH32);
    // Two names lead to BECH32, so parsing a name and printing the type need not give the same
    // text back.
    EXPECT_EQ(ParseOutputTypeName("segwit"), OutputType::BECH32);
    EXPECT_EQ(ParseOutputTypeName("mldsa87"), OutputType::MLDSA87);
    EXPECT_EQ(ParseOutputTypeName("mldsa44"), OutputType::MLDSA44);
    // Matching is case-sensitive, and being a known type is not enough: bech32m and p2sh-segwit
    // are names that OutputTypeName prints, yet the parser refuses them.
    for (const char* name : {"Bech32", "legacy", "p2sh-segwit", "bech32m", "unknown", ""}) {
        EXPECT_FALSE(ParseOutputTypeName(name).has_value()) << name;
    }
    EXPECT_EQ(OutputTypeName(OutputType::BECH32M), "bech32m");
    EXPECT_EQ(OutputTypeName(OutputType::P2SH_SEGWIT), "p2sh-segwit");
}

TEST(OutputType, ValidOnEveryChainAlike)
{
    for (const NetworkType net : {NetworkType::Main, NetworkType::Regtest}) {
        // The network must be selected before the checks, since OutputTypeValidOnChain takes only
        // the type as its argument.
        UseNetwork(net);
        EXPECT_FALSE(OutputTypeValidOnChain(OutputType::LEGACY));
        EXPECT_FALSE(OutputTypeValidOnChain(OutputType::P2SH_SEGWIT));
        EXPECT_FALSE(OutputTypeValidOnChain(OutputType::BECH32M));
        EXPECT_FALSE(OutputTypeValidOnChain(OutputType::UNKNOWN));
        EXPECT_TRUE(OutputTypeValidOnChain(OutputType::BECH32));
        EXPECT_TRUE(OutputTypeValidOnChain(OutputType::MLDSA87));
        EXPECT_TRUE(OutputTypeValidOnChain(OutputType::MLDSA44));
    }
    EXPECT_TRUE(OutputTypeIsModernSig(OutputType::MLDSA44));
    EXPECT_FALSE(OutputTypeIsModernSig(OutputType::BECH32));
}

TEST(OutputType, OfDestination)
{
    EXPECT_EQ(OutputTypeOfDestination(PKHash{TEST_HASH160}), OutputType::LEGACY);
    // A script hash does not show whether a witness script is wrapped inside it, so it is reported
    // as LEGACY and not as P2SH_SEGWIT.
    EXPECT_EQ(OutputTypeOfDestination(ScriptHash{TEST_HASH160}), OutputType::LEGACY);
    EXPECT_EQ(OutputTypeOfDestination(WitnessV0KeyHash{TEST_HASH160}), OutputType::BECH32);
    // P2WSH has no output type even though its address is Bech32 text. That is why
    // DestinationHasOutputType below denies BECH32 for it.
    EXPECT_FALSE(OutputTypeOfDestination(WitnessV0ScriptHash{FilledProgram(1)}).has_value());
    EXPECT_FALSE(OutputTypeOfDestination(PayToAnchor{}).has_value());
    EXPECT_FALSE(OutputTypeOfDestination(WitnessUnknown{2, Hex("0102")}).has_value());
    EXPECT_EQ(OutputTypeOfDestination(ModernSigDestination{MakeModernSigOutputScript(FilledProgram(4), 1, 2)}),
              OutputType::MLDSA87);
    EXPECT_EQ(OutputTypeOfDestination(ModernSigDestination{MakeModernSigOutputScript(FilledProgram(4), 1, 1)}),
              OutputType::MLDSA44);
    EXPECT_EQ(OutputTypeOfDestination(ModernSigDestination{Policy(2)}), OutputType::MLDSA87);
    // The type is read from the script: 1 gives MLDSA44, 2 gives MLDSA87, and 3 gives no value.
    EXPECT_FALSE(OutputTypeOfDestination(ModernSigDestination{MakeModernSigOutputScript(FilledProgram(4), 1, 3)}));
    EXPECT_TRUE(DestinationHasOutputType(WitnessV0KeyHash{TEST_HASH160}, OutputType::BECH32));
    EXPECT_FALSE(DestinationHasOutputType(WitnessV0ScriptHash{FilledProgram(1)}, OutputType::BECH32));
}

TEST(OutputType, DestinationsForKeys)
{
    const CPubKey compressed = MakeRandomKey(true).ComputePubKey();
    const CPubKey uncompressed = MakeRandomKey(false).ComputePubKey();
    const uint160 id = compressed.GetID();
    // Version 0 and a push of 20 bytes, completed by the key hash, form the 22-byte P2WPKH script
    // that the P2SH destination has to hash.
    CScript wrapped{Hex("0014")};
    wrapped.insert(wrapped.end(), id.begin(), id.end());
    EXPECT_EQ(DestinationForPubKey(compressed, OutputType::P2SH_SEGWIT), CTxDestination{ScriptHashOfScript(wrapped)});
    EXPECT_EQ(DestinationForPubKey(compressed, OutputType::BECH32), CTxDestination{WitnessV0KeyHash{id}});
    EXPECT_EQ(DestinationForPubKey(compressed, OutputType::LEGACY), CTxDestination{PKHash{id}});
    // Segwit needs compressed keys, so an uncompressed one falls back to its key hash for each of
    // these types and the caller gets another kind than it asked for.
    for (const OutputType type : {OutputType::P2SH_SEGWIT, OutputType::BECH32, OutputType::BECH32M}) {
        EXPECT_EQ(DestinationForPubKey(uncompressed, type), CTxDestination{PKHashOfPubKey(uncompressed)});
    }
    // An ML-DSA type cannot be served from this kind of key. The answer is an empty destination,
    // whereas AddAndGetDestinationForScript throws for such a type.
    EXPECT_EQ(DestinationForPubKey(compressed, OutputType::MLDSA44), CTxDestination{CNoDestination{}});
    const auto all = AllDestinationsForPubKey(compressed);
    ASSERT_EQ(all.size(), 1U);
    EXPECT_EQ(all[0], CTxDestination{WitnessV0KeyHash{id}});
    EXPECT_EQ(AllDestinationsForPubKey(uncompressed), std::vector<CTxDestination>{PKHashOfPubKey(uncompressed)});
}

TEST(OutputType, AddAndGetDestinationForScript)
{
    const CScript script{Hex("51")};
    FlatSigningProvider provider;
    EXPECT_EQ(AddAndGetDestinationForScript(provider, script, OutputType::BECH32),
              CTxDestination{WitnessV0ScriptHashOfScript(script)});
    // One entry is the script itself, as the MLDSA87 case below shows; asking for BECH32 adds a
    // second. Repeating the call must not add more.
    EXPECT_EQ(provider.scripts.size(), 2U);
    AddAndGetDestinationForScript(provider, script, OutputType::BECH32);
    EXPECT_EQ(provider.scripts.size(), 2U);
    const CScript witness_script = ScriptForDestination(WitnessV0ScriptHashOfScript(script));
    // The wrapped form hashes the witness output script and not the inner script, which is the
    // difference from the LEGACY case below.
    EXPECT_EQ(AddAndGetDestinationForScript(provider, script, OutputType::P2SH_SEGWIT),
              CTxDestination{ScriptHashOfScript(witness_script)});
    EXPECT_EQ(AddAndGetDestinationForScript(provider, script, OutputType::LEGACY),
              CTxDestination{ScriptHashOfScript(script)});

    FlatSigningProvider other;
    // The script is stored before the type is refused, and the exception does not undo that. A
    // caller that catches it keeps a changed provider.
    EXPECT_THROW(AddAndGetDestinationForScript(other, script, OutputType::MLDSA87), std::invalid_argument);
    EXPECT_EQ(other.scripts.size(), 1U) << "the script stays added";
}

} // namespace
