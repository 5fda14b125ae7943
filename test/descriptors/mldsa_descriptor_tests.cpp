/*
 * Tests descriptors whose outputs commit to ML-DSA keys, in a single-key form and a threshold
 * policy form, for two key kinds. Expansion takes secret material from a provider, derives a seed
 * for the position, makes the key pair and puts the resulting program in the script.
 * ExpectedProgram repeats that derivation without a descriptor, so the tests can compare the two.
 * Since programs cannot be computed from public keys, expansion without secrets depends on
 * programs stored earlier in a DescriptorCache. Signing takes one more step, ExpandPrivateKeys,
 * which puts the key seeds into the provider that SpendsWith signs with.
 */
#include <descriptors/descriptors_test_util.h>
#include <signing/signing_test_util.h>

#include <consensus/mldsa_seed.h>
#include <consensus/modern_sig_kind.h>
#include <script/modern_sig_script.h>
#include <script/sign.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace descriptors_test;
using C = ParseScriptContext;

// Has two uses here: the hardened marker in path lists, and the bit that sets the child 1 apart in
// a seed index.
constexpr uint32_t TOP_BIT = 0x80000000U;

/** mldsa()/mldsa87() over one key expression. */
DescriptorPtr SingleMlDsa(const std::string& key, bool ml87, FlatSigningProvider& secrets)
{
    // Private keys found in the key text land in secrets, which the tests later hand to the
    // expansion as the source of seed material. With a public key it gains none, and the
    // descriptor can then expand from a cache alone or with a provider-wide seed.
    return MakeMldsaDescriptor(Key(key, C::P2WPKH, secrets), ml87 ? OutputType::MLDSA87 : OutputType::MLDSA44,
                               ml87 ? "mldsa87" : "mldsa");
}

/** mldsapolicy()/mldsapolicy87() over the key expressions. */
DescriptorPtr PolicyMlDsa(uint8_t threshold, const std::vector<std::string>& keys, bool ml87,
                          FlatSigningProvider& secrets)
{
    PubkeyProviders providers;
    // The loop index becomes the index of the key expression, so the keys of one policy are
    // numbered from 0 in text order.
    for (uint32_t i = 0; i < keys.size(); ++i) providers.push_back(Key(keys[i], C::P2WPKH, secrets, i));
    return MakeMldsaPolicyDescriptor(threshold, std::move(providers), ml87 ? OutputType::MLDSA87 : OutputType::MLDSA44,
                                     ml87 ? "mldsapolicy87" : "mldsapolicy");
}

/** The program that the seed material gives at (variant, index) for the kind of type. */
uint256 ExpectedProgram(std::span<const unsigned char> material, uint8_t variant, uint32_t index, int type)
{
    // Material, variant and index give a seed, the seed a key pair, and the public key its
    // program. The tests use variant 1 for the single-key form and 3 for the policy form, so one
    // secret at the same index serves both forms with separate seeds. The checks are EXPECT
    // because ASSERT cannot be used in a function that returns a value.
    std::array<uint8_t, 32> seed{};
    EXPECT_TRUE(DeriveMlDsaSeed(material, variant, index, seed));
    std::vector<uint8_t> pub;
    std::vector<uint8_t> sec;
    const ModernSigKind* kind = GetModernSigKind(1, type);
    EXPECT_TRUE(kind->KeyFromSeed(seed, pub, sec));
    uint256 program;
    EXPECT_TRUE(kind->KeyId(pub, program));
    return program;
}

std::vector<CScript> Expand(const Descriptor& desc, uint32_t pos, const SigningProvider& provider,
                            FlatSigningProvider& out, DescriptorCache* cache = nullptr)
{
    std::vector<CScript> scripts;
    // A failure is recorded but the list is still returned. Callers that read it with at(0) then
    // get an exception instead of reading past the end.
    EXPECT_TRUE(desc.ExpandScripts(pos, provider, scripts, out, cache));
    return scripts;
}

