/*
 * Builds descriptors straight from the factory functions and checks their scripts, text forms,
 * sizes, key sets and use of the cache. KeyMaker turns key texts into numbered providers and
 * gathers their private keys, which the tests then pass to expansion and private printing. The
 * first test is driven by published vectors: each row pairs a descriptor text with a builder, and
 * the expected scripts are looked up in the vector file by that text. The others use fixed keys
 * for cases such as incomplete trees, failed expansions and the different text styles.
 */
#include <descriptors/descriptors_test_util.h>

#include <addresstype.h>
#include <crypto/sha256.h>
#include <script/solver.h>
#include <util/string.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace descriptors_test;
using C = ParseScriptContext;

/** Builds the key arguments of one descriptor, numbering them as the text does. */
struct KeyMaker {
    // Private keys found in the key texts end up here, so the KeyMaker that built a descriptor
    // must also supply the provider for expanding it or printing its private text.
    FlatSigningProvider secrets;
    // Counts over the life of the KeyMaker, not per descriptor: a second descriptor built with the
    // same one continues the numbering.
    uint32_t next{0};
    std::unique_ptr<PubkeyProvider> operator()(std::string_view text, C ctx) { return Key(text, ctx, secrets, next++); }
    /** The keys of a comma-separated list. */
    PubkeyProviders List(std::string_view texts, C ctx)
    {
        PubkeyProviders keys;
        for (const std::string_view text : util::SplitStringView(texts, ",")) keys.push_back((*this)(text, ctx));
        return keys;
    }
};

// L4 is a private key text for the public key K03. K04 starts with the same x coordinate but
// carries y as well, and XA34 is K03 without its leading byte, the x-only form used under tr().
const std::string L4 = "L4rK1yDtCWekvXuE6oXD9jCYfFNV2cWRpVuPLBcCU2z8TrisoyY1";
const std::string K03 = "03a34b99f22c790c4e36b2b3c2c35a36db06226e41c692fc82b8b56ac1c540c5bd";
const std::string W5K = "5KYZdUEo39z3FPrtuX2QbbwGnNP5zTd7yyr2SC1j299sBCnWjss";
const std::string K04 = "04a34b99f22c790c4e36b2b3c2c35a36db06226e41c692fc82b8b56ac1c540c5bd5b8dec5235a0fa8722476c7709c02559e"
                        "3aa73aa03918ba2d492eea75abea235";
const std::string XA34 = "a34b99f22c790c4e36b2b3c2c35a36db06226e41c692fc82b8b56ac1c540c5bd";

// One published example. The text is the lookup key into the vector file and must match it
// character for character. The builder runs after HexKeyVectorRows() has returned, so it has to
// capture local strings by value.
struct VectorRow {
    std::string file;
    std::string text;
    std::function<DescriptorPtr(KeyMaker&)> build;
};

/** The text between prefix and suffix of a vector descriptor (the argument list of a multisig). */
std::string Between(const std::string& text, std::string_view prefix, std::string_view suffix)
{
    // Only the lengths of prefix and suffix are used, so the caller must have matched them first;
    // a text shorter than both together would make the unsigned length wrap. With "wsh(multi(" and
    // "))", the text "wsh(multi(2,A,B))" gives "2,A,B".
    return text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
}

