// The legacy key store: ownership rules, lookups, the decryption check and the deletion of legacy records.

#include <wallet/legacy_spkm_test_util.h>

#include <addresstype.h>
#include <hash.h>
#include <key_io.h>
#include <script/modern_sig_script.h>
#include <script/sign.h>
#include <script/solver.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>

using namespace wallet;

namespace {

/** The scripts in a fixed order: sets with differently salted hashers cannot be compared as they are. */
std::set<CScript, LegacyScriptOrder> LegacyOrdered(const OutputScriptSet& scripts)
{
    return {scripts.begin(), scripts.end()};
}

// No seed is installed here, so a store holds just what the test loads into it, and every
// ownership answer can be traced to those loads.
class LegacyStoreTest : public LegacySpkmTest
{
protected:
    static CScript P2PKH(const CKey& key) { return ScriptForDestination(PKHashOfPubKey(key.ComputePubKey())); }
    static CScript P2WPKH(const CKey& key)
    {
        // The hash is taken from the key as it is, compressed or not. That lets the tests build
        // the witness output of an uncompressed key, which the ownership rules must refuse.
        return ScriptForDestination(WitnessV0KeyHash{uint160{key.ComputePubKey().GetID()}});
    }
    static CScript P2SH(const CScript& script) { return ScriptForDestination(ScriptHashOfScript(script)); }
    static CScript P2WSH(const CScript& script) { return ScriptForDestination(WitnessV0ScriptHashOfScript(script)); }
    static CScript Multisig(int m, const std::vector<CKey>& keys)
    {
        std::vector<CPubKey> pubkeys;
        for (const auto& key : keys) pubkeys.push_back(key.ComputePubKey());
        // Keys stay in the order given, so {a, b} and {b, a} make two different scripts from the
        // same keys.
        return ScriptForMultisig(m, pubkeys, /*sort=*/false);
    }

    /** The encrypted secret of the key under the master key, as a "ckey" record holds it. */
    static std::vector<unsigned char> CryptedSecret(const CKeyingMaterial& master_key, const CKey& key)
    {
        const CPubKey pubkey{key.ComputePubKey()};
        std::vector<unsigned char> crypted;
        // The hash of the public key serves as the initialisation vector. A secret therefore
        // decrypts properly only together with its own public key, and the pair must be stored
        // together.
        EXPECT_TRUE(EncryptSecretWithMasterKey(master_key, CKeyingMaterial{key.begin(), key.end()},
                                               Hash(std::span{pubkey.data(), pubkey.size()}), crypted));
        return crypted;
    }

    /** Writes the key's "ckey" record as old files hold it, without checksum, and loads it as the reader would. */
    void LoadOldCryptedKey(const CKeyingMaterial& master_key, const CKey& key)
    {
        const CPubKey pubkey{key.ComputePubKey()};
        const auto crypted{CryptedSecret(master_key, key)};
        DataStream record_key, record_value;
        record_key << WalletRecordKeys::CRYPTED_KEY << pubkey;
        record_value << crypted;
        WalletBatch batch{*m_db};
        // The record goes to the database as well as to the store, because the later rewrite is
        // judged by reading the records back. WriteKey takes over both streams, so they cannot be
        // used again.
        ASSERT_TRUE(batch.GetDatabaseBatch().WriteKey(std::move(record_key), std::move(record_value)));
        ASSERT_TRUE(m_spkm->LoadCryptedKey(pubkey, crypted, /*checksum_valid=*/false));
    }

    /** The "ckey" records that carry a checksum after the encrypted secret. */
    size_t CryptedRecordsWithChecksum()
    {
        size_t with_checksum{0};
        for (const auto& [key, value] : Records(WalletRecordKeys::CRYPTED_KEY)) {
            DataStream stream{Stream(value)};
            std::vector<unsigned char> secret;
            stream >> secret;
            // Reading the secret consumes its length and bytes. What is left is the checksum: 32
            // bytes in a new record, nothing in an old one.
            if (stream.size() == uint256::size()) ++with_checksum;
        }
        return with_checksum;
    }