/** Signs a spend of script with provider (the chain's signature hash) and checks it with the interpreter. */
bool SpendsWith(const SigningProvider& provider, const CScript& script)
{
    // The same single output is given to the signature hash and to the interpreter, so script and
    // amount agree on both sides.
    const std::vector<CTxOut> spent{CTxOut{50000, script}};
    CMutableTransaction tx = signing_test::SpendingTx(spent);
    PrecomputedTransactionData txdata;
    txdata.Prepare(CTransaction(tx), std::vector<CTxOut>(spent), true);
    MutableTransactionSignatureCreator creator(tx, 0, spent[0].nValue, &txdata, 0);
    creator.m_creator_setting = 1;
    SigningState state;
    // A partial result is applied to the input as well, but the function answers true only if
    // signing was complete and the interpreter accepts the input.
    const bool complete = ProduceInputSignature(provider, creator, script, state);
    ApplySignatureToInput(tx.vin[0], state);
    return complete && signing_test::VerifiesEverywhere(tx, spent, 0);
}

TEST(MlDsaDescriptorTest, TheTwoKindsGiveDifferentPrograms)
{
    const ExtPrivKey master = FixedMaster(21);
    FlatSigningProvider secrets;
    // Both descriptors use one master, path and position, so the different programs below come
    // from the key kind alone.
    const DescriptorPtr ml44 = SingleMlDsa(EncodeExtendedKey(master) + "/0/*", false, secrets);
    const DescriptorPtr ml87 = SingleMlDsa(EncodeExtendedKey(master) + "/0/*", true, secrets);
    FlatSigningProvider out44;
    FlatSigningProvider out87;
    const auto s44 = Expand(*ml44, 4, secrets, out44);
    const auto s87 = Expand(*ml87, 4, secrets, out87);
    ASSERT_EQ(s44.size(), 1u);
    ASSERT_EQ(s87.size(), 1u);
    const auto single44 = MatchModernSigOutput(s44[0]);
    const auto single87 = MatchModernSigOutput(s87[0]);
    ASSERT_TRUE(single44 && single87);
    EXPECT_NE(single44->m_program, single87->m_program);
    EXPECT_EQ(single44->m_type, 1u);
    EXPECT_EQ(single87->m_type, 2u);
    // The provider files the key info under the program, and its kind_tag agrees with the type of
    // the output: 1 for mldsa, 2 for mldsa87.
    EXPECT_EQ(out44.modernsig_key_info.at(single44->m_program).kind_tag, 1);
    EXPECT_EQ(out87.modernsig_key_info.at(single87->m_program).kind_tag, 2);
    EXPECT_TRUE(ml44->IsRange());
    EXPECT_TRUE(ml44->IsSolvable());
    EXPECT_EQ(ml44->ToText(), AppendDescriptorChecksum("mldsa(" + EncodeExtendedPubKey(master.ToPublic()) + "/0/*)"));
    EXPECT_EQ(ml87->Clone()->ToText(), ml87->ToText());
    // The root private key is the material; below the child 0 the index is the position itself.
    const uint256 expected = ExpectedProgram(std::span<const unsigned char>{master.m_key.begin(), 32}, 1, 4, 1);
    EXPECT_EQ(single44->m_program, expected);
}

