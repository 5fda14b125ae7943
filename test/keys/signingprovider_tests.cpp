/*
 * Checks how signing providers answer lookups by id: the empty provider, the flat one with its
 * maps, the multi and hiding wrappers, and the fillable store. Each test fills a provider by hand,
 * asks through the lookup methods and checks the returned boolean and often the value handed back.
 * Tests share one piece of state, the global g_wallet_implicit_segwit, which the test that changes
 * it puts back through a guard.
 */
#include "keys_test_util.h"

#include <addresstype.h>
#include <key.h>
#include <script/signingprovider.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using keys_test::Hex;

/** Restores the start-up switch after a test changes it. */
struct ImplicitSegwitGuard {
    // Taken when the guard is built, so the guard must be declared before the first write to the
    // switch. The destructor also runs when an ASSERT leaves the test early.
    bool saved{g_wallet_implicit_segwit};
    ~ImplicitSegwitGuard() { g_wallet_implicit_segwit = saved; }
};

CScript P2wpkhScript(const CPubKey& pubkey) { return ScriptForDestination(WitnessV0KeyHash{uint160{pubkey.GetID()}}); }

TEST(SigningProvider, EmptyProviderKnowsNothing)
{
    CScript script;
    CKey key;
    CPubKey pubkey;
    SecureBytes seed;
    EXPECT_FALSE(g_empty_signing_provider.GetCScriptById(ScriptId{}, script));
    EXPECT_FALSE(g_empty_signing_provider.GetKey(CKeyID{}, key));
    EXPECT_FALSE(g_empty_signing_provider.GetPubKeyById(CKeyID{}, pubkey));
    EXPECT_FALSE(g_empty_signing_provider.GetModernSigSeed(seed));
}

TEST(SigningProvider, FlatLookups)
{
    FlatSigningProvider flat;
    const CScript script{Hex("51")};
    flat.scripts[ScriptId{script}] = script;
    const CKey key = MakeRandomKey(true);
    const CPubKey pubkey = key.ComputePubKey();
    flat.keys[pubkey.GetID()] = key;
    const CPubKey origin_only = MakeRandomKey(true).ComputePubKey();
    flat.origins[origin_only.GetID()] = {origin_only, KeyOriginInfo{{1, 2, 3, 4}, {0x80000000U}}};

    CScript got_script;
    EXPECT_TRUE(flat.GetCScriptById(ScriptId{script}, got_script));
    // HasCScriptId says no for a script that GetCScriptById has just returned, while HasKeyId
    // below says yes for a stored key. Callers of the flat provider must find scripts with the
    // getter.
    EXPECT_FALSE(flat.HasCScriptId(ScriptId{script}));
    CKey got_key;
    EXPECT_TRUE(flat.GetKey(pubkey.GetID(), got_key));
    EXPECT_TRUE(flat.HasKeyId(pubkey.GetID()));
    CPubKey got_pubkey;
    EXPECT_FALSE(flat.GetPubKeyById(origin_only.GetID(), got_pubkey)) << "origins do not answer for public keys";
    KeyOriginInfo info;
    EXPECT_TRUE(flat.GetKeyOriginById(origin_only.GetID(), info));
    EXPECT_EQ(info.path, std::vector<uint32_t>{0x80000000U});
    SecureBytes seed;
    EXPECT_FALSE(flat.GetModernSigSeed(seed));
    flat.modernsig_seed = {1, 2};
    EXPECT_TRUE(flat.GetModernSigSeed(seed));
    EXPECT_EQ(seed, (SecureBytes{1, 2}));
}

TEST(SigningProvider, MergeKeepsFirstAndMovesTheRest)
{
    const CKey mine = MakeRandomKey(true);
    const CKey theirs = MakeRandomKey(true);
    const CKeyID shared_id = mine.ComputePubKey().GetID();
    const CKeyID their_id = theirs.ComputePubKey().GetID();
    FlatSigningProvider a;
    a.keys[shared_id] = mine;
    // The same pair goes into both providers to show that this list is joined without removing
    // duplicates: 1 + 1 gives 2 entries.
    a.modernsig_unresolved.push_back({1, shared_id});
    FlatSigningProvider b;
    b.keys[shared_id] = theirs;
    b.keys[their_id] = theirs;
    b.modernsig_unresolved.push_back({1, shared_id});
    b.modernsig_seed = {9};
    // b is read after the move on purpose. std::move is only a cast, and MergeFrom takes the keys
    // whose id is new to a and leaves the others: their_id moves over, shared_id stays behind with
    // its own key.
    a.MergeFrom(std::move(b));
    EXPECT_EQ(a.keys.at(shared_id), mine);
    EXPECT_EQ(a.keys.at(their_id), theirs);
    EXPECT_EQ(b.keys.size(), 1U);
    EXPECT_EQ(b.keys.at(shared_id), theirs) << "the other keeps what was not taken";
    EXPECT_EQ(a.modernsig_unresolved.size(), 2U);
    EXPECT_EQ(a.modernsig_seed, SecureBytes{9});
    EXPECT_TRUE(b.modernsig_seed.empty());

    FlatSigningProvider c;
    // A seed is taken only when the target has none. a already holds {9}, so {7} stays where it
    // was.
    c.modernsig_seed = {7};
    a.MergeFrom(std::move(c));
    EXPECT_EQ(a.modernsig_seed, SecureBytes{9});
    EXPECT_EQ(c.modernsig_seed, SecureBytes{7});
}

