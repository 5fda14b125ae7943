#include <descriptors/descriptors_test_util.h>

#include <addresstype.h>
#include <script/modern_sig_script.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace descriptors_test;

const std::string INFER_K1 = "03a34b99f22c790c4e36b2b3c2c35a36db06226e41c692fc82b8b56ac1c540c5bd";
const std::string INFER_K2 = "02df12b7035bdac8e3bab862a3a83d06ea6b17b6753d52edecba9be46f5d09e076";
const std::string INFER_K3 = "0379e45b3cf75f9c5f9befd8e9506fb962f6a9d185ac87001ec44a8d3df8d4a9e3";
const std::string INFER_KU = "04a34b99f22c790c4e36b2b3c2c35a36db06226e41c692fc82b8b56ac1c540c5bd5b8dec5235a0fa8722476c7709c02"
                             "559e3aa73aa03918ba2d492eea75abea235";

/** The single descriptor of text with its provider (private keys and all that expansion at pos writes). */
struct Expanded {
    std::unique_ptr<Descriptor> desc;
    FlatSigningProvider provider;
    std::vector<CScript> scripts;
};

Expanded ExpandText(const std::string& text, uint32_t pos = 0, bool with_private = false)
{
    Expanded e;
    std::string error;
    auto descs = ParseDescriptors(text, e.provider, error);
    EXPECT_EQ(descs.size(), 1u) << error;
    e.desc = std::move(descs.at(0));
    FlatSigningProvider out;
    EXPECT_TRUE(e.desc->ExpandScripts(pos, e.provider, e.scripts, out));
    if (with_private) e.desc->ExpandPrivateKeys(pos, e.provider, out);
    // Expansion records every key's origin; a key written without one then infers with its own fingerprint, so
    // those are dropped to compare with the written text.
    if (text.find('[') == std::string::npos) out.origins.clear();
    e.provider.MergeFrom(std::move(out));
    return e;
}

/** The inferred text, checked to parse again to the same text and to expand to the script. */
std::string Inferred(const CScript& script, const SigningProvider& provider)
{
    const std::unique_ptr<Descriptor> desc = InferDescriptorFromScript(script, provider);
    EXPECT_TRUE(desc);
    const std::string text = desc->ToText();
    FlatSigningProvider out;
    std::string error;
    const auto again = ParseDescriptors(text, out, error, true);
    if (again.size() == 1) {
        EXPECT_EQ(again[0]->ToText(), text);
        std::vector<CScript> scripts;
        FlatSigningProvider expanded;
        EXPECT_TRUE(again[0]->ExpandScripts(0, provider, scripts, expanded)) << text;
        EXPECT_EQ(scripts, std::vector<CScript>{script}) << text;
    } else {
        ADD_FAILURE() << "inferred text does not parse: " << text << ": " << error;
    }
    return text;
}

TEST(InferDescriptorTest, WitnessKeyHash)
{
    const CScript script = ScriptForDestination(WitnessV0KeyHash{uint160{Hex("751e76e8199196d454941c45d1b3a323f1433bd6")}});
    EXPECT_EQ(Inferred(script, g_empty_signing_provider),
              "addr(gvxrrt1qw508d6qejxtdg4y5r3zarvary0c5xw7kt2jm9u)#gdxy0948");
    const Expanded known = ExpandText("wpkh([deadbeef/84h/0h]" + INFER_K1 + ")");
    EXPECT_EQ(Inferred(known.scripts.at(0), known.provider), known.desc->ToText());
    const Expanded nested = ExpandText("sh(wpkh(" + INFER_K1 + "))");
    EXPECT_EQ(Inferred(nested.scripts.at(0), nested.provider), nested.desc->ToText());
    // An uncompressed key behind a P2WPKH script is no wpkh().
    FlatSigningProvider uncompressed;
    const CPubKey key(Hex(INFER_KU));
    uncompressed.pubkeys[key.GetID()] = key;
    const CScript p2wpkh = ScriptForDestination(WitnessV0KeyHash{uint160{key.GetID()}});
    EXPECT_EQ(Inferred(p2wpkh, uncompressed).rfind("addr(", 0), 0u);
}