TEST(MlDsaDescriptorTest, SizeAnswers)
{
    // Sizes are answered from the number and kind of the keys, so public keys are enough and
    // nothing is expanded.
    FlatSigningProvider secrets;
    const std::string k1 = "03a34b99f22c790c4e36b2b3c2c35a36db06226e41c692fc82b8b56ac1c540c5bd";
    const std::string k2 = "02df12b7035bdac8e3bab862a3a83d06ea6b17b6753d52edecba9be46f5d09e076";
    const std::string k3 = "0379e45b3cf75f9c5f9befd8e9506fb962f6a9d185ac87001ec44a8d3df8d4a9e3";
    const DescriptorPtr policy87 = PolicyMlDsa(2, {k1, k2, k3}, true, secrets);
    // Three keys give 104 bytes and the two keys below give 71, so a further key adds 33 bytes.
    EXPECT_EQ(policy87->OutputScriptSize(), 104);
    // 21666 is 3 x 7222 for this 2-of-3 policy, and 7470 is 2 x 3735 for the 1-of-2 policy below:
    // in both cases the figure scales with the number of keys and not with the threshold. The flag
    // makes no difference here.
    EXPECT_EQ(policy87->MaxSpendWeight(false), 21666);
    EXPECT_EQ(policy87->MaxSpendWeight(true), 21666);
    EXPECT_EQ(policy87->MaxSpendStackItems(), 3);
    EXPECT_EQ(policy87->ProducedOutputType(), OutputType::MLDSA87);
    EXPECT_EQ(policy87->ToText(), AppendDescriptorChecksum("mldsapolicy87(2," + k1 + "," + k2 + "," + k3 + ")"));
    const DescriptorPtr policy44 = PolicyMlDsa(1, {k1, k2}, false, secrets);
    EXPECT_EQ(policy44->OutputScriptSize(), 71);
    EXPECT_EQ(policy44->MaxSpendWeight(false), 7470);
    const DescriptorPtr ml44 = SingleMlDsa(k1, false, secrets);
    EXPECT_EQ(ml44->OutputScriptSize(), 36);
    EXPECT_EQ(ml44->MaxSpendWeight(true), 3738);
    EXPECT_EQ(ml44->MaxSpendStackItems(), 2);
    EXPECT_EQ(ml44->ProducedOutputType(), OutputType::MLDSA44);
    EXPECT_EQ(SingleMlDsa(k1, true, secrets)->MaxSpendWeight(false), 7225);
}

TEST(MlDsaDescriptorTest, PathsThatDifferOnlyEarlyShareTheirKeys)
{
    const ExtPrivKey master = FixedMaster(22);
    const std::string xprv = EncodeExtendedKey(master);
    FlatSigningProvider secrets;
    // The seed comes from the root private key and an index, not from the derived child key. The
    // index keeps the position and whether the step before it is the child 1. So 0h/0 and 1h/0
    // lead to the same program, while 0h/1 leads to another.
    const DescriptorPtr a = SingleMlDsa(xprv + "/0h/0/*", false, secrets);
    const DescriptorPtr b = SingleMlDsa(xprv + "/1h/0/*", false, secrets);
    const DescriptorPtr c = SingleMlDsa(xprv + "/0h/1/*", false, secrets);
    for (const uint32_t pos : {0U, 7U}) {
        FlatSigningProvider out;
        const auto sa = Expand(*a, pos, secrets, out);
        EXPECT_EQ(sa, Expand(*b, pos, secrets, out));
        const auto sc = Expand(*c, pos, secrets, out);
        EXPECT_NE(sa, sc);
        // Below the child 1 the index has its top bit set.
        const uint256 expected =
            ExpectedProgram(std::span<const unsigned char>{master.m_key.begin(), 32}, 1, pos | TOP_BIT, 1);
        // At position 7 the index is 7 + 2147483648 = 2147483655, still with the root key as
        // material.
        EXPECT_EQ(MatchModernSigOutput(sc.at(0))->m_program, expected);
    }
    EXPECT_EQ(MlDsaSeedIndex(5, {}), 5u);
    // A path of the single element 1 leaves the index alone. With a further element behind it the
    // 1 sets the top bit, hardened or not, and a 2 in that place does not.
    EXPECT_EQ(MlDsaSeedIndex(5, {1}), 5u);
    EXPECT_EQ(MlDsaSeedIndex(5, {1 | TOP_BIT, 9}), 5u | TOP_BIT);
    EXPECT_EQ(MlDsaSeedIndex(5, {2, 9}), 5u);
}