// The context given to a key is that of the innermost place it stands in: P2SH directly under
// sh(), but P2WSH under wsh(), even when that wsh() is itself inside sh().
std::vector<VectorRow> HexKeyVectorRows()
{
    std::vector<VectorRow> rows;
    const std::string f381 = "bip-0381-test-vectors.txt";
    for (const std::string& key : {L4, K03, W5K, K04}) {
        rows.push_back({f381, "pk(" + key + ")", [key](KeyMaker& k) { return MakePKDescriptor(k(key, C::TOP)); }});
    }
    for (const std::string& key : {W5K, K04}) {
        rows.push_back({f381, "pkh(" + key + ")", [key](KeyMaker& k) { return MakePKHDescriptor(k(key, C::TOP)); }});
    }
    for (const std::string& key : {L4, K03}) {
        rows.push_back(
            {f381, "sh(pk(" + key + "))", [key](KeyMaker& k) { return MakeSHDescriptor(MakePKDescriptor(k(key, C::P2SH))); }});
        rows.push_back({f381, "sh(pkh(" + key + "))",
                        [key](KeyMaker& k) { return MakeSHDescriptor(MakePKHDescriptor(k(key, C::P2SH))); }});
    }
    // Both hardened markers occur, ' and h. Plain printing uses h, which is why the test compares
    // with the re-encoded row text and not with the row text itself.
    for (const std::string& key : {"[deadbeef/1/2'/3/4']" + L4, "[deadbeef/1/2'/3/4']" + K03, "[deadbeef/1/2h/3/4h]" + K03}) {
        rows.push_back({f381, "pkh(" + key + ")", [key](KeyMaker& k) { return MakePKHDescriptor(k(key, C::TOP)); }});
    }
    const std::string f382 = "bip-0382-test-vectors.txt";
    for (const std::string& key : {L4, K03}) {
        rows.push_back({f382, "wpkh(" + key + ")", [key](KeyMaker& k) { return MakeWPKHDescriptor(k(key, C::P2WPKH)); }});
        rows.push_back({f382, "wsh(pkh(" + key + "))",
                        [key](KeyMaker& k) { return MakeWSHDescriptor(MakePKHDescriptor(k(key, C::P2WSH))); }});
        rows.push_back({f382, "wsh(pk(" + key + "))",
                        [key](KeyMaker& k) { return MakeWSHDescriptor(MakePKDescriptor(k(key, C::P2WSH))); }});
        rows.push_back({f382, "sh(wsh(pkh(" + key + ")))", [key](KeyMaker& k) {
                            return MakeSHDescriptor(MakeWSHDescriptor(MakePKHDescriptor(k(key, C::P2WSH))));
                        }});
    }
    const std::string f383 = "bip-0383-test-vectors.txt";
    rows.push_back({f383, "multi(1," + L4 + "," + W5K + ")",
                    [](KeyMaker& k) { return MakeMultisigDescriptor(1, k.List(L4 + "," + W5K, C::TOP)); }});
    rows.push_back({f383, "multi(1," + K03 + "," + K04 + ")",
                    [](KeyMaker& k) { return MakeMultisigDescriptor(1, k.List(K03 + "," + K04, C::TOP)); }});
    // The keys are listed in the order of the text, K04 first. Sorting affects just the script,
    // where K03 comes first because 0x03 is below 0x04.
    rows.push_back({f383, "sortedmulti(1," + K04 + "," + K03 + ")",
                    [](KeyMaker& k) { return MakeMultisigDescriptor(1, k.List(K04 + "," + K03, C::TOP), true); }});
    // The long multisig examples, with their keys taken from the vector text itself.
    for (const auto& [text, scripts] : VectorScripts(f383)) {
        // Skips examples with extended keys (xpub, xprv), which these rows do not cover.
        if (text.find("xp") != std::string::npos) continue;
        // rfind with position 0 can match only at the start, so this is a prefix test.
        // "sh(wsh(multi(" does not begin with "wsh(multi(", so the two branches cannot both claim
        // a text.
        if (text.rfind("sh(wsh(multi(", 0) == 0) {
            const std::string args = Between(text, "sh(wsh(multi(", ")))");
            // The arguments read "threshold,key,key,...": the part before the first comma is the
            // number, and the builder passes the rest on as the key list.
            const int threshold = std::stoi(args.substr(0, args.find(',')));
            rows.push_back({f383, text, [args, threshold](KeyMaker& k) {
                                return MakeSHDescriptor(MakeWSHDescriptor(
                                    MakeMultisigDescriptor(threshold, k.List(args.substr(args.find(',') + 1), C::P2WSH))));
                            }});
        } else if (text.rfind("wsh(multi(", 0) == 0) {
            const std::string args = Between(text, "wsh(multi(", "))");
            const int threshold = std::stoi(args.substr(0, args.find(',')));
            rows.push_back({f383, text, [args, threshold](KeyMaker& k) {
                                return MakeWSHDescriptor(
                                    MakeMultisigDescriptor(threshold, k.List(args.substr(args.find(',') + 1), C::P2WSH)));
                            }});
        }
    }
    const std::string f384 = "bip-0384-test-vectors.txt";
    rows.push_back({f384, "combo(" + L4 + ")", [](KeyMaker& k) { return MakeComboDescriptor(k(L4, C::TOP)); }});
    rows.push_back({f384, "combo(" + K04 + ")", [](KeyMaker& k) { return MakeComboDescriptor(k(K04, C::TOP)); }});
    const std::string f385 = "bip-0385-test-vectors.txt";
    for (const std::string hex : {"deadbeef",
                                  "512103a34b99f22c790c4e36b2b3c2c35a36db06226e41c692fc82b8b56ac1c540c5bd4104a34b99f22c790c"
                                  "4e36b2b3c2c35a36db06226e41c692fc82b8b56ac1c540c5bd5b8dec5235a0fa8722476c7709c02559e3aa73a"
                                  "a03918ba2d492eea75abea23552ae",
                                  "a9149a4d9901d6af519b2a23d4a2f51650fcba87ce7b87"}) {
        // raw() has no keys, so the KeyMaker goes unused and the hex is taken as the script bytes.
        rows.push_back({f385, "raw(" + hex + ")", [hex](KeyMaker&) { return MakeRawDescriptor(CScript(Hex(hex))); }});
    }
    const std::string f386 = "bip-0386-test-vectors.txt";
    for (const std::string& key : {XA34, L4}) {
        rows.push_back({f386, "tr(" + key + ")", [key](KeyMaker& k) { return MakeTRDescriptor(k(key, C::P2TR), {}, {}); }});
    }
    const std::string x669 = "669b8afcec803a0d323e9a17f3ea8e68e8abe5a278020a929adbec52421adbd0";
    rows.push_back({f386, "tr(" + XA34 + ",pk(" + x669 + "))", [x669](KeyMaker& k) {
                        // The internal key gets its own statement because keys are numbered in
                        // call order. C++ leaves the evaluation order of function arguments open,
                        // so building both inside one call could give the leaf number 0.
                        auto internal = k(XA34, C::P2TR);
                        std::vector<DescriptorPtr> leaves;
                        leaves.push_back(MakePKDescriptor(k(x669, C::P2TR), true));
                        // Depth 0 means the single leaf is itself the root of the tree, which is
                        // why the text has no braces.
                        return MakeTRDescriptor(std::move(internal), std::move(leaves), {0});
                    }});
    const std::string f387 = "bip-0387-test-vectors.txt";
    for (const auto& [internal_text, leaf_key] :
         {std::pair<std::string, std::string>{L4, "KzoAz5CanayRKex3fSLQ2BwJpN7U52gZvxMyk78nDMHuqrUxuSJy"},
          std::pair<std::string, std::string>{XA34, x669}}) {
        rows.push_back({f387, "tr(" + internal_text + ",multi_a(1," + leaf_key + "))",
                        [internal_text, leaf_key](KeyMaker& k) {
                            auto internal = k(internal_text, C::P2TR);
                            std::vector<DescriptorPtr> leaves;
                            leaves.push_back(MakeMultiADescriptor(1, k.List(leaf_key, C::P2TR)));
                            return MakeTRDescriptor(std::move(internal), std::move(leaves), {0});
                        }});
    }
    return rows;
}