TEST(InferDescriptorTest, ClassicScripts)
{
    // Bare multisig at top level and inside wsh(), pk() and pkh() with the key known or not.
    const std::string multi = "multi(2," + INFER_K1 + "," + INFER_K2 + "," + INFER_K3 + ")";
    const Expanded bare = ExpandText(multi);
    EXPECT_EQ(Inferred(bare.scripts.at(0), g_empty_signing_provider), bare.desc->ToText());
    const Expanded wsh = ExpandText("wsh(" + multi + ")");
    EXPECT_EQ(Inferred(wsh.scripts.at(0), wsh.provider), wsh.desc->ToText());
    EXPECT_EQ(Inferred(wsh.scripts.at(0), g_empty_signing_provider).rfind("addr(", 0), 0u);
    const Expanded pk = ExpandText("pk(" + INFER_KU + ")");
    EXPECT_EQ(Inferred(pk.scripts.at(0), g_empty_signing_provider), pk.desc->ToText());
    const Expanded pkh = ExpandText("pkh(" + INFER_K2 + ")");
    EXPECT_EQ(Inferred(pkh.scripts.at(0), pkh.provider), pkh.desc->ToText());
    EXPECT_EQ(Inferred(pkh.scripts.at(0), g_empty_signing_provider).rfind("addr(", 0), 0u);
    // What has no address is raw().
    EXPECT_EQ(Inferred(CScript(Hex("6a0102")), g_empty_signing_provider), AppendDescriptorChecksum("raw(6a0102)"));
}

TEST(InferDescriptorTest, Taproot)
{
    const std::string x1 = INFER_K1.substr(2);
    const std::string x2 = INFER_K2.substr(2);
    // The leaves come back in the order of the tree's hashes, not necessarily as written.
    const Expanded tree = ExpandText("tr(" + x1 + ",{pk(" + x2 + "),multi_a(1," + x1 + "," + x2 + ")})");
    EXPECT_EQ(Inferred(tree.scripts.at(0), tree.provider),
              AppendDescriptorChecksum("tr(" + x1 + ",{multi_a(1," + x1 + "," + x2 + "),pk(" + x2 + ")})"));
    const Expanded deep = ExpandText("tr(" + x1 + ",{pk(" + x2 + "),{pk(" + x1 + "),pk(" + x2 + ")}})");
    EXPECT_EQ(Inferred(deep.scripts.at(0), deep.provider).rfind("tr(" + x1 + ",{", 0), 0u);
    // Without the spend data only the output key is known.
    const std::string output = EncodeHex(std::span<const uint8_t>{tree.scripts[0].data() + 2, 32});
    EXPECT_EQ(Inferred(tree.scripts.at(0), g_empty_signing_provider), AppendDescriptorChecksum("rawtr(" + output + ")"));
    // A leaf of another leaf version is not inferred: rawtr() of the output key.
    TaprootBuilder builder;
    builder.AddLeaf(0, Hex("20" + x2 + "ac"), 0xc2);
    builder.FinalizeWithInternalKey(XOnlyPublicKey{Hex(x1)});
    FlatSigningProvider odd_leaf;
    odd_leaf.taproot_builders.emplace(builder.OutputKey(), builder);
    const CScript odd_script = ScriptForDestination(WitnessV1Taproot{builder.OutputKey()});
    EXPECT_EQ(Inferred(odd_script, odd_leaf).rfind("rawtr(", 0), 0u);
    // An output key that is no point has no descriptor but its script: taproot addresses are not valid here.
    std::vector<unsigned char> bad(32, 0);
    bad[31] = 5;
    const CScript bad_script = ScriptForDestination(WitnessV1Taproot{XOnlyPublicKey{bad}});
    EXPECT_EQ(Inferred(bad_script, g_empty_signing_provider), AppendDescriptorChecksum("raw(" + HexOf(bad_script) + ")"));
}