TEST(MlDsaDescriptorTest, SeedMaterialSources)
{
    // A fixed private key is its own material; the provider-wide seed goes first for the single-key forms only.
    CKey key;
    key.SetSecretBytes(std::vector<unsigned char>(32, 0x31), true);
    FlatSigningProvider secrets;
    const DescriptorPtr single = SingleMlDsa(EncodeWifSecret(key), false, secrets);
    FlatSigningProvider out;
    EXPECT_EQ(MatchModernSigOutput(Expand(*single, 3, secrets, out).at(0))->m_program,
              ExpectedProgram(std::span<const unsigned char>{key.begin(), 32}, 1, 3, 1));

    // A copy of secrets, so the private key is still present and the next check shows which of the
    // two sources wins. The seed is 5 bytes long, so material need not have the length of a
    // private key.
    FlatSigningProvider with_seed = secrets;
    with_seed.modernsig_seed = SecureBytes(5, 0x77);
    EXPECT_EQ(MatchModernSigOutput(Expand(*single, 3, with_seed, out).at(0))->m_program,
              ExpectedProgram(with_seed.modernsig_seed, 1, 3, 1));

    const DescriptorPtr policy = PolicyMlDsa(1, {EncodeWifSecret(key)}, false, secrets);
    FlatSigningProvider plain_out;
    FlatSigningProvider seeded_out;
    // The policy form gives the same scripts with and without the provider-wide seed, as it takes
    // material from its own keys.
    EXPECT_EQ(Expand(*policy, 3, secrets, plain_out), Expand(*policy, 3, with_seed, seeded_out));
    const auto decoded = DecodeModernSigScript(Expand(*policy, 3, secrets, plain_out).at(0));
    ASSERT_TRUE(decoded);
    // Policy keys use variant 3 and the index 12 x position + key index, here 12 x 3 + 0 = 36.
    EXPECT_EQ(decoded->m_keys.at(0), ExpectedProgram(std::span<const unsigned char>{key.begin(), 32}, 3, 36, 1));
}

TEST(MlDsaDescriptorTest, WithoutPrivateDataTheKeyIsListedUnresolved)
{
    const ExtPrivKey master = FixedMaster(23);
    FlatSigningProvider unused;
    const DescriptorPtr watch = SingleMlDsa(EncodeExtendedPubKey(master.ToPublic()) + "/0/*", true, unused);
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    // The call fails and adds no script, yet it still fills out. A caller can read there which key
    // is missing a program, together with its public key and origin.
    EXPECT_FALSE(watch->ExpandScripts(2, g_empty_signing_provider, scripts, out));
    EXPECT_TRUE(scripts.empty());
    ExtPrivKey at0;
    ExtPrivKey at2;
    // Follows the path 0/2 by hand from the master, which gives the id that the descriptor reports
    // for position 2.
    ASSERT_TRUE(master.DeriveChild(at0, 0));
    ASSERT_TRUE(at0.DeriveChild(at2, 2));
    const CKeyID id = at2.ToPublic().pubkey.GetID();
    ASSERT_EQ(out.modernsig_unresolved.size(), 1u);
    // The first member is the kind, 2 for mldsa87. The policy below is of the other kind and
    // reports 1 with the same id, since its path and position are the same.
    EXPECT_EQ(out.modernsig_unresolved[0], (ModernSigKeyInfo{2, id}));
    EXPECT_TRUE(out.pubkeys.contains(id));
    EXPECT_TRUE(out.origins.contains(id));

    // The policy form lists the first key it cannot resolve.
    const DescriptorPtr policy =
        PolicyMlDsa(1, {EncodeExtendedPubKey(master.ToPublic()) + "/0/*"}, false, unused);
    FlatSigningProvider policy_out;
    EXPECT_FALSE(policy->ExpandScripts(2, g_empty_signing_provider, scripts, policy_out));
    ASSERT_EQ(policy_out.modernsig_unresolved.size(), 1u);
    EXPECT_EQ(policy_out.modernsig_unresolved[0], (ModernSigKeyInfo{1, id}));
}