// Looks up each row in its vector file, builds the descriptor and checks scripts, printed text,
// size and clone against one another.
TEST(DescriptorTest, PublishedHexKeyExamplesExpandToTheirScripts)
{
    std::map<std::string, std::map<std::string, std::vector<std::string>>> files;
    bool long_multisig_seen = false;
    for (const VectorRow& row : HexKeyVectorRows()) {
        SCOPED_TRACE(row.text);
        // Each vector file is parsed once and kept for the later rows that name it.
        if (!files.contains(row.file)) files[row.file] = VectorScripts(row.file);
        const auto it = files[row.file].find(row.text);
        // Stops the test on a text that the file does not contain; going on would dereference the
        // end iterator.
        ASSERT_NE(it, files[row.file].end()) << "not a vector of " << row.file;
        KeyMaker keys;
        const DescriptorPtr desc = row.build(keys);
        FlatSigningProvider out;
        const std::vector<std::string> scripts = ExpandHex(*desc, 0, keys.secrets, &out);
        EXPECT_EQ(scripts, it->second);
        EXPECT_FALSE(desc->IsRange());
        // The text prints back as written (private keys where the text had them), with the checksum.
        std::string text;
        // Private printing fails when the keys are public, and the public text is the fallback.
        // One comparison then covers both kinds of row.
        if (!desc->ToPrivateText(keys.secrets, text)) text = desc->ToText();
        EXPECT_EQ(text, AppendDescriptorChecksum(Reencode(row.text)));
        // The size answer is that of the script it builds.
        if (const auto size = desc->OutputScriptSize()) {
            ASSERT_FALSE(scripts.empty());
            EXPECT_EQ(*size, static_cast<int64_t>(scripts[0].size() / 2));
        }
        // A clone expands and prints the same.
        const DescriptorPtr clone = desc->Clone();
        EXPECT_EQ(ExpandHex(*clone, 0, keys.secrets), scripts);
        EXPECT_EQ(clone->ToText(), desc->ToText());
        long_multisig_seen |= row.text.rfind("wsh(multi(20,", 0) == 0;
    }
    // The 16- and 20-key examples are read from the vector file; make sure they were found.
    EXPECT_TRUE(long_multisig_seen);
}

// The key context is P2WPKH here even when the caller wraps the result in sh().
DescriptorPtr WpkhOf(KeyMaker& k, const std::string& key) { return MakeWPKHDescriptor(k(key, C::P2WPKH)); }