TEST(SigningProvider, AddExtPrivKeyRecordsParentFingerprint)
{
    ExtPrivKey master;
    master.SetFromSeed(Hex("000102030405060708090a0b0c0d0e0f"));
    FlatSigningProvider flat;
    flat.AddExtPrivKey(master);
    flat.AddExtPrivKey(master);
    ASSERT_EQ(flat.origins.size(), 1U);
    ASSERT_EQ(flat.keys.size(), 1U);
    const auto& origin = flat.origins.begin()->second.second;
    EXPECT_EQ(origin.fingerprint, (std::array<unsigned char, 4>{}));
    EXPECT_TRUE(origin.path.empty());
}

TEST(SigningProvider, MultiAsksInOrder)
{
    const CKey key_a = MakeRandomKey(true);
    const CKey key_b = MakeRandomKey(true);
    const CKeyID id = key_a.ComputePubKey().GetID();
    auto a = std::make_unique<FlatSigningProvider>();
    a->keys[id] = key_a;
    auto b = std::make_unique<FlatSigningProvider>();
    b->keys[id] = key_b;
    MultiSigningProvider multi;
    multi.AddProvider(std::move(a));
    multi.AddProvider(nullptr);
    multi.AddProvider(std::move(b));
    CKey got;
    ASSERT_TRUE(multi.GetKey(id, got));
    // Both providers hold the same id with different keys, so the value shows that the one added
    // first wins.
    EXPECT_EQ(got, key_a);
    EXPECT_FALSE(multi.HasKeyId(id));
    EXPECT_FALSE(MultiSigningProvider{}.GetKey(id, got));
}

TEST(SigningProvider, HidingWithholdsSecretsAndOrigins)
{
    FlatSigningProvider flat;
    const CKey key = MakeRandomKey(true);
    const CPubKey pubkey = key.ComputePubKey();
    flat.keys[pubkey.GetID()] = key;
    flat.pubkeys[pubkey.GetID()] = pubkey;
    flat.origins[pubkey.GetID()] = {pubkey, KeyOriginInfo{}};
    flat.modernsig_seed = {1};
    flat.modernsig_key_info[uint256{}] = {2, pubkey.GetID()};
    flat.modernsig_key_seeds[uint256{}] = {3};
    const CScript script{Hex("51")};
    flat.scripts[ScriptId{script}] = script;

    // With both flags false the wrapper forwards the getters, yet its Has methods still answer
    // false for a script and a key that flat holds.
    const HidingSigningProvider open{&flat, false, false};
    CScript got_script;
    EXPECT_TRUE(open.GetCScriptById(ScriptId{script}, got_script));
    EXPECT_FALSE(open.HasCScriptId(ScriptId{script}));
    EXPECT_FALSE(open.HasKeyId(pubkey.GetID()));

    const HidingSigningProvider hidden{&flat, true, true};
    CKey got_key;
    CPubKey got_pubkey;
    KeyOriginInfo info;
    SecureBytes seed;
    uint8_t tag;
    CKeyID got_id;
    EXPECT_FALSE(hidden.GetKey(pubkey.GetID(), got_key));
    EXPECT_FALSE(hidden.GetKeyOriginById(pubkey.GetID(), info));
    EXPECT_FALSE(hidden.GetModernSigSeed(seed));
    EXPECT_FALSE(hidden.GetModernSigKeySeed(uint256{}, seed));
    EXPECT_TRUE(hidden.GetPubKeyById(pubkey.GetID(), got_pubkey));
    EXPECT_TRUE(hidden.GetCScriptById(ScriptId{script}, got_script));
    EXPECT_TRUE(hidden.GetModernSigKeyInfo(uint256{}, tag, got_id));
    EXPECT_EQ(tag, 2);
    // The same origin is visible through the open wrapper, so the refusal above comes from the
    // flags and not from missing data.
    EXPECT_TRUE(open.GetKeyOriginById(pubkey.GetID(), info));
}