    /** Two fixed keys ordered by key id. */
    static std::pair<CKey, CKey> KeysByIdOrder(uint8_t a, uint8_t b)
    {
        CKey first{FixedKey(a)}, second{FixedKey(b)};
        // Some results depend on which key the store reaches first, and it goes by key id rather
        // than by the order of loading. Sorting here lets a test say "first" and "second" without
        // knowing the hashes.
        if (second.ComputePubKey().GetID() < first.ComputePubKey().GetID()) std::swap(first, second);
        return {first, second};
    }
};

TEST_F(LegacyStoreTest, OwnershipFollowsTheLegacyRules)
{
    // The switch has to be off before the keys are loaded, since loading a compressed key with it
    // on also teaches the store the witness script. TearDown restores the saved value.
    g_wallet_implicit_segwit = false;
    const CKey a{FixedKey(1)}, b{FixedKey(2)}, uncompressed{FixedKey(3, /*compressed=*/false)}, unknown{FixedKey(9)};
    for (const CKey* key : {&a, &b, &uncompressed}) ASSERT_TRUE(m_spkm->LoadKey(*key, key->ComputePubKey()));

    const CScript multisig{Multisig(1, {a, b})};
    // The same two keys in the other order give a script of its own, so one multisig can be held
    // as a redeem script and the other watched without affecting each other.
    const CScript watched_multisig{Multisig(1, {b, a})};
    ASSERT_TRUE(m_spkm->LoadCScript(multisig));
    ASSERT_TRUE(m_spkm->LoadWatchScript(watched_multisig));
    // A pay-to-script-hash whose redeem script is itself pay-to-script-hash, watched from outside.
    ASSERT_TRUE(m_spkm->LoadCScript(P2SH(multisig)));
    // The store now holds both inner scripts and could follow the nesting down to keys it owns.
    // The refusal must come from the rule against P2SH inside P2SH, and it wins over the watch
    // entry as well.
    const CScript nested_p2sh{P2SH(P2SH(multisig))};
    ASSERT_TRUE(m_spkm->LoadWatchScript(nested_p2sh));
    // With the output script held, the one reason left to refuse this output is the uncompressed
    // key.
    ASSERT_TRUE(m_spkm->LoadCScript(P2WPKH(uncompressed)));
    const CScript witness_with_uncompressed{Multisig(1, {a, uncompressed})};
    const CScript witness_multisig{Multisig(2, {a, b})};
    // A P2WSH output needs two entries: the witness script, to look inside, and the output script
    // itself. P2WSH(multisig) in the table has the first but not the second and so is not owned.
    for (const CScript& script : {witness_with_uncompressed, P2WSH(witness_with_uncompressed), witness_multisig,
                                  P2WSH(witness_multisig)}) {
        ASSERT_TRUE(m_spkm->LoadCScript(script));
    }

    const uint256 program_one{uint256::ONE};
    uint256 program_two;
    program_two.begin()[0] = 2;
    const CScript modern_sig{MakeModernSigOutputScript(program_one, 1, 1)};
    const CScript watched_modern_sig{MakeModernSigOutputScript(program_two, 1, 1)};
    const std::vector<uint256> policy_keys{program_one, program_two};
    // The first argument, 1 here and 2 below, makes these two different scripts over the same
    // keys, so that watching the second says nothing about the first.
    const CScript modern_policy{*MakeModernSigPolicy(1, policy_keys, 1, 1)};
    const CScript watched_modern_policy{*MakeModernSigPolicy(2, policy_keys, 1, 1)};
    std::vector<std::vector<unsigned char>> solutions;
    // Make sure the solver recognises both forms. Otherwise ISMINE_NO in the table could just mean
    // an unknown script.
    ASSERT_EQ(SolveScript(modern_sig, solutions), OutputScriptType::CHECKMODERNSIG);
    ASSERT_EQ(SolveScript(modern_policy, solutions), OutputScriptType::CHECKMODERNPOLICY);
    ASSERT_TRUE(m_spkm->LoadWatchScript(watched_modern_sig));
    ASSERT_TRUE(m_spkm->LoadWatchScript(watched_modern_policy));

    // Bare multisig and the two modern forms are never spendable here, only watched or not owned.
    // The same multisig does become spendable once it is wrapped in P2SH, because the store then
    // finds it as a redeem script.
    const struct {
        const char* what;
        CScript script;
        OwnershipType expected;
    } cases[]{
        {"bare multisig of held keys", multisig, ISMINE_NO},
        {"bare multisig, watched", watched_multisig, ISMINE_WATCHED},
        {"multisig in P2SH with its redeem script", P2SH(multisig), ISMINE_SPENDABLE},
        {"P2SH inside P2SH, the outer watched", nested_p2sh, ISMINE_NO},
        {"P2WPKH of an uncompressed key, its script held", P2WPKH(uncompressed), ISMINE_NO},
        {"P2WSH of a multisig with an uncompressed key", P2WSH(witness_with_uncompressed), ISMINE_NO},
        {"P2WSH of a held multisig", P2WSH(witness_multisig), ISMINE_SPENDABLE},
        {"P2WSH whose output script is not held", P2WSH(multisig), ISMINE_NO},
        {"checkmodernsig", modern_sig, ISMINE_NO},
        {"checkmodernsig, watched", watched_modern_sig, ISMINE_WATCHED},
        {"checkmodernpolicy", modern_policy, ISMINE_NO},
        {"checkmodernpolicy, watched", watched_modern_policy, ISMINE_WATCHED},
        {"P2PKH of a held key", P2PKH(a), ISMINE_SPENDABLE},
        {"P2PK of a held key", ScriptForRawPubKey(a.ComputePubKey()), ISMINE_SPENDABLE},
        {"P2PKH of a held uncompressed key", P2PKH(uncompressed), ISMINE_SPENDABLE},
        {"P2PKH of a key not held", P2PKH(unknown), ISMINE_NO},
    };
    for (const auto& c : cases) EXPECT_EQ(m_spkm->IsMine(c.script), c.expected) << c.what;

    // Of the watched scripts only the nested pay-to-script-hash is one the rules reject.
    EXPECT_EQ(LegacyOrdered(m_spkm->UnrecognisedWatchScripts()), (std::set<CScript, LegacyScriptOrder>{nested_p2sh}));
}

TEST_F(LegacyStoreTest, WitnessKeyHashIsOwnedOnlyOnceItsScriptIsHeld)
{
    g_wallet_implicit_segwit = false;
    const CKey key{FixedKey(1)};
    ASSERT_TRUE(m_spkm->LoadKey(key, key.ComputePubKey()));
    // The key alone is not enough: the P2WPKH script must be in the store too, for the plain and
    // for the wrapped form.
    EXPECT_EQ(m_spkm->IsMine(P2WPKH(key)), ISMINE_NO);
    EXPECT_EQ(m_spkm->IsMine(P2SH(P2WPKH(key))), ISMINE_NO);
    // Not owned, yet signable: the store can provide for it.
    SigningState state;
    EXPECT_TRUE(m_spkm->CanProvideFor(P2WPKH(key), state));
    // Each query gets a SigningState of its own, so that nothing found for one script can help the
    // next.
    SigningState unknown_state;
    EXPECT_FALSE(m_spkm->CanProvideFor(P2PKH(FixedKey(9)), unknown_state));
    // Watching is enough for the store to provide for a script, even though it has no key for it.
    ASSERT_TRUE(m_spkm->LoadWatchScript(P2PKH(FixedKey(9))));
    SigningState watched_state;
    EXPECT_TRUE(m_spkm->CanProvideFor(P2PKH(FixedKey(9)), watched_state)) << "watched";

    // This one script settles both forms: it is the output script of the plain one and the redeem
    // script of the one wrapped in P2SH.
    ASSERT_TRUE(m_spkm->LoadCScript(P2WPKH(key)));
    EXPECT_EQ(m_spkm->IsMine(P2WPKH(key)), ISMINE_SPENDABLE);
    EXPECT_EQ(m_spkm->IsMine(P2SH(P2WPKH(key))), ISMINE_SPENDABLE);
}

TEST_F(LegacyStoreTest, ImplicitSegwitLearnsTheWitnessScriptOfCompressedKeysOnly)
{
    // Set before the keys are loaded, since the witness script is learned during loading.
    g_wallet_implicit_segwit = true;
    const CKey key{FixedKey(1)}, uncompressed{FixedKey(3, /*compressed=*/false)};
    ASSERT_TRUE(m_spkm->LoadKey(key, key.ComputePubKey()));
    ASSERT_TRUE(m_spkm->LoadKey(uncompressed, uncompressed.ComputePubKey()));
    const CScript watched{P2PKH(FixedKey(9))};
    ASSERT_TRUE(m_spkm->LoadWatchScript(watched));

    // Seven scripts in all: four for the compressed key (P2PK, P2PKH, P2WPKH and its P2SH
    // wrapping), two for the uncompressed key, which has no witness forms, and the watched one.
    const std::set<CScript, LegacyScriptOrder> expected{ScriptForRawPubKey(key.ComputePubKey()),
                                   P2PKH(key),
                                   P2WPKH(key),
                                   P2SH(P2WPKH(key)),
                                   ScriptForRawPubKey(uncompressed.ComputePubKey()),
                                   P2PKH(uncompressed),
                                   watched};
    EXPECT_EQ(LegacyOrdered(m_spkm->AllScriptPubKeys()), expected);
    // Four candidates per key and per redeem or watched script; the uncompressed key's witness forms are not owned.
    const OutputScriptSet candidates{m_spkm->CollectCandidateScripts()};
    // Candidates are a superset gathered before ownership is decided. This script is among them
    // but missing from the expected set above, so a caller must still ask IsMine.
    EXPECT_TRUE(candidates.contains(P2WPKH(uncompressed)));
    EXPECT_TRUE(candidates.contains(P2WSH(watched)));
    EXPECT_EQ(m_spkm->IsMine(P2WPKH(uncompressed)), ISMINE_NO);
}

TEST_F(LegacyStoreTest, RedeemScriptsAbove520BytesAreNotKeptButLoadingGoesOn)
{
    CScript fits, too_long;
    fits.PushData(std::vector<unsigned char>(517, 0x51));    // pushed with a 3-byte prefix: 520 bytes
    too_long.PushData(std::vector<unsigned char>(518, 0x51)); // 521 bytes
    ASSERT_EQ(fits.size(), 520u);
    ASSERT_EQ(too_long.size(), 521u);

    // The limit is inclusive: 520 bytes are kept and 521 are not. LoadCScript answers true for
    // both, so its result does not tell whether the script was stored; HasCScriptId does.
    EXPECT_TRUE(m_spkm->LoadCScript(fits));
    EXPECT_TRUE(m_spkm->HasCScriptId(ScriptId{fits}));
    EXPECT_TRUE(m_spkm->LoadCScript(too_long));
    EXPECT_FALSE(m_spkm->HasCScriptId(ScriptId{too_long}));
    EXPECT_TRUE(Logged("[legacy] LoadCScript: Warning: This wallet contains a redeemScript of size 521 which exceeds "
                       "maximum size 520 thus can never be redeemed. Do not use address " +
                       EncodeAddress(ScriptHashOfScript(too_long)) + "."));
}

TEST_F(LegacyStoreTest, IsActiveScriptStopsAtTheFirstKeyWithoutMetadata)
{
    const auto [low, high] = KeysByIdOrder(1, 2);
    const CKeyID active_seed{FixedKey(7).ComputePubKey().GetID()};
    // Metadata from the active seed is the one thing that makes a script active. The variant below
    // names another seed and differs in nothing else.
    KeyOriginMetadata from_active{100};
    from_active.chain_seed_id = active_seed;
    KeyOriginMetadata from_other{100};
    from_other.chain_seed_id = FixedKey(8).ComputePubKey().GetID();

    // The search visits the low key id first. Missing metadata ends it with false, even if the
    // second key would match, while a key from another seed is merely passed over. In the last
    // case low is skipped and high decides, giving true; in the first, high is never reached.
    const struct {
        const char* what;
        std::vector<std::pair<const CKey*, KeyOriginMetadata>> metadata;
        bool expected;
    } cases[]{
        {"first key without metadata, second from the active seed", {{&high, from_active}}, false},
        {"first key from the active seed, second without metadata", {{&low, from_active}}, true},
        {"both keys from another seed", {{&low, from_other}, {&high, from_other}}, false},
        {"first from another seed, second from the active seed", {{&low, from_other}, {&high, from_active}}, true},
    };
    const CScript multisig{Multisig(2, {low, high})};
    for (const auto& c : cases) {
        // Loaded metadata stays in a store, so each case starts with a new one over the same
        // storage.
        auto store{std::make_unique<InspectableLegacySPKM>(*m_storage, DEFAULT_TARGET)};
        HDChainState chain;
        chain.seed_id = active_seed;
        store->LoadActiveHDChain(chain);
        for (const CKey* key : {&low, &high}) ASSERT_TRUE(store->LoadKey(*key, key->ComputePubKey()));
        ASSERT_TRUE(store->LoadCScript(multisig));
        for (const auto& [key, meta] : c.metadata) store->LoadKeyMeta(key->ComputePubKey().GetID(), meta);
        // IsActiveScript is false for scripts that are not owned. Asserting ownership first ties
        // the result below to the metadata alone.
        ASSERT_EQ(store->IsMine(P2SH(multisig)), ISMINE_SPENDABLE);
        EXPECT_EQ(store->IsActiveScript(P2SH(multisig)), c.expected) << c.what;
        EXPECT_FALSE(store->IsActiveScript(P2PKH(FixedKey(9)))) << "a script not owned";
    }
}

TEST_F(LegacyStoreTest, KeyOriginsFallBackToTheKeyIdsFingerprint)
{
    const CKey plain{FixedKey(1)}, derived{FixedKey(2)};
    const CKeyID plain_id{plain.ComputePubKey().GetID()}, derived_id{derived.ComputePubKey().GetID()};
    // Metadata without a key origin: the lookup succeeds and answers from the key id.
    m_spkm->LoadKeyMeta(plain_id, KeyOriginMetadata{100});
    KeyOriginMetadata with_origin{100};
    with_origin.has_key_origin = true;
    with_origin.origin.fingerprint = {0xde, 0xad, 0xbe, 0xef};
    with_origin.origin.path = {HARD, HARD, HARD | 5};
    m_spkm->LoadKeyMeta(derived_id, with_origin);

    KeyOriginInfo info;
    // A marker value that shows whether the lookup touches the path.
    info.path = {42};
    ASSERT_TRUE(m_spkm->GetKeyOriginById(plain_id, info));
    // The fallback fingerprint is the first four bytes of the key's own id, as if the key were its
    // own master.
    EXPECT_TRUE(std::equal(info.fingerprint.begin(), info.fingerprint.end(), plain_id.begin()));
    EXPECT_EQ(info.path, std::vector<uint32_t>{42}) << "the path is left as it was";
    // The same info object is used again, so this also shows that a stored origin replaces both
    // the fingerprint and the leftover path of 42.
    ASSERT_TRUE(m_spkm->GetKeyOriginById(derived_id, info));
    EXPECT_EQ(info, with_origin.origin);
    // Without any metadata entry there is no fallback, and the lookup fails.
    EXPECT_FALSE(m_spkm->GetKeyOriginById(FixedKey(9).ComputePubKey().GetID(), info));
}

TEST_F(LegacyStoreTest, SolvingProviderShowsPublicDataButNoPrivateKeys)
{
    const CKey key{FixedKey(1)};
    const CPubKey pubkey{key.ComputePubKey()};
    const CScript redeem{Multisig(1, {key})};
    ASSERT_TRUE(m_spkm->LoadKey(key, pubkey));
    ASSERT_TRUE(m_spkm->LoadCScript(redeem));
    // The origin lookup at the end needs this entry, since a key without metadata has no origin to
    // report.
    m_spkm->LoadKeyMeta(pubkey.GetID(), KeyOriginMetadata{100});
    // A bare public key script contains the whole key, so the store can learn it by watching. A
    // P2PKH script would give it just the hash.
    const CScript watched{ScriptForRawPubKey(FixedKey(5).ComputePubKey())};
    ASSERT_TRUE(m_spkm->LoadWatchScript(watched));

    // The provider is asked for with one script but answers from the whole store, as the lookups
    // of the watched key and the redeem script show.
    const auto provider{m_spkm->SolvingProviderFor(P2PKH(key))};
    CKey out_key;
    EXPECT_FALSE(provider->GetKey(pubkey.GetID(), out_key));
    // The store does hold this private key, so the provider must hide even the fact that it is
    // there.
    EXPECT_FALSE(provider->HasKeyId(pubkey.GetID()));
    CPubKey out_pubkey;
    EXPECT_TRUE(provider->GetPubKeyById(pubkey.GetID(), out_pubkey));
    EXPECT_EQ(out_pubkey, pubkey);
    // A watched bare key is known by its public key alone.
    EXPECT_TRUE(provider->GetPubKeyById(FixedKey(5).ComputePubKey().GetID(), out_pubkey));
    EXPECT_EQ(out_pubkey, FixedKey(5).ComputePubKey());
    CScript out_script;
    EXPECT_TRUE(provider->GetCScriptById(ScriptId{redeem}, out_script));
    EXPECT_EQ(out_script, redeem);
    KeyOriginInfo origin;
    EXPECT_TRUE(provider->GetKeyOriginById(pubkey.GetID(), origin));
    // Every legacy store goes by the same id.
    EXPECT_EQ(m_spkm->ManagerId().GetHex(), std::string(63, '0') + "1");
}

TEST_F(LegacyStoreTest, DecryptionCheckOfAStoreWithoutEncryptedKeysPasses)
{
    const CKeyingMaterial master_key{Encrypt()};
    // Cleared by hand, so that the last line can only pass if the check itself set the flag.
    m_spkm->m_decryption_checked_all = false;
    EXPECT_TRUE(m_spkm->CheckDecryptionKey(master_key));
    EXPECT_TRUE(m_spkm->m_decryption_checked_all);
}

TEST_F(LegacyStoreTest, PassingCheckAfterAKeyWithoutChecksumRewritesEveryRecordOnce)
{
    const CKeyingMaterial master_key{Encrypt()};
    const auto [low, high] = KeysByIdOrder(1, 2);
    const CKey third{FixedKey(3)};
    // A key loaded with checksum_valid false leaves the store unsure of its secrets, so the next
    // check must try every key instead of stopping at the first that decrypts.
    for (const CKey* key : {&low, &high, &third}) LoadOldCryptedKey(master_key, *key);
    ASSERT_EQ(CryptedRecordsWithChecksum(), 0u);

    // The right length but the wrong bytes, so the check fails in decrypting and not on the size
    // of the key.
    CKeyingMaterial wrong_key(WALLET_CRYPTO_KEY_SIZE, 0x11);
    EXPECT_FALSE(m_spkm->CheckDecryptionKey(wrong_key));
    EXPECT_EQ(CryptedRecordsWithChecksum(), 0u) << "a wrong key writes nothing";

    EXPECT_TRUE(m_spkm->CheckDecryptionKey(master_key));
    // All three records now end in a checksum, written during the check that passed.
    EXPECT_EQ(CryptedRecordsWithChecksum(), 3u);

    // From now on one key is proof enough: a damaged secret of a later key goes unnoticed.
    ASSERT_TRUE(m_spkm->AddCryptedKeyToStore(high.ComputePubKey(), std::vector<unsigned char>(48, 0x22)));
    // The low key is reached first and decrypts, which ends the check before the damaged secret. A
    // check that still tried every key would not pass here.
    EXPECT_TRUE(m_spkm->CheckDecryptionKey(master_key));
}

TEST_F(LegacyStoreTest, SomeKeysDecryptingButNotAllIsAnError)
{
    const CKeyingMaterial master_key{Encrypt()};
    const auto [low, high] = KeysByIdOrder(1, 2);
    LoadOldCryptedKey(master_key, low);
    // The second key is encrypted under another master key, so the right one opens low but not
    // high. Both were loaded without a valid checksum, which makes the check go on past low and
    // find the mixture.
    LoadOldCryptedKey(CKeyingMaterial(WALLET_CRYPTO_KEY_SIZE, 0x33), high);
    try {
        // A mixture is thrown as an error rather than answered with false, because false is what
        // an ordinary wrong key gets.
        m_spkm->CheckDecryptionKey(master_key);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Error unlocking wallet: some keys decrypt but not all. Your wallet file may be corrupt.");
    }
    EXPECT_TRUE(Logged("The wallet is probably corrupted: Some keys decrypt but not all."));
}

TEST_F(LegacyStoreTest, PlainKeysBesideMasterKeysFailTheCheck)
{
    // A damaged file: a plain key record and a master key.
    const CKey key{FixedKey(1)};
    // The plain key goes in while the wallet has no master key. Encrypt then adds only the master
    // key and leaves the plain key as it was, which gives the mixed state.
    ASSERT_TRUE(m_spkm->LoadKey(key, key.ComputePubKey()));
    const CKeyingMaterial master_key{Encrypt()};
    // The master key is the right one, so the failure comes from the unencrypted key beside it.
    EXPECT_FALSE(m_spkm->CheckDecryptionKey(master_key));
    EXPECT_TRUE(Logged("[legacy] CheckDecryptionKey: the wallet holds unencrypted keys beside its master keys"));
    // And no encrypted key joins the plain one.
    EXPECT_FALSE(m_spkm->LoadCryptedKey(FixedKey(2).ComputePubKey(), {1, 2, 3}, /*checksum_valid=*/true));
}

TEST_F(LegacyStoreTest, EncryptedStoreAnswersLookupsFromItsEncryptedKeys)
{
    const CKeyingMaterial master_key{Encrypt()};
    const CKey key{FixedKey(1)};
    const CPubKey pubkey{key.ComputePubKey()};
    ASSERT_TRUE(m_spkm->LoadCryptedKey(pubkey, CryptedSecret(master_key, key), /*checksum_valid=*/true));
    EXPECT_TRUE(m_spkm->HasKeyId(pubkey.GetID()));
    CPubKey out_pubkey;
    EXPECT_TRUE(m_spkm->GetPubKeyById(pubkey.GetID(), out_pubkey));
    EXPECT_EQ(out_pubkey, pubkey);
    CKey out_key;
    // While the wallet is unlocked the secret is decrypted on request, and the result must equal
    // the original key.
    ASSERT_TRUE(m_spkm->GetKey(pubkey.GetID(), out_key));
    EXPECT_EQ(out_key, key);
    // Locking takes away the master key but not the public keys, which lie beside the encrypted
    // secrets. Lookups that need no secret therefore still work.
    m_storage->Lock();
    EXPECT_FALSE(m_spkm->GetKey(pubkey.GetID(), out_key));
    EXPECT_TRUE(m_spkm->HasKeyId(pubkey.GetID())) << "locked, the key is still known";

    // The stored public keys decide the witness rules: an uncompressed one is not owned in a witness output.
    const CKey uncompressed{FixedKey(3, /*compressed=*/false)};
    ASSERT_TRUE(m_spkm->LoadCryptedKey(uncompressed.ComputePubKey(), CryptedSecret(master_key, uncompressed), true));
    // The output script is held, so a refusal below can come only from the key being uncompressed.
    ASSERT_TRUE(m_spkm->LoadCScript(P2WPKH(uncompressed)));
    EXPECT_EQ(m_spkm->IsMine(P2WPKH(uncompressed)), ISMINE_NO);
    EXPECT_EQ(m_spkm->IsMine(P2PKH(uncompressed)), ISMINE_SPENDABLE);
    ASSERT_TRUE(m_spkm->LoadCScript(P2WPKH(key)));
    EXPECT_EQ(m_spkm->IsMine(P2WPKH(key)), ISMINE_SPENDABLE);
}

class LegacyRecordDeletionTest : public LegacyStoreTest
{
protected:
    static std::vector<std::string> Types()
    {
        // The first ten types are the legacy ones and the last four must survive. "keys" is there
        // as a near miss for "key": a stored type begins with its length, 3 for "key" and 4 for
        // "keys", so erasing by the prefix of one cannot touch the other.
        return {"ckey",    "cscript", "defaultkey", "hdchain", "keymeta", "key", "wkey", "pool", "watchmeta",
                "watchs",  "keys",    "name",       "mkey",    "minversion"};
    }
    void WriteOneRecordOfEachType()
    {
        WalletBatch batch{*m_db};
        for (const std::string& type : Types()) {
            DataStream key, value;
            // The key and value after the type are placeholders that no loader could read.
            // Deletion goes by the type alone and must not try to parse them.
            key << type << uint32_t{7};
            value << std::string{"value"};
            ASSERT_TRUE(batch.GetDatabaseBatch().WriteKey(std::move(key), std::move(value)));
        }
    }
    std::multiset<std::string> StoredTypes()
    {
        WalletBatch batch{*m_db};
        auto cursor{batch.GetDatabaseBatch().GetNewCursor()};
        // A multiset keeps duplicates, so the comparison checks the number of records of a type as
        // well as its presence.
        std::multiset<std::string> types;
        for (const auto& [key, value] : Drain(*cursor)) {
            std::string type;
            Stream(key) >> type;
            types.insert(type);
        }
        return types;
    }
};

TEST_F(LegacyRecordDeletionTest, DeletesTheTenLegacyTypesAndNothingElse)
{
    WriteOneRecordOfEachType();
    EXPECT_TRUE(m_spkm->DeleteRecords());
    EXPECT_EQ(StoredTypes(), (std::multiset<std::string>{"keys", "name", "mkey", "minversion"}));
}

TEST_F(LegacyRecordDeletionTest, AFailingEraseLeavesEveryRecord)
{
    WriteOneRecordOfEachType();
    // The batch answers false for this type without touching the database. Any types erased before
    // it must come back, so the deletion has to run as one transaction that is dropped on failure.
    m_db->m_record.failing_erase_type = "pool";
    EXPECT_FALSE(m_spkm->DeleteRecords());
    // Types() returns a new vector on every call. Both iterators below must come from the same
    // one, hence the local copy.
    const auto types{Types()};
    EXPECT_EQ(StoredTypes(), (std::multiset<std::string>{types.begin(), types.end()}));
}

} // namespace