TEST(DescriptorTest, SizeAndWeightAnswers)
{
    // The flag selects the larger signature bound, 72 bytes instead of 71. As a number m is 0 or
    // 1, so it adds one byte per signature: 1 weight unit in the witness, 4 in the script
    // signature.
    for (const bool m : {false, true}) {
        SCOPED_TRACE(m);
        KeyMaker k;
        const DescriptorPtr sh_wpkh = MakeSHDescriptor(WpkhOf(k, K03));
        // The witness takes 1 + 71 + 1 + 33 = 106. The script signature pushes the 22-byte program
        // in 23 bytes that weigh four each: 106 + 92 = 198.
        EXPECT_EQ(sh_wpkh->MaxSpendWeight(m), 198 + m);
        EXPECT_EQ(sh_wpkh->MaxSpendStackItems(), 3);
        EXPECT_EQ(sh_wpkh->ProducedOutputType(), OutputType::P2SH_SEGWIT);
        PubkeyProviders one;
        one.push_back(k(K03, C::P2SH));
        const DescriptorPtr sh_multi = MakeSHDescriptor(MakeMultisigDescriptor(1, std::move(one)));
        // The script of a 1-of-1 is 1 + 34 + 1 + 1 = 37 bytes. The dummy byte, the 72-byte
        // signature push and the 38-byte script push make 111 bytes, times 4 = 444.
        EXPECT_EQ(sh_multi->MaxSpendWeight(m), 444 + 4 * m);
        EXPECT_EQ(sh_multi->ProducedOutputType(), OutputType::LEGACY);
        // The dummy element, one signature and the redeem script.
        EXPECT_EQ(sh_multi->MaxSpendStackItems(), 3);
        EXPECT_EQ(sh_multi->OutputScriptSize(), 23);
        const DescriptorPtr pkh = MakePKHDescriptor(k(K04, C::TOP));
        // 65 is the uncompressed key; 73 is a 71-byte signature plus the two push bytes.
        EXPECT_EQ(pkh->MaxSpendWeight(m), 4 * (65 + 73 + m));
        const DescriptorPtr pk = MakePKDescriptor(k(K04, C::TOP));
        // One push byte, 65 key bytes and the signature check opcode.
        EXPECT_EQ(pk->OutputScriptSize(), 67);
        EXPECT_EQ(pk->MaxSpendWeight(m), 4 * (72 + m));
        EXPECT_FALSE(pk->ProducedOutputType());
        const DescriptorPtr wpkh = WpkhOf(k, K03);
        EXPECT_EQ(wpkh->MaxSpendWeight(m), 106 + m);
        EXPECT_EQ(wpkh->ProducedOutputType(), OutputType::BECH32);
    }
    // wsh() adds the length prefix of its script: one byte up to 252 bytes, three from 253.
    {
        KeyMaker k;
        const DescriptorPtr wsh_pk = MakeWSHDescriptor(MakePKDescriptor(k(K03, C::P2WSH)));
        // 72 for the signature with its length, 35 for the script (1 + 33 + 1), and 1 for the
        // script's own length prefix.
        EXPECT_EQ(wsh_pk->MaxSpendWeight(false), 72 + 35 + 1);
        std::string keys6;
        for (int i = 0; i < 6; ++i) keys6 += (i ? "," : "") + K03;
        const DescriptorPtr small = MakeWSHDescriptor(MakeMultisigDescriptor(1, k.List(keys6, C::P2WSH)));
        // The leading 1 is the dummy element. The script has 6 * 34 + 3 = 207 bytes, so its length
        // still fits in one byte.
        EXPECT_EQ(small->MaxSpendSize(false), 1 + 72 + (6 * 34 + 3) + 1);
        const std::string keys8 = keys6 + "," + K03 + "," + K03;
        const DescriptorPtr large = MakeWSHDescriptor(MakeMultisigDescriptor(1, k.List(keys8, C::P2WSH)));
        // Two more keys bring the script to 8 * 34 + 3 = 275 bytes, past 252, so the prefix grows
        // to three bytes.
        EXPECT_EQ(large->MaxSpendSize(true), 1 + 73 + (8 * 34 + 3) + 3);
        EXPECT_EQ(large->MaxSpendStackItems(), 3);
    }
    KeyMaker k;
    const DescriptorPtr tr = MakeTRDescriptor(k(XA34, C::P2TR), {}, {});
    // A key path spend: one length byte and a Schnorr signature of at most 65 bytes, including the
    // optional hash type byte.
    EXPECT_EQ(tr->MaxSpendWeight(true), 66);
    EXPECT_EQ(tr->ProducedOutputType(), OutputType::BECH32M);
    const DescriptorPtr combo = MakeComboDescriptor(k(K03, C::TOP));
    // combo() stands for several scripts of different kinds, so it has no one output type or
    // weight to report.
    EXPECT_FALSE(combo->ProducedOutputType());
    EXPECT_FALSE(combo->IsSingleType());
    EXPECT_FALSE(combo->MaxSpendWeight(false));
    EXPECT_TRUE(MakePKHDescriptor(k(K03, C::TOP))->IsSingleType());
    const DescriptorPtr multi_a = MakeMultiADescriptor(2, k.List(XA34 + "," + K03, C::P2TR));
    // Each key costs a push byte, 32 key bytes and an opcode. The threshold and the final
    // comparison add one byte each.
    EXPECT_EQ(multi_a->OutputScriptSize(), 34 * 2 + 1 + 1);
    EXPECT_EQ(multi_a->MaxSpendStackItems(), 2);
    EXPECT_FALSE(multi_a->MaxSpendWeight(false));
}