TEST(MlDsaDescriptorTest, CacheServesLockedWallets)
{
    const ExtPrivKey master = FixedMaster(24);
    FlatSigningProvider secrets;
    const DescriptorPtr desc = SingleMlDsa(EncodeExtendedKey(master) + "/0/*", false, secrets);
    DescriptorCache cache;
    FlatSigningProvider out;
    const auto scripts = Expand(*desc, 6, secrets, out, &cache);
    const uint256 program = MatchModernSigOutput(scripts.at(0))->m_program;
    uint256 cached_program;
    uint8_t tag = 0;
    // In the single-key form the cache key is the position itself.
    ASSERT_TRUE(cache.GetCachedModernSigProgram(6, cached_program, tag));
    EXPECT_EQ(cached_program, program);
    EXPECT_EQ(tag, 1);

    std::vector<CScript> from_cache;
    FlatSigningProvider cached_out;
    // No source of secrets is passed, so the program has to come from the cache. The key info is
    // rebuilt as well and must match that of the full expansion.
    ASSERT_TRUE(desc->ExpandScriptsFromCache(6, cache, from_cache, cached_out));
    EXPECT_EQ(from_cache, scripts);
    EXPECT_EQ(cached_out.modernsig_key_info.at(program), out.modernsig_key_info.at(program));
    // The program of position 6 says nothing about position 7, and it cannot be derived from
    // public data.
    EXPECT_FALSE(desc->ExpandScriptsFromCache(7, cache, from_cache, cached_out));

    // The long tag 44 is accepted for mldsa(); the tag of the other kind is ignored.
    DescriptorCache long_tag = cache;
    long_tag.CacheModernSigProgram(6, program, 44);
    std::vector<CScript> long_scripts;
    EXPECT_TRUE(desc->ExpandScriptsFromCache(6, long_tag, long_scripts, cached_out));
    EXPECT_EQ(long_scripts, scripts);
    DescriptorCache other_kind = cache;
    // Storing under a position that is already present replaces the entry, so the copy is left
    // with a tag of the wrong kind.
    other_kind.CacheModernSigProgram(6, program, 2);
    FlatSigningProvider other_out;
    EXPECT_FALSE(desc->ExpandScriptsFromCache(6, other_kind, long_scripts, other_out));
    // A program with the wrong tag counts as missing: the key is listed as unresolved, as in an
    // expansion without secrets.
    EXPECT_EQ(other_out.modernsig_unresolved.size(), 1u);

    // The policy keys are cached under 12 x position + key index.
    const DescriptorPtr policy = PolicyMlDsa(
        2, {EncodeExtendedKey(master) + "/1/*", EncodeExtendedKey(FixedMaster(25)) + "/1/*"}, true, secrets);
    DescriptorCache policy_cache;
    FlatSigningProvider policy_out;
    const auto policy_scripts = Expand(*policy, 3, secrets, policy_out, &policy_cache);
    EXPECT_EQ(policy_cache.ModernSigPrograms().size(), 2u);
    // The second key at position 3 is stored under 12 x 3 + 1 = 37, and the first under 36.
    EXPECT_TRUE(policy_cache.GetCachedModernSigProgram(37, cached_program, tag));
    EXPECT_EQ(tag, 2);
    std::vector<CScript> policy_from_cache;
    ASSERT_TRUE(policy->ExpandScriptsFromCache(3, policy_cache, policy_from_cache, policy_out));
    EXPECT_EQ(policy_from_cache, policy_scripts);
}