TEST(SigningProvider, FillableLearnsSegwitScripts)
{
    ImplicitSegwitGuard guard;
    const CKey compressed = MakeRandomKey(true);
    const CKey uncompressed = MakeRandomKey(false);
    {
        g_wallet_implicit_segwit = true;
        FillableSigningProvider store;
        ASSERT_TRUE(store.AddKey(compressed));
        ASSERT_TRUE(store.AddKey(uncompressed));
        EXPECT_TRUE(store.HasCScriptId(ScriptId{P2wpkhScript(compressed.ComputePubKey())}));
        EXPECT_EQ(store.ListScriptIds().size(), 1U) << "uncompressed keys never get the script";
        EXPECT_EQ(store.ListKeyIds().size(), 2U);
        CPubKey pubkey;
        ASSERT_TRUE(store.GetPubKeyById(compressed.ComputePubKey().GetID(), pubkey));
        EXPECT_EQ(pubkey, compressed.ComputePubKey());
        // P2SH-wrapped P2WPKH resolves through the learned script.
        const ScriptHash wrapped = ScriptHashOfScript(P2wpkhScript(compressed.ComputePubKey()));
        // The lookup goes from the script hash to the stored P2WPKH script, and from there to the
        // key hash inside it. Without the learned script it would stop at the first step.
        EXPECT_EQ(GetKeyIdForDestination(store, wrapped), compressed.ComputePubKey().GetID());
    }
    {
        g_wallet_implicit_segwit = false;
        FillableSigningProvider store;
        ASSERT_TRUE(store.AddKey(compressed));
        EXPECT_TRUE(store.ListScriptIds().empty());
    }
}

TEST(SigningProvider, FillableStoresUnderTheGivenPubKey)
{
    FillableSigningProvider store;
    const CKey key = MakeRandomKey(true);
    const CPubKey other = MakeRandomKey(true).ComputePubKey();
    // The store files the private key under the id of the public key it is given and does not
    // derive its own, so the caller must pass the matching one.
    store.AddKeyPubKey(key, other);
    EXPECT_TRUE(store.HasKeyId(other.GetID()));
    EXPECT_FALSE(store.HasKeyId(key.ComputePubKey().GetID()));
}

TEST(SigningProvider, FillableScriptLimit)
{
    FillableSigningProvider store;
    // 520 bytes is the largest push consensus allows, and a P2SH spend must push its script whole.
    // At 521 the add returns false and stores nothing.
    EXPECT_TRUE(store.AddCScript(CScript{std::vector<unsigned char>(520, 0x51)}));
    EXPECT_FALSE(store.AddCScript(CScript{std::vector<unsigned char>(521, 0x51)}));
    EXPECT_EQ(store.ListScriptIds().size(), 1U);
}

TEST(SigningProvider, KeyIdsOfDestinations)
{
    const CKey key = MakeRandomKey(true);
    const CPubKey pubkey = key.ComputePubKey();
    const CKeyID id = pubkey.GetID();
    FlatSigningProvider flat;
    // The provider is still empty here: these two destinations carry the key hash themselves, so
    // the id is read off without a lookup.
    EXPECT_EQ(GetKeyIdForDestination(flat, PKHash{uint160{id}}), id);
    EXPECT_EQ(GetKeyIdForDestination(flat, WitnessV0KeyHash{uint160{id}}), id);
    EXPECT_EQ(GetKeyIdForDestination(flat, PubKeyDestination{pubkey}), CKeyID{});

    const CScript p2wsh = ScriptForDestination(WitnessV0ScriptHash{uint256{}});
    flat.scripts[ScriptId{p2wsh}] = p2wsh;
    EXPECT_EQ(GetKeyIdForDestination(flat, ScriptHashOfScript(p2wsh)), CKeyID{});

    // Key-only taproot: the internal key's id, through the candidate ids.
    const XOnlyPublicKey internal{pubkey};
    TaprootBuilder builder;
    builder.FinalizeWithInternalKey(internal);
    flat.taproot_builders[builder.OutputKey()] = builder;
    // An x-only key drops the parity of y and so fits two compressed keys with different ids. The
    // full key is registered under its id so that the right one of the two can be found.
    flat.pubkeys[id] = pubkey;
    EXPECT_EQ(GetKeyIdForDestination(flat, WitnessV1Taproot{builder.OutputKey()}), id);

    // With a script tree there is no single key.
    TaprootBuilder with_tree;
    with_tree.AddLeaf(0, Hex("51"), 0xc0).FinalizeWithInternalKey(internal);
    flat.taproot_builders[with_tree.OutputKey()] = with_tree;
    EXPECT_EQ(GetKeyIdForDestination(flat, WitnessV1Taproot{with_tree.OutputKey()}), CKeyID{});
}

} // namespace