TEST(DescriptorTest, AddressAndRawDescriptors)
{
    const WitnessV0KeyHash hash{uint160{CPubKey(Hex(K03)).GetID()}};
    const DescriptorPtr addr = MakeAddressDescriptor(hash);
    FlatSigningProvider out;
    // The address alone fixes the script, so expansion works without any keys. It reveals no
    // public key, hence the empty origins and the descriptor not being solvable.
    EXPECT_EQ(ExpandHex(*addr, 0, g_empty_signing_provider, &out),
              std::vector<std::string>{HexOf(ScriptForDestination(hash))});
    EXPECT_TRUE(out.origins.empty());
    EXPECT_FALSE(addr->IsRange());
    EXPECT_FALSE(addr->IsSolvable());
    EXPECT_EQ(addr->ToText(), AppendDescriptorChecksum("addr(" + EncodeAddress(hash) + ")"));
    EXPECT_EQ(addr->ProducedOutputType(), OutputType::BECH32);
    // OP_0, a push byte and the 20-byte hash.
    EXPECT_EQ(addr->OutputScriptSize(), 22);
    std::string text = "untouched";
    EXPECT_FALSE(addr->ToPrivateText(out, text));
    EXPECT_EQ(text, "untouched");
    // A destination without an output type gives none, while wsh() always answers bech32.
    EXPECT_FALSE(MakeAddressDescriptor(WitnessV0ScriptHash{})->ProducedOutputType());

    const DescriptorPtr raw = MakeRawDescriptor(CScript(Hex("deadbeef")));
    EXPECT_EQ(raw->ToText(), "raw(deadbeef)#89f8spxm");
    EXPECT_FALSE(raw->IsSolvable());
    EXPECT_FALSE(raw->ToPrivateText(out, text));
    EXPECT_FALSE(raw->ProducedOutputType());
    // A raw script of a recognised form does have an output type; the four arbitrary bytes above
    // do not.
    EXPECT_EQ(MakeRawDescriptor(ScriptForDestination(hash))->ProducedOutputType(), OutputType::BECH32);
    // The identifier is a single SHA-256 over the text including "#" and the checksum, computed
    // here independently.
    EXPECT_EQ(DescriptorIdOf(*raw), [] {
        uint256 id;
        const std::string text = "raw(deadbeef)#89f8spxm";
        CSHA256().Write(reinterpret_cast<const unsigned char*>(text.data()), text.size()).Finalize(id.data());
        return id;
    }());
}

TEST(DescriptorTest, CombosScriptsDependOnCompression)
{
    KeyMaker k;
    const DescriptorPtr uncompressed = MakeComboDescriptor(k(K04, C::TOP));
    // An uncompressed key gives just the pk and pkh scripts, because the segwit forms require
    // compressed keys.
    EXPECT_EQ(ExpandHex(*uncompressed, 0, k.secrets).size(), 2u);
    const DescriptorPtr compressed = MakeComboDescriptor(k(K03, C::TOP));
    FlatSigningProvider out;
    const auto scripts = ExpandHex(*compressed, 0, k.secrets, &out);
    ASSERT_EQ(scripts.size(), 4u);
    // The third script is the witness program that the fourth, the P2SH form, hashes. A signer
    // needs it to spend the fourth, so it is the one script the provider has to hold.
    const CScript p2wpkh(Hex(scripts[2]));
    ASSERT_EQ(out.scripts.size(), 1u);
    EXPECT_EQ(out.scripts.at(ScriptId(p2wpkh)), p2wpkh);
    EXPECT_EQ(out.pubkeys.size(), 1u);
}