TEST(MlDsaDescriptorTest, CacheWithoutAProgramCannotExpand)
{
    // MayExpandFromCache answers false only where the expansion from the cache fails.
    const ExtPrivKey master = FixedMaster(29);
    FlatSigningProvider secrets;
    const DescriptorPtr single = SingleMlDsa(EncodeExtendedKey(master) + "/0h/0/*", true, secrets);
    // The star with a hardened marker cannot be derived from a parent public key, so this policy
    // also puts derived public keys into the cache. The copying below has to carry them along.
    const DescriptorPtr policy = PolicyMlDsa(
        1, {EncodeExtendedKey(master) + "/1/*h", EncodeExtendedKey(FixedMaster(30)) + "/2/*"}, false, secrets);
    for (const DescriptorImpl* desc : {single.get(), policy.get()}) {
        DescriptorCache full;
        FlatSigningProvider out;
        Expand(*desc, 4, secrets, out, &full);
        const ModernSigProgramMap programs = full.ModernSigPrograms();
        ASSERT_FALSE(programs.empty());
        // Entry 0 is the complete cache. Two damaged ones follow per stored program, which makes 3
        // caches for the single form and 5 for the policy.
        std::vector<DescriptorCache> caches{full};
        for (const auto& [key, entry] : programs) {
            // One program missing, or cached for the other kind.
            DescriptorCache missing;
            DescriptorCache other_kind;
            // Public keys are copied in full, so that a failure can be traced to the one program
            // that differs and not to a missing key.
            for (const auto& [p, xpub] : full.ParentExtendedPubKeys()) {
                missing.CacheParentExtendedPubKey(p, xpub);
                other_kind.CacheParentExtendedPubKey(p, xpub);
            }
            for (const auto& [p, children] : full.DerivedExtendedPubKeys()) {
                for (const auto& [child, xpub] : children) {
                    missing.CacheDerivedExtendedPubKey(p, child, xpub);
                    other_kind.CacheDerivedExtendedPubKey(p, child, xpub);
                }
            }
            for (const auto& [other_key, other_entry] : programs) {
                if (other_key != key) missing.CacheModernSigProgram(other_key, other_entry.program, other_entry.kind_tag);
                // 3 - tag swaps the two kinds: 1 becomes 2 and 2 becomes 1. The other entries keep
                // their tag.
                other_kind.CacheModernSigProgram(other_key, other_entry.program,
                                                 other_key == key ? 3 - other_entry.kind_tag : other_entry.kind_tag);
            }
            caches.push_back(missing);
            caches.push_back(other_kind);
        }
        for (size_t i = 0; i < caches.size(); ++i) {
            std::vector<CScript> scripts;
            FlatSigningProvider cached_out;
            // The quick answer and the real expansion must agree for each cache: both succeed with
            // entry 0 and both fail with the damaged ones.
            EXPECT_EQ(desc->MayExpandFromCache(4, caches[i]), i == 0) << i;
            EXPECT_EQ(desc->ExpandScriptsFromCache(4, caches[i], scripts, cached_out), i == 0) << i;
        }
        EXPECT_FALSE(desc->MayExpandFromCache(5, full));
        // 2^31 is past the last position that can be expanded, so the answer is no whatever the
        // cache holds.
        EXPECT_FALSE(desc->MayExpandFromCache(0x80000000U, full));
    }
    // Other descriptors leave the answer to the expansion.
    FlatSigningProvider unused;
    // Even an empty cache gives true here, so true means no more than that an attempt may be
    // worthwhile. Only false can be relied on to skip it.
    EXPECT_TRUE(MakeWPKHDescriptor(Key(EncodeExtendedKey(master) + "/0/*", C::P2WPKH, unused))
                    ->MayExpandFromCache(4, DescriptorCache{}));
}