TEST(InferDescriptorTest, MlDsaOnlyWhenTheDescriptorDescribesTheScript)
{
    // A key whose own private key is the material, at position 0: the inferred descriptor expands to the script.
    CKey key;
    key.SetSecretBytes(std::vector<unsigned char>(32, 0x61), true);
    const std::string pub = EncodeHex(std::span<const uint8_t>{key.ComputePubKey().begin(), 33});
    for (const std::string name : {"mldsa", "mldsa87"}) {
        SCOPED_TRACE(name);
        const Expanded single = ExpandText(name + "(" + EncodeWifSecret(key) + ")");
        EXPECT_EQ(Inferred(single.scripts.at(0), single.provider), AppendDescriptorChecksum(name + "(" + pub + ")"));
        // Unknown program: addr().
        EXPECT_EQ(Inferred(single.scripts.at(0), g_empty_signing_provider).rfind("addr(", 0), 0u);
        // A kind tag that names the other type does not describe this script.
        FlatSigningProvider wrong_tag = single.provider;
        for (auto& [program, info] : wrong_tag.modernsig_key_info) info.kind_tag = info.kind_tag == 1 ? 2 : 1;
        EXPECT_EQ(Inferred(single.scripts.at(0), wrong_tag).rfind("addr(", 0), 0u);
    }
    const Expanded policy = ExpandText("mldsapolicy87(1," + EncodeWifSecret(key) + ")");
    EXPECT_EQ(Inferred(policy.scripts.at(0), policy.provider),
              AppendDescriptorChecksum("mldsapolicy87(1," + pub + ")"));

    // A wallet's ranged descriptor: the program at position 5 comes from the root key, which no fixed-key
    // descriptor reproduces, so the output is described by its address.
    const ExtPrivKey master = FixedMaster(41);
    const Expanded wallet = ExpandText("mldsa(" + EncodeExtendedKey(master) + "/0/*)", 5, true);
    const std::string inferred = Inferred(wallet.scripts.at(0), wallet.provider);
    EXPECT_EQ(inferred.rfind("addr(", 0), 0u) << inferred;
    CTxDestination dest;
    ASSERT_TRUE(DestinationFromScript(wallet.scripts.at(0), dest));
    EXPECT_EQ(inferred, AppendDescriptorChecksum("addr(" + EncodeAddress(dest) + ")"));

    // An uncompressed key behind a program is not taken: the ML-DSA functions accept compressed keys only.
    FlatSigningProvider uncompressed = policy.provider;
    const CPubKey ukey(Hex(INFER_KU));
    for (auto& [program, info] : uncompressed.modernsig_key_info) info.key_id = ukey.GetID();
    uncompressed.pubkeys[ukey.GetID()] = ukey;
    EXPECT_EQ(Inferred(policy.scripts.at(0), uncompressed).rfind("addr(", 0), 0u);
}

TEST(InferDescriptorTest, MalformedPoliciesAreNotInferred)
{
    // Thirteen keys or a key count that disagrees with the pushes: no policy (and, lacking an address, raw()).
    std::vector<uint256> keys(12);
    for (size_t i = 0; i < keys.size(); ++i) keys[i].data()[0] = static_cast<uint8_t>(i + 1);
    CScript script = *MakeModernSigPolicy(1, keys, 1, 1);
    // The key count byte sits after the pushes: make it 11.
    script[script.size() - 4] = OP_11;
    const std::string text = Inferred(script, g_empty_signing_provider);
    EXPECT_TRUE(text.rfind("raw(", 0) == 0 || text.rfind("addr(", 0) == 0) << text;
}

} // namespace