TEST(DescriptorTest, MultisigOrders)
{
    KeyMaker k;
    const std::string a = "02df12b7035bdac8e3bab862a3a83d06ea6b17b6753d52edecba9be46f5d09e076";
    const DescriptorPtr sorted = MakeMultisigDescriptor(2, k.List(K03 + "," + a, C::TOP), true);
    const DescriptorPtr plain = MakeMultisigDescriptor(2, k.List(a + "," + K03, C::TOP));
    // The key a starts with 02 and so sorts ahead of K03. Sorting "K03,a" must therefore give the
    // script of the plain multisig written as "a,K03".
    EXPECT_EQ(ExpandHex(*sorted, 0, k.secrets), ExpandHex(*plain, 0, k.secrets));
    // The text keeps the order in which the keys were given; only the script is sorted.
    EXPECT_EQ(sorted->ToText(), AppendDescriptorChecksum("sortedmulti(2," + K03 + "," + a + ")"));

    // multi_a: one key and threshold 1; a threshold of 17 is a number push rather than an opcode.
    const DescriptorPtr one = MakeMultiADescriptor(1, k.List(XA34, C::P2TR));
    // 20 pushes 32 bytes, then come ac (OP_CHECKSIG), 51 (the number 1) and 9c (OP_NUMEQUAL).
    EXPECT_EQ(ExpandHex(*one, 0, k.secrets), std::vector<std::string>{"20" + XA34 + "ac519c"});
    std::string keys;
    for (int i = 0; i < 17; ++i) keys += (i ? "," : "") + XA34;
    const DescriptorPtr seventeen = MakeMultiADescriptor(17, k.List(keys, C::P2TR));
    const std::string script = ExpandHex(*seventeen, 0, k.secrets).at(0);
    // Opcodes for small numbers end at 16, so 17 is pushed as one byte: 01, then 0x11, followed by
    // 9c.
    EXPECT_EQ(script.substr(script.size() - 6), "01119c");
    // The size answer has to count that two-byte push: 17 * 34 + 2 + 1 = 581.
    EXPECT_EQ(seventeen->OutputScriptSize(), static_cast<int64_t>(script.size() / 2));
    // sortedmulti_a sorts the x-only keys.
    const DescriptorPtr sorted_a = MakeMultiADescriptor(1, k.List(XA34 + "," + a.substr(2), C::P2TR), true);
    // Skips the push byte "20" and reads the first key. Both strings are lower-case hex of equal
    // length, so comparing them as text orders them like their bytes.
    EXPECT_EQ(ExpandHex(*sorted_a, 0, k.secrets).at(0).substr(2, 64), std::min(XA34, a.substr(2)));
}

TEST(DescriptorTest, TaprootTreesAndTheirText)
{
    const std::string x669 = "669b8afcec803a0d323e9a17f3ea8e68e8abe5a278020a929adbec52421adbd0";
    // Depths list the leaves from left to right; capital letters in the tree mark where each
    // leaf's text goes.
    struct Case {
        std::vector<int> depths;
        std::string tree;
        bool complete;
    };
    // Depths 1, 2, 2 put A beside a branch that holds B and C. The last row has a leaf at depth 1
    // without a sibling, so the tree never closes.
    const Case cases[] = {
        {{0}, "A", true},
        {{1, 1}, "{A,B}", true},
        {{1, 2, 2}, "{A,{B,C}}", true},
        {{2, 2, 1}, "{{A,B},C}", true},
        {{1}, "{A", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tree);
        KeyMaker k;
        auto internal = k(XA34, C::P2TR);
        std::vector<DescriptorPtr> leaves;
        std::string expected = c.tree;
        for (size_t i = 0; i < c.depths.size(); ++i) {
            leaves.push_back(MakePKDescriptor(k(x669, C::P2TR), true));
            // Safe to do one after another, since the inserted text has no capital letters that a
            // later search could hit.
            expected.replace(expected.find(static_cast<char>('A' + i)), 1, "pk(" + x669 + ")");
        }
        const DescriptorPtr tr = MakeTRDescriptor(std::move(internal), std::move(leaves), c.depths);
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        // An incomplete tree is no failure: expansion returns true but yields no script and no
        // builder.
        ASSERT_TRUE(tr->ExpandScripts(0, k.secrets, scripts, out));
        EXPECT_EQ(scripts.size(), c.complete ? 1u : 0u);
        EXPECT_EQ(out.taproot_builders.size(), c.complete ? 1u : 0u);
        if (c.complete) {
            EXPECT_EQ(tr->ToText(), AppendDescriptorChecksum("tr(" + XA34 + "," + expected + ")"));
        }
    }

    // No leaves: the output key commits to the internal key alone.
    KeyMaker k;
    const DescriptorPtr key_only = MakeTRDescriptor(k(XA34, C::P2TR), {}, {});
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    ASSERT_TRUE(key_only->ExpandScripts(0, k.secrets, scripts, out));
    ASSERT_EQ(scripts.size(), 1u);
    ASSERT_EQ(out.taproot_builders.size(), 1u);
    const XOnlyPublicKey internal{Hex(XA34)};
    // Null stands for no script tree, so the tweak is computed from the internal key alone.
    const auto tweaked = internal.ApplyTapTweak(nullptr);
    ASSERT_TRUE(tweaked);
    // Builders are filed under the output key, not the internal key.
    EXPECT_EQ(out.taproot_builders.begin()->first, tweaked->first);
    EXPECT_EQ(scripts[0], ScriptForDestination(WitnessV1Taproot{tweaked->first}));
    EXPECT_EQ(out.pubkeys.size(), 1u);

    // A key whose x coordinate is not on the curve builds no script, and the expansion still succeeds.
    CPubKey off_curve;
    // A compressed key with x = 5, which has no matching point on the curve; the assertion below
    // confirms it.
    std::vector<unsigned char> bytes(33, 0);
    bytes[0] = 2;
    bytes[32] = 5;
    off_curve.Set(bytes.begin(), bytes.end());
    ASSERT_FALSE(off_curve.ParsesOnCurve());
    for (const DescriptorPtr& desc : {MakeRawTRDescriptor(MakeConstPubkeyProvider(0, off_curve, true)),
                                      MakeTRDescriptor(MakeConstPubkeyProvider(0, off_curve, true), {}, {})}) {
        // Starts with one script in the vector, so an empty result shows that expansion replaced
        // the old content.
        std::vector<CScript> none{CScript(Hex("51"))};
        FlatSigningProvider nothing;
        ASSERT_TRUE(desc->ExpandScripts(0, g_empty_signing_provider, none, nothing));
        EXPECT_TRUE(none.empty());
        EXPECT_TRUE(nothing.pubkeys.empty());
        EXPECT_TRUE(nothing.taproot_builders.empty());
    }
}