TEST(MlDsaDescriptorTest, PositionBounds)
{
    const std::string key = "03a34b99f22c790c4e36b2b3c2c35a36db06226e41c692fc82b8b56ac1c540c5bd";
    const std::string wif = EncodeWifSecret([] {
        CKey k;
        k.SetSecretBytes(std::vector<unsigned char>(32, 0x41), true);
        return k;
    }());
    FlatSigningProvider secrets;
    const DescriptorPtr policy = PolicyMlDsa(1, {wif}, false, secrets);
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    // Twelve index values are set aside per position, and they must stay below 2^31. 178956969 x
    // 12 + 11 = 2147483639 fits. For the next position the sum is 2147483651, so it is refused
    // even though this policy has one key, whose own index 2147483640 would still fit.
    EXPECT_TRUE(policy->ExpandScripts(178956969, secrets, scripts, out));
    EXPECT_EQ(scripts.size(), 1u);
    EXPECT_FALSE(policy->ExpandScripts(178956970, secrets, scripts, out));
    const DescriptorPtr single = SingleMlDsa(wif, true, secrets);
    // From 2^31 on both forms refuse, and the private-data hook stores nothing.
    for (const uint32_t pos : {0x80000000U, 0xFFFFFFFFU}) {
        FlatSigningProvider none;
        EXPECT_FALSE(single->ExpandScripts(pos, secrets, scripts, none));
        EXPECT_FALSE(policy->ExpandScripts(pos, secrets, scripts, none));
        // ExpandPrivateKeys has no return value to report a refusal, so the test looks at what it
        // leaves in the provider.
        single->ExpandPrivateKeys(pos, secrets, none);
        policy->ExpandPrivateKeys(pos, secrets, none);
        EXPECT_TRUE(none.modernsig_key_seeds.empty());
    }
    // A policy whose keys come with one program twice builds no script; bounds are checked again here.
    const DescriptorPtr twice = PolicyMlDsa(1, {wif, EncodeWifSecret(DecodeWifSecret(wif))}, false, secrets);
    // The same private key twice is accepted, because its two places have different indexes, 12 x
    // 5 = 60 and 61, and so give different programs.
    EXPECT_TRUE(twice->ExpandScripts(5, secrets, scripts, out));
    DescriptorCache same;
    // Puts one program under both indexes by hand, a state that the derivation above does not
    // produce. The builder must notice the repetition.
    same.CacheModernSigProgram(60, uint256::ONE, 1);
    same.CacheModernSigProgram(61, uint256::ONE, 1);
    EXPECT_FALSE(twice->ExpandScriptsFromCache(5, same, scripts, out));
    // Changing one of the two entries is enough to make the script possible again, which shows
    // that the repetition was the reason for the refusal.
    same.CacheModernSigProgram(61, uint256{}, 1);
    EXPECT_TRUE(twice->ExpandScriptsFromCache(5, same, scripts, out));
    // A threshold of 3 over two keys, the second of them public only, gives no scripts.
    EXPECT_FALSE(PolicyMlDsa(3, {wif, key}, false, secrets)->ExpandScripts(0, secrets, scripts, out));
}

TEST(MlDsaDescriptorTest, ExpandedPrivateKeysSign)
{
    const ExtPrivKey master = FixedMaster(26);
    FlatSigningProvider secrets;
    for (const bool ml87 : {false, true}) {
        SCOPED_TRACE(ml87);
        const DescriptorPtr single = SingleMlDsa(EncodeExtendedKey(master) + "/0h/1/*", ml87, secrets);
        FlatSigningProvider out;
        const auto scripts = Expand(*single, 9, secrets, out);
        // Expand has stored the key info but no seed, so signing fails at this point. The order
        // matters: the next call adds the seed to the same provider, after which the same script
        // can be spent.
        EXPECT_FALSE(SpendsWith(out, scripts.at(0)));
        single->ExpandPrivateKeys(9, secrets, out);
        ASSERT_EQ(out.modernsig_key_seeds.size(), 1u);
        EXPECT_TRUE(SpendsWith(out, scripts.at(0)));

        // The hook alone finds the program too, and stores the seed of the same key.
        FlatSigningProvider hook_only;
        single->ExpandPrivateKeys(9, secrets, hook_only);
        // Calling ExpandPrivateKeys without an earlier Expand must lead to identical entries, so
        // callers do not depend on the order of the two.
        EXPECT_EQ(hook_only.modernsig_key_seeds, out.modernsig_key_seeds);
        EXPECT_EQ(hook_only.modernsig_key_info, out.modernsig_key_info);
    }
    const DescriptorPtr policy = PolicyMlDsa(
        2, {EncodeExtendedKey(master) + "/0/*", EncodeExtendedKey(FixedMaster(27)) + "/0/*",
            EncodeExtendedKey(FixedMaster(28)) + "/0/*"},
        false, secrets);
    FlatSigningProvider out;
    const auto scripts = Expand(*policy, 4, secrets, out);
    policy->ExpandPrivateKeys(4, secrets, out);
    // Seeds are stored for all three keys although two signatures meet the threshold.
    EXPECT_EQ(out.modernsig_key_seeds.size(), 3u);
    EXPECT_TRUE(SpendsWith(out, scripts.at(0)));
}

} // namespace