/** A key expression over master with the given path text, private or public. */
std::string XKey(const ExtPrivKey& master, const std::string& path, bool priv = true)
{
    // The path is appended as it stands and must bring its own leading slash.
    return (priv ? EncodeExtendedKey(master) : EncodeExtendedPubKey(master.ToPublic())) + path;
}

TEST(DescriptorTest, FailedExpansionLeavesTheOutputsAlone)
{
    const ExtPrivKey master = FixedMaster(11);
    KeyMaker k;
    // The first key can be derived from public data, but the second has the hardened step 1h and
    // needs the private root. One key that cannot be derived must fail the whole expansion.
    const DescriptorPtr desc = MakeSHDescriptor(MakeWSHDescriptor(MakeMultisigDescriptor(
        1, k.List(XKey(master, "/0/*", false) + "," + XKey(master, "/1h/*", true), C::P2WSH))));
    EXPECT_TRUE(desc->IsRange());
    // Filled in beforehand so that a failed call that clears or extends the vector is noticed.
    std::vector<CScript> scripts{CScript(Hex("51"))};
    FlatSigningProvider out;
    out.modernsig_seed = {1};
    EXPECT_FALSE(desc->ExpandScripts(0, g_empty_signing_provider, scripts, out));
    EXPECT_EQ(scripts, std::vector<CScript>{CScript(Hex("51"))});
    EXPECT_TRUE(out.origins.empty());
    EXPECT_TRUE(out.scripts.empty());
    DescriptorCache empty;
    // An empty cache fails in the same way, since this path has no private keys to fall back on.
    EXPECT_FALSE(desc->ExpandScriptsFromCache(0, empty, scripts, out));

    // With the root key it expands; the cache then serves the same scripts without it.
    DescriptorCache cache;
    FlatSigningProvider full;
    ASSERT_TRUE(desc->ExpandScripts(3, k.secrets, scripts, full, &cache));
    std::vector<CScript> from_cache;
    FlatSigningProvider cached;
    ASSERT_TRUE(desc->ExpandScriptsFromCache(3, cache, from_cache, cached));
    EXPECT_EQ(from_cache, scripts);
    EXPECT_EQ(cached.origins, full.origins);
    EXPECT_EQ(cached.scripts, full.scripts);
    // The witness script and the witness program that sh() hashes.
    EXPECT_EQ(full.scripts.size(), 2u);
    EXPECT_EQ(full.origins.size(), 2u);

    // An origin already in the output provider is kept.
    FlatSigningProvider prefilled;
    const CKeyID id = full.origins.begin()->first;
    KeyOriginInfo marker;
    marker.fingerprint = {1, 2, 3, 4};
    // Keeps the right public key and makes up only the fingerprint, so an overwrite by the
    // expansion would show below.
    prefilled.origins[id] = {full.origins.begin()->second.first, marker};
    ASSERT_TRUE(desc->ExpandScripts(3, k.secrets, scripts, prefilled));
    EXPECT_EQ(prefilled.origins.at(id).second, marker);
}

TEST(DescriptorTest, TextForms)
{
    const ExtPrivKey master = FixedMaster(12);
    {
        KeyMaker k;
        const DescriptorPtr combo = MakeComboDescriptor(k(XKey(master, "/1h/2h/*", false), C::TOP));
        const std::string plain = combo->ToText();
        const std::string compat = combo->ToText(true);
        EXPECT_EQ(plain, AppendDescriptorChecksum("combo(" + XKey(master, "/1h/2h/*", false) + ")"));
        EXPECT_EQ(compat, AppendDescriptorChecksum("combo(" + XKey(master, "/1'/2'/*", false) + ")"));
        // The last eight characters are the checksum; it covers the markers, so the two styles end
        // differently.
        EXPECT_NE(plain.substr(plain.size() - 8), compat.substr(compat.size() - 8));
        // The identifier hashes the compatibility text, so both marker styles give one identifier.
        KeyMaker k2;
        const DescriptorPtr other = MakeComboDescriptor(k2(XKey(master, "/1'/2'/*", false), C::TOP));
        EXPECT_EQ(DescriptorIdOf(*combo), DescriptorIdOf(*other));
        EXPECT_NE(DescriptorIdOf(*combo), DescriptorIdOf(*MakeComboDescriptor(k2(K03, C::TOP))));
    }
    {
        KeyMaker k;
        const DescriptorPtr nested = MakeSHDescriptor(MakeWSHDescriptor(MakePKHDescriptor(k(K03, C::P2WSH))));
        EXPECT_EQ(nested->ToText(), AppendDescriptorChecksum("sh(wsh(pkh(" + K03 + ")))"));
    }
    {
        // A 2-of-2 with one private key has no private text; with both it has.
        KeyMaker k;
        const DescriptorPtr multi = MakeMultisigDescriptor(2, k.List(L4 + "," + XKey(master, "/0", false), C::TOP));
        std::string text = "untouched";
        EXPECT_FALSE(multi->ToPrivateText(k.secrets, text));
        EXPECT_EQ(text, "untouched");
        // The root private key is looked up by the ID of its public key, so adding this one secret
        // lets an expression written with an xpub print as an xprv.
        k.secrets.keys[master.ToPublic().pubkey.GetID()] = master.m_key;
        ASSERT_TRUE(multi->ToPrivateText(k.secrets, text));
        EXPECT_EQ(text, AppendDescriptorChecksum("multi(2," + Reencode(L4) + "," + XKey(master, "/0") + ")"));
    }
    {
        // The normalized form moves the hardened steps into the origin, from the keys or from the cache.
        KeyMaker k;
        const DescriptorPtr wpkh = MakeWPKHDescriptor(k("[aabbccdd/44']" + XKey(master, "/1h/0/*"), C::P2WPKH));
        // Index 0x80000001 is child 1 with the hardened bit set, the step written 1h.
        ExtPrivKey at1h;
        ASSERT_TRUE(master.DeriveChild(at1h, 0x80000001U));
        const std::string expected =
            AppendDescriptorChecksum("wpkh([aabbccdd/44h/1h]" + EncodeExtendedPubKey(at1h.ToPublic()) + "/0/*)");
        std::string text;
        ASSERT_TRUE(wpkh->ToNormalizedText(k.secrets, text));
        EXPECT_EQ(text, expected);
        // Deriving through 1h needs the private key, so without keys or a cache there is no
        // normalized text.
        EXPECT_FALSE(wpkh->ToNormalizedText(g_empty_signing_provider, text));
        DescriptorCache cache;
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        ASSERT_TRUE(wpkh->ExpandScripts(0, k.secrets, scripts, out, &cache));
        std::string from_cache;
        // The expansion above stored the key after the last hardened step, so the same text now
        // comes out without any private key.
        ASSERT_TRUE(wpkh->ToNormalizedText(g_empty_signing_provider, from_cache, &cache));
        EXPECT_EQ(from_cache, expected);
    }
}

TEST(DescriptorTest, PrivateKeysRootKeysAndRange)
{
    const ExtPrivKey master = FixedMaster(13);
    KeyMaker k;
    const DescriptorPtr desc = MakeWSHDescriptor(
        MakeMultisigDescriptor(1, k.List(XKey(master, "/0/*") + "," + L4 + "," + K03, C::P2WSH)));
    EXPECT_TRUE(desc->IsRange());
    FlatSigningProvider out;
    // Position 5 replaces the *, so the extended key contributes its child at /0/5.
    desc->ExpandPrivateKeys(5, k.secrets, out);
    ExtPrivKey at0;
    ExtPrivKey at5;
    ASSERT_TRUE(master.DeriveChild(at0, 0));
    ASSERT_TRUE(at0.DeriveChild(at5, 5));
    // Three key expressions give two entries: L4 and K03 are the same key and share an ID.
    ASSERT_EQ(out.keys.size(), 2u);
    EXPECT_EQ(out.keys.at(at5.ToPublic().pubkey.GetID()), at5.m_key);
    EXPECT_TRUE(out.keys.contains(DecodeWifSecret(Reencode(L4)).ComputePubKey().GetID()));

    std::set<CPubKey> pubkeys;
    std::set<ExtPubKey> ext_pubs;
    // Root keys are collected as they stand before derivation: the extended key goes into its own
    // set, without path or position.
    desc->CollectRootKeys(pubkeys, ext_pubs);
    // The private key text and the hex key stand for one key.
    EXPECT_EQ(pubkeys, std::set<CPubKey>{CPubKey(Hex(K03))});
    EXPECT_EQ(ext_pubs, std::set<ExtPubKey>{master.ToPublic()});
    // Positions from 2^31 on derive nothing and do not abort.
    std::vector<CScript> scripts;
    EXPECT_FALSE(desc->ExpandScripts(0x80000000U, k.secrets, scripts, out));
    FlatSigningProvider none;
    desc->ExpandPrivateKeys(0x80000000U, k.secrets, none);
    EXPECT_EQ(none.keys.size(), 1u); // the fixed key only
}

} // namespace
